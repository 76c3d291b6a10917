// The network selection dialog: the known networks with their texts and
// check boxes, rename, and check states that reach the networks only on OK.
#include "tools/GUI.NetSelection.h"

#include "engine/Core.NetSelection.h"
#include "tests/engine/TempDatabase.h"

#include <QRadioButton>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Gives each test two known networks: "Home", enabled and seen today, and one without a name, seen
// yesterday. The hooks and factories below keep the machine's real network out of it.
class NetSelectionDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Dict.Today = [] { return DayTime::today(); };
        // No gateway is connected at first, so the list holds just the two networks added here
        // until a test changes this hook.
        Dict.CurrentGateways = [] { return QList<THWAddr>(); };
        auto A = std::make_unique<TNetSelectionItem>();
        A->HWAddr = THWAddr{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
        A->Name = QStringLiteral("Home");
        A->Enabled = true;
        A->LastSeen = DayTime::today();
        auto B = std::make_unique<TNetSelectionItem>();
        B->HWAddr = THWAddr{{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03}};
        B->LastSeen = DayTime(DayTime::today().value() - 1);
        // The dictionary takes ownership; from here on the tests reach the items through
        // Dict.Items(), 0 for Home and 1 for the unnamed one.
        Dict.Add(std::move(A));
        Dict.Add(std::move(B));
    }
    // Walks the root rows by position. A row past the end gives an empty text instead of a crash,
    // so the comparison in the test fails with a readable message.
    static QString Text(TfmNetSelection &Form, int Row, int Column)
    {
        PBranchlyNode Node = Form.stNetworks->GetFirst();
        for (int I = 0; I < Row && Node; ++I)
            Node = Form.stNetworks->GetNext(Node);
        return Node ? Form.stNetworks->Text(Node, Column) : QString();
    }

    // Declared first, so it is built before the monitor and the dictionary and destroyed after
    // them.
    test::TempDatabase Db;
    // Both factories return null pointers: the monitor gets no interface list and no ping object
    // to work with.
    TNetConfigMonitor Monitor{[] { return std::unique_ptr<TIfList>(); }, [] { return std::unique_ptr<TPing>(); }};
    TNetSelectionDict Dict;
};

} // namespace

TEST_F(NetSelectionDialogTest, ListsTheNetworksWithTheirTextsAndChecks)
{
    TfmNetSelection Form(nullptr, &Monitor, &Dict);
    // Index 1 corresponds to the "selected networks" radio button, and reading the index back has
    // to give the same number.
    Form.SetNetSelectionIndex(1);
    EXPECT_TRUE(Form.rbSelectedNetworks->isChecked());
    EXPECT_EQ(Form.NetSelectionIndex(), 1);
    ASSERT_EQ(Form.stNetworks->GetRootNodeCount(), 2u);
    EXPECT_EQ(Text(Form, 0, 0), QStringLiteral("Home"));
    EXPECT_EQ(Text(Form, 0, 1), QStringLiteral("00-1A-2B-3C-4D-5E"));
    EXPECT_EQ(Text(Form, 0, 2), QStringLiteral("Today"));
    EXPECT_EQ(Text(Form, 1, 0), QStringLiteral("Unnamed"));
    EXPECT_EQ(Text(Form, 1, 2), QStringLiteral("Yesterday"));
    EXPECT_EQ(Form.stNetworks->GetCheckState(Form.stNetworks->GetFirst()), csCheckedNormal);
}

TEST_F(NetSelectionDialogTest, CheckStatesReachTheNetworksOnlyOnOk)
{
    {
        // The inner block destroys the dialog before the next one opens, so the second dialog
        // builds its check boxes from the items as the cancel left them.
        TfmNetSelection Form(nullptr, &Monitor, &Dict);
        Form.stNetworks->SetCheckState(Form.stNetworks->GetFirst(), csUncheckedNormal);
        Form.reject();
    }
    EXPECT_TRUE(Dict.Items(0)->Enabled) << "Cancel leaves the networks";
    {
        TfmNetSelection Form(nullptr, &Monitor, &Dict);
        Form.stNetworks->SetCheckState(Form.stNetworks->GetFirst(), csUncheckedNormal);
        // One tick is removed and one set, so the check after OK proves both directions of the
        // transfer.
        Form.stNetworks->SetCheckState(Form.stNetworks->GetNext(Form.stNetworks->GetFirst()), csCheckedNormal);
        Form.accept();
    }
    EXPECT_FALSE(Dict.Items(0)->Enabled);
    EXPECT_TRUE(Dict.Items(1)->Enabled);
    EXPECT_FALSE(Monitor.OnChange) << "the monitor's event is released with the dialog";
}

TEST_F(NetSelectionDialogTest, RenameChangesTheSharedItemAtOnce)
{
    // AskName is a static hook shared by all dialogs, so the test puts the saved one back at its
    // end. The checks are EXPECTs, which go on after a failure and let that line be reached.
    auto Saved = TfmNetSelection::AskName;
    QString Answer = QStringLiteral("Office");
    TfmNetSelection::AskName = [&](QWidget *, QString &Name) {
        EXPECT_EQ(Name, QStringLiteral("Home"));
        Name = Answer;
        return true;
    };
    {
        TfmNetSelection Form(nullptr, &Monitor, &Dict);
        Form.RenameNode(Form.stNetworks->GetFirst());
        EXPECT_EQ(Text(Form, 0, 0), QStringLiteral("Office"));
        Form.reject();
    }
    EXPECT_EQ(Dict.Items(0)->Name, QStringLiteral("Office")) << "also when the dialog is cancelled";
    // Accepting with an empty name isn't a cancel: it clears the name, and the row falls back to
    // "Unnamed".
    TfmNetSelection::AskName = [](QWidget *, QString &Name) {
        Name.clear();
        return true;
    };
    {
        TfmNetSelection Form(nullptr, &Monitor, &Dict);
        Form.RenameNode(Form.stNetworks->GetFirst());
        EXPECT_EQ(Text(Form, 0, 0), QStringLiteral("Unnamed"));
    }
    TfmNetSelection::AskName = Saved;
}

// A network met while the dialog is open joins the list unchecked and
// unnamed; the ticks the user set meanwhile stay.
TEST_F(NetSelectionDialogTest, ANewNetworkJoinsUncheckedAndTheUsersTicksStay)
{
    TfmNetSelection Form(nullptr, &Monitor, &Dict);
    PBranchlyNode First = Form.stNetworks->GetFirst();
    Form.stNetworks->SetCheckState(First, csUncheckedNormal);
    // Both ticks are now the opposite of what the items hold or start with, so rebuilding the list
    // from the items would lose them and show up below.
    Form.stNetworks->SetCheckState(Form.stNetworks->GetNext(First), csCheckedNormal);
    const THWAddr New{{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}};
    Dict.CurrentGateways = [New] { return QList<THWAddr>{New}; };
    // Called directly, so the test needs no event from the monitor to let the dialog see the new
    // gateway.
    Form.ConfigChange();
    ASSERT_EQ(Form.stNetworks->GetRootNodeCount(), 3u);
    std::vector<bool> Checked;
    for (PBranchlyNode Node = Form.stNetworks->GetFirst(); Node; Node = Form.stNetworks->GetNext(Node))
        Checked.push_back(Form.IsChecked(Node));
    // In list order: Home unticked by the user, the second network ticked by the user, the new one
    // unticked.
    EXPECT_EQ(Checked, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(Text(Form, 2, 0), QStringLiteral("Unnamed"));
    EXPECT_EQ(Text(Form, 2, 1), QStringLiteral("02-00-00-00-00-07"));
    // Still only OK hands them over.
    EXPECT_TRUE(Dict.Items(0)->Enabled);
    Form.accept();
    EXPECT_FALSE(Dict.Items(0)->Enabled);
    EXPECT_TRUE(Dict.Items(1)->Enabled);
    // The new network is already the third item of the dictionary, and OK writes its unticked
    // state too.
    EXPECT_FALSE(Dict.Items(2)->Enabled);
}
