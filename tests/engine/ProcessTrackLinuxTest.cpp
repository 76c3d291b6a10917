// The Linux connection collector: its counting rule, its bookkeeping against a
// fake socket table, and real TCP traffic in a private network namespace.
#include "Readiness.h"
#include "engine/Core.Monitoring.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include "engine/NetNamespace.h"
#include "engine/TempDatabase.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

using namespace flowtally;

namespace {

uint64_t g_tick = 1000;
uint64_t FakeTick()
{
    return g_tick;
}

TIPAddr Addr(const char *text)
{
    TIPAddr a;
    EXPECT_TRUE(StrToIP(QString::fromLatin1(text), a)) << text;
    return a;
}

TEST(CountingRuleTest, DecidesWhichConnectionsCount)
{
    struct Case
    {
        const char *Ranges, *Local, *Remote;
        bool Counted;
    };
    const Case cases[] = {
        {"", "192.168.1.2", "192.168.1.1", false},
        {"", "192.168.1.2", "203.0.113.5", true},
        {"", "203.0.113.5", "10.0.0.1", true},
        {"", "127.0.0.1", "127.0.0.1", false},
        {"", "2001:db8:1:2::1", "2001:db8:1:2::2", false}, // one /64 network
        {"", "2001:db8:1:2::1", "2001:db8:1:3::1", true},
        {"", "fe80::1", "fd00::2", false},
        {"10.0.0.0/8", "192.168.1.2", "192.168.1.1", true}, // both outside the ranges
        {"10.0.0.0/8", "10.1.1.1", "10.2.2.2", false},
        {"10.0.0.0/8", "10.1.1.1", "203.0.113.5", true},
        // Loopback is judged like any other pair: local without ranges,
        // counted when the ranges leave it out.
        {"", "::1", "::1", false},
        {"10.0.0.0/8", "127.0.0.1", "127.0.0.1", true},
        {"10.0.0.0/8", "127.0.0.2", "127.0.0.1", true},
        {"10.0.0.0/8", "::1", "::1", true},
        {"fd00::/8", "::1", "::1", true},
        {"127.0.0.0/8", "127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.0.0.1", "203.0.113.5", true},
        {"fd00::/8", "2001:db8:1:2::1", "2001:db8:1:2::2", true}, // the /64 rule gives way to ranges
    };
    for (const Case &c : cases) {
        CustomRanges().Parse(QString::fromLatin1(c.Ranges), false);
        EXPECT_EQ(IsCountedConnection(Addr(c.Local), Addr(c.Remote)), c.Counted)
            << c.Ranges << " " << c.Local << " " << c.Remote;
    }
    CustomRanges().Parse(QString(), false);
}

TEST(TcpActivityTest, ReadsOpensAndSegmentsFromTheCounterText)
{
    const char *ip = "Ip: Forwarding DefaultTTL\nIp: 2 64\n";
    const std::string names = "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
                              "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n";
    const std::string udp = "Udp: InDatagrams NoPorts\nUdp: 5 6\n";
    struct Case
    {
        std::string Text;
        bool Read;
        uint64_t Opens, Segments;
    };
    const Case cases[] = {
        {ip + names + "Tcp: 1 200 120000 -1 17 4 0 0 2 98765 54321 0 0 3 0\n" + udp, true, 21, 98765},
        {ip + names + "Tcp: 1 200 120000 -1 18446744073709551615 0 0 0 2 7 5 0 0 3 0\n", true,
         18446744073709551615ull, 7},
        {ip + std::string("Tcp: ActiveOpens InSegs\nTcp: 3 4\n"), false, 0, 0}, // no PassiveOpens
        {ip + names + "Tcp: 1 200 120000 -1 17 x 0 0 2 98765 54321 0 0 3 0\n", false, 0, 0},
        {ip + names, false, 0, 0}, // cut short
        {ip + udp, false, 0, 0},
    };
    for (const Case &c : cases) {
        TTcpActivity activity;
        EXPECT_EQ(ParseTcpActivity(c.Text.c_str(), activity), c.Read) << c.Text;
        if (c.Read) {
            EXPECT_EQ(activity.Opens, c.Opens) << c.Text;
            EXPECT_EQ(activity.Segments, c.Segments) << c.Text;
        }
    }
}

// --- a socket table the test writes ---

struct FakeTable
{
    TSocketList Sockets;
    TSocketList Closed; // delivered (and emptied) by the next GetClosedSockets
    TSocketOwners Owners;
    std::map<uint32_t, QString> Paths;
    int InitResult = 0;
    bool Freed = false;
    std::vector<uint32_t> LookedUp; // inodes asked for
    int FullListings = 0;           // GetSockets calls
    std::vector<bool> TcpListings;  // SkipUnchanged of each GetTcpSockets call
    bool Quiet = false;             // GetTcpSockets may answer Unchanged
};

class FakeNetFilter : public TNetFilterApi
{
public:
    explicit FakeNetFilter(FakeTable &Table) : t(Table) {}
    int Probe() override { return t.InitResult; }
    int Init() override { return t.InitResult; }
    void Free() override { t.Freed = true; }
    bool GetSockets(TSocketList &Sockets) override
    {
        ++t.FullListings;
        Sockets.insert(Sockets.end(), t.Sockets.begin(), t.Sockets.end());
        return true;
    }
    void GetClosedSockets(TSocketList &Sockets) override
    {
        Sockets.insert(Sockets.end(), t.Closed.begin(), t.Closed.end());
        t.Closed.clear();
    }
    void FindOwners(const std::unordered_set<uint32_t> &Inodes, const std::vector<uint32_t> &, TSocketOwners &Owners) override
    {
        for (const uint32_t inode : Inodes) {
            t.LookedUp.push_back(inode);
            if (const auto it = t.Owners.find(inode); it != t.Owners.end())
                Owners.insert(*it);
        }
    }
    bool GetProcessImagePath(uint32_t ProcessId, QString &Path) override
    {
        const auto it = t.Paths.find(ProcessId);
        if (it == t.Paths.end())
            return false;
        Path = it->second;
        return true;
    }

private:
    FakeTable &t;
};

// A source that, like the kernel's, can tell when nothing changed and lists
// TCP sockets alone between full listings.
class QuietNetFilter : public FakeNetFilter
{
public:
    explicit QuietNetFilter(FakeTable &Table) : FakeNetFilter(Table), t(Table) {}
    TListing GetTcpSockets(TSocketList &Sockets, bool SkipUnchanged) override
    {
        t.TcpListings.push_back(SkipUnchanged);
        if (SkipUnchanged && t.Quiet)
            return TListing::Unchanged;
        for (const TSocketInfo &s : t.Sockets)
            if (s.Protocol == IPPROTO_TCP)
                Sockets.push_back(s);
        return TListing::Listed;
    }

private:
    FakeTable &t;
};

TSocketInfo Tcp(uint64_t cookie, uint32_t inode, const char *local, const char *remote, uint64_t in, uint64_t out)
{
    TSocketInfo s;
    s.Cookie = cookie;
    s.Inode = inode;
    s.Protocol = IPPROTO_TCP;
    s.Local = Addr(local);
    s.Remote = Addr(remote);
    s.LocalPort = 40000;
    s.RemotePort = 443;
    s.BytesIn = in;
    s.BytesOut = out;
    return s;
}

class FakeCollectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_tick = 1000;
        SetTickSource(&FakeTick);
        ProcessTrack().Clear();
        table.Paths = {{100, QStringLiteral("/usr/bin/curl")}, {200, QStringLiteral("/opt/app/bin/app")}};
        table.Owners = {{11, 100}, {12, 100}, {21, 200}, {22, 200}};
    }
    void TearDown() override
    {
        collector.reset();
        ProcessTrack().Clear();
        SetTickSource(nullptr);
    }

    void Open() { collector = std::make_unique<TPlatformProcessCollector>(std::make_unique<FakeNetFilter>(table)); }
    void Set(uint64_t cookie, uint64_t in, uint64_t out)
    {
        for (TSocketInfo &s : table.Sockets)
            if (s.Cookie == cookie) {
                s.BytesIn = in;
                s.BytesOut = out;
            }
    }
    // A socket leaves the table and its destroy message waits.
    void Destroy(uint64_t cookie, uint64_t in, uint64_t out)
    {
        for (auto it = table.Sockets.begin(); it != table.Sockets.end(); ++it)
            if (it->Cookie == cookie) {
                TSocketInfo s = *it;
                s.BytesIn = in;
                s.BytesOut = out;
                s.Inode = 0;
                table.Closed.push_back(s);
                table.Sockets.erase(it);
                return;
            }
    }
    // (IntervalIn, IntervalOut) of a connection; (-1, -1) when not in the table.
    static std::pair<int64_t, int64_t> Interval(uint32_t pid, uint64_t cookie)
    {
        TProcessTrackLock lock;
        const auto p = lock.Processes().find(pid);
        if (p == lock.Processes().end())
            return {-1, -1};
        const auto c = p->second->Connections.find(cookie);
        if (c == p->second->Connections.end())
            return {-1, -1};
        return {int64_t(c->second->IntervalIn), int64_t(c->second->IntervalOut)};
    }
    static void PurgeTable()
    {
        TProcessTrackLock lock;
        Purge(lock.Processes());
    }

    FakeTable table;
    std::unique_ptr<TPlatformProcessCollector> collector;
};

using Counts = std::pair<int64_t, int64_t>;

TEST_F(FakeCollectorTest, FirstPollIsTheBaseAndNewConnectionsCountFromTheirStart)
{
    table.Sockets = {Tcp(1, 11, "192.168.1.2", "203.0.113.5", 1000, 500),
                     Tcp(2, 12, "192.168.1.2", "192.168.1.1", 50, 50)}; // local pair: not counted
    TSocketInfo udp;
    udp.Cookie = 3;
    udp.Inode = 21;
    udp.Protocol = IPPROTO_UDP;
    udp.Local = Addr("127.0.0.1");
    udp.LocalPort = 53;
    table.Sockets.push_back(udp);
    Open();
    collector->Update();

    EXPECT_EQ(Interval(100, 1), Counts(0, 0));
    EXPECT_EQ(Interval(100, 2), Counts(-1, -1));
    EXPECT_EQ(Interval(200, 3), Counts(0, 0)) << "UDP sockets are listed with no bytes";
    EXPECT_EQ(std::count(table.LookedUp.begin(), table.LookedUp.end(), 12u), 0) << "an uncounted socket needs no owner";
    {
        TProcessTrackLock lock;
        const TProcessItem &curl = *lock.Processes().at(100);
        EXPECT_EQ(curl.ImagePath, QStringLiteral("/usr/bin/curl"));
        EXPECT_EQ(curl.DisplayName, QStringLiteral("curl")) << "no description: the file name";
        EXPECT_EQ(lock.Processes().at(100)->Connections.at(1)->ConnInfo.RemotePort, 443);
    }

    Set(1, 1500, 700);
    table.Sockets.push_back(Tcp(4, 22, "192.168.1.2", "203.0.113.9", 300, 100));
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(500, 200));
    EXPECT_EQ(Interval(200, 4), Counts(300, 100));
    // Growth on one side only counts as well.
    Set(4, 300, 160);
    collector->Update();
    EXPECT_EQ(Interval(200, 4), Counts(300, 160));

    // Reported again (a duplicate) and a poll without growth: nothing moves.
    TConnectionInfo info;
    info.Protocol = IPPROTO_TCP;
    EXPECT_TRUE(collector->AddConnection(200, 4, IPPROTO_TCP, info));
    g_tick = 5000;
    collector->Update();
    EXPECT_EQ(Interval(200, 4), Counts(300, 160));
    TProcessTrackLock lock;
    EXPECT_EQ(lock.Processes().at(200)->Connections.at(4)->LastUpdate, 1000u);
    EXPECT_EQ(lock.Processes().at(200)->Connections.size(), 2u);
}

// More connections than the table has rows for (another user's thousands
// of held connections, say): those beyond the bound are counted in their
// process's row of the sockets not shown one by one, every byte, while the
// table's rows stay within the bound.
TEST_F(FakeCollectorTest, ConnectionsBeyondTheRowBoundAreCountedInTheirProcesssRow)
{
    constexpr size_t kMany = TPlatformProcessCollector::kMaxListedRows + 100;
    for (size_t i = 0; i < kMany; ++i) {
        table.Sockets.push_back(Tcp(1000 + i, uint32_t(5000 + i), "192.168.1.2", "203.0.113.5", 0, 0));
        table.Owners[uint32_t(5000 + i)] = 100;
    }
    Open();
    collector->Update();
    for (TSocketInfo &s : table.Sockets) {
        s.BytesIn = 10;
        s.BytesOut = 1;
    }
    collector->Update();
    // One closes, with a last byte.
    Destroy(1000 + kMany - 1, 11, 1);
    collector->Update();
    TProcessTrackLock lock;
    const TProcessItem &curl = *lock.Processes().at(100);
    EXPECT_LE(curl.Connections.size(), TPlatformProcessCollector::kMaxListedRows + 1);
    uint64_t in = 0, out = 0;
    curl.GetIntervalTraffic(in, out);
    EXPECT_EQ(in, kMany * 10 + 1);
    EXPECT_EQ(out, kMany * 1);
}

TEST_F(FakeCollectorTest, PurgedConnectionComesBackWithItsCountersAsBase)
{
    table.Sockets = {Tcp(1, 11, "192.168.1.2", "203.0.113.5", 0, 0)};
    Open();
    collector->Update();
    Set(1, 4000, 1000);
    collector->Update();

    // A minute without growth: the purge drops the open connection and its process.
    g_tick += 60000;
    collector->Update();
    PurgeTable();
    EXPECT_EQ(Interval(100, 1), Counts(-1, -1));

    // Bytes that arrived between the purge and the next poll still count.
    Set(1, 4250, 1010);
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(250, 10));

    // The device's reset empties the table the same way.
    ProcessTrack().Clear();
    Set(1, 4300, 1010);
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(50, 0));

    // A purged connection that only closes, with nothing new, stays out.
    g_tick += 60000;
    PurgeTable();
    Destroy(1, 4300, 1010);
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(-1, -1));
}

TEST_F(FakeCollectorTest, DestroyMessageGivesTheFinalCountersOnce)
{
    table.Sockets = {Tcp(1, 11, "192.168.1.2", "203.0.113.5", 0, 0), Tcp(2, 12, "192.168.1.2", "203.0.113.6", 0, 0)};
    Open();
    collector->Update();
    Set(1, 100, 10);
    Set(2, 100, 10);
    collector->Update();

    Destroy(1, 180, 12);
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(180, 12));
    // A repeated message and a late listing of the same socket count nothing more.
    table.Closed.push_back(Tcp(1, 0, "192.168.1.2", "203.0.113.5", 180, 12));
    table.Sockets.push_back(Tcp(1, 11, "192.168.1.2", "203.0.113.5", 200, 20));
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(180, 12));

    // Purged, then closed with bytes still to count: back with its last counters as base.
    table.Sockets.pop_back();
    g_tick += 60000;
    PurgeTable();
    EXPECT_EQ(Interval(100, 2), Counts(-1, -1));
    Destroy(2, 130, 10);
    collector->Update();
    EXPECT_EQ(Interval(100, 2), Counts(30, 0));
}

TEST_F(FakeCollectorTest, SocketsWithoutAVisibleOwner)
{
    // Waiting in a listener's queue (no inode yet): looked for again once accepted.
    table.Sockets = {Tcp(1, 0, "192.168.1.2", "203.0.113.5", 0, 0)};
    // Held by a process whose executable cannot be read: never tracked, never looked up again.
    table.Sockets.push_back(Tcp(2, 31, "192.168.1.2", "203.0.113.6", 0, 0));
    table.Owners[31] = 300;
    Open();
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(-1, -1));
    {
        TProcessTrackLock lock;
        EXPECT_TRUE(lock.Processes().empty());
    }

    table.Sockets[0].Inode = 11;
    Set(1, 700, 70);
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(700, 70)) << "accepted after the first poll: a new connection";
    EXPECT_EQ(std::count(table.LookedUp.begin(), table.LookedUp.end(), 31u), 1);
}

TEST_F(FakeCollectorTest, SourceThatCannotOpenRaisesAndTheTableEmptiesOnDestruction)
{
    table.InitResult = EACCES;
    try {
        Open();
        FAIL() << "no error raised";
    } catch (const EDriverError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Driver error: %1").arg(EACCES));
    }
    EXPECT_FALSE(table.Freed);

    table.InitResult = 0;
    table.Sockets = {Tcp(1, 11, "192.168.1.2", "203.0.113.5", 0, 0)};
    Open();
    collector->Update();
    collector.reset();
    EXPECT_TRUE(table.Freed);
    TProcessTrackLock lock;
    EXPECT_TRUE(lock.Processes().empty());
}

TEST_F(FakeCollectorTest, CatchingUpBetweenPollsTakesInNewConnectionsOnly)
{
    table.Sockets = {Tcp(1, 11, "192.168.1.2", "203.0.113.5", 0, 0)};
    collector = std::make_unique<TPlatformProcessCollector>(std::make_unique<QuietNetFilter>(table));
    collector->CatchUp();
    EXPECT_TRUE(table.TcpListings.empty() && table.FullListings == 0) << "the first poll sets the base";
    collector->Update();
    const int fullListings = table.FullListings;

    // Opened after a poll, with a few bytes already: counted from its start.
    table.Sockets.push_back(Tcp(5, 12, "192.168.1.2", "203.0.113.7", 40, 10));
    collector->CatchUp();
    EXPECT_EQ(Interval(100, 5), Counts(40, 10));
    EXPECT_EQ(table.FullListings, fullListings) << "no UDP listing in between";
    // It ends before the next poll: its destroy message gives the rest.
    Destroy(5, 9000, 300);
    table.Quiet = true;
    collector->Update();
    EXPECT_EQ(Interval(100, 5), Counts(9000, 300));

    // Quick catching up does not make a socket missing sooner: only the
    // polls count, so one left out of several listings in between stays
    // known until its late destroy message comes.
    table.Quiet = false;
    Set(1, 100, 0);
    const TSocketInfo quiet = table.Sockets[0];
    table.Sockets.clear();
    for (int i = 0; i < 5; ++i)
        collector->CatchUp();
    collector->Update();
    table.Closed.push_back(quiet);
    table.Closed.back().BytesIn = 150;
    table.Closed.back().Inode = 0;
    collector->Update();
    EXPECT_EQ(Interval(100, 1), Counts(150, 0));
}

TEST_F(FakeCollectorTest, UdpEveryTenthPollAndTcpOnlyWhenSomethingChanged)
{
    TSocketInfo udp;
    udp.Cookie = 3;
    udp.Inode = 21;
    udp.Protocol = IPPROTO_UDP;
    udp.Local = Addr("203.0.113.1");
    table.Sockets = {Tcp(1, 11, "192.168.1.2", "203.0.113.5", 0, 0), udp};
    collector = std::make_unique<TPlatformProcessCollector>(std::make_unique<QuietNetFilter>(table));
    collector->Update();
    EXPECT_EQ(table.FullListings, 1);
    EXPECT_EQ(Interval(200, 3), Counts(0, 0));

    // The nine polls that follow list TCP only, and nothing at all while
    // nothing changed; a closing socket is still counted, a new UDP socket waits.
    table.Quiet = true;
    udp.Cookie = 5;
    udp.Inode = 22;
    table.Sockets.push_back(udp);
    for (unsigned poll = 2; poll <= TPlatformProcessCollector::UdpListingPolls; ++poll) {
        if (poll == 5)
            Destroy(1, 100, 10);
        collector->Update();
    }
    EXPECT_EQ(table.FullListings, 1);
    EXPECT_EQ(table.TcpListings, std::vector<bool>(TPlatformProcessCollector::UdpListingPolls - 1, true));
    EXPECT_EQ(Interval(100, 1), Counts(100, 10));
    EXPECT_EQ(Interval(200, 5), Counts(-1, -1));
    collector->Update();
    EXPECT_EQ(table.FullListings, 2);
    EXPECT_EQ(Interval(200, 5), Counts(0, 0)) << "a UDP socket shows within ten polls";
    EXPECT_EQ(std::count(table.LookedUp.begin(), table.LookedUp.end(), 21u), 1)
        << "UDP sockets are not forgotten between their listings";

    // A counted connection waiting to be accepted makes the next polls list
    // until its owner is known.
    table.Quiet = false;
    TSocketInfo queued = Tcp(6, 0, "192.168.1.2", "203.0.113.7", 0, 0);
    queued.State = 1; // established
    table.Sockets.push_back(queued);
    table.TcpListings.clear();
    collector->Update();
    table.Quiet = true;
    collector->Update();
    table.Sockets.back().Inode = 12;
    Set(6, 40, 4);
    collector->Update();
    collector->Update();
    EXPECT_EQ(table.TcpListings, std::vector<bool>({true, false, false, true}));
    EXPECT_EQ(Interval(100, 6), Counts(40, 4));
}

// --- real sockets in a private network namespace ---

int Listen(const char *address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A connected pair: the client end (bound to From) and the accepted end.
struct Pair
{
    int Client = -1;
    int Server = -1;
    uint16_t ClientPort = 0;
    ~Pair() { Close(); }
    void Close()
    {
        if (Client >= 0)
            close(Client);
        if (Server >= 0)
            close(Server);
        Client = Server = -1;
    }
};

bool Connect(Pair &p, int listener, const char *from)
{
    p.Client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    socklen_t len = sizeof(to);
    getsockname(listener, reinterpret_cast<sockaddr *>(&to), &len);
    if (bind(p.Client, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0
        || connect(p.Client, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
        return false;
    p.ClientPort = PortOf(p.Client);
    p.Server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return p.Server >= 0;
}

// The client sends Size bytes, the server reads them all and answers with one
// byte, whose segment acknowledges everything the client sent.
bool Transfer(Pair &p, size_t size)
{
    std::vector<char> data(size, 'x');
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(p.Client, data.data() + sent, size - sent, 0);
        if (n <= 0)
            return false;
        sent += size_t(n);
        size_t got = 0;
        while (got < size_t(n)) {
            const ssize_t r = recv(p.Server, data.data(), size_t(n) - got, 0);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
    }
    char c = 'y';
    return send(p.Server, &c, 1, 0) == 1 && recv(p.Client, &c, 1, MSG_WAITALL) == 1;
}

class NamespaceCollectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FLOWTALLY_REQUIRE_NETNS();
        ns = std::make_unique<flowtally::testing::NetNamespace>();
        // A public-looking pair on a veth link, so the counting rule counts it.
        ASSERT_TRUE(ns->Exec({"ip", "link", "add", "ftv0", "type", "veth", "peer", "name", "ftv1"}));
        ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "203.0.113.1/24", "dev", "ftv0"}));
        ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "203.0.113.2/24", "dev", "ftv1"}));
        ASSERT_TRUE(ns->Exec({"ip", "link", "set", "ftv0", "up"}));
        ASSERT_TRUE(ns->Exec({"ip", "link", "set", "ftv1", "up"}));
        CustomRanges().Parse(QString(), false);
        ProcessTrack().Clear();
    }
    void TearDown() override
    {
        ProcessTrack().Clear();
        ns.reset();
    }

    // The test process's connection that has ClientPort at its client end or
    // at its remote end: (IntervalIn, IntervalOut), (-1, -1) when untracked.
    static Counts Interval(uint16_t clientPort, bool clientEnd)
    {
        TProcessTrackLock lock;
        const auto p = lock.Processes().find(uint32_t(getpid()));
        if (p == lock.Processes().end())
            return {-1, -1};
        for (const auto &[id, conn] : p->second->Connections)
            if ((clientEnd ? conn->ConnInfo.LocalPort : conn->ConnInfo.RemotePort) == clientPort
                && conn->ConnInfo.Protocol == IPPROTO_TCP)
                return {int64_t(conn->IntervalIn), int64_t(conn->IntervalOut)};
        return {-1, -1};
    }
    // Payload only: the SYN and the FINs, which take a sequence number each
    // in the kernel's counts, are no bytes of it.
    static bool IsPayload(Counts got, int64_t in, int64_t out) { return got == Counts(in, out); }
    // Polls the device until the client end of the connection on Port has
    // counted In and Out: the kernel sends the destroy messages of a closed
    // socket from a work queue, so this takes a few polls at most.
    static void PollUntilPayload(TProcessDevice &device, uint16_t port, int64_t in, int64_t out)
    {
        test::PollUntil(
            [&] {
                if (IsPayload(Interval(port, true), in, out))
                    return true;
                device.Poll();
                return false;
            },
            test::kReadyMs, 10);
    }
    static bool Listed(uint16_t port)
    {
        auto api = CreateNetFilterApi();
        TSocketList sockets;
        if (api->Init() != 0 || !api->GetSockets(sockets))
            return true;
        for (const TSocketInfo &s : sockets)
            if (s.Protocol == IPPROTO_TCP && (s.LocalPort == port || s.RemotePort == port))
                return true;
        return false;
    }

    std::unique_ptr<flowtally::testing::NetNamespace> ns;
};

TEST_F(NamespaceCollectorTest, CountsRealTrafficPerProcessAndInTheApplicationsDevice)
{
    test::TempDatabase db;
    ns->Run([&] {
        const int listener = Listen("203.0.113.1");
        ASSERT_GE(listener, 0);
        Pair before;
        ASSERT_TRUE(Connect(before, listener, "203.0.113.2"));
        ASSERT_TRUE(Transfer(before, 5000));

        EXPECT_TRUE(TProcessCollector::IsSupported());
        TProcessDeviceHooks hooks;
        hooks.IsPrimary = [] { return true; };
        TProcessDevice device(hooks);
        ASSERT_NE(device.Collector, nullptr);
        device.Poll();
        // Open before tracking began: only what follows counts.
        EXPECT_EQ(Interval(before.ClientPort, true), Counts(0, 0));
        EXPECT_EQ(device.InOctets.load(), 0u);
        {
            TProcessTrackLock lock;
            const TProcessItem &self = *lock.Processes().at(uint32_t(getpid()));
            EXPECT_EQ(self.ImagePath, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
            EXPECT_EQ(self.DisplayName, QFileInfo(self.ImagePath).fileName());
        }

        ASSERT_TRUE(Transfer(before, 3000));
        Pair fresh;
        ASSERT_TRUE(Connect(fresh, listener, "203.0.113.2"));
        ASSERT_TRUE(Transfer(fresh, 200000));
        const int loopListener = Listen("127.0.0.1");
        Pair loop;
        ASSERT_TRUE(Connect(loop, loopListener, "127.0.0.1"));
        ASSERT_TRUE(Transfer(loop, 1000));
        device.Poll();

        const Counts beforeClient = Interval(before.ClientPort, true);
        const Counts freshClient = Interval(fresh.ClientPort, true);
        const Counts freshServer = Interval(fresh.ClientPort, false);
        EXPECT_TRUE(IsPayload(beforeClient, 1, 3000)) << beforeClient.first << "/" << beforeClient.second;
        EXPECT_TRUE(IsPayload(freshClient, 1, 200000)) << freshClient.first << "/" << freshClient.second;
        EXPECT_TRUE(IsPayload(freshServer, 200000, 1)) << freshServer.first << "/" << freshServer.second;
        EXPECT_EQ(Interval(loop.ClientPort, true), Counts(-1, -1)) << "loopback is local traffic";

        // The device's counters are the sums of every tracked connection's second.
        uint64_t in = 0;
        uint64_t out = 0;
        {
            TProcessTrackLock lock;
            lock.Processes().at(uint32_t(getpid()))->GetIntervalTraffic(in, out);
        }
        EXPECT_EQ(device.InOctets.load(), uint32_t(in));
        EXPECT_EQ(device.OutOctets.load(), uint32_t(out));
        EXPECT_GT(in, 200000u);

        // Closed without another poll in between: only the destroy messages
        // can tell the last transfer and the FINs.
        const uint16_t port = fresh.ClientPort;
        ASSERT_TRUE(Transfer(fresh, 7000));
        shutdown(fresh.Client, SHUT_WR);
        char c;
        EXPECT_EQ(recv(fresh.Server, &c, 1, 0), 0);
        fresh.Close();
        test::PollUntil([&] { return !Listed(port); }, test::kReadyMs, 5);
        ASSERT_FALSE(Listed(port)) << "the closed sockets stay in the kernel's table";
        PollUntilPayload(device, port, 2, 207000);
        EXPECT_TRUE(IsPayload(Interval(port, true), 2, 207000))
            << Interval(port, true).first << "/" << Interval(port, true).second;
        EXPECT_TRUE(IsPayload(Interval(port, false), 207000, 2));
        const Counts final = Interval(port, true);
        device.Poll();
        EXPECT_EQ(Interval(port, true), final) << "final counters count once";
        close(listener);
        close(loopListener);
    });
}

TEST_F(NamespaceCollectorTest, PurgedOpenConnectionCountsOnWithoutRecountingItsPast)
{
    ns->Run([&] {
        const int listener = Listen("203.0.113.1");
        ASSERT_GE(listener, 0);
        auto collector = CreateProcessCollector();
        collector->Update();
        Pair p;
        ASSERT_TRUE(Connect(p, listener, "203.0.113.2"));
        ASSERT_TRUE(Transfer(p, 40000));
        collector->Update();
        ASSERT_TRUE(IsPayload(Interval(p.ClientPort, true), 1, 40000));

        {
            // Idle for a minute: the purge drops the open connection.
            g_tick = 1000000;
            SetTickSource(&FakeTick);
            TProcessTrackLock lock;
            for (auto &[pid, process] : lock.Processes())
                for (auto &[id, conn] : process->Connections)
                    conn->LastUpdate = 1;
            Purge(lock.Processes());
            SetTickSource(nullptr);
        }
        EXPECT_EQ(Interval(p.ClientPort, true), Counts(-1, -1));

        ASSERT_TRUE(Transfer(p, 9000));
        collector->Update();
        EXPECT_TRUE(IsPayload(Interval(p.ClientPort, true), 1, 9000)) << Interval(p.ClientPort, true).second;
        close(listener);
    });
}

// The device as its thread runs it, with its wait between two polls open to the test.
class WaitingDevice : public TProcessDevice
{
public:
    using TProcessDevice::TProcessDevice;
    using TProcessDevice::WaitNextPoll;
};

TEST_F(NamespaceCollectorTest, ConnectionOpenedBetweenPollsIsSeenWhileOpenAndCountedInFull)
{
    ns->Run([&] {
        const int listener = Listen("203.0.113.1");
        ASSERT_GE(listener, 0);
        TProcessDeviceHooks hooks;
        hooks.IsPrimary = [] { return true; };
        WaitingDevice device(hooks);
        ASSERT_NE(device.Collector, nullptr);
        device.Poll();

        // A download that starts after a poll may end well before the next
        // one: the device takes the connection in while it waits, as soon
        // as it opens, and not at the next poll.
        Pair p;
        ASSERT_TRUE(Connect(p, listener, "203.0.113.2"));
        const uint16_t port = p.ClientPort;
        const bool seen = test::PollUntil([&] {
            EXPECT_TRUE(device.WaitNextPoll(20));
            return Interval(port, true) != Counts(-1, -1);
        });
        ASSERT_TRUE(seen) << "the connection was not seen while the device waited";

        // It ends before the next poll: the destroy messages give the rest.
        ASSERT_TRUE(Transfer(p, 30000));
        shutdown(p.Client, SHUT_WR);
        char c;
        EXPECT_EQ(recv(p.Server, &c, 1, 0), 0);
        p.Close();
        test::PollUntil([&] { return !Listed(port); }, test::kReadyMs, 5);
        ASSERT_FALSE(Listed(port));
        PollUntilPayload(device, port, 1, 30000);
        EXPECT_TRUE(IsPayload(Interval(port, true), 1, 30000))
            << Interval(port, true).first << "/" << Interval(port, true).second;
        EXPECT_TRUE(IsPayload(Interval(port, false), 30000, 1));
        close(listener);
    });
}

int ListenLoopback6()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(NamespaceCollectorTest, ListsTcpOnlyAfterActivityAndStillCountsEverything)
{
    ns->Run([&] {
        using TListing = TNetFilterApi::TListing;
        auto api = CreateNetFilterApi();
        ASSERT_EQ(api->Init(), 0);
        TSocketList sockets;
        const auto listing = [&](bool skip) {
            sockets.clear();
            return api->GetTcpSockets(sockets, skip);
        };
        const auto count = [&](uint16_t port, uint8_t protocol) {
            return std::count_if(sockets.begin(), sockets.end(), [&](const TSocketInfo &s) {
                return s.Protocol == protocol && (s.LocalPort == port || s.RemotePort == port);
            });
        };
        // Late acknowledgements are activity too: quiet once they are through.
        const auto settles = [&] {
            return test::PollUntil([&] { return listing(true) == TListing::Unchanged; }) && sockets.empty();
        };
        EXPECT_EQ(listing(true), TListing::Listed) << "nothing to compare with yet";
        EXPECT_TRUE(settles());

        // Both families in one listing, UDP sockets left out.
        const int listener = Listen("203.0.113.1");
        const int listener6 = ListenLoopback6();
        ASSERT_GE(listener6, 0);
        Pair p;
        ASSERT_TRUE(Connect(p, listener, "203.0.113.2"));
        const int client6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 to6{};
        socklen_t len = sizeof(to6);
        getsockname(listener6, reinterpret_cast<sockaddr *>(&to6), &len);
        ASSERT_EQ(connect(client6, reinterpret_cast<sockaddr *>(&to6), sizeof(to6)), 0);
        const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
        len = sizeof(any);
        getsockname(udp, reinterpret_cast<sockaddr *>(&any), &len);
        const uint16_t udpPort = ntohs(any.sin_port);

        ASSERT_EQ(listing(true), TListing::Listed);
        EXPECT_EQ(count(p.ClientPort, IPPROTO_TCP), 2);
        EXPECT_EQ(count(ntohs(to6.sin6_port), IPPROTO_TCP), 2) << "the accepted end waits in the queue";
        EXPECT_EQ(count(udpPort, IPPROTO_UDP), 0);
        EXPECT_TRUE(settles());
        EXPECT_EQ(listing(false), TListing::Listed) << "asked to list whatever happened";
        sockets.clear();
        ASSERT_TRUE(api->GetSockets(sockets));
        EXPECT_EQ(count(udpPort, IPPROTO_UDP), 1);

        // Bytes on a known connection are activity too.
        ASSERT_TRUE(Transfer(p, 3000));
        ASSERT_EQ(listing(true), TListing::Listed);
        const auto client = std::find_if(sockets.begin(), sockets.end(),
                                         [&](const TSocketInfo &s) { return s.LocalPort == p.ClientPort; });
        ASSERT_NE(client, sockets.end());
        EXPECT_GE(client->BytesOut, 3000u);

        // The collector over it: quiet polls in between lose nothing.
        auto collector = CreateProcessCollector();
        collector->Update();
        for (int i = 0; i < 3; ++i)
            collector->Update();
        ASSERT_TRUE(Transfer(p, 25000));
        collector->Update();
        EXPECT_TRUE(IsPayload(Interval(p.ClientPort, true), 1, 25000)) << Interval(p.ClientPort, true).second;
        Pair late;
        ASSERT_TRUE(Connect(late, listener, "203.0.113.2"));
        for (int i = 0; i < 3; ++i)
            collector->Update();
        ASSERT_TRUE(Transfer(late, 6000));
        collector->Update();
        EXPECT_TRUE(IsPayload(Interval(late.ClientPort, true), 1, 6000));
        EXPECT_TRUE(IsPayload(Interval(late.ClientPort, false), 6000, 1));
        close(client6);
        close(listener6);
        close(listener);
        close(udp);
    });
}

TEST_F(NamespaceCollectorTest, FullListingKeepsQuietTcpRowsButNotEndedOnes)
{
    ns->Run([&] {
        using TListing = TNetFilterApi::TListing;
        auto api = CreateNetFilterApi();
        ASSERT_EQ(api->Init(), 0);
        const int listener = Listen("203.0.113.1");
        Pair p;
        ASSERT_TRUE(Connect(p, listener, "203.0.113.2"));
        const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
        socklen_t len = sizeof(any);
        getsockname(udp, reinterpret_cast<sockaddr *>(&any), &len);
        const uint16_t udpPort = ntohs(any.sin_port);

        TSocketList sockets, closed;
        const auto cookies = [&](uint8_t protocol) {
            std::vector<uint64_t> out;
            for (const TSocketInfo &s : sockets)
                if (s.Protocol == protocol)
                    out.push_back(s.Cookie);
            std::sort(out.begin(), out.end());
            return out;
        };
        const bool quiet = test::PollUntil([&] {
            sockets.clear();
            return api->GetTcpSockets(sockets, true) == TListing::Unchanged;
        });
        ASSERT_TRUE(quiet);
        sockets.clear();
        ASSERT_TRUE(api->GetSockets(sockets));
        const auto listedTcp = cookies(IPPROTO_TCP);
        EXPECT_EQ(listedTcp.size(), 2u);
        sockets.clear();
        ASSERT_TRUE(api->GetAllSockets(sockets, true));
        EXPECT_EQ(cookies(IPPROTO_TCP), listedTcp) << "quiet: the rows are those of the last listing";
        EXPECT_EQ(std::count_if(sockets.begin(), sockets.end(),
                                [&](const TSocketInfo &s) { return s.Protocol == IPPROTO_UDP && s.LocalPort == udpPort; }),
                  1);

        // Ended without a segment on either side (as a reset sent to a peer
        // elsewhere would be): the counters stay, the closing tells it.
        const int repair = 1;
        ASSERT_EQ(setsockopt(p.Client, IPPROTO_TCP, TCP_REPAIR, &repair, sizeof(repair)), 0);
        close(p.Client);
        p.Client = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        api->GetClosedSockets(closed);
        sockets.clear();
        ASSERT_TRUE(api->GetAllSockets(sockets, true));
        const auto end = [&](bool client) {
            return std::count_if(sockets.begin(), sockets.end(), [&](const TSocketInfo &s) {
                return s.Protocol == IPPROTO_TCP && (client ? s.LocalPort : s.RemotePort) == p.ClientPort;
            });
        };
        EXPECT_EQ(end(true), 0);
        EXPECT_EQ(end(false), 1) << "the other end has not heard of it";
        close(listener);
        close(udp);
    });
}

} // namespace
