// How the histogram paints: figures strip, background, the series in the
// four line types, scale labels and grid, minute ticks and their captions,
// the scroll offset caption and the base line. Everything is drawn in device
// pixels into the control's pictures, which persist between paints. Bars,
// lines and the polyline are written straight into the pixels; the
// background and the laid-out texts are kept from one paint to the next.
#include "display/GUI.Histogram.h"

#include "display/GUI.Colors.h"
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
#include <limits>
#include <vector>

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

// Source-over of a premultiplied colour on a premultiplied pixel.
inline QRgb Over(QRgb Source, QRgb Target)
{
    const uint Keep = 255 - qAlpha(Source);
    const auto Mix = [Keep](uint S, uint D) { return S + (D * Keep + 127) / 255; };
    return qRgba(Mix(qRed(Source), qRed(Target)), Mix(qGreen(Source), qGreen(Target)), Mix(qBlue(Source), qBlue(Target)),
                 Mix(qAlpha(Source), qAlpha(Target)));
}

// A premultiplied colour taken Alpha / 255 times.
inline QRgb Scaled(QRgb Source, uint Alpha)
{
    const auto Mul = [Alpha](uint V) { return (V * Alpha + 127) / 255; };
    return qRgba(Mul(qRed(Source)), Mul(qGreen(Source)), Mul(qBlue(Source)), Mul(qAlpha(Source)));
}

// Blends Color (with its alpha) over the pixels of Area; the picture holds
// premultiplied pixels.
void BlendRect(QImage &Image, QRect Area, const QColor &Color)
{
    Area &= Image.rect();
    if (Area.isEmpty())
        return;
    const QRgb Source = qPremultiply(Color.rgba());
    for (int Y = Area.top(); Y <= Area.bottom(); ++Y) {
        auto *Row = reinterpret_cast<QRgb *>(Image.scanLine(Y));
        for (int X = Area.left(); X <= Area.right(); ++X)
            Row[X] = Over(Source, Row[X]);
    }
}

// Strokes an open polyline of the given width (flat ends, round joins) into
// the pixels of Clip, anti-aliased. The points run strictly one way along x,
// as the samples of a graph do. The stroke is cut by vertical lines at four
// points across every pixel column; each cut of the stroke's segments
// (rectangles) and joins (discs) is an exact interval, and a pixel is covered
// by the share of these intervals that falls into its row. Top and Bottom
// are scratch space for the intervals.
void StrokePolyline(QImage &Image, const QPointF *Points, int Count, double Width, const QColor &Color, QRect Clip,
                    std::vector<float> &Top, std::vector<float> &Bottom)
{
    constexpr int kCuts = 4;
    Clip &= Image.rect();
    if (Count < 2 || Clip.isEmpty() || Width <= 0)
        return;
    const int X0 = Clip.left();
    const int Cuts = Clip.width() * kCuts;
    constexpr float kNone = std::numeric_limits<float>::max();
    Top.assign(size_t(Cuts), kNone);
    Bottom.assign(size_t(Cuts), -kNone);
    const double R = Width / 2;
    // The cuts whose x lies in [A, B]: cut K is at X0 + (K + 0.5) / kCuts.
    const auto CutsIn = [&](double A, double B, auto &&Each) {
        const int First = std::max(0, int(std::ceil((A - X0) * kCuts - 0.5)));
        const int Last = std::min(Cuts - 1, int(std::floor((B - X0) * kCuts - 0.5)));
        for (int K = First; K <= Last; ++K)
            Each(K, X0 + (K + 0.5) / kCuts);
    };
    const auto Cover = [&](int K, double A, double B) {
        Top[size_t(K)] = std::min(Top[size_t(K)], float(A));
        Bottom[size_t(K)] = std::max(Bottom[size_t(K)], float(B));
    };
    for (int I = 0; I + 1 < Count; ++I) {
        const QPointF P = Points[I], Q = Points[I + 1];
        const double Dx = Q.x() - P.x(), Dy = Q.y() - P.y();
        const double Length = std::hypot(Dx, Dy);
        if (Length > 0) {
            // The segment's rectangle: P + t u + s n with 0 <= t <= Length,
            // |s| <= R, u along the segment and n across it. On the cut at x
            // both t and s are linear in y; each bound limits y.
            const double Ux = Dx / Length, Uy = Dy / Length;
            const double Reach = R * std::abs(Uy);
            CutsIn(std::min(P.x(), Q.x()) - Reach, std::max(P.x(), Q.x()) + Reach, [&](int K, double X) {
                const double Ox = X - P.x();
                double Lo = -std::numeric_limits<double>::infinity(), Hi = -Lo;
                const auto Limit = [&](double Base, double Slope, double Min, double Max) {
                    // Min <= Base + Slope * v <= Max, with v = y - P.y
                    if (std::abs(Slope) < 1e-12) {
                        if (Base < Min || Base > Max)
                            Hi = Lo - 1;
                        return;
                    }
                    double A = (Min - Base) / Slope, B = (Max - Base) / Slope;
                    if (A > B)
                        std::swap(A, B);
                    Lo = std::max(Lo, A);
                    Hi = std::min(Hi, B);
                };
                Limit(Ox * Ux, Uy, 0, Length);
                Limit(-Ox * Uy, Ux, -R, R);
                if (Lo <= Hi)
                    Cover(K, P.y() + Lo, P.y() + Hi);
            });
        }
        // The round join where the next segment starts.
        if (I + 2 < Count)
            CutsIn(Q.x() - R, Q.x() + R, [&](int K, double X) {
                const double D = X - Q.x();
                const double Half = std::sqrt(std::max(0.0, R * R - D * D));
                Cover(K, Q.y() - Half, Q.y() + Half);
            });
    }
    const QRgb Source = qPremultiply(Color.rgba());
    uchar *Bits = Image.bits();
    const qsizetype Stride = Image.bytesPerLine();
    for (int Column = 0; Column < Clip.width(); ++Column) {
        const float *T = &Top[size_t(Column * kCuts)];
        const float *B = &Bottom[size_t(Column * kCuts)];
        float From = kNone, To = -kNone;
        for (int K = 0; K < kCuts; ++K) {
            if (T[K] <= B[K]) {
                From = std::min(From, T[K]);
                To = std::max(To, B[K]);
            }
        }
        if (From > To)
            continue;
        const int X = X0 + Column;
        const int Y0 = std::max(Clip.top(), int(std::floor(From)));
        const int Y1 = std::min(Clip.bottom(), int(std::ceil(To)) - 1);
        for (int Y = Y0; Y <= Y1; ++Y) {
            float Share = 0;
            for (int K = 0; K < kCuts; ++K)
                Share += std::max(0.0f, std::min(B[K], float(Y + 1)) - std::max(T[K], float(Y)));
            const uint Alpha = uint(Share * (255.0f / kCuts) + 0.5f);
            if (Alpha == 0)
                continue;
            QRgb &Pixel = reinterpret_cast<QRgb *>(Bits + Y * Stride)[X];
            Pixel = Alpha >= 255 && qAlpha(Source) == 255 ? Source : Over(Scaled(Source, std::min(Alpha, 255u)), Pixel);
        }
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
        m_paintedClock = CaptionClock();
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
        const int W = std::max(1, RoundEven(Scale));
        const QColor Border = ColorToQColor(TextColor);
        const QRect All = m_picture.rect();
        for (const QRect &Side : {QRect(0, 0, Client.width(), W), QRect(0, Client.height() - W, Client.width(), W),
                                  QRect(0, 0, W, Client.height()), QRect(Client.width() - W, 0, W, Client.height())})
            FillOpaque(m_picture, Side & All, Border);
    }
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
    DrawText(P, UploadFirst ? Second : First, Qt::AlignCenter, Down);
    P.setPen(ColorToQColor(SendColor));
    DrawText(P, UploadFirst ? First : Second, Qt::AlignCenter, Up);
}

void THistogram::DrawText(QPainter &P, const QRect &R, int Flags, const QString &Text)
{
    const QFont &Font = P.font();
    if (!(m_textFont == m_graphFont) || m_texts.size() > 200) {
        m_texts.clear();
        m_textFont = m_graphFont;
    }
    const auto Key = qMakePair(Font.pixelSize(), Text);
    auto It = m_texts.find(Key);
    if (It == m_texts.end()) {
        QStaticText Layout(Text);
        Layout.setTextFormat(Qt::PlainText);
        Layout.prepare(QTransform(), Font);
        It = m_texts.insert(Key, Layout);
    }
    // As QPainter::drawText places a line: below the font's leading,
    // rounded up to a whole pixel, which counts to the text's height.
    const QSizeF Size = It->size();
    const qreal Leading = std::ceil(QFontMetricsF(Font).leading());
    qreal X = R.x(), Y = R.y() + Leading;
    if (Flags & Qt::AlignHCenter)
        X += (R.width() - Size.width()) / 2;
    if (Flags & Qt::AlignVCenter)
        Y += (R.height() - Size.height() - Leading) / 2;
    // A text that does not fit is cut at the rectangle.
    if (QRectF(R).contains(QRectF(X, Y - Leading, Size.width(), Size.height() + Leading))) {
        P.drawStaticText(QPointF(X, Y), *It);
        return;
    }
    P.save();
    P.setClipRect(R, Qt::IntersectClip);
    P.drawStaticText(QPointF(X, Y), *It);
    P.restore();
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

const QImage &THistogram::Background(QSize Size)
{
    TBackgroundKey Key;
    Key.Size = Size;
    Key.Draw = true;
    Key.Back = ColorToQColor(BackColor).rgba();
    Key.Gradient = EnableGradient;
    Key.GradientTop = EnableGradient ? ColorToQColor(GradientColor).rgba() : 0;
    Key.Picture = EnableBackImage && !BackImage.isNull() ? BackImage.cacheKey() : 0;
    if (Key == m_backgroundKey && m_background.size() == Size)
        return m_background;
    m_backgroundKey = Key;
    EnsureSize(m_background, Size);
    m_background.fill(ColorToQColor(BackColor));
    if (m_background.isNull())
        return m_background;
    QPainter P(&m_background);
    if (EnableGradient) {
        QLinearGradient G(0, 0, 0, Size.height());
        G.setColorAt(0, ColorToQColor(GradientColor));
        G.setColorAt(1, ColorToQColor(BackColor));
        P.fillRect(m_background.rect(), G);
    }
    if (Key.Picture != 0) {
        P.setOpacity(64 / 255.0);
        P.setRenderHint(QPainter::SmoothPixmapTransform);
        P.drawImage(m_background.rect(), BackImage);
    }
    return m_background;
}

void THistogram::DrawGraph(double Scale)
{
    QImage &B = GraphBitmap;
    const int W = B.width();
    const int H = B.height();
    // Background.
    if (DrawBackground)
        CopyRows(B, Background(B.size()), 0);
    else
        B.fill(Qt::transparent);
    if (W <= 0 || H <= 0)
        return;

    const int Step = LineStepFor(Scale, m_paintDpi);
    const bool Ticks = MinuteTickSeconds != 0;
    if (ShowTimeCaptions && Ticks)
        WorkOutCaptionFont(Step);

    // The graph area, with or without the label column and the half line
    // above the top label.
    int Left = 0, Top = 0, Right = W, Bottom = H;
    const auto Place = [&](bool Axis) {
        Left = 0, Top = 0, Right = W, Bottom = H;
        if (Axis) {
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
        Top += Axis ? LineHeight / 2 : 1;
        if (ShowTimeCaptions && Ticks)
            Bottom -= CaptionHeight;
    };
    // A label column as wide as the whole graph would leave no room for the
    // series at all: then the labels are left out.
    m_axisShown = ShowAxis && W > AxisWidth;
    Place(m_axisShown);
    // Without a base line the area reaches above the picture; the top value
    // still draws inside it, its line whole (a steady rate is the peak, and
    // its trace would otherwise lie above the top row).
    if (!ShowBaseLine)
        Top = std::max(Top, Step / 2 + 1);
    const TScale S = ComputeScale(Bottom - Top, LineHeight, GetPeak());

    // Series.
    DrawSeries(QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1)), S, Step);
    QPainter P(&B);
    P.setFont(m_graphFont);
    P.setRenderHint(QPainter::TextAntialiasing);
    // Labels, grid and minute ticks.
    if (m_axisShown) {
        DrawLabels(P, QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1)), S);
        if (Ticks)
            DrawMinuteTicks(P, Step);
    }
    // Scroll offset caption.
    if (ShowOffsetCaption && ScrollOffset != 0) {
        P.setPen(ColorToQColor(TextColor));
        DrawText(P, QRect(0, 0, W, LineHeight), Qt::AlignHCenter | Qt::AlignTop, OffsetCaption(ScrollOffset));
    }
    // Base line.
    if (ShowBaseLine) {
        P.setCompositionMode(QPainter::CompositionMode_Source);
        P.fillRect(0, H - 1, W, 1, ColorToQColor(TextColor));
    }
}

void THistogram::DrawSeries(const QRect &Area, const TScale &S, int Step)
{
    if (Step <= 0)
        return;
    // Area holds Left .. Right - 1 and Top .. Bottom - 1.
    const int Left = Area.left();
    const int Right = Area.right() + 1;
    const int Bottom = Area.bottom() + 1;
    const QRect Clip = QRect(QPoint(std::max(Left, 0), 0), QPoint(Right - 1, Bottom)) & GraphBitmap.rect();
    if (Clip.isEmpty())
        return;
    const QColor Recv = ColorToQColor(RecvColor);
    const QColor Send = ColorToQColor(SendColor);
    const uint32_t C = MeanWindow();

    // The series are collected first: a polyline per direction, or for
    // every pixel column the top of its taller and of its shorter bar.
    const bool Polyline = LineType == 1;
    m_lineIn.clear();
    m_lineOut.clear();
    const int Columns = Clip.width();
    m_tallTop.assign(size_t(Columns), Bottom);
    m_shortTop.assign(size_t(Columns), Bottom);
    m_tallColor.resize(size_t(Columns));
    m_shortColor.resize(size_t(Columns));
    const QRgb RecvPixel = Recv.rgba(), SendPixel = Send.rgba();
    int Highest = Bottom;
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
            if (AtEdge) {
                EdgeBars[0] = Tall > 0 ? QRect(XL, Bottom - Tall, Step, Tall) : QRect();
                EdgeColors[0] = InTaller ? Recv : Send;
                EdgeBars[1] = Short > 0 ? QRect(XL, Bottom - Short, Step, Short) : QRect();
                EdgeColors[1] = InTaller ? Send : Recv;
            } else {
                const int From = std::max(XL, Clip.left()) - Clip.left();
                const int To = std::min(XL + Step, Clip.right() + 1) - Clip.left();
                for (int K = From; K < To; ++K) {
                    m_tallTop[size_t(K)] = Bottom - Tall;
                    m_tallColor[size_t(K)] = InTaller ? RecvPixel : SendPixel;
                    m_shortTop[size_t(K)] = Bottom - Short;
                    m_shortColor[size_t(K)] = InTaller ? SendPixel : RecvPixel;
                }
                Highest = std::min(Highest, Bottom - Tall);
            }
        }
        if (AtEdge)
            break;
        X += LeftToRight ? Step : -Step;
    }
    if (Polyline) {
        // Anti-aliased, written straight into the picture: through the
        // painter a stroke of a thousand segments costs several milliseconds.
        if (m_lineIn.size() > 1) {
            StrokePolyline(GraphBitmap, m_lineIn.constData(), int(m_lineIn.size()), Step, Recv, Clip, m_coverTop,
                           m_coverBottom);
            StrokePolyline(GraphBitmap, m_lineOut.constData(), int(m_lineOut.size()), Step, Send, Clip, m_coverTop,
                           m_coverBottom);
        }
        return;
    }
    // Opaque bars on whole pixels, written row by row straight into the
    // picture. Through the painter each bar would be split into spans and
    // handed to Qt's thread pool, which costs far more than the few pixels
    // it fills.
    const int Last = std::min(Bottom, Clip.bottom() + 1);
    for (int Y = std::max(Highest, Clip.top()); Y < Last; ++Y) {
        QRgb *Row = reinterpret_cast<QRgb *>(GraphBitmap.scanLine(Y)) + Clip.left();
        for (int K = 0; K < Columns; ++K) {
            if (Y >= m_shortTop[size_t(K)])
                Row[K] = m_shortColor[size_t(K)];
            else if (Y >= m_tallTop[size_t(K)])
                Row[K] = m_tallColor[size_t(K)];
        }
    }
    for (int K = 0; K < 2; ++K)
        if (!EdgeBars[K].isNull())
            FillOpaque(GraphBitmap, EdgeBars[K] & Clip, EdgeColors[K]);
}

void THistogram::DrawLabels(QPainter &P, const QRect &Area, const TScale &S)
{
    const int W = GraphBitmap.width();
    const int Top = Area.top();
    const int Bottom = Area.bottom() + 1;
    const bool AtLeft = LeftToRight == OriginAxis;
    const int GridFrom = AtLeft ? AxisWidth : 0;
    const int GridTo = AtLeft ? W : W - AxisWidth;
    const int TextX = AtLeft ? 5 : W - AxisWidth + 5;
    P.save();
    P.setBrush(Qt::NoBrush);
    const QColor Text = ColorToQColor(TextColor);
    const QColor Grid = WithAlpha(TextColor, GridOpacity);
    const auto Label = [&](int Y, uint64_t Value) {
        // Through the painter even a one pixel line is handed to Qt's
        // thread pool; the row is blended here.
        BlendRect(GraphBitmap, QRect(QPoint(GridFrom, Y), QPoint(GridTo, Y)), Grid);
        P.setPen(Text);
        DrawText(P, QRect(TextX, Y - LineHeight / 2, AxisWidth, LineHeight), Qt::AlignLeft | Qt::AlignTop,
                 LabelText(Value));
    };
    for (const auto &[Y, Value] : LabelPlaces(S, Top, Bottom))
        Label(Y, Value);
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
    // The captions change once a minute; they are worked out again only then
    // (the tick interval from the settings is a whole minute).
    QDateTime From;
    if (ShowTimeCaptions) {
        From = Now().addSecs(-ScrollOffset);
        const qint64 Seconds = From.toSecsSinceEpoch();
        const qint64 Key = MinuteTickSeconds % 60 == 0 ? (Seconds - ((Seconds % 60) + 60) % 60) / 60 : Seconds;
        if (Key != m_captionsFrom || MinuteTickSeconds != m_captionsStep) {
            m_captions.clear();
            m_captionsFrom = Key;
            m_captionsStep = MinuteTickSeconds;
        }
    }
    P.setPen(Text);
    int Tick = 0;
    const auto Draw = [&](int X, int Prev) {
        // A vertical line through the painter would go to Qt's thread pool
        // a span per row; it is blended here.
        BlendRect(GraphBitmap, QRect(X, 0, 1, H), TickColor);
        if (ShowTimeCaptions) {
            // The caption of the span from this tick to the newer one: T goes
            // back by the tick interval at each tick.
            while (m_captions.size() <= Tick)
                m_captions.append(DayTime::fromDateTime(From.addSecs(-qint64(m_captions.size()) * MinuteTickSeconds))
                                      .format(QStringLiteral("hh:nn")));
            DrawText(P, QRect(std::min(X, Prev), BandTop, std::abs(Prev - X), CaptionHeight), Qt::AlignCenter,
                     m_captions[Tick]);
        }
        ++Tick;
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
