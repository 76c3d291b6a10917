/*
 * Checks how byte counts, transfer rates, durations and dates are turned into text. The result
 * depends on three pieces of shared state: the program's settings, the current language and Qt's
 * default locale. The fixture sets all three before a test and resets them afterwards, so tests
 * may change them freely. The larger tests walk a table whose rows hold the settings, the input
 * and the expected text, and write the settings just before each call to the formatter.
 */
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace flowtally;

namespace {

// The type is 64 bits wide because TiB is 2^40, which a 32-bit product could not hold.
constexpr quint64 KiB = 1024;
constexpr quint64 MiB = KiB * KiB;
constexpr quint64 GiB = MiB * KiB;
constexpr quint64 TiB = GiB * KiB;

// Settings as the Formatter reads them, in an English (United States) locale.
class FormatterTest : public ::testing::Test
{
protected:
    // Assigns the six settings that the tests below change, so no test depends on what another one
    // left behind.
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        Lang().SetLanguage("English");
        TSettings &s = Settings();
        s.VolumeUnit = 0;
        s.DisplayUnit = 1;
        s.DisplayFormat = 0;
        s.Hidden->ThousandSeparator = true;
        // With 0 the formatter picks the decimals by size: one below 10, none from 10 on. Other
        // values set a fixed number, as 2 gives "1.50 KB".
        s.Hidden->NumberOfDecimals = 0;
        s.Hidden->VolumeMult = 0;
    }
    void TearDown() override
    {
        FreeSettings();
        Lang().SetLanguage("English");
        // NumberFormatsAndThousands leaves the German locale as default, so the reset belongs here
        // and not in that test.
        QLocale::setDefault(QLocale::system());
    }
};

} // namespace

TEST_F(FormatterTest, Volumes)
{
    // In these rows unit 0 is automatic, 1 is GB, 2 MB, 3 KB, 4 plain bytes and 5 TB. The field
    // mult picks the divisor, 0 for 1024 and 1 for 1000: 1,000,000 bytes are below 1024^2 and stay
    // in KB, but are divided by 1000 and read "1,000 KB".
    const struct {
        int unit, mult, decimals;
        bool thousands;
        quint64 bytes;
        const char *text;
    } cases[] = {
        {0, 0, 0, true, 0, "0"},                   // below 1 KB: the digits alone
        {0, 0, 0, true, 430, "430"},
        {0, 0, 0, true, 1023, "1,023"},
        {0, 0, 0, false, 1023, "1023"},
        {0, 0, 0, true, 1536, "1.5 KB"},
        {0, 0, 0, true, 1280, "1.3 KB"},           // a tie goes away from zero
        {0, 0, 0, true, 10752, "11 KB"},           // 10.5: no decimals from 10 on
        {0, 0, 0, true, 1023 * KiB, "1,023 KB"},
        {0, 0, 0, false, 1023 * KiB, "1023 KB"},
        {0, 0, 0, true, 15 * MiB, "15 MB"},
        {0, 0, 0, true, 3 * GiB / 2, "1.5 GB"},
        {0, 0, 0, true, 2 * TiB, "2.0 TB"},
        {0, 0, 0, true, 5000 * TiB, "5,000 TB"},
        {0, 0, 2, true, 1536, "1.50 KB"},
        {0, 1, 0, true, 1000000, "1,000 KB"},      // threshold 1024^2, divisor 1000
        {0, 1, 0, true, 1048576, "1.0 MB"},
        {0, 7, 0, true, 1536, "1.5 KB"},           // an unknown divisor counts as 1024
        {1, 0, 0, true, GiB, "1.00 GB"},
        {1, 0, 3, true, GiB, "1.00 GB"},           // fixed units keep two decimals
        {2, 0, 0, true, 1500 * MiB, "1,500.00 MB"},
        {2, 0, 0, false, 1500 * MiB, "1500.00 MB"},
        {3, 0, 0, true, 512, "0.50 KB"},
        {3, 1, 0, true, 1000, "1.00 KB"},
        {4, 0, 0, true, 1234567, "1,234,567"},
        {5, 0, 0, true, TiB / 4, "0.25 TB"},
    };
    TSettings &s = Settings();
    for (const auto &c : cases) {
        // All four settings are written for each row, so the order of the rows doesn't matter.
        s.VolumeUnit = static_cast<quint8>(c.unit);
        s.Hidden->VolumeMult = static_cast<quint8>(c.mult);
        s.Hidden->NumberOfDecimals = c.decimals;
        s.Hidden->ThousandSeparator = c.thousands;
        EXPECT_EQ(Formatter().FormatVolume(c.bytes), c.text) << c.bytes << " unit " << c.unit;
    }
}

// The automatic unit changes exactly at each power of 1024, whichever the
// divisor is: one byte below stays in the smaller unit, the power and one
// above take the larger.
TEST_F(FormatterTest, VolumeUnitsChangeExactlyAtEachPowerOf1024)
{
    // The unit is chosen from the exact byte count before rounding. MiB - 1 is 1023.999 KB, which
    // rounds to "1,024 KB" and still does not move up to MB. With divisor 1000 the same count is
    // 1048.575 and reads "1,049 KB".
    const struct {
        int mult;
        quint64 bytes;
        const char *text;
    } cases[] = {
        {0, KiB - 1, "1,023"},     {0, KiB, "1.0 KB"},   {0, KiB + 1, "1.0 KB"},
        {0, MiB - 1, "1,024 KB"},  {0, MiB, "1.0 MB"},   {0, MiB + 1, "1.0 MB"},
        {0, GiB - 1, "1,024 MB"},  {0, GiB, "1.0 GB"},   {0, GiB + 1, "1.0 GB"},
        {0, TiB - 1, "1,024 GB"},  {0, TiB, "1.0 TB"},   {0, TiB + 1, "1.0 TB"},
        {1, KiB - 1, "1,023"},     {1, KiB, "1.0 KB"},   {1, KiB + 1, "1.0 KB"},
        {1, MiB - 1, "1,049 KB"},  {1, MiB, "1.0 MB"},   {1, MiB + 1, "1.0 MB"},
        {1, GiB - 1, "1,074 MB"},  {1, GiB, "1.1 GB"},   {1, GiB + 1, "1.1 GB"},
        {1, TiB - 1, "1,100 GB"},  {1, TiB, "1.1 TB"},   {1, TiB + 1, "1.1 TB"},
    };
    for (const auto &c : cases) {
        Settings().Hidden->VolumeMult = static_cast<quint8>(c.mult);
        EXPECT_EQ(Formatter().FormatVolume(c.bytes), c.text) << c.bytes << " divisor " << (c.mult ? 1000 : 1024);
    }
}

TEST_F(FormatterTest, PrefixAndMinimum)
{
    // A value equal to the minimum is shown, so 0 with minimum 0 gives "0". A value below it gives
    // an empty text, without even the prefix.
    EXPECT_EQ(Formatter().FormatVolume(0, "", 0), "0");
    EXPECT_EQ(Formatter().FormatVolume(5, "Used", 10), "");
    EXPECT_EQ(Formatter().FormatVolume(1536, "Used", 10), "Used 1.5 KB");
    // The minimum counts bytes also when the rate is shown in bits: 5 bytes are 40 bits, more than
    // 10, yet the text is empty.
    EXPECT_EQ(Formatter().FormatRate(5, "Down", 10), "");
    EXPECT_EQ(Formatter().FormatRate(125000, "Down", 10), "Down 1.0 Mbit");
}

TEST_F(FormatterTest, Rates)
{
    // Unit 1 shows bits in steps of 1000, unit 0 bytes in steps of 1024. 124,999 bytes are 999,992
    // bits, just short of a megabit, so they read "1,000 Kbit". Format 0 chooses the step itself,
    // starting at kilo even for 100 bytes; 1, 2 and 3 fix kilo, mega and giga. An unknown format
    // gives an empty text.
    const struct {
        int unit, format;
        quint64 bytesPerSecond;
        const char *text;
    } cases[] = {
        {1, 0, 125000, "1.0 Mbit"},        // 1,000,000 bits reach 1000^2
        {1, 0, 124999, "1,000 Kbit"},
        {1, 0, 100, "0.8 Kbit"},
        {1, 0, 125000000, "1.0 Gbit"},
        {1, 0, 125000000000ull, "1,000 Gbit"}, // no tera step for bits
        {1, 1, 125000, "1,000 Kbit"},
        {1, 3, 125000, "0.0 Gbit"},
        {0, 0, 500, "0.5 KB"},
        {0, 0, 1023, "1.0 KB"},
        {0, 0, 20 * MiB, "20 MB"},
        {0, 0, 3 * GiB, "3.0 GB"},
        {0, 0, 2 * TiB, "2.0 TB"},
        {0, 2, 20 * MiB, "20 MB"},
        {0, 1, 20 * MiB, "20,480 KB"},
        {0, 7, 20 * MiB, ""},
        {1, 7, 20 * MiB, ""},
    };
    TSettings &s = Settings();
    for (const auto &c : cases) {
        s.DisplayUnit = static_cast<quint8>(c.unit);
        s.DisplayFormat = static_cast<quint8>(c.format);
        EXPECT_EQ(Formatter().FormatRate(c.bytesPerSecond), c.text) << c.bytesPerSecond << " " << c.unit << "/" << c.format;
    }
    s.Hidden->VolumeMult = 1; // byte rates divide by 1024 whatever the volume divisor is
    s.DisplayUnit = 0;
    s.DisplayFormat = 1;
    EXPECT_EQ(Formatter().FormatByteRate(2048), "2.0 KB");
}

TEST_F(FormatterTest, NumberFormatsAndThousands)
{
    TSettings &s = Settings();
    // The change falls at 10: 9.95 still gets one decimal, 10.2 gets none. An ordered comparison
    // with NaN is false, and NaN is expected in the form without decimals.
    EXPECT_EQ(Formatter().NumberFormat(9.95), "%.1n %s");
    EXPECT_EQ(Formatter().NumberFormat(10.2), "%.0n %s");
    EXPECT_EQ(Formatter().NumberFormat(std::nan("")), "%.0n %s");
    s.Hidden->NumberOfDecimals = 3;
    s.Hidden->ThousandSeparator = false;
    // Switching the separator off turns the conversion from n to f, and a fixed number of decimals
    // replaces the choice by size.
    EXPECT_EQ(Formatter().NumberFormat(1), "%.3f %s");
    EXPECT_EQ(Formatter().FloatFormatChar(), 'f');
    EXPECT_EQ(Formatter().InsertThousands("1234567"), "1234567");
    s.Hidden->ThousandSeparator = true;
    EXPECT_EQ(Formatter().InsertThousands("1234567"), "1,234,567");
    // Groups are counted from the right, so exactly three digits must not get a leading comma.
    EXPECT_EQ(Formatter().InsertThousands("123"), "123");
    EXPECT_EQ(Formatter().InsertThousands("1234"), "1,234");
    EXPECT_EQ(Formatter().KiloSize(), 1024u);
    s.Hidden->VolumeMult = 1;
    EXPECT_EQ(Formatter().KiloSize(), 1000u);

    // The locale supplies decimal sign and separator while the language supplies the unit, so 1.5
    // reads "1,5" but keeps "KB". The settings changed above have to go back to their defaults
    // first.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    s.Hidden->NumberOfDecimals = 0;
    s.Hidden->VolumeMult = 0;
    EXPECT_EQ(Formatter().FormatVolume(1536), "1,5 KB");
    EXPECT_EQ(Formatter().FormatVolume(1023), "1.023");
}

TEST_F(FormatterTest, UnitsAreTranslated)
{
    Lang().SetLanguage("French");
    // The decimal point stays, because only the language changed and the locale is still that of
    // the United States.
    EXPECT_EQ(Formatter().FormatVolume(1536), "1.5 Ko");
    EXPECT_EQ(Formatter().FormatVolume(430), "430");
    Lang().SetLanguage("German");
    EXPECT_EQ(Formatter().FormatVolume(439), "439");
    Lang().SetLanguage("Russian");
    Settings().DisplayUnit = 1;
    EXPECT_EQ(Formatter().FormatRate(125000), "1.0 Мбит");
    // 3661 seconds are 1 hour, 1 minute and 1 second; from an hour on the seconds are dropped.
    EXPECT_EQ(Formatter().FormatDuration(3661), "1 ч 1 мин");
}

TEST_F(FormatterTest, DurationsAndDays)
{
    // Hours don't roll over into days: 90061 is 25 * 3600 + 61, which gives "25h 1m".
    const struct {
        qint32 seconds;
        const char *text;
    } cases[] = {{3599, "59m 59s"}, {3600, "1h 0m"}, {59, "59s"}, {0, "0s"}, {90061, "25h 1m"}};
    for (const auto &c : cases)
        EXPECT_EQ(Formatter().FormatDuration(c.seconds), c.text) << c.seconds;

    const DayTime today = DayTime::today();
    // The value counts in days, so 0.5 less is half a day earlier. The time of day must not keep
    // it from reading "Yesterday".
    const DayTime noonYesterday(today.value() - 0.5);
    EXPECT_EQ(Formatter().FormatDay(today, true), "Today");
    EXPECT_EQ(Formatter().FormatDay(noonYesterday, true), "Yesterday");
    // The expected text is built at run time, as today's date differs from run to run.
    EXPECT_EQ(Formatter().FormatDay(today, false), QLocale().toString(today.date(), QLocale::ShortFormat));
    const DayTime day = DayTime::fromDateTime(QDate(2024, 3, 6), QTime(14, 5));
    // Asking for relative names changes nothing for a day that is neither today nor yesterday. The
    // United States form puts the month first and turns 14:05 into 2:05 PM.
    EXPECT_EQ(Formatter().FormatDayTime(day, true), "3/6/24 2:05 PM");
}
