// The tree control: structure operations (update brackets, adding, deleting,
// expanding, sorting, full expand and collapse).

#include "tree/BranchlyTree.Core.Private.h"

#include <QPainter>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace flowtally {

// ===========================================================================
// Structure operations

void TBaseBranchlyTree::BeginUpdate()
{
    // Brackets may nest: the outermost one announces usBegin and switches the update state, inner
    // ones announce usUpdate. The counter rises even during destruction, so that the matching
    // EndUpdate still balances.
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
    // An EndUpdate without its BeginUpdate leaves the counter at 0 instead of making it negative.
    if (m_updateCount > 0)
        --m_updateCount;
    if (m_destroying)
        return;
    // Work put off during the bracket is done here once, when the outermost bracket closes. The
    // tsUpdating test leaves it out if no BeginUpdate came before.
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
        // The delayed notifications go out after the cache is valid again, so that handlers asking
        // for positions meet a consistent tree.
        if (HasState(tsStructureChangePending))
            DoStructureChange(m_lastStructureChangeNode, m_lastStructureChangeReason);
        if (HasState(tsChangePending))
            DoChange(m_lastChangedNode);
        // Sorting happens before SetUpdateState(false), so the new order is in place when the tree
        // is invalidated below.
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
    // Going to zero is left to DeleteChildren. Its second argument is false, so nsHasChildren
    // stays as it was.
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
        // New children are appended, so numbering goes on after the last child: with children 0 to
        // 4 the next gets index 5.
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
                // The measured height is clamped before it is stored, because NodeHeight holds 16
                // bits and a negative or oversized value would wrap.
                const int h = std::clamp(DoMeasureItem(nullptr, child, child->NodeHeight), 0, MaxNodeHeight);
                child->NodeHeight = uint16_t(h);
                child->TotalHeight = uint32_t(h);
            }
            heights += child->NodeHeight;
        }
        // Children add height only while the node is expanded, and count as visible only if the
        // node itself is fully visible too. Three children of 18 pixels then add 54 to the height
        // and 3 to the count. The total node count below rises in either case.
        if (node->Has(nsExpanded)) {
            AdjustTotalHeight(node, int(heights), true);
            if (FullyVisible(node))
                m_visibleCount += added;
        }
        AdjustTotalCount(node, int(added), true);
        node->ChildCount = count;
        // Inside an update this sort is skipped; EndUpdate sorts the tree once at the end instead.
        if (m_updateCount == 0 && m_options->AutoOptions().contains(toAutoSort) && m_header->SortColumn() >= NoColumn)
            Sort(node, m_header->SortColumn(), m_header->SortDirection(), true);
        InvalidateCache();
    } else {
        // Nodes go from the end, so the remaining ones keep their indexes. From 5 to 3 children,
        // those with index 4 and then 3 are deleted, and DeleteNode lowers ChildCount as the loop
        // goes on.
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
    // While the tree is loading the root has not received its nodes yet, so the count kept aside
    // is the answer.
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
    // The pointer itself is copied into the node's data area, so that area must hold at least a
    // pointer: 8 bytes on a 64-bit platform. A size of 4 or 0 throws.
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
    // A size of -1 means that it has not been settled. It has to be known before the first node
    // with user data is made, and a result still negative becomes 0, which the check below
    // rejects.
    if (userData && m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    CheckUserDataSpace(m_nodeDataSize, userData);
    if (!parent->Has(nsInitialized))
        InitNode(parent);
    // The raised counter makes SetChildCount skip its own sorting, validation and scroll bar
    // update, which follow below once. Raising it directly also avoids the notifications of
    // BeginUpdate. The catch block must lower it again, or the tree would stay in update mode.
    ++m_updateCount;
    try {
        SetChildCount(parent, parent->ChildCount + 1);
    } catch (...) {
        --m_updateCount;
        throw;
    }
    --m_updateCount;
    parent->States.exclude(nsAllChildrenHidden);
    // The new node is the last child at this point because nothing has been sorted yet. It must be
    // taken before the Sort call below, which may move it.
    PBranchlyNode result = parent->LastChild;
    if (userData) {
        // This stores the pointer, not the data it points to. The flag marks the node as needing
        // the free-node call.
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
    // The root has no siblings, so inserting before or after it becomes adding a first or last
    // child.
    if (node == m_root) {
        if (mode == amInsertBefore)
            mode = amAddChildFirst;
        else if (mode == amInsertAfter)
            mode = amAddChildLast;
    }
    // Only the child modes make the given node a parent, so only they need it initialised.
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
        // The level to sort is the one that received the node: the given node's parent for the
        // sibling modes, the node itself otherwise.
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
    // With nothing to delete, the call can still clear nsHasChildren, for a node that was marked
    // as having children but never got them.
    if (!node || node->ChildCount == 0 || !node->FirstChild) {
        if (node && resetHasChildren)
            node->States.exclude(nsHasChildren);
        return;
    }
    if (m_options->MiscOptions().contains(toReadOnly) && !m_destroying)
        return;
    // The raised counter keeps the nested DeleteNode calls from validating and repainting one by
    // one. It is lowered on both ways out.
    ++m_updateCount;
    InterruptValidation();
    // Whether the children are on show is worked out before the first deletion, since the loop
    // lowers the visible count for each child that is shown. Deeper levels do the same in their
    // own nested call.
    const bool parentShown = node == m_root || (FullyVisible(node) && node->Has(nsExpanded));
    // DeleteNode sees nsClearing on the parent and skips the structure notification, the
    // repainting and the hidden-children check for each child.
    node->States.include(nsClearing);
    try {
        // Children go from last to first. The previous sibling is read, and its forward link cut,
        // before the child is freed, so no link leads to freed memory.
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
    // The root keeps nsExpanded, as its children must show when nodes are added again.
    if (node != m_root)
        node->States.exclude(nsExpanded);
    node->ChildCount = 0;
    const uint32_t ownHeight = IsEffectivelyFiltered(node) ? 0 : node->NodeHeight;
    // The root and a node that is itself being deleted just get their own values. Otherwise the
    // totals are set to absolute values through the Adjust functions, hence the false argument: an
    // expanded node of 18 pixels with ten such children goes from 198 back to 18.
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
    // The change is reported while the node is still in the tree. If the parent is being cleared,
    // DeleteChildren reports once for the whole group.
    if (!clearingParent)
        StructureChange(parent == m_root ? nullptr : parent, crChildDeleted);
    if (node->Has(nsSelected)) {
        // Within an update the node leaves the selection by the internal way. Otherwise
        // RemoveFromSelection runs under tsSynchMode, and the flag is cleared afterwards only if
        // this call set it.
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
    // The subtree is deleted first, so no descendant is left with a parent that no longer exists.
    // After DoFreeNode the node pointer must not be used again.
    DeleteChildren(node, false);
    InternalDisconnectNode(node, false, reindex);
    DoFreeNode(node);
    if (clearingParent)
        return;
    // The deleted node may have been the last visible child, so the parent's flag has to be worked
    // out again.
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
        // These pointers must be reset before the nodes are freed, or they would keep pointing at
        // deleted nodes while the bracket closes.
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
        // The bracket is closed on failure too, so an exception does not leave the tree in update
        // mode.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TBaseBranchlyTree::ToggleNode(PBranchlyNode node)
{
    // The nsToggling test stops a handler that toggles the same node again from within its own
    // toggle.
    if (!node || node == m_root || node->Has(nsDeleting) || node->Has(nsToggling))
        return;
    const bool wasToggling = HasState(tsToggling);
    DoStateChange({tsToggling});
    node->States.include(nsToggling);
    // The flags are cleared on each way out, including a refusal by DoExpanding or DoCollapsing.
    // In a nested toggle of another node tsToggling stays set for the outer call. The destructor
    // uses the node, so it must outlive this function.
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
        // Animation is worthwhile only if some part of the row lies in the area between the header
        // and the lower edge.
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
        // Children are created on demand: a node may be marked as having them without any being
        // there yet.
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
        // The added height is the sum of the visible children's total heights, which include their
        // own expanded subtrees. Children of 18, 18 and 54 pixels give 90.
        for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling)
            if (child->Has(nsVisible)) {
                MeasureItemHeight(nullptr, child);
                heightDelta += child->TotalHeight;
            }
        if (node->FirstChild && autoOptions.contains(toAutoSort))
            Sort(node, m_header->SortColumn(), m_header->SortDirection(), false);
        if (heightDelta > 0 && animationWanted(true))
            AnimateToggle(node, true, int(heightDelta));
        // The state is set before the visible children are counted. Collapsing counts them before
        // it clears the state, so both directions count with nsExpanded set.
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
        // The change is negative when collapsing: a node of 18 pixels with a total of 108 gives
        // -90. The animation gets the positive amount.
        heightDelta = int64_t(ownHeight) - int64_t(node->TotalHeight);
        if (heightDelta < 0 && animationWanted(false))
            AnimateToggle(node, false, int(-heightDelta));
        AdjustTotalHeight(node, ownHeight, false);
        if (FullyVisible(node))
            m_visibleCount -= CountVisibleChildren(node);
        node->States.exclude(nsExpanded);
        DoCollapsed(node);
        // The children are freed, but nsHasChildren is set again so that the next expansion calls
        // InitChildren to rebuild them.
        if (autoOptions.contains(toAutoFreeOnCollapse) && node->ChildCount > 0) {
            DeleteChildren(node, false);
            node->States.include(nsHasChildren);
        }
    }
    if (!accepted)
        return;
    InvalidateCache();
    // In an update only the ranges are refreshed; validation and repainting follow when EndUpdate
    // closes the bracket.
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
    // Without automatic scrolling the rows are just repainted. If children are painted above their
    // parent, the offset moves by the height change so that the toggled row keeps its place on
    // screen.
    if (!expanded || (!autoOptions.contains(toAutoScrollOnExpand) && !childrenAbove)) {
        if (childrenAbove)
            SetOffsetY(m_offsetY - int(heightDelta));
        Invalidate();
    } else if (!childrenAbove) {
        TBTRect r = GetDisplayRect(node, NoColumn, false);
        r.Top -= HeaderHeightShown();
        // A subtree higher than the client area is scrolled until its node is at the top: with
        // r.Top at 120 the offset drops by 120. A smaller one is shown by scrolling its last
        // visible node into view.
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
            // If the subtree fits, the first child is moved to the top of the area. Otherwise the
            // node is aligned with the lower edge: a Bottom of 250 in a height of 400 raises the
            // offset by 150.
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
        // Clearing nsHeightMeasured makes MeasureItemHeight measure the node again, since
        // initialising can change its content.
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
    // Without nsInitialized the node is initialised afresh when it is next needed, for instance by
    // Text or Sort. A null node or the root resets the whole tree through Clear.
    node->States -= TBranchlyNodeStates{nsInitialized, nsChecking, nsDeleting, nsExpanded, nsHasChildren,
                                        nsHeightMeasured};
    InvalidateNode(node);
}

void TBaseBranchlyTree::MeasureItemHeight(QPainter *canvas, PBranchlyNode node)
{
    if (!node || node == m_root || node->Has(nsHeightMeasured))
        return;
    // Measuring can call handlers and change the widget, so it is limited to the widget's own
    // thread. The flag is left unset here, so a later call from that thread still measures.
    if (QThread::currentThread() != thread())
        return;
    // The flag is set before measuring, so a call that comes back here for the same node returns
    // at once.
    node->States.include(nsHeightMeasured);
    if (m_options->MiscOptions().contains(toVariableNodeHeight)) {
        const int height = DoMeasureItem(canvas, node, node->NodeHeight);
        SetNodeHeight(node, height);
    }
}

// ===========================================================================
// Structure operations: sorting, full expand and collapse, deleting the
// selection, initialising subtrees

namespace {

inline void PrefetchNode(PBranchlyNode node)
{
    // Both the node header and the data after it are fetched, as a comparison is likely to read
    // both. A prefetch is just a hint and changes no result.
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
    // Five nodes are split into 2 and 3. The halves can share one scratch buffer because they are
    // sorted one after the other, and the buffer must hold n entries for the merge.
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
        // On a tie the left node goes first, which keeps equal nodes in their former order.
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
        // After a cancel each comparison counts as equal. The merge then finishes quickly and
        // still yields every node once, so the chain can be linked again without loss.
        const int result = OperationCanceled() ? 0 : DoCompare(a, b, column);
        // Descending order tests for less than zero instead of reversing the result list, so equal
        // nodes keep their order in both directions.
        return ascending ? result > 0 : result < 0;
    };
    MergeSortNodes(chain.data(), scratch.data(), chain.size(), takeRight);
    PBranchlyNode previous = nullptr;
    uint32_t index = 0;
    bool parents = false;
    // The sort moved pointers only. Here the sibling links and indexes are rewritten to match, and
    // it is noted whether any child has children, which SortTree uses to skip whole levels.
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
    // Comparing needs initialised nodes, and doInit creates missing children and initialises them
    // first. Without it the comparison may meet nodes that are not initialised.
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
    // The total includes the root itself, so fewer than 3 means at most one node and nothing to
    // put in order.
    if (!m_root || m_root->TotalCount < 3)
        return;
    ++m_updateCount;
    struct Lower
    {
        TBaseBranchlyTree *tree;
        ~Lower() { --tree->m_updateCount; }
    };
    {
        // This scope ends before the counter is tested below, so the outermost call sees 0 there
        // and repaints once for all levels.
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
                // Sort leaves this flag alone when a level has fewer than two children. It is
                // therefore set to true first, and the shortcut below also asks for more than one
                // child.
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
    // The guard clears tsExpanding before EndUpdate runs, so the closing work no longer sees the
    // tree as expanding.
    struct Finish
    {
        TBaseBranchlyTree *tree;
        ~Finish()
        {
            tree->DoStateChange({}, {tsExpanding});
            tree->EndUpdate();
        }
    } finish{this};
    // The walk ends at the first node after the subtree. The next node is fetched after the
    // toggle, so children created by the expansion are visited and expanded too.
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
    // The walk goes upwards from the last visible node, so inner nodes are collapsed before the
    // ones that contain them. The starting node is not reached by the loop and is collapsed last.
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
    // Deletion runs backwards, and siblings are renumbered once per run of nodes with the same
    // parent. For two nodes under A followed by two under B, the second of each pair passes false
    // and the first true. The front node has no predecessor to compare with and is handled after
    // the loop.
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
    // Children are created before the loop, so they are initialised in the same call. Without
    // recursive the work stops after one level.
    if (node->Has(nsHasChildren) && node->ChildCount == 0)
        InitChildren(node);
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling) {
        if (!child->Has(nsInitialized))
            InitNode(child);
        if (recursive)
            InitRecursive(child, true);
    }
}

} // namespace flowtally
