// The scheduled reports as the running program drives them: the main
// window's one-second loop with a fixed clock checks them every minute, and
// a daily e-mail order delivers the day before to aiosmtpd on 127.0.0.1.
#include "app/GUI.MainView.h"
#include "app/MainViewEnvironment.h"
#include "display/GUI.Welcome.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "engine/TempDatabase.h"
#include "reporting/Core.AutoReports.h"
#include "reporting/LocalSmtp.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/Core.SpeedTest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace flowtally;

namespace {

QDateTime g_clock;
uint32_t g_in = 1000000;

std::unique_ptr<TIfList> OneAdapter()
{
    auto List = std::make_unique<TIfList>();
    TIfItem *Item = List->FindOrAdd(QStringLiteral("eth0"));
    Item->Caption = QStringLiteral("eth0");
    Item->InOctets = g_in;
    Item->OutOctets = g_in / 10;
    Item->Gateways.push_back(IPAddrFromOctets(192, 168, 1, 1));
    return List;
}

class AutoReportsMainViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Db = std::make_unique<test::TempDatabase>();
        FreeAutoReports();
        FreeAdapters();
        FreeSettings();
        FreeNetSelection();
        Lang().SetLanguage(QStringLiteral("English"));
        g_clock = QDateTime(QDate(2026, 5, 4), QTime(10, 0, 0));
        Adapters().SetSources({&OneAdapter, [] { return DayTime::fromDateTime(g_clock); },
                               [] { return QStringLiteral("tester"); }});
        NetSelections().CurrentGateways = [] { return QList<THWAddr>(); };
        Uptime().Hooks.Resolvers = {};
        Uptime().Hooks.IsPrimary = [] { return false; };
        test::KeepServicesOnLoopback();
        EmailSender().Transport = DeliverEmail;
        EmailSender().MaxPerHour = 0;
        // A database that already monitors eth0, so no first run.
        Adapters().Refresh();
        Adapters().Save();
        FreeAdapters();
        Adapters().SetSources({&OneAdapter, [] { return DayTime::fromDateTime(g_clock); },
                               [] { return QStringLiteral("tester"); }});
        // Any error box would be a failure; it is answered and recorded.
        BoxWatch = test::WatchMessageBoxes(Errors);
    }
    void TearDown() override
    {
        delete BoxWatch;
        View.reset();
        FreeAutoReports();
        Uptime().SetActive(false);
        PeerSync().SetActive(false);
        FreeAutoSpeedTest();
        FreeAdapters();
        FreeSettings();
        FreeNetSelection();
        Db.reset();
        EmailSender().Transport = nullptr;
        EmailSender().MaxPerHour = 12;
    }

    // The main window on the test's clock, started; the test drives its loop.
    bool StartView()
    {
        View = std::make_unique<TfmMainView>();
        View->Hooks.IsPrimary = [] { return true; };
        View->Hooks.IsCurrentNetworkEnabled = [] { return true; };
        View->Hooks.Now = [] { return g_clock; };
        View->Hooks.Quit = [] {};
        View->Hooks.SystemPower = [](int) { return true; };
        View->Hooks.IconSize = [] { return QSize(16, 16); };
        View->Hooks.CanAskWelcome = [] { return false; };
        View->FormCreate();
        View->tmRead->stop();
        return View->Started;
    }

    // One second of the main loop at the clock's next second.
    void Second()
    {
        g_in += 1000;
        g_clock = g_clock.addSecs(1);
        View->tmReadTimer();
    }

    std::unique_ptr<test::TempDatabase> Db;
    std::unique_ptr<TfmMainView> View;
    QTimer *BoxWatch = nullptr;
    QStringList Errors;
};

} // namespace

TEST_F(AutoReportsMainViewTest, NextDaysMinuteCheckMailsYesterdaysReport)
{
    test::LocalSmtp Smtp;
    if (!Smtp.Missing().empty())
        GTEST_SKIP() << Smtp.Missing();
    ASSERT_TRUE(Smtp.Ok()) << Smtp.Error();
    // Today's order was delivered already (on 4 May, for yesterday).
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN, CONTENT) VALUES "
        "('{5D0C1A3E-7F4B-4C55-9E1A-2B3C4D5E6F70}', 0, 0, 1, 'me@example.org', '2026-05-04', 1)"));
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT OR IGNORE INTO USER (NAME) VALUES ('tester')"));

    ASSERT_TRUE(StartView());
    Settings().SmtpHost = QStringLiteral("127.0.0.1:%1").arg(Smtp.Port());
    Settings().SmtpConn = 0;
    Settings().SmtpAuto = false;
    ASSERT_EQ(AutoReports().Count(), 1);

    // The rest of 4 May: usage is recorded, the minute checks send nothing.
    for (int i = 0; i < 120; ++i)
        Second();
    EXPECT_FALSE(AutoReports().AnyBusy());
    EXPECT_EQ(Smtp.Count(), 0);

    // Just before midnight the clock jumps; the first minute check of 5 May
    // mails the report of 4 May.
    while (View->Tick % 60 != 59)
        Second();
    g_clock = QDateTime(QDate(2026, 5, 4), QTime(23, 59, 59));
    EXPECT_EQ(Smtp.Count(), 0);
    Second(); // the 60th tick, at 00:00:00 on 5 May
    EXPECT_TRUE(AutoReports()[0]->Busy);
    ASSERT_TRUE(AutoReports().WaitIdle(test::kReadyMs));
    EXPECT_EQ(AutoReports()[0]->LastError.toStdString(), "");
    const QJsonObject Mail = Smtp.WaitFor(1);
    EXPECT_EQ(Mail.value(QStringLiteral("subject")).toString().toStdString(),
              QStringLiteral("[%1] Flowtally Daily report").arg(GetOSUtil().GetComputerName()).toStdString());
    const QJsonArray Files = Mail.value(QStringLiteral("attachments")).toArray();
    ASSERT_EQ(Files.size(), 1);
    const QByteArray Csv =
        QByteArray::fromBase64(Files[0].toObject().value(QStringLiteral("data")).toString().toLatin1());
    EXPECT_TRUE(Csv.contains("tester,2026-05-04,")) << Csv.constData();
    EXPECT_FALSE(Csv.contains("2026-05-05")) << Csv.constData();
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT LAST_RUN FROM AUTOREPORT")).toStdString(), "2026-05-05");

    // The next minute check of the same day sends nothing more.
    for (int i = 0; i < 60; ++i)
        Second();
    EXPECT_FALSE(AutoReports().AnyBusy());
    EXPECT_EQ(Smtp.Count(), 1);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char('\n')).toStdString();
}

// A scheduled report that fails shows no window: its reason stays with the
// order and is told on stderr with the program's name, as every error is.
TEST_F(AutoReportsMainViewTest, AFailedDeliveryIsToldOnStderr)
{
    // A port that is taken but not listened on: the delivery fails at once.
    const int Taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Taken, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(Taken, reinterpret_cast<sockaddr *>(&Address), sizeof Address), 0);
    socklen_t Length = sizeof Address;
    getsockname(Taken, reinterpret_cast<sockaddr *>(&Address), &Length);
    // Yesterday's report is due.
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN, CONTENT) VALUES "
        "('{5D0C1A3E-7F4B-4C55-9E1A-2B3C4D5E6F71}', 0, 0, 1, 'me@example.org', '2026-05-03', 1)"));

    ASSERT_TRUE(StartView());
    Settings().SmtpHost = QStringLiteral("127.0.0.1:%1").arg(ntohs(Address.sin_port));
    Settings().SmtpConn = 0;
    Settings().SmtpAuto = false;
    ASSERT_EQ(AutoReports().Count(), 1);

    ::testing::internal::CaptureStderr();
    while (!AutoReports()[0]->Busy && View->Tick < 120)
        Second();
    ASSERT_TRUE(AutoReports().WaitIdle(test::kReadyMs));
    const QString Said = QString::fromStdString(::testing::internal::GetCapturedStderr());
    close(Taken);
    ASSERT_FALSE(AutoReports()[0]->LastError.isEmpty());
    EXPECT_EQ(AutoReports()[0]->LastRun.date(), QDate(2026, 5, 3));
    EXPECT_TRUE(Said.contains(QStringLiteral("Flowtally: A scheduled report failed and will be tried again: ")
                              + AutoReports()[0]->LastError.simplified()))
        << Said.toStdString();
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char('\n')).toStdString();
}
