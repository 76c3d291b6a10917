/*
 * Has the kernel describe a process through its pidfd and compares the answer with the same
 * description of this process. Load must succeed first: it loads the iterator program and reads
 * this process's own record into m_self, which file identity is measured against. Read attaches
 * the program to one process and runs it by reading the iterator's descriptor; Genuine tests the
 * resulting record and puts the first reason for refusal in Why.
 */
#include "tracker/Tracker.Peer.h"

#include "Tracker.Peer.Bpf.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flowtally::tracker {

namespace {

int OpenPidfd(pid_t Pid)
{
    return int(syscall(SYS_pidfd_open, Pid, 0));
}

std::string Error(const char *What, int Number)
{
    return std::string(What) + ": " + std::strerror(Number);
}

} // namespace

TPeerJudge::~TPeerJudge()
{
    tracker_peer_bpf__destroy(m_skeleton);
}

bool TPeerJudge::Load(std::string &Why)
{
    if (m_skeleton)
        return true;
    m_skeleton = tracker_peer_bpf__open_and_load();
    if (!m_skeleton) {
        Why = Error("loading the program that tells who a peer is", errno ? errno : EPERM);
        return false;
    }
    // The descriptor belongs to the skeleton. Read needs it, so it is stored before this process
    // reads itself, and reset when the skeleton is destroyed.
    m_program = bpf_program__fd(m_skeleton->progs.ft_who);
    const int self = OpenPidfd(getpid());
    const bool read = self >= 0 && Read(self, m_self, Why);
    if (self >= 0)
        close(self);
    if (!read) {
        if (self < 0)
            Why = Error("opening this process's pidfd", errno);
        tracker_peer_bpf__destroy(m_skeleton);
        m_skeleton = nullptr;
        m_program = -1;
        return false;
    }
    return true;
}

bool TPeerJudge::Read(int Pidfd, ft_peer &Out, std::string &Why) const
{
    if (m_program < 0) {
        Why = "the program that tells who a peer is is not loaded";
        return false;
    }
    bpf_iter_link_info info{};
    info.task.pid_fd = uint32_t(Pidfd);
    LIBBPF_OPTS(bpf_link_create_opts, options, .iter_info = &info, .iter_info_len = sizeof(info));
    const int link = bpf_link_create(m_program, 0, BPF_TRACE_ITER, &options);
    if (link < 0) {
        Why = Error("asking the kernel who the peer is", errno);
        return false;
    }
    const int walk = bpf_iter_create(link);
    // errno is saved because closing the link may change it; the iterator keeps working without
    // the link's descriptor.
    const int error = errno;
    close(link);
    if (walk < 0) {
        Why = Error("asking the kernel who the peer is", error);
        return false;
    }
    ft_peer record{};
    size_t got = 0;
    ssize_t n = 0;
    // One record; the rest (none is written) read to the end.
    for (;;) {
        char buffer[sizeof(ft_peer)];
        n = read(walk, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Short reads are pieced together: of a 48-byte record, 20 bytes and then 28 land at
        // offsets 0 and 20. Bytes beyond the record are counted but not stored, so two records
        // give 96 and are refused below.
        if (got < sizeof(record))
            std::memcpy(reinterpret_cast<char *>(&record) + got, buffer, std::min(size_t(n), sizeof(record) - got));
        got += size_t(n);
    }
    close(walk);
    if (n < 0) {
        Why = Error("reading who the peer is", errno);
        return false;
    }
    if (got != sizeof(record)) {
        Why = got == 0 ? "the peer's process is gone" : "the kernel's record of the peer is not one";
        return false;
    }
    Out = record;
    return true;
}

bool TPeerJudge::Genuine(const ft_peer &Peer, std::string &Why) const
{
    // Inode numbers are unique only within one filesystem, so the device must match too.
    if (!(Peer.flags & FT_PEER_HAS_MM) || Peer.exe_ino != m_self.exe_ino || Peer.exe_dev != m_self.exe_dev) {
        Why = "it does not run the tracker's own file";
        return false;
    }
    if (Peer.user_ns_level != 0) {
        Why = "it runs in a user namespace of its own";
        return false;
    }
    if (Peer.traced) {
        Why = "it is traced";
        return false;
    }
    const bool root = Peer.uid == 0 && Peer.euid == 0 && Peer.suid == 0;
    // Real, effective and saved ids of 1000, 0 and 0 do not count as root, so such a process must
    // show the secure start and a dumpable value other than 1.
    if (!root && (!(Peer.flags & FT_PEER_SECURE_EXEC) || Peer.dumpable == 1)) {
        Why = "it was not started with the tracker's capabilities";
        return false;
    }
    return true;
}

bool TPeerJudge::Genuine(int Pidfd, std::string &Why) const
{
    ft_peer peer{};
    return Read(Pidfd, peer, Why) && Genuine(peer, Why);
}

} // namespace flowtally::tracker
