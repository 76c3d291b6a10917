/*
 * Asks the kernel over a short-lived rtnetlink socket for its neighbour entries of one address
 * family and picks out the one for the wanted address. The dump request carries no address, so the
 * matching happens in the handler that Transact calls for the answer messages. The output starts
 * as NullHWAddr and changes only on a match, so a false result leaves it null.
 */
#include "engine/linux/NetUtil.Linux.h"
#include "engine/linux/NetUtil.Linux.Netlink.h"

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

// The neighbour table: the link-layer address the kernel resolved for an
// address of a directly attached network.

namespace flowtally {

// --- TPlatformPing (neighbours) ---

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
            // The handler cannot end the dump, so once an entry matched the remaining messages are
            // passed over and the first match wins.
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
        // The result of Transact is not consulted: a match read before the dump failed still
        // counts.
        return found;
    } catch (...) {
        hwAddr = NullHWAddr;
        return false;
    }
}

} // namespace flowtally
