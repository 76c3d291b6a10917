// The histogram's arithmetic (units, scale, smoothing, scrolling, peak) and
// its painting, probed pixel by pixel on pictures rendered offscreen.
#include "display/GUI.Histogram.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"

#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>

#include <memory>

using namespace flowtally;

namespace {

// A history whose first values are Values (newest first), Count = their number.
TRateHistory History(std::initializer_list<int64_t> Values, uint32_t Pushes = 0)
{
    TRateHistory H;
    int I = 0;
    for (int64_t V : Values)
        H.Samples[I++] = V;
    H.Count = I;
    H.Pushes = Pushes;
    return H;
}

TRateHistory Constant(int64_t Value)
{
    TRateHistory H;
    for (auto &S : H.Samples)
        S = Value;
    H.Count = TRateHistory::kSize;
    return H;
}

std::unique_ptr<THistogram> NewHistogram()
{
    auto G = std::make_unique<THistogram>();
    G->setAttribute(Qt::WA_DontShowOnScreen);
    return G;
}

} // namespace

TEST(Histogram, BitsAreStoredTimesEightAndGoBackWhenTheUnitReturnsToBytes)
{
    auto G = NewHistogram();
    TSettings S;
    S.DisplayUnit = 1;
    G->ApplySettings(S);
    EXPECT_EQ(G->UnitMultiplier, 1000);
    TRateHistory In = History({1000, 10});
    In.Samples[5] = 7; // beyond Count: left alone
    G->SetHistories(In, History({500, 0}));
    EXPECT_EQ(G->InHistory.Samples[0], 8000);
    EXPECT_EQ(G->InHistory.Samples[1], 80);
    EXPECT_EQ(G->InHistory.Samples[5], 7);
    EXPECT_EQ(G->OutHistory.Samples[0], 4000);
    S.DisplayUnit = 0;
    G->ApplySettings(S);
    EXPECT_EQ(G->UnitMultiplier, 1024);
    EXPECT_EQ(G->InHistory.Samples[0], 1000);
    EXPECT_EQ(G->OutHistory.Samples[0], 500);
    // Applying bits twice converts once.
    S.DisplayUnit = 1;
    G->ApplySettings(S);
    G->ApplySettings(S);
    EXPECT_EQ(G->InHistory.Samples[0], 8000);
}

TEST(Histogram, SmoothingWindowCurrentRatesAndColumns)
{
    struct Case
    {
        uint32_t MeanSamples;
        bool Smooth;
        quint8 LineType;
        uint32_t Pushes;
        uint64_t Current;  // GetCurrentIn
        uint64_t Position0;
        uint64_t Position3;
    };
    // Samples 10, 20, 30, ... (index i holds 10 (i + 1)).
    const Case Cases[] = {
        {0, false, 0, 0, 10, 10, 40},
        {0, true, 0, 0, 15, 15, 45},   // 0, 1 and 2 all average two samples
        {1, true, 0, 0, 15, 15, 45},
        {2, true, 0, 0, 15, 15, 45},
        {5, true, 0, 0, 30, 30, 60},   // five samples
        {4000, true, 0, 0, 10, 10, 40}, // a window longer than the history: raw samples
        // Columns of c = 2 follow the pushes: group start 2 (i div 2) + pushes mod 2.
        {0, false, 3, 0, 10, 15, 35},
        {0, false, 3, 1, 10, 25, 45},
        {3, false, 3, 7, 10, 30, 60},
    };
    TRateHistory In;
    for (int I = 0; I < TRateHistory::kSize; ++I)
        In.Samples[I] = 10 * (I + 1);
    In.Count = TRateHistory::kSize;
    for (const Case &C : Cases) {
        auto G = NewHistogram();
        G->MeanSamples = C.MeanSamples;
        G->SmoothGraph = C.Smooth;
        G->LineType = C.LineType;
        In.Pushes = C.Pushes;
        G->SetHistories(In, In);
        SCOPED_TRACE(testing::Message() << "mean " << C.MeanSamples << " smooth " << C.Smooth << " type "
                                        << int(C.LineType) << " pushes " << C.Pushes);
        EXPECT_EQ(G->GetCurrentIn(), C.Current);
        EXPECT_EQ(G->ValueAt(G->InHistory, 0), C.Position0);
        EXPECT_EQ(G->ValueAt(G->InHistory, 3), C.Position3);
        EXPECT_EQ(G->ValueAt(G->InHistory, 3600), 0u);
    }
}

TEST(Histogram, SmoothedPositionsNearTheOldestEndAreRaw)
{
    auto G = NewHistogram();
    G->SmoothGraph = true;
    G->MeanSamples = 5;
    TRateHistory In = Constant(0);
    In.Samples[3599] = 500;
    In.Samples[3595] = 100;
    G->SetHistories(In, In);
    EXPECT_EQ(G->ValueAt(G->InHistory, 3595), 120u); // 3595..3599 still fit
    EXPECT_EQ(G->ValueAt(G->InHistory, 3596), 0u);   // raw
    EXPECT_EQ(G->ValueAt(G->InHistory, 3599), 500u);
}

TEST(Histogram, PeakFloorsAndFixedScale)
{
    struct Case
    {
        quint8 Unit;
        quint8 Format;
        uint64_t Fixed;
        int64_t Traffic;
        uint64_t Peak;
    };
    const Case Cases[] = {
        {0, 0, 0, 0, 0},
        {0, 0, 0, 5000, 5000},
        {0, 1, 0, 0, 1024},
        {0, 2, 0, 0, 1048576},
        {1, 2, 0, 0, 1000000},
        {0, 3, 0, 0, 1073741824},
        {0, 2, 0, 2000000, 2000000},
        {0, 0, 300, 5000, 300}, // fixed wins even over higher traffic
    };
    for (const Case &C : Cases) {
        auto G = NewHistogram();
        TSettings S;
        S.DisplayUnit = C.Unit;
        S.DisplayFormat = C.Format;
        G->ApplySettings(S);
        G->FixedScale = C.Fixed;
        TRateHistory In = History({C.Traffic});
        G->InHistory = In;
        G->OutHistory = History({C.Traffic / 2});
        EXPECT_EQ(G->GetPeak(), C.Peak) << int(C.Unit) << " " << int(C.Format) << " " << C.Traffic;
    }
}

TEST(Histogram, DecimalAndBinaryScale)
{
    struct Case
    {
        uint64_t Value;
        int64_t Multiplier;
        uint64_t Decimal;
        uint64_t Binary;
    };
    const Case Cases[] = {
        {0, 1024, 0, 0},
        {999, 1024, 999, 999},
        {1024, 1024, 1000, 1049},
        {1048576, 1024, 1000000, 1099512},
        {300000, 1024, 292969, 307200},
        {1200000, 1024, 1144409, 1258291},
        {1048576, 1000, 1048576, 1048576},
    };
    for (const Case &C : Cases) {
        EXPECT_EQ(THistogram::ToDecimalScale(C.Value, C.Multiplier), C.Decimal) << C.Value;
        EXPECT_EQ(THistogram::ToBinaryScale(C.Value, C.Multiplier), C.Binary) << C.Value;
    }
}

// The linear scale: per = peak / rows, e = 10 ^ ceil(log10(per) - 1),
// step = ceil(per / e) x e, as many labels as reach the peak.
TEST(Histogram, LinearScaleSteps)
{
    const struct
    {
        const char *Name;
        quint8 DisplayUnit;
        bool ShowAxis;
        int H;
        uint64_t Peak, Step, Lines, Top;
    } Cases[] = {
        // Room for five labels (80 div round(1.5 x 10)): per = 209 715.2,
        // e = 100 000.
        {"1 MB/s, five rows", 0, true, 80, 1048576, 300000, 4, 1200000},
        {"25 Mbit, ten rows", 1, true, 150, 25000000, 3000000, 9, 27000000},
        {"3500 B/s, thirteen rows", 0, true, 200, 3500, 300, 12, 3600},
        {"1 Mbit, twenty-two rows", 1, true, 330, 1000000, 50000, 20, 1000000},
        // A step that would round to 0 is one unit.
        {"a byte, six rows", 0, true, 100, 1, 1, 1, 1},
        {"no room for a label", 0, true, 10, 5000, 0, 0, 5000},
        {"no labels", 0, false, 100, 5000, 0, 0, 5000},
        {"no traffic", 0, true, 100, 0, 0, 0, 0},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        FreeSettings();
        Settings().DisplayUnit = C.DisplayUnit;
        auto G = NewHistogram();
        G->ApplySettings(Settings());
        G->ShowAxis = C.ShowAxis;
        const THistogram::TScale S = G->ComputeScale(C.H, 10, C.Peak);
        EXPECT_EQ(S.Step, C.Step);
        EXPECT_EQ(S.Lines, C.Lines);
        EXPECT_EQ(S.Top, C.Top);
    }
    FreeSettings();
}

TEST(Histogram, LinearLabelsAndCutBars)
{
    auto G = NewHistogram();
    G->LineHeight = 10;
    const THistogram::TScale S = G->ComputeScale(80, 10, 1048576);
    // The four labels: the rates of 307 200, 614 400, 921 600 and
    // 1 258 291 bytes per second, a quarter of the area apart.
    std::vector<std::pair<int, uint64_t>> Rates;
    for (const auto &[Y, Value] : G->LabelPlaces(S, 0, 80))
        Rates.emplace_back(Y, THistogram::ToBinaryScale(Value, G->UnitMultiplier));
    EXPECT_EQ(Rates, (std::vector<std::pair<int, uint64_t>>{{60, 307200}, {40, 614400}, {20, 921600}, {0, 1258291}}));
    // Bars: decimal value over the units per pixel (1 200 000 / 80), cut
    // at the top.
    EXPECT_EQ(G->BarHeight(S, 0), 0);
    EXPECT_EQ(G->BarHeight(S, 500000), 32); // 488 281 / 15 000
    EXPECT_EQ(G->BarHeight(S, 1048576), 66);
    EXPECT_EQ(G->BarHeight(S, 100000000), 80);
    // A peak of a byte: its bar fills the area.
    EXPECT_EQ(G->BarHeight(G->ComputeScale(100, 10, 1), 1), 100);
}

TEST(Histogram, LogarithmicScale)
{
    auto G = NewHistogram();
    G->LogScale = true;
    THistogram::TScale S = G->ComputeScale(100, 10, 1000000);
    EXPECT_TRUE(S.Log);
    EXPECT_EQ(S.Decades, 6);
    EXPECT_EQ(S.Usable, 90); // whole label rows of 15 pixels
    EXPECT_EQ(G->BarHeight(S, 0), 0);
    EXPECT_EQ(G->BarHeight(S, 1), 3); // 90 x 0.2 / 6
    EXPECT_EQ(G->BarHeight(S, 1000), 45);
    EXPECT_EQ(G->BarHeight(S, 1000000), 90);
    EXPECT_EQ(G->BarHeight(G->ComputeScale(100, 10, 1), 1), 0); // no decades
    G->ShowAxis = false;
    EXPECT_EQ(G->ComputeScale(100, 10, 1000).Usable, 100);
}

// Logarithmic labels: as many as whole rows fit, one a row apart from the
// bottom, at 10 ^ (i x decades / count); the top one is 10 ^ decades.
TEST(Histogram, LogarithmicLabels)
{
    auto G = NewHistogram();
    G->LogScale = true;
    G->LineHeight = 10;
    const struct
    {
        uint64_t Peak;
        std::vector<uint64_t> Values;
    } Cases[] = {
        {1000000, {10, 100, 1000, 10000, 100000, 1000000}},
        {5000, {5, 22, 100, 464, 2154, 10000}}, // four decades over six rows
        {1, {}},                                // no decades
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Peak);
        const auto Places = G->LabelPlaces(G->ComputeScale(100, 10, C.Peak), 0, 100);
        std::vector<uint64_t> Values;
        for (size_t I = 0; I < Places.size(); ++I) {
            EXPECT_EQ(Places[I].first, 100 - 15 * int(I + 1));
            Values.push_back(Places[I].second);
        }
        EXPECT_EQ(Values, C.Values);
    }
}

TEST(Histogram, LineSteps)
{
    struct Case
    {
        quint8 LineType;
        int32_t Step;
        double Scale;
        int Dpi;
        int Expected;
    };
    const Case Cases[] = {
        {0, 1, 1, 96, 1}, {0, 2, 1, 96, 2}, {0, 3, 1, 96, 2}, {0, 4, 1, 96, 4}, {0, 0, 1, 96, 1},
        {1, 1, 1, 96, 2}, {1, 3, 1, 96, 2}, {1, 5, 1, 96, 4}, {3, 2, 1, 96, 2}, {2, 4, 1, 96, 0},
        {0, 1, 2, 96, 2}, {0, 2, 1, 144, 2}, {0, 3, 1, 144, 4},
    };
    for (const Case &C : Cases) {
        auto G = NewHistogram();
        G->LineType = C.LineType;
        G->GraphLineStep = C.Step;
        EXPECT_EQ(G->LineStepFor(C.Scale, C.Dpi), C.Expected)
            << int(C.LineType) << " " << C.Step << " " << C.Scale << " " << C.Dpi;
    }
}

TEST(Histogram, ScrollingStopsAtTheOldestWholeMinute)
{
    auto G = NewHistogram();
    G->ShowAxis = false;
    G->ShowNumbers = false;
    G->resize(598, 80); // visible width 598 + 2 x 1
    G->Picture();
    ASSERT_EQ(G->VisibleWidth(), 600);
    for (int I = 0; I < 100; ++I)
        G->ScrollBack(60);
    EXPECT_EQ(G->ScrollOffset, 2940);
    G->ScrollForward(60);
    EXPECT_EQ(G->ScrollOffset, 2880);
    for (int I = 0; I < 100; ++I)
        G->ScrollForward(60);
    EXPECT_EQ(G->ScrollOffset, 0);
    // Wider than 3540 seconds: never scrolls. The numeric view neither.
    G->resize(3600, 80);
    G->Picture();
    G->ScrollBack(60);
    EXPECT_EQ(G->ScrollOffset, 0);
    G->resize(598, 80);
    G->LineType = 2;
    G->ScrollBack(60);
    EXPECT_EQ(G->ScrollOffset, 0);
}

TEST(Histogram, OffsetCaptionAndDemoData)
{
    Lang().SetLanguage(QStringLiteral("English"));
    EXPECT_EQ(THistogram::OffsetCaption(125), QStringLiteral("-2 min 5 s"));
    EXPECT_EQ(THistogram::OffsetCaption(45), QStringLiteral("-45 s"));
    EXPECT_EQ(THistogram::OffsetCaption(60), QStringLiteral("-1 min 0 s"));
    EXPECT_EQ(THistogram::OffsetCaption(0), QString());

    auto G = NewHistogram();
    G->FillDemoData();
    EXPECT_EQ(G->InHistory.Count, 3600);
    EXPECT_EQ(G->OutHistory.Count, 3600);
    for (int I = 0; I < TRateHistory::kSize; ++I) {
        ASSERT_GE(G->InHistory.Samples[I], 300000);
        ASSERT_LE(G->InHistory.Samples[I], 399999);
        ASSERT_GE(G->OutHistory.Samples[I], 100000);
        ASSERT_LE(G->OutHistory.Samples[I], 199999);
    }
    G->FixedScale = 4000;
    G->FillDemoData();
    EXPECT_GE(G->InHistory.Samples[0], 3000);
    EXPECT_LT(G->InHistory.Samples[0], 4000);
}

// ---------------------------------------------------------------------------
// Painting

namespace {

constexpr TColor kBack = 0xFFFFFF;
constexpr TColor kRecv = 0xFF0000; // blue (BGR)
constexpr TColor kSend = 0x00C000; // green
constexpr QRgb kRecvRgb = 0xFF0000FF;
constexpr QRgb kSendRgb = 0xFF00C000;

// 300 x 100, no labels and no figures: the graph area runs from x = 1 to
// 298 and from y = 1 to 98, the base line is row 99. The scale's top is 196:
// two units per pixel.
std::unique_ptr<THistogram> PlainGraph(quint8 LineType)
{
    auto G = NewHistogram();
    G->LineType = LineType;
    G->ShowAxis = false;
    G->ShowNumbers = false;
    G->FixedScale = 196;
    G->BackColor = kBack;
    G->RecvColor = kRecv;
    G->SendColor = kSend;
    G->TextColor = 0;
    G->resize(300, 100);
    return G;
}

bool Near(QRgb A, QRgb B, int Tolerance = 40)
{
    return std::abs(qRed(A) - qRed(B)) < Tolerance && std::abs(qGreen(A) - qGreen(B)) < Tolerance &&
           std::abs(qBlue(A) - qBlue(B)) < Tolerance && std::abs(qAlpha(A) - qAlpha(B)) < Tolerance;
}

} // namespace

TEST(HistogramPaint, NewestSampleColumnForEachLineType)
{
    const QRgb White = 0xFFFFFFFF;
    const QRgb Black = 0xFF000000;
    struct Probe
    {
        int X, Y;
        QRgb Expected;
    };
    struct Case
    {
        const char *Name;
        quint8 LineType;
        bool Steady; // every sample the same, else only the newest
        bool LeftToRight;
        std::vector<Probe> Probes;
    };
    // Download 196 fills the area (98 pixels), upload 98 half of it (49).
    const Case Cases[] = {
        {"histogram", 0, false, false,
         {{298, 97, kSendRgb}, {298, 60, kSendRgb}, {298, 20, kRecvRgb}, {298, 1, kRecvRgb}, {297, 60, White},
          {150, 99, Black}, {5, 50, White}}},
        {"left to right", 0, false, true,
         {{2, 97, kSendRgb}, {2, 20, kRecvRgb}, {3, 60, White}, {297, 60, White}}},
        // Columns of 2: position 0 is a gap, position 1 (x = 297) a column.
        {"columns", 3, true, false, {{298, 60, White}, {297, 60, kSendRgb}, {297, 20, kRecvRgb}, {296, 60, White}}},
        // Lines at y = 99 - bar - 1: download row 0, upload row 49.
        {"polyline", 1, true, false, {{150, 49, kSendRgb}, {150, 0, kRecvRgb}, {150, 25, White}, {150, 75, White}}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        auto G = PlainGraph(C.LineType);
        G->LeftToRight = C.LeftToRight;
        if (C.Steady)
            G->SetHistories(Constant(196), Constant(98));
        else
            G->SetHistories(History({196}), History({98}));
        const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(Image.size(), QSize(300, 100));
        // Anti-aliased polylines only come close to their colour.
        const int Tolerance = C.LineType == 1 ? 90 : 40;
        for (const Probe &P : C.Probes)
            EXPECT_TRUE(Near(Image.pixel(P.X, P.Y), P.Expected, Tolerance))
                << P.X << "," << P.Y << " is " << std::hex << Image.pixel(P.X, P.Y) << " not " << P.Expected;
    }
}

TEST(HistogramPaint, TheTallerSeriesIsDrawnFirstSoBothStayVisible)
{
    auto G = PlainGraph(0);
    G->SetHistories(History({50}), History({200}));
    const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(Near(Image.pixel(298, 97), kRecvRgb));
    EXPECT_TRUE(Near(Image.pixel(298, 20), kSendRgb));
}

TEST(HistogramPaint, WithoutBackgroundThePictureIsTransparentBesideTheSeries)
{
    auto G = PlainGraph(0);
    G->SetDrawBackground(false);
    G->SetShowBaseLine(false);
    G->SetHistories(History({200}), History({0}));
    const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(Image.pixel(150, 50)), 0);
    EXPECT_EQ(qAlpha(Image.pixel(150, 99)), 0);
    EXPECT_TRUE(Near(Image.pixel(299, 50), kRecvRgb)); // no base line margin: x = Right - 1 = 299
}

TEST(HistogramPaint, NumericViewOrderAndRedrawOnlyOnChange)
{
    const auto Share = [](const QImage &Image, QRect R, QRgb Colour) {
        int N = 0;
        for (int Y = R.top(); Y <= R.bottom(); ++Y)
            for (int X = R.left(); X <= R.right(); ++X)
                N += Near(Image.pixel(X, Y), Colour);
        return N;
    };
    for (quint8 Order : {0, 1}) {
        auto G = PlainGraph(2);
        G->DisplayOrder = Order;
        G->SetHistories(Constant(200000), Constant(100000));
        const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
        const QRect TopHalf(0, 0, 300, 50), BottomHalf(0, 50, 300, 50);
        const QRect &Download = Order == 0 ? TopHalf : BottomHalf;
        const QRect &Upload = Order == 0 ? BottomHalf : TopHalf;
        EXPECT_GT(Share(Image, Download, kRecvRgb), 10) << int(Order);
        EXPECT_EQ(Share(Image, Download, kSendRgb), 0) << int(Order);
        EXPECT_GT(Share(Image, Upload, kSendRgb), 10) << int(Order);
        EXPECT_EQ(Share(Image, Upload, kRecvRgb), 0) << int(Order);
    }
    // The cached picture stays until data or look change.
    auto G = PlainGraph(0);
    const qint64 First = G->Picture().cacheKey();
    EXPECT_EQ(G->Picture().cacheKey(), First);
    G->SetHistories(History({200}), History({100}));
    EXPECT_NE(G->Picture().cacheKey(), First);
}

TEST(HistogramPaint, ASecondThatChangesNothingShownIsNotDrawnAgain)
{
    auto G = PlainGraph(3);
    G->ShowAxis = true;
    G->SetMinuteTickSeconds(60);
    QTime Time(10, 0, 5);
    G->Now = [&Time] { return QDateTime(QDate(2026, 3, 2), Time); };
    G->SetHistories(History({0, 0}), History({0, 0}));
    qint64 Key = G->Picture().cacheKey();
    const auto Drawn = [&] {
        const qint64 Now = G->Picture().cacheKey();
        const bool Changed = Now != Key;
        Key = Now;
        return Changed;
    };
    // No traffic: more samples counted, a push that keeps the column phase.
    G->SetHistories(History({0, 0, 0}), History({0, 0, 0}));
    EXPECT_FALSE(Drawn());
    G->SetHistories(History({0, 0, 0}, 2), History({0, 0, 0}, 2)); // columns of two
    EXPECT_FALSE(Drawn());
    // What is shown changes: the column phase, a sample, the clock's minute.
    G->SetHistories(History({0, 0, 0}, 3), History({0, 0, 0}, 3));
    EXPECT_TRUE(Drawn());
    G->SetHistories(History({0, 0, 0}, 3), History({0, 7, 0}, 3));
    EXPECT_TRUE(Drawn());
    Time = QTime(10, 0, 59);
    G->SetHistories(History({0, 0, 0}, 3), History({0, 7, 0}, 3));
    EXPECT_FALSE(Drawn());
    Time = QTime(10, 1, 0);
    G->SetHistories(History({0, 0, 0}, 3), History({0, 7, 0}, 3));
    EXPECT_TRUE(Drawn());
    // A look change draws anew even with the same data.
    G->SetShowBaseLine(false);
    G->SetHistories(History({0, 0, 0}, 3), History({0, 7, 0}, 3));
    EXPECT_TRUE(Drawn());
}

TEST(HistogramPaint, LabelsStandAtTheOldestEdgeUnlessOriginAxis)
{
    // Where the label column is: text pixels in the left or right 40 pixels.
    const auto InkIn = [](const QImage &Image, int X0, int X1) {
        int N = 0;
        for (int Y = 0; Y < Image.height() - 2; ++Y)
            for (int X = X0; X < X1; ++X)
                N += qGray(Image.pixel(X, Y)) < 128;
        return N;
    };
    struct Case
    {
        bool LeftToRight, OriginAxis, LabelsLeft;
    };
    for (const Case &C : {Case{false, false, true}, Case{true, false, false}, Case{true, true, true},
                          Case{false, true, false}}) {
        auto G = PlainGraph(0);
        G->ShowAxis = true;
        G->LeftToRight = C.LeftToRight;
        G->OriginAxis = C.OriginAxis;
        G->GridOpacity = 0;
        G->resize(400, 150);
        const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
        const int Left = InkIn(Image, 0, 40), Right = InkIn(Image, Image.width() - G->AxisWidth, Image.width());
        EXPECT_EQ(Left > 0, C.LabelsLeft) << C.LeftToRight << C.OriginAxis;
        EXPECT_EQ(Right > 0, !C.LabelsLeft) << C.LeftToRight << C.OriginAxis;
    }
}

// With ShowAxis the label column and the minute ticks are drawn however
// little room the graph has; only a column that would take the whole width
// is left out.
TEST(HistogramPaint, LabelsAndTicksWheneverTheAxisIsShown)
{
    auto G = PlainGraph(0);
    G->ShowAxis = true;
    G->ShowTimeCaptions = false;
    G->GridOpacity = 255;
    G->SetMinuteTickSeconds(60);
    G->resize(400, 150);
    G->Picture();
    const int Column = G->AxisWidth;
    const struct
    {
        QSize Size;
        bool Labels;
    } Cases[] = {
        {{Column * 3 / 2, 150}, true}, // the column takes two thirds
        {{400, 14}, true},             // no row for a label: the column and the ticks stay
        {{Column, 150}, false},        // the column would be the whole graph
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Size.width() << "x" << C.Size.height());
        G->resize(C.Size);
        const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(G->AxisShown(), C.Labels);
        // The newest tick: one line step times 60 from the right edge (the
        // labels stand at the left), from the top to the bottom.
        const int X = Image.width() - 60;
        if (X > Column) {
            for (const int Y : {0, Image.height() / 2})
                EXPECT_EQ(Image.pixel(X, Y), 0xFF000000u) << X << "," << Y;
        }
        // Label text in the column (above the base line), where it is drawn.
        int Ink = 0;
        for (int Y = 0; Y < Image.height() - 1; ++Y)
            for (int I = 0; I < Column - 5; ++I)
                Ink += qGray(Image.pixel(I, Y)) < 128;
        EXPECT_EQ(Ink > 0, C.Labels && C.Size.height() > 14);
    }
}

TEST(HistogramPaint, TheKeptBackgroundFollowsSizeColoursAndPicture)
{
    auto G = PlainGraph(0);
    const auto At = [&](int X, int Y) { return G->Picture().convertToFormat(QImage::Format_ARGB32).pixel(X, Y); };
    EXPECT_TRUE(Near(At(150, 50), 0xFFFFFFFF));
    G->BackColor = 0x000000;
    G->Invalidate();
    EXPECT_TRUE(Near(At(150, 50), 0xFF000000, 2));
    // Gradient from the gradient colour at the top to the back colour.
    G->EnableGradient = true;
    G->GradientColor = 0x0000FF; // red
    G->Invalidate();
    EXPECT_TRUE(Near(At(150, 0), 0xFFFF0000, 10));
    EXPECT_TRUE(Near(At(150, 97), 0xFF000000, 10));
    G->GradientColor = 0xFF0000; // blue
    G->Invalidate();
    EXPECT_TRUE(Near(At(150, 0), 0xFF0000FF, 10));
    // A larger control gets the background over its whole size.
    G->resize(400, 150);
    EXPECT_TRUE(Near(At(350, 0), 0xFF0000FF, 10));
    EXPECT_TRUE(Near(At(350, 147), 0xFF000000, 10));
    // A picture at a quarter of its strength, and another in its place.
    G->EnableGradient = false;
    G->EnableBackImage = true;
    QImage Picture(8, 8, QImage::Format_RGB32);
    Picture.fill(Qt::white);
    G->BackImage = Picture;
    G->Invalidate();
    EXPECT_TRUE(Near(At(200, 75), qRgb(64, 64, 64), 4));
    Picture.fill(Qt::green);
    G->BackImage = Picture;
    G->Invalidate();
    EXPECT_TRUE(Near(At(200, 75), qRgb(0, 64, 0), 4));
    G->SetDrawBackground(false);
    EXPECT_EQ(qAlpha(At(200, 75)), 0);
}

TEST(HistogramPaint, MinuteCaptionsFollowTheClockAndTheScrollOffset)
{
    // One graph without traffic, repainted as the clock and the scroll
    // offset change; its caption band is compared.
    auto G = PlainGraph(0);
    G->ShowAxis = true;
    G->SetMinuteTickSeconds(60);
    G->resize(400, 150);
    QTime Time;
    G->Now = [&Time] { return QDateTime(QDate(2026, 3, 2), Time); };
    const auto Band = [&](QTime At, int32_t Offset) {
        Time = At;
        G->ScrollOffset = Offset;
        G->Invalidate();
        const QImage &Image = G->Picture();
        return Image.copy(0, Image.height() - G->CaptionHeight - 1, Image.width(), G->CaptionHeight);
    };
    const QImage At3710 = Band(QTime(22, 37, 10), 0);
    EXPECT_EQ(Band(QTime(22, 37, 50), 0), At3710); // same minute, same captions
    const QImage At3805 = Band(QTime(22, 38, 5), 0);
    EXPECT_NE(At3805, At3710);                      // a minute later
    EXPECT_EQ(Band(QTime(22, 38, 5), 60), At3710);  // scrolled back a minute
    EXPECT_EQ(Band(QTime(22, 38, 15), 65), At3710); // back 65 s, still 22:37
    EXPECT_EQ(Band(QTime(22, 38, 15), 0), At3805);
}

TEST(HistogramPaint, ASteepPolylineSegmentLeavesNoGap)
{
    // The download jumps from the bottom to the top between the newest two
    // positions (x = 298 and 296): the column between them is inked on
    // every row of the jump.
    auto G = PlainGraph(1);
    G->SetHistories(History({0, 196}), History({}));
    const QImage Image = G->Picture().convertToFormat(QImage::Format_ARGB32);
    for (int Y = 2; Y < 97; ++Y)
        EXPECT_LT(qRed(Image.pixel(297, Y)), 200) << Y;
    EXPECT_TRUE(Near(Image.pixel(150, 50), 0xFFFFFFFF));
}
