#include "engine/General.Cancel.h"

#include "engine/General.Lang.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace flowtally {

namespace {

thread_local TTransferCancel *t_current = nullptr;

std::atomic<bool> g_allStopped{false};

// Made once and never closed: a wait may still poll it while the program
// ends.
int StopDescriptor()
{
    static const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return descriptor;
}

void Signal(int Descriptor)
{
    if (Descriptor < 0)
        return;
    const uint64_t one = 1;
    // A full counter is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(Descriptor, &one, sizeof one);
}

// Without a descriptor to wake it, a wait looks at the flags this often.
constexpr int kFlagPollMs = 50;

} // namespace

ETransferCancelled::ETransferCancelled()
    : Exception(Lang().Translate(QStringLiteral("The transfer was cancelled")))
{
}

TTransferCancel::TTransferCancel() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

TTransferCancel::~TTransferCancel()
{
    if (m_wake >= 0)
        ::close(m_wake);
}

void TTransferCancel::Wake()
{
    Signal(m_wake);
}

void TTransferCancel::Cancel()
{
    m_cancelled = true;
    Wake();
}

void TTransferCancel::Stop()
{
    m_stopped = true;
    Wake();
}

void TTransferCancel::Reset()
{
    m_cancelled = false;
    if (m_wake >= 0) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_wake, &value, sizeof value);
    }
    // A Stop that came meanwhile keeps the descriptor readable.
    if (m_stopped)
        Wake();
}

bool TTransferCancel::Cancelled() const
{
    return m_cancelled || m_stopped || g_allStopped;
}

TTransferCancel *CurrentTransferCancel()
{
    return t_current;
}

TTransferCancelScope::TTransferCancelScope(TTransferCancel *Token) : m_previous(t_current)
{
    t_current = Token;
}

TTransferCancelScope::~TTransferCancelScope()
{
    t_current = m_previous;
}

void StopAllTransfers()
{
    g_allStopped = true;
    Signal(StopDescriptor());
}

bool AllTransfersStopped()
{
    return g_allStopped;
}

int AllTransfersStoppedDescriptor()
{
    return StopDescriptor();
}

bool TransferCancelled()
{
    return g_allStopped || (t_current && t_current->Cancelled());
}

int TransferCancelDescriptors(int (&Descriptors)[2])
{
    int count = 0;
    if (t_current && t_current->Descriptor() >= 0)
        Descriptors[count++] = t_current->Descriptor();
    if (StopDescriptor() >= 0)
        Descriptors[count++] = StopDescriptor();
    return count;
}

int WaitForSocket(int Socket, short Events, int TimeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    int cancel[2];
    const int cancelCount = TransferCancelDescriptors(cancel);
    // Without both descriptors a flag may change unseen: look again soon.
    const bool watchFlags = cancelCount < (t_current ? 2 : 1);
    for (;;) {
        if (TransferCancelled())
            return -1;
        int wait = -1;
        if (TimeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
        if (watchFlags && (wait < 0 || wait > kFlagPollMs))
            wait = kFlagPollMs;
        pollfd fds[3] = {{Socket, Events, 0}};
        for (int i = 0; i < cancelCount; ++i)
            fds[1 + i] = {cancel[i], POLLIN, 0};
        const int ready = ::poll(fds, nfds_t(1 + cancelCount), wait);
        if (ready < 0 && errno != EINTR)
            return kWaitFailed;
        if (TransferCancelled())
            return -1;
        if (ready > 0 && fds[0].revents)
            return fds[0].revents;
        if (TimeoutMs >= 0 && Clock::now() >= deadline)
            return 0;
    }
}

} // namespace flowtally
