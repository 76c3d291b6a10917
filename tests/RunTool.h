#pragma once
// Runs a program without a shell and waits for it (at most the readiness
// wait): true when it ended normally with status 0; its merged output goes
// to Output.
#include "Readiness.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace flowtally::test {

inline bool RunTool(const QString &Program, const QStringList &Arguments, QString *Output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(Program, Arguments);
    const bool done = p.waitForFinished(kReadyMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (Output)
        *Output = QString::fromLocal8Bit(p.readAll());
    return done;
}

} // namespace flowtally::test
