#pragma once
// "All Connections": which adapters and routers are monitored. The check
// boxes apply on OK; renaming, deleting a router with its usage, adding a
// router and choosing again a router whose stored text cannot be read take
// effect at once.
#include "display/GUI.BaseDialog.h"
#include "engine/General.Exception.h"

#include <QString>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QWidget;

namespace flowtally {

class TAdapterItem;
class TAdapterItemEx;
class TIfList;

// A change to an adapter that is refused.
class EAdaptersError : public Exception
{
public:
    using Exception::Exception;
};

// The address text of an item: its IPv4 then IPv6 addresses (local adapter
// present in the snapshot), the device's text (enabled router); false when
// there is none.
bool GetAddressText(const TAdapterItem &Item, QString &Text,
                    const std::function<std::unique_ptr<TIfList>()> &IfList);

class TfmAdapters : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmAdapters(QWidget *Owner = nullptr);

    // The adapter snapshot for the detail line (CreateIfList); tests replace it.
    static std::function<std::unique_ptr<TIfList>()> IfList;
    // Called when the list of adapters changed under the dialog (a router
    // deleted): the main window rebuilds its adapter menu.
    static std::function<void()> OnAdaptersChanged;

    QListWidget *clAdapters;
    QWidget *pnDetails;
    QLabel *lbDetails;
    QMenu *pmAdapterActions;
    QAction *pmiRename;
    QAction *pmiDeleteAdapter;
    QAction *pmiReenter;
    QAction *acRename;
    QAction *acDeleteAdapter;
    QAction *acReenter; // a router whose text cannot be read: chosen again
    QAction *acRouter; // the "Router Monitoring" button's action

    // The item of a list entry.
    TAdapterItemEx *EntryItem(int Row) const;

    void clAdaptersSelectionChange();
    void acRenameExecute();
    void acRenameUpdate();
    void acDeleteAdapterExecute();
    void acDeleteAdapterUpdate();
    // Replaces the unreadable text of the selected router by a router chosen
    // again; its usage stays with it.
    void acReenterExecute();
    void acReenterUpdate();
    void AddRouter();

protected:
    void FormCreate() override;
    void DoOK(bool &CanClose) override;

private:
    QListWidgetItem *AddEntry(TAdapterItemEx *Item, bool Checked);
    // The entry's text, check box and hint from its item.
    void ShowEntry(QListWidgetItem *Entry, TAdapterItemEx *Item);
    void SelectRow(int Row);
    // Runs the router selection; false when cancelled. SNMPv3 passwords are
    // filed under the chosen text.
    bool ChooseRouter(QString &Target, int &Kind, QString &Description);
};

} // namespace flowtally
