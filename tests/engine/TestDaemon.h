#pragma once
// A service a test starts (snmpd, miniupnpd), optionally inside a private
// network namespace, with its output in a log file; stopped by its process id.
#include "engine/NetNamespace.h"

#include <QString>

#include <string>
#include <sys/types.h>
#include <vector>

namespace flowtally::testing {

class TestDaemon
{
public:
    TestDaemon() = default;
    ~TestDaemon() { Stop(); }
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    // Starts argv (no shell) with the extra environment entries ("NAME=value");
    // inside Ns when given. False when it could not be started.
    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const QString &logFile, NetNamespace *Ns = nullptr);
    // Whether the process is still running.
    bool Running();
    // SIGTERM, then waits for the process to end.
    void Stop();
    // The log so far, for failure messages.
    QString Log() const;

private:
    pid_t m_pid = 0;
    QString m_log;
};

} // namespace flowtally::testing
