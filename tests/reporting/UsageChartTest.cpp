#include "reporting/GUI.UsageChart.h"

#include "engine/Core.Settings.h"
#include "engine/OSUtil.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTest>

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

// The raw step (maximum / grid lines) with its leading digit rounded up.
TEST_F(UsageChartTest, AxisStepRoundsTheLeadingDigitUp)
{
    const struct
    {
        uint64_t maxValue;
        int lines;
        uint64_t step;
        int gridLines;
        uint64_t top;
    } cases[] = {
        {345, 1, 400, 1, 400},
        {1000, 1, 1000, 1, 1000},
        {1001, 1, 2000, 1, 2000},
        {3450, 10, 400, 9, 3600},         // 345 a line
        {2500, 10, 300, 9, 2700},         // 250 a line
        {10000, 10, 1000, 10, 10000},
        {1048576, 5, 300000, 4, 1200000}, // 209715.2 a line
        {36000000000ull, 4, 9000000000ull, 4, 36000000000ull},
        {18000000000ull, 4, 5000000000ull, 4, 20000000000ull},
        {7, 3, 3, 3, 9},                  // 2.33 a line
        {1, 1, 1, 1, 1},                  // a single unit
        {1, 4, 0, 0, 0},                  // 0.25 -> 0.3 rounds to 0
        {2, 4, 0, 0, 0},                  // 0.5 rounds to the even 0
        {3, 4, 1, 3, 3},                  // 0.75 -> 0.8 -> 1
        {5000, 0, 0, 0, 5000},            // no room for a grid line
        {0, 5, 0, 0, 0},
        {UINT64_MAX, 7, 3000000000000000000ull, 7, UINT64_MAX}, // the top saturates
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

// The axis label's width is that of the axis maximum's label, the top
// grid line's.
TEST_F(UsageChartTest, AxisWidthIsTheWidthOfTheMaximumsLabel)
{
    TUsageChart chart;
    chart.RawValues = true;
    std::vector<uint64_t> values;
    QStringList labels;
    chart.OnGetValueLabel = [&](TUsageChart *, uint64_t Value, QString &Text) {
        Text += QStringLiteral(" ms");
        values.push_back(Value);
        labels << Text;
    };
    chart.resize(400, 200);
    chart.AddPoint(345, 0, QStringLiteral("a"));
    Render(chart);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.front(), values.back());
    EXPECT_GE(values.front(), 345u);
    EXPECT_EQ(chart.AxisWidth, QFontMetrics(chart.font()).horizontalAdvance(labels.front()));
}

// Each caption stands in a 49-pixel box from 12 pixels left of its bar,
// from 5 pixels under the base line down: wrapped at its blanks, centred,
// and a word wider than the box is cut by it.
TEST_F(UsageChartTest, CaptionsStandInTheir49PixelBoxes)
{
    TUsageChart chart;
    chart.RawValues = true;
    chart.resize(400, 200);
    const QString Long = QStringLiteral("WWWWWWWWWWWWWWWW");
    chart.AddPoint(10, 5, QStringLiteral("Living Room"));
    chart.AddPoint(10, 5, Long);
    const QImage image = Render(chart);
    const int base = 200 - 40;
    ASSERT_EQ(chart.PaintedCaptions.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        const auto &place = chart.PaintedCaptions[size_t(c)];
        const int left = chart.AxisWidth + 30 + 50 * c;
        EXPECT_EQ(place.Index, c);
        EXPECT_EQ(place.Box, QRect(left - 12, base + 5, 49, 200 - base - 5)) << c;
    }
    EXPECT_EQ(chart.PaintedCaptions[1].Text, Long);
    const QFontMetrics fm(chart.font());
    ASSERT_GT(fm.horizontalAdvance(Long), 49 + 50);
    // Dark pixels of the caption band, by column.
    auto darkRows = [&](int x0, int x1, int &lowest) {
        int n = 0;
        lowest = 0;
        for (int x = x0; x <= x1; ++x)
            for (int y = base + 5; y < 199; ++y)
                if (image.pixelColor(x, y).lightness() < 128) {
                    ++n;
                    lowest = std::max(lowest, y);
                }
        return n;
    };
    int lowest = 0;
    // Two words on two lines.
    const QRect first = chart.PaintedCaptions[0].Box;
    ASSERT_GT(darkRows(first.left(), first.right(), lowest), 0);
    EXPECT_GT(lowest - (base + 5), fm.height());
    // The long word is cut at its box: nothing right of it.
    const QRect second = chart.PaintedCaptions[1].Box;
    EXPECT_GT(darkRows(second.left(), second.right(), lowest), 0);
    EXPECT_EQ(darkRows(second.right() + 1, 398, lowest), 0);
}

} // namespace
