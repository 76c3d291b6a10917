#pragma once
// Servers that take what comes and never answer: a TCP listener on
// 127.0.0.1 that accepts every connection and holds it open without a word,
// and a UDP socket that reads every datagram. A client talking to one waits
// until its own time-out, or until it is cancelled. Each counts what came,
// which is the readiness signal that a client is now waiting on it.
#include "Readiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace flowtally::test {

class SilentServer
{
public:
    // Stream: a TCP listener on 127.0.0.1 (Port 0: any free port); else a
    // UDP socket on Address:Port.
    explicit SilentServer(bool Stream = true, uint32_t Address = INADDR_LOOPBACK, uint16_t Port = 0)
    {
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_socket = ::socket(AF_INET, (Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(Address);
        A.sin_port = htons(Port);
        socklen_t Len = sizeof A;
        if (m_stop < 0 || m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 ||
            (Stream && ::listen(m_socket, 16) != 0) ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&A), &Len) != 0)
            return;
        m_port = ntohs(A.sin_port);
        m_thread = std::thread([this, Stream] { Serve(Stream); });
    }
    ~SilentServer()
    {
        if (m_thread.joinable()) {
            const uint64_t One = 1;
            [[maybe_unused]] const ssize_t N = ::write(m_stop, &One, sizeof One);
            m_thread.join();
        }
        for (int Fd : m_held)
            ::close(Fd);
        if (m_socket >= 0)
            ::close(m_socket);
        if (m_stop >= 0)
            ::close(m_stop);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    // 0 when the socket could not be made.
    uint16_t Port() const { return m_port; }
    // Connections accepted (TCP) or datagrams read (UDP) so far.
    int Arrived() const { return m_arrived; }
    // Waits (a minute at most) until Count have arrived.
    bool WaitArrived(int Count = 1) const
    {
        return PollUntil([&] { return m_arrived >= Count; });
    }

private:
    void Serve(bool Stream)
    {
        for (;;) {
            pollfd Fds[2] = {{m_socket, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(Fds, 2, -1) < 0)
                continue;
            if (Fds[1].revents)
                return;
            if (!Fds[0].revents)
                continue;
            if (Stream) {
                const int Fd = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (Fd >= 0)
                    m_held.push_back(Fd); // held open, never read or written
            } else {
                char Buffer[65536];
                if (::recv(m_socket, Buffer, sizeof Buffer, 0) < 0)
                    continue;
            }
            ++m_arrived;
        }
    }

    int m_socket = -1;
    int m_stop = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_arrived{0};
    std::vector<int> m_held;
    std::thread m_thread;
};

} // namespace flowtally::test
