#pragma once
// Helpers shared by the tree control tests: a tree made in two phases and a
// brute-force recount of the running totals.
#include "tree/BranchlyTree.Core.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace flowtally::testing {

struct TreeDeleter
{
    void operator()(TBaseBranchlyTree *tree) const { delete tree; }
};
template <class T = TBaseBranchlyTree>
using TreePtr = std::unique_ptr<T, TreeDeleter>;

template <class T = TBaseBranchlyTree>
TreePtr<T> MakeTree(int pixelsPerInch = 96)
{
    return TreePtr<T>(TBaseBranchlyTree::Create<T>(nullptr, pixelsPerInch));
}

// Trees sort their nodes on every change by default, which initialises them;
// tests of lazy initialisation switch that off.
inline void NoAutoSort(TBaseBranchlyTree &tree)
{
    tree.GetTreeOptions().SetAutoOptions(tree.GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
}

struct Recount
{
    uint32_t totalCount = 0;
    uint32_t totalHeight = 0;
};

// Recomputes TotalCount and TotalHeight of node's subtree from the links and
// compares them with the stored values; counts the rows that can be shown.
inline Recount CheckSubtree(TBaseBranchlyTree &tree, PBranchlyNode node, bool shown, uint32_t &visibleRows,
                            int &failures)
{
    Recount r;
    r.totalCount = 1;
    const bool isRoot = tree.IsRoot(node);
    r.totalHeight = (isRoot || !tree.IsEffectivelyFiltered(node)) ? node->NodeHeight : 0;
    if (!isRoot && shown && tree.IsEffectivelyVisible(node))
        ++visibleRows;
    const bool childrenShown = shown && node->Has(nsVisible) && node->Has(nsExpanded);
    uint32_t index = 0, children = 0;
    PBranchlyNode previous = nullptr;
    for (PBranchlyNode child = node->FirstChild; child; child = child->NextSibling) {
        if (child->Parent != node || child->PrevSibling != previous || child->Index != index)
            ++failures;
        const Recount c = CheckSubtree(tree, child, childrenShown || (isRoot && shown), visibleRows, failures);
        r.totalCount += c.totalCount;
        if (node->Has(nsExpanded) && child->Has(nsVisible))
            r.totalHeight += c.totalHeight;
        previous = child;
        ++index;
        ++children;
    }
    if (node->LastChild != previous || node->ChildCount != children)
        ++failures;
    if (node->TotalCount != r.totalCount || node->TotalHeight != r.totalHeight)
        ++failures;
    return r;
}

// Number of nodes whose totals, links or indexes disagree with a recount,
// plus one when the tree's visible count is off.
inline int CountTotalsFaults(TBaseBranchlyTree &tree)
{
    int failures = 0;
    uint32_t visibleRows = 0;
    CheckSubtree(tree, tree.RootNode(), true, visibleRows, failures);
    if (visibleRows != tree.GetVisibleCount())
        ++failures;
    return failures;
}

// A random node of the tree (nil only for an empty tree).
inline PBranchlyNode RandomNode(TBaseBranchlyTree &tree, std::mt19937 &rng)
{
    // Walk down from the root choosing random children: cheap and reaches every depth.
    PBranchlyNode node = tree.RootNode();
    for (;;) {
        if (node->ChildCount == 0)
            return tree.IsRoot(node) ? nullptr : node;
        std::uniform_int_distribution<uint32_t> pick(0, node->ChildCount);
        uint32_t i = pick(rng);
        if (i == node->ChildCount && !tree.IsRoot(node))
            return node;
        i = std::min(i, node->ChildCount - 1);
        PBranchlyNode child = node->FirstChild;
        // Long sibling chains: jump from the end for the upper half.
        if (i > node->ChildCount / 2) {
            child = node->LastChild;
            for (uint32_t k = node->ChildCount - 1; k > i; --k)
                child = child->PrevSibling;
        } else {
            while (i--)
                child = child->NextSibling;
        }
        node = child;
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
            return node;
    }
}

} // namespace flowtally::testing
