// The speed test window against the local stand-in service, end to end: it
// shows the client and server the service names, runs ping, upload and
// download with live rates in its gauge, and the result lands in SPEEDTEST
// and at the top of the window's history with its stars.
#include "tools/GUI.SpeedTest.h"

#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/TempDatabase.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/LocalService.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Real time running ten times faster: each stage ends after its first pass.
uint64_t TenfoldTick()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return 1000000 + uint64_t(timer.elapsed()) * 10;
}

} // namespace

TEST(SpeedTestWindowRun, RunsAgainstTheLocalServiceAndKeepsTheResult)
{
    test::TempDatabase Db;
    FreeSettings();
    test::LocalService Service(1000000);
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    SetTickSource(TenfoldTick);
    SetSpeedTestService(Service.Service());
    FreeAutoSpeedTest();

    auto *W = new TfmSpeedTest();
    W->AskRetry = [](const QString &) { return false; };
    W->show();
    EXPECT_TRUE(W->Items.empty());
    ASSERT_TRUE(test::WaitUntil([&] { return AutoSpeedTest().Ready; }, test::kReadyMs));
    QCoreApplication::processEvents();
    EXPECT_TRUE(W->ConnInfo->Line1().contains(QStringLiteral("192.0.2.7 Example Net"))) << W->ConnInfo->Line1().toStdString();
    EXPECT_TRUE(W->ConnInfo->Line2().contains(QStringLiteral("Amsterdam NL"))) << W->ConnInfo->Line2().toStdString();
    const QString StartText = W->acStart->text();
    // The window's actions follow the test on its state timer.
    ASSERT_TRUE(test::WaitUntil([&] { return W->acStart->isEnabled(); }, test::kReadyMs));
    W->acStart->trigger();
    EXPECT_NE(W->acStart->text(), StartText); // now it stops the test
    // The gauge follows the stages; a live rate shows during the transfers.
    bool SawTransfer = false;
    ASSERT_TRUE(test::WaitUntil([&] {
        const uint8_t Stage = AutoSpeedTest().Stage;
        if ((Stage == 2 || Stage == 3) && AutoSpeedTest().CurrentRate > 0)
            SawTransfer = true;
        return !AutoSpeedTest().Busy;
    }, 90000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(SawTransfer);
    EXPECT_EQ(W->acStart->text(), StartText);

    // Stored once, and shown first in the history; being the only result it
    // is the best one, so its bars fill their cells.
    EXPECT_EQ(test::TempDatabase::Rows("SELECT COUNT(*), AVG_IN > 0, AVG_OUT > 0, LOCATION FROM SPEEDTEST"),
              QStringList{"1|1|1|Amsterdam"});
    ASSERT_EQ(W->Items.size(), 1u);
    EXPECT_EQ(W->TopAvgIn, W->Items[0]->AvgIn);
    const QStringList Cells = W->stSpeedTest->CopyRowsText(false).split('\t');
    ASSERT_EQ(Cells.size(), 5) << W->stSpeedTest->CopyRowsText(false).toStdString();
    EXPECT_FALSE(Cells[2].isEmpty());
    EXPECT_FALSE(Cells[3].isEmpty());
    EXPECT_TRUE(Cells[4].contains(QChar(0x2605)));

    W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FreeAutoSpeedTest();
    SetTickSource(nullptr);
    SetSpeedTestService({});
    FreeSettings();
}
