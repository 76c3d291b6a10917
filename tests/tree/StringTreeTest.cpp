// String tree: cell texts, shortening with "...", the text width cache,
// static text, cell spanning, restoring the selection by text, and the
// filter over all columns.
#include "tests/tree/TreeTestSupport.h"

#include <QPainter>
#include <map>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// Records what the cells would draw instead of drawing it.
class CaptureTree : public TBranchlyStringTree
{
public:
    using TBranchlyStringTree::TBranchlyStringTree;
    // One recorded call of DoTextDrawing. The text and format are those the tree settled on after
    // shortening and alignment, so tests can check layout decisions without reading pixels.
    struct Drawn
    {
        TColumnIndex column;
        QString text;
        TBTRect rect;
        int format;
    };
    std::vector<Drawn> drawn;
    // The base implementation is not called, so nothing reaches the painter. Records are appended
    // in drawing order, which is why tests can address the second drawn cell as drawn[1].
    void DoTextDrawing(TBTPaintInfo &paintInfo, const QString &text, const TBTRect &cellRect, int drawFormat) override
    {
        drawn.push_back({paintInfo.Column, text, cellRect, drawFormat});
    }
};

// Cell texts by (row, column) of root nodes.
using Cells = std::map<std::pair<uint32_t, TColumnIndex>, QString>;

// Builds a one-level tree from a sparse map, with one column per entry in widths. Texts are looked
// up by node->Index, so the row keys hold only as long as the nodes keep their creation order.
TreePtr<CaptureTree> MakeTextTree(const Cells &cells, std::initializer_list<int> widths)
{
    auto tree = MakeTree<CaptureTree>();
    NoAutoSort(*tree);
    for (int w : widths)
        tree->GetHeader().Columns().Add(w);
    // The row count is the highest row key plus one: keys {0,0} and {1,0} give 2. An empty map
    // gives no rows.
    uint32_t rows = 0;
    for (const auto &[key, text] : cells)
        rows = std::max(rows, key.first + 1);
    // The text handler runs long after this function has returned, so it works on a heap copy of
    // the map instead of the caller's argument.
    auto *data = new Cells(cells);
    tree->OnGetText = [data](TBaseBranchlyTree *, PBranchlyNode node, TColumnIndex column, TBSTTextType type,
                             QString &text) {
        // Other text types, such as static text, leave the passed string untouched.
        if (type != ttNormal)
            return;
        auto it = data->find({node->Index, column});
        // A cell without an entry has empty text. The spanning test relies on this for its column
        // 2.
        text = it == data->end() ? QString() : it->second;
    };
    // The copy is released on destroyed, which Qt's base class destructor emits after the tree's
    // own destructors have run, so a text request during teardown still finds the map.
    QObject::connect(tree.get(), &QObject::destroyed, [data] { delete data; });
    tree->SetRootNodeCount(rows);
    return tree;
}

// Paints into a throwaway image whose pixels are never read; the point is the DoTextDrawing calls
// it causes. With the default width of 400, the columns of every test here that paints short fixed
// widths fit on the canvas.
void Paint(TBaseBranchlyTree &tree, int width = 400, int height = 100)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    tree.PaintTree(painter, TBTRect{0, 0, width, height}, QPoint(0, 0), DefaultPaintTreeOptions);
}

// Measures with the tree's current font, so expected widths follow the platform's font and any
// later setFont instead of being fixed pixel numbers.
int TextWidth(const TBaseBranchlyTree &tree, const QString &text)
{
    return QFontMetrics(tree.font()).horizontalAdvance(text);
}

} // namespace

TEST(StringTree, DefaultTextDependsOnOwner)
{
    auto free = MakeTree<TBranchlyStringTree>();
    EXPECT_EQ(free->DefaultText(), QStringLiteral("Node"));
    free->SetRootNodeCount(1);
    EXPECT_EQ(free->Text(free->GetFirst(), NoColumn), QStringLiteral("Node")) << "no OnGetText: the default text";
    QWidget form;
    auto *onForm = TBaseBranchlyTree::Create<TBranchlyStringTree>(&form, 96);
    EXPECT_TRUE(onForm->DefaultText().isEmpty());
}

// Paints the same text into columns of different room and checks the recorded string and
// alignment. Every limit is derived from measured widths, so the table holds for whatever font is
// in use.
TEST(StringTree, ShorteningTable)
{
    const QString text = QStringLiteral("Connection");
    // The probe tree is never painted. It supplies font and margins, on the assumption that the
    // trees built in the loop start with the same defaults.
    auto probe = MakeTree<CaptureTree>();
    const int full = TextWidth(*probe, text);
    const int dots = TextWidth(*probe, QStringLiteral("..."));
    const int textMargin = probe->GetTextMargin();
    const int margin = probe->GetMargin();
    // Column width for a content room of w pixels.
    const auto columnFor = [&](int w) { return w + 2 * textMargin + margin; };
    struct Case
    {
        const char *name;
        // Width left for the text itself, after the margins that columnFor adds back. With a text
        // margin of 4 and a margin of 4, a room of 100 would need a column of 112.
        int room;
        TAlignment alignment;
        bool shortened;
        int alignFlag;
    };
    // The rooms sit on the boundaries: full is the last width that needs no shortening, full - 1
    // the first that does, and dots has space for the three dots but for no character before them.
    const Case cases[] = {
        {"fits", full, taLeftJustify, false, Qt::AlignLeft},
        {"fits right", full + 10, taRightJustify, false, Qt::AlignRight},
        {"just wider", full - 1, taLeftJustify, true, Qt::AlignLeft},
        {"right shortened stays right", full - 1, taRightJustify, true, Qt::AlignRight},
        {"centred shortened goes left", full - 1, taCenter, true, Qt::AlignLeft},
        {"narrower than the dots", dots, taLeftJustify, true, Qt::AlignLeft},
    };
    for (const Case &c : cases) {
        // Column 0 gets a short filler text so that the cell under test is the second one drawn.
        auto tree = MakeTextTree({{{0, 0}, QStringLiteral("x")}, {{0, 1}, text}}, {60, columnFor(c.room)});
        tree->GetHeader().Columns().Items(1)->SetAlignment(c.alignment);
        Paint(*tree);
        ASSERT_EQ(tree->drawn.size(), 2u) << c.name;
        const CaptureTree::Drawn &cell = tree->drawn[1];
        // The format also carries flags that are not about horizontal alignment; the mask drops
        // them before comparing.
        EXPECT_EQ(cell.format & (Qt::AlignLeft | Qt::AlignRight | Qt::AlignHCenter), c.alignFlag) << c.name;
        if (!c.shortened) {
            EXPECT_EQ(cell.text, text) << c.name;
            continue;
        }
        // When no character would fit beside the dots, the cell is expected to be empty, not to
        // show bare dots.
        if (c.room <= dots) {
            EXPECT_TRUE(cell.text.isEmpty()) << c.name << ": " << cell.text.toStdString();
            continue;
        }
        EXPECT_TRUE(cell.text.endsWith(QStringLiteral("..."))) << c.name;
        EXPECT_TRUE(text.startsWith(cell.text.chopped(3))) << c.name;
        EXPECT_LE(TextWidth(*tree, cell.text), c.room) << c.name;
        // Adds back one character to prove that nothing was cut needlessly. "Conn..." has 7
        // characters, so 7 - 3 + 1 = 5 and the longer candidate is "Conne...", which must exceed
        // the room.
        const QString longer = text.left(cell.text.size() - 3 + 1) + QStringLiteral("...");
        EXPECT_GT(TextWidth(*tree, longer), c.room) << c.name << ": the longest prefix that fits";
    }
}

// The sample has letters followed by a combining accent and emoji stored as surrogate pairs, so
// what a reader sees as one character takes two QChars. A cut by QChar count could land inside
// either.
TEST(StringTree, ShorteningNeverSplitsACharacter)
{
    auto tree = MakeTree<TBranchlyStringTree>();
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setFont(tree->font());
    const QString text = QStringLiteral("e\u0301e\u0301e\u0301 \U0001F600\U0001F600 name");
    const int full = QFontMetrics(tree->font()).horizontalAdvance(text);
    // Stops below the full width, so shortening is needed in every round, and the small step moves
    // the cut through the whole text.
    for (int width = 1; width < full; width += 2) {
        const QString s = tree->DoShortenString(painter, nullptr, 0, text, width);
        if (s.isEmpty())
            continue;
        // Removes the dots to get back the part of the text that was kept.
        const QString prefix = s.chopped(3);
        ASSERT_TRUE(prefix.isEmpty() || !prefix.back().isHighSurrogate()) << width;
        // Looks at the first character that was dropped. If the prefix were a bare "e" of size 1,
        // text.mid(1, 1) would be the accent and the test would fail. Past the end, mid returns an
        // empty string, which passes.
        ASSERT_FALSE(text.mid(prefix.size(), 1) == QStringLiteral("\u0301")) << "accent cut off at " << width;
    }
}

// Counts text requests to tell a cached width from a measured one, then checks that several kinds
// of change empty the cache. A cached width of 0 stands for "not measured".
TEST(StringTree, WidthCacheAndItsTriggers)
{
    auto tree = MakeTextTree({{{0, 0}, QStringLiteral("alpha")}, {{0, 1}, QStringLiteral("beta")}}, {80, 80});
    int asks = 0;
    // The original handler is copied first, because the assignment below replaces it; the counting
    // wrapper then forwards to the copy.
    auto inner = tree->OnGetText;
    tree->OnGetText = [&](TBaseBranchlyTree *t, PBranchlyNode n, TColumnIndex c, TBSTTextType type, QString &s) {
        ++asks;
        inner(t, n, c, type, s);
    };
    PBranchlyNode node = tree->GetFirst();
    const int width = tree->DoGetNodeWidth(node, 0);
    EXPECT_EQ(width, TextWidth(*tree, QStringLiteral("alpha")) + 2 * tree->GetTextMargin());
    EXPECT_EQ(tree->CachedTextWidth(node), width);
    // The first measurement already asked for the text, so the counter is reset before the cached
    // call is checked.
    asks = 0;
    EXPECT_EQ(tree->DoGetNodeWidth(node, 0), width);
    EXPECT_EQ(asks, 0) << "the main column comes from the cache";
    tree->DoGetNodeWidth(node, 1);
    EXPECT_EQ(asks, 1) << "other columns are measured";
    // Measuring column 1 must not overwrite the stored width, which belongs to the main column.
    EXPECT_EQ(tree->CachedTextWidth(node), width);

    // The triggers run in this order on the same tree and their effects stay: from "main column"
    // on, the main column is 1, which the final check after the loop depends on.
    const std::vector<std::pair<const char *, std::function<void()>>> triggers = {
        {"InvalidateNode", [&] { tree->InvalidateNode(node); }},
        {"ReinitNode", [&] { tree->ReinitNode(node, false); }},
        {"main column", [&] { tree->GetHeader().SetMainColumn(1); }},
        {"font", [&] {
             QFont f = tree->font();
             f.setPointSize(f.pointSize() + 3);
             tree->setFont(f);
         }},
    };
    for (const auto &[name, trigger] : triggers) {
        // Fills the cache again for whichever column is the main one now. Without this and the
        // assertion below, a 0 left by the previous trigger would make the next one pass without
        // doing anything.
        tree->DoGetNodeWidth(node, tree->GetHeader().MainColumn());
        ASSERT_NE(tree->CachedTextWidth(node), 0) << name;
        trigger();
        EXPECT_EQ(tree->CachedTextWidth(node), 0) << name;
    }
    EXPECT_EQ(tree->DoGetNodeWidth(node, 1), TextWidth(*tree, QStringLiteral("beta")) + 2 * tree->GetTextMargin())
        << "measured in the new font";
}

// The handler reads rate by reference, so assigning to it changes the cell's text without the tree
// being told. Column 1 is not the main column, and its width must therefore come from a new
// measurement.
TEST(StringTree, OtherColumnsAreMeasuredAgainWhenTheirTextChanges)
{
    auto tree = MakeTree<TBranchlyStringTree>();
    tree->GetHeader().Columns().Add(80);
    tree->GetHeader().Columns().Add(80);
    QString rate = QStringLiteral("1 kB/s");
    tree->OnGetText = [&](TBaseBranchlyTree *, PBranchlyNode, TColumnIndex column, TBSTTextType, QString &text) {
        text = column == 1 ? rate : QStringLiteral("eth0");
    };
    tree->SetRootNodeCount(1);
    PBranchlyNode node = tree->GetFirst();
    const int margins = 2 * tree->GetTextMargin();
    EXPECT_EQ(tree->DoGetNodeWidth(node, 1), TextWidth(*tree, rate) + margins);
    rate = QStringLiteral("1023.75 MB/s"); // a refreshed list cell, no InvalidateNode
    EXPECT_EQ(tree->DoGetNodeWidth(node, 1), TextWidth(*tree, rate) + margins);
    tree->GetHeader().AutoFitColumns(braNoColumn);
    // An auto-fitted column is wider than the node width by GetMargin, the same allowance
    // columnFor makes in the shortening test.
    EXPECT_EQ(tree->GetHeader().Columns().Items(1)->Width, tree->GetMargin() + TextWidth(*tree, rate) + margins);
}

// StaticText returns the text whatever the options say; the option and the alignment decide
// whether it takes up any width.
TEST(StringTree, StaticTextFollowsTheOption)
{
    auto tree = MakeTree<CaptureTree>();
    tree->OnGetText = [](TBaseBranchlyTree *, PBranchlyNode, TColumnIndex, TBSTTextType type, QString &text) {
        text = type == ttNormal ? QStringLiteral("eth0") : QStringLiteral("(3 connections)");
    };
    tree->SetRootNodeCount(1);
    PBranchlyNode node = tree->GetFirst();
    EXPECT_EQ(tree->StaticText(node, NoColumn), QStringLiteral("(3 connections)"));
    EXPECT_EQ(tree->DoGetNodeExtraWidth(node, NoColumn), 0) << "off by default";
    // Adds the option to the current set, so the other string options stay as they were.
    tree->TreeOptions().SetStringOptions(tree->TreeOptions().StringOptions() + TBTStringOptions{toShowStaticText});
    // Static text is given one text margin, whereas a normal cell text gets two.
    const int extra = TextWidth(*tree, QStringLiteral("(3 connections)")) + tree->GetTextMargin();
    EXPECT_EQ(tree->DoGetNodeExtraWidth(node, NoColumn), extra);
    tree->SetAlignment(taCenter);
    EXPECT_EQ(tree->DoGetNodeExtraWidth(node, NoColumn), 0) << "centred trees show no static text";
}

// Column 2 has no entry in the map and is therefore empty, so the text in column 1 may run across
// it, while column 3 has its own text and ends the span.
TEST(StringTree, EmptyNeighbourCellsAreSpanned)
{
    auto tree = MakeTextTree({{{0, 0}, QStringLiteral("a")}, {{0, 1}, QStringLiteral("wide text")},
                              {{0, 3}, QStringLiteral("d")}},
                             {50, 60, 70, 80});
    tree->GetTreeOptions().SetAutoOptions(tree->GetTreeOptions().AutoOptions() + TBTAutoOptions{toAutoSpanColumns});
    Paint(*tree);
    std::vector<TColumnIndex> painted;
    for (const auto &d : tree->drawn)
        painted.push_back(d.column);
    EXPECT_EQ(painted, (std::vector<TColumnIndex>{0, 1, 3})) << "column 2 is covered by column 1";
    // The columns end at 50, 110, 180 and 260. The cell of column 1 must reach the end of column 2
    // at 180, less the text margin and one pixel; without spanning it would stop near 110.
    EXPECT_GE(tree->drawn[1].rect.Right, 50 + 60 + 70 - tree->GetTextMargin() - 1);
    EXPECT_TRUE(tree->ColumnIsEmpty(tree->GetFirst(), 2));
    EXPECT_FALSE(tree->ColumnIsEmpty(tree->GetFirst(), 1));
}

// The result works like a comparison: 0 means that the node's text starts with the search text,
// and "ABC" against "ab" gives 1.
TEST(StringTree, IncrementalSearchIsCaseSensitivePrefix)
{
    auto tree = MakeTextTree({{{0, 0}, QStringLiteral("abc")}, {{1, 0}, QStringLiteral("ABC")}}, {50});
    EXPECT_EQ(tree->DoIncrementalSearch(tree->GetFirst(), QStringLiteral("ab")), 0);
    EXPECT_EQ(tree->DoIncrementalSearch(tree->GetNext(tree->GetFirst()), QStringLiteral("ab")), 1);
}

// Selects "b" and "d", clears the tree and fills it again in reverse order. The nodes are new, so
// the selection can be found again by text but not by pointer or index.
TEST(StringTree, SelectionComesBackByText)
{
    auto tree = MakeTree<TBranchlyStringTree>();
    NoAutoSort(*tree);
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() +
                                               TBTSelectionOptions{toRestoreSelection, toMultiSelect});
    std::vector<QString> texts = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    tree->OnGetText = [&](TBaseBranchlyTree *, PBranchlyNode node, TColumnIndex, TBSTTextType, QString &text) {
        text = texts[node->Index % texts.size()];
    };
    for (size_t i = 0; i < texts.size(); ++i)
        tree->AddChild(nullptr);
    PBranchlyNode b = tree->GetNext(tree->GetFirst());
    tree->AddToSelection(b);
    tree->AddToSelection(tree->GetNext(tree->GetNext(b)));
    ASSERT_EQ(tree->GetSelectionCount(), 2);
    // Clear comes before the texts are reversed, so a text requested while clearing is still the
    // old one. The pointer b must not be used after this.
    tree->Clear();
    // Refilled in another order: the same texts are selected again.
    std::reverse(texts.begin(), texts.end());
    for (size_t i = 0; i < texts.size(); ++i)
        tree->AddChild(nullptr);
    std::vector<QString> selected;
    for (PBranchlyNode n = tree->GetFirst(); n; n = tree->GetNext(n))
        if (n->Has(nsSelected))
            selected.push_back(texts[n->Index]);
    // The order is now d, c, b, a, so walking the tree meets "d" at index 0 and "b" at index 2.
    // Restoring by position would have given "c" and "a".
    EXPECT_EQ(selected, (std::vector<QString>{QStringLiteral("d"), QStringLiteral("b")}));
}

// ---------------------------------------------------------------------------
// Filter

namespace {

// Two root nodes with three children each; texts by (parent index, index).
struct FilterTree
{
    TreePtr<TBranchlyStringTree> tree = MakeTree<TBranchlyStringTree>();
    std::map<std::pair<int, int>, std::vector<QString>> rows;
    // The handlers capture this, so the fixture has to stay where it was built and must not be
    // copied or moved. Without columns the rows are the same, which lets a test check what the
    // filter reads then.
    FilterTree(bool withColumns = true)
    {
        NoAutoSort(*tree);
        if (withColumns)
            for (int c = 0; c < 3; ++c)
                tree->GetHeader().Columns().Add(80);
        // A parent index of -1 marks a root node. The children below are keyed by their root's
        // index, 0 or 1.
        rows[{-1, 0}] = {QStringLiteral("firefox"), QStringLiteral("12 kB"), QStringLiteral("")};
        rows[{-1, 1}] = {QStringLiteral("sshd"), QStringLiteral("3 kB"), QStringLiteral("")};
        rows[{0, 0}] = {QStringLiteral("10.0.0.1:443"), QStringLiteral("tcp"), QStringLiteral("a.b")};
        rows[{0, 1}] = {QStringLiteral("10.0.0.2:53"), QStringLiteral("udp"), QStringLiteral("(x)")};
        rows[{0, 2}] = {QStringLiteral("10.0.0.3:80"), QStringLiteral("Tcp"), QStringLiteral("50%")};
        rows[{1, 0}] = {QStringLiteral("10.0.0.4:22"), QStringLiteral("TCP"), QStringLiteral("a*b")};
        rows[{1, 1}] = {QStringLiteral("10.0.0.5:22"), QStringLiteral("udp"), QStringLiteral("axb")};
        rows[{1, 2}] = {QStringLiteral("10.0.0.6:22"), QStringLiteral("icmp"), QStringLiteral("")};
        // Only root nodes get children and start expanded; with 3 children each, that makes 2 + 6
        // = 8 nodes, the count seen when nothing is filtered out.
        tree->OnInitNode = [](TBaseBranchlyTree *t, PBranchlyNode parent, PBranchlyNode,
                              TBranchlyNodeInitStates &states) {
            if (!parent)
                states.include(ivsHasChildren);
            if (!parent)
                states.include(ivsExpanded);
        };
        tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
        tree->OnGetText = [this](TBaseBranchlyTree *t, PBranchlyNode node, TColumnIndex column, TBSTTextType,
                                 QString &text) {
            // Root nodes are expected to report no parent, which maps to the key -1.
            const int parent = t->GetNodeParent(node) ? int(t->GetNodeParent(node)->Index) : -1;
            const auto &cells = rows.at({parent, int(node->Index)});
            // Columns outside the row, including negative ones such as NoColumn, give empty text.
            // An unknown node would already have thrown in rows.at above.
            text = column >= 0 && column < int(cells.size()) ? cells[size_t(column)] : QString();
        };
        tree->SetRootNodeCount(2);
    }
    // Visible (not filtered) cells of column 0, in tree order.
    std::vector<QString> Shown()
    {
        std::vector<QString> result;
        for (PBranchlyNode n = tree->GetFirst(); n; n = tree->GetNext(n))
            if (!n->Has(nsFiltered))
                result.push_back(tree->Text(n, 0));
        return result;
    }
};

} // namespace

// The search text occurs in column 1 of three children, as "tcp", "Tcp" and "TCP". Their two roots
// do not match but are kept as ancestors, which gives 5 nodes.
TEST(Filter, MatchesAnyColumnWithoutRegardToCase)
{
    FilterTree f;
    f.tree->FilterNodes(QStringLiteral("TCP"));
    EXPECT_EQ(f.Shown(), (std::vector<QString>{QStringLiteral("firefox"), QStringLiteral("10.0.0.1:443"),
                                               QStringLiteral("10.0.0.3:80"), QStringLiteral("sshd"),
                                               QStringLiteral("10.0.0.4:22")}));
    EXPECT_EQ(CountTotalsFaults(*f.tree), 0);
    EXPECT_EQ(f.tree->GetVisibleCount(), 5u);
    f.tree->FilterNodes(QString());
    EXPECT_EQ(f.Shown().size(), 8u) << "an empty text shows every node";
    EXPECT_EQ(f.tree->GetVisibleCount(), 8u);
    EXPECT_EQ(CountTotalsFaults(*f.tree), 0);
}

// Keeping works upwards only: a matching child holds its root, but a matching root does not hold
// its children.
TEST(Filter, MatchingChildKeepsItsAncestors)
{
    FilterTree f;
    f.tree->FilterNodes(QStringLiteral(":53"));
    EXPECT_EQ(f.Shown(), (std::vector<QString>{QStringLiteral("firefox"), QStringLiteral("10.0.0.2:53")}));
    f.tree->FilterNodes(QStringLiteral("SSH"));
    EXPECT_EQ(f.Shown(), (std::vector<QString>{QStringLiteral("sshd")})) << "a matching parent keeps no children";
    EXPECT_EQ(CountTotalsFaults(*f.tree), 0);
}

TEST(Filter, TextIsNeverAPattern)
{
    FilterTree f;
    // These texts mean something as a regular expression, a wildcard or an SQL pattern. Read as a
    // pattern, "a.b" would also match the cells "a*b" and "axb" under the second root, and "*" as
    // a wildcard would match everything. All cases use one tree, so each call must also replace
    // the filter before it.
    const std::vector<std::pair<QString, std::vector<QString>>> cases = {
        {QStringLiteral("a.b"), {QStringLiteral("firefox"), QStringLiteral("10.0.0.1:443")}},
        {QStringLiteral("("), {QStringLiteral("firefox"), QStringLiteral("10.0.0.2:53")}},
        {QStringLiteral("*"), {QStringLiteral("sshd"), QStringLiteral("10.0.0.4:22")}},
        {QStringLiteral("%"), {QStringLiteral("firefox"), QStringLiteral("10.0.0.3:80")}},
        {QStringLiteral("no such text"), {}},
    };
    for (const auto &[text, shown] : cases) {
        f.tree->FilterNodes(text);
        EXPECT_EQ(f.Shown(), shown) << text.toStdString();
    }
}

// The tree has no columns, yet the text of column 0 is searched. Showing filtered nodes raises the
// visible count from 1 to 8 while nsFiltered stays set on the other seven.
TEST(Filter, ShownFilteredNodesStayOnScreenAndNoColumnsMeansColumnZero)
{
    FilterTree f(false);
    f.tree->FilterNodes(QStringLiteral("firefox"));
    EXPECT_EQ(f.Shown(), std::vector<QString>{QStringLiteral("firefox")});
    EXPECT_EQ(f.tree->GetVisibleCount(), 1u);
    f.tree->GetTreeOptions().SetPaintOptions(f.tree->GetTreeOptions().PaintOptions() +
                                             TBTPaintOptions{toShowFilteredNodes});
    EXPECT_EQ(f.tree->GetVisibleCount(), 8u);
    EXPECT_EQ(f.Shown(), std::vector<QString>{QStringLiteral("firefox")}) << "only the state";
    EXPECT_EQ(CountTotalsFaults(*f.tree), 0);
}

// Of the four calls, just the first is reported. A hit on the checkbox also carries hiOnItem and
// is still left out, as are a hit on the button and a hit without a node.
TEST(Filter, DoubleClickOnlyOnTheItem)
{
    auto tree = MakeTree<TBranchlyStringTree>();
    tree->SetRootNodeCount(1);
    int reported = 0;
    tree->OnNodeDblClick = [&](TBaseBranchlyTree *, const THitInfo &) { ++reported; };
    THitInfo info;
    info.HitNode = tree->GetFirst();
    info.HitPositions = THitPositions{hiOnItem, hiOnItemLabel};
    tree->DoNodeDblClick(info);
    info.HitPositions = THitPositions{hiOnItem, hiOnItemCheckbox};
    tree->DoNodeDblClick(info);
    info.HitPositions = THitPositions{hiOnItemButton};
    tree->DoNodeDblClick(info);
    info.HitNode = nullptr;
    info.HitPositions = THitPositions{hiOnItem};
    tree->DoNodeDblClick(info);
    EXPECT_EQ(reported, 1);
}
