// Discovery and counters against miniupnpd. The gateway runs in its own
// network namespace with a LAN and a WAN veth pair whose other ends are in
// the client's namespace, so the SSDP multicast never leaves them.
#include "Readiness.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.UPnP.h"
#include "engine/NetNamespace.h"
#include "engine/TestDaemon.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace flowtally;
using flowtally::testing::NetNamespace;
using flowtally::testing::TestDaemon;

namespace {

constexpr const char *kMiniupnpd = "/usr/sbin/miniupnpd";
constexpr const char *kUuid = "3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b";

const char *const kConfig = R"(ext_ifname=wan0
listening_ip=lan0
http_port=5555
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
friendly_name=Test Gateway
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

} // namespace

TEST(UPnPGateway, DiscoveryFindsMiniupnpdAndReadsItsWanCounters)
{
    FLOWTALLY_REQUIRE_NETNS();
    if (!QFile::exists(kMiniupnpd))
        GTEST_SKIP() << "miniupnpd (miniupnpd-nftables) is not installed";

    QTemporaryDir dir;
    NetNamespace gw, cli;
    const std::string cliTid = std::to_string(cli.Tid());
    ASSERT_TRUE(gw.Exec({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "cli0", "netns", cliTid})
                && gw.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wanpeer", "netns", cliTid})
                && gw.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "lan0"})
                && gw.Exec({"ip", "addr", "add", "203.0.113.1/24", "dev", "wan0"})
                && gw.Exec({"ip", "link", "set", "lan0", "up"}) && gw.Exec({"ip", "link", "set", "wan0", "up"})
                && cli.Exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "cli0"})
                && cli.Exec({"ip", "addr", "add", "203.0.113.2/24", "dev", "wanpeer"})
                && cli.Exec({"ip", "link", "set", "cli0", "up"}) && cli.Exec({"ip", "link", "set", "wanpeer", "up"}));

    const QString conf = dir.filePath("miniupnpd.conf");
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kConfig);
    f.close();
    TestDaemon miniupnpd;
    ASSERT_TRUE(miniupnpd.Start({kMiniupnpd, "-d", "-f", conf.toStdString(), "-P", dir.filePath("pid").toStdString()},
                                {}, dir.filePath("miniupnpd.log"), &gw));

    // The discovery's thread is started inside the client's namespace, so
    // its adapter snapshot and sockets are those of cli0 and wanpeer.
    std::unique_ptr<TUPnPDiscovery> discovery;
    cli.Run([&] {
        discovery = std::make_unique<TUPnPDiscovery>(true);
        discovery->Start();
    });
    const QString usn = QStringLiteral("uuid:%1::urn:schemas-upnp-org:device:InternetGatewayDevice:1").arg(kUuid);
    const QString wanUdn = QStringLiteral("uuid:3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c"); // the embedded WANDevice
    TUPnPServiceItem item;
    QString newUdn;
    bool found = false;
    test::PollUntil([&] {
        found = discovery->FindService(wanUdn, {}, item, newUdn) == TUPnPDiscovery::frFound;
        return found || !miniupnpd.Running();
    });
    ASSERT_TRUE(found) << test::NotReady("miniupnpd", miniupnpd.Log());
    discovery->Root.Lock();
    EXPECT_EQ(discovery->Root.size(), 1u);
    EXPECT_EQ(discovery->Root.count(usn), 1u);
    discovery->Root.Unlock();
    EXPECT_EQ(item.Name, "Test Gateway");
    EXPECT_EQ(item.ServiceId, "urn:upnp-org:serviceId:WANCommonIFC1");
    EXPECT_EQ(item.ControlURL, "http://10.77.0.1:5555/ctl/CmnIfCfg");

    // The same gateway is found by its name when the UDN changed.
    EXPECT_EQ(discovery->FindService("uuid:gone", "Test Gateway", item, newUdn), TUPnPDiscovery::frFoundByName);
    EXPECT_EQ(newUdn, wanUdn);

    uint32_t in1 = 0, out1 = 0, inP1 = 0, outP1 = 0;
    cli.Run([&] { UPnPReadCounters(item, in1, out1, inP1, outP1); });
    // Datagrams from the client side cross the gateway's WAN link.
    cli.Run([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "203.0.113.1", &to.sin_addr);
        const std::string payload(500, 'x');
        for (int i = 0; i < 10; ++i)
            sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
    });
    uint32_t in2 = 0, out2 = 0, inP2 = 0, outP2 = 0;
    test::PollUntil(
        [&] {
            cli.Run([&] { UPnPReadCounters(item, in2, out2, inP2, outP2); });
            return in2 - in1 >= 5000u;
        },
        test::kReadyMs, 100);
    EXPECT_GE(in2 - in1, 5000u);
    EXPECT_GE(inP2 - inP1, 10u);
    EXPECT_TRUE(discovery->isRunning());

    // A router item's device polls the same gateway once a second; one that
    // knows only the gateway's name adopts its UDN on the first poll.
    std::unique_ptr<TUPnPDevice> device;
    cli.Run([&] {
        device = std::make_unique<TUPnPDevice>(discovery.get());
        device->LoadConfig(R"({"udn":"uuid:gone","name":"Test Gateway"})");
        device->Start();
    });
    test::PollUntil([&] { return device->InOctets != 0; });
    EXPECT_FALSE(device->PollFailed.load());
    EXPECT_GE(device->InOctets.load(), in2);
    EXPECT_GE(device->InPackets.load(), inP2);
    EXPECT_EQ(device->SaveConfig(), QStringLiteral(R"({"udn":"%1","name":"Test Gateway"})").arg(wanUdn));
    EXPECT_EQ(device->ToString(), "Test Gateway");
    device.reset();

    discovery.reset();
    miniupnpd.Stop();
}
