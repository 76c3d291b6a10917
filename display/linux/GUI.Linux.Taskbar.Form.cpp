/*
 * Draws the rates and the graph into an image and turns mouse input into resizing, clicks and the
 * hover pop-up. Refresh feeds the hidden histogram and asks for a repaint; paintEvent calls
 * Render, which lays out the picture and notes in GraphFits whether the next Refresh has a graph
 * to feed. A press records the edge and the geometry, moves work from these, and the release ends
 * the drag or counts as a click. Results leave through OnResize and the callbacks of the shared
 * TaskbarHost(), which may be unset.
 */
#include "display/linux/GUI.Linux.Taskbar.Form.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.Colors.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Math.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace flowtally {

namespace {

constexpr int kEdge = 10; // the resize strip, plain pixels

int CeilTens(int Value)
{
    // Rounds up, so 41 gives 50 and 40 stays 40. The text block then changes its size in steps
    // instead of with every digit.
    return 10 * int(std::ceil(Value / 10.0));
}

} // namespace

TTaskbarHost &TaskbarHost()
{
    static TTaskbarHost Host;
    return Host;
}

TfmTaskbar::TfmTaskbar(bool Vertical, bool Translucent, const QColor &PanelColour)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      Vertical(Vertical), Translucent(Translucent), PanelColour(PanelColour)
{
    setObjectName(QStringLiteral("fmTaskbar"));
    setWindowTitle(QStringLiteral("Flowtally"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The alpha channel must be settled before the native window exists, so a change of
    // Translucent needs a new form.
    setAttribute(Qt::WA_TranslucentBackground, Translucent);
    setAttribute(Qt::WA_NoSystemBackground, Translucent);
    setAutoFillBackground(false);
    setMouseTracking(true);
    setMinimumSize(20, 20);
    resize(212, 44);

    tmHoverTimer = new QTimer(this);
    tmHoverTimer->setObjectName(QStringLiteral("tmHoverTimer"));
    tmHoverTimer->setInterval(250);
    connect(tmHoverTimer, &QTimer::timeout, this, [this] { RunGuarded([this] { tmHoverTimerTimer(); }); });
    tmHoverTimer->start();

    // The histogram serves only as a painter: it stays hidden, and Render copies its picture.
    Histogram = new THistogram(this);
    Histogram->setObjectName(QStringLiteral("Histogram"));
    Histogram->setVisible(false);
    ApplySettings();
}

TfmTaskbar::~TfmTaskbar() = default;

void TfmTaskbar::ApplySettings()
{
    const TSettings &S = Settings();
    Histogram->ApplySettings(S);
    Histogram->SetMinuteTickSeconds(0);
    // The axis follows the same conditions under which Render draws the graph.
    Histogram->SetShowAxis(S.TaskShowLabels && S.TaskShowGraph && S.LineType != 2);
    Histogram->SetGridOpacity(150);
    Histogram->SetShowBaseLine(false);
    Histogram->SetShowNumbers(false);
    Histogram->SetDrawBackground(false);
    update();
}

void TfmTaskbar::Refresh(QObject *)
{
    // GraphFits comes from the last Render. It starts as false, so the graph gets its first data
    // at the first refresh after a paint that found room.
    if (GraphFits)
        Histogram->SetHistories(Adapters().InHistory, Adapters().OutHistory);
    // Clears a highlight left behind when the pointer is no longer over the window.
    if (!rect().contains(mapFromGlobal(QCursor::pos())))
        EdgeHot = false;
    update();
}

TfmTaskbar::THitEdge TfmTaskbar::HitTest(const QPoint &P) const
{
    if (!rect().contains(P))
        return heNone;
    // A vertical form has its strip at the top whatever TaskAnchor says; a horizontal one has a
    // strip only for the values 1 and 2.
    if (Vertical)
        return P.y() < kEdge ? heTop : heNone;
    if (Settings().TaskAnchor == 2)
        return P.x() < kEdge ? heLeft : heNone;
    if (Settings().TaskAnchor == 1)
        return P.x() > width() - kEdge ? heRight : heNone;
    return heNone;
}

QImage TfmTaskbar::Render()
{
    const TSettings &S = Settings();
    const QRect R(0, 0, width(), height());
    QImage B(R.size(), QImage::Format_ARGB32_Premultiplied);
    // Whatever stays undrawn remains transparent and lets the panel show through a translucent
    // window.
    B.fill(Qt::transparent);
    QPainter P(&B);
    P.setRenderHint(QPainter::Antialiasing);
    P.setRenderHint(QPainter::TextAntialiasing);

    const QString DownText = Formatter().FormatRate(quint64(Adapters().InHistory.Average()), QStringLiteral("\u25BC"));
    const QString UpText = Formatter().FormatRate(quint64(Adapters().OutHistory.Average()), QStringLiteral("\u25B2"));

    QRect TextBlock = R;
    QRect GraphRect = R;
    QFont Font = font();
    if (!S.FontName.isEmpty())
        Font.setFamily(S.FontName);
    // Points become pixels: 9 points at 96 dpi give -12, and the sign is dropped below. A size of
    // 0 keeps the widget's own font size.
    const int FontHeight = RoundEven(-double(S.FontSize) * logicalDpiY() / 72.0);
    if (FontHeight != 0)
        Font.setPixelSize(std::abs(FontHeight));
    P.setFont(Font);
    const QFontMetrics Metrics(Font);
    if (S.TaskShowRates) {
        if (Vertical) {
            // With a line height of 17, 34 is rounded up to 40 and 20 added: the text takes 60
            // pixels and the graph starts below them.
            const int H = CeilTens(Metrics.height() * 2) + 20;
            TextBlock.setBottom(TextBlock.top() + H - 1);
            GraphRect.setTop(GraphRect.top() + H);
        } else {
            const int W = CeilTens(std::max(Metrics.horizontalAdvance(UpText), Metrics.horizontalAdvance(DownText))) + 20;
            TextBlock.setRight(TextBlock.left() + W - 1);
            GraphRect.setLeft(GraphRect.left() + W);
        }
    }
    const int Half = TextBlock.height() / 2;
    QRect Top(TextBlock.left(), TextBlock.top(), TextBlock.width(), Half);
    // The lower half takes the odd pixel: a height of 43 splits into 21 and 22.
    QRect Bottom(TextBlock.left(), TextBlock.top() + Half, TextBlock.width(), TextBlock.height() - Half);
    // These are references, so the shifts past the resize strip below reach the right halves in
    // either display order.
    QRect &DownRect = S.DisplayOrder == 0 ? Top : Bottom;
    QRect &UpRect = S.DisplayOrder == 0 ? Bottom : Top;

    if (!S.Transparent) {
        if (S.EnableGradient) {
            QLinearGradient G(0, R.top(), 0, R.bottom());
            G.setColorAt(0, ColorToQColor(S.GradientColor));
            G.setColorAt(1, ColorToQColor(S.BackColor));
            P.fillRect(R, G);
        } else {
            P.fillRect(R, ColorToQColor(S.BackColor));
        }
    } else if (!Translucent) {
        // No compositor to let the panel show through: its own colour.
        P.fillRect(R, PanelColour.isValid() ? PanelColour : palette().color(QPalette::Window));
    }

    QRect E;
    if (Vertical) {
        E = QRect(R.left(), R.top(), R.width(), kEdge);
        DownRect.setTop(DownRect.top() + kEdge);
        UpRect.setTop(UpRect.top() + kEdge);
    } else if (S.TaskAnchor == 2) {
        E = QRect(R.left(), R.top(), kEdge, R.height());
        // The 20 spare pixels in the text block's width take up this shift, so the text still
        // fits.
        DownRect.setLeft(DownRect.left() + kEdge);
        UpRect.setLeft(UpRect.left() + kEdge);
    } else if (S.TaskAnchor == 1) {
        // QRect's right edge is inclusive: at a width of 212 it is 211, and the strip covers 202
        // to 211.
        E = QRect(R.right() - kEdge + 1, R.top(), kEdge, R.height());
        GraphRect.setRight(GraphRect.right() - kEdge);
    }
    if (EdgeHot && !E.isNull())
        P.fillRect(E.adjusted(2, 2, -2, -2), ColorToQColor(BlendColors(S.RecvColor, S.SendColor, 50)));

    if (S.TaskShowRates) {
        const int Flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
        P.save();
        // Each rate is clipped to its own half, so a long text cannot run into the other one or
        // the graph.
        P.setClipRect(UpRect);
        P.setPen(ColorToQColor(S.SendColor));
        P.drawText(UpRect, Flags, UpText);
        P.setClipRect(DownRect);
        P.setPen(ColorToQColor(S.RecvColor));
        P.drawText(DownRect, Flags, DownText);
        P.restore();
    }

    // Tells only about room, even while the graph is switched off. The limits are exclusive: a
    // width of 80 is too small, 81 fits.
    GraphFits = Vertical ? GraphRect.height() > 60 : GraphRect.width() > 80;
    if (GraphFits && S.LineType != 2 && S.TaskShowGraph) {
        Histogram->setGeometry(GraphRect);
        const QImage &G = Histogram->Picture();
        P.drawImage(GraphRect, G);
    }
    P.end();
    return B;
}

void TfmTaskbar::paintEvent(QPaintEvent *)
{
    RunGuarded([this] {
        const QImage B = Render();
        QPainter P(this);
        // Source mode replaces the pixels together with their alpha; blending would leave the
        // former picture visible beneath a translucent one.
        P.setCompositionMode(QPainter::CompositionMode_Source);
        P.drawImage(0, 0, B);
    });
}

void TfmTaskbar::SetEdgeHot(bool Hot)
{
    if (Hot == EdgeHot)
        return;
    EdgeHot = Hot;
    update();
}

void TfmTaskbar::mousePressEvent(QMouseEvent *Event)
{
    if (Event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_dragEdge = HitTest(Event->position().toPoint());
    // Global coordinates, because dragging the top or left edge moves the window and with it the
    // local ones.
    m_pressGlobal = Event->globalPosition().toPoint();
    m_pressGeometry = geometry();
}

void TfmTaskbar::mouseMoveEvent(QMouseEvent *Event)
{
    if (m_pressed && m_dragEdge != heNone) {
        // The end away from the edge stays; the edge follows the pointer.
        const QPoint D = Event->globalPosition().toPoint() - m_pressGlobal;
        // Each move starts again from the geometry at the press, so a handler that repositions the
        // form adds no drift.
        QRect G = m_pressGeometry;
        switch (m_dragEdge) {
        // The clamp keeps the minimum size: with bottom 99 and minimum 20, the top goes no further
        // than 80.
        case heTop: G.setTop(std::min(G.top() + D.y(), G.bottom() - minimumHeight() + 1)); break;
        case heLeft: G.setLeft(std::min(G.left() + D.x(), G.right() - minimumWidth() + 1)); break;
        case heRight: G.setRight(std::max(G.right() + D.x(), G.left() + minimumWidth() - 1)); break;
        case heNone: break;
        }
        if (G != geometry()) {
            setGeometry(G);
            if (OnResize)
                RunGuarded([this] { OnResize(this); });
        }
        return;
    }
    if (!m_pressed)
        SetEdgeHot(HitTest(Event->position().toPoint()) != heNone);
}

void TfmTaskbar::mouseReleaseEvent(QMouseEvent *Event)
{
    if (Event->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    const THitEdge Edge = m_dragEdge;
    // Reset before the handler runs, so the form is already out of the drag by then.
    m_dragEdge = heNone;
    if (Edge != heNone) {
        if (OnResize)
            RunGuarded([this] { OnResize(nullptr); });
        return;
    }
    // Releasing the button outside the window cancels the click.
    if (rect().contains(Event->position().toPoint()))
        FormClick();
}

void TfmTaskbar::contextMenuEvent(QContextMenuEvent *Event)
{
    // Holds back the hover pop-up until the timer finds the pointer outside the window.
    Clicked = true;
    if (QMenu *Menu = TaskbarHost().Menu)
        Menu->popup(QCursor::pos());
    Event->accept();
}

void TfmTaskbar::leaveEvent(QEvent *Event)
{
    QWidget::leaveEvent(Event);
    // During a drag the pointer may run ahead of the edge, which keeps its highlight.
    if (!m_pressed)
        SetEdgeHot(false);
}

void TfmTaskbar::FormClick()
{
    Clicked = true;
    if (TaskbarHost().Click)
        TaskbarHost().Click();
}

void TfmTaskbar::tmHoverTimerTimer()
{
    if (Settings().TrayHover == 0)
        return;
    const QPoint P = QCursor::pos();
    if (!rect().contains(mapFromGlobal(P))) {
        Clicked = false;
        if (HoverShown) {
            HoverShown = false;
            if (TaskbarHost().CloseHoverPopup)
                TaskbarHost().CloseHoverPopup();
        }
        return;
    }
    if (Clicked)
        return;
    // The pointer counts as resting when two ticks in a row find it at the same place, so the
    // pop-up opens 250 to 500 ms after it stops.
    if (P != LastCursorPos) {
        LastCursorPos = P;
    } else if (!HoverShown && !EdgeHot) {
        HoverShown = true;
        if (TaskbarHost().ShowHoverPopup)
            TaskbarHost().ShowHoverPopup();
    }
}

} // namespace flowtally
