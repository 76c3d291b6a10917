/*
 * Lets the user choose which connections are monitored, working directly on the items that
 * Adapters() owns. FormCreate makes one list entry per item except the Applications item, and each
 * entry carries a plain pointer to its item, so an item and its entry have to come and go
 * together. Selecting a row refreshes the detail line and the enabled state of the actions, which
 * in turn drive the context menu and the buttons. Changes to stored routers write the database
 * first and touch memory afterwards, while the check marks wait for DoOK.
 */
#include "app/GUI.Adapters.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.Monitoring.h"
#include "app/GUI.RouterSelect.h"
#include "engine/General.Lang.h"
#include "engine/NetUtil.h"

#include <QAction>
#include <QInputDialog>
#include <QLineEdit>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace flowtally {

// Runs anew for each request, so the detail line reads the addresses at the moment a row is
// selected.
std::function<std::unique_ptr<TIfList>()> TfmAdapters::IfList = [] { return CreateIfList(); };
std::function<void()> TfmAdapters::OnAdaptersChanged;

namespace {

// The data role under which an entry keeps its item's address. The entry does not own the item.
constexpr int kItemRole = Qt::UserRole;

// Compares addresses, not names, and returns -1 when the item is not listed. A row number cannot
// be used instead, because the Applications item takes an index here but has no row.
int IndexInAdapters(const TAdapterItemEx *Item)
{
    TAdapterListEx &List = Adapters();
    for (int I = 0; I < List.Count(); ++I) {
        if (List.Items(I) == Item)
            return I;
    }
    return -1;
}

} // namespace

// Local adapters are looked up by name in a fresh snapshot, routers answer from their device
// object, and other kinds give false. Text is cleared first, so a false result never leaves an
// older text behind.
bool GetAddressText(const TAdapterItem &Item, QString &Text,
                    const std::function<std::unique_ptr<TIfList>()> &IfList)
{
    Text.clear();
    switch (Item.Kind) {
    case akLocal: {
        // An empty function counts as no snapshot and ends in false.
        const std::unique_ptr<TIfList> List = IfList ? IfList() : nullptr;
        if (!List)
            return false;
        QStringList Parts;
        for (int I = 0; I < List->Count(); ++I) {
            const TIfItem *If = List->Items(I);
            if (If->Name != Item.Name)
                continue;
            for (uint32_t Address : If->Addresses) {
                // Zero addresses are skipped, so an adapter holding nothing else ends with no
                // parts and the result is false.
                if (Address != 0)
                    Parts << IPv4ToStr(Address);
            }
            for (const TIn6_addr &Address : If->IPv6Addresses) {
                if (Address != TIn6_addr())
                    Parts << IPv6ToStr(Address);
            }
            // The first interface with the name decides; later ones are not looked at.
            break;
        }
        Text = Parts.join(QStringLiteral(", "));
        return !Text.isEmpty();
    }
    case akSNMP:
    case akUPnP:
        if (!Item.Enabled())
            return false;
        // An enabled router whose device is missing or of another type still returns true, with
        // Text empty. Callers therefore have to test the text as well as the result.
        if (const auto *Device = dynamic_cast<const TRemoteDevice *>(Item.Device.get()))
            Text = Device->ToString();
        return true;
    default:
        return false;
    }
}

TfmAdapters::TfmAdapters(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmAdapters"));
    setWindowTitle(QStringLiteral("All Connections"));
    resize(500, 400);

    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    clAdapters = Named(new QListWidget(ClientArea()), "clAdapters");
    clAdapters->setProperty("NoTranslate", true); // entries are adapter names
    clAdapters->setContextMenuPolicy(Qt::CustomContextMenu);
    Layout->addWidget(clAdapters, 1);
    pnDetails = Named(new QWidget(ClientArea()), "pnDetails");
    auto *Details = new QVBoxLayout(pnDetails);
    Details->setContentsMargins(0, 0, 0, 0);
    lbDetails = Named(new QLabel(pnDetails), "lbDetails");
    // Device names and error texts are shown literally, even when they look like markup.
    lbDetails->setTextFormat(Qt::PlainText);
    lbDetails->setProperty("NoTranslate", true);
    Details->addWidget(lbDetails);
    Layout->addWidget(pnDetails);

    acRename = Named(new QAction(QStringLiteral("Rename..."), this), "acRename");
    acDeleteAdapter = Named(new QAction(QStringLiteral("Delete"), this), "acDeleteAdapter");
    acReenter = Named(new QAction(QStringLiteral("Choose router again..."), this), "acReenter");
    acRouter = Named(new QAction(QStringLiteral("Router Monitoring"), this), "acRouter");
    pmAdapterActions = Named(new QMenu(this), "pmAdapterActions");
    pmiRename = Named(pmAdapterActions->addAction(acRename->text()), "pmiRename");
    pmiDeleteAdapter = Named(pmAdapterActions->addAction(acDeleteAdapter->text()), "pmiDeleteAdapter");
    pmiReenter = Named(pmAdapterActions->addAction(acReenter->text()), "pmiReenter");
    // The menu items follow their actions.
    for (auto [Item, Action] : {std::pair{pmiRename, acRename}, std::pair{pmiDeleteAdapter, acDeleteAdapter},
                                std::pair{pmiReenter, acReenter}}) {
        // The menu items are actions of their own: a click is passed on to the shared action, and
        // the enabled state comes back through its changed signal. Code should enable or disable
        // only the shared action.
        connect(Item, &QAction::triggered, Action, &QAction::trigger);
        connect(Action, &QAction::changed, Item, [Item, Action] { Item->setEnabled(Action->isEnabled()); });
    }

    // The handlers can throw, for example EAdaptersError for an empty name, so each one runs
    // inside RunGuarded.
    connect(acRename, &QAction::triggered, this, [this] { RunGuarded([this] { acRenameExecute(); }); });
    connect(acDeleteAdapter, &QAction::triggered, this, [this] { RunGuarded([this] { acDeleteAdapterExecute(); }); });
    connect(acReenter, &QAction::triggered, this, [this] { RunGuarded([this] { acReenterExecute(); }); });
    connect(acRouter, &QAction::triggered, this, [this] { RunGuarded([this] { AddRouter(); }); });
    connect(clAdapters, &QListWidget::currentRowChanged, this, [this] {
        RunGuarded([this] { clAdaptersSelectionChange(); });
        acRenameUpdate();
        acDeleteAdapterUpdate();
        acReenterUpdate();
    });
    // A double click on a router that cannot be read chooses it again.
    connect(clAdapters, &QListWidget::itemDoubleClicked, this, [this] {
        if (acReenter->isEnabled())
            acReenter->trigger();
    });
    // The position arrives in viewport coordinates, so it is the viewport, not the list widget,
    // that maps it to the screen.
    connect(clAdapters, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &At) { pmAdapterActions->popup(clAdapters->viewport()->mapToGlobal(At)); });

    // Has to stay last: it fills the list and connects buttons to actions that are created above.
    FormCreate();
}

void TfmAdapters::FormCreate()
{
    TfmBaseDialog::FormCreate();
    for (const auto &Item : Adapters()) {
        // From here on rows and indexes can differ: with the Applications item at index 0 and one
        // adapter at index 1, the adapter is in row 0.
        if (Item->Kind != akApplications)
            AddEntry(Item.get(), Item->Enabled());
    }
    QPushButton *Router = AddButton(Lang().Translate(QStringLiteral("Router Monitoring")));
    Router->setObjectName(QStringLiteral("btRouter"));
    connect(Router, &QPushButton::clicked, acRouter, &QAction::trigger);
    // Shown while a router whose settings cannot be read is selected.
    QPushButton *Reenter = AddButton(Lang().Translate(QStringLiteral("Choose router again...")));
    Reenter->setObjectName(QStringLiteral("btReenter"));
    connect(Reenter, &QPushButton::clicked, acReenter, &QAction::trigger);
    // The button follows the action's state, so acReenterUpdate alone decides whether it is seen.
    connect(acReenter, &QAction::changed, Reenter, [Reenter, this] { Reenter->setVisible(acReenter->isEnabled()); });
    Reenter->setVisible(false);
    // No row is current yet, so these three calls disable the actions and, through the changed
    // signal, the menu items.
    acRenameUpdate();
    acDeleteAdapterUpdate();
    acReenterUpdate();
}

QListWidgetItem *TfmAdapters::AddEntry(TAdapterItemEx *Item, bool Checked)
{
    auto *Entry = new QListWidgetItem(clAdapters);
    Entry->setCheckState(Checked ? Qt::Checked : Qt::Unchecked);
    Entry->setData(kItemRole, QVariant::fromValue(static_cast<void *>(Item)));
    // Comes after the check state is set, because an item with a ConfigError must end up unticked
    // whatever Checked says.
    ShowEntry(Entry, Item);
    return Entry;
}

// The readable case leaves the check state alone, so the caller sets it. It does restore the
// checkable flag, since an entry may come here again after its error was cleared.
void TfmAdapters::ShowEntry(QListWidgetItem *Entry, TAdapterItemEx *Item)
{
    if (Item->ConfigError.isEmpty()) {
        Entry->setText(Item->GetDisplayName());
        Entry->setFlags(Entry->flags() | Qt::ItemIsUserCheckable);
        Entry->setToolTip(QString());
        return;
    }
    // It cannot be monitored until it is chosen again or deleted.
    Entry->setText(Lang().Translate(QStringLiteral("%s (settings cannot be read)"))
                       .replace(QStringLiteral("%s"), Item->GetDisplayName()));
    Entry->setCheckState(Qt::Unchecked);
    Entry->setFlags(Entry->flags() & ~Qt::ItemIsUserCheckable);
    Entry->setToolTip(Item->ConfigError);
}

// Gives null when the row does not exist, such as -1 for no selection. The cast is valid because
// AddEntry stored the pointer as exactly this type.
TAdapterItemEx *TfmAdapters::EntryItem(int Row) const
{
    const QListWidgetItem *Entry = clAdapters->item(Row);
    return Entry ? static_cast<TAdapterItemEx *>(Entry->data(kItemRole).value<void *>()) : nullptr;
}

void TfmAdapters::SelectRow(int Row)
{
    clAdapters->setCurrentRow(Row);
}

void TfmAdapters::clAdaptersSelectionChange()
{
    // Cleared before any test, so each early return leaves the line blank instead of showing the
    // previous selection.
    lbDetails->clear();
    const TAdapterItemEx *Item = EntryItem(clAdapters->currentRow());
    if (!Item || Item->Kind == akApplications)
        return;
    if (!Item->ConfigError.isEmpty()) {
        lbDetails->setText(Item->ConfigError + QLatin1Char('\n')
                           + Lang().Translate(QStringLiteral("Choose the router again or delete it.")));
        return;
    }
    QString Text;
    if (!GetAddressText(*Item, Text, IfList) || Text.isEmpty())
        return;
    const QString Caption = Lang().Translate(Item->Kind == akLocal ? QStringLiteral("IP address") : QStringLiteral("Name"));
    // Both values go in with one call, so a "%2" inside a device name is not taken for a
    // placeholder.
    lbDetails->setText(QStringLiteral("%1: %2").arg(Caption, Text));
}

void TfmAdapters::acRenameUpdate()
{
    acRename->setEnabled(clAdapters->currentRow() >= 0);
}

void TfmAdapters::acRenameExecute()
{
    const int Row = clAdapters->currentRow();
    TAdapterItemEx *Item = EntryItem(Row);
    if (!Item)
        return;
    bool Ok = false;
    const QString Text = QInputDialog::getText(this, Lang().Translate(QStringLiteral("Connection")),
                                               Lang().Translate(QStringLiteral("Rename")), QLineEdit::Normal,
                                               Item->GetDisplayName(), &Ok);
    if (!Ok)
        return;
    // An empty name would leave the connection without a visible name.
    if (Text.trimmed().isEmpty())
        throw EAdaptersError(Lang().Translate(QStringLiteral("The name cannot be empty")));
    // Only the emptiness test trims; the name is stored as typed, with its outer spaces.
    Item->Description = Text;
    clAdapters->item(Row)->setText(Item->GetDisplayName());
}

void TfmAdapters::acDeleteAdapterUpdate()
{
    const TAdapterItemEx *Item = EntryItem(clAdapters->currentRow());
    // Local adapters cannot be deleted here, only the two router kinds.
    acDeleteAdapter->setEnabled(Item && (Item->Kind == akSNMP || Item->Kind == akUPnP));
}

void TfmAdapters::acDeleteAdapterExecute()
{
    const int Row = clAdapters->currentRow();
    TAdapterItemEx *Item = EntryItem(Row);
    if (!Item || (Item->Kind != akSNMP && Item->Kind != akUPnP))
        return;
    // No is the default button, so pressing Enter by habit deletes nothing.
    if (QMessageBox::warning(this, windowTitle(),
                             Lang().Translate(QStringLiteral("This will delete all usage data associated with this "
                                                             "network interface. Do you want to continue?")),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // The rows go first: when that fails the router stays, listed and
    // counted, with all its usage.
    const QString Name = Item->Name;
    // Name and kind are copied because the item is gone by the time the SNMP secrets are removed.
    const TAdapterKind Kind = Item->Kind;
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        Db.Prepare(QStringLiteral("DELETE FROM ADAPTER WHERE NAME = :NAME"));
        TQueryScope Query(Db);
        Db.BindTextByName(QStringLiteral("NAME"), Name);
        Db.ExecPrepared();
        Query.Close();
    }
    // Reached only when the statement above did not throw.
    const int Index = IndexInAdapters(Item);
    if (Index >= 0)
        Adapters().Delete(Index); // frees the item and stops its device
    // The entry still holds the address of the freed item, so it has to go before anything reads
    // it through EntryItem.
    delete clAdapters->takeItem(Row);
    if (Kind == akSNMP)
        RemoveSnmpSecrets(Name);
    if (OnAdaptersChanged)
        OnAdaptersChanged();
}

bool TfmAdapters::ChooseRouter(QString &Target, int &Kind, QString &Description)
{
    TfmRouterSelect Form(this);
    if (Form.exec() != QDialog::Accepted)
        return false;
    // The outputs are filled before they are checked, so callers must ignore them when the result
    // is false.
    Target = Form.GetTarget();
    Kind = Form.GetKind();
    Description = Form.GetDescription();
    if (Target.isEmpty() || (Kind != akSNMP && Kind != akUPnP))
        return false;
    // The SNMPv3 passwords are filed under the router's text; choosing an
    // existing router again is how its passwords are corrected.
    if (Kind == akSNMP && SaveSnmpSecrets(Form.GetSNMPConfig()))
        ShowInfo(Lang().Translate(QStringLiteral("No secret service is available: the SNMP passwords are kept in "
                                                 "the program's private database.")));
    return true;
}

void TfmAdapters::acReenterUpdate()
{
    const TAdapterItemEx *Item = EntryItem(clAdapters->currentRow());
    acReenter->setEnabled(Item && !Item->ConfigError.isEmpty());
}

void TfmAdapters::acReenterExecute()
{
    const int Row = clAdapters->currentRow();
    TAdapterItemEx *Item = EntryItem(Row);
    if (!Item || Item->ConfigError.isEmpty())
        return;
    QString Target, Description;
    int Kind = 0;
    if (!ChooseRouter(Target, Kind, Description))
        return;
    // Searches all items, not just the rows, and refuses a clash before the database row or the
    // item is changed.
    for (const auto &Existing : Adapters()) {
        if (Existing.get() != Item && Existing->Name == Target)
            throw EAdaptersError(Lang().Translate(QStringLiteral("This router is already in the list")));
    }
    // The row keeps its id, so the usage recorded under the old text stays.
    const QString OldName = Item->Name;
    const TAdapterKind OldKind = Item->Kind;
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        Db.Prepare(QStringLiteral("UPDATE ADAPTER SET NAME = :NEW, KIND = :KIND, DESC = :DESC WHERE NAME = :OLD"));
        TQueryScope Query(Db);
        Db.BindTextByName(QStringLiteral("NEW"), Target);
        Db.BindIntByName(QStringLiteral("KIND"), Kind);
        Db.BindTextByName(QStringLiteral("DESC"), Description);
        Db.BindTextByName(QStringLiteral("OLD"), OldName);
        Db.ExecPrepared();
        Query.Close();
    }
    // Memory follows only after the update succeeded; if it throws, the item keeps its old name
    // and its error.
    Item->Name = Target;
    Item->Kind = TAdapterKind(Kind);
    Item->Description = Description;
    // Must be cleared before ShowEntry, which chooses the entry's look by this text.
    Item->ConfigError.clear();
    if (OldKind == akSNMP)
        RemoveSnmpSecrets(OldName);
    QListWidgetItem *Entry = clAdapters->item(Row);
    ShowEntry(Entry, Item);
    Entry->setCheckState(Qt::Checked); // monitored from OK on, as an added router
    // The current row did not change, so no selection signal comes and the details and the action
    // are refreshed by hand.
    clAdaptersSelectionChange();
    acReenterUpdate();
    if (OnAdaptersChanged)
        OnAdaptersChanged();
}

void TfmAdapters::AddRouter()
{
    QString Target, Description;
    int Kind = 0;
    if (!ChooseRouter(Target, Kind, Description))
        return;
    // Choosing a router that is already listed selects its row instead of adding a second item.
    for (int Row = 0; Row < clAdapters->count(); ++Row) {
        if (EntryItem(Row)->Name == Target) {
            SelectRow(Row);
            return;
        }
    }
    // An item of the list that has no entry (the Applications item) is no router.
    for (const auto &Existing : Adapters()) {
        if (Existing->Name == Target)
            return;
    }
    auto Item = std::make_unique<TAdapterItemEx>();
    Item->Name = Target;
    Item->Description = Description;
    Item->Kind = TAdapterKind(Kind);
    // Ownership passes to the list; the returned pointer is what the new entry refers to.
    TAdapterItemEx *Added = Adapters().Add(std::move(Item));
    // The entry starts ticked, but SetEnabled is not called for the item until DoOK.
    SelectRow(clAdapters->row(AddEntry(Added, true)));
}

void TfmAdapters::DoOK(bool &CanClose)
{
    TfmBaseDialog::DoOK(CanClose);
    // Every row has an item, since entries are made only by AddEntry. Unreadable routers are
    // unticked and so get disabled, while the Applications item has no row and keeps its state.
    for (int Row = 0; Row < clAdapters->count(); ++Row)
        EntryItem(Row)->SetEnabled(clAdapters->item(Row)->checkState() == Qt::Checked);
}

} // namespace flowtally
