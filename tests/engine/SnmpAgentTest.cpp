// SNMP queries against snmpd, run by the test inside a private network
// namespace that holds a WAN-like veth pair and a LAN pair that is down.
#include "Readiness.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.Snmp.h"
#include "engine/FakeSecretStore.h"
#include "engine/NetNamespace.h"
#include "engine/TempDatabase.h"
#include "engine/TestDaemon.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace flowtally;
using flowtally::testing::NetNamespace;
using flowtally::testing::TestDaemon;
using flowtally::test::FakeSecretStore;
using flowtally::test::TempDatabase;

namespace {

// The sys lines are the values the system group test expects back. Each v3 user has a different
// pair of authentication and privacy algorithms, and its rouser line sets the lowest level the
// agent accepts from it. authonly has no privacy password, so it is let in at authNoPriv. The user
// names and passwords must stay in step with the cases in the tests below.
const char *const kConfig = R"(rocommunity public 127.0.0.1
sysName testrouter
sysLocation Rack 1
sysDescr Test router
sysContact admin@example.org
createUser shauser SHA-256 "authpass123" AES-256 "privpass123"
createUser md5user MD5 "authpass456" DES "privpass456"
createUser aesuser SHA "authpass789" AES-192 "privpass789"
createUser authonly SHA "authpass000"
rouser shauser authPriv
rouser md5user authPriv
rouser aesuser authPriv
rouser authonly authNoPriv
)";

// Numbers as the cases below pair them: level 1 is authNoPriv and 2 is authPriv; auth 0 is MD5, 1
// is SHA-1 and 2 is SHA-256; priv 0 is DES, 1 is 3DES, 3 is AES-192 and 4 is AES-256. At level 1
// the callers pass priv 0 and an empty password.
TCommInfo V3(const char *user, uint8_t level, uint8_t auth, const char *authPass, uint8_t priv, const char *privPass)
{
    TCommInfo info;
    info.Target = "127.0.0.1";
    info.Version = 3;
    info.UserName = user;
    info.AuthPriv = level;
    info.AuthType = auth;
    info.AuthPass = authPass;
    info.PrivType = priv;
    info.PrivPass = privPass;
    return info;
}

// Version is the plain protocol number, so 2 stands for v2c.
TCommInfo Community(int version, const char *community)
{
    TCommInfo info;
    info.Target = "127.0.0.1";
    info.Version = version;
    info.Community = community;
    return info;
}

// One namespace and one snmpd serve the whole suite, so interface counters carry over from test to
// test. Tests therefore check growth or lower bounds, never exact counts.
class SnmpAgent : public ::testing::Test
{
protected:
    // Failures are stored in s_setupError instead of asserted here, and SetUp then fails each test
    // with that text. When the namespace or snmpd is unavailable, the pointers stay null and SetUp
    // skips.
    static void SetUpTestSuite()
    {
        if (!NetNamespace::Unavailable().isEmpty() || !QFile::exists("/usr/sbin/snmpd"))
            return;
        s_dir = new QTemporaryDir;
        s_ns = new NetNamespace;
        s_snmpd = new TestDaemon;
        NetNamespace &ns = *s_ns;
        const bool net = ns.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wanp0"})
                      && ns.Exec({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lanp0"})
                      && ns.Exec({"ip", "addr", "add", "10.66.0.1/24", "dev", "wan0"})
                      && ns.Exec({"ip", "link", "set", "wan0", "up"}) && ns.Exec({"ip", "link", "set", "wanp0", "up"})
                      && ns.Exec({"ip", "link", "set", "lan0", "up"})
                      && ns.Exec({"ip", "neigh", "add", "10.66.0.99", "lladdr", "02:00:00:00:00:99", "dev", "wan0",
                                  "nud", "permanent"});
        const QString conf = s_dir->filePath("snmpd.conf");
        QFile f(conf);
        if (!net || !f.open(QIODevice::WriteOnly)) {
            s_setupError = "could not prepare the namespace";
            return;
        }
        f.write(kConfig);
        f.close();
        // snmpd writes state of its own, such as its v3 engine data; SNMP_PERSISTENT_DIR below
        // points it here, so nothing outlives the temporary directory.
        QDir(s_dir->path()).mkdir("persist");
        const std::string dir = s_dir->path().toStdString();
        // -f keeps snmpd in the foreground, so the started process is the agent itself. -C with -c
        // reads this configuration and no system one, and the empty -M and -m settings load no MIB
        // files. Port 161 is taken inside the namespace, so an agent on the host does not clash
        // with it.
        if (!s_snmpd->Start({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf.toStdString(), "-p", dir + "/snmpd.pid",
                             "-M", "/dev/null", "-m", "", "udp:127.0.0.1:161"},
                            {"SNMP_PERSISTENT_DIR=" + dir + "/persist", "HOME=" + dir}, s_dir->filePath("snmpd.log"),
                            s_ns)) {
            s_setupError = "snmpd did not start";
            return;
        }
        // Ready once it answers.
        bool answered = false;
        // Also ends when snmpd has exited, so a bad start is reported with its log at once instead
        // of after the full wait. Each try uses a new probe, so nothing is carried over from a
        // failed one.
        test::PollUntil([&] {
            TCommInfo probe = Community(2, "public");
            QStringList values;
            s_ns->Run([&] { answered = SnmpGetSystemInfo(probe, values); });
            return answered || !s_snmpd->Running();
        });
        if (!answered)
            s_setupError = test::NotReady("snmpd", s_snmpd->Log());
    }

    static void TearDownTestSuite()
    {
        // The daemon goes first, since it runs in the namespace and has its files in the
        // directory. Deleting null does nothing, which covers a suite that was skipped.
        delete s_snmpd;
        delete s_ns;
        delete s_dir;
        s_snmpd = nullptr;
        s_ns = nullptr;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        // The same two conditions that make SetUpTestSuite return early, so no test body runs with
        // s_ns null. A missing facility skips the test; a set-up that was tried and failed is an
        // error.
        const QString why = NetNamespace::Unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << "needs a private network namespace: " << why.toStdString();
        if (!QFile::exists("/usr/sbin/snmpd"))
            GTEST_SKIP() << "snmpd is not installed";
        ASSERT_TRUE(s_setupError.empty()) << s_setupError;
    }

    // Runs the work inside the namespace, where the agent is.
    static void InNs(const std::function<void()> &work) { s_ns->Run(work); }

    // Datagrams that leave through wan0 to a neighbour that is not there.
    static void SendThroughWan(int count, int size)
    {
        InNs([&] {
            // Created inside the work because a socket belongs to the network namespace of the
            // thread that opens it.
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            inet_pton(AF_INET, "10.66.0.99", &to.sin_addr);
            const std::string payload(size_t(size), 'x');
            // Interface counters include the headers, so count * size is a lower bound: 20
            // datagrams of 200 bytes are 4000 bytes of payload, and at least 228 bytes each with
            // UDP and IP headers.
            for (int i = 0; i < count; ++i)
                sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            close(fd);
        });
    }

    static inline QTemporaryDir *s_dir = nullptr;
    static inline NetNamespace *s_ns = nullptr;
    static inline TestDaemon *s_snmpd = nullptr;
    static inline std::string s_setupError;
};

} // namespace

TEST_F(SnmpAgent, EveryVersionWalksTheInterfacesAndReadsTheSystemGroup)
{
    struct Case
    {
        const char *Name;
        TCommInfo Info;
    };
    const Case cases[] = {
        {"v1", Community(1, "public")},
        {"v2c", Community(2, "public")},
        {"v3 SHA256/AES-256", V3("shauser", 2, 2, "authpass123", 4, "privpass123")},
        {"v3 MD5/DES", V3("md5user", 2, 0, "authpass456", 0, "privpass456")},
        {"v3 SHA1/AES-192", V3("aesuser", 2, 1, "authpass789", 3, "privpass789")},
        {"v3 SHA1 authNoPriv", V3("authonly", 1, 1, "authpass000", 0, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // A copy, because the calls keep their session state in the TCommInfo they are given and
        // the cases are const.
        TCommInfo info = c.Info;
        QStringList names, values;
        QString error;
        bool listed = false, answered = false;
        // Results leave through locals and are checked outside, since a failed ASSERT inside the
        // lambda would return from the lambda only.
        InNs([&] {
            listed = SnmpGetInterfaces(info, names, &error);
            answered = SnmpGetSystemInfo(info, values, &error);
        });
        ASSERT_TRUE(listed) << error.toStdString();
        EXPECT_TRUE(names.contains("lo"));
        EXPECT_TRUE(names.contains("wan0"));
        EXPECT_TRUE(names.contains("wanp0"));
        EXPECT_FALSE(names.contains("lan0")) << "its peer is down";
        EXPECT_FALSE(names.contains("lanp0"));
        ASSERT_TRUE(answered) << error.toStdString();
        // The order is name, description, contact, location, which is not the order of the lines
        // in kConfig.
        EXPECT_EQ(values, (QStringList{"testrouter", "Test router", "admin@example.org", "Rack 1"}));
    }
}

TEST_F(SnmpAgent, WanCountersGrowAndTheSessionIsKeptAcrossPolls)
{
    // info is by value and lives through all polls of its round, so the cached row and session
    // stay with it.
    for (TCommInfo info : {Community(1, "public"), V3("shauser", 2, 2, "authpass123", 4, "privpass123")}) {
        SCOPED_TRACE(info.Version);
        uint32_t in1 = 0, out1 = 0, inP1 = 0, outP1 = 0, in2 = 0, out2 = 0, inP2 = 0, outP2 = 0;
        bool first = false, second = false, down = false;
        InNs([&] { first = SnmpGetInterfaceCounters(info, "wan0", in1, out1, inP1, outP1); });
        ASSERT_TRUE(first);
        EXPECT_TRUE(info.RowCached);
        const auto session = info.Session;
        SendThroughWan(20, 200);
        // The agent refreshes its interface statistics every few seconds.
        test::PollUntil(
            [&] {
                // A poll that looked the row up again would send more than one request and raise
                // RequestID by more than one. A failed read ends the wait, and the ASSERT after it
                // reports that.
                const int32_t before = info.RequestID;
                InNs([&] { second = SnmpGetInterfaceCounters(info, "wan0", in2, out2, inP2, outP2); });
                EXPECT_EQ(info.RequestID, before + 1) << "one Get of the cached row";
                return !second || out2 != out1;
            },
            test::kReadyMs, 200);
        ASSERT_TRUE(second);
        // Unsigned subtraction stays right when the 32-bit counter wraps: from 4294967000 to 4000
        // gives 4296.
        EXPECT_GE(out2 - out1, 20u * 200u);
        EXPECT_GE(outP2 - outP1, 20u);
        EXPECT_EQ(info.Session, session);
        TCommInfo lan = info;
        // The copy still has the row of wan0 cached; without this reset the call could read wan0
        // again and prove nothing about lan0.
        lan.RowCached = false;
        lan.RowOIDs = {};
        uint32_t a, b, c, d;
        InNs([&] { down = SnmpGetInterfaceCounters(lan, "lan0", a, b, c, d); });
        EXPECT_TRUE(down) << "counters of an interface that is down are still read";
    }
}

TEST_F(SnmpAgent, WrongCredentialsFailCleanly)
{
    struct Case
    {
        const char *Name;
        TCommInfo Info;
        // Some parts lack their first letter so that they match with either capital or small
        // initial: "uthentication" is found in both "Authentication" and "authentication".
        const char *ErrorPart;
    };
    const Case cases[] = {
        {"community", Community(2, "private"), "No reply from 127.0.0.1"},
        {"auth password", V3("shauser", 2, 2, "wrongpass99", 4, "privpass123"), "uthentication"},
        {"user", V3("nobody", 1, 1, "authpass000", 0, ""), "nknown"},
        {"3DES", V3("shauser", 2, 2, "authpass123", 1, "privpass123"), "3DES privacy is not supported"},
        {"short password", V3("shauser", 2, 2, "short", 4, "privpass123"), "at least 8 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TCommInfo info = c.Info;
        QStringList values;
        QString error;
        // Starts true, so work that never ran would fail the test rather than pass it.
        bool ok = true;
        InNs([&] { ok = SnmpGetSystemInfo(info, values, &error); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(values.isEmpty());
        EXPECT_TRUE(error.contains(QLatin1String(c.ErrorPart))) << error.toStdString();
        // contains() is true for an empty string, so the community case, which has no password,
        // must be left out.
        if (!info.AuthPass.isEmpty()) {
            EXPECT_FALSE(error.contains(info.AuthPass)) << "no password in messages";
        }
    }

    // Corrected settings open a new session and work, while a session with the
    // old password goes on failing: each sends with its own keys.
    TCommInfo info = V3("shauser", 2, 2, "wrongpass99", 4, "privpass123");
    QStringList values;
    bool ok = true;
    InNs([&] { ok = SnmpGetSystemInfo(info, values); });
    EXPECT_FALSE(ok);
    // Copied after the failed call and before the password changes, so both start from the same
    // state and differ only in the password.
    TCommInfo wrong = info;
    info.AuthPass = "authpass123";
    QString error;
    InNs([&] { ok = SnmpGetSystemInfo(info, values, &error); });
    EXPECT_TRUE(ok) << error.toStdString();
    InNs([&] { ok = SnmpGetSystemInfo(wrong, values); });
    EXPECT_FALSE(ok);
    // Asked again after the wrong one has failed, to show that the failure does not disturb the
    // working session.
    InNs([&] { ok = SnmpGetSystemInfo(info, values); });
    EXPECT_TRUE(ok);
}

// Follows a reading all the way: the device's thread polls the agent, Refresh carries the counters
// into the item's totals, and Save writes them to the database.
TEST_F(SnmpAgent, RouterAdapterReportsTheAgentsWanCountersEverySecond)
{
    TempDatabase db;
    // The store is given a pointer to this map, so the map must outlive it; the store is replaced
    // at the end of the test, before the map goes.
    std::map<QString, QString> secrets;
    SetSecretStore(std::make_unique<FakeSecretStore>(true, &secrets));
    SetAdapterDeviceFactory(CreateRemoteDevice);
    TAdapterListEx &list = Adapters();
    list.Clear();
    list.SetSources({[] { return std::make_unique<TIfList>(); }, {}, {}});

    struct Case
    {
        const char *Name;
        TCommInfo Info;
    };
    const Case cases[] = {
        {"v2c", Community(2, "public")},
        {"v3 SHA256/AES-256", V3("shauser", 2, 2, "authpass123", 4, "privpass123")},
        {"v3 MD5/DES", V3("md5user", 2, 0, "authpass456", 0, "privpass456")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // What the adapters dialog does when the router is added.
        TSNMPConfig config;
        config.CommInfo = c.Info;
        config.WanIfName = "wan0";
        SaveSnmpSecrets(config);
        auto added = std::make_unique<TAdapterItemEx>();
        // The name is the whole configuration as JSON, which is why it must hold no password and
        // why it finds the adapter's row in the database below.
        added->Name = config.SaveToJSON();
        added->Description = "router";
        added->Kind = akSNMP;
        // The list takes ownership; router is a plain pointer that is good until list.Clear() at
        // the end of the round.
        TAdapterItemEx *router = list.Add(std::move(added));
        EXPECT_FALSE(router->Name.contains("authpass")) << router->Name.toStdString();

        // Enabled from inside the namespace: the device's thread lives there.
        InNs([&] { router->SetEnabled(true); });
        ASSERT_NE(router->Device, nullptr);
        // Zero counts as no reading yet.
        test::PollUntil([&] { return router->Device->OutOctets != 0; });
        ASSERT_NE(router->Device->OutOctets.load(), 0u);
        EXPECT_FALSE(router->Device->PollFailed.load());
        // Must come before the datagrams are sent, so that their bytes fall between two readings
        // and count as growth.
        list.Refresh(); // the first reading
        const uint32_t firstOut = router->Device->OutOctets;

        // The agent refreshes its interface statistics every few seconds;
        // the device's polls carry the growth into the item each second.
        SendThroughWan(20, 200);
        test::PollUntil(
            [&] {
                list.Refresh();
                return router->TotalOut >= 20u * 200u;
            },
            test::kReadyMs, 125);
        EXPECT_GE(router->TotalOut, 20u * 200u);
        EXPECT_GE(router->Device->OutPackets.load(), 20u);
        EXPECT_NE(router->Device->OutOctets.load(), firstOut);
        EXPECT_FALSE(list.DeviceError);
        // Polling must leave the name as it was, since usage is looked up by it.
        EXPECT_EQ(router->Name, config.SaveToJSON());
        EXPECT_EQ(dynamic_cast<TRemoteDevice *>(router->Device.get())->ToString(), "127.0.0.1 wan0");

        list.Save();
        // Summed, so the check holds however many usage rows the traffic is spread over. Quotes
        // are doubled because the JSON name stands inside an SQL string literal.
        const QString saved = TempDatabase::Value(
            "SELECT SUM(U.DATA_OUT) FROM USAGE U JOIN ADAPTER A ON A.ID = U.ADAPTER_ID WHERE A.KIND = 1 AND A.NAME = '"
            + QString(router->Name).replace("'", "''") + "'");
        EXPECT_GE(saved.toLongLong(), 20 * 200);
        router->SetEnabled(false);
        list.Clear();
    }
    // The adapters go first, while the factory and secret store they were set up with are still in
    // place. Both are global and are reset so that later tests do not inherit them.
    FreeAdapters();
    SetAdapterDeviceFactory(nullptr);
    SetSecretStore(nullptr);
}
