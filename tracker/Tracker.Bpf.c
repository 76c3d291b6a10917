// The kernel side of the per-application counter: programs on the cgroup v2
// hooks of the cgroup the tracker attaches them to (the root of the
// hierarchy, so every process of the machine).
//
// - sock_create records the process that makes an IPv4 or IPv6 TCP or UDP
//   socket (its thread group id and user id), and tells the tracker about a
//   process it has not seen lately, so that the tracker can look up the
//   program while it still runs.
// - ingress and egress keep each socket's counters, keyed by the socket
//   cookie (the id sock_diag reports): a TCP socket's are the kernel's own
//   counts of its payload (received in order, acknowledged by the peer), read
//   at every packet either way, so that a retransmission counts once; a UDP
//   socket's are the sum of its datagrams' payload.
// - sock_release marks the socket closed; the entry stays until the tracker
//   has read its last counts, so a connection of a few milliseconds is
//   counted whole.
//
// - post_bind4 and post_bind6 record which process bound a port: the
//   connections its listener accepts (which no process creates) belong to it.
//
// Sockets made before the programs were attached get an entry at their
// first packet, without an owner; the program finds their owners in the
// socket table.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/socket.h>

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

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, FT_MAX_FLOWS);
    __type(key, __u64);
    __type(value, struct ft_flow);
} flows SEC(".maps");

// When each process was last announced, by thread group id.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 8192);
    __type(key, __u32);
    __type(value, __u64);
} announced SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 256 * 1024);
} processes SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct ft_port_key);
    __type(value, struct ft_owner);
} bound SEC(".maps");

// Counts of what could not be recorded (FT_STAT_*).
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, FT_STAT_COUNT);
    __type(key, __u32);
    __type(value, __u64);
} stats SEC(".maps");

static __always_inline void bump(__u32 which)
{
    __u64 *value = bpf_map_lookup_elem(&stats, &which);
    if (value)
        __sync_fetch_and_add(value, 1);
}

static __always_inline int counted_socket(const struct bpf_sock *sk)
{
    return (sk->family == AF_INET || sk->family == AF_INET6)
        && (sk->protocol == IPPROTO_TCP || sk->protocol == IPPROTO_UDP);
}

SEC("cgroup/sock_create")
int ft_sock_create(struct bpf_sock *sk)
{
    if (!counted_socket(sk))
        return 1;
    __u64 cookie = bpf_get_socket_cookie(sk);
    struct ft_flow flow = {};
    flow.tgid = bpf_get_current_pid_tgid() >> 32;
    flow.uid = (__u32)bpf_get_current_uid_gid();
    flow.protocol = sk->protocol;
    flow.family = sk->family;
    flow.flags = FT_FLOW_OWNED;
    // A TCP socket made here that connects has its SYN acknowledged too.
    if (sk->protocol == IPPROTO_TCP)
        flow.base_out = 1;
    if (bpf_map_update_elem(&flows, &cookie, &flow, BPF_ANY) != 0) {
        bump(FT_STAT_FULL);
        return 1;
    }

    const __u64 now = bpf_ktime_get_ns();
    const __u32 tgid = flow.tgid;
    const __u64 *last = bpf_map_lookup_elem(&announced, &tgid);
    if (last && now - *last < FT_ANNOUNCE_AGAIN_NS)
        return 1;
    struct ft_process_event *event = bpf_ringbuf_reserve(&processes, sizeof(*event), 0);
    if (!event) {
        bump(FT_STAT_EVENTS_LOST);
        return 1; // announced at the next socket it makes
    }
    event->tgid = flow.tgid;
    event->uid = flow.uid;
    bpf_ringbuf_submit(event, 0);
    bpf_map_update_elem(&announced, &tgid, &now, BPF_ANY);
    return 1;
}

static __always_inline int record_bind(struct bpf_sock *sk)
{
    if (sk->protocol != IPPROTO_TCP)
        return 1;
    struct ft_port_key key = {};
    key.netns = bpf_get_netns_cookie(sk);
    key.port = sk->src_port;
    key.protocol = IPPROTO_TCP;
    struct ft_owner owner = {};
    owner.tgid = bpf_get_current_pid_tgid() >> 32;
    owner.uid = (__u32)bpf_get_current_uid_gid();
    bpf_map_update_elem(&bound, &key, &owner, BPF_ANY);
    return 1;
}

SEC("cgroup/post_bind4")
int ft_post_bind4(struct bpf_sock *sk)
{
    return record_bind(sk);
}

SEC("cgroup/post_bind6")
int ft_post_bind6(struct bpf_sock *sk)
{
    return record_bind(sk);
}

SEC("cgroup/sock_release")
int ft_sock_release(struct bpf_sock *sk)
{
    if (!counted_socket(sk))
        return 1;
    __u64 cookie = bpf_get_socket_cookie(sk);
    struct ft_flow *flow = bpf_map_lookup_elem(&flows, &cookie);
    if (flow)
        __sync_fetch_and_or(&flow->flags, FT_FLOW_CLOSED);
    return 1;
}

// The UDP payload of the packet: its length less the IP header (with up to
// four IPv6 extension headers) and the UDP header.
static __always_inline __u32 payload_length(struct __sk_buff *skb, __u32 protocol)
{
    __u32 offset;
    __u8 next;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        __u8 first;
        __u16 fragment;
        if (bpf_skb_load_bytes(skb, 0, &first, 1) || bpf_skb_load_bytes(skb, 6, &fragment, 2)
            || bpf_skb_load_bytes(skb, 9, &next, 1))
            return 0;
        offset = (first & 0x0F) * 4;
        if (fragment & bpf_htons(0x1FFF)) // a later fragment: no transport header
            return skb->len > offset ? skb->len - offset : 0;
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        if (bpf_skb_load_bytes(skb, 6, &next, 1))
            return 0;
        offset = 40;
#pragma unroll
        for (int i = 0; i < 4; ++i) {
            if (next == 0 || next == 43 || next == 60) { // hop-by-hop, routing, destination options
                __u8 header[2];
                if (bpf_skb_load_bytes(skb, offset, header, 2))
                    return 0;
                next = header[0];
                offset += (header[1] + 1) * 8;
            } else if (next == 44) { // fragment
                __u8 header[4];
                if (bpf_skb_load_bytes(skb, offset, header, 4))
                    return 0;
                next = header[0];
                offset += 8;
                if ((header[2] << 8 | header[3]) & 0xFFF8)
                    return skb->len > offset ? skb->len - offset : 0;
            }
        }
    } else {
        return 0;
    }
    if (next == IPPROTO_TCP && protocol == IPPROTO_TCP) {
        __u8 dataOffset;
        if (bpf_skb_load_bytes(skb, offset + 12, &dataOffset, 1))
            return 0;
        offset += (dataOffset >> 4) * 4;
    } else if (next == IPPROTO_UDP && protocol == IPPROTO_UDP) {
        offset += 8;
    } else {
        return 0; // not the socket's own protocol (an ICMP error, say)
    }
    return skb->len > offset ? skb->len - offset : 0;
}

// Every field is read, whatever the family, before one is chosen: the
// verifier takes no pointer arithmetic on a socket, which a compiler choosing
// between two fields' addresses would make.
static __always_inline void set_ends(struct ft_flow *flow, const struct bpf_sock *sk)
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
    flow->local_port = localPort;
    flow->remote_port = bpf_ntohs(remotePort);
    if (family == AF_INET) {
        flow->local[0] = local4;
        flow->remote[0] = remote4;
    } else {
        __builtin_memcpy(flow->local, local6, sizeof(local6));
        __builtin_memcpy(flow->remote, remote6, sizeof(remote6));
    }
}

// Raises *Value to at least Wanted (several CPUs may update one socket).
static __always_inline void raise_to(__u64 *Value, __u64 Wanted)
{
#pragma unroll
    for (int i = 0; i < 3; ++i) {
        const __u64 seen = *Value;
        if (seen >= Wanted || __sync_val_compare_and_swap(Value, seen, Wanted) == seen)
            return;
    }
}

static __always_inline int count(struct __sk_buff *skb, int egress)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk || !counted_socket(sk))
        return 1;
    const __u32 protocol = sk->protocol;
    __u64 received = 0, acked = 0;
    __u32 length = 0;
    if (protocol == IPPROTO_TCP) {
        // The kernel counts a FIN as a byte of the stream (and, for a
        // connection this side opened, its SYN among the bytes acknowledged):
        // once the peer's FIN is in, or ours acknowledged, that byte is not
        // payload. After the connection is closed nothing more can come.
        const __u32 state = sk->state;
        if (state == 7 /* CLOSE */)
            return 1;
        struct bpf_tcp_sock *tp = bpf_tcp_sock(sk);
        if (!tp)
            return 1;
        received = tp->bytes_received;
        acked = tp->bytes_acked;
        if ((state == 8 /* CLOSE_WAIT */ || state == 9 /* LAST_ACK */ || state == 11 /* CLOSING */) && received)
            --received;
        if (state == 5 /* FIN_WAIT2 */ && acked)
            --acked;
    } else {
        length = payload_length(skb, protocol);
    }
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct ft_flow *flow = bpf_map_lookup_elem(&flows, &cookie);
    if (!flow) {
        // Made before the programs were attached (counted from now on), or
        // accepted.
        struct ft_flow fresh = {};
        fresh.protocol = protocol;
        fresh.family = sk->family;
        fresh.flags = FT_FLOW_ADDRESSED;
        set_ends(&fresh, sk);
        if (protocol == IPPROTO_TCP) {
            fresh.base_in = received;
            fresh.base_out = acked;
            // An accepted connection: its listener's port was bound.
            struct ft_port_key key = {};
            key.netns = bpf_get_netns_cookie(skb);
            key.port = fresh.local_port;
            key.protocol = IPPROTO_TCP;
            const struct ft_owner *owner = bpf_map_lookup_elem(&bound, &key);
            if (owner) {
                fresh.tgid = owner->tgid;
                fresh.uid = owner->uid;
                fresh.flags |= FT_FLOW_OWNED;
            }
        } else if (egress) {
            fresh.out = length;
        } else {
            fresh.in = length;
        }
        if (bpf_map_update_elem(&flows, &cookie, &fresh, BPF_NOEXIST) == 0)
            return 1;
        flow = bpf_map_lookup_elem(&flows, &cookie); // made meanwhile on another CPU
        if (!flow) {
            bump(FT_STAT_FULL);
            return 1;
        }
        if (protocol != IPPROTO_TCP)
            length = 0; // counted there
    }
    if (!(flow->flags & FT_FLOW_ADDRESSED)) {
        // A socket's ends are known once it sends or receives: a connected
        // socket keeps them, an unconnected UDP socket has only its own.
        set_ends(flow, sk);
        __sync_fetch_and_or(&flow->flags, FT_FLOW_ADDRESSED);
    }
    if (protocol == IPPROTO_TCP) {
        if (received > flow->base_in)
            raise_to(&flow->in, received - flow->base_in);
        if (acked > flow->base_out)
            raise_to(&flow->out, acked - flow->base_out);
    } else if (length) {
        if (egress)
            __sync_fetch_and_add(&flow->out, length);
        else
            __sync_fetch_and_add(&flow->in, length);
    }
    return 1;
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
