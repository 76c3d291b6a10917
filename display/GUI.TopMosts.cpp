#include "display/GUI.TopMosts.h"

#include "display/GUI.BaseDialog.h"
#include "display/GUI.WindowManager.h"

#include <QApplication>
#include <QEvent>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace flowtally {

namespace {

// A window that the user has to answer or close before going on: a modal
// window, or one of the program's dialogs with an OK/Cancel row, also one
// shown modeless (the settings dialog).
bool IsDialog(const QWidget *W)
{
    return W->isWindow() && (W->windowModality() != Qt::NonModal || dynamic_cast<const TfmBaseDialog *>(W));
}


// The dialog open now: the modal window, else a shown dialog.
QWidget *OpenDialog()
{
    if (QWidget *Modal = QApplication::activeModalWidget())
        return Modal;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (W->isVisible() && IsDialog(W))
            return W;
    return nullptr;
}

class TTopMostNormalizer : public QObject
{
public:
    explicit TTopMostNormalizer(QObject *Parent) : QObject(Parent) {}

    // A window freed leaves the lists as it goes, so they hold the live
    // windows only.
    void Add(QWidget *W)
    {
        if (m_windows.contains(QPointer<QWidget>(W)))
            return;
        m_windows.append(W);
        connect(W, &QObject::destroyed, this, [this](QObject *Gone) {
            const auto Freed = [Gone](const QPointer<QWidget> &P) { return P.isNull() || P.data() == Gone; };
            m_windows.removeIf(Freed);
            m_lowered.removeIf(Freed);
        });
    }

    qsizetype Count() const { return m_windows.size(); }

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
                if (Type == QEvent::Show && IsDialog(W)) {
                    // A dialog about to be mapped: the windows on top step
                    // down first, so that it maps above them; once mapped it
                    // is raised.
                    Lower(W);
                    m_raise = W;
                } else if (Type == QEvent::Show && IsTopMost(W)) {
                    // Shown anew (its native window made again): it is on
                    // top again until it steps down.
                    m_lowered.removeAll(QPointer<QWidget>(W));
                }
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
            Update();
        });
    }

    // The windows on top that have not stepped down yet do so, except
    // Dialog itself.
    void Lower(QWidget *Dialog)
    {
        for (QWidget *W : QApplication::topLevelWidgets()) {
            if (W == Dialog || !IsTopMost(W) || !W->isVisible() || !W->testAttribute(Qt::WA_WState_Created) ||
                IsNormalized(W))
                continue;
            if (WmSetKeepAbove(W, false))
                m_lowered.append(W);
        }
    }

    // With a dialog open, every window on top (also one shown since)
    // stands among the others, and a dialog just shown is raised above
    // them; without a dialog, those that stepped down stay on top again.
    void Update()
    {
        if (QWidget *Dialog = OpenDialog()) {
            Lower(Dialog);
            if (m_raise && m_raise->isVisible() && !m_lowered.isEmpty())
                m_raise->raise();
            m_raise = nullptr;
            return;
        }
        m_raise = nullptr;
        const QList<QPointer<QWidget>> Lowered = std::exchange(m_lowered, {});
        for (const QPointer<QWidget> &W : Lowered)
            if (W && W->isVisible() && IsTopMost(W))
                WmSetKeepAbove(W, true);
    }

    // A window that gives way while it stays on top (and was not freed).
    bool IsTopMost(const QWidget *W) const
    {
        if (!W->isWindow() || !W->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
            return false;
        for (const QPointer<QWidget> &Known : m_windows)
            if (Known == W)
                return true;
        return false;
    }

    QList<QPointer<QWidget>> m_windows;
    QList<QPointer<QWidget>> m_lowered;
    QPointer<QWidget> m_raise;
    bool m_pending = false;
};

TTopMostNormalizer *g_normalizer = nullptr;

} // namespace

void GiveWayToDialogs(QWidget *TopMost)
{
    if (!qApp || !TopMost)
        return;
    if (!g_normalizer) {
        g_normalizer = new TTopMostNormalizer(qApp);
        QObject::connect(g_normalizer, &QObject::destroyed, [] { g_normalizer = nullptr; });
        qApp->installEventFilter(g_normalizer);
    }
    g_normalizer->Add(TopMost);
}

bool IsGivingWay(const QWidget *Window)
{
    return g_normalizer && g_normalizer->IsNormalized(Window);
}

int WindowsGivingWay()
{
    return g_normalizer ? int(g_normalizer->Count()) : 0;
}

} // namespace flowtally
