#pragma once
// Whether this machine lets the test process send ICMP echo requests, decided
// from the machine itself rather than by trying the program's own pinger (a
// broken pinger must fail its tests, not skip them).
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace flowtally::test {

// Empty when echo requests may be sent: through ping sockets (the process's
// group or one of its supplementary groups lies in net.ipv4.ping_group_range)
// or through raw sockets (CAP_NET_RAW, which root normally has). Otherwise
// the reason for skipping.
inline std::string PingRefusal()
{
    long low = 1;
    long high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
    range >> low >> high;
    const auto inRange = [&](gid_t g) { return low <= long(g) && long(g) <= high; };
    if (inRange(::getegid()))
        return {};
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i)
        if (inRange(groups[i]))
            return {};

    constexpr int kCapNetRaw = 13;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        unsigned long long caps = 0;
        std::istringstream(line.substr(7)) >> std::hex >> caps;
        if (caps & (1ull << kCapNetRaw))
            return {};
    }
    return "ICMP echo is not permitted here (no group in the ping group range " + std::to_string(low) + "-"
        + std::to_string(high) + ", no CAP_NET_RAW for raw sockets)";
}

} // namespace flowtally::test
