#include "engine/linux/Core.ProcessTrack.Linux.h"

#include "engine/Core.Common.h"
#include "engine/General.Cancel.h"
#include "engine/General.Lang.h"
#include "engine/General.Names.h"
#include "tracker/Tracker.ProcessInfo.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>

namespace flowtally {

namespace {

// Kernel TCP states (include/net/tcp_states.h).
enum : int {
    kTcpEstablished = 1,
    kTcpSynSent = 2,
    kTcpFinWait1 = 4,
    kTcpFinWait2 = 5,
    kTcpClose = 7,
    kTcpCloseWait = 8,
    kTcpLastAck = 9,
    kTcpListen = 10,
    kTcpClosing = 11,
};

// Connecting, connected and closing sockets. Listeners, unconnected sockets
// (no remote end yet), half-open requests and time-wait entries are not
// connections of a process.
constexpr uint32_t kConnectionStates = (1u << kTcpEstablished) | (1u << kTcpSynSent) | (1u << kTcpFinWait1)
    | (1u << kTcpFinWait2) | (1u << kTcpCloseWait) | (1u << kTcpLastAck) | (1u << kTcpClosing);

// States of a socket its process has closed.
bool IsOrphanState(uint8_t state)
{
    return state == kTcpFinWait1 || state == kTcpFinWait2 || state == kTcpLastAck || state == kTcpClosing;
}

constexpr size_t kReceiveSize = 32768; // the most a netlink dump puts in one read
constexpr int kDestroyBufferSize = 4 << 20;
// Sockets a burst buffer keeps room for between polls.
constexpr size_t kKeptBurstSockets = 256;

TConnectionInfo ConnInfoOf(const TSocketInfo &s, uint8_t protocol)
{
    TConnectionInfo info;
    info.Local = s.Local;
    info.Remote = s.Remote;
    info.LocalPort = s.LocalPort;
    info.RemotePort = s.RemotePort;
    info.Protocol = protocol;
    return info;
}

// A socket that is not listed for this many polls is forgotten; its destroy
// message may come late, as the kernel sends it from a work queue.
constexpr uint8_t kMissingPolls = 3;

struct ParseContext
{
    TSocketList *Out;
    uint8_t Protocol; // 0: take it from the message
};

int ParseDiagMessage(const nlmsghdr *nlh, void *data)
{
    auto &ctx = *static_cast<ParseContext *>(data);
    if ((nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY && nlh->nlmsg_type != TCPDIAG_GETSOCK)
        || mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg))
        return MNL_CB_OK;
    const auto *d = static_cast<const inet_diag_msg *>(mnl_nlmsg_get_payload(nlh));
    if (d->idiag_family != AF_INET && d->idiag_family != AF_INET6)
        return MNL_CB_OK;
    TSocketInfo s;
    s.Cookie = uint64_t(d->id.idiag_cookie[0]) | uint64_t(d->id.idiag_cookie[1]) << 32;
    s.Inode = d->idiag_inode;
    s.Protocol = ctx.Protocol;
    s.State = d->idiag_state;
    s.Local = SocketAddress(d->idiag_family, d->id.idiag_src);
    s.Remote = SocketAddress(d->idiag_family, d->id.idiag_dst);
    s.LocalPort = ntohs(d->id.idiag_sport);
    s.RemotePort = ntohs(d->id.idiag_dport);
    const auto *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
    for (auto *attr = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof(inet_diag_msg)));
         mnl_attr_ok(attr, int(tail - reinterpret_cast<const char *>(attr))); attr = mnl_attr_next(attr)) {
        const uint16_t type = mnl_attr_get_type(attr);
        const size_t len = mnl_attr_get_payload_len(attr);
        if (type == INET_DIAG_PROTOCOL && len >= 1 && s.Protocol == 0) {
            s.Protocol = mnl_attr_get_u8(attr);
        } else if (type == INET_DIAG_INFO && len >= offsetof(tcp_info, tcpi_bytes_received) + 8) {
            // tcp_info grows with the kernel; only its start is read.
            const auto *info = static_cast<const uint8_t *>(mnl_attr_get_payload(attr));
            std::memcpy(&s.BytesIn, info + offsetof(tcp_info, tcpi_bytes_received), 8);
            std::memcpy(&s.BytesOut, info + offsetof(tcp_info, tcpi_bytes_acked), 8);
        }
    }
    if (s.Protocol != IPPROTO_TCP) {
        // UDP has no byte counters; its rows carry only the local end.
        s.BytesIn = s.BytesOut = 0;
        s.Remote = TIPAddr();
        s.Remote.Family = s.Local.Family;
        s.RemotePort = 0;
    }
    ctx.Out->push_back(s);
    return MNL_CB_OK;
}

// Looks through one process's descriptors for the wanted socket inodes;
// found ones move from Wanted to Owners.
void ScanProcess(int procDir, uint32_t pid, std::unordered_set<uint32_t> &wanted, TSocketOwners &owners,
                 std::vector<char> &buffer)
{
    tracker::ForEachSocketInode(pid, procDir, buffer, [&](uint32_t inode) {
        if (wanted.erase(inode))
            owners.emplace(inode, pid);
        return !wanted.empty();
    });
}

} // namespace

TIPAddr SocketAddress(uint8_t Family, const uint32_t *Words)
{
    if (Family == AF_INET)
        return IPAddrFromIPv4(Words[0]);
    TIn6_addr a;
    std::memcpy(a.Bytes, Words, 16);
    // A dual-stack socket talking IPv4 shows the peer as ::ffff:a.b.c.d.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a.Bytes, kMapped, 12) == 0)
        return IPAddrFromIPv4(Words[3]);
    return IPAddrFromIPv6(a);
}

bool ParseTcpActivity(const char *Text, TTcpActivity &Activity)
{
    // Two lines start with "Tcp:": the field names, then their values.
    const char *names = std::strstr(Text, "\nTcp: ");
    if (!names)
        return false;
    names += 6;
    const char *values = std::strstr(names, "\nTcp: ");
    if (!values)
        return false;
    values += 6;
    bool opensActive = false, opensPassive = false, segments = false;
    Activity = TTcpActivity{};
    for (;;) {
        const size_t nameLength = std::strcspn(names, " \n");
        const size_t valueLength = std::strcspn(values, " \n");
        if (nameLength == 0 || valueLength == 0)
            break;
        const std::string_view name(names, nameLength);
        uint64_t value = 0;
        const auto [stop, error] = std::from_chars(values, values + valueLength, value);
        const bool number = error == std::errc() && stop == values + valueLength;
        if (name == "ActiveOpens" && number) {
            Activity.Opens += value;
            opensActive = true;
        } else if (name == "PassiveOpens" && number) {
            Activity.Opens += value;
            opensPassive = true;
        } else if (name == "InSegs" && number) {
            Activity.Segments = value;
            segments = true;
        }
        names += nameLength;
        values += valueLength;
        if (*names != ' ' || *values != ' ')
            break;
        ++names;
        ++values;
    }
    return opensActive && opensPassive && segments;
}

namespace {

// A packet socket of the thread's network namespace that keeps one byte of
// each TCP segment sent with SYN and without ACK (a connection being opened
// from here) to any but a loopback address, and drops every other packet in
// the kernel: it turns readable when a connection opens, and costs no
// wake-up otherwise. IPv6 segments behind extension headers are not seen.
// -1 when packet sockets are not allowed (CAP_NET_RAW).
int OpenOpeningsWatch()
{
    constexpr uint32_t kAncillary = uint32_t(SKF_AD_OFF);
    // Offsets count from the network header (a datagram packet socket).
    sock_filter code[] = {
        /*  0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PKTTYPE),
        /*  1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 28),
        /*  2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kAncillary + SKF_AD_PROTOCOL),
        /*  3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 1),
        /*  4 */ BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
        /*  5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 24),
        /*  6 */ BPF_JUMP(BPF_JMP | BPF_JA, 9, 0, 0),
        // IPv4: not to 127/8, TCP, first fragment, flags after the header's
        // own length.
        /*  7 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 16),
        /*  8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 127, 21, 0),
        /*  9 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 19),
        /* 11 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        /* 12 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 17, 0),
        /* 13 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        /* 14 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),
        /* 15 */ BPF_JUMP(BPF_JMP | BPF_JA, 11, 0, 0),
        // IPv6: TCP right after the fixed header, not to ::1.
        /* 16 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        /* 17 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 12),
        /* 18 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 24),
        /* 19 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6),
        /* 20 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 28),
        /* 21 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
        /* 22 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 32),
        /* 23 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
        /* 24 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 36),
        /* 25 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 4, 0),
        /* 26 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 40 + 13),
        // SYN without ACK.
        /* 27 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
        /* 28 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
        /* 29 */ BPF_STMT(BPF_RET | BPF_K, 1),
        /* 30 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{uint16_t(std::size(code)), code};
    // Bound to every protocol only once the filter is on, so that nothing
    // unfiltered queues up in between.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int small = 4096; // a wake-up needs one packet; more are dropped
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_ll all{};
    all.sll_family = AF_PACKET;
    all.sll_protocol = htons(ETH_P_ALL);
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0
        || bind(fd, reinterpret_cast<const sockaddr *>(&all), sizeof(all)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class TSockDiagApi final : public TNetFilterApi
{
public:
    ~TSockDiagApi() override { Free(); }

    int Probe() override
    {
        return std::make_unique<TSockDiagApi>()->Init();
    }

    int Init() override
    {
        Free();
        errno = 0;
        m_dump = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
        if (!m_dump)
            return Fail();
        if (mnl_socket_bind(m_dump, 0, MNL_SOCKET_AUTOPID) < 0)
            return Fail();
        // The kernel answers at once; a reply that never comes must not hang the poll.
        timeval timeout{2, 0};
        setsockopt(mnl_socket_get_fd(m_dump), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        m_portId = mnl_socket_get_portid(m_dump);
        // The table must answer, not just the socket open.
        TSocketList none;
        if (!Dump(SOCK_DIAG_BY_FAMILY, AF_INET, IPPROTO_TCP, 0, none))
            return Fail();

        m_destroy = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (!m_destroy)
            return Fail();
        const int fd = mnl_socket_get_fd(m_destroy);
        // Room for a burst of closing sockets between two polls.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kDestroyBufferSize, sizeof(kDestroyBufferSize)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kDestroyBufferSize, sizeof(kDestroyBufferSize));
        const unsigned groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET_UDP_DESTROY - 1))
            | (1u << (SKNLGRP_INET6_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
        if (mnl_socket_bind(m_destroy, groups, MNL_SOCKET_AUTOPID) < 0)
            return Fail();
        // The namespace's TCP counters tell when a listing may differ from
        // the last one; without them every poll lists.
        m_snmp = open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
        m_marked = false;
        // Without the right to watch packets, connections are seen at the
        // polls alone.
        m_openings = OpenOpeningsWatch();
        return 0;
    }

    void Free() override
    {
        if (m_dump)
            mnl_socket_close(m_dump);
        if (m_destroy)
            mnl_socket_close(m_destroy);
        if (m_snmp >= 0)
            close(m_snmp);
        if (m_openings >= 0)
            close(m_openings);
        m_dump = m_destroy = nullptr;
        m_snmp = -1;
        m_openings = -1;
        m_marked = false;
        m_tcpRowsValid = false;
        m_tcpRows.clear();
    }

    bool GetSockets(TSocketList &Sockets) override { return GetAllSockets(Sockets, false); }

    bool GetAllSockets(TSocketList &Sockets, bool ReuseUnchangedTcp) override
    {
        TTcpActivity activity;
        const bool marked = ReadActivity(activity);
        // Walking the kernel's connection table costs the same whatever the
        // number of sockets in it; the UDP sockets are only a short list.
        const bool reuse = ReuseUnchangedTcp && m_tcpRowsValid && marked && m_marked && activity == m_activity;
        if (reuse)
            Sockets.insert(Sockets.end(), m_tcpRows.begin(), m_tcpRows.end());
        if ((!reuse && !DumpTcp(Sockets)) || !Dump(SOCK_DIAG_BY_FAMILY, AF_INET, IPPROTO_UDP, ~0u, Sockets)
            || !Dump(SOCK_DIAG_BY_FAMILY, AF_INET6, IPPROTO_UDP, ~0u, Sockets)) {
            m_marked = false;
            return false;
        }
        Remember(marked, activity);
        return true;
    }

    TListing GetTcpSockets(TSocketList &Sockets, bool SkipUnchanged) override
    {
        // Read before the listing: whatever happens while the kernel answers
        // shows in the next reading.
        TTcpActivity activity;
        const bool marked = ReadActivity(activity);
        if (SkipUnchanged && marked && m_marked && activity == m_activity)
            return TListing::Unchanged;
        if (!DumpTcp(Sockets)) {
            m_marked = false;
            return TListing::Failed;
        }
        Remember(marked, activity);
        return TListing::Listed;
    }

    void GetClosedSockets(TSocketList &Sockets) override
    {
        if (!m_destroy)
            return;
        ParseContext ctx{&Sockets, 0};
        const size_t before = Sockets.size();
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(m_destroy), m_buffer, sizeof(m_buffer), MSG_DONTWAIT);
            if (n < 0) {
                // ENOBUFS: some messages were lost; those sockets keep the
                // counters the poll read last.
                if (errno == ENOBUFS)
                    m_tcpRowsValid = false;
                if (errno == EINTR || errno == ENOBUFS)
                    continue;
                break;
            }
            if (n == 0)
                break;
            mnl_cb_run(m_buffer, size_t(n), 0, 0, ParseDiagMessage, &ctx);
        }
        // A connection can end without a segment received (a reset sent):
        // the last TCP rows may hold it.
        for (size_t i = before; i < Sockets.size(); ++i) {
            if (Sockets[i].Protocol == IPPROTO_TCP) {
                m_tcpRowsValid = false;
                ToPayload(Sockets[i]);
            }
        }
    }

    int OpeningsHandle() override { return m_openings; }

    void DrainOpenings() override
    {
        if (m_openings < 0)
            return;
        char byte;
        while (recv(m_openings, &byte, sizeof(byte), MSG_DONTWAIT | MSG_TRUNC) >= 0 || errno == EINTR) {
        }
    }

    void FindOwners(const std::unordered_set<uint32_t> &Inodes, const std::vector<uint32_t> &Likely,
                    TSocketOwners &Owners) override
    {
        std::unordered_set<uint32_t> wanted = Inodes;
        const int procDir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procDir < 0)
            return;
        // A walk of a busy machine's processes takes a while: a stop of the
        // calling thread or of the program ends it.
        for (const uint32_t pid : Likely) {
            if (wanted.empty() || TransferCancelled())
                break;
            ScanProcess(procDir, pid, wanted, Owners, m_dirBuffer);
        }
        if (!wanted.empty() && !TransferCancelled()) {
            // Newest first: a connection that was not there at the last
            // listing most often belongs to a program that has just started
            // (a download tool), which may end within a fraction of a second.
            std::vector<uint32_t> pids;
            tracker::ListProcesses(procDir, pids, m_dirBuffer);
            std::sort(pids.begin(), pids.end(), std::greater<>());
            for (const uint32_t pid : pids) {
                if (wanted.empty() || TransferCancelled())
                    break;
                ScanProcess(procDir, pid, wanted, Owners, m_dirBuffer);
            }
        }
        close(procDir);
    }

    bool GetProcessImagePath(uint32_t ProcessId, QString &Path) override
    {
        // An executable replaced while it runs (an upgrade) is still that
        // program: the reader leaves the kernel's deleted mark out.
        std::string path;
        if (!tracker::ReadExecutablePath(ProcessId, path))
            return false;
        Path = NameFromBytes(path.data(), path.size());
        return true;
    }

private:
    int Fail()
    {
        const int error = errno ? errno : EIO;
        Free();
        return error;
    }

    bool ReadActivity(TTcpActivity &activity)
    {
        if (m_snmp < 0)
            return false;
        const ssize_t n = pread(m_snmp, m_snmpText, sizeof(m_snmpText) - 1, 0);
        if (n <= 0)
            return false;
        m_snmpText[n] = 0;
        return ParseTcpActivity(m_snmpText, activity);
    }

    void Remember(bool marked, const TTcpActivity &activity)
    {
        m_marked = marked;
        m_activity = activity;
    }

    // The TCP sockets of both families, kept for a listing that finds
    // nothing changed.
    bool DumpTcp(TSocketList &out)
    {
        const size_t before = out.size();
        m_tcpRowsValid = DumpTcpFamilies(out);
        if (m_tcpRowsValid) {
            // The listeners tell the connections accepted from those opened
            // here; they are no connections themselves.
            m_listeners.clear();
            size_t kept = before;
            for (size_t i = before; i < out.size(); ++i) {
                if (out[i].State == kTcpListen)
                    m_listeners.push_back({out[i].Local, out[i].LocalPort});
                else
                    out[kept++] = out[i];
            }
            out.resize(kept);
            for (size_t i = before; i < out.size(); ++i)
                ToPayload(out[i]);
            const size_t rows = out.size() - before;
            // Room for somewhat more rows than this listing's, not for the
            // most a listing ever had (thousands of connections held a while).
            if (m_tcpRows.capacity() > rows + rows / 2 + kKeptBurstSockets) {
                TSocketList fitted;
                fitted.reserve(rows + rows / 8 + kKeptBurstSockets);
                m_tcpRows.swap(fitted);
            }
            m_tcpRows.assign(out.begin() + std::ptrdiff_t(before), out.end());
        }
        return m_tcpRowsValid;
    }

    // The older form of the request covers both families in one pass
    // through the kernel's connection table, where the newer one walks all
    // of it once per family; a kernel that refuses the older form is asked
    // per family from then on.
    bool DumpTcpFamilies(TSocketList &out)
    {
        const size_t before = out.size();
        if (m_oneRequest) {
            if (Dump(TCPDIAG_GETSOCK, AF_INET, IPPROTO_TCP, kConnectionStates | (1u << kTcpListen), out))
                return true;
            out.resize(before);
        }
        const bool listed = Dump(SOCK_DIAG_BY_FAMILY, AF_INET, IPPROTO_TCP, kConnectionStates | (1u << kTcpListen), out)
            && Dump(SOCK_DIAG_BY_FAMILY, AF_INET6, IPPROTO_TCP, kConnectionStates | (1u << kTcpListen), out);
        if (listed)
            m_oneRequest = false;
        return listed;
    }

    bool Dump(uint16_t type, uint8_t family, uint8_t protocol, uint32_t states, TSocketList &out)
    {
        if (!m_dump)
            return false;
        char request[MNL_SOCKET_BUFFER_SIZE];
        nlmsghdr *nlh = mnl_nlmsg_put_header(request);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        nlh->nlmsg_seq = ++m_seq;
        const uint8_t extensions = protocol == IPPROTO_TCP ? uint8_t(1u << (INET_DIAG_INFO - 1)) : 0;
        if (type == TCPDIAG_GETSOCK) {
            auto *req = static_cast<inet_diag_req *>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req)));
            req->idiag_family = family;
            req->idiag_states = states;
            req->idiag_ext = extensions;
        } else {
            auto *req = static_cast<inet_diag_req_v2 *>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
            req->sdiag_family = family;
            req->sdiag_protocol = protocol;
            req->idiag_states = states;
            req->idiag_ext = extensions;
        }
        if (mnl_socket_sendto(m_dump, nlh, nlh->nlmsg_len) < 0)
            return false;
        ParseContext ctx{&out, protocol};
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(m_dump, m_buffer, sizeof(m_buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Drain();
            const int r = mnl_cb_run(m_buffer, size_t(n), nlh->nlmsg_seq, m_portId, ParseDiagMessage, &ctx);
            if (r == MNL_CB_ERROR)
                return Drain();
            if (r == MNL_CB_STOP)
                return true;
        }
    }

    // A TCP row's counts as payload: whether the connection was accepted
    // (its local end is one a socket listens on) or opened from here.
    void ToPayload(TSocketInfo &Socket) const
    {
        const bool accepted = std::any_of(m_listeners.begin(), m_listeners.end(), [&](const TListener &L) {
            return L.Port == Socket.LocalPort && (IsUnspecifiedAddress(L.Address) || SameIPAddr(L.Address, Socket.Local));
        });
        TcpPayload(Socket.State, accepted, Socket.BytesIn, Socket.BytesOut);
    }

    // After a failed request: what is left of its answer must not be read as
    // the next one's. False, for the caller to return.
    bool Drain()
    {
        while (recv(mnl_socket_get_fd(m_dump), m_buffer, sizeof(m_buffer), MSG_DONTWAIT) > 0) {
        }
        return false;
    }

    mnl_socket *m_dump = nullptr;
    mnl_socket *m_destroy = nullptr;
    unsigned m_portId = 0;
    unsigned m_seq = 0;
    int m_snmp = -1;          // the namespace's /proc/net/snmp
    int m_openings = -1;      // packet socket that takes the SYNs sent from here
    bool m_marked = false;    // m_activity is that of the last listing
    bool m_oneRequest = true; // both TCP families in one request
    bool m_tcpRowsValid = false; // m_tcpRows: the last TCP listing, no socket of it destroyed since
    TSocketList m_tcpRows;
    struct TListener
    {
        TIPAddr Address;
        uint16_t Port;
    };
    std::vector<TListener> m_listeners; // of the last TCP listing
    TTcpActivity m_activity;
    std::vector<char> m_dirBuffer = std::vector<char>(32768); // directory reads of /proc
    char m_snmpText[8192];
    alignas(nlmsghdr) char m_buffer[kReceiveSize];
};

} // namespace

TNetFilterApi::~TNetFilterApi() = default;

int TNetFilterApi::OpeningsHandle()
{
    return -1;
}

void TNetFilterApi::DrainOpenings()
{
}

TNetFilterApi::TListing TNetFilterApi::GetTcpSockets(TSocketList &Sockets, bool SkipUnchanged)
{
    return GetSockets(Sockets) ? TListing::Listed : TListing::Failed;
}

bool TNetFilterApi::GetAllSockets(TSocketList &Sockets, bool)
{
    return GetSockets(Sockets);
}

std::unique_ptr<TNetFilterApi> CreateNetFilterApi()
{
    return std::make_unique<TSockDiagApi>();
}

void TcpPayload(uint8_t State, bool Accepted, uint64_t &In, uint64_t &Out)
{
    // The SYN of a connection opened here is acknowledged with it.
    if (!Accepted && Out)
        --Out;
    // Ours acknowledged (FIN_WAIT2; a destroyed connection ended normally).
    if ((State == kTcpFinWait2 || State == kTcpClose) && Out)
        --Out;
    // The peer's in.
    if ((State == kTcpCloseWait || State == kTcpLastAck || State == kTcpClosing || State == kTcpClose) && In)
        --In;
}

bool IsCountedConnection(const TIPAddr &Local, const TIPAddr &Remote)
{
    TCustomRanges &ranges = CustomRanges();
    if (ranges.Enabled.load())
        return !(ranges.Contains(Local) && ranges.Contains(Remote));
    if (!IsPublicAddress(Local) && !IsPublicAddress(Remote))
        return false;
    // Two ends of one IPv6 network talk locally.
    return !(Local.Family == kFamilyIPv6 && Remote.Family == kFamilyIPv6
             && std::memcmp(Local.IPv6.Bytes, Remote.IPv6.Bytes, 8) == 0);
}

bool CollectorCountsOwnConnection(const TIPAddr &Local, const TIPAddr &Remote)
{
    return IsCountedConnection(Local, Remote);
}

// ---------------------------------------------------------------------------

TPlatformProcessCollector::TPlatformProcessCollector(std::unique_ptr<TNetFilterApi> Api, TTable Table)
    : m_table(Table), m_api(std::move(Api))
{
    const int r = m_api->Init();
    if (r != 0)
        throw EDriverError(Lang().Translate(QStringLiteral("Driver error: %d")).replace(QStringLiteral("%d"), QString::number(r)));
    Initialized = true;
}

TPlatformProcessCollector::~TPlatformProcessCollector()
{
    if (m_table == TTable::Owned)
        ProcessTrack().Clear();
    if (Initialized)
        m_api->Free();
}

bool TPlatformProcessCollector::IsSupported()
{
    return CreateNetFilterApi()->Probe() == 0;
}

bool TProcessCollector::IsSupported()
{
    return TPlatformProcessCollector::IsSupported();
}

bool TPlatformProcessCollector::GetProcessImagePath(uint32_t ProcessId, QString &Path)
{
    Path.clear();
    return m_api->GetProcessImagePath(ProcessId, Path) && !Path.isEmpty();
}

bool TPlatformProcessCollector::GetFileDescription(const QString &Path, QString &Description)
{
    // Linux executables carry no description; callers show the file name.
    Description.clear();
    return false;
}

void TrackConnection(TProcessDict &Processes, uint32_t ProcessId, const QString &Path, uint64_t ConnectionId,
                     uint8_t Protocol, const TConnectionInfo &ConnInfo, uint64_t BaseIn, uint64_t BaseOut)
{
    auto it = Processes.find(ProcessId);
    if (it == Processes.end()) {
        auto process = std::make_unique<TProcessItem>();
        process->ProcessId = ProcessId;
        process->ImagePath = Path;
        QString description;
        if (TPlatformProcessCollector::GetFileDescription(Path, description) && !TrimBlanks(description).isEmpty())
            process->DisplayName = description;
        else
            process->DisplayName = QFileInfo(Path).fileName();
        it = Processes.emplace(ProcessId, std::move(process)).first;
    }
    TConnectionDict &connections = it->second->Connections;
    if (connections.count(ConnectionId))
        return; // reported twice: the first report stands
    auto conn = std::make_unique<TConnectionItem>(std::make_unique<TNetFilterData>(true, true), ConnInfo);
    // The first reading is the base: 0 counts the connection from its start.
    conn->UpdateTotals(BaseIn, BaseOut);
    connections.emplace(ConnectionId, std::move(conn));
}

bool TPlatformProcessCollector::AddLocked(TProcessDict &Processes, uint32_t ProcessId, uint64_t ConnectionId,
                                          uint8_t Protocol, const TConnectionInfo &ConnInfo, uint64_t BaseIn,
                                          uint64_t BaseOut)
{
    if (Protocol != IPPROTO_TCP && Protocol != IPPROTO_UDP)
        return false;
    QString path;
    if (!Processes.count(ProcessId) && !GetProcessImagePath(ProcessId, path))
        return false;
    TrackConnection(Processes, ProcessId, path, ConnectionId, Protocol, ConnInfo, BaseIn, BaseOut);
    return true;
}

bool TPlatformProcessCollector::AddConnection(uint32_t ProcessId, uint64_t ConnectionId, uint8_t Protocol,
                                              const TConnectionInfo &ConnInfo, uint64_t BaseIn, uint64_t BaseOut)
{
    TProcessTrackLock table;
    return AddLocked(table.Processes(), ProcessId, ConnectionId, Protocol, ConnInfo, BaseIn, BaseOut);
}

void TPlatformProcessCollector::CloseConnection(uint32_t ProcessId, uint64_t ConnectionId, uint8_t Protocol,
                                                uint64_t In, uint64_t Out)
{
    TProcessTrackLock table;
    const auto process = table.Processes().find(ProcessId);
    if (process == table.Processes().end())
        return;
    const auto conn = process->second->Connections.find(ConnectionId);
    if (conn == process->second->Connections.end())
        return;
    if (conn->second->HasNewTraffic(In, Out))
        conn->second->UpdateTotals(In, Out);
}

void TPlatformProcessCollector::Feed(TProcessDict &Processes, const TSocketInfo &Socket, TKnownSocket &Known)
{
    const uint64_t Cookie = Socket.Cookie;
    // A socket's counters only grow: a reading below what was booked of it
    // (by a tracker that counts what a connection sends as it leaves, before
    // it is acknowledged) books nothing until it passes it.
    const uint64_t In = std::max(Socket.BytesIn, Known.LastIn);
    const uint64_t Out = std::max(Socket.BytesOut, Known.LastOut);
    if (Known.Folded) {
        // Beyond the rows' bound: what it moved goes to its process's row.
        if (In > Known.LastIn || Out > Known.LastOut) {
            TConnectionItem *row = nullptr;
            if (const auto process = Processes.find(Known.ProcessId); process != Processes.end())
                if (const auto it = process->second->Connections.find(kFoldedRow); it != process->second->Connections.end())
                    row = it->second.get();
            if (!row) {
                if (!AddLocked(Processes, Known.ProcessId, kFoldedRow, Known.Protocol, TConnectionInfo(), 0, 0)) {
                    Known.State = TSocketState::Ignored; // its process is gone
                    return;
                }
                row = Processes[Known.ProcessId]->Connections[kFoldedRow].get();
            }
            row->AddTraffic(In - Known.LastIn, Out - Known.LastOut);
        }
        Known.LastIn = In;
        Known.LastOut = Out;
        return;
    }
    TConnectionItem *conn = nullptr;
    if (const auto process = Processes.find(Known.ProcessId); process != Processes.end()) {
        if (const auto it = process->second->Connections.find(Cookie); it != process->second->Connections.end())
            conn = it->second.get();
    }
    if (!conn) {
        // Dropped by the purge (or the table was cleared) while still open:
        // it comes back with what was counted already as its base.
        if (!AddLocked(Processes, Known.ProcessId, Cookie, Known.Protocol, ConnInfoOf(Socket, Known.Protocol),
                       Known.LastIn, Known.LastOut)) {
            Known.State = TSocketState::Ignored; // its process is gone
            return;
        }
        conn = Processes[Known.ProcessId]->Connections[Cookie].get();
    }
    if (conn->HasNewTraffic(In, Out))
        conn->UpdateTotals(In, Out);
    Known.LastIn = In;
    Known.LastOut = Out;
}

void TPlatformProcessCollector::CloseLocked(TProcessDict &Processes, const TSocketInfo &Socket, TKnownSocket &Known)
{
    // A purged connection comes back only for bytes still to count.
    if (Known.State == TSocketState::Tracked && (Socket.BytesIn > Known.LastIn || Socket.BytesOut > Known.LastOut))
        Feed(Processes, Socket, Known);
    Known.State = TSocketState::Closed;
}

void TPlatformProcessCollector::TakeNewSockets(const TSocketList &Fresh)
{
    std::unordered_set<uint32_t> inodes;
    for (const TSocketInfo &s : Fresh)
        inodes.insert(s.Inode);
    std::vector<uint32_t> likely;
    {
        TProcessTrackLock table;
        likely.reserve(table.Processes().size());
        for (const auto &[pid, process] : table.Processes())
            likely.push_back(pid);
    }
    TSocketOwners owners;
    m_api->FindOwners(inodes, likely, owners);

    const bool baseline = m_firstPoll;
    TProcessTrackLock table;
    size_t rows = 0;
    for (const auto &[pid, process] : table.Processes())
        rows += process->Connections.size();
    for (const TSocketInfo &s : Fresh) {
        TKnownSocket &known = m_known[s.Cookie];
        known.Generation = m_generation;
        known.Protocol = s.Protocol;
        const auto owner = owners.find(s.Inode);
        if (owner == owners.end()) {
            known.State = TSocketState::Ignored; // a process we cannot see
            continue;
        }
        known.ProcessId = owner->second;
        // A connection the table has already was booked by the collector
        // this one stands in for: up to its own counters when that one
        // counted it from its start (what it moved since is booked now),
        // else up to some time before now, which is where it counts from,
        // as do the connections open before tracking began.
        TConnectionItem *booked = nullptr;
        if (const auto process = table.Processes().find(known.ProcessId); process != table.Processes().end()) {
            if (const auto conn = process->second->Connections.find(s.Cookie); conn != process->second->Connections.end())
                booked = conn->second.get();
        }
        auto *data = booked ? dynamic_cast<TNetFilterData *>(booked->FlowData.get()) : nullptr;
        const bool ownCounts = data && data->OwnCounts;
        // At the first poll a connection the table does not have was open
        // before tracking began (counted from now on), unless the collector
        // this one stands in for counted it from its establishment: then it
        // is counted from what that one told of it, or from its start when
        // nothing of it was told yet.
        const TKnownConnection *told = nullptr;
        if (baseline && m_newFromStart && s.Protocol == IPPROTO_TCP && !booked) {
            const auto it = std::lower_bound(m_openBefore.begin(), m_openBefore.end(), s.Cookie,
                                             [](const TKnownConnection &K, uint64_t C) { return K.Cookie < C; });
            if (it != m_openBefore.end() && it->Cookie == s.Cookie)
                told = &*it;
        }
        const bool fromNow = baseline && !(m_newFromStart && s.Protocol == IPPROTO_TCP && !booked
                                           && (!told || told->Booked));
        uint64_t baseIn = fromNow || booked ? s.BytesIn : told ? told->In : 0;
        uint64_t baseOut = fromNow || booked ? s.BytesOut : told ? told->Out : 0;
        if (!booked && rows >= kMaxListedRows) {
            known.State = TSocketState::Tracked;
            known.Folded = true;
            known.LastIn = baseIn;
            known.LastOut = baseOut;
            Feed(table.Processes(), s, known);
            continue;
        }
        if (ownCounts) {
            baseIn = booked->LastIn;
            baseOut = booked->LastOut;
        } else if (booked) {
            booked->LastIn = baseIn;
            booked->LastOut = baseOut;
            if (data)
                data->OwnCounts = true;
        }
        if (!AddLocked(table.Processes(), known.ProcessId, s.Cookie, s.Protocol, ConnInfoOf(s, s.Protocol), baseIn,
                       baseOut)) {
            known.State = TSocketState::Ignored;
            continue;
        }
        ++rows;
        known.State = TSocketState::Tracked;
        known.LastIn = baseIn;
        known.LastOut = baseOut;
        Feed(table.Processes(), s, known);
    }
}

void TPlatformProcessCollector::Forget(bool WithUdp)
{
    for (auto it = m_known.begin(); it != m_known.end();) {
        // A closed socket is kept as long, so that a late listing of it is not taken for a new one.
        TKnownSocket &known = it->second;
        const bool shown = WithUdp || known.Protocol != IPPROTO_UDP;
        if (shown && known.Generation != m_generation && ++known.Missing >= kMissingPolls)
            it = m_known.erase(it);
        else
            ++it;
    }
}

namespace {

// A TCP connection the listing counts, or counted to its close and still
// knows (its last bytes may yet come from another source).
bool Counts(const TPlatformProcessCollector::TKnownState State, uint8_t Protocol)
{
    return State != TPlatformProcessCollector::TKnownState::Ignored && Protocol == IPPROTO_TCP;
}

} // namespace

bool TPlatformProcessCollector::Tracks(uint64_t Cookie) const
{
    const auto it = m_known.find(Cookie);
    return it != m_known.end() && Counts(it->second.State, it->second.Protocol);
}

void TPlatformProcessCollector::TakeNewFromStart(std::vector<TKnownConnection> OpenBefore)
{
    m_openBefore = std::move(OpenBefore);
    m_newFromStart = true;
}

bool TPlatformProcessCollector::TracksAny() const
{
    return std::any_of(m_known.begin(), m_known.end(),
                       [](const auto &Known) { return Counts(Known.second.State, Known.second.Protocol); });
}

void TPlatformProcessCollector::Update()
{
    Poll(true);
}

void TPlatformProcessCollector::CatchUp()
{
    m_api->DrainOpenings();
    if (!m_firstPoll)
        Poll(false);
}

int TPlatformProcessCollector::OpeningsHandle()
{
    return Initialized ? m_api->OpeningsHandle() : -1;
}

void TPlatformProcessCollector::Poll(bool Regular)
{
    if (!Initialized)
        return;
    // Closed sockets first and again after the listing: a socket destroyed
    // while the table was read is in one of the two.
    m_closed.clear();
    m_api->GetClosedSockets(m_closed);
    m_sockets.clear();
    const bool withUdp = Regular && (m_firstPoll || m_pollsSinceUdp + 1 >= UdpListingPolls);
    TNetFilterApi::TListing listing;
    if (withUdp)
        listing = m_api->GetAllSockets(m_sockets, !m_awaitingInode) ? TNetFilterApi::TListing::Listed
                                                                     : TNetFilterApi::TListing::Failed;
    else
        listing = m_api->GetTcpSockets(m_sockets, !m_awaitingInode);
    // Unchanged: nothing was listed, so no socket can have ended unseen
    // while the kernel answered; the next poll reads what came since.
    if (listing != TNetFilterApi::TListing::Unchanged)
        m_api->GetClosedSockets(m_closed);
    // Unchanged: every socket is as the last listing showed it, so there is
    // nothing to add or to feed.
    const bool listed = listing == TNetFilterApi::TListing::Listed;
    if (listed && withUdp)
        m_pollsSinceUdp = 0;
    else if (Regular)
        ++m_pollsSinceUdp;

    if (listed) {
        ++m_generation;
        m_awaitingInode = false;
        // Deciding whether a new connection counts takes the custom ranges'
        // lock, so it happens before the table is locked.
        m_fresh.clear();
        for (TSocketInfo &s : m_sockets) {
            const auto it = m_known.find(s.Cookie);
            if (it != m_known.end()) {
                it->second.Generation = m_generation;
                it->second.Missing = 0;
                if (it->second.State != TSocketState::Tracked)
                    s.Protocol = 0; // nothing to feed
                continue;
            }
            const uint8_t protocol = s.Protocol;
            s.Protocol = s.Protocol == IPPROTO_TCP && !IsCountedConnection(s.Local, s.Remote) ? 0 : s.Protocol;
            if (s.Protocol == 0 || m_retired) { // a retired listing leaves new ones to another collector
                TKnownSocket &known = m_known[s.Cookie];
                known.Generation = m_generation;
                known.Protocol = protocol;
                known.State = TSocketState::Ignored;
                s.Protocol = 0;
            } else if (s.Inode != 0) {
                m_fresh.push_back(s);
                s.Protocol = 0;
            } else if (!IsOrphanState(s.State)) {
                // Waiting in a listener's queue: its owner is looked for at
                // the next poll, which lists again. A socket being torn down
                // after its close gets no owner any more.
                m_awaitingInode = true;
            }
        }
        if (!m_fresh.empty())
            TakeNewSockets(m_fresh);
    }

    TProcessTrackLock table;
    if (listed) {
        for (const TSocketInfo &s : m_sockets) {
            if (s.Protocol == 0)
                continue;
            const auto it = m_known.find(s.Cookie);
            if (it != m_known.end() && it->second.State == TSocketState::Tracked)
                Feed(table.Processes(), s, it->second);
        }
    }
    for (const TSocketInfo &s : m_closed) {
        const auto it = m_known.find(s.Cookie);
        if (it == m_known.end())
            continue; // never seen open: its owner cannot be told any more
        CloseLocked(table.Processes(), s, it->second);
    }
    table.Release();

    if (listed && Regular) {
        m_firstPoll = false;
        m_newFromStart = false;
        std::vector<TKnownConnection>().swap(m_openBefore);
        // Only once a second: a destroy message may come some time after
        // its socket left the table, and must still find it known.
        Forget(withUdp);
        // The listing keeps room for somewhat more sockets than it held,
        // not for the most it ever held.
        const size_t listedSockets = m_sockets.size();
        if (m_sockets.capacity() > listedSockets + listedSockets / 2 + kKeptBurstSockets) {
            TSocketList fitted;
            fitted.reserve(listedSockets + listedSockets / 8 + kKeptBurstSockets);
            m_sockets.swap(fitted);
        }
    }
    // A burst (the first poll of a busy machine, a program that opens or
    // closes thousands of sockets at once) leaves these two buffers large;
    // they give the memory back instead of keeping it for the next burst.
    for (TSocketList *burst : {&m_fresh, &m_closed})
        if (burst->capacity() > kKeptBurstSockets)
            TSocketList().swap(*burst);
}

} // namespace flowtally
