#include "engine/General.Cancel.h"

#include "engine/General.Lang.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace flowtally {

namespace {

thread_local TTransferCancel *t_current = nullptr;

std::atomic<bool> g_allStopped{false};
std::atomic<bool> g_quitSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Made once and never closed: a wait may still poll it while the program
// ends.
int StopDescriptor()
{
    static const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return descriptor;
}

// The watched sockets with the token and the owner they were opened under.
// A socket is closed under the lock, so a shutdown never meets a number
// that has meanwhile been given to another file.
struct TWatched
{
    const TTransferCancel *Token;
    const void *Owner;
};
// Made on first use: a token may be stopped during another unit's static
// initialisation (a guard made before main), before this unit's globals are.
std::mutex &SocketsLock()
{
    static std::mutex lock;
    return lock;
}

std::map<int, TWatched> &Sockets()
{
    static std::map<int, TWatched> sockets;
    return sockets;
}

void Signal(int Descriptor)
{
    if (Descriptor < 0)
        return;
    const uint64_t one = 1;
    // A full counter is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(Descriptor, &one, sizeof one);
}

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
    {
        // A socket that outlives its token is no longer this one's.
        std::lock_guard lock(SocketsLock());
        for (auto &[socket, watched] : Sockets())
            if (watched.Token == this)
                watched.Token = nullptr;
    }
    if (m_wake >= 0)
        ::close(m_wake);
}

void TTransferCancel::Wake()
{
    Signal(m_wake);
}

void TTransferCancel::ShutDownSockets()
{
    std::lock_guard lock(SocketsLock());
    for (const auto &[socket, watched] : Sockets())
        if (watched.Token == this)
            ::shutdown(socket, SHUT_RDWR);
}

void TTransferCancel::Cancel()
{
    m_cancelled = true;
    Wake();
    ShutDownSockets();
}

void TTransferCancel::Stop()
{
    m_stopped = true;
    Wake();
    ShutDownSockets();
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
    std::lock_guard lock(SocketsLock());
    for (const auto &[socket, watched] : Sockets())
        ::shutdown(socket, SHUT_RDWR);
}

bool WatchTransferSocket(int Socket, const void *Owner)
{
    // Taken under the lock, after which a cancel that comes sees the socket;
    // one that came before is seen here.
    std::lock_guard lock(SocketsLock());
    if (TransferCancelled())
        return false;
    Sockets()[Socket] = TWatched{t_current, Owner};
    return true;
}

int CloseTransferSocket(int Socket)
{
    std::lock_guard lock(SocketsLock());
    Sockets().erase(Socket);
    return ::close(Socket);
}

void ShutDownTransferSockets(const void *Owner, int How)
{
    std::lock_guard lock(SocketsLock());
    for (const auto &[socket, watched] : Sockets())
        if (watched.Owner == Owner)
            ::shutdown(socket, How);
}

bool AllTransfersStopped()
{
    return g_allStopped;
}

int AllTransfersStoppedDescriptor()
{
    return StopDescriptor();
}

void NoteQuitSignal()
{
    g_quitSignalled.store(true, std::memory_order_relaxed);
}

bool QuitRequested()
{
    return g_quitSignalled.load(std::memory_order_relaxed) || g_allStopped;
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

} // namespace flowtally
