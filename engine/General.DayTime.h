#pragma once
// Day-count time values: days since 1899-12-30 as a double, the time of day
// as the fraction. This is the form dates take in the database layer, the
// usage queries and the reports.
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

namespace flowtally {

class DayTime
{
public:
    constexpr DayTime() = default;
    constexpr explicit DayTime(double value) : m_value(value) {}

    static DayTime fromDate(const QDate &date);
    static DayTime fromTime(const QTime &time);
    static DayTime fromDateTime(const QDateTime &dateTime);
    static DayTime fromDateTime(const QDate &date, const QTime &time);
    // Raises EConvertError on an impossible date or time.
    static DayTime encodeDate(int year, int month, int day);
    static DayTime encodeTime(int hour, int minute, int second, int msec = 0);
    static DayTime now();
    static DayTime today();

    constexpr double value() const { return m_value; }
    // Whole days (the date part) and the time of day (fraction, always >= 0).
    double datePart() const;
    double timePart() const;
    DayTime dateOnly() const { return DayTime(datePart()); }
    int dayNumber() const { return static_cast<int>(datePart()); }

    QDate date() const;
    QTime time() const;
    QDateTime toDateTime() const;

    // Formats with a date mask, the form every date text of the program is
    // given in ("yyyy-mm-dd hh:nn:ss", "mmm dd", ...: "nn" the minutes, "m"
    // after an hour too, "ddddd" the short date, "tt" the long time, quoted
    // text as it stands): month and day names in the user's locale, else
    // the program's language (DateNamesLocale), the rest as the system
    // writes it.
    QString format(const QString &mask) const;
    // Everything as the given locale writes it.
    QString format(const QString &mask, const QLocale &locale) const;

    constexpr auto operator<=>(const DayTime &) const = default;

private:
    double m_value = 0.0;
};

// A date (with its time) in the system's short format; where that format
// writes month or day names, they are DateNamesLocale's.
QString DateText(const QDate &date);
QString DateTimeText(const QDateTime &value);
// The locale whose formats dates are written in: the system's; where the
// system has none (the C locale) and the program speaks another language
// than English, that language's, so that every date reads in one form.
QLocale DateFormatLocale();

// The date mask converter on its own, for callers that hold a QDateTime
// (names and the rest as DayTime::format).
QString formatDateTimeMask(const QString &mask, const QDateTime &value);
QString formatDateTimeMask(const QString &mask, const QDateTime &value, const QLocale &locale);
// Month and day names ("mmm", "mmmm", "ddd", "dddd", and the long date
// "dddddd") from names, everything else from locale.
QString formatDateTimeMask(const QString &mask, const QDateTime &value, const QLocale &locale, const QLocale &names);

} // namespace flowtally
