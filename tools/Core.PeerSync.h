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
// peers, hold a serving connection without sending its whole request within
// 5 seconds, or keep other peers from being served by holding connections:
// one address has only a few at once, and when every place is taken the
// connection that has waited longest for its request gives its place up.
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
    int RequestMs = 5000;          // a whole request to our serving side
    int MaxServers = 32;           // connections served at once
    int MaxServersPerAddress = 3;  // of them from one address
    int MaxClients = 8;            // connections to peers at once
    // Says once what was refused (a peer beyond kMaxPeers); by default a
    // line on stderr with the program's name, as every error, and a timed
    // message.
    std::function<void(const QString &)> Notice;

    static TPeerEnvironment Default();
};

class TPeerThread;
class TPeerServerConnection;

// What the threads of one peer sync share: the environment and the running
// connections, so switching off can end them at once.
class TPeerContext
{
public:
    explicit TPeerContext(TPeerEnvironment env);
    ~TPeerContext();
    TPeerContext(const TPeerContext &) = delete;
    TPeerContext &operator=(const TPeerContext &) = delete;

    const TPeerEnvironment Env;

    // Claims the one client connection a peer may have; false when it has
    // one, too many run, or the context stops.
    bool ClaimClient(const QString &name);
    void ReleaseClient(const QString &name);
    // Gives an accepted connection from Address (network order) a place;
    // false when that address has MaxServersPerAddress places, or when every
    // place is taken by a connection that is answered already, or the context
    // stops. When every place is taken, the connection that has waited
    // longest for its request is ended and gives its place up.
    bool ClaimServer(TPeerServerConnection &connection, uint32_t address);
    // The connection has its whole request and is answered: from now on it
    // keeps its place. False when it was ended for another one already.
    bool BeginAnswer(TPeerServerConnection &connection);
    void ReleaseServer(TPeerServerConnection &connection);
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
    // The served connections in the order they came.
    struct TServing
    {
        TPeerServerConnection *Connection;
        uint32_t Address;
        bool Answering;
    };
    std::vector<TServing> m_servers;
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

class TPeerListener : public TPeerThread
{
public:
    explicit TPeerListener(TPeerContext &context) : TPeerThread(context, TBlockSocket::TKind::Tcp) {}
    void Setup() override;
    void Run() override;

private:
    bool m_listening = false;
};

class TPeerServerConnection : public TPeerThread
{
public:
    explicit TPeerServerConnection(TPeerContext &context) : TPeerThread(context, TBlockSocket::TKind::Tcp) {}
    void Run() override;
    // The whole answer (count and records) to a request from Since.
    static QByteArray BuildAnswer(TFlowtallyDB &db, double since, DayTime today);

protected:
    void Finish() override { Context.ReleaseServer(*this); }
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
