// The tree control: tree states, change notification and the event
// dispatchers.

#include "tree/BranchlyTree.Core.Private.h"

#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// States and dispatchers

TBranchlyTreeStates TBaseBranchlyTree::TreeStates() const
{
    return m_states;
}

// Works out which states really change before telling anyone. With m_states {A}, enter {A, B} and
// leave {C}, the handler hears only about B, and a call that changes nothing raises no event. The
// mutex is recursive so that an OnStateChange handler may call back in here on the same thread.
void TBaseBranchlyTree::DoStateChange(TBranchlyTreeStates enter, TBranchlyTreeStates leave)
{
    std::lock_guard<std::recursive_mutex> lock(m_statesLock);
    const TBranchlyTreeStates actualEnter = enter - m_states;
    const TBranchlyTreeStates actualLeave = leave * m_states;
    // The handler runs before m_states is written, so TreeStates() still gives the old set inside
    // it.
    if (OnStateChange && !(actualEnter.empty() && actualLeave.empty()))
        OnStateChange(this, actualEnter, actualLeave);
    // Computed from the current m_states and not from the differences above, so changes made by a
    // handler during the event are kept. A state named in both sets ends up left, because the
    // removal comes last.
    m_states = (m_states + enter) - leave;
    // An atomic copy of one state, refreshed on each change, so that it can be tested without
    // taking m_statesLock.
    m_stopFlag.store(m_states.contains(tsStopValidation), std::memory_order_release);
}

// Records the change first and only then decides when to report it: not now during an update, at
// once without a delay or in tsSynchMode, otherwise when the timer fires. Inside an update the
// node and the pending state are still noted, but neither the event nor the timer is started.
void TBaseBranchlyTree::Change(PBranchlyNode node)
{
    // The reason is unused for a selection change, so crIgnore merely fills the parameter.
    AdviseChangeEvent(false, node, crIgnore);
    if (m_updateCount > 0)
        return;
    if (m_changeDelay == 0 || HasState(tsSynchMode))
        DoChange(node);
    else
        m_changeTimer.start(int(std::min<uint32_t>(m_changeDelay, INT32_MAX)), this);
}

// Follows the same path as Change, but reports the collected node and reason instead of its own
// arguments. If an earlier change is still pending with another reason, the handler receives
// crAccumulated here and not the reason of this call.
void TBaseBranchlyTree::StructureChange(PBranchlyNode node, TChangeReason reason)
{
    AdviseChangeEvent(true, node, reason);
    if (m_updateCount > 0)
        return;
    if (m_changeDelay == 0 || HasState(tsSynchMode))
        DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
    else
        m_structureChangeTimer.start(int(std::min<uint32_t>(m_changeDelay, INT32_MAX)), this);
}

// Notes what has to be reported later. Stopping a running timer here and starting it again in the
// caller makes the delay count from the latest change, so a quick series of changes ends in one
// event.
void TBaseBranchlyTree::AdviseChangeEvent(bool structureChange, PBranchlyNode node, TChangeReason reason)
{
    if (!structureChange) {
        if (HasState(tsChangePending))
            m_changeTimer.stop();
        else
            DoStateChange({tsChangePending});
        // Only the latest node is remembered; earlier ones in the same series are overwritten.
        m_lastChangedNode = node;
        return;
    }
    if (!HasState(tsStructureChangePending))
        DoStateChange({tsStructureChangePending});
    else
        m_structureChangeTimer.stop();
    m_lastStructureChangeNode = node;
    // crIgnore marks an empty slot. The first real reason fills it, the same reason again leaves
    // it alone, and a different one turns it into crAccumulated, which then stays until
    // DoStructureChange resets it. An incoming crIgnore never replaces a real reason.
    if (m_lastStructureChangeReason == crIgnore)
        m_lastStructureChangeReason = reason;
    else if (reason != crIgnore && reason != m_lastStructureChangeReason)
        m_lastStructureChangeReason = crAccumulated;
}

// Delivers the event and closes the pending phase. The timer is stopped first so that a direct
// call is not followed by a second event for the same change. The state and the remembered node
// are cleared only after the handler returns, so tsChangePending is still set while it runs.
void TBaseBranchlyTree::DoChange(PBranchlyNode node)
{
    m_changeTimer.stop();
    if (OnChange)
        OnChange(this, node);
    DoStateChange({}, {tsChangePending});
    m_lastChangedNode = nullptr;
}

void TBaseBranchlyTree::DoStructureChange(PBranchlyNode node, TChangeReason reason)
{
    m_structureChangeTimer.stop();
    if (OnStructureChange)
        OnStructureChange(this, node, reason);
    DoStateChange({}, {tsStructureChangePending});
    m_lastStructureChangeNode = nullptr;
    // Back to the empty slot, so that the next series starts collecting reasons afresh in
    // AdviseChangeEvent.
    m_lastStructureChangeReason = crIgnore;
}

// A read-only tree refuses before the handler is asked, so a handler cannot lift that ban. Without
// a handler the check is allowed. newState is handed on by reference, which gives the handler
// access to the caller's value.
bool TBaseBranchlyTree::DoChecking(PBranchlyNode node, TCheckState &newState)
{
    if (m_options->MiscOptions().contains(toReadOnly))
        return false;
    bool allowed = true;
    if (OnChecking)
        OnChecking(this, node, newState, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoCheckClick(PBranchlyNode node, TCheckState newState)
{
    // OnChecked follows only when ApplyCheckState reports success; a refused change stays silent.
    if (ApplyCheckState(node, newState))
        DoChecked(node);
}

void TBaseBranchlyTree::DoChecked(PBranchlyNode node)
{
    if (OnChecked)
        OnChecked(this, node);
}

void TBaseBranchlyTree::DoCollapsed(PBranchlyNode node)
{
    if (OnCollapsed)
        OnCollapsed(this, node);
}

// Collapsing is allowed unless a handler objects. The other query dispatchers work the same way: a
// local default is set, the handler may overwrite it, and the result goes back to the caller.
bool TBaseBranchlyTree::DoCollapsing(PBranchlyNode node)
{
    bool allowed = true;
    if (OnCollapsing)
        OnCollapsing(this, node, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoExpanded(PBranchlyNode node)
{
    if (OnExpanded)
        OnExpanded(this, node);
}

bool TBaseBranchlyTree::DoExpanding(PBranchlyNode node)
{
    bool allowed = true;
    if (OnExpanding)
        OnExpanding(this, node, allowed);
    return allowed;
}

// Both the node and its intended parent go to the handler, so a veto can depend on the target.
// Without a handler the copy is allowed.
bool TBaseBranchlyTree::DoNodeCopying(PBranchlyNode node, PBranchlyNode newParent)
{
    bool allowed = true;
    if (OnNodeCopying)
        OnNodeCopying(this, node, newParent, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoNodeCopied(PBranchlyNode node)
{
    if (OnNodeCopied)
        OnNodeCopied(this, node);
}

bool TBaseBranchlyTree::DoNodeMoving(PBranchlyNode node, PBranchlyNode newParent)
{
    bool allowed = true;
    if (OnNodeMoving)
        OnNodeMoving(this, node, newParent, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoNodeMoved(PBranchlyNode node)
{
    if (OnNodeMoved)
        OnNodeMoved(this, node);
}

// charCode and shift are references, so the handler works on the caller's key values. A true
// result tells the caller to go on with its own handling of the key, and that is also the result
// without a handler.
bool TBaseBranchlyTree::DoKeyAction(uint16_t &charCode, TShiftState &shift)
{
    bool doDefault = true;
    if (OnKeyAction)
        OnKeyAction(this, charCode, shift, doDefault);
    return doDefault;
}

// Without a handler each pair compares as equal (0), so the result carries no order.
int TBaseBranchlyTree::DoCompare(PBranchlyNode node1, PBranchlyNode node2, TColumnIndex column)
{
    int result = 0;
    if (OnCompareNodes)
        OnCompareNodes(this, node1, node2, column, result);
    return result;
}

int TBaseBranchlyTree::DoIncrementalSearch(PBranchlyNode node, const QString &text)
{
    int result = 0;
    if (OnIncrementalSearch)
        OnIncrementalSearch(this, node, text, result);
    return result;
}

// The result tells whether a handler was asked, not whether it changed the count. On false,
// childCount is exactly what the caller passed in.
bool TBaseBranchlyTree::DoInitChildren(PBranchlyNode node, uint32_t &childCount)
{
    if (!OnInitChildren)
        return false;
    OnInitChildren(this, node, childCount);
    return true;
}

void TBaseBranchlyTree::DoInitNode(PBranchlyNode parent, PBranchlyNode node, TBranchlyNodeInitStates &initStates)
{
    if (OnInitNode)
        OnInitNode(this, parent, node, initStates);
}

// Takes the node out of the tree's remembered pointers, then lets the application clean up, then
// releases the memory. The pointers go first so that tree code called from the OnFreeNode handler
// does not find the dying node through them.
void TBaseBranchlyTree::DoFreeNode(PBranchlyNode node)
{
    if (node == m_lastChangedNode)
        m_lastChangedNode = nullptr;
    if (node == m_currentHotNode)
        m_currentHotNode = nullptr;
    if (node == m_dropTargetNode)
        m_dropTargetNode = nullptr;
    if (node == m_lastStructureChangeNode)
        m_lastStructureChangeNode = nullptr;
    if (node == m_nextNodeToSelect)
        m_nextNodeToSelect = nullptr;
    // Never keep a freed node anywhere the tree looks later.
    if (node == m_checkNode)
        m_checkNode = nullptr;
    if (node == m_lastSearchNode)
        m_lastSearchNode = nullptr;
    if (node == m_focusedNode)
        m_focusedNode = nullptr;
    if (node == m_rangeAnchor)
        m_rangeAnchor = nullptr;
    if (node == m_heightTrackNode)
        m_heightTrackNode = nullptr;
    // The hint window holds its own reference to the node, so a hint that is showing for it has to
    // be closed as well.
    if (m_hintWindow && m_hintWindow->HintData().Node == node)
        CancelHint();
    // A scope guard: the memory is released when the function ends, also when OnFreeNode throws.
    // Since its destructor runs after the handler call, the node and its data are still valid
    // inside the handler.
    struct Release
    {
        TBaseBranchlyTree *tree;
        PBranchlyNode node;
        ~Release() { tree->FreeNodeMemory(node); }
    } release{this, node};
    // Nodes that were never initialized are freed without an event, unless
    // nsOnFreeNodeCallRequired asks for one explicitly.
    if (OnFreeNode && (node->Has(nsInitialized) || node->Has(nsOnFreeNodeCallRequired)))
        OnFreeNode(this, node);
}

void TBaseBranchlyTree::DoReset(PBranchlyNode node)
{
    if (OnResetNode)
        OnResetNode(this, node);
}

// nodeHeight is a local copy that the handler may overwrite; without a handler the height passed
// in comes back unchanged.
int TBaseBranchlyTree::DoMeasureItem(QPainter *targetCanvas, PBranchlyNode node, int nodeHeight)
{
    if (OnMeasureItem)
        OnMeasureItem(this, targetCanvas, node, nodeHeight);
    return nodeHeight;
}

void TBaseBranchlyTree::DoUpdating(TBTUpdateState state)
{
    if (OnUpdating)
        OnUpdating(this, state);
}

void TBaseBranchlyTree::DoStartOperation(TBTOperationKind operationKind)
{
    if (OnStartOperation)
        OnStartOperation(this, operationKind);
}

void TBaseBranchlyTree::DoEndOperation(TBTOperationKind operationKind)
{
    if (OnEndOperation)
        OnEndOperation(this, operationKind);
}

// Operations can be nested, and only the outermost start clears an old cancellation. If the outer
// operation is canceled and an inner one starts, the count goes from 1 to 2 and the flag stays
// set, so the inner one sees the cancellation too.
void TBaseBranchlyTree::StartOperation(TBTOperationKind operationKind)
{
    if (++m_operationCount == 1)
        m_operationCanceled = false;
    DoStartOperation(operationKind);
}

// The count is lowered before the event, so it is already 0 when the handler hears of the
// outermost end. The test keeps an unmatched call from driving it below zero, which would upset
// the comparison with 1 in StartOperation. The canceled flag is left as it is, so it can still be
// read afterwards.
void TBaseBranchlyTree::EndOperation(TBTOperationKind operationKind)
{
    if (m_operationCount > 0)
        --m_operationCount;
    DoEndOperation(operationKind);
}

// Only sets a flag, which running code has to look at itself. Outside an operation the request is
// dropped.
void TBaseBranchlyTree::CancelOperation()
{
    if (m_operationCount > 0)
        m_operationCanceled = true;
}

void TBaseBranchlyTree::DoScroll(int deltaX, int deltaY)
{
    if (OnScroll)
        OnScroll(this, deltaX, deltaY);
}

void TBaseBranchlyTree::DoShowScrollBar(int bar, bool show)
{
    // Any value other than Qt::Horizontal selects the vertical bar.
    QScrollBar *scrollBar = bar == Qt::Horizontal ? horizontalScrollBar() : verticalScrollBar();
    scrollBar->setVisible(show);
    if (OnShowScrollBar)
        OnShowScrollBar(this, bar, show);
}

// Asked with both the old and the new position, so a handler can refuse a change of node or of
// column alone. Without a handler the focus may move.
bool TBaseBranchlyTree::DoFocusChanging(PBranchlyNode oldNode, PBranchlyNode newNode, TColumnIndex oldColumn,
                                        TColumnIndex newColumn)
{
    bool allowed = true;
    if (OnFocusChanging)
        OnFocusChanging(this, oldNode, newNode, oldColumn, newColumn, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoFocusChange(PBranchlyNode node, TColumnIndex column)
{
    if (OnFocusChanged)
        OnFocusChanged(this, node, column);
}

void TBaseBranchlyTree::DoAddToSelection(PBranchlyNode node)
{
    if (OnAddToSelection)
        OnAddToSelection(this, node);
}

void TBaseBranchlyTree::DoRemoveFromSelection(PBranchlyNode node)
{
    if (OnRemoveFromSelection)
        OnRemoveFromSelection(this, node);
}

void TBaseBranchlyTree::DoHotChange(PBranchlyNode oldNode, PBranchlyNode newNode)
{
    if (OnHotChange)
        OnHotChange(this, oldNode, newNode);
}

void TBaseBranchlyTree::DoNodeClick(const THitInfo &hitInfo)
{
    if (OnNodeClick)
        OnNodeClick(this, hitInfo);
}

void TBaseBranchlyTree::DoNodeDblClick(const THitInfo &hitInfo)
{
    if (OnNodeDblClick)
        OnNodeDblClick(this, hitInfo);
}

// The extended handler takes precedence, and the plain one is asked only when it is absent. Only
// the extended one can name an image list, so a nullptr result means that none was supplied. index
// keeps the caller's value if nobody sets it; GetDisplayRect passes -1 and takes a value of 0 or
// more as an image.
TCustomImageList *TBaseBranchlyTree::DoGetImageIndex(PBranchlyNode node, TBTImageKind kind, TColumnIndex column,
                                                     bool &ghosted, int &index)
{
    TCustomImageList *list = nullptr;
    if (OnGetImageIndexEx)
        OnGetImageIndexEx(this, node, kind, column, ghosted, index, list);
    else if (OnGetImageIndex)
        OnGetImageIndex(this, node, kind, column, ghosted, index);
    return list;
}

QString TBaseBranchlyTree::DoGetImageText(PBranchlyNode node, TBTImageKind kind, TColumnIndex column)
{
    QString text;
    if (OnGetImageText)
        OnGetImageText(this, node, kind, column, text);
    return text;
}

// A cell counts as empty until a handler says otherwise, so without OnGetCellIsEmpty the answer is
// true for each cell.
bool TBaseBranchlyTree::ColumnIsEmpty(PBranchlyNode node, TColumnIndex column)
{
    bool empty = true;
    if (OnGetCellIsEmpty)
        OnGetCellIsEmpty(this, node, column, empty);
    return empty;
}

// Searches upward for a menu. For a node C inside B inside A the handler is asked for C, then B,
// then A, until it delivers a menu or clears askParent. The invisible root is never passed to it.
QMenu *TBaseBranchlyTree::DoGetPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position)
{
    if (!OnGetPopupMenu)
        return nullptr;
    QMenu *menu = nullptr;
    bool askParent = true;
    // No real node was hit, so the handler is asked once, with nullptr and NoColumn, and there is
    // no parent to go on to.
    if (!node || node == m_root) {
        OnGetPopupMenu(this, nullptr, NoColumn, position, askParent, menu);
        return menu;
    }
    for (PBranchlyNode run = node; run && run != m_root; run = run->Parent) {
        // Reset in each round, because a handler that leaves the flag untouched means that the
        // search goes on.
        askParent = true;
        OnGetPopupMenu(this, run, column, position, askParent, menu);
        if (menu || !askParent)
            break;
    }
    return menu;
}

void TBaseBranchlyTree::DoGetCursor(TCursor &cursor)
{
    if (OnGetCursor)
        OnGetCursor(this, cursor);
}

void TBaseBranchlyTree::DoGetHeaderCursor(TCursor &cursor)
{
    // Header events pass the header as the sender, not the tree.
    if (OnGetHeaderCursor)
        OnGetHeaderCursor(m_header.get(), cursor);
}

// Node and column play no part here: the tool tip of the whole widget is returned, and the line
// break style is reset to hlbDefault whatever the caller had in it.
QString TBaseBranchlyTree::DoGetNodeHint(PBranchlyNode, TColumnIndex, TBTTooltipLineBreakStyle &lineBreakStyle)
{
    lineBreakStyle = hlbDefault;
    return toolTip();
}

QString TBaseBranchlyTree::DoGetNodeTooltip(PBranchlyNode, TColumnIndex, TBTTooltipLineBreakStyle &lineBreakStyle)
{
    lineBreakStyle = hlbDefault;
    return toolTip();
}

// GetDisplayRect takes this result as the text width and UpdateHorizontalRange adds it to the row.
// With 0 a row is only as wide as its margins, indent, check box and images.
int TBaseBranchlyTree::DoGetNodeWidth(PBranchlyNode, TColumnIndex, QPainter *)
{
    return 0;
}

int TBaseBranchlyTree::DoGetNodeExtraWidth(PBranchlyNode, TColumnIndex, QPainter *)
{
    return 0;
}

void TBaseBranchlyTree::DoGetHintSize(PBranchlyNode node, TColumnIndex column, TBTRect &r)
{
    if (OnGetHintSize)
        OnGetHintSize(this, node, column, r);
}

void TBaseBranchlyTree::DoDrawHint(QPainter &canvas, PBranchlyNode node, TBTRect r, TColumnIndex column)
{
    if (OnDrawHint)
        OnDrawHint(this, canvas, node, r, column);
}

// Dragging has to be granted: unlike the queries that allow by default, this one answers false
// when no handler is attached. DoDragOver does the same for accepting a drop.
bool TBaseBranchlyTree::DoDragAllowed(PBranchlyNode node, TColumnIndex column)
{
    bool allowed = false;
    if (OnDragAllowed)
        OnDragAllowed(this, node, column, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoDragOver(QObject *source, TShiftState shift, TDragState state, QPoint pt, TDropMode mode)
{
    bool accept = false;
    if (OnDragOver)
        OnDragOver(this, source, shift, state, pt, mode, accept);
    return accept;
}

void TBaseBranchlyTree::DoDragDrop(QObject *source, TShiftState shift, QPoint pt, TDropMode mode)
{
    if (OnDragDrop)
        OnDragDrop(this, source, shift, pt, mode);
}

bool TBaseBranchlyTree::DoCanSplitterResizeNode(QPoint p, PBranchlyNode node, TColumnIndex column)
{
    // The options give the first answer: a node is needed, the tree must not be read-only and
    // toNodeHeightResize must be set. The handler is asked even when this is already false, also
    // with a null node, and its answer is final in both directions.
    bool allowed = node && !m_options->MiscOptions().contains(toReadOnly) &&
                   m_options->MiscOptions().contains(toNodeHeightResize);
    if (OnCanSplitterResizeNode)
        OnCanSplitterResizeNode(this, p, node, column, allowed);
    return allowed;
}

// trackPoint is a reference, so the handler works on the caller's point, while p is a copy.
// Tracking goes on unless the handler clears allowed.
bool TBaseBranchlyTree::DoNodeHeightTracking(PBranchlyNode node, TColumnIndex column, TShiftState shift,
                                             QPoint &trackPoint, QPoint p)
{
    bool allowed = true;
    if (OnNodeHeightTracking)
        OnNodeHeightTracking(this, node, column, shift, trackPoint, p, allowed);
    return allowed;
}

bool TBaseBranchlyTree::DoNodeHeightDblClickResize(PBranchlyNode node, TColumnIndex column, TShiftState shift, QPoint p)
{
    bool allowed = true;
    if (OnNodeHeightDblClickResize)
        OnNodeHeightDblClickResize(this, node, column, shift, p, allowed);
    return allowed;
}

// A true result means that the handler has painted the background itself. Without a handler it is
// false.
bool TBaseBranchlyTree::DoPaintBackground(QPainter &canvas, const TBTRect &r)
{
    bool handled = false;
    if (OnPaintBackground)
        OnPaintBackground(this, canvas, r, handled);
    return handled;
}

void TBaseBranchlyTree::DoBeforePaint(QPainter &canvas)
{
    if (OnBeforePaint)
        OnBeforePaint(this, canvas);
}

void TBaseBranchlyTree::DoAfterPaint(QPainter &canvas)
{
    if (OnAfterPaint)
        OnAfterPaint(this, canvas);
}

// Serves two purposes: real painting, and a dry run in which only the changes to contentRect
// matter. cellRect is a copy, so changes to it stay in the handler, while contentRect reaches the
// caller.
void TBaseBranchlyTree::DoBeforeCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                          TBTCellPaintMode cellPaintMode, TBTRect cellRect, TBTRect &contentRect)
{
    if (!OnBeforeCellPaint)
        return;
    // Gives the handler the tree's font to start from, whatever the painter was last used with.
    canvas.setFont(font());
    if (cellPaintMode == cpmGetContentMargin) {
        // Nothing the handler draws in this mode may reach the screen.
        const bool enabled = viewport()->updatesEnabled();
        // The earlier value is restored afterwards instead of plain true, since updates may
        // already have been off when the call came in. The catch block does the same for a
        // throwing handler; without it the viewport would stay frozen.
        viewport()->setUpdatesEnabled(false);
        try {
            OnBeforeCellPaint(this, canvas, node, column, cellPaintMode, cellRect, contentRect);
        } catch (...) {
            viewport()->setUpdatesEnabled(enabled);
            throw;
        }
        viewport()->setUpdatesEnabled(enabled);
        return;
    }
    OnBeforeCellPaint(this, canvas, node, column, cellPaintMode, cellRect, contentRect);
}

void TBaseBranchlyTree::DoAfterCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                         const TBTRect &cellRect)
{
    if (OnAfterCellPaint)
        OnAfterCellPaint(this, canvas, node, column, cellRect);
}

void TBaseBranchlyTree::DoBeforeItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect,
                                          TBTColor &color, TItemEraseAction &eraseAction)
{
    if (OnBeforeItemErase)
        OnBeforeItemErase(this, canvas, node, itemRect, color, eraseAction);
}

void TBaseBranchlyTree::DoAfterItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    if (OnAfterItemErase)
        OnAfterItemErase(this, canvas, node, itemRect);
}

// The result is the handler's customDraw flag, which stays false when nobody asks for custom
// drawing.
bool TBaseBranchlyTree::DoBeforeItemPaint(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    bool customDraw = false;
    if (OnBeforeItemPaint)
        OnBeforeItemPaint(this, canvas, node, itemRect, customDraw);
    return customDraw;
}

void TBaseBranchlyTree::DoAfterItemPaint(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    if (OnAfterItemPaint)
        OnAfterItemPaint(this, canvas, node, itemRect);
}

void TBaseBranchlyTree::DoBeforeDrawLineImage(PBranchlyNode node, int level, int &posX)
{
    if (OnBeforeDrawTreeLine)
        OnBeforeDrawTreeLine(this, node, level, posX);
}

void TBaseBranchlyTree::DoPaintDropMark(QPainter &canvas, PBranchlyNode node, const TBTRect &r, TDropMode mode)
{
    // Only the modes between rows have a line to draw; for the other drop modes nothing is painted
    // here.
    if (mode != dmAbove && mode != dmBelow)
        return;
    m_renderer->PaintDropMark(canvas, r, mode == dmAbove,
                              m_colors->GetColor(TBTColors::DropMarkColor).resolve(palette()));
}

void TBaseBranchlyTree::DoPaintHeaderDropMark(QPainter &canvas, const TBTRect &r, TBTDropMarkMode mode)
{
    if (mode == dmmNone)
        return;
    // Centers a box of 24 by 24 pixels vertically and sets it near the chosen edge. For r from 0
    // to 100 across and 0 to 30 down, y is 3; the left mark covers 2 to 26 and the right mark 70
    // to 94.
    const int y = (r.Top + r.Bottom - 24) / 2;
    const int x = mode == dmmLeft ? r.Left + 4 : r.Right - 28;
    m_renderer->PaintHeaderDropArrow(canvas, TBTRect{x - 2, y, x + 22, y + 24}, mode == dmmLeft);
}

void TBaseBranchlyTree::DoColumnClick(TColumnIndex column, TShiftState shift)
{
    if (OnColumnClick)
        OnColumnClick(this, column, shift);
}

void TBaseBranchlyTree::DoColumnDblClick(TColumnIndex column, TShiftState shift)
{
    if (OnColumnDblClick)
        OnColumnDblClick(this, column, shift);
}

// Row heights of multiline nodes can depend on the column width, so their measured mark is dropped
// before the scroll bars are updated. The loop uses the NoInit walkers so that a resize does not
// initialize the whole tree. The handler comes last and finds the new ranges in place.
void TBaseBranchlyTree::DoColumnResize(TColumnIndex column)
{
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false))
        if (run->Has(nsMultiline))
            run->States.exclude(nsHeightMeasured);
    UpdateScrollBars(true);
    Invalidate();
    if (OnColumnResize)
        OnColumnResize(m_header.get(), column);
}

void TBaseBranchlyTree::DoHeaderClick(const TBTHeaderHitInfo &hitInfo)
{
    // The handler is given a copy of the hit info, so the caller's stays as it was.
    if (OnHeaderClick)
        OnHeaderClick(m_header.get(), TBTHeaderHitInfo(hitInfo));
}

void TBaseBranchlyTree::DoHeaderDblClick(const TBTHeaderHitInfo &hitInfo)
{
    if (OnHeaderDblClick)
        OnHeaderDblClick(m_header.get(), TBTHeaderHitInfo(hitInfo));
}

void TBaseBranchlyTree::DoHeaderMouseDown(Qt::MouseButton button, TShiftState shift, int x, int y)
{
    if (OnHeaderMouseDown)
        OnHeaderMouseDown(m_header.get(), button, shift, x, y);
}

void TBaseBranchlyTree::DoHeaderMouseUp(Qt::MouseButton button, TShiftState shift, int x, int y)
{
    if (OnHeaderMouseUp)
        OnHeaderMouseUp(m_header.get(), button, shift, x, y);
}

void TBaseBranchlyTree::DoHeaderMouseMove(TShiftState shift, int x, int y)
{
    if (OnHeaderMouseMove)
        OnHeaderMouseMove(m_header.get(), shift, x, y);
}

// A header drag may start unless the handler refuses it.
bool TBaseBranchlyTree::DoHeaderDragging(TColumnIndex column)
{
    bool allowed = true;
    if (OnHeaderDragging)
        OnHeaderDragging(m_header.get(), column, allowed);
    return allowed;
}

void TBaseBranchlyTree::DoHeaderDragged(TColumnIndex column, int oldPosition)
{
    if (OnHeaderDragged)
        OnHeaderDragged(m_header.get(), column, oldPosition);
}

void TBaseBranchlyTree::DoHeaderDraggedOut(TColumnIndex column, QPoint dropPosition)
{
    if (OnHeaderDraggedOut)
        OnHeaderDraggedOut(m_header.get(), column, dropPosition);
}

void TBaseBranchlyTree::DoHeaderDraw(QPainter &canvas, TBranchlyTreeColumn *column, const TBTRect &r, bool hover,
                                     bool pressed, TBTDropMarkMode dropMark)
{
    if (OnHeaderDraw)
        OnHeaderDraw(m_header.get(), canvas, column, r, hover, pressed, dropMark);
}

// First half of a pair: here elements is writable, so the handler can choose which parts it wants
// to draw. DoAdvancedHeaderDraw then receives such a set as const.
void TBaseBranchlyTree::DoHeaderDrawQueryElements(THeaderPaintInfo &paintInfo, THeaderPaintElements &elements)
{
    if (OnHeaderDrawQueryElements)
        OnHeaderDrawQueryElements(m_header.get(), paintInfo, elements);
}

void TBaseBranchlyTree::DoAdvancedHeaderDraw(THeaderPaintInfo &paintInfo, const THeaderPaintElements &elements)
{
    if (OnAdvancedHeaderDraw)
        OnAdvancedHeaderDraw(m_header.get(), paintInfo, elements);
}

void TBaseBranchlyTree::DoMouseEnter()
{
    if (OnMouseEnter)
        OnMouseEnter(this);
}

void TBaseBranchlyTree::DoMouseLeave()
{
    if (OnMouseLeave)
        OnMouseLeave(this);
}

// Finds the margins by letting the OnBeforeCellPaint handler shrink a rectangle in
// cpmGetContentMargin mode and measuring the difference to the cell. Without a handler nothing can
// shrink it, so the margin is zero and no rectangle is computed.
QPoint TBaseBranchlyTree::DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType,
                                                 QPainter *canvas)
{
    if (!OnBeforeCellPaint)
        return QPoint(0, 0);
    const TBTRect cell = GetDisplayRect(node, column, false);
    TBTRect content = cell;
    // Stands in as a paint target when the caller has no canvas, because the handler needs a
    // working painter. It is declared before the painter so that it is destroyed after it; a
    // QPainter must not outlive its device.
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    std::unique_ptr<QPainter> own;
    if (!canvas) {
        own = std::make_unique<QPainter>(&scratch);
        canvas = own.get();
    }
    DoBeforeCellPaint(*canvas, node, column, cpmGetContentMargin, cell, content);
    // Type 1 gives the left and top margins, type 2 right and bottom, anything else the sums. With
    // a cell of 0 to 100 by 0 to 20 and content of 4 to 97 by 2 to 19, the results are (4, 2), (3,
    // 1) and (7, 3).
    switch (marginType) {
    case 1:
        return QPoint(content.Left - cell.Left, content.Top - cell.Top);
    case 2:
        return QPoint(cell.Right - content.Right, cell.Bottom - content.Bottom);
    default:
        return QPoint(content.Left - cell.Left + cell.Right - content.Right,
                      content.Top - cell.Top + cell.Bottom - content.Bottom);
    }
}

} // namespace flowtally
