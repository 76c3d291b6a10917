// The tree control: the header row, its fixed-area constraints and its mouse
// handling (clicks, column drag and drop, border and height tracking).

#include "tree/BranchlyTree.Core.Private.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QToolTip>

#include <algorithm>
#include <cstdlib>

namespace flowtally {

// ===========================================================================
// Header

// Shows the drag cursor on the tree's window while a column is dragged and
// puts the window's own cursor back when it goes (drop, Escape, focus loss,
// destruction of the header).
class TBTHeader::TDragCursorGuard
{
public:
    // The cursor is swapped for the lifetime of the guard: the constructor stores what the
    // destructor needs to put the old state back.
    TDragCursorGuard(QWidget *widget, Qt::CursorShape shape) : m_widget(widget)
    {
        // Read before setCursor, which sets this same attribute. QWidget::cursor() also returns an
        // inherited cursor, so the attribute is the one way to tell an own cursor from the
        // parent's.
        m_hadCursor = widget->testAttribute(Qt::WA_SetCursor);
        m_old = widget->cursor();
        widget->setCursor(shape);
    }
    ~TDragCursorGuard()
    {
        // The QPointer turns null when the widget dies before the guard; there is then nothing
        // left to restore.
        if (!m_widget)
            return;
        // An inherited cursor is removed with unsetCursor rather than written back, so the widget
        // goes on following its parent's cursor.
        if (m_hadCursor)
            m_widget->setCursor(m_old);
        else
            m_widget->unsetCursor();
    }

private:
    QPointer<QWidget> m_widget;
    QCursor m_old;
    bool m_hadCursor = false;
};

// Without an owner the sizes stay at the unscaled 25 and 10. m_defaultHeight copies m_height, so
// m_height has to be declared, and thereby initialised, before it.
TBTHeader::TBTHeader(TBaseBranchlyTree *owner)
    : m_owner(owner), m_height(owner ? owner->Scaled(25) : 25), m_defaultHeight(m_height),
      m_minHeight(owner ? owner->Scaled(10) : 10), m_columns(std::make_unique<TBranchlyTreeColumns>(this))
{
    if (owner) {
        m_font = owner->font();
        // Hot tracking of the header cells needs moves without a button.
        owner->viewport()->setMouseTracking(true);
    }
}

TBTHeader::~TBTHeader()
{
    // Runs before the members are destroyed, so the viewport has its own cursor back while the
    // rest of the header still exists.
    m_dragCursor.reset();
    // The connected lambda captures this but has the image list as its context object, so the
    // connection would outlive the header and call into freed memory if it were not cut here.
    QObject::disconnect(m_imageChangeLink);
    // Raised before the m_columns member is destroyed, which happens after this body ends.
    m_columns->ClearingColumns = true;
}

// Applies the pixel limits and, once the tree has a window, the percentage limits as well. Calling
// it with the current height is the way other methods reapply changed limits.
void TBTHeader::SetHeight(int value)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || !tree->HandleAllocated()) {
        // The percentages need a client height, which does not exist yet. Only the pixel limits
        // are applied, and the flag records that the rest is still due.
        m_height = std::clamp(value, m_minHeight, std::max(m_minHeight, m_maxHeight));
        m_states.include(hsNeedRecalculation);
        return;
    }
    const int c = tree->GetClientHeight();
    const int h = m_height;
    const int maxPercent = m_fixedAreaConstraints.MaxHeightPercent();
    const int minPercent = m_fixedAreaConstraints.MinHeightPercent();
    // The percentages refer to client height plus header height. With c = 475, h = 25 and a
    // maximum of 10 percent, maxPx is 500 * 10 / 100 = 50.
    const int maxPx = (c + h) * maxPercent / 100;
    const int minPx = (c + h) * minPercent / 100;
    // A percentage maximum beats the pixel minimum: with maxPx = 8 and m_minHeight = 10 the lower
    // bound drops to 8. In the same way a percentage minimum lifts an upper bound that lies below
    // it.
    const int lower = maxPercent != 0 ? std::min(maxPx, m_minHeight) : m_minHeight;
    const int upper = (minPercent != 0 && m_maxHeight < minPx) ? minPx : m_maxHeight;
    int v = std::min(std::max(value, lower), upper);
    if (minPercent != 0)
        v = std::max(v, minPx);
    // Applied last, so the percentage maximum wins if it conflicts with the percentage minimum.
    if (maxPercent != 0)
        v = std::min(v, maxPx);
    if (v == m_height)
        return;
    m_height = v;
    // ApplyFixedAreaConstraints sets hsRecalculating around its call and runs RecalculateHeader
    // itself, so it is not done twice.
    if (!tree->IsLoading() && !m_states.contains(hsRecalculating))
        RecalculateHeader();
    tree->Invalidate();
}

// A header that still has the default height follows the new default, while one that was resized
// keeps its height. The comparison therefore has to come before m_defaultHeight is overwritten.
void TBTHeader::SetDefaultHeight(int value)
{
    value = std::clamp(value, m_minHeight, std::max(m_minHeight, m_maxHeight));
    if (m_height == m_defaultHeight)
        SetHeight(value);
    m_defaultHeight = value;
}

void TBTHeader::SetMinHeight(int value)
{
    // Kept between 0 and m_maxHeight, so the minimum yields when the two limits would cross.
    // SetMaxHeight does the reverse and never goes below the minimum.
    m_minHeight = std::min(std::max(value, 0), m_maxHeight);
    SetHeight(m_height);
}

void TBTHeader::SetMaxHeight(int value)
{
    m_maxHeight = std::max(value, m_minHeight);
    SetHeight(m_height);
}

void TBTHeader::SetOptions(TBTHeaderOptions value)
{
    // The old set is kept because the steps below react to options that were switched, not to
    // those that merely are on.
    const TBTHeaderOptions old = m_options;
    m_options = value;
    TBaseBranchlyTree *tree = m_owner;
    // Having no tree counts as loading, so a detached header stores the options and leaves its
    // height alone.
    const bool loading = !tree || tree->IsLoading();
    if (!loading) {
        // The group row doubles the header; the limits do not apply here.
        if (value.contains(hoGroupView) && !old.contains(hoGroupView))
            m_height *= 2;
        else if (!value.contains(hoGroupView) && old.contains(hoGroupView))
            m_height /= 2;
    }
    if (!tree)
        return;
    if (value.contains(hoAutoResize) != old.contains(hoAutoResize) && m_columns->Count() > 0) {
        // Runs for both directions of the switch, but the extra repaint below is needed only when
        // auto resize was turned on.
        m_columns->AdjustAutoSize();
        if (tree->HandleAllocated()) {
            tree->UpdateScrollBars(true);
            if (value.contains(hoAutoResize))
                tree->Invalidate();
        }
    }
    if (tree->HandleAllocated() && !loading) {
        if (value.contains(hoVisible) != old.contains(hoVisible))
            RecalculateHeader();
        Invalidate();
        tree->Invalidate();
    }
}

void TBTHeader::SetStyle(TBTHeaderStyle value)
{
    m_style = value;
    if (m_owner && !m_owner->IsLoading())
        Invalidate();
}

void TBTHeader::SetBackground(TBTColor value)
{
    m_background = value;
    Invalidate();
}

void TBTHeader::SetFont(const QFont &value)
{
    m_font = value;
    // An explicit font ends the link to the tree's font; otherwise ChangeScale and ScaleFontPPI
    // would go on skipping it as a parent font.
    m_parentFont = false;
    Invalidate();
}

void TBTHeader::SetParentFont(bool value)
{
    // Switching this on copies the tree's font at once. Switching it off keeps whatever font the
    // header has at that moment.
    m_parentFont = value;
    if (value && m_owner)
        m_font = m_owner->font();
    Invalidate();
}

void TBTHeader::SetAutoSizeIndex(TColumnIndex value)
{
    m_autoSizeIndex = value;
    if (m_options.contains(hoAutoResize))
        m_columns->AdjustAutoSize();
}

void TBTHeader::SetImages(TCustomImageList *value)
{
    // Only one list is linked at a time. Without this the previous list would go on repainting the
    // header after it was replaced.
    QObject::disconnect(m_imageChangeLink);
    m_images = value;
    // With the list as context object Qt drops the connection by itself when the list is
    // destroyed. Null just leaves the header without a link.
    if (value)
        m_imageChangeLink = QObject::connect(value, &TCustomImageList::Changed, value, [this] {
            if (m_owner && !m_owner->IsDestroying())
                Invalidate();
        });
    if (m_owner && !m_owner->IsLoading())
        Invalidate();
}

void TBTHeader::SetImagesWidth(int value)
{
    m_imagesWidth = value;
    Invalidate();
}

// Moves the main column and, unless toExtendedFocus is set, takes the focused column along with
// it.
void TBTHeader::SetMainColumn(TColumnIndex value)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || tree->IsLoading()) {
        // Stored unchecked, because the columns it refers to may not have been loaded yet.
        m_mainColumn = value;
        return;
    }
    // Out-of-range values are pulled to the nearest column: with four columns, 9 becomes 3.
    // Without columns only NoColumn is possible.
    value = m_columns->Count() == 0 ? NoColumn : std::clamp(value, 0, m_columns->Count() - 1);
    if (value == m_mainColumn)
        return;
    m_mainColumn = value;
    const bool extendedFocus = tree->GetTreeOptions().SelectionOptions().contains(toExtendedFocus);
    if (tree->HandleAllocated()) {
        if (!extendedFocus)
            tree->SetFocusedColumn(value);
        tree->Invalidate();
    } else if (!extendedFocus) {
        // Without a window the field is written directly instead of going through
        // SetFocusedColumn.
        tree->m_focusedColumn = value;
    }
    tree->MainColumnChanged();
}

void TBTHeader::SetSortColumn(TColumnIndex value)
{
    // While loading, the index is taken as it is, with no range check, repaint or sorting.
    if (!m_owner || m_owner->IsLoading())
        m_sortColumn = value;
    else
        InternalSetSortColumn(value);
}

void TBTHeader::InternalSetSortColumn(TColumnIndex value)
{
    // NoColumn is a legal value and means unsorted. The inner max keeps the upper bound from
    // falling below it when there are no columns.
    value = std::clamp(value, NoColumn, std::max(NoColumn, m_columns->Count() - 1));
    if (value == m_sortColumn)
        return;
    // The old and the new sort column are each repainted, since both change their look.
    if (m_sortColumn >= 0)
        Invalidate(m_sortColumn);
    m_sortColumn = value;
    if (m_sortColumn >= 0)
        Invalidate(m_sortColumn);
    AutoSortIfWanted();
}

void TBTHeader::SetSortDirection(TSortDirection value)
{
    // There is no test for an unchanged value, so setting the same direction again repaints and
    // may sort again.
    m_sortDirection = value;
    Invalidate();
    AutoSortIfWanted();
}

// Sorts when either toAutoSort or hoHeaderClickAutoSort asks for it, but not while loading or
// inside an update block.
void TBTHeader::AutoSortIfWanted()
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || tree->IsLoading())
        return;
    if ((tree->GetTreeOptions().AutoOptions().contains(toAutoSort) || m_options.contains(hoHeaderClickAutoSort)) &&
        tree->GetUpdateCount() == 0)
        tree->SortTree(m_sortColumn, m_sortDirection, true);
}

// The order matters: columns come before the main and sort column, which are clamped to the column
// count, and the height limits come before SetHeight, which applies them.
void TBTHeader::Assign(const TBTHeader &source)
{
    if (&source == this)
        return;
    SetAutoSizeIndex(source.m_autoSizeIndex);
    SetBackground(source.m_background);
    SetColumns(*source.m_columns);
    m_font = source.m_font;
    m_fixedAreaConstraints.Assign(source.m_fixedAreaConstraints);
    // Written directly, because SetMinHeight and SetMaxHeight would clamp each new limit against
    // the old value of the other one.
    m_minHeight = source.m_minHeight;
    m_maxHeight = source.m_maxHeight;
    m_defaultHeight = source.m_defaultHeight;
    SetHeight(source.m_height);
    SetImages(source.m_images);
    SetMainColumn(source.m_mainColumn);
    SetOptions(source.m_options);
    // Has to follow the copying of m_font: if the source uses the parent font, this header must
    // end up with the font of its own tree, not of the source's.
    SetParentFont(source.m_parentFont);
    m_popupMenu = source.m_popupMenu;
    SetSortColumn(source.m_sortColumn);
    m_sortDirection = source.m_sortDirection;
    SetStyle(source.m_style);
    SetImagesWidth(source.m_imagesWidth);
    ApplyFixedAreaConstraints();
}

// In viewport coordinates, across the full viewport width. A hidden or detached header yields an
// empty rectangle.
TBTRect TBTHeader::HeaderRect() const
{
    if (!m_owner || !m_options.contains(hoVisible))
        return {};
    return TBTRect{0, 0, m_owner->viewport()->width(), m_height};
}

bool TBTHeader::InHeader(QPoint p) const
{
    return HeaderRect().toQRect().contains(p);
}

bool TBTHeader::InHeaderSplitterArea(QPoint p) const
{
    if (!m_options.contains(hoVisible))
        return false;
    // The grab band is four pixels high and straddles the lower border: for a height of 25 it
    // covers y from 23 to 26, so two of its rows lie below what InHeader accepts.
    return p.y() >= m_height - 2 && p.y() < m_height + 2 && p.x() >= 0 && m_owner &&
           p.x() < m_owner->viewport()->width();
}

// Repaints one cell, or the whole header row if the index belongs to no column. Callers rely on
// that when they pass NoColumn.
void TBTHeader::Invalidate(TColumnIndex column, bool expandToBorder)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || !m_options.contains(hoVisible) || !tree->HandleAllocated())
        return;
    TBranchlyTreeColumn *col = m_columns->Items(column);
    QRect r(0, 0, tree->viewport()->width(), m_height);
    if (col) {
        int left = col->Left;
        // Left does not include horizontal scrolling, so the offset is taken off: Left 300 at
        // offset 120 is painted at 180. Visible fixed columns do not scroll and keep their
        // position.
        if (!(col->Fixed() && col->Visible()))
            left -= tree->GetEffectiveOffsetX();
        QRect cell(left, 0, col->Width, m_height);
        // A width change also moves the cells behind the column, so the area is extended to the
        // right edge, or to the whole row with hoFullRepaintOnResize.
        if (expandToBorder) {
            if (m_options.contains(hoFullRepaintOnResize))
                cell = r;
            else
                cell.setRight(r.right());
        }
        r = cell;
    }
    tree->viewport()->update(r);
}

// Repaints from the first visible column with the same GroupText to the right edge, because a
// group caption can begin left of the column that changed. A column without group text starts at
// itself.
void TBTHeader::InvalidateColumnGroup(TColumnIndex column)
{
    TBranchlyTreeColumn *col = m_columns->Items(column);
    if (!col)
        return;
    TColumnIndex from = column;
    if (!col->GroupText.isEmpty())
        for (TColumnIndex c = m_columns->GetFirstVisibleColumn(); c >= 0; c = m_columns->GetNextVisibleColumn(c))
            if (m_columns->Items(c)->GroupText == col->GroupText) {
                from = c;
                break;
            }
    Invalidate(from, true);
}

void TBTHeader::RecalculateHeader()
{
    if (m_owner && m_owner->HandleAllocated()) {
        m_owner->UpdateScrollBars(true);
        m_owner->Invalidate();
    }
}

// Brings the header height and then the total width of the fixed columns within the percentage
// limits. Without a window it only leaves a flag.
void TBTHeader::ApplyFixedAreaConstraints()
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || tree->IsLoading() || tree->IsDestroying() || m_states.contains(hsLoading))
        return;
    if (!tree->HandleAllocated()) {
        m_states.include(hsNeedRecalculation);
        return;
    }
    // While this is set, SetHeight skips its own recalculation, a resize event does not call back
    // into this method, and ResizeColumns may push columns below their minimum width.
    m_states.include(hsRecalculating);
    SetHeight(m_height);
    RecalculateHeader();
    const int maxPercent = m_fixedAreaConstraints.MaxWidthPercent();
    const int minPercent = m_fixedAreaConstraints.MinWidthPercent();
    if (maxPercent != 0 || minPercent != 0) {
        // Columns that a former pass squeezed below their minimum are brought back first, so the
        // sum below starts from regular widths.
        for (const auto &column : m_columns->m_items)
            if (column->Visible() && column->Fixed() && column->Width < column->MinWidth)
                column->Width = column->MinWidth;
        const int f = m_columns->GetVisibleFixedWidth();
        const int clientWidth = tree->GetClientWidth();
        const int maxPx = clientWidth * maxPercent / 100;
        const int minPx = clientWidth * minPercent / 100;
        int target = -1;
        // With a client width of 800 and a maximum of 50 percent, maxPx is 400. Fixed columns of
        // 460 together then have to lose 60 pixels. The maximum is tested first and so takes
        // precedence.
        if (maxPercent != 0 && maxPx < f)
            target = maxPx;
        else if (minPercent != 0 && f < minPx)
            target = minPx;
        if (target >= 0) {
            ResizeColumns(target - f, 0, m_columns->Count() - 1, {coVisible, coFixed});
            m_columns->UpdatePositions();
        }
    }
    m_states -= THeaderStates{hsRecalculating, hsNeedRecalculation};
}

// Spreads changeBy pixels over the columns from first to last that have all the given options. It
// plans on copies of the widths, writes them at the end and returns the change really achieved,
// which can be smaller than asked for.
int TBTHeader::ResizeColumns(int changeBy, TColumnIndex first, TColumnIndex last, TBTColumnOptions options)
{
    if (changeBy == 0 || m_columns->Count() == 0)
        return 0;
    first = std::max(first, 0);
    last = std::min(last, m_columns->Count() - 1);
    if (last < first)
        return 0;
    const bool growing = changeBy > 0;
    int toGo = std::abs(changeBy);
    const int start = growing ? first : last;
    const int step = growing ? 1 : -1;
    const auto qualifies = [&](int i) {
        // The product is the set intersection, so a column qualifies only if it has every
        // requested option.
        return (m_columns->Items(i)->Options * options) == options;
    };
    const size_t n = size_t(last - first + 1);
    std::vector<int> widths(n), limits(n);
    for (int i = first; i <= last; ++i) {
        TBranchlyTreeColumn *c = m_columns->Items(i);
        widths[size_t(i - first)] = c->Width;
        // Only the limit in the direction of the change matters: the maximum when growing, the
        // minimum when shrinking.
        limits[size_t(i - first)] = growing ? c->MaxWidth : c->MinWidth;
    }
    const auto changeable = [&](int i) {
        const size_t k = size_t(i - first);
        return qualifies(i) && (growing ? widths[k] < limits[k] : widths[k] > limits[k]);
    };
    // Each pass shares out what is left among the columns that still have room. Columns that reach
    // their limit drop out, and the next pass offers their unused part to the others.
    for (;;) {
        int room = 0, count = 0;
        for (int i = first; i <= last; ++i)
            if (changeable(i)) {
                const size_t k = size_t(i - first);
                room += growing ? limits[k] - widths[k] : widths[k] - limits[k];
                ++count;
            }
        // Happens only when shrinking for the fixed-area constraints. The limit of the widest
        // column goes from 50 to 45, 41, 37 and so on until there is room enough. Above 10 a tenth
        // is at least one pixel, so the repetition ends.
        if (room < std::abs(changeBy) && m_states.contains(hsRecalculating) && !growing) {
            // Let the widest column go below its minimum by a tenth.
            int widest = -1;
            for (int i = first; i <= last; ++i)
                if (qualifies(i) && (widest < 0 || widths[size_t(i - first)] > widths[size_t(widest - first)]))
                    widest = i;
            if (widest >= 0 && limits[size_t(widest - first)] > 10) {
                limits[size_t(widest - first)] -= limits[size_t(widest - first)] / 10;
                continue;
            }
        }
        if (count == 0)
            break;
        // Never plans for more than the columns can take. For 10 pixels and three columns, share
        // is 3 and rest is 1.
        toGo = std::min(toGo, room);
        const int share = toGo / count;
        int rest = toGo % count;
        for (int i = first; i <= last; ++i) {
            if (!changeable(i))
                continue;
            const size_t k = size_t(i - first);
            // Capped by the column's own room; what it cannot take stays in toGo for the next
            // pass.
            const int take = growing ? std::min(share, limits[k] - widths[k]) : std::min(share, widths[k] - limits[k]);
            widths[k] += growing ? take : -take;
            toGo -= take;
        }
        // Remainder pixels, one at a time, alternating between the columns.
        int guard = 0;
        // A column takes a pixel only if its toggle differs from the direction, and then sets it.
        // After a full round all toggles flip, making the columns eligible again. The toggles
        // outlive the call, so repeated one-pixel changes wander through the columns instead of
        // always hitting the same one.
        for (int i = start; rest > 0 && toGo > 0 && guard < 4 * int(n) + 4;) {
            if (i < first || i > last) {
                for (int k = first; k <= last; ++k)
                    if (qualifies(k))
                        m_columns->Items(k)->ResizeToggle ^= 1;
                i = start;
                ++guard;
                continue;
            }
            TBranchlyTreeColumn *c = m_columns->Items(i);
            if (changeable(i) && c->ResizeToggle != uint8_t(growing)) {
                widths[size_t(i - first)] += growing ? 1 : -1;
                c->ResizeToggle = uint8_t(growing);
                --rest;
                --toGo;
            }
            i += step;
        }
        if (toGo < 1 || (share == 0 && rest == 0))
            break;
    }
    int applied = 0;
    m_states.include(hsResizing);
    for (int i = first; i <= last; ++i) {
        if (!qualifies(i))
            continue;
        TBranchlyTreeColumn *c = m_columns->Items(i);
        const int before = c->Width;
        c->SetWidth(widths[size_t(i - first)]);
        // Reads the width back instead of assuming that SetWidth accepted the planned value.
        applied += c->Width - before;
    }
    m_states.exclude(hsResizing);
    return applied;
}

// The range is given in display positions, not column indexes. A last position that is negative or
// too large means up to the last column.
void TBTHeader::AutoFitColumns(TBranchlyAutoFitType autoFitType, int firstPosition, int lastPosition)
{
    TBaseBranchlyTree *tree = m_owner;
    const int lastIndex = m_columns->Count() - 1;
    if (!tree || lastIndex < 0)
        return;
    firstPosition = std::max(firstPosition, 0);
    if (lastPosition < 0 || lastPosition > lastIndex)
        lastPosition = lastIndex;
    if (lastPosition < firstPosition)
        return;
    tree->StartOperation(okAutoFitColumns);
    // Ends the operation on every way out, including an exception from an event handler.
    struct End
    {
        TBaseBranchlyTree *tree;
        ~End() { tree->EndOperation(okAutoFitColumns); }
    } end{tree};
    if (tree->OnBeforeAutoFitColumns)
        tree->OnBeforeAutoFitColumns(this, autoFitType);
    for (int p = firstPosition; p <= lastPosition; ++p) {
        // Checked between columns: those already fitted keep their new width, and the final event
        // is still sent.
        if (tree->OperationCanceled())
            break;
        const TColumnIndex index = m_columns->ColumnFromPosition(uint32_t(p));
        TBranchlyTreeColumn *column = m_columns->Items(index);
        if (!column || !column->Options.contains(coResizable) || !column->Visible())
            continue;
        // A fresh copy for each column, so a handler that changes the type affects this column
        // only.
        TBranchlyAutoFitType type = autoFitType;
        if (!DoBeforeAutoFitColumn(index, type))
            continue;
        const bool useBranchly = type == braAllColumns ||
                                 (type == braUseColumnOption && column->Options.contains(coBranchlyResize));
        column->SetWidth(tree->GetMaxColumnWidth(index, useBranchly));
        DoAfterAutoFitColumn(index);
    }
    if (tree->OnAfterAutoFitColumns)
        tree->OnAfterAutoFitColumns(this);
}

// Shares a change of the header width equally among the visible columns with coAutoSpring.
void TBTHeader::UpdateSpringColumns()
{
    const int headerWidth = m_owner ? m_owner->viewport()->width() : 0;
    // A last width of 0 means that none was recorded yet; the first call therefore only stores the
    // width.
    if (m_options.contains(hoAutoSpring) && LastHeaderWidth != 0) {
        double difference = double(headerWidth - LastHeaderWidth);
        if (difference != 0) {
            const int sign = difference > 0 ? 1 : -1;
            difference = std::abs(difference);
            int n = 0;
            for (const auto &column : m_columns->m_items)
                if (column->Visible() && column->Options.contains(coAutoSpring))
                    ++n;
            if (n > 0) {
                const double addWidth = difference / n;
                for (const auto &column : m_columns->m_items) {
                    if (!column->Visible() || !column->Options.contains(coAutoSpring))
                        continue;
                    // Widths are whole pixels, so the fraction is carried in SpringRest. Ten
                    // pixels over three columns give 3.33 each: every column changes by 3 and
                    // keeps 0.33 for the next resize.
                    const double w = column->SpringRest + addWidth;
                    const int whole = int(std::floor(w));
                    if (whole >= 1)
                        column->SetWidth(column->Width + sign * whole);
                    column->SpringRest = float(w - whole);
                    difference -= addWidth;
                    if (difference < 0)
                        break;
                }
            }
        }
    }
    // Stored even when nothing was shared out, so the next difference is counted from this width.
    LastHeaderWidth = headerWidth;
}

void TBTHeader::RestoreColumns()
{
    for (int p = m_columns->Count() - 1; p >= 0; --p) {
        TBranchlyTreeColumn *column = m_columns->Items(m_columns->ColumnFromPosition(uint32_t(p)));
        // The same test as in AutoFitColumns, so columns that are passed over there are left alone
        // here too.
        if (column && column->Options.contains(coResizable) && column->Visible())
            column->RestoreLastWidth();
    }
}

// Scales by m / d: with 144 and 96 a width of 24 becomes 36.
void TBTHeader::ChangeScale(int m, int d)
{
    // A QFont is defined by either pixel or point size and reports a negative value for the other,
    // so just one branch applies. A parent font is left to the tree.
    if (!m_parentFont && m_font.pixelSize() > 0)
        m_font.setPixelSize(MulDiv(m_font.pixelSize(), m, d));
    else if (!m_parentFont && m_font.pointSizeF() > 0)
        m_font.setPointSizeF(m_font.pointSizeF() * m / d);
    SetHeight(MulDiv(m_height, m, d));
    for (const auto &column : m_columns->m_items)
        column->SetWidth(MulDiv(column->Width, m, d));
}

void TBTHeader::AutoAdjustLayout(double xProportion, double yProportion)
{
    const int ppi = m_owner ? m_owner->GetPixelsPerInch() : 96;
    // A value that still equals its design size at the current resolution is recomputed from that
    // design size, which avoids scaling an already rounded number. Any other value is multiplied
    // directly: 40 with a factor of 1.5 becomes 60.
    const auto adjust = [ppi](int value, int designed, double p) {
        if (value == ScaleToDpi(designed, ppi))
            return ScaleToDpi(designed, int(std::nearbyint(ppi * p)));
        return int(std::nearbyint(double(value) * p));
    };
    // The default and minimum are set before SetHeight, which checks the new height against the
    // new minimum.
    m_defaultHeight = adjust(m_defaultHeight, 25, yProportion);
    m_minHeight = adjust(m_minHeight, 10, yProportion);
    SetHeight(adjust(m_height, 25, yProportion));
    m_columns->SetDefaultWidth(adjust(m_columns->DefaultWidth(), 50, xProportion));
    for (const auto &column : m_columns->m_items) {
        column->SetWidth(adjust(column->Width, 50, xProportion));
        column->SetSpacing(adjust(column->Spacing, 3, xProportion));
        column->SetMargin(adjust(column->Margin, 4, xProportion));
    }
}

void TBTHeader::ScaleFontPPI(int ppi)
{
    const int current = m_owner ? m_owner->GetPixelsPerInch() : 96;
    if (m_parentFont || ppi <= 0 || current <= 0 || ppi == current)
        return;
    // Point sizes follow the screen by themselves; pixel sizes do not.
    if (m_font.pixelSize() > 0)
        m_font.setPixelSize(std::max(1, MulDiv(m_font.pixelSize(), ppi, current)));
    Invalidate();
}

// The handler may veto the column and may also replace the fit type through the reference. Without
// a handler the column is allowed.
bool TBTHeader::DoBeforeAutoFitColumn(TColumnIndex column, TBranchlyAutoFitType &autoFitType)
{
    bool allowed = true;
    if (m_owner && m_owner->OnBeforeAutoFitColumn)
        m_owner->OnBeforeAutoFitColumn(this, column, autoFitType, allowed);
    return allowed;
}

void TBTHeader::DoAfterAutoFitColumn(TColumnIndex column)
{
    if (m_owner && m_owner->OnAfterAutoFitColumn)
        m_owner->OnAfterAutoFitColumn(this, column);
}

void TBTHeader::DoBeforeColumnWidthTracking(TColumnIndex column, TShiftState shift)
{
    if (m_owner && m_owner->OnBeforeColumnWidthTracking)
        m_owner->OnBeforeColumnWidthTracking(this, column, shift);
}

// trackPoint refers to TrackStart itself, so a change to it moves the origin from which the new
// width is measured.
bool TBTHeader::DoColumnWidthTracking(TColumnIndex column, TShiftState shift, QPoint &trackPoint, QPoint p)
{
    bool allowed = true;
    if (m_owner && m_owner->OnColumnWidthTracking)
        m_owner->OnColumnWidthTracking(this, column, shift, trackPoint, p, allowed);
    return allowed;
}

void TBTHeader::DoAfterColumnWidthTracking(TColumnIndex column)
{
    if (m_owner && m_owner->OnAfterColumnWidthTracking)
        m_owner->OnAfterColumnWidthTracking(this, column);
}

bool TBTHeader::DoColumnWidthDblClickResize(TColumnIndex column, QPoint p, TShiftState shift)
{
    bool allowed = true;
    if (m_owner && m_owner->OnColumnWidthDblClickResize)
        m_owner->OnColumnWidthDblClickResize(this, column, shift, p, allowed);
    return allowed;
}

bool TBTHeader::DoCanSplitterResize(QPoint p)
{
    // The option is only the starting answer and a handler may change it. The callers here test
    // hoHeightResize first, so in their case a handler can do no more than refuse.
    bool allowed = m_options.contains(hoHeightResize);
    if (m_owner && m_owner->OnCanSplitterResizeHeader)
        m_owner->OnCanSplitterResizeHeader(this, p, allowed);
    return allowed;
}

// ---------------------------------------------------------------------------
// Fixed-area constraints

void TBTFixedAreaConstraints::SetConstraints(int index, uint8_t value)
{
    value = std::min<uint8_t>(value, 100);
    m_values[index] = value;
    // Each maximum has its minimum two places further in the array, and 0 means no limit. The
    // value set last wins: with a minimum of 30, setting the maximum to 20 lowers the minimum to
    // 20; setting a minimum above an existing maximum raises that maximum.
    switch (index) {
    case MaxHeightPercentIndex:
    case MaxWidthPercentIndex:
        if (value != 0 && value < m_values[index + 2])
            m_values[index + 2] = value;
        break;
    default:
        if (m_values[index - 2] != 0 && value > m_values[index - 2])
            m_values[index - 2] = value;
        break;
    }
    Change();
}

void TBTFixedAreaConstraints::Assign(const TBTFixedAreaConstraints &source)
{
    // The values are copied as a block with one notification, so no half-copied pair is adjusted
    // or applied.
    std::copy(std::begin(source.m_values), std::end(source.m_values), std::begin(m_values));
    Change();
}

void TBTFixedAreaConstraints::Change()
{
    if (!m_header || !m_header->Treeview())
        return;
    if (m_header->Treeview()->HandleAllocated())
        m_header->ApplyFixedAreaConstraints();
    else
        m_header->m_states.include(hsNeedRecalculation);
}

// ---------------------------------------------------------------------------
// Header mouse handling: clicks, column drag and drop, border and height tracking

bool TBTHeader::DetermineSplitterIndex(QPoint p)
{
    // Looks for the column border under p. On success TrackIndex names the column and TrackStart
    // holds its opposite edge; on failure TrackIndex is NoColumn.
    TBranchlyTreeColumns &columns = *m_columns;
    columns.TrackIndex = NoColumn;
    if (columns.Count() == 0 || !m_owner)
        return false;
    const int fixedWidth = columns.GetVisibleFixedWidth();
    const int offset = m_owner->GetEffectiveOffsetX();
    const auto &order = columns.m_positionToIndex;
    if (m_owner->layoutDirection() != Qt::RightToLeft) {
        // x is the right edge of the current column, and the walk goes from right to left. Where
        // borders lie close together, the rightmost one wins.
        int x = columns.TotalWidth() - offset;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            TBranchlyTreeColumn &column = *columns.Items(*it);
            if (!column.Visible())
                continue;
            const bool fixed = column.Fixed();
            // The scroll offset was taken off x for all columns, so it is added back for fixed
            // ones, which do not scroll.
            const int edge = fixed ? x + offset : x;
            // A border at 200 reacts from 198 to 204. Borders of scrolling columns that have slid
            // under the fixed area are ignored.
            if (edge - 3 < p.x() && p.x() < edge + 5 && (fixed || p.x() > fixedWidth) &&
                columns.CanSplitterResize(p, *it)) {
                columns.TrackIndex = *it;
                // The left edge of the column, so while tracking the new width is simply the
                // pointer's x minus this x.
                TrackStart = QPoint(edge - column.Width, p.y());
                return true;
            }
            x -= column.Width;
        }
    } else {
        const int client = m_owner->GetClientWidth();
        // From right to left the left edge is the one that is dragged. Columns narrower than the
        // client area are shifted to the right by the free space.
        int x = -offset + std::max(0, client - columns.TotalWidth());
        for (TColumnIndex index : order) {
            TBranchlyTreeColumn &column = *columns.Items(index);
            if (!column.Visible())
                continue;
            const bool fixed = column.Fixed();
            const int edge = fixed ? x + offset : x;
            // The tolerance is mirrored: a border at 200 reacts from 196 to 202.
            if (edge - 5 < p.x() && p.x() < edge + 3 && columns.CanSplitterResize(p, index)) {
                columns.TrackIndex = index;
                TrackStart = QPoint(edge + column.Width, p.y());
                return true;
            }
            x += column.Width;
        }
    }
    return false;
}

bool TBTHeader::IsOnColumnSplitter(QPoint p)
{
    if (!m_options.contains(hoColumnResize) || !m_owner)
        return false;
    if (InHeader(p))
        return DetermineSplitterIndex(p);
    // Below the header only the border of the fixed area can be grabbed,
    // and only beside rows.
    TBranchlyTreeColumns &columns = *m_columns;
    // The root's total height less its own height is the height of all rows. Adding the header
    // height and the vertical scroll offset gives the bottom of the last row.
    const int rowsBottom = m_owner->HeaderHeightShown() + int(m_owner->RootNode()->TotalHeight) -
                           int(m_owner->RootNode()->NodeHeight) + m_owner->GetOffsetY();
    if (p.y() < 0 || p.y() >= rowsBottom)
        return false;
    for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0; c = columns.GetNextVisibleColumn(c)) {
        TBranchlyTreeColumn &column = *columns.Items(c);
        const TColumnIndex next = columns.GetNextVisibleColumn(c);
        // Skips ahead to the last fixed column. If no scrolling column follows it, there is no
        // border to grab.
        if (!column.Fixed() || next < 0 || columns.Items(next)->Fixed())
            continue;
        const int edge = column.Left + column.Width;
        if (edge - 3 < p.x() && p.x() < edge + 5 && columns.CanSplitterResize(p, c)) {
            columns.TrackIndex = c;
            TrackStart = QPoint(column.Left, p.y());
            return true;
        }
        return false;
    }
    return false;
}

// Abandons a drag without moving the column. The full repaint removes the drop mark.
void TBTHeader::EndDrag()
{
    m_dragCursor.reset();
    m_states -= THeaderStates{hsDragging, hsDragPending};
    m_columns->DropTarget = NoColumn;
    Invalidate();
}

// Advances the mouse operation in progress and returns whether there was one. Button presses only
// set pending states; the first move turns tracking active without changing a size yet.
bool TBTHeader::HandleMouseMoveStates(QPoint p, TShiftState shift)
{
    TBaseBranchlyTree *tree = m_owner;
    TBranchlyTreeColumns &columns = *m_columns;
    if (m_states.contains(hsColumnWidthTrackPending)) {
        m_states.exclude(hsColumnWidthTrackPending).include(hsColumnWidthTracking);
        return true;
    }
    if (m_states.contains(hsHeightTrackPending)) {
        m_states.exclude(hsHeightTrackPending).include(hsHeightTracking);
        return true;
    }
    if (m_states.contains(hsColumnWidthTracking)) {
        TBranchlyTreeColumn *column = columns.Items(columns.TrackIndex);
        if (column && DoColumnWidthTracking(columns.TrackIndex, shift, TrackStart, p)) {
            const bool rtl = tree->layoutDirection() == Qt::RightToLeft;
            const int newWidth = rtl ? TrackStart.x() - p.x() : p.x() - TrackStart.x();
            const TColumnIndex neighbour = rtl ? columns.GetPreviousVisibleColumn(columns.TrackIndex)
                                               : columns.GetNextVisibleColumn(columns.TrackIndex);
            TBranchlyTreeColumn *next = columns.Items(neighbour);
            // With auto resize, the auto-size column gets its width from its neighbour: going from
            // 100 to 120 beside a neighbour of 80 sets that neighbour to 80 + 100 - 120 = 60. The
            // new width must lie strictly between the column's limits; otherwise the column is set
            // directly.
            if (m_options.contains(hoAutoResize) && columns.TrackIndex == m_autoSizeIndex && next &&
                next->Options.contains(coResizable) && column->MinWidth < newWidth && newWidth < column->MaxWidth)
                next->SetWidth(next->Width + column->Width - newWidth);
            else
                column->SetWidth(newWidth);
            InvalidateColumnGroup(columns.TrackIndex);
        }
        return true;
    }
    if (m_states.contains(hsHeightTracking)) {
        // q.y is the distance from the lower border, so unless a handler changes it the new height
        // is just p.y.
        QPoint q(p.x(), p.y() - m_height);
        bool allowed = true;
        if (tree->OnHeaderHeightTracking)
            tree->OnHeaderHeightTracking(this, q, shift, allowed);
        if (allowed)
            SetHeight(m_height + q.y());
        return true;
    }
    if (m_states.contains(hsDragPending)) {
        // Keeps a click with a slightly unsteady hand from becoming a drag. DoHeaderDragging is
        // asked before the distance is tested, thus on every move while the drag is pending.
        const int threshold = QApplication::startDragDistance();
        if (m_options.contains(hoDrag) && tree->DoHeaderDragging(columns.DownIndex) &&
            (std::abs(p.x() - DragStart.x()) > threshold || std::abs(p.y() - DragStart.y()) > threshold)) {
            const TColumnIndex old = columns.DownIndex;
            // With DownIndex cleared, releasing the button no longer counts as a click on the
            // column.
            columns.DownIndex = NoColumn;
            columns.HoverIndex = NoColumn;
            if (old >= 0)
                Invalidate(old);
            columns.DropTarget = NoColumn;
            // Taken from the point of the press, since the pointer may be over another column by
            // now.
            columns.DragIndex = columns.ColumnFromPosition(DragStart);
            m_dragCursor = std::make_unique<TDragCursorGuard>(tree->viewport(), Qt::DragMoveCursor);
            m_states.exclude(hsDragPending).include(hsDragging);
        }
        return true;
    }
    if (m_states.contains(hsDragging)) {
        const TColumnIndex target = columns.ColumnFromPosition(p);
        bool before = columns.DropBefore;
        if (target >= 0) {
            int left = 0, right = 0;
            columns.GetColumnBounds(target, left, right);
            // The left half of a column means drop before it, the right half after it: with bounds
            // of 100 and 200, x = 149 is before and 150 after. Outside the columns the last side
            // is kept.
            before = p.x() < (left + right) / 2;
        }
        // Repaints only when the drop mark moves, and then both the old and the new place.
        if (target != columns.DropTarget || before != columns.DropBefore) {
            if (columns.DropTarget >= 0)
                Invalidate(columns.DropTarget);
            columns.DropTarget = target;
            columns.DropBefore = before;
            if (target >= 0)
                Invalidate(target);
        }
        return true;
    }
    return false;
}

// Offers each event of the tree to the header first. True means that the header has dealt with it;
// false lets the tree process it as well.
bool TBTHeader::HandleMessage(QEvent *event)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return false;
    TBranchlyTreeColumns &columns = *m_columns;
    switch (event->type()) {
    case QEvent::Resize:
        if (tree->HandleAllocated()) {
            // Spring columns are adjusted first, since the steps after this work with the
            // resulting widths. The state flags keep width changes made here from starting the
            // same work again.
            if (m_options.contains(hoAutoSpring))
                UpdateSpringColumns();
            if (m_options.contains(hoAutoResize) && !m_states.contains(hsAutoSizing))
                columns.AdjustAutoSize();
            else if (!m_states.contains(hsRecalculating) &&
                     (m_fixedAreaConstraints.MaxWidthPercent() || m_fixedAreaConstraints.MinWidthPercent() ||
                      m_fixedAreaConstraints.MaxHeightPercent() || m_fixedAreaConstraints.MinHeightPercent()))
                ApplyFixedAreaConstraints();
            Invalidate();
        }
        return false;
    case QEvent::FocusOut:
    case QEvent::KeyPress: {
        // Escape ends an operation just as losing the focus does; all other keys go to the tree.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() != Qt::Key_Escape)
            return false;
        const bool focusOut = event->type() == QEvent::FocusOut;
        if (m_states.contains(hsDragging) || m_states.contains(hsDragPending)) {
            EndDrag();
            m_states -= HeaderMouseStates;
            // Escape is used up by ending the operation, but a focus loss must still reach the
            // tree.
            return !focusOut;
        }
        if (m_states.contains(hsColumnWidthTracking) || m_states.contains(hsColumnWidthTrackPending)) {
            // Ends tracking at the current width; the width from before the drag is not brought
            // back.
            DoAfterColumnWidthTracking(columns.TrackIndex);
            m_states -= HeaderMouseStates;
            return !focusOut;
        }
        if (m_states.contains(hsHeightTracking) || m_states.contains(hsHeightTrackPending)) {
            if (tree->OnAfterHeaderHeightTracking)
                tree->OnAfterHeaderHeightTracking(this);
            m_states -= HeaderMouseStates;
            return !focusOut;
        }
        return false;
    }
    case QEvent::ToolTip: {
        // Column hints; captions and hints may hold outside text, so they
        // are always shown as plain text.
        auto *help = static_cast<QHelpEvent *>(event);
        if (!m_options.contains(hoShowHint) || !InHeader(help->pos()))
            return false;
        const TColumnIndex index = columns.ColumnFromPosition(help->pos());
        const TBranchlyTreeColumn *column = columns.Items(index);
        if (!column || column->Hint.isEmpty()) {
            QToolTip::hideText();
        } else {
            int left = 0, right = 0;
            columns.GetColumnBounds(index, left, right);
            // Given the cell rectangle, Qt hides the tip as soon as the pointer leaves this
            // column's header.
            QToolTip::showText(help->globalPos(), column->Hint.toHtmlEscaped(), tree->viewport(),
                               QRect(left, 0, right - left, m_height));
        }
        return true;
    }
    case QEvent::Leave:
        if (columns.HoverIndex >= 0)
            Invalidate(columns.HoverIndex);
        columns.HoverIndex = NoColumn;
        columns.ClickIndex = NoColumn;
        // A running operation may go on outside the widget, so the pressed column is forgotten
        // only when there is none.
        if (!(m_states * HeaderMouseStates).empty())
            return false;
        columns.DownIndex = NoColumn;
        return false;
    default:
        break;
    }

    auto *mouse = dynamic_cast<QMouseEvent *>(event);
    if (!mouse)
        return false;
    const QPoint p = mouse->position().toPoint();
    const TShiftState shift = mouse->modifiers();
    const Qt::MouseButton button = mouse->button();
    switch (event->type()) {
    case QEvent::MouseMove: {
        // The result is not used here: hover state is still updated below during an operation.
        HandleMouseMoveStates(p, shift);
        if (InHeader(p)) {
            tree->DoHeaderMouseMove(shift, p.x(), p.y());
            const TColumnIndex oldHover = columns.HoverIndex;
            // Also repaints when the pointer has left the column that was pressed, as its pressed
            // look depends on that.
            if (columns.DetermineHoverIndex(p) || (columns.DownIndex >= 0 && columns.DownIndex != columns.HoverIndex)) {
                Invalidate(oldHover);
                Invalidate(columns.HoverIndex);
            }
        } else {
            if (columns.HoverIndex >= 0)
                Invalidate(columns.HoverIndex);
            columns.HoverIndex = NoColumn;
            columns.ClickIndex = NoColumn;
            // A pending drag still needs DownIndex, which HandleMouseMoveStates passes to
            // DoHeaderDragging.
            if (columns.DownIndex >= 0 && !m_states.contains(hsDragPending)) {
                Invalidate(columns.DownIndex);
                columns.DownIndex = NoColumn;
            }
            columns.CheckBoxHit = false;
        }
        // During an operation the cursor chosen at its start stays.
        if (!(m_states * HeaderMouseStates).empty())
            return true;
        TCursor cursor = Qt::ArrowCursor;
        if (m_options.contains(hoHeightResize) && InHeaderSplitterArea(p) && DoCanSplitterResize(p))
            cursor = Qt::SizeVerCursor;
        else if (IsOnColumnSplitter(p))
            cursor = Qt::SplitHCursor;
        tree->DoGetHeaderCursor(cursor);
        if (cursor != Qt::ArrowCursor) {
            tree->viewport()->setCursor(cursor);
            // Remembers that the cursor came from here, so only such a cursor is removed again.
            m_cursorSet = true;
            return true;
        }
        if (m_cursorSet) {
            tree->viewport()->unsetCursor();
            m_cursorSet = false;
        }
        return false;
    }
    case QEvent::MouseButtonPress:
        if (button == Qt::LeftButton) {
            DragStart = p;
            // The lower border takes precedence where it crosses a column border.
            const bool band = m_options.contains(hoHeightResize) && InHeaderSplitterArea(p) && DoCanSplitterResize(p);
            if (band || IsOnColumnSplitter(p)) {
                TrackPoint = p;
                columns.HoverIndex = NoColumn;
                if (band) {
                    if (tree->OnBeforeHeaderHeightTracking)
                        tree->OnBeforeHeaderHeightTracking(this, shift);
                    m_states.include(hsHeightTrackPending);
                } else {
                    // TrackIndex is valid here because IsOnColumnSplitter has just set it.
                    DoBeforeColumnWidthTracking(columns.TrackIndex, shift);
                    m_states.include(hsColumnWidthTrackPending);
                }
                return true;
            }
            if (!InHeader(p))
                return false;
            const TColumnIndex down = columns.DetermineDownIndex(p);
            TBranchlyTreeColumn *column = columns.Items(down);
            // Only prepares a drag; it becomes one when the pointer moves past the drag distance.
            if (m_options.contains(hoDrag) && column && column->Options.contains(coDraggable))
                m_states.include(hsDragPending);
            tree->DoHeaderMouseDown(button, shift, p.x(), p.y());
            return true;
        }
        if (InHeader(p)) {
            tree->DoHeaderMouseDown(button, shift, p.x(), p.y());
            return true;
        }
        return false;
    case QEvent::MouseButtonRelease: {
        if (button == Qt::LeftButton) {
            // A snapshot, since the steps below still need to know what was going on.
            const THeaderStates was = m_states * HeaderMouseStates;
            if (!was.empty()) {
                if (was.contains(hsColumnWidthTracking) && !InHeader(p) && m_cursorSet) {
                    tree->viewport()->unsetCursor();
                    m_cursorSet = false;
                }
                if (was.contains(hsDragging)) {
                    m_dragCursor.reset();
                    TBranchlyTreeColumn *target = columns.Items(columns.DropTarget);
                    TBranchlyTreeColumn *dragged = columns.Items(columns.DragIndex);
                    // Dropping on itself, beside all columns or outside the viewport moves nothing
                    // and is reported as dragged out.
                    if (target && dragged && columns.DropTarget != columns.DragIndex &&
                        tree->viewport()->rect().contains(p)) {
                        const int targetPosition = int(target->Position);
                        const int oldPosition = int(dragged->Position);
                        const bool fromLeft = oldPosition < targetPosition;
                        int position;
                        // Taking out a column from the left shifts the target one place down. In A
                        // B C D, A dropped before C goes to position 1 and after C to 2; D dropped
                        // before B goes to 1 and after B to 2.
                        if (columns.DropBefore)
                            position = fromLeft ? std::max(targetPosition - 1, 0) : targetPosition;
                        else
                            position = fromLeft ? targetPosition : targetPosition + 1;
                        dragged->SetPosition(uint32_t(position));
                        tree->DoHeaderDragged(columns.DragIndex, oldPosition);
                    } else if (dragged) {
                        tree->DoHeaderDraggedOut(columns.DragIndex, p);
                    }
                    columns.DropTarget = NoColumn;
                    Invalidate();
                }
            }
            // DownIndex was cleared when a drag began, so a finished drag does not also click.
            if (columns.DownIndex >= 0)
                columns.HandleClick(p, Qt::LeftButton, false, false);
            if (!was.empty())
                tree->DoHeaderMouseUp(button, shift, p.x(), p.y());
            if (columns.TrackIndex >= 0) {
                // A press on the border that was never followed by a move stayed pending and
                // reports no end of tracking.
                if (was.contains(hsColumnWidthTracking))
                    DoAfterColumnWidthTracking(columns.TrackIndex);
                Invalidate(columns.TrackIndex);
                columns.TrackIndex = NoColumn;
            }
            if (columns.DownIndex >= 0) {
                Invalidate(columns.DownIndex);
                columns.DownIndex = NoColumn;
            }
            if (was.contains(hsHeightTracking) && tree->OnAfterHeaderHeightTracking)
                tree->OnAfterHeaderHeightTracking(this);
            m_states -= HeaderMouseStates;
            // A release that ends an operation is consumed even outside the header.
            return !was.empty() || InHeader(p);
        }
        if (!InHeader(p))
            return false;
        columns.HandleClick(p, button, true, false);
        tree->DoHeaderMouseUp(button, shift, p.x(), p.y());
        columns.DownIndex = NoColumn;
        columns.CheckBoxHit = false;
        if (button == Qt::RightButton) {
            columns.TrackIndex = NoColumn;
            QMenu *menu = m_popupMenu;
            // The header's own menu comes first; the event is asked only when there is none.
            if (!menu && tree->OnGetHeaderPopupMenu)
                tree->OnGetHeaderPopupMenu(tree, columns.ColumnFromPosition(p), p, menu);
            if (menu) {
                columns.HoverIndex = NoColumn;
                // popup returns at once and does not wait for the menu to close.
                menu->popup(tree->viewport()->mapToGlobal(p));
            }
        }
        return true;
    }
    case QEvent::MouseButtonDblClick: {
        if (!InHeader(p) && !InHeaderSplitterArea(p))
            return false;
        if (m_options.contains(hoHeightDblClickResize) && InHeaderSplitterArea(p) && m_defaultHeight > 0) {
            QPoint q = p;
            bool allowed = true;
            if (tree->OnHeaderHeightDblClickResize)
                tree->OnHeaderHeightDblClickResize(this, q, shift, allowed);
            if (allowed && m_defaultHeight > 0)
                SetHeight(m_minHeight);
            return true;
        }
        if (button == Qt::LeftButton) {
            // The splitter test also sets TrackIndex, which names the column to fit.
            if (m_options.contains(hoDblClickResize) && IsOnColumnSplitter(p) && columns.TrackIndex >= 0) {
                const TColumnIndex index = columns.TrackIndex;
                if (DoColumnWidthDblClickResize(index, p, shift)) {
                    // AutoFitColumns expects positions, so the index is converted; equal ends
                    // limit it to this one column.
                    const int position = int(columns.Items(index)->Position);
                    AutoFitColumns(braUseColumnOption, position, position);
                }
            }
            return InHeader(p);
        }
        columns.HandleClick(p, button, true, true);
        return InHeader(p);
    }
    default:
        return false;
    }
}

} // namespace flowtally
