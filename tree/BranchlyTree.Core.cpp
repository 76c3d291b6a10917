// BranchlyTree is a tree and grid widget that keeps no data of its own: the
// application tells it how many rows there are and how they nest, and the
// tree asks the application for each row's text, image and check box only
// when it needs them, through its events. So a list of a million rows costs
// little more than its node records. The core's sources are split by concern
// into BranchlyTree.Core.<Concern>.cpp; this file holds the tree object
// itself: construction and destruction, and the tree's properties.

#include "tree/BranchlyTree.Core.Private.h"

#include <algorithm>

namespace flowtally {

// ===========================================================================
// The tree: construction and destruction

TBaseBranchlyTree::TBaseBranchlyTree(QWidget *parent, int pixelsPerInch)
    : QAbstractScrollArea(parent), m_allocator(std::make_unique<TNodeAllocator>())
{
    // The caller's value wins, then the widget's own resolution, then 96. The renderer's scale is
    // this number divided by 96, so 144 gives 1.5.
    m_fontPPI = pixelsPerInch > 0 ? pixelsPerInch : (logicalDpiY() > 0 ? logicalDpiY() : 96);
    resize(200, 100);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::StyledPanel);
    // Qt no longer clears the viewport before painting, so the paint code has to fill the whole
    // area it is asked to draw.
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
    // May throw. The destructor does not run in that case, which fits, since the failed call has
    // counted no reference.
    AddThreadReference();
    SetUpInput();
}

// Second step of construction: creates whichever of header, options and root node is still
// missing, so a repeated call replaces nothing. Until it has run, m_options is null, and setters
// that read it, such as SetAnimationDuration, must not be called.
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
    // The image list handlers test this and then leave the viewport alone.
    m_destroying = true;
    // The worker has to be off the tree before any node is freed, as it walks from node to node.
    InterruptValidation();
    if (m_options)
        m_options->StoreMiscOptions(m_options->MiscOptions() - TBTMiscOptions{toReadOnly});
    ReleaseThreadReference(this);
    m_changeTimer.stop();
    m_structureChangeTimer.stop();
    if (m_root && m_options) {
        // An exception leaving a destructor would end the program, so it goes to the handler, if
        // one is set, and the teardown continues.
        try {
            Clear();
        } catch (const std::exception &e) {
            if (TreeExceptionHandler())
                TreeExceptionHandler()(e);
        }
    }
    // The handlers are bound to the viewport, which the base class destroys only after this body.
    // Left connected, they could still run on a tree that has lost its members.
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
    // Clear leaves the root node in place, so it is released here. std::free requires that
    // CreateRootNode took it from malloc or a relative of it.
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
    // Tests for the native window without creating it, which a call of winId() would do.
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

// Creates no new window: it turns the scroll bar options into Qt policies. ssBoth with
// AlwaysVisible gives ScrollBarAlwaysOn twice; ssAutoVertical gives ScrollBarAlwaysOff for the
// horizontal bar and ScrollBarAsNeeded for the vertical one, whatever AlwaysVisible says.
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
    // An even size is reduced by one, 26 to 25 for example, so that the button has a middle pixel.
    int size = Scaled(13);
    if (size % 2 == 0)
        --size;
    return size;
}

void TBaseBranchlyTree::SetUpdateState(bool updating)
{
    // Acts only while the update count is 0, so the caller has to switch painting off before
    // raising the count and on again after it is back at 0. Nested brackets change nothing.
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
        // The saved set is put back after the nodes are created, so toReadOnly is off just for
        // that step.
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
    // std::clamp needs a lower bound that is not above the upper one, hence the test for columns.
    // With 3 columns a main column of 5 becomes 2, and -1 becomes 0.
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
// Tree properties

void TBaseBranchlyTree::ApplyFilteredNodesOption(bool shown)
{
    const bool bracket = HandleAllocated();
    if (bracket)
        BeginUpdate();
    // The worker reads the heights and links that this walk relies on and whose totals it
    // corrects, so a pass must not run alongside.
    InterruptValidation();
    for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
        if (!run->Has(nsFiltered))
            continue;
        // Adding uint32_t(-1) subtracts one, as unsigned arithmetic wraps: 10 becomes 9.
        if (FullyVisible(run))
            m_visibleCount += shown ? 1 : uint32_t(-1);
        AdjustTotalHeight(run, shown ? int(run->NodeHeight) : -int(run->NodeHeight), true);
    }
    InvalidateCache();
    if (bracket)
        EndUpdate();
}

// The user data lies behind the node header, so its size cannot change for existing records. The
// tree is emptied and the root's children are created anew; deeper levels and the old data are
// lost.
void TBaseBranchlyTree::SetNodeDataSize(int value)
{
    value = std::max(value, -1);
    if (value == m_nodeDataSize)
        return;
    if (m_loading || !m_root) {
        m_nodeDataSize = value;
        return;
    }
    // Has to be read before Clear removes the nodes.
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
    // 0 asks for the height that the constructor sets, Scaled(25).
    if (value == 0)
        value = uint32_t(Scaled(25));
    value = std::min<uint32_t>(value, MaxNodeHeight);
    if (value == m_defaultNodeHeight)
        return;
    // Signed, because a smaller height gives a negative difference: from 25 to 18 it is -7. The
    // root node carries the default height as well, so it moves by that amount, while the other
    // nodes keep their heights.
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
    // An unchanged duration leaves the option as it is. Otherwise the two move together: going
    // from 200 to 0 takes toAnimatedToggle out, and a value other than 0 puts it in.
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
    // The renderer keeps its own copy of the style and would go on drawing the old one without
    // this line.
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
    // Indexed by TBTDensity and so bound to the order of its values: tdExpanded takes 30. A
    // further density needs an entry here.
    static const int heights[3] = {18, 24, 30};
    const int height = Scaled(heights[value]);
    BeginUpdate();
    try {
        // The worker adds up node heights, so it must have left the tree before the loop changes
        // them.
        InterruptValidation();
        for (PBranchlyNode run = GetFirstNoInit(false); run; run = GetNextNoInit(run, false)) {
            // Taken before the node gets its new height: going from 24 to 30 passes +6 on to the
            // totals. A node that counts as filtered gets the new height too, but leaves the
            // totals alone.
            const int difference = height - int(run->NodeHeight);
            if (difference == 0)
                continue;
            run->NodeHeight = uint16_t(std::clamp(height, 0, MaxNodeHeight));
            if (!IsEffectivelyFiltered(run))
                AdjustTotalHeight(run, difference, true);
        }
        SetDefaultNodeHeight(uint32_t(height));
        m_header->SetHeight(m_header->Options().contains(hoGroupView) ? 2 * height : height);
        // Needed although SetDefaultNodeHeight invalidates as well, because that method returns
        // early when the default already has this height.
        InvalidateCache();
    } catch (...) {
        // Keeps BeginUpdate and EndUpdate paired when a step above throws; otherwise the tree
        // would stay in its update bracket.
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
    // The links to the old list are cut before the pointer changes, so its signals no longer reach
    // this tree. A null value on the first call is harmless, as equal pointers have returned
    // above.
    QObject::disconnect(m_imageChangeLink);
    QObject::disconnect(m_imagesDestroyed);
    m_images = value;
    if (value) {
        m_imageChangeLink = QObject::connect(value, &TCustomImageList::Changed, viewport(), [this] {
            if (!m_destroying)
                Invalidate();
        });
        // The list is not owned by the tree and may be destroyed first. The pointer is reset then,
        // so that later painting does not use a freed object.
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
    // State images have their own pair of links, so one list can serve in both roles without one
    // setter cutting the other's connections.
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
    // Switching the search off also clears its leftovers: the timer, the typed text and the
    // pointer to the last node found, which might otherwise outlive that node.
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
    // DoFocusNode may leave the focus where it was, so the field is compared afterwards and
    // DoFocusChange runs only for a real change.
    DoFocusNode(value, true);
    if (m_focusedNode != old)
        DoFocusChange(m_focusedNode, m_focusedColumn);
}

void TBaseBranchlyTree::SetFocusedColumn(TColumnIndex value)
{
    if (value == m_focusedColumn)
        return;
    // This call can refuse the change, and nothing has been altered up to here. The same node is
    // passed as old and new, since only the column moves.
    if (!DoFocusChanging(m_focusedNode, m_focusedNode, m_focusedColumn, value))
        return;
    m_focusedColumn = value;
    if (m_focusedNode) {
        ScrollIntoView(m_focusedNode, m_options->SelectionOptions().contains(toCenterScrollIntoView), true);
        InvalidateNode(m_focusedNode);
    }
    if (m_dropTargetNode)
        InvalidateNode(m_dropTargetNode);
    // Comes last, so that whoever is told finds the new column already in place. The node passed
    // along may be null.
    DoFocusChange(m_focusedNode, m_focusedColumn);
}

} // namespace flowtally
