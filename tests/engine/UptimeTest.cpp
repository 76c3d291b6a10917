/*
 * Runs the uptime monitor against a scripted pinger and a settable clock, then compares the UPTIME
 * and DOWNTIME tables with the rows expected. Some tests call RunCycle on a local monitor in the
 * test's own thread; others switch the global Uptime() object on and off and so deal with its
 * worker thread. The script lives in FakeNet, which the test fills and each pinger reads through a
 * shared pointer. The fixture opens a database in a temporary directory for each test, and the
 * hooks must be in place before the monitor starts. The later tests cover a real loopback ping,
 * the exporters and the built-in resolver list.
 */
#include "Readiness.h"
#include "engine/Core.Database.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/General.ReportWriter.h"
#include "engine/PingPermission.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <deque>
#include <optional>

using namespace flowtally;

namespace {

// What the fake pinger answers, shared between the test and the monitor's
// own pinger object.
struct FakeNet
{
    // Guards answers, pinged and timeouts. onPing is called without it, so the hook has to be set
    // before a cycle starts.
    std::mutex lock;
    std::deque<std::optional<uint32_t>> answers; // one per ping; none left: no answer
    std::vector<QString> pinged;
    std::vector<uint32_t> timeouts;
    std::function<void()> onPing; // runs before each answer
    // Raised before onPing runs, so the hook already sees the number of the ping in progress: 2
    // during the second one.
    std::atomic<int> calls{0};

    // Appends, so answers left from an earlier cycle are served first. An empty optional uses up
    // one turn and fails that ping, while an exhausted queue fails every further ping.
    void queue(std::initializer_list<std::optional<uint32_t>> list)
    {
        std::lock_guard guard(lock);
        answers.insert(answers.end(), list);
    }
};

class FakePing : public TPing
{
public:
    explicit FakePing(std::shared_ptr<FakeNet> net) : m_net(std::move(net)) {}
    // The hook runs before the lock is taken, so it may call queue() without blocking on the
    // non-recursive mutex. A failed ping leaves roundTripMs as the caller set it.
    bool Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &) override
    {
        ++m_net->calls;
        if (m_net->onPing)
            m_net->onPing();
        std::lock_guard guard(m_net->lock);
        // Address and timeout are noted before the queue is looked at, so unanswered pings are
        // recorded too.
        m_net->pinged.push_back(IPToStr(addr));
        m_net->timeouts.push_back(timeoutMs);
        if (m_net->answers.empty())
            return false;
        const std::optional<uint32_t> answer = m_net->answers.front();
        m_net->answers.pop_front();
        if (answer)
            roundTripMs = *answer;
        return answer.has_value();
    }
    bool ResolveHWAddr(const TIPAddr &, THWAddr &) override { return false; }

private:
    // Shared ownership keeps the script alive for as long as a monitor still holds its pinger,
    // whichever goes first.
    std::shared_ptr<FakeNet> m_net;
};

// Records what an export writes: the header and one text list per row.
class FakeWriter : public TReportWriter
{
public:
    explicit FakeWriter(bool human) : m_human(human) {}
    void BeginTable(const QString &, const QString &) override {}
    void EndTable() override {}
    // A row's cells gather in current between BeginRow and EndRow, which joins them into one text
    // such as "2024-03-05|14:07:09|95".
    void BeginRow() override { current.clear(); }
    void EndRow() override { rows << current.join(QLatin1Char('|')); }
    void BeginSummaryRow() override {}
    void EndSummaryRow() override {}
    void WriteHeader(const QStringList &titles) override { header = titles.join(QLatin1Char('|')); }
    void WriteCell(const QString &value) override { current << value; }
    bool IsHumanReadable() override { return m_human; }

    QString header;
    QStringList rows;
    QStringList current;

private:
    bool m_human;
};

TIPAddr addr(const char *text)
{
    TIPAddr a;
    StrToIP(QString::fromLatin1(text), a);
    return a;
}

class UptimeTest : public ::testing::Test
{
protected:
    // The file name is set before Database() is called, so that the tables are created in the
    // temporary directory. The clock starts at 14:07:09, which is why the first rows expected
    // carry hour 14.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        SetDatabaseFileName(m_dir.filePath(QStringLiteral("uptime.db3")));
        Database();
        m_clock = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)).value();
    }
    // The monitor goes first, because its worker uses the database and its hooks point into this
    // fixture. The database is then closed before m_dir is destroyed and removes the directory.
    void TearDown() override
    {
        FreeUptime();
        FreeDatabase();
        SetDatabaseFileName(QString());
    }

    // The clock and the primary check capture this, so a monitor given these hooks must be gone
    // before the fixture is. The pinger hook holds its own copy of the shared pointer.
    TUptimeHooks hooks(bool primary = true)
    {
        TUptimeHooks h;
        h.Resolvers = {addr("192.0.2.1"), addr("192.0.2.2"), addr("192.0.2.3"),
                       addr("2001:db8::1"), addr("2001:db8::2"), addr("2001:db8::3")};
        h.CreatePing = [net = m_net] { return std::make_unique<FakePing>(net); };
        h.Now = [this] { return DayTime(m_clock.load()); };
        h.TickCount = [] { return uint64_t(0); };
        h.IsPrimary = [this, primary] {
            // Counted on each call, so a test can tell that a worker has got as far as asking.
            ++m_primaryChecks;
            return primary;
        };
        return h;
    }
    // DayTime values count days, so seconds are divided by 86400: 90 s adds about 0.00104. This is
    // a load followed by a store, which is enough while the test thread alone moves the clock.
    void advanceSeconds(double s) { m_clock = m_clock.load() + s / 86400.0; }

    static void exec(const QString &sql)
    {
        DBLocker lock(Database());
        Database().ExecSQL(sql);
    }
    // The selected columns of every row, joined by "|".
    static QStringList rows(const QString &sql, int columns)
    {
        TFlowtallyDB &db = Database();
        // Held from preparing the query to closing it, so a running worker cannot use the
        // connection halfway through the read.
        DBLocker lock(db);
        TQueryScope query(db);
        db.Prepare(sql);
        QStringList out;
        while (db.Next()) {
            QStringList cells;
            for (int i = 0; i < columns; ++i)
                cells << db.GetText(i);
            out << cells.join(QLatin1Char('|'));
        }
        query.Close();
        return out;
    }
    // The five columns are day, hour, best time, sum of the cycles' best times and number of
    // cycles. Best times of 25 and 35 in one hour give 25|60|2.
    static QStringList uptimeRows() { return rows(QStringLiteral("SELECT * FROM UPTIME ORDER BY DAY, HOUR"), 5); }
    static QStringList downtimeRows() { return rows(QStringLiteral("SELECT * FROM DOWNTIME ORDER BY DAY, STARTED"), 3); }

    // Checks the condition first, then polls it every 5 ms until kReadyMs has passed. With
    // processEvents false, calls queued for the GUI thread stay undelivered while it waits.
    template <typename Pred>
    static bool waitUntil(Pred pred, bool processEvents = true)
    {
        QElapsedTimer timer;
        timer.start();
        while (!pred()) {
            if (timer.elapsed() > flowtally::test::kReadyMs)
                return false;
            if (processEvents)
                QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        return true;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<FakeNet> m_net = std::make_shared<FakeNet>();
    // Atomic because a worker thread may read it through the Now hook while the test moves it.
    std::atomic<double> m_clock{0};
    std::atomic<int> m_primaryChecks{0};
};

const std::nullopt_t none = std::nullopt;

// An outage row is written by the cycle that ends the outage, not by the one that finds it. The
// listener count follows the writes: two when an outage and an hour are stored, one for an hour
// alone, none on going down.
TEST_F(UptimeTest, OutageIsWrittenWhenTheConnectionComesBack)
{
    TUptimeListeners listeners;
    int calls = 0;
    listeners.Add(this, [&](TUptimeMonitor *) { ++calls; });
    TUptimeMonitor monitor(&listeners, hooks(), true);
    const DayTime wentDown(m_clock.load());

    // First cycle without any answer: down, nothing written.
    monitor.RunCycle();
    EXPECT_EQ(monitor.State, usDown);
    EXPECT_EQ(monitor.StateChanged.load(), wentDown);
    EXPECT_EQ(monitor.LastBest, TUptimeMonitor::kNoAnswer);
    EXPECT_TRUE(uptimeRows().isEmpty());
    EXPECT_TRUE(downtimeRows().isEmpty());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(m_net->pinged, (std::vector<QString>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1",
                                                   "2001:db8::2", "2001:db8::3"}));
    EXPECT_EQ(m_net->timeouts, std::vector<uint32_t>(6, 1000));

    // Any answer brings it back: the outage and the hour in the same cycle,
    // the hour keeping the best time of the cycle.
    advanceSeconds(95.4);
    // Four different outcomes in one cycle: 40, 25 and 30 ms and three failures. The smallest, 25,
    // is what the hour keeps, and the outage of 95.4 s is stored as 95.
    m_net->queue({none, 40, none, 25, 30, none});
    monitor.RunCycle();
    EXPECT_EQ(monitor.State, usUp);
    EXPECT_EQ(monitor.LastBest, 25);
    EXPECT_EQ(uptimeRows(), QStringList{"2024-03-05|14|25|25|1"});
    EXPECT_EQ(downtimeRows(), QStringList{"2024-03-05|14:07:09|95"});
    EXPECT_EQ(calls, 2);

    // Another cycle in the same hour adds to the row.
    advanceSeconds(10);
    // The first resolver answers and the other five find the queue empty. One answer is enough for
    // up, and the row grows from 25 to 25 + 35 = 60 over 2 cycles.
    m_net->queue({35});
    monitor.RunCycle();
    EXPECT_EQ(uptimeRows(), QStringList{"2024-03-05|14|25|60|2"});
    EXPECT_EQ(downtimeRows().size(), 1);
    EXPECT_EQ(calls, 3);

    // Going down again writes nothing; the next hour gets its own row.
    monitor.RunCycle();
    EXPECT_EQ(monitor.State, usDown);
    EXPECT_EQ(monitor.LastBest, TUptimeMonitor::kNoAnswer);
    EXPECT_EQ(calls, 3);
    // The clock stood at 14:08:54 when the connection went down, 95.4 + 10 s after the start. An
    // hour later it reads 15:08:54, hence the new row for hour 15 and an outage of 3600 s.
    advanceSeconds(3600);
    m_net->queue({7});
    monitor.RunCycle();
    EXPECT_EQ(uptimeRows(), (QStringList{"2024-03-05|14|25|60|2", "2024-03-05|15|7|7|1"}));
    EXPECT_EQ(downtimeRows(), (QStringList{"2024-03-05|14:07:09|95", "2024-03-05|14:08:54|3600"}));

    // An outage across midnight belongs to the day it began.
    m_clock = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(23, 59, 30)).value();
    monitor.RunCycle();
    EXPECT_EQ(monitor.State, usDown);
    // 23:59:30 plus 90 s is 00:01:00 on 6 March, so the hour row is filed under the new day at
    // hour 0 while the outage keeps 5 March.
    advanceSeconds(90);
    m_net->queue({9});
    monitor.RunCycle();
    EXPECT_EQ(downtimeRows(), (QStringList{"2024-03-05|14:07:09|95", "2024-03-05|14:08:54|3600",
                                           "2024-03-05|23:59:30|90"}));
    EXPECT_EQ(uptimeRows().last(), "2024-03-06|0|9|9|1");
}

TEST_F(UptimeTest, FirstCycleUpWritesOnlyTheHour)
{
    TUptimeMonitor monitor(nullptr, hooks(), true);
    m_net->queue({20});
    monitor.RunCycle();
    EXPECT_EQ(monitor.State, usUp);
    EXPECT_EQ(uptimeRows(), QStringList{"2024-03-05|14|20|20|1"});
    EXPECT_TRUE(downtimeRows().isEmpty());
}

TEST_F(UptimeTest, TerminatingCutsTheCycleShortButKeepsItsAnswers)
{
    TUptimeMonitor monitor(nullptr, hooks(), true);
    m_net->queue({none, 15, 5});
    // Terminate arrives during the second ping, whose answer of 15 still counts. A third ping
    // would have brought the best time down to 5, so the 15 in the row shows that the cycle
    // stopped there.
    m_net->onPing = [&] {
        if (m_net->calls == 2)
            monitor.Terminate();
    };
    monitor.RunCycle();
    EXPECT_EQ(m_net->calls, 2);
    EXPECT_EQ(monitor.State, usUp);
    EXPECT_EQ(uptimeRows(), QStringList{"2024-03-05|14|15|15|1"});
}

TEST_F(UptimeTest, DatabaseErrorSkipsTheWriteAndCarriesOn)
{
    TUptimeListeners listeners;
    int calls = 0;
    listeners.Add(this, [&](TUptimeMonitor *) { ++calls; });
    TUptimeMonitor monitor(&listeners, hooks(), true);
    // With the table renamed the write fails inside RunCycle, which has to swallow the error and
    // still release the database lock. The 20 ms of that cycle is lost: the later row holds 30 and
    // one cycle.
    exec(QStringLiteral("ALTER TABLE UPTIME RENAME TO UPTIME_AWAY"));
    m_net->queue({20});
    EXPECT_NO_THROW(monitor.RunCycle());
    EXPECT_EQ(monitor.State, usUp);
    EXPECT_EQ(calls, 0) << "no change, no listener call";
    EXPECT_EQ(Database().LockDepth(), 0);

    exec(QStringLiteral("ALTER TABLE UPTIME_AWAY RENAME TO UPTIME"));
    m_net->queue({30});
    monitor.RunCycle();
    EXPECT_EQ(uptimeRows(), QStringList{"2024-03-05|14|30|30|1"});
    EXPECT_EQ(calls, 1);
}

TEST_F(UptimeTest, SecondaryInstancePingsNothing)
{
    Uptime().Hooks = hooks(false);
    Uptime().SetActive(true);
    ASSERT_NE(Uptime().Monitor(), nullptr);
    // Without this wait the count of zero pings would prove nothing, since the worker might not
    // have started yet.
    ASSERT_TRUE(waitUntil([&] { return m_primaryChecks >= 1; }));
    Uptime().SetActive(false);
    EXPECT_EQ(Uptime().Monitor(), nullptr);
    EXPECT_EQ(m_net->calls, 0);
    EXPECT_TRUE(uptimeRows().isEmpty());
}

TEST_F(UptimeTest, ListenersRunOnTheGuiThreadAndStoppingNeverBlocksOnThem)
{
    std::atomic<int> calls{0};
    std::atomic<bool> onGuiThread{true};
    Uptime().Listeners.Add(this, [&](TUptimeMonitor *sender) {
        EXPECT_EQ(sender, Uptime().Monitor());
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            onGuiThread = false;
        ++calls;
    });
    Uptime().Hooks = hooks();
    m_net->queue({10});

    // Normal path: the call arrives through the event loop.
    Uptime().SetActive(true);
    // Waiting here pumps the event loop, which is what delivers the worker's call to the listener.
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));

    // The worker writes and waits for the GUI thread, which is not running
    // its event loop but switching the monitor off: that must still return,
    // with the pending call made.
    Uptime().SetActive(false);
    m_net->queue({10});
    Uptime().SetActive(true);
    // The clock stands still, so the second run adds to the same hour row, and its ending "|2"
    // shows that the worker has written. Events are not pumped, which leaves the listener call
    // pending for SetActive(false) to make.
    ASSERT_TRUE(waitUntil([&] { return uptimeRows().size() == 1 && uptimeRows().first().endsWith("|2"); }, false));
    Uptime().SetActive(false);
    EXPECT_FALSE(Uptime().Active());
    EXPECT_EQ(calls, 2);
    QCoreApplication::processEvents(); // the stale queued event does nothing
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(onGuiThread);

    // An outage in progress when switched off is forgotten.
    Uptime().SetActive(true);
    // The queue is empty by now, so the new monitor's first cycle ends in down.
    ASSERT_TRUE(waitUntil([&] { return Uptime().Monitor()->State == usDown; }));
    Uptime().SetActive(false);
    EXPECT_TRUE(downtimeRows().isEmpty());
    // The listener holds references to this test's local variables, so it is removed before they
    // go out of scope.
    Uptime().Listeners.Remove(this);
    EXPECT_EQ(Uptime().Listeners.Count(), 0);
}

TEST_F(UptimeTest, RealPingOfLoopback)
{
    // Real pings can be refused by the system the test runs on; the reason is then reported as a
    // skip instead of a failure.
    if (const std::string why = test::PingRefusal(); !why.empty())
        GTEST_SKIP() << why;
    uint32_t rtt = 0;
    uint32_t ttl = 0;
    EXPECT_TRUE(CreatePing()->Ping(addr("127.0.0.1"), 1000, rtt, ttl));
    TUptimeHooks h;
    h.Resolvers = {addr("127.0.0.1")};
    h.IsPrimary = [] { return true; };
    TUptimeMonitor monitor(nullptr, h, true);
    monitor.RunCycle();
    EXPECT_EQ(monitor.State, usUp);
    // A loopback round trip can round to 0 ms, so the check is against the no-answer value and not
    // for a time above zero.
    EXPECT_LT(monitor.LastBest, TUptimeMonitor::kNoAnswer);
    EXPECT_EQ(uptimeRows().size(), 1);
}

TEST_F(UptimeTest, ExportsWriteHeadersAndRows)
{
    // The fourth value is a sum over the cycles in the fifth, so the averages are 50 / 2, 25 / 2
    // and 27 / 2. The last row has no cycles and covers the division by zero.
    exec(QStringLiteral("INSERT INTO UPTIME VALUES ('2024-03-05', 14, 20, 50, 2), ('2024-03-05', 15, 12, 25, 2), "
                        "('2024-03-06', 0, 13, 27, 2), ('2024-03-06', 1, 9, 0, 0)"));
    exec(QStringLiteral("INSERT INTO DOWNTIME VALUES ('2024-03-05', '14:07:09', 95)"));
    // The expected texts are built with the same default locale, so the test does not depend on
    // the machine's regional settings.
    const QLocale locale;
    const QString day5 = locale.toString(QDate(2024, 3, 5), QLocale::ShortFormat);

    struct Case
    {
        bool human;
        QString uptimeHeader;
        QStringList uptimeRows;
        QString downtimeHeader;
        QStringList downtimeRows;
    };
    const QString hour14 = DayTime::encodeTime(14, 0, 0).format(QStringLiteral("tt"), locale);
    const Case cases[] = {
        {false, "date|time|ping-best|ping-average",
         // averages 25, 12.5 and 13.5 to even; a row without cycles has none
         {"2024-03-05|14:00:00|20|25", "2024-03-05|15:00:00|12|12", "2024-03-06|00:00:00|13|14",
          "2024-03-06|01:00:00|9|0"},
         "date|time|duration", {"2024-03-05|14:07:09|95"}},
        {true, "Date|Time|Best ping, ms|Average ping, ms", {}, "Date|Time|Duration, s", {}},
    };
    // The titles for human readers are translated, so the language is fixed before they are
    // compared.
    Lang().SetLanguage(QStringLiteral("English"));
    for (const Case &c : cases) {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        FakeWriter up(c.human);
        // The exporter walks the query that is current on the connection. The caller therefore
        // prepares it first, closes it afterwards and holds the lock throughout.
        db.Prepare(QStringLiteral("SELECT * FROM UPTIME ORDER BY DAY, HOUR"));
        TUptimeDataExport().Export(up);
        db.CloseQuery();
        EXPECT_EQ(up.header, c.uptimeHeader);
        FakeWriter down(c.human);
        db.Prepare(QStringLiteral("SELECT * FROM DOWNTIME ORDER BY DAY, STARTED"));
        TDowntimeDataExport(db).Export(down);
        db.CloseQuery();
        EXPECT_EQ(down.header, c.downtimeHeader);
        if (c.human) {
            ASSERT_EQ(up.rows.size(), 4);
            EXPECT_EQ(up.rows.first(), day5 + "|" + hour14 + "|20|25");
            EXPECT_EQ(down.rows, QStringList{day5 + "|" + DayTime::encodeTime(14, 7, 9).format(QStringLiteral("tt"), locale) + "|95"});
        } else {
            EXPECT_EQ(up.rows, c.uptimeRows);
            EXPECT_EQ(down.rows, c.downtimeRows);
        }
    }
}

#ifndef FLOWTALLY_UPTIME_RESOLVERS // a build with its own list checks nothing here
// Needs no fixture, as no database or monitor is involved. The size is asserted first, because the
// position in the list decides which family is expected.
TEST(UptimeResolvers, BuildDefaultIsThreeIPv4ThenThreeIPv6)
{
    const TIPAddrList list = DefaultUptimeResolvers();
    ASSERT_EQ(list.size(), 6u);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].Family, i < 3 ? kFamilyIPv4 : kFamilyIPv6);
        EXPECT_TRUE(IsPublicAddress(list[i]));
    }
}
#endif

} // namespace
