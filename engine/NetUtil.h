#pragma once
// Network values and snapshots: IPv4/IPv6 and MAC addresses with their text
// forms, order and classification; the adapter snapshot (TIfItem, TIfList),
// the connection table (TNetStatItem, TNetStat) and the pinger (TPing). The
// classes here are abstract or nearly so; the factories create the platform
// classes of engine/linux/NetUtil.Linux.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

// Address families of TIPAddr.
inline constexpr uint8_t kFamilyIPv4 = 0;
inline constexpr uint8_t kFamilyIPv6 = 1;

// An IPv6 address, network byte order (group 0 first, each group big-endian).
struct TIn6_addr
{
    uint8_t Bytes[16] = {};
    bool operator==(const TIn6_addr &) const = default;
};

// An IPv4 or IPv6 address. Always fully zero-filled, so the record's 24 bytes
// can be hashed as they are.
struct TIPAddr
{
    uint8_t Family;
    uint8_t Reserved[7];
    union {
        uint32_t IPv4; // network order: first octet in the lowest byte
        TIn6_addr IPv6;
    };

    TIPAddr() { Clear(); }
    void Clear();
};
static_assert(sizeof(TIPAddr) == 24, "TIPAddr is hashed as a 24-byte record");

// A MAC address, first byte first.
struct THWAddr
{
    uint8_t Bytes[6] = {};
    bool operator==(const THWAddr &) const = default;
    // The six bytes as a 48-bit number, first byte most significant.
    uint64_t ToUInt64() const;
};
inline constexpr THWAddr NullHWAddr{};

struct TIPAddrPair
{
    TIPAddr Low;
    TIPAddr High;
};

using TIPAddrList = std::vector<TIPAddr>;
using TIPAddrPairList = std::vector<TIPAddrPair>;
using TIPv4List = std::vector<uint32_t>;
using TIn6AddrList = std::vector<TIn6_addr>;

// Address values.
TIPAddr IPAddrFromIPv4(uint32_t addr);
TIPAddr IPAddrFromIPv6(const TIn6_addr &addr);
// IPv4 from its four octets, first octet first (a convenience of this code).
TIPAddr IPAddrFromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
TIPAddrPair MakeIPAddrPair(const TIPAddr &low, const TIPAddr &high);
bool SameIPAddr(const TIPAddr &a, const TIPAddr &b);
// The address order: IPv4 before IPv6, each read as a big-endian number.
int CompareIPAddr(const TIPAddr &a, const TIPAddr &b);
bool IPAddrLess(const TIPAddr &a, const TIPAddr &b);
bool IPAddrGreater(const TIPAddr &a, const TIPAddr &b);
bool InAddrRange(const TIPAddr &addr, const TIPAddr &low, const TIPAddr &high);
bool IsValidAddrPair(const TIPAddrPair &pair);

// Classification.
bool IsUnspecifiedAddress(const TIPAddr &addr);
bool IsLoopbackAddress(const TIPAddr &addr);
bool IsPrivateAddress(const TIPAddr &addr);
bool IsLinkLocalAddress(const TIPAddr &addr);
bool IsBroadcastAddress(const TIPAddr &addr);
bool IsMulticastAddress(const TIPAddr &addr);
bool IsPublicAddress(const TIPAddr &addr);

// Text forms. The parsers never raise; white space anywhere is ignored.
QString IPv4ToStr(uint32_t addr);
QString IPv6ToStr(const TIn6_addr &addr);
QString IPToStr(const TIPAddr &addr);
bool StrToIP(const QString &text, TIPAddr &addr);
bool StrToIPv4(const QString &text, uint32_t &addr);
bool StrToIPv6(const QString &text, TIn6_addr &addr);
// Separator QChar() (the zero character) writes the twelve digits together.
QString HWAddrToStr(const THWAddr &addr, QChar separator);
THWAddr StrToHWAddr(const QString &text);
bool SameHWAddr(const THWAddr &a, const THWAddr &b);

// CRC-32 as zlib's crc32: continues from crc (0 to start).
uint32_t Crc32(uint32_t crc, const void *data, size_t size);

// One adapter of a snapshot.
class TIfItem
{
public:
    TIfItem() = default;
    virtual ~TIfItem();
    TIfItem(const TIfItem &) = delete;
    TIfItem &operator=(const TIfItem &) = delete;

    QString Name;    // system name; the key between snapshots
    QString Caption; // display name
    uint32_t IfIndex = 0;
    THWAddr HWAddr;
    bool Wireless = false;
    uint32_t InOctets = 0;
    uint32_t OutOctets = 0;
    // The full counters where the system gives them (0: not given); the
    // 32-bit ones above are their low halves.
    uint64_t InOctets64 = 0;
    uint64_t OutOctets64 = 0;
    uint32_t InUcastPkts = 0;
    uint32_t OutUcastPkts = 0;
    TIPv4List Addresses;    // IPv4 unicast addresses, network order
    TIPv4List Masks;        // the mask of each IPv4 address, same index
    TIn6AddrList IPv6Addresses;
    TIPAddrList Gateways;   // default gateways, IPv4 and IPv6

    QString GetCaption() const;
    // Caption, with " → network" for a wireless adapter on a named network.
    virtual QString ToString() const;
    virtual QString GetNetworkName() const = 0;
};

// An owning list of adapters; Update refills it from the system.
class TIfList
{
public:
    TIfList() = default;
    virtual ~TIfList();
    TIfList(const TIfList &) = delete;
    TIfList &operator=(const TIfList &) = delete;

    // The base only clears the list.
    virtual void Update();

    // Tells one reading of the adapters' configuration (which adapters are
    // up, their addresses and gateways) from another: two lists with the
    // same non-zero stamp have the same configuration. 0 where the platform
    // cannot tell, so callers compare the lists themselves.
    uint64_t ConfigStamp = 0;

    int Count() const { return static_cast<int>(m_items.size()); }
    TIfItem *Items(int index) const { return m_items.at(static_cast<size_t>(index)).get(); }
    // The item named exactly Name, or a new item with that name appended.
    TIfItem *FindOrAdd(const QString &name);
    void Clear() { m_items.clear(); }

protected:
    // A new, empty item of the list's class (the platform item by default).
    virtual std::unique_ptr<TIfItem> CreateItem() const;

private:
    std::vector<std::unique_ptr<TIfItem>> m_items;
};

// TCP states of TNetStatItem.State; 0 is unknown.
enum TTcpState : uint8_t {
    tsUnknown = 0,
    tsClosed = 1,
    tsListening = 2,
    tsSynSent = 3,
    tsSynReceived = 4,
    tsEstablished = 5,
    tsFinWait = 6,
    tsFinWait2 = 7,
    tsCloseWait = 8,
    tsClosing = 9,
    tsLastAck = 10,
    tsTimeWait = 11,
};

inline constexpr uint8_t kProtocolTCP = 0;
inline constexpr uint8_t kProtocolUDP = 1;

// One endpoint row of the connection table.
class TNetStatItem
{
public:
    TNetStatItem() = default;
    TNetStatItem(const TNetStatItem &) = default;
    TNetStatItem &operator=(const TNetStatItem &) = default;
    virtual ~TNetStatItem();

    TIPAddr Local;
    TIPAddr Remote;
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    uint8_t Protocol = kProtocolTCP;
    uint8_t State = tsUnknown;
    uint32_t ProcessId = 0;
    QString ModuleName;
    QString ModulePath;

    QString GetLocalText() const;
    QString GetRemoteText() const;
    QString GetStateText() const;
    virtual bool Equals(const TNetStatItem &other) const;
    virtual uint32_t GetHashCode() const;
    virtual void AssignTo(TNetStatItem &dest) const;
};

// Text of a TCP state value ("" outside 1..11).
QString TcpStateText(uint8_t state);

// An owning list of connection rows with its row filter and order.
class TNetStat
{
public:
    TNetStat() = default;
    virtual ~TNetStat();
    TNetStat(const TNetStat &) = delete;
    TNetStat &operator=(const TNetStat &) = delete;

    bool OnlyWithModule = false;
    uint8_t SortMode = 0;     // 0 process id, 1 module name, other: none
    uint16_t StateFilter = 0; // bit n keeps TCP rows in state n; 0 keeps all

    // Clear, Update, Sort.
    void Refresh();
    // Adds the system's rows through Add; the base adds nothing.
    virtual void Update();
    void Add(const TIPAddr &local, const TIPAddr &remote, uint16_t localPort, uint16_t remotePort,
             uint8_t protocol, uint8_t state, uint32_t processId, const QString &moduleName,
             const QString &modulePath);
    void Sort();
    void Clear() { m_items.clear(); }
    int Count() const { return static_cast<int>(m_items.size()); }
    TNetStatItem *Items(int index) const { return m_items.at(static_cast<size_t>(index)).get(); }
    // True when row a sorts before row b in this list's order.
    bool SortsBefore(const TNetStatItem &a, const TNetStatItem &b) const;

private:
    std::vector<std::unique_ptr<TNetStatItem>> m_items;
};

// ICMP echo and neighbour resolution.
class TPing
{
public:
    virtual ~TPing();
    // One echo; true when a reply came back within the timeout. The out
    // values are written only on success.
    virtual bool Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &ttl) = 0;
    // The neighbour's MAC address; HWAddr is NullHWAddr unless it succeeds.
    virtual bool ResolveHWAddr(const TIPAddr &addr, THWAddr &hwAddr) = 0;
};

// Factories of the platform classes.
std::unique_ptr<TIfList> CreateIfList(); // already filled by one Update
// The adapters without their counters (all 0): cheaper where the platform
// keeps the configuration between changes.
std::unique_ptr<TIfList> CreateIfConfigList();
std::unique_ptr<TNetStat> CreateNetStat();
std::unique_ptr<TPing> CreatePing();
std::unique_ptr<TIfItem> CreatePlatformIfItem();

bool Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &ttl);
bool PingRoundTrip(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs);
bool ResolveHWAddr(const TIPAddr &addr, THWAddr &hwAddr);

} // namespace flowtally
