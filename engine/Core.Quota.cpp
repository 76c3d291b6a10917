/*
 * Measures the recorded traffic against an allowance and puts the result into words. GetStatus is
 * the main path: GetUsed sums the bytes of the current period, GetAllowances scales the configured
 * figures to bytes, and UsedPercent relates the two. The fields are shared with the settings
 * object, which holds a pointer to them. Quota therefore attaches that pointer whenever it finds
 * another one there, and FreeQuota detaches it before the object goes.
 */
#include "engine/Core.Quota.h"

#include "engine/Core.Database.h"
#include "engine/Core.UsagePeriods.h"
#include "engine/Core.Formatter.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <cmath>
#include <limits>

namespace flowtally {

namespace {

QString tr(const char *text)
{
    return Lang().Translate(QString::fromUtf8(text));
}

QString caption(quint8 value, std::initializer_list<const char *> texts)
{
    // A value past the end of the list gives an empty string instead of an out-of-range read.
    return value < texts.size() ? tr(texts.begin()[value]) : QString();
}

std::unique_ptr<TQuota> &instance()
{
    static std::unique_ptr<TQuota> quota;
    return quota;
}

} // namespace

void TQuota::GetAllowances(quint64 &OnPeak, quint64 &OffPeak) const
{
    // MB is K^2, GB K^3, TB K^4.
    const quint64 k = Formatter().KiloSize();
    quint64 factor = 1;
    // Unit 0 takes two rounds, unit 2 four. With a K of 1024, 5 GB is three rounds and 5 *
    // 1073741824 bytes.
    for (int i = 0; i < int(Unit) + 2; ++i)
        factor = SaturatingMul(factor, k);
    OnPeak = SaturatingMul(OnPeakAllowance, factor);
    OffPeak = SaturatingMul(OffPeakAllowance, factor);
}

void TQuota::GetPeriod(DayTime &From, DayTime &To) const
{
    quint8 periodKind = 0;
    // The settings number their periods differently: 1 is yesterday there, so week and month
    // become 2 and 3.
    switch (Kind) {
    case 0:
    case 3:
        periodKind = 0;
        break;
    case 1:
        periodKind = 2;
        break;
    case 2:
        periodKind = 3;
        break;
    default:
        // Leaves before the call below, which would clear both dates first.
        return;
    }
    QString unused;
    Settings().GetPeriod(unused, periodKind, From, To, DayTime());
}

void TQuota::GetUsed(quint64 &OnPeak, quint64 &OffPeak) const
{
    OnPeak = 0;
    OffPeak = 0;
    DayTime from;
    DayTime to;
    GetPeriod(from, to);
    TFlowtallyDB &db = Database();
    // Held until the return, so the peak and off-peak queries run under one lock.
    DBLocker lock(db);
    const auto used = [&](THourStatus filter) -> quint64 {
        TUsageTotals totals;
        // The sliding window is counted in hours, so the dates from GetPeriod play no part here.
        if (Kind == 3)
            GetUsageLastHours(db, totals, filter, QString(), QString());
        else
            db.GetUsage(totals, from, to, filter, QString(), QString());
        switch (Traffic) {
        case 0:
            return totals.DataIn + totals.DataOut;
        case 1:
            return totals.DataIn;
        case 2:
            return totals.DataOut;
        default:
            return 0;
        }
    };
    // A flat rate leaves OffPeak at 0; an unknown Hours value leaves both at 0.
    if (Hours == 0) {
        OnPeak = used(THourStatus::hsIgnoreHour); // every hour that is not ignored
    } else if (Hours == 1) {
        OnPeak = used(THourStatus::hsOnPeakHour);
        OffPeak = used(THourStatus::hsOffPeakHour);
    }
}

qint32 TQuota::UsedPercent(quint64 Used, quint64 Allowance)
{
    if (Allowance == 0)
        return 100;
    // Ties go to the even number in the default rounding mode: 1 of 8 is 12.5 and gives 12, 3 of 8
    // is 37.5 and gives 38.
    const double percent = std::nearbyint(double(Used) / double(Allowance) * 100.0);
    // The limit is tested before the cast, because converting a double outside the qint32 range is
    // undefined.
    return percent >= double(std::numeric_limits<qint32>::max()) ? std::numeric_limits<qint32>::max()
                                                                   : qint32(percent);
}

bool TQuota::GetStatus(QString &Text) const
{
    quint64 usedPeak = 0;
    quint64 usedOff = 0;
    GetUsed(usedPeak, usedOff);
    quint64 allowPeak = 0;
    quint64 allowOff = 0;
    GetAllowances(allowPeak, allowOff);
    const qint32 p = UsedPercent(usedPeak, allowPeak);
    const qint32 threshold = Settings().QuotaNotifyThreshold;
    if (Hours == 0) {
        Text = QStringLiteral("%1%").arg(p);
        // The rounded figure is compared: with a threshold of 75, a use of 74.6% already counts as
        // reached.
        return p >= threshold;
    }
    const qint32 o = UsedPercent(usedOff, allowOff);
    // One arg call with all four texts fills the places in a single pass, so a translation holding
    // a % sequence is not substituted again.
    Text = QStringLiteral("%1% %2 / %3% %4")
               .arg(QString::number(p), tr("peak"), QString::number(o), tr("off-peak"));
    // Either half alone is enough, so a zero off-peak allowance reaches any threshold up to 100.
    return p >= threshold || o >= threshold;
}

QString TQuota::GetPeriodText() const
{
    DayTime from;
    DayTime to;
    GetPeriod(from, to);
    switch (Kind) {
    case 0:
        return Formatter().FormatDay(from, true);
    case 1:
    case 2: {
        const QString mask = QStringLiteral("mmm dd");
        return from.format(mask) + QStringLiteral(" - ") + to.format(mask);
    }
    case 3:
        return GetSlidingWindowText();
    default:
        return QString();
    }
}

QString TQuota::GetDescription() const
{
    QString text = QStringLiteral("%1: %2, %3: %4, %5: %6, ")
                       .arg(tr("Type"), GetKindText(), tr("Hours"), GetHoursText(), tr("Traffic"), GetTrafficText());
    if (Hours == 0)
        text += QStringLiteral("%1 %2").arg(QString::number(OnPeakAllowance), GetUnitText());
    else if (Hours == 1)
        text += QStringLiteral("%1/%2 %3")
                    .arg(QString::number(OnPeakAllowance), QString::number(OffPeakAllowance), GetUnitText());
    return text;
}

QString TQuota::GetKindText() const
{
    // Kind 3 is handled apart because its text carries the configured number of hours.
    return Kind == 3 ? GetSlidingWindowText() : caption(Kind, {"Per Day", "Per Week", "Per Month"});
}

QString TQuota::GetHoursText() const
{
    return caption(Hours, {"Flat rate", "On/Off-peak"});
}

QString TQuota::GetTrafficText() const
{
    return caption(Traffic, {"All traffic", "Downloads only", "Uploads only"});
}

QString TQuota::GetUnitText() const
{
    return caption(Unit, {"MB", "GB", "TB"});
}

QString TQuota::GetSlidingWindowText() const
{
    // The number goes in after translation, so a translated text has to keep the %d.
    return tr("Last %d hours").replace(QStringLiteral("%d"), QString::number(Settings().SlidingWindowHours));
}

TQuota &Quota()
{
    std::unique_ptr<TQuota> &quota = instance();
    if (!quota)
        quota = std::make_unique<TQuota>();
    // The settings may have been created (and loaded) before the quota, or
    // anew since: take over what they hold and let them use ours.
    TSettings &settings = Settings();
    // Compares addresses, not values: they differ on first use and again once the settings object
    // has been recreated.
    if (&settings.QuotaFields() != quota.get()) {
        // Copy before attaching: afterwards QuotaFields refers to this object and the loaded
        // values would be out of reach.
        static_cast<TQuotaFields &>(*quota) = settings.QuotaFields();
        settings.SetQuotaFields(quota.get());
    }
    return *quota;
}

void FreeQuota()
{
    std::unique_ptr<TQuota> &quota = instance();
    if (!quota)
        return;
    TSettings &settings = Settings();
    if (&settings.QuotaFields() == quota.get()) {
        // The values are taken out first, then written into the settings' own fields once those
        // are active again.
        TQuotaFields kept = *quota;
        settings.SetQuotaFields(nullptr);
        settings.QuotaFields() = kept;
    }
    // Comes last, so the settings no longer point at the object when it is destroyed.
    quota.reset();
}

} // namespace flowtally
