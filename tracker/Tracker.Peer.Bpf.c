// What the kernel says of one process, for judging a peer of the set's
// hand-over (Tracker.Peer.h): an iterator over the tasks, attached for one
// process at a time by its pidfd, that writes one ft_peer record of the
// process's leader. Reading another user's executable or state through /proc
// takes rights over that process that a tracker has not; the kernel's own
// records of it need none once this program is loaded.
#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "tracker/Tracker.Peer.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

// The fields read, placed by the kernel's own type information at load.
struct user_namespace {
    int level;
} __attribute__((preserve_access_index));

struct cred {
    struct {
        __u32 val;
    } uid;
    struct {
        __u32 val;
    } euid;
    struct {
        __u32 val;
    } suid;
    struct user_namespace *user_ns;
} __attribute__((preserve_access_index));

struct super_block {
    __u32 s_dev;
} __attribute__((preserve_access_index));

struct inode {
    unsigned long i_ino;
    struct super_block *i_sb;
} __attribute__((preserve_access_index));

struct file {
    struct inode *f_inode;
} __attribute__((preserve_access_index));

struct mm_struct {
    struct {
        unsigned long __mm_flags[1];
    } flags;
    struct file *exe_file;
    unsigned long saved_auxv[56];
} __attribute__((preserve_access_index));

struct task_struct {
    int pid;
    int tgid;
    unsigned int ptrace;
    struct mm_struct *mm;
    const struct cred *real_cred;
} __attribute__((preserve_access_index));

struct seq_file;
struct bpf_iter_meta {
    struct seq_file *seq;
} __attribute__((preserve_access_index));

struct bpf_iter__task {
    struct bpf_iter_meta *meta;
    struct task_struct *task;
} __attribute__((preserve_access_index));

// The auxiliary vector's entry that tells whether the process's program
// was started with privileges its caller had not (file capabilities, a
// set-user-id bit), and the vector's end.
#define FT_AT_NULL 0
#define FT_AT_SECURE 23

SEC("iter/task")
int ft_who(struct bpf_iter__task *ctx)
{
    struct task_struct *task = ctx->task;
    if (!task)
        return 0;
    struct ft_peer peer = {};
    peer.tgid = BPF_CORE_READ(task, tgid);
    // One record a process: its leader's (its threads share what is read).
    if (BPF_CORE_READ(task, pid) != (int)peer.tgid)
        return 0;
    peer.uid = BPF_CORE_READ(task, real_cred, uid.val);
    peer.euid = BPF_CORE_READ(task, real_cred, euid.val);
    peer.suid = BPF_CORE_READ(task, real_cred, suid.val);
    peer.user_ns_level = BPF_CORE_READ(task, real_cred, user_ns, level);
    peer.traced = BPF_CORE_READ(task, ptrace) != 0;
    struct mm_struct *mm = BPF_CORE_READ(task, mm);
    if (mm) {
        peer.flags |= FT_PEER_HAS_MM;
        unsigned long mmFlags = 0;
        bpf_core_read(&mmFlags, sizeof(mmFlags), &mm->flags.__mm_flags[0]);
        peer.dumpable = (__u32)(mmFlags & 3);
        peer.exe_ino = BPF_CORE_READ(mm, exe_file, f_inode, i_ino);
        peer.exe_dev = BPF_CORE_READ(mm, exe_file, f_inode, i_sb, s_dev);
        for (int i = 0; i + 1 < 56; i += 2) {
            unsigned long entry[2] = {};
            bpf_core_read(entry, sizeof(entry), &mm->saved_auxv[i]);
            if (entry[0] == FT_AT_NULL)
                break;
            if (entry[0] == FT_AT_SECURE && entry[1])
                peer.flags |= FT_PEER_SECURE_EXEC;
        }
    }
    bpf_seq_write(ctx->meta->seq, &peer, sizeof(peer));
    return 0;
}
