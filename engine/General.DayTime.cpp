/*
 * Converts between Qt dates and a double that counts days from 1899-12-30, and writes dates
 * through a mask. Building a value joins whole days and a fraction of a day; reading it splits the
 * two again by truncating toward zero, before the epoch as after it. Formatting first turns the
 * value into a QDateTime, and the shorter overloads of formatDateTimeMask end in the one with two
 * locales, which walks the mask. The helpers at the top that pick the locale serve DateText,
 * DateTimeText and the mask alike.
 */
#include "engine/General.DayTime.h"

#include "engine/General.Exception.h"
#include "engine/General.Lang.h"

#include <QRegularExpression>

#include <cmath>

namespace flowtally {

namespace {

// 1899-12-30 as a constant: a QDate made at start-up could be used by another
// file's start-up values before it exists.
constexpr QDate kEpoch = QDate::fromJulianDay(2415019);
constexpr double kMsecPerDay = 86400000.0;

double combine(double days, double fraction)
{
    // Before the epoch the time of day is subtracted: -1.25 is 1899-12-29 06:00.
    return days < 0 ? days - fraction : days + fraction;
}

// The locale's time with seconds and without a time zone (Qt's long format
// names the zone, which the long time of a date mask never shows).
QString longTimeText(const QTime &time, const QLocale &locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    // The zone letters go together with the blanks around them and one blank takes their place, so
    // that a zone in the middle does not glue its neighbours together. trimmed() removes that
    // blank at either end.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    format.replace(zone, QStringLiteral(" "));
    return locale.toString(time, format.trimmed());
}

// Whether a Qt date pattern writes a month or day name.
bool namesIn(const QString &pattern)
{
    // "MMM" is also found inside "MMMM" and "ddd" inside "dddd", so short and long names are both
    // covered.
    return pattern.contains(QLatin1String("MMM")) || pattern.contains(QLatin1String("ddd"));
}

// The locale whose dates are shown: the system's; where the system has none
// (the C locale) and the program speaks another language than English, that
// language's locale, so that a date reads in one locale's own order.
QLocale dateLocale(const QLocale &locale, const QLocale &names)
{
    if (locale.language() == QLocale::C && names.language() != QLocale::C && names.language() != QLocale::English)
        return names;
    return locale;
}

// The locale's short date; where it has month or day names (the C locale's
// "d MMM yyyy"), they are taken from names.
QString shortDateText(const QDate &date, const QLocale &locale, const QLocale &names)
{
    const QLocale own = dateLocale(locale, names);
    const QString pattern = own.dateFormat(QLocale::ShortFormat);
    return namesIn(pattern) ? names.toString(date, pattern) : own.toString(date, QLocale::ShortFormat);
}

} // namespace

QLocale DateFormatLocale()
{
    return dateLocale(QLocale(), DateNamesLocale());
}

QString DateText(const QDate &date)
{
    return shortDateText(date, QLocale(), DateNamesLocale());
}

QString DateTimeText(const QDateTime &value)
{
    const QLocale names = DateNamesLocale();
    const QLocale system = dateLocale(QLocale(), names);
    const QString pattern = system.dateTimeFormat(QLocale::ShortFormat);
    return namesIn(pattern) ? names.toString(value, pattern) : system.toString(value, QLocale::ShortFormat);
}

DayTime DayTime::fromDate(const QDate &date)
{
    // An invalid date becomes 0, the value that 1899-12-30 has too.
    return date.isValid() ? DayTime(static_cast<double>(kEpoch.daysTo(date))) : DayTime();
}

DayTime DayTime::fromTime(const QTime &time)
{
    return time.isValid() ? DayTime(time.msecsSinceStartOfDay() / kMsecPerDay) : DayTime();
}

DayTime DayTime::fromDateTime(const QDate &date, const QTime &time)
{
    // An invalid part counts as 0, so a date with an invalid time means midnight of that day.
    return DayTime(combine(fromDate(date).value(), fromTime(time).value()));
}

DayTime DayTime::fromDateTime(const QDateTime &dateTime)
{
    return fromDateTime(dateTime.date(), dateTime.time());
}

DayTime DayTime::encodeDate(int year, int month, int day)
{
    // QDate accepts years outside 1 to 9999, so the range needs a check of its own. 2023-02-29
    // passes that check and fails in isValid.
    if (year < 1 || year > 9999 || !QDate::isValid(year, month, day))
        throw EConvertError(QStringLiteral("Invalid argument to date encode"));
    return fromDate(QDate(year, month, day));
}

DayTime DayTime::encodeTime(int hour, int minute, int second, int msec)
{
    // QTime refuses hour 24 and second 60, so the resulting fraction stays below 1.
    if (!QTime::isValid(hour, minute, second, msec))
        throw EConvertError(QStringLiteral("Invalid argument to time encode"));
    return fromTime(QTime(hour, minute, second, msec));
}

DayTime DayTime::now()
{
    return fromDateTime(QDateTime::currentDateTime());
}

DayTime DayTime::today()
{
    return fromDate(QDate::currentDate());
}

double DayTime::datePart() const
{
    // Truncation goes toward zero: -1.25 gives -1, which is 1899-12-29. Rounding down would give
    // -2 and name the day before.
    return std::trunc(m_value);
}

double DayTime::timePart() const
{
    // The sign is dropped, so 1.25 and -1.25 are both 06:00. Between -1 and 1 the day is 0 either
    // way: -0.25 and 0.25 read as the same moment.
    return std::fabs(m_value - std::trunc(m_value));
}

QDate DayTime::date() const
{
    return kEpoch.addDays(static_cast<qint64>(datePart()));
}

QTime DayTime::time() const
{
    auto ms = static_cast<qint64>(std::llround(timePart() * kMsecPerDay));
    // Rounding can reach a full day, which is no valid time of day. This function has no date to
    // carry into, so it stops at 23:59:59.999, while toDateTime() moves on to midnight of the next
    // day for a value after the epoch.
    if (ms >= 86400000)
        ms = 86399999;
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
}

QDateTime DayTime::toDateTime() const
{
    // Rounding the fraction to milliseconds may carry into the next day.
    auto ms = static_cast<qint64>(std::llround(timePart() * kMsecPerDay));
    QDate d = date();
    if (ms >= 86400000) {
        ms -= 86400000;
        d = d.addDays(m_value < 0 ? -1 : 1);
    }
    return QDateTime(d, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

QString DayTime::format(const QString &mask) const
{
    return formatDateTimeMask(mask, toDateTime());
}

QString DayTime::format(const QString &mask, const QLocale &locale) const
{
    return formatDateTimeMask(mask, toDateTime(), locale);
}

QString formatDateTimeMask(const QString &mask, const QDateTime &value)
{
    return formatDateTimeMask(mask, value, QLocale(), DateNamesLocale());
}

QString formatDateTimeMask(const QString &mask, const QDateTime &value, const QLocale &locale)
{
    return formatDateTimeMask(mask, value, locale, locale);
}

// The mask is read in runs of one letter, case ignored, and each branch moves i past what it has
// used. The length of a run picks the form: for 2024, "yy" gives 24 and "yyyy" gives 2024.
QString formatDateTimeMask(const QString &mask, const QDateTime &value, const QLocale &locale, const QLocale &names)
{
    const QDate date = value.date();
    const QTime time = value.time();
    QString out;
    const int n = mask.size();
    bool lastWasHour = false; // "m" right after an hour means minutes

    auto countRun = [&](int i) {
        const QChar c = mask.at(i).toLower();
        int j = i;
        while (j < n && mask.at(j).toLower() == c)
            ++j;
        return j - i;
    };
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };

    for (int i = 0; i < n;) {
        const QChar ch = mask.at(i);
        const QChar lc = ch.toLower();
        // Either quote can delimit, so the other kind may stand inside. Without a closing quote
        // the rest of the mask is text. The continue skips the reset at the end of the loop, so in
        // hh"h"mm the "mm" still means minutes.
        if (ch == QLatin1Char('"') || ch == QLatin1Char('\'')) {
            int j = i + 1;
            while (j < n && mask.at(j) != ch)
                out += mask.at(j++);
            i = j + 1;
            continue;
        }
        // These markers mix letters, so they are compared as whole words before any run is
        // counted. "am/pm" and "a/p" give fixed English text, "ampm" the locale's. Another "a" is
        // written as it stands.
        if (lc == QLatin1Char('a')) {
            const QString rest = mask.mid(i);
            const bool pm = time.hour() >= 12;
            if (rest.startsWith(QLatin1String("am/pm"), Qt::CaseInsensitive)) {
                out += pm ? QStringLiteral("pm") : QStringLiteral("am");
                i += 5;
            } else if (rest.startsWith(QLatin1String("a/p"), Qt::CaseInsensitive)) {
                out += pm ? QStringLiteral("p") : QStringLiteral("a");
                i += 3;
            } else if (rest.startsWith(QLatin1String("ampm"), Qt::CaseInsensitive)) {
                out += pm ? locale.pmText() : locale.amText();
                i += 4;
            } else {
                out += ch;
                ++i;
            }
            continue;
        }
        const int run = countRun(i);
        if (lc == QLatin1Char('y')) {
            out += run <= 2 ? two(date.year() % 100) : QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
            i += run;
        } else if (lc == QLatin1Char('m')) {
            // In "hh:mm" the colon leaves lastWasHour set and "mm" gives minutes; in "yyyy-mm" it
            // gives the month. Three or more letters mean a month name even after an hour.
            if (lastWasHour && run <= 2) {
                out += run == 1 ? QString::number(time.minute()) : two(time.minute());
            } else if (run == 1) {
                out += QString::number(date.month());
            } else if (run == 2) {
                out += two(date.month());
            } else if (run == 3) {
                out += names.monthName(date.month(), QLocale::ShortFormat);
            } else {
                out += names.monthName(date.month(), QLocale::LongFormat);
            }
            i += run;
            // The hour is used up here, so a further "m" run is a month again.
            lastWasHour = false;
            continue;
        } else if (lc == QLatin1Char('d')) {
            if (run == 1)
                out += QString::number(date.day());
            else if (run == 2)
                out += two(date.day());
            else if (run == 3)
                out += names.dayName(date.dayOfWeek(), QLocale::ShortFormat);
            else if (run == 4)
                out += names.dayName(date.dayOfWeek(), QLocale::LongFormat);
            else if (run == 5)
                out += shortDateText(date, locale, names);
            else
                out += names.toString(date, QLocale::LongFormat);
            i += run;
        } else if (lc == QLatin1Char('h')) {
            out += run == 1 ? QString::number(time.hour()) : two(time.hour());
            i += run;
            lastWasHour = true;
            continue;
        } else if (lc == QLatin1Char('n')) {
            out += run == 1 ? QString::number(time.minute()) : two(time.minute());
            i += run;
        } else if (lc == QLatin1Char('s')) {
            out += run == 1 ? QString::number(time.second()) : two(time.second());
            i += run;
        } else if (lc == QLatin1Char('z')) {
            out += run >= 3 ? QStringLiteral("%1").arg(time.msec(), 3, 10, QLatin1Char('0'))
                            : QString::number(time.msec());
            i += run;
        } else if (lc == QLatin1Char('t')) {
            out += run == 1 ? locale.toString(time, QLocale::ShortFormat) : longTimeText(time, locale);
            i += run;
        } else if (lc == QLatin1Char('c')) {
            // At exactly midnight the time is left out and the date stands alone.
            out += shortDateText(date, locale, names);
            if (time.msecsSinceStartOfDay() != 0)
                out += QLatin1Char(' ') + longTimeText(time, locale);
            i += run;
        } else if (ch == QLatin1Char('/')) {
            // The slash stands for the date separator: a dot when the locale's short date contains
            // one, else a slash, also for locales that write hyphens.
            out += locale.dateFormat(QLocale::ShortFormat).contains(QLatin1Char('.')) ? QLatin1Char('.') : QLatin1Char('/');
            ++i;
        } else {
            out += ch;
            ++i;
        }
        // Anything other than whitespace or separators between an hour and "m"
        // ends the hour context.
        if (!(ch == QLatin1Char(':') || ch.isSpace()))
            lastWasHour = false;
    }
    return out;
}

} // namespace flowtally
