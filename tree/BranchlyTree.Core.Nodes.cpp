// The tree control: node memory, the node record and linking, walks without
// initialising, and per-node properties.

#include "tree/BranchlyTree.Core.Private.h"

#include <algorithm>
#include <cstring>

namespace flowtally {

// ===========================================================================
// Node record

void TBaseBranchlyTree::CreateRootNode()
{
    // The root is sized without the per-node user data area, which is why GetNodeData answers null
    // for it. It comes from calloc, so fields not set below start as zero.
    const size_t size = NodeHeaderSize + m_totalInternalDataSize;
    m_root = static_cast<PBranchlyNode>(std::calloc(1, size));
    if (!m_root)
        throw std::bad_alloc();
    // The root has to count as expanded and visible: AdjustTotalHeight stops climbing below a
    // collapsed parent, and SetVisible and InternalConnectNode test these flags on the parent,
    // which for top-level nodes is the root.
    m_root->States = TBranchlyNodeStates{nsInitialized, nsExpanded, nsHasChildren, nsVisible};
    m_root->Parent = &m_rootParentSentinel;
    m_root->PrevSibling = m_root;
    m_root->NextSibling = m_root;
    // Each node's TotalCount includes the node itself, so an empty tree holds 1 here and
    // GetTotalCount subtracts it again.
    m_root->TotalCount = 1;
    m_root->NodeHeight = uint16_t(std::min<uint32_t>(m_defaultNodeHeight, MaxNodeHeight));
    m_root->TotalHeight = m_defaultNodeHeight;
    m_root->Align = 50;
}

// Reserves extra bytes between the node header and the user data, and returns their offset from
// the start of a node. This must happen before the first node is added, because GetNodeData finds
// the user data by adding the current reserved total, and existing nodes would have been laid out
// with a smaller one.
uint32_t TBaseBranchlyTree::AllocateInternalDataArea(uint32_t size)
{
    if (m_root && m_root->ChildCount > 0)
        throw EBranchlyTreeError(QStringLiteral("Internal data can only be reserved before nodes exist."));
    // Rounds up to a multiple of 8 so that later areas and the user data keep 8-byte offsets
    // relative to the header: 5 becomes 8, 8 stays 8 and 9 becomes 16.
    const uint32_t rounded = (size + 7) & ~uint32_t(7);
    // Taken before the total grows, so it points at the start of the new area and not at its end.
    const uint32_t offset = NodeHeaderSize + m_totalInternalDataSize;
    m_totalInternalDataSize += rounded;
    if (m_root) {
        const size_t newSize = NodeHeaderSize + m_totalInternalDataSize;
        auto *grown = static_cast<PBranchlyNode>(std::realloc(m_root, newSize));
        if (!grown)
            throw std::bad_alloc();
        // realloc leaves the added bytes undefined, so they are cleared here to match the zeroed
        // block the root began as.
        std::memset(reinterpret_cast<char *>(grown) + offset, 0, rounded);
        m_root = grown;
        // realloc may have moved the block, so the root's links to itself must be set to the new
        // address.
        m_root->PrevSibling = m_root;
        m_root->NextSibling = m_root;
    }
    return offset;
}

void TBaseBranchlyTree::ValidateNodeDataSize(int &size)
{
    // Without a handler, or if the handler leaves size alone, each node gets 8 bytes of user data.
    size = 8;
    if (OnGetNodeDataSize)
        OnGetNodeDataSize(this, size);
}

PBranchlyNode TBaseBranchlyTree::MakeNewNode()
{
    // -1 means the data size has not been asked for yet. The answer is kept for later nodes, and a
    // negative one is stored as 0, which makes GetNodeData return null.
    if (m_nodeDataSize == -1) {
        int size = -1;
        ValidateNodeDataSize(size);
        m_nodeDataSize = std::max(size, 0);
    }
    const size_t size = NodeHeaderSize + m_totalInternalDataSize + size_t(std::max(m_nodeDataSize, 0));
    PBranchlyNode node = m_allocator->Allocate(size);
    // A new node counts as a branch of one: itself in TotalCount and its own row in TotalHeight.
    // It has no place in the tree until InternalConnectNode links it and adds these totals to its
    // ancestors.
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

// Derives the scrollable height from the root's total. The root's own row is part of that total
// but is not scrollable content, so it is taken off again. With a default height of 18, three rows
// of 18 and no bottom space, the result is 72 - 18 = 54.
void TBaseBranchlyTree::UpdateVerticalRange()
{
    if (!m_root)
        return;
    if (m_root->TotalHeight < m_defaultNodeHeight)
        m_root->TotalHeight = m_defaultNodeHeight;
    m_rangeY = int(int64_t(m_root->TotalHeight) + m_bottomSpace - m_root->NodeHeight);
}

// Changes a node's TotalCount and carries the same difference up through every ancestor to the
// root. With relative false, value is the new total: setting 5 on a node that holds 3 adds 2 to it
// and to each ancestor.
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

// Changes a node's TotalHeight and passes the difference upwards for as long as it affects the
// ancestors. A collapsed or hidden branch still keeps its own total up to date, but the ancestors
// above it do not include the change.
void TBaseBranchlyTree::AdjustTotalHeight(PBranchlyNode node, int value, bool relative)
{
    if (!node)
        return;
    const int64_t difference = relative ? value : int64_t(value) - node->TotalHeight;
    if (difference != 0) {
        PBranchlyNode run = node;
        for (;;) {
            run->TotalHeight = uint32_t(int64_t(run->TotalHeight) + difference);
            // A hidden node adds nothing to its parent's height, so the climb ends after the node
            // itself was updated. The parent test below does the same for children of a collapsed
            // node.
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

// A filtered node counts as filtered out unless the option to show filtered nodes is on, so
// turning that option changes the answer without touching the node's flags.
bool TBaseBranchlyTree::IsEffectivelyFiltered(PBranchlyNode node) const
{
    return node && node->Has(nsFiltered) && !m_options->PaintOptions().contains(toShowFilteredNodes);
}

bool TBaseBranchlyTree::IsEffectivelyVisible(PBranchlyNode node) const
{
    return node && node->Has(nsVisible) && !IsEffectivelyFiltered(node);
}

// True when the node is visible and every ancestor below the root is both visible and expanded.
// The node's own expansion and the filter play no part, so callers that count rows must test the
// filter separately.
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

// Climbs to the nearest ancestor that is fully visible and, unless includeFiltered is set, not
// filtered out. The root ends the search, so a caller with no such ancestor gets the root and not
// null.
PBranchlyNode TBaseBranchlyTree::GetVisibleParent(PBranchlyNode node, bool includeFiltered) const
{
    if (!node || node == m_root)
        return m_root;
    PBranchlyNode run = node->Parent;
    while (run != m_root && !(FullyVisible(run) && (includeFiltered || !IsEffectivelyFiltered(run))))
        run = run->Parent;
    return run;
}

// Counts the ancestors below the root: a top-level node is level 0 and its child is level 1. Null
// and the root also give 0, so 0 alone does not prove a top-level node.
uint32_t TBaseBranchlyTree::GetNodeLevel(PBranchlyNode node) const
{
    uint32_t level = 0;
    if (!node || node == m_root)
        return 0;
    for (PBranchlyNode run = node->Parent; run != m_root; run = run->Parent)
        ++level;
    return level;
}

// Tells whether potentialParent is an ancestor at any depth. A node is not its own ancestor, and
// the root is an ancestor of each other node.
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
    // Handing out the pointer marks the node as needing the free-node call, since the caller may
    // store something in the data that has to be released.
    if (!node->Has(nsOnFreeNodeCallRequired)) // a plain read is cheaper than setting it again
        node->States.include(nsOnFreeNodeCallRequired);
    return reinterpret_cast<char *>(node) + NodeHeaderSize + m_totalInternalDataSize;
}

// Orders two nodes as the tree lists them: negative when node1 comes first, positive when it comes
// later, 0 for the same node. Different nodes must both be non-null and linked. The final step
// compares Index values, so sibling numbering must be current.
int TBaseBranchlyTree::CompareNodePositions(PBranchlyNode node1, PBranchlyNode node2, bool considerChildrenAbove) const
{
    if (node1 == node2)
        return 0;
    // An ancestor normally comes before its descendants. With children drawn above their parent it
    // comes after them, which flips the sign in the two tests below.
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    if (HasAsParent(node1, node2))
        return above ? -1 : 1;
    if (HasAsParent(node2, node1))
        return above ? 1 : -1;
    uint32_t level1 = GetNodeLevel(node1), level2 = GetNodeLevel(node2);
    // Lifts the deeper node to the other's level, then both together until they share a parent.
    // For child 1 of node 5 against node 7, where 5 and 7 are siblings, node1 climbs to 5 and the
    // result is 5 - 7 = -2.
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

// Counts the rows shown beneath a node, without the node itself; a collapsed node gives 0. A
// filtered-out child loses its own row but its children still count, so one with two visible
// children while expanded adds 2. A hidden child drops its whole branch.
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

// Works out whether a node has nothing to show beneath it, from the direct children alone. It is
// the non-root parent's flag that must be refreshed when a child is hidden, shown or filtered.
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
        // Children are announced but not created yet, so they cannot be called hidden.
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

// Asks for a node's initial states through DoInitNode and applies them. It can run again on an
// initialised node, which is then told so through ivsReInit. States are mostly added: leaving out
// ivsDisabled, for example, does not enable a disabled node.
void TBaseBranchlyTree::InitNode(PBranchlyNode node)
{
    if (!node || node == m_root)
        return;
    TBranchlyNodeInitStates init;
    if (node->Has(nsInitialized))
        init.include(ivsReInit);
    // Set before the call, so that a handler using SetFiltered or GetNodeHeight on this node does
    // not start initialising it again.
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
            // Remembers whether the node held a row before it is filtered out. Only its own row
            // leaves the count and the height; its children stay in both.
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
    // Acts when the requested expansion differs from the current one. Not asking for expansion
    // does not collapse an open node; it has its children initialised instead.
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
    // The handler starts from the present number of children, and false from DoInitChildren leaves
    // them untouched. An answer of 0 also withdraws the claim to have children.
    uint32_t count = node->ChildCount;
    if (DoInitChildren(node, count)) {
        SetChildCount(node, count);
        if (count == 0)
            node->States.exclude(nsHasChildren);
    }
}

// Links a detached node, with any branch below it, next to or under destination, then brings the
// ancestors' counts, heights and flags up to date. The node must already be out of its old place,
// because its sibling and parent links are overwritten here.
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
        // The node takes destination's number, and destination and everything after it move up by
        // one. Inserting before index 2 gives the node 2 and turns the old 2 and 3 into 3 and 4.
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
        // In an empty list the node is also the last child, so LastChild must be set as well.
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
            // Appending needs no renumbering, which makes this the cheap way to add many children;
            // the other modes walk the siblings that follow.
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
    // Adds the whole branch, since the node may arrive with children of its own.
    AdjustTotalCount(parent, int(node->TotalCount), true);
    // Height is passed on only when the parent is open and the node visible, the same condition
    // under which InternalDisconnectNode takes it off again.
    if (parent->Has(nsExpanded) && node->Has(nsVisible)) {
        AdjustTotalHeight(parent, int(node->TotalHeight), true);
        // Only rows that can be shown are counted: the parent must be on screen too.
        if (FullyVisible(parent))
            m_visibleCount += CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1);
    }
    node->States -= TBranchlyNodeStates{nsChecking, nsDeleting, nsClearing};
    if (parent != m_root) {
        // One shown child is enough to clear the flag. A child that is not shown sets it only when
        // it is alone, because otherwise its siblings have already decided it.
        if (IsEffectivelyVisible(node))
            parent->States.exclude(nsAllChildrenHidden);
        else if (parent->ChildCount == 1)
            parent->States.include(nsAllChildrenHidden);
    }
}

// Takes a node out of its sibling list and subtracts its branch from the ancestors. The node keeps
// its Parent pointer and its own children, so the branch can be linked elsewhere by
// InternalConnectNode.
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
    // For a node already marked as being deleted, the links and totals are left as they are.
    if (node->Has(nsDeleting))
        return;
    node->States.exclude(nsChecking);
    --parent->ChildCount;
    // Must be read before the block below, which collapses a parent that loses its last child.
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
        // Closes the gap in the numbering: removing index 2 turns 3 and 4 into 2 and 3. Without
        // reindex the later siblings keep their old numbers, so a caller must not rely on Index or
        // CompareNodePositions until they are renumbered.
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
    // Climbs until some ancestor has a next sibling. The root must be tested by address, because
    // its NextSibling points to itself and is never null. Reaching it means the walk is over.
    while (node && node != m_root && !node->NextSibling)
        node = node->Parent;
    if (!node || node == m_root)
        return nullptr;
    return node->NextSibling;
}

PBranchlyNode TBaseBranchlyTree::GetFirstNoInit(bool considerChildrenAbove) const
{
    PBranchlyNode node = m_root ? m_root->FirstChild : nullptr;
    // With children drawn above their parents, the walk begins at the deepest first child.
    if (node && considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove))
        while (node->FirstChild)
            node = node->FirstChild;
    return node;
}

PBranchlyNode TBaseBranchlyTree::GetNextNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node || node == m_root)
        return nullptr;
    // Children-above order visits a parent after its children: go to the next sibling's deepest
    // first child or, after the last sibling, to the parent. The normal order below visits the
    // parent first, then its children. Neither initialises nodes or looks at visibility.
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
        // The first candidate is filtered out, so the search moves on to the next visible node.
        // That one may lie outside the requested branch, and then the branch has nothing to show
        // and the answer is null.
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
    // Null stands for the root here, so it gives the number of top-level nodes, or 0 when there is
    // no root.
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
    // ToggleNode flips the state, so it is called only when the wanted value differs. The root
    // must stay expanded and is left out.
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
        // This only announces children; InitChildren asks for their number later.
        node->States.include(nsHasChildren);
    } else {
        // Withdrawing the claim also deletes the children that exist.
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
    // DoChecking can refuse the change. The new state is not written here but handed to
    // DoCheckClick.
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
    // The mixed states make sense only for a tri-state box, so any other type falls back to
    // unchecked.
    if (value != ctTriStateCheckBox &&
        (node->CheckState == csMixedNormal || node->CheckState == csMixedPressed))
        node->CheckState = csUncheckedNormal;
    if (m_options->AutoOptions().contains(toAutoTristateTracking) &&
        (value == ctTriStateCheckBox || value == ctCheckBox) && node->Parent != m_root) {
        // The node takes over the state of a tri-state parent. The parent is initialised first, as
        // its check type may be set there. A mixed parent gives no clear state to copy, so the
        // node keeps its own.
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
    // Initialising can itself set the filter flag, so this has to come before the comparison with
    // value.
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
            // Filtering removes the node's own row, not its branch: with a row of 18 and a
            // TotalHeight of 54, 36 remains for the children. SetVisible, by contrast, takes away
            // the whole branch.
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
        // A node that is visible and no longer filtered is a shown child, so the parent's flag can
        // be cleared without looking at the siblings.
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
    // Rows join or leave the visible count only if the parent is itself on screen and open.
    // Heights need only an open parent, because AdjustTotalHeight decides how far up the change
    // goes.
    const bool parentShown = FullyVisible(parent) && parent->Has(nsExpanded);
    const int64_t rows = CountVisibleChildren(node) + (IsEffectivelyFiltered(node) ? 0 : 1);
    if (value) {
        node->States.include(nsVisible);
        // The change starts at the parent, so the node keeps its own TotalHeight while hidden and
        // the same amount can be added back when it is shown again.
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
        // During an update block the flag is not worked out for each change; the state bit records
        // that it has to be done later.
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
    // With variable heights, reading the height can initialise and measure the node, so this
    // getter may run handlers. A node being deleted is not measured and reports its stored height.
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
    // A filtered-out row is not part of the totals, so its new height is just stored. SetFiltered
    // adds the stored height when the filter is lifted.
    if (!filtered)
        AdjustTotalHeight(node, value - old, true);
    InvalidateCache();
    const TBranchlyTreeStates states = TreeStates();
    // Redrawing is skipped while the tree is validating, painting, sizing or inside an update
    // block, and for rows that are not shown. The totals and the cache mark are already updated by
    // then.
    if (!states.contains(tsValidating) && !m_validatingOnGui && FullyVisible(node) && !filtered &&
        m_updateCount == 0 && !states.contains(tsPainting) && !states.contains(tsSizing)) {
        ValidateCache();
        InvalidateToBottom(node);
        UpdateScrollBars(true);
    }
}

PBranchlyNode TBaseBranchlyTree::GetNodeParent(PBranchlyNode node) const
{
    // A top-level node reports null, so callers do not receive the internal root as a parent.
    if (!node || node == m_root || node->Parent == m_root)
        return nullptr;
    return node->Parent;
}

uint32_t TBaseBranchlyTree::GetTotalCount() const
{
    // Leaves out the root, which counts itself: a tree with three nodes holds 4 and reports 3.
    return m_root ? m_root->TotalCount - 1 : 0;
}

} // namespace flowtally
