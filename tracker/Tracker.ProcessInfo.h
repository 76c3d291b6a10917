#pragma once
// What /proc tells of a process, read in one place for the program and the
// tracker alike (no Qt here): its executable, its command name, the first
// word of its command line and the sockets among its open descriptors.
//
// Every reader takes ProcDir, an open /proc folder the paths are read
// relative to (a caller walking many processes opens it once), or
// kNoProcDir to read under /proc by its full path.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flowtally::tracker {

inline constexpr int kNoProcDir = -1;

// The process id that names the caller's own entries ("self").
inline constexpr uint32_t kSelf = UINT32_MAX;

// Reads at most Size bytes of /proc's Entry for Pid (kSelf: the caller); -1
// when it cannot be opened or read.
ssize_t ReadEntry(uint32_t Pid, const char *Entry, int ProcDir, char *Data, size_t Size);

// A decimal number of 32 bits written with digits only, at least one (a
// process id as /proc names its folder, a socket inode).
bool ParseUInt(std::string_view Text, uint32_t &Value);

// The kernel's mark on the executable link of a process whose file was
// deleted or replaced since it started, as every package upgrade does.
inline constexpr std::string_view kDeletedMark = " (deleted)";
// Path without that mark: the program running is still the one of that path.
std::string_view WithoutDeletedMark(std::string_view Path);

// The executable of process Pid from its "exe" link, without the deleted
// mark. False when the link cannot be read, errno telling why (ENOENT: ended,
// or hidden from us; EACCES: another user's process) or ENAMETOOLONG.
bool ReadExecutablePath(uint32_t Pid, std::string &Path, int ProcDir = kNoProcDir);
// The command name the kernel keeps for Pid (at most 15 bytes, without the
// line end). False when it cannot be read or is empty.
bool ReadCommandName(uint32_t Pid, std::string &Name, int ProcDir = kNoProcDir);
// The first word of Pid's command line (up to its first zero byte), which
// every user may read where /proc hides nothing. False when it cannot be
// read, errno telling why, or is empty (a kernel thread, a process that
// ended: errno 0).
bool ReadCommandWord(uint32_t Pid, std::string &Word, int ProcDir = kNoProcDir);

// What program process Pid runs, as far as its /proc entries tell the
// caller: the executable link of the caller's own processes (Own), else, for
// another user's, the first word of the command line when it names a
// program (absolute, or found in the standard program folders; Path stays
// empty otherwise: Other). Gone, with errno ENOENT, when it ended or /proc
// hides it from the caller; Hidden when /proc shows that it exists but lets
// the caller read nothing of it (hidepid=noaccess), errno telling why.
// Comm gets the command name where it can be read, read after the
// file: a process that ran another program between the two reads has that
// program's name by then, so a file is never taken for a name it does not
// belong to.
enum class TProgramSeen { Gone, Hidden, Own, Other };
TProgramSeen ReadProgram(uint32_t Pid, std::string &Path, std::string &Comm);

// Hands every entry name of the open directory DirFd to Visit, which returns
// false to stop; Buffer takes the kernel's batches (a caller keeps it between
// calls, so that a walk allocates nothing). False when the directory cannot
// be read.
template <typename Visit>
bool ForEachEntry(int DirFd, std::vector<char> &Buffer, Visit &&visit)
{
    if (Buffer.size() < 4096)
        Buffer.resize(4096);
    for (;;) {
        const ssize_t n = getdents64(DirFd, Buffer.data(), Buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t pos = 0; pos < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(Buffer.data() + pos);
            pos += entry->d_reclen;
            if (!visit(static_cast<const char *>(entry->d_name)))
                return true;
        }
    }
}

// The ids of every process /proc shows, in its order, into Pids (replaced).
// False when /proc cannot be read.
bool ListProcesses(int ProcDir, std::vector<uint32_t> &Pids, std::vector<char> &Buffer);

// Opens the descriptor folder of Pid ("PID/fd"); -1 when it cannot be read.
int OpenDescriptors(uint32_t Pid, int ProcDir = kNoProcDir);
// The inode of the socket that descriptor Name of an open descriptor folder
// is; false for anything else (a file, a pipe, "." and "..").
bool SocketInodeAt(int FdDir, const char *Name, uint32_t &Inode);

// The marks of the descriptor table of Pid, which tell whether it changed
// since it was last read: the identity (inode) of its "PID/fd" folder, and
// the number of open descriptors, or where the kernel does not report that
// number (before Linux 6.2), a digest of the descriptor numbers; 0 for a
// table the caller may not read. Buffer as for ForEachEntry. False when the
// process ended or /proc hides it.
bool MarkDescriptors(uint32_t Pid, int ProcDir, std::vector<char> &Buffer, uint64_t &TableId, uint64_t &Count);

// Hands the inode of every socket among the open descriptors of Pid to
// Visit, which returns false to stop. False when its descriptors cannot be
// read (another user's process, one that ended).
template <typename Visit>
bool ForEachSocketInode(uint32_t Pid, int ProcDir, std::vector<char> &Buffer, Visit &&visit)
{
    const int fdDir = OpenDescriptors(Pid, ProcDir);
    if (fdDir < 0)
        return false;
    ForEachEntry(fdDir, Buffer, [&](const char *Name) {
        uint32_t inode;
        return !SocketInodeAt(fdDir, Name, inode) || visit(inode);
    });
    close(fdDir);
    return true;
}

} // namespace flowtally::tracker
