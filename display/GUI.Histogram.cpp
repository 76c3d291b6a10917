/*
 * Keeps the download and upload histories in the display unit and turns them into the scale, label
 * places and bar heights of the graph. ApplySettings fixes the look and the unit and has to come
 * before SetHistories, which converts incoming samples by DisplayUnit and asks for a repaint only
 * if something visible changed. For the vertical scale, GetPeak looks at the visible positions,
 * ComputeScale turns a peak into a TScale, and LabelPlaces and BarHeight both read that same
 * TScale. Position 0 is the newest sample, and ScrollOffset is the first position shown. Widths
 * come from the last paint, so the visible range follows what was last drawn.
 */
#include "display/GUI.Histogram.h"

#include "display/GUI.FormBuild.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QFile>
#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace flowtally {

namespace {

constexpr int kLast = TRateHistory::kSize - 1;

// Samples are stored signed; reading them as unsigned keeps the sums, shifts and the
// multiplication by 8 in unsigned arithmetic, where an overflow wraps instead of being undefined.
uint64_t Sample(const TRateHistory &History, int I)
{
    return static_cast<uint64_t>(History.Samples[I]);
}

// Negative values become 0 because converting them to an unsigned type is undefined. In the
// default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
uint64_t RoundU64(double Value)
{
    return Value <= 0 ? 0 : static_cast<uint64_t>(std::nearbyint(Value));
}

} // namespace

THistogram::THistogram(QWidget *Parent) : QWidget(Parent)
{
    setObjectName(QStringLiteral("Histogram"));
    // The clock is a replaceable function, so a host can make the captions count back from a fixed
    // time.
    Now = [] { return QDateTime::currentDateTime(); };
}

THistogram::~THistogram() = default;

void THistogram::Invalidate()
{
    // The flag stays set until a paint, and update() only queues one, so several changes in a row
    // cost a single redraw.
    m_dirty = true;
    update();
}

void THistogram::SetHistories(const TRateHistory &In, const TRateHistory &Out)
{
    // The old copies must be taken before the new data overwrites them. They are already in the
    // display unit, so the comparison below is valid only after the new samples have been
    // converted too.
    m_previousIn = InHistory;
    m_previousOut = OutHistory;
    InHistory = In;
    OutHistory = Out;
    if (DisplayUnit == 1) {
        const int Count = std::clamp<int>(InHistory.Count, 0, TRateHistory::kSize);
        for (int I = 0; I < Count; ++I) {
            InHistory.Samples[I] = static_cast<int64_t>(Sample(InHistory, I) * 8);
            OutHistory.Samples[I] = static_cast<int64_t>(Sample(OutHistory, I) * 8);
        }
    }
    // A second without traffic changes nothing that is shown; the graph is
    // then not drawn again, unless its clock captions move on.
    if (m_dirty || !SameAsShown(m_previousIn, InHistory) || !SameAsShown(m_previousOut, OutHistory) ||
        CaptionClock() != m_paintedClock)
        Invalidate();
}

bool THistogram::SameAsShown(const TRateHistory &Before, const TRateHistory &After) const
{
    // The picture shows the samples, the figures' means and, for columns,
    // where the pushes stand within a column.
    if (std::memcmp(Before.Samples, After.Samples, sizeof(Before.Samples)) != 0 || Before.Average() != After.Average())
        return false;
    // Columns move as pushes come in even when all samples are equal. With a window of 5, going
    // from 12 to 13 pushes shifts the column edges from 2 to 3, so the picture differs.
    return LineType != 3 || Before.Pushes % MeanWindow() == After.Pushes % MeanWindow();
}

std::pair<qint64, qint64> THistogram::CaptionClock() const
{
    // With no clock text to show, a constant pair keeps the passing of time alone from causing a
    // redraw.
    if (LineType == 2 || !ShowTimeCaptions || MinuteTickSeconds == 0)
        return {-1, -1};
    // The caption font is measured on the time now, and the newest caption
    // shows the time a scroll offset before it; both change by the minute,
    // or by the second for ticks that are not whole minutes.
    const qint64 Seconds = Now().toSecsSinceEpoch();
    const auto Minute = [this](qint64 S) {
        // Rounds down to the whole minute, also for negative times, where plain division would
        // round towards zero: 125 gives 2 and -1 gives -1.
        return MinuteTickSeconds % 60 == 0 ? (S - ((S % 60) + 60) % 60) / 60 : S;
    };
    return {Minute(Seconds), Minute(Seconds - ScrollOffset)};
}

// UnitMultiplier tells which unit the stored samples are in, so a repeated call with the same unit
// leaves them alone. Going to bytes drops the remainder: 15 bits become 1 byte.
void THistogram::ConvertUnit(quint8 NewUnit)
{
    const int Count = std::clamp<int>(InHistory.Count, 0, TRateHistory::kSize);
    if (NewUnit == 0 && UnitMultiplier == 1000) {
        for (int I = 0; I < Count; ++I) {
            InHistory.Samples[I] = static_cast<int64_t>(Sample(InHistory, I) >> 3);
            OutHistory.Samples[I] = static_cast<int64_t>(Sample(OutHistory, I) >> 3);
        }
    } else if (NewUnit == 1 && UnitMultiplier == 1024) {
        for (int I = 0; I < Count; ++I) {
            InHistory.Samples[I] = static_cast<int64_t>(Sample(InHistory, I) * 8);
            OutHistory.Samples[I] = static_cast<int64_t>(Sample(OutHistory, I) * 8);
        }
    }
    UnitMultiplier = NewUnit == 0 ? 1024 : 1000;
}

void THistogram::ApplySettings(const TSettings &S)
{
    LineType = S.LineType;
    LeftToRight = S.LeftToRight;
    LogScale = S.LogScale;
    MinuteTickSeconds = S.MinuteTicks ? 60 : 0;
    // 0 stands for no fixed scale; GetPeak then works the top out from the samples.
    FixedScale = S.FixedScale ? S.GetFixedScale() : 0;
    DisplayUnit = S.DisplayUnit;
    DisplayOrder = S.DisplayOrder;
    DisplayFormat = S.DisplayFormat;
    // Without hidden settings the three fields keep the values they had.
    if (S.Hidden) {
        SmoothGraph = S.Hidden->SmoothGraph;
        MeanSamples = S.Hidden->MeanSamples;
        OriginAxis = S.Hidden->OriginAxis;
    }
    BackColor = S.BackColor;
    RecvColor = S.RecvColor;
    SendColor = S.SendColor;
    TextColor = S.TextColor;
    GradientColor = S.GradientColor;
    EnableGradient = S.EnableGradient;
    EnableBackImage = S.EnableBackImage;
    BackImageFileName = S.BackImageFileName;
    GraphLineStep = S.GraphLineStep;
    setFont(WithSettingsFont(font(), this, S.FontName, S.FontSize));

    // Converts the samples already held, so that they match the new DisplayUnit before the next
    // SetHistories arrives.
    ConvertUnit(DisplayUnit);
    // A file that cannot be read leaves the graph without a picture; the
    // graph is drawn every second, so it does not complain each time.
    BackImage = QImage();
    if (!BackImageFileName.isEmpty() && QFile::exists(BackImageFileName))
        BackImage.load(BackImageFileName);
    Invalidate();
}

// ScrollOffset and the unit stay as they are.
void THistogram::Clear()
{
    InHistory.Init();
    OutHistory.Init();
    Invalidate();
}

void THistogram::FillDemoData()
{
    // With a fixed scale of 400 the base is 100: downloads fall in 300 to 399 and uploads in 100
    // to 199, so both fit below the top. A fixed scale under 4 gives a base of 0, for which no
    // random number is drawn.
    const uint64_t Base = FixedScale != 0 ? FixedScale >> 2 : 100000;
    auto *Random = QRandomGenerator::global();
    const auto Next = [&] { return Base == 0 ? 0 : Random->bounded(static_cast<quint64>(Base)); };
    for (int I = 0; I < TRateHistory::kSize; ++I) {
        InHistory.Samples[I] = static_cast<int64_t>(3 * Base + Next());
        OutHistory.Samples[I] = static_cast<int64_t>(Base + Next());
    }
    InHistory.Count = TRateHistory::kSize;
    OutHistory.Count = TRateHistory::kSize;
    Invalidate();
}

// ---------------------------------------------------------------------------
// Arithmetic

uint32_t THistogram::MeanWindow() const
{
    return MeanSamples > 2 ? MeanSamples : 2;
}

// The divisor stays N even if the window is cut at the end of the history, which would lower the
// mean. The callers therefore ask only for windows that fit.
uint64_t THistogram::MeanOf(const TRateHistory &History, int First, uint32_t N) const
{
    uint64_t Sum = 0;
    const int64_t End = std::min<int64_t>(int64_t(First) + N, TRateHistory::kSize);
    for (int64_t I = First; I < End; ++I)
        Sum += Sample(History, int(I));
    return Sum / N;
}

uint64_t THistogram::ValueAt(const TRateHistory &History, int I) const
{
    if (I < 0 || I > kLast)
        return 0;
    const uint32_t N = MeanWindow();
    if (LineType == 3) {
        const int64_t C = N;
        // The start moves with Pushes, so a column keeps the same samples while they age. With a
        // window of 5 and 12 pushes, positions 0 to 4 all show the mean of samples 2 to 6; one
        // push later it is samples 3 to 7.
        const int64_t Start = C * (I / C) + int64_t(History.Pushes % uint32_t(C));
        uint64_t Sum = 0;
        for (int64_t K = Start; K < Start + C && K <= kLast; ++K)
            Sum += Sample(History, int(K));
        return Sum / uint64_t(C);
    }
    if (SmoothGraph) {
        // Near the old end a full window no longer fits, so the plain sample is returned.
        if (int64_t(I) + N - 1 > kLast)
            return Sample(History, I);
        return MeanOf(History, I, N);
    }
    return Sample(History, I);
}

uint64_t THistogram::GetCurrentIn() const
{
    const uint32_t N = MeanWindow();
    // MeanWindow is at least 2, so N - 1 cannot wrap. A window longer than the history falls back
    // to the newest sample.
    if (SmoothGraph && N - 1 < uint32_t(TRateHistory::kSize))
        return MeanOf(InHistory, 0, N);
    return Sample(InHistory, 0);
}

uint64_t THistogram::GetCurrentOut() const
{
    const uint32_t N = MeanWindow();
    if (SmoothGraph && N - 1 < uint32_t(TRateHistory::kSize))
        return MeanOf(OutHistory, 0, N);
    return Sample(OutHistory, 0);
}

int THistogram::LineStepFor(double CanvasScale, int ScreenDpi) const
{
    if (LineType == 2)
        return 0;
    const int S = ScaleToDpi(RoundEven(GraphLineStep * CanvasScale), ScreenDpi);
    // Steps are made even, 7 becoming 6, except that bars may be 1 pixel wide. The polyline needs
    // at least 2.
    if (LineType == 1)
        return S / 2 <= 1 ? 2 : S & ~1;
    return S / 2 <= 0 ? 1 : S & ~1;
}

int THistogram::LineStep() const
{
    return LineStepFor(m_paintScale, m_paintDpi);
}

int THistogram::VisibleWidth() const
{
    // Counts two steps beyond the bitmap's width. At 600 pixels, a step of 2 and an axis of 50
    // this gives 554, or 277 positions.
    return GraphBitmap.width() + 2 * LineStep() - (AxisShown() ? AxisWidth : 0);
}

int THistogram::LastVisiblePosition() const
{
    // The numeric view has a step of 0, which must not reach the division below.
    const int Step = LineStep();
    if (Step <= 0)
        return ScrollOffset;
    return int(std::min<int64_t>(int64_t(ScrollOffset) + std::max(VisibleWidth(), 0) / Step, kLast));
}

uint64_t THistogram::GetPeak() const
{
    int First = ScrollOffset;
    int Last = LastVisiblePosition();
    // The numeric view has no visible range: the bars beside it measure
    // against the last minute.
    if (LineType == 2) {
        First = 0;
        Last = 59;
    }
    const uint32_t N = MeanWindow();
    uint64_t P = 0;
    for (int I = std::max(First, 0); I <= Last; ++I) {
        if (SmoothGraph && LineType != 3) {
            if (int64_t(I) + N - 1 >= TRateHistory::kSize)
                continue;
            P = std::max({P, MeanOf(InHistory, I, N), MeanOf(OutHistory, I, N)});
        } else {
            P = std::max({P, ValueAt(InHistory, I), ValueAt(OutHistory, I)});
        }
    }
    if (FixedScale != 0)
        return FixedScale;
    // DisplayFormat sets a least peak, so that small rates do not fill the graph: with a
    // multiplier of 1024, format 2 never goes below 1048576.
    const uint64_t M = uint64_t(UnitMultiplier);
    switch (DisplayFormat) {
    case 1: return std::max(P, M);
    case 2: return std::max(P, M * M);
    case 3: return std::max(P, M * M * M);
    default: return P;
    }
}

// Applies 1000/1024 once for each three decimal digits beyond the first, so 1024 becomes 1000 and
// 1048576 becomes 1000000. Round steps on this scale are then round figures in binary units.
// Values below 1000 stay unchanged, and 0 is returned early because it has no logarithm.
uint64_t THistogram::ToDecimalScale(uint64_t Value, int64_t Multiplier)
{
    if (Multiplier == 1000 || Value == 0 || Multiplier <= 0)
        return Value;
    int D = int(std::trunc(std::log10(double(Value))));
    while (D > 2) {
        Value = RoundU64(double(Value) * 1000.0 / double(Multiplier));
        D -= 3;
    }
    return Value;
}

// Runs the other way, 2000 becoming 2048, but is not an exact inverse: 1000 goes down to 977,
// which has only three digits and stays 977 here.
uint64_t THistogram::ToBinaryScale(uint64_t Value, int64_t Multiplier)
{
    if (Multiplier == 1000 || Value == 0 || Multiplier <= 0)
        return Value;
    int D = int(std::trunc(std::log10(double(Value))));
    while (D > 2) {
        Value = RoundU64(double(Value) * double(Multiplier) / 1000.0);
        D -= 3;
    }
    return Value;
}

// Labels stand at least 1.5 line heights apart. For H 200, L 12 and a peak of 5300, G is 18 and 11
// lines fit; 481.8 per line is rounded up to one leading digit, giving step 500, 11 lines, top
// 5500 and 27.5 units per pixel.
THistogram::TScale THistogram::ComputeScale(int H, int L, uint64_t Peak) const
{
    TScale S;
    S.Height = H;
    const int G = RoundEven(1.5 * L);
    if (LogScale) {
        S.Log = true;
        S.Decades = Peak == 0 ? 0 : int(std::ceil(std::log10(double(Peak))));
        // Cut to whole label distances, 198 of 200 pixels for G 18, so that the highest label and
        // a bar of the full number of decades end at the same height.
        S.Usable = AxisShown() && G > 0 ? (H / G) * G : H;
        return S;
    }
    S.Top = Peak;
    if (AxisShown() && Peak != 0 && H > 0 && G > 0) {
        const uint64_t Lines = uint64_t(H / G);
        if (Lines > 0) {
            const double Per = double(Peak) / double(Lines);
            const double E = std::pow(10.0, std::ceil(std::log10(Per) - 1));
            // A peak of a few units would round its step to 0, and a scale
            // of no height draws every bar at its value in pixels under
            // labels that all read 0: the least step is one unit.
            S.Step = std::max<uint64_t>(RoundU64(std::ceil(Per / E) * E), 1);
            S.Lines = Peak / S.Step + (Peak % S.Step != 0 ? 1 : 0);
            S.Top = S.Step * S.Lines;
        }
    }
    S.UnitsPerPixel = H > 0 ? double(S.Top) / H : 0;
    return S;
}

QString THistogram::LabelText(uint64_t Value) const
{
    // Labels are placed in round decimal steps, so the value goes back to the binary scale before
    // it is formatted.
    const uint64_t Rate = ToBinaryScale(Value, UnitMultiplier);
    return DisplayUnit == 0 ? Formatter().FormatByteRate(Rate) : Formatter().FormatBitRate(Rate);
}

// Places run from the lowest label up, and zero gets none. The logarithmic branch takes its
// spacing from LineHeight, so the scale must have been computed with that same line height to
// match.
std::vector<std::pair<int, uint64_t>> THistogram::LabelPlaces(const TScale &S, int Top, int Bottom) const
{
    std::vector<std::pair<int, uint64_t>> Places;
    const int H = Bottom - Top;
    if (S.Log) {
        const int G = RoundEven(1.5 * LineHeight);
        const int Count = G > 0 ? H / G : 0;
        if (Count > 0 && S.Decades > 0)
            for (int I = 1; I <= Count; ++I)
                Places.emplace_back(Bottom - G * I,
                                    RoundU64(std::pow(10.0, double(I) * double(S.Decades) / double(Count))));
    } else if (S.Lines > 0 && S.Lines < 100000) {
        for (uint64_t I = 1; I <= S.Lines; ++I)
            Places.emplace_back(RoundEven(double(H) / double(S.Lines) * double(S.Lines - I)) + Top, I * S.Step);
    }
    return Places;
}

int THistogram::BarHeight(const TScale &S, uint64_t Value) const
{
    const int H = std::max(S.Height, 0);
    if (S.Log) {
        if (S.Decades < 1)
            return 0;
        // The logarithm of 1 is 0, which would hide the bar, so it counts as a fifth of a decade.
        // With 4 decades over 198 pixels, a value of 100 is 99 pixels high.
        const double X = Value == 0 ? 0 : Value == 1 ? 0.2 : std::log10(double(Value));
        return std::clamp(RoundEven(S.Usable * X / S.Decades), 0, H);
    }
    if (S.UnitsPerPixel == 0)
        return int(std::min<uint64_t>(Value, uint64_t(H)));
    // The scale is decimal, so the value is converted first: 2048 becomes 2000, and at 27.5 units
    // per pixel the bar is 72 pixels high. Values above the top are cut to the full height.
    const double Pixels = std::trunc(double(ToDecimalScale(Value, UnitMultiplier)) / S.UnitsPerPixel);
    return Pixels >= H ? H : int(Pixels);
}

QString THistogram::OffsetCaption(int32_t Offset)
{
    if (Offset == 0)
        return QString();
    const int32_t M = Offset / 60;
    const int32_t Sec = Offset % 60;
    const QString S = Lang().Translate(QStringLiteral("s"));
    if (M < 1)
        return QStringLiteral("-%1 %2").arg(QString::number(Sec), S);
    // All parts go into one arg call, so a percent sign in a translated text is not taken for a
    // placeholder.
    return QStringLiteral("-%1 %2 %3 %4")
        .arg(QString::number(M), Lang().Translate(QStringLiteral("min")), QString::number(Sec), S);
}

// ---------------------------------------------------------------------------
// Scrolling and setters

void THistogram::ScrollBack(int32_t Seconds)
{
    if (LineType == 2)
        return;
    const int Step = std::max(LineStep(), 1);
    // Leaves the visible whole minutes within the hour: 277 visible positions count as 240, so
    // scrolling stops at 3300. A negative Seconds moves towards the present and stops at 0.
    const int64_t Limit = std::max<int64_t>(0, 3540 - int64_t(std::max(VisibleWidth(), 0) / Step) / 60 * 60);
    ScrollOffset = int32_t(std::clamp<int64_t>(int64_t(ScrollOffset) + Seconds, 0, Limit));
    Invalidate();
}

void THistogram::ScrollForward(int32_t Seconds)
{
    ScrollBack(-Seconds);
}

void THistogram::SetShowAxis(bool Value)
{
    ShowAxis = Value;
    Invalidate();
}

void THistogram::SetShowNumbers(bool Value)
{
    ShowNumbers = Value;
    Invalidate();
}

void THistogram::SetShowBaseLine(bool Value)
{
    ShowBaseLine = Value;
    Invalidate();
}

void THistogram::SetGridOpacity(quint8 Value)
{
    GridOpacity = Value;
    Invalidate();
}

// Holds until the next ApplySettings, which puts 60 or 0 back; the other values set by these
// setters are not touched there.
void THistogram::SetMinuteTickSeconds(int32_t Value)
{
    MinuteTickSeconds = Value;
    Invalidate();
}

void THistogram::SetDrawBackground(bool Value)
{
    DrawBackground = Value;
    Invalidate();
}

void THistogram::SetFontScale(double Value)
{
    FontScale = Value;
    Invalidate();
}

} // namespace flowtally
