/*
 * Checks the usage, application, uptime and hour status queries of the database against small
 * hand-made tables. Expected figures are either worked out by hand or taken from a second,
 * independent way to the same result, such as a range query or an SQL view. The fixture holds a
 * temporary database for each test, and Seed adds a common set of rows where a test asks for it.
 * Time-dependent tests replace Database().Clock or work from the real time, and put back the
 * sliding window setting they change, since the settings are shared by the whole process.
 */
#include "engine/Core.Database.h"

#include "engine/Core.Settings.h"
#include "engine/Core.UsagePeriods.h"
#include "TempDatabase.h"

#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

class UsageQueriesTest : public ::testing::Test
{
protected:
    // Gives midnight at the start of the day, so adding a fraction to its value gives a time
    // within that day.
    static DayTime Day(int y, int m, int d) { return DayTime::encodeDate(y, m, d); }

    // Two adapters, the Applications adapter and two users, one with a quote
    // in the name; 1 May 2024 is a Wednesday, hour 12 is ignored.
    static void Seed()
    {
        // Adapter 3 has KIND 3 and carries the per-application figures: rows of PROCESS_USAGE hang
        // on its usage rows. Its own traffic still counts when GetUsage is asked for no particular
        // adapter.
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1), "
            "(2, 'wlan0', 0, 'Radio', 1), (3, '{03601C0F-0C5E-4B17-8CCF-C6064A780364}', 3, 'Applications', 1)"));
        // The doubled quote is SQL escaping; the name stored is O'Brien with one quote.
        TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'O''Brien')"));
        // Applies to all week days, which takes usage row 3 with its 400 and 40 bytes out of the
        // results.
        TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE HOUR_DAY = 12"));
        // Hour 10 is on-peak on the days used in May, while hours 3 and 5 are off-peak. Row 6 lies
        // in June, so that a range over May has something to leave out.
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
            "(1, 1, 1, '2024-05-01', 3, 100, 10), (2, 1, 1, '2024-05-01', 10, 200, 20), "
            "(3, 1, 1, '2024-05-01', 12, 400, 40), (4, 1, 2, '2024-05-03', 10, 1000, 100), "
            "(5, 2, 2, '2024-05-03', 5, 3000, 300), (6, 1, 1, '2024-06-01', 10, 7, 7), "
            "(7, 3, 1, '2024-05-02', 10, 160, 6)"));
    }

    // Built anew with the fixture for each test, so fixed IDs can be inserted again without a
    // clash.
    TempDatabase db;
};

TEST_F(UsageQueriesTest, AnEmptyDatabaseAnswersZeroAndNothing)
{
    // The totals object starts out empty, and the query must leave it so while still noting the
    // period asked for. PeriodFrom is therefore set even when no row was found.
    TUsageTotals t;
    Database().GetUsage(t, Day(2024, 1, 1), Day(2024, 12, 31), THourStatus::hsIgnoreHour, {}, {});
    EXPECT_EQ(t.DataIn, 0u);
    EXPECT_EQ(t.DataOut, 0u);
    EXPECT_EQ(t.DayLo, DayTime());
    EXPECT_EQ(t.DayHi, DayTime());
    EXPECT_EQ(t.PeriodFrom, Day(2024, 1, 1));
    // These start at 1 so that the check for zero shows that GetTotals writes them even when it
    // returns false.
    quint64 total = 1, in = 1, out = 1;
    int days = 1;
    EXPECT_FALSE(Database().GetTotals(total, in, out, days));
    EXPECT_EQ(total + in + out + days, 0u);
    // -1 stands for no data at all, which keeps it apart from a true 0 percent.
    EXPECT_EQ(Database().GetUptimePercent(), -1.0);
    EXPECT_EQ(Database().GetProcessCount(), 0);
    EXPECT_FALSE(Database().GetSpeedTestMaxima(in, out));
    EXPECT_TRUE(Database().GetProcessUsage(Day(2024, 1, 1), Day(2024, 12, 31), THourStatus::hsIgnoreHour, {}, {}).empty());
    EXPECT_EQ(Database().LockDepth(), 0);
}

TEST_F(UsageQueriesTest, UsageByHourStatusUserAndAdapter)
{
    Seed();
    const struct
    {
        // hsIgnoreHour as a filter takes on-peak and off-peak hours together and leaves the
        // ignored ones out. Over May that is 100 + 200 + 1000 + 3000 + 160 = 4460 in; on-peak
        // alone is 200 + 1000 + 160 = 1360, and off-peak is 100 + 3000 = 3100.
        THourStatus filter;
        // An empty name means no restriction. Names are given as they are stored, not in SQL form,
        // so "O''Brien" with two quotes finds nobody, and an adapter name containing SQL is
        // compared as plain text and matches no row.
        const char *user;
        const char *adapter;
        uint64_t in, out;
        int loDay, hiDay; // days of May; 0 for none
    } cases[] = {
        {THourStatus::hsIgnoreHour, "", "", 4460, 436, 1, 3},
        {THourStatus::hsOnPeakHour, "", "", 1360, 126, 1, 3},
        {THourStatus::hsOffPeakHour, "", "", 3100, 310, 1, 3},
        {THourStatus::hsIgnoreHour, "O'Brien", "", 4000, 400, 3, 3},
        {THourStatus::hsIgnoreHour, "O'Brien", "eth0", 1000, 100, 3, 3},
        {THourStatus::hsIgnoreHour, "alice", "eth0", 300, 30, 1, 1},
        {THourStatus::hsIgnoreHour, "O''Brien", "", 0, 0, 0, 0},
        {THourStatus::hsIgnoreHour, "", "x' OR '1'='1", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Names the case in any failure message, since all cases share the same assertions below.
        SCOPED_TRACE(std::string(c.user) + " / " + c.adapter + " / " + std::to_string(int(c.filter)));
        TUsageTotals t;
        // A time of day in the upper bound does not cut its day short.
        Database().GetUsage(t, Day(2024, 5, 1), DayTime(Day(2024, 5, 31).value() + 0.25), c.filter,
                            QString::fromUtf8(c.user), QString::fromUtf8(c.adapter));
        EXPECT_EQ(t.DataIn, c.in);
        EXPECT_EQ(t.DataOut, c.out);
        // The first and last day are those with matching usage, not the bounds asked for:
        // O'Brien's rows give 3 May for both although the range is the whole month.
        EXPECT_EQ(t.DayLo, c.loDay ? Day(2024, 5, c.loDay) : DayTime());
        EXPECT_EQ(t.DayHi, c.hiDay ? Day(2024, 5, c.hiDay) : DayTime());
    }
    TUsageTotals t;
    // Both bounds are inclusive, so a range from a day to itself covers that day: 1000 + 3000.
    Database().GetUsage(t, Day(2024, 5, 3), Day(2024, 5, 3), THourStatus::hsIgnoreHour, {}, {});
    EXPECT_EQ(t.DataIn, 4000u);
}

TEST_F(UsageQueriesTest, ApplicationsGroupedByProgramWithTheNewestPath)
{
    Seed();
    // Processes 1 and 2 share base name and description and form one program, shown under the path
    // of the higher ID. Process 3 has a blank description, and process 4 gets no traffic below.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO PROCESS (ID, FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) VALUES "
        "(1, '/opt/app/app', 'app', 'App', 0), (2, '/usr/bin/app', 'app', 'App', 0), "
        "(3, '/usr/bin/tool', 'tool', '  ', 1), (4, '/usr/bin/idle', 'idle', 'Idle', 0)"));
    // All four rows hang on usage row 7: alice, 2 May, hour 10. The first program sums to 100 + 50
    // in and 0 + 5 out, 155 in all, and so comes before the tool with 11.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
        "(7, 1, 100, 0), (7, 2, 50, 5), (7, 3, 10, 1), (7, 4, 0, 0)"));
    const auto items = Database().GetProcessUsage(Day(2024, 5, 1), Day(2024, 5, 31), THourStatus::hsIgnoreHour,
                                                  QStringLiteral("alice"), {});
    // The idle program moved no bytes and is left out here, although GetProcessCount counts it
    // among the four.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].FileName, QStringLiteral("/usr/bin/app"));
    EXPECT_EQ(items[0].FileBase, QStringLiteral("app"));
    EXPECT_EQ(items[0].Description, QStringLiteral("App"));
    EXPECT_EQ(items[0].DataIn, 150u);
    EXPECT_EQ(items[0].DataOut, 5u);
    EXPECT_FALSE(items[0].Excluded);
    // A description of blanks is replaced by the base name.
    EXPECT_EQ(items[1].Description, QStringLiteral("tool"));
    EXPECT_TRUE(items[1].Excluded);
    EXPECT_EQ(Database().GetProcessCount(), 4);

    // The usage row behind these figures is alice's and on-peak, so asking for the other user or
    // for off-peak hours must give an empty list.
    EXPECT_TRUE(Database().GetProcessUsage(Day(2024, 5, 1), Day(2024, 5, 31), THourStatus::hsIgnoreHour,
                                           QStringLiteral("O'Brien"), {}).empty());
    EXPECT_TRUE(Database().GetProcessUsage(Day(2024, 5, 1), Day(2024, 5, 31), THourStatus::hsOffPeakHour, {}, {}).empty());
}

// The day lists read every day at once and sum ranges from that; the sums
// must be those of the query over one range, whatever the filter.
TEST_F(UsageQueriesTest, DailyUsageSumsAsTheQueryOverEachRange)
{
    Seed();
    // 1 June 2024 is a Saturday whose hour 10 is ignored as well; 4 May is a
    // Saturday with usage in its ignored hour only.
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 6 AND HOUR_DAY = 10"));
    // Some days are deliberately not plain date text: one has a time attached, others are a word,
    // a number and a blob. SQL has its own order for such values, and the sums must include or
    // leave out each of them just as the range query does.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
        "(1, 1, '2024-05-31', 23, 50000, 5), (2, 1, '2024-06-01', 11, 60000, 6), (1, 2, '2024-06-01', 2, 70000, 7), "
        "(2, 2, '2024-05-04', 12, 80000, 8), (1, 1, '2024-05-02 08:00:00', 8, 90000, 9), "
        "(1, 1, 'someday', 9, 11000, 1), (1, 1, 2460432, 10, 12000, 2), (1, 2, X'323032342D30352D3031', 11, 14000, 4)"));
    // Edge cases among the ranges: a default DayTime as lower bound, one whose end lies before its
    // start, an upper bound at six in the morning, and a year without usage.
    std::vector<std::pair<DayTime, DayTime>> ranges{
        {DayTime(), Day(2024, 12, 31)},          {Day(2024, 5, 1), Day(2024, 5, 31)},
        {Day(2024, 6, 1), Day(2024, 6, 30)},     {Day(2024, 5, 31), Day(2024, 6, 1)},
        {Day(2024, 5, 2), Day(2024, 5, 1)},      {Day(2024, 5, 1), DayTime(Day(2024, 5, 31).value() + 0.25)},
        {Day(2023, 1, 1), Day(2023, 12, 31)},
    };
    // Adds 37 single days, from 28 April to 3 June, so that each day between them is also compared
    // alone, including empty ones and those on both sides of a month's end.
    for (int d = 0; d <= 36; ++d)
        ranges.emplace_back(Day(2024, 4, 28).value() + d, Day(2024, 4, 28).value() + d);

    // No figures are given here, because GetUsage supplies the expected values for each
    // combination.
    const struct
    {
        THourStatus filter;
        const char *user;
        const char *adapter;
    } filters[] = {
        {THourStatus::hsIgnoreHour, "", ""},          {THourStatus::hsOnPeakHour, "", ""},
        {THourStatus::hsOffPeakHour, "", ""},         {THourStatus::hsIgnoreHour, "O'Brien", ""},
        {THourStatus::hsOnPeakHour, "alice", "eth0"}, {THourStatus::hsIgnoreHour, "", "wlan0"},
        {THourStatus::hsIgnoreHour, "", "x' OR '1'='1"},
    };
    // Once with every row's adapter and user stored, once with a row of an
    // adapter that is gone (written without the key checks).
    for (const bool orphan : {false, true}) {
        if (orphan) {
            // With the key checks on, the insert would be refused, since adapter 9 does not exist.
            // They are switched on again at once so that later statements run under the normal
            // rules.
            TempDatabase::Exec(QStringLiteral("PRAGMA foreign_keys = OFF"));
            TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                              "VALUES (9, 1, '2024-05-01', 10, 13000, 3)"));
            TempDatabase::Exec(QStringLiteral("PRAGMA foreign_keys = ON"));
        }
        for (const auto &f : filters) {
            const QString user = QString::fromUtf8(f.user);
            const QString adapter = QString::fromUtf8(f.adapter);
            // Read once per filter and used for all ranges, but read again in the second pass,
            // after the orphan row has been added.
            const TDailyUsage days = Database().GetDailyUsage(f.filter, user, adapter);
            for (const auto &[lo, hi] : ranges) {
                SCOPED_TRACE(std::string(orphan ? "orphan / " : "") + f.user + " / " + f.adapter + " / "
                             + std::to_string(int(f.filter)) + " / "
                             + SQLiteDateText(lo).toStdString() + " - " + SQLiteDateText(hi).toStdString());
                // A new object for each range, so nothing of the previous one can carry over into
                // the comparison.
                TUsageTotals expected;
                Database().GetUsage(expected, lo, hi, f.filter, user, adapter);
                const TUsageTotals got = days.Sum(lo, hi);
                EXPECT_EQ(got.DataIn, expected.DataIn);
                EXPECT_EQ(got.DataOut, expected.DataOut);
                EXPECT_EQ(got.DayLo, expected.DayLo);
                EXPECT_EQ(got.DayHi, expected.DayHi);
                EXPECT_EQ(got.PeriodFrom, expected.PeriodFrom);
                EXPECT_EQ(got.PeriodTo, expected.PeriodTo);
            }
        }
    }
    // The peak hours of May: 1, 2 and 3 May at 10 and 31 May at 23 (the
    // adapter that is gone does not count, the morning of 2 May is off-peak).
    EXPECT_EQ(Database().GetDailyUsage(THourStatus::hsOnPeakHour, {}, {}).Sum(Day(2024, 5, 1), Day(2024, 5, 31)).DataIn,
              200u + 160u + 1000u + 50000u);

    // Once all hours are ignored no row passes the filter, so the result is empty and not a list
    // of days with zeros.
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I'"));
    EXPECT_TRUE(Database().GetDailyUsage(THourStatus::hsIgnoreHour, {}, {}).IsEmpty());
    EXPECT_EQ(Database().LockDepth(), 0);
}

// The application list is summed per process and then per program; it must
// equal the list the application view gives.
TEST_F(UsageQueriesTest, ApplicationsAsTheApplicationViewGivesThem)
{
    Seed();
    // A second adapter of the applications kind, no longer active. Its usage must still count, as
    // the 6000000 bytes of row 23 show in the last checks.
    TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
                                      "(4, '{1E2C4B8A-0000-4000-8000-000000000004}', 3, 'Old applications', 0)"));
    // The bytes here are mere fillers of 1, because the application figures come from
    // PROCESS_USAGE. What matters is the day, hour, user and adapter: row 22 falls in the ignored
    // hour and row 25 belongs to eth0.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
        "(20, 3, 1, '2024-05-31', 23, 1, 1), (21, 3, 2, '2024-06-01', 9, 1, 1), (22, 3, 1, '2024-05-01', 12, 1, 1), "
        "(23, 4, 1, '2024-05-03', 3, 1, 1), (24, 3, 2, '2024-05-15', 4, 1, 1), (25, 1, 1, '2024-05-20', 10, 1, 1)"));
    // Process 5 shares its base name with 1 and 2 but has another description, which makes it a
    // program of its own.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO PROCESS (ID, FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) VALUES "
        "(1, '/opt/app/app', 'app', 'App', 0), (2, '/usr/bin/app', 'app', 'App', 0), (3, '/usr/bin/tool', 'tool', '  ', 1), "
        "(4, '/usr/bin/idle', 'idle', 'Idle', 0), (5, '/usr/lib/app', 'app', 'Helper', 0), (6, '/usr/bin/sh', 'sh', 'Shell', 0)"));
    // The incoming amounts differ in size, so a wrong sum shows which row was missed or added. For
    // "App" they are 100 + 50 + 1000 + 30000 = 31150.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
        "(7, 1, 100, 0), (7, 2, 50, 5), (7, 3, 10, 1), (7, 4, 0, 0), (20, 2, 1000, 3), (20, 5, 2000, 7), "
        "(21, 1, 30000, 11), (21, 6, 400, 13), (22, 6, 500000, 17), (23, 5, 6000000, 19), (24, 3, 70, 23), "
        "(24, 6, 8000, 29), (25, 6, 900000, 31)"));

    const struct
    {
        THourStatus filter;
        const char *user;
        const char *adapter;
        const char *where; // the same filter on the view's columns
    } filters[] = {
        {THourStatus::hsIgnoreHour, "", "", "AND STATUS <> 'I'"},
        {THourStatus::hsOnPeakHour, "", "", "AND STATUS = 'P'"},
        {THourStatus::hsOffPeakHour, "", "", "AND STATUS = 'N'"},
        {THourStatus::hsIgnoreHour, "O'Brien", "", "AND STATUS <> 'I' AND USER_NAME = 'O''Brien'"},
        {THourStatus::hsIgnoreHour, "alice", "{1E2C4B8A-0000-4000-8000-000000000004}",
         "AND STATUS <> 'I' AND USER_NAME = 'alice' AND ADAPTER_NAME = '{1E2C4B8A-0000-4000-8000-000000000004}'"},
        {THourStatus::hsIgnoreHour, "", "eth0", "AND STATUS <> 'I' AND ADAPTER_NAME = 'eth0'"},
    };
    const std::pair<DayTime, DayTime> ranges[] = {
        {Day(2024, 5, 1), Day(2024, 5, 31)}, {Day(2024, 5, 31), Day(2024, 6, 1)}, {DayTime(), Day(2024, 12, 31)}};
    for (const auto &f : filters) {
        for (const auto &[lo, hi] : ranges) {
            SCOPED_TRACE(std::string(f.where) + " / " + SQLiteDateText(lo).toStdString() + " - "
                         + SQLiteDateText(hi).toStdString());
            QStringList expected;
            // The reference groups the view by base name and description, takes path and exclusion
            // from the highest process ID and drops programs without traffic. The three texts go
            // into one arg() call, which replaces all markers in a single pass, so a percent sign
            // in one of them could not be taken for another marker.
            for (const QString &row : TempDatabase::Rows(
                     QStringLiteral("WITH LATEST_PROCESS AS (SELECT FILE_BASE, FILE_DESC, MAX(ID) AS MAX_ID FROM PROCESS "
                                    "GROUP BY FILE_BASE, FILE_DESC), USAGE_SUMMARY AS (SELECT PU.FILE_BASE, PU.FILE_DESC, "
                                    "COALESCE(SUM(DATA_IN), 0) AS DATA_IN, COALESCE(SUM(DATA_OUT), 0) AS DATA_OUT, "
                                    "COALESCE(SUM(DATA_IN + DATA_OUT), 0) AS DATA_BOTH FROM PROCESS_USAGE_WITH_STATUS AS PU "
                                    "WHERE DAY BETWEEN '%1' AND '%2' %3 GROUP BY FILE_BASE, FILE_DESC HAVING DATA_BOTH > 0) "
                                    "SELECT P.FILE_NAME, US.FILE_BASE, US.FILE_DESC, P.EXCLUDED, US.DATA_IN, US.DATA_OUT "
                                    "FROM USAGE_SUMMARY AS US JOIN LATEST_PROCESS AS LP ON LP.FILE_BASE = US.FILE_BASE "
                                    "AND LP.FILE_DESC = US.FILE_DESC JOIN PROCESS AS P ON P.ID = LP.MAX_ID "
                                    "ORDER BY US.DATA_BOTH DESC")
                         .arg(SQLiteDateText(lo), SQLiteDateText(hi), QString::fromUtf8(f.where)))) {
                QStringList cells = row.split(QLatin1Char('|'));
                // The view returns the description as stored, while GetProcessUsage puts the base
                // name in place of a blank one. The expected row is adjusted in the same way
                // before comparing.
                if (cells[2].trimmed().isEmpty())
                    cells[2] = cells[1];
                expected << cells.join(QLatin1Char('|'));
            }
            QStringList got;
            for (const TProcessUsageItem &item : Database().GetProcessUsage(lo, hi, f.filter, QString::fromUtf8(f.user),
                                                                           QString::fromUtf8(f.adapter)))
                got << QStringList{item.FileName, item.FileBase, item.Description, item.Excluded ? "1" : "0",
                                   QString::number(item.DataIn), QString::number(item.DataOut)}
                           .join(QLatin1Char('|'));
            // Compares whole lists, so the order by total traffic has to agree as well as the
            // figures.
            EXPECT_EQ(got, expected);
        }
    }
    // The two programs named "app" stay apart, each under its newest path.
    const auto items = Database().GetProcessUsage(Day(2024, 5, 1), Day(2024, 6, 30), THourStatus::hsIgnoreHour, {}, {});
    // Four programs remain, as the idle one has no traffic. "Helper" leads with 2000 + 6000000;
    // the shell stays below "App" because its 500000 in the ignored hour and its 900000 on eth0 do
    // not count.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].FileName, QStringLiteral("/usr/lib/app"));
    EXPECT_EQ(items[0].DataIn, 6002000u);
    EXPECT_EQ(items[1].FileName, QStringLiteral("/usr/bin/app"));
    EXPECT_EQ(items[1].DataIn, 31150u);
}

TEST_F(UsageQueriesTest, TotalsUptimeAndSpeedTestFigures)
{
    TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'W', 0)"));
    TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
    // The later day is inserted first, so the day count cannot depend on the order of the rows.
    TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                      "(1, 1, '2024-05-03', 12, 5, 6), (1, 1, '2024-05-01', 2, 10, 20)"));
    quint64 total = 0, in = 0, out = 0;
    int days = 0;
    EXPECT_TRUE(Database().GetTotals(total, in, out, days));
    EXPECT_EQ(in, 15u);
    EXPECT_EQ(out, 26u);
    EXPECT_EQ(total, 41u);
    // Counts the span from first to last day, both included: 1 to 3 May is three days, although 2
    // May has no usage.
    EXPECT_EQ(days, 3);

    TempDatabase::Exec(QStringLiteral("INSERT INTO UPTIME VALUES ('2024-05-01', 1, 20, 900, 60), ('2024-05-01', 2, 20, 900, 40)"));
    TempDatabase::Exec(QStringLiteral("INSERT INTO DOWNTIME VALUES ('2024-05-01', '01:10:00', 50)"));
    // The two hours hold 60 + 40 = 100 cycles. The expected 95 agrees with ten seconds per cycle:
    // 50 s down out of 1000 s is 5 percent.
    EXPECT_DOUBLE_EQ(Database().GetUptimePercent(), 95.0);
    TempDatabase::Exec(QStringLiteral("INSERT INTO DOWNTIME VALUES ('2024-05-01', '02:10:00', 1950)"));
    // The outages now add up to 2000 s, more than the time the cycles stand for, and the result
    // stops at 0 instead of turning negative.
    EXPECT_DOUBLE_EQ(Database().GetUptimePercent(), 0.0);

    // Each column has its maximum in a different row, so they must be found separately. 5000000000
    // does not fit in 32 bits and would be cut short by a narrower type.
    TempDatabase::Exec(QStringLiteral("INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) VALUES "
                                      "('2024-05-01 10:00:00', 9, 1, 1, 5000000000, 0), ('2024-05-02 10:00:00', 9, 1, 1, 7, 300)"));
    EXPECT_TRUE(Database().GetSpeedTestMaxima(in, out));
    EXPECT_EQ(in, 5000000000u);
    EXPECT_EQ(out, 300u);
}

TEST_F(UsageQueriesTest, HourStatusIsThatOfTheClocksWeekDayAndHourReadOncePerHour)
{
    // Every hour off-peak but three, each told apart by its week day or hour.
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'N'"));
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P' WHERE WEEK_DAY = 1 AND HOUR_DAY = 10")); // Monday
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 0 AND HOUR_DAY = 10")); // Sunday
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 1 AND HOUR_DAY = 23"));
    QDateTime clock;
    // The lambda refers to the local variable, so assigning to clock moves the database's time
    // from then on.
    Database().Clock = [&] { return DayTime::fromDateTime(clock); };
    // Most cases differ from Monday at ten in one respect: the hour before or after, the day
    // before or after, or the week. Minutes must not matter, hence times such as 9:59 and 10:59.
    const struct
    {
        QDateTime at;
        THourStatus status;
    } cases[] = {
        {QDateTime(QDate(2024, 5, 6), QTime(10, 15)), THourStatus::hsOnPeakHour}, // Monday
        {QDateTime(QDate(2024, 5, 6), QTime(9, 59)), THourStatus::hsOffPeakHour},
        {QDateTime(QDate(2024, 5, 6), QTime(11, 0)), THourStatus::hsOffPeakHour},
        {QDateTime(QDate(2024, 5, 5), QTime(10, 0)), THourStatus::hsIgnoreHour}, // Sunday
        {QDateTime(QDate(2024, 5, 7), QTime(10, 30)), THourStatus::hsOffPeakHour}, // Tuesday
        {QDateTime(QDate(2024, 5, 13), QTime(10, 59)), THourStatus::hsOnPeakHour}, // a week later
        {QDateTime(QDate(2024, 5, 6), QTime(23, 59)), THourStatus::hsIgnoreHour},
        {QDateTime(QDate(2024, 5, 12), QTime(0, 0)), THourStatus::hsOffPeakHour}, // Sunday midnight
    };
    for (const auto &c : cases) {
        clock = c.at;
        EXPECT_EQ(Database().GetCurrentHourStatus(), c.status) << c.at.toString(Qt::ISODate).toStdString();
    }

    // Within the hour the table is read once, until the cache is reset; the
    // same hour on another day is read again.
    clock = QDateTime(QDate(2024, 5, 6), QTime(10, 5));
    // This call fills the cache for the hour; the steps that follow change the table beneath it.
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsOnPeakHour);
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'N' WHERE WEEK_DAY = 1 AND HOUR_DAY = 10"));
    // 10:05 plus 40 minutes is 10:45, still inside the hour that was cached.
    clock = clock.addSecs(40 * 60);
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsOnPeakHour); // same hour: cached
    Database().ResetHourCache();
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsOffPeakHour);
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P' WHERE WEEK_DAY = 1 AND HOUR_DAY = 10"));
    // Lands on Monday 13 May at 10:45, the same week day and hour as the cached value. A cache
    // that compared these two alone would still answer off-peak, so the date has to be part of the
    // comparison.
    clock = clock.addDays(7);
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsOnPeakHour);
    TempDatabase::Exec(QStringLiteral("DELETE FROM HOUR"));
    // Without the reset the cached on-peak status would be returned and the empty table never
    // asked.
    Database().ResetHourCache();
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsIgnoreHour); // no row
}

// The last hours are counted back from the local clock, across midnight,
// with the hours still to come left out.
TEST_F(UsageQueriesTest, SlidingWindowIsTheLastHoursOfTheLocalClock)
{
    TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'W', 1)"));
    TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
    // The amounts are powers of two, so each sum can come from one set of rows only: 7 is hours 1
    // and 0 of 6 May and hour 23 of 5 May.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
        "(1, 1, '2024-05-06', 1, 1, 0), (1, 1, '2024-05-06', 0, 2, 0), (1, 1, '2024-05-05', 23, 4, 0), "
        "(1, 1, '2024-05-05', 22, 8, 0), (1, 1, '2024-05-06', 2, 16, 0), (1, 1, '2024-05-05', 1, 32, 0)"));
    // The window length belongs to the shared settings and would otherwise stay changed for later
    // tests. The loop uses EXPECT and not ASSERT, so a mismatch does not skip the line that
    // restores it.
    const qint32 savedWindow = Settings().SlidingWindowHours;
    // The current hour counts as one of the window even though it is not over. At 01:30, 24 hours
    // reach back to hour 2 of the day before and miss the 32 bytes at hour 1; 25 hours take them
    // in. The 16 bytes at hour 2 of 6 May are still to come.
    const struct
    {
        QDateTime at;
        int hours;
        uint64_t in;
    } cases[] = {
        {QDateTime(QDate(2024, 5, 6), QTime(1, 30)), 3, 1 + 2 + 4},
        {QDateTime(QDate(2024, 5, 6), QTime(1, 30)), 4, 1 + 2 + 4 + 8},
        {QDateTime(QDate(2024, 5, 6), QTime(1, 30)), 1, 1},
        {QDateTime(QDate(2024, 5, 6), QTime(2, 30)), 1, 16},
        {QDateTime(QDate(2024, 5, 6), QTime(1, 30)), 24, 1 + 2 + 4 + 8},
        {QDateTime(QDate(2024, 5, 6), QTime(1, 30)), 25, 1 + 2 + 4 + 8 + 32},
        {QDateTime(QDate(2024, 5, 5), QTime(0, 30)), 3, 0},
    };
    for (const auto &c : cases) {
        // Set again in each pass because the lambda refers to the current case, which is valid
        // within that pass alone.
        Database().Clock = [&] { return DayTime::fromDateTime(c.at); };
        Settings().SlidingWindowHours = c.hours;
        TUsageTotals t;
        GetUsageLastHours(Database(), t, THourStatus::hsIgnoreHour, {}, {});
        EXPECT_EQ(t.DataIn, c.in) << c.at.toString(Qt::ISODate).toStdString() << " " << c.hours;
    }
    Settings().SlidingWindowHours = savedWindow;
}

TEST_F(UsageQueriesTest, PeriodsFollowTheClock)
{
    TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'W', 1)"));
    TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
    // Makes the result independent of the hour at which the test runs, as no row can fall into an
    // ignored hour.
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    const QDateTime now = QDateTime::currentDateTime();
    // Works out the date and hour from the shifted time, so a row ten hours back lands on the
    // previous day when the test runs in the morning.
    const auto addRow = [&](int hoursFromNow, int bytes) {
        const QDateTime t = now.addSecs(hoursFromNow * 3600);
        TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                          "VALUES (1, 1, '%1', %2, %3, 0)")
                               .arg(t.date().toString(Qt::ISODate))
                               .arg(t.time().hour())
                               .arg(bytes));
    };
    addRow(0, 5);
    addRow(-1, 7);
    addRow(-10, 11);
    addRow(3, 13);
    // 400 hours are 16 days and 16 hours, which makes this the earliest day and leaves it out of
    // today's sum at any time of day.
    addRow(-400, 17);

    // Without a clock of the test's: the last hours of the local time now.
    const qint32 savedWindow = Settings().SlidingWindowHours;
    // Three hours cover the current one and the two before it: 5 + 7 = 12. The row ten hours back
    // is too old, and the one three hours ahead has not come yet.
    Settings().SlidingWindowHours = 3;
    TUsageTotals t;
    GetUsageLastHours(Database(), t, THourStatus::hsIgnoreHour, {}, {});
    Settings().SlidingWindowHours = savedWindow;
    EXPECT_EQ(t.DataIn, 12u);

    QString caption;
    Database().GetUsageAllTime(t, caption, THourStatus::hsIgnoreHour, {}, QStringLiteral("eth0"));
    // For the whole period the caption is the first day with usage in the locale's short format,
    // the same day that DayLo must hold.
    const QDate first = now.addSecs(-400 * 3600).date();
    EXPECT_EQ(caption, QLocale().toString(first, QLocale::ShortFormat));
    EXPECT_EQ(t.DayLo, DayTime::fromDate(first));

    GetUsageToday(Database(), t, caption, THourStatus::hsIgnoreHour, {}, {});
    uint64_t today = 0;
    // Which rows belong to today depends on when the test runs, so the sum is worked out by date.
    // At 01:30 it is 5 + 7 + 13 = 25: the row ten hours back is yesterday's, while the one still
    // to come counts because today is taken as a whole day.
    for (const auto &[hours, bytes] : std::initializer_list<std::pair<int, int>>{{0, 5}, {-1, 7}, {-10, 11}, {3, 13}})
        if (now.addSecs(hours * 3600).date() == now.date())
            today += bytes;
    EXPECT_EQ(t.DataIn, today);
    EXPECT_FALSE(caption.isEmpty());
}

} // namespace
