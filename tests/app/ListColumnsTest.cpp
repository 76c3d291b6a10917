// The list windows open in German and French with every column's header
// and the values then in the list whole, and their drop-down lists wide
// enough for their translated items.
#include "app/GUI.MainView.h"
#include "app/MainViewEnvironment.h"
#include "display/GUI.CommonTree.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "reporting/Core.AutoReports.h"
#include "reporting/GUI.UsageReport.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/GUI.NetSelection.h"
#include "tools/GUI.NetStat.h"
#include "tools/GUI.Settings.Reports.h"
#include "tools/GUI.Settings.h"
#include "tools/GUI.Uptime.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

#include <functional>

using namespace flowtally;

namespace {

// Opens the list windows in German and French and measures whether texts fit: column headers and
// rows against the column widths, drop-down items against the room in their box. Cut gathers what
// is too narrow from a shown form as readable lines, and the first test expects none for each
// form. The second test fills the automatic reports and checks the settings' Reports page itself,
// including that the dialog keeps its geometry and the columns together fit the list.
class ListColumnsTest : public test::TranslatedViewTest
{
protected:
    // What of Form's lists and drop-down lists is cut: one line each.
    static QStringList Cut(QWidget *Form)
    {
        QStringList Out;
        for (auto *Tree : Form->findChildren<gui::TBranchlyStringTree *>()) {
            // Lists on pages that are not open are passed over, so a form must be shown with the
            // wanted page in front before it is measured.
            if (!Tree->isVisible())
                continue;
            TBTHeader &Header = Tree->GetHeader();
            // The header draws in its own font unless it takes the tree's, and widths measured in
            // the wrong one would not match the screen.
            const QFontMetrics Metrics(Header.ParentFont() ? Tree->font() : Header.Font());
            for (int C = 0; C < Header.Columns().Count(); ++C) {
                TBranchlyTreeColumn *Column = Header.Columns()[C];
                if (!Column->Visible())
                    continue;
                // The margin counts on both sides: a text of 60 pixels with a margin of 4 needs
                // 68.
                const int HeaderNeeds = Metrics.horizontalAdvance(Column->GetText()) + 2 * Column->Margin;
                // An empty list has no rows to measure, so the header alone sets the need.
                const int RowsNeed = Tree->GetRootNodeCount() > 0 ? Tree->GetMaxColumnWidth(C) : 0;
                if (Column->Width < std::max(HeaderNeeds, RowsNeed))
                    Out << QStringLiteral("%1 column \"%2\": %3 pixels for a header of %4 and rows of %5")
                               .arg(Tree->objectName(), Column->GetText())
                               .arg(Column->Width)
                               .arg(HeaderNeeds)
                               .arg(RowsNeed);
            }
        }
        for (auto *Combo : Form->findChildren<QComboBox *>()) {
            if (!Combo->isVisible())
                continue;
            QStyleOptionComboBox Option;
            Option.initFrom(Combo);
            // The style tells how much of the box is left for text beside the arrow and the frame;
            // the full width would let cut items pass.
            const int Room =
                Combo->style()->subControlRect(QStyle::CC_ComboBox, &Option, QStyle::SC_ComboBoxEditField, Combo).width();
            for (int I = 0; I < Combo->count(); ++I)
                if (Combo->fontMetrics().horizontalAdvance(Combo->itemText(I)) > Room)
                    Out << QStringLiteral("%1 item \"%2\" in %3 pixels")
                               .arg(Combo->objectName(), Combo->itemText(I))
                               .arg(Room);
        }
        return Out;
    }

    // Serves as the Netstat form's only database folder, so no country database of the machine is
    // used.
    QTemporaryDir Empty;
};

TEST_F(ListColumnsTest, ListsOpenWithTheirColumnsWholeInGermanAndFrench)
{
    Settings().TrackMode = 1; // the usage report's Applications tab
    // A network whose name and gateway fill their columns.
    auto Network = std::make_unique<TNetSelectionItem>();
    Network->Name = QStringLiteral("Büro im Erdgeschoss (Gäste-WLAN)");
    Network->HWAddr = THWAddr{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
    Network->LastSeen = DayTime::encodeDate(2026, 9, 28);
    // The list takes ownership. It is filled before the forms are made, so that the Networks
    // window has a wide row to show.
    NetSelections().Add(std::move(Network));
    TNetStatSources NetStat;
    NetStat.DatabaseFolders = {Empty.path()};
    NetStat.DownloadTarget = Empty.filePath(QStringLiteral("country.mmdb"));
    NetStat.DownloadUrl = QStringLiteral("https://127.0.0.1:9/none");
    const std::vector<std::pair<const char *, std::function<QWidget *()>>> Forms = {
        {"Networks", [] { return new TfmNetSelection(); }},
        {"Netstat", [NetStat] { return new TfmNetStat(nullptr, NetStat); }},
        {"Connection Monitor", [] { return new TfmUptime(); }},
        {"Settings, Reports page",
         [] {
             // The page is chosen before the form is shown, because Cut measures visible lists
             // only.
             auto *Form = new TfmSettings();
             Form->pcMain->setCurrentWidget(Form->tsReports);
             return Form;
         }},
        {"Usage report, Applications tab",
         [] {
             auto *Form = new TfmUsageReport();
             Form->pcMain->setCurrentWidget(Form->tsProcess);
             return Form;
         }},
    };
    for (const char *Language : {"German", "French"}) {
        // Set directly and not through the menu: the forms are made afterwards, so no open window
        // has to follow.
        Lang().SetLanguage(QString::fromUtf8(Language));
        for (const auto &[Name, Create] : Forms) {
            SCOPED_TRACE(std::string(Name) + " in " + Language);
            QPointer<QWidget> Form = Create();
            ASSERT_TRUE(Form);
            Form->show();
            QCoreApplication::processEvents();
            // A second round handles what the first one posted, so sizes set late are in place
            // before measuring.
            QCoreApplication::processEvents();
            ASSERT_TRUE(Form) << "closed itself";
            const QStringList Left = Cut(Form);
            EXPECT_TRUE(Left.isEmpty()) << Left.join(QLatin1Char('\n')).toStdString();
            // Keeps the form alive through close(), so the delete below is the one that frees it.
            Form->setAttribute(Qt::WA_DeleteOnClose, false);
            Form->close();
            delete Form;
        }
    }
}

// The settings' Reports page opens whole within the dialog's size in German
// and French: the dialog keeps its width and place as the tab is opened, and
// every column shows its header and rows whole.
TEST_F(ListColumnsTest, ReportsPageOpensWholeAtTheDialogsSize)
{
    struct Order
    {
        TAutoReportOutput Output;
        const char *Target;
    };
    // One report for each kind of output, with a file path, a mail address and a web address as
    // targets, so the rows differ in length and the long path tests the target's column.
    for (const Order &O : {Order{roFile, "/home/alice/Berichte/auto-%yyyy%-%mm%-%dd%.csv"},
                           Order{roEmail, "alice@example.org"},
                           Order{roHttpPost, "https://example.org/flowtally/report"}}) {
        auto Report = std::make_unique<TAutoReport>();
        Report->Name = QUuid::createUuid();
        Report->Output = O.Output;
        Report->Period = rpWeekly;
        Report->Format = rfCSV;
        Report->Target = QString::fromUtf8(O.Target);
        AutoReports().Add(std::move(Report));
    }
    for (const char *Language : {"German", "French"}) {
        SCOPED_TRACE(Language);
        Lang().SetLanguage(QString::fromUtf8(Language));
        auto *Form = new TfmSettings();
        Form->setAttribute(Qt::WA_DeleteOnClose, false);
        Form->show();
        // Unlike a single round of events, this also lets short timers run, so the geometry taken
        // next is the settled one.
        QTest::qWait(50);
        const QRect Before = Form->geometry();
        Form->pcMain->setCurrentWidget(Form->tsReports);
        QTest::qWait(50);
        // Widening the dialog to make the columns fit would pass the width checks below, so place
        // and size must be unchanged.
        EXPECT_EQ(Form->geometry(), Before);
        gui::TBranchlyStringTree *Tree = Form->frReports->stAutoReports;
        TBTHeader &Header = Tree->GetHeader();
        int Used = 0;
        for (int C = 0; C < Header.Columns().Count(); ++C) {
            TBranchlyTreeColumn *Column = Header.Columns()[C];
            const QFontMetrics Metrics(Header.ParentFont() ? Tree->font() : Header.Font());
            const int HeaderNeeds = Metrics.horizontalAdvance(Column->GetText()) + 2 * Column->Margin;
            // Needs no test for an empty list, since three reports were added above.
            const int RowsNeed = Tree->GetMaxColumnWidth(C);
            EXPECT_GE(Column->Width, std::max(HeaderNeeds, RowsNeed))
                << Column->GetText().toStdString() << ": " << Column->Width << " pixels";
            Used += Column->Width;
        }
        // Columns that are each wide enough can still be too wide together: 200, 180 and 160
        // pixels need 540, which a view of 500 shows only by scrolling.
        EXPECT_LE(Used, Tree->viewport()->width()) << "the list scrolls sideways";
        Form->close();
        delete Form;
    }
    // The reports were added to the program's shared list, so they are cleared for the tests that
    // follow.
    FreeAutoReports();
}

} // namespace
