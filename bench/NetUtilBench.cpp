// The adapter snapshot (8 interfaces) and the connection table (10,000
// sockets) beside reading /proc/net/dev and /proc/net/tcp for the same
// facts. Runs inside a private network namespace (needs root); the
// benchmarks report an error and do nothing elsewhere.
#include "engine/NetUtil.h"

#include "BenchDescriptors.h"
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Two library calls, CreateIfList and the Refresh of CreateNetStat, are timed next to plain
// parsers of the kernel's text files. Every benchmark first goes through Namespace(), directly or
// by way of ListeningSockets, and skips itself when that yields an error text. Namespace() does
// its setup once and shells out to the ip tool through Run. The declaration here gives those child
// processes this process's environment.
extern char **environ;

using namespace flowtally;

namespace {

// Starts a program found through PATH and blocks until it ends; true only for a normal exit with
// code 0. The arguments are taken by value because the spawn call wants writable char pointers,
// which point into this copy.
bool Run(std::vector<std::string> argv)
{
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    // The argument array has to end with a null pointer.
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns an error number, not -1, so anything but 0 means there is no child to
    // wait for.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves the benchmark thread into its own namespace with four veth pairs
// (eight interfaces, each with an address). Empty on success.
const std::string &Namespace()
{
    // The static initialiser runs once per process. A failure is kept as well, so later callers
    // get the same text without another attempt.
    static const std::string error = []() -> std::string {
        if (geteuid() != 0)
            return "needs root for a private network namespace";
        // unshare moves only the calling thread. Children spawned from it inherit the new
        // namespace, which is why the ip commands below act there and not on the host's network.
        if (unshare(CLONE_NEWNET) != 0)
            return "unshare(CLONE_NEWNET) failed";
        Run({"ip", "link", "set", "lo", "up"});
        for (int i = 0; i < 4; ++i) {
            const std::string a = "bva" + std::to_string(i), b = "bvb" + std::to_string(i);
            if (!Run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}))
                return "cannot create veth pairs";
            Run({"ip", "addr", "add", "10.8." + std::to_string(i) + ".1/24", "dev", a});
            Run({"ip", "addr", "add", "10.8." + std::to_string(i) + ".2/24", "dev", b});
            Run({"ip", "link", "set", a, "up"});
            Run({"ip", "link", "set", b, "up"});
        }
        // The gateway is the far end of pair 0. The kernel accepts it only once bva0 is up and has
        // its address, so this comes after the loop.
        Run({"ip", "route", "add", "default", "via", "10.8.0.2", "dev", "bva0"});
        return "";
    }();
    return error;
}

// Returns an empty string when the file cannot be opened. The kernel may hand out such a file in
// pieces, so reading goes on until read gives 0 or an error.
std::string ReadFile(const char *path)
{
    std::string data;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        data.append(buffer, size_t(n));
    close(fd);
    return data;
}

void BM_IfListSnapshot(benchmark::State &state)
{
    if (!Namespace().empty()) {
        state.SkipWithError(Namespace().c_str());
        return;
    }
    for (auto _ : state) {
        auto list = CreateIfList();
        benchmark::DoNotOptimize(list->Count());
    }
    // This extra snapshot is taken after the loop and is not timed.
    state.counters["interfaces"] = double(CreateIfList()->Count());
}
GUARDED_BENCHMARK(BM_IfListSnapshot)->Unit(benchmark::kMicrosecond);

// The counters alone, parsed from /proc/net/dev.
void BM_ProcNetDev(benchmark::State &state)
{
    if (!Namespace().empty()) {
        state.SkipWithError(Namespace().c_str());
        return;
    }
    for (auto _ : state) {
        const std::string text = ReadFile("/proc/net/dev");
        int rows = 0;
        // Skips the two heading lines by stepping past the second line break. For an empty text
        // both searches give npos, and npos + 1 wraps to 0, so pos is 0 and the loop does not run.
        size_t pos = text.find('\n', text.find('\n') + 1) + 1;
        while (pos < text.size()) {
            const size_t end = text.find('\n', pos);
            char name[64];
            unsigned long long v[16];
            // A row counts when the name and ten counters were read, 11 values in all; the last
            // six places of v stay unset. The limit of 63 leaves room in name for the closing
            // zero.
            if (sscanf(text.c_str() + pos, " %63[^:]: %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0],
                       &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) == 11)
                ++rows;
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        benchmark::DoNotOptimize(rows);
    }
}
GUARDED_BENCHMARK(BM_ProcNetDev)->Unit(benchmark::kMicrosecond);

constexpr int kSockets = 10000;

// 10,000 listening TCP sockets of this process, open while it lives.
class ListeningSockets : public bench::TDescriptors
{
public:
    ListeningSockets()
    {
        // A constructor cannot return a result, so failures go into error, which users must check
        // before they measure.
        if (!Namespace().empty()) {
            error = Namespace();
            return;
        }
        for (int i = 0; i < kSockets; ++i) {
            const int fd = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (fd < 0) {
                error = "cannot open 10,000 sockets (descriptor limit?)";
                return;
            }
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(0x0A080001 + uint32_t(i % 4) * 256);
            if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0) {
                error = "cannot listen on 10,000 sockets";
                return;
            }
        }
    }
};

void BM_NetStatRefresh10k(benchmark::State &state)
{
    const ListeningSockets sockets;
    if (!sockets.error.empty()) {
        state.SkipWithError(sockets.error.c_str());
        return;
    }
    // Created once outside the loop, so only Refresh and Count are timed.
    auto ns = CreateNetStat();
    for (auto _ : state) {
        ns->Refresh();
        benchmark::DoNotOptimize(ns->Count());
    }
    state.counters["rows"] = double(ns->Count());
}
GUARDED_BENCHMARK(BM_NetStatRefresh10k)->Unit(benchmark::kMillisecond);

// The endpoints and inodes alone, parsed from /proc/net/tcp (no owners).
void BM_ProcNetTcp10k(benchmark::State &state)
{
    const ListeningSockets sockets;
    if (!sockets.error.empty()) {
        state.SkipWithError(sockets.error.c_str());
        return;
    }
    for (auto _ : state) {
        const std::string text = ReadFile("/proc/net/tcp");
        int rows = 0;
        // This table has a single heading line, unlike /proc/net/dev.
        size_t pos = text.find('\n') + 1;
        while (pos < text.size()) {
            const size_t end = text.find('\n', pos);
            unsigned local, localPort, remote, remotePort, st;
            unsigned long inode;
            // Addresses, ports and state are hexadecimal. Fields marked with a star are read past
            // and not counted, so a complete row gives 6, with the inode last.
            if (sscanf(text.c_str() + pos, " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local,
                       &localPort, &remote, &remotePort, &st, &inode) == 6)
                ++rows;
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        benchmark::DoNotOptimize(rows);
    }
}
GUARDED_BENCHMARK(BM_ProcNetTcp10k)->Unit(benchmark::kMillisecond);

} // namespace
