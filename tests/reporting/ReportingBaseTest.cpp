/*
 * Checks how typed report cells and the day formatter turn dates, times and integers into text.
 * CellWriter collects the strings that the typed cell calls pass down to WriteCell, answering
 * IsHumanReadable once with false and once with true. The results are compared with fixed forms or
 * with those of the default locale, and day 0 has to come out as an empty string.
 */
#include "engine/Reporting.Base.h"

#include "engine/Core.Formatter.h"
#include "engine/TempDatabase.h"

#include <gtest/gtest.h>

#include <limits>

using namespace flowtally;

namespace {

// Keeps the cells written, to check the typed cell operations.
class CellWriter : public TReportWriter
{
public:
    explicit CellWriter(bool human) : m_human(human) {}
    void BeginTable(const QString &, const QString &) override {}
    void EndTable() override {}
    void BeginRow() override {}
    void EndRow() override {}
    void BeginSummaryRow() override {}
    void EndSummaryRow() override {}
    void WriteHeader(const QStringList &) override {}
    // The typed cell calls end here, so cells holds their finished text in call order.
    void WriteCell(const QString &value) override { cells << value; }
    bool IsHumanReadable() override { return m_human; }

    QStringList cells;

private:
    bool m_human;
};

TEST(ReportWriter, TypedCellsFollowTheWriterKind)
{
    const DayTime value = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    const QLocale locale;

    CellWriter machine(false);
    machine.WriteDateCell(value);
    machine.WriteTimeCell(value);
    // Single-digit parts show the padding: 9, 5 and 1 must become 09:05:01.
    machine.WriteTimeCell(DayTime::fromDateTime(QDate(2024, 3, 5), QTime(9, 5, 1)));
    // Limits of the types: the largest uint64_t fits no signed type, so a detour through one would
    // change its digits.
    machine.WriteIntCell(std::numeric_limits<int32_t>::min());
    machine.WriteInt64Cell(-1234567890123LL);
    machine.WriteUIntCell(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(machine.cells, (QStringList{"2024-03-05", "14:07:09", "09:05:01", "-2147483648", "-1234567890123",
                                          "18446744073709551615"}));

    CellWriter human(true);
    human.WriteDateCell(value);
    human.WriteTimeCell(value);
    human.WriteIntCell(1234567);
    EXPECT_EQ(human.cells, (QStringList{locale.toString(QDate(2024, 3, 5), QLocale::ShortFormat),
                                        DayTime::encodeTime(14, 7, 9).format(QStringLiteral("tt"), locale), "1234567"}))
        << "locale forms for dates and times, numbers never grouped";
}

// Day 0 is what a stored day without a value reads as (no usage yet, after
// a reset): it names no date, never the day the count starts from.
TEST(ReportWriter, DayZeroNamesNoDate)
{
    for (bool relative : {false, true}) {
        EXPECT_EQ(Formatter().FormatDay(DayTime(), relative), QString()) << relative;
        EXPECT_EQ(Formatter().FormatDayTime(DayTime(), relative), QString()) << relative;
    }
    for (bool human : {false, true})
        EXPECT_EQ(TReportWriter::DateCellText(DayTime(), human), QString()) << human;
    // An early real date still gets its text, so the blank belongs to the zero value and not to
    // old dates as such.
    EXPECT_EQ(Formatter().FormatDay(DayTime::encodeDate(1899, 12, 31), false),
              QLocale().toString(QDate(1899, 12, 31), QLocale::ShortFormat));

    test::TempDatabase db;
    TUsageTotals totals;
    // Preset, so that the check sees the call clear the string rather than leave it alone.
    QString since = QStringLiteral("unset");
    Database().GetUsageAllTime(totals, since, THourStatus::hsIgnoreHour, {}, {});
    EXPECT_EQ(since, QString()) << "no first day without usage";
}

} // namespace
