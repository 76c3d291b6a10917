/*
 * Runs a service as a child process for a test and keeps its output in a log file. Start forks and
 * executes it, in a network namespace if one is given, and stores the process id that Running and
 * Stop work on. An id of 0 means there is no child to wait for, and whichever of the two reaps the
 * child resets it.
 */
#include "engine/TestDaemon.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace flowtally::testing {

bool TestDaemon::Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const QString &logFile, NetNamespace *Ns)
{
    m_log = logFile;
    auto spawn = [&] {
        // Both pointer arrays are built before the fork, since allocating memory in the child is
        // not async-signal-safe. They point into argv and env, which outlive the call.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e)
            envp.push_back(*e);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        const QByteArray log = QFile::encodeName(logFile);
        const int out = open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls here. The service ends with the
            // thread that started it, also when the test is killed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Had the parent died before prctl took effect, no signal would come; a changed parent
            // id reveals that.
            if (getppid() != parent)
                _exit(127);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid > 0)
            m_pid = pid;
        close(out);
        close(in);
    };
    if (Ns)
        Ns->Run(spawn);
    else
        spawn();
    return m_pid > 0;
}

bool TestDaemon::Running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        // The child is reaped now and its id may be reused, so Stop must not signal it.
        m_pid = 0;
        return false;
    }
    return true;
}

void TestDaemon::Stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = 0;
}

QString TestDaemon::Log() const
{
    QFile f(m_log);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(f.readAll());
}

} // namespace flowtally::testing
