#include "engine/Core.MultiSync.h"
#include "Readiness.h"
#include "engine/RestrictedThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace flowtally;

namespace {

const char kChildVar[] = "FLOWTALLY_MULTISYNC_CHILD";

// A second copy of the program, as far as the guard is concerned: this test
// binary started with kChildVar naming the lock file. It reports "primary"
// once its guard holds the lock and ends normally when its stdin closes.
const bool g_childMode = [] {
    const QByteArray path = qgetenv(kChildVar);
    if (path.isEmpty())
        return false;
    {
        TMultiSync guard(QString::fromLocal8Bit(path));
        while (!guard.IsPrimary)
            ::usleep(2000);
        std::fputs("primary\n", stdout);
        std::fflush(stdout);
        char buf[64];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
    }
    std::_Exit(0);
}();

bool WaitUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(flowtally::test::kReadyMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        ::usleep(2000);
    }
    return true;
}

std::set<pid_t> ThreadsOfThisProcess()
{
    std::set<pid_t> tids;
    for (const QString &name : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        tids.insert(name.toInt());
    return tids;
}

// Whether the thread is blocked in poll, as a guard's thread is once it has
// tried the lock: waiting for it, or holding it and waiting to be freed.
bool BlockedInPoll(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false; // "running", or the thread is gone
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// Waits until a thread started after Before (the new guard's) has tried the
// lock, so that what the guard tells about it is settled.
bool WaitForNewGuard(const std::set<pid_t> &Before)
{
    return WaitUntil([&] {
        for (const pid_t tid : ThreadsOfThisProcess())
            if (!Before.count(tid) && BlockedInPoll(tid))
                return true;
        return false;
    });
}

class MultiSyncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("TMultiSyncFlowtally"));
    }

    std::unique_ptr<QProcess> StartCopy()
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVar), path);
        p->setProcessEnvironment(env);
        p->start(QCoreApplication::applicationFilePath(), {});
        EXPECT_TRUE(p->waitForStarted(flowtally::test::kReadyMs));
        return p;
    }

    static bool ReportsPrimary(QProcess &p)
    {
        QDeadlineTimer deadline(flowtally::test::kReadyMs);
        while (!p.canReadLine())
            if (!p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                return false;
        return p.readLine() == "primary\n";
    }

    QTemporaryDir dir;
    QString path;
};

} // namespace

TEST_F(MultiSyncTest, WaitingCopyTakesOverWhenThePrimaryIsKilledOrEnds)
{
    auto first = StartCopy();
    ASSERT_TRUE(ReportsPrimary(*first));

    const std::set<pid_t> before = ThreadsOfThisProcess();
    auto guard = std::make_unique<TMultiSync>(path);
    // The holder is found through /proc/locks, so the guard can watch it.
    const int fd = OpenNamedMutex(path);
    EXPECT_EQ(FlockHolder(fd), static_cast<pid_t>(first->processId()));
    ::close(fd);
    ASSERT_TRUE(WaitForNewGuard(before));
    EXPECT_FALSE(guard->IsPrimary); // the first copy holds the lock

    first->kill(); // SIGKILL: the program releases nothing itself
    first->waitForFinished(flowtally::test::kReadyMs);
    ASSERT_TRUE(WaitUntil([&] { return guard->IsPrimary.load(); }));

    // A copy started now waits, and takes over when this one ends normally.
    auto third = StartCopy();
    EXPECT_TRUE(guard->IsPrimary); // a primary never steps down
    guard.reset();
    EXPECT_TRUE(ReportsPrimary(*third));
    third->closeWriteChannel();
    ASSERT_TRUE(third->waitForFinished(flowtally::test::kReadyMs));
    EXPECT_EQ(third->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third->exitCode(), 0);
}

TEST_F(MultiSyncTest, FreeingAWaitingGuardEndsItsWait)
{
    // No retry timer: only the holder's end or the wake event end the wait.
    TMultiSync primary(path, -1);
    ASSERT_TRUE(WaitUntil([&] { return primary.IsPrimary.load(); }));
    {
        // A second open file in the same process is refused the lock too.
        const std::set<pid_t> before = ThreadsOfThisProcess();
        TMultiSync waiting(path, -1);
        ASSERT_TRUE(WaitForNewGuard(before));
        EXPECT_FALSE(waiting.IsPrimary);
    } // returns only when the wake event reached the waiting thread
    EXPECT_TRUE(primary.IsPrimary);

    // A guard freed before its thread got to wait ends as well.
    for (int i = 0; i < 20; ++i)
        TMultiSync(path, -1);
}

TEST_F(MultiSyncTest, LockFileMustBeAPlainFile)
{
    const QByteArray target = QFile::encodeName(dir.filePath(QStringLiteral("target")));
    const QByteArray link = QFile::encodeName(dir.filePath(QStringLiteral("link")));
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo")));
    const QByteArray folder = QFile::encodeName(dir.filePath(QStringLiteral("folder")));
    ASSERT_EQ(::symlink(target.constData(), link.constData()), 0);
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0); // must not block the open
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    for (const QByteArray &bad : {link, fifo, folder}) {
        SCOPED_TRACE(bad.constData());
        EXPECT_THROW(OpenNamedMutex(QFile::decodeName(bad)), EOSError);
    }
    EXPECT_FALSE(QFile::exists(QFile::decodeName(target))); // nothing created through the link

    // A missing file is created readable by every user's copy.
    const mode_t old = ::umask(077);
    const int fd = OpenNamedMutex(path);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::close(fd);
}

// The lock's path is open to every account: whatever another one puts there
// (a folder, a link, a file it keeps to itself) makes this copy wait as one
// that is not primary, never refuses its start; once that is gone the copy
// takes the lock.
TEST_F(MultiSyncTest, WhatAnotherAccountPutsAtTheLocksPathNeverStopsAStart)
{
    const struct
    {
        const char *Name;
        std::function<void(const QByteArray &)> Squat;
        bool OtherUsersFile;
    } cases[] = {
        {"a folder", [](const QByteArray &p) { ASSERT_EQ(::mkdir(p.constData(), 0755), 0); }, false},
        {"a link", [](const QByteArray &p) { ASSERT_EQ(::symlink("/nonexistent", p.constData()), 0); }, false},
        {"a fifo", [](const QByteArray &p) { ASSERT_EQ(::mkfifo(p.constData(), 0666), 0); }, false},
        {"a private file of another user",
         [](const QByteArray &p) {
             const int fd = ::open(p.constData(), O_CREAT | O_WRONLY | O_EXCL, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
             ::close(fd);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.OtherUsersFile && ::geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: needs root to make a file of another user\n", c.Name);
            continue;
        }
        const QByteArray squatted = QFile::encodeName(path);
        c.Squat(squatted);
        const auto run = [&] {
            const std::set<pid_t> before = ThreadsOfThisProcess();
            std::unique_ptr<TMultiSync> guard;
            ASSERT_NO_THROW(guard = std::make_unique<TMultiSync>(path, 20));
            ASSERT_TRUE(WaitForNewGuard(before));
            EXPECT_FALSE(guard->IsPrimary);
            ASSERT_EQ(::remove(squatted.constData()), 0);
            EXPECT_TRUE(WaitUntil([&] { return guard->IsPrimary.load(); }));
        };
        if (c.OtherUsersFile)
            ASSERT_TRUE(test::RunWithoutFileOverride(run)) << "the file permission override cannot be dropped";
        else
            run();
        ::remove(squatted.constData());
    }
}

TEST(NamedMutexPath, GlobalAndSessionNames)
{
    const QString global = NamedMutexPath(QStringLiteral("Global\\TMultiSyncFlowtally"));
    EXPECT_TRUE(global == QStringLiteral("/run/lock/TMultiSyncFlowtally") || global == QStringLiteral("/tmp/TMultiSyncFlowtally"))
        << global.toStdString();

    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_EQ(NamedMutexPath(QStringLiteral("FTYMUTEX")), runtime.filePath(QStringLiteral("FTYMUTEX")));
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(NamedMutexPath(QStringLiteral("FTYMUTEX")), QStringLiteral("/tmp/FTYMUTEX-%1").arg(::getuid()));
    if (!saved.isEmpty())
        qputenv("XDG_RUNTIME_DIR", saved);
}
