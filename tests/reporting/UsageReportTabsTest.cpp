// The usage report's list tabs over a small recorded history: which rows each
// tab shows, their names and chart labels, and the hand-over of a period to
// the Applications tab.
#include "reporting/GUI.UsageReport.h"

#include "engine/Core.Formatter.h"

#include "reporting/Core.PeerUsage.h"
#include "reporting/GUI.ComputerUsageFrame.h"
#include "reporting/GUI.GeneralUsageFrame.h"
#include "reporting/GUI.ProcessUsageFrame.h"
#include "reporting/GUI.UsageChart.h"
#include "reporting/UsageFixture.h"
#include "tools/Core.PeerSync.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTabWidget>

#include <map>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// Runs the report window against a throwaway database and checks what its list tabs display. The
// fixture records three days of traffic. A test adds rows or settings of its own and then calls
// Open, which builds a new window on one tab and fills it. Rows and ChartLabels read the frame
// back as plain values for comparison. Since Open destroys the previous window, settings and data
// must be in place before it, and frame pointers taken earlier are dead after it. FirstBytes and
// GetPeerUsage are also tested directly, without a window.
class UsageReportTabsTest : public test::UsageFixture
{
protected:
    void SetUp() override
    {
        UsageFixture::SetUp();
        Settings().TrackMode = 1;
        Settings().EnablePeerSync = true;
        Eth0 = AddAdapter(QStringLiteral("eth0"));
        // Three recorded days spread over ten.
        Record(Eth0, QStringLiteral("alice"), At(2026, 11, 1, 9), 1000, 100);
        Record(Eth0, QStringLiteral("alice"), At(2026, 11, 5, 9), 2000, 200);
        // A second user, so the sum of 7700 (1100 + 2200 + 4400) comes out only if the tabs add up
        // over users. As each day doubles the one before, a day left out or counted twice changes
        // the sum.
        Record(Eth0, QStringLiteral("bob"), At(2026, 11, 10, 9), 4000, 400);
    }
    void TearDown() override
    {
        // The window goes before the base fixture is torn down, so it never outlives what it reads
        // from. Window is still null in a test that never called Open, and deleting null does
        // nothing.
        delete Window;
        UsageFixture::TearDown();
    }

    // The rows of a frame in tree order without the total row: caption and
    // total bytes as the Total column gives them.
    static std::vector<std::pair<QString, uint64_t>> Rows(TfmUsageFrame *Frame)
    {
        std::vector<std::pair<QString, uint64_t>> Out;
        auto *Tree = Frame->stUsage;
        // GetFirstChild(nullptr) gives the first top-level node, and only its siblings follow, so
        // nodes nested below a row would not be collected.
        for (PBranchlyNode Node = Tree->GetFirstChild(nullptr); Node; Node = Tree->GetNextSibling(Node))
            if (auto *Item = Frame->GetItem(Node); Item && !Item->IsTotal) {
                QString Total;
                // Column 3 is Total, after the caption, Received and Sent. The text is asked for
                // in its export form because that is bare digits. toULongLong gives 0 for anything
                // it can't parse, so a formatted size would show up as a wrong total and not as an
                // error.
                Tree->OnGetText(Tree, Node, 3, ttExport, Total);
                Out.emplace_back(Item->ToString(), Total.toULongLong());
            }
        return Out;
    }
    static QStringList ChartLabels(TfmUsageFrame *Frame)
    {
        // The captions are kept in series order, so a test that compares the whole list also
        // checks that the points follow the rows and that the total row has no point.
        QStringList Out;
        for (const auto &Point : Frame->Chart->Series)
            Out << Point->Caption;
        return Out;
    }
    // A new window on the list tab Tab of it.
    void Open(QWidget *TfmUsageReport::*Tab)
    {
        // Each call starts from a fresh window, so no selection or list content carries over from
        // an earlier pass of a loop. RefreshReport comes last because it fills the tab that is
        // current at that moment.
        delete Window;
        Window = new TfmUsageReport();
        Window->pcMain->setCurrentWidget(Window->*Tab);
        Window->RefreshReport();
    }

    TAdapterItemEx *Eth0 = nullptr;
    // Owned by the fixture: Open replaces it and TearDown deletes the last one. Null until the
    // first Open.
    TfmUsageReport *Window = nullptr;
};

TEST_F(UsageReportTabsTest, PerDaySkipsDaysWithoutTrafficAndTotalsTheRest)
{
    Open(&TfmUsageReport::tsPerDay);
    const auto R = Rows(Window->fmPerDay);
    // Stops the test here on a wrong count, since the next lines index R without a check.
    ASSERT_EQ(R.size(), 3u);
    EXPECT_EQ(R[0].second + R[1].second + R[2].second, 7700u);
    EXPECT_EQ(Window->fmPerDay->TotalIn + Window->fmPerDay->TotalOut, 7700u);
    EXPECT_EQ(ChartLabels(Window->fmPerDay).size(), 3);
    EXPECT_TRUE(ChartLabels(Window->fmPerDay).contains(At(2026, 11, 5, 0).format(QStringLiteral("dd mmm"))));
}

TEST_F(UsageReportTabsTest, MonthsAreNamedByCalendarOrBillingMonth)
{
    struct Case { int StartsOn; QStringList Names; };
    // November 1, 5 and 10 lie in one calendar month and in the billing
    // month from October 15.
    const Case Cases[] = {
        {1, {"Nov 2026"}},
        {15, {"Oct 15, 2026 - Nov 14, 2026"}},
    };
    for (const Case &C : Cases) {
        // Set before Open, so the window is built and filled with this start day. With 15,
        // November 1, 5 and 10 all come before November 15 and therefore belong to the month that
        // began on October 15.
        Settings().MonthStartsOn = C.StartsOn;
        Open(&TfmUsageReport::tsPerMonth);
        QStringList Names;
        for (const auto &[Name, Total] : Rows(Window->fmPerMonth))
            Names << Name;
        // Both lists are sorted, so this test pins down the names and the number of months but not
        // their order.
        Names.sort();
        QStringList Want = C.Names;
        Want.sort();
        EXPECT_EQ(Names, Want) << "MonthStartsOn " << C.StartsOn;
    }
}

// A week row is named "mmm dd, yyyy - mmm dd, yyyy"; a week that begins
// today or yesterday too (a day row may say "Today", a range never does).
TEST_F(UsageReportTabsTest, WeeksAreNamedByTheirFirstAndLastDay)
{
    // November 9, 2026 is a Monday and November 15 the Sunday after it. Traffic on both edges of
    // the week must end up in the one row that spans them.
    Record(Eth0, QStringLiteral("alice"), At(2026, 11, 9, 9), 500, 50);
    Record(Eth0, QStringLiteral("alice"), At(2026, 11, 15, 9), 500, 50);
    Settings().WeekStartsOn = 1;
    Open(&TfmUsageReport::tsPerWeek);
    QStringList Weeks;
    for (const auto &[Name, Total] : Rows(Window->fmPerWeek))
        Weeks << Name;
    EXPECT_TRUE(Weeks.contains(QStringLiteral("Nov 09, 2026 - Nov 15, 2026"))) << Weeks.join(QStringLiteral(" | ")).toStdString();

    const QDate Today = DayTime::today().date();
    const QString Pattern = QStringLiteral("mmm dd, yyyy");
    for (const int DaysAgo : {0, 1}) {
        const QDate First = Today.addDays(-DaysAgo);
        SCOPED_TRACE(DaysAgo ? "yesterday" : "today");
        // dayOfWeek counts from 1 for Monday to 7 for Sunday, the numbering WeekStartsOn uses
        // here. Making First's weekday the start puts the beginning of the current week exactly on
        // First: if today is a Wednesday, the pass for yesterday sets 2 and the week runs from
        // Tuesday to the next Monday.
        Settings().WeekStartsOn = First.dayOfWeek();
        // Half past midnight on the first day gives the week a row of its own, from traffic at its
        // very edge.
        Record(Eth0, QStringLiteral("alice"), DayTime::fromDateTime(First, QTime(0, 30)), 300, 30);
        Open(&TfmUsageReport::tsPerWeek);
        const QString Want = DayTime::fromDate(First).format(Pattern) + QStringLiteral(" - ") +
                             DayTime::fromDate(First.addDays(6)).format(Pattern);
        Weeks.clear();
        for (const auto &[Name, Total] : Rows(Window->fmPerWeek))
            Weeks << Name;
        EXPECT_TRUE(Weeks.contains(Want)) << Weeks.join(QStringLiteral(" | ")).toStdString() << " lacks "
                                          << Want.toStdString();
        // Looks through all the names joined together, so a relative word in either half of any
        // range is found.
        for (const QString &Relative : {QStringLiteral("Today"), QStringLiteral("Yesterday")})
            EXPECT_FALSE(Weeks.join(QLatin1Char('|')).contains(Relative)) << Weeks.join(QStringLiteral(" | ")).toStdString();
    }
}

TEST_F(UsageReportTabsTest, ApplicationsTakeTheHandedOverPeriodAsCustom)
{
    Open(&TfmUsageReport::tsPerWeek);
    EXPECT_EQ(Rows(Window->fmPerWeek).size(), 3u); // weeks of Nov 1, 5 and 10 (Monday first)
    ASSERT_TRUE(bool(Window->fmPerWeek->OnProcessInfo));
    // Calls the handler directly with the Monday and Sunday of the middle week, in place of a user
    // picking that row. The handler has to switch the tab, select the custom entry (index 5, after
    // the fixed periods 0 to 4) and fill both date fields.
    Window->fmPerWeek->OnProcessInfo(At(2026, 11, 2, 0), At(2026, 11, 8, 0));
    EXPECT_EQ(Window->pcMain->currentWidget(), Window->tsProcess);
    EXPECT_EQ(Window->cmbProcessPeriod->currentIndex(), 5);
    EXPECT_TRUE(Window->deProcessDateLo->isEnabled());
    EXPECT_EQ(Window->deProcessDateLo->date(), QDate(2026, 11, 2));
    EXPECT_EQ(Window->deProcessDateHi->date(), QDate(2026, 11, 8));
}

TEST_F(UsageReportTabsTest, ComputersListThisComputerThenPeersWithTheirLabels)
{
    TempDatabase::Exec(QStringLiteral("INSERT INTO PEER (ID, NAME) VALUES (1, 'Living Room'), (2, 'Workstation13')"));
    const QString Today = DayTime::today().format(QStringLiteral("yyyy-mm-dd"));
    // The rows go in with peer 2 first, yet the list is expected in the order of the PEER entries.
    // Peer 1 has two hours that must be added up: 70 + 7 + 30 + 3 = 110.
    TempDatabase::Exec(QStringLiteral("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                      "(2, '%1', 3, 50, 5), (1, '%1', 4, 70, 7), (1, '%1', 5, 30, 3)")
                           .arg(Today));
    // Dated now, like the peer rows, so that it falls in the period the tab opens on. 900 + 90
    // gives the 990 expected for this computer.
    Record(Eth0, QStringLiteral("carol"), DayTime::now(), 900, 90);
    Open(&TfmUsageReport::tsComputer);
    const auto R = Rows(Window->fmComputer);
    ASSERT_EQ(R.size(), 3u);
    EXPECT_EQ(R[0], std::make_pair(QStringLiteral("This Computer"), uint64_t(990)));
    EXPECT_EQ(R[1], std::make_pair(QStringLiteral("Living Room"), uint64_t(110)));
    EXPECT_EQ(R[2], std::make_pair(QStringLiteral("Workstation13"), uint64_t(55)));
    // A name with a blank whole, a one-word name of 13 letters its first 5.
    EXPECT_EQ(ChartLabels(Window->fmComputer), (QStringList{"This Computer", "Living Room", "Works"}));
}

// An application is labelled with the first 6 bytes of its description, a
// peer of one word with its first 5, never cutting a character in two.
TEST_F(UsageReportTabsTest, ChartLabelsAreTheFirstBytesOfTheNames)
{
    // The names cover both outcomes of the cut. "App 470" is seven bytes and loses its last digit;
    // the third name starts with a two-byte letter, so six bytes hold five letters; the fourth has
    // three bytes a character, so six bytes hold two.
    const QStringList Apps{"App 470", "Transmission BitTorrent Client", "\u00c4rger \u00dcber", "\u65e5\u672c\u8a9e\u30c6"};
    const QStringList Peers{"desktop-7Q2LK", "laptop anna", "\u00e9l\u00e9ment", "Living Room"};
    const QString Today = DayTime::today().format(QStringLiteral("yyyy-mm-dd"));
    TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (90, 'apps', 3, "
                                      "'Applications', 1)"));
    // Application traffic carries no day of its own and gets it from the USAGE row it refers to,
    // so this row has to exist first. It also gives this computer traffic for today, which is why
    // "This Computer" leads the expected peer labels.
    TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                      "VALUES (900, 90, (SELECT MIN(ID) FROM USER), '%1', 3, 10000, 1000)")
                           .arg(Today));
    for (qsizetype I = 0; I < Apps.size(); ++I) {
        TempDatabase::Exec(QStringLiteral("INSERT INTO PROCESS (ID, FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) VALUES "
                                          "(%1, '/usr/bin/app%1', 'app%1', '%2', 0)")
                               .arg(I + 1)
                               .arg(Apps[I]));
        // The amounts fall from 1000 to 700 in step with the IDs, so the expected labels keep the
        // order of Apps. Together they stay below the 10000 received and 1000 sent of the USAGE
        // row.
        TempDatabase::Exec(QStringLiteral("INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
                                          "(900, %1, %2, 10)")
                               .arg(I + 1)
                               .arg(1000 - 100 * I));
        TempDatabase::Exec(QStringLiteral("INSERT INTO PEER (ID, NAME) VALUES (%1, '%2')").arg(I + 1).arg(Peers[I]));
        TempDatabase::Exec(QStringLiteral("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                          "(%1, '%2', 3, 50, 5)")
                               .arg(I + 1)
                               .arg(Today));
    }
    const struct
    {
        QWidget *TfmUsageReport::*Tab;
        // A function and not a stored pointer, because the frame belongs to the window that Open
        // creates later. It hands the frame over as the base type, which lets one loop serve both
        // tabs.
        TfmUsageFrame *(*Frame)(TfmUsageReport *);
        QStringList Names;
    } Cases[] = {
        {&TfmUsageReport::tsProcess, [](TfmUsageReport *W) -> TfmUsageFrame * { return W->fmProcess; },
         QStringList{"App 47", "Transm", "\u00c4rger", "\u65e5\u672c"}},
        {&TfmUsageReport::tsComputer, [](TfmUsageReport *W) -> TfmUsageFrame * { return W->fmComputer; },
         QStringList{"This Computer", "deskt", "laptop anna", "\u00e9l\u00e9", "Living Room"}},
    };
    for (const auto &C : Cases) {
        Open(C.Tab);
        EXPECT_EQ(ChartLabels(C.Frame(Window)), C.Names);
    }
}

TEST(ChartLabelBytes, WholeCharactersWithinTheBytes)
{
    const struct
    {
        const char *Text;
        int Bytes;
        const char *Start;
    } Cases[] = {
        {"Firefox", 6, "Firefo"},
        {"ssh", 6, "ssh"},
        {"", 6, ""},
        {"\u00c4\u00d6\u00dc\u00df", 6, "\u00c4\u00d6\u00dc"},        // two bytes each
        {"ab\u65e5\u672c", 6, "ab\u65e5"},                         // three bytes each: the second left out
        {"a\U0001F600b", 5, "a\U0001F600"},                         // four bytes, a surrogate pair
        {"abcd\U0001F600", 6, "abcd"},                               // never half a pair
        {"Workstation13", 5, "Works"},
    };
    // The limit counts UTF-8 bytes although a QString holds UTF-16 units. In "abcd" plus an emoji,
    // the emoji would bring the length to 4 + 4 = 8 bytes, over the limit of 6, so it is dropped
    // whole.
    for (const auto &C : Cases)
        EXPECT_EQ(FirstBytes(QString::fromUtf8(C.Text), C.Bytes), QString::fromUtf8(C.Start)) << C.Text;
}

TEST_F(UsageReportTabsTest, ComputersListEveryPeerWhateverItSent)
{
    // A peer's hour carries at most 2^50 bytes each way: never INT64_MAX.
    const int Year = DayTime::today().date().year();
    // Used as the reference day for the validity check, so that records for the days of this year
    // still to come are accepted as well.
    const DayTime YearEnd = DayTime::fromDate(QDate(Year, 12, 31));
    EXPECT_FALSE(IsValidPeerUsageRecord({YearEnd.value(), 0, INT64_MAX, 0}, YearEnd));
    EXPECT_FALSE(IsValidPeerUsageRecord({YearEnd.value(), 0, 0, INT64_MAX}, YearEnd));
    // Every hour of this year at that bound still adds up past 2^63.
    std::vector<TPeerUsageRecord> Full;
    // A year has 8760 hours, or 8784 in a leap year. At 2^50 bytes an hour, 2^63 is reached after
    // 8192 hours and 2^64 after 16384, so one direction passes the signed range but fits unsigned,
    // while both directions together do not fit.
    for (QDate D(Year, 1, 1); D.year() == Year; D = D.addDays(1))
        for (int H = 0; H < 24; ++H)
            Full.push_back({DayTime::fromDate(D).value(), H, kMaxPeerHourBytes, kMaxPeerHourBytes});
    EXPECT_TRUE(std::all_of(Full.begin(), Full.end(), [&](auto &R) { return IsValidPeerUsageRecord(R, YearEnd); }));
    const double Today = DayTime::today().datePart();
    ASSERT_TRUE(TPeerClientConnection::StoreRecords(Database(), QStringLiteral("alpha"), {{Today, 1, 100, 10}}));
    ASSERT_TRUE(TPeerClientConnection::StoreRecords(Database(), QStringLiteral("beta"), Full));
    ASSERT_TRUE(TPeerClientConnection::StoreRecords(Database(), QStringLiteral("gamma"), {{Today, 2, 200, 20}}));

    Open(&TfmUsageReport::tsComputer);
    Window->cmbComputerPeriod->setCurrentIndex(4); // this year
    Window->RefreshReport();
    const auto R = Rows(Window->fmComputer);
    ASSERT_EQ(R.size(), 4u);
    EXPECT_EQ(R[0].first, QStringLiteral("This Computer"));
    EXPECT_EQ(R[1], std::make_pair(QStringLiteral("alpha"), uint64_t(110)));
    // Each way the year's sum is past 2^63 and still right; both ways
    // together do not fit and show as the largest value.
    EXPECT_EQ(R[2], std::make_pair(QStringLiteral("beta"), UINT64_MAX));
    // The third top-level row, after this computer and alpha. The item is read directly because
    // the Total column shows only the capped sum, while the totals for each direction must still
    // be exact.
    const auto *Beta = Window->fmComputer->GetItem(
        Window->fmComputer->stUsage->GetNextSibling(Window->fmComputer->stUsage->GetNextSibling(
            Window->fmComputer->stUsage->GetFirstChild(nullptr))));
    ASSERT_TRUE(Beta);
    EXPECT_EQ(Beta->Totals.DataIn, uint64_t(Full.size()) * uint64_t(kMaxPeerHourBytes));
    EXPECT_EQ(Beta->Totals.DataOut, uint64_t(Full.size()) * uint64_t(kMaxPeerHourBytes));
    EXPECT_EQ(R[3], std::make_pair(QStringLiteral("gamma"), uint64_t(220)));
}

// Every sum of what peers sent is right, or the largest value where it does
// not fit in 64 bits: per peer and each way, over every period of the tab,
// in the total row and in an export. 256 peers, one with every hour of this
// year at the bound, and rows kept by an older version with counts near
// 2^63 (summed, they pass 2^64).
TEST_F(UsageReportTabsTest, ComputersSumWhatPeersSentRightOrAsTheLargestValue)
{
    struct TRow
    {
        int Peer;
        QDate Day;
        int Hour;
        int64_t In, Out;
    };
    // Kept in memory as well as stored, so that the expected sums can be worked out independently
    // of the database's arithmetic.
    std::vector<TRow> Data;
    const QDate Today = DayTime::today().date();
    const QDate Yesterday = Today.addDays(-1);
    for (QDate D(Today.year(), 1, 1); D.year() == Today.year(); D = D.addDays(1))
        for (int H = 0; H < 24; ++H)
            Data.push_back({1, D, H, kMaxPeerHourBytes, kMaxPeerHourBytes});
    // Two rows of 2^63 - 1 make 2^64 - 2, the last even number that still fits and must be shown
    // exactly. Peer 3 below has three such rows, goes past 2^64 and must show the largest value,
    // while its 3 bytes sent stay exact.
    for (int H = 0; H < 2; ++H)
        Data.push_back({2, Today, H, INT64_MAX, 0});
    for (int H = 0; H < 3; ++H)
        Data.push_back({3, Today, H, INT64_MAX, 1});
    Data.push_back({4, Today, 5, 100, 10});
    Data.push_back({4, Yesterday, 5, 7, 7});
    for (int P = 5; P <= 256; ++P) {
        Data.push_back({P, Today, 0, kMaxPeerHourBytes, kMaxPeerHourBytes});
        Data.push_back({P, Yesterday, 0, kMaxPeerHourBytes, kMaxPeerHourBytes});
    }
    // The numbers are padded to three digits, so the order by name and the order by ID are the
    // same. The check further down builds its names with the same pattern.
    TempDatabase::Exec(QStringLiteral("WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 256) "
                                      "INSERT INTO PEER (ID, NAME) SELECT I, printf('peer%03d', I) FROM N"));
    {
        TFlowtallyDB &Db = Database();
        // The enclosing block releases the lock before the window is opened and reads the same
        // database.
        DBLocker Lock(Db);
        Db.RunInTransaction([&] {
            Db.Prepare(QStringLiteral("INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES (?, ?, ?, ?, ?)"));
            TQueryScope Query(Db);
            for (const TRow &R : Data) {
                Db.BindInt(1, R.Peer);
                // QDate writes the month as MM, where DayTime's patterns use mm. Both produce the
                // same text in the DAY column.
                Db.BindText(2, R.Day.toString(QStringLiteral("yyyy-MM-dd")));
                Db.BindInt(3, R.Hour);
                Db.BindInt64(4, R.In);
                Db.BindInt64(5, R.Out);
                Db.ExecPrepared();
            }
            // Closed inside the lambda, so the statement is finished before the transaction ends.
            Query.Close();
        });
    }
    // Caps a sum only after it has been added up in 128 bits. Adding values that were already
    // capped in 64 bits could wrap around to a small number.
    const auto Fit = [](unsigned __int128 V) { return V > UINT64_MAX ? UINT64_MAX : uint64_t(V); };

    Open(&TfmUsageReport::tsComputer);
    TfmUsageFrame *Frame = Window->fmComputer;
    const char *Periods[] = {"today", "yesterday", "this week", "this month", "this year"};
    for (int Period = 0; Period < 5; ++Period) {
        SCOPED_TRACE(Periods[Period]);
        QString Caption;
        DayTime From, To;
        // The settings number the periods as the combo box does, so one index serves both. Both
        // end days count as part of the period.
        Settings().GetPeriod(Caption, quint8(Period), From, To);
        std::map<int, std::pair<unsigned __int128, unsigned __int128>> Expected;
        for (const TRow &R : Data)
            if (R.Day >= From.date() && R.Day <= To.date()) {
                // A peer enters the map only when it has a row in the period. Peers 2 and 3 have
                // rows for today alone, so yesterday must list neither of them. The map's
                // ascending keys give the order in which the rows are compared.
                Expected[R.Peer].first += uint64_t(R.In);
                Expected[R.Peer].second += uint64_t(R.Out);
            }
        Window->cmbComputerPeriod->setCurrentIndex(Period);
        Window->RefreshReport();

        // This computer when it has traffic in the period, the peers in the
        // order they were stored, the total.
        std::vector<const TfmUsageFrame::TTreeUsageItem *> Items;
        for (PBranchlyNode Node = Frame->stUsage->GetFirstChild(nullptr); Node;
             Node = Frame->stUsage->GetNextSibling(Node))
            Items.push_back(Frame->GetItem(Node));
        ASSERT_FALSE(Items.empty());
        // Used as a count, 0 or 1, that shifts every later index: the peers start at Items[Own],
        // and the total row is the last one.
        const size_t Own = Items.front()->ToString() == QStringLiteral("This Computer") ? 1 : 0;
        ASSERT_EQ(Items.size(), Own + Expected.size() + 1);
        // This computer's figures are taken as shown, since only the peers' sums and the total are
        // under test here.
        unsigned __int128 AllIn = Own ? Items.front()->Totals.DataIn : 0;
        unsigned __int128 AllOut = Own ? Items.front()->Totals.DataOut : 0;
        size_t At = Own;
        QStringList Lines;
        for (const auto &[Peer, Sum] : Expected) {
            const auto *Item = Items[At++];
            const QString Name = QString::asprintf("peer%03d", Peer);
            EXPECT_EQ(Item->ToString(), Name);
            EXPECT_EQ(Item->Totals.DataIn, Fit(Sum.first)) << Name.toStdString();
            EXPECT_EQ(Item->Totals.DataOut, Fit(Sum.second)) << Name.toStdString();
            // The last number is the cap of the true sum, not the sum of two capped numbers.
            Lines << QStringLiteral("%1,%2,%3,%4").arg(Name).arg(Fit(Sum.first)).arg(Fit(Sum.second)).arg(
                         Fit(Sum.first + Sum.second));
            // The uncapped sums go into the total. For today, what was received passes 2^64
            // through peers 2 and 3 and is capped, while the peers' sent bytes come to 276 times
            // the hourly bound plus 13 and must be exact.
            AllIn += Sum.first;
            AllOut += Sum.second;
        }
        const auto *Total = Items.back();
        ASSERT_TRUE(Total->IsTotal);
        EXPECT_EQ(Total->Totals.DataIn, Fit(AllIn));
        EXPECT_EQ(Total->Totals.DataOut, Fit(AllOut));
        Lines << QStringLiteral("Total,%1,%2,%3").arg(Fit(AllIn)).arg(Fit(AllOut)).arg(Fit(AllIn + AllOut));

        // The Total column and the export carry the same numbers.
        QTemporaryDir Dir;
        const QString FileName = Dir.filePath(QStringLiteral("computers.csv"));
        Frame->stUsage->ExportToFileName(FileName);
        QFile File(FileName);
        ASSERT_TRUE(File.open(QIODevice::ReadOnly));
        const QStringList Saved = QString::fromUtf8(File.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        ASSERT_EQ(Saved.size(), qsizetype(2 + Own) + Lines.size()); // the title and the header first
        // Skips the title, the header and, if present, the line of this computer, for which Lines
        // holds no entry.
        EXPECT_EQ(Saved.mid(qsizetype(2 + Own)), Lines);
    }
}

// Ten years of hours: a peer at the bound passes 2^64 and shows as the
// largest value, one that sent a byte an hour is counted to the byte, and
// any one year of the first stays exact.
TEST_F(UsageReportTabsTest, PeerSumsOverTenYears)
{
    TempDatabase::Exec(QStringLiteral("INSERT INTO PEER (ID, NAME) VALUES (1, 'bound'), (2, 'byte')"));
    // 8766 is 365.25 days of 24 hours. Counting from 0, the last of the 87660 hours is hour 11 of
    // day 3652, which is December 31, 2025, so all rows lie inside the ten years queried below.
    // SQLite's integer division turns the counter into a day and the remainder into the hour.
    TempDatabase::Exec(QStringLiteral(
        "WITH RECURSIVE H(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM H WHERE I < 10 * 8766 - 1) "
        "INSERT INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
        "SELECT P, date('2016-01-01', '+' || (I / 24) || ' days'), I % 24, CASE P WHEN 1 THEN %1 ELSE 1 END, "
        "CASE P WHEN 1 THEN %1 ELSE 0 END FROM H, (SELECT 1 AS P UNION ALL SELECT 2)")
                           .arg(kMaxPeerHourBytes));
    const uint64_t Hours =
        TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE WHERE PEER_ID = 2")).toULongLong();
    ASSERT_EQ(Hours, 10u * 8766u);
    DBLocker Lock(Database());
    const auto All = GetPeerUsage(Database(), DayTime::fromDate(QDate(2016, 1, 1)), DayTime::fromDate(QDate(2025, 12, 31)));
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(All[0].Name, QStringLiteral("bound"));
    EXPECT_EQ(All[0].DataIn, UINT64_MAX);
    EXPECT_EQ(All[0].DataOut, UINT64_MAX);
    EXPECT_EQ(All[1].Name, QStringLiteral("byte"));
    EXPECT_EQ(All[1].DataIn, Hours);
    EXPECT_EQ(All[1].DataOut, 0u);
    // A leap year is the longest single year: 8784 hours at the bound still stay below the 16384
    // that would reach 2^64, so no cap may show here.
    const auto Leap = GetPeerUsage(Database(), DayTime::fromDate(QDate(2024, 1, 1)), DayTime::fromDate(QDate(2024, 12, 31)));
    ASSERT_EQ(Leap.size(), 2u);
    EXPECT_EQ(Leap[0].DataIn, 366u * 24u * uint64_t(kMaxPeerHourBytes));
    EXPECT_EQ(Leap[0].DataOut, 366u * 24u * uint64_t(kMaxPeerHourBytes));
}

TEST_F(UsageReportTabsTest, ExportSavesTheRowsShown)
{
    Open(&TfmUsageReport::tsPerDay);
    QTemporaryDir Dir;
    const QString FileName = Dir.filePath(QStringLiteral("days.csv"));
    Window->fmPerDay->stUsage->ExportToFileName(FileName);
    QFile File(FileName);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QString Text = QString::fromUtf8(File.readAll());
    QStringList Lines = Text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The window's title, the header, the three days newest first, the total.
    ASSERT_EQ(Lines.size(), 6) << Text.toStdString();
    EXPECT_EQ(Lines[0], Window->windowTitle());
    EXPECT_EQ(Lines[1], QStringLiteral("\"Date\",\"Received\",\"Sent\",\"Total\""));
    // Only the numbers are compared, because the wording of a day's caption can depend on the
    // current date. November 10 comes first and November 1 last.
    EXPECT_TRUE(Lines[2].endsWith(QStringLiteral(",4000,400,4400"))) << Lines[2].toStdString();
    EXPECT_TRUE(Lines[4].endsWith(QStringLiteral(",1000,100,1100"))) << Lines[4].toStdString();
    // 1000 + 2000 + 4000 received and 100 + 200 + 400 sent, so the exported total agrees with the
    // rows above it.
    EXPECT_EQ(Lines[5], QStringLiteral("Total,7000,700,7700"));
}

} // namespace
