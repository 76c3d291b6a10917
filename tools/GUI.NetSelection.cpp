/*
 * Shows the known networks as a checkable list beside the choice of counting on all of them or on
 * the ticked ones. FillList makes one tree node per dictionary entry, and each node points at the
 * entry itself, so the tree's callbacks read live data. Ticks stay in the tree until done() copies
 * them into the entries on acceptance, whereas a rename changes its entry at once. A change
 * reported by the monitor rebuilds the list through ConfigChange, which carries unconfirmed ticks
 * across.
 */
#include "tools/GUI.NetSelection.h"

#include "display/GUI.Dialogs.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.NetSelection.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHash>
#include <QInputDialog>
#include <QPainter>
#include <QRadioButton>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// The current name is the starting text and is overwritten only on OK, so a cancel leaves it as it
// was. An empty text confirmed with OK is accepted too; the list then shows "Unnamed".
bool DefaultAskName(QWidget *Owner, QString &Name)
{
    const QString Caption = Lang().Translate(QStringLiteral("Name"));
    bool Ok = false;
    const QString Text = QInputDialog::getText(Owner, Caption, Caption, QLineEdit::Normal, Name, &Ok);
    if (Ok)
        Name = Text;
    return Ok;
}

} // namespace

std::function<bool(QWidget *Owner, QString &Name)> TfmNetSelection::AskName = DefaultAskName;

TfmNetSelection::TfmNetSelection(QWidget *Owner, TNetConfigMonitor *Monitor, TNetSelectionDict *Networks)
    : TfmBaseDialog(Owner), m_monitor(Monitor ? Monitor : &NetConfigMonitor()),
      m_networks(Networks ? Networks : &NetSelections())
{
    setObjectName(QStringLiteral("fmNetSelection"));
    setWindowTitle(QStringLiteral("Networks"));
    resize(550, 400);
    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    rgNetSelection = new QGroupBox(QStringLiteral("Monitor usage in"), ClientArea());
    rgNetSelection->setObjectName(QStringLiteral("rgNetSelection"));
    auto *GroupLayout = new QVBoxLayout(rgNetSelection);
    rbAllNetworks = new QRadioButton(QStringLiteral("All networks I connect to"), rgNetSelection);
    rbAllNetworks->setObjectName(QStringLiteral("rbAllNetworks"));
    rbSelectedNetworks = new QRadioButton(QStringLiteral("Only networks selected below"), rgNetSelection);
    rbSelectedNetworks->setObjectName(QStringLiteral("rbSelectedNetworks"));
    GroupLayout->addWidget(rbAllNetworks);
    GroupLayout->addWidget(rbSelectedNetworks);
    m_group = new QButtonGroup(this);
    // These ids are the numbers NetSelectionIndex returns and SetNetSelectionIndex takes.
    m_group->addButton(rbAllNetworks, 0);
    m_group->addButton(rbSelectedNetworks, 1);
    Layout->addWidget(rgNetSelection);
    stNetworks = new gui::TBranchlyStringTree(ClientArea());
    stNetworks->setObjectName(QStringLiteral("stNetworks"));
    Layout->addWidget(stNetworks, 1);

    // FormCreate.
    CurrentGateways = m_monitor->GetGateways();
    stNetworks->SetOptions(gui::TBranchlyStringTree::loCheckBoxes | gui::TBranchlyStringTree::loHeader);
    TBTHeader &Header = stNetworks->GetHeader();
    const int Dpi = logicalDpiX();
    for (const char *Title : {"Name", "Gateway MAC Address", "Last Connected"})
        Header.Columns().Add(ScaleToDpi(150, Dpi)).SetText(QString::fromLatin1(Title));
    Header.SetAutoSizeIndex(0);
    // Once shown (and translated), the columns show their headers and rows whole.
    gui::FitColumnsWhenShown(this, stNetworks, [this] {
        return std::vector<int>(3, ScaleToDpi(150, logicalDpiX()));
    });
    // Texts are taken from the entry whenever the tree asks, so a rename needs no more than a
    // repaint.
    stNetworks->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType,
                                   QString &Text) {
        const TNetSelectionItem *Item = GetItem(Node);
        if (!Item)
            return;
        switch (Column) {
        case 0: Text = Item->Name.isEmpty() ? Lang().Translate(QStringLiteral("Unnamed")) : Item->Name; break;
        case 1: Text = HWAddrToStr(Item->HWAddr, QLatin1Char('-')); break;
        case 2: Text = Formatter().FormatDay(Item->LastSeen, true); break;
        default: break;
        }
    };
    // Networks whose gateway is among the current ones are drawn bold.
    stNetworks->OnPaintText = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node, TColumnIndex,
                                     TBSTTextType) {
        const TNetSelectionItem *Item = GetItem(Node);
        if (Item && CurrentGateways.contains(Item->HWAddr)) {
            QFont Font = Canvas.font();
            Font.setBold(true);
            Canvas.setFont(Font);
        }
    };
    stNetworks->OnNodeDblClick = [this](TBaseBranchlyTree *, const THitInfo &Hit) {
        if (Hit.HitNode)
            RunGuarded([&] { RenameNode(Hit.HitNode); });
    };
    m_monitor->OnChange = [this](TNetConfigMonitor *) { RunGuarded([this] { ConfigChange(); }); };
    FillList();
}

TfmNetSelection::~TfmNetSelection()
{
    // The handler captures this dialog, so it must not stay in a monitor that lives on after it.
    m_monitor->OnChange = nullptr;
}

// Gives -1 while neither button is checked, which is how the constructor leaves them.
int TfmNetSelection::NetSelectionIndex() const
{
    return m_group->checkedId();
}

// An index without a button, such as 2, leaves the choice unchanged.
void TfmNetSelection::SetNetSelectionIndex(int Index)
{
    if (QAbstractButton *Button = m_group->button(Index))
        Button->setChecked(true);
}

// Every box is set from the stored Enabled flag, so ticks not yet confirmed are lost here unless
// the caller saves them first.
void TfmNetSelection::FillList()
{
    Items.clear();
    for (int I = 0; I < m_networks->Count(); ++I)
        Items.push_back(m_networks->Items(I));
    stNetworks->Clear();
    for (TNetSelectionItem *Item : Items) {
        PBranchlyNode Node = stNetworks->AddChild(nullptr);
        stNetworks->SetNodeObject(Node, Item);
        stNetworks->SetCheckType(Node, ctCheckBox);
        stNetworks->SetCheckState(Node, Item->Enabled ? csCheckedNormal : csUncheckedNormal);
    }
    stNetworks->Invalidate();
}

TNetSelectionItem *TfmNetSelection::GetItem(PBranchlyNode Node)
{
    return Node ? stNetworks->NodeObject<TNetSelectionItem>(Node) : nullptr;
}

void TfmNetSelection::ConfigChange()
{
    // The ticks the user set and has not confirmed yet stay as they are; a
    // network new to the list comes unchecked.
    QHash<const TNetSelectionItem *, bool> Ticked;
    // Keyed by entry and not by node, because FillList throws all nodes away.
    for (PBranchlyNode Node = stNetworks->GetFirst(); Node; Node = stNetworks->GetNext(Node))
        if (const TNetSelectionItem *Item = GetItem(Node))
            Ticked.insert(Item, IsChecked(Node));
    CurrentGateways = m_monitor->GetGateways();
    // The answer is not used. The call comes before FillList so that the list shows the dictionary
    // as this call leaves it.
    m_networks->IsCurrentNetworkEnabled();
    FillList();
    // If the user ticked a network stored as disabled, FillList has just shown it unticked and
    // this loop ticks it again. Entries missing from Ticked keep the state FillList gave them.
    for (PBranchlyNode Node = stNetworks->GetFirst(); Node; Node = stNetworks->GetNext(Node))
        if (const TNetSelectionItem *Item = GetItem(Node); Item && Ticked.contains(Item))
            stNetworks->SetCheckState(Node, Ticked.value(Item) ? csCheckedNormal : csUncheckedNormal);
}

bool TfmNetSelection::IsChecked(PBranchlyNode Node) const
{
    const TCheckState State = stNetworks->GetCheckState(Node);
    // A ticked box with the mouse button held down on it still counts as ticked.
    return State == csCheckedNormal || State == csCheckedPressed;
}

// Takes effect at once: closing the dialog with Cancel does not bring the old name back.
void TfmNetSelection::RenameNode(PBranchlyNode Node)
{
    TNetSelectionItem *Item = GetItem(Node);
    if (!Item)
        return;
    QString Name = Item->Name;
    if (AskName && AskName(this, Name)) {
        Item->Name = Name;
        stNetworks->Invalidate();
    }
}

void TfmNetSelection::done(int Result)
{
    // The check states reach the networks only on OK.
    if (Result == QDialog::Accepted) {
        for (PBranchlyNode Node = stNetworks->GetFirst(); Node; Node = stNetworks->GetNext(Node))
            if (TNetSelectionItem *Item = GetItem(Node))
                Item->Enabled = IsChecked(Node);
    }
    // Comes last, so that whoever waits for the dialog's result finds the Enabled flags already
    // written.
    TfmBaseDialog::done(Result);
}

} // namespace flowtally
