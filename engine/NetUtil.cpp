/*
 * Turns network addresses into text and back, orders and classifies them, and fills the adapter
 * and connection snapshots that hold them. Addresses keep their bytes in network order, so
 * comparisons first turn them into plain numbers, and the range tests behind the classification
 * rest on those comparisons. A connection table is filled in one pass: Refresh empties it, the
 * virtual Update hands rows to Add, which filters them, and Sort orders what is left. Row hashes
 * chain Crc32 over whole address records, which relies on TIPAddr being zero-filled when
 * constructed.
 */
#include "engine/NetUtil.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cstring>

namespace flowtally {

namespace {

// A 128-bit unsigned number as two halves, the high half compared first.
struct UInt128
{
    // Hi has to stay declared before Lo: the defaulted comparison goes through the members in
    // declaration order.
    uint64_t Hi = 0;
    uint64_t Lo = 0;
    auto operator<=>(const UInt128 &) const = default;
};

uint32_t IPv4Number(uint32_t addr)
{
    uint8_t b[4];
    std::memcpy(b, &addr, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Bytes 0 to 7 go into Hi and 8 to 15 into Lo, each most significant first, so ::1 becomes Hi 0,
// Lo 1.
UInt128 IPv6Number(const TIn6_addr &addr)
{
    UInt128 n;
    for (int i = 0; i < 8; ++i) {
        n.Hi = (n.Hi << 8) | addr.Bytes[i];
        n.Lo = (n.Lo << 8) | addr.Bytes[i + 8];
    }
    return n;
}

// The address as a comparable number; IPv4 values lie in the low half of an
// order that puts every IPv4 address before every IPv6 address.
int CompareSameFamily(const TIPAddr &a, const TIPAddr &b)
{
    if (a.Family == kFamilyIPv4) {
        const uint32_t x = IPv4Number(a.IPv4), y = IPv4Number(b.IPv4);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Whatever is not IPv4 is read as IPv6 here, so callers must first make sure that both
    // families agree.
    const UInt128 x = IPv6Number(a.IPv6), y = IPv6Number(b.IPv6);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool IsKnownFamily(uint8_t family)
{
    return family == kFamilyIPv4 || family == kFamilyIPv6;
}

TIPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return IPAddrFromOctets(a, b, c, d);
}

// Writes each group high byte first, so 0xfe80 becomes the bytes fe, 80. The index is not checked:
// pass at most eight groups; with fewer, the remaining bytes stay zero.
TIPAddr V6(std::initializer_list<uint16_t> groups)
{
    TIn6_addr a;
    int i = 0;
    for (uint16_t g : groups) {
        a.Bytes[2 * i] = uint8_t(g >> 8);
        a.Bytes[2 * i + 1] = uint8_t(g);
        ++i;
    }
    return IPAddrFromIPv6(a);
}

bool InRange(const TIPAddr &addr, const TIPAddr &low, const TIPAddr &high)
{
    return InAddrRange(addr, low, high);
}

QString RemoveWhiteSpace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!c.isSpace())
            out.append(c);
    }
    return out;
}

// Accepts ASCII digits and letters in either case and returns -1 for the rest, which callers must
// test before using the value.
int HexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// One IPv6 group of 1 to 4 hexadecimal digits.
bool ParseGroup(const QString &part, uint16_t &value)
{
    if (part.isEmpty() || part.size() > 4)
        return false;
    uint32_t v = 0;
    for (QChar c : part) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        v = (v << 4) | uint32_t(d);
    }
    // Four hexadecimal digits give at most 0xFFFF, so the cast loses nothing. The output is
    // written only once the whole group has been read.
    value = uint16_t(v);
    return true;
}

void StoreGroup(TIn6_addr &addr, int index, uint16_t value)
{
    addr.Bytes[2 * index] = uint8_t(value >> 8);
    addr.Bytes[2 * index + 1] = uint8_t(value);
}

// Built on the first call and then shared; C++ makes the initialisation of a local static happen
// once even when threads race for it.
const std::array<uint32_t, 256> &CrcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            // Works out in advance what eight single-bit steps do to one byte value, lowest bit
            // first, so that Crc32 needs one lookup per byte.
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Takes the bytes out by shifting, so the hash is the same whatever the host's byte order: port
// 8080 (0x1F90) feeds 90, then 1F.
template <typename T>
uint32_t CrcValue(uint32_t crc, T value)
{
    // Little-endian byte order, as the values lie in memory on x86.
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = uint8_t(uint64_t(value) >> (8 * i));
    return Crc32(crc, bytes, sizeof(T));
}

} // namespace

void TIPAddr::Clear()
{
    // Clears the reserved bytes and the whole union too. An IPv4 address uses only four of the
    // union's sixteen bytes, and leftovers in the others would give equal addresses different
    // hashes.
    std::memset(static_cast<void *>(this), 0, sizeof(*this));
}

uint64_t THWAddr::ToUInt64() const
{
    uint64_t v = 0;
    for (uint8_t b : Bytes)
        v = (v << 8) | b;
    return v;
}

TIPAddr IPAddrFromIPv4(uint32_t addr)
{
    TIPAddr a;
    a.Family = kFamilyIPv4;
    a.IPv4 = addr;
    return a;
}

TIPAddr IPAddrFromIPv6(const TIn6_addr &addr)
{
    TIPAddr a;
    a.Family = kFamilyIPv6;
    a.IPv6 = addr;
    return a;
}

// Copies the octets in the order given, so the first lands at the lowest memory address, which is
// the network order IPv4 fields use.
TIPAddr IPAddrFromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return IPAddrFromIPv4(v);
}

TIPAddrPair MakeIPAddrPair(const TIPAddr &low, const TIPAddr &high)
{
    return TIPAddrPair{low, high};
}

// Compares only the part of the union that the family uses; a family other than IPv4 is compared
// by its sixteen IPv6 bytes.
bool SameIPAddr(const TIPAddr &a, const TIPAddr &b)
{
    if (a.Family != b.Family)
        return false;
    if (a.Family == kFamilyIPv4)
        return a.IPv4 == b.IPv4;
    return a.IPv6 == b.IPv6;
}

bool IPAddrLess(const TIPAddr &a, const TIPAddr &b)
{
    // With different families only IPv4 against IPv6 counts as less. If an unknown family is
    // involved, neither side is less and CompareIPAddr returns 0, although SameIPAddr says they
    // differ.
    if (a.Family != b.Family)
        return a.Family == kFamilyIPv4 && b.Family == kFamilyIPv6;
    return CompareSameFamily(a, b) < 0;
}

bool IPAddrGreater(const TIPAddr &a, const TIPAddr &b)
{
    return IPAddrLess(b, a);
}

int CompareIPAddr(const TIPAddr &a, const TIPAddr &b)
{
    if (IPAddrLess(a, b))
        return -1;
    if (IPAddrGreater(a, b))
        return 1;
    return 0;
}

// Both ends belong to the range. Mixed or unknown families match nothing, and neither does a range
// whose low end lies above its high end.
bool InAddrRange(const TIPAddr &addr, const TIPAddr &low, const TIPAddr &high)
{
    if (addr.Family != low.Family || addr.Family != high.Family || !IsKnownFamily(addr.Family))
        return false;
    return CompareSameFamily(low, addr) <= 0 && CompareSameFamily(addr, high) <= 0;
}

bool IsValidAddrPair(const TIPAddrPair &pair)
{
    return !IsUnspecifiedAddress(pair.Low) && !IsUnspecifiedAddress(pair.High)
        && !IPAddrGreater(pair.Low, pair.High);
}

bool IsUnspecifiedAddress(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4)
        return addr.IPv4 == 0;
    if (addr.Family == kFamilyIPv6)
        return addr.IPv6 == TIn6_addr{};
    return false;
}

bool IsLoopbackAddress(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4)
        return SameIPAddr(addr, V4(127, 0, 0, 1));
    if (addr.Family == kFamilyIPv6)
        return SameIPAddr(addr, V6({0, 0, 0, 0, 0, 0, 0, 1}));
    return false;
}

bool IsPrivateAddress(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4)
        return InRange(addr, V4(10, 0, 0, 0), V4(10, 255, 255, 255))
            || InRange(addr, V4(172, 16, 0, 0), V4(172, 31, 255, 255))
            || InRange(addr, V4(192, 168, 0, 0), V4(192, 168, 255, 255));
    // The IPv6 range covers first bytes fc and fd, the unique local addresses.
    if (addr.Family == kFamilyIPv6)
        return InRange(addr, V6({0xfc00, 0, 0, 0, 0, 0, 0, 0}),
                       V6({0xfdff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}));
    return false;
}

bool IsLinkLocalAddress(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4)
        return InRange(addr, V4(169, 254, 1, 0), V4(169, 254, 254, 255));
    // fe80 to febf is every first group whose top ten bits equal those of fe80.
    if (addr.Family == kFamilyIPv6)
        return InRange(addr, V6({0xfe80, 0, 0, 0, 0, 0, 0, 0}),
                       V6({0xfebf, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}));
    return false;
}

// No netmask is at hand, so an IPv4 address counts as broadcast when its last octet is 255, for
// example 10.1.2.255. For IPv6 the test looks at the bytes ff, 02 at the front and 01 at the end,
// the shape of the all-nodes address ff02::1.
bool IsBroadcastAddress(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4)
        return (IPv4Number(addr.IPv4) & 0xFF) == 0xFF;
    if (addr.Family == kFamilyIPv6)
        return addr.IPv6.Bytes[0] == 0xFF && addr.IPv6.Bytes[1] == 0x02 && addr.IPv6.Bytes[15] == 0x01;
    return false;
}

bool IsMulticastAddress(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4) {
        // The top octet decides: 224 to 239 is the IPv4 multicast block.
        const uint32_t first = IPv4Number(addr.IPv4) >> 24;
        return first >= 224 && first <= 239;
    }
    if (addr.Family == kFamilyIPv6)
        return addr.IPv6.Bytes[0] == 0xFF;
    return false;
}

// Public means that no special class applies. An unknown family is reported as public before the
// classifiers run, since each of them would answer false for it anyway.
bool IsPublicAddress(const TIPAddr &addr)
{
    if (!IsKnownFamily(addr.Family))
        return true;
    return !(IsUnspecifiedAddress(addr) || IsLoopbackAddress(addr) || IsPrivateAddress(addr)
             || IsLinkLocalAddress(addr) || IsBroadcastAddress(addr) || IsMulticastAddress(addr));
}

QString IPv4ToStr(uint32_t addr)
{
    const uint32_t n = IPv4Number(addr);
    return QStringLiteral("%1.%2.%3.%4").arg(n >> 24).arg((n >> 16) & 0xFF).arg((n >> 8) & 0xFF).arg(n & 0xFF);
}

// Writes groups without leading zeros and replaces the longest run of zero groups by "::", even
// when that run is one group long.
QString IPv6ToStr(const TIn6_addr &addr)
{
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = uint16_t((addr.Bytes[2 * i] << 8) | addr.Bytes[2 * i + 1]);

    // The longest run of zero groups; the first of equal runs wins.
    int runStart = -1, runLength = 0;
    // Tries each group as the start of a run. Starts inside a run already measured yield shorter
    // lengths and so cannot replace it. Without a zero group runStart stays -1 and matches no
    // index below.
    for (int start = 0; start < 8; ++start) {
        int length = 0;
        while (start + length < 8 && groups[start + length] == 0)
            ++length;
        if (length > runLength) {
            runStart = start;
            runLength = length;
        }
    }

    QString text;
    for (int i = 0; i < 8;) {
        if (i == runStart) {
            // The group before the run has already written one colon, so one more completes the
            // "::"; at the start both are needed. fe80 followed by six zero groups and 1 gives
            // "fe80:" + ":" + "1".
            text += (i == 0) ? QStringLiteral("::") : QStringLiteral(":");
            i += runLength;
            continue;
        }
        text += QString::number(groups[i], 16);
        if (i != 7)
            text += QLatin1Char(':');
        ++i;
    }
    return text.toLower();
}

// An address of an unknown family gives a null string.
QString IPToStr(const TIPAddr &addr)
{
    if (addr.Family == kFamilyIPv4)
        return IPv4ToStr(addr.IPv4);
    if (addr.Family == kFamilyIPv6)
        return IPv6ToStr(addr.IPv6);
    return QString();
}

// Needs exactly four decimal parts from 0 to 255. Leading zeros are allowed and read as decimal,
// so "010" is 10. The output stays untouched on failure.
bool StrToIPv4(const QString &text, uint32_t &addr)
{
    const QStringList parts = RemoveWhiteSpace(text).split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return false;
    uint8_t octets[4];
    for (int i = 0; i < 4; ++i) {
        const QString &part = parts[i];
        if (part.isEmpty())
            return false;
        uint32_t value = 0;
        for (QChar c : part) {
            if (c.unicode() < '0' || c.unicode() > '9')
                return false;
            value = value * 10 + uint32_t(c.unicode() - '0');
            // Checking after each digit keeps the value small, so a very long digit string cannot
            // overflow it.
            if (value > 255)
                return false;
        }
        octets[i] = uint8_t(value);
    }
    std::memcpy(&addr, octets, 4);
    return true;
}

// Fills groups from the left up to the "::" and then from the right back towards it; the groups in
// between stay zero. The output is written only on success. ParseGroup refuses dots, so a dotted
// IPv4 tail is not accepted.
bool StrToIPv6(const QString &text, TIn6_addr &addr)
{
    const QString s = RemoveWhiteSpace(text);
    const QString doubleColon = QStringLiteral("::");
    if (s.size() < 2 || !s.contains(QLatin1Char(':')) || s.contains(QStringLiteral(":::")))
        return false;
    // A single colon at either end would leave an empty part that no "::" accounts for.
    if (s.startsWith(QLatin1Char(':')) && !s.startsWith(doubleColon))
        return false;
    if (s.endsWith(QLatin1Char(':')) && !s.endsWith(doubleColon))
        return false;
    const int doubles = s.count(doubleColon);
    if (doubles > 1)
        return false;
    const bool hasDouble = doubles == 1;

    const QStringList parts = s.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    const int count = int(parts.size());
    // Without "::" all eight groups must be there. With it up to nine parts can occur:
    // "1:2:3:4:5:6:7::" splits into seven groups and two empty parts.
    if (count < 1 || (!hasDouble && count != 8) || (hasDouble && count > 9))
        return false;

    TIn6_addr result;
    int group = 0;
    int index = 0;
    // Stops at the first empty part, which marks the "::". For "1::2" the parts are "1", "" and
    // "2", so group 0 is stored and index stays at 1.
    for (; index < count; ++index) {
        if (parts[index].isEmpty())
            break;
        uint16_t value;
        if (group > 7 || !ParseGroup(parts[index], value))
            return false;
        StoreGroup(result, group++, value);
    }
    if (index < count) {
        if (!hasDouble)
            return false;
        // The last part belongs in group 7, the one before it in group 6, and so on. In "1::2"
        // this puts 2 into group 7.
        int back = 7;
        for (int j = count - 1; j > index; --j) {
            // A "::" at the start or end of the text yields a second empty part, and nothing is
            // left to store beyond it.
            if (parts[j].isEmpty())
                break;
            uint16_t value;
            // Keeps the groups counted from the right from overwriting those stored from the left.
            if (back < group || !ParseGroup(parts[j], value))
                return false;
            StoreGroup(result, back--, value);
        }
    }
    addr = result;
    return true;
}

// The two forms exclude each other: IPv4 text needs dots, IPv6 text needs colons and refuses dots.
// The output changes only on success.
bool StrToIP(const QString &text, TIPAddr &addr)
{
    uint32_t v4;
    if (StrToIPv4(text, v4)) {
        addr = IPAddrFromIPv4(v4);
        return true;
    }
    TIn6_addr v6;
    if (StrToIPv6(text, v6)) {
        addr = IPAddrFromIPv6(v6);
        return true;
    }
    return false;
}

QString HWAddrToStr(const THWAddr &addr, QChar separator)
{
    QString text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && !separator.isNull())
            text += separator;
        // Pads each byte to two digits, so 0x0A is written as "0A".
        text += QStringLiteral("%1").arg(addr.Bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

// There is no failure flag: a text without exactly twelve characters after the separators are
// removed gives NullHWAddr.
THWAddr StrToHWAddr(const QString &text)
{
    THWAddr result = NullHWAddr;
    QString s = text;
    s.remove(QLatin1Char('-')).remove(QLatin1Char('.')).remove(QLatin1Char(':'));
    if (s.size() != 12)
        return result;
    for (int i = 0; i < 6; ++i) {
        const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
        // A pair with a character that is not hexadecimal becomes a zero byte while the other
        // pairs keep their values.
        result.Bytes[i] = (hi < 0 || lo < 0) ? 0 : uint8_t(hi * 16 + lo);
    }
    return result;
}

bool SameHWAddr(const THWAddr &a, const THWAddr &b)
{
    return a.ToUInt64() == b.ToUInt64();
}

uint32_t Crc32(uint32_t crc, const void *data, size_t size)
{
    const auto &table = CrcTable();
    const auto *p = static_cast<const uint8_t *>(data);
    // Inverting on entry and again on return lets calls be chained: feeding two pieces one after
    // the other gives the CRC of the joined data. With size 0 the incoming value comes back
    // unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// --- TIfItem / TIfList ---

TIfItem::~TIfItem() = default;

QString TIfItem::GetCaption() const
{
    return Caption.isEmpty() ? Name : Caption;
}

QString TIfItem::ToString() const
{
    if (Wireless) {
        const QString network = GetNetworkName();
        // The two texts are passed in one arg call, so a "%2" that happens to be in the caption is
        // not taken for a placeholder.
        if (!network.isEmpty())
            return QStringLiteral("%1 \u2192 %2").arg(GetCaption(), network);
    }
    return GetCaption();
}

TIfList::~TIfList() = default;

void TIfList::Update()
{
    m_items.clear();
}

// The name is compared case-sensitively in a linear search. The returned pointer survives later
// additions, as the vector holds pointers to the items, but it ends with Update or Clear.
TIfItem *TIfList::FindOrAdd(const QString &name)
{
    for (const auto &item : m_items) {
        if (item->Name == name)
            return item.get();
    }
    m_items.push_back(CreateItem());
    m_items.back()->Name = name;
    return m_items.back().get();
}

std::unique_ptr<TIfItem> TIfList::CreateItem() const
{
    return CreatePlatformIfItem();
}

// --- TNetStatItem ---

TNetStatItem::~TNetStatItem() = default;

namespace {

QString EndpointText(const TIPAddr &addr, uint16_t port)
{
    const QString address = IPToStr(addr);
    if (addr.Family == kFamilyIPv6)
        return QStringLiteral("[%1]:%2").arg(address).arg(port);
    return QStringLiteral("%1:%2").arg(address).arg(port);
}

} // namespace

QString TNetStatItem::GetLocalText() const
{
    return EndpointText(Local, LocalPort);
}

QString TNetStatItem::GetRemoteText() const
{
    // UDP rows show a wildcard whatever Remote holds.
    if (Protocol == kProtocolUDP)
        return QStringLiteral("*:*");
    return EndpointText(Remote, RemotePort);
}

QString TcpStateText(uint8_t state)
{
    // Indexed by the state value, so the order has to follow TTcpState. The bound check below
    // keeps larger values out of the array.
    static const char *const names[] = {"",        "CLOSED",   "LISTENING", "SYN_SENT",
                                        "SYN_RECEIVED", "ESTABLISHED", "FIN_WAIT", "FIN_WAIT2",
                                        "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT"};
    if (state > tsTimeWait)
        return QString();
    return QString::fromLatin1(names[state]);
}

QString TNetStatItem::GetStateText() const
{
    return TcpStateText(State);
}

// GetHashCode covers these same fields and AssignTo copies them; a new field that belongs to a
// row's identity has to go into all three.
bool TNetStatItem::Equals(const TNetStatItem &other) const
{
    return Protocol == other.Protocol && State == other.State && SameIPAddr(Local, other.Local)
        && SameIPAddr(Remote, other.Remote) && LocalPort == other.LocalPort
        && RemotePort == other.RemotePort && ProcessId == other.ProcessId
        && ModuleName == other.ModuleName && ModulePath == other.ModulePath;
}

namespace {

// Crc32 of a text's UTF-8 bytes; short ASCII texts (the usual ones) are
// their own UTF-8 and skip the conversion.
uint32_t CrcText(uint32_t crc, const QString &text)
{
    const qsizetype size = text.size();
    // Stops at the first character outside ASCII. The partly filled buffer is then ignored and the
    // whole text is converted, so both paths hash the same bytes for the same text.
    if (size <= 256) {
        char bytes[256];
        const QChar *chars = text.constData();
        qsizetype i = 0;
        for (; i < size && chars[i].unicode() < 0x80; ++i)
            bytes[i] = char(chars[i].unicode());
        if (i == size)
            return Crc32(crc, bytes, size_t(size));
    }
    const QByteArray bytes = text.toUtf8();
    return Crc32(crc, bytes.constData(), size_t(bytes.size()));
}

} // namespace

uint32_t TNetStatItem::GetHashCode() const
{
    uint32_t crc = 0;
    crc = Crc32(crc, &Protocol, 1);
    crc = Crc32(crc, &State, 1);
    // Hashes all 24 bytes of the record, spare ones included, so rows that Equals accepts share a
    // hash only while those spare bytes are zero.
    crc = Crc32(crc, &Local, sizeof(TIPAddr));
    crc = Crc32(crc, &Remote, sizeof(TIPAddr));
    crc = CrcValue(crc, LocalPort);
    crc = CrcValue(crc, RemotePort);
    crc = CrcValue(crc, ProcessId);
    crc = CrcText(crc, ModulePath);
    crc = CrcText(crc, ModuleName);
    return crc;
}

void TNetStatItem::AssignTo(TNetStatItem &dest) const
{
    dest.Local = Local;
    dest.Remote = Remote;
    dest.LocalPort = LocalPort;
    dest.RemotePort = RemotePort;
    dest.Protocol = Protocol;
    dest.State = State;
    dest.ProcessId = ProcessId;
    dest.ModuleName = ModuleName;
    dest.ModulePath = ModulePath;
}

// --- TNetStat ---

TNetStat::~TNetStat() = default;

// Emptying first keeps rows of the previous reading from mixing with the new ones; sorting comes
// last because Add only appends.
void TNetStat::Refresh()
{
    Clear();
    Update();
    Sort();
}

void TNetStat::Update()
{
}

// The single entry point for rows; the filters are applied here, so changing one affects only rows
// added afterwards.
void TNetStat::Add(const TIPAddr &local, const TIPAddr &remote, uint16_t localPort, uint16_t remotePort,
                   uint8_t protocol, uint8_t state, uint32_t processId, const QString &moduleName,
                   const QString &modulePath)
{
    // Rows without a local port and rows with a loopback address at either end are left out
    // regardless of the filter settings.
    if (localPort == 0 || IsLoopbackAddress(local) || IsLoopbackAddress(remote))
        return;
    // One of the two, name or path, is enough to keep the row.
    if (OnlyWithModule && moduleName.isEmpty() && modulePath.isEmpty())
        return;
    // The filter has sixteen bits, so states above 15 cannot be selected; testing that first also
    // keeps the shift within range. A filter of 0x20 keeps only established TCP rows (state 5),
    // while UDP rows pass untouched.
    if (protocol == kProtocolTCP && StateFilter != 0 && (state > 15 || !(StateFilter & (1u << state))))
        return;
    auto item = std::make_unique<TNetStatItem>();
    item->Local = local;
    item->Remote = remote;
    item->LocalPort = localPort;
    item->RemotePort = remotePort;
    item->Protocol = protocol;
    item->State = state;
    item->ProcessId = processId;
    item->ModuleName = moduleName;
    item->ModulePath = modulePath;
    m_items.push_back(std::move(item));
}

namespace {

// Plain ASCII case-insensitive comparison (only a-z fold).
int CompareAsciiNoCase(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        ushort x = a[i].unicode(), y = b[i].unicode();
        // Folding to upper case puts an underscore after the letters; folding to lower case would
        // put it before them. Sort has to fold the same way.
        if (x >= 'a' && x <= 'z')
            x -= 32;
        if (y >= 'a' && y <= 'z')
            y -= 32;
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When one text begins with the other, the shorter sorts first.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Compares instead of subtracting, which could wrap around for unsigned values.
template <typename T>
int Cmp(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

// The sort mode picks the leading key, and each later key is consulted only on a tie. Other modes
// start straight at the protocol.
bool TNetStat::SortsBefore(const TNetStatItem &a, const TNetStatItem &b) const
{
    int c = 0;
    if (SortMode == 0)
        c = Cmp(a.ProcessId, b.ProcessId);
    else if (SortMode == 1)
        c = CompareAsciiNoCase(a.ModuleName, b.ModuleName);
    if (c == 0)
        c = Cmp(a.Protocol, b.Protocol);
    if (c == 0)
        c = Cmp(a.State, b.State);
    if (c == 0)
        c = CompareIPAddr(a.Local, b.Local);
    if (c == 0)
        c = Cmp(a.LocalPort, b.LocalPort);
    if (c == 0)
        c = CompareIPAddr(a.Remote, b.Remote);
    if (c == 0)
        c = Cmp(a.RemotePort, b.RemotePort);
    // Equal rows must give false in both directions, as the standard sort requires a strict order.
    return c < 0;
}

void TNetStat::Sort()
{
    // Rows equal in every key keep the order in which they were read.
    if (SortMode != 1) {
        std::stable_sort(m_items.begin(), m_items.end(),
                         [this](const auto &a, const auto &b) { return SortsBefore(*a, *b); });
        return;
    }
    // By name: the first eight characters of each name, folded as the
    // comparison folds them and packed into a number once, decide most
    // comparisons without reading the rows; equal or unpackable prefixes
    // go to the full comparison, so the order is the same.
    struct TKeyed
    {
        uint64_t Prefix;
        bool Packed;
        size_t Index;
    };
    std::vector<TKeyed> keyed(m_items.size());
    for (size_t i = 0; i < m_items.size(); ++i) {
        const QString &name = m_items[i]->ModuleName;
        uint64_t prefix = 0;
        bool packed = true;
        for (qsizetype k = 0; k < 8; ++k) {
            ushort c = k < name.size() ? name[k].unicode() : 0;
            // A real zero character would look like the padding after a short name, and a code
            // above 0xFF does not fit into one byte; such names use the full comparison.
            if (k < name.size() && (c == 0 || c > 0xFF))
                packed = false;
            if (c >= 'a' && c <= 'z')
                c -= 32;
            // The first character ends up in the highest byte, so numeric order is text order.
            // "abc" packs as 41 42 43 and five zero bytes and therefore sorts before "abcd".
            prefix = (prefix << 8) | (c & 0xFF);
        }
        keyed[i] = {prefix, packed, i};
    }
    // Only indexes are sorted here; the rows must stay in place until the sort ends because the
    // comparison still reads them.
    std::stable_sort(keyed.begin(), keyed.end(), [this](const TKeyed &a, const TKeyed &b) {
        if (a.Packed && b.Packed && a.Prefix != b.Prefix)
            return a.Prefix < b.Prefix;
        return SortsBefore(*m_items[a.Index], *m_items[b.Index]);
    });
    // Moves ownership of the rows in the sorted order and then replaces the old list, whose
    // pointers are empty by then.
    std::vector<std::unique_ptr<TNetStatItem>> sorted;
    sorted.reserve(m_items.size());
    for (const TKeyed &k : keyed)
        sorted.push_back(std::move(m_items[k.Index]));
    m_items = std::move(sorted);
}

// --- TPing and the factories' free helpers ---

TPing::~TPing() = default;

// Creates a pinger for this one call and destroys it when the call returns.
bool Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &ttl)
{
    return CreatePing()->Ping(addr, timeoutMs, roundTripMs, ttl);
}

bool PingRoundTrip(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs)
{
    uint32_t ttl = 0;
    return CreatePing()->Ping(addr, timeoutMs, roundTripMs, ttl);
}

bool ResolveHWAddr(const TIPAddr &addr, THWAddr &hwAddr)
{
    return CreatePing()->ResolveHWAddr(addr, hwAddr);
}

} // namespace flowtally
