#pragma once
// The live graph of the last hour of one download and one upload rate: its
// own copies of the two rate histories in the display unit, the vertical
// scale (linear or logarithmic), smoothing, scrolling back in time, the
// current rates and the peak; and its painting into cached pictures that are
// redrawn only when the data or the look change.
#include "engine/Core.RateHistory.h"
#include "engine/OSUtil.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QStaticText>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace flowtally {

class TSettings;

class THistogram : public QWidget
{
    Q_OBJECT
public:
    explicit THistogram(QWidget *Parent = nullptr);
    ~THistogram() override;

    // Data, in the display unit per second.
    TRateHistory InHistory;
    TRateHistory OutHistory;
    int32_t ScrollOffset = 0;
    int64_t UnitMultiplier = 1024; // 1024 for bytes, 1000 for bits

    // Look, mostly from the settings.
    quint8 LineType = 0; // 0 histogram, 1 polyline, 2 numeric, 3 columns
    bool LeftToRight = false;
    bool LogScale = false;
    int32_t MinuteTickSeconds = 0;
    uint64_t FixedScale = 0;
    quint8 DisplayUnit = 0;
    quint8 DisplayOrder = 0;
    quint8 DisplayFormat = 0;
    bool SmoothGraph = false;
    uint32_t MeanSamples = 0;
    bool OriginAxis = false;
    TColor BackColor = 0xFFFFFF;
    TColor RecvColor = 0x800000;
    TColor SendColor = 0x008000;
    TColor TextColor = 0;
    TColor GradientColor = 0xFFAAAA; // RGB(170, 170, 255)
    bool EnableGradient = false;
    bool EnableBackImage = false;
    QString BackImageFileName;
    int32_t GraphLineStep = 1;

    // The host's own flags.
    bool ShowAxis = true;
    bool ShowNumbers = true;
    bool ShowBaseLine = true;
    bool ShowTimeCaptions = true;
    bool ShowOffsetCaption = true;
    bool DrawBackground = true;
    bool ShowBorder = false;
    quint8 GridOpacity = 50;
    double FontScale = 1.0;

    // Worked out at every paint, in device pixels.
    int32_t FontHeight = 0;
    int32_t LineHeight = 0;
    int32_t AxisWidth = 0;
    int32_t CaptionFontHeight = 0;
    int32_t CaptionHeight = 0;

    QImage GraphBitmap;
    QImage NumbersBitmap;
    QImage BackImage;

    // The time the minute captions count back from (the clock by default).
    std::function<QDateTime()> Now;

    void SetHistories(const TRateHistory &In, const TRateHistory &Out);
    void ApplySettings(const TSettings &Settings);
    void Clear();
    void FillDemoData();
    void ScrollBack(int32_t Seconds);
    void ScrollForward(int32_t Seconds);
    uint64_t GetPeak() const;
    uint64_t GetCurrentIn() const;
    uint64_t GetCurrentOut() const;

    void SetShowAxis(bool Value);
    void SetShowNumbers(bool Value);
    void SetShowBaseLine(bool Value);
    void SetGridOpacity(quint8 Value);
    void SetMinuteTickSeconds(int32_t Value);
    void SetDrawBackground(bool Value);
    void SetFontScale(double Value);
    // Any other change of the fields above: the next paint draws anew.
    void Invalidate();

    // The arithmetic of the graph, public for the hosts and the tests.
    struct TScale
    {
        int Height = 0;       // H, the graph area's height
        bool Log = false;
        int Decades = 0;      // logarithmic
        int Usable = 0;       // logarithmic: usable height
        uint64_t Step = 0;    // linear: label step (0 = no labels)
        uint64_t Lines = 0;   // linear: number of labels
        uint64_t Top = 0;     // linear: value at the top
        double UnitsPerPixel = 0;
    };
    // The smoothing window: MeanSamples when above 2, else 2.
    uint32_t MeanWindow() const;
    // The value drawn at position I of a history (smoothing, columns).
    uint64_t ValueAt(const TRateHistory &History, int I) const;
    // Width of one second in pixels for a canvas scale and a screen dpi.
    int LineStepFor(double CanvasScale, int ScreenDpi) const;
    int LineStep() const;
    // The visible width in pixels and the newest and oldest visible position,
    // from the graph bitmap of the last paint.
    int VisibleWidth() const;
    int LastVisiblePosition() const;
    // The vertical scale of a graph area H pixels high, for the line
    // height L and the peak.
    TScale ComputeScale(int H, int L, uint64_t Peak) const;
    // The text of the label of a value on the decimal scale.
    QString LabelText(uint64_t Value) const;
    // Where the labels stand in a graph area from Top to Bottom (y of each
    // label's grid line) and their values on the decimal scale.
    std::vector<std::pair<int, uint64_t>> LabelPlaces(const TScale &Scale, int Top, int Bottom) const;
    int BarHeight(const TScale &Scale, uint64_t Value) const;
    static uint64_t ToDecimalScale(uint64_t Value, int64_t Multiplier);
    static uint64_t ToBinaryScale(uint64_t Value, int64_t Multiplier);
    // "-2 min 5 s" for a scroll offset; empty at 0.
    static QString OffsetCaption(int32_t Offset);

    // The labels are drawn: asked for by the host, unless at the last paint
    // their column would have taken the whole graph.
    bool AxisShown() const { return ShowAxis && m_axisShown; }

    // The whole control as last painted (drawn now when something changed),
    // at the control's size times its device pixel ratio.
    const QImage &Picture();

protected:
    void paintEvent(QPaintEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;

private:
    void Render();
    void MeasureText(double Scale);
    void DrawFigures(QImage &Target, bool Numeric);
    void DrawGraph(double Scale);
    void DrawSeries(const QRect &Area, const TScale &Scale, int Step);
    void DrawLabels(QPainter &P, const QRect &Area, const TScale &Scale);
    void DrawMinuteTicks(QPainter &P, int Step);
    void WorkOutCaptionFont(int Step);
    // Draws Text into R as QPainter::drawText with Flags would (single line,
    // left/centre, top/centre), from a layout kept between paints.
    void DrawText(QPainter &P, const QRect &R, int Flags, const QString &Text);
    void ConvertUnit(quint8 NewUnit);
    uint64_t MeanOf(const TRateHistory &History, int First, uint32_t N) const;
    bool SameAsShown(const TRateHistory &Before, const TRateHistory &After) const;
    std::pair<qint64, qint64> CaptionClock() const;

    QImage m_picture; // the whole control, device pixels
    bool m_axisShown = true;
    QFont m_graphFont;
    double m_paintScale = 1.0; // canvas scale of the last paint
    int m_paintDpi = 96;
    bool m_dirty = true;
    // The histories before the last SetHistories, and the clock captions'
    // minutes at the last paint.
    TRateHistory m_previousIn, m_previousOut;
    std::pair<qint64, qint64> m_paintedClock{-1, -1};
    // Kept between paints so that a repaint allocates nothing.
    QList<QPointF> m_lineIn, m_lineOut;
    std::vector<int> m_tallTop, m_shortTop;
    std::vector<QRgb> m_tallColor, m_shortColor;
    std::vector<float> m_coverTop, m_coverBottom;

    // The background of the graph bitmap (colour, gradient, picture), drawn
    // again only when its size or look change.
    struct TBackgroundKey
    {
        QSize Size;
        bool Draw = false;
        QRgb Back = 0;
        bool Gradient = false;
        QRgb GradientTop = 0;
        qint64 Picture = 0; // cache key of the picture, 0 without one
        bool operator==(const TBackgroundKey &) const = default;
    };
    QImage m_background;
    TBackgroundKey m_backgroundKey;

    // Texts laid out once and drawn at every paint, by font pixel size and
    // text; emptied when the font changes or it grows large.
    QFont m_textFont;
    QHash<QPair<int, QString>, QStaticText> m_texts;
    // The minute captions, newest first, and the time they count back from
    // (in minutes, or seconds for ticks that are not whole minutes).
    QStringList m_captions;
    qint64 m_captionsFrom = -1;
    int32_t m_captionsStep = 0;
    const QImage &Background(QSize Size);
};

} // namespace flowtally
