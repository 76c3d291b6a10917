/*
 * Turns /proc entries into answers about processes: which exist, what program one runs, which
 * sockets it holds. EntryPath builds the path for each per-process read, so an open /proc folder
 * and the full path work alike. ReadProgram falls back from the executable link to the command
 * line, choosing by the errno a failed read left, so errno is part of those readers' result.
 * Between calls only DescriptorCountsKnown's answer is kept here; buffers and open folders belong
 * to the caller.
 */
#include "tracker/Tracker.ProcessInfo.h"

#include "tracker/Tracker.Protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace flowtally::tracker {

namespace {

// The path of /proc's Entry for Pid (kSelf: the caller) and the folder it
// is relative to.
int EntryPath(uint32_t Pid, const char *Entry, int ProcDir, char (&Path)[64])
{
    // Pid 42 and "fd" give "42/fd" relative to ProcDir, or "/proc/42/fd", for which AT_FDCWD is
    // only a placeholder: an absolute path ignores the folder.
    const char *prefix = ProcDir >= 0 ? "" : "/proc/";
    if (Pid == kSelf)
        std::snprintf(Path, sizeof(Path), "%sself/%s", prefix, Entry);
    else
        std::snprintf(Path, sizeof(Path), "%s%u/%s", prefix, Pid, Entry);
    return ProcDir >= 0 ? ProcDir : AT_FDCWD;
}

// Whether the kernel reports the number of open descriptors as the size of
// /proc/PID/fd (Linux 6.2 and later). Asked while we hold /proc open, so our
// own table is not empty.
bool DescriptorCountsKnown()
{
    // Asked once, on first use, and kept for the life of the program. A failed stat counts as not
    // known and sends MarkDescriptors to its digest.
    static const bool known = [] {
        struct stat st;
        return ::stat("/proc/self/fd", &st) == 0 && st.st_size > 0;
    }();
    return known;
}

} // namespace

// Makes one successful read at most, so longer content is cut at Size, and adds no closing zero:
// callers must go by the count returned.
ssize_t ReadEntry(uint32_t Pid, const char *Entry, int ProcDir, char *Data, size_t Size)
{
    char path[64];
    const int dir = EntryPath(Pid, Entry, ProcDir, path);
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do
        n = read(fd, Data, Size);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n;
}

bool ParseUInt(std::string_view Text, uint32_t &Value)
{
    if (Text.empty() || Text.front() < '0' || Text.front() > '9')
        return false;
    const char *end = Text.data() + Text.size();
    const auto [stop, error] = std::from_chars(Text.data(), end, Value);
    // The whole text must be used up: "12a" stops at the "a" and 4294967296 overflows, so both
    // fail. Value means something only on true; "12a" has already set it to 12.
    return error == std::errc() && stop == end;
}

std::string_view WithoutDeletedMark(std::string_view Path)
{
    if (Path.size() > kDeletedMark.size() && Path.ends_with(kDeletedMark))
        Path.remove_suffix(kDeletedMark.size());
    return Path;
}

bool ReadExecutablePath(uint32_t Pid, std::string &Path, int ProcDir)
{
    Path.clear();
    char path[64];
    const int dir = EntryPath(Pid, "exe", ProcDir, path);
    char target[kMaxPath];
    const ssize_t n = readlinkat(dir, path, target, sizeof(target));
    if (n < 0)
        return false;
    // readlinkat cuts a long target silently, so a full buffer may be a cut path. The longest one
    // accepted is kMaxPath - 1 bytes.
    if (size_t(n) >= sizeof(target)) {
        errno = ENAMETOOLONG;
        return false;
    }
    Path = WithoutDeletedMark(std::string_view(target, size_t(n)));
    return !Path.empty();
}

bool ReadCommandName(uint32_t Pid, std::string &Name, int ProcDir)
{
    Name.clear();
    char comm[64];
    ssize_t n = ReadEntry(Pid, "comm", ProcDir, comm, sizeof(comm));
    // The kernel ends the name with a line end: "bash" arrives as 5 bytes and leaves as 4. A lone
    // line end leaves 0 and counts as empty.
    if (n > 0 && comm[n - 1] == '\n')
        --n;
    if (n <= 0)
        return false;
    Name.assign(comm, size_t(n));
    return true;
}

bool ReadCommandWord(uint32_t Pid, std::string &Word, int ProcDir)
{
    Word.clear();
    char line[kMaxPath];
    const ssize_t n = ReadEntry(Pid, "cmdline", ProcDir, line, sizeof(line) - 1);
    if (n <= 0) {
        // A read of nothing sets no errno, and ReadProgram needs 0 here to tell an empty command
        // line from a failed read.
        if (n == 0)
            errno = 0;
        return false;
    }
    line[n] = 0;
    Word = line; // up to the first zero
    return !Word.empty();
}

namespace {

bool IsExecutableFile(const std::string &Path)
{
    // stat follows links, so a link to a program passes. Any one execute bit is enough, whether or
    // not it applies to the caller.
    struct stat st{};
    return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

} // namespace

TProgramSeen ReadProgram(uint32_t Pid, std::string &Path, std::string &Comm)
{
    // ReadCommandName clears its target first, so it reads into a local: a failed read leaves Comm
    // as it was.
    const auto readName = [&] {
        std::string comm;
        if (ReadCommandName(Pid, comm))
            Comm = std::move(comm);
    };
    if (ReadExecutablePath(Pid, Path)) {
        readName();
        return TProgramSeen::Own;
    }
    // Saved before readName, whose own reads may overwrite errno.
    const int error = errno;
    readName();
    if (error == ENOENT) {
        errno = error;
        return TProgramSeen::Gone;
    }
    // There, but not the caller's: the command line is public, unless /proc
    // hides the process (hidepid=noaccess shows its folder, but nothing in
    // it, to other users).
    std::string first;
    if (!ReadCommandWord(Pid, first)) {
        const int why = errno;
        if (why == ENOENT || why == ESRCH) {
            errno = ENOENT;
            return TProgramSeen::Gone;
        }
        if (why != 0) {
            errno = why;
            return TProgramSeen::Hidden;
        }
        return TProgramSeen::Other; // an empty command line
    }
    // Read again so that the name is not older than the command line just read.
    readName();
    if (first[0] == '/') {
        if (IsExecutableFile(first))
            Path = std::move(first);
        return TProgramSeen::Other;
    }
    // A word such as "./tool" depends on the process's working folder, which is not read here, so
    // Path stays empty.
    if (first.find('/') != std::string::npos)
        return TProgramSeen::Other;
    for (const char *folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string candidate = std::string(folder) + "/" + first;
        if (IsExecutableFile(candidate)) {
            Path = std::move(candidate);
            break;
        }
    }
    return TProgramSeen::Other;
}

bool ListProcesses(int ProcDir, std::vector<uint32_t> &Pids, std::vector<char> &Buffer)
{
    Pids.clear();
    int dir = ProcDir;
    if (ProcDir < 0)
        dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else
        lseek(dir, 0, SEEK_SET); // a walk before left it at the end
    if (dir < 0)
        return false;
    // Names that are not numbers, such as "self" or "meminfo", fail ParseUInt and are passed over.
    // If reading fails midway, Pids keeps the ids found so far.
    const bool listed = ForEachEntry(dir, Buffer, [&](const char *Name) {
        uint32_t pid;
        if (ParseUInt(Name, pid))
            Pids.push_back(pid);
        return true;
    });
    if (ProcDir < 0)
        close(dir);
    return listed;
}

// The caller owns the descriptor returned and must close it, as ForEachSocketInode does.
int OpenDescriptors(uint32_t Pid, int ProcDir)
{
    char path[64];
    const int dir = EntryPath(Pid, "fd", ProcDir, path);
    return openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool SocketInodeAt(int FdDir, const char *Name, uint32_t &Inode)
{
    if (Name[0] < '0' || Name[0] > '9')
        return false;
    char link[64];
    const ssize_t n = readlinkat(FdDir, Name, link, sizeof(link) - 1);
    // "socket:[INODE]"
    if (n < 10 || std::memcmp(link, "socket:[", 8) != 0 || link[n - 1] != ']')
        return false;
    // 8 bytes before the number and 1 after: "socket:[12345]" has n = 14, which leaves 5 digits.
    // The least valid length is therefore 10.
    return ParseUInt(std::string_view(link + 8, size_t(n - 9)), Inode);
}

bool MarkDescriptors(uint32_t Pid, int ProcDir, std::vector<char> &Buffer, uint64_t &TableId, uint64_t &Count)
{
    char path[64];
    const int dir = EntryPath(Pid, "fd", ProcDir, path);
    struct stat st;
    // One stat gives both marks, without opening the folder or walking its names.
    if (DescriptorCountsKnown()) {
        if (fstatat(dir, path, &st, 0) != 0)
            return false;
        TableId = st.st_ino;
        Count = uint64_t(st.st_size);
        return true;
    }
    const int fdDir = openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) {
        // Not ours to read: nothing to find in it either.
        if (fstatat(dir, path, &st, 0) != 0)
            return false;
        TableId = st.st_ino;
        Count = 0;
        return true;
    }
    const bool marked = fstat(fdDir, &st) == 0;
    TableId = st.st_ino;
    Count = 14695981039346656037ull; // FNV-1a over the names
    ForEachEntry(fdDir, Buffer, [&](const char *name) {
        for (; *name; ++name)
            Count = (Count ^ uint8_t(*name)) * 1099511628211ull;
        // The "/" cannot occur in a name, so it keeps "1", "23" apart from "12", "3". The digest
        // also depends on the order in which the names come.
        Count = (Count ^ '/') * 1099511628211ull;
        return true;
    });
    close(fdDir);
    return marked;
}

} // namespace flowtally::tracker
