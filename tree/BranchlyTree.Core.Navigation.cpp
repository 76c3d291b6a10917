// The tree control: navigation between nodes, node enumerations and hit
// testing.

#include "tree/BranchlyTree.Core.Private.h"

#include <algorithm>

namespace flowtally {

// ===========================================================================
// Navigation

PBranchlyNode TBaseBranchlyTree::GetFirst(bool considerChildrenAbove)
{
    // A null m_root, or one with no children, yields nullptr rather than the root itself, which is
    // not handed out as a node.
    PBranchlyNode result = m_root ? m_root->FirstChild : nullptr;
    if (!result)
        return nullptr;
    if (!result->Has(nsInitialized))
        InitNode(result);
    // With children drawn above their parents, a parent comes after its whole branch, so the first
    // node is the deepest one reached by following first children. For a top node A with child B
    // and grandchild C, the loop walks A, B, C and returns C.
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        while (result->Has(nsHasChildren)) {
            if (result->ChildCount == 0)
                InitChildren(result);
            // nsHasChildren can still be set after InitChildren has run without producing a child,
            // so the pointer is tested before it is followed.
            if (!result->FirstChild)
                break;
            result = result->FirstChild;
            if (!result->Has(nsInitialized))
                InitNode(result);
        }
    }
    return result;
}

// Returns the node after the given one, creating and initializing what it passes. In the normal
// order a parent comes before its children; with considerChildrenAbove and toChildrenAbove both
// set, it comes after them. The result is nullptr for null, for the root and after the last node.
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
            // The sibling's branch comes before the sibling, so the walk goes down first children
            // to the bottom. Children must be created on the way, as otherwise an unopened branch
            // would look like a leaf.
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
            // Without a next sibling the parent's branch is finished, so the parent is next.
            // Top-level nodes have m_root as Parent, which is turned into nullptr to mark the end.
            result = node->Parent == m_root ? nullptr : node->Parent;
        }
    } else {
        // nsHasChildren together with a ChildCount of 0 means the children have not been created
        // yet. They must exist before FirstChild is read, or the walk would step over the whole
        // branch.
        if (node->Has(nsHasChildren) && node->ChildCount == 0)
            InitChildren(node);
        result = node->FirstChild ? node->FirstChild : NextSiblingOrUp(node);
    }
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

// Mirrors GetPrevious but follows the existing links only: it neither creates children nor
// initializes nodes, so a branch whose children were not created yet counts as a single node.
PBranchlyNode TBaseBranchlyTree::GetPreviousNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node || node == m_root)
        return nullptr;
    if (considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove)) {
        if (node->LastChild)
            return node->LastChild;
        // With no children to step back into, the previous node is the previous sibling of the
        // node itself or of its nearest ancestor that has one. Reaching m_root means the node was
        // the first in this order.
        PBranchlyNode run = node;
        while (run != m_root && !run->PrevSibling)
            run = run->Parent;
        return run == m_root ? nullptr : run->PrevSibling;
    }
    // In the normal order the node just before this one is the last, deepest descendant of the
    // previous sibling, or that sibling itself if it has no children.
    if (node->PrevSibling) {
        PBranchlyNode result = node->PrevSibling;
        while (result->LastChild)
            result = result->LastChild;
        return result;
    }
    return node->Parent == m_root ? nullptr : node->Parent;
}

// The reverse of GetNext, with the same two orders. It may create children on the way, because
// stepping back into a branch means entering it at its last node.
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
        // Each node is initialized before its nsHasChildren flag is tested, and its children are
        // created before LastChild is read. The loop stops at the first node that has no last
        // child.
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

// Finds the last existing node below the given one, or of the whole tree for null. A node without
// children yields nullptr, not the node itself.
PBranchlyNode TBaseBranchlyTree::GetLastNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    if (!node)
        node = m_root;
    if (!node)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    PBranchlyNode result = nullptr;
    // When children come first, the last child itself closes the branch, so one step is enough. In
    // the normal order the loop continues through last children down to the deepest.
    for (PBranchlyNode run = node->LastChild; run; run = above ? nullptr : run->LastChild)
        result = run;
    return result;
}

// Same search as GetLastNoInit, but it creates children and initializes each node it steps onto,
// so branches that were never opened are followed to their real end.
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
        // The root is exempt from the on-demand creation of children; its child list is taken as
        // it stands.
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

// Accepts null or the root to mean the top level, as GetLastChild does, since ChildInitialised
// replaces null with m_root.
PBranchlyNode TBaseBranchlyTree::GetFirstChild(PBranchlyNode node)
{
    return ChildInitialised(node, true);
}

PBranchlyNode TBaseBranchlyTree::GetLastChild(PBranchlyNode node)
{
    return ChildInitialised(node, false);
}

// Prepares the parent before reading its links: it is initialized first, then its children are
// created if it has the flag but no children yet. The order matters because nsHasChildren is read
// from the initialized node.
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

// Null and the root both mean the top level. For other nodes the flag decides first, so a node
// without nsHasChildren yields nullptr whatever its link holds.
PBranchlyNode TBaseBranchlyTree::GetLastChildNoInit(PBranchlyNode node) const
{
    if (!node || node == m_root)
        return m_root ? m_root->LastChild : nullptr;
    return node->Has(nsHasChildren) ? node->LastChild : nullptr;
}

// Null and the root have no siblings here and give nullptr, which lets the visible-sibling loops
// call this without a check of their own.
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

// Steps through GetNextSibling, so each sibling passed over is initialized before its nsVisible
// flag is tested. A sibling counts if it has nsVisible and, unless includeFiltered is set, is not
// filtered. Whether the parent is expanded plays no part.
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

// Reads the sibling links directly, so flags are judged as they stand and no node is changed.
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

// Looks among the direct children only, and finds a visible child even when the parent is
// collapsed; GetFirstVisible is the one that demands nsExpanded.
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

// Finds the first shown node below the given one, or of the whole tree for null. A collapsed start
// node has nothing shown below it and yields nullptr.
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
    // Hidden nodes are passed over together with their branches, since only siblings are followed.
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
    // The filter is applied after the position is found. GetNextVisible goes on past filtered
    // nodes and may leave the start node's branch, so a result that is not below the start node is
    // dropped.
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

// Shared walk behind GetNextVisible. It moves one step at a time until it lands on a node that has
// nsVisible and is not filtered. With init false, children are not created and nodes are not
// initialized, so the walk sees only what already exists.
PBranchlyNode TBaseBranchlyTree::NextVisible(PBranchlyNode node, bool considerChildrenAbove, bool init)
{
    if (!node || node == m_root)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    // Leaves the current branch: takes the next sibling of the node or of its nearest ancestor
    // that has one. It does not look at children, so calling it on a hidden node skips that node's
    // descendants too.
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
        // The start node may itself lie in a collapsed or hidden branch. The walk then continues
        // from its nearest shown ancestor, or, if there is none, from its top-level ancestor.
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
                // In a do-while loop, continue jumps to the condition at the bottom. The node is
                // filtered, so the condition holds and the next pass moves on from this node.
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
            // Children are created only for an expanded node. A collapsed one shows none, so
            // creating them here would be wasted work.
            if (init && result->Has(nsExpanded) && result->Has(nsHasChildren) && result->ChildCount == 0)
                InitChildren(result);
            if (result->Has(nsExpanded) && result->FirstChild) {
                result = result->FirstChild;
                if (init && !result->Has(nsInitialized))
                    InitNode(result);
            } else {
                result = nextSiblingOrUp(result);
            }
            // nextSiblingOrUp rather than a step into children is used here, because nothing below
            // a node without nsVisible can be shown.
            while (result && !result->Has(nsVisible))
                result = nextSiblingOrUp(result);
            if (!result)
                return nullptr;
        }
    } while (IsEffectivelyFiltered(result) || !result->Has(nsVisible));
    return result;
}

// The const_cast lets the const and the non-const variant share one walk. With init false,
// PreviousVisible and the LastVisible call it makes skip their InitNode and InitChildren calls.
PBranchlyNode TBaseBranchlyTree::GetPreviousVisibleNoInit(PBranchlyNode node, bool considerChildrenAbove) const
{
    return const_cast<TBaseBranchlyTree *>(this)->PreviousVisible(node, considerChildrenAbove, false);
}

PBranchlyNode TBaseBranchlyTree::GetPreviousVisible(PBranchlyNode node, bool considerChildrenAbove)
{
    return PreviousVisible(node, considerChildrenAbove, true);
}

// Shared backward walk. It repeats until the node has nsVisible, is not filtered and is fully
// visible, or until it runs past the first node and returns nullptr.
PBranchlyNode TBaseBranchlyTree::PreviousVisible(PBranchlyNode node, bool considerChildrenAbove, bool init)
{
    if (!node || node == m_root)
        return nullptr;
    const bool above = considerChildrenAbove && m_options->PaintOptions().contains(toChildrenAbove);
    // Initializes the node if asked to and hands it back, so link reads can be wrapped in place.
    // Null passes through, which covers a missing sibling.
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
                // With no shown ancestor, the search goes backward from the top-level node of the
                // hidden branch.
                PBranchlyNode top = result;
                while (top->Parent != m_root)
                    top = top->Parent;
                result = top;
            } else {
                // Here the shown ancestor is itself the answer, unlike in NextVisible, where it is
                // only the point to continue from. If it is filtered, the loop starts again from
                // it.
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
            // Hidden siblings are skipped with their branches. The shown one found may be
            // expanded, and then its last shown descendant lies between it and the current node.
            PBranchlyNode sibling = touch(result->PrevSibling);
            while (sibling && !sibling->Has(nsVisible))
                sibling = touch(sibling->PrevSibling);
            if (sibling) {
                // includeFiltered is true on purpose: the filter is tested at the end of the loop
                // instead. With false, LastVisible would call PreviousVisible again for a filtered
                // node, and the two would recurse into each other. A null result means the sibling
                // shows no descendants, so the sibling itself is used.
                PBranchlyNode last = init ? GetLastVisible(sibling, considerChildrenAbove, true)
                                          : GetLastVisibleNoInit(sibling, considerChildrenAbove, true);
                result = last ? last : sibling;
            } else {
                // With no shown sibling before it, a node is preceded by its parent. Arriving at
                // m_root means there is nothing earlier.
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

// Finds the last shown node strictly below the given one, or of the whole tree for null. A start
// node that is not fully visible yields nullptr, as does one that is collapsed or has no visible
// child.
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
        // The root is treated as expanded. For other nodes the descent ends at the first collapsed
        // one, which is then the result, unless it is the start node.
        if (run != m_root && !run->Has(nsExpanded))
            break;
        if (init && run != m_root && run->Has(nsHasChildren) && run->ChildCount == 0)
            InitChildren(run);
        // Searches the children from the end, so hidden trailing ones are ignored. With children
        // A, B and C where C is hidden, B is chosen and the descent goes on in B.
        PBranchlyNode child = run->LastChild;
        while (child && !child->Has(nsVisible))
            child = child->PrevSibling;
        if (!child)
            break;
        if (init && !child->Has(nsInitialized))
            InitNode(child);
        result = child;
        // A parent drawn below its children is the last of its branch, so there is no need to go
        // deeper.
        if (above)
            break;
        run = child;
    }
    if (result && !includeFiltered && IsEffectivelyFiltered(result)) {
        // Walking backward from a filtered node can arrive at the start node or leave its branch.
        // Both mean that no unfiltered node is shown below it, hence nullptr.
        result = PreviousVisible(result, considerChildrenAbove, init);
        if (result && (result == node || (node != m_root && !HasAsParent(result, node))))
            result = nullptr;
    }
    return result;
}

// Skips uninitialized nodes instead of initializing them, so calling this does not change the
// tree.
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

// Leaves are recognized by the missing nsHasChildren flag. GetFirst and GetNext initialize the
// nodes they return, so the flag is read only after that, and branches are created as the walk
// enters them.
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

// Searches with the NoInit walk, so nodes passed over are not initialized here; only the match is,
// just before it is returned.
PBranchlyNode TBaseBranchlyTree::GetFirstLevel(uint32_t level)
{
    PBranchlyNode result = GetFirstNoInit(true);
    while (result && GetNodeLevel(result) != level)
        result = GetNextNoInit(result, true);
    if (result && !result->Has(nsInitialized))
        InitNode(result);
    return result;
}

// Moves toward the requested level from wherever it starts. Looking for level 2 from a level 3
// node, it first climbs to the level 2 parent and then takes that parent's next sibling.
PBranchlyNode TBaseBranchlyTree::GetNextLevel(PBranchlyNode node, uint32_t level)
{
    PBranchlyNode run = node;
    for (;;) {
        if (!run || run == m_root)
            return nullptr;
        const uint32_t runLevel = GetNodeLevel(run);
        // Too high up, so the walk goes on node by node until it meets the level. In the
        // parent-first order, GetNext on a level 1 node with children gives its first child at
        // level 2, which is returned at once.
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
        // On the right level the next sibling is the answer. Without one, the climb stops at an
        // ancestor that has a next sibling; that sibling is on a smaller level, so it becomes the
        // new start and its branch is searched on the next pass.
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

// The check state is compared before initialization, so a node counts with the state it holds at
// that moment. Only the match is initialized.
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
    // The count is a shortcut: with nothing selected, the walk over the whole tree is avoided.
    if (m_selectionCount == 0)
        return nullptr;
    PBranchlyNode result = GetFirstNoInit(considerChildrenAbove);
    // GetNextSelected begins after the node it is given, so the first node has to be tested here
    // before the search is passed on.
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
    // Computes one step of the enumeration from the previous node alone. A null previous means
    // start from the beginning, so callers must not pass the null that marked the end;
    // TNodeEnumerator guards against this. An unset tree gives an empty enumeration.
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
        // Node matters only for the first step. Later steps follow the sibling links of the
        // previous node and so stay under the same parent.
        return previous ? t->GetNextSibling(previous) : t->GetFirstChild(Node);
    case emInitialized:
        return previous ? t->GetNextInitialized(previous, ConsiderChildrenAbove)
                        : t->GetFirstInitialized(ConsiderChildrenAbove);
    case emLeaf:
        return previous ? t->GetNextLeaf(previous) : t->GetFirstLeaf();
    case emLevel:
        // Level is held as a signed value and cast back here, which restores the unsigned level
        // that LevelNodes was given.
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
        // The underlying walk goes on past the start node's branch, so the first node outside it
        // is turned into nullptr, which ends the enumeration. A null or root start node sets no
        // such limit.
        if (result && Node && !t->IsRoot(Node) && !t->HasAsParent(result, Node))
            result = nullptr;
        return result;
    default:
        return nullptr;
    }
}

// Unlike begin, this returns an enumerator that has not moved yet, so MoveNext must be called
// before there is a current node.
TNodeEnumerator TNodeEnumeration::GetEnumerator() const
{
    return TNodeEnumerator(*this);
}

TNodeEnumerator TNodeEnumeration::begin() const
{
    // Moves onto the first node right away, as an iterator from begin must already stand on an
    // element. If there are no nodes, the current node stays null.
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
    // Once the end is reached the enumerator stays there. Without this flag, the next call would
    // pass a null m_current to GetNext, which would start again at the first node.
    if (!m_canMoveNext)
        return false;
    // The next node is found from the current one at this moment, so the current node must still
    // be alive and linked. A loop that deletes nodes has to fetch the following one first.
    m_current = m_enumeration.GetNext(m_current);
    if (!m_current)
        m_canMoveNext = false;
    return m_current != nullptr;
}

namespace {
// Fills in what every enumeration needs. State, Level and IncludeFiltered keep their defaults, and
// the callers that use them set them afterwards. No nodes are visited here; the walk happens as
// the result is iterated.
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
    // The start node stays null because the level search covers the whole tree.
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

PBranchlyNode TBaseBranchlyTree::GetNodeAt(int x, int y)
{
    int top;
    // Treats the point as relative to the scrolled view and discards the top position.
    return GetNodeAt(x, y, true, top);
}

// Finds the node covering a vertical position. With relative set, y is a view position and nodeTop
// is returned in the same terms; otherwise both are tree positions. nodeTop is left untouched when
// no node is found, so callers must check the result first.
PBranchlyNode TBaseBranchlyTree::GetNodeAt(int x, int y, bool relative, int &nodeTop)
{
    if (y < 0)
        y = 0;
    // With m_offsetY at -200, a view position of 30 becomes tree position 230. The sum is done in
    // 64 bits and clamped, because a negative or too large value would wrap around in the cast to
    // uint32_t below.
    int64_t position = relative ? int64_t(y) - m_offsetY : y;
    position = std::clamp<int64_t>(position, 0, UINT32_MAX);
    uint32_t top = 0;
    PBranchlyNode node = GetNodeAtPosition(uint32_t(position), &top);
    if (!node)
        return nullptr;
    // Reverses the shift made above: a node top of 220 with an offset of -200 is reported as 20.
    nodeTop = relative ? int(int64_t(top) + m_offsetY) : int(top);
    return node;
}

// Narrows the hit step by step: outside areas first, then node, column, indentation and button,
// check box, icons, and finally the text. Each stage returns as soon as it matches, so a later
// stage may assume the point lies beyond the earlier parts.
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
        // Fixed columns do not scroll, so only points to the right of them are shifted by the
        // horizontal offset.
        if (x >= fixedWidth)
            x += m_effectiveOffsetX;
        // Removes the header and the scrolling together: y = 50 with a header of 20 and an offset
        // of -100 gives 50 - (20 - 100) = 130.
        y -= headerHeight + m_offsetY;
    }
    hitInfo.HitPoint = QPoint(x, y);
    // Outside the area only HitPoint and the direction flags are set; the other fields keep the
    // defaults assigned at the start.
    if (!hitInfo.HitPositions.empty())
        return;

    int nodeTop = 0;
    // The point was already converted to tree coordinates above, so it is passed as not relative.
    // Converting again would apply the scroll offset twice.
    PBranchlyNode node = GetNodeAt(x, y, false, nodeTop);
    hitInfo.HitNode = node;
    if (!node) {
        hitInfo.HitPositions.include(hiNowhere);
        return;
    }
    // The node must be initialized before its columns, images, check type and text width are asked
    // for below.
    if (!node->Has(nsInitialized))
        InitNode(node);
    // Without columns the whole row is one cell, as wide as the content or the client area,
    // whichever is larger.
    int cellLeft = 0, cellRight = std::max(m_rangeX, clientWidth);
    hitInfo.HitColumn = NoColumn;
    if (useColumns) {
        TBranchlyTreeColumns &columns = m_header->Columns();
        // Tree coordinates: fixed columns were not shifted.
        hitInfo.HitColumn = columns.GetColumnAndBounds(QPoint(x, y), cellLeft, cellRight, false);
        if (hitInfo.HitColumn >= 0 && m_options->AutoOptions().contains(toAutoSpanColumns)) {
            // Grow to the left over empty cells, then to the right.
            TColumnIndex current = hitInfo.HitColumn;
            // An empty cell belongs to the text spilling over from its left. With columns A, B and
            // C where B and C are empty, a hit on C moves to B and then to A, so HitColumn becomes
            // A and cellLeft the left edge of A.
            while (ColumnIsEmpty(node, current)) {
                TColumnIndex previous = InvalidColumn;
                // The previous visible column is found by scanning forward from the first one and
                // remembering the last column seen before the current one. If current is the
                // first, nothing is remembered and the search to the left ends.
                for (TColumnIndex c = columns.GetFirstVisibleColumn(); c >= 0 && c != current;
                     c = columns.GetNextVisibleColumn(c))
                    previous = c;
                if (previous < 0)
                    break;
                current = previous;
                cellLeft = columns.Items(current)->Left;
            }
            hitInfo.HitColumn = current;
            // Starts again from the owning column, since the spanned cell may reach further right
            // than the column that was hit. Each empty column in turn moves the right edge, until
            // one with content stops it.
            for (TColumnIndex next = columns.GetNextVisibleColumn(current); next >= 0 && ColumnIsEmpty(node, next);
                 next = columns.GetNextVisibleColumn(next))
                cellRight = columns.Items(next)->Left + columns.Items(next)->Width;
        }
    }
    // The point is level with a node but in no column. HitNode stays set in this case, so a caller
    // cannot take a non-null HitNode alone as a hit on an item.
    if (hitInfo.HitColumn == InvalidColumn) {
        hitInfo.HitPositions.include(hiNowhere);
        return;
    }
    hitInfo.HitPositions = THitPositions{hiOnItem};
    // The resize zones are added to the normal result. For a node with its top at 100 and a height
    // of 18, y = 100 and 101 count as upper, and 115 to 117 as lower. On a very low node both
    // flags can be set at once.
    if (m_options->MiscOptions().contains(toNodeHeightResize)) {
        if (y - nodeTop <= 1)
            hitInfo.HitPositions.include(hiUpperSplitter);
        if (nodeTop + node->NodeHeight - y <= 3)
            hitInfo.HitPositions.include(hiLowerSplitter);
    }
    // From here on, positions are measured from the left edge of the cell, spanned columns
    // included.
    int cellX = x - cellLeft;
    const int width = cellRight - cellLeft;
    bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    TAlignment alignment = m_alignment;
    // A column's own reading direction and alignment replace those of the control.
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
    // Only the main column carries indentation, buttons and check boxes. Without columns, the
    // single cell takes that role.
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
                // The button occupies the last indent step before the content: with an indentation
                // of 54 and an indent of 18 it starts at 36. The exact flag uses the button's own
                // size instead, so a size of 9 starts at 45. Both flags can be set together.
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
    // offset is the right edge of the parts checked so far. Each part present adds its width plus
    // a gap of 2, and a cellX below the new offset lies on that part, as the earlier ones were
    // already ruled out.
    int offset = mainColumn ? indentation + m_margin : m_margin;
    if (mainColumn && m_options->MiscOptions().contains(toCheckSupport) &&
        (m_checkImages || m_checkImageKind == ckSystem) && node->CheckType != ctNone) {
        offset += Scaled(16) + 2;
        if (cellX < offset) {
            // This assigns the set instead of adding to it, so a splitter flag set above is not
            // reported together with a check box. The icon tests below keep it.
            hitInfo.HitPositions = THitPositions{hiOnItem, hiOnItemCheckbox};
            return;
        }
    }
    bool ghosted = false;
    int index = -1;
    if (m_stateImages) {
        DoGetImageIndex(node, ikState, hitInfo.HitColumn, ghosted, index);
        // Only a node that really has a state image reserves room for it; with a negative index
        // the next part moves up to the left.
        if (index >= 0) {
            offset += ListWidth(m_stateImages, m_stateImagesWidth) + 2;
            if (cellX < offset) {
                hitInfo.HitPositions.include(hiOnStateIcon);
                return;
            }
        }
    }
    // Reset so that the state image's index cannot be mistaken for that of the normal image.
    index = -1;
    if (m_images) {
        // The kind depends on the selection, because a node may have an image for one state and
        // none for the other, which changes where the text begins.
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
    // If the text does not fit into the remaining space it fills all of it, so the alignment no
    // longer matters. With a width of 100 and an offset of 40, a text of 80 takes the whole 60
    // that is left.
    if (width - offset < textWidth) {
        hitInfo.HitPositions.include(hiOnItemLabel);
        return;
    }
    switch (alignment) {
    case taLeftJustify:
        // With an offset of 40 and a text width of 30, positions 40 to 69 are the label and those
        // from 70 on lie to its right.
        hitInfo.HitPositions.include(cellX < offset + textWidth ? hiOnItemLabel : hiOnItemRight);
        break;
    case taRightJustify:
        hitInfo.HitPositions.include(cellX < width - textWidth ? hiOnItemLeft : hiOnItemLabel);
        break;
    case taCenter: {
        // Centers the text between offset and the right edge, not in the whole cell. Width 100,
        // offset 40 and text width 30 give (100 + 40 - 30) / 2 = 55, so the label covers 55 to 84.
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

} // namespace flowtally
