/*
 * Turns raw netlink data into the program's own types: messages into handler calls, attributes
 * into addresses and text. Payload lengths are checked before anything is copied.
 */
#include "engine/linux/NetUtil.Linux.Netlink.h"

#include <arpa/inet.h>

namespace flowtally {

// Adapts libmnl's C callback to the MessageHandler passed through data; returning MNL_CB_OK keeps
// the run going to the next message.
int RunHandler(const nlmsghdr *nlh, void *data)
{
    (*static_cast<const MessageHandler *>(data))(nlh);
    return MNL_CB_OK;
}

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
    // The payload length bounds the scan, as a string attribute need not end in a NUL.
    return QString::fromUtf8(s, qsizetype(strnlen(s, mnl_attr_get_payload_len(attr))));
}

} // namespace flowtally
