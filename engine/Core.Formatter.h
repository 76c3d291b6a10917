#pragma once
// Byte counts, transfer rates, durations and days as display text, in the
// units, divisors, decimals and separators the settings ask for. No state of
// its own: every call reads the current settings and language.
#include "engine/General.DayTime.h"

#include <QString>

namespace flowtally {

class TFormatter
{
public:
    // The volume divisor: 1000 when VolumeMult is 1, else 1024.
    quint64 KiloSize() const;
    // "n" (with thousands separators) or "f".
    QChar FloatFormatChar() const;
    // The format for one number and one unit name, such as "%.1n %s".
    QString NumberFormat(double value) const;
    // Applies a format of the NumberFormat kind ("%.<decimals><n|f> %s").
    QString FormatNumber(const QString &format, double value, const QString &unit) const;
    // Digits with the locale's thousands separator every three places, when
    // ThousandSeparator is on.
    QString InsertThousands(const QString &digits) const;

    QString FormatVolume(quint64 bytes, const QString &prefix = QString(), quint64 minValue = 0) const;
    QString FormatRate(quint64 bytesPerSecond, const QString &prefix = QString(), quint64 minValue = 0) const;
    QString FormatByteRate(quint64 bytesPerSecond) const;
    QString FormatBitRate(quint64 bitsPerSecond) const;
    QString FormatDuration(qint32 seconds) const;
    QString FormatDay(DayTime day, bool relative) const;
    QString FormatDayTime(DayTime moment, bool relative) const;
};

// The program's formatter, created on first use.
TFormatter &Formatter();

} // namespace flowtally
