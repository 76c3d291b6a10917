// A scrolling list of 100,000 rows in a tree control, for looking at.
#include "tree/BranchlyTree.Core.h"

#include <QApplication>
#include <QPainter>
#include <QTimer>

using namespace flowtally;

namespace {

class DemoTree : public TBaseBranchlyTree
{
public:
    using TBaseBranchlyTree::TBaseBranchlyTree;

protected:
    int DoGetNodeWidth(PBranchlyNode node, TColumnIndex, QPainter *) override
    {
        return fontMetrics().horizontalAdvance(Text(node));
    }
    QString DoGetNodeTooltip(PBranchlyNode node, TColumnIndex, TBTTooltipLineBreakStyle &style) override
    {
        style = hlbDefault;
        return Text(node);
    }
    int DoIncrementalSearch(PBranchlyNode node, const QString &text) override
    {
        return Text(node).startsWith(text, Qt::CaseInsensitive) ? 0 : 1;
    }
    void DoPaintNode(TBTPaintInfo &info) override
    {
        QPainter &canvas = *info.Canvas;
        const bool selected = info.Node->Has(nsSelected) && info.PaintOptions.contains(poDrawSelection);
        canvas.setPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        canvas.drawText(info.ContentRect.toQRect(), Qt::AlignVCenter | Qt::AlignLeft, Text(info.Node));
    }

public:
    QString Name(PBranchlyNode node) const { return node ? Text(node) : QStringLiteral("none"); }

private:
    QString Text(PBranchlyNode node) const
    {
        if (node->Parent != RootNode())
            return QStringLiteral("Detail %1").arg(node->Index + 1);
        return QStringLiteral("Connection %1 — %2 kB").arg(node->Index + 1).arg((node->Index * 7919) % 100000);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    DemoTree *tree = TBaseBranchlyTree::Create<DemoTree>(nullptr, 0);
    tree->setWindowTitle(QStringLiteral("Tree demo"));
    tree->resize(480, 360);
    tree->GetTreeOptions().SetAutoOptions(tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort} +
                                          TBTAutoOptions{toAutoScroll, toAutoTristateTracking});
    // Mouse and keyboard: several rows at once, check boxes on the details,
    // the hot row, and typing to find a row.
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() + TBTSelectionOptions{toMultiSelect});
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toCheckSupport});
    tree->GetTreeOptions().SetPaintOptions(tree->GetTreeOptions().PaintOptions() + TBTPaintOptions{toHotTrack});
    tree->SetIncrementalSearch(isVisibleOnly);
    tree->GetColors().SetColor(TBTColors::EvenRowColor, TColor::fromRgb(qRgb(244, 246, 250)));
    tree->OnInitNode = [](TBaseBranchlyTree *, PBranchlyNode parent, PBranchlyNode node,
                          TBranchlyNodeInitStates &states) {
        if (!parent && node->Index % 10 == 0) {
            states.include(ivsHasChildren);
            node->CheckType = ctTriStateCheckBox;
        } else if (parent) {
            node->CheckType = ctCheckBox;
        }
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
    tree->SetRootNodeCount(100000);
    // With TREE_DEMO_LOG set, what the user did is written to standard error.
    if (qEnvironmentVariableIsSet("TREE_DEMO_LOG")) {
        tree->OnFocusChanged = [](TBaseBranchlyTree *t, PBranchlyNode node, TColumnIndex) {
            qInfo("focus: %s, %d selected", qPrintable(static_cast<DemoTree *>(t)->Name(node)), t->GetSelectionCount());
        };
        tree->OnChecked = [](TBaseBranchlyTree *t, PBranchlyNode node) {
            qInfo("checked: %s -> %d", qPrintable(static_cast<DemoTree *>(t)->Name(node)), int(t->GetCheckState(node)));
        };
        tree->OnScroll = [](TBaseBranchlyTree *t, int, int) { qInfo("offset y: %d", t->GetOffsetY()); };
    }
    tree->show();
    PBranchlyNode first = tree->GetFirst();
    tree->ToggleNode(first);
    tree->SetSelected(tree->GetNext(tree->GetNext(first)), true);
    tree->SetFocusedNode(tree->GetNext(tree->GetNext(first)));
    // Scroll slowly through the list; with an argument, stop after that many ms.
    QTimer scroll;
    QObject::connect(&scroll, &QTimer::timeout, tree, [tree] { tree->SetOffsetY(tree->GetOffsetY() - 3); });
    if (!qEnvironmentVariableIsSet("TREE_DEMO_STILL"))
        scroll.start(30);
    // With TREE_DEMO_SHOT=file.png the window saves a picture of itself after a second.
    const QString shot = qEnvironmentVariable("TREE_DEMO_SHOT");
    if (!shot.isEmpty())
        QTimer::singleShot(1000, tree, [tree, shot] { tree->grab().save(shot); });
    if (argc > 1)
        QTimer::singleShot(QString::fromLocal8Bit(argv[1]).toInt(), &app, &QApplication::quit);
    const int result = app.exec();
    delete tree;
    return result;
}
