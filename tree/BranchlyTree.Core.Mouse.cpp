// The tree control: mouse buttons, check boxes, hot tracking, rubber-band
// selection with auto-scroll, and the pop-up menu.

#include "tree/BranchlyTree.Core.Private.h"

#include <QMenu>
#include <QMouseEvent>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Mouse, selection and hints

namespace {

// What a button stands for: its held state, its double-click state and the
// option that lets it select (the left button always does).
struct TButtonRole
{
    TBranchlyTreeState Down, DblClick;
    bool Selects;
};

// The result tells whether role was filled in. For a button other than left, middle or right, role
// stays uninitialised, so callers must leave without reading it.
bool ButtonRole(Qt::MouseButton button, TBTSelectionOptions options, TButtonRole &role)
{
    switch (button) {
    case Qt::LeftButton:
        role = {tsLeftButtonDown, tsLeftDblClick, true};
        return true;
    case Qt::MiddleButton:
        role = {tsMiddleButtonDown, tsMiddleDblClick, options.contains(toMiddleClickSelect)};
        return true;
    case Qt::RightButton:
        role = {tsRightButtonDown, tsRightDblClick, options.contains(toRightClickSelect)};
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns false when the header took the event. In that case message and m_lastMousePos keep their
// old contents, although the event has been accepted. m_lastMousePos matters beyond this call:
// DoTimerScroll scrolls by it while the pointer rests.
bool TBaseBranchlyTree::TakeMouseMessage(QMouseEvent *event, TBTMouseMessage &message)
{
    event->accept();
    if (RouteToHeader(event))
        return false;
    message = TBTMouseMessage{event->button(), ShiftOf(event->modifiers()), event->position().toPoint()};
    m_lastMousePos = message.Pos;
    return true;
}

void TBaseBranchlyTree::mousePressEvent(QMouseEvent *event)
{
    RunTreeGuarded([&] {
        TBTMouseMessage message;
        TButtonRole role;
        if (!TakeMouseMessage(event, message) ||
            !ButtonRole(message.Button, m_options->SelectionOptions(), role))
            return;
        // The held state is entered before the role is tested, so a button that may not select is
        // still known to be down until its release.
        DoStateChange({role.Down});
        // The middle and right buttons wait while the header tracks.
        if (!role.Selects || (message.Button != Qt::LeftButton && IsHeaderBusy()))
            return;
        THitInfo hit;
        GetHitTestInfoAt(message.Pos.x(), message.Pos.y(), true, hit);
        HandleMouseDown(message, hit);
    });
}

void TBaseBranchlyTree::mouseReleaseEvent(QMouseEvent *event)
{
    RunTreeGuarded([&] {
        TBTMouseMessage message;
        TButtonRole role;
        if (!TakeMouseMessage(event, message) ||
            !ButtonRole(message.Button, m_options->SelectionOptions(), role))
            return;
        // The order counts here: HandleMouseUp returns at once while tsDragPending is set, so the
        // pending drag must be dropped first or the click would have no effect. The release of a
        // button other than m_dragButton leaves the drag pending.
        const QPoint p = message.Pos;
        // A drag that never started (the button came up within the drag
        // threshold) is cancelled, as the library does.
        if (HasState(tsDragPending) && !HasState(tsDragging) && message.Button == m_dragButton)
            DoStateChange({}, {tsDragPending});
        THitInfo hit;
        if (message.Button == Qt::LeftButton) {
            DoStateChange({}, {tsNodeHeightTracking, tsNodeHeightTrackPending, tsLeftButtonDown});
            GetHitTestInfoAt(p.x(), p.y(), true, hit);
            HandleMouseUp(message, hit);
            return;
        }
        // The held state is left before the header test, so a button released while the header is
        // busy does not stay marked as down. For the right button tsPopupMenuShown goes too, which
        // means the test at the end finds it set only if a menu was shown during this same
        // release.
        DoStateChange({}, message.Button == Qt::RightButton ? TBranchlyTreeStates{role.Down, tsPopupMenuShown}
                                                            : TBranchlyTreeStates{role.Down});
        if (IsHeaderBusy())
            return;
        if (message.Button == Qt::MiddleButton) {
            if (role.Selects) {
                GetHitTestInfoAt(p.x(), p.y(), true, hit);
                HandleMouseUp(message, hit);
            }
            return;
        }
        CancelHint();
        // With a menu assigned, a rubber band still in progress is given up before the menu opens,
        // and the repaint removes its frame.
        if ((HasState(tsDrawSelPending) || HasState(tsDrawSelecting)) && m_popupMenu) {
            DoStateChange({}, {tsDrawSelPending, tsDrawSelecting});
            Invalidate();
        }
        GetHitTestInfoAt(p.x(), p.y(), true, hit);
        if (role.Selects)
            HandleMouseUp(message, hit);
        // The context menu comes from the release of the right button.
        if (!m_popupMenu)
            DoPopupMenu(hit.HitNode, hit.HitColumn, p);
        else if (!HasState(tsPopupMenuShown))
            ShowPopupMenuAt(m_popupMenu, p);
    });
}

// Qt delivers the second press of a double click here instead of to mousePressEvent, so
// HandleMouseDown does not run for it and ClickIndex still holds the column of the first press.
// The release that follows goes through mouseReleaseEvent as usual.
void TBaseBranchlyTree::mouseDoubleClickEvent(QMouseEvent *event)
{
    RunTreeGuarded([&] {
        TBTMouseMessage message;
        TButtonRole role;
        if (!TakeMouseMessage(event, message) ||
            !ButtonRole(message.Button, m_options->SelectionOptions(), role))
            return;
        DoStateChange({role.DblClick});
        // A scope guard leaves the double-click state on the way out, even by an exception, while
        // the handlers called from HandleMouseDblClick still find it set.
        struct Leave
        {
            TBaseBranchlyTree *tree;
            TBranchlyTreeState state;
            ~Leave() { tree->DoStateChange({}, {state}); }
        } leave{this, role.DblClick};
        if (role.Selects) {
            THitInfo hit;
            GetHitTestInfoAt(message.Pos.x(), message.Pos.y(), true, hit);
            HandleMouseDblClick(message, hit);
        }
    });
}

void TBaseBranchlyTree::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    RunTreeGuarded([&] {
        // This comes before the test of the reason, so the mouse case, which returns next, also
        // drops a pending drag or a pending clearing of the selection.
        DoStateChange({}, {tsClearPending, tsDragPending});
        // Qt raises this on the press of the right button; the menu of the
        // mouse comes from its release instead.
        if (event->reason() == QContextMenuEvent::Mouse)
            return;
        // What is left is a request that did not come from the mouse, such as the menu key. It has
        // no hit to go by, so DoPopupMenu gets the focused node and column, and a position inside
        // the header is ignored.
        const QPoint p = viewport()->mapFromGlobal(event->globalPos());
        if (p.y() < HeaderHeightShown() || HasState(tsPopupMenuShown))
            return;
        if (m_popupMenu)
            ShowPopupMenuAt(m_popupMenu, p);
        else
            DoPopupMenu(m_focusedNode, m_focusedColumn, p);
    });
}

// Works in stages: take the keyboard focus, classify the hit, then deal with splitter, expand
// button and check box, which return early and so leave focused node and selection alone. After
// that come the rubber band, the clearing of the old selection, the new focus and selection, and
// last the pending drag. Several decisions are only noted as states here and finished by
// HandleMouseUp.
void TBaseBranchlyTree::HandleMouseDown(const TBTMouseMessage &message, THitInfo &hitInfo)
{
    const QPoint p = message.Pos;
    if (!hasFocus() && focusPolicy() != Qt::NoFocus && isEnabled()) {
        // Taking the focus runs focus handlers at once, and they may scroll or change the tree.
        // The hit is therefore tested again, and the caller's hitInfo is replaced.
        setFocus(Qt::MouseFocusReason);
        GetHitTestInfoAt(p.x(), p.y(), true, hitInfo);
    }
    // HandleMouseUp reports a column click only if the release falls on this same column.
    m_header->Columns().ClickIndex = hitInfo.HitColumn;
    const TBTSelectionOptions sel = m_options->SelectionOptions();
    const TBTMiscOptions misc = m_options->MiscOptions();
    const THitPositions &positions = hitInfo.HitPositions;
    PBranchlyNode node = hitInfo.HitNode;

    // The column the click focuses.
    TColumnIndex newColumn = m_focusedColumn;
    bool columnChange = false;
    // Without toExtendedFocus the main column is the candidate wherever the click fell. If the
    // column refuses focus, newColumn goes back to the current one. Example: with column 0 focused
    // and extended focus on, a click in column 2 gives newColumn 2 and columnChange true, or 0 and
    // false when column 2 does not allow focus.
    if (positions.contains(hiOnItemLabel) || sel.contains(toFullRowSelect) || misc.contains(toGridExtensions)) {
        newColumn = sel.contains(toExtendedFocus) ? hitInfo.HitColumn : m_header->MainColumn();
        columnChange = newColumn != m_focusedColumn && ColumnAllowsFocus(newColumn);
        if (!columnChange)
            newColumn = m_focusedColumn;
    }

    const TShiftState shiftState = message.Shift & (Qt::ShiftModifier | Qt::ControlModifier);
    const bool altPressed = message.Shift.testFlag(Qt::AltModifier);
    const bool shiftEmpty = shiftState == TShiftState();
    // Alt turns off both kinds of hit, so an Alt press on a label is treated like a press beside
    // it and can start a rubber band. toSimpleDrawSelection turns off the label hit alone; the
    // press may then still count as a cell hit.
    const bool isLabelHit = !altPressed && !sel.contains(toSimpleDrawSelection) &&
                            (positions.contains(hiOnItemLabel) || positions.contains(hiOnNormalIcon));
    const bool isCellHit = !altPressed && !isLabelHit && node && !positions.contains(hiOnItemButton) &&
                           !positions.contains(hiOnItemCheckbox) &&
                           (sel.contains(toFullRowSelect) || (misc.contains(toGridExtensions) && hitInfo.HitColumn > NoColumn));
    const bool isAnyHit = isLabelHit || isCellHit;
    const bool multiSelect = sel.contains(toMultiSelect);
    // The node is read without a null test for a label hit, so this relies on the hit test
    // reporting a label or icon together with a node. isCellHit has tested the node itself.
    const bool nodeSelected = isAnyHit && node->Has(nsSelected);
    // Where a rubber band is possible, a press on a row must mean either a drag or a band.
    // Example: with toFullRowDrag and multi-select, the blank part of a selected row allows a
    // drag, while the blank part of an unselected row makes fullRowDrag false and starts the band.
    bool fullRowDrag = misc.contains(toFullRowDrag);
    if (multiSelect && !sel.contains(toDisableDrawSelection))
        fullRowDrag = fullRowDrag && isCellHit && !node->Has(nsDisabled) &&
                      (nodeSelected || positions.contains(hiOnItemLabel) || positions.contains(hiOnNormalIcon));
    bool canDrag = (m_dragMode == dmAutomatic || HasState(tsDragging)) && !(isCellHit && !fullRowDrag);
    // In manual mode DoDragAllowed has the last word for a node and replaces the value worked out
    // above. It is asked on the press, before a drag is pending.
    if (m_dragMode == dmManual && node)
        canDrag = DoDragAllowed(node, hitInfo.HitColumn) && (isLabelHit || fullRowDrag);

    // Row height by the splitter between two rows.
    if (message.Button == Qt::LeftButton && positions.contains(hiOnItem) &&
        (positions.contains(hiUpperSplitter) || positions.contains(hiLowerSplitter)) && node) {
        // Both sides of a border resize the row above it: the lower edge of row 3 and the upper
        // edge of row 4 both give row 3. Above the first row there is no target, and the press
        // goes on as an ordinary click.
        PBranchlyNode target = positions.contains(hiLowerSplitter) ? node : GetPreviousVisible(node);
        const TBranchlyTreeColumn *column = m_header->Columns().Items(hitInfo.HitColumn);
        if (misc.contains(toNodeHeightResize) && target && target != m_root && column &&
            column->Options.contains(coFixed) && DoCanSplitterResizeNode(p, target, hitInfo.HitColumn)) {
            m_heightTrackNode = target;
            m_heightTrackColumn = hitInfo.HitColumn;
            const TBTRect r = GetDisplayRect(target, NoColumn, false);
            m_heightTrackPoint = QPoint(r.Left, r.Top);
            DoStateChange({tsNodeHeightTrackPending});
            return;
        }
    }
    if (positions.contains(hiOnItemButton) && node && node->Has(nsHasChildren)) {
        ToggleNode(node);
        return;
    }
    // The return applies to whatever button was pressed, even one PressCheckBox ignores, so a
    // press on a check box does not select its node.
    if (positions.contains(hiOnItemCheckbox) && node) {
        PressCheckBox(node, message.Button);
        return;
    }
    // A press with Shift or Ctrl keeps the earlier level as long as something is selected. A press
    // on empty ground takes the level of the last visible node, and -1 stands for no node at all.
    if ((m_root->ChildCount > 0 && shiftEmpty) || m_selectionCount == 0) {
        PBranchlyNode levelNode = node ? node : GetLastVisible();
        m_anchorLevel = levelNode ? int(GetNodeLevel(levelNode)) : -1;
    }
    // Pressing a selected node that can be dragged must not clear the selection yet, or only one
    // node would be left to drag. Example: with three nodes selected, a plain press on one keeps
    // all three; if no drag starts, HandleMouseUp clears them and selects the focused node again,
    // leaving one.
    if (shiftEmpty && multiSelect && isAnyHit && canDrag && nodeSelected && !m_selectionLocked)
        DoStateChange({tsClearPending});
    // Rubber band.
    const bool drawSelection = !sel.contains(toDisableDrawSelection) && !isLabelHit && !fullRowDrag && multiSelect;
    if (drawSelection) {
        DoStateChange({tsDrawSelPending});
        m_drawSelShiftState = shiftState;
        // The band is kept in content coordinates, so its anchor stays on the same rows while the
        // view scrolls. m_offsetY is zero or negative: with a header of 20 and an offset of -100,
        // a press at y = 50 anchors at 50 - 20 + 100 = 130. Left and Top remain the anchor, and
        // CalculateSelectionRect moves Right and Bottom.
        const int x = std::max(0, p.x() + m_effectiveOffsetX);
        const int y = std::max(0, p.y() - HeaderHeightShown() - m_offsetY);
        m_newSelRect = TBTRect{x, y, x, y};
        m_lastSelRect = TBTRect();
    }
    // If the focus change is refused, the old selection stays as it is. The question is put again
    // further down, before the focus really moves.
    if (!m_selectionLocked && DoFocusChanging(m_focusedNode, node, m_focusedColumn, newColumn)) {
        // The old selection goes on a plain press on empty ground, or on a node when no modifier
        // is held or multi-select is off. A selected node that can be dragged is excepted, since
        // tsClearPending postpones that case. With multi-select, a Ctrl or Shift press gives false
        // here and leaves the work to HandleClickSelection.
        const bool replace = (!isAnyHit && multiSelect && shiftEmpty) ||
                             (isAnyHit && (shiftEmpty || !multiSelect) && (!nodeSelected || !canDrag));
        if (replace) {
            const bool altOnMain = altPressed && node && !positions.contains(hiNowhere) &&
                                   (hitInfo.HitColumn == m_header->MainColumn() || !m_header->UseColumns());
            // The clicked node shall end up as the sole selected one, so the selection is emptied
            // and the node put back, with a single Change after both steps. If more than one node
            // was selected before, other rows lose their highlight as well and the whole view is
            // repainted.
            if (nodeSelected || altOnMain) {
                const int before = m_selectionCount;
                InternalClearSelection();
                m_singletonNodeArray[0] = node;
                InternalAddToSelection(m_singletonNodeArray, 1, false);
                if (before > 1)
                    Invalidate();
                else
                    InvalidateNode(node);
                Change(nullptr);
            } else if (!(positions.contains(hiNowhere) && sel.contains(toAlwaysSelectNode))) {
                // With toAlwaysSelectNode a press on empty space does not get here, so it cannot
                // leave the tree without a selected node.
                ClearSelection();
            }
        }
    }
    // A band begun outside a cell ends the press here, with focus and m_lastClickPos unchanged. A
    // band begun on a cell goes on, so with toFullRowSelect one press both selects the row and may
    // grow into a band.
    if (drawSelection && (!isCellHit || positions.contains(hiNowhere)))
        return;
    m_lastClickPos = p;
    if (isAnyHit && DoFocusChanging(m_focusedNode, node, m_focusedColumn, newColumn)) {
        const PBranchlyNode lastFocused = m_focusedNode;
        if (columnChange) {
            InvalidateColumn(m_focusedColumn);
            InvalidateColumn(newColumn);
            m_focusedColumn = newColumn;
        }
        const bool nodeChange = node != m_focusedNode;
        if (nodeChange)
            DoFocusNode(node, false);
        // With multi-select off, Shift and Ctrl have no effect on what is selected, but they do
        // keep the range anchor where it was. A plain click moves the anchor, from which a later
        // Shift click measures its range.
        if (!multiSelect || shiftEmpty) {
            if (shiftEmpty)
                m_rangeAnchor = node;
            if (!node->Has(nsSelected))
                AddToSelection(node);
        } else {
            HandleClickSelection(lastFocused, node, shiftState, canDrag);
        }
        if (columnChange || nodeChange) {
            // DoFocusChange comes last, so its handlers run when the selection is up to date and
            // the node has been scrolled to.
            ScrollIntoView(m_focusedNode, sel.contains(toCenterScrollIntoView), !sel.contains(toFullRowSelect));
            DoFocusChange(m_focusedNode, m_focusedColumn);
        }
    }
    // A right press on a node that has a menu must not make a drag pending, because its release is
    // what opens the menu. m_dragButton records whose release may cancel the pending drag.
    if (isAnyHit && canDrag && message.Button != Qt::NoButton &&
        !(message.Button == Qt::RightButton && HasPopupMenu(node, hitInfo.HitColumn, p))) {
        DoStateChange({tsDragPending});
        m_dragStartPos = p;
        m_dragButton = message.Button;
    }
}

// HandleMouseDown calls this only with multi-select on and Shift or Ctrl held, so the last branch
// serves calls without modifiers. Range selections run from m_rangeAnchor, and which branch runs
// also decides whether that anchor moves.
void TBaseBranchlyTree::HandleClickSelection(PBranchlyNode lastFocused, PBranchlyNode newNode, TShiftState shift,
                                             bool dragPending)
{
    const bool ctrl = shift.testFlag(Qt::ControlModifier);
    const bool shiftKey = shift.testFlag(Qt::ShiftModifier);
    if (ctrl && shiftKey) {
        SelectNodes(m_rangeAnchor, newNode, true);
        Invalidate();
    } else if (ctrl) {
        // Under toSiblingSelectConstraint a Ctrl click leaves the range anchor alone.
        if (!m_options->SelectionOptions().contains(toSiblingSelectConstraint))
            m_rangeAnchor = newNode;
        if (dragPending) {
            // The press may still become a drag, which needs the node's selection unchanged. The
            // toggle is therefore left to HandleMouseUp, which carries it out if the button comes
            // up on the same node.
            DoStateChange({tsToggleFocusedSelection});
        } else if (newNode->Has(nsSelected)) {
            RemoveFromSelection(newNode);
        } else {
            AddToSelection(newNode);
        }
        Invalidate();
    } else if (shiftKey) {
        // Without an earlier anchor the range starts at the first node. In an empty tree there is
        // none, and nothing is selected.
        if (!m_rangeAnchor)
            m_rangeAnchor = GetFirst();
        if (m_rangeAnchor)
            SelectNodes(m_rangeAnchor, newNode, false);
        Invalidate();
    } else {
        if (!newNode->Has(nsSelected))
            AddToSelection(newNode);
        m_rangeAnchor = newNode;
    }
}

// Finishes what HandleMouseDown postponed: the pending clear, the Ctrl toggle and the pressed
// check box, in that order, and reports column and node clicks after them. Thus click handlers see
// the final selection and check state.
void TBaseBranchlyTree::HandleMouseUp(const TBTMouseMessage &message, const THitInfo &hitInfo)
{
    // While a drag is still pending nothing below may run: clearing or toggling now would change
    // the selection to be dragged.
    if (HasState(tsDragPending))
        return;
    if (HasState(tsDrawSelPending) || HasState(tsDrawSelecting)) {
        DoStateChange({}, {tsDrawSelPending, tsDrawSelecting});
        Invalidate();
    }
    if (HasState(tsClearPending)) {
        // This must be read before ClearSelection, which takes the selected mark off the focused
        // node too.
        const bool reselect = m_focusedNode && m_focusedNode->Has(nsSelected);
        ClearSelection();
        if (reselect)
            AddToSelection(m_focusedNode);
    }
    // The toggle needs press and release on one node: a Ctrl press on node A released over node B
    // changes neither. With toAlwaysSelectNode the last selected node is not removed.
    if (HasState(tsToggleFocusedSelection) && hitInfo.HitNode && hitInfo.HitNode == m_focusedNode) {
        PBranchlyNode node = m_focusedNode;
        if (!node->Has(nsSelected))
            AddToSelection(node);
        else if (!(m_options->SelectionOptions().contains(toAlwaysSelectNode) && m_selectionCount == 1))
            RemoveFromSelection(node);
        InvalidateNode(node);
    }
    DoStateChange({}, {tsToggleFocusedSelection, tsClearPending, tsDrawSelPending, tsScrolling, tsScrollPending,
                       tsDragPending});
    StopTimer(ScrollTimer);
    if (HasState(tsMouseCheckPending)) {
        DoStateChange({}, {tsMouseCheckPending});
        // The new state is applied if the button comes up over the pressed node, on the box or
        // elsewhere on the item. Otherwise the box just loses its pressed look and keeps its
        // state.
        ReleasePendingCheck(hitInfo.HitNode && hitInfo.HitNode == m_checkNode &&
                            hitInfo.HitPositions.contains(hiOnItem));
    }
    const TColumnIndex clicked = m_header->Columns().ClickIndex;
    if (clicked > NoColumn && clicked == hitInfo.HitColumn)
        DoColumnClick(clicked, message.Shift);
    if (hitInfo.HitNode)
        DoNodeClick(hitInfo);
}

void TBaseBranchlyTree::HandleMouseDblClick(const TBTMouseMessage &message, const THitInfo &hitInfo)
{
    const THitPositions &positions = hitInfo.HitPositions;
    PBranchlyNode node = hitInfo.HitNode;
    if (m_header->Columns().ClickIndex == hitInfo.HitColumn && hitInfo.HitColumn > NoColumn)
        DoColumnDblClick(hitInfo.HitColumn, message.Shift);
    if (node)
        DoNodeDblClick(hitInfo);
    const TBranchlyTreeColumn *column = m_header->Columns().Items(hitInfo.HitColumn);
    if (node && positions.contains(hiOnItem) &&
        (positions.contains(hiUpperSplitter) || positions.contains(hiLowerSplitter)) && column &&
        column->Options.contains(coFixed) && m_options->MiscOptions().contains(toNodeHeightDblClickResize)) {
        // As in HandleMouseDown, the upper edge belongs to the row above, so both sides of a
        // border reset the same row to the default height, provided DoNodeHeightDblClickResize
        // agrees.
        PBranchlyNode target = positions.contains(hiUpperSplitter) ? GetPreviousVisible(node) : node;
        if (target && DoNodeHeightDblClickResize(target, hitInfo.HitColumn, message.Shift, message.Pos)) {
            SetNodeHeight(target, int(m_defaultNodeHeight));
            viewport()->update();
        }
    } else if (node && positions.contains(hiOnItemCheckbox)) {
        // A quick second press on a check box arrives here and not in HandleMouseDown. Passing it
        // on makes two fast clicks count as two: unchecked to checked on the first release, and
        // back on the second.
        PressCheckBox(node, message.Button);
    } else if (node) {
        const bool toggleHit = positions.contains(hiOnItemButton) || positions.contains(hiOnItemLabel) ||
                               positions.contains(hiOnNormalIcon) || positions.contains(hiOnStateIcon) ||
                               (m_options->SelectionOptions().contains(toFullRowSelect) && !positions.contains(hiNowhere));
        // The expand button toggles without toToggleOnDblClick, because the second of two fast
        // clicks on it does not reach HandleMouseDown. Label, icons and, with full-row select, the
        // rest of the row need the option.
        if (positions.contains(hiOnItemButton) ||
            (m_options->MiscOptions().contains(toToggleOnDblClick) && toggleHit))
            ToggleNode(node);
    }
}

// -- check boxes --

TCheckState TBaseBranchlyTree::DetermineNextCheckState(TCheckType checkType, TCheckState checkState) const
{
    // The pressed form is reduced first, so a box held down gives the same answer as one at rest.
    // A tri-state box goes unchecked, checked, mixed, unchecked. A plain box that is mixed becomes
    // checked, a radio button ends checked whatever it was, and other types keep their state.
    const TCheckState normal = NormalForm(checkState);
    switch (checkType) {
    case ctCheckBox:
        return normal == csCheckedNormal ? csUncheckedNormal : csCheckedNormal;
    case ctTriStateCheckBox:
        switch (normal) {
        case csUncheckedNormal: return csCheckedNormal;
        case csCheckedNormal: return csMixedNormal;
        default: return csUncheckedNormal;
        }
    case ctRadioButton:
        return csCheckedNormal;
    default:
        return checkState;
    }
}

TCheckState TBaseBranchlyTree::NextCheckStateFor(PBranchlyNode node)
{
    TCheckState next = DetermineNextCheckState(TCheckType(node->CheckType), TCheckState(node->CheckState));
    // A tri-state box whose children decide its state would come back to
    // "checked" from "mixed" at once: the click unchecks it instead.
    if (next == csMixedNormal && m_options->AutoOptions().contains(toAutoTristateTracking)) {
        // One child with a check box is enough. Example: a checked box with two checked children,
        // if set to mixed, would be recounted in ApplyCheckState as 2 checked and 0 unchecked, and
        // so end as checked again.
        for (PBranchlyNode child = GetFirstChild(node); child; child = GetNextSibling(child))
            if (child->CheckType == ctCheckBox || child->CheckType == ctTriStateCheckBox)
                return csUncheckedNormal;
    }
    return next;
}

// One check can be pending at a time, by key or mouse, since m_checkNode and m_pendingCheckState
// hold a single node and state. DoChecking can refuse, and then the box does not even look
// pressed.
void TBaseBranchlyTree::PressCheckBox(PBranchlyNode node, Qt::MouseButton button)
{
    // The box shows pressed until the button comes up; the state follows then.
    if (HasState(tsKeyCheckPending) || HasState(tsMouseCheckPending) || node->Has(nsDisabled) ||
        button != Qt::LeftButton)
        return;
    TCheckState next = NextCheckStateFor(node);
    if (DoChecking(node, next)) {
        DoStateChange({tsMouseCheckPending});
        SetPendingCheckPressed(node, next);
    }
}

void TBaseBranchlyTree::SetPendingCheckPressed(PBranchlyNode node, TCheckState nextState)
{
    m_checkNode = node;
    m_pendingCheckState = nextState;
    node->CheckState = PressedForm(node->CheckState);
    InvalidateNode(node);
}

void TBaseBranchlyTree::ReleasePendingCheck(bool apply)
{
    // The member is cleared before handlers run, so a nested call finds no pending node and does
    // nothing. The normal form is restored whether or not the click counts, or a cancelled press
    // would leave the box drawn as held down.
    PBranchlyNode node = m_checkNode;
    m_checkNode = nullptr;
    if (!node)
        return;
    node->CheckState = NormalForm(node->CheckState);
    if (apply)
        DoCheckClick(node, m_pendingCheckState);
    InvalidateNode(node);
}

// Returns true when the state was set. The order is children first, then the node itself, then its
// parent, because the children can still alter the state the node ends up with. Null, the root,
// and a node already being changed give false.
bool TBaseBranchlyTree::ApplyCheckState(PBranchlyNode node, TCheckState newState)
{
    if (!node || node == m_root || node->Has(nsChecking))
        return false;
    // The mark stops a change from coming back to this node through its children or parent. The
    // guard takes it off on every way out, including the early return below.
    node->States.include(nsChecking);
    struct Checking
    {
        PBranchlyNode node;
        ~Checking() { node->States.exclude(nsChecking); }
    } checking{node};
    // The comparison is made only for a node that was initialised before. One initialised here
    // goes through the whole change, even if InitNode has already given it newState.
    if (!node->Has(nsInitialized))
        InitNode(node);
    else if (node->CheckState == newState)
        return false;
    // The count lets nested changes share one state: the outermost call enters tsCheckPropagation,
    // inner calls raise the count to 2 and more, and the state is left when it is back at 0.
    if (m_checkPropagationCount++ == 0)
        DoStateChange({tsCheckPropagation});
    struct Propagation
    {
        TBaseBranchlyTree *tree;
        PBranchlyNode node;
        ~Propagation()
        {
            tree->InvalidateNode(node);
            if (--tree->m_checkPropagationCount == 0)
                tree->DoStateChange({}, {tsCheckPropagation});
        }
    } propagation{this, node};
    const bool tracking = m_options->AutoOptions().contains(toAutoTristateTracking);
    const auto hasCheckBox = [](PBranchlyNode n) {
        return n->CheckType == ctCheckBox || n->CheckType == ctTriStateCheckBox;
    };
    // Downward: the children follow a checked or unchecked tri-state box.
    if (tracking && node->CheckType == ctTriStateCheckBox && node->Has(nsHasChildren)) {
        // While the children change, nsChecking on this node keeps their upward step from calling
        // CheckParentCheckState for it, so the node is not recalculated once per child. Mixed is
        // not passed down.
        if (newState == csUncheckedNormal || newState == csCheckedNormal)
            for (PBranchlyNode child = GetFirstChild(node); child; child = GetNextSibling(child))
                if (hasCheckBox(child))
                    SetCheckState(child, newState);
        // The children are counted afterwards because one may not have followed. Example: of three
        // children told to be checked, one stays unchecked; 2 checked and 1 unchecked make this
        // node mixed. If no child has a check box, the counts are 0 and newState stands.
        int checked = 0, unchecked = 0, mixed = 0;
        for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling) {
            if (!hasCheckBox(child))
                continue;
            switch (NormalForm(child->CheckState)) {
            case csCheckedNormal: ++checked; break;
            case csMixedNormal: ++mixed; break;
            default: ++unchecked; break;
            }
        }
        if (mixed > 0 || (checked > 0 && unchecked > 0))
            newState = csMixedNormal;
        else if (checked > 0)
            newState = csCheckedNormal;
    }
    // A radio button unchecks its radio siblings without events.
    if (node->CheckType == ctRadioButton && newState == csCheckedNormal) {
        for (PBranchlyNode sibling = node->Parent->FirstChild; sibling; sibling = sibling->NextSibling)
            if (sibling != node && sibling->CheckType == ctRadioButton)
                sibling->CheckState = csUncheckedNormal;
        // The siblings were written directly and have not asked for a repaint themselves, so the
        // whole view is redrawn.
        Invalidate();
    }
    node->CheckState = newState;
    PBranchlyNode parent = node->Parent;
    // The parent's check type is read next and may not be set until the parent is initialised.
    if (parent != m_root && !parent->Has(nsInitialized))
        InitNode(parent);
    // Upward: the parent follows its children. The node's own state has
    // changed either way, so its change is reported even when the parent
    // refuses to follow.
    if (tracking && parent != m_root && parent->CheckType == ctTriStateCheckBox && !parent->Has(nsChecking) &&
        !parent->Has(nsDisabled) && hasCheckBox(node))
        CheckParentCheckState(node, newState);
    return true;
}

// Works out the parent's state from its children with check boxes: checked if they all are,
// unchecked if they all are, and mixed otherwise, so one mixed child is enough for a mixed parent.
// Returns false if DoChecking refuses, and the parent then keeps its state.
bool TBaseBranchlyTree::CheckParentCheckState(PBranchlyNode node, TCheckState newCheckState)
{
    PBranchlyNode parent = node->Parent;
    int checked = 0, unchecked = 0, mixed = 0;
    for (PBranchlyNode child = parent->FirstChild; child; child = child->NextSibling) {
        if (child->CheckType != ctCheckBox && child->CheckType != ctTriStateCheckBox)
            continue;
        // The node counts with the state passed in, so the result does not depend on whether that
        // state has been stored yet.
        switch (NormalForm(child == node ? newCheckState : TCheckState(child->CheckState))) {
        case csCheckedNormal: ++checked; break;
        case csMixedNormal: ++mixed; break;
        default: ++unchecked; break;
        }
    }
    TCheckState state = csUncheckedNormal;
    if (checked > 0 || mixed > 0)
        state = (unchecked == 0 && mixed == 0) ? csCheckedNormal : csMixedNormal;
    if (!DoChecking(parent, state))
        return false;
    DoCheckClick(parent, state);
    return true;
}

// -- hot tracking --

void TBaseBranchlyTree::HandleHotTrack(int x, int y)
{
    THitInfo hit;
    GetHitTestInfoAt(x, y, true, hit);
    if (HasState(tsHint) && m_hintWindow && m_hintWindow->isVisible() &&
        (hit.HitNode != m_hintWindow->HintData().Node || hit.HitColumn != m_hintWindow->HintData().Column))
        CancelHint();
    const TBTPaintOptions paint = m_options->PaintOptions();
    const bool repaintHot = paint.contains(toHotTrack) || m_options->MiscOptions().contains(toCheckSupport);
    PBranchlyNode newHot = nullptr;
    if (hit.HitNode && (hit.HitPositions.contains(hiOnItemLabel) || hit.HitPositions.contains(hiOnItemCheckbox) ||
                        (m_options->SelectionOptions().contains(toFullRowSelect) &&
                         !hit.HitPositions.contains(hiNowhere))))
        newHot = hit.HitNode;
    bool changed = false;
    // A move to another column of the same node counts as a change too, and DoHotChange then gets
    // the same node twice. It runs before the members are updated, so m_currentHotNode is still
    // the old node during the call.
    if (newHot != m_currentHotNode || hit.HitColumn != m_currentHotColumn) {
        DoHotChange(m_currentHotNode, newHot);
        if (m_currentHotNode && repaintHot)
            InvalidateNode(m_currentHotNode);
        m_currentHotNode = newHot;
        m_currentHotColumn = hit.HitColumn;
        changed = true;
    }
    const bool buttonHit = hit.HitPositions.contains(hiOnItemButtonExact) && paint.contains(toHotTrack);
    if (buttonHit != m_hotNodeButtonHit) {
        m_hotNodeButtonHit = buttonHit;
        changed = true;
    }
    // One repaint here serves both causes, a new hot node or column and a change on the expand
    // button. The node left behind was already invalidated above.
    if (changed && m_currentHotNode)
        InvalidateNode(m_currentHotNode);
}

// -- rubber band and auto-scroll --

bool TBaseBranchlyTree::CalculateSelectionRect(int x, int y)
{
    // The last rectangle is saved first, since HandleDrawSelection works from the difference
    // between the two. The moving corner is clamped to the larger of view and content, so dragging
    // far outside cannot let the band grow without limit. It may lie left of or above the anchor,
    // which is why OrderRect is applied later.
    y -= HeaderHeightShown();
    m_lastSelRect = m_newSelRect;
    const int ax = std::clamp(x + m_effectiveOffsetX, 0, std::max(GetClientWidth(), m_rangeX));
    const int ay = std::clamp(y - m_offsetY, 0, std::max(GetClientHeight(), m_rangeY));
    m_newSelRect.Right = ax;
    m_newSelRect.Bottom = ay;
    return !(m_newSelRect == m_lastSelRect);
}

// Compares each visible row near the band with the old and the new rectangle and acts only where
// the two answers differ. Removals are made during the walk, additions are gathered in the
// temporary cache and made together at the end, and Change is called at most once. The result
// tells whether the selection changed.
bool TBaseBranchlyTree::HandleDrawSelection()
{
    if (!m_root || m_root->TotalCount <= 2)
        return false;
    ClearTempCache();
    const TBTRect newRect = OrderRect(m_newSelRect);
    const TBTRect oldRect = OrderRect(m_lastSelRect);
    const bool useColumns = m_header->UseColumns();
    const TColumnIndex mainColumn = m_header->MainColumn();
    const TBranchlyTreeColumn *column = useColumns ? m_header->Columns().Items(mainColumn) : nullptr;
    const bool rightToLeft = column ? column->UseRightToLeftReading() : layoutDirection() == Qt::RightToLeft;
    const TAlignment alignment = column ? column->Alignment : m_alignment;
    int columnLeft = 0, columnRight = std::max(GetClientWidth(), m_rangeX);
    if (column) {
        columnLeft = column->Left;
        columnRight = column->Left + column->Width;
    }
    const TBTSelectionOptions sel = m_options->SelectionOptions();
    const bool wholeRow = sel.contains(toSimpleDrawSelection) || sel.contains(toFullRowSelect);
    const bool showRoot = m_options->PaintOptions().contains(toShowRoot);
    const bool checks = m_options->MiscOptions().contains(toCheckSupport);
    const bool toggle = m_drawSelShiftState.testFlag(Qt::ControlModifier);
    // The walk covers both rectangles, so that rows the band has just left are undone: old 130 to
    // 260 and new 130 to 200 still visit down to 260. An old rectangle without height does not
    // pull the start upwards.
    const int top = oldRect.IsEmpty() && oldRect.Top == oldRect.Bottom ? newRect.Top : std::min(newRect.Top, oldRect.Top);
    const int bottom = std::max(newRect.Bottom, oldRect.Bottom);
    int nodeTop = 0;
    PBranchlyNode node = GetNodeAt(0, std::max(top, 0), false, nodeTop);
    int removed = 0;
    while (node && nodeTop <= bottom) {
        int right = columnRight;
        // Text may run on over empty columns to the right, so the right edge moves out to the last
        // of them before a filled one.
        if (column && m_options->AutoOptions().contains(toAutoSpanColumns)) {
            const TBranchlyTreeColumns &columns = m_header->Columns();
            for (TColumnIndex next = columns.GetNextVisibleColumn(mainColumn); next >= 0 && ColumnIsEmpty(node, next);
                 next = columns.GetNextVisibleColumn(next))
                right = columns.Items(next)->Left + columns.Items(next)->Width;
        }
        // The whole row counts with simple draw selection or full-row select.
        TBTRect box{0, nodeTop, std::max(GetClientWidth(), m_rangeX), nodeTop + int(node->NodeHeight)};
        if (!wholeRow) {
            // The box must match where the text is drawn, so what stands before it is added up.
            // Example: level 2 with root lines shown, an indent of 18 and a margin of 4 gives (2 +
            // 1) * 18 + 4 = 58, before check box and images.
            int offset = int((GetNodeLevel(node) + (showRoot ? 1 : 0)) * m_indent) + m_margin;
            if (checks && node->CheckType != ctNone)
                offset += Scaled(16) + 2;
            bool ghosted = false;
            int index = -1;
            if (m_stateImages) {
                DoGetImageIndex(node, ikState, mainColumn, ghosted, index);
                if (index >= 0)
                    offset += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
            }
            index = -1;
            if (m_images) {
                DoGetImageIndex(node, node->Has(nsSelected) ? ikSelected : ikNormal, mainColumn, ghosted, index);
                if (index >= 0)
                    offset += ListWidth(m_images, m_imagesWidth) + 2;
            }
            const int textWidth = DoGetNodeWidth(node, mainColumn);
            int left = columnLeft + offset;
            // With left at 58, right at 200 and text 80 wide, right alignment gives 120 and
            // centring gives 58 + (200 - 58 - 80) / 2 = 89. Text too wide for the space keeps its
            // left edge.
            if (alignment == taRightJustify)
                left = std::max(left, right - textWidth);
            else if (alignment == taCenter)
                left = left + std::max(0, (right - left - textWidth) / 2);
            box.Left = left;
            box.Right = left + textWidth;
            if (rightToLeft) {
                // The box is mirrored between columnLeft and right: 58 to 138 within 0 to 200
                // becomes 62 to 142. The new left edge is held apart because it needs the old
                // right edge, which is overwritten first.
                const int mirroredLeft = columnLeft + (right - box.Right);
                box.Right = columnLeft + (right - box.Left);
                box.Left = mirroredLeft;
            }
        }
        const bool inNew = Intersects(box, newRect);
        const bool inOld = Intersects(box, oldRect);
        if (inNew != inOld) {
            // With Ctrl a row flips when it enters the band and flips back when it leaves, so
            // shrinking the band restores what was there. Without Ctrl, entering selects and
            // leaving deselects, even a row that was selected before the band began.
            if (toggle) {
                if (node->Has(nsSelected)) {
                    InternalRemoveFromSelection(node);
                    ++removed;
                } else {
                    InternalCacheNode(node);
                }
            } else if (inNew) {
                if (!node->Has(nsSelected))
                    InternalCacheNode(node);
            } else if (node->Has(nsSelected)) {
                InternalRemoveFromSelection(node);
                ++removed;
            }
        }
        nodeTop += node->NodeHeight;
        node = GetNextVisible(node, true);
    }
    // The array is packed before the additions, so they go into a selection without gaps from the
    // removed nodes.
    if (removed > 0)
        PackArray();
    bool added = false;
    if (m_tempNodeCount > 0 && !m_selectionLocked)
        added = InternalAddToSelection(m_tempNodeCache, int(m_tempNodeCount), false);
    ClearTempCache();
    const bool changed = removed > 0 || added;
    if (changed)
        Change(nullptr);
    return changed;
}

bool TBaseBranchlyTree::CanAutoScroll()
{
    return m_options->AutoOptions().contains(toAutoScroll) && !IsHeaderBusy() &&
           (HasState(tsDrawSelPending) || HasState(tsDrawSelecting) || HasState(tsDragging));
}

// The zone at each edge is one default row high or wide, and a direction counts only if there is
// content left that way. Example: 300 visible of 1000 with an offset of -100 gives 400 < 1000, so
// down is possible; at -700 it is not.
uint8_t TBaseBranchlyTree::DetermineScrollDirections(int x, int y)
{
    uint8_t directions = 0;
    if (CanAutoScroll()) {
        const int clientWidth = GetClientWidth();
        const int nodeHeight = int(m_defaultNodeHeight);
        if (x < nodeHeight && m_effectiveOffsetX != 0)
            directions |= sdLeft;
        if (clientWidth + m_effectiveOffsetX < m_rangeX && x > clientWidth - nodeHeight)
            directions |= sdRight;
        if (GetClientHeight() - m_offsetY < m_rangeY && y > viewport()->height() - nodeHeight)
            directions |= sdDown;
        // Measured below the header; above the rows counts as well.
        if (y - HeaderHeightShown() < nodeHeight && m_offsetY != 0)
            directions |= sdUp;
    }
    if (directions == 0) {
        // Leaving the zones resets the start time, so the delay runs in full again at the next
        // entry. Until it has passed the result is 0, and it takes a further call to get the
        // directions.
        m_scrollStartTime = -1;
        return 0;
    }
    const int64_t now = InputNow();
    if (m_scrollStartTime < 0)
        m_scrollStartTime = now;
    if (now - m_scrollStartTime < int64_t(m_autoScrollDelay))
        return 0;
    return directions;
}

void TBaseBranchlyTree::DoAutoScroll(int x, int y)
{
    m_scrollDirections = DetermineScrollDirections(x, y);
    if (m_scrollDirections != 0) {
        // The timer is started once; further mouse moves within the zone must not restart it, or
        // steady movement would hold off the scrolling.
        if (!HasState(tsScrolling) && !HasState(tsScrollPending)) {
            DoStateChange({tsScrollPending});
            m_scrollTimer.start(TimerInterval(m_autoScrollDelay), this);
        }
    } else if (HasState(tsScrolling) || HasState(tsScrollPending)) {
        StopTimer(ScrollTimer);
        DoStateChange({}, {tsScrolling, tsScrollPending});
    }
}

// Scrolls one step from the last known mouse position, so the view keeps moving while the pointer
// is still. It stops its own timer once no direction is left.
void TBaseBranchlyTree::DoTimerScroll()
{
    const QPoint p = m_lastMousePos;
    const int clientWidth = GetClientWidth();
    const int clientHeight = GetClientHeight();
    const int header = HeaderHeightShown();
    const int clientBottom = viewport()->height();
    const int vertical = std::max(1, std::min(m_scrollBarOptions->VerticalIncrement(), std::max(clientHeight, 1)));
    const int horizontal = std::max(1, m_scrollBarOptions->HorizontalIncrement());
    const auto atEnd = [&](uint8_t direction) {
        switch (direction) {
        case sdUp: return m_offsetY >= 0;
        case sdDown: return m_offsetY <= std::min(0, clientHeight - m_rangeY);
        case sdLeft: return m_effectiveOffsetX <= 0;
        default: return m_effectiveOffsetX >= std::max(0, m_rangeX - clientWidth);
        }
    };
    for (uint8_t d : {uint8_t(sdUp), uint8_t(sdDown), uint8_t(sdLeft), uint8_t(sdRight)})
        if ((m_scrollDirections & d) && atEnd(d))
            m_scrollDirections &= uint8_t(~d);
    int dx = 0, dy = 0;
    // The step grows with the distance outside the view. Example: with the bottom at 300, the
    // pointer at 304 and an increment of 18, the factor is 304 - 300 + 1 = 5 and dy is -90. Inside
    // the edge zone the factor is 1.
    if (m_scrollDirections & sdUp)
        dy += vertical * (p.y() < header ? header - p.y() : 1);
    if (m_scrollDirections & sdDown)
        dy -= vertical * (p.y() >= clientBottom ? p.y() - clientBottom + 1 : 1);
    if (m_scrollDirections & sdLeft)
        dx += horizontal * (p.x() < 0 ? -p.x() : 1);
    if (m_scrollDirections & sdRight)
        dx -= horizontal * (p.x() >= clientWidth ? p.x() - clientWidth + 1 : 1);
    if (layoutDirection() == Qt::RightToLeft)
        dx = -dx;
    if (dx != 0 || dy != 0) {
        DoSetOffsetXY(QPoint(m_offsetX + dx, m_offsetY + dy));
        if (HasState(tsDrawSelecting)) {
            // The pointer now lies over other content, although it has not moved. The band's free
            // corner must be worked out again after the offset has changed, or newly shown rows
            // would not be selected.
            CalculateSelectionRect(p.x(), p.y());
            HandleDrawSelection();
            Invalidate();
        }
        // The ends are tested again after the move, so the timer stops on the very tick that
        // reaches the end.
        for (uint8_t d : {uint8_t(sdUp), uint8_t(sdDown), uint8_t(sdLeft), uint8_t(sdRight)})
            if ((m_scrollDirections & d) && atEnd(d))
                m_scrollDirections &= uint8_t(~d);
    }
    if (m_scrollDirections == 0) {
        StopTimer(ScrollTimer);
        DoStateChange({}, {tsScrolling, tsScrollPending});
    }
}

// -- pop-up menu --

void TBaseBranchlyTree::SetPopupMenu(QMenu *menu)
{
    if (menu == m_popupMenu)
        return;
    // The old connection must go first, or the destruction of a former menu would reset the
    // pointer to its successor. The tree does not own the menu; the new connection clears
    // m_popupMenu if the menu is destroyed elsewhere.
    QObject::disconnect(m_popupMenuDestroyed);
    m_popupMenu = menu;
    if (menu)
        m_popupMenuDestroyed = QObject::connect(menu, &QObject::destroyed, viewport(), [this] { m_popupMenu = nullptr; });
}

void TBaseBranchlyTree::ShowPopupMenuAt(QMenu *menu, QPoint position)
{
    if (!menu)
        return;
    // The state is entered before popup(), which returns at once while the menu is still open. The
    // release of the right button ends it in mouseReleaseEvent.
    DoStateChange({tsPopupMenuShown});
    menu->popup(viewport()->mapToGlobal(position));
}

void TBaseBranchlyTree::DoPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position)
{
    if (QMenu *menu = DoGetPopupMenu(node, column, position))
        ShowPopupMenuAt(menu, position);
}

bool TBaseBranchlyTree::HasPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position)
{
    // Without an assigned menu this asks DoGetPopupMenu but shows nothing. One right click can
    // therefore ask for the menu twice, on the press for the drag decision and on the release to
    // open it.
    return m_popupMenu || DoGetPopupMenu(node, column, position);
}

} // namespace flowtally
