#pragma once
// What the tracker's kernel programs and the tracker share: the socket's own
// record, the entries of the traffic maps the trackers read each second, the
// process announcement and the counters of what could not be recorded. Plain
// C, read by the BPF compiler too.
//
// The programs take the creating process's command name in the kernel
// (bpf_get_current_comm), which the kernel allows to a cgroup program only
// when its loader holds cap_perfmon: the tracker raises it, with cap_bpf and
// cap_net_admin, only while it loads and attaches its own fixed programs.
#include <linux/types.h>

#define FT_COMM_LENGTH 16

// The maps the trackers read (the traffic maps and those below but the
// seats) come in generations: a copy per second, which the kernel programs'
// clock empties and hands to the hooks at each turn, and which the trackers
// read while it is left as it is (FT_GENERATIONS - 1 turns). So each of
// these maps holds at most FT_GENERATIONS times its bound.
#define FT_GENERATIONS 4 // a power of two
#define FT_TICK_NS (1000ull * 1000 * 1000)

// The clock waits for the trackers that read late (one whose pages the
// kernel reclaimed, or that was not scheduled): each tracker tells, in its
// ring slot's entries of the programs' read_tick and seats_tick, the turn at
// which its last whole read began (every generation below it read) and the
// turn before which it has read every seat marked final, with its close
// told; and the clock empties a copy only once
// every tracker has read the generation it holds, and frees a final seat
// only once every tracker has read it final. Meanwhile the hooks add to the
// copy of the turn (which overflows into the spill and totals maps, and is
// told lost beyond them, as ever) and new sockets find fewer free seats.
// It waits at most FT_WAIT_TURNS turns, looking again every
// FT_WAIT_AGAIN_NS, so that one member's stalled tracker holds up the
// others' counting for no longer: then it turns without the late trackers
// until they have read again, and books to each what it will not read, per
// user, as lost (the generations it missed, with their bytes; the final
// seats freed before it read them, as sockets, their last bytes unknown):
// its own user's in its entry of the members map, other users' in the
// missed map (ft_missed_key), the machine's total when that is full.
#define FT_WAIT_TURNS 10
#define FT_WAIT_AGAIN_NS (FT_TICK_NS / 10)

struct ft_missed_key {
    __u32 slot; // the late tracker's ring slot
    __u32 uid;  // whose traffic
};

// Entries of the traffic map: sockets (or a UDP socket's remote addresses)
// with traffic in one second, per copy; what finds it full goes to the spill
// map, per owner.
#define FT_MAX_FLOWS 65536
// Entries of the spill map: owners and remote addresses.
#define FT_MAX_SPILL 8192
// The users whose trackers the programs serve (the members, below) have
// maps of their own, which no other user's churn can fill: their sockets'
// traffic map and their spill map, shared by the members.
#define FT_MAX_OWN_FLOWS 16384
#define FT_MAX_OWN_SPILL 4096
// Entries of the totals map: owners by the network of the remote address
// (its /24, or /64 for IPv6), for what finds the spill maps full too.
#define FT_MAX_TOTALS 8192
// TCP connections counted outside the seats by the walk over the open
// connections: those established since the start whose seat was taken (until
// their close), and, in a table of their own, those open before the start
// (until their release): open connections only.
#define FT_MAX_UNSEATED 16384
// Listeners open before the programs were attached, noted by the first
// walk with the process that held each (connections accepted by a listener
// made since get a copy of its record, with its owner): the owner of the
// connections each accepts. Entries go with their listeners.
#define FT_MAX_LISTENERS 4096

struct ft_listener_key {
    __u64 netns;      // the network namespace's cookie
    __u32 address[4]; // the bound address, network order (IPv4 in the first word; zero: every address)
    __u16 port;       // host order
    __u8 family;
    __u8 reserved[5];
};

// Users whose losses one poll can tell apart (a member's are always told,
// in its entry of the members map).
#define FT_MAX_LOSERS 1024
// Users whose trackers one set of programs serves at once: the entries of
// the members map and the slots of the announcement rings (each slot a ring
// of FT_RING_SIZE bytes: FT_MAX_MEMBERS x 256 KiB of the kernel's memory at
// most, a ring staying in its slot until the slot's next tracker replaces
// it). A power of two, at most 64: the slots in use are the bits of one
// word.
#define FT_MAX_MEMBERS 32
#define FT_RING_SIZE (256 * 1024)

// ft_sock.flags and ft_flow.flags
#define FT_FLOW_OWNED 1u    // tgid, uid and comm are those of the creating process
#define FT_FLOW_CLOSED 4u   // the process released the socket
#define FT_FLOW_SPILLED 8u  // a spill entry: several sockets of one owner
#define FT_SOCK_TRAFFIC 16u // the socket has booked traffic (ft_sock only)
#define FT_SOCK_BASED 32u   // the TCP counts below are the socket's own (ft_sock only)
#define FT_SOCK_PEER_FIN 64u // TCP: the peer's FIN came in (ft_sock and ft_seat)
#define FT_SEAT_FINAL 128u  // ft_seat: nothing more can come; the tracker frees the seat
#define FT_SOCK_WHOLE 256u  // TCP: counted from the connection's establishment (ft_sock only)
#define FT_FLOW_FIRST 512u  // the first bytes booked of a connection counted from its
                            // establishment (ft_flow only)
#define FT_SOCK_FOLLOWED 1024u // TCP: established since the start, so that its close is told (ft_sock only)
#define FT_SOCK_MEMBER 2048u // made by a user that was a member then: booked in the members' own maps
                             // (ft_sock only)
#define FT_SOCK_CLAIM 4096u  // a tracker's claim socket: its release ends the tracker's membership and
                             // frees its ring slot, kept in ft_sock.slot (ft_sock only)
#define FT_SOCK_SEEN 8192u   // TCP, open before the start: acked_less_una holds what the last walk read
                             // (ft_tcp_pairing; ft_sock only)
#define FT_SOCK_PAIRED 16384u // TCP, open before the start: acked_less_una is the connection's own
                              // (ft_tcp_pairing; ft_sock only)

// A TCP connection's counts as the walk over the open connections reads them
// from the kernel's socket, which the kernel may change meanwhile (the walk
// takes no lock): the fields in this order, each read after the ones above.
// The kernel counts a FIN as a byte of the stream: the peer's in
// bytes_received as it takes it in, before it changes the state for it (the
// hooks note it as it comes, before that: FT_SOCK_PEER_FIN); ours in snd_nxt
// as it goes out and in bytes_acked once acknowledged, both after it changed
// the state for our close. So the state comes last: one that shows no close
// of ours means that no FIN of ours is in what was read before it. And
// snd_una is not read with bytes_acked: the kernel adds an acknowledgement
// to the one and then to the other, and a pair read in between would count
// its bytes twice. Their difference stays the same all the connection's
// life: taken as the connection was established, under the kernel's lock,
// it gives snd_una from bytes_acked.
struct ft_tcp_reading {
    __u64 received;  // bytes_received
    __u64 acked;     // bytes_acked
    __u32 nxt;       // snd_nxt
    __u32 write_seq; // the end of what was queued, our FIN included
    __u32 flags;     // the connection's record's (FT_SOCK_PEER_FIN)
    __u32 state;     // the kernel's TCP state
    // Not read from the socket: bytes_acked - snd_una as established, when
    // Paired (a connection open before the programs came has none).
    __u32 acked_less_una;
    __u32 paired;
};

// A TCP connection's payload in such a reading: the bytes received in order
// and acknowledged, without either FIN, and how far what was sent reaches
// past what was acknowledged.
struct ft_tcp_counts {
    __u64 received;
    __u64 acked;
    __u64 ahead;
};

// The bytes received less the peer's FIN, which the kernel counts as a byte
// of the stream: in once the state (or the hooks' note, Flags) says so.
static inline __attribute__((always_inline)) __u64 ft_without_peer_fin(__u32 State, __u32 Flags, __u64 Received)
{
    if ((State == 8 /* CLOSE_WAIT */ || State == 9 /* LAST_ACK */ || State == 11 /* CLOSING */
         || (Flags & FT_SOCK_PEER_FIN))
        && Received)
        return Received - 1;
    return Received;
}

// The bytes received of Reading, without the peer's FIN, into Counts:
// false before the connection is established and once it is closed. Open
// gets whether no close of ours is seen.
static inline __attribute__((always_inline)) int ft_tcp_received(const struct ft_tcp_reading *Reading, int *Open,
                                                                 struct ft_tcp_counts *Counts)
{
    const __u32 state = Reading->state;
    *Open = state == 1 /* ESTABLISHED */ || state == 8 /* CLOSE_WAIT */;
    if (!*Open && state != 4 /* FIN_WAIT1 */ && state != 5 /* FIN_WAIT2 */ && state != 9 /* LAST_ACK */
        && state != 11 /* CLOSING */)
        return 0;
    Counts->received = ft_without_peer_fin(state, Reading->flags, Reading->received);
    return 1;
}

// The payload of Reading, into Counts: false before the connection is
// established and once it is closed. What was sent beyond what was
// acknowledged counts as it goes (the last flight of an upload would else
// wait for the connection's next acknowledgement), while no close of ours
// is seen. A reading made while the kernel changes the connection may fall
// a byte short (taken for a FIN that was not in it yet), which a later
// reading or the close makes good; it never goes beyond the payload, as a
// byte booked too many is never taken back.
static inline __attribute__((always_inline)) int ft_tcp_payload(const struct ft_tcp_reading *Reading,
                                                                struct ft_tcp_counts *Counts)
{
    int open;
    if (!ft_tcp_received(Reading, &open, Counts))
        return 0;
    Counts->acked = Reading->acked;
    Counts->ahead = 0;
    if (!Reading->paired) {
        // Without snd_una: nothing counts ahead, and once ours is queued
        // our FIN is taken for acknowledged.
        if (!open && Counts->acked)
            --Counts->acked;
        return 1;
    }
    const __u32 una = (__u32)Reading->acked - Reading->acked_less_una;
    if (open) {
        const __s32 ahead = (__s32)(Reading->nxt - una);
        if (ahead > 0)
            Counts->ahead = (__u32)ahead;
    } else if (una == Reading->write_seq && Counts->acked) {
        // Everything queued acknowledged, our FIN with it (or about to be
        // queued, in the moment after the state changed for our close).
        --Counts->acked;
    }
    return 1;
}

// A connection open before the programs came has no difference of its
// counts taken under the kernel's lock: the walks take it from what they
// read, bytes_acked and then snd_una. One read while the kernel takes in an
// acknowledgement is off by that acknowledgement's bytes, and another read
// later is off by another's, or not at all: a difference two walks read
// alike is the connection's own (the kernel's two changes for an
// acknowledgement never lie across two walks). What the reading Read makes
// of the connection's record: FT_SOCK_PAIRED when the last walk read the
// same (Flags holds FT_SOCK_SEEN and Seen it), else FT_SOCK_SEEN with Read
// to be kept as Seen; nothing once paired.
static inline __attribute__((always_inline)) __u32 ft_tcp_pairing(__u32 Flags, __u32 Seen, __u32 Read)
{
    if (Flags & FT_SOCK_PAIRED)
        return 0;
    return (Flags & FT_SOCK_SEEN) && Seen == Read ? FT_SOCK_PAIRED : FT_SOCK_SEEN;
}

// What a TCP connection open before the start moved in all, read at its
// release (the process's last close of it, before the kernel's own close
// queues our FIN): the bytes received in order without the peer's FIN, and
// all that the process handed to TCP, which TCP sends on after the release,
// without our FIN, queued already when the process shut the sending side
// before. Read as ft_tcp_reading (the counts first, the state last), and
// Una (snd_una) right after bytes_acked: the process changes nothing any
// more, the peer's packets still do. With the connection's own difference
// (Paired), the end of what was queued gives the total whatever
// acknowledgement came meanwhile; without it, Una is taken as read. False
// when the kernel closed the connection already.
static inline __attribute__((always_inline)) int ft_tcp_released(const struct ft_tcp_reading *Reading, __u32 Una,
                                                                 struct ft_tcp_counts *Counts)
{
    int open;
    if (!ft_tcp_received(Reading, &open, Counts))
        return 0;
    const __u32 una = Reading->paired ? (__u32)Reading->acked - Reading->acked_less_una : Una;
    const __s32 queued = (__s32)(Reading->write_seq - una);
    Counts->acked = Reading->acked + (queued > 0 ? (__u32)queued : 0);
    Counts->ahead = 0;
    if (!open && Counts->acked)
        --Counts->acked;
    return 1;
}

// What the kernel keeps with each socket (socket storage: it goes with the
// socket, so nothing of a closed socket stays behind).
struct ft_sock {
    __u64 cookie;    // of the socket the storage was made for: an accepted
                     // connection gets a copy of its listener's
    __u64 booked_in; // TCP: the kernel's counts already booked
    __u64 booked_out;
    __u32 tgid;
    __u32 uid;
    __u32 flags;
    union {
        __u32 slot;           // a claim socket's ring slot (FT_SOCK_CLAIM)
        __u32 acked_less_una; // a TCP connection's, as established (ft_tcp_reading), or as
                              // walks read it (ft_tcp_pairing)
    };
    char comm[FT_COMM_LENGTH];
    __u32 last_remote[4]; // UDP: the remote end of the last datagram booked
    // TCP, in the tables the walk over the open connections reads (the
    // unseated and the earlier ones): the kernel's socket, which the walk
    // reads only after checking that it is still this connection's.
    __u64 sk;
};

// A traffic map key: the socket, and for UDP the datagrams' remote address
// (an unconnected socket talks to many; each is judged on its own).
struct ft_flow_key {
    __u64 cookie;
    __u32 remote[4]; // network order, IPv4 in the first word; zero for TCP
};

struct ft_flow {
    // Payload bytes received and sent since the tracker last took the
    // entry. TCP: out of the kernel's count of bytes received in order and
    // the end of the stream sent (a retransmission or a duplicate counts
    // once); UDP: the datagrams' payload.
    __u64 in;
    __u64 out;
    __u32 tgid;
    __u32 uid;
    __u32 flags;
    __u8 protocol; // 6 TCP, 17 UDP
    __u8 family;   // 2 IPv4, 10 IPv6: of the addresses below
    __u16 local_port; // host order
    __u16 remote_port;
    __u16 reserved;
    __u32 local[4]; // network order; IPv4 in the first word
    __u32 remote[4];
    char comm[FT_COMM_LENGTH];
};

// The seat table: an array the tracker maps into its memory and reads at
// every poll, in which a socket made or connected since the start takes the
// seat its cookie falls on, when free. A seated socket is counted there
// without the socket storage or the traffic map: its totals since it took
// the seat, which the tracker compares with what it read last. A TCP
// connection takes a seat when it is established and holds it until it is
// closed (the state callback marks the seat final); a UDP socket with its
// first datagram until it is released, all its datagrams whatever their
// addresses (its ends, shown, are the first datagram's).
// The kernel programs' clock frees a final seat at least FT_SEAT_GRACE turns
// after it was marked so, once every tracker has read it final (see
// FT_WAIT_TURNS). A UDP socket that finds its seat taken is counted in the traffic
// map; a TCP connection has a record in the kernel programs' unseated table,
// from which the walk over the open connections books it there. A TCP
// seat's totals are raised by that walk at the trackers' polls and by the
// state callback at the close, never at a packet.
#define FT_SEATS 16384 // a power of two

// The walk runs at a tracker's poll, at most once in this long for all
// members together: the others read what it raised.
#define FT_PASS_EVERY_NS (500ull * 1000 * 1000)
#define FT_SEAT_GRACE 3
#define FT_SEAT_TAKING (~0ull) // cookie of a seat being filled in

struct ft_seat {
    // Read and written at every datagram (UDP), at each walk (TCP): the
    // first line.
    __u64 cookie;   // 0: free
    __u64 in;       // totals since the seat was taken (TCP: of the kernel's
    __u64 out;      // counts, raised only, as in ft_sock), from base_in/out
    __u32 flags;    // FT_FLOW_OWNED, FT_FLOW_CLOSED, FT_SOCK_PEER_FIN, FT_SEAT_FINAL
    __u32 remote[4]; // network order, IPv4 in the first word
    __u32 acked_less_una; // TCP: as established (ft_tcp_reading)
    __u64 base_in;
    __u64 base_out;
    // Written when the seat is taken: the owner and the ends (as in ft_flow).
    __u32 tgid;
    __u32 uid;
    __u8 protocol;
    __u8 family;
    __u16 local_port;
    __u16 remote_port;
    __u16 reserved2;
    __u32 local[4];
    char comm[FT_COMM_LENGTH];
    __u64 final_tick; // the clock's turn when the seat was marked final
    __u64 sk;         // TCP: the kernel's socket, as in ft_sock
};

// A spill key: whose traffic, to where.
struct ft_spill_key {
    __u32 tgid;
    __u32 uid;
    char comm[FT_COMM_LENGTH];
    __u32 local[4];  // the ends, by which the program judges the bytes
    __u32 remote[4];
    __u8 protocol;
    __u8 family;
    __u16 reserved;
    __u32 reserved2;
};

struct ft_spill {
    __u64 in;
    __u64 out;
};

// A process is announced again when it makes a socket after this long
// without one (a process id that another program took over by then is looked
// up anew), or at once when its command name changed (it ran another
// program in its place); in between, to the trackers whose rings it was not
// told to yet (they joined since, or their ring was full).
#define FT_ANNOUNCE_AGAIN_NS (10ull * 1000 * 1000 * 1000)

struct ft_announced {
    __u64 at;
    char comm[FT_COMM_LENGTH];
    __u64 told; // the ring slots it was told to since then
};

struct ft_process_event {
    __u32 tgid;
    __u32 uid;
    char comm[FT_COMM_LENGTH];
};

enum {
    FT_STAT_SOCKETS_LOST = 0, // a socket found no room for its storage: not counted
    FT_STAT_BYTES_LOST = 1,   // payload bytes that found every traffic map full
    FT_STAT_SPILLED = 2,      // payload bytes booked per owner, not per socket
    FT_STAT_LISTENERS_UNNAMED = 3, // listeners open before the start that found no room in the listeners table
    FT_STAT_COUNT = 4,
};

// What could not be booked of one user's traffic in one second (the map of
// other users' losses, keyed by user id).
struct ft_lost {
    __u64 bytes;
    __u64 sockets;
};

// One tracker per user and cgroup. The programs serve the trackers of
// several users, the members: each has an entry in the members map, keyed
// by its user id, which the tracker inserts (never replaces) once its claim
// socket is marked, and which the release of that socket deletes, so that a
// tracker's membership ends with it however it ends.
//
// The programs answer the sockets that a thread of a member's user named as
// the probe of their cgroup makes (see ft_probe_name in the tracker): each
// writes into the new socket, when its member's claim comes first, the
// member's tracker's process id (the socket's mark) and the claim's key (its
// priority). The key is the time the tracker wrote its entry, after the
// programs were attached. So a socket's mark names the earliest of the
// user's trackers on the cgroup (several sets of programs may be attached
// there, each answering from its own members map), and is 0 when none runs.
// Nothing but these programs writes those fields of a socket being made.
struct ft_member {
    __u32 key;
    __u32 pid;           // the tracker's
    __u64 cookie;        // of the tracker's claim socket
    __u64 bytes_lost;    // what could not be booked of the user's traffic,
    __u64 sockets_lost;  // since the entry was made (added to by the programs)
    __u32 slot;          // the tracker's announcement ring
    __u32 reserved;
};
