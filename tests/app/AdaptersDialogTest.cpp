// "All Connections" on a test database, with fake adapter snapshots and fake
// router sources: no test reaches a real router.
#include "app/GUI.Adapters.h"

#include "display/ModalHelper.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.UPnP.h"
#include "engine/FakeSecretStore.h"
#include "app/GUI.RouterSelect.h"
#include "engine/NetUtil.h"
#include "engine/TempDatabase.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <map>

using namespace flowtally;
using flowtally::test::FakeSecretStore;
using flowtally::test::TempDatabase;
using flowtally::test::WhenModal;

namespace {

// The using-declaration makes DoOK public here, so a test can confirm the dialog without running
// it modally and can read the flag that DoOK sets.
class Probe : public TfmAdapters
{
public:
    using TfmAdapters::DoOK;
};

// Answers the next message box with the given button.
void AnswerBox(QMessageBox::StandardButton Button)
{
    // Arm this before the call that opens the box, because that call does not return until the box
    // is answered. The box must offer Button: QMessageBox::button() returns null for one it does
    // not have.
    WhenModal<QMessageBox>([Button](QMessageBox *Box) { Box->button(Button)->click(); });
}

// Replaces process-wide state (device factory, secret store, interface list, router sources,
// adapter list) for each test and takes the replacements out again in TearDown. A test that sets a
// further global hook must have it reset there too, or it leaks into the next test.
class AdaptersDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetAdapterDeviceFactory(nullptr); // no device polls anything here
        // The fake store writes into Secrets, which lets a test read back what was filed. TearDown
        // therefore drops the store while the map still exists.
        SetSecretStore(std::make_unique<FakeSecretStore>(true, &Secrets));
        m_savedIfList = TfmAdapters::IfList;
        TfmAdapters::IfList = [] {
            auto list = std::make_unique<TIfList>();
            // eth0 is the one interface reported as present, so gone0 gets no details. It has an
            // unset IPv4 and an unset IPv6 address besides the real ones, and the details are
            // expected to leave both out.
            TIfItem *eth = list->FindOrAdd("eth0");
            uint32_t v4 = 0;
            StrToIPv4("0.0.0.0", v4);
            eth->Addresses.push_back(v4);
            StrToIPv4("10.0.0.5", v4);
            eth->Addresses.push_back(v4);
            TIPAddr v6;
            StrToIP("fe80::1", v6);
            eth->IPv6Addresses = {TIn6_addr(), v6.IPv6};
            return list;
        };
        // Copied before the first assignment below: s refers to the shared object itself, so a
        // later copy would save the fakes.
        m_savedSources = TRouterSelectSources::Current();
        TRouterSelectSources &s = TRouterSelectSources::Current();
        s.IfList = [] {
            auto list = std::make_unique<TIfList>();
            TIPAddr gw;
            StrToIP("192.168.7.1", gw);
            list->FindOrAdd("eth0")->Gateways = {gw};
            return list;
        };
        s.GetInterfaces = [](TCommInfo &, QStringList &names) {
            names = {"wan0"};
            return true;
        };
        // Hands out a pointer into this fixture, so the saved sources must be back before the
        // fixture is destroyed.
        s.Discovery = [this] { return &m_discovery; };
        // The clock stands still and Sleep returns at once, so nothing that waits through these
        // two hooks takes real time.
        s.Tick = [] { return uint64_t(0); };
        s.Sleep = [](uint32_t) {};

        TAdapterListEx &list = Adapters();
        // The list is shared by the whole process, so it is emptied first. The order of the
        // additions matters: tests address rows 0 and 2 by number, and with four adapters here the
        // next one added is Items(4).
        list.Clear();
        Eth = Add("eth0", "Ethernet", akLocal, true);
        Gone = Add("gone0", "Old adapter", akLocal, false);
        Router = Add(R"({"wanifname":"wan0","target":"192.168.7.1","version":1,"community":"public"})",
                     "192.168.7.1 wan0", akSNMP, false);
        Apps = Add(QString::fromUtf16(kApplicationsAdapterName), "Applications", akApplications, false);
        list.Save();
    }
    void TearDown() override
    {
        // Frees the items that Eth, Gone, Router and Apps point to. The database is still open at
        // this point, since m_db goes with the fixture, after TearDown.
        FreeAdapters();
        TfmAdapters::IfList = m_savedIfList;
        // A test's handler captures a local counter by reference, which is gone by now; left in
        // place, the hook would write to a dead variable.
        TfmAdapters::OnAdaptersChanged = nullptr;
        TRouterSelectSources::Current() = m_savedSources;
        SetSecretStore(nullptr);
    }

    // The list takes ownership, and the returned pointer is good for as long as the item stays in
    // the list. Enabling comes last, when name and kind are set and the item is in the list.
    static TAdapterItemEx *Add(const QString &name, const QString &description, TAdapterKind kind, bool enabled)
    {
        auto item = std::make_unique<TAdapterItemEx>();
        item->Name = name;
        item->Description = description;
        item->Kind = kind;
        TAdapterItemEx *added = Adapters().Add(std::move(item));
        added->SetEnabled(enabled);
        return added;
    }

    // Finds the row by the item's address, not its text, so a rename does not matter. The result
    // is -1 for an item that is not listed; the tests use that to check for absence.
    static int Row(const TfmAdapters &form, const TAdapterItemEx *item)
    {
        for (int r = 0; r < form.clAdapters->count(); ++r) {
            if (form.EntryItem(r) == item)
                return r;
        }
        return -1;
    }

    // Compares addresses and does not look into the item, so it may be asked about a router that
    // has just been deleted.
    static bool InList(const TAdapterItemEx *item)
    {
        for (const auto &i : Adapters()) {
            if (i.get() == item)
                return true;
        }
        return false;
    }

    std::map<QString, QString> Secrets;
    // Not owned: these point into the shared adapter list. Router dangles once a test has deleted
    // it through the dialog.
    TAdapterItemEx *Eth = nullptr, *Gone = nullptr, *Router = nullptr, *Apps = nullptr;
    // As a member it is constructed before SetUp runs, so the database is there when the list is
    // saved.
    TempDatabase m_db;

private:
    std::function<std::unique_ptr<TIfList>()> m_savedIfList;
    TRouterSelectSources m_savedSources;
    TUPnPDiscovery m_discovery{true};
};

} // namespace

TEST_F(AdaptersDialogTest, ListsEveryAdapterButApplicationsWithItsStateAndDetails)
{
    Probe form;
    // Four adapters less the applications one. This is an ASSERT because item() returns null for a
    // row that does not exist, and the lines below dereference it.
    ASSERT_EQ(form.clAdapters->count(), 3);
    EXPECT_EQ(Row(form, Apps), -1);
    EXPECT_EQ(form.clAdapters->item(0)->text(), "Ethernet");
    EXPECT_EQ(form.clAdapters->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(form.clAdapters->item(2)->checkState(), Qt::Unchecked);

    struct Case
    {
        TAdapterItemEx *Item;
        const char *Details;
        bool CanDelete;
    };
    // For eth0 the IPv4 address comes first, then the IPv6 one, without the two unset addresses
    // from SetUp.
    const Case cases[] = {
        {Eth, "IP address: 10.0.0.5, fe80::1", false},
        {Gone, "", false},   // not present now
        {Router, "", true},  // disabled router: no device to ask
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Details);
        // Changing the current row is what makes the dialog refresh the details and the actions,
        // so it has to come before the checks.
        form.clAdapters->setCurrentRow(Row(form, c.Item));
        EXPECT_EQ(form.lbDetails->text(), c.Details);
        EXPECT_TRUE(form.acRename->isEnabled());
        EXPECT_EQ(form.acDeleteAdapter->isEnabled(), c.CanDelete);
        EXPECT_EQ(form.pmiDeleteAdapter->isEnabled(), c.CanDelete);
    }
}

TEST_F(AdaptersDialogTest, CheckBoxesApplyOnOKOnly)
{
    {
        // In a scope of its own, so that the rejected dialog is gone before the second one reads
        // the adapters.
        Probe form;
        form.clAdapters->item(Row(form, Eth))->setCheckState(Qt::Unchecked);
        form.reject();
    }
    EXPECT_TRUE(Eth->Enabled());
    Probe form;
    form.clAdapters->item(Row(form, Eth))->setCheckState(Qt::Unchecked);
    form.clAdapters->item(Row(form, Gone))->setCheckState(Qt::Checked);
    // Starts as false, so that a true afterwards can only come from DoOK.
    bool canClose = false;
    form.DoOK(canClose);
    EXPECT_TRUE(canClose);
    EXPECT_FALSE(Eth->Enabled());
    EXPECT_TRUE(Gone->Enabled());
    EXPECT_FALSE(Router->Enabled());
}

TEST_F(AdaptersDialogTest, RenameChangesTheDescriptionAndRefusesAnEmptyName)
{
    Probe form;
    form.clAdapters->setCurrentRow(Row(form, Eth));
    WhenModal<QInputDialog>([](QInputDialog *dialog) {
        EXPECT_EQ(dialog->textValue(), "Ethernet");
        EXPECT_EQ(dialog->labelText(), "Rename");
        dialog->setTextValue("Uplink");
        dialog->accept();
    });
    form.acRenameExecute();
    EXPECT_EQ(Eth->Description, "Uplink");
    EXPECT_EQ(form.clAdapters->currentItem()->text(), "Uplink");

    // Three blanks are not an empty string, so this also checks that a name of nothing but white
    // space is refused.
    WhenModal<QInputDialog>([](QInputDialog *dialog) {
        dialog->setTextValue("   ");
        dialog->accept();
    });
    EXPECT_THROW(form.acRenameExecute(), EAdaptersError);
    EXPECT_EQ(Eth->Description, "Uplink");
    EXPECT_EQ(form.clAdapters->currentItem()->text(), "Uplink");
}

TEST_F(AdaptersDialogTest, DeletingARouterRemovesItsUsageOrNothingAtAll)
{
    // A router monitored before: its row and usage are in the database.
    TempDatabase::Exec("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES ('" + Router->Name + "', 'r', 1, 0)");
    TempDatabase::Exec("INSERT INTO USER (ID, NAME) VALUES (77, 'u')");
    // The SELECT picks up whatever ID the database gave the router's row, so the test does not
    // depend on a fixed number.
    TempDatabase::Exec("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                       "SELECT ID, 77, '2026-12-01', 3, 10, 20 FROM ADAPTER WHERE KIND = 1");
    int changed = 0;
    TfmAdapters::OnAdaptersChanged = [&] { ++changed; };
    Probe form;
    form.clAdapters->setCurrentRow(Row(form, Router));

    // Declined: nothing changes.
    AnswerBox(QMessageBox::No);
    form.acDeleteAdapterExecute();
    EXPECT_TRUE(InList(Router));
    EXPECT_EQ(form.clAdapters->count(), 3);

    // The database refuses: the router stays, listed and with its usage.
    TempDatabase::Exec("CREATE TRIGGER KEEP BEFORE DELETE ON ADAPTER BEGIN SELECT RAISE(ABORT, 'refused'); END");
    AnswerBox(QMessageBox::Yes);
    // The trigger aborts the DELETE on ADAPTER. The usage row must survive as well, which shows
    // that a failed deletion does not leave the router without its history.
    EXPECT_ANY_THROW(form.acDeleteAdapterExecute());
    EXPECT_TRUE(InList(Router));
    EXPECT_EQ(form.EntryItem(form.clAdapters->currentRow()), Router);
    EXPECT_EQ(TempDatabase::Value("SELECT COUNT(*) FROM USAGE"), "1");
    // Still zero after one declined and one failed attempt: the hook reports completed deletions.
    EXPECT_EQ(changed, 0);

    TempDatabase::Exec("DROP TRIGGER KEEP");
    // The failed attempt left the router selected, so the same call can be repeated without
    // choosing the row again.
    AnswerBox(QMessageBox::Yes);
    form.acDeleteAdapterExecute();
    EXPECT_FALSE(InList(Router));
    EXPECT_EQ(form.clAdapters->count(), 2);
    EXPECT_EQ(Row(form, Router), -1);
    EXPECT_EQ(TempDatabase::Value("SELECT COUNT(*) FROM ADAPTER WHERE KIND = 1"), "0");
    EXPECT_EQ(TempDatabase::Value("SELECT COUNT(*) FROM USAGE"), "0");
    EXPECT_EQ(changed, 1);
}

TEST_F(AdaptersDialogTest, AddRouterAddsOnceAndFilesTheSnmpPasswords)
{
    Probe form;
    // An SNMPv3 router chosen in the router selection dialog.
    auto chooseV3 = [](const char *user, const char *pass) {
        // The handler runs after chooseV3 has returned, so it captures the two pointers by value;
        // they point to string literals, which stay valid.
        WhenModal<TfmRouterSelect>([user, pass](TfmRouterSelect *select) {
            select->CommInfo.Version = 3;
            select->CommInfo.UserName = user;
            select->CommInfo.AuthPriv = 1;
            select->CommInfo.AuthPass = pass;
            select->accept();
        });
    };
    chooseV3("admin", "authpass123");
    form.AddRouter();
    ASSERT_EQ(Adapters().Count(), 5);
    TAdapterItemEx *added = Adapters().Items(4);
    EXPECT_EQ(added->Kind, akSNMP);
    EXPECT_EQ(added->Description, "192.168.7.1 wan0");
    // The name identifies the router and contains the user name and the protocol settings but not
    // the password, which is expected in the secret store instead.
    EXPECT_EQ(added->Name, R"({"wanifname":"wan0","target":"192.168.7.1","version":3,"username":"admin","authpriv":1,"authtype":0,"privtype":0})");
    // The new entry is ticked in the dialog while the adapter itself stays disabled, as ticks take
    // effect with OK.
    EXPECT_FALSE(added->Enabled());
    ASSERT_EQ(form.clAdapters->count(), 4);
    EXPECT_EQ(form.EntryItem(form.clAdapters->currentRow()), added);
    EXPECT_EQ(form.clAdapters->currentItem()->checkState(), Qt::Checked);
    ASSERT_EQ(Secrets.size(), 1u);
    EXPECT_EQ(Secrets.begin()->second, "authpass123");

    // The same router again: its entry is selected, nothing is added.
    form.clAdapters->setCurrentRow(0);
    chooseV3("admin", "authpass123");
    form.AddRouter();
    EXPECT_EQ(Adapters().Count(), 5);
    EXPECT_EQ(form.clAdapters->count(), 4);
    EXPECT_EQ(form.EntryItem(form.clAdapters->currentRow()), added);

    // Without a secret service the dialog says where the passwords went.
    SetSecretStore(std::make_unique<FakeSecretStore>(false, &Secrets));
    // Same address and interface but another user: the name differs, so this counts as a new
    // router and the count goes from 5 to 6.
    chooseV3("other", "authpass456");
    bool noted = false;
    WhenModal<QMessageBox>([&](QMessageBox *box) {
        noted = box->text().contains("private database");
        box->accept();
    });
    form.AddRouter();
    EXPECT_TRUE(noted);
    EXPECT_EQ(Adapters().Count(), 6);
    EXPECT_EQ(TempDatabase::Value("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME LIKE 'SNMP AuthPass %other%'"),
              "authpass456");

    // A cancelled selection adds nothing.
    WhenModal<TfmRouterSelect>([](TfmRouterSelect *select) { select->reject(); });
    form.AddRouter();
    EXPECT_EQ(Adapters().Count(), 6);
}

// A router whose stored text cannot be read is listed as such, cannot be
// ticked, and is either chosen again (keeping its row and usage) or deleted.
TEST_F(AdaptersDialogTest, AnUnreadableRouterIsShownAndChosenAgainOrDeleted)
{
    const QString brokenText = R"({"target": broken)";
    TAdapterItemEx *broken = Add(brokenText, "Old router", akSNMP, false);
    // Unlike the first text this is well-formed JSON, but an array rather than an object.
    TAdapterItemEx *other = Add("[2]", "Other router", akSNMP, false);
    // The factory is set just for the two CheckConfig calls, which fill in ConfigError, and is
    // removed again before the dialog opens.
    SetAdapterDeviceFactory(CreateRemoteDevice); // reads the texts, starts nothing
    broken->CheckConfig();
    other->CheckConfig();
    SetAdapterDeviceFactory(nullptr);
    ASSERT_FALSE(broken->ConfigError.isEmpty());
    TempDatabase::Exec("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES ('" + brokenText + "', 'Old router', 1, 0), "
                       "('[2]', 'Other router', 1, 0)");
    TempDatabase::Exec("INSERT INTO USER (ID, NAME) VALUES (77, 'u')");
    TempDatabase::Exec("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                       "SELECT ID, 77, '2026-12-01', 3, 10, 20 FROM ADAPTER WHERE DESC = 'Old router'");
    // Kept to prove later that choosing the router again updates this row instead of replacing it,
    // since the usage hangs on the ID.
    const QString brokenId = TempDatabase::Value("SELECT ID FROM ADAPTER WHERE DESC = 'Old router'");

    Probe form;
    QListWidgetItem *entry = form.clAdapters->item(Row(form, broken));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), "Old router (settings cannot be read)");
    EXPECT_FALSE(entry->flags().testFlag(Qt::ItemIsUserCheckable));
    EXPECT_EQ(entry->checkState(), Qt::Unchecked);
    const auto *reenterButton = form.findChild<QAbstractButton *>("btReenter");
    ASSERT_NE(reenterButton, nullptr);
    form.clAdapters->setCurrentRow(Row(form, Eth));
    EXPECT_FALSE(form.acReenter->isEnabled());
    // The form is never shown, so isVisible() would be false in either case; isVisibleTo() tells
    // whether the button would appear with the form.
    EXPECT_FALSE(reenterButton->isVisibleTo(&form));
    form.clAdapters->setCurrentRow(Row(form, broken));
    EXPECT_TRUE(form.acReenter->isEnabled());
    EXPECT_TRUE(reenterButton->isVisibleTo(&form));
    EXPECT_TRUE(form.acDeleteAdapter->isEnabled());
    EXPECT_TRUE(form.lbDetails->text().contains("not valid JSON")) << form.lbDetails->text().toStdString();

    // Chosen again: the same row, its usage kept, now a router that reads.
    auto chooseV3 = [] {
        WhenModal<TfmRouterSelect>([](TfmRouterSelect *select) {
            select->CommInfo.Version = 3;
            select->CommInfo.UserName = "admin";
            select->CommInfo.AuthPriv = 1;
            select->CommInfo.AuthPass = "authpass123";
            select->accept();
        });
    };
    chooseV3();
    form.acReenterExecute();
    const QString chosen = R"({"wanifname":"wan0","target":"192.168.7.1","version":3,"username":"admin","authpriv":1,"authtype":0,"privtype":0})";
    EXPECT_EQ(broken->Name, chosen);
    EXPECT_TRUE(broken->ConfigError.isEmpty());
    // Joins both columns into one text: with ID 7 the expected value is "7|1", the same row and
    // still a router.
    EXPECT_EQ(TempDatabase::Value("SELECT ID || '|' || KIND FROM ADAPTER WHERE NAME = '" + chosen + "'"), brokenId + "|1");
    EXPECT_EQ(TempDatabase::Value("SELECT COUNT(*) FROM USAGE WHERE ADAPTER_ID = " + brokenId), "1");
    // entry is the list item fetched before the change, so this also shows that the dialog updates
    // the row in place.
    EXPECT_TRUE(entry->flags().testFlag(Qt::ItemIsUserCheckable));
    EXPECT_EQ(entry->checkState(), Qt::Checked);
    EXPECT_EQ(entry->text(), broken->GetDisplayName());
    EXPECT_FALSE(form.acReenter->isEnabled());

    // The other one cannot take a router that is already listed; it is deleted.
    form.clAdapters->setCurrentRow(Row(form, other));
    chooseV3();
    // The first router now has exactly this name, so the second cannot take it and must keep its
    // old text.
    EXPECT_THROW(form.acReenterExecute(), EAdaptersError);
    EXPECT_EQ(other->Name, "[2]");
    AnswerBox(QMessageBox::Yes);
    form.acDeleteAdapterExecute();
    EXPECT_FALSE(InList(other));
    EXPECT_EQ(TempDatabase::Value("SELECT COUNT(*) FROM ADAPTER WHERE NAME = '[2]'"), "0");
}
