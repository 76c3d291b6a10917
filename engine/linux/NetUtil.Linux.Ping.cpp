/*
 * Sends one ICMP or ICMPv6 echo request and waits for its reply until a deadline. The kind of
 * socket that could be opened is kept in LastUsedRawSocket and decides how a reply is parsed and
 * how strictly it is matched. Packets that do not match are dropped and the wait goes on with the
 * time left. The round trip and TTL are written only on success; failures and exceptions alike end
 * in false.
 */
#include "engine/linux/NetUtil.Linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

// ICMP echo, on an ICMP datagram socket where the system allows one, else on
// a raw socket.

namespace flowtally {

namespace {

// --- ICMP ---

constexpr char kPingPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
// The 32 letters without the string's terminating NUL.
constexpr size_t kPingPayloadSize = 32;

// Shared by all pings of the process, so concurrent ones carry different numbers until the 16 bits
// wrap.
std::atomic<uint16_t> g_pingSequence{0};

// One's complement sum over big-endian 16-bit words, an odd last byte counting as a high byte.
// Carries are folded back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002, and the result is its
// complement 0xFFFD. The packet's checksum field must still be zero when this runs.
uint16_t InternetChecksum(const uint8_t *data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += uint32_t(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Owns a descriptor and closes it on every way out of the scope. It cannot be copied, since two
// owners would close the same number twice; a negative value owns nothing.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// --- TPlatformPing ---

bool TPlatformPing::Ping(const TIPAddr &addr, uint32_t timeoutMs, uint32_t &roundTripMs, uint32_t &ttl)
{
    try {
        const bool v6 = addr.Family == kFamilyIPv6;
        if (!v6 && addr.Family != kFamilyIPv4)
            return false;
        const int domain = v6 ? AF_INET6 : AF_INET;
        const int proto = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);

        int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, proto);
        // Set before the fallback, because the filter and the reply parsing below depend on which
        // socket was obtained.
        LastUsedRawSocket = fd < 0;
        if (fd < 0)
            fd = socket(domain, SOCK_RAW | SOCK_CLOEXEC, proto);
        FileDescriptor sock(fd);
        if (fd < 0)
            return false;
        if (!v6) {
            const int on = 1;
            setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        } else if (LastUsedRawSocket) {
            // A raw ICMPv6 socket would otherwise also receive neighbour discovery and other
            // ICMPv6 traffic.
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
        }

        // Matters on raw sockets only: on a datagram socket Linux puts in an identifier of its
        // own, and delivers just the replies to it.
        const uint16_t id = uint16_t(getpid() ^ (uintptr_t(this) >> 4));
        const uint16_t seq = ++g_pingSequence;
        uint8_t packet[8 + kPingPayloadSize] = {};
        packet[0] = v6 ? uint8_t(ICMP6_ECHO_REQUEST) : uint8_t(ICMP_ECHO);
        packet[4] = uint8_t(id >> 8);
        packet[5] = uint8_t(id);
        packet[6] = uint8_t(seq >> 8);
        packet[7] = uint8_t(seq);
        std::memcpy(packet + 8, kPingPayload, kPingPayloadSize);
        // The ICMPv6 checksum also covers the IP addresses, so the kernel fills it in.
        if (!v6) {
            const uint16_t sum = InternetChecksum(packet, sizeof(packet));
            packet[2] = uint8_t(sum >> 8);
            packet[3] = uint8_t(sum);
        }

        sockaddr_storage dest{};
        socklen_t destLen;
        if (v6) {
            auto *sa = reinterpret_cast<sockaddr_in6 *>(&dest);
            sa->sin6_family = AF_INET6;
            std::memcpy(&sa->sin6_addr, addr.IPv6.Bytes, 16);
            destLen = sizeof(sockaddr_in6);
        } else {
            auto *sa = reinterpret_cast<sockaddr_in *>(&dest);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = addr.IPv4;
            destLen = sizeof(sockaddr_in);
        }

        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::milliseconds(timeoutMs);
        if (sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr *>(&dest), destLen) < 0)
            return false;

        for (;;) {
            // Measured anew on each pass, so a stream of foreign packets cannot stretch the
            // timeout.
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and give up before
            // the deadline.
            const int waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, waitMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;

            uint8_t reply[1500];
            alignas(cmsghdr) char control[256];
            sockaddr_storage from{};
            iovec iov{reply, sizeof(reply)};
            msghdr mh{};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof(from);
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(fd, &mh, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
            const auto received = Clock::now();

            const uint8_t *icmp = reply;
            size_t icmpLen = size_t(n);
            int replyTtl = -1;
            if (!v6 && LastUsedRawSocket) {
                // Raw IPv4 sockets deliver the IP header too.
                if (icmpLen < 20)
                    continue;
                // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, more when the
                // header has options.
                const size_t headerLen = size_t(reply[0] & 0x0F) * 4;
                if (headerLen < 20 || icmpLen < headerLen)
                    continue;
                replyTtl = reply[8];
                icmp += headerLen;
                icmpLen -= headerLen;
            }
            if (icmpLen < 8)
                continue;
            const uint8_t expectedType = v6 ? uint8_t(ICMP6_ECHO_REPLY) : uint8_t(ICMP_ECHOREPLY);
            if (icmp[0] != expectedType || icmp[1] != 0)
                continue;
            // Drops late replies to earlier pings, on either kind of socket.
            if (uint16_t(icmp[6] << 8 | icmp[7]) != seq)
                continue;
            if (LastUsedRawSocket) {
                // Raw sockets see every echo reply of the host: match ours.
                if (uint16_t(icmp[4] << 8 | icmp[5]) != id)
                    continue;
                const bool fromTarget = v6
                    ? std::memcmp(&reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, addr.IPv6.Bytes, 16) == 0
                    : reinterpret_cast<sockaddr_in *>(&from)->sin_addr.s_addr == addr.IPv4;
                if (!fromTarget)
                    continue;
            }
            // On a datagram socket the IP_RECVTTL control message is the only source of the TTL,
            // as no IP header is delivered.
            if (!v6) {
                for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL
                        && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int value;
                        std::memcpy(&value, CMSG_DATA(c), sizeof(int));
                        replyTtl = value;
                    }
                }
            }
            // Whole milliseconds, cut off: a reply after 0.9 ms reports 0.
            roundTripMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(received - start).count());
            // The hop limit is not requested for IPv6, so 0 stands for unknown, as it does for an
            // IPv4 reply that came without a TTL.
            ttl = v6 ? 0 : uint32_t(std::max(replyTtl, 0));
            return true;
        }
    } catch (...) {
        return false;
    }
}

std::unique_ptr<TPing> CreatePing()
{
    return std::make_unique<TPlatformPing>();
}

} // namespace flowtally
