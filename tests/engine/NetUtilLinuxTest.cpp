#include "engine/linux/NetUtil.Linux.h"
#include "engine/Core.NetSelection.h"
#include "engine/NetNamespace.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.ProcessInfo.h"
#include "Readiness.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if.h> // after net/if.h: the carrier and dormant flags, the states
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <tuple>
#include <vector>

using namespace flowtally;
using flowtally::testing::NetNamespace;

namespace {

// A text that is no address fails the test but does not stop it; the caller then goes on with
// whatever address came back.
TIPAddr Addr(const char *text)
{
    TIPAddr a;
    EXPECT_TRUE(StrToIP(QString::fromLatin1(text), a)) << text;
    return a;
}

QStringList Texts(const TIPv4List &list)
{
    QStringList out;
    for (uint32_t v : list)
        out << IPv4ToStr(v);
    return out;
}

QStringList Texts(const TIPAddrList &list)
{
    QStringList out;
    for (const TIPAddr &a : list)
        out << IPToStr(a);
    return out;
}

QStringList Texts(const TIn6AddrList &list)
{
    QStringList out;
    for (const TIn6_addr &a : list)
        out << IPv6ToStr(a);
    return out;
}

// Returns null when the adapter is not in the list. The item belongs to the list, so the list has
// to stay alive while it is used, which is why tests keep the snapshots before and after in
// variables.
TIfItem *Find(TIfList &list, const char *name)
{
    for (int i = 0; i < list.Count(); ++i) {
        if (list.Items(i)->Name == QLatin1String(name))
            return list.Items(i);
    }
    return nullptr;
}

// A socket bound to an address; closed with the object.
class Socket
{
public:
    // With port 0 the kernel picks a free port, so tests do not collide with other programs. The
    // socket belongs to the namespace of the thread that creates it, so inside a namespace it has
    // to be made within Run.
    Socket(int type, const char *address, uint16_t port = 0)
    {
        TIPAddr a = Addr(address);
        sockaddr_storage ss{};
        socklen_t len;
        if (a.Family == kFamilyIPv4) {
            auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
            sa->sin_family = AF_INET;
            // The address is already in network byte order and is copied as it is; only the port
            // needs converting.
            sa->sin_addr.s_addr = a.IPv4;
            sa->sin_port = htons(port);
            len = sizeof(sockaddr_in);
        } else {
            auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
            sa->sin6_family = AF_INET6;
            std::memcpy(&sa->sin6_addr, a.IPv6.Bytes, 16);
            sa->sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        }
        // Close-on-exec keeps the descriptor out of commands started meanwhile, which would
        // otherwise become holders of the socket too. A plain fork still copies it, and Child
        // relies on that.
        m_fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr *>(&ss), len), 0) << strerror(errno);
        // Reads the address back to learn which port the kernel chose.
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&ss), &len);
        m_port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                               : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }
    void Close()
    {
        close(m_fd);
        // Marks the descriptor as gone, so the destructor does not close a number that may belong
        // to something else by then.
        m_fd = -1;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A forked copy of this process that holds our descriptors until stopped.
class Child
{
public:
    Child()
    {
        EXPECT_EQ(pipe(m_pipe), 0);
        // The child is a copy of a process that may have several threads, so it does nothing but
        // read and _exit. With _exit it also runs no destructors and does not write out buffered
        // test output a second time.
        m_pid = fork();
        if (m_pid == 0) {
            char c;
            while (read(m_pipe[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        EXPECT_GT(m_pid, 0);
        close(m_pipe[0]);
    }
    ~Child() { Stop(); }
    // The byte is what ends the child. It inherited the write end of the pipe as well, so closing
    // our end alone would not give it an end of file. A second call does nothing, which lets a
    // test stop the child early and leave the rest to the destructor.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        (void)!write(m_pipe[1], "x", 1);
        close(m_pipe[1]);
        // After this wait the child has ended and its descriptors are closed, so the next look at
        // the table must no longer find it as a holder.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    uint32_t pid() const { return uint32_t(m_pid); }

private:
    int m_pipe[2] = {-1, -1};
    pid_t m_pid = -1;
};

// The size is the payload alone; with IPv4 and UDP headers each datagram has 28 bytes more, so
// 1000 becomes 1028. The results of sendto are not looked at, as the tests judge by the adapter's
// counters.
void SendUdp(const char *from, const char *to, uint16_t port, int count, size_t size)
{
    Socket s(SOCK_DGRAM, from);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = Addr(to).IPv4;
    const std::string payload(size, 'x');
    for (int i = 0; i < count; ++i)
        sendto(s.fd(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
}

// Returns the first matching row or null. UDP has no connection state, so its rows are looked up
// with state 0. Tests search again after each Refresh instead of keeping a row across it.
const TNetStatItem *FindRow(const TNetStat &ns, uint8_t protocol, uint16_t localPort, uint8_t state)
{
    for (int i = 0; i < ns.Count(); ++i) {
        const TNetStatItem *r = ns.Items(i);
        if (r->Protocol == protocol && r->LocalPort == localPort && r->State == state)
            return r;
    }
    return nullptr;
}

// The kernel's own link to the running program, which is the path expected in the table's rows for
// this process.
QString OwnExecutable()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// Two namespaces joined by a veth pair: "va" (10.9.0.1, fd00::1) here and
// "vb" (10.9.0.2, fd00::2) in the peer, with default routes through vb.
// One echo from inside to the wire's other end: ARP has resolved it then.
bool PeerAnswers()
{
    uint32_t rtt, ttl;
    return Ping(Addr("10.9.0.2"), 2000, rtt, ttl);
}

// Tests check ok before anything else: the commands are joined with &&, so the first that fails
// skips the rest and leaves it false. Everything happens in the two namespaces, and the interfaces
// disappear with them.
struct WiredPair
{
    NetNamespace ns;
    NetNamespace peer;
    bool ok = false;

    WiredPair()
    {
        // The other end of the wire is handed over by thread id: the peer's thread stands for its
        // namespace.
        const std::string tid = std::to_string(peer.Tid());
        // The order matters. The far end gets its addresses after the move, since changing
        // namespace would drop them, and the default routes come after the link is up, since the
        // kernel refuses a route through a link that is down. The three IPv4 addresses have
        // prefixes of 24, 16 and 32 bits to give three different masks. With nodad the IPv6
        // addresses can be used at once, without waiting for the check for duplicates.
        ok = ns.Exec({"ip", "link", "add", "va", "address", "02:00:00:00:00:0a", "type", "veth", "peer", "name",
                      "vb", "address", "02:00:00:00:00:0b"})
          && ns.Exec({"ip", "link", "set", "vb", "netns", tid})
          && ns.Exec({"ip", "link", "set", "va", "alias", "Test wire"})
          && ns.Exec({"ip", "addr", "add", "10.9.0.1/24", "dev", "va"})
          && ns.Exec({"ip", "addr", "add", "10.9.1.1/16", "dev", "va"})
          && ns.Exec({"ip", "addr", "add", "10.9.2.1/32", "dev", "va"})
          && ns.Exec({"ip", "addr", "add", "fd00::1/64", "dev", "va", "nodad"})
          && ns.Exec({"ip", "link", "set", "va", "up"})
          && peer.Exec({"ip", "addr", "add", "10.9.0.2/24", "dev", "vb"})
          && peer.Exec({"ip", "addr", "add", "fd00::2/64", "dev", "vb", "nodad"})
          && peer.Exec({"ip", "link", "set", "vb", "up"})
          && ns.Exec({"ip", "route", "add", "default", "via", "10.9.0.2", "dev", "va"})
          && ns.Exec({"ip", "-6", "route", "add", "default", "via", "fd00::2", "dev", "va"})
          // A second pair left down: neither end may show up.
          && ns.Exec({"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vd"});
    }
};

} // namespace

TEST(NetUtilLinux, MasksAndTcpStates)
{
    // Prefixes above 32 are treated as 32, so 33 and 128 both give the full mask; 0 gives the
    // empty one and 1 sets just the topmost bit.
    const std::pair<uint32_t, const char *> masks[] = {
        {0, "0.0.0.0"},          {1, "128.0.0.0"},         {8, "255.0.0.0"},
        {24, "255.255.255.0"},   {31, "255.255.255.254"},  {32, "255.255.255.255"},
        {33, "255.255.255.255"}, {128, "255.255.255.255"},
    };
    for (const auto &[prefix, text] : masks)
        EXPECT_EQ(IPv4ToStr(PrefixLengthToMask(prefix)), QString::fromLatin1(text)) << prefix;

    // Numbers without a counterpart, here 12, 0 and 99, must give a state with an empty text. The
    // first of the two FIN_WAIT states is shown without its number.
    const std::pair<int, const char *> states[] = {
        {TCP_ESTABLISHED, "ESTABLISHED"}, {TCP_SYN_SENT, "SYN_SENT"},   {TCP_SYN_RECV, "SYN_RECEIVED"},
        {TCP_FIN_WAIT1, "FIN_WAIT"},      {TCP_FIN_WAIT2, "FIN_WAIT2"}, {TCP_TIME_WAIT, "TIME_WAIT"},
        {TCP_CLOSE, "CLOSED"},            {TCP_CLOSE_WAIT, "CLOSE_WAIT"}, {TCP_LAST_ACK, "LAST_ACK"},
        {TCP_LISTEN, "LISTENING"},        {TCP_CLOSING, "CLOSING"},     {12 /* new SYN_RECV */, ""},
        {0, ""},                          {99, ""},
    };
    for (const auto &[state, text] : states)
        EXPECT_EQ(TcpStateText(LinuxTcpStateToState(state)), QString::fromLatin1(text)) << state;
}

// Whether a link counts as up. The flags and the carrier, which the kernel
// changes at once, decide against it whatever else it says; with both up the
// operational state decides, and the states that lag behind a link just
// brought up (down, lower layer down) count as up unless the link waits for
// a supplicant (link mode "dormant").
TEST(NetUtilLinux, LinkUpRule)
{
    const struct
    {
        uint8_t Oper;
        const char *Name;
        // The answers expected with both flags set, first for the default link mode and then for
        // the dormant mode. They differ only for down and lower layer down.
        bool UpByDefault, UpWhenWaiting;
    } States[] = {
        {IF_OPER_UP, "up", true, true},
        {IF_OPER_UNKNOWN, "unknown", true, true},
        {IF_OPER_DOWN, "down", true, false},
        {IF_OPER_LOWERLAYERDOWN, "lower layer down", true, false},
        {IF_OPER_DORMANT, "dormant", false, false},
        {IF_OPER_TESTING, "testing", false, false},
        {IF_OPER_NOTPRESENT, "not present", false, false},
    };
    // Switched on and with a carrier: the two flags that must both be there. IFF_RUNNING is among
    // the others on purpose, because it does not replace either of them.
    const unsigned Running = unsigned(IFF_UP) | unsigned(IFF_LOWER_UP);
    const unsigned Others = IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
    for (const auto &S : States) {
        SCOPED_TRACE(S.Name);
        EXPECT_EQ(IsOperationallyUp(S.Oper, Running, IF_LINK_MODE_DEFAULT), S.UpByDefault);
        EXPECT_EQ(IsOperationallyUp(S.Oper, Running | Others, IF_LINK_MODE_DEFAULT), S.UpByDefault);
        EXPECT_EQ(IsOperationallyUp(S.Oper, Running, IF_LINK_MODE_DORMANT), S.UpWhenWaiting);
        // The first three sets lack one or both of the needed flags, and the last has both but is
        // marked dormant. Each is refused for all seven states in both modes, so even a state of
        // up does not help.
        for (const unsigned Against : {Others, Others | IFF_UP, Others | IFF_LOWER_UP, Running | IFF_DORMANT})
            for (const uint8_t Mode : {uint8_t(IF_LINK_MODE_DEFAULT), uint8_t(IF_LINK_MODE_DORMANT)})
                EXPECT_FALSE(IsOperationallyUp(S.Oper, Against, Mode)) << "flags " << Against << ", mode " << int(Mode);
    }
}

TEST(NetUtilLinux, HostSnapshotHasNoLoopbackAndNoNullAddress)
{
    // The host's adapters are unknown, so only rules that hold on any machine are checked; with no
    // adapter at all the loop has nothing to check.
    auto list = CreateIfList();
    for (int i = 0; i < list->Count(); ++i) {
        const TIfItem *item = list->Items(i);
        EXPECT_NE(item->Name, "lo");
        EXPECT_FALSE(item->Name.isEmpty());
        EXPECT_NE(item->HWAddr, NullHWAddr) << item->Name.toStdString();
        // The two lists belong together by position: the mask at an index is that of the address
        // at the same index.
        EXPECT_EQ(item->Addresses.size(), item->Masks.size());
        if (!item->Wireless) {
            EXPECT_EQ(item->GetNetworkName(), "");
        }
    }
}

TEST(NetUtilLinux, SnapshotInNamespace)
{
    FLOWTALLY_REQUIRE_NETNS();
    WiredPair net;
    ASSERT_TRUE(net.ok) << "namespace set-up failed";
    // The function runs on the namespace's thread. A failed ASSERT inside it leaves only the
    // function, so nothing that depends on it should follow after Run.
    net.ns.Run([&] {
        ASSERT_TRUE(PeerAnswers()); // ARP has run before the counted traffic

        auto before = CreateIfList();
        // The far end vb is in the other namespace, and the second pair exists here but was never
        // brought up.
        ASSERT_EQ(before->Count(), 1) << "only va is up, not loopback, with an address";
        TIfItem *va = Find(*before, "va");
        ASSERT_NE(va, nullptr);
        EXPECT_EQ(va->Caption, "Test wire");
        EXPECT_EQ(va->GetCaption(), "Test wire");
        EXPECT_EQ(va->ToString(), "Test wire");
        EXPECT_EQ(va->IfIndex, if_nametoindex("va"));
        EXPECT_EQ(HWAddrToStr(va->HWAddr, QLatin1Char(':')), "02:00:00:00:00:0A");
        EXPECT_FALSE(va->Wireless);
        EXPECT_EQ(va->GetNetworkName(), "");
        // The order is checked too: addresses in the order they were added, and the masks in the
        // same order.
        EXPECT_EQ(Texts(va->Addresses), QStringList({"10.9.0.1", "10.9.1.1", "10.9.2.1"}));
        EXPECT_EQ(Texts(va->Masks), QStringList({"255.255.255.0", "255.255.0.0", "255.255.255.255"}));
        const QStringList v6 = Texts(va->IPv6Addresses);
        // Only asks whether the address is there, because the kernel also gives the adapter a
        // link-local address of its own.
        EXPECT_TRUE(v6.contains("fd00::1")) << v6.join(' ').toStdString();
        EXPECT_EQ(Texts(va->Gateways), QStringList({"10.9.0.2", "fd00::2"}));

        const int count = 50;
        const size_t size = 1000;
        SendUdp("10.9.0.1", "10.9.0.2", 9, count, size);
        auto after = CreateIfList();
        TIfItem *va2 = Find(*after, "va");
        ASSERT_NE(va2, nullptr);
        // Unsigned 32-bit subtraction gives the right difference even when the counter passes its
        // maximum between the two snapshots.
        const uint32_t sent = va2->OutOctets - va->OutOctets;
        // 50 datagrams of 1028 bytes are 51400. The upper limit of 55400 leaves room for link
        // headers, 14 bytes a frame or 700 in all, and for a little traffic of the kernel's own.
        EXPECT_GE(sent, count * (size + 28));
        EXPECT_LT(sent, count * (size + 28) + 4000); // little else crosses the wire
        EXPECT_GE(va2->OutUcastPkts - va->OutUcastPkts, uint32_t(count));
        EXPECT_LT(va2->OutUcastPkts - va->OutUcastPkts, uint32_t(count + 20));
    });
    // The peer received them (its counters, read in its own namespace).
    net.peer.Run([&] {
        auto list = CreateIfList();
        TIfItem *vb = Find(*list, "vb");
        ASSERT_NE(vb, nullptr);
        // No upper limit here: this counter also holds the ping and everything else received since
        // the link was made.
        EXPECT_GE(vb->InOctets, 50u * 1028u);
        EXPECT_GE(vb->InUcastPkts, 50u);
        // Default routes were added on the near side only.
        EXPECT_TRUE(vb->Gateways.empty());
    });
}

// A single adapter's counters are asked for by its index, several are dumped
// together: both ways count the same traffic, and a link coming or going is
// seen by the very next snapshot whichever way it was read.
TEST(NetUtilLinux, CountersOfOneLinkAndOfSeveral)
{
    FLOWTALLY_REQUIRE_NETNS();
    WiredPair net;
    ASSERT_TRUE(net.ok) << "namespace set-up failed";
    net.ns.Run([&] {
        ASSERT_TRUE(PeerAnswers());
        // Measures 20 datagrams between two snapshots, each of which must show the expected number
        // of adapters, and returns the bytes counted on va.
        const auto sentBy = [](const char *what, int links) {
            auto before = CreateIfList();
            EXPECT_EQ(before->Count(), links) << what;
            SendUdp("10.9.0.1", "10.9.0.2", 9, 20, 1000);
            auto after = CreateIfList();
            EXPECT_EQ(after->Count(), links) << what;
            TIfItem *first = Find(*before, "va"), *second = Find(*after, "va");
            // An ASSERT cannot be used in a function that returns a value, so the failure is added
            // by hand, and the 0 returned then fails the caller's lower limit as well.
            if (!first || !second) {
                ADD_FAILURE() << what << ": va missing";
                return 0u;
            }
            EXPECT_GE(second->OutUcastPkts - first->OutUcastPkts, 20u) << what;
            return second->OutOctets - first->OutOctets;
        };
        // Goes from one link to three and back, so the counters are read both ways and both
        // changes are met. The first step has no command, as the pair starts with va alone.
        for (const auto &[what, links, command] :
             std::vector<std::tuple<const char *, int, std::vector<std::string>>>{
                 {"one link", 1, {}},
                 {"three links", 3, {"ip", "link", "set", "vc", "up"}},
                 {"one link again", 1, {"ip", "link", "set", "vc", "down"}}}) {
            if (!command.empty()) {
                ASSERT_TRUE(net.ns.Exec(command)) << what;
            }
            // A veth end has a carrier only while both ends are up, so vd must follow vc before
            // either counts. For the way back, taking vc down is enough to take vd out too.
            if (links == 3) {
                ASSERT_TRUE(net.ns.Exec({"ip", "link", "set", "vd", "up"}));
            }
            const uint32_t sent = sentBy(what, links);
            // 20 datagrams of 1028 bytes make 20560; less than 4000 more is allowed for other
            // traffic.
            EXPECT_GE(sent, 20u * 1028u) << what;
            EXPECT_LT(sent, 20u * 1028u + 4000u) << what;
        }
    });
}

TEST(NetUtilLinux, PingLoopbackInBothSocketModes)
{
    FLOWTALLY_REQUIRE_NETNS();
    NetNamespace ns;
    ASSERT_TRUE(ns.Error().isEmpty());
    struct Mode
    {
        const char *range;
        bool raw;
    };
    // The sysctl names the groups that may open ICMP datagram sockets. The first range covers them
    // all; in the second the start lies above the end, so it is empty and shuts out even root, and
    // the ping has to use a raw socket.
    for (const Mode mode : {Mode{"0 2147483647", false}, Mode{"1 0", true}}) {
        ASSERT_TRUE(ns.SetSysctl("net/ipv4/ping_group_range", mode.range));
        ns.Run([&] {
            TPlatformPing ping;
            for (const char *target : {"127.0.0.1", "::1"}) {
                // The start values could not pass the checks below, so a ping that reports success
                // without filling them in is caught.
                uint32_t rtt = 12345, ttl = 12345;
                EXPECT_TRUE(ping.Ping(Addr(target), 2000, rtt, ttl)) << target << " raw=" << mode.raw;
                EXPECT_EQ(ping.LastUsedRawSocket, mode.raw) << target;
                EXPECT_LT(rtt, 2000u);
                // An IPv4 reply from this machine carries the usual TTL of 64; for IPv6 the ping
                // is expected to report 0.
                const uint32_t expectedTtl = Addr(target).Family == kFamilyIPv4 ? 64 : 0;
                EXPECT_EQ(ttl, expectedTtl) << target;
            }
        });
    }
    // No echo reply: the ping times out and leaves the out values alone.
    ASSERT_TRUE(ns.SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"));
    ns.Run([&] {
        TPlatformPing ping;
        // Odd start values, to show after the failure that neither was written.
        uint32_t rtt = 777, ttl = 888;
        EXPECT_FALSE(ping.Ping(Addr("127.0.0.1"), 200, rtt, ttl));
        EXPECT_EQ(rtt, 777u);
        EXPECT_EQ(ttl, 888u);
        TIPAddr none;
        // A family that is neither IPv4 nor IPv6 must be refused.
        none.Family = 9;
        EXPECT_FALSE(ping.Ping(none, 200, rtt, ttl));
    });
}

TEST(NetUtilLinux, PingAndNeighboursAcrossTheWire)
{
    FLOWTALLY_REQUIRE_NETNS();
    WiredPair net;
    ASSERT_TRUE(net.ok) << "namespace set-up failed";
    // Permanent entries are in the kernel's neighbour table without any traffic, so these
    // addresses can be looked up although no machine has them.
    ASSERT_TRUE(net.ns.Exec({"ip", "neigh", "add", "10.9.0.77", "lladdr", "02:aa:bb:cc:dd:ee", "dev", "va",
                             "nud", "permanent"}));
    ASSERT_TRUE(net.ns.Exec({"ip", "neigh", "add", "fd00::77", "lladdr", "02:aa:bb:cc:dd:ef", "dev", "va",
                             "nud", "permanent"}));
    ASSERT_TRUE(net.ns.Exec({"ip", "neigh", "add", "10.9.0.78", "lladdr", "00:00:00:00:00:00", "dev", "va",
                             "nud", "permanent"}));
    net.ns.Run([&] {
        TPlatformPing ping;
        THWAddr mac;
        // Has to come before the pings: the lookup finds what earlier traffic has left in the
        // neighbour table, and for this address there is nothing yet.
        EXPECT_FALSE(ping.ResolveHWAddr(Addr("10.9.0.2"), mac)) << "nothing exchanged yet";
        EXPECT_EQ(mac, NullHWAddr);

        uint32_t rtt = 0, ttl = 0;
        EXPECT_TRUE(PingRoundTrip(Addr("fd00::2"), 2000, rtt));
        EXPECT_TRUE(ping.Ping(Addr("10.9.0.2"), 2000, rtt, ttl));
        // The peer is on the same wire, so no router has lowered the TTL.
        EXPECT_EQ(ttl, 64u);
        EXPECT_FALSE(ping.Ping(Addr("10.9.0.99"), 300, rtt, ttl)); // nobody there

        EXPECT_TRUE(ping.ResolveHWAddr(Addr("10.9.0.2"), mac));
        EXPECT_EQ(HWAddrToStr(mac, QLatin1Char('-')), "02-00-00-00-00-0B");
        // Both of the peer's addresses lead to the same MAC, as they belong to one adapter.
        EXPECT_TRUE(ResolveHWAddr(Addr("fd00::2"), mac));
        EXPECT_EQ(HWAddrToStr(mac, QLatin1Char('-')), "02-00-00-00-00-0B");
        EXPECT_TRUE(ping.ResolveHWAddr(Addr("10.9.0.77"), mac));
        EXPECT_EQ(HWAddrToStr(mac, QLatin1Char('-')), "02-AA-BB-CC-DD-EE");
        EXPECT_TRUE(ping.ResolveHWAddr(Addr("fd00::77"), mac));
        EXPECT_EQ(HWAddrToStr(mac, QLatin1Char('-')), "02-AA-BB-CC-DD-EF");

        EXPECT_FALSE(ping.ResolveHWAddr(Addr("10.9.0.78"), mac)) << "an all-zero MAC is no answer";
        // The variable still held the MAC of the lookup before; a failed one must clear it rather
        // than leave the old answer.
        EXPECT_EQ(mac, NullHWAddr);
        EXPECT_FALSE(ping.ResolveHWAddr(Addr("10.9.0.99"), mac)) << "resolution failed";
        EXPECT_FALSE(ping.ResolveHWAddr(Addr("10.9.0.123"), mac)) << "no entry at all";
    });
}

TEST(NetUtilLinux, ConnectionTableInNamespace)
{
    FLOWTALLY_REQUIRE_NETNS();
    WiredPair net;
    ASSERT_TRUE(net.ok) << "namespace set-up failed";
    const QString exe = OwnExecutable();
    net.ns.Run([&] {
        Socket listener(SOCK_STREAM, "10.9.0.1");
        ASSERT_EQ(listen(listener.fd(), 4), 0);
        Socket client(SOCK_STREAM, "10.9.0.1");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.port());
        to.sin_addr.s_addr = Addr("10.9.0.1").IPv4;
        // Succeeds although nobody calls accept: the kernel completes the connection and keeps it
        // in the listener's backlog.
        ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
        Socket udp6(SOCK_DGRAM, "fd00::1");
        Socket tcp6(SOCK_STREAM, "fd00::1");
        ASSERT_EQ(listen(tcp6.fd(), 1), 0);
        Socket loopback(SOCK_DGRAM, "127.0.0.1");

        auto ns = CreateNetStat();
        ns->Refresh();
        const TNetStatItem *row = FindRow(*ns, kProtocolTCP, listener.port(), tsListening);
        ASSERT_NE(row, nullptr);
        // The sockets were opened on the namespace's thread, but threads share one process id, so
        // the owner is this process.
        EXPECT_EQ(row->ProcessId, uint32_t(getpid()));
        EXPECT_EQ(row->ModulePath, exe);
        EXPECT_EQ(row->ModuleName, QFileInfo(exe).fileName());
        EXPECT_EQ(row->GetLocalText(), QStringLiteral("10.9.0.1:%1").arg(listener.port()));
        // A listening TCP socket has no remote end and shows zeros in the notation of its family,
        // here and for IPv6 below; UDP shows *:* instead.
        EXPECT_EQ(row->GetRemoteText(), "0.0.0.0:0");

        const TNetStatItem *out = FindRow(*ns, kProtocolTCP, client.port(), tsEstablished);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->GetRemoteText(), QStringLiteral("10.9.0.1:%1").arg(listener.port()));
        EXPECT_EQ(out->ProcessId, uint32_t(getpid()));
        // The accepted end waits in the backlog: an established row for the listener's port.
        EXPECT_NE(FindRow(*ns, kProtocolTCP, listener.port(), tsEstablished), nullptr);

        const TNetStatItem *u = FindRow(*ns, kProtocolUDP, udp6.port(), 0);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->GetLocalText(), QStringLiteral("[fd00::1]:%1").arg(udp6.port()));
        EXPECT_EQ(u->GetRemoteText(), "*:*");
        EXPECT_TRUE(IsUnspecifiedAddress(u->Remote));
        // The remote address is unspecified but keeps the family of the socket.
        EXPECT_EQ(u->Remote.Family, kFamilyIPv6);
        EXPECT_EQ(FindRow(*ns, kProtocolUDP, loopback.port(), 0), nullptr) << "127.0.0.1 rows are dropped";

        const TNetStatItem *t6 = FindRow(*ns, kProtocolTCP, tcp6.port(), tsListening);
        ASSERT_NE(t6, nullptr);
        EXPECT_EQ(t6->GetLocalText(), QStringLiteral("[fd00::1]:%1").arg(tcp6.port()));
        EXPECT_EQ(t6->GetRemoteText(), "[::]:0");
        EXPECT_EQ(t6->ProcessId, uint32_t(getpid()));

        // Only listening rows with the filter.
        ns->StateFilter = 1 << tsListening;
        ns->Refresh();
        for (int i = 0; i < ns->Count(); ++i) {
            // The filter has one bit per TCP state. UDP rows have none of these states, so they
            // are left out of the check.
            if (ns->Items(i)->Protocol == kProtocolTCP) {
                EXPECT_EQ(ns->Items(i)->State, tsListening);
            }
        }
        EXPECT_NE(FindRow(*ns, kProtocolTCP, listener.port(), tsListening), nullptr);
    });
}

TEST(NetUtilLinux, ConnectionTableShowsOwnSocketOnLoopbackRange)
{
    // 127.0.0.2 is loopback to the kernel but not to the row filter; no
    // namespace or root is needed for this one.
    Socket listener(SOCK_STREAM, "127.0.0.2");
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    auto ns = CreateNetStat();
    ns->OnlyWithModule = true;
    ns->Refresh();
    const TNetStatItem *row = FindRow(*ns, kProtocolTCP, listener.port(), tsListening);
    // The row must be there even with OnlyWithModule set, as the path of our own program can be
    // read.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ProcessId, uint32_t(getpid()));
    EXPECT_EQ(row->ModulePath, OwnExecutable());
    EXPECT_EQ(row->GetLocalText(), QStringLiteral("127.0.0.2:%1").arg(listener.port()));
}

TEST(NetUtilLinux, ConnectionTableFollowsSocketsBetweenProcesses)
{
    // One table refreshed again and again, as a window keeps it: owners must
    // follow a socket that another process takes over, a process that ends,
    // and sockets opened after the first look.
    Socket listener(SOCK_STREAM, "127.0.0.2");
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    const uint32_t self = uint32_t(getpid());
    auto ns = CreateNetStat();
    // Refreshes the same table and returns the owner, or -1 when there is no such row. The 64-bit
    // result keeps -1 apart from every 32-bit process id.
    const auto owner = [&](uint8_t protocol, uint16_t port, uint8_t state) -> int64_t {
        ns->Refresh();
        const TNetStatItem *row = FindRow(*ns, protocol, port, state);
        return row ? int64_t(row->ProcessId) : -1;
    };
    EXPECT_EQ(owner(kProtocolTCP, listener.port(), tsListening), self);
    {
        Child sharer;
        // The fork copied the listener's descriptor, so two processes now hold one socket. Process
        // ids start again from low numbers at some point, so the child's may be the lower one and
        // the expected value is worked out.
        EXPECT_EQ(owner(kProtocolTCP, listener.port(), tsListening), std::min(self, sharer.pid()))
            << "the lowest process id among the holders";
        sharer.Stop();
        EXPECT_EQ(owner(kProtocolTCP, listener.port(), tsListening), self) << "the other holder ended";
    }

    Socket udp(SOCK_DGRAM, "127.0.0.2");
    EXPECT_EQ(owner(kProtocolUDP, udp.port(), 0), self) << "a socket opened since the last refresh";

    // Forked after both sockets were opened, so this child holds the listener and the UDP socket.
    Child heir;
    EXPECT_EQ(owner(kProtocolTCP, listener.port(), tsListening), std::min(self, heir.pid()));
    // Closes only our descriptor; the child's copy keeps the socket listening on the same port.
    listener.Close();
    EXPECT_EQ(owner(kProtocolTCP, listener.port(), tsListening), heir.pid()) << "we let go of it";
    const TNetStatItem *row = FindRow(*ns, kProtocolTCP, listener.port(), tsListening);
    ASSERT_NE(row, nullptr);
    // The child is a fork that never started another program, so its path is that of this test.
    EXPECT_EQ(row->ModulePath, OwnExecutable());
    EXPECT_EQ(owner(kProtocolUDP, udp.port(), 0), std::min(self, heir.pid()));
    heir.Stop();
    EXPECT_EQ(owner(kProtocolTCP, listener.port(), tsListening), -1) << "closed with its last holder";
    // We never closed the UDP socket, so with the child gone it is ours alone again, while the
    // listener's row has disappeared.
    EXPECT_EQ(owner(kProtocolUDP, udp.port(), 0), self);
}

// A program whose file was replaced while it runs, as every package upgrade
// does, is still the program of that path: the connection list and the
// per-application collector name it alike, without the kernel's mark.
TEST(NetUtilLinux, ProgramReplacedWhileRunningIsNamedAlikeEverywhere)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The canonical path is needed because the kernel reports a program's path with symbolic links
    // resolved, and the temporary folder may be reached through one.
    const QString program = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/flowtally-replaced-sleep");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    // Made before the fork, so that the child has nothing to allocate between fork and exec.
    const QByteArray programPath = program.toUtf8();

    // The copy runs holding a listening socket we let go of: it alone owns it.
    Socket listener(SOCK_STREAM, "127.0.0.2");
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    const uint16_t port = listener.port();
    const pid_t pid = fork();
    if (pid == 0) {
        // Takes back the close-on-exec flag that Socket sets; otherwise the listener would be
        // closed when the copy starts.
        fcntl(listener.fd(), F_SETFD, 0);
        execl(programPath.constData(), programPath.constData(), "600", static_cast<char *>(nullptr));
        // Reached only when the program could not be started; the child must not go on and run the
        // rest of the tests.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Runs on every way out, including a failed ASSERT, so the sleeping copy is not left behind
    // for its 600 seconds.
    const auto stop = qScopeGuard([pid] {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    });
    listener.Close();
    const std::string procExe = "/proc/" + std::to_string(pid) + "/exe";
    // Until exec has happened, the link still names the test program, so the file must not be
    // replaced before this turns true.
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo(QString::fromStdString(procExe)).symLinkTarget() == program; }))
        << "the copy never started";

    // The upgrade: a new file renamed over the old one.
    {
        QFile replacement(program + QStringLiteral(".new"));
        ASSERT_TRUE(replacement.open(QIODevice::WriteOnly));
        replacement.write("#!/bin/sh\n");
    }
    // The rename puts a new file under the name and leaves the running one without any. Writing
    // into the old file would not do, since the kernel refuses that while the program runs.
    ASSERT_EQ(std::rename((programPath + ".new").constData(), programPath.constData()), 0);
    char link[4096];
    const ssize_t n = readlink(procExe.c_str(), link, sizeof(link));
    ASSERT_GT(n, 0);
    // Makes sure the case is really set up: the code under test has a mark to remove.
    ASSERT_TRUE(std::string(link, size_t(n)).ends_with(" (deleted)")) << "the kernel marks the old file";

    auto ns = CreateNetStat();
    ns->Refresh();
    const TNetStatItem *row = FindRow(*ns, kProtocolTCP, port, tsListening);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ProcessId, uint32_t(pid));
    EXPECT_EQ(row->ModulePath, program);
    EXPECT_EQ(row->ModuleName, QStringLiteral("flowtally-replaced-sleep"));

    QString collected;
    // Asks the per-application collector for the same process; it must give the same path as the
    // connection table.
    ASSERT_TRUE(CreateNetFilterApi()->GetProcessImagePath(uint32_t(pid), collected));
    EXPECT_EQ(collected, program);
    EXPECT_EQ(QFileInfo(collected).fileName(), row->ModuleName) << "the name the Applications list shows";

    // What the tracker reads of it, through the same reader.
    std::string path, name, word;
    EXPECT_TRUE(tracker::ReadExecutablePath(uint32_t(pid), path));
    EXPECT_EQ(QString::fromStdString(path), program);
    EXPECT_TRUE(tracker::ReadCommandName(uint32_t(pid), name));
    EXPECT_EQ(name, "flowtally-repla") << "the kernel keeps 15 bytes of the name";
    EXPECT_TRUE(tracker::ReadCommandWord(uint32_t(pid), word));
    // The first word of the command line is what execl passed as such, here the full path, and is
    // not cut short as the name is.
    EXPECT_EQ(word, programPath.toStdString());
}

// Numbers as /proc writes them (a process folder, a socket inode): digits
// only, 32 bits.
TEST(NetUtilLinux, ProcessReaderNumbers)
{
    struct Case { const char *text; bool valid; uint32_t value; };
    // 4294967295 is the largest 32-bit number. One more must be refused rather than wrap round to
    // 0, and so must signs, spaces and trailing letters.
    for (const Case c : {Case{"0", true, 0}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
                         {"", false, 0}, {"+1", false, 0}, {"-1", false, 0}, {" 1", false, 0}, {"12a", false, 0},
                         {"self", false, 0}}) {
        uint32_t value = 7;
        EXPECT_EQ(tracker::ParseUInt(c.text, value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    EXPECT_EQ(tracker::WithoutDeletedMark("/usr/bin/app (deleted)"), "/usr/bin/app");
    EXPECT_EQ(tracker::WithoutDeletedMark("/usr/bin/app"), "/usr/bin/app");
    EXPECT_EQ(tracker::WithoutDeletedMark(" (deleted)"), " (deleted)") << "nothing would be left";
}

TEST(NetUtilLinux, SnapshotAndGatewaysFollowAddressAndRouteChanges)
{
    FLOWTALLY_REQUIRE_NETNS();
    WiredPair net;
    ASSERT_TRUE(net.ok) << "namespace set-up failed";
    net.ns.Run([&] {
        uint32_t rtt, ttl;
        ASSERT_TRUE(Ping(Addr("10.9.0.2"), 2000, rtt, ttl)); // the gateway's MAC is known from here on
        const THWAddr gateway = StrToHWAddr(QStringLiteral("02-00-00-00-00-0B"));

        int resolves = 0;
        // The monitor gets the real interface list, and the function that makes its ping objects
        // counts its calls, which shows whether the monitor resolved at all.
        TNetConfigMonitor monitor(CreateIfConfigList, [&] {
            ++resolves;
            return CreatePing();
        });
        // Every check is one second of the monitor's loop.
        const auto gateways = [&] {
            monitor.Check();
            return monitor.GetGateways();
        };
        const auto snapshot = [](const char *what) {
            auto list = CreateIfList();
            TIfItem *va = Find(*list, "va");
            EXPECT_NE(va, nullptr) << what;
            // The IPv4 addresses come first and the gateways of both families after them; the
            // adapter's IPv6 addresses are left out.
            return va ? Texts(va->Addresses) + Texts(va->Gateways) : QStringList();
        };

        // Two gateway addresses are configured, but only the IPv4 one has been pinged so far, so
        // the MAC appears once.
        EXPECT_EQ(gateways().count(gateway), 1) << "the IPv6 gateway has not answered yet: left out";
        ASSERT_TRUE(PingRoundTrip(Addr("fd00::2"), 2000, rtt));
        // The silent gateway is asked again while nothing else changed.
        EXPECT_EQ(gateways(), QList<THWAddr>({gateway, gateway}));
        const int resolvesSettled = resolves;
        EXPECT_EQ(gateways(), QList<THWAddr>({gateway, gateway}));
        EXPECT_EQ(resolves, resolvesSettled) << "nothing changed: nothing resolved";

        // Unchanged configuration, fresh counters.
        auto first = CreateIfList();
        SendUdp("10.9.0.1", "10.9.0.2", 9, 20, 500);
        auto second = CreateIfList();
        // The stamp stands for the configuration and not the traffic: it stays the same while the
        // counters move on.
        EXPECT_EQ(first->ConfigStamp, second->ConfigStamp);
        EXPECT_NE(first->ConfigStamp, 0u);
        // 20 datagrams of 500 bytes and 28 bytes of headers make 10560.
        EXPECT_GE(Find(*second, "va")->OutOctets - Find(*first, "va")->OutOctets, 20u * 528u);

        struct Step
        {
            std::vector<std::string> Command;
            QStringList Snapshot;
            int Gateways; // the gateway's MAC this many times
        };
        // Each step starts from what the one before left behind, so the order cannot be changed.
        // An added address leaves both gateways, each removed route takes one away, and the last
        // step brings back the IPv4 one only.
        const Step steps[] = {
            {{"ip", "addr", "add", "10.9.3.1/24", "dev", "va"},
             {"10.9.0.1", "10.9.1.1", "10.9.2.1", "10.9.3.1", "10.9.0.2", "fd00::2"}, 2},
            {{"ip", "route", "del", "default", "via", "10.9.0.2"},
             {"10.9.0.1", "10.9.1.1", "10.9.2.1", "10.9.3.1", "fd00::2"}, 1},
            {{"ip", "-6", "route", "del", "default", "via", "fd00::2"},
             {"10.9.0.1", "10.9.1.1", "10.9.2.1", "10.9.3.1"}, 0},
            {{"ip", "addr", "del", "10.9.3.1/24", "dev", "va"}, {"10.9.0.1", "10.9.1.1", "10.9.2.1"}, 0},
            {{"ip", "route", "add", "default", "via", "10.9.0.2", "dev", "va"},
             {"10.9.0.1", "10.9.1.1", "10.9.2.1", "10.9.0.2"}, 1},
        };
        for (const Step &step : steps) {
            // Names the step in failure messages; every command needs at least four words for
            // this.
            const std::string what = step.Command[1] + " " + step.Command[2] + " " + step.Command[3];
            ASSERT_TRUE(net.ns.Exec(step.Command)) << what;
            // Read directly after the command without any waiting, so a snapshot that still showed
            // the old configuration would fail here.
            EXPECT_EQ(snapshot(what.c_str()), step.Snapshot) << what;
            EXPECT_EQ(gateways().count(gateway), step.Gateways) << what;
        }
        // The adapter going down takes it out of the snapshot and its gateway with it.
        ASSERT_TRUE(net.ns.Exec({"ip", "link", "set", "va", "down"}));
        // The other links of this namespace were down already, so no adapter is left.
        EXPECT_EQ(CreateIfList()->Count(), 0);
        EXPECT_TRUE(gateways().isEmpty());
    });
}
