// The walk over the open connections reads a TCP connection's counts from
// the kernel's socket without its lock, while the kernel's packet handling
// and the process's close change them: the reading of the tracker's kernel
// programs (ft_tcp_reading, ft_tcp_payload), taken field by field at any
// moments of a connection's life, against the kernel's order of changes.
#include "tracker/Tracker.Shared.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace flowtally::tracker::reading_test {

// The kernel's fields of a connection (and the note in its record).
enum TField { Received, Acked, Una, Nxt, WriteSeq, Flags, State, kFields };
using TSocket = std::array<uint64_t, kFields>;
// Those a reading takes, in the order the walk reads them.
constexpr std::array<TField, 6> kRead{Received, Acked, Nxt, WriteSeq, Flags, State};
// bytes_acked - snd_una, as the connection below was established.
constexpr uint32_t kAckedLessUna = uint32_t(1 - 1001);

constexpr uint64_t kEstablished = 1, kFinWait1 = 4, kFinWait2 = 5, kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11;

// One change the kernel makes to a field (added to it, or set).
struct TWrite
{
    TField Field;
    uint64_t Value;
    bool Add;
};

// One event of the connection: the kernel's changes, in its order, and what
// a reading taken at rest after it gives (in, out, the SYN in out), if it
// counts the connection at all.
struct TStep
{
    std::string Name;
    std::vector<TWrite> Writes;
    bool Counted;
    uint64_t In;
    uint64_t Out;
};

TWrite Add(TField Field, uint64_t Amount)
{
    return {Field, Amount, true};
}

TWrite Set(TField Field, uint64_t Value)
{
    return {Field, Value, false};
}

// A request of five bytes sent and acknowledged, and an answer of 2,000
// received, on a connection this side opened (its SYN acknowledged: one
// byte of bytes_acked).
std::vector<TStep> Asked()
{
    return {{"request sent", {Add(WriteSeq, 5), Add(Nxt, 5)}, true, 0, 6},
            {"request acknowledged", {Add(Acked, 5), Add(Una, 5)}, true, 0, 6},
            {"answer received", {Add(Received, 2000)}, true, 2000, 6}};
}

// Our close: the state changes first, then the FIN is queued and sent.
TStep OurClose(uint64_t NewState, uint64_t In, uint64_t Out)
{
    return {"our FIN sent", {Set(State, NewState), Add(WriteSeq, 1), Add(Nxt, 1)}, true, In, Out};
}

// The peer's FIN: noted by the hook as it comes in, counted by the kernel
// as a byte received, then the state changes for it.
TStep PeerFin(uint64_t NewState, uint64_t In, uint64_t Out)
{
    return {"peer's FIN", {Set(Flags, FT_SOCK_PEER_FIN), Add(Received, 1), Set(State, NewState)}, NewState != kClose, In, Out};
}

// Our FIN acknowledged: counted as a byte acknowledged, then the state
// changes for it.
TStep FinAcknowledged(uint64_t NewState, uint64_t In, uint64_t Out)
{
    return {"our FIN acknowledged", {Add(Acked, 1), Add(Una, 1), Set(State, NewState)}, NewState != kClose, In, Out};
}

struct TLife
{
    std::string Name;
    std::vector<TStep> Steps;
    uint64_t In; // what the connection moved in all (out: with the SYN)
    uint64_t Out;
};

std::vector<TLife> Lives()
{
    std::vector<TLife> lives;
    // Answered and closed by the peer, then closed (a fetch).
    TLife fetch{"closed after the peer", Asked(), 2000, 6};
    fetch.Steps.push_back(PeerFin(kCloseWait, 2000, 6));
    fetch.Steps.push_back(OurClose(kLastAck, 2000, 6));
    fetch.Steps.push_back(FinAcknowledged(kClose, 0, 0));
    lives.push_back(fetch);
    // Closed first, then by the peer.
    TLife first{"closed first", Asked(), 2000, 6};
    first.Steps.push_back(OurClose(kFinWait1, 2000, 6));
    first.Steps.push_back(FinAcknowledged(kFinWait2, 2000, 6));
    first.Steps.push_back(PeerFin(kClose, 0, 0));
    lives.push_back(first);
    // Both FINs crossing.
    TLife crossing{"closed by both at once", Asked(), 2000, 6};
    crossing.Steps.push_back(OurClose(kFinWait1, 2000, 6));
    crossing.Steps.push_back(PeerFin(kClosing, 2000, 6));
    crossing.Steps.push_back(FinAcknowledged(kClose, 0, 0));
    lives.push_back(crossing);
    // An upload closed while its last 3,000 bytes are on the way: they
    // count as they go while the connection is open, and once acknowledged
    // after its close.
    TLife upload{"closed while sending", {{"upload sent", {Add(WriteSeq, 3000), Add(Nxt, 3000)}, true, 0, 3001}}, 0, 3001};
    upload.Steps.push_back(OurClose(kFinWait1, 0, 1));
    upload.Steps.push_back({"upload acknowledged", {Add(Acked, 3000), Add(Una, 3000)}, true, 0, 3001});
    upload.Steps.push_back(FinAcknowledged(kFinWait2, 0, 3001));
    upload.Steps.push_back(PeerFin(kClose, 0, 0));
    lives.push_back(upload);
    return lives;
}

// The connection as the kernel leaves it after each change (the first: as
// established), and which of those follow a whole step.
struct TMoments
{
    std::vector<TSocket> Sockets;
    std::vector<const TStep *> AtRest; // the step a moment ends, or null
};

TMoments MomentsOf(const TLife &Life)
{
    TMoments m;
    TSocket socket{};
    socket[Acked] = 1; // the SYN
    socket[Una] = socket[Nxt] = socket[WriteSeq] = 1001;
    socket[State] = kEstablished;
    m.Sockets.push_back(socket);
    m.AtRest.push_back(nullptr);
    for (const TStep &step : Life.Steps)
        for (size_t i = 0; i < step.Writes.size(); ++i) {
            const TWrite &w = step.Writes[i];
            socket[w.Field] = w.Add ? socket[w.Field] + w.Value : w.Value;
            m.Sockets.push_back(socket);
            m.AtRest.push_back(i + 1 == step.Writes.size() ? &step : nullptr);
        }
    return m;
}

// A reading whose I-th field (kRead) was read at moment At[I], with the
// connection's difference of its counts (Paired) or without.
ft_tcp_reading ReadingAt(const TMoments &Moments, const std::array<size_t, kRead.size()> &At, bool Paired)
{
    TSocket read{};
    for (size_t i = 0; i < kRead.size(); ++i)
        read[kRead[i]] = Moments.Sockets[At[i]][kRead[i]];
    ft_tcp_reading r{};
    r.received = read[Received];
    r.acked = read[Acked];
    r.nxt = uint32_t(read[Nxt]);
    r.write_seq = uint32_t(read[WriteSeq]);
    r.flags = uint32_t(read[Flags]);
    r.state = uint32_t(read[State]);
    r.acked_less_una = Paired ? kAckedLessUna : 0;
    r.paired = Paired;
    return r;
}

// Every way of reading the fields in their order: each at the moment of the
// one before or later.
void EachSchedule(size_t Moments, const std::function<void(const std::array<size_t, kRead.size()> &)> &Visit)
{
    std::array<size_t, kRead.size()> at{};
    std::function<void(size_t, size_t)> next = [&](size_t Field, size_t From) {
        if (Field == kRead.size()) {
            Visit(at);
            return;
        }
        for (size_t moment = From; moment < Moments; ++moment) {
            at[Field] = moment;
            next(Field + 1, moment);
        }
    };
    next(0, 0);
}

std::string Describe(const TMoments &Moments, const std::array<size_t, kRead.size()> &At)
{
    static const char *const names[kFields] = {"received", "acked", "una", "nxt", "write_seq", "flags", "state"};
    std::string text;
    for (size_t i = 0; i < kRead.size(); ++i)
        text += std::string(names[kRead[i]]) + "=" + std::to_string(Moments.Sockets[At[i]][kRead[i]]) + "@"
                + std::to_string(At[i]) + " ";
    return text;
}

// Read at rest, the connection's payload is what moved by then (the SYN
// aside); a reading taken while the kernel changes it, in any interleaving
// with the kernel's changes, never counts beyond what it moves in all (so
// never a FIN, nor an acknowledgement twice), which would be booked for
// good. So too for a connection open before the programs came, whose
// difference of its counts is not known: it counts nothing ahead.
TEST(TrackerTcpReadingTest, AReadingTakenWhileTheKernelChangesTheConnectionNeverCountsBeyondItsPayload)
{
    for (const TLife &life : Lives()) {
        SCOPED_TRACE(life.Name);
        const TMoments moments = MomentsOf(life);
        for (size_t m = 0; m < moments.Sockets.size(); ++m) {
            const TStep *step = moments.AtRest[m];
            if (!step)
                continue;
            std::array<size_t, kRead.size()> at;
            at.fill(m);
            const ft_tcp_reading r = ReadingAt(moments, at, true);
            ft_tcp_counts c{};
            ASSERT_EQ(bool(ft_tcp_payload(&r, &c)), step->Counted) << step->Name;
            if (step->Counted) {
                EXPECT_EQ(c.received, step->In) << step->Name;
                EXPECT_EQ(c.acked + c.ahead, step->Out) << step->Name;
            }
        }
        for (const bool paired : {true, false}) {
            int beyond = 0;
            std::string first;
            EachSchedule(moments.Sockets.size(), [&](const std::array<size_t, kRead.size()> &At) {
                const ft_tcp_reading r = ReadingAt(moments, At, paired);
                ft_tcp_counts c{};
                if (!ft_tcp_payload(&r, &c) || (c.received <= life.In && c.acked + c.ahead <= life.Out))
                    return;
                if (beyond++ == 0)
                    first = Describe(moments, At) + "-> in " + std::to_string(c.received) + ", out "
                            + std::to_string(c.acked + c.ahead);
            });
            EXPECT_EQ(beyond, 0) << (paired ? "" : "(open before the start) ")
                                 << "readings beyond what moved, the first: " << first;
        }
    }
}

} // namespace flowtally::tracker::reading_test
