// The router selection dialog on fake SNMP and UPnP sources: it never asks
// the real gateway.
#include "app/GUI.RouterSelect.h"

#include "display/ModalHelper.h"
#include "engine/Core.UPnP.h"
#include "engine/NetUtil.h"
#include "tools/GUI.Settings.Snmp.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. A literal that does not parse marks the test as failed, and the
// address is still returned.
TIPAddr Address(const char *text)
{
    TIPAddr addr;
    EXPECT_TRUE(StrToIP(QString::fromLatin1(text), addr));
    return addr;
}

// Exposes the OK check.
class Probe : public TfmRouterSelect
{
public:
    using TfmRouterSelect::DoOK;
};

// Puts fakes into the shared sources before a test builds its form, since the form already queries
// them while it is constructed. Tests therefore set MinVersion, Interfaces and the gateways first,
// and clear Asked when only later queries matter.
class RouterSelectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = TRouterSelectSources::Current();
        TRouterSelectSources &s = TRouterSelectSources::Current();
        s.IfList = [] {
            auto list = std::make_unique<TIfList>();
            list->FindOrAdd("lo");
            // The link-local IPv6 address comes first on purpose: the form has to pass over "lo",
            // which has no gateway, and over fe80::1 to arrive at 192.168.7.1.
            list->FindOrAdd("eth0")->Gateways = {Address("fe80::1"), Address("192.168.7.1")};
            list->FindOrAdd("eth1")->Gateways = {Address("10.9.9.1")};
            return list;
        };
        s.GetInterfaces = [this](TCommInfo &info, QStringList &names) {
            // Recorded before the outcome is decided, so refused attempts count too. With
            // MinVersion 2, a version 1 query fails and a version 2 query succeeds, leaving two
            // entries.
            Asked.push_back(info);
            if (info.Version < MinVersion || Interfaces.isEmpty())
                return false;
            names = Interfaces;
            return true;
        };
        s.Discovery = [this] { return &m_discovery; };
        // The fake clock moves only when it is read, 400 ms each time, so computed waits are exact
        // and do not depend on the machine's speed.
        s.Tick = [this] { return Ticks += 400; };
        s.Sleep = [this](uint32_t ms) { Slept.push_back(ms); };
    }
    // The fakes capture this fixture and hand out a pointer to its m_discovery, so they must be
    // out of the shared sources before the fixture is destroyed.
    void TearDown() override { TRouterSelectSources::Current() = m_saved; }

    // A gateway with one WAN interface service per (UDN, service id).
    void AddGateway(const QString &usn, const QString &name,
                    std::initializer_list<std::pair<const char *, const char *>> services)
    {
        auto list = std::make_unique<TUPnPServiceList>("http://127.0.0.1:1/", QDateTime::currentDateTimeUtc());
        for (const auto &[udn, id] : services) {
            auto item = std::make_unique<TUPnPServiceItem>();
            item->Name = name;
            item->ServiceId = id;
            item->ControlURL = "http://127.0.0.1:1/ctl";
            list->emplace(udn, std::move(item));
        }
        m_discovery.Root.emplace(usn, std::move(list));
    }

    // The text of the Exception with which DoOK refuses, or an empty string when it throws
    // nothing.
    static QString OKError(Probe &form)
    {
        bool canClose = true;
        try {
            form.DoOK(canClose);
        } catch (const Exception &e) {
            return e.message();
        }
        return QString();
    }

    // Deliberately unsorted: natural order gives eth1, eth2, eth10, while plain text order would
    // put eth10 before eth2.
    QStringList Interfaces{"eth10", "eth2", "eth1"};
    int MinVersion = 1;
    std::vector<TCommInfo> Asked;
    uint64_t Ticks = 0;
    std::vector<uint32_t> Slept;

private:
    TRouterSelectSources m_saved;
    TUPnPDiscovery m_discovery{true}; // never started
};

} // namespace

TEST_F(RouterSelectTest, OpensOnTheFirstIPv4GatewayAndFallsBackToSNMPv2c)
{
    MinVersion = 2;
    Probe form;
    EXPECT_EQ(form.leSNMPTarget->text(), "192.168.7.1");
    ASSERT_EQ(Asked.size(), 2u);
    EXPECT_EQ(Asked[0].Version, 1);
    EXPECT_EQ(Asked[1].Version, 2);
    EXPECT_EQ(Asked[1].Target, "192.168.7.1");
    EXPECT_EQ(form.CommInfo.Version, 2);
    QStringList shown;
    for (int i = 0; i < form.cmbSNMPWanIf->count(); ++i)
        shown << form.cmbSNMPWanIf->itemText(i);
    EXPECT_EQ(shown, (QStringList{"eth1", "eth2", "eth10"}));
    EXPECT_EQ(form.cmbSNMPWanIf->currentText(), "eth1");
    // No gateway known yet: the opening waits until 3 s after its start.
    EXPECT_EQ(Slept, (std::vector<uint32_t>{2600}));

    // Index 2 is eth10 in the sorted list shown, although the source named it first, so the
    // results below must follow what is displayed.
    form.cmbSNMPWanIf->setCurrentIndex(2);
    EXPECT_EQ(form.GetKind(), 1);
    EXPECT_EQ(form.GetDescription(), "192.168.7.1 eth10");
    EXPECT_EQ(form.GetTarget(),
              R"({"wanifname":"eth10","target":"192.168.7.1","version":2,"community":"public"})");
    EXPECT_EQ(OKError(form), "");
    EXPECT_TRUE(form.acSettings->isEnabled());
}

TEST_F(RouterSelectTest, ListsTheDiscoveredGatewaysAndTheirWanServices)
{
    // One gateway with two UDNs takes two entries in the target list, which makes three entries
    // for two gateways. One id has the long URN prefix and one does not; both are shown in the
    // short form.
    AddGateway("usn-a", "Gateway A",
               {{"uuid:a1", "urn:upnp-org:serviceId:WANCommonIFC1"}, {"uuid:a2", "WANCommonIFC2"}});
    AddGateway("usn-b", "Gateway B", {{"uuid:b1", "urn:upnp-org:serviceId:WANCommonIFC1"}});
    Probe form;
    EXPECT_TRUE(Slept.empty()) << "gateways are known: no wait";
    ASSERT_EQ(form.cmbUPnPTarget->count(), 3);
    EXPECT_EQ(form.UDNs, (QStringList{"uuid:a1", "uuid:a2", "uuid:b1"}));
    EXPECT_EQ(form.cmbUPnPTarget->itemText(1), "Gateway A");
    EXPECT_EQ(form.cmbUPnPWanIf->currentText(), "WANCommonIFC1");

    EXPECT_FALSE(form.cmbUPnPTarget->isEnabled());
    form.rbUPnP->setChecked(true);
    EXPECT_TRUE(form.cmbUPnPTarget->isEnabled());
    EXPECT_FALSE(form.leSNMPTarget->isEnabled());
    EXPECT_FALSE(form.acSettings->isEnabled());
    form.cmbUPnPTarget->setCurrentIndex(1);
    EXPECT_EQ(form.cmbUPnPWanIf->count(), 1);
    EXPECT_EQ(form.cmbUPnPWanIf->currentText(), "WANCommonIFC2");
    EXPECT_EQ(form.GetKind(), 2);
    EXPECT_EQ(form.GetTarget(), R"({"udn":"uuid:a2","name":"Gateway A"})");
    EXPECT_EQ(form.GetDescription(), "Gateway A WANCommonIFC2");
    EXPECT_EQ(OKError(form), "");

    // Neither protocol chosen: no result.
    form.rbUPnP->setAutoExclusive(false);
    // Qt keeps the checked button of an auto-exclusive group checked, so this has an effect only
    // because exclusivity was switched off just before.
    form.rbUPnP->setChecked(false);
    EXPECT_EQ(form.GetKind(), 0);
    EXPECT_EQ(form.GetTarget(), "");
    EXPECT_EQ(form.GetDescription(), "");
}

TEST_F(RouterSelectTest, OKIsRefusedWhileTheChosenProtocolHasNothingToOffer)
{
    Interfaces.clear();
    {
        // This form lives in its own block, with neither interfaces nor gateways to list. The
        // gateways added afterwards are seen by the new form built below.
        Probe form;
        EXPECT_EQ(form.cmbSNMPWanIf->count(), 0);
        EXPECT_EQ(OKError(form), "Router interface cannot be empty. Your router probably does not support the SNMP "
                                 "protocol, which is required for this feature.");
        form.rbUPnP->setChecked(true);
        EXPECT_EQ(OKError(form), "Gateway name cannot be empty. Your router probably does not support the UPnP "
                                 "protocol, which is required for this feature.");
    }
    AddGateway("usn-c", "Gateway C", {});
    // Gateway C has no services, so the form is expected to settle on D, whose UDN is then
    // UDNs[0].
    AddGateway("usn-d", "Gateway D", {{"uuid:d1", "urn:upnp-org:serviceId:WANCommonIFC1"}});
    Probe form;
    form.rbUPnP->setChecked(true);
    EXPECT_EQ(OKError(form), "");
    // A gateway whose service sits under another UDN than the one listed.
    form.UDNs[0] = "uuid:elsewhere";
    // Called by hand because changing UDNs directly emits no signal that would refill the WAN
    // list.
    form.FillGatewayWanInterfaces();
    EXPECT_EQ(OKError(form), "Gateway WAN interface cannot be empty. Your router probably does not support the UPnP "
                             "protocol, which is required for this feature.");
}

TEST_F(RouterSelectTest, ANewAddressRefreshesTheInterfacesOnceAfterTheCountdown)
{
    Probe form;
    form.cmbSNMPWanIf->setCurrentIndex(1); // eth2
    form.show();
    Asked.clear();
    form.leSNMPTarget->setText("10.1.1.");
    // The second edit sets the countdown to 2 again. The first tick then asks nothing, the second
    // sends a single query for the final text, and a third sends no more.
    form.leSNMPTarget->setText("10.1.1.1");
    EXPECT_EQ(form.Countdown, 2);
    form.tmGetSnmpWanTimer();
    EXPECT_TRUE(Asked.empty());
    // In sorted order eth2 moves from index 1 to index 0, so keeping the selection by position
    // would wrongly give "wan".
    Interfaces = {"wan", "eth2"};
    form.tmGetSnmpWanTimer();
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Target, "10.1.1.1");
    EXPECT_EQ(form.cmbSNMPWanIf->currentText(), "eth2") << "the chosen interface is kept";
    form.tmGetSnmpWanTimer();
    EXPECT_EQ(Asked.size(), 1u);

    // An address that cannot be an agent is refused even with the list of an
    // earlier one still shown.
    form.leSNMPTarget->setText("udp6:[::1]:1161");
    // With no interfaces on offer a query could not refill the list, so the two entries counted
    // below are left from 10.1.1.1. The OK check must therefore judge the address itself, not just
    // whether the list is empty.
    Interfaces.clear();
    form.tmGetSnmpWanTimer();
    form.tmGetSnmpWanTimer();
    EXPECT_EQ(form.cmbSNMPWanIf->count(), 2);
    EXPECT_EQ(OKError(form), "The router address is not valid: udp6:[::1]:1161");
}

TEST_F(RouterSelectTest, SnmpSettingsChangeTheCredentialsOfTheText)
{
    Probe form;
    form.show();
    Asked.clear();
    // Set up before the trigger, so that the dialog is filled in and accepted while it is open. It
    // should start with the values in use: version 1 and the community "public".
    test::WhenModal<TfmSnmpSettings>([](TfmSnmpSettings *settings) {
        EXPECT_EQ(settings->pcDeviceInfo->currentWidget(), settings->tsSNMPv1);
        EXPECT_EQ(settings->leCommunityV1->text(), "public");
        settings->pcDeviceInfo->setCurrentWidget(settings->tsSNMPv3);
        settings->leUserName->setText("admin");
        settings->cmbAuthPriv->setCurrentIndex(2);
        settings->leAuthPass->setText("authpass123");
        settings->lePrivPass->setText("privpass123");
        settings->cmbAuthType->setCurrentIndex(2);
        settings->cmbPrivType->setCurrentIndex(4);
        settings->accept();
    });
    form.acSettings->trigger();
    // Accepting the dialog asks the same target again, once, with the new credentials.
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Version, 3);
    EXPECT_EQ(Asked[0].Target, "192.168.7.1");
    const QString text = form.GetTarget();
    // The target text carries the chosen indexes (2, 2 and 4) and the user name but neither
    // password; the privacy password is available through GetSNMPConfig instead.
    EXPECT_EQ(text, R"({"wanifname":"eth1","target":"192.168.7.1","version":3,"username":"admin","authpriv":2,"authtype":2,"privtype":4})");
    EXPECT_EQ(form.GetSNMPConfig().CommInfo.PrivPass, "privpass123");
}
