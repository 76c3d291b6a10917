/*
 * Checks the Linux implementation of the system services: environment expansion, data folders,
 * disk and file queries, locale, dark mode, opening addresses and paths, and restarting. The tests
 * build their surroundings themselves, with temporary folders, changed environment variables, a
 * private message bus with a fake portal, and a script in place of xdg-open. The helper classes
 * undo their changes in their destructors, so a test that stops at a failed assertion leaves
 * nothing behind for the next. Results that arrive later, from a started program or over the bus,
 * are waited for up to a shared time limit.
 */
#include "Readiness.h"
#include "engine/OSUtil.h"
#include "engine/linux/OSUtil.Linux.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDBusVariant>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

using namespace flowtally;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvScope
{
public:
    // A variable that was not set before is removed again, not left behind as an empty one.
    ~EnvScope()
    {
        for (const auto &[name, value] : m_saved) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }
    void Set(const char *name, const QByteArray &value)
    {
        Save(name);
        qputenv(name, value);
    }
    void Unset(const char *name)
    {
        Save(name);
        qunsetenv(name);
    }

private:
    void Save(const char *name)
    {
        // Only the first value met is the one to restore. A test that sets XDG_DATA_HOME three
        // times would otherwise save its own earlier folder.
        if (m_saved.count(name))
            return;
        // No value means the variable was not set, which differs from set but empty.
        m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    }
    std::map<std::string, std::optional<QByteArray>> m_saved;
};

int ModeOf(const QString &path)
{
    // Gives the permission bits without the file type, or -1 when the path cannot be read, which
    // equals no mode. The mask keeps the set-id and sticky bits, so a comparison with 0700 rules
    // those out as well.
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// A private message bus, stopped by its process id.
class PrivateBus
{
public:
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            // Kept apart from Error: a machine without the daemon skips the test, while a daemon
            // that does not start fails it.
            Missing = true;
            return;
        }
        // Ready once it prints its address.
        m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                 QStringLiteral("--print-address=1")});
        QDeadlineTimer deadline(flowtally::test::kReadyMs);
        // Waits in short steps until a whole line is there, the time is up or the daemon has
        // ended, so a daemon that quits at once does not cost the full wait.
        while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(100);
        // Without a line this stays empty, which is how the test recognises a bus that did not
        // start.
        Address = QString::fromUtf8(m_process.readLine()).trimmed();
        if (Address.isEmpty())
            Error = flowtally::test::NotReady(QStringLiteral("dbus-daemon"),
                                              QString::fromUtf8(m_process.readAllStandardError()));
    }
    ~PrivateBus()
    {
        // The option --nofork keeps the daemon in the very process started here, so ending that
        // process ends the bus.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(flowtally::test::kReadyMs);
        }
    }
    QString Address;
    bool Missing = false; // dbus-daemon is not installed
    std::string Error;    // why it did not start

private:
    QProcess m_process;
};

// The settings interface of the desktop portal: the older Read, which wraps
// the value in a second variant, and the newer ReadOne.
class FakePortalRead : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Unsigned, as the value is read back as an unsigned number. It is set before the service
    // thread starts and not changed after that.
    uint Scheme = 0;
public slots:
    QDBusVariant Read(const QString &space, const QString &key)
    {
        // Any other setting is answered with an empty variant, so a reader asking for the wrong
        // name gets no number.
        if (space != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant());
        // The number sits in a variant inside the variant that D-Bus returns; the reader has to
        // unwrap both.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(Scheme)));
    }
};

// Offers ReadOne alone, as the class above offers Read alone, so the reader has to cope with
// whichever of the two exists.
class FakePortalReadOne : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint Scheme = 0;
public slots:
    QDBusVariant ReadOne(const QString &space, const QString &key)
    {
        return QDBusVariant(space == QLatin1String("org.freedesktop.appearance") ? QVariant(Scheme) : QVariant());
    }
};

// Serves one portal object on its own thread, so that a blocking call from
// the test's thread gets its answer.
template <typename Portal>
std::optional<uint> AskPortal(const QString &address, uint scheme)
{
    // Declared before the portal and so destroyed after it; by then the wait below has ended the
    // thread.
    QThread thread;
    Portal portal;
    portal.Scheme = scheme;
    // Calls from the bus are then run by that thread's event loop. On the test's thread they would
    // wait behind the blocking call that needs their answer.
    portal.moveToThread(&thread);
    thread.start();
    // Service and client have separate connections, so the question really travels over the bus.
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("ft-portal-service"));
    service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                           QDBusConnection::ExportAllSlots);
    // The name is taken only after the object is registered, so whoever finds the service also
    // finds the object.
    service.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("ft-portal-client"));
    const std::optional<uint> answer = TPlatformOSUtil::ReadPortalColorScheme(client);
    // Both connection names must be given up: the next call uses the same ones and would otherwise
    // get this connection back.
    QDBusConnection::disconnectFromBus(QStringLiteral("ft-portal-client"));
    service.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("ft-portal-service"));
    thread.quit();
    // Destroying a QThread that still runs aborts the program, so the end is awaited before the
    // function returns.
    thread.wait();
    return answer;
}

} // namespace

TEST(OSUtil, ExpandEnvironment)
{
    EnvScope env;
    env.Set("FT_TEST_A", "alpha");
    env.Set("FT_TEST_EMPTY", "");
    // Holds another variable's name and two shell commands, to show that a value is inserted as
    // plain text.
    env.Set("FT_TEST_TRAP", "$FT_TEST_A;`id`$(id)");
    // Exactly as long as the limit allows, so the slash in front of it in the table makes the
    // result one character too long.
    env.Set("FT_TEST_LONG", QByteArray(TPlatformOSUtil::kMaxExpandedLength, 'x'));
    env.Unset("FT_TEST_NONE");
    struct Case
    {
        const char *text;
        const char *expected;
    };
    // All three spellings are recognised, and a name ends where its spelling ends: the braces let
    // beta follow directly. A variable that is set but empty is replaced by nothing, while one
    // that is not set keeps its text.
    const Case cases[] = {
        {"$FT_TEST_A/graph.csv", "alpha/graph.csv"},
        {"${FT_TEST_A}beta", "alphabeta"},
        {"%FT_TEST_A%\\x", "alpha\\x"},
        {"$FT_TEST_A$FT_TEST_A", "alphaalpha"},
        {"100% and %FT_TEST_A%", "100% and alpha"},
        {"[$FT_TEST_EMPTY]", "[]"},
        // Unknown names stay as written, in all three forms.
        {"$FT_TEST_NONE/${FT_TEST_NONE}/%FT_TEST_NONE%", "$FT_TEST_NONE/${FT_TEST_NONE}/%FT_TEST_NONE%"},
        {"a$ $1 ${ ${} ${FT_TEST_A ${A B} %%", "a$ $1 ${ ${} ${FT_TEST_A ${A B} %%"},
        // Values are taken literally: no second round, nothing run.
        {"$FT_TEST_TRAP", "$FT_TEST_A;`id`$(id)"},
        {"~/x", "~/x"},
        // Longer than a path may be: the text comes back as it was.
        {"/$FT_TEST_LONG", "/$FT_TEST_LONG"},
        {"", ""},
    };
    const TOSUtil &util = GetOSUtil();
    for (const Case &c : cases)
        EXPECT_EQ(util.ExpandEnvironment(QString::fromUtf8(c.text)).toStdString(), c.expected) << c.text;
}

TEST(OSUtil, DataFoldersArePrivateAndFollowXdg)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    EnvScope env;
    // Neither deep nor data exists yet, so the whole chain has to be created.
    const QString data = tmp.path() + QStringLiteral("/deep/data");
    env.Set("XDG_DATA_HOME", QFile::encodeName(data + QStringLiteral("/")));
    env.Set("XDG_CONFIG_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/conf")));
    const TOSUtil &util = GetOSUtil();

    // The slash at the end of the variable is dropped, which keeps the joined paths below free of
    // double slashes.
    EXPECT_EQ(util.GetCommonAppDataFolder(), data);
    const QString path = util.GetAppDataPath(QStringLiteral("Orvane"), QStringLiteral("Flowtally"));
    EXPECT_EQ(path, data + QStringLiteral("/Orvane/Flowtally"));
    // The folders in between count too: a parent made with the usual mode would let other users
    // look inside.
    for (const QString &folder : {tmp.path() + QStringLiteral("/deep"), data, data + QStringLiteral("/Orvane"), path})
        EXPECT_EQ(ModeOf(folder), 0700) << folder.toStdString();
    // An empty company name is left out and does not become an empty path part.
    EXPECT_EQ(util.GetAppDataPath(QString(), QStringLiteral("P")), data + QStringLiteral("/P"));
    // This folder follows the configuration variable, the one above the data variable.
    EXPECT_EQ(util.GetAppDataFolder(), tmp.path() + QStringLiteral("/conf"));

    // An existing folder keeps its mode.
    ASSERT_TRUE(QDir().mkpath(tmp.path() + QStringLiteral("/open")));
    ::chmod(QFile::encodeName(tmp.path() + QStringLiteral("/open")).constData(), 0755);
    env.Set("XDG_DATA_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/open")));
    // Creates a folder inside the open one, which must not tighten the folder that was already
    // there.
    util.GetAppDataPath(QStringLiteral("Orvane"), QString());
    EXPECT_EQ(ModeOf(tmp.path() + QStringLiteral("/open")), 0755);

    // A relative XDG path is ignored in favour of the home folder.
    env.Set("XDG_DATA_HOME", "relative/data");
    env.Set("HOME", QFile::encodeName(tmp.path() + QStringLiteral("/home")));
    // The fallback is .local/share below HOME, which points into the temporary folder to keep the
    // real home out of the test.
    EXPECT_EQ(util.GetCommonAppDataFolder(), tmp.path() + QStringLiteral("/home/.local/share"));

    // A data folder that cannot be made gives no path at all, never one
    // under the root folder.
    QFile blocker(tmp.path() + QStringLiteral("/file"));
    // A plain file stands where a folder is needed, so creating one below it fails even for root,
    // whom permission bits would not stop.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    env.Set("XDG_DATA_HOME", QFile::encodeName(blocker.fileName() + QStringLiteral("/data")));
    EXPECT_EQ(util.GetCommonAppDataFolder(), QString());
    // Joining the two names to an empty base would give /Orvane/Flowtally, so the empty result has
    // to be passed on.
    EXPECT_EQ(util.GetAppDataPath(QStringLiteral("Orvane"), QStringLiteral("Flowtally")), QString());
}

TEST(OSUtil, FolderWritableProbe)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const TOSUtil &util = GetOSUtil();
    EXPECT_TRUE(util.IsFolderWritable(tmp.path()));
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "the probe file is removed";
    EXPECT_FALSE(util.IsFolderWritable(tmp.path() + QStringLiteral("/missing")));
    EXPECT_FALSE(util.IsFolderWritable(QString()));
    QFile file(tmp.path() + QStringLiteral("/plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(util.IsFolderWritable(file.fileName()));
    // Root may write in spite of the mode bits, so the locked folder shows something only for
    // other users.
    if (geteuid() != 0) {
        const QString locked = tmp.path() + QStringLiteral("/locked");
        ASSERT_TRUE(QDir().mkdir(locked));
        ::chmod(QFile::encodeName(locked).constData(), 0555);
        EXPECT_FALSE(util.IsFolderWritable(locked));
        ::chmod(QFile::encodeName(locked).constData(), 0755);
    }
}

TEST(OSUtil, DiskSpaceAndFileInfo)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const TOSUtil &util = GetOSUtil();
    // Recognisable values, to show that a failed call leaves the caller's variables as they were.
    quint64 free = 1, total = 2;
    EXPECT_FALSE(util.GetDiskSpace(tmp.path() + QStringLiteral("/missing"), free, total));
    EXPECT_EQ(free, 1u);
    EXPECT_EQ(total, 2u);
    ASSERT_TRUE(util.GetDiskSpace(tmp.path(), free, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);

    QFile file(tmp.path() + QStringLiteral("/data.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    // Bytes still in the buffer would be written on closing and replace the modification time set
    // below.
    file.flush();
    const QDateTime stamp(QDate(2021, 6, 7), QTime(8, 9, 10));
    ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    file.close();
    DayTime created, modified;
    qint64 size = -1;
    ASSERT_TRUE(util.GetFileInfo(file.fileName(), created, modified, size));
    EXPECT_EQ(size, 5);
    EXPECT_EQ(modified.toDateTime(), stamp);
    // The creation time cannot be set here, so it is only checked not to lie in the future, with a
    // second to spare.
    EXPECT_LE(created.toDateTime(), QDateTime::currentDateTime().addSecs(1));
    // One variable serves as both times in the failing call, so a write to either would show.
    DayTime untouched(7);
    EXPECT_FALSE(util.GetFileInfo(tmp.path() + QStringLiteral("/missing"), untouched, untouched, size));
    EXPECT_EQ(untouched.value(), 7);
}

TEST(OSUtil, FirstDayOfWeekByLocale)
{
    // Days are numbered from Monday as 1 to Sunday as 7, so the United States give 7, Germany 1
    // and Egypt, with Saturday, 6.
    EXPECT_EQ(TPlatformOSUtil::FirstDayOfWeekOf(QLocale(QLocale::English, QLocale::UnitedStates)), 7);
    EXPECT_EQ(TPlatformOSUtil::FirstDayOfWeekOf(QLocale(QLocale::German, QLocale::Germany)), 1);
    EXPECT_EQ(TPlatformOSUtil::FirstDayOfWeekOf(QLocale(QLocale::Arabic, QLocale::Egypt)), 6);
    // The machine's own locale is unknown to the test, so only the range can be checked.
    const int today = GetOSUtil().GetFirstDayOfWeek();
    EXPECT_GE(today, 1);
    EXPECT_LE(today, 7);
}

TEST(OSUtil, DarkModeSources)
{
    struct Case
    {
        // 1 means dark, 2 light and 0 no preference; no value means that no portal answered. The
        // last two both pass the decision on.
        std::optional<uint> portal;
        const char *gnome;
        const char *theme;
        bool dark;
    };
    // The first source with a clear answer wins, in the order portal, GNOME setting, theme name.
    // In the theme name dark counts in any case, but only as a part of its own after a dash or
    // colon, so Darkly is not dark.
    const Case cases[] = {
        {1u, "prefer-light", "Adwaita", true},      // the portal decides first
        {2u, "prefer-dark", "Adwaita-dark", false},
        {0u, "prefer-dark", "", true},              // no preference: GNOME next
        {std::nullopt, "prefer-light", "Adwaita-dark", false},
        {std::nullopt, "default", "Adwaita-dark", true}, // then the theme name
        {std::nullopt, "", "Adwaita:dark", true},
        {std::nullopt, "", "Breeze-Dark", true},
        {std::nullopt, "", "Darkly", false},
        {std::nullopt, "", "Adwaita", false},
        {std::nullopt, "", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TPlatformOSUtil::DecideDarkMode(c.portal, QString::fromUtf8(c.gnome), QString::fromUtf8(c.theme)),
                  c.dark)
            << c.gnome << " / " << c.theme;
    // A connection that was never opened gives no value, just like a bus without a portal.
    EXPECT_EQ(TPlatformOSUtil::ReadPortalColorScheme(QDBusConnection(QStringLiteral("not connected"))),
              std::nullopt);
}

TEST(OSUtil, DarkModeFromThePortal)
{
    PrivateBus bus;
    if (bus.Missing)
        GTEST_SKIP() << "dbus-daemon is needed for the portal test";
    ASSERT_FALSE(bus.Address.isEmpty()) << bus.Error;
    EXPECT_EQ(AskPortal<FakePortalRead>(bus.Address, 1), 1u);
    EXPECT_EQ(AskPortal<FakePortalReadOne>(bus.Address, 2), 2u);
    // 0 is an answer of its own and must not be confused with no value.
    EXPECT_EQ(AskPortal<FakePortalReadOne>(bus.Address, 0), 0u);
    // No portal on the bus at all.
    QDBusConnection client = QDBusConnection::connectToBus(bus.Address, QStringLiteral("ft-portal-empty"));
    // The fake service has left the bus by now, so nobody owns the portal's name.
    EXPECT_EQ(TPlatformOSUtil::ReadPortalColorScheme(client), std::nullopt);
    QDBusConnection::disconnectFromBus(QStringLiteral("ft-portal-empty"));
}

// xdg-open in a folder put first on the path: it notes its argument and
// ends with the exit status it is made with.
class FakeOpener
{
public:
    // The old path is saved before the body changes it.
    FakeOpener() : m_savedPath(qgetenv("PATH"))
    {
        QDir(m_tmp.path()).mkpath(QStringLiteral("bin"));
        // The old path stays behind the new folder, so other programs are still found.
        qputenv("PATH", QFile::encodeName(m_tmp.filePath(QStringLiteral("bin"))) + ':' + m_savedPath);
    }
    ~FakeOpener() { qputenv("PATH", m_savedPath); }

    bool Make(int ExitCode)
    {
        QFile Script(m_tmp.filePath(QStringLiteral("bin/xdg-open")));
        if (!Script.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // The script appends, so several openers can share one file. Both places are filled in a
        // single arg call, so a percent sign in the folder's name is not taken for a place to
        // fill.
        Script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\nexit %2\n")
                         .arg(Log(), QString::number(ExitCode))
                         .toUtf8());
        // Linux refuses to run a file that is still open for writing.
        Script.close();
        // Each script begins with an empty record, so a second Make in one test does not see the
        // first one's lines.
        QFile::remove(Log());
        return Script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Log() const { return m_tmp.filePath(QStringLiteral("asked")); }
    // What the openers were asked, in the order given, once all have ended.
    QStringList Asked() const
    {
        // The end of an opener is noticed through the event loop, so the wait has to process
        // events; sleeping would never bring the count to 0.
        QDeadlineTimer Deadline(flowtally::test::kReadyMs);
        while (TPlatformOSUtil::OpenersRunning() > 0 && !Deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // One more round for failure reports that are still queued, so callers can check their
        // counters right after this.
        QCoreApplication::processEvents();
        QFile F(Log());
        if (!F.open(QIODevice::ReadOnly))
            return {};
        QStringList Lines = QString::fromUtf8(F.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The openers run side by side and may write in any order; sorting gives the tests a fixed
        // one.
        Lines.sort();
        return Lines;
    }

private:
    QTemporaryDir m_tmp;
    QByteArray m_savedPath;
};

TEST(OSUtil, ShellOpenHandsAddressesAndExistingPathsToTheDesktop)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The blank in the name shows whether the path arrives as one argument.
    const QString folder = tmp.path() + QStringLiteral("/my reports");
    ASSERT_TRUE(QDir().mkdir(folder));
    FakeOpener opener;
    ASSERT_TRUE(opener.Make(0));
    int failures = 0;
    const auto failed = [&failures] { ++failures; };
    const TOSUtil &util = GetOSUtil();

    EXPECT_TRUE(util.ShellOpen(folder, failed));
    EXPECT_TRUE(util.ShellOpen(QStringLiteral("https://example.org/search?q=Net Tool"), failed));
    EXPECT_TRUE(util.ShellOpen(QStringLiteral("mailto:someone@example.org"), failed));
    // A path that does not exist is refused at once, so it appears neither in the record nor among
    // the failures.
    EXPECT_FALSE(util.ShellOpen(folder + QStringLiteral("/missing.csv"), failed));
    EXPECT_FALSE(util.ShellOpen(QStringLiteral("  "), failed));
    EXPECT_EQ(opener.Asked(), (QStringList{folder, QStringLiteral("https://example.org/search?q=Net%20Tool"),
                                           QStringLiteral("mailto:someone@example.org")}));
    // Meaningful only after Asked has waited for the openers, as a failure is reported when they
    // end.
    EXPECT_EQ(failures, 0);
}

// The opener starts, then finds nothing to open with (xdg-open's 3: no
// program for it; 4: the program failed): the caller hears of it later.
TEST(OSUtil, ShellOpenTellsWhenTheDesktopsOpenerFails)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    FakeOpener opener;
    const TOSUtil &util = GetOSUtil();
    for (const int code : {3, 4}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(opener.Make(code));
        // The callbacks hold a reference to this counter, and Asked lets them finish before it
        // goes out of scope.
        int failures = 0;
        // True only says that the opener was started; its exit status comes later through the
        // callback.
        EXPECT_TRUE(util.ShellOpen(QStringLiteral("https://example.org/"), [&failures] { ++failures; }));
        EXPECT_TRUE(util.ShellOpen(tmp.path(), [&failures] { ++failures; }));
        // Asked() lists in sorted order: a path before an address.
        EXPECT_EQ(opener.Asked(), (QStringList{tmp.path(), QStringLiteral("https://example.org/")}));
        EXPECT_EQ(failures, 2);
    }
}

TEST(OSUtil, RestartPassesTheArgumentsUnchanged)
{
    // An object of its own, so the replaced launcher does not reach the shared one.
    TPlatformOSUtil util;
    QString program;
    QStringList arguments;
    util.Launcher = [&](const QString &p, const QStringList &a) {
        program = p;
        arguments = a;
        return true;
    };
    ASSERT_TRUE(util.RestartSelf());
    EXPECT_EQ(program, QCoreApplication::applicationFilePath());
    // The first argument is the program itself, which is passed separately, so it is left out of
    // the list.
    EXPECT_EQ(arguments, QCoreApplication::arguments().mid(1));
    ASSERT_TRUE(util.RestartWith(QStringLiteral("/opt/flowtally"),
                                 {QStringLiteral("auto"), QStringLiteral("/home/a user/My Data")}));
    EXPECT_EQ(arguments, (QStringList{QStringLiteral("auto"), QStringLiteral("/home/a user/My Data")}));

    // The real launcher starts the program without a shell: a blank, a quote
    // and a $ in an argument arrive as they are.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A shell would split this name at the blank, remove the quotes, fill in $HOME and end the
    // command at the semicolon.
    const QString target = tmp.path() + QStringLiteral("/a \"b\" $HOME;x");
    TPlatformOSUtil real;
    ASSERT_TRUE(real.RestartWith(QStringLiteral("/usr/bin/touch"), {target}));
    QElapsedTimer waited;
    waited.start();
    // The started program gives no sign when it is done, so the file's appearance is polled for.
    while (!QFile::exists(target) && waited.elapsed() < flowtally::test::kReadyMs)
        QThread::msleep(20);
    EXPECT_TRUE(QFile::exists(target));
    // One file means that the argument was not split into several names.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files).size(), 1);
}

TEST(OSUtil, NamesAndAccessor)
{
    TOSUtil &util = GetOSUtil();
    EXPECT_EQ(&util, &GetOSUtil());
    EXPECT_FALSE(util.GetUserName().isEmpty());
    EXPECT_FALSE(util.GetComputerName().isEmpty());
    EXPECT_EQ(util.IsAdministrator(), geteuid() == 0);
    EXPECT_GT(util.GetSmallIconSize().x(), 0);

    // Tests of other units put a fixed object in place.
    struct TFixed : TPlatformOSUtil
    {
        bool IsDarkMode() const override { return true; }
    };
    // The former object is handed back and kept in previous, so the reference util stays valid
    // during the exchange.
    auto previous = ReplaceOSUtil(std::make_unique<TFixed>());
    EXPECT_TRUE(GetOSUtil().IsDarkMode());
    ReplaceOSUtil(std::move(previous));
    // The same address shows that the very same object is back, not a new one.
    EXPECT_EQ(&GetOSUtil(), &util);
}

#include "OSUtilTest.moc"
