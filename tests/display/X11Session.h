#pragma once
// A throwaway X11 desktop for tests: Xvfb on a free display, openbox and the
// tint2 panel with its system tray, each started in order and waited for,
// and stopped by process id. Also the few X queries the tests make.
#include "Readiness.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <sys/types.h>

struct xcb_connection_t;

namespace flowtally::test {

class X11Session
{
public:
    X11Session();
    ~X11Session(); // stops what it started, last first
    X11Session(const X11Session &) = delete;
    X11Session &operator=(const X11Session &) = delete;

    // The programs of Names that are not installed, joined by ", ".
    static QString MissingPrograms(const QStringList &Names);

    // Xvfb on a display number that the server picks itself (-displayfd).
    bool StartServer(QString *Error);
    // Uses a server that another process started (a child of the test).
    bool Attach(int Display, QString *Error);
    // openbox, until the root window has _NET_SUPPORTING_WM_CHECK.
    bool StartWindowManager(QString *Error);
    // tint2, until the selection _NET_SYSTEM_TRAY_S0 has an owner; with the
    // packaged configuration unless Config names another file.
    bool StartTray(QString *Error, const QString &Config = QString());
    // Ends tint2 and waits until the tray selection has no owner.
    bool StopTray(QString *Error);

    int Display() const { return m_display; }
    QString DisplayName() const { return QStringLiteral(":%1").arg(m_display); }
    // For programs run on this display: DISPLAY set, a private home and
    // configuration folder, no session bus (so Qt uses the XEmbed tray).
    QProcessEnvironment Environment() const;

    // X queries on a connection of its own.
    bool HasSelectionOwner(const char *Selection);
    bool RootHasProperty(const char *Property);
    // Viewable windows of the process that another client has embedded
    // (their parent is not the root window, and the window manager does not
    // list them as its clients).
    QList<quint32> EmbeddedWindowsOf(pid_t Pid);
    // Whether Window shows above Other: the top-level windows that hold them
    // (their frames) in the root window's stacking order.
    bool StackedAbove(quint32 Window, quint32 Other);
    // The window manager's stacking list (_NET_CLIENT_LIST_STACKING),
    // bottom first.
    QList<quint32> ClientStacking();

    // Runs the disabled test Filter of this test binary in a child process on
    // this display with the xcb platform, DisplayVariable telling it the
    // display number; true when it ended within kScenarioMs, exited with 0 and
    // passed its one test. Output gets what the child printed.
    bool RunChildScenario(const char *DisplayVariable, const QString &Filter, QString *Output) const;
    // In such a child: the display number DisplayVariable gives; -1 when the
    // test does not run as one (the variable unset, or another platform).
    static int ChildDisplay(const char *DisplayVariable);
    // In such a child, when the session has a window manager: stops it
    // (SIGSTOP) or lets it go on, so that it answers late. False when there
    // is none to stop.
    static bool HoldWindowManager(bool Hold);

    // Polls Condition (processing Qt events in between) until it holds or
    // TimeoutMs has passed.
    static bool WaitFor(const std::function<bool()> &Condition, int TimeoutMs = kReadyMs);
    // How long a child scenario may take: several waits of up to a minute.
    static constexpr int kScenarioMs = 300000;

private:
    pid_t Spawn(const QStringList &Args, const QString &LogName, int DisplayFd = -1);
    void Stop(pid_t &Pid);
    QString ReadLog(const QString &LogName) const;
    unsigned Atom(const char *Name);

    QTemporaryDir m_home;
    int m_display = -1;
    xcb_connection_t *m_xcb = nullptr;
    pid_t m_server = 0;
    pid_t m_windowManager = 0;
    pid_t m_tray = 0;
};

} // namespace flowtally::test
