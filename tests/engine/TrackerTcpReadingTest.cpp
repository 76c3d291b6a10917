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
// Those a reading takes, in the order the walk reads them, and in the order
// the release of a connection open before the start reads them.
using TOrder = std::array<TField, 6>;
constexpr TOrder kRead{Received, Acked, Nxt, WriteSeq, Flags, State};
constexpr TOrder kReleaseRead{Received, Acked, Una, WriteSeq, Flags, State};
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

// A reading whose I-th field (of Order) was read at moment At[I], with the
// connection's difference of its counts (Paired) or without; Una gets
// snd_una as read, when Order reads it.
ft_tcp_reading ReadingAt(const TMoments &Moments, const std::array<size_t, kRead.size()> &At, bool Paired,
                         const TOrder &Order = kRead, uint32_t *SndUna = nullptr)
{
    TSocket read{};
    for (size_t i = 0; i < Order.size(); ++i)
        read[Order[i]] = Moments.Sockets[At[i]][Order[i]];
    if (SndUna)
        *SndUna = uint32_t(read[Una]);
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
// one before or later, all from moment First and before moment End.
void EachSchedule(size_t First, size_t End, const std::function<void(const std::array<size_t, kRead.size()> &)> &Visit)
{
    std::array<size_t, kRead.size()> at{};
    std::function<void(size_t, size_t)> next = [&](size_t Field, size_t From) {
        if (Field == kRead.size()) {
            Visit(at);
            return;
        }
        for (size_t moment = From; moment < End; ++moment) {
            at[Field] = moment;
            next(Field + 1, moment);
        }
    };
    next(0, First);
}

void EachSchedule(size_t Moments, const std::function<void(const std::array<size_t, kRead.size()> &)> &Visit)
{
    EachSchedule(0, Moments, Visit);
}

std::string Describe(const TMoments &Moments, const std::array<size_t, kRead.size()> &At, const TOrder &Order = kRead)
{
    static const char *const names[kFields] = {"received", "acked", "una", "nxt", "write_seq", "flags", "state"};
    std::string text;
    for (size_t i = 0; i < Order.size(); ++i)
        text += std::string(names[Order[i]]) + "=" + std::to_string(Moments.Sockets[At[i]][Order[i]]) + "@"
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

// The difference of its counts a walk reads of a connection open before the
// start, bytes_acked at moment A and snd_una at moment U.
uint32_t DifferenceAt(const TMoments &Moments, size_t A, size_t U)
{
    return uint32_t(Moments.Sockets[A][Acked]) - uint32_t(Moments.Sockets[U][Una]);
}

// Two walks that read the same difference of a connection open before the
// start read its own, however each fell among the kernel's changes: only
// the two changes of one acknowledgement taken in while both walks read
// (which never lie across two walks, half a second apart) give one wrong
// difference twice. A walk record pairs on the second of two such readings
// and never on readings that differ.
TEST(TrackerTcpReadingTest, WalksPairAConnectionOpenBeforeTheStartOnlyOnItsOwnDifference)
{
    EXPECT_EQ(ft_tcp_pairing(0, 0, 7), FT_SOCK_SEEN);
    EXPECT_EQ(ft_tcp_pairing(FT_SOCK_SEEN, 7, 8), FT_SOCK_SEEN);
    EXPECT_EQ(ft_tcp_pairing(FT_SOCK_SEEN, 8, 8), FT_SOCK_PAIRED);
    EXPECT_EQ(ft_tcp_pairing(FT_SOCK_SEEN | FT_SOCK_PAIRED, 8, 9), 0u);
    for (const TLife &life : Lives()) {
        SCOPED_TRACE(life.Name);
        const TMoments moments = MomentsOf(life);
        const size_t n = moments.Sockets.size();
        int wrong = 0, right = 0;
        std::string first;
        for (size_t a1 = 0; a1 < n; ++a1)
            for (size_t u1 = a1; u1 < n; ++u1)
                for (size_t a2 = u1; a2 < n; ++a2)
                    for (size_t u2 = a2; u2 < n; ++u2) {
                        if (a1 == u2)
                            continue; // both walks within one moment
                        const uint32_t d1 = DifferenceAt(moments, a1, u1), d2 = DifferenceAt(moments, a2, u2);
                        const uint32_t mark = ft_tcp_pairing(ft_tcp_pairing(0, 0, d1), d1, d2);
                        if (mark != FT_SOCK_PAIRED)
                            continue;
                        if (d2 == kAckedLessUna) {
                            ++right;
                        } else if (wrong++ == 0) {
                            first = "acked@" + std::to_string(a1) + " una@" + std::to_string(u1) + ", acked@"
                                    + std::to_string(a2) + " una@" + std::to_string(u2);
                        }
                    }
        EXPECT_EQ(wrong, 0) << "paired on a wrong difference, the first: " << first;
        EXPECT_GT(right, 0);
    }
}

// The release of a connection open before the start (the process's last
// close of it, before the kernel's close) books what it moved in all: all
// that the process handed to TCP, whatever of it the peer acknowledged yet,
// and what came in, without either FIN. Read at rest, exactly that; read
// while the peer's packets change the connection, with its own difference,
// never beyond (which would be booked for good), all that was handed
// whatever acknowledgement came meanwhile. The process released it either
// with its sending side open (before its close's changes) or after it shut
// that side (after them).
TEST(TrackerTcpReadingTest, TheReleaseOfAConnectionOpenBeforeTheStartBooksAllThatWasHandedAndNoFin)
{
    for (const TLife &life : Lives()) {
        SCOPED_TRACE(life.Name);
        const TMoments moments = MomentsOf(life);
        const size_t n = moments.Sockets.size();
        // The moments of the process's own changes: its data, then its
        // close (or shutdown).
        size_t dataEnd = 0, closeFirst = 0, closeEnd = 0, m = 0;
        for (const TStep &step : life.Steps) {
            const size_t first = m + 1;
            m += step.Writes.size();
            if (step.Name == "our FIN sent") {
                closeFirst = first;
                closeEnd = m;
            } else if (closeFirst == 0 && !step.Writes.empty() && step.Writes[0].Field == WriteSeq) {
                dataEnd = m;
            }
        }
        ASSERT_GT(closeFirst, dataEnd);
        const std::pair<size_t, size_t> windows[] = {{dataEnd, closeFirst}, {closeEnd, n}};
        for (const auto &[from, end] : windows) {
            for (size_t at = from; at < end; ++at) {
                const TStep *step = moments.AtRest[at];
                if (!step)
                    continue;
                for (const bool paired : {true, false}) {
                    std::array<size_t, kRead.size()> all;
                    all.fill(at);
                    uint32_t una = 0;
                    const ft_tcp_reading r = ReadingAt(moments, all, paired, kReleaseRead, &una);
                    ft_tcp_counts c{};
                    ASSERT_EQ(bool(ft_tcp_released(&r, una, &c)), step->Counted) << step->Name;
                    if (step->Counted) {
                        EXPECT_EQ(c.received, step->In) << step->Name;
                        EXPECT_EQ(c.acked + c.ahead, life.Out) << step->Name;
                    }
                }
            }
            int off = 0;
            std::string first;
            EachSchedule(from, end, [&](const std::array<size_t, kRead.size()> &At) {
                uint32_t una = 0;
                const ft_tcp_reading r = ReadingAt(moments, At, true, kReleaseRead, &una);
                ft_tcp_counts c{};
                if (!ft_tcp_released(&r, una, &c) || (c.received <= life.In && c.acked + c.ahead == life.Out))
                    return;
                if (off++ == 0)
                    first = Describe(moments, At, kReleaseRead) + "-> in " + std::to_string(c.received) + ", out "
                            + std::to_string(c.acked + c.ahead);
            });
            EXPECT_EQ(off, 0) << "readings beyond what moved, or short of what was handed, the first: " << first;
        }
    }
}

} // namespace flowtally::tracker::reading_test
