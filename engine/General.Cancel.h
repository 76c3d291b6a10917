#pragma once
// Ending network waits from another thread. Every worker thread has a cancel
// token (TThread's: its Terminate stops it); a transfer, an SNMP exchange or
// any other wait on the network that runs on that thread watches the token
// and the program-wide stop, and ends at once when either is raised. The
// token's descriptor becomes readable then, so a poll wakes without delay.
#include "engine/General.Exception.h"

#include <atomic>

namespace flowtally {

// A transfer ended because its wait was cancelled ("The transfer was
// cancelled").
class ETransferCancelled : public Exception
{
public:
    ETransferCancelled();
};

class TTransferCancel
{
public:
    TTransferCancel();
    ~TTransferCancel();
    TTransferCancel(const TTransferCancel &) = delete;
    TTransferCancel &operator=(const TTransferCancel &) = delete;

    // Ends the wait under way and every later one until Reset (any thread);
    // the sockets watched under this token are shut down.
    void Cancel();
    // Takes a Cancel back; a Stop stays.
    void Reset();
    // Ends the wait under way and every later one for good (any thread).
    void Stop();
    // Cancelled or stopped, or the program-wide stop is raised.
    bool Cancelled() const;
    // Readable once cancelled or stopped; -1 when the system gave none.
    int Descriptor() const { return m_wake; }

private:
    void Wake();
    void ShutDownSockets();

    int m_wake = -1; // eventfd
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_stopped{false};
};

// The token of the calling thread; null on a thread that has none (the GUI
// thread, threads that are no TThread).
TTransferCancel *CurrentTransferCancel();

// Makes Token the calling thread's for the scope's life.
class TTransferCancelScope
{
public:
    explicit TTransferCancelScope(TTransferCancel *Token);
    ~TTransferCancelScope();
    TTransferCancelScope(const TTransferCancelScope &) = delete;
    TTransferCancelScope &operator=(const TTransferCancelScope &) = delete;

private:
    TTransferCancel *m_previous;
};

// The program is ending: every network wait under way on any thread ends
// now, and every later one at once. There is no way back.
void StopAllTransfers();
bool AllTransfersStopped();
// Readable once StopAllTransfers was called; -1 when the system gave none.
int AllTransfersStoppedDescriptor();

// The program was told to end (SIGTERM, SIGINT), before its message loop
// may have seen it: safe to call from a signal handler.
void NoteQuitSignal();
// Told to end (NoteQuitSignal) or every transfer stopped: long work of the
// start (copies and checks of the database) ends at once.
bool QuitRequested();

// Watches Socket, opened for a transfer of Owner on the calling thread: it
// is shut down when the thread's token is cancelled or stopped, or at the
// program-wide stop. False, watching nothing, when that has happened
// already (the caller closes the socket and opens no connection).
bool WatchTransferSocket(int Socket, const void *Owner);
// Stops watching Socket and closes it; close()'s result.
int CloseTransferSocket(int Socket);
// Shuts the watched sockets of Owner down (How as for shutdown()).
void ShutDownTransferSockets(const void *Owner, int How);

// Whether a wait on the calling thread has to end now (its token, or the
// program-wide stop).
bool TransferCancelled();

// The descriptors a wait on the calling thread adds to its poll set: its
// token's and the program-wide stop's. Returns how many (0 to 2) it wrote.
int TransferCancelDescriptors(int (&Descriptors)[2]);

} // namespace flowtally
