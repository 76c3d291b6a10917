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
    QStringList sql{
        QStringLiteral("SELECT DAY,"),
        QStringLiteral("SUM(DATA_IN) AS DATA_IN,"),
        QStringLiteral("SUM(DATA_OUT) AS DATA_OUT"),
        QStringLiteral("FROM USAGE_WITH_STATUS"),
        QStringLiteral("WHERE DAY BETWEEN :DAY_LO AND :DAY_HI"),
    };
    const TStatusFilter filter = BuildStatusFilter(sql);
    sql << QStringLiteral("GROUP BY DAY") << QStringLiteral("ORDER BY DAY DESC");
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    db.Prepare(sql.join(QStringLiteral("\r\n")));
    TQueryScope query(db);
    db.BindDateByName(QStringLiteral("DAY_LO"), DateFrom);
    db.BindDateByName(QStringLiteral("DAY_HI"), DateTo);
    filter.Bind(db);
    ReadDayRows(db, [](const QString &Caption) { return std::make_unique<TTableData>(Caption); }, List);
    query.Close();
}

void TfmGeneralUsageFrame::LoadHours(DayTime DateFrom, DayTime DateTo, const TTableData &, TItemList &List)
{
    QStringList sql{
        QStringLiteral("SELECT HOUR,"),
        QStringLiteral("SUM(DATA_IN) AS DATA_IN,"),
        QStringLiteral("SUM(DATA_OUT) AS DATA_OUT"),
        QStringLiteral("FROM USAGE_WITH_STATUS"),
        QStringLiteral("WHERE DAY = :DAY"),
    };
    const TStatusFilter filter = BuildStatusFilter(sql);
    // One row per hour, whatever adapters, users and paths recorded it.
    sql << QStringLiteral("GROUP BY HOUR") << QStringLiteral("ORDER BY HOUR DESC");
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    db.Prepare(sql.join(QStringLiteral("\r\n")));
    TQueryScope query(db);
    db.BindDateByName(QStringLiteral("DAY"), DateFrom);
    filter.Bind(db);
    ReadHourRows(db, DateFrom, DateTo, [](const QString &Caption) { return std::make_unique<TTableData>(Caption); },
                 List);
    query.Close();
}

int TfmGeneralUsageFrame::CompareRows(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column)
{
    if (Column != 0)
        return TfmUsageFrame::CompareRows(Node1, Node2, Column);
    const TTreeUsageItem *a = GetItem(Node1);
    const TTreeUsageItem *b = GetItem(Node2);
    if (!a || !b)
        return 0;
    const double x = a->Totals.DayLo.value();
    const double y = b->Totals.DayLo.value();
    return x == y ? 0 : x > y ? 1 : -1;
}

void TfmGeneralUsageFrame::EndLoad()
{
    stUsage->SortTree(0, sdDescending, true);
    if (Chart)
        Chart->Reverse();
    TfmUsageFrame::EndLoad();
}

void TfmGeneralUsageFrame::acProcessInfoUpdate()
{
    acProcessInfo->setVisible(Settings().TrackMode == 1);
    const TTreeUsageItem *item = GetItem(FirstSelectedRow());
    acProcessInfo->setEnabled(stUsage->GetSelectionCount() == 1 && OnProcessInfo && item && !item->IsTotal);
}

void TfmGeneralUsageFrame::acProcessInfoExecute()
{
    const TTreeUsageItem *item = GetItem(FirstSelectedRow());
    if (item && OnProcessInfo)
        OnProcessInfo(item->Totals.PeriodFrom, item->Totals.PeriodTo);
}

} // namespace flowtally
