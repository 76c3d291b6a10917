/*
 * Defines the data that the tree's GUI code and its background validation worker exchange.
 * Options, node states and tree states are enumerators kept as bits in TSet masks, so the order of
 * the enumerators fixes the stored values. The worker reads node states and options while the GUI
 * thread may change them, which is why TNodeStates and TCustomBranchlyTreeOptions use relaxed
 * atomics; these keep a single mask whole but put no order between different masks. The option,
 * colour and scroll bar objects hold a plain pointer back to their tree and must not outlive it.
 */
#pragma once
//
// The BranchlyTree control's shared types: its error, option sets, node
// record, tree states, hit and paint information, option and colour objects,
// and the check images. Included through BranchlyTree.Core.h.
#include "engine/General.Exception.h"
#include "tree/BranchlyTree.Platform.h"
#include "tree/BranchlyTree.Rendering.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QBasicTimer>
#include <QFont>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

class QMenu;
class QAction;
class QMimeData;
class QPainter;
class QRegion;

namespace flowtally {

class TBaseBranchlyTree;
class TBTHeader;
class TBranchlyTreeColumn;

// Takes over the constructors of Exception, so it can be thrown with a message alone, as
// AddThreadReference does when the worker thread cannot be started.
class EBranchlyTreeError : public Exception
{
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------------------
// Option sets

enum TBTPaintOption : uint8_t {
    // An enumerator's ordinal is its bit number in the set, so inserting or moving one changes the
    // meaning of the numeric masks below. These 20 values need the 32-bit mask.
    toHideFocusRect, toHideSelection, toHotTrack, toPopupMode, toShowButtons, toShowDropmark,
    toShowHorzGridLines, toShowRoot, toShowRootTreeLines, toShowTreeLines, toShowVertGridLines,
    toThemeAware, toUseBlendedImages, toGhostedIfUnfocused, toFullVertGridLines, toAlwaysHideSelection,
    toUseBlendedSelection, toChildrenAbove, toFixedIndent, toShowFilteredNodes
};
enum TBTAnimationOption : uint8_t { toAnimatedToggle, toAdvancedAnimatedToggle };
enum TBTAutoOption : uint8_t {
    toAutoDropExpand, toAutoExpand, toAutoScroll, toAutoScrollOnExpand, toAutoSort, toAutoSpanColumns,
    toAutoTristateTracking, toAutoHideButtons, toAutoDeleteMovedNodes, toAutoChangeScale, toAutoFreeOnCollapse,
    toAutoBidiColumnOrdering
};
enum TBTSelectionOption : uint8_t {
    toDisableDrawSelection, toExtendedFocus, toFullRowSelect, toLevelSelectConstraint, toMiddleClickSelect,
    toMultiSelect, toRightClickSelect, toSiblingSelectConstraint, toCenterScrollIntoView, toSimpleDrawSelection,
    toAlwaysSelectNode, toRestoreSelection
};
enum TBTMiscOption : uint8_t {
    toCheckSupport, toFullRepaintOnResize, toGridExtensions, toToggleOnDblClick, toReadOnly, toVariableNodeHeight,
    toFullRowDrag, toNodeHeightResize, toNodeHeightDblClickResize, toReverseFullExpandHotKey
};
enum TBTStringOption : uint8_t { toShowStaticText, toAutoAcceptEditChange };

using TBTPaintOptions = TSet<TBTPaintOption, uint32_t>;
using TBTAnimationOptions = TSet<TBTAnimationOption, uint8_t>;
using TBTAutoOptions = TSet<TBTAutoOption, uint16_t>;
using TBTSelectionOptions = TSet<TBTSelectionOption, uint16_t>;
using TBTMiscOptions = TSet<TBTMiscOption, uint16_t>;
using TBTStringOptions = TSet<TBTStringOption, uint8_t>;

// 6833 is 4096 + 2048 + 512 + 128 + 32 + 16 + 1, that is bits 0, 4, 5, 7, 9, 11 and 12:
// toHideFocusRect, toShowButtons, toShowDropmark, toShowRoot, toShowTreeLines, toThemeAware and
// toUseBlendedImages.
inline constexpr TBTPaintOptions DefaultPaintOptions = TBTPaintOptions::fromBits(6833);
inline constexpr TBTAnimationOptions DefaultAnimationOptions{};
// 857 sets bits 0, 3, 4, 6, 8 and 9: toAutoDropExpand, toAutoScrollOnExpand, toAutoSort,
// toAutoTristateTracking, toAutoDeleteMovedNodes and toAutoChangeScale.
inline constexpr TBTAutoOptions DefaultAutoOptions = TBTAutoOptions::fromBits(857);
// 580 is 512 + 64 + 4: toSimpleDrawSelection, toRightClickSelect and toFullRowSelect.
inline constexpr TBTSelectionOptions DefaultSelectionOptions = TBTSelectionOptions::fromBits(580);
// 10 sets bits 1 and 3: toFullRepaintOnResize and toToggleOnDblClick.
inline constexpr TBTMiscOptions DefaultMiscOptions = TBTMiscOptions::fromBits(10);
inline constexpr TBTStringOptions DefaultStringOptions{toAutoAcceptEditChange};

enum TCheckImageKind : uint8_t { ckLight, ckDark, ckSystem };
enum TScrollStyle : uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth, ssAutoHorizontal, ssAutoVertical, ssAutoBoth };
enum TBTScrollBarStyle : uint8_t { sbmRegular, sbm3D };

// ---------------------------------------------------------------------------
// Node record

enum TBranchlyNodeState : uint8_t {
    // These 15 states leave one bit free in the 16-bit field of the node header. Widening that
    // field would change the layout of the header, whose size is asserted below.
    nsInitialized, nsChecking, nsDisabled, nsDeleting, nsExpanded, nsHasChildren, nsVisible, nsSelected,
    nsOnFreeNodeCallRequired, nsAllChildrenHidden, nsClearing, nsMultiline, nsHeightMeasured, nsToggling,
    nsFiltered
};
using TBranchlyNodeStates = TSet<TBranchlyNodeState, uint16_t>;

enum TBranchlyNodeInitState : uint8_t {
    ivsDisabled, ivsExpanded, ivsHasChildren, ivsMultiline, ivsSelected, ivsFiltered, ivsReInit
};
using TBranchlyNodeInitStates = TSet<TBranchlyNodeInitState, uint8_t>;

enum TCheckState : uint8_t {
    csUncheckedNormal, csUncheckedPressed, csCheckedNormal, csCheckedPressed, csMixedNormal, csMixedPressed
};
enum TCheckType : uint8_t { ctNone, ctTriStateCheckBox, ctCheckBox, ctRadioButton };

struct TBranchlyNode;
using PBranchlyNode = TBranchlyNode *;

// The state bits of a node. The validation worker reads them while the GUI
// thread sets others (initialised, selected), so every access is a relaxed
// atomic operation on the 16-bit field.
class TNodeStates
{
public:
    // Plain default initialisation leaves the bits indeterminate, while TNodeStates{} zeroes them.
    // A node placed in raw memory therefore needs its states set, or its memory zeroed, before the
    // first read.
    TNodeStates() = default;
    TNodeStates(TBranchlyNodeStates s) : m_bits(s.bits()) {}
    TNodeStates &operator=(TBranchlyNodeStates s)
    {
        // Replaces the whole mask, so a bit that another thread sets between a get() and this
        // store is lost. include() and exclude() change single bits without that risk.
        ref().store(s.bits(), std::memory_order_relaxed);
        return *this;
    }
    TBranchlyNodeStates get() const { return TBranchlyNodeStates::fromBits(ref().load(std::memory_order_relaxed)); }
    operator TBranchlyNodeStates() const { return get(); }
    uint16_t bits() const { return ref().load(std::memory_order_relaxed); }
    bool contains(TBranchlyNodeState s) const { return (bits() & bit(s)) != 0; }
    // One atomic read-modify-write, so two threads setting different bits of the same node both
    // succeed; a separate load and store could lose one of them.
    void include(TBranchlyNodeState s) { ref().fetch_or(bit(s), std::memory_order_relaxed); }
    // The ~ works on int after promotion, hence the cast back to 16 bits: for nsExpanded, ordinal
    // 4, the bit is 0x0010 and the mask 0xFFEF clears that bit alone.
    void exclude(TBranchlyNodeState s) { ref().fetch_and(uint16_t(~bit(s)), std::memory_order_relaxed); }
    TNodeStates &operator+=(TBranchlyNodeStates s)
    {
        // Several states go in with one operation, so a reader on another thread sees them arrive
        // together and not half of them.
        ref().fetch_or(s.bits(), std::memory_order_relaxed);
        return *this;
    }
    TNodeStates &operator-=(TBranchlyNodeStates s)
    {
        ref().fetch_and(uint16_t(~s.bits()), std::memory_order_relaxed);
        return *this;
    }

private:
    static constexpr uint16_t bit(TBranchlyNodeState s) { return uint16_t(1u << unsigned(s)); }
    // std::atomic_ref is built on a non-const object, so the const readers have to cast the
    // constness away; they do nothing but load through it.
    std::atomic_ref<uint16_t> ref() const { return std::atomic_ref<uint16_t>(const_cast<uint16_t &>(m_bits)); }
    // std::atomic_ref demands a suitably aligned object. A plain integer, unlike std::atomic,
    // still lets a node record be copied by assignment.
    alignas(2) uint16_t m_bits;
};

// One node: this 64-byte header, then the internal data areas of the tree
// classes, then the user data.
struct TBranchlyNode
{
    // The fields fill the record without padding: two 32-bit numbers up to offset 8, height and
    // states up to 12, four single bytes up to 16, two 32-bit totals up to 24, then five 8-byte
    // pointers up to 64.
    uint32_t Index;
    uint32_t ChildCount;
    uint16_t NodeHeight;
    TNodeStates States;
    uint8_t Align;
    uint8_t CheckState;
    uint8_t CheckType;
    uint8_t Dummy;
    uint32_t TotalCount;
    uint32_t TotalHeight;
    PBranchlyNode Parent;
    PBranchlyNode PrevSibling;
    PBranchlyNode NextSibling;
    PBranchlyNode FirstChild;
    PBranchlyNode LastChild;

    bool Has(TBranchlyNodeState s) const { return States.contains(s); }
};
// Holds with 8-byte pointers. The data areas start right behind the header, so a changed size
// would shift them.
static_assert(sizeof(TBranchlyNode) == 64, "the node header is 64 bytes");
inline constexpr uint32_t NodeHeaderSize = 64;
// The largest value of the 16-bit NodeHeight. SetDensity and SetDefaultNodeHeight clamp to it so
// that the cast to uint16_t cannot wrap.
inline constexpr int MaxNodeHeight = 65535;

// ---------------------------------------------------------------------------
// Tree states

enum TBranchlyTreeState : uint8_t {
    // 48 states, hence the 64-bit set. Validation moves through four of them: tsValidationNeeded,
    // tsValidating, tsStopValidation and tsUseCache. The lookups in the position cache answer only
    // while tsUseCache is set.
    tsCancelHintAnimation, tsChangePending, tsCheckPropagation, tsCollapsing, tsToggleFocusedSelection,
    tsClearPending, tsDrawSelPending, tsDrawSelecting, tsExpanding, tsNodeHeightTracking, tsNodeHeightTrackPending,
    tsHint, tsInAnimation, tsIncrementalSearching, tsIncrementalSearchPending, tsIterating, tsKeyCheckPending,
    tsLeftButtonDown, tsLeftDblClick, tsMouseCheckPending, tsMiddleButtonDown, tsMiddleDblClick,
    tsNeedRootCountUpdate, tsPainting, tsRightButtonDown, tsRightDblClick, tsPopupMenuShown, tsScrolling,
    tsScrollPending, tsSizing, tsStopValidation, tsStructureChangePending, tsSynchMode, tsThumbTracking,
    tsWheelScrolling, tsToggling, tsUpdateHiddenChildrenNeeded, tsUpdating, tsUseCache, tsUserDragObject,
    tsUseThemes, tsValidating, tsPreviouslySelectedLocked, tsValidationNeeded, tsDragging, tsDragPending,
    tsDragFinished, tsWindowCreating
};
using TBranchlyTreeStates = TSet<TBranchlyTreeState, uint64_t>;

// ---------------------------------------------------------------------------
// Other enumerations of the control

using TColumnIndex = int32_t;
inline constexpr TColumnIndex NoColumn = -1;
inline constexpr TColumnIndex InvalidColumn = -2;

enum TBTNodeAlignment : uint8_t { naFromBottom, naFromTop, naProportional };
enum TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };
enum TBTDensity : uint8_t { tdCompact, tdStandard, tdExpanded };
enum TBTButtonStyle : uint8_t { bsRectangle, bsTriangle };
enum TBTLineMode : uint8_t { lmNormal, lmBands };
enum TBTDrawSelectionMode : uint8_t { smDottedRectangle, smBlendedRectangle };
enum TBTNodeAttachMode : uint8_t { amNoWhere, amInsertBefore, amInsertAfter, amAddChildFirst, amAddChildLast };
enum TBTHintMode : uint8_t { hmDefault, hmHint, hmHintAndDefault, hmTooltip };
enum TBTIncrementalSearch : uint8_t { isAll, isNone, isInitializedOnly, isVisibleOnly };
enum TBTSearchDirection : uint8_t { sdForward, sdBackward };
enum TBTSearchStart : uint8_t { ssAlwaysStartOver, ssLastHit, ssFocusedNode };
enum TSortDirection : uint8_t { sdAscending, sdDescending, sdNone };
enum TChangeReason : uint8_t { crIgnore, crAccumulated, crChildAdded, crChildDeleted, crNodeAdded, crNodeCopied, crNodeMoved };
enum TBTUpdateState : uint8_t { usBegin, usBeginSynch, usSynch, usUpdate, usEnd, usEndSynch };
enum TBTOperationKind : uint8_t { okAutoFitColumns, okGetMaxColumnWidth, okSortNode, okSortTree };
enum TBTImageKind : uint8_t { ikNormal, ikSelected, ikState, ikOverlay };
enum TBTCellPaintMode : uint8_t { cpmPaint, cpmGetContentMargin };
enum TItemEraseAction : uint8_t { eaColor, eaDefault, eaNone };
enum TDropMode : uint8_t { dmNowhere, dmAbove, dmOnNode, dmBelow };
enum TBTHintKind : uint8_t { hkText, hkOwnerDraw };
enum TBTTooltipLineBreakStyle : uint8_t { hlbDefault, hlbForceSingleLine, hlbForceMultiLine };
enum TBTDropMarkMode : uint8_t { dmmNone, dmmLeft, dmmRight };
enum TBSTTextType : uint8_t { ttNormal, ttStatic };
enum TBranchlyAutoFitType : uint8_t { braAllColumns, braNoColumn, braUseColumnOption };
enum TDragState : uint8_t { dsDragEnter, dsDragLeave, dsDragMove };

using TShiftState = Qt::KeyboardModifiers;
using TCursor = Qt::CursorShape;

enum THitPosition : uint8_t {
    // These 17 positions are one too many for a 16-bit set. Being a set, the result can report
    // several positions for one point.
    hiAbove, hiBelow, hiNowhere, hiOnItem, hiOnItemButton, hiOnItemButtonExact, hiOnItemCheckbox, hiOnItemIndent,
    hiOnItemLabel, hiOnItemLeft, hiOnItemRight, hiOnNormalIcon, hiOnStateIcon, hiToLeft, hiToRight,
    hiUpperSplitter, hiLowerSplitter
};
using THitPositions = TSet<THitPosition, uint32_t>;

struct THitInfo
{
    // The defaults describe a miss: no node, no positions and NoColumn. The node is borrowed, so
    // the record is of no use once that node has been deleted.
    PBranchlyNode HitNode = nullptr;
    THitPositions HitPositions;
    TColumnIndex HitColumn = NoColumn;
    QPoint HitPoint;
};

// Hit information of the header (filled by the header code).
struct TBTHeaderHitInfo
{
    int X = 0, Y = 0;
    Qt::MouseButton Button = Qt::NoButton;
    TShiftState Shift;
    TColumnIndex Column = NoColumn;
    uint32_t HitPosition = 0;
};

// Paint description of one header cell (filled by the header code).
struct THeaderPaintInfo
{
    QPainter *TargetCanvas = nullptr;
    TBranchlyTreeColumn *Column = nullptr;
    TBTRect PaintRectangle;
    TBTRect TextRectangle;
    bool IsHoverIndex = false, IsDownIndex = false, IsEnabled = true, ShowHeaderGlyph = false,
         ShowSortGlyph = false, ShowRightBorder = false;
    TBTDropMarkMode DropMark = dmmNone;
    QPoint GlyphPos, SortGlyphPos;
};
using THeaderPaintElements = uint8_t;

// ---------------------------------------------------------------------------
// Options, colours, scroll bars

class TCustomBranchlyTreeOptions
{
public:
    explicit TCustomBranchlyTreeOptions(TBaseBranchlyTree *owner);
    virtual ~TCustomBranchlyTreeOptions() = default;
    // A copy would also take over the owner. AssignTo carries the sets across and leaves the
    // destination bound to its own tree.
    TCustomBranchlyTreeOptions(const TCustomBranchlyTreeOptions &) = delete;
    TCustomBranchlyTreeOptions &operator=(const TCustomBranchlyTreeOptions &) = delete;

    TBaseBranchlyTree *Owner() const { return m_owner; }

    // The sets are read lock-free by the validation worker.
    TBTPaintOptions PaintOptions() const { return TBTPaintOptions::fromBits(m_paint.load(std::memory_order_relaxed)); }
    TBTAnimationOptions AnimationOptions() const { return TBTAnimationOptions::fromBits(m_animation.load(std::memory_order_relaxed)); }
    TBTAutoOptions AutoOptions() const { return TBTAutoOptions::fromBits(m_auto.load(std::memory_order_relaxed)); }
    TBTSelectionOptions SelectionOptions() const { return TBTSelectionOptions::fromBits(m_selection.load(std::memory_order_relaxed)); }
    TBTMiscOptions MiscOptions() const { return TBTMiscOptions::fromBits(m_misc.load(std::memory_order_relaxed)); }

    void SetPaintOptions(TBTPaintOptions value);
    void SetAnimationOptions(TBTAnimationOptions value);
    void SetAutoOptions(TBTAutoOptions value);
    void SetSelectionOptions(TBTSelectionOptions value);
    void SetMiscOptions(TBTMiscOptions value);

    // Copies the option sets into another options object through its setters.
    virtual void AssignTo(TCustomBranchlyTreeOptions &destination) const;

protected:
    // Stores a set without side effects (constructors and the tree's own bookkeeping).
    friend class TBaseBranchlyTree;
    void StoreAnimationOptions(TBTAnimationOptions value) { m_animation.store(value.bits(), std::memory_order_relaxed); }
    // Loaded and the tree's destructor lift toReadOnly through this, and Loaded puts the saved set
    // back the same way.
    void StoreMiscOptions(TBTMiscOptions value) { m_misc.store(value.bits(), std::memory_order_relaxed); }

private:
    TBaseBranchlyTree *m_owner;
    // One atomic for each set, as wide as the mask type of that set, so that bits() is stored
    // without loss.
    std::atomic<uint32_t> m_paint;
    std::atomic<uint8_t> m_animation;
    std::atomic<uint16_t> m_auto;
    std::atomic<uint16_t> m_selection;
    std::atomic<uint16_t> m_misc;
};

class TCustomStringTreeOptions : public TCustomBranchlyTreeOptions
{
public:
    explicit TCustomStringTreeOptions(TBaseBranchlyTree *owner);
    TBTStringOptions StringOptions() const { return m_string; }
    void SetStringOptions(TBTStringOptions value);
    void AssignTo(TCustomBranchlyTreeOptions &destination) const override;

private:
    // Not atomic, unlike the sets of the base class, so reading it on the worker while the setter
    // runs would be a data race.
    TBTStringOptions m_string;
};

class TStringTreeOptions : public TCustomStringTreeOptions
{
public:
    using TCustomStringTreeOptions::TCustomStringTreeOptions;
};

class TBTColors
{
public:
    enum Index : int {
        // The 19 colours occupy 0 to 18, and Count, being last, gives the size of m_colors. A new
        // colour therefore goes before Count, and an index has to lie below it.
        DisabledColor, DropMarkColor, DropTargetColor, FocusedSelectionColor, GridLineColor, TreeLineColor,
        UnfocusedSelectionColor, BorderColor, HotColor, FocusedSelectionBorderColor, UnfocusedSelectionBorderColor,
        DropTargetBorderColor, SelectionRectangleBlendColor, SelectionRectangleBorderColor, HeaderHotColor,
        SelectionTextColor, UnfocusedColor, OddRowColor, EvenRowColor, Count
    };
    explicit TBTColors(TBaseBranchlyTree *owner);

    TBTColor GetColor(int index) const;
    void SetColor(int index, TBTColor value);
    void Assign(const TBTColors &source);

    // Read-only colours taken from the tree.
    QColor BackgroundColor() const;
    QColor HeaderFontColor() const;
    QColor NodeFontColor() const;

private:
    TBaseBranchlyTree *m_owner;
    TBTColor m_colors[Count];
};

class TScrollBarOptions
{
public:
    // Stores the pointer and calls nothing on the tree, which is still inside its own constructor
    // when it creates this object.
    explicit TScrollBarOptions(TBaseBranchlyTree *owner) : m_owner(owner) {}

    bool AlwaysVisible() const { return m_alwaysVisible; }
    TScrollStyle ScrollBars() const { return m_scrollBars; }
    TBTScrollBarStyle ScrollBarStyle() const { return m_scrollBarStyle; }
    int HorizontalIncrement() const { return m_horizontalIncrement; }
    int VerticalIncrement() const { return m_verticalIncrement; }

    void SetAlwaysVisible(bool value);
    void SetScrollBars(TScrollStyle value);
    void SetScrollBarStyle(TBTScrollBarStyle value);
    // Pixels per line step, kept within 1..10000.
    void SetHorizontalIncrement(int value);
    void SetVerticalIncrement(int value);
    void Assign(const TScrollBarOptions &source);

private:
    void ApplyToTree();
    TBaseBranchlyTree *m_owner;
    bool m_alwaysVisible = false;
    TScrollStyle m_scrollBars = ssBoth;
    TBTScrollBarStyle m_scrollBarStyle = sbmRegular;
    // 16 bits suffice, as the setters keep the value within 1..10000; the lower bound prevents a
    // line step that moves nothing.
    uint16_t m_horizontalIncrement = 20;
    uint16_t m_verticalIncrement = 20;
};

// Image list of check-box glyphs, one per check image kind, shared by all trees.
class TCheckImageList : public TCustomImageList
{
public:
    static constexpr int ImageCount = 25;
    // Has the same length as the second dimension of m_images, so a further size means changing
    // both. 25 images in 5 sizes make 125 pictures.
    static constexpr int Resolutions[5] = {16, 24, 32, 40, 48};
    explicit TCheckImageList(bool dark);
    int Count() const override { return ImageCount; }
    QIcon Icon(int index) const override;
    // The image drawn for the resolution nearest above `pixelSize`.
    QImage Image(int index, int pixelSize) const;

private:
    QImage m_images[ImageCount][5];
};

} // namespace flowtally
