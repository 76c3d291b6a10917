/*
 * Runs an X server and its desktop programs as child processes and asks the server about windows
 * over an XCB connection of its own. StartServer must come first in the process that owns the
 * session: it learns the display number through a pipe and connects through Attach, which fills
 * the m_display and m_xcb that the other starts and the queries rely on. Spawn sends each
 * program's output to a log in m_home, and ReadLog quotes it when a start fails. Readiness is
 * judged by polling X state with WaitFor, not by the process running. RunChildScenario passes the
 * display number and window manager pid through the environment to a child, where ChildDisplay and
 * HoldWindowManager read them.
 */
#include "X11Session.h"

#include "Readiness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <memory>
#include <vector>

namespace flowtally::test {

namespace {

// Tells a child scenario the process id of the session's window manager.
constexpr char kWindowManagerVariable[] = "FLOWTALLY_TEST_X11_WM_PID";

// XCB hands out replies as malloc'ed blocks that the caller must release with free, not delete.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&free)>;

// A failed request gives a null Value; the pointer then stays empty and nothing is freed, so
// callers test the result before reading it.
template <typename T>
XcbReply<T> Reply(T *Value)
{
    return XcbReply<T>(Value, &free);
}

} // namespace

X11Session::X11Session() = default;

X11Session::~X11Session()
{
    // Closed while the server still runs. A connection that failed in Attach is not null and needs
    // the disconnect as well.
    if (m_xcb)
        xcb_disconnect(m_xcb);
    Stop(m_tray);
    Stop(m_windowManager);
    Stop(m_server);
}

QString X11Session::MissingPrograms(const QStringList &Names)
{
    QStringList Missing;
    for (const QString &Name : Names)
        if (QStandardPaths::findExecutable(Name).isEmpty())
            Missing << Name;
    return Missing.join(QStringLiteral(", "));
}

QProcessEnvironment X11Session::Environment() const
{
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    // Needs m_display to be set: before Attach, DisplayName() would give ":-1".
    Env.insert(QStringLiteral("DISPLAY"), DisplayName());
    Env.insert(QStringLiteral("HOME"), m_home.path());
    Env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    Env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
    Env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    Env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Without this, a toolkit that prefers Wayland could open its windows on the developer's
    // desktop instead of this display.
    Env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    Env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    return Env;
}

// Returns the child's pid, or 0 when it could not be started; the callers and Stop take 0 as "no
// process".
pid_t X11Session::Spawn(const QStringList &Args, const QString &LogName, int DisplayFd)
{
    std::vector<QByteArray> ArgBytes, EnvBytes;
    for (const QString &Arg : Args)
        ArgBytes.push_back(Arg.toLocal8Bit());
    // The server itself is started before there is a display number, so it gets the plain system
    // environment.
    const QStringList EnvList = m_display >= 0 ? Environment().toStringList()
                                               : QProcessEnvironment::systemEnvironment().toStringList();
    for (const QString &Entry : EnvList)
        EnvBytes.push_back(Entry.toLocal8Bit());
    // These arrays hold bare pointers into ArgBytes and EnvBytes, which must therefore live until
    // posix_spawnp returns. Both end with a null pointer, as exec expects.
    std::vector<char *> Argv, Envp;
    for (QByteArray &A : ArgBytes)
        Argv.push_back(A.data());
    Argv.push_back(nullptr);
    for (QByteArray &E : EnvBytes)
        Envp.push_back(E.data());
    Envp.push_back(nullptr);

    const QByteArray LogPath = m_home.filePath(LogName).toLocal8Bit();
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in the order they are added: descriptor 1 has to be the log
    // before 2 is made a copy of it. Appending keeps the earlier text when a program is started
    // again with the same log name.
    posix_spawn_file_actions_addopen(&Actions, 1, LogPath.constData(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    // The pipe is close-on-exec, but a copy made by dup2 is not, so the program keeps the write
    // end as descriptor 3.
    if (DisplayFd >= 0)
        posix_spawn_file_actions_adddup2(&Actions, DisplayFd, 3);
    pid_t Pid = 0;
    const int Rc = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    return Rc == 0 ? Pid : 0;
}

// Ends and reaps one child, waiting up to 3 seconds before it resorts to SIGKILL. Pid is a
// reference so that it can be cleared.
void X11Session::Stop(pid_t &Pid)
{
    if (Pid <= 0)
        return;
    // A stopped process keeps SIGTERM pending until it is continued, hence the SIGCONT that
    // follows.
    kill(Pid, SIGTERM);
    // A child may have left it stopped.
    kill(Pid, SIGCONT);
    QDeadlineTimer Deadline(3000);
    int Status = 0;
    // 0 means the child still runs; its pid (now reaped) or -1 (nothing to wait for) ends the
    // loop.
    while (waitpid(Pid, &Status, WNOHANG) == 0) {
        if (Deadline.hasExpired()) {
            kill(Pid, SIGKILL);
            // May block without a deadline, since SIGKILL cannot be caught; it also keeps the
            // child from staying a zombie.
            waitpid(Pid, &Status, 0);
            break;
        }
        QThread::msleep(10);
    }
    // A second Stop then does nothing, instead of signalling a pid the system may have given to
    // another process.
    Pid = 0;
}

QString X11Session::ReadLog(const QString &LogName) const
{
    QFile Log(m_home.filePath(LogName));
    if (!Log.open(QIODevice::ReadOnly))
        return {};
    const QByteArray Text = Log.readAll();
    // Only the last 600 bytes, to keep the error message short.
    return QString::fromLocal8Bit(Text.right(600));
}

bool X11Session::StartServer(QString *Error)
{
    int Fds[2];
    if (pipe2(Fds, O_CLOEXEC) != 0) {
        *Error = QStringLiteral("pipe: %1").arg(qt_error_string(errno));
        return false;
    }
    m_server = Spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                      "1280x800x24"},
                     QStringLiteral("xvfb.log"), Fds[1]);
    // With the parent's copy closed, a server that exits early gives end of file on the pipe;
    // otherwise the loop would sit out the whole deadline.
    close(Fds[1]);
    QByteArray Number;
    QDeadlineTimer Deadline(kReadyMs);
    // The number may arrive in pieces, and the newline marks its end: "9" and then "9\n" become
    // 99.
    while (m_server && !Number.endsWith('\n') && !Deadline.hasExpired()) {
        pollfd Poll{Fds[0], POLLIN, 0};
        if (poll(&Poll, 1, int(qMax<qint64>(1, Deadline.remainingTime()))) <= 0)
            break;
        char Buffer[16];
        const ssize_t Read = read(Fds[0], Buffer, sizeof Buffer);
        if (Read <= 0)
            break;
        Number.append(Buffer, Read);
    }
    close(Fds[0]);
    bool Ok = false;
    const int Display = Number.trimmed().toInt(&Ok);
    // An empty Number, from a timeout or an early exit, fails the conversion and ends here too.
    if (!m_server || !Ok) {
        *Error = QString::fromStdString(NotReady(QStringLiteral("Xvfb"), ReadLog(QStringLiteral("xvfb.log"))));
        Stop(m_server);
        return false;
    }
    return Attach(Display, Error);
}

// In a child of the test the process ids stay 0, so the destructor closes only the connection and
// leaves the programs running.
bool X11Session::Attach(int Display, QString *Error)
{
    m_display = Display;
    m_xcb = xcb_connect(DisplayName().toLocal8Bit().constData(), nullptr);
    // xcb_connect does not return null on failure; the error has to be asked for.
    if (xcb_connection_has_error(m_xcb)) {
        *Error = QStringLiteral("cannot connect to display %1").arg(DisplayName());
        return false;
    }
    return true;
}

// Needs the connection from Attach for its readiness query. On a timeout the pid is kept, and the
// destructor ends the process.
bool X11Session::StartWindowManager(QString *Error)
{
    m_windowManager = Spawn({"openbox", "--sm-disable"}, QStringLiteral("openbox.log"));
    if (m_windowManager && WaitFor([this] { return RootHasProperty("_NET_SUPPORTING_WM_CHECK"); }))
        return true;
    *Error = QString::fromStdString(NotReady(QStringLiteral("openbox"), ReadLog(QStringLiteral("openbox.log"))));
    return false;
}

// Config wins over the packaged file; with neither, tint2 starts without -c and looks for its
// configuration itself.
bool X11Session::StartTray(QString *Error, const QString &Config)
{
    // The packaged configuration, whose panel has a tray; tint2 would copy it
    // into the (private) home otherwise.
    QStringList Args{"tint2"};
    if (!Config.isEmpty())
        Args << "-c" << Config;
    else if (QFile::exists(QStringLiteral("/etc/xdg/tint2/tint2rc")))
        Args << "-c" << "/etc/xdg/tint2/tint2rc";
    m_tray = Spawn(Args, QStringLiteral("tint2.log"));
    if (m_tray && WaitFor([this] { return HasSelectionOwner("_NET_SYSTEM_TRAY_S0"); }))
        return true;
    *Error = QString::fromStdString(NotReady(QStringLiteral("tint2"), ReadLog(QStringLiteral("tint2.log"))));
    return false;
}

bool X11Session::StopTray(QString *Error)
{
    Stop(m_tray);
    // The server drops the selection when it notices the closed connection, which can be a little
    // after the process was reaped.
    if (WaitFor([this] { return !HasSelectionOwner("_NET_SYSTEM_TRAY_S0"); }))
        return true;
    *Error = QStringLiteral("the tray selection still has an owner after tint2 ended");
    return false;
}

unsigned X11Session::Atom(const char *Name)
{
    // The 0 lets the server create an unknown name, so XCB_ATOM_NONE comes back only when the
    // request fails. Each call waits for the server's answer.
    auto R = Reply(xcb_intern_atom_reply(m_xcb, xcb_intern_atom(m_xcb, 0, strlen(Name), Name),
                                         nullptr));
    return R ? R->atom : unsigned(XCB_ATOM_NONE);
}

bool X11Session::HasSelectionOwner(const char *Selection)
{
    auto R = Reply(xcb_get_selection_owner_reply(
        m_xcb, xcb_get_selection_owner(m_xcb, Atom(Selection)), nullptr));
    return R && R->owner != XCB_WINDOW_NONE;
}

bool X11Session::RootHasProperty(const char *Property)
{
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(m_xcb)).data->root;
    // One 32-bit unit is enough, as only the type is looked at; it is None for a property that
    // does not exist.
    auto R = Reply(xcb_get_property_reply(
        m_xcb, xcb_get_property(m_xcb, 0, Root, Atom(Property), XCB_ATOM_ANY, 0, 1), nullptr));
    return R && R->type != XCB_ATOM_NONE;
}

// Walks the whole window tree from the root and picks windows by their _NET_WM_PID.
QList<quint32> X11Session::EmbeddedWindowsOf(pid_t Pid)
{
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(m_xcb)).data->root;
    const xcb_atom_t PidAtom = Atom("_NET_WM_PID");
    // Windows the window manager lists are its own clients in its frames,
    // not windows embedded by a tray.
    QList<quint32> Managed;
    auto List = Reply(xcb_get_property_reply(
        m_xcb, xcb_get_property(m_xcb, 0, Root, Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (List && List->format == 32) {
        const auto *W = static_cast<const uint32_t *>(xcb_get_property_value(List.get()));
        // The length is in bytes: 12 bytes are 3 window ids.
        for (int I = 0; I < xcb_get_property_value_length(List.get()) / 4; ++I)
            Managed << W[I];
    }
    QList<quint32> Found;
    std::function<void(xcb_window_t, xcb_window_t)> Visit = [&](xcb_window_t Window,
                                                                xcb_window_t Parent) {
        // Windows that fail this test are not reported, but their children are still visited, so
        // one embedded deep inside a frame is found.
        if (Parent != Root && Parent != XCB_WINDOW_NONE && !Managed.contains(Window)) {
            auto Prop = Reply(xcb_get_property_reply(
                m_xcb, xcb_get_property(m_xcb, 0, Window, PidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr));
            auto Attr = Reply(xcb_get_window_attributes_reply(
                m_xcb, xcb_get_window_attributes(m_xcb, Window), nullptr));
            // A missing property, or one of another type, has no value bytes, so the length is
            // checked before the value is read. Viewable means that all ancestors are mapped too.
            if (Prop && xcb_get_property_value_length(Prop.get()) == 4
                && *static_cast<uint32_t *>(xcb_get_property_value(Prop.get())) == uint32_t(Pid)
                && Attr && Attr->map_state == XCB_MAP_STATE_VIEWABLE)
                Found << Window;
        }
        auto Tree = Reply(xcb_query_tree_reply(m_xcb, xcb_query_tree(m_xcb, Window), nullptr));
        // A window can vanish during the walk; its branch is then skipped.
        if (!Tree)
            return;
        const xcb_window_t *Children = xcb_query_tree_children(Tree.get());
        const int N = xcb_query_tree_children_length(Tree.get());
        for (int I = 0; I < N; ++I)
            Visit(Children[I], Window);
    };
    Visit(Root, XCB_WINDOW_NONE);
    return Found;
}

bool X11Session::StackedAbove(quint32 Window, quint32 Other)
{
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(m_xcb)).data->root;
    // Climbs from a window to its ancestor directly below the root, at most 32 levels. The root
    // itself has no parent and gives XCB_WINDOW_NONE.
    const auto TopLevel = [&](xcb_window_t W) -> xcb_window_t {
        for (int Depth = 0; W != XCB_WINDOW_NONE && Depth < 32; ++Depth) {
            auto Tree = Reply(xcb_query_tree_reply(m_xcb, xcb_query_tree(m_xcb, W), nullptr));
            if (!Tree)
                return XCB_WINDOW_NONE;
            if (Tree->parent == Root)
                return W;
            W = Tree->parent;
        }
        return XCB_WINDOW_NONE;
    };
    const xcb_window_t A = TopLevel(Window), B = TopLevel(Other);
    auto Tree = Reply(xcb_query_tree_reply(m_xcb, xcb_query_tree(m_xcb, Root), nullptr));
    if (!Tree || A == XCB_WINDOW_NONE || B == XCB_WINDOW_NONE)
        return false;
    const xcb_window_t *Children = xcb_query_tree_children(Tree.get());
    QList<xcb_window_t> Order(Children, Children + xcb_query_tree_children_length(Tree.get()));
    // The server lists children bottom first: in {5, 9, 7}, 7 (index 2) is above 9 (index 1). A
    // missing window has index -1; the last test rules that out for B, and so for A. Two windows
    // in the same frame give false.
    return Order.indexOf(A) > Order.indexOf(B) && Order.indexOf(B) >= 0;
}

// The list is empty when the window manager has not set the property or the query fails.
QList<quint32> X11Session::ClientStacking()
{
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(m_xcb)).data->root;
    auto List = Reply(xcb_get_property_reply(
        m_xcb, xcb_get_property(m_xcb, 0, Root, Atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
        nullptr));
    QList<quint32> Result;
    if (List && List->format == 32) {
        const auto *W = static_cast<const uint32_t *>(xcb_get_property_value(List.get()));
        Result = QList<quint32>(W, W + xcb_get_property_value_length(List.get()) / 4);
    }
    return Result;
}

bool X11Session::WaitFor(const std::function<bool()> &Condition, int TimeoutMs)
{
    QDeadlineTimer Deadline(TimeoutMs);
    // Tested before the deadline is looked at, so Condition runs at least once, and once more
    // after the last sleep.
    while (!Condition()) {
        if (Deadline.hasExpired())
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

int X11Session::ChildDisplay(const char *DisplayVariable)
{
    bool HasDisplay = false;
    const int Display = qEnvironmentVariableIntValue(DisplayVariable, &HasDisplay);
    // The failure value is -1 because 0 is a valid display number.
    return HasDisplay && QGuiApplication::platformName() == QLatin1String("xcb") ? Display : -1;
}

bool X11Session::RunChildScenario(const char *DisplayVariable, const QString &Filter, QString *Output) const
{
    QProcessEnvironment Env = Environment();
    Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    Env.insert(QLatin1String(DisplayVariable), QString::number(m_display));
    // Without this variable, HoldWindowManager in the child has no pid to signal and returns
    // false.
    if (m_windowManager > 0)
        Env.insert(QLatin1String(kWindowManagerVariable), QString::number(m_windowManager));
    return RunChildTest(Env, Filter, kScenarioMs, Output);
}

bool X11Session::HoldWindowManager(bool Hold)
{
    bool HasPid = false;
    const int Pid = qEnvironmentVariableIntValue(kWindowManagerVariable, &HasPid);
    // The pid must be above 0, since kill treats 0 and negative values as process groups.
    return HasPid && Pid > 0 && kill(pid_t(Pid), Hold ? SIGSTOP : SIGCONT) == 0;
}

} // namespace flowtally::test
