#include "tree/BranchlyTree.Core.h"

#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QWindow>
#include <QGuiApplication>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMenu>
#include <QPointer>
#include <QCursor>
#include <QPaintEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTimerEvent>
#include <QToolTip>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

namespace flowtally {

// ===========================================================================
// Options

TCustomBranchlyTreeOptions::TCustomBranchlyTreeOptions(TBaseBranchlyTree *owner)
    : m_owner(owner), m_paint(DefaultPaintOptions.bits()), m_animation(DefaultAnimationOptions.bits()),
      m_auto(DefaultAutoOptions.bits()), m_selection(DefaultSelectionOptions.bits()), m_misc(DefaultMiscOptions.bits())
{
}

void TCustomBranchlyTreeOptions::SetPaintOptions(TBTPaintOptions value)
{
    const TBTPaintOptions old = PaintOptions();
    if (value.contains(toFixedIndent) && !old.contains(toFixedIndent))
        value.include(toShowRoot);
    if (value == old)
        return;
    m_paint.store(value.bits(), std::memory_order_relaxed);
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return;
    const auto changed = [&](TBTPaintOption o) { return old.contains(o) != value.contains(o); };
    if (changed(toShowFilteredNodes) && !tree->IsLoading())
        tree->ApplyFilteredNodesOption(value.contains(toShowFilteredNodes));
    if (!tree->IsLive())
        return;
    if (changed(toThemeAware)) {
        if (value.contains(toThemeAware))
            tree->DoStateChange({tsUseThemes});
        else
            tree->DoStateChange({}, {tsUseThemes});
        tree->RedrawFrame();
    }
    if (changed(toChildrenAbove)) {
        tree->InvalidateCache();
        if (tree->GetUpdateCount() == 0)
            tree->ValidateCache();
    }
    tree->Invalidate();
}

void TCustomBranchlyTreeOptions::SetAnimationOptions(TBTAnimationOptions value)
{
    m_animation.store(value.bits(), std::memory_order_relaxed);
}

void TCustomBranchlyTreeOptions::SetAutoOptions(TBTAutoOptions value)
{
    const TBTAutoOptions old = AutoOptions();
    if (value == old)
        return;
    m_auto.store(value.bits(), std::memory_order_relaxed);
    if (m_owner && old.contains(toAutoSpanColumns) != value.contains(toAutoSpanColumns) && m_owner->IsLive())
        m_owner->Invalidate();
}

void TCustomBranchlyTreeOptions::SetSelectionOptions(TBTSelectionOptions value)
{
    const TBTSelectionOptions old = SelectionOptions();
    if (value == old)
        return;
    m_selection.store(value.bits(), std::memory_order_relaxed);
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return;
    const bool multiChanged = old.contains(toMultiSelect) != value.contains(toMultiSelect);
    const bool levelSet = value.contains(toLevelSelectConstraint) && !old.contains(toLevelSelectConstraint);
    const bool siblingSet = value.contains(toSiblingSelectConstraint) && !old.contains(toSiblingSelectConstraint);
    if (multiChanged || levelSet || siblingSet)
        tree->ClearSelection();
    const TColumnIndex main = tree->GetHeader().MainColumn();
    if (old.contains(toExtendedFocus) && !value.contains(toExtendedFocus) && tree->GetFocusedColumn() > 0 &&
        tree->HandleAllocated()) {
        tree->m_focusedColumn = main;
        tree->Invalidate();
    }
    if (!value.contains(toExtendedFocus))
        tree->m_focusedColumn = main;
}

void TCustomBranchlyTreeOptions::SetMiscOptions(TBTMiscOptions value)
{
    const TBTMiscOptions old = MiscOptions();
    if (value == old)
        return;
    m_misc.store(value.bits(), std::memory_order_relaxed);
    if (!m_owner || !m_owner->IsLive())
        return;
    if (old.contains(toCheckSupport) != value.contains(toCheckSupport))
        m_owner->Invalidate();
    if (old.contains(toFullRepaintOnResize) != value.contains(toFullRepaintOnResize))
        m_owner->RecreateWnd();
}

void TCustomBranchlyTreeOptions::AssignTo(TCustomBranchlyTreeOptions &destination) const
{
    destination.SetPaintOptions(PaintOptions());
    destination.SetAnimationOptions(AnimationOptions());
    destination.SetAutoOptions(AutoOptions());
    destination.SetSelectionOptions(SelectionOptions());
    destination.SetMiscOptions(MiscOptions());
}

TCustomStringTreeOptions::TCustomStringTreeOptions(TBaseBranchlyTree *owner)
    : TCustomBranchlyTreeOptions(owner), m_string(DefaultStringOptions)
{
}

void TCustomStringTreeOptions::SetStringOptions(TBTStringOptions value)
{
    const TBTStringOptions old = m_string;
    if (value == old)
        return;
    m_string = value;
    if (Owner() && old.contains(toShowStaticText) != value.contains(toShowStaticText) && Owner()->IsLive())
        Owner()->Invalidate();
}

void TCustomStringTreeOptions::AssignTo(TCustomBranchlyTreeOptions &destination) const
{
    if (auto *strings = dynamic_cast<TCustomStringTreeOptions *>(&destination))
        strings->SetStringOptions(StringOptions());
    TCustomBranchlyTreeOptions::AssignTo(destination);
}

// ===========================================================================
// Colours

TBTColors::TBTColors(TBaseBranchlyTree *owner) : m_owner(owner)
{
    const TColor initial[Count] = {clGrayText,  clHighlight, clHighlight, clHighlight, clGrayText,
                                   clGrayText,  clBtnFace,   clBtnFace,   clWindowText, clHighlight,
                                   clBtnFace,   clHighlight, clHighlight, clHighlight, clGrayText,
                                   clHighlightText, clBtnFace, clNone, clNone};
    std::copy(std::begin(initial), std::end(initial), m_colors);
}

TColor TBTColors::GetColor(int index) const
{
    return (index >= 0 && index < Count) ? m_colors[index] : clNone;
}

void TBTColors::SetColor(int index, TColor value)
{
    if (index < 0 || index >= Count || m_colors[index] == value)
        return;
    m_colors[index] = value;
    if (!m_owner || !m_owner->IsLive())
        return;
    if (index == BorderColor)
        m_owner->RedrawFrame();
    else
        m_owner->Invalidate();
}

void TBTColors::Assign(const TBTColors &source)
{
    if (&source == this)
        return;
    std::copy(std::begin(source.m_colors), std::end(source.m_colors), m_colors);
    if (m_owner && m_owner->GetUpdateCount() == 0)
        m_owner->Invalidate();
}

QColor TBTColors::BackgroundColor() const
{
    return m_owner ? m_owner->viewport()->palette().color(m_owner->viewport()->backgroundRole()) : QColor();
}

QColor TBTColors::HeaderFontColor() const
{
    return m_owner ? m_owner->palette().color(QPalette::ButtonText) : QColor();
}

QColor TBTColors::NodeFontColor() const
{
    return m_owner ? m_owner->palette().color(QPalette::Text) : QColor();
}

// ===========================================================================
// Scroll-bar options

void TScrollBarOptions::ApplyToTree()
{
    if (m_owner && m_owner->IsLive())
        m_owner->RecreateWnd();
}

void TScrollBarOptions::SetAlwaysVisible(bool value)
{
    if (value == m_alwaysVisible)
        return;
    m_alwaysVisible = value;
    ApplyToTree();
}

void TScrollBarOptions::SetScrollBars(TScrollStyle value)
{
    if (value == m_scrollBars)
        return;
    m_scrollBars = value;
    ApplyToTree();
}

void TScrollBarOptions::SetScrollBarStyle(TBTScrollBarStyle value)
{
    m_scrollBarStyle = value;
}

void TScrollBarOptions::SetHorizontalIncrement(int value)
{
    m_horizontalIncrement = static_cast<uint16_t>(std::clamp(value, 1, 10000));
}

void TScrollBarOptions::SetVerticalIncrement(int value)
{
    m_verticalIncrement = static_cast<uint16_t>(std::clamp(value, 1, 10000));
}

void TScrollBarOptions::Assign(const TScrollBarOptions &source)
{
    if (&source == this)
        return;
    SetAlwaysVisible(source.m_alwaysVisible);
    m_horizontalIncrement = source.m_horizontalIncrement;
    SetScrollBars(source.m_scrollBars);
    SetScrollBarStyle(source.m_scrollBarStyle);
    m_verticalIncrement = source.m_verticalIncrement;
}

// ===========================================================================
// Check image lists

namespace {

struct CheckImageShape { int shape, mark, look; };

CheckImageShape CheckImageFor(int index)
{
    if (index <= 0)
        return {0, 0, 0};
    const int group = (index - 1) / 4, look = (index - 1) % 4;
    static const int shapes[6] = {1, 1, 2, 2, 2, 2};
    static const int marks[6] = {0, 1, 0, 1, 2, 0};
    return {shapes[group], marks[group], look};
}

TCheckImageList *g_checkImageLists[2] = {nullptr, nullptr};
bool g_checkListsRoutineAdded = false;

void FreeCheckImageLists()
{
    for (auto *&list : g_checkImageLists) {
        delete list;
        list = nullptr;
    }
}

} // namespace

TCheckImageList::TCheckImageList(bool dark) : TCustomImageList(QSize(16, 16))
{
    for (int i = 0; i < ImageCount; ++i) {
        const CheckImageShape s = CheckImageFor(i);
        for (int r = 0; r < 5; ++r)
            m_images[i][r] = CreateCheckGlyph(Resolutions[r], dark, s.shape, s.mark, s.look);
    }
}

QIcon TCheckImageList::Icon(int index) const
{
    QIcon icon;
    if (index < 0 || index >= ImageCount)
        return icon;
    for (int r = 0; r < 5; ++r)
        icon.addPixmap(QPixmap::fromImage(m_images[index][r]));
    return icon;
}

QImage TCheckImageList::Image(int index, int pixelSize) const
{
    if (index < 0 || index >= ImageCount)
        return QImage();
    for (int r = 0; r < 5; ++r)
        if (Resolutions[r] >= pixelSize)
            return m_images[index][r];
    return m_images[index][4];
}

TCheckImageList *TBaseBranchlyTree::GetCheckImageListFor(TCheckImageKind kind)
{
    if (kind == ckSystem || kind > ckSystem)
        return nullptr;
    if (!g_checkImageLists[kind]) {
        g_checkImageLists[kind] = new TCheckImageList(kind == ckDark);
        if (!g_checkListsRoutineAdded && QCoreApplication::instance()) {
            // Freed while the application object still exists.
            qAddPostRoutine(FreeCheckImageLists);
            g_checkListsRoutineAdded = true;
        }
    }
    return g_checkImageLists[kind];
}

// ===========================================================================
// Header

// Shows the drag cursor on the tree's window while a column is dragged and
// puts the window's own cursor back when it goes (drop, Escape, focus loss,
// destruction of the header).
class TBTHeader::TDragCursorGuard
{
public:
    TDragCursorGuard(QWidget *widget, Qt::CursorShape shape) : m_widget(widget)
    {
        m_hadCursor = widget->testAttribute(Qt::WA_SetCursor);
        m_old = widget->cursor();
        widget->setCursor(shape);
    }
    ~TDragCursorGuard()
    {
        if (!m_widget)
            return;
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
    m_dragCursor.reset();
    QObject::disconnect(m_imageChangeLink);
    m_columns->ClearingColumns = true;
}

void TBTHeader::SetHeight(int value)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || !tree->HandleAllocated()) {
        m_height = std::clamp(value, m_minHeight, std::max(m_minHeight, m_maxHeight));
        m_states.include(hsNeedRecalculation);
        return;
    }
    const int c = tree->GetClientHeight();
    const int h = m_height;
    const int maxPercent = m_fixedAreaConstraints.MaxHeightPercent();
    const int minPercent = m_fixedAreaConstraints.MinHeightPercent();
    const int maxPx = (c + h) * maxPercent / 100;
    const int minPx = (c + h) * minPercent / 100;
    const int lower = maxPercent != 0 ? std::min(maxPx, m_minHeight) : m_minHeight;
    const int upper = (minPercent != 0 && m_maxHeight < minPx) ? minPx : m_maxHeight;
    int v = std::min(std::max(value, lower), upper);
    if (minPercent != 0)
        v = std::max(v, minPx);
    if (maxPercent != 0)
        v = std::min(v, maxPx);
    if (v == m_height)
        return;
    m_height = v;
    if (!tree->IsLoading() && !m_states.contains(hsRecalculating))
        RecalculateHeader();
    tree->Invalidate();
}

void TBTHeader::SetDefaultHeight(int value)
{
    value = std::clamp(value, m_minHeight, std::max(m_minHeight, m_maxHeight));
    if (m_height == m_defaultHeight)
        SetHeight(value);
    m_defaultHeight = value;
}

void TBTHeader::SetMinHeight(int value)
{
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
    const TBTHeaderOptions old = m_options;
    m_options = value;
    TBaseBranchlyTree *tree = m_owner;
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

void TBTHeader::SetBackground(TColor value)
{
    m_background = value;
    Invalidate();
}

void TBTHeader::SetFont(const QFont &value)
{
    m_font = value;
    m_parentFont = false;
    Invalidate();
}

void TBTHeader::SetParentFont(bool value)
{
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
    QObject::disconnect(m_imageChangeLink);
    m_images = value;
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

void TBTHeader::SetMainColumn(TColumnIndex value)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || tree->IsLoading()) {
        m_mainColumn = value;
        return;
    }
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
        tree->m_focusedColumn = value;
    }
    tree->MainColumnChanged();
}

void TBTHeader::SetSortColumn(TColumnIndex value)
{
    if (!m_owner || m_owner->IsLoading())
        m_sortColumn = value;
    else
        InternalSetSortColumn(value);
}

void TBTHeader::InternalSetSortColumn(TColumnIndex value)
{
    value = std::clamp(value, NoColumn, std::max(NoColumn, m_columns->Count() - 1));
    if (value == m_sortColumn)
        return;
    if (m_sortColumn >= 0)
        Invalidate(m_sortColumn);
    m_sortColumn = value;
    if (m_sortColumn >= 0)
        Invalidate(m_sortColumn);
    AutoSortIfWanted();
}

void TBTHeader::SetSortDirection(TSortDirection value)
{
    m_sortDirection = value;
    Invalidate();
    AutoSortIfWanted();
}

void TBTHeader::AutoSortIfWanted()
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || tree->IsLoading())
        return;
    if ((tree->GetTreeOptions().AutoOptions().contains(toAutoSort) || m_options.contains(hoHeaderClickAutoSort)) &&
        tree->GetUpdateCount() == 0)
        tree->SortTree(m_sortColumn, m_sortDirection, true);
}

void TBTHeader::Assign(const TBTHeader &source)
{
    if (&source == this)
        return;
    SetAutoSizeIndex(source.m_autoSizeIndex);
    SetBackground(source.m_background);
    SetColumns(*source.m_columns);
    m_font = source.m_font;
    m_fixedAreaConstraints.Assign(source.m_fixedAreaConstraints);
    m_minHeight = source.m_minHeight;
    m_maxHeight = source.m_maxHeight;
    m_defaultHeight = source.m_defaultHeight;
    SetHeight(source.m_height);
    SetImages(source.m_images);
    SetMainColumn(source.m_mainColumn);
    SetOptions(source.m_options);
    SetParentFont(source.m_parentFont);
    m_popupMenu = source.m_popupMenu;
    SetSortColumn(source.m_sortColumn);
    m_sortDirection = source.m_sortDirection;
    SetStyle(source.m_style);
    SetImagesWidth(source.m_imagesWidth);
    ApplyFixedAreaConstraints();
}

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
    return p.y() >= m_height - 2 && p.y() < m_height + 2 && p.x() >= 0 && m_owner &&
           p.x() < m_owner->viewport()->width();
}

void TBTHeader::Invalidate(TColumnIndex column, bool expandToBorder)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || !m_options.contains(hoVisible) || !tree->HandleAllocated())
        return;
    TBranchlyTreeColumn *col = m_columns->Items(column);
    QRect r(0, 0, tree->viewport()->width(), m_height);
    if (col) {
        int left = col->Left;
        if (!(col->Fixed() && col->Visible()))
            left -= tree->GetEffectiveOffsetX();
        QRect cell(left, 0, col->Width, m_height);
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

void TBTHeader::ApplyFixedAreaConstraints()
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree || tree->IsLoading() || tree->IsDestroying() || m_states.contains(hsLoading))
        return;
    if (!tree->HandleAllocated()) {
        m_states.include(hsNeedRecalculation);
        return;
    }
    m_states.include(hsRecalculating);
    SetHeight(m_height);
    RecalculateHeader();
    const int maxPercent = m_fixedAreaConstraints.MaxWidthPercent();
    const int minPercent = m_fixedAreaConstraints.MinWidthPercent();
    if (maxPercent != 0 || minPercent != 0) {
        for (const auto &column : m_columns->m_items)
            if (column->Visible() && column->Fixed() && column->Width < column->MinWidth)
                column->Width = column->MinWidth;
        const int f = m_columns->GetVisibleFixedWidth();
        const int clientWidth = tree->GetClientWidth();
        const int maxPx = clientWidth * maxPercent / 100;
        const int minPx = clientWidth * minPercent / 100;
        int target = -1;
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
        return (m_columns->Items(i)->Options * options) == options;
    };
    const size_t n = size_t(last - first + 1);
    std::vector<int> widths(n), limits(n);
    for (int i = first; i <= last; ++i) {
        TBranchlyTreeColumn *c = m_columns->Items(i);
        widths[size_t(i - first)] = c->Width;
        limits[size_t(i - first)] = growing ? c->MaxWidth : c->MinWidth;
    }
    const auto changeable = [&](int i) {
        const size_t k = size_t(i - first);
        return qualifies(i) && (growing ? widths[k] < limits[k] : widths[k] > limits[k]);
    };
    for (;;) {
        int room = 0, count = 0;
        for (int i = first; i <= last; ++i)
            if (changeable(i)) {
                const size_t k = size_t(i - first);
                room += growing ? limits[k] - widths[k] : widths[k] - limits[k];
                ++count;
            }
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
        toGo = std::min(toGo, room);
        const int share = toGo / count;
        int rest = toGo % count;
        for (int i = first; i <= last; ++i) {
            if (!changeable(i))
                continue;
            const size_t k = size_t(i - first);
            const int take = growing ? std::min(share, limits[k] - widths[k]) : std::min(share, widths[k] - limits[k]);
            widths[k] += growing ? take : -take;
            toGo -= take;
        }
        // Remainder pixels, one at a time, alternating between the columns.
        int guard = 0;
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
        applied += c->Width - before;
    }
    m_states.exclude(hsResizing);
    return applied;
}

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
    struct End
    {
        TBaseBranchlyTree *tree;
        ~End() { tree->EndOperation(okAutoFitColumns); }
    } end{tree};
    if (tree->OnBeforeAutoFitColumns)
        tree->OnBeforeAutoFitColumns(this, autoFitType);
    for (int p = firstPosition; p <= lastPosition; ++p) {
        if (tree->OperationCanceled())
            break;
        const TColumnIndex index = m_columns->ColumnFromPosition(uint32_t(p));
        TBranchlyTreeColumn *column = m_columns->Items(index);
        if (!column || !column->Options.contains(coResizable) || !column->Visible())
            continue;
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

void TBTHeader::UpdateSpringColumns()
{
    const int headerWidth = m_owner ? m_owner->viewport()->width() : 0;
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
    LastHeaderWidth = headerWidth;
}

void TBTHeader::RestoreColumns()
{
    for (int p = m_columns->Count() - 1; p >= 0; --p) {
        TBranchlyTreeColumn *column = m_columns->Items(m_columns->ColumnFromPosition(uint32_t(p)));
        if (column && column->Options.contains(coResizable) && column->Visible())
            column->RestoreLastWidth();
    }
}

void TBTHeader::ChangeScale(int m, int d)
{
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
    const auto adjust = [ppi](int value, int designed, double p) {
        if (value == ScaleFor96(designed, ppi))
            return ScaleFor96(designed, int(std::nearbyint(ppi * p)));
        return int(std::nearbyint(double(value) * p));
    };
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
    TBranchlyTreeColumns &columns = *m_columns;
    columns.TrackIndex = NoColumn;
    if (columns.Count() == 0 || !m_owner)
        return false;
    const int fixedWidth = columns.GetVisibleFixedWidth();
    const int offset = m_owner->GetEffectiveOffsetX();
    const auto &order = columns.m_positionToIndex;
    if (m_owner->layoutDirection() != Qt::RightToLeft) {
        int x = columns.TotalWidth() - offset;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            TBranchlyTreeColumn &column = *columns.Items(*it);
            if (!column.Visible())
                continue;
            const bool fixed = column.Fixed();
            const int edge = fixed ? x + offset : x;
            if (edge - 3 < p.x() && p.x() < edge + 5 && (fixed || p.x() > fixedWidth) &&
                columns.CanSplitterResize(p, *it)) {
                columns.TrackIndex = *it;
                TrackStart = QPoint(edge - column.Width, p.y());
                return true;
            }
            x -= column.Width;
        }
    } else {
        const int client = m_owner->GetClientWidth();
        int x = -offset + std::max(0, client - columns.TotalWidth());
        for (TColumnIndex index : order) {
            TBranchlyTreeColumn &column = *columns.Items(index);
            if (!column.Visible())
                continue;
            const bool fixed = column.Fixed();
            const int edge = fixed ? x + offset : x;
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
    const int rowsBottom = m_owner->HeaderHeightShown() + int(m_owner->RootNode()->TotalHeight) -
                           int(m_owner->RootNode()->NodeHeight) + m_owner->GetOffsetY();
    if (p.y() < 0 || p.y() >= rowsBottom)
        return false;
    for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0; c = columns.GetNextVisibleColumn(c)) {
        TBranchlyTreeColumn &column = *columns.Items(c);
        const TColumnIndex next = columns.GetNextVisibleColumn(c);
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

void TBTHeader::EndDrag()
{
    m_dragCursor.reset();
    m_states -= THeaderStates{hsDragging, hsDragPending};
    m_columns->DropTarget = NoColumn;
    Invalidate();
}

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
        QPoint q(p.x(), p.y() - m_height);
        bool allowed = true;
        if (tree->OnHeaderHeightTracking)
            tree->OnHeaderHeightTracking(this, q, shift, allowed);
        if (allowed)
            SetHeight(m_height + q.y());
        return true;
    }
    if (m_states.contains(hsDragPending)) {
        const int threshold = QApplication::startDragDistance();
        if (m_options.contains(hoDrag) && tree->DoHeaderDragging(columns.DownIndex) &&
            (std::abs(p.x() - DragStart.x()) > threshold || std::abs(p.y() - DragStart.y()) > threshold)) {
            const TColumnIndex old = columns.DownIndex;
            columns.DownIndex = NoColumn;
            columns.HoverIndex = NoColumn;
            if (old >= 0)
                Invalidate(old);
            columns.DropTarget = NoColumn;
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
            before = p.x() < (left + right) / 2;
        }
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

bool TBTHeader::HandleMessage(QEvent *event)
{
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return false;
    TBranchlyTreeColumns &columns = *m_columns;
    switch (event->type()) {
    case QEvent::Resize:
        if (tree->HandleAllocated()) {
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
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() != Qt::Key_Escape)
            return false;
        const bool focusOut = event->type() == QEvent::FocusOut;
        if (m_states.contains(hsDragging) || m_states.contains(hsDragPending)) {
            EndDrag();
            m_states -= HeaderMouseStates;
            return !focusOut;
        }
        if (m_states.contains(hsColumnWidthTracking) || m_states.contains(hsColumnWidthTrackPending)) {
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
        HandleMouseMoveStates(p, shift);
        if (InHeader(p)) {
            tree->DoHeaderMouseMove(shift, p.x(), p.y());
            const TColumnIndex oldHover = columns.HoverIndex;
            if (columns.DetermineHoverIndex(p) || (columns.DownIndex >= 0 && columns.DownIndex != columns.HoverIndex)) {
                Invalidate(oldHover);
                Invalidate(columns.HoverIndex);
            }
        } else {
            if (columns.HoverIndex >= 0)
                Invalidate(columns.HoverIndex);
            columns.HoverIndex = NoColumn;
            columns.ClickIndex = NoColumn;
            if (columns.DownIndex >= 0 && !m_states.contains(hsDragPending)) {
                Invalidate(columns.DownIndex);
                columns.DownIndex = NoColumn;
            }
            columns.CheckBoxHit = false;
        }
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
            const bool band = m_options.contains(hoHeightResize) && InHeaderSplitterArea(p) && DoCanSplitterResize(p);
            if (band || IsOnColumnSplitter(p)) {
                TrackPoint = p;
                columns.HoverIndex = NoColumn;
                if (band) {
                    if (tree->OnBeforeHeaderHeightTracking)
                        tree->OnBeforeHeaderHeightTracking(this, shift);
                    m_states.include(hsHeightTrackPending);
                } else {
                    DoBeforeColumnWidthTracking(columns.TrackIndex, shift);
                    m_states.include(hsColumnWidthTrackPending);
                }
                return true;
            }
            if (!InHeader(p))
                return false;
            const TColumnIndex down = columns.DetermineDownIndex(p);
            TBranchlyTreeColumn *column = columns.Items(down);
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
                    if (target && dragged && columns.DropTarget != columns.DragIndex &&
                        tree->viewport()->rect().contains(p)) {
                        const int targetPosition = int(target->Position);
                        const int oldPosition = int(dragged->Position);
                        const bool fromLeft = oldPosition < targetPosition;
                        int position;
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
            if (columns.DownIndex >= 0)
                columns.HandleClick(p, Qt::LeftButton, false, false);
            if (!was.empty())
                tree->DoHeaderMouseUp(button, shift, p.x(), p.y());
            if (columns.TrackIndex >= 0) {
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
            if (!menu && tree->OnGetHeaderPopupMenu)
                tree->OnGetHeaderPopupMenu(tree, columns.ColumnFromPosition(p), p, menu);
            if (menu) {
                columns.HoverIndex = NoColumn;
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
            if (m_options.contains(hoDblClickResize) && IsOnColumnSplitter(p) && columns.TrackIndex >= 0) {
                const TColumnIndex index = columns.TrackIndex;
                if (DoColumnWidthDblClickResize(index, p, shift)) {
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

// ---------------------------------------------------------------------------
// Header painting: cells are drawn by the widget style, their content in the
// layout computed below.

void TBTHeader::ComputeHeaderLayout(TBranchlyTreeColumn &column, const QFont &font, const TBTRect &client,
                                    bool useImage, bool useSortGlyph, QPoint *imagePos, QPoint *sortGlyphPos,
                                    QSize *sortGlyphSize, TBTRect *textBounds)
{
    const QFontMetrics metrics(font);
    const QString text = column.GetText();
    const bool hasText = !text.isEmpty();
    if (!hasText && !useImage && !useSortGlyph)
        return;
    const int w = client.Width(), h = client.Height();
    const bool rtl = column.RightToLeft;
    TAlignment alignment = column.Options.contains(coUseCaptionAlignment) ? column.CaptionAlignment : column.Alignment;
    if (rtl && alignment != taCenter)
        alignment = alignment == taLeftJustify ? taRightJustify : taLeftJustify;

    QSize imageSize;
    if (useImage) {
        if (column.CheckBox)
            imageSize = QSize(m_owner->Scaled(16), m_owner->Scaled(16));
        else if (m_images)
            imageSize = m_images->Size();
    }
    const int gw = imageSize.width(), gh = imageSize.height();
    const int sw = useSortGlyph ? 29 : 0;
    QSize sortSize = useSortGlyph ? QSize(29, 9) : QSize();
    QPoint sortPos(0, (h - 9) / 2);

    int tw = 0, th = 0;
    if (hasText) {
        if (column.Options.contains(coWrapCaption)) {
            if (column.m_captionText.isEmpty()) {
                TFontMeasurer measurer(font);
                column.m_captionText = WrapString(measurer, text, client, rtl, 0);
            }
            TBTRect size;
            GetTextSize(TFontMeasurer(font), column.m_captionText, size, 0);
            tw = w;
            th = size.Height();
        } else {
            column.m_captionText = text;
            tw = metrics.horizontalAdvance(text) + 2;
            th = metrics.height();
        }
    }
    const int textSpacing = hasText ? column.Spacing : 0;
    const bool beside = column.Layout == blGlyphLeft || column.Layout == blGlyphRight;

    QPoint image, textPos;
    if (beside || !useImage) {
        image.setY((h - gh) / 2);
        textPos.setY(std::max(-5, (h - th) / 2));
    } else if (column.Layout == blGlyphTop) {
        image.setY((h - gh - th - textSpacing) / 2);
        textPos.setY(image.y() + gh + textSpacing);
    } else {
        textPos.setY((h - gh - th - textSpacing) / 2);
        image.setY(textPos.y() + th + textSpacing);
    }
    if (!beside)
        image.setX((w - gw) / 2);

    if (!hasText && !useImage) {
        sortPos = QPoint((w - sw) / 2, (h - 9) / 2);
    } else if (alignment == taLeftJustify) {
        int x = column.Margin;
        if (rtl && useSortGlyph) {
            sortPos.setX(x);
            x += sw + column.Spacing;
        }
        if (beside) {
            if (useImage && column.Layout == blGlyphLeft) {
                image.setX(x);
                x += column.Spacing + gw;
            }
            textPos.setX(x);
            x += textSpacing + tw;
            if (useImage && column.Layout == blGlyphRight) {
                image.setX(x);
                x += column.Spacing + gw;
            }
        } else {
            textPos.setX(x);
            if (!useImage) {
                x += tw + textSpacing;
            } else {
                image.setX(std::max(image.x(), x));
                x = std::max(image.x() + gw + column.Spacing, textPos.x() + tw + textSpacing);
            }
        }
        if (!rtl && useSortGlyph)
            sortPos.setX(x);
    } else if (alignment == taCenter) {
        if (beside) {
            int x = (w - gw - textSpacing - tw) / 2;
            if (useImage && column.Layout == blGlyphLeft) {
                image.setX(x);
                x += textSpacing + gw;
            }
            textPos.setX(x);
            if (useImage && column.Layout == blGlyphRight)
                image.setX(x + textSpacing + tw);
        } else {
            textPos.setX((w - tw) / 2 - (useSortGlyph ? sw / 2 : 0));
        }
        const int l = useImage ? std::min(image.x(), textPos.x()) : textPos.x();
        const int r = useImage ? std::max(textPos.x() + tw, image.x() + gw) : textPos.x() + tw;
        if (useSortGlyph)
            sortPos.setX(rtl ? l - column.Spacing - sw : r + column.Spacing);
    } else {
        int x = w - column.Margin;
        if (!rtl && useSortGlyph) {
            sortPos.setX(x - sw);
            x -= sw + column.Spacing;
        }
        if (beside) {
            if (useImage && column.Layout == blGlyphRight) {
                image.setX(x - gw);
                x = image.x() - column.Spacing;
            }
            textPos.setX(x - tw);
            x = textPos.x() - textSpacing;
            if (useImage && column.Layout == blGlyphLeft) {
                image.setX(x - gw);
                x = image.x() - column.Spacing;
            }
        } else {
            textPos.setX(x - tw);
            if (!useImage) {
                x = textPos.x() - textSpacing;
            } else {
                if (image.x() + gw > x - column.Spacing)
                    image.setX(x - gw - column.Spacing);
                x = std::min(textPos.x() - textSpacing, image.x() - column.Spacing);
            }
        }
        if (rtl && useSortGlyph)
            sortPos.setX(x - sw);
    }

    // Keep everything inside the margins.
    int minLeft = column.Margin, maxRight = w - column.Margin;
    if (useSortGlyph) {
        if (!rtl) {
            sortPos.setX(std::max(maxRight - sw, minLeft));
            maxRight -= sw + column.Spacing;
        } else {
            minLeft = sortPos.x() + sw + column.Spacing;
        }
    }
    if (useImage) {
        image.setX(std::max(std::min(image.x(), maxRight - gw), minLeft));
        if (column.Layout == blGlyphRight)
            maxRight = image.x() - column.Spacing;
        if (column.Layout == blGlyphLeft)
            minLeft = image.x() + gw + column.Spacing;
        if (column.CheckBox || column.m_index != MainColumn())
            image.rx() -= 2;
    }
    TBTRect bounds{std::max(textPos.x(), minLeft), textPos.y(), 0, textPos.y() + th};
    bounds.Right = std::min(bounds.Left + tw, maxRight);
    if (hasText && column.Options.contains(coWrapCaption)) {
        TFontMeasurer measurer(font);
        column.m_captionText = WrapString(measurer, text, bounds, rtl, 0);
    }
    const QPoint origin(client.Left, client.Top);
    if (imagePos)
        *imagePos = image + origin;
    if (sortGlyphPos)
        *sortGlyphPos = sortPos + origin;
    if (sortGlyphSize)
        *sortGlyphSize = sortSize;
    if (textBounds)
        *textBounds = TBTRect{bounds.Left + origin.x(), bounds.Top + origin.y(), bounds.Right + origin.x(),
                              bounds.Bottom + origin.y()};
}

void TBTHeader::PaintColumnText(QPainter &canvas, const QString &text, const TBTRect &bounds, bool enabled, bool hot,
                                int flags, bool wrap)
{
    QString shown = text;
    if (!wrap) {
        TFontMeasurer measurer(canvas.font());
        if (measurer.TextWidth(text) > bounds.Width())
            shown = ShortenString(measurer, text, bounds.Width());
        flags |= Qt::TextSingleLine;
    } else {
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    }
    if (shown.isEmpty())
        return;
    const QPalette &palette = m_owner->palette();
    if (enabled) {
        QColor colour = m_owner->GetColors().HeaderFontColor();
        if (hot) {
            const QColor hotColour = m_owner->GetColors().GetColor(TBTColors::HeaderHotColor).resolve(palette);
            if (hotColour.isValid())
                colour = hotColour;
        }
        canvas.setPen(colour);
        canvas.drawText(bounds.toQRect(), flags, shown);
    } else {
        canvas.setPen(palette.color(QPalette::Light));
        canvas.drawText(bounds.toQRect().translated(1, 1), flags, shown);
        canvas.setPen(palette.color(QPalette::Dark));
        canvas.drawText(bounds.toQRect(), flags, shown);
    }
}

void TBTHeader::PaintColumnCell(QPainter &canvas, TBranchlyTreeColumn &column, const TBTRect &cell)
{
    TBaseBranchlyTree *tree = m_owner;
    TBranchlyTreeColumns &columns = *m_columns;
    const TColumnIndex index = column.m_index;
    THeaderPaintInfo info;
    info.TargetCanvas = &canvas;
    info.Column = &column;
    info.PaintRectangle = cell;
    info.IsHoverIndex = index == columns.HoverIndex && m_options.contains(hoHotTrack) &&
                        column.Options.contains(coEnabled);
    info.IsDownIndex = index == columns.DownIndex && !columns.CheckBoxHit;
    if (m_states.contains(hsDragging) && column.Options.contains(coShowDropMark) && index == columns.DropTarget &&
        index != columns.DragIndex)
        info.DropMark = columns.DropBefore ? dmmLeft : dmmRight;
    info.IsEnabled = column.Options.contains(coEnabled) && tree->isEnabled();
    info.ShowHeaderGlyph = m_options.contains(hoShowImages) && (column.CheckBox || (m_images && column.ImageIndex >= 0));
    info.ShowSortGlyph = index == m_sortColumn && m_options.contains(hoShowSortGlyphs);
    info.ShowRightBorder = !(index == columns.Count() - 1 && m_options.contains(hoAutoResize) &&
                             m_style != hsThickButtons);

    const bool ownerDraw = m_options.contains(hoOwnerDraw);
    const bool advanced = ownerDraw && tree->OnHeaderDrawQueryElements && tree->OnAdvancedHeaderDraw;
    if (column.Style == colOwnerDraw && ownerDraw && tree->OnHeaderDraw && !advanced) {
        tree->DoHeaderDraw(canvas, &column, cell, info.IsHoverIndex, info.IsDownIndex, info.DropMark);
        return;
    }
    THeaderPaintElements elements = 0;
    if (advanced)
        tree->DoHeaderDrawQueryElements(info, elements);

    if (!(elements & HeaderPaintElement(hpeBackground))) {
        QStyleOptionHeader option;
        option.initFrom(tree);
        option.rect = cell.toQRect();
        option.orientation = Qt::Horizontal;
        option.section = index;
        option.state = QStyle::State_Horizontal;
        if (info.IsEnabled)
            option.state |= QStyle::State_Enabled;
        option.state |= info.IsDownIndex ? QStyle::State_Sunken : QStyle::State_Raised;
        if (info.IsHoverIndex || (m_style == hsPlates && index == columns.HoverIndex))
            option.state |= QStyle::State_MouseOver;
        const TColumnIndex first = columns.GetFirstVisibleColumn(), last = columns.GetLastVisibleColumn();
        option.position = first == last ? QStyleOptionHeader::OnlyOneSection
                          : index == first ? QStyleOptionHeader::Beginning
                          : index == last  ? QStyleOptionHeader::End
                                           : QStyleOptionHeader::Middle;
        tree->style()->drawControl(QStyle::CE_HeaderSection, &option, &canvas, tree);
        if (info.ShowRightBorder && m_style == hsPlates) {
            canvas.setPen(tree->palette().color(QPalette::Mid));
            canvas.drawLine(cell.Right - 1, cell.Top + 2, cell.Right - 1, cell.Bottom - 3);
        }
    }

    const TBTRect content{cell.Left + 2, cell.Top + 2, cell.Right - 2, cell.Bottom - 2};
    int flags = Qt::AlignVCenter;
    const TAlignment alignment =
        column.Options.contains(coUseCaptionAlignment) ? column.CaptionAlignment : column.Alignment;
    flags |= alignment == taRightJustify ? Qt::AlignRight : alignment == taCenter ? Qt::AlignHCenter : Qt::AlignLeft;
    QPoint imagePos, sortPos;
    QSize sortSize;
    TBTRect textBounds;
    ComputeHeaderLayout(column, canvas.font(), content, info.ShowHeaderGlyph, info.ShowSortGlyph, &imagePos,
                        &sortPos, &sortSize, &textBounds);
    if (info.IsDownIndex) {
        imagePos += QPoint(1, 1);
        sortPos += QPoint(1, 1);
        textBounds = TBTRect{textBounds.Left + 1, textBounds.Top + 1, textBounds.Right + 1, textBounds.Bottom + 1};
    }
    info.TextRectangle = textBounds;
    info.GlyphPos = imagePos;
    info.SortGlyphPos = sortPos;

    if (info.ShowHeaderGlyph && !(elements & HeaderPaintElement(hpeHeaderGlyph))) {
        if (column.CheckBox) {
            const int size = tree->Scaled(16);
            QStyleOptionButton check;
            check.initFrom(tree);
            check.rect = QRect(imagePos, QSize(size, size));
            check.state = info.IsEnabled ? QStyle::State_Enabled : QStyle::State_None;
            const bool checked = column.CheckState == csCheckedNormal || column.CheckState == csCheckedPressed;
            const bool mixed = column.CheckState == csMixedNormal || column.CheckState == csMixedPressed;
            check.state |= checked ? QStyle::State_On : mixed ? QStyle::State_NoChange : QStyle::State_Off;
            tree->style()->drawPrimitive(column.CheckType == ctRadioButton ? QStyle::PE_IndicatorRadioButton
                                                                            : QStyle::PE_IndicatorCheckBox,
                                         &check, &canvas, tree);
            column.ImageRect = TBTRect::fromQRect(check.rect);
        } else {
            const QSize size = m_images->Size();
            const QPixmap pixmap = m_images->Pixmap(column.ImageIndex, size, canvas.device()->devicePixelRatioF());
            if (info.IsEnabled) {
                canvas.drawPixmap(imagePos, pixmap);
            } else {
                canvas.save();
                canvas.setOpacity(0.4);
                canvas.drawPixmap(imagePos, pixmap);
                canvas.restore();
            }
            column.ImageRect = TBTRect{imagePos.x(), imagePos.y(), imagePos.x() + size.width(),
                                       imagePos.y() + size.height()};
        }
        column.HasImageRect = true;
    } else {
        column.HasImageRect = false;
    }
    if (!(elements & HeaderPaintElement(hpeText))) {
        const bool wrap = column.Options.contains(coWrapCaption);
        PaintColumnText(canvas, wrap ? column.CaptionText() : column.GetText(), textBounds, info.IsEnabled,
                        info.IsHoverIndex, wrap ? (flags & ~Qt::AlignVCenter) | Qt::AlignTop | Qt::TextWordWrap : flags,
                        wrap);
    }
    if (info.ShowSortGlyph && !(elements & HeaderPaintElement(hpeSortGlyph))) {
        const TBTRect box{sortPos.x() + 9, sortPos.y(), sortPos.x() + 20, sortPos.y() + 9};
        tree->GetRenderer().PaintSortGlyph(canvas, box, m_sortDirection == sdDescending);
    }
    if (info.DropMark != dmmNone && !(elements & HeaderPaintElement(hpeDropMark)))
        tree->DoPaintHeaderDropMark(canvas, cell, info.DropMark);
    if (advanced) {
        canvas.save();
        tree->DoAdvancedHeaderDraw(info, elements);
        canvas.restore();
    }
}

void TBTHeader::PaintGroupRow(QPainter &canvas, const TBTRect &r, int offsetX)
{
    TBranchlyTreeColumns &columns = *m_columns;
    const std::vector<TColumnIndex> visible = columns.GetVisibleColumns();
    QFont bold = canvas.font();
    bold.setBold(true);
    const int half = m_height / 2;
    for (size_t i = 0; i < visible.size();) {
        TBranchlyTreeColumn *first = columns.Items(visible[i]);
        size_t j = i + 1;
        while (j < visible.size() && columns.Items(visible[j])->GroupText == first->GroupText)
            ++j;
        if (!first->GroupText.isEmpty()) {
            const int shift = first->Fixed() ? 0 : offsetX;
            const int left = first->Left + shift;
            const int right = (j < visible.size() ? columns.Items(visible[j])->Left : columns.TotalWidth()) + shift;
            const TBTRect cell{left, 0, right, half};
            if (cell.Left < r.Right && cell.Right > r.Left) {
                QStyleOptionHeader option;
                option.initFrom(m_owner);
                option.rect = cell.toQRect();
                option.orientation = Qt::Horizontal;
                option.state = QStyle::State_Enabled | QStyle::State_Raised | QStyle::State_Horizontal;
                m_owner->style()->drawControl(QStyle::CE_HeaderSection, &option, &canvas, m_owner);
                canvas.save();
                canvas.setFont(bold);
                PaintColumnText(canvas, first->GroupText, TBTRect{left + 2, 2, right - 2, half - 2}, true, false,
                                Qt::AlignHCenter | Qt::AlignVCenter, false);
                canvas.restore();
            }
        }
        i = j;
    }
}

void TBTHeader::PaintHeader(QPainter &canvas, const TBTRect &r, int offsetX)
{
    TBaseBranchlyTree *tree = m_owner;
    if (r.IsEmpty() || !tree)
        return;
    canvas.save();
    canvas.setClipRect(r.toQRect());
    canvas.setFont(m_parentFont ? tree->font() : m_font);
    canvas.fillRect(r.toQRect(), m_background.resolve(tree->palette()));
    TBranchlyTreeColumns &columns = *m_columns;
    const bool groupRow = columns.HasGroupRow();
    if (groupRow)
        PaintGroupRow(canvas, r, offsetX);
    const int top = groupRow ? m_height / 2 : 0;
    const int fixedWidth = columns.GetVisibleFixedWidth();
    // Scrolling cells first, under the fixed ones.
    for (int pass = 0; pass < 2; ++pass) {
        for (TColumnIndex index : columns.m_positionToIndex) {
            TBranchlyTreeColumn &column = *columns.Items(index);
            if (!column.Visible() || column.Fixed() != (pass == 1))
                continue;
            const int left = column.Left + (column.Fixed() ? 0 : offsetX);
            const TBTRect cell{left, top, left + column.Width, m_height};
            if (cell.Right <= r.Left || cell.Left >= r.Right)
                continue;
            QRect clip = cell.toQRect().intersected(r.toQRect());
            if (!column.Fixed())
                clip = clip.intersected(QRect(QPoint(fixedWidth, 0), QPoint(r.Right, m_height)));
            if (clip.isEmpty())
                continue;
            canvas.save();
            canvas.setClipRect(clip);
            PaintColumnCell(canvas, column, cell);
            canvas.restore();
        }
    }
    canvas.restore();
}

// ===========================================================================
// Text helpers

namespace {

// Positions (in UTF-16 units) of the user-perceived character boundaries of
// s, from 0 to s.size(), so that no cut splits a surrogate pair or a
// combining sequence.
std::vector<int> CharacterBoundaries(const QString &s)
{
    std::vector<int> bounds;
    bounds.push_back(0);
    if (s.isEmpty())
        return bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    int p;
    while ((p = finder.toNextBoundary()) != -1)
        if (p > bounds.back())
            bounds.push_back(p);
    if (bounds.back() != s.size())
        bounds.push_back(int(s.size()));
    return bounds;
}

int MeasureWidth(const TTextMeasurer &dc, const QString &s, int drawFormat)
{
    TBTRect r;
    GetTextSize(dc, s, r, drawFormat);
    return r.Width();
}

} // namespace

QString ShortenString(const TTextMeasurer &dc, const QString &s, int width, int ellipsisWidth)
{
    if (s.isEmpty() || width <= 0)
        return QString();
    if (ellipsisWidth == 0)
        ellipsisWidth = dc.TextWidth(Ellipsis);
    if (ellipsisWidth >= width)
        return QString();
    const std::vector<int> bounds = CharacterBoundaries(s);
    const int length = int(bounds.size()) - 1;
    int low = 0, high = length - 1;
    while (low < high) {
        const int probe = (low + high + 1) / 2;
        if (width < dc.TextWidth(s.left(bounds[size_t(probe)])) + ellipsisWidth)
            high = probe - 1;
        else
            low = probe;
    }
    return s.left(bounds[size_t(low)]) + Ellipsis;
}

void GetTextSize(const TTextMeasurer &dc, const QString &s, TBTRect &r, int drawFormat)
{
    Q_UNUSED(drawFormat);
    r.Right = r.Left + 1;
    r.Bottom = r.Top + 1;
    const QStringList lines = QString(s).replace(QLatin1String("\r\n"), QLatin1String("\n")).split(QLatin1Char('\n'));
    int w = 0;
    for (const QString &line : lines)
        w = std::max(w, dc.TextWidth(line));
    r.Right = r.Left + w;
    r.Bottom = r.Top + int(lines.size()) * dc.LineHeight();
}

QString WrapString(const TTextMeasurer &dc, const QString &s, const TBTRect &bounds, bool rightToLeft, int drawFormat)
{
    if (s.isEmpty())
        return QString();
    const int w = bounds.Width();
    QStringList words = s.split(QLatin1Char(' '));
    if (rightToLeft)
        std::reverse(words.begin(), words.end());
    QStringList lines;
    QString line;
    bool lineHasWord = false;
    int i = 0;
    while (i < words.size()) {
        const QString &word = words[i];
        const QString candidate = !lineHasWord ? word
                                  : rightToLeft ? word + QLatin1Char(' ') + line
                                                : line + QLatin1Char(' ') + word;
        if (MeasureWidth(dc, candidate, drawFormat) <= w) {
            line = candidate;
            lineHasWord = true;
            ++i;
            continue;
        }
        if (lineHasWord) {
            lines << line;
            line.clear();
            lineHasWord = false;
            continue;
        }
        // The word alone is too wide: cut it a character at a time, keeping
        // at least two characters on the line.
        const std::vector<int> b = CharacterBoundaries(word);
        const int chars = int(b.size()) - 1;
        int take = chars;
        QString piece = word;
        while (take > 2) {
            --take;
            piece = rightToLeft ? word.mid(b[size_t(chars - take)]) : word.left(b[size_t(take)]);
            if (MeasureWidth(dc, piece, drawFormat) <= w)
                break;
        }
        if (take >= chars) {
            // A word of one or two characters is taken whole.
            lines << word;
            ++i;
            continue;
        }
        lines << piece;
        words[i] = rightToLeft ? word.left(b[size_t(chars - take)]) : word.mid(b[size_t(take)]);
    }
    if (lineHasWord)
        lines << line;
    return lines.join(QLatin1String("\r\n"));
}

TBTRect OrderRect(const TBTRect &r)
{
    return {std::min(r.Left, r.Right), std::min(r.Top, r.Bottom), std::max(r.Left, r.Right),
            std::max(r.Top, r.Bottom)};
}

void QuickSort(std::vector<PBranchlyNode> &nodes, int l, int r)
{
    if (l < 0 || r >= int(nodes.size()) || l >= r)
        return;
    std::sort(nodes.begin() + l, nodes.begin() + r + 1, std::less<PBranchlyNode>());
}

void ClipCanvas(QPainter &canvas, const TBTRect &r, const QRegion *visibleRegion)
{
    QRegion region(canvas.transform().mapRect(r.toQRect()));
    if (visibleRegion)
        region &= *visibleRegion;
    const QTransform t = canvas.transform();
    canvas.resetTransform();
    canvas.setClipRegion(region);
    canvas.setTransform(t);
}

void SetBrushOrigin(QPainter &canvas, int x, int y)
{
    canvas.setBrushOrigin(canvas.transform().map(QPoint(x, y)));
}

// ===========================================================================
// Hint window

TBranchlyTreeHintWindow::TBranchlyTreeHintWindow(QWidget *parent) : QWidget(parent, Qt::ToolTip)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
}

TBTRect TBranchlyTreeHintWindow::CalcHintRect(int maxWidth, const QString &text, const TBTHintData *data)
{
    if (!data)
        return {};
    m_hintData = *data;
    m_text = text;
    TBaseBranchlyTree *tree = data->Tree;
    if (tree && data->Node && data->HintKind == hkOwnerDraw)
        return data->HintRect;
    QFont font = QToolTip::font();
    if (tree && data->Node && tree->GetHintMode() == hmTooltip)
        font = tree->font();
    setFont(font);
    const QFontMetrics metrics(font);
    const QRect bounding = metrics.boundingRect(QRect(0, 0, std::max(maxWidth, 1), 100000),
                                                Qt::TextWordWrap | Qt::AlignLeft, text);
    TBTRect r{0, 0, bounding.width() + 8, bounding.height() + 4};
    if (tree && data->HintInfo) {
        const bool tooltipOfNode = data->Node && tree->GetHintMode() == hmTooltip;
        if (!(tooltipOfNode && r.Width() >= tree->width())) {
            const QPoint origin = tree->viewport()->mapToGlobal(QPoint(0, 0));
            if (tree->layoutDirection() == Qt::LeftToRight) {
                data->HintInfo->HintPos.setX(std::max(data->HintInfo->HintPos.x(), origin.x()));
            } else if (!tooltipOfNode) {
                data->HintInfo->HintPos.rx() -= r.Width() - 20;
            } else {
                const int right = std::min(origin.x() + tree->viewport()->width(),
                                           data->HintInfo->CursorRect.Right);
                data->HintInfo->HintPos.setX(std::max(data->HintInfo->HintPos.x(), right - r.Width()));
            }
        }
    }
    return r;
}

void TBranchlyTreeHintWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    TBaseBranchlyTree *tree = m_hintData.Tree;
    if (tree && m_hintData.Node && m_hintData.HintKind == hkOwnerDraw) {
        tree->DoDrawHint(painter, m_hintData.Node, TBTRect{0, 0, width() - 2, height() - 2}, m_hintData.Column);
        return;
    }
    painter.fillRect(rect(), palette().color(QPalette::ToolTipBase));
    painter.setPen(palette().color(QPalette::ToolTipText));
    painter.drawText(rect().adjusted(4, 2, -4, -2), Qt::TextWordWrap | Qt::AlignLeft, m_text);
}

void TBranchlyTreeHintWindow::hideEvent(QHideEvent *event)
{
    m_hintData = TBTHintData();
    QWidget::hideEvent(event);
}

// ===========================================================================
// Shared validation worker

namespace {

// Posted by the worker to hand a state change to the GUI thread; the tree
// drops it when its validation generation has moved on.
class TStateChangeEvent : public QEvent
{
public:
    static QEvent::Type type()
    {
        static const QEvent::Type t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    TStateChangeEvent(uint64_t generation, uint8_t enter, uint8_t leave)
        : QEvent(type()), Generation(generation), Enter(enter), Leave(leave)
    {
    }
    uint64_t Generation;
    uint8_t Enter, Leave;
};

// Compact coding of the four validation states in a posted change.
constexpr TBranchlyTreeState CompactStates[4] = {tsStopValidation, tsUseCache, tsValidating, tsValidationNeeded};

uint8_t EncodeStates(TBranchlyTreeStates states)
{
    uint8_t bits = 0;
    for (int i = 0; i < 4; ++i)
        if (states.contains(CompactStates[i]))
            bits |= uint8_t(1u << i);
    return bits;
}

TBranchlyTreeStates DecodeStates(uint8_t bits)
{
    TBranchlyTreeStates states;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i))
            states.include(CompactStates[i]);
    return states;
}

} // namespace

class TValidationWorker
{
public:
    TValidationWorker() : m_thread([this] { Execute(); }) {}
    ~TValidationWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_terminated = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void AddTree(TBaseBranchlyTree *tree)
    {
        tree->DoStateChange({}, {tsStopValidation});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (std::find(m_queue.begin(), m_queue.end(), tree) == m_queue.end())
                m_queue.push_back(tree);
        }
        m_wake.notify_all();
    }

    // Takes the tree off the queue and waits until the worker has left it.
    // Answers whether the worker was working on it.
    bool RemoveTree(TBaseBranchlyTree *tree)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), tree), m_queue.end());
        const bool wasCurrent = m_current == tree;
        m_idle.wait(lock, [&] { return m_current != tree; });
        return wasCurrent;
    }

    void WaitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [&] { return m_queue.empty() && m_current == nullptr; });
    }

    uint64_t Passes() const { return m_passes.load(); }
    int RefCount = 0;

private:
    void Execute()
    {
        for (;;) {
            TBaseBranchlyTree *tree = nullptr;
            uint64_t generation = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_terminated || !m_queue.empty(); });
                if (m_terminated)
                    return;
                tree = m_queue.front();
                m_queue.pop_front();
                m_current = tree;
                generation = tree->ValidationGeneration();
                ++m_passes;
            }
            bool result = false;
            try {
                tree->ChangeTreeStatesAsync({tsValidating}, {tsUseCache, tsValidationNeeded}, generation);
                if (!tree->IsValidationStopped())
                    result = tree->DoValidateCache();
            } catch (...) {
                // A failing tree loses its cache; the worker goes on serving the others.
                result = false;
            }
            try {
                tree->ChangeTreeStatesAsync(result ? TBranchlyTreeStates{tsUseCache} : TBranchlyTreeStates{},
                                            {tsStopValidation, tsValidating}, generation);
            } catch (...) {
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_current = nullptr;
            }
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<TBaseBranchlyTree *> m_queue;
    TBaseBranchlyTree *m_current = nullptr;
    bool m_terminated = false;
    std::atomic<uint64_t> m_passes{0};
    std::thread m_thread;
};

namespace {
// Created and freed on the GUI thread only.
TValidationWorker *g_worker = nullptr;
} // namespace

bool TWorkerThread::Exists()
{
    return g_worker != nullptr;
}

void TWorkerThread::WaitUntilIdle()
{
    if (g_worker)
        g_worker->WaitUntilIdle();
}

uint64_t TWorkerThread::PassCount()
{
    return g_worker ? g_worker->Passes() : 0;
}

void AddThreadReference()
{
    if (!g_worker) {
        try {
            g_worker = new TValidationWorker();
        } catch (const std::system_error &) {
            throw EBranchlyTreeError(QStringLiteral("The validation thread of the tree control could not be created."));
        }
    }
    ++g_worker->RefCount;
}

void ReleaseThreadReference(TBaseBranchlyTree *tree)
{
    if (!g_worker)
        return;
    --g_worker->RefCount;
    tree->InterruptValidation();
    if (g_worker->RefCount <= 0) {
        delete g_worker;
        g_worker = nullptr;
    }
}

// ===========================================================================
// Node memory: fixed-size blocks carved from large chunks, one allocator per
// tree, so a node costs its own size and nothing more.

class TBaseBranchlyTree::TNodeAllocator
{
public:
    PBranchlyNode Allocate(size_t size)
    {
        size = (size + 7) & ~size_t(7);
        if (m_live == 0 && size != m_blockSize)
            Reset(size);
        if (size != m_blockSize)
            throw EBranchlyTreeError(QStringLiteral("Node size changed while nodes exist."));
        void *block;
        if (m_free) {
            block = m_free;
            m_free = *static_cast<void **>(m_free);
        } else {
            if (m_chunks.empty() || m_used == m_chunkNodes) {
                m_chunks.emplace_back(static_cast<char *>(std::malloc(m_chunkNodes * m_blockSize)));
                if (!m_chunks.back())
                    throw std::bad_alloc();
                m_used = 0;
            }
            block = m_chunks.back().get() + m_used * m_blockSize;
            ++m_used;
        }
        std::memset(block, 0, m_blockSize);
        ++m_live;
        return static_cast<PBranchlyNode>(block);
    }

    void Free(PBranchlyNode node)
    {
        *reinterpret_cast<void **>(node) = m_free;
        m_free = node;
        if (--m_live == 0)
            Reset(m_blockSize);
    }

    size_t BlockSize() const { return m_blockSize; }
private:
    // Blocks of about 1 MiB, a little under so that the allocator's own
    // header does not spill onto another page.
    static constexpr size_t ChunkBytes = (size_t(1) << 20) - 64;
    struct FreeDeleter
    {
        void operator()(char *p) const { std::free(p); }
    };
    void Reset(size_t size)
    {
        m_chunks.clear();
        m_free = nullptr;
        m_used = 0;
        m_blockSize = size;
        m_chunkNodes = std::max<size_t>(1, ChunkBytes / std::max<size_t>(size, 1));
    }
    std::vector<std::unique_ptr<char, FreeDeleter>> m_chunks;
    void *m_free = nullptr;
    size_t m_used = 0;
    size_t m_blockSize = 0;
    size_t m_chunkNodes = 1;
    size_t m_live = 0;
};

// ===========================================================================
// The tree: construction and destruction

TBaseBranchlyTree::TBaseBranchlyTree(QWidget *parent, int pixelsPerInch)
    : QAbstractScrollArea(parent), m_allocator(std::make_unique<TNodeAllocator>())
{
    m_fontPPI = pixelsPerInch > 0 ? pixelsPerInch : (logicalDpiY() > 0 ? logicalDpiY() : 96);
    resize(200, 100);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::StyledPanel);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setMouseTracking(true);
    m_nodeDataSize = -1;
    m_hotCursor = Qt::ArrowCursor;
    m_hintMode = hmTooltip;
    m_scrollBarOptions = std::make_unique<TScrollBarOptions>(this);
    m_focusedColumn = NoColumn;
    m_anchorLevel = -1;
    m_selectionBlendFactor = 128;
    m_defaultNodeHeight = uint32_t(Scaled(25));
    m_indent = uint32_t(Scaled(18));
    m_margin = Scaled(4);
    m_textMargin = Scaled(4);
    m_dragHeight = Scaled(350);
    m_dragWidth = Scaled(200);
    m_buttonStyle = bsRectangle;
    m_density = tdStandard;
    // The renderer takes the nominal size; it scales the glyphs itself.
    m_renderer = std::make_unique<TTreeRenderer>(uint8_t(m_buttonStyle), 13, m_fontPPI / 96.0);
    m_rootIndexCacheDirty = true;
    m_paintScaleFactor = 1.0;
    m_checkImageKind = ckSystem;
    m_autoExpandDelay = 1000;
    m_autoScrollDelay = 1000;
    m_autoScrollInterval = 1;
    m_defaultPasteMode = amAddChildLast;
    m_colors = std::make_unique<TBTColors>(this);
    m_animationDuration = 200;
    m_incrementalSearchTimeout = 1000;
    m_incrementalSearchStart = ssFocusedNode;
    m_nodeAlignment = naProportional;
    m_incrementalSearch = isNone;
    AddThreadReference();
    SetUpInput();
}

void TBaseBranchlyTree::AfterConstruction()
{
    if (!m_header)
        m_header = GetHeaderClass();
    if (!m_options)
        m_options = GetOptionsClass();
    if (!m_root)
        CreateRootNode();
}

TBaseBranchlyTree::~TBaseBranchlyTree()
{
    m_destroying = true;
    InterruptValidation();
    if (m_options)
        m_options->StoreMiscOptions(m_options->MiscOptions() - TBTMiscOptions{toReadOnly});
    ReleaseThreadReference(this);
    m_changeTimer.stop();
    m_structureChangeTimer.stop();
    if (m_root && m_options) {
        try {
            Clear();
        } catch (const std::exception &e) {
            if (TreeExceptionHandler())
                TreeExceptionHandler()(e);
        }
    }
    QObject::disconnect(m_imageChangeLink);
    QObject::disconnect(m_stateChangeLink);
    QObject::disconnect(m_imagesDestroyed);
    QObject::disconnect(m_stateImagesDestroyed);
    m_colors.reset();
    m_renderer.reset();
    m_rootIndexCache.clear();
    m_scrollBarOptions.reset();
    m_options.reset();
    m_header.reset();
    std::free(m_root);
    m_root = nullptr;
}

std::unique_ptr<TCustomBranchlyTreeOptions> TBaseBranchlyTree::GetOptionsClass()
{
    return std::make_unique<TCustomBranchlyTreeOptions>(this);
}

std::unique_ptr<TBTHeader> TBaseBranchlyTree::GetHeaderClass()
{
    return std::make_unique<TBTHeader>(this);
}

std::unique_ptr<TBranchlyTreeColumn> TBaseBranchlyTree::GetColumnClass()
{
    return std::make_unique<TBranchlyTreeColumn>();
}

TBranchlyTreeHintWindow *TBaseBranchlyTree::GetHintWindowClass()
{
    return new TBranchlyTreeHintWindow(this);
}

bool TBaseBranchlyTree::HandleAllocated() const
{
    return testAttribute(Qt::WA_WState_Created);
}

void TBaseBranchlyTree::Invalidate()
{
    viewport()->update();
}

void TBaseBranchlyTree::RedrawFrame()
{
    update();
}

void TBaseBranchlyTree::RecreateWnd()
{
    const TScrollStyle style = m_scrollBarOptions->ScrollBars();
    const bool always = m_scrollBarOptions->AlwaysVisible();
    auto policy = [&](bool wanted, bool automatic) {
        if (!wanted)
            return Qt::ScrollBarAlwaysOff;
        return (always && !automatic) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded;
    };
    const bool horz = style == ssHorizontal || style == ssBoth || style == ssAutoHorizontal || style == ssAutoBoth;
    const bool vert = style == ssVertical || style == ssBoth || style == ssAutoVertical || style == ssAutoBoth;
    const bool autoStyle = style == ssAutoHorizontal || style == ssAutoVertical || style == ssAutoBoth;
    setHorizontalScrollBarPolicy(policy(horz, autoStyle));
    setVerticalScrollBarPolicy(policy(vert, autoStyle));
    UpdateScrollBars(true);
}

int TBaseBranchlyTree::GetNodeButtonSize() const
{
    int size = Scaled(13);
    if (size % 2 == 0)
        --size;
    return size;
}

void TBaseBranchlyTree::SetUpdateState(bool updating)
{
    if (isVisible() && HandleAllocated() && m_updateCount == 0)
        viewport()->setUpdatesEnabled(!updating);
}

void TBaseBranchlyTree::BeginLoading()
{
    m_loading = true;
}

void TBaseBranchlyTree::Loaded()
{
    m_loading = false;
    if (HasState(tsNeedRootCountUpdate)) {
        DoStateChange({}, {tsNeedRootCountUpdate});
        const uint32_t count = m_pendingRootCount;
        m_pendingRootCount = 0;
        const TBTMiscOptions misc = m_options->MiscOptions();
        m_options->StoreMiscOptions(misc - TBTMiscOptions{toReadOnly});
        BeginUpdate();
        SetChildCount(m_root, count);
        EndUpdate();
        m_options->StoreMiscOptions(misc);
    }
    // The header: the main column within the columns, the display order from
    // the stored positions, then its layout.
    TBranchlyTreeColumns &columns = m_header->Columns();
    if (columns.Count() > 0 && !columns.IsValidColumn(m_header->MainColumn()))
        m_header->SetMainColumn(std::clamp(m_header->MainColumn(), 0, columns.Count() - 1));
    columns.FixPositions();
    if (m_options->AutoOptions().contains(toAutoBidiColumnOrdering))
        columns.ReorderColumns(layoutDirection() == Qt::RightToLeft);
    if (m_header->States().contains(hsNeedRecalculation))
        m_header->ApplyFixedAreaConstraints();
    else
        m_header->RecalculateHeader();
}

// ===========================================================================
// Node record

void TBaseBranchlyTree::CreateRootNode()
{
    const size_t size = NodeHeaderSize + m_totalInternalDataSize;
    m_root = static_cast<PBranchlyNode>(std::calloc(1, size));
    if (!m_root)
        throw std::bad_alloc();
    m_root->States = TBranchlyNodeStates{nsInitialized, nsExpanded, nsHasChildren, nsVisible};
    m_root->Parent = &m_rootParentSentinel;
    m_root->PrevSibling = m_root;
    m_root->NextSibling = m_root;
    m_root->TotalCount = 1;
    m_root->NodeHeight = uint16_t(std::min<uint32_t>(m_defaultNodeHeight, MaxNodeHeight));
    m_root->TotalHeight = m_defaultNodeHeight;
    m_root->Align = 50;
}

uint32_t TBaseBranchlyTree::AllocateInternalDataArea(uint32_t size)
{
    if (m_root && m_root->ChildCount > 0)
        throw EBranchlyTreeError(QStringLiteral("Internal data can only be reserved before nodes exist."));
    const uint32_t rounded = (size + 7) & ~uint32_t(7);
    const uint32_t offset = NodeHeaderSize + m_totalInternalDataSize;
    m_totalInternalDataSize += rounded;
    if (m_root) {
        const size_t newSize = NodeHeaderSize + m_totalInternalDataSize;
        auto *grown = static_cast<PBranchlyNode>(std::realloc(m_root, newSize));
        if (!grown)
            throw std::bad_alloc();
        std::memset(reinterpret_cast<char *>(grown) + offset, 0, rounded);
        m_root = grown;
        m_root->PrevSibling = m_root;
        m_root->NextSibling = m_root;
    }
    return offset;
}

void TBaseBranchlyTree::ValidateNodeDataSize(int &size)
{
    size = 8;
    if (OnGetNodeDataSize)
        OnGetNodeDataSize(this, size);
}

PBranchlyNode TBaseBranchlyTree::MakeNewNode()
{
    if (m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    const size_t size = NodeHeaderSize + m_totalInternalDataSize + size_t(std::max(m_nodeDataSize, 0));
    PBranchlyNode node = m_allocator->Allocate(size);
    node->TotalCount = 1;
    node->NodeHeight = uint16_t(std::min<uint32_t>(m_defaultNodeHeight, MaxNodeHeight));
    node->TotalHeight = node->NodeHeight;
    node->States = TBranchlyNodeStates{nsVisible};
    node->Align = 50;
    return node;
}

void TBaseBranchlyTree::FreeNodeMemory(PBranchlyNode node)
{
    m_allocator->Free(node);
}

void TBaseBranchlyTree::UpdateVerticalRange()
{
    if (!m_root)
        return;
    if (m_root->TotalHeight < m_defaultNodeHeight)
        m_root->TotalHeight = m_defaultNodeHeight;
    m_rangeY = int(int64_t(m_root->TotalHeight) + m_bottomSpace - m_root->NodeHeight);
}

void TBaseBranchlyTree::AdjustTotalCount(PBranchlyNode node, int value, bool relative)
{
    if (!node)
        return;
    const int64_t difference = relative ? value : int64_t(value) - node->TotalCount;
    if (difference == 0)
        return;
    for (PBranchlyNode run = node; run && run != &m_rootParentSentinel; run = run->Parent) {
        run->TotalCount = uint32_t(int64_t(run->TotalCount) + difference);
        if (run == m_root)
            break;
    }
}

void TBaseBranchlyTree::AdjustTotalHeight(PBranchlyNode node, int value, bool relative)
{
    if (!node)
        return;
    const int64_t difference = relative ? value : int64_t(value) - node->TotalHeight;
    if (difference != 0) {
        PBranchlyNode run = node;
        for (;;) {
            run->TotalHeight = uint32_t(int64_t(run->TotalHeight) + difference);
            if (!run->Has(nsVisible) || run == m_root)
                break;
            PBranchlyNode parent = run->Parent;
            if (!parent->Has(nsExpanded))
                break;
            run = parent;
        }
    }
    UpdateVerticalRange();
}

bool TBaseBranchlyTree::IsEffectivelyFiltered(PBranchlyNode node) const
{
    return node && node->Has(nsFiltered) && !m_options->PaintOptions().contains(toShowFilteredNodes);
}

bool TBaseBranchlyTree::IsEffectivelyVisible(PBranchlyNode node) const
{
    return node && node->Has(nsVisible) && !IsEffectivelyFiltered(node);
}

bool TBaseBranchlyTree::FullyVisible(PBranchlyNode node) const
{
    if (!node || !node->Has(nsVisible))
        return false;
    if (node == m_root)
        return true;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        if (!run->Has(nsExpanded) || !run->Has(nsVisible))
            return false;
    return true;
}

PBranchlyNode TBaseBranchlyTree::GetVisibleParent(PBranchlyNode node, bool includeFiltered) const
{
    if (!node || node == m_root)
        return m_root;
    PBranchlyNode run = node->Parent;
    while (run != m_root && !(FullyVisible(run) && (includeFiltered || !IsEffectivelyFiltered(run))))
        run = run->Parent;
    return run;
}

uint32_t TBaseBranchlyTree::GetNodeLevel(PBranchlyNode node) const
{
    uint32_t level = 0;
    if (!node || node == m_root)
        return 0;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        ++level;
    return level;
}

bool TBaseBranchlyTree::HasAsParent(PBranchlyNode node, PBranchlyNode potentialParent) const
{
    if (!node || !potentialParent || node == potentialParent || node == m_root)
        return false;
    if (potentialParent == m_root)
        return true;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        if (run == potentialParent)
            return true;
    return false;
}

void *TBaseBranchlyTree::GetNodeData(PBranchlyNode node)
{
    if (m_nodeDataSize <= 0 || !node || node == m_root)
        return nullptr;
    if (!node->Has(nsOnFreeNodeCallRequired)) // a plain read is cheaper than setting it again
        node->States.include(nsOnFreeNodeCallRequired);
    return reinterpret_cast<char *>(node) + NodeHeaderSize + m_totalInternalDataSize;
}

int TBaseBranchlyTree::CompareNodePositions(PBranchlyNode node1, PBranchlyNode node2, bool considerChildrenAbove) const
{
    if (node1 == node2)
        return 0;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    if (HasAsParent(node1, node2))
        return above ? -1 : 1;
    if (HasAsParent(node2, node1))
        return above ? 1 : -1;
    uint32_t level1 = GetNodeLevel(node1), level2 = GetNodeLevel(node2);
    while (level1 > level2) {
        node1 = node1->Parent;
        --level1;
    }
    while (level2 > level1) {
        node2 = node2->Parent;
        --level2;
    }
    while (node1->Parent != node2->Parent) {
        node1 = node1->Parent;
        node2 = node2->Parent;
    }
    return int(int64_t(node1->Index) - int64_t(node2->Index));
}

uint32_t TBaseBranchlyTree::CountVisibleChildren(PBranchlyNode node) const
{
    if (!node || !node->Has(nsExpanded))
        return 0;
    uint32_t count = 0;
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
        if (child->Has(nsVisible))
            count += CountVisibleChildren(child) + (IsEffectivelyFiltered(child) ? 0 : 1);
    return count;
}

int TBaseBranchlyTree::CountLevelDifference(PBranchlyNode node1, PBranchlyNode node2) const
{
    return int(GetNodeLevel(node2)) - int(GetNodeLevel(node1));
}

void TBaseBranchlyTree::DetermineHiddenChildrenFlag(PBranchlyNode node)
{
    if (!node)
        return;
    if (node->FirstChild) {
        bool anyShown = false;
        for (PBranchlyNode child = node->FirstChild; child && !anyShown; child = child->NextSibling)
            anyShown = IsEffectivelyVisible(child);
        if (anyShown)
            node->States.exclude(nsAllChildrenHidden);
        else
            node->States.include(nsAllChildrenHidden);
    } else if (node->Has(nsHasChildren)) {
        node->States.exclude(nsAllChildrenHidden);
    } else {
        node->States.include(nsAllChildrenHidden);
    }
}

void TBaseBranchlyTree::DetermineHiddenChildrenFlagAllNodes()
{
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false))
        DetermineHiddenChildrenFlag(run);
}

void TBaseBranchlyTree::InitNode(PBranchlyNode node)
{
    if (!node || node == m_root)
        return;
    TBranchlyNodeInitStates init;
    if (node->Has(nsInitialized))
        init.include(ivsReInit);
    node->States.include(nsInitialized);
    DoInitNode(node->Parent == m_root ? nullptr : node->Parent, node, init);
    if (init.contains(ivsDisabled))
        node->States.include(nsDisabled);
    if (init.contains(ivsHasChildren))
        node->States.include(nsHasChildren);
    if (init.contains(ivsSelected))
        AddToSelection(node);
    if (init.contains(ivsMultiline))
        node->States.include(nsMultiline);
    if (init.contains(ivsFiltered) && !node->Has(nsFiltered)) {
        if (m_options->PaintOptions().contains(toShowFilteredNodes)) {
            node->States.include(nsFiltered);
        } else {
            InterruptValidation();
            const bool counted = FullyVisible(node);
            node->States.include(nsFiltered);
            AdjustTotalHeight(node, -int(node->NodeHeight), true);
            if (counted)
                --m_visibleCount;
            InvalidateCache();
            if (m_updateCount == 0)
                UpdateScrollBars(true);
        }
    }
    if (init.contains(ivsExpanded) != node->Has(nsExpanded)) {
        if (init.contains(ivsExpanded))
            ToggleNode(node);
        else if (node->Has(nsHasChildren))
            InitChildren(node);
    }
}

void TBaseBranchlyTree::InitChildren(PBranchlyNode node)
{
    if (!node || node == m_root || !node->Has(nsHasChildren))
        return;
    uint32_t count = node->ChildCount;
    if (DoInitChildren(node, count)) {
        SetChildCount(node, count);
        if (count == 0)
            node->States.exclude(nsHasChildren);
    }
}

void TBaseBranchlyTree::InternalConnectNode(PBranchlyNode node, PBranchlyNode destination, TBTNodeAttachMode mode)
{
    if (!node || !destination || mode == amNoWhere)
        return;
    PBranchlyNode parent = nullptr;
    switch (mode) {
    case amInsertBefore:
        parent = destination->Parent;
        node->PrevSibling = destination->PrevSibling;
        node->NextSibling = destination;
        destination->PrevSibling = node;
        if (node->PrevSibling)
            node->PrevSibling->NextSibling = node;
        else
            parent->FirstChild = node;
        node->Index = destination->Index;
        for (PBranchlyNode run = destination; run; run = run->NextSibling)
            ++run->Index;
        break;
    case amInsertAfter:
        parent = destination->Parent;
        node->PrevSibling = destination;
        node->NextSibling = destination->NextSibling;
        destination->NextSibling = node;
        if (node->NextSibling)
            node->NextSibling->PrevSibling = node;
        else
            parent->LastChild = node;
        node->Index = destination->Index + 1;
        for (PBranchlyNode run = node->NextSibling; run; run = run->NextSibling)
            ++run->Index;
        break;
    case amAddChildFirst:
        parent = destination;
        node->PrevSibling = nullptr;
        node->NextSibling = destination->FirstChild;
        if (destination->FirstChild)
            destination->FirstChild->PrevSibling = node;
        else
            destination->LastChild = node;
        destination->FirstChild = node;
        node->Index = 0;
        for (PBranchlyNode run = node->NextSibling; run; run = run->NextSibling)
            ++run->Index;
        break;
    case amAddChildLast:
        parent = destination;
        node->NextSibling = nullptr;
        node->PrevSibling = destination->LastChild;
        if (destination->LastChild) {
            destination->LastChild->NextSibling = node;
            node->Index = destination->LastChild->Index + 1;
        } else {
            destination->FirstChild = node;
            node->Index = 0;
        }
        destination->LastChild = node;
        break;
    case amNoWhere:
        return;
    }
    node->Parent = parent;
    ++parent->ChildCount;
    parent->States.include(nsHasChildren);
    AdjustTotalCount(parent, int(node->TotalCount), true);
    if (parent->Has(nsExpanded) && node->Has(nsVisible)) {
        AdjustTotalHeight(parent, int(node->TotalHeight), true);
        // Only rows that can be shown are counted: the parent must be on screen too.
        if (FullyVisible(parent))
            m_visibleCount += CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1);
    }
    node->States -= TBranchlyNodeStates{nsChecking, nsDeleting, nsClearing};
    if (parent != m_root) {
        if (IsEffectivelyVisible(node))
            parent->States.exclude(nsAllChildrenHidden);
        else if (parent->ChildCount == 1)
            parent->States.include(nsAllChildrenHidden);
    }
}

void TBaseBranchlyTree::InternalDisconnectNode(PBranchlyNode node, bool keepFocus, bool reindex)
{
    if (!node || node == m_root)
        return;
    if (node == m_focusedNode && !keepFocus) {
        DoFocusNode(nullptr, false);
        DoFocusChange(m_focusedNode, m_focusedColumn);
    }
    if (node == m_rangeAnchor)
        ResetRangeAnchor();
    PBranchlyNode parent = node->Parent;
    if (parent != m_root && !parent->Has(nsClearing)) {
        if (m_updateCount > 0)
            DoStateChange({tsUpdateHiddenChildrenNeeded});
        else
            DetermineHiddenChildrenFlag(parent);
    }
    if (node->Has(nsDeleting))
        return;
    node->States.exclude(nsChecking);
    --parent->ChildCount;
    const bool adjustHeight = parent->Has(nsExpanded) && node->Has(nsVisible);
    if (parent->ChildCount == 0) {
        parent->States -= TBranchlyNodeStates{nsAllChildrenHidden, nsHasChildren};
        if (parent != m_root)
            parent->States.exclude(nsExpanded);
    }
    const bool wasShown = FullyVisible(node);
    const uint32_t shownRows = wasShown ? CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1) : 0;
    AdjustTotalCount(parent, -int(node->TotalCount), true);
    if (adjustHeight)
        AdjustTotalHeight(parent, -int(node->TotalHeight), true);
    m_visibleCount -= shownRows;
    if (node->PrevSibling)
        node->PrevSibling->NextSibling = node->NextSibling;
    else
        parent->FirstChild = node->NextSibling;
    if (node->NextSibling) {
        node->NextSibling->PrevSibling = node->PrevSibling;
        if (reindex) {
            uint32_t index = node->Index;
            for (PBranchlyNode run = node->NextSibling; run; run = run->NextSibling)
                run->Index = index++;
        }
    } else {
        parent->LastChild = node->PrevSibling;
    }
    node->PrevSibling = nullptr;
    node->NextSibling = nullptr;
}

// ===========================================================================
// Walks without initialising

PBranchlyNode TBaseBranchlyTree::NextSiblingOrUp(PBranchlyNode node) const
{
    while (node && node != m_root && !node->NextSibling)
        node = node->Parent;
    if (!node || node == m_root)
        return nullptr;
    return node->NextSibling;
}

PBranchlyNode TBaseBranchlyTree::GetFirstNoInit(bool considerChildrenAbove) const
{
    PBranchlyNode node = m_root ? m_root->FirstChild : nullptr;
    if (node && considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove))
        while (node->FirstChild)
            node = node->FirstChild;
    return node;
}

PBranchlyNode TBaseBranchlyTree::GetNextNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node || node == m_root)
        return nullptr;
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        if (node->NextSibling) {
            node = node->NextSibling;
            while (node->FirstChild)
                node = node->FirstChild;
            return node;
        }
        return node->Parent == m_root ? nullptr : node->Parent;
    }
    if (node->FirstChild)
        return node->FirstChild;
    return NextSiblingOrUp(node);
}

PBranchlyNode TBaseBranchlyTree::GetFirstVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove,
                                                       bool includeFiltered) const
{
    if (!m_root)
        return nullptr;
    if (!node)
        node = m_root;
    if (node != m_root && !node->Has(nsExpanded))
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = node->FirstChild;
    // Skip hidden siblings, without leaving the children of node.
    while (result && !result->Has(nsVisible))
        result = result->NextSibling;
    if (result && above)
        while (result->Has(nsExpanded) && result->FirstChild && result->FirstChild->Has(nsVisible))
            result = result->FirstChild;
    if (result && !includeFiltered && IsEffectivelyFiltered(result)) {
        result = GetNextVisibleNoInit(result, considerChildrenAbove);
        if (node != m_root && result && !HasAsParent(result, node))
            result = nullptr;
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    return const_cast<TBaseBranchlyTree *>(this)->NextVisible(node, considerChildrenAbove, false);
}

// ===========================================================================
// Per-node properties

uint32_t TBaseBranchlyTree::GetChildCount(PBranchlyNode node) const
{
    if (!node || node == m_root)
        return m_root ? m_root->ChildCount : 0;
    return node->ChildCount;
}

bool TBaseBranchlyTree::GetExpanded(PBranchlyNode node) const
{
    return node && node->Has(nsExpanded);
}

void TBaseBranchlyTree::SetExpanded(PBranchlyNode node, bool value)
{
    if (node && node != m_root && value != node->Has(nsExpanded))
        ToggleNode(node);
}

bool TBaseBranchlyTree::GetHasChildren(PBranchlyNode node) const
{
    if (!node)
        return m_root && m_root->Has(nsHasChildren);
    return node->Has(nsHasChildren);
}

void TBaseBranchlyTree::SetHasChildren(PBranchlyNode node, bool value)
{
    if (!node || m_options->MiscOptions().contains(toReadOnly))
        return;
    if (value) {
        node->States.include(nsHasChildren);
    } else {
        node->States.exclude(nsHasChildren);
        DeleteChildren(node, false);
    }
    InvalidateNode(node);
}

TCheckState TBaseBranchlyTree::GetCheckState(PBranchlyNode node) const
{
    return node ? TCheckState(node->CheckState) : csUncheckedNormal;
}

void TBaseBranchlyTree::SetCheckState(PBranchlyNode node, TCheckState value)
{
    if (!node || node == m_root || value == node->CheckState || node->Has(nsDisabled))
        return;
    if (DoChecking(node, value))
        DoCheckClick(node, value);
}

TCheckType TBaseBranchlyTree::GetCheckType(PBranchlyNode node) const
{
    return node ? TCheckType(node->CheckType) : ctNone;
}

void TBaseBranchlyTree::SetCheckType(PBranchlyNode node, TCheckType value)
{
    if (!node || node == m_root || value == node->CheckType || m_options->MiscOptions().contains(toReadOnly))
        return;
    node->CheckType = value;
    if (value != ctTriStateCheckBox &&
        (node->CheckState == csMixedNormal || node->CheckState == csMixedPressed))
        node->CheckState = csUncheckedNormal;
    if (m_options->AutoOptions().contains(toAutoTristateTracking) &&
        (value == ctTriStateCheckBox || value == ctCheckBox) && node->Parent != m_root) {
        PBranchlyNode parent = node->Parent;
        if (!parent->Has(nsInitialized))
            InitNode(parent);
        if (parent->CheckType == ctTriStateCheckBox &&
            (parent->CheckState == csUncheckedNormal || parent->CheckState == csCheckedNormal))
            SetCheckState(node, TCheckState(parent->CheckState));
    }
    InvalidateNode(node);
}

bool TBaseBranchlyTree::GetSelected(PBranchlyNode node) const
{
    return node && node->Has(nsSelected);
}

void TBaseBranchlyTree::SetSelected(PBranchlyNode node, bool value)
{
    if (!node || node == m_root || value == node->Has(nsSelected))
        return;
    if (value)
        AddToSelection(node);
    else
        RemoveFromSelection(node);
}

bool TBaseBranchlyTree::GetFiltered(PBranchlyNode node) const
{
    return node && node->Has(nsFiltered);
}

void TBaseBranchlyTree::SetFiltered(PBranchlyNode node, bool value)
{
    if (!node || node == m_root)
        return;
    if (!node->Has(nsInitialized))
        InitNode(node);
    if (node->Has(nsFiltered) == value)
        return;
    InterruptValidation();
    const bool hideRows = !m_options->PaintOptions().contains(toShowFilteredNodes);
    const uint32_t oldVisibleCount = m_visibleCount;
    const bool counted = FullyVisible(node);
    if (value) {
        node->States.include(nsFiltered);
        if (hideRows) {
            AdjustTotalHeight(node, -int(node->NodeHeight), true);
            if (counted)
                --m_visibleCount;
        }
        if (node->Parent != m_root) {
            if (m_updateCount > 0)
                DoStateChange({tsUpdateHiddenChildrenNeeded});
            else
                DetermineHiddenChildrenFlag(node->Parent);
        }
    } else {
        node->States.exclude(nsFiltered);
        if (hideRows) {
            AdjustTotalHeight(node, int(node->NodeHeight), true);
            if (counted)
                ++m_visibleCount;
        }
        if (node->Has(nsVisible) && node->Parent != m_root)
            node->Parent->States.exclude(nsAllChildrenHidden);
    }
    InvalidateCache();
    if (oldVisibleCount != m_visibleCount && m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

bool TBaseBranchlyTree::GetDisabled(PBranchlyNode node) const
{
    return node && node->Has(nsDisabled);
}

void TBaseBranchlyTree::SetDisabled(PBranchlyNode node, bool value)
{
    if (!node || node == m_root || value == node->Has(nsDisabled))
        return;
    if (value)
        node->States.include(nsDisabled);
    else
        node->States.exclude(nsDisabled);
    InvalidateNode(node);
}

bool TBaseBranchlyTree::GetVisible(PBranchlyNode node) const
{
    return node && node->Has(nsVisible);
}

void TBaseBranchlyTree::SetVisible(PBranchlyNode node, bool value)
{
    if (!node || node == m_root || value == node->Has(nsVisible))
        return;
    InterruptValidation();
    PBranchlyNode parent = node->Parent;
    const bool parentShown = FullyVisible(parent) && parent->Has(nsExpanded);
    const int64_t rows = CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1);
    if (value) {
        node->States.include(nsVisible);
        if (parent->Has(nsExpanded))
            AdjustTotalHeight(parent, int(node->TotalHeight), true);
        if (parentShown)
            m_visibleCount += uint32_t(rows);
    } else {
        if (parent->Has(nsExpanded))
            AdjustTotalHeight(parent, -int(node->TotalHeight), true);
        if (parentShown)
            m_visibleCount -= uint32_t(rows);
        node->States.exclude(nsVisible);
    }
    if (parent != m_root) {
        if (m_updateCount > 0)
            DoStateChange({tsUpdateHiddenChildrenNeeded});
        else
            DetermineHiddenChildrenFlag(parent);
    }
    InvalidateCache();
    if (m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

int TBaseBranchlyTree::GetNodeHeight(PBranchlyNode node)
{
    if (!node || node == m_root)
        return 0;
    if (m_options->MiscOptions().contains(toVariableNodeHeight) && !node->Has(nsDeleting)) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        MeasureItemHeight(nullptr, node);
    }
    return node->NodeHeight;
}

void TBaseBranchlyTree::SetNodeHeight(PBranchlyNode node, int value)
{
    if (!node || node == m_root || m_options->MiscOptions().contains(toReadOnly))
        return;
    // Heights are stored in 16 bits: clamp rather than wrap.
    value = std::clamp(value, 0, MaxNodeHeight);
    if (value == node->NodeHeight)
        return;
    if (!m_validatingOnGui)
        InterruptValidation();
    const int old = node->NodeHeight;
    node->NodeHeight = uint16_t(value);
    const bool filtered = IsEffectivelyFiltered(node);
    if (!filtered)
        AdjustTotalHeight(node, value - old, true);
    InvalidateCache();
    const TBranchlyTreeStates states = TreeStates();
    if (!states.contains(tsValidating) && !m_validatingOnGui && FullyVisible(node) && !filtered &&
        m_updateCount == 0 && !states.contains(tsPainting) && !states.contains(tsSizing)) {
        ValidateCache();
        InvalidateToBottom(node);
        UpdateScrollBars(true);
    }
}

PBranchlyNode TBaseBranchlyTree::GetNodeParent(PBranchlyNode node) const
{
    if (!node || node == m_root || node->Parent == m_root)
        return nullptr;
    return node->Parent;
}

uint32_t TBaseBranchlyTree::GetTotalCount() const
{
    return m_root ? m_root->TotalCount - 1 : 0;
}

// ===========================================================================
// Structure operations

void TBaseBranchlyTree::BeginUpdate()
{
    if (!m_destroying) {
        if (m_updateCount > 0) {
            DoUpdating(usUpdate);
        } else {
            DoUpdating(usBegin);
            SetUpdateState(true);
        }
    }
    ++m_updateCount;
    DoStateChange({tsUpdating});
}

void TBaseBranchlyTree::EndUpdate()
{
    if (m_updateCount > 0)
        --m_updateCount;
    if (m_destroying)
        return;
    if (m_updateCount == 0 && HasState(tsUpdating)) {
        if (HasState(tsUpdateHiddenChildrenNeeded)) {
            DetermineHiddenChildrenFlagAllNodes();
            DoStateChange({}, {tsUpdateHiddenChildrenNeeded});
        }
        DoStateChange({}, {tsUpdating});
        PackArray();
        InvalidateCache();
        ValidateCache();
        if (HandleAllocated())
            UpdateScrollBars(false);
        if (HasState(tsStructureChangePending))
            DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
        if (HasState(tsChangePending))
            DoChange(m_lastChangedNode);
        if (m_options->AutoOptions().contains(toAutoSort))
            SortTree(m_header->SortColumn(), m_header->SortDirection(), true);
        SetUpdateState(false);
        if (HandleAllocated())
            Invalidate();
    }
    if (m_updateCount > 0) {
        DoUpdating(usUpdate);
    } else {
        DoUpdating(usEnd);
        EnsureNodeSelected();
    }
}

void TBaseBranchlyTree::SetChildCount(PBranchlyNode node, uint32_t count)
{
    if (!node)
        node = m_root;
    if (m_options->MiscOptions().contains(toReadOnly))
        return;
    if (count == 0) {
        DeleteChildren(node, false);
        return;
    }
    if (count == node->ChildCount)
        return;
    InterruptValidation();
    if (count > node->ChildCount) {
        const uint32_t added = count - node->ChildCount;
        if (!node->LastChild)
            node->States.include(nsHasChildren);
        uint32_t index = node->LastChild ? node->LastChild->Index + 1 : 0;
        node->States -= TBranchlyNodeStates{nsAllChildrenHidden, nsHeightMeasured};
        const bool measure = m_options->MiscOptions().contains(toVariableNodeHeight);
        int64_t heights = 0;
        for (uint32_t i = 0; i < added; ++i) {
            PBranchlyNode child = MakeNewNode();
            child->Index = index++;
            child->Parent = node;
            child->PrevSibling = node->LastChild;
            if (node->LastChild)
                node->LastChild->NextSibling = child;
            else
                node->FirstChild = child;
            node->LastChild = child;
            if (measure) {
                const int h = std::clamp(DoMeasureItem(nullptr, child, child->NodeHeight), 0, MaxNodeHeight);
                child->NodeHeight = uint16_t(h);
                child->TotalHeight = uint32_t(h);
            }
            heights += child->NodeHeight;
        }
        if (node->Has(nsExpanded)) {
            AdjustTotalHeight(node, int(heights), true);
            if (FullyVisible(node))
                m_visibleCount += added;
        }
        AdjustTotalCount(node, int(added), true);
        node->ChildCount = count;
        if (m_updateCount == 0 && m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn)
            Sort(node, m_header->SortColumn(), m_header->SortDirection(), true);
        InvalidateCache();
    } else {
        while (node->ChildCount > count && node->LastChild)
            DeleteNode(node->LastChild, true);
    }
    if (m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
    StructureChange(node == m_root ? nullptr : node, crChildAdded);
}

uint32_t TBaseBranchlyTree::GetRootNodeCount() const
{
    if (HasState(tsNeedRootCountUpdate))
        return m_pendingRootCount;
    return m_root ? m_root->ChildCount : 0;
}

void TBaseBranchlyTree::SetRootNodeCount(uint32_t value)
{
    if (m_loading) {
        // Kept aside until Loaded builds the nodes.
        m_pendingRootCount = value;
        DoStateChange({tsNeedRootCountUpdate});
        return;
    }
    if (value == GetRootNodeCount())
        return;
    BeginUpdate();
    InterruptValidation();
    SetChildCount(m_root, value);
    EndUpdate();
}

namespace {
void CheckUserDataSpace(int nodeDataSize, void *userData)
{
    if (userData && nodeDataSize < int(sizeof(void *)))
        throw EBranchlyTreeError(
            QStringLiteral("Cannot set initial user data because there is not enough user data space allocated."));
}
} // namespace

PBranchlyNode TBaseBranchlyTree::AddChild(PBranchlyNode parent, void *userData)
{
    if (m_options->MiscOptions().contains(toReadOnly))
        return nullptr;
    if (!parent)
        parent = m_root;
    if (userData && m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    CheckUserDataSpace(m_nodeDataSize, userData);
    if (!parent->Has(nsInitialized))
        InitNode(parent);
    ++m_updateCount;
    try {
        SetChildCount(parent, parent->ChildCount + 1);
    } catch (...) {
        --m_updateCount;
        throw;
    }
    --m_updateCount;
    parent->States.exclude(nsAllChildrenHidden);
    PBranchlyNode result = parent->LastChild;
    if (userData) {
        std::memcpy(GetNodeData(result), &userData, sizeof(void *));
        result->States.include(nsOnFreeNodeCallRequired);
    }
    InvalidateCache();
    if (m_updateCount == 0) {
        ValidateCache();
        if (HasState(tsStructureChangePending))
            StructureChange(parent == m_root ? nullptr : parent, crChildAdded);
        if (m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn)
            Sort(parent, m_header->SortColumn(), m_header->SortDirection(), true);
        InvalidateToBottom(parent);
        if (HandleAllocated())
            UpdateScrollBars(true);
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::InsertNode(PBranchlyNode node, TBTNodeAttachMode mode, void *userData)
{
    if (mode == amNoWhere)
        return nullptr;
    if (!node)
        node = m_root;
    if (userData && m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    CheckUserDataSpace(m_nodeDataSize, userData);
    if (node == m_root) {
        if (mode == amInsertBefore)
            mode = amAddChildFirst;
        else if (mode == amInsertAfter)
            mode = amAddChildLast;
    }
    if ((mode == amAddChildFirst || mode == amAddChildLast) && !node->Has(nsInitialized))
        InitNode(node);
    InterruptValidation();
    PBranchlyNode result = MakeNewNode();
    InternalConnectNode(result, node, mode);
    if (userData) {
        std::memcpy(GetNodeData(result), &userData, sizeof(void *));
        result->States.include(nsOnFreeNodeCallRequired);
    }
    InvalidateCache();
    if (m_updateCount == 0) {
        if (m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn) {
            PBranchlyNode sortParent = (mode == amInsertBefore || mode == amInsertAfter) ? node->Parent : node;
            Sort(sortParent, m_header->SortColumn(), m_header->SortDirection(), true);
        }
        ValidateCache();
        UpdateScrollBars(true);
        InvalidateToBottom(mode == amInsertBefore ? result : node);
    }
    StructureChange(result, crNodeAdded);
    return result;
}

void TBaseBranchlyTree::DeleteChildren(PBranchlyNode node, bool resetHasChildren)
{
    if (!node || node->ChildCount == 0 || !node->FirstChild) {
        if (node && resetHasChildren)
            node->States.exclude(nsHasChildren);
        return;
    }
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    ++m_updateCount;
    InterruptValidation();
    const bool parentShown = node == m_root || (FullyVisible(node) && node->Has(nsExpanded));
    node->States.include(nsClearing);
    try {
        PBranchlyNode child = node->LastChild;
        while (child) {
            PBranchlyNode previous = child->PrevSibling;
            if (parentShown && IsEffectivelyVisible(child))
                --m_visibleCount;
            child->States.include(nsDeleting);
            if (previous)
                previous->NextSibling = nullptr;
            DeleteNode(child, true);
            child = previous;
        }
    } catch (...) {
        node->States.exclude(nsClearing);
        --m_updateCount;
        throw;
    }
    node->States.exclude(nsClearing);
    if (resetHasChildren)
        node->States.exclude(nsHasChildren);
    if (node != m_root)
        node->States.exclude(nsExpanded);
    node->ChildCount = 0;
    const uint32_t ownHeight = IsEffectivelyFiltered(node) ? 0 : node->NodeHeight;
    if (node == m_root || node->Has(nsDeleting)) {
        node->TotalHeight = ownHeight;
        node->TotalCount = 1;
        UpdateVerticalRange();
    } else {
        AdjustTotalHeight(node, int(ownHeight), false);
        AdjustTotalCount(node, 1, false);
    }
    node->FirstChild = nullptr;
    node->LastChild = nullptr;
    --m_updateCount;
    InvalidateCache();
    if (m_updateCount == 0) {
        PackArray();
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
    StructureChange(node == m_root ? nullptr : node, crChildDeleted);
}

void TBaseBranchlyTree::DeleteNode(PBranchlyNode node, bool reindex)
{
    if (!node || node == m_root)
        return;
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    PBranchlyNode parent = node->Parent;
    const bool clearingParent = parent->Has(nsClearing);
    if (!clearingParent)
        StructureChange(parent == m_root ? nullptr : parent, crChildDeleted);
    if (node->Has(nsSelected)) {
        if (m_updateCount > 0) {
            InternalRemoveFromSelection(node);
        } else {
            const bool synch = HasState(tsSynchMode);
            if (!synch)
                DoStateChange({tsSynchMode});
            try {
                RemoveFromSelection(node);
            } catch (...) {
                if (!synch)
                    DoStateChange({}, {tsSynchMode});
                throw;
            }
            if (!synch)
                DoStateChange({}, {tsSynchMode});
        }
    }
    if (m_updateCount == 0 && !clearingParent)
        InvalidateToBottom(parent);
    if (HasState(tsHint))
        DoStateChange({}, {tsHint});
    if (!clearingParent)
        InterruptValidation();
    DeleteChildren(node, false);
    InternalDisconnectNode(node, false, reindex);
    DoFreeNode(node);
    if (clearingParent)
        return;
    if (parent != m_root)
        DetermineHiddenChildrenFlag(parent);
    InvalidateCache();
    if (m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

void TBaseBranchlyTree::Clear()
{
    if (!m_root)
        return;
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    BeginUpdate();
    try {
        InterruptValidation();
        ClearSelection();
        m_focusedNode = nullptr;
        m_currentHotNode = nullptr;
        m_dropTargetNode = nullptr;
        m_lastChangedNode = nullptr;
        m_rangeAnchor = nullptr;
        m_checkNode = nullptr;
        m_lastSearchNode = nullptr;
        m_nextNodeToSelect = nullptr;
        m_lastStructureChangeNode = nullptr;
        DeleteChildren(m_root, true);
        m_offsetX = 0;
        m_offsetY = 0;
        m_effectiveOffsetX = 0;
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TBaseBranchlyTree::ToggleNode(PBranchlyNode node)
{
    if (!node || node == m_root || node->Has(nsDeleting) || node->Has(nsToggling))
        return;
    const bool wasToggling = HasState(tsToggling);
    DoStateChange({tsToggling});
    node->States.include(nsToggling);
    struct Leave
    {
        TBaseBranchlyTree *tree;
        PBranchlyNode node;
        bool wasToggling;
        ~Leave()
        {
            node->States.exclude(nsToggling);
            if (!wasToggling)
                tree->DoStateChange({}, {tsToggling});
        }
    } leave{this, node, wasToggling};

    const TBTAutoOptions autoOptions = m_options->AutoOptions();
    const bool childrenAbove = m_options->PaintOptions().contains(toChildrenAbove);
    // The animation runs before the states change, over the rows as they are.
    const auto animationWanted = [&](bool expand) {
        if (m_updateCount > 0 || !m_options->AnimationOptions().contains(toAnimatedToggle) || !HandleAllocated() ||
            !isVisible())
            return false;
        if (expand ? (HasState(tsExpanding) || HasState(tsPainting)) : HasState(tsCollapsing))
            return false;
        const TBTRect r = GetDisplayRect(node, NoColumn, false);
        return !r.IsEmpty() && r.Bottom > HeaderHeightShown() && r.Top < viewport()->height();
    };

    bool accepted = false;
    int64_t heightDelta = 0;
    const bool expanding = !node->Has(nsExpanded);
    if (expanding) {
        if (!DoExpanding(node))
            return;
        accepted = true;
        InterruptValidation();
        if (!node->Has(nsInitialized))
            InitNode(node);
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
        for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
            if (child->Has(nsVisible)) {
                MeasureItemHeight(nullptr, child);
                heightDelta += child->TotalHeight;
            }
        if (node->FirstChild && autoOptions.contains(toAutoSort))
            Sort(node, m_header->SortColumn(), m_header->SortDirection(), false);
        if (heightDelta > 0 && animationWanted(true))
            AnimateToggle(node, true, int(heightDelta));
        node->States.include(nsExpanded);
        AdjustTotalHeight(node, int(heightDelta), true);
        if (FullyVisible(node))
            m_visibleCount += CountVisibleChildren(node);
        DoExpanded(node);
    } else {
        if (!DoCollapsing(node))
            return;
        accepted = true;
        InterruptValidation();
        const int ownHeight = IsEffectivelyFiltered(node) ? 0 : int(node->NodeHeight);
        heightDelta = int64_t(ownHeight) - int64_t(node->TotalHeight);
        if (heightDelta < 0 && animationWanted(false))
            AnimateToggle(node, false, int(-heightDelta));
        AdjustTotalHeight(node, ownHeight, false);
        if (FullyVisible(node))
            m_visibleCount -= CountVisibleChildren(node);
        node->States.exclude(nsExpanded);
        DoCollapsed(node);
        if (autoOptions.contains(toAutoFreeOnCollapse) && node->ChildCount > 0) {
            DeleteChildren(node, false);
            node->States.include(nsHasChildren);
        }
    }
    if (!accepted)
        return;
    InvalidateCache();
    if (m_updateCount > 0) {
        UpdateVerticalRange();
        UpdateHorizontalRange();
        return;
    }
    ValidateCache();
    if (node->ChildCount == 0) {
        InvalidateNode(node);
        return;
    }
    UpdateVerticalRange();
    UpdateHorizontalRange();
    UpdateScrollBars(true);
    if (HasState(tsExpanding) || HasState(tsPainting))
        return;
    const bool expanded = node->Has(nsExpanded);
    const int clientHeight = GetClientHeight();
    if (!expanded || (!autoOptions.contains(toAutoScrollOnExpand) && !childrenAbove)) {
        if (childrenAbove)
            SetOffsetY(m_offsetY - int(heightDelta));
        Invalidate();
    } else if (!childrenAbove) {
        TBTRect r = GetDisplayRect(node, NoColumn, false);
        r.Top -= HeaderHeightShown();
        if (int64_t(node->TotalHeight) > clientHeight) {
            SetOffsetY(m_offsetY - r.Top);
            Invalidate();
        } else {
            PBranchlyNode last = GetLastVisible(node, true);
            if (last && ScrollIntoView(last, false))
                Invalidate();
            else
                InvalidateToBottom(node);
        }
    } else {
        // Children painted above their parent.
        TBTRect r = GetDisplayRect(node, NoColumn, false);
        r.Top -= HeaderHeightShown();
        r.Bottom -= HeaderHeightShown();
        const bool subtreeFits = int64_t(node->TotalHeight) <= clientHeight;
        const bool allVisible = r.Top - heightDelta >= 0 && r.Bottom <= clientHeight;
        if (autoOptions.contains(toAutoScrollOnExpand) && !allVisible) {
            if (subtreeFits && r.Top >= 0 && r.Bottom <= clientHeight) {
                PBranchlyNode first = GetFirstVisible(node, true);
                TBTRect f = first ? GetDisplayRect(first, NoColumn, false) : r;
                SetOffsetY(m_offsetY - (f.Top - HeaderHeightShown()));
            } else {
                SetOffsetY(m_offsetY + clientHeight - r.Bottom);
            }
        } else {
            SetOffsetY(m_offsetY - int(heightDelta));
        }
        Invalidate();
    }
}

void TBaseBranchlyTree::ReinitNode(PBranchlyNode node, bool recursive)
{
    if (node && node != m_root) {
        node->States -= TBranchlyNodeStates{nsChecking, nsDeleting, nsHeightMeasured};
        InitNode(node);
    }
    if (recursive)
        ReinitChildren(node, true);
}

void TBaseBranchlyTree::ReinitChildren(PBranchlyNode node, bool recursive)
{
    if (!node)
        node = m_root;
    InitChildren(node);
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
        ReinitNode(child, recursive);
}

void TBaseBranchlyTree::ResetNode(PBranchlyNode node)
{
    if (!node || node == m_root) {
        Clear();
        return;
    }
    DoReset(node);
    DeleteChildren(node, false);
    node->States -= TBranchlyNodeStates{nsInitialized, nsChecking, nsDeleting, nsExpanded, nsHasChildren,
                                        nsHeightMeasured};
    InvalidateNode(node);
}

void TBaseBranchlyTree::MeasureItemHeight(QPainter *canvas, PBranchlyNode node)
{
    if (!node || node == m_root || node->Has(nsHeightMeasured))
        return;
    if (QThread::currentThread() != thread())
        return;
    node->States.include(nsHeightMeasured);
    if (m_options->MiscOptions().contains(toVariableNodeHeight)) {
        const int height = DoMeasureItem(canvas, node, node->NodeHeight);
        SetNodeHeight(node, height);
    }
}

// ===========================================================================
// Selection primitives

// ===========================================================================
// Position cache and validation

void TBaseBranchlyTree::InvalidateCache()
{
    DoStateChange({tsValidationNeeded}, {tsUseCache});
    m_rootIndexCacheDirty = true;
}

void TBaseBranchlyTree::InterruptValidation()
{
    DoStateChange({tsStopValidation}, {tsUseCache});
    if (!g_worker)
        return;
    const bool wasValidating = HasState(tsValidating) || m_pendingAsync.load() > 0;
    const bool wasCurrent = g_worker->RemoveTree(this);
    // Whatever the interrupted pass still has in the event queue is stale now.
    m_validationGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (wasValidating || wasCurrent) {
        DoStateChange({}, {tsValidating});
        InvalidateCache();
    }
}

void TBaseBranchlyTree::ValidateCache()
{
    InterruptValidation();
    m_startIndex = 0;
    if (!HasState(tsValidationNeeded) || m_visibleCount <= CacheThreshold)
        return;
    if (m_options->MiscOptions().contains(toVariableNodeHeight) || !g_worker) {
        // Measuring runs application events: keep it on this thread.
        ValidateCacheNow();
        return;
    }
    g_worker->AddTree(this);
}

bool TBaseBranchlyTree::ValidateCacheNow()
{
    DoStateChange({tsValidating}, {tsUseCache, tsValidationNeeded, tsStopValidation});
    m_validatingOnGui = true;
    bool result = false;
    try {
        result = DoValidateCache();
    } catch (...) {
        m_validatingOnGui = false;
        DoStateChange({tsValidationNeeded}, {tsStopValidation, tsValidating});
        throw;
    }
    m_validatingOnGui = false;
    if (result)
        DoStateChange({tsUseCache}, {tsStopValidation, tsValidating, tsValidationNeeded});
    else
        DoStateChange({}, {tsStopValidation, tsValidating});
    if (result && m_options->MiscOptions().contains(toVariableNodeHeight))
        UpdateScrollBars(true);
    return result;
}

bool TBaseBranchlyTree::IsValidationStopped() const
{
    return m_stopFlag.load(std::memory_order_acquire);
}

void TBaseBranchlyTree::ChangeTreeStatesAsync(TBranchlyTreeStates enter, TBranchlyTreeStates leave, uint64_t generation)
{
    m_pendingAsync.fetch_add(1);
    QCoreApplication::postEvent(this, new TStateChangeEvent(generation, EncodeStates(enter), EncodeStates(leave)));
}

void TBaseBranchlyTree::ApplyAsyncStateChange(uint64_t generation, uint8_t enter, uint8_t leave)
{
    m_pendingAsync.fetch_sub(1);
    if (generation != ValidationGeneration())
        return;
    DoStateChange(DecodeStates(enter), DecodeStates(leave));
}

bool TBaseBranchlyTree::DoValidateCache()
{
    if (IsValidationStopped())
        return false;
    if (m_startIndex == 0)
        m_positionCache.clear();
    const size_t length = m_visibleCount < 2 ? 0 : (m_visibleCount + CacheThreshold - 1) / CacheThreshold;
    m_positionCache.resize(length);
    m_startIndex = std::min<uint32_t>(m_startIndex, uint32_t(length));
    size_t i;
    uint32_t top;
    PBranchlyNode node;
    if (m_startIndex > 0 && m_positionCache[m_startIndex - 1].Node) {
        i = m_startIndex - 1;
        top = m_positionCache[i].AbsoluteTop;
        node = m_positionCache[i].Node;
    } else {
        i = 0;
        top = 0;
        node = GetFirstVisibleNoInit(nullptr, true, false);
    }
    const bool measure = m_validatingOnGui && m_options->MiscOptions().contains(toVariableNodeHeight);
    uint32_t count = 0;
    bool moved = false;
    while (node && !IsValidationStopped() && i < length) {
        if (count % CacheThreshold == 0)
            m_positionCache[i++] = {node, top};
        if (measure && !node->Has(nsHeightMeasured))
            MeasureItemHeight(nullptr, node);
        top += node->NodeHeight;
        PBranchlyNode next = GetNextVisibleNoInit(node, true);
        if (!next)
            break;
        node = next;
        moved = true;
        ++count;
    }
    const bool stopped = IsValidationStopped();
    // Entries are (node, top) pairs only; a shorter walk than counted trims the array.
    if (!stopped && i < length)
        m_positionCache.resize(i);
    return moved && !stopped;
}

bool TBaseBranchlyTree::FindInPositionCache(uint32_t position, PBranchlyNode &node, uint32_t &top) const
{
    if (!HasState(tsUseCache) || m_positionCache.empty() || position < m_positionCache.front().AbsoluteTop)
        return false;
    auto it = std::upper_bound(m_positionCache.begin(), m_positionCache.end(), position,
                               [](uint32_t p, const TPositionCacheEntry &e) { return p < e.AbsoluteTop; });
    --it;
    node = it->Node;
    top = it->AbsoluteTop;
    return true;
}

bool TBaseBranchlyTree::FindInPositionCache(PBranchlyNode target, PBranchlyNode &node, uint32_t &top) const
{
    if (!HasState(tsUseCache) || m_positionCache.empty() || !target)
        return false;
    size_t low = 0, high = m_positionCache.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (CompareNodePositions(m_positionCache[mid].Node, target, true) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == 0)
        return false;
    node = m_positionCache[low - 1].Node;
    top = m_positionCache[low - 1].AbsoluteTop;
    return true;
}

PBranchlyNode TBaseBranchlyTree::GetNodeAtPosition(uint32_t y, uint32_t *nodeTop) const
{
    PBranchlyNode node = nullptr;
    uint32_t top = 0;
    if (!FindInPositionCache(y, node, top)) {
        node = GetFirstVisibleNoInit(nullptr, true, false);
        top = 0;
    }
    while (node) {
        if (y < top + node->NodeHeight) {
            if (nodeTop)
                *nodeTop = top;
            return node;
        }
        top += node->NodeHeight;
        node = GetNextVisibleNoInit(node, true);
    }
    return nullptr;
}

// ===========================================================================
// States and dispatchers

TBranchlyTreeStates TBaseBranchlyTree::TreeStates() const
{
    return m_states;
}

void TBaseBranchlyTree::DoStateChange(TBranchlyTreeStates enter, TBranchlyTreeStates leave)
{
    std::lock_guard<std::recursive_mutex> lock(m_statesLock);
    const TBranchlyTreeStates actualEnter = enter - m_states;
    const TBranchlyTreeStates actualLeave = leave * m_states;
    if (OnStateChange && !(actualEnter.empty() && actualLeave.empty()))
        OnStateChange(this, actualEnter, actualLeave);
    m_states = (m_states + enter) - leave;
    m_stopFlag.store(m_states.contains(tsStopValidation), std::memory_order_release);
}

void TBaseBranchlyTree::Change(PBranchlyNode node)
{
    AdviseChangeEvent(false, node, crIgnore);
    if (m_updateCount > 0)
        return;
    if (m_changeDelay == 0 || HasState(tsSynchMode))
        DoChange(node);
    else
        m_changeTimer.start(int(std::min<uint32_t>(m_changeDelay, INT32_MAX)), this);
}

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

void TBaseBranchlyTree::AdviseChangeEvent(bool structureChange, PBranchlyNode node, TChangeReason reason)
{
    if (!structureChange) {
        if (HasState(tsChangePending))
            m_changeTimer.stop();
        else
            DoStateChange({tsChangePending});
        m_lastChangedNode = node;
        return;
    }
    if (!HasState(tsStructureChangePending))
        DoStateChange({tsStructureChangePending});
    else
        m_structureChangeTimer.stop();
    m_lastStructureChangeNode = node;
    if (m_lastStructureChangeReason == crIgnore)
        m_lastStructureChangeReason = reason;
    else if (reason != crIgnore && reason != m_lastStructureChangeReason)
        m_lastStructureChangeReason = crAccumulated;
}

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
    m_lastStructureChangeReason = crIgnore;
}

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

bool TBaseBranchlyTree::DoKeyAction(uint16_t &charCode, TShiftState &shift)
{
    bool doDefault = true;
    if (OnKeyAction)
        OnKeyAction(this, charCode, shift, doDefault);
    return doDefault;
}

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
    if (m_hintWindow && m_hintWindow->HintData().Node == node)
        CancelHint();
    struct Release
    {
        TBaseBranchlyTree *tree;
        PBranchlyNode node;
        ~Release() { tree->FreeNodeMemory(node); }
    } release{this, node};
    if (OnFreeNode && (node->Has(nsInitialized) || node->Has(nsOnFreeNodeCallRequired)))
        OnFreeNode(this, node);
}

void TBaseBranchlyTree::DoReset(PBranchlyNode node)
{
    if (OnResetNode)
        OnResetNode(this, node);
}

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

void TBaseBranchlyTree::StartOperation(TBTOperationKind operationKind)
{
    if (++m_operationCount == 1)
        m_operationCanceled = false;
    DoStartOperation(operationKind);
}

void TBaseBranchlyTree::EndOperation(TBTOperationKind operationKind)
{
    if (m_operationCount > 0)
        --m_operationCount;
    DoEndOperation(operationKind);
}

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
    QScrollBar *scrollBar = bar == Qt::Horizontal ? horizontalScrollBar() : verticalScrollBar();
    scrollBar->setVisible(show);
    if (OnShowScrollBar)
        OnShowScrollBar(this, bar, show);
}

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

bool TBaseBranchlyTree::ColumnIsEmpty(PBranchlyNode node, TColumnIndex column)
{
    bool empty = true;
    if (OnGetCellIsEmpty)
        OnGetCellIsEmpty(this, node, column, empty);
    return empty;
}

QMenu *TBaseBranchlyTree::DoGetPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position)
{
    if (!OnGetPopupMenu)
        return nullptr;
    QMenu *menu = nullptr;
    bool askParent = true;
    if (!node || node == m_root) {
        OnGetPopupMenu(this, nullptr, NoColumn, position, askParent, menu);
        return menu;
    }
    for (PBranchlyNode run = node; run && run != m_root; run = run->Parent) {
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
    if (OnGetHeaderCursor)
        OnGetHeaderCursor(m_header.get(), cursor);
}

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
    bool allowed = node && !m_options->MiscOptions().contains(toReadOnly) &&
                   m_options->MiscOptions().contains(toNodeHeightResize);
    if (OnCanSplitterResizeNode)
        OnCanSplitterResizeNode(this, p, node, column, allowed);
    return allowed;
}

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

void TBaseBranchlyTree::DoBeforeCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                          TBTCellPaintMode cellPaintMode, TBTRect cellRect, TBTRect &contentRect)
{
    if (!OnBeforeCellPaint)
        return;
    canvas.setFont(font());
    if (cellPaintMode == cpmGetContentMargin) {
        // Nothing the handler draws in this mode may reach the screen.
        const bool enabled = viewport()->updatesEnabled();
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
                                          TColor &color, TItemEraseAction &eraseAction)
{
    if (OnBeforeItemErase)
        OnBeforeItemErase(this, canvas, node, itemRect, color, eraseAction);
}

void TBaseBranchlyTree::DoAfterItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect)
{
    if (OnAfterItemErase)
        OnAfterItemErase(this, canvas, node, itemRect);
}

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
    if (mode != dmAbove && mode != dmBelow)
        return;
    m_renderer->PaintDropMark(canvas, r, mode == dmAbove,
                              m_colors->GetColor(TBTColors::DropMarkColor).resolve(palette()));
}

void TBaseBranchlyTree::DoPaintHeaderDropMark(QPainter &canvas, const TBTRect &r, TBTDropMarkMode mode)
{
    if (mode == dmmNone)
        return;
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

QPoint TBaseBranchlyTree::DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType,
                                                 QPainter *canvas)
{
    if (!OnBeforeCellPaint)
        return QPoint(0, 0);
    const TBTRect cell = GetDisplayRect(node, column, false);
    TBTRect content = cell;
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    std::unique_ptr<QPainter> own;
    if (!canvas) {
        own = std::make_unique<QPainter>(&scratch);
        canvas = own.get();
    }
    DoBeforeCellPaint(*canvas, node, column, cpmGetContentMargin, cell, content);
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

// ===========================================================================
// Window plumbing used by the setters

bool TBaseBranchlyTree::event(QEvent *event)
{
    if (HandleInputEvent(event))
        return true;
    if (event->type() == TStateChangeEvent::type()) {
        auto *change = static_cast<TStateChangeEvent *>(event);
        RunTreeGuarded([&] { ApplyAsyncStateChange(change->Generation, change->Enter, change->Leave); });
        return true;
    }
    // Escape and focus loss end a header drag or border tracking first.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::FocusOut) && m_header) {
        bool handled = false;
        RunTreeGuarded([&] { handled = m_header->HandleMessage(event); });
        if (handled)
            return true;
    }
    return QAbstractScrollArea::event(event);
}

void TBaseBranchlyTree::timerEvent(QTimerEvent *event)
{
    if (HandleInputTimer(event))
        return;
    if (event->timerId() == m_changeTimer.timerId()) {
        RunTreeGuarded([&] { DoChange(m_lastChangedNode); });
        return;
    }
    if (event->timerId() == m_structureChangeTimer.timerId()) {
        RunTreeGuarded([&] { DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason); });
        return;
    }
    if (event->timerId() == m_searchTimer.timerId()) {
        m_searchTimer.stop();
        m_searchBuffer.clear();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

// ===========================================================================
// Tree properties

void TBaseBranchlyTree::ApplyFilteredNodesOption(bool shown)
{
    const bool bracket = HandleAllocated();
    if (bracket)
        BeginUpdate();
    InterruptValidation();
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
        if (!run->Has(nsFiltered))
            continue;
        if (FullyVisible(run))
            m_visibleCount += shown ? 1 : uint32_t(-1);
        AdjustTotalHeight(run, shown ? int(run->NodeHeight) : -int(run->NodeHeight), true);
    }
    InvalidateCache();
    if (bracket)
        EndUpdate();
}

void TBaseBranchlyTree::SetNodeDataSize(int value)
{
    value = std::max(value, -1);
    if (value == m_nodeDataSize)
        return;
    if (m_loading || !m_root) {
        m_nodeDataSize = value;
        return;
    }
    const uint32_t count = GetRootNodeCount();
    Clear();
    // A read-only tree keeps its nodes, and with them their size.
    if (m_root->ChildCount > 0)
        return;
    m_nodeDataSize = value;
    SetChildCount(m_root, count);
}

void TBaseBranchlyTree::SetDefaultNodeHeight(uint32_t value)
{
    if (value == 0)
        value = uint32_t(Scaled(25));
    value = std::min<uint32_t>(value, MaxNodeHeight);
    if (value == m_defaultNodeHeight)
        return;
    const int difference = int(value) - int(m_defaultNodeHeight);
    m_defaultNodeHeight = value;
    if (m_root) {
        m_root->NodeHeight = uint16_t(std::clamp(int(m_root->NodeHeight) + difference, 0, MaxNodeHeight));
        AdjustTotalHeight(m_root, difference, true);
    }
    InvalidateCache();
    if (IsLive() && m_updateCount == 0) {
        ValidateCache();
        UpdateScrollBars(true);
        ScrollIntoView(m_focusedNode, m_options->SelectionOptions().contains(toCenterScrollIntoView), true);
        Invalidate();
    }
}

void TBaseBranchlyTree::SetAlignment(TAlignment value)
{
    if (Store(m_alignment, value) && !m_loading)
        Invalidate();
}

void TBaseBranchlyTree::SetAnimationDuration(uint32_t value)
{
    if (value == m_animationDuration)
        return;
    m_animationDuration = value;
    TBTAnimationOptions options = m_options->AnimationOptions();
    if (value)
        options.include(toAnimatedToggle);
    else
        options.exclude(toAnimatedToggle);
    m_options->SetAnimationOptions(options);
}

void TBaseBranchlyTree::SetBottomSpace(uint32_t value)
{
    if (value == m_bottomSpace)
        return;
    m_bottomSpace = value;
    UpdateVerticalRange();
    UpdateScrollBars(true);
}

void TBaseBranchlyTree::SetButtonStyle(TBTButtonStyle value)
{
    if (value == m_buttonStyle)
        return;
    m_buttonStyle = value;
    m_renderer->ButtonStyle = uint8_t(value);
    if (IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetCheckImageKind(TCheckImageKind value)
{
    if (value == m_checkImageKind)
        return;
    m_checkImageKind = value;
    m_checkImages = GetCheckImageListFor(value);
    m_checkImageSize = value == ckSystem ? 0 : 16;
    if (IsLive() && m_updateCount == 0)
        Invalidate();
}

void TBaseBranchlyTree::SetDensity(TBTDensity value)
{
    if (value == m_density)
        return;
    m_density = value;
    static const int heights[3] = {18, 24, 30};
    const int height = Scaled(heights[value]);
    BeginUpdate();
    try {
        InterruptValidation();
        for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
            const int difference = height - int(run->NodeHeight);
            if (difference == 0)
                continue;
            run->NodeHeight = uint16_t(std::clamp(height, 0, MaxNodeHeight));
            if (!IsEffectivelyFiltered(run))
                AdjustTotalHeight(run, difference, true);
        }
        SetDefaultNodeHeight(uint32_t(height));
        m_header->SetHeight(m_header->Options().contains(hoGroupView) ? 2 * height : height);
        InvalidateCache();
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TBaseBranchlyTree::SetEmptyListMessage(const QString &value)
{
    if (value == m_emptyListMessage)
        return;
    m_emptyListMessage = value;
    Invalidate();
}

void TBaseBranchlyTree::SetImages(TCustomImageList *value)
{
    if (value == m_images)
        return;
    QObject::disconnect(m_imageChangeLink);
    QObject::disconnect(m_imagesDestroyed);
    m_images = value;
    if (value) {
        m_imageChangeLink = QObject::connect(value, &TCustomImageList::Changed, viewport(), [this] {
            if (!m_destroying)
                Invalidate();
        });
        m_imagesDestroyed = QObject::connect(value, &QObject::destroyed, viewport(), [this] {
            m_images = nullptr;
            if (!m_destroying)
                Invalidate();
        });
    }
    if (!m_loading)
        Invalidate();
}

void TBaseBranchlyTree::SetStateImages(TCustomImageList *value)
{
    if (value == m_stateImages)
        return;
    QObject::disconnect(m_stateChangeLink);
    QObject::disconnect(m_stateImagesDestroyed);
    m_stateImages = value;
    if (value) {
        m_stateChangeLink = QObject::connect(value, &TCustomImageList::Changed, viewport(), [this] {
            if (!m_destroying)
                Invalidate();
        });
        m_stateImagesDestroyed = QObject::connect(value, &QObject::destroyed, viewport(), [this] {
            m_stateImages = nullptr;
            if (!m_destroying)
                Invalidate();
        });
    }
    if (IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetImagesWidth(int value)
{
    if (Store(m_imagesWidth, value))
        Invalidate();
}

void TBaseBranchlyTree::SetStateImagesWidth(int value)
{
    if (Store(m_stateImagesWidth, value))
        Invalidate();
}

void TBaseBranchlyTree::SetIncrementalSearch(TBTIncrementalSearch value)
{
    if (value == m_incrementalSearch)
        return;
    m_incrementalSearch = value;
    if (value == isNone) {
        m_searchTimer.stop();
        m_searchBuffer.clear();
        m_lastSearchNode = nullptr;
    }
}

void TBaseBranchlyTree::SetIndent(uint32_t value)
{
    if (value == m_indent)
        return;
    m_indent = value;
    if (IsLive() && m_updateCount == 0) {
        UpdateScrollBars(true);
        Invalidate();
    }
}

void TBaseBranchlyTree::SetLineMode(TBTLineMode value)
{
    if (Store(m_lineMode, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetMargin(int value)
{
    if (Store(m_margin, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetTextMargin(int value)
{
    if (Store(m_textMargin, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetSelectionCurveRadius(uint32_t value)
{
    if (Store(m_selectionCurveRadius, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetNodeAlignment(TBTNodeAlignment value)
{
    if (Store(m_nodeAlignment, value) && IsLive())
        Invalidate();
}

void TBaseBranchlyTree::SetFocusedNode(PBranchlyNode value)
{
    PBranchlyNode old = m_focusedNode;
    DoFocusNode(value, true);
    if (m_focusedNode != old)
        DoFocusChange(m_focusedNode, m_focusedColumn);
}

void TBaseBranchlyTree::SetFocusedColumn(TColumnIndex value)
{
    if (value == m_focusedColumn)
        return;
    if (!DoFocusChanging(m_focusedNode, m_focusedNode, m_focusedColumn, value))
        return;
    m_focusedColumn = value;
    if (m_focusedNode) {
        ScrollIntoView(m_focusedNode, m_options->SelectionOptions().contains(toCenterScrollIntoView), true);
        InvalidateNode(m_focusedNode);
    }
    if (m_dropTargetNode)
        InvalidateNode(m_dropTargetNode);
    DoFocusChange(m_focusedNode, m_focusedColumn);
}

// ===========================================================================
// Columns: the header's collection with its display order

TBaseBranchlyTree *TBranchlyTreeColumn::Tree() const
{
    return m_owner ? m_owner->m_header->Treeview() : nullptr;
}

void TBranchlyTreeColumn::Changed()
{
    if (m_owner)
        m_owner->Update(this);
}

void TBranchlyTreeColumn::SetText(const QString &value)
{
    if (value == m_text)
        return;
    m_text = value;
    m_captionText.clear();
    Changed();
}

QString TBranchlyTreeColumn::GetDisplayName() const
{
    const QString text = GetText();
    return text.isEmpty() ? QStringLiteral("Column %1").arg(m_index) : text;
}

void TBranchlyTreeColumn::SetAlignment(TAlignment value)
{
    Alignment = value;
    Changed();
}

void TBranchlyTreeColumn::SetBiDiMode(bool rightToLeft)
{
    RightToLeft = rightToLeft;
    Options.exclude(coParentBidiMode);
    Changed();
}

void TBranchlyTreeColumn::SetColor(TColor value)
{
    Color = value;
    Options.exclude(coParentColor);
    Changed();
    if (TBaseBranchlyTree *tree = Tree())
        tree->Invalidate();
}

void TBranchlyTreeColumn::SetCaptionAlignment(TAlignment value)
{
    CaptionAlignment = value;
    Options.include(coUseCaptionAlignment);
    if (m_owner)
        m_owner->m_header->Invalidate(m_index);
}

void TBranchlyTreeColumn::SetCheckBox(bool value)
{
    CheckBox = value;
    Changed();
}

void TBranchlyTreeColumn::SetCheckState(TCheckState value)
{
    CheckState = value;
    Changed();
}

void TBranchlyTreeColumn::SetCheckType(TCheckType value)
{
    CheckType = value;
    Changed();
}

void TBranchlyTreeColumn::SetImageIndex(int value)
{
    ImageIndex = value;
    Changed();
}

void TBranchlyTreeColumn::SetLayout(TBTHeaderColumnLayout value)
{
    Layout = value;
    Changed();
}

void TBranchlyTreeColumn::SetSpacing(int value)
{
    Spacing = value;
    Changed();
}

void TBranchlyTreeColumn::SetStyle(TBranchlyTreeColumnStyle value)
{
    Style = value;
    Changed();
}

void TBranchlyTreeColumn::SetMargin(int value)
{
    Margin = value < 0 ? 4 : value;
    Changed();
}

void TBranchlyTreeColumn::SetMinWidth(int value)
{
    MinWidth = std::min(std::max(value, 0), MaxWidth);
    SetWidth(Width);
}

void TBranchlyTreeColumn::SetMaxWidth(int value)
{
    MaxWidth = std::max(value, MinWidth);
    SetWidth(Width);
}

void TBranchlyTreeColumn::SetFixed(bool value)
{
    if (Fixed() == value)
        return;
    TBTColumnOptions options = Options;
    value ? options.include(coFixed) : options.exclude(coFixed);
    SetOptions(options);
}

void TBranchlyTreeColumn::SetVisible(bool value)
{
    if (Visible() == value)
        return;
    TBTColumnOptions options = Options;
    value ? options.include(coVisible) : options.exclude(coVisible);
    SetOptions(options);
}

void TBranchlyTreeColumn::SetOptions(TBTColumnOptions value)
{
    const TBTColumnOptions old = Options;
    Options = value;
    const auto newlySet = [&](TBTColumnOption o) { return value.contains(o) && !old.contains(o); };
    if (newlySet(coParentBidiMode))
        ParentBiDiModeChanged();
    if (newlySet(coParentColor))
        ParentColorChanged();
    if (newlySet(coAutoSpring))
        SpringRest = 0;
    const bool visibilityChanged = value.contains(coVisible) != old.contains(coVisible);
    if (value.contains(coFixed) != old.contains(coFixed) && value.contains(coVisible) && m_owner)
        m_owner->m_header->ApplyFixedAreaConstraints();
    Changed();
    TBaseBranchlyTree *tree = Tree();
    if (tree && !tree->IsLoading() && (newlySet(coParentColor) || visibilityChanged) && tree->GetUpdateCount() == 0 &&
        tree->HandleAllocated()) {
        tree->Invalidate();
        if (visibilityChanged)
            tree->UpdateScrollBars(true);
    }
}

void TBranchlyTreeColumn::SetPosition(uint32_t value)
{
    TBaseBranchlyTree *tree = Tree();
    if (!m_owner || (tree && tree->IsLoading())) {
        Position = value;
        return;
    }
    const uint32_t count = uint32_t(m_owner->Count());
    if (value >= count)
        value = count - 1;
    if (value == Position)
        return;
    m_owner->InitializePositionArray();
    m_owner->AdjustPosition(this, value);
    Changed();
    if (tree && tree->GetUpdateCount() == 0 && tree->HandleAllocated()) {
        m_owner->m_header->Invalidate();
        tree->Invalidate();
    }
    // A column takes the fixed state of the columns it moved among.
    const bool lookLeft = Fixed() && Position != 0;
    const TColumnIndex neighbour = m_owner->ColumnFromPosition(lookLeft ? Position - 1 : Position + 1);
    if (TBranchlyTreeColumn *n = m_owner->Items(neighbour))
        SetFixed(n->Fixed());
}

void TBranchlyTreeColumn::SetWidth(int value)
{
    if (!m_owner) {
        Width = value;
        return;
    }
    TBTHeader &header = *m_owner->m_header;
    if (header.m_states.contains(hsScaling))
        return;
    TBaseBranchlyTree *tree = header.Treeview();
    int v;
    if (Visible() && Fixed() && tree) {
        const TBTFixedAreaConstraints &c = header.m_fixedAreaConstraints;
        const int clientWidth = tree->GetClientWidth();
        const int maxPx = clientWidth * c.MaxWidthPercent() / 100;
        const int minPx = clientWidth * c.MinWidthPercent() / 100;
        const int f = m_owner->GetVisibleFixedWidth();
        int sumMin = 0, sumMax = 0;
        for (const auto &column : m_owner->m_items)
            if (column->Visible() && column->Fixed()) {
                sumMin += column->MinWidth;
                sumMax += column->MaxWidth;
            }
        const int lower =
            std::max(MinWidth, ((c.MaxWidthPercent() != 0 && maxPx < sumMin) ? maxPx : sumMin) + Width - f);
        const int upper =
            std::min(MaxWidth, Width + ((c.MinWidthPercent() != 0 && sumMax < minPx) ? minPx : sumMax) - f);
        v = std::min(std::max(value, lower), upper);
        if (c.MinWidthPercent() != 0)
            v = std::max(v, minPx + Width - f);
        if (c.MaxWidthPercent() != 0)
            v = std::min(v, maxPx + Width - f);
    } else {
        v = std::min(std::max(value, MinWidth), MaxWidth);
    }
    if (v == Width)
        return;
    LastWidth = Width;
    if (!header.m_states.contains(hsResizing))
        ResizeToggle = 0;
    const bool autoSized = header.m_options.contains(hoAutoResize) && m_index == m_owner->AutoSizeColumn();
    if (!autoSized) {
        Width = v;
        m_owner->UpdatePositions();
    }
    if (tree && !tree->IsLoading() && m_owner->m_updateCount == 0 && tree->GetUpdateCount() == 0) {
        if (header.m_options.contains(hoAutoResize))
            m_owner->AdjustAutoSize();
        tree->DoColumnResize(m_index);
    }
}

TBTRect TBranchlyTreeColumn::GetRect() const
{
    const int height = m_owner ? m_owner->m_header->Height() : 0;
    return TBTRect{Left, 0, Left + Width, height};
}

int TBranchlyTreeColumn::GetLeft() const
{
    TBaseBranchlyTree *tree = Tree();
    if (!tree || (Visible() && Fixed()))
        return Left;
    return Left - tree->GetEffectiveOffsetX();
}

void TBranchlyTreeColumn::ParentBiDiModeChanged()
{
    TBaseBranchlyTree *tree = Tree();
    if (!tree || !Options.contains(coParentBidiMode))
        return;
    const bool rtl = tree->layoutDirection() == Qt::RightToLeft;
    if (rtl != RightToLeft) {
        RightToLeft = rtl;
        Changed();
    }
}

void TBranchlyTreeColumn::ParentColorChanged()
{
    if (!Options.contains(coParentColor) || Color == clWindow)
        return;
    Color = clWindow;
    Changed();
}

void TBranchlyTreeColumn::RestoreLastWidth()
{
    if (m_owner && m_owner->IsValidColumn(m_index))
        SetWidth(std::clamp(LastWidth, MinWidth, std::max(MinWidth, MaxWidth)));
}

void TBranchlyTreeColumn::Assign(const TBranchlyTreeColumn &source)
{
    const TBTColumnOptions oldOptions = Options;
    Options = {};
    SetBiDiMode(source.RightToLeft);
    SetImageIndex(source.ImageIndex);
    SetLayout(source.Layout);
    SetMargin(source.Margin);
    SetMaxWidth(source.MaxWidth);
    SetMinWidth(source.MinWidth);
    SetPosition(source.Position);
    SetSpacing(source.Spacing);
    SetStyle(source.Style);
    SetText(source.GetText());
    GroupText = source.GroupText;
    Hint = source.Hint;
    SetWidth(source.Width);
    SetAlignment(source.Alignment);
    CaptionAlignment = source.CaptionAlignment;
    SetColor(source.Color);
    Tag = source.Tag;
    Options = oldOptions;
    SetOptions(source.Options);
}

bool TBranchlyTreeColumn::Equals(const TBranchlyTreeColumn &other) const
{
    return RightToLeft == other.RightToLeft && ImageIndex == other.ImageIndex && Layout == other.Layout &&
           Margin == other.Margin && MaxWidth == other.MaxWidth && MinWidth == other.MinWidth &&
           Position == other.Position && Spacing == other.Spacing && Style == other.Style &&
           GetText() == other.GetText() && GroupText == other.GroupText && Hint == other.Hint &&
           Width == other.Width && Alignment == other.Alignment && CaptionAlignment == other.CaptionAlignment &&
           Color == other.Color && Tag == other.Tag && Options == other.Options;
}

TBranchlyTreeColumns::TBranchlyTreeColumns(TBTHeader *header)
    : m_header(header), m_defaultWidth(header && header->Treeview() ? header->Treeview()->Scaled(50) : 50)
{
}

TBranchlyTreeColumns::~TBranchlyTreeColumns() = default;

TBranchlyTreeColumn &TBranchlyTreeColumns::Add()
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    std::unique_ptr<TBranchlyTreeColumn> column =
        tree ? tree->GetColumnClass() : std::make_unique<TBranchlyTreeColumn>();
    column->m_owner = this;
    column->m_index = Count();
    column->Width = m_defaultWidth;
    column->LastWidth = m_defaultWidth;
    column->Position = uint32_t(Count());
    if (tree) {
        column->Margin = tree->Scaled(4);
        column->Spacing = tree->Scaled(3);
        column->RightToLeft = tree->layoutDirection() == Qt::RightToLeft;
    }
    m_items.push_back(std::move(column));
    Update(nullptr);
    return *m_items.back();
}

TBranchlyTreeColumn &TBranchlyTreeColumns::Add(int width)
{
    TBranchlyTreeColumn &column = Add();
    column.SetWidth(width);
    return column;
}

void TBranchlyTreeColumns::AdjustIndex(TColumnIndex &index, TColumnIndex removed, bool toFirst) const
{
    if (index == removed)
        index = (toFirst && Count() > 0) ? 0 : NoColumn;
    else if (index > removed)
        --index;
}

void TBranchlyTreeColumns::Delete(TColumnIndex column)
{
    if (!IsValidColumn(column))
        return;
    m_positionToIndex.erase(std::remove(m_positionToIndex.begin(), m_positionToIndex.end(), column),
                            m_positionToIndex.end());
    for (TColumnIndex &index : m_positionToIndex)
        if (index > column)
            --index;
    std::unique_ptr<TBranchlyTreeColumn> removed = std::move(m_items[size_t(column)]);
    m_items.erase(m_items.begin() + column);
    for (size_t i = size_t(column); i < m_items.size(); ++i)
        m_items[i]->m_index = TColumnIndex(i);
    removed->m_owner = nullptr;
    AdjustIndex(HoverIndex, column);
    AdjustIndex(DownIndex, column);
    AdjustIndex(TrackIndex, column);
    AdjustIndex(ClickIndex, column);
    AdjustIndex(DropTarget, column);
    TBTHeader &header = *m_header;
    AdjustIndex(header.m_autoSizeIndex, column);
    AdjustIndex(header.m_sortColumn, column);
    AdjustIndex(header.m_mainColumn, column, true);
    if (TBaseBranchlyTree *tree = header.Treeview(); tree && !tree->IsLoading())
        AdjustIndex(tree->m_focusedColumn, column);
    Update(nullptr);
}

void TBranchlyTreeColumns::Clear()
{
    ClearingColumns = true;
    HoverIndex = DownIndex = TrackIndex = ClickIndex = DropTarget = NoColumn;
    CheckBoxHit = false;
    TBaseBranchlyTree *tree = m_header->Treeview();
    if (!m_header->m_states.contains(hsLoading)) {
        m_header->m_autoSizeIndex = NoColumn;
        m_header->m_mainColumn = NoColumn;
        m_header->m_sortColumn = NoColumn;
    }
    if (tree && !tree->IsLoading())
        tree->m_focusedColumn = NoColumn;
    m_items.clear();
    m_positionToIndex.clear();
    ClearingColumns = false;
    Update(nullptr);
}

void TBranchlyTreeColumns::Assign(const TBranchlyTreeColumns &source)
{
    if (&source == this)
        return;
    ++m_updateCount;
    while (Count() > source.Count())
        Delete(Count() - 1);
    while (Count() < source.Count())
        Add();
    for (int i = 0; i < Count(); ++i) {
        const TBTColumnOptions options = source.m_items[size_t(i)]->Options;
        TBranchlyTreeColumn &column = *m_items[size_t(i)];
        column.Assign(*source.m_items[size_t(i)]);
        column.Options = options;
    }
    --m_updateCount;
    m_positionToIndex = source.m_positionToIndex;
    NeedPositionsFix = false;
    UpdatePositions(true);
}

bool TBranchlyTreeColumns::Equals(const TBranchlyTreeColumns &other) const
{
    if (Count() != other.Count() || m_positionToIndex != other.m_positionToIndex)
        return false;
    for (int i = 0; i < Count(); ++i)
        if (!m_items[size_t(i)]->Equals(*other.m_items[size_t(i)]))
            return false;
    return true;
}

void TBranchlyTreeColumns::UpdatePositions(bool force)
{
    if (NeedPositionsFix || (!force && m_updateCount > 0))
        return;
    int left = 0;
    for (size_t p = 0; p < m_positionToIndex.size(); ++p) {
        TBranchlyTreeColumn &column = *m_items[size_t(m_positionToIndex[p])];
        column.Position = uint32_t(p);
        column.Left = left;
        if (column.Visible())
            left += column.Width;
    }
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    if (tree && tree->RootNode() && !tree->IsLoading() && !tree->IsDestroying()) {
        if (tree->HandleAllocated())
            tree->UpdateScrollBars(true);
        else
            tree->UpdateHorizontalRange();
    }
}

void TBranchlyTreeColumns::InitializePositionArray()
{
    const size_t count = m_items.size();
    if (m_positionToIndex.size() == count)
        return;
    const size_t old = m_positionToIndex.size();
    m_positionToIndex.resize(count);
    if (count > old) {
        for (size_t i = old; i < count; ++i)
            m_positionToIndex[i] = TColumnIndex(i);
    } else {
        bool changed = true;
        while (changed) {
            changed = false;
            for (TColumnIndex &index : m_positionToIndex)
                if (index >= TColumnIndex(count)) {
                    --index;
                    changed = true;
                }
        }
    }
}

void TBranchlyTreeColumns::FixPositions()
{
    for (const auto &column : m_items)
        if (column->Position < m_positionToIndex.size())
            m_positionToIndex[column->Position] = column->m_index;
    NeedPositionsFix = false;
    UpdatePositions(true);
}

void TBranchlyTreeColumns::ReorderColumns(bool rightToLeft)
{
    const int count = Count();
    m_positionToIndex.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        m_positionToIndex[size_t(i)] = rightToLeft ? count - 1 - i : i;
    UpdatePositions(true);
}

void TBranchlyTreeColumns::AdjustPosition(TBranchlyTreeColumn *column, uint32_t position)
{
    const uint32_t old = column->Position;
    if (old >= m_positionToIndex.size() || position >= m_positionToIndex.size())
        return;
    if (old < position)
        for (uint32_t p = old; p < position; ++p)
            m_positionToIndex[p] = m_positionToIndex[p + 1];
    else
        for (uint32_t p = old; p > position; --p)
            m_positionToIndex[p] = m_positionToIndex[p - 1];
    m_positionToIndex[position] = column->m_index;
    column->Position = position;
}

TColumnIndex TBranchlyTreeColumns::AutoSizeColumn() const
{
    const TColumnIndex index = m_header->m_autoSizeIndex;
    return (index < 0 || index >= Count()) ? Count() - 1 : index;
}

void TBranchlyTreeColumns::AdjustAutoSize(bool force)
{
    if (Count() == 0)
        return;
    TBaseBranchlyTree *tree = m_header->Treeview();
    const TColumnIndex index = AutoSizeColumn();
    TBranchlyTreeColumn &column = *m_items[size_t(index)];
    int width = tree ? (tree->HandleAllocated() ? tree->GetClientWidth() : tree->width()) : 0;
    for (const auto &other : m_items)
        if (other.get() != &column && other->Visible())
            width -= other->Width;
    width = std::min(std::max(width, column.MinWidth), std::max(column.MinWidth, column.MaxWidth));
    if (!force && width == column.Width)
        return;
    column.Width = width;
    UpdatePositions();
    if (tree && !m_header->m_states.contains(hsAutoSizing)) {
        m_header->m_states.include(hsAutoSizing);
        try {
            tree->DoColumnResize(index);
        } catch (...) {
            m_header->m_states.exclude(hsAutoSizing);
            throw;
        }
        m_header->m_states.exclude(hsAutoSizing);
    }
}

void TBranchlyTreeColumns::Update(TBranchlyTreeColumn *item)
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    if (tree && tree->IsDestroying())
        return;
    InitializePositionArray();
    if (tree && tree->IsLoading())
        NeedPositionsFix = true;
    else
        UpdatePositions();
    if (Count() > 0 && m_header->m_mainColumn < 0) {
        m_header->m_mainColumn = 0;
        if (tree && !tree->GetTreeOptions().SelectionOptions().contains(toExtendedFocus))
            tree->m_focusedColumn = 0;
    }
    if (!tree || tree->IsLoading() || m_header->m_states.contains(hsLoading))
        return;
    if (m_header->m_options.contains(hoAutoResize))
        AdjustAutoSize();
    if (item) {
        m_header->Invalidate(item->m_index);
    } else if (tree->HandleAllocated()) {
        m_header->Invalidate();
        tree->Invalidate();
    }
}

TColumnIndex TBranchlyTreeColumns::ColumnFromPosition(uint32_t position) const
{
    return position < m_positionToIndex.size() ? m_positionToIndex[position] : NoColumn;
}

namespace {

inline bool ColumnQualifies(const TBranchlyTreeColumn &column, bool considerAllowFocus)
{
    return column.Options.contains(coVisible) && (!considerAllowFocus || column.Options.contains(coAllowFocus));
}

} // namespace

TColumnIndex TBranchlyTreeColumns::GetFirstVisibleColumn(bool considerAllowFocus) const
{
    for (TColumnIndex index : m_positionToIndex)
        if (ColumnQualifies(*m_items[size_t(index)], considerAllowFocus))
            return index;
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetLastVisibleColumn(bool considerAllowFocus) const
{
    for (auto it = m_positionToIndex.rbegin(); it != m_positionToIndex.rend(); ++it)
        if (ColumnQualifies(*m_items[size_t(*it)], considerAllowFocus))
            return *it;
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetNextColumn(TColumnIndex column) const
{
    if (!IsValidColumn(column))
        return InvalidColumn;
    const uint32_t p = m_items[size_t(column)]->Position + 1;
    return p < m_positionToIndex.size() ? m_positionToIndex[p] : InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetNextVisibleColumn(TColumnIndex column, bool considerAllowFocus) const
{
    if (!IsValidColumn(column))
        return InvalidColumn;
    for (size_t p = m_items[size_t(column)]->Position + 1; p < m_positionToIndex.size(); ++p)
        if (ColumnQualifies(*m_items[size_t(m_positionToIndex[p])], considerAllowFocus))
            return m_positionToIndex[p];
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetPreviousColumn(TColumnIndex column) const
{
    if (!IsValidColumn(column) || m_items[size_t(column)]->Position == 0)
        return InvalidColumn;
    return m_positionToIndex[m_items[size_t(column)]->Position - 1];
}

TColumnIndex TBranchlyTreeColumns::GetPreviousVisibleColumn(TColumnIndex column, bool considerAllowFocus) const
{
    if (!IsValidColumn(column))
        return InvalidColumn;
    for (int p = int(m_items[size_t(column)]->Position) - 1; p >= 0; --p)
        if (ColumnQualifies(*m_items[size_t(m_positionToIndex[size_t(p)])], considerAllowFocus))
            return m_positionToIndex[size_t(p)];
    return InvalidColumn;
}

std::vector<TColumnIndex> TBranchlyTreeColumns::GetVisibleColumns() const
{
    std::vector<TColumnIndex> result;
    for (TColumnIndex index : m_positionToIndex)
        if (m_items[size_t(index)]->Visible())
            result.push_back(index);
    return result;
}

int TBranchlyTreeColumns::GetVisibleFixedWidth() const
{
    int width = 0;
    for (const auto &column : m_items)
        if (column->Options.contains(coVisible) && column->Options.contains(coFixed))
            width += column->Width;
    return width;
}

int TBranchlyTreeColumns::TotalWidth() const
{
    const TColumnIndex last = GetLastVisibleColumn();
    return last >= 0 ? m_items[size_t(last)]->Left + m_items[size_t(last)]->Width : 0;
}

int TBranchlyTreeColumns::GetScrollWidth() const
{
    int sum = 0, count = 0;
    for (const auto &column : m_items)
        if (column->Visible() && !column->Fixed()) {
            sum += column->Width;
            ++count;
        }
    if (count == 0)
        return m_header && m_header->Treeview() ? int(m_header->Treeview()->GetIndent()) : 0;
    return int(std::lround(double(sum) / count));
}

bool TBranchlyTreeColumns::HasGroupRow() const
{
    for (const auto &column : m_items)
        if (column->Visible() && !column->GroupText.isEmpty())
            return true;
    return false;
}

TColumnIndex TBranchlyTreeColumns::ColumnFromPosition(QPoint p, bool relative) const
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    if (HasGroupRow() && p.y() >= 0 && p.y() < m_header->Height() / 2)
        return InvalidColumn;
    if (p.x() < 0 || p.y() < 0 || (tree && p.y() > tree->height()))
        return InvalidColumn;
    int sum = 0;
    if (relative && tree && p.x() >= GetVisibleFixedWidth())
        sum = -tree->GetEffectiveOffsetX();
    if (tree && tree->layoutDirection() == Qt::RightToLeft)
        sum += tree->ComputeRTLOffset(true);
    for (TColumnIndex index : m_positionToIndex) {
        const TBranchlyTreeColumn &column = *m_items[size_t(index)];
        if (!column.Visible())
            continue;
        sum += column.Width;
        if (sum > p.x())
            return index;
    }
    return InvalidColumn;
}

TColumnIndex TBranchlyTreeColumns::GetColumnAndBounds(QPoint p, int &left, int &right, bool relative) const
{
    if (p.x() < 0)
        return InvalidColumn;
    const int offset = (relative && m_header) ? m_header->Treeview()->GetEffectiveOffsetX() : 0;
    for (TColumnIndex index : m_positionToIndex) {
        const TBranchlyTreeColumn &column = *m_items[size_t(index)];
        if (!column.Options.contains(coVisible))
            continue;
        const bool fixed = column.Options.contains(coFixed);
        const int l = column.Left - (fixed ? 0 : offset);
        if (p.x() >= l && p.x() < l + column.Width) {
            left = l;
            right = l + column.Width;
            return index;
        }
    }
    return InvalidColumn;
}

void TBranchlyTreeColumns::GetColumnBounds(TColumnIndex column, int &left, int &right) const
{
    TBaseBranchlyTree *tree = m_header ? m_header->Treeview() : nullptr;
    const TBranchlyTreeColumn *col = Items(column);
    if (!col) {
        left = 0;
        right = tree ? tree->GetClientWidth() : 0;
        return;
    }
    left = col->GetLeft();
    right = left + col->Width;
    if (tree && tree->layoutDirection() == Qt::RightToLeft) {
        const int shift = tree->ComputeRTLOffset(true);
        left += shift;
        right += shift;
    }
}

bool TBranchlyTreeColumns::DetermineHoverIndex(QPoint p)
{
    if (HasGroupRow() && p.y() >= 0 && p.y() < m_header->Height() / 2) {
        if (HoverIndex == NoColumn)
            return false;
        m_header->Invalidate(HoverIndex);
        HoverIndex = NoColumn;
        return true;
    }
    const TColumnIndex column = ColumnFromPosition(p, true);
    const TColumnIndex hover = column >= 0 ? column : NoColumn;
    if (hover == HoverIndex)
        return false;
    m_header->Invalidate(HoverIndex);
    m_header->Invalidate(hover);
    HoverIndex = hover;
    return true;
}

TColumnIndex TBranchlyTreeColumns::DetermineDownIndex(QPoint p)
{
    if (HasGroupRow() && p.y() >= 0 && p.y() < m_header->Height() / 2)
        return NoColumn;
    const TColumnIndex column = ColumnFromPosition(p, true);
    TBranchlyTreeColumn *col = Items(column);
    if (col && column != DownIndex && col->Options.contains(coAllowClick) && col->Options.contains(coEnabled)) {
        m_header->Invalidate(DownIndex);
        DownIndex = column;
        CheckBoxHit = col->HasImageRect && col->ImageRect.toQRect().contains(p) && col->CheckBox;
        m_header->Invalidate(DownIndex);
    }
    return column;
}

void TBranchlyTreeColumns::HandleClick(QPoint p, Qt::MouseButton button, bool force, bool dblClick)
{
    TBaseBranchlyTree *tree = m_header->Treeview();
    if (!tree)
        return;
    TBTHeaderHitInfo info;
    info.X = p.x();
    info.Y = p.y();
    info.Button = button;
    info.Shift = QGuiApplication::keyboardModifiers();
    info.Column = ColumnFromPosition(p, true);
    TBranchlyTreeColumn *column = Items(info.Column);
    bool checkBoxHit = false;
    const TColumnIndex previousClick = ClickIndex;
    if (column && column->Options.contains(coAllowClick) && (info.Column == DownIndex || force)) {
        ClickIndex = info.Column;
        info.HitPosition = 1u << hhiOnColumn;
        if (column->HasImageRect && column->ImageRect.toQRect().contains(p)) {
            info.HitPosition |= 1u << hhiOnIcon;
            if (column->CheckBox) {
                info.HitPosition |= 1u << hhiOnCheckbox;
                checkBoxHit = true;
                if (button == Qt::LeftButton) {
                    const bool checked =
                        column->CheckState == csCheckedNormal || column->CheckState == csCheckedPressed;
                    column->SetCheckState(checked ? csUncheckedNormal : csCheckedNormal);
                }
            }
        }
    } else {
        ClickIndex = NoColumn;
        info.HitPosition = 1u << hhiNoWhere;
    }
    if (m_header->m_options.contains(hoHeaderClickAutoSort) && button == Qt::LeftButton && !dblClick &&
        !checkBoxHit && ClickIndex >= 0) {
        if (ClickIndex == m_header->m_sortColumn) {
            m_header->SetSortDirection(m_header->m_sortDirection == sdDescending ? sdAscending : sdDescending);
        } else {
            // One sort for the new column: the direction setter sorts.
            m_header->Invalidate(m_header->m_sortColumn);
            m_header->m_sortColumn = ClickIndex;
            m_header->SetSortDirection(column->DefaultSortDirection);
        }
    }
    // A release over another column than the pressed one is no click.
    if (ClickIndex >= 0) {
        if (dblClick)
            tree->DoHeaderDblClick(info);
        else
            tree->DoHeaderClick(info);
    }
    if (ClickIndex >= 0) {
        m_header->Invalidate(ClickIndex);
        if (previousClick != ClickIndex)
            m_header->Invalidate(previousClick);
    }
}

bool TBranchlyTreeColumns::CanSplitterResize(QPoint p, TColumnIndex column) const
{
    const TBranchlyTreeColumn *col = Items(column);
    bool result = col && col->Options.contains(coResizable) && col->Visible();
    TBaseBranchlyTree *tree = m_header->Treeview();
    if (tree && tree->OnCanSplitterResizeColumn)
        tree->OnCanSplitterResizeColumn(m_header, column, p, result);
    return result;
}

// ===========================================================================
// String tree

TCustomBranchlyStringTree::TCustomBranchlyStringTree(QWidget *parent, int pixelsPerInch)
    : TBaseBranchlyTree(parent, pixelsPerInch)
{
    // A tree made in code for a form starts without a placeholder text.
    if (!parent)
        m_defaultText = QStringLiteral("Node");
    m_internalDataOffset = AllocateInternalDataArea(sizeof(uint32_t));
    m_columnCacheOffset = AllocateInternalDataArea(CachedColumns * sizeof(uint32_t));
    FontChanged();
}

uint32_t &TCustomBranchlyStringTree::WidthCache(PBranchlyNode node) const
{
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(node) + m_internalDataOffset);
}

uint32_t *TCustomBranchlyStringTree::ColumnWidthCache(PBranchlyNode node) const
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(node) + m_columnCacheOffset);
}

int TCustomBranchlyStringTree::CachedTextWidth(PBranchlyNode node) const
{
    return node ? int(WidthCache(node)) : 0;
}

TCustomStringTreeOptions &TCustomBranchlyStringTree::TreeOptions() const
{
    return static_cast<TCustomStringTreeOptions &>(GetTreeOptions());
}

std::unique_ptr<TCustomBranchlyTreeOptions> TCustomBranchlyStringTree::GetOptionsClass()
{
    return std::make_unique<TCustomStringTreeOptions>(this);
}

void TCustomBranchlyStringTree::SetDefaultText(const QString &value)
{
    if (value == m_defaultText)
        return;
    m_defaultText = value;
    if (!IsLoading())
        Invalidate();
}

QString TCustomBranchlyStringTree::Text(PBranchlyNode node, TColumnIndex column)
{
    QString text = m_defaultText;
    if (node && node != RootNode()) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        DoGetText(node, column, ttNormal, text);
    }
    return text;
}

QString TCustomBranchlyStringTree::StaticText(PBranchlyNode node, TColumnIndex column)
{
    QString text;
    if (node && node != RootNode()) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        DoGetText(node, column, ttStatic, text);
    }
    return text;
}

void TCustomBranchlyStringTree::DoGetText(PBranchlyNode node, TColumnIndex column, TBSTTextType textType, QString &text)
{
    if (OnGetText)
        OnGetText(this, node, column, textType, text);
}

void TCustomBranchlyStringTree::DoPaintText(PBranchlyNode node, QPainter &canvas, TColumnIndex column,
                                            TBSTTextType textType)
{
    if (OnPaintText)
        OnPaintText(this, canvas, node, column, textType);
}

void TCustomBranchlyStringTree::DoNewText(PBranchlyNode node, TColumnIndex column, const QString &text)
{
    if (OnNewText)
        OnNewText(this, node, column, text);
    if (GetUpdateCount() == 0)
        UpdateScrollBars(true);
}

void TCustomBranchlyStringTree::changeEvent(QEvent *event)
{
    TBaseBranchlyTree::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        FontChanged();
}

void TCustomBranchlyStringTree::FontChanged()
{
    const QFontMetrics metrics(font());
    m_textHeight = metrics.height();
    m_ellipsisWidth = metrics.horizontalAdvance(Ellipsis);
    if (RootNode())
        for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
            WidthCache(run) = 0;
            std::fill_n(ColumnWidthCache(run), CachedColumns, 0u);
        }
}

QSize TCustomBranchlyStringTree::DoTextMeasuring(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                 const QString &text)
{
    int width = QFontMetrics(canvas.font()).horizontalAdvance(text);
    int height = m_textHeight;
    if (node && node->Has(nsMultiline)) {
        int flags = Qt::TextWordWrap;
        flags |= m_alignment == taRightJustify ? Qt::AlignRight : m_alignment == taCenter ? Qt::AlignHCenter
                                                                                          : Qt::AlignLeft;
        const QRect laid = QFontMetrics(canvas.font()).boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), flags, text);
        width = laid.width();
        height = laid.height();
    }
    if (OnMeasureTextWidth)
        OnMeasureTextWidth(this, canvas, node, column, text, width);
    if (OnMeasureTextHeight)
        OnMeasureTextHeight(this, canvas, node, column, text, height);
    return QSize(width, height);
}

namespace {

// Text extents on a painter's current font, for the shortening helper.
class TCanvasMeasurer : public TTextMeasurer
{
public:
    explicit TCanvasMeasurer(const QPainter &canvas) : m_metrics(canvas.font()) {}
    int TextWidth(const QString &text) const override { return m_metrics.horizontalAdvance(text); }
    int LineHeight() const override { return m_metrics.height(); }

private:
    QFontMetrics m_metrics;
};

} // namespace

QString TCustomBranchlyStringTree::DoShortenString(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                   const QString &s, int width, int ellipsisWidth)
{
    QString result;
    bool done = false;
    if (OnShortenString)
        OnShortenString(this, canvas, node, column, s, width, result, done);
    if (done)
        return result;
    return ShortenString(TCanvasMeasurer(canvas), s, width, ellipsisWidth);
}

void TCustomBranchlyStringTree::DoTextDrawing(TBTPaintInfo &paintInfo, const QString &text, const TBTRect &cellRect,
                                              int drawFormat)
{
    bool defaultDraw = true;
    if (OnDrawText)
        OnDrawText(this, *paintInfo.Canvas, paintInfo.Node, paintInfo.Column, text, cellRect, defaultDraw);
    if (defaultDraw)
        paintInfo.Canvas->drawText(cellRect.toQRect(), drawFormat, text);
}

int TCustomBranchlyStringTree::CalculateTextWidth(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                  const QString &text)
{
    int width = 2 * m_textMargin;
    if (!text.isEmpty()) {
        if (canvas.font() != font())
            canvas.setFont(font());
        DoPaintText(node, canvas, column, ttNormal);
        width += DoTextMeasuring(canvas, node, column, text).width();
    }
    return width;
}

int TCustomBranchlyStringTree::CalculateStaticTextWidth(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                                        const QString &text)
{
    if (text.isEmpty() || m_alignment == taCenter || (node && node->Has(nsMultiline)) ||
        !TreeOptions().StringOptions().contains(toShowStaticText))
        return 0;
    DoPaintText(node, canvas, column, ttStatic);
    return DoTextMeasuring(canvas, node, column, text).width() + m_textMargin;
}

namespace {

// A painter on a one-pixel image for measuring outside painting.
struct TScratchCanvas
{
    QImage image{1, 1, QImage::Format_ARGB32_Premultiplied};
    QPainter painter{&image};
};

} // namespace

int TCustomBranchlyStringTree::DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas)
{
    if (!node || node == RootNode())
        return 0;
    if (column >= 0 && node->Has(nsMultiline)) {
        const TBranchlyTreeColumn *col = GetHeader().Columns().Items(column);
        return col ? col->Width : 0;
    }
    const bool mainColumn = column == NoColumn || column == GetHeader().MainColumn() || !GetHeader().UseColumns();
    if (mainColumn && WidthCache(node) != 0)
        return int(WidthCache(node));
    // Other columns: a slot holds 20 bits of the text's hash and the width
    // (below 4096), valid while no handler changes the font or the measure.
    uint32_t *slot = nullptr;
    uint32_t tag = 0;
    QString text;
    if (!mainColumn && column < CachedColumns && !OnPaintText && !OnMeasureTextWidth && !OnMeasureTextHeight &&
        !node->Has(nsMultiline)) {
        text = Text(node, column);
        slot = ColumnWidthCache(node) + column;
        tag = (uint32_t(qHash(text)) & 0xFFFFFu) << 12;
        if (*slot != 0 && (*slot & ~0xFFFu) == tag)
            return int(*slot & 0xFFFu) - 1;
    }
    std::optional<TScratchCanvas> scratch;
    if (!canvas) {
        scratch.emplace();
        scratch->painter.setFont(font());
        canvas = &scratch->painter;
    }
    // Only an OnPaintText handler can change the canvas beyond its font.
    int width;
    if (OnPaintText) {
        canvas->save();
        width = CalculateTextWidth(*canvas, node, column, Text(node, column));
        canvas->restore();
    } else {
        width = CalculateTextWidth(*canvas, node, column, slot ? text : Text(node, column));
    }
    if (mainColumn)
        WidthCache(node) = uint32_t(std::max(width, 1));
    else if (slot && width >= 0 && width < 0xFFF)
        *slot = tag | uint32_t(width + 1);
    return width;
}

int TCustomBranchlyStringTree::DoGetNodeExtraWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas)
{
    if (!node || node == RootNode() || !TreeOptions().StringOptions().contains(toShowStaticText))
        return 0;
    std::optional<TScratchCanvas> scratch;
    if (!canvas) {
        scratch.emplace();
        scratch->painter.setFont(font());
        canvas = &scratch->painter;
    }
    return CalculateStaticTextWidth(*canvas, node, column, StaticText(node, column));
}

bool TCustomBranchlyStringTree::ColumnIsEmpty(PBranchlyNode node, TColumnIndex column)
{
    if (!Text(node, column).isEmpty())
        return false;
    return TBaseBranchlyTree::ColumnIsEmpty(node, column);
}

TBTRect TCustomBranchlyStringTree::InvalidateNode(PBranchlyNode node)
{
    if (node && node != RootNode()) {
        WidthCache(node) = 0;
        std::fill_n(ColumnWidthCache(node), CachedColumns, 0u);
        node->States.exclude(nsHeightMeasured);
    }
    return TBaseBranchlyTree::InvalidateNode(node);
}

void TCustomBranchlyStringTree::ReinitNode(PBranchlyNode node, bool recursive)
{
    if (node && node != RootNode()) {
        WidthCache(node) = 0;
        std::fill_n(ColumnWidthCache(node), CachedColumns, 0u);
    }
    TBaseBranchlyTree::ReinitNode(node, recursive);
}

void TCustomBranchlyStringTree::MainColumnChanged()
{
    TBaseBranchlyTree::MainColumnChanged();
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false))
        WidthCache(run) = 0;
}

int TCustomBranchlyStringTree::ComputeNodeHeight(QPainter &canvas, PBranchlyNode node, TColumnIndex column, QString s)
{
    if (s.isEmpty())
        s = Text(node, column);
    TBTRect r{0, 0, GetClientWidth(), 0};
    const TBranchlyTreeColumn *col = GetHeader().Columns().Items(column);
    if (col) {
        r.Left = col->Margin + m_textMargin;
        r.Right = col->Width - m_textMargin;
    }
    if (column == GetHeader().MainColumn() || !GetHeader().UseColumns()) {
        const TBTPaintOptions paint = GetTreeOptions().PaintOptions();
        const int levels = paint.contains(toFixedIndent)
                               ? 1
                               : int(GetNodeLevel(node)) + (paint.contains(toShowRoot) ? 1 : 0);
        r.Left += int(m_indent) * levels;
    }
    TBTPaintInfo info;
    info.Node = node;
    info.Column = column;
    info.CellRect = r;
    TColumnIndex next = column;
    AdjustPaintCellRect(info, next);
    r.Right = std::max(info.CellRect.Right, r.Right);
    int flags = Qt::AlignTop | Qt::TextWordWrap;
    if (col && col->UseRightToLeftReading())
        flags |= Qt::AlignRight;
    const QRect laid = QFontMetrics(canvas.font()).boundingRect(QRect(0, 0, std::max(r.Width(), 1), 1 << 20), flags, s);
    int height = laid.height();
    if (GetTreeOptions().PaintOptions().contains(toShowHorzGridLines))
        ++height;
    return height;
}

void TCustomBranchlyStringTree::AdjustPaintCellRect(TBTPaintInfo &paintInfo, TColumnIndex &nextNonEmpty)
{
    TBranchlyTreeColumns &columns = GetHeader().Columns();
    if (GetTreeOptions().AutoOptions().contains(toAutoSpanColumns) && GetHeader().UseColumns() &&
        !paintInfo.RightToLeft && paintInfo.Column >= 0) {
        nextNonEmpty = columns.GetNextVisibleColumn(paintInfo.Column);
        while (nextNonEmpty >= 0) {
            const TBranchlyTreeColumn *next = columns.Items(nextNonEmpty);
            if (!ColumnIsEmpty(paintInfo.Node, nextNonEmpty) || next->UseRightToLeftReading())
                break;
            paintInfo.CellRect.Right += next->Width;
            nextNonEmpty = columns.GetNextVisibleColumn(nextNonEmpty);
        }
        return;
    }
    nextNonEmpty = GetHeader().UseColumns() ? columns.GetNextVisibleColumn(paintInfo.Column) : InvalidColumn;
}

void TCustomBranchlyStringTree::DoPaintNode(TBTPaintInfo &paintInfo)
{
    const QString text = Text(paintInfo.Node, paintInfo.Column);
    if (!text.isEmpty())
        PaintNormalText(paintInfo, text);
    if (m_alignment != taCenter && !paintInfo.Node->Has(nsMultiline) &&
        TreeOptions().StringOptions().contains(toShowStaticText)) {
        const QString staticText = StaticText(paintInfo.Node, paintInfo.Column);
        if (!staticText.isEmpty())
            PaintStaticText(paintInfo, staticText);
    }
}

namespace {

// The colour of selected text: the drop target when dropping on it or
// selected, other selected nodes while the tree has the focus (or pops up).
bool UsesSelectionTextColour(TBaseBranchlyTree &tree, const TBTPaintInfo &paintInfo, TDropMode lastDropMode)
{
    const TBTSelectionOptions selection = tree.GetTreeOptions().SelectionOptions();
    if (!paintInfo.PaintOptions.contains(poDrawSelection))
        return false;
    if (paintInfo.Column != tree.GetFocusedColumn() && !selection.contains(toFullRowSelect))
        return false;
    PBranchlyNode node = paintInfo.Node;
    if (node == tree.GetDropTargetNode())
        return lastDropMode == dmOnNode || node->Has(nsSelected);
    return node->Has(nsSelected) &&
           (tree.IsTreeFocused() || tree.GetTreeOptions().PaintOptions().contains(toPopupMode));
}

} // namespace

void TCustomBranchlyStringTree::PaintNormalText(TBTPaintInfo &paintInfo, QString text)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    QFont treeFont = font();
    const TBTColors &colours = GetColors();
    QColor colour = isEnabled() ? colours.NodeFontColor() : colours.GetColor(TBTColors::DisabledColor).resolve(palette());
    if (GetTreeOptions().PaintOptions().contains(toHotTrack) && node == GetHotNode()) {
        treeFont.setUnderline(true);
        colour = colours.GetColor(TBTColors::HotColor).resolve(palette());
    }
    if (UsesSelectionTextColour(*this, paintInfo, m_lastDropMode))
        colour = colours.GetColor(TBTColors::SelectionTextColor).resolve(palette());
    if (!colour.isValid())
        colour = palette().color(QPalette::Text);
    canvas.setFont(treeFont);
    canvas.setPen(colour);
    TBTRect r = paintInfo.ContentRect;
    r.Left += m_textMargin;
    r.Right -= m_textMargin;
    const bool disabled = !isEnabled() || node->Has(nsDisabled);
    int flags = 0;
    const int alignFlag = paintInfo.Alignment == taRightJustify ? Qt::AlignRight
                          : paintInfo.Alignment == taCenter    ? Qt::AlignHCenter
                                                               : Qt::AlignLeft;
    if (node->Has(nsMultiline)) {
        DoPaintText(node, canvas, paintInfo.Column, ttNormal);
        const int height = ComputeNodeHeight(canvas, node, paintInfo.Column, text);
        if (disabled)
            canvas.setPen(colours.GetColor(TBTColors::DisabledColor).resolve(palette()));
        flags = alignFlag | Qt::TextWordWrap;
        if (height < r.Height()) {
            const int shrink = (r.Height() - height) / 2;
            r.Top += shrink;
            r.Bottom -= shrink;
        }
    } else {
        const QFont before = canvas.font();
        int ellipsisWidth = m_ellipsisWidth;
        DoPaintText(node, canvas, paintInfo.Column, ttNormal);
        m_fontChanged = canvas.font() != before;
        if (m_fontChanged) {
            // The handler changed the font: measure in that font.
            paintInfo.NodeWidth = 2 * m_textMargin + QFontMetrics(canvas.font()).horizontalAdvance(text);
            ellipsisWidth = 0;
        }
        if (disabled)
            canvas.setPen(colours.GetColor(TBTColors::DisabledColor).resolve(palette()));
        flags = Qt::TextSingleLine | Qt::AlignVCenter;
        if (paintInfo.Column == NoColumn || r.Width() >= paintInfo.NodeWidth - 2 * m_textMargin) {
            flags |= alignFlag;
        } else {
            text = DoShortenString(canvas, node, paintInfo.Column, text, r.Width(), ellipsisWidth);
            flags |= paintInfo.Alignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
        }
    }
    if (paintInfo.RightToLeft)
        canvas.setLayoutDirection(Qt::RightToLeft);
    DoTextDrawing(paintInfo, text, r, flags);
    if (paintInfo.RightToLeft)
        canvas.setLayoutDirection(Qt::LeftToRight);
}

void TCustomBranchlyStringTree::PaintStaticText(TBTPaintInfo &paintInfo, const QString &text)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    const TBTColors &colours = GetColors();
    canvas.setFont(font());
    QColor colour = colours.NodeFontColor();
    if (GetTreeOptions().SelectionOptions().contains(toFullRowSelect) &&
        UsesSelectionTextColour(*this, paintInfo, m_lastDropMode))
        colour = colours.GetColor(TBTColors::SelectionTextColor).resolve(palette());
    canvas.setPen(colour.isValid() ? colour : palette().color(QPalette::Text));
    DoPaintText(node, canvas, paintInfo.Column, ttStatic);
    if (!isEnabled() || node->Has(nsDisabled))
        canvas.setPen(colours.GetColor(TBTColors::DisabledColor).resolve(palette()));
    TBTRect r = paintInfo.ContentRect;
    if (paintInfo.Alignment == taRightJustify)
        r.Right -= paintInfo.NodeWidth + m_textMargin;
    else
        r.Left += paintInfo.NodeWidth + m_textMargin;
    canvas.drawText(r.toQRect(), Qt::TextSingleLine | Qt::AlignVCenter |
                                     (paintInfo.Alignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft),
                    text);
}

void TCustomBranchlyStringTree::GetTextInfo(PBranchlyNode node, TColumnIndex column, QFont &font, TBTRect &r,
                                            QString &text)
{
    TScratchCanvas scratch;
    scratch.painter.setFont(font);
    DoPaintText(node, scratch.painter, column, ttNormal);
    int height = m_textHeight;
    if (scratch.painter.font() != font) {
        font = scratch.painter.font();
        height = QFontMetrics(font).height();
    }
    text = Text(node, column);
    r = GetDisplayRect(node, column, true, !node->Has(nsMultiline));
    if (GetTreeOptions().PaintOptions().contains(toShowHorzGridLines))
        r.Bottom -= 1;
    const int difference = (height - r.Height()) / 2;
    r.Top -= difference;
    r.Bottom += difference;
}

QString TCustomBranchlyStringTree::DoGetNodeHint(PBranchlyNode node, TColumnIndex column,
                                                 TBTTooltipLineBreakStyle &lineBreakStyle)
{
    QString hint = TBaseBranchlyTree::DoGetNodeHint(node, column, lineBreakStyle);
    if (OnGetHint)
        OnGetHint(this, node, column, lineBreakStyle, hint);
    return hint;
}

QString TCustomBranchlyStringTree::DoGetNodeTooltip(PBranchlyNode node, TColumnIndex column,
                                                    TBTTooltipLineBreakStyle &lineBreakStyle)
{
    lineBreakStyle = hlbDefault;
    if (OnGetHint) {
        QString hint;
        OnGetHint(this, node, column, lineBreakStyle, hint);
        return hint;
    }
    return Text(node, column);
}

int TCustomBranchlyStringTree::DoIncrementalSearch(PBranchlyNode node, const QString &text)
{
    if (OnIncrementalSearch)
        return TBaseBranchlyTree::DoIncrementalSearch(node, text);
    return Text(node, GetFocusedColumn()).startsWith(text, Qt::CaseSensitive) ? 0 : 1;
}

bool TCustomBranchlyStringTree::AddToSelection(PBranchlyNode node)
{
    const bool result = TBaseBranchlyTree::AddToSelection(node);
    if (GetTreeOptions().SelectionOptions().contains(toRestoreSelection) && OnGetText && node &&
        node->Has(nsSelected) && !HasState(tsPreviouslySelectedLocked)) {
        if (!m_previouslySelected)
            m_previouslySelected = std::make_unique<std::set<QString>>();
        if (GetSelectionCount() == 1)
            m_previouslySelected->clear();
        QString text;
        OnGetText(this, node, 0, ttNormal, text);
        m_previouslySelected->insert(text);
        SetNextNodeToSelect(node);
    }
    return result;
}

void TCustomBranchlyStringTree::RemoveFromSelection(PBranchlyNode node)
{
    TBaseBranchlyTree::RemoveFromSelection(node);
    if (!m_previouslySelected || !node || node->Has(nsSelected))
        return;
    if (GetSelectionCount() == 0) {
        m_previouslySelected->clear();
        return;
    }
    if (OnGetText) {
        QString text;
        OnGetText(this, node, 0, ttNormal, text);
        m_previouslySelected->erase(text);
    }
}

PBranchlyNode TCustomBranchlyStringTree::AddChild(PBranchlyNode parent, void *userData)
{
    PBranchlyNode node = TBaseBranchlyTree::AddChild(parent, userData);
    if (node && GetTreeOptions().SelectionOptions().contains(toRestoreSelection) && m_previouslySelected &&
        !m_previouslySelected->empty() && OnGetText) {
        QString text;
        OnGetText(this, node, 0, ttNormal, text);
        if (m_previouslySelected->count(text)) {
            DoStateChange({tsPreviouslySelectedLocked});
            try {
                SetSelected(node, true);
            } catch (...) {
                DoStateChange({}, {tsPreviouslySelectedLocked});
                throw;
            }
            DoStateChange({}, {tsPreviouslySelectedLocked});
            if (PBranchlyNode first = GetFirstSelected())
                ScrollIntoView(first, true);
        }
    }
    return node;
}

// ---------------------------------------------------------------------------
// Filtered string tree

void TBranchlyStringTree::FilterNodes(const QString &text)
{
    BeginUpdate();
    struct End
    {
        TBaseBranchlyTree *tree;
        ~End() { tree->EndUpdate(); }
    } end{this};
    if (text.isEmpty()) {
        for (PBranchlyNode node = GetFirstNoInit(false); node; node = GetNextNoInit(node, false))
            if (node->Has(nsFiltered))
                SetFiltered(node, false);
        return;
    }
    const int columnCount = std::max(GetHeader().Columns().Count(), 1);
    QString cell;
    for (PBranchlyNode node = GetFirst(); node; node = GetNext(node)) {
        bool matches = false;
        for (TColumnIndex column = 0; column < columnCount && !matches; ++column) {
            cell.clear();
            DoGetText(node, column, ttNormal, cell);
            // A plain search: the typed text is never a pattern.
            matches = cell.contains(text, Qt::CaseInsensitive);
        }
        if (matches) {
            for (PBranchlyNode run = node; run && run != RootNode(); run = run->Parent)
                if (run->Has(nsFiltered))
                    SetFiltered(run, false);
        } else if (!node->Has(nsFiltered)) {
            SetFiltered(node, true);
        }
    }
}

void TBranchlyStringTree::DoNodeDblClick(const THitInfo &hitInfo)
{
    if (hitInfo.HitNode && hitInfo.HitPositions.contains(hiOnItem) &&
        !hitInfo.HitPositions.contains(hiOnItemCheckbox))
        TBaseBranchlyTree::DoNodeDblClick(hitInfo);
}

std::unique_ptr<TCustomBranchlyTreeOptions> TBranchlyStringTree::GetOptionsClass()
{
    return std::make_unique<TStringTreeOptions>(this);
}

// ---------------------------------------------------------------------------
// Owner-drawn tree

QPoint TCustomBranchlyDrawTree::DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType,
                                                       QPainter *canvas)
{
    QPoint margin(0, 0);
    if (OnGetCellContentMargin) {
        std::optional<TScratchCanvas> scratch;
        if (!canvas) {
            scratch.emplace();
            canvas = &scratch->painter;
        }
        OnGetCellContentMargin(this, *canvas, node, column, marginType, margin);
    }
    return margin;
}

QString TCustomBranchlyDrawTree::DoGetNodeHint(PBranchlyNode node, TColumnIndex column,
                                               TBTTooltipLineBreakStyle &lineBreakStyle)
{
    QString hint = TBaseBranchlyTree::DoGetNodeHint(node, column, lineBreakStyle);
    if (GetDefaultHintKind() == hkText && OnGetHint)
        OnGetHint(this, node, column, lineBreakStyle, hint);
    return hint;
}

int TCustomBranchlyDrawTree::DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas)
{
    int width = 2 * GetTextMargin();
    if (OnGetNodeWidth) {
        std::optional<TScratchCanvas> scratch;
        if (!canvas) {
            scratch.emplace();
            canvas = &scratch->painter;
        }
        OnGetNodeWidth(this, *canvas, node, column, width);
    }
    return width;
}

void TCustomBranchlyDrawTree::DoPaintNode(TBTPaintInfo &paintInfo)
{
    if (OnDrawNode)
        OnDrawNode(this, paintInfo);
}

// ===========================================================================
// Selection

namespace {

inline bool IsMarked(PBranchlyNode p)
{
    return (reinterpret_cast<uintptr_t>(p) & 1) != 0;
}
inline PBranchlyNode Unmarked(PBranchlyNode p)
{
    return reinterpret_cast<PBranchlyNode>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1));
}
inline PBranchlyNode Marked(PBranchlyNode p)
{
    return reinterpret_cast<PBranchlyNode>(reinterpret_cast<uintptr_t>(p) | 1);
}

} // namespace

bool TBaseBranchlyTree::FindNodeInSelection(PBranchlyNode node, int &index, int lowBound, int highBound) const
{
    index = 0;
    if (!node || m_selection.empty())
        return false;
    int low = lowBound < 0 ? 0 : lowBound;
    int high = (highBound < 0 || highBound >= int(m_selection.size())) ? int(m_selection.size()) - 1 : highBound;
    while (low <= high) {
        const int mid = (low + high) / 2;
        const PBranchlyNode entry = Unmarked(m_selection[size_t(mid)]);
        if (entry == node) {
            index = mid;
            // An entry marked for removal no longer counts as selected.
            return !IsMarked(m_selection[size_t(mid)]);
        }
        if (std::less<PBranchlyNode>()(entry, node))
            low = mid + 1;
        else
            high = mid - 1;
    }
    index = low;
    return false;
}

void TBaseBranchlyTree::PackArray()
{
    std::erase_if(m_selection, [](PBranchlyNode p) { return IsMarked(p); });
    m_selectionCount = int(m_selection.size());
}

bool TBaseBranchlyTree::InternalAddToSelection(std::vector<PBranchlyNode> nodes, int count, bool forceInsert)
{
    nodes.resize(size_t(std::max(count, 0)));
    std::erase_if(nodes, [&](PBranchlyNode n) { return !n || n == m_root; });
    if (nodes.empty())
        return false;
    const TBTSelectionOptions options = m_options->SelectionOptions();
    std::vector<PBranchlyNode> added;
    added.reserve(nodes.size());
    if (forceInsert) {
        for (PBranchlyNode n : nodes) {
            if (n->Has(nsSelected))
                continue;
            n->States.include(nsSelected);
            added.push_back(n);
            DoAddToSelection(n);
        }
    } else {
        if (options.contains(toLevelSelectConstraint) && m_anchorLevel < 0)
            m_anchorLevel = int(GetNodeLevel(nodes.front()));
        if (options.contains(toSiblingSelectConstraint) && !m_rangeAnchor)
            m_rangeAnchor = nodes.front();
        for (PBranchlyNode n : nodes) {
            if (n->Has(nsSelected) || n->Has(nsDisabled))
                continue;
            if (options.contains(toLevelSelectConstraint) && int(GetNodeLevel(n)) != m_anchorLevel)
                continue;
            if (options.contains(toSiblingSelectConstraint) && m_rangeAnchor && n->Parent != m_rangeAnchor->Parent)
                continue;
            n->States.include(nsSelected);
            added.push_back(n);
            DoAddToSelection(n);
        }
    }
    if (added.empty())
        return false;
    std::sort(added.begin(), added.end(), std::less<PBranchlyNode>());
    std::vector<PBranchlyNode> inserts;
    inserts.reserve(added.size());
    for (PBranchlyNode n : added) {
        int index;
        FindNodeInSelection(n, index);
        if (index < int(m_selection.size()) && m_selection[size_t(index)] == Marked(n))
            m_selection[size_t(index)] = n; // removed earlier in this update: revive the entry
        else
            inserts.push_back(n);
    }
    if (!inserts.empty()) {
        std::vector<PBranchlyNode> merged;
        merged.reserve(m_selection.size() + inserts.size());
        std::merge(m_selection.begin(), m_selection.end(), inserts.begin(), inserts.end(), std::back_inserter(merged),
                   [](PBranchlyNode a, PBranchlyNode b) { return std::less<PBranchlyNode>()(Unmarked(a), Unmarked(b)); });
        m_selection.swap(merged);
    }
    m_selectionCount += int(added.size());
    return true;
}

bool TBaseBranchlyTree::AddToSelection(PBranchlyNode node)
{
    if (m_selectionLocked || !node || node == m_root)
        return false;
    m_singletonNodeArray[0] = node;
    if (!InternalAddToSelection(m_singletonNodeArray, 1, false))
        return false;
    InvalidateNode(node);
    Change(node);
    return true;
}

void TBaseBranchlyTree::AddToSelectionArray(const std::vector<PBranchlyNode> &nodes, int count, bool forceInsert)
{
    if (m_selectionLocked || count <= 0)
        return;
    if (!InternalAddToSelection(nodes, count, forceInsert))
        return;
    if (count == 1) {
        InvalidateNode(nodes.front());
        Change(nodes.front());
    } else {
        Invalidate();
        Change(nullptr);
    }
}

void TBaseBranchlyTree::InternalRemoveFromSelection(PBranchlyNode node)
{
    int index;
    if (!FindNodeInSelection(node, index))
        return;
    node->States.exclude(nsSelected);
    m_selection[size_t(index)] = Marked(node);
    --m_selectionCount;
    DoRemoveFromSelection(node);
    AdviseChangeEvent(false, node, crIgnore);
}

void TBaseBranchlyTree::RemoveFromSelection(PBranchlyNode node)
{
    if (m_selectionLocked || !node || !node->Has(nsSelected))
        return;
    node->States.exclude(nsSelected);
    int index;
    if (FindNodeInSelection(node, index)) {
        m_selection.erase(m_selection.begin() + index);
        --m_selectionCount;
    }
    if (m_selectionCount == 0)
        ResetRangeAnchor();
    if (m_selectionCount <= 1)
        SetNextNodeToSelect(node);
    DoRemoveFromSelection(node);
    InvalidateNode(node);
    Change(node);
}

void TBaseBranchlyTree::InternalClearSelection()
{
    if (m_updateCount > 0)
        PackArray();
    for (size_t i = m_selection.size(); i-- > 0;) {
        PBranchlyNode n = m_selection[i];
        if (IsMarked(n))
            continue;
        n->States.exclude(nsSelected);
        DoRemoveFromSelection(n);
    }
    ResetRangeAnchor();
    m_selection.clear();
    m_selectionCount = 0;
    DoStateChange({}, {tsClearPending});
}

void TBaseBranchlyTree::ClearSelection()
{
    if (m_selectionLocked || m_selectionCount == 0 || m_destroying)
        return;
    if (m_updateCount == 0 && HandleAllocated() && m_visibleCount > 0) {
        // Repaint the rows of the selected nodes that are on screen.
        int top = 0;
        PBranchlyNode run = GetNodeAt(0, 0, true, top);
        const int bottom = GetClientHeight();
        int met = 0;
        while (run && top < bottom && met < m_selectionCount) {
            if (run->Has(nsSelected)) {
                ++met;
                InvalidateNode(run);
            }
            top += run->NodeHeight;
            run = GetNextVisibleNoInit(run, true);
        }
    }
    InternalClearSelection();
    Change(nullptr);
}

void TBaseBranchlyTree::InternalCacheNode(PBranchlyNode node)
{
    if (m_tempNodeCount >= m_tempNodeCache.size())
        m_tempNodeCache.resize(m_tempNodeCache.empty() ? 100 : m_tempNodeCache.size() + m_tempNodeCache.size() / 10);
    m_tempNodeCache[m_tempNodeCount++] = node;
}

void TBaseBranchlyTree::ClearTempCache()
{
    m_tempNodeCache.clear();
    m_tempNodeCount = 0;
}

void TBaseBranchlyTree::ResetRangeAnchor()
{
    m_rangeAnchor = m_focusedNode;
    m_anchorLevel = -1;
}

void TBaseBranchlyTree::SetNextNodeToSelect(PBranchlyNode node)
{
    if (!node || node == m_root || !m_options->SelectionOptions().contains(toAlwaysSelectNode))
        return;
    if (node->NextSibling)
        m_nextNodeToSelect = node->NextSibling;
    else if (node->PrevSibling)
        m_nextNodeToSelect = node->PrevSibling;
    else if (node->Parent != m_root)
        m_nextNodeToSelect = node->Parent;
    else
        m_nextNodeToSelect = node->FirstChild;
}

void TBaseBranchlyTree::EnsureNodeFocused()
{
    if (!m_focusedNode)
        SetFocusedNode(GetFirstVisible());
}

void TBaseBranchlyTree::EnsureNodeSelected()
{
    if (!m_options->SelectionOptions().contains(toAlwaysSelectNode) || m_selectionCount > 0 || m_selectionLocked)
        return;
    if (m_nextNodeToSelect)
        AddToSelection(m_nextNodeToSelect);
    else if (hasFocus())
        AddToSelection(GetFirstVisible());
}

void TBaseBranchlyTree::SelectAll(bool visibleOnly)
{
    if (!m_options->SelectionOptions().contains(toMultiSelect) || m_selectionLocked)
        return;
    ClearTempCache();
    for (PBranchlyNode run = visibleOnly ? GetFirstVisible() : GetFirst(); run;
         run = visibleOnly ? GetNextVisible(run) : GetNext(run))
        if (!run->Has(nsSelected))
            InternalCacheNode(run);
    if (m_tempNodeCount > 0)
        AddToSelectionArray(m_tempNodeCache, int(m_tempNodeCount));
    ClearTempCache();
    Invalidate();
}

void TBaseBranchlyTree::SelectNodes(PBranchlyNode startNode, PBranchlyNode endNode, bool addOnly)
{
    if (m_selectionLocked)
        return;
    ClearTempCache();
    if (!startNode || startNode == m_root || !FullyVisible(startNode)) {
        PBranchlyNode previous = (startNode && startNode != m_root) ? GetPreviousVisible(startNode) : nullptr;
        startNode = previous ? previous : GetFirstVisible();
    }
    if (!startNode)
        return;
    if (!endNode || endNode == m_root)
        endNode = startNode;
    if (CompareNodePositions(startNode, endNode, true) > 0)
        std::swap(startNode, endNode);
    PBranchlyNode anchor = m_rangeAnchor;
    const int anchorLevel = m_anchorLevel;
    const int cleared = addOnly ? 0 : m_selectionCount;
    if (!addOnly) {
        InternalClearSelection();
        // The level and sibling constraints keep to the anchor of the range,
        // not to the focused node the clearing made the anchor.
        m_rangeAnchor = anchor;
        m_anchorLevel = anchorLevel;
    }
    for (PBranchlyNode run = startNode; run; run = GetNextVisible(run, true)) {
        InternalCacheNode(run);
        if (run == endNode)
            break;
    }
    AddToSelectionArray(m_tempNodeCache, int(m_tempNodeCount));
    if (cleared > 0 && m_selectionCount == 0) {
        // The cleared selection gained nothing back: that is a change too.
        Invalidate();
        Change(nullptr);
    }
    ClearTempCache();
    if (anchor && anchor->Has(nsSelected))
        m_rangeAnchor = anchor;
}

void TBaseBranchlyTree::UnselectNodes(PBranchlyNode startNode, PBranchlyNode endNode)
{
    if (m_selectionLocked)
        return;
    if (!startNode || startNode == m_root) {
        startNode = m_root->FirstChild;
    } else if (!FullyVisible(startNode)) {
        PBranchlyNode previous = GetPreviousVisible(startNode);
        startNode = previous ? previous : m_root->FirstChild;
    }
    if (!startNode)
        return;
    if (!endNode || endNode == m_root)
        endNode = startNode;
    if (CompareNodePositions(startNode, endNode, true) > 0)
        std::swap(startNode, endNode);
    for (PBranchlyNode run = startNode; run; run = GetNextVisible(run, true)) {
        InternalRemoveFromSelection(run);
        if (run == endNode)
            break;
    }
    PackArray();
}

void TBaseBranchlyTree::ToggleSelection(PBranchlyNode startNode, PBranchlyNode endNode)
{
    if (m_selectionLocked)
        return;
    if (!startNode || startNode == m_root) {
        startNode = m_root->FirstChild;
    } else if (!FullyVisible(startNode)) {
        PBranchlyNode previous = GetPreviousVisible(startNode);
        startNode = previous ? previous : m_root->FirstChild;
    }
    if (!startNode || !endNode || startNode == endNode)
        return;
    PBranchlyNode first = startNode, last = endNode;
    if (CompareNodePositions(first, last, true) > 0)
        std::swap(first, last);
    ClearTempCache();
    int removed = 0;
    const auto toggle = [&](PBranchlyNode n) {
        if (n->Has(nsSelected)) {
            InternalRemoveFromSelection(n);
            ++removed;
        } else {
            InternalCacheNode(n);
        }
    };
    for (PBranchlyNode run = GetNextVisible(first, true); run && run != last; run = GetNextVisible(run, true))
        toggle(run);
    PBranchlyNode anchor = m_rangeAnchor;
    if (!anchor || CompareNodePositions(first, anchor, true) < 0)
        toggle(first);
    if (!anchor || CompareNodePositions(last, anchor, true) > 0)
        toggle(last);
    PackArray();
    if (anchor && !anchor->Has(nsSelected) &&
        std::find(m_tempNodeCache.begin(), m_tempNodeCache.begin() + m_tempNodeCount, anchor) ==
            m_tempNodeCache.begin() + m_tempNodeCount)
        InternalCacheNode(anchor);
    const int before = m_selectionCount;
    if (m_tempNodeCount > 0)
        AddToSelectionArray(m_tempNodeCache, int(m_tempNodeCount));
    if (before == m_selectionCount && removed > 0) {
        Invalidate();
        Change(nullptr);
    }
    ClearTempCache();
}

void TBaseBranchlyTree::SetFocusedNodeAndColumn(PBranchlyNode node, TColumnIndex column)
{
    if (!m_header->Columns().IsValidColumn(column))
        column = m_focusedColumn;
    if (node == m_root)
        node = nullptr;
    const TColumnIndex oldColumn = m_focusedColumn;
    PBranchlyNode oldNode = m_focusedNode;
    m_focusedColumn = column;
    DoFocusNode(node, true);
    if (m_focusedNode != node) {
        m_focusedColumn = oldColumn;
        return;
    }
    if (node != oldNode || column != oldColumn)
        DoFocusChange(m_focusedNode, m_focusedColumn);
}

void TBaseBranchlyTree::DoFocusNode(PBranchlyNode node, bool ask)
{
    if (node == m_root)
        node = nullptr;
    if (node != m_focusedNode && (!ask || DoFocusChanging(m_focusedNode, node, m_focusedColumn, m_focusedColumn))) {
        PBranchlyNode old = m_focusedNode;
        if (old && node && m_options->AutoOptions().contains(toAutoExpand) && node->Parent == old->Parent &&
            old->Has(nsExpanded))
            ToggleNode(old);
        else if (old)
            InvalidateNode(old);
        m_focusedNode = node;
        if (node) {
            if (!m_header->Columns().IsValidColumn(m_focusedColumn))
                m_focusedColumn = m_header->MainColumn();
            if (m_options->AutoOptions().contains(toAutoExpand) && !node->Has(nsExpanded))
                ToggleNode(node);
            InvalidateNode(node);
            if (m_updateCount == 0) {
                const bool center = m_options->SelectionOptions().contains(toCenterScrollIntoView) &&
                                    QGuiApplication::mouseButtons() == Qt::NoButton;
                ScrollIntoView(node, center, !m_options->SelectionOptions().contains(toFullRowSelect));
            }
        }
    }
    if (m_selectionCount == 0)
        ResetRangeAnchor();
}

std::vector<PBranchlyNode> TBaseBranchlyTree::GetSortedSelection(bool resolve)
{
    std::vector<PBranchlyNode> result;
    if (m_selectionCount == 0)
        return result;
    result.reserve(size_t(m_selectionCount));
    PBranchlyNode run = GetFirstNoInit(false);
    while (run && int(result.size()) < m_selectionCount) {
        if (run->Has(nsSelected)) {
            result.push_back(run);
            if (resolve) {
                run = NextSiblingOrUp(run);
                continue;
            }
        }
        run = GetNextNoInit(run, false);
    }
    return result;
}

// ===========================================================================
// Navigation

PBranchlyNode TBaseBranchlyTree::GetFirst(bool considerChildrenAbove)
{
    PBranchlyNode result = m_root ? m_root->FirstChild : nullptr;
    if (!result)
        return nullptr;
    if (!result->Has(nsInitialized))
        InitNode(result);
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        while (result->Has(nsHasChildren)) {
            if (result->ChildCount == 0)
                InitChildren(result);
            if (!result->FirstChild)
                break;
            result = result->FirstChild;
            if (!result->Has(nsInitialized))
                InitNode(result);
        }
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNext(PBranchlyNode node, bool considerChildrenAbove)
{
    if (!node || node == m_root)
        return nullptr;
    PBranchlyNode result;
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        if (node->NextSibling) {
            result = node->NextSibling;
            if (!result->Has(nsInitialized))
                InitNode(result);
            for (;;) {
                if (result->Has(nsHasChildren) && result->ChildCount == 0)
                    InitChildren(result);
                if (!result->FirstChild)
                    break;
                result = result->FirstChild;
                if (!result->Has(nsInitialized))
                    InitNode(result);
            }
        } else {
            result = node->Parent == m_root ? nullptr : node->Parent;
        }
    } else {
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
        result = node->FirstChild ? node->FirstChild : NextSiblingOrUp(node);
    }
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetPreviousNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node || node == m_root)
        return nullptr;
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        if (node->LastChild)
            return node->LastChild;
        PBranchlyNode run = node;
        while (run != m_root && !run->PrevSibling)
            run = run->Parent;
        return run == m_root ? nullptr : run->PrevSibling;
    }
    if (node->PrevSibling) {
        PBranchlyNode result = node->PrevSibling;
        while (result->LastChild)
            result = result->LastChild;
        return result;
    }
    return node->Parent == m_root ? nullptr : node->Parent;
}

PBranchlyNode TBaseBranchlyTree::GetPrevious(PBranchlyNode node, bool considerChildrenAbove)
{
    if (!node || node == m_root)
        return nullptr;
    PBranchlyNode result;
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
        if (node->LastChild) {
            result = node->LastChild;
        } else {
            PBranchlyNode run = node;
            while (run != m_root && !run->PrevSibling)
                run = run->Parent;
            result = run == m_root ? nullptr : run->PrevSibling;
        }
    } else if (node->PrevSibling) {
        result = node->PrevSibling;
        for (;;) {
            if (!result->Has(nsInitialized))
                InitNode(result);
            if (result->Has(nsHasChildren) && result->ChildCount == 0)
                InitChildren(result);
            if (!result->LastChild)
                break;
            result = result->LastChild;
        }
    } else {
        result = node->Parent == m_root ? nullptr : node->Parent;
    }
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetLastNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node)
        node = m_root;
    if (!node)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = nullptr;
    for (PBranchlyNode run = node->LastChild; run; run = above ? nullptr : run->LastChild)
        result = run;
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetLast(PBranchlyNode node, bool considerChildrenAbove)
{
    if (!node)
        node = m_root;
    if (!node)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = nullptr;
    PBranchlyNode run = node;
    for (;;) {
        if (run != m_root && run->Has(nsHasChildren) && run->ChildCount == 0)
            InitChildren(run);
        if (!run->LastChild)
            break;
        run = run->LastChild;
        if (!run->Has(nsInitialized))
            InitNode(run);
        result = run;
        if (above)
            break;
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstChild(PBranchlyNode node)
{
    return ChildInitialised(node, true);
}

PBranchlyNode TBaseBranchlyTree::GetLastChild(PBranchlyNode node)
{
    return ChildInitialised(node, false);
}

PBranchlyNode TBaseBranchlyTree::ChildInitialised(PBranchlyNode node, bool first)
{
    if (!node)
        node = m_root;
    if (node != m_root) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
    }
    PBranchlyNode result = first ? node->FirstChild : node->LastChild;
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetLastChildNoInit(PBranchlyNode node) const
{
    if (!node || node == m_root)
        return m_root ? m_root->LastChild : nullptr;
    return node->Has(nsHasChildren) ? node->LastChild : nullptr;
}

PBranchlyNode TBaseBranchlyTree::GetNextSibling(PBranchlyNode node)
{
    PBranchlyNode result = (node && node != m_root) ? node->NextSibling : nullptr;
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetPreviousSibling(PBranchlyNode node)
{
    PBranchlyNode result = (node && node != m_root) ? node->PrevSibling : nullptr;
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextVisibleSibling(PBranchlyNode node, bool includeFiltered)
{
    PBranchlyNode result = node;
    do
        result = GetNextSibling(result);
    while (result && !(result->Has(nsVisible) && (includeFiltered || !IsEffectivelyFiltered(result))));
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetPreviousVisibleSibling(PBranchlyNode node, bool includeFiltered)
{
    PBranchlyNode result = node;
    do
        result = GetPreviousSibling(result);
    while (result && !(result->Has(nsVisible) && (includeFiltered || !IsEffectivelyFiltered(result))));
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextVisibleSiblingNoInit(PBranchlyNode node, bool includeFiltered) const
{
    if (!node || node == m_root)
        return nullptr;
    PBranchlyNode result = node->NextSibling;
    while (result && !(result->Has(nsVisible) && (includeFiltered || !IsEffectivelyFiltered(result))))
        result = result->NextSibling;
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetPreviousVisibleSiblingNoInit(PBranchlyNode node, bool includeFiltered) const
{
    if (!node || node == m_root)
        return nullptr;
    PBranchlyNode result = node->PrevSibling;
    while (result && !(result->Has(nsVisible) && (includeFiltered || !IsEffectivelyFiltered(result))))
        result = result->PrevSibling;
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstVisibleChild(PBranchlyNode node, bool includeFiltered)
{
    PBranchlyNode result = GetFirstChild(node);
    if (result && !(result->Has(nsVisible) && (includeFiltered || !IsEffectivelyFiltered(result))))
        result = GetNextVisibleSibling(result, includeFiltered);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstVisibleChildNoInit(PBranchlyNode node, bool includeFiltered) const
{
    if (!node)
        node = m_root;
    PBranchlyNode result = node ? node->FirstChild : nullptr;
    if (result && !(result->Has(nsVisible) && (includeFiltered || !IsEffectivelyFiltered(result))))
        result = GetNextVisibleSiblingNoInit(result, includeFiltered);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstVisible(PBranchlyNode node, bool considerChildrenAbove, bool includeFiltered)
{
    if (!m_root)
        return nullptr;
    if (!node)
        node = m_root;
    if (node != m_root) {
        if (!node->Has(nsExpanded))
            return nullptr;
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
    }
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = node->FirstChild;
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    while (result && !result->Has(nsVisible))
        result = GetNextSibling(result);
    if (result && above) {
        for (;;) {
            if (!result->Has(nsExpanded))
                break;
            if (result->Has(nsHasChildren) && result->ChildCount == 0)
                InitChildren(result);
            PBranchlyNode child = result->FirstChild;
            if (child && !child->Has(nsInitialized))
                InitNode(child);
            if (!child || !child->Has(nsVisible))
                break;
            result = child;
        }
    }
    if (result && !includeFiltered && IsEffectivelyFiltered(result)) {
        result = GetNextVisible(result, considerChildrenAbove);
        if (node != m_root && result && !HasAsParent(result, node))
            result = nullptr;
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextVisible(PBranchlyNode node, bool considerChildrenAbove)
{
    return NextVisible(node, considerChildrenAbove, true);
}

PBranchlyNode TBaseBranchlyTree::NextVisible(PBranchlyNode node, bool considerChildrenAbove, bool init)
{
    if (!node || node == m_root)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    const auto nextSiblingOrUp = [&](PBranchlyNode n) -> PBranchlyNode {
        while (n != m_root && !n->NextSibling)
            n = n->Parent;
        if (n == m_root)
            return nullptr;
        PBranchlyNode r = n->NextSibling;
        if (init && !r->Has(nsInitialized))
            InitNode(r);
        return r;
    };
    PBranchlyNode result = node;
    do {
        if (!FullyVisible(result)) {
            PBranchlyNode parent = GetVisibleParent(result, true);
            if (parent == m_root) {
                // No shown ancestor: continue after the hidden top-level branch.
                while (result->Parent != m_root)
                    result = result->Parent;
                result = nextSiblingOrUp(result);
                while (result && !result->Has(nsVisible))
                    result = nextSiblingOrUp(result);
                if (!result)
                    return nullptr;
                if (IsEffectivelyFiltered(result))
                    continue;
                return result;
            }
            result = parent;
        }
        if (above) {
            if (result->NextSibling) {
                result = result->NextSibling;
                if (init && !result->Has(nsInitialized))
                    InitNode(result);
                while (result->Has(nsVisible) && result->Has(nsExpanded)) {
                    if (init && result->Has(nsHasChildren) && result->ChildCount == 0)
                        InitChildren(result);
                    if (!result->FirstChild)
                        break;
                    result = result->FirstChild;
                    if (init && !result->Has(nsInitialized))
                        InitNode(result);
                }
            } else {
                result = result->Parent;
                if (result == m_root)
                    return nullptr;
            }
            if (!result->Has(nsVisible))
                continue;
        } else {
            if (init && result->Has(nsExpanded) && result->Has(nsHasChildren) && result->ChildCount == 0)
                InitChildren(result);
            if (result->Has(nsExpanded) && result->FirstChild) {
                result = result->FirstChild;
                if (init && !result->Has(nsInitialized))
                    InitNode(result);
            } else {
                result = nextSiblingOrUp(result);
            }
            while (result && !result->Has(nsVisible))
                result = nextSiblingOrUp(result);
            if (!result)
                return nullptr;
        }
    } while (IsEffectivelyFiltered(result) || !result->Has(nsVisible));
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetPreviousVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    return const_cast<TBaseBranchlyTree *>(this)->PreviousVisible(node, considerChildrenAbove, false);
}

PBranchlyNode TBaseBranchlyTree::GetPreviousVisible(PBranchlyNode node, bool considerChildrenAbove)
{
    return PreviousVisible(node, considerChildrenAbove, true);
}

PBranchlyNode TBaseBranchlyTree::PreviousVisible(PBranchlyNode node, bool considerChildrenAbove, bool init)
{
    if (!node || node == m_root)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    const auto touch = [&](PBranchlyNode n) {
        if (init && n && !n->Has(nsInitialized))
            InitNode(n);
        return n;
    };
    PBranchlyNode result = node;
    for (;;) {
        if (!FullyVisible(result)) {
            PBranchlyNode parent = GetVisibleParent(result, true);
            if (parent == m_root) {
                PBranchlyNode top = result;
                while (top->Parent != m_root)
                    top = top->Parent;
                result = top;
            } else {
                result = parent;
                if (!IsEffectivelyFiltered(result))
                    return touch(result);
                continue;
            }
        }
        if (above) {
            if (result->Has(nsExpanded) && init && result->Has(nsHasChildren) && result->ChildCount == 0)
                InitChildren(result);
            if (result->Has(nsExpanded) && result->LastChild) {
                result = touch(result->LastChild);
            } else {
                PBranchlyNode run = result;
                while (run != m_root && !run->PrevSibling)
                    run = run->Parent;
                if (run == m_root)
                    return nullptr;
                result = touch(run->PrevSibling);
            }
        } else {
            PBranchlyNode sibling = touch(result->PrevSibling);
            while (sibling && !sibling->Has(nsVisible))
                sibling = touch(sibling->PrevSibling);
            if (sibling) {
                PBranchlyNode last = init ? GetLastVisible(sibling, considerChildrenAbove, true)
                                          : GetLastVisibleNoInit(sibling, considerChildrenAbove, true);
                result = last ? last : sibling;
            } else {
                result = result->Parent;
                if (result == m_root)
                    return nullptr;
            }
        }
        if (result->Has(nsVisible) && !IsEffectivelyFiltered(result) && FullyVisible(result))
            return result;
    }
}

PBranchlyNode TBaseBranchlyTree::GetLastVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove,
                                                      bool includeFiltered) const
{
    return const_cast<TBaseBranchlyTree *>(this)->LastVisible(node, considerChildrenAbove, includeFiltered, false);
}

PBranchlyNode TBaseBranchlyTree::GetLastVisible(PBranchlyNode node, bool considerChildrenAbove, bool includeFiltered)
{
    return LastVisible(node, considerChildrenAbove, includeFiltered, true);
}

PBranchlyNode TBaseBranchlyTree::LastVisible(PBranchlyNode node, bool considerChildrenAbove, bool includeFiltered,
                                             bool init)
{
    if (!m_root)
        return nullptr;
    if (!node)
        node = m_root;
    if (node != m_root && !FullyVisible(node))
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = nullptr;
    PBranchlyNode run = node;
    for (;;) {
        if (run != m_root && !run->Has(nsExpanded))
            break;
        if (init && run != m_root && run->Has(nsHasChildren) && run->ChildCount == 0)
            InitChildren(run);
        PBranchlyNode child = run->LastChild;
        while (child && !child->Has(nsVisible))
            child = child->PrevSibling;
        if (!child)
            break;
        if (init && !child->Has(nsInitialized))
            InitNode(child);
        result = child;
        if (above)
            break;
        run = child;
    }
    if (result && !includeFiltered && IsEffectivelyFiltered(result)) {
        result = PreviousVisible(result, considerChildrenAbove, init);
        if (result && (result == node || (node != m_root && !HasAsParent(result, node))))
            result = nullptr;
    }
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstInitialized(bool considerChildrenAbove) const
{
    PBranchlyNode result = GetFirstNoInit(considerChildrenAbove);
    while (result && !result->Has(nsInitialized))
        result = GetNextNoInit(result, considerChildrenAbove);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextInitialized(PBranchlyNode node, bool considerChildrenAbove) const
{
    PBranchlyNode result = node;
    do
        result = GetNextNoInit(result, considerChildrenAbove);
    while (result && !result->Has(nsInitialized));
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstLeaf()
{
    PBranchlyNode result = GetFirst();
    while (result && result->Has(nsHasChildren))
        result = GetNext(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextLeaf(PBranchlyNode node)
{
    PBranchlyNode result = node;
    do
        result = GetNext(result);
    while (result && result->Has(nsHasChildren));
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstLevel(uint32_t level)
{
    PBranchlyNode result = GetFirstNoInit(true);
    while (result && GetNodeLevel(result) != level)
        result = GetNextNoInit(result, true);
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextLevel(PBranchlyNode node, uint32_t level)
{
    PBranchlyNode run = node;
    for (;;) {
        if (!run || run == m_root)
            return nullptr;
        const uint32_t runLevel = GetNodeLevel(run);
        if (runLevel < level) {
            run = GetNext(run);
            if (run && GetNodeLevel(run) == level)
                return run;
            continue;
        }
        if (runLevel > level) {
            run = run->Parent;
            continue;
        }
        PBranchlyNode up = run;
        PBranchlyNode next = up->NextSibling;
        while (!next) {
            up = up->Parent;
            if (up == m_root)
                return nullptr;
            next = up->NextSibling;
        }
        if (!next->Has(nsInitialized))
            InitNode(next);
        if (GetNodeLevel(next) == level)
            return next;
        run = next;
    }
}

PBranchlyNode TBaseBranchlyTree::GetFirstChecked(TCheckState state, bool considerChildrenAbove)
{
    PBranchlyNode result = GetFirstNoInit(considerChildrenAbove);
    while (result && result->CheckState != state)
        result = GetNextNoInit(result, considerChildrenAbove);
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextChecked(PBranchlyNode node, TCheckState state, bool considerChildrenAbove)
{
    PBranchlyNode result = node;
    do
        result = GetNextNoInit(result, considerChildrenAbove);
    while (result && result->CheckState != state);
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetFirstSelected(bool considerChildrenAbove)
{
    if (m_selectionCount == 0)
        return nullptr;
    PBranchlyNode result = GetFirstNoInit(considerChildrenAbove);
    if (result && !result->Has(nsSelected))
        return GetNextSelected(result, considerChildrenAbove);
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

PBranchlyNode TBaseBranchlyTree::GetNextSelected(PBranchlyNode node, bool considerChildrenAbove)
{
    if (m_selectionCount == 0)
        return nullptr;
    PBranchlyNode result = node;
    do
        result = GetNextNoInit(result, considerChildrenAbove);
    while (result && !result->Has(nsSelected));
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

// ---------------------------------------------------------------------------
// Enumerations

PBranchlyNode TNodeEnumeration::GetNext(PBranchlyNode previous) const
{
    TBaseBranchlyTree *t = Tree;
    if (!t)
        return nullptr;
    PBranchlyNode result = nullptr;
    switch (Mode) {
    case emAll:
        return previous ? t->GetNext(previous, ConsiderChildrenAbove) : t->GetFirst(ConsiderChildrenAbove);
    case emChecked:
        return previous ? t->GetNextChecked(previous, State, ConsiderChildrenAbove)
                        : t->GetFirstChecked(State, ConsiderChildrenAbove);
    case emChild:
        return previous ? t->GetNextSibling(previous) : t->GetFirstChild(Node);
    case emInitialized:
        return previous ? t->GetNextInitialized(previous, ConsiderChildrenAbove)
                        : t->GetFirstInitialized(ConsiderChildrenAbove);
    case emLeaf:
        return previous ? t->GetNextLeaf(previous) : t->GetFirstLeaf();
    case emLevel:
        return previous ? t->GetNextLevel(previous, uint32_t(Level)) : t->GetFirstLevel(uint32_t(Level));
    case emNoInit:
        return previous ? t->GetNextNoInit(previous, ConsiderChildrenAbove) : t->GetFirstNoInit(ConsiderChildrenAbove);
    case emSelected:
        return previous ? t->GetNextSelected(previous, ConsiderChildrenAbove)
                        : t->GetFirstSelected(ConsiderChildrenAbove);
    case emVisible:
        result = previous ? t->GetNextVisible(previous, true)
                          : t->GetFirstVisible(Node, ConsiderChildrenAbove, IncludeFiltered);
        while (result && !IncludeFiltered && t->IsEffectivelyFiltered(result))
            result = t->GetNextVisible(result, true);
        // The enumeration covers the start node's subtree only.
        if (result && Node && !t->IsRoot(Node) && !t->HasAsParent(result, Node))
            result = nullptr;
        return result;
    case emVisibleChild:
        return previous ? t->GetNextVisibleSibling(previous, IncludeFiltered)
                        : t->GetFirstVisibleChild(Node, IncludeFiltered);
    case emVisibleChildNoInit:
        return previous ? t->GetNextVisibleSiblingNoInit(previous, IncludeFiltered)
                        : t->GetFirstVisibleChildNoInit(Node, IncludeFiltered);
    case emVisibleNoInit:
        result = previous ? t->GetNextVisibleNoInit(previous, ConsiderChildrenAbove)
                          : t->GetFirstVisibleNoInit(Node, ConsiderChildrenAbove, IncludeFiltered);
        while (result && !IncludeFiltered && t->IsEffectivelyFiltered(result))
            result = t->GetNextVisibleNoInit(result, ConsiderChildrenAbove);
        if (result && Node && !t->IsRoot(Node) && !t->HasAsParent(result, Node))
            result = nullptr;
        return result;
    default:
        return nullptr;
    }
}

TNodeEnumerator TNodeEnumeration::GetEnumerator() const
{
    return TNodeEnumerator(*this);
}

TNodeEnumerator TNodeEnumeration::begin() const
{
    TNodeEnumerator e(*this);
    e.MoveNext();
    return e;
}

TNodeEnumerator TNodeEnumeration::end() const
{
    return TNodeEnumerator();
}

bool TNodeEnumerator::MoveNext()
{
    if (!m_canMoveNext)
        return false;
    m_current = m_enumeration.GetNext(m_current);
    if (!m_current)
        m_canMoveNext = false;
    return m_current != nullptr;
}

namespace {
TNodeEnumeration MakeEnumeration(uint8_t mode, TBaseBranchlyTree *tree, PBranchlyNode node, bool above)
{
    TNodeEnumeration e;
    e.Mode = mode;
    e.Tree = tree;
    e.Node = node;
    e.ConsiderChildrenAbove = above;
    return e;
}
} // namespace

TNodeEnumeration TBaseBranchlyTree::Nodes(bool considerChildrenAbove)
{
    return MakeEnumeration(TNodeEnumeration::emAll, this, nullptr, considerChildrenAbove);
}

TNodeEnumeration TBaseBranchlyTree::CheckedNodes(TCheckState state, bool considerChildrenAbove)
{
    TNodeEnumeration e = MakeEnumeration(TNodeEnumeration::emChecked, this, nullptr, considerChildrenAbove);
    e.State = state;
    return e;
}

TNodeEnumeration TBaseBranchlyTree::ChildNodes(PBranchlyNode node)
{
    return MakeEnumeration(TNodeEnumeration::emChild, this, node, false);
}

TNodeEnumeration TBaseBranchlyTree::InitializedNodes(bool considerChildrenAbove)
{
    return MakeEnumeration(TNodeEnumeration::emInitialized, this, nullptr, considerChildrenAbove);
}

TNodeEnumeration TBaseBranchlyTree::LeafNodes()
{
    return MakeEnumeration(TNodeEnumeration::emLeaf, this, nullptr, false);
}

TNodeEnumeration TBaseBranchlyTree::LevelNodes(uint32_t level)
{
    TNodeEnumeration e = MakeEnumeration(TNodeEnumeration::emLevel, this, nullptr, false);
    e.Level = int32_t(level);
    return e;
}

TNodeEnumeration TBaseBranchlyTree::NoInitNodes(bool considerChildrenAbove)
{
    return MakeEnumeration(TNodeEnumeration::emNoInit, this, nullptr, considerChildrenAbove);
}

TNodeEnumeration TBaseBranchlyTree::SelectedNodes(bool considerChildrenAbove)
{
    return MakeEnumeration(TNodeEnumeration::emSelected, this, nullptr, considerChildrenAbove);
}

TNodeEnumeration TBaseBranchlyTree::VisibleNodes(PBranchlyNode node, bool considerChildrenAbove, bool includeFiltered)
{
    TNodeEnumeration e = MakeEnumeration(TNodeEnumeration::emVisible, this, node, considerChildrenAbove);
    e.IncludeFiltered = includeFiltered;
    return e;
}

TNodeEnumeration TBaseBranchlyTree::VisibleChildNodes(PBranchlyNode node, bool includeFiltered)
{
    TNodeEnumeration e = MakeEnumeration(TNodeEnumeration::emVisibleChild, this, node, false);
    e.IncludeFiltered = includeFiltered;
    return e;
}

TNodeEnumeration TBaseBranchlyTree::VisibleChildNoInitNodes(PBranchlyNode node, bool includeFiltered)
{
    TNodeEnumeration e = MakeEnumeration(TNodeEnumeration::emVisibleChildNoInit, this, node, false);
    e.IncludeFiltered = includeFiltered;
    return e;
}

TNodeEnumeration TBaseBranchlyTree::VisibleNoInitNodes(PBranchlyNode node, bool considerChildrenAbove,
                                                       bool includeFiltered)
{
    TNodeEnumeration e = MakeEnumeration(TNodeEnumeration::emVisibleNoInit, this, node, considerChildrenAbove);
    e.IncludeFiltered = includeFiltered;
    return e;
}

// ===========================================================================
// Structure operations: sorting, full expand and collapse, deleting the
// selection, initialising subtrees

namespace {

inline void PrefetchNode(PBranchlyNode node)
{
    __builtin_prefetch(node);
    __builtin_prefetch(reinterpret_cast<const char *>(node) + NodeHeaderSize);
}

// Top-down merge sort of a sibling chain: the first n/2 nodes, then the rest.
// takeRight(a, b) tells whether b of the right run goes before a.
template <class TakeRight>
void MergeSortNodes(PBranchlyNode *nodes, PBranchlyNode *scratch, size_t n, const TakeRight &takeRight)
{
    if (n < 2)
        return;
    const size_t half = n / 2;
    MergeSortNodes(nodes, scratch, half, takeRight);
    MergeSortNodes(nodes + half, scratch, n - half, takeRight);
    // Already in order: nothing to merge (common for lists sorted before).
    if (!takeRight(nodes[half - 1], nodes[half]))
        return;
    size_t i = 0, j = half, k = 0;
    while (i < half && j < n) {
        // The comparisons read scattered nodes: fetch the next ones early.
        if (i + 1 < half)
            PrefetchNode(nodes[i + 1]);
        if (j + 1 < n)
            PrefetchNode(nodes[j + 1]);
        if (takeRight(nodes[i], nodes[j]))
            scratch[k++] = nodes[j++];
        else
            scratch[k++] = nodes[i++];
    }
    while (i < half)
        scratch[k++] = nodes[i++];
    while (j < n)
        scratch[k++] = nodes[j++];
    std::copy(scratch, scratch + n, nodes);
}

} // namespace

void TBaseBranchlyTree::SortChildren(PBranchlyNode node, TColumnIndex column, TSortDirection direction)
{
    std::vector<PBranchlyNode> chain;
    chain.reserve(node->ChildCount);
    for (PBranchlyNode run = node->FirstChild; run; run = run->NextSibling)
        chain.push_back(run);
    std::vector<PBranchlyNode> scratch(chain.size());
    const bool ascending = direction == sdAscending;
    const auto takeRight = [&](PBranchlyNode a, PBranchlyNode b) {
        const int result = OperationCanceled() ? 0 : DoCompare(a, b, column);
        return ascending ? result > 0 : result < 0;
    };
    MergeSortNodes(chain.data(), scratch.data(), chain.size(), takeRight);
    PBranchlyNode previous = nullptr;
    uint32_t index = 0;
    bool parents = false;
    for (PBranchlyNode run : chain) {
        parents = parents || run->Has(nsHasChildren);
        run->PrevSibling = previous;
        if (previous)
            previous->NextSibling = run;
        run->Index = index++;
        previous = run;
    }
    if (previous)
        previous->NextSibling = nullptr;
    node->FirstChild = chain.empty() ? nullptr : chain.front();
    node->LastChild = previous;
    m_sortedChildrenHaveChildren = parents;
}

void TBaseBranchlyTree::Sort(PBranchlyNode node, TColumnIndex column, TSortDirection direction, bool doInit)
{
    InterruptValidation();
    if (!node)
        node = m_root;
    if (!node->Has(nsHasChildren))
        return;
    if (doInit) {
        if (node->ChildCount == 0)
            InitChildren(node);
        for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
            if (!child->Has(nsInitialized))
                InitNode(child);
    }
    if (node->ChildCount > 1) {
        StartOperation(okSortNode);
        struct End
        {
            TBaseBranchlyTree *tree;
            ~End() { tree->EndOperation(okSortNode); }
        } end{this};
        SortChildren(node, column, direction);
        InvalidateCache();
    }
    if (m_updateCount == 0) {
        ValidateCache();
        Invalidate();
    }
}

void TBaseBranchlyTree::SortTree(TColumnIndex column, TSortDirection direction, bool doInit)
{
    if (!m_root || m_root->TotalCount < 3)
        return;
    ++m_updateCount;
    struct Lower
    {
        TBaseBranchlyTree *tree;
        ~Lower() { --tree->m_updateCount; }
    };
    {
        Lower lower{this};
        if (column >= NoColumn) {
            StartOperation(okSortTree);
            struct End
            {
                TBaseBranchlyTree *tree;
                ~End() { tree->EndOperation(okSortTree); }
            } end{this};
            const bool autoSort = m_options->AutoOptions().contains(toAutoSort);
            std::function<void(PBranchlyNode)> sortLevel = [&](PBranchlyNode node) {
                m_sortedChildrenHaveChildren = true;
                Sort(node, column, direction, doInit);
                // Sorting the level saw every child: without parents among
                // them (and all initialised) there is nothing below to sort.
                if (!m_sortedChildrenHaveChildren && node->ChildCount > 1)
                    return;
                for (PBranchlyNode child = node->FirstChild; child && !OperationCanceled(); child = child->NextSibling) {
                    if (doInit && !child->Has(nsInitialized))
                        InitNode(child);
                    // A node without children has nothing to sort.
                    if (child->Has(nsInitialized) && child->Has(nsHasChildren) &&
                        (!autoSort || child->Has(nsExpanded)))
                        sortLevel(child);
                }
            };
            sortLevel(m_root);
        }
        InvalidateCache();
    }
    if (m_updateCount == 0) {
        ValidateCache();
        Invalidate();
    }
}

void TBaseBranchlyTree::FullExpand(PBranchlyNode node)
{
    if (!m_root || m_root->TotalCount < 2)
        return;
    if (node == m_root)
        node = nullptr;
    BeginUpdate();
    DoStateChange({tsExpanding});
    struct Finish
    {
        TBaseBranchlyTree *tree;
        ~Finish()
        {
            tree->DoStateChange({}, {tsExpanding});
            tree->EndUpdate();
        }
    } finish{this};
    PBranchlyNode stop = node ? NextSiblingOrUp(node) : nullptr;
    for (PBranchlyNode run = node ? node : GetFirst(); run && run != stop; run = GetNext(run))
        if (!run->Has(nsExpanded))
            ToggleNode(run);
}

void TBaseBranchlyTree::FullCollapse(PBranchlyNode node)
{
    if (!m_root || m_root->TotalCount < 2)
        return;
    if (node == m_root)
        node = nullptr;
    BeginUpdate();
    DoStateChange({tsCollapsing});
    struct Finish
    {
        TBaseBranchlyTree *tree;
        ~Finish()
        {
            tree->DoStateChange({}, {tsCollapsing});
            tree->EndUpdate();
        }
    } finish{this};
    PBranchlyNode run = GetLastVisibleNoInit(node, true);
    while (run && run != node) {
        if (run->Has(nsExpanded) && run->ChildCount > 0)
            ToggleNode(run);
        run = GetPreviousNoInit(run, true);
    }
    if (node && node->Has(nsExpanded) && node->ChildCount > 0)
        ToggleNode(node);
}

void TBaseBranchlyTree::DeleteSelectedNodes()
{
    if (m_selectionCount == 0 || m_options->MiscOptions().contains(toReadOnly))
        return;
    BeginUpdate();
    struct Finish
    {
        TBaseBranchlyTree *tree;
        ~Finish() { tree->EndUpdate(); }
    } finish{this};
    const std::vector<PBranchlyNode> nodes = GetSortedSelection(true);
    for (size_t i = nodes.size(); i-- > 1;)
        DeleteNode(nodes[i], nodes[i]->Parent != nodes[i - 1]->Parent);
    if (!nodes.empty())
        DeleteNode(nodes.front(), true);
}

void TBaseBranchlyTree::InitRecursive(PBranchlyNode node, bool recursive)
{
    if (!node)
        node = m_root;
    if (!node)
        return;
    if (node->Has(nsHasChildren) && node->ChildCount == 0)
        InitChildren(node);
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling) {
        if (!child->Has(nsInitialized))
            InitNode(child);
        if (recursive)
            InitRecursive(child, true);
    }
}

// ===========================================================================
// Geometry: rows on screen, hit testing, scrolling

int TBaseBranchlyTree::GetClientWidth() const
{
    return viewport()->width();
}

int TBaseBranchlyTree::GetClientHeight() const
{
    return std::max(0, viewport()->height() - HeaderHeightShown());
}

int TBaseBranchlyTree::HeaderHeightShown() const
{
    return (m_header && m_header->Options().contains(hoVisible)) ? m_header->Height() : 0;
}

namespace {
int ListWidth(const TCustomImageList *list, int widthSetting)
{
    if (!list)
        return 0;
    return widthSetting > 0 ? widthSetting : list->Width();
}
int ListHeight(const TCustomImageList *list, int widthSetting)
{
    if (!list)
        return 0;
    if (widthSetting > 0 && list->Width() > 0)
        return MulDiv(list->Height(), widthSetting, list->Width());
    return list->Height();
}
} // namespace

TBTRect TBaseBranchlyTree::GetDisplayRect(PBranchlyNode node, TColumnIndex column, bool textOnly, bool unclipped,
                                          bool applyCellContentMargin)
{
    if (!node || node == m_root)
        return {};
    const bool useColumns = m_header->UseColumns();
    const bool mainColumn = column == NoColumn || !useColumns || column == m_header->MainColumn();
    if (!node->Has(nsInitialized))
        InitNode(node);
    if (!node->Has(nsVisible) || IsEffectivelyFiltered(node))
        return {};
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    int indent = 0;
    uint32_t level = 0;
    for (PBranchlyNode run = node; run != m_root; run = run->Parent) {
        if (!run->Has(nsVisible) || !run->Parent->Has(nsExpanded))
            return {};
        if (run != node)
            ++level;
    }
    if (mainColumn && !paintOptions.contains(toFixedIndent))
        indent = int(level * m_indent);

    // Top: the heights of all visible rows before the node.
    PBranchlyNode run = nullptr;
    uint32_t top = 0;
    if (!FindInPositionCache(node, run, top)) {
        run = GetFirstVisibleNoInit(nullptr, true, false);
        top = 0;
    }
    while (run && run != node) {
        top += run->NodeHeight;
        run = GetNextVisibleNoInit(run, true);
    }
    if (!run)
        return {};
    TBTRect r{0, int(top), std::max(GetClientWidth(), m_rangeX), int(top) + node->NodeHeight};
    bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    TAlignment alignment = m_alignment;
    TBranchlyTreeColumn *col = useColumns ? m_header->Columns().Items(column) : nullptr;
    if (!col) {
        r.Left -= m_effectiveOffsetX;
        r.Right -= m_effectiveOffsetX;
    } else {
        const int left = col->Left - (col->Options.contains(coFixed) ? 0 : m_effectiveOffsetX);
        r.Left = left;
        r.Right = left + col->Width - 1;
        rightToLeft = col->UseRightToLeftReading();
        alignment = col->Alignment;
    }
    r.Top += m_offsetY;
    r.Bottom += m_offsetY;

    if (textOnly) {
        int offset = indent + m_margin;
        if (mainColumn) {
            if (paintOptions.contains(toShowRoot))
                offset += int(m_indent);
            if (m_options->MiscOptions().contains(toCheckSupport) && (m_checkImages || m_checkImageKind == ckSystem) &&
                node->CheckType != ctNone)
                offset += Scaled(16) + 2;
        }
        bool ghosted = false;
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
        if (applyCellContentMargin && OnBeforeCellPaint) {
            const TBTRect cell = r;
            QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
            QPainter canvas(&scratch);
            DoBeforeCellPaint(canvas, node, column, cpmGetContentMargin, cell, r);
        }
        if (unclipped) {
            if (r.Width() < textWidth - 1)
                alignment = rightToLeft ? taRightJustify : taLeftJustify;
            const int textHeight = std::min(QFontMetrics(font()).height(), rowHeightBeforeMargin);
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
    const int headerHeight = HeaderHeightShown();
    r.Top += headerHeight;
    r.Bottom += headerHeight;
    return r;
}

PBranchlyNode TBaseBranchlyTree::GetNodeAt(int x, int y)
{
    int top;
    return GetNodeAt(x, y, true, top);
}

PBranchlyNode TBaseBranchlyTree::GetNodeAt(int x, int y, bool relative, int &nodeTop)
{
    if (y < 0)
        y = 0;
    int64_t position = relative ? int64_t(y) - m_offsetY : y;
    position = std::clamp<int64_t>(position, 0, UINT32_MAX);
    uint32_t top = 0;
    PBranchlyNode node = GetNodeAtPosition(uint32_t(position), &top);
    if (!node)
        return nullptr;
    nodeTop = relative ? int(int64_t(top) + m_offsetY) : int(top);
    return node;
}

void TBaseBranchlyTree::GetHitTestInfoAt(int x, int y, bool relative, THitInfo &hitInfo)
{
    hitInfo = THitInfo();
    const int headerHeight = HeaderHeightShown();
    const int clientWidth = GetClientWidth();
    if (x < 0)
        hitInfo.HitPositions.include(hiToLeft);
    else if (x > std::max(m_rangeX, clientWidth))
        hitInfo.HitPositions.include(hiToRight);
    if (y < headerHeight)
        hitInfo.HitPositions.include(hiAbove);
    else if (y > std::max(m_rangeY, viewport()->height()))
        hitInfo.HitPositions.include(hiBelow);
    const bool useColumns = m_header->UseColumns();
    if (relative) {
        const int fixedWidth = useColumns ? m_header->Columns().GetVisibleFixedWidth() : 0;
        if (x >= fixedWidth)
            x += m_effectiveOffsetX;
        y -= headerHeight + m_offsetY;
    }
    hitInfo.HitPoint = QPoint(x, y);
    if (!hitInfo.HitPositions.empty())
        return;

    int nodeTop = 0;
    PBranchlyNode node = GetNodeAt(x, y, false, nodeTop);
    hitInfo.HitNode = node;
    if (!node) {
        hitInfo.HitPositions.include(hiNowhere);
        return;
    }
    if (!node->Has(nsInitialized))
        InitNode(node);
    int cellLeft = 0, cellRight = std::max(m_rangeX, clientWidth);
    hitInfo.HitColumn = NoColumn;
    if (useColumns) {
        TBranchlyTreeColumns &columns = m_header->Columns();
        // Tree coordinates: fixed columns were not shifted.
        hitInfo.HitColumn = columns.GetColumnAndBounds(QPoint(x, y), cellLeft, cellRight, false);
        if (hitInfo.HitColumn >= 0 && m_options->AutoOptions().contains(toAutoSpanColumns)) {
            // Grow to the left over empty cells, then to the right.
            TColumnIndex current = hitInfo.HitColumn;
            while (ColumnIsEmpty(node, current)) {
                TColumnIndex previous = InvalidColumn;
                for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0 && c != current;
                     c = columns.GetNextVisibleColumn(c))
                    previous = c;
                if (previous < 0)
                    break;
                current = previous;
                cellLeft = columns.Items(current)->Left;
            }
            hitInfo.HitColumn = current;
            for (TColumnIndex next = columns.GetNextVisibleColumn(current); next >= 0 && ColumnIsEmpty(node, next);
                 next = columns.GetNextVisibleColumn(next))
                cellRight = columns.Items(next)->Left + columns.Items(next)->Width;
        }
    }
    if (hitInfo.HitColumn == InvalidColumn) {
        hitInfo.HitPositions.include(hiNowhere);
        return;
    }
    hitInfo.HitPositions = THitPositions{hiOnItem};
    if (m_options->MiscOptions().contains(toNodeHeightResize)) {
        if (y - nodeTop <= 1)
            hitInfo.HitPositions.include(hiUpperSplitter);
        if (nodeTop + node->NodeHeight - y <= 3)
            hitInfo.HitPositions.include(hiLowerSplitter);
    }
    int cellX = x - cellLeft;
    const int width = cellRight - cellLeft;
    bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    TAlignment alignment = m_alignment;
    if (TBranchlyTreeColumn *col = useColumns ? m_header->Columns().Items(hitInfo.HitColumn) : nullptr) {
        rightToLeft = col->UseRightToLeftReading();
        alignment = col->Alignment;
    }
    if (rightToLeft) {
        // The mirror of the left-to-right test.
        cellX = width - 1 - cellX;
        if (alignment == taLeftJustify)
            alignment = taRightJustify;
        else if (alignment == taRightJustify)
            alignment = taLeftJustify;
    }
    const bool mainColumn = hitInfo.HitColumn == NoColumn || hitInfo.HitColumn == m_header->MainColumn();
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    int indentation = 0;
    if (mainColumn) {
        if (paintOptions.contains(toFixedIndent))
            indentation = int(m_indent);
        else
            indentation = int(m_indent * GetNodeLevel(node)) + (paintOptions.contains(toShowRoot) ? int(m_indent) : 0);
        if (cellX < indentation + m_margin) {
            bool button = false;
            if (paintOptions.contains(toShowButtons) && node->Has(nsHasChildren)) {
                if (cellX >= indentation - int(m_indent)) {
                    hitInfo.HitPositions.include(hiOnItemButton);
                    button = true;
                }
                if (cellX >= indentation - GetNodeButtonSize()) {
                    hitInfo.HitPositions.include(hiOnItemButtonExact);
                    button = true;
                }
            }
            if (!button)
                hitInfo.HitPositions.include(hiOnItemIndent);
            return;
        }
    }
    int offset = mainColumn ? indentation + m_margin : m_margin;
    if (mainColumn && m_options->MiscOptions().contains(toCheckSupport) &&
        (m_checkImages || m_checkImageKind == ckSystem) && node->CheckType != ctNone) {
        offset += Scaled(16) + 2;
        if (cellX < offset) {
            hitInfo.HitPositions = THitPositions{hiOnItem, hiOnItemCheckbox};
            return;
        }
    }
    bool ghosted = false;
    int index = -1;
    if (m_stateImages) {
        DoGetImageIndex(node, ikState, hitInfo.HitColumn, ghosted, index);
        if (index >= 0) {
            offset += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
            if (cellX < offset) {
                hitInfo.HitPositions.include(hiOnStateIcon);
                return;
            }
        }
    }
    index = -1;
    if (m_images) {
        DoGetImageIndex(node, node->Has(nsSelected) ? ikSelected : ikNormal, hitInfo.HitColumn, ghosted, index);
        if (index >= 0) {
            offset += ListWidth(m_images, m_imagesWidth) + 2;
            if (cellX < offset) {
                hitInfo.HitPositions.include(hiOnNormalIcon);
                return;
            }
        }
    }
    const int textWidth = DoGetNodeWidth(node, hitInfo.HitColumn);
    if (width - offset < textWidth) {
        hitInfo.HitPositions.include(hiOnItemLabel);
        return;
    }
    switch (alignment) {
    case taLeftJustify:
        hitInfo.HitPositions.include(cellX < offset + textWidth ? hiOnItemLabel : hiOnItemRight);
        break;
    case taRightJustify:
        hitInfo.HitPositions.include(cellX < width - textWidth ? hiOnItemLeft : hiOnItemLabel);
        break;
    case taCenter: {
        const int left = (width + offset - textWidth) / 2;
        if (cellX < left)
            hitInfo.HitPositions.include(hiOnItemLeft);
        else if (cellX < left + textWidth)
            hitInfo.HitPositions.include(hiOnItemLabel);
        else
            hitInfo.HitPositions.include(hiOnItemRight);
        break;
    }
    }
}

bool TBaseBranchlyTree::ScrollIntoView(PBranchlyNode node, bool center, bool horizontally)
{
    if (!node || node == m_root || !HandleAllocated())
        return false;
    // Open the branch first, outermost ancestor first.
    std::vector<PBranchlyNode> collapsed;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        if (!run->Has(nsExpanded))
            collapsed.push_back(run);
    for (auto it = collapsed.rbegin(); it != collapsed.rend(); ++it)
        ToggleNode(*it);
    const bool useColumns = m_header->UseColumns();
    const TColumnIndex column =
        (useColumns && m_header->Columns().IsValidColumn(m_focusedColumn)) ? m_focusedColumn : NoColumn;
    TBTRect r = GetDisplayRect(node, column, !m_options->MiscOptions().contains(toGridExtensions));
    if (r.IsEmpty() && r.Top == 0 && r.Bottom == 0)
        return false;
    const int headerHeight = HeaderHeightShown();
    r.Top -= headerHeight;
    r.Bottom -= headerHeight;
    const int clientHeight = GetClientHeight();
    int offsetY = m_offsetY;
    if (r.Top < 0) {
        offsetY += center ? clientHeight / 2 - r.Top : -r.Top;
    } else if (r.Bottom > clientHeight || center) {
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
        effective = (left + right) / 2 - (fixedWidth + (clientWidth - fixedWidth) / 2);
    } else if (!col->Options.contains(coFixed)) {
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
    if (!node->Has(nsInitialized) || !FullyVisible(node) || IsEffectivelyFiltered(node))
        return;
    TBTRect r = GetDisplayRect(node, NoColumn, false);
    if (r.IsEmpty() || r.Top >= viewport()->height())
        return;
    if (m_options->PaintOptions().contains(toChildrenAbove) && node->Has(nsExpanded))
        r.Top -= int(node->TotalHeight) - node->NodeHeight;
    viewport()->update(QRect(0, std::max(r.Top, 0), viewport()->width(), viewport()->height()));
}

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

void TBaseBranchlyTree::RepaintNode(PBranchlyNode node)
{
    if (!node || node == m_root || !HandleAllocated())
        return;
    const TBTRect r = GetDisplayRect(node, NoColumn, false);
    if (!r.IsEmpty())
        viewport()->repaint(r.toQRect());
}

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
    static thread_local int depth = 0;
    if (depth > 2)
        return;
    ++depth;
    struct Down
    {
        ~Down() { --depth; }
    } down;
    UpdateVerticalRange();
    UpdateHorizontalRange();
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
        const QSignalBlocker blocker(vertical);
        const bool show = vertWanted && (m_rangeY > page || always);
        setVerticalScrollBarPolicy(show ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        vertical->setRange(0, show ? std::max(0, m_rangeY - page) : 0);
        vertical->setPageStep(std::max(page, 1));
        vertical->setSingleStep(m_scrollBarOptions->VerticalIncrement());
        vertical->setValue(-m_offsetY);
    }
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

bool TBaseBranchlyTree::DoSetOffsetXY(QPoint value)
{
    // Never scroll past the content.
    const int minY = std::min(0, GetClientHeight() - m_rangeY);
    const int minX = std::min(0, GetClientWidth() - m_rangeX);
    value.setY(std::clamp(value.y(), minY, 0));
    value.setX(std::clamp(value.x(), minX, 0));
    const int dx = value.x() - m_offsetX, dy = value.y() - m_offsetY;
    if (dx == 0 && dy == 0)
        return false;
    m_offsetX = value.x();
    m_offsetY = value.y();
    m_effectiveOffsetX = -m_offsetX;
    if (m_updateCount == 0) {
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
    RunTreeGuarded([&] { DoSetOffsetXY(QPoint(-horizontalScrollBar()->value(), -verticalScrollBar()->value())); });
}

// ===========================================================================
// Animation

void TBaseBranchlyTree::Animate(uint32_t steps, uint32_t duration, const TBTAnimationCallback &callback, void *data)
{
    if (HasState(tsInAnimation) || duration == 0)
        return;
    DoStateChange({tsInAnimation});
    struct Leave
    {
        TBaseBranchlyTree *tree;
        ~Leave() { tree->DoStateChange({}, {tsInAnimation}); }
    } leave{this};
    const auto clock = [&]() -> int64_t {
        if (AnimationClock)
            return AnimationClock();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto terminating = [] { return QCoreApplication::closingDown(); };
    int64_t stepSize = std::max<int64_t>(1, int64_t(std::nearbyint(double(steps) / double(duration))));
    int64_t remainingSteps = int64_t(steps) / stepSize;
    int64_t remainingDuration = duration;
    int64_t step = 0;
    while (remainingSteps > 0 && remainingDuration > 0 && !terminating()) {
        const int64_t started = clock();
        const int64_t next = remainingDuration / remainingSteps + started;
        if (!callback(int(step), int(stepSize), data))
            break;
        // Wait for the next frame without spinning the processor.
        while (clock() < next)
            QThread::yieldCurrentThread();
        const int64_t elapsed = clock() - started;
        if (elapsed > remainingDuration) {
            remainingSteps = 0;
            remainingDuration = 0;
        } else {
            remainingDuration -= elapsed;
            --remainingSteps;
        }
        while (remainingSteps > 0 && remainingDuration / remainingSteps < 1) {
            ++stepSize;
            remainingSteps = remainingDuration / stepSize;
        }
        step = int64_t(steps) - remainingSteps;
    }
    if (!terminating())
        callback(0, 0, data);
}

void TBaseBranchlyTree::AnimateToggle(PBranchlyNode node, bool expand, int heightDelta)
{
    // The rows below the node slide open or shut; the frame shown meanwhile
    // is the window as it was, moved strip by strip.
    TBTRect row = GetDisplayRect(node, NoColumn, false);
    const int height = viewport()->height();
    if (row.IsEmpty() || row.Bottom >= height)
        return;
    m_animationFrame = viewport()->grab().toImage();
    if (m_animationFrame.isNull())
        return;
    m_animationFrame.setDevicePixelRatio(1.0);
    const int areaTop = row.Bottom;
    const int distance = std::min(heightDelta, height - areaTop);
    const QColor background = m_colors->BackgroundColor();
    struct Data
    {
        int moved = 0;
    } data;
    const TBTAnimationCallback step = [&](int, int stepSize, void *) {
        if (stepSize <= 0)
            return true;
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
            const QImage part = frame.copy(0, areaTop + size, frame.width(), bottom - areaTop - size);
            painter.drawImage(0, areaTop, part);
            painter.fillRect(0, bottom - size - 1, frame.width(), size + 1, background);
        }
        painter.end();
        data.moved += size;
        viewport()->repaint();
        return true;
    };
    const uint32_t duration = m_animationDuration ? m_animationDuration : 200;
    try {
        Animate(uint32_t(std::max(distance, 1)), duration, step, &data);
    } catch (...) {
        m_animationFrame = QImage();
        throw;
    }
    m_animationFrame = QImage();
}

// ===========================================================================
// Row decorations

uint32_t TBaseBranchlyTree::GetRootIndex(PBranchlyNode node)
{
    if (!node || node == m_root || node->Parent != m_root)
        return 0;
    if (m_rootIndexCacheDirty) {
        m_rootIndexCache.clear();
        uint32_t index = 0;
        for (PBranchlyNode child = m_root->FirstChild; child; child = child->NextSibling) {
            if (!child->Has(nsInitialized))
                InitNode(child);
            if (child->Has(nsVisible))
                m_rootIndexCache[child] = index++;
        }
        m_rootIndexCacheDirty = false;
    }
    const auto it = m_rootIndexCache.find(node);
    return it == m_rootIndexCache.end() ? 0 : it->second;
}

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
        return MulDiv(rowHeight - imageHeight, align, 100) + imageHeight / 2;
    }
    if (m_options->PaintOptions().contains(toShowButtons)) {
        const int buttonHeight = GetNodeButtonSize();
        return MulDiv(rowHeight - buttonHeight, align, 100) + buttonHeight / 2;
    }
    return MulDiv(rowHeight, align, 100);
}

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

int TBaseBranchlyTree::DetermineLineImage(PBranchlyNode node, TLineImage &lineImage)
{
    const TBTPaintOptions options = m_options->PaintOptions();
    const bool showRoot = options.contains(toShowRoot);
    const uint32_t level = GetNodeLevel(node);
    const size_t count = showRoot ? level + 1 : level;
    lineImage.assign(count, ltNone);
    int selected = 0;
    for (PBranchlyNode run = node->Parent; run && run != m_root; run = run->Parent)
        if (run->Has(nsSelected))
            ++selected;
    if (!options.contains(toShowTreeLines) || count == 0)
        return selected;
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
        lineImage[count - 1] = visibleNext(node) ? ltTopDownRight : ltTopRight;
    } else {
        const bool previous = visiblePrevious(node);
        const bool more = belowTop || visibleNext(node);
        lineImage[count - 1] = previous ? (more ? ltTopDownRight : ltTopRight) : (more ? ltBottomRight : ltRight);
    }
    // Ancestors below the top level.
    size_t index = count - 1;
    for (PBranchlyNode run = node->Parent; run != m_root && run->Parent != m_root && index > 0; run = run->Parent) {
        --index;
        if (childrenAbove)
            lineImage[index] = visiblePrevious(run) ? ltTopDown : ltNone;
        else
            lineImage[index] = visibleNext(run) ? ltTopDown : ltNone;
    }
    if (showRoot && options.contains(toShowRootTreeLines)) {
        if (!belowTop) {
            const bool first = !visiblePrevious(node), last = !visibleNext(node);
            lineImage[0] = (first && last) ? ltRight : last ? ltTopRight : first ? ltBottomRight : ltTopDownRight;
        } else {
            PBranchlyNode top = node;
            while (top->Parent != m_root)
                top = top->Parent;
            lineImage[0] = visibleNext(top) ? ltTopDown : ltNone;
        }
    }
    return selected;
}

int TBaseBranchlyTree::ComputeRTLOffset(bool excludeScrollBar)
{
    const TScrollStyle style = m_scrollBarOptions->ScrollBars();
    const bool vertWanted = style == ssVertical || style == ssBoth || style == ssAutoVertical || style == ssAutoBoth;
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
    if (m_focusOverride >= 0)
        return m_focusOverride != 0;
    return hasFocus();
}

const QBrush &TBaseBranchlyTree::DottedBrush(QColor colour)
{
    if (m_dottedBrush.style() == Qt::NoBrush || m_dottedColour != colour.rgba()) {
        // One pixel on, one off, in both directions: dotted lines of either
        // direction keep their phase wherever they start.
        QImage pattern(2, 2, QImage::Format_ARGB32_Premultiplied);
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
    if (right < left)
        std::swap(left, right);
    QPainter &canvas = *paintInfo.Canvas;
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

void TBaseBranchlyTree::DrawLineImageElement(const TBTPaintInfo &paintInfo, int x, int y, int h, int vAlign,
                                             TBTLineType style, bool reverse)
{
    const int indent = int(m_indent);
    const int half = x + int(std::nearbyint(indent * 0.5));
    const int anchor = y + vAlign;
    const int bottom = y + h - 1;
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
        DrawDottedVLine(paintInfo, y, bottom, reverse ? x + indent - 1 : x);
        break;
    case ltLeftBottom:
        DrawDottedVLine(paintInfo, y, bottom, reverse ? x + indent - 1 : x);
        DrawDottedHLine(paintInfo, x, x + indent - 1, bottom);
        break;
    }
}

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
    const int count = std::min<int>(indentSize, int(lineImage.size()));
    if (m_lineMode == lmNormal) {
        m_lineColour = m_colors->GetColor(TBTColors::TreeLineColor).resolve(palette());
        for (int i = 0; i < count; ++i) {
            DoBeforeDrawLineImage(paintInfo.Node, i + (showRoot ? 0 : 1), x);
            DrawLineImageElement(paintInfo, x, top, height, vAlignment - 1, lineImage[size_t(i)], rightToLeft);
            x += step;
        }
        return;
    }
    if (!paintInfo.PaintOptions.contains(poGridLines))
        return;
    TLineImage bands(size_t(count), ltNone);
    PBranchlyNode node = paintInfo.Node;
    if (node->Has(nsExpanded) && !node->Has(nsAllChildrenHidden)) {
        std::fill(bands.begin(), bands.end(), ltLeft);
    } else {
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

void TBaseBranchlyTree::PaintNodeButton(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const TBTRect &r,
                                        int buttonX, int buttonY, bool rightToLeft)
{
    const int size = GetNodeButtonSize();
    const int x = rightToLeft ? r.Right - buttonX - size : r.Left + buttonX;
    const int y = r.Top + buttonY;
    const bool hot = m_options->PaintOptions().contains(toHotTrack) && node == m_currentHotNode && m_hotNodeButtonHit;
    m_renderer->PaintExpandButton(canvas, TBTRect{x, y, x + size, y + size}, node->Has(nsExpanded), hot);
}

int TBaseBranchlyTree::GetCheckImage(PBranchlyNode node)
{
    if (!node || node->CheckType == ctNone)
        return -1;
    const bool radio = node->CheckType == ctRadioButton;
    const bool enabled = !node->Has(nsDisabled) && isEnabled();
    const bool hot = node == m_currentHotNode;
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
        return !enabled ? 20 : hot ? 18 : 17;
    case csMixedPressed:
        return !enabled ? 20 : 19;
    }
    return -1;
}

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
            const int k = index - 1;
            square.adjust(1, 1, -2, -2);
            shape = k < 8 ? Radio : Box;
            const int look = k % 4;
            const int group = (k >= 4 && k <= 7) || (k >= 12 && k <= 19) ? (k >= 16 ? 2 : 1) : 0;
            state = group * 4 + look + 1;
        }
        state = std::max(state, 1);
        const int group = (state - 1) / 4, look = (state - 1) % 4;
        QStyleOptionButton option;
        option.initFrom(this);
        option.rect = square;
        option.state = QStyle::State_None;
        if (look != 3)
            option.state |= QStyle::State_Enabled;
        if (look == 1)
            option.state |= QStyle::State_MouseOver;
        if (look == 2)
            option.state |= QStyle::State_Sunken;
        option.state |= group == 0 ? QStyle::State_Off : group == 1 ? QStyle::State_On : QStyle::State_NoChange;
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
    const int pixels = int(std::lround(size * m_paintScaleFactor));
    QImage glyph = m_checkImages->Image(index, pixels);
    if (selected)
        canvas.setOpacity(0.85);
    canvas.drawImage(QRectF(square), glyph);
    canvas.setOpacity(1.0);
}

void TBaseBranchlyTree::PaintImage(TBTPaintInfo &paintInfo, TBTImageInfoIndex imageInfoIndex, bool doOverlay)
{
    TBTImageInfo &info = paintInfo.ImageInfo[imageInfoIndex];
    if (info.Index < 0 || !info.Images)
        return;
    PBranchlyNode node = paintInfo.Node;
    TBTImageInfo &overlay = paintInfo.ImageInfo[iiOverlay];
    overlay = TBTImageInfo();
    if (doOverlay) {
        bool ghosted = false;
        int index = -1;
        TCustomImageList *list = DoGetImageIndex(node, ikOverlay, paintInfo.Column, ghosted, index);
        overlay.Index = index;
        overlay.Images = list ? list : info.Images;
    }
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const TBTSelectionOptions selectionOptions = m_options->SelectionOptions();
    const bool focused = IsTreeFocused() || paintOptions.contains(toGhostedIfUnfocused);
    QIcon::Mode mode = QIcon::Normal;
    double opacity = 1.0;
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
    canvas.fillRect(QRect(r.Left, r.Top, r.Width(), 1), m_focusBrush);
    canvas.fillRect(QRect(r.Left, r.Bottom - 1, r.Width(), 1), m_focusBrush);
    canvas.fillRect(QRect(r.Left, r.Top, 1, r.Height()), m_focusBrush);
    canvas.fillRect(QRect(r.Right - 1, r.Top, 1, r.Height()), m_focusBrush);
}

void TBaseBranchlyTree::PaintItemBackground(TBTPaintInfo &paintInfo, const TBTRect &rowRect)
{
    QPainter &canvas = *paintInfo.Canvas;
    PBranchlyNode node = paintInfo.Node;
    const QColor background = m_colors->BackgroundColor();
    const TColor start = TColor::fromRgb(background.rgba());
    TColor colour = start;
    TItemEraseAction action = eaDefault;
    DoBeforeItemErase(canvas, node, rowRect, colour, action);
    if (colour == start) {
        const TColor odd = m_colors->GetColor(TBTColors::OddRowColor);
        const TColor even = m_colors->GetColor(TBTColors::EvenRowColor);
        if (!odd.IsNone() || !even.IsNone()) {
            PBranchlyNode top = node;
            while (top->Parent != m_root)
                top = top->Parent;
            const TColor stripe = GetRootIndex(top) % 2 == 0 ? odd : even;
            if (!stripe.IsNone())
                colour = stripe;
        }
    }
    const QColor fill = colour.IsNone() ? background : colour.resolve(palette());
    switch (action) {
    case eaNone:
        break;
    case eaColor:
        canvas.fillRect(rowRect.toQRect(), fill);
        break;
    case eaDefault: {
        canvas.fillRect(rowRect.toQRect(), fill);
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
    DoAfterItemErase(canvas, node, rowRect);
}

void TBaseBranchlyTree::PaintSelectionBar(QPainter &canvas, const TBTRect &r, TColor brush, TColor border)
{
    if (r.IsEmpty())
        return;
    const QColor fill = brush.resolve(palette());
    const QColor frame = border.resolve(palette());
    const int radius = int(m_selectionCurveRadius);
    if (radius <= 0) {
        canvas.fillRect(r.toQRect(), fill);
        if (frame.isValid() && frame != fill) {
            canvas.setPen(frame);
            canvas.setBrush(Qt::NoBrush);
            canvas.drawRect(QRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1));
        }
        return;
    }
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, true);
    canvas.setPen(frame.isValid() ? QPen(frame) : QPen(Qt::NoPen));
    canvas.setBrush(fill);
    canvas.drawRoundedRect(QRectF(r.Left + 0.5, r.Top + 0.5, r.Width() - 1, r.Height() - 1), radius, radius);
    canvas.restore();
}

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
    const bool focused = IsTreeFocused() || m_options->PaintOptions().contains(toPopupMode);
    if ((focusedColumn || fullRow) && paintInfo.PaintOptions.contains(poDrawSelection)) {
        const bool dropTarget = node == m_dropTargetNode && (m_lastDropMode == dmOnNode || node->Has(nsSelected));
        if (dropTarget || node->Has(nsSelected)) {
            TColor brush, border;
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
    if ((focusedColumn || fullRow) && paintInfo.PaintOptions.contains(poDrawFocusRect) && focused &&
        node == m_focusedNode && focusedColumn)
        DrawFocusRect(canvas, gridExtensions ? paintInfo.CellRect : inner);
    (void)windowOrgX;
}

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
    if (!useColumns || (column && column->Options.contains(coParentColor)) ||
        (node->Has(nsSelected) && selectionOptions.contains(toFullRowSelect) &&
         paintInfo.PaintOptions.contains(poDrawSelection)))
        paintInfo.PaintOptions.exclude(poColumnColor);
    TColumnIndex nextNonEmpty = paintInfo.Column;
    AdjustPaintCellRect(paintInfo, nextNonEmpty);
    m_paintNextColumn = nextNonEmpty;
    const int width = window.Width();
    if (paintInfo.CellRect.Right <= 0 || paintInfo.CellRect.Left >= width)
        return;
    paintInfo.NodeWidth = DoGetNodeWidth(node, paintInfo.Column, &canvas);
    paintInfo.ContentRect = paintInfo.CellRect;
    const bool rightToLeft = paintInfo.RightToLeft;
    if (rightToLeft)
        paintInfo.ContentRect.Right -= m_margin;
    else
        paintInfo.ContentRect.Left += m_margin;
    const bool mainColumn = paintInfo.Column == NoColumn || paintInfo.Column == m_header->MainColumn();
    if (mainColumn) {
        const int indentation = paintOptions.contains(toFixedIndent) ? int(m_indent) : int(m_indent) * indentSize;
        if (rightToLeft)
            paintInfo.ContentRect.Right -= indentation;
        else
            paintInfo.ContentRect.Left += indentation;
    }
    for (TBTImageInfo &info : paintInfo.ImageInfo)
        info = TBTImageInfo();
    const int rowTop = paintInfo.ContentRect.Top;
    (void)rowTop;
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
    if (useColumns)
        canvas.setClipRect(paintInfo.CellRect.toQRect());
    if (paintInfo.PaintOptions.contains(poGridLines) && paintOptions.contains(toShowHorzGridLines)) {
        m_lineColour = m_colors->GetColor(TBTColors::GridLineColor).resolve(palette());
        int left = paintInfo.CellRect.Left, right = paintInfo.CellRect.Right - 1;
        if (mainColumn && m_lineMode == lmBands) {
            const int indentation = int(m_indent) * indentSize;
            if (rightToLeft)
                right -= indentation;
            else
                left += indentation;
        }
        DrawDottedHLine(paintInfo, left, right, paintInfo.CellRect.Bottom - 1);
        paintInfo.CellRect.Bottom -= 1;
        paintInfo.ContentRect.Bottom -= 1;
    }
    if (useColumns && column && paintInfo.PaintOptions.contains(poGridLines) &&
        paintOptions.contains(toShowVertGridLines)) {
        const bool lastAutoResize = m_header->Options().contains(hoAutoResize) &&
                                    paintInfo.Column == m_header->Columns().GetLastVisibleColumn();
        const bool atWindowEdge = paintInfo.CellRect.Right == width && !column->Options.contains(coFixed);
        if (!lastAutoResize && !atWindowEdge && (!rightToLeft || !ColumnIsEmpty(node, paintInfo.Column))) {
            m_lineColour = m_colors->GetColor(TBTColors::GridLineColor).resolve(palette());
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
        if (paintOptions.contains(toShowButtons) && node->Has(nsHasChildren) && indentSize > 0 &&
            !(node->Has(nsAllChildrenHidden) && m_options->AutoOptions().contains(toAutoHideButtons)))
            PaintNodeButton(canvas, node, paintInfo.Column, paintInfo.CellRect, buttonX, buttonY, rightToLeft);
        PaintCheckImage(canvas, paintInfo.ImageInfo[iiCheck], node->Has(nsSelected));
    }
    PaintImage(paintInfo, iiState, false);
    PaintImage(paintInfo, iiNormal, true);
    DoPaintNode(paintInfo);
    DoAfterCellPaint(canvas, node, paintInfo.Column, paintInfo.CellRect);
}

void TBaseBranchlyTree::PaintTree(QPainter &targetCanvas, const TBTRect &window, QPoint target,
                                  TBTInternalPaintOptions paintOptions)
{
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
    if (treeOptions.contains(toAlwaysHideSelection) || (treeOptions.contains(toHideSelection) && !focused))
        paintOptions.exclude(poDrawSelection);
    if (treeOptions.contains(toHideFocusRect))
        paintOptions.exclude(poDrawFocusRect);
    const bool showImages = m_images != nullptr;
    const bool showStateImages = m_stateImages != nullptr;
    const bool showCheckImages = m_options->MiscOptions().contains(toCheckSupport) &&
                                 (m_checkImages || m_checkImageKind == ckSystem);
    const TBTRect selection = OrderedSelectionRect();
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
    int y = target.y() + rowTop - window.Top;
    if (node) {
        QImage rowImage(width, std::max<int>(int(m_defaultNodeHeight), 1), QImage::Format_ARGB32_Premultiplied);
        TLineImage lineImage;
        TBTPaintInfo paintInfo;
        for (;;) {
            int selectedAncestors = DetermineLineImage(node, lineImage);
            const int indentSize = int(lineImage.size());
            const int buttonIndent = treeOptions.contains(toFixedIndent) ? 0 : indentSize - 1;
            const int buttonX = buttonIndent * indent + int(std::nearbyint((indent - buttonSize) * 0.5)) + 1;
            if (!node->Has(nsInitialized))
                InitNode(node);
            if (node->Has(nsSelected) && !childrenAbove)
                ++selectedAncestors;
            MeasureItemHeight(&targetCanvas, node);
            const int rowHeight = node->NodeHeight;
            if (rowHeight > 0 && !(paintOptions.contains(poSelectedOnly) && selectedAncestors == 0)) {
                if (rowImage.height() < rowHeight)
                    rowImage = QImage(width, rowHeight, QImage::Format_ARGB32_Premultiplied);
                QPainter canvas(&rowImage);
                canvas.setFont(font());
                canvas.setRenderHint(QPainter::Antialiasing, false);
                paintInfo = TBTPaintInfo();
                paintInfo.Canvas = &canvas;
                paintInfo.Node = node;
                paintInfo.PaintOptions = paintOptions;
                paintInfo.BrushOrigin = QPoint(window.Left & 1, rowTop & 1);
                const int vAlign = NodeVerticalAnchor(node, rowHeight, showImages || showStateImages);
                const int buttonY = vAlign - buttonSize / 2 - (buttonSize % 2);
                const TBTRect rowRect{0, 0, width, rowHeight};
                canvas.setClipRect(rowRect.toQRect());
                if (!DoBeforeItemPaint(canvas, node, rowRect)) {
                    PaintItemBackground(paintInfo, rowRect);
                    if (!useColumns) {
                        paintInfo.Column = NoColumn;
                        paintInfo.Position = 0;
                        paintInfo.Alignment = m_alignment;
                        paintInfo.RightToLeft = rightToLeftTree;
                        paintInfo.CellRect = TBTRect{-window.Left, 0, std::max(m_rangeX, GetClientWidth()) - window.Left,
                                                     rowHeight};
                        PaintCell(paintInfo, window, vAlign, buttonX, buttonY, indentSize, lineImage, showImages,
                                  showStateImages, showCheckImages);
                        canvas.setClipRect(rowRect.toQRect());
                    } else {
                        TBranchlyTreeColumns &columns = m_header->Columns();
                        for (TColumnIndex c = columns.GetFirstVisibleColumn(), next; c >= 0; c = next) {
                            next = columns.GetNextVisibleColumn(c);
                            TBranchlyTreeColumn *column = columns.Items(c);
                            const int left = column->Left - window.Left;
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
                            if (paintInfo.RightToLeft && paintInfo.Alignment != taCenter)
                                paintInfo.Alignment = paintInfo.Alignment == taLeftJustify ? taRightJustify : taLeftJustify;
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
                    const TBTRect rowSelection{selection.Left - window.Left, selection.Top - rowTop,
                                               selection.Right - window.Left, selection.Bottom - rowTop};
                    PaintSelectionRectangle(canvas, window.Left, rowSelection, rowRect);
                }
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
        const TBTRect area{target.x(), y, target.x() + width, bottom};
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
                    const QColor fill = column->Options.contains(coParentColor) ? background
                                                                                 : column->Color.resolve(palette());
                    targetCanvas.fillRect(QRect(left, area.Top, column->Width, area.Height()), fill);
                    right = left + column->Width;
                    if (paintOptions.contains(poGridLines) && treeOptions.contains(toShowVertGridLines) &&
                        treeOptions.contains(toFullVertGridLines) &&
                        !(m_header->Options().contains(hoAutoResize) && c == columns.GetLastVisibleColumn()))
                        DrawDottedVLine(lineInfo, area.Top, area.Bottom - 1, right - 1);
                }
                if (right < area.Right)
                    targetCanvas.fillRect(QRect(right, area.Top, area.Right - right, area.Height()), background);
            } else {
                targetCanvas.fillRect(area.toQRect(), background);
            }
            if (drawSelection) {
                const TBTRect below{selection.Left - window.Left + target.x(), selection.Top - rowTop + y,
                                    selection.Right - window.Left + target.x(), selection.Bottom - rowTop + y};
                PaintSelectionRectangle(targetCanvas, window.Left, below, area);
            }
        }
    }
    if (m_root->ChildCount == 0 && !m_emptyListMessage.isEmpty()) {
        targetCanvas.save();
        targetCanvas.setFont(font());
        targetCanvas.setPen(clGrayText.resolve(palette()));
        targetCanvas.setBackgroundMode(Qt::TransparentMode);
        targetCanvas.setClipping(false);
        targetCanvas.drawText(QRect(target.x(), target.y(), width, window.Height()),
                              Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, m_emptyListMessage);
        targetCanvas.restore();
    }
    DoAfterPaint(targetCanvas);
}

int TBaseBranchlyTree::GetMaxColumnWidth(TColumnIndex column, bool useBranchlyColumnWidth)
{
    TBranchlyTreeColumn *col = m_header->Columns().Items(column);
    if (OperationCanceled())
        return col ? col->Width : 0;
    StartOperation(okGetMaxColumnWidth);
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
        if (OnBeforeCellPaint)
            width += DoGetCellContentMargin(node, column, 0, &canvas).x();
        result = std::max(result, width);
        previous = node;
        node = GetNextVisible(node, true);
    }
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
        bool handled = false;
        RunTreeGuarded([&] { handled = m_header->HandleMessage(event); });
        if (handled)
            return true;
    }
    if (HandleViewportEvent(event))
        return true;
    if (event->type() == QEvent::Resize)
        RunTreeGuarded([&] { UpdateScrollBars(true); });
    return QAbstractScrollArea::viewportEvent(event);
}

void TBaseBranchlyTree::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    if (!m_animationFrame.isNull()) {
        painter.drawImage(0, 0, m_animationFrame);
        return;
    }
    RunTreeGuarded([&] {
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
            if (!window.IsEmpty())
                PaintTree(painter, window, target, DefaultPaintTreeOptions);
        };
        if (headerHeight > 0) {
            const QRect headerRect(0, 0, viewport()->width(), headerHeight);
            if (headerRect.intersects(update)) {
                m_header->PaintHeader(painter, TBTRect::fromQRect(headerRect), -m_effectiveOffsetX);
                painter.setClipRegion(QRegion(update).subtracted(headerRect));
            }
        }
        if (fixedWidth == 0) {
            pass(TBTRect::fromQRect(update), update.topLeft(), m_effectiveOffsetX - rtlOffset);
        } else {
            const TBTRect client{0, update.top(), viewport()->width(), update.bottom() + 1};
            pass(TBTRect{0, client.Top, std::min(fixedWidth, client.Right), client.Bottom}, QPoint(0, client.Top), 0);
            if (fixedWidth < client.Right)
                pass(TBTRect{fixedWidth, client.Top, client.Right, client.Bottom}, QPoint(fixedWidth, client.Top),
                     m_effectiveOffsetX - rtlOffset);
        }
    });
}


// ===========================================================================
// Window messages and keyboard
//
// Qt's events arrive in the handlers below and are turned into the tree's
// message operations: the key table, incremental search, the wheel and the
// scroll bars, focus changes, the timers and the window's scale.

namespace {

// Virtual key codes of the key table.
enum : uint16_t {
    VkBack = 8, VkTab = 9, VkReturn = 13, VkEscape = 27, VkSpace = 32, VkPrior = 33, VkNext = 34, VkEnd = 35,
    VkHome = 36, VkLeft = 37, VkUp = 38, VkRight = 39, VkDown = 40, VkA = 65, VkApps = 93, VkMultiply = 106,
    VkAdd = 107, VkSubtract = 109, VkDivide = 111, VkF1 = 112,
    // A character key without a code of its own.
    VkOtherCharacter = 0xFE
};

uint16_t KeyCodeOf(const QKeyEvent &event)
{
    const int key = event.key();
    switch (key) {
    case Qt::Key_Backspace: return VkBack;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VkTab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VkReturn;
    case Qt::Key_Escape: return VkEscape;
    case Qt::Key_Space: return VkSpace;
    case Qt::Key_PageUp: return VkPrior;
    case Qt::Key_PageDown: return VkNext;
    case Qt::Key_End: return VkEnd;
    case Qt::Key_Home: return VkHome;
    case Qt::Key_Left: return VkLeft;
    case Qt::Key_Up: return VkUp;
    case Qt::Key_Right: return VkRight;
    case Qt::Key_Down: return VkDown;
    case Qt::Key_Menu: return VkApps;
    // A key that produces one of these signs counts as the keypad key.
    case Qt::Key_Asterisk: return VkMultiply;
    case Qt::Key_Plus: return VkAdd;
    case Qt::Key_Minus: return VkSubtract;
    case Qt::Key_Slash: return VkDivide;
    case Qt::Key_F1: return VkF1;
    default: break;
    }
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return uint16_t(key);
    if (key >= Qt::Key_F2 && key <= Qt::Key_F24)
        return uint16_t(VkF1 + (key - Qt::Key_F1));
    const QString text = event.text();
    return (text.isEmpty() || text.at(0) < QChar(32)) ? 0 : VkOtherCharacter;
}

TShiftState ShiftOf(Qt::KeyboardModifiers modifiers)
{
    return modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
}

TCheckState PressedForm(uint8_t state)
{
    return TCheckState(state | 1u);
}

TCheckState NormalForm(uint8_t state)
{
    return TCheckState(state & ~1u);
}

bool Intersects(const TBTRect &a, const TBTRect &b)
{
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

bool Contains(const TBTRect &r, QPoint p)
{
    return p.x() >= r.Left && p.x() < r.Right && p.y() >= r.Top && p.y() < r.Bottom;
}

int TimerInterval(uint32_t ms)
{
    return int(std::clamp<uint32_t>(ms, 1, INT32_MAX));
}

const QString NodeMimeType = QStringLiteral("application/x-flowtally-tree-nodes");

} // namespace

std::function<void(int helpContext)> &TreeHelpHandler()
{
    static std::function<void(int)> handler;
    return handler;
}

void TBaseBranchlyTree::SetUpInput()
{
    viewport()->setAcceptDrops(true);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    // Page steps of the horizontal bar leave out the fixed columns; the thumb
    // drag is a tracking state of its own.
    QObject::connect(horizontalScrollBar(), &QAbstractSlider::actionTriggered, viewport(), [this](int action) {
        if (action != QAbstractSlider::SliderPageStepAdd && action != QAbstractSlider::SliderPageStepSub)
            return;
        const int fixedWidth = m_header && m_header->UseColumns() ? m_header->Columns().GetVisibleFixedWidth() : 0;
        const int page = std::max(1, GetClientWidth() - fixedWidth);
        QScrollBar *bar = horizontalScrollBar();
        bar->setSliderPosition(bar->value() + (action == QAbstractSlider::SliderPageStepAdd ? page : -page));
    });
    for (QScrollBar *bar : {horizontalScrollBar(), verticalScrollBar()}) {
        QObject::connect(bar, &QAbstractSlider::sliderPressed, viewport(),
                         [this] { DoStateChange({tsThumbTracking}); });
        QObject::connect(bar, &QAbstractSlider::sliderReleased, viewport(), [this] {
            RunTreeGuarded([&] {
                DoStateChange({}, {tsThumbTracking});
                UpdateScrollBars(true);
            });
        });
    }
}

int64_t TBaseBranchlyTree::InputNow() const
{
    if (InputClock)
        return InputClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TBaseBranchlyTree::HandleInputEvent(QEvent *event)
{
    // With WantTabs the Tab key reaches the key table instead of moving the
    // focus to the next control.
    if (event->type() == QEvent::KeyPress && m_wantTabs) {
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
            !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            keyPressEvent(key);
            return true;
        }
    }
    return false;
}

bool TBaseBranchlyTree::HandleInputTimer(QTimerEvent *event)
{
    const int id = event->timerId();
    int which = 0;
    if (id == m_expandTimer.timerId())
        which = ExpandTimer;
    else if (id == m_scrollTimer.timerId())
        which = ScrollTimer;
    else if (id == m_searchTimer.timerId())
        which = SearchTimer;
    if (which == 0)
        return false;
    RunTreeGuarded([&] { HandleTimer(which); });
    return true;
}

void TBaseBranchlyTree::StopTimer(int id)
{
    switch (id) {
    case ExpandTimer: m_expandTimer.stop(); break;
    case ScrollTimer: m_scrollTimer.stop(); break;
    case ChangeTimer: m_changeTimer.stop(); break;
    case StructureChangeTimer: m_structureChangeTimer.stop(); break;
    case SearchTimer: m_searchTimer.stop(); break;
    default: break;
    }
}

void TBaseBranchlyTree::HandleTimer(int id)
{
    switch (id) {
    case ExpandTimer:
        m_expandTimer.stop();
        DoDragExpand();
        break;
    case ScrollTimer:
        if (HasState(tsScrollPending)) {
            CancelHint();
            m_scrollTimer.start(TimerInterval(m_autoScrollInterval), this);
            DoStateChange({tsScrolling}, {tsScrollPending});
        }
        DoTimerScroll();
        break;
    case ChangeTimer:
        DoChange(m_lastChangedNode);
        break;
    case StructureChangeTimer:
        DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
        break;
    case SearchTimer:
        EndIncrementalSearch();
        break;
    default:
        break;
    }
}

void TBaseBranchlyTree::EndIncrementalSearch()
{
    DoStateChange({}, {tsIncrementalSearching});
    m_searchTimer.stop();
    m_searchBuffer.clear();
    m_lastSearchNode = nullptr;
}

bool TBaseBranchlyTree::ColumnAllowsFocus(TColumnIndex column) const
{
    if (!m_header->UseColumns())
        return true;
    const TBranchlyTreeColumn *col = m_header->Columns().Items(column);
    return col && col->Options.contains(coVisible) && col->Options.contains(coAllowFocus);
}

int TBaseBranchlyTree::AverageColumnWidth() const
{
    if (!m_header->UseColumns())
        return int(m_indent);
    const TBranchlyTreeColumns &columns = m_header->Columns();
    int sum = 0, count = 0;
    for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0; c = columns.GetNextVisibleColumn(c)) {
        const TBranchlyTreeColumn *col = columns.Items(c);
        if (col->Options.contains(coFixed))
            continue;
        sum += col->Width;
        ++count;
    }
    return count > 0 ? sum / count : int(m_indent);
}

void TBaseBranchlyTree::keyPressEvent(QKeyEvent *event)
{
    bool handled = false;
    RunTreeGuarded([&] {
        const QString text = event->key() == Qt::Key_Backspace ? QStringLiteral("\b") : event->text();
        handled = HandleKeyDown(KeyCodeOf(*event), ShiftOf(event->modifiers()), text);
    });
    event->setAccepted(handled);
}

void TBaseBranchlyTree::keyReleaseEvent(QKeyEvent *event)
{
    if (event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    RunTreeGuarded([&] { HandleKeyUp(KeyCodeOf(*event), ShiftOf(event->modifiers())); });
    event->ignore();
}

void TBaseBranchlyTree::inputMethodEvent(QInputMethodEvent *event)
{
    const QString commit = event->commitString();
    if (!commit.isEmpty() && m_incrementalSearch != isNone) {
        RunTreeGuarded([&] {
            for (qsizetype i = 0; i < commit.size(); ++i) {
                const qsizetype length = (commit.at(i).isHighSurrogate() && i + 1 < commit.size()) ? 2 : 1;
                HandleIncrementalSearch(commit.mid(i, length));
                i += length - 1;
            }
        });
    }
    event->accept();
}

bool TBaseBranchlyTree::HandleKeyDown(uint16_t charCode, TShiftState shift, const QString &text)
{
    if (!DoKeyAction(charCode, shift))
        return true;
    bool handled = false;
    bool searchCharacter = false;
    if (HasState(tsKeyCheckPending) && charCode != VkSpace) {
        DoStateChange({}, {tsKeyCheckPending});
        ReleasePendingCheck(false);
    }
    const TBTSelectionOptions sel = m_options->SelectionOptions();
    const TBTMiscOptions misc = m_options->MiscOptions();
    const bool ctrl = shift.testFlag(Qt::ControlModifier);
    const bool shiftKey = shift.testFlag(Qt::ShiftModifier);
    const bool alt = shift.testFlag(Qt::AltModifier);
    const bool noModifier = !ctrl && !shiftKey && !alt;
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const int f = rightToLeft ? -1 : 1;
    const bool useColumns = m_header->UseColumns();
    TBranchlyTreeColumns &columns = m_header->Columns();
    const bool searching = HasState(tsIncrementalSearching);
    const auto focus = [&](PBranchlyNode node) {
        if (node)
            SetFocusedNode(node);
    };

    switch (charCode) {
    case VkBack:
    case VkTab:
    case VkPrior:
    case VkNext:
    case VkEnd:
    case VkHome:
    case VkLeft:
    case VkUp:
    case VkRight:
    case VkDown: {
        if (m_root->ChildCount == 0)
            break;
        handled = true;
        const bool multi = sel.contains(toMultiSelect);
        const bool extendSelection = shiftKey && multi;
        bool addRange =
            extendSelection && (charCode == VkPrior || charCode == VkNext || charCode == VkEnd || charCode == VkHome);
        const bool repaint = addRange || m_selectionCount > 1;
        const bool clearFirst = noModifier || (misc.contains(toGridExtensions) && !shiftKey) || !multi ||
                                charCode == VkBack || charCode == VkTab;
        const PBranchlyNode oldFocus = m_focusedNode;
        PBranchlyNode lastFocused = m_focusedNode;
        if (!lastFocused && !noModifier)
            lastFocused = GetFirstVisible();
        if (!m_rangeAnchor)
            m_rangeAnchor = m_selectionCount > 0 ? GetFirstSelected() : GetFirst();

        switch (charCode) {
        case VkBack:
            if (searching)
                DoStateChange({tsIncrementalSearchPending});
            else if (m_focusedNode && m_focusedNode->Parent != m_root)
                focus(m_focusedNode->Parent);
            break;
        case VkTab:
            if (sel.contains(toExtendedFocus) && useColumns) {
                const bool back = shiftKey;
                PBranchlyNode node = m_focusedNode ? m_focusedNode : GetFirstVisible();
                TColumnIndex column = m_focusedColumn;
                bool first = !columns.IsValidColumn(column);
                while (node) {
                    if (first) {
                        column = back ? columns.GetLastVisibleColumn(true) : columns.GetFirstVisibleColumn(true);
                        first = false;
                    } else {
                        column = back ? columns.GetPreviousVisibleColumn(column, true)
                                      : columns.GetNextVisibleColumn(column, true);
                    }
                    if (column < 0) {
                        node = back ? GetPreviousVisible(node) : GetNextVisible(node);
                        if (!node)
                            break;
                        column = back ? columns.GetLastVisibleColumn(true) : columns.GetFirstVisibleColumn(true);
                        if (column < 0)
                            break;
                    }
                    if (DoFocusChanging(m_focusedNode, node, m_focusedColumn, column)) {
                        SetFocusedNodeAndColumn(node, column);
                        break;
                    }
                }
            }
            break;
        case VkPrior:
        case VkNext: {
            const bool up = charCode == VkPrior;
            const int sign = up ? 1 : -1;
            if (shiftKey && ctrl) {
                SetOffsetX(m_offsetX + sign * GetClientWidth());
            } else if (shiftKey && alt && !ctrl) {
                if (!useColumns)
                    break;
                TColumnIndex column =
                    columns.IsValidColumn(m_focusedColumn) ? m_focusedColumn : columns.GetFirstVisibleColumn();
                int sum = columns.GetVisibleFixedWidth();
                for (;;) {
                    const TColumnIndex next = up ? columns.GetPreviousVisibleColumn(column)
                                                 : columns.GetNextVisibleColumn(column);
                    if (next < 0 || columns.Items(next)->Options.contains(coFixed))
                        break;
                    sum += columns.Items(next)->Width;
                    if (sum >= GetClientWidth())
                        break;
                    column = next;
                }
                if (column >= 0 && column != m_focusedColumn)
                    SetFocusedColumn(column);
            } else if (ctrl) {
                SetOffsetY(m_offsetY + sign * GetClientHeight());
            } else {
                PBranchlyNode node = m_focusedNode;
                if (!node) {
                    node = up ? GetFirstVisible() : GetLastVisible();
                } else {
                    const int clientHeight = GetClientHeight();
                    int sum = 0;
                    for (PBranchlyNode next = up ? GetPreviousVisible(node) : GetNextVisible(node);
                         next && sum + int(next->NodeHeight) < clientHeight;
                         next = up ? GetPreviousVisible(node) : GetNextVisible(node)) {
                        sum += next->NodeHeight;
                        node = next;
                    }
                }
                focus(node);
            }
            break;
        }
        case VkHome:
        case VkEnd: {
            const bool toEnd = (charCode == VkEnd) != rightToLeft;
            PBranchlyNode node = toEnd ? GetLastVisible() : GetFirstVisible();
            TColumnIndex column = NoColumn;
            if (useColumns) {
                column = InvalidColumn;
                for (TColumnIndex c = toEnd ? columns.GetLastVisibleColumn() : columns.GetFirstVisibleColumn(); c >= 0;
                     c = toEnd ? columns.GetPreviousVisibleColumn(c) : columns.GetNextVisibleColumn(c))
                    if (DoFocusChanging(m_focusedNode, node, m_focusedColumn, c)) {
                        column = c;
                        break;
                    }
                if (column == InvalidColumn)
                    break;
            }
            const bool grid = misc.contains(toGridExtensions);
            if (!grid && shift == TShiftState(Qt::ControlModifier)) {
                ScrollIntoView(node, sel.contains(toCenterScrollIntoView));
                // The clamping of the offset turns the smallest value into the far end.
                SetOffsetX((charCode == VkHome && !rightToLeft) ? 0 : -(std::max(m_rangeX, 0) + GetClientWidth()));
            } else {
                if (!grid || ctrl)
                    focus(node);
                if (grid && !sel.contains(toFullRowSelect) && column != m_focusedColumn)
                    SetFocusedColumn(column);
            }
            break;
        }
        case VkLeft:
        case VkRight: {
            const bool left = charCode == VkLeft;
            if (ctrl) {
                SetOffsetX(m_offsetX + (left ? 1 : -1) * f * AverageColumnWidth());
                break;
            }
            if (sel.contains(toExtendedFocus) && misc.contains(toGridExtensions)) {
                for (TColumnIndex c = left ? columns.GetPreviousVisibleColumn(m_focusedColumn, true)
                                           : columns.GetNextVisibleColumn(m_focusedColumn, true);
                     c >= 0; c = left ? columns.GetPreviousVisibleColumn(c, true) : columns.GetNextVisibleColumn(c, true))
                    if (DoFocusChanging(m_focusedNode, m_focusedNode, m_focusedColumn, c)) {
                        SetFocusedColumn(c);
                        break;
                    }
                break;
            }
            PBranchlyNode node = m_focusedNode;
            if (!node) {
                focus(GetFirstVisible());
                break;
            }
            if (left) {
                if (node->Has(nsExpanded) && node->Has(nsHasChildren) && noModifier) {
                    ToggleNode(node);
                } else if (node->Parent != m_root) {
                    if (extendSelection) {
                        if (node->Index != 0)
                            addRange = true;
                        else if (m_rangeAnchor && CompareNodePositions(node->Parent, m_rangeAnchor) > 0)
                            RemoveFromSelection(node);
                    }
                    focus(node->Parent);
                }
            } else {
                if (!node->Has(nsExpanded) && node->Has(nsHasChildren) && noModifier) {
                    ToggleNode(node);
                } else if (PBranchlyNode child = GetFirstVisibleChild(node)) {
                    if (extendSelection && m_rangeAnchor && CompareNodePositions(child, m_rangeAnchor) < 0)
                        RemoveFromSelection(node);
                    focus(child);
                }
            }
            break;
        }
        case VkUp:
        case VkDown: {
            const bool up = charCode == VkUp;
            if (ctrl) {
                SetOffsetY(m_offsetY + (up ? 1 : -1) * int(m_defaultNodeHeight));
                break;
            }
            PBranchlyNode node = m_focusedNode ? (up ? GetPreviousVisible(m_focusedNode) : GetNextVisible(m_focusedNode))
                                               : (up ? GetLastVisible() : GetFirstVisible());
            if (node) {
                if (extendSelection && lastFocused && m_rangeAnchor && m_focusedNode) {
                    const int order = CompareNodePositions(lastFocused, m_rangeAnchor);
                    if (up ? order > 0 : order < 0)
                        RemoveFromSelection(m_focusedNode);
                }
                if (!columns.IsValidColumn(m_focusedColumn))
                    m_focusedColumn = m_header->MainColumn();
                focus(node);
            } else if (m_focusedNode) {
                InvalidateNode(m_focusedNode);
            }
            break;
        }
        default:
            break;
        }

        bool cleared = false;
        if (clearFirst && !(m_focusedNode == oldFocus && m_selectionCount == 1)) {
            ClearSelection();
            cleared = true;
        }
        if (noModifier) {
            m_rangeAnchor = m_focusedNode;
            m_anchorLevel = m_focusedNode ? int(GetNodeLevel(m_focusedNode)) : -1;
        }
        if (m_focusedNode) {
            if (addRange && lastFocused)
                ToggleSelection(lastFocused, m_focusedNode);
            if (m_focusedNode != oldFocus || cleared)
                AddToSelection(m_focusedNode);
        }
        if (repaint || addRange)
            Invalidate();
        break;
    }
    case VkEscape:
        if (HasState(tsDrawSelPending) || HasState(tsDrawSelecting)) {
            DoStateChange({}, {tsDrawSelPending, tsDrawSelecting});
            Invalidate();
            handled = true;
        }
        break;
    case VkSpace:
        if (misc.contains(toCheckSupport) && m_focusedNode && m_focusedNode->CheckType != ctNone) {
            handled = true;
            if (!HasState(tsKeyCheckPending) && !HasState(tsMouseCheckPending) && !m_focusedNode->Has(nsDisabled)) {
                TCheckState next = NextCheckStateFor(m_focusedNode);
                if (DoChecking(m_focusedNode, next)) {
                    DoStateChange({tsKeyCheckPending});
                    SetPendingCheckPressed(m_focusedNode, next);
                }
            }
        } else {
            searchCharacter = true;
        }
        break;
    case VkA:
        if (ctrl && !alt) {
            SelectAll(true);
            handled = true;
        } else {
            searchCharacter = true;
        }
        break;
    case VkApps:
        if (m_focusedNode) {
            const TBTRect text = GetDisplayRect(m_focusedNode, m_focusedColumn, true);
            const TBTRect row = GetDisplayRect(m_focusedNode, m_focusedColumn, false);
            int limit = GetClientWidth();
            if (useColumns && columns.Items(m_focusedColumn))
                limit = std::min(limit, columns.Items(m_focusedColumn)->Width);
            const int x = std::min(text.Left + DoGetNodeWidth(m_focusedNode, m_focusedColumn) / 2, limit);
            DoPopupMenu(m_focusedNode, m_focusedColumn, QPoint(x, (row.Top + row.Bottom) / 2));
        } else {
            DoPopupMenu(nullptr, NoColumn, QPoint(-1, -1));
        }
        handled = HasState(tsPopupMenuShown);
        DoStateChange({}, {tsPopupMenuShown});
        break;
    case VkMultiply:
        if (searching) {
            searchCharacter = true;
        } else {
            FullExpand(m_focusedNode);
            handled = true;
        }
        break;
    case VkAdd:
    case VkSubtract: {
        if (searching) {
            searchCharacter = true;
            break;
        }
        handled = true;
        const bool add = charCode == VkAdd;
        if (ctrl) {
            if (shiftKey && !misc.contains(toReverseFullExpandHotKey)) {
                if (add)
                    FullExpand();
                else
                    FullCollapse();
            } else if (add) {
                HeaderAutoFitColumns();
            } else {
                HeaderRestoreColumns();
            }
        } else if (m_focusedNode && m_focusedNode->Has(nsHasChildren) && m_focusedNode->Has(nsExpanded) != add) {
            ToggleNode(m_focusedNode);
        }
        break;
    }
    case VkDivide:
        if (searching) {
            searchCharacter = true;
        } else {
            FullCollapse(m_focusedNode);
            handled = true;
        }
        break;
    case VkF1:
        if (OnGetHelpContext) {
            int context = 0;
            const TColumnIndex column = m_focusedColumn >= 0 ? m_focusedColumn : 0;
            for (PBranchlyNode run = m_focusedNode; run && run != m_root && context == 0; run = run->Parent)
                OnGetHelpContext(this, run, column, context);
            for (QWidget *w = this; w && context == 0; w = w->parentWidget())
                if (auto *tree = dynamic_cast<TBaseBranchlyTree *>(w))
                    context = tree->HelpContext;
            if (context != 0 && TreeHelpHandler()) {
                TreeHelpHandler()(context);
                handled = true;
            }
        }
        break;
    default:
        searchCharacter = true;
        break;
    }
    if (searchCharacter && !(ctrl != alt) && charCode >= 32)
        DoStateChange({tsIncrementalSearchPending});

    // The character of the key, as the character message would bring it.
    if (HasState(tsIncrementalSearchPending)) {
        DoStateChange({}, {tsIncrementalSearchPending});
        if (!text.isEmpty() && m_incrementalSearch != isNone) {
            HandleIncrementalSearch(text);
            handled = true;
        }
    }
    return handled;
}

void TBaseBranchlyTree::HandleKeyUp(uint16_t charCode, TShiftState)
{
    if (charCode == VkTab)
        EnsureNodeFocused();
    if (charCode == VkSpace && HasState(tsKeyCheckPending)) {
        DoStateChange({}, {tsKeyCheckPending});
        ReleasePendingCheck(m_checkNode && m_checkNode == m_focusedNode);
    }
}

PBranchlyNode TBaseBranchlyTree::SearchStep(PBranchlyNode node, bool forward)
{
    switch (m_incrementalSearch) {
    case isInitializedOnly:
        return forward ? GetNextNoInit(node, false) : GetPreviousNoInit(node, false);
    case isVisibleOnly:
        return forward ? GetNextVisible(node) : GetPreviousVisible(node);
    default:
        return forward ? GetNext(node) : GetPrevious(node);
    }
}

PBranchlyNode TBaseBranchlyTree::SearchFirst(bool forward)
{
    switch (m_incrementalSearch) {
    case isInitializedOnly:
        return forward ? GetFirstNoInit(false) : GetLastNoInit();
    case isVisibleOnly:
        return forward ? GetFirstVisible() : GetLastVisible();
    default:
        return forward ? GetFirst() : GetLast();
    }
}

void TBaseBranchlyTree::HandleIncrementalSearch(const QString &character)
{
    StopTimer(SearchTimer);
    if (m_incrementalSearch == isNone || character.isEmpty())
        return;
    // A pause longer than the timeout ended the search even when the timer
    // could not fire in between.
    if (HasState(tsIncrementalSearching) && InputNow() - m_lastSearchTime >= int64_t(m_incrementalSearchTimeout))
        EndIncrementalSearch();
    DoStateChange({tsIncrementalSearching});
    m_lastSearchTime = InputNow();
    const bool backspace = character == QLatin1String("\b");
    const auto restartTimer = [&] {
        m_searchTimer.start(TimerInterval(m_incrementalSearchTimeout), this);
    };
    if (backspace && m_searchBuffer.isEmpty()) {
        restartTimer();
        return;
    }
    PBranchlyNode start = nullptr;
    if (m_incrementalSearchStart == ssLastHit)
        start = m_lastSearchNode;
    else if (m_incrementalSearchStart == ssFocusedNode)
        start = m_focusedNode;
    if (start && m_incrementalSearch == isInitializedOnly && !start->Has(nsInitialized))
        start = nullptr;
    if (start && m_incrementalSearch == isVisibleOnly && (!FullyVisible(start) || IsEffectivelyFiltered(start)))
        start = nullptr;
    const PBranchlyNode stop = start;
    bool forward = m_incrementalSearchDirection == sdForward;
    if (backspace)
        forward = !forward;
    bool cycle = false;
    if (!backspace && m_searchBuffer.size() == 1 && m_searchBuffer.toUpper() == character.toUpper())
        cycle = !(start && DoIncrementalSearch(start, m_searchBuffer + character) == 0);
    QString text;
    if (cycle) {
        text = m_searchBuffer;
    } else if (backspace) {
        m_searchBuffer.chop(1);
        text = m_searchBuffer;
    } else {
        text = m_searchBuffer + character;
    }
    const bool beginAtStart = !m_searchBuffer.isEmpty() && !cycle && !backspace;
    PBranchlyNode run = nullptr;
    if (beginAtStart && start)
        run = start;
    else if (start)
        run = SearchStep(start, forward);
    if (!run)
        run = SearchFirst(forward);
    PBranchlyNode match = nullptr, lastTried = nullptr;
    bool firstStep = true;
    while (run) {
        if (run == stop && !(firstStep && beginAtStart))
            break;
        firstStep = false;
        lastTried = run;
        if (DoIncrementalSearch(run, text) == 0) {
            match = run;
            break;
        }
        run = SearchStep(run, forward);
        if (!run) {
            if (!stop)
                break;
            run = SearchFirst(forward);
        }
    }
    if (match) {
        ClearSelection();
        m_searchBuffer = text;
        m_lastSearchNode = match;
        SetFocusedNode(match);
        AddToSelection(match);
    } else if (!lastTried || DoIncrementalSearch(lastTried, text) != 0) {
        QApplication::beep();
    }
    restartTimer();
}

void TBaseBranchlyTree::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    RunTreeGuarded([&] {
        if (delta.y() != 0)
            HandleWheel(delta.y() / 120.0, ShiftOf(event->modifiers()));
        else if (delta.x() != 0)
            HandleWheel(delta.x() / 120.0, ShiftOf(event->modifiers()), true);
    });
    event->accept();
}

void TBaseBranchlyTree::HandleWheel(double wheelFactor, TShiftState shift, bool horizontalWheel)
{
    DoStateChange({tsWheelScrolling});
    struct Leave
    {
        TBaseBranchlyTree *tree;
        ~Leave() { tree->DoStateChange({}, {tsWheelScrolling}); }
    } leave{this};
    const int clientHeight = GetClientHeight();
    const int lines = std::max(1, QApplication::wheelScrollLines());
    const bool ctrl = shift.testFlag(Qt::ControlModifier);
    int amount;
    if (horizontalWheel || clientHeight >= m_rangeY || shift.testFlag(Qt::ShiftModifier)) {
        const int direction = layoutDirection() == Qt::RightToLeft ? -1 : 1;
        const int fixedWidth = m_header->UseColumns() ? m_header->Columns().GetVisibleFixedWidth() : 0;
        if (ctrl)
            amount = int((GetClientWidth() - fixedWidth) * wheelFactor);
        else
            amount = int(lines * AverageColumnWidth() * wheelFactor);
        SetOffsetX(m_offsetX + direction * amount);
    } else {
        if (ctrl)
            amount = int(clientHeight * wheelFactor);
        else
            amount = int(double(m_defaultNodeHeight) * lines * wheelFactor);
        SetOffsetY(m_offsetY + amount);
    }
    if (amount != 0)
        m_lastHintRect = TBTRect();
}

int TBaseBranchlyTree::GetMaxRightExtent()
{
    const TBTPaintOptions paintOptions = m_options->PaintOptions();
    const bool checks = m_options->MiscOptions().contains(toCheckSupport);
    int result = 0;
    int top = 0;
    PBranchlyNode node = GetNodeAt(0, 0, true, top);
    const int bottom = GetClientHeight();
    while (node && top < bottom) {
        if (!node->Has(nsInitialized))
            InitNode(node);
        int right = int((GetNodeLevel(node) + (paintOptions.contains(toShowRoot) ? 1 : 0)) * m_indent);
        if (m_stateImages)
            right += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
        if (m_images)
            right += ListWidth(m_images, m_imagesWidth) + 2;
        if (checks && node->CheckType != ctNone)
            right += Scaled(16) + 2;
        right += DoGetNodeWidth(node, NoColumn) + DoGetNodeExtraWidth(node, NoColumn);
        result = std::max(result, right);
        top += node->NodeHeight;
        node = GetNextVisible(node, true);
    }
    return result + m_margin;
}

void TBaseBranchlyTree::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    RunTreeGuarded([&] {
        if (!(m_selectionCount == 0 && m_options->PaintOptions().contains(toGhostedIfUnfocused)))
            Invalidate();
        EnsureNodeSelected();
    });
}

void TBaseBranchlyTree::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    RunTreeGuarded([&] {
        // A menu or another window taking over cancels what the mouse was doing.
        if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
            CancelInputModes();
        HandleFocusLost();
    });
}

void TBaseBranchlyTree::HandleFocusLost()
{
    CancelHint();
    StopTimer(ExpandTimer);
    StopTimer(ScrollTimer);
    StopTimer(SearchTimer);
    m_searchBuffer.clear();
    m_lastSearchNode = nullptr;
    DoStateChange({}, {tsNodeHeightTracking, tsNodeHeightTrackPending, tsIncrementalSearching, tsLeftButtonDown,
                       tsMiddleButtonDown, tsRightButtonDown, tsScrolling, tsScrollPending, tsDragPending});
    if (m_selectionCount > 0 || !m_options->PaintOptions().contains(toGhostedIfUnfocused))
        Invalidate();
    else if (m_focusedNode)
        InvalidateNode(m_focusedNode);
}

void TBaseBranchlyTree::CancelInputModes()
{
    StopTimer(ExpandTimer);
    StopTimer(ScrollTimer);
    StopTimer(SearchTimer);
    m_searchBuffer.clear();
    m_lastSearchNode = nullptr;
    DoStateChange({}, {tsClearPending, tsDrawSelPending, tsDrawSelecting, tsIncrementalSearching, tsDragPending});
}

void TBaseBranchlyTree::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    RunTreeGuarded([&] {
        switch (event->type()) {
        case QEvent::FontChange:
            if (!m_loading) {
                AutoScale();
                if (HandleAllocated())
                    Invalidate();
            }
            break;
        case QEvent::PaletteChange:
        case QEvent::EnabledChange:
        case QEvent::LayoutDirectionChange:
            if (!m_loading && HandleAllocated()) {
                Invalidate();
                RedrawFrame();
            }
            break;
        default:
            break;
        }
    });
}

void TBaseBranchlyTree::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    RunTreeGuarded([&] {
        UpdateHeaderRect();
        // The density follows the screen the window is on.
        QWindow *handle = window()->windowHandle();
        if (!m_screenHooked && handle) {
            m_screenHooked = true;
            QObject::connect(handle, &QWindow::screenChanged, viewport(), [this](QScreen *screen) {
                if (screen)
                    RunTreeGuarded([&] { ChangeDpi(int(std::lround(screen->logicalDotsPerInchY()))); });
            });
        }
    });
}

void TBaseBranchlyTree::AutoScale()
{
    if (!m_options->AutoOptions().contains(toAutoChangeScale))
        return;
    const int height = QFontMetrics(font()).boundingRect(QStringLiteral("Tg")).height();
    if (height > int(m_defaultNodeHeight))
        SetDefaultNodeHeight(uint32_t(height));
}

void TBaseBranchlyTree::ChangeScale(int m, int d)
{
    if (m == d || d == 0 || !m_options->AutoOptions().contains(toAutoChangeScale))
        return;
    SetDefaultNodeHeight(uint32_t(std::max(1, MulDiv(int(m_defaultNodeHeight), m, d))));
    m_header->SetHeight(MulDiv(m_header->Height(), m, d));
}

void TBaseBranchlyTree::ChangeDpi(int pixelsPerInch)
{
    if (pixelsPerInch <= 0 || pixelsPerInch == m_fontPPI)
        return;
    const double proportion = double(pixelsPerInch) / double(m_fontPPI);
    DoAutoAdjustLayout(proportion, proportion);
    m_header->ScaleFontPPI(pixelsPerInch);
    m_fontPPI = pixelsPerInch;
    // Buttons and glyphs are drawn for the new density too.
    m_renderer->SetScale(pixelsPerInch / 96.0);
    Invalidate();
}

void TBaseBranchlyTree::DoAutoAdjustLayout(double xProportion, double yProportion)
{
    const auto scale = [](int v, double p) { return int(std::nearbyint(double(v) * p)); };
    // A size at its default follows the scaled default; another one moves
    // by the proportion. Both land on the same value for a whole factor.
    const auto adjust = [&](int value, int designed, double p) {
        return value == Scaled(designed) ? ScaleFor96(designed, int(std::nearbyint(m_fontPPI * p))) : scale(value, p);
    };
    InterruptValidation();
    // Rows move with the density whether their height is the default or not.
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
        const int height = std::clamp(scale(run->NodeHeight, yProportion), 1, MaxNodeHeight);
        const int difference = height - int(run->NodeHeight);
        if (difference == 0)
            continue;
        run->NodeHeight = uint16_t(height);
        if (!IsEffectivelyFiltered(run))
            AdjustTotalHeight(run, difference, true);
    }
    InvalidateCache();
    const int nodeHeight = adjust(int(m_defaultNodeHeight), 25, yProportion);
    SetDefaultNodeHeight(uint32_t(std::clamp(nodeHeight, 1, MaxNodeHeight)));
    m_indent = uint32_t(std::max(0, adjust(int(m_indent), 18, yProportion)));
    m_margin = adjust(m_margin, 4, xProportion);
    m_textMargin = adjust(m_textMargin, 4, xProportion);
    if (m_selectionCurveRadius != 0)
        m_selectionCurveRadius = uint32_t(std::max(0, scale(int(m_selectionCurveRadius), xProportion)));
    m_dragHeight = adjust(m_dragHeight, 350, yProportion);
    m_dragWidth = adjust(m_dragWidth, 200, xProportion);
    // The header: its height and the column widths.
    m_header->AutoAdjustLayout(xProportion, yProportion);
    if (IsLive()) {
        ValidateCache();
        UpdateScrollBars(true);
        Invalidate();
    }
}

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

void TBaseBranchlyTree::mouseDoubleClickEvent(QMouseEvent *event)
{
    RunTreeGuarded([&] {
        TBTMouseMessage message;
        TButtonRole role;
        if (!TakeMouseMessage(event, message) ||
            !ButtonRole(message.Button, m_options->SelectionOptions(), role))
            return;
        DoStateChange({role.DblClick});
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
        DoStateChange({}, {tsClearPending, tsDragPending});
        // Qt raises this on the press of the right button; the menu of the
        // mouse comes from its release instead.
        if (event->reason() == QContextMenuEvent::Mouse)
            return;
        const QPoint p = viewport()->mapFromGlobal(event->globalPos());
        if (p.y() < HeaderHeightShown() || HasState(tsPopupMenuShown))
            return;
        if (m_popupMenu)
            ShowPopupMenuAt(m_popupMenu, p);
        else
            DoPopupMenu(m_focusedNode, m_focusedColumn, p);
    });
}

void TBaseBranchlyTree::HandleMouseDown(const TBTMouseMessage &message, THitInfo &hitInfo)
{
    const QPoint p = message.Pos;
    if (!hasFocus() && focusPolicy() != Qt::NoFocus && isEnabled()) {
        setFocus(Qt::MouseFocusReason);
        GetHitTestInfoAt(p.x(), p.y(), true, hitInfo);
    }
    m_header->Columns().ClickIndex = hitInfo.HitColumn;
    const TBTSelectionOptions sel = m_options->SelectionOptions();
    const TBTMiscOptions misc = m_options->MiscOptions();
    const THitPositions &positions = hitInfo.HitPositions;
    PBranchlyNode node = hitInfo.HitNode;

    // The column the click focuses.
    TColumnIndex newColumn = m_focusedColumn;
    bool columnChange = false;
    if (positions.contains(hiOnItemLabel) || sel.contains(toFullRowSelect) || misc.contains(toGridExtensions)) {
        newColumn = sel.contains(toExtendedFocus) ? hitInfo.HitColumn : m_header->MainColumn();
        columnChange = newColumn != m_focusedColumn && ColumnAllowsFocus(newColumn);
        if (!columnChange)
            newColumn = m_focusedColumn;
    }

    const TShiftState shiftState = message.Shift & (Qt::ShiftModifier | Qt::ControlModifier);
    const bool altPressed = message.Shift.testFlag(Qt::AltModifier);
    const bool shiftEmpty = shiftState == TShiftState();
    const bool isLabelHit = !altPressed && !sel.contains(toSimpleDrawSelection) &&
                            (positions.contains(hiOnItemLabel) || positions.contains(hiOnNormalIcon));
    const bool isCellHit = !altPressed && !isLabelHit && node && !positions.contains(hiOnItemButton) &&
                           !positions.contains(hiOnItemCheckbox) &&
                           (sel.contains(toFullRowSelect) || (misc.contains(toGridExtensions) && hitInfo.HitColumn > NoColumn));
    const bool isAnyHit = isLabelHit || isCellHit;
    const bool multiSelect = sel.contains(toMultiSelect);
    const bool nodeSelected = isAnyHit && node->Has(nsSelected);
    bool fullRowDrag = misc.contains(toFullRowDrag);
    if (multiSelect && !sel.contains(toDisableDrawSelection))
        fullRowDrag = fullRowDrag && isCellHit && !node->Has(nsDisabled) &&
                      (nodeSelected || positions.contains(hiOnItemLabel) || positions.contains(hiOnNormalIcon));
    bool canDrag = (m_dragMode == dmAutomatic || HasState(tsDragging)) && !(isCellHit && !fullRowDrag);
    if (m_dragMode == dmManual && node)
        canDrag = DoDragAllowed(node, hitInfo.HitColumn) && (isLabelHit || fullRowDrag);

    // Row height by the splitter between two rows.
    if (message.Button == Qt::LeftButton && positions.contains(hiOnItem) &&
        (positions.contains(hiUpperSplitter) || positions.contains(hiLowerSplitter)) && node) {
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
    if (positions.contains(hiOnItemCheckbox) && node) {
        PressCheckBox(node, message.Button);
        return;
    }
    if ((m_root->ChildCount > 0 && shiftEmpty) || m_selectionCount == 0) {
        PBranchlyNode levelNode = node ? node : GetLastVisible();
        m_anchorLevel = levelNode ? int(GetNodeLevel(levelNode)) : -1;
    }
    if (shiftEmpty && multiSelect && isAnyHit && canDrag && nodeSelected && !m_selectionLocked)
        DoStateChange({tsClearPending});
    // Rubber band.
    const bool drawSelection = !sel.contains(toDisableDrawSelection) && !isLabelHit && !fullRowDrag && multiSelect;
    if (drawSelection) {
        DoStateChange({tsDrawSelPending});
        m_drawSelShiftState = shiftState;
        const int x = std::max(0, p.x() + m_effectiveOffsetX);
        const int y = std::max(0, p.y() - HeaderHeightShown() - m_offsetY);
        m_newSelRect = TBTRect{x, y, x, y};
        m_lastSelRect = TBTRect();
    }
    if (!m_selectionLocked && DoFocusChanging(m_focusedNode, node, m_focusedColumn, newColumn)) {
        const bool replace = (!isAnyHit && multiSelect && shiftEmpty) ||
                             (isAnyHit && (shiftEmpty || !multiSelect) && (!nodeSelected || !canDrag));
        if (replace) {
            const bool altOnMain = altPressed && node && !positions.contains(hiNowhere) &&
                                   (hitInfo.HitColumn == m_header->MainColumn() || !m_header->UseColumns());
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
                ClearSelection();
            }
        }
    }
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
        if (!multiSelect || shiftEmpty) {
            if (shiftEmpty)
                m_rangeAnchor = node;
            if (!node->Has(nsSelected))
                AddToSelection(node);
        } else {
            HandleClickSelection(lastFocused, node, shiftState, canDrag);
        }
        if (columnChange || nodeChange) {
            ScrollIntoView(m_focusedNode, sel.contains(toCenterScrollIntoView), !sel.contains(toFullRowSelect));
            DoFocusChange(m_focusedNode, m_focusedColumn);
        }
    }
    if (isAnyHit && canDrag && message.Button != Qt::NoButton &&
        !(message.Button == Qt::RightButton && HasPopupMenu(node, hitInfo.HitColumn, p))) {
        DoStateChange({tsDragPending});
        m_dragStartPos = p;
        m_dragButton = message.Button;
    }
}

void TBaseBranchlyTree::HandleClickSelection(PBranchlyNode lastFocused, PBranchlyNode newNode, TShiftState shift,
                                             bool dragPending)
{
    const bool ctrl = shift.testFlag(Qt::ControlModifier);
    const bool shiftKey = shift.testFlag(Qt::ShiftModifier);
    if (ctrl && shiftKey) {
        SelectNodes(m_rangeAnchor, newNode, true);
        Invalidate();
    } else if (ctrl) {
        if (!m_options->SelectionOptions().contains(toSiblingSelectConstraint))
            m_rangeAnchor = newNode;
        if (dragPending) {
            DoStateChange({tsToggleFocusedSelection});
        } else if (newNode->Has(nsSelected)) {
            RemoveFromSelection(newNode);
        } else {
            AddToSelection(newNode);
        }
        Invalidate();
    } else if (shiftKey) {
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

void TBaseBranchlyTree::HandleMouseUp(const TBTMouseMessage &message, const THitInfo &hitInfo)
{
    if (HasState(tsDragPending))
        return;
    if (HasState(tsDrawSelPending) || HasState(tsDrawSelecting)) {
        DoStateChange({}, {tsDrawSelPending, tsDrawSelecting});
        Invalidate();
    }
    if (HasState(tsClearPending)) {
        const bool reselect = m_focusedNode && m_focusedNode->Has(nsSelected);
        ClearSelection();
        if (reselect)
            AddToSelection(m_focusedNode);
    }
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
        PBranchlyNode target = positions.contains(hiUpperSplitter) ? GetPreviousVisible(node) : node;
        if (target && DoNodeHeightDblClickResize(target, hitInfo.HitColumn, message.Shift, message.Pos)) {
            SetNodeHeight(target, int(m_defaultNodeHeight));
            viewport()->update();
        }
    } else if (node && positions.contains(hiOnItemCheckbox)) {
        PressCheckBox(node, message.Button);
    } else if (node) {
        const bool toggleHit = positions.contains(hiOnItemButton) || positions.contains(hiOnItemLabel) ||
                               positions.contains(hiOnNormalIcon) || positions.contains(hiOnStateIcon) ||
                               (m_options->SelectionOptions().contains(toFullRowSelect) && !positions.contains(hiNowhere));
        if (positions.contains(hiOnItemButton) ||
            (m_options->MiscOptions().contains(toToggleOnDblClick) && toggleHit))
            ToggleNode(node);
    }
}

// -- check boxes --

TCheckState TBaseBranchlyTree::DetermineNextCheckState(TCheckType checkType, TCheckState checkState) const
{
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
        for (PBranchlyNode child = GetFirstChild(node); child; child = GetNextSibling(child))
            if (child->CheckType == ctCheckBox || child->CheckType == ctTriStateCheckBox)
                return csUncheckedNormal;
    }
    return next;
}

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
    PBranchlyNode node = m_checkNode;
    m_checkNode = nullptr;
    if (!node)
        return;
    node->CheckState = NormalForm(node->CheckState);
    if (apply)
        DoCheckClick(node, m_pendingCheckState);
    InvalidateNode(node);
}

bool TBaseBranchlyTree::ApplyCheckState(PBranchlyNode node, TCheckState newState)
{
    if (!node || node == m_root || node->Has(nsChecking))
        return false;
    node->States.include(nsChecking);
    struct Checking
    {
        PBranchlyNode node;
        ~Checking() { node->States.exclude(nsChecking); }
    } checking{node};
    if (!node->Has(nsInitialized))
        InitNode(node);
    else if (node->CheckState == newState)
        return false;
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
        if (newState == csUncheckedNormal || newState == csCheckedNormal)
            for (PBranchlyNode child = GetFirstChild(node); child; child = GetNextSibling(child))
                if (hasCheckBox(child))
                    SetCheckState(child, newState);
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
        Invalidate();
    }
    node->CheckState = newState;
    PBranchlyNode parent = node->Parent;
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

bool TBaseBranchlyTree::CheckParentCheckState(PBranchlyNode node, TCheckState newCheckState)
{
    PBranchlyNode parent = node->Parent;
    int checked = 0, unchecked = 0, mixed = 0;
    for (PBranchlyNode child = parent->FirstChild; child; child = child->NextSibling) {
        if (child->CheckType != ctCheckBox && child->CheckType != ctTriStateCheckBox)
            continue;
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
    if (changed && m_currentHotNode)
        InvalidateNode(m_currentHotNode);
}

// -- rubber band and auto-scroll --

bool TBaseBranchlyTree::CalculateSelectionRect(int x, int y)
{
    y -= HeaderHeightShown();
    m_lastSelRect = m_newSelRect;
    const int ax = std::clamp(x + m_effectiveOffsetX, 0, std::max(GetClientWidth(), m_rangeX));
    const int ay = std::clamp(y - m_offsetY, 0, std::max(GetClientHeight(), m_rangeY));
    m_newSelRect.Right = ax;
    m_newSelRect.Bottom = ay;
    return !(m_newSelRect == m_lastSelRect);
}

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
    const int top = oldRect.IsEmpty() && oldRect.Top == oldRect.Bottom ? newRect.Top : std::min(newRect.Top, oldRect.Top);
    const int bottom = std::max(newRect.Bottom, oldRect.Bottom);
    int nodeTop = 0;
    PBranchlyNode node = GetNodeAt(0, std::max(top, 0), false, nodeTop);
    int removed = 0;
    while (node && nodeTop <= bottom) {
        int right = columnRight;
        if (column && m_options->AutoOptions().contains(toAutoSpanColumns)) {
            const TBranchlyTreeColumns &columns = m_header->Columns();
            for (TColumnIndex next = columns.GetNextVisibleColumn(mainColumn); next >= 0 && ColumnIsEmpty(node, next);
                 next = columns.GetNextVisibleColumn(next))
                right = columns.Items(next)->Left + columns.Items(next)->Width;
        }
        // The whole row counts with simple draw selection or full-row select.
        TBTRect box{0, nodeTop, std::max(GetClientWidth(), m_rangeX), nodeTop + int(node->NodeHeight)};
        if (!wholeRow) {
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
            if (alignment == taRightJustify)
                left = std::max(left, right - textWidth);
            else if (alignment == taCenter)
                left = left + std::max(0, (right - left - textWidth) / 2);
            box.Left = left;
            box.Right = left + textWidth;
            if (rightToLeft) {
                const int mirroredLeft = columnLeft + (right - box.Right);
                box.Right = columnLeft + (right - box.Left);
                box.Left = mirroredLeft;
            }
        }
        const bool inNew = Intersects(box, newRect);
        const bool inOld = Intersects(box, oldRect);
        if (inNew != inOld) {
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
        if (!HasState(tsScrolling) && !HasState(tsScrollPending)) {
            DoStateChange({tsScrollPending});
            m_scrollTimer.start(TimerInterval(m_autoScrollDelay), this);
        }
    } else if (HasState(tsScrolling) || HasState(tsScrollPending)) {
        StopTimer(ScrollTimer);
        DoStateChange({}, {tsScrolling, tsScrollPending});
    }
}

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
            CalculateSelectionRect(p.x(), p.y());
            HandleDrawSelection();
            Invalidate();
        }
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
    QObject::disconnect(m_popupMenuDestroyed);
    m_popupMenu = menu;
    if (menu)
        m_popupMenuDestroyed = QObject::connect(menu, &QObject::destroyed, viewport(), [this] { m_popupMenu = nullptr; });
}

void TBaseBranchlyTree::ShowPopupMenuAt(QMenu *menu, QPoint position)
{
    if (!menu)
        return;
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
    return m_popupMenu || DoGetPopupMenu(node, column, position);
}

// -- drag and drop --

void TBaseBranchlyTree::DoDragging(QPoint p)
{
    if (m_currentHotNode) {
        InvalidateNode(m_currentHotNode);
        m_currentHotNode = nullptr;
    }
    if (m_focusedNode && !m_focusedNode->Has(nsSelected))
        AddToSelection(m_focusedNode);
    viewport()->update();
    m_lastDropMode = dmOnNode;
    auto *data = new QMimeData;
    data->setData(NodeMimeType, QByteArray::number(quintptr(this)));
    ExecuteDrag(data);
    DragFinished();
}

void TBaseBranchlyTree::ExecuteDrag(QMimeData *data)
{
    QDrag *drag = new QDrag(viewport());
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

bool TBaseBranchlyTree::HandleDragOver(QObject *source, TShiftState shift, TDragState state, QPoint pt)
{
    if (m_scrollDirections != 0 && state == dsDragMove)
        DoTimerScroll();
    THitInfo hit;
    GetHitTestInfoAt(pt.x(), pt.y(), true, hit);
    const TDropMode mode = DetermineDropMode(pt, hit);
    if (hit.HitNode != m_dropTargetNode || mode != m_lastDropMode) {
        if (m_dropTargetNode)
            InvalidateNode(m_dropTargetNode);
        m_dropTargetNode = hit.HitNode;
        m_lastDropMode = mode;
        if (m_dropTargetNode)
            InvalidateNode(m_dropTargetNode);
        if (!m_header->Columns().IsValidColumn(m_focusedColumn))
            m_focusedColumn = m_header->MainColumn();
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
    DoDragOver(nullptr, TShiftState(), dsDragLeave, QPoint(), m_lastDropMode);
}

void TBaseBranchlyTree::DoDragExpand()
{
    StopTimer(ExpandTimer);
    if (m_dropTargetNode && m_dropTargetNode->Has(nsHasChildren) && !m_dropTargetNode->Has(nsExpanded))
        ToggleNode(m_dropTargetNode);
}

void TBaseBranchlyTree::dragEnterEvent(QDragEnterEvent *event)
{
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
    if (OnGetHintKind)
        OnGetHintKind(this, node, column, kind);
}

void TBaseBranchlyTree::CancelHint()
{
    if (m_hintWindow && m_hintWindow->isVisible())
        m_hintWindow->hide();
    m_lastHintRect = TBTRect();
    DoStateChange({}, {tsHint});
}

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
    if (kind == hkOwnerDraw) {
        DoGetHintSize(node, column, ownerRect);
        if (ownerRect.IsEmpty())
            return false;
    }
    int columnLeft = 0, columnRight = GetClientWidth();
    if (useColumns) {
        const TBranchlyTreeColumns &columns = m_header->Columns();
        const TBranchlyTreeColumn *col = columns.Items(column);
        columnLeft = col->Left - (col->Options.contains(coFixed) ? 0 : m_effectiveOffsetX);
        columnRight = columnLeft + col->Width;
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
        maxWidth = std::max(1, viewport()->mapToGlobal(QPoint(hintArea.Right, 0)).x() + 2 -
                                   viewport()->mapToGlobal(QPoint(p.x(), 0)).x());
    }
    TBTTooltipLineBreakStyle style = hlbDefault;
    text = m_hintMode == hmTooltip ? DoGetNodeTooltip(node, column, style) : DoGetNodeHint(node, column, style);
    if (multiline && style == hlbDefault)
        style = hlbForceMultiLine;
    if (style == hlbForceMultiLine)
        maxWidth = std::max(1, hintArea.Width());
    data.Node = node;
    data.Column = column;
    data.HintKind = kind;
    data.HintRect = ownerRect;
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
    const bool overText = data.Node && m_hintMode == hmTooltip;
    m_hintInfo.HintPos = overText ? viewport()->mapToGlobal(QPoint(area.Left, area.Top))
                                  : viewport()->mapToGlobal(p) + QPoint(0, 20);
    const QPoint topLeft = viewport()->mapToGlobal(QPoint(area.Left, area.Top));
    m_hintInfo.CursorRect = TBTRect{topLeft.x(), topLeft.y(), topLeft.x() + area.Width(), topLeft.y() + area.Height()};
    data.HintInfo = &m_hintInfo;
    const TBTRect r = m_hintWindow->CalcHintRect(maxWidth, text, &data);
    m_hintWindow->setGeometry(m_hintInfo.HintPos.x(), m_hintInfo.HintPos.y(), std::max(1, r.Width()),
                              std::max(1, r.Height()));
    m_hintWindow->show();
    m_hintWindow->raise();
    m_hintText = text;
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
    if (HasState(tsHint))
        CancelHint();
    if (!HasState(tsWheelScrolling) && viewport()->underMouse())
        HandleHotTrack(m_lastMousePos.x(), m_lastMousePos.y());
}

// ===========================================================================
// Control overrides and pointer feedback

void TBaseBranchlyTree::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    RunTreeGuarded([&] {
        if (RouteToHeader(event))
            return;
        const QPoint p = event->position().toPoint();
        m_lastMousePos = p;
        if (HasState(tsHint) && !Contains(m_lastHintRect, p))
            CancelHint();
        if (HasState(tsDragPending) && !HasState(tsDragging) &&
            (p - m_dragStartPos).manhattanLength() >= QApplication::startDragDistance()) {
            DoDragging(p);
            return;
        }
        MouseMove(ShiftOf(event->modifiers()), p.x(), p.y());
    });
}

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
                PBranchlyNode node =
                    positions.contains(hiUpperSplitter) ? GetPreviousVisible(hit.HitNode) : hit.HitNode;
                if (node && DoCanSplitterResizeNode(QPoint(x, y), node, hit.HitColumn)) {
                    cursor = Qt::SplitVCursor;
                    split = true;
                }
            }
        }
        if (!split && paint.contains(toHotTrack) && m_currentHotNode)
            cursor = m_hotCursor;
        DoGetCursor(cursor);
        if (viewport()->cursor().shape() != cursor)
            viewport()->setCursor(cursor);
    }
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
                y = std::max(y, track.y() + 1);
                SetNodeHeight(m_heightTrackNode, y - track.y());
                viewport()->update();
                return;
            }
        }
        if (CanAutoScroll())
            DoAutoScroll(x, y);
        if (!HasState(tsDrawSelecting)) {
            HandleHotTrack(x, y);
        } else if (!HasState(tsScrolling) && CalculateSelectionRect(x, y)) {
            if (HandleDrawSelection()) {
                Invalidate();
            } else {
                TBTRect area = OrderRect(m_newSelRect);
                const TBTRect old = OrderRect(m_lastSelRect);
                area = TBTRect{std::min(area.Left, old.Left), std::min(area.Top, old.Top),
                               std::max(area.Right, old.Right) + 1, std::max(area.Bottom, old.Bottom) + 1};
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
    const TBTRect r = OrderRect(m_newSelRect);
    const int threshold = QApplication::startDragDistance();
    if (r.Width() <= threshold && r.Height() <= threshold)
        return;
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
    if (m_header->Options().contains(hoVisible) && m_headerRect.Width() > 0)
        m_headerRect.Bottom = m_header->Height();
}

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
    r = TBTRect();
    text.clear();
    font = this->font();
}

bool TBaseBranchlyTree::RouteToHeader(QEvent *event)
{
    // The header saw the message first (viewportEvent); what it left of a
    // press in its row does not reach the rows below it.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        return static_cast<QMouseEvent *>(event)->position().y() < HeaderHeightShown();
    default:
        return false;
    }
}

bool TBaseBranchlyTree::IsHeaderBusy() const
{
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
