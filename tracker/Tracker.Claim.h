#pragma once
// One tracker per user and cgroup, whatever network namespace it starts in
// and whatever other users do: a tracker looks in /proc for the processes of
// its own user that claim the same cgroup before it attaches there. Where
// /proc hides them (hidepid), the kernel programs' answer to a probe decides
// (ProbeName; Tracker.Shared.h, ft_member), which no /proc and no name of
// anybody's can change.
//
// A tracker's claim is its command name, which /proc shows every process of
// its user and which no process but the tracker itself can change (the
// executable and working folder of a process that runs with file
// capabilities are shown to nobody but root; its command name is). Where
// /proc is mounted with hidepid, it hides such a process from its own user
// as well: there a tracker finds no claims. The name tells the cgroup (its
// inode) and how far the claim has come:
//
//   Wants  it has told the others which cgroup it wants, and looks whether a
//          tracker holds it or one that started before it wants it too;
//   Takes  none did: it looks once more for one that started before it and
//          was not named yet at its first look;
//   Holds  the cgroup is its own until it ends.
//
// A tracker that finds another one Taking waits until that one has decided.
// Of trackers that start at once exactly one comes to Hold: the first by
// start time (ties by the lower pid), unless another Holds already. Only
// processes of the same real user count, so no other user can make a
// tracker refuse, and every network namespace sees the same processes. A
// claim walks /proc twice (and once more after each wait), reading the stat
// line of each process and the status of those that claim the same cgroup.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flowtally::tracker {

enum class TClaimState : char { Wants = 'W', Takes = 'T', Holds = 'H' };

// The command name (at most 15 bytes) of a tracker whose claim on the cgroup
// of inode Cgroup is in State.
std::string ClaimName(TClaimState State, uint64_t Cgroup);

// The name of the threads that probe for the user's trackers on the cgroup
// of inode Cgroup (at most 15 bytes): the kernel programs of those trackers
// answer the sockets such a thread of their own user makes.
std::string ProbeName(uint64_t Cgroup);

// A process's claim as its /proc/PID/stat shows it.
struct TClaimant
{
    uint32_t Pid = 0;
    uint64_t Start = 0; // clock ticks after boot
    TClaimState State = TClaimState::Wants;
    bool Ended = false; // a zombie: its claim is gone with it

    // Whether this process started before Other (ties: the lower pid).
    bool Before(const TClaimant &Other) const { return Start != Other.Start ? Start < Other.Start : Pid < Other.Pid; }
};

// Reads the pid, start time and run state of a /proc/PID/stat text, and
// whether its command name is a claim on Cgroup (State then tells which).
// False when the text is not a stat line.
bool ParseStat(std::string_view Stat, uint64_t Cgroup, TClaimant &Process, bool &Claims);

// The processes other than this one whose real user is Uid and that claim
// Cgroup, as /proc (the open folder ProcDir) shows them, into Found. False
// when /proc cannot be read.
bool FindClaimants(int ProcDir, uid_t Uid, uint64_t Cgroup, std::vector<TClaimant> &Found);

enum class TClaimResult { Holds, Busy, NoProc };

// Claims the cgroup of inode Cgroup for this process: its command name
// changes to the claim. Holds when the cgroup is this process's own now;
// Busy with Holder the process of the same user that holds it or comes
// before this one (the command name is the tracker's plain name again);
// NoProc when /proc does not show this process. A claimant that does not
// decide within WaitMs is taken for the holder.
TClaimResult ClaimCgroup(uint64_t Cgroup, uint32_t &Holder, int WaitMs = 5000);

} // namespace flowtally::tracker
