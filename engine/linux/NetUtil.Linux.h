#pragma once
// The Linux side of the network classes: adapters from rtnetlink (links,
// addresses, default routes), the wireless network name from nl80211, the
// TCP/UDP tables from sock_diag with owners found under /proc, ICMP echo on
// ping or raw sockets, and neighbour MACs from the kernel's neighbour table.
// Nothing here raises: failures read as empty lists, zero counters or false.
#include "engine/NetUtil.h"

namespace flowtally {

class TPlatformIfItem : public TIfItem
{
public:
    // The SSID of the wireless network the interface is connected to, or "".
    QString GetNetworkName() const override;
};

class TPlatformIfList : public TIfList
{
public:
    // Clears the list and refills it with the interfaces that are up, have a
    // hardware address that is not all zero and are not loopback. Only the
    // counters are read every time: addresses, gateways and wireless marks
    // are kept by the calling thread and read again when the kernel reports
    // a change of a link, an address or a route.
    void Update() override;
    // The same without the counters (all 0); reads nothing from the kernel
    // while nothing changed.
    void UpdateConfiguration();

protected:
    std::unique_ptr<TIfItem> CreateItem() const override;
};

class TPlatformNetStat : public TNetStat
{
public:
    TPlatformNetStat();
    ~TPlatformNetStat() override;

    // Rows of TCP over IPv4, UDP over IPv4, TCP over IPv6, UDP over IPv6.
    void Update() override;

private:
    // The sockets each process holds, kept from one Update to the next so
    // that only processes whose descriptor table changed are read again.
    class TSocketOwners;
    std::unique_ptr<TSocketOwners> m_owners;
};

class TPlatformPing : public TPing
{
public:
    bool Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &ttl) override;
    bool ResolveHWAddr(const TIPAddr &addr, THWAddr &hwAddr) override;

    // Whether the last Ping had to use a raw socket because the system
    // refused an ICMP datagram socket.
    bool LastUsedRawSocket = false;
};

// An IPv4 mask in network order from a prefix length (above 32: all ones).
uint32_t PrefixLengthToMask(uint32_t prefixLength);
// A kernel TCP state (netinet/tcp.h) as a TTcpState; 0 when it has none.
uint8_t LinuxTcpStateToState(int linuxState);
// Whether a link is up as the kernel will report it, from its operational
// state (IF_OPER_*), its flags (IFF_UP, IFF_LOWER_UP, IFF_DORMANT) and its
// link mode (IF_LINK_MODE_*).
bool IsOperationallyUp(uint8_t operState, unsigned flags, uint8_t linkMode);

} // namespace flowtally
