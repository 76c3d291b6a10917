// The program's entry pieces: switches, the connection-tracking switches,
// the install marker, the background priority and the units' start-up.
#include "engine/Core.Adapters.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.MultiSync.h"
#include "app/Core.Startup.h"
#include "engine/General.Email.h"
#include "engine/TempDatabase.h"

#include <gtest/gtest.h>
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

TEST(Startup, BackgroundModeLowersAndRestoresThePriority)
{
    const int Policy = ::sched_getscheduler(0);
    const long IoPriority = ::syscall(SYS_ioprio_get, 1, 0);
    TBackgroundMode Mode;
    Mode.Begin();
    EXPECT_TRUE(Mode.Active());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    EXPECT_EQ(::syscall(SYS_ioprio_get, 1, 0) >> 13, 3); // idle class
    Mode.End();
    EXPECT_FALSE(Mode.Active());
    EXPECT_EQ(::sched_getscheduler(0), Policy);
    EXPECT_EQ(::syscall(SYS_ioprio_get, 1, 0), IoPriority);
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
