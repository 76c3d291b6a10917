/*
 * Draws a received/sent bar chart with a value axis, captions and three corner buttons, and
 * handles clicks on them. Points gathered by AddPoint wait in Series until a repaint. PaintTo then
 * takes the visible range from FirstIndex, lets MaxValue and ComputeAxis settle the scale, and
 * draws grid, bars, captions and buttons in that order. Painting also records AxisWidth, the
 * button rectangles and the scroll flags; Click relies on them, so a click is judged by what was
 * last painted.
 */
#include "reporting/GUI.UsageChart.h"

#include "display/GUI.Colors.h"
#include "display/GUI.SVGRenderer.h"
#include "engine/Core.Settings.h"
#include "engine/General.Math.h"
#include "engine/OSUtil.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <cmath>

namespace flowtally {

namespace {

// A real rounded to an unsigned count, halves to even; negative reals give 0
// and reals beyond the range the largest count.
uint64_t RoundToCount(long double Value)
{
    // Written as a negated test so that NaN, which compares false with everything, gives 0 as
    // well.
    if (!(Value > 0))
        return 0;
    // The cast below is undefined for a value outside the range of uint64_t, so such values are
    // caught first.
    if (Value >= 18446744073709551615.0L)
        return UINT64_MAX;
    // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
    return static_cast<uint64_t>(std::nearbyintl(Value));
}

// The scaling of unit steps: n = the decimal exponent of Value; every three
// decades the value is multiplied by Factor once.
uint64_t ScaleByThousands(uint64_t Value, long double Factor)
{
    // The logarithm of 0 is minus infinity, which cannot be turned into an int.
    if (Value == 0)
        return 0;
    int n = int(std::floor(std::log10(static_cast<long double>(Value))));
    long double v = static_cast<long double>(Value);
    // With the factor 1000/1024, 1048576 has n = 6 and takes two passes: 1024000, then 1000000.
    // 999 has n = 2 and stays as it is. The exponent is taken once, before scaling, so a value
    // that shrinks below a power of ten on the way still gets all its passes.
    while (n >= 3) {
        v = static_cast<long double>(RoundToCount(v * Factor));
        n -= 3;
    }
    return RoundToCount(v);
}

} // namespace

uint64_t TUsageChartPoint::GetTotal() const
{
    const uint64_t sum = Received + Sent;
    // An unsigned sum that wrapped is smaller than either operand, so one comparison finds the
    // overflow.
    return sum < Received ? UINT64_MAX : sum;
}

// The range is clipped to the points there are, so the -1 that FirstVisible and LastVisible give
// for an empty series ends in 0.
uint64_t TUsageChartSeries::MaxValue(int First, int Last) const
{
    uint64_t result = 0;
    if (First < 0)
        First = 0;
    for (int i = First; i <= Last && i < Count(); ++i) {
        const TUsageChartPoint &p = *at(size_t(i));
        uint64_t v = 0;
        switch (Mode) {
        case TUsageChart::cmStacked: v = p.GetTotal(); break;
        case TUsageChart::cmRegular: v = std::max(p.Received, p.Sent); break;
        case TUsageChart::cmReceived: v = p.Received; break;
        case TUsageChart::cmSent: v = p.Sent; break;
        default: break;
        }
        result = std::max(result, v);
    }
    return result;
}

TUsageChart::TUsageChart(QWidget *Owner) : QWidget(Owner)
{
    // Qt does not clear the background of such a widget, so PaintTo has to fill the whole area
    // before it draws.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TUsageChart::~TUsageChart() = default;

void TUsageChart::SetMode(uint8_t Value)
{
    m_mode = Value;
    Series.Mode = Value;
    update();
}

void TUsageChart::AddPoint(uint64_t Received, uint64_t Sent, const QString &Caption)
{
    auto point = std::make_unique<TUsageChartPoint>();
    point->Caption = Caption;
    point->Received = Received;
    point->Sent = Sent;
    Series.push_back(std::move(point));
}

void TUsageChart::Clear()
{
    Series.clear();
    update();
}

void TUsageChart::Reverse()
{
    std::reverse(Series.begin(), Series.end());
}

int TUsageChart::VisibleCount() const
{
    // The plot starts 25 pixels right of the axis labels and each point takes 50: a width of 600
    // with an AxisWidth of 60 leaves 515, room for 10. At least one point counts as visible, so a
    // page is never empty steps wide in a narrow chart.
    return std::max(1, (width() - AxisWidth - 25) / 50);
}

int TUsageChart::FirstVisible() const
{
    // FirstIndex is clamped for reading but not corrected, so it may lie past the end of a series
    // that became shorter. An empty series gives -1.
    return std::min(Series.Count() - 1, std::max(0, FirstIndex));
}

int TUsageChart::LastVisible() const
{
    // Summed in long long so that it cannot overflow an int. From point 0 with room for 10, a
    // series of 4 ends at index 3 and an empty one at -1.
    const long long last = static_cast<long long>(FirstVisible()) + VisibleCount() - 1;
    return int(std::min<long long>(Series.Count() - 1, std::max<long long>(0, last)));
}

uint64_t TUsageChart::ToDecimalScale(uint64_t Value) const
{
    return RawValues ? Value : ScaleByThousands(Value, 1000.0L / 1024.0L);
}

uint64_t TUsageChart::ToBinaryScale(uint64_t Value) const
{
    return RawValues ? Value : ScaleByThousands(Value, 1024.0L / 1000.0L);
}

TUsageChart::TAxis TUsageChart::ComputeAxis(uint64_t MaxValue, int Lines)
{
    TAxis axis;
    if (MaxValue == 0)
        return axis;
    // Without room for a grid line there is still a scale: the axis ends exactly at the maximum.
    if (Lines <= 0) {
        axis.Max = MaxValue;
        return axis;
    }
    // The raw step with its leading digit rounded up: 345 gives 400, 1000
    // stays 1000, 1001 gives 2000.
    const long double raw = static_cast<long double>(MaxValue) / Lines;
    // The power of ten that leaves the quotient above 1 and at most 10: for 345 it is 100, the
    // quotient is 3.45 and the step becomes 400.
    const long double m = std::pow(10.0L, std::ceil(std::log10(raw) - 1));
    // A quotient a rounding error above a whole number stays that number
    // (1000 / 100 is 10, not 11).
    long double q = raw / m;
    const long double whole = std::nearbyintl(q);
    if (std::fabs(q - whole) < 1e-9L)
        q = whole;
    axis.Step = RoundToCount(std::ceil(q) * m);
    if (axis.Step == 0)
        return axis; // a step that rounds to 0: no grid and a zero axis
    // The lines needed to cover the maximum, a part step counting as a whole one. 3450 with room
    // for 10 lines gives a step of 400, 8 full steps and a rest of 250, so 9 lines and an axis
    // that ends at 3600.
    uint64_t lines = MaxValue / axis.Step + (MaxValue % axis.Step ? 1 : 0);
    axis.Lines = int(std::min<uint64_t>(lines, INT_MAX));
    axis.Max = SaturatingMul(uint64_t(axis.Lines), axis.Step);
    return axis;
}

QString TUsageChart::ValueLabel(uint64_t Value)
{
    QString text = QString::number(Value);
    if (OnGetValueLabel)
        OnGetValueLabel(this, Value, text);
    return text;
}

void TUsageChart::PaintBar(QPainter &Canvas, const QRect &Rect, uint32_t Color, uint32_t TextColor)
{
    // A value too small for one pixel arrives with height 0 and draws nothing, not even an
    // outline.
    if (Rect.width() <= 0 || Rect.height() <= 0)
        return;
    Canvas.setPen(QPen(ColorToQColor(TextColor), 1, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    Canvas.setBrush(ColorToQColor(Color));
    // Moved in by half a pixel, the one-pixel outline covers whole pixels and stays sharp under
    // antialiasing.
    Canvas.drawRect(QRectF(Rect).adjusted(0.5, 0.5, -0.5, -0.5));
    const QRect inner = Rect.adjusted(1, 1, -1, -1);
    if (inner.width() <= 0 || inner.height() <= 0)
        return;
    const QColor base = ColorToQColor(Color);
    const QColor light = ColorToQColor(LightenColor(ResolveColor(Color), 50));
    // Two gradients meet at the light middle of the bar. A 25-pixel bar has 23 pixels inside,
    // split into 11 and 12 so that no column is left out.
    const int half = inner.width() / 2;
    const QRect left(inner.left(), inner.top(), half, inner.height());
    const QRect right(inner.left() + half, inner.top(), inner.width() - half, inner.height());
    // QRect::right() is the last pixel column, one short of the edge, hence the + 1.
    QLinearGradient g1(left.left(), 0, left.right() + 1, 0);
    g1.setColorAt(0, base);
    g1.setColorAt(1, light);
    Canvas.fillRect(left, g1);
    QLinearGradient g2(right.left(), 0, right.right() + 1, 0);
    g2.setColorAt(0, light);
    g2.setColorAt(1, base);
    Canvas.fillRect(right, g2);
}

void TUsageChart::PaintButtons(QPainter &Canvas)
{
    const QWidget *owner = parentWidget() ? parentWidget() : this;
    const int b = ScaleToDpi(16, owner->logicalDpiX());
    if (3 * b >= width())
        return;
    // The row of buttons ends half a button from the right edge: with b = 16 and a width of 600 it
    // runs from 544 to 592.
    const int right = width() - b / 2;
    const int top = b / 2;
    const int left = right - 3 * b;
    ModeRect = QRect(left, top, b, b);
    LeftRect = QRect(left + b, top, b, b);
    RightRect = QRect(left + 2 * b, top, b, b);
    CanScrollLeft = FirstVisible() > 0;
    // True when a point lies beyond the page: from point 0 with room for 10, 10 points give false
    // and 11 give true.
    CanScrollRight = static_cast<long long>(FirstVisible()) + VisibleCount() <= Series.Count() - 1;
    const double scale = Canvas.device() ? Canvas.device()->devicePixelRatioF() : 1.0;
    const TSVGRenderer &svg = SVGRenderer();
    // The picture shows the current mode. The received-only and sent-only charts get none, and
    // Click changes nothing there for them.
    if (m_mode == cmStacked || m_mode == cmRegular)
        svg.DrawSvgResource(Canvas, m_mode == cmStacked ? QStringLiteral("STACKED") : QStringLiteral("REGULAR"),
                            ModeRect, scale, false, THorzAlign::Center, TVertAlign::Center);
    svg.DrawSvgResource(Canvas, QStringLiteral("LEFT"), LeftRect, scale, !CanScrollLeft, THorzAlign::Center,
                        TVertAlign::Center);
    svg.DrawSvgResource(Canvas, QStringLiteral("RIGHT"), RightRect, scale, !CanScrollRight, THorzAlign::Center,
                        TVertAlign::Center);
}

void TUsageChart::PaintTo(QPainter &Canvas)
{
    const TSettings &settings = Settings();
    const TColor textColor = settings.TextColor;
    const QColor text = ColorToQColor(textColor);
    const int w = width();
    const int h = height();
    Canvas.save();
    Canvas.setRenderHint(QPainter::Antialiasing, true);
    Canvas.setFont(font());

    // a. Background inside a one-pixel border.
    Canvas.fillRect(QRect(0, 0, w, h), ColorToQColor(settings.BackColor));
    Canvas.setPen(QPen(text, 1, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    Canvas.setBrush(Qt::NoBrush);
    Canvas.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));

    // b. Nothing more without points.
    PaintedCaptions.clear();
    if (Series.empty()) {
        Canvas.restore();
        return;
    }

    const int top = 10;
    const int bottomMargin = ScaleToDpi(40, logicalDpiY());
    const int base = h - bottomMargin;
    Series.Mode = m_mode;

    // c. The value axis and grid. The visible points are those the axis
    // width of the last paint leaves room for.
    uint64_t axisMax = 0;
    const int first = FirstVisible();
    const int last = LastVisible();
    if (base > top) {
        const QFontMetrics fm(font());
        const int th = fm.height();
        // One and a half text heights per grid line keep the labels apart: a text height of 16
        // gives 24, so a plot of 240 pixels has room for 10 lines.
        const int lineHeight = RoundEven(1.5 * th);
        const int room = lineHeight > 0 ? (base - top) / lineHeight : 0;
        // The maximum goes in unscaled. ToDecimalScale never makes a value larger, so the bars
        // still fit under this axis.
        const TAxis axis = ComputeAxis(Series.MaxValue(first, last), room);
        axisMax = axis.Max;
        AxisWidth = fm.horizontalAdvance(ValueLabel(axis.Max));
        const int x0 = AxisWidth + 25;
        Canvas.setPen(QPen(text, 2, Qt::SolidLine, Qt::FlatCap));
        Canvas.drawLine(QPointF(x0, top), QPointF(x0, base));
        if (axis.Lines > 0 && axis.Max > 0) {
            Canvas.setPen(QPen(text, 1, Qt::DotLine));
            for (int i = 1; i <= axis.Lines; ++i) {
                const int y = RoundEven(double(base - top) / axis.Lines * (axis.Lines - i)) + top;
                Canvas.drawLine(QPointF(x0, y + 0.5), QPointF(w, y + 0.5));
                // The grid is round in decimal numbers and the label carries the matching binary
                // count: a line at 200000 is labelled with 204800, which is 200 times 1024.
                const QString label = ValueLabel(ToBinaryScale(SaturatingMul(axis.Step, uint64_t(i))));
                Canvas.setPen(text);
                // drawText takes the baseline, so the ascent is added to centre the label on its
                // line.
                Canvas.drawText(QPoint(10, y - th / 2 + fm.ascent()), label);
                Canvas.setPen(QPen(text, 1, Qt::DotLine));
            }
        }
    }

    // d. The base line.
    Canvas.setPen(QPen(text, 2, Qt::SolidLine, Qt::FlatCap));
    Canvas.drawLine(QPointF(AxisWidth + 25, base), QPointF(w, base));

    // e. Bars and captions. A zero axis (nothing to plot, or a step too small
    // to round) gives no scale: the bars stay flat.
    if (base > top) {
        // The value one pixel stands for: an axis of 1200000 over 240 pixels gives 5000, so a
        // scaled value of 1000000 is 200 pixels high.
        const long double scale = static_cast<long double>(axisMax) / (base - top);
        auto height = [&](uint64_t v) -> int {
            if (scale <= 0)
                return 0;
            const uint64_t px = RoundToCount(static_cast<long double>(ToDecimalScale(v)) / scale);
            return int(std::min<uint64_t>(px, uint64_t(base - top)));
        };
        for (int k = first; k <= last; ++k) {
            const TUsageChartPoint &p = *Series[size_t(k)];
            const int c = k - first;
            // The pitch of 50 has to match the one in VisibleCount, or bars would run out of the
            // chart or leave a gap.
            const int left = AxisWidth + 30 + 50 * c;
            // The caption's box: 49 pixels from 12 left of the bar, under
            // the base line down to the bottom.
            PaintedCaptions.push_back({k, QRect(QPoint(left - 12, base + 5), QPoint(left + 36, h - 1)), p.Caption});
            switch (m_mode) {
            case cmStacked: {
                const int hr = height(p.Received);
                // The sent part gets at most the room the received part leaves. This matters when
                // the sum of both was capped in GetTotal: the two heights could then exceed the
                // plot together.
                const int hs = std::min(height(p.Sent), std::max(0, base - top - hr));
                PaintBar(Canvas, QRect(left, base - hr, 25, hr), settings.RecvColor, textColor);
                PaintBar(Canvas, QRect(left, base - hr - hs, 25, hs), settings.SendColor, textColor);
                Canvas.setPen(QPen(text, 1, Qt::DotLine));
                Canvas.drawLine(QPointF(left + 12.5, top), QPointF(left + 12.5, base));
                break;
            }
            case cmRegular: {
                const int hr = height(p.Received);
                const int hs = height(p.Sent);
                PaintBar(Canvas, QRect(left, base - hr, 12, hr), settings.RecvColor, textColor);
                PaintBar(Canvas, QRect(left + 12, base - hs, 12, hs), settings.SendColor, textColor);
                break;
            }
            case cmReceived: {
                const int hr = height(p.Received);
                PaintBar(Canvas, QRect(left, base - hr, 25, hr), settings.RecvColor, textColor);
                break;
            }
            case cmSent: {
                const int hs = height(p.Sent);
                PaintBar(Canvas, QRect(left, base - hs, 25, hs), settings.SendColor, textColor);
                break;
            }
            default: break;
            }
        }
        Canvas.setBrush(Qt::NoBrush);
        Canvas.setPen(text);
        // Wrapped at word boundaries; a word wider than the box is cut by it.
        for (const TCaptionPlace &place : PaintedCaptions)
            Canvas.drawText(place.Box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, place.Text);
    }

    // f. The buttons.
    PaintButtons(Canvas);
    Canvas.restore();
}

void TUsageChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PaintTo(painter);
}

void TUsageChart::Click(QPoint Position)
{
    if (ModeRect.contains(Position)) {
        if (m_mode == cmStacked)
            SetMode(cmRegular);
        else if (m_mode == cmRegular)
            SetMode(cmStacked);
    } else if (LeftRect.contains(Position) && CanScrollLeft) {
        FirstIndex = std::max(0, FirstIndex - VisibleCount());
        update();
    } else if (RightRect.contains(Position) && CanScrollRight) {
        // A page further, capped at INT_MAX. FirstVisible brings an index past the end back to the
        // last point.
        FirstIndex = int(std::min<long long>(INT_MAX, static_cast<long long>(FirstIndex) + VisibleCount()));
        update();
    } else if (OnClick) {
        OnClick(this);
    }
}

void TUsageChart::mouseReleaseEvent(QMouseEvent *Event)
{
    // A button released outside the chart does nothing, so a press can be cancelled by dragging
    // away.
    if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()))
        Click(Event->position().toPoint());
    QWidget::mouseReleaseEvent(Event);
}

} // namespace flowtally
