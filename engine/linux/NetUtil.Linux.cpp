#include "engine/linux/NetUtil.Linux.h"
#include "engine/General.Names.h"
#include "tracker/Tracker.ProcessInfo.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <linux/inet_diag.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace flowtally {

namespace {

// --- netlink plumbing ---

constexpr size_t kNetlinkBufferSize = 32768;

using MessageHandler = std::function<void(const nlmsghdr *)>;

int RunHandler(const nlmsghdr *nlh, void *data)
{
    (*static_cast<const MessageHandler *>(data))(nlh);
    return MNL_CB_OK;
}

// One netlink socket; requests are sent and answered one at a time. A
// request that fails closes the socket, so that what is left of its answer
// cannot be taken for the next one's; the next request opens it again.
//
// A socket may also be subscribed to multicast groups. The kernel's reports
// then arrive among the answers: they are not handed to the request's
// handler, only noted, and read by TakeReported. A socket that had to be
// opened again reports too, since changes may have passed unseen meanwhile.
class NetlinkSocket
{
public:
    explicit NetlinkSocket(int bus, unsigned groups = 0) : m_bus(bus), m_groups(groups) { Open(); }
    ~NetlinkSocket() { Close(); }
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;

    bool IsOpen() const { return m_socket != nullptr; }

    // Starts a request in the buffer: header with type and flags, sequence set.
    nlmsghdr *Begin(char *buffer, uint16_t type, uint16_t flags)
    {
        nlmsghdr *nlh = mnl_nlmsg_put_header(buffer);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = ++m_seq;
        return nlh;
    }

    // Sends the request and hands every answer message to the handler until
    // the dump ends or the acknowledgement arrives. False on any failure,
    // including a dump the kernel marks as interrupted by a change.
    bool Transact(nlmsghdr *nlh, const MessageHandler &handler)
    {
        if (!m_socket && !Open())
            return false;
        if (mnl_socket_sendto(m_socket, nlh, nlh->nlmsg_len) < 0)
            return Fail();
        if (m_groups)
            return ReadAnswer(nlh->nlmsg_seq, handler);
        const unsigned seq = nlh->nlmsg_seq;
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(m_socket, m_buffer, sizeof(m_buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail();
            const int r = mnl_cb_run(m_buffer, size_t(n), seq, m_portId, RunHandler,
                                     const_cast<MessageHandler *>(&handler));
            if (r == MNL_CB_ERROR)
                return Fail();
            if (r == MNL_CB_STOP)
                return true;
        }
    }

    // True when the kernel reported something since the last call (or
    // the socket is new, or broken). Reads only what earlier answers left.
    bool TakeReported()
    {
        const bool reported = m_reported || !m_socket;
        m_reported = false;
        return reported;
    }

    // Reads the reports waiting on a subscribed socket without asking
    // anything: for a reading that sends no request.
    void ReadReports()
    {
        if (!m_socket)
            return;
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(m_socket), m_buffer, sizeof(m_buffer), MSG_DONTWAIT | MSG_TRUNC);
            if (n > 0) {
                m_reported = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // Reports lost (ENOBUFS) or the socket broken: start afresh.
            Fail();
            return;
        }
    }

private:
    // The answer to request seq on a subscribed socket. The kernel sends
    // answers and reports in datagrams of their own; a message that is not
    // ours is a report.
    bool ReadAnswer(unsigned seq, const MessageHandler &handler)
    {
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(m_socket), m_buffer, sizeof(m_buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // ENOBUFS: reports, or even the answer, were dropped.
            if (n <= 0)
                return Fail();
            int left = int(n);
            for (auto *msg = reinterpret_cast<const nlmsghdr *>(m_buffer); mnl_nlmsg_ok(msg, left);
                 msg = mnl_nlmsg_next(msg, &left)) {
                if (msg->nlmsg_pid != m_portId || msg->nlmsg_seq != seq) {
                    m_reported = true;
                    continue;
                }
                if (msg->nlmsg_flags & NLM_F_DUMP_INTR)
                    return Fail(); // the kernel's tables changed while it answered
                switch (msg->nlmsg_type) {
                case NLMSG_NOOP:
                    continue;
                case NLMSG_DONE:
                    return true;
                case NLMSG_ERROR: {
                    if (mnl_nlmsg_get_payload_len(msg) < sizeof(nlmsgerr))
                        return Fail();
                    const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(msg));
                    if (e->error == 0)
                        return true; // an acknowledgement
                    errno = -e->error;
                    return Fail();
                }
                case NLMSG_OVERRUN:
                    return Fail();
                default:
                    handler(msg);
                    // A request for one object is answered by one message.
                    if (!(msg->nlmsg_flags & NLM_F_MULTI))
                        return true;
                }
            }
        }
    }

    bool Open()
    {
        m_socket = mnl_socket_open2(m_bus, SOCK_CLOEXEC);
        if (!m_socket)
            return false;
        if (mnl_socket_bind(m_socket, m_groups, MNL_SOCKET_AUTOPID) < 0) {
            Close();
            return false;
        }
        m_reported = true;
        // The kernel answers at once; a reply that never comes must not hang us.
        timeval timeout{2, 0};
        setsockopt(mnl_socket_get_fd(m_socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        m_portId = mnl_socket_get_portid(m_socket);
        return true;
    }
    void Close()
    {
        if (m_socket)
            mnl_socket_close(m_socket);
        m_socket = nullptr;
    }
    bool Fail()
    {
        Close();
        return false;
    }

    int m_bus;
    unsigned m_groups;
    bool m_reported = false;
    mnl_socket *m_socket = nullptr;
    unsigned m_portId = 0;
    unsigned m_seq = unsigned(time(nullptr));
    alignas(nlmsghdr) char m_buffer[kNetlinkBufferSize];
};

// The attributes of one message, by type (later duplicates win).
template <int Max>
struct Attributes
{
    const nlattr *Items[Max + 1] = {};

    Attributes(const nlmsghdr *nlh, size_t headerSize)
    {
        mnl_attr_parse(nlh, unsigned(headerSize), &Collect, this);
    }
    Attributes(const nlattr *nested)
    {
        mnl_attr_parse_nested(nested, &Collect, this);
    }
    const nlattr *operator[](int type) const { return type >= 0 && type <= Max ? Items[type] : nullptr; }

    static int Collect(const nlattr *attr, void *data)
    {
        auto *self = static_cast<Attributes *>(data);
        const int type = mnl_attr_get_type(attr);
        if (type <= Max)
            self->Items[type] = attr;
        return MNL_CB_OK;
    }
};

// Copies an address attribute of the right size into a TIPAddr.
bool AttrToIPAddr(const nlattr *attr, int family, TIPAddr &out)
{
    if (!attr)
        return false;
    const uint16_t len = mnl_attr_get_payload_len(attr);
    const void *data = mnl_attr_get_payload(attr);
    if (family == AF_INET && len >= 4) {
        uint32_t v;
        std::memcpy(&v, data, 4);
        out = IPAddrFromIPv4(v);
        return true;
    }
    if (family == AF_INET6 && len >= 16) {
        TIn6_addr v;
        std::memcpy(v.Bytes, data, 16);
        out = IPAddrFromIPv6(v);
        return true;
    }
    return false;
}

QString AttrString(const nlattr *attr)
{
    if (!attr || mnl_attr_get_payload_len(attr) == 0)
        return QString();
    const char *s = mnl_attr_get_str(attr);
    return QString::fromUtf8(s, qsizetype(strnlen(s, mnl_attr_get_payload_len(attr))));
}

// --- adapter snapshot ---

struct LinkInfo
{
    int IfIndex = 0;
    QString Name;
    QString Alias;
    THWAddr HWAddr;
    uint32_t InOctets = 0, OutOctets = 0, InUcastPkts = 0, OutUcastPkts = 0;
    uint64_t InOctets64 = 0, OutOctets64 = 0;
    bool Wireless = false;

    // The same adapter with the same identity (counters aside).
    bool SameLink(const LinkInfo &other) const
    {
        return IfIndex == other.IfIndex && HWAddr == other.HWAddr && Name == other.Name && Alias == other.Alias;
    }
};

} // namespace

// The operational state is brought in line with a link's flags and carrier
// by the kernel's link watch, a deferred task that runs a moment after the
// change (late on a busy machine); the flags, the carrier (IFF_LOWER_UP) and
// the driver's dormant mark are changed at once. So a link that is down by
// those is down now, and one that is up by them is up now unless it is
// dormant or testing, or waits for a supplicant (link mode "dormant"), which
// only the operational state tells.
bool IsOperationallyUp(uint8_t operState, unsigned flags, uint8_t linkMode)
{
    if (!(flags & IFF_UP) || !(flags & IFF_LOWER_UP) || (flags & IFF_DORMANT))
        return false;
    switch (operState) {
    case IF_OPER_UP:
    case IF_OPER_UNKNOWN: // drivers that do not track the state
        return true;
    case IF_OPER_DOWN:
    case IF_OPER_LOWERLAYERDOWN: // not yet caught up with a link just brought up
        return linkMode != IF_LINK_MODE_DORMANT;
    default: // dormant, testing, not present
        return false;
    }
}

namespace {

void SetCounters(LinkInfo &link, const rtnl_link_stats64 &s)
{
    link.InOctets = uint32_t(s.rx_bytes);
    link.OutOctets = uint32_t(s.tx_bytes);
    link.InOctets64 = s.rx_bytes;
    link.OutOctets64 = s.tx_bytes;
    link.InUcastPkts = uint32_t(s.rx_packets - s.multicast);
    link.OutUcastPkts = uint32_t(s.tx_packets);
}

bool ReadLinks(NetlinkSocket &nl, std::vector<LinkInfo> &links)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
    auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    return nl.Transact(nlh, [&](const nlmsghdr *msg) {
        if (msg->nlmsg_type != RTM_NEWLINK)
            return;
        const auto *info = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(msg));
        if (info->ifi_type == ARPHRD_LOOPBACK || (info->ifi_flags & IFF_LOOPBACK))
            return;
        Attributes<IFLA_MAX> tb(msg, sizeof(ifinfomsg));
        const uint8_t operState = tb[IFLA_OPERSTATE] ? mnl_attr_get_u8(tb[IFLA_OPERSTATE]) : uint8_t(IF_OPER_UNKNOWN);
        const uint8_t linkMode = tb[IFLA_LINKMODE] ? mnl_attr_get_u8(tb[IFLA_LINKMODE]) : uint8_t(IF_LINK_MODE_DEFAULT);
        if (!IsOperationallyUp(operState, info->ifi_flags, linkMode))
            return;
        LinkInfo link;
        link.IfIndex = info->ifi_index;
        if (const nlattr *a = tb[IFLA_ADDRESS]) {
            const size_t n = std::min<size_t>(mnl_attr_get_payload_len(a), 6);
            std::memcpy(link.HWAddr.Bytes, mnl_attr_get_payload(a), n);
        }
        if (link.HWAddr == NullHWAddr)
            return;
        link.Name = AttrString(tb[IFLA_IFNAME]);
        link.Alias = AttrString(tb[IFLA_IFALIAS]);
        if (const nlattr *a = tb[IFLA_STATS64]; a && mnl_attr_get_payload_len(a) >= sizeof(rtnl_link_stats64)) {
            rtnl_link_stats64 s;
            std::memcpy(&s, mnl_attr_get_payload(a), sizeof(s));
            SetCounters(link, s);
        } else if (const nlattr *b = tb[IFLA_STATS]; b && mnl_attr_get_payload_len(b) >= sizeof(rtnl_link_stats)) {
            rtnl_link_stats s;
            std::memcpy(&s, mnl_attr_get_payload(b), sizeof(s));
            link.InOctets = s.rx_bytes;
            link.OutOctets = s.tx_bytes;
            link.InUcastPkts = s.rx_packets - s.multicast;
            link.OutUcastPkts = s.tx_packets;
        }
        links.push_back(std::move(link));
    });
}

// The counters of the links, by index, from the kernel's statistics: the
// same figures as the link dump gives, without everything else it carries.
// A single link is asked for by its index, which spares the kernel a dump
// of every device (the loopback device included); more are dumped at once.
// False unless every link got its counters.
bool ReadCounters(NetlinkSocket &nl, std::vector<LinkInfo> &links)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    const bool one = links.size() == 1;
    nlmsghdr *nlh = nl.Begin(buffer, RTM_GETSTATS, one ? NLM_F_REQUEST : NLM_F_REQUEST | NLM_F_DUMP);
    auto *ifsm = static_cast<if_stats_msg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(if_stats_msg)));
    ifsm->family = AF_UNSPEC;
    ifsm->ifindex = one ? uint32_t(links.front().IfIndex) : 0;
    ifsm->filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    size_t found = 0;
    const bool complete = nl.Transact(nlh, [&](const nlmsghdr *msg) {
        if (msg->nlmsg_type != RTM_NEWSTATS || mnl_nlmsg_get_payload_len(msg) < sizeof(if_stats_msg))
            return;
        const auto *info = static_cast<const if_stats_msg *>(mnl_nlmsg_get_payload(msg));
        for (LinkInfo &link : links) {
            if (link.IfIndex != int(info->ifindex))
                continue;
            Attributes<IFLA_STATS_MAX> tb(msg, sizeof(if_stats_msg));
            if (const nlattr *a = tb[IFLA_STATS_LINK_64]; a && mnl_attr_get_payload_len(a) >= sizeof(rtnl_link_stats64)) {
                rtnl_link_stats64 stats;
                std::memcpy(&stats, mnl_attr_get_payload(a), sizeof(stats));
                SetCounters(link, stats);
                ++found;
            }
            break;
        }
    });
    return complete && found == links.size();
}

struct AddressInfo
{
    int IfIndex;
    int Family;
    TIPAddr Addr;
    uint32_t PrefixLength;
};

bool ReadAddresses(NetlinkSocket &nl, std::vector<AddressInfo> &addresses)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    auto *ifa = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_UNSPEC;
    return nl.Transact(nlh, [&](const nlmsghdr *msg) {
        if (msg->nlmsg_type != RTM_NEWADDR)
            return;
        const auto *info = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(msg));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
            return;
        Attributes<IFA_MAX> tb(msg, sizeof(ifaddrmsg));
        AddressInfo a{int(info->ifa_index), info->ifa_family, TIPAddr(), info->ifa_prefixlen};
        // IFA_LOCAL is the interface's own IPv4 address (IFA_ADDRESS is the
        // peer on point-to-point links).
        const nlattr *attr = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
        if (AttrToIPAddr(attr, info->ifa_family, a.Addr))
            addresses.push_back(a);
    });
}

struct GatewayInfo
{
    int IfIndex;
    TIPAddr Addr;
};

// A gateway given as RTA_GATEWAY or RTA_VIA among the attributes.
bool RouteGateway(const nlattr *gateway, const nlattr *via, int family, TIPAddr &out)
{
    if (AttrToIPAddr(gateway, family, out))
        return true;
    if (via && mnl_attr_get_payload_len(via) >= sizeof(rtvia)) {
        const auto *v = static_cast<const rtvia *>(mnl_attr_get_payload(via));
        const size_t len = mnl_attr_get_payload_len(via) - sizeof(rtvia);
        if (v->rtvia_family == AF_INET && len >= 4) {
            uint32_t a;
            std::memcpy(&a, v->rtvia_addr, 4);
            out = IPAddrFromIPv4(a);
            return true;
        }
        if (v->rtvia_family == AF_INET6 && len >= 16) {
            TIn6_addr a;
            std::memcpy(a.Bytes, v->rtvia_addr, 16);
            out = IPAddrFromIPv6(a);
            return true;
        }
    }
    return false;
}

bool ReadDefaultGateways(NetlinkSocket &nl, int family, std::vector<GatewayInfo> &gateways)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = uint8_t(family);
    return nl.Transact(nlh, [&](const nlmsghdr *msg) {
        if (msg->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *info = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(msg));
        if (info->rtm_family != family || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST)
            return;
        Attributes<RTA_MAX> tb(msg, sizeof(rtmsg));
        const uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : info->rtm_table;
        if (table != RT_TABLE_MAIN)
            return;
        TIPAddr gw;
        if (RouteGateway(tb[RTA_GATEWAY], tb[RTA_VIA], family, gw) && tb[RTA_OIF])
            gateways.push_back({int(mnl_attr_get_u32(tb[RTA_OIF])), gw});
        if (const nlattr *mp = tb[RTA_MULTIPATH]) {
            const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(mp));
            size_t left = mnl_attr_get_payload_len(mp);
            while (left >= sizeof(rtnexthop)) {
                const auto *nh = reinterpret_cast<const rtnexthop *>(p);
                if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left)
                    break;
                const nlattr *nhGateway = nullptr, *nhVia = nullptr;
                size_t attrLeft = nh->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
                const auto *attr = reinterpret_cast<const nlattr *>(p + RTNH_ALIGN(sizeof(rtnexthop)));
                while (mnl_attr_ok(attr, int(attrLeft))) {
                    if (mnl_attr_get_type(attr) == RTA_GATEWAY)
                        nhGateway = attr;
                    else if (mnl_attr_get_type(attr) == RTA_VIA)
                        nhVia = attr;
                    attrLeft -= MNL_ALIGN(attr->nla_len);
                    attr = mnl_attr_next(attr);
                }
                if (RouteGateway(nhGateway, nhVia, family, gw))
                    gateways.push_back({nh->rtnh_ifindex, gw});
                const size_t step = RTNH_ALIGN(nh->rtnh_len);
                if (step >= left)
                    break;
                left -= step;
                p += step;
            }
        }
    });
}

bool PathExists(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0;
}

bool IsWirelessInterface(const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..")
        || name == QLatin1String("."))
        return false;
    const QByteArray base = "/sys/class/net/" + name.toUtf8();
    return PathExists(base + "/wireless") || PathExists(base + "/phy80211");
}

// --- the configuration kept between changes ---

// Tells apart every reading of the configuration in the process.
std::atomic<uint64_t> g_configStamps{0};

// What a thread last read of the adapters: the kept links (refreshed by every
// snapshot with counters), and their addresses, default gateways and
// wireless marks, read again only when the kernel reports a change to a
// link, an address or a route. The reports come on the thread's own query
// socket, which is subscribed to those groups: a reading that asks for the
// counters reads them on the way, one that asks nothing reads them without
// waiting. A thread sees its own network namespace, so each keeps its own.
class IfConfigCache
{
public:
    IfConfigCache() = default;
    IfConfigCache(const IfConfigCache &) = delete;
    IfConfigCache &operator=(const IfConfigCache &) = delete;

    // The thread's cache, made on first use.
    static IfConfigCache &ForThread()
    {
        thread_local std::unique_ptr<IfConfigCache> cache;
        if (!cache)
            cache = std::make_unique<IfConfigCache>();
        return *cache;
    }

    // Fills the (cleared) list. Counters: the links are dumped for their
    // counters; without, they are dumped only when something changed.
    void Fill(TIfList &list, bool counters)
    {
        if (!counters)
            m_query.ReadReports();
        if (m_query.TakeReported())
            m_changed = true;
        bool linksComplete = true;
        // While the links are as last dumped, their counters come alone;
        // a change reported before the answer sends the reading the long way.
        const bool linksKnown = !m_changed && m_linksRead;
        bool countersRead = counters && linksKnown && ReadCounters(m_query, m_links);
        if (m_query.TakeReported()) {
            m_changed = true;
            countersRead = false;
        }
        if (!countersRead && (counters || !linksKnown)) {
            m_fresh.clear();
            // A dump cut short still gives what it read; everything is read
            // again next time.
            linksComplete = ReadLinks(m_query, m_fresh);
            m_linksRead = linksComplete;
            if (!linksComplete)
                m_changed = true;
            bool same = m_fresh.size() == m_links.size();
            for (size_t i = 0; same && i < m_fresh.size(); ++i) {
                same = m_fresh[i].SameLink(m_links[i]);
                m_fresh[i].Wireless = m_links[i].Wireless;
            }
            if (!same)
                m_changed = true;
            m_links.swap(m_fresh);
        }
        if (m_changed)
            ReadConfiguration();
        if (!linksComplete)
            m_changed = true;
        list.ConfigStamp = m_stamp;

        for (const LinkInfo &link : m_links) {
            TIfItem *item = list.FindOrAdd(link.Name);
            item->Caption = link.Alias.isEmpty() ? link.Name : link.Alias;
            item->IfIndex = uint32_t(link.IfIndex);
            item->Wireless = link.Wireless;
            if (counters) {
                item->InOctets = link.InOctets;
                item->OutOctets = link.OutOctets;
                item->InOctets64 = link.InOctets64;
                item->OutOctets64 = link.OutOctets64;
                item->InUcastPkts = link.InUcastPkts;
                item->OutUcastPkts = link.OutUcastPkts;
            }
            item->HWAddr = link.HWAddr;
            for (const AddressInfo &a : m_addresses) {
                if (a.IfIndex != link.IfIndex)
                    continue;
                if (a.Family == AF_INET) {
                    item->Addresses.push_back(a.Addr.IPv4);
                    item->Masks.push_back(PrefixLengthToMask(a.PrefixLength));
                } else {
                    item->IPv6Addresses.push_back(a.Addr.IPv6);
                }
            }
            for (const GatewayInfo &g : m_gateways) {
                if (g.IfIndex == link.IfIndex)
                    item->Gateways.push_back(g.Addr);
            }
        }
    }

private:
    void ReadConfiguration()
    {
        m_addresses.clear();
        m_gateways.clear();
        bool complete = true;
        if (!m_links.empty()) {
            complete = ReadAddresses(m_query, m_addresses);
            complete = ReadDefaultGateways(m_query, AF_INET, m_gateways) && complete;
            complete = ReadDefaultGateways(m_query, AF_INET6, m_gateways) && complete;
        }
        for (LinkInfo &link : m_links)
            link.Wireless = IsWirelessInterface(link.Name);
        // A reading cut short (a change while the kernel answered) is
        // completed at the next one.
        m_changed = !complete;
        m_stamp = ++g_configStamps;
    }

    NetlinkSocket m_query{NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE
                                             | RTMGRP_IPV6_ROUTE};
    bool m_changed = true;
    bool m_linksRead = false;
    uint64_t m_stamp = 0;
    std::vector<LinkInfo> m_links; // kept links of the last dump, in its order
    std::vector<LinkInfo> m_fresh; // the dump being read
    std::vector<AddressInfo> m_addresses;
    std::vector<GatewayInfo> m_gateways;
};

// --- nl80211 ---

int ResolveGenericFamily(NetlinkSocket &nl, const char *name)
{
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK);
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, name);
    int id = -1;
    nl.Transact(nlh, [&](const nlmsghdr *msg) {
        Attributes<CTRL_ATTR_MAX> tb(msg, sizeof(genlmsghdr));
        if (tb[CTRL_ATTR_FAMILY_ID])
            id = mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    });
    return id;
}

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

// --- ICMP ---

constexpr char kPingPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr size_t kPingPayloadSize = 32;

std::atomic<uint16_t> g_pingSequence{0};

uint16_t InternetChecksum(const uint8_t *data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += uint32_t(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

uint32_t PrefixLengthToMask(uint32_t prefixLength)
{
    const uint32_t bits = prefixLength == 0 ? 0
                        : prefixLength >= 32 ? 0xFFFFFFFFu
                                             : ~((1u << (32 - prefixLength)) - 1);
    return htonl(bits);
}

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

// --- TPlatformIfItem ---

QString TPlatformIfItem::GetNetworkName() const
{
    if (!Wireless || IfIndex == 0)
        return QString();
    NetlinkSocket nl(NETLINK_GENERIC);
    if (!nl.IsOpen())
        return QString();
    const int family = ResolveGenericFamily(nl, NL80211_GENL_NAME);
    if (family < 0)
        return QString();
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = nl.Begin(buffer, uint16_t(family), NLM_F_REQUEST | NLM_F_ACK);
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = NL80211_CMD_GET_INTERFACE;
    genl->version = 0;
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, IfIndex);
    QString ssid;
    nl.Transact(nlh, [&](const nlmsghdr *msg) {
        Attributes<NL80211_ATTR_MAX> tb(msg, sizeof(genlmsghdr));
        if (const nlattr *a = tb[NL80211_ATTR_SSID])
            ssid = QString::fromUtf8(static_cast<const char *>(mnl_attr_get_payload(a)),
                                     mnl_attr_get_payload_len(a));
    });
    return ssid;
}

// --- TPlatformIfList ---

std::unique_ptr<TIfItem> TPlatformIfList::CreateItem() const
{
    return std::make_unique<TPlatformIfItem>();
}

void TPlatformIfList::Update()
{
    TIfList::Update();
    IfConfigCache::ForThread().Fill(*this, true);
}

void TPlatformIfList::UpdateConfiguration()
{
    TIfList::Update();
    IfConfigCache::ForThread().Fill(*this, false);
}

// --- TPlatformNetStat ---

namespace {

// Whether the kernel reports the number of open descriptors as the size of
// /proc/PID/fd (Linux 6.2 and later). Asked while we hold /proc open, so our
// own table is not empty.
bool DescriptorCountsKnown()
{
    static const bool known = [] {
        struct stat st;
        return ::stat("/proc/self/fd", &st) == 0 && st.st_size > 0;
    }();
    return known;
}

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
            if (!MarkTable(procFd, pid, tableId, count))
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

    // The marks of a process's descriptor table: the identity of its
    // /proc/PID/fd and the number of open descriptors, or where the kernel
    // does not report that number, a digest of the descriptor numbers.
    bool MarkTable(int procFd, uint32_t pid, uint64_t &tableId, uint64_t &count)
    {
        char path[32];
        snprintf(path, sizeof(path), "%u/fd", pid);
        struct stat st;
        if (DescriptorCountsKnown()) {
            if (fstatat(procFd, path, &st, 0) != 0)
                return false;
            tableId = st.st_ino;
            count = uint64_t(st.st_size);
            return true;
        }
        const int fdDir = openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) {
            // Not ours to read: nothing to find in it either.
            if (fstatat(procFd, path, &st, 0) != 0)
                return false;
            tableId = st.st_ino;
            count = 0;
            return true;
        }
        const bool marked = fstat(fdDir, &st) == 0;
        tableId = st.st_ino;
        count = 14695981039346656037ull; // FNV-1a over the names
        tracker::ForEachEntry(fdDir, m_fdBuffer, [&](const char *name) {
            for (; *name; ++name)
                count = (count ^ uint8_t(*name)) * 1099511628211ull;
            count = (count ^ '/') * 1099511628211ull;
            return true;
        });
        close(fdDir);
        return marked;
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

// --- TPlatformPing ---

bool TPlatformPing::Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &ttl)
{
    try {
        const bool v6 = addr.Family == kFamilyIPv6;
        if (!v6 && addr.Family != kFamilyIPv4)
            return false;
        const int domain = v6 ? AF_INET6 : AF_INET;
        const int proto = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);

        int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, proto);
        LastUsedRawSocket = fd < 0;
        if (fd < 0)
            fd = socket(domain, SOCK_RAW | SOCK_CLOEXEC, proto);
        FileDescriptor sock(fd);
        if (fd < 0)
            return false;
        if (!v6) {
            const int on = 1;
            setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        } else if (LastUsedRawSocket) {
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
        }

        const uint16_t id = uint16_t(getpid() ^ (uintptr_t(this) >> 4));
        const uint16_t seq = ++g_pingSequence;
        uint8_t packet[8 + kPingPayloadSize] = {};
        packet[0] = v6 ? uint8_t(ICMP6_ECHO_REQUEST) : uint8_t(ICMP_ECHO);
        packet[4] = uint8_t(id >> 8);
        packet[5] = uint8_t(id);
        packet[6] = uint8_t(seq >> 8);
        packet[7] = uint8_t(seq);
        std::memcpy(packet + 8, kPingPayload, kPingPayloadSize);
        if (!v6) {
            const uint16_t sum = InternetChecksum(packet, sizeof(packet));
            packet[2] = uint8_t(sum >> 8);
            packet[3] = uint8_t(sum);
        }

        sockaddr_storage dest{};
        socklen_t destLen;
        if (v6) {
            auto *sa = reinterpret_cast<sockaddr_in6 *>(&dest);
            sa->sin6_family = AF_INET6;
            std::memcpy(&sa->sin6_addr, addr.IPv6.Bytes, 16);
            destLen = sizeof(sockaddr_in6);
        } else {
            auto *sa = reinterpret_cast<sockaddr_in *>(&dest);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = addr.IPv4;
            destLen = sizeof(sockaddr_in);
        }

        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::milliseconds(timeoutMs);
        if (sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr *>(&dest), destLen) < 0)
            return false;

        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            const int waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, waitMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;

            uint8_t reply[1500];
            alignas(cmsghdr) char control[256];
            sockaddr_storage from{};
            iovec iov{reply, sizeof(reply)};
            msghdr mh{};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof(from);
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(fd, &mh, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
            const auto received = Clock::now();

            const uint8_t *icmp = reply;
            size_t icmpLen = size_t(n);
            int replyTtl = -1;
            if (!v6 && LastUsedRawSocket) {
                // Raw IPv4 sockets deliver the IP header too.
                if (icmpLen < 20)
                    continue;
                const size_t headerLen = size_t(reply[0] & 0x0F) * 4;
                if (headerLen < 20 || icmpLen < headerLen)
                    continue;
                replyTtl = reply[8];
                icmp += headerLen;
                icmpLen -= headerLen;
            }
            if (icmpLen < 8)
                continue;
            const uint8_t expectedType = v6 ? uint8_t(ICMP6_ECHO_REPLY) : uint8_t(ICMP_ECHOREPLY);
            if (icmp[0] != expectedType || icmp[1] != 0)
                continue;
            if (uint16_t(icmp[6] << 8 | icmp[7]) != seq)
                continue;
            if (LastUsedRawSocket) {
                // Raw sockets see every echo reply of the host: match ours.
                if (uint16_t(icmp[4] << 8 | icmp[5]) != id)
                    continue;
                const bool fromTarget = v6
                    ? std::memcmp(&reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, addr.IPv6.Bytes, 16) == 0
                    : reinterpret_cast<sockaddr_in *>(&from)->sin_addr.s_addr == addr.IPv4;
                if (!fromTarget)
                    continue;
            }
            if (!v6) {
                for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL
                        && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int value;
                        std::memcpy(&value, CMSG_DATA(c), sizeof(int));
                        replyTtl = value;
                    }
                }
            }
            roundTripMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(received - start).count());
            ttl = v6 ? 0 : uint32_t(std::max(replyTtl, 0));
            return true;
        }
    } catch (...) {
        return false;
    }
}

bool TPlatformPing::ResolveHWAddr(const TIPAddr &addr, THWAddr &hwAddr)
{
    hwAddr = NullHWAddr;
    try {
        if (addr.Family != kFamilyIPv4 && addr.Family != kFamilyIPv6)
            return false;
        const int family = addr.Family == kFamilyIPv6 ? AF_INET6 : AF_INET;
        NetlinkSocket nl(NETLINK_ROUTE);
        if (!nl.IsOpen())
            return false;
        char buffer[MNL_SOCKET_BUFFER_SIZE];
        nlmsghdr *nlh = nl.Begin(buffer, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
        auto *ndm = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
        ndm->ndm_family = uint8_t(family);
        bool found = false;
        nl.Transact(nlh, [&](const nlmsghdr *msg) {
            if (found || msg->nlmsg_type != RTM_NEWNEIGH)
                return;
            const auto *info = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(msg));
            if (info->ndm_family != family)
                return;
            // Entries without a usable link-layer address: still resolving,
            // failed, or never resolved.
            if (info->ndm_state & (NUD_INCOMPLETE | NUD_FAILED) || info->ndm_state == NUD_NONE)
                return;
            Attributes<NDA_MAX> tb(msg, sizeof(ndmsg));
            TIPAddr dst;
            if (!AttrToIPAddr(tb[NDA_DST], family, dst) || !SameIPAddr(dst, addr))
                return;
            const nlattr *ll = tb[NDA_LLADDR];
            if (!ll)
                return;
            THWAddr mac;
            std::memcpy(mac.Bytes, mnl_attr_get_payload(ll), std::min<size_t>(mnl_attr_get_payload_len(ll), 6));
            if (mac == NullHWAddr)
                return;
            hwAddr = mac;
            found = true;
        });
        return found;
    } catch (...) {
        hwAddr = NullHWAddr;
        return false;
    }
}

// --- factories ---

std::unique_ptr<TIfList> CreateIfList()
{
    auto list = std::make_unique<TPlatformIfList>();
    list->Update();
    return list;
}

std::unique_ptr<TIfList> CreateIfConfigList()
{
    auto list = std::make_unique<TPlatformIfList>();
    list->UpdateConfiguration();
    return list;
}

std::unique_ptr<TNetStat> CreateNetStat()
{
    return std::make_unique<TPlatformNetStat>();
}

std::unique_ptr<TPing> CreatePing()
{
    return std::make_unique<TPlatformPing>();
}

std::unique_ptr<TIfItem> CreatePlatformIfItem()
{
    return std::make_unique<TPlatformIfItem>();
}

} // namespace flowtally
