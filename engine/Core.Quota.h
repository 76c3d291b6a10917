#pragma once
// The traffic quota: an allowance per day, week, month or for the last N
// hours, flat or split into peak and off-peak, over all traffic, downloads or
// uploads. Answers from the recorded usage how much is used, whether the
// warning threshold is reached, and how to describe the quota in words.
#include "engine/Core.Settings.h"

#include <QString>

namespace flowtally {

class TQuota : public TQuotaFields
{
public:
    // Fields (from TQuotaFields): Kind 0 day, 1 week, 2 month, 3 last N
    // hours; Hours 0 flat rate, 1 on/off-peak; Traffic 0 all, 1 downloads,
    // 2 uploads; Unit 0 MB, 1 GB, 2 TB; OnPeakAllowance (the one allowance of
    // a flat rate) and OffPeakAllowance in Unit.

    // Both allowances in bytes; a product beyond 64 bits gives the largest value.
    void GetAllowances(quint64 &OnPeak, quint64 &OffPeak) const;
    // Bounds of the current quota period (kinds 0 and 3: today); other kinds
    // leave them untouched.
    void GetPeriod(DayTime &From, DayTime &To) const;
    // Bytes used in the period; raises ESQLiteException.
    void GetUsed(quint64 &OnPeak, quint64 &OffPeak) const;
    // The used percentages as text ("42%" or "42% peak / 7% off-peak") and
    // whether QuotaNotifyThreshold is reached. A zero allowance is 100% used.
    bool GetStatus(QString &Text) const;

    QString GetPeriodText() const;
    QString GetDescription() const;
    QString GetKindText() const;
    QString GetHoursText() const;
    QString GetTrafficText() const;
    QString GetUnitText() const;
    QString GetSlidingWindowText() const;

    // Percent of Allowance that Used is, rounded half to even; 100 for a zero
    // allowance, the largest 32-bit value when it does not fit.
    static qint32 UsedPercent(quint64 Used, quint64 Allowance);
};

// The program's quota, created on first use. The settings load and save its
// fields (they are pointed at this object; values loaded before are kept).
TQuota &Quota();
// Frees it and gives the settings their own fields back (program end; tests).
void FreeQuota();

} // namespace flowtally
