/*
 * Wraps one non-blocking IPv4 socket so that a worker thread can use it as if it blocked.
 * Transfers try the system call first and only when it would block go to Wait, which polls the
 * socket together with an eventfd and ends on readiness, time-out or Abort. Abort sets a flag and
 * makes the eventfd readable; nothing here reads it back, so an abort is permanent and also cuts
 * short waits that start later. A socket comes either from the constructor or from Accept on a
 * listening object, whose result another object takes over through Adopt.
 */
#include "tools/General.BlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace flowtally {

namespace {

// Accepts only dotted IPv4 text: inet_pton returns 1 for a valid address and 0 for a host name or
// empty text, so neither is ever resolved. Address and port are stored in network order.
bool ToSockAddr(const QString &address, uint16_t port, sockaddr_in &out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address.toLatin1().constData(), &out.sin_addr) == 1;
}

// Milliseconds left until the deadline, at most cap, never below 0.
int Remaining(int cap, TBlockSocket::TClock::time_point deadline)
{
    // The cast drops fractions, so less than one millisecond left counts as 0 and ends the
    // caller's loop. With a cap of 500, 2000 ms left gives 500, 200 ms left gives 200, and a
    // passed deadline gives 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TBlockSocket::TClock::now());
    return int(std::clamp<int64_t>(left.count(), 0, cap));
}

} // namespace

TBlockSocket::TBlockSocket(TKind kind)
{
    // Non-blocking mode keeps the system calls from hanging where Abort could not reach them;
    // close-on-exec keeps both handles out of programs started by this process.
    m_handle = socket(AF_INET, (kind == TKind::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TBlockSocket::~TBlockSocket()
{
    if (m_handle >= 0)
        close(m_handle);
    if (m_wake >= 0)
        close(m_wake);
}

bool TBlockSocket::Bind(const QString &address, uint16_t port)
{
    sockaddr_in sa;
    if (m_handle < 0 || !ToSockAddr(address, port, sa))
        return false;
    int type = 0;
    socklen_t len = sizeof type;
    // A listening port comes back at once after a restart, whatever
    // connections of the previous run still linger.
    if (getsockopt(m_handle, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        const int on = 1;
        setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return bind(m_handle, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
}

bool TBlockSocket::EnableBroadcast()
{
    const int on = 1;
    return m_handle >= 0 && setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool TBlockSocket::SetSendBuffer(int bytes)
{
    return m_handle >= 0 && setsockopt(m_handle, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool TBlockSocket::Listen()
{
    return m_handle >= 0 && listen(m_handle, SOMAXCONN) == 0;
}

bool TBlockSocket::Connect(const QString &address, uint16_t port, int timeoutMs)
{
    sockaddr_in sa;
    if (m_handle < 0 || !ToSockAddr(address, port, sa))
        return false;
    if (connect(m_handle, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0)
        return true;
    // A non-blocking TCP connect normally reports EINPROGRESS while the handshake runs; any other
    // error is final.
    if (errno != EINPROGRESS)
        return false;
    if (Wait(POLLOUT, timeoutMs) != 1)
        return false;
    // Writability only says that the attempt has ended, not that it succeeded. A refused
    // connection also wakes the wait, and SO_ERROR then holds ECONNREFUSED, so false is returned.
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

int64_t TBlockSocket::Send(const void *data, int64_t size, int waitMs, TClock::time_point deadline)
{
    const auto *p = static_cast<const char *>(data);
    int64_t done = 0;
    while (done < size && m_handle >= 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it
        // SIGPIPE would by default end the process. The call may take only part: after 600 of 1000
        // bytes the next round offers the remaining 400.
        const ssize_t n = send(m_handle, p + done, size_t(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        // Each wait gets the full waitMs again, so a slow but moving transfer goes on until the
        // deadline. On time-out, abort or error the caller sees a count below size.
        const int wait = Remaining(waitMs, deadline);
        if (wait <= 0 || Wait(POLLOUT, wait) != 1)
            break;
    }
    return done;
}

int64_t TBlockSocket::SendSome(const void *data, int64_t size)
{
    if (m_handle < 0 || m_aborted.load())
        return -1;
    for (;;) {
        const ssize_t n = send(m_handle, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool TBlockSocket::WaitWritable(int timeoutMs)
{
    return Wait(POLLOUT, timeoutMs) == 1;
}

int64_t TBlockSocket::SendTo(uint32_t address, uint16_t port, const void *data, int64_t size)
{
    if (m_handle < 0 || m_aborted.load())
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    ssize_t n;
    do {
        n = sendto(m_handle, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&sa),
                   sizeof sa);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t TBlockSocket::ReceiveExact(void *buffer, int64_t size, int waitMs, TClock::time_point deadline)
{
    auto *p = static_cast<char *>(buffer);
    int64_t done = 0;
    while (done < size && m_handle >= 0) {
        // TCP is a byte stream and may deliver a block in pieces, so each piece is appended behind
        // the previous ones until size is reached.
        const ssize_t n = recv(m_handle, p + done, size_t(size - done), MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0) // the other side closed
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        const int wait = Remaining(waitMs, deadline);
        if (wait <= 0 || Wait(POLLIN, wait) != 1)
            break;
    }
    return done;
}

int64_t TBlockSocket::ReceiveFrom(void *buffer, int64_t capacity, int timeoutMs, uint32_t &address, uint16_t &port)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_handle >= 0) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // MSG_TRUNC makes the call return the datagram's real length: 1500 bytes arriving with a
        // capacity of 1000 store 1000 and return 1500. Callers must compare before using the
        // buffer. An empty datagram returns 0, which is not a failure.
        const ssize_t n = recvfrom(m_handle, buffer, size_t(capacity), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&sa), &len);
        if (n >= 0) {
            if (sa.sin_family != AF_INET)
                continue;
            address = sa.sin_addr.s_addr;
            port = ntohs(sa.sin_port);
            return n;
        }
        // Other errors are pending socket errors, cleared by this read: wait
        // for the next datagram.
        const int wait = Remaining(timeoutMs, deadline);
        if (wait <= 0 || Wait(POLLIN, wait) != 1)
            break;
    }
    return -1;
}

bool TBlockSocket::WaitReadable(int timeoutMs)
{
    return Wait(POLLIN, timeoutMs) == 1;
}

// A time-out also returns true, with Ready false and the revents of Others cleared; false means
// aborted or no handle.
bool TBlockSocket::WaitReadableWith(std::vector<pollfd> &Others, int timeoutMs, bool &Ready, bool Own)
{
    Ready = false;
    if (m_aborted.load() || m_handle < 0)
        return false;
    std::vector<pollfd> fds;
    fds.reserve(Others.size() + 2);
    fds.push_back({Own ? m_handle : -1, POLLIN, 0}); // a negative handle is left out
    fds.push_back({m_wake, POLLIN, 0});
    fds.insert(fds.end(), Others.begin(), Others.end());
    int n;
    do {
        n = poll(fds.data(), nfds_t(fds.size()), std::max(timeoutMs, 0));
    } while (n < 0 && errno == EINTR && !m_aborted.load());
    if (m_aborted.load() || (fds[1].revents & POLLIN))
        return false;
    // Errors and hang-ups count as ready, so that the caller's next read or accept meets the
    // condition instead of waiting on.
    Ready = Own && n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP));
    // poll worked on copies that start behind the two own entries, so Others[0] gets its result
    // from fds[2].
    for (size_t i = 0; i < Others.size(); ++i)
        Others[i].revents = n > 0 ? fds[i + 2].revents : 0;
    return true;
}

void TBlockSocket::Sleep(int timeoutMs)
{
    if (m_aborted.load() || m_wake < 0)
        return;
    pollfd fd{m_wake, POLLIN, 0};
    poll(&fd, 1, std::max(timeoutMs, 0));
}

int TBlockSocket::Accept()
{
    if (m_handle < 0 || m_aborted.load())
        return -1;
    int handle;
    do {
        handle = accept4(m_handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

int TBlockSocket::Accept(uint32_t &address)
{
    if (m_handle < 0 || m_aborted.load())
        return -1;
    sockaddr_in remote{};
    socklen_t length = sizeof remote;
    int handle;
    do {
        length = sizeof remote;
        handle = accept4(m_handle, reinterpret_cast<sockaddr *>(&remote), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    // The address is 0 when nothing was accepted, so no stale value remains with the caller.
    address = handle >= 0 && remote.sin_family == AF_INET ? remote.sin_addr.s_addr : 0;
    return handle;
}

// Ownership of the handle passes to this object, which closes it later. The wake handle and the
// abort flag stay as they were, so an aborted object remains aborted with its new connection.
void TBlockSocket::Adopt(int handle)
{
    if (m_handle >= 0)
        close(m_handle);
    m_handle = handle;
    if (m_handle >= 0)
        fcntl(m_handle, F_SETFL, fcntl(m_handle, F_GETFL) | O_NONBLOCK);
}

uint16_t TBlockSocket::LocalPort() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (m_handle < 0 || getsockname(m_handle, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

void TBlockSocket::Close()
{
    if (m_handle >= 0)
        close(m_handle);
    // With -1 stored, later calls fail early and the destructor does not close a number the system
    // may have reused.
    m_handle = -1;
}

void TBlockSocket::Abort()
{
    // The flag is set before the wake-up, so a thread leaving poll already finds it set.
    m_aborted.store(true);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
    }
}

int TBlockSocket::Wait(short events, int timeoutMs)
{
    if (m_aborted.load() || m_handle < 0)
        return -1;
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        // Both revents start at 0. Without a wake handle poll sees only the first entry, and the
        // test of the second then stays false.
        pollfd fds[2] = {{m_handle, events, 0}, {m_wake, POLLIN, 0}};
        const int n = poll(fds, m_wake >= 0 ? 2 : 1, Remaining(timeoutMs, deadline));
        if (m_aborted.load() || (fds[1].revents & POLLIN))
            return -1;
        if (n > 0)
            return (fds[0].revents & (events | POLLERR | POLLHUP)) ? 1 : -1;
        if (n == 0)
            return 0;
        // A signal only restarts the poll; the fixed deadline keeps repeated signals from
        // lengthening the wait.
        if (errno != EINTR)
            return -1;
    }
}

} // namespace flowtally
