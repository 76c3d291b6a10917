#pragma once
// Primary-instance guard: of all copies of the program on the machine, the one
// that holds the machine-wide lock "Global\TMultiSyncFlowtally" counts and
// records traffic; the others wait for it. The lock is an flock on a file, so
// the kernel releases it when the holding process ends in any way.
#include "engine/Core.Common.h"

#include <QString>

#include <atomic>
#include <sys/types.h>

namespace flowtally {

// Named mutexes as lock files: "Global\NAME" lives in the machine-wide lock
// folder (/run/lock, else /tmp), any other name in the user's runtime folder
// ($XDG_RUNTIME_DIR, else /tmp with the user id appended to the name).
QString NamedMutexPath(const QString &Name);

// Opens (creating when missing, readable by all) the lock file at Path for
// flock: never through a symbolic link, never blocking on a FIFO, regular
// files only. Raises EOSError.
int OpenNamedMutex(const QString &Path);

// The process holding an flock on the file open as Fd, as /proc/locks tells;
// 0 when it cannot be told.
pid_t FlockHolder(int Fd);

class TMultiSync final : public TThread
{
public:
    static constexpr uint kStackSize = 0x400000;
    static constexpr int kDefaultRetryMs = 1000;

    // Opens the lock file (the global "Global\TMultiSyncFlowtally" unless
    // LockPath names another) and starts waiting for it. A waiting guard
    // wakes when the holder's process ends and, in case it cannot watch that
    // process, tries again every RetryMs milliseconds (-1: never). A lock
    // file that cannot be opened (a folder, a link, another user's private
    // file at its path) leaves the copy waiting, not primary, and is tried
    // again every RetryMs milliseconds; only a failing wake event raises.
    explicit TMultiSync(const QString &LockPath = QString(), int RetryMs = kDefaultRetryMs);
    ~TMultiSync() override;

    // Whether this process holds the lock; once true it stays true.
    std::atomic<bool> IsPrimary{false};

protected:
    void TerminatedSet() override;
    void Execute() override;

private:
    enum class TWake { Woken, WatchFired, TimedOut, Failed };

    bool TryLock();
    // The lock file open for flock; -1 when it cannot be opened.
    int TryOpen() const;
    // Waits for the wake event or for WatchFd (when >= 0) to turn readable.
    TWake WaitWake(int WatchFd, int TimeoutMs);

    int Mutex = -1;
    int WakeEvent = -1;
    QString m_path;
    int m_retryMs;
};

// The process's guard, created (and started) on first use.
TMultiSync *MultiSync();

} // namespace flowtally
