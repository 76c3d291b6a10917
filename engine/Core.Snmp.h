#pragma once
// Reading a router over SNMP: the connection record TCommInfo and the plain
// routines that list the agent's interfaces, read the four IF-MIB counters of
// the WAN interface and read the system group. The exchange itself goes
// through a TSnmpSession (net-snmp's single-session API in the program, a
// scripted session in tests); one session is kept per record across queries,
// so SNMPv3 engine discovery happens once.
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace flowtally {

class TSnmpSession;

// Connection settings of one agent plus the working state of its queries.
// A value type: copies share the open session (which serialises its users).
struct TCommInfo
{
    int32_t MaxRepetitions = 50; // GetBulk max-repetitions; lowered by 10 on tooBig/genErr
    bool RowCached = false;      // RowOIDs hold the instance OIDs of the WAN row
    // ifDescr, ifInOctets, ifOutOctets, ifInUcastPkts, ifOutUcastPkts: the
    // column OIDs (walk) or the instance OIDs of one row (cached).
    std::array<QString, 5> RowOIDs;
    int32_t RequestID = 0; // counts the requests sent for this record
    QString Target;        // host name or IPv4 address of the agent
    int32_t Version = 1;   // 1 SNMPv1, 2 SNMPv2c, 3 SNMPv3
    QString UserName;
    QString AuthPass; // kept in memory only, never logged
    QString PrivPass; // kept in memory only, never logged
    QString Community = QStringLiteral("public");
    uint8_t AuthPriv = 0; // 0 noAuthNoPriv, 1 authNoPriv, 2 authPriv
    uint8_t AuthType = 0; // 0 MD5, 1 SHA1, 2 SHA256
    uint8_t PrivType = 0; // 0 DES, 1 3DES (not supported), 2 AES, 3 AES-192, 4 AES-256
    int32_t TimeoutMs = 1000; // how long one request waits for its reply

    // The agent session opened for these settings; reopened when they change.
    std::shared_ptr<TSnmpSession> Session;
};

// OIDs of the interface table and the system group.
namespace snmp_oid {
inline constexpr const char *IfDescr = "1.3.6.1.2.1.2.2.1.2";
inline constexpr const char *IfOperStatus = "1.3.6.1.2.1.2.2.1.8";
inline constexpr const char *IfInOctets = "1.3.6.1.2.1.2.2.1.10";
inline constexpr const char *IfOutOctets = "1.3.6.1.2.1.2.2.1.16";
inline constexpr const char *IfInUcastPkts = "1.3.6.1.2.1.2.2.1.11";
inline constexpr const char *IfOutUcastPkts = "1.3.6.1.2.1.2.2.1.17";
inline constexpr const char *SysName = "1.3.6.1.2.1.1.5.0";
inline constexpr const char *SysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr const char *SysContact = "1.3.6.1.2.1.1.4.0";
inline constexpr const char *SysLocation = "1.3.6.1.2.1.1.6.0";
} // namespace snmp_oid

enum class TSnmpRequestType { Get, GetNext, GetBulk };

// ASN.1 tags of the values a reply carries.
inline constexpr uint8_t kAsnInteger = 0x02;
inline constexpr uint8_t kAsnOctetString = 0x04;
inline constexpr uint8_t kAsnNull = 0x05;
inline constexpr uint8_t kAsnObjectId = 0x06;
inline constexpr uint8_t kAsnCounter32 = 0x41;
inline constexpr uint8_t kAsnNoSuchObject = 0x80;
inline constexpr uint8_t kAsnNoSuchInstance = 0x81;
inline constexpr uint8_t kAsnEndOfMibView = 0x82;

// Error statuses the queries look at.
inline constexpr int32_t kSnmpTooBig = 1;
inline constexpr int32_t kSnmpNoSuchName = 2;
inline constexpr int32_t kSnmpGenErr = 5;

// One variable binding of a reply; Value is the text form (decimal numbers,
// the octets of a string as UTF-8, dotted OIDs), empty for NULL and exceptions.
struct TSnmpVarBind
{
    QString OID;
    uint8_t ValueType = kAsnNull;
    QString Value;
};

struct TSnmpReply
{
    bool Answered = false;   // a reply arrived for the request
    bool IsResponse = false; // its PDU type is Response
    int32_t ErrorStatus = 0;
    std::vector<TSnmpVarBind> VarBinds;
    QString Error; // why there is no good reply (no passwords in it)

    bool Good() const { return Answered && IsResponse && ErrorStatus == 0; }
};

// One agent conversation. Send never raises; a failure is an unanswered reply.
class TSnmpSession
{
public:
    virtual ~TSnmpSession();
    // Whether this session was opened for the record's connection settings.
    virtual bool Matches(const TCommInfo &Info) const = 0;
    virtual TSnmpReply Send(TSnmpRequestType Type, int32_t MaxRepetitions, const QStringList &OIDs) = 0;
};

// The client of one query: the record's session plus the request's
// max-repetitions (Info.MaxRepetitions for SNMPv2c/v3, 0 for SNMPv1).
class TSnmpSender
{
public:
    explicit TSnmpSender(TCommInfo &Info);

    TCommInfo &Info;
    int32_t MaxRepetitions = 0;

    // Counts the request in Info.RequestID and sends it.
    TSnmpReply Send(TSnmpRequestType Type, const QStringList &OIDs);

private:
    std::shared_ptr<TSnmpSession> m_session;
};

// The client for the record: reuses Info.Session while it matches the
// settings, otherwise opens a net-snmp session (UDP port 161, time-out
// Info.TimeoutMs, no retries) and keeps it in the record. A cancel of the
// calling thread's network waits (General.Cancel.h) ends a request at once.
std::unique_ptr<TSnmpSender> SnmpCreateSender(TCommInfo &Info);

// The ifDescr of every interface whose ifOperStatus is up; true when any.
// Error, when given, receives why the query failed.
bool SnmpGetInterfaces(TCommInfo &Info, QStringList &Names, QString *Error = nullptr);
// The counters of the row whose ifDescr is exactly WanIfName; true when found.
bool SnmpGetInterfaceCounters(TCommInfo &Info, const QString &WanIfName, uint32_t &InOctets, uint32_t &OutOctets,
                              uint32_t &InUcastPkts, uint32_t &OutUcastPkts, QString *Error = nullptr);
// sysName, sysDescr, sysContact, sysLocation, leaving out empty strings; true
// when the agent answered without error.
bool SnmpGetSystemInfo(TCommInfo &Info, QStringList &Values, QString *Error = nullptr);
// Whether the record is complete enough to try a query.
bool SnmpIsConfigured(const TCommInfo &Info);

// A host name or IPv4 address that may be handed to the SNMP library as the
// agent address (no transport prefix, port, path or IPv6 literal).
bool IsValidSnmpTarget(const QString &Target);
// True when Oid lies strictly below Column, compared by components.
bool SnmpOIDInSubtree(const QString &Oid, const QString &Column);
// Order of two dotted OIDs by their components (-1, 0, 1).
int SnmpCompareOID(const QString &A, const QString &B);

} // namespace flowtally
