// The tree control: animation, row decorations, the painting primitives and
// the window's paint handler.

#include "tree/BranchlyTree.Core.Private.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QStyle>
#include <QStyleOptionButton>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace flowtally {

// ===========================================================================
// Animation

void TBaseBranchlyTree::Animate(uint32_t steps, uint32_t duration, const TBTAnimationCallback &callback, void *data)
{
    // Animations do not nest, and a duration of zero means none. In both cases the callback is not
    // called at all, not even for the closing call at the end.
    if (HasState(tsInAnimation) || duration == 0)
        return;
    DoStateChange({tsInAnimation});
    // Takes the state back on every way out, including an exception from the callback. Otherwise
    // the test above would block all later animations.
    struct Leave
    {
        TBaseBranchlyTree *tree;
        ~Leave() { tree->DoStateChange({}, {tsInAnimation}); }
    } leave{this};
    // A clock set in AnimationClock replaces the steady clock and must count milliseconds as well,
    // since its values are compared with the duration.
    const auto clock = [&]() -> int64_t {
        if (AnimationClock)
            return AnimationClock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto terminating = [] { return QCoreApplication::closingDown(); };
    // Aims at one frame per millisecond at most. 400 steps in 200 ms give a step size of 2 and 200
    // frames; 100 steps in 200 ms give size 1 and 100 frames of 2 ms each.
    int64_t stepSize = std::max<int64_t>(1, int64_t(std::nearbyint(double(steps) / double(duration))));
    int64_t remainingSteps = int64_t(steps) / stepSize;
    int64_t remainingDuration = duration;
    int64_t step = 0;
    while (remainingSteps > 0 && remainingDuration > 0 && !terminating()) {
        const int64_t started = clock();
        // Each frame gets an equal share of the time that is left, so earlier delays are spread
        // over the remaining frames.
        const int64_t next = remainingDuration / remainingSteps + started;
        if (!callback(int(step), int(stepSize), data))
            break;
        // Wait for the next frame without spinning the processor.
        while (clock() < next)
            QThread::yieldCurrentThread();
        // The time spent in the callback counts too. A frame that used up more than the whole
        // remainder ends the animation instead of letting it run late.
        const int64_t elapsed = clock() - started;
        if (elapsed > remainingDuration) {
            remainingSteps = 0;
            remainingDuration = 0;
        } else {
            remainingDuration -= elapsed;
            --remainingSteps;
        }
        // With less than a millisecond left per step, the steps are made larger. 100 steps in 50
        // ms: the size grows from 1 to 2, leaving 50 / 2 = 25 steps of 2 ms. With no time left the
        // count drops to 0, which ends both loops.
        while (remainingSteps > 0 && remainingDuration / remainingSteps < 1) {
            ++stepSize;
            remainingSteps = remainingDuration / stepSize;
        }
        step = int64_t(steps) - remainingSteps;
    }
    // A closing call with step size 0 tells the callback that the animation is over, also after it
    // stopped the loop itself. Callbacks must therefore accept a size of 0.
    if (!terminating())
        callback(0, 0, data);
}

void TBaseBranchlyTree::AnimateToggle(PBranchlyNode node, bool expand, int heightDelta)
{
    // The rows below the node slide open or shut; the frame shown meanwhile
    // is the window as it was, moved strip by strip.
    TBTRect row = GetDisplayRect(node, NoColumn, false);
    const int height = viewport()->height();
    // If the node's row is not in view or reaches the lower edge, no rows below it are visible and
    // there is nothing to slide.
    if (row.IsEmpty() || row.Bottom >= height)
        return;
    // While this image is set, paintEvent draws it instead of the tree. That is how each changed
    // frame reaches the screen, and why the image must be cleared on every way out.
    m_animationFrame = viewport()->grab().toImage();
    if (m_animationFrame.isNull())
        return;
    m_animationFrame.setDevicePixelRatio(1.0);
    const int areaTop = row.Bottom;
    // Rows can move no farther than the space under the node. With a change of 500, a height of
    // 300 and the area starting at 120, the distance is 180.
    const int distance = std::min(heightDelta, height - areaTop);
    const QColor background = m_colors->BackgroundColor();
    struct Data
    {
        int moved = 0;
    } data;
    const TBTAnimationCallback step = [&](int, int stepSize, void *) {
        if (stepSize <= 0)
            return true;
        // The last strip is cut to fit, so the moves add up to the distance exactly: after 178 of
        // 180, a step of 5 moves 2. Later calls find a size of 0 and leave the frame alone.
        const int size = std::min(stepSize, distance - data.moved);
        if (size <= 0)
            return true;
        QImage &frame = m_animationFrame;
        const int bottom = frame.height();
        QPainter painter(&frame);
        if (expand) {
            // Rows move down; the uncovered strip under the node takes the background.
            const QImage part = frame.copy(0, areaTop, frame.width(), bottom - areaTop - size);
            painter.drawImage(0, areaTop + size, part);
            painter.fillRect(0, areaTop, frame.width(), size + 1, background);
        } else {
            // Closing pulls the rows up over the strip under the node. What would come in from
            // below the window is not in the frame, so the freed strip at the bottom takes the
            // background.
            const QImage part = frame.copy(0, areaTop + size, frame.width(), bottom - areaTop - size);
            painter.drawImage(0, areaTop, part);
            painter.fillRect(0, bottom - size - 1, frame.width(), size + 1, background);
        }
        painter.end();
        data.moved += size;
        // Repaints at once rather than scheduling an update, since the animation loop does not
        // return to the event loop between frames.
        viewport()->repaint();
        return true;
    };
    // A duration of 0 stands for the default of 200 ms here, so Animate is not given the zero that
    // would make it return at once.
    const uint32_t duration = m_animationDuration ? m_animationDuration : 200;
    try {
        Animate(uint32_t(std::max(distance, 1)), duration, step, &data);
    } catch (...) {
        // Without this, an exception would leave the old picture standing in place of the tree.
        m_animationFrame = QImage();
        throw;
    }
    m_animationFrame = QImage();
}

// ===========================================================================
// Row decorations

uint32_t TBaseBranchlyTree::GetRootIndex(PBranchlyNode node)
{
    // Only top-level nodes have an index of their own; others get 0. Callers that need the index
    // of a deeper node climb to its top-level ancestor first, as PaintItemBackground does.
    if (!node || node == m_root || node->Parent != m_root)
        return 0;
    // The numbers of all visible top-level nodes are worked out together and kept until the cache
    // is marked dirty, so painting many rows does not count the siblings again for each. With the
    // second of three nodes invisible, the first gets 0 and the third 1.
    if (m_rootIndexCacheDirty) {
        m_rootIndexCache.clear();
        uint32_t index = 0;
        for (PBranchlyNode child = m_root->FirstChild; child; child = child->NextSibling) {
            // Initialisation comes before the test, so that visibility is read from a node that
            // has been set up.
            if (!child->Has(nsInitialized))
                InitNode(child);
            if (child->Has(nsVisible))
                m_rootIndexCache[child] = index++;
        }
        m_rootIndexCacheDirty = false;
    }
    const auto it = m_rootIndexCache.find(node);
    // A node missing from the cache, such as an invisible one, gets 0, the same as the first
    // visible node.
    return it == m_rootIndexCache.end() ? 0 : it->second;
}

// Returns the distance from the row's top to the line on which images, button and tree lines are
// centred. The node's Align counts pixels from the bottom or the top in the first two modes and
// percent in the proportional one.
int TBaseBranchlyTree::NodeVerticalAnchor(PBranchlyNode node, int rowHeight, bool withImages)
{
    const int align = node->Align;
    switch (m_nodeAlignment) {
    case naFromBottom:
        return rowHeight - align;
    case naFromTop:
        return align;
    case naProportional:
        break;
    }
    if (withImages) {
        const int imageHeight =
            m_images ? ListHeight(m_images, m_imagesWidth) : ListHeight(m_stateImages, m_stateImagesWidth);
        // The percentage is applied to the space left over by the image, and half the image is
        // added to reach its middle. A row of 40 with an image of 16 and 50 percent gives 12 + 8 =
        // 20. The image therefore stays inside the row at 0 and at 100 percent.
        return MulDiv(rowHeight - imageHeight, align, 100) + imageHeight / 2;
    }
    if (m_options->PaintOptions().contains(toShowButtons)) {
        const int buttonHeight = GetNodeButtonSize();
        // Works like the image case, with the button's size: a row of 21 and a button of 9 at 50
        // percent give 6 + 4 = 10.
        return MulDiv(rowHeight - buttonHeight, align, 100) + buttonHeight / 2;
    }
    return MulDiv(rowHeight, align, 100);
}

// Places an image at the leading edge of the rectangle and takes its width plus a gap of 2 off
// that edge, so successive calls line up side by side. From left 20 with a width of 16, the image
// sits at 20 and the content goes on at 38. From right 200 in right-to-left order it sits at 184
// and the content ends at 182.
void TBaseBranchlyTree::AdjustImageBorder(TCustomImageList *images, bool rightToLeft, int vAlign, TBTRect &r,
                                          TBTImageInfo &imageInfo, int imageWidth, int imageHeight)
{
    imageInfo.Images = images;
    if (rightToLeft) {
        imageInfo.XPos = r.Right - imageWidth;
        r.Right -= imageWidth + 2;
    } else {
        imageInfo.XPos = r.Left;
        r.Left += imageWidth + 2;
    }
    imageInfo.YPos = r.Top + vAlign - imageHeight / 2;
}

// Fills one line element for each indent level, the outermost first, and returns how many
// ancestors of the node are selected. PaintTree uses the size of the list as the row's indentation
// and the count for painting selected nodes alone.
int TBaseBranchlyTree::DetermineLineImage(PBranchlyNode node, TLineImage &lineImage)
{
    const TBTPaintOptions options = m_options->PaintOptions();
    const bool showRoot = options.contains(toShowRoot);
    const uint32_t level = GetNodeLevel(node);
    // A node on level 2 has three entries when the root level is shown and two when it is not. A
    // top-level node without the root level has none.
    const size_t count = showRoot ? level + 1 : level;
    lineImage.assign(count, ltNone);
    int selected = 0;
    for (PBranchlyNode run = node->Parent; run && run != m_root; run = run->Parent)
        if (run->Has(nsSelected))
            ++selected;
    // Without tree lines the entries stay ltNone, but the list keeps its length because the
    // indentation depends on it.
    if (!options.contains(toShowTreeLines) || count == 0)
        return selected;
    // Invisible and filtered siblings do not count; otherwise a line would lead on to a row that
    // is not there.
    const auto shown = [&](PBranchlyNode n) { return n->Has(nsVisible) && !IsEffectivelyFiltered(n); };
    const auto visibleNext = [&](PBranchlyNode n) {
        for (PBranchlyNode s = n->NextSibling; s; s = s->NextSibling)
            if (shown(s))
                return true;
        return false;
    };
    const auto visiblePrevious = [&](PBranchlyNode n) {
        for (PBranchlyNode s = n->PrevSibling; s; s = s->PrevSibling)
            if (shown(s))
                return true;
        return false;
    };
    const bool childrenAbove = options.contains(toChildrenAbove);
    const bool belowTop = node->Parent != m_root;
    if (!childrenAbove) {
        // The last entry is the node's own: the vertical line continues downwards if another shown
        // sibling follows and ends at the node if not.
        lineImage[count - 1] = visibleNext(node) ? ltTopDownRight : ltTopRight;
    } else {
        const bool previous = visiblePrevious(node);
        // With children above, the parent's row lies below, so the line of a node under the top
        // level leads down even when no sibling follows.
        const bool more = belowTop || visibleNext(node);
        lineImage[count - 1] = previous ? (more ? ltTopDownRight : ltTopRight) : (more ? ltBottomRight : ltRight);
    }
    // Ancestors below the top level.
    size_t index = count - 1;
    // The entries before the last stand for ancestors, whose vertical line passes through this row
    // if they have further shown siblings in the direction of painting. The walk stops short of
    // the top-level ancestor, whose entry is handled below.
    for (PBranchlyNode run = node->Parent; run != m_root && run->Parent != m_root && index > 0; run = run->Parent) {
        --index;
        if (childrenAbove)
            lineImage[index] = visiblePrevious(run) ? ltTopDown : ltNone;
        else
            lineImage[index] = visibleNext(run) ? ltTopDown : ltNone;
    }
    if (showRoot && options.contains(toShowRootTreeLines)) {
        // The line between the top-level nodes has no parent to come from, so it starts at the
        // first and ends at the last. A single node gets ltRight, the first of several
        // ltBottomRight, the last ltTopRight and those between ltTopDownRight.
        if (!belowTop) {
            const bool first = !visiblePrevious(node), last = !visibleNext(node);
            lineImage[0] = (first && last) ? ltRight : last ? ltTopRight : first ? ltBottomRight : ltTopDownRight;
        } else {
            PBranchlyNode top = node;
            while (top->Parent != m_root)
                top = top->Parent;
            // Deeper rows merely let the line of their top-level ancestor pass.
            lineImage[0] = visibleNext(top) ? ltTopDown : ltNone;
        }
    }
    return selected;
}

// Yields the shift for right-to-left painting with columns: the width of the vertical bar, or the
// header's excess over the range if that is larger. With a range of 500, a bar of 16 and a header
// of 520 it is 20, or 4 with the bar excluded. With a header of 510 it is 16, or 0.
int TBaseBranchlyTree::ComputeRTLOffset(bool excludeScrollBar)
{
    const TScrollStyle style = m_scrollBarOptions->ScrollBars();
    const bool vertWanted = style == ssVertical || style == ssBoth || style == ssAutoVertical || style == ssAutoBoth;
    // The bar counts as shown if the style includes a vertical one and the rows need more height
    // than the client area has.
    const bool barShown = vertWanted && GetClientHeight() < m_rangeY;
    const int barWidth = barShown ? this->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) : 0;
    int result = barWidth;
    const int headerWidth = m_header->UseColumns() ? m_header->Columns().TotalWidth() : 0;
    if (headerWidth > m_rangeX + barWidth)
        result = headerWidth - m_rangeX;
    if (excludeScrollBar && barShown)
        result -= barWidth;
    return result;
}

// ===========================================================================
// Painting primitives

bool TBaseBranchlyTree::IsTreeFocused() const
{
    // A negative override leaves the answer to the widget; 0 means not focused and a positive
    // value focused.
    if (m_focusOverride >= 0)
        return m_focusOverride != 0;
    return hasFocus();
}

// Keeps one brush and rebuilds it when the colour changes. The reference points to that single
// brush, so it must be used before the next call with another colour.
const QBrush &TBaseBranchlyTree::DottedBrush(QColor colour)
{
    if (m_dottedBrush.style() == Qt::NoBrush || m_dottedColour != colour.rgba()) {
        // One pixel on, one off, in both directions: dotted lines of either
        // direction keep their phase wherever they start.
        QImage pattern(2, 2, QImage::Format_ARGB32_Premultiplied);
        // The other two pixels stay transparent, so the background shows between the dots.
        pattern.fill(Qt::transparent);
        pattern.setPixelColor(0, 0, colour);
        pattern.setPixelColor(1, 1, colour);
        m_dottedBrush = QBrush(pattern);
        m_dottedColour = colour.rgba();
    }
    return m_dottedBrush;
}

void TBaseBranchlyTree::DrawDottedHLine(const TBTPaintInfo &paintInfo, int left, int right, int top)
{
    // The ends may come in either order, and both belong to the line, hence the 1 added to the
    // length.
    if (right < left)
        std::swap(left, right);
    QPainter &canvas = *paintInfo.Canvas;
    // The origin ties the dots to the tree's coordinates instead of to the row image, so that
    // lines continue evenly from row to row.
    canvas.setBrushOrigin(paintInfo.BrushOrigin);
    canvas.fillRect(QRect(left, top, right - left + 1, 1), DottedBrush(m_lineColour));
}

void TBaseBranchlyTree::DrawDottedVLine(const TBTPaintInfo &paintInfo, int top, int bottom, int left)
{
    if (bottom < top)
        std::swap(top, bottom);
    QPainter &canvas = *paintInfo.Canvas;
    canvas.setBrushOrigin(paintInfo.BrushOrigin);
    canvas.fillRect(QRect(left, top, 1, bottom - top + 1), DottedBrush(m_lineColour));
}

// Draws one indent cell starting at x. The vertical stroke runs through the middle of the cell and
// the horizontal one at vAlign below the top. With an indent of 18 and x = 36, the middle is 45
// and the horizontal stroke covers 45 to 53.
void TBaseBranchlyTree::DrawLineImageElement(const TBTPaintInfo &paintInfo, int x, int y, int h, int vAlign,
                                             TBTLineType style, bool reverse)
{
    const int indent = int(m_indent);
    const int half = x + int(std::nearbyint(indent * 0.5));
    const int anchor = y + vAlign;
    const int bottom = y + h - 1;
    // The stroke leads from the middle towards the node's content, which in a mirrored cell lies
    // on the left.
    const auto horizontal = [&] {
        if (reverse)
            DrawDottedHLine(paintInfo, x, half, anchor);
        else
            DrawDottedHLine(paintInfo, half, x + indent - 1, anchor);
    };
    switch (style) {
    case ltNone:
        break;
    case ltBottomRight:
        DrawDottedVLine(paintInfo, anchor, bottom, half);
        horizontal();
        break;
    case ltTopDown:
        DrawDottedVLine(paintInfo, y, bottom, half);
        break;
    case ltTopDownRight:
        DrawDottedVLine(paintInfo, y, bottom, half);
        horizontal();
        break;
    case ltRight:
        horizontal();
        break;
    case ltTopRight:
        DrawDottedVLine(paintInfo, y, anchor, half);
        horizontal();
        break;
    case ltLeft:
        // The ltLeft forms are used by the band mode. They run along the outer edge of the cell,
        // which is the right one when mirrored.
        DrawDottedVLine(paintInfo, y, bottom, reverse ? x + indent - 1 : x);
        break;
    case ltLeftBottom:
        DrawDottedVLine(paintInfo, y, bottom, reverse ? x + indent - 1 : x);
        // Closes the band with a line across the whole width of the cell.
        DrawDottedHLine(paintInfo, x, x + indent - 1, bottom);
        break;
    }
}

// Draws the line elements of one row from the outermost level inwards, starting at the right edge
// in right-to-left order. Normal mode takes the list from DetermineLineImage as it is; band mode
// first translates it into outlines around the subtrees.
void TBaseBranchlyTree::PaintTreeLines(const TBTPaintInfo &paintInfo, int vAlignment, int indentSize,
                                       const TLineImage &lineImage)
{
    const bool rightToLeft = paintInfo.RightToLeft;
    const int indent = int(m_indent);
    int x = rightToLeft ? paintInfo.CellRect.Right - indent : paintInfo.CellRect.Left;
    const int step = rightToLeft ? -indent : indent;
    const bool showRoot = m_options->PaintOptions().contains(toShowRoot);
    const int height = paintInfo.CellRect.Height();
    const int top = paintInfo.CellRect.Top;
    // Limits the loops to entries that exist, since the indentation and the list arrive as
    // separate arguments.
    const int count = std::min<int>(indentSize, int(lineImage.size()));
    if (m_lineMode == lmNormal) {
        m_lineColour = m_colors->GetColor(TBTColors::TreeLineColor).resolve(palette());
        for (int i = 0; i < count; ++i) {
            // The second argument is the node level of the cell: with the root level hidden, the
            // first cell belongs to level 1.
            DoBeforeDrawLineImage(paintInfo.Node, i + (showRoot ? 0 : 1), x);
            DrawLineImageElement(paintInfo, x, top, height, vAlignment - 1, lineImage[size_t(i)], rightToLeft);
            x += step;
        }
        return;
    }
    // Bands are part of the grid, so they vanish with it.
    if (!paintInfo.PaintOptions.contains(poGridLines))
        return;
    TLineImage bands(size_t(count), ltNone);
    PBranchlyNode node = paintInfo.Node;
    // Below an expanded node with shown children the bands go on, so all cells get just their side
    // line.
    if (node->Has(nsExpanded) && !node->Has(nsAllChildrenHidden)) {
        std::fill(bands.begin(), bands.end(), ltLeft);
    } else {
        // Runs from the inside out, because an entry may copy its right neighbour, which must be
        // settled by then. For ltTopDown followed by ltTopRight, the inner cell becomes
        // ltLeftBottom and the outer one copies it, so the closing line runs under both.
        for (int i = count - 1; i >= 0; --i) {
            switch (lineImage[size_t(i)]) {
            case ltNone:
            case ltTopDown:
                if (i + 1 < count && (lineImage[size_t(i + 1)] == ltNone || lineImage[size_t(i + 1)] == ltTopRight))
                    bands[size_t(i)] = bands[size_t(i + 1)];
                else
                    bands[size_t(i)] = ltLeft;
                break;
            case ltBottomRight:
            case ltTopDownRight:
            case ltRight:
            case ltTopRight:
                bands[size_t(i)] = ltLeftBottom;
                break;
            default:
                bands[size_t(i)] = ltLeft;
                break;
            }
        }
    }
    m_lineColour = m_colors->GetColor(TBTColors::GridLineColor).resolve(palette());
    for (int i = 0; i < count; ++i) {
        DoBeforeDrawLineImage(node, i + (showRoot ? 0 : 1), x);
        DrawLineImageElement(paintInfo, x, top, height - 1, vAlignment - 1, bands[size_t(i)], rightToLeft);
        x += step;
    }
}

// In right-to-left order the offset is measured from the right edge: in a cell from 0 to 200 with
// an offset of 5 and a size of 9, the button starts at 186 instead of 5.
void TBaseBranchlyTree::PaintNodeButton(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const TBTRect &r,
                                        int buttonX, int buttonY, bool rightToLeft)
{
    const int size = GetNodeButtonSize();
    const int x = rightToLeft ? r.Right - buttonX - size : r.Left + buttonX;
    const int y = r.Top + buttonY;
    // The button looks hot when the pointer is on the button itself, not merely somewhere in the
    // hot node's row.
    const bool hot = m_options->PaintOptions().contains(toHotTrack) && node == m_currentHotNode && m_hotNodeButtonHit;
    m_renderer->PaintExpandButton(canvas, TBTRect{x, y, x + size, y + size}, node->Has(nsExpanded), hot);
}

// Maps a node's check type, state and look to an index in the layout that CheckImageFor splits up
// again. -1 means that nothing is drawn and no space is reserved.
int TBaseBranchlyTree::GetCheckImage(PBranchlyNode node)
{
    if (!node || node->CheckType == ctNone)
        return -1;
    const bool radio = node->CheckType == ctRadioButton;
    const bool enabled = !node->Has(nsDisabled) && isEnabled();
    const bool hot = node == m_currentHotNode;
    // Each base is the normal look of its group; hot, pressed and disabled follow at +1, +2 and
    // +3. A hot checked box gives 13 + 1 = 14. Disabled wins over both hot and pressed.
    const int unchecked = radio ? 1 : 9, checked = radio ? 5 : 13;
    switch (TCheckState(node->CheckState)) {
    case csUncheckedNormal:
        return unchecked + (!enabled ? 3 : hot ? 1 : 0);
    case csUncheckedPressed:
        return unchecked + (!enabled ? 3 : 2);
    case csCheckedNormal:
        return checked + (!enabled ? 3 : hot ? 1 : 0);
    case csCheckedPressed:
        return checked + (!enabled ? 3 : 2);
    case csMixedNormal:
        // The mixed images are those of the check box and serve the other check types too, radio
        // buttons included.
        return !enabled ? 20 : hot ? 18 : 17;
    case csMixedPressed:
        return !enabled ? 20 : 19;
    }
    return -1;
}

// Draws either through the widget style or from the glyph list, depending on the kind. Both ways
// read the index by the same numbering.
void TBaseBranchlyTree::PaintCheckImage(QPainter &canvas, const TBTImageInfo &imageInfo, bool selected)
{
    const int index = imageInfo.Index;
    if (index < 0)
        return;
    const int size = Scaled(16);
    QRect square(imageInfo.XPos, imageInfo.YPos, size, size);
    if (m_checkImageKind == ckSystem) {
        // The system's look through the widget style. Index groups: radio
        // buttons, check boxes, push buttons; within a group unchecked,
        // checked and mixed, each normal, hot, pressed and disabled.
        enum Shape { Radio, Box, Push } shape;
        int state;
        const bool themes = m_options->PaintOptions().contains(toThemeAware);
        if (themes) {
            if (index <= 8) {
                shape = Radio;
                state = index;
            } else if (index <= 20) {
                shape = Box;
                state = index - 8;
            } else if (index <= 24) {
                shape = Push;
                state = index - 20;
                square.adjust(-1, -1, 1, 1);
            } else {
                return;
            }
        } else {
            // The unthemed look sorts the same numbers by range and uses a square 3 pixels
            // smaller. Index 18 gives k = 17, look 1 and group 2, hence state 10: a mixed box
            // under the pointer. The themed branch reaches the same state with 18 - 8.
            const int k = index - 1;
            square.adjust(1, 1, -2, -2);
            shape = k < 8 ? Radio : Box;
            const int look = k % 4;
            const int group = (k >= 4 && k <= 7) || (k >= 12 && k <= 19) ? (k >= 16 ? 2 : 1) : 0;
            state = group * 4 + look + 1;
        }
        // Index 0 would give state 0 in the themed branch; raising it to 1 keeps the division
        // below from working on a negative number.
        state = std::max(state, 1);
        const int group = (state - 1) / 4, look = (state - 1) % 4;
        QStyleOptionButton option;
        option.initFrom(this);
        option.rect = square;
        // initFrom took over the states of the whole tree, such as its focus and hover. They are
        // dropped here because the box has its own, derived from the index.
        option.state = QStyle::State_None;
        if (look != 3)
            option.state |= QStyle::State_Enabled;
        if (look == 1)
            option.state |= QStyle::State_MouseOver;
        if (look == 2)
            option.state |= QStyle::State_Sunken;
        option.state |= group == 0 ? QStyle::State_Off : group == 1 ? QStyle::State_On : QStyle::State_NoChange;
        // The palette came from the tree too, so a disabled box in an enabled tree needs its
        // colour group switched.
        if (!(option.state & QStyle::State_Enabled))
            option.palette.setCurrentColorGroup(QPalette::Disabled);
        QStyle *s = style();
        switch (shape) {
        case Radio:
            s->drawPrimitive(QStyle::PE_IndicatorRadioButton, &option, &canvas, this);
            break;
        case Box:
            s->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &canvas, this);
            break;
        case Push:
            s->drawControl(QStyle::CE_PushButtonBevel, &option, &canvas, this);
            break;
        }
        return;
    }
    if (!m_checkImages)
        return;
    // The glyph is chosen by device pixels but drawn into the logical square: a size of 16 at a
    // scale of 1.5 asks for 24 pixels.
    const int pixels = int(std::lround(size * m_paintScaleFactor));
    QImage glyph = m_checkImages->Image(index, pixels);
    if (selected)
        canvas.setOpacity(0.85);
    canvas.drawImage(QRectF(square), glyph);
    // The same canvas goes on to draw the rest of the cell, so the opacity must return to full.
    canvas.setOpacity(1.0);
}

// Draws the state or normal image at the place AdjustImageBorder gave it and, if wanted, an
// overlay on top. An entry with a negative index or without a list is skipped.
void TBaseBranchlyTree::PaintImage(TBTPaintInfo &paintInfo, TBTImageInfoIndex imageInfoIndex, bool doOverlay)
{
    TBTImageInfo &info = paintInfo.ImageInfo[imageInfoIndex];
    if (info.Index < 0 || !info.Images)
        return;
    PBranchlyNode node = paintInfo.Node;
    TBTImageInfo &overlay = paintInfo.ImageInfo[iiOverlay];
    // The overlay slot is emptied first, so the overlay of an earlier image cannot appear on this
    // one.
    overlay = TBTImageInfo();
    if (doOverlay) {
        bool ghosted = false;
        int index = -1;
        TCustomImageList *list = DoGetImageIndex(node, ikOverlay, paintInfo.Column, ghosted, index);
        overlay.Index = index;
        // If no list is named for the overlay, its index refers to the list of the image below it.
        overlay.Images = list ? list : info.Images;
    }
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const TBTSelectionOptions selectionOptions = m_options->SelectionOptions();
    const bool focused = IsTreeFocused() || paintOptions.contains(toGhostedIfUnfocused);
    QIcon::Mode mode = QIcon::Normal;
    double opacity = 1.0;
    // The looks exclude each other in this order: disabled, then half transparent for ghosted or
    // selected images, then the icon's selected mode. Blending a selected image is left out with
    // full-row selection and grid extensions, and it needs the focus or toGhostedIfUnfocused.
    if (node->Has(nsDisabled) || !isEnabled()) {
        mode = QIcon::Disabled;
    } else if (paintOptions.contains(toUseBlendedImages) && focused &&
               (info.Ghosted || (node->Has(nsSelected) && !selectionOptions.contains(toFullRowSelect) &&
                                 !m_options->MiscOptions().contains(toGridExtensions)))) {
        opacity = 0.5;
    } else if (node->Has(nsSelected) && !info.Ghosted) {
        mode = QIcon::Selected;
    }
    const bool state = imageInfoIndex == iiState;
    const int width = ListWidth(info.Images, state ? m_stateImagesWidth : m_imagesWidth);
    const int height = ListHeight(info.Images, state ? m_stateImagesWidth : m_imagesWidth);
    QPainter &canvas = *paintInfo.Canvas;
    const QPixmap pixmap = info.Images->Icon(info.Index).pixmap(QSize(width, height), m_paintScaleFactor, mode);
    canvas.setOpacity(opacity);
    canvas.drawPixmap(QRect(info.XPos, info.YPos, width, height), pixmap);
    canvas.setOpacity(1.0);
    // The overlay is drawn after the opacity is back at full, so it stays clear on a blended
    // image. It is scaled to the size of the image below it.
    if (overlay.Index >= 0 && overlay.Images)
        canvas.drawPixmap(QRect(info.XPos, info.YPos, width, height),
                          overlay.Images->Icon(overlay.Index).pixmap(QSize(width, height), m_paintScaleFactor));
}

TBTRect TBaseBranchlyTree::OrderedSelectionRect() const
{
    return OrderRect(m_newSelRect);
}

void TBaseBranchlyTree::PaintSelectionRectangle(QPainter &canvas, int windowOrgX, const TBTRect &selectionRect,
                                                const TBTRect &targetRect)
{
    const TBTRect r = OrderRect(selectionRect);
    // The fill is limited to the target, but the border is drawn from the whole rectangle. A row
    // in the middle of the band therefore shows just the side lines, cut off by its canvas, and no
    // seams appear between rows.
    const TBTRect inner{std::max(r.Left, targetRect.Left), std::max(r.Top, targetRect.Top),
                        std::min(r.Right, targetRect.Right), std::min(r.Bottom, targetRect.Bottom)};
    if (inner.IsEmpty())
        return;
    if (m_drawSelectionMode == smBlendedRectangle || m_options->PaintOptions().contains(toThemeAware)) {
        QColor blend = m_colors->GetColor(TBTColors::SelectionRectangleBlendColor).resolve(palette());
        blend.setAlpha(m_selectionBlendFactor);
        canvas.fillRect(inner.toQRect(), blend);
        canvas.setPen(m_colors->GetColor(TBTColors::SelectionRectangleBorderColor).resolve(palette()));
        canvas.setBrush(Qt::NoBrush);
        // With a pen one pixel wide, drawRect reaches one pixel beyond the given size, so the size
        // is reduced by 1.
        canvas.drawRect(QRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1));
    } else {
        DrawFocusRect(canvas, r);
    }
}

void TBaseBranchlyTree::DrawFocusRect(QPainter &canvas, const TBTRect &r)
{
    if (r.IsEmpty())
        return;
    // Alternating black and white dots, like the system's focus rectangle.
    if (m_focusBrush.style() == Qt::NoBrush) {
        QImage pattern(2, 2, QImage::Format_ARGB32_Premultiplied);
        pattern.fill(Qt::white);
        pattern.setPixelColor(0, 0, Qt::black);
        pattern.setPixelColor(1, 1, Qt::black);
        m_focusBrush = QBrush(pattern);
    }
    // Right and Bottom lie just outside the rectangle, so the last row and column of dots are at
    // Bottom - 1 and Right - 1.
    canvas.fillRect(QRect(r.Left, r.Top, r.Width(), 1), m_focusBrush);
    canvas.fillRect(QRect(r.Left, r.Bottom - 1, r.Width(), 1), m_focusBrush);
    canvas.fillRect(QRect(r.Left, r.Top, 1, r.Height()), m_focusBrush);
    canvas.fillRect(QRect(r.Right - 1, r.Top, 1, r.Height()), m_focusBrush);
}

// Fills the row before its cells are painted. The event before erasing may choose another colour
// or action, and the striping steps in just where it left the colour alone.
void TBaseBranchlyTree::PaintItemBackground(TBTPaintInfo &paintInfo, const TBTRect &rowRect)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    const QColor background = m_colors->BackgroundColor();
    const TBTColor start = TBTColor::fromRgb(background.rgba());
    TBTColor colour = start;
    TItemEraseAction action = eaDefault;
    DoBeforeItemErase(canvas, node, rowRect, colour, action);
    if (colour == start) {
        const TBTColor odd = m_colors->GetColor(TBTColors::OddRowColor);
        const TBTColor even = m_colors->GetColor(TBTColors::EvenRowColor);
        if (!odd.IsNone() || !even.IsNone()) {
            PBranchlyNode top = node;
            // Stripes go by top-level node, so a whole subtree shares one colour instead of
            // alternating row by row.
            while (top->Parent != m_root)
                top = top->Parent;
            // The index counts from 0 and the colour names from 1: the first visible top-level
            // node has index 0 and takes the odd colour.
            const TBTColor stripe = GetRootIndex(top) % 2 == 0 ? odd : even;
            // With one of the two stripe colours unset, its rows keep the normal background.
            if (!stripe.IsNone())
                colour = stripe;
        }
    }
    const QColor fill = colour.IsNone() ? background : colour.resolve(palette());
    switch (action) {
    // With eaNone nothing is filled, so the row shows what was drawn on the canvas before this
    // point.
    case eaNone:
        break;
    case eaColor:
        canvas.fillRect(rowRect.toQRect(), fill);
        break;
    case eaDefault: {
        canvas.fillRect(rowRect.toQRect(), fill);
        // With full-row selection the bar is drawn here in one piece across the row. The blended
        // variant is left to PrepareCell, which lays it over the cells.
        if (paintInfo.PaintOptions.contains(poDrawSelection) &&
            m_options->SelectionOptions().contains(toFullRowSelect) && node->Has(nsSelected) &&
            !m_options->PaintOptions().contains(toUseBlendedSelection)) {
            TBTRect bar = rowRect;
            if (m_options->PaintOptions().contains(toShowHorzGridLines))
                bar.Bottom -= 1; // the grid line's pixel row keeps the row colour
            const bool focused = IsTreeFocused() || m_options->PaintOptions().contains(toPopupMode);
            PaintSelectionBar(canvas, bar,
                              m_colors->GetColor(focused ? TBTColors::FocusedSelectionColor
                                                         : TBTColors::UnfocusedSelectionColor),
                              m_colors->GetColor(focused ? TBTColors::FocusedSelectionBorderColor
                                                         : TBTColors::UnfocusedSelectionBorderColor));
        }
        break;
    }
    }
    // Called for each action, also when the row was not filled at all.
    DoAfterItemErase(canvas, node, rowRect);
}

void TBaseBranchlyTree::PaintSelectionBar(QPainter &canvas, const TBTRect &r, TBTColor brush, TBTColor border)
{
    if (r.IsEmpty())
        return;
    const QColor fill = brush.resolve(palette());
    const QColor frame = border.resolve(palette());
    const int radius = int(m_selectionCurveRadius);
    // Without rounding the bar is plain rectangles, and a frame of the same colour as the fill is
    // left out.
    if (radius <= 0) {
        canvas.fillRect(r.toQRect(), fill);
        if (frame.isValid() && frame != fill) {
            canvas.setPen(frame);
            canvas.setBrush(Qt::NoBrush);
            canvas.drawRect(QRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1));
        }
        return;
    }
    // Antialiasing is wanted for the curves alone; restoring the painter keeps the row's other
    // lines sharp.
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, true);
    canvas.setPen(frame.isValid() ? QPen(frame) : QPen(Qt::NoPen));
    canvas.setBrush(fill);
    // The half pixel puts the outline on pixel centres, so its straight sides stay one pixel wide
    // despite antialiasing.
    canvas.drawRoundedRect(QRectF(r.Left + 0.5, r.Top + 0.5, r.Width() - 1, r.Height() - 1), radius, radius);
    canvas.restore();
}

// Paints what lies under the cell's content: the column colour, then whatever DoBeforeCellPaint
// adds, then the selection or drop-target bar and the focus rectangle. PaintCell calls it after
// taking margin, indentation and images off ContentRect.
void TBaseBranchlyTree::PrepareCell(TBTPaintInfo &paintInfo, int windowOrgX, int maxWidth)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    if (paintInfo.PaintOptions.contains(poColumnColor)) {
        if (TBranchlyTreeColumn *column = m_header->Columns().Items(paintInfo.Column))
            canvas.fillRect(paintInfo.CellRect.toQRect(), column->Color.resolve(palette()));
    }
    DoBeforeCellPaint(canvas, node, paintInfo.Column, cpmPaint, paintInfo.CellRect, paintInfo.ContentRect);
    const TBTSelectionOptions selectionOptions = m_options->SelectionOptions();
    const bool fullRow = selectionOptions.contains(toFullRowSelect);
    const bool gridExtensions = m_options->MiscOptions().contains(toGridExtensions);
    TBTRect inner = paintInfo.ContentRect;
    // The selection should hug the text, so the rectangle shrinks to the node's width at the side
    // given by the alignment. Centred in 100 to 200 with a width of 40, it becomes 130 to 170.
    // Grid extensions keep the full width.
    if (!gridExtensions && paintInfo.NodeWidth < inner.Width()) {
        switch (paintInfo.Alignment) {
        case taLeftJustify:
            inner.Right = inner.Left + paintInfo.NodeWidth;
            break;
        case taRightJustify:
            inner.Left = inner.Right - paintInfo.NodeWidth;
            break;
        case taCenter:
            inner.Left = (inner.Left + inner.Right - paintInfo.NodeWidth) / 2;
            inner.Right = inner.Left + paintInfo.NodeWidth;
            break;
        }
    }
    const bool focusedColumn = paintInfo.Column == m_focusedColumn;
    // A tree used as a popup shows the focused colours even without the keyboard focus.
    const bool focused = IsTreeFocused() || m_options->PaintOptions().contains(toPopupMode);
    if ((focusedColumn || fullRow) && paintInfo.PaintOptions.contains(poDrawSelection)) {
        // A drop target gets its own colours if the drop would land on the node. With another drop
        // mode it does so just when the node is selected.
        const bool dropTarget = node == m_dropTargetNode && (m_lastDropMode == dmOnNode || node->Has(nsSelected));
        if (dropTarget || node->Has(nsSelected)) {
            TBTColor brush, border;
            if (dropTarget) {
                brush = m_colors->GetColor(TBTColors::DropTargetColor);
                border = m_colors->GetColor(TBTColors::DropTargetBorderColor);
            } else if (focused) {
                brush = m_colors->GetColor(TBTColors::FocusedSelectionColor);
                border = m_colors->GetColor(TBTColors::FocusedSelectionBorderColor);
            } else {
                brush = m_colors->GetColor(TBTColors::UnfocusedSelectionColor);
                border = m_colors->GetColor(TBTColors::UnfocusedSelectionBorderColor);
            }
            TBTRect r = (gridExtensions || fullRow) ? paintInfo.CellRect : inner;
            if (!r.IsEmpty()) {
                if (m_options->PaintOptions().contains(toUseBlendedSelection)) {
                    // The bar is cut to the visible part of the window; this may leave it empty,
                    // hence the second test before filling.
                    r.Left = std::max(r.Left, 0);
                    r.Right = std::min(r.Right, maxWidth);
                    QColor blend = brush.resolve(palette());
                    blend.setAlpha(m_selectionBlendFactor);
                    if (!r.IsEmpty())
                        canvas.fillRect(r.toQRect(), blend);
                } else if (!(fullRow && paintInfo.Column < 0)) {
                    // Full-row bars of a tree without columns come with the row's erase.
                    PaintSelectionBar(canvas, r, brush, border);
                }
            }
        }
    }
    // The focus rectangle belongs to a single cell, that of the focused column in the focused
    // node, even with full-row selection.
    if ((focusedColumn || fullRow) && paintInfo.PaintOptions.contains(poDrawFocusRect) && focused &&
        node == m_focusedNode && focusedColumn)
        DrawFocusRect(canvas, gridExtensions ? paintInfo.CellRect : inner);
    (void)windowOrgX;
}

// Paints one cell in a fixed order. ContentRect starts as the cell and loses margin, indentation
// and each image in turn, so what is left is the room for the text. Grid lines follow and shrink
// the rectangles, then the background, lines, button, images and finally the node's content.
void TBaseBranchlyTree::PaintCell(TBTPaintInfo &paintInfo, const TBTRect &window, int vAlign, int buttonX,
                                  int buttonY, int indentSize, const TLineImage &lineImage, bool showImages,
                                  bool showStateImages, bool showCheckImages)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    const bool useColumns = m_header->UseColumns();
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const TBTSelectionOptions selectionOptions = m_options->SelectionOptions();
    TBranchlyTreeColumn *column = useColumns ? m_header->Columns().Items(paintInfo.Column) : nullptr;
    // The column colour would cover the row's own background, so it is dropped for columns that
    // use the tree's colour and for rows with a full-row selection.
    if (!useColumns || (column && column->Options.contains(coParentColor)) ||
        (node->Has(nsSelected) && selectionOptions.contains(toFullRowSelect) &&
         paintInfo.PaintOptions.contains(poDrawSelection)))
        paintInfo.PaintOptions.exclude(poColumnColor);
    TColumnIndex nextNonEmpty = paintInfo.Column;
    // May widen the cell over empty neighbours. The next column to paint is passed back to
    // PaintTree through m_paintNextColumn, and it is stored before the early return below so that
    // the value is current even for a cell that is skipped.
    AdjustPaintCellRect(paintInfo, nextNonEmpty);
    m_paintNextColumn = nextNonEmpty;
    const int width = window.Width();
    if (paintInfo.CellRect.Right <= 0 || paintInfo.CellRect.Left >= width)
        return;
    // The width is needed by PrepareCell for the selection, so it is measured before anything is
    // painted.
    paintInfo.NodeWidth = DoGetNodeWidth(node, paintInfo.Column, &canvas);
    paintInfo.ContentRect = paintInfo.CellRect;
    const bool rightToLeft = paintInfo.RightToLeft;
    if (rightToLeft)
        paintInfo.ContentRect.Right -= m_margin;
    else
        paintInfo.ContentRect.Left += m_margin;
    const bool mainColumn = paintInfo.Column == NoColumn || paintInfo.Column == m_header->MainColumn();
    if (mainColumn) {
        // An indent of 18 on three levels moves the content by 54; with the fixed indent it is 18
        // on any level.
        const int indentation = paintOptions.contains(toFixedIndent) ? int(m_indent) : int(m_indent) * indentSize;
        if (rightToLeft)
            paintInfo.ContentRect.Right -= indentation;
        else
            paintInfo.ContentRect.Left += indentation;
    }
    // The paint info is used for all cells of the row, so the images of the cell before must be
    // cleared.
    for (TBTImageInfo &info : paintInfo.ImageInfo)
        info = TBTImageInfo();
    const int rowTop = paintInfo.ContentRect.Top;
    (void)rowTop;
    // The order of these three blocks is the order on screen: check box, state image, normal
    // image. The check box appears in the main column alone.
    if (mainColumn && showCheckImages) {
        const int index = GetCheckImage(node);
        if (index >= 0) {
            paintInfo.ImageInfo[iiCheck].Index = index;
            const int size = Scaled(16);
            AdjustImageBorder(m_checkImages, rightToLeft, vAlign, paintInfo.ContentRect, paintInfo.ImageInfo[iiCheck],
                              size, size);
        }
    }
    if (showStateImages) {
        TBTImageInfo &info = paintInfo.ImageInfo[iiState];
        TCustomImageList *list = DoGetImageIndex(node, ikState, paintInfo.Column, info.Ghosted, info.Index);
        // A negative index means no image, and then no space is taken either. A list returned by
        // DoGetImageIndex replaces the tree's own.
        if (info.Index >= 0) {
            list = list ? list : m_stateImages;
            AdjustImageBorder(list, rightToLeft, vAlign, paintInfo.ContentRect, info,
                              ListWidth(list, m_stateImagesWidth), ListHeight(list, m_stateImagesWidth));
        }
    }
    if (showImages) {
        TBTImageInfo &info = paintInfo.ImageInfo[iiNormal];
        TCustomImageList *list = DoGetImageIndex(node, node->Has(nsSelected) ? ikSelected : ikNormal,
                                                 paintInfo.Column, info.Ghosted, info.Index);
        if (info.Index >= 0) {
            list = list ? list : m_images;
            AdjustImageBorder(list, rightToLeft, vAlign, paintInfo.ContentRect, info, ListWidth(list, m_imagesWidth),
                              ListHeight(list, m_imagesWidth));
        }
    }
    // With columns, long content must not run into the next cell. PaintTree sets the clip back to
    // the whole row after each cell.
    if (useColumns)
        canvas.setClipRect(paintInfo.CellRect.toQRect());
    if (paintInfo.PaintOptions.contains(poGridLines) && paintOptions.contains(toShowHorzGridLines)) {
        m_lineColour = m_colors->GetColor(TBTColors::GridLineColor).resolve(palette());
        int left = paintInfo.CellRect.Left, right = paintInfo.CellRect.Right - 1;
        // In band mode the indentation draws its own closing lines, so the grid line begins where
        // the content does.
        if (mainColumn && m_lineMode == lmBands) {
            const int indentation = int(m_indent) * indentSize;
            if (rightToLeft)
                right -= indentation;
            else
                left += indentation;
        }
        DrawDottedHLine(paintInfo, left, right, paintInfo.CellRect.Bottom - 1);
        // Both rectangles give up the line's pixel row, so that the background and selection
        // painted afterwards do not cover it.
        paintInfo.CellRect.Bottom -= 1;
        paintInfo.ContentRect.Bottom -= 1;
    }
    if (useColumns && column && paintInfo.PaintOptions.contains(poGridLines) &&
        paintOptions.contains(toShowVertGridLines)) {
        // The vertical line is left out after a last column that resizes itself and where the cell
        // ends exactly at the window's edge, unless the column is fixed. In right-to-left cells it
        // also needs a cell that is not empty.
        const bool lastAutoResize = m_header->Options().contains(hoAutoResize) &&
                                    paintInfo.Column == m_header->Columns().GetLastVisibleColumn();
        const bool atWindowEdge = paintInfo.CellRect.Right == width && !column->Options.contains(coFixed);
        if (!lastAutoResize && !atWindowEdge && (!rightToLeft || !ColumnIsEmpty(node, paintInfo.Column))) {
            m_lineColour = m_colors->GetColor(TBTColors::GridLineColor).resolve(palette());
            // The dotted line has transparent gaps. In a full-row selection they are filled with
            // the selection's colour first, so that the bar does not look interrupted.
            if (node->Has(nsSelected) && paintInfo.PaintOptions.contains(poDrawSelection) &&
                selectionOptions.contains(toFullRowSelect) && !paintOptions.contains(toUseBlendedSelection))
                canvas.fillRect(QRect(paintInfo.CellRect.Right - 1, paintInfo.CellRect.Top, 1,
                                      paintInfo.CellRect.Height()),
                                m_colors->GetColor(IsTreeFocused() ? TBTColors::FocusedSelectionColor
                                                                   : TBTColors::UnfocusedSelectionColor)
                                    .resolve(palette()));
            DrawDottedVLine(paintInfo, paintInfo.CellRect.Top, paintInfo.CellRect.Bottom - 1,
                            paintInfo.CellRect.Right - 1);
            paintInfo.CellRect.Right -= 1;
            paintInfo.ContentRect.Right -= 1;
        }
    }
    PrepareCell(paintInfo, window.Left, width);
    if (mainColumn) {
        if (paintOptions.contains(toShowTreeLines))
            PaintTreeLines(paintInfo, vAlign, indentSize, lineImage);
        // A button needs an indent cell to stand in, so a top-level node without the root level
        // has none. With toAutoHideButtons it also disappears when all children are hidden.
        if (paintOptions.contains(toShowButtons) && node->Has(nsHasChildren) && indentSize > 0 &&
            !(node->Has(nsAllChildrenHidden) && m_options->AutoOptions().contains(toAutoHideButtons)))
            PaintNodeButton(canvas, node, paintInfo.Column, paintInfo.CellRect, buttonX, buttonY, rightToLeft);
        PaintCheckImage(canvas, paintInfo.ImageInfo[iiCheck], node->Has(nsSelected));
    }
    PaintImage(paintInfo, iiState, false);
    // The normal image alone asks for an overlay.
    PaintImage(paintInfo, iiNormal, true);
    DoPaintNode(paintInfo);
    DoAfterCellPaint(canvas, node, paintInfo.Column, paintInfo.CellRect);
}

// Paints the part of the tree given by window, in tree coordinates, at target on the canvas. Each
// row is composed in an off-screen image and copied over; the space below the last row is filled
// at the end. Rows advance y on the canvas and rowTop in the tree by the same amount.
void TBaseBranchlyTree::PaintTree(QPainter &targetCanvas, const TBTRect &window, QPoint target,
                                  TBTInternalPaintOptions paintOptions)
{
    // Keeps a paint request that arrives from within a paint event handler from starting a second
    // run.
    if (HasState(tsPainting))
        return;
    DoStateChange({tsPainting});
    struct Leave
    {
        TBaseBranchlyTree *tree;
        ~Leave() { tree->DoStateChange({}, {tsPainting}); }
    } leave{this};
    DoBeforePaint(targetCanvas);
    targetCanvas.setFont(font());
    const int width = window.Width();
    const int bottom = target.y() + window.Height();
    const TBTPaintOptions treeOptions = m_options->PaintOptions();
    const bool focused = IsTreeFocused();
    // Hiding is done by removing the option once, so the methods called below need no test of
    // their own.
    if (treeOptions.contains(toAlwaysHideSelection) || (treeOptions.contains(toHideSelection) && !focused))
        paintOptions.exclude(poDrawSelection);
    if (treeOptions.contains(toHideFocusRect))
        paintOptions.exclude(poDrawFocusRect);
    const bool showImages = m_images != nullptr;
    const bool showStateImages = m_stateImages != nullptr;
    const bool showCheckImages = m_options->MiscOptions().contains(toCheckSupport) &&
                                 (m_checkImages || m_checkImageKind == ckSystem);
    const TBTRect selection = OrderedSelectionRect();
    // The band is shown while the left button is really down, which hides a leftover rectangle
    // when the states outlive the press.
    const bool drawSelection = (HasState(tsDrawSelPending) || HasState(tsDrawSelecting)) && !selection.IsEmpty() &&
                               (QGuiApplication::mouseButtons() & Qt::LeftButton);
    const bool useColumns = m_header->UseColumns();
    const bool childrenAbove = treeOptions.contains(toChildrenAbove);
    const bool rightToLeftTree = layoutDirection() == Qt::RightToLeft;
    const int buttonSize = GetNodeButtonSize();
    const int indent = int(m_indent);

    int rowTop = 0; // tree coordinates
    PBranchlyNode node = width > 0 ? GetNodeAt(0, window.Top, false, rowTop) : nullptr;
    if (!node)
        rowTop = window.Top;
    // The first row usually starts above the window. With the window at 130, the row at 120 and
    // the target at 24, it is drawn from 14.
    int y = target.y() + rowTop - window.Top;
    if (node) {
        // One image serves all rows and is replaced by a larger one when a taller row comes. It
        // may therefore still hold the row before, and each row has to cover its own area.
        QImage rowImage(width, std::max<int>(int(m_defaultNodeHeight), 1), QImage::Format_ARGB32_Premultiplied);
        TLineImage lineImage;
        TBTPaintInfo paintInfo;
        for (;;) {
            int selectedAncestors = DetermineLineImage(node, lineImage);
            const int indentSize = int(lineImage.size());
            const int buttonIndent = treeOptions.contains(toFixedIndent) ? 0 : indentSize - 1;
            // Centres the button in the last indent cell. Three levels of 18 with a button of 9
            // give 2 * 18 + 4 + 1 = 41.
            const int buttonX = buttonIndent * indent + int(std::nearbyint((indent - buttonSize) * 0.5)) + 1;
            if (!node->Has(nsInitialized))
                InitNode(node);
            if (node->Has(nsSelected) && !childrenAbove)
                ++selectedAncestors;
            // Measuring may change the height, so it comes before NodeHeight is read.
            MeasureItemHeight(&targetCanvas, node);
            const int rowHeight = node->NodeHeight;
            // A row left out because just selected nodes are wanted still advances y below, which
            // keeps the other rows in place.
            if (rowHeight > 0 && !(paintOptions.contains(poSelectedOnly) && selectedAncestors == 0)) {
                if (rowImage.height() < rowHeight)
                    rowImage = QImage(width, rowHeight, QImage::Format_ARGB32_Premultiplied);
                QPainter canvas(&rowImage);
                canvas.setFont(font());
                canvas.setRenderHint(QPainter::Antialiasing, false);
                // Starts from fresh values, because painting a cell changes options and rectangles
                // in this structure.
                paintInfo = TBTPaintInfo();
                paintInfo.Canvas = &canvas;
                paintInfo.Node = node;
                paintInfo.PaintOptions = paintOptions;
                // The dot pattern repeats every two pixels, so the parity of the row's place in
                // the tree is all that is needed to continue it. A row at 21 gets an origin of 1.
                paintInfo.BrushOrigin = QPoint(window.Left & 1, rowTop & 1);
                const int vAlign = NodeVerticalAnchor(node, rowHeight, showImages || showStateImages);
                const int buttonY = vAlign - buttonSize / 2 - (buttonSize % 2);
                const TBTRect rowRect{0, 0, width, rowHeight};
                canvas.setClipRect(rowRect.toQRect());
                // A true result means the row is finished already: background, cells, the event
                // after painting and the drop mark are skipped. The selection band is still drawn
                // over it.
                if (!DoBeforeItemPaint(canvas, node, rowRect)) {
                    PaintItemBackground(paintInfo, rowRect);
                    if (!useColumns) {
                        paintInfo.Column = NoColumn;
                        paintInfo.Position = 0;
                        paintInfo.Alignment = m_alignment;
                        paintInfo.RightToLeft = rightToLeftTree;
                        // Without columns one cell spans the whole range, or the client area if
                        // that is wider. It starts left of the image by the amount scrolled.
                        paintInfo.CellRect = TBTRect{-window.Left, 0, std::max(m_rangeX, GetClientWidth()) - window.Left,
                                                     rowHeight};
                        PaintCell(paintInfo, window, vAlign, buttonX, buttonY, indentSize, lineImage, showImages,
                                  showStateImages, showCheckImages);
                        canvas.setClipRect(rowRect.toQRect());
                    } else {
                        TBranchlyTreeColumns &columns = m_header->Columns();
                        for (TColumnIndex c = columns.GetFirstVisibleColumn(), next; c >= 0; c = next) {
                            // Determined before the tests below, since a skipped column goes on
                            // with this value.
                            next = columns.GetNextVisibleColumn(c);
                            TBranchlyTreeColumn *column = columns.Items(c);
                            const int left = column->Left - window.Left;
                            // Columns are visited from left to right, so the first one beyond the
                            // right edge ends the row.
                            if (left >= width)
                                break;
                            if (left + column->Width <= 0)
                                continue;
                            if (paintOptions.contains(poMainOnly) && c != m_header->MainColumn())
                                continue;
                            paintInfo.Column = c;
                            paintInfo.Position = int(column->Position);
                            paintInfo.Alignment = column->Alignment;
                            paintInfo.RightToLeft = column->UseRightToLeftReading();
                            // Left and right change places for right-to-left columns, while
                            // centred text stays centred.
                            if (paintInfo.RightToLeft && paintInfo.Alignment != taCenter)
                                paintInfo.Alignment = paintInfo.Alignment == taLeftJustify ? taRightJustify : taLeftJustify;
                            // PaintCell removes the column colour for some cells, so the full set
                            // is restored for each column.
                            paintInfo.PaintOptions = paintOptions;
                            paintInfo.CellRect = TBTRect{left, 0, left + column->Width, rowHeight};
                            PaintCell(paintInfo, window, vAlign, buttonX, buttonY, indentSize, lineImage, showImages,
                                      showStateImages, showCheckImages);
                            canvas.setClipRect(rowRect.toQRect());
                            // A cell spanning empty neighbours covers them.
                            if (m_paintNextColumn != c)
                                next = m_paintNextColumn;
                        }
                    }
                    DoAfterItemPaint(canvas, node, rowRect);
                    if (node == m_dropTargetNode && treeOptions.contains(toShowDropmark) &&
                        paintOptions.contains(poDrawDropMark))
                        DoPaintDropMark(canvas, node, rowRect, m_lastDropMode);
                }
                if (drawSelection) {
                    // Moves the band from tree to row coordinates: a band starting at 100 begins
                    // at -20 in a row whose top is 120.
                    const TBTRect rowSelection{selection.Left - window.Left, selection.Top - rowTop,
                                               selection.Right - window.Left, selection.Bottom - rowTop};
                    PaintSelectionRectangle(canvas, window.Left, rowSelection, rowRect);
                }
                // The painter must let go of the image before the image is drawn elsewhere, and
                // before it can be replaced for the next row.
                canvas.end();
                targetCanvas.drawImage(QPoint(target.x(), y), rowImage, QRect(0, 0, width, rowHeight));
            }
            y += rowHeight;
            rowTop += rowHeight;
            if (y >= bottom)
                break;
            // The next row is initialised only when it will be painted.
            node = GetNextVisible(node, true);
            if (!node)
                break;
        }
    }
    if (y < bottom) {
        // What is left between the last row and the lower edge of the window, in canvas
        // coordinates. With no rows at all this is the whole window.
        const TBTRect area{target.x(), y, target.x() + width, bottom};
        // A true result means that the background has been painted already, and the fill, the grid
        // lines and the band below are all left out.
        if (!DoPaintBackground(targetCanvas, area)) {
            const QColor background = m_colors->BackgroundColor();
            if (useColumns) {
                TBranchlyTreeColumns &columns = m_header->Columns();
                int right = area.Left;
                m_lineColour = m_colors->GetColor(TBTColors::GridLineColor).resolve(palette());
                TBTPaintInfo lineInfo;
                lineInfo.Canvas = &targetCanvas;
                lineInfo.BrushOrigin = QPoint(window.Left & 1, (rowTop - y) & 1);
                for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0; c = columns.GetNextVisibleColumn(c)) {
                    TBranchlyTreeColumn *column = columns.Items(c);
                    const int left = target.x() + column->Left - window.Left;
                    // Columns continue with their own colour under the last row, except those that
                    // follow the tree's colour.
                    const QColor fill = column->Options.contains(coParentColor) ? background
                                                                                 : column->Color.resolve(palette());
                    targetCanvas.fillRect(QRect(left, area.Top, column->Width, area.Height()), fill);
                    right = left + column->Width;
                    if (paintOptions.contains(poGridLines) && treeOptions.contains(toShowVertGridLines) &&
                        treeOptions.contains(toFullVertGridLines) &&
                        !(m_header->Options().contains(hoAutoResize) && c == columns.GetLastVisibleColumn()))
                        DrawDottedVLine(lineInfo, area.Top, area.Bottom - 1, right - 1);
                }
                // The strip to the right of the last column belongs to no column and takes the
                // tree's background.
                if (right < area.Right)
                    targetCanvas.fillRect(QRect(right, area.Top, area.Right - right, area.Height()), background);
            } else {
                targetCanvas.fillRect(area.toQRect(), background);
            }
            if (drawSelection) {
                // The difference y - rowTop turns tree positions into canvas positions, so the
                // band joins the part drawn over the rows.
                const TBTRect below{selection.Left - window.Left + target.x(), selection.Top - rowTop + y,
                                    selection.Right - window.Left + target.x(), selection.Bottom - rowTop + y};
                PaintSelectionRectangle(targetCanvas, window.Left, below, area);
            }
        }
    }
    // The message depends on the root having no children; a tree whose nodes are all hidden does
    // not show it.
    if (m_root->ChildCount == 0 && !m_emptyListMessage.isEmpty()) {
        targetCanvas.save();
        targetCanvas.setFont(font());
        targetCanvas.setPen(clGrayText.resolve(palette()));
        targetCanvas.setBackgroundMode(Qt::TransparentMode);
        // The painter's clip is switched off so that it does not cut the text, which is centred in
        // the window. The restore afterwards brings the clip back.
        targetCanvas.setClipping(false);
        targetCanvas.drawText(QRect(target.x(), target.y(), width, window.Height()),
                              Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, m_emptyListMessage);
        targetCanvas.restore();
    }
    DoAfterPaint(targetCanvas);
}

// Walks the visible nodes and returns the widest need of the column: margin, indentation, check
// box, images and text. With useBranchlyColumnWidth it looks just at the rows in or next to the
// window instead of the whole tree.
int TBaseBranchlyTree::GetMaxColumnWidth(TColumnIndex column, bool useBranchlyColumnWidth)
{
    TBranchlyTreeColumn *col = m_header->Columns().Items(column);
    // After a cancelled operation the column keeps its present width, or 0 if there is no such
    // column.
    if (OperationCanceled())
        return col ? col->Width : 0;
    StartOperation(okGetMaxColumnWidth);
    // Ends the operation on every way out, so that start and end stay paired even if a handler
    // throws.
    struct End
    {
        TBaseBranchlyTree *tree;
        ~End() { tree->EndOperation(okGetMaxColumnWidth); }
    } end{this};
    if (OnBeforeGetMaxColumnWidth)
        OnBeforeGetMaxColumnWidth(m_header.get(), column, useBranchlyColumnWidth);
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const bool mainColumn = column == NoColumn || column == m_header->MainColumn() || !m_header->UseColumns();
    PBranchlyNode node;
    PBranchlyNode stop = nullptr;
    if (useBranchlyColumnWidth) {
        int top = 0;
        node = GetNodeAt(0, 0, true, top);
        int y = top;
        PBranchlyNode run = node;
        while (run && y < GetClientHeight()) {
            y += run->NodeHeight;
            run = GetNextVisible(run, true);
        }
        // The end mark is one row past the first row outside the window. In a window of 100 with
        // rows of 30 starting at 0, four rows fill it, the fifth is measured as well and the sixth
        // stops the loop.
        stop = run ? GetNextVisible(run, true) : nullptr;
    } else {
        node = GetFirstVisible(nullptr, true);
    }
    int offset = m_margin;
    if (mainColumn && node) {
        if (paintOptions.contains(toFixedIndent))
            offset += int(m_indent);
        else
            offset += int((GetNodeLevel(node) + (paintOptions.contains(toShowRoot) ? 1 : 0)) * m_indent);
    }
    const bool checks = mainColumn && m_options->MiscOptions().contains(toCheckSupport) &&
                        (m_checkImages || m_checkImageKind == ckSystem);
    // Once a node with an image has been met, later nodes without one are given the same space.
    bool withImage = false;
    int result = 0;
    PBranchlyNode previous = node;
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter canvas(&scratch);
    canvas.setFont(font());
    while (node && node != stop) {
        if (mainColumn && !paintOptions.contains(toFixedIndent) && previous != node)
            offset += CountLevelDifference(previous, node) * int(m_indent);
        int width = offset;
        if (checks && node->CheckType != ctNone)
            width += Scaled(16) + 2;
        bool ghosted = false;
        int index = -1;
        if (m_images) {
            DoGetImageIndex(node, ikNormal, column, ghosted, index);
            if (index >= 0)
                withImage = true;
            if (withImage)
                width += ListWidth(m_images, m_imagesWidth) + 2;
        }
        index = -1;
        if (m_stateImages) {
            DoGetImageIndex(node, ikState, column, ghosted, index);
            if (index >= 0)
                width += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
        }
        width += DoGetNodeWidth(node, column, &canvas) + DoGetNodeExtraWidth(node, column, &canvas);
        // The extra margin is asked for when a handler for OnBeforeCellPaint exists, since such a
        // handler may reserve room in the cell.
        if (OnBeforeCellPaint)
            width += DoGetCellContentMargin(node, column, 0, &canvas).x();
        result = std::max(result, width);
        previous = node;
        node = GetNextVisible(node, true);
    }
    // PaintCell takes one pixel off the cell for the vertical grid line, which is added here so
    // that the text still fits.
    if (paintOptions.contains(toShowVertGridLines))
        ++result;
    if (OnAfterGetMaxColumnWidth)
        OnAfterGetMaxColumnWidth(m_header.get(), column, result);
    return result;
}

// ===========================================================================
// The window's paint handler

bool TBaseBranchlyTree::viewportEvent(QEvent *event)
{
    // The header sees the window's mouse messages first.
    if (m_header) {
        // A message the header has handled goes no further. Otherwise the tree's own handler gets
        // it, and what is left goes to the base class.
        bool handled = false;
        RunTreeGuarded([&] { handled = m_header->HandleMessage(event); });
        if (handled)
            return true;
    }
    if (HandleViewportEvent(event))
        return true;
    // The scroll bars depend on the size of the viewport, so they are brought up to date before
    // the base class handles the resize.
    if (event->type() == QEvent::Resize)
        RunTreeGuarded([&] { UpdateScrollBars(true); });
    return QAbstractScrollArea::viewportEvent(event);
}

void TBaseBranchlyTree::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    // During AnimateToggle the prepared frame stands in for the tree, whose nodes are not touched
    // at all here.
    if (!m_animationFrame.isNull()) {
        painter.drawImage(0, 0, m_animationFrame);
        return;
    }
    RunTreeGuarded([&] {
        // Taken anew for each paint, since the window may have moved to another screen. PaintImage
        // and PaintCheckImage use it to pick sharp pictures.
        m_paintScaleFactor = std::max(1.0, viewport()->devicePixelRatioF());
        m_renderer->DevicePixelRatio = m_paintScaleFactor;
        m_renderer->Dark = IsDarkBackground(palette());
        const QRect update = event->rect();
        if (update.isEmpty())
            return;
        const bool useColumns = m_header->UseColumns();
        const int rtlOffset =
            (useColumns && layoutDirection() == Qt::RightToLeft) ? ComputeRTLOffset() : 0;
        const int fixedWidth = useColumns ? m_header->Columns().GetVisibleFixedWidth() : 0;
        const int headerHeight = HeaderHeightShown();
        // Turns a viewport rectangle into tree coordinates and paints it. With a header of 24 and
        // a vertical offset of -50, an area from 0 to 100 is moved to start at 24 and shows the
        // tree from 50 to 126. An area starting at 60 shows it from 60 - 24 + 50 = 86.
        const auto pass = [&](TBTRect window, QPoint target, int shiftX) {
            if (headerHeight > 0) {
                if (target.y() < headerHeight) {
                    target.setY(headerHeight);
                    window.Top = 0;
                } else {
                    window.Top -= headerHeight;
                }
                window.Bottom -= headerHeight;
            }
            window.Left += shiftX;
            window.Right += shiftX;
            window.Top -= m_offsetY;
            window.Bottom -= m_offsetY;
            // An area that lies entirely under the header ends up empty here and is not painted.
            if (!window.IsEmpty())
                PaintTree(painter, window, target, DefaultPaintTreeOptions);
        };
        if (headerHeight > 0) {
            const QRect headerRect(0, 0, viewport()->width(), headerHeight);
            if (headerRect.intersects(update)) {
                m_header->PaintHeader(painter, TBTRect::fromQRect(headerRect), -m_effectiveOffsetX);
                // The first row may begin above the rows' area, so the header just painted is cut
                // out of the clip to keep rows from covering it.
                painter.setClipRegion(QRegion(update).subtracted(headerRect));
            }
        }
        // Without fixed columns a single pass over the changed area is enough.
        if (fixedWidth == 0) {
            pass(TBTRect::fromQRect(update), update.topLeft(), m_effectiveOffsetX - rtlOffset);
        } else {
            // Takes the full width and just the height of the changed area. QRect counts its
            // bottom row as inside, hence the 1 added.
            const TBTRect client{0, update.top(), viewport()->width(), update.bottom() + 1};
            // Fixed columns do not scroll sideways, so they get a pass without a shift and the
            // rest a second one. With a fixed width of 120 in a viewport of 400, the passes cover
            // 0 to 120 and 120 to 400. The second is left out if the fixed columns fill the
            // window.
            pass(TBTRect{0, client.Top, std::min(fixedWidth, client.Right), client.Bottom}, QPoint(0, client.Top), 0);
            if (fixedWidth < client.Right)
                pass(TBTRect{fixedWidth, client.Top, client.Right, client.Bottom}, QPoint(fixedWidth, client.Top),
                     m_effectiveOffsetX - rtlOffset);
        }
    });
}

} // namespace flowtally
