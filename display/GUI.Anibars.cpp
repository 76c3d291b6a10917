/*
 * Draws two vertical bars that glide from one reading to the next. A reading becomes a mover's
 * target; the mover's timer turns it into intermediate values, which return through OnStep and set
 * the bar's position, and a repaint cuts that position into segments. No bar exists before
 * BuildBars, which also hands over the colours and maxima set earlier.
 */
#include "display/GUI.Anibars.h"

#include "display/GUI.Colors.h"
#include "engine/Core.Settings.h"
#include "engine/General.Math.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace flowtally {

TAnimatedBar::TAnimatedBar(QWidget *Parent) : QWidget(Parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TAnimatedBar::SetColor(TColor Value)
{
    BarColor = Value;
    update();
}

void TAnimatedBar::SetMax(uint64_t Value)
{
    Max = Value;
    update();
}

void TAnimatedBar::SetPosition(uint64_t Value)
{
    Position = Value;
    update();
}

std::vector<TAnimatedBar::TSegment> TAnimatedBar::Segments(int W, int H, TColor Background) const
{
    std::vector<TSegment> Result;
    if (Max == 0)
        return Result;
    const int L = H - 10;
    if (L <= 0)
        return Result;
    // With H = 80, L is 70; a position at half of Max gives a Length of 35, which is five whole
    // segments of 7 rows and no rest.
    const int Length = std::clamp(RoundEven(L * (double(Position) / double(Max))), 0, L);
    const int N = Length / 7;
    const TColor Back = ResolveColor(Background);
    const bool Dark = RoundEven(0.299 * RedOf(Back) + 0.587 * GreenOf(Back) + 0.114 * BlueOf(Back)) < 128;
    const QColor Full = ColorToQColor(BarColor);
    const auto Shade = [&](double T) {
        const auto Part = [T](int V) { return std::clamp(RoundEven(V * T), 0, 255); };
        return QColor(Part(Full.red()), Part(Full.green()), Part(Full.blue()));
    };
    for (int I = 0; I < N; ++I) {
        double T = 1;
        if (N >= 2) {
            // Shades run from 0.5 at the bottom to 1 on a dark background, and from 1 to 0.5 on a
            // light one. A single segment keeps the full colour, as N - 1 would be a zero divisor.
            T = double(I) / (N - 1) * 0.5;
            T = Dark ? T + 0.5 : 1 - T;
        }
        Result.push_back({QRect(QPoint(1, H - 7 * I - 10), QPoint(W - 2, H - 7 * I - 6)), Shade(T)});
    }
    const int Rest = Length % 7;
    // The partial segment is Rest - 2 rows high, 1 row for a rest of 3 and 4 rows for 6; a rest of
    // 1 or 2 would leave no row to fill.
    if (Rest >= 3) {
        const double T = N == 0 ? 1 : Dark ? 1 : 0.5;
        Result.push_back({QRect(QPoint(1, H - 7 * N - Rest - 3), QPoint(W - 2, H - 7 * N - 6)), Shade(T)});
    }
    return Result;
}

void TAnimatedBar::paintEvent(QPaintEvent *)
{
    QPainter P(this);
    for (const TSegment &S : Segments(width(), height(), Settings().BackColor))
        P.fillRect(S.Rect, S.Color);
}

// ---------------------------------------------------------------------------

TProgressBarMover::TProgressBarMover(QObject *Parent) : QObject(Parent), m_timer(new QTimer(this))
{
    connect(m_timer, &QTimer::timeout, this, [this] { Step(); });
}

void TProgressBarMover::Start()
{
    // 1000 ms over 5 steps gives a tick of 200 ms; a later change to Interval or Steps alters the
    // tick only at the next Start.
    m_timer->start(std::max(1, Interval / std::max(Steps, 1)));
}

void TProgressBarMover::Stop()
{
    m_timer->stop();
}

void TProgressBarMover::SetTarget(int64_t Value)
{
    // A move starts from the previous target, even when the bar had not reached it yet. Counter
    // runs on, so a target set after phase 3 of 5 gets phase 4 next and is reached on the step
    // after.
    Current = Target;
    Target = Value;
}

void TProgressBarMover::Step()
{
    if (!OnStep || Steps <= 0)
        return;
    if (Current == Target) {
        // The same target twice before a step ran: the bar still shows an
        // older value, so it goes straight to the target.
        if (Shown != Target) {
            Shown = Target;
            OnStep(this, Target);
        }
        return;
    }
    ++Counter;
    // From 0 to 100 in 5 steps the values are 20, 40, 60, 80 and then, at phase 0, the exact
    // target.
    const int Phase = Counter % Steps;
    if (Phase == 0) {
        Current = Target;
        Shown = Target;
        OnStep(this, Target);
        return;
    }
    const double X = double(Phase) / Steps;
    Shown = Current + int64_t(std::nearbyint(double(Target - Current) * X));
    OnStep(this, Shown);
}

// ---------------------------------------------------------------------------

TBarPanel::TBarPanel(QWidget *Parent)
    : QWidget(Parent), DownloadMover(new TProgressBarMover(this)), UploadMover(new TProgressBarMover(this))
{
    setObjectName(QStringLiteral("BarPanel"));
    DownloadMover->OnStep = [this](TProgressBarMover *, int64_t Value) {
        // The movers run from construction, before BuildBars makes the bars, and also while the
        // panel is hidden; those values are dropped. A negative value is drawn as 0, since the
        // cast would make it huge.
        if (isVisible() && DownloadBar)
            DownloadBar->SetPosition(uint64_t(std::max<int64_t>(Value, 0)));
    };
    UploadMover->OnStep = [this](TProgressBarMover *, int64_t Value) {
        if (isVisible() && UploadBar)
            UploadBar->SetPosition(uint64_t(std::max<int64_t>(Value, 0)));
    };
    DownloadMover->Start();
    UploadMover->Start();
}

TBarPanel::~TBarPanel()
{
    // The movers are children, deleted by the base class destructor after this body, so their
    // timers are stopped while the panel is still whole.
    DownloadMover->Stop();
    UploadMover->Stop();
}

void TBarPanel::BuildBars()
{
    // Both bars are made together, so testing one is enough; a further call only applies colours,
    // maxima and places again.
    if (!DownloadBar) {
        DownloadBar = new TAnimatedBar(this);
        DownloadBar->setObjectName(QStringLiteral("DownloadBar"));
        UploadBar = new TAnimatedBar(this);
        UploadBar->setObjectName(QStringLiteral("UploadBar"));
    }
    DownloadBar->SetColor(DownloadColor);
    UploadBar->SetColor(UploadColor);
    DownloadBar->SetMax(DownloadMax);
    UploadBar->SetMax(UploadMax);
    PlaceBars();
    DownloadBar->show();
    UploadBar->show();
}

void TBarPanel::PlaceBars()
{
    if (!DownloadBar)
        return;
    // A width of 40 gives two bars of 18 with a gap of 4; an odd width adds one to the gap.
    const int W = std::max(width() / 2 - 2, 0);
    DownloadBar->setGeometry(0, 0, W, height());
    UploadBar->setGeometry(width() - W, 0, W, height());
}

void TBarPanel::resizeEvent(QResizeEvent *Event)
{
    QWidget::resizeEvent(Event);
    PlaceBars();
}

void TBarPanel::paintEvent(QPaintEvent *)
{
    QPainter P(this);
    if (Gradient) {
        QLinearGradient G(0, 0, 0, height());
        G.setColorAt(0, ColorToQColor(GradientColor));
        G.setColorAt(1, ColorToQColor(BackColor));
        P.fillRect(rect(), G);
    } else {
        P.fillRect(rect(), ColorToQColor(BackColor));
    }
}

void TBarPanel::SetBackColor(TColor Value)
{
    BackColor = Value;
    update();
}

void TBarPanel::SetGradient(bool Value)
{
    Gradient = Value;
    update();
}

void TBarPanel::SetGradientColor(TColor Value)
{
    GradientColor = Value;
    update();
}

void TBarPanel::SetDownloadColor(TColor Value)
{
    DownloadColor = Value;
    if (DownloadBar)
        DownloadBar->SetColor(Value);
}

void TBarPanel::SetUploadColor(TColor Value)
{
    UploadColor = Value;
    if (UploadBar)
        UploadBar->SetColor(Value);
}

void TBarPanel::SetDownloadMax(uint64_t Value)
{
    if (Value == DownloadMax)
        return;
    // Kept even without a bar, for BuildBars. The scale changes at once, while the position
    // glides.
    DownloadMax = Value;
    if (DownloadBar)
        DownloadBar->SetMax(Value);
}

void TBarPanel::SetUploadMax(uint64_t Value)
{
    if (Value == UploadMax)
        return;
    UploadMax = Value;
    if (UploadBar)
        UploadBar->SetMax(Value);
}

void TBarPanel::SetDownload(uint64_t Value)
{
    DownloadMover->SetTarget(int64_t(Value));
}

void TBarPanel::SetUpload(uint64_t Value)
{
    UploadMover->SetTarget(int64_t(Value));
}

} // namespace flowtally
