#pragma once
// The usage frame of the Computers tab: this computer and each LAN peer,
// with the total row; rows do not expand and keep the order they were added.
#include "reporting/GUI.UsageFrame.h"

namespace flowtally {

class TfmComputerUsageFrame : public TfmUsageFrame
{
    Q_OBJECT
public:
    using TfmUsageFrame::TfmUsageFrame;

protected:
    // By name the total row is greater than any computer.
    int CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const override;
    // Rows never expand, so nothing is read.
    void LoadDays(DayTime, DayTime, const TTableData &, TItemList &) override {}
    void LoadHours(DayTime, DayTime, const TTableData &, TItemList &) override {}
};

} // namespace flowtally
