/*
 * Shows usage per application, reads an application's days and hours, and offers commands on the
 * selected application. Day and hour rows carry the application's file data and exclusion flag but
 * are not marked as applications, so they follow its colour while the commands stay disabled on
 * them. Excluding an application first changes the database, then the table of running processes,
 * and last the rows on screen. Until Initialize has created the icon cache, application rows show
 * the general image.
 */
#include "reporting/GUI.ProcessUsageFrame.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.ProcessIcon.h"
#include "display/GUI.ProcessLookup.h"
#include "display/GUI.ProcessProperties.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"

#include <QAction>
#include <QMenu>

namespace flowtally {

namespace {

// Gives null for a null pointer as well as for data of another type, so callers need a single
// test.
const TProcessData *AsProcessData(const TTableData *Data)
{
    return dynamic_cast<const TProcessData *>(Data);
}

} // namespace

TfmProcessUsageFrame::TfmProcessUsageFrame(QWidget *Owner) : TfmUsageFrame(Owner)
{
    // The member pointer lets the four actions share one way of being built, and each handler runs
    // through RunGuarded.
    auto action = [this](const char *Name, const char *Caption, void (TfmProcessUsageFrame::*Execute)()) {
        auto *a = new QAction(QString::fromLatin1(Caption), this);
        a->setObjectName(QString::fromLatin1(Name));
        connect(a, &QAction::triggered, this, [this, Execute] { RunGuarded([this, Execute] { (this->*Execute)(); }); });
        return a;
    };
    acOpenLocation = action("acOpenLocation", "Open File Location", &TfmProcessUsageFrame::acOpenLocationExecute);
    acSearchWeb = action("acSearchWeb", "Search the Web", &TfmProcessUsageFrame::acSearchWebExecute);
    acProperties = action("acProperties", "Properties", &TfmProcessUsageFrame::acPropertiesExecute);
    acExcluded = action("acExcluded", "Exclude Application", &TfmProcessUsageFrame::acExcludedExecute);
    acExcluded->setCheckable(true);
    pmiProperties = acProperties;
    pmiOpenLocation = acOpenLocation;
    pmiSearchWeb = acSearchWeb;
    pmiExcluded = acExcluded;
    pmUsage->addAction(pmiProperties);
    pmUsage->addAction(pmiOpenLocation);
    pmUsage->addAction(pmiSearchWeb);
    pmUsage->addAction(pmiExcluded);

    stUsage->OnGetImageIndexEx = [this](TBaseBranchlyTree *, PBranchlyNode Node, TBTImageKind Kind,
                                        TColumnIndex Column, bool &, int &ImageIndex, TCustomImageList *&Images) {
        // Only the first column gets an image here; for other columns and image kinds the
        // arguments stay as they came in.
        if (Column != 0 || (Kind != ikNormal && Kind != ikSelected))
            return;
        const TTreeUsageItem *item = GetItem(Node);
        if (!item)
            return;
        if (!item->IsTotal) {
            ImageIndex = -1;
            const TProcessData *data = AsProcessData(item->Data.get());
            if (data && data->IsApplication && IconCache) {
                // An index counts within one image list, so Images is switched together with it. A
                // negative index means there is no icon to use: Images is then left alone and
                // image 0 is taken below.
                ImageIndex = IconCache->GetImageIndex(data->FileName);
                if (ImageIndex >= 0) {
                    Images = IconCache;
                    return;
                }
            }
        }
        ImageIndex = item->IsTotal ? 1 : 0;
    };
}

void TfmProcessUsageFrame::Initialize(const QString &Title, TUsageFilterEvent OnGetFilter)
{
    TfmUsageFrame::Initialize(Title, std::move(OnGetFilter));
    IconCache = new TProcessIconCache(this);
    IconCache->setObjectName(QStringLiteral("IconCache"));
}

// Data of another type count as included, so only a set Excluded flag takes a row out. HasBars
// follows the same answer.
bool TfmProcessUsageFrame::IsCounted(const TTableData &Data) const
{
    const TProcessData *data = AsProcessData(&Data);
    return !data || !data->Excluded;
}

bool TfmProcessUsageFrame::HasBars(const TTableData &Data) const
{
    return IsCounted(Data);
}

bool TfmProcessUsageFrame::GetRowFontColor(const TTreeUsageItem &Item, TColor &Color) const
{
    const TProcessData *data = AsProcessData(Item.Data.get());
    if (!data || !data->Excluded)
        return false;
    // Greyed in the scheme the list is drawn in now (dark mode switches at a start).
    const bool Dark = palette().color(QPalette::Base).lightness() < 128;
    // A white base colour (lightness 255) gives the light grey 0xC0, a black one (lightness 0) the
    // darker 0x80.
    Color = Dark ? RGBColor(0x80, 0x80, 0x80) : RGBColor(0xC0, 0xC0, 0xC0);
    return true;
}

int TfmProcessUsageFrame::CompareFirstColumn(const TTreeUsageItem &A, const TTreeUsageItem &B) const
{
    return CompareCaptions(A.ToString(), B.ToString());
}

void TfmProcessUsageFrame::LoadRows(bool Hours, DayTime DateFrom, DayTime DateTo, const TTableData &Data,
                                    TItemList &List)
{
    const TProcessData *parent = AsProcessData(&Data);
    if (!parent)
        return;
    // Both callbacks below refer to this copy and not to the row's own data. It lives until this
    // method returns, so QueryRows must not keep them for later.
    const TProcessData copy = *parent;
    // The rows are matched by FILE_BASE and FILE_DESC together and not by the full path, so usage
    // that shares both is read whatever its path.
    QueryRows(
        Hours, QStringLiteral("PROCESS_USAGE_WITH_STATUS"), QStringLiteral("FILE_BASE = :FILE_BASE AND FILE_DESC = :FILE_DESC"),
        DateFrom, DateTo,
        [&copy](TSQLiteDB &db) {
            db.BindTextByName(QStringLiteral("FILE_BASE"), copy.FileBase);
            db.BindTextByName(QStringLiteral("FILE_DESC"), copy.FileDesc);
        },
        [&copy](const QString &Caption) {
            return std::make_unique<TProcessData>(Caption, copy.FileName, copy.FileBase, copy.FileDesc, copy.Excluded,
                                                  false);
        },
        List);
}

void TfmProcessUsageFrame::LoadDays(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List)
{
    LoadRows(false, DateFrom, DateTo, Data, List);
}

void TfmProcessUsageFrame::LoadHours(DayTime DateFrom, DayTime DateTo, const TTableData &Data, TItemList &List)
{
    LoadRows(true, DateFrom, DateTo, Data, List);
}

// Looks at the first selected row only, so with several selected the commands act on that one. The
// pointer belongs to the row's item and must not be kept beyond it. Data of another type give
// null.
TProcessData *TfmProcessUsageFrame::SelectedData() const
{
    TTreeUsageItem *item = GetItem(FirstSelectedRow());
    return item ? dynamic_cast<TProcessData *>(item->Data.get()) : nullptr;
}

void TfmProcessUsageFrame::EnabledWhenSelected(QAction *Action)
{
    const TProcessData *data = SelectedData();
    // Day and hour rows have process data too, so the test for data alone would enable the
    // commands on them.
    Action->setEnabled(data && data->IsApplication);
}

void TfmProcessUsageFrame::UpdateActions()
{
    EnabledWhenSelected(acOpenLocation);
    EnabledWhenSelected(acSearchWeb);
    EnabledWhenSelected(acProperties);
    acExcludedUpdate();
}

void TfmProcessUsageFrame::acOpenLocationExecute()
{
    // Tested again here, because the selection may have changed since the action was last enabled.
    if (const TProcessData *data = SelectedData(); data && data->IsApplication)
        ProcessLookup().OpenFileLocation(data->FileName);
}

void TfmProcessUsageFrame::acSearchWebExecute()
{
    if (const TProcessData *data = SelectedData(); data && data->IsApplication)
        ProcessLookup().SearchWeb(data->ToString());
}

void TfmProcessUsageFrame::acPropertiesExecute()
{
    const TProcessData *data = SelectedData();
    if (!data || !data->IsApplication)
        return;
    // Shown without blocking, with the top-level window as its parent; the texts are handed over
    // now, so the form does not depend on the row later.
    auto *form = new TfmProcessProperties(window());
    form->AddProperty(Lang().Translate(QStringLiteral("Application")), data->FileName);
    form->AddProperty(Lang().Translate(QStringLiteral("Description")), data->ToString());
    form->show();
}

void TfmProcessUsageFrame::acExcludedUpdate()
{
    const TProcessData *data = SelectedData();
    acExcluded->setEnabled(data && data->IsApplication);
    // The mark follows the row's flag; a day, an hour or an empty selection shows it cleared.
    acExcluded->setChecked(data && data->IsApplication && data->Excluded);
}

void TfmProcessUsageFrame::StoreExcluded(const QString &FileName, bool Excluded)
{
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    // The flag and the recomputed amounts belong together: if only one were stored, the USAGE
    // totals would contradict the EXCLUDED flags.
    db.RunInTransaction([&] {
        db.Prepare(QStringLiteral("UPDATE PROCESS SET EXCLUDED = :EXCLUDED WHERE FILE_NAME = :FILE_NAME"));
        {
            TQueryScope query(db);
            db.BindIntByName(QStringLiteral("EXCLUDED"), Excluded ? 1 : 0);
            db.BindTextByName(QStringLiteral("FILE_NAME"), FileName);
            db.ExecPrepared();
            query.Close();
        }
        // Rebuilds the amounts of each USAGE row from its applications that are not excluded: with
        // 100 and 40 bytes, excluding the second turns 140 into 100. SUM over no rows is null, so
        // IFNULL gives 0 when all are excluded. The EXISTS test spares rows without application
        // detail, which would otherwise drop to 0.
        db.ExecSQL(QStringLiteral(
            "UPDATE USAGE SET DATA_IN = (SELECT IFNULL(SUM(DATA_IN), 0) FROM PROCESS_USAGE JOIN PROCESS ON "
            "PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE USAGE_ID = USAGE.ID AND EXCLUDED = 0), DATA_OUT = (SELECT "
            "IFNULL(SUM(DATA_OUT), 0) FROM PROCESS_USAGE JOIN PROCESS ON PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE "
            "USAGE_ID = USAGE.ID AND EXCLUDED = 0) WHERE EXISTS (SELECT * FROM PROCESS_USAGE WHERE USAGE_ID = USAGE.ID)"));
    });
    // Comes after the transaction, so a failed write never gets here.
    ExcludedProgramsChanged();
    // The running collector counts the application from now on by the same
    // flag (process table lock after the database lock).
    TProcessTrackLock track;
    // Several processes can run from the same file, so the loop goes through the whole table and
    // does not stop at the first match.
    for (auto &[pid, process] : track.Processes())
        if (process && process->ImagePath == FileName)
            process->Excluded = Excluded;
}

void TfmProcessUsageFrame::acExcludedExecute()
{
    PBranchlyNode node = FirstSelectedRow();
    TTreeUsageItem *item = GetItem(node);
    TProcessData *data = item ? dynamic_cast<TProcessData *>(item->Data.get()) : nullptr;
    if (!data || !data->IsApplication)
        return;
    // A checkable action has already switched its mark when it is triggered, so this is the state
    // wanted and not the one stored.
    const bool excluded = acExcluded->isChecked();
    try {
        StoreExcluded(data->FileName, excluded);
    } catch (...) {
        acExcluded->setChecked(data->Excluded); // the rows keep what is stored
        throw;
    }
    // Changed only after the database accepted the flag, so the rows cannot run ahead of it.
    data->Excluded = excluded;
    // Walks the rows below the application without recursion. With day 1 holding hours a and b,
    // followed by day 2, the order is day 1, a, b, day 2.
    for (PBranchlyNode child = stUsage->GetFirstChild(node); child;) {
        if (TTreeUsageItem *c = GetItem(child))
            if (auto *d = dynamic_cast<TProcessData *>(c->Data.get()))
                d->Excluded = excluded;
        // Depth first below the application row.
        if (PBranchlyNode down = stUsage->GetFirstChild(child)) {
            child = down;
            continue;
        }
        // Climbs from a finished branch to the nearest row that has a next sibling. Arriving at
        // node ends the walk; without that test it would go on into the next application's rows.
        while (child && child != node && !stUsage->GetNextSibling(child))
            child = child->Parent;
        child = (child && child != node) ? stUsage->GetNextSibling(child) : nullptr;
    }
    // IsCounted now answers differently for this application, so the total has to be formed again;
    // the repaint brings the changed text colour.
    RecalcTotal();
    stUsage->viewport()->update();
}

} // namespace flowtally
