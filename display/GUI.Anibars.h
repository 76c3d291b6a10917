#pragma once
// The two animated rate bars at the right edge of a graph window: stacks of
// small shaded segments that move towards each new value in five steps
// spread over the second between two readings.
#include "engine/OSUtil.h"

#include <QObject>
#include <QWidget>

#include <cstdint>
#include <functional>

class QTimer;

namespace flowtally {

class TAnimatedBar : public QWidget
{
    Q_OBJECT
public:
    explicit TAnimatedBar(QWidget *Parent = nullptr);

    TColor BarColor = 0;
    uint64_t Max = 0;      // fills the bar; 0 draws nothing
    uint64_t Position = 0; // shown value

    void SetColor(TColor Value);
    void SetMax(uint64_t Value);
    void SetPosition(uint64_t Value);

    // One segment as drawn: its rectangle and colour.
    struct TSegment
    {
        QRect Rect;
        QColor Color;
    };
    // The segments for a client size and a background colour (from the
    // bottom up; a partial last one included).
    std::vector<TSegment> Segments(int W, int H, TColor Background) const;

protected:
    void paintEvent(QPaintEvent *Event) override;
};

// The animation of one bar. Its steps run from a timer on the GUI thread:
// they only move a value, so they need no thread of their own.
class TProgressBarMover : public QObject
{
    Q_OBJECT
public:
    explicit TProgressBarMover(QObject *Parent = nullptr);

    int32_t Interval = 1000; // ms between two new targets
    int32_t Steps = 5;
    int64_t Current = 0;
    int64_t Target = 0;
    int32_t Counter = 0; // steps so far, never reset
    int64_t Shown = 0;   // the value last passed to OnStep
    std::function<void(TProgressBarMover *Sender, int64_t Value)> OnStep;

    void Start();
    void Stop();
    void SetTarget(int64_t Value);
    void Step();

private:
    QTimer *m_timer;
};

class TBarPanel : public QWidget
{
    Q_OBJECT
public:
    explicit TBarPanel(QWidget *Parent = nullptr);
    ~TBarPanel() override;

    TAnimatedBar *DownloadBar = nullptr;
    TAnimatedBar *UploadBar = nullptr;
    TProgressBarMover *DownloadMover;
    TProgressBarMover *UploadMover;
    TColor BackColor = 0xFFFFFF;
    TColor GradientColor = 0xFFAAAA;
    bool Gradient = false;
    uint64_t DownloadMax = 0;
    uint64_t UploadMax = 0;
    TColor DownloadColor = 0x800000;
    TColor UploadColor = 0x008000;

    // After the panel got its parent and width: the two bars side by side.
    void BuildBars();

    void SetBackColor(TColor Value);
    void SetGradient(bool Value);
    void SetGradientColor(TColor Value);
    void SetDownloadColor(TColor Value);
    void SetUploadColor(TColor Value);
    void SetDownloadMax(uint64_t Value);
    void SetUploadMax(uint64_t Value);
    void SetDownload(uint64_t Value);
    void SetUpload(uint64_t Value);

protected:
    void paintEvent(QPaintEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;

private:
    void PlaceBars();
};

} // namespace flowtally
