// The net-snmp functions the program calls, passed on to the library opened
// when the first SNMP source is asked.
#include "engine/General.OnDemand.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

using flowtally::SnmpLibrary;

extern "C" {

// KuLength works both ways: the size of Ku going in, the length of the key coming out.
int generate_Ku(const oid *HashType, u_int HashTypeLength, const u_char *Pass, size_t PassLength, u_char *Ku, size_t *KuLength)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), generate_Ku);
    return Real(HashType, HashTypeLength, Pass, PassLength, Ku, KuLength);
}

// Settings that steer the startup, such as whether configuration files are read, have to be stored
// through the netsnmp_ds_set functions before this call.
void init_snmp(const char *Type)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), init_snmp);
    Real(Type);
}

int netsnmp_ds_set_boolean(int Store, int Which, int Value)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_ds_set_boolean);
    return Real(Store, Which, Value);
}

int netsnmp_ds_set_int(int Store, int Which, int Value)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_ds_set_int);
    return Real(Store, Which, Value);
}

// The library keeps its own copy of Value.
int netsnmp_ds_set_string(int Store, int Which, const char *Value)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_ds_set_string);
    return Real(Store, Which, Value);
}

int netsnmp_large_fd_is_set(int Fd, netsnmp_large_fd_set *Set)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_large_fd_is_set);
    return Real(Fd, Set);
}

// Releases the memory that netsnmp_large_fd_set_init took, so each set needs one call of both.
void netsnmp_large_fd_set_cleanup(netsnmp_large_fd_set *Set)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_large_fd_set_cleanup);
    Real(Set);
}

// Size counts descriptors, not bytes. Such a set can hold numbers beyond the 1024 that a plain
// fd_set is limited to.
void netsnmp_large_fd_set_init(netsnmp_large_fd_set *Set, int Size)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_large_fd_set_init);
    Real(Set, Size);
}

void netsnmp_large_fd_setfd(int Fd, netsnmp_large_fd_set *Set)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_large_fd_setfd);
    Real(Fd, Set);
}

netsnmp_log_handler *netsnmp_register_loghandler(int Type, int Priority)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_register_loghandler);
    return Real(Type, Priority);
}

void netsnmp_set_mib_directory(const char *Folder)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), netsnmp_set_mib_directory);
    Real(Folder);
}

netsnmp_variable_list *snmp_add_null_var(netsnmp_pdu *Pdu, const oid *Name, size_t Length)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_add_null_var);
    return Real(Pdu, Name, Length);
}

// For the library's own negative SNMPERR codes; the error status inside an agent's answer goes to
// snmp_errstring instead.
const char *snmp_api_errstring(int Error)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_api_errstring);
    return Real(Error);
}

// A deep copy with its own variables, to be freed or sent separately from the original.
netsnmp_pdu *snmp_clone_pdu(netsnmp_pdu *Pdu)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_clone_pdu);
    return Real(Pdu);
}

void snmp_disable_log()
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_disable_log);
    Real();
}

// For the error status of a response, for example 2 for noSuchName.
const char *snmp_errstring(int Error)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_errstring);
    return Real(Error);
}

// Not for a PDU that was sent successfully, as the library frees that one itself.
void snmp_free_pdu(netsnmp_pdu *Pdu)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_free_pdu);
    Real(Pdu);
}

int snmp_oid_compare(const oid *A, size_t ALength, const oid *B, size_t BLength)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_oid_compare);
    return Real(A, ALength, B, BLength);
}

netsnmp_pdu *snmp_pdu_create(int Type)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_pdu_create);
    return Real(Type);
}

// Returns the request id, or 0 on failure. Ownership depends on it: after success the PDU belongs
// to the library, after 0 the caller still has to free it.
int snmp_sess_async_send(void *Session, netsnmp_pdu *Pdu, netsnmp_callback Callback, void *Data)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_async_send);
    return Real(Session, Pdu, Callback, Data);
}

// Pointers obtained from snmp_sess_session for this session are dead afterwards.
int snmp_sess_close(void *Session)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_close);
    return Real(Session);
}

// Text receives an allocated string that the caller must free.
void snmp_sess_error(void *Session, int *SystemError, int *SnmpError, char **Text)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_error);
    Real(Session, SystemError, SnmpError, Text);
}

// Fills in defaults, so it comes before the caller sets its own fields and before snmp_sess_open;
// called later it would wipe them.
void snmp_sess_init(netsnmp_session *Session)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_init);
    Real(Session);
}

// The result is an opaque handle, not a netsnmp_session, and null on failure. The other snmp_sess
// functions taking void * expect this handle.
void *snmp_sess_open(netsnmp_session *Session)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_open);
    return Real(Session);
}

// Reads only if the session's descriptor is marked in Set; callbacks of answered requests run
// inside this call.
int snmp_sess_read2(void *Session, netsnmp_large_fd_set *Set)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_read2);
    return Real(Session, Set);
}

// Adds the session's descriptor to Set and raises Count to the highest descriptor plus one.
// Timeout and Block are read as well as written, so set both before each round of waiting.
int snmp_sess_select_info2_flags(void *Session, int *Count, netsnmp_large_fd_set *Set, struct timeval *Timeout, int *Block, int Flags)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_select_info2_flags);
    return Real(Session, Count, Set, Timeout, Block, Flags);
}

// Points into the open session, so it must not be freed on its own.
netsnmp_session *snmp_sess_session(void *Session)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_session);
    return Real(Session);
}

// Handles requests whose time has run out, by sending them again or reporting the timeout to their
// callback. Call it when a wait ends without data, or lost answers would stay pending.
void snmp_sess_timeout(void *Session)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmp_sess_timeout);
    Real(Session);
}

int snmpv3_get_report_type(netsnmp_pdu *Pdu)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), snmpv3_get_report_type);
    return Real(Pdu);
}

int usm_create_user_from_session(netsnmp_session *Session)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), usm_create_user_from_session);
    return Real(Session);
}

// Frees the memory only; unlink the user with usm_remove_user first, or the list keeps a dangling
// pointer.
struct usmUser *usm_free_user(struct usmUser *User)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), usm_free_user);
    return Real(User);
}

// The user found stays in the library's list; null when there is none.
struct usmUser *usm_get_user(const u_char *EngineId, size_t EngineIdLength, const char *Name)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), usm_get_user);
    return Real(EngineId, EngineIdLength, Name);
}

struct usmUser *usm_get_userList()
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), usm_get_userList);
    return Real();
}

// Unlinks without freeing, which leaves the memory to usm_free_user.
struct usmUser *usm_remove_user(struct usmUser *User)
{
    FLOWTALLY_ON_DEMAND(SnmpLibrary(), usm_remove_user);
    return Real(User);
}

} // extern "C"
