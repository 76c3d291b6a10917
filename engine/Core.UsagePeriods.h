#pragma once
// The usage of the periods the settings define: today, this week, this month
// and this year (where a week and a month begin is a setting), and the
// sliding window of the last hours. Each reads the settings at the call and
// then asks the database for the days in between (see TFlowtallyDB::GetUsage
// for the lock, the filters and the errors).
#include "engine/Core.Database.h"

namespace flowtally {

void GetUsageToday(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                   const QString &UserName, const QString &AdapterName);
void GetUsageThisWeek(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                      const QString &UserName, const QString &AdapterName);
void GetUsageThisMonth(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                       const QString &UserName, const QString &AdapterName);
void GetUsageThisYear(TFlowtallyDB &Db, TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                      const QString &UserName, const QString &AdapterName);
// Rows whose hour began 0 to SlidingWindowHours hours ago.
void GetUsageLastHours(TFlowtallyDB &Db, TUsageTotals &Totals, THourStatus HourFilter, const QString &UserName,
                       const QString &AdapterName);

} // namespace flowtally
