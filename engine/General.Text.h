#pragma once
// Small helpers for texts that come from outside (files, servers, the user).
#include <QStringView>

namespace flowtally {

// Text without blanks and control characters (every code up to 0x20) at
// either end; other Unicode spaces stay.
QStringView TrimBlanks(QStringView Text);

} // namespace flowtally
