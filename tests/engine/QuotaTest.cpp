/*
 * Checks the quota arithmetic against a temporary database: allowances in bytes, traffic used in a
 * period, percentages, the notify decision and the texts shown. A test inserts usage rows with
 * AddDay or AddHoursAgo, fills the shared quota with Set, adjusts Settings() and then compares
 * what Quota() answers. The quota and the settings are shared objects that outlive a test body, so
 * the fixture frees both before and after each test.
 */
#include "engine/Core.Quota.h"

#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "TempDatabase.h"

#include <gtest/gtest.h>

#include <limits>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

class QuotaTest : public ::testing::Test
{
protected:
    QuotaTest()
    {
        // The quota goes first: its fields stay behind in the settings, as the last test here
        // shows, so freeing the settings second drops those values too.
        FreeQuota();
        FreeSettings();
        Settings().SlidingWindowHours = 24;
        Settings().QuotaNotifyThreshold = 75;
        Settings().WeekStartsOn = 1;
        Settings().MonthStartsOn = 1;
        // The IDs match the defaults of AddDay and AddHoursAgo; the second adapter and user let a
        // test show that usage is summed over all of them.
        TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
                                          "(1, 'eth0', 0, 'Wired', 1), (2, 'wlan0', 0, 'Radio', 1)"));
        TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'bob')"));
    }
    ~QuotaTest() override
    {
        FreeQuota();
        FreeSettings();
    }

    // A usage row whose hour began HoursAgo hours before now (local wall
    // clock, the same arithmetic as the sliding window's).
    static void AddHoursAgo(int HoursAgo, quint64 In, quint64 Out, int Adapter = 1, int User = 1)
    {
        // The quotes belong to the text, which is pasted into the SQL as a date modifier such as
        // '-29 hours'.
        const QString shift = QStringLiteral("'-%1 hours'").arg(HoursAgo);
        // Day and hour take the same shift, so a row that crosses midnight gets both right: at
        // 05:00, 29 hours ago is hour 0 of the day before. One arg() call fills every %3, and %H
        // is left alone because no digit follows the percent sign.
        TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                          "VALUES (%1, %2, date('now', 'localtime', %3), "
                                          "CAST(strftime('%H', 'now', 'localtime', %3) AS INTEGER), %4, %5)")
                               .arg(Adapter)
                               .arg(User)
                               .arg(shift)
                               .arg(In)
                               .arg(Out));
    }
    // A usage row of today (or DaysAgo days back) at a given hour.
    static void AddDay(int DaysAgo, int Hour, quint64 In, quint64 Out, int Adapter = 1, int User = 1)
    {
        // The hour is fixed, so today's row may lie later than the moment of the run; the tests
        // expect the day, week and month totals to count it all the same.
        TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                          "VALUES (%1, %2, date('now', 'localtime', '-%3 days'), %4, %5, %6)")
                               .arg(Adapter)
                               .arg(User)
                               .arg(DaysAgo)
                               .arg(Hour)
                               .arg(In)
                               .arg(Out));
    }

    // Codes as the description test confirms them: Kind 0 day, 1 week, 2 month; Hours 0 flat, 1
    // on/off-peak; Traffic 0 all, 1 downloads, 2 uploads; Unit 0 MB, 1 GB, 2 TB. The result refers
    // to the shared quota, so a reference kept from one call sees the values of the next.
    static TQuota &Set(quint8 Kind, quint8 Hours, quint8 Traffic, quint8 Unit, quint32 OnPeak, quint32 OffPeak = 0)
    {
        TQuota &q = Quota();
        q.Kind = Kind;
        q.Hours = Hours;
        q.Traffic = Traffic;
        q.Unit = Unit;
        q.OnPeakAllowance = OnPeak;
        q.OffPeakAllowance = OffPeak;
        return q;
    }

    // As a member it is built before the constructor's body runs its SQL, and destroyed only after
    // the destructor's body has freed the quota and the settings.
    TempDatabase db;
};

TEST_F(QuotaTest, AllowancesByUnitAndKiloSizeSaturate)
{
    constexpr quint64 kMax = std::numeric_limits<quint64>::max();
    const struct
    {
        // volumeMult 0 counts in steps of 1024 and 1 in steps of 1000: 10 GB is 10 << 30 bytes
        // with the first and 10,000,000,000 with the second.
        quint8 volumeMult, unit;
        quint32 onPeak, offPeak;
        // Each side saturates by itself: 16,000,000 TB stays below the limit of 2^64 / 2^40 =
        // 16,777,216 and must come out exact beside a saturated peak value.
        quint64 onBytes, offBytes;
    } cases[] = {
        {0, 0, 500, 3, 500ull << 20, 3ull << 20},
        {0, 1, 10, 0, 10ull << 30, 0},
        {0, 2, 2, 1, 2ull << 40, 1ull << 40},
        {1, 1, 10, 7, 10'000'000'000ull, 7'000'000'000ull},
        {1, 2, 3, 0, 3'000'000'000'000ull, 0},
        // 4294967295 TB does not fit in 64 bits; neither does any unit above TB.
        {0, 2, 0xFFFFFFFFu, 16'000'000, kMax, 16'000'000ull << 40},
        {0, 9, 1, 0, kMax, 0},
    };
    for (const auto &c : cases) {
        // quint8 is a character type, so without int() the stream would print characters, not
        // numbers.
        SCOPED_TRACE(testing::Message() << int(c.volumeMult) << " unit " << int(c.unit) << " " << c.onPeak);
        Settings().Hidden->VolumeMult = c.volumeMult;
        TQuota &q = Set(2, 1, 0, c.unit, c.onPeak, c.offPeak);
        // Starting at 1 makes an expected 0 prove that the output was written.
        quint64 on = 1, off = 1;
        q.GetAllowances(on, off);
        EXPECT_EQ(on, c.onBytes);
        EXPECT_EQ(off, c.offBytes);
    }
}

TEST_F(QuotaTest, PercentagesRoundHalfToEven)
{
    // 12.5, 13.5, 14.5 and 0.5 percent must give 12, 14, 14 and 0; rounding halves up would give
    // 13, 14, 15 and 1. Results above 100 are kept, and one too large for qint32 stops at its
    // maximum.
    const struct
    {
        quint64 used, allowance;
        qint32 percent;
    } cases[] = {
        {125, 1000, 12}, {135, 1000, 14}, {145, 1000, 14}, {5, 1000, 0}, {3000, 1000, 300},
        {0, 0, 100}, {123456789, 0, 100}, // a zero allowance is all used
        {std::numeric_limits<quint64>::max(), 1, std::numeric_limits<qint32>::max()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TQuota::UsedPercent(c.used, c.allowance), c.percent) << c.used << " of " << c.allowance;
}

TEST_F(QuotaTest, UsedByHoursAndTrafficOverAllUsersAndAdapters)
{
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE HOUR_DAY = 12"));
    AddDay(0, 3, 100, 10);       // off-peak
    AddDay(0, 10, 200, 20, 2);   // peak, other adapter
    AddDay(0, 11, 1000, 100, 1, 2); // peak, other user
    AddDay(0, 12, 400, 40);      // ignored
    AddDay(400, 10, 9000, 900);  // outside every period
    const struct
    {
        // Codes outside the known ones, such as traffic 3, hours 2 or kind 7, must count nothing
        // instead of falling back to another choice.
        quint8 kind, hours, traffic;
        quint64 onPeak, offPeak;
    } cases[] = {
        {0, 0, 0, 1430, 0}, {0, 0, 1, 1300, 0}, {0, 0, 2, 130, 0}, {0, 0, 3, 0, 0},
        {0, 1, 0, 1320, 110}, {0, 1, 1, 1200, 100}, {0, 1, 2, 120, 10}, {0, 2, 0, 0, 0},
        {1, 0, 0, 1430, 0}, {2, 1, 1, 1200, 100}, {7, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " hours " << int(c.hours) << " traffic "
                                        << int(c.traffic));
        TQuota &q = Set(c.kind, c.hours, c.traffic, 0, 1);
        quint64 on = 1, off = 1;
        q.GetUsed(on, off);
        EXPECT_EQ(on, c.onPeak);
        EXPECT_EQ(off, c.offPeak);
        // GetUsed has to release the database lock on every path, including those for unknown
        // codes.
        EXPECT_EQ(Database().LockDepth(), 0);
    }
}

TEST_F(QuotaTest, SlidingWindowReachesBackOverMidnight)
{
    // Every hour counts as peak so that only the window decides.
    TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    AddHoursAgo(0, 1, 0);
    AddHoursAgo(23, 10, 0);
    AddHoursAgo(29, 100, 0); // always an earlier calendar day than now
    AddHoursAgo(31, 1000, 0);
    const struct
    {
        // The row sizes are powers of ten, so a sum tells which rows were counted: 111 means ages
        // 0, 23 and 29 but not 31. The running hour is one of the window's hours, so a window of 1
        // still finds the newest row.
        qint32 window;
        quint64 used;
    } cases[] = {{24, 11}, {30, 111}, {48, 1111}, {1, 1}};
    for (const auto &c : cases) {
        Settings().SlidingWindowHours = c.window;
        TQuota &q = Set(3, 0, 1, 0, 1);
        quint64 on = 0, off = 0;
        q.GetUsed(on, off);
        EXPECT_EQ(on, c.used) << "last " << c.window << " hours";
    }
    // The quota still has kind 3 from the loop; only the window length, left at 1, needs setting
    // back.
    Settings().SlidingWindowHours = 24;
    EXPECT_EQ(Quota().GetPeriodText(), QStringLiteral("Last 24 hours"));
    EXPECT_EQ(Quota().GetKindText(), QStringLiteral("Last 24 hours"));
    EXPECT_TRUE(Quota().GetDescription().startsWith(QStringLiteral("Type: Last 24 hours, ")));
}

TEST_F(QuotaTest, StatusOfFlatAndPeakQuotas)
{
    Settings().Hidden->VolumeMult = 0;
    AddDay(0, 10, 5'000'000'000ull, 368'709'120ull); // 5 GiB in all, peak
    Set(2, 0, 0, 1, 10);
    QString text;
    // Reaching the threshold exactly counts, and the text is filled in whether or not it is
    // reached.
    for (const auto &[threshold, reached] : {std::pair{50, true}, {49, true}, {51, false}}) {
        Settings().QuotaNotifyThreshold = threshold;
        EXPECT_EQ(Quota().GetStatus(text), reached) << threshold;
        EXPECT_EQ(text, QStringLiteral("50%"));
    }

    // No peak allowance: peak is 100% used whatever happened.
    AddDay(0, 3, 1ull << 30, 0); // off-peak
    Set(2, 1, 0, 1, 0, 4);
    Settings().QuotaNotifyThreshold = 100;
    EXPECT_TRUE(Quota().GetStatus(text));
    EXPECT_EQ(text, QStringLiteral("100% peak / 25% off-peak"));
    Settings().QuotaNotifyThreshold = 101;
    EXPECT_FALSE(Quota().GetStatus(text));

    // Either side reaching the threshold is enough.
    Set(2, 1, 0, 1, 100, 1);
    // Peak is 5 of 100 GiB and off-peak 1 of 1 GiB, so only the off-peak side reaches 100.
    Settings().QuotaNotifyThreshold = 100;
    EXPECT_TRUE(Quota().GetStatus(text));
    EXPECT_EQ(text, QStringLiteral("5% peak / 100% off-peak"));
}

TEST_F(QuotaTest, DescriptionsAndPeriodTexts)
{
    TQuota &q = Set(0, 0, 0, 0, 500);
    EXPECT_EQ(q.GetDescription(), QStringLiteral("Type: Per Day, Hours: Flat rate, Traffic: All traffic, 500 MB"));
    EXPECT_EQ(q.GetPeriodText(), QStringLiteral("Today"));
    Set(1, 1, 2, 2, 10, 4000000000u);
    EXPECT_EQ(q.GetDescription(),
              QStringLiteral("Type: Per Week, Hours: On/Off-peak, Traffic: Uploads only, 10/4000000000 TB"));
    DayTime from, to;
    QString unused;
    // The week's dates depend on the day of the run, so they come from the settings, whose period
    // 2 must span the same days as the quota's Kind 1.
    Settings().GetPeriod(unused, 2, from, to);
    EXPECT_EQ(q.GetPeriodText(), from.format(QStringLiteral("mmm dd")) + QStringLiteral(" - ")
                                     + to.format(QStringLiteral("mmm dd")));
    Set(2, 0, 1, 1, 3);
    EXPECT_EQ(q.GetDescription(), QStringLiteral("Type: Per Month, Hours: Flat rate, Traffic: Downloads only, 3 GB"));
    // Values the dialogs never offer describe nothing.
    Set(9, 5, 5, 5, 1, 2);
    EXPECT_EQ(q.GetDescription(), QStringLiteral("Type: , Hours: , Traffic: , "));
    EXPECT_EQ(q.GetPeriodText(), QString());
    // A marker value shows that GetPeriod leaves its output untouched for an unknown kind.
    from = to = DayTime(123.0);
    q.GetPeriod(from, to);
    EXPECT_EQ(from, DayTime(123.0));
}

TEST_F(QuotaTest, TheSettingsHoldTheQuotaFields)
{
    // Values loaded before the quota exists are taken over...
    FreeQuota();
    Settings().QuotaFields().Kind = 2;
    Settings().QuotaFields().OnPeakAllowance = 3000000000u;
    EXPECT_EQ(Quota().Kind, 2);
    EXPECT_EQ(Quota().OnPeakAllowance, 3000000000u);
    // ...later changes are seen by the settings store, also after the quota goes.
    Quota().Unit = 1;
    EXPECT_EQ(Settings().QuotaFields().Unit, 1);
    FreeQuota();
    EXPECT_EQ(Settings().QuotaFields().Unit, 1);
    EXPECT_EQ(Settings().QuotaFields().Kind, 2);
    // Settings made anew hand their fields to the existing quota.
    Quota();
    FreeSettings();
    Settings().QuotaFields().Traffic = 2;
    EXPECT_EQ(Quota().Traffic, 2);
    // Kind was 2 under the old settings; 0 shows that the quota now uses the new fields as a
    // whole, not just the changed Traffic.
    EXPECT_EQ(Quota().Kind, 0);
}

} // namespace
