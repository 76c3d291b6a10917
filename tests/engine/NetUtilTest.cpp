/*
 * Exercises the address, connection-table and interface-list code of NetUtil, mostly through
 * tables of literal inputs and expected results. Addr and Groups build the addresses: Addr goes
 * through the text parser, while Groups writes IPv6 bytes directly, so the IPv6 text tests do not
 * depend on the parser they check. The abstract parts are reached through small subclasses:
 * FixedNetStat supplies rows from Update, which Refresh then sorts, and FakeList creates FakeItem
 * objects for the interface list. No state is shared between tests. Each builds its own objects,
 * so they can run in any order.
 */
#include "engine/NetUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace flowtally;

namespace {

// Parses a literal for use inside expressions. A bad literal is reported with ADD_FAILURE, which
// is non-fatal and so allowed in a function that returns a value; the test then carries on with
// whatever the address holds.
TIPAddr Addr(const char *text)
{
    TIPAddr a;
    // Starts from a family that is neither IPv4 nor IPv6, so a parser that forgot to set Family
    // would show up. A zero start could hide that, since the hash test below expects family byte 0
    // for IPv4.
    a.Family = 0xEE;
    if (!StrToIP(QString::fromLatin1(text), a))
        ADD_FAILURE() << "not an address: " << text;
    return a;
}

// Builds an address from its 16-bit groups, high byte first as on the wire: 0x2001 in group 0
// becomes Bytes[0] = 0x20 and Bytes[1] = 0x01. Callers pass exactly eight groups, which fill all
// 16 bytes.
TIn6_addr Groups(std::initializer_list<uint16_t> groups)
{
    TIn6_addr a;
    int i = 0;
    for (uint16_t g : groups) {
        a.Bytes[2 * i] = uint8_t(g >> 8);
        a.Bytes[2 * i + 1] = uint8_t(g);
        ++i;
    }
    return a;
}

} // namespace

// The longest zero run becomes "::", and the first one wins a tie: 2001:db8:0:0:1:0:0:1 has two
// runs of two, and only the left one is shortened. In 0:0:1:0:0:0:2:3 the later run of three beats
// the earlier run of two. Digits are lower case without leading zeros, and an IPv4-mapped address
// is still written in hexadecimal groups.
TEST(NetUtilText, IPv6ToStrCompressesTheFirstLongestZeroRun)
{
    struct Case
    {
        TIn6_addr addr;
        const char *text;
    };
    const Case cases[] = {
        {Groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {Groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {Groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
        {Groups({1, 0, 2, 3, 4, 5, 6, 7}), "1::2:3:4:5:6:7"},
        {Groups({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7::"},
        {Groups({1, 0, 2, 0, 3, 0, 4, 0}), "1::2:0:3:0:4:0"},
        {Groups({1, 2, 3, 4, 5, 6, 0, 8}), "1:2:3:4:5:6::8"}, // a single zero group too
        {Groups({0, 0, 1, 0, 0, 0, 2, 3}), "0:0:1::2:3"},
        {Groups({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), "::ffff:c000:201"},
        {Groups({0xFE80, 0, 0, 0, 0xABCD, 0x12, 0x3400, 0xFFFF}), "fe80::abcd:12:3400:ffff"},
        {Groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IPv6ToStr(c.addr), QString::fromLatin1(c.text));
        // The same text must come out when the address is wrapped in a TIPAddr, where the family
        // selects the formatter.
        EXPECT_EQ(IPToStr(IPAddrFromIPv6(c.addr)), QString::fromLatin1(c.text));
    }
    EXPECT_EQ(IPv4ToStr(IPAddrFromOctets(192, 168, 1, 10).IPv4), "192.168.1.10");
    TIPAddr bad;
    // An unknown family yields an empty string instead of being formatted as one of the two known
    // kinds.
    bad.Family = 7;
    EXPECT_EQ(IPToStr(bad), "");
}

// Spaces are dropped before parsing, and hexadecimal digits may be of either case. With all eight
// groups written out, a "::" in the middle is accepted as standing for nothing, but the same "::"
// at the very start or end is rejected. A group has at most four digits, and signs, "0x" prefixes
// and dotted IPv4 tails are refused.
TEST(NetUtilText, StrToIPv6)
{
    struct Case
    {
        const char *text;
        TIn6_addr addr;
    };
    const Case valid[] = {
        {"::", Groups({0, 0, 0, 0, 0, 0, 0, 0})},
        {"::1", Groups({0, 0, 0, 0, 0, 0, 0, 1})},
        {"1::", Groups({1, 0, 0, 0, 0, 0, 0, 0})},
        {"FE80::1", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        {" fe80 :: 1 ", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        {"2001:db8::1:0:0:1", Groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})},
        {"1:2:3:4:5:6:7:8", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
        {"1:2:3:4::5:6:7:8", Groups({1, 2, 3, 4, 5, 6, 7, 8})}, // "::" standing for nothing
        {"::2:3:4:5:6:7:8", Groups({0, 2, 3, 4, 5, 6, 7, 8})},
        {"1:2:3:4:5:6:7::", Groups({1, 2, 3, 4, 5, 6, 7, 0})},
        {"0001:00ab::ffff", Groups({1, 0xab, 0, 0, 0, 0, 0, 0xffff})},
    };
    for (const Case &c : valid) {
        // Every group starts as 9, so the zeros that "::" stands for must really be written by the
        // parser; for "::" alone all eight groups have to change.
        TIn6_addr a = Groups({9, 9, 9, 9, 9, 9, 9, 9});
        EXPECT_TRUE(StrToIPv6(QString::fromLatin1(c.text), a)) << c.text;
        EXPECT_EQ(a, c.addr) << c.text;
    }
    const char *invalid[] = {"",        ":",         "1",          ":1::",        "1:::2",
                             "1::2::3", "12345::1",  "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
                             ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "::ffff:1.2.3.4", "g::1",
                             "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::", "0x1::2", "+1::2", "-1::2"};
    for (const char *text : invalid) {
        // Only the return value is checked here. What the output holds after a failed IPv6 parse
        // is not pinned down, unlike for IPv4 below.
        TIn6_addr a = Groups({9, 9, 9, 9, 9, 9, 9, 9});
        EXPECT_FALSE(StrToIPv6(QString::fromLatin1(text), a)) << text;
    }
}

TEST(NetUtilText, StrToIPv4AndStrToIP)
{
    uint32_t v = 0;
    EXPECT_TRUE(StrToIPv4(QStringLiteral(" 192 .168.\t0 .1\n"), v));
    EXPECT_EQ(IPv4ToStr(v), "192.168.0.1");
    // A leading zero does not switch to octal: "010" reads as 10, not 8.
    EXPECT_TRUE(StrToIPv4(QStringLiteral("010.0.0.255"), v));
    EXPECT_EQ(IPv4ToStr(v), "10.0.0.255");
    EXPECT_TRUE(StrToIPv4(QStringLiteral("1.2.3.4\u00A0"), v)); // Unicode white space
    const char *invalid[] = {"1.2.3", "1.2.3.4.", "256.1.1.1", "1..2.3", "", "a.b.c.d",
                             "+1.2.3.4", "-1.2.3.4", "0x1.2.3.4", "1.2.3.4.5", "99999999999.1.1.1"};
    for (const char *text : invalid) {
        // The marker value shows that a failed parse leaves the caller's variable untouched, even
        // when earlier octets were good, as in "1.2.3.4.5".
        uint32_t out = 0x12345678;
        EXPECT_FALSE(StrToIPv4(QString::fromLatin1(text), out)) << text;
        EXPECT_EQ(out, 0x12345678u) << text;
    }

    TIPAddr a;
    ASSERT_TRUE(StrToIP(QStringLiteral("10.0.0.1"), a));
    EXPECT_EQ(a.Family, kFamilyIPv4);
    ASSERT_TRUE(StrToIP(QStringLiteral("fe80::1"), a));
    EXPECT_EQ(a.Family, kFamilyIPv6);
    // The failed parse of a host name must keep the earlier fe80::1 whole, family included.
    const TIPAddr before = a;
    EXPECT_FALSE(StrToIP(QStringLiteral("example.com"), a));
    EXPECT_TRUE(SameIPAddr(a, before));
    // Every constructor leaves the unused bytes zero.
    const TIPAddr v4 = Addr("1.2.3.4");
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&v4);
    // Byte 0 is skipped because it holds the family, and bytes 8 to 11 because they hold the IPv4
    // value. The rest must be zero: the hash test below expects the same zeros in the hashed
    // record.
    for (size_t i = 1; i < sizeof(TIPAddr); ++i) {
        if (i < 8 || i >= 12) {
            EXPECT_EQ(raw[i], 0) << i;
        }
    }
}

// Dashes, dots and colons are ignored wherever they stand, so several notations give one address.
// Anything that does not then leave twelve characters yields NullHWAddr, which is how failure is
// reported.
TEST(NetUtilText, HardwareAddresses)
{
    const THWAddr expected{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
    for (const char *text : {"00-1a-2B-3c-4d-5e", "001a.2b3c.4d5e", "001A2B3C4D5E", "00:1a:2b:3c:4d:5e"})
        EXPECT_EQ(StrToHWAddr(QString::fromLatin1(text)), expected) << text;
    EXPECT_EQ(StrToHWAddr(QStringLiteral("00-1a-2b")), NullHWAddr);
    EXPECT_EQ(StrToHWAddr(QStringLiteral("00 1a 2b 3c 4d 5e")), NullHWAddr); // spaces are not removed
    // A pair that is not hexadecimal reads as 0; the others still count.
    EXPECT_EQ(StrToHWAddr(QStringLiteral("zz1a2b3c4d5e")), expected);
    // The expected address begins with 0x00, so a bad first pair that reads as 0 gives exactly
    // that address.
    EXPECT_EQ(StrToHWAddr(QStringLiteral("0G1a2b3c4d5e")), expected);

    const THWAddr mac{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
    // A null QChar means no separator at all.
    EXPECT_EQ(HWAddrToStr(mac, QChar()), "0A1B2C3D4E5F");
    EXPECT_EQ(HWAddrToStr(mac, QLatin1Char('-')), "0A-1B-2C-3D-4E-5F");
    EXPECT_TRUE(SameHWAddr(mac, StrToHWAddr(HWAddrToStr(mac, QLatin1Char(':')))));
    EXPECT_FALSE(SameHWAddr(mac, NullHWAddr));
}

TEST(NetUtilClassify, ClassificationTable)
{
    // U unspecified, L loopback, P private, K link-local, B broadcast, M multicast
    struct Case
    {
        const char *addr;
        const char *flags;
        bool isPublic;
    };
    const Case cases[] = {
        {"0.0.0.0", "U", false},
        {"127.0.0.1", "L", false},
        {"127.0.0.2", "", true},
        {"10.0.0.0", "P", false},
        {"10.255.255.254", "P", false},
        {"11.0.0.1", "", true},
        {"172.15.255.254", "", true},
        {"172.16.0.1", "P", false},
        {"172.31.255.254", "P", false},
        {"172.32.0.1", "", true},
        {"192.168.5.1", "P", false},
        {"192.168.5.255", "PB", false},
        {"8.8.8.255", "B", false},
        {"169.254.0.5", "", true},
        {"169.254.1.0", "K", false},
        {"169.254.254.254", "K", false},
        {"169.254.255.1", "", true},
        {"100.64.0.1", "", true},
        {"224.0.0.1", "M", false},
        {"239.255.255.254", "M", false},
        {"240.0.0.1", "", true},
        {"8.8.8.8", "", true},
        {"::", "U", false},
        {"::1", "L", false},
        {"::2", "", true},
        {"fc00::", "P", false},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "P", false},
        {"fe00::1", "", true},
        {"fe80::1", "K", false},
        {"febf:ffff::1", "K", false},
        {"fec0::1", "", true},
        {"ff02::1", "BM", false},
        {"ff02:1234::5:1", "BM", false}, // only bytes 0, 1 and 15 are looked at
        {"ff05::2", "M", false},
        {"2001:db8::1", "", true},
    };
    for (const Case &c : cases) {
        const TIPAddr a = Addr(c.addr);
        const QString f = QString::fromLatin1(c.flags);
        EXPECT_EQ(IsUnspecifiedAddress(a), f.contains('U')) << c.addr;
        EXPECT_EQ(IsLoopbackAddress(a), f.contains('L')) << c.addr;
        EXPECT_EQ(IsPrivateAddress(a), f.contains('P')) << c.addr;
        EXPECT_EQ(IsLinkLocalAddress(a), f.contains('K')) << c.addr;
        EXPECT_EQ(IsBroadcastAddress(a), f.contains('B')) << c.addr;
        EXPECT_EQ(IsMulticastAddress(a), f.contains('M')) << c.addr;
        EXPECT_EQ(IsPublicAddress(a), c.isPublic) << c.addr;
    }
    TIPAddr other;
    // With an unknown family both checks must answer false, even though no address bytes were set.
    other.Family = 5;
    EXPECT_FALSE(IsUnspecifiedAddress(other));
    EXPECT_FALSE(IsLoopbackAddress(other));
}

TEST(NetUtilOrder, AddressOrderAndRanges)
{
    const char *ordered[] = {"0.0.0.0", "0.0.0.1", "1.0.0.0", "127.0.0.1", "128.0.0.0",
                             "255.255.255.254", "255.255.255.255", "::", "::1", "::1:0",
                             "1::", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "8000::",
                             "ffff:ffff:ffff:ffff::", "ffff:ffff:ffff:ffff::1"};
    const int n = int(std::size(ordered));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // Every pair is compared in both directions and with itself, and the result must be
            // exactly -1, 0 or 1, not just have the right sign.
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(CompareIPAddr(Addr(ordered[i]), Addr(ordered[j])), expected)
                << ordered[i] << " vs " << ordered[j];
        }
    }

    // Both ends of a range belong to it.
    EXPECT_TRUE(InAddrRange(Addr("10.0.0.5"), Addr("10.0.0.5"), Addr("10.0.0.9")));
    EXPECT_TRUE(InAddrRange(Addr("10.0.0.9"), Addr("10.0.0.5"), Addr("10.0.0.9")));
    EXPECT_FALSE(InAddrRange(Addr("10.0.0.10"), Addr("10.0.0.5"), Addr("10.0.0.9")));
    EXPECT_FALSE(InAddrRange(Addr("::5"), Addr("0.0.0.0"), Addr("::ffff")));
    EXPECT_TRUE(InAddrRange(Addr("::1:0"), Addr("::ffff"), Addr("::1:ffff")));

    EXPECT_TRUE(IsValidAddrPair(MakeIPAddrPair(Addr("10.0.0.1"), Addr("10.0.0.1"))));
    EXPECT_TRUE(IsValidAddrPair(MakeIPAddrPair(Addr("10.0.0.1"), Addr("::1"))));
    EXPECT_FALSE(IsValidAddrPair(MakeIPAddrPair(Addr("10.0.0.2"), Addr("10.0.0.1"))));
    EXPECT_FALSE(IsValidAddrPair(MakeIPAddrPair(Addr("0.0.0.0"), Addr("10.0.0.1"))));
    EXPECT_FALSE(IsValidAddrPair(MakeIPAddrPair(Addr("10.0.0.1"), Addr("::"))));
}

TEST(NetUtilNetStat, AddFiltersRows)
{
    struct Case
    {
        const char *local;
        const char *remote;
        uint16_t localPort;
        uint8_t protocol;
        uint8_t state;
        const char *module;
        bool onlyWithModule;
        // Bit mask with one bit per TCP state number; 0 lets every state through. For state 2 the
        // tested bit is 1 << 2 = 4: a filter of 1 << 5 = 32 does not contain it and drops the row,
        // while 32 | 4 = 36 keeps it.
        uint16_t stateFilter;
        bool kept;
    };
    const Case cases[] = {
        {"10.0.0.2", "10.0.0.3", 443, 0, 5, "a", false, 0, true},
        {"10.0.0.2", "10.0.0.3", 0, 0, 5, "a", false, 0, false},            // port 0
        {"127.0.0.1", "10.0.0.3", 80, 0, 5, "a", false, 0, false},          // loopback local
        {"10.0.0.2", "127.0.0.1", 80, 0, 5, "a", false, 0, false},          // loopback remote
        {"::1", "::", 80, 1, 0, "a", false, 0, false},
        {"127.0.0.2", "127.0.0.3", 80, 0, 5, "a", false, 0, true},          // only 127.0.0.1 counts
        {"10.0.0.2", "0.0.0.0", 80, 0, 2, "", true, 0, false},              // no module
        {"10.0.0.2", "0.0.0.0", 80, 0, 2, "a", true, 0, true},
        {"10.0.0.2", "0.0.0.0", 80, 0, 2, "a", false, 1 << 5, false},       // state filtered
        {"10.0.0.2", "0.0.0.0", 80, 0, 2, "a", false, (1 << 5) | (1 << 2), true},
        {"10.0.0.2", "0.0.0.0", 80, 1, 0, "a", false, 1 << 5, true},        // UDP ignores the filter
    };
    for (const Case &c : cases) {
        // A new list for each case, so Count is 1 or 0 depending on this row alone.
        TNetStat ns;
        ns.OnlyWithModule = c.onlyWithModule;
        ns.StateFilter = c.stateFilter;
        ns.Add(Addr(c.local), Addr(c.remote), c.localPort, 1234, c.protocol, c.state, 42,
               QString::fromLatin1(c.module), QString());
        EXPECT_EQ(ns.Count(), c.kept ? 1 : 0) << c.local << " " << c.remote << " " << c.localPort;
    }
    // OnlyWithModule keeps a row that has a path but no name.
    TNetStat ns;
    ns.OnlyWithModule = true;
    ns.Add(Addr("10.0.0.2"), Addr("10.0.0.3"), 1, 2, 0, 5, 1, QString(), QStringLiteral("/bin/x"));
    EXPECT_EQ(ns.Count(), 1);
}

namespace {

// Rows added in a scrambled order; Update feeds them in.
class FixedNetStat : public TNetStat
{
public:
    // Runs on each Refresh and always appends nine rows. The test still finds nine after a second
    // Refresh, so the list has to be emptied before this is called. Most rows differ from their
    // neighbours in one or two sort keys, which makes a wrong key visible.
    void Update() override
    {
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 80, 5, kProtocolUDP, 0, 7, "beta", "");
        Add(Addr("::2"), Addr("::3"), 80, 5, kProtocolTCP, tsEstablished, 7, "Alpha", "");
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 80, 6, kProtocolTCP, tsEstablished, 7, "beta", "");
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 80, 5, kProtocolTCP, tsEstablished, 7, "beta", "");
        Add(Addr("10.0.0.2"), Addr("::9"), 80, 5, kProtocolTCP, tsEstablished, 7, "beta", "");
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 79, 5, kProtocolTCP, tsEstablished, 7, "beta", "");
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 80, 5, kProtocolTCP, tsListening, 7, "beta", "");
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 80, 5, kProtocolTCP, tsListening, 3, "zeta", "");
        Add(Addr("10.0.0.2"), Addr("10.0.0.9"), 80, 5, kProtocolTCP, tsListening, 9, "ALPHA", "");
    }
};

QStringList Rows(const TNetStat &ns)
{
    QStringList rows;
    for (int i = 0; i < ns.Count(); ++i) {
        const TNetStatItem *r = ns.Items(i);
        // The process id is filled in first; the five strings then go in together, so a percent
        // sign inside one of them could not be taken for a placeholder.
        rows << QStringLiteral("%1 %2 %3 %4 %5 %6")
                    .arg(r->ProcessId)
                    .arg(r->ModuleName, r->Protocol == kProtocolTCP ? "tcp" : "udp", r->GetStateText(),
                         r->GetLocalText(), r->GetRemoteText());
    }
    return rows;
}

} // namespace

TEST(NetUtilNetStat, RefreshSortsByModeThenProtocolStateAndEnds)
{
    FixedNetStat ns;
    // Mode 0 sorts by process id. Within pid 7 the name plays no part: TCP precedes UDP, LISTENING
    // precedes ESTABLISHED, then the local and remote ends decide. The UDP row has an empty state
    // text, hence the double space, and shows "*:*" although a remote end was added.
    ns.SortMode = 0;
    ns.Refresh();
    EXPECT_EQ(Rows(ns), QStringList({
                            "3 zeta tcp LISTENING 10.0.0.2:80 10.0.0.9:5",
                            "7 beta tcp LISTENING 10.0.0.2:80 10.0.0.9:5",
                            "7 beta tcp ESTABLISHED 10.0.0.2:79 10.0.0.9:5",
                            "7 beta tcp ESTABLISHED 10.0.0.2:80 10.0.0.9:5",
                            "7 beta tcp ESTABLISHED 10.0.0.2:80 10.0.0.9:6",
                            "7 beta tcp ESTABLISHED 10.0.0.2:80 [::9]:5",
                            "7 Alpha tcp ESTABLISHED [::2]:80 [::3]:5",
                            "7 beta udp  10.0.0.2:80 *:*",
                            "9 ALPHA tcp LISTENING 10.0.0.2:80 10.0.0.9:5",
                        }));
    // Mode 1 sorts by module name without regard to case. The process id is no tie-breaker: pid 9
    // precedes pid 7 because its row is listening.
    ns.SortMode = 1;
    ns.Refresh();
    const QStringList byName = Rows(ns);
    ASSERT_EQ(byName.size(), 9);
    // "Alpha" and "ALPHA" are one name; the protocol/state keys decide between them.
    EXPECT_EQ(byName[0], "9 ALPHA tcp LISTENING 10.0.0.2:80 10.0.0.9:5");
    EXPECT_EQ(byName[1], "7 Alpha tcp ESTABLISHED [::2]:80 [::3]:5");
    EXPECT_EQ(byName[7], "7 beta udp  10.0.0.2:80 *:*");
    EXPECT_EQ(byName[8], "3 zeta tcp LISTENING 10.0.0.2:80 10.0.0.9:5");
    ns.SortMode = 2;
    ns.Refresh();
    // In mode 2 neither pid nor name counts, so the three listening rows tie on all keys and keep
    // the order in which Update added them.
    EXPECT_EQ(Rows(ns).first(), "7 beta tcp LISTENING 10.0.0.2:80 10.0.0.9:5"); // added before pid 3 and 9
}

TEST(NetUtilNetStat, StateTextsEqualityAndHash)
{
    const char *texts[] = {"", "CLOSED", "LISTENING", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED",
                           "FIN_WAIT", "FIN_WAIT2", "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT", "", ""};
    // The index is the numeric state. Values 0, 12 and 13 have no name and give an empty text.
    for (int s = 0; s < int(std::size(texts)); ++s)
        EXPECT_EQ(TcpStateText(uint8_t(s)), QString::fromLatin1(texts[s])) << s;

    // Check value of the CRC used for hashing.
    EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
    // Passing the previous result as the start value continues the checksum, so data fed in pieces
    // gives the same value as in one go.
    EXPECT_EQ(Crc32(Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);

    TNetStatItem a;
    a.Local = Addr("10.0.0.2");
    a.Remote = Addr("fe80::1");
    // The two bytes differ, so the hash comparison below would notice a swapped byte order.
    a.LocalPort = 0x1234;
    a.RemotePort = 443;
    a.Protocol = kProtocolTCP;
    a.State = tsEstablished;
    a.ProcessId = 0x01020304;
    a.ModuleName = QStringLiteral("app");
    a.ModulePath = QStringLiteral("/usr/bin/app");
    EXPECT_EQ(a.GetRemoteText(), "[fe80::1]:443");

    // The hash runs over the documented byte layout.
    QByteArray bytes;
    // Protocol first (0 for TCP), then the state (5 for established).
    bytes.append(char(0)).append(char(5));
    // Appends one address as 24 bytes: the family, seven zeros, then a 16-byte slot in which an
    // IPv4 address takes the first four bytes and zeros the rest. The explicit length of 1 is
    // needed because "\0" would otherwise count as an empty string.
    auto record = [&](const char *family, const QByteArray &addr) {
        bytes.append(family, 1).append(QByteArray(7, 0)).append(addr).append(QByteArray(16 - addr.size(), 0));
    };
    record("\0", QByteArray("\x0a\x00\x00\x02", 4));
    record("\x01", QByteArray("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
    // Ports and process id go in low byte first: 443 is 0x01BB and becomes bb 01. The addresses
    // above keep network order.
    bytes.append("\x34\x12", 2).append("\xbb\x01", 2).append("\x04\x03\x02\x01", 4);
    // The path comes before the name, with no separator or length between them.
    bytes.append("/usr/bin/app").append("app");
    EXPECT_EQ(a.GetHashCode(), Crc32(0, bytes.constData(), size_t(bytes.size())));

    TNetStatItem b;
    a.AssignTo(b);
    EXPECT_TRUE(a.Equals(b));
    EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
    // Equality and hash are case-sensitive, unlike the name sort, which treats "Alpha" and "ALPHA"
    // as one name.
    b.ModuleName = QStringLiteral("App");
    EXPECT_FALSE(a.Equals(b));
    EXPECT_NE(a.GetHashCode(), b.GetHashCode());
    a.AssignTo(b);
    b.State = tsTimeWait;
    EXPECT_FALSE(a.Equals(b));
}

namespace {

class FakeItem : public TIfItem
{
public:
    QString Network;
    QString GetNetworkName() const override { return Network; }
};

class FakeList : public TIfList
{
protected:
    // Makes the list hold FakeItem objects, which the static_casts in the test below rely on.
    std::unique_ptr<TIfItem> CreateItem() const override { return std::make_unique<FakeItem>(); }
};

} // namespace

TEST(NetUtilIfList, FindOrAddAndItemTexts)
{
    FakeList list;
    TIfItem *a = list.FindOrAdd(QStringLiteral("eth0"));
    TIfItem *b = list.FindOrAdd(QStringLiteral("wlan0"));
    // Finding an existing name returns the same object. Pointers must also survive later
    // additions, since a and b are still used after a third item has been added.
    EXPECT_EQ(list.FindOrAdd(QStringLiteral("eth0")), a);
    EXPECT_NE(list.FindOrAdd(QStringLiteral("ETH0")), a); // exact names only
    EXPECT_EQ(list.Count(), 3);

    EXPECT_EQ(a->ToString(), "eth0"); // no caption: the name
    a->Caption = QStringLiteral("Wired");
    // The network name is shown only for wireless items, so this text must not appear.
    static_cast<FakeItem *>(a)->Network = QStringLiteral("ignored for wired");
    EXPECT_EQ(a->ToString(), "Wired");

    auto *w = static_cast<FakeItem *>(b);
    w->Caption = QStringLiteral("Wi-Fi");
    w->Wireless = true;
    // A wireless item without a network name shows just its caption, with no dangling arrow.
    EXPECT_EQ(w->ToString(), "Wi-Fi");
    w->Network = QStringLiteral("Home");
    EXPECT_EQ(w->ToString(), QString::fromUtf8("Wi-Fi \u2192 Home"));

    // FakeList does not override Update, so the base version runs and leaves the list empty. The
    // item pointers obtained above must not be used after this call.
    list.Update();
    EXPECT_EQ(list.Count(), 0);
}
