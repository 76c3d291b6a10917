// The kernel side of the per-application counter: programs on the cgroup v2
// hooks of the cgroup the tracker attaches them to (the root of the
// hierarchy, so every process of the machine).
//
// - sock_create gives each IPv4 or IPv6 TCP or UDP socket its record in the
//   socket storage: the creating process's thread group id, user id and
//   command name (its leader's: a thread's own name, as a browser gives its
//   network thread, is no program's), taken here, so that a process however
//   short its life is known by name. A process not announced lately (or that now runs another
//   program) is announced to the trackers, each in a ring of its own, which
//   look up its executable while it runs.
// - One set of programs serves the trackers of several users, the members
//   (Tracker.Shared.h, ft_member): a member's user's sockets are booked in
//   the members' own maps, which no other user's churn fills, and its losses
//   in its entry of the members map.
// - ingress and egress book each UDP datagram's payload, as it passes, to
//   the socket's entry in the traffic map, per remote address. The map's
//   copy turns every second, and each copy is emptied before its next turn
//   (see the maps below): the trackers read each second's copy, and nothing
//   of a socket stays once it is quiet.
// - TCP is read where the kernel keeps its counts (bytes received in order,
//   bytes acknowledged, and what was sent beyond them), so that a
//   retransmission counts once: by the walk over the open connections that
//   the trackers' polls run (ft_pass, at most twice a second for all of
//   them), which reads every open connection it holds a record of, and by
//   the state callback at the close. The hooks pass a TCP segment by on its
//   own IP header, touching no memory of their own, and look further only
//   at a FIN coming in.
// - A socket made or connected since the start is counted in its seat (see
//   Tracker.Shared.h) when the one its cookie falls on is free: a TCP
//   connection from its establishment to its close, a UDP socket from its
//   first datagram until it is released (all its datagrams). The walk
//   raises a connection's totals there, the hooks add a datagram's, without
//   the socket storage or the traffic map, and the trackers read them every
//   second. A connection whose seat is taken, and one open before the
//   start, have a record of their own that the walk books from. The walk
//   over every process's open files (ft_walk) runs once, when a tracker
//   loads the programs: it finds the connections and listeners open before.
// - sock_release marks the socket closed, so that the program can fold what
//   it had of the socket into its process at once. TCP still sends what was
//   left in its buffer: those bytes are booked as they pass, to the owner.
//
// An accepted connection's storage is a copy of its listener's (the map is
// cloned on accept): it belongs to the process that made the listening
// socket, whatever other socket shares the port. A listener made before the
// programs were attached has no storage: the first walk notes the process
// that holds it (the listeners table), which its connections are booked to.
// A TCP connection open before the programs were attached is first seen by
// the first walk, and booked to the process that holds it; other sockets
// made before then get a record at their first datagram, without an owner:
// the program finds their owners in the socket table.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/socket.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "tracker/Tracker.Shared.h"

#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 10
#endif

char LICENSE[] SEC("license") = "Dual BSD/GPL";

// Set by the tracker that loads the programs: the name of the threads that
// probe for a user's trackers on the cgroup (Tracker.Shared.h, ft_member).
const volatile __u64 probe_name[2] = {};
// The kernel's id of the cgroup the programs are attached to (its folder's
// inode number): the walk over the processes' sockets takes up only the
// sockets made within it.
const volatile __u64 walk_cgroup = 0;

// The fields of the kernel's task read here, placed by the kernel's own type
// information when the programs are loaded.
struct cred {
    struct {
        __u32 val;
    } uid;
} __attribute__((preserve_access_index));

struct task_struct {
    struct task_struct *group_leader;
    char comm[16];
    int tgid;
    const struct cred *cred;
} __attribute__((preserve_access_index));

// And of its sockets, for the walks over the open connections
// and the release of a connection that no state callback follows.
struct in6_addr {
    union {
        __u32 u6_addr32[4];
    } in6_u;
} __attribute__((preserve_access_index));

struct sock_common {
    union {
        struct {
            __u32 skc_daddr;
            __u32 skc_rcv_saddr;
        };
    };
    union {
        struct {
            __u16 skc_dport;
            __u16 skc_num;
        };
    };
    unsigned short skc_family;
    volatile unsigned char skc_state;
    struct {
        struct net *net;
    } skc_net;
    struct in6_addr skc_v6_daddr;
    struct in6_addr skc_v6_rcv_saddr;
    struct {
        __s64 counter;
    } skc_cookie;
} __attribute__((preserve_access_index));

struct net {
    __u64 net_cookie;
} __attribute__((preserve_access_index));

struct kernfs_node {
    __u64 id;
} __attribute__((preserve_access_index));

struct cgroup_subsys_state {
    struct cgroup_subsys_state *parent;
} __attribute__((preserve_access_index));

struct cgroup {
    struct cgroup_subsys_state self;
    struct kernfs_node *kn;
} __attribute__((preserve_access_index));

struct sock_cgroup_data {
    struct cgroup *cgroup;
} __attribute__((preserve_access_index));

struct socket;

struct sock {
    struct sock_common __sk_common;
    __u16 sk_protocol;
    struct sock_cgroup_data sk_cgrp_data;
    struct socket *sk_socket;
} __attribute__((preserve_access_index));

struct tcp_sock {
    __u64 bytes_received;
    __u64 bytes_acked;
    __u32 snd_una;
    __u32 snd_nxt;
    __u32 write_seq;
} __attribute__((preserve_access_index));

struct inode {
    unsigned long i_ino;
} __attribute__((preserve_access_index));

struct file {
    struct inode *f_inode;
} __attribute__((preserve_access_index));

struct socket {
    struct sock *sk;
    struct file *file;
} __attribute__((preserve_access_index));
struct bpf_iter_meta;

struct bpf_iter__task_file {
    struct bpf_iter_meta *meta;
    struct task_struct *task;
    __u32 fd;
    struct file *file;
} __attribute__((preserve_access_index));

// And of the packet, for its socket's cookie read in place.
struct sk_buff {
    struct sock *sk;
} __attribute__((preserve_access_index));

// The state callback's own record, for the kernel's socket of a connection
// (which the walk over the open connections reads).
struct bpf_sock_ops_kern {
    struct sock *sk;
} __attribute__((preserve_access_index));

// The walk over the open connections runs as the first step of a walk over
// the kernel's maps, which the tracker stops there.
struct seq_file;
struct bpf_iter_meta {
    struct seq_file *seq;
    __u64 session_id;
    __u64 seq_num;
} __attribute__((preserve_access_index));
struct bpf_map;
struct bpf_iter__bpf_map {
    struct bpf_iter_meta *meta;
    struct bpf_map *map;
} __attribute__((preserve_access_index));

extern void *bpf_cast_to_kern_ctx(void *obj) __ksym;
extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct ft_sock);
} socks SEC(".maps");

// The maps the trackers read come in generations: FT_GENERATIONS copies
// behind a map of maps. The hooks add to the copy that phase names; the
// clock below turns to the next copy once a second, after emptying it. So a
// copy holds one second of the machine's activity, and is then left as it
// is for FT_GENERATIONS - 1 turns, in which every tracker that counts on
// these programs reads it on its own, without deleting anything: however
// many users' trackers run, a packet runs one set of programs. A tracker
// that reads late holds the clock back, for a while (FT_WAIT_TURNS). Each
// copy has the bound of the one map it replaces.
#define FT_TAKEN_MAP(name, entries, key_type, value_type)                                                    \
    struct name##_copy {                                                                                      \
        __uint(type, BPF_MAP_TYPE_HASH);                                                                      \
        __uint(map_flags, BPF_F_NO_PREALLOC);                                                                 \
        __uint(max_entries, entries);                                                                         \
        __type(key, key_type);                                                                                \
        __type(value, value_type);                                                                            \
    };                                                                                                        \
    struct name##_copy name##_0 SEC(".maps");                                                                 \
    struct name##_copy name##_1 SEC(".maps");                                                                 \
    struct name##_copy name##_2 SEC(".maps");                                                                 \
    struct name##_copy name##_3 SEC(".maps");                                                                 \
    struct {                                                                                                  \
        __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);                                                             \
        __uint(max_entries, FT_GENERATIONS);                                                                  \
        __type(key, __u32);                                                                                   \
        __array(values, struct name##_copy);                                                                  \
    } name SEC(".maps") = {.values = {&name##_0, &name##_1, &name##_2, &name##_3}}

// The copy of each taken map that the hooks add to: the turn's, modulo
// FT_GENERATIONS. Written by the clock only.
volatile __u32 phase = 0;
// The clock's turns so far: generation N is the N-th second's, kept in copy
// N % FT_GENERATIONS; the trackers read every generation below `tick`
// (Tracker.Shared.h). `emptying` is the turn whose copy the clock empties
// (or emptied last): a generation N is whole while it is below N +
// FT_GENERATIONS.
volatile __u64 tick = 0;
volatile __u64 emptying = 0;
volatile __u32 clock_started = 0;
// Set by the tracker while its first walk over the sockets runs: a
// connection open before the start that finds no room in `earlier` is told
// lost then, once, and not again at every walk after.
volatile __u32 first_walk = 0;

FT_TAKEN_MAP(flows, FT_MAX_FLOWS, struct ft_flow_key, struct ft_flow);
FT_TAKEN_MAP(spill, FT_MAX_SPILL, struct ft_spill_key, struct ft_spill);
// The members' sockets' (made while their user was a member), apart from
// everybody else's churn.
FT_TAKEN_MAP(own_flows, FT_MAX_OWN_FLOWS, struct ft_flow_key, struct ft_flow);
FT_TAKEN_MAP(own_spill, FT_MAX_OWN_SPILL, struct ft_spill_key, struct ft_spill);
// Per owner, without ends: what found the spill maps full.
FT_TAKEN_MAP(totals, FT_MAX_TOTALS, struct ft_spill_key, struct ft_spill);
// Other users' losses, per second.
FT_TAKEN_MAP(lost, FT_MAX_LOSERS, __u32, struct ft_lost);

// The copy of a taken map that the hooks add to now.
static __always_inline void *active(void *copies)
{
    const __u32 index = phase & (FT_GENERATIONS - 1);
    return bpf_map_lookup_elem(copies, &index);
}

// The users whose trackers the programs serve, by user id (Tracker.Shared.h):
// entries inserted by the trackers, deleted at the release of their claim
// sockets. Not preallocated, so that an entry a program holds is not handed
// to another user until the program is done with it.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, FT_MAX_MEMBERS);
    __type(key, __u32);
    __type(value, struct ft_member);
} members SEC(".maps");

// When each process was last announced, and under which name.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 8192);
    __type(key, __u32);
    __type(value, struct ft_announced);
} announced SEC(".maps");

// When a program (a user's command name) was last announced with a wake-up
// of the rings (the slots woken then): a tracker woken at a process's first
// socket looks up its executable while it runs, and learns the program's
// file by its name for the processes of that name that end before it looks.
// Those are announced without a wake-up for a while (each wake-up of a
// tracker costs the process making the socket some 30 us: the kernel's
// deferred work and a wake-up across CPUs), and read at the tracker's next
// poll. 4,096 programs at most; the least recently announced go first.
struct ft_program_key {
    __u32 uid;
    char comm[FT_COMM_LENGTH];
};
struct ft_program_woken {
    __u64 at;
    __u64 woken;
};
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, struct ft_program_key);
    __type(value, struct ft_program_woken);
} programs SEC(".maps");
#define FT_WAKE_AGAIN_NS (10ull * 1000 * 1000 * 1000)

// The members' announcement rings, one a slot: each tracker makes its own
// ring and puts it into a free slot, whose bit in ring_slots it takes; the
// release of its claim socket clears the bit. A slot's ring stays until the
// slot's next tracker replaces it (FT_MAX_MEMBERS rings of FT_RING_SIZE at
// most).
struct ft_ring {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, FT_RING_SIZE);
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, FT_MAX_MEMBERS);
    __type(key, __u32);
    __array(values, struct ft_ring);
} rings SEC(".maps");
// The slots in use (bit N: slot N), taken by the trackers by an exchange
// through their mapping of the programs' data.
volatile __u64 ring_slots = 0;
// Per slot: announcements that found its ring full (as long as the programs
// run: a slot's tracker counts from what it found there).
volatile __u64 ring_lost[FT_MAX_MEMBERS] = {};
// Per slot, written by its tracker (Tracker.Shared.h, FT_WAIT_TURNS): the
// turn at which its last whole read began (it has read every generation
// below it), and the turn before which every seat marked final has been
// read final by it, its close told. Both set to the clock's turn by a
// tracker taking the slot, so that it is not waited for from 0.
volatile __u64 read_tick[FT_MAX_MEMBERS] = {};
volatile __u64 seats_tick[FT_MAX_MEMBERS] = {};
// The slots whose trackers the clock no longer waits for, until they have
// read again (their read_tick moved since the clock last looked: seen_tick);
// and when it began to wait for its next turn (0: it does not wait).
volatile __u64 given_up = 0;
volatile __u64 seen_tick[FT_MAX_MEMBERS] = {};
volatile __u64 waiting_since = 0;

// Sockets counted without the socket storage or the traffic map (see
// Tracker.Shared.h): read by the tracker through its own mapping.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(map_flags, BPF_F_MMAPABLE);
    __uint(max_entries, FT_SEATS);
    __type(key, __u32);
    __type(value, struct ft_seat);
} seats SEC(".maps");

// TCP connections that the walk over the open connections (ft_pass) counts
// outside the seats, each with its record and what was booked of it:
// connections established since the start whose seat was taken, by cookie,
// from their establishment until both their close and their release; and
// connections open before the start, by their file's inode number (such a
// socket may have no cookie yet), from their first sight to their release.
struct ft_open_connections {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, FT_MAX_UNSEATED);
    __type(key, __u64);
    __type(value, struct ft_sock);
};
struct ft_open_connections unseated SEC(".maps");
struct ft_open_connections earlier SEC(".maps");

// The listeners open before the start, by their network namespace, address
// and port, with the process that held each at the first walk: the owner of
// the connections they accept (Tracker.Shared.h). An entry goes with its
// listener's release.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, FT_MAX_LISTENERS);
    __type(key, struct ft_listener_key);
    __type(value, struct ft_sock);
} listeners SEC(".maps");

// When the walk over the open connections last ran (bpf_ktime_get_ns).
volatile __u64 pass_at = 0;

// Counts of what could not be recorded (FT_STAT_*).
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, FT_STAT_COUNT);
    __type(key, __u32);
    __type(value, __u64);
} stats SEC(".maps");

static __always_inline void add_stat(__u32 which, __u64 amount)
{
    __u64 *value = bpf_map_lookup_elem(&stats, &which);
    if (value)
        __sync_fetch_and_add(value, amount);
}

// What the trackers the clock gave up on will not read, per slot and user
// (Tracker.Shared.h, FT_WAIT_TURNS): added to as long as the programs run,
// read by the slot's tracker, and deleted by the next tracker that takes
// the slot.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, FT_MAX_LOSERS);
    __type(key, struct ft_missed_key);
    __type(value, struct ft_lost);
} missed SEC(".maps");

// Books what could not be recorded of user Uid's traffic: Bytes of payload,
// Sockets not counted. A member's user has counters of its own in its entry;
// other users an entry each while there is room, and the machine's total.
static __always_inline void lose(__u32 uid, __u64 bytes, __u64 sockets)
{
    if (bytes)
        add_stat(FT_STAT_BYTES_LOST, bytes);
    if (sockets)
        add_stat(FT_STAT_SOCKETS_LOST, sockets);
    struct ft_member *member = bpf_map_lookup_elem(&members, &uid);
    if (member) {
        if (bytes)
            __sync_fetch_and_add(&member->bytes_lost, bytes);
        if (sockets)
            __sync_fetch_and_add(&member->sockets_lost, sockets);
        return;
    }
    void *losers = active(&lost);
    if (!losers)
        return;
    struct ft_lost *entry = bpf_map_lookup_elem(losers, &uid);
    if (!entry) {
        struct ft_lost fresh = {};
        fresh.bytes = bytes;
        fresh.sockets = sockets;
        if (bpf_map_update_elem(losers, &uid, &fresh, BPF_NOEXIST) == 0)
            return;
        entry = bpf_map_lookup_elem(losers, &uid);
        if (!entry)
            return; // more users than the map holds: the machine's total has it
    }
    __sync_fetch_and_add(&entry->bytes, bytes);
    __sync_fetch_and_add(&entry->sockets, sockets);
}

// The command name of Task's process: its leader's (the thread it started
// with, which the kernel names after its program), else the thread's own.
static __always_inline void process_comm_of(const struct task_struct *task, char *comm)
{
    const struct task_struct *leader = BPF_CORE_READ(task, group_leader);
    if (!leader || bpf_core_read(comm, FT_COMM_LENGTH, &leader->comm) != 0)
        bpf_core_read(comm, FT_COMM_LENGTH, &task->comm);
    comm[FT_COMM_LENGTH - 1] = 0;
}

// The same of the process that runs now.
static __always_inline void process_comm(char *comm)
{
    process_comm_of((const struct task_struct *)bpf_get_current_task(), comm);
}

// Answers a probe for the user's trackers on this cgroup: a UDP socket made
// by a thread named probe_name of a member's user Uid gets the member's
// tracker's process id and key when its claim comes before the one written
// there (Tracker.Shared.h). A user that is no member is not answered.
static __always_inline void answer_probe(struct bpf_sock *sk, __u32 uid)
{
    __u64 name[2] = {};
    if (bpf_get_current_comm(name, sizeof(name)) != 0 || name[0] != probe_name[0] || name[1] != probe_name[1])
        return;
    const struct ft_member *member = bpf_map_lookup_elem(&members, &uid);
    if (!member)
        return;
    const __u32 key = member->key;
    const __u32 pid = member->pid;
    // Each field through the context pointer itself: the verifier takes no
    // field's address computed once for a read and a write.
    barrier_var(sk);
    const __u32 holder = sk->mark;
    barrier_var(sk);
    const __u32 best = sk->priority;
    // Keys are microseconds, compared across their wrap; 0 comes last.
    int first = holder == 0;
    if (!first && key != 0)
        first = best == 0 || (__s32)(key - best) < 0 || (key == best && pid < holder);
    if (first) {
        barrier_var(sk);
        sk->mark = pid;
        barrier_var(sk);
        sk->priority = key;
    }
}

// The seat a socket's cookie falls on (cookies are given out in turn, so
// that sockets made close in time fall on seats apart).
static __always_inline struct ft_seat *seat_of(__u64 cookie)
{
    __u32 index = (__u32)cookie & (FT_SEATS - 1);
    return bpf_map_lookup_elem(&seats, &index);
}

static __always_inline int counted_socket(const struct bpf_sock *sk)
{
    return (sk->family == AF_INET || sk->family == AF_INET6)
        && (sk->protocol == IPPROTO_TCP || sk->protocol == IPPROTO_UDP);
}

static __always_inline int same_comm(const char *a, const char *b)
{
    const __u64 *x = (const __u64 *)a;
    const __u64 *y = (const __u64 *)b;
    return x[0] == y[0] && x[1] == y[1];
}

// Whether two addresses (network order, IPv4 in the first word) are one.
static __always_inline int same_address(const __u32 *a, const __u32 *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// The clock that turns the taken maps' generations: a timer in a map
// value, started by the first socket made after the programs are attached
// (the tracker makes one) and started anew at each turn. It runs while a
// tracker holds the map (the kernel stops it with the last one).
struct ft_clock {
    struct bpf_timer timer;
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ft_clock);
} clock SEC(".maps");

static long drop_entry(void *map, const void *key, void *value, void *context)
{
    bpf_map_delete_elem(map, key);
    return 0;
}

// Empties copy Index of a taken map (its copies name_0 .. name_3).
#define FT_EMPTY(name, index)                                                                                 \
    do {                                                                                                      \
        switch (index) {                                                                                      \
        case 0: bpf_for_each_map_elem(&name##_0, drop_entry, 0, 0); break;                                   \
        case 1: bpf_for_each_map_elem(&name##_1, drop_entry, 0, 0); break;                                   \
        case 2: bpf_for_each_map_elem(&name##_2, drop_entry, 0, 0); break;                                   \
        default: bpf_for_each_map_elem(&name##_3, drop_entry, 0, 0); break;                                  \
        }                                                                                                     \
    } while (0)

// What the trackers the clock gave up on will not read (Tracker.Shared.h,
// FT_WAIT_TURNS): Bytes and Sockets of user Uid, for the slots of Slots
// whose trackers have not read the seats marked final before Before.
struct ft_missing {
    __u64 slots;
    __u64 before;
    __u64 bytes;
    __u64 sockets;
    __u32 uid;
    __u32 reserved;
};

// Books it to one member's tracker: its own user's in its entry of the
// members map, other users' in the missed map, and when that is full in the
// machine's total.
static long miss_member(void *map, const __u32 *member_uid, struct ft_member *member, struct ft_missing *m)
{
    const __u32 slot = member->slot;
    if (slot >= FT_MAX_MEMBERS || !(m->slots & (1ull << slot)) || seats_tick[slot & (FT_MAX_MEMBERS - 1)] >= m->before)
        return 0;
    if (*member_uid == m->uid) {
        __sync_fetch_and_add(&member->bytes_lost, m->bytes);
        __sync_fetch_and_add(&member->sockets_lost, m->sockets);
        return 0;
    }
    struct ft_missed_key key = {};
    key.slot = slot;
    key.uid = m->uid;
    struct ft_lost *entry = bpf_map_lookup_elem(&missed, &key);
    if (!entry) {
        struct ft_lost fresh = {};
        fresh.bytes = m->bytes;
        fresh.sockets = m->sockets;
        if (bpf_map_update_elem(&missed, &key, &fresh, BPF_NOEXIST) == 0)
            return 0;
        entry = bpf_map_lookup_elem(&missed, &key);
        if (!entry) {
            add_stat(FT_STAT_BYTES_LOST, m->bytes);
            add_stat(FT_STAT_SOCKETS_LOST, m->sockets);
            return 0;
        }
    }
    __sync_fetch_and_add(&entry->bytes, m->bytes);
    __sync_fetch_and_add(&entry->sockets, m->sockets);
    return 0;
}

static __always_inline void miss(__u64 slots, __u64 before, __u32 uid, __u64 bytes, __u64 sockets)
{
    struct ft_missing m = {};
    m.slots = slots;
    m.before = before;
    m.bytes = bytes;
    m.sockets = sockets;
    m.uid = uid;
    bpf_for_each_map_elem(&members, miss_member, &m, 0);
}

// An entry of a copy about to be emptied, which the given up slots
// (*Slots) have not read.
static long miss_flow(void *map, const struct ft_flow_key *key, struct ft_flow *flow, __u64 *slots)
{
    miss(*slots, ~0ull, flow->uid, flow->in + flow->out, 0);
    return 0;
}

static long miss_spill(void *map, const struct ft_spill_key *key, struct ft_spill *spill, __u64 *slots)
{
    miss(*slots, ~0ull, key->uid, spill->in + spill->out, 0);
    return 0;
}

static long miss_lost(void *map, const __u32 *uid, struct ft_lost *lost, __u64 *slots)
{
    miss(*slots, ~0ull, *uid, lost->bytes, lost->sockets);
    return 0;
}

// Books copy Index of a taken map to the given up slots (*Slots) with
// Callback.
#define FT_MISS(name, index, callback, slots)                                                                   \
    do {                                                                                                      \
        switch (index) {                                                                                      \
        case 0: bpf_for_each_map_elem(&name##_0, callback, slots, 0); break;                                 \
        case 1: bpf_for_each_map_elem(&name##_1, callback, slots, 0); break;                                 \
        case 2: bpf_for_each_map_elem(&name##_2, callback, slots, 0); break;                                 \
        default: bpf_for_each_map_elem(&name##_3, callback, slots, 0); break;                                \
        }                                                                                                     \
    } while (0)

// The members' trackers as the clock sees them at a turn: in use (the ring
// slots), those that have not read the generation the next copy holds
// (Behind; Moving: those of them that told a read since the clock last
// looked), and of those it waits for (all but Given up) the earliest turn
// before which one has not read every seat marked final.
struct ft_readers {
    __u64 next;
    __u64 used;
    __u64 behind;
    __u64 moving;
    __u64 given_up;
    __u64 read_from;
};

static long note_reader(void *map, const __u32 *uid, struct ft_member *member, struct ft_readers *r)
{
    const __u32 slot = member->slot;
    if (slot >= FT_MAX_MEMBERS || !(r->used & (1ull << slot)))
        return 0;
    const __u32 index = slot & (FT_MAX_MEMBERS - 1);
    const __u64 read = read_tick[index];
    const int moved = read != seen_tick[index];
    seen_tick[index] = read;
    if (read + FT_GENERATIONS <= r->next) {
        r->behind |= 1ull << slot;
        if (moved)
            r->moving |= 1ull << slot;
    }
    return 0;
}

static long note_waited(void *map, const __u32 *uid, struct ft_member *member, struct ft_readers *r)
{
    const __u32 slot = member->slot;
    if (slot >= FT_MAX_MEMBERS || !(r->used & ~r->given_up & (1ull << slot)))
        return 0;
    const __u64 read = seats_tick[slot & (FT_MAX_MEMBERS - 1)];
    if (read < r->read_from)
        r->read_from = read;
    return 0;
}

// What the seats' pass at a turn goes by: the earliest turn before which a
// tracker waited for has not read every seat marked final, and the slots
// given up.
struct ft_freeing {
    __u64 read_from;
    __u64 given_up;
};

// Frees a seat marked final FT_SEAT_GRACE turns ago or more that every
// tracker waited for has read since; a given up tracker that has not is
// told the socket lost.
static long free_final_seat(void *map, const __u32 *key, struct ft_seat *seat, struct ft_freeing *freeing)
{
    const __u64 cookie = seat->cookie;
    if (cookie == 0 || cookie == FT_SEAT_TAKING || !(seat->flags & FT_SEAT_FINAL))
        return 0;
    const __u64 final = seat->final_tick;
    if (tick < final + FT_SEAT_GRACE || freeing->read_from <= final)
        return 0;
    const __u32 uid = seat->uid;
    if (__sync_val_compare_and_swap(&seat->cookie, cookie, 0) == cookie && freeing->given_up)
        miss(freeing->given_up, final + 1, uid, 0, 1);
    return 0;
}

// A turn: the next generation's copy is emptied (it held the generation
// FT_GENERATIONS turns old) and handed to the hooks; then the final seats
// that every tracker has read are freed. It waits while a tracker has not
// read the generation to be emptied, FT_WAIT_TURNS turns at most
// (Tracker.Shared.h).
static int turn(void *map, __u32 *key, struct ft_clock *clock)
{
    struct ft_readers readers = {};
    readers.next = tick + 1;
    readers.used = ring_slots;
    bpf_for_each_map_elem(&members, note_reader, &readers, 0);
    // A slot given up whose tracker reads again (or that its tracker left)
    // is waited for again.
    __u64 gave_up = given_up & readers.behind & ~readers.moving;
    const __u64 waited = readers.behind & ~gave_up;
    if (waited) {
        const __u64 now = bpf_ktime_get_ns();
        if (!waiting_since)
            waiting_since = now;
        if (now - waiting_since < FT_WAIT_TURNS * FT_TICK_NS) {
            given_up = gave_up;
            bpf_timer_start(&clock->timer, FT_WAIT_AGAIN_NS, 0);
            return 0;
        }
        gave_up |= waited;
    }
    waiting_since = 0;
    given_up = gave_up;
    readers.given_up = gave_up;
    readers.read_from = ~0ull;
    bpf_for_each_map_elem(&members, note_waited, &readers, 0);
    struct ft_freeing freeing = {};
    freeing.read_from = readers.read_from;
    freeing.given_up = gave_up;

    const __u64 next = readers.next;
    __sync_lock_test_and_set(&emptying, next);
    const __u32 index = next & (FT_GENERATIONS - 1);
    if (gave_up) {
        FT_MISS(flows, index, miss_flow, &gave_up);
        FT_MISS(own_flows, index, miss_flow, &gave_up);
        FT_MISS(spill, index, miss_spill, &gave_up);
        FT_MISS(own_spill, index, miss_spill, &gave_up);
        FT_MISS(totals, index, miss_spill, &gave_up);
        FT_MISS(lost, index, miss_lost, &gave_up);
    }
    FT_EMPTY(flows, index);
    FT_EMPTY(spill, index);
    FT_EMPTY(own_flows, index);
    FT_EMPTY(own_spill, index);
    FT_EMPTY(totals, index);
    FT_EMPTY(lost, index);
    phase = index;
    __sync_lock_test_and_set(&tick, next);
    bpf_for_each_map_elem(&seats, free_final_seat, &freeing, 0);
    bpf_timer_start(&clock->timer, FT_TICK_NS, 0);
    return 0;
}

static __always_inline void start_clock(void)
{
    const __u32 zero = 0;
    struct ft_clock *clock_value = bpf_map_lookup_elem(&clock, &zero);
    if (!clock_value)
        return;
    // Refused while no tracker holds the map (and when started already).
    if (bpf_timer_init(&clock_value->timer, &clock, 1 /* CLOCK_MONOTONIC */) != 0)
        return;
    bpf_timer_set_callback(&clock_value->timer, turn);
    if (bpf_timer_start(&clock_value->timer, FT_TICK_NS, 0) == 0)
        clock_started = 1;
}

// Marks a seat final, after the turn it happened in.
static __always_inline void mark_final(struct ft_seat *seat, __u32 flags)
{
    seat->final_tick = tick;
    __sync_fetch_and_or(&seat->flags, flags);
}

SEC("cgroup/sock_create")
int ft_sock_create(struct bpf_sock *sk)
{
    if (!clock_started)
        start_clock();
    if (!counted_socket(sk))
        return 1;
    const __u32 uid = (__u32)bpf_get_current_uid_gid();
    if (sk->protocol == IPPROTO_UDP)
        answer_probe(sk, uid);
    struct ft_sock *st = bpf_sk_storage_get(&socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!st) {
        lose(uid, 0, 1);
        return 1;
    }
    st->cookie = bpf_get_socket_cookie(sk);
    st->tgid = bpf_get_current_pid_tgid() >> 32;
    st->uid = uid;
    process_comm(st->comm);
    // A TCP socket made here that connects has its SYN acknowledged too.
    st->booked_in = 0;
    st->booked_out = sk->protocol == IPPROTO_TCP ? 1 : 0;
    st->flags = FT_FLOW_OWNED | FT_SOCK_BASED | (bpf_map_lookup_elem(&members, &uid) ? FT_SOCK_MEMBER : 0);

    const __u64 now = bpf_ktime_get_ns();
    const __u32 tgid = st->tgid;
    // To every member's ring; only to those it was not told to, when it was
    // announced lately under this name. A ring that is full is told at the
    // process's next socket.
    const __u64 used = ring_slots;
    __u64 to = used;
    struct ft_announced fresh = {};
    fresh.at = now;
    struct ft_announced *last = bpf_map_lookup_elem(&announced, &tgid);
    if (last && now - last->at < FT_ANNOUNCE_AGAIN_NS && same_comm(last->comm, st->comm)) {
        to = used & ~last->told;
        if (!to)
            return 1;
        fresh.at = last->at;
        fresh.told = last->told & used;
    }
    // The rings to wake: those that were not woken for this program lately.
    struct ft_program_key program = {};
    program.uid = uid;
    __builtin_memcpy(program.comm, st->comm, sizeof(program.comm));
    struct ft_program_woken *woken = bpf_map_lookup_elem(&programs, &program);
    __u64 wake = to;
    if (woken && now - woken->at < FT_WAKE_AGAIN_NS)
        wake &= ~woken->woken;
    __u64 rang = 0;
    for (__u32 slot = 0; slot < FT_MAX_MEMBERS; ++slot) {
        if (!(to & (1ull << slot)))
            continue;
        // The key apart from the loop's count, whose bound the verifier
        // then keeps for the index below.
        const __u32 key = slot;
        void *ring = bpf_map_lookup_elem(&rings, &key);
        if (!ring)
            continue;
        struct ft_process_event *event = bpf_ringbuf_reserve(ring, sizeof(*event), 0);
        if (!event) {
            __sync_fetch_and_add(&ring_lost[slot & (FT_MAX_MEMBERS - 1)], 1);
            continue;
        }
        event->tgid = tgid;
        event->uid = st->uid;
        __builtin_memcpy(event->comm, st->comm, sizeof(event->comm));
        // Without a branch (BPF_RB_NO_WAKEUP + 1 is BPF_RB_FORCE_WAKEUP), so
        // that the verifier follows one path a slot, not one a combination.
        const __u64 ring_it = (wake >> slot) & 1;
        bpf_ringbuf_submit(event, BPF_RB_NO_WAKEUP + ring_it);
        rang |= ring_it << slot;
        fresh.told |= 1ull << slot;
    }
    if (rang) {
        struct ft_program_woken now_woken = {};
        now_woken.at = now;
        now_woken.woken = rang | (woken && now - woken->at < FT_WAKE_AGAIN_NS ? woken->woken : 0);
        bpf_map_update_elem(&programs, &program, &now_woken, BPF_ANY);
    }
    __builtin_memcpy(fresh.comm, st->comm, sizeof(fresh.comm));
    bpf_map_update_elem(&announced, &tgid, &fresh, BPF_ANY);
    return 1;
}

// A socket's entry in its owner's traffic map: the members' sockets have a
// map of their own.
static __always_inline struct ft_flow *find_flow(int own, const struct ft_flow_key *key)
{
    void *map = own ? active(&own_flows) : active(&flows);
    return map ? bpf_map_lookup_elem(map, key) : 0;
}

static __always_inline long add_flow(int own, const struct ft_flow_key *key, const struct ft_flow *entry)
{
    void *map = own ? active(&own_flows) : active(&flows);
    return map ? bpf_map_update_elem(map, key, entry, BPF_NOEXIST) : -1;
}

// A datagram's payload and its ends, as its headers give them.
struct ft_datagram {
    __u32 length;
    __u32 family;
    __u32 source[4];
    __u32 destination[4];
};

// The UDP payload of the packet: its length less the IP header, the IPv6
// extension headers and the UDP header. A chain of extension headers longer
// than the walk follows still counts: the payload is taken as what follows
// the headers walked, less a UDP header.
static __always_inline int read_datagram(struct __sk_buff *skb, struct ft_datagram *d)
{
    __u32 offset;
    __u8 next;
    // The fixed header straight from the packet where it lies in the linear
    // part (it does, but for odd drivers), else through the copying helper.
    const void *data = (const void *)(long)skb->data;
    const void *data_end = (const void *)(long)skb->data_end;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        __u8 header[20];
        if (data + sizeof(header) <= data_end)
            __builtin_memcpy(header, data, sizeof(header));
        else if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)))
            return 0;
        d->family = AF_INET;
        __builtin_memcpy(&d->source[0], header + 12, 4);
        __builtin_memcpy(&d->destination[0], header + 16, 4);
        offset = (header[0] & 0x0F) * 4;
        next = header[9];
        if (((header[6] << 8) | header[7]) & 0x1FFF) { // a later fragment: no UDP header
            d->length = skb->len > offset ? skb->len - offset : 0;
            return 1;
        }
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        __u8 header[40];
        if (data + sizeof(header) <= data_end)
            __builtin_memcpy(header, data, sizeof(header));
        else if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)))
            return 0;
        d->family = AF_INET6;
        __builtin_memcpy(d->source, header + 8, 16);
        __builtin_memcpy(d->destination, header + 24, 16);
        next = header[6];
        offset = 40;
#pragma unroll
        for (int i = 0; i < 8; ++i) {
            if (next == 0 || next == 43 || next == 60) { // hop-by-hop, routing, destination options
                __u8 ext[2];
                if (bpf_skb_load_bytes(skb, offset, ext, 2))
                    break;
                next = ext[0];
                offset += (ext[1] + 1) * 8;
            } else if (next == 44) { // fragment
                __u8 ext[4];
                if (bpf_skb_load_bytes(skb, offset, ext, 4))
                    break;
                next = ext[0];
                offset += 8;
                if ((ext[2] << 8 | ext[3]) & 0xFFF8) {
                    d->length = skb->len > offset ? skb->len - offset : 0;
                    return 1;
                }
            } else {
                break;
            }
        }
        if (next != IPPROTO_UDP && next != 0 && next != 43 && next != 60 && next != 44)
            return 0; // not a datagram (an ICMP error, say)
    } else {
        return 0;
    }
    if (skb->protocol == bpf_htons(ETH_P_IP) && next != IPPROTO_UDP)
        return 0;
    offset += 8;
    d->length = skb->len > offset ? skb->len - offset : 0;
    return 1;
}

// Every field is read, whatever the family, before one is chosen: the
// verifier takes no pointer arithmetic on a socket, which a compiler choosing
// between two fields' addresses would make.
static __always_inline void ends_of(const struct bpf_sock *sk, __u8 *Family, __u32 *Local, __u32 *Remote,
                                    __u16 *LocalPort, __u16 *RemotePort)
{
    const __u32 family = sk->family;
    const __u32 localPort = sk->src_port;
    const __u16 remotePort = sk->dst_port;
    const __u32 local4 = sk->src_ip4;
    const __u32 remote4 = sk->dst_ip4;
    __u32 local6[4], remote6[4];
    local6[0] = sk->src_ip6[0];
    local6[1] = sk->src_ip6[1];
    local6[2] = sk->src_ip6[2];
    local6[3] = sk->src_ip6[3];
    remote6[0] = sk->dst_ip6[0];
    remote6[1] = sk->dst_ip6[1];
    remote6[2] = sk->dst_ip6[2];
    remote6[3] = sk->dst_ip6[3];
    *LocalPort = localPort;
    *RemotePort = bpf_ntohs(remotePort);
    *Family = family;
    if (family == AF_INET) {
        Local[0] = local4;
        Remote[0] = remote4;
    } else {
        __builtin_memcpy(Local, local6, sizeof(local6));
        __builtin_memcpy(Remote, remote6, sizeof(remote6));
    }
}

static __always_inline void set_ends(struct ft_flow *flow, const struct bpf_sock *sk)
{
    ends_of(sk, &flow->family, flow->local, flow->remote, &flow->local_port, &flow->remote_port);
}

// Takes the cookie's seat for the socket when it is free, with the owner of
// its record and its ends; null when taken. The caller sets the totals and
// opens it (open_seat): until then no hook counts in it, and the tracker
// passes it by.
static __always_inline struct ft_seat *take_seat(__u64 cookie, const struct ft_sock *st, const struct bpf_sock *sk)
{
    struct ft_seat *seat = seat_of(cookie);
    if (!seat || seat->cookie != 0)
        return 0;
    if (__sync_val_compare_and_swap(&seat->cookie, 0, FT_SEAT_TAKING) != 0)
        return 0;
    __builtin_memset(seat->remote, 0, sizeof(seat->remote));
    __builtin_memset(seat->local, 0, sizeof(seat->local));
    seat->flags = st->flags & (FT_FLOW_OWNED | FT_FLOW_CLOSED);
    seat->tgid = st->tgid;
    seat->uid = st->uid;
    seat->protocol = sk->protocol;
    seat->sk = 0;
    __builtin_memcpy(seat->comm, st->comm, sizeof(seat->comm));
    ends_of(sk, &seat->family, seat->local, seat->remote, &seat->local_port, &seat->remote_port);
    return seat;
}

// Whether the socket counts in this seat: the seat is its own, and the
// connection it was taken for is not closed (a TCP socket that connects
// again counts the new connection in its storage).
static __always_inline int seated_in(const struct ft_seat *seat, __u64 cookie)
{
    return seat && seat->cookie == cookie && !(seat->flags & FT_SEAT_FINAL);
}

// Opens a taken seat to the hooks and the tracker, after what was written in
// it (the exchange orders the writes before it).
static __always_inline void open_seat(struct ft_seat *seat, __u64 cookie)
{
    __sync_val_compare_and_swap(&seat->cookie, FT_SEAT_TAKING, cookie);
}

// Raises *Value to Wanted when it is lower (several CPUs may book one
// socket); what this call raised it by.
static __always_inline __u64 take_up_to(__u64 *Value, __u64 Wanted)
{
#pragma unroll
    for (int i = 0; i < 4; ++i) {
        const __u64 seen = *Value;
        if (seen >= Wanted)
            return 0;
        if (__sync_val_compare_and_swap(Value, seen, Wanted) == seen)
            return Wanted - seen;
    }
    return 0; // raised meanwhile: the next packet books what is left
}

// Raises *Value to Wanted when it is lower: the walk at each poll and the
// state callback may raise one seat at once, and a reading older than the
// other's never lowers it.
static __always_inline void raise_to(__u64 *Value, __u64 Wanted)
{
    take_up_to(Value, Wanted);
}

// Adds to the entry of Key in the active copy of Map (made when missing);
// false when it is full.
static __always_inline int add_spill(void *copies, const struct ft_spill_key *key, __u64 in, __u64 out)
{
    void *map = active(copies);
    if (!map)
        return 0;
    struct ft_spill *entry = bpf_map_lookup_elem(map, key);
    if (!entry) {
        struct ft_spill fresh = {};
        fresh.in = in;
        fresh.out = out;
        if (bpf_map_update_elem(map, key, &fresh, BPF_NOEXIST) == 0)
            return 1;
        entry = bpf_map_lookup_elem(map, key);
        if (!entry)
            return 0;
    }
    __sync_fetch_and_add(&entry->in, in);
    __sync_fetch_and_add(&entry->out, out);
    return 1;
}

// Books to the owner, by the flow's ends, when its traffic map is full; in
// the owner's totals when its spill map is full too, by the remote
// address's network (its /24, or /64 for IPv6: a process that talks to many
// addresses takes one entry per network there, and the program still tells
// loopback and the local network from the rest); lost, to the owner's user,
// when even those are full.
static __always_inline void spill_over(const struct ft_sock *st, const struct ft_flow *flow, __u64 in, __u64 out)
{
    struct ft_spill_key sk = {};
    sk.tgid = st->tgid;
    sk.uid = st->uid;
    __builtin_memcpy(sk.comm, st->comm, sizeof(sk.comm));
    sk.protocol = flow->protocol;
    sk.family = flow->family;
    __builtin_memcpy(sk.local, flow->local, sizeof(sk.local));
    __builtin_memcpy(sk.remote, flow->remote, sizeof(sk.remote));
    int booked = (st->flags & FT_SOCK_MEMBER) ? add_spill(&own_spill, &sk, in, out) : add_spill(&spill, &sk, in, out);
    if (!booked) {
        if (sk.family == AF_INET) {
            sk.remote[0] &= bpf_htonl(0xFFFFFF00);
        } else {
            sk.remote[2] = 0;
            sk.remote[3] = 0;
        }
        booked = add_spill(&totals, &sk, in, out);
    }
    if (booked)
        add_stat(FT_STAT_SPILLED, in + out);
    else
        lose(st->uid, in + out, 0);
}

// A socket's ends as the walks read them.
struct ft_ends {
    __u32 local[4];
    __u32 remote[4];
    __u16 local_port;
    __u16 remote_port;
    __u8 family;
};

// The key of the listener that a socket (a listener, or a connection it
// accepted) is bound to: its network namespace, family, own address and
// port; Every: the address left out (a listener bound to every address).
static __always_inline void listener_key_of(const struct sock *sk, struct ft_listener_key *key, int every)
{
    const struct net *net = sk->__sk_common.skc_net.net;
    key->netns = net ? net->net_cookie : 0;
    key->family = sk->__sk_common.skc_family;
    key->port = sk->__sk_common.skc_num;
    if (every)
        return;
    if (key->family == AF_INET) {
        key->address[0] = sk->__sk_common.skc_rcv_saddr;
    } else {
#pragma unroll
        for (int i = 0; i < 4; ++i)
            key->address[i] = sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr32[i];
    }
}

static __always_inline void listener_key(const struct sock *sk, struct ft_listener_key *key)
{
    listener_key_of(sk, key, 0);
}

// Gives a connection accepted by a listener open before the start, whose
// record has no owner, the owner noted of that listener (bound to the
// connection's own address, or to every address of its family).
static __always_inline void adopt_listeners_owner(struct ft_sock *st, const struct sock *child)
{
    struct ft_listener_key key = {};
    listener_key_of(child, &key, 0);
    const struct ft_sock *owner = bpf_map_lookup_elem(&listeners, &key);
    if (!owner) {
        struct ft_listener_key every = {};
        listener_key_of(child, &every, 1);
        owner = bpf_map_lookup_elem(&listeners, &every);
    }
    if (!owner)
        return;
    st->tgid = owner->tgid;
    st->uid = owner->uid;
    __builtin_memcpy(st->comm, owner->comm, sizeof(st->comm));
    st->flags |= owner->flags & (FT_FLOW_OWNED | FT_SOCK_MEMBER);
}

// Books what a socket moved to its entry of the traffic map (made when
// missing, with the socket's ends, or for UDP the datagram's; Ends, when
// given, in place of the socket's).
static __always_inline void book(struct ft_sock *st, struct bpf_sock *sk, const struct ft_ends *ends,
                                 const struct ft_flow_key *key, __u32 protocol, const struct ft_datagram *datagram,
                                 int egress, __u64 in, __u64 out)
{
    const __u32 was = st->flags;
    if (!(was & FT_SOCK_TRAFFIC))
        __sync_fetch_and_or(&st->flags, FT_SOCK_TRAFFIC);
    const int own = (st->flags & FT_SOCK_MEMBER) != 0;
    struct ft_flow *flow = find_flow(own, key);
    if (!flow) {
        struct ft_flow entry = {};
        entry.in = in;
        entry.out = out;
        entry.tgid = st->tgid;
        entry.uid = st->uid;
        entry.flags = st->flags & (FT_FLOW_OWNED | FT_FLOW_CLOSED);
        // The connection's first bytes: with the entries after it, its
        // entries add up to its own counts.
        if ((was & (FT_SOCK_WHOLE | FT_SOCK_TRAFFIC)) == FT_SOCK_WHOLE)
            entry.flags |= FT_FLOW_FIRST;
        entry.protocol = protocol;
        __builtin_memcpy(entry.comm, st->comm, sizeof(entry.comm));
        if (ends) {
            entry.family = ends->family;
            entry.local_port = ends->local_port;
            entry.remote_port = ends->remote_port;
            __builtin_memcpy(entry.local, ends->local, sizeof(entry.local));
            __builtin_memcpy(entry.remote, ends->remote, sizeof(entry.remote));
        } else {
            set_ends(&entry, sk);
        }
        if (protocol == IPPROTO_UDP) {
            // The datagram's own ends: an unconnected socket has no remote
            // end, and one bound to every address no local one.
            entry.family = datagram->family;
            __builtin_memcpy(entry.local, egress ? datagram->source : datagram->destination, sizeof(entry.local));
            __builtin_memcpy(entry.remote, key->remote, sizeof(entry.remote));
        }
        if (add_flow(own, key, &entry) == 0)
            return;
        flow = find_flow(own, key); // made meanwhile on another CPU
        if (!flow) {
            spill_over(st, &entry, in, out);
            return;
        }
    }
    if (in)
        __sync_fetch_and_add(&flow->in, in);
    if (out)
        __sync_fetch_and_add(&flow->out, out);
}

// The first bytes of a TCP segment's header (up to its flags) and where the
// header starts (IPv4, or IPv6 without extension headers, as TCP sends):
// straight from the packet where they lie in its linear part, as TCP builds
// them, else through the copying helper. False when they cannot be read.
static __always_inline int tcp_header(struct __sk_buff *skb, __u8 (*Tcp)[14], __u32 *Offset)
{
    const __u8 *data = (const __u8 *)(long)skb->data;
    const __u8 *data_end = (const __u8 *)(long)skb->data_end;
    __u32 offset;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        __u8 first;
        if (data + 1 <= data_end)
            first = data[0];
        else if (bpf_skb_load_bytes(skb, 0, &first, 1))
            return 0;
        offset = (first & 0x0F) * 4;
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        __u8 next;
        if (data + 7 <= data_end)
            next = data[6];
        else if (bpf_skb_load_bytes(skb, 6, &next, 1))
            return 0;
        if (next != IPPROTO_TCP)
            return 0;
        offset = 40;
    } else {
        return 0;
    }
    *Offset = offset;
    if (data + offset + sizeof(*Tcp) <= data_end) {
        __builtin_memcpy(*Tcp, data + offset, sizeof(*Tcp));
        return 1;
    }
    return bpf_skb_load_bytes(skb, offset, *Tcp, sizeof(*Tcp)) == 0;
}

// Whether a TCP segment carries a FIN.
static __always_inline int peer_fin(struct __sk_buff *skb)
{
    __u8 tcp[14];
    __u32 offset;
    return tcp_header(skb, &tcp, &offset) && (tcp[13] & 0x01);
}

// The same, with its flags read in place where they lie in the packet's
// linear part, as TCP builds it (IPv4, or IPv6 with TCP after the fixed
// header: the caller found it so).
static __always_inline int segment_fin(struct __sk_buff *skb)
{
    const __u8 *data = (const __u8 *)(long)skb->data;
    const __u8 *data_end = (const __u8 *)(long)skb->data_end;
    __u32 offset = 40;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        if (data + 20 > data_end)
            return peer_fin(skb);
        offset = (data[0] & 0x0F) * 4;
    }
    const __u8 *tcp = data + offset;
    if (tcp + 14 > data_end)
        return peer_fin(skb);
    return tcp[13] & 0x01;
}

// The transport protocol as the packet's own IP header names it (IPv4's
// protocol field, IPv6's next header), read in place without a look at the
// socket; 0 when the header is not in the packet's linear part.
static __always_inline __u32 packet_protocol(const struct __sk_buff *skb)
{
    const __u8 *data = (const __u8 *)(long)skb->data;
    const __u8 *data_end = (const __u8 *)(long)skb->data_end;
    const __u32 protocol = skb->protocol;
    if (protocol == bpf_htons(ETH_P_IP)) {
        if (data + 20 > data_end)
            return 0;
        return data[9];
    }
    if (protocol == bpf_htons(ETH_P_IPV6)) {
        if (data + 40 > data_end)
            return 0;
        return data[6];
    }
    return 0;
}

// The inode number of a socket's file (0 when it has none).
static __always_inline __u64 inode_of(const struct socket *socket)
{
    if (!socket)
        return 0;
    const struct file *file = socket->file;
    if (!file)
        return 0;
    const struct inode *inode = file->f_inode;
    return inode ? inode->i_ino : 0;
}

// Notes that the peer's FIN came in, before the kernel takes it in: while
// ours is out (FIN_WAIT1, FIN_WAIT2), where no later state tells it, for
// the state callback at the close; and while the connection is
// established, where the walk may read it counted before the state changes
// for it (ft_tcp_reading).
static __noinline int note_peer_fin(struct __sk_buff *skb)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk || !counted_socket(sk) || sk->protocol != IPPROTO_TCP)
        return 1;
    const __u32 state = sk->state;
    if (state != 1 /* ESTABLISHED */ && state != 4 /* FIN_WAIT1 */ && state != 5 /* FIN_WAIT2 */)
        return 1;
    const __u64 cookie = bpf_get_socket_cookie(skb);
    struct ft_seat *seat = seat_of(cookie);
    if (seated_in(seat, cookie)) {
        if (!(seat->flags & FT_SOCK_PEER_FIN))
            __sync_fetch_and_or(&seat->flags, FT_SOCK_PEER_FIN);
        return 1;
    }
    struct ft_sock *entry = bpf_map_lookup_elem(&unseated, &cookie);
    if (!entry) {
        // One open before the start, by its file.
        const struct sk_buff *kernel = bpf_cast_to_kern_ctx(skb);
        const struct sock *held = kernel->sk;
        __u64 inode = held ? inode_of(held->sk_socket) : 0;
        entry = inode ? bpf_map_lookup_elem(&earlier, &inode) : 0;
    }
    if (entry && !(entry->flags & FT_SOCK_PEER_FIN))
        __sync_fetch_and_or(&entry->flags, FT_SOCK_PEER_FIN);
    return 1;
}

// The cookie of the packet's socket as the socket holds it: 0 when none was
// given to it yet (or the packet has no socket). Read in place, without the
// cookie helper, which makes a datagram's hooks cost half as much again: a
// seated socket was given its cookie when it took its seat.
static __always_inline __u64 cookie_given(struct __sk_buff *skb)
{
    const struct sk_buff *kernel = bpf_cast_to_kern_ctx(skb);
    const struct sock *sk = kernel->sk;
    return sk ? sk->__sk_common.skc_cookie.counter : 0;
}

// Adds a datagram of a seated socket to its seat, whatever its addresses
// (every datagram of a UDP socket counts): its cookie and seat, and its
// length read straight from its headers (IPv4, or IPv6 with UDP right after
// the fixed header; a fragment is read below). False when it is not one
// such: the full path below reads it.
static __always_inline int seated_datagram(struct __sk_buff *skb, int egress)
{
    const __u64 cookie = cookie_given(skb);
    if (!cookie)
        return 0;
    struct ft_seat *seat = seat_of(cookie);
    if (!seated_in(seat, cookie))
        return 0;
    __u32 headers = 48; // IPv6: the caller found UDP right after the fixed header
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        const __u8 *data = (const __u8 *)(long)skb->data;
        const __u8 *data_end = (const __u8 *)(long)skb->data_end;
        if (data + 20 > data_end)
            return 0;
        if (((data[6] << 8) | data[7]) & 0x3FFF) // a fragment
            return 0;
        headers = (data[0] & 0x0F) * 4 + 8;
    }
    __sync_fetch_and_add(egress ? &seat->out : &seat->in, skb->len > headers ? skb->len - headers : 0);
    return 1;
}

// What is left of a packet's counting once the paths above passed it by:
// a function of its own, so that the code those take on every packet lies
// on few cache lines, before it (what else runs on the CPU between two
// packets evicts the hooks' code; each line fetched again costs more than
// the instructions on it).
static __noinline int count_rest(struct __sk_buff *skb, int egress)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk || !counted_socket(sk))
        return 1;
    if (sk->protocol == IPPROTO_TCP)
        return egress || !peer_fin(skb) ? 1 : note_peer_fin(skb);

    // A datagram of a seated socket that the quick reading above passed
    // over (a fragment, or one behind IPv6 extension headers): added to its
    // totals, and nothing else.
    const __u64 cookie = bpf_get_socket_cookie(skb);
    struct ft_seat *seat = seat_of(cookie);
    const int seated = seated_in(seat, cookie);
    struct ft_datagram datagram = {};
    struct ft_flow_key key = {}; // the traffic map's, with the remote address
    key.cookie = cookie;
    if (!read_datagram(skb, &datagram))
        return 1;
    __builtin_memcpy(key.remote, egress ? datagram.destination : datagram.source, sizeof(key.remote));
    if (seated) {
        __sync_fetch_and_add(egress ? &seat->out : &seat->in, datagram.length);
        return 1;
    }

    struct ft_sock *st = bpf_sk_storage_get(&socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!st) {
        add_stat(FT_STAT_SOCKETS_LOST, 1);
        return 1;
    }
    // A new record (of a socket made before the programs were attached).
    if (st->cookie != cookie) {
        st->cookie = cookie;
        st->flags &= FT_FLOW_OWNED | FT_SOCK_MEMBER;
        // Without the process that made it, the socket's owner is known
        // still: the trackers tell a user of no other user's socket that
        // /proc would not show them.
        if (!(st->flags & FT_FLOW_OWNED))
            st->uid = bpf_get_socket_uid(skb);
    }
    const __u64 in = egress ? 0 : datagram.length;
    const __u64 out = egress ? datagram.length : 0;
    // The first datagram of a socket whose seat is free takes it: the
    // socket's datagrams after it are counted there, whatever their
    // addresses (its ends are shown as the first one's).
    if (!seat || seat->cookie == 0) {
        seat = take_seat(cookie, st, sk);
        if (seat) {
            seat->family = datagram.family;
            __builtin_memcpy(seat->local, egress ? datagram.source : datagram.destination, sizeof(seat->local));
            __builtin_memcpy(seat->remote, key.remote, sizeof(seat->remote));
            seat->base_in = seat->base_out = 0;
            seat->in = in;
            seat->out = out;
            open_seat(seat, cookie);
            return 1;
        }
    }
    if (!same_address(st->last_remote, key.remote))
        __builtin_memcpy(st->last_remote, key.remote, sizeof(key.remote));
    if (!in && !out)
        return 1;
    book(st, sk, 0, &key, IPPROTO_UDP, &datagram, egress, in, out);
    return 1;
}

static __always_inline int count(struct __sk_buff *skb, int egress)
{
    // A TCP connection is read where the kernel keeps its counts: by the
    // walk over the open connections (ft_pass) at each poll and by the
    // state callback at its close, not at its packets. So a TCP segment is
    // passed by on its own IP header, without a look at its socket or at
    // any memory of these programs (a line of their own that a packet
    // touches costs more than all the rest of the hook); only one coming in
    // with a FIN is looked at further. (A segment whose header is not found
    // there, behind IPv6 extension headers, is known by its socket below,
    // and passed by as well.)
    const __u32 protocol = packet_protocol(skb);
    if (protocol == IPPROTO_TCP) {
        if (egress || !segment_fin(skb))
            return 1;
        return note_peer_fin(skb);
    }
    if (protocol == IPPROTO_UDP && seated_datagram(skb, egress))
        return 1;
    return count_rest(skb, egress);
}

SEC("cgroup_skb/ingress")
int ft_ingress(struct __sk_buff *skb)
{
    return count(skb, 0);
}

SEC("cgroup_skb/egress")
int ft_egress(struct __sk_buff *skb)
{
    return count(skb, 1);
}

// A TCP connection's last counts: the kernel may end a connection without a
// packet after its last acknowledgement (a socket the process closed first
// goes to its time-wait at the peer's last ACK), so the change to the closed
// state books what is left. The state callbacks are asked for when the
// connection is established, which gives it its seat, or when that is taken
// its record in the unseated table, for the walk (ft_pass) to count it in.
SEC("sockops")
int ft_sockops(struct bpf_sock_ops *skops)
{
    const __u32 op = skops->op;
    if (op == BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB || op == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB) {
        bpf_sock_ops_cb_flags_set(skops, skops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
        // The connection counts from its start. An accepted connection's
        // record is a copy of its listener's (its owner); the kernel's count
        // of bytes acknowledged holds the SYN of a connection this side
        // opened, not of one it accepted.
        struct bpf_sock *sk = skops->sk;
        if (!sk || !counted_socket(sk) || sk->protocol != IPPROTO_TCP)
            return 1;
        struct ft_sock *st = bpf_sk_storage_get(&socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (!st) {
            add_stat(FT_STAT_SOCKETS_LOST, 1);
            return 1;
        }
        const struct bpf_sock_ops_kern *kernel = bpf_cast_to_kern_ctx(skops);
        if (op == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB && !(st->flags & FT_FLOW_OWNED))
            adopt_listeners_owner(st, kernel->sk);
        // A socket that connects again after its connection ended starts
        // anew too.
        const __u64 cookie = bpf_get_socket_cookie(skops);
        st->cookie = cookie;
        st->booked_in = 0;
        st->booked_out = op == BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB ? 1 : 0;
        // What gives the walk snd_una from bytes_acked (ft_tcp_reading).
        st->acked_less_una = (__u32)(skops->bytes_acked - skops->snd_una);
        st->flags = (st->flags & (FT_FLOW_OWNED | FT_SOCK_MEMBER)) | FT_SOCK_BASED | FT_SOCK_WHOLE | FT_SOCK_FOLLOWED;
        // Where the walk over the open connections finds it.
        st->sk = (__u64)kernel->sk;
        // The connection is counted in its seat, when free, until it closes.
        struct ft_seat *seat = take_seat(cookie, st, sk);
        if (seat) {
            seat->in = seat->base_in = st->booked_in;
            seat->out = seat->base_out = st->booked_out;
            seat->sk = st->sk;
            seat->acked_less_una = st->acked_less_una;
            open_seat(seat, cookie);
            return 1;
        }
        if (bpf_map_update_elem(&unseated, &cookie, st, BPF_ANY) != 0)
            lose(st->uid, 0, 1);
        return 1;
    }
    if (op != BPF_SOCK_OPS_STATE_CB || skops->args[1] != 7 /* CLOSE */)
        return 1;
    struct bpf_sock *sk = skops->sk;
    if (!sk || !counted_socket(sk) || sk->protocol != IPPROTO_TCP)
        return 1;
    const __u64 cookie = bpf_get_socket_cookie(skops);
    struct ft_seat *seat = seat_of(cookie);
    const int seated = seated_in(seat, cookie);
    struct ft_sock *entry = 0;
    if (!seated) {
        entry = bpf_map_lookup_elem(&unseated, &cookie);
        if (!entry)
            return 1;
    }
    const __u32 was = skops->args[0];
    // The note of the peer's FIN tells after ours only: a connection closed
    // from another state without passing through CLOSE_WAIT never took in
    // a FIN that came.
    const __u32 noted = was == 4 /* FIN_WAIT1 */ || was == 5 /* FIN_WAIT2 */ ? (seated ? seat->flags : entry->flags) : 0;
    const __u64 received = ft_without_peer_fin(was, noted, skops->bytes_received);
    __u64 acked = skops->bytes_acked;
    // Ours acknowledged (all that was sent is): one byte acknowledged that is
    // none of the payload.
    if ((was == 5 /* FIN_WAIT2 */ || was == 9 /* LAST_ACK */ || was == 11 /* CLOSING */)
        && skops->snd_una == skops->snd_nxt && acked)
        --acked;
    if (seated) {
        raise_to(&seat->in, received);
        raise_to(&seat->out, acked);
        mark_final(seat, FT_SEAT_FINAL);
        return 1;
    }
    const __u64 in = take_up_to(&entry->booked_in, received);
    const __u64 out = take_up_to(&entry->booked_out, acked);
    if (in || out) {
        struct ft_flow_key key = {};
        key.cookie = cookie;
        struct ft_datagram none = {};
        book(entry, sk, 0, &key, IPPROTO_TCP, &none, 1, in, out);
    }
    // Nothing more comes: the record goes (a connection that no process
    // holds, never accepted or the kernel's own, has no release).
    bpf_map_delete_elem(&unseated, &cookie);
    return 1;
}

// A TCP connection read from the kernel's socket, into R, as
// ft_tcp_reading says (the counts first, the note of the peer's FIN in its
// record, Flags, then the state), with its record's difference of the
// kernel's counts (none for one open before the start until walks read it
// alike). Una, when asked for, gets snd_una, read right after bytes_acked.
static __always_inline void read_connection(const struct sock *sk, const struct tcp_sock *tp, const __u32 *flags,
                                            const __u32 *acked_less_una, __u32 *una, struct ft_tcp_reading *r)
{
    r->received = tp->bytes_received;
    r->acked = tp->bytes_acked;
    barrier();
    if (una) {
        *una = tp->snd_una;
        barrier();
    }
    r->nxt = tp->snd_nxt;
    r->write_seq = tp->write_seq;
    barrier();
    if (flags)
        r->flags = *(volatile const __u32 *)flags;
    barrier();
    r->state = sk->__sk_common.skc_state;
    if (acked_less_una) {
        r->acked_less_una = *acked_less_una;
        r->paired = 1;
    }
}

// A TCP connection's payload read by the walks, as ft_tcp_payload takes
// it. Difference, when asked for, gets the difference this reading makes of
// bytes_acked and snd_una (ft_tcp_pairing).
static __always_inline int socket_counts(const struct sock *sk, const struct tcp_sock *tp, const __u32 *flags,
                                         const __u32 *acked_less_una, __u32 *difference, struct ft_tcp_counts *c)
{
    struct ft_tcp_reading r = {};
    __u32 una = 0;
    read_connection(sk, tp, flags, acked_less_una, difference ? &una : 0, &r);
    if (difference)
        *difference = (__u32)r.acked - una;
    return ft_tcp_payload(&r, c);
}

// A connection open before the start: its own difference of its counts,
// once walks read it alike (ft_tcp_pairing), else none.
static __always_inline const __u32 *paired_difference(const struct ft_sock *first)
{
    return (first->flags & FT_SOCK_PAIRED) ? &first->acked_less_una : 0;
}

// What a walk's reading of the difference of a connection open before the
// start makes of its record (ft_tcp_pairing): the difference is in place
// before the flag that vouches for it.
static __always_inline void pair_earlier(struct ft_sock *first, __u32 difference)
{
    const __u32 flags = first->flags;
    const __u32 mark = ft_tcp_pairing(flags, first->acked_less_una, difference);
    if (mark == FT_SOCK_SEEN)
        first->acked_less_una = difference;
    barrier();
    if (mark && !(flags & mark))
        __sync_fetch_and_or(&first->flags, mark);
}

// A socket's ends, as the kernel keeps them (as ends_of).
static __always_inline void socket_ends(const struct sock *sk, struct ft_ends *ends)
{
    const __u32 family = sk->__sk_common.skc_family;
    ends->family = family;
    ends->local_port = sk->__sk_common.skc_num;
    ends->remote_port = bpf_ntohs(sk->__sk_common.skc_dport);
    if (family == AF_INET) {
        ends->local[0] = sk->__sk_common.skc_rcv_saddr;
        ends->remote[0] = sk->__sk_common.skc_daddr;
    } else {
#pragma unroll
        for (int i = 0; i < 4; ++i) {
            ends->local[i] = sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr32[i];
            ends->remote[i] = sk->__sk_common.skc_v6_daddr.in6_u.u6_addr32[i];
        }
    }
}

// Whether the socket was made within the cgroup the programs are attached
// to (in it, or in one below it).
static __always_inline int made_within(const struct sock *sk)
{
    const struct cgroup *cgroup = sk->sk_cgrp_data.cgroup;
    for (int level = 0; level < 64 && cgroup; ++level) {
        const struct kernfs_node *node = cgroup->kn;
        if (node && node->id == walk_cgroup)
            return 1;
        const struct cgroup_subsys_state *parent = cgroup->self.parent;
        if (!parent)
            return 0;
        cgroup = bpf_rdonly_cast(parent, bpf_core_type_id_kernel(struct cgroup));
    }
    return 0;
}

// Books what a walked connection moved since it was last booked: by its
// cookie in the traffic map, or, for a connection open before the start
// that no one asked the cookie of yet, to its owner in the spill maps.
static __always_inline void book_walked(struct ft_sock *entry, const struct sock *sk, const struct ft_tcp_counts *tcp,
                                        int closing)
{
    const __u64 in = take_up_to(&entry->booked_in, tcp->received);
    const __u64 out = take_up_to(&entry->booked_out, tcp->acked + tcp->ahead);
    if (!in && !out && !(closing && (entry->flags & FT_SOCK_TRAFFIC)))
        return;
    struct ft_ends ends = {};
    socket_ends(sk, &ends);
    if (entry->cookie == 0) {
        struct ft_flow flow = {};
        flow.protocol = IPPROTO_TCP;
        flow.family = ends.family;
        __builtin_memcpy(flow.local, ends.local, sizeof(flow.local));
        __builtin_memcpy(flow.remote, ends.remote, sizeof(flow.remote));
        spill_over(entry, &flow, in, out);
        return;
    }
    struct ft_flow_key key = {};
    key.cookie = entry->cookie;
    struct ft_datagram none = {};
    book(entry, 0, &ends, &key, IPPROTO_TCP, &none, 1, in, out);
    if (closing) {
        struct ft_flow *flow = find_flow((entry->flags & FT_SOCK_MEMBER) != 0, &key);
        if (flow)
            __sync_fetch_and_or(&flow->flags, FT_FLOW_CLOSED);
    }
}

// The release of a tracker's claim socket (of cookie Cookie): the tracker's
// membership ends (its user's entry goes, when it is still the one that
// socket's tracker made) and its ring slot is free, however the tracker
// ended.
static __always_inline void end_membership(const struct ft_sock *st, __u64 cookie)
{
    const __u32 uid = st->uid;
    const struct ft_member *member = bpf_map_lookup_elem(&members, &uid);
    // Nothing but this release deletes the entry of this cookie: it is
    // still the one looked at when deleted.
    if (member && member->cookie == cookie)
        bpf_map_delete_elem(&members, &uid);
    const __u32 slot = st->slot;
    if (slot < FT_MAX_MEMBERS)
        __sync_fetch_and_and(&ring_slots, ~(1ull << slot));
}

// Books a socket's closing mark: the program folds what it had of the
// socket into its process.
SEC("cgroup/sock_release")
int ft_sock_release(struct bpf_sock *sk)
{
    if (!counted_socket(sk))
        return 1;
    const __u64 cookie = bpf_get_socket_cookie(sk);
    // A seated UDP socket has moved its last datagram; a TCP connection may
    // still send what its buffer holds, and is final once closed.
    struct ft_seat *seat = seat_of(cookie);
    if (seat && seat->cookie == cookie) {
        if (sk->protocol == IPPROTO_UDP)
            mark_final(seat, FT_FLOW_CLOSED | FT_SEAT_FINAL);
        else
            __sync_fetch_and_or(&seat->flags, FT_FLOW_CLOSED);
    }
    if (sk->protocol == IPPROTO_TCP) {
        const struct sock *kernel = bpf_cast_to_kern_ctx(sk);
        if (sk->state == 10 /* LISTEN */) {
            // A listener open before the start (one made since has its own
            // record): its entry goes with it.
            struct ft_sock *st = bpf_sk_storage_get(&socks, sk, 0, 0);
            if (!st || !(st->flags & FT_FLOW_OWNED)) {
                struct ft_listener_key key = {};
                listener_key(kernel, &key);
                bpf_map_delete_elem(&listeners, &key);
            }
            return 1;
        }
        struct ft_sock *entry = bpf_map_lookup_elem(&unseated, &cookie);
        if (entry) {
            // Its close books what is left, with the mark: it goes with
            // the bytes booked so far too.
            __sync_fetch_and_or(&entry->flags, FT_FLOW_CLOSED);
            if (entry->flags & FT_SOCK_TRAFFIC) {
                struct ft_tcp_counts none = {};
                none.received = entry->booked_in;
                none.acked = entry->booked_out;
                book_walked(entry, kernel, &none, 1);
            }
            return 1;
        }
        // Open before the start: what it moved up to now, and all that the
        // process handed to TCP, which TCP sends after the release (its FIN
        // aside). Nothing comes in after the release that a process reads.
        __u64 inode = inode_of(kernel->sk_socket);
        struct ft_sock *first = inode ? bpf_map_lookup_elem(&earlier, &inode) : 0;
        if (!first) {
            // Closed before its release, outside its seat: the mark, for
            // what the walk and the close booked of it.
            struct ft_sock *st = bpf_sk_storage_get(&socks, sk, 0, 0);
            if (st && (st->flags & FT_SOCK_FOLLOWED) && st->cookie == cookie && !(seat && seat->cookie == cookie)) {
                struct ft_sock mark = {};
                mark.cookie = cookie;
                mark.tgid = st->tgid;
                mark.uid = st->uid;
                mark.flags = (st->flags & (FT_FLOW_OWNED | FT_SOCK_MEMBER)) | FT_FLOW_CLOSED | FT_SOCK_TRAFFIC;
                __builtin_memcpy(mark.comm, st->comm, sizeof(mark.comm));
                struct ft_tcp_counts none = {};
                book_walked(&mark, kernel, &none, 1);
            }
            return 1;
        }
        __sync_fetch_and_or(&first->flags, FT_FLOW_CLOSED);
        first->cookie = cookie;
        const struct tcp_sock *tp = bpf_rdonly_cast(kernel, bpf_core_type_id_kernel(struct tcp_sock));
        struct ft_tcp_reading r = {};
        __u32 una = 0;
        read_connection(kernel, tp, &first->flags, paired_difference(first), &una, &r);
        struct ft_tcp_counts tcp = {};
        tcp.received = first->booked_in;
        tcp.acked = first->booked_out;
        ft_tcp_released(&r, una, &tcp);
        book_walked(first, kernel, &tcp, 1);
        bpf_map_delete_elem(&earlier, &inode);
        return 1;
    }
    struct ft_sock *st = bpf_sk_storage_get(&socks, sk, 0, 0);
    if (!st)
        return 1;
    if (st->flags & FT_SOCK_CLAIM) {
        end_membership(st, cookie);
        return 1;
    }
    __sync_fetch_and_or(&st->flags, FT_FLOW_CLOSED);
    if (!(st->flags & FT_SOCK_TRAFFIC))
        return 1;
    // A UDP socket's entries are per remote end: the one of its last
    // datagram, usually its only one, carries the mark.
    struct ft_flow_key key = {};
    key.cookie = cookie;
    __builtin_memcpy(key.remote, st->last_remote, sizeof(key.remote));
    const int own = (st->flags & FT_SOCK_MEMBER) != 0;
    struct ft_flow *flow = find_flow(own, &key);
    if (flow) {
        __sync_fetch_and_or(&flow->flags, FT_FLOW_CLOSED);
        return 1;
    }
    struct ft_flow mark = {};
    mark.tgid = st->tgid;
    mark.uid = st->uid;
    mark.flags = (st->flags & FT_FLOW_OWNED) | FT_FLOW_CLOSED;
    mark.protocol = sk->protocol;
    mark.family = sk->family;
    __builtin_memcpy(mark.comm, st->comm, sizeof(mark.comm));
    if (add_flow(own, &key, &mark) != 0) {
        flow = find_flow(own, &key);
        if (flow)
            __sync_fetch_and_or(&flow->flags, FT_FLOW_CLOSED);
        // Else the map is full: the socket's item goes with the program's
        // purge instead.
    }
    return 1;
}

// The walk over the processes' open files that the tracker runs at each
// poll: each TCP connection's counts are read where the kernel keeps them
// (its seat's totals raised to them, or what moved since booked by its
// record of the unseated tables), so that its bytes are booked within a poll
// of moving however quiet it then stays, and its packets cost nothing. A
// connection open before the start is first seen here, and counted from then
// on, booked to the process that holds it. The walk takes every process's
// files (of every network namespace: the kernel's own walk), so its work a
// poll grows with the files open on the machine, never with the sockets that
// came and went (a closed connection was booked by its state callback).
SEC("iter/task_file")
int ft_walk(struct bpf_iter__task_file *ctx)
{
    struct file *file = ctx->file;
    struct task_struct *task = ctx->task;
    if (!file || !task)
        return 0;
    struct socket *socket = bpf_sock_from_file(file);
    if (!socket)
        return 0;
    const struct sock *sk = socket->sk;
    if (!sk)
        return 0;
    const __u32 family = sk->__sk_common.skc_family;
    if ((family != AF_INET && family != AF_INET6) || sk->sk_protocol != IPPROTO_TCP)
        return 0;
    // A listener made before the start: its owner is the process that
    // holds it, noted now, so that the connections it accepts are booked to
    // that program whenever it was started (a listener made since has its
    // owner in its record, which its connections get a copy of).
    if (sk->__sk_common.skc_state == 10 /* LISTEN */) {
        if (first_walk && made_within(sk)) {
            struct ft_listener_key key = {};
            listener_key(sk, &key);
            struct ft_sock owner = {};
            owner.tgid = BPF_CORE_READ(task, tgid);
            owner.uid = BPF_CORE_READ(task, cred, uid.val);
            owner.flags = FT_FLOW_OWNED | (bpf_map_lookup_elem(&members, &owner.uid) ? FT_SOCK_MEMBER : 0);
            process_comm_of(task, owner.comm);
            if (bpf_map_update_elem(&listeners, &key, &owner, BPF_NOEXIST) != 0 && !bpf_map_lookup_elem(&listeners, &key))
                add_stat(FT_STAT_LISTENERS_UNNAMED, 1);
        }
        return 0;
    }
    const struct tcp_sock *tp = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct tcp_sock));
    const __u64 cookie = sk->__sk_common.skc_cookie.counter;
    struct ft_tcp_counts tcp;
    if (cookie) {
        struct ft_seat *seat = seat_of(cookie);
        if (seated_in(seat, cookie)) {
            if (socket_counts(sk, tp, &seat->flags, &seat->acked_less_una, 0, &tcp)) {
                raise_to(&seat->in, tcp.received);
                raise_to(&seat->out, tcp.acked + tcp.ahead);
            }
            return 0;
        }
        struct ft_sock *entry = bpf_map_lookup_elem(&unseated, &cookie);
        if (entry) {
            if (socket_counts(sk, tp, &entry->flags, &entry->acked_less_una, 0, &tcp))
                book_walked(entry, sk, &tcp, 0);
            return 0;
        }
    }
    // Open before the start: its record, once it has one, holds the hooks'
    // note of the peer's FIN.
    __u64 inode = inode_of(socket);
    if (!inode)
        return 0;
    struct ft_sock *first = bpf_map_lookup_elem(&earlier, &inode);
    __u32 difference = 0;
    if (first) {
        if (!socket_counts(sk, tp, &first->flags, paired_difference(first), &difference, &tcp))
            return 0;
        pair_earlier(first, difference);
    } else {
        if (!socket_counts(sk, tp, 0, 0, &difference, &tcp))
            return 0;
        if (!made_within(sk))
            return 0;
        struct ft_sock fresh = {};
        fresh.cookie = cookie;
        fresh.booked_in = tcp.received;
        fresh.booked_out = tcp.acked;
        fresh.tgid = BPF_CORE_READ(task, tgid);
        fresh.uid = BPF_CORE_READ(task, cred, uid.val);
        fresh.flags = FT_FLOW_OWNED | FT_SOCK_BASED | FT_SOCK_SEEN
                      | (bpf_map_lookup_elem(&members, &fresh.uid) ? FT_SOCK_MEMBER : 0);
        fresh.acked_less_una = difference;
        process_comm_of(task, fresh.comm);
        fresh.sk = (__u64)sk;
        if (bpf_map_update_elem(&earlier, &inode, &fresh, BPF_NOEXIST) != 0 && !bpf_map_lookup_elem(&earlier, &inode)) {
            if (first_walk)
                lose(fresh.uid, 0, 1);
            return 0;
        }
        first = bpf_map_lookup_elem(&earlier, &inode);
        if (!first)
            return 0;
    }
    if (cookie && first->cookie != cookie)
        first->cookie = cookie;
    book_walked(first, sk, &tcp, 0);
    return 0;
}

// The walk over the open TCP connections, at a tracker's poll: each
// connection in a seat, in the unseated table or in the earlier one is read
// where the kernel keeps its counts (its seat's totals raised to them, or
// what moved since booked by its record), so that its bytes are booked
// within a poll or two of moving however quiet it then stays, and its
// packets cost no look at it. Its work grows with the connections open
// (their records are bounded: FT_SEATS, FT_MAX_UNSEATED each), never with
// the sockets that came and went. It runs at most once in FT_PASS_EVERY_NS,
// whichever member's poll asks for it. A socket is read only while its
// record says it is open (a seat not final, a record not yet removed at its
// close or release), and its counts are taken only when its cookie (or,
// before it has one, its file) is still the record's.
// The kernel's socket at Pointer as a socket (its fields read as the
// kernel allows for a pointer it cannot vouch for: a fault reads zero).
static __always_inline const struct sock *socket_at(__u64 pointer)
{
    return bpf_rdonly_cast((void *)pointer, bpf_core_type_id_kernel(struct sock));
}

// A connection's counts when the socket at Pointer is still the one of
// Cookie, read twice around them.
static __always_inline int counts_of(__u64 pointer, __u64 cookie, const __u32 *flags, const __u32 *acked_less_una,
                                     __u32 *difference, struct ft_tcp_counts *tcp)
{
    const struct sock *sk = socket_at(pointer);
    if (cookie == 0 || sk->__sk_common.skc_cookie.counter != cookie)
        return 0;
    const struct tcp_sock *tp = bpf_rdonly_cast((void *)pointer, bpf_core_type_id_kernel(struct tcp_sock));
    if (!socket_counts(sk, tp, flags, acked_less_una, difference, tcp))
        return 0;
    barrier();
    return sk->__sk_common.skc_cookie.counter == cookie;
}

static long pass_seat(void *map, const __u32 *key, struct ft_seat *seat, void *context)
{
    const __u64 cookie = seat->cookie;
    if (cookie == 0 || cookie == FT_SEAT_TAKING || seat->protocol != IPPROTO_TCP || (seat->flags & FT_SEAT_FINAL)
        || !seat->sk)
        return 0;
    struct ft_tcp_counts tcp;
    if (!counts_of(seat->sk, cookie, &seat->flags, &seat->acked_less_una, 0, &tcp))
        return 0;
    raise_to(&seat->in, tcp.received);
    raise_to(&seat->out, tcp.acked + tcp.ahead);
    return 0;
}

static long pass_unseated(void *map, const __u64 *cookie, struct ft_sock *entry, void *context)
{
    if (!entry->sk)
        return 0;
    struct ft_tcp_counts tcp;
    if (!counts_of(entry->sk, *cookie, &entry->flags, &entry->acked_less_una, 0, &tcp))
        return 0;
    book_walked(entry, socket_at(entry->sk), &tcp, 0);
    return 0;
}

static long pass_earlier(void *map, const __u64 *inode, struct ft_sock *entry, void *context)
{
    if (!entry->sk)
        return 0;
    const struct sock *sk = socket_at(entry->sk);
    struct ft_tcp_counts tcp;
    __u32 difference = 0;
    if (entry->cookie == 0) {
        // No cookie asked for yet: the socket is still the one of the file
        // the first walk found it by.
        if (inode_of(sk->sk_socket) != *inode)
            return 0;
        const struct tcp_sock *tp = bpf_rdonly_cast((void *)entry->sk, bpf_core_type_id_kernel(struct tcp_sock));
        if (!socket_counts(sk, tp, &entry->flags, paired_difference(entry), &difference, &tcp))
            return 0;
        const __u64 cookie = sk->__sk_common.skc_cookie.counter;
        if (cookie)
            entry->cookie = cookie;
    } else if (!counts_of(entry->sk, entry->cookie, &entry->flags, paired_difference(entry), &difference, &tcp)) {
        return 0;
    }
    pair_earlier(entry, difference);
    book_walked(entry, sk, &tcp, 0);
    return 0;
}

SEC("iter/bpf_map")
int ft_pass(struct bpf_iter__bpf_map *ctx)
{
    struct bpf_iter_meta *meta = ctx->meta;
    if (!meta || meta->seq_num != 0)
        return 0;
    // What the tracker reads, which ends the walk over the maps here.
    __u64 done = 0;
    const __u64 now = bpf_ktime_get_ns();
    const __u64 last = pass_at;
    if (now - last >= FT_PASS_EVERY_NS && __sync_val_compare_and_swap(&pass_at, last, now) == last) {
        bpf_for_each_map_elem(&seats, pass_seat, 0, 0);
        bpf_for_each_map_elem(&unseated, pass_unseated, 0, 0);
        bpf_for_each_map_elem(&earlier, pass_earlier, 0, 0);
        done = 1;
    }
    bpf_seq_write(meta->seq, &done, sizeof(done));
    return 0;
}
