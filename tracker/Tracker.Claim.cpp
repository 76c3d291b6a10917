#include "tracker/Tracker.Claim.h"

#include "tracker/Tracker.ProcessInfo.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace flowtally::tracker {

namespace {

// The cgroup's inode in the ten hexadecimal digits a command name has room
// for: exact below 2^40 (the cgroup ids a machine hands out in practice),
// folded above. A fold that meets another cgroup's makes two of one user's
// trackers on different cgroups refuse each other, nothing worse.
uint64_t Fold(uint64_t Cgroup)
{
    constexpr uint64_t kMask = (uint64_t(1) << 40) - 1;
    return (Cgroup ^ (Cgroup >> 40)) & kMask;
}

// Reads a /proc file of Pid (kSelf: this process) into Data, zero ended;
// its length, -1 when it cannot be read.
ssize_t ReadProcFile(int ProcDir, uint32_t Pid, const char *Entry, char *Data, size_t Size)
{
    const ssize_t n = ReadEntry(Pid, Entry, ProcDir, Data, Size - 1);
    if (n >= 0)
        Data[n] = 0;
    return n;
}

// The real user id of Pid from its status, or false.
bool RealUser(int ProcDir, uint32_t Pid, uid_t &Uid)
{
    char status[4096];
    if (ReadProcFile(ProcDir, Pid, "status", status, sizeof(status)) <= 0)
        return false;
    const char *line = std::strstr(status, "\nUid:");
    if (!line)
        return false;
    line += 5;
    while (*line == '\t' || *line == ' ')
        ++line;
    const char *end = line;
    while (*end >= '0' && *end <= '9')
        ++end;
    uint32_t uid = 0;
    if (!ParseUInt(std::string_view(line, size_t(end - line)), uid))
        return false;
    Uid = uid;
    return true;
}

// The claim Pid shows now; false when it shows none on Cgroup (any more).
bool ReadClaimant(int ProcDir, uint32_t Pid, uint64_t Cgroup, TClaimant &Process)
{
    char stat[1024];
    bool claims = false;
    return ReadProcFile(ProcDir, Pid, "stat", stat, sizeof(stat)) > 0
           && ParseStat(stat, Cgroup, Process, claims) && claims && !Process.Ended;
}

void SetName(const char *Name)
{
    prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(Name), 0, 0, 0);
}

void Pause(long Microseconds)
{
    timespec t{0, Microseconds * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

uint64_t NowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

} // namespace

std::string ClaimName(TClaimState State, uint64_t Cgroup)
{
    char name[16];
    std::snprintf(name, sizeof(name), "ftrk%c%llx", char(State), static_cast<unsigned long long>(Fold(Cgroup)));
    return name;
}

std::string ProbeName(uint64_t Cgroup)
{
    char name[16];
    std::snprintf(name, sizeof(name), "ftrkP%llx", static_cast<unsigned long long>(Fold(Cgroup)));
    return name;
}

bool ParseStat(std::string_view Stat, uint64_t Cgroup, TClaimant &Process, bool &Claims)
{
    // "PID (COMM) STATE PPID ...": the name may hold spaces and
    // parentheses, so it ends at the last ')'.
    Claims = false;
    const size_t open = Stat.find(" (");
    const size_t close = Stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return false;
    uint32_t pid = 0;
    if (!ParseUInt(Stat.substr(0, open), pid))
        return false;
    const std::string_view name = Stat.substr(open + 2, close - open - 2);
    // After the name: the state (field 3) ... the start time (field 22).
    std::string_view rest = Stat.substr(close + 1);
    std::string_view fields[20];
    for (std::string_view &field : fields) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (end == 0)
            return false;
        field = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    uint64_t start = 0;
    const std::string_view startText = fields[19];
    const auto [stop, error] = std::from_chars(startText.data(), startText.data() + startText.size(), start);
    if (error != std::errc() || stop != startText.data() + startText.size() || fields[0].size() != 1)
        return false;
    Process.Pid = pid;
    Process.Start = start;
    Process.Ended = fields[0] == "Z" || fields[0] == "X" || fields[0] == "x";
    for (const TClaimState state : {TClaimState::Wants, TClaimState::Takes, TClaimState::Holds})
        if (name == ClaimName(state, Cgroup)) {
            Process.State = state;
            Claims = true;
        }
    return true;
}

bool FindClaimants(int ProcDir, uid_t Uid, uint64_t Cgroup, std::vector<TClaimant> &Found)
{
    Found.clear();
    std::vector<uint32_t> pids;
    std::vector<char> buffer;
    if (!ListProcesses(ProcDir, pids, buffer))
        return false;
    const uint32_t self = uint32_t(getpid());
    for (const uint32_t pid : pids) {
        TClaimant process;
        uid_t uid = 0;
        // The user is read after the claim: a pid taken over by another
        // process in between shows the new one's user.
        if (pid != self && ReadClaimant(ProcDir, pid, Cgroup, process) && RealUser(ProcDir, pid, uid) && uid == Uid)
            Found.push_back(process);
    }
    return true;
}

TClaimResult ClaimCgroup(uint64_t Cgroup, uint32_t &Holder, int WaitMs)
{
    Holder = 0;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return TClaimResult::NoProc;
    char before[17] = {};
    prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(before), 0, 0, 0);
    const uid_t uid = getuid();
    std::vector<TClaimant> others;
    TClaimant self;
    bool ignored = false;
    char stat[1024];
    const auto end = [&](TClaimResult Result, uint32_t Pid = 0) {
        SetName(before);
        close(proc);
        Holder = Pid;
        return Result;
    };
    const auto busy = [&](uint32_t Pid) { return end(TClaimResult::Busy, Pid); };

    SetName(ClaimName(TClaimState::Wants, Cgroup).c_str());
    if (ReadProcFile(proc, kSelf, "stat", stat, sizeof(stat)) <= 0 || !ParseStat(stat, Cgroup, self, ignored)
        || self.Pid != uint32_t(getpid()))
        return end(TClaimResult::NoProc);
    const uint64_t deadline = NowMs() + uint64_t(WaitMs);
    for (;;) {
        if (!FindClaimants(proc, uid, Cgroup, others))
            return end(TClaimResult::NoProc);
        const TClaimant *taking = nullptr;
        for (const TClaimant &other : others) {
            if (other.State == TClaimState::Holds || (other.State == TClaimState::Wants && other.Before(self)))
                return busy(other.Pid);
            if (other.State == TClaimState::Takes)
                taking = &other;
        }
        if (!taking)
            break;
        // One that takes the cgroup decides at its next look, without
        // waiting for anybody: it holds it then, or gives up its claim.
        const TClaimant waited = *taking;
        TClaimant now;
        while (ReadClaimant(proc, waited.Pid, Cgroup, now) && now.Start == waited.Start
               && now.State == TClaimState::Takes) {
            if (NowMs() >= deadline)
                return busy(waited.Pid);
            Pause(1000);
        }
    }
    SetName(ClaimName(TClaimState::Takes, Cgroup).c_str());
    if (!FindClaimants(proc, uid, Cgroup, others))
        return end(TClaimResult::NoProc);
    for (const TClaimant &other : others)
        if (other.State == TClaimState::Holds || other.Before(self))
            return busy(other.Pid);
    SetName(ClaimName(TClaimState::Holds, Cgroup).c_str());
    close(proc);
    return TClaimResult::Holds;
}

} // namespace flowtally::tracker
