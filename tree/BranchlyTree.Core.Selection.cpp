// The tree control: the selection array and the selection operations.

#include "tree/BranchlyTree.Core.Private.h"

#include <QGuiApplication>

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Selection

namespace {

// Bit 0 of an entry's address tags it as removed. The bit is free because the node allocator hands
// out blocks at multiples of 8 bytes within a chunk. A tagged entry is not a usable pointer, so
// strip the tag with Unmarked before dereferencing it.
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

// Binary search over m_selection, which is kept sorted by node address, not by tree position. A
// negative or too large highBound means the last entry. On a miss, index receives the insertion
// position: with entries at 0x10, 0x20 and 0x40, a search for 0x30 probes 0x20, then 0x40, and
// ends with index 2. A null node or an empty array gives index 0.
bool TBaseBranchlyTree::FindNodeInSelection(PBranchlyNode node, int &index, int lowBound, int highBound) const
{
    index = 0;
    if (!node || m_selection.empty())
        return false;
    int low = lowBound < 0 ? 0 : lowBound;
    int high = (highBound < 0 || highBound >= int(m_selection.size())) ? int(m_selection.size()) - 1 : highBound;
    while (low <= high) {
        const int mid = (low + high) / 2;
        // Compare without the tag, otherwise a marked entry would never equal its node.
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

// Drops the marked entries in one pass, which keeps the address order. m_selectionCount already
// leaves marked entries out, so afterwards it equals the array size again.
void TBaseBranchlyTree::PackArray()
{
    std::erase_if(m_selection, [](PBranchlyNode p) { return IsMarked(p); });
    m_selectionCount = int(m_selection.size());
}

// Sets the flag on each accepted node first, then brings m_selection up to date in one merge, so a
// large batch costs one pass over the array instead of one shift per node. It neither repaints nor
// calls Change; that is left to the callers. Returns false if no node was newly selected.
bool TBaseBranchlyTree::InternalAddToSelection(std::vector<PBranchlyNode> nodes, int count, bool forceInsert)
{
    // The list is taken by value because it is trimmed here. Callers may pass a buffer with spare
    // slots behind count, as the temp node cache has.
    nodes.resize(size_t(std::max(count, 0)));
    std::erase_if(nodes, [&](PBranchlyNode n) { return !n || n == m_root; });
    if (nodes.empty())
        return false;
    const TBTSelectionOptions options = m_options->SelectionOptions();
    std::vector<PBranchlyNode> added;
    added.reserve(nodes.size());
    // A forced insert skips the disabled check and both constraints; only nodes that are already
    // selected are passed over.
    if (forceInsert) {
        for (PBranchlyNode n : nodes) {
            if (n->Has(nsSelected))
                continue;
            // Setting the flag inside the loop also filters duplicates: a second occurrence of the
            // same node in the list is seen as selected and skipped.
            n->States.include(nsSelected);
            added.push_back(n);
            DoAddToSelection(n);
        }
    } else {
        // A level of -1 means none is fixed yet, so the first node of the batch sets the level
        // that later additions must match.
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
    // std::merge needs both inputs in the same order as m_selection, that is, by address.
    std::sort(added.begin(), added.end(), std::less<PBranchlyNode>());
    std::vector<PBranchlyNode> inserts;
    inserts.reserve(added.size());
    for (PBranchlyNode n : added) {
        int index;
        // The return value is not needed: it is false for a missing entry and for a marked one
        // alike. The index tells them apart, and it may equal the array size when the node belongs
        // at the end.
        FindNodeInSelection(n, index);
        if (index < int(m_selection.size()) && m_selection[size_t(index)] == Marked(n))
            m_selection[size_t(index)] = n; // removed earlier in this update: revive the entry
        else
            inserts.push_back(n);
    }
    if (!inserts.empty()) {
        std::vector<PBranchlyNode> merged;
        merged.reserve(m_selection.size() + inserts.size());
        // Marked entries of other nodes may still be in the array, so the comparison strips the
        // tag to see the true address order.
        std::merge(m_selection.begin(), m_selection.end(), inserts.begin(), inserts.end(), std::back_inserter(merged),
                   [](PBranchlyNode a, PBranchlyNode b) { return std::less<PBranchlyNode>()(Unmarked(a), Unmarked(b)); });
        m_selection.swap(merged);
    }
    // Revived entries count as well, since their removal had lowered the count.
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

// Batch form of AddToSelection. A single node is repainted and reported by itself; for larger
// batches the whole tree is repainted and Change gets null. The choice depends on the count passed
// in, not on how many nodes were accepted.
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

// Removal step for batches: the entry is tagged instead of erased, so nothing shifts while a range
// is processed. The caller must run PackArray when the batch is done. Nodes that are not selected
// are ignored.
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

// Removes one node at once, erasing its entry, and reports the change. Use
// InternalRemoveFromSelection for ranges.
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
    // With nothing selected, the old anchor has no meaning for the next range, so it falls back to
    // the focused node.
    if (m_selectionCount == 0)
        ResetRangeAnchor();
    if (m_selectionCount <= 1)
        SetNextNodeToSelect(node);
    DoRemoveFromSelection(node);
    InvalidateNode(node);
    Change(node);
}

// Empties the selection without repainting or calling Change, so that callers such as SelectNodes
// can report clearing and refilling together. It also moves the range anchor to the focused node;
// a caller that needs the old anchor must save it first.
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
    // This has to run before the clearing, because it finds the rows by their nsSelected flag. The
    // walk ends at the bottom of the client area or once every selected node has been met.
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

// Appends to the scratch list shared by the range operations. The vector grows ahead of use, from
// 100 to 110 to 121 slots and so on, so its size is not the number of nodes: m_tempNodeCount is,
// and readers must stop there.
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

// Picks the node that EnsureNodeSelected falls back to: next sibling, previous sibling, parent,
// and for a lone top-level node its first child, which may be null.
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

// Collects the unselected nodes first and adds them in one batch, so Change is not called for each
// node.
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

// Selects the visible nodes from startNode to endNode, in either order. A start that is null, the
// root or not fully visible is replaced by the visible node before it, or by the first visible
// one. A missing end selects the start alone.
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
    // Saved because InternalClearSelection resets both the anchor and its level.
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
    // AddToSelectionArray stays silent when it accepts nothing, for instance if all nodes in the
    // range are disabled, so the clearing must be reported here.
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
    // Entries are only tagged during the walk; PackArray below removes them together.
    for (PBranchlyNode run = startNode; run; run = GetNextVisible(run, true)) {
        InternalRemoveFromSelection(run);
        if (run == endNode)
            break;
    }
    PackArray();
}

// Inverts the selection of the nodes between both ends, while each end is toggled only if it lies
// on the far side of the anchor. With the anchor at row 2, going from row 4 to row 7 toggles rows
// 5, 6 and 7 and leaves row 4 alone; going back from 7 to 4 toggles the same three rows again.
// Equal ends or a null end do nothing.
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
    // Removals take effect at once, while additions are gathered in the cache and made in one
    // batch later.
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
    // The anchor may have been toggled off as part of the range. It is queued for selection again
    // unless it is already among the filled cache slots.
    if (anchor && !anchor->Has(nsSelected) &&
        std::find(m_tempNodeCache.begin(), m_tempNodeCache.begin() + m_tempNodeCount, anchor) ==
            m_tempNodeCache.begin() + m_tempNodeCount)
        InternalCacheNode(anchor);
    // Taken after the removals, so an unchanged count below means that nothing was added and
    // AddToSelectionArray reported nothing. The removals then need their own repaint and Change.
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
    // Set before DoFocusNode, which passes m_focusedColumn to DoFocusChanging. If the focus does
    // not end up on the requested node, the old column is put back and no focus change is
    // reported.
    m_focusedColumn = column;
    DoFocusNode(node, true);
    if (m_focusedNode != node) {
        m_focusedColumn = oldColumn;
        return;
    }
    if (node != oldNode || column != oldColumn)
        DoFocusChange(m_focusedNode, m_focusedColumn);
}

// Moves the focus without calling DoFocusChange, which is up to the caller. With ask false,
// DoFocusChanging is not consulted and cannot refuse the move.
void TBaseBranchlyTree::DoFocusNode(PBranchlyNode node, bool ask)
{
    if (node == m_root)
        node = nullptr;
    if (node != m_focusedNode && (!ask || DoFocusChanging(m_focusedNode, node, m_focusedColumn, m_focusedColumn))) {
        PBranchlyNode old = m_focusedNode;
        // Auto expansion collapses the node losing the focus only when the new one is its sibling.
        // Moving to a child must not collapse the parent that shows it.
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
                // Centering is suppressed while a mouse button is down.
                const bool center = m_options->SelectionOptions().contains(toCenterScrollIntoView) &&
                                    QGuiApplication::mouseButtons() == Qt::NoButton;
                ScrollIntoView(node, center, !m_options->SelectionOptions().contains(toFullRowSelect));
            }
        }
    }
    // While nothing is selected the range anchor follows the focus, so the next range starts from
    // the focused node.
    if (m_selectionCount == 0)
        ResetRangeAnchor();
}

// Returns the selected nodes in tree order, which m_selection cannot give since it is sorted by
// address. The walk stops early once m_selectionCount nodes are found. With resolve set, the
// descendants of a selected node are skipped: if A, its child B and its sibling C are selected,
// the result is A and C.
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

} // namespace flowtally
