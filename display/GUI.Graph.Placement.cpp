// Where a graph window lives: its floating bounds, zoom, start-up flag, lock
// and dock edge in the adapter's ADAPTER row; the check of a saved place
// against today's screens; docking along a monitor's top or bottom edge.
#include "display/GUI.Graph.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.WindowManager.h"
#include "engine/Core.Database.h"

#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <limits>

namespace flowtally {

void TfmGraph::LoadPosition()
{
    // Larger than a desktop's size, so a missing row or a NULL column fails the check below and
    // gives the default place. The sums are 64-bit, so Left + Width cannot overflow even with two
    // such values.
    constexpr int64_t Unset = std::numeric_limits<int32_t>::max();
    int64_t Left = Unset, Top = Unset, Width = Unset, Height = Unset;
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("SELECT * FROM ADAPTER WHERE NAME = :NAME"));
        Db.BindTextByName(QStringLiteral("NAME"), AdapterName);
        if (Db.Next()) {
            const auto Read = [&Db](const char *Column, int64_t &Value) {
                if (!Db.IsNullByName(QLatin1String(Column)))
                    Value = Db.GetIntByName(QLatin1String(Column));
            };
            Read("GRAPH_WIDTH", Width);
            Read("GRAPH_HEIGHT", Height);
            Read("GRAPH_LEFT", Left);
            Read("GRAPH_TOP", Top);
        }
    }
    QScreen *Primary = QGuiApplication::primaryScreen();
    const QRect Desktop = Primary ? Primary->virtualGeometry() : QRect(0, 0, 1024, 768);
    // A saved place may stick out by 50 pixels: on a single 1920x1080 screen at 0,0 the left edge
    // may be at -50 and the right one at 1970.
    const QRect D = Desktop.adjusted(-50, -50, 50, 50);
    const int64_t DRight = int64_t(D.left()) + D.width();
    const int64_t DBottom = int64_t(D.top()) + D.height();
    const bool SizeValid = Width >= 1 && Height >= 1 && Width <= D.width() && Height <= D.height();
    const bool PlaceValid = D.left() <= Left && Left <= DRight && D.top() <= Top && Top <= DBottom &&
                            Left + Width <= DRight && Top + Height <= DBottom;
    // A place that fails is replaced as a whole: half the primary screen's width and a quarter of
    // its height, centred. On 1920x1080 that is 960x270 at 480,405.
    if (!SizeValid || !PlaceValid) {
        const QRect M = Primary ? Primary->geometry() : Desktop;
        Width = M.width() / 2;
        Height = M.height() / 4;
        Left = M.left() + (M.width() - Width) / 2;
        Top = M.top() + (M.height() - Height) / 2;
    }
    setGeometry(int(Left), int(Top), int(Width), int(Height));
    // Remembered so that DelaySave does not take this move for the user's and write it back.
    SavedBounds = geometry();
}

void TfmGraph::SavePosition()
{
    // The bounds of a docked window are the dock's. The row keeps the last floating ones, which
    // LoadPosition needs when Dock(0) undocks the window.
    if (DockMode != 0)
        return;
    const QRect G = geometry();
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    TQueryScope Scope(Db);
    Db.Prepare(QStringLiteral("UPDATE ADAPTER SET GRAPH_WIDTH = :GRAPH_WIDTH, GRAPH_HEIGHT = :GRAPH_HEIGHT, "
                              "GRAPH_LEFT = :GRAPH_LEFT, GRAPH_TOP = :GRAPH_TOP WHERE NAME = :NAME"));
    Db.BindIntByName(QStringLiteral("GRAPH_WIDTH"), G.width());
    Db.BindIntByName(QStringLiteral("GRAPH_HEIGHT"), G.height());
    Db.BindIntByName(QStringLiteral("GRAPH_LEFT"), G.left());
    Db.BindIntByName(QStringLiteral("GRAPH_TOP"), G.top());
    Db.BindTextByName(QStringLiteral("NAME"), AdapterName);
    Db.ExecPrepared();
}

void TfmGraph::LoadState()
{
    int Dock = -1;
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("SELECT * FROM ADAPTER WHERE NAME = :NAME"));
        Db.BindTextByName(QStringLiteral("NAME"), AdapterName);
        if (!Db.Next())
            return;
        FontScale = Db.GetDoubleByName(QStringLiteral("GRAPH_FONT"));
        // setChecked emits toggled but not triggered, so loading updates the icons without running
        // SaveState.
        acAutoOpen->setChecked(Db.GetBoolByName(QStringLiteral("GRAPH_PINNED")));
        acLockMode->setChecked(Db.GetBoolByName(QStringLiteral("GRAPH_LOCKED")));
        Dock = Db.GetIntByName(QStringLiteral("GRAPH_DOCK"));
    }
    // 0, 1 and 2 are the values DockMode takes in Dock(); another value picks no action. The
    // action is triggered once control is back in the event loop, not inside the show event that
    // calls this.
    QAction *Action = Dock == 0 ? acDockFloat : Dock == 1 ? acDockAbove : Dock == 2 ? acDockBelow : nullptr;
    if (Action)
        QTimer::singleShot(0, this, [Action] { Action->trigger(); });
}

void TfmGraph::SaveState()
{
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    TQueryScope Scope(Db);
    Db.Prepare(QStringLiteral("UPDATE ADAPTER SET GRAPH_PINNED = :GRAPH_PINNED, GRAPH_FONT = :GRAPH_FONT, "
                              "GRAPH_DOCK = :GRAPH_DOCK, GRAPH_LOCKED = :GRAPH_LOCKED WHERE NAME = :NAME"));
    Db.BindTextByName(QStringLiteral("NAME"), AdapterName);
    Db.BindIntByName(QStringLiteral("GRAPH_DOCK"), DockMode);
    Db.BindBoolByName(QStringLiteral("GRAPH_PINNED"), acAutoOpen->isChecked());
    Db.BindBoolByName(QStringLiteral("GRAPH_LOCKED"), acLockMode->isChecked());
    Db.BindDoubleByName(QStringLiteral("GRAPH_FONT"), FontScale);
    Db.ExecPrepared();
}

void TfmGraph::DelaySave()
{
    // While the window is remapped, its place is still the dock's.
    if (DockMode != 0 || !isVisible() || WmRemapping(this))
        return;
    const QRect G = geometry();
    // tmDelaySave calls this again and again, so the row is written only when the bounds differ
    // from those last loaded or written.
    if (G == SavedBounds)
        return;
    SavedBounds = G;
    SavePosition();
}

void TfmGraph::UpdateSystemMenu()
{
    if (isVisible())
        ApplyNativeState();
}

QRect TfmGraph::DockRect(quint8 Mode) const
{
    // The monitor under the window's centre is the one docked to. The height is kept and the width
    // becomes the monitor's: a height of 161 on a 1920x1080 monitor at 0,0 gives top 0 for mode 1
    // and top 919 for mode 2.
    QScreen *Monitor = QGuiApplication::screenAt(geometry().center());
    if (!Monitor)
        Monitor = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect M = Monitor ? Monitor->geometry() : QRect(0, 0, 1024, 768);
    const int H = height();
    if (Mode == 1)
        return QRect(M.left(), M.top(), M.width(), H);
    return QRect(M.left(), M.top() + M.height() - H, M.width(), H);
}

void TfmGraph::KeepDockPlace()
{
    // A bounded number of corrections per docking, so that a window manager
    // that insists on its own place is not fought forever.
    if (DockMode == 0 || m_dockRect.isEmpty() || m_dockFixPending || m_dockFixes >= 20)
        return;
    // One timer serves a whole burst of move and resize events. Only a correction really made
    // counts towards the 20, and Dock() starts the count anew.
    m_dockFixPending = true;
    QTimer::singleShot(50, this, [this] {
        m_dockFixPending = false;
        if (DockMode == 0 || !isVisible() || geometry() == m_dockRect)
            return;
        ++m_dockFixes;
        setGeometry(m_dockRect);
    });
}

void TfmGraph::Dock(quint8 Mode)
{
    m_dockFixes = 0;
    if (Mode == 1 || Mode == 2) {
        // Worked out from the present geometry, which tells the monitor. Calling Dock(DockMode) on
        // a docked window therefore fits it to a changed monitor.
        m_dockRect = DockRect(Mode);
        // Only a floating window has to be remapped; going from one edge to the other needs just
        // the new place and strut.
        const bool Register = DockMode == 0;
        DockMode = Mode;
        // The place along the edge once the window is shown there; the
        // window manager may have put it elsewhere first.
        const auto Place = [this] {
            ApplyNativeState();
            if (DockMode != 0)
                QTimer::singleShot(0, this, [this] {
                    // Tested again, since the window may have been undocked before this runs, and
                    // m_dockRect would then be empty.
                    if (DockMode != 0)
                        setGeometry(m_dockRect);
                });
        };
        if (Register) {
            // A dock is borderless and of the dock type, which the window
            // manager only reads while the window is unmapped.
            WmRemap(
                this,
                [this] {
                    ApplyWindowFlags();
                    if (DockMode != 0)
                        setGeometry(m_dockRect);
                    ApplyNativeState();
                },
                Place);
        } else {
            Place();
        }
        SaveState();
    } else if (DockMode != 0) {
        WmSetStrut(this, TDockEdge::None, QRect());
        // Cleared before WmRemap, as the callbacks and ApplyWindowFlags read DockMode to choose
        // the frame and the dock type.
        DockMode = 0;
        m_dockRect = QRect();
        WmRemap(
            this,
            [this] {
                ApplyWindowFlags();
                ApplyNativeState();
                // If the window has been docked again in the meantime, it must not go back to its
                // floating place.
                if (DockMode == 0)
                    LoadPosition();
            },
            [this] { ApplyNativeState(); });
        SaveState();
    }
    UpdateActions();
}

} // namespace flowtally
