#pragma once
// A home of the test process's own: HOME and the XDG folders (config, data,
// cache, state and the 0700 runtime folder) point into a fresh temporary
// folder for the process's life, and the folder is removed at the end. So
// nothing the machine's user keeps (Qt's file dialog history, settings, the
// documents folder, a session bus) changes a result, and no test run leaves
// anything in the user's home. Children the tests start inherit it.
//
// Nothing is left in the temporary folder either: the home goes with the
// object, or at exit() when a test ends the process that way; the child
// process that runs a death test works in its parent's home. A process that
// ends without either (killed, crashed, ended by a sanitizer) holds a lock
// on its home until it is gone, and the next test process removes the home
// of every such process that has ended.
// Plain POSIX: it is set up before anything of Qt reads the environment.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace flowtally::test {

class TestHome
{
public:
    TestHome(int argc, char **argv)
    {
        const char *Tmp = std::getenv("TMPDIR");
        const std::string Folder = Tmp && *Tmp ? Tmp : "/tmp";
        RemoveHomesOfEndedProcesses(Folder);
        // A death test run again in a child process of its own belongs to
        // the parent's test: it keeps the parent's home, which the parent
        // removes (the child often ends without cleaning up, as it is meant to).
        for (int I = 1; I < argc; ++I)
            if (std::strncmp(argv[I], "--gtest_internal_run_death_test", 31) == 0)
                return;
        std::string Pattern = Folder + "/" + kPrefix + std::to_string(getpid()) + "-XXXXXX";
        if (!mkdtemp(Pattern.data())) {
            std::perror("flowtally tests: cannot make a home of their own");
            std::exit(2);
        }
        m_root = Pattern;
        m_owner = getpid();
        // Held until the process has ended, however it ends; not passed on
        // to the programs the tests start.
        m_lock = open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_lock < 0 || flock(m_lock, LOCK_EX) != 0) {
            std::perror("flowtally tests: cannot lock their home");
            Remove(m_root);
            std::exit(2);
        }
        Current() = this;
        std::atexit([] {
            if (TestHome *Home = Current())
                Home->RemoveOnce();
        });
        const struct
        {
            const char *Variable, *Folder;
        } Folders[] = {{"XDG_CONFIG_HOME", "/.config"}, {"XDG_CACHE_HOME", "/.cache"},
                       {"XDG_DATA_HOME", "/.local/share"}, {"XDG_STATE_HOME", "/.local/state"},
                       {"XDG_RUNTIME_DIR", "/run"}};
        mkdir((m_root + "/.local").c_str(), 0700);
        for (const auto &F : Folders) {
            const std::string Path = m_root + F.Folder;
            if (mkdir(Path.c_str(), 0700) != 0 || chmod(Path.c_str(), 0700) != 0) {
                std::perror("flowtally tests: cannot make a home of their own");
                std::exit(2);
            }
            setenv(F.Variable, Path.c_str(), 1);
        }
        setenv("HOME", m_root.c_str(), 1);
        // A test that needs a session bus starts its own.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~TestHome() { RemoveOnce(); }
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    // Empty in the child process of a death test, which uses its parent's.
    const std::string &Path() const { return m_root; }

    // The homes in Folder of this user's test processes that have ended
    // without removing theirs. A home is taken only when the process its
    // name gives is gone and nobody holds its lock: a test process running
    // now (one of an older build included, which takes no lock) keeps its
    // home.
    static void RemoveHomesOfEndedProcesses(const std::string &Folder)
    {
        DIR *Dir = opendir(Folder.c_str());
        if (!Dir)
            return;
        while (const dirent *Entry = readdir(Dir)) {
            const char *Name = Entry->d_name;
            if (std::strncmp(Name, kPrefix, std::strlen(kPrefix)) != 0)
                continue;
            char *End = nullptr;
            errno = 0;
            const long Pid = std::strtol(Name + std::strlen(kPrefix), &End, 10);
            if (errno != 0 || End == Name + std::strlen(kPrefix) || *End != '-' || Pid <= 0 || Pid == getpid())
                continue;
            if (kill(pid_t(Pid), 0) == 0 || errno != ESRCH)
                continue;
            const std::string Path = Folder + "/" + Name;
            const int Fd = open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (Fd < 0)
                continue;
            struct stat St{};
            if (fstat(Fd, &St) == 0 && St.st_uid == getuid() && flock(Fd, LOCK_EX | LOCK_NB) == 0)
                Remove(Path);
            close(Fd);
        }
        closedir(Dir);
    }

private:
    static constexpr const char *kPrefix = "flowtally-test-";

    static TestHome *&Current()
    {
        static TestHome *Home = nullptr;
        return Home;
    }

    static void Remove(const std::string &Root)
    {
        nftw(
            Root.c_str(),
            [](const char *Path, const struct stat *, int Type, struct FTW *) {
                if (Type == FTW_DP)
                    rmdir(Path);
                else
                    unlink(Path);
                return 0;
            },
            32, FTW_DEPTH | FTW_PHYS);
    }

    // Only by the process that made the home: a child forked from it that
    // calls exit() leaves it to the parent.
    void RemoveOnce()
    {
        if (m_root.empty() || getpid() != m_owner)
            return;
        Remove(m_root);
        close(m_lock);
        m_root.clear();
        Current() = nullptr;
    }

    std::string m_root;
    pid_t m_owner = 0;
    int m_lock = -1;
};

} // namespace flowtally::test
