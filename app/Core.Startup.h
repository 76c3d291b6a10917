#pragma once
// The program's entry pieces: the command-line switches, the install marker
// that tells an installer the program runs, the "install"/"uninstall"
// switches of the connection-tracking layer, the background priority of a
// logon start, and the units' start-up and shut-down in their fixed order.
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace flowtally {

// True when an argument after the program name is "-Word" or "/Word"
// exactly (case-sensitive); the arguments are tested from the last.
bool HasSwitch(const QStringList &Arguments, const QString &Word);

// The connection-tracking layer behind the "install" and "uninstall"
// switches: they install the tracker (the privileged part of per-application
// tracking) or remove it. A failure shows "Install driver error: %d" or
// "Uninstall driver error: %d" (the errno) with what failed after it; a
// success says what was done.
class TNetFilter
{
public:
    // How the result reaches the user (an error box, or stderr without a display).
    std::function<void(const QString &Text)> ShowError;
    // What was done (standard output by default).
    std::function<void(const QString &Text)> ShowResult;
    // The work: 0 or an errno value, with what was done or what failed in
    // Message (tests replace it).
    std::function<int(bool Install, QString &Message)> Run;

    TNetFilter();
    // Both false when the layer failed (after its message).
    bool Install();
    bool Uninstall();
};

// The marker "FTYMUTEX" in the session and "Global\FTYMUTEX" machine-wide: a
// lock file each, held shared while the program runs (so several copies hold
// it at once and an installer can test it). Failures are ignored.
class TInstallMutex
{
public:
    explicit TInstallMutex(const QString &Name = QStringLiteral("FTYMUTEX"));
    ~TInstallMutex();
    TInstallMutex(const TInstallMutex &) = delete;
    TInstallMutex &operator=(const TInstallMutex &) = delete;

    QString Name;
    int LocalMutex = -1;  // file descriptor; -1 when it could not be made
    int GlobalMutex = -1;
};

// The calling thread's CPU and I/O priority lowered for a logon start
// (batch scheduling, idle I/O class) and put back by End, for that thread and
// for the threads it started meanwhile (which took the lowered priority from
// it); both are changes an unprivileged thread may undo.
class TBackgroundMode
{
public:
    void Begin();
    void End();
    bool Active() const { return m_active; }

private:
    bool m_active = false;
    int m_policy = 0;
    int m_ioPriority = -1;
    std::vector<int> m_before; // the ids of the threads that ran before Begin
};

// The units' start-up (before the switches are tested) and shut-down (in the
// reverse order).
void InitializeUnits();
void FinalizeUnits();

} // namespace flowtally
