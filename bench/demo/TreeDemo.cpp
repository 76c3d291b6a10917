// A list of 100,000 rows in a string tree with a header (sortable, resizable
// and movable columns) and a filter box, for looking at.
#include "display/linux/Linux.DarkMode.h"
#include "tree/BranchlyTree.Core.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

using namespace flowtally;

namespace {

// Each node keeps its row number (given at initialisation, so that sorting
// moves the rows and not their texts); details get rows from 1,000,000 up.
QString CellText(TBaseBranchlyTree *tree, PBranchlyNode node, TColumnIndex column)
{
    static const char *const programs[] = {"firefox", "sshd", "chrome", "thunderbird", "curl", "apt"};
    const uint32_t i = *tree->GetNodeData<uint32_t>(node);
    const bool detail = i >= 1000000;
    switch (column) {
    case 0:
        return detail ? QStringLiteral("Detail %1").arg(i % 3 + 1)
                      : QStringLiteral("%1 (%2)").arg(QString::fromLatin1(programs[i % 6])).arg(1000 + i);
    case 1:
        return i % 3 ? QStringLiteral("TCP") : QStringLiteral("UDP");
    case 2:
        return QStringLiteral("10.%1.%2.%3:%4").arg(i % 7).arg(i / 7 % 256).arg(i % 253).arg(i % 2 ? 443 : 80);
    default:
        return QStringLiteral("%1 kB").arg((i * 7919) % 100000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // TREE_DEMO_DARK: the program's dark mode, switched on before any window.
    const bool dark = qEnvironmentVariableIsSet("TREE_DEMO_DARK");
    TDarkMode darkMode(&app);
    if (dark)
        darkMode.Apply();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tree demo"));
    window.resize(560, 400);
    auto *layout = new QVBoxLayout(&window);
    auto *filter = new QLineEdit(&window);
    filter->setObjectName(QStringLiteral("edFilter"));
    filter->setPlaceholderText(QStringLiteral("Filter"));
    layout->addWidget(filter);

    auto *tree = TBaseBranchlyTree::Create<TBranchlyStringTree>(&window, 0);
    tree->setObjectName(QStringLiteral("tvConnections"));
    layout->addWidget(tree);
    tree->GetTreeOptions().SetAutoOptions(tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort} +
                                          TBTAutoOptions{toAutoScroll, toAutoTristateTracking});
    // Mouse and keyboard: several rows at once, check boxes on the rows, the
    // hot row, and typing to find a row.
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() + TBTSelectionOptions{toMultiSelect});
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toCheckSupport});
    tree->GetTreeOptions().SetPaintOptions(tree->GetTreeOptions().PaintOptions() + TBTPaintOptions{toHotTrack});
    tree->SetIncrementalSearch(isVisibleOnly);
    tree->GetColors().SetColor(TBTColors::EvenRowColor, dark ? TBTColor::fromRole(QPalette::AlternateBase)
                                                              : TBTColor::fromRgb(qRgb(244, 246, 250)));
    TBTHeader &header = tree->GetHeader();
    const char *const captions[] = {"Connection", "Protocol", "Remote host", "Received"};
    const int widths[] = {170, 80, 160, 90};
    for (int c = 0; c < 4; ++c) {
        TBranchlyTreeColumn &column = header.Columns().Add(widths[c]);
        column.SetText(QString::fromLatin1(captions[c]));
        if (c == 3)
            column.SetAlignment(taRightJustify);
    }
    header.SetOptions(header.Options() + TBTHeaderOptions{hoVisible, hoHeaderClickAutoSort, hoDblClickResize});
    tree->OnGetText = [](TBaseBranchlyTree *sender, PBranchlyNode node, TColumnIndex column, TBSTTextType type,
                         QString &text) {
        if (type == ttNormal)
            text = CellText(sender, node, column);
    };
    tree->OnCompareNodes = [](TBaseBranchlyTree *sender, PBranchlyNode a, PBranchlyNode b, TColumnIndex column,
                              int &result) {
        const QString x = CellText(sender, a, column), y = CellText(sender, b, column);
        // Sizes compare by value.
        result = column == 3 ? int(x.section(QLatin1Char(' '), 0, 0).toInt() - y.section(QLatin1Char(' '), 0, 0).toInt())
                             : QString::localeAwareCompare(x, y);
    };
    tree->SetNodeDataSize(sizeof(uint32_t));
    tree->OnInitNode = [](TBaseBranchlyTree *sender, PBranchlyNode parent, PBranchlyNode node,
                          TBranchlyNodeInitStates &states) {
        uint32_t &row = *sender->GetNodeData<uint32_t>(node);
        row = parent ? 1000000 + *sender->GetNodeData<uint32_t>(parent) * 3 + node->Index : node->Index;
        if (!parent && node->Index % 10 == 0) {
            states.include(ivsHasChildren);
            node->CheckType = ctTriStateCheckBox;
        } else if (parent) {
            node->CheckType = ctCheckBox;
        }
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
    tree->SetRootNodeCount(100000);
    QObject::connect(filter, &QLineEdit::textChanged, tree, [tree](const QString &text) { tree->FilterNodes(text); });

    // With TREE_DEMO_LOG set, what the user did is written to standard error.
    if (qEnvironmentVariableIsSet("TREE_DEMO_LOG")) {
        tree->OnFocusChanged = [](TBaseBranchlyTree *t, PBranchlyNode node, TColumnIndex) {
            qInfo("focus: %s, %d selected", qPrintable(node ? CellText(t, node, 0) : QStringLiteral("none")),
                  t->GetSelectionCount());
        };
        tree->OnChecked = [](TBaseBranchlyTree *t, PBranchlyNode node) {
            qInfo("checked: %s -> %d", qPrintable(CellText(t, node, 0)), int(t->GetCheckState(node)));
        };
        tree->OnScroll = [](TBaseBranchlyTree *t, int, int) { qInfo("offset: %d, %d", t->GetOffsetX(), t->GetOffsetY()); };
    }
    window.show();
    PBranchlyNode first = tree->GetFirst();
    tree->ToggleNode(first);
    tree->SetSelected(tree->GetNext(tree->GetNext(first)), true);
    tree->SetFocusedNode(tree->GetNext(tree->GetNext(first)));
    // Scroll slowly through the list unless TREE_DEMO_STILL is set; with an
    // argument, stop after that many ms.
    QTimer scroll;
    QObject::connect(&scroll, &QTimer::timeout, tree, [tree] { tree->SetOffsetY(tree->GetOffsetY() - 3); });
    if (!qEnvironmentVariableIsSet("TREE_DEMO_STILL"))
        scroll.start(30);
    // TREE_DEMO_FILTER puts a text into the filter box; TREE_DEMO_SORT sorts by
    // that column (descending with a leading "-").
    const QString filterText = qEnvironmentVariable("TREE_DEMO_FILTER");
    if (!filterText.isEmpty())
        filter->setText(filterText);
    const QString sort = qEnvironmentVariable("TREE_DEMO_SORT");
    if (!sort.isEmpty()) {
        header.SetSortColumn(std::abs(sort.toInt()));
        header.SetSortDirection(sort.startsWith(QLatin1Char('-')) ? sdDescending : sdAscending);
    }
    // With TREE_DEMO_SHOT=file.png the window saves a picture of itself after a second.
    const QString shot = qEnvironmentVariable("TREE_DEMO_SHOT");
    if (!shot.isEmpty())
        QTimer::singleShot(1000, &window, [&window, shot] { window.grab().save(shot); });
    if (argc > 1)
        QTimer::singleShot(QString::fromLocal8Bit(argv[1]).toInt(), &app, &QApplication::quit);
    return app.exec();
}
