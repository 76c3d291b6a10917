#pragma once
// Helpers of the tree input tests: a tree whose nodes show a text (measured
// with the tree's font, searched by its beginning, shown as its tooltip),
// shown on the offscreen platform, and points inside its rows.
#include "TreeTestSupport.h"

#include <QApplication>
#include <QTest>
#include <functional>
#include <set>

namespace flowtally::testing {

class TextTree : public TBaseBranchlyTree
{
public:
    using TBaseBranchlyTree::TBaseBranchlyTree;
    std::function<QString(PBranchlyNode)> TextOf;
    int64_t Now = 0;

    QString Text(PBranchlyNode node) const
    {
        if (TextOf)
            return TextOf(node);
        return QStringLiteral("Node %1").arg(node->Index);
    }
    int DoGetNodeWidth(PBranchlyNode node, TColumnIndex, QPainter *) override
    {
        return fontMetrics().horizontalAdvance(Text(node));
    }
    QString DoGetNodeTooltip(PBranchlyNode node, TColumnIndex, TBTTooltipLineBreakStyle &style) override
    {
        style = hlbDefault;
        return Text(node);
    }
    QString DoGetNodeHint(PBranchlyNode node, TColumnIndex, TBTTooltipLineBreakStyle &style) override
    {
        style = hlbDefault;
        return Text(node);
    }
    int DoIncrementalSearch(PBranchlyNode node, const QString &text) override
    {
        return Text(node).startsWith(text, Qt::CaseInsensitive) ? 0 : 1;
    }
    // Exposed for the drag tests: no real drag loop runs.
    int DragsStarted = 0;

protected:
    void ExecuteDrag(QMimeData *data) override
    {
        ++DragsStarted;
        delete data;
    }
};

// A shown tree of `rows` top-level nodes with a clock the test moves.
inline TreePtr<TextTree> MakeShownTree(uint32_t rows, int width = 300, int height = 200)
{
    auto tree = MakeTree<TextTree>();
    NoAutoSort(*tree);
    TextTree *raw = tree.get();
    tree->InputClock = [raw] { return raw->Now; };
    tree->resize(width, height);
    tree->SetRootNodeCount(rows);
    tree->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(tree.get()));
    tree->UpdateScrollBars(true);
    return tree;
}

inline void AddOptions(TBaseBranchlyTree &tree, TBTSelectionOptions options)
{
    tree.GetTreeOptions().SetSelectionOptions(tree.GetTreeOptions().SelectionOptions() + options);
}

inline void AddMisc(TBaseBranchlyTree &tree, TBTMiscOptions options)
{
    tree.GetTreeOptions().SetMiscOptions(tree.GetTreeOptions().MiscOptions() + options);
}

inline void AddAuto(TBaseBranchlyTree &tree, TBTAutoOptions options)
{
    tree.GetTreeOptions().SetAutoOptions(tree.GetTreeOptions().AutoOptions() + options);
}

// The n-th visible node.
inline PBranchlyNode VisibleAt(TBaseBranchlyTree &tree, int n)
{
    PBranchlyNode node = tree.GetFirstVisible();
    while (node && n-- > 0)
        node = tree.GetNextVisible(node);
    return node;
}

// The middle of a node's text, in viewport coordinates.
inline QPoint LabelPoint(TBaseBranchlyTree &tree, PBranchlyNode node)
{
    const TBTRect r = tree.GetDisplayRect(node, NoColumn, true);
    return QPoint(r.Left + std::max(1, r.Width() / 2), (r.Top + r.Bottom) / 2);
}

// A point of the row right of its text.
inline QPoint RightOfText(TBaseBranchlyTree &tree, PBranchlyNode node)
{
    const TBTRect r = tree.GetDisplayRect(node, NoColumn, true);
    return QPoint(std::min(r.Right + 20, tree.viewport()->width() - 5), (r.Top + r.Bottom) / 2);
}

// The first point of the row that the hit test finds on `position`.
inline QPoint FindInRow(TBaseBranchlyTree &tree, PBranchlyNode node, THitPosition position)
{
    const TBTRect r = tree.GetDisplayRect(node, NoColumn, false);
    const int y = (r.Top + r.Bottom) / 2;
    for (int x = 0; x < tree.viewport()->width(); ++x) {
        THitInfo hit;
        tree.GetHitTestInfoAt(x, y, true, hit);
        if (hit.HitNode == node && hit.HitPositions.contains(position))
            return QPoint(x, y);
    }
    ADD_FAILURE() << "no such place in the row";
    return QPoint(0, y);
}

// Indexes (in visible order) of the selected nodes.
inline std::set<int> SelectedRows(TBaseBranchlyTree &tree)
{
    std::set<int> rows;
    int i = 0;
    for (PBranchlyNode node = tree.GetFirstVisible(); node; node = tree.GetNextVisible(node), ++i)
        if (node->Has(nsSelected))
            rows.insert(i);
    return rows;
}

inline void Click(TBaseBranchlyTree &tree, QPoint p, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, modifiers, p);
}

} // namespace flowtally::testing
