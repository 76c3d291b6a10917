#pragma once
// Shared building blocks of the engine: the thread base whose termination is
// a request the worker heeds (a flag it polls), the auto-reset event, the
// waitable worker thread and the usage totals record.
#include "engine/General.Cancel.h"
#include "engine/General.DayTime.h"
#include "engine/General.Exception.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace flowtally {

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Unnamed auto-reset event: SetEvent releases exactly one wait, and a set
// event that nobody waits for stays set until the next wait takes it.
class TEvent
{
public:
    static constexpr uint32_t INFINITE = 0xFFFFFFFFu;

    void SetEvent();
    void ResetEvent();
    // Timeout in milliseconds, INFINITE to wait without end.
    TWaitResult WaitFor(uint32_t Timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signaled = false;
};

// QThread with the termination protocol of the program's workers: Terminate
// raises the Terminated flag, stops the thread's transfer cancel token (so a
// transfer or other network wait on the thread ends at once) and calls the
// virtual TerminatedSet, which a worker overrides to cut its other waits
// short. (QThread's own terminate() kills a thread and is never used.)
//
// A thread created not suspended starts in AfterConstruction, which the
// creator calls once the object is fully built. A class that adds state its
// Execute uses calls Terminate() and WaitFor() first in its own destructor,
// so that the thread has ended before that state goes.
class TThread : public QThread
{
public:
    explicit TThread(bool CreateSuspended, uint StackSize = 0);
    ~TThread() override;

    void AfterConstruction();
    void Start() { start(); }
    void Terminate();
    bool Terminated() const { return m_terminated.load(); }
    // Waits until the thread has ended (at once when it never started).
    void WaitFor() { wait(); }
    // The token the thread's network waits watch (see General.Cancel.h).
    TTransferCancel &TransferCancel() { return m_transferCancel; }

protected:
    virtual void TerminatedSet() {}
    virtual void Execute() = 0;

private:
    void run() final;

    std::atomic<bool> m_terminated{false};
    TTransferCancel m_transferCancel;
    bool m_createSuspended;
};

// Base of the periodic workers: a 4 MiB stack and a wake event that Terminate
// sets. Process is the worker's loop; it waits on WakeEvent with its period
// as time-out and stops when the wait is signalled or Terminated is set.
class TWaitableThread : public TThread
{
public:
    static constexpr uint kStackSize = 0x400000;

    explicit TWaitableThread(bool CreateSuspended);
    ~TWaitableThread() override;

protected:
    void TerminatedSet() override;
    // Runs Process once; an exception that escapes it ends the thread silently.
    void Execute() override;
    virtual void Process() = 0;

    TEvent WakeEvent;
};

// Usage sums of a period as the usage queries, the adapter list and the
// windows pass them around. Zero-filled means nothing was counted.
struct TUsageTotals
{
    DayTime DayLo;      // first day summed, or the start of a time range
    DayTime DayHi;      // last day summed, or the end of a time range
    DayTime PeriodTo;   // upper bound of the requested period
    DayTime PeriodFrom; // lower bound of the requested period
    uint64_t DataIn = 0;
    uint64_t DataOut = 0;

    uint64_t GetTotal() const { return DataIn + DataOut; }
    void Add(uint64_t In, uint64_t Out)
    {
        DataIn += In;
        DataOut += Out;
    }
    void AddTotals(const TUsageTotals &Other) { Add(Other.DataIn, Other.DataOut); }
    // DayLo and DayHi in the locale's short time format, joined by " - "
    // ("14:00 - 14:59" for an hour row with a 24-hour clock).
    QString GetTimeRangeText(const QLocale &Locale = QLocale()) const;
};

// Characters up to the blank (codes 0-32) removed at both ends; other
// Unicode spaces stay.
QString TrimBlanks(const QString &Text);

// One application's usage in a period, as the usage queries return it.
struct TProcessUsageItem
{
    uint64_t DataIn = 0;
    uint64_t DataOut = 0;
    QString FileName;    // full path of the executable (its newest row)
    QString FileBase;    // file-name part of the path
    QString Description; // FileBase when none is stored
    bool Excluded = false;
};

} // namespace flowtally
