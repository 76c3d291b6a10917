/*
 * Answers the program's questions to a Linux desktop: the folders it may use, the user and
 * machine, the dark look, disk space, file times, opening targets and restarting. The helpers at
 * the top do the reading, from environment variables, the user database, D-Bus or a gsettings
 * process, and the class methods combine their answers. Most failures read as an empty string,
 * false or a default, so that the next source can be tried. State shared between calls is small:
 * the user name kept by GetUserName, and a counter of running openers that ShellOpen raises and
 * its signal handlers lower.
 */
#include "engine/linux/OSUtil.Linux.h"

#include "engine/Core.Desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

namespace flowtally {

namespace {

// Limits a single wait, not a whole question: IsDarkMode may call the portal twice and run
// gsettings twice, and those waits add up.
constexpr int kQueryTimeoutMs = 2000;

// Name and home folder of the effective user from the user database.
struct TUserEntry
{
    QString Name;
    QString Home;
};

// The strings in the passwd entry point into the local buffer, so they are copied into QStrings
// before it goes away. sysconf may answer -1 for "no limit known", and 16384 bytes are used then.
TUserEntry UserEntry()
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null. Both
    // cases give an empty entry.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return {QString::fromLocal8Bit(found->pw_name ? found->pw_name : ""),
            QString::fromLocal8Bit(found->pw_dir ? found->pw_dir : "")};
}

QString HomeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    // A relative HOME would depend on the current folder, so the user database is asked instead.
    if (home.startsWith(QLatin1Char('/')))
        return home;
    return UserEntry().Home;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under the home folder; created when missing.
QString XdgFolder(const char *variable, const char *fallback)
{
    QString folder = qEnvironmentVariable(variable);
    if (!folder.startsWith(QLatin1Char('/'))) {
        const QString home = HomeFolder();
        if (home.isEmpty())
            return {};
        folder = home + QLatin1Char('/') + QLatin1String(fallback);
    }
    // "/data/cfg//" becomes "/data/cfg"; the size check keeps a plain "/" from being cut down to
    // nothing.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return MakePrivateFolder(folder) ? folder : QString();
}

// One GSettings key through the gsettings tool (argument list, no shell);
// empty when the tool or the key is missing.
QString ReadGSetting(const QString &schema, const QString &key)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
    // This is also false when the tool could not be started. After the kill, the second wait
    // collects the ended process before its QProcess is destroyed.
    if (!process.waitForFinished(kQueryTimeoutMs)) {
        process.kill();
        process.waitForFinished(kQueryTimeoutMs);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    QString value = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // gsettings prints a string in single quotes: 'prefer-dark' is 13 characters, of which the 11
    // from index 1 are kept. The size check stops a lone quote from counting as both the opening
    // and the closing one.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\'')))
        value = value.mid(1, value.size() - 2);
    return value;
}

// An empty optional equals neither number, so "no answer" and 0 both end as undecided.
std::optional<bool> DarkFromPortal(std::optional<uint> scheme)
{
    if (scheme == 1u)
        return true;
    if (scheme == 2u)
        return false;
    return std::nullopt;
}

// An empty string from a failed ReadGSetting is undecided too, as is any other scheme name.
std::optional<bool> DarkFromGnomeScheme(const QString &scheme)
{
    if (scheme == QLatin1String("prefer-dark"))
        return true;
    if (scheme == QLatin1String("prefer-light"))
        return false;
    return std::nullopt;
}

// "Adwaita-dark", "Adwaita:dark" (GTK_THEME), "Breeze-Dark", "Yaru-dark".
bool DarkFromThemeName(const QString &name)
{
    // The word must stand between separators or at an end of the name: "Yaru-dark" matches,
    // "Darkly" does not.
    static const QRegularExpression darkWord(QStringLiteral("(^|[-_:. ])dark($|[-_:. ])"),
                                             QRegularExpression::CaseInsensitiveOption);
    return darkWord.match(name).hasMatch();
}

// ASCII only, unlike QChar::isLetter, which would let accented letters into a variable name.
bool IsNameStart(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
           || c == QLatin1Char('_');
}

bool IsNameChar(QChar c)
{
    return IsNameStart(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Appends the variable's value when it is set; false leaves the reference as written.
bool AppendVariable(QString &out, const QString &name)
{
    // The %NAME% form passes whatever stands between the signs. No variable name can hold "=", and
    // a zero character would cut the key short and look up a different variable.
    if (name.isEmpty() || name.contains(QLatin1Char('=')) || name.contains(QChar(0)))
        return false;
    const QByteArray key = name.toLocal8Bit();
    // A variable that is set but empty counts as found, so its reference disappears from the text.
    if (!qEnvironmentVariableIsSet(key.constData()))
        return false;
    out += qEnvironmentVariable(key.constData());
    return true;
}

DayTime FromStatxTime(const struct statx_timestamp &t)
{
    // 5 s and 250000000 ns give 5250 ms; what is left below a millisecond is dropped.
    const qint64 ms = qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    return DayTime::fromDateTime(QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime));
}

std::atomic<int> g_openersRunning{0};

bool DefaultLauncher(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

} // namespace

// Missing folders are created for the owner alone (0700), parents included; folders that exist
// keep their mode. True means that the path is a folder afterwards.
bool MakePrivateFolder(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    if (::stat(native.constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Walk down from the root and create what is missing.
    for (qsizetype slash = native.indexOf('/', 1);; slash = native.indexOf('/', slash + 1)) {
        // For "/a/b" the parts are "/a" and then "/a/b". The search starts at 1 to skip the root's
        // slash, and -1 marks the last part.
        const QByteArray part = slash < 0 ? native : native.left(slash);
        // EEXIST is the normal answer for parents that are there, and also covers another process
        // creating the folder at the same moment.
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
    }
    // EEXIST does not tell a folder from a file of that name, so the result is looked at once
    // more.
    return ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

TPlatformOSUtil::TPlatformOSUtil() : Launcher(DefaultLauncher) {}

std::unique_ptr<TOSUtil> CreatePlatformOSUtil()
{
    return std::make_unique<TPlatformOSUtil>();
}

bool TPlatformOSUtil::IsDarkMode() const
{
    // Each source is read only when the ones before it left the question open, which saves
    // starting gsettings when the portal answers. DecideDarkMode applies the same order to values
    // already read.
    if (const auto dark = DarkFromPortal(ReadPortalColorScheme(QDBusConnection::sessionBus())))
        return *dark;
    const QString gnomeSchema = QStringLiteral("org.gnome.desktop.interface");
    if (const auto dark = DarkFromGnomeScheme(ReadGSetting(gnomeSchema, QStringLiteral("color-scheme"))))
        return *dark;
    QString theme = qEnvironmentVariable("GTK_THEME");
    if (theme.isEmpty())
        theme = ReadGSetting(gnomeSchema, QStringLiteral("gtk-theme"));
    return DarkFromThemeName(theme);
}

std::optional<uint> TPlatformOSUtil::ReadPortalColorScheme(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return std::nullopt;
    // ReadOne answers the value itself; the older Read wraps it in a second variant.
    for (const char *method : {"ReadOne", "Read"}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QLatin1String(method));
        call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
        const QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, kQueryTimeoutMs);
        // An error or an empty reply moves on from ReadOne to Read. A reply with a value of
        // another type ends the search as "no answer".
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            continue;
        QVariant value = reply.arguments().constFirst();
        // Unwraps however many variants the method put around the number; the bound of 4 ends the
        // loop on a reply nested deeper.
        for (int depth = 0; depth < 4 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
            value = qvariant_cast<QDBusVariant>(value).variant();
        if (value.userType() == QMetaType::UInt)
            return value.toUInt();
        return std::nullopt;
    }
    return std::nullopt;
}

// For example, 2 with "prefer-dark" is light because the portal goes first, while 0 with "default"
// and "Adwaita-dark" reaches the theme name and is dark.
bool TPlatformOSUtil::DecideDarkMode(std::optional<uint> portalScheme, const QString &gnomeColorScheme,
                                     const QString &themeName)
{
    if (const auto dark = DarkFromPortal(portalScheme))
        return *dark;
    if (const auto dark = DarkFromGnomeScheme(gnomeColorScheme))
        return *dark;
    return DarkFromThemeName(themeName);
}

bool TPlatformOSUtil::IsAdministrator() const
{
    // The counterpart of an elevated process: effective root.
    return geteuid() == 0;
}

QString TPlatformOSUtil::GetUserName() const
{
    // The usage save asks every minute, and each lookup walks the name
    // service (nscd's socket, nsswitch.conf, the passwd file): a name found
    // is kept for the effective user it belongs to.
    static QMutex lock;
    // uid_t(-1) belongs to no user, so the first call always misses.
    static uid_t knownUid = uid_t(-1);
    static QString known;
    const uid_t uid = geteuid();
    {
        // The lock is released before the lookup, so a slow name service does not hold up other
        // threads. Two threads may then both look the name up, and the later one stores its result
        // over the other's.
        QMutexLocker locked(&lock);
        if (uid == knownUid)
            return known;
    }
    const QString name = UserEntry().Name;
    // A user without an entry in the user database (containers) is known by
    // number; that answer is not kept, the database may know the user later.
    if (name.isEmpty())
        return QString::number(uid);
    QMutexLocker locked(&lock);
    knownUid = uid;
    known = name;
    return name;
}

QString TPlatformOSUtil::GetComputerName() const
{
    // gethostname need not end a shortened name with a zero; the last byte is kept out of its
    // reach and stays 0.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return QString::fromLocal8Bit(name);
}

QString TPlatformOSUtil::GetAppDataFolder() const
{
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

// This folder belongs to the user as well: without the variable it lies under the home folder, not
// in a place shared by all users.
QString TPlatformOSUtil::GetCommonAppDataFolder() const
{
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

QPoint TPlatformOSUtil::GetSmallIconSize() const
{
    int size = 16;
    if (const TDesktop *desktop = Desktop()) {
        if (const int metric = desktop->SmallIconSize(); metric > 0)
            size = metric;
    }
    return QPoint(size, size);
}

int TPlatformOSUtil::FirstDayOfWeekOf(const QLocale &locale)
{
    // Qt counts Monday as 1 to Sunday as 7; anything else becomes Monday.
    const int day = int(locale.firstDayOfWeek());
    return day >= 1 && day <= 7 ? day : 1;
}

int TPlatformOSUtil::GetFirstDayOfWeek() const
{
    return FirstDayOfWeekOf(QLocale::system());
}

bool TPlatformOSUtil::GetDiskSpace(const QString &path, quint64 &free, quint64 &total) const
{
    struct statvfs st{};
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // f_bavail leaves out the blocks reserved for root, so total minus free can exceed what files
    // really occupy. Both counts are in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes.
    free = quint64(st.f_bavail) * st.f_frsize;
    total = quint64(st.f_blocks) * st.f_frsize;
    return true;
}

bool TPlatformOSUtil::IsFolderWritable(const QString &folder) const
{
    if (folder.isEmpty())
        return false;
    QString prefix = QStringLiteral("flowtally");
    if (QCoreApplication::instance()) {
        const QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
        if (!base.isEmpty())
            prefix = base;
    }
    // Creating a file is the real test, since permission bits do not show a read-only mount.
    // mkostemp writes the unique name over the X's, so the pattern afterwards holds the name to
    // delete.
    QByteArray pattern = QFile::encodeName(folder + QLatin1Char('/') + prefix) + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    // A test file that cannot be deleted raises an error instead of answering false, so callers
    // must expect an exception here.
    if (::unlink(pattern.constData()) != 0)
        throw EOSError::fromErrno(QStringLiteral("Cannot delete \"%1\"").arg(QFile::decodeName(pattern)), errno);
    return true;
}

// Replaces ${NAME}, $NAME and %NAME% in one pass from left to right. Inserted values are not
// scanned again, so a value that contains "$" cannot cause further expansion; a reference to an
// unset variable stays as written.
QString TPlatformOSUtil::ExpandEnvironment(const QString &text) const
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('$') && i + 1 < n && text.at(i + 1) == QLatin1Char('{')) {
            const qsizetype close = text.indexOf(QLatin1Char('}'), i + 2);
            // False for a missing brace (-1) and for "${}", so name.at(0) below has a character to
            // read.
            if (close > i + 2) {
                const QString name = text.mid(i + 2, close - i - 2);
                bool valid = IsNameStart(name.at(0));
                for (QChar ch : name)
                    valid = valid && IsNameChar(ch);
                if (valid && AppendVariable(out, name)) {
                    i = close + 1;
                    continue;
                }
            }
        } else if (c == QLatin1Char('$') && i + 1 < n && IsNameStart(text.at(i + 1))) {
            // Takes the longest name: "$HOME_OLD" asks for HOME_OLD, not for HOME.
            qsizetype end = i + 2;
            while (end < n && IsNameChar(text.at(end)))
                ++end;
            if (AppendVariable(out, text.mid(i + 1, end - i - 1))) {
                i = end;
                continue;
            }
        } else if (c == QLatin1Char('%')) {
            const qsizetype close = text.indexOf(QLatin1Char('%'), i + 1);
            // "%%" has nothing between the signs and is copied. When the lookup fails only the
            // first sign is copied, so in "50% of %HOME%" the second sign can still open %HOME%.
            if (close > i + 1 && AppendVariable(out, text.mid(i + 1, close - i - 1))) {
                i = close + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out.size() > kMaxExpandedLength ? text : out;
}

bool TPlatformOSUtil::GetFileInfo(const QString &fileName, DayTime &created, DayTime &modified,
                                  qint64 &size) const
{
    if (fileName.isEmpty())
        return false;
    // On failure the output parameters stay untouched. Without flags statx follows a symbolic link
    // to its target.
    struct statx st{};
    if (::statx(AT_FDCWD, QFile::encodeName(fileName).constData(), 0,
                STATX_BTIME | STATX_MTIME | STATX_SIZE, &st) != 0)
        return false;
    modified = FromStatxTime(st.stx_mtime);
    // File systems that keep no creation time give the modification time.
    created = (st.stx_mask & STATX_BTIME) ? FromStatxTime(st.stx_btime) : modified;
    size = qint64(st.stx_size);
    return true;
}

// False means that nothing was started, and failed is not called then. True only means that an
// opener was launched; with xdg-open its failure arrives later through failed, which needs a
// running event loop in the calling thread.
bool TPlatformOSUtil::ShellOpen(const QString &target, std::function<void()> failed) const
{
    const QString trimmed = target.trimmed();
    if (trimmed.isEmpty())
        return false;
    // "scheme:..." with a scheme of two letters or more is an address (blanks
    // in it are encoded, as callers pass search texts unencoded); the rest is
    // a path of this machine, which must exist.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    QUrl url;
    if (scheme.match(trimmed).hasMatch()) {
        url = QUrl(trimmed, QUrl::TolerantMode);
    } else {
        // The path is taken untrimmed, since blanks at its ends may belong to the name.
        const QFileInfo info(target);
        if (!info.exists())
            return false;
        url = QUrl::fromLocalFile(info.absoluteFilePath());
    }
    if (!url.isValid())
        return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        TDesktop *desktop = Desktop();
        return desktop && desktop->OpenUrl(url);
    }
    // The opener often waits for the program it starts (a browser's first
    // window), so its end is watched, never waited for. It has no parent:
    // when the program ends first, it runs on rather than being killed.
    auto *process = new QProcess;
    process->setProgram(opener);
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Queued to the application's thread, so failed never runs inside ShellOpen itself.
    auto report = [failed = std::move(failed)] {
        if (failed)
            QMetaObject::invokeMethod(qApp, failed, Qt::QueuedConnection);
    };
    QObject::connect(process, &QProcess::finished, process, [process, report](int code, QProcess::ExitStatus status) {
        g_openersRunning.fetch_sub(1);
        process->deleteLater();
        if (status != QProcess::NormalExit || code != 0)
            report();
    });
    // A process that failed to start sends no finished signal, so it is counted down here. A crash
    // sends both signals and is left to finished, or it would be counted twice.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        g_openersRunning.fetch_sub(1);
        process->deleteLater();
        report();
    });
    // Counted before the start, so that a handler cannot lower the counter first.
    g_openersRunning.fetch_add(1);
    process->start();
    return true;
}

int TPlatformOSUtil::OpenersRunning()
{
    return g_openersRunning.load();
}

bool TPlatformOSUtil::RestartWith(const QString &program, const QStringList &arguments) const
{
    if (program.isEmpty() || !Launcher)
        return false;
    return Launcher(program, arguments);
}

bool TPlatformOSUtil::RestartSelf() const
{
    if (!QCoreApplication::instance())
        return false;
    // The first argument is the program's own name and is dropped. The new process is only
    // started; ending this one is left to the caller.
    return RestartWith(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
}

} // namespace flowtally
