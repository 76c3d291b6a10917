#include "engine/linux/NetUtil.Linux.h"
#include "engine/linux/NetUtil.Linux.Netlink.h"

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

// The adapters: links, addresses and default routes from rtnetlink, the
// wireless network name from nl80211. The connection table, ping and the
// neighbour table are NetUtil.Linux.Connections.cpp, .Ping.cpp and
// .Neighbours.cpp; the netlink socket they share is NetUtil.Linux.Netlink.

namespace flowtally {

namespace {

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

} // namespace

uint32_t PrefixLengthToMask(uint32_t prefixLength)
{
    const uint32_t bits = prefixLength == 0 ? 0
                        : prefixLength >= 32 ? 0xFFFFFFFFu
                                             : ~((1u << (32 - prefixLength)) - 1);
    return htonl(bits);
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

std::unique_ptr<TIfItem> CreatePlatformIfItem()
{
    return std::make_unique<TPlatformIfItem>();
}

} // namespace flowtally
