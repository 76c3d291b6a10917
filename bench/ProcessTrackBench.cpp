// One poll of the connection collector with 5,000 open TCP connections on
// loopback (10,000 sockets of this process, all tracked) beside one read of
// /proc/net/tcp listing the same sockets. Runs in a private network
// namespace (needs root) so that only these sockets are listed.
#include "engine/Core.ProcessTrack.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include "BenchDescriptors.h"
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace flowtally;

namespace {

constexpr int kConnections = 5000;

bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return ok;
}

const std::string &PrivateNamespace()
{
    static const std::string error = []() -> std::string {
        if (geteuid() != 0)
            return "needs root for a private network namespace";
        if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp())
            return "cannot make a private network namespace";
        // Loopback counts only when it lies outside the custom ranges.
        CustomRanges().Parse(QStringLiteral("10.0.0.0/8"), false);
        return "";
    }();
    return error;
}

// 5,000 loopback connections (both ends in this process), open while it lives.
class Connections : public bench::TDescriptors
{
public:
    Connections()
    {
        if (!PrivateNamespace().empty()) {
            error = PrivateNamespace();
            return;
        }
        const int listener = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0
            || listen(listener, 4096) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            error = "cannot listen on loopback";
            return;
        }
        for (int i = 0; i < kConnections; ++i) {
            const int client = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
                error = "cannot open 5,000 connections (descriptor limit?)";
                return;
            }
            if (Keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
                error = "cannot accept 5,000 connections";
                return;
            }
        }
    }
};

void BM_CollectorPoll5k(benchmark::State &state)
{
    const Connections connections;
    if (!connections.error.empty()) {
        state.SkipWithError(connections.error.c_str());
        return;
    }
    auto collector = CreateProcessCollector();
    collector->Update(); // takes every connection in once
    for (auto _ : state)
        collector->Update();
    TProcessTrackLock lock;
    size_t tracked = 0;
    for (const auto &[pid, process] : lock.Processes())
        tracked += process->Connections.size();
    state.counters["tracked"] = double(tracked);
    lock.Release();
    ProcessTrack().Clear();
}
GUARDED_BENCHMARK(BM_CollectorPoll5k)->Unit(benchmark::kMillisecond);

// The socket table alone: the kernel's share of a poll.
void BM_SocketTableDump5k(benchmark::State &state)
{
    const Connections connections;
    if (!connections.error.empty()) {
        state.SkipWithError(connections.error.c_str());
        return;
    }
    auto api = CreateNetFilterApi();
    api->Init();
    TSocketList sockets;
    for (auto _ : state) {
        sockets.clear();
        api->GetSockets(sockets);
    }
    state.counters["sockets"] = double(sockets.size());
}
GUARDED_BENCHMARK(BM_SocketTableDump5k)->Unit(benchmark::kMillisecond);

// Only reading the text of the same 10,000 sockets, without counters or owners.
void BM_ReadProcNetTcp5k(benchmark::State &state)
{
    const Connections connections;
    if (!connections.error.empty()) {
        state.SkipWithError(connections.error.c_str());
        return;
    }
    std::vector<char> buffer(1 << 16);
    size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        const int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0)
            for (ssize_t i = 0; i < n; ++i)
                lines += buffer[size_t(i)] == '\n';
        close(fd);
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = double(lines);
}
GUARDED_BENCHMARK(BM_ReadProcNetTcp5k)->Unit(benchmark::kMillisecond);

} // namespace
