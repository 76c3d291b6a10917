#include "display/GUI.TopMosts.h"

#include "display/linux/GUI.Graph.Linux.h"

#include <QApplication>
#include <QEvent>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace flowtally {

namespace {

bool IsModal(const QWidget *W)
{
    return W->isWindow() && W->windowModality() != Qt::NonModal;
}

// A window of the program that stays above ordinary windows; pop-ups and
// tool tips close by themselves and are left alone.
bool IsTopMost(const QWidget *W)
{
    const Qt::WindowType Type = W->windowType();
    return W->isWindow() && W->windowFlags().testFlag(Qt::WindowStaysOnTopHint) && Type != Qt::Popup &&
           Type != Qt::ToolTip && Type != Qt::SplashScreen;
}

class TTopMostNormalizer : public QObject
{
public:
    explicit TTopMostNormalizer(QObject *Parent) : QObject(Parent) {}

    bool IsNormalized(const QWidget *W) const
    {
        for (const QPointer<QWidget> &L : m_lowered)
            if (L == W)
                return true;
        return false;
    }

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        const QEvent::Type Type = Event->type();
        if ((Type == QEvent::Show || Type == QEvent::Hide) && Watched->isWidgetType()) {
            auto *W = static_cast<QWidget *>(Watched);
            if (W->isWindow()) {
                // A modal window about to be mapped: the windows on top step
                // down first, so that it maps above them.
                if (Type == QEvent::Show && IsModal(W))
                    Update(W);
                Schedule();
            }
        }
        return false;
    }

private:
    void Schedule()
    {
        if (m_pending)
            return;
        m_pending = true;
        QTimer::singleShot(0, this, [this] {
            m_pending = false;
            Update(QApplication::activeModalWidget());
        });
    }

    // With a modal window open, every window on top (also one shown since)
    // stands among the others and the modal window is raised above them;
    // without one, those that stepped down stay on top again.
    void Update(QWidget *Modal)
    {
        if (Modal && Modal->isVisible()) {
            bool Lowered = false;
            for (QWidget *W : QApplication::topLevelWidgets()) {
                if (W == Modal || !IsTopMost(W) || !W->isVisible() || !W->testAttribute(Qt::WA_WState_Created))
                    continue;
                if (X11SetKeepAbove(W, false)) {
                    Lowered = true;
                    if (!IsNormalized(W))
                        m_lowered.append(W);
                }
            }
            if (Lowered && Modal->testAttribute(Qt::WA_WState_Created))
                Modal->raise();
            return;
        }
        const QList<QPointer<QWidget>> Lowered = std::exchange(m_lowered, {});
        for (const QPointer<QWidget> &W : Lowered)
            if (W && W->isVisible() && IsTopMost(W))
                X11SetKeepAbove(W, true);
    }

    QList<QPointer<QWidget>> m_lowered;
    bool m_pending = false;
};

TTopMostNormalizer *g_normalizer = nullptr;

} // namespace

void NormalizeTopMostsWhileModal()
{
    if (g_normalizer || !qApp)
        return;
    g_normalizer = new TTopMostNormalizer(qApp);
    QObject::connect(g_normalizer, &QObject::destroyed, [] { g_normalizer = nullptr; });
    qApp->installEventFilter(g_normalizer);
}

bool IsTopMostNormalized(const QWidget *Window)
{
    return g_normalizer && g_normalizer->IsNormalized(Window);
}

} // namespace flowtally
