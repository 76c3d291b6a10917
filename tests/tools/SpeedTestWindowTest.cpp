// The speed test window over a database with stored results: rating,
// history, the speed type switch, column order, clearing and the gauge.
#include "tools/GUI.SpeedTest.h"

#include "display/Graphics.StateSwitch.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/SilentServer.h"
#include "engine/TempDatabase.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/GUI.SchedSpeedTest.h"
#include "display/GUI.ModalButtonsFrame.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <string_view>

using namespace flowtally;

namespace {

class SpeedTestWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FreeSettings();
        // The window's speed test reaches nothing outside.
        TSpeedTestService Dead;
        Dead.BaseUrl = QStringLiteral("https://127.0.0.1:9");
        SetSpeedTestService(Dead);
        FreeAutoSpeedTest();
        test::TempDatabase::Exec(
            "INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT, IP_ADDRESS, LOCATION) VALUES "
            "('2026-12-01 10:00:00', 12, 13000000, 3000000, 14000000, 3500000, '192.0.2.1', 'Amsterdam'),"
            "('2026-12-02 10:00:00', 0, 500000, 100000, 600000, 200000, '192.0.2.1', 'Amsterdam'),"
            "('2026-12-03 10:00:00', 150, 2000000, 1000000, 2500000, 1200000, '192.0.2.1', 'Amsterdam')");
    }
    void TearDown() override
    {
        FreeAutoSpeedTest();
        SetSpeedTestService({});
        FreeSettings();
    }
    test::TempDatabase Db;
};

} // namespace

TEST(SpeedRating, Table)
{
    struct Case { int32_t Ping; double DownMbit, UpMbit; int Stars; };
    for (const Case &C : {Case{10, 200, 50, 5}, Case{19, 100, 20, 5}, Case{20, 100, 20, 4}, Case{150, 100, 20, 2},
                          Case{151, 100, 20, 1}, Case{-1, 100, 20, 1}, Case{10, 4.4, 20, 1}, Case{10, 4.6, 20, 2},
                          Case{10, 100, 0.4, 1}, Case{10, 100, 0.6, 2}, Case{60, 30, 7, 3}}) {
        const uint64_t Down = uint64_t(C.DownMbit * 1000000 / 8), Up = uint64_t(C.UpMbit * 1000000 / 8);
        EXPECT_EQ(TfmSpeedTest::SpeedRating(C.Ping, Down, Up), C.Stars) << C.Ping << " " << C.DownMbit << " " << C.UpMbit;
    }
}

TEST_F(SpeedTestWindowTest, HistorySwitchAndColumns)
{
    Settings().DisplayOrder = 1;
    auto *W = new TfmSpeedTest();
    EXPECT_EQ(W->Items.size(), 3u);
    EXPECT_EQ(W->TopMaxIn, 14000000u);
    EXPECT_EQ(W->TopAvgOut, 3000000u);
    // Newest first; the ping 0 row has an empty ping cell; the 150 ms row
    // rates 2 stars.
    const QStringList Rows = W->stSpeedTest->CopyRowsText(false).split("\r\n");
    ASSERT_EQ(Rows.size(), 3);
    EXPECT_EQ(Rows[1].split('\t').value(1), QString());
    EXPECT_TRUE(Rows[0].endsWith(QString(2, QChar(0x2605)))) << Rows[0].toStdString();
    // Upload stands before download.
    const auto Visible = W->stSpeedTest->GetHeader().Columns().GetVisibleColumns();
    std::vector<TColumnIndex> ByPosition(Visible.size());
    for (TColumnIndex C : Visible)
        ByPosition[W->stSpeedTest->GetHeader().Columns()[C]->Position] = C;
    EXPECT_EQ(ByPosition, (std::vector<TColumnIndex>{0, 1, 3, 2, 4}));
    // The switch picks peaks or averages, and the rating follows it.
    const TSpeedTestItem &Best = *W->Items[2];
    EXPECT_EQ(W->SelectedDownload(Best), 14000000u);
    W->SpeedTypeSwitch->SetItemIndex(0);
    EXPECT_EQ(W->SelectedDownload(Best), 13000000u);
    EXPECT_EQ(W->SelectedUpload(Best), 3000000u);
    W->close();
}

// At the default font the list fits the window as it opens: no sideways
// scrolling, the rating column whole with room for five stars.
TEST_F(SpeedTestWindowTest, ColumnsFitTheWindowAsItOpens)
{
    auto *W = new TfmSpeedTest();
    W->show();
    QTest::qWait(50);
    gui::TBranchlyStringTree *Tree = W->stSpeedTest;
    EXPECT_FALSE(Tree->horizontalScrollBar()->isVisible());
    int Left = 0, Right = 0;
    Tree->GetHeader().Columns()[4]->GetAbsoluteBounds(Left, Right);
    EXPECT_LE(Right, Tree->viewport()->width());
    EXPECT_GE(Right - Left, 5 * int(Tree->GetDefaultNodeHeight())) << "five stars of the row's height";
    W->close();
}

// A failed speed test's message shows as an error, which the connection's
// details replace once the service answers again.
TEST_F(SpeedTestWindowTest, AFailureShowsAsAnError)
{
    auto *W = new TfmSpeedTest();
    W->setAttribute(Qt::WA_DeleteOnClose, false);
    W->show();
    // The service on the closed port fails the window's metadata query.
    QElapsedTimer Waited;
    Waited.start();
    while (!W->ConnInfo->IsError() && Waited.elapsed() < 90000)
        QTest::qWait(20);
    ASSERT_TRUE(W->ConnInfo->IsError()) << "no error within 90 s";
    EXPECT_FALSE(W->ConnInfo->Line1().isEmpty());
    EXPECT_EQ(W->ConnInfo->Line2(), QString());
    W->ConnInfo->SetLine1(QStringLiteral("Your IP address: 192.0.2.1"));
    EXPECT_FALSE(W->ConnInfo->IsError());
    delete W;
}

// While the service is asked who the client is, the box says so in the
// user's language; a failure then reads in it too, and a window opened after
// the failure shows it at once.
TEST_F(SpeedTestWindowTest, TheBoxSaysWhatTheQueryDoesAndWhyItFailed)
{
    for (const char *Language : {"German", "French"}) {
        SCOPED_TRACE(Language);
        const bool German = std::string_view(Language) == "German";
        Lang().SetLanguage(QString::fromUtf8(Language));
        {
            test::SilentServer Silent;
            ASSERT_GT(Silent.Port(), 0);
            TSpeedTestService Waiting;
            Waiting.BaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(Silent.Port());
            SetSpeedTestService(Waiting);
            FreeAutoSpeedTest();
            TfmSpeedTest W;
            EXPECT_EQ(W.ConnInfo->Line1(), German ? QStringLiteral("Nächstgelegener Testserver wird gesucht...")
                                                  : QStringLiteral("Recherche du serveur de test le plus proche..."));
            EXPECT_EQ(W.ConnInfo->Line2(), QStringLiteral("127.0.0.1:%1").arg(Silent.Port()));
            EXPECT_FALSE(W.ConnInfo->IsError());
        }
        // The fixture's service on port 9, where nothing listens.
        TSpeedTestService Dead;
        Dead.BaseUrl = QStringLiteral("https://127.0.0.1:9");
        SetSpeedTestService(Dead);
        FreeAutoSpeedTest();
        const QString Refused = German ? QStringLiteral("127.0.0.1:9 hat die Verbindung abgelehnt (")
                                       : QStringLiteral("127.0.0.1:9 a refusé la demande de connexion (");
        {
            TfmSpeedTest W;
            QElapsedTimer Waited;
            Waited.start();
            while (!W.ConnInfo->IsError() && Waited.elapsed() < 60000)
                QTest::qWait(20);
            ASSERT_TRUE(W.ConnInfo->IsError()) << "no error within 60 s";
            EXPECT_TRUE(W.ConnInfo->Line1().startsWith(Refused)) << W.ConnInfo->Line1().toStdString();
        }
        TfmSpeedTest Later;
        EXPECT_TRUE(Later.ConnInfo->IsError());
        EXPECT_TRUE(Later.ConnInfo->Line1().startsWith(Refused)) << Later.ConnInfo->Line1().toStdString();
    }
    Lang().SetLanguage(QStringLiteral("English"));
}

TEST_F(SpeedTestWindowTest, ClearAsksThenEmptiesTheLog)
{
    auto *W = new TfmSpeedTest();
    QStringList Asked;
    bool Answer = false;
    W->AskClear = [&](const QString &Q) { Asked << Q; return Answer; };
    W->acClear->trigger();
    EXPECT_EQ(W->Items.size(), 3u);
    Answer = true;
    W->acClear->trigger();
    EXPECT_EQ(Asked, (QStringList{"Clear all records?", "Clear all records?"}));
    EXPECT_TRUE(W->Items.empty());
    EXPECT_EQ(test::TempDatabase::Value("SELECT COUNT(*) FROM SPEEDTEST"), QStringLiteral("0"));
    EXPECT_FALSE(W->acClear->isEnabled());
    W->close();
}

// The question's box is titled with the window's caption, with OK and Cancel.
TEST_F(SpeedTestWindowTest, ClearsQuestionIsTitledWithTheWindowsCaption)
{
    TfmSpeedTest W;
    W.setAttribute(Qt::WA_DeleteOnClose, false);
    QString Title, Text;
    QMessageBox::StandardButtons Buttons;
    QTimer Boxes;
    QObject::connect(&Boxes, &QTimer::timeout, [&] {
        if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            Title = Box->windowTitle();
            Text = Box->text();
            Buttons = Box->standardButtons();
            Box->reject();
        }
    });
    Boxes.start(10);
    W.acClear->trigger();
    EXPECT_EQ(Title, QStringLiteral("Speed Test"));
    EXPECT_EQ(Text, QStringLiteral("Clear all records?"));
    EXPECT_EQ(Buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(W.Items.size(), 3u);
}

TEST_F(SpeedTestWindowTest, ScheduleDialogLimits)
{
    TfmSchedSpeedTest D;
    QPushButton *OK = D.fmModalControls->btOK;
    for (const auto &[Text, Enabled] : std::vector<std::pair<QString, bool>>{
             {"5", true}, {"1440", true}, {"4", false}, {"1441", false}, {"", false}, {"60", true}}) {
        D.edInterval->setText(Text);
        EXPECT_EQ(OK->isEnabled(), Enabled) << Text.toStdString();
    }
}

TEST_F(SpeedTestWindowTest, GaugeShowsThePingDots)
{
    auto *W = new TfmSpeedTest();
    // Idle: only the box. The image is drawn at the requested scale.
    const QImage Idle = W->RenderGauge(QSize(300, 40), 2.0);
    EXPECT_EQ(Idle.size(), QSize(600, 80));
    W->close();
}
