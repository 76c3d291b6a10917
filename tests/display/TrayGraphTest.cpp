// The tray graph: the scale floor by the unit settings, the clamp to the
// area, the colour rules of the histogram and the bar columns by the order.
#include "display/GUI.TrayGraph.h"
#include "engine/Core.Settings.h"
#include "engine/General.Math.h"

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

constexpr TColor kBack = RGBColor(0, 0, 0);
constexpr TColor kText = RGBColor(255, 255, 255);
constexpr TColor kRecv = RGBColor(0, 255, 0);
constexpr TColor kSend = RGBColor(255, 0, 0);

class TrayGraphTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Saved = Settings();
        TSettings &S = Settings();
        S.BackColor = kBack;
        S.TextColor = kText;
        S.RecvColor = kRecv;
        S.SendColor = kSend;
        S.FixedScale = false;
        S.DisplayFormat = 0;
        S.DisplayUnit = 0;
        S.DisplayOrder = 0;
        S.GraphIconKind = 3;
        Graph.SetSize(16, 16);
    }
    void TearDown() override { Settings() = Saved; }

    static TRateHistory History(std::initializer_list<int64_t> Newest)
    {
        TRateHistory H{};
        for (auto It = std::rbegin(Newest); It != std::rend(Newest); ++It)
            H.Push(*It);
        return H;
    }
    TColor Pixel(int X, int Y) const
    {
        const QColor C = Graph.Image().pixelColor(X, Y);
        return RGBColor(C.red(), C.green(), C.blue());
    }
    // Pixels of a column from the bottom of the histogram's area upwards.
    std::vector<TColor> HistogramColumn(int X) const
    {
        std::vector<TColor> Out;
        for (int Y = Graph.Height() - 2; Y >= 2; --Y)
            Out.push_back(Pixel(X, Y));
        return Out;
    }
    int CountIn(const std::vector<TColor> &Column, TColor C) const
    {
        return int(std::count(Column.begin(), Column.end(), C));
    }

    TSettings Saved;
    TTrayGraph Graph;
};

} // namespace

TEST_F(TrayGraphTest, ScaleFloorFollowsTheUnitSettings)
{
    struct Case { quint8 Unit; quint8 Format; uint64_t Peak; uint64_t Scale; };
    for (const Case C : {Case{0, 0, 0, 1024}, Case{0, 0, 5000, 5000}, Case{0, 1, 10, 1024}, Case{0, 2, 10, 1048576},
                         Case{1, 1, 10, 125}, Case{1, 2, 10, 125000}, Case{1, 3, 10, 125000000},
                         Case{0, 2, 2000000, 2000000}}) {
        Settings().DisplayUnit = C.Unit;
        Settings().DisplayFormat = C.Format;
        EXPECT_EQ(TTrayGraph::ScaleFor(C.Peak), C.Scale) << int(C.Unit) << "/" << int(C.Format) << "/" << C.Peak;
    }
}

TEST_F(TrayGraphTest, HistogramColumnsByTheirLargerAndShorterSide)
{
    Settings().FixedScale = true;
    Settings().FixedScaleUnit = 0;
    Settings().FixedScaleValue = 1;
    const uint64_t Scale = Settings().GetFixedScaleBytes();
    ASSERT_GT(Scale, 0u);
    const int Inner = 16 - 3;
    // Newest sample at the right (x = 14), then x = 13, 12, 11.
    const auto S = [&](double Share) { return int64_t(double(Scale) * Share); };
    Graph.Update(History({S(1.0), S(0.5), S(0.5), S(4.0)}), History({S(0.5), S(1.0), S(0.5), 1}));

    // More download: the upload column stands in front of it.
    auto Col = HistogramColumn(14);
    EXPECT_EQ(CountIn(Col, kRecv), Inner - RoundEven(Inner * 0.5));
    EXPECT_EQ(CountIn(Col, kSend), RoundEven(Inner * 0.5));
    EXPECT_EQ(Col.front(), kSend);
    // More upload: the other way round.
    Col = HistogramColumn(13);
    EXPECT_EQ(Col.front(), kRecv);
    EXPECT_EQ(CountIn(Col, kSend), Inner - RoundEven(Inner * 0.5));
    // Equal samples: one column in the text colour.
    Col = HistogramColumn(12);
    EXPECT_EQ(CountIn(Col, kText), RoundEven(Inner * 0.5));
    EXPECT_EQ(CountIn(Col, kRecv) + CountIn(Col, kSend), 0);
    // A rate above the fixed scale fills the column (clamped), upload a trickle.
    Col = HistogramColumn(11);
    EXPECT_EQ(CountIn(Col, kRecv), Inner);
    // Frame and empty columns.
    EXPECT_EQ(Pixel(0, 0), kText);
    EXPECT_EQ(Pixel(15, 15), kText);
    EXPECT_EQ(CountIn(HistogramColumn(5), kBack), Inner);
}

TEST_F(TrayGraphTest, EqualHeightsFromDifferentSamplesTakeTheLargerOnesColour)
{
    Settings().FixedScale = true;
    Settings().FixedScaleUnit = 0;
    Settings().FixedScaleValue = 1;
    const int64_t Scale = int64_t(Settings().GetFixedScaleBytes());
    Graph.Update(History({Scale + 10}), History({Scale + 20}));
    const auto Col = HistogramColumn(14);
    EXPECT_EQ(CountIn(Col, kSend), 16 - 3);
}

TEST_F(TrayGraphTest, BarsStandInTheColumnsOfTheDisplayOrder)
{
    Settings().GraphIconKind = 4;
    Settings().FixedScale = true;
    Settings().FixedScaleUnit = 0;
    Settings().FixedScaleValue = 1;
    const int64_t Full = int64_t(Settings().GetFixedScaleBytes()) * 2;
    // Download full, no upload.
    for (quint8 Order : {quint8(0), quint8(1)}) {
        Settings().DisplayOrder = Order;
        Graph.Update(History({Full, Full, Full, Full, Full}), History({0}));
        const int Left = 3;
        const int Right = 12;
        const TColor LeftColour = Pixel(Left, 13);
        const TColor RightColour = Pixel(Right, 13);
        if (Order == 0) {
            EXPECT_EQ(LeftColour, kRecv);
            EXPECT_EQ(RightColour, kBack);
        } else {
            EXPECT_EQ(LeftColour, kBack);
            EXPECT_EQ(RightColour, kRecv);
        }
        // (16 - 4) / 3 = 4 segments of 2 pixels with a gap: the top one ends at y 3.
        const int X = Order == 0 ? Left : Right;
        EXPECT_EQ(Pixel(X, 3), kRecv);
        EXPECT_EQ(Pixel(X, 2), kBack);
        EXPECT_EQ(Pixel(X, 5), kBack); // gap
    }
}

TEST_F(TrayGraphTest, NoTrafficAndOtherStyles)
{
    for (quint8 Kind : {quint8(3), quint8(4), quint8(5)}) {
        Settings().GraphIconKind = Kind;
        Graph.Update(History({0, 0}), History({0, 0}));
        for (int Y = 1; Y < 15; ++Y)
            for (int X = 1; X < 15; ++X)
                ASSERT_EQ(Pixel(X, Y), kBack) << int(Kind) << " " << X << "," << Y;
    }
    // Styles 0-2 copy the histories and leave the picture as it was.
    const QImage Before = Graph.Image();
    Settings().GraphIconKind = 1;
    Graph.Update(History({5000}), History({7}));
    EXPECT_EQ(Graph.Image(), Before);
    EXPECT_EQ(Graph.InHistory.Samples[0], 5000);
    EXPECT_EQ(Graph.OutHistory.Count, 1);
}
