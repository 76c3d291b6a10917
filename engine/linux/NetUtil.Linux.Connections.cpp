#include "engine/linux/NetUtil.Linux.h"
#include "engine/linux/NetUtil.Linux.Netlink.h"

#include "engine/General.Names.h"
#include "tracker/Tracker.ProcessInfo.h"

#include <QFileInfo>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

// The connection table: the TCP and UDP sockets of both families from
// sock_diag, each with the process that holds it, found under /proc through
// the process reader (tracker/Tracker.ProcessInfo.h).

namespace flowtally {

namespace {

// --- connection tables ---

struct SocketRow
{
    TIPAddr Local, Remote;
    uint16_t LocalPort, RemotePort;
    uint8_t Protocol, State;
    uint32_t Inode;
    uint64_t Cookie; // tells apart two sockets that had the same inode number in turn
};

// One answer of a socket dump as a row; false for anything else.
bool ParseSocket(const nlmsghdr *msg, uint16_t type, int protocol, SocketRow &row)
{
    if (msg->nlmsg_type != type || mnl_nlmsg_get_payload_len(msg) < sizeof(inet_diag_msg))
        return false;
    const auto *d = static_cast<const inet_diag_msg *>(mnl_nlmsg_get_payload(msg));
    row = SocketRow{};
    if (d->idiag_family == AF_INET) {
        row.Local = IPAddrFromIPv4(d->id.idiag_src[0]);
        row.Remote = IPAddrFromIPv4(d->id.idiag_dst[0]);
    } else if (d->idiag_family == AF_INET6) {
        TIn6_addr src, dst;
        std::memcpy(src.Bytes, d->id.idiag_src, 16);
        std::memcpy(dst.Bytes, d->id.idiag_dst, 16);
        row.Local = IPAddrFromIPv6(src);
        row.Remote = IPAddrFromIPv6(dst);
    } else {
        return false;
    }
    row.LocalPort = ntohs(d->id.idiag_sport);
    row.RemotePort = ntohs(d->id.idiag_dport);
    row.Inode = d->idiag_inode;
    row.Cookie = uint64_t(d->id.idiag_cookie[1]) << 32 | d->id.idiag_cookie[0];
    if (protocol == IPPROTO_TCP) {
        row.Protocol = kProtocolTCP;
        row.State = LinuxTcpStateToState(d->idiag_state);
    } else {
        // UDP rows carry no remote end and no state.
        row.Protocol = kProtocolUDP;
        row.State = 0;
        row.Remote = TIPAddr();
        row.Remote.Family = row.Local.Family;
        row.RemotePort = 0;
    }
    return true;
}

void ReadSockets(NetlinkSocket &nl, int family, int protocol, std::vector<SocketRow> &rows)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP);
    auto *req = static_cast<inet_diag_req_v2 *>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
    req->sdiag_family = uint8_t(family);
    req->sdiag_protocol = uint8_t(protocol);
    req->idiag_states = ~0u;
    const uint8_t wanted = family == AF_INET ? kFamilyIPv4 : kFamilyIPv6;
    nl.Transact(nlh, [&](const nlmsghdr *msg) {
        SocketRow row;
        if (ParseSocket(msg, SOCK_DIAG_BY_FAMILY, protocol, row) && row.Local.Family == wanted)
            rows.push_back(row);
    });
}

// The TCP sockets of both families, split by family. The older form of the
// request covers both in one pass through the kernel's socket tables, where
// a request per family walks all of them twice; when the kernel refuses it,
// one request per family.
void ReadTcpSockets(NetlinkSocket &nl, std::vector<SocketRow> &v4, std::vector<SocketRow> &v6)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, TCPDIAG_GETSOCK, NLM_F_REQUEST | NLM_F_DUMP);
    auto *req = static_cast<inet_diag_req *>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req)));
    req->idiag_family = AF_INET;
    req->idiag_states = ~0u;
    const bool done = nl.Transact(nlh, [&](const nlmsghdr *msg) {
        SocketRow row;
        if (ParseSocket(msg, TCPDIAG_GETSOCK, IPPROTO_TCP, row))
            (row.Local.Family == kFamilyIPv4 ? v4 : v6).push_back(row);
    });
    if (done)
        return;
    v4.clear();
    v6.clear();
    ReadSockets(nl, AF_INET, IPPROTO_TCP, v4);
    ReadSockets(nl, AF_INET6, IPPROTO_TCP, v6);
}

QString ProcessExecutable(uint32_t pid)
{
    std::string path;
    if (!tracker::ReadExecutablePath(pid, path))
        return QString();
    // As the application list names it.
    return NameFromBytes(path.data(), path.size());
}

} // namespace

uint8_t LinuxTcpStateToState(int linuxState)
{
    switch (linuxState) {
    case TCP_ESTABLISHED: return tsEstablished;
    case TCP_SYN_SENT: return tsSynSent;
    case TCP_SYN_RECV: return tsSynReceived;
    case TCP_FIN_WAIT1: return tsFinWait;
    case TCP_FIN_WAIT2: return tsFinWait2;
    case TCP_TIME_WAIT: return tsTimeWait;
    case TCP_CLOSE: return tsClosed;
    case TCP_CLOSE_WAIT: return tsCloseWait;
    case TCP_LAST_ACK: return tsLastAck;
    case TCP_LISTEN: return tsListening;
    case TCP_CLOSING: return tsClosing;
    default: return tsUnknown;
    }
}

// --- TPlatformNetStat ---

namespace {

// Every this many calls all processes are read again, whatever their marks
// say: a process that closed one descriptor and opened another between two
// calls keeps its count.
constexpr unsigned kFullReadInterval = 60;

} // namespace

class TPlatformNetStat::TSocketOwners
{
public:
    // The owning process of each row's socket, at the same index; 0 when no
    // process we can read holds it. The owner of a socket is the lowest
    // process id among those holding it, as a walk through /proc finds it.
    void Resolve(const std::vector<SocketRow> &rows, std::vector<uint32_t> &owners)
    {
        ++m_calls;
        owners.assign(rows.size(), 0);
        const int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0 || !ReadProcesses(procFd)) {
            if (procFd >= 0)
                close(procFd);
            m_processes.clear();
            m_owners.clear();
            m_seen.clear();
            m_ownersStale = false;
            return;
        }
        RebuildOwners();
        if (!AllSettled(rows)) {
            // A socket nobody is known to hold: look through every process.
            for (auto &[pid, process] : m_processes) {
                if (process.ReadAt != m_calls)
                    ReadProcess(procFd, pid, process, process.TableId, process.Count);
            }
            RebuildOwners();
        }
        close(procFd);

        for (size_t i = 0; i < rows.size(); ++i) {
            const SocketRow &row = rows[i];
            if (row.Inode == 0)
                continue;
            const auto owner = m_owners.find(row.Inode);
            if (owner != m_owners.end())
                owners[i] = owner->second;
            Seen &seen = m_seen[row.Inode];
            seen.Cookie = row.Cookie;
            seen.At = m_calls;
            seen.Ownerless = owner == m_owners.end();
        }
        std::erase_if(m_seen, [this](const auto &entry) { return entry.second.At != m_calls; });
    }

private:
    struct Process
    {
        uint64_t TableId = 0; // inode of /proc/PID/fd; another process under a reused pid has another
        uint64_t Count = 0;   // open descriptors (or their digest) when the table was read
        unsigned SeenAt = 0;  // the call that last found it in /proc
        unsigned ReadAt = 0;  // the call that last read its descriptors
        std::vector<uint32_t> Inodes; // its socket inodes, of every kind
    };

    // A socket of the last call's rows.
    struct Seen
    {
        uint64_t Cookie = 0;
        unsigned At = 0;
        bool Ownerless = false; // every process was read and none held it
    };

    // Walks /proc: drops processes that ended and reads the descriptors of
    // the new ones and of those whose table changed.
    bool ReadProcesses(int procFd)
    {
        if (!tracker::ListProcesses(procFd, m_pids, m_listBuffer))
            return false;
        const bool everything = m_calls % kFullReadInterval == 1;
        for (const uint32_t pid : m_pids) {
            uint64_t tableId, count;
            if (!tracker::MarkDescriptors(pid, procFd, m_fdBuffer, tableId, count))
                continue; // ended meanwhile, or hidden from us
            Process &process = m_processes[pid];
            process.SeenAt = m_calls;
            if (everything || process.ReadAt == 0 || process.TableId != tableId || process.Count != count)
                ReadProcess(procFd, pid, process, tableId, count);
        }
        const size_t before = m_processes.size();
        std::erase_if(m_processes, [this](const auto &entry) { return entry.second.SeenAt != m_calls; });
        if (m_processes.size() != before)
            m_ownersStale = true;
        return true;
    }

    // Reads the socket inodes of one process; the marks are those taken
    // before reading, so a change while we read shows next time.
    void ReadProcess(int procFd, uint32_t pid, Process &process, uint64_t tableId, uint64_t count)
    {
        process.TableId = tableId;
        process.Count = count;
        process.ReadAt = m_calls;
        process.Inodes.clear();
        m_ownersStale = true;
        tracker::ForEachSocketInode(pid, procFd, m_fdBuffer, [&](uint32_t inode) {
            process.Inodes.push_back(inode);
            return true;
        });
    }

    // True when every socket of the rows has a known holder or was found by
    // nobody on a full look before. A new socket that no process is known to
    // hold, or an inode number that now names another socket, needs a full look.
    bool AllSettled(const std::vector<SocketRow> &rows) const
    {
        for (const SocketRow &row : rows) {
            if (row.Inode == 0)
                continue;
            const auto seen = m_seen.find(row.Inode);
            const bool same = seen != m_seen.end() && seen->second.Cookie == row.Cookie;
            if (m_owners.count(row.Inode)) {
                if (!same && seen != m_seen.end())
                    return false;
            } else if (!same || !seen->second.Ownerless) {
                return false;
            }
        }
        return true;
    }

    void RebuildOwners()
    {
        if (!m_ownersStale)
            return;
        m_ownersStale = false;
        m_owners.clear();
        // The map is ordered by pid: the first holder met is the lowest.
        for (const auto &[pid, process] : m_processes) {
            for (const uint32_t inode : process.Inodes)
                m_owners.emplace(inode, pid);
        }
    }

    std::map<uint32_t, Process> m_processes;         // by pid
    std::unordered_map<uint32_t, uint32_t> m_owners; // socket inode -> owning pid
    std::unordered_map<uint32_t, Seen> m_seen;       // by socket inode
    bool m_ownersStale = false;
    unsigned m_calls = 0;
    std::vector<uint32_t> m_pids;
    std::vector<char> m_listBuffer = std::vector<char>(32768);
    std::vector<char> m_fdBuffer = std::vector<char>(65536);
};

TPlatformNetStat::TPlatformNetStat() : m_owners(std::make_unique<TSocketOwners>()) {}

TPlatformNetStat::~TPlatformNetStat() = default;

void TPlatformNetStat::Update()
{
    NetlinkSocket nl(NETLINK_SOCK_DIAG);
    if (!nl.IsOpen())
        return;
    std::vector<SocketRow> rows, tcp6, udp6;
    rows.reserve(256);
    ReadTcpSockets(nl, rows, tcp6);
    ReadSockets(nl, AF_INET, IPPROTO_UDP, rows);
    ReadSockets(nl, AF_INET6, IPPROTO_UDP, udp6);
    rows.insert(rows.end(), tcp6.begin(), tcp6.end());
    rows.insert(rows.end(), udp6.begin(), udp6.end());

    std::vector<uint32_t> owners;
    m_owners->Resolve(rows, owners);

    struct Module
    {
        QString Name, Path;
    };
    std::unordered_map<uint32_t, Module> modules;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SocketRow &row = rows[i];
        const uint32_t pid = owners[i];
        const Module *module = nullptr;
        if (pid != 0) {
            auto it = modules.find(pid);
            if (it == modules.end()) {
                Module m;
                m.Path = ProcessExecutable(pid);
                if (!m.Path.isEmpty())
                    m.Name = QFileInfo(m.Path).fileName();
                it = modules.emplace(pid, std::move(m)).first;
            }
            module = &it->second;
        }
        Add(row.Local, row.Remote, row.LocalPort, row.RemotePort, row.Protocol, row.State, pid,
            module ? module->Name : QString(), module ? module->Path : QString());
    }
}

std::unique_ptr<TNetStat> CreateNetStat()
{
    return std::make_unique<TPlatformNetStat>();
}

} // namespace flowtally
