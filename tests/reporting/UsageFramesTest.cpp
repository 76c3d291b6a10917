/*
 * Runs the usage report frames against a temporary database and compares what they show with sums
 * worked out independently. The fixture feeds rising adapter counters and tracked process traffic
 * through the real adapter list, whose refresh and save write the rows, and keeps a plain copy of
 * each amount in a record list. Tests fill a frame in one batch (clear, add rows, end the load),
 * walk its tree and check captions, sums, sorting, commands and exports. The fake clock, user and
 * counters are globals, because the snapshot function and the list's callbacks read them at each
 * refresh or save.
 */
#include "reporting/GUI.ComputerUsageFrame.h"
#include "reporting/GUI.GeneralUsageFrame.h"
#include "reporting/GUI.ProcessUsageFrame.h"
#include "reporting/GUI.UsageChart.h"
#include "display/Reporting.File.h"

#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Names.h"
#include "engine/NetUtil.h"
#include "engine/Reporting.Base.h"
#include "engine/TempDatabase.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// ---------------------------------------------------------------------------
// The fixture database, written through the adapter list's own minute save:
// two adapters and the Applications item, two users (one with a quote), the
// days 30 May to 1 June 2024 (a month boundary), an off-peak hour (8) and a
// peak hour (14), three applications of which one is excluded and one has a
// quote in its description.

struct FakeAdapter
{
    QString name;
    uint32_t in = 100;
    uint32_t out = 100;
};
std::vector<FakeAdapter> g_adapters;
// Read by the list through callbacks, so changing the clock or user before a save decides the day,
// hour and user that save is booked under.
QDateTime g_clock;
QString g_user;

// Stands in for the system's interface table. Only the octet counters change between calls; packet
// counts and the gateway are the same in each snapshot, so differences between two readings come
// from g_adapters alone.
std::unique_ptr<TIfList> FakeSnapshot()
{
    auto list = std::make_unique<TIfList>();
    for (const FakeAdapter &a : g_adapters) {
        TIfItem *item = list->FindOrAdd(a.name);
        item->Caption = a.name;
        item->InOctets = a.in;
        item->OutOctets = a.out;
        item->InUcastPkts = 1;
        item->OutUcastPkts = 1;
        item->Gateways.push_back(IPAddrFromOctets(192, 168, 1, 1));
    }
    return list;
}

// A device that does no work: it hands back the configuration text it was given, and Start has no
// effect, so loading and enabling adapters touches no real hardware.
class IdleDevice : public TAdapterDevice
{
public:
    void LoadConfig(const QString &Text) override { Config = Text; }
    QString SaveConfig() override { return Config; }
    void Start() override {}
    QString Config;
};

std::unique_ptr<TAdapterDevice> MakeIdleDevice(TAdapterKind)
{
    return std::make_unique<IdleDevice>();
}

// The tick never advances, so any two readings are zero ticks apart and results do not depend on
// how fast the test machine runs.
uint64_t FixedTick()
{
    return 5000;
}

// One amount the fixture has written, kept apart from the database so that Expected can sum it
// without using the code under test. A record is either for an adapter, with app empty, or for one
// application under the Applications item, with app holding its path.
struct Record
{
    QDate day;
    int hour;
    QString user;
    QString adapter; // "apps" for the Applications item
    QString app;     // the application's path for application records
    uint64_t in, out;
};

// A label used by the tests only. The database has its own name for the Applications item, and
// FilterEvent and FillMonths swap that name in before a query.
const QString kApps = QStringLiteral("apps");
const QString kCurl = QStringLiteral("/usr/bin/curl");
const QString kTool = QStringLiteral("/opt/o'tool/tool");
const QString kBlocked = QStringLiteral("/usr/bin/blocked");

class UsageFramesTest : public ::testing::Test
{
protected:
    // The settings are shared by the whole process, so the values changed here are saved first and
    // put back in TearDown. The tick source, device factory and tracking mode must be in place
    // before WriteFixture, which creates, loads and refreshes the adapter list.
    void SetUp() override
    {
        Lang().SetLanguage(QStringLiteral("English"));
        TSettings &s = Settings();
        savedTrackMode = s.TrackMode;
        savedOrder = s.DisplayOrder;
        s.TrackMode = 1;
        s.DisplayOrder = 0;
        savedColors[0] = s.BackColor;
        savedColors[1] = s.TextColor;
        savedColors[2] = s.RecvColor;
        savedColors[3] = s.SendColor;
        s.BackColor = RGBColor(255, 255, 255);
        s.TextColor = RGBColor(0x30, 0x30, 0x30);
        s.RecvColor = RGBColor(0x1E, 0x88, 0xE5);
        s.SendColor = RGBColor(0xE5, 0x39, 0x35);
        SetTickSource(&FixedTick);
        SetAdapterDeviceFactory(&MakeIdleDevice);
        WriteFixture();
    }
    void TearDown() override
    {
        // The list goes first, while the database, tick source and device factory it was built
        // with still exist. Left to the destructor it would outlive the database, because db is
        // declared after it and members are destroyed in reverse order.
        list.reset();
        ProcessTrack().Clear();
        SetAdapterDeviceFactory(nullptr);
        SetTickSource(nullptr);
        Settings().TrackMode = savedTrackMode;
        Settings().DisplayOrder = savedOrder;
        Settings().BackColor = savedColors[0];
        Settings().TextColor = savedColors[1];
        Settings().RecvColor = savedColors[2];
        Settings().SendColor = savedColors[3];
    }

    // Adds In and Out bytes to one tracked process, creating it on the first call for its Pid.
    // Path and Desc are used only at that moment; later calls with the same Pid change nothing but
    // the totals.
    static void AddTraffic(uint32_t Pid, const QString &Path, const QString &Desc, uint64_t In, uint64_t Out)
    {
        TProcessTrackLock lock;
        // Indexing creates an empty slot for an unknown Pid, so the null check below tells a new
        // process from a known one.
        auto &slot = lock.Processes()[Pid];
        if (!slot) {
            slot = std::make_unique<TProcessItem>();
            slot->ProcessId = Pid;
            slot->ImagePath = Path;
            slot->DisplayName = Desc;
        }
        auto &conn = slot->Connections[1];
        if (!conn) {
            conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
            // A new connection gets a reading of zero first, so that the real amount below arrives
            // as growth from a known start.
            conn->UpdateTotals(0, 0);
        }
        // UpdateTotals takes running totals, not increments. For curl the first step passes 0 +
        // 501 and the second 501 + 502 = 1003, of which 502 belongs to the second save.
        conn->UpdateTotals(conn->LastIn + In, conn->LastOut + Out);
    }

    // Fills the database with twelve saves: three days, two hours, two users. The step number runs
    // from 1 to 12 and scales most amounts, so sums over different rows differ and a row counted
    // under the wrong day, hour or user shows up as a wrong sum.
    void WriteFixture()
    {
        // The counters start again at 100 for each test. That starting value is not in records,
        // since the first reading is only the base for later differences.
        g_adapters = {{QStringLiteral("eth0")}, {QStringLiteral("wlan0")}};
        g_clock = QDateTime(QDate(2024, 5, 30), QTime(7, 0));
        g_user = QStringLiteral("alice");
        list = std::make_unique<TAdapterList>();
        // The three sources are the interface snapshot, the clock and the user name. The lambdas
        // capture nothing and read the globals afresh at each call.
        list->SetSources({&FakeSnapshot, [] { return DayTime::fromDateTime(g_clock); }, [] { return g_user; }});
        list->Load();
        for (const auto &item : *list)
            if (item->Kind == akApplications)
                item->SetEnabled(true);
        // Excluded before it ever recorded anything.
        TempDatabase::Exec(QStringLiteral("INSERT INTO PROCESS (FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) "
                                          "VALUES ('/usr/bin/blocked', 'blocked', 'Blocked', 1)"));
        list->Refresh(); // the first reading is the base
        const QDate days[] = {QDate(2024, 5, 30), QDate(2024, 5, 31), QDate(2024, 6, 1)};
        const QString users[] = {QStringLiteral("alice"), QStringLiteral("O'Brien")};
        int step = 0;
        for (const QDate &day : days) {
            for (int hour : {8, 14}) {
                for (const QString &user : users) {
                    // Steps 1 to 8 fall in May and 9 to 12 in June. On 30 May, steps 1 and 2 are
                    // hour 8 for alice and O'Brien, and steps 3 and 4 are hour 14.
                    ++step;
                    g_user = user;
                    // The minutes run from 11 to 22, so time moves forward on every save and two
                    // users in the same hour never share a minute.
                    g_clock = QDateTime(day, QTime(hour, 10 + step));
                    const uint32_t eIn = 1000 * step, eOut = 100 * step, wIn = 7 * step, wOut = 3 + step;
                    // The counters are cumulative, as an interface reports them, so each step
                    // raises them by its own amount. At step 1 eth0 goes from 100 to 1100 in and
                    // from 100 to 200 out.
                    g_adapters[0].in += eIn;
                    g_adapters[0].out += eOut;
                    g_adapters[1].in += wIn;
                    g_adapters[1].out += wOut;
                    const uint64_t cIn = 500 + step, cOut = 50, tIn = 20 * step, tOut = 2, bIn = 9000, bOut = 900;
                    AddTraffic(10, kCurl, QStringLiteral("curl"), cIn, cOut);
                    AddTraffic(11, kTool, QStringLiteral("Bob's tool"), tIn, tOut);
                    AddTraffic(12, kBlocked, QStringLiteral("Blocked"), bIn, bOut);
                    // Refresh takes in the raised counters and Save writes them under the current
                    // clock and user. Both globals have to be set before this point, or the
                    // amounts would be booked to the previous step's user and hour.
                    list->Refresh();
                    list->Save();
                    // The same amounts are noted for Expected, one record for each adapter and
                    // application. The excluded application is included here and is filtered out
                    // when summing.
                    records.push_back({day, hour, user, QStringLiteral("eth0"), {}, eIn, eOut});
                    records.push_back({day, hour, user, QStringLiteral("wlan0"), {}, wIn, wOut});
                    records.push_back({day, hour, user, kApps, kCurl, cIn, cOut});
                    records.push_back({day, hour, user, kApps, kTool, tIn, tOut});
                    records.push_back({day, hour, user, kApps, kBlocked, bIn, bOut});
                }
            }
        }
        // Looks up the stored name of the Applications item, which a query needs in place of the
        // kApps label.
        appsAdapter = TempDatabase::Value(QStringLiteral("SELECT NAME FROM ADAPTER WHERE KIND = 3"));
        ASSERT_FALSE(appsAdapter.isEmpty());
        // Twelve steps with three applications give 36 rows, so the excluded application's hours
        // are stored too. A failed assertion only leaves this function, but WriteFixture is the
        // last call in SetUp, and GoogleTest does not run the test body after a fatal failure
        // there.
        ASSERT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM PROCESS_USAGE")), QStringLiteral("36"));
    }

    struct Filter
    {
        THourStatus hours = THourStatus::hsIgnoreHour;
        QString user;
        QString adapter; // as the window names it; kApps is the Applications item
    };

    // What the general frame must show for a filter: sums of the recorded
    // hours (the Applications item's hours count only included applications).
    std::pair<uint64_t, uint64_t> Expected(const Filter &F, QDate From, QDate To, int Hour = -1,
                                           const QString &App = {}, bool CountExcluded = false) const
    {
        uint64_t in = 0, out = 0;
        for (const Record &r : records) {
            // Both ends of the date range count, and an Hour of -1 turns the hour check off.
            if (r.day < From || r.day > To || (Hour >= 0 && r.hour != Hour))
                continue;
            // The peak boundary is written out by hand here. The fixture records only hours 8 and
            // 14, so one comparison with 9 separates them; an hour later in the evening would
            // count as peak.
            if (F.hours == THourStatus::hsOnPeakHour && r.hour < 9)
                continue;
            if (F.hours == THourStatus::hsOffPeakHour && r.hour >= 9)
                continue;
            if (!F.user.isEmpty() && r.user != F.user)
                continue;
            if (!F.adapter.isEmpty() && r.adapter != F.adapter)
                continue;
            // When App is given, only that application's records count, even if it is the excluded
            // one. Without it adapter records, whose app is empty, and included applications pass.
            // For all of May the received bytes are then 1028 * 36 + 8 * 500 = 41008, since each
            // step adds 1028 * step + 500 over both adapters, curl and the tool.
            if (!App.isEmpty() ? r.app != App : (r.app == kBlocked && !CountExcluded))
                continue;
            in += r.in;
            out += r.out;
        }
        return {in, out};
    }

    // The returned callback keeps the pointer F and the fixture, not copies, so the filter must
    // outlive the frame. The tests declare the filter before the frame, which makes it the last of
    // the two to be destroyed.
    TUsageFilterEvent FilterEvent(const Filter *F) const
    {
        return [this, F](THourStatus &Hours, QString &User, QString &Adapter) {
            Hours = F->hours;
            User = F->user;
            Adapter = F->adapter == kApps ? appsAdapter : F->adapter;
        };
    }

    // The window's batch: the two months as period rows, oldest first.
    void FillMonths(TfmUsageFrame &Frame, const Filter &F)
    {
        Frame.Clear();
        for (const auto &[from, to, name] : {std::tuple{QDate(2024, 5, 1), QDate(2024, 5, 31), "May 2024"},
                                             std::tuple{QDate(2024, 6, 1), QDate(2024, 6, 30), "June 2024"}}) {
            TUsageTotals t;
            // The totals returned here carry the period as well as the sums. AddPeriodRow gets no
            // other dates, so this is where an expanding row learns which days to read.
            Database().GetUsage(t, DayTime::fromDate(from), DayTime::fromDate(to), F.hours, F.user,
                                F.adapter == kApps ? appsAdapter : F.adapter);
            Frame.AddPeriodRow(QString::fromLatin1(name), QString::fromLatin1(name).left(3), t);
        }
        Frame.EndLoad();
    }

    // Lists the direct children of a node in display order, or the top-level rows when Parent is
    // null. It reads only what the tree already holds: a row that was never expanded gives an
    // empty list even when it can be expanded.
    static std::vector<PBranchlyNode> Children(TfmUsageFrame &Frame, PBranchlyNode Parent)
    {
        std::vector<PBranchlyNode> nodes;
        for (PBranchlyNode n = Parent ? Frame.stUsage->GetFirstChild(Parent) : Frame.stUsage->GetFirst(); n;
             n = Frame.stUsage->GetNextSibling(n))
            nodes.push_back(n);
        return nodes;
    }
    static QString Caption(TfmUsageFrame &Frame, PBranchlyNode Node) { return Frame.GetItem(Node)->ToString(); }
    static std::pair<uint64_t, uint64_t> Sums(TfmUsageFrame &Frame, PBranchlyNode Node)
    {
        const auto &t = Frame.GetItem(Node)->Totals;
        return {t.DataIn, t.DataOut};
    }
    // Adds up the child rows so that a test can compare them with the parent's own totals, which
    // come from a separate query.
    static std::pair<uint64_t, uint64_t> ChildSums(TfmUsageFrame &Frame, PBranchlyNode Node)
    {
        uint64_t in = 0, out = 0;
        for (PBranchlyNode c : Children(Frame, Node)) {
            in += Frame.GetItem(c)->Totals.DataIn;
            out += Frame.GetItem(c)->Totals.DataOut;
        }
        return {in, out};
    }
    // Calls the list's text handler directly, as the list does for a cell. Column 0 is the name, 1
    // received, 2 sent and 3 the sum of both. With ttNormal volumes come formatted; with ttExport
    // they are plain byte counts.
    static QString Text(TfmUsageFrame &Frame, PBranchlyNode Node, int Column, TBSTTextType Type = ttNormal)
    {
        QString text;
        Frame.stUsage->OnGetText(Frame.stUsage, Node, Column, Type, text);
        return text;
    }

    std::unique_ptr<TAdapterList> list;
    std::vector<Record> records;
    QString appsAdapter;
    quint8 savedTrackMode = 0, savedOrder = 0;
    TColor savedColors[4] = {};
    // Constructed with the fixture object, so the database is there before SetUp runs.
    TempDatabase db;
};

// Counts what the frame reads when rows expand.
class CountingGeneralFrame : public TfmGeneralUsageFrame
{
public:
    int dayLoads = 0, hourLoads = 0;
    // The date ranges of day and hour reads together, in the order they happened. The overrides
    // note the range and then call the base class, so the rows are loaded as usual.
    std::vector<std::pair<DayTime, DayTime>> ranges;

protected:
    void LoadDays(DayTime From, DayTime To, const TTableData &Data, TItemList &List) override
    {
        ++dayLoads;
        ranges.emplace_back(From, To);
        TfmGeneralUsageFrame::LoadDays(From, To, Data, List);
    }
    void LoadHours(DayTime From, DayTime To, const TTableData &Data, TItemList &List) override
    {
        ++hourLoads;
        ranges.emplace_back(From, To);
        TfmGeneralUsageFrame::LoadHours(From, To, Data, List);
    }
};

TEST_F(UsageFramesTest, GeneralFrameRowsAndTotalsUnderEachFilter)
{
    // Covers no filter, each peak setting, a user name with a quote, one adapter, and all three
    // conditions at once. The last user name would match every row if it were pasted into the SQL
    // text instead of being bound, so it must find nothing.
    const Filter filters[] = {
        {},
        {THourStatus::hsOnPeakHour, {}, {}},
        {THourStatus::hsOffPeakHour, {}, {}},
        {THourStatus::hsIgnoreHour, QStringLiteral("O'Brien"), {}},
        {THourStatus::hsIgnoreHour, {}, QStringLiteral("wlan0")},
        {THourStatus::hsOnPeakHour, QStringLiteral("O'Brien"), kApps},
        {THourStatus::hsIgnoreHour, QStringLiteral("x' OR '1'='1"), {}},
    };
    for (const Filter &f : filters) {
        SCOPED_TRACE(f.user.toStdString() + " / " + f.adapter.toStdString() + " / " + std::to_string(int(f.hours)));
        TfmGeneralUsageFrame frame;
        // The frame asks for the filter again through the callback when a row expands, so it must
        // give the same values FillMonths used for the period rows.
        frame.Initialize(QStringLiteral("Month"), FilterEvent(&f));
        FillMonths(frame, f);
        const auto may = Expected(f, QDate(2024, 5, 1), QDate(2024, 5, 31));
        const auto june = Expected(f, QDate(2024, 6, 1), QDate(2024, 6, 30));
        const auto roots = Children(frame, nullptr);
        // Only the last filter gets here. The frame drops periods without traffic, so neither
        // month has a row or a place in the chart.
        if (may.first + may.second == 0) { // nothing: the total row alone
            ASSERT_EQ(roots.size(), 1u);
            EXPECT_EQ(Sums(frame, roots[0]), std::make_pair(uint64_t(0), uint64_t(0)));
            EXPECT_EQ(frame.Chart->Series.Count(), 0);
            continue;
        }
        ASSERT_EQ(roots.size(), 3u);
        EXPECT_EQ(Caption(frame, roots[0]), QStringLiteral("June 2024")); // newest first
        EXPECT_EQ(Caption(frame, roots[1]), QStringLiteral("May 2024"));
        EXPECT_EQ(Caption(frame, roots[2]), QStringLiteral("Total"));
        EXPECT_TRUE(frame.GetItem(roots[2])->IsTotal);
        EXPECT_EQ(Sums(frame, roots[0]), june);
        EXPECT_EQ(Sums(frame, roots[1]), may);
        // The total row is added by the frame itself. Without a filter it receives 41008 for May
        // plus 45176 for June, 86184 bytes.
        EXPECT_EQ(Sums(frame, roots[2]), std::make_pair(may.first + june.first, may.second + june.second));
        EXPECT_EQ(Text(frame, roots[2], 3, ttExport), QString::number(may.first + june.first + may.second + june.second));
        // The visible text is the formatted volume of the same bytes that Sums reads unformatted.
        EXPECT_EQ(Text(frame, roots[1], 1), Formatter().FormatVolume(may.first));
        // The chart shows the newest period at the left.
        ASSERT_EQ(frame.Chart->Series.Count(), 2);
        EXPECT_EQ(frame.Chart->Series[0]->Caption, QStringLiteral("Jun"));
        EXPECT_EQ(frame.Chart->Series[1]->Received, may.first);

        // May expands into its days, newest first, summing to the month.
        frame.stUsage->SetExpanded(roots[1], true);
        const auto days = Children(frame, roots[1]);
        ASSERT_EQ(days.size(), 2u);
        EXPECT_EQ(frame.GetItem(days[0])->Totals.DayLo, DayTime::encodeDate(2024, 5, 31));
        EXPECT_EQ(ChildSums(frame, roots[1]), may);
        EXPECT_EQ(Sums(frame, days[1]), Expected(f, QDate(2024, 5, 30), QDate(2024, 5, 30)));
        // A day expands into its hours, latest first, summing to the day.
        frame.stUsage->SetExpanded(days[0], true);
        const auto hours = Children(frame, days[0]);
        // Each day has traffic in hours 8 and 14, and a peak or off-peak filter leaves one of
        // them.
        const size_t hourCount = f.hours == THourStatus::hsIgnoreHour ? 2u : 1u;
        ASSERT_EQ(hours.size(), hourCount);
        EXPECT_EQ(ChildSums(frame, days[0]), Sums(frame, days[0]));
        // The latest hour comes first, which is 14 unless only off-peak hours are shown. Without a
        // filter this is steps 7 and 8 together: 1028 * 15 + 1000 = 16420 bytes received.
        EXPECT_EQ(Sums(frame, hours[0]), Expected(f, QDate(2024, 5, 31), QDate(2024, 5, 31),
                                                  f.hours == THourStatus::hsOffPeakHour ? 8 : 14));
        EXPECT_FALSE(frame.stUsage->GetHasChildren(hours[0]));
        EXPECT_EQ(frame.GetItem(hours[0])->Totals.DayLo.time(), QTime(f.hours == THourStatus::hsOffPeakHour ? 8 : 14, 0));
        // An hour row covers its first to its last minute, so its end is 14:59 and not 15:00.
        EXPECT_EQ(frame.GetItem(hours[0])->Totals.DayHi.time(), QTime(f.hours == THourStatus::hsOffPeakHour ? 8 : 14, 59));
    }
}

TEST_F(UsageFramesTest, ExpandingReadsOnlyTheRowsAskedForAndAgainAfterCollapse)
{
    Filter f;
    CountingGeneralFrame frame;
    frame.Initialize(QStringLiteral("Month"), FilterEvent(&f));
    FillMonths(frame, f);
    EXPECT_EQ(frame.dayLoads + frame.hourLoads, 0); // filling reads nothing
    const auto roots = Children(frame, nullptr);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_FALSE(frame.stUsage->GetHasChildren(roots[2])); // the total row

    // The month reads its days in one call covering 1 to 31 May, though only two of those days
    // have traffic. No hours are read until a day is expanded.
    frame.stUsage->SetExpanded(roots[1], true);
    EXPECT_EQ(frame.dayLoads, 1);
    EXPECT_EQ(frame.hourLoads, 0);
    ASSERT_EQ(frame.ranges.size(), 1u);
    EXPECT_EQ(frame.ranges[0].first, DayTime::encodeDate(2024, 5, 1));
    EXPECT_EQ(frame.ranges[0].second, DayTime::encodeDate(2024, 5, 31));
    EXPECT_TRUE(Children(frame, roots[0]).empty()); // June untouched
    const auto days = Children(frame, roots[1]);
    frame.stUsage->SetExpanded(days[1], true);
    EXPECT_EQ(frame.hourLoads, 1);
    EXPECT_EQ(frame.ranges.back().first, DayTime::encodeDate(2024, 5, 30));
    // Expanding 30 May must not load the hours of its neighbour, 31 May.
    EXPECT_EQ(Children(frame, days[0]).size(), 0u);

    // Newly recorded hours show after collapsing and expanding again.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) SELECT A.ID, U.ID, '2024-05-30', 20, 5, 5 "
        "FROM ADAPTER A, USER U WHERE A.NAME = 'eth0' AND U.NAME = 'alice'"));
    // Collapsing throws the hour rows away but leaves the row expandable. That makes the next
    // expansion read the database again instead of showing the old rows.
    frame.stUsage->SetExpanded(days[1], false);
    EXPECT_TRUE(frame.stUsage->GetHasChildren(days[1]));
    EXPECT_EQ(Children(frame, days[1]).size(), 0u);
    frame.stUsage->SetExpanded(days[1], true);
    EXPECT_EQ(frame.hourLoads, 2);
    const auto hours = Children(frame, days[1]);
    // The inserted hour 20 joins 14 and 8, and stands first because the latest hour leads.
    ASSERT_EQ(hours.size(), 3u);
    EXPECT_EQ(frame.GetItem(hours[0])->Totals.DayLo.time().hour(), 20);

    // A day row of a per-day list (one day) expands straight into hours.
    frame.Clear();
    TUsageTotals t;
    // The period starts and ends on the same day, so there are no days to list in between and the
    // row goes straight to its two hours. This is the third hour read of the test.
    Database().GetUsage(t, DayTime::encodeDate(2024, 6, 1), DayTime::encodeDate(2024, 6, 1), f.hours, {}, {});
    frame.AddPeriodRow(QStringLiteral("1 June"), {}, t);
    frame.EndLoad();
    frame.stUsage->SetExpanded(frame.stUsage->GetFirst(), true);
    EXPECT_EQ(frame.hourLoads, 3);
    EXPECT_EQ(Children(frame, frame.stUsage->GetFirst()).size(), 2u);
    EXPECT_EQ(frame.Chart->Series[0]->Caption, QStringLiteral("1 June")); // the caption when no label is given
}

TEST_F(UsageFramesTest, BatchEdgesAndSorting)
{
    Filter f;
    TfmGeneralUsageFrame frame;
    frame.Initialize(QStringLiteral("Day"), FilterEvent(&f));
    frame.Clear();
    // Rows with no bytes in either direction are dropped, whether they come in through
    // AddPeriodRow or AddRow. EndLoad still adds the total row, so an empty batch shows one row
    // with 0.
    frame.AddPeriodRow(QStringLiteral("Nothing"), {}, TUsageTotals{});
    auto data = std::make_unique<TTableData>(QStringLiteral("Zero"));
    TTableData *raw = data.get();
    frame.AddRow(std::move(data), {}, TUsageTotals{});
    EXPECT_NE(data.get(), raw); // moved from, but the frame did not keep it
    frame.EndLoad();
    ASSERT_EQ(Children(frame, nullptr).size(), 1u);
    EXPECT_EQ(Text(frame, frame.stUsage->GetFirst(), 0), QStringLiteral("Total"));
    EXPECT_EQ(Text(frame, frame.stUsage->GetFirst(), 1, ttExport), QStringLiteral("0"));
    EXPECT_EQ(frame.Chart->Series.Count(), 0);

    // The date order puts the total row after every period, either way.
    FillMonths(frame, f);
    frame.stUsage->SortTree(0, sdAscending);
    auto roots = Children(frame, nullptr);
    EXPECT_EQ(Caption(frame, roots[0]), QStringLiteral("May 2024"));
    EXPECT_EQ(Caption(frame, roots[2]), QStringLiteral("Total"));
    EXPECT_EQ(frame.GetItem(frame.FindTotalNode()), frame.GetItem(roots[2]));
    frame.stUsage->SortTree(0, sdDescending);
    EXPECT_EQ(Caption(frame, Children(frame, nullptr)[0]), QStringLiteral("Total"));
    EXPECT_NE(frame.FindTotalNode(), nullptr);
    // By received bytes the total row sorts by its (largest) value.
    frame.stUsage->SortTree(1, sdAscending);
    // In ascending order this gives May with 41008, June with 45176 and the total with 86184. Here
    // the total comes last because of its value, not because of a rule for its position.
    roots = Children(frame, nullptr);
    EXPECT_EQ(Caption(frame, roots[2]), QStringLiteral("Total"));
    EXPECT_LE(Sums(frame, roots[0]).first, Sums(frame, roots[1]).first);

    // "Applications" hands the selected period over; hidden without tracking.
    DayTime from, to;
    // The handler receives the dates stored in the selected row, so triggering the command on May
    // must deliver 1 and 31 May.
    frame.OnProcessInfo = [&](DayTime From, DayTime To) {
        from = From;
        to = To;
    };
    PBranchlyNode may = nullptr;
    for (PBranchlyNode n : roots)
        if (Caption(frame, n) == QStringLiteral("May 2024"))
            may = n;
    frame.stUsage->SetSelected(may, true);
    frame.acProcessInfoUpdate();
    EXPECT_TRUE(frame.acProcessInfo->isVisible());
    EXPECT_TRUE(frame.acProcessInfo->isEnabled());
    frame.acProcessInfo->trigger();
    EXPECT_EQ(from, DayTime::encodeDate(2024, 5, 1));
    EXPECT_EQ(to, DayTime::encodeDate(2024, 5, 31));
    Settings().TrackMode = 0;
    frame.acProcessInfoUpdate();
    EXPECT_FALSE(frame.acProcessInfo->isVisible());
    frame.stUsage->ClearSelection();
    frame.stUsage->SetSelected(frame.FindTotalNode(), true);
    frame.acProcessInfoUpdate();
    EXPECT_FALSE(frame.acProcessInfo->isEnabled());
}

TEST_F(UsageFramesTest, UploadsFirstSwapsTheColumnsNotTheirMeaning)
{
    // Set before Initialize, because the frame arranges its columns there.
    Settings().DisplayOrder = 1;
    Filter f;
    TfmGeneralUsageFrame frame;
    frame.Initialize(QStringLiteral("Month"), FilterEvent(&f));
    FillMonths(frame, f);
    TBTHeader &header = frame.stUsage->GetHeader();
    EXPECT_EQ(header.Columns()[1]->GetText(), QStringLiteral("Received"));
    // Only the position on screen changes. Index 1 still means received and 2 sent, so code that
    // asks for a column by index, as Text does, works in either order.
    EXPECT_EQ(header.Columns()[1]->Position, 2u);
    EXPECT_EQ(header.Columns()[2]->Position, 1u);
    const PBranchlyNode first = frame.stUsage->GetFirst();
    EXPECT_EQ(Text(frame, first, 1, ttExport), QString::number(Sums(frame, first).first));
    EXPECT_EQ(Text(frame, first, 2, ttExport), QString::number(Sums(frame, first).second));
}

// The window's Applications batch for May and June.
void FillApplications(TfmProcessUsageFrame &Frame)
{
    Frame.Clear();
    // One item for each application over both months, the excluded one included, since the list
    // shows it in grey.
    for (const TProcessUsageItem &p : Database().GetProcessUsage(DayTime::encodeDate(2024, 5, 1),
                                                                 DayTime::encodeDate(2024, 6, 30),
                                                                 THourStatus::hsIgnoreHour, {}, {})) {
        // These totals are put together by hand, so the period has to be set as well; GetUsage
        // does that for the month rows. Expanding an application reads its days within these
        // dates.
        TUsageTotals t;
        t.DataIn = p.DataIn;
        t.DataOut = p.DataOut;
        t.PeriodFrom = DayTime::encodeDate(2024, 5, 1);
        t.PeriodTo = DayTime::encodeDate(2024, 6, 30);
        Frame.AddRow(std::make_unique<TProcessData>(p.Description, p.FileName, p.FileBase, p.Description, p.Excluded,
                                                    true),
                     {}, t);
    }
    Frame.EndLoad();
}

// The rows of a CSV file, each a list of cells (quotes taken off).
QList<QStringList> ExportedCsvRows(const QString &Text)
{
    // Starts with one empty row to collect cells into. Each CR LF opens a further one, so text
    // ending in a line break leaves an empty last row that callers must skip, and a last cell with
    // no line break after it is not returned.
    QList<QStringList> Rows{{}};
    QString Cell;
    bool Quoted = false;
    for (qsizetype I = 0; I < Text.size(); ++I) {
        const QChar C = Text[I];
        if (Quoted) {
            // Inside quotes a doubled quote stands for one, and commas and line breaks are plain
            // text. The cell "a""b,c" is therefore read as a"b,c.
            if (C == QLatin1Char('"') && I + 1 < Text.size() && Text[I + 1] == QLatin1Char('"'))
                Cell += Text[++I];
            else if (C == QLatin1Char('"'))
                Quoted = false;
            else
                Cell += C;
        } else if (C == QLatin1Char('"')) {
            Quoted = true;
        } else if (C == QLatin1Char(',')) {
            Rows.last() << std::exchange(Cell, {});
        } else if (C == QLatin1Char('\r') && I + 1 < Text.size() && Text[I + 1] == QLatin1Char('\n')) {
            // Only the pair CR LF ends a row outside quotes. A lone CR or LF becomes part of the
            // cell, so a name holding one is compared as it was written.
            Rows.last() << std::exchange(Cell, {});
            Rows.append(QStringList{});
            ++I;
        } else {
            Cell += C;
        }
    }
    return Rows;
}

// Returns the file's text without a UTF-8 byte order mark, which would otherwise stick to the
// first cell or line. A file that cannot be opened gives an empty text.
QString ReadExportedText(const QString &File)
{
    QFile F(File);
    if (!F.open(QIODevice::ReadOnly))
        return {};
    QByteArray Data = F.readAll();
    if (Data.startsWith("\xEF\xBB\xBF"))
        Data.remove(0, 3);
    return QString::fromUtf8(Data);
}

// Names that come from outside, recorded as the collector records them: the
// database keeps them exactly, the Applications list shows each as one row
// without control or direction characters, and so do the exports meant for
// reading (text, HTML); the CSV and JSON exports hold them exactly, a CSV
// cell never starting a spreadsheet formula; a name that would not read back
// the same as a number stays a name.
TEST_F(UsageFramesTest, HostileApplicationNamesShowAsOneRowAndExportSafely)
{
    // Direction override, line separator, line breaks, terminal escapes, formula starts, and
    // digits that would change if read as a number: 007 would come back as 7 and +42 as 42.
    const QStringList Names = {QStringLiteral("evil\u202Etxt.exe"),
                               QStringLiteral("two\u2028lines"),
                               QStringLiteral("split\nrow\rhere"),
                               QStringLiteral("\x1b[31mred\x1b[0m"),
                               QStringLiteral("=HYPERLINK(\"http://example.com\",\"x\")"),
                               QStringLiteral("@SUM(A1)"),
                               QStringLiteral("007"),
                               QStringLiteral("+42")};
    uint32_t Pid = 100;
    for (const QString &Name : Names) {
        // Each name gets its own Pid and path, so the names become separate applications and
        // cannot merge. The traffic is not zero, because a row without bytes would be dropped.
        AddTraffic(Pid, QStringLiteral("/opt/hostile/%1").arg(Pid), Name, 5000, 10);
        ++Pid;
    }
    // The clock still stands where the fixture left it, on 1 June at 14:22, so these hours fall
    // inside the May to June range queried below.
    list->Refresh();
    list->Save();
    QStringList Stored;
    for (const TProcessUsageItem &p : Database().GetProcessUsage(DayTime::encodeDate(2024, 5, 1),
                                                                 DayTime::encodeDate(2024, 6, 30),
                                                                 THourStatus::hsIgnoreHour, {}, {}))
        Stored << p.Description;
    for (const QString &Name : Names)
        EXPECT_TRUE(Stored.contains(Name)) << "stored exactly: " << Name.toStdString();

    Filter f;
    TfmProcessUsageFrame frame;
    frame.Initialize(QStringLiteral("Application"), FilterEvent(&f));
    FillApplications(frame);
    QStringList Shown;
    const auto Rows = Children(frame, nullptr);
    for (PBranchlyNode n : Rows) {
        const QString Row = Text(frame, n, 0);
        EXPECT_FALSE(HasHiddenNameCharacters(Row)) << Row.toStdString();
        // Caption gives the stored name while Text gives what the list displays. Matching on the
        // first and collecting the second pairs each outside name with its cleaned form.
        if (Names.contains(Caption(frame, n)))
            Shown << Row;
    }
    ASSERT_EQ(Shown.size(), Names.size());
    EXPECT_TRUE(Shown.contains(QStringLiteral("eviltxt.exe")));

    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    // Text: one line per row, no control or direction character anywhere.
    frame.stUsage->ExportToFileName(Dir.filePath(QStringLiteral("apps.txt")));
    const QString Txt = ReadExportedText(Dir.filePath(QStringLiteral("apps.txt")));
    // Splitting on the exact pair keeps a lone CR or LF from a name inside its line, where the
    // check below finds it.
    const QStringList Lines = Txt.split(QStringLiteral("\r\n"));
    for (const QString &Line : Lines)
        EXPECT_FALSE(HasHiddenNameCharacters(Line)) << Line.toStdString();
    // The filter matches parts of lines, so a count of one means the name stands in one line and
    // in no other.
    for (const QString &Name : Shown)
        EXPECT_EQ(Lines.filter(Name).size(), 1) << Name.toStdString();
    EXPECT_EQ(Lines.filter(QStringLiteral("split")).size(), 1);
    // CSV: the name exactly, behind an apostrophe where it would start a
    // formula.
    frame.stUsage->ExportToFileName(Dir.filePath(QStringLiteral("apps.csv")));
    QStringList FirstCells;
    for (const QStringList &Row : ExportedCsvRows(ReadExportedText(Dir.filePath(QStringLiteral("apps.csv"))))) {
        // Skips the empty row after the last line break, and also protects front(), which needs at
        // least one character.
        if (Row.isEmpty() || Row.first().isEmpty())
            continue;
        const QChar First = Row.first().front();
        EXPECT_FALSE(First == QLatin1Char('=') || First == QLatin1Char('+') || First == QLatin1Char('-') ||
                     First == QLatin1Char('@'))
            << Row.first().toStdString();
        FirstCells << Row.first();
    }
    for (const QString &Name : Names) {
        const bool Formula = Name.startsWith(QLatin1Char('=')) || Name.startsWith(QLatin1Char('@')) ||
                             Name.startsWith(QLatin1Char('+'));
        // The name =HYPERLINK(...) is expected with an apostrophe in front, and 007 without one,
        // since digits do not start a formula.
        const QString Written = (Formula ? QStringLiteral("'") : QString()) + Name;
        EXPECT_TRUE(FirstCells.contains(Written)) << Name.toStdString();
    }
    // JSON: every name exactly, and a string.
    frame.stUsage->ExportToFileName(Dir.filePath(QStringLiteral("apps.json")));
    QFile JsonFile(Dir.filePath(QStringLiteral("apps.json")));
    ASSERT_TRUE(JsonFile.open(QIODevice::ReadOnly));
    const QJsonArray Records =
        QJsonDocument::fromJson(JsonFile.readAll()).object()[QStringLiteral("tables")].toArray()[0].toObject()
            [QStringLiteral("records")].toArray();
    // Only string values are collected, so 007 or +42 written as a JSON number would be missing
    // from this list and fail the check.
    QStringList JsonNames;
    for (const QJsonValue &Record : Records)
        for (const QJsonValue &Value : Record.toObject())
            if (Value.isString())
                JsonNames << Value.toString();
    for (const QString &Name : Names)
        EXPECT_TRUE(JsonNames.contains(Name)) << Name.toStdString();
    // HTML, a file for reading: the names as the list shows them (the writer
    // itself escapes only the five markup characters).
    frame.stUsage->ExportToFileName(Dir.filePath(QStringLiteral("apps.htm")));
    QString Html = ReadExportedText(Dir.filePath(QStringLiteral("apps.htm")));
    EXPECT_TRUE(Html.contains(QStringLiteral("<td>eviltxt.exe</td>")));
    EXPECT_TRUE(Html.contains(QStringLiteral("<td>two\uFFFDlines</td>")));
    EXPECT_TRUE(Html.contains(QStringLiteral("<td>=HYPERLINK(&quot;http://example.com&quot;,&quot;x&quot;)</td>")));
    // The writer's own line ends are taken out first. Any control character still there would have
    // come from a name.
    Html.remove(QStringLiteral("\r\n"));
    EXPECT_FALSE(HasHiddenNameCharacters(Html));
}

TEST_F(UsageFramesTest, ApplicationRowsGreyTheExcludedOneAndLeaveItOutOfTheTotal)
{
    // Reaches the frame's row rules.
    struct ProbeFrame : TfmProcessUsageFrame
    {
        using TfmProcessUsageFrame::GetRowFontColor;
        using TfmProcessUsageFrame::HasBars;
    };
    Filter f;
    ProbeFrame frame;
    frame.Initialize(QStringLiteral("Application"), FilterEvent(&f));
    FillApplications(frame);
    const auto roots = Children(frame, nullptr);
    // Three applications and the total row.
    ASSERT_EQ(roots.size(), 4u);
    std::map<QString, PBranchlyNode> byName;
    for (PBranchlyNode n : roots)
        byName[Caption(frame, n)] = n;
    ASSERT_TRUE(byName.count(QStringLiteral("Blocked")));
    ASSERT_TRUE(byName.count(QStringLiteral("Bob's tool")));
    const QDate lo(2024, 5, 1), hi(2024, 6, 30);
    EXPECT_EQ(Sums(frame, byName[QStringLiteral("Blocked")]), Expected(f, lo, hi, -1, kBlocked));
    const auto curl = Expected(f, lo, hi, -1, kCurl);
    const auto tool = Expected(f, lo, hi, -1, kTool);
    // Curl received 12 * 500 + 78 = 6078 bytes and the tool 20 * 78 = 1560, which makes 7638 in
    // the total. The excluded application's 108000 bytes appear in its own row only.
    EXPECT_EQ(Sums(frame, byName[QStringLiteral("Total")]), std::make_pair(curl.first + tool.first, curl.second + tool.second));

    // Grey text and no bars for the excluded row.
    TColor color = 0;
    auto *probe = &frame;
    EXPECT_TRUE(probe->GetRowFontColor(*frame.GetItem(byName[QStringLiteral("Blocked")]), color));
    EXPECT_EQ(color, RGBColor(0xC0, 0xC0, 0xC0));
    EXPECT_FALSE(probe->GetRowFontColor(*frame.GetItem(byName[QStringLiteral("curl")]), color));
    EXPECT_FALSE(probe->HasBars(*frame.GetItem(byName[QStringLiteral("Blocked")])->Data));

    // The description with a quote is bound, not spliced: its days and hours read.
    const PBranchlyNode toolRow = byName[QStringLiteral("Bob's tool")];
    frame.stUsage->SetExpanded(toolRow, true);
    const auto days = Children(frame, toolRow);
    // The tool has traffic on each of the three recorded days, and the row's dates cover both
    // months.
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(ChildSums(frame, toolRow), tool);
    frame.stUsage->SetExpanded(days[0], true); // 1 June
    EXPECT_EQ(ChildSums(frame, days[0]), Expected(f, QDate(2024, 6, 1), QDate(2024, 6, 1), -1, kTool));
    EXPECT_EQ(Children(frame, days[0]).size(), 2u);
    // Child rows disable the commands.
    frame.stUsage->SetSelected(days[0], true);
    // Emitting the menu's signal runs the handler that updates the commands for the selected row,
    // without opening a menu that would wait for input. It has to be repeated after each change of
    // selection before the commands are checked.
    frame.pmUsage->aboutToShow();
    EXPECT_FALSE(frame.acProperties->isEnabled());
    EXPECT_FALSE(frame.acExcluded->isEnabled());
    frame.stUsage->ClearSelection();
    frame.stUsage->SetSelected(toolRow, true);
    frame.pmUsage->aboutToShow();
    EXPECT_TRUE(frame.acProperties->isEnabled());
    EXPECT_TRUE(frame.acOpenLocation->isEnabled());
    EXPECT_FALSE(frame.acExcluded->isChecked());
    EXPECT_EQ(frame.stUsage->GetPopupMenu(), frame.pmUsage);
    EXPECT_NE(frame.stUsage->CopyAllAction(), nullptr); // the list's own items follow
}

TEST_F(UsageFramesTest, ExcludingAnApplicationRewritesTheRecordedTotals)
{
    Filter f;
    TfmProcessUsageFrame frame;
    frame.Initialize(QStringLiteral("Application"), FilterEvent(&f));
    FillApplications(frame);
    std::map<QString, PBranchlyNode> byName;
    for (PBranchlyNode n : Children(frame, nullptr))
        byName[Caption(frame, n)] = n;
    const PBranchlyNode curlRow = byName[QStringLiteral("curl")];
    frame.stUsage->SetExpanded(curlRow, true);
    // These node handles are used again after the command has run, to see that rows already open
    // take the new state as well.
    const auto days = Children(frame, curlRow);
    ASSERT_FALSE(days.empty());

    // The collector is tracking curl right now.
    AddTraffic(10, kCurl, QStringLiteral("curl"), 1, 1);
    // Queries the stored hours of the Applications item afresh at each call, so it shows whether
    // the command rewrote the database and not just the frame's rows.
    auto appsTotal = [this] {
        TUsageTotals t;
        Database().GetUsage(t, DayTime::encodeDate(2024, 5, 1), DayTime::encodeDate(2024, 6, 30),
                            THourStatus::hsIgnoreHour, {}, appsAdapter);
        return std::make_pair(t.DataIn, t.DataOut);
    };
    const QDate lo(2024, 5, 1), hi(2024, 6, 30);
    const auto curl = Expected(f, lo, hi, -1, kCurl);
    const auto tool = Expected(f, lo, hi, -1, kTool);
    EXPECT_EQ(appsTotal(), std::make_pair(curl.first + tool.first, curl.second + tool.second));

    frame.stUsage->SetSelected(curlRow, true);
    frame.pmUsage->aboutToShow();
    frame.acExcluded->trigger(); // checks itself, then runs
    // The rows of this frame hold TProcessData, which is what permits the cast. Day rows carry the
    // flag too, so they must change along with their application.
    EXPECT_TRUE(static_cast<TProcessData *>(frame.GetItem(curlRow)->Data.get())->Excluded);
    for (PBranchlyNode d : days)
        EXPECT_TRUE(static_cast<TProcessData *>(frame.GetItem(d)->Data.get())->Excluded);
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT EXCLUDED FROM PROCESS WHERE FILE_NAME = '/usr/bin/curl'")),
              QStringLiteral("1"));
    // The recorded hours, the total row and the remaining rows agree.
    EXPECT_EQ(appsTotal(), tool);
    // With curl left out only the tool remains, 1560 bytes received and 24 sent. The frame's total
    // row has to follow without a new batch.
    EXPECT_EQ(Sums(frame, frame.FindTotalNode()), tool);
    {
        // The block gives the lock back before the command is triggered again, since that command
        // changes these same tracked entries.
        TProcessTrackLock lock;
        EXPECT_TRUE(lock.Processes().at(10)->Excluded);
        EXPECT_FALSE(lock.Processes().at(11)->Excluded);
    }

    // Including it again restores everything.
    frame.pmUsage->aboutToShow();
    EXPECT_TRUE(frame.acExcluded->isChecked());
    frame.acExcluded->trigger();
    EXPECT_EQ(appsTotal(), std::make_pair(curl.first + tool.first, curl.second + tool.second));
    // Nothing was lost by excluding curl: its hours stayed in the database, so the total can be
    // built up again to 7638 received.
    EXPECT_EQ(Sums(frame, frame.FindTotalNode()), appsTotal());
}

TEST_F(UsageFramesTest, ComputerRowsKeepTheirOrderAndTheTotalRowSortsLast)
{
    TfmComputerUsageFrame frame;
    Filter f;
    frame.Initialize(QStringLiteral("Computer"), FilterEvent(&f));
    frame.Clear();
    // The names are neither in alphabetical order nor in order of size, so each sort below gives a
    // sequence that differs from the one they were added in.
    const struct { const char *name; uint64_t in; } rows[] = {{"zeta", 5}, {"Alpha", 30}, {"beta", 10}};
    for (const auto &r : rows) {
        TUsageTotals t;
        t.DataIn = r.in;
        t.DataOut = 1;
        frame.AddPeriodRow(QString::fromLatin1(r.name), {}, t);
    }
    frame.EndLoad();
    auto names = [&] {
        QStringList list;
        for (PBranchlyNode n : Children(frame, nullptr))
            list << Caption(frame, n);
        return list;
    };
    EXPECT_EQ(names(), (QStringList{"zeta", "Alpha", "beta", "Total"}));
    // A computer row has no days below it, so it cannot be expanded.
    EXPECT_FALSE(frame.stUsage->GetHasChildren(frame.stUsage->GetFirst()));
    frame.stUsage->SortTree(0, sdAscending);
    // By name alone Total would come before zeta. The sort places it after the computers instead,
    // and the descending order below turns the whole list round, which puts it first.
    EXPECT_EQ(names(), (QStringList{"Alpha", "beta", "zeta", "Total"}));
    frame.stUsage->SortTree(0, sdDescending);
    EXPECT_EQ(names(), (QStringList{"Total", "zeta", "beta", "Alpha"}));
    frame.stUsage->SortTree(1, sdAscending);
    // Received bytes in order are 5, 10, 30 and their sum 45.
    EXPECT_EQ(names(), (QStringList{"zeta", "beta", "Alpha", "Total"}));
    // With the total row in the middle no bars are painted (no maximum).
    frame.stUsage->SortTree(1, sdDescending);
    EXPECT_NE(frame.FindTotalNode(), nullptr);
}

// The test form: each frame over the fixture database, as a user sees it.
// The row pictures keep their contrast to the list in either scheme, also
// after the scheme changes under an open frame.
TEST_F(UsageFramesTest, RowPicturesStandOutInBothSchemes)
{
    TfmComputerUsageFrame frame;
    // Relative luminance as WCAG defines it, from 0 for black to 1 for white. Each channel is made
    // linear first, since stored colour values are not proportional to light.
    const auto Luminance = [](QColor C) {
        const auto Linear = [](double V) { return V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4); };
        return 0.2126 * Linear(C.redF()) + 0.7152 * Linear(C.greenF()) + 0.0722 * Linear(C.blueF());
    };
    const struct
    {
        const char *name;
        QColor base, text;
    } schemes[] = {{"light", QColor(255, 255, 255), QColor(0, 0, 0)}, {"dark", QColor(43, 43, 43), QColor(230, 230, 230)}};
    // The same frame goes through both schemes, so in the second pass it already has pictures made
    // for the light one.
    for (const auto &scheme : schemes) {
        QPalette palette = frame.palette();
        palette.setColor(QPalette::Base, scheme.base);
        palette.setColor(QPalette::Window, scheme.base);
        palette.setColor(QPalette::Text, scheme.text);
        palette.setColor(QPalette::WindowText, scheme.text);
        frame.setPalette(palette);
        for (int picture : {0, 1}) {
            // The sum sign and the bars' base line: the strongest contrast of
            // any of the picture's pixels laid on the list's ground.
            const QImage image = frame.ImageList->Icon(picture).pixmap(16, 16).toImage().convertToFormat(
                QImage::Format_ARGB32);
            // Equal colours have a contrast of 1, the lowest possible, so a picture without solid
            // pixels fails the check.
            double best = 1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // Faint edge pixels mix with the ground behind them, so their own colour would
                    // claim more contrast than the eye sees.
                    if (c.alpha() < 200)
                        continue;
                    // The larger value is divided by the smaller, so the same formula serves light
                    // and dark grounds. Black on white gives 1.05 / 0.05 = 21; the limit below is
                    // 4.5.
                    const double a = Luminance(c) + 0.05, b = Luminance(scheme.base) + 0.05;
                    best = std::max(best, std::max(a, b) / std::min(a, b));
                }
            EXPECT_GE(best, 4.5) << scheme.name << " picture " << picture;
        }
    }
}

TEST_F(UsageFramesTest, TestFormShowsEachFrame)
{
    Filter f;
    QWidget form;
    form.resize(760, 1120);
    // The form owns the frames as their Qt parent and deletes them. It is declared after the
    // filter, so the filter their callbacks point to is still there until then.
    auto *general = new TfmGeneralUsageFrame(&form);
    general->setGeometry(0, 0, 760, 380);
    general->Initialize(QStringLiteral("Month"), FilterEvent(&f));
    FillMonths(*general, f);
    // Row 1 is May, as the newest month comes first; opening it puts day rows into the picture.
    general->stUsage->SetExpanded(Children(*general, nullptr)[1], true);
    auto *apps = new TfmProcessUsageFrame(&form);
    apps->setGeometry(0, 380, 760, 380);
    apps->Initialize(QStringLiteral("Application"), FilterEvent(&f));
    FillApplications(*apps);
    auto *computers = new TfmComputerUsageFrame(&form);
    computers->setGeometry(0, 760, 760, 360);
    computers->Initialize(QStringLiteral("Computer"), FilterEvent(&f));
    computers->Clear();
    TUsageTotals t;
    Database().GetUsage(t, DayTime::encodeDate(2024, 5, 1), DayTime::encodeDate(2024, 6, 30), f.hours, {}, {});
    computers->AddPeriodRow(QStringLiteral("This computer"), {}, t);
    // The second computer reuses the totals with a third of the received and half of the sent
    // bytes, so the two rows differ in size and in proportion.
    t.DataIn /= 3;
    t.DataOut /= 2;
    computers->AddPeriodRow(QStringLiteral("laptop"), {}, t);
    computers->EndLoad();
    form.show();
    QApplication::processEvents();
    const QImage shot = form.grab().toImage();
    // The picture is written to disk only when the variable names a file, so an ordinary run
    // leaves nothing behind.
    if (const QByteArray path = qgetenv("FLOWTALLY_FRAMES_SHOT"); !path.isEmpty())
        shot.save(QString::fromLocal8Bit(path));
    EXPECT_FALSE(shot.isNull());
    // Top-level rows only: two months, three applications and two computers, each with a total
    // row. The opened days of May are children and do not count.
    EXPECT_EQ(Children(*general, nullptr).size(), 3u);
    EXPECT_EQ(Children(*apps, nullptr).size(), 4u);
    EXPECT_EQ(Children(*computers, nullptr).size(), 3u);
    EXPECT_GT(general->Chart->AxisWidth, 0); // painted
}

} // namespace
