// The tree control: option sets, colours, scroll-bar options and the shared
// check image lists.

#include "tree/BranchlyTree.Core.Private.h"

#include <QCoreApplication>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Options

TCustomBranchlyTreeOptions::TCustomBranchlyTreeOptions(TBaseBranchlyTree *owner)
    : m_owner(owner), m_paint(DefaultPaintOptions.bits()), m_animation(DefaultAnimationOptions.bits()),
      m_auto(DefaultAutoOptions.bits()), m_selection(DefaultSelectionOptions.bits()), m_misc(DefaultMiscOptions.bits())
{
}

// Compares the new set with the stored one and reacts to the bits that differ, so setting the same
// set twice costs nothing. The new value is stored before the tree is told, so anything the tree
// reads back during these calls is already the new set.
void TCustomBranchlyTreeOptions::SetPaintOptions(TBTPaintOptions value)
{
    const TBTPaintOptions old = PaintOptions();
    // Switching the fixed indent on brings toShowRoot with it. This runs before the equality test,
    // so the comparison and the store both work on the completed set. The rule applies at the
    // moment of switching on; a later call that keeps toFixedIndent may still drop toShowRoot.
    if (value.contains(toFixedIndent) && !old.contains(toFixedIndent))
        value.include(toShowRoot);
    if (value == old)
        return;
    m_paint.store(value.bits(), std::memory_order_relaxed);
    TBaseBranchlyTree *tree = m_owner;
    if (!tree)
        return;
    const auto changed = [&](TBTPaintOption o) { return old.contains(o) != value.contains(o); };
    // Filtering changes which nodes count as shown, not just how they look, so it is applied even
    // when the tree is not live yet. Loading is the one time it is skipped.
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
    // With the children above their parent the rows change places, which makes cached positions
    // useless. The cache is rebuilt at once unless an update is open, in which case it merely
    // stays invalid.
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
    // Column spanning is the one auto option whose change asks for a repaint here; the others are
    // simply stored.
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
    // Multi-selection clears the selection when it changes in either direction, while the two
    // constraints do so just when they are switched on. Loosening a constraint leaves the present
    // selection valid, so it is kept.
    const bool multiChanged = old.contains(toMultiSelect) != value.contains(toMultiSelect);
    const bool levelSet = value.contains(toLevelSelectConstraint) && !old.contains(toLevelSelectConstraint);
    const bool siblingSet = value.contains(toSiblingSelectConstraint) && !old.contains(toSiblingSelectConstraint);
    if (multiChanged || levelSet || siblingSet)
        tree->ClearSelection();
    const TColumnIndex main = tree->GetHeader().MainColumn();
    // This test must come before the unconditional reset below, because it needs the old focused
    // column to decide whether a repaint is due. Once the reset has run, the column no longer
    // tells.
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
    // This option takes a new window to come into effect; an ordinary repaint is not enough.
    if (old.contains(toFullRepaintOnResize) != value.contains(toFullRepaintOnResize))
        m_owner->RecreateWnd();
}

// Copies through the destination's own setters, so its tree reacts to each changed set as if the
// options had been set by hand. The destination keeps its owner.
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
    // A destination without string options fails the cast and receives the five base sets alone,
    // so the two kinds of option object can be assigned to each other.
    if (auto *strings = dynamic_cast<TCustomStringTreeOptions *>(&destination))
        strings->SetStringOptions(StringOptions());
    TCustomBranchlyTreeOptions::AssignTo(destination);
}

// ===========================================================================
// Colours

TBTColors::TBTColors(TBaseBranchlyTree *owner) : m_owner(owner)
{
    // The position of an entry is its colour index, so the order here must match the index
    // constants of the class. The values are symbolic colours, turned into real ones with
    // resolve(palette()) when painting, so they follow the palette.
    const TBTColor initial[Count] = {clGrayText,  clHighlight, clHighlight, clHighlight, clGrayText,
                                   clGrayText,  clBtnFace,   clBtnFace,   clWindowText, clHighlight,
                                   clBtnFace,   clHighlight, clHighlight, clHighlight, clGrayText,
                                   clHighlightText, clBtnFace, clBTNone, clBTNone};
    std::copy(std::begin(initial), std::end(initial), m_colors);
}

TBTColor TBTColors::GetColor(int index) const
{
    // Any index outside 0 to Count - 1 yields clBTNone, which the painting code treats as "no
    // colour".
    return (index >= 0 && index < Count) ? m_colors[index] : clBTNone;
}

void TBTColors::SetColor(int index, TBTColor value)
{
    if (index < 0 || index >= Count || m_colors[index] == value)
        return;
    m_colors[index] = value;
    if (!m_owner || !m_owner->IsLive())
        return;
    // The border belongs to the frame, so its colour redraws the frame instead of the contents.
    if (index == BorderColor)
        m_owner->RedrawFrame();
    else
        m_owner->Invalidate();
}

void TBTColors::Assign(const TBTColors &source)
{
    if (&source == this)
        return;
    // The array is copied in one go rather than through SetColor, which gives a single repaint
    // instead of one for each differing colour. An open update suppresses even that one.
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
    // Visibility and the choice of bars take effect by recreating the window, which is why both
    // setters return early when nothing changed.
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
    // The clamp keeps the step usable and within uint16_t: 0 becomes 1 and 20000 becomes 10000.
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
    // The two properties that affect the window go through their setters and may each recreate it;
    // the increments are copied directly, as they need no reaction.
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

// Splits a check image index into shape, mark and look. Index 0 is the empty image; after it come
// groups of four looks. Index 18 gives group 17 / 4 = 4 and look 1, hence shape 2 with mark 2. The
// tables hold six groups, so the index must not exceed 24.
CheckImageShape CheckImageFor(int index)
{
    if (index <= 0)
        return {0, 0, 0};
    const int group = (index - 1) / 4, look = (index - 1) % 4;
    static const int shapes[6] = {1, 1, 2, 2, 2, 2};
    static const int marks[6] = {0, 1, 0, 1, 2, 0};
    return {shapes[group], marks[group], look};
}

// One list for each drawn kind, made on first request and shared by all trees. The trees borrow
// the pointers and must not delete them.
TCheckImageList *g_checkImageLists[2] = {nullptr, nullptr};
bool g_checkListsRoutineAdded = false;

void FreeCheckImageLists()
{
    for (auto *&list : g_checkImageLists) {
        delete list;
        // Clearing the pointer makes a later request build a new list instead of returning a
        // deleted one.
        list = nullptr;
    }
}

} // namespace

TCheckImageList::TCheckImageList(bool dark) : TCustomImageList(QSize(16, 16))
{
    // All glyphs are drawn up front in five resolutions, so Icon and Image merely pick from
    // finished pictures.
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
    // The icon carries all five sizes, which lets QIcon choose the fitting one for the size and
    // pixel ratio asked for.
    for (int r = 0; r < 5; ++r)
        icon.addPixmap(QPixmap::fromImage(m_images[index][r]));
    return icon;
}

QImage TCheckImageList::Image(int index, int pixelSize) const
{
    if (index < 0 || index >= ImageCount)
        return QImage();
    // Takes the first resolution that is at least as large as the request, so a glyph is scaled
    // down rather than up. This relies on Resolutions being in ascending order; a request beyond
    // the largest falls through to the last picture.
    for (int r = 0; r < 5; ++r)
        if (Resolutions[r] >= pixelSize)
            return m_images[index][r];
    return m_images[index][4];
}

TCheckImageList *TBaseBranchlyTree::GetCheckImageListFor(TCheckImageKind kind)
{
    // The system kind has no list, since PaintCheckImage draws it through the widget style.
    // Refusing larger values as well keeps the array index below within its two entries.
    if (kind == ckSystem || kind > ckSystem)
        return nullptr;
    if (!g_checkImageLists[kind]) {
        g_checkImageLists[kind] = new TCheckImageList(kind == ckDark);
        if (!g_checkListsRoutineAdded && QCoreApplication::instance()) {
            // Freed while the application object still exists.
            qAddPostRoutine(FreeCheckImageLists);
            // The flag keeps the routine from being registered again when the second list is made.
            g_checkListsRoutineAdded = true;
        }
    }
    return g_checkImageLists[kind];
}

} // namespace flowtally
