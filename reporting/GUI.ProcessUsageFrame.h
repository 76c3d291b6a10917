#pragma once
// The usage frame of the Applications tab: one row per application (file
// name and description) with its icon; a row expands into days and a day
// into hours, read from PROCESS_USAGE_WITH_STATUS. Excluded applications are
// grey, have no bars and do not count toward the total; "Exclude
// Application" also rewrites the recorded hourly totals.
#include "reporting/GUI.UsageFrame.h"

namespace flowtally {

class TProcessIconCache;

class TProcessData : public TTableData
{
public:
    TProcessData(const QString &Name, const QString &FileName, const QString &FileBase, const QString &FileDesc,
                 bool Excluded, bool IsApplication)
        : TTableData(Name), FileName(FileName), FileBase(FileBase), FileDesc(FileDesc), Excluded(Excluded),
          IsApplication(IsApplication)
    {
    }
    QString FileName; // full path of the executable
    QString FileBase; // its file name part
    QString FileDesc; // its description
    bool Excluded = false;
    bool IsApplication = false; // a root row (not a day or hour)
};

class TfmProcessUsageFrame : public TfmUsageFrame
{
    Q_OBJECT
public:
    explicit TfmProcessUsageFrame(QWidget *Owner = nullptr);

    void Initialize(const QString &Title, TUsageFilterEvent OnGetFilter) override;

    QAction *acOpenLocation;
    QAction *acSearchWeb;
    QAction *acProperties;
    QAction *acExcluded;
    QAction *pmiProperties;
    QAction *pmiOpenLocation;
    QAction *pmiSearchWeb;
    QAction *pmiExcluded;
    TProcessIconCache *IconCache = nullptr;

    // The payload of the first selected row, when it is an application's.
    TProcessData *SelectedData() const;

    void EnabledWhenSelected(QAction *Action);
    void acOpenLocationExecute();
    void acSearchWebExecute();
    void acPropertiesExecute();
    void acExcludedUpdate();
    // The action has already toggled its check mark.
    void acExcludedExecute();

protected:
    bool IsCounted(const TTableData &Data) const override;
    int CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const override;
    bool GetRowFontColor(const TTreeUsageItem &Item, TColor &Color) const override;
    bool HasBars(const TTableData &Data) const override;
    bool CanExpand() const override { return true; }
    void LoadDays(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List) override;
    void LoadHours(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List) override;
    void LoadRows(bool Hours, DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List);
    void UpdateActions() override;

private:
    // Stores the flag of one path and rebuilds the hourly totals in one
    // transaction; the running collector's processes of that path follow.
    static void StoreExcluded(const QString &FileName, bool Excluded);
};

} // namespace flowtally
