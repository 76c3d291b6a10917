// Readable failure messages: GoogleTest prints Qt strings and string lists as
// text instead of byte dumps. Every test file sees these (precompiled header).
#pragma once
#ifdef __cplusplus
#include <QString>
#include <QStringList>
#include <ostream>

void PrintTo(const QString &Value, std::ostream *Out);
void PrintTo(const QStringList &Value, std::ostream *Out);
#endif
