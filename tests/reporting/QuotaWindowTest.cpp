// The quota window, its drawing and the quota set-up dialog.
#include "reporting/GUI.Quota.h"

#include "display/GUI.ModalButtonsFrame.h"
#include "display/GUI.Colors.h"
#include "display/ModalHelper.h"
#include "engine/Core.Formatter.h"
#include "engine/General.Math.h"
#include "reporting/GUI.QuotaModify.h"
#include "reporting/UsageFixture.h"
#include "display/GUI.PassPrompt.h"
#include "Readiness.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// Adds nothing to the fixture; the derived name only gives these tests a suite of their own. They
// set up state through the fixture's Settings() and Quota(), then read the result back from
// widgets, from an image drawn by Render() or from the CONFIG table.
class QuotaWindowTest : public test::UsageFixture
{
};

// Where the bar of a row (of Rows) is probed, at Fraction of its width.
QPoint BarProbe(const QImage &Image, int Row, int Rows, double Fraction, int Margin)
{
    // The bars take the left 60% of the image less a margin at both ends, and the rows share the
    // height equally. With a 600x300 image, a margin of 10 and 2 rows, the bar is 340 wide;
    // fraction 0.15 of row 0 gives x = 10 + 51 = 61 and y = 75. Must follow the layout of the
    // drawing, or the probes miss the bars.
    const int Width = static_cast<int>(Image.width() * 0.6) - 2 * Margin;
    const int Top = Image.height() * Row / Rows, Bottom = Image.height() * (Row + 1) / Rows;
    return QPoint(Margin + static_cast<int>(Width * Fraction), (Top + Bottom) / 2);
}

// Draws each case into an image and compares single pixels at 15% and 85% of a bar. Two probes are
// enough to tell empty, half-full and full bars apart, without depending on the exact pixel where
// the fill ends.
TEST_F(QuotaWindowTest, BarsFillByUse)
{
    const TSettings &S = Settings();
    const QColor Recv = ColorToQColor(S.RecvColor), Send = ColorToQColor(S.SendColor);
    const QColor RecvEmpty = ColorToQColor(DarkenColor(S.RecvColor, 45));
    const QColor SendEmpty = ColorToQColor(DarkenColor(S.SendColor, 45));
    struct Case
    {
        bool Peak;
        quint64 Used; // of 1000
        // Whether the fill reaches the probes at 0.15 and 0.85. 500 of 1000 ends at 0.5, so only
        // the left one is filled; 1100 of 1000 fills the bar to its end.
        bool LeftFilled, RightFilled;
    };
    TQuotaInfo Info;
    // Scaled with the widget's own DPI, so that the probes also fit on a screen that is not at 96
    // DPI.
    const int Margin = ScaleToDpi(10, Info.logicalDpiX());
    for (const Case &C : {Case{false, 0, false, false}, Case{false, 500, true, false}, Case{false, 1100, true, true},
                          Case{true, 0, false, false}, Case{true, 500, true, false}, Case{true, 1100, true, true}}) {
        // The one widget serves all cases, so its values are reset before each of them.
        Info.Values = {};
        Info.Values.PeakMode = C.Peak;
        Info.Values.Kind = 2;
        Info.Values.OnPeakAllowance = Info.Values.OffPeakAllowance = 1000;
        // Both counters get the same use, so in peak mode the first two rows share one
        // expectation.
        Info.Values.UsedOnPeak = Info.Values.UsedOffPeak = C.Used;
        Info.Values.DateFrom = DayTime::fromDate(QDate(2026, 11, 1));
        Info.Values.DateTo = DayTime::fromDate(QDate(2026, 11, 30));
        Info.Values.Now = DayTime::fromDateTime(QDate(2026, 11, 16), QTime(12, 0));
        const QImage Image = Info.Render(QSize(600, 300), 1.0);
        // On/off-peak has a bar for each allowance and then the period bar; a flat rate has one
        // allowance bar and the period bar. The period bar is therefore in row Rows - 1 either
        // way.
        const int Rows = C.Peak ? 3 : 2;
        const auto Pixel = [&](int Row, double Fraction) {
            return QColor(Image.pixel(BarProbe(Image, Row, Rows, Fraction, Margin)));
        };
        const std::string Name = (C.Peak ? "peak " : "flat ") + std::to_string(C.Used);
        EXPECT_EQ(Pixel(0, 0.15), C.LeftFilled ? Recv : RecvEmpty) << Name;
        EXPECT_EQ(Pixel(0, 0.85), C.RightFilled ? Recv : RecvEmpty) << Name;
        if (C.Peak) {
            EXPECT_EQ(Pixel(1, 0.15), C.LeftFilled ? Send : SendEmpty) << Name;
            EXPECT_EQ(Pixel(1, 0.85), C.RightFilled ? Send : SendEmpty) << Name;
        }
        // The period bar: 14 of 29 days gone, filled on the left only, in
        // the text colour on the text colour darkened.
        EXPECT_EQ(Pixel(Rows - 1, 0.15), ColorToQColor(S.TextColor)) << Name;
        EXPECT_EQ(Pixel(Rows - 1, 0.85), ColorToQColor(DarkenColor(S.TextColor, 45))) << Name;
        // Background and frame.
        EXPECT_EQ(QColor(Image.pixel(Image.width() - 5, 5)), ColorToQColor(S.BackColor)) << Name;
        // x = 0 is the frame itself; the probe before it lies just inside the top right corner,
        // clear of frame and bars.
        EXPECT_EQ(QColor(Image.pixel(0, 150)), ColorToQColor(S.TextColor)) << Name;
    }
    // An allowance of 0: an empty (darkened) bar and no used text.
    for (const bool Peak : {false, true}) {
        // Only the mode, the allowances and the use change here; the period and the kind stay as
        // the last case above left them.
        Info.Values.PeakMode = Peak;
        Info.Values.OnPeakAllowance = Info.Values.OffPeakAllowance = 0;
        Info.Values.UsedOnPeak = Info.Values.UsedOffPeak = 50;
        const QImage Image = Info.Render(QSize(600, 300), 1.0);
        const int Rows = Peak ? 3 : 2;
        for (const double At : {0.15, 0.85}) {
            EXPECT_EQ(QColor(Image.pixel(BarProbe(Image, 0, Rows, At, Margin))), RecvEmpty) << Peak << " at " << At;
            if (Peak) {
                EXPECT_EQ(QColor(Image.pixel(BarProbe(Image, 1, Rows, At, Margin))), SendEmpty) << " at " << At;
            }
        }
    }
    // Without an allowance there is no percentage to give, so the text stays empty whatever the
    // use.
    for (const quint64 Used : {0ull, 50ull, 3ull << 20})
        EXPECT_EQ(TQuotaInfo::UsedText(Used, 0), QString());
}

TEST_F(QuotaWindowTest, TextsAndDayCounts)
{
    // Only the ending and the " of " are checked, which leaves the formatting of the two amounts
    // open.
    const QString Quarter = TQuotaInfo::UsedText(2684354560ull, 10737418240ull); // 2.5 GB of 10 GB
    EXPECT_TRUE(Quarter.endsWith(QStringLiteral(" (25%)"))) << Quarter.toStdString();
    EXPECT_TRUE(Quarter.contains(QStringLiteral(" of "))) << Quarter.toStdString();
    // The percentage goes past 100, unlike the bar, which stops at full.
    EXPECT_TRUE(TQuotaInfo::UsedText(1500, 1000).endsWith(QStringLiteral(" (150%)")));

    // A period that ends on the 30th: 2 days left on the 29th, 1 on the 30th.
    const DayTime From = DayTime::fromDate(QDate(2026, 11, 1)), To = DayTime::fromDate(QDate(2026, 11, 30));
    struct Case
    {
        QDateTime Now;
        // Total is the difference of the two dates, 30 - 1 = 29. In the first two cases Elapsed is
        // Total - Left: 29 - 2 = 27 and 29 - 1 = 28. In the third that would be 29 - 31 = -2, and
        // the expected 1 shows the lower bound.
        int Total, Left, Elapsed;
    };
    for (const Case &C : {Case{QDateTime(QDate(2026, 11, 29), QTime(15, 0)), 29, 2, 27},
                          Case{QDateTime(QDate(2026, 11, 30), QTime(8, 0)), 29, 1, 28},
                          Case{QDateTime(QDate(2026, 11, 1), QTime(0, 0)), 29, 31, 1}}) {
        int Total = 0, Left = 0, Elapsed = 0;
        TQuotaInfo::PeriodDays(From, To, DayTime::fromDateTime(C.Now), Total, Left, Elapsed);
        EXPECT_EQ(Total, C.Total);
        EXPECT_EQ(Left, C.Left) << C.Now.toString().toStdString();
        EXPECT_EQ(Elapsed, C.Elapsed);
    }
    // Day and last-hours quotas: the quota's period text alone, the period
    // bar full (the period is today).
    TQuotaInfo::TValues V;
    V.PeriodText = QStringLiteral("Nov 2026");
    V.DateFrom = From;
    V.DateTo = To;
    V.Now = DayTime::fromDateTime(QDate(2026, 11, 29), QTime(15, 0));
    for (int Kind : {0, 3}) {
        V.Kind = Kind;
        EXPECT_EQ(TQuotaInfo::PeriodText(V), QStringLiteral("Nov 2026"));
    }
    V.Kind = 2;
    EXPECT_EQ(TQuotaInfo::PeriodText(V), QStringLiteral("Nov 2026 (2 days left)"));
    int Total = 0, Left = 0, Elapsed = 0;
    // From and To are the same day, a difference of 0, yet both Total and Elapsed are expected to
    // be 1: the bar's share is 1/1, and there is no division by zero.
    TQuotaInfo::PeriodDays(V.Now.dateOnly(), V.Now.dateOnly(), V.Now, Total, Left, Elapsed);
    EXPECT_EQ(Total, 1);
    EXPECT_EQ(Elapsed, 1);
}

TEST_F(QuotaWindowTest, WindowShowsTheQuotaAndStoresTheReminder)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    TQuota &Q = Quota();
    Q.Kind = 0; // per day
    Q.Hours = 0;
    Q.Traffic = 0;
    Q.Unit = 0; // MB
    Q.OnPeakAllowance = 10;
    // Half of it used today (the quota's period follows the real date), part
    // of it still pending: the window saves it first.
    Record(Eth0, User, DayTime::now(), 4 << 20, 0);
    // 4 MB recorded and 1 MB pending make the 5 MB expected below; without the save the window
    // would show 4.
    Eth0->SetPending(1 << 20, 0);
    Settings().QuotaNotifyEnabled = false;
    Settings().QuotaNotifyThreshold = 75;

    // A plain pointer, because the moment of deletion is part of the test: the reminder is stored
    // by it.
    auto *W = new TfmQuota();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("My Quota"));
    // The header wraps, never between a number and its unit.
    EXPECT_EQ(W->lbQuotaInfo->text(), QString(Q.GetDescription()).replace(QStringLiteral("10 MB"), QStringLiteral("10\u00A0MB")));
    EXPECT_TRUE(W->lbQuotaInfo->text().endsWith(QStringLiteral(", 10\u00A0MB")));
    EXPECT_TRUE(W->lbQuotaInfo->font().bold());
    EXPECT_FALSE(W->cbQuotaNotify->isChecked());
    EXPECT_EQ(W->seThreshold->value(), 75);
    EXPECT_EQ(W->Info->Values.UsedOnPeak, 5u << 20);
    // The quota holds 10 in its unit (MB), while the window's values are in bytes.
    EXPECT_EQ(W->Info->Values.OnPeakAllowance, 10u << 20);
    const QImage Image = W->Info->Render(QSize(600, 300), 1.0);
    const int Margin = ScaleToDpi(10, W->logicalDpiX());
    // 5 of 10 MB ends the fill at 0.5, between the probes at 0.3 and 0.7.
    EXPECT_EQ(QColor(Image.pixel(BarProbe(Image, 0, 2, 0.3, Margin))), ColorToQColor(Settings().RecvColor));
    EXPECT_EQ(QColor(Image.pixel(BarProbe(Image, 0, 2, 0.7, Margin))),
              ColorToQColor(DarkenColor(Settings().RecvColor, 45)));

    // The reminder takes effect when the window goes.
    W->cbQuotaNotify->setChecked(true);
    W->seThreshold->setValue(85);
    // Still the old threshold: editing the fields alone must not touch the settings.
    EXPECT_EQ(Settings().QuotaNotifyThreshold, 75);
    delete W;
    EXPECT_TRUE(Settings().QuotaNotifyEnabled);
    EXPECT_EQ(Settings().QuotaNotifyThreshold, 85);
    // The new value has to reach the database too, not just the settings in memory.
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'QuotaNotifyThreshold'")),
              QStringLiteral("85"));
}

// With two screens, the window opens centred on the primary one, also
// while the pointer is on the other (a child process on two offscreen
// screens side by side).
TEST(QuotaWindowScreens, OpensCentredOnThePrimaryScreen)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    QFile Config(Dir.filePath(QStringLiteral("screens.json")));
    ASSERT_TRUE(Config.open(QIODevice::WriteOnly));
    Config.write(R"({"screens": [
        {"name": "primary", "x": 0, "y": 0, "width": 1000, "height": 700, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "second", "x": 1000, "y": 0, "width": 1600, "height": 1200, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Closed before the child starts, so that the whole text is on disk when Qt reads it there.
    Config.close();
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    // Qt picks its platform and screens when the application object is created, so this process
    // cannot change its own; hence the child.
    Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + Config.fileName());
    Env.insert(QStringLiteral("FLOWTALLY_TEST_TWO_SCREENS"), QStringLiteral("1"));
    QString Output;
    EXPECT_TRUE(test::RunChildTest(Env, QStringLiteral("QuotaWindowTest.DISABLED_OnTwoScreens"), test::kReadyMs, &Output))
        << Output.toStdString();
}

// The DISABLED_ prefix keeps it out of a normal run. The variable checked first also skips it when
// disabled tests are run in a process without the two screens.
TEST_F(QuotaWindowTest, DISABLED_OnTwoScreens)
{
    if (qEnvironmentVariableIsEmpty("FLOWTALLY_TEST_TWO_SCREENS"))
        GTEST_SKIP() << "runs only as the child process of QuotaWindowScreens";
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    const QRect Primary = QGuiApplication::primaryScreen()->availableGeometry();
    // Makes sure the screen file took effect; otherwise the centring would be checked against some
    // other screen.
    ASSERT_EQ(Primary, QRect(0, 0, 1000, 700));
    // The second screen covers x from 1000 to 2599, so this point is on it.
    QCursor::setPos(1800, 600);
    ASSERT_EQ(QGuiApplication::screenAt(QCursor::pos()), QGuiApplication::screens().at(1));
    auto *W = new TfmQuota();
    const QPoint Offset = W->geometry().center() - Primary.center();
    // Allows for rounding: halving an odd width or height can move the centre by a pixel on each
    // axis.
    EXPECT_LE(Offset.manhattanLength(), 2) << W->geometry().x() << "," << W->geometry().y();
    delete W;
}

TEST_F(QuotaWindowTest, SetupChangesTheTermsThroughTheDialog)
{
    Quota().OnPeakAllowance = 10;
    auto W = std::make_unique<TfmQuota>();
    // Set up before the click, which returns only when the dialog has closed. The handler fills in
    // the dialog and accepts it from inside.
    test::WhenModal<TfmQuotaModify>([](TfmQuotaModify *D) {
        EXPECT_EQ(D->GetOnPeakAllowance(), 10u);
        D->SetQuotaKind(2);
        D->SetQuotaHours(true);
        D->SetQuotaTraffic(1);
        D->SetQuotaUnit(1);
        D->SetOnPeakAllowance(20);
        D->SetOffPeakAllowance(30);
        D->accept();
    });
    W->btSetup->click();
    const TQuota &Q = Quota();
    EXPECT_EQ(Q.Kind, 2);
    EXPECT_EQ(Q.Hours, 1);
    EXPECT_EQ(Q.Traffic, 1);
    EXPECT_EQ(Q.Unit, 1);
    EXPECT_EQ(Q.OnPeakAllowance, 20u);
    EXPECT_EQ(Q.OffPeakAllowance, 30u);
    // On/off-peak shows both allowances before the unit, where a flat rate shows one.
    EXPECT_TRUE(W->lbQuotaInfo->text().endsWith(QStringLiteral(", 20/30\u00A0GB"))) << W->lbQuotaInfo->text().toStdString();
    EXPECT_TRUE(W->Info->Values.PeakMode);

    // Behind a password: a cancelled prompt changes nothing, says nothing.
    Settings().SetUserPass(QStringLiteral("secret"));
    test::WhenModal<TfmPassPrompt>([](TfmPassPrompt *P) { P->reject(); });
    W->btSetup->click();
    EXPECT_EQ(Quota().Kind, 2);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(QuotaWindowTest, SetupDialogFieldsAndGetters)
{
    // Set before the dialog is built, since the fourth kind's text contains the number of hours.
    Settings().SlidingWindowHours = 48;
    TfmQuotaModify D;
    EXPECT_EQ(D.windowTitle(), QStringLiteral("Set up Quota"));
    EXPECT_EQ(D.cmbQuotaKind->itemText(3), QStringLiteral("Last 48 hours"));
    // Flat rate: one edit, "Allowance"; on/off-peak: two, "Peak allowance".
    D.SetQuotaHours(false);
    // isHidden() rather than isVisible(): the dialog is never shown, so isVisible() would be false
    // for both edits.
    EXPECT_TRUE(D.leOffPeakAllowance->isHidden());
    EXPECT_EQ(D.lbOnPeakAllowance->text(), QStringLiteral("Allowance"));
    D.cmbQuotaHours->setCurrentIndex(1);
    EXPECT_FALSE(D.leOffPeakAllowance->isHidden());
    EXPECT_EQ(D.lbOnPeakAllowance->text(), QStringLiteral("Peak allowance"));
    // Values outside the lists leave them as they are.
    D.SetQuotaKind(1);
    // A valid value goes in first, so that a rejected one can be told from a reset to the first
    // entry: after 1 and then 7, the kind must still be 1.
    D.SetQuotaKind(7);
    D.SetQuotaTraffic(2);
    D.SetQuotaTraffic(-1);
    D.SetQuotaUnit(2);
    D.SetQuotaUnit(3);
    EXPECT_EQ(D.GetQuotaKind(), 1);
    EXPECT_EQ(D.GetQuotaTraffic(), 2);
    EXPECT_EQ(D.GetQuotaUnit(), 2);
    EXPECT_TRUE(D.GetQuotaHours());
    // Only whole numbers from 0 to 4294967295 (32 bits) count, with spaces around them ignored;
    // letters, fractions, a minus sign or one more than the maximum all give 0.
    for (const auto &[Text, Value] : {std::pair{"abc", 0u}, {"12.5", 0u}, {"-3", 0u}, {"4294967295", 4294967295u},
                                      {"4294967296", 0u}, {" 250 ", 250u}}) {
        D.leOnPeakAllowance->setText(QString::fromLatin1(Text));
        EXPECT_EQ(D.GetOnPeakAllowance(), Value) << Text;
    }
}

} // namespace
