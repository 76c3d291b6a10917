// The tree control: rows on screen, display rectangles, scrolling into view,
// invalidation and the scroll bars.

#include "tree/BranchlyTree.Core.Private.h"

#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Geometry: rows on screen, hit testing, scrolling

int TBaseBranchlyTree::GetClientWidth() const
{
    return viewport()->width();
}

int TBaseBranchlyTree::GetClientHeight() const
{
    // The header takes its room from the top of the viewport, so the rows get what is left. The
    // lower bound matters in a very small window: 20 pixels of viewport under a 24 pixel header
    // give 0, not -4.
    return std::max(0, viewport()->height() - HeaderHeightShown());
}

int TBaseBranchlyTree::HeaderHeightShown() const
{
    return (m_header && m_header->Options().contains(hoVisible)) ? m_header->Height() : 0;
}

// Returns the rectangle in viewport coordinates, header included, or an empty one for a node that
// cannot be seen: null, the root, hidden, filtered or below a collapsed ancestor. With textOnly it
// is narrowed to the text, and unclipped lets that text reach beyond the cell. The call may
// initialize the node.
TBTRect TBaseBranchlyTree::GetDisplayRect(PBranchlyNode node, TColumnIndex column, bool textOnly, bool unclipped,
                                          bool applyCellContentMargin)
{
    if (!node || node == m_root)
        return {};
    const bool useColumns = m_header->UseColumns();
    // Indent, root button and check box belong to one column only. Without columns the whole row
    // plays that part.
    const bool mainColumn = column == NoColumn || !useColumns || column == m_header->MainColumn();
    // Has to come before the visibility test, since initializing a node can change its states.
    if (!node->Has(nsInitialized))
        InitNode(node);
    if (!node->Has(nsVisible) || IsEffectivelyFiltered(node))
        return {};
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    int indent = 0;
    uint32_t level = 0;
    // Checks the whole chain of parents and counts the level on the way. For C inside B inside a
    // top-level A the level is 2, and a top-level node has 0.
    for (PBranchlyNode run = node; run != m_root; run = run->Parent) {
        if (!run->Has(nsVisible) || !run->Parent->Has(nsExpanded))
            return {};
        if (run != node)
            ++level;
    }
    if (mainColumn && !paintOptions.contains(toFixedIndent))
        indent = int(level * m_indent);

    uint32_t top = 0;
    if (!FindNodeTop(node, top))
        return {};
    TBTRect r{0, int(top), std::max(GetClientWidth(), m_rangeX), int(top) + node->NodeHeight};
    bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    TAlignment alignment = m_alignment;
    TBranchlyTreeColumn *col = useColumns ? m_header->Columns().Items(column) : nullptr;
    // Without a column the rectangle covers the full row and moves with the horizontal scroll
    // position.
    if (!col) {
        r.Left -= m_effectiveOffsetX;
        r.Right -= m_effectiveOffsetX;
    } else {
        // Fixed columns ignore horizontal scrolling. A normal column at 200 with the tree scrolled
        // by 50 starts at 150, a fixed one stays at 200.
        const int left = col->Left - (col->Options.contains(coFixed) ? 0 : m_effectiveOffsetX);
        r.Left = left;
        r.Right = left + col->Width - 1;
        rightToLeft = col->UseRightToLeftReading();
        alignment = col->Alignment;
    }
    // m_offsetY is zero or negative, so adding it moves the row up by the scrolled distance.
    r.Top += m_offsetY;
    r.Bottom += m_offsetY;

    if (textOnly) {
        // Collects the space used before the text, in the order indent and margin, root level,
        // check box, state image, normal image.
        int offset = indent + m_margin;
        if (mainColumn) {
            if (paintOptions.contains(toShowRoot))
                offset += int(m_indent);
            if (m_options->MiscOptions().contains(toCheckSupport) && (m_checkImages || m_checkImageKind == ckSystem) &&
                node->CheckType != ctNone)
                offset += Scaled(16) + 2;
        }
        bool ghosted = false;
        // Starts at -1 so that a node for which no image is set reserves no space. It is reset
        // before the second query, or the state image would count as the normal one.
        int index = -1;
        if (m_stateImages) {
            DoGetImageIndex(node, ikState, column, ghosted, index);
            if (index >= 0)
                offset += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
        }
        index = -1;
        if (m_images) {
            DoGetImageIndex(node, node->Has(nsSelected) ? ikSelected : ikNormal, column, ghosted, index);
            if (index >= 0)
                offset += ListWidth(m_images, m_imagesWidth) + 2;
        }
        // In a right-to-left column the extras stand at the right edge, so the space is taken from
        // there, and left and right alignment trade places.
        if (rightToLeft) {
            r.Right -= offset;
            if (alignment == taLeftJustify)
                alignment = taRightJustify;
            else if (alignment == taRightJustify)
                alignment = taLeftJustify;
        } else {
            r.Left += offset;
        }
        const int textWidth = DoGetNodeWidth(node, column);
        const int rowHeightBeforeMargin = r.Height();
        // The handler gets the current rectangle as the cell and may shrink r, which is passed as
        // the content rectangle. The tiny image only provides a painter for it to work with.
        if (applyCellContentMargin && OnBeforeCellPaint) {
            const TBTRect cell = r;
            QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
            QPainter canvas(&scratch);
            DoBeforeCellPaint(canvas, node, column, cpmGetContentMargin, cell, r);
        }
        if (unclipped) {
            // Text that does not fit is aligned to the side where reading starts, so that the
            // overhang falls at its end.
            if (r.Width() < textWidth - 1)
                alignment = rightToLeft ? taRightJustify : taLeftJustify;
            const int textHeight = std::min(QFontMetrics(font()).height(), rowHeightBeforeMargin);
            // A content margin can leave less height than a line of text needs. The lack is spread
            // evenly and rounded up: text of 16 in a height of 11 lacks 5, so 3 are added above
            // and 3 below.
            if (textHeight > r.Height()) {
                const int excess = textHeight - r.Height();
                r.Top -= (excess + 1) / 2;
                r.Bottom += (excess + 1) / 2;
            }
            switch (alignment) {
            case taLeftJustify:
                r.Right = r.Left + textWidth - 1;
                break;
            case taRightJustify:
                r.Left = r.Right - textWidth;
                break;
            case taCenter:
                // With Left 10, Right 110 and a text width of 40 this gives 40 to 80. The new Left
                // is used for Right, so the order of the two lines matters.
                r.Left = (r.Left + r.Right - textWidth) / 2;
                r.Right = r.Left + textWidth;
                break;
            }
        } else if (textWidth < r.Width()) {
            switch (alignment) {
            case taLeftJustify:
                r.Right = r.Left + textWidth;
                break;
            case taRightJustify:
                r.Left = r.Right - textWidth;
                break;
            case taCenter:
                r.Left = (r.Left + r.Right - textWidth) / 2;
                r.Right = r.Left + textWidth;
                break;
            }
        }
    }
    // All values so far are relative to the row area; this last step moves them below the header.
    // ScrollIntoView subtracts the same height again.
    const int headerHeight = HeaderHeightShown();
    r.Top += headerHeight;
    r.Bottom += headerHeight;
    return r;
}

// Adds up the heights of the visible rows above the node, starting from a cached position if there
// is one and otherwise from the first visible row. Rows of 18, 18 and 24 put the third one at 36.
// On false the walk ended without meeting the node, and top must not be used.
bool TBaseBranchlyTree::FindNodeTop(PBranchlyNode node, uint32_t &top) const
{
    // The heights of all visible rows before the node.
    PBranchlyNode run = nullptr;
    top = 0;
    if (!FindInPositionCache(node, run, top)) {
        run = GetFirstVisibleNoInit(nullptr, true, false);
        top = 0;
    }
    while (run && run != node) {
        top += run->NodeHeight;
        run = GetNextVisibleNoInit(run, true);
    }
    return run != nullptr;
}

// Collects the closed ancestors before opening any of them. ToggleNode reverses a state, so only
// nodes found collapsed may be passed to it. The list is built from the inside out and therefore
// worked off backwards.
void TBaseBranchlyTree::ExpandAncestors(PBranchlyNode node)
{
    // Outermost ancestor first.
    std::vector<PBranchlyNode> collapsed;
    for (PBranchlyNode run = node->Parent; run && run != m_root; run = run->Parent)
        if (!run->Has(nsExpanded))
            collapsed.push_back(run);
    for (auto it = collapsed.rbegin(); it != collapsed.rend(); ++it)
        ToggleNode(*it);
}

PBranchlyNode TBaseBranchlyTree::GetTopNode()
{
    return GetNodeAt(0, 0);
}

// Asks for the last pixel line of the row area, which has the header height already taken off.
PBranchlyNode TBaseBranchlyTree::GetBottomNode()
{
    return GetNodeAt(0, GetClientHeight() - 1);
}

void TBaseBranchlyTree::SetTopNode(PBranchlyNode node)
{
    if (!node || node == m_root)
        return;
    ExpandAncestors(node);
    uint32_t top;
    // Checked again after expanding, because the node or an ancestor may still be hidden or
    // closed. The offset is clamped in DoSetOffsetXY, so a node near the end of the tree may stay
    // below the top edge.
    if (FullyVisible(node) && !IsEffectivelyFiltered(node) && FindNodeTop(node, top))
        DoSetOffsetXY(QPoint(m_offsetX, -int(top)));
}

void TBaseBranchlyTree::SetBottomNode(PBranchlyNode node)
{
    if (!node || node == m_root)
        return;
    ExpandAncestors(node);
    uint32_t top;
    // Puts the lower edge of the node on the lower edge of the row area. With a client height of
    // 300, a top of 500 and a height of 20 the offset is -220.
    if (FullyVisible(node) && !IsEffectivelyFiltered(node) && FindNodeTop(node, top))
        DoSetOffsetXY(QPoint(m_offsetX, GetClientHeight() - int(top + node->NodeHeight)));
}

// Opens the ancestors, then scrolls only as far as needed, or to the middle when center is set.
// The result tells whether the offset changed, so false also covers a node that was already in
// view.
bool TBaseBranchlyTree::ScrollIntoView(PBranchlyNode node, bool center, bool horizontally)
{
    if (!node || node == m_root || !HandleAllocated())
        return false;
    ExpandAncestors(node);
    const bool useColumns = m_header->UseColumns();
    const TColumnIndex column =
        (useColumns && m_header->Columns().IsValidColumn(m_focusedColumn)) ? m_focusedColumn : NoColumn;
    TBTRect r = GetDisplayRect(node, column, !m_options->MiscOptions().contains(toGridExtensions));
    // Tests more than emptiness, because a node whose text has no width yields an empty rectangle
    // that still has a valid position. Only the all-zero one means that there is nothing to scroll
    // to.
    if (r.IsEmpty() && r.Top == 0 && r.Bottom == 0)
        return false;
    const int headerHeight = HeaderHeightShown();
    r.Top -= headerHeight;
    r.Bottom -= headerHeight;
    const int clientHeight = GetClientHeight();
    int offsetY = m_offsetY;
    if (r.Top < 0) {
        // A row starting at -40 needs 40 more. With center and a client height of 300 it is 190,
        // which puts its top at 150.
        offsetY += center ? clientHeight / 2 - r.Top : -r.Top;
    } else if (r.Bottom > clientHeight || center) {
        // A row ending at 320 in a height of 300 moves up by 20. With center its lower edge lands
        // on the middle line instead.
        offsetY += center ? clientHeight / 2 - r.Bottom : clientHeight - r.Bottom;
        if (!useColumns) {
            // A horizontal bar that is about to appear takes room from the rows.
            const TScrollStyle style = m_scrollBarOptions->ScrollBars();
            const bool horzWanted = style == ssHorizontal || style == ssBoth || style == ssAutoHorizontal ||
                                    style == ssAutoBoth;
            if (horzWanted && !m_scrollBarOptions->AlwaysVisible() && m_rangeX > GetClientWidth() &&
                !horizontalScrollBar()->isVisible())
                offsetY -= horizontalScrollBar()->sizeHint().height();
        }
    }
    bool scrolled = false;
    if (offsetY != m_offsetY)
        scrolled = DoSetOffsetXY(QPoint(m_offsetX, offsetY));
    if (horizontally && useColumns)
        scrolled = ScrollIntoView(m_focusedColumn, center) || scrolled;
    return scrolled;
}

bool TBaseBranchlyTree::ScrollIntoView(TColumnIndex column, bool center)
{
    TBranchlyTreeColumns &columns = m_header->Columns();
    TBranchlyTreeColumn *col = columns.Items(column);
    if (!col || !HandleAllocated())
        return false;
    const int fixedWidth = columns.GetVisibleFixedWidth();
    const int clientWidth = GetClientWidth();
    int effective = m_effectiveOffsetX;
    const int left = col->Left, right = col->Left + col->Width;
    if (center) {
        // Centers the column in the part beside the fixed columns. With 100 pixels fixed and a
        // client width of 500 the middle is at 300, so a column from 600 to 700 needs an offset of
        // 350.
        effective = (left + right) / 2 - (fixedWidth + (clientWidth - fixedWidth) / 2);
    } else if (!col->Options.contains(coFixed)) {
        // The left limit is the end of the fixed columns and not 0, as a scrolled column would
        // otherwise disappear behind them.
        if (right - effective > clientWidth)
            effective = right - clientWidth;
        else if (left - effective < fixedWidth)
            effective = left - fixedWidth;
    }
    if (effective == m_effectiveOffsetX)
        return false;
    return DoSetOffsetXY(QPoint(-effective, m_offsetY));
}

void TBaseBranchlyTree::InvalidateToBottom(PBranchlyNode node)
{
    if (m_updateCount > 0 || !HandleAllocated())
        return;
    if (!node || node == m_root) {
        Invalidate();
        return;
    }
    // Uninitialized nodes are left out before GetDisplayRect is called, since that would
    // initialize them.
    if (!node->Has(nsInitialized) || !FullyVisible(node) || IsEffectivelyFiltered(node))
        return;
    TBTRect r = GetDisplayRect(node, NoColumn, false);
    if (r.IsEmpty() || r.Top >= viewport()->height())
        return;
    // With children drawn above their parent the subtree starts higher than the node's own row. A
    // total height of 90 with a node height of 18 moves the start up by 72.
    if (m_options->PaintOptions().contains(toChildrenAbove) && node->Has(nsExpanded))
        r.Top -= int(node->TotalHeight) - node->NodeHeight;
    viewport()->update(QRect(0, std::max(r.Top, 0), viewport()->width(), viewport()->height()));
}

// Only schedules painting and returns the affected rectangle. It is empty when nothing was
// scheduled, as during an update.
TBTRect TBaseBranchlyTree::InvalidateNode(PBranchlyNode node)
{
    if (m_updateCount > 0 || !HandleAllocated() || !node || node == m_root)
        return {};
    const TBTRect r = GetDisplayRect(node, NoColumn, false);
    if (!r.IsEmpty())
        viewport()->update(r.toQRect());
    return r;
}

void TBaseBranchlyTree::InvalidateColumn(TColumnIndex column)
{
    TBranchlyTreeColumn *col = m_header->Columns().Items(column);
    if (!col || m_updateCount > 0 || !HandleAllocated())
        return;
    const int left = col->Left - (col->Options.contains(coFixed) ? 0 : m_effectiveOffsetX);
    viewport()->update(QRect(left, 0, col->Width, viewport()->height()));
}

// Unlike InvalidateNode this paints at once through repaint() and does not look at the update
// count.
void TBaseBranchlyTree::RepaintNode(PBranchlyNode node)
{
    if (!node || node == m_root || !HandleAllocated())
        return;
    const TBTRect r = GetDisplayRect(node, NoColumn, false);
    if (!r.IsEmpty())
        viewport()->repaint(r.toQRect());
}

// With columns the range is their total width. Without them only the rows on screen are measured,
// which saves a walk through the whole tree but makes the range depend on the vertical position;
// DoSetOffsetXY therefore calls this again after vertical scrolling.
void TBaseBranchlyTree::UpdateHorizontalRange()
{
    if (!m_root)
        return;
    if (m_header->UseColumns()) {
        m_rangeX = m_header->Columns().TotalWidth();
        return;
    }
    // The widest row among those on screen.
    int widest = 0;
    int top = 0;
    PBranchlyNode node = GetNodeAt(0, 0, true, top);
    const int bottom = GetClientHeight();
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const bool checks = m_options->MiscOptions().contains(toCheckSupport);
    while (node && top < bottom) {
        int right = m_margin + m_textMargin;
        if (paintOptions.contains(toFixedIndent))
            right += int(m_indent);
        else
            right += int(m_indent * (GetNodeLevel(node) + (paintOptions.contains(toShowRoot) ? 1 : 0)));
        if (checks && node->CheckType != ctNone)
            right += Scaled(16) + 2;
        if (m_stateImages)
            right += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
        if (m_images)
            right += ListWidth(m_images, m_imagesWidth) + 2;
        right += DoGetNodeWidth(node, NoColumn);
        widest = std::max(widest, right);
        top += node->NodeHeight;
        node = GetNextVisibleNoInit(node, true);
    }
    m_rangeX = widest;
}

void TBaseBranchlyTree::UpdateScrollBars(bool doRepaint)
{
    if (!m_root || m_destroying)
        return;
    // Showing or hiding a bar resizes the viewport, which can lead back here. Three nested runs
    // are let through and a further one returns, which ends a back and forth between the two bars.
    // The counter is shared by all trees of the thread.
    static thread_local int depth = 0;
    if (depth > 2)
        return;
    ++depth;
    struct Down
    {
        // Lowers the counter on each way out, including the early return below and exceptions.
        ~Down() { --depth; }
    } down;
    UpdateVerticalRange();
    UpdateHorizontalRange();
    // The ranges are brought up to date even during an update; only the bars have to wait.
    if (HasState(tsUpdating))
        return;
    const TScrollStyle style = m_scrollBarOptions->ScrollBars();
    const bool always = m_scrollBarOptions->AlwaysVisible();
    const bool vertWanted = style == ssVertical || style == ssBoth || style == ssAutoVertical || style == ssAutoBoth;
    const bool horzWanted =
        style == ssHorizontal || style == ssBoth || style == ssAutoHorizontal || style == ssAutoBoth;

    // Vertical: Qt's range is the scrollable part; the page is the client height.
    const int page = GetClientHeight();
    QScrollBar *vertical = verticalScrollBar();
    {
        // Keeps the new range and value from being reported as scrolling by the user while the bar
        // is being set up.
        const QSignalBlocker blocker(vertical);
        const bool show = vertWanted && (m_rangeY > page || always);
        // The tree decides on visibility itself and gives Qt only the two fixed policies.
        setVerticalScrollBarPolicy(show ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        // The range is what lies outside the page: 1000 pixels of rows in a page of 300 give 0 to
        // 700. A bar that is always shown over short content gets 0 to 0.
        vertical->setRange(0, show ? std::max(0, m_rangeY - page) : 0);
        vertical->setPageStep(std::max(page, 1));
        vertical->setSingleStep(m_scrollBarOptions->VerticalIncrement());
        vertical->setValue(-m_offsetY);
    }
    // Read only after the vertical bar has been set, because showing that bar can make the
    // viewport narrower.
    const int clientWidth = GetClientWidth();
    QScrollBar *horizontal = horizontalScrollBar();
    {
        const QSignalBlocker blocker(horizontal);
        const bool show = horzWanted && (m_rangeX > clientWidth || always);
        setHorizontalScrollBarPolicy(show ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        horizontal->setRange(0, show ? std::max(0, m_rangeX - clientWidth) : 0);
        horizontal->setPageStep(std::max(clientWidth, 1));
        horizontal->setSingleStep(m_scrollBarOptions->HorizontalIncrement());
        horizontal->setValue(-m_offsetX);
    }
    // The offsets follow what the bars allow.
    DoSetOffsetXY(QPoint(m_offsetX, m_offsetY));
    if (doRepaint) {
        vertical->update();
        horizontal->update();
    }
}

// The common way to a new scroll position. Offsets run from 0 down to the negative overhang, so
// 1000 pixels of content in 300 allow -700 to 0, and content that fits allows only 0. Returns true
// only if the clamped position differs from the old one.
bool TBaseBranchlyTree::DoSetOffsetXY(QPoint value)
{
    // Never scroll past the content.
    const int minY = std::min(0, GetClientHeight() - m_rangeY);
    const int minX = std::min(0, GetClientWidth() - m_rangeX);
    value.setY(std::clamp(value.y(), minY, 0));
    value.setX(std::clamp(value.x(), minX, 0));
    // Taken after clamping, so DoScroll reports the distance really moved and a request beyond the
    // end causes no event.
    const int dx = value.x() - m_offsetX, dy = value.y() - m_offsetY;
    if (dx == 0 && dy == 0)
        return false;
    m_offsetX = value.x();
    m_offsetY = value.y();
    // The same distance as a positive number, which column positions subtract.
    m_effectiveOffsetX = -m_offsetX;
    if (m_updateCount == 0) {
        // The bars follow the offset here, and the blockers keep their signals from starting
        // another scroll. During an update this is left to UpdateScrollBars.
        const QSignalBlocker vb(verticalScrollBar());
        const QSignalBlocker hb(horizontalScrollBar());
        verticalScrollBar()->setValue(-m_offsetY);
        horizontalScrollBar()->setValue(-m_offsetX);
        if (dy != 0 && !m_header->UseColumns())
            UpdateHorizontalRange();
    }
    Invalidate();
    OffsetChangedForInput();
    DoScroll(dx, dy);
    return true;
}

void TBaseBranchlyTree::scrollContentsBy(int, int)
{
    // Takes the position from the bars instead of the distances Qt passes in, so rounding or
    // missed steps cannot add up. If the offset already matches the bars, DoSetOffsetXY returns
    // without doing anything.
    RunTreeGuarded([&] { DoSetOffsetXY(QPoint(-horizontalScrollBar()->value(), -verticalScrollBar()->value())); });
}

} // namespace flowtally
