// The program's entry pieces: switches, the connection-tracking switches,
// the install marker, the background priority and the units' start-up.
#include "engine/Core.Adapters.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.MultiSync.h"
#include "app/Core.Startup.h"
#include "engine/General.Email.h"
#include "engine/TempDatabase.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace flowtally;

namespace {

TEST(Startup, Switches)
{
    const struct
    {
        QStringList Arguments;
        const char *Word;
        bool Expected;
    } Cases[] = {
        {{"flowtally", "-auto"}, "auto", true},
        {{"flowtally", "/auto"}, "auto", true},
        {{"flowtally", "-Auto"}, "auto", false},       // case-sensitive
        {{"flowtally", "--auto"}, "auto", false},
        {{"flowtally", "-autostart"}, "auto", false},
        {{"-auto"}, "auto", false},                    // the program's own name is not a switch
        {{"flowtally", "x", "-install"}, "install", true},
        {{"flowtally", "install"}, "install", false},
    };
    for (const auto &C : Cases)
        EXPECT_EQ(HasSwitch(C.Arguments, QLatin1String(C.Word)), C.Expected) << C.Arguments.join(' ').toStdString();
}

TEST(Startup, InstallSwitchesSayWhatTheyDidOrWhyTheyFailed)
{
    TNetFilter Filter;
    QStringList Shown, Results;
    Filter.ShowError = [&](const QString &Text) { Shown << Text; };
    Filter.ShowResult = [&](const QString &Text) { Results << Text; };
    Filter.Run = [](bool Install, QString &Message) {
        Message = Install ? QStringLiteral("installed") : QStringLiteral("removed");
        return 0;
    };
    EXPECT_TRUE(Filter.Install());
    EXPECT_TRUE(Filter.Uninstall());
    EXPECT_TRUE(Shown.isEmpty());
    EXPECT_EQ(Results, QStringList({QStringLiteral("installed"), QStringLiteral("removed")}));

    Filter.Run = [](bool, QString &Message) {
        Message = QStringLiteral("needs root");
        return EPERM;
    };
    EXPECT_FALSE(Filter.Install());
    EXPECT_FALSE(Filter.Uninstall());
    EXPECT_EQ(Shown, QStringList({QStringLiteral("Install driver error: %1\nneeds root").arg(EPERM),
                                  QStringLiteral("Uninstall driver error: %1\nneeds root").arg(EPERM)}));
}

// Several copies hold the marker at once; an installer that wants it alone
// finds it taken until the last copy ends.
TEST(Startup, InstallMarkerIsHeldSharedWhileRunning)
{
    const QString Name = QStringLiteral("FTYMUTEX-test-%1").arg(::getpid());
    auto TakenAlone = [&](const QString &Marker) {
        const int Fd = OpenNamedMutex(NamedMutexPath(Marker));
        const bool Alone = ::flock(Fd, LOCK_EX | LOCK_NB) == 0;
        ::close(Fd);
        return Alone;
    };
    {
        TInstallMutex First(Name);
        TInstallMutex Second(Name);
        ASSERT_GE(First.LocalMutex, 0);
        EXPECT_GE(Second.LocalMutex, 0);
        EXPECT_FALSE(TakenAlone(Name));
        ASSERT_GE(First.GlobalMutex, 0) << "the machine-wide marker falls back to /tmp";
        EXPECT_FALSE(TakenAlone(QStringLiteral("Global\\") + Name));
    }
    EXPECT_TRUE(TakenAlone(Name));
}

// A thread of the test that reports its id and then waits; it sets its
// own scheduling first when told to.
class WaitingThread
{
public:
    explicit WaitingThread(int OwnPolicy = -1)
        : m_thread([this, OwnPolicy] {
              if (OwnPolicy >= 0) {
                  sched_param Param{};
                  ::sched_setscheduler(0, OwnPolicy, &Param);
              }
              std::unique_lock Lock(m_mutex);
              m_id = int(::syscall(SYS_gettid));
              m_changed.notify_all();
              m_changed.wait(Lock, [this] { return m_stop; });
          })
    {
        std::unique_lock Lock(m_mutex);
        m_changed.wait(Lock, [this] { return m_id != 0; });
    }
    ~WaitingThread()
    {
        {
            std::lock_guard Lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    int Id() const { return m_id; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_id = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// The logon start lowers the start-up only: the calling thread and the
// threads started meanwhile (the device threads, the uptime monitor, the
// bus connection) run at the usual priority once the main window is made,
// except one that chose a priority of its own.
TEST(Startup, BackgroundModeLowersOnlyTheStartup)
{
    const int Policy = ::sched_getscheduler(0);
    const long IoPriority = ::syscall(SYS_ioprio_get, 1, 0);
    ASSERT_NE(Policy, SCHED_BATCH);
    const auto PolicyOf = [](int Thread) { return ::sched_getscheduler(Thread); };
    const auto IoOf = [](int Thread) { return ::syscall(SYS_ioprio_get, 1, Thread); };
    WaitingThread Before;
    TBackgroundMode Mode;
    Mode.Begin();
    EXPECT_TRUE(Mode.Active());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    EXPECT_EQ(::syscall(SYS_ioprio_get, 1, 0) >> 13, 3); // idle class
    WaitingThread During, OwnChoice(SCHED_IDLE);
    EXPECT_EQ(PolicyOf(During.Id()), SCHED_BATCH);
    EXPECT_EQ(IoOf(During.Id()) >> 13, 3);
    Mode.End();
    EXPECT_FALSE(Mode.Active());
    for (const int Thread : {0, Before.Id(), During.Id()}) {
        SCOPED_TRACE(Thread);
        EXPECT_EQ(PolicyOf(Thread), Policy);
        EXPECT_EQ(IoOf(Thread), IoPriority);
    }
    EXPECT_EQ(PolicyOf(OwnChoice.Id()), SCHED_IDLE);
}

// The start-up gives routers and the Applications item their device threads;
// the shut-down takes the factory away again.
TEST(Startup, UnitsInstallTheDeviceThreads)
{
    test::TempDatabase Db;
    InitializeUnits();
    {
        TAdapterItemEx Item;
        Item.Kind = akApplications;
        Item.Name = QString::fromUtf16(kApplicationsAdapterName);
        Item.SetEnabled(true);
        EXPECT_NE(dynamic_cast<TProcessDevice *>(Item.Device.get()), nullptr);
        Item.SetEnabled(false);
    }
    FinalizeUnits();
    TAdapterItemEx Item;
    Item.Kind = akApplications;
    Item.SetEnabled(true);
    EXPECT_EQ(Item.Device, nullptr);
}

// The start-up installs the real e-mail delivery: a send reaches for the
// server instead of failing for want of a transport.
TEST(Startup, UnitsInstallTheEmailTransport)
{
    test::TempDatabase Db;
    InitializeUnits();
    TEmailSettings Mail;
    Mail.Host = QStringLiteral("127.0.0.1");
    Mail.Port = 1; // nothing listens there
    TEmailMessage Message;
    Message.Recipients = QStringLiteral("someone@example.org");
    QString Error;
    EmailSender().MaxPerHour = 0;
    EXPECT_FALSE(EmailSender().Send(Mail, Message, Error));
    EmailSender().MaxPerHour = 12;
    EXPECT_TRUE(Error.contains(QStringLiteral("127.0.0.1:1"))) << Error.toStdString();
    FinalizeUnits();
}

} // namespace
