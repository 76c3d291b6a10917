/*
 * Supplies day and hour rows through one shared query helper and sorts the list newest first when
 * a load ends. The Applications action hands the first selected row's period to OnProcessInfo; its
 * update method decides when it is visible and enabled, and its execute method tests the row and
 * the callback again.
 */
#include "reporting/GUI.GeneralUsageFrame.h"

#include "display/GUI.Dialogs.h"
#include "engine/Core.Settings.h"
#include "reporting/GUI.UsageChart.h"

#include <QAction>
#include <QMenu>

namespace flowtally {

TfmGeneralUsageFrame::TfmGeneralUsageFrame(QWidget *Owner) : TfmUsageFrame(Owner)
{
    acProcessInfo = new QAction(QStringLiteral("Applications"), this);
    acProcessInfo->setObjectName(QStringLiteral("acProcessInfo"));
    connect(acProcessInfo, &QAction::triggered, this, [this] { RunGuarded([this] { acProcessInfoExecute(); }); });
    pmUsage->addAction(acProcessInfo);
    pmiProcessInfo = acProcessInfo;
}

void TfmGeneralUsageFrame::LoadDays(DayTime DateFrom, DayTime DateTo, const TTableData &, TItemList &List)
{
    QueryRows(false, QStringLiteral("USAGE_WITH_STATUS"), QString(), DateFrom, DateTo, nullptr,
              [](const QString &Caption) { return std::make_unique<TTableData>(Caption); }, List);
}

void TfmGeneralUsageFrame::LoadHours(DayTime DateFrom, DayTime DateTo, const TTableData &, TItemList &List)
{
    QueryRows(true, QStringLiteral("USAGE_WITH_STATUS"), QString(), DateFrom, DateTo, nullptr,
              [](const QString &Caption) { return std::make_unique<TTableData>(Caption); }, List);
}

int TfmGeneralUsageFrame::CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const
{
    // Compared by first day and not by caption, so the order does not depend on how a period is
    // worded.
    return gui::CompareOrder(A.Totals.DayLo.value(), B.Totals.DayLo.value());
}

void TfmGeneralUsageFrame::EndLoad()
{
    // The sort reaches only the tree, so the chart, when there is one, is reversed separately.
    stUsage->SortTree(0, sdDescending, true);
    if (Chart)
        Chart->Reverse();
    TfmUsageFrame::EndLoad();
}

void TfmGeneralUsageFrame::acProcessInfoUpdate()
{
    acProcessInfo->setVisible(Settings().TrackMode == 1);
    const TTreeUsageItem *item = GetItem(FirstSelectedRow());
    // Only one row's period can be handed over, so a multiple selection disables the action, as
    // does the total row.
    acProcessInfo->setEnabled(stUsage->GetSelectionCount() == 1 && OnProcessInfo && item && !item->IsTotal);
}

void TfmGeneralUsageFrame::acProcessInfoExecute()
{
    const TTreeUsageItem *item = GetItem(FirstSelectedRow());
    if (item && OnProcessInfo)
        OnProcessInfo(item->Totals.PeriodFrom, item->Totals.PeriodTo);
}

} // namespace flowtally
