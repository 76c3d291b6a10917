// Per-application tracking over the tracker: its book of sockets, the
// conversation with it (checked on the program's side), the collector's
// bookings, and the real tracker counting a cgroup of the test's own.
#include "Readiness.h"
#include "RealTracker.h"
#include "RunTool.h"
#include "engine/Core.Common.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/NetUtil.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.Flows.h"
#include "tracker/Tracker.Shared.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {

// ---------------------------------------------------------------------------
// The tracker's names of processes.

// A stand-in for /proc: the processes that run, by pid.
struct FakeProc
{
    struct Entry
    {
        std::string Path;
        std::string Comm;
    };
    std::map<uint32_t, Entry> Running;
    int Reads = 0;

    TProcessNames::TReader Reader()
    {
        return [this](uint32_t Pid, uint32_t, TProcessName &Name) {
            ++Reads;
            const auto it = Running.find(Pid);
            if (it == Running.end()) {
                Name.Visible = true;
                return false;
            }
            Name.Path = it->second.Path;
            std::memset(Name.Comm, 0, sizeof(Name.Comm));
            std::memcpy(Name.Comm, it->second.Comm.data(), std::min<size_t>(it->second.Comm.size(), 15));
            Name.Visible = true;
            return true;
        };
    }
};

// A process is named by its path while it runs; one that ended before its
// path could be read by the path its name had before for the same user, else
// by its name alone; one that runs another program in its place is named
// anew, and a late socket of the program before does not name it back.
TEST(TrackerNamesTest, NamesEveryProcessHoweverShortAndFollowsAnExec)
{
    FakeProc proc;
    TProcessNames names(proc.Reader());
    proc.Running[10] = {"/usr/bin/curl", "curl"};
    EXPECT_EQ(names.Name(10, 1000, "curl", 0).Path, "/usr/bin/curl");
    EXPECT_EQ(names.Name(11, 1000, "curl", 0).Path, "/usr/bin/curl") << "ended at once: the path its name had";
    EXPECT_EQ(names.Name(12, 1001, "curl", 0).Path, "") << "another user's curl may be another file";
    EXPECT_STREQ(names.Name(12, 1001, "curl", 0).Comm, "curl");

    const int reads = proc.Reads;
    names.Name(10, 1000, "curl", 1);
    EXPECT_EQ(proc.Reads, reads) << "a known process is not read again";

    names.Name(10, 1000, "curl", 2).Sent = true;
    proc.Running[10] = {"/usr/bin/python3.11", "python3"};
    TProcessName &after = names.Name(10, 1000, "python3", 3);
    EXPECT_EQ(after.Path, "/usr/bin/python3.11");
    EXPECT_FALSE(after.Sent) << "the program is told the new name";
    EXPECT_EQ(names.Name(10, 1000, "curl", 4).Path, "/usr/bin/curl") << "a late socket of the program before";
    EXPECT_TRUE(names.Find(10, "curl")->Sent);
    // Read only after it ran another program: not named by that one's file.
    proc.Running[13] = {"/usr/bin/bash", "bash"};
    EXPECT_EQ(names.Name(13, 1002, "python3", 5).Path, "");
    EXPECT_STREQ(names.Name(13, 1002, "python3", 5).Comm, "python3");
}

// However many processes come and go, the names kept stay within the bound.
TEST(TrackerNamesTest, KeepsNoMoreThanItsBoundWhateverTheChurn)
{
    FakeProc proc;
    TProcessNames names(proc.Reader());
    char comm[16];
    for (uint32_t pid = 1; pid <= 100000; ++pid) {
        std::snprintf(comm, sizeof(comm), "p%u", pid % 9000);
        names.Name(pid, 1000, comm, pid);
        names.Prune(pid);
        ASSERT_LE(names.Size(), TProcessNames::kMaxProcesses) << pid;
        ASSERT_LE(names.Programs(), TProcessNames::kMaxPrograms) << pid;
    }
}

// ---------------------------------------------------------------------------
// The tracker's reading of the seat table, against a table in memory written
// as the kernel programs write it.

TEST(TrackerSeatsTest, BooksWhatMovedSinceTheLastReadAndFreesAFinalSeatAfterItsLastBytes)
{
    std::vector<ft_seat> seats(4);
    TSeatReader reader(seats.size());
    std::vector<TFlowRecord> got;
    const auto read = [&] {
        got.clear();
        return reader.Read(seats.data(), [&](const TFlowRecord &r, uint32_t) { got.push_back(r); });
    };
    const auto open = [&](size_t Seat, uint64_t Cookie, uint8_t Protocol, uint64_t BaseOut) {
        ft_seat &s = seats[Seat];
        s = ft_seat{};
        s.in = s.base_in = 0;
        s.out = s.base_out = BaseOut;
        s.tgid = 40;
        s.uid = 1000;
        s.flags = FT_FLOW_OWNED;
        s.protocol = Protocol;
        s.family = 2;
        s.remote[0] = 0x0100000a;
        std::memcpy(s.comm, "curl", 5);
        s.cookie = Cookie;
    };

    // A connection this side opened (its SYN among the bytes acknowledged),
    // and a UDP socket's seat for one remote address; one being taken.
    open(1, 101, IPPROTO_TCP, 1);
    open(2, 102, IPPROTO_UDP, 0);
    seats[3].cookie = FT_SEAT_TAKING;
    seats[1].in = 5000;
    seats[1].out = 301;
    seats[2].out = 64;
    ASSERT_EQ(read(), 2u);
    ASSERT_EQ(got[0].Cookie, 101u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(5000), uint64_t(300)));
    EXPECT_EQ(got[0].Pid, 40u);
    EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed));
    EXPECT_EQ(std::string(got[0].Comm), "curl");
    EXPECT_EQ(got[0].Remote[0], 0x0100000au);
    EXPECT_EQ(std::make_pair(got[1].In, got[1].Out), std::make_pair(uint64_t(0), uint64_t(64)));

    // Nothing moved: no record. Then only what moved since.
    EXPECT_EQ(read(), 0u);
    seats[1].in = 7000;
    ASSERT_EQ(read(), 1u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(2000), uint64_t(0)));

    // The connection closes while the process holds the socket: one closing
    // record, with its last bytes; a datagram that was on its way when the
    // UDP socket was released is taken at the next read, which frees both.
    seats[1].in = 7100;
    seats[1].flags |= FT_SEAT_FINAL;
    seats[2].flags |= FT_FLOW_CLOSED | FT_SEAT_FINAL;
    ASSERT_EQ(read(), 2u);
    EXPECT_EQ(got[0].In, 100u);
    EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed | FlowClosed));
    EXPECT_EQ(got[1].Flags, uint32_t(FlowAddressed | FlowClosed));
    EXPECT_EQ(seats[1].cookie, 101u) << "freed before its last bytes could be read";
    seats[2].in = 10;
    ASSERT_EQ(read(), 1u);
    EXPECT_EQ(got[0].Cookie, 102u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(10), uint64_t(0)));
    EXPECT_EQ(seats[1].cookie, 0u);
    EXPECT_EQ(seats[2].cookie, 0u);

    // A seat taken anew counts from its new socket's start.
    open(1, 201, IPPROTO_TCP, 0);
    seats[1].in = 50;
    ASSERT_EQ(read(), 1u);
    EXPECT_EQ(got[0].Cookie, 201u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(50), uint64_t(0)));
}

// ---------------------------------------------------------------------------
// The conversation, against a stand-in that sends what a test gives it.

class StandIn
{
public:
    StandIn()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        Channel = std::make_unique<TTrackerChannel>(pair[0]);
        m_fd = pair[1];
    }
    ~StandIn() { close(m_fd); }

    void Send(uint16_t Kind, uint16_t Count, const void *Body, size_t Size)
    {
        std::vector<char> m(sizeof(TAnswerHeader) + Size);
        const TAnswerHeader header{kAnswerMagic, Kind, Count};
        std::memcpy(m.data(), &header, sizeof(header));
        if (Size)
            std::memcpy(m.data() + sizeof(header), Body, Size);
        ASSERT_EQ(send(m_fd, m.data(), m.size(), 0), ssize_t(m.size()));
    }
    void Ready()
    {
        const TReady ready{kVersion, 0, FT_MAX_FLOWS};
        Send(KindReady, 1, &ready, sizeof(ready));
    }
    void End()
    {
        const TEnd end{3, 1, 0};
        Send(KindEnd, 1, &end, sizeof(end));
    }
    bool RequestArrived()
    {
        TRequest request{};
        return recv(m_fd, &request, sizeof(request), MSG_DONTWAIT) == sizeof(request) && request.Magic == kRequestMagic
            && request.Op == OpPoll;
    }

    std::unique_ptr<TTrackerChannel> Channel;

private:
    int m_fd = -1;
};

TFlowRecord Flow(uint64_t Cookie, uint32_t Pid, uint8_t Protocol, const char *Local, const char *Remote, uint64_t In,
                 uint64_t Out, uint32_t Flags = FlowAddressed, const char *Comm = nullptr)
{
    TFlowRecord r{};
    // The name the stand-in processes have.
    static const std::map<uint32_t, const char *> names{{10, "curl"}, {11, "backupd"}, {20, "python3"}, {77, "tool"}};
    const auto name = names.find(Pid);
    std::strncpy(r.Comm, Comm ? Comm : name != names.end() ? name->second : "", sizeof(r.Comm) - 1);
    r.Cookie = Cookie;
    r.Pid = Pid;
    r.Protocol = Protocol;
    r.Family = AF_INET;
    r.Flags = Flags;
    inet_pton(AF_INET, Local, &r.Local[0]);
    inet_pton(AF_INET, Remote, &r.Remote[0]);
    r.LocalPort = 40000;
    r.RemotePort = 443;
    r.In = In;
    r.Out = Out;
    return r;
}

std::vector<char> ProcessRecord(uint32_t Pid, const QByteArray &Path, uint16_t ClaimedLength = 0xFFFF)
{
    TProcessRecord head{};
    head.Pid = Pid;
    head.PathLength = ClaimedLength == 0xFFFF ? uint16_t(Path.size()) : ClaimedLength;
    std::memcpy(head.Comm, "tool", 4);
    std::vector<char> out(sizeof(head) + ((Path.size() + 7) & ~7));
    std::memcpy(out.data(), &head, sizeof(head));
    std::memcpy(out.data() + sizeof(head), Path.constData(), size_t(Path.size()));
    return out;
}

TEST(TrackerChannelTest, ReadsAWholeAnswerAndRefusesOneThatIsNot)
{
    {
        StandIn tracker;
        tracker.Ready();
        QString reason;
        ASSERT_TRUE(tracker.Channel->WaitReady(1000, reason)) << reason.toStdString();
        const auto process = ProcessRecord(77, "/usr/bin/tool");
        tracker.Send(KindProcesses, 1, process.data(), process.size());
        const TFlowRecord flows[2] = {Flow(1, 77, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 500, 20),
                                      Flow(2, 77, IPPROTO_UDP, "10.0.0.2", "0.0.0.0", 70, 80)};
        tracker.Send(KindFlows, 2, flows, sizeof(flows));
        const TLoss losses[2] = {{0, 2, 5000}, {1001, 0, 77}};
        tracker.Send(KindLosses, 2, losses, sizeof(losses));
        tracker.End();
        TTrackerAnswer answer;
        ASSERT_TRUE(tracker.Channel->Poll(answer, reason)) << reason.toStdString();
        EXPECT_TRUE(tracker.RequestArrived());
        ASSERT_EQ(answer.Processes.size(), 1u);
        EXPECT_EQ(answer.Processes[0].first, 77u);
        EXPECT_EQ(answer.Processes[0].second.Path, QStringLiteral("/usr/bin/tool"));
        EXPECT_EQ(answer.Processes[0].second.Comm, QStringLiteral("tool"));
        ASSERT_EQ(answer.Flows.size(), 2u);
        EXPECT_EQ(answer.Flows[1].Out, 80u);
        EXPECT_EQ(answer.NotCounted, 3u);
        ASSERT_EQ(answer.Losses.size(), 2u);
        EXPECT_EQ(answer.Losses[0].Sockets, 2u);
        EXPECT_EQ(answer.Losses[1].Uid, 1001u);
        EXPECT_EQ(answer.Losses[1].Bytes, 77u);
    }

    // Each of these ends the conversation: nothing of it is taken.
    struct Case
    {
        const char *What;
        std::function<void(StandIn &)> Answer;
    };
    const TFlowRecord one = Flow(1, 0, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 1, 1);
    const Case cases[] = {
        {"a count that does not match the size", [&](StandIn &t) { t.Send(KindFlows, 2, &one, sizeof(one)); }},
        {"a kind that does not exist", [&](StandIn &t) { t.Send(9, 1, &one, sizeof(one)); }},
        {"a path longer than its record",
         [&](StandIn &t) {
             const auto p = ProcessRecord(5, "/bin/x", 4000);
             t.Send(KindProcesses, 1, p.data(), p.size());
         }},
        {"an end of the wrong size", [&](StandIn &t) { t.Send(KindEnd, 1, &one, 8); }},
        {"losses that do not fill their records", [&](StandIn &t) { t.Send(KindLosses, 2, &one, 24); }},
        {"the tracker gone", [&](StandIn &t) { t.Channel.get(); }},
    };
    for (const Case &c : cases) {
        auto tracker = std::make_unique<StandIn>();
        tracker->Ready();
        QString reason;
        ASSERT_TRUE(tracker->Channel->WaitReady(1000, reason));
        c.Answer(*tracker);
        TTrackerAnswer answer;
        std::unique_ptr<TTrackerChannel> channel = std::move(tracker->Channel);
        if (std::string(c.What) == "the tracker gone")
            tracker.reset();
        EXPECT_FALSE(channel->Poll(answer, reason)) << c.What;
        EXPECT_FALSE(reason.isEmpty()) << c.What;
        EXPECT_TRUE(answer.Flows.empty() && answer.Processes.empty()) << c.What;
        EXPECT_FALSE(channel->Poll(answer, reason)) << c.What << ": the channel stays closed";
    }

    // A tracker that could not start says why.
    // A tracker that could not start says why, in terms of its cause.
    const struct
    {
        TFailed Why;
        const char *Says;
    } failures[] = {
        {{EPERM, StageLoad, 0, 0}, "kernel"},
        {{E2BIG, StageAttach, 0, 0}, "limit of 64"},
        {{EBUSY, StageBusy, 4242, 0}, "4242"},
        {{EINVAL, StageNamespace, 0, 0}, "namespace"},
        {{EPERM, StagePrivileges, 0, 0}, "capabilities"},
    };
    for (const auto &f : failures) {
        StandIn failed;
        failed.Send(KindFailed, 1, &f.Why, sizeof(f.Why));
        QString reason;
        EXPECT_FALSE(failed.Channel->WaitReady(1000, reason));
        EXPECT_TRUE(reason.contains(QLatin1String(f.Says))) << reason.toStdString();
        EXPECT_EQ(failed.Channel->FailedStage(), f.Why.Stage);
    }
}

// What the tracker could not book is told per user as it happens: a user's
// first loss at once, with its amount; while the losses go on, what was lost
// since, once a minute; another user's losses are told apart, and a user
// quiet for a minute is forgotten.
TEST(TrackerLossTest, TellsEachUsersLossesAsTheyHappenAtMostOnceAMinute)
{
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> told;
    TLossTeller teller([&](uint32_t Uid, uint64_t Bytes, uint64_t Sockets) { told.emplace_back(Uid, Bytes, Sockets); });
    using Told = std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>;
    const struct
    {
        uint64_t At;
        std::vector<TLoss> Losses;
        Told Expected;
    } steps[] = {
        {1000, {}, {}},
        {2000, {{1000, 0, 4096}}, {{1000, 4096, 0}}},
        {3000, {{1000, 1, 100}, {1001, 0, 9}}, {{1001, 9, 0}}},
        {30000, {{1000, 0, 50}}, {}},
        {62000, {}, {{1000, 150, 1}}},
        {63000, {{1001, 0, 1}}, {{1001, 1, 0}}},
        {200000, {}, {}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.At);
        told.clear();
        teller.Take(step.Losses, step.At);
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, step.Expected);
    }
    EXPECT_EQ(teller.Size(), 0u);
    const QString text = NotCountedNotice(4096, 0, QStringLiteral("alice"));
    EXPECT_TRUE(text.contains(QStringLiteral("alice"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("4"))) << text.toStdString();
}

// An answer as large as the tracker may send (a busy second's flows fill
// whole messages) is taken; one larger is refused, even one well formed.
TEST(TrackerChannelTest, TakesAnAnswerOfTheLargestSizeAndRefusesALargerOne)
{
    // Eight process records whose paths fill a message of Size bytes (and
    // Extra bytes that belong to no record).
    auto processes = [](size_t Size, size_t Extra) {
        constexpr size_t kRecords = 8;
        const size_t units = (Size - sizeof(TAnswerHeader) - kRecords * sizeof(TProcessRecord)) / 8;
        std::vector<char> body;
        for (size_t i = 0; i < kRecords; ++i) {
            const size_t path = 8 * (units / kRecords + (i < units % kRecords ? 1 : 0));
            const auto record = ProcessRecord(uint32_t(100 + i), QByteArray("/") + QByteArray(int(path) - 1, 'p'));
            body.insert(body.end(), record.begin(), record.end());
        }
        body.resize(body.size() + Extra);
        EXPECT_EQ(sizeof(TAnswerHeader) + body.size(), Size + Extra);
        return body;
    };
    const struct
    {
        size_t Size, Extra;
        bool Taken;
    } cases[] = {
        {kMaxMessage, 0, true},
        {kMaxMessage, 1, false},     // one byte more
        {kMaxMessage + 8, 0, false}, // one record's worth more, well formed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Size + c.Extra) + " bytes");
        StandIn tracker;
        tracker.Ready();
        QString reason;
        ASSERT_TRUE(tracker.Channel->WaitReady(1000, reason)) << reason.toStdString();
        const auto body = processes(c.Size, c.Extra);
        tracker.Send(KindProcesses, 8, body.data(), body.size());
        tracker.End();
        TTrackerAnswer answer;
        EXPECT_EQ(tracker.Channel->Poll(answer, reason), c.Taken) << reason.toStdString();
        EXPECT_EQ(answer.Processes.size(), c.Taken ? 8u : 0u);
        size_t taken = sizeof(TAnswerHeader);
        for (const auto &[pid, process] : answer.Processes)
            taken += sizeof(TProcessRecord) + size_t(process.Path.size());
        if (c.Taken) {
            EXPECT_EQ(taken, kMaxMessage) << "every path whole";
        }
    }
}

// ---------------------------------------------------------------------------
// The collector's bookings

class TrackerCollectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ProcessTrack().Clear();
        CustomRanges().Parse(QString(), false);
        m_tracker = std::make_unique<StandIn>();
        m_tracker->Ready();
        m_collector = std::make_unique<TTrackerCollector>(std::move(m_tracker->Channel));
    }
    void TearDown() override
    {
        m_collector.reset();
        CustomRanges().Parse(QString(), false);
    }

    // Interval bytes of a process, 0/0 when it is not in the table.
    std::pair<uint64_t, uint64_t> Booked(uint32_t Pid)
    {
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        if (it == table.Processes().end())
            return {0, 0};
        uint64_t in = 0, out = 0;
        it->second->GetIntervalTraffic(in, out);
        return {in, out};
    }
    QString PathOf(uint32_t Pid)
    {
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        return it == table.Processes().end() ? QString() : it->second->ImagePath;
    }

    std::unique_ptr<StandIn> m_tracker;
    std::unique_ptr<TTrackerCollector> m_collector;
};

TEST_F(TrackerCollectorTest, BooksEveryProtocolWholeAndJudgesEachByItsEnds)
{
    TTrackerAnswer answer;
    answer.Processes.push_back({10, {1000, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), "curl"}});
    // Another user's program the user may see only by its name.
    answer.Processes.push_back({11, {0, QString(), QStringLiteral("backupd"), "backupd"}});
    answer.Flows = {
        Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 3000, 100), // counted
        Flow(2, 10, IPPROTO_TCP, "10.0.0.2", "10.0.0.9", 5000, 100),    // both ends local
        Flow(3, 10, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 700, 800),  // a datagram to the world
        Flow(3, 10, IPPROTO_UDP, "10.0.0.2", "10.0.0.9", 70, 80),       // the same socket, to the LAN
        Flow(6, 10, IPPROTO_UDP, "127.0.0.1", "127.0.0.1", 9, 9),       // loopback
        Flow(4, 11, IPPROTO_TCP, "10.0.0.2", "198.51.100.7", 40, 4),
        Flow(5, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 1, 1, FlowAddressed | FlowClosed), // short, whole
    };
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(3701), uint64_t(901)));
    EXPECT_EQ(PathOf(10), QStringLiteral("/usr/bin/curl"));
    EXPECT_EQ(Booked(11), std::make_pair(uint64_t(40), uint64_t(4)));
    EXPECT_EQ(PathOf(11), QStringLiteral("backupd"));

    // What came since adds; a socket the process released goes to its
    // closed sockets with what it had, and its late bytes follow it there.
    answer.Processes.clear();
    answer.Flows = {Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 500, 0)};
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10).first, 4201u);
    answer.Flows = {Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 0, 0, FlowAddressed | FlowClosed),
                    Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 0, 7, FlowAddressed | FlowClosed)};
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(4201), uint64_t(908)));
    {
        TProcessTrackLock table;
        const TConnectionDict &connections = table.Processes().at(10)->Connections;
        EXPECT_FALSE(connections.count(1)) << "a released socket is forgotten";
        ASSERT_TRUE(connections.count(TTrackerCollector::kClosedSockets));
        EXPECT_EQ(connections.at(TTrackerCollector::kClosedSockets)->IntervalIn, 3501u);
    }

    // A process that ran another program in its place: what it moved before
    // stays with the first, what comes after goes to the second.
    answer.Processes = {{10, {1000, QStringLiteral("/usr/bin/wget"), QStringLiteral("wget"), "wget"}}};
    answer.Flows = {Flow(8, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 60, 6, FlowAddressed, "wget"),
                    Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 0, 2, FlowAddressed | FlowClosed)};
    m_collector->Take(answer);
    EXPECT_EQ(PathOf(10), QStringLiteral("/usr/bin/wget"));
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(60), uint64_t(6)));
    TProcessTrackLock table;
    uint64_t curlIn = 0;
    for (const auto &[key, process] : table.Processes()) {
        if (process->ImagePath != QStringLiteral("/usr/bin/curl"))
            continue;
        uint64_t in = 0, out = 0;
        process->GetIntervalTraffic(in, out);
        curlIn += in;
    }
    EXPECT_EQ(curlIn, 4201u) << "with a late closing byte of curl's socket";
}

// A connection is shown by its own ends, the local address and port and the
// remote ones, and judged by them against the custom ranges: one end inside
// and one outside counts, whichever side is which.
TEST_F(TrackerCollectorTest, ShowsAndJudgesEachConnectionByItsOwnEnds)
{
    CustomRanges().Parse(QStringLiteral("10.0.0.0/8"), false);
    const struct
    {
        const char *Local, *Remote;
        bool Counted;
    } cases[] = {
        {"10.0.0.2", "203.0.113.5", true},
        {"203.0.113.5", "10.0.0.2", true}, // a public address of this machine
        {"198.51.100.7", "203.0.113.5", true},
        {"10.0.0.2", "10.0.0.9", false},
    };
    TTrackerAnswer answer;
    answer.Processes.push_back({10, {1000, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), "curl"}});
    uint64_t counted = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        TFlowRecord r = Flow(i + 1, 10, IPPROTO_TCP, cases[i].Local, cases[i].Remote, 100u << i, 1);
        r.LocalPort = uint16_t(40000 + i);
        r.RemotePort = uint16_t(443 + i);
        answer.Flows.push_back(r);
        counted += cases[i].Counted ? 100u << i : 0;
    }
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10).first, counted);
    TProcessTrackLock table;
    ASSERT_TRUE(table.Processes().count(10));
    const TConnectionDict &connections = table.Processes().at(10)->Connections;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].Local) + " to " + cases[i].Remote);
        const auto it = connections.find(i + 1);
        ASSERT_EQ(it != connections.end(), cases[i].Counted);
        if (it == connections.end())
            continue;
        const TConnectionInfo &ends = it->second->ConnInfo;
        EXPECT_EQ(IPToStr(ends.Local), QString::fromLatin1(cases[i].Local));
        EXPECT_EQ(ends.LocalPort, 40000 + i);
        EXPECT_EQ(IPToStr(ends.Remote), QString::fromLatin1(cases[i].Remote));
        EXPECT_EQ(ends.RemotePort, 443 + i);
        EXPECT_EQ(ends.Protocol, IPPROTO_TCP);
    }
}

// The table holds what the user is shown: open sockets with traffic, and
// one item per process for all it released, however many come and go.
TEST_F(TrackerCollectorTest, SocketsThatComeAndGoLeaveNothingBehind)
{
    TTrackerAnswer answer;
    answer.Processes.push_back({20, {1000, QStringLiteral("/usr/bin/python3"), QStringLiteral("python3"), "python3"}});
    uint64_t cookie = 1000;
    uint64_t expected = 0;
    for (int poll = 0; poll < 20; ++poll) {
        answer.Flows.clear();
        for (int i = 0; i < 5000; ++i) {
            // Each socket is seen twice: open with traffic, then released.
            answer.Flows.push_back(Flow(cookie - 5000, 20, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 0, 0, FlowAddressed | FlowClosed));
            answer.Flows.push_back(Flow(cookie++, 20, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 0, 1));
            ++expected;
        }
        m_collector->Take(answer);
        answer.Processes.clear();
    }
    // Sockets released within one poll: a mark may come before what the
    // socket moved (a UDP socket's entries are per remote end, in no set
    // order).
    for (int poll = 0; poll < 20; ++poll) {
        answer.Flows.clear();
        for (int i = 0; i < 5000; ++i, ++cookie, ++expected) {
            answer.Flows.push_back(Flow(cookie, 20, IPPROTO_UDP, "10.0.0.2", "0.0.0.0", 0, 0, FlowAddressed | FlowClosed));
            answer.Flows.push_back(Flow(cookie, 20, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 0, 1));
        }
        m_collector->Take(answer);
    }
    EXPECT_EQ(Booked(20).second, expected);
    TProcessTrackLock table;
    EXPECT_LE(table.Processes().at(20)->Connections.size(), 5001u) << "only the sockets open now";
}

// However many sockets another user holds open with traffic, the table
// keeps a bounded number of rows of single sockets: the bytes of the others
// go to their process's row of the sockets not shown one by one, and none
// is lost or booked twice when they close.
TEST_F(TrackerCollectorTest, ManySocketsOpenAtOnceTakeABoundedNumberOfRows)
{
    const size_t sockets = TTrackerCollector::kMaxSocketRows * 4;
    TTrackerAnswer answer;
    answer.Processes.push_back({11, {0, QString(), QStringLiteral("backupd"), "backupd"}});
    for (size_t i = 0; i < sockets; ++i)
        answer.Flows.push_back(Flow(1000 + i, 11, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 10, 1));
    m_collector->Take(answer);
    answer.Processes.clear();
    m_collector->Take(answer); // as much again: each socket's row, or the shared one
    const auto rows = [] {
        TProcessTrackLock table;
        return table.Processes().count(11) ? table.Processes().at(11)->Connections.size() : 0;
    };
    EXPECT_EQ(Booked(11), std::make_pair(uint64_t(20 * sockets), uint64_t(2 * sockets)));
    EXPECT_EQ(rows(), TTrackerCollector::kMaxSocketRows + 1);
    for (TFlowRecord &r : answer.Flows) {
        r.Flags |= FlowClosed;
        r.In = 1;
        r.Out = 0;
    }
    m_collector->Take(answer);
    EXPECT_EQ(Booked(11), std::make_pair(uint64_t(21 * sockets), uint64_t(2 * sockets)));
    EXPECT_EQ(rows(), 1u) << "all released: the one row of what they moved";
}

// With custom ranges, connections between the ranges' outside count; and a
// socket the tracker does not know the creator of (made before it started)
// gets its owner from the socket table; one whose owner is nowhere to be
// found is booked as unknown.
TEST_F(TrackerCollectorTest, SocketWithoutKnownCreatorIsFoundInTheSocketTable)
{
    CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(server, 1), 0);
    getsockname(server, reinterpret_cast<sockaddr *>(&addr), &length);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    uint64_t cookie = 0;
    socklen_t size = sizeof(cookie);
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_COOKIE, &cookie, &size), 0);

    TTrackerAnswer answer;
    answer.Flows = {Flow(cookie, 0, IPPROTO_TCP, "192.0.2.1", "203.0.113.5", 900, 90),
                    Flow(cookie + 1000000, 0, IPPROTO_TCP, "192.0.2.1", "203.0.113.5", 5, 5)}; // nobody's
    m_collector->Take(answer);
    const uint32_t self = uint32_t(getpid());
    EXPECT_EQ(Booked(self), std::make_pair(uint64_t(900), uint64_t(90)));
    EXPECT_EQ(QFileInfo(PathOf(self)).fileName(), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // A socket whose owner is in no table the user can read (another
    // network namespace, a hidden process) is still in the total.
    EXPECT_EQ(Booked(0), std::make_pair(uint64_t(5), uint64_t(5)));
    EXPECT_EQ(PathOf(0), QStringLiteral("Unknown"));
    close(client);
    close(server);
}

uint64_t g_fakeTick = 0;
uint64_t FakeTick()
{
    return g_fakeTick;
}

// A tracker that ends: the socket listing counts meanwhile, the tracker is
// started again after a pause that grows, and after a run of failures it is
// left alone; the notice says each of these once, with what helps.
TEST_F(TrackerCollectorTest, ATrackerThatEndsIsStartedAgainWithinItsLimits)
{
    g_fakeTick = 1000000;
    SetTickSource(&FakeTick);
    QStringList told;
    TrackingNoticeHook() = [&](const QString &Text) { told << Text; };
    int starts = 0;
    bool startWorks = true;
    auto start = [&](QString &Reason) -> std::unique_ptr<TTrackerChannel> {
        ++starts;
        if (!startWorks) {
            Reason = QStringLiteral("The tracker is not installed.");
            return nullptr;
        }
        // Ready, then gone before its first answer.
        StandIn once;
        once.Ready();
        return std::move(once.Channel);
    };
    auto tracker = std::make_unique<StandIn>();
    tracker->Ready();
    TTrackerCollector collector(std::move(tracker->Channel), start);
    // What it counted before it ended is not yet stored: it stays booked
    // through the socket table's counting and the start that ends it.
    TTrackerAnswer answer;
    answer.Processes.push_back({10, {1000, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), "curl"}});
    answer.Flows = {Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 3000, 100),
                    Flow(2, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 500, 50, FlowAddressed | FlowClosed)};
    collector.Take(answer);
    const auto counted = std::make_pair(uint64_t(3500), uint64_t(150));
    ASSERT_EQ(Booked(10), counted);
    tracker.reset(); // ends before its next answer
    collector.Update();
    EXPECT_NE(collector.Fallback(), nullptr);
    EXPECT_FALSE(collector.Counting());
    EXPECT_EQ(Booked(10), counted) << "kept when the socket table takes over";
    collector.Update();
    EXPECT_EQ(starts, 0) << "not at once";
    g_fakeTick += TTrackerCollector::kFirstRestartMs;
    collector.Update(); // started again, and ended again
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(Booked(10), counted) << "kept when the tracker counts again";

    startWorks = false;
    for (int i = 0; i < 40; ++i) {
        g_fakeTick += 300000;
        collector.Update();
    }
    EXPECT_EQ(starts, TTrackerCollector::kMaxRestarts) << "a few times, then no more";
    QCoreApplication::processEvents();
    TrackingNoticeHook() = {};
    SetTickSource(nullptr);
    ASSERT_FALSE(told.isEmpty());
    EXPECT_TRUE(told.first().contains(QStringLiteral("starts it again"))) << told.first().toStdString();
    EXPECT_FALSE(told.first().contains(QStringLiteral(" -install"))) << "it is installed";
    EXPECT_TRUE(told.last().contains(QStringLiteral("not started again"))) << told.last().toStdString();
    EXPECT_LE(told.size(), 4) << "each cause once";
}

// Eight failures in a row and the tracker is left alone; a failure is a run
// that ended before it had lasted five minutes, however many polls it
// answered. Ends far apart are each followed by a start, and a run that
// lasted starts the count anew.
TEST_F(TrackerCollectorTest, OnlyFailuresInARowLeaveTheTrackerAlone)
{
    struct Run
    {
        int Polls;         // the tracker answers this many polls, then ends
        uint64_t PollEvery; // ms
    };
    const Run quick{1, 1000};
    const Run fourMinutes{240, 1000};
    const Run anHour{60, 60000};
    auto runs = [](std::initializer_list<std::pair<int, Run>> Parts) {
        std::vector<Run> all;
        for (const auto &[count, run] : Parts)
            all.insert(all.end(), size_t(count), run);
        return all;
    };
    const struct
    {
        const char *What;
        std::vector<Run> Runs;
        int Starts;
        bool LeftAlone;
    } cases[] = {
        // First: each notice is given once per run of the program.
        {"each run lasts an hour", runs({{12, anHour}}), 12, false},
        {"each run ends at its first poll", runs({{12, quick}}), 8, true},
        {"each run ends after four minutes of polls", runs({{12, fourMinutes}}), 8, true},
        {"quick ends around one run that lasted", runs({{7, quick}, {1, anHour}, {10, quick}}), 15, true},
    };
    bool saidLeftAlone = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        g_fakeTick = 1000000;
        SetTickSource(&FakeTick);
        QStringList told;
        TrackingNoticeHook() = [&](const QString &Text) { told << Text; };
        std::unique_ptr<StandIn> live;
        size_t run = 0;
        // A tracker that is ready and then answers the polls of its run.
        auto make = [&]() {
            live = std::make_unique<StandIn>();
            live->Ready();
            const int polls = run < c.Runs.size() ? c.Runs[run].Polls : 1;
            for (int i = 0; i < polls; ++i)
                live->End();
            return std::move(live->Channel);
        };
        int starts = 0;
        TTrackerCollector collector(make(), [&](QString &) {
            ++starts;
            return make();
        });
        for (run = 0; run < c.Runs.size(); ++run) {
            if (run > 0)
                g_fakeTick += 300000; // the longest pause
            // The first update of a run after the first starts its tracker.
            for (int i = 0; i < c.Runs[run].Polls; ++i) {
                g_fakeTick += c.Runs[run].PollEvery;
                collector.Update();
            }
            live.reset(); // ends
            g_fakeTick += 1;
            collector.Update();
            ASSERT_FALSE(collector.Counting());
        }
        g_fakeTick += 300000;
        collector.Update();
        EXPECT_EQ(starts, c.Starts);
        EXPECT_EQ(collector.Counting(), !c.LeftAlone);
        QCoreApplication::processEvents();
        TrackingNoticeHook() = {};
        SetTickSource(nullptr);
        saidLeftAlone = saidLeftAlone || !told.filter(QStringLiteral("is not started again")).isEmpty();
        EXPECT_EQ(saidLeftAlone, c.LeftAlone) << told.join(QLatin1Char('\n')).toStdString();
    }
}

// A second Flowtally of the user is refused a tracker while the first one
// counts: that is no failure. It is told so, and what it does: it asks again
// every five minutes, without end, and counts in full once the first ends.
TEST_F(TrackerCollectorTest, ASecondCopyOfTheUserAsksAgainUntilTheFirstHasEnded)
{
    g_fakeTick = 1000000;
    SetTickSource(&FakeTick);
    QStringList told;
    TrackingNoticeHook() = [&](const QString &Text) { told << Text; };
    bool firstEnded = false;
    std::unique_ptr<StandIn> live;
    auto make = [&]() {
        live = std::make_unique<StandIn>();
        if (firstEnded) {
            live->Ready();
            live->End();
        } else {
            const TFailed busy{EBUSY, StageBusy, 4242, 0};
            live->Send(KindFailed, 1, &busy, sizeof(busy));
        }
        return std::move(live->Channel);
    };
    int starts = 0;
    TTrackerCollector collector(make(), [&](QString &) {
        ++starts;
        return make();
    });
    collector.Update();
    EXPECT_FALSE(collector.Counting());
    for (int i = 0; i < 3 * TTrackerCollector::kMaxRestarts; ++i) {
        g_fakeTick += TTrackerCollector::kBusyRetryMs - 1;
        collector.Update();
        EXPECT_EQ(starts, i) << "not before five minutes";
        g_fakeTick += 1;
        collector.Update();
        EXPECT_EQ(starts, i + 1);
    }
    firstEnded = true;
    g_fakeTick += TTrackerCollector::kBusyRetryMs;
    collector.Update();
    EXPECT_TRUE(collector.Counting());
    QCoreApplication::processEvents();
    TrackingNoticeHook() = {};
    SetTickSource(nullptr);
    EXPECT_TRUE(told.filter(QRegularExpression(QStringLiteral("starts it again|not started again"))).isEmpty()) << told.join(QLatin1Char('\n')).toStdString();
    told = told.filter(QStringLiteral("Another Flowtally"));
    ASSERT_EQ(told.size(), 1) << told.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(told[0].contains(QStringLiteral("(process 4242)"))) << told[0].toStdString();
    EXPECT_TRUE(told[0].contains(
        QStringLiteral("Flowtally tries again every 5 minutes, and counts in full once the other has ended.")))
        << told[0].toStdString();
}

// What helps stands on a line of its own, whole, and fits the cause; a
// command that gives the user a membership is followed by what makes it
// count (a new start in a new login, or newgrp).
TEST(TrackerNoticeTest, SaysWhatHelpsForEachCause)
{
    const QString installCommand = QStringLiteral("sudo ") + QCoreApplication::applicationFilePath() + QStringLiteral(" -install");
    const QString newStart =
        QStringLiteral("Then quit Flowtally and start it again after a new login, or from a terminal after running:");
    const QStringList install = TrackingLimitsNotice(QStringLiteral("why"), TTrackerHelp::Install).split(QLatin1Char('\n'));
    EXPECT_TRUE(install.first().contains(QStringLiteral("UDP")));
    EXPECT_TRUE(install.contains(QStringLiteral("why")));
    EXPECT_EQ(install.mid(install.size() - 3),
              (QStringList{installCommand, newStart, QStringLiteral("newgrp flowtally")}));
    const QStringList again = TrackingLimitsNotice(QStringLiteral("why"), TTrackerHelp::Reinstall).split(QLatin1Char('\n'));
    EXPECT_EQ(again.last(), installCommand);
    const QStringList added = TrackingLimitsNotice(QStringLiteral("why"), TTrackerHelp::AddToGroup).split(QLatin1Char('\n'));
    ASSERT_GE(added.size(), 4);
    EXPECT_TRUE(added[added.size() - 3].startsWith(QStringLiteral("sudo usermod -a -G flowtally ")));
    EXPECT_EQ(added.mid(added.size() - 2), (QStringList{newStart, QStringLiteral("newgrp flowtally")}));
    EXPECT_EQ(TrackingLimitsNotice(QStringLiteral("why"), TTrackerHelp::NewLogin).split(QLatin1Char('\n')).last(),
              QStringLiteral("newgrp flowtally"));
    EXPECT_FALSE(TrackingLimitsNotice(QStringLiteral("why"), TTrackerHelp::None).contains(QStringLiteral("sudo")));
    const QString lost = NotCountedNotice(5 * 1024 * 1024, 3);
    EXPECT_TRUE(lost.contains(QStringLiteral("5")) && lost.contains(QStringLiteral("3"))) << lost.toStdString();
}

// A tracker the user may not run: a membership that this login does not
// carry yet needs a new login; a user outside the group needs an
// administrator first.
TEST(TrackerNoticeTest, AUserOutsideTheGroupIsToldWhoAddsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("flowtally-tracker"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    if (access(QFile::encodeName(path).constData(), X_OK) == 0)
        GTEST_SKIP() << "root may run any file";
    const std::function<bool()> saved = TrackerMembershipPending();
    for (const bool pending : {true, false}) {
        SCOPED_TRACE(pending);
        TrackerMembershipPending() = [pending] { return pending; };
        QString reason;
        TTrackerHelp help = TTrackerHelp::None;
        EXPECT_EQ(TTrackerChannel::Start(path, QString(), reason, &help), nullptr);
        EXPECT_EQ(help, pending ? TTrackerHelp::NewLogin : TTrackerHelp::AddToGroup);
        EXPECT_EQ(reason.contains(QStringLiteral("log out and in again")), pending) << reason.toStdString();
    }
    TrackerMembershipPending() = saved;
}

// ---------------------------------------------------------------------------
// The real tracker, attached to a cgroup of the test's own.

QString Slurp(const QString &Path);

class RealTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_cgroup.Error().isEmpty())
            GTEST_SKIP() << m_cgroup.Error().toStdString();
        m_network.emplace();
        ASSERT_TRUE(m_network->Error().isEmpty()) << m_network->Error().toStdString();
        ProcessTrack().Clear();
        // The test's addresses are one public address and one of a single
        // IPv6 network: counted outside the custom ranges.
        CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
        m_server.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("serve"), m_ports.path() + "/ports"});
        ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(m_ports.path() + "/ports"); }))
            << test::NotReady(QStringLiteral("the traffic server"), QString::fromLocal8Bit(m_server.readAllStandardError()));
        QFile ports(m_ports.path() + "/ports");
        ASSERT_TRUE(ports.open(QIODevice::ReadOnly));
        const QList<QByteArray> words = ports.readAll().trimmed().split(' ');
        m_tcpPort = QString::fromLatin1(words.value(0));
        m_udpPort = QString::fromLatin1(words.value(1));
    }
    void TearDown() override
    {
        m_collector.reset();
        SetTickSource(nullptr);
        m_server.closeWriteChannel();
        m_server.waitForFinished(5000);
        m_server.kill();
        m_server.waitForFinished();
        m_network.reset();
        CustomRanges().Parse(QString(), false);
        ProcessTrack().Clear();
    }

    void StartTracker(const QString &Path = QStringLiteral(FLOWTALLY_TRACKER_BINARY))
    {
        QString reason;
        auto channel = TTrackerChannel::Start(Path, m_cgroup.Path, reason);
        ASSERT_TRUE(channel) << reason.toStdString();
        m_collector = std::make_unique<TTrackerCollector>(std::move(channel));
        m_collector->Update(); // waits for the tracker to count
        ASSERT_TRUE(m_collector->Counting());
    }

    // Starts the traffic script with Arguments in the test's cgroup; its pid
    // (0 when it did not start).
    uint32_t StartClient(QProcess &P, const QStringList &Arguments)
    {
        StartInCgroup(P, m_cgroup.Path, Arguments);
        if (!P.waitForStarted(test::kReadyMs)) {
            ADD_FAILURE() << "the traffic script did not start";
            return 0;
        }
        return uint32_t(P.processId());
    }

    // Polls until the process has Expected booked (or a minute passed); what it has then.
    std::pair<uint64_t, uint64_t> BookedWhen(uint32_t Pid, std::pair<uint64_t, uint64_t> Expected)
    {
        std::pair<uint64_t, uint64_t> booked;
        test::PollUntil(
            [&] {
                m_collector->Update();
                TProcessTrackLock table;
                const auto it = table.Processes().find(Pid);
                booked = {0, 0};
                if (it != table.Processes().end())
                    it->second->GetIntervalTraffic(booked.first, booked.second);
                return booked == Expected || booked.first > Expected.first || booked.second > Expected.second;
            },
            test::kReadyMs, 100);
        m_collector->Update(); // nothing more comes
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        booked = {0, 0};
        if (it != table.Processes().end())
            it->second->GetIntervalTraffic(booked.first, booked.second);
        return booked;
    }

    // The next line the process prints (empty when none comes).
    static QByteArray LineOf(QProcess &P)
    {
        test::PollUntil([&] {
            P.waitForReadyRead(100);
            return P.canReadLine() || P.state() == QProcess::NotRunning;
        });
        return P.readLine().trimmed();
    }

    // Waits for a script that prints "done K" as its K-th step ends, for as
    // long as steps keep ending (each within the budget of one wait); the
    // number of the last step that ended. The script has ended when the
    // wait did not run out.
    static int EndedWhileProgressing(QProcess &P)
    {
        int ended = 0;
        QElapsedTimer sinceLast;
        sinceLast.start();
        while (sinceLast.elapsed() <= test::kReadyMs) {
            const bool finished = P.state() == QProcess::NotRunning || P.waitForFinished(100);
            while (P.canReadLine()) {
                const QByteArray line = P.readLine().trimmed();
                if (line.startsWith("done ")) {
                    ended = line.mid(5).toInt();
                    sinceLast.restart();
                }
            }
            if (finished)
                break;
        }
        return ended;
    }

    // What the programs whose file name starts with Name have booked.
    static std::pair<uint64_t, uint64_t> BookedToProgram(const QString &Name)
    {
        std::pair<uint64_t, uint64_t> booked{0, 0};
        TProcessTrackLock table;
        for (const auto &[key, process] : table.Processes()) {
            if (!QFileInfo(process->ImagePath).fileName().startsWith(Name))
                continue;
            uint64_t in = 0, out = 0;
            process->GetIntervalTraffic(in, out);
            booked.first += in;
            booked.second += out;
        }
        return booked;
    }
    // Polls until the program has Expected booked (or a minute passed).
    std::pair<uint64_t, uint64_t> ProgramBookedWhen(const QString &Name, std::pair<uint64_t, uint64_t> Expected)
    {
        test::PollUntil(
            [&] {
                m_collector->Update();
                const auto booked = BookedToProgram(Name);
                return booked.first >= Expected.first && booked.second >= Expected.second;
            },
            test::kReadyMs, 100);
        m_collector->Update();
        return BookedToProgram(Name);
    }

    Cgroup m_cgroup;
    std::optional<OwnNetwork> m_network;
    QTemporaryDir m_ports;
    QProcess m_server;
    QString m_tcpPort, m_udpPort;
    std::unique_ptr<TTrackerCollector> m_collector;
};

// Large and fast, a hundred short ones in a row, twenty at once, and UDP
// both ways: every payload byte is booked to the program, once.
TEST_F(RealTrackerTest, BooksShortConnectionsAndUdpWhole)
{
    StartTracker();
    QProcess client;
    StartInCgroup(client, m_cgroup.Path, {QStringLiteral("client"), m_tcpPort, m_udpPort});
    ASSERT_TRUE(client.waitForStarted(test::kReadyMs));
    const uint32_t pid = uint32_t(client.processId()); // 0 once it has ended
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    ASSERT_GT(expected.first, 50u * 1000 * 1000);
    EXPECT_EQ(BookedWhen(pid, expected), expected);
    TProcessTrackLock table;
    const auto it = table.Processes().find(pid);
    ASSERT_NE(it, table.Processes().end());
    EXPECT_TRUE(QFileInfo(it->second->ImagePath).fileName().startsWith(QStringLiteral("python3")))
        << it->second->ImagePath.toStdString();
}

// More sockets in one poll than the traffic map holds: what finds it full
// is sent by its owner with the flow's real ends (the program judges the
// bytes by them; without them it left out every byte of the busy second),
// and nothing is lost.
TEST_F(RealTrackerTest, WhatFindsTheTrafficMapFullIsSentWithItsEnds)
{
    QString reason;
    auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    ASSERT_TRUE(channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    // More short sockets than the seats and the traffic map hold together.
    QProcess client;
    const QString sockets = QString::number(FT_SEATS + FT_MAX_FLOWS + 4000);
    // From an address of its own, so that the two ends differ.
    const uint32_t pid =
        StartClient(client, {QStringLiteral("flood"), m_tcpPort, sockets, QStringLiteral("3000000"), OwnNetwork::Host2()});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    ASSERT_EQ(expected.first, 3000000u);

    std::pair<uint64_t, uint64_t> sent{0, 0};
    uint64_t spilled = 0;
    std::set<std::string> ends, spilledEnds; // of the client's records that moved bytes
    test::PollUntil(
        [&] {
            TTrackerAnswer answer;
            if (!channel->Poll(answer, reason))
                return true;
            for (const TFlowRecord &r : answer.Flows) {
                if (r.Pid != pid)
                    continue;
                sent.first += r.In;
                sent.second += r.Out;
                if (r.Flags & FlowSpilled)
                    spilled += r.In + r.Out;
                if (r.In || r.Out) {
                    char local[INET_ADDRSTRLEN] = {}, remote[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &r.Local[0], local, sizeof(local));
                    inet_ntop(AF_INET, &r.Remote[0], remote, sizeof(remote));
                    (r.Flags & FlowSpilled ? spilledEnds : ends).insert(std::string(local) + " " + remote);
                }
            }
            return sent == expected || sent.first > expected.first || sent.second > expected.second;
        },
        test::kReadyMs, 100);
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    EXPECT_EQ(sent, expected);
    EXPECT_GT(spilled, 0u) << "the map never filled";
    const std::string clientToServer = OwnNetwork::Host2().toStdString() + " " + OwnNetwork::Host().toStdString();
    EXPECT_EQ(ends, std::set<std::string>{clientToServer});
    EXPECT_EQ(spilledEnds, std::set<std::string>{clientToServer});
}

// A connection open before the tracker started counts from then on, booked
// to its owner found in the socket table.
TEST_F(RealTrackerTest, ConnectionOpenBeforeTheStartIsBookedToItsOwner)
{
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("held"), m_tcpPort, QStringLiteral("15500000")});
    ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
    StartTracker();
    client.write("go\n");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    EXPECT_EQ(expected.first, 15500000u);
    EXPECT_EQ(BookedWhen(pid, expected), expected);
}

// Two hundred processes that each send one datagram and end at once, and a
// process that runs another program in its place, which then sends its own:
// every byte is booked, to the program that sent it.
TEST_F(RealTrackerTest, ShortLivedProcessesAndAnExecAreBookedToTheirPrograms)
{
    StartTracker();
    QProcess burst;
    StartInCgroup(burst, m_cgroup.Path, {QStringLiteral("burst"), m_udpPort, QStringLiteral("200")});
    // On a loaded machine two hundred processes may take long: the wait goes
    // on while they keep ending, each within the budget of one step.
    const int ended = EndedWhileProgressing(burst);
    ASSERT_TRUE(burst.state() == QProcess::NotRunning)
        << ended << " of the 200 processes ended, then none within " << test::kReadyMs / 1000 << " s; "
        << burst.readAllStandardError().toStdString();
    ASSERT_EQ(ended, 200) << burst.readAllStandardError().toStdString();
    ASSERT_EQ(burst.exitCode(), 0) << burst.readAllStandardError().toStdString();
    EXPECT_EQ(ProgramBookedWhen(QStringLiteral("bash"), {0, 200 * 1024}).second, 200u * 1024);

    QProcess exec;
    StartInCgroup(exec, m_cgroup.Path, {QStringLiteral("exec"), m_udpPort});
    ASSERT_TRUE(exec.waitForFinished(test::kReadyMs)) << exec.readAllStandardError().toStdString();
    ASSERT_EQ(exec.exitCode(), 0) << exec.readAllStandardError().toStdString();
    EXPECT_EQ(ProgramBookedWhen(QStringLiteral("bash"), {0, 200 * 1024 + 500}).second, 200u * 1024 + 500);
    // The python part (its own row, whatever became of the process id).
    EXPECT_EQ(ProgramBookedWhen(QStringLiteral("python3"), {0, 1000}).second, 1000u);
}

// One tracker per user: a second of the same user is refused at once, with
// the first one's process named, so that no member can take the kernel's
// places on the machine's cgroup from the others.
TEST_F(RealTrackerTest, ASecondTrackerOfTheSameUserIsRefused)
{
    StartTracker();
    QString reason;
    auto second = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(second) << reason.toStdString();
    EXPECT_FALSE(second->WaitReady(TTrackerCollector::kReadyTimeoutMs, reason));
    EXPECT_EQ(second->FailedStage(), StageBusy);
    EXPECT_TRUE(reason.contains(QStringLiteral("one tracker runs per user"))) << reason.toStdString();
    // The first counts on.
    m_collector->Update();
    EXPECT_TRUE(m_collector->Counting());
}

// A datagram behind six IPv6 extension headers is counted whole: a sender
// cannot hide a download behind a long chain of headers.
TEST_F(RealTrackerTest, ADatagramBehindManyExtensionHeadersIsCounted)
{
    StartTracker();
    QTemporaryDir folder;
    QProcess sink;
    const uint32_t pid = StartClient(sink, {QStringLiteral("sink6"), folder.path() + "/port", QStringLiteral("20")});
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(folder.path() + "/port"); }))
        << sink.readAllStandardError().toStdString();
    QProcess sender;
    sender.start(QStringLiteral("/usr/bin/python3"),
                 {Fixture("tracker_traffic.py"), QStringLiteral("extension"), Slurp(folder.path() + "/port"), QStringLiteral("20")});
    ASSERT_TRUE(sender.waitForFinished(test::kReadyMs));
    ASSERT_EQ(sender.exitCode(), 0) << sender.readAllStandardError().toStdString();
    ASSERT_TRUE(sink.waitForFinished(test::kReadyMs)) << sink.readAllStandardError().toStdString();
    ASSERT_EQ(sink.exitCode(), 0) << sink.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {20000, 0}), std::make_pair(uint64_t(20000), uint64_t(0)));
}

// A connection that a server accepts belongs to the server, not to another
// process that bound the same port on another address.
TEST_F(RealTrackerTest, AnAcceptedConnectionBelongsToItsListener)
{
    StartTracker();
    QTemporaryDir folder;
    QProcess server;
    StartInCgroup(server, m_cgroup.Path, {QStringLiteral("serve"), folder.path() + "/ports"});
    ASSERT_TRUE(server.waitForStarted(test::kReadyMs));
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(folder.path() + "/ports"); }))
        << server.readAllStandardError().toStdString();
    const QString port = Slurp(folder.path() + "/ports").section(QLatin1Char(' '), 0, 0);
    QProcess squatter;
    StartInCgroup(squatter, m_cgroup.Path, {QStringLiteral("squat"), port});
    ASSERT_FALSE(LineOf(squatter).isEmpty()) << squatter.readAllStandardError().toStdString();
    // The download, from outside the cgroup.
    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("held"), port, QStringLiteral("3000000")});
    ASSERT_FALSE(LineOf(client).isEmpty());
    client.write("go\n");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    EXPECT_EQ(BookedWhen(uint32_t(server.processId()), {8, 3000000}), std::make_pair(uint64_t(8), uint64_t(3000000)));
    EXPECT_EQ(BookedToProgram(QStringLiteral("python3")), std::make_pair(uint64_t(8), uint64_t(3000000)))
        << "nothing to the squatter";
    squatter.closeWriteChannel();
    server.closeWriteChannel();
    squatter.waitForFinished(5000);
    server.waitForFinished(5000);
}

// An open connection is shown with its ends as they are: the client's own
// address and port, and the server's.
TEST_F(RealTrackerTest, AnOpenConnectionIsShownWithItsOwnAndTheServersEnds)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    const QByteArray connected = LineOf(client);
    ASSERT_TRUE(connected.startsWith("connected ")) << client.readAllStandardError().toStdString();
    const uint16_t localPort = connected.mid(10).toUShort();
    client.write("5000\n");
    ASSERT_EQ(LineOf(client), QByteArray("5000 6")) << client.readAllStandardError().toStdString();
    ASSERT_EQ(BookedWhen(pid, {5000, 6}), std::make_pair(uint64_t(5000), uint64_t(6)));
    {
        TProcessTrackLock table;
        ASSERT_TRUE(table.Processes().count(pid));
        const TConnectionDict &connections = table.Processes().at(pid)->Connections;
        ASSERT_EQ(connections.size(), 1u) << "the one connection, open";
        const TConnectionInfo &ends = connections.begin()->second->ConnInfo;
        EXPECT_EQ(ends.Protocol, IPPROTO_TCP);
        EXPECT_EQ(IPToStr(ends.Local), OwnNetwork::Host());
        EXPECT_EQ(ends.LocalPort, localPort);
        EXPECT_EQ(IPToStr(ends.Remote), OwnNetwork::Host());
        EXPECT_EQ(ends.RemotePort, m_tcpPort.toUShort());
    }
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
}

// An upload on a connection that then stays open and quiet is booked whole
// while it is quiet: its last flight is not held back until the connection
// speaks again or closes.
TEST_F(RealTrackerTest, AnUploadIsBookedWholeWhileItsConnectionIsQuiet)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("upload"), m_tcpPort});
    ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
    client.write("3000000\n");
    ASSERT_EQ(LineOf(client), QByteArray("0 3000009")) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {0, 3000009}), std::make_pair(uint64_t(0), uint64_t(3000009)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
}

// A socket that connects again after its connection ended: the second
// connection is counted from its own start, not from where the first ended.
TEST_F(RealTrackerTest, ASocketThatConnectsAgainIsBookedForBothConnections)
{
    StartTracker();
    QProcess client;
    const uint32_t pid =
        StartClient(client, {QStringLiteral("reconnect"), m_tcpPort, QStringLiteral("3000000"), QStringLiteral("1000000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("4000000 16"));
    EXPECT_EQ(BookedWhen(pid, {4000000, 16}), std::make_pair(uint64_t(4000000), uint64_t(16)));
}

// A client that shuts its sending side before it reads the answer: its FIN,
// acknowledged while the answer still comes, is no byte of its upload.
TEST_F(RealTrackerTest, AClientThatShutsItsSendingSideFirstIsBookedToTheByte)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("halfclose"), m_tcpPort, QStringLiteral("2000000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("2000000 8"));
    EXPECT_EQ(BookedWhen(pid, {2000000, 8}), std::make_pair(uint64_t(2000000), uint64_t(8)));
}

// An open connection quiet for more than a quarter of an hour, which the
// table's minute purges forgot meanwhile, adds only what it moves when it
// wakes up: what it moved before is not counted again.
TEST_F(RealTrackerTest, AConnectionQuietForAQuarterHourAddsOnlyItsNewBytes)
{
    g_fakeTick = 1000000;
    SetTickSource(&FakeTick);
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    client.write("3000000\n");
    ASSERT_EQ(LineOf(client), QByteArray("3000000 9")) << client.readAllStandardError().toStdString();
    ASSERT_EQ(BookedWhen(pid, {3000000, 9}), std::make_pair(uint64_t(3000000), uint64_t(9)));

    for (int minute = 0; minute < 16; ++minute) {
        g_fakeTick += 60000;
        m_collector->Update();
        TProcessTrackLock table;
        Purge(table.Processes());
    }
    {
        TProcessTrackLock table;
        ASSERT_FALSE(table.Processes().count(pid)) << "the quiet connection is purged";
    }

    client.write("2000\n");
    ASSERT_EQ(LineOf(client), QByteArray("2000 6")) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {2000, 6}), std::make_pair(uint64_t(2000), uint64_t(6)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
}

// A tracker killed in the middle of a download: the socket listing counts
// while it is away, and the tracker started again takes over from what was
// booked. Every byte of the download is booked once.
TEST_F(RealTrackerTest, ATrackerKilledInTheMiddleOfADownloadBooksEveryByteOnce)
{
    g_fakeTick = 1000000;
    SetTickSource(&FakeTick);
    QString reason;
    auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    pid_t tracker = channel->Child();
    m_collector = std::make_unique<TTrackerCollector>(std::move(channel), [&](QString &Reason) {
        auto next = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, Reason);
        if (next)
            tracker = next->Child();
        return next;
    });
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting());

    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    std::pair<uint64_t, uint64_t> moved{0, 0};
    auto exchange = [&](const char *Size) {
        client.write(QByteArray(Size) + '\n');
        const QList<QByteArray> words = LineOf(client).split(' ');
        EXPECT_EQ(words.value(0), QByteArray(Size)) << client.readAllStandardError().toStdString();
        moved.first += words.value(0).toULongLong();
        moved.second += words.value(1).toULongLong();
    };
    exchange("5000000");
    ASSERT_EQ(BookedWhen(pid, moved), moved);

    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update(); // finds it gone
    ASSERT_NE(m_collector->Fallback(), nullptr);
    EXPECT_EQ(BookedWhen(pid, moved), moved) << "what the tracker booked is not booked again";
    exchange("3000000");
    EXPECT_EQ(BookedWhen(pid, moved), moved) << "counted by the socket listing meanwhile";

    // Started again, the tracker counts what is new; the listing counts on
    // the connection open since before, to its close.
    g_fakeTick += TTrackerCollector::kFirstRestartMs;
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting()) << "started again";
    exchange("2000000");
    EXPECT_EQ(BookedWhen(pid, moved), moved);
    QProcess after;
    const uint32_t afterPid = StartClient(after, {QStringLiteral("once"), m_tcpPort, QStringLiteral("70000")});
    ASSERT_TRUE(after.waitForFinished(test::kReadyMs));
    ASSERT_EQ(after.readAllStandardOutput().trimmed(), QByteArray("70000 6"));
    EXPECT_EQ(BookedWhen(afterPid, {70000, 6}), std::make_pair(uint64_t(70000), uint64_t(6)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    // The listing's final counts hold each side's FIN, a byte of the stream
    // that is no payload.
    const auto closed = BookedWhen(pid, {moved.first + 1, moved.second + 1});
    EXPECT_TRUE(closed.first >= moved.first && closed.first <= moved.first + 1 && closed.second >= moved.second
                && closed.second <= moved.second + 1)
        << closed.first << " / " << closed.second << " booked of " << moved.first << " / " << moved.second;
    m_collector.reset(); // before the pid its starter notes
}

// A program of the user's own that connects, moves its data and ends before
// the tracker could look at it is booked to its name, also where /proc hides
// other users' processes (there a process that is gone looks like one that
// is hidden; the user's own are never hidden).
TEST_F(RealTrackerTest, AnOwnClientThatEndsAtOnceIsBookedToItsName)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable())
        GTEST_SKIP() << "needs unshare (util-linux)";
    // The tracker in a mount namespace of its own whose /proc hides other
    // users' processes; its process id noted, so that it can be held while
    // the client runs.
    QTemporaryDir folder;
    const QString wrapper = folder.path() + "/tracker";
    QFile script(wrapper);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho $$ > \"" + QFile::encodeName(folder.path()) + "/pid\"\n"
                 "exec /usr/bin/unshare --mount --propagation private /bin/sh -c "
                 "'mount -t proc -o hidepid=2 proc /proc && exec \"$0\" \"$@\"' " FLOWTALLY_TRACKER_BINARY " \"$@\"\n");
    script.close();
    ASSERT_EQ(chmod(QFile::encodeName(wrapper).constData(), 0755), 0);
    StartTracker(wrapper);
    const pid_t tracker = Slurp(folder.path() + "/pid").toInt();
    ASSERT_GT(tracker, 0);

    ASSERT_EQ(kill(tracker, SIGSTOP), 0);
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("once"), m_tcpPort, QStringLiteral("70000")});
    const bool ended = client.waitForFinished(test::kReadyMs);
    ASSERT_EQ(kill(tracker, SIGCONT), 0);
    ASSERT_TRUE(ended);
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("70000 6"));

    EXPECT_EQ(BookedWhen(pid, {70000, 6}), std::make_pair(uint64_t(70000), uint64_t(6)));
    TProcessTrackLock table;
    const auto it = table.Processes().find(pid);
    ASSERT_NE(it, table.Processes().end());
    EXPECT_TRUE(QFileInfo(it->second->ImagePath).fileName().startsWith(QStringLiteral("python3")))
        << it->second->ImagePath.toStdString();
}

// Another user's flood of datagrams to many addresses fills the machine's
// traffic map and spill map within one poll: the user's own sockets still
// find room of their own (every byte of a socket that talks to three
// addresses is booked), the flooding process's bytes beyond the spill map
// go to its totals by the networks it sent to, and nothing is lost.
TEST_F(RealTrackerTest, AnotherUsersFloodLeavesTheOwnTrafficAndEveryOwnersTotalsBooked)
{
    QString reason;
    auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    ASSERT_TRUE(channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    // The script where the other user may read it.
    QTemporaryDir folder;
    ASSERT_EQ(chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString script = folder.path() + QStringLiteral("/tracker_traffic.py");
    ASSERT_TRUE(QFile::copy(Fixture("tracker_traffic.py"), script));
    constexpr int kAddresses = FT_MAX_FLOWS + FT_MAX_SPILL + 6000;
    QProcess flood;
    flood.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                "--clear-groups /usr/bin/python3 \"$1\" spray %1 1").arg(kAddresses),
                 m_cgroup.Path, script});
    ASSERT_TRUE(flood.waitForStarted(test::kReadyMs));
    const uint32_t flooder = uint32_t(flood.processId());
    ASSERT_TRUE(flood.waitForFinished(test::kReadyMs)) << flood.readAllStandardError().toStdString();
    ASSERT_EQ(flood.exitCode(), 0) << flood.readAllStandardError().toStdString();
    QProcess own;
    const uint32_t pid = StartClient(own, {QStringLiteral("spray"), QStringLiteral("3"), QStringLiteral("1000")});
    ASSERT_TRUE(own.waitForFinished(test::kReadyMs));
    ASSERT_EQ(own.exitCode(), 0) << own.readAllStandardError().toStdString();

    std::map<uint32_t, uint64_t> sent;
    uint64_t lost = 0, unaddressed = 0;
    test::PollUntil(
        [&] {
            TTrackerAnswer answer;
            if (!channel->Poll(answer, reason))
                return true;
            for (const TFlowRecord &r : answer.Flows) {
                sent[r.Pid] += r.Out;
                unaddressed += (r.Flags & FlowAddressed) ? 0 : 1;
            }
            for (const TLoss &loss : answer.Losses)
                lost += loss.Bytes;
            return sent[pid] >= 3000 && sent[flooder] >= uint64_t(kAddresses);
        },
        test::kReadyMs, 100);
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    EXPECT_EQ(sent[pid], 3000u);
    EXPECT_EQ(sent[flooder], uint64_t(kAddresses));
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(unaddressed, 0u) << "records the program cannot judge by their ends";
}

// A socket made on a thread of its own name (as browsers name their network
// thread) belongs to the process: booked to the program's file and command
// name, never to a row named after the thread, even when the process has
// ended before the tracker looks at it.
TEST_F(RealTrackerTest, ASocketMadeOnANamedThreadIsBookedToItsProgram)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("thread"), m_tcpPort, QStringLiteral("80000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("80000 6"));
    EXPECT_EQ(BookedWhen(pid, {80000, 6}), std::make_pair(uint64_t(80000), uint64_t(6)));
    TProcessTrackLock table;
    const auto it = table.Processes().find(pid);
    ASSERT_NE(it, table.Processes().end());
    EXPECT_TRUE(QFileInfo(it->second->ImagePath).fileName().startsWith(QStringLiteral("python3")))
        << it->second->ImagePath.toStdString();
    for (const auto &[key, process] : table.Processes())
        EXPECT_FALSE(process->ImagePath.contains(QStringLiteral("Socket Thread"))) << process->ImagePath.toStdString();
}

// ---------------------------------------------------------------------------
// The "install" switch and an ordinary user after it. The scenario runs in a
// mount namespace of its own with a copy of /etc (the group tools write
// there) and installs into a temporary folder: the machine is not changed.

QString Env(const char *Name)
{
    return qEnvironmentVariable(Name);
}

QString Slurp(const QString &Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

TEST(TrackerInstallTest, AGroupMemberCountsWithTheTrackersCapabilitiesOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (CI runs as root)";
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable() || !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs unshare and setpriv (util-linux)";
    Cgroup cgroup;
    if (!cgroup.Error().isEmpty())
        GTEST_SKIP() << cgroup.Error().toStdString();
    OwnNetwork network;
    ASSERT_TRUE(network.Error().isEmpty()) << network.Error().toStdString();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    chmod(QFile::encodeName(work.path()).constData(), 0755);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_WORK"), work.path());
    env.insert(QStringLiteral("FT_TEST_CGROUP"), cgroup.Path);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("/usr/bin/unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                 QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=TrackerInstallTest.DISABLED_InstallUseAndRemoveInAPrivateEtc")});
    ASSERT_TRUE(child.waitForFinished(3 * test::kReadyMs)) << "the scenario did not end";
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_TRUE(child.exitCode() == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test."))) << output.toStdString();
    // Nothing of the machine changed.
    EXPECT_FALSE(Slurp(QStringLiteral("/etc/group")).contains(QStringLiteral("flowtally-test:")));
}

// Root, in its own mount namespace: /etc is a copy from here on.
TEST(TrackerInstallTest, DISABLED_InstallUseAndRemoveInAPrivateEtc)
{
    const QString work = Env("FT_TEST_WORK");
    const QString cgroup = Env("FT_TEST_CGROUP");
    ASSERT_FALSE(work.isEmpty());
    QString output;
    ASSERT_TRUE(test::RunTool(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("/etc"), work + "/etc"}, &output))
        << output.toStdString();
    ASSERT_EQ(mount(QFile::encodeName(work + "/etc").constData(), "/etc", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

    TTrackerInstall install;
    install.Source = QStringLiteral(FLOWTALLY_TRACKER_BINARY);
    install.Folder = work + "/libexec";
    install.Group = QStringLiteral("flowtally-test");
    install.User = QStringLiteral("nobody");
    QString message;
    ASSERT_EQ(InstallTracker(install, message), 0) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("nobody"))) << message.toStdString();
    const QString tracker = install.Folder + "/flowtally-tracker";
    struct stat st{};
    ASSERT_EQ(stat(QFile::encodeName(tracker).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    cap_t caps = cap_get_file(QFile::encodeName(tracker).constData());
    ASSERT_NE(caps, nullptr);
    char *text = cap_to_text(caps, nullptr);
    EXPECT_STREQ(text, "cap_net_admin,cap_perfmon,cap_bpf=p");
    cap_free(text);
    cap_free(caps);
    // Again: nothing to do, and it says so.
    ASSERT_EQ(InstallTracker(install, message), 0) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("already"))) << message.toStdString();

    // The user's own cgroup (a delegated one): the tracker counts there only.
    ASSERT_EQ(chown(QFile::encodeName(cgroup).constData(), 65534, 65534), 0);
    QDir(work).mkdir(QStringLiteral("shared"));
    chmod(QFile::encodeName(work + "/shared").constData(), 0777);

    // The traffic server, outside the cgroup.
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("serve"), work + "/shared/ports"});
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(work + "/shared/ports"); }));
    const QStringList ports = Slurp(work + "/shared/ports").split(QLatin1Char(' '));

    // The ordinary user's program, in the cgroup.
    QProcess user;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_TRACKER"), tracker);
    env.insert(QStringLiteral("FT_TEST_TCP"), ports.value(0));
    env.insert(QStringLiteral("FT_TEST_UDP"), ports.value(1));
    env.insert(QStringLiteral("FT_TEST_SHARED"), work + "/shared");
    env.insert(QStringLiteral("HOME"), work + "/shared");
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    user.setProcessEnvironment(env);
    user.setProcessChannelMode(QProcess::MergedChannels);
    user.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"),
                QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv --reuid=nobody --regid=nogroup "
                               "--init-groups --inh-caps=-all \"$@\""),
                cgroup, QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
                QStringLiteral("--gtest_filter=TrackerInstallTest.DISABLED_AsTheOrdinaryUser")});
    // Once it counts, a root service's download in the same cgroup.
    ASSERT_TRUE(test::PollUntil([&] {
        return QFileInfo::exists(work + "/shared/counting") || user.waitForFinished(10);
    }) && QFileInfo::exists(work + "/shared/counting"))
        << user.readAll().toStdString();
    QProcess service;
    StartInCgroup(service, cgroup, {QStringLiteral("client"), ports.value(0), ports.value(1)});
    ASSERT_TRUE(service.waitForStarted(test::kReadyMs));
    const qint64 servicePid = service.processId();
    ASSERT_TRUE(service.waitForFinished(test::kReadyMs));
    QFile done(work + "/shared/service.part");
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
    done.write(QByteArray::number(servicePid) + ' ' + service.readAllStandardOutput().trimmed());
    done.close();
    ASSERT_TRUE(QFile::rename(work + "/shared/service.part", work + "/shared/service"));
    ASSERT_TRUE(user.waitForFinished(2 * test::kReadyMs));
    output = QString::fromLocal8Bit(user.readAll());
    EXPECT_TRUE(user.exitCode() == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test."))) << output.toStdString();
    server.closeWriteChannel();
    server.kill();
    server.waitForFinished();

    ASSERT_EQ(UninstallTracker(install, message), 0) << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tracker));
    EXPECT_FALSE(Slurp(QStringLiteral("/etc/group")).contains(QStringLiteral("flowtally-test:")));
    ASSERT_EQ(UninstallTracker(install, message), 0) << message.toStdString();
}

// As nobody, a member of the group, with no capability of its own.
TEST(TrackerInstallTest, DISABLED_AsTheOrdinaryUser)
{
    ASSERT_NE(geteuid(), 0u);
    const QString shared = Env("FT_TEST_SHARED");
    ProcessTrack().Clear();
    CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
    QString reason;
    // The cgroup this process is in, which the user owns.
    const QString own = Slurp(QStringLiteral("/proc/self/cgroup")).section(QLatin1String("0::"), 1).section(QLatin1Char('\n'), 0, 0);
    QString root;
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    ASSERT_TRUE(mounts.open(QIODevice::ReadOnly));
    for (const QByteArray &line : mounts.readAll().split('\n'))
        if (line.contains(" - cgroup2 "))
            root = QString::fromLocal8Bit(line.split(' ').value(4));
    auto channel = TTrackerChannel::Start(Env("FT_TEST_TRACKER"), root + own, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    const pid_t tracker = channel->Child();
    TTrackerCollector collector(std::move(channel));
    collector.Update();
    ASSERT_TRUE(collector.Counting()) << "the tracker did not start as an ordinary user";
    // Once it counts, the tracker holds no capability, effective or permitted.
    const QStringList status = Slurp(QStringLiteral("/proc/%1/status").arg(tracker)).split(QLatin1Char('\n'));
    for (const QString field : {QStringLiteral("CapEff:"), QStringLiteral("CapPrm:")}) {
        const QStringList line = status.filter(QRegularExpression(QLatin1Char('^') + field));
        ASSERT_EQ(line.size(), 1) << field.toStdString();
        EXPECT_EQ(line[0].section(QLatin1Char(':'), 1).trimmed(), QStringLiteral("0000000000000000")) << field.toStdString();
    }

    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("client"), Env("FT_TEST_TCP"), Env("FT_TEST_UDP")});
    ASSERT_TRUE(client.waitForStarted(test::kReadyMs));
    const uint32_t clientPid = uint32_t(client.processId());
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    const QStringList moved = QString::fromLatin1(client.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
    QFile counting(shared + "/counting");
    ASSERT_TRUE(counting.open(QIODevice::WriteOnly));
    counting.close();
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared + "/service"); }));
    const QStringList service = Slurp(shared + "/service").split(QLatin1Char(' '));

    auto booked = [&](uint32_t Pid) {
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        std::pair<uint64_t, uint64_t> b{0, 0};
        if (it != table.Processes().end())
            it->second->GetIntervalTraffic(b.first, b.second);
        return b;
    };
    const std::pair<uint64_t, uint64_t> own_expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    const std::pair<uint64_t, uint64_t> root_expected{service.value(1).toULongLong(), service.value(2).toULongLong()};
    const uint32_t rootPid = service.value(0).toUInt();
    test::PollUntil(
        [&] {
            collector.Update();
            return booked(clientPid) == own_expected && booked(rootPid) == root_expected;
        },
        test::kReadyMs, 100);
    EXPECT_EQ(booked(clientPid), own_expected);
    // Another user's program: booked to it, by what /proc shows the user
    // (the command line, not the executable's link).
    EXPECT_EQ(booked(rootPid), root_expected);
    TProcessTrackLock table;
    const auto it = table.Processes().find(rootPid);
    ASSERT_NE(it, table.Processes().end());
    EXPECT_TRUE(it->second->DisplayName.startsWith(QStringLiteral("python3"))) << it->second->DisplayName.toStdString();
}

// Two copies of a program whose file names are not valid UTF-8 and differ
// only in those bytes: each download is booked whole, to a program named by
// its bytes shown as escapes, and the two stay two programs.
TEST_F(RealTrackerTest, ProgramsNamedInBytesThatAreNotUtf8AreBookedApart)
{
    StartTracker();
    QTemporaryDir folder;
    const std::string python = QFile::encodeName(QFileInfo(QStringLiteral("/usr/bin/python3")).canonicalFilePath()).toStdString();
    const struct
    {
        const char *Bytes; // of the file name, and as printf writes them
        const char *Printf;
        QString Shown;
        uint64_t Size;
    } Copies[] = {
        {"\xff\xfe", "\\377\\376", QStringLiteral("dl-\\xFF\\xFE-x"), 9000000},
        {"\xfe\xff", "\\376\\377", QStringLiteral("dl-\\xFE\\xFF-x"), 3000000},
    };
    for (const auto &C : Copies) {
        SCOPED_TRACE(C.Shown.toStdString());
        const std::string copy = QFile::encodeName(folder.path()).toStdString() + "/dl-" + C.Bytes + "-x";
        // Removed here: the folder's own clean-up goes by text names.
        const std::unique_ptr<const std::string, void (*)(const std::string *)> removed(&copy, [](const std::string *Path) {
            std::error_code ignored;
            std::filesystem::remove(*Path, ignored);
        });
        std::error_code error;
        ASSERT_TRUE(std::filesystem::copy_file(python, copy, error)) << error.message();
        // The name cannot pass through the process's arguments (they are
        // text): the shell writes its bytes.
        QProcess client;
        client.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec \"$1/dl-$(printf \"$2\")-x\" \"$3\" held \"$4\" \"$5\""),
                      m_cgroup.Path, folder.path(), QLatin1String(C.Printf), Fixture("tracker_traffic.py"), m_tcpPort,
                      QString::number(C.Size)});
        ASSERT_TRUE(client.waitForStarted(test::kReadyMs));
        const uint32_t pid = uint32_t(client.processId());
        ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
        client.write("go\n");
        client.closeWriteChannel();
        ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
        const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
        ASSERT_EQ(expected.first, C.Size);
        EXPECT_EQ(BookedWhen(pid, expected), expected);
        EXPECT_EQ(BookedToProgram(C.Shown), expected) << "booked to this copy alone";
        TProcessTrackLock table;
        const auto it = table.Processes().find(pid);
        ASSERT_NE(it, table.Processes().end());
        EXPECT_EQ(it->second->ImagePath, folder.path() + QStringLiteral("/") + C.Shown);
        EXPECT_EQ(it->second->DisplayName, C.Shown);
    }
}

// A worker thread of the program's kind (the Applications device's) that
// runs one collector poll.
class PollThread : public TThread
{
public:
    explicit PollThread(TTrackerCollector &Collector) : TThread(true), m_collector(Collector) {}
    ~PollThread() override
    {
        Terminate();
        WaitFor();
    }
    // Whether the thread sleeps in a wait for a descriptor (the tracker's
    // answer): read from the kernel's record of its current system call.
    bool Waiting() const
    {
        const pid_t tid = m_tid.load();
        if (tid <= 0)
            return false;
        const QByteArray call = Slurp(QStringLiteral("/proc/self/task/%1/syscall").arg(tid)).toLatin1();
        const long number = call.left(call.indexOf(' ')).toLong();
#ifdef SYS_poll
        if (number == SYS_poll)
            return true;
#endif
        return number == SYS_ppoll;
    }

protected:
    void Execute() override
    {
        m_tid = pid_t(syscall(SYS_gettid));
        m_collector.Update();
    }

private:
    TTrackerCollector &m_collector;
    std::atomic<pid_t> m_tid{0};
};

// A tracker that does not answer (stopped by a signal here: a hung one
// alike) holds up neither its collector's thread nor the program's stop:
// stopping the thread ends the wait at once, the tracker is not taken for
// failed (no listing collector takes over), and the collector's end kills
// the tracker that does not end by itself.
TEST_F(RealTrackerTest, AStopEndsTheWaitForATrackerThatDoesNotAnswer)
{
    const struct
    {
        const char *Name;
        bool Counting; // stopped once it counts, else as it starts
    } Cases[] = {{"waiting for it to count", false}, {"waiting for an answer", true}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        QString reason;
        auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
        ASSERT_TRUE(channel) << reason.toStdString();
        const pid_t tracker = channel->Child();
        ASSERT_GT(tracker, 0);
        m_collector = std::make_unique<TTrackerCollector>(std::move(channel));
        if (C.Counting) {
            m_collector->Update();
            ASSERT_TRUE(m_collector->Counting());
        }
        ASSERT_EQ(kill(tracker, SIGSTOP), 0);
        {
            PollThread poll(*m_collector);
            poll.Start();
            ASSERT_TRUE(test::PollUntil([&] { return poll.Waiting(); })) << "the poll never waited on the tracker";
            poll.Terminate();
            ASSERT_TRUE(poll.wait(test::kReadyMs));
        }
        EXPECT_EQ(m_collector->Fallback(), nullptr) << "a stop taken for a tracker that failed";
        m_collector.reset();
        const int gone = kill(tracker, 0) == 0 ? 0 : errno;
        EXPECT_EQ(gone, ESRCH) << "the tracker is left behind";
    }
}

// One UDP socket that sends to two remote addresses, one of them counted and
// the other in the custom range with the socket's own address: each
// datagram is judged by its own ends, whichever address the socket's first
// datagram went to.
TEST_F(RealTrackerTest, AUdpSocketsDatagramsAreJudgedEachByItsOwnRemoteAddress)
{
    StartTracker();
    // The server's address talking to itself stays in the range; the
    // second address is outside.
    const QString inRange = OwnNetwork::Host(), outside = OwnNetwork::Host2();
    CustomRanges().Parse(inRange + QStringLiteral("/32"), false);
    const struct
    {
        QString First, Second;
    } Cases[] = {{outside, inRange}, {inRange, outside}};
    for (const auto &C : Cases) {
        SCOPED_TRACE("first to " + C.First.toStdString());
        QProcess client;
        const uint32_t pid =
            StartClient(client, {QStringLiteral("twoends"), m_udpPort, C.First, C.Second, QStringLiteral("20")});
        ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
        ASSERT_EQ(moved.size(), 4);
        // In and out of the first address, then of the second.
        const bool firstCounted = C.First == outside;
        const std::pair<uint64_t, uint64_t> expected{moved.value(firstCounted ? 0 : 2).toULongLong(),
                                                     moved.value(firstCounted ? 1 : 3).toULongLong()};
        const std::pair<uint64_t, uint64_t> other{moved.value(firstCounted ? 2 : 0).toULongLong(),
                                                  moved.value(firstCounted ? 3 : 1).toULongLong()};
        ASSERT_EQ(expected, std::make_pair(uint64_t(0), uint64_t(firstCounted ? 20000 : 6000)));
        ASSERT_EQ(other, std::make_pair(uint64_t(firstCounted ? 6000 : 20000), uint64_t(firstCounted ? 6000 : 20000)))
            << "the echoes of " << inRange.toStdString();
        EXPECT_EQ(BookedWhen(pid, expected), expected);
    }
}

} // namespace
