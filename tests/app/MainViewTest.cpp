// The main window with the real adapter list on a temporary database, fake
// adapters, a fixed clock and a fake primary-instance answer: start-up and
// the first run, the settings, the tick's rules, the tray click and hover
// tables, and the translation of forms on first show.
#include "Readiness.h"
#include "app/MainViewEnvironment.h"
#include "display/GUI.About.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.Graph.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.TrayClickPopup.h"
#include "display/GUI.TimedMessage.h"
#include "display/GUI.TimedMessagePostpone.h"
#include "display/GUI.Welcome.h"
#include "display/linux/TrayIcon.Linux.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.StartupMessage.h"
#include "engine/Core.Database.h"
#include "engine/Core.DatabaseRecovery.h"
#include "engine/General.Cancel.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.Notify.h"
#include "engine/Core.Quota.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "app/GUI.Adapters.h"
#include "app/GUI.MainView.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"
#include "reporting/Core.AutoReports.h"
#include "reporting/GUI.Quota.h"
#include "reporting/GUI.UsageReport.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/GUI.NetStat.h"
#include "tools/GUI.Settings.h"
#include "tools/GUI.HourDisplay.h"
#include "display/HotKey.h"
#include "tools/GUI.SpeedTest.h"
#include "tools/GUI.Uptime.h"
#include "engine/PingPermission.h"
#include "engine/SqliteShell.h"
#include "engine/TempDatabase.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/ModalHelper.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QApplication>
#include <QLabel>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QContextMenuEvent>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

using namespace flowtally;

namespace {

struct FakeAdapter
{
    QString Name;
    bool Gateway = true;
    uint32_t In = 0;
    uint32_t Out = 0;
    uint32_t InWraps = 0; // how often the full counter's low half ran over
};

// The full received counter of which In is the low half.
uint64_t FullIn(const FakeAdapter &A)
{
    return (uint64_t(A.InWraps) << 32) | A.In;
}

std::vector<FakeAdapter> g_adapters;
QDateTime g_now;

std::unique_ptr<TIfList> FakeSnapshot()
{
    auto List = std::make_unique<TIfList>();
    for (const FakeAdapter &A : g_adapters) {
        TIfItem *Item = List->FindOrAdd(A.Name);
        Item->Caption = A.Name;
        Item->InOctets = A.In;
        Item->OutOctets = A.Out;
        Item->InOctets64 = FullIn(A);
        Item->OutOctets64 = A.Out;
        if (A.Gateway)
            Item->Gateways.push_back(IPAddrFromOctets(192, 168, 1, 1));
    }
    return List;
}

template <class T>
int OpenCount()
{
    int N = 0;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *F = qobject_cast<T *>(W); F && F->isVisible())
            ++N;
    return N;
}

void CloseAllWindows()
{
    for (QWidget *W : QApplication::topLevelWidgets())
        if (W->isVisible() && !qobject_cast<TfmMainView *>(W))
            W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class MainViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Db = std::make_unique<test::TempDatabase>();
        FreeAdapters();
        FreeSettings();
        FreeNetSelection();
        Lang().SetLanguage(QStringLiteral("English"));
        // Counters start above 0: a counter of 0 reads as "no reading yet".
        g_adapters = {{QStringLiteral("eth0"), true, 1000000, 500000}, {QStringLiteral("wlan0"), false, 7, 7}};
        InstallGraphWindows();
        g_now = QDateTime(QDate(2026, 5, 4), QTime(10, 0, 0));
        Adapters().SetSources({&FakeSnapshot, [] { return DayTime::fromDateTime(g_now); },
                               [] { return QStringLiteral("tester"); }});
        NetSelections().CurrentGateways = [] { return QList<THWAddr>(); };
        Uptime().Hooks.Resolvers = {};
        Uptime().Hooks.IsPrimary = [] { return false; };
        // A speed test the schedule creates reaches nothing outside.
        TfmWelcome::ApplicationTrackingSupported = [] { return true; };
        test::KeepServicesOnLoopback();
        // Error boxes are answered and recorded; a test that expects none
        // fails on any.
        BoxWatch = test::WatchMessageBoxes(Errors);
    }
    void TearDown() override
    {
        delete BoxWatch;
        EXPECT_EQ(Errors.join(QLatin1Char(10)).toStdString(), ExpectedErrors.join(QLatin1Char(10)).toStdString());
        View.reset();
        CloseAllWindows();
        Uptime().SetActive(false);
        PeerSync().SetActive(false);
        FreeAutoSpeedTest(); // -1 turns the scheduled test on
        FreeAdapters();
        FreeSettings();
        FreeNetSelection();
        Db.reset();
        Lang().SetLanguage(QStringLiteral("English"));
    }

    // A main view with its surroundings faked; FormCreate not yet run.
    TfmMainView &NewView()
    {
        View = std::make_unique<TfmMainView>();
        View->Hooks.IsPrimary = [this] { return Primary; };
        View->Hooks.IsCurrentNetworkEnabled = [this] { return NetworkSelected; };
        View->Hooks.Now = [] { return g_now; };
        View->Hooks.Quit = [this] { ++Quits; };
        View->Hooks.SystemPower = [this](int Action) { PowerCalls << Action; return true; };
        View->Hooks.IconSize = [] { return QSize(16, 16); };
        View->Hooks.CanAskWelcome = [] { return true; };
        return *View;
    }
    // A database that already monitors eth0 (no first run).
    void SeedAdapters()
    {
        Adapters().Refresh();
        Adapters().Save();
        FreeAdapters();
        Adapters().SetSources({&FakeSnapshot, [] { return DayTime::fromDateTime(g_now); },
                               [] { return QStringLiteral("tester"); }});
    }
    TfmMainView &Started()
    {
        SeedAdapters();
        TfmMainView &V = NewView();
        V.FormCreate();
        EXPECT_TRUE(V.Started);
        return V;
    }
    // The language menu's entry for Name; null when the menu has none.
    static QAction *LanguageAction(TfmMainView &V, const QString &Name)
    {
        for (QAction *Item : V.LanguageGroup->actions())
            if (Item->data().toString() == Name)
                return Item;
        return nullptr;
    }
    // One second: the counters grow, the clock moves, the timer fires.
    void Second(uint32_t In, uint32_t Out)
    {
        g_adapters[0].In += In;
        g_adapters[0].Out += Out;
        g_now = g_now.addSecs(1);
        View->tmReadTimer();
    }

    std::unique_ptr<test::TempDatabase> Db;
    std::unique_ptr<TfmMainView> View;
    bool Primary = true;
    bool NetworkSelected = true;
    int Quits = 0;
    QList<int> PowerCalls;
    QTimer *BoxWatch = nullptr;
    QStringList Errors;
    QStringList ExpectedErrors;
};

} // namespace

TEST_F(MainViewTest, FirstRunAsksInTheWelcomeWindowAndApplicationModeKeepsOnlyApplications)
{
    TfmMainView &V = NewView();
    V.FormCreate();
    // The OS adapters are recorded, but nothing is monitored yet.
    EXPECT_FALSE(V.Started);
    EXPECT_FALSE(V.tmRead->isActive());
    EXPECT_EQ(test::TempDatabase::Rows(QStringLiteral("SELECT NAME, ACTIVE FROM ADAPTER WHERE NAME = 'eth0'")).size(), 1);
    QCoreApplication::processEvents();
    ASSERT_EQ(OpenCount<TfmWelcome>(), 1);
    TfmWelcome *Welcome = nullptr;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *F = qobject_cast<TfmWelcome *>(W))
            Welcome = F;
    ASSERT_NE(Welcome, nullptr);
    Welcome->rbModeApplications->setChecked(true);
    Welcome->close();

    EXPECT_TRUE(V.Started);
    EXPECT_TRUE(V.tmRead->isActive());
    EXPECT_TRUE(V.TrayIcon->Visible());
    EXPECT_EQ(Settings().TrackMode, 1);
    EXPECT_EQ(Settings().TrayHover, 6);
    for (const auto &Item : Adapters())
        EXPECT_EQ(Item->Enabled(), Item->Kind == akApplications) << Item->Name.toStdString();
    // Saved before monitoring started.
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'TrayHover'")),
              QStringLiteral("6"));
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM ADAPTER WHERE NAME = 'eth0' AND ACTIVE")),
              QStringLiteral("0"));
}

TEST_F(MainViewTest, KnownAdapterStartsAtOnceAndAppliesTheSettings)
{
    SeedAdapters();
    TfmMainView &V = NewView();
    V.FormCreate();
    EXPECT_TRUE(V.Started);
    QCoreApplication::processEvents();
    EXPECT_EQ(OpenCount<TfmWelcome>(), 0);

    Settings().TrayHover = 2;
    Settings().TaskBar = true;
    Settings().TaskShowGraph = true;
    Settings().TaskAnchor = 1;
    V.ApplySettings();
    EXPECT_TRUE(V.TrayIcon->CustomTooltip());
    EXPECT_TRUE(V.acDisplayTaskBar->isChecked());
    EXPECT_TRUE(V.acTaskShowGraph->isChecked());
    EXPECT_TRUE(V.acTaskbarAnchorLeft->isChecked());
    EXPECT_FALSE(V.acTaskbarAnchorRight->isChecked());
    Settings().TrayHover = 0;
    V.ApplySettings();
    EXPECT_FALSE(V.TrayIcon->CustomTooltip());

    // The adapter graph items: enabled adapters only, above the separator.
    QStringList Items;
    for (QAction *A : V.pmMain->actions()) {
        if (A == V.pmiGraphSeparator)
            break;
        Items << A->text();
    }
    EXPECT_EQ(Items, QStringList{QStringLiteral("eth0")});
}

TEST_F(MainViewTest, SettingsOpenTheAdaptersDialogWhoseOKRebuildsTheGraphMenu)
{
    TfmMainView &V = Started();
    ASSERT_TRUE(TfmSettings::OnManageAdapters);
    test::WhenModal<TfmAdapters>([](TfmAdapters *Form) {
        ASSERT_GE(Form->clAdapters->count(), 1);
        Form->clAdapters->item(0)->setCheckState(Qt::Unchecked);
        Form->fmModalControls->btOK->click();
    });
    TfmSettings::OnManageAdapters(nullptr);
    QStringList Items;
    for (QAction *A : V.pmMain->actions()) {
        if (A == V.pmiGraphSeparator)
            break;
        Items << A->text();
    }
    EXPECT_EQ(Items, QStringList{QStringLiteral("Not Configured")});
    View.reset();
    EXPECT_FALSE(TfmSettings::OnManageAdapters);
}

TEST_F(MainViewTest, GraphOfAnAdapterOpensFromTheMenuAndDrawsTheRatesItIsFed)
{
    TfmMainView &V = Started();
    Settings().RecvColor = 0xFF0000;
    Settings().SendColor = 0x00C000;
    Settings().BackColor = 0xFFFFFF;
    Settings().DisplayUnit = 0; // bytes: the graph keeps the rates as they come
    QAction *Item = nullptr;
    for (QAction *A : V.pmMain->actions())
        if (A->text() == QStringLiteral("eth0"))
            Item = A;
    ASSERT_NE(Item, nullptr);
    Item->trigger();
    ASSERT_EQ(OpenCount<TfmGraph>(), 1);
    TfmGraph *Graph = qobject_cast<TfmGraph *>(Adapters().Items(0)->Graph);
    ASSERT_NE(Graph, nullptr);
    EXPECT_EQ(Graph->AdapterName, QStringLiteral("eth0"));
    Graph->resize(400, 160);
    for (int I = 0; I < 5; ++I)
        Second(400000, 100000);
    EXPECT_EQ(Graph->Histogram->InHistory.Samples[0], 400000);
    EXPECT_EQ(Graph->Histogram->OutHistory.Samples[0], 100000);
    // The newest seconds are drawn in the download colour.
    const QImage Picture = Graph->Histogram->Picture().convertToFormat(QImage::Format_ARGB32);
    int Download = 0;
    for (int Y = 0; Y < Picture.height(); ++Y)
        for (int X = 0; X < Picture.width(); ++X)
            Download += Picture.pixel(X, Y) == 0xFF0000FF;
    EXPECT_GT(Download, 20);
    // Its menu offers the main window's commands.
    QContextMenuEvent Menu(QContextMenuEvent::Mouse, QPoint(5, 5), Graph->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(Graph, &Menu);
    EXPECT_TRUE(Graph->pmMain->actions().contains(V.acSettings));
    EXPECT_TRUE(Graph->pmMain->actions().contains(V.acExit));
    Graph->pmMain->hide();
}

TEST_F(MainViewTest, GraphItemChecksFollowTheGraphWindowAtEveryOpenAndClose)
{
    // eth0's graph pinned: it opens at start-up.
    SeedAdapters();
    test::TempDatabase::Exec(QStringLiteral("UPDATE ADAPTER SET GRAPH_PINNED = 1 WHERE NAME = 'eth0'"));
    TfmMainView &V = NewView();
    V.FormCreate();
    ASSERT_TRUE(V.Started);
    QAction *Item = nullptr;
    for (QAction *A : V.pmMain->actions())
        if (A->text() == QStringLiteral("eth0"))
            Item = A;
    ASSERT_NE(Item, nullptr);
    TAdapterItemEx *Adapter = Adapters().Items(0);
    ASSERT_EQ(Adapter->Name, QStringLiteral("eth0"));
    const auto CloseByTitleBar = [&] {
        ASSERT_TRUE(Adapter->Graph);
        qobject_cast<QWidget *>(Adapter->Graph)->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    const auto StaleCheck = [&] {
        Item->setChecked(!Adapter->HasGraph());
        V.pmMain->popup(QPoint(0, 0));
        V.pmMain->hide();
    };
    const struct
    {
        const char *Step;
        std::function<void()> Act;
        bool Open;
    } Steps[] = {
        {"pinned graph opened at start-up", [] {}, true},
        {"closed by its title bar", CloseByTitleBar, false},
        {"opened from the menu", [&] { Item->trigger(); }, true},
        {"closed from the menu", [&] { Item->trigger(); }, false},
        {"opened by the hot key's command", [&] { V.ToggleGraphs(); }, true},
        {"a stale check set right when the menu shows", StaleCheck, true},
        {"closed by its title bar again", CloseByTitleBar, false},
        {"a stale check set right again", StaleCheck, false},
    };
    for (const auto &S : Steps) {
        S.Act();
        EXPECT_EQ(Adapter->HasGraph(), S.Open) << S.Step;
        EXPECT_EQ(Item->isChecked(), S.Open) << S.Step;
    }
}

// Malformed custom ranges stay as stored: the start shows the parser's
// error in the box, the program runs on with its tray icon, and monitoring
// does not start in that run.
TEST_F(MainViewTest, MalformedCustomRangesStopMonitoringInThatRun)
{
    SeedAdapters();
    Settings().Load();
    Settings().Hidden->CustomRanges = QStringLiteral("10.0.0.0/8, nonsense");
    Settings().Save();
    TfmMainView &V = NewView();
    V.FormCreate();
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].contains(QStringLiteral("Erroneus string: "))) << Errors[0].toStdString();
    EXPECT_TRUE(Errors[0].contains(QStringLiteral("nonsense"))) << Errors[0].toStdString();
    ExpectedErrors = Errors;
    EXPECT_FALSE(V.Started);
    EXPECT_FALSE(V.tmRead->isActive());
    EXPECT_TRUE(V.TrayIcon->Visible());
    TSettings Next;
    Next.Load();
    EXPECT_EQ(Next.Hidden->CustomRanges, QStringLiteral("10.0.0.0/8, nonsense"));
}

// A box opened over a timed message whose countdown ends while the box
// waits: the message closes and frees itself, the box stays and the
// program goes on.
TEST_F(MainViewTest, ErrorFromTheTickOutlivesATimedMessageClosingUnderIt)
{
    TfmMainView &V = Started();
    delete BoxWatch; // this test answers the box itself, once the message is gone
    BoxWatch = nullptr;
    // The minute's save is refused.
    test::TempDatabase::Exec(QStringLiteral(
        "CREATE TRIGGER NO_USAGE BEFORE INSERT ON USAGE BEGIN SELECT RAISE(ABORT, 'usage refused'); END"));
    // Long enough to be open when the box comes however busy the machine;
    // the box's arrival cuts the countdown to its last second.
    QPointer<TfmTimedMessage> Message = TfmTimedMessage::ShowTimedMessage(600, QStringLiteral("counting down"));
    ASSERT_TRUE(Message);
    Message->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == Message; }, 60000));

    bool MessageOpenUnderBox = false;
    QTimer Answer;
    QObject::connect(&Answer, &QTimer::timeout, [&] {
        auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!Box)
            return;
        if (Errors.isEmpty()) {
            Errors << Box->text();
            MessageOpenUnderBox = !Message.isNull();
            if (Message)
                Message->Countdown = 1;
        }
        if (Message.isNull())
            Box->accept();
    });
    Answer.start(10);
    g_adapters[0].In += 1000;
    V.Tick = 59; // the next tick saves
    V.tmRead->start(10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.isEmpty() && Message.isNull() && !QApplication::activeModalWidget(); },
                                120000));
    V.tmRead->stop();
    EXPECT_TRUE(MessageOpenUnderBox);
    EXPECT_TRUE(Errors[0].contains(QStringLiteral("usage refused"))) << Errors[0].toStdString();
    ExpectedErrors = Errors;
    // The program lives on: the next minute's save goes through.
    test::TempDatabase::Exec(QStringLiteral("DROP TRIGGER NO_USAGE"));
    const uint32_t Tick = V.Tick;
    while (V.Tick < (Tick / 60 + 1) * 60)
        Second(10, 1);
    EXPECT_NE(test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM USAGE")), QStringLiteral("0"));
}

// A CONFIG whose every value was replaced from outside, whatever it holds,
// still starts monitoring with no error: the graph windows open and draw,
// and the minute's usage is recorded.
TEST_F(MainViewTest, DamagedSettingsStillStartAndRecordUsage)
{
    const struct
    {
        const char *Name;
        QString Sql;
    } Cases[] = {
        {"the text x", QStringLiteral("'x'")},
        {"-1", QStringLiteral("-1")},
        {"0", QStringLiteral("0")},
        {"256", QStringLiteral("256")},
        {"the largest integer", QStringLiteral("2147483647")},
        {"the smallest integer", QStringLiteral("-2147483648")},
        {"an empty blob", QStringLiteral("X''")},
        {"a text of 5,000 characters", QStringLiteral("'%1'").arg(QString(5000, QLatin1Char('x')))},
        {"two megabytes in every text", QStringLiteral("CASE WHEN PARAM_NAME IN ('CurrLang', 'ColorScheme', "
                                                       "'TaskMonitor', 'FontName', 'UserPass', "
                                                       "'BackImageFileName', 'GraphDataFile', 'NotifyExecFile', "
                                                       "'NotifyMessage', 'SmtpHost', 'SmtpAddr', 'SmtpUser', "
                                                       "'SmtpPass') "
                                                       "THEN replace(hex(zeroblob(1048576)), '0', 'x') "
                                                       "ELSE PARAM_VALUE END")},
    };
    // Settings that name files (the traffic log) now name some in here.
    QTemporaryDir Work;
    const QString Cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Work.path()));
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        View.reset();
        CloseAllWindows();
        Uptime().SetActive(false);
        PeerSync().SetActive(false);
        FreeAdapters();
        FreeSettings();
        Db.reset();
        Db = std::make_unique<test::TempDatabase>();
        Adapters().SetSources({&FakeSnapshot, [] { return DayTime::fromDateTime(g_now); },
                               [] { return QStringLiteral("tester"); }});
        SeedAdapters();
        Settings().Load();
        Settings().Save();
        FreeSettings();
        // Any value but 0 in NetSelection chooses counting by network, which
        // records only the networks chosen (none here), and custom ranges
        // that do not parse stop monitoring in that run (a test of their
        // own): both left as they were.
        test::TempDatabase::Exec(QStringLiteral("UPDATE CONFIG SET PARAM_VALUE = ") + C.Sql +
                                 QStringLiteral(" WHERE PARAM_NAME NOT IN ('NetSelection', 'CustomRanges')"));

        TfmMainView &V = NewView();
        V.FormCreate();
        ASSERT_TRUE(V.Started);
        V.ToggleGraphs();
        for (QWidget *W : QApplication::topLevelWidgets())
            if (W->isVisible())
                W->repaint();
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char(10)).toStdString();

        const uint64_t Before = g_adapters[0].In;
        while (V.Tick < 60)
            Second(1000, 100);
        EXPECT_EQ(test::TempDatabase::Value(QStringLiteral(
                      "SELECT SUM(DATA_IN) FROM USAGE JOIN ADAPTER ON ADAPTER.ID = USAGE.ADAPTER_ID WHERE NAME = 'eth0'")),
                  QString::number(g_adapters[0].In - Before));
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char(10)).toStdString();
    }
    QDir::setCurrent(Cwd);
    FreeAutoSpeedTest();
}

TEST_F(MainViewTest, TickWritesGraphDataLinesSavesEachMinuteAndRedrawsTheTrayGraph)
{
    QTemporaryDir Dir;
    const QString File = Dir.filePath(QStringLiteral("graph.csv"));
    SeedAdapters();
    Settings().Load();
    Settings().Hidden->GraphDataFile = File;
    Settings().Hidden->GraphDataPeriod = 5;
    Settings().GraphIconKind = 3;
    Settings().Save();
    TfmMainView &V = NewView();
    V.FormCreate();
    const QImage Idle = V.TrayPicture;

    for (int I = 0; I < 4; ++I)
        Second(1000, 100);
    EXPECT_FALSE(QFile::exists(File));
    Second(1000, 100);
    QFile F(File);
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    QStringList Lines = QString::fromUtf8(F.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(Lines.size(), 1);
    EXPECT_TRUE(Lines[0].endsWith(QStringLiteral(",5000,500"))) << Lines[0].toStdString();
    EXPECT_NE(V.TrayPicture, Idle);

    // A period of 0 stored from outside counts as 1: a line every second.
    Settings().Hidden->GraphDataPeriod = 0;
    Second(7, 3);
    F.seek(0);
    Lines = QString::fromUtf8(F.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(Lines.size(), 2);
    EXPECT_TRUE(Lines[1].endsWith(QStringLiteral(",7,3")));
    Settings().Hidden->GraphDataFile.clear();

    while (V.Tick < 59)
        Second(10, 1);
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM USAGE")), QStringLiteral("0"));
    Second(10, 1);
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT SUM(DATA_IN), SUM(DATA_OUT) FROM USAGE")),
              QStringLiteral("%1|%2").arg(5000 + 7 + 54 * 10).arg(500 + 3 + 54 * 1));
}

TEST_F(MainViewTest, GraphDataFileMustBeARegularFileAndFailuresAreShownNotRaised)
{
    QTemporaryDir Dir;
    const QString Link = Dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(Dir.filePath(QStringLiteral("target")), Link));
    TfmMainView &V = Started();
    Settings().Hidden->GraphDataFile = Link;
    Settings().Hidden->GraphDataPeriod = 1;
    Second(1, 1);
    EXPECT_FALSE(QFile::exists(Dir.filePath(QStringLiteral("target"))));
    EXPECT_EQ(OpenCount<TfmTimedMessage>(), 1);
    EXPECT_EQ(V.Tick, 1u);
}

// A relative path names a file in the working folder, as any path opened
// as given does.
TEST_F(MainViewTest, ARelativeGraphDataFileIsWrittenInTheWorkingFolder)
{
    QTemporaryDir Work;
    const QString Cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Work.path()));
    const auto Back = qScopeGuard([&Cwd] { QDir::setCurrent(Cwd); });
    TfmMainView &V = Started();
    Settings().Hidden->GraphDataFile = QStringLiteral("graph.csv");
    Settings().Hidden->GraphDataPeriod = 1;
    Second(1000, 100);
    EXPECT_EQ(V.Tick, 1u);
    EXPECT_EQ(OpenCount<TfmTimedMessage>(), 0);
    QFile F(Work.filePath(QStringLiteral("graph.csv")));
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(F.readAll()).endsWith(QStringLiteral(",1000,100\r\n")));
    Settings().Hidden->GraphDataFile.clear();
}

TEST_F(MainViewTest, LeavingTheSelectedNetworkPausesAndDropsThePendingBytes)
{
    TfmMainView &V = Started();
    Settings().NetSelection = 1;
    Settings().EnableUptime = true;
    Settings().EnablePeerSync = true;
    V.ApplySettings();
    EXPECT_TRUE(Uptime().Active());
    Second(1000, 100);
    Second(1000, 100);
    TUsageTotals Pending;
    Adapters().GetPendingTotals(Pending);
    EXPECT_EQ(Pending.DataIn, 2000u);

    NetworkSelected = false;
    Second(1000, 100);
    EXPECT_TRUE(V.Paused);
    EXPECT_FALSE(Uptime().Active());
    EXPECT_FALSE(PeerSync().Active());
    Adapters().GetPendingTotals(Pending);
    EXPECT_EQ(Pending.DataIn, 0u);
    // Bytes that pass while paused are never counted.
    Second(5000, 500);
    NetworkSelected = true;
    Second(1000, 100);
    EXPECT_FALSE(V.Paused);
    EXPECT_TRUE(Uptime().Active());
    Adapters().GetPendingTotals(Pending);
    EXPECT_EQ(Pending.DataIn, 0u); // the first reading only records the counters
    Second(1000, 100);
    Adapters().GetPendingTotals(Pending);
    EXPECT_EQ(Pending.DataIn, 1000u);
}

TEST_F(MainViewTest, SecondCopyNeverCountsAndShowsAGreyIcon)
{
    Primary = false;
    TfmMainView &V = Started();
    Settings().EnableAutoSpeedTest = true;
    Settings().AutoSpeedTestMinutes = 0; // clamped: no division by zero
    const int Created = AutoSpeedTestCreations();
    for (int I = 0; I < 61; ++I)
        Second(1000, 100);
    TUsageTotals Session;
    Adapters().GetSessionTotals(Session);
    EXPECT_EQ(Session.DataIn, 0u);
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM USAGE")), QStringLiteral("0"));
    EXPECT_EQ(AutoSpeedTestCreations(), Created);
    EXPECT_TRUE(V.Paused);
    // Grey: every opaque pixel has equal channels.
    const QImage &Icon = V.TrayPicture;
    ASSERT_FALSE(Icon.isNull());
    for (int Y = 0; Y < Icon.height(); ++Y)
        for (int X = 0; X < Icon.width(); ++X) {
            const QRgb C = Icon.pixel(X, Y);
            ASSERT_TRUE(qRed(C) == qGreen(C) && qGreen(C) == qBlue(C)) << X << "," << Y;
        }
}

TEST_F(MainViewTest, ScheduledSpeedTestAtTickOneThenEveryPeriod)
{
    TfmMainView &V = Started();
    Settings().EnableAutoSpeedTest = true;
    Settings().AutoSpeedTestMinutes = 5;
    const int Before = AutoSpeedTestCreations();
    Second(0, 0); // tick 1: the service data is not read, so it is asked again
    EXPECT_EQ(AutoSpeedTestCreations(), Before + 2);
    while (V.Tick < 300)
        Second(0, 0);
    EXPECT_EQ(AutoSpeedTestCreations(), Before + 2);
    Second(0, 0); // tick 301
    EXPECT_EQ(AutoSpeedTestCreations(), Before + 3);
}

TEST_F(MainViewTest, TrayClickTable)
{
    TfmMainView &V = Started();
    struct Case { quint8 Click; quint8 TrackMode; QString PopupTitle; std::function<int()> Windows; };
    const QString Day = [] {
        QString Caption;
        DayTime From, To;
        Settings().GetPeriod(Caption, 0, From, To);
        return Caption;
    }();
    const std::vector<Case> Cases = {
        {0, 0, QStringLiteral("Current transfer rate"), {}},
        {1, 0, QStringLiteral("Session traffic"), {}},
        {2, 0, Day, {}},
        {5, 0, {}, &OpenCount<TfmUsageReport>},
        {7, 0, {}, &OpenCount<TfmQuota>},
        {8, 0, {}, &OpenCount<TfmNetStat>},
        {9, 0, {}, &OpenCount<TfmUptime>},
        {10, 1, QStringLiteral("Applications"), {}},
        {10, 0, {}, {}},
        {11, 0, {}, {}},
    };
    for (const Case &C : Cases) {
        Settings().TrayClick = C.Click;
        Settings().TrackMode = C.TrackMode;
        V.TrayIconClick();
        TfmTrayClickPopup *Popup = TfmTrayClickPopup::FindOpen();
        if (!C.PopupTitle.isEmpty()) {
            ASSERT_NE(Popup, nullptr) << int(C.Click);
            EXPECT_EQ(Popup->Info->Title, C.PopupTitle);
            // A click while it is open closes it and does nothing else.
            V.TrayIconClick();
            EXPECT_FALSE(Popup->isVisible());
        } else {
            EXPECT_EQ(Popup, nullptr) << int(C.Click);
        }
        if (C.Windows) {
            EXPECT_EQ(C.Windows(), 1) << int(C.Click);
        }
        CloseAllWindows();
    }
    // 6 toggles the graph windows of the enabled adapters.
    Settings().TrayClick = 6;
    V.TrayIconClick();
    EXPECT_EQ(OpenCount<TfmGraph>(), 1);
    V.TrayIconClick();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(OpenCount<TfmGraph>(), 0);
}

TEST_F(MainViewTest, HoverTableAndLineOrder)
{
    TfmMainView &V = Started();
    Second(2048, 1024);
    struct Case { quint8 Hover; quint8 TrackMode; QString Title; int Lines; };
    for (const Case &C : {Case{0, 0, {}, 0}, Case{1, 0, QStringLiteral("Current transfer rate"), 2},
                          Case{2, 0, QStringLiteral("Current session"), 4}, Case{6, 0, {}, 0},
                          Case{6, 1, QStringLiteral("Applications"), 9}, Case{7, 0, {}, 0}}) {
        Settings().TrayHover = C.Hover;
        Settings().TrackMode = C.TrackMode;
        V.ShowHoverPopup();
        TfmTrayClickPopup *Popup = TfmTrayClickPopup::FindOpen();
        if (C.Title.isEmpty()) {
            EXPECT_EQ(Popup, nullptr) << int(C.Hover);
            continue;
        }
        ASSERT_NE(Popup, nullptr) << int(C.Hover);
        EXPECT_EQ(Popup->Info->Title, C.Title);
        EXPECT_EQ(int(Popup->Info->Lines.size()), C.Lines);
        V.CloseTrayPopup();
        EXPECT_FALSE(Popup->isVisible());
        CloseAllWindows();
    }
    // DisplayOrder 1 puts the sent line above the received one.
    for (quint8 Order : {quint8(0), quint8(1)}) {
        Settings().DisplayOrder = Order;
        Settings().TrayHover = 1;
        V.ShowHoverPopup();
        TfmTrayClickPopup *Popup = TfmTrayClickPopup::FindOpen();
        ASSERT_NE(Popup, nullptr);
        const QString First = Popup->Info->Lines[0].Text;
        EXPECT_TRUE(First.startsWith(Order == 0 ? QStringLiteral("▼") : QStringLiteral("▲"))) << First.toStdString();
        EXPECT_EQ(Popup->Info->Lines[0].Color, Order == 0 ? Settings().RecvColor : Settings().SendColor);
        // Ten refreshes, closed at the eleventh tick.
        for (int I = 0; I < 10; ++I)
            Popup->Tick(nullptr);
        EXPECT_TRUE(Popup->isVisible());
        Popup->Tick(nullptr);
        EXPECT_FALSE(Popup->isVisible());
        CloseAllWindows();
    }
}

TEST_F(MainViewTest, FormsAreTranslatedOnceWhenFirstShown)
{
    TfmMainView &V = Started();
    QAction *German = LanguageAction(V, QStringLiteral("German"));
    ASSERT_NE(German, nullptr);
    V.LanguageItemClick(German);
    EXPECT_EQ(V.acExit->text(), QStringLiteral("Beenden"));
    // Started: the language is saved.
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'CurrLang'")),
              QStringLiteral("German"));

    auto *Form = new TfmSpeedTest();
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Speed Test"));
    Form->show();
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Geschwindigkeitstest"));
    Form->setWindowTitle(QStringLiteral("Speed Test"));
    Form->hide();
    Form->show();
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Speed Test"));
    delete Form;
}

// A first start without a screen takes the language the Welcome window would
// have preselected (the system's, English where the system has none of the
// program's languages), stores it and starts monitoring.
TEST_F(MainViewTest, AFirstStartWithoutAScreenKeepsTheSystemsLanguage)
{
    for (const char *System : {"German", "Japanese", "English"}) {
        SCOPED_TRACE(System);
        Lang().SetLanguage(QStringLiteral("English"));
        View.reset();
        FreeAdapters();
        FreeSettings();
        Db.reset();
        Db = std::make_unique<test::TempDatabase>();
        Adapters().SetSources({&FakeSnapshot, [] { return DayTime::fromDateTime(g_now); },
                               [] { return QStringLiteral("tester"); }});
        TfmMainView &V = NewView();
        V.Hooks.CanAskWelcome = [] { return false; };
        V.Hooks.SystemLanguage = [System] { return QString::fromLatin1(System); };
        V.FormCreate();
        ASSERT_TRUE(QTest::qWaitFor([&V] { return V.Started; }, test::kReadyMs));
        EXPECT_EQ(OpenCount<TfmWelcome>(), 0);
        EXPECT_EQ(Lang().CurrentName(), QString::fromLatin1(System));
        EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'CurrLang'")),
                  QString::fromLatin1(System));
    }
}

TEST_F(MainViewTest, LanguageChangedBeforeMonitoringStartsIsNotSaved)
{
    TfmMainView &V = NewView();
    V.FormCreate(); // first run: the Welcome window is pending
    ASSERT_FALSE(V.Started);
    QAction *German = LanguageAction(V, QStringLiteral("German"));
    ASSERT_NE(German, nullptr);
    V.LanguageItemClick(German);
    EXPECT_EQ(Lang().CurrentName(), QStringLiteral("German"));
    EXPECT_EQ(V.acExit->text(), QStringLiteral("Beenden"));
    EXPECT_NE(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'CurrLang'")),
              QStringLiteral("German"));
}

TEST_F(MainViewTest, ShutdownGoesThroughTheSystemUnlessCancelled)
{
    TfmMainView &V = Started();
    struct Case { quint8 Setting; bool Cancel; QList<int> Calls; int Quits; };
    for (const Case &C : {Case{0, false, {0}, 1}, Case{3, false, {3}, 1}, Case{1, false, {1}, 0},
                          Case{0, true, {}, 0}, Case{9, false, {}, 0}}) {
        PowerCalls.clear();
        Quits = 0;
        Settings().NotifyShutdown = C.Setting;
        V.ShowShutdownWarning();
        TfmTimedMessage *Message = nullptr;
        for (QWidget *W : QApplication::topLevelWidgets())
            if (auto *M = qobject_cast<TfmTimedMessage *>(W); M && M->isVisible())
                Message = M;
        ASSERT_NE(Message, nullptr);
        if (C.Cancel)
            QMetaObject::invokeMethod(Message->findChild<QPushButton *>(QStringLiteral("btCancel")), "click");
        else
            Message->close();
        EXPECT_EQ(PowerCalls, C.Calls) << int(C.Setting);
        EXPECT_EQ(Quits, C.Quits) << int(C.Setting);
        CloseAllWindows();
    }
}

// The tick feeds the traffic notification and, at each minute's save, asks
// the quota; their windows are the main view's.
TEST_F(MainViewTest, TickDrivesTheNotificationAndTheQuotaReminder)
{
    SeedAdapters();
    Settings().Load();
    TSettings &S = Settings();
    S.NotificationEnabled = true;
    S.NotifyHours = 2;       // any hour
    S.NotifyComparison = 0;  // more than
    S.NotifyCondition = 1;   // received
    S.NotifySizeValue = 1;
    S.NotifySizeUnit = 0;    // kilobytes
    S.NotifyTimeValue = 1;
    S.NotifyTimeUnit = 1;    // minutes
    S.NotifyActions = naMessage | naGraph;
    S.NotifyMessage = QStringLiteral("Heavy download");
    S.QuotaNotifyEnabled = true;
    S.QuotaNotifyThreshold = 80;
    S.QuotaNextNotify = DayTime::fromDateTime(g_now.addSecs(30)); // due within the first minute
    Quota().Kind = 0;
    Quota().OnPeakAllowance = 0; // nothing allowed: always reached
    S.Save();
    FreeNotifyHandler();
    TfmMainView &V = NewView();
    V.FormCreate();
    ASSERT_TRUE(V.Started);

    auto Visible = [](auto *Kind) {
        QStringList Texts;
        for (QWidget *W : QApplication::topLevelWidgets())
            if (auto *M = qobject_cast<std::remove_pointer_t<decltype(Kind)> *>(W); M && M->isVisible())
                Texts << M->lbInfo->text();
        return Texts;
    };
    Second(100, 0);
    EXPECT_TRUE(Visible((TfmTimedMessage *)nullptr).isEmpty());
    Second(2000, 0); // over 1 KB within the minute
    const QStringList Shown = Visible((TfmTimedMessage *)nullptr);
    ASSERT_EQ(Shown.size(), 1);
    EXPECT_TRUE(Shown[0].startsWith(QStringLiteral("Heavy download"))) << Shown[0].toStdString();
    for (const auto &Item : Adapters())
        EXPECT_EQ(Item->HasGraph(), Item->Enabled()) << Item->Name.toStdString();
    CloseAllWindows();

    EXPECT_TRUE(Visible((TfmTimedMessagePostpone *)nullptr).isEmpty());
    while (V.Tick < 60)
        Second(10, 1);
    const QStringList Reminder = Visible((TfmTimedMessagePostpone *)nullptr);
    ASSERT_EQ(Reminder.size(), 1);
    EXPECT_TRUE(Reminder[0].startsWith(QStringLiteral("Your quota has reached 100%"))) << Reminder[0].toStdString();
    CloseAllWindows();
    FreeNotifyHandler();
    FreeQuota();
}

// The running program's uptime monitor, pinging loopback for real, records
// an uptime row once the settings switch it on.
TEST_F(MainViewTest, UptimeMonitorOfTheRunningProgramRecords)
{
    if (const std::string Why = test::PingRefusal(); !Why.empty())
        GTEST_SKIP() << Why;
    SeedAdapters();
    Settings().Load();
    Settings().EnableUptime = true;
    Settings().Save();
    Uptime().Hooks = DefaultUptimeHooks();
    Uptime().Hooks.Resolvers = {IPAddrFromOctets(127, 0, 0, 1)};
    Uptime().Hooks.IsPrimary = [] { return true; };
    TfmMainView &V = NewView();
    V.FormCreate();
    ASSERT_TRUE(Uptime().Active());
    const auto Rows = [] { return test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM UPTIME")).toInt(); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return Rows() > 0; }, test::kReadyMs));
    Uptime().SetActive(false);
}

TEST(MainViewGraphs, EveryEnabledAdapterWithoutAGraphGetsOne)
{
    FreeAdapters();
    SetGraphFactory([](TAdapterItemEx &) -> QWidget * { return new QWidget; });
    TAdapterItemEx *items[3];
    for (int i = 0; i < 3; ++i) {
        auto item = std::make_unique<TAdapterItemEx>();
        item->Name = QStringLiteral("eth%1").arg(i);
        item->SetEnabled(i != 1);
        items[i] = Adapters().Add(std::move(item));
    }
    items[2]->ShowGraph();
    QObject *existing = items[2]->Graph;
    TfmMainView View;
    View.ShowAllGraphs();
    EXPECT_TRUE(items[0]->HasGraph());
    EXPECT_FALSE(items[1]->HasGraph());
    EXPECT_EQ(items[2]->Graph, existing);
    FreeAdapters();
    SetGraphFactory(nullptr);
}

// Started with DarkMode set, the program draws dark: the main menu, and the
// About window with the statistics of the database.
TEST_F(MainViewTest, DarkModeSettingSwitchesTheProgramDarkAtStart)
{
    Settings().DarkMode = true;
    Settings().Save();
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC) VALUES (1, '/usr/bin/curl', 'curl')"));
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) "
                                            "VALUES ('2024-05-01 10:00:00', 9, 1, 1, 1000, 500)"));
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO UPTIME VALUES ('2024-05-01', 1, 20, 900, 100)"));
    TfmMainView &V = Started();
    ASSERT_EQ(QApplication::style()->objectName(), QStringLiteral("DarkStyle"));
    // Usage of the seeded adapter (stored on the first save).
    Second(4000, 1000);
    Adapters().Save();

    V.pmMain->ensurePolished();
    V.pmMain->adjustSize();
    const QImage menu = V.pmMain->grab().toImage();
    QRect item;
    for (QAction *A : V.pmMain->actions())
        if (item.isEmpty() && A->isVisible() && !A->isSeparator())
            item = V.pmMain->actionGeometry(A);
    ASSERT_FALSE(item.isEmpty());
    EXPECT_EQ(menu.pixelColor(item.right() - 3, item.top() + 2), QColor(45, 45, 45));

    QStringList lines;
    QColor face;
    test::WhenModal<QDialog>([&](QDialog *Dialog) {
        // The label drops a line's picture where no font can draw it; the
        // text it shows is the statistics' own.
        if (auto *Label = Dialog->findChild<QLabel *>(QStringLiteral("lbStats")); Label && Label->isVisibleTo(Dialog))
            lines = TfmAbout::StatisticsText().split(QStringLiteral("\n \n"));
        face = Dialog->grab().toImage().pixelColor(3, Dialog->height() - 3);
        Dialog->close();
    });
    V.acAbout->trigger();
    ASSERT_EQ(lines.size(), 4) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("📈 Monitored ")));
    EXPECT_EQ(lines[1], QStringLiteral("💻 Tracked 1 applications"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("🚀 Best speed test: ")));
    EXPECT_EQ(lines[3], QStringLiteral("🌐 Average connection uptime: 100.0%"));
    EXPECT_EQ(face, QColor(53, 53, 53));
}

TEST_F(MainViewTest, SettingsDialogChangesReachTheRunningProgramOnOK)
{
    TfmMainView &V = Started();
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsOnPeakHour);
    V.acSettings->trigger();
    TfmSettings *Form = nullptr;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *F = qobject_cast<TfmSettings *>(W); F && F->isVisible())
            Form = F;
    ASSERT_TRUE(Form);
    // The tray: the hover pop-up and the light icon; a hot key; the current
    // hour made unmetered in the grid.
    Form->cmbTrayHover->setCurrentIndex(3);
    Form->cmbGraphIconKind->setCurrentIndex(2);
    Form->GraphHotKeyEdit->HotKey = scCtrl | scShift | 'G';
    const QDateTime Now = QDateTime::currentDateTime();
    for (int Hour = 0; Hour < 24; ++Hour)
        Form->HourDisplay->SetStatus(Now.date().dayOfWeek() - 1, Hour, 2);
    Form->HourDisplay->Modified = true;
    const QImage Before = V.TrayPicture;
    Form->fmModalControls->btOK->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(OpenCount<TfmSettings>(), 0);

    EXPECT_TRUE(V.TrayIcon->CustomTooltip()) << "the hover pop-up replaces the tool tip";
    EXPECT_NE(V.TrayPicture, Before) << "the light icon is shown";
    // (Grabbing it again needs X11: MainViewTrayX11Test.)
    EXPECT_EQ(Settings().GraphHotkey, scCtrl | scShift | 'G');
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsIgnoreHour) << "the peak hours are in force";
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'TrayHover'")),
              QStringLiteral("3"));
}

// What needs an outside address is offered only where the build has one; a
// stored "automatic" e-mail in a build without the mail service is named
// once and turned into the own server.
TEST_F(MainViewTest, OutsideServicesAreOfferedOnlyWhereTheBuildHasThem)
{
    auto TimedTexts = [] {
        QStringList Texts;
        for (QWidget *W : QApplication::topLevelWidgets())
            if (auto *M = qobject_cast<TfmTimedMessage *>(W); M && M->isVisible())
                Texts << M->lbInfo->text();
        return Texts;
    };
    SeedAdapters();
    Settings().Load();
    Settings().SmtpAuto = true;
    Settings().Save();
    FreeSettings();
    const struct
    {
        const char *VersionFile;
        const char *MailService;
        bool Check;
        const char *Told; // part of the one timed message; empty: none
    } Cases[] = {
        {"https://127.0.0.1:9/version.txt", "https://127.0.0.1:9/send", true, ""},
        {"", "", false, "Automatic e-mail is not available in this version"},
        {"", "", false, ""}, // told once: the next start says nothing
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.VersionFile) + " " + C.MailService);
        SetOutsideAddress(TOutsideAddress::VersionFile, QString::fromLatin1(C.VersionFile));
        SetOutsideAddress(TOutsideAddress::MailService, QString::fromLatin1(C.MailService));
        SetOutsideAddress(TOutsideAddress::MailServiceSender, QStringLiteral("no-reply@example.org"));
        TfmMainView &V = NewView();
        V.FormCreate();
        ASSERT_TRUE(V.Started);
        EXPECT_EQ(V.acCheckUpdates->isVisible(), C.Check);
        EXPECT_EQ(V.acHelp->isVisible(), !InstalledReadme().isEmpty());
        const QStringList Texts = TimedTexts();
        EXPECT_EQ(Texts.size(), *C.Told ? 1 : 0) << Texts.join(' ').toStdString();
        EXPECT_TRUE(Texts.value(0).contains(QLatin1String(C.Told))) << Texts.join(' ').toStdString();
        EXPECT_EQ(Settings().SmtpAuto, *C.MailService != 0);
        {
            TfmSettings Dialog;
            EXPECT_EQ(Dialog.cbAutoCheck->isVisibleTo(&Dialog), C.Check);
        }
        View.reset();
        CloseAllWindows();
        FreeSettings();
    }
    for (const auto Which : {TOutsideAddress::VersionFile, TOutsideAddress::MailService, TOutsideAddress::MailServiceSender})
        SetOutsideAddress(Which, std::nullopt);
}

// A scheduled report that fails is not shown: no message, its reason kept
// with the order, and the next minute's check tries it again.
TEST_F(MainViewTest, AFailingScheduledReportIsNotShownAndTriedAtEveryCheck)
{
    test::TempDatabase::Exec(QStringLiteral(
        "INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN, CONTENT) VALUES "
        "('{5D0C1A3E-7F4B-4C55-9E1A-2B3C4D5E6F71}', 1, 0, 2, '/nonexistent-folder/report.txt', '1899-12-30', 1)"));
    TfmMainView &V = Started();
    V.tmRead->stop();
    auto Told = [] {
        QStringList Texts;
        for (QWidget *W : QApplication::topLevelWidgets())
            if (auto *M = qobject_cast<TfmTimedMessage *>(W); M && M->isVisible())
                Texts << M->lbInfo->text();
        return Texts;
    };
    ASSERT_EQ(AutoReports().Count(), 1);
    ASSERT_TRUE(Told().isEmpty());
    TAutoReport *Report = AutoReports()[0];
    for (int Try = 1; Try <= 3; ++Try) {
        SCOPED_TRACE(Try);
        g_now = g_now.addSecs(60);
        ASSERT_TRUE(Report->StartIfDue());
        ASSERT_TRUE(AutoReports().WaitIdle(60000));
        EXPECT_TRUE(Report->LastError.startsWith("The folder of the file /nonexistent-folder/report.txt does not exist ("))
            << Report->LastError.toStdString();
        QCoreApplication::processEvents();
        EXPECT_TRUE(Told().isEmpty()) << Told().join(' ').toStdString();
    }
    View.reset();
    FreeAutoReports();
}

namespace {

// The texts of the timed messages open now.
QStringList TimedMessages()
{
    QStringList Texts;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *M = qobject_cast<TfmTimedMessage *>(W); M && M->isVisible())
            Texts << M->lbInfo->text();
    return Texts;
}

// Short waits for the database's locks, put back after the test.
struct TShortDatabaseWaits
{
    TShortDatabaseWaits()
    {
        DatabaseTimings().BusyTimeoutMs = 50;
        DatabaseTimings().RetryMs = 20;
        DatabaseTimings().NoticeAfterMs = 60000;
    }
    ~TShortDatabaseWaits() { DatabaseTimings() = TDatabaseTimings(); }
};

const QString kEth0In = QStringLiteral(
    "SELECT SUM(DATA_IN) FROM USAGE JOIN ADAPTER ON ADAPTER.ID = USAGE.ADAPTER_ID WHERE NAME = 'eth0'");

} // namespace

// Another program holds the database locked across the start, for longer
// than the busy timeout: the start waits for the file instead of calling it
// damaged, says so once when the lock lasts a minute, and records into the
// file once the lock is gone, from the start: what the adapters moved
// during the wait is booked too, the first look's wait for the lock
// included, by the full counters (more than the 32-bit counters' range
// here).
TEST_F(MainViewTest, ADatabaseLockedAcrossTheStartIsWaitedForAndThenRecorded)
{
    SeedAdapters();
    const QString File = Database().FileName();
    FreeDatabase();
    TShortDatabaseWaits Waits;
    test::TSqliteShell Holder(File);
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << Holder.Output().toStdString();

    TfmMainView &V = NewView();
    const uint64_t AtStart = FullIn(g_adapters[0]);
    // Traffic moves while the first look waits for the lock.
    bool Moved = false;
    DatabaseStopCheck() = [&Moved] {
        if (!Moved)
            g_adapters[0].In += 5000;
        Moved = true;
        return false;
    };
    const auto Restore = qScopeGuard([] { DatabaseStopCheck() = [] { return QuitRequested(); }; });
    V.FormCreate();
    EXPECT_TRUE(Moved);
    EXPECT_FALSE(V.Started);
    EXPECT_TRUE(Database().WaitingForFile());
    // Tried again and again; told once the lock has lasted a minute.
    QTest::qWait(200);
    EXPECT_FALSE(V.Started);
    EXPECT_TRUE(TimedMessages().isEmpty());
    g_adapters[0].In += 7000;
    g_adapters[0].InWraps += 1;
    g_now = g_now.addSecs(61);
    ASSERT_TRUE(QTest::qWaitFor([] { return !TimedMessages().isEmpty(); }, test::kReadyMs));
    // The whole notice: the reason it gives is the lock, never damage.
    EXPECT_EQ(TimedMessages(), QStringList{QStringLiteral("The database is locked by another program; recording starts "
                                                          "when it is free: The database file is locked: database is "
                                                          "locked")});
    CloseAllWindows();
    QTest::qWait(100);
    EXPECT_TRUE(TimedMessages().isEmpty());

    ASSERT_TRUE(Holder.Run(QStringLiteral("COMMIT;"), QStringLiteral("FREE")));
    ASSERT_TRUE(QTest::qWaitFor([&V] { return V.Started; }, test::kReadyMs));
    EXPECT_TRUE(Database().FallbackReason().isEmpty()) << Database().FallbackReason().toStdString();
    EXPECT_EQ(Database().FileName(), File);
    while (V.Tick < 60)
        Second(1000, 100);
    EXPECT_EQ(test::TempDatabase::Value(kEth0In), QString::number(FullIn(g_adapters[0]) - AtStart));
}

// Another program's lock held from before the start and released within
// the busy timeout, after the first look has waited for it a while (well
// under a second, and more than one): the start goes through without
// waiting for the file, and what the adapters moved during that wait is
// booked with the rest, however short the wait.
class FirstLookWaitTest : public MainViewTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FirstLookWaitTest, WhatMovedWhileTheFirstLookWaitedForALockIsBooked)
{
    const int WaitMs = GetParam();
    SeedAdapters();
    const QString File = Database().FileName();
    FreeDatabase();
    DatabaseTimings().BusyTimeoutMs = test::kReadyMs;
    const auto Timings = qScopeGuard([] { DatabaseTimings() = TDatabaseTimings(); });
    test::TSqliteShell Holder(File);
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << Holder.Output().toStdString();

    TfmMainView &V = NewView();
    const uint64_t AtStart = FullIn(g_adapters[0]);
    QElapsedTimer Waiting;
    bool Released = false;
    DatabaseStopCheck() = [&] {
        if (!Waiting.isValid()) {
            Waiting.start();
            g_adapters[0].In += 5000;
        }
        if (!Released && Waiting.elapsed() > WaitMs)
            Released = Holder.Run(QStringLiteral("COMMIT;"), QStringLiteral("FREE"));
        return false;
    };
    const auto Restore = qScopeGuard([] { DatabaseStopCheck() = [] { return QuitRequested(); }; });
    V.FormCreate();
    EXPECT_TRUE(Released);
    EXPECT_TRUE(V.Started);
    EXPECT_FALSE(Database().WaitingForFile());
    EXPECT_EQ(Database().FileName(), File);
    while (V.Tick < 60)
        Second(1000, 100);
    EXPECT_EQ(test::TempDatabase::Value(kEth0In), QString::number(FullIn(g_adapters[0]) - AtStart));
}

INSTANTIATE_TEST_SUITE_P(Waits, FirstLookWaitTest, ::testing::Values(100, 1200));

// A stop while the start still waits for a database that another program
// has held locked since before the start: what the adapters moved since the
// start cannot be saved, and the stop says so as a final save that fails
// does, on stderr and in the next start's message. The adapter without a
// default route is not among what is told.
TEST_F(MainViewTest, AStopWhileTheStartWaitsForTheDatabaseTellsWhatCouldNotBeSaved)
{
    SeedAdapters();
    const QString File = Database().FileName();
    FreeDatabase();
    TShortDatabaseWaits Waits;
    test::TSqliteShell Holder(File);
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << Holder.Output().toStdString();

    TfmMainView &V = NewView();
    V.FormCreate();
    ASSERT_TRUE(Database().WaitingForFile());
    EXPECT_FALSE(V.Started);
    g_adapters[0].In += 7000;
    g_adapters[0].InWraps += 1;
    g_adapters[0].Out += 700;
    g_adapters[1].In += 9000;
    g_now = g_now.addSecs(30);
    QFile::remove(KeptStartupMessagesFile());
    const TBoxMode Before = MessageBoxMode();
    SetMessageBoxMode(TBoxMode::Stopping);
    const auto Shown = qScopeGuard([Before] { SetMessageBoxMode(Before); });
    View.reset();

    const QString Told = QStringLiteral("The usage measured since 2026-05-04 10:00:00 (%1 received, %2 sent) could not "
                                        "be saved: The database file is locked: database is locked")
                             .arg(Formatter().FormatVolume((uint64_t(1) << 32) + 7000), Formatter().FormatVolume(700));
    QFile Kept(KeptStartupMessagesFile());
    ASSERT_TRUE(Kept.open(QIODevice::ReadOnly)) << "nothing kept for the next start";
    EXPECT_EQ(QString::fromUtf8(Kept.readAll()).trimmed(), Told);
    Kept.close();
    LoadKeptStartupMessages();
    EXPECT_EQ(TakeStartupMessage(), QStringList{Told});
    ASSERT_TRUE(Holder.Run(QStringLiteral("COMMIT;"), QStringLiteral("FREE")));
}

// A lock taken right after the start and never released is told as one
// across the start is: once it has held the usage back for a minute, timed
// from the last save that went through (here the start), not a minute after
// the first save it blocked. The saves are tried again every few seconds,
// so the usage is written as soon as the lock is gone.
TEST_F(MainViewTest, ALockTakenRightAfterTheStartIsToldAsALockAtTheStart)
{
    TShortDatabaseWaits Waits;
    FreeDatabase(); // opened again with the short busy timeout
    TfmMainView &V = Started();
    V.tmRead->stop();
    const uint32_t Before = g_adapters[0].In;
    test::TSqliteShell Holder(Database().FileName());
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << Holder.Output().toStdString();
    while (V.Tick < 60)
        Second(1000, 100);
    ASSERT_TRUE(QTest::qWaitFor([] { return !TimedMessages().isEmpty(); }, test::kReadyMs));
    EXPECT_EQ(V.Tick, 60);
    const QStringList Told = TimedMessages();
    ASSERT_EQ(Told.size(), 1);
    EXPECT_TRUE(Told[0].startsWith(QStringLiteral("The database is locked by another program; the usage measured is "
                                                  "kept and written when it is free")))
        << Told[0].toStdString();
    CloseAllWindows();

    ASSERT_TRUE(Holder.Run(QStringLiteral("COMMIT;"), QStringLiteral("FREE")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return test::TempDatabase::Value(kEth0In) == QString::number(g_adapters[0].In - Before); },
        test::kReadyMs));
    EXPECT_EQ(V.Tick, 60);
    EXPECT_TRUE(TimedMessages().isEmpty());
}

// A lock that comes while the program runs is no error: the usage stays
// pending through the saves it blocks, the user is told once when it has
// lasted a minute, and the first save after it writes all of it.
TEST_F(MainViewTest, ALockDuringTheRunKeepsTheUsageUntilItCanBeWritten)
{
    TShortDatabaseWaits Waits;
    FreeDatabase(); // opened again with the short busy timeout
    TfmMainView &V = Started();
    V.tmRead->stop();
    const uint32_t Before = g_adapters[0].In;
    test::TSqliteShell Holder(Database().FileName());
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << Holder.Output().toStdString();
    while (V.Tick < 60)
        Second(1000, 100);
    EXPECT_TRUE(TimedMessages().isEmpty()) << TimedMessages().join(' ').toStdString();
    while (V.Tick < 120)
        Second(1000, 100);
    const QStringList Told = TimedMessages();
    ASSERT_EQ(Told.size(), 1);
    EXPECT_TRUE(Told[0].startsWith(QStringLiteral("The database is locked by another program; the usage measured is "
                                                  "kept and written when it is free")))
        << Told[0].toStdString();
    CloseAllWindows();
    while (V.Tick < 180)
        Second(1000, 100);
    EXPECT_TRUE(TimedMessages().isEmpty());

    ASSERT_TRUE(Holder.Run(QStringLiteral("COMMIT;"), QStringLiteral("FREE")));
    while (V.Tick < 240)
        Second(1000, 100);
    EXPECT_EQ(test::TempDatabase::Value(kEth0In), QString::number(g_adapters[0].In - Before));
    EXPECT_TRUE(TimedMessages().isEmpty());
}

// The database file deleted while the program runs is made again at the
// next save, with what was recorded before and what was measured since.
TEST_F(MainViewTest, ADatabaseDeletedWhileRunningIsMadeAgainWithNothingLost)
{
    TfmMainView &V = Started();
    V.tmRead->stop();
    const uint32_t Before = g_adapters[0].In;
    while (V.Tick < 60)
        Second(1000, 100);
    const QString File = Database().FileName();
    ASSERT_TRUE(test::RunProgram(QStringLiteral("rm"), {File}));
    while (V.Tick < 120)
        Second(1000, 100);
    ASSERT_TRUE(QFileInfo::exists(File));
    EXPECT_EQ(Database().FileName(), File);
    EXPECT_EQ(test::TempDatabase::Value(kEth0In), QString::number(g_adapters[0].In - Before));
    const QStringList Told = TimedMessages();
    ASSERT_EQ(Told.size(), 1);
    EXPECT_TRUE(Told[0].contains(QStringLiteral("deleted"))) << Told[0].toStdString();
    // The rows are in the file itself, not only in the open connection.
    FreeDatabase();
    EXPECT_EQ(test::TempDatabase::Value(kEth0In), QString::number(g_adapters[0].In - Before));
}
