/*
 * Draws download and upload rates into a small in-memory image, as a histogram or as two segmented
 * bars. Update copies both histories, and the drawing methods read those copies together with the
 * current colours and units from Settings. Each direction is scaled on its own, by its recent peak
 * or by a fixed scale, so equal heights need not mean equal rates. SetSize with a new size leaves
 * a transparent image until the next Update draws into it.
 */
#include "display/GUI.TrayGraph.h"

#include "display/GUI.Colors.h"

#include "engine/Core.Settings.h"
#include "engine/General.Math.h"

#include <QPainter>

#include <algorithm>

namespace flowtally {

namespace {

// A rectangle given by two corners in any order, the right and bottom edges
// left out, so that spans that share an edge never overlap by a pixel.
void FillSpan(QPainter &P, int X1, int Y1, int X2, int Y2, const QColor &Color)
{
    const int L = std::min(X1, X2);
    const int T = std::min(Y1, Y2);
    const int W = std::abs(X2 - X1);
    const int H = std::abs(Y2 - Y1);
    if (W > 0 && H > 0)
        P.fillRect(L, T, W, H, Color);
}

// A vertical column of K pixels standing on Bottom.
void Column(QPainter &P, int X, int Bottom, int K, const QColor &Color)
{
    // Bottom itself is filled, so K = 3 on Bottom = 14 covers rows 12 to 14. Zero and negative
    // heights, which very small images can produce, draw nothing.
    if (K > 0)
        P.fillRect(X, Bottom - K + 1, 1, K, Color);
}

} // namespace

TTrayGraph::TTrayGraph()
{
    SetSize(16, 16);
}

void TTrayGraph::SetSize(int Width, int Height)
{
    Width = std::max(Width, 1);
    Height = std::max(Height, 1);
    if (m_image.width() == Width && m_image.height() == Height)
        return;
    // A new QImage holds undefined pixels, hence the fill. An unchanged size returns earlier and
    // keeps the picture.
    m_image = QImage(Width, Height, QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::transparent);
}

void TTrayGraph::Update(const TRateHistory &In, const TRateHistory &Out)
{
    InHistory = In;
    OutHistory = Out;
    switch (Settings().GraphIconKind) {
    case 3: DrawHistogram(); break;
    case 4: DrawBars(2); break;
    case 5: DrawBars(1); break;
    default: break;
    }
}

uint64_t TTrayGraph::ScaleFor(uint64_t Peak)
{
    const TSettings &S = Settings();
    if (S.FixedScale) {
        const uint64_t Fixed = S.GetFixedScaleBytes();
        // A fixed scale is used as it is, even below the peak; ScaleHeights then cuts the higher
        // values off at full height.
        if (Fixed != 0)
            return Fixed;
    }
    // One display unit in bytes is the least full scale, so that slight traffic does not fill the
    // graph: with DisplayUnit 1 and DisplayFormat 1 it is 1000 / 8 = 125, otherwise 1024 for that
    // format. The result is never 0, which ScaleHeights needs for its division.
    const uint64_t M = S.DisplayUnit == 1 ? 1000 : 1024;
    const uint64_t D = S.DisplayUnit == 1 ? 8 : 1;
    uint64_t Floor;
    switch (S.DisplayFormat) {
    case 1: Floor = M / D; break;
    case 2: Floor = M * M / D; break;
    case 3: Floor = M * M * M / D; break;
    default: Floor = 1024; break;
    }
    return std::max(Peak, Floor);
}

uint64_t TTrayGraph::ScaleIn() const
{
    return ScaleFor(static_cast<uint64_t>(InHistory.Max()));
}

uint64_t TTrayGraph::ScaleOut() const
{
    return ScaleFor(static_cast<uint64_t>(OutHistory.Max()));
}

void TTrayGraph::ScaleHeights(int Height, uint64_t InValue, uint64_t OutValue, int &InHeight, int &OutHeight) const
{
    auto Scaled = [Height](uint64_t Value, uint64_t Scale) {
        const double Ratio = static_cast<double>(Value) / static_cast<double>(Scale);
        const double H = static_cast<double>(Height) * Ratio;
        // 256 on a scale of 1024 with Height 13 gives 3.25, so 3 pixels. Values at or above the
        // scale are caught before rounding, so a huge ratio is never converted to int.
        return H >= Height ? Height : std::min(Height, RoundEven(H));
    };
    InHeight = Scaled(InValue, ScaleIn());
    OutHeight = Scaled(OutValue, ScaleOut());
}

void TTrayGraph::DrawFrame(QPainter &P)
{
    const TSettings &S = Settings();
    const int W = m_image.width();
    const int H = m_image.height();
    // The whole area is filled first and the inside after it, which leaves a one-pixel border and
    // covers the previous picture.
    P.fillRect(0, 0, W, H, ColorToQColor(S.TextColor));
    if (W > 2 && H > 2)
        P.fillRect(1, 1, W - 2, H - 2, ColorToQColor(S.BackColor));
}

void TTrayGraph::DrawHistogram()
{
    const TSettings &S = Settings();
    const QColor Recv = ColorToQColor(S.RecvColor);
    const QColor Send = ColorToQColor(S.SendColor);
    const QColor Text = ColorToQColor(S.TextColor);
    QPainter P(&m_image);
    DrawFrame(P);
    const int W = m_image.width();
    const int H = m_image.height();
    const int Left = 1;
    const int Right = W - 2;
    const int Bottom = H - 2;
    // For a height of 16 this is 13: a full column fills rows 2 to 14 and leaves row 1 free below
    // the border.
    const int Inner = H - 3;
    // Sample 0 goes to the rightmost column and higher indexes run left, until the border or the
    // end of the history is reached.
    for (int I = 0, X = Right; X >= Left && I < TRateHistory::kSize; ++I, --X) {
        const uint64_t A = static_cast<uint64_t>(InHistory.Samples[I]);
        const uint64_t B = static_cast<uint64_t>(OutHistory.Samples[I]);
        int HIn = 0;
        int HOut = 0;
        ScaleHeights(Inner, A, B, HIn, HOut);
        // The shorter column is drawn over the taller one.
        if (HIn > 0 && HOut < HIn) {
            Column(P, X, Bottom, HIn, Recv);
            Column(P, X, Bottom, HOut, Send);
        } else if (HOut > 0 && HIn < HOut) {
            Column(P, X, Bottom, HOut, Send);
            Column(P, X, Bottom, HIn, Recv);
        } else if (HIn == HOut && HIn >= 1) {
            // Equal heights can hide different rates because of rounding and the separate scales,
            // so the larger rate gives the colour; truly equal rates use the text colour.
            Column(P, X, Bottom, HIn, A > B ? Recv : (A < B ? Send : Text));
        }
    }
}

void TTrayGraph::DrawBars(int Step)
{
    const TSettings &S = Settings();
    const int W = m_image.width();
    const int H = m_image.height();
    const int Half = (W - 6) / 2;
    QPainter P(&m_image);
    DrawFrame(P);
    const int Left = 2;
    const int Top = 2;
    const int Right = W - 2;
    const int Bottom = H - 2;
    // Each segment takes Step filled rows and one empty row. At height 16 there are 12 rows, so
    // Step 2 gives 12 / 3 = 4 segments and Step 1 gives 6.
    const int Segments = (Bottom - Top) / (Step + 1);
    int NIn = 0;
    int NOut = 0;
    ScaleHeights(Segments, static_cast<uint64_t>(InHistory.Average()), static_cast<uint64_t>(OutHistory.Average()),
                 NIn, NOut);
    // Column 0 is the right one, column 1 the left one.
    auto Blocks = [&](int Count, bool RightColumn, const QColor &Color) {
        const int X1 = RightColumn ? Right : Left;
        // At width 16, Half is 5: the left bar covers pixels 2 to 6, the right one 8 to 13, and
        // pixel 7 separates them. The right bar's corners run from right to left, which FillSpan
        // accepts.
        const int X2 = RightColumn ? Right - Half - 1 : Left + Half;
        for (int K = 1; K <= Count; ++K) {
            // With Bottom 14 and Step 2, the first segment fills rows 12 and 13 and the second
            // rows 9 and 10, leaving row 11 empty.
            const int Y = Bottom - (Step + 1) * (K - 1);
            FillSpan(P, X1, Y, X2, Y - Step, Color);
        }
    };
    const bool UploadRight = S.DisplayOrder == 0;
    Blocks(NOut, UploadRight, ColorToQColor(S.SendColor));
    Blocks(NIn, !UploadRight, ColorToQColor(S.RecvColor));
}

} // namespace flowtally
