// Per-application tracking over the tracker: its book of sockets, the
// conversation with it (checked on the program's side) and the collector's
// bookings.
#include "Readiness.h"
#include "RealTracker.h"
#include "RunTool.h"
#include "engine/Core.Common.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/NetUtil.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.Flows.h"
#include "tracker/Tracker.Memory.h"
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
#include <malloc.h>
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
#include <cstdlib>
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

TEST(TrackerSeatsTest, BooksWhatMovedSinceTheLastReadAndAFinalSeatsLastBytes)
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
    // A TCP connection's seat is taken at its establishment: its first
    // record holds its first bytes. A UDP socket's counts are no stream's.
    EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed | FlowFirst));
    EXPECT_EQ(got[1].Flags, uint32_t(FlowAddressed));
    EXPECT_EQ(std::string(got[0].Comm), "curl");
    EXPECT_EQ(got[0].Remote[0], 0x0100000au);
    EXPECT_EQ(std::make_pair(got[1].In, got[1].Out), std::make_pair(uint64_t(0), uint64_t(64)));

    // Nothing moved: no record. Then only what moved since.
    EXPECT_EQ(read(), 0u);
    seats[1].in = 7000;
    ASSERT_EQ(read(), 1u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(2000), uint64_t(0)));
    EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed));

    // The connection closes while the process holds the socket: one closing
    // record, with its last bytes; a datagram that was on its way when the
    // UDP socket was released is taken at the next read. The reader writes
    // nothing: the kernel's clock frees the seats later.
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
    EXPECT_EQ(seats[1].cookie, 101u);
    EXPECT_EQ(seats[2].cookie, 102u);
    EXPECT_EQ(read(), 0u);
    seats[1].cookie = seats[2].cookie = 0;
    EXPECT_EQ(read(), 0u);

    // A seat taken anew counts from its new socket's start, once it moves.
    open(1, 201, IPPROTO_TCP, 0);
    EXPECT_EQ(read(), 0u);
    seats[1].in = 50;
    ASSERT_EQ(read(), 1u);
    EXPECT_EQ(got[0].Cookie, 201u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(50), uint64_t(0)));
    EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed | FlowFirst));

    // Told the traffic maps' generations read so far, a reader tells a
    // seat's close once the generation of the turn it saw the close in has
    // been read (the socket's records there go first), and what came with
    // the close at once: a seat the kernel frees before the close is told
    // loses none of its bytes.
    {
        TSeatReader holding(seats.size());
        uint64_t settled = 7;
        const auto readHolding = [&] {
            got.clear();
            holding.Read(seats.data(), [&](const TFlowRecord &r, uint32_t) {
                if (r.Cookie == 302 || r.Cookie == 303)
                    got.push_back(r);
            }, &settled);
            holding.Tag(settled);
            return got.size();
        };
        open(2, 302, IPPROTO_UDP, 0);
        seats[2].out = 100;
        ASSERT_EQ(readHolding(), 1u);
        seats[2].out = 150;
        seats[2].final_tick = 6;
        seats[2].flags |= FT_FLOW_CLOSED | FT_SEAT_FINAL;
        ASSERT_EQ(readHolding(), 1u) << "seen in turn 7";
        EXPECT_EQ(got[0].Out, 50u);
        EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed)) << "the close waits";
        EXPECT_EQ(readHolding(), 0u) << "its generation not read yet";
        // The kernel keeps the seat while its close waits.
        EXPECT_EQ(holding.HeldFrom(), 6u);
        settled = 8;
        ASSERT_EQ(readHolding(), 1u);
        EXPECT_EQ(got[0].Out, 0u);
        EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed | FlowClosed));
        EXPECT_EQ(holding.HeldFrom(), ~0ull);
        EXPECT_EQ(readHolding(), 0u);
        seats[2].cookie = 0;

        // One datagram and the close, then the seat freed and taken again
        // before the close could be told.
        open(3, 303, IPPROTO_UDP, 0);
        seats[3].out = 70;
        seats[3].flags |= FT_FLOW_CLOSED | FT_SEAT_FINAL;
        ASSERT_EQ(readHolding(), 1u);
        EXPECT_EQ(got[0].Out, 70u);
        open(3, 304, IPPROTO_UDP, 0);
        EXPECT_EQ(readHolding(), 0u);
        seats[3].cookie = 0;
    }

    // A reader that starts while the seats count books what moves from its
    // start, never a connection's first bytes.
    TSeatReader joined(seats.size());
    joined.Prime(seats.data());
    seats[1].in = 80;
    got.clear();
    ASSERT_EQ(joined.Read(seats.data(), [&](const TFlowRecord &r, uint32_t) { got.push_back(r); }), 1u);
    EXPECT_EQ(std::make_pair(got[0].In, got[0].Out), std::make_pair(uint64_t(30), uint64_t(0)));
    EXPECT_EQ(got[0].Flags, uint32_t(FlowAddressed));
}

// What waits for the program's next answer stays within its bound, as the
// kernel keeps its maps: a socket's record beyond it is folded into its
// owner's by the ends, then by the remote network, bytes and all; what
// finds no room there either is lost.
TEST(TrackerWaitingTest, RecordsBeyondTheBoundAreFoldedIntoTheirOwnersAndOnlyThenLost)
{
    TWaitingRecords waiting(2, 2);
    const auto record = [](uint64_t Cookie, uint32_t Pid, const char *Remote, uint64_t In) {
        TFlowRecord r{};
        r.Cookie = Cookie;
        r.In = In;
        r.Pid = Pid;
        r.Flags = FlowAddressed | FlowClosed;
        r.Protocol = IPPROTO_TCP;
        r.Family = 2;
        r.LocalPort = uint16_t(40000 + Cookie);
        r.RemotePort = 443;
        inet_pton(AF_INET, Remote, &r.Remote[0]);
        std::memcpy(r.Comm, "curl", 5);
        return r;
    };
    EXPECT_TRUE(waiting.Add(record(1, 40, "192.0.2.7", 10), false));
    EXPECT_TRUE(waiting.Add(record(2, 40, "192.0.2.7", 20), false));
    // Full of sockets: an owner's connections to one address become one
    // record, the kernel's own owner records merged alike.
    EXPECT_TRUE(waiting.Add(record(3, 40, "192.0.2.7", 30), false));
    EXPECT_TRUE(waiting.Add(record(4, 40, "192.0.2.7", 40), false));
    EXPECT_TRUE(waiting.Add(record(5, 41, "192.0.2.7", 50), false));
    EXPECT_TRUE(waiting.Add(record(0, 41, "192.0.2.7", 5), true));
    // Full of owners by their ends: by the remote network.
    EXPECT_TRUE(waiting.Add(record(6, 40, "198.51.100.1", 60), false));
    EXPECT_TRUE(waiting.Add(record(7, 40, "198.51.100.9", 6), false));
    EXPECT_TRUE(waiting.Add(record(8, 43, "192.0.2.7", 80), false));
    EXPECT_FALSE(waiting.Add(record(9, 44, "192.0.2.7", 90), false));
    EXPECT_EQ(waiting.Sockets(), 2u);
    EXPECT_EQ(waiting.Owners(), 4u);

    std::vector<TFlowRecord> out;
    const auto take = [&](size_t &Sockets, size_t &Owners) {
        out.clear();
        waiting.ForEach(Sockets, Owners, [&](const TFlowRecord &r) { out.push_back(r); });
        waiting.Drop(Sockets, Owners);
    };
    size_t sockets = 1, owners = 1;
    take(sockets, owners);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::make_pair(sockets, owners), std::make_pair(size_t(0), size_t(0)));
    EXPECT_EQ(out[0].Cookie, 1u);
    EXPECT_EQ(out[1].Cookie, 0u);
    EXPECT_EQ(out[1].Pid, 40u);
    EXPECT_EQ(out[1].In, 70u);
    EXPECT_EQ(out[1].Flags, uint32_t(FlowSpilled | FlowAddressed));
    EXPECT_EQ(out[1].LocalPort, 0u);
    // What stays is found again by its owner after the take.
    EXPECT_TRUE(waiting.Add(record(10, 41, "192.0.2.7", 1), true));
    sockets = owners = 10;
    take(sockets, owners);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::make_pair(sockets, owners), std::make_pair(size_t(9), size_t(7)));
    EXPECT_EQ(out[0].Cookie, 2u);
    EXPECT_EQ(std::make_pair(out[1].Pid, out[1].In), std::make_pair(41u, uint64_t(56)));
    char network[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &out[2].Remote[0], network, sizeof(network));
    EXPECT_EQ(std::make_tuple(out[2].Pid, out[2].In, std::string(network)), std::make_tuple(40u, uint64_t(66), std::string("198.51.100.0")));
    EXPECT_EQ(std::make_pair(out[3].Pid, out[3].In), std::make_pair(43u, uint64_t(80)));
}

// A burst's records are sent in one answer while a few stay: the room they
// took goes back, and what stays is still found by its owner.
TEST(TrackerWaitingTest, ABurstsRoomGoesBackOnceSentWhileRecordsStay)
{
    TWaitingRecords waiting(65536, 8192);
    const auto record = [](uint64_t Cookie, uint32_t Pid, uint64_t In) {
        TFlowRecord r{};
        r.Cookie = Cookie;
        r.In = In;
        r.Pid = Pid;
        r.Flags = FlowAddressed | FlowClosed;
        r.Protocol = IPPROTO_UDP;
        r.Family = 2;
        std::memcpy(r.Comm, "flood", 6);
        return r;
    };
    for (uint64_t cookie = 1; cookie <= 40000; ++cookie)
        ASSERT_TRUE(waiting.Add(record(cookie, 7, 1), false));
    for (uint32_t pid = 1; pid <= 3000; ++pid)
        ASSERT_TRUE(waiting.Add(record(0, pid, 2), true));
    ASSERT_GE(waiting.Room(), size_t(43000));

    size_t sockets = 39900, owners = 2950;
    waiting.Drop(sockets, owners);
    EXPECT_EQ(std::make_pair(waiting.Sockets(), waiting.Owners()), std::make_pair(size_t(100), size_t(50)));
    EXPECT_LT(waiting.Room(), size_t(4096));
    // The owners that stay take their own records' bytes; a new one is added.
    EXPECT_TRUE(waiting.Add(record(0, 2990, 5), true));
    EXPECT_TRUE(waiting.Add(record(0, 3001, 5), true));
    std::vector<TFlowRecord> out;
    waiting.ForEach(100, 51, [&](const TFlowRecord &r) { out.push_back(r); });
    ASSERT_EQ(out.size(), 151u);
    EXPECT_EQ(std::make_pair(out.front().Cookie, out[99].Cookie), std::make_pair(uint64_t(39901), uint64_t(40000)));
    EXPECT_EQ(std::make_pair(out[100].Pid, out[139].Pid), std::make_pair(2951u, 2990u));
    EXPECT_EQ(out[139].In, 7u);
    EXPECT_EQ(std::make_pair(out[150].Pid, out[150].In), std::make_pair(3001u, uint64_t(5)));
}

// Buffers of a burst go back to the system once freed, however large a
// buffer was freed before (glibc would keep the later ones in its heap), and
// so does the heap's free top. Run in a process of its own: the settings
// hold for the whole process.
TEST(TrackerMemoryTest, FreedBuffersGoBackWhateverWasFreedBefore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static void *volatile held;
            if (!KeepMemoryReturnable())
                std::_Exit(2);
            constexpr size_t kMb = 1024 * 1024;
            held = std::malloc(8 * kMb);
            std::memset(held, 1, 8 * kMb);
            std::free(held);
            // A buffer smaller than the one freed: in a mapping of its own.
            const size_t mapped = mallinfo2().hblkhd;
            held = std::malloc(2 * kMb);
            std::memset(held, 1, 2 * kMb);
            const bool ownMapping = mallinfo2().hblkhd >= mapped + 2 * kMb;
            std::free(held);
            const bool unmapped = mallinfo2().hblkhd == mapped;
            // Small pieces in the heap, freed: its top goes back.
            const size_t freeBefore = mallinfo2().fordblks;
            std::vector<void *> pieces(8192);
            for (void *&piece : pieces) {
                piece = std::malloc(512);
                std::memset(piece, 1, 512);
            }
            held = pieces.data();
            for (void *piece : pieces)
                std::free(piece);
            const bool trimmed = mallinfo2().fordblks < freeBefore + kMb / 2;
            std::_Exit(ownMapping && unmapped && trimmed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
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

// A TCP connection is judged by its ends; every datagram of a UDP socket
// counts, to the local network and over loopback too.
TEST_F(TrackerCollectorTest, BooksEveryProtocolWholeAndJudgesTcpByItsEnds)
{
    TTrackerAnswer answer;
    answer.Processes.push_back({10, {1000, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), "curl"}});
    // Another user's program the user may see only by its name.
    answer.Processes.push_back({11, {0, QString(), QStringLiteral("backupd"), "backupd"}});
    answer.Flows = {
        Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 3000, 100), // counted
        Flow(2, 10, IPPROTO_TCP, "10.0.0.2", "10.0.0.9", 5000, 100),    // both ends local
        Flow(3, 10, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 700, 800),  // a datagram to the world
        Flow(3, 10, IPPROTO_UDP, "10.0.0.2", "10.0.0.9", 70, 80),       // the same socket, to the LAN: counted
        Flow(6, 10, IPPROTO_UDP, "127.0.0.1", "127.0.0.1", 9, 9),       // a socket on loopback: counted
        Flow(4, 11, IPPROTO_TCP, "10.0.0.2", "198.51.100.7", 40, 4),
        Flow(5, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 1, 1, FlowAddressed | FlowClosed), // short, whole
    };
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(3780), uint64_t(990)));
    EXPECT_EQ(PathOf(10), QStringLiteral("/usr/bin/curl"));
    EXPECT_EQ(Booked(11), std::make_pair(uint64_t(40), uint64_t(4)));
    EXPECT_EQ(PathOf(11), QStringLiteral("backupd"));

    // What came since adds; a socket the process released goes to its
    // closed sockets with what it had, and its late bytes follow it there.
    answer.Processes.clear();
    answer.Flows = {Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 500, 0)};
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10).first, 4280u);
    answer.Flows = {Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 0, 0, FlowAddressed | FlowClosed),
                    Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 0, 7, FlowAddressed | FlowClosed)};
    m_collector->Take(answer);
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(4280), uint64_t(997)));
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
    EXPECT_EQ(curlIn, 4280u) << "with a late closing byte of curl's socket";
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
        {"127.0.0.1", "127.0.0.1", true}, // loopback lies outside the ranges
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

// A record of a process the program has no name for (the tracker sent its
// name in an earlier answer, which went with the rows of processes that
// came and went): booked under the command name the kernel gave it, never
// dropped without a word.
TEST_F(TrackerCollectorTest, ARecordOfAProcessWhoseNameWentIsBookedUnderItsCommandName)
{
    TTrackerAnswer answer;
    answer.Flows = {Flow(1, 30, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 0, 1024, FlowAddressed, "bash"),
                    Flow(1, 30, IPPROTO_UDP, "10.0.0.2", "203.0.113.5", 0, 0, FlowAddressed | FlowClosed, "bash")};
    m_collector->Take(answer);
    EXPECT_EQ(Booked(30), std::make_pair(uint64_t(0), uint64_t(1024)));
    EXPECT_EQ(PathOf(30), QStringLiteral("bash"));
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

// A socket listing whose sockets the test sets: each is owned by the process
// its inode names.
class ListedSockets : public TNetFilterApi
{
public:
    explicit ListedSockets(const TSocketList &Sockets) : m_sockets(Sockets) {}
    int Probe() override { return 0; }
    int Init() override { return 0; }
    void Free() override {}
    bool GetSockets(TSocketList &Sockets) override
    {
        Sockets.insert(Sockets.end(), m_sockets.begin(), m_sockets.end());
        return true;
    }
    void GetClosedSockets(TSocketList &) override {}
    void FindOwners(const std::unordered_set<uint32_t> &Inodes, const std::vector<uint32_t> &,
                    TSocketOwners &Owners) override
    {
        for (const uint32_t inode : Inodes)
            Owners.emplace(inode, inode);
    }
    bool GetProcessImagePath(uint32_t, QString &) override { return false; }

private:
    const TSocketList &m_sockets;
};

// A listing that stands in for the tracker takes each connection over: one
// the tracker counted from its first bytes on from what was booked of it
// (what the tracker had counted and not told is booked at its first
// reading), any other from that reading, so that nothing is booked twice.
TEST_F(TrackerCollectorTest, AListingThatStandsInCountsOnFromWhatWasBookedOfAConnectionCountedWhole)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    const uint32_t first = FlowAddressed | FlowFirst;
    const uint32_t spilled = FlowAddressed | FlowSpilled;
    TTrackerAnswer answer;
    answer.Processes = {{10, {1000, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), "curl"}},
                        {20, {1000, QStringLiteral("/usr/bin/python3"), QStringLiteral("python3"), "python3"}}};
    // Forgotten while quiet, and counted again from a later record.
    answer.Flows = {Flow(5, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 100, 10, first)};
    m_collector->Take(answer);
    g_manualTick += 60000;
    {
        TProcessTrackLock table;
        Purge(table.Processes());
        ASSERT_TRUE(table.Processes().empty());
    }
    answer.Flows = {
        Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 5000, 300, first), // its first bytes
        Flow(2, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 4000, 40),         // open before the tracker
        Flow(3, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 100, 5000, first), // sent, not yet acknowledged
        Flow(4, 20, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 700, 70, first),
        Flow(5, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 50, 5),
    };
    m_collector->Take(answer);
    answer.Processes.clear();
    answer.Flows = {Flow(1, 10, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 2000, 0),
                    // Bytes of the owner's connections that found the traffic map full.
                    Flow(0, 20, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 300, 30, spilled)};
    m_collector->Take(answer);
    ASSERT_EQ(Booked(10), std::make_pair(uint64_t(11150), uint64_t(5345)));
    ASSERT_EQ(Booked(20), std::make_pair(uint64_t(1000), uint64_t(100)));

    // The tracker is gone; the sockets' own counters as the listing reads
    // them (payload, as the tracker counts).
    TSocketList sockets;
    const auto listed = [&](uint64_t Cookie, uint32_t Pid, uint64_t In, uint64_t Out) {
        const TFlowRecord r = Flow(Cookie, Pid, IPPROTO_TCP, "10.0.0.2", "203.0.113.5", 0, 0);
        TSocketInfo s;
        s.Cookie = Cookie;
        s.Inode = Pid;
        s.Protocol = IPPROTO_TCP;
        s.State = 1;
        s.Local = SocketAddress(AF_INET, r.Local);
        s.Remote = SocketAddress(AF_INET, r.Remote);
        s.LocalPort = r.LocalPort;
        s.RemotePort = r.RemotePort;
        s.BytesIn = In;
        s.BytesOut = Out;
        sockets.push_back(s);
    };
    listed(1, 10, 9000, 300);   // 2000 in since the tracker's last answer
    listed(2, 10, 90000, 941);  // counted from this reading
    listed(3, 10, 100, 3001);   // its first bytes acknowledged, not yet its last
    listed(4, 20, 1200, 171);   // its owner's bytes spilled: counted from this reading
    listed(5, 10, 60000, 6000); // counted from this reading
    TPlatformProcessCollector listing(std::make_unique<ListedSockets>(sockets),
                                      TPlatformProcessCollector::TTable::Borrowed);
    listing.Update();
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(13150), uint64_t(5345)));
    EXPECT_EQ(Booked(20), std::make_pair(uint64_t(1000), uint64_t(100)));

    // What each moves from now on.
    sockets.clear();
    listed(1, 10, 9100, 300);
    listed(2, 10, 90100, 941);
    listed(3, 10, 100, 6000); // 1000 beyond what was booked
    listed(4, 20, 1300, 171);
    listed(5, 10, 60100, 6000);
    g_manualTick += 1000;
    listing.Update();
    EXPECT_EQ(Booked(10), std::make_pair(uint64_t(13450), uint64_t(6345)));
    EXPECT_EQ(Booked(20), std::make_pair(uint64_t(1100), uint64_t(100)));
    SetTickSource(nullptr);
}

// A tracker that ends: the socket listing counts meanwhile, the tracker is
// started again after a pause that grows, and after a run of failures it is
// left alone; the notice says each of these once, with what helps.
TEST_F(TrackerCollectorTest, ATrackerThatEndsIsStartedAgainWithinItsLimits)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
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
    g_manualTick += TTrackerCollector::kFirstRestartMs;
    collector.Update(); // started again, and ended again
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(Booked(10), counted) << "kept when the tracker counts again";

    startWorks = false;
    for (int i = 0; i < 40; ++i) {
        g_manualTick += 300000;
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
        g_manualTick = 1000000;
        SetTickSource(&ManualTick);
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
                g_manualTick += 300000; // the longest pause
            // The first update of a run after the first starts its tracker.
            for (int i = 0; i < c.Runs[run].Polls; ++i) {
                g_manualTick += c.Runs[run].PollEvery;
                collector.Update();
            }
            live.reset(); // ends
            g_manualTick += 1;
            collector.Update();
            ASSERT_FALSE(collector.Counting());
        }
        g_manualTick += 300000;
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
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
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
        g_manualTick += TTrackerCollector::kBusyRetryMs - 1;
        collector.Update();
        EXPECT_EQ(starts, i) << "not before five minutes";
        g_manualTick += 1;
        collector.Update();
        EXPECT_EQ(starts, i + 1);
    }
    firstEnded = true;
    g_manualTick += TTrackerCollector::kBusyRetryMs;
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

} // namespace
