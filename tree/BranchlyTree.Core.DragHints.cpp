// The tree control: drag and drop, hints and tooltips.

#include "tree/BranchlyTree.Core.Private.h"

#include <QDrag>
#include <QEvent>
#include <QHelpEvent>
#include <QMimeData>
#include <QScreen>

#include <algorithm>

namespace flowtally {

// -- drag and drop --

void TBaseBranchlyTree::DoDragging(QPoint p)
{
    // The node is invalidated while the pointer to it is still held; once it is null, nothing here
    // could tell which node needs repainting.
    if (m_currentHotNode) {
        InvalidateNode(m_currentHotNode);
        m_currentHotNode = nullptr;
    }
    // A focused node outside the selection joins it first, so the selection already contains it
    // when the drag starts.
    if (m_focusedNode && !m_focusedNode->Has(nsSelected))
        AddToSelection(m_focusedNode);
    viewport()->update();
    m_lastDropMode = dmOnNode;
    auto *data = new QMimeData;
    // The payload is this control's address as decimal digits, not node data, so it means
    // something only inside this process and while the control lives.
    data->setData(NodeMimeType, QByteArray::number(quintptr(this)));
    // This returns only when the drag is over, so DragFinished clears the button states after a
    // drop or a cancel alike.
    ExecuteDrag(data);
    DragFinished();
}

void TBaseBranchlyTree::ExecuteDrag(QMimeData *data)
{
    QDrag *drag = new QDrag(viewport());
    // The drag object takes ownership of the data, so it must not be deleted here.
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    drag->deleteLater();
}

void TBaseBranchlyTree::DragFinished()
{
    // The drag took the button's release: the button states end here.
    DoStateChange({}, {tsUserDragObject, tsDragging, tsDragPending, tsDragFinished, tsLeftButtonDown,
                       tsMiddleButtonDown, tsRightButtonDown, tsClearPending, tsToggleFocusedSelection});
    m_dragButton = Qt::NoButton;
}

// Without a node the mode is dmNowhere. On the label or an icon, or with toShowDropmark off, it is
// dmOnNode. Elsewhere the row is split at its middle: with Top 40 and Bottom 60, y 49 gives
// dmAbove and y 50 gives dmBelow.
TDropMode TBaseBranchlyTree::DetermineDropMode(const QPoint &p, THitInfo &hitInfo)
{
    if (!hitInfo.HitNode)
        return dmNowhere;
    const THitPositions &positions = hitInfo.HitPositions;
    if (positions.contains(hiOnItemLabel) || positions.contains(hiOnNormalIcon) || positions.contains(hiOnStateIcon) ||
        !m_options->PaintOptions().contains(toShowDropmark))
        return dmOnNode;
    const TBTRect r = GetDisplayRect(hitInfo.HitNode, NoColumn, false);
    return p.y() < (r.Top + r.Bottom) / 2 ? dmAbove : dmBelow;
}

// Serves both entering and moving. Target, repaint and expand timer are touched only when
// something changed, but DoDragOver is asked on every call because its answer decides whether the
// event is accepted.
bool TBaseBranchlyTree::HandleDragOver(QObject *source, TShiftState shift, TDragState state, QPoint pt)
{
    // Scrolling comes before the hit test, so that the node found is the one under the pointer
    // afterwards.
    if (m_scrollDirections != 0 && state == dsDragMove)
        DoTimerScroll();
    THitInfo hit;
    GetHitTestInfoAt(pt.x(), pt.y(), true, hit);
    const TDropMode mode = DetermineDropMode(pt, hit);
    // A new mode on the same node counts as a change too, because crossing from the upper to the
    // lower half alters the drop position.
    if (hit.HitNode != m_dropTargetNode || mode != m_lastDropMode) {
        if (m_dropTargetNode)
            InvalidateNode(m_dropTargetNode);
        m_dropTargetNode = hit.HitNode;
        m_lastDropMode = mode;
        if (m_dropTargetNode)
            InvalidateNode(m_dropTargetNode);
        if (!m_header->Columns().IsValidColumn(m_focusedColumn))
            m_focusedColumn = m_header->MainColumn();
        // Each change of node or mode starts the delay afresh, so a node opens only after the
        // pointer has rested on it. Nodes that are already open start the timer as well;
        // DoDragExpand sorts them out.
        if (m_options->AutoOptions().contains(toAutoDropExpand) && m_dropTargetNode &&
            m_dropTargetNode->Has(nsHasChildren))
            m_expandTimer.start(TimerInterval(m_autoExpandDelay), this);
        else
            StopTimer(ExpandTimer);
    }
    return DoDragOver(source, shift, state, pt, mode);
}

void TBaseBranchlyTree::DragLeave()
{
    StopTimer(ExpandTimer);
    if (m_dropTargetNode)
        InvalidateNode(m_dropTargetNode);
    m_dropTargetNode = nullptr;
    // DoDragOver hears of the leave with a null source and an empty point; its answer is not
    // needed, as there is nothing left to accept.
    DoDragOver(nullptr, TShiftState(), dsDragLeave, QPoint(), m_lastDropMode);
}

void TBaseBranchlyTree::DoDragExpand()
{
    // Stopping the timer first makes the expansion happen once per start. The nsExpanded test
    // matters because toggling an open node would close it.
    StopTimer(ExpandTimer);
    if (m_dropTargetNode && m_dropTargetNode->Has(nsHasChildren) && !m_dropTargetNode->Has(nsExpanded))
        ToggleNode(m_dropTargetNode);
}

void TBaseBranchlyTree::dragEnterEvent(QDragEnterEvent *event)
{
    // Stays false unless the guarded code reaches the assignment, in which case the event is
    // ignored.
    bool accept = false;
    RunTreeGuarded([&] {
        DoStateChange({tsDragging});
        m_lastMousePos = event->position().toPoint();
        accept = HandleDragOver(event->source(), ShiftOf(event->modifiers()), dsDragEnter, m_lastMousePos);
    });
    if (accept)
        event->acceptProposedAction();
    else
        event->ignore();
}

void TBaseBranchlyTree::dragMoveEvent(QDragMoveEvent *event)
{
    bool accept = false;
    RunTreeGuarded([&] {
        // Stored before any scrolling, since OffsetChangedForInput uses this position for hot
        // tracking.
        m_lastMousePos = event->position().toPoint();
        if (CanAutoScroll())
            DoAutoScroll(m_lastMousePos.x(), m_lastMousePos.y());
        accept = HandleDragOver(event->source(), ShiftOf(event->modifiers()), dsDragMove, m_lastMousePos);
    });
    if (accept)
        event->acceptProposedAction();
    else
        event->ignore();
}

void TBaseBranchlyTree::dragLeaveEvent(QDragLeaveEvent *event)
{
    RunTreeGuarded([&] {
        DragLeave();
        StopTimer(ScrollTimer);
        DoStateChange({tsDragFinished}, {tsDragging, tsScrolling, tsScrollPending});
    });
    event->accept();
}

void TBaseBranchlyTree::dropEvent(QDropEvent *event)
{
    RunTreeGuarded([&] {
        const QPoint p = event->position().toPoint();
        StopTimer(ExpandTimer);
        StopTimer(ScrollTimer);
        // The mode is the one HandleDragOver last stored, not a new calculation, so the drop
        // matches the last feedback. The target node is cleared only afterwards and can still be
        // read during the call.
        DoDragDrop(event->source(), ShiftOf(event->modifiers()), p, m_lastDropMode);
        if (m_dropTargetNode)
            InvalidateNode(m_dropTargetNode);
        m_dropTargetNode = nullptr;
        DoStateChange({}, {tsDragging, tsScrolling, tsScrollPending});
    });
    event->acceptProposedAction();
}

// -- hints and tooltips --

void TBaseBranchlyTree::DoGetHintKind(PBranchlyNode node, TColumnIndex column, TBTHintKind &kind)
{
    kind = GetDefaultHintKind();
    // The handler receives the default kind by reference and may leave it or replace it.
    if (OnGetHintKind)
        OnGetHintKind(this, node, column, kind);
}

void TBaseBranchlyTree::CancelHint()
{
    if (m_hintWindow && m_hintWindow->isVisible())
        m_hintWindow->hide();
    // With the rectangle emptied, the next ShowHintAt cannot mistake the old area for a hint still
    // on show.
    m_lastHintRect = TBTRect();
    DoStateChange({}, {tsHint});
}

// Works out text, area and width limit for a viewport position; false means no hint, and the
// outputs may then be half filled. For the control's general tooltip data.Node stays null, which
// ShowHintAt uses to choose the position.
bool TBaseBranchlyTree::ComputeHint(QPoint p, QString &text, TBTRect &hintArea, TBTHintData &data, int &maxWidth)
{
    text.clear();
    data = TBTHintData();
    data.Tree = this;
    const QScreen *screen = this->screen();
    maxWidth = screen ? screen->availableGeometry().width() : 800;
    const TBTRect client{0, 0, viewport()->width(), viewport()->height()};
    const int header = HeaderHeightShown();
    // The header shows its column hints itself (it sees the message first).
    if (p.y() < header)
        return false;
    if (m_hintMode == hmDefault) {
        text = toolTip();
        hintArea = client;
        return !text.isEmpty();
    }
    THitInfo hit;
    GetHitTestInfoAt(p.x(), p.y(), true, hit);
    const bool useColumns = m_header->UseColumns();
    if (!hit.HitNode || (useColumns && !m_header->Columns().IsValidColumn(hit.HitColumn))) {
        if (m_hintMode != hmHintAndDefault)
            return false;
        text = toolTip();
        hintArea = client;
        return !text.isEmpty();
    }
    PBranchlyNode node = hit.HitNode;
    const TColumnIndex column = hit.HitColumn;
    TBTHintKind kind = hkText;
    DoGetHintKind(node, column, kind);
    TBTRect ownerRect;
    // An owner-drawn hint needs a size of its own; an empty rectangle calls the hint off.
    if (kind == hkOwnerDraw) {
        DoGetHintSize(node, column, ownerRect);
        if (ownerRect.IsEmpty())
            return false;
    }
    int columnLeft = 0, columnRight = GetClientWidth();
    if (useColumns) {
        const TBranchlyTreeColumns &columns = m_header->Columns();
        const TBranchlyTreeColumn *col = columns.Items(column);
        // Fixed columns ignore horizontal scrolling. A scrolling column with Left 300, offset 120
        // and Width 100 covers 180 to 280.
        columnLeft = col->Left - (col->Options.contains(coFixed) ? 0 : m_effectiveOffsetX);
        columnRight = columnLeft + col->Width;
        // Text may run on over empty neighbours, so their widths are added up to the first column
        // that has content: an empty one of 50 moves the right edge from 280 to 330.
        if (m_options->AutoOptions().contains(toAutoSpanColumns))
            for (TColumnIndex next = columns.GetNextVisibleColumn(column); next >= 0 && ColumnIsEmpty(node, next);
                 next = columns.GetNextVisibleColumn(next))
                columnRight += columns.Items(next)->Width;
    }
    const bool multiline = node->Has(nsMultiline);
    if (m_hintMode == hmTooltip) {
        if (!multiline) {
            const TBTRect r = GetDisplayRect(node, column, true, true, true);
            const int margin = DoGetCellContentMargin(node, column, 2).x();
            const bool inside = Contains(TBTRect{r.Left, r.Top, r.Right + 1, r.Bottom}, p) && p.x() >= columnLeft &&
                                p.x() < columnRight;
            // A tooltip appears only if the text does not fit. With columnRight 280 and a wider
            // client the limit is 279: at margin 4, a text ending at 275 fits and one ending at
            // 276 is cut off.
            const bool cutOff = r.Right + margin > std::min(columnRight - 1, GetClientWidth()) ||
                                r.Left < std::max(columnLeft, 0) || r.Bottom + margin > viewport()->height() ||
                                r.Top < header;
            if (!inside || !cutOff)
                return false;
            hintArea = r;
        } else {
            if (!hit.HitPositions.contains(hiOnItemLabel))
                return false;
            hintArea = GetDisplayRect(node, column, true);
        }
    } else {
        const TBTRect cell = GetDisplayRect(node, column, false);
        hintArea = TBTRect{std::max(cell.Left, columnLeft), cell.Top, std::min(cell.Right, columnRight), cell.Bottom};
        // The width runs from the pointer to the cell's right edge plus 2: edge 280 and pointer
        // 200 give 82. At least 1 is kept.
        maxWidth = std::max(1, viewport()->mapToGlobal(QPoint(hintArea.Right, 0)).x() + 2 -
                                   viewport()->mapToGlobal(QPoint(p.x(), 0)).x());
    }
    TBTTooltipLineBreakStyle style = hlbDefault;
    text = m_hintMode == hmTooltip ? DoGetNodeTooltip(node, column, style) : DoGetNodeHint(node, column, style);
    if (multiline && style == hlbDefault)
        style = hlbForceMultiLine;
    // This replaces the earlier limit, so forced multi-line text wraps at the width of the hint
    // area.
    if (style == hlbForceMultiLine)
        maxWidth = std::max(1, hintArea.Width());
    data.Node = node;
    data.Column = column;
    data.HintKind = kind;
    data.HintRect = ownerRect;
    // Owner-drawn hints may come without text; others need some.
    return kind == hkOwnerDraw || !text.isEmpty();
}

void TBaseBranchlyTree::ShowHintAt(QPoint p)
{
    const bool allowed = !HasState(tsDragging) && !HasState(tsDrawSelPending) && !HasState(tsDrawSelecting) &&
                         !HasState(tsScrolling) && !IsHeaderBusy() && window()->isActiveWindow();
    if (!allowed) {
        CancelHint();
        return;
    }
    // While the pointer stays in the area of the visible hint, nothing is recalculated or moved.
    if (HasState(tsHint) && Contains(m_lastHintRect, p) && m_hintWindow && m_hintWindow->isVisible())
        return;
    QString text;
    TBTRect area;
    TBTHintData data;
    int maxWidth = 0;
    if (!ComputeHint(p, text, area, data, maxWidth)) {
        CancelHint();
        return;
    }
    if (!m_hintWindow) {
        m_hintWindow = GetHintWindowClass();
        // The tooltip lies over the text under the pointer: it must not take the pointer away.
        m_hintWindow->setWindowFlag(Qt::WindowTransparentForInput);
        m_hintWindow->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A tooltip for a node covers the cut-off text itself; any other hint sits 20 below the
    // pointer.
    const bool overText = data.Node && m_hintMode == hmTooltip;
    m_hintInfo.HintPos = overText ? viewport()->mapToGlobal(QPoint(area.Left, area.Top))
                                  : viewport()->mapToGlobal(p) + QPoint(0, 20);
    const QPoint topLeft = viewport()->mapToGlobal(QPoint(area.Left, area.Top));
    m_hintInfo.CursorRect = TBTRect{topLeft.x(), topLeft.y(), topLeft.x() + area.Width(), topLeft.y() + area.Height()};
    data.HintInfo = &m_hintInfo;
    // The position is read after this call, so a change made to m_hintInfo through data takes
    // effect.
    const TBTRect r = m_hintWindow->CalcHintRect(maxWidth, text, &data);
    m_hintWindow->setGeometry(m_hintInfo.HintPos.x(), m_hintInfo.HintPos.y(), std::max(1, r.Width()),
                              std::max(1, r.Height()));
    m_hintWindow->show();
    m_hintWindow->raise();
    m_hintText = text;
    // Kept in viewport coordinates, like the points that the check at the top compares with it.
    m_lastHintRect = area;
    DoStateChange({tsHint});
}

void TBaseBranchlyTree::HandleMouseLeave()
{
    m_lastHintRect = TBTRect();
    StopTimer(ScrollTimer);
    if (m_hintWindow && m_hintWindow->isVisible())
        m_hintWindow->hide();
    DoStateChange({}, {tsHint, tsScrolling, tsScrollPending});
    if (m_currentHotNode) {
        PBranchlyNode old = m_currentHotNode;
        // The change is reported while m_currentHotNode still holds the old node; it is cleared
        // last.
        DoHotChange(old, nullptr);
        if (m_options->PaintOptions().contains(toHotTrack) || m_options->MiscOptions().contains(toCheckSupport))
            InvalidateNode(old);
        m_currentHotNode = nullptr;
    }
    DoMouseLeave();
}

bool TBaseBranchlyTree::HandleViewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ToolTip:
        RunTreeGuarded([&] { ShowHintAt(static_cast<QHelpEvent *>(event)->pos()); });
        // Tooltip events count as handled even if no hint came up; enter and leave return false so
        // that normal processing goes on.
        return true;
    case QEvent::Enter:
        RunTreeGuarded([&] { DoMouseEnter(); });
        return false;
    case QEvent::Leave:
        RunTreeGuarded([&] { HandleMouseLeave(); });
        return false;
    default:
        return false;
    }
}

void TBaseBranchlyTree::OffsetChangedForInput()
{
    // Scrolling moves the content away from under the hint, so its text and area no longer match.
    if (HasState(tsHint))
        CancelHint();
    // A still pointer may now be over another node, so hot tracking is repeated at the last known
    // position, except during wheel scrolling.
    if (!HasState(tsWheelScrolling) && viewport()->underMouse())
        HandleHotTrack(m_lastMousePos.x(), m_lastMousePos.y());
}

} // namespace flowtally
