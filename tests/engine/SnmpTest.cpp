// SNMP queries against a scripted agent: walk types, the row cache, the
// GetBulk back-off, error replies and the record's checks.
#include "engine/Core.Snmp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

using namespace flowtally;

namespace {

// One line of the scripted interface table. Index becomes the last OID component of every object
// Build makes from the row, so changing it renumbers the interface on the agent.
struct Row
{
    int Index;
    QString Descr;
    int OperStatus;
    uint32_t InOctets, OutOctets, InPkts, OutPkts;
};

// The arguments of one Send call, kept as received so that a test can check the type, size, start
// OIDs and number of requests a query needed.
struct Request
{
    TSnmpRequestType Type;
    int32_t MaxRepetitions;
    QStringList OIDs;
};

// An agent holding an interface table between the system group and the rest
// of MIB-2; Script may answer a request before the table does.
class FakeAgent : public TSnmpSession
{
public:
    // Only 1 is told apart: a missing object then fails the whole request with noSuchName, while
    // other values answer it with an exception value in that object's place.
    int Version = 2;
    std::vector<Row> Rows;
    std::map<QString, TSnmpVarBind> Extra; // more objects, by OID
    // An empty optional hands the request on to the table, so a script can refuse some requests
    // and let the rest through.
    std::function<std::optional<TSnmpReply>(const Request &)> Script;
    std::vector<Request> Requests;

    bool Matches(const TCommInfo &) const override { return true; }

    TSnmpReply Send(TSnmpRequestType Type, int32_t MaxRepetitions, const QStringList &OIDs) override
    {
        // Recorded before Script runs, so requests that a script answers or refuses count too, and
        // Script gets a reference to the stored entry.
        Requests.push_back({Type, MaxRepetitions, OIDs});
        if (Script) {
            if (auto r = Script(Requests.back()))
                return *r;
        }
        // Rebuilt for each request, so a change a test makes to Rows between two queries shows in
        // the very next reply.
        const auto mib = Build();
        TSnmpReply reply;
        reply.Answered = reply.IsResponse = true;
        if (Type == TSnmpRequestType::Get) {
            for (const QString &oid : OIDs) {
                auto it = std::find_if(mib.begin(), mib.end(), [&](const auto &e) { return e.first == oid; });
                if (it != mib.end()) {
                    reply.VarBinds.push_back(it->second);
                } else if (Version == 1) {
                    // SNMPv1 has no per-object exception: one unknown OID fails the Get for all
                    // the others.
                    reply.ErrorStatus = kSnmpNoSuchName;
                    return reply;
                } else {
                    // The reply itself stays free of error; only this object is marked, so the
                    // caller has to look at the type of each value.
                    reply.VarBinds.push_back({oid, kAsnNoSuchInstance, {}});
                }
            }
            return reply;
        }
        // GetNext is handled as a GetBulk of one repetition, so both share the loop below.
        const int reps = Type == TSnmpRequestType::GetBulk ? MaxRepetitions : 1;
        // One position per requested column. Each repetition moves all of them on by one object,
        // so the reply interleaves the columns: ifDescr.1, ifOperStatus.1, ifDescr.2,
        // ifOperStatus.2.
        QStringList cursor = OIDs;
        for (int r = 0; r < reps; ++r) {
            for (QString &oid : cursor) {
                // The list is sorted, so the first OID greater than the cursor is its successor.
                // The cursor need not exist itself: the bare ifDescr column leads to ifDescr.1,
                // and ifDescr.7 leads on into the next column.
                auto it = std::find_if(mib.begin(), mib.end(),
                                       [&](const auto &e) { return SnmpCompareOID(e.first, oid) > 0; });
                if (it == mib.end()) {
                    if (Version == 1) {
                        reply.ErrorStatus = kSnmpNoSuchName;
                        reply.VarBinds.clear();
                        return reply;
                    }
                    // The cursor stays where it is, so the remaining repetitions give this same
                    // marker again for the column.
                    reply.VarBinds.push_back({oid, kAsnEndOfMibView, {}});
                } else {
                    reply.VarBinds.push_back(it->second);
                    oid = it->first;
                }
            }
        }
        return reply;
    }

    // The objects in OID order.
    std::vector<std::pair<QString, TSnmpVarBind>> Build() const
    {
        std::vector<std::pair<QString, TSnmpVarBind>> mib;
        auto add = [&](const QString &oid, uint8_t type, const QString &value) {
            mib.push_back({oid, {oid, type, value}});
        };
        // An object on either side of the table: this one sorts before it, and the 1.3.6.1.2.1.4
        // object added last sorts after it, so a walk that runs off the table meets foreign
        // objects before the end of the MIB.
        add(QStringLiteral("1.3.6.1.2.1.1.5.0"), kAsnOctetString, QStringLiteral("gw"));
        for (const Row &r : Rows) {
            const QString idx = QStringLiteral(".") + QString::number(r.Index);
            add(QString::fromLatin1(snmp_oid::IfDescr) + idx, kAsnOctetString, r.Descr);
            add(QString::fromLatin1(snmp_oid::IfOperStatus) + idx, kAsnInteger, QString::number(r.OperStatus));
            add(QString::fromLatin1(snmp_oid::IfInOctets) + idx, kAsnCounter32, QString::number(r.InOctets));
            add(QString::fromLatin1(snmp_oid::IfInUcastPkts) + idx, kAsnCounter32, QString::number(r.InPkts));
            add(QString::fromLatin1(snmp_oid::IfOutOctets) + idx, kAsnCounter32, QString::number(r.OutOctets));
            add(QString::fromLatin1(snmp_oid::IfOutUcastPkts) + idx, kAsnCounter32, QString::number(r.OutPkts));
            // Column 20 (ifOutErrors) shares the text prefix of column 2.
            add(QStringLiteral("1.3.6.1.2.1.2.2.1.20") + idx, kAsnCounter32, QStringLiteral("0"));
        }
        add(QStringLiteral("1.3.6.1.2.1.4.1.0"), kAsnInteger, QStringLiteral("1"));
        for (const auto &[oid, vb] : Extra)
            mib.push_back({oid, vb});
        // Rows are added one at a time, but a walk goes column by column; sorting by OID
        // components gives that order and puts index 15 after 7. Send relies on it to find
        // successors.
        std::sort(mib.begin(), mib.end(), [](const auto &a, const auto &b) { return SnmpCompareOID(a.first, b.first) < 0; });
        return mib;
    }
};

// A query record joined to a fake agent. Agent and Info.Session share the object, so a test can
// script the agent and read its requests while the engine uses it.
struct Fixture
{
    TCommInfo Info;
    std::shared_ptr<FakeAgent> Agent = std::make_shared<FakeAgent>();

    explicit Fixture(int version)
    {
        Info.Version = version;
        // Versions 2 and 3 get the same agent behaviour; only the record the engine sees differs.
        Agent->Version = version == 1 ? 1 : 2;
        Info.Session = Agent;
        // Every counter of a row has its own value, so swapped columns or rows show up: eth5 has
        // 5000 and 10000 octets, 50 and 100 packets. Row i sits at Rows[i - 1], and eth3 alone is
        // down.
        for (int i = 1; i <= 7; ++i)
            Agent->Rows.push_back({i, QStringLiteral("eth%1").arg(i), i == 3 ? 2 : 1, 1000u * i, 2000u * i, 10u * i, 20u * i});
    }
};

// A proper response that carries an error status and no values, unlike a missing reply, where
// Answered stays false.
TSnmpReply ErrorReply(int32_t status)
{
    TSnmpReply r;
    r.Answered = r.IsResponse = true;
    r.ErrorStatus = status;
    return r;
}

} // namespace

TEST(Snmp, WalkListsUpInterfacesWithGetNextForV1AndGetBulkOtherwise)
{
    for (int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        Fixture f(version);
        QStringList names;
        ASSERT_TRUE(SnmpGetInterfaces(f.Info, names));
        EXPECT_EQ(names, (QStringList{"eth1", "eth2", "eth4", "eth5", "eth6", "eth7"})); // eth3 is down
        const Request &first = f.Agent->Requests.front();
        EXPECT_EQ(first.OIDs, (QStringList{snmp_oid::IfDescr, snmp_oid::IfOperStatus}));
        if (version == 1) {
            EXPECT_EQ(first.Type, TSnmpRequestType::GetNext);
            EXPECT_EQ(first.MaxRepetitions, 0);
            EXPECT_EQ(f.Agent->Requests.size(), 8u); // one row per request, then one beyond the table
        } else {
            EXPECT_EQ(first.Type, TSnmpRequestType::GetBulk);
            EXPECT_EQ(first.MaxRepetitions, 50);
            // The 7 rows fit into 50 repetitions, and the same reply runs on into other columns,
            // which already tells the walk that the table has ended.
            EXPECT_EQ(f.Agent->Requests.size(), 1u);
        }
        // The request ID rises by one per request: 8 after the SNMPv1 walk, 1 after the GetBulk
        // one.
        EXPECT_EQ(f.Info.RequestID, int32_t(f.Agent->Requests.size()));
    }
}

TEST(Snmp, WalkContinuesFromTheLastPairAndStopsWhenItDoesNotAdvance)
{
    Fixture f(2);
    // Three rows per reply split the table into 1 to 3, 4 to 6, and 7 with what lies beyond it,
    // hence at least three requests.
    f.Info.MaxRepetitions = 3;
    QStringList names;
    ASSERT_TRUE(SnmpGetInterfaces(f.Info, names));
    EXPECT_EQ(names.size(), 6);
    ASSERT_GE(f.Agent->Requests.size(), 3u);
    EXPECT_EQ(f.Agent->Requests[1].OIDs, (QStringList{QString(snmp_oid::IfDescr) + ".3", QString(snmp_oid::IfOperStatus) + ".3"}));

    // An agent that keeps answering with the same row must not hold the walk.
    Fixture stuck(2);
    stuck.Agent->Script = [](const Request &) {
        TSnmpReply r;
        r.Answered = r.IsResponse = true;
        r.VarBinds = {{QString(snmp_oid::IfDescr) + ".1", kAsnOctetString, "eth1"},
                      {QString(snmp_oid::IfOperStatus) + ".1", kAsnInteger, "1"}};
        return r;
    };
    ASSERT_TRUE(SnmpGetInterfaces(stuck.Info, names));
    // names still held the six interfaces of the first walk, so this also shows that a query
    // replaces the list. The repeated row is not added twice.
    EXPECT_EQ(names, QStringList{"eth1"});
    // The second request is needed to notice that the reply did not move past ifDescr.1.
    EXPECT_EQ(stuck.Agent->Requests.size(), 2u);
}

TEST(Snmp, CountersAreFoundByWalkThenReadWithOneGetOfTheCachedRow)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Fixture f(version);
        uint32_t in = 0, out = 0, inP = 0, outP = 0;
        ASSERT_TRUE(SnmpGetInterfaceCounters(f.Info, "eth5", in, out, inP, outP));
        EXPECT_EQ(in, 5000u);
        EXPECT_EQ(out, 10000u);
        EXPECT_EQ(inP, 50u);
        EXPECT_EQ(outP, 100u);
        EXPECT_TRUE(f.Info.RowCached);
        // The cache holds five OIDs, the ifDescr of the row first and then its four counters.
        // Having the name in the same Get lets a later call check that the index still belongs to
        // the interface.
        EXPECT_EQ(f.Info.RowOIDs[0], QString(snmp_oid::IfDescr) + ".5");
        EXPECT_EQ(f.Info.RowOIDs[4], QString(snmp_oid::IfOutUcastPkts) + ".5");

        f.Agent->Requests.clear();
        // A changed value proves that the second call reads the agent again: what is cached is the
        // row's OIDs, not its counters.
        f.Agent->Rows[4].InOctets = 7777;
        ASSERT_TRUE(SnmpGetInterfaceCounters(f.Info, "eth5", in, out, inP, outP));
        EXPECT_EQ(in, 7777u);
        ASSERT_EQ(f.Agent->Requests.size(), 1u);
        EXPECT_EQ(f.Agent->Requests[0].Type, TSnmpRequestType::Get);
        EXPECT_EQ(f.Agent->Requests[0].OIDs, QStringList(f.Info.RowOIDs.begin(), f.Info.RowOIDs.end()));

        // The router renumbers: eth5 moves to index 15, index 5 is gone. The
        // cached Get fails (noSuchName for SNMPv1, noSuchInstance otherwise)
        // and drops the cache; the next call walks and finds the new row.
        f.Agent->Rows[4].Index = 15;
        EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "eth5", in, out, inP, outP));
        EXPECT_FALSE(f.Info.RowCached);
        ASSERT_TRUE(SnmpGetInterfaceCounters(f.Info, "eth5", in, out, inP, outP));
        EXPECT_EQ(f.Info.RowOIDs[0], QString(snmp_oid::IfDescr) + ".15");

        // Index 15 now names another interface: false, and the walk follows.
        f.Agent->Rows[4].Descr = "ppp0";
        // eth6 takes index 15 and the former eth5 row goes to 16 as ppp0. The cached Get now
        // succeeds in full, so only the ifDescr value can reveal that the row is the wrong one.
        f.Agent->Rows[5].Index = 15;
        f.Agent->Rows[4].Index = 16;
        f.Agent->Rows[5].Descr = "eth6";
        EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "eth5", in, out, inP, outP));
        EXPECT_FALSE(f.Info.RowCached);
        EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "eth5", in, out, inP, outP)); // no eth5 any more
        // After a walk without a match the entry is the bare column OID again, with no row index
        // left from the old interface.
        EXPECT_EQ(f.Info.RowOIDs[0], QString(snmp_oid::IfDescr));
    }
}

// The interface list leaves out interfaces that are down, but counters can be read for them. Names
// differing in case, mere prefixes and the empty name find nothing and cache nothing.
TEST(Snmp, CountersMatchTheNameExactlyAndReadInterfacesThatAreDown)
{
    Fixture f(2);
    uint32_t in = 0, out = 0, inP = 0, outP = 0;
    EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "ETH5", in, out, inP, outP));
    EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "eth", in, out, inP, outP));
    EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "", in, out, inP, outP));
    EXPECT_FALSE(f.Info.RowCached);
    ASSERT_TRUE(SnmpGetInterfaceCounters(f.Info, "eth3", in, out, inP, outP)); // ifOperStatus down
    EXPECT_EQ(in, 3000u);
}

TEST(Snmp, NoReplyLeavesTheCacheAndCountersAlone)
{
    Fixture f(2);
    uint32_t in = 1, out = 2, inP = 3, outP = 4;
    ASSERT_TRUE(SnmpGetInterfaceCounters(f.Info, "eth2", in, out, inP, outP));
    const auto cached = f.Info.RowOIDs;
    // Answered stays false here, which separates silence from an error reply: silence says nothing
    // about the row, so the cache is kept, whereas a failed cached Get that was answered drops it.
    f.Agent->Script = [](const Request &) {
        TSnmpReply r;
        r.Error = "No reply from 10.0.0.1";
        return r;
    };
    in = out = inP = outP = 99;
    QString error;
    EXPECT_FALSE(SnmpGetInterfaceCounters(f.Info, "eth2", in, out, inP, outP, &error));
    EXPECT_EQ(error, "No reply from 10.0.0.1");
    EXPECT_EQ(in, 99u);
    EXPECT_TRUE(f.Info.RowCached);
    EXPECT_EQ(f.Info.RowOIDs, cached);
    QStringList names{"stale"};
    EXPECT_FALSE(SnmpGetInterfaces(f.Info, names));
    // The list is emptied even when the query fails, so a caller never sees stale names.
    EXPECT_TRUE(names.isEmpty());
}

TEST(Snmp, TooBigBacksOffByTenUntilGetNext)
{
    // Every request too big: 50, 40, 30, 20, 10 as GetBulk, then a GetNext.
    for (int32_t status : {kSnmpTooBig, kSnmpGenErr}) {
        Fixture f(2);
        f.Agent->Script = [status](const Request &) { return ErrorReply(status); };
        QStringList names;
        EXPECT_FALSE(SnmpGetInterfaces(f.Info, names));
        std::vector<int32_t> reps;
        for (const Request &r : f.Agent->Requests) {
            reps.push_back(r.MaxRepetitions);
            EXPECT_EQ(r.Type, r.MaxRepetitions ? TSnmpRequestType::GetBulk : TSnmpRequestType::GetNext);
        }
        // Each refusal lowers the size by 10 until 0, which means GetNext. A refusal of that one
        // too ends the query, after six requests in all.
        EXPECT_EQ(reps, (std::vector<int32_t>{50, 40, 30, 20, 10, 0}));
        EXPECT_EQ(f.Info.MaxRepetitions, 0);
    }

    // An agent that copes with 20 rows: the walk succeeds there, and the lowered
    // value stays in the record for the next query.
    Fixture f(3);
    // Refuses 50, 40 and 30 and passes 20 on to the table, where all seven rows fit into one
    // reply.
    f.Agent->Script = [](const Request &r) -> std::optional<TSnmpReply> {
        if (r.Type == TSnmpRequestType::GetBulk && r.MaxRepetitions > 20)
            return ErrorReply(kSnmpTooBig);
        return std::nullopt;
    };
    uint32_t in = 0, out = 0, inP = 0, outP = 0;
    ASSERT_TRUE(SnmpGetInterfaceCounters(f.Info, "eth7", in, out, inP, outP));
    EXPECT_EQ(f.Info.MaxRepetitions, 20);
    f.Agent->Requests.clear();
    QStringList names;
    ASSERT_TRUE(SnmpGetInterfaces(f.Info, names));
    // The next query starts at 20 at once instead of repeating the three refused sizes.
    EXPECT_EQ(f.Agent->Requests.front().MaxRepetitions, 20);
}

TEST(Snmp, OtherErrorsEndTheQueryWithoutBackOff)
{
    struct Case
    {
        int Version;
        std::function<TSnmpReply()> Reply;
    };
    const Case cases[] = {
        {1, [] { return ErrorReply(kSnmpTooBig); }}, // SNMPv1 has no GetBulk to shrink
        {2, [] { return ErrorReply(kSnmpNoSuchName); }},
        {2, [] { return ErrorReply(16); }}, // authorizationError
        {2, [] {
             TSnmpReply r; // a reply of another PDU type (a Report)
             r.Answered = true;
             return r;
         }},
    };
    for (const Case &c : cases) {
        Fixture f(c.Version);
        f.Agent->Script = [&](const Request &) { return c.Reply(); };
        QStringList names;
        EXPECT_FALSE(SnmpGetInterfaces(f.Info, names));
        EXPECT_EQ(f.Agent->Requests.size(), 1u);
        // The size is untouched, so an error that a smaller request could not cure does not slow
        // down later queries.
        EXPECT_EQ(f.Info.MaxRepetitions, 50);
    }
}

TEST(Snmp, SystemInfoKeepsNonEmptyStringsInReplyOrder)
{
    Fixture f(2);
    // The checks inside are EXPECT because the lambda returns a value; ASSERT returns without one
    // and would not compile here.
    f.Agent->Script = [](const Request &r) -> std::optional<TSnmpReply> {
        EXPECT_EQ(r.Type, TSnmpRequestType::Get);
        EXPECT_EQ(r.OIDs, (QStringList{snmp_oid::SysName, snmp_oid::SysDescr, snmp_oid::SysContact, snmp_oid::SysLocation}));
        TSnmpReply reply;
        reply.Answered = reply.IsResponse = true;
        reply.VarBinds = {{r.OIDs[0], kAsnOctetString, "gw"},
                          {r.OIDs[1], kAsnOctetString, "Router OS 1.0"},
                          {r.OIDs[2], kAsnOctetString, ""},
                          {r.OIDs[3], kAsnNoSuchObject, ""}};
        return reply;
    };
    QStringList values{"old"};
    ASSERT_TRUE(SnmpGetSystemInfo(f.Info, values));
    // The empty contact and the missing location are left out without a placeholder, so a value's
    // position in the list does not tell which object it came from.
    EXPECT_EQ(values, (QStringList{"gw", "Router OS 1.0"}));
    f.Agent->Script = [](const Request &) { return ErrorReply(kSnmpGenErr); };
    EXPECT_FALSE(SnmpGetSystemInfo(f.Info, values));
    EXPECT_TRUE(values.isEmpty());
    // genErr makes a table walk shrink its request, but this is a plain Get with nothing to
    // shrink: two calls, two requests.
    EXPECT_EQ(f.Agent->Requests.size(), 2u); // sent once, no back-off
}

TEST(Snmp, IsConfiguredByVersionAndSecurityLevel)
{
    struct Case
    {
        int Version;
        const char *Community, *User, *Auth, *Priv;
        uint8_t Level;
        bool Expected;
    };
    // Versions 1 and 2 need a community. Version 3 needs a user name, plus the authentication
    // password from level 1 and the privacy password from level 2. Level 3 and version 4 are
    // refused even with every field filled.
    const Case cases[] = {
        {1, "public", "", "", "", 0, true},   {2, "", "", "", "", 0, false},
        {3, "", "u", "", "", 0, true},        {3, "", "", "", "", 0, false},
        {3, "", "u", "", "", 1, false},       {3, "", "u", "authpass", "", 1, true},
        {3, "", "u", "authpass", "", 2, false}, {3, "", "u", "authpass", "privpass", 2, true},
        {3, "", "u", "authpass", "privpass", 3, false}, {4, "public", "u", "a", "p", 0, false},
    };
    for (const Case &c : cases) {
        TCommInfo info;
        info.Version = c.Version;
        info.Community = c.Community;
        info.UserName = c.User;
        info.AuthPass = c.Auth;
        info.PrivPass = c.Priv;
        info.AuthPriv = c.Level;
        // The level is cast because a uint8_t would be printed as a character.
        EXPECT_EQ(SnmpIsConfigured(info), c.Expected) << c.Version << " level " << int(c.Level);
    }
    const TCommInfo fresh;
    EXPECT_EQ(fresh.MaxRepetitions, 50);
    EXPECT_EQ(fresh.Version, 1);
    EXPECT_EQ(fresh.Community, "public");
}

TEST(Snmp, OIDsCompareByComponents)
{
    EXPECT_TRUE(SnmpOIDInSubtree("1.3.6.1.2.1.2.2.1.2.7", snmp_oid::IfDescr));
    // As text, column 20 begins with column 2; compared by component, 20 is not 2. FakeAgent
    // serves such a column to put walks to the same test.
    EXPECT_FALSE(SnmpOIDInSubtree("1.3.6.1.2.1.2.2.1.20.7", snmp_oid::IfDescr));
    // A subtree does not include its own root.
    EXPECT_FALSE(SnmpOIDInSubtree(snmp_oid::IfDescr, snmp_oid::IfDescr));
    // Components compare as numbers: 9 comes before 10, although the text order is the reverse.
    EXPECT_LT(SnmpCompareOID("1.3.6.1.2.1.2.2.1.2.9", "1.3.6.1.2.1.2.2.1.2.10"), 0);
    // When one OID is the beginning of the other, the longer one comes later, which is what lets a
    // walk start from a bare column.
    EXPECT_GT(SnmpCompareOID("1.3.6.1.2.1.2.2.1.2.1", "1.3.6.1.2.1.2.2.1.2"), 0);
    EXPECT_EQ(SnmpCompareOID("1.3.6", "1.3.6"), 0);
}

TEST(Snmp, AgentAddressMustBeAHostNameOrIPv4Address)
{
    for (const char *good : {"192.168.1.1", "router", "gw.example.net", "my-router.lan"})
        EXPECT_TRUE(IsValidSnmpTarget(good)) << good;
    // Transport prefixes, ports, socket paths, IPv6 forms, a leading hyphen, spaces and incomplete
    // or out-of-range IPv4 addresses are all refused.
    for (const char *bad : {"", "tcp:10.0.0.1", "10.0.0.1:1161", "unix:/tmp/x", "/tmp/x", "[::1]", "::1",
                            "-router", "300.1.1.1", "10.0.0", "a b", "udp6:host"})
        EXPECT_FALSE(IsValidSnmpTarget(bad)) << bad;

    TCommInfo info;
    // The record has no fake agent, so the error seen must come from the address check; it quotes
    // the target unchanged.
    info.Target = "tcp:127.0.0.1:161";
    QStringList names;
    QString error;
    EXPECT_FALSE(SnmpGetInterfaces(info, names, &error));
    EXPECT_EQ(error, "Invalid agent address: tcp:127.0.0.1:161");
}
