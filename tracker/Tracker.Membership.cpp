/*
 * Makes the socket and ring a tracker joins with, then enters that tracker into the maps the set's
 * members share. Join works in a fixed order: take a slot bit, record the slot on the claim
 * socket, put the ring into the slot, insert the user's entry. The bit is taken by
 * compare-and-exchange and the entry by an insert that refuses duplicates, so trackers joining at
 * once need no lock. Once the socket's record names the slot, a failing Join undoes nothing itself
 * and leaves that to the socket's closing.
 */
#include "tracker/Tracker.Membership.h"

#include "tracker/Tracker.Descriptors.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flowtally::tracker {

namespace {

// A UDP socket of either family.
int UdpSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd >= 0 ? fd : socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

// The one descriptor sent over Channel, -1 when none came.
int ReceiveFd(int Channel)
{
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do
        got = recvmsg(Channel, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    const std::vector<int> fds = got == 1 ? DescriptorsOf(message) : std::vector<int>{};
    if (fds.size() == 1)
        return fds[0];
    // With more than one descriptor there is no telling which was meant, so all are closed rather
    // than left open in this process.
    for (const int fd : fds)
        close(fd);
    return -1;
}

// Takes a free bit of the slots in use; false when none is free. The
// slot's read turns are set first, so that the clock does not wait for its
// tracker from an earlier one's.
bool TakeSlot(const TSetMaps &Set, uint32_t &Slot)
{
    volatile __u64 *Slots = Set.RingSlots;
    __u64 seen = __atomic_load_n(Slots, __ATOMIC_SEQ_CST);
    for (;;) {
        // FT_MAX_MEMBERS doubles as the mark for no free slot, and must not exceed 64, the number
        // of bits in the word.
        uint32_t free = FT_MAX_MEMBERS;
        for (uint32_t i = 0; i < FT_MAX_MEMBERS; ++i)
            if (!(seen & (__u64(1) << i))) {
                free = i;
                break;
            }
        if (free == FT_MAX_MEMBERS)
            return false;
        if (Set.ReadTicks && Set.SeatsTicks && Set.Tick) {
            const __u64 now = __atomic_load_n(Set.Tick, __ATOMIC_ACQUIRE);
            __atomic_store_n(&Set.ReadTicks[free], now, __ATOMIC_SEQ_CST);
            __atomic_store_n(&Set.SeatsTicks[free], now, __ATOMIC_SEQ_CST);
        }
        // With slots 0, 1 and 3 in use, seen is 0b1011, free is 2 and the word becomes 0b1111. If
        // another tracker changed the word meanwhile, the exchange fails and reloads seen, and the
        // search starts over from the new value.
        if (__atomic_compare_exchange_n(Slots, &seen, seen | (__u64(1) << free), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            Slot = free;
            return true;
        }
    }
}

} // namespace

int MakeRing()
{
    return bpf_map_create(BPF_MAP_TYPE_RINGBUF, "ft_ring", 0, 0, FT_RING_SIZE, nullptr);
}

int SocketWithin(int CgroupFd, bool Within, const char *Name)
{
    if (Within && !Name)
        return UdpSocket();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        errno = error;
        return -1;
    }
    if (child == 0) {
        close(pair[0]);
        bool placed = Within;
        if (!placed) {
            // Writing 0 to cgroup.procs moves the writing process itself, so a child does it and
            // the tracker stays in its own cgroup.
            const int procs = openat(CgroupFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
            placed = procs >= 0 && write(procs, "0", 1) == 1;
        }
        if (Name)
            prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(Name), 0, 0, 0);
        const int fd = placed ? UdpSocket() : -1;
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(fd >= 0 && SendWithDescriptors(pair[1], "", 1, std::span<const int>(&fd, 1), MSG_NOSIGNAL) ? 0 : 1);
    }
    close(pair[1]);
    const int fd = ReceiveFd(pair[0]);
    close(pair[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0)
        errno = EACCES;
    return fd;
}

TJoinResult Join(const TSetMaps &Set, int ClaimSocket, int Ring, uint32_t Key, TMembership &Out, uint32_t &Holder)
{
    Holder = 0;
    uint64_t cookie = 0;
    socklen_t length = sizeof(cookie);
    if (getsockopt(ClaimSocket, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0)
        return TJoinResult::Failed;
    uint32_t slot = 0;
    if (!TakeSlot(Set, slot))
        return TJoinResult::Full;
    // The socket names the slot at once, so that its release frees it.
    ft_sock record{};
    // The storage may already hold a record for this socket. It is kept, flags included, only when
    // its cookie matches; otherwise a fresh one is built.
    if (bpf_map_lookup_elem(Set.Socks, &ClaimSocket, &record) != 0 || record.cookie != cookie) {
        record = ft_sock{};
        record.cookie = cookie;
        record.tgid = uint32_t(getpid());
        record.flags = FT_FLOW_OWNED;
    }
    record.uid = uint32_t(getuid());
    record.flags |= FT_SOCK_CLAIM;
    record.slot = slot;
    if (bpf_map_update_elem(Set.Socks, &ClaimSocket, &record, BPF_ANY) != 0) {
        const int error = errno;
        // The socket does not carry the slot yet, so its release could not free the bit; it is
        // cleared here.
        __atomic_fetch_and(Set.RingSlots, ~(__u64(1) << slot), __ATOMIC_SEQ_CST);
        errno = error;
        return TJoinResult::Failed;
    }
    if (bpf_map_update_elem(Set.Rings, &slot, &Ring, BPF_ANY) != 0)
        return TJoinResult::Failed;
    // What the slot's earlier rings lost is not this tracker's.
    const uint64_t lostBefore = Set.RingLost[slot];
    const uint32_t uid = uint32_t(getuid());
    const ft_member member{Key, uint32_t(getpid()), cookie, 0, 0, slot, 0};
    // BPF_NOEXIST makes the kernel check and insert in one step, so of two trackers of one user
    // only one gets in.
    if (bpf_map_update_elem(Set.Members, &uid, &member, BPF_NOEXIST) != 0) {
        if (errno != EEXIST)
            return TJoinResult::Failed;
        ft_member holder{};
        // The holder may leave between the two calls; Holder then stays 0.
        if (bpf_map_lookup_elem(Set.Members, &uid, &holder) == 0)
            Holder = holder.pid;
        return TJoinResult::Busy;
    }
    Out.ClaimSocket = ClaimSocket;
    Out.Cookie = cookie;
    Out.Ring = Ring;
    Out.Slot = slot;
    Out.RingLostBefore = lostBefore;
    return TJoinResult::Member;
}

bool MemberLosses(int Members, uint64_t &Bytes, uint64_t &Sockets)
{
    const uint32_t uid = uint32_t(getuid());
    ft_member member{};
    // The entry is found by user id alone; without one, Bytes and Sockets are left untouched.
    if (bpf_map_lookup_elem(Members, &uid, &member) != 0)
        return false;
    Bytes = member.bytes_lost;
    Sockets = member.sockets_lost;
    return true;
}

} // namespace flowtally::tracker
