/*
 * Tests the hot-key table, the split of a shortcut into key and modifiers, and the grabbing of
 * keys from an X server. The table and split tests need no display. The grabbing needs Qt's xcb
 * platform, which is fixed when an application starts, so one test starts an Xvfb server and runs
 * a disabled test in a child process pointed at it. There xdotool presses the keys, a second X
 * connection plays the competing program, and callbacks count what arrives. The steps in the child
 * share these counters and the grabs, so their order matters.
 */
#include "Readiness.h"
#include "display/GlobalHotKey.h"
#include "display/linux/GlobalHotKey.Linux.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the server inherits
// the environment.
extern char **environ;

using namespace flowtally;

namespace {

// Both codes equal the ASCII codes of the capital letters. With no modifier bits set they are also
// complete shortcuts, and kKeyH is used as one below.
constexpr TShortCut kKeyG = 0x47;
constexpr TShortCut kKeyH = 0x48;

// Counts registrations instead of grabbing.
class TRecordingGrabber : public THotKeyGrabber
{
public:
    // Goes up once for each SetShortCut, also for the shortcut 0.
    int Registrations = 0;
    void RegisterShortCut() override { ++Registrations; }
};

} // namespace

TEST(HotKey, KeyTableIsConsistent)
{
    std::set<std::uint32_t> symbols;
    // Starts below the smallest possible code, so the first entry passes whatever its code is.
    int previous = -1;
    for (const TKeyMapping &m : KeyMappings()) {
        EXPECT_GT(int(m.VirtualKey), previous) << "ordered and unique";
        previous = m.VirtualKey;
        EXPECT_TRUE(symbols.insert(m.KeySym).second) << "symbol used twice: " << m.KeySym;
        // Compares addresses: the lookup has to return the table's own entry, not an equal copy.
        EXPECT_EQ(FindKeyByVirtualKey(m.VirtualKey), &m);
        EXPECT_EQ(VirtualKeyFromKeySym(m.KeySym), m.VirtualKey);
        // Qt gives a digit the same key value on the main block and on the keypad; the modifier
        // alone tells them apart, as 0x35 and 0x65 for the two 5 keys below.
        const Qt::KeyboardModifiers pad = m.Keypad ? Qt::KeypadModifier : Qt::NoModifier;
        EXPECT_EQ(VirtualKeyFromQtKey(m.QtKey, pad), m.VirtualKey) << int(m.VirtualKey);
        // The round trip through QKeySequence has to keep both the key code and the modifier bits.
        const TShortCut shortCut = TShortCut(m.VirtualKey | scCtrl | scAlt);
        EXPECT_EQ(KeySequenceToShortCut(ShortCutToKeySequence(shortCut)), shortCut) << int(m.VirtualKey);
    }
    EXPECT_EQ(VirtualKeyFromKeySym(XK_G), 0x47); // upper-case symbol of the G key
    EXPECT_EQ(VirtualKeyFromKeySym(XK_F1), 0x70);
    // Keypad Enter has no code of its own here, and 0 means that no key was found.
    EXPECT_EQ(VirtualKeyFromQtKey(Qt::Key_Enter, Qt::KeypadModifier), 0);
    EXPECT_EQ(VirtualKeyFromQtKey(Qt::Key_5), 0x35);
    EXPECT_EQ(VirtualKeyFromQtKey(Qt::Key_5, Qt::KeypadModifier), 0x65);
    EXPECT_EQ(FindKeyByVirtualKey(0x10), nullptr); // the Shift key itself
    EXPECT_EQ(ShortCutToText(TShortCut(scCtrl | scAlt | kKeyG)), QStringLiteral("Ctrl+Alt+G"));
    EXPECT_EQ(ShortCutToText(TShortCut(scShift | 0x70)), QStringLiteral("Shift+F1"));
    // The code 0x07 is not in the table, so the whole text is empty instead of a lone "Ctrl+".
    EXPECT_EQ(ShortCutToText(TShortCut(scCtrl | 0x07)), QString());
}

TEST(HotKey, SetShortCutSplitsKeyAndModifiers)
{
    TRecordingGrabber grabber;
    grabber.SetShortCut(TShortCut(scCtrl | scAlt | kKeyG));
    EXPECT_EQ(grabber.ShortCut, scCtrl | scAlt | kKeyG);
    EXPECT_EQ(grabber.Key, kKeyG);
    EXPECT_EQ(grabber.Shift, Qt::ControlModifier | Qt::AltModifier);
    grabber.SetShortCut(TShortCut(scMeta | scShift | 0x70));
    EXPECT_EQ(grabber.Key, 0x70);
    EXPECT_EQ(grabber.Shift, Qt::MetaModifier | Qt::ShiftModifier);
    // Clearing the shortcut goes through RegisterShortCut as well, which makes the third
    // registration.
    grabber.SetShortCut(0);
    EXPECT_EQ(grabber.Key, 0);
    EXPECT_EQ(grabber.Shift, Qt::NoModifier);
    EXPECT_EQ(grabber.Registrations, 3);
}

TEST(HotKey, WithoutAnXDisplayNothingIsGrabbed)
{
    // The tests run on the offscreen platform.
    EXPECT_FALSE(THotKeyGrabber::IsSupported());
    auto grabber = CreateHotKeyGrabber();
    int failures = 0;
    // A missing X display is not a conflict, so SetShortCut has to return without calling this.
    grabber->OnRegisterFailed = [&](THotKeyGrabber *) { ++failures; };
    grabber->SetShortCut(TShortCut(scCtrl | scAlt | kKeyG));
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(static_cast<TPlatformHotKeyGrabber *>(grabber.get())->IsRegistered());
}

namespace {

// An Xvfb server on a display number it picks itself, stopped by its pid.
class XvfbServer
{
public:
    // Starts the server and waits until it has reported its display number. Each early return
    // leaves Display() empty, which the caller has to check.
    XvfbServer()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        int fds[2];
        // Close-on-exec keeps the two original pipe ends out of the server; it receives just the
        // copy made as descriptor 3.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The 3 has to match the argument of -displayfd below.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const QByteArray log = QFile::encodeName(m_dir.filePath(QStringLiteral("xvfb.log")));
        // The server's error output goes to a file, so Log() can show it when the server does not
        // become ready.
        posix_spawn_file_actions_addopen(&actions, 2, log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const QByteArray path = xvfb.toLocal8Bit();
        // With -displayfd the server picks a free display and writes its number and a newline to
        // the descriptor once it accepts clients.
        const char *argv[] = {path.constData(), "-displayfd", "3", "-nolisten", "tcp",
                              "-screen", "0", "640x480x24", nullptr};
        if (posix_spawn(&m_pid, path.constData(), &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end is closed by now, so if the server exits early, read() returns 0
        // and the loop ends before the deadline.
        QByteArray number;
        pollfd p{fds[0], POLLIN, 0};
        QDeadlineTimer deadline(flowtally::test::kReadyMs);
        // One deadline covers all the bytes. The wait is at least 1 ms, so an expired deadline
        // still gives poll a last short look.
        while (m_pid > 0 && ::poll(&p, 1, int(qMax<qint64>(1, deadline.remainingTime()))) > 0) {
            char c;
            // Reading byte by byte stops exactly at the newline: "12\n" gives the number 12 and
            // the display ":12".
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.isEmpty())
            m_display = QStringLiteral(":") + QString::fromLatin1(number);
    }
    ~XvfbServer()
    {
        // The check matters: kill() with -1 would signal every process the user may signal.
        // Waiting reaps the server and makes sure it has ended before m_dir, destroyed after this
        // body, removes its log.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const QString &Display() const { return m_display; }
    QString Log() const
    {
        QFile f(m_dir.filePath(QStringLiteral("xvfb.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
    // Stays -1 unless a server was started.
    pid_t m_pid = -1;
    QString m_display;
};

// A second X client holding a key grab.
class OtherClient
{
public:
    // Without a name xcb takes the display from DISPLAY, which in the child is the private server.
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr)) {}
    // The X server drops a client's grabs when its connection closes, so leaving the scope frees
    // the combination.
    ~OtherClient() { xcb_disconnect(m_connection); }
    // Returns whether the server granted the grab; it refuses a combination that another client
    // holds.
    bool Grab(xcb_keysym_t symbol, std::uint16_t modifiers)
    {
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, symbol);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // The checked request waits for the server's answer, so the grab is in force when this
        // function returns.
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_grab_key_checked(m_connection, 0, root, modifiers, codes[0], XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
        std::free(codes);
        xcb_key_symbols_free(symbols);
        std::free(error);
        return error == nullptr;
    }

private:
    xcb_connection_t *m_connection;
};

bool SendKeys(const QStringList &arguments)
{
    // Waits for xdotool to finish. A program that cannot be started or crashes gives a negative
    // result, so it counts as a failure too.
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

// Runs the X part of the hot keys in a child copy of this program that uses
// Qt's xcb platform on a private Xvfb server.
TEST(HotKeyX11, GrabsUnderXvfb)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "Xvfb and xdotool are needed for the X11 hot-key test";
    // Has to outlive the child test; its destructor stops the server.
    XvfbServer server;
    ASSERT_FALSE(server.Display().isEmpty()) << flowtally::test::NotReady(QStringLiteral("Xvfb"), server.Log());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server.Display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    // This variable and XAUTHORITY describe the session the tests were started from, not the
    // private server.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("XAUTHORITY"));
    QString output;
    EXPECT_TRUE(flowtally::test::RunChildTest(env, QStringLiteral("HotKeyX11.DISABLED_InsideXSession"), 300000, &output))
        << output.toStdString();
}

// The DISABLED_ prefix keeps it out of a normal run, where there is no X display; the test above
// asks for it by name.
TEST(HotKeyX11, DISABLED_InsideXSession)
{
    ASSERT_TRUE(THotKeyGrabber::IsSupported());
    auto first = CreateHotKeyGrabber();
    auto *platform = static_cast<TPlatformHotKeyGrabber *>(first.get());
    // Both counters run on through the steps, so each step expects the total so far.
    int fired = 0, failed = 0;
    first->OnHotKey = [&](THotKeyGrabber *sender) {
        EXPECT_EQ(sender, first.get());
        ++fired;
    };
    first->OnRegisterFailed = [&](THotKeyGrabber *) { ++failed; };

    // A registered shortcut fires when pressed, with Caps Lock on as well;
    // a press of another combination does not.
    first->SetShortCut(TShortCut(scCtrl | scAlt | kKeyG));
    // Registration finishes inside SetShortCut, so its result can be read without running the
    // event loop.
    ASSERT_EQ(failed, 0);
    ASSERT_TRUE(platform->IsRegistered());
    ASSERT_TRUE(SendKeys({QStringLiteral("key"), QStringLiteral("ctrl+g"), QStringLiteral("ctrl+alt+g")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired >= 1; }, flowtally::test::kReadyMs));
    // X matches modifiers exactly and Caps Lock is one of them, so the plain grab alone would miss
    // this press. The last key turns the lock off again for the steps below.
    ASSERT_TRUE(SendKeys({QStringLiteral("key"), QStringLiteral("Caps_Lock"), QStringLiteral("ctrl+alt+g"),
                          QStringLiteral("Caps_Lock")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired >= 2; }, flowtally::test::kReadyMs));
    // Three combinations were pressed; an exact 2 shows that ctrl+g did not fire.
    EXPECT_EQ(fired, 2);

    // A new keyboard layout moves the key; the grab follows it (setxkbmap
    // comes with Xvfb).
    {
        const auto usCodes = platform->GrabbedKeyCodes();
        ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"),
                                    {QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-variant"),
                                     QStringLiteral("dvorak")}),
                  0);
        // The change of layout arrives as an event, so the keys may be sent only after the grab
        // has moved.
        ASSERT_TRUE(QTest::qWaitFor([&] { return platform->GrabbedKeyCodes() != usCodes; }, flowtally::test::kReadyMs));
        ASSERT_TRUE(SendKeys({QStringLiteral("key"), QStringLiteral("ctrl+alt+g")}));
        EXPECT_TRUE(QTest::qWaitFor([&] { return fired >= 3; }, flowtally::test::kReadyMs));
        ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us")}),
                  0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return platform->GrabbedKeyCodes() == usCodes; }, flowtally::test::kReadyMs));
        // Takes back the press counted under the other layout, so that the next step can wait for
        // a total of 3.
        fired = 2;
    }

    // Meta is the Super key (Mod4).
    first->SetShortCut(TShortCut(scMeta | 0x70));
    ASSERT_TRUE(platform->IsRegistered());
    ASSERT_TRUE(SendKeys({QStringLiteral("key"), QStringLiteral("super+F1")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired >= 3; }, flowtally::test::kReadyMs));

    // 0 releases: another client can take the combination afterwards.
    first->SetShortCut(0);
    EXPECT_FALSE(platform->IsRegistered());
    {
        OtherClient other;
        // The server would refuse this if the grabber still held Super+F1.
        EXPECT_TRUE(other.Grab(XK_F1, XCB_MOD_MASK_4));
    }

    // A combination held by another client, or by another grabber of this
    // program, is reported and nothing stays grabbed.
    {
        OtherClient other;
        ASSERT_TRUE(other.Grab(XK_h, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
        first->SetShortCut(TShortCut(scCtrl | scShift | kKeyH));
        // The conflict is reported through the callback, not by an exception.
        EXPECT_EQ(failed, 1);
        EXPECT_FALSE(platform->IsRegistered());
    }
    first->SetShortCut(TShortCut(scCtrl | scAlt | kKeyG));
    ASSERT_TRUE(platform->IsRegistered());
    auto second = CreateHotKeyGrabber();
    int secondFailed = 0;
    second->OnRegisterFailed = [&](THotKeyGrabber *) { ++secondFailed; };
    // X refuses a grab held by a different client, not one repeated on the same connection, so a
    // clash between two grabbers of one program needs a report of its own.
    second->SetShortCut(TShortCut(scCtrl | scAlt | kKeyG));
    EXPECT_EQ(secondFailed, 1);

    // A key without any modifier is a hot key like any other.
    int secondFired = 0;
    second->OnHotKey = [&](THotKeyGrabber *) { ++secondFired; };
    second->SetShortCut(kKeyH);
    EXPECT_EQ(secondFailed, 1);
    EXPECT_TRUE(static_cast<TPlatformHotKeyGrabber *>(second.get())->IsRegistered());
    ASSERT_TRUE(SendKeys({QStringLiteral("key"), QStringLiteral("h")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return secondFired == 1; }, flowtally::test::kReadyMs));

    // A key code that names no key is no conflict: the error says what it is.
    try {
        // The key 0x07 with the Ctrl bit 0x4000 gives the 0x4007 in the message.
        second->SetShortCut(TShortCut(scCtrl | 0x07));
        ADD_FAILURE() << "no error";
    } catch (const EHotKeyError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cannot register the hot key 0x4007: the key code 7 names no key"));
    }
    // Still the 1 from the clash above: the exception takes the place of the callback. The grab of
    // H is gone as well.
    EXPECT_EQ(secondFailed, 1);
    EXPECT_FALSE(static_cast<TPlatformHotKeyGrabber *>(second.get())->IsRegistered());

    // Freeing a grabber releases its keys.
    first.reset();
    // From here on platform dangles, since it pointed into first. The second grabber never got
    // Ctrl+Alt+G, so the grab below succeeds only if first released it.
    OtherClient other;
    EXPECT_TRUE(other.Grab(XK_g, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
}
