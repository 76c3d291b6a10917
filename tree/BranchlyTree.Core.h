/*
 * Declares a scrollable node tree in which one base class holds structure, selection, layout,
 * input and painting, while its subclasses supply the cell content. Control runs in layers: Qt's
 * event handlers feed the Handle... operations, these change nodes, focus and selection, and
 * virtual Do... methods stand beside the std::function events, so a step can be overridden in a
 * subclass or answered by the application. Row positions come from a cache filled with the help of
 * a shared worker thread, which is why states sit behind a mutex and validation flags are atomic.
 * A tree made with plain new needs AfterConstruction before use. Update, operation and loading
 * brackets must be closed by their counterparts.
 */
#pragma once
//
// The BranchlyTree control: a virtual tree/grid widget that keeps fixed-size
// node records with running totals and asks the application for everything
// it shows through events. This header holds the text helpers, the hint
// window, the shared validation worker with the position cache, and the tree
// objects themselves; the shared types are in BranchlyTree.Core.Types.h, the
// header and columns in BranchlyTree.Core.Header.h.
#include "tree/BranchlyTree.Core.Header.h"
#include "tree/BranchlyTree.Core.Types.h"

namespace flowtally {

// ---------------------------------------------------------------------------
// Text helpers

// Measures text for the shortening and wrapping helpers; the default one
// uses a font's metrics.
class TTextMeasurer
{
public:
    // Virtual because measurers are passed around as the base type: deleting a derived one through
    // a TTextMeasurer pointer would otherwise be undefined behaviour.
    virtual ~TTextMeasurer() = default;
    // These widths decide where text is cut. With 10 pixels per character, "..." takes 30, so a
    // width of 75 leaves 45 for ShortenString's prefix: four characters, 40 + 30 = 70, while a
    // fifth would need 80.
    virtual int TextWidth(const QString &text) const = 0;
    virtual int LineHeight() const = 0;
};

// Keeps the metrics and not the font. QFontMetrics is a snapshot of the font it was made from, so
// after a font change a new measurer has to be built; an old one goes on answering with the old
// widths.
class TFontMeasurer : public TTextMeasurer
{
public:
    explicit TFontMeasurer(const QFont &font) : m_metrics(font) {}
    // The advance is the distance to where a following character would start, not the painted
    // outline, so slanted glyphs may reach slightly past the returned width.
    int TextWidth(const QString &text) const override { return m_metrics.horizontalAdvance(text); }
    // QFontMetrics::height() is ascent plus descent and leaves out the leading that lineSpacing()
    // would add. Code that mixes the two gets different block heights for fonts that have leading.
    int LineHeight() const override { return m_metrics.height(); }

private:
    QFontMetrics m_metrics;
};

// Three separate full stops and not the single ellipsis character, so its width is that of three
// glyphs. The inline keyword gives the program one shared object, however many sources include
// this header.
inline const QString Ellipsis = QStringLiteral("...");

// Cuts `s` to the widest prefix that fits `width` together with the ellipsis
// (0 = measure "..."), never inside a character. Empty when not even the
// ellipsis fits.
QString ShortenString(const TTextMeasurer &dc, const QString &s, int width, int ellipsisWidth = 0);
// Breaks `s` into CR LF separated lines that fit the width of `bounds`.
QString WrapString(const TTextMeasurer &dc, const QString &s, const TBTRect &bounds, bool rightToLeft, int drawFormat);
// Measures the block of `s` (lines separated by line breaks) from r's top-left.
void GetTextSize(const TTextMeasurer &dc, const QString &s, TBTRect &r, int drawFormat);
TBTRect OrderRect(const TBTRect &r);
// Sorts node pointers by address, ascending, between l and r inclusive.
void QuickSort(std::vector<PBranchlyNode> &nodes, int l, int r);
void ClipCanvas(QPainter &canvas, const TBTRect &r, const QRegion *visibleRegion);
void SetBrushOrigin(QPainter &canvas, int x, int y);

// ---------------------------------------------------------------------------
// Hint window

struct THintInfo
{
    QPoint HintPos;
    TBTRect CursorRect;
};

// The raw pointers here are borrowed. Whoever keeps a copy of this record has to drop it before
// the tree or the node goes away, because a copy does not extend their life.
struct TBTHintData
{
    TBaseBranchlyTree *Tree = nullptr;
    PBranchlyNode Node = nullptr;
    TColumnIndex Column = NoColumn;
    TBTHintKind HintKind = hkText;
    TBTRect HintRect;
    // Points at a record kept elsewhere; copying TBTHintData copies this address and not the
    // THintInfo behind it.
    THintInfo *HintInfo = nullptr;
};

class TBranchlyTreeHintWindow : public QWidget
{
public:
    explicit TBranchlyTreeHintWindow(QWidget *parent = nullptr);
    // The rectangle the hint needs; copies the data into the window.
    virtual TBTRect CalcHintRect(int maxWidth, const QString &text, const TBTHintData *data);
    const TBTHintData &HintData() const { return m_hintData; }
    const QString &HintText() const { return m_text; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // The window's own copy, so HintData() stays readable after the caller's record has gone out
    // of scope. The tree, node and hint-info pointers inside it still refer to outside objects.
    TBTHintData m_hintData;
    QString m_text;
};

// ---------------------------------------------------------------------------
// Position cache and the shared validation worker

struct TPositionCacheEntry
{
    // A bare pointer into the tree's node records: an entry is stale as soon as its node is freed
    // or moved, and the cache has to be invalidated then.
    PBranchlyNode Node = nullptr;
    // Entries are searched by position, so tops must ascend through the cache. With entries at 0,
    // 36000 and 72000, a lookup for 40000 yields the entry at 36000, and the remaining 4000 pixels
    // are covered by walking rows from that node.
    uint32_t AbsoluteTop = 0;
};

inline constexpr uint32_t CacheThreshold = 2000;

// The one worker thread that builds the position caches of all trees.
class TWorkerThread
{
public:
    // Whether the worker exists (some tree is alive).
    static bool Exists();
    // Blocks until no tree is queued or being validated.
    static void WaitUntilIdle();
    // Number of validation passes started since the worker was made.
    static uint64_t PassCount();
};

// References must balance: the worker exists as long as some tree is alive, so an add without its
// release would keep the thread running after the last tree.
void AddThreadReference();
// Takes the tree that lets go, unlike AddThreadReference, because that tree may still be queued or
// under validation. It must not be freed while the worker can still reach its nodes.
void ReleaseThreadReference(TBaseBranchlyTree *tree);

// ---------------------------------------------------------------------------
// Painting

enum TBTInternalPaintOption : uint8_t {
    // The order matters, since a value's position is its bit in the set. The first five give 1 + 2
    // + 4 + 8 + 16 = 31, the default for window painting; poMainOnly (32) and poSelectedOnly (64)
    // stay out. Inserting a value before poGridLines would silently change that default.
    poColumnColor, poDrawFocusRect, poDrawSelection, poDrawDropMark, poGridLines, poMainOnly, poSelectedOnly
};
using TBTInternalPaintOptions = TSet<TBTInternalPaintOption, uint8_t>;
// What the window's paint handler asks for: bits 0 to 4.
inline constexpr TBTInternalPaintOptions DefaultPaintTreeOptions = TBTInternalPaintOptions::fromBits(31);

// ltNone has the value 0, and a vector value-initialises the elements it adds, so a TLineImage
// that has just been resized starts out with blank elements.
enum TBTLineType : uint8_t { ltNone, ltBottomRight, ltTopDown, ltTopDownRight, ltRight, ltTopRight, ltLeft, ltLeftBottom };
using TLineImage = std::vector<TBTLineType>;

// These values index TBTPaintInfo::ImageInfo, from iiNormal = 0 to iiOverlay = 3. A further kind
// needs a larger array there as well, or the new index would run past its end.
enum TBTImageInfoIndex : uint8_t { iiNormal, iiState, iiCheck, iiOverlay };

struct TBTImageInfo
{
    // -1 stands for no image. Test it before using Images, which is nil in a fresh record too.
    int Index = -1;
    bool Ghosted = false;
    int XPos = 0, YPos = 0;
    // Borrowed: the record does not delete the list, and the list has to outlive the paint step
    // that uses it.
    TCustomImageList *Images = nullptr;
};

// One painted cell: handed to every painting step and event.
struct TBTPaintInfo
{
    // Borrowed from the caller for the duration of painting. Handlers that receive this record
    // must not keep the pointer, as a QPainter ends with its paint pass.
    QPainter *Canvas = nullptr;
    TBTInternalPaintOptions PaintOptions;
    PBranchlyNode Node = nullptr;
    TColumnIndex Column = NoColumn;
    int Position = 0;
    TBTRect CellRect;
    TBTRect ContentRect;
    int NodeWidth = 0;
    TAlignment Alignment = taLeftJustify;
    bool RightToLeft = false;
    QPoint BrushOrigin;
    // One slot per TBTImageInfoIndex value. The slots start with Index -1, so a kind that was not
    // asked for counts as having no image.
    TBTImageInfo ImageInfo[4];
};

// ---------------------------------------------------------------------------
// Node enumerations: range-for over the nodes of a tree.

class TNodeEnumerator;

// Describes a walk without holding a position, so one enumeration can be looped over several times
// or copied freely. Which of the fields matter depends on Mode: Level belongs to the level walk,
// State to the checked walk, and Node to the walks that start from or stay below a given node.
struct TNodeEnumeration
{
    // emUnused8 holds the value 8, which keeps emVisible at 9 and the last mode, emVisibleNoInit,
    // at 12. Removing it would shift the four modes behind it.
    enum TMode : uint8_t {
        emAll, emChecked, emChild, emInitialized, emLeaf, emLevel, emNoInit, emSelected, emUnused8, emVisible,
        emVisibleChild, emVisibleChildNoInit, emVisibleNoInit
    };
    // Held as a plain uint8_t and not as TMode, so the compiler accepts numbers outside the
    // enumeration; code that fills it has to stay within 0 to 12.
    uint8_t Mode = emAll;
    TBaseBranchlyTree *Tree = nullptr;
    PBranchlyNode Node = nullptr;
    bool ConsiderChildrenAbove = false;
    int32_t Level = 0;
    // This default is unchecked, whereas CheckedNodes passes csCheckedNormal unless told
    // otherwise. An enumeration filled by hand therefore has to set the state itself.
    TCheckState State = csUncheckedNormal;
    bool IncludeFiltered = false;

    // The walk keeps no hidden cursor: a step is worked out from the node handed in. Const covers
    // the fields of this record but not the tree behind the pointer, so a step may still
    // initialise nodes.
    PBranchlyNode GetNext(PBranchlyNode previous) const;
    TNodeEnumerator GetEnumerator() const;
    TNodeEnumerator begin() const;
    TNodeEnumerator end() const;
};

// One pass over an enumeration. For nodes A and B a range-for runs like this: begin() steps to A,
// the test passes, the body runs, ++ steps to B, the body runs again, ++ finds nothing more, and
// the test ends the loop.
class TNodeEnumerator
{
public:
    TNodeEnumerator() = default;
    // Copies the enumeration, so it stays valid when the temporary returned by a call such as
    // Nodes() is gone. The current node is nil until the first MoveNext.
    explicit TNodeEnumerator(const TNodeEnumeration &enumeration) : m_enumeration(enumeration) {}
    // Has to clear m_canMoveNext once the walk is over. That flag is all the loop test looks at,
    // so leaving it set would keep a range-for running forever.
    bool MoveNext();
    PBranchlyNode Current() const { return m_current; }
    // Range-for protocol: the first step is taken by begin().
    PBranchlyNode operator*() const { return m_current; }
    TNodeEnumerator &operator++()
    {
        // The result is dropped here because the following != reads the same outcome from
        // m_canMoveNext.
        MoveNext();
        return *this;
    }
    // Ignores its argument: this asks whether a current node is left, not whether two positions
    // differ. It serves range-for, but algorithms that compare two arbitrary iterators would get
    // wrong answers from it.
    bool operator!=(const TNodeEnumerator &) const { return m_canMoveNext; }

private:
    TNodeEnumeration m_enumeration;
    // The place in the walk is this node pointer. The loop body must not free the node, because
    // the next step would then start from memory that is no longer valid.
    PBranchlyNode m_current = nullptr;
    // True from the start, so a default-constructed enumerator does not look finished by itself;
    // the loop ends through the left-hand enumerator's flag.
    bool m_canMoveNext = true;
};

// ---------------------------------------------------------------------------
// The tree

class TBaseBranchlyTree : public QAbstractScrollArea
{
public:
    // Creates a tree of class T and completes its construction (root node,
    // header, options), so that the class factories reach the subclass.
    template <class T, class... A>
    static T *Create(A &&...args)
    {
        // While a base constructor runs, virtual calls do not reach the overrides of T. The steps
        // that depend on factories therefore wait until new T has returned.
        T *tree = new T(std::forward<A>(args)...);
        tree->AfterConstruction();
        // Hands out a raw pointer. A parent widget passed among the arguments owns the tree as Qt
        // children are owned; without a parent the caller has to delete it.
        return tree;
    }

    // pixelsPerInch 0 takes the widget's logical DPI.
    explicit TBaseBranchlyTree(QWidget *parent = nullptr, int pixelsPerInch = 0);
    // Must be defined where TNodeAllocator is complete, since m_allocator is a unique_ptr to a
    // class that is merely declared in this header.
    ~TBaseBranchlyTree() override;

    // Second half of construction. An override has to call the base version before it touches the
    // root node, header or options, because those are put in place there, and a tree built without
    // Create needs this call made by hand.
    virtual void AfterConstruction();

    // -- events ------------------------------------------------------------
    using TNodeEvent = std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node)>;
    // Events start out empty, and calling an empty std::function throws std::bad_function_call, so
    // test an event before firing it. Handlers answer through their reference parameters: whatever
    // the reference holds on return is the answer, and a value left alone stays as the caller set
    // it.
    std::function<void(TBaseBranchlyTree *Sender, int &NodeDataSize)> OnGetNodeDataSize;
    // InitialStates is handed over by reference, so the handler can add states to the set it
    // receives and does not have to return a complete one.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode ParentNode, PBranchlyNode Node,
                       TBranchlyNodeInitStates &InitialStates)> OnInitNode;
    // The application answers with a number and not with nodes. This is what lets a branch stay
    // unmaterialised until somebody asks for its children.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, uint32_t &ChildCount)> OnInitChildren;
    TNodeEvent OnFreeNode;
    TNodeEvent OnResetNode;
    std::function<void(TBaseBranchlyTree *Sender, QPainter *TargetCanvas, PBranchlyNode Node, int &NodeHeight)> OnMeasureItem;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TChangeReason Reason)> OnStructureChange;
    TNodeEvent OnChange;
    std::function<void(TBaseBranchlyTree *Sender, TBranchlyTreeStates Enter, TBranchlyTreeStates Leave)> OnStateChange;
    std::function<void(TBaseBranchlyTree *Sender, TBTUpdateState State)> OnUpdating;
    std::function<void(TBaseBranchlyTree *Sender, TBTOperationKind OperationKind)> OnStartOperation;
    std::function<void(TBaseBranchlyTree *Sender, TBTOperationKind OperationKind)> OnEndOperation;
    // Sorting relies on Result being consistent: if A sorts before B and B before C, then A has to
    // sort before C, otherwise the final order is arbitrary. Leaving Result untouched keeps the
    // value it was given.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column,
                       int &Result)> OnCompareNodes;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, const QString &SearchText, int &Result)> OnIncrementalSearch;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, PBranchlyNode Target, bool &Allowed)> OnNodeCopying;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, PBranchlyNode Target, bool &Allowed)> OnNodeMoving;
    TNodeEvent OnNodeCopied;
    TNodeEvent OnNodeMoved;

    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, bool &Allowed)> OnExpanding;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, bool &Allowed)> OnCollapsing;
    TNodeEvent OnExpanded;
    TNodeEvent OnCollapsed;
    // Carries old and new values of both node and column, so a handler can refuse one particular
    // combination. It runs before the change; OnFocusChanged, without an Allowed flag, reports the
    // finished one.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode OldNode, PBranchlyNode NewNode, TColumnIndex OldColumn,
                       TColumnIndex NewColumn, bool &Allowed)> OnFocusChanging;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column)> OnFocusChanged;
    TNodeEvent OnAddToSelection;
    TNodeEvent OnRemoveFromSelection;
    // Also asked, with a nil Node, before a column's header check box changes.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TCheckState &NewState, bool &Allowed)> OnChecking;
    TNodeEvent OnChecked;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode OldNode, PBranchlyNode NewNode)> OnHotChange;
    std::function<void(TBaseBranchlyTree *Sender, const THitInfo &HitInfo)> OnNodeClick;
    std::function<void(TBaseBranchlyTree *Sender, const THitInfo &HitInfo)> OnNodeDblClick;
    // The key code and the shift state are references, so a handler may translate one key into
    // another as well as suppress it through DoDefault.
    std::function<void(TBaseBranchlyTree *Sender, uint16_t &CharCode, TShiftState &Shift, bool &DoDefault)> OnKeyAction;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, int &HelpContext)> OnGetHelpContext;
    std::function<void(TBaseBranchlyTree *Sender, int DeltaX, int DeltaY)> OnScroll;
    std::function<void(TBaseBranchlyTree *Sender, int Bar, bool Show)> OnShowScrollBar;

    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TBTImageKind Kind, TColumnIndex Column,
                       bool &Ghosted, int &ImageIndex)> OnGetImageIndex;
    // Differs from OnGetImageIndex by the reference to the list pointer: a handler can supply a
    // different image list for a single cell, and the index then counts within that list.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TBTImageKind Kind, TColumnIndex Column,
                       bool &Ghosted, int &ImageIndex, TCustomImageList *&ImageList)> OnGetImageIndexEx;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TBTImageKind Kind, TColumnIndex Column,
                       QString &ImageText)> OnGetImageText;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, bool &IsEmpty)> OnGetCellIsEmpty;
    // CellRect arrives by value and ContentRect by reference, so a handler can narrow the area
    // left for the content while its changes to the cell's own bounds have no effect outside.
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       TBTCellPaintMode CellPaintMode, TBTRect CellRect, TBTRect &ContentRect)> OnBeforeCellPaint;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       const TBTRect &CellRect)> OnAfterCellPaint;
    // Both the colour and the erase action are references: a handler that wants a different row
    // colour changes the first, and the second tells the caller what to do with it afterwards.
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, const TBTRect &ItemRect,
                       TBTColor &ItemColor, TItemEraseAction &EraseAction)> OnBeforeItemErase;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, const TBTRect &ItemRect)> OnAfterItemErase;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, const TBTRect &ItemRect,
                       bool &CustomDraw)> OnBeforeItemPaint;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, const TBTRect &ItemRect)> OnAfterItemPaint;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas)> OnBeforePaint;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas)> OnAfterPaint;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, const TBTRect &R, bool &Handled)> OnPaintBackground;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, int Level, int &PosX)> OnBeforeDrawTreeLine;

    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column,
                       TBTTooltipLineBreakStyle &LineBreakStyle, QString &HintText)> OnGetHint;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, TBTHintKind &Kind)> OnGetHintKind;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, TBTRect &R)> OnGetHintSize;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &HintCanvas, PBranchlyNode Node, TBTRect R, TColumnIndex Column)> OnDrawHint;
    std::function<void(TBaseBranchlyTree *Sender, TCursor &Cursor)> OnGetCursor;
    // Two answers in one call: a menu for this cell, and through AskParent whether the search may
    // go on to the parent nodes when there is none here.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, const QPoint &P,
                       bool &AskParent, QMenu *&PopupMenu)> OnGetPopupMenu;

    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, bool &Allowed)> OnDragAllowed;
    // Fires repeatedly while a drag moves over the tree, with State telling entering, moving and
    // leaving apart. Slow work in the handler would make the drag stutter.
    std::function<void(TBaseBranchlyTree *Sender, QObject *Source, TShiftState Shift, TDragState State, const QPoint &Pt,
                       TDropMode Mode, bool &Accept)> OnDragOver;
    std::function<void(TBaseBranchlyTree *Sender, QObject *Source, TShiftState Shift, const QPoint &Pt, TDropMode Mode)> OnDragDrop;
    std::function<void(TBaseBranchlyTree *Sender, QPoint P, PBranchlyNode Node, TColumnIndex Column, bool &Allowed)> OnCanSplitterResizeNode;
    // TrackPoint is a reference and P a copy. A handler that wants to limit the height changes the
    // first; changing the second is lost on return.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, TShiftState Shift,
                       QPoint &TrackPoint, QPoint P, bool &Allowed)> OnNodeHeightTracking;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, TShiftState Shift, QPoint P,
                       bool &Allowed)> OnNodeHeightDblClickResize;

    // Header events: the sender is the header.
    std::function<void(TBTHeader *Sender, const TBTHeaderHitInfo &HitInfo)> OnHeaderClick;
    std::function<void(TBTHeader *Sender, const TBTHeaderHitInfo &HitInfo)> OnHeaderDblClick;
    std::function<void(TBTHeader *Sender, Qt::MouseButton Button, TShiftState Shift, int X, int Y)> OnHeaderMouseDown;
    std::function<void(TBTHeader *Sender, Qt::MouseButton Button, TShiftState Shift, int X, int Y)> OnHeaderMouseUp;
    std::function<void(TBTHeader *Sender, TShiftState Shift, int X, int Y)> OnHeaderMouseMove;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, bool &Allowed)> OnHeaderDragging;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, int OldPosition)> OnHeaderDragged;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, const QPoint &DropPosition)> OnHeaderDraggedOut;
    std::function<void(TBTHeader *Sender, QPainter &HeaderCanvas, TBranchlyTreeColumn *Column, const TBTRect &R,
                       bool Hover, bool Pressed, TBTDropMarkMode DropMark)> OnHeaderDraw;
    // Elements can be written here but is const in OnAdvancedHeaderDraw, so the choice of what the
    // application draws is made in this event and the drawing event can just read it.
    std::function<void(TBTHeader *Sender, THeaderPaintInfo &PaintInfo, THeaderPaintElements &Elements)> OnHeaderDrawQueryElements;
    std::function<void(TBTHeader *Sender, THeaderPaintInfo &PaintInfo, const THeaderPaintElements &Elements)> OnAdvancedHeaderDraw;
    std::function<void(TBTHeader *Sender, TCursor &Cursor)> OnGetHeaderCursor;
    std::function<void(TBTHeader *Sender, TColumnIndex Column)> OnColumnResize;
    std::function<void(TBaseBranchlyTree *Sender, TColumnIndex Column, TShiftState Shift)> OnColumnClick;
    std::function<void(TBaseBranchlyTree *Sender, TColumnIndex Column, TShiftState Shift)> OnColumnDblClick;

    // Comes before measuring and can change which width is used; its partner
    // OnAfterGetMaxColumnWidth comes afterwards and can replace the result, for example to cap 900
    // at 400.
    std::function<void(TBTHeader *Sender, TColumnIndex Column, bool &UseBranchlyColumnWidth)> OnBeforeGetMaxColumnWidth;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, int &MaxWidth)> OnAfterGetMaxColumnWidth;
    // Header sizing events.
    std::function<void(TBTHeader *Sender, TBranchlyAutoFitType &AutoFitType)> OnBeforeAutoFitColumns;
    std::function<void(TBTHeader *Sender)> OnAfterAutoFitColumns;
    // Asked for a single column within the fitting of several. Allowed excludes just this column,
    // and AutoFitType can be changed for it as well.
    std::function<void(TBTHeader *Sender, TColumnIndex Column, TBranchlyAutoFitType &AutoFitType, bool &Allowed)> OnBeforeAutoFitColumn;
    std::function<void(TBTHeader *Sender, TColumnIndex Column)> OnAfterAutoFitColumn;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, QPoint P, bool &Allowed)> OnCanSplitterResizeColumn;
    std::function<void(TBTHeader *Sender, QPoint P, bool &Allowed)> OnCanSplitterResizeHeader;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, TShiftState Shift)> OnBeforeColumnWidthTracking;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, TShiftState Shift, QPoint &TrackPoint, QPoint P,
                       bool &Allowed)> OnColumnWidthTracking;
    std::function<void(TBTHeader *Sender, TColumnIndex Column)> OnAfterColumnWidthTracking;
    std::function<void(TBTHeader *Sender, TColumnIndex Column, TShiftState Shift, QPoint P, bool &Allowed)> OnColumnWidthDblClickResize;
    std::function<void(TBTHeader *Sender, TShiftState Shift)> OnBeforeHeaderHeightTracking;
    // Here the tracking point itself is the reference parameter, unlike in OnColumnWidthTracking,
    // where P is a copy and TrackPoint takes the changes.
    std::function<void(TBTHeader *Sender, QPoint &P, TShiftState Shift, bool &Allowed)> OnHeaderHeightTracking;
    std::function<void(TBTHeader *Sender)> OnAfterHeaderHeightTracking;
    std::function<void(TBTHeader *Sender, QPoint &P, TShiftState Shift, bool &Allowed)> OnHeaderHeightDblClickResize;
    std::function<void(TBaseBranchlyTree *Sender, TColumnIndex Column, QPoint P, QMenu *&PopupMenu)> OnGetHeaderPopupMenu;

    std::function<void(TBaseBranchlyTree *Sender)> OnMouseEnter;
    std::function<void(TBaseBranchlyTree *Sender)> OnMouseLeave;

    // -- node record and structure ----------------------------------------
    uint32_t AllocateInternalDataArea(uint32_t size);
    PBranchlyNode MakeNewNode();
    // With relative set, value is a difference and not the new total: going from 1 to 4 absolutely
    // equals adding 3 relatively. The parameter is signed, so removals can pass a negative
    // difference. Ancestors include this node in their own totals, so a changed total has to be
    // carried up to the root or the counts drift apart.
    virtual void AdjustTotalCount(PBranchlyNode node, int value, bool relative = false);
    // Follows the same absolute or relative convention as AdjustTotalCount. Positions are derived
    // from these heights, so a wrong total shifts the rows behind it and leaves cached tops stale.
    virtual void AdjustTotalHeight(PBranchlyNode node, int value, bool relative = false);
    int CompareNodePositions(PBranchlyNode node1, PBranchlyNode node2, bool considerChildrenAbove = false) const;
    virtual void InitNode(PBranchlyNode node);
    virtual void InitChildren(PBranchlyNode node);
    virtual void InternalConnectNode(PBranchlyNode node, PBranchlyNode destination, TBTNodeAttachMode mode);
    // Counterpart of InternalConnectNode; a move is a disconnect followed by a connect. Passing
    // reindex as false leaves the following siblings with their old numbers, which is worthwhile
    // when several siblings go at once, but the caller must renumber them before their indices are
    // read.
    virtual void InternalDisconnectNode(PBranchlyNode node, bool keepFocus, bool reindex = true);
    virtual void DetermineHiddenChildrenFlag(PBranchlyNode node);
    virtual void DetermineHiddenChildrenFlagAllNodes();
    virtual uint32_t CountVisibleChildren(PBranchlyNode node) const;
    virtual int CountLevelDifference(PBranchlyNode node1, PBranchlyNode node2) const;
    virtual void ValidateNodeDataSize(int &size);

    PBranchlyNode RootNode() const { return m_root; }
    // A pure pointer comparison. Before the root has been created m_root is nil, so
    // IsRoot(nullptr) is true then and false afterwards.
    bool IsRoot(PBranchlyNode node) const { return node == m_root; }
    // The user data of a node; nil without user data. Marks the node so that
    // OnFreeNode runs for it.
    void *GetNodeData(PBranchlyNode node);
    template <class T>
    T *GetNodeData(PBranchlyNode node) { return static_cast<T *>(GetNodeData(node)); }
    uint32_t GetNodeLevel(PBranchlyNode node) const;
    bool HasAsParent(PBranchlyNode node, PBranchlyNode potentialParent) const;
    bool IsEffectivelyFiltered(PBranchlyNode node) const;
    bool IsEffectivelyVisible(PBranchlyNode node) const;
    bool FullyVisible(PBranchlyNode node) const;
    PBranchlyNode GetVisibleParent(PBranchlyNode node, bool includeFiltered = false) const;

    // Walks without initialising.
    PBranchlyNode GetFirstNoInit(bool considerChildrenAbove = true) const;
    // The members of this family are const and leave nodes uninitialised, so they suit counting,
    // layout and cleanup. A node they return may still lack the states its application would give
    // it.
    PBranchlyNode GetNextNoInit(PBranchlyNode node, bool considerChildrenAbove = true) const;
    PBranchlyNode GetFirstVisibleNoInit(PBranchlyNode node = nullptr, bool considerChildrenAbove = true,
                                        bool includeFiltered = false) const;
    PBranchlyNode GetNextVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove = true) const;
    // The default for considerChildrenAbove is false here but true in GetNextNoInit. Code that
    // steps both ways has to pass the same value explicitly, or the two directions may follow
    // different orders.
    PBranchlyNode GetPreviousNoInit(PBranchlyNode node, bool considerChildrenAbove = false) const;
    PBranchlyNode GetPreviousVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove = true) const;
    PBranchlyNode GetLastNoInit(PBranchlyNode node = nullptr, bool considerChildrenAbove = true) const;
    PBranchlyNode GetLastChildNoInit(PBranchlyNode node) const;
    PBranchlyNode GetLastVisibleNoInit(PBranchlyNode node = nullptr, bool considerChildrenAbove = true,
                                       bool includeFiltered = false) const;
    PBranchlyNode GetNextVisibleSiblingNoInit(PBranchlyNode node, bool includeFiltered = false) const;
    PBranchlyNode GetPreviousVisibleSiblingNoInit(PBranchlyNode node, bool includeFiltered = false) const;
    PBranchlyNode GetFirstVisibleChildNoInit(PBranchlyNode node, bool includeFiltered = false) const;
    PBranchlyNode GetFirstInitialized(bool considerChildrenAbove = false) const;
    PBranchlyNode GetNextInitialized(PBranchlyNode node, bool considerChildrenAbove = false) const;

    // Walks that initialise what they return or step onto.
    PBranchlyNode GetFirst(bool considerChildrenAbove = false);
    PBranchlyNode GetNext(PBranchlyNode node, bool considerChildrenAbove = false);
    PBranchlyNode GetPrevious(PBranchlyNode node, bool considerChildrenAbove = false);
    // Defaults to considering children above, whereas GetFirst, GetNext and GetPrevious default to
    // false. Pass the argument when combining them in one walk.
    PBranchlyNode GetLast(PBranchlyNode node = nullptr, bool considerChildrenAbove = true);
    PBranchlyNode GetFirstChild(PBranchlyNode node);
    PBranchlyNode GetLastChild(PBranchlyNode node);
    PBranchlyNode GetNextSibling(PBranchlyNode node);
    PBranchlyNode GetPreviousSibling(PBranchlyNode node);
    PBranchlyNode GetNextVisibleSibling(PBranchlyNode node, bool includeFiltered = false);
    PBranchlyNode GetPreviousVisibleSibling(PBranchlyNode node, bool includeFiltered = false);
    PBranchlyNode GetFirstVisibleChild(PBranchlyNode node, bool includeFiltered = false);
    PBranchlyNode GetFirstVisible(PBranchlyNode node = nullptr, bool considerChildrenAbove = true,
                                  bool includeFiltered = false);
    PBranchlyNode GetNextVisible(PBranchlyNode node, bool considerChildrenAbove = true);
    PBranchlyNode GetPreviousVisible(PBranchlyNode node, bool considerChildrenAbove = true);
    PBranchlyNode GetLastVisible(PBranchlyNode node = nullptr, bool considerChildrenAbove = true,
                                 bool includeFiltered = false);
    PBranchlyNode GetFirstLeaf();
    PBranchlyNode GetNextLeaf(PBranchlyNode node);
    PBranchlyNode GetFirstLevel(uint32_t level);
    PBranchlyNode GetNextLevel(PBranchlyNode node, uint32_t level);
    PBranchlyNode GetFirstChecked(TCheckState state = csCheckedNormal, bool considerChildrenAbove = false);
    // The match is against one exact state, csCheckedNormal by default, so nodes that are mixed or
    // have their box pressed are passed over unless that state is asked for.
    PBranchlyNode GetNextChecked(PBranchlyNode node, TCheckState state = csCheckedNormal,
                                 bool considerChildrenAbove = false);
    PBranchlyNode GetFirstSelected(bool considerChildrenAbove = false);
    PBranchlyNode GetNextSelected(PBranchlyNode node, bool considerChildrenAbove = false);
    // The selected nodes in tree order; with resolve, without the selected
    // descendants of selected nodes.
    std::vector<PBranchlyNode> GetSortedSelection(bool resolve);

    // Enumerations for range-for.
    TNodeEnumeration Nodes(bool considerChildrenAbove = false);
    TNodeEnumeration CheckedNodes(TCheckState state = csCheckedNormal, bool considerChildrenAbove = false);
    TNodeEnumeration ChildNodes(PBranchlyNode node);
    TNodeEnumeration InitializedNodes(bool considerChildrenAbove = false);
    TNodeEnumeration LeafNodes();
    TNodeEnumeration LevelNodes(uint32_t level);
    TNodeEnumeration NoInitNodes(bool considerChildrenAbove = false);
    TNodeEnumeration SelectedNodes(bool considerChildrenAbove = false);
    TNodeEnumeration VisibleNodes(PBranchlyNode node = nullptr, bool considerChildrenAbove = true,
                                  bool includeFiltered = false);
    TNodeEnumeration VisibleChildNodes(PBranchlyNode node, bool includeFiltered = false);
    TNodeEnumeration VisibleChildNoInitNodes(PBranchlyNode node, bool includeFiltered = false);
    TNodeEnumeration VisibleNoInitNodes(PBranchlyNode node = nullptr, bool considerChildrenAbove = true,
                                        bool includeFiltered = false);

    // Per-node properties.
    uint32_t GetChildCount(PBranchlyNode node) const;
    void SetChildCount(PBranchlyNode node, uint32_t count);
    bool GetExpanded(PBranchlyNode node) const;
    void SetExpanded(PBranchlyNode node, bool value);
    bool GetHasChildren(PBranchlyNode node) const;
    void SetHasChildren(PBranchlyNode node, bool value);
    TCheckState GetCheckState(PBranchlyNode node) const;
    void SetCheckState(PBranchlyNode node, TCheckState value);
    TCheckType GetCheckType(PBranchlyNode node) const;
    void SetCheckType(PBranchlyNode node, TCheckType value);
    bool GetSelected(PBranchlyNode node) const;
    void SetSelected(PBranchlyNode node, bool value);
    bool GetFiltered(PBranchlyNode node) const;
    void SetFiltered(PBranchlyNode node, bool value);
    bool GetDisabled(PBranchlyNode node) const;
    void SetDisabled(PBranchlyNode node, bool value);
    bool GetVisible(PBranchlyNode node) const;
    void SetVisible(PBranchlyNode node, bool value);
    int GetNodeHeight(PBranchlyNode node);
    void SetNodeHeight(PBranchlyNode node, int value);
    PBranchlyNode GetNodeParent(PBranchlyNode node) const;

    // Structure operations.
    virtual void BeginUpdate();
    // Updates nest through m_updateCount: after two BeginUpdate calls, one EndUpdate leaves the
    // count at 1 and the update still open. Every path out of the bracket, early returns and
    // exceptions included, has to reach its EndUpdate, or the tree stays in update mode.
    virtual void EndUpdate();
    virtual PBranchlyNode AddChild(PBranchlyNode parent, void *userData = nullptr);
    PBranchlyNode InsertNode(PBranchlyNode node, TBTNodeAttachMode mode, void *userData = nullptr);
    void DeleteChildren(PBranchlyNode node, bool resetHasChildren = false);
    // The node pointer is dead after this call, as are pointers to its descendants. Fetch the next
    // node before deleting when looping over siblings.
    void DeleteNode(PBranchlyNode node, bool reindex = true);
    virtual void Clear();
    void ToggleNode(PBranchlyNode node);
    virtual void ReinitNode(PBranchlyNode node, bool recursive);
    virtual void ReinitChildren(PBranchlyNode node, bool recursive);
    virtual void ResetNode(PBranchlyNode node);
    virtual void MeasureItemHeight(QPainter *canvas, PBranchlyNode node);
    // With doInit the nodes are initialised first, so that the comparison sees application data.
    // Passing false saves that cost but suits nothing but nodes whose data is already there.
    virtual void Sort(PBranchlyNode node, TColumnIndex column, TSortDirection direction, bool doInit = true);
    virtual void SortTree(TColumnIndex column, TSortDirection direction, bool doInit = true);
    virtual void FullExpand(PBranchlyNode node = nullptr);
    virtual void FullCollapse(PBranchlyNode node = nullptr);
    virtual void DeleteSelectedNodes();
    void InitRecursive(PBranchlyNode node = nullptr, bool recursive = true);
    uint32_t GetRootNodeCount() const;
    void SetRootNodeCount(uint32_t value);
    uint32_t GetUpdateCount() const { return m_updateCount; }
    uint32_t GetVisibleCount() const { return m_visibleCount; }
    uint32_t GetTotalCount() const;

    // Selection. The array is sorted by node address; entries removed inside
    // an update stay marked until the update ends.
    virtual bool AddToSelection(PBranchlyNode node);
    // The count is separate from the vector's size because a buffer can be larger than its filled
    // part, as with the temporary node cache. Entries from count onwards must not be read.
    virtual void AddToSelectionArray(const std::vector<PBranchlyNode> &nodes, int count, bool forceInsert = false);
    // Takes the vector by value, so the method can sort and thin out its own copy while the
    // caller's list keeps its order.
    virtual bool InternalAddToSelection(std::vector<PBranchlyNode> nodes, int count, bool forceInsert);
    virtual void InternalRemoveFromSelection(PBranchlyNode node);
    virtual void RemoveFromSelection(PBranchlyNode node);
    void ClearSelection();
    virtual void InternalClearSelection();
    void InternalCacheNode(PBranchlyNode node);
    void ClearTempCache();
    // Depends on the array being in ascending address order; adding a node at the wrong place
    // makes later searches miss it. The default bounds of -1 stand for the whole array, other
    // values narrow the search to a part of it.
    bool FindNodeInSelection(PBranchlyNode node, int &index, int lowBound = -1, int highBound = -1) const;
    // Drops the entries marked for removal.
    void PackArray();
    // Use this and not the size of m_selection: during an update the array may still hold entries
    // that are marked as removed, until PackArray drops them.
    int GetSelectionCount() const { return m_selectionCount; }
    bool GetSelectionLocked() const { return m_selectionLocked; }
    // Just stores the flag. The nodes already selected stay selected; what is blocked is decided
    // where the flag is read.
    void SetSelectionLocked(bool value) { m_selectionLocked = value; }
    PBranchlyNode GetRangeAnchor() const { return m_rangeAnchor; }
    virtual void ResetRangeAnchor();
    virtual void EnsureNodeSelected();
    virtual void EnsureNodeFocused();
    void SelectAll(bool visibleOnly);
    virtual void SelectNodes(PBranchlyNode startNode, PBranchlyNode endNode, bool addOnly);
    virtual void UnselectNodes(PBranchlyNode startNode, PBranchlyNode endNode);
    virtual void ToggleSelection(PBranchlyNode startNode, PBranchlyNode endNode);
    virtual void SetNextNodeToSelect(PBranchlyNode node);
    PBranchlyNode GetNextNodeToSelect() const { return m_nextNodeToSelect; }
    // Moves both in one step, which fits OnFocusChanging with its pairs of old and new values;
    // setting node and column one after the other passes through an intermediate combination.
    virtual void SetFocusedNodeAndColumn(PBranchlyNode node, TColumnIndex column);

    // -- geometry and hit testing --------------------------------------------
    // The node whose row holds the client point (x, y); nil below the last row.
    PBranchlyNode GetNodeAt(int x, int y);
    // Gives the row's top along with the node, sparing the caller a second search for it. Check
    // the returned node first; without a row there is no top that could be used.
    PBranchlyNode GetNodeAt(int x, int y, bool relative, int &nodeTop);
    virtual void GetHitTestInfoAt(int x, int y, bool relative, THitInfo &hitInfo);
    bool ScrollIntoView(TColumnIndex column, bool center);
    void InvalidateColumn(TColumnIndex column);
    void RepaintNode(PBranchlyNode node);
    // Horizontal scroll offset as the content sees it.
    int GetEffectiveOffsetX() const { return m_effectiveOffsetX; }
    int GetClientWidth() const;
    int GetClientHeight() const;
    // Height of the header row when shown, else 0.
    int HeaderHeightShown() const;

    // -- row decorations and painting ---------------------------------------
    uint32_t GetRootIndex(PBranchlyNode node);
    int DetermineLineImage(PBranchlyNode node, TLineImage &lineImage);
    int ComputeRTLOffset(bool excludeScrollBar = false);
    void AdjustImageBorder(TCustomImageList *images, bool rightToLeft, int vAlign, TBTRect &r,
                           TBTImageInfo &imageInfo, int imageWidth, int imageHeight);
    // Calls callback(step, stepSize, data) over duration milliseconds.
    using TBTAnimationCallback = std::function<bool(int step, int stepSize, void *data)>;
    void Animate(uint32_t steps, uint32_t duration, const TBTAnimationCallback &callback, void *data);
    // Clock of the animation (milliseconds); replaceable for tests.
    std::function<int64_t()> AnimationClock;
    virtual void PaintTree(QPainter &targetCanvas, const TBTRect &window, QPoint target,
                           TBTInternalPaintOptions paintOptions);
    virtual int GetMaxColumnWidth(TColumnIndex column, bool useBranchlyColumnWidth = false);
    // Vertical anchor of the decorations of a row of the given height.
    int NodeVerticalAnchor(PBranchlyNode node, int rowHeight, bool withImages);
    virtual void PaintItemBackground(TBTPaintInfo &paintInfo, const TBTRect &rowRect);
    virtual void PrepareCell(TBTPaintInfo &paintInfo, int windowOrgX, int maxWidth);
    virtual void PaintTreeLines(const TBTPaintInfo &paintInfo, int vAlignment, int indentSize,
                                const TLineImage &lineImage);
    virtual void PaintNodeButton(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const TBTRect &r,
                                 int buttonX, int buttonY, bool rightToLeft);
    virtual void PaintCheckImage(QPainter &canvas, const TBTImageInfo &imageInfo, bool selected);
    virtual void PaintImage(TBTPaintInfo &paintInfo, TBTImageInfoIndex imageInfoIndex, bool doOverlay);
    virtual void PaintSelectionRectangle(QPainter &canvas, int windowOrgX, const TBTRect &selectionRect,
                                         const TBTRect &targetRect);
    // One tree-line element Indent pixels wide at x, anchored at y.
    void DrawLineImageElement(const TBTPaintInfo &paintInfo, int x, int y, int h, int vAlign, TBTLineType style,
                              bool reverse);
    void DrawDottedHLine(const TBTPaintInfo &paintInfo, int left, int right, int top);
    void DrawDottedVLine(const TBTPaintInfo &paintInfo, int top, int bottom, int left);
    // Check image index of a node (-1 for none).
    int GetCheckImage(PBranchlyNode node);
    // Rubber band in tree coordinates; empty when none is drawn.
    TBTRect GetSelectionRect() const { return m_newSelRect; }
    // Stores the rectangle as given, without ordering its corners or repainting. A band dragged up
    // or to the left can have its edges the other way round.
    void SetSelectionRect(const TBTRect &r) { m_newSelRect = r; }
    // Whether the tree paints as focused; replaceable for tests.
    bool IsTreeFocused() const;
    // An int and not a bool, because the field starts at -1, which leaves 0 and 1 free to force
    // either answer.
    void SetFocusOverride(int value) { m_focusOverride = value; }
    // Dotted rectangle in black and white.
    void DrawFocusRect(QPainter &canvas, const TBTRect &r);
    // Selection bar rounded by SelectionCurveRadius.
    void PaintSelectionBar(QPainter &canvas, const TBTRect &r, TBTColor brush, TBTColor border);

    // -- position cache and validation ----------------------------------------
    virtual void ValidateCache();
    // Needed before nodes are freed or relinked: a pass on the worker thread follows node
    // pointers, and changing the links under it would send it through freed memory.
    void InterruptValidation();
    void InvalidateCache();
    // An override has to be fit for the worker thread: no widget calls, since Qt widgets belong to
    // the GUI thread, and a regular look at IsValidationStopped so that a structure change does
    // not wait for the whole pass.
    virtual bool DoValidateCache();
    // The way for a validation pass to change states that the GUI thread owns. The generation
    // passed in marks the pass: a change sent with 5 is outdated once the tree has moved on to 6
    // and must not alter states that belong to the newer pass.
    void ChangeTreeStatesAsync(TBranchlyTreeStates enter, TBranchlyTreeStates leave, uint64_t generation);
    bool IsValidationStopped() const;
    // A reference to the live cache and not a copy. The next rebuild may change or reallocate it,
    // so don't hold on to it or to iterators while validation can run.
    const std::vector<TPositionCacheEntry> &PositionCache() const { return m_positionCache; }
    // The last cache entry at or above a position / at or before a node; false
    // when the position (node) lies before the first entry.
    bool FindInPositionCache(uint32_t position, PBranchlyNode &node, uint32_t &top) const;
    // Finds the starting point for locating a node's top: from the returned entry, add the heights
    // of the visible rows up to the target. Without a usable entry the walk has to begin at the
    // first row.
    bool FindInPositionCache(PBranchlyNode target, PBranchlyNode &node, uint32_t &top) const;
    // The node whose row contains the tree position y (0 = top of the first
    // row), and the top of that row; nil below the last row.
    PBranchlyNode GetNodeAtPosition(uint32_t y, uint32_t *nodeTop = nullptr) const;

    // -- states and dispatchers ----------------------------------------------
    TBranchlyTreeStates TreeStates() const;
    // TreeStates returns a copy, so this is a snapshot. Two HasState calls in a row may see
    // different moments; to test a combination, take one copy and test that.
    bool HasState(TBranchlyTreeState s) const { return TreeStates().contains(s); }
    // The empty default for leave means that a single argument adds states and removes none. To
    // end a state, pass an empty first set and name the state in the second.
    virtual void DoStateChange(TBranchlyTreeStates enter, TBranchlyTreeStates leave = {});

    // Reports a change that may be delivered later: the change timer can hold it back, with
    // m_lastChangedNode keeping the node meanwhile. DoChange is the step that belongs to the event
    // itself, so code that wants the delay respected calls this method.
    virtual void Change(PBranchlyNode node);
    virtual void StructureChange(PBranchlyNode node, TChangeReason reason);
    virtual void AdviseChangeEvent(bool structureChange, PBranchlyNode node, TChangeReason reason);
    virtual void DoChange(PBranchlyNode node);
    virtual void DoStructureChange(PBranchlyNode node, TChangeReason reason);
    // The new state is a reference that a handler may replace. When the answer is true, the caller
    // has to apply the value found afterwards and not the one it asked with.
    virtual bool DoChecking(PBranchlyNode node, TCheckState &newState);
    virtual void DoCheckClick(PBranchlyNode node, TCheckState newState);
    virtual void DoChecked(PBranchlyNode node);
    virtual void DoCollapsed(PBranchlyNode node);
    virtual bool DoCollapsing(PBranchlyNode node);
    virtual void DoExpanded(PBranchlyNode node);
    virtual bool DoExpanding(PBranchlyNode node);
    virtual bool DoNodeCopying(PBranchlyNode node, PBranchlyNode newParent);
    virtual void DoNodeCopied(PBranchlyNode node);
    virtual bool DoNodeMoving(PBranchlyNode node, PBranchlyNode newParent);
    virtual void DoNodeMoved(PBranchlyNode node);
    virtual bool DoKeyAction(uint16_t &charCode, TShiftState &shift);
    virtual int DoCompare(PBranchlyNode node1, PBranchlyNode node2, TColumnIndex column);
    virtual int DoIncrementalSearch(PBranchlyNode node, const QString &text);
    virtual bool DoInitChildren(PBranchlyNode node, uint32_t &childCount);
    virtual void DoInitNode(PBranchlyNode parent, PBranchlyNode node, TBranchlyNodeInitStates &initStates);
    virtual void DoFreeNode(PBranchlyNode node);
    virtual void DoReset(PBranchlyNode node);
    virtual int DoMeasureItem(QPainter *targetCanvas, PBranchlyNode node, int nodeHeight);
    virtual void DoUpdating(TBTUpdateState state);
    virtual void DoStartOperation(TBTOperationKind operationKind);
    virtual void DoEndOperation(TBTOperationKind operationKind);
    void StartOperation(TBTOperationKind operationKind);
    void EndOperation(TBTOperationKind operationKind);
    void CancelOperation();
    // The counter comes first so that a cancel flag left over from an earlier operation has no
    // effect: with a count of 0 the answer is false even if the flag is set. Long loops poll this
    // between StartOperation and EndOperation.
    bool OperationCanceled() const { return m_operationCount > 0 && m_operationCanceled; }
    virtual void DoScroll(int deltaX, int deltaY);
    virtual void DoShowScrollBar(int bar, bool show);
    virtual bool DoFocusChanging(PBranchlyNode oldNode, PBranchlyNode newNode, TColumnIndex oldColumn,
                                 TColumnIndex newColumn);
    virtual void DoFocusChange(PBranchlyNode node, TColumnIndex column);
    virtual void DoFocusNode(PBranchlyNode node, bool ask);
    virtual void DoAddToSelection(PBranchlyNode node);
    virtual void DoRemoveFromSelection(PBranchlyNode node);
    virtual void DoHotChange(PBranchlyNode oldNode, PBranchlyNode newNode);
    virtual void DoNodeClick(const THitInfo &hitInfo);
    virtual void DoNodeDblClick(const THitInfo &hitInfo);
    virtual TCustomImageList *DoGetImageIndex(PBranchlyNode node, TBTImageKind kind, TColumnIndex column,
                                              bool &ghosted, int &index);
    virtual QString DoGetImageText(PBranchlyNode node, TBTImageKind kind, TColumnIndex column);
    virtual bool ColumnIsEmpty(PBranchlyNode node, TColumnIndex column);
    virtual QMenu *DoGetPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position);
    virtual void DoGetCursor(TCursor &cursor);
    virtual void DoGetHeaderCursor(TCursor &cursor);
    virtual QString DoGetNodeHint(PBranchlyNode node, TColumnIndex column, TBTTooltipLineBreakStyle &lineBreakStyle);
    virtual QString DoGetNodeTooltip(PBranchlyNode node, TColumnIndex column, TBTTooltipLineBreakStyle &lineBreakStyle);
    virtual int DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas = nullptr);
    virtual int DoGetNodeExtraWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas = nullptr);
    virtual void DoGetHintSize(PBranchlyNode node, TColumnIndex column, TBTRect &r);
    // The starting value before OnGetHintKind is asked; the owner-drawn tree overrides it, because
    // it has no cell text to show.
    virtual TBTHintKind GetDefaultHintKind() const { return hkText; }
    virtual void DoDrawHint(QPainter &canvas, PBranchlyNode node, TBTRect r, TColumnIndex column);
    virtual bool DoDragAllowed(PBranchlyNode node, TColumnIndex column);
    virtual bool DoDragOver(QObject *source, TShiftState shift, TDragState state, QPoint pt, TDropMode mode);
    virtual void DoDragDrop(QObject *source, TShiftState shift, QPoint pt, TDropMode mode);
    virtual bool DoCanSplitterResizeNode(QPoint p, PBranchlyNode node, TColumnIndex column);
    virtual bool DoNodeHeightTracking(PBranchlyNode node, TColumnIndex column, TShiftState shift, QPoint &trackPoint, QPoint p);
    virtual bool DoNodeHeightDblClickResize(PBranchlyNode node, TColumnIndex column, TShiftState shift, QPoint p);
    virtual bool DoPaintBackground(QPainter &canvas, const TBTRect &r);
    virtual void DoBeforePaint(QPainter &canvas);
    virtual void DoAfterPaint(QPainter &canvas);
    virtual void DoBeforeCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column,
                                   TBTCellPaintMode cellPaintMode, TBTRect cellRect, TBTRect &contentRect);
    virtual void DoAfterCellPaint(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const TBTRect &cellRect);
    virtual void DoBeforeItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect, TBTColor &color,
                                   TItemEraseAction &eraseAction);
    virtual void DoAfterItemErase(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect);
    virtual bool DoBeforeItemPaint(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect);
    virtual void DoAfterItemPaint(QPainter &canvas, PBranchlyNode node, const TBTRect &itemRect);
    virtual void DoBeforeDrawLineImage(PBranchlyNode node, int level, int &posX);
    // Empty in the base class, which therefore paints rows without cell content; the string tree
    // and the draw tree each fill it in.
    virtual void DoPaintNode(TBTPaintInfo &paintInfo) {}
    virtual void MainColumnChanged() {}
    // Lets a cell spread over empty neighbours: an override widens the cell rectangle and sets
    // nextNonEmpty to the column where the row continues. The string tree overrides this together
    // with ColumnIsEmpty, and the two must agree on what empty means.
    virtual void AdjustPaintCellRect(TBTPaintInfo &paintInfo, TColumnIndex &nextNonEmpty) {}
    virtual bool DoRenderData() { return false; }
    virtual void DoPaintDropMark(QPainter &canvas, PBranchlyNode node, const TBTRect &r, TDropMode mode);
    virtual void DoPaintHeaderDropMark(QPainter &canvas, const TBTRect &r, TBTDropMarkMode mode);
    virtual void DoColumnClick(TColumnIndex column, TShiftState shift);
    virtual void DoColumnDblClick(TColumnIndex column, TShiftState shift);
    virtual void DoColumnResize(TColumnIndex column);
    virtual void DoHeaderClick(const TBTHeaderHitInfo &hitInfo);
    virtual void DoHeaderDblClick(const TBTHeaderHitInfo &hitInfo);
    virtual void DoHeaderMouseDown(Qt::MouseButton button, TShiftState shift, int x, int y);
    virtual void DoHeaderMouseUp(Qt::MouseButton button, TShiftState shift, int x, int y);
    virtual void DoHeaderMouseMove(TShiftState shift, int x, int y);
    virtual bool DoHeaderDragging(TColumnIndex column);
    virtual void DoHeaderDragged(TColumnIndex column, int oldPosition);
    virtual void DoHeaderDraggedOut(TColumnIndex column, QPoint dropPosition);
    virtual void DoHeaderDraw(QPainter &canvas, TBranchlyTreeColumn *column, const TBTRect &r, bool hover, bool pressed,
                              TBTDropMarkMode dropMark);
    virtual void DoHeaderDrawQueryElements(THeaderPaintInfo &paintInfo, THeaderPaintElements &elements);
    virtual void DoAdvancedHeaderDraw(THeaderPaintInfo &paintInfo, const THeaderPaintElements &elements);
    virtual void DoMouseEnter();
    virtual void DoMouseLeave();
    // Cell content margins: type 0 the sums, 1 left/top, 2 right/bottom.
    virtual QPoint DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType = 0,
                                          QPainter *canvas = nullptr);
    // Row rectangle of a node and column; filled by the navigation code.
    virtual TBTRect GetDisplayRect(PBranchlyNode node, TColumnIndex column, bool textOnly, bool unclipped = false,
                                   bool applyCellContentMargin = false);

    // Class factories: create the objects the tree owns.
    virtual std::unique_ptr<TCustomBranchlyTreeOptions> GetOptionsClass();
    // The returned unique_ptr passes ownership to the tree, which keeps the header until its own
    // destruction. An override must not hand out an object that somebody else deletes.
    virtual std::unique_ptr<TBTHeader> GetHeaderClass();
    virtual std::unique_ptr<TBranchlyTreeColumn> GetColumnClass();
    // Returns a plain pointer, unlike the factories above, and m_hintWindow is a plain pointer
    // too, so no smart pointer deletes this window for the tree.
    virtual TBranchlyTreeHintWindow *GetHintWindowClass();

    // Shared check-box image lists; nil for ckSystem.
    static TCheckImageList *GetCheckImageListFor(TCheckImageKind kind);

    // Expand button size: 13 scaled, always odd.
    virtual int GetNodeButtonSize() const;
    void SetUpdateState(bool updating);
    virtual void UpdateScrollBars(bool doRepaint);
    virtual bool ScrollIntoView(PBranchlyNode node, bool center, bool horizontally = false);
    // The node whose row holds the top (bottom) pixel row of the client area;
    // nil where no row is. Setting one opens its collapsed ancestors and
    // scrolls so that its row starts right below the header (ends at the
    // bottom edge), as far as the content allows.
    PBranchlyNode GetTopNode();
    void SetTopNode(PBranchlyNode node);
    PBranchlyNode GetBottomNode();
    void SetBottomNode(PBranchlyNode node);
    virtual void InvalidateToBottom(PBranchlyNode node);
    virtual TBTRect InvalidateNode(PBranchlyNode node);
    void Invalidate();

    // -- tree properties -----------------------------------------------------
    TCustomBranchlyTreeOptions &GetTreeOptions() const { return *m_options; }
    // Copies the values into the existing options object and does not replace it, so references
    // obtained from GetTreeOptions stay valid. The getter dereferences without a check, which is
    // why the options have to exist before either is used.
    void SetTreeOptions(const TCustomBranchlyTreeOptions &value) { value.AssignTo(*m_options); }
    TBTColors &GetColors() const { return *m_colors; }
    void SetColors(const TBTColors &value) { m_colors->Assign(value); }
    TScrollBarOptions &GetScrollBarOptions() const { return *m_scrollBarOptions; }
    void SetScrollBarOptions(const TScrollBarOptions &value) { m_scrollBarOptions->Assign(value); }
    TBTHeader &GetHeader() const { return *m_header; }
    void SetHeader(const TBTHeader &value) { m_header->Assign(value); }
    TTreeRenderer &GetRenderer() const { return *m_renderer; }

    int GetNodeDataSize() const { return m_nodeDataSize; }
    void SetNodeDataSize(int value);
    uint32_t GetTotalInternalDataSize() const { return m_totalInternalDataSize; }
    uint32_t GetDefaultNodeHeight() const { return m_defaultNodeHeight; }
    void SetDefaultNodeHeight(uint32_t value);
    TAlignment GetAlignment() const { return m_alignment; }
    void SetAlignment(TAlignment value);
    uint32_t GetAnimationDuration() const { return m_animationDuration; }
    void SetAnimationDuration(uint32_t value);
    uint32_t GetAutoExpandDelay() const { return m_autoExpandDelay; }
    // Stores and nothing more: no range check and no repaint. That is enough for values that are
    // looked up when next needed; settings that affect layout or appearance have setters with a
    // body elsewhere.
    void SetAutoExpandDelay(uint32_t value) { m_autoExpandDelay = value; }
    uint32_t GetAutoScrollDelay() const { return m_autoScrollDelay; }
    void SetAutoScrollDelay(uint32_t value) { m_autoScrollDelay = value; }
    uint16_t GetAutoScrollInterval() const { return m_autoScrollInterval; }
    void SetAutoScrollInterval(uint16_t value) { m_autoScrollInterval = value; }
    uint32_t GetBottomSpace() const { return m_bottomSpace; }
    void SetBottomSpace(uint32_t value);
    TBTButtonStyle GetButtonStyle() const { return m_buttonStyle; }
    void SetButtonStyle(TBTButtonStyle value);
    uint32_t GetChangeDelay() const { return m_changeDelay; }
    void SetChangeDelay(uint32_t value) { m_changeDelay = value; }
    TCheckImageKind GetCheckImageKind() const { return m_checkImageKind; }
    void SetCheckImageKind(TCheckImageKind value);
    // Nil is a normal answer: it is the starting value, and the system kind has no list. Callers
    // have to test it before drawing.
    TCheckImageList *GetCheckImages() const { return m_checkImages; }
    int GetCheckImageSize() const { return m_checkImageSize; }
    TBTDensity GetDensity() const { return m_density; }
    void SetDensity(TBTDensity value);
    TBTNodeAttachMode GetDefaultPasteMode() const { return m_defaultPasteMode; }
    void SetDefaultPasteMode(TBTNodeAttachMode value) { m_defaultPasteMode = value; }
    int GetDragHeight() const { return m_dragHeight; }
    void SetDragHeight(int value) { m_dragHeight = value; }
    int GetDragWidth() const { return m_dragWidth; }
    void SetDragWidth(int value) { m_dragWidth = value; }
    TBTDrawSelectionMode GetDrawSelectionMode() const { return m_drawSelectionMode; }
    void SetDrawSelectionMode(TBTDrawSelectionMode value) { m_drawSelectionMode = value; }
    const QString &GetEmptyListMessage() const { return m_emptyListMessage; }
    void SetEmptyListMessage(const QString &value);
    TBTHintMode GetHintMode() const { return m_hintMode; }
    void SetHintMode(TBTHintMode value) { m_hintMode = value; }
    TCursor GetHotCursor() const { return m_hotCursor; }
    void SetHotCursor(TCursor value) { m_hotCursor = value; }
    TCustomImageList *GetImages() const { return m_images; }
    void SetImages(TCustomImageList *value);
    TCustomImageList *GetStateImages() const { return m_stateImages; }
    void SetStateImages(TCustomImageList *value);
    int GetImagesWidth() const { return m_imagesWidth; }
    void SetImagesWidth(int value);
    int GetStateImagesWidth() const { return m_stateImagesWidth; }
    void SetStateImagesWidth(int value);
    TBTIncrementalSearch GetIncrementalSearch() const { return m_incrementalSearch; }
    void SetIncrementalSearch(TBTIncrementalSearch value);
    TBTSearchDirection GetIncrementalSearchDirection() const { return m_incrementalSearchDirection; }
    void SetIncrementalSearchDirection(TBTSearchDirection value) { m_incrementalSearchDirection = value; }
    TBTSearchStart GetIncrementalSearchStart() const { return m_incrementalSearchStart; }
    void SetIncrementalSearchStart(TBTSearchStart value) { m_incrementalSearchStart = value; }
    uint32_t GetIncrementalSearchTimeout() const { return m_incrementalSearchTimeout; }
    void SetIncrementalSearchTimeout(uint32_t value) { m_incrementalSearchTimeout = value; }
    uint32_t GetIndent() const { return m_indent; }
    void SetIndent(uint32_t value);
    TBTLineMode GetLineMode() const { return m_lineMode; }
    void SetLineMode(TBTLineMode value);
    int GetMargin() const { return m_margin; }
    void SetMargin(int value);
    int GetTextMargin() const { return m_textMargin; }
    void SetTextMargin(int value);
    uint32_t GetSelectionCurveRadius() const { return m_selectionCurveRadius; }
    void SetSelectionCurveRadius(uint32_t value);
    TBTNodeAlignment GetNodeAlignment() const { return m_nodeAlignment; }
    void SetNodeAlignment(TBTNodeAlignment value);
    uint8_t GetSelectionBlendFactor() const { return m_selectionBlendFactor; }
    void SetSelectionBlendFactor(uint8_t value) { m_selectionBlendFactor = value; }
    bool GetWantTabs() const { return m_wantTabs; }
    void SetWantTabs(bool value) { m_wantTabs = value; }
    PBranchlyNode GetFocusedNode() const { return m_focusedNode; }
    void SetFocusedNode(PBranchlyNode value);
    TColumnIndex GetFocusedColumn() const { return m_focusedColumn; }
    void SetFocusedColumn(TColumnIndex value);
    int GetOffsetX() const { return m_offsetX; }
    int GetOffsetY() const { return m_offsetY; }
    // Passes the current vertical offset along, so both directions share DoSetOffsetXY and its
    // checks. The bool it returns is dropped; call DoSetOffsetXY directly to learn whether the
    // tree moved.
    void SetOffsetX(int value) { DoSetOffsetXY(QPoint(value, m_offsetY)); }
    void SetOffsetY(int value) { DoSetOffsetXY(QPoint(m_offsetX, value)); }
    virtual bool DoSetOffsetXY(QPoint value);
    int GetRangeX() const { return m_rangeX; }
    int GetRangeY() const { return m_rangeY; }
    PBranchlyNode GetHotNode() const { return m_currentHotNode; }
    PBranchlyNode GetDropTargetNode() const { return m_dropTargetNode; }
    int GetPixelsPerInch() const { return m_fontPPI; }
    // Uses the tree's own density and not the screen's, so sizes scaled here match the font after
    // ChangeDpi. Scale a value once: passing an already scaled one through again enlarges it
    // twice.
    int Scaled(int value) const { return ScaleToDpi(value, m_fontPPI); }
    double GetPaintScaleFactor() const { return m_paintScaleFactor; }

    // Loading bracket: repaints and rebuilds wait until Loaded.
    void BeginLoading();
    // Closes BeginLoading. The state behind it is a bool and not a counter, so loading brackets do
    // not nest: the first Loaded ends the loading however often it was begun.
    virtual void Loaded();
    bool IsLoading() const { return m_loading; }
    // The window exists (the widget has been created).
    bool HandleAllocated() const;
    // The tree is not loading and its window exists.
    bool IsLive() const { return !m_loading && HandleAllocated(); }
    bool IsDestroying() const { return m_destroying; }

    // Validation generation: posted state changes of older passes are dropped.
    uint64_t ValidationGeneration() const { return m_validationGeneration.load(std::memory_order_acquire); }

    // =======================================================================
    // Input: window messages and keyboard, mouse, selection and hints,
    // pointer feedback. The Qt event handlers below turn Qt's events into
    // these operations.

    // Timers of the tree, by number.
    enum TBTTimerId : int { ExpandTimer = 1, ScrollTimer = 4, ChangeTimer = 5, StructureChangeTimer = 6, SearchTimer = 7 };
    // Scroll directions of the auto-scroll (set of bits).
    enum TBTScrollDirection : uint8_t { sdLeft = 1, sdUp = 2, sdRight = 4, sdDown = 8 };
    // This dmManual is a different type's value from the drop modes such as dmNowhere, although
    // they share the prefix.
    enum TBTDragMode : uint8_t { dmManual, dmAutomatic };

    // One mouse button message: the button, the keys held and the point in
    // client (viewport) coordinates.
    struct TBTMouseMessage
    {
        Qt::MouseButton Button = Qt::LeftButton;
        TShiftState Shift;
        QPoint Pos;
    };

    // Milliseconds of the input clock (incremental-search timeout, auto-scroll
    // delay); replaceable for tests.
    std::function<int64_t()> InputClock;

    // -- window messages and keyboard --
    void StopTimer(int id);
    // Runs the work of a timer as if it had fired (timers 1, 4, 5, 6, 7).
    void HandleTimer(int id);
    // One key press as the key table handles it; the character (text) goes
    // to incremental search. Answers whether the tree used the key.
    bool HandleKeyDown(uint16_t charCode, TShiftState shift, const QString &text);
    void HandleKeyUp(uint16_t charCode, TShiftState shift);
    // One character of incremental search; "\b" is Backspace.
    virtual void HandleIncrementalSearch(const QString &character);
    const QString &GetSearchBuffer() const { return m_searchBuffer; }
    PBranchlyNode GetLastSearchNode() const { return m_lastSearchNode; }
    // Wheel notches (delta / 120) with the keys held; horizontal when asked.
    void HandleWheel(double wheelFactor, TShiftState shift, bool horizontalWheel = false);
    // The widest row in view when the header has no columns.
    int GetMaxRightExtent();
    virtual void AutoScale();
    void ChangeScale(int m, int d);
    // A change of the screen's density: sizes move by the proportions.
    virtual void DoAutoAdjustLayout(double xProportion, double yProportion);
    // The window moved to a screen of another density.
    void ChangeDpi(int pixelsPerInch);
    QMenu *GetPopupMenu() const { return m_popupMenu; }
    void SetPopupMenu(QMenu *menu);
    TBTDragMode GetDragMode() const { return m_dragMode; }
    void SetDragMode(TBTDragMode value) { m_dragMode = value; }
    // Help context of the control for F1 (0 = none; the parents' contexts follow).
    int HelpContext = 0;

    // -- mouse, selection and hints --
    virtual void HandleMouseDown(const TBTMouseMessage &message, THitInfo &hitInfo);
    // Gets the hit information as const, whereas HandleMouseDown takes it writable: the press may
    // adjust the hit, and later steps work with the result.
    virtual void HandleMouseUp(const TBTMouseMessage &message, const THitInfo &hitInfo);
    virtual void HandleMouseDblClick(const TBTMouseMessage &message, const THitInfo &hitInfo);
    virtual void HandleClickSelection(PBranchlyNode lastFocused, PBranchlyNode newNode, TShiftState shift,
                                      bool dragPending);
    virtual void HandleHotTrack(int x, int y);
    virtual bool CalculateSelectionRect(int x, int y);
    virtual bool HandleDrawSelection();
    virtual bool CanAutoScroll();
    // Returns TBTScrollDirection bits added together: near the upper left corner that is sdLeft +
    // sdUp = 1 + 2 = 3, and 0 means the point calls for no scrolling. Test single directions with
    // a bitwise and, not with ==.
    virtual uint8_t DetermineScrollDirections(int x, int y);
    virtual void DoAutoScroll(int x, int y);
    // One step of a running auto-scroll, taken on a timer tick. It needs no coordinates, because
    // the mouse can rest at the edge without producing further move events.
    virtual void DoTimerScroll();
    // Const and fed with type and state alone, so nodes and header check boxes can share the same
    // cycle of states. It computes the next state without storing it.
    virtual TCheckState DetermineNextCheckState(TCheckType checkType, TCheckState checkState) const;
    // A click on a column's header check box: the next state for its check
    // type, offered to OnChecking (with a nil node) before it is applied.
    void UpdateColumnCheckState(TBranchlyTreeColumn *column);
    virtual bool CheckParentCheckState(PBranchlyNode node, TCheckState newCheckState);
    virtual void DoPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position);
    virtual bool HasPopupMenu(PBranchlyNode node, TColumnIndex column, QPoint position);
    virtual TDropMode DetermineDropMode(const QPoint &p, THitInfo &hitInfo);
    virtual bool HandleDragOver(QObject *source, TShiftState shift, TDragState state, QPoint pt);
    virtual void DragLeave();
    virtual void DragFinished();
    virtual void DoDragExpand();
    virtual void DoDragging(QPoint p);
    // The hint for a client point: false when none shows there. Fills the
    // text, the area it stays valid in and the hint window's data.
    bool ComputeHint(QPoint p, QString &text, TBTRect &hintArea, TBTHintData &data, int &maxWidth);
    void CancelHint();
    // The window of the hint on screen, nil while none was shown.
    TBranchlyTreeHintWindow *HintWindow() const { return m_hintWindow; }
    TDropMode GetLastDropMode() const { return m_lastDropMode; }
    TColumnIndex GetHotColumn() const { return m_currentHotColumn; }

    // -- pointer feedback and overrides --
    virtual void MouseMove(TShiftState shift, int x, int y);
    virtual void UpdateHeaderRect();
    // Returns the stored rectangle. After a change to the header's height or the window's size it
    // is current again once UpdateHeaderRect has run.
    TBTRect GetHeaderRect() const { return m_headerRect; }
    // Select-all and delete edit actions; false for other actions.
    virtual bool ExecuteAction(QAction *action);
    virtual void Assign(const TBaseBranchlyTree &source);
    // The string tree declares a method with the same parameters, which overrides this one even
    // without the override keyword. If the parameters change here, change them there too: the
    // compiler would accept two unrelated methods, and calls through the base would no longer
    // reach the string tree.
    virtual void GetTextInfo(PBranchlyNode node, TColumnIndex column, QFont &font, TBTRect &r, QString &text);
    void DoGetHintKind(PBranchlyNode node, TColumnIndex column, TBTHintKind &kind);

protected:
    bool event(QEvent *event) override;
    // The numbers in TBTTimerId are the tree's own and differ from the ids Qt assigns, so an event
    // has to be matched against the QBasicTimer members before the matching work is run.
    void timerEvent(QTimerEvent *event) override;
    // QAbstractScrollArea delivers the viewport's paint events here, so the QPainter has to be
    // opened on viewport() and not on the tree itself.
    void paintEvent(QPaintEvent *event) override;
    // Called by Qt when a scroll bar has moved. The tree's offsets have to follow the bars here,
    // or painting and hit testing would work with a different position than the bars show.
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;
    // The toggle animation of the rows below (or above) a node.
    void AnimateToggle(PBranchlyNode node, bool expand, int heightDelta);
    // Re-applies scroll-bar policies (the window is "recreated").
    virtual void RecreateWnd();
    virtual void RedrawFrame();
    // Stores a property value; false when it was unchanged.
    template <class T>
    static bool Store(T &field, const T &value)
    {
        // The early way out lets a setter skip its repaint or relayout: storing 4 over 4 returns
        // false, storing 5 returns true. Both arguments must have the same type, since T is
        // deduced from each, so an int field with an unsigned value does not compile.
        if (field == value)
            return false;
        field = value;
        return true;
    }

private:
    // The classes named here use the tree's private members directly, so search their sources too
    // before renaming or removing a field. Friendship is not inherited: the one given to
    // TCustomBranchlyStringTree does not extend to TBranchlyStringTree.
    friend class TCustomBranchlyTreeOptions;
    friend class TCustomStringTreeOptions;
    friend class TBTColors;
    friend class TScrollBarOptions;
    friend class TValidationWorker;
    friend class TBTHeader;
    friend class TBranchlyTreeColumns;
    friend class TBranchlyTreeColumn;
    friend class TCustomBranchlyStringTree;

    // Before a node's memory goes, no raw pointer to it may remain: think of the focus, the range
    // anchor, the hot and drop nodes, the pending check, the last searched and last changed nodes,
    // the selection, the temporary cache, the root index map and the position cache. A new field
    // that stores a node has to be added to that cleanup.
    void FreeNodeMemory(PBranchlyNode node);
    void CreateRootNode();
    void UpdateVerticalRange();
    void ApplyFilteredNodesOption(bool shown);
    PBranchlyNode NextSiblingOrUp(PBranchlyNode node) const;
    bool ValidateCacheNow();
    void UpdateHorizontalRange();
    void ApplyOffsetsFromBars();
    TBTRect OrderedSelectionRect() const;
    void PaintCell(TBTPaintInfo &paintInfo, const TBTRect &window, int vAlign, int buttonX, int buttonY,
                   int indentSize, const TLineImage &lineImage, bool showImages, bool showStateImages,
                   bool showCheckImages);
    void SortChildren(PBranchlyNode node, TColumnIndex column, TSortDirection direction);
    PBranchlyNode GetNextLevelInternal(PBranchlyNode node, uint32_t level);
    // Returns a reference to a brush kept in the tree, so a request for another colour can change
    // what an earlier reference shows. Use it at once and do not store the reference.
    const QBrush &DottedBrush(QColor colour);
    // The shared walk behind the visible-node steps; init decides whether nodes are initialised on
    // the way. A change to what counts as visible belongs here, so that the initialising and the
    // plain variants keep the same order.
    PBranchlyNode NextVisible(PBranchlyNode node, bool considerChildrenAbove, bool init);
    PBranchlyNode ChildInitialised(PBranchlyNode node, bool first);
    PBranchlyNode PreviousVisible(PBranchlyNode node, bool considerChildrenAbove, bool init);
    PBranchlyNode LastVisible(PBranchlyNode node, bool considerChildrenAbove, bool includeFiltered, bool init);
    void ApplyAsyncStateChange(uint64_t generation, uint8_t enter, uint8_t leave);

    class TNodeAllocator;
    // Declared before the other members and so destroyed after them: the header, options and other
    // owned objects are gone before the allocator goes.
    std::unique_ptr<TNodeAllocator> m_allocator;

    PBranchlyNode m_root = nullptr;
    // Lives inside the tree object itself, so its address stays fixed for the tree's lifetime and
    // it is not released through the allocator.
    TBranchlyNode m_rootParentSentinel{};
    // -1 is distinct from 0, which is a valid size for trees without user data.
    int m_nodeDataSize = -1;
    uint32_t m_totalInternalDataSize = 0;
    // Has no default value here, like the density, indent, margins and drag sizes below; the
    // constructor has to set them before they are read.
    uint32_t m_defaultNodeHeight;
    uint32_t m_visibleCount = 0;
    uint32_t m_updateCount = 0;
    TBranchlyTreeStates m_states;
    // Guards m_states, which the worker side can touch as well. It is recursive so that a thread
    // already holding it can enter another locking method without deadlock, and mutable so that
    // const readers can take it.
    mutable std::recursive_mutex m_statesLock;

    int m_fontPPI;
    uint32_t m_indent;
    int m_margin, m_textMargin;
    TBTNodeAlignment m_nodeAlignment = naProportional;
    TAlignment m_alignment = taLeftJustify;
    uint32_t m_bottomSpace = 0;
    TBTDensity m_density = tdStandard;
    TBTButtonStyle m_buttonStyle = bsRectangle;
    TBTLineMode m_lineMode = lmNormal;

    int m_offsetX = 0, m_offsetY = 0, m_effectiveOffsetX = 0;
    int m_rangeX = 0, m_rangeY = 0;
    uint16_t m_autoScrollInterval = 1;
    uint32_t m_autoScrollDelay = 1000;

    PBranchlyNode m_focusedNode = nullptr;
    TColumnIndex m_focusedColumn = NoColumn;
    std::vector<PBranchlyNode> m_selection;
    int m_selectionCount = 0;
    bool m_selectionLocked = false;
    PBranchlyNode m_rangeAnchor = nullptr;
    // Starts at -1, which no node can have as its level, because GetNodeLevel is unsigned.
    int m_anchorLevel = -1;
    std::vector<PBranchlyNode> m_tempNodeCache;
    // How much of m_tempNodeCache is in use; the vector itself may be longer. Both have to be
    // reset together, or old nodes would be taken into the next selection.
    uint32_t m_tempNodeCount = 0;
    // Created with one nil element, so a single node can be written to index 0 and passed to
    // methods that expect an array, without an allocation per call.
    std::vector<PBranchlyNode> m_singletonNodeArray = std::vector<PBranchlyNode>(1);
    TBTRect m_newSelRect;
    int m_focusOverride = -1;
    // Names the colour that m_dottedBrush was made for. The starting 0 is fully transparent in a
    // QRgb, so the first opaque colour differs from it and a real brush gets built.
    QRgb m_dottedColour = 0;
    QBrush m_dottedBrush;
    QBrush m_focusBrush;
    QColor m_lineColour;
    QImage m_animationFrame;
    TBTDrawSelectionMode m_drawSelectionMode = smDottedRectangle;
    uint8_t m_selectionBlendFactor = 128;
    uint32_t m_selectionCurveRadius = 0;

    TColumnIndex m_paintNextColumn = NoColumn; // set by each painted cell: where the row goes on
    bool m_sortedChildrenHaveChildren = true; // the last sorted level had nodes with children
    PBranchlyNode m_currentHotNode = nullptr;
    TColumnIndex m_currentHotColumn = 0;
    bool m_hotNodeButtonHit = false;
    TCursor m_hotCursor = Qt::ArrowCursor;
    PBranchlyNode m_dropTargetNode = nullptr;
    TDropMode m_lastDropMode = dmNowhere;
    int m_dragWidth, m_dragHeight;
    uint32_t m_autoExpandDelay = 1000;
    TBTNodeAttachMode m_defaultPasteMode = amAddChildLast;
    PBranchlyNode m_checkNode = nullptr;
    // The state a pressed check box will take. It counts just while m_checkNode is set; the node
    // changes when the press is completed, not when it begins.
    TCheckState m_pendingCheckState = csUncheckedNormal;
    TCheckImageKind m_checkImageKind = ckSystem;
    TCheckImageList *m_checkImages = nullptr;
    int m_checkImageSize = 0;

    TCustomImageList *m_images = nullptr;
    TCustomImageList *m_stateImages = nullptr;
    int m_imagesWidth = 0, m_stateImagesWidth = 0;
    QMetaObject::Connection m_imageChangeLink, m_stateChangeLink;
    // Connections to the destroyed signals of the two lists. The tree does not own the lists, so
    // it has to learn of their end to clear its pointers; assigning another list has to break the
    // old connections first, or the old list's end would clear the new pointer.
    QMetaObject::Connection m_imagesDestroyed, m_stateImagesDestroyed;

    TBTHintMode m_hintMode = hmTooltip;
    TBTIncrementalSearch m_incrementalSearch = isNone;
    TBTSearchDirection m_incrementalSearchDirection = sdForward;
    TBTSearchStart m_incrementalSearchStart = ssFocusedNode;
    // In milliseconds: with 1000, keys at 5000 and 5600 build one search text, while a key 1200
    // after the last one starts a new text.
    uint32_t m_incrementalSearchTimeout = 1000;
    QString m_searchBuffer;
    PBranchlyNode m_lastSearchNode = nullptr;
    QBasicTimer m_searchTimer;

    uint32_t m_animationDuration = 0;
    uint32_t m_changeDelay = 0;
    QBasicTimer m_changeTimer;          // delayed OnChange
    QBasicTimer m_structureChangeTimer; // delayed OnStructureChange
    // Kept until the delayed event fires. If the node is freed in between, this has to be cleared,
    // or the handler would receive a dead pointer.
    PBranchlyNode m_lastChangedNode = nullptr;
    PBranchlyNode m_lastStructureChangeNode = nullptr;
    TChangeReason m_lastStructureChangeReason = crIgnore;
    PBranchlyNode m_nextNodeToSelect = nullptr;

    std::unordered_map<PBranchlyNode, uint32_t> m_rootIndexCache;
    // Starts true so that the first request builds the map. Code that adds, removes or reorders
    // nodes has to set it, since the stored numbers are not corrected one by one.
    bool m_rootIndexCacheDirty = true;
    QString m_emptyListMessage;
    bool m_wantTabs = false;
    double m_paintScaleFactor = 1.0;

    int m_operationCount = 0;
    bool m_operationCanceled = false;
    bool m_loading = false;
    bool m_destroying = false;

    std::vector<TPositionCacheEntry> m_positionCache;
    uint32_t m_startIndex = 0;
    // Read and written from both the GUI and the worker thread without m_statesLock, hence the
    // atomics here and in the two members below. Counting from 1 leaves 0 free as a number that
    // fits no pass.
    std::atomic<uint64_t> m_validationGeneration{1};
    std::atomic<bool> m_stopFlag{false};
    std::atomic<int> m_pendingAsync{0};
    // A plain bool, so it may be used on the GUI thread alone; sharing it with the worker would be
    // a data race.
    bool m_validatingOnGui = false;
    uint32_t m_pendingRootCount = 0;

    std::unique_ptr<TScrollBarOptions> m_scrollBarOptions;
    std::unique_ptr<TTreeRenderer> m_renderer;
    std::unique_ptr<TBTHeader> m_header;
    std::unique_ptr<TBTColors> m_colors;
    // Last of the owned objects and therefore the first of them to be destroyed, before the
    // colours, header, renderer and scroll-bar options. Their destructors must not reach for the
    // options through the tree.
    std::unique_ptr<TCustomBranchlyTreeOptions> m_options;

    // =======================================================================
    // Input state (keyboard, mouse, hints, pointer feedback).
protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    // Text composed with an input method arrives here and not as key presses, so incremental
    // search needs this path for languages typed that way.
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    // Qt sends this for the menu key as well as for a right click. In the keyboard case the mouse
    // may be anywhere, so the position has to come from the focused cell.
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Qt sends the move and drop events of a drag when its enter event was accepted, so refusing
    // here ends the matter before OnDragDrop could be reached.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    // The QDrag of a node drag; replaceable for tests (answers at once).
    virtual void ExecuteDrag(QMimeData *data);
    // Header messages: the header sees mouse messages first.
    virtual bool RouteToHeader(QEvent *event);
    virtual bool IsHeaderBusy() const;
    virtual void HeaderAutoFitColumns();
    virtual void HeaderRestoreColumns();

private:
    void SetUpInput();
    // Input code should take the time from here and not from a system clock, otherwise a replaced
    // InputClock would control some delays and miss others.
    int64_t InputNow() const;
    TCheckState NextCheckStateFor(PBranchlyNode node);
    // Top of a visible node's row from the top of the content; false when
    // the node is not shown.
    bool FindNodeTop(PBranchlyNode node, uint32_t &top) const;
    void ExpandAncestors(PBranchlyNode node);
    bool HandleInputEvent(QEvent *event);
    bool HandleInputTimer(QTimerEvent *event);
    bool HandleViewportEvent(QEvent *event);
    void OffsetChangedForInput();
    void ShowHintAt(QPoint p);
    void HandleMouseLeave();
    void HandleFocusLost();
    void CancelInputModes();
    bool ApplyCheckState(PBranchlyNode node, TCheckState newState);
    void SetPendingCheckPressed(PBranchlyNode node, TCheckState nextState);
    void PressCheckBox(PBranchlyNode node, Qt::MouseButton button);
    bool TakeMouseMessage(QMouseEvent *event, TBTMouseMessage &message);
    // Ends what SetPendingCheckPressed began. With apply false the pending state is dropped and
    // the box goes back to its unpressed look, as when the click is broken off.
    void ReleasePendingCheck(bool apply);
    bool ColumnAllowsFocus(TColumnIndex column) const;
    int AverageColumnWidth() const;
    PBranchlyNode SearchStep(PBranchlyNode node, bool forward);
    PBranchlyNode SearchFirst(bool forward);
    void EndIncrementalSearch();
    void ShowPopupMenuAt(QMenu *menu, QPoint position);
    void DoStartScrollTimer(int interval);

    QBasicTimer m_expandTimer; // timer 1
    QBasicTimer m_scrollTimer; // timer 4
    int64_t m_lastSearchTime = 0;
    TBTRect m_lastSelRect;
    TShiftState m_drawSelShiftState;
    uint8_t m_scrollDirections = 0;
    // -1 marks that no scroll is waiting, which keeps it apart from a clock reading of 0. With the
    // default delay of 1000, a start at 5000 lets scrolling begin at 6000.
    int64_t m_scrollStartTime = -1;
    // A counter and not a flag, because setting one node's state can lead to its children and
    // parents and so back into the same code before the first call has returned.
    int m_checkPropagationCount = 0;
    QPoint m_lastMousePos;
    QPoint m_lastClickPos;
    PBranchlyNode m_heightTrackNode = nullptr;
    TColumnIndex m_heightTrackColumn = NoColumn;
    QPoint m_heightTrackPoint;
    TBranchlyTreeHintWindow *m_hintWindow = nullptr;
    TBTRect m_lastHintRect;
    THintInfo m_hintInfo;
    QString m_hintText;
    QMenu *m_popupMenu = nullptr;
    // The menu belongs to somebody else. This connection lets the tree forget the pointer when the
    // menu is destroyed, and it has to be renewed when SetPopupMenu assigns a different one.
    QMetaObject::Connection m_popupMenuDestroyed;
    TBTDragMode m_dragMode = dmManual;
    QPoint m_dragStartPos;
    Qt::MouseButton m_dragButton = Qt::NoButton;
    TBTRect m_headerRect;
    // A widget can be shown more than once; the flag keeps showEvent from connecting to the screen
    // signals a second time, which would run the density change twice.
    bool m_screenHooked = false;
};

// ---------------------------------------------------------------------------
// String tree: every cell's text is asked from the application, measured,
// shortened with "..." when it does not fit and painted in the node's colours.

class TCustomBranchlyStringTree : public TBaseBranchlyTree
{
public:
    explicit TCustomBranchlyStringTree(QWidget *parent = nullptr, int pixelsPerInch = 0);

    // CellText arrives with the default text in it, so a handler that does not touch it shows that
    // default. TextType tells the cell's normal text from the static text; a handler that ignores
    // it gives the same string for both.
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, TBSTTextType TextType,
                       QString &CellText)> OnGetText;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       TBSTTextType TextType)> OnPaintText;
    std::function<void(TBaseBranchlyTree *Sender, PBranchlyNode Node, TColumnIndex Column, const QString &NewText)> OnNewText;
    // A handler that shortens the text itself puts it into Result and sets Done; with Done left
    // false the result is not taken and the tree shortens with "...".
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       const QString &S, int TextSpace, QString &Result, bool &Done)> OnShortenString;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       const QString &Text, int &Extent)> OnMeasureTextWidth;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       const QString &Text, int &Extent)> OnMeasureTextHeight;
    // Clearing DefaultDraw means that the handler has drawn the text; leaving it set after drawing
    // would put the tree's own text on top.
    std::function<void(TBaseBranchlyTree *Sender, QPainter &TargetCanvas, PBranchlyNode Node, TColumnIndex Column,
                       const QString &Text, const TBTRect &CellRect, bool &DefaultDraw)> OnDrawText;

    // The cell's normal text, starting from DefaultText.
    QString Text(PBranchlyNode node, TColumnIndex column);
    QString StaticText(PBranchlyNode node, TColumnIndex column);
    const QString &DefaultText() const { return m_defaultText; }
    void SetDefaultText(const QString &value);
    // Presents the options as TCustomStringTreeOptions, so GetOptionsClass in this class and in
    // subclasses has to create that type or one derived from it.
    TCustomStringTreeOptions &TreeOptions() const;
    int TextHeight() const { return m_textHeight; }
    int EllipsisWidth() const { return m_ellipsisWidth; }
    // The main column's cached text width of a node (0 = not measured).
    int CachedTextWidth(PBranchlyNode node) const;

    virtual void DoGetText(PBranchlyNode node, TColumnIndex column, TBSTTextType textType, QString &text);
    virtual void DoPaintText(PBranchlyNode node, QPainter &canvas, TColumnIndex column, TBSTTextType textType);
    virtual QSize DoTextMeasuring(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const QString &text);
    // An ellipsisWidth of 0 follows ShortenString's convention and has "..." measured again.
    // Passing EllipsisWidth() saves that, provided the canvas uses the tree's font and not a
    // cell's own, such as bold.
    virtual QString DoShortenString(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const QString &s,
                                    int width, int ellipsisWidth = 0);
    virtual void DoTextDrawing(TBTPaintInfo &paintInfo, const QString &text, const TBTRect &cellRect, int drawFormat);
    virtual void DoNewText(PBranchlyNode node, TColumnIndex column, const QString &text);
    virtual int CalculateTextWidth(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const QString &text);
    virtual int CalculateStaticTextWidth(QPainter &canvas, PBranchlyNode node, TColumnIndex column, const QString &text);
    virtual int ComputeNodeHeight(QPainter &canvas, PBranchlyNode node, TColumnIndex column, QString s = QString());
    // Takes the text by value because it may be replaced by a shortened form; PaintStaticText gets
    // a const reference and leaves its text as it is.
    virtual void PaintNormalText(TBTPaintInfo &paintInfo, QString text);
    virtual void PaintStaticText(TBTPaintInfo &paintInfo, const QString &text);
    // Font, rectangle and text of a cell for hints.
    void GetTextInfo(PBranchlyNode node, TColumnIndex column, QFont &font, TBTRect &r, QString &text);

    bool AddToSelection(PBranchlyNode node) override;
    void RemoveFromSelection(PBranchlyNode node) override;
    PBranchlyNode AddChild(PBranchlyNode parent, void *userData = nullptr) override;
    void AdjustPaintCellRect(TBTPaintInfo &paintInfo, TColumnIndex &nextNonEmpty) override;
    bool ColumnIsEmpty(PBranchlyNode node, TColumnIndex column) override;
    QString DoGetNodeHint(PBranchlyNode node, TColumnIndex column, TBTTooltipLineBreakStyle &lineBreakStyle) override;
    QString DoGetNodeTooltip(PBranchlyNode node, TColumnIndex column, TBTTooltipLineBreakStyle &lineBreakStyle) override;
    // Default arguments come from the static type of the call and not from the override that runs,
    // so the nil canvas here has to stay the same as in the base class. With nil, the method has
    // to find its own means of measuring.
    int DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas = nullptr) override;
    int DoGetNodeExtraWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas = nullptr) override;
    int DoIncrementalSearch(PBranchlyNode node, const QString &text) override;
    void DoPaintNode(TBTPaintInfo &paintInfo) override;
    std::unique_ptr<TCustomBranchlyTreeOptions> GetOptionsClass() override;
    void MainColumnChanged() override;
    TBTRect InvalidateNode(PBranchlyNode node) override;
    void ReinitNode(PBranchlyNode node, bool recursive) override;

protected:
    void changeEvent(QEvent *event) override;
    // Measures the text height and the ellipsis width and forgets every cached width.
    void FontChanged();

private:
    // A writable reference from a const method: the value sits in the node's record and not in the
    // tree. Writing 0 marks the width as not measured, so it is worked out again when next needed.
    uint32_t &WidthCache(PBranchlyNode node) const;
    // Widths of the cells of the first columns other than the main one,
    // each kept with a hash of its text so that a changed text is measured
    // again: auto-fitting asks every cell of a column.
    static constexpr int CachedColumns = 8;
    // Valid for column slots below CachedColumns. The hash stored with a width must be compared
    // with that of the current text before the width is trusted, and both have to be written
    // together.
    uint32_t *ColumnWidthCache(PBranchlyNode node) const;
    // Place of the string tree's own data within a node record. Neither offset has a default, so
    // the constructor has to set both before a width is read or written; a wrong one would
    // overwrite other parts of the record.
    uint32_t m_internalDataOffset;
    uint32_t m_columnCacheOffset;
    // 0 until FontChanged has measured the font, so layout that reads it earlier gets no usable
    // line height.
    int m_textHeight = 0;
    int m_ellipsisWidth = 0;
    bool m_fontChanged = false;
    QString m_defaultText;
    // Holds texts and not node pointers, so the entries survive the nodes they came from and can
    // be matched with new nodes of the same text. Nil until the set is created; test the pointer
    // before use.
    std::unique_ptr<std::set<QString>> m_previouslySelected;
};

// The string tree the program's list windows use: a filter over all columns
// and node double clicks reported on the item only.
class TBranchlyStringTree : public TCustomBranchlyStringTree
{
public:
    using TCustomBranchlyStringTree::TCustomBranchlyStringTree;
    // Hides the nodes none of whose cells contain text (letter case aside),
    // keeping the ancestors of matches; an empty text shows every node.
    void FilterNodes(const QString &text);
    void DoNodeDblClick(const THitInfo &hitInfo) override;
    // Replaces the options type once more; the object must still be a TCustomStringTreeOptions, as
    // the inherited TreeOptions() relies on it.
    std::unique_ptr<TCustomBranchlyTreeOptions> GetOptionsClass() override;
};

// Owner-drawn variant: cells and widths come from events. No window uses it.
class TCustomBranchlyDrawTree : public TBaseBranchlyTree
{
public:
    using TBaseBranchlyTree::TBaseBranchlyTree;
    // The record is const here: the handler draws through its Canvas pointer but cannot redirect
    // the painting of the cells that follow.
    std::function<void(TBaseBranchlyTree *Sender, const TBTPaintInfo &PaintInfo)> OnDrawNode;
    // NodeWidth is the answer. The draw tree has no text to measure, so without a handler it has
    // no way of knowing how wide the content is.
    std::function<void(TBaseBranchlyTree *Sender, QPainter &HintCanvas, PBranchlyNode Node, TColumnIndex Column,
                       int &NodeWidth)> OnGetNodeWidth;
    std::function<void(TBaseBranchlyTree *Sender, QPainter &HintCanvas, PBranchlyNode Node, TColumnIndex Column,
                       int MarginType, QPoint &Margin)> OnGetCellContentMargin;

    // Repeats the base class's defaults, marginType 0 and a nil canvas; they must stay equal,
    // since the static type of the caller decides which defaults are used.
    QPoint DoGetCellContentMargin(PBranchlyNode node, TColumnIndex column, int marginType = 0,
                                  QPainter *canvas = nullptr) override;
    QString DoGetNodeHint(PBranchlyNode node, TColumnIndex column, TBTTooltipLineBreakStyle &lineBreakStyle) override;
    int DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *canvas = nullptr) override;
    void DoPaintNode(TBTPaintInfo &paintInfo) override;
    // Makes hints go through the drawing event and not the text path, in line with cells that are
    // drawn by the application.
    TBTHintKind GetDefaultHintKind() const override { return hkOwnerDraw; }
};

// ===========================================================================
// Edit actions the tree carries out (ExecuteAction) and the help hook of F1.

class TEditSelectAll : public QAction
{
public:
    using QAction::QAction;
};

// Like TEditSelectAll it adds nothing to QAction: the type itself says which action is meant.
// Neither declares Q_OBJECT, so tell them apart with dynamic_cast; qobject_cast needs that macro.
class TEditDelete : public QAction
{
public:
    using QAction::QAction;
};

// Receives the help context that F1 found for a tree (nothing by default).
std::function<void(int helpContext)> &TreeHelpHandler();

} // namespace flowtally
