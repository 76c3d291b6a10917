#pragma once
// A tracker's membership of the set of kernel programs that counts its
// cgroup (Tracker.Shared.h, ft_member): the set serves the trackers of
// several users, each with its user's entry in the members map and an
// announcement ring of its own in one of the set's ring slots. What a
// tracker needs of the set is a few of its maps' descriptors and the
// programs' data mapped, whether it loaded the set itself or was handed it.
//
// The membership goes with the tracker's claim socket, by the kernel: the
// socket's record in the socket storage names it a claim (FT_SOCK_CLAIM,
// with its ring slot), and its release, however the tracker ends, deletes
// the user's entry (when still the one this socket's tracker made) and
// frees the slot. A tracker killed between taking its slot and marking its
// socket (a few system calls) leaves the slot taken until the set goes.
#include "tracker/Tracker.Shared.h"

#include <cstdint>

namespace flowtally::tracker {

// What of a set of programs a member uses.
struct TSetMaps
{
    int Members = -1; // the members map
    int Socks = -1;   // the socket storage
    int Rings = -1;   // the ring slots (a map of maps)
    // In the programs' data, mapped: the slots in use (a bit each) and the
    // announcements each slot's ring found no room for (FT_MAX_MEMBERS).
    volatile __u64 *RingSlots = nullptr;
    const volatile __u64 *RingLost = nullptr;
    // Also there: the turns each slot's tracker has read up to (the
    // generations, the final seats), and the programs' clock
    // (Tracker.Shared.h, FT_WAIT_TURNS). A slot taken starts at the clock's
    // turn.
    volatile __u64 *ReadTicks = nullptr;
    volatile __u64 *SeatsTicks = nullptr;
    const volatile __u64 *Tick = nullptr;
};

// A tracker's membership, once it joined.
struct TMembership
{
    int ClaimSocket = -1;
    uint64_t Cookie = 0; // of the claim socket
    int Ring = -1;       // the tracker's announcement ring
    uint32_t Slot = FT_MAX_MEMBERS;
    uint64_t RingLostBefore = 0; // the slot's count of lost announcements when it was taken

    // Announcements that found the tracker's ring full since it joined.
    uint64_t EventsLost(const TSetMaps &Set) const { return Set.RingLost[Slot] - RingLostBefore; }
};

// A ring for the tracker's announcements, of the size the set's slots take:
// its descriptor, -1 (errno set) when the kernel refuses it. Making a map
// needs cap_bpf.
int MakeRing();

// A UDP socket made within the cgroup of CgroupFd, so that the programs
// attached there see it made and released: made here when this process
// runs within it (Within), else by a child moved into it and handed over.
// With Name, always by a child, which names itself so first (the programs
// take the name of the thread that makes a socket). -1 (errno set) when it
// cannot be made.
int SocketWithin(int CgroupFd, bool Within, const char *Name = nullptr);

enum class TJoinResult {
    Member, // joined: Out holds the membership
    Busy,   // the user has a member already (Holder: its tracker's pid)
    Full,   // every ring slot is taken
    Failed, // errno tells
};

// Joins the set as this process's user: takes a free ring slot, puts Ring
// into it, marks ClaimSocket (a UDP socket made within the set's cgroup,
// kept open for as long as the tracker runs) a claim with that slot, and
// inserts the user's entry with Key, never replacing one. Out takes the
// socket and the ring when joined. Whatever it took stays with the claim
// socket: closing it gives everything back.
TJoinResult Join(const TSetMaps &Set, int ClaimSocket, int Ring, uint32_t Key, TMembership &Out, uint32_t &Holder);

// The losses the programs booked to this process's user's entry (since it
// was made). False when the user has no entry.
bool MemberLosses(int Members, uint64_t &Bytes, uint64_t &Sockets);

} // namespace flowtally::tracker
