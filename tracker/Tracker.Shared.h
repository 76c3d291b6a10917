#pragma once
// What the tracker's kernel programs and the tracker share: the per-socket
// entry of the flows map, the process announcement and the counters of what
// could not be recorded. Plain C, read by the BPF compiler too.
//
// The programs use no helper that needs more than cap_bpf and cap_net_admin
// (a process's command name, for one, would need cap_perfmon): the tracker
// reads names from /proc, as the user would.
#include <linux/types.h>

#define FT_MAX_FLOWS 262144

// ft_flow.flags
#define FT_FLOW_OWNED 1u     // tgid, uid and comm are those of the creating process
#define FT_FLOW_ADDRESSED 2u // the ends are filled in
#define FT_FLOW_CLOSED 4u    // the process released the socket

struct ft_flow {
    // Payload bytes received and sent. For TCP the kernel's own counts of
    // the connection (bytes received in order, bytes the peer acknowledged:
    // a retransmission or a duplicate is not counted twice), less what they
    // were when the entry was made; for UDP the datagrams' payload.
    __u64 in;
    __u64 out;
    __u64 base_in; // TCP: the kernel's counts when the entry was made
    __u64 base_out;
    __u32 tgid;
    __u32 uid;
    __u32 flags;
    __u8 protocol; // 6 TCP, 17 UDP
    __u8 family;   // 2 IPv4, 10 IPv6
    __u16 local_port; // host order
    __u16 remote_port;
    __u16 reserved;
    __u32 local[4]; // network order; IPv4 in the first word
    __u32 remote[4];
};

// A process is announced again when it makes a socket after this long
// without one: a process id that another program took over by then is looked
// up anew.
#define FT_ANNOUNCE_AGAIN_NS (10ull * 1000 * 1000 * 1000)

// A bound port, for the connections a listener accepts: no process creates
// those, so they belong to the process that bound the port.
struct ft_port_key {
    __u64 netns; // the network namespace's cookie
    __u16 port;  // host order
    __u8 protocol;
    __u8 reserved[5];
};

struct ft_owner {
    __u32 tgid;
    __u32 uid;
};

struct ft_process_event {
    __u32 tgid;
    __u32 uid;
};

enum {
    FT_STAT_FULL = 0,        // a socket found the flows map full: not counted
    FT_STAT_EVENTS_LOST = 1, // an announcement found the ring full
    FT_STAT_COUNT = 2,
};
