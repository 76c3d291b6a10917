#include "reporting/GUI.UsageChart.h"

#include "engine/Core.Settings.h"
#include "engine/OSUtil.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Plain colours for probing: white ground, black text, red received, blue sent.
class UsageChartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TSettings &s = Settings();
        saved[0] = s.BackColor;
        saved[1] = s.TextColor;
        saved[2] = s.RecvColor;
        saved[3] = s.SendColor;
        s.BackColor = RGBColor(255, 255, 255);
        s.TextColor = RGBColor(0, 0, 0);
        s.RecvColor = RGBColor(220, 0, 0);
        s.SendColor = RGBColor(0, 0, 220);
    }
    void TearDown() override
    {
        TSettings &s = Settings();
        s.BackColor = saved[0];
        s.TextColor = saved[1];
        s.RecvColor = saved[2];
        s.SendColor = saved[3];
    }

    static QImage Render(TUsageChart &Chart)
    {
        QImage image(Chart.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        Chart.PaintTo(painter);
        painter.end();
        return image;
    }

    // Pixels of a column that are mostly red resp. mostly blue.
    static std::pair<int, int> RedBlue(const QImage &Image, int X)
    {
        int red = 0, blue = 0;
        for (int y = 0; y < Image.height(); ++y) {
            const QColor c = Image.pixelColor(X, y);
            if (c.red() > c.blue() + 60 && c.red() > c.green() + 60)
                ++red;
            else if (c.blue() > c.red() + 60 && c.blue() > c.green() + 60)
                ++blue;
        }
        return {red, blue};
    }

    TColor saved[4] = {};
};

TEST_F(UsageChartTest, AxisStepsAreOneTwoOrFiveTimesAPowerOfTen)
{
    const struct
    {
        uint64_t maxValue;
        int lines;
        uint64_t step;
        int gridLines;
        uint64_t top;
    } cases[] = {
        {345, 1, 500, 1, 500},
        {1000, 1, 1000, 1, 1000},
        {1001, 1, 2000, 1, 2000},
        {3450, 10, 500, 7, 3500},         // 345 a line: 500 steps, 7 of them
        {2500, 10, 500, 5, 2500},         // 250 a line
        {10000, 10, 1000, 10, 10000},
        {1048576, 5, 500000, 3, 1500000}, // 209715.2 -> 500000
        {36000000000ull, 4, 10000000000ull, 4, 40000000000ull}, // 9 G a line reads 10, 20, 30, 40
        {18000000000ull, 4, 5000000000ull, 4, 20000000000ull},  // 4.5 G a line reads 5, 10, 15, 20
        {7, 3, 5, 2, 10},                 // 2.33 -> 5
        {1, 1, 1, 1, 1},                  // a single unit
        {1, 4, 0, 0, 0},                  // 0.25 -> 0.5 rounds to the even 0
        {2, 4, 0, 0, 0},                  // 0.5 rounds to the even 0
        {3, 4, 1, 3, 3},                  // 0.75 -> 1
        {5000, 0, 0, 0, 5000},            // no room for a grid line
        {0, 5, 0, 0, 0},
        {UINT64_MAX, 7, 5000000000000000000ull, 4, UINT64_MAX}, // the top saturates
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.maxValue) + " / " + std::to_string(c.lines));
        const TUsageChart::TAxis axis = TUsageChart::ComputeAxis(c.maxValue, c.lines);
        EXPECT_EQ(axis.Step, c.step);
        EXPECT_EQ(axis.Lines, c.gridLines);
        EXPECT_EQ(axis.Max, c.top);
        EXPECT_GE(axis.Max, axis.Lines ? c.maxValue : 0u);
    }
}

TEST_F(UsageChartTest, BinaryCountsLandOnTheDecimalGridAndBack)
{
    TUsageChart chart;
    EXPECT_EQ(chart.ToDecimalScale(1048576), 1000000u);
    EXPECT_EQ(chart.ToBinaryScale(1000000), 1048576u);
    EXPECT_EQ(chart.ToDecimalScale(1024), 1000u);
    EXPECT_EQ(chart.ToDecimalScale(999), 999u);
    EXPECT_EQ(chart.ToDecimalScale(0), 0u);
    EXPECT_EQ(chart.ToBinaryScale(UINT64_MAX), UINT64_MAX); // saturates, no wrap
    chart.RawValues = true;
    EXPECT_EQ(chart.ToDecimalScale(1048576), 1048576u);
    EXPECT_EQ(chart.ToBinaryScale(1000000), 1000000u);
}

TEST_F(UsageChartTest, PagingThroughTenPointsFourAtATime)
{
    TUsageChart chart;
    chart.RawValues = true;
    chart.OnGetValueLabel = [](TUsageChart *, uint64_t, QString &Text) { Text = QStringLiteral("88 KB"); };
    for (int i = 0; i < 10; ++i)
        chart.AddPoint(10 + i, 5, QString::number(i));
    chart.resize(400, 200);
    Render(chart); // measures the axis label
    ASSERT_GT(chart.AxisWidth, 0);
    chart.resize(chart.AxisWidth + 25 + 200 + 20, 200);
    Render(chart);
    ASSERT_EQ(chart.VisibleCount(), 4);
    EXPECT_FALSE(chart.CanScrollLeft);
    EXPECT_TRUE(chart.CanScrollRight);
    EXPECT_EQ(chart.ModeRect.right() + 1, chart.LeftRect.left());
    EXPECT_EQ(chart.LeftRect.right() + 1, chart.RightRect.left());

    chart.Click(chart.RightRect.center());
    Render(chart);
    EXPECT_EQ(chart.FirstVisible(), 4);
    EXPECT_EQ(chart.LastVisible(), 7);
    EXPECT_TRUE(chart.CanScrollLeft);
    EXPECT_TRUE(chart.CanScrollRight);
    chart.Click(chart.RightRect.center());
    Render(chart);
    EXPECT_EQ(chart.FirstVisible(), 8);
    EXPECT_EQ(chart.LastVisible(), 9);
    EXPECT_FALSE(chart.CanScrollRight);
    chart.Click(chart.RightRect.center()); // grey: nothing happens
    EXPECT_EQ(chart.FirstIndex, 8);

    // A refill with fewer points shows the last one alone until paged left.
    chart.Clear();
    for (int i = 0; i < 3; ++i)
        chart.AddPoint(1, 1, QString::number(i));
    Render(chart);
    EXPECT_EQ(chart.FirstVisible(), 2);
    EXPECT_EQ(chart.LastVisible(), 2);
    EXPECT_TRUE(chart.CanScrollLeft);
    chart.Click(chart.LeftRect.center());
    Render(chart);
    EXPECT_EQ(chart.FirstIndex, 4);
    EXPECT_EQ(chart.FirstVisible(), 2);
    chart.Click(chart.LeftRect.center());
    Render(chart);
    EXPECT_EQ(chart.FirstVisible(), 0);
    EXPECT_FALSE(chart.CanScrollLeft);

    // The mode button toggles stacked and regular only; other clicks go to
    // the owner.
    int clicks = 0;
    chart.OnClick = [&](TUsageChart *) { ++clicks; };
    chart.Click(chart.ModeRect.center());
    EXPECT_EQ(chart.Mode(), TUsageChart::cmRegular);
    chart.Click(chart.ModeRect.center());
    EXPECT_EQ(chart.Mode(), TUsageChart::cmStacked);
    chart.SetMode(TUsageChart::cmReceived);
    chart.Click(chart.ModeRect.center());
    EXPECT_EQ(chart.Mode(), TUsageChart::cmReceived);
    EXPECT_EQ(clicks, 0);
    chart.Click(QPoint(5, 100));
    EXPECT_EQ(clicks, 1);
}

TEST_F(UsageChartTest, StackedAndSideBySideBarsProbedAtTwoBars)
{
    TUsageChart chart;
    chart.RawValues = true;
    chart.resize(400, 300);
    chart.AddPoint(1000, 500, QStringLiteral("Mon"));
    chart.AddPoint(500, 1000, QStringLiteral("Tue"));

    QImage image = Render(chart);
    const int left0 = chart.AxisWidth + 30;
    const int left1 = left0 + 50;
    // Stacked: one column holds both colours in the points' proportion.
    auto [r0, b0] = RedBlue(image, left0 + 4);
    auto [r1, b1] = RedBlue(image, left1 + 4);
    EXPECT_GT(b0, 10);
    EXPECT_NEAR(double(r0) / b0, 2.0, 0.25);
    EXPECT_NEAR(double(b1) / r1, 2.0, 0.25);
    EXPECT_NEAR(r0 + b0, r1 + b1, 2);
    // Nothing beyond the second bar.
    EXPECT_EQ(RedBlue(image, left1 + 50 + 4), std::make_pair(0, 0));

    chart.SetMode(TUsageChart::cmRegular);
    image = Render(chart);
    auto [rr0, rb0] = RedBlue(image, left0 + 3);  // received half
    auto [sr0, sb0] = RedBlue(image, left0 + 16); // sent half
    EXPECT_EQ(rb0, 0);
    EXPECT_EQ(sr0, 0);
    EXPECT_NEAR(double(rr0) / sb0, 2.0, 0.25);
    auto [rr1, rb1] = RedBlue(image, left1 + 3);
    auto [sr1, sb1] = RedBlue(image, left1 + 16);
    EXPECT_NEAR(double(sb1) / rr1, 2.0, 0.25);
    EXPECT_NEAR(sb1, rr0, 2); // the two largest values stand equally high
    (void)rb1;
    (void)sr1;
}

TEST_F(UsageChartTest, NothingToDivideByDrawsAnAxisAndNoBars)
{
    TUsageChart chart;
    chart.resize(300, 200);
    // Empty: the bordered background only.
    QImage image = Render(chart);
    EXPECT_EQ(image.pixelColor(0, 100), QColor(0, 0, 0)); // the border
    EXPECT_EQ(image.pixelColor(150, 199), QColor(0, 0, 0));
    EXPECT_EQ(image.pixelColor(150, 100), QColor(255, 255, 255));
    EXPECT_EQ(chart.AxisWidth, 0);

    // All zero, a single point, tiny values under many lines: an axis, no bars.
    for (uint64_t value : {uint64_t(0), uint64_t(1)}) {
        chart.Clear();
        chart.AddPoint(value, 0, QStringLiteral("only"));
        image = Render(chart);
        const int x0 = chart.AxisWidth + 25;
        EXPECT_LT(image.pixelColor(x0, 50).lightness(), 128) << value; // the axis
        if (value == 0) {
            EXPECT_EQ(RedBlue(image, chart.AxisWidth + 34), std::make_pair(0, 0));
        }
    }
    // No room below the top margin: the bordered background, and no bar
    // however large the values.
    chart.Clear();
    chart.AddPoint(1000000, 500000, QStringLiteral("big"));
    chart.resize(300, 30);
    image = Render(chart);
    EXPECT_EQ(image.pixelColor(0, 15), QColor(0, 0, 0));
    EXPECT_EQ(image.pixelColor(299, 15), QColor(0, 0, 0));
    // The first point's bar would stand from the axis on, 25 pixels wide.
    for (int x = chart.AxisWidth + 30; x < chart.AxisWidth + 55; ++x)
        ASSERT_EQ(RedBlue(image, x), std::make_pair(0, 0)) << "column " << x;
}

TEST_F(UsageChartTest, CaptionsFitTheirBoxCutWithAnEllipsisAndNeverReadAlike)
{
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    const int width = 49;
    const struct
    {
        const char *name;
        QStringList captions;
    } cases[] = {
        {"numbered apps", {"App 475", "App 477", "App 47"}},
        {"computers", {"This Computer", "desktop-7Q2LK", "laptop-anna", "laptop-annabel"}},
        {"same start", {"laptop-anna-workstation-01", "laptop-anna-workstation-02"}},
        {"same start and end",
         {"verylongprefix-A-commonsuffixlong", "verylongprefix-B-commonsuffixlong", "verylongprefix-C-commonsuffixlong"}},
        {"words", {"Downloads of the first week", "Downloads of the first weekend"}},
        {"short", {"Mon 12", "Tue 13", "1", ""}},
    };
    for (const auto &c : cases) {
        for (int lines : {1, 2}) {
            const QStringList fitted = TUsageChart::FitCaptions(c.captions, font, width, lines);
            ASSERT_EQ(fitted.size(), c.captions.size()) << c.name;
            for (qsizetype i = 0; i < fitted.size(); ++i) {
                const QString &caption = c.captions[i];
                const QStringList shown = fitted[i].split(QLatin1Char('\n'));
                EXPECT_LE(shown.size(), lines) << c.name << " " << caption.toStdString();
                for (const QString &line : shown) // (a pixel of rounding between the two measures)
                    EXPECT_LE(metrics.horizontalAdvance(line), width + 1) << c.name << " " << line.toStdString();
                // Whole where it fits on a line; cut where it cannot fit the
                // lines; cut only with an ellipsis.
                const int wide = metrics.horizontalAdvance(caption);
                const bool cut = fitted[i].contains(QStringLiteral("…"));
                const auto letters = [](QString Text) { return Text.remove(QLatin1Char(' ')).remove(QLatin1Char('\n')); };
                EXPECT_TRUE(wide > width || fitted[i] == caption) << c.name << " " << fitted[i].toStdString();
                EXPECT_TRUE(wide <= lines * width || cut) << c.name << " " << fitted[i].toStdString();
                EXPECT_TRUE(cut || letters(fitted[i]) == letters(caption)) << c.name << " " << fitted[i].toStdString();
                for (qsizetype j = 0; j < i; ++j)
                    EXPECT_NE(fitted[i], fitted[j])
                        << c.name << " lines " << lines << ": " << caption.toStdString() << " / "
                        << c.captions[j].toStdString() << " both read " << fitted[i].toStdString();
            }
        }
    }
}

// The chart's day, week and month captions in a few languages, and
// application names: under charts of several widths every caption shown is
// whole, inside the chart, apart from its neighbours, and the bars that get
// one are evenly spaced.
TEST_F(UsageChartTest, CaptionsAreThinnedNeverOverlapNorCut)
{
    const auto Dates = [](QLocale::Language Language, const QString &Pattern, int Days) {
        const QLocale Locale(Language);
        QStringList Out;
        for (int i = 0; i < 16; ++i)
            Out << Locale.toString(QDate(2026, 12, 15).addDays(-i * Days), Pattern);
        return Out;
    };
    const struct
    {
        const char *name;
        QStringList captions;
    } sets[] = {
        {"German days", Dates(QLocale::German, QStringLiteral("dd MMM"), 1)},
        {"French weeks", Dates(QLocale::French, QStringLiteral("dd MMM"), 7)},
        {"English days", Dates(QLocale::English, QStringLiteral("dd MMM"), 1)},
        {"French months", Dates(QLocale::French, QStringLiteral("MMM yyyy"), 31)},
        {"German months", Dates(QLocale::German, QStringLiteral("MMMM yyyy"), 31)},
        {"applications",
         {"Mozilla Firefox", "Thunderbird", "systemd-resolved", "Chromium Web Browser", "ssh", "Dropbox",
          "NetworkManager", "Steam", "", "apt"}},
    };
    for (const auto &set : sets) {
        for (int width : {220, 330, 480, 700, 1100}) {
            SCOPED_TRACE(std::string(set.name) + " in " + std::to_string(width) + " pixels");
            TUsageChart chart;
            for (const QString &caption : set.captions)
                chart.AddPoint(1000000, 400000, caption);
            chart.resize(width, 200);
            Render(chart);
            const auto &places = chart.PaintedCaptions;
            ASSERT_FALSE(places.empty());
            const QFontMetrics metrics(chart.font());
            EXPECT_EQ(places.front().Index, chart.FirstVisible());
            for (size_t i = 0; i < places.size(); ++i) {
                const auto &place = places[i];
                const QString caption = chart.Series[size_t(place.Index)]->Caption;
                EXPECT_EQ(QString(place.Text).replace(QLatin1Char('\n'), QLatin1Char(' ')), caption.simplified());
                EXPECT_GE(place.Box.left(), 1) << caption.toStdString();
                EXPECT_LE(place.Box.right(), width - 2) << caption.toStdString();
                EXPECT_LE(place.Box.bottom(), chart.height() - 1) << caption.toStdString();
                const QStringList lines = place.Text.split(QLatin1Char('\n'));
                EXPECT_LE(lines.size() * metrics.lineSpacing(), place.Box.height() + metrics.leading())
                    << caption.toStdString();
                for (const QString &line : lines)
                    EXPECT_LE(metrics.horizontalAdvance(line), place.Box.width()) << line.toStdString();
                if (i == 0)
                    continue;
                EXPECT_GE(place.Box.left() - places[i - 1].Box.right() - 1, metrics.averageCharWidth())
                    << places[i - 1].Text.toStdString() << " runs into " << place.Text.toStdString();
                // Every k-th bar, the same k throughout (an empty caption
                // keeps its place empty).
                const int step = places[1].Index - places[0].Index;
                EXPECT_EQ((place.Index - places[0].Index) % step, 0) << caption.toStdString();
            }
            // Only as thin as needed: a chart with room for each bar's caption shows them all.
            bool roomy = true;
            for (int k = chart.FirstVisible(); k <= chart.LastVisible(); ++k)
                roomy = roomy && metrics.horizontalAdvance(chart.Series[size_t(k)]->Caption) < 50 - 2 * metrics.averageCharWidth();
            if (roomy) {
                int named = 0;
                for (int k = chart.FirstVisible(); k <= chart.LastVisible(); ++k)
                    named += chart.Series[size_t(k)]->Caption.isEmpty() ? 0 : 1;
                EXPECT_EQ(int(places.size()), named);
            }
        }
    }
}

// The blank between two captions is at least the average width of a
// character (and never under 4 pixels), to the pixel: bars just that far
// apart show every caption, a pixel closer only every second one, and a
// caption that the chart's edge would push a pixel into that blank is left
// out rather than squeezed.
TEST_F(UsageChartTest, CaptionsKeepABlankOfAnAverageCharacterBetweenThem)
{
    const QFont Font;
    const QFontMetrics Metrics(Font);
    const QString Word = QStringLiteral("Mmmm");
    const int Wide = Metrics.horizontalAdvance(Word);
    const int Blank = std::max(4, Metrics.averageCharWidth());
    const QStringList Captions(6, Word);
    const struct
    {
        const char *Name;
        int Pitch, RightLess;
        std::vector<int> Shown;
    } Cases[] = {
        {"just apart", Wide + Blank, 0, {0, 1, 2, 3, 4, 5}},
        {"a pixel closer", Wide + Blank - 1, 0, {0, 2, 4}},
        {"the last pushed in by the edge", Wide + Blank, 1, {0, 1, 2, 3, 4}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const int Right = 5 * C.Pitch + Wide - C.RightLess;
        const auto Places = TUsageChart::LayoutCaptions(Captions, Font, Wide / 2, C.Pitch, 0, Right, 0, 40, 1);
        std::vector<int> Shown;
        for (size_t I = 0; I < Places.size(); ++I) {
            Shown.push_back(Places[I].Index);
            EXPECT_EQ(Places[I].Text, Word);
            EXPECT_GE(Places[I].Box.left(), 0);
            EXPECT_LE(Places[I].Box.right(), Right);
            if (I > 0) {
                EXPECT_GE(Places[I].Box.left() - Places[I - 1].Box.right() - 1, Metrics.averageCharWidth()) << I;
            }
        }
        EXPECT_EQ(Shown, C.Shown);
    }
}

TEST_F(UsageChartTest, TheBarsTooltipHoldsTheWholeCaption)
{
    TUsageChart chart;
    chart.resize(400, 200);
    chart.AddPoint(100, 50, QStringLiteral("laptop-anna-workstation-01"));
    chart.AddPoint(200, 50, QStringLiteral("laptop-anna-workstation-02"));
    chart.show();
    Render(chart);
    const int left = chart.AxisWidth + 30; // the first bar's left edge
    const struct
    {
        QPoint at;
        int point;
    } cases[] = {
        {{left + 5, 100}, 0},   // on the first bar
        {{left + 30, 190}, 0},  // under it, in its caption
        {{left + 55, 100}, 1},  // the second bar
        {{left + 150, 100}, -1}, // right of the last point
        {{5, 100}, -1},          // over the value axis
    };
    for (const auto &c : cases) {
        EXPECT_EQ(chart.PointAt(c.at), c.point) << c.at.x() << "," << c.at.y();
        QToolTip::hideText();
        ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 60000)) << "the last tooltip stays";
        QHelpEvent help(QEvent::ToolTip, c.at, chart.mapToGlobal(c.at));
        QApplication::sendEvent(&chart, &help);
        EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(),
                  c.point < 0 ? QString() : chart.Series[size_t(c.point)]->Caption)
            << c.at.x() << "," << c.at.y();
    }
    QToolTip::hideText();
}

} // namespace
