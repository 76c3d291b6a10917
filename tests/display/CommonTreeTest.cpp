// The program's list class: options, menu, clipboard copy, export through
// the writers, the natural row order and the bar cell.
#include "display/GUI.CommonTree.h"

#include "display/linux/Linux.DarkMode.h"
#include "ModalHelper.h"
#include "display/GUI.Dialogs.h"
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.JSON.h"
#include "engine/TempDatabase.h"
#include "display/Reporting.File.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace flowtally;
using ListTree = gui::TBranchlyStringTree;

namespace {

struct Row
{
    QString Name;
    QString Shown; // display text of column 1
    QString Raw;   // export text of column 1
};

// A list of rows whose objects live in the nodes; children under "parent".
struct Fixture
{
    ListTree Tree;
    explicit Fixture(uint8_t Flags)
    {
        Tree.SetOptions(Flags);
        Tree.GetHeader().Columns().Add(100).SetText(QStringLiteral("Name"));
        Tree.GetHeader().Columns().Add(100).SetText(QStringLiteral("Size"));
        Tree.OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType Type,
                                QString &Text) {
            const Row *R = Tree.NodeObject<Row>(Node);
            if (!R) // sorted in before its object is set
                return;
            Text = Column == 0 ? R->Name : Type == ttExport ? R->Raw : R->Shown;
        };
        Tree.OnFreeNode = [this](TBaseBranchlyTree *, PBranchlyNode Node) { delete Tree.NodeObject<Row>(Node); };
    }
    PBranchlyNode Add(PBranchlyNode Parent, const Row &R)
    {
        PBranchlyNode Node = Tree.AddChild(Parent);
        Tree.SetNodeObject(Node, new Row(R));
        return Node;
    }
};

} // namespace

TEST(CommonTree, OptionFlags)
{
    struct Case { uint8_t Flags; bool Check, Root, Lines, Header, Sort, Multi, RightSelect; };
    for (const Case &C : {Case{0, false, false, true, false, false, false, true},
                          Case{8, true, false, true, false, false, false, true},
                          Case{64, false, true, false, false, false, false, true},
                          Case{1, false, false, true, true, true, false, true},
                          Case{32, false, false, true, true, false, false, true},
                          Case{16, false, false, true, false, false, true, false}}) {
        ListTree T;
        T.SetOptions(C.Flags);
        const auto &O = T.GetTreeOptions();
        SCOPED_TRACE(int(C.Flags));
        EXPECT_EQ(O.MiscOptions().contains(toCheckSupport), C.Check);
        EXPECT_EQ(O.PaintOptions().contains(toShowRoot), C.Root);
        EXPECT_EQ(O.PaintOptions().contains(toShowTreeLines), C.Lines);
        EXPECT_EQ(T.GetHeader().Options().contains(hoVisible), C.Header);
        EXPECT_EQ(T.GetHeader().Options().contains(hoHeaderClickAutoSort), C.Sort);
        EXPECT_EQ(O.SelectionOptions().contains(toMultiSelect), C.Multi);
        EXPECT_EQ(O.SelectionOptions().contains(toRightClickSelect), C.RightSelect);
        EXPECT_TRUE(T.GetHeader().Options().contains(hoAutoResize));
        EXPECT_EQ(T.GetNodeDataSize(), int(sizeof(void *)));
    }
}

// A right click selects the row under the pointer alone, so that the menu
// acts on it; in a list of several selected rows it selects nothing, and
// the menu acts on the selection.
TEST(CommonTree, RightClickSelectsOnlyInListsOfOneSelectedRow)
{
    const struct
    {
        uint8_t Flags;
        std::vector<int> Before;
        int Clicked;
        std::vector<int> After;
    } Cases[] = {
        {ListTree::loCopy, {}, 2, {2}},
        {ListTree::loCopy, {0}, 2, {2}},
        {ListTree::loCopy, {2}, 2, {2}},
        {ListTree::loCopy | ListTree::loMultiSelect, {}, 2, {}},
        {ListTree::loCopy | ListTree::loMultiSelect, {0, 1}, 2, {0, 1}},
        {ListTree::loCopy | ListTree::loMultiSelect, {0, 1}, 1, {0, 1}},
    };
    for (const auto &C : Cases) {
        Fixture F(C.Flags);
        std::vector<PBranchlyNode> Nodes;
        for (int I = 0; I < 4; ++I)
            Nodes.push_back(F.Add(nullptr, {QString::number(I), QString(), QString()}));
        F.Tree.resize(300, 200);
        F.Tree.show();
        for (int I : C.Before)
            F.Tree.SetSelected(Nodes[size_t(I)], true);
        const TBTRect R = F.Tree.GetDisplayRect(Nodes[size_t(C.Clicked)], 0, true);
        QTest::mouseClick(F.Tree.viewport(), Qt::RightButton, Qt::NoModifier,
                          QPoint((R.Left + R.Right) / 2, (R.Top + R.Bottom) / 2));
        std::vector<int> After;
        for (int I = 0; I < 4; ++I)
            if (Nodes[size_t(I)]->Has(nsSelected))
                After.push_back(I);
        EXPECT_EQ(After, C.After) << "flags " << int(C.Flags) << ", clicked " << C.Clicked;
        EXPECT_TRUE(F.Tree.DefaultPopup() && F.Tree.DefaultPopup()->isVisible()) << "the menu comes with the click";
        if (QWidget *Popup = QApplication::activePopupWidget())
            Popup->close();
    }
}

TEST(CommonTree, MenusOwnAndDefault)
{
    // No menu of its own: the default one with the three items, in order.
    Fixture F(2 | 4);
    QMenu *Menu = F.Tree.DoGetPopupMenu(nullptr, NoColumn, QPoint());
    ASSERT_NE(Menu, nullptr);
    QStringList Items;
    for (QAction *A : Menu->actions())
        Items << A->text();
    EXPECT_EQ(Items, (QStringList{"Copy Row", "Copy All", "Save to File"}));
    emit Menu->aboutToShow();
    EXPECT_FALSE(F.Tree.CopyRowAction()->isEnabled());
    EXPECT_FALSE(F.Tree.CopyAllAction()->isEnabled());
    EXPECT_FALSE(F.Tree.SaveAction()->isEnabled());
    PBranchlyNode N = F.Add(nullptr, {"a", "1", "1"});
    emit Menu->aboutToShow();
    EXPECT_FALSE(F.Tree.CopyRowAction()->isEnabled());
    EXPECT_TRUE(F.Tree.CopyAllAction()->isEnabled());
    F.Tree.SetSelected(N, true);
    emit Menu->aboutToShow();
    EXPECT_TRUE(F.Tree.CopyRowAction()->isEnabled());

    // A window's own menu: a separator after a visible item, then the items.
    ListTree Own;
    QMenu Window;
    Window.addAction(QStringLiteral("Properties"));
    Own.SetPopupMenu(&Window);
    Own.SetOptions(2);
    QStringList OwnItems;
    for (QAction *A : Window.actions())
        OwnItems << (A->isSeparator() ? QStringLiteral("-") : A->text());
    EXPECT_EQ(OwnItems, (QStringList{"Properties", "-", "Copy Row", "Copy All"}));
    // Flags without copy or save: no menu at all.
    ListTree None;
    None.SetOptions(1);
    EXPECT_EQ(None.DoGetPopupMenu(nullptr, NoColumn, QPoint()), nullptr);
}

TEST(CommonTree, CopyRowsAsTabSeparatedLines)
{
    Fixture F(2 | 64);
    PBranchlyNode Parent = F.Add(nullptr, {"parent", "1 KB", "1024"});
    PBranchlyNode Child = F.Add(Parent, {"child", "", ""});
    F.Add(Child, {"grandchild", "5 B", "5"});
    F.Tree.FullExpand();
    EXPECT_EQ(F.Tree.CopyRowsText(false).toStdString(), "parent\t1 KB\r\n child\r\n  grandchild\t5 B");
    F.Tree.SetSelected(Child, true);
    EXPECT_EQ(F.Tree.CopyRowsText(true), QStringLiteral("child")); // no leading spaces when alone
    F.Tree.CopyRows(false);
    EXPECT_EQ(QApplication::clipboard()->text(), F.Tree.CopyRowsText(false));
}

TEST(CommonTree, ExportWritesVisibleRowsWithRawValuesToMachineFormats)
{
    Fixture F(1 | 4);
    F.Add(nullptr, {"file10", "1,234", "1234"});
    F.Add(nullptr, {"file2", "12 KB", "12 KB"});
    for (const char *Name : {"42", "007", "+42"})
        F.Add(nullptr, {QString::fromLatin1(Name), "1", "1"});
    QBuffer Csv;
    Csv.open(QIODevice::WriteOnly);
    {
        TCSVReportWriter W(&Csv);
        F.Tree.ExportRows(W, QStringLiteral("Caption"));
    }
    const QString Text = QString::fromUtf8(Csv.data());
    EXPECT_TRUE(Text.contains(QStringLiteral("file10"))) << Text.toStdString();
    EXPECT_TRUE(Text.contains(QStringLiteral("1234"))) << Text.toStdString();
    QBuffer Json;
    Json.open(QIODevice::WriteOnly);
    {
        TJSONReportWriter W(&Json);
        F.Tree.ExportRows(W, QString());
    }
    // A whole number is a number, in the main column too; other texts, and
    // one that would read back as another text, stay texts.
    EXPECT_TRUE(Json.data().contains("1234")) << Json.data().toStdString();
    EXPECT_FALSE(Json.data().contains("\"1234\"")) << Json.data().toStdString();
    EXPECT_TRUE(Json.data().contains("\"12 KB\"")) << Json.data().toStdString();
    EXPECT_TRUE(Json.data().contains("\"name\": 42,")) << Json.data().toStdString();
    EXPECT_TRUE(Json.data().contains("\"name\": \"007\",")) << Json.data().toStdString();
    EXPECT_TRUE(Json.data().contains("\"name\": \"+42\",")) << Json.data().toStdString();

    // To a file: the ending chooses the writer, case aside; ".html" is HTML
    // too, as a browser takes it.
    QTemporaryDir Dir;
    for (const char *Name : {"report.CSV", "report.html", "report.htm", "report.json", "report.xml"}) {
        const QString File = Dir.filePath(QString::fromLatin1(Name));
        F.Tree.ExportToFileName(File);
        QFile In(File);
        ASSERT_TRUE(In.open(QIODevice::ReadOnly)) << Name;
        const QByteArray Data = In.readAll();
        SCOPED_TRACE(Name);
        const QString Lower = QString::fromLatin1(Name).toLower();
        EXPECT_EQ(Data.contains("<html") || Data.contains("<!DOCTYPE"),
                  Lower.endsWith(".htm") || Lower.endsWith(".html"));
        EXPECT_EQ(Data.trimmed().startsWith("<?xml") || Data.contains("<?xml"), Lower.endsWith(".xml"));
        EXPECT_EQ(Data.trimmed().startsWith("{") && Data.contains("\"tables\""), Lower.endsWith(".json"));
    }
    // A folder in the way is refused and nothing is written.
    EXPECT_THROW(F.Tree.ExportToFileName(Dir.path()), Exception);
}

// A bar is lightened on a light list and darkened on a dark one: by the
// scheme the lists are drawn in, not by the stored dark mode setting, which
// the windows take only at the next start.
TEST(CommonTree, BarCellFollowsTheSchemeTheListsAreDrawnIn)
{
    FreeSettings();
    const QPalette Light = QApplication::palette();
    QPalette Dark = Light;
    Dark.setColor(QPalette::Base, QColor(42, 42, 42));
    const QColor Blue(0, 0, 255);
    for (const bool Stored : {false, true})
        for (const bool DarkLists : {false, true}) {
            SCOPED_TRACE(testing::Message() << "stored " << Stored << ", dark lists " << DarkLists);
            Settings().DarkMode = Stored;
            QApplication::setPalette(DarkLists ? Dark : Light);
            QImage Image(102, 12, QImage::Format_ARGB32_Premultiplied);
            Image.fill(Qt::black);
            {
                QPainter P(&Image);
                ListTree::PaintBarCell(P, QRect(0, 0, 102, 12), 100, 100, RGBColor(0, 0, 255));
            }
            const QColor Inside = Image.pixelColor(50, 6);
            if (DarkLists)
                EXPECT_LT(Inside.lightness(), Blue.lightness()) << Inside.name().toStdString();
            else
                EXPECT_GT(Inside.lightness(), Blue.lightness()) << Inside.name().toStdString();
        }
    QApplication::setPalette(Light);
    FreeSettings();
}

// "Save to File" as a user does it: the file type chosen in the dialog gives
// a name typed without an extension its extension; the name's ending decides
// the writer, and an ending of no type gets the plain-text writer.
TEST(CommonTree, SaveToFileWritesTheTypeChosenUnderTheNameTyped)
{
    Fixture F(1 | 4);
    F.Add(nullptr, {"file10", "1,234", "1234"});
    F.Add(nullptr, {"file2", "12 KB", "12 KB"});
    QTemporaryDir Dir;
    enum Type { Text, Csv, Html, Xml, Json };
    // Writer: a name whose ending gets the writer expected.
    const struct
    {
        Type Chosen;
        const char *Typed;
        const char *Saved;
        const char *Writer;
    } Cases[] = {
        {Csv, "export-de", "export-de.csv", "x.csv"},
        {Text, "plain", "plain.txt", "x.txt"},
        {Html, "page", "page.htm", "x.htm"},
        {Xml, "data", "data.xml", "x.xml"},
        {Json, "data", "data.json", "x.json"},
        {Csv, "typed.json", "typed.json", "x.json"},
        {Json, "Report.CSV", "Report.CSV", "x.csv"},
        // ".html" is written as HTML too: a browser renders it as a page.
        {Text, "page.html", "page.html", "x.htm"},
        {Html, "page.html", "page.html", "x.htm"},
        // An extension of no type: plain text, whatever type was chosen.
        {Text, "notes.dat", "notes.dat", "x.txt"},
        {Csv, "numbers.dat", "numbers.dat", "x.txt"},
        {Html, "page.dat", "page.dat", "x.txt"},
        {Xml, "data.dat", "data.dat", "x.txt"},
        {Json, "data.dat", "data.dat", "x.txt"},
    };
    SetMessageBoxMode(TBoxMode::Shown);
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Typed);
        QString Folder = Dir.path();
        test::WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
            Dialog->setDirectory(Folder);
            test::ChooseInFileDialog(Dialog, C.Chosen, QString::fromLatin1(C.Typed));
        });
        F.Tree.ExportToFile();
        QFile Saved(Dir.filePath(QString::fromLatin1(C.Saved)));
        ASSERT_TRUE(Saved.open(QIODevice::ReadOnly)) << QDir(Dir.path()).entryList(QDir::Files).join(' ').toStdString();
        QBuffer Expected;
        Expected.open(QIODevice::WriteOnly);
        {
            const std::unique_ptr<TReportWriter> W = NewReportWriterFor(QString::fromLatin1(C.Writer), &Expected, QString());
            F.Tree.ExportRows(*W, QString());
        }
        EXPECT_EQ(Saved.readAll(), Expected.data());
        Saved.close();
        Saved.remove();
    }
    EXPECT_TRUE(QDir(Dir.path()).entryList(QDir::Files).isEmpty());
}

// The save dialog offers the five file types as written and opens on the
// first every time, whatever was saved before.
TEST(CommonTree, SaveDialogOpensOnTheFirstTypeEveryTime)
{
    Fixture F(4);
    F.Tree.setObjectName(QStringLiteral("stSaved"));
    F.Add(nullptr, {"a", "1", "1"});
    QTemporaryDir Dir;
    SetMessageBoxMode(TBoxMode::Shown);
    for (const int Chosen : {1, 4, 0}) {
        SCOPED_TRACE(Chosen);
        QStringList Types;
        QString Shown;
        test::WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
            Types = Dialog->nameFilters();
            Shown = Dialog->selectedNameFilter();
            Dialog->setDirectory(Dir.path());
            test::ChooseInFileDialog(Dialog, Chosen, QStringLiteral("usage"));
        });
        F.Tree.ExportToFile();
        EXPECT_EQ(Types, QStringList({"Plain text (*.txt)", "CSV (*.csv)", "HTML (*.htm)", "XML (*.xml)", "JSON (*.json)"}));
        EXPECT_EQ(Shown, "Plain text (*.txt)");
    }
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files), QStringList({"usage.csv", "usage.json", "usage.txt"}));
}

TEST(CommonTree, NaturalOrderByDefault)
{
    Fixture F(1);
    for (const char *Name : {"file10", "file2", "", "File1"})
        F.Add(nullptr, {Name, "", ""});
    F.Tree.SortTree(0, sdAscending);
    QStringList Order;
    for (PBranchlyNode N = F.Tree.GetFirst(); N; N = F.Tree.GetNextSibling(N))
        Order << F.Tree.NodeObject<Row>(N)->Name;
    EXPECT_EQ(Order, (QStringList{"", "File1", "file2", "file10"}));
}

TEST(CommonTree, BarCell)
{
    FreeSettings();
    Settings().DarkMode = false;
    struct Case { uint64_t Value, Max; int Filled; };
    for (const Case &C : {Case{0, 100, 0}, Case{50, 100, 49}, Case{100, 100, 98}, Case{5, 0, 0}}) {
        QImage Image(102, 12, QImage::Format_ARGB32_Premultiplied);
        Image.fill(Qt::white);
        {
            QPainter P(&Image);
            ListTree::PaintBarCell(P, QRect(0, 0, 102, 12), C.Value, C.Max, RGBColor(0, 0, 255));
        }
        // Columns that the bar covers, along the middle row.
        int Filled = 0;
        for (int X = 0; X < Image.width(); ++X)
            if (Image.pixel(X, 6) != qRgb(255, 255, 255))
                ++Filled;
        EXPECT_NEAR(Filled, C.Filled, 2) << C.Value << "/" << C.Max;
    }
}

// A selected row of a list that does not have the focus (its window in the
// background) keeps the text colour of the other rows on its bar: in the
// light and the dark scheme, with the scheme's own list colours and with
// colours a window chose for its list, whole-row selection or not.
TEST(CommonTree, InactiveSelectionKeepsTheTextColour)
{
    const struct
    {
        const char *Name;
        QPalette Scheme;
    } Schemes[] = {{"light", QApplication::style()->standardPalette()}, {"dark", DarkQPalette()}};
    const struct
    {
        const char *Name;
        QColor Back, Text; // invalid: the scheme's
    } Lists[] = {
        {"scheme colours", QColor(), QColor()},
        {"white on black", Qt::black, Qt::white},
        {"black on white", Qt::white, Qt::black},
        {"grey on dark blue", QColor(0, 0, 64), QColor(200, 200, 200)},
    };
    for (const auto &S : Schemes)
        for (const auto &L : Lists)
            for (bool FullRow : {true, false}) {
                SCOPED_TRACE(std::string(S.Name) + " scheme, " + L.Name + (FullRow ? ", whole row" : ", cell"));
                Fixture F(0);
                TCustomBranchlyTreeOptions &Options = F.Tree.GetTreeOptions();
                Options.SetSelectionOptions(FullRow ? Options.SelectionOptions() + TBTSelectionOptions{toFullRowSelect}
                                                    : Options.SelectionOptions() - TBTSelectionOptions{toFullRowSelect});
                QPalette Colours = S.Scheme;
                if (L.Back.isValid()) {
                    for (QPalette::ColorRole Role : {QPalette::Base, QPalette::Window})
                        Colours.setColor(Role, L.Back);
                    Colours.setColor(QPalette::Text, L.Text);
                }
                F.Tree.setPalette(Colours);
                F.Tree.viewport()->setPalette(Colours);
                F.Tree.resize(240, 120);
                PBranchlyNode Selected = F.Add(nullptr, {QStringLiteral("WWWWWWWW"), {}, {}});
                PBranchlyNode Other = F.Add(nullptr, {QStringLiteral("MMMMMMMM"), {}, {}});
                F.Tree.SetFocusedNode(Selected);
                F.Tree.SetSelected(Selected, true);
                ASSERT_FALSE(F.Tree.hasFocus());
                QHash<PBranchlyNode, QColor> Pens;
                F.Tree.OnDrawText = [&](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node, TColumnIndex Column,
                                        const QString &, const TBTRect &, bool &) {
                    if (Column == 0)
                        Pens[Node] = Canvas.pen().color();
                };
                F.Tree.viewport()->grab();
                ASSERT_TRUE(Pens.contains(Selected) && Pens.contains(Other));
                EXPECT_EQ(Pens[Selected], Pens[Other]) << Pens[Selected].name().toStdString();
            }
}
