#include "engine/Core.Snmp.h"

#include "engine/General.Cancel.h"
#include "engine/NetUtil.h"
#include "engine/General.OnDemand.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

namespace flowtally {

namespace {

constexpr const char *kColumns[5] = {snmp_oid::IfDescr, snmp_oid::IfInOctets, snmp_oid::IfOutOctets,
                                     snmp_oid::IfInUcastPkts, snmp_oid::IfOutUcastPkts};
constexpr uint16_t kAgentPort = 161;
constexpr int32_t kProbeTimeoutMs = 1000;
// An agent that keeps inventing rows cannot hold a walk for ever.
constexpr int kMaxWalkRequests = 4096;

// net-snmp keeps the USM user list and its transports in globals: sessions
// are opened and closed, and SNMPv3 requests sent, under this lock.
std::mutex &LibraryLock()
{
    static std::mutex lock;
    return lock;
}

// The library starts once, reading no configuration, persistent or MIB files
// and writing nothing (not to ~/.snmp either); its log goes nowhere.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
        netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
        // Paths that can never be directories: nothing is read or created.
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/dev/null");
        netsnmp_set_mib_directory("/dev/null");
        snmp_disable_log();
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
        init_snmp("flowtally");
    });
}

bool ParseOID(const QString &text, oid *out, size_t &len)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.isEmpty() || parts.size() > MAX_OID_LEN)
        return false;
    len = 0;
    for (const QString &p : parts) {
        bool ok = false;
        const qulonglong v = p.toULongLong(&ok);
        if (!ok || v > 0xFFFFFFFFull)
            return false;
        out[len++] = oid(v);
    }
    return true;
}

QString OIDToText(const oid *name, size_t len)
{
    QString text;
    for (size_t i = 0; i < len; ++i) {
        if (i)
            text += QLatin1Char('.');
        text += QString::number(qulonglong(name[i]));
    }
    return text;
}

TSnmpVarBind ConvertVarBind(const netsnmp_variable_list *vb)
{
    TSnmpVarBind out;
    out.OID = OIDToText(vb->name, vb->name_length);
    out.ValueType = vb->type;
    switch (vb->type) {
    case ASN_OCTET_STR:
        out.Value = QString::fromUtf8(reinterpret_cast<const char *>(vb->val.string), qsizetype(vb->val_len));
        break;
    case ASN_INTEGER:
        out.Value = QString::number(qlonglong(*vb->val.integer));
        break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        out.Value = QString::number(uint32_t(*vb->val.integer));
        break;
    case ASN_COUNTER64:
        out.Value = QString::number((quint64(vb->val.counter64->high) << 32) | vb->val.counter64->low);
        break;
    case ASN_OBJECT_ID:
        out.Value = OIDToText(vb->val.objid, vb->val_len / sizeof(oid));
        break;
    case ASN_IPADDRESS:
        if (vb->val_len == 4) {
            uint32_t addr;
            memcpy(&addr, vb->val.string, 4);
            out.Value = IPv4ToStr(addr);
        }
        break;
    default: // NULL and the exception values carry no value
        break;
    }
    return out;
}

QByteArray Bytes(const QString &text) { return text.toUtf8(); }

// One request's state while its reply is awaited (net-snmp's synchronous
// exchange, with a wait that a cancel of the calling thread ends). A
// cancelled request stays in its session until the session closes, which
// may still call back: its state is left to that call.
struct TExchange
{
    int RequestId = 0;
    bool Waiting = false;
    bool Abandoned = false;
    int Status = STAT_ERROR;
    netsnmp_pdu *Reply = nullptr;
};

int OnExchange(int Operation, netsnmp_session *Session, int RequestId, netsnmp_pdu *Pdu, void *Magic)
{
    auto *state = static_cast<TExchange *>(Magic);
    if (state->Abandoned) {
        if (state->Reply)
            snmp_free_pdu(state->Reply);
        delete state;
        return 1;
    }
    if (RequestId != state->RequestId && Pdu && Pdu->command != SNMP_MSG_REPORT)
        return 0;
    state->Waiting = false;
    switch (Operation) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        if (Pdu->command == SNMP_MSG_REPORT) {
            const int type = snmpv3_get_report_type(Pdu);
            // The library sends again by itself after this one.
            if (type == SNMPERR_NOT_IN_TIME_WINDOW)
                state->Waiting = true;
            state->Status = STAT_ERROR;
            Session->s_snmp_errno = type;
        } else if (Pdu->command == SNMP_MSG_RESPONSE) {
            if (state->Reply)
                snmp_free_pdu(state->Reply);
            state->Reply = snmp_clone_pdu(Pdu);
            state->Status = STAT_SUCCESS;
            Session->s_snmp_errno = SNMPERR_SUCCESS;
        } else {
            state->Status = STAT_ERROR;
            Session->s_snmp_errno = SNMPERR_PROTOCOL;
        }
        break;
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
        state->Status = STAT_TIMEOUT;
        Session->s_snmp_errno = SNMPERR_TIMEOUT;
        break;
    case NETSNMP_CALLBACK_OP_SEC_ERROR:
        state->Status = STAT_ERROR;
        Session->s_snmp_errno = SNMPERR_AUTHENTICATION_FAILURE;
        break;
    default:
        state->Status = STAT_ERROR;
        Session->s_snmp_errno = SNMPERR_ABORT;
        break;
    }
    return 1;
}

constexpr int kStatCancelled = -100;
// The wait for the reply failed (WaitError tells why).
constexpr int kStatWaitFailed = -101;

// Sends Pdu (which it frees) and waits for the reply as
// snmp_sess_synch_response does; a cancel of the calling thread's network
// waits ends the wait at once with kStatCancelled, a failure of the wait
// itself with kStatWaitFailed (its errno in WaitError); either way the
// session still holds the request: the caller drops it by closing the
// session.
int ExchangeCancellable(void *Handle, netsnmp_pdu *Pdu, netsnmp_pdu **Reply, int &WaitError)
{
    *Reply = nullptr;
    WaitError = 0;
    if (TransferCancelled()) {
        snmp_free_pdu(Pdu);
        return kStatCancelled;
    }
    auto *state = new TExchange;
    state->RequestId = snmp_sess_async_send(Handle, Pdu, OnExchange, state);
    if (state->RequestId == 0) {
        snmp_free_pdu(Pdu);
        delete state;
        return STAT_ERROR;
    }
    state->Waiting = true;
    int cancel[2];
    const int cancelCount = TransferCancelDescriptors(cancel);
    netsnmp_large_fd_set set;
    netsnmp_large_fd_set_init(&set, FD_SETSIZE);
    int result = STAT_ERROR;
    while (state->Waiting) {
        int count = 0;
        int block = 0;
        timeval timeout{};
        NETSNMP_LARGE_FD_ZERO(&set);
        snmp_sess_select_info2_flags(Handle, &count, &set, &timeout, &block, NETSNMP_SELECT_NOALARMS);
        std::vector<pollfd> fds;
        for (int fd = 0; fd < count; ++fd)
            if (NETSNMP_LARGE_FD_ISSET(fd, &set))
                fds.push_back({fd, POLLIN, 0});
        const size_t sockets = fds.size();
        for (int i = 0; i < cancelCount; ++i)
            fds.push_back({cancel[i], POLLIN, 0});
        int waitMs = block == 1 ? -1 : int(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
        // Without both descriptors a flag may change unseen: look again soon.
        if (cancelCount < (CurrentTransferCancel() ? 2 : 1) && (waitMs < 0 || waitMs > 50))
            waitMs = 50;
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), waitMs);
        if (TransferCancelled()) {
            result = kStatCancelled;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            WaitError = errno;
            result = kStatWaitFailed;
            break;
        }
        NETSNMP_LARGE_FD_ZERO(&set);
        bool readable = false;
        for (size_t i = 0; i < sockets; ++i)
            if (fds[i].revents) {
                NETSNMP_LARGE_FD_SET(fds[i].fd, &set);
                readable = true;
            }
        if (readable)
            snmp_sess_read2(Handle, &set);
        else if (ready == 0)
            snmp_sess_timeout(Handle);
        if (!state->Waiting)
            result = state->Status;
    }
    netsnmp_large_fd_set_cleanup(&set);
    if (state->Waiting) {
        // Still in the session (cancelled, or the wait failed).
        if (state->Reply) {
            snmp_free_pdu(state->Reply);
            state->Reply = nullptr;
        }
        state->Abandoned = true;
        return result;
    }
    *Reply = state->Reply;
    delete state;
    return result;
}

// A session of net-snmp's single-session API for one set of settings.
class TNetSnmpSession final : public TSnmpSession
{
public:
    explicit TNetSnmpSession(const TCommInfo &Info)
        : m_target(Info.Target), m_version(Info.Version), m_userName(Info.UserName), m_authPass(Info.AuthPass),
          m_privPass(Info.PrivPass), m_community(Info.Community), m_authPriv(Info.AuthPriv),
          m_authType(Info.AuthType), m_privType(Info.PrivType), m_timeoutMs(Info.TimeoutMs)
    {
    }

    ~TNetSnmpSession() override { CloseHandle(); }

    void CloseHandle()
    {
        if (!m_handle)
            return;
        std::lock_guard lib(LibraryLock());
        snmp_sess_close(m_handle);
        m_handle = nullptr;
    }

    bool Matches(const TCommInfo &Info) const override
    {
        return Info.Target == m_target && Info.Version == m_version && Info.UserName == m_userName
            && Info.AuthPass == m_authPass && Info.PrivPass == m_privPass && Info.Community == m_community
            && Info.AuthPriv == m_authPriv && Info.AuthType == m_authType && Info.PrivType == m_privType
            && Info.TimeoutMs == m_timeoutMs;
    }

    TSnmpReply Send(TSnmpRequestType Type, int32_t MaxRepetitions, const QStringList &OIDs) override
    {
        std::lock_guard lock(m_mutex);
        TSnmpReply reply;
        if (TransferCancelled()) {
            reply.Error = QStringLiteral("The request to %1 was cancelled").arg(m_target);
            return reply;
        }
        if (!m_handle && !Open(reply.Error))
            return reply;

        int command = SNMP_MSG_GET;
        if (Type == TSnmpRequestType::GetNext)
            command = SNMP_MSG_GETNEXT;
        else if (Type == TSnmpRequestType::GetBulk)
            command = SNMP_MSG_GETBULK;
        netsnmp_pdu *pdu = snmp_pdu_create(command);
        if (Type == TSnmpRequestType::GetBulk) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = MaxRepetitions;
        }
        for (const QString &text : OIDs) {
            oid name[MAX_OID_LEN];
            size_t len = 0;
            if (!ParseOID(text, name, len)) {
                snmp_free_pdu(pdu);
                reply.Error = QStringLiteral("Invalid OID %1").arg(text);
                return reply;
            }
            snmp_add_null_var(pdu, name, len);
        }

        netsnmp_pdu *response = nullptr;
        int status;
        int waitError = 0;
        if (m_version == 3) {
            std::lock_guard lib(LibraryLock());
            InstallUser();
            status = ExchangeCancellable(m_handle, pdu, &response, waitError);
        } else {
            status = ExchangeCancellable(m_handle, pdu, &response, waitError);
        }
        if (status == kStatCancelled || status == kStatWaitFailed) {
            // The request still waits in the session: it goes with it, and
            // the next request opens a new one.
            CloseHandle();
            reply.Error = status == kStatCancelled
                              ? QStringLiteral("The request to %1 was cancelled").arg(m_target)
                              : QStringLiteral("Waiting for the reply from %1 failed: %2")
                                    .arg(m_target, QString::fromLocal8Bit(std::strerror(waitError)));
            return reply;
        }
        if (status == STAT_SUCCESS && response) {
            reply.Answered = true;
            reply.IsResponse = response->command == SNMP_MSG_RESPONSE;
            reply.ErrorStatus = int32_t(response->errstat);
            for (netsnmp_variable_list *vb = response->variables; vb; vb = vb->next_variable)
                reply.VarBinds.push_back(ConvertVarBind(vb));
            if (!reply.IsResponse)
                reply.Error = QStringLiteral("The agent sent an unexpected reply");
            else if (reply.ErrorStatus != 0)
                reply.Error = QStringLiteral("The agent answered with an error: %1")
                                  .arg(QString::fromUtf8(snmp_errstring(int(response->errstat))));
        } else if (status == STAT_TIMEOUT) {
            reply.Error = QStringLiteral("No reply from %1").arg(m_target);
        } else {
            reply.Error = SessionError();
        }
        if (response)
            snmp_free_pdu(response);
        return reply;
    }

private:
    QString SessionError() const
    {
        int liberr = 0, syserr = 0;
        char *text = nullptr;
        snmp_sess_error(m_handle, &liberr, &syserr, &text);
        QString result = text ? QString::fromUtf8(text) : QStringLiteral("SNMP error");
        free(text);
        return result;
    }

    // The library keeps one USM user per engine and user name for the whole
    // process, made by the first session of that name: another session of
    // the name (a changed password, a second record) would send with the
    // first one's keys. Before each request the user holds this session's.
    void InstallUser()
    {
        netsnmp_session *s = snmp_sess_session(m_handle);
        if (!s || !s->securityEngineIDLen || !s->securityName)
            return;
        auto same = [](const u_char *a, size_t aLen, const u_char *b, size_t bLen) {
            return aLen == bLen && (aLen == 0 || memcmp(a, b, aLen) == 0);
        };
        auto sameProto = [](const oid *a, size_t aLen, const oid *b, size_t bLen) {
            return (!a && !b) || (a && b && snmp_oid_compare(a, aLen, b, bLen) == 0);
        };
        usmUser *user = usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName);
        if (user && same(user->authKeyKu, user->authKeyKuLen, s->securityAuthKey, s->securityAuthKeyLen)
            && same(user->privKeyKu, user->privKeyKuLen, s->securityPrivKey, s->securityPrivKeyLen)
            && sameProto(user->authProtocol, user->authProtocolLen, s->securityAuthProto, s->securityAuthProtoLen)
            && sameProto(user->privProtocol, user->privProtocolLen, s->securityPrivProto, s->securityPrivProtoLen))
            return;
        if (user) {
            usm_remove_user(user);
            usm_free_user(user);
        }
        s->flags &= ~SNMP_FLAGS_USER_CREATED; // the library creates a session's user only once
        usm_create_user_from_session(s);
    }

    // Opening a session authenticates with the USM user of its name that the
    // library already holds, if any; that user may carry another session's keys.
    static void ForgetUsers(const QByteArray &name)
    {
        for (usmUser *user = usm_get_userList(); user;) {
            usmUser *next = user->next;
            if (user->name && name == user->name) {
                usm_remove_user(user);
                usm_free_user(user);
            }
            user = next;
        }
    }

    bool Open(QString &error)
    {
        InitLibrary();
        if (!IsValidSnmpTarget(m_target)) {
            error = QStringLiteral("Invalid agent address: %1").arg(m_target);
            return false;
        }
        // Always UDP over IPv4 to the agent port: the text cannot pick
        // another transport, port or a local socket.
        const QByteArray peer = "udp:" + m_target.trimmed().toLatin1() + ":" + QByteArray::number(kAgentPort);
        const QByteArray community = Bytes(m_community);
        const QByteArray user = Bytes(m_userName);
        QByteArray authPass = Bytes(m_authPass);
        QByteArray privPass = Bytes(m_privPass);

        netsnmp_session s;
        snmp_sess_init(&s);
        s.peername = const_cast<char *>(peer.constData());
        // For SNMPv3 the opening discovers the agent's engine with a
        // request that nothing can cancel: it waits a second at most.
        s.timeout = long(std::clamp(m_timeoutMs, 1, m_version == 3 ? kProbeTimeoutMs : INT32_MAX)) * 1000;
        s.retries = 0;
        s.version = m_version == 2 ? SNMP_VERSION_2c : m_version == 3 ? SNMP_VERSION_3 : SNMP_VERSION_1;
        if (m_version == 3) {
            s.securityName = const_cast<char *>(user.constData());
            s.securityNameLen = size_t(user.size());
            s.securityLevel = m_authPriv == 1   ? SNMP_SEC_LEVEL_AUTHNOPRIV
                            : m_authPriv == 2 ? SNMP_SEC_LEVEL_AUTHPRIV
                                              : SNMP_SEC_LEVEL_NOAUTH;
            struct TProto
            {
                oid *Oid;
                size_t Len;
            };
            // By AuthType and PrivType; a number outside the table takes the first.
            // The protocols' identifiers are the library's own tables, found
            // in it by name: it is opened at its first use.
#define FLOWTALLY_SNMP_PROTOCOL(Name) {static_cast<oid *>(SnmpLibrary().Symbol(#Name)), OID_LENGTH(Name)}
            const TProto auth[] = {FLOWTALLY_SNMP_PROTOCOL(usmHMACMD5AuthProtocol),
                                   FLOWTALLY_SNMP_PROTOCOL(usmHMACSHA1AuthProtocol),
                                   FLOWTALLY_SNMP_PROTOCOL(usmHMAC192SHA256AuthProtocol)};
            const TProto priv[] = {FLOWTALLY_SNMP_PROTOCOL(usmDESPrivProtocol),
                                   {nullptr, 0}, // 3DES: not in this library
                                   FLOWTALLY_SNMP_PROTOCOL(usmAESPrivProtocol),
                                   FLOWTALLY_SNMP_PROTOCOL(usmAES192PrivProtocol),
                                   FLOWTALLY_SNMP_PROTOCOL(usmAES256PrivProtocol)};
#undef FLOWTALLY_SNMP_PROTOCOL
            const TProto &a = auth[m_authType < 3 ? m_authType : 0];
            const TProto &p = priv[m_privType < 5 ? m_privType : 0];
            // Ku from a password, hashed with the authentication protocol.
            auto makeKey = [&](const QByteArray &pass, u_char *key, size_t *keyLen) {
                return generate_Ku(a.Oid, u_int(a.Len), reinterpret_cast<const u_char *>(pass.constData()),
                                   size_t(pass.size()), key, keyLen)
                    == SNMPERR_SUCCESS;
            };
            if (s.securityLevel != SNMP_SEC_LEVEL_NOAUTH) {
                s.securityAuthProto = a.Oid;
                s.securityAuthProtoLen = a.Len;
                s.securityAuthKeyLen = USM_AUTH_KU_LEN;
                if (!makeKey(authPass, s.securityAuthKey, &s.securityAuthKeyLen)) {
                    error = QStringLiteral("The authentication password cannot be used (at least 8 characters)");
                    return false;
                }
            }
            if (s.securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
                if (!p.Oid) {
                    error = QStringLiteral("3DES privacy is not supported; choose AES or DES");
                    return false;
                }
                s.securityPrivProto = p.Oid;
                s.securityPrivProtoLen = p.Len;
                s.securityPrivKeyLen = USM_PRIV_KU_LEN;
                if (!makeKey(privPass, s.securityPrivKey, &s.securityPrivKeyLen)) {
                    error = QStringLiteral("The privacy password cannot be used (at least 8 characters)");
                    return false;
                }
            }
        } else {
            s.community = reinterpret_cast<u_char *>(const_cast<char *>(community.constData()));
            s.community_len = size_t(community.size());
        }

        std::lock_guard lib(LibraryLock());
        if (m_version == 3)
            ForgetUsers(user);
        // For SNMPv3 this also discovers the agent's engine, once per session.
        m_handle = snmp_sess_open(&s);
        authPass.fill('\0');
        privPass.fill('\0');
        if (m_handle) {
            if (netsnmp_session *opened = snmp_sess_session(m_handle))
                opened->timeout = long(std::max(1, m_timeoutMs)) * 1000;
        }
        if (!m_handle) {
            if (s.s_snmp_errno == SNMPERR_TIMEOUT || s.s_snmp_errno == SNMPERR_BAD_SENDTO
                || s.s_snmp_errno == 0)
                error = QStringLiteral("No reply from %1").arg(m_target);
            else
                error = QString::fromUtf8(snmp_api_errstring(s.s_snmp_errno));
            return false;
        }
        return true;
    }

    const QString m_target;
    const int32_t m_version;
    const QString m_userName;
    const QString m_authPass;
    const QString m_privPass;
    const QString m_community;
    const uint8_t m_authPriv;
    const uint8_t m_authType;
    const uint8_t m_privType;
    const int32_t m_timeoutMs;

    std::mutex m_mutex;
    void *m_handle = nullptr;
};

// A value read as a number; 0 when it is none.
uint32_t ReadUInt32(const QString &text)
{
    bool ok = false;
    const uint v = text.toUInt(&ok);
    return ok ? v : 0;
}

int32_t ReadInt32(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? v : 0;
}

bool IsException(const TSnmpVarBind &vb)
{
    return vb.ValueType == kAsnNoSuchObject || vb.ValueType == kAsnNoSuchInstance
        || vb.ValueType == kAsnEndOfMibView;
}

// Sends a walk step (or the cached Get) and backs off a GetBulk that the
// agent finds too big: max-repetitions goes down by 10 (GetNext at 0) and the
// same request goes again. The lowered value stays in the record.
TSnmpReply SendWithBackOff(TSnmpSender &sender, bool get, const QStringList &oids)
{
    for (;;) {
        const TSnmpRequestType type = get                       ? TSnmpRequestType::Get
                                    : sender.MaxRepetitions >= 1 ? TSnmpRequestType::GetBulk
                                                                 : TSnmpRequestType::GetNext;
        TSnmpReply reply = sender.Send(type, oids);
        if (reply.Good())
            return reply;
        const bool tooBig = reply.Answered && reply.IsResponse
                         && (reply.ErrorStatus == kSnmpTooBig || reply.ErrorStatus == kSnmpGenErr);
        if (type != TSnmpRequestType::GetBulk || !tooBig || sender.Info.MaxRepetitions < 10)
            return reply;
        sender.Info.MaxRepetitions -= 10;
        sender.MaxRepetitions = sender.Info.MaxRepetitions;
    }
}

void SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The next request continues from the last OIDs of a reply; a reply that does
// not move past the request would repeat it for ever.
bool Advances(const QStringList &next, const QStringList &previous)
{
    for (qsizetype i = 0; i < next.size(); ++i) {
        if (SnmpCompareOID(next[i], previous[i]) <= 0)
            return false;
    }
    return true;
}

void DropRowCache(TCommInfo &info)
{
    for (int i = 0; i < 5; ++i)
        info.RowOIDs[size_t(i)] = QString::fromLatin1(kColumns[i]);
    info.RowCached = false;
}

// The table holds no row for the WAN interface (any more): the next call walks.
bool RowNotFound(TCommInfo &info, const QString &wanIfName, QString *error)
{
    DropRowCache(info);
    SetError(error, QStringLiteral("No interface named %1").arg(wanIfName));
    return false;
}

} // namespace

TSnmpSession::~TSnmpSession() = default;

TSnmpSender::TSnmpSender(TCommInfo &info)
    : Info(info)
{
    if (!Info.Session || !Info.Session->Matches(Info))
        Info.Session = std::make_shared<TNetSnmpSession>(Info);
    m_session = Info.Session;
    if (Info.Version == 2 || Info.Version == 3)
        MaxRepetitions = Info.MaxRepetitions;
}

TSnmpReply TSnmpSender::Send(TSnmpRequestType Type, const QStringList &OIDs)
{
    std::atomic_ref<int32_t>(Info.RequestID).fetch_add(1);
    return m_session->Send(Type, MaxRepetitions, OIDs);
}

std::unique_ptr<TSnmpSender> SnmpCreateSender(TCommInfo &Info) { return std::make_unique<TSnmpSender>(Info); }

bool SnmpGetInterfaces(TCommInfo &Info, QStringList &Names, QString *Error)
{
    Names.clear();
    const QString descrColumn = QString::fromLatin1(snmp_oid::IfDescr);
    const QString statusColumn = QString::fromLatin1(snmp_oid::IfOperStatus);
    auto sender = SnmpCreateSender(Info);
    QStringList oids{descrColumn, statusColumn};
    for (int step = 0; step < kMaxWalkRequests; ++step) {
        const TSnmpReply reply = SendWithBackOff(*sender, false, oids);
        if (!reply.Good()) {
            // An SNMPv1 agent ends its MIB view with noSuchName.
            if (reply.Answered && reply.IsResponse && reply.ErrorStatus == kSnmpNoSuchName && !Names.isEmpty())
                return true;
            SetError(Error, reply.Error);
            return false;
        }
        const size_t pairs = reply.VarBinds.size() / 2;
        if (pairs == 0 || !Advances({reply.VarBinds[0].OID, reply.VarBinds[1].OID}, oids))
            return !Names.isEmpty();
        for (size_t i = 0; i < pairs; ++i) {
            const TSnmpVarBind &descr = reply.VarBinds[2 * i];
            const TSnmpVarBind &status = reply.VarBinds[2 * i + 1];
            if (!SnmpOIDInSubtree(descr.OID, descrColumn) || !SnmpOIDInSubtree(status.OID, statusColumn)
                || IsException(descr) || IsException(status))
                return !Names.isEmpty(); // the walk has left the table
            if (ReadInt32(status.Value) == 1)
                Names << descr.Value;
        }
        oids = QStringList{reply.VarBinds[2 * pairs - 2].OID, reply.VarBinds[2 * pairs - 1].OID};
    }
    return !Names.isEmpty();
}

bool SnmpGetInterfaceCounters(TCommInfo &Info, const QString &WanIfName, uint32_t &InOctets, uint32_t &OutOctets,
                              uint32_t &InUcastPkts, uint32_t &OutUcastPkts, QString *Error)
{
    auto sender = SnmpCreateSender(Info);
    for (int i = 0; i < 5; ++i) {
        if (Info.RowOIDs[size_t(i)].isEmpty())
            Info.RowOIDs[size_t(i)] = QString::fromLatin1(kColumns[i]);
    }
    QStringList oids(Info.RowOIDs.begin(), Info.RowOIDs.end());
    for (int step = 0; step < kMaxWalkRequests; ++step) {
        const TSnmpReply reply = SendWithBackOff(*sender, Info.RowCached, oids);
        if (!reply.Good()) {
            // The cached row has gone (SNMPv1 says noSuchName): walk again next time.
            if (Info.RowCached && reply.Answered && reply.IsResponse && reply.ErrorStatus == kSnmpNoSuchName)
                DropRowCache(Info);
            SetError(Error, reply.Error);
            return false;
        }
        const size_t groups = reply.VarBinds.size() / 5;
        if (groups == 0)
            return RowNotFound(Info, WanIfName, Error);
        if (!Info.RowCached) {
            QStringList first;
            for (int i = 0; i < 5; ++i)
                first << reply.VarBinds[size_t(i)].OID;
            if (!Advances(first, oids)) // the agent's view ends here
                return RowNotFound(Info, WanIfName, Error);
        }
        for (size_t g = 0; g < groups; ++g) {
            const TSnmpVarBind *row = &reply.VarBinds[5 * g];
            bool inTable = true;
            for (int i = 0; i < 5 && inTable; ++i)
                inTable = SnmpOIDInSubtree(row[i].OID, QString::fromLatin1(kColumns[i]));
            if (!inTable) // the walk has left the table
                return RowNotFound(Info, WanIfName, Error);
            if (!IsException(row[0]) && row[0].Value == WanIfName) {
                InOctets = ReadUInt32(row[1].Value);
                OutOctets = ReadUInt32(row[2].Value);
                InUcastPkts = ReadUInt32(row[3].Value);
                OutUcastPkts = ReadUInt32(row[4].Value);
                for (int i = 0; i < 5; ++i)
                    Info.RowOIDs[size_t(i)] = row[i].OID;
                Info.RowCached = true;
                return true;
            }
            if (Info.RowCached) // the cached row now names another interface (or is gone)
                return RowNotFound(Info, WanIfName, Error);
        }
        const TSnmpVarBind *last = &reply.VarBinds[5 * groups - 5];
        oids.clear();
        for (int i = 0; i < 5; ++i)
            oids << last[i].OID;
    }
    return RowNotFound(Info, WanIfName, Error);
}

bool SnmpGetSystemInfo(TCommInfo &Info, QStringList &Values, QString *Error)
{
    Values.clear();
    auto sender = SnmpCreateSender(Info);
    const TSnmpReply reply = sender->Send(
        TSnmpRequestType::Get, {QString::fromLatin1(snmp_oid::SysName), QString::fromLatin1(snmp_oid::SysDescr),
                                QString::fromLatin1(snmp_oid::SysContact), QString::fromLatin1(snmp_oid::SysLocation)});
    if (!reply.Good()) {
        SetError(Error, reply.Error);
        return false;
    }
    for (const TSnmpVarBind &vb : reply.VarBinds) {
        if (vb.ValueType == kAsnOctetString && !vb.Value.isEmpty())
            Values << vb.Value;
    }
    return true;
}

bool SnmpIsConfigured(const TCommInfo &Info)
{
    switch (Info.Version) {
    case 1:
    case 2:
        return !Info.Community.isEmpty();
    case 3:
        if (Info.UserName.isEmpty())
            return false;
        switch (Info.AuthPriv) {
        case 0:
            return true;
        case 1:
            return !Info.AuthPass.isEmpty();
        case 2:
            return !Info.AuthPass.isEmpty() && !Info.PrivPass.isEmpty();
        default:
            return false;
        }
    default:
        return false;
    }
}

bool IsValidSnmpTarget(const QString &Target)
{
    const QString host = Target.trimmed();
    if (host.isEmpty() || host.size() > 253)
        return false;
    uint32_t v4;
    if (StrToIPv4(host, v4) && IPv4ToStr(v4) == host)
        return true;
    // A DNS name: letters, digits and hyphens in dot-separated labels, with
    // at least one letter so that a malformed dotted quad is not taken.
    bool letter = false;
    for (const QString &label : host.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (QChar c : label) {
            const char16_t u = c.unicode();
            const bool alpha = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
            letter = letter || alpha;
            if (!alpha && !(u >= '0' && u <= '9') && u != '-')
                return false;
        }
    }
    return letter;
}

bool SnmpOIDInSubtree(const QString &Oid, const QString &Column)
{
    // Dotted decimal OIDs: a prefix ending at a dot is a prefix of components
    // ("…1.2." does not match "…1.20.5").
    return Oid.size() > Column.size() + 1 && Oid.startsWith(Column) && Oid[Column.size()] == QLatin1Char('.');
}

int SnmpCompareOID(const QString &A, const QString &B)
{
    const QStringList a = A.split(QLatin1Char('.'));
    const QStringList b = B.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < qMin(a.size(), b.size()); ++i) {
        const qulonglong x = a[i].toULongLong();
        const qulonglong y = b[i].toULongLong();
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

} // namespace flowtally
