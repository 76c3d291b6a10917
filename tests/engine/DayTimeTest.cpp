#include "engine/General.DayTime.h"
#include "engine/General.Exception.h"

#include <gtest/gtest.h>

using namespace flowtally;

TEST(DayTime, DayCountRoundTrip)
{
    EXPECT_DOUBLE_EQ(DayTime::encodeDate(1899, 12, 30).value(), 0.0);
    EXPECT_DOUBLE_EQ(DayTime::encodeDate(1900, 1, 1).value(), 2.0);
    EXPECT_DOUBLE_EQ(DayTime::encodeDate(2024, 3, 5).value(), 45356.0);
    const DayTime t = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(13, 7, 9));
    EXPECT_EQ(t.toDateTime(), QDateTime(QDate(2024, 3, 5), QTime(13, 7, 9)));
    EXPECT_EQ(t.date(), QDate(2024, 3, 5));
    EXPECT_EQ(t.time(), QTime(13, 7, 9));
    // Before the epoch the time of day counts away from zero.
    const DayTime before(-1.25);
    EXPECT_EQ(before.date(), QDate(1899, 12, 29));
    EXPECT_EQ(before.time(), QTime(6, 0));
    EXPECT_DOUBLE_EQ(DayTime::fromDateTime(before.toDateTime()).value(), -1.25);
}

TEST(DayTime, EncodeRejectsImpossibleValues)
{
    EXPECT_THROW(DayTime::encodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(DayTime::encodeDate(2024, 13, 1), EConvertError);
    EXPECT_THROW(DayTime::encodeTime(24, 0, 0), EConvertError);
    EXPECT_NO_THROW(DayTime::encodeDate(2024, 2, 29));
}

TEST(DayTime, PascalMasks)
{
    const QLocale c(QLocale::English, QLocale::UnitedStates);
    const DayTime t = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(8, 4, 9, 7));
    struct Case { const char *mask; const char *text; };
    const Case cases[] = {
        {"yyyy-mm-dd hh:nn:ss", "2024-03-05 08:04:09"},
        {"mmm dd", "Mar 05"},
        {"mmmm d, yy", "March 5, 24"},
        {"hh:mm", "08:04"},          // m after an hour means minutes
        {"h:n:s.zzz", "8:4:9.007"},
        {"dddd", "Tuesday"},
        {"ddd", "Tue"},
        {"hh am/pm", "08 am"},
        {"'at' hh\"h\"", "at 08h"},
        {"tt", "8:04:09 AM"},        // the long time names no time zone
    };
    for (const auto &k : cases)
        EXPECT_EQ(t.format(QString::fromLatin1(k.mask), c), QString::fromLatin1(k.text)) << k.mask;
}
