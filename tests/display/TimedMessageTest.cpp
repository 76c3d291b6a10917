// Timed messages: the countdown, one window per class (subclasses block their
// base, not the other way round), the shutdown's cancel (also while a modal
// dialog is open) and the quota reminder's choices.
#include "Readiness.h"
#include "display/GUI.TimedMessage.h"
#include "display/GUI.TimedMessagePostpone.h"
#include "display/GUI.TimedMessageShutdown.h"
#include "engine/Core.Settings.h"
#include "tests/engine/TempDatabase.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

using namespace flowtally;

namespace {

void CloseAllMessages()
{
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *M = qobject_cast<TfmTimedMessage *>(W))
            M->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class TimedMessageTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        CloseAllMessages();
        TfmTimedMessagePostpone::Now = [] { return DayTime::now(); };
    }
};

} // namespace

TEST_F(TimedMessageTest, CountsDownFromTheGivenSecondsAndClosesAtZero)
{
    int Closed = 0;
    TfmTimedMessage *M = TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("Hello <b>"), [&](TfmTimedMessage *) { ++Closed; });
    ASSERT_NE(M, nullptr);
    EXPECT_EQ(M->lbCountDown->text(), QStringLiteral("60 s"));
    EXPECT_EQ(M->lbInfo->text(), QStringLiteral("Hello <b>"));
    EXPECT_EQ(M->lbInfo->textFormat(), Qt::PlainText);
    EXPECT_EQ(M->windowTitle(), QStringLiteral("Flowtally Notification"));
    EXPECT_TRUE(M->windowFlags() & Qt::WindowStaysOnTopHint);
    for (int i = 0; i < 59; ++i)
        M->tmCountdownTimer();
    EXPECT_TRUE(M->isVisible());
    EXPECT_EQ(Closed, 0);
    M->tmCountdownTimer();
    EXPECT_FALSE(M->isVisible());
    EXPECT_EQ(Closed, 1);
}

// A message that comes while a modal dialog is open shows at once, with its
// whole countdown, and blocks its class as any open one does.
TEST_F(TimedMessageTest, ShowsAtOnceWhileAModalDialogIsOpen)
{
    QDialog Box;
    Box.setWindowModality(Qt::ApplicationModal);
    Box.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &Box);
    TfmTimedMessage *M = TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("failed"));
    ASSERT_NE(M, nullptr);
    EXPECT_TRUE(M->isVisible());
    EXPECT_TRUE(M->tmCountdown->isActive());
    EXPECT_EQ(M->lbCountDown->text(), QStringLiteral("60 s"));
    EXPECT_EQ(M->lbInfo->text(), QStringLiteral("failed"));
    EXPECT_EQ(TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("again")), nullptr);
    EXPECT_TRUE(Box.isVisible());
}

// A shutdown warning that comes while a modal dialog is open answers the
// user: its Cancel takes a click from the window system (which a modal
// dialog keeps from every other window), and the dialog stays open.
TEST_F(TimedMessageTest, ShutdownCanBeCancelledWhileAModalDialogIsOpen)
{
    for (const bool Nested : {false, true}) {
        SCOPED_TRACE(Nested ? "a dialog over a dialog" : "one dialog");
        QDialog Box;
        Box.setWindowModality(Qt::ApplicationModal);
        Box.show();
        QDialog Inner(&Box);
        if (Nested) {
            Inner.setWindowModality(Qt::ApplicationModal);
            Inner.show();
        }
        ASSERT_TRUE(QApplication::activeModalWidget());
        std::optional<bool> Seen;
        auto *M = TfmTimedMessageShutdown::ShowTimedMessage(60, QStringLiteral("Warning"), [&](TfmTimedMessage *S) {
            Seen = static_cast<TfmTimedMessageShutdown *>(S)->Cancelled;
        });
        ASSERT_NE(M, nullptr);
        ASSERT_TRUE(M->isVisible());
        QWindow *Window = M->windowHandle();
        ASSERT_NE(Window, nullptr);
        const QPoint At = M->btCancel->mapTo(M, M->btCancel->rect().center());
        QTest::mouseClick(Window, Qt::LeftButton, Qt::NoModifier, At);
        ASSERT_TRUE(Seen.has_value()) << "the click did not reach Cancel";
        EXPECT_TRUE(*Seen);
        EXPECT_TRUE(Box.isVisible());
        EXPECT_EQ(Box.result(), 0);
        CloseAllMessages();
    }
}

TEST_F(TimedMessageTest, OneWindowPerClassAndItsSubclasses)
{
    ASSERT_NE(TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("a")), nullptr);
    // A second plain message is dropped, not queued.
    EXPECT_EQ(TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("b")), nullptr);
    // An open plain message blocks neither subclass.
    auto *Shutdown = TfmTimedMessageShutdown::ShowTimedMessage(60, QStringLiteral("c"));
    ASSERT_NE(Shutdown, nullptr);
    EXPECT_EQ(TfmTimedMessageShutdown::ShowTimedMessage(60, QStringLiteral("d")), nullptr);
    CloseAllMessages();
    // An open shutdown warning blocks plain messages but not the quota reminder.
    test::TempDatabase Db;
    ASSERT_NE(TfmTimedMessageShutdown::ShowTimedMessage(60, QStringLiteral("e")), nullptr);
    EXPECT_EQ(TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("f")), nullptr);
    EXPECT_NE(TfmTimedMessagePostpone::ShowTimedMessage(60, QStringLiteral("g")), nullptr);
    CloseAllMessages();
    // Once closed, the next one shows.
    EXPECT_NE(TfmTimedMessage::ShowTimedMessage(60, QStringLiteral("h")), nullptr);
}

TEST_F(TimedMessageTest, ShutdownIsCancelledOnlyByItsButton)
{
    struct Case { bool ByButton; bool RunOut; bool Cancelled; };
    for (const Case C : {Case{true, false, true}, Case{false, false, false}, Case{false, true, false}}) {
        std::optional<bool> Seen;
        auto *M = TfmTimedMessageShutdown::ShowTimedMessage(2, QStringLiteral("Warning"), [&](TfmTimedMessage *S) {
            Seen = static_cast<TfmTimedMessageShutdown *>(S)->Cancelled;
        });
        ASSERT_NE(M, nullptr);
        if (C.ByButton)
            M->btCancel->click();
        else if (C.RunOut)
            M->tmCountdownTimer(), M->tmCountdownTimer();
        else
            M->close();
        ASSERT_TRUE(Seen.has_value());
        EXPECT_EQ(*Seen, C.Cancelled);
        CloseAllMessages();
    }
}

TEST_F(TimedMessageTest, QuotaReminderSizeListFollowsTheThreshold)
{
    test::TempDatabase Db;
    struct Case { int Threshold; QStringList Items; };
    // A stored threshold below 0 (written from outside) offers the steps
    // down to 5 %, as a threshold of 0 does, not a list without end.
    QStringList AllSteps;
    for (int V = 5; V <= 100; V += 5)
        AllSteps << QStringLiteral("%1%").arg(V);
    for (const Case &C : {Case{80, {"85%", "90%", "95%", "100%"}}, Case{95, {"100%"}}, Case{100, {"100%"}},
                          Case{120, {"100%"}}, Case{0, AllSteps}, Case{-1000, AllSteps},
                          Case{std::numeric_limits<int>::min(), AllSteps}}) {
        Settings().QuotaNotifyThreshold = C.Threshold;
        TfmTimedMessagePostpone M;
        QStringList Items;
        for (int i = 0; i < M.cmbRemindSize->count(); ++i)
            Items << M.cmbRemindSize->itemText(i);
        EXPECT_EQ(Items, C.Items) << C.Threshold;
        EXPECT_EQ(M.cmbRemindSize->currentIndex(), 0);
    }
}

TEST_F(TimedMessageTest, QuotaReminderStoresTheChoiceWhenClosed)
{
    test::TempDatabase Db;
    const DayTime Now = DayTime::fromDateTime(QDate(2026, 3, 14), QTime(10, 0));
    TfmTimedMessagePostpone::Now = [Now] { return Now; };
    Settings().QuotaFields().Kind = 2; // monthly
    Settings().MonthStartsOn = 1;
    Settings().QuotaNotifyThreshold = 80;

    // Untouched: the pre-selected hour.
    Settings().QuotaReminderType = 0;
    auto *M = TfmTimedMessagePostpone::ShowTimedMessage(60, QStringLiteral("q"));
    ASSERT_NE(M, nullptr);
    M->close();
    EXPECT_NEAR(Settings().QuotaNextNotify.value(), Now.value() + 1.0 / 24, 1e-9);
    CloseAllMessages();

    // Never in this period: the end of the billing month's last day.
    M = TfmTimedMessagePostpone::ShowTimedMessage(60, QStringLiteral("q"));
    M->cmbRemindTime->setCurrentIndex(4);
    M->close();
    QString Caption;
    DayTime From, To;
    Settings().GetPeriod(Caption, 3, From, To);
    EXPECT_EQ(Settings().QuotaNextNotify.toDateTime(), QDateTime(To.date(), QTime(23, 59, 59, 999)));
    EXPECT_EQ(To.date().addDays(1).day(), 1);
    CloseAllMessages();

    // A size choice: now, type 1, the new threshold; saved.
    Settings().QuotaReminderType = 1;
    M = TfmTimedMessagePostpone::ShowTimedMessage(60, QStringLiteral("q"));
    EXPECT_TRUE(M->rbRemindSize->isChecked());
    M->cmbRemindSize->setCurrentIndex(2);
    M->close();
    EXPECT_EQ(Settings().QuotaReminderType, 1);
    EXPECT_EQ(Settings().QuotaNotifyThreshold, 95);
    EXPECT_NEAR(Settings().QuotaNextNotify.value(), Now.value(), 1e-9);
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'QuotaNotifyThreshold'")),
              QStringLiteral("95"));
}

// A message wraps, never between a number and the unit after it; other
// blanks stay places to break.
TEST_F(TimedMessageTest, KeepsNumbersWithTheirUnits)
{
    const struct
    {
        const char *Text, *Shown;
    } Cases[] = {
        {"Your quota has reached 500 MB (100%).", "Your quota has reached 500\u00A0MB (100%)."},
        {"Type: Per Day, Hours: On/Off-peak, Traffic: All traffic, 0/0 MB", "Type: Per Day, Hours: On/Off-peak, Traffic: All traffic, 0/0\u00A0MB"},
        {"\u25B2 1.5 KB\t\u25BC 12,345 GB", "\u25B2 1.5\u00A0KB\t\u25BC 12,345\u00A0GB"},
        {"Last 24 hours", "Last 24\u00A0hours"},
        {"1 2 / 3 (4)", "1 2 / 3 (4)"},
        {"the data of new1 and of PC2 are not stored", "the data of new1 and of PC2 are not stored"},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Text);
        TfmTimedMessage *M = TfmTimedMessage::ShowTimedMessage(60, QString::fromUtf8(Case.Text));
        ASSERT_NE(M, nullptr);
        EXPECT_EQ(M->lbInfo->text(), QString::fromUtf8(Case.Shown));
        CloseAllMessages();
    }
}
