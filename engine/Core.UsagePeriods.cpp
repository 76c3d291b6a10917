/*
 * Turns a named period or a sliding window into a database query for usage totals. The four
 * calendar functions differ only in the period number they hand to GetPeriodUsage, which gets the
 * dates from the settings and passes them on; the sliding window skips that step.
 */
#include "engine/Core.UsagePeriods.h"

#include "engine/Core.Settings.h"

namespace flowtally {

namespace {

// The one path of the calendar functions. GetPeriod must come first, as it supplies the from and
// to that GetUsage needs.
void GetPeriodUsage(TFlowtallyDB &Db, quint8 Kind, TUsageTotals &Totals, QString &Caption,
                    THourStatus HourFilter, const QString &UserName, const QString &AdapterName)
{
    DayTime from;
    DayTime to;
    Settings().GetPeriod(Caption, Kind, from, to);
    Db.GetUsage(Totals, from, to, HourFilter, UserName, AdapterName);
}

} // namespace

void GetUsageToday(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                   const QString &UserName, const QString &AdapterName)
{
    // Kind is the settings' own numbering; the functions here use 0, 2, 3 and 4.
    GetPeriodUsage(Db, 0, Totals, Caption, HourFilter, UserName, AdapterName);
}

void GetUsageThisWeek(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                      const QString &UserName, const QString &AdapterName)
{
    GetPeriodUsage(Db, 2, Totals, Caption, HourFilter, UserName, AdapterName);
}

void GetUsageThisMonth(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                       const QString &UserName, const QString &AdapterName)
{
    GetPeriodUsage(Db, 3, Totals, Caption, HourFilter, UserName, AdapterName);
}

void GetUsageThisYear(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                      const QString &UserName, const QString &AdapterName)
{
    GetPeriodUsage(Db, 4, Totals, Caption, HourFilter, UserName, AdapterName);
}

void GetUsageLastHours(TFlowtallyDB &Db, TUsageTotals &Totals, THourStatus HourFilter, const QString &UserName,
                       const QString &AdapterName)
{
    // Hands over a number of hours instead of two dates, and so has no caption to fill.
    Db.GetUsageWithinHours(Totals, Settings().SlidingWindowHours, HourFilter, UserName, AdapterName);
}

} // namespace flowtally
