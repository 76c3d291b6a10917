#pragma once
// A blocking-style IPv4 socket for worker threads: every wait is bounded by a
// time-out and can be cut short from any thread by Abort, which wakes the
// waiting call at once (an eventfd polled beside the socket). Errors raise
// nothing: they show as short counts, -1 or false.
#include <QString>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace flowtally {

class TBlockSocket
{
public:
    enum class TKind { Udp, Tcp };
    using TClock = std::chrono::steady_clock;

    explicit TBlockSocket(TKind kind);
    ~TBlockSocket();
    TBlockSocket(const TBlockSocket &) = delete;
    TBlockSocket &operator=(const TBlockSocket &) = delete;

    // Address as dotted text; port 0 takes a free one (see LocalPort).
    bool Bind(const QString &address, uint16_t port);
    bool EnableBroadcast();
    // Bounds what the kernel keeps of data sent and not yet taken by the peer.
    bool SetSendBuffer(int bytes);
    bool Listen();
    // Connects within the time-out (a TCP socket).
    bool Connect(const QString &address, uint16_t port, int timeoutMs);

    // What one non-blocking send takes of the buffer: the bytes sent, 0 when
    // the socket has no room now, -1 when the connection failed.
    int64_t SendSome(const void *data, int64_t size);
    // Waits at most timeoutMs until there is room to send.
    bool WaitWritable(int timeoutMs);
    // Sends the whole buffer, each wait for room at most waitMs and all of it
    // before the deadline; returns the bytes sent.
    int64_t Send(const void *data, int64_t size, int waitMs, TClock::time_point deadline);
    // One datagram to an IPv4 address (network order) and port; bytes sent or -1.
    int64_t SendTo(uint32_t address, uint16_t port, const void *data, int64_t size);
    // Receives exactly size bytes, each wait for more at most waitMs and all
    // of it before the deadline; returns the bytes received.
    int64_t ReceiveExact(void *buffer, int64_t size, int waitMs, TClock::time_point deadline);
    // Waits at most timeoutMs for one datagram and stores up to capacity bytes
    // of it. Returns the datagram's full length (which may exceed capacity),
    // or -1 when none came. The sender's IPv4 address (network order) and port
    // are stored.
    int64_t ReceiveFrom(void *buffer, int64_t capacity, int timeoutMs, uint32_t &address, uint16_t &port);
    // Waits at most timeoutMs until something can be read (or accepted).
    bool WaitReadable(int timeoutMs);
    // Waits at most timeoutMs until this socket or one of Others (whose
    // revents are filled in) is ready; false when aborted. Ready tells
    // whether this socket can be read (or accepted from). Without Own this
    // socket is not waited for (Ready stays false): Others and Abort alone.
    bool WaitReadableWith(std::vector<pollfd> &Others, int timeoutMs, bool &Ready, bool Own = true);
    // Waits timeoutMs unless aborted first.
    void Sleep(int timeoutMs);
    // An accepted connection's handle (non-blocking, close-on-exec), or -1.
    int Accept();
    // The same, storing the remote IPv4 address (network order).
    int Accept(uint32_t &address);
    // Takes over an accepted handle in place of its own.
    void Adopt(int handle);
    uint16_t LocalPort() const;

    // Closes the handle (the owning thread, when done with it).
    void Close();
    // Any thread: the current and every later wait ends at once.
    void Abort();
    bool Aborted() const { return m_aborted.load(); }

private:
    // 1 when the socket is ready for events, 0 on time-out, -1 when aborted.
    int Wait(short events, int timeoutMs);

    int m_handle = -1;
    int m_wake = -1;
    std::atomic<bool> m_aborted{false};
};

} // namespace flowtally
