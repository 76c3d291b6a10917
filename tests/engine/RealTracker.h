#pragma once
// What the tests of the real tracker share: a cgroup of the test's own to
// count in, a network of its own, the traffic script, and a process of it
// started in the cgroup.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace flowtally::real_tracker {

// A tick source that moves only when the test moves it.
inline uint64_t g_manualTick = 0;
inline uint64_t ManualTick()
{
    return g_manualTick;
}

// The mount point of the cgroup v2 hierarchy, or empty.
inline QString Cgroup2Mount()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : mounts.readAll().split('\n'))
        if (line.contains(" - cgroup2 "))
            return QString::fromLocal8Bit(line.split(' ').value(4));
    return {};
}

// A cgroup made for the test (root only), removed with it.
class Cgroup
{
public:
    Cgroup()
    {
        if (geteuid() != 0) {
            m_error = QStringLiteral("needs root (CI runs as root)");
            return;
        }
        // Where the machine has no cgroup v2 hierarchy, one is mounted for
        // the test alone.
        QString root = Cgroup2Mount();
        if (root.isEmpty()) {
            m_mount = std::make_unique<QTemporaryDir>();
            if (mount("none", QFile::encodeName(m_mount->path()).constData(), "cgroup2", 0, nullptr) != 0) {
                m_error = QStringLiteral("cannot mount a cgroup v2 hierarchy: ") + QString::fromLocal8Bit(strerror(errno));
                m_mount.reset();
                return;
            }
            root = m_mount->path();
        }
        Path = root + QStringLiteral("/flowtally-test-%1").arg(getpid());
        if (mkdir(QFile::encodeName(Path).constData(), 0755) != 0 && errno != EEXIST)
            m_error = QStringLiteral("cannot make a cgroup: ") + QString::fromLocal8Bit(strerror(errno));
    }
    ~Cgroup()
    {
        if (!Path.isEmpty())
            rmdir(QFile::encodeName(Path).constData());
        if (m_mount)
            umount(QFile::encodeName(m_mount->path()).constData());
    }
    Cgroup(const Cgroup &) = delete;
    Cgroup &operator=(const Cgroup &) = delete;
    const QString &Error() const { return m_error; }
    QString Path;

private:
    QString m_error;
    std::unique_ptr<QTemporaryDir> m_mount;
};

// The calling thread in a network namespace of its own (root only), whose
// loopback device holds, beside the loopback addresses, addresses of the
// world: the traffic script sends to them (FT_TEST_HOST, FT_TEST_HOST2,
// FT_TEST_HOST6, and the block after FT_TEST_SPRAY, every address of which
// is the namespace's own), so that what the test's processes say to each
// other counts as traffic, which nothing sent to a loopback address does. Processes
// started from this thread meanwhile live in that namespace; the thread
// goes back to its own at the end.
class OwnNetwork
{
public:
    OwnNetwork()
    {
        m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_original < 0 || unshare(CLONE_NEWNET) != 0) {
            m_error = QStringLiteral("cannot make a network namespace: ") + QString::fromLocal8Bit(strerror(errno));
            return;
        }
        const QStringList commands[] = {
            {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
            {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("203.0.113.1/32"), QStringLiteral("dev"), QStringLiteral("lo")},
            {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("203.0.113.2/32"), QStringLiteral("dev"), QStringLiteral("lo")},
            {QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("2001:db8:1::1/128"),
             QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("nodad")},
            {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("local"), QStringLiteral("100.64.0.0/10"),
             QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("src"), QStringLiteral("203.0.113.1")},
        };
        for (const QStringList &command : commands) {
            if (QProcess::execute(QStringLiteral("ip"), command) != 0) {
                m_error = QStringLiteral("ip ") + command.join(QLatin1Char(' ')) + QStringLiteral(" failed");
                return;
            }
        }
        qputenv("FT_TEST_HOST", "203.0.113.1");
        qputenv("FT_TEST_HOST2", "203.0.113.2");
        qputenv("FT_TEST_HOST6", "2001:db8:1::1");
        qputenv("FT_TEST_SPRAY", "100.64.0.0");
    }
    ~OwnNetwork()
    {
        qunsetenv("FT_TEST_HOST");
        qunsetenv("FT_TEST_HOST2");
        qunsetenv("FT_TEST_HOST6");
        qunsetenv("FT_TEST_SPRAY");
        if (m_original >= 0) {
            setns(m_original, CLONE_NEWNET);
            close(m_original);
        }
    }
    OwnNetwork(const OwnNetwork &) = delete;
    OwnNetwork &operator=(const OwnNetwork &) = delete;
    const QString &Error() const { return m_error; }
    static QString Host() { return QStringLiteral("203.0.113.1"); }
    static QString Host2() { return QStringLiteral("203.0.113.2"); }

private:
    int m_original = -1;
    QString m_error;
};

// The priority the tracker and the test's traffic run at, ahead of the rest
// of the machine: a tracker that reads a second's copy of its maps too late
// loses it (and a flood spread over several seconds fills no map), while
// the tests are about what the tracker books, not about whether a machine
// busy with other work let it read in time.
inline constexpr int kAheadOfTheLoad = -10;

// Every thread of process Pid at that priority (root only); the threads it
// makes later take it from them.
inline void RunAheadOfTheLoad(pid_t Pid)
{
    QDir tasks(QStringLiteral("/proc/%1/task").arg(Pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        setpriority(PRIO_PROCESS, id_t(task.toInt()), kAheadOfTheLoad);
}

inline QString Fixture(const char *Name)
{
    return QStringLiteral(FLOWTALLY_FIXTURES "/") + QLatin1String(Name);
}

// Runs the traffic script in the cgroup (the shell moves itself there first).
inline void StartInCgroup(QProcess &P, const QString &Cgroup, const QStringList &Arguments)
{
    P.setProcessChannelMode(QProcess::SeparateChannels);
    P.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"),
                                                    QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/nice -n %1 "
                                                                   "/usr/bin/python3 \"$@\"").arg(kAheadOfTheLoad),
                                                    Cgroup, Fixture("tracker_traffic.py")}
                                           + Arguments);
}

// Starts this test binary's disabled test Test as another user, in the
// cgroup: setpriv's Options say who (user, groups, capabilities). Env's
// HOME should be a folder that user may write.
inline void StartChildTestInCgroup(QProcess &P, const QString &Cgroup, const QString &Options, const QString &Test,
                                   QProcessEnvironment Env)
{
    Env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    P.setProcessEnvironment(Env);
    P.setProcessChannelMode(QProcess::MergedChannels);
    P.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv ") + Options + QStringLiteral(" \"$@\""),
             Cgroup, QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
             QStringLiteral("--gtest_filter=") + Test});
}

// A copy of the tracker as an install makes it (owned by root, with its file
// capabilities), runnable here by every user, for tests where other users'
// trackers run as the group's members would run theirs. Every tracker that
// shares a set with another runs the same file.
class InstalledTracker
{
public:
    explicit InstalledTracker(const QString &Source)
    {
        if (geteuid() != 0) {
            m_error = QStringLiteral("needs root (CI runs as root)");
            return;
        }
        if (!m_folder.isValid() || chmod(QFile::encodeName(m_folder.path()).constData(), 0755) != 0) {
            m_error = QStringLiteral("cannot make a folder for the tracker");
            return;
        }
        Path = m_folder.path() + QStringLiteral("/flowtally-tracker");
        cap_t caps = cap_from_text("cap_bpf,cap_net_admin,cap_perfmon=p");
        if (!QFile::copy(Source, Path) || chmod(QFile::encodeName(Path).constData(), 0755) != 0 || !caps
            || cap_set_file(QFile::encodeName(Path).constData(), caps) != 0)
            m_error = QStringLiteral("cannot install a copy of the tracker: ") + QString::fromLocal8Bit(strerror(errno));
        if (caps)
            cap_free(caps);
    }
    InstalledTracker(const InstalledTracker &) = delete;
    InstalledTracker &operator=(const InstalledTracker &) = delete;
    const QString &Error() const { return m_error; }
    QString Path;

private:
    QTemporaryDir m_folder;
    QString m_error;
};

} // namespace flowtally::real_tracker
