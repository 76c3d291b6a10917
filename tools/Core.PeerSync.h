#pragma once
// Peer sync: the computers of one LAN that run the program see each other's
// traffic. Every instance announces itself about once a minute by a UDP
// broadcast on port 8703 and listens for the others; on an announcement it
// asks that peer over TCP for its hourly totals from the last day it stored
// on, and keeps them in PEER and PEER_USAGE. It answers the same request from
// its own USAGE, summed over adapters and users.
//
// Wire format (little-endian, no authentication):
//   announcement, one 280-byte datagram: instance id (16 bytes), last usage
//     day (double), name length (1 byte), name (255 bytes of UTF-8, padded);
//   request: the day to start from (double);
//   answer: a 32-bit record count, then that many 28-byte records of day
//     (double), hour (int32), bytes in and bytes out (int64 each).
// Only datagrams of exactly 280 bytes from a subnet of one of our adapters
// are heeded; every record of an answer is checked before anything is stored,
// and the database lock is never held while talking to a peer. What a peer
// cannot make us do: keep a name with control or bidirectional formatting
// characters, store an hour of more than 2^50 bytes, store more than 256
// peers, or buy more than it gives. An address has a few answers and a few
// megabytes of them a minute; a request waits for its answer in the
// listener, which costs a handle and no thread, and must come whole within
// 10 seconds (within 1 when its address already has its share waiting); an
// answer is sent from one summary of the hours shared by every connection,
// and an answer not being read gives its place up as a silent request does.
// Places are shared out by address, not by connection: a place among the
// waiting requests goes to a newcomer at the cost of the address that holds
// most, a free place among the answers to the address that has fewest
// running and has cost least lately, so however many addresses flood, a
// peer that asks now and then is answered.
#include "engine/General.DayTime.h"
#include "tools/General.BlockSocket.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QUuid>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace flowtally {

class TFlowtallyDB;
class TIfList;

inline constexpr uint16_t kPeerPort = 8703;
inline constexpr int kPeerAnnouncementSize = 280;
inline constexpr int kPeerUsageRecordSize = 28;
inline constexpr int kPeerNameSize = 255;
// The most bytes an hour record may carry each way: more than any link moves
// in an hour, and far enough from the 64-bit limit that sums of years of
// hours stay within it.
inline constexpr int64_t kMaxPeerHourBytes = int64_t(1) << 50;
// The most peers stored; a new peer beyond them is not stored.
inline constexpr int kMaxPeers = 256;
// The notice, in the program's language, that Computer's data (and any other
// new computer's) are not stored because kMaxPeers computers are kept.
QString PeerLimitNotice(const QString &Computer);

struct TPeerAnnouncement
{
    std::array<uint8_t, 16> InstanceId{};
    double LastUsageDay = 0;
    QByteArray Name; // UTF-8, at most 255 bytes
};

struct TPeerUsageRecord
{
    double Day = 0; // whole days since 1899-12-30
    int32_t Hour = 0;
    int64_t DataIn = 0;
    int64_t DataOut = 0;
    bool operator==(const TPeerUsageRecord &) const = default;
};

// The 280 bytes of an announcement (a longer name is cut to 255 bytes).
QByteArray EncodePeerAnnouncement(const TPeerAnnouncement &value);
// False unless the datagram has exactly 280 bytes and its name is valid UTF-8
// over the stated length without control characters (zero bytes among them)
// or characters that change the direction of text (see IsSafePeerName).
bool DecodePeerAnnouncement(const char *data, int64_t size, TPeerAnnouncement &value);
// A computer name as UTF-8 of at most 255 bytes, cut between characters.
QByteArray PeerNameBytes(const QString &name);
// False when the name holds a character that a name is never shown with
// (IsHiddenNameCharacter: controls, line separators, direction characters),
// which could make a name look like another one.
bool IsSafePeerName(const QString &name);

void EncodePeerUsageRecord(const TPeerUsageRecord &value, char *out);
TPeerUsageRecord DecodePeerUsageRecord(const char *in);
// A whole day from 2000-01-01 to the day after Today, hour 0 to 23, counts
// from 0 to kMaxPeerHourBytes.
bool IsValidPeerUsageRecord(const TPeerUsageRecord &value, DayTime today);
// The most records a peer may answer when asked from Since and announcing
// LastDay: 24 for every day asked, and 24 more for a day the clocks disagree on.
uint32_t PeerRecordBound(double since, double lastDay, DayTime today);

// What peer sync works with. Default() is the program's own; tests bind to
// loopback or a namespace, shorten the turns and give their own database.
struct TPeerEnvironment
{
    std::function<TFlowtallyDB &()> Db;
    std::function<QString()> ComputerName;
    std::function<std::unique_ptr<TIfList>()> IfList;
    std::function<DayTime()> Today;
    QString BindAddress = QStringLiteral("0.0.0.0");
    uint16_t Port = kPeerPort;     // bound for announcements and requests (0: any free port)
    uint16_t PeerPort = kPeerPort; // the other instances' port
    int TurnMs = 1000;             // one turn of the locator
    int AnnounceTurns = 60;        // an announcement every this many turns
    int WaitMs = 10000;            // each wait of a connection
    int ExchangeMs = 60000;        // a whole request or answer
    int RequestMs = 10000;         // a whole request to our serving side, and
                                   // the longest an answer may go unread
    int QuickRequestMs = 1000;     // the same beyond an address's share
    int MaxServers = 32;           // answers sent at once
    int MaxServersPerAddress = 3;  // of them, and of requests waiting, from one address
    int MaxWaiting = 256;          // requests waiting, from all addresses
    int AnswersPerMinute = 30;     // answers one address may have
    int64_t BytesPerMinute = 4 << 20; // answer bytes one address may cost
    int MinuteMs = 60000;          // the minute of these two
    // The clock of what an address may cost and of how long a request may
    // take to come (steady time when empty).
    std::function<std::chrono::steady_clock::time_point()> Now;
    int MaxClients = 8;            // connections to peers at once
    // Says once what was refused (a peer beyond kMaxPeers); by default a
    // line on stderr with the program's name, as every error, and a timed
    // message.
    std::function<void(const QString &)> Notice;

    static TPeerEnvironment Default();
};

class TPeerThread;
class TPeerServerConnection;

// What the threads of one peer sync share: the environment, the running
// connections (so switching off can end them at once), what each address
// may still cost and the summed hours.
class TPeerContext
{
public:
    explicit TPeerContext(TPeerEnvironment env);
    ~TPeerContext();
    TPeerContext(const TPeerContext &) = delete;
    TPeerContext &operator=(const TPeerContext &) = delete;

    const TPeerEnvironment Env;
    // The environment's clock.
    std::chrono::steady_clock::time_point Now() const { return Env.Now ? Env.Now() : std::chrono::steady_clock::now(); }

    // Claims the one client connection a peer may have; false when it has
    // one, too many run, or the context stops.
    bool ClaimClient(const QString &name);
    void ReleaseClient(const QString &name);
    // What Admit says of a request that has come whole.
    enum class TAdmission { Answer, NoBudget, NoPlace, Full, Stopping };
    // Gives the request of Connection from Address (network order) a place
    // among the answers sent, and takes one answer from its address's budget.
    // NoBudget (with Retry, when the budget allows an answer again) while the
    // address has used its answers or bytes of the minute. NoPlace while the
    // address's last answer is being made, or while it has
    // MaxServersPerAddress answers running, and Full while MaxServers run,
    // as long as none of them has waited a second for its reader; otherwise
    // the one that has waited longest for its reader is ended and gives its
    // place up.
    TAdmission Admit(TPeerServerConnection &connection, uint32_t address, TBlockSocket::TClock::time_point &Retry);
    // Bytes the answer of Connection costs its address's budget (taken
    // before it is sent). Until then the address's next request waits, so
    // that what one answer costs is known before the next begins.
    void Charge(TPeerServerConnection &connection, int64_t bytes);
    void ReleaseServer(TPeerServerConnection &connection);
    // Answers being sent to Address.
    int ServingFrom(uint32_t address);
    // What Address may still cost of a minute's worth, the smaller of its
    // answers and its bytes: 1 when it has cost nothing lately, below 0 in debt.
    double BudgetLeft(uint32_t address);
    // Forgets the budgets that are whole again.
    void ForgetSpentBudgets();
    // The summed hours of every day as answered (the records of an answer
    // from day 0, without its count), shared by every answer that reaches
    // back further than a month; made anew when the usage has changed.
    std::shared_ptr<const QByteArray> Hours(DayTime today);
    // Lets go of the summed hours when nobody asked for them for this long.
    void DropHoursUnusedFor(std::chrono::milliseconds age);
    // Starts a connection thread and keeps it until it has ended; refused
    // (the thread is freed unstarted) once the context stops.
    void Launch(std::unique_ptr<TPeerThread> thread);
    // Ends every connection and waits for them; nothing new starts afterwards.
    void StopAll();
    // Connection threads not yet ended.
    int Running();
    // Passes Text to the environment's notice the first time only.
    void NoticeOnce(const QString &Text);

private:
    void ReapLocked(std::vector<std::unique_ptr<TPeerThread>> &done);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<TPeerThread>> m_threads;
    std::set<QString> m_clients;
    // The answers being sent, in the order they began.
    struct TServing
    {
        TPeerServerConnection *Connection;
        uint32_t Address;
    };
    std::vector<TServing> m_servers;
    // What an address may still cost this minute; refilled as time passes
    // up to a whole minute's worth, and in debt after a large answer.
    struct TBudget
    {
        double Answers = 0;
        double Bytes = 0;
        TBlockSocket::TClock::time_point At{};
        int Preparing = 0; // answers admitted and not yet charged
    };
    TBudget &BudgetLocked(uint32_t address, TBlockSocket::TClock::time_point now);
    std::map<uint32_t, TBudget> m_budgets;
    // The summed hours and what they were made from.
    struct THours
    {
        std::shared_ptr<const QByteArray> Records;
        double Today = 0;
        int64_t Changes = -1;
        int64_t DataVersion = -1;
        TBlockSocket::TClock::time_point Used{};
    };
    std::mutex m_hoursMutex;
    THours m_hours;
    bool m_stopping = false;
    bool m_noticed = false;
};

// A worker thread over one socket. Construct, set the fields, then Start:
// Setup runs on the creating thread, Run on the new one. Terminate aborts
// the socket, so a blocked receive, accept or wait returns at once.
class TPeerThread : public QThread
{
public:
    TPeerThread(TPeerContext &context, TBlockSocket::TKind kind);
    ~TPeerThread() override;

    void Start();
    void Terminate();
    bool Terminated() const { return m_terminated.load(); }
    // After wait() or isFinished(), before freeing: everything Run did is
    // seen here (an explicit hand-over, as the sanitizers cannot see Qt's).
    bool RunEnded() const { return m_ended.load(std::memory_order_acquire); }
    TBlockSocket &Socket() { return *m_socket; }

    virtual void Setup() {}
    virtual void Run() = 0;

protected:
    // After Run, on the thread (releases claims).
    virtual void Finish() {}

    TPeerContext &Context;

private:
    void run() final;

    std::unique_ptr<TBlockSocket> m_socket;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_ended{false};
};

class TPeerLocator : public TPeerThread
{
public:
    explicit TPeerLocator(TPeerContext &context) : TPeerThread(context, TBlockSocket::TKind::Udp) {}

    QUuid InstanceId;
    uint32_t Turn = 0;

    void Setup() override;
    void Run() override;
    void Announce();
    double GetLastUsageDay();
    double GetLastPeerDay(const QString &name);

    // The instance id as sent (the GUID's binary form); made anew by Setup,
    // that is at every switch on.
    std::array<uint8_t, 16> InstanceBytes() const;

private:
    void Handle(const char *data, int64_t size, uint32_t source);
    void RefreshSubnets(const TIfList &list);
    bool InOurSubnets(uint32_t source) const;

    std::array<uint8_t, 16> m_idBytes{};
    std::vector<std::pair<uint32_t, uint32_t>> m_subnets; // address, mask (network order)
    TBlockSocket::TClock::time_point m_subnetsRead{};
};

// Accepts connections and waits for their requests itself, so a silent or
// slow peer costs a handle and no thread; a request that has come whole gets
// a connection thread for its answer once its address's budget and a place
// allow, or is closed when its time is up.
class TPeerListener : public TPeerThread
{
public:
    explicit TPeerListener(TPeerContext &context) : TPeerThread(context, TBlockSocket::TKind::Tcp) {}
    ~TPeerListener() override;
    void Setup() override;
    void Run() override;

private:
    struct TWaiting
    {
        int Handle = -1;
        uint32_t Address = 0;
        TBlockSocket::TClock::time_point Deadline{};
        TBlockSocket::TClock::time_point Retry{}; // when a whole request tries again
        char Request[8]{};
        int Received = 0;
    };
    void AcceptAll();
    // Keeps the connection among the waiting ones; false when there was no
    // room for it, so that it was closed or another one from an address
    // holding more was.
    bool Take(int handle, uint32_t address);
    void Read(TWaiting &w);
    // Answers what can be answered; the time of the next try.
    TBlockSocket::TClock::time_point AdmitWhole();
    void Drop(size_t index);

    bool m_listening = false;
    std::vector<TWaiting> m_waiting; // in the order they came
    std::map<uint32_t, int> m_held;  // of them, by address
    void Forget(uint32_t address);
    // While every place is taken, connections are accepted a few at a time
    // and the rest wait in the system's queue until then: floods coming back
    // as soon as they are closed cost a bounded number of accepts a second.
    TBlockSocket::TClock::time_point m_acceptFrom{};
};

class TPeerServerConnection : public TPeerThread
{
public:
    explicit TPeerServerConnection(TPeerContext &context) : TPeerThread(context, TBlockSocket::TKind::Tcp) {}
    // The request (the listener has read it) and where it came from.
    double Since = 0;
    uint32_t Address = 0;

    void Run() override;
    // The whole answer (count and records) to a request from Since.
    static QByteArray BuildAnswer(TFlowtallyDB &db, double since, DayTime today);
    // Since when the answer has waited for its reader to take more (0: it
    // has not); the listener reads it under the context's lock.
    int64_t StalledSince() const { return m_stalledSince.load(); }

protected:
    void Finish() override { Context.ReleaseServer(*this); }

private:
    // Sends Size bytes; false when the reader took nothing for RequestMs,
    // the exchange's time is up or the connection ended.
    bool Stream(const char *data, int64_t size, TBlockSocket::TClock::time_point deadline);
    std::atomic<int64_t> m_stalledSince{0};
    bool m_charged = false; // under the context's lock
    friend class TPeerContext;
};

class TPeerClientConnection : public TPeerThread
{
public:
    explicit TPeerClientConnection(TPeerContext &context) : TPeerThread(context, TBlockSocket::TKind::Tcp) {}

    uint16_t PeerPort = kPeerPort;
    QString PeerAddress;
    double Since = 0;
    TPeerAnnouncement Announcement;
    // Set by the locator when it claimed the peer for this connection.
    bool Claimed = false;

    void Run() override;
    // One transaction: the peer's row and every record (replacing rows of the
    // same day and hour). False, storing nothing, for a new peer when
    // kMaxPeers are stored. Raises ESQLiteException after rolling back.
    static bool StoreRecords(TFlowtallyDB &db, const QString &name, const std::vector<TPeerUsageRecord> &records);

protected:
    void Finish() override;
};

class TPeerSync
{
public:
    TPeerSync() : m_env(TPeerEnvironment::Default()) {}
    explicit TPeerSync(TPeerEnvironment env) : m_env(std::move(env)) {}
    ~TPeerSync();
    TPeerSync(const TPeerSync &) = delete;
    TPeerSync &operator=(const TPeerSync &) = delete;

    bool Active() const { return m_active; }
    // Nothing when unchanged. On: a locator, then a listener, both running at
    // once. Off: the locator, the listener and every connection end, and this
    // waits for them.
    void SetActive(bool Value);
    // Takes effect at the next switch on.
    void SetEnvironment(TPeerEnvironment env) { m_env = std::move(env); }

    TPeerLocator *Locator() const { return m_locator.get(); }
    TPeerListener *Listener() const { return m_listener.get(); }
    // Connection threads still running (0 when inactive).
    int Connections() const { return m_context ? m_context->Running() : 0; }

private:
    TPeerEnvironment m_env;
    bool m_active = false;
    std::unique_ptr<TPeerContext> m_context;
    std::unique_ptr<TPeerLocator> m_locator;
    std::unique_ptr<TPeerListener> m_listener;
};

// The program's peer sync, created on first use.
TPeerSync &PeerSync();
void FreePeerSync();

} // namespace flowtally
