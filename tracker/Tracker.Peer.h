#pragma once
// Who a peer of the set's hand-over is, as the kernel says (never as the
// peer says): each message is judged by the process the kernel stamped it
// with (its credentials and a pidfd, SCM_CREDENTIALS and SCM_PIDFD), and
// that process by the kernel's own records of it, read by a small kernel
// program (Tracker.Peer.Bpf.c) attached for it alone through its pidfd.
//
// A genuine tracker is a process that runs this tracker's own executable
// file (the same file, by device and inode), in the machine's first user
// namespace, traced by nobody, and either runs as root or was started with
// the privileges of the file (the kernel's "secure" start, which an exec
// under another process's trace does not get) and may not be traced or
// dumped by its user. The file is runnable only by the tracker's group and
// root, so that a genuine tracker is one of theirs; nothing a peer sends,
// relays or replays changes what the kernel says of its sender.
#include <linux/types.h>

// One process, as the program writes it.
struct ft_peer {
    __u32 tgid;
    __u32 uid;  // real
    __u32 euid;
    __u32 suid;
    __u64 exe_ino;
    __u32 exe_dev; // the kernel's encoding (major << 20 | minor)
    __u32 user_ns_level; // 0: the machine's first user namespace
    __u32 dumpable;      // 0: not dumpable, 1: by its user, 2: by root only
    __u32 traced;
    __u32 flags;         // FT_PEER_*
    __u32 reserved;
};

#define FT_PEER_HAS_MM 1u      // a user process (not a kernel thread)
#define FT_PEER_SECURE_EXEC 2u // started with privileges its caller had not

#if defined(__cplusplus) && !defined(__bpf__)

#include <string>

struct tracker_peer_bpf;

namespace flowtally::tracker {

class TPeerJudge
{
public:
    TPeerJudge() = default;
    ~TPeerJudge();
    TPeerJudge(const TPeerJudge &) = delete;
    TPeerJudge &operator=(const TPeerJudge &) = delete;

    // Loads the program (needs cap_bpf and cap_perfmon, or root) and reads
    // this process's own record. False with Why otherwise.
    bool Load(std::string &Why);
    bool Loaded() const { return m_program >= 0; }

    // What the kernel says of the process of Pidfd: false with Why when it
    // cannot be read (the process ended, among others). Needs no capability.
    bool Read(int Pidfd, ft_peer &Out, std::string &Why) const;

    // Whether the process of Pidfd is a genuine tracker (see above); Why
    // tells what it is not.
    bool Genuine(int Pidfd, std::string &Why) const;
    // The same of a record read already.
    bool Genuine(const ft_peer &Peer, std::string &Why) const;

    const ft_peer &Self() const { return m_self; }

private:
    tracker_peer_bpf *m_skeleton = nullptr;
    int m_program = -1;
    ft_peer m_self{};
};

} // namespace flowtally::tracker

#endif
