#pragma once
// A private network namespace for tests: a thread that unshares its network
// namespace and runs the test's work and commands inside it. Nothing done
// there reaches the host's interfaces; the namespace ends with the thread.
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flowtally::testing {

class NetNamespace
{
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    // Empty when the namespace exists; otherwise why it could not be made.
    const QString &Error() const { return m_error; }
    // The thread's id, usable where a command wants a process in the namespace.
    int Tid() const { return m_tid; }

    // Runs the function on the namespace's thread and waits for it.
    void Run(const std::function<void()> &work);
    // Runs a command (no shell) inside the namespace; true when it exits with 0.
    bool Exec(const std::vector<std::string> &argv);
    // Writes a sysctl value of this namespace (path below /proc/sys).
    bool SetSysctl(const std::string &path, const std::string &value);

    // Why namespace tests cannot run here (not root, no unshare, no `ip`); empty when they can.
    static QString Unavailable();

private:
    void Loop();
    // Runs a command from the calling thread (children inherit its namespace).
    static bool Spawn(const std::vector<std::string> &argv);

    std::thread m_thread;
    std::thread::id m_threadId;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::function<void()> m_work;
    bool m_busy = false;
    bool m_stop = false;
    bool m_ready = false;
    int m_tid = 0;
    QString m_error;
};

// Skips the current test with a clear message when namespaces are unavailable.
#define FLOWTALLY_REQUIRE_NETNS()                                                     \
    do {                                                                              \
        const QString why = ::flowtally::testing::NetNamespace::Unavailable();        \
        if (!why.isEmpty())                                                           \
            GTEST_SKIP() << "needs a private network namespace: " << why.toStdString(); \
    } while (0)

} // namespace flowtally::testing
