#pragma once
// The quota window: the quota's terms in one line with the button that
// changes them, a drawing of how much of the allowance and of the period is
// used, and the reminder switch with its threshold.
#include "engine/General.DayTime.h"

#include <QImage>
#include <QString>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace flowtally {

class TQuota;

// The drawing of the quota's use: one bar per allowance (two for a
// peak/off-peak quota) and one for the period, each with its text.
class TQuotaInfo : public QWidget
{
    Q_OBJECT
public:
    // What one drawing shows, read from the quota by Gather.
    struct TValues
    {
        bool PeakMode = false; // peak/off-peak: two allowance bars
        int Kind = 0;          // the quota's kind (0 day, 1 week, 2 month, 3 last N hours)
        quint64 OnPeakAllowance = 0;
        quint64 OffPeakAllowance = 0;
        quint64 UsedOnPeak = 0;
        quint64 UsedOffPeak = 0;
        DayTime DateFrom;
        DayTime DateTo;
        DayTime Now;
        QString PeriodText; // the quota's own period text
    };

    explicit TQuotaInfo(QWidget *Owner = nullptr);

    TValues Values;

    // The values of Quota now (the used amounts from the database, which may
    // raise ESQLiteException).
    static TValues Gather(const TQuota &Quota, DayTime Now);

    // Day counts of the period bar.
    static void PeriodDays(DayTime DateFrom, DayTime DateTo, DayTime Now, int &TotalDays, int &DaysLeft,
                           int &DaysElapsed);
    // "<used> of <allowance> (<n>%)"; for a zero allowance "<used> (no
    // allowance set)".
    static QString UsedText(quint64 Used, quint64 Allowance);
    // The period text, with the days left for week and month quotas.
    static QString PeriodText(const TValues &V);

    // The drawing at Scale times Size (the widget's paint stretches it over
    // its client area).
    QImage Render(QSize Size, double Scale) const;

protected:
    void paintEvent(QPaintEvent *) override;
};

class TfmQuota : public QWidget
{
    Q_OBJECT
public:
    explicit TfmQuota(QWidget *Owner = nullptr);
    ~TfmQuota() override;

    QGroupBox *gbQuotaInfo;
    QWidget *fpSummary;
    QLabel *lbQuotaInfo;
    QPushButton *btSetup;
    QWidget *pnInfo;
    QWidget *fpControls;
    QCheckBox *cbQuotaNotify;
    QSpinBox *seThreshold;
    TQuotaInfo *Info;

    // The summary line and the drawing's values from the quota.
    void UpdateSummary();
    void btSetupClick();
};

} // namespace flowtally
