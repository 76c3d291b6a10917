// The connection monitor window over a database with three logged days (all
// online; two outages; no ping cycles): rows and ratings, refreshes, the
// exports against the writers' own output, clearing behind the password,
// the switch and the status box.
#include "tools/GUI.Uptime.h"

#include "display/GUI.Colors.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/ModalHelper.h"
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.HTML.h"
#include "engine/Reporting.JSON.h"
#include "engine/Reporting.TXT.h"
#include "engine/Reporting.XML.h"
#include "display/GUI.PassPrompt.h"
#include "display/GUI.TrayGraph.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// A pinger that never gets an answer, so nothing leaves the machine.
class DeadPing : public TPing
{
public:
    bool Ping(const TIPAddr &, uint32_t, uint32_t &, uint32_t &) override { return false; }
    bool ResolveHWAddr(const TIPAddr &, THWAddr &) override { return false; }
};

// The database member is built with the fixture, before SetUp runs, and goes after TearDown, so
// the inserts find it in place and FreeUptime and FreeSettings still have it when they run.
class UptimeWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings and uptime are shared by the whole process, so what an earlier test left is
        // dropped first. The hooks come after FreeUptime because they belong to the object
        // Uptime() returns from then on.
        FreeSettings();
        FreeUptime();
        // A monitor started here never pings: it is not the primary copy.
        Uptime().Hooks.IsPrimary = [] { return false; };
        Uptime().Hooks.CreatePing = [] { return std::unique_ptr<TPing>(new DeadPing); };
        Uptime().Hooks.Resolvers = {};
        // Figures behind the expected cells: 2026-12-01 has hour averages 30 / 2 = 15 and 60 / 3 =
        // 20, 2026-12-02 has 150 / 3 = 50, and 2026-12-03 has a row with a count of zero, by which
        // nothing may be divided.
        test::TempDatabase::Exec(
            "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) VALUES "
            "('2026-12-01', 10, 12, 30, 2), ('2026-12-01', 11, 8, 60, 3),"
            "('2026-12-02', 9, 40, 150, 3),"
            "('2026-12-03', 0, 0, 0, 0)");
        // Both outages fall on one day, so its downtime has to be a sum: 40 + 100 = 140 seconds,
        // shown as 2m 20s.
        test::TempDatabase::Exec("INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES "
                                 "('2026-12-02', '08:00:00', 40), ('2026-12-02', '21:30:15', 100)");
    }
    void TearDown() override
    {
        FreeUptime();
        FreeSettings();
    }

    // Calls the text handler directly with ttExport, so it reads what an export gets instead of
    // the displayed cell. Text starts empty, so a handler that writes nothing gives an empty
    // string.
    static QString ExportText(TfmUptime &W, PBranchlyNode Node, TColumnIndex Column)
    {
        QString Text;
        W.stUptime->OnGetText(W.stUptime, Node, Column, ttExport, Text);
        return Text;
    }

    test::TempDatabase Db;
};

} // namespace

TEST(UptimeRating, Table)
{
    struct Case { int32_t Ping, Downtime; int Stars; };
    // The worse of the two figures decides: 50 ms without downtime gives 3 stars, and so do 120
    // seconds at 0 ms. A ping of 150 still earns 2 stars and 151 drops to 1, while downtime drops
    // to 1 at 600 itself. A negative figure rates 1 star.
    for (const Case &C : {Case{0, 0, 5}, Case{19, 29, 5}, Case{20, 30, 4}, Case{49, 119, 4}, Case{50, 0, 3},
                          Case{0, 120, 3}, Case{99, 299, 3}, Case{150, 299, 2}, Case{100, 599, 2}, Case{151, 0, 1},
                          Case{0, 600, 1}, Case{-1, 0, 1}, Case{0, -1, 1}}) {
        EXPECT_EQ(TfmUptime::GetRating(C.Ping, C.Downtime), C.Stars) << C.Ping << " ms, " << C.Downtime << " s";
    }
}

TEST_F(UptimeWindowTest, DaysRatingsAndDowntime)
{
    auto *W = new TfmUptime();
    ASSERT_EQ(W->Items.size(), 3u);
    // Newest first. The average is that of the hours' averages, cut to an
    // integer; a day whose hours hold no cycle has neither average nor rating.
    const QStringList Rows = W->stUptime->CopyRowsText(false).split("\r\n");
    ASSERT_EQ(Rows.size(), 3);
    const QString Star(QChar(0x2605));
    // The 17 tells two ways of averaging apart: the hours' averages give (15 + 20) / 2 = 17.5, cut
    // to 17, while pooling the cycles would give 90 / 5 = 18. For 2026-12-02 both 50 ms and 140
    // seconds lead to three stars.
    const struct { const char *Day; QString Downtime, Best, Mean, Rating; } Expected[] = {
        {"2026-12-03", "", "0 ms", "", ""},
        {"2026-12-02", "2m 20s", "40 ms", "50 ms", Star.repeated(3)},
        {"2026-12-01", "", "8 ms", "17 ms", Star.repeated(5)},
    };
    PBranchlyNode Node = W->stUptime->GetFirst();
    // Tree nodes and copied rows are walked in step, which ties the copied text to the tree's own
    // order.
    for (int i = 0; i < 3; ++i, Node = W->stUptime->GetNext(Node)) {
        SCOPED_TRACE(Expected[i].Day);
        ASSERT_TRUE(Node);
        QStringList Cells = Rows[i].split('\t');
        while (Cells.size() < 5) // empty cells at the end of a row are left out
            Cells << QString();
        // The day is compared through its export text, year first; the copied Cells[0] is not
        // looked at.
        EXPECT_EQ(ExportText(*W, Node, 0), QString::fromLatin1(Expected[i].Day));
        EXPECT_EQ(Cells[1], Expected[i].Downtime);
        EXPECT_EQ(Cells[2], Expected[i].Best);
        EXPECT_EQ(Cells[3], Expected[i].Mean);
        EXPECT_EQ(Cells[4], Expected[i].Rating);
    }
    // The export texts are raw numbers; no outage exports as 0.
    Node = W->stUptime->GetLast();
    EXPECT_EQ(ExportText(*W, Node, 1), "0");
    EXPECT_EQ(ExportText(*W, Node, 3), "17");
    EXPECT_EQ(ExportText(*W, Node, 4), "5");
    // The first node is 2026-12-03. A missing rating exports as empty text, unlike missing
    // downtime, which exports as 0.
    EXPECT_EQ(ExportText(*W, W->stUptime->GetFirst(), 4), "");
    W->close();
    // No event loop runs here, so the deletion posted by closing is delivered by hand. Otherwise
    // the window would still exist when TearDown frees the uptime object and the settings.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(UptimeWindowTest, RefreshKeepsSelectionUntilADayIsAdded)
{
    auto *W = new TfmUptime();
    // Second is the node of 2026-12-02. Comparing this pointer after the refresh shows that the
    // node was kept; after the rebuild further down it must not be used.
    PBranchlyNode Second = W->stUptime->GetNext(W->stUptime->GetFirst());
    W->stUptime->SetSelected(Second, true);
    W->stUptime->SetFocusedNode(Second);
    // Today's row changes (here: an hour of 2026-12-02): the monitor's
    // notification refreshes the rows in place.
    test::TempDatabase::Exec("INSERT INTO UPTIME VALUES ('2026-12-02', 10, 30, 60, 2)");
    // No monitor is running in this test, so the listeners are called by hand.
    Uptime().Listeners.Call(nullptr);
    EXPECT_EQ(W->stUptime->GetFocusedNode(), Second);
    EXPECT_TRUE(W->stUptime->GetSelected(Second));
    // Best is the lower of 40 and 30. The mean is (150 / 3 + 60 / 2) / 2 = 40; pooled cycles would
    // give 210 / 5 = 42.
    EXPECT_EQ(W->Items[1]->BestPing, 30);
    EXPECT_EQ(W->Items[1]->MeanPing, 40);
    // A new day rebuilds the list.
    test::TempDatabase::Exec("INSERT INTO UPTIME VALUES ('2026-12-04', 10, 30, 60, 2)");
    Uptime().Listeners.Call(nullptr);
    ASSERT_EQ(W->Items.size(), 4u);
    EXPECT_EQ(W->stUptime->GetRootNodeCount(), 4u);
    // The selection does not survive the rebuild, unlike the refresh above. The new day takes
    // index 0 and moves the older ones down by one.
    EXPECT_EQ(W->stUptime->GetSelectionCount(), 0);
    EXPECT_EQ(W->Items[0]->Day.format("yyyy-mm-dd"), "2026-12-04");
    // Closing leaves the listeners.
    W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A listener left behind would be called for a window that no longer exists at the next
    // notification.
    EXPECT_EQ(Uptime().Listeners.Count(), 0);
}

TEST_F(UptimeWindowTest, ExportsAreTheWritersOutput)
{
    QTemporaryDir Dir;
    TfmUptime W;
    enum Writer { Text, Csv, Html, Xml, Json };
    // The upper-case a.CSV shows that the case of the ending does not matter; .htm and .html lead
    // to the same writer.
    const struct { const char *Name; Writer Kind; } Files[] = {
        {"a.txt", Text}, {"a.CSV", Csv}, {"a.htm", Html}, {"a.html", Html}, {"a.xml", Xml}, {"a.json", Json}};
    // The second kind is exported to the same paths as the first, so the comparison also fails if
    // an existing file is not replaced whole.
    for (const auto Kind : {TfmUptime::TExportKind::PingData, TfmUptime::TExportKind::DowntimeData}) {
        for (const auto &F : Files) {
            SCOPED_TRACE(F.Name);
            const QString Path = Dir.filePath(F.Name);
            W.ExportStatusData(Kind, Path);
            QBuffer Expected;
            Expected.open(QIODevice::WriteOnly);
            {
                // The inner block ends the writer before Expected is compared, so whatever it may
                // still write at its destruction is included. The lock, taken later, is released
                // first.
                std::unique_ptr<TReportWriter> Writer;
                switch (F.Kind) {
                case Text: Writer = std::make_unique<TTextReportWriter>(&Expected); break;
                case Csv: Writer = std::make_unique<TCSVReportWriter>(&Expected); break;
                case Html: Writer = std::make_unique<THTMLReportWriter>(&Expected, "Connection Monitor"); break;
                case Xml: Writer = std::make_unique<TXMLReportWriter>(&Expected); break;
                case Json: Writer = std::make_unique<TJSONReportWriter>(&Expected); break;
                }
                Writer->BeginTable("export", "Connection Monitor");
                TFlowtallyDB &Db = Database();
                DBLocker Lock(Db);
                const bool Ping = Kind == TfmUptime::TExportKind::PingData;
                // The files are compared byte for byte, so the order of the rows must match that
                // of the window's export, as must the name and title given to BeginTable.
                Db.Prepare(Ping ? "SELECT * FROM UPTIME ORDER BY DAY, HOUR" : "SELECT * FROM DOWNTIME ORDER BY DAY, STARTED");
                if (Ping)
                    TUptimeDataExport(Db).Export(*Writer);
                else
                    TDowntimeDataExport(Db).Export(*Writer);
                Db.CloseQuery();
                Writer->EndTable();
            }
            QFile Got(Path);
            ASSERT_TRUE(Got.open(QIODevice::ReadOnly));
            const QByteArray Data = Got.readAll();
            EXPECT_EQ(Data, Expected.data());
            // 2026-12-03 is the day without a cycle and 21:30:15 the last outage, so finding them
            // shows that neither a zero row nor the final row is dropped. Text and HTML rest on
            // the comparison above alone.
            EXPECT_TRUE(Data.contains(Kind == TfmUptime::TExportKind::PingData ? "2026-12-03" : "21:30:15") ||
                        F.Kind == Text || F.Kind == Html)
                << "every row is written";
        }
    }
    // A link is not followed.
    ASSERT_TRUE(QFile::link(Dir.filePath("a.txt"), Dir.filePath("link.txt")));
    // The loops have already written a.txt, so the refusal comes from the link itself and not from
    // a missing target.
    EXPECT_THROW(W.ExportStatusData(TfmUptime::TExportKind::PingData, Dir.filePath("link.txt")), Exception);
}

// The export through the file dialog: it opens on the first of the five
// file types every time; the type chosen names a file typed without an
// extension, and the name's ending alone chooses the writer.
TEST_F(UptimeWindowTest, ExportWritesByTheEndingOfTheNameSaved)
{
    QTemporaryDir Dir;
    TfmUptime W;
    // Triggering a disabled action does nothing, so the enabled state is brought up to date and
    // checked before a dialog is expected.
    W.UpdateActions();
    ASSERT_TRUE(W.acExportDowntimeData->isEnabled());
    SetMessageBoxMode(TBoxMode::Shown);
    const struct
    {
        // Chosen counts the file types from 0, so 4 is JSON and 1 is CSV. A typed ending wins over
        // it: outages.xml is written as XML with CSV chosen. An unknown ending such as .dat stays
        // in the name and gives plain text, and .html is not turned into .htm.
        int Chosen;
        const char *Typed, *Saved, *Like;
    } Cases[] = {
        {4, "outages", "outages.json", "like.json"},
        {1, "outages.xml", "outages.xml", "like.xml"},
        {1, "outages.dat", "outages.dat", "like.txt"},
        {2, "page.html", "page.html", "like.htm"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Typed);
        QStringList Types;
        QString Shown;
        // Set up before the trigger, because the trigger does not return until the dialog is
        // closed. Types and Shown are filled through references and checked afterwards.
        test::WhenModal<QFileDialog>([&](QFileDialog *Dialog) {
            Types = Dialog->nameFilters();
            Shown = Dialog->selectedNameFilter();
            Dialog->setDirectory(Dir.path());
            test::ChooseInFileDialog(Dialog, C.Chosen, QString::fromLatin1(C.Typed));
        });
        W.acExportDowntimeData->trigger();
        EXPECT_EQ(Types, QStringList({"Plain text (*.txt)", "CSV (*.csv)", "HTML (*.htm)", "XML (*.xml)", "JSON (*.json)"}));
        // From the second case on this also shows that the type chosen the time before is not
        // remembered.
        EXPECT_EQ(Shown, "Plain text (*.txt)");
        QFile Got(Dir.filePath(C.Saved));
        ASSERT_TRUE(Got.open(QIODevice::ReadOnly)) << QDir(Dir.path()).entryList(QDir::Files).join(' ').toStdString();
        // The reference file comes from the direct export, which picks its writer from the ending
        // of Like, so equal contents show which writer the dialog's path used.
        W.ExportStatusData(TfmUptime::TExportKind::DowntimeData, Dir.filePath(C.Like));
        QFile Expected(Dir.filePath(C.Like));
        ASSERT_TRUE(Expected.open(QIODevice::ReadOnly));
        EXPECT_EQ(Got.readAll(), Expected.readAll());
    }
}

// Clear Log asks its question only, also with a password set.
TEST_F(UptimeWindowTest, ClearAsksOnlyItsQuestion)
{
    Settings().SetUserPass("pw");
    auto *W = new TfmUptime();
    int Asked = 0;
    bool Answer = false;
    // This hook answers in place of a question box. It reads Answer by reference, so one hook
    // serves both the refusal and the consent, and Asked shows that each trigger asks once.
    W->AskClear = [&](const QString &Question) {
        ++Asked;
        EXPECT_EQ(Question, "Clear the connection uptime log?");
        return Answer;
    };
    // Cancel: nothing goes.
    W->acClearLog->trigger();
    EXPECT_EQ(Asked, 1);
    // Four is the number of hour rows SetUp inserted, not the number of days.
    EXPECT_EQ(test::TempDatabase::Value("SELECT COUNT(*) FROM UPTIME"), "4");
    // OK: both tables are empty, and so is the list.
    Answer = true;
    W->acClearLog->trigger();
    EXPECT_EQ(Asked, 2);
    EXPECT_EQ(test::TempDatabase::Value("SELECT COUNT(*) FROM UPTIME"), "0");
    EXPECT_EQ(test::TempDatabase::Value("SELECT COUNT(*) FROM DOWNTIME"), "0");
    EXPECT_EQ(W->stUptime->GetRootNodeCount(), 0u);
    // The state of the actions is recomputed before it is checked: with both tables empty there is
    // nothing to clear or export.
    W->UpdateActions();
    EXPECT_FALSE(W->acClearLog->isEnabled());
    EXPECT_FALSE(W->acExportPingData->isEnabled());
    W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(UptimeWindowTest, SwitchAndStatusBox)
{
    auto *W = new TfmUptime();
    EXPECT_FALSE(W->cbEnableUptime->isChecked());
    QString Upper, Lower;
    QString Picture;
    // Starts as true so that the checks for false below also fail when StatusPicture does not set
    // it.
    bool Grey = true;
    // Off: only the frame, filled with the background.
    W->StatusTexts(Upper, Lower);
    EXPECT_TRUE(Upper.isEmpty());
    EXPECT_TRUE(Lower.isEmpty());
    W->StatusPicture(Picture, Grey);
    EXPECT_TRUE(Picture.isEmpty());
    {
        const QImage Box = W->RenderStatus(QSize(400, 66), 1.0);
        const QColor Back = ColorToQColor(Settings().BackColor);
        // Samples every third pixel and keeps 12 pixels from each edge of the 400 by 66 box, which
        // leaves the frame out: X stays below 388 and Y below 54.
        for (int Y = 12; Y < 54; Y += 3)
            for (int X = 12; X < 388; X += 3)
                ASSERT_EQ(Box.pixelColor(X, Y), Back) << X << "," << Y;
    }
    // The click goes through the switch's own handler, which must start the monitor, change the
    // setting and store it in CONFIG at once.
    W->cbEnableUptime->click();
    ASSERT_TRUE(Uptime().Active());
    EXPECT_TRUE(Settings().EnableUptime);
    EXPECT_EQ(test::TempDatabase::Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'EnableUptime'"), "1");
    // Running, no pass done yet: the online picture and no text.
    W->StatusTexts(Upper, Lower);
    EXPECT_TRUE(Upper.isEmpty());
    EXPECT_TRUE(Lower.isEmpty());
    W->StatusPicture(Picture, Grey);
    EXPECT_EQ(Picture, QStringLiteral("ONLINE"));
    EXPECT_FALSE(Grey);
    TUptimeMonitor *M = Uptime().Monitor();
    M->LastBest = 23;
    // The status text is built from these fields, set by hand in place of a finished pass. A
    // change 65 seconds ago reads as 1m 5s.
    M->StateChanged = DayTime::fromDateTime(QDateTime::currentDateTime().addSecs(-65));
    M->State = usUp;
    W->StatusTexts(Upper, Lower);
    EXPECT_EQ(Upper, "Online: Ping 23ms");
    // The clock may move on by a second between setting the time and reading it, so 1m 6s is
    // accepted too.
    EXPECT_TRUE(Lower == "Uptime: 1m 5s" || Lower == "Uptime: 1m 6s") << Lower.toStdString();
    // StateChanged stays as it was, so the downtime counts from the same moment. The seconds are
    // left out of the check.
    M->State = usDown;
    W->StatusTexts(Upper, Lower);
    EXPECT_EQ(Upper, "Offline");
    EXPECT_TRUE(Lower.startsWith("Downtime: 1m ")) << Lower.toStdString();
    W->StatusPicture(Picture, Grey);
    EXPECT_EQ(Picture, QStringLiteral("OFFLINE"));
    EXPECT_FALSE(Grey);
    EXPECT_FALSE(W->RenderStatus(QSize(400, 66), 1.0).isNull());
    // The second click stops the monitor before the window and the fixture go.
    W->cbEnableUptime->click();
    EXPECT_FALSE(Uptime().Active());
    EXPECT_FALSE(Settings().EnableUptime);
    W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(UptimeWindowTest, DetailsOpenThroughTheProgramsHook)
{
    auto *W = new TfmUptime();
    // The last row is the oldest day, 2026-12-01, which the hook has to receive.
    W->stUptime->SetFocusedNode(W->stUptime->GetLast());
    // The hook is static and outlasts this window and test, so it is kept here and put back at the
    // end. The function set below refers to this test's locals and must not outlive them.
    const auto Default = TfmUptime::OpenDowntimeWindow;
    ASSERT_TRUE(bool(Default)) << "the downtime window is the program's detail window";
    TfmUptime::OpenDowntimeWindow = nullptr;
    W->UpdateActions();
    EXPECT_FALSE(W->acDetails->isEnabled()) << "no detail window is set";
    DayTime Opened;
    TfmUptime::OpenDowntimeWindow = [&](QWidget *Owner, DayTime Day) {
        EXPECT_EQ(Owner, W);
        Opened = Day;
    };
    // The action's state follows the hook when UpdateActions runs, so it is called again after
    // each change of the hook.
    W->UpdateActions();
    ASSERT_TRUE(W->acDetails->isEnabled());
    W->acDetails->trigger();
    EXPECT_EQ(Opened.format("yyyy-mm-dd"), "2026-12-01");
    TfmUptime::OpenDowntimeWindow = Default;
    W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// At the default font, with more days than the list shows at once, the list
// fits the window as it opens: no sideways scrolling, the rating column whole
// beside the vertical scroll bar, with room for five stars.
TEST_F(UptimeWindowTest, ColumnsFitTheWindowAsItOpens)
{
    // Adds 40 days, 1 October to 9 November, to the three of the fixture.
    for (QDate Day(2026, 10, 1); Day < QDate(2026, 11, 10); Day = Day.addDays(1))
        test::TempDatabase::Exec(QStringLiteral("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) "
                                                "VALUES ('%1', 10, 8, 30, 2)")
                                     .arg(Day.toString(Qt::ISODate)));
    auto *W = new TfmUptime();
    W->show();
    // Gives the shown window time to lay itself out; scroll bars and viewport width may not be
    // final before that.
    QTest::qWait(50);
    gui::TBranchlyStringTree *Tree = W->stUptime;
    // A precondition more than a result: the bar narrows the viewport, and without it the fit
    // would be tested with too much room.
    ASSERT_TRUE(Tree->verticalScrollBar()->isVisible()) << "more days than rows shown";
    EXPECT_FALSE(Tree->horizontalScrollBar()->isVisible());
    int Left = 0, Right = 0;
    Tree->GetHeader().Columns()[4]->GetAbsoluteBounds(Left, Right);
    EXPECT_LE(Right, Tree->viewport()->width());
    // A star is taken to be as wide as a row is high, so the column needs five row heights.
    EXPECT_GE(Right - Left, 5 * int(Tree->GetDefaultNodeHeight())) << "five stars of the row's height";
    W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
