#include "engine/General.DayTime.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"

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

// The real clock is the local wall clock (the tests run in Europe/Berlin,
// never at UTC's time of day), as today is the local date.
TEST(DayTime, NowAndTodayAreLocalWallClockTime)
{
    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_NE(before.offsetFromUtc(), 0) << "the tests run with TZ=Europe/Berlin";
    const DayTime now = DayTime::now();
    const DayTime today = DayTime::today();
    const QDateTime after = QDateTime::currentDateTime();
    // The day count keeps milliseconds only up to its rounding.
    EXPECT_GE(now.toDateTime(), before.addMSecs(-1)) << now.toDateTime().toString(Qt::ISODateWithMs).toStdString();
    EXPECT_LE(now.toDateTime(), after.addMSecs(1)) << now.toDateTime().toString(Qt::ISODateWithMs).toStdString();
    EXPECT_TRUE(today.date() == before.date() || today.date() == after.date());
    EXPECT_DOUBLE_EQ(today.timePart(), 0.0);
}

TEST(DayTime, EncodeRejectsImpossibleValues)
{
    EXPECT_THROW(DayTime::encodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(DayTime::encodeDate(2024, 13, 1), EConvertError);
    EXPECT_THROW(DayTime::encodeTime(24, 0, 0), EConvertError);
    EXPECT_NO_THROW(DayTime::encodeDate(2024, 2, 29));
}

TEST(DayTime, DateMasks)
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

namespace {

// Sets the locale variables of the environment for one test, and puts the
// old values back.
class ScopedLocaleEnvironment
{
public:
    ScopedLocaleEnvironment(const char *all, const char *time, const char *lang)
    {
        const char *values[] = {all, time, lang};
        for (int i = 0; i < 3; ++i) {
            m_had[i] = qEnvironmentVariableIsSet(kNames[i]);
            m_old[i] = qgetenv(kNames[i]);
            if (values[i])
                qputenv(kNames[i], values[i]);
            else
                qunsetenv(kNames[i]);
        }
    }
    ~ScopedLocaleEnvironment()
    {
        for (int i = 0; i < 3; ++i) {
            if (m_had[i])
                qputenv(kNames[i], m_old[i]);
            else
                qunsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char *kNames[] = {"LC_ALL", "LC_TIME", "LANG"};
    bool m_had[3] = {};
    QByteArray m_old[3];
};

} // namespace

// Under the C locale, which has no names of its own, month and day names
// are the program's language, switched with it; the numbers around them
// stay as they are, and a caller's own locale is kept. The short date is
// then the program language's own (English keeps the C locale's
// "d MMM yyyy"), so every date takes one form.
TEST(DayTime, NamesFollowTheProgramLanguageUnderTheCLocale)
{
    const ScopedLocaleEnvironment environment(nullptr, nullptr, "C.UTF-8");
    TLanguageEx &lang = Lang();
    const QString before = lang.CurrentName();
    const QLocale system;
    QLocale::setDefault(QLocale::c());
    const DayTime t = DayTime::fromDateTime(QDate(2026, 12, 15), QTime(8, 4, 9));
    const struct
    {
        const char *language, *dayMonth, *weekday, *longMonth, *shortDate;
    } cases[] = {
        {"English", "15 Dec", "Tuesday", "December", "15 Dec 2026"},
        {"German", "15 Dez.", "Dienstag", "Dezember", "15.12.26"},
        {"French", "15 déc.", "mardi", "décembre", "15/12/2026"},
        {"Russian", "15 дек.", "вторник", "декабря", "15.12.2026"},
        {"Chinese (Simplified)", "15 12月", "星期二", "十二月", "2026/12/15"},
        {"Japanese", "15 12月", "火曜日", "12月", "2026/12/15"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        lang.SetLanguage(QString::fromUtf8(c.language));
        EXPECT_EQ(t.format(QStringLiteral("dd mmm")), QString::fromUtf8(c.dayMonth));
        EXPECT_EQ(t.format(QStringLiteral("dddd")), QString::fromUtf8(c.weekday));
        EXPECT_EQ(formatDateTimeMask(QStringLiteral("mmmm"), t.toDateTime()), QString::fromUtf8(c.longMonth));
        EXPECT_EQ(DateText(t.date()), QString::fromUtf8(c.shortDate));
        EXPECT_EQ(t.format(QStringLiteral("ddddd")), QString::fromUtf8(c.shortDate));
        EXPECT_EQ(t.format(QStringLiteral("yyyy-mm-dd hh:nn:ss")), QStringLiteral("2026-12-15 08:04:09"));
        EXPECT_EQ(t.format(QStringLiteral("mmm"), QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("Dec"));
    }
    QLocale::setDefault(system);
    lang.SetLanguage(before);
}

// Month and day names are the user's locale's (LC_ALL, else LC_TIME, else
// LANG), whatever the program's language.
TEST(DayTime, NamesAreTheUsersLocales)
{
    TLanguageEx &lang = Lang();
    const QString before = lang.CurrentName();
    const QLocale system;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const DayTime t = DayTime::fromDateTime(QDate(2026, 12, 15), QTime(8, 4, 9));
    const struct
    {
        const char *all, *time, *lang, *language, *longMonth, *weekday;
    } cases[] = {
        {nullptr, "de_DE.UTF-8", "en_US.UTF-8", "French", "Dezember", "Dienstag"},
        {nullptr, nullptr, "fr_FR.UTF-8", "German", "décembre", "mardi"},
        {"ru_RU.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "German", "декабря", "вторник"},
        {nullptr, "de_AT.UTF-8@euro", nullptr, "English", "Dezember", "Dienstag"},
        {nullptr, "C", "fr_FR.UTF-8", "German", "Dezember", "Dienstag"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.time ? c.time : "-") + " / " + c.language);
        const ScopedLocaleEnvironment environment(c.all, c.time, c.lang);
        lang.SetLanguage(QString::fromUtf8(c.language));
        EXPECT_EQ(formatDateTimeMask(QStringLiteral("mmmm"), t.toDateTime()), QString::fromUtf8(c.longMonth));
        EXPECT_EQ(t.format(QStringLiteral("dddd")), QString::fromUtf8(c.weekday));
        // The system's short date has no names: its numbers stay.
        EXPECT_EQ(DateText(t.date()), QStringLiteral("12/15/26"));
    }
    QLocale::setDefault(system);
    lang.SetLanguage(before);
}
