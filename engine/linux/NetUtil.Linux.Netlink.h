#pragma once
// The netlink plumbing of the Linux network classes: one socket speaking
// rtnetlink, sock_diag or generic netlink, and the attributes of its
// answers. Used by the adapter, connection table and neighbour backends of
// engine/linux/NetUtil.Linux.
#include "engine/NetUtil.h"

#include <QString>

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

namespace flowtally {

constexpr size_t kNetlinkBufferSize = 32768;

using MessageHandler = std::function<void(const nlmsghdr *)>;

int RunHandler(const nlmsghdr *nlh, void *data);

// One netlink socket; requests are sent and answered one at a time. A
// request that fails closes the socket, so that what is left of its answer
// cannot be taken for the next one's; the next request opens it again.
//
// A socket may also be subscribed to multicast groups. The kernel's reports
// then arrive among the answers: they are not handed to the request's
// handler, only noted, and read by TakeReported. A socket that had to be
// opened again reports too, since changes may have passed unseen meanwhile.
class NetlinkSocket
{
public:
    explicit NetlinkSocket(int bus, unsigned groups = 0) : m_bus(bus), m_groups(groups) { Open(); }
    ~NetlinkSocket() { Close(); }
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;

    bool IsOpen() const { return m_socket != nullptr; }

    // Starts a request in the buffer: header with type and flags, sequence set.
    nlmsghdr *Begin(char *buffer, uint16_t type, uint16_t flags)
    {
        nlmsghdr *nlh = mnl_nlmsg_put_header(buffer);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = ++m_seq;
        return nlh;
    }

    // Sends the request and hands every answer message to the handler until
    // the dump ends or the acknowledgement arrives. False on any failure,
    // including a dump the kernel marks as interrupted by a change.
    bool Transact(nlmsghdr *nlh, const MessageHandler &handler)
    {
        if (!m_socket && !Open())
            return false;
        if (mnl_socket_sendto(m_socket, nlh, nlh->nlmsg_len) < 0)
            return Fail();
        if (m_groups)
            return ReadAnswer(nlh->nlmsg_seq, handler);
        const unsigned seq = nlh->nlmsg_seq;
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(m_socket, m_buffer, sizeof(m_buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail();
            const int r = mnl_cb_run(m_buffer, size_t(n), seq, m_portId, RunHandler,
                                     const_cast<MessageHandler *>(&handler));
            if (r == MNL_CB_ERROR)
                return Fail();
            if (r == MNL_CB_STOP)
                return true;
        }
    }

    // True when the kernel reported something since the last call (or
    // the socket is new, or broken). Reads only what earlier answers left.
    bool TakeReported()
    {
        const bool reported = m_reported || !m_socket;
        m_reported = false;
        return reported;
    }

    // Reads the reports waiting on a subscribed socket without asking
    // anything: for a reading that sends no request.
    void ReadReports()
    {
        if (!m_socket)
            return;
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(m_socket), m_buffer, sizeof(m_buffer), MSG_DONTWAIT | MSG_TRUNC);
            if (n > 0) {
                m_reported = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // Reports lost (ENOBUFS) or the socket broken: start afresh.
            Fail();
            return;
        }
    }

private:
    // The answer to request seq on a subscribed socket. The kernel sends
    // answers and reports in datagrams of their own; a message that is not
    // ours is a report.
    bool ReadAnswer(unsigned seq, const MessageHandler &handler)
    {
        for (;;) {
            const ssize_t n = recv(mnl_socket_get_fd(m_socket), m_buffer, sizeof(m_buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // ENOBUFS: reports, or even the answer, were dropped.
            if (n <= 0)
                return Fail();
            int left = int(n);
            for (auto *msg = reinterpret_cast<const nlmsghdr *>(m_buffer); mnl_nlmsg_ok(msg, left);
                 msg = mnl_nlmsg_next(msg, &left)) {
                if (msg->nlmsg_pid != m_portId || msg->nlmsg_seq != seq) {
                    m_reported = true;
                    continue;
                }
                if (msg->nlmsg_flags & NLM_F_DUMP_INTR)
                    return Fail(); // the kernel's tables changed while it answered
                switch (msg->nlmsg_type) {
                case NLMSG_NOOP:
                    continue;
                case NLMSG_DONE:
                    return true;
                case NLMSG_ERROR: {
                    if (mnl_nlmsg_get_payload_len(msg) < sizeof(nlmsgerr))
                        return Fail();
                    const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(msg));
                    if (e->error == 0)
                        return true; // an acknowledgement
                    errno = -e->error;
                    return Fail();
                }
                case NLMSG_OVERRUN:
                    return Fail();
                default:
                    handler(msg);
                    // A request for one object is answered by one message.
                    if (!(msg->nlmsg_flags & NLM_F_MULTI))
                        return true;
                }
            }
        }
    }

    bool Open()
    {
        m_socket = mnl_socket_open2(m_bus, SOCK_CLOEXEC);
        if (!m_socket)
            return false;
        if (mnl_socket_bind(m_socket, m_groups, MNL_SOCKET_AUTOPID) < 0) {
            Close();
            return false;
        }
        m_reported = true;
        // The kernel answers at once; a reply that never comes must not hang us.
        timeval timeout{2, 0};
        setsockopt(mnl_socket_get_fd(m_socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        m_portId = mnl_socket_get_portid(m_socket);
        return true;
    }
    void Close()
    {
        if (m_socket)
            mnl_socket_close(m_socket);
        m_socket = nullptr;
    }
    bool Fail()
    {
        Close();
        return false;
    }

    int m_bus;
    unsigned m_groups;
    bool m_reported = false;
    mnl_socket *m_socket = nullptr;
    unsigned m_portId = 0;
    unsigned m_seq = unsigned(time(nullptr));
    alignas(nlmsghdr) char m_buffer[kNetlinkBufferSize];
};

// The attributes of one message, by type (later duplicates win).
template <int Max>
struct Attributes
{
    const nlattr *Items[Max + 1] = {};

    Attributes(const nlmsghdr *nlh, size_t headerSize)
    {
        mnl_attr_parse(nlh, unsigned(headerSize), &Collect, this);
    }
    Attributes(const nlattr *nested)
    {
        mnl_attr_parse_nested(nested, &Collect, this);
    }
    const nlattr *operator[](int type) const { return type >= 0 && type <= Max ? Items[type] : nullptr; }

    static int Collect(const nlattr *attr, void *data)
    {
        auto *self = static_cast<Attributes *>(data);
        const int type = mnl_attr_get_type(attr);
        if (type <= Max)
            self->Items[type] = attr;
        return MNL_CB_OK;
    }
};

// Copies an address attribute of the right size into a TIPAddr.
bool AttrToIPAddr(const nlattr *attr, int family, TIPAddr &out);
// The text of a string attribute; empty when it has none.
QString AttrString(const nlattr *attr);

} // namespace flowtally
