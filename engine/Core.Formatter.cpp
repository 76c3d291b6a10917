/*
 * Turns byte counts, rates, seconds and days into display text. Volumes and rates first get a
 * unit, chosen by setting or by size; a small format string then carries the decimals and the
 * grouping mark, and FormatNumber reads that string back to round the value and append the unit.
 * Unit names and words such as "Today" are translated at each call, while separators and times
 * follow Qt's default locale. A value below the caller's minimum, or a day without a value, gives
 * an empty text.
 */
#include "engine/Core.Formatter.h"

#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"

#include <QLocale>

#include <cmath>

namespace flowtally {

namespace {

QString tr(const char *text)
{
    return Lang().Translate(QString::fromUtf8(text));
}

// Fills the "%d" placeholders of a (translated) format in order; "%%" is a
// percent sign. Nothing else in the text is interpreted.
QString formatInts(const QString &format, std::initializer_list<qint64> values)
{
    // A "%d" left over once the values run out is copied as it stands, so a translation with one
    // too many shows it instead of reading past the list. "%dh %dm" with 1 and 5 gives "1h 5m".
    QString out;
    auto next = values.begin();
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('%') && i + 1 < format.size()) {
            const QChar f = format.at(i + 1);
            if (f == QLatin1Char('d') && next != values.end()) {
                out += QString::number(*next++);
                ++i;
                continue;
            }
            if (f == QLatin1Char('%')) {
                out += c;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

double power(double base, int exponent)
{
    // Repeated multiplication stays exact for the powers used here, 10 to the 18th and 1024 to the
    // 4th included, as each fits a double without rounding.
    double r = 1;
    while (exponent-- > 0)
        r *= base;
    return r;
}

} // namespace

quint64 TFormatter::KiloSize() const
{
    // Only 0 (1024) and 1 (1000) are offered; anything else counts as 1024
    // rather than dividing by zero.
    return Settings().Hidden->VolumeMult == 1 ? 1000 : 1024;
}

// The "n" is a mark that FormatNumber looks for; the format never goes to a printf function.
QChar TFormatter::FloatFormatChar() const
{
    return Settings().Hidden->ThousandSeparator ? QLatin1Char('n') : QLatin1Char('f');
}

QString TFormatter::NumberFormat(double value) const
{
    // Zero decimals means that the size decides: 9.5 gets one decimal and 12.3 none. The test
    // comes before the rounding, so 9.96 shows as 10.0.
    const qint32 decimals = Settings().Hidden->NumberOfDecimals;
    if (decimals != 0)
        return QStringLiteral("%.") + QString::number(decimals) + FloatFormatChar() + QStringLiteral(" %s");
    if (value >= 10 || std::isnan(value))
        return QStringLiteral("%.0") + FloatFormatChar() + QStringLiteral(" %s");
    return QStringLiteral("%.1") + FloatFormatChar() + QStringLiteral(" %s");
}

QString TFormatter::FormatNumber(const QString &format, double value, const QString &unit) const
{
    // "%.<decimals><n|f> %s"
    const qsizetype dot = format.indexOf(QLatin1Char('.'));
    // Walks over the digits between the dot and the letter; in "%.12n %s" it stops on the "n",
    // with 12 decimals read.
    qsizetype end = dot + 1;
    while (end < format.size() && format.at(end).isDigit())
        ++end;
    const int decimals = std::clamp(format.mid(dot + 1, end - dot - 1).toInt(), 0, 18);
    const bool thousands = end < format.size() && format.at(end) == QLatin1Char('n');
    QLocale locale;
    locale.setNumberOptions(thousands ? QLocale::DefaultNumberOptions : QLocale::OmitGroupSeparator);
    // Ties go away from zero (2.5 KB shows as 3 KB at no decimals), the
    // rounding people expect of a written amount.
    const double scale = power(10, decimals);
    // 1.25 at one decimal becomes 12.5, then 13, then 1.3. From about 9e15 on, a double has no
    // room for the fraction that the scaling would round, so such a value goes through unchanged,
    // as infinity and NaN do.
    const double rounded = std::isfinite(value) && std::fabs(value) * scale < 9e15
                               ? std::round(value * scale) / scale
                               : value;
    // What follows the letter is kept, and only its "%s" is replaced by the unit.
    return locale.toString(rounded, 'f', decimals) + format.mid(end + 1).replace(QStringLiteral("%s"), unit);
}

QString TFormatter::InsertThousands(const QString &digits) const
{
    if (!Settings().Hidden->ThousandSeparator)
        return digits;
    const QString separator = QLocale().groupSeparator();
    QString out = digits;
    // Works from the right on text, so a 64-bit count keeps all its digits. For "1234567" n is 5
    // and then 2, giving "1234,567" and then "1,234,567"; "123" starts at 1 and stays whole.
    for (qsizetype n = out.size() - 2; n > 1; n -= 3)
        out.insert(n - 1, separator);
    return out;
}

QString TFormatter::FormatVolume(quint64 bytes, const QString &prefix, quint64 minValue) const
{
    // Below the minimum the prefix is dropped too, so the caller gets a wholly empty text.
    if (bytes < minValue)
        return QString();
    const double k = static_cast<double>(KiloSize());
    const double b = static_cast<double>(bytes);
    // A unit fixed by the settings has two decimals whatever NumberOfDecimals says; only the
    // automatic choice goes through NumberFormat.
    auto fixed = [this, b](double divisor, const char *unit) {
        return FormatNumber(QStringLiteral("%.2") + FloatFormatChar() + QStringLiteral(" %s"), b / divisor, tr(unit));
    };
    auto automatic = [this](double value, const char *unit) {
        return FormatNumber(NumberFormat(value), value, tr(unit));
    };
    // A plain byte count carries no unit name.
    const auto plain = [this, bytes] { return InsertThousands(QString::number(bytes)); };
    QString result;
    switch (Settings().VolumeUnit) {
    case 1: result = fixed(power(k, 3), "GB"); break;
    case 2: result = fixed(power(k, 2), "MB"); break;
    case 3: result = fixed(k, "KB"); break;
    case 4: result = plain(); break;
    case 5: result = fixed(power(k, 4), "TB"); break;
    // With a divisor of 1000, 1,047,000 bytes are still under 1,048,576 and so come out as 1047
    // KB, not as 1.0 MB.
    default:
        // Thresholds are powers of 1024 whatever the divisor is.
        if (bytes < (1ull << 10))
            result = plain();
        else if (bytes < (1ull << 20))
            result = automatic(b / k, "KB");
        else if (bytes < (1ull << 30))
            result = automatic(b / power(k, 2), "MB");
        else if (bytes < (1ull << 40))
            result = automatic(b / power(k, 3), "GB");
        else
            result = automatic(b / power(k, 4), "TB");
        break;
    }
    return prefix.isEmpty() ? result : prefix + QLatin1Char(' ') + result;
}

QString TFormatter::FormatRate(quint64 bytesPerSecond, const QString &prefix, quint64 minValue) const
{
    if (bytesPerSecond < minValue)
        return QString();
    // The minimum was compared in bytes; the change to bits comes only after it.
    const QString result =
        Settings().DisplayUnit == 0 ? FormatByteRate(bytesPerSecond) : FormatBitRate(bytesPerSecond * 8);
    return prefix.isEmpty() ? result : prefix + QLatin1Char(' ') + result;
}

QString TFormatter::FormatByteRate(quint64 bytesPerSecond) const
{
    const double v = static_cast<double>(bytesPerSecond);
    auto show = [this](double value, const char *unit) { return FormatNumber(NumberFormat(value), value, tr(unit)); };
    // Rates divide by 1024 here whatever KiloSize says: 1536 bytes a second are 1.5 KB. TB is
    // reached only by the automatic choice, and an unknown DisplayFormat gives an empty text.
    switch (Settings().DisplayFormat) {
    case 0:
        if (bytesPerSecond < (1ull << 20))
            return show(v / 1024, "KB");
        if (bytesPerSecond < (1ull << 30))
            return show(v / power(1024, 2), "MB");
        if (bytesPerSecond < (1ull << 40))
            return show(v / power(1024, 3), "GB");
        return show(v / power(1024, 4), "TB");
    case 1: return show(v / 1024, "KB");
    case 2: return show(v / power(1024, 2), "MB");
    case 3: return show(v / power(1024, 3), "GB");
    default: return QString();
    }
}

QString TFormatter::FormatBitRate(quint64 bitsPerSecond) const
{
    const double v = static_cast<double>(bitsPerSecond);
    auto show = [this](double value, const char *unit) { return FormatNumber(NumberFormat(value), value, tr(unit)); };
    // Bit units are decimal: 125,000 bytes a second arrive as 1,000,000 bits and show as 1.0 Mbit.
    // Gbit is the largest unit, so faster rates just get a longer number.
    switch (Settings().DisplayFormat) {
    case 0:
        if (bitsPerSecond < 1000000ull)
            return show(v / 1000, "Kbit");
        if (bitsPerSecond < 1000000000ull)
            return show(v / 1e6, "Mbit");
        return show(v / 1e9, "Gbit");
    case 1: return show(v / 1000, "Kbit");
    case 2: return show(v / 1e6, "Mbit");
    case 3: return show(v / 1e9, "Gbit");
    default: return QString();
    }
}

QString TFormatter::FormatDuration(qint32 seconds) const
{
    // Only the two largest parts are shown, and hours do not turn into days: 90,061 seconds give
    // "25h 1m", and 0 gives "0s".
    const qint32 h = seconds / 3600;
    const qint32 m = (seconds % 3600) / 60;
    const qint32 s = seconds % 60;
    if (h > 0)
        return formatInts(tr("%dh %dm"), {h, m});
    if (m > 0)
        return formatInts(tr("%dm %ds"), {m, s});
    return formatInts(tr("%ds"), {s});
}

QString TFormatter::FormatDay(DayTime day, bool relative) const
{
    // Day 0 is what a stored day without a value reads as: no date.
    if (day.value() == 0)
        return QString();
    // Whole day numbers are compared, and only today and the day before have words; a later day
    // gets its written date like an older one.
    if (relative) {
        const int today = DayTime::today().dayNumber();
        if (day.dayNumber() == today)
            return tr("Today");
        if (day.dayNumber() == today - 1)
            return tr("Yesterday");
    }
    return DateText(day.date());
}

QString TFormatter::FormatDayTime(DayTime moment, bool relative) const
{
    // Tested here as well as in FormatDay, as otherwise a moment without a value would show a lone
    // time.
    if (moment.value() == 0)
        return QString();
    return FormatDay(moment, relative) + QLatin1Char(' ') + QLocale().toString(moment.time(), QLocale::ShortFormat);
}

TFormatter &Formatter()
{
    // C++ makes the first creation of a local static safe between threads.
    static TFormatter formatter;
    return formatter;
}

} // namespace flowtally
