#pragma once
// The usage frame of the period tabs: rows are periods added by the window,
// newest first; a period expands into its days and a day into its hours,
// read from USAGE_WITH_STATUS under the window's filter. "Applications"
// hands the selected period to the window.
#include "reporting/GUI.UsageFrame.h"

namespace flowtally {

class TfmGeneralUsageFrame : public TfmUsageFrame
{
    Q_OBJECT
public:
    explicit TfmGeneralUsageFrame(QWidget *Owner = nullptr);

    void EndLoad() override;

    // The period of the selected row, set by the window.
    std::function<void(DayTime DateFrom, DayTime DateTo)> OnProcessInfo;

    QAction *acProcessInfo;
    QAction *pmiProcessInfo;

    void acProcessInfoUpdate();
    void acProcessInfoExecute();

protected:
    int CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const override;
    bool CanExpand() const override { return true; }
    void LoadDays(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List) override;
    void LoadHours(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List) override;
    void UpdateActions() override { acProcessInfoUpdate(); }
};

} // namespace flowtally
