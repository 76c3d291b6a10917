// The application rate rows built from the process table, the list that
// shows them, and the graph window's application mode with its commands.
#include "display/GUI.Graph.h"
#include "display/GUI.ProcessProperties.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "tests/engine/TempDatabase.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Fills the process table with made-up processes and follows their traffic from there into the
// rate rows, the list that shows them and the graph window. Add builds a process with one
// connection and puts it in the shared table under its lock; an Update or Refresh then turns the
// table into rows. The fixture clears the table and the settings around each test, because both
// outlive a single test.
struct TProc
{
    uint32_t Pid;
    const char *Path;
    const char *Name;
    int64_t In;
    int64_t Out;
    bool Excluded = false;
};

class ProcessRateListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The database is created first and released last, so the settings and the process table
        // are cleared while it exists.
        Db = std::make_unique<test::TempDatabase>();
        FreeSettings();
        ProcessTrack().Clear();
    }
    void TearDown() override
    {
        // Properties windows belong to their graph window.
        QList<QPointer<QWidget>> Open;
        // The windows are gathered before deletion starts, because deleting a graph window also
        // deletes the properties windows it owns. The QPointers of those turn null, and deleting
        // null does nothing, so no window is deleted twice.
        for (QWidget *W : QApplication::topLevelWidgets())
            if (qobject_cast<TfmGraph *>(W) || qobject_cast<TfmProcessProperties *>(W))
                Open << W;
        for (const QPointer<QWidget> &W : Open)
            delete W.data();
        ProcessTrack().Clear();
        FreeSettings();
        Db.reset();
    }
    // A process whose one connection moved In and Out bytes in the last
    // completed second.
    static void Add(const TProc &P)
    {
        auto Process = std::make_unique<TProcessItem>();
        Process->ProcessId = P.Pid;
        Process->ImagePath = QString::fromUtf8(P.Path);
        Process->DisplayName = QString::fromUtf8(P.Name);
        Process->Excluded = P.Excluded;
        auto Conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
        Conn->RateIn().Slots[1] = P.In;
        Conn->RateOut().Slots[1] = P.Out;
        Conn->RateIn().Count = Conn->RateOut().Count = 1;
        // The process id doubles as the connection's key; with one connection per process it
        // cannot collide.
        Process->Connections.emplace(P.Pid, std::move(Conn));
        // Guards the shared table until the function returns. The process is built completely
        // before this, so the lock is held just for the insertion.
        TProcessTrackLock Lock;
        Lock.Processes()[P.Pid] = std::move(Process);
    }
    // The process ids of the table in its own order, filtered.
    static QString PidsInTableOrder(std::initializer_list<uint32_t> Pids)
    {
        QStringList Parts;
        TProcessTrackLock Lock;
        // Expected texts are taken from the same table the rows are built from, so the tests do
        // not depend on the order in which it stores the ids.
        for (const auto &[Pid, Process] : Lock.Processes())
            if (std::find(Pids.begin(), Pids.end(), Pid) != Pids.end())
                Parts << QString::number(Pid);
        return Parts.join(QStringLiteral(", "));
    }
    std::unique_ptr<test::TempDatabase> Db;
};

} // namespace

TEST_F(ProcessRateListTest, MergesByPathAndNameDropsIdleAndExcludedOrdersByTotal)
{
    for (const TProc &P : std::initializer_list<TProc>{
             {10, "/usr/bin/firefox", "Firefox", 1000, 100},
             {11, "/usr/bin/firefox", "Firefox", 500, 0},       // merged with 10
             {12, "/usr/bin/firefox", "Firefox Helper", 0, 40}, // other name: own row, upload only
             {13, "/opt/firefox", "Firefox", 30, 0},            // other path: own row
             {14, "/usr/bin/idle", "Idle", 0, 0},               // no traffic
             {15, "/usr/bin/hidden", "Hidden", 9000, 9000, true},
             {16, "/usr/bin/uploader", "Uploader", 1, 1700},    // largest total, small download
         })
        Add(P);

    TProcessRateList List;
    List.Update();
    // Seven processes give four rows: 10 and 11 merge, and 14 and 15 drop out, one for having no
    // traffic and the other for being excluded despite its 18000 bytes.
    ASSERT_EQ(List.Count(), 4);
    // Rows are ordered by download plus upload: 1 + 1700 = 1701 comes before Firefox with 1500 +
    // 100 = 1600, then 40 and 30. By download alone Firefox would be first.
    EXPECT_EQ(List.Items[0].DisplayName, QStringLiteral("Uploader"));
    // Refers into List.Items, so it must not be used after the next Update, which rebuilds the
    // rows.
    const TProcessRateItem &Firefox = List.Items[1];
    EXPECT_EQ(Firefox.ImagePath, QStringLiteral("/usr/bin/firefox"));
    EXPECT_EQ(Firefox.RateIn, 1500u);
    EXPECT_EQ(Firefox.RateOut, 100u);
    QString Pids;
    Firefox.GetPIDList(Pids);
    EXPECT_EQ(Pids, PidsInTableOrder({10, 11}));
    EXPECT_EQ(List.Items[2].DisplayName, QStringLiteral("Firefox Helper"));
    EXPECT_EQ(List.Items[2].RateOut, 40u);
    EXPECT_EQ(List.Items[3].ImagePath, QStringLiteral("/opt/firefox"));
    List.Items[3].GetPIDList(Pids);
    // The variable still held Firefox's ids, so this also shows that GetPIDList replaces the text
    // rather than adding to it.
    EXPECT_EQ(Pids, QStringLiteral("13"));

    // Only idle and excluded processes, then none at all: no rows.
    ProcessTrack().Clear();
    Add({20, "/usr/bin/idle", "Idle", 0, 0});
    Add({21, "/usr/bin/hidden", "Hidden", 5, 5, true});
    // The rows of the earlier update must go too: the list is rebuilt, not added to.
    List.Update();
    EXPECT_EQ(List.Count(), 0);
    ProcessTrack().Clear();
    List.Update();
    EXPECT_EQ(List.Count(), 0);
}

TEST_F(ProcessRateListTest, ListShowsRowsWithPrefixesIconsAndCompares)
{
    Settings().DisplayUnit = 0;
    Add({1, "/nonexistent/beta", "beta", 2048, 0});
    Add({2, "/nonexistent/Alpha", "Alpha", 0, 1024});
    Add({3, "", "kernel", 4096, 4096});
    TProcesses List(nullptr);
    List.SetOptions(gui::TBranchlyStringTree::loCopy | gui::TBranchlyStringTree::loMultiSelect |
                    gui::TBranchlyStringTree::loHeader);
    // The column order fixes the indexes used below: 0 is the name, 1 the download, 2 the upload.
    for (const char *Title : {"Application", "Download", "Upload"})
        List.GetHeader().Columns().Add(100).SetText(QString::fromLatin1(Title));
    List.resize(400, 200);
    List.Refresh();
    ASSERT_EQ(List.GetRootNodeCount(), 3u);

    // The nodes follow the totals: kernel with 8192, beta with 2048, Alpha with 1024.
    PBranchlyNode First = List.GetFirst();
    PBranchlyNode Second = List.GetNext(First);
    PBranchlyNode Third = List.GetNext(Second);
    EXPECT_EQ(List.Text(First, 0), QStringLiteral("kernel"));
    // A triangle pointing down marks downloads and one pointing up marks uploads.
    EXPECT_TRUE(List.Text(First, 1).startsWith(QStringLiteral("\u25BC ")));
    EXPECT_TRUE(List.Text(First, 2).startsWith(QStringLiteral("\u25B2 ")));
    // Addresses are compared: a node refers to the item in RateList itself, not to a copy.
    EXPECT_EQ(List.NodeObject<TProcessRateItem>(First), &List.RateList.Items[0]);
    // Files without a desktop entry, and a process known only by name, show
    // the service picture.
    for (PBranchlyNode Node : {First, Second, Third}) {
        bool Ghosted = false;
        int Index = -1;
        List.DoGetImageIndex(Node, ikNormal, 0, Ghosted, Index);
        EXPECT_EQ(Index, 0);
        // Reset so that the check shows the hook leaving the index at -1 for a column without a
        // picture.
        Index = -1;
        List.DoGetImageIndex(Node, ikNormal, 1, Ghosted, Index);
        EXPECT_EQ(Index, -1);
    }
    // Names ASCII case-insensitive, rates as unsigned numbers.
    EXPECT_LT(List.DoCompare(Third, Second, 0), 0); // "Alpha" < "beta"
    // In download, beta's 2048 is above Alpha's 0; in upload, the next line, beta's 0 is below
    // Alpha's 1024.
    EXPECT_GT(List.DoCompare(Second, Third, 1), 0);
    EXPECT_LT(List.DoCompare(Second, Third, 2), 0);
    EXPECT_EQ(List.DoCompare(Second, Second, 1), 0);

    // Rows that went away take their nodes with them.
    ProcessTrack().Clear();
    // Alpha returns as the sole process. It had been the third row, so the refresh must both drop
    // nodes and show the right item in the one that remains.
    Add({2, "/nonexistent/Alpha", "Alpha", 0, 1024});
    List.Refresh();
    ASSERT_EQ(List.GetRootNodeCount(), 1u);
    EXPECT_EQ(List.Text(List.GetFirst(), 0), QStringLiteral("Alpha"));
    // Painting the list reaches every hook without complaint.
    QImage Image(List.size(), QImage::Format_ARGB32);
    List.render(&Image);
}

TEST_F(ProcessRateListTest, GraphWindowShowsApplicationsAndTheirProperties)
{
    // The graph window below is opened for the adapter "eth0", so its row is put into the database
    // first.
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC) VALUES ('eth0', 0, 'Wired')"));
    Settings().TrackMode = 1;
    Settings().DisplayOrder = 1;
    Add({41, "/usr/bin/curl", "curl", 5000, 10});
    Add({42, "/usr/bin/curl", "curl", 5000, 10});
    // Not deleted here: TearDown deletes it, also when an ASSERT leaves the test early.
    auto *Form = new TfmGraph(QStringLiteral("eth0"));
    Form->show();
    ASSERT_NE(Form->Processes, nullptr);
    // Download after upload when the display order says so.
    EXPECT_EQ(Form->Processes->GetHeader().Columns()[2]->Position, 1u);

    Form->Refresh();
    EXPECT_EQ(Form->Processes->GetRootNodeCount(), 0u); // the graph is showing
    Form->acModeProcess->trigger();
    Form->Refresh();
    // Both curl processes share path and name, so they make one row. With nothing selected yet,
    // the properties command stays disabled.
    ASSERT_EQ(Form->Processes->GetRootNodeCount(), 1u);
    EXPECT_FALSE(Form->acProperties->isEnabled());

    Form->Processes->SetSelected(Form->Processes->GetFirst(), true);
    // The selection has to survive this refresh for the commands to become enabled.
    Form->Refresh();
    EXPECT_TRUE(Form->acProperties->isEnabled());
    EXPECT_TRUE(Form->acSearchWeb->isEnabled());
    Form->acProperties->trigger();
    TfmProcessProperties *Properties = nullptr;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *P = qobject_cast<TfmProcessProperties *>(W))
            Properties = P;
    ASSERT_NE(Properties, nullptr);
    const QString Text = Properties->stProperties->CopyRowsText(false);
    // The properties cover the merged row, so both process ids must be listed, not just one.
    EXPECT_TRUE(Text.contains(PidsInTableOrder({41, 42}))) << Text.toStdString();
    EXPECT_TRUE(Text.contains(QStringLiteral("/usr/bin/curl")));

    Form->acModeGraph->trigger();
    // The row was not deselected, yet leaving the application mode alone disables the command.
    EXPECT_FALSE(Form->acProperties->isEnabled());
}
