// The tree control: control overrides and pointer feedback.

#include "tree/BranchlyTree.Core.Private.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Control overrides and pointer feedback

void TBaseBranchlyTree::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    RunTreeGuarded([&] {
        // RouteToHeader claims presses, releases and double clicks but not moves, so a move over
        // the header row still continues below.
        if (RouteToHeader(event))
            return;
        const QPoint p = event->position().toPoint();
        m_lastMousePos = p;
        if (HasState(tsHint) && !Contains(m_lastHintRect, p))
            CancelHint();
        // A pending drag turns into a real one once the pointer has travelled the platform's drag
        // distance, counted as horizontal plus vertical way. With a distance of 10, a move of 6
        // right and 4 down starts it. The move that starts the drag is not handed on to MouseMove.
        if (HasState(tsDragPending) && !HasState(tsDragging) &&
            (p - m_dragStartPos).manhattanLength() >= QApplication::startDragDistance()) {
            DoDragging(p);
            return;
        }
        MouseMove(ShiftOf(event->modifiers()), p.x(), p.y());
    });
}

// Works in stages: first the pointer's shape, then the change from a pending to a running height
// change, and finally one of two paths. While a rubber band is pending, the move can just start
// it; otherwise it resizes a row, scrolls, tracks the hot node or extends the running band.
void TBaseBranchlyTree::MouseMove(TShiftState shift, int x, int y)
{
    const TBTPaintOptions paint = m_options->PaintOptions();
    // The pointer's shape.
    if (!QApplication::overrideCursor()) {
        TCursor cursor = Qt::ArrowCursor;
        bool split = false;
        if (m_options->MiscOptions().contains(toNodeHeightResize)) {
            THitInfo hit;
            GetHitTestInfoAt(x, y, true, hit);
            const THitPositions &positions = hit.HitPositions;
            if (hit.HitNode && positions.contains(hiOnItem) &&
                (positions.contains(hiUpperSplitter) || positions.contains(hiLowerSplitter))) {
                // The upper edge of a row is the lower edge of the row before it, so that one is
                // the row to resize. The first visible row has no predecessor; the node is then
                // null and the normal pointer stays.
                PBranchlyNode node =
                    positions.contains(hiUpperSplitter) ? GetPreviousVisible(hit.HitNode) : hit.HitNode;
                if (node && DoCanSplitterResizeNode(QPoint(x, y), node, hit.HitColumn)) {
                    cursor = Qt::SplitVCursor;
                    split = true;
                }
            }
        }
        // The splitter shape wins over the hot-track cursor.
        if (!split && paint.contains(toHotTrack) && m_currentHotNode)
            cursor = m_hotCursor;
        // DoGetCursor sees the proposed shape before it is applied. The comparison after it avoids
        // setting the same cursor again on each move.
        DoGetCursor(cursor);
        if (viewport()->cursor().shape() != cursor)
            viewport()->setCursor(cursor);
    }
    // The first move after the press on a splitter makes the height change real. Hint, timers and
    // the search buffer are dropped and the competing states removed in the same step, so that no
    // scrolling, searching or dragging goes on beside the resize.
    if (HasState(tsNodeHeightTrackPending)) {
        CancelHint();
        StopTimer(ExpandTimer);
        StopTimer(ScrollTimer);
        StopTimer(SearchTimer);
        m_searchBuffer.clear();
        m_lastSearchNode = nullptr;
        DoStateChange({tsNodeHeightTracking}, {tsNodeHeightTrackPending, tsIncrementalSearching, tsScrolling,
                                               tsScrollPending, tsDragPending});
    }
    if (!HasState(tsDrawSelPending)) {
        if (HasState(tsNodeHeightTracking) && m_heightTrackNode) {
            QPoint track = m_heightTrackPoint;
            if (DoNodeHeightTracking(m_heightTrackNode, m_heightTrackColumn, shift, track,
                                     QPoint(x, y))) {
                // The row's lower edge stays at least one pixel below the tracking point, so the
                // height cannot reach zero. With the point at 100 and the pointer at 90, y becomes
                // 101 and the height 1.
                y = std::max(y, track.y() + 1);
                SetNodeHeight(m_heightTrackNode, y - track.y());
                viewport()->update();
                return;
            }
        }
        if (CanAutoScroll())
            DoAutoScroll(x, y);
        if (!HasState(tsDrawSelecting)) {
            // Hot tracking rests while a band is being drawn, and the band in turn is not updated
            // here while the tree is scrolling.
            HandleHotTrack(x, y);
        } else if (!HasState(tsScrolling) && CalculateSelectionRect(x, y)) {
            if (HandleDrawSelection()) {
                // A changed selection can alter rows anywhere, so everything is repainted. If just
                // the band moved, the area covered by its old and new rectangles is enough.
                Invalidate();
            } else {
                TBTRect area = OrderRect(m_newSelRect);
                const TBTRect old = OrderRect(m_lastSelRect);
                // The union includes the old rectangle so that its border is wiped out, and one
                // pixel more at the right and bottom for the border line.
                area = TBTRect{std::min(area.Left, old.Left), std::min(area.Top, old.Top),
                               std::max(area.Right, old.Right) + 1, std::max(area.Bottom, old.Bottom) + 1};
                // The band is kept in tree coordinates; the scroll offsets and the header's height
                // turn it into viewport coordinates for the update.
                const int dx = -m_effectiveOffsetX, dy = m_offsetY + HeaderHeightShown();
                viewport()->update(QRect(area.Left + dx, area.Top + dy, area.Width(), area.Height()));
            }
        }
        return;
    }
    // The button went down on empty space: a rubber band starts once the
    // pointer has moved farther than the drag threshold.
    if (CalculateSelectionRect(x, y))
        Invalidate();
    // One direction beyond the threshold is enough: with a distance of 10, a band 11 wide and 0
    // high starts. Up to 10 in both directions the press still counts as a click.
    const TBTRect r = OrderRect(m_newSelRect);
    const int threshold = QApplication::startDragDistance();
    if (r.Width() <= threshold && r.Height() <= threshold)
        return;
    // A clear left pending by the press is carried out here, when the movement has proved to be a
    // band.
    if (HasState(tsClearPending))
        ClearSelection();
    DoStateChange({tsDrawSelecting}, {tsDrawSelPending});
    m_focusedColumn = m_header->MainColumn();
    if (m_selectionCount > 0)
        Invalidate();
    // The rows the band already covers enter the selection now; the next
    // move compares with this rectangle.
    m_lastSelRect = TBTRect{m_newSelRect.Left, m_newSelRect.Top, m_newSelRect.Left, m_newSelRect.Top};
    if (HandleDrawSelection())
        Invalidate();
}

void TBaseBranchlyTree::UpdateHeaderRect()
{
    // The header row lies inside the viewport, above the rows.
    m_headerRect = TBTRect{0, 0, viewport()->width(), 0};
    // Without a visible header or any width the bottom stays 0, which leaves an empty rectangle
    // that contains no point.
    if (m_header->Options().contains(hoVisible) && m_headerRect.Width() > 0)
        m_headerRect.Bottom = m_header->Height();
}

// Recognises the two edit actions by their type. The result says that the action was understood,
// not that anything was selected or deleted; false leaves the action to others.
bool TBaseBranchlyTree::ExecuteAction(QAction *action)
{
    if (dynamic_cast<TEditSelectAll *>(action)) {
        SelectAll(false);
        return true;
    }
    if (dynamic_cast<TEditDelete *>(action)) {
        DeleteSelectedNodes();
        return true;
    }
    return false;
}

void TBaseBranchlyTree::Assign(const TBaseBranchlyTree &source)
{
    // The read-only test looks at this tree's own options, before they are replaced by those of
    // the source further down.
    if (&source == this || m_options->MiscOptions().contains(toReadOnly))
        return;
    SetAlignment(source.m_alignment);
    m_autoScrollDelay = source.m_autoScrollDelay;
    m_autoScrollInterval = source.m_autoScrollInterval;
    setLayoutDirection(source.layoutDirection());
    setFrameShape(source.frameShape());
    m_changeDelay = source.m_changeDelay;
    SetCheckImageKind(source.m_checkImageKind);
    setPalette(source.palette());
    m_colors->Assign(*source.m_colors);
    setMinimumSize(source.minimumSize());
    setMaximumSize(source.maximumSize());
    SetDefaultNodeHeight(source.m_defaultNodeHeight);
    m_defaultPasteMode = source.m_defaultPasteMode;
    m_dragMode = source.m_dragMode;
    setEnabled(source.isEnabled());
    setFont(source.font());
    m_header->Assign(*source.m_header);
    m_hintMode = source.m_hintMode;
    m_hotCursor = source.m_hotCursor;
    SetImages(source.m_images);
    SetIndent(source.m_indent);
    SetMargin(source.m_margin);
    SetNodeAlignment(source.m_nodeAlignment);
    SetNodeDataSize(source.m_nodeDataSize);
    // Runs the option setters of this tree, with their side effects such as clearing the selection
    // when the multi-selection mode differs.
    source.m_options->AssignTo(*m_options);
    SetPopupMenu(source.m_popupMenu);
    SetRootNodeCount(source.GetRootNodeCount());
    m_scrollBarOptions->Assign(*source.m_scrollBarOptions);
    setToolTip(source.toolTip());
    SetStateImages(source.m_stateImages);
    setFocusPolicy(source.focusPolicy());
    SetSelectionCurveRadius(source.m_selectionCurveRadius);
    m_selectionBlendFactor = source.m_selectionBlendFactor;
    SetEmptyListMessage(source.m_emptyListMessage);
    SetImagesWidth(source.m_imagesWidth);
    SetStateImagesWidth(source.m_stateImagesWidth);
}

void TBaseBranchlyTree::GetTextInfo(PBranchlyNode, TColumnIndex, QFont &font, TBTRect &r, QString &text)
{
    // This version has no text to offer: for any node and column it reports an empty rectangle, an
    // empty string and the control's own font.
    r = TBTRect();
    text.clear();
    font = this->font();
}

void TBaseBranchlyTree::UpdateColumnCheckState(TBranchlyTreeColumn *column)
{
    if (!column)
        return;
    TCheckState next = DetermineNextCheckState(column->CheckType, column->CheckState);
    // A column's check box has no node behind it, so the question is asked with a null node. If it
    // is refused, the column keeps its state.
    if (DoChecking(nullptr, next))
        column->SetCheckState(next);
}

bool TBaseBranchlyTree::RouteToHeader(QEvent *event)
{
    // The header saw the message first (viewportEvent); what it left of a
    // press in its row does not reach the rows below it.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        // The header's height is the first pixel row of the tree: with a height of 24, a press at
        // y = 23 is held back and one at y = 24 reaches the rows.
        return static_cast<QMouseEvent *>(event)->position().y() < HeaderHeightShown();
    default:
        return false;
    }
}

bool TBaseBranchlyTree::IsHeaderBusy() const
{
    // The product of two sets is their intersection, so any single mouse state of the header is
    // enough to make it busy.
    return !(m_header->States() * HeaderMouseStates).empty();
}

void TBaseBranchlyTree::HeaderAutoFitColumns()
{
    m_header->AutoFitColumns(braUseColumnOption);
}

void TBaseBranchlyTree::HeaderRestoreColumns()
{
    m_header->RestoreColumns();
}

} // namespace flowtally
