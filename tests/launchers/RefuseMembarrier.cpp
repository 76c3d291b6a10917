// Runs a program with membarrier refused, as a kernel with nohz_full CPUs
// refuses its global command: a seccomp filter makes every membarrier call
// fail with EPERM, then the program named by the first argument runs in
// this process with the remaining arguments (descriptors stay open).
//
//   flowtally-refuse-membarrier PROGRAM [ARGUMENT...]
//
// Exits with 77 where the filter cannot be had (no seccomp in the kernel,
// or not allowed to install one), with 1 where membarrier still works after
// it, and with 127 where the program cannot be run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kExitUnavailable = 77;

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kArch = AUDIT_ARCH_RISCV64;
#else
constexpr unsigned kArch = 0; // not known here: the filter is refused below
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    if (kArch == 0) {
        std::fprintf(stderr, "refuse-membarrier: this architecture's seccomp name is not known here\n");
        return kExitUnavailable;
    }
    // Calls of another architecture's numbering (a 32-bit call on a 64-bit
    // kernel) pass untouched; membarrier of this one fails with EPERM.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Without no_new_privs, so that the program gets what its file
    // capabilities or its root user give it; installing the filter so takes
    // CAP_SYS_ADMIN.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
        std::fprintf(stderr, "refuse-membarrier: no seccomp filter: %s\n", std::strerror(errno));
        return kExitUnavailable;
    }
    // The call the program will make, refused: else a test through this
    // launcher would pass without the refusal it is about.
    errno = 0;
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) != -1 || errno != EPERM) {
        std::fprintf(stderr, "refuse-membarrier: membarrier still answers (%s) under the filter\n",
                     errno ? std::strerror(errno) : "done");
        return 1;
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "refuse-membarrier: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
