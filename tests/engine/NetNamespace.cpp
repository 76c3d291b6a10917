/*
 * Keeps one worker thread inside a network namespace of its own and hands it the caller's work.
 * The thread unshares its namespace, brings loopback up, publishes its ids or an error, and then
 * waits; Run puts a function in the single work slot and blocks until it is done, and Exec and
 * SetSysctl go through Run. One mutex and one condition variable carry the ready, busy and stop
 * flags. After a failed unshare the thread has ended and Run does nothing, so Exec and SetSysctl
 * return false.
 */
#include "engine/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace flowtally::testing {

NetNamespace::NetNamespace()
{
    m_thread = std::thread([this] { Loop(); });
    std::unique_lock lock(m_mutex);
    // Once m_ready is seen, the ids and the error are final, so they can be read later without the
    // lock.
    m_cond.wait(lock, [this] { return m_ready; });
}

NetNamespace::~NetNamespace()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    m_thread.join();
}

void NetNamespace::Loop()
{
    QString error;
    if (unshare(CLONE_NEWNET) != 0)
        error = QStringLiteral("unshare(CLONE_NEWNET): %1").arg(QString::fromLocal8Bit(strerror(errno)));
    else
        Spawn({"ip", "link", "set", "lo", "up"}); // loopback starts down in a new namespace
    std::unique_lock lock(m_mutex);
    m_tid = int(syscall(SYS_gettid));
    m_threadId = std::this_thread::get_id();
    m_error = error;
    m_ready = true;
    m_cond.notify_all();
    if (!m_error.isEmpty())
        return;
    for (;;) {
        m_cond.wait(lock, [this] { return m_stop || m_busy; });
        // Busy is tested before stop, so work already handed over is finished before the thread
        // ends.
        if (m_busy) {
            lock.unlock();
            m_work();
            lock.lock();
            m_busy = false;
            m_cond.notify_all();
        } else if (m_stop) {
            return;
        }
    }
}

void NetNamespace::Run(const std::function<void()> &work)
{
    if (!m_error.isEmpty())
        return;
    // A nested call, such as Exec inside Run, runs at once: the thread would otherwise wait for
    // itself forever.
    if (std::this_thread::get_id() == m_threadId) {
        work();
        return;
    }
    std::unique_lock lock(m_mutex);
    m_work = work;
    m_busy = true;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return !m_busy; });
}

bool NetNamespace::Spawn(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    bool ok = false;
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        // A signal can interrupt the wait; without the retry the child would stay unreaped and
        // count as failed.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

bool NetNamespace::Exec(const std::vector<std::string> &argv)
{
    bool ok = false;
    Run([&] { ok = Spawn(argv); });
    return ok;
}

bool NetNamespace::SetSysctl(const std::string &path, const std::string &value)
{
    bool ok = false;
    Run([&] {
        // Network sysctls are those of the opening thread's namespace.
        const std::string file = "/proc/sys/" + path;
        const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        ok = write(fd, value.data(), value.size()) == ssize_t(value.size());
        close(fd);
    });
    return ok;
}

QString NetNamespace::Unavailable()
{
    // The probe runs once per process and its answer is kept; its veth pair vanishes with the
    // probe's namespace.
    static const QString reason = [] {
        if (geteuid() != 0)
            return QStringLiteral("not running as root");
        NetNamespace probe;
        if (!probe.Error().isEmpty())
            return probe.Error();
        if (!probe.Exec({"ip", "link", "add", "ftprobe0", "type", "veth", "peer", "name", "ftprobe1"}))
            return QStringLiteral("`ip link add … type veth` failed (iproute2 missing or veth not supported)");
        return QString();
    }();
    return reason;
}

} // namespace flowtally::testing
