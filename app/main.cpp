// Flowtally entry point: the units start in their fixed order, the
// "install"/"uninstall" switches end at once, otherwise the hidden main
// window starts monitoring and lives in the notification area until Exit,
// the end of the session or SIGTERM/SIGINT.
#include "Version.h"
#include "display/GUI.Dialogs.h"
#include "app/Core.Startup.h"
#include "app/GUI.MainView.h"
#include "engine/General.Cancel.h"
#include "engine/General.Email.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace flowtally;

namespace {

// How long the end of the program waits for an e-mail send to end once its
// network waits were stopped.
constexpr int kSendStopWaitMs = 1000;

int g_signalPipe[2] = {-1, -1};
bool g_quitRequested = false;
volatile sig_atomic_t g_quitSignal = 0;

void OnQuitSignal(int Signal)
{
    g_quitSignal = Signal;
    // Work of the start that would hold the stop up (the database's copy
    // and check) sees this at once; the message loop ends the program.
    NoteQuitSignal();
    const char Byte = 1;
    [[maybe_unused]] const ssize_t N = ::write(g_signalPipe[1], &Byte, 1);
}

// SIGTERM and SIGINT are caught from the first moment of the program: one
// that comes while the units or the application are still starting is
// noted (the database's long work at the start sees it at once), and the
// program ends as soon as its main window exists, through that window's
// destruction, as with the Exit command.
void CatchQuitSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction Action {};
    Action.sa_handler = OnQuitSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
}

// The switches end as command-line tools do: a signal ends them by its
// default action, also one that came before they ran.
void DefaultQuitSignals()
{
    struct sigaction Action {};
    Action.sa_handler = SIG_DFL;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
    if (g_quitSignal != 0)
        ::raise(g_quitSignal);
}

// Once the application exists, a signal (also one noted before) ends the
// message loop, so the main window is destroyed and the pending usage saved.
void HandleQuitSignals(QApplication &App)
{
    if (g_signalPipe[0] < 0)
        return;
    auto *Notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &App);
    QObject::connect(Notifier, &QSocketNotifier::activated, &App, [] {
        char Byte;
        [[maybe_unused]] const ssize_t N = ::read(g_signalPipe[0], &Byte, 1);
        g_quitRequested = true;
        // From here on an error is written, never shown in a box to wait on.
        SetMessageBoxMode(TBoxMode::Stopping);
        // A modal box (an error shown during start-up) has its own loop.
        for (QWidget *W : QApplication::topLevelWidgets())
            if (auto *Dialog = qobject_cast<QDialog *>(W); Dialog && Dialog->isVisible())
                Dialog->reject();
        QCoreApplication::quit();
    });
}

bool HasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The switches' error. Run at a terminal (as "sudo flowtally -install" is),
// it goes to the terminal: a box there would wait on a display that nobody
// may be looking at, or that root cannot reach. A box only for a start from
// the desktop, and only where it can be seen; otherwise stderr.
void ShowSwitchError(int &Argc, char **Argv, const QString &Text)
{
    if (::isatty(STDERR_FILENO) || !HasDisplay()) {
        std::fprintf(stderr, "%s: %s\n", kProductName, qPrintable(Text));
        return;
    }
    // A display that cannot be opened gives way to one that shows nothing,
    // where the error is written instead of shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb;offscreen" : "wayland;xcb;offscreen");
    QApplication App(Argc, Argv);
    if (IsScreenlessPlatform() || QGuiApplication::screens().isEmpty())
        SetMessageBoxMode(TBoxMode::NoScreen);
    ShowError(Text);
}

} // namespace

int main(int argc, char **argv)
{
    // Large buffers (a socket listing of a busy machine, a report's rows)
    // are mapped on their own and go back to the system when freed. By
    // default the allocator raises this threshold after the first such free
    // and serves later ones from its heaps, where they stay resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    QStringList Arguments;
    for (int I = 0; I < argc; ++I)
        Arguments << QString::fromLocal8Bit(argv[I]);

    int Result = 0;
    bool SendsEnded = true;
    CatchQuitSignals();
    InitializeUnits();
    try {
        // The switches of the connection-tracking layer end the program.
        const bool Install = HasSwitch(Arguments, QStringLiteral("install"));
        const bool Uninstall = !Install && HasSwitch(Arguments, QStringLiteral("uninstall"));
        if (Install || Uninstall) {
            DefaultQuitSignals();
            TNetFilter Filter;
            Filter.ShowError = [&](const QString &Text) { ShowSwitchError(argc, argv, Text); };
            if (!(Install ? Filter.Install() : Filter.Uninstall()))
                Result = 1;
        } else {
            QApplication App(argc, argv);
            QApplication::setApplicationName(QLatin1String(kProductName));
            QApplication::setApplicationDisplayName(QLatin1String(kProductName));
            QApplication::setOrganizationName(QLatin1String(kCompanyName));
            QApplication::setQuitOnLastWindowClosed(false);
            HandleQuitSignals(App);
            // Without a screen no box can be answered: errors go to stderr.
            if (IsScreenlessPlatform() || QGuiApplication::screens().isEmpty())
                SetMessageBoxMode(TBoxMode::NoScreen);

            const bool Auto = HasSwitch(Arguments, QStringLiteral("auto"));
            TBackgroundMode Background;
            if (Auto)
                Background.Begin();
            TfmMainView MainView;
            const bool Created = RunGuarded([&] { MainView.FormCreate(); });
            if (Auto)
                Background.End();
            // A main window whose creation failed has no tray icon, records
            // nothing and could not be ended from the desktop: the error box
            // has told the user, so the program ends.
            if (!Created)
                Result = 1;
            else if (!g_quitRequested && g_quitSignal == 0) {
                // What start-up read and built only once (the language
                // table's resource, the schema checks, the forms' first
                // layout) goes back to the system rather than staying
                // resident for the life of the program.
                malloc_trim(0);
                Result = App.exec();
            }
            // The end of the program (Exit, a signal, the session's end)
            // never waits on a box: what fails while the main window saves
            // and closes goes to stderr and to the next start's message.
            SetMessageBoxMode(TBoxMode::Stopping);
            // Nor on the network: every transfer and network wait ends now,
            // so the workers that the units free after the final save end
            // at once.
            StopAllTransfers();
            // A notification's e-mail under way ends now too; its result
            // goes nowhere.
            SendsEnded = EmailSender().StopAsyncSends(kSendStopWaitMs);
        }
    } catch (const std::exception &E) {
        std::fprintf(stderr, "%s: %s\n", kProductName, E.what());
        Result = 1;
    }
    // A send whose delivery heeds no stop still uses the sender, the
    // language table and its libraries: none of them may be freed under it.
    // The final save is done, so the program leaves as it is.
    if (!SendsEnded)
        LeaveWithoutCleanUp(Result);
    FinalizeUnits();
    return Result;
}
