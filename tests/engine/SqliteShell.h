#pragma once
// A second process on a database file: the sqlite3 program, fed a script
// and waited for by the markers it prints; and short commands (rm, mv).
#include "Readiness.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace flowtally::test {

class TSqliteShell
{
public:
    explicit TSqliteShell(const QString &File)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("sqlite3"), {File});
    }
    ~TSqliteShell()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(kReadyMs))
            Kill();
    }
    TSqliteShell(const TSqliteShell &) = delete;
    TSqliteShell &operator=(const TSqliteShell &) = delete;

    // Writes Script, then waits until Marker (printed by ".print") shows.
    bool Run(const QString &Script, const QString &Marker)
    {
        m_process.write((Script + QStringLiteral("\n.print ") + Marker + QStringLiteral("\n")).toUtf8());
        return WaitFor(Marker);
    }
    bool WaitFor(const QString &Marker)
    {
        return PollUntil(
                   [&] {
                       m_process.waitForReadyRead(50);
                       m_output += QString::fromUtf8(m_process.readAll());
                       return m_output.contains(Marker) || m_process.state() == QProcess::NotRunning;
                   },
                   kReadyMs, 0)
               && m_output.contains(Marker);
    }
    // SIGKILL: whatever the program was writing stays as it was.
    void Kill()
    {
        m_process.kill();
        m_process.waitForFinished(kReadyMs);
    }
    const QString &Output() const { return m_output; }

private:
    QProcess m_process;
    QString m_output;
};

// Runs a short command to its end; whether it succeeded.
inline bool RunProgram(const QString &Program, const QStringList &Arguments)
{
    QProcess P;
    P.start(Program, Arguments);
    return P.waitForFinished(kReadyMs) && P.exitStatus() == QProcess::NormalExit && P.exitCode() == 0;
}

} // namespace flowtally::test
