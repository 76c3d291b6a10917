/*
 * Gives peer-sync tests both ends of a conversation on loopback: a database of known hours behind
 * a running TPeerSync, and raw sockets acting as other computers. A test adjusts what LoopbackEnv
 * returns and hands it to Start, which reads back the ports the system chose. Requests then go in
 * through Ask, SendDatagram or ConnectFrom, and Answer builds the bytes to compare with.
 * ScriptedPeer plays a remote server and Flood a crowd of clients, each on a thread that its
 * destructor joins. A request is eight bytes holding a day; an answer is a four-byte count, then
 * records, ended by closing the connection.
 */
#pragma once
// What the peer-sync tests share: raw sockets, a database of hours, scripted
// peers, floods from many loopback addresses, and the loopback fixture.
#include "tools/Core.PeerSync.h"

#include "engine/Core.Database.h"
#include "engine/General.Lang.h"
#include "engine/NetNamespace.h"
#include "engine/NetUtil.h"
#include "display/GUI.TimedMessage.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <thread>

using namespace flowtally;
using namespace std::chrono_literals;

namespace flowtally::peer_sync_test {

using Clock = std::chrono::steady_clock;

// Polls the condition on the caller's thread every 10 ms. It is tested before the clock is looked
// at, so it runs at least once even with a limit of zero.
inline bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 60000ms)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The result is already in network byte order and goes into sin_addr as it is, without htonl.
inline uint32_t Ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

inline double Day(int y, int m, int d)
{
    return DayTime::encodeDate(y, m, d).value();
}

// A fixed "today" keeps the record checks independent of the real date.
inline const double kToday = Day(2026, 3, 10);

// Adapters 1 and 2 and users 1 and 2 are the ids that usage rows can refer to. The database file
// lies in dir, which has to outlive the returned object.
inline std::unique_ptr<TFlowtallyDB> NewDb(const QTemporaryDir &dir, const QString &name)
{
    auto db = std::make_unique<TFlowtallyDB>(dir.filePath(name));
    // The lock refers to the heap object and not to the pointer, so it can still be released after
    // the return has moved db out.
    DBLocker lock(*db);
    db->ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'Ethernet'), "
                               "(2, 'wlan0', 0, 'Wireless'); INSERT INTO USER (ID, NAME) VALUES (1, 'ann'), (2, 'bob')"));
    return db;
}

inline void AddUsage(TFlowtallyDB &db, int adapter, int user, double day, int hour, int64_t in, int64_t out)
{
    DBLocker lock(db);
    db.Prepare(QStringLiteral("INSERT OR REPLACE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                              "VALUES (:A, :U, :DAY, :H, :I, :O)"));
    TQueryScope q(db);
    db.BindIntByName(QStringLiteral("A"), adapter);
    db.BindIntByName(QStringLiteral("U"), user);
    db.BindDateByName(QStringLiteral("DAY"), DayTime(day));
    db.BindIntByName(QStringLiteral("H"), hour);
    db.BindInt64ByName(QStringLiteral("I"), in);
    db.BindInt64ByName(QStringLiteral("O"), out);
    db.ExecPrepared();
    q.Close();
}

// Every hour of the Days days up to today, one row each, in one transaction.
inline void AddHistory(TFlowtallyDB &db, int days)
{
    DBLocker lock(db);
    db.BeginTransaction();
    db.Prepare(QStringLiteral("INSERT OR REPLACE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                              "VALUES (1, 1, ?, ?, ?, ?)"));
    // Days count up from the oldest. With days = 2, i = 0 is hour 0 of yesterday and i = 47 is
    // hour 23 of kToday, with 1047 in and 47 out. Today thus has all 24 hours, which is why asking
    // since kToday yields 24 records.
    for (int i = 0; i < days * 24; ++i) {
        db.BindDate(1, DayTime(kToday - days + 1 + i / 24));
        db.BindInt(2, i % 24);
        db.BindInt64(3, 1000 + i);
        db.BindInt64(4, i);
        db.ExecPrepared();
    }
    db.CloseQuery();
    db.Commit();
}

inline QStringList Rows(TFlowtallyDB &db, const QString &sql)
{
    DBLocker lock(db);
    db.QueryTable(sql);
    QStringList rows;
    // The cells lie in one flat list whose first row is skipped: with 2 columns, row 1 is cells 2
    // and 3.
    for (int r = 1; r <= db.TableRows(); ++r) {
        QStringList cells;
        for (int c = 0; c < db.TableColumns(); ++c)
            cells << db.TableCell(r * db.TableColumns() + c);
        rows << cells.join(QLatin1Char('|'));
    }
    db.FreeTable();
    return rows;
}

// The ORDER BY makes the rows comparable as a plain list. A peer without usage does not show up,
// because of the inner join.
inline const QString kPeerRows = QStringLiteral(
    "SELECT P.NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT FROM PEER_USAGE U JOIN PEER P ON P.ID = U.PEER_ID "
    "ORDER BY P.NAME, U.DAY, U.HOUR");
// Adds up adapters and users, leaving one row per day and hour, the same grain as a peer's record.
inline const QString kSummedUsage = QStringLiteral(
    "SELECT DAY, HOUR, SUM(DATA_IN), SUM(DATA_OUT) FROM USAGE GROUP BY DAY, HOUR ORDER BY DAY, HOUR");

// Returns a factory, not a list: each call builds a new TIfList from its own copy of items, with
// interfaces named if0, if1 and so on.
inline std::function<std::unique_ptr<TIfList>()> Adapters(std::vector<std::pair<TIPv4List, TIPv4List>> items)
{
    return [items] {
        auto list = std::make_unique<TIfList>();
        int n = 0;
        for (const auto &[addresses, masks] : items) {
            TIfItem *item = list->FindOrAdd(QStringLiteral("if%1").arg(n++));
            item->Addresses = addresses;
            item->Masks = masks;
        }
        return list;
    };
}

// The environment keeps a reference to db, so db has to outlive whatever runs with it. Tests
// change single fields of the result before passing it to Start.
inline TPeerEnvironment LoopbackEnv(TFlowtallyDB &db, const QString &name, uint16_t peerPort)
{
    TPeerEnvironment env;
    env.Db = [&db]() -> TFlowtallyDB & { return db; };
    env.ComputerName = [name] { return name; };
    env.IfList = Adapters({{{Ip("127.0.0.1")}, {Ip("255.255.255.255")}}});
    // Noon of the fixed day, well away from either midnight.
    env.Today = [] { return DayTime(kToday + 0.5); };
    env.BindAddress = QStringLiteral("127.0.0.1");
    // Port 0 lets the system pick a free port, so tests do not collide; Start reads the real one
    // back.
    env.Port = 0;
    env.PeerPort = peerPort;
    env.TurnMs = 50;
    env.AnnounceTurns = 1000000; // once, at the start
    env.WaitMs = 2000;
    env.ExchangeMs = 5000;
    return env;
}

// A plain socket of the test.
struct Fd
{
    // Owned by this object; -1 stands for no socket, which is also what the helpers below return
    // on failure, so their result can be wrapped unchecked and tested afterwards.
    int h = -1;
    explicit Fd(int handle = -1) : h(handle) {}
    ~Fd()
    {
        if (h >= 0)
            close(h);
    }
    // A copy would close the same descriptor twice. This rules out moving too, so lists of sockets
    // hold unique_ptr<Fd>.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

inline sockaddr_in Addr(const char *ip, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = Ip(ip);
    return sa;
}

// The caller owns the returned socket; -1 means the address or port could not be bound.
inline int BoundUdp(const char *ip, uint16_t port)
{
    const int h = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Addr(ip, port);
    if (bind(h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(h);
        return -1;
    }
    return h;
}

inline uint16_t PortOf(int h)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(h, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Binding to from first makes the receiver see that address as the sender. A failed ASSERT leaves
// only this helper, and the calling test goes on.
inline void SendDatagram(const char *from, const char *to, uint16_t port, const QByteArray &bytes)
{
    Fd s(BoundUdp(from, 0));
    ASSERT_GE(s.h, 0);
    const sockaddr_in sa = Addr(to, port);
    ASSERT_EQ(sendto(s.h, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&sa), sizeof sa),
              bytes.size());
}

// Everything a socket yields until the other side closes (or the time runs out).
inline QByteArray ReadAll(int h, std::chrono::milliseconds limit = 60000ms, bool *closed = nullptr)
{
    // An end of stream and a reset both set closed. Running out of time leaves it untouched, so
    // callers set it to false beforehand.
    QByteArray out;
    const auto end = Clock::now() + limit;
    for (;;) {
        // Worked out anew on each round, so the limit covers the whole answer and a slow trickle
        // of bytes cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{h, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        char buf[65536];
        const ssize_t n = recv(h, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buf, n);
    }
    return out;
}

// Takes a single datagram, cut at 1024 bytes. An empty result can mean that nothing came or that
// an empty datagram did.
inline QByteArray ReadDatagram(int h, std::chrono::milliseconds limit)
{
    pollfd p{h, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0)
        return {};
    char buf[1024];
    const ssize_t n = recv(h, buf, sizeof buf, 0);
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

inline int ConnectTo(const char *ip, uint16_t port)
{
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Addr(ip, port);
    if (connect(h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(h);
        return -1;
    }
    return h;
}

// A connection from a loopback address of our choosing, so one test can be
// many computers.
inline int ConnectFrom(const char *from, const char *ip, uint16_t port)
{
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = Addr(from, 0);
    const sockaddr_in sa = Addr(ip, port);
    // Binding before connecting fixes the source address the server sees; port 0 leaves the source
    // port to the system.
    if (bind(h, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || connect(h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(h);
        return -1;
    }
    return h;
}

// Whether the other side has closed (or reset) the connection by now,
// without waiting.
inline bool ClosedNow(int h)
{
    pollfd p{h, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char c;
    // Peeking leaves the byte in place for a later ReadAll. Unread data counts as open, even when
    // the other side has closed behind it.
    return recv(h, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// The eight bytes of a request, in the machine's own byte order: the day from which hours are
// wanted.
inline QByteArray Double(double v)
{
    QByteArray b(8, '\0');
    std::memcpy(b.data(), &v, 8);
    return b;
}

inline QByteArray Count(uint32_t n)
{
    QByteArray b(4, '\0');
    std::memcpy(b.data(), &n, 4);
    return b;
}

inline QByteArray Records(const std::vector<TPeerUsageRecord> &records)
{
    QByteArray out;
    for (const TPeerUsageRecord &r : records) {
        char b[kPeerUsageRecordSize];
        EncodePeerUsageRecord(r, b);
        out.append(b, sizeof b);
    }
    return out;
}

// No records still gives four bytes, a count of zero; two records give 4 + 2 *
// kPeerUsageRecordSize bytes.
inline QByteArray Answer(const std::vector<TPeerUsageRecord> &records)
{
    return Count(uint32_t(records.size())) + Records(records);
}

// The whole instance id is filled with idByte, so announcements under different names share one id
// unless the caller varies it.
inline QByteArray Announcement(const QByteArray &name, double lastDay, uint8_t idByte = 0x42)
{
    TPeerAnnouncement a;
    a.InstanceId.fill(idByte);
    a.LastUsageDay = lastDay;
    a.Name = name;
    return EncodePeerAnnouncement(a);
}

// A peer's serving side with a scripted answer: reads the request, writes the
// answer and closes (or hangs until told to stop).
class ScriptedPeer
{
public:
    ScriptedPeer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = Addr("127.0.0.1", 0);
        bind(m_listen, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
        listen(m_listen, 8);
        Port = PortOf(m_listen);
        // Started last, once the socket listens and Port is set, since Loop uses the socket
        // straight away.
        m_thread = std::thread([this] { Loop(); });
    }
    // The order matters: the flag and the shutdown get the thread out of its waits, and the socket
    // is closed only after the join, so Loop cannot poll a descriptor number that has been given
    // out again.
    ~ScriptedPeer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }

    uint16_t Port = 0;
    // While set, a connection stays open after its request was recorded and before anything is
    // sent back.
    std::atomic<bool> Hang{false};

    // Also reaches a connection held by Hang, as Loop copies the reply only after the hold ends.
    void SetReply(const QByteArray &reply)
    {
        std::lock_guard l(m_mutex);
        m_reply = reply;
    }

    // Counts connections whose request has been read or given up on, not those merely accepted.
    // The reply may still be on its way when the number rises.
    int Connections()
    {
        std::lock_guard l(m_mutex);
        return int(m_since.size());
    }
    // -1 before the first connection, NaN when the last request was shorter than eight bytes.
    double LastSince()
    {
        std::lock_guard l(m_mutex);
        return m_since.empty() ? -1 : m_since.back();
    }

private:
    void Loop()
    {
        while (!m_stop) {
            // The short timeout lets the loop notice m_stop. Connections are served one after the
            // other, and further ones wait in the backlog.
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            Fd c(accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
            if (c.h < 0)
                continue;
            const QByteArray request = ReadExact(c.h, 8);
            {
                std::lock_guard l(m_mutex);
                double since = NAN;
                if (request.size() == 8)
                    std::memcpy(&since, request.constData(), 8);
                m_since.push_back(since);
            }
            while (Hang && !m_stop)
                std::this_thread::sleep_for(10ms);
            QByteArray reply;
            {
                std::lock_guard l(m_mutex);
                reply = m_reply;
            }
            // MSG_NOSIGNAL keeps a peer that has already gone from ending the test program with
            // SIGPIPE. Leaving the loop body then closes c, which marks the end of the answer.
            send(c.h, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
        }
    }
    // Gives back fewer than n bytes when the other side closes or is silent for 2 s. As buf holds
    // 64 bytes, n must not be larger.
    static QByteArray ReadExact(int h, int n)
    {
        QByteArray out;
        while (out.size() < n) {
            pollfd p{h, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            char buf[64];
            const ssize_t got = recv(h, buf, size_t(n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, got);
        }
        return out;
    }

    int m_listen = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Guards m_since and m_reply, which the test's thread and Loop both use.
    std::mutex m_mutex;
    std::vector<double> m_since;
    QByteArray m_reply;
};

inline std::vector<TPeerUsageRecord> Decode(const QByteArray &bytes)
{
    std::vector<TPeerUsageRecord> out;
    // Starts behind the four-byte count, which is not checked against the records; an incomplete
    // record at the end is left out.
    for (qsizetype at = 4; at + kPeerUsageRecordSize <= bytes.size(); at += kPeerUsageRecordSize)
        out.push_back(DecodePeerUsageRecord(bytes.constData() + at));
    return out;
}

// Connections from many loopback addresses (127.0.1.1, 127.0.1.2 ...) that
// hold, drip, ask without reading, ask again and again, or ask for the last
// day as often as their address's budget allows (Asking, with the default
// budget), all from one thread. Up() says when every connection has been
// made once.
class Flood
{
public:
    // Reasked, Reconnecting and Asking open a new connection whenever one ends; a Silent, Drip or
    // Unread one that is closed stays closed.
    enum TKind { Silent, Drip, Unread, Reasked, Reconnecting, Asking };

    Flood(TKind kind, int addresses, int each, uint16_t port) : m_kind(kind), m_port(port)
    {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < each; ++i)
                m_slots.push_back({"127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250)});
        m_thread = std::thread([this] { Loop(); });
    }
    ~Flood()
    {
        // The sockets belong to the thread until it has been joined; only then may they be closed
        // here.
        m_stop = true;
        m_thread.join();
        for (Slot &s : m_slots)
            if (s.h >= 0)
                close(s.h);
    }
    bool Up() const { return m_up.load(); }
    int64_t Received() const { return m_received.load(); }
    // Connections that ended after yielding at least one byte; one closed unanswered does not
    // count.
    int Answers() const { return m_answers.load(); }

private:
    struct Slot
    {
        std::string from;
        int h = -1;
        int sent = 0;
        // Starts at the clock's epoch, so a dripping connection sends its first byte at once.
        Clock::time_point next{};
        int64_t got = 0;
    };

    // An asking address takes an answer from a budget that fills as the
    // server's does: a minute's worth of answers at first, then one every
    // two seconds.
    bool Spend(const std::string &from)
    {
        constexpr double kAnswers = 30, kPerSecond = kAnswers / 60;
        const auto now = Clock::now();
        // Leaves the budget alone when the address already has one, so its connections all draw on
        // the same one.
        auto [it, added] = m_budgets.try_emplace(from, Budget{kAnswers, now});
        Budget &b = it->second;
        // Fractions are kept across refusals. With 0.4 left, a try one second later finds 0.9 and
        // is refused; after another second it is 1.4, which pays for an answer and leaves 0.4.
        b.answers = std::min(kAnswers, b.answers + std::chrono::duration<double>(now - b.at).count() * kPerSecond);
        b.at = now;
        if (b.answers < 1)
            return false;
        b.answers -= 1;
        return true;
    }

    // On failure or an empty budget h stays -1, and Loop tries again on its next round for the
    // kinds that reopen.
    void Open(Slot &s)
    {
        if (m_kind == Asking && !Spend(s.from))
            return;
        s.h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_kind == Unread) {
            // A small window, so the answer waits on us rather than in the buffers.
            const int small = 4096;
            // Has to come before connect, because the window scaling is settled in the handshake.
            setsockopt(s.h, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        const sockaddr_in local = Addr(s.from.c_str(), 0);
        const sockaddr_in sa = Addr("127.0.0.1", m_port);
        if (bind(s.h, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
            || connect(s.h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            close(s.h);
            s.h = -1;
            return;
        }
        s.sent = 0;
        s.got = 0;
        if (m_kind == Unread || m_kind == Reasked || m_kind == Asking) {
            // Day 0 asks for the entire history, while Asking wants just the 24 hours of kToday.
            send(s.h, Double(m_kind == Asking ? kToday : 0).constData(), 8, MSG_NOSIGNAL);
            s.sent = 8;
        }
    }

    void Loop()
    {
        for (Slot &s : m_slots)
            Open(s);
        // Set once Open has run for each slot, whether or not it got a connection.
        m_up = true;
        while (!m_stop) {
            std::vector<pollfd> fds;
            // A closed slot goes in as -1, which poll skips, so fds[i] and m_slots[i] stay in
            // step. Unread requests no events but is still told of hangups and errors.
            for (const Slot &s : m_slots)
                fds.push_back({s.h, short(m_kind == Unread ? 0 : POLLIN), 0});
            // The timeout bounds how long stopping, dripping and reopening have to wait.
            poll(fds.data(), nfds_t(fds.size()), 20);
            const auto now = Clock::now();
            for (size_t i = 0; i < m_slots.size(); ++i) {
                Slot &s = m_slots[i];
                if (s.h < 0) {
                    if (m_kind == Reasked || m_kind == Reconnecting || m_kind == Asking)
                        Open(s);
                    // The poll result of this round belongs to no open socket, so a slot just
                    // reopened is looked at in the next round.
                    continue;
                }
                // Stops at seven of the eight bytes, so the request stays incomplete; the seventh
                // goes out about 1.8 s after the first, and from then on the connection just
                // hangs.
                if (m_kind == Drip && s.sent < 7 && now >= s.next) {
                    send(s.h, Double(0).constData() + s.sent++, 1, MSG_NOSIGNAL);
                    s.next = now + 300ms;
                }
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[65536];
                const ssize_t n = recv(s.h, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    m_received += n;
                    s.got += n;
                    continue;
                }
                // Nothing to read yet is not an end; a reset falls through and is handled like a
                // close.
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                m_answers += s.got > 0 ? 1 : 0;
                close(s.h);
                s.h = -1;
                if (m_kind == Reasked || m_kind == Reconnecting || m_kind == Asking)
                    Open(s);
            }
        }
    }

    struct Budget
    {
        double answers;
        Clock::time_point at;
    };
    // Used by the flood's own thread alone, so it needs no lock.
    std::map<std::string, Budget> m_budgets;

    TKind m_kind;
    uint16_t m_port;
    std::vector<Slot> m_slots;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_up{false};
    // Atomic, as are the flags and the answer count, because the test reads them while the thread
    // runs.
    std::atomic<int64_t> m_received{0};
    std::atomic<int> m_answers{0};
};

class PeerSyncLoopback : public ::testing::Test
{
protected:
    void SetUp() override { Db = NewDb(Dir, QStringLiteral("a.db3")); }
    // Sync is null when a test did not call Start. Tests that already switched it off come through
    // here again.
    void TearDown() override
    {
        if (Sync)
            Sync->SetActive(false);
    }
    // May be called repeatedly in one test, each call replacing the previous TPeerSync; the loops
    // over cases switch the old one off first.
    void Start(TPeerEnvironment env)
    {
        Sync = std::make_unique<TPeerSync>(std::move(env));
        Sync->SetActive(true);
        // Known only after SetActive, since the environment asks for port 0.
        ListenPort = Sync->Listener()->Socket().LocalPort();
        LocatorPort = Sync->Locator()->Socket().LocalPort();
        ASSERT_NE(ListenPort, 0);
        ASSERT_NE(LocatorPort, 0);
    }
    // A raw request from Since; the answer as it came and whether the server closed.
    QByteArray Ask(const QByteArray &request, bool *closed)
    {
        Fd c(ConnectTo("127.0.0.1", ListenPort));
        EXPECT_GE(c.h, 0);
        if (c.h < 0)
            return {};
        send(c.h, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        // Closes just the sending half: the server sees the end of the request, and the answer can
        // still come back.
        shutdown(c.h, SHUT_WR);
        return ReadAll(c.h, 60000ms, closed);
    }

    // Members are destroyed in reverse order: Sync goes first, as its environment refers to *Db,
    // then the database, and last the directory holding its file.
    QTemporaryDir Dir;
    std::unique_ptr<TFlowtallyDB> Db;
    std::unique_ptr<TPeerSync> Sync;
    uint16_t ListenPort = 0;
    uint16_t LocatorPort = 0;
};

} // namespace flowtally::peer_sync_test
