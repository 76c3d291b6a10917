// The router devices' configuration texts, the SNMPv3 passwords kept out of
// them, and the UPnP device's lookup of its gateway.
#include "engine/Core.Monitoring.h"

#include "engine/Core.Adapters.h"

#include "engine/FakeSecretStore.h"
#include "engine/TempDatabase.h"

#include <gtest/gtest.h>

#include <map>

using namespace flowtally;
using flowtally::test::FakeSecretStore;
using flowtally::test::TempDatabase;

namespace {

TSNMPConfig SnmpV3(const char *authPass, const char *privPass)
{
    TSNMPConfig config;
    config.WanIfName = "ppp0";
    config.CommInfo.Target = "192.168.1.1";
    config.CommInfo.Version = 3;
    config.CommInfo.UserName = "admin";
    config.CommInfo.AuthPriv = 2;
    config.CommInfo.AuthType = 2;
    config.CommInfo.PrivType = 4;
    config.CommInfo.AuthPass = authPass;
    config.CommInfo.PrivPass = privPass;
    return config;
}

// The stored passwords live in the fixture's map, not in the store object, so a test can swap the
// store halfway through and still inspect or clear what was saved. gtest builds a new fixture for
// each test, so the map starts empty.
class RouterSecrets : public ::testing::Test
{
protected:
    // Each call replaces the current store but hands over the same map. Passing false stands for a
    // desktop without a secret service, which sends the passwords to the CONFIG table instead.
    void UseStore(bool available) { SetSecretStore(std::make_unique<FakeSecretStore>(available, &m_secrets)); }
    // gtest runs this before the fixture's members are destroyed, so the store that points at
    // m_secrets is dropped while the map still exists.
    void TearDown() override { SetSecretStore(nullptr); }

    // Passwords that fell back to the database sit in rows whose name starts with "SNMP ". An
    // empty result therefore means no such copy is left there.
    QStringList ConfigRows() const
    {
        return TempDatabase::Rows("SELECT PARAM_NAME, PARAM_VALUE FROM CONFIG WHERE PARAM_NAME LIKE 'SNMP %'");
    }

    TempDatabase m_db;
    std::map<QString, QString> m_secrets;
};

} // namespace

TEST(RouterConfig, SnmpTextsAreCompactOrderedAndCarryNoPasswords)
{
    struct Case
    {
        int Version;
        const char *Expected;
    };
    // The version decides which fields follow the common three: the community for 1 and 2, the
    // user fields for 3, and nothing more for another number such as 7. The inputs hold a quote
    // and a non-ASCII letter, so the expected texts also show that quotes are escaped and the
    // letter is written as it is.
    const Case cases[] = {
        {1, R"({"wanifname":"eth0","target":"10.0.0.1","version":1,"community":"pub\"lic"})"},
        {2, R"({"wanifname":"eth0","target":"10.0.0.1","version":2,"community":"pub\"lic"})"},
        {3, R"({"wanifname":"eth0","target":"10.0.0.1","version":3,"username":"ädmin","authpriv":2,"authtype":1,"privtype":4})"},
        {7, R"({"wanifname":"eth0","target":"10.0.0.1","version":7})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Version);
        // All fields are filled in whatever the version, so a field that does not belong to the
        // version, or a password, would show up in the text.
        TSNMPConfig config;
        config.WanIfName = "eth0";
        config.CommInfo.Target = "10.0.0.1";
        config.CommInfo.Version = c.Version;
        config.CommInfo.Community = "pub\"lic";
        config.CommInfo.UserName = "ädmin";
        config.CommInfo.AuthPass = "authsecret1";
        config.CommInfo.PrivPass = "privsecret1";
        config.CommInfo.AuthPriv = 2;
        config.CommInfo.AuthType = 1;
        config.CommInfo.PrivType = 4;
        const QString text = config.SaveToJSON();
        EXPECT_EQ(text, QString::fromUtf8(c.Expected));

        // Loading the text and saving it again must give the same text. The passwords set above
        // are not in it, so the loaded record has none.
        TSNMPConfig loaded;
        loaded.LoadFromJSON(text);
        EXPECT_EQ(loaded.SaveToJSON(), text);
        EXPECT_FALSE(loaded.HasPasswordsInText);
        EXPECT_TRUE(loaded.CommInfo.AuthPass.isEmpty());
    }
}

TEST(RouterConfig, LoadingStartsFromAFreshRecordWithTheDefaults)
{
    TSNMPConfig config;
    // Neither of these two fields is part of the text. They are set to other values first, to show
    // that loading replaces the whole record instead of only the fields it finds.
    config.CommInfo.RowCached = true;
    config.CommInfo.MaxRepetitions = 10;
    config.LoadFromJSON(R"({"wanifname":"wan","target":"192.168.0.1","version":3})");
    EXPECT_EQ(config.CommInfo.UserName, "");
    EXPECT_EQ(config.CommInfo.AuthPriv, 0);
    EXPECT_EQ(config.CommInfo.Community, "public");
    EXPECT_FALSE(config.CommInfo.RowCached);
    EXPECT_EQ(config.CommInfo.MaxRepetitions, 50);
    EXPECT_EQ(config.SaveToJSON(), R"({"wanifname":"wan","target":"192.168.0.1","version":3,"username":"","authpriv":0,"authtype":0,"privtype":0})");

    // No version means SNMPv1; a community is read only for v1 and v2c.
    config.LoadFromJSON(R"({"community":"c1"})");
    EXPECT_EQ(config.CommInfo.Version, 1);
    EXPECT_EQ(config.CommInfo.Community, "c1");
    // The load before this one left "c1" in the record and this text carries "c1" too. Getting
    // "public" shows that neither the old value nor the one in a version 3 text is taken.
    config.LoadFromJSON(R"({"version":3,"community":"c1"})");
    EXPECT_EQ(config.CommInfo.Community, "public");

    TUPnPConfig upnp;
    upnp.UDN = "uuid:1";
    upnp.Name = "Gate \"1\"";
    EXPECT_EQ(upnp.SaveToJSON(), R"({"udn":"uuid:1","name":"Gate \"1\""})");
    TUPnPConfig back;
    back.LoadFromJSON(R"({"name":"Gate"})");
    EXPECT_EQ(back.UDN, "");
    EXPECT_EQ(back.Name, "Gate");
}

TEST(RouterConfig, UnreadableTextsRaiseAndLeaveTheConfigurationAsItWas)
{
    // In turn: empty, not JSON, an array instead of an object, a string where a number belongs, a
    // number where a string belongs, and numbers out of range. 256 is one more than a byte can
    // hold, -1 is below zero, and 99999999999 exceeds a 32-bit integer (at most 2147483647).
    const char *texts[] = {"", "not json", "[1,2]", R"({"version":"3"})", R"({"target":5})",
                           R"({"version":3,"authpriv":256})", R"({"version":3,"privtype":-1})",
                           R"({"version":99999999999})"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        TSNMPConfig config;
        // A good text is loaded first, so the checks after the throw can tell an untouched record
        // from one that was reset or half filled. Version 2 is used because its community is read.
        config.LoadFromJSON(R"({"wanifname":"eth0","target":"10.0.0.1","version":2,"community":"x"})");
        EXPECT_THROW(config.LoadFromJSON(QString::fromUtf8(text)), EMonitoringError);
        EXPECT_EQ(config.WanIfName, "eth0");
        EXPECT_EQ(config.CommInfo.Community, "x");
    }
    // A name that is null is refused, while a missing key is accepted and gives an empty string.
    for (const char *text : {"", "not json", "[1,2]", R"({"udn":5})", R"({"name":null})"}) {
        SCOPED_TRACE(text);
        TUPnPConfig upnp;
        upnp.Name = "kept";
        EXPECT_THROW(upnp.LoadFromJSON(QString::fromUtf8(text)), EMonitoringError);
        EXPECT_EQ(upnp.Name, "kept");
    }
}

TEST_F(RouterSecrets, PasswordsGoToTheSecretStoreAndComeBackByTheText)
{
    UseStore(true);
    const TSNMPConfig config = SnmpV3("authpass123", "privpass123");
    // False means the secret store took the passwords; true means they had to stay in the
    // database.
    EXPECT_FALSE(SaveSnmpSecrets(config));
    EXPECT_TRUE(ConfigRows().isEmpty());
    // The key contains the router's text without passwords, so that text alone is enough to find
    // them again. Changing any field of the text leads to other keys.
    for (const auto &[key, value] : m_secrets)
        EXPECT_TRUE(key.contains(config.SaveToJSON()));

    TSNMPDevice device;
    device.LoadConfig(config.SaveToJSON());
    EXPECT_EQ(device.Config.CommInfo.AuthPass, "authpass123");
    EXPECT_EQ(device.Config.CommInfo.PrivPass, "privpass123");
    EXPECT_EQ(device.SaveConfig(), config.SaveToJSON());
    EXPECT_EQ(device.ToString(), "192.168.1.1 ppp0");

    // Another router (here: another user) has passwords of its own.
    TSNMPConfig other = SnmpV3("", "");
    // The user name is part of the text and so of the key. The lookup finds nothing for "guest"
    // and leaves the passwords empty without failing.
    other.CommInfo.UserName = "guest";
    LoadSnmpSecrets(other);
    EXPECT_TRUE(other.CommInfo.AuthPass.isEmpty());

    // Removal needs only the router's text; the passwords themselves need not be known.
    RemoveSnmpSecrets(config.SaveToJSON());
    EXPECT_TRUE(m_secrets.empty());
}

TEST_F(RouterSecrets, WithoutSecretServiceThePasswordsStayInThePrivateDatabase)
{
    UseStore(false);
    const TSNMPConfig config = SnmpV3("authpass123", "privpass123");
    EXPECT_TRUE(SaveSnmpSecrets(config));
    // One row for each of the two passwords.
    EXPECT_EQ(ConfigRows().size(), 2);
    TSNMPConfig loaded;
    loaded.LoadFromJSON(config.SaveToJSON());
    LoadSnmpSecrets(loaded);
    EXPECT_EQ(loaded.CommInfo.AuthPass, "authpass123");
    EXPECT_EQ(loaded.CommInfo.PrivPass, "privpass123");

    // Once the service serves, a new save leaves no copy in the database.
    UseStore(true);
    // The map was still empty up to here. This save fills it and also deletes the two rows the
    // earlier save left in CONFIG.
    EXPECT_FALSE(SaveSnmpSecrets(config));
    EXPECT_TRUE(ConfigRows().isEmpty());
    RemoveSnmpSecrets(config.SaveToJSON());
    EXPECT_TRUE(m_secrets.empty());
}

// CONFIG's value column has numeric affinity: digits must not become a number.
TEST_F(RouterSecrets, NumericPasswordsKeepTheirDigitsInThePrivateDatabase)
{
    UseStore(false);
    // Stored as numbers, these would come back as 1234567 and 0, without their leading zeros.
    const TSNMPConfig config = SnmpV3("01234567", "00000000");
    EXPECT_TRUE(SaveSnmpSecrets(config));
    TSNMPConfig loaded;
    loaded.LoadFromJSON(config.SaveToJSON());
    LoadSnmpSecrets(loaded);
    EXPECT_EQ(loaded.CommInfo.AuthPass, "01234567");
    EXPECT_EQ(loaded.CommInfo.PrivPass, "00000000");
    RemoveSnmpSecrets(config.SaveToJSON());
}

TEST_F(RouterSecrets, AnOlderTextWithPasswordsHasThemMovedOut)
{
    UseStore(true);
    const QString old = R"({"wanifname":"ppp0","target":"192.168.1.1","version":3,"username":"admin","authpass":"authpass123","privpass":"privpass123","authpriv":2,"authtype":2,"privtype":4})";
    TSNMPDevice device;
    device.LoadConfig(old);
    EXPECT_EQ(device.Config.CommInfo.AuthPass, "authpass123");
    const QString text = device.SaveConfig();
    EXPECT_FALSE(text.contains("authpass123"));
    EXPECT_FALSE(text.contains("privpass123"));
    // This record sees only the new text, which holds no passwords, so what it ends up with must
    // have come from the secret store.
    TSNMPConfig fresh;
    fresh.LoadFromJSON(text);
    LoadSnmpSecrets(fresh);
    EXPECT_EQ(fresh.CommInfo.AuthPass, "authpass123");
    EXPECT_EQ(fresh.CommInfo.PrivPass, "privpass123");
}

namespace {

// A real SNMP device that never starts its thread (so nothing is polled).
class IdleSnmpDevice : public TSNMPDevice
{
public:
    void Start() override {}
};

// Returns a device for SNMP rows only. Other kinds get a null pointer, so their adapters have no
// remote device.
std::unique_ptr<TAdapterDevice> IdleRouters(TAdapterKind Kind)
{
    return Kind == akSNMP ? std::make_unique<IdleSnmpDevice>() : nullptr;
}

} // namespace

// An SNMPv3 router reads its passwords while the adapter list loads; the rows
// after it (here the Applications item and an Ethernet adapter) must load all
// the same, and the Applications item keeps its "on" through the next save.
TEST_F(RouterSecrets, AdaptersAfterAnSnmpV3RouterLoadWithTheirState)
{
    const TSNMPConfig config = SnmpV3("authpass123", "privpass123");
    const QString oldText = R"({"wanifname":"ppp0","target":"192.168.1.1","version":3,"username":"admin","authpass":"authpass123","privpass":"privpass123","authpriv":2,"authtype":2,"privtype":4})";
    const struct
    {
        const char *name;
        bool storeServes;
        bool passwordsInText; // a text of an older version, moved out on load
    } cases[] = {
        {"passwords in the private database", false, false},
        {"passwords in the secret store", true, false},
        {"passwords still in the router text", true, true},
    };
    SetAdapterDeviceFactory(&IdleRouters);
    // The pointer is only a non-null address, because unique_ptr skips its deleter for null; the
    // deleter ignores it. Leaving the test puts the default factory back, also when an ASSERT
    // returns early.
    const std::unique_ptr<void, void (*)(void *)> restore(&m_secrets, [](void *) { SetAdapterDeviceFactory(nullptr); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so rows and passwords of the case before must go. Otherwise
        // leftover passwords could make the next case pass.
        TempDatabase::Exec("DELETE FROM ADAPTER");
        TempDatabase::Exec("DELETE FROM CONFIG");
        m_secrets.clear();
        UseStore(c.storeServes);
        // In the last case nothing is saved beforehand, so the passwords can come only from the
        // text itself.
        const QString routerName = c.passwordsInText ? oldText : config.SaveToJSON();
        if (!c.passwordsInText)
            SaveSnmpSecrets(config);
        TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES "
                                          "('%1', 'Router', 1, 1), ('%2', 'Applications', 3, 1), "
                                          "('eth0', 'Ethernet', 0, 1)")
                               .arg(routerName, QString::fromUtf16(kApplicationsAdapterName)));

        TAdapterListEx list;
        list.Load();
        ASSERT_EQ(list.Count(), 3);
        const auto &router = *list.begin()->get();
        ASSERT_TRUE(router.Enabled());
        auto *device = dynamic_cast<TSNMPDevice *>(router.Device.get());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->Config.CommInfo.AuthPass, "authpass123");
        EXPECT_EQ(device->Config.CommInfo.PrivPass, "privpass123");
        // Kind and state of each item in load order: "1:1 3:1 0:1" is the router, the Applications
        // item and the Ethernet adapter, all on.
        QStringList loaded;
        for (const auto &item : list)
            loaded << QStringLiteral("%1:%2").arg(item->Kind).arg(item->Enabled());
        EXPECT_EQ(loaded.join(' '), "1:1 3:1 0:1");

        list.Save();
        EXPECT_EQ(TempDatabase::Rows("SELECT KIND, ACTIVE FROM ADAPTER ORDER BY ID"),
                  QStringList({"1|1", "3|1", "0|1"}));
    }
}

// A router row whose text cannot be read does not stop the list from
// loading: it stays, turned off, with its text as it was, and says why.
TEST_F(RouterSecrets, UnreadableRouterRowsAreKeptTurnedOffAndNamed)
{
    UseStore(true);
    SetAdapterDeviceFactory(&IdleRouters);
    const std::unique_ptr<void, void (*)(void *)> restore(&m_secrets, [](void *) { SetAdapterDeviceFactory(nullptr); });
    const QString good = R"({"wanifname":"wan0","target":"127.0.0.1","version":2,"community":"public"})";
    // The first text does not parse, the second parses but has a version of the wrong type, and
    // the third is an array in a row that was already off. The good rows come last, to show that
    // loading goes on past the broken ones.
    TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE) VALUES "
                                      "('{\"target\": broken', 'Broken', 1, 1), "
                                      "('{\"version\":\"two\"}', 'Wrong type', 1, 1), "
                                      "('[1]', 'Off and broken', 1, 0), "
                                      "('%1', 'Good', 1, 1), ('eth0', 'Ethernet', 0, 1)")
                           .arg(good));
    // Taken before loading, to compare with the texts after the save.
    const QStringList texts = TempDatabase::Rows("SELECT NAME FROM ADAPTER ORDER BY ID");

    TAdapterListEx list;
    ASSERT_NO_THROW(list.Load());
    QStringList loaded;
    for (const auto &item : list)
        loaded << QStringLiteral("%1:%2:%3").arg(item->Description).arg(item->Enabled()).arg(!item->ConfigError.isEmpty());
    // Each entry is description, enabled, has an error. The row that was off is still read and
    // gets its error. The sixth item was not inserted: the list adds the Applications item itself,
    // turned off.
    EXPECT_EQ(loaded, QStringList({"Broken:0:1", "Wrong type:0:1", "Off and broken:0:1", "Good:1:0", "Ethernet:1:0",
                                   "Applications:0:0"}));
    EXPECT_TRUE(list.Items(0)->ConfigError.contains("not valid JSON")) << list.Items(0)->ConfigError.toStdString();
    // Only those that were on and are now off are named.
    EXPECT_EQ(list.DisabledAtLoad, QStringList({"Broken", "Wrong type"}));

    list.Save();
    // Only the first five rows are compared, since the list now holds an item more than was
    // inserted.
    EXPECT_EQ(TempDatabase::Rows("SELECT NAME FROM ADAPTER ORDER BY ID").mid(0, texts.size()), texts);
    EXPECT_EQ(TempDatabase::Rows("SELECT DESC || ':' || ACTIVE FROM ADAPTER ORDER BY ID").mid(0, 5),
              QStringList({"Broken:0", "Wrong type:0", "Off and broken:0", "Good:1", "Ethernet:1"}));

    // Turning it on again fails the same way and leaves it off.
    EXPECT_THROW(list.Items(0)->SetEnabled(true), EDeviceConfigError);
    EXPECT_FALSE(list.Items(0)->Enabled());
    EXPECT_EQ(list.Items(0)->Device, nullptr);
}

TEST(UPnPDevice, FindsItsGatewayByUdnElseAdoptsTheUdnOfItsName)
{
    TUPnPDiscovery discovery(true); // never started: the root is filled here
    {
        auto list = std::make_unique<TUPnPServiceList>("http://127.0.0.1:1/desc.xml", QDateTime::currentDateTimeUtc());
        auto item = std::make_unique<TUPnPServiceItem>();
        item->ServiceId = "urn:upnp-org:serviceId:WANCommonIFC1";
        item->ControlURL = "http://127.0.0.1:1/ctl"; // nothing listens there
        item->Name = "Home Gateway";
        // The service is filed under "uuid:new", while the device below is configured with
        // "uuid:old". Its first lookup by UDN therefore misses and the name has to match.
        list->emplace("uuid:new", std::move(item));
        discovery.Root.emplace("usn-1", std::move(list));
    }
    TUPnPDevice device(&discovery);
    device.LoadConfig(R"({"udn":"uuid:old","name":"Home Gateway"})");
    EXPECT_EQ(device.ToString(), "Home Gateway");
    // A marker: if the first poll stored or reset a reading, the 5 would be gone.
    device.InPackets = 5;

    // Found by its name: the new UDN is adopted, nothing is read.
    EXPECT_NO_THROW(device.Poll());
    EXPECT_EQ(device.SaveConfig(), R"({"udn":"uuid:new","name":"Home Gateway"})");
    EXPECT_EQ(device.InPackets.load(), 5u);

    // Found by its UDN: the SOAP call fails, so the poll fails.
    EXPECT_THROW(device.Poll(), Exception);

    // A gateway that is not (yet) discovered reads nothing and does not fail.
    TUPnPDevice lost(&discovery);
    // Neither the UDN nor the name matches the one gateway known, so the configuration must also
    // stay as it is.
    lost.LoadConfig(R"({"udn":"uuid:other","name":"Other"})");
    EXPECT_NO_THROW(lost.Poll());
    EXPECT_EQ(lost.SaveConfig(), R"({"udn":"uuid:other","name":"Other"})");
}

TEST(RemoteDeviceFactory, MakesTheDeviceOfEachRouterKind)
{
    // The temporary device lives until the end of the statement, so its pointer may be compared
    // with null here but not kept.
    EXPECT_NE(dynamic_cast<TSNMPDevice *>(CreateRemoteDevice(akSNMP).get()), nullptr);
    EXPECT_NE(dynamic_cast<TUPnPDevice *>(CreateRemoteDevice(akUPnP).get()), nullptr);
    EXPECT_EQ(CreateRemoteDevice(akLocal), nullptr);
}
