/*
 * Provides the auto-reset event and the worker threads that end on request. A started thread goes
 * through run to Execute and, in a waitable worker, on to Process. Terminate raises a flag, stops
 * the cancel token and sets the wake event; destroying a worker blocks until its loop returns.
 */
#include "engine/Core.Common.h"

#include "engine/General.Text.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cxxabi.h>

namespace flowtally {

void TEvent::SetEvent()
{
    {
        std::lock_guard lock(m_mutex);
        m_signaled = true;
    }
    m_cond.notify_one();
}

void TEvent::ResetEvent()
{
    std::lock_guard lock(m_mutex);
    m_signaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout)
{
    std::unique_lock lock(m_mutex);
    const auto isSet = [this] { return m_signaled; };
    // Taken as a plain number, 0xFFFFFFFF ms would time out after about 49.7 days.
    if (Timeout == INFINITE)
        m_cond.wait(lock, isSet);
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(Timeout), isSet))
        return wrTimeout;
    m_signaled = false; // auto-reset: this wait takes the signal
    return wrSignaled;
}

TThread::TThread(bool CreateSuspended, uint StackSize)
    : m_createSuspended(CreateSuspended)
{
    if (StackSize)
        setStackSize(StackSize);
}

TThread::~TThread()
{
    // Only this class's empty TerminatedSet is reached from here, so a derived class must wake its
    // own waits earlier.
    Terminate();
    WaitFor();
}

void TThread::AfterConstruction()
{
    if (!m_createSuspended)
        start();
}

void TThread::Terminate()
{
    // Set before the wake-up, so a worker woken by TerminatedSet already sees Terminated.
    m_terminated.store(true);
    m_transferCancel.Stop();
    TerminatedSet();
}

void TThread::run()
{
    const TTransferCancelScope scope(&m_transferCancel);
    Execute();
}

TWaitableThread::TWaitableThread(bool CreateSuspended)
    : TThread(CreateSuspended, kStackSize)
{
}

TWaitableThread::~TWaitableThread()
{
    // Here TerminatedSet still reaches the wake event.
    Terminate();
    // WakeEvent is destroyed after this body, before the base destructor could wait.
    WaitFor();
}

void TWaitableThread::TerminatedSet()
{
    WakeEvent.SetEvent();
}

void TWaitableThread::Execute()
{
    try {
        Process();
    } catch (abi::__forced_unwind &) {
        throw; // thread cancellation must unwind
    } catch (...) {
        // A worker that fails just ends; its owner sees it finished.
    }
}

QString TUsageTotals::GetTimeRangeText(const QLocale &Locale) const
{
    return DayLo.format(QStringLiteral("t"), Locale) + QStringLiteral(" - ") + DayHi.format(QStringLiteral("t"), Locale);
}

QString TrimBlanks(const QString &Text)
{
    return TrimBlanks(QStringView(Text)).toString();
}

} // namespace flowtally
