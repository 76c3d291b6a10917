#pragma once
// The known networks (by the MAC address of their gateway) with check boxes,
// renamed by a double click, and the choice between counting on every
// network and counting on the checked ones only.
#include "display/GUI.BaseDialog.h"
#include "display/GUI.CommonTree.h"
#include "engine/NetUtil.h"

#include <QList>

#include <functional>
#include <vector>

class QButtonGroup;
class QGroupBox;
class QRadioButton;

namespace flowtally {

class TNetConfigMonitor;
class TNetSelectionDict;
class TNetSelectionItem;

class TfmNetSelection : public TfmBaseDialog
{
    Q_OBJECT
public:
    // Monitor and Networks default to the program's own.
    explicit TfmNetSelection(QWidget *Owner = nullptr, TNetConfigMonitor *Monitor = nullptr,
                             TNetSelectionDict *Networks = nullptr);
    ~TfmNetSelection() override;

    QGroupBox *rgNetSelection;
    QRadioButton *rbAllNetworks;
    QRadioButton *rbSelectedNetworks;
    gui::TBranchlyStringTree *stNetworks;

    // The radio group's index: 0 all networks, 1 the checked ones only.
    int NetSelectionIndex() const;
    void SetNetSelectionIndex(int Index);

    QList<THWAddr> CurrentGateways;
    std::vector<TNetSelectionItem *> Items;

    void FillList();
    TNetSelectionItem *GetItem(PBranchlyNode Node);
    // The monitor saw another network configuration.
    void ConfigChange();
    // Whether a node's check box is ticked.
    bool IsChecked(PBranchlyNode Node) const;
    // Rename of a node's network through the name prompt.
    void RenameNode(PBranchlyNode Node);

    // Asks for a name (an input box titled "Name"); false when cancelled.
    static std::function<bool(QWidget *Owner, QString &Name)> AskName;

protected:
    void done(int Result) override;

private:
    TNetConfigMonitor *m_monitor;
    TNetSelectionDict *m_networks;
    QButtonGroup *m_group;
};

} // namespace flowtally
