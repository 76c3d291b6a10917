#pragma once
// The frame behind every list of the usage report: a tree of usage rows
// (title, "Received", "Sent", "Total") with a bold total row, bars in the
// Received and Sent cells, rows that expand on demand into days and then
// hours, and a bar chart under a splitter. The owner fills it in one batch
// (Clear, AddPeriodRow/AddRow, EndLoad); the frame reads the database only
// when a row is expanded, through LoadDays and LoadHours of its descendants.
#include "display/GUI.CommonTree.h"
#include "engine/Core.Common.h"
#include "engine/Core.Database.h"
#include "engine/OSUtil.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QSplitter;

namespace flowtally {

class TImageList;
class TUsageChart;

// The payload of a row: its caption.
class TTableData
{
public:
    explicit TTableData(const QString &Name) : Name(Name) {}
    virtual ~TTableData() = default;
    QString Name;
    virtual QString ToString() const { return Name; }
};

// The owner's current filter, asked for by every query.
using TUsageFilterEvent = std::function<void(THourStatus &Hours, QString &UserName, QString &AdapterName)>;

class TfmUsageFrame : public QWidget
{
    Q_OBJECT
public:
    // One per tree node; owns its payload.
    class TTreeUsageItem
    {
    public:
        TTreeUsageItem(const TUsageTotals &Totals, std::unique_ptr<TTableData> Data, bool IsTotal)
            : Data(std::move(Data)), IsTotal(IsTotal), Totals(Totals)
        {
        }
        std::unique_ptr<TTableData> Data;
        bool IsTotal = false;
        TUsageTotals Totals;
        QString ToString() const { return Data ? Data->ToString() : QString(); }
    };
    using TItemList = std::vector<std::unique_ptr<TTreeUsageItem>>;

    // The filter lines a query carries and the values they bind.
    struct TStatusFilter
    {
        THourStatus Hours = THourStatus::hsIgnoreHour;
        QString UserName;
        QString AdapterName;
        void Bind(TSQLiteDB &Db) const;
    };

    explicit TfmUsageFrame(QWidget *Owner = nullptr);
    ~TfmUsageFrame() override;

    // Set up once by the owner: the title of column 0 and the filter.
    virtual void Initialize(const QString &Title, TUsageFilterEvent OnGetFilter);

    // The batch.
    void Clear();
    void AddPeriodRow(const QString &Name, const QString &ChartLabel, const TUsageTotals &Totals);
    // Takes Data over only when the row is added (some traffic).
    void AddRow(std::unique_ptr<TTableData> Data, const QString &ChartLabel, const TUsageTotals &Totals);
    virtual void EndLoad();

    // The total row's sums again from the counted root rows.
    void RecalcTotal();
    // Appends the hour-status, user and adapter lines; the names are bound
    // as :USER_NAME and :ADAPTER_NAME by the answer's Bind.
    TStatusFilter BuildStatusFilter(QStringList &SQL) const;
    void ShowChart(bool Visible);
    TTreeUsageItem *GetItem(PBranchlyNode Node) const;
    // The node of the total row: the first root row or the last row, when
    // that is the total row; null otherwise.
    PBranchlyNode FindTotalNode() const;

    uint64_t TotalIn = 0;
    uint64_t TotalOut = 0;
    TUsageFilterEvent OnGetFilter;
    TUsageChart *Chart = nullptr;

    gui::TBranchlyStringTree *stUsage;
    QSplitter *Splitter;
    QWidget *BottomPanel;
    TImageList *ImageList;
    QMenu *pmUsage;

protected:
    void changeEvent(QEvent *Event) override;
    virtual bool IsCounted(const TTableData &Data) const;
    // The order of two rows by the first column (the day, the program, the
    // computer); the byte columns are compared by the frame itself.
    virtual int CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const;
    virtual bool GetRowFontColor(const TTreeUsageItem &Item, TColor &Color) const;
    virtual bool HasBars(const TTableData &Data) const;
    virtual bool CanExpand() const;
    // One new item per day of DateFrom..DateTo, and per hour of the day
    // DateFrom, with traffic under the filter.
    virtual void LoadDays(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List) = 0;
    virtual void LoadHours(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List) = 0;
    virtual void RowDblClick() {}
    // Actions' states before the pop-up menu shows.
    virtual void UpdateActions() {}

    // The Day column's items of a day query, the hour items of an hour
    // query; MakeData gives each item its payload from its caption.
    using TDataFactory = std::function<std::unique_ptr<TTableData>(const QString &Caption)>;
    void ReadDayRows(TSQLiteDB &Db, const TDataFactory &MakeData, TItemList &List);
    void ReadHourRows(TSQLiteDB &Db, DayTime DateFrom, DayTime DateTo, const TDataFactory &MakeData,
                      TItemList &List);

    // The day rows of DateFrom..DateTo (Hours false) or the hour rows of the
    // day DateFrom (Hours true) from View under the filter, newest first;
    // Where adds conditions whose names BindMore binds.
    void QueryRows(bool Hours, const QString &View, const QString &Where, DayTime DateFrom, DayTime DateTo,
                   const std::function<void(TSQLiteDB &Db)> &BindMore, const TDataFactory &MakeData, TItemList &List);
    // Compares two rows by column: the first column through
    // CompareFirstColumn, the byte counts (1 in, 2 out, 3 both) here.
    int CompareRows(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column);
    PBranchlyNode FirstSelectedRow() const;
    // Captions compared with ASCII letters folded (other letters as they are).
    static int CompareCaptions(const QString &A, const QString &B);

private:
    // The row pictures (a bar chart, and the sum sign of the total row) in
    // the list's text colour.
    void MakeRowPictures();

    void AddTotalRow();
    void Expand(PBranchlyNode Node, bool &Allowed);
    void PaintCellBars(QPainter &Canvas, PBranchlyNode Node, TColumnIndex Column, const TBTRect &CellRect);
};

} // namespace flowtally
