// How the histogram paints: figures strip, background, the series in the
// four line types, scale labels and grid, minute ticks and their captions,
// the scroll offset caption and the base line. Everything is drawn in device
// pixels into the control's pictures, which persist between paints.
#include "display/GUI.Histogram.h"

#include "display/GUI.TrayGraph.h"
#include "engine/Core.Formatter.h"
#include "engine/General.DayTime.h"
#include "engine/General.Math.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace flowtally {

namespace {

constexpr int kLast = TRateHistory::kSize - 1;

QColor WithAlpha(TColor Color, int Alpha)
{
    QColor C = ColorToQColor(Color);
    C.setAlpha(Alpha);
    return C;
}

void EnsureSize(QImage &Image, QSize Size)
{
    Size = Size.expandedTo(QSize(0, 0));
    if (Image.size() != Size || Image.format() != QImage::Format_ARGB32_Premultiplied)
        Image = QImage(Size, QImage::Format_ARGB32_Premultiplied);
}

// Fills R (inside the image) with an opaque colour, row by row.
void FillOpaque(QImage &Image, const QRect &R, const QColor &Color)
{
    if (R.isEmpty())
        return;
    const QRgb Pixel = Color.rgba() | 0xFF000000u;
    uchar *Bits = Image.bits();
    const qsizetype Stride = Image.bytesPerLine();
    for (int Y = R.top(); Y <= R.bottom(); ++Y) {
        auto *Row = reinterpret_cast<QRgb *>(Bits + Y * Stride);
        std::fill(Row + R.left(), Row + R.right() + 1, Pixel);
    }
}

// Blends a one pixel wide column of Color (with its alpha) over rows Top to
// Bottom - 1 of column X; the picture holds premultiplied pixels.
void BlendColumn(QImage &Image, int X, int Top, int Bottom, const QColor &Color)
{
    Top = std::max(Top, 0);
    Bottom = std::min(Bottom, Image.height());
    if (X < 0 || X >= Image.width() || Top >= Bottom)
        return;
    const QRgb Source = qPremultiply(Color.rgba());
    const uint Keep = 255 - qAlpha(Source);
    const auto Mix = [Keep](uint S, uint D) { return S + (D * Keep + 127) / 255; };
    uchar *Bits = Image.bits();
    const qsizetype Stride = Image.bytesPerLine();
    for (int Y = Top; Y < Bottom; ++Y) {
        QRgb &P = reinterpret_cast<QRgb *>(Bits + Y * Stride)[X];
        P = qRgba(Mix(qRed(Source), qRed(P)), Mix(qGreen(Source), qGreen(P)), Mix(qBlue(Source), qBlue(P)),
                  Mix(qAlpha(Source), qAlpha(P)));
    }
}

// Copies Source into Target at row Top (same format and width).
void CopyRows(QImage &Target, const QImage &Source, int Top)
{
    const int Rows = std::min(Source.height(), Target.height() - Top);
    const qsizetype Bytes = std::min(Source.bytesPerLine(), Target.bytesPerLine());
    for (int Y = 0; Y < Rows; ++Y)
        std::memcpy(Target.scanLine(Top + Y), Source.constScanLine(Y), size_t(Bytes));
}

// Labels and figures: the byte-rate form for bytes, the bit-rate form for
// bits, of the value as stored.
QString RateText(quint8 DisplayUnit, uint64_t Value)
{
    return DisplayUnit == 0 ? Formatter().FormatByteRate(Value) : Formatter().FormatBitRate(Value);
}

} // namespace

void THistogram::paintEvent(QPaintEvent *)
{
    const QImage &Image = Picture();
    QPainter P(this);
    P.drawImage(QPointF(0, 0), Image);
}

void THistogram::resizeEvent(QResizeEvent *Event)
{
    QWidget::resizeEvent(Event);
    m_dirty = true;
}

const QImage &THistogram::Picture()
{
    const double Scale = devicePixelRatioF();
    const int Dpi = logicalDpiX() > 0 ? logicalDpiX() : 96;
    const QSize Size(RoundEven(width() * Scale), RoundEven(height() * Scale));
    if (m_dirty || m_picture.size() != Size || Scale != m_paintScale || Dpi != m_paintDpi) {
        m_paintScale = Scale;
        m_paintDpi = Dpi;
        Render();
        m_dirty = false;
    }
    return m_picture;
}

void THistogram::MeasureText(double Scale)
{
    FontHeight = QFontInfo(font()).pixelSize();
    m_graphFont = font();
    m_graphFont.setPixelSize(std::max(1, RoundEven(RoundEven(FontHeight * FontScale) * Scale)));
    const QFontMetrics M(m_graphFont);
    LineHeight = M.height();
    int Widest = 0;
    for (uint64_t Rate : {uint64_t(999), uint64_t(999999), uint64_t(999999999)})
        Widest = std::max(Widest, M.horizontalAdvance(RateText(DisplayUnit, Rate)));
    AxisWidth = Widest + 10;
}

void THistogram::Render()
{
    const double Scale = m_paintScale;
    const QSize Client(RoundEven(width() * Scale), RoundEven(height() * Scale));
    EnsureSize(m_picture, Client);
    m_picture.setDevicePixelRatio(1);
    m_picture.fill(Qt::transparent);
    if (Client.isEmpty())
        return;
    MeasureText(Scale);

    QPainter Out(&m_picture);
    Out.setCompositionMode(QPainter::CompositionMode_Source);
    if (LineType == 2) {
        EnsureSize(NumbersBitmap, Client);
        DrawFigures(NumbersBitmap, true);
        CopyRows(m_picture, NumbersBitmap, 0);
    } else {
        int GraphHeight = Client.height();
        if (ShowNumbers) {
            const int Strip = std::min(LineHeight + 5, Client.height());
            GraphHeight = Client.height() - Strip;
            EnsureSize(NumbersBitmap, QSize(Client.width(), Strip));
            DrawFigures(NumbersBitmap, false);
            CopyRows(m_picture, NumbersBitmap, GraphHeight);
        }
        EnsureSize(GraphBitmap, QSize(Client.width(), GraphHeight));
        DrawGraph(Scale);
        CopyRows(m_picture, GraphBitmap, 0);
    }
    if (ShowBorder) {
        Out.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const int W = std::max(1, RoundEven(Scale));
        Out.setPen(Qt::NoPen);
        Out.setBrush(ColorToQColor(TextColor));
        Out.drawRect(0, 0, Client.width(), W);
        Out.drawRect(0, Client.height() - W, Client.width(), W);
        Out.drawRect(0, 0, W, Client.height());
        Out.drawRect(Client.width() - W, 0, W, Client.height());
    }
    Out.end();
    m_picture.setDevicePixelRatio(Scale);
}

void THistogram::DrawFigures(QImage &Target, bool Numeric)
{
    Target.fill(ColorToQColor(BackColor));
    if (Target.isNull())
        return;
    QPainter P(&Target);
    P.setRenderHint(QPainter::TextAntialiasing);
    P.setFont(m_graphFont);
    const QRect R = Target.rect().adjusted(2, 2, -2, -2);
    const QString Down = QStringLiteral("▼ ") + RateText(DisplayUnit, uint64_t(InHistory.Average()));
    const QString Up = QStringLiteral("▲ ") + RateText(DisplayUnit, uint64_t(OutHistory.Average()));
    QRect First, Second;
    if (Numeric) {
        const int Half = R.height() / 2;
        First = QRect(R.left(), R.top(), R.width(), Half);
        Second = QRect(R.left(), R.top() + Half, R.width(), R.height() - Half);
    } else {
        const int Half = R.width() / 2;
        First = QRect(R.left(), R.top(), Half, R.height());
        Second = QRect(R.left() + Half, R.top(), R.width() - Half, R.height());
    }
    const bool UploadFirst = DisplayOrder == 1;
    P.setPen(ColorToQColor(RecvColor));
    P.drawText(UploadFirst ? Second : First, Qt::AlignCenter | Qt::TextSingleLine, Down);
    P.setPen(ColorToQColor(SendColor));
    P.drawText(UploadFirst ? First : Second, Qt::AlignCenter | Qt::TextSingleLine, Up);
}

void THistogram::WorkOutCaptionFont(int Step)
{
    const QFontMetrics M(m_graphFont);
    const int W = M.horizontalAdvance(DayTime::fromDateTime(Now()).format(QStringLiteral("hh:nn")));
    const int F = m_graphFont.pixelSize();
    const int Spacing = Step * MinuteTickSeconds;
    CaptionFontHeight = F;
    if (F != 0 && W > 0)
        CaptionFontHeight = std::max(1, std::min(F, RoundEven(F * (double(Spacing) / W) * 0.8)));
    QFont Caption = m_graphFont;
    Caption.setPixelSize(std::max(1, CaptionFontHeight));
    CaptionHeight = RoundEven(1.2 * QFontMetrics(Caption).height());
}

void THistogram::DrawGraph(double Scale)
{
    QImage &B = GraphBitmap;
    const int W = B.width();
    const int H = B.height();
    // Background.
    if (DrawBackground) {
        B.fill(ColorToQColor(BackColor));
        QPainter P(&B);
        if (EnableGradient) {
            QLinearGradient G(0, 0, 0, H);
            G.setColorAt(0, ColorToQColor(GradientColor));
            G.setColorAt(1, ColorToQColor(BackColor));
            P.fillRect(B.rect(), G);
        }
        if (EnableBackImage && !BackImage.isNull()) {
            P.setOpacity(64 / 255.0);
            P.setRenderHint(QPainter::SmoothPixmapTransform);
            P.drawImage(QRect(0, 0, W, H), BackImage);
        }
    } else {
        B.fill(Qt::transparent);
    }
    if (W <= 0 || H <= 0)
        return;

    const int Step = LineStepFor(Scale, m_paintDpi);
    const bool Ticks = MinuteTickSeconds != 0;
    if (ShowTimeCaptions && Ticks)
        WorkOutCaptionFont(Step);

    // The graph area.
    QRect Area;
    int Left = 0, Top = 0, Right = W, Bottom = H;
    if (ShowAxis) {
        if (LeftToRight == OriginAxis)
            Left += AxisWidth - 1;
        else
            Right -= AxisWidth;
    }
    if (ShowBaseLine) {
        Left += 1;
        Right -= 1;
        Bottom -= 1;
    } else {
        Left -= 1;
        Top -= 2;
    }
    Top += ShowAxis ? LineHeight / 2 : 1;
    if (ShowTimeCaptions && Ticks)
        Bottom -= CaptionHeight;
    const TScale S = ComputeScale(Bottom - Top, LineHeight, GetPeak());

    QPainter P(&B);
    P.setFont(m_graphFont);
    P.setRenderHint(QPainter::TextAntialiasing);
    // Series.
    DrawSeries(P, QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1)), S, Step);
    // Labels, grid and minute ticks.
    if (ShowAxis) {
        DrawLabels(P, QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1)), S);
        if (Ticks)
            DrawMinuteTicks(P, Step);
    }
    // Scroll offset caption.
    if (ShowOffsetCaption && ScrollOffset != 0) {
        P.setPen(ColorToQColor(TextColor));
        P.drawText(QRect(0, 0, W, LineHeight), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                   OffsetCaption(ScrollOffset));
    }
    // Base line.
    if (ShowBaseLine) {
        P.setCompositionMode(QPainter::CompositionMode_Source);
        P.fillRect(0, H - 1, W, 1, ColorToQColor(TextColor));
    }
}

void THistogram::DrawSeries(QPainter &P, const QRect &Area, const TScale &S, int Step)
{
    if (Step <= 0)
        return;
    // Area holds Left .. Right - 1 and Top .. Bottom - 1.
    const int Left = Area.left();
    const int Right = Area.right() + 1;
    const int Bottom = Area.bottom() + 1;
    const QColor Recv = ColorToQColor(RecvColor);
    const QColor Send = ColorToQColor(SendColor);
    const uint32_t C = MeanWindow();
    P.save();
    P.setClipRect(QRect(QPoint(std::max(Left, 0), 0), QPoint(Right - 1, Bottom)));

    // The series are collected first and drawn in a few calls: a polyline
    // per direction, or the columns batched per colour.
    const bool Polyline = LineType == 1;
    m_lineIn.clear();
    m_lineOut.clear();
    for (auto &Batch : m_bars)
        Batch.clear();
    // Of each column the taller bar is drawn first and the shorter one over
    // it; columns do not overlap, except the one clipped at the edge, which
    // is drawn last.
    QRect EdgeBars[2];
    QColor EdgeColors[2];
    int X = LeftToRight ? Left + 1 : Right - 1;
    for (int I = ScrollOffset; I <= kLast; ++I) {
        bool AtEdge = false;
        if (LeftToRight ? X >= Right : X <= Left) {
            if (Step < 2)
                break;
            X = LeftToRight ? Right - 1 : Left;
            AtEdge = true;
        }
        const int HIn = BarHeight(S, ValueAt(InHistory, I));
        const int HOut = BarHeight(S, ValueAt(OutHistory, I));
        if (Polyline) {
            m_lineIn.append(QPointF(X + 0.5, Bottom - HIn - 1 + 0.5));
            m_lineOut.append(QPointF(X + 0.5, Bottom - HOut - 1 + 0.5));
        } else if (!(LineType == 3 && I % C == 0)) {
            // Each column ends at X on the newest side and grows by the step
            // towards the oldest side.
            const int XL = LeftToRight ? X : X - Step + 1;
            const bool InTaller = HIn > HOut;
            const int Tall = InTaller ? HIn : HOut;
            const int Short = InTaller ? HOut : HIn;
            // Batches: 0 tall download, 1 tall upload, 2 short download,
            // 3 short upload.
            const QRect TallBar(XL, Bottom - Tall, Step, Tall);
            const QRect ShortBar(XL, Bottom - Short, Step, Short);
            if (AtEdge) {
                EdgeBars[0] = Tall > 0 ? TallBar : QRect();
                EdgeColors[0] = InTaller ? Recv : Send;
                EdgeBars[1] = Short > 0 ? ShortBar : QRect();
                EdgeColors[1] = InTaller ? Send : Recv;
            } else {
                if (Tall > 0)
                    m_bars[InTaller ? 0 : 1].append(TallBar);
                if (Short > 0)
                    m_bars[InTaller ? 3 : 2].append(ShortBar);
            }
        }
        if (AtEdge)
            break;
        X += LeftToRight ? Step : -Step;
    }
    if (Polyline) {
        P.setRenderHint(QPainter::Antialiasing);
        P.setBrush(Qt::NoBrush);
        if (m_lineIn.size() > 1) {
            P.setPen(QPen(Recv, Step, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
            P.drawPolyline(m_lineIn.constData(), int(m_lineIn.size()));
            P.setPen(QPen(Send, Step, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
            P.drawPolyline(m_lineOut.constData(), int(m_lineOut.size()));
        }
    } else {
        // Opaque rectangles on whole pixels: written straight into the
        // picture's rows. Through the painter each rectangle would be split
        // into spans and handed to Qt's thread pool, which costs far more
        // than the few pixels it fills.
        const QRect Clip = QRect(QPoint(std::max(Left, 0), 0), QPoint(Right - 1, Bottom)) & GraphBitmap.rect();
        const QColor Colors[4] = {Recv, Send, Recv, Send};
        for (int K = 0; K < 4; ++K)
            for (const QRect &R : std::as_const(m_bars[K]))
                FillOpaque(GraphBitmap, R & Clip, Colors[K]);
        for (int K = 0; K < 2; ++K)
            if (!EdgeBars[K].isNull())
                FillOpaque(GraphBitmap, EdgeBars[K] & Clip, EdgeColors[K]);
    }
    P.restore();
}

void THistogram::DrawLabels(QPainter &P, const QRect &Area, const TScale &S)
{
    const int W = GraphBitmap.width();
    const int Top = Area.top();
    const int Bottom = Area.bottom() + 1;
    const int H = Bottom - Top;
    const bool AtLeft = LeftToRight == OriginAxis;
    const int GridFrom = AtLeft ? AxisWidth : 0;
    const int GridTo = AtLeft ? W : W - AxisWidth;
    const int TextX = AtLeft ? 5 : W - AxisWidth + 5;
    P.save();
    P.setBrush(Qt::NoBrush);
    const QColor Text = ColorToQColor(TextColor);
    const QPen Grid(WithAlpha(TextColor, GridOpacity), 1);
    const auto Label = [&](int Y, uint64_t Value) {
        P.setPen(Grid);
        P.drawLine(QPointF(GridFrom, Y + 0.5), QPointF(GridTo, Y + 0.5));
        P.setPen(Text);
        P.drawText(QRect(TextX, Y - LineHeight / 2, AxisWidth, LineHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   RateText(DisplayUnit, ToBinaryScale(Value, UnitMultiplier)));
    };
    if (S.Log) {
        const int G = RoundEven(1.5 * LineHeight);
        const int Count = G > 0 ? H / G : 0;
        if (Count > 0 && S.Decades > 0)
            for (int I = 1; I <= Count; ++I)
                Label(Bottom - G * I, uint64_t(std::nearbyint(std::pow(10.0, double(I) * S.Decades / Count))));
    } else if (S.Lines > 0 && S.Lines < 100000) {
        for (uint64_t I = 1; I <= S.Lines; ++I)
            Label(RoundEven(double(H) / double(S.Lines) * double(S.Lines - I)) + Top, I * S.Step);
    }
    P.restore();
}

void THistogram::DrawMinuteTicks(QPainter &P, int Step)
{
    const int W = GraphBitmap.width();
    const int H = GraphBitmap.height();
    const int Spacing = Step * MinuteTickSeconds;
    if (Spacing <= 0)
        return;
    P.save();
    QFont Caption = m_graphFont;
    Caption.setPixelSize(std::max(1, CaptionFontHeight));
    P.setFont(Caption);
    const QColor TickColor = WithAlpha(TextColor, GridOpacity);
    const QColor Text = ColorToQColor(TextColor);
    const int BandTop = H - (ShowBaseLine ? 1 : 0) - CaptionHeight;
    QDateTime T = Now().addSecs(-ScrollOffset);
    const auto Draw = [&](int X, int Prev) {
        // A vertical line through the painter would go to Qt's thread pool
        // a span per row; it is blended here.
        BlendColumn(GraphBitmap, X, 0, H, TickColor);
        if (ShowTimeCaptions) {
            P.setPen(Text);
            P.drawText(QRect(std::min(X, Prev), BandTop, std::abs(Prev - X), CaptionHeight),
                       Qt::AlignCenter | Qt::TextSingleLine, DayTime::fromDateTime(T).format(QStringLiteral("hh:nn")));
        }
        T = T.addSecs(-MinuteTickSeconds);
    };
    if (!LeftToRight) {
        int Prev = W - (OriginAxis ? AxisWidth : 0);
        const int Stop = OriginAxis ? 0 : AxisWidth;
        for (int X = W - Spacing - (OriginAxis ? AxisWidth : 0); X > Stop; X -= Spacing) {
            Draw(X, Prev);
            Prev = X;
        }
    } else {
        int Prev = OriginAxis ? AxisWidth : 0;
        const int Stop = W - (OriginAxis ? 0 : AxisWidth);
        for (int X = Spacing + (OriginAxis ? AxisWidth : 0); X < Stop; X += Spacing) {
            Draw(X, Prev);
            Prev = X;
        }
    }
    P.restore();
}

} // namespace flowtally
