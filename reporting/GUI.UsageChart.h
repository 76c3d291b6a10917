#pragma once
// A light bar chart: a series of points, each a received and a sent value
// with a caption, drawn as bars over a value axis with round steps. Three
// small picture buttons in the top right corner switch between stacked and
// side-by-side bars and page through the points that do not fit. The chart
// draws plain numbers; its owner turns values into axis text.
#include <QRect>
#include <QStringList>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

class TUsageChartPoint
{
public:
    QString Caption;
    uint64_t Received = 0;
    uint64_t Sent = 0;

    // Saturates instead of wrapping.
    uint64_t GetTotal() const;
};

class TUsageChartSeries : public std::vector<std::unique_ptr<TUsageChartPoint>>
{
public:
    // A copy of the chart's mode: which values the maximum looks at.
    uint8_t Mode = 0;

    int Count() const { return int(size()); }
    // The largest plotted value of the points First..Last (0 when First >
    // Last): by Mode the stacked sum, the larger of the two, received or sent.
    uint64_t MaxValue(int First, int Last) const;
};

class TUsageChart : public QWidget
{
    Q_OBJECT
public:
    enum : uint8_t { cmStacked = 0, cmRegular = 1, cmReceived = 2, cmSent = 3 };

    explicit TUsageChart(QWidget *Owner = nullptr);
    ~TUsageChart() override;

    TUsageChartSeries Series;
    int FirstIndex = 0;     // the first point the user paged to
    bool RawValues = false; // plot values as they are (no binary/decimal grid)
    // Turns an axis value into its label; Text arrives holding the digits.
    std::function<void(TUsageChart *Sender, uint64_t Value, QString &Text)> OnGetValueLabel;
    // A click outside the three buttons.
    std::function<void(TUsageChart *Sender)> OnClick;

    // Measured at the last paint.
    int AxisWidth = 0;
    QRect ModeRect, LeftRect, RightRect;
    bool CanScrollLeft = false;
    bool CanScrollRight = false;

    uint8_t Mode() const { return m_mode; }
    void SetMode(uint8_t Value);

    // Appends a point; the owner repaints when its batch is complete.
    void AddPoint(uint64_t Received, uint64_t Sent, const QString &Caption);
    // Empties the series and repaints; the paging position stays.
    void Clear();
    // Turns the order of the points round (no repaint).
    void Reverse();

    int VisibleCount() const;
    int FirstVisible() const;
    int LastVisible() const;

    // The buttons' logic at a point of the client area.
    void Click(QPoint Position);

    // Byte counts in binary units land on the decimal grid and grid values
    // map back to round binary values; both leave 0 and raw charts alone.
    uint64_t ToDecimalScale(uint64_t Value) const;
    uint64_t ToBinaryScale(uint64_t Value) const;

    // The value axis for a maximum and the room for Lines grid lines: the
    // round step, the number of lines and the axis maximum.
    struct TAxis
    {
        uint64_t Step = 0;
        int Lines = 0;
        uint64_t Max = 0;
    };
    static TAxis ComputeAxis(uint64_t MaxValue, int Lines);

    // Paints the chart as paintEvent does (for pictures and tests).
    void PaintTo(QPainter &Canvas);

    // A caption as painted at the last paint: the point it names, its box
    // (49 pixels wide under the bar) and its text.
    struct TCaptionPlace
    {
        int Index = 0;
        QRect Box;
        QString Text;
    };
    std::vector<TCaptionPlace> PaintedCaptions;

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;

private:
    QString ValueLabel(uint64_t Value);
    void PaintBar(QPainter &Canvas, const QRect &Rect, uint32_t Color, uint32_t TextColor);
    void PaintButtons(QPainter &Canvas);

    uint8_t m_mode = cmStacked;
};

} // namespace flowtally
