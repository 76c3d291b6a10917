#pragma once
// A home of the test process's own: HOME and the XDG folders (config, data,
// cache, state and the 0700 runtime folder) point into a fresh temporary
// folder for the process's life, and the folder is removed at the end. So
// nothing the machine's user keeps (Qt's file dialog history, settings, the
// documents folder, a session bus) changes a result, and no test run leaves
// anything in the user's home. Children the tests start inherit it.
// Plain POSIX: it is set up before anything of Qt reads the environment.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace flowtally::test {

class TestHome
{
public:
    TestHome()
    {
        const char *Tmp = std::getenv("TMPDIR");
        std::string Pattern = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/flowtally-test-" +
                              std::to_string(getpid()) + "-XXXXXX";
        if (!mkdtemp(Pattern.data())) {
            std::perror("flowtally tests: cannot make a home of their own");
            std::exit(2);
        }
        m_root = Pattern;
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
    ~TestHome()
    {
        nftw(
            m_root.c_str(),
            [](const char *Path, const struct stat *, int Type, struct FTW *) {
                if (Type == FTW_DP)
                    rmdir(Path);
                else
                    unlink(Path);
                return 0;
            },
            32, FTW_DEPTH | FTW_PHYS);
    }
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    const std::string &Path() const { return m_root; }

private:
    std::string m_root;
};

} // namespace flowtally::test
