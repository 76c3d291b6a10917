#include "reporting/GUI.UsageChart.h"

#include "display/GUI.Colors.h"
#include "display/GUI.SVGRenderer.h"
#include "engine/Core.Settings.h"
#include "engine/General.Math.h"
#include "engine/OSUtil.h"

#include <QFontMetrics>
#include <QHash>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <cmath>

namespace flowtally {

namespace {

// A real rounded to an unsigned count, halves to even; negative reals give 0
// and reals beyond the range the largest count.
uint64_t RoundToCount(long double Value)
{
    if (!(Value > 0))
        return 0;
    if (Value >= 18446744073709551615.0L)
        return UINT64_MAX;
    return static_cast<uint64_t>(std::nearbyintl(Value));
}

// The scaling of unit steps: n = the decimal exponent of Value; every three
// decades the value is multiplied by Factor once.
uint64_t ScaleByThousands(uint64_t Value, long double Factor)
{
    if (Value == 0)
        return 0;
    int n = int(std::floor(std::log10(static_cast<long double>(Value))));
    long double v = static_cast<long double>(Value);
    while (n >= 3) {
        v = static_cast<long double>(RoundToCount(v * Factor));
        n -= 3;
    }
    return RoundToCount(v);
}

// How a caption that does not fit is cut: at its end, keeping its start and
// end (the lines before the last from the start, the last line from the
// end), or from the part where it differs from the captions it would
// otherwise read like.
enum TCaptionCut { ccEnd, ccMiddle, ccDifference };

QString FitCaption(const QString &Text, const QFont &Font, int Width, int Lines, bool KeepEnd)
{
    const QFontMetrics metrics(Font);
    QStringList lines;
    qsizetype next = 0;
    if (Lines > 1) {
        // The lines before the last wrap at word boundaries, and inside a
        // word only where the word alone is too wide.
        QTextLayout layout(Text, Font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (int i = 0; i + 1 < Lines && next < Text.size(); ++i) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(Width);
            if (line.textLength() <= 0)
                break;
            lines << Text.mid(line.textStart(), line.textLength()).trimmed();
            next = line.textStart() + line.textLength();
        }
        layout.endLayout();
    }
    const QString rest = Text.mid(next).trimmed();
    if (!rest.isEmpty()) {
        const Qt::TextElideMode mode = !KeepEnd ? Qt::ElideRight : Lines > 1 ? Qt::ElideLeft : Qt::ElideMiddle;
        lines << metrics.elidedText(rest, mode, Width);
    }
    return lines.join(QLatin1Char('\n'));
}

// Text wrapped at its blanks into at most Lines lines of Width pixels, no
// word cut; empty when it does not fit so.
QString WrapWhole(const QString &Text, const QFontMetrics &Metrics, int Width, int Lines)
{
    const QStringList words = Text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList lines;
    for (const QString &word : words) {
        if (Metrics.horizontalAdvance(word) > Width)
            return QString();
        if (!lines.isEmpty() && Metrics.horizontalAdvance(lines.last() + QLatin1Char(' ') + word) <= Width)
            lines.last() += QLatin1Char(' ') + word;
        else
            lines << word;
        if (lines.size() > Lines)
            return QString();
    }
    return lines.join(QLatin1Char('\n'));
}

int LinesWidth(const QString &Text, const QFontMetrics &Metrics)
{
    int width = 0;
    for (const QString &line : Text.split(QLatin1Char('\n')))
        width = std::max(width, Metrics.horizontalAdvance(line));
    return width;
}

qsizetype CommonPrefix(const QString &A, const QString &B)
{
    qsizetype n = 0;
    while (n < A.size() && n < B.size() && A[n] == B[n])
        ++n;
    return n;
}

} // namespace

uint64_t TUsageChartPoint::GetTotal() const
{
    const uint64_t sum = Received + Sent;
    return sum < Received ? UINT64_MAX : sum;
}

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
    return std::max(1, (width() - AxisWidth - 25) / 50);
}

int TUsageChart::FirstVisible() const
{
    return std::min(Series.Count() - 1, std::max(0, FirstIndex));
}

int TUsageChart::LastVisible() const
{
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
    if (Lines <= 0) {
        axis.Max = MaxValue;
        return axis;
    }
    // The raw step rounded up to the next round step: 1, 2 or 5 times a
    // power of ten, so that the grid reads 10, 20, 30 or 5, 10, 15.
    const long double raw = static_cast<long double>(MaxValue) / Lines;
    const long double m = std::pow(10.0L, std::floor(std::log10(raw)));
    // A quotient a rounding error above a round number stays that number
    // (1000 / 100 is 10, not 20).
    long double q = raw / m;
    const long double whole = std::nearbyintl(q);
    if (std::fabs(q - whole) < 1e-9L)
        q = whole;
    const long double leading = q <= 1 ? 1 : q <= 2 ? 2 : q <= 5 ? 5 : 10;
    axis.Step = RoundToCount(leading * m);
    if (axis.Step == 0)
        return axis; // a step that rounds to 0: no grid and a zero axis
    uint64_t lines = MaxValue / axis.Step + (MaxValue % axis.Step ? 1 : 0);
    axis.Lines = int(std::min<uint64_t>(lines, INT_MAX));
    axis.Max = SaturatingMul(uint64_t(axis.Lines), axis.Step);
    return axis;
}

QStringList TUsageChart::FitCaptions(const QStringList &Captions, const QFont &Font, int Width, int Lines)
{
    Lines = std::max(1, Lines);
    const qsizetype count = Captions.size();
    std::vector<TCaptionCut> cuts(size_t(count), ccEnd);
    std::vector<qsizetype> differsAt(size_t(count), 0);
    QStringList result;
    for (const QString &caption : Captions)
        result << FitCaption(caption, Font, Width, Lines, false);
    // Different captions that read the same are cut again, more carefully,
    // until they read apart (or the room allows nothing better).
    for (int round = 0; round < 3; ++round) {
        QHash<QString, QList<qsizetype>> readers;
        for (qsizetype i = 0; i < count; ++i)
            readers[result[i]] << i;
        bool again = false;
        for (const QList<qsizetype> &group : std::as_const(readers)) {
            bool different = false;
            for (qsizetype i : group)
                different = different || Captions[i] != Captions[group.first()];
            if (!different)
                continue;
            for (qsizetype i : group) {
                if (cuts[size_t(i)] == ccDifference)
                    continue;
                qsizetype shared = 0;
                for (qsizetype j : group)
                    if (Captions[j] != Captions[i])
                        shared = std::max(shared, CommonPrefix(Captions[i], Captions[j]));
                differsAt[size_t(i)] = shared;
                cuts[size_t(i)] = TCaptionCut(cuts[size_t(i)] + 1);
                again = true;
            }
        }
        if (!again)
            break;
        for (qsizetype i = 0; i < count; ++i) {
            const QString &caption = Captions[i];
            switch (cuts[size_t(i)]) {
            case ccEnd: break;
            case ccMiddle: result[i] = FitCaption(caption, Font, Width, Lines, true); break;
            case ccDifference: {
                // From a few characters before the first difference on.
                const qsizetype from = std::max<qsizetype>(0, differsAt[size_t(i)] - 3);
                const QString part = from > 0 ? QStringLiteral("…") + caption.mid(from) : caption;
                result[i] = FitCaption(part, Font, Width, Lines, false);
                break;
            }
            }
        }
    }
    return result;
}

std::vector<TUsageChart::TCaptionPlace> TUsageChart::LayoutCaptions(const QStringList &Captions, const QFont &Font,
                                                                   int FirstCentre, int Pitch, int Left, int Right,
                                                                   int Top, int Bottom, int Lines)
{
    const QFontMetrics metrics(Font);
    const int gap = std::max(4, metrics.averageCharWidth());
    const int count = int(Captions.size());
    const int room = Right - Left;
    Lines = std::max(1, Lines);
    Pitch = std::max(1, Pitch);
    std::vector<TCaptionPlace> places;
    if (count == 0 || room <= 0)
        return places;
    // Every Step-th bar gets its caption, with the room of Step bars less
    // the blank; the smallest step at which every such caption fits whole.
    for (int step = 1; step <= count; ++step) {
        const int width = std::min(room, step * Pitch - gap);
        if (width <= 0)
            continue;
        places.clear();
        bool whole = true;
        for (int i = 0; i < count && whole; i += step) {
            if (Captions[i].trimmed().isEmpty())
                continue;
            const QString text = WrapWhole(Captions[i], metrics, width, Lines);
            whole = !text.isEmpty();
            if (whole)
                places.push_back({i, QRect(), text});
        }
        if (whole)
            break;
        places.clear();
        if (step == count) {
            // Even the whole room is too narrow: the first caption, cut.
            const QString text = FitCaptions({Captions[0]}, Font, room, Lines).value(0);
            if (!text.isEmpty())
                places.push_back({0, QRect(), text});
        }
    }
    // Under their bars, moved inside the bounds; one that would then touch
    // the caption before it stays out.
    std::vector<TCaptionPlace> result;
    const int height = std::max(0, Bottom - Top + 1);
    for (TCaptionPlace &place : places) {
        const int width = std::min(room, LinesWidth(place.Text, metrics));
        int x = FirstCentre + place.Index * Pitch - width / 2;
        x = std::max(Left, std::min(x, Right - width));
        if (!result.empty() && x < result.back().Box.right() + 1 + gap)
            continue;
        place.Box = QRect(x, Top, width, height);
        result.push_back(std::move(place));
    }
    return result;
}

int TUsageChart::PointAt(QPoint Position) const
{
    if (Series.empty() || !rect().contains(Position) || Position.y() < 10 || m_paintedBase <= 0)
        return -1;
    // Each point owns a 50-pixel column: its bar and the caption under it.
    const int offset = Position.x() - (AxisWidth + 30 - 12);
    if (offset < 0)
        return -1;
    const long long index = static_cast<long long>(FirstVisible()) + offset / 50;
    return index <= LastVisible() ? int(index) : -1;
}

bool TUsageChart::event(QEvent *Event)
{
    if (Event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(Event);
        const int index = PointAt(help->pos());
        if (index >= 0 && !Series[size_t(index)]->Caption.isEmpty())
            QToolTip::showText(help->globalPos(), Series[size_t(index)]->Caption, this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(Event);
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
    if (Rect.width() <= 0 || Rect.height() <= 0)
        return;
    Canvas.setPen(QPen(ColorToQColor(TextColor), 1, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    Canvas.setBrush(ColorToQColor(Color));
    Canvas.drawRect(QRectF(Rect).adjusted(0.5, 0.5, -0.5, -0.5));
    const QRect inner = Rect.adjusted(1, 1, -1, -1);
    if (inner.width() <= 0 || inner.height() <= 0)
        return;
    const QColor base = ColorToQColor(Color);
    const QColor light = ColorToQColor(LightenColor(ResolveColor(Color), 50));
    const int half = inner.width() / 2;
    const QRect left(inner.left(), inner.top(), half, inner.height());
    const QRect right(inner.left() + half, inner.top(), inner.width() - half, inner.height());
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
    const int right = width() - b / 2;
    const int top = b / 2;
    const int left = right - 3 * b;
    ModeRect = QRect(left, top, b, b);
    LeftRect = QRect(left + b, top, b, b);
    RightRect = QRect(left + 2 * b, top, b, b);
    CanScrollLeft = FirstVisible() > 0;
    CanScrollRight = static_cast<long long>(FirstVisible()) + VisibleCount() <= Series.Count() - 1;
    const double scale = Canvas.device() ? Canvas.device()->devicePixelRatioF() : 1.0;
    const TSVGRenderer &svg = SVGRenderer();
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

    // c. The value axis and grid. The axis labels' width decides how many
    // bars fit and the bars shown decide the labels: from no width on, the
    // width grows until the labels of the bars it leaves room for fit it.
    uint64_t axisMax = 0;
    int first = FirstVisible();
    int last = LastVisible();
    if (base > top) {
        const QFontMetrics fm(font());
        const int th = fm.height();
        const int lineHeight = RoundEven(1.5 * th);
        const int room = lineHeight > 0 ? (base - top) / lineHeight : 0;
        TAxis axis;
        AxisWidth = 0;
        for (int pass = 0; pass < 4; ++pass) {
            first = FirstVisible();
            last = LastVisible();
            axis = ComputeAxis(Series.MaxValue(first, last), room);
            int needed = fm.horizontalAdvance(ValueLabel(axis.Max));
            for (int i = 1; i <= axis.Lines; ++i)
                needed = std::max(needed, fm.horizontalAdvance(
                                              ValueLabel(ToBinaryScale(SaturatingMul(axis.Step, uint64_t(i))))));
            if (needed <= AxisWidth)
                break;
            AxisWidth = needed;
        }
        first = FirstVisible();
        last = LastVisible();
        axisMax = axis.Max;
        const int x0 = AxisWidth + 25;
        Canvas.setPen(QPen(text, 2, Qt::SolidLine, Qt::FlatCap));
        Canvas.drawLine(QPointF(x0, top), QPointF(x0, base));
        if (axis.Lines > 0 && axis.Max > 0) {
            Canvas.setPen(QPen(text, 1, Qt::DotLine));
            for (int i = 1; i <= axis.Lines; ++i) {
                const int y = RoundEven(double(base - top) / axis.Lines * (axis.Lines - i)) + top;
                Canvas.drawLine(QPointF(x0, y + 0.5), QPointF(w, y + 0.5));
                const QString label = ValueLabel(ToBinaryScale(SaturatingMul(axis.Step, uint64_t(i))));
                Canvas.setPen(text);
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
        const long double scale = static_cast<long double>(axisMax) / (base - top);
        auto height = [&](uint64_t v) -> int {
            if (scale <= 0)
                return 0;
            const uint64_t px = RoundToCount(static_cast<long double>(ToDecimalScale(v)) / scale);
            return int(std::min<uint64_t>(px, uint64_t(base - top)));
        };
        const QFontMetrics fm(font());
        m_paintedBase = base;
        // The captions under the bars, from 5 pixels under the base line
        // down to the border.
        const int captionHeight = h - base - 5;
        QStringList visible;
        for (int k = first; k <= last; ++k)
            visible << Series[size_t(k)]->Caption;
        PaintedCaptions = LayoutCaptions(visible, font(), AxisWidth + 30 + 12, 50, 2, w - 2, base + 5, h - 2,
                                         std::max(1, captionHeight / std::max(1, fm.lineSpacing())));
        for (TCaptionPlace &place : PaintedCaptions)
            place.Index += first;
        for (int k = first; k <= last; ++k) {
            const TUsageChartPoint &p = *Series[size_t(k)];
            const int c = k - first;
            const int left = AxisWidth + 30 + 50 * c;
            switch (m_mode) {
            case cmStacked: {
                const int hr = height(p.Received);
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
        for (const TCaptionPlace &place : PaintedCaptions)
            Canvas.drawText(place.Box, Qt::AlignHCenter | Qt::AlignTop, place.Text);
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
        FirstIndex = int(std::min<long long>(INT_MAX, static_cast<long long>(FirstIndex) + VisibleCount()));
        update();
    } else if (OnClick) {
        OnClick(this);
    }
}

void TUsageChart::mouseReleaseEvent(QMouseEvent *Event)
{
    if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()))
        Click(Event->position().toPoint());
    QWidget::mouseReleaseEvent(Event);
}

} // namespace flowtally
