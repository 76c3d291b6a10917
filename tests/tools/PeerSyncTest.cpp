// Peer sync over real sockets: the serving side against a raw client, the
// announcements, the asking side against scripted peers (good and bad), the
// switch-off while transfers hang, all on loopback; and two instances in two
// network namespaces joined by a veth pair exchanging their hours.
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

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 60000ms)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

uint32_t Ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

double Day(int y, int m, int d)
{
    return DayTime::encodeDate(y, m, d).value();
}

// A fixed "today" keeps the record checks independent of the real date.
const double kToday = Day(2026, 3, 10);

std::unique_ptr<TFlowtallyDB> NewDb(const QTemporaryDir &dir, const QString &name)
{
    auto db = std::make_unique<TFlowtallyDB>(dir.filePath(name));
    DBLocker lock(*db);
    db->ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'Ethernet'), "
                               "(2, 'wlan0', 0, 'Wireless'); INSERT INTO USER (ID, NAME) VALUES (1, 'ann'), (2, 'bob')"));
    return db;
}

void AddUsage(TFlowtallyDB &db, int adapter, int user, double day, int hour, int64_t in, int64_t out)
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
void AddHistory(TFlowtallyDB &db, int days)
{
    DBLocker lock(db);
    db.BeginTransaction();
    db.Prepare(QStringLiteral("INSERT OR REPLACE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                              "VALUES (1, 1, ?, ?, ?, ?)"));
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

QStringList Rows(TFlowtallyDB &db, const QString &sql)
{
    DBLocker lock(db);
    db.QueryTable(sql);
    QStringList rows;
    for (int r = 1; r <= db.TableRows(); ++r) {
        QStringList cells;
        for (int c = 0; c < db.TableColumns(); ++c)
            cells << db.TableCell(r * db.TableColumns() + c);
        rows << cells.join(QLatin1Char('|'));
    }
    db.FreeTable();
    return rows;
}

const QString kPeerRows = QStringLiteral(
    "SELECT P.NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT FROM PEER_USAGE U JOIN PEER P ON P.ID = U.PEER_ID "
    "ORDER BY P.NAME, U.DAY, U.HOUR");
const QString kSummedUsage = QStringLiteral(
    "SELECT DAY, HOUR, SUM(DATA_IN), SUM(DATA_OUT) FROM USAGE GROUP BY DAY, HOUR ORDER BY DAY, HOUR");

std::function<std::unique_ptr<TIfList>()> Adapters(std::vector<std::pair<TIPv4List, TIPv4List>> items)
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

TPeerEnvironment LoopbackEnv(TFlowtallyDB &db, const QString &name, uint16_t peerPort)
{
    TPeerEnvironment env;
    env.Db = [&db]() -> TFlowtallyDB & { return db; };
    env.ComputerName = [name] { return name; };
    env.IfList = Adapters({{{Ip("127.0.0.1")}, {Ip("255.255.255.255")}}});
    env.Today = [] { return DayTime(kToday + 0.5); };
    env.BindAddress = QStringLiteral("127.0.0.1");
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
    int h = -1;
    explicit Fd(int handle = -1) : h(handle) {}
    ~Fd()
    {
        if (h >= 0)
            close(h);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

sockaddr_in Addr(const char *ip, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = Ip(ip);
    return sa;
}

int BoundUdp(const char *ip, uint16_t port)
{
    const int h = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Addr(ip, port);
    if (bind(h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(h);
        return -1;
    }
    return h;
}

uint16_t PortOf(int h)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(h, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

void SendDatagram(const char *from, const char *to, uint16_t port, const QByteArray &bytes)
{
    Fd s(BoundUdp(from, 0));
    ASSERT_GE(s.h, 0);
    const sockaddr_in sa = Addr(to, port);
    ASSERT_EQ(sendto(s.h, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&sa), sizeof sa),
              bytes.size());
}

// Everything a socket yields until the other side closes (or the time runs out).
QByteArray ReadAll(int h, std::chrono::milliseconds limit = 60000ms, bool *closed = nullptr)
{
    QByteArray out;
    const auto end = Clock::now() + limit;
    for (;;) {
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

QByteArray ReadDatagram(int h, std::chrono::milliseconds limit)
{
    pollfd p{h, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0)
        return {};
    char buf[1024];
    const ssize_t n = recv(h, buf, sizeof buf, 0);
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

int ConnectTo(const char *ip, uint16_t port)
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
int ConnectFrom(const char *from, const char *ip, uint16_t port)
{
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = Addr(from, 0);
    const sockaddr_in sa = Addr(ip, port);
    if (bind(h, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || connect(h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        close(h);
        return -1;
    }
    return h;
}

// Whether the other side has closed (or reset) the connection by now,
// without waiting.
bool ClosedNow(int h)
{
    pollfd p{h, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char c;
    return recv(h, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

QByteArray Double(double v)
{
    QByteArray b(8, '\0');
    std::memcpy(b.data(), &v, 8);
    return b;
}

QByteArray Count(uint32_t n)
{
    QByteArray b(4, '\0');
    std::memcpy(b.data(), &n, 4);
    return b;
}

QByteArray Records(const std::vector<TPeerUsageRecord> &records)
{
    QByteArray out;
    for (const TPeerUsageRecord &r : records) {
        char b[kPeerUsageRecordSize];
        EncodePeerUsageRecord(r, b);
        out.append(b, sizeof b);
    }
    return out;
}

QByteArray Answer(const std::vector<TPeerUsageRecord> &records)
{
    return Count(uint32_t(records.size())) + Records(records);
}

QByteArray Announcement(const QByteArray &name, double lastDay, uint8_t idByte = 0x42)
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
        m_thread = std::thread([this] { Loop(); });
    }
    ~ScriptedPeer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }

    uint16_t Port = 0;
    std::atomic<bool> Hang{false};

    void SetReply(const QByteArray &reply)
    {
        std::lock_guard l(m_mutex);
        m_reply = reply;
    }

    int Connections()
    {
        std::lock_guard l(m_mutex);
        return int(m_since.size());
    }
    double LastSince()
    {
        std::lock_guard l(m_mutex);
        return m_since.empty() ? -1 : m_since.back();
    }

private:
    void Loop()
    {
        while (!m_stop) {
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
            send(c.h, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
        }
    }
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
    std::mutex m_mutex;
    std::vector<double> m_since;
    QByteArray m_reply;
};

std::vector<TPeerUsageRecord> Decode(const QByteArray &bytes)
{
    std::vector<TPeerUsageRecord> out;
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
        m_stop = true;
        m_thread.join();
        for (Slot &s : m_slots)
            if (s.h >= 0)
                close(s.h);
    }
    bool Up() const { return m_up.load(); }
    int64_t Received() const { return m_received.load(); }
    int Answers() const { return m_answers.load(); }

private:
    struct Slot
    {
        std::string from;
        int h = -1;
        int sent = 0;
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
        auto [it, added] = m_budgets.try_emplace(from, Budget{kAnswers, now});
        Budget &b = it->second;
        b.answers = std::min(kAnswers, b.answers + std::chrono::duration<double>(now - b.at).count() * kPerSecond);
        b.at = now;
        if (b.answers < 1)
            return false;
        b.answers -= 1;
        return true;
    }

    void Open(Slot &s)
    {
        if (m_kind == Asking && !Spend(s.from))
            return;
        s.h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_kind == Unread) {
            // A small window, so the answer waits on us rather than in the buffers.
            const int small = 4096;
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
            send(s.h, Double(m_kind == Asking ? kToday : 0).constData(), 8, MSG_NOSIGNAL);
            s.sent = 8;
        }
    }

    void Loop()
    {
        for (Slot &s : m_slots)
            Open(s);
        m_up = true;
        while (!m_stop) {
            std::vector<pollfd> fds;
            for (const Slot &s : m_slots)
                fds.push_back({s.h, short(m_kind == Unread ? 0 : POLLIN), 0});
            poll(fds.data(), nfds_t(fds.size()), 20);
            const auto now = Clock::now();
            for (size_t i = 0; i < m_slots.size(); ++i) {
                Slot &s = m_slots[i];
                if (s.h < 0) {
                    if (m_kind == Reasked || m_kind == Reconnecting || m_kind == Asking)
                        Open(s);
                    continue;
                }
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
    std::map<std::string, Budget> m_budgets;

    TKind m_kind;
    uint16_t m_port;
    std::vector<Slot> m_slots;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_up{false};
    std::atomic<int64_t> m_received{0};
    std::atomic<int> m_answers{0};
};

// ---------------------------------------------------------------------------

TEST(PeerSyncWire, RecordsKeepTheirByteLayout)
{
    TPeerAnnouncement a;
    for (int i = 0; i < 16; ++i)
        a.InstanceId[size_t(i)] = uint8_t(i + 1);
    a.LastUsageDay = 46091.0;
    a.Name = "büro";
    const QByteArray bytes = EncodePeerAnnouncement(a);
    ASSERT_EQ(bytes.size(), 280);
    EXPECT_EQ(bytes.left(16).toHex(), "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(bytes.mid(16, 8), Double(46091.0));
    EXPECT_EQ(uint8_t(bytes[24]), 5);
    EXPECT_EQ(bytes.mid(25, 5), QByteArray("b\xc3\xbcro"));
    EXPECT_EQ(bytes.mid(30), QByteArray(250, '\0'));

    char r[kPeerUsageRecordSize];
    EncodePeerUsageRecord({46091.0, 23, 0x0102030405060708LL, 9}, r);
    EXPECT_EQ(QByteArray(r, 28).toHex(), Double(46091.0).toHex() + "17000000" + "0807060504030201" + "0900000000000000");

    // A name longer than 255 bytes is cut between characters.
    EXPECT_EQ(PeerNameBytes(QString(200, QChar(0xE9))).size(), 254);
    EXPECT_EQ(PeerNameBytes(QString(300, QLatin1Char('a'))).size(), 255);
}

TEST(PeerSyncWire, AnnouncementsAreCheckedBeforeUse)
{
    const QByteArray good = Announcement("pc", 100);
    struct Case
    {
        const char *what;
        QByteArray bytes;
        bool accepted;
    };
    QByteArray badUtf8 = good, zeroInName = good, longName = good;
    badUtf8[24] = 2;
    badUtf8[25] = char(0xC3);
    badUtf8[26] = char(0x28);
    zeroInName[24] = 3; // "pc" and a zero byte
    longName[24] = char(255);
    std::memset(longName.data() + 25, 'x', 255);
    const Case cases[] = {
        {"as sent", good, true},
        {"one byte short", good.left(279), false},
        {"one byte long", good + '\0', false},
        {"invalid UTF-8", badUtf8, false},
        {"zero byte inside the stated length", zeroInName, false},
        {"255-byte name", longName, true},
        {"other scripts", Announcement("Büro-名前-مكتب", 100), true},
        // Characters that hide what a name is or make it look like another.
        {"a tab", Announcement("pc\tone", 100), false},
        {"an escape", Announcement("pc\x1b[2J", 100), false},
        {"DEL", Announcement("pc\x7f", 100), false},
        {"a C1 control (U+0085)", Announcement("pc\xc2\x85", 100), false},
        {"right-to-left override (U+202E)", Announcement("\xe2\x80\xaegnp.exe", 100), false},
        {"left-to-right embedding (U+202A)", Announcement("\xe2\x80\xaapc", 100), false},
        {"left-to-right isolate (U+2066)", Announcement("\xe2\x81\xa6pc", 100), false},
        {"pop directional isolate (U+2069)", Announcement("pc\xe2\x81\xa9", 100), false},
        {"left-to-right mark (U+200E)", Announcement("pc\xe2\x80\x8e", 100), false},
        {"right-to-left mark (U+200F)", Announcement("pc\xe2\x80\x8f", 100), false},
        {"Arabic letter mark (U+061C)", Announcement("pc\xd8\x9c", 100), false},
        {"line separator (U+2028)", Announcement("pc\xe2\x80\xa8", 100), false},
        {"zero width joiner (U+200D) stays", Announcement("pc\xe2\x80\x8d", 100), true},
    };
    for (const Case &c : cases) {
        TPeerAnnouncement a;
        EXPECT_EQ(DecodePeerAnnouncement(c.bytes.constData(), c.bytes.size(), a), c.accepted) << c.what;
    }
}

TEST(PeerSyncWire, UsageRecordsAreCheckedAtEveryBound)
{
    const double first = Day(2000, 1, 1);
    const int64_t most = int64_t(1) << 50;
    struct Case
    {
        const char *what;
        TPeerUsageRecord record;
        bool valid;
    };
    const Case cases[] = {
        {"the first day", {first, 0, 0, 0}, true},
        {"the day before", {first - 1, 0, 0, 0}, false},
        {"tomorrow", {kToday + 1, 23, 0, 0}, true},
        {"the day after tomorrow", {kToday + 2, 0, 0, 0}, false},
        {"a fraction of a day", {kToday + 0.5, 0, 0, 0}, false},
        {"a day that is not a number", {NAN, 0, 0, 0}, false},
        {"an endless day", {INFINITY, 0, 0, 0}, false},
        {"hour 0", {kToday, 0, 1, 1}, true},
        {"hour 23", {kToday, 23, 1, 1}, true},
        {"hour -1", {kToday, -1, 1, 1}, false},
        {"hour 24", {kToday, 24, 1, 1}, false},
        {"2^50 bytes in and out", {kToday, 5, most, most}, true},
        {"2^50 + 1 bytes in", {kToday, 5, most + 1, 0}, false},
        {"2^50 + 1 bytes out", {kToday, 5, 0, most + 1}, false},
        {"INT64_MAX bytes in", {kToday, 5, INT64_MAX, 0}, false},
        {"INT64_MAX bytes out", {kToday, 5, 0, INT64_MAX}, false},
        {"-1 bytes in", {kToday, 5, -1, 0}, false},
        {"-1 bytes out", {kToday, 5, 0, -1}, false},
        {"INT64_MIN bytes out", {kToday, 5, 0, INT64_MIN}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsValidPeerUsageRecord(c.record, DayTime(kToday + 0.5)), c.valid) << c.what;
    EXPECT_EQ(kMaxPeerHourBytes, most);
}

// ---------------------------------------------------------------------------

class PeerSyncLoopback : public ::testing::Test
{
protected:
    void SetUp() override { Db = NewDb(Dir, QStringLiteral("a.db3")); }
    void TearDown() override
    {
        if (Sync)
            Sync->SetActive(false);
    }
    void Start(TPeerEnvironment env)
    {
        Sync = std::make_unique<TPeerSync>(std::move(env));
        Sync->SetActive(true);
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
        shutdown(c.h, SHUT_WR);
        return ReadAll(c.h, 60000ms, closed);
    }

    QTemporaryDir Dir;
    std::unique_ptr<TFlowtallyDB> Db;
    std::unique_ptr<TPeerSync> Sync;
    uint16_t ListenPort = 0;
    uint16_t LocatorPort = 0;
};

TEST_F(PeerSyncLoopback, ServerAnswersHoursSummedOverAdaptersAndUsers)
{
    const double d1 = kToday - 2, d2 = kToday - 1, d3 = kToday;
    AddUsage(*Db, 1, 1, d1, 5, 100, 10);
    AddUsage(*Db, 2, 1, d1, 5, 200, 20);
    AddUsage(*Db, 1, 2, d1, 5, 300, 30);
    AddUsage(*Db, 1, 1, d2, 0, 7, 8);
    AddUsage(*Db, 1, 1, d3, 23, 1000, 2000);
    AddUsage(*Db, 2, 2, d3, 23, 1, 2);
    AddUsage(*Db, 1, 1, Day(1999, 12, 31), 1, 5, 5); // a day no client would take
    // Answers reaching back more than a month are cut from hours summed once.
    const double old = kToday - 400;
    AddUsage(*Db, 1, 1, old, 3, 40, 4);
    AddUsage(*Db, 2, 2, old, 3, 1, 1);
    Start(LoopbackEnv(*Db, QStringLiteral("alpha"), 1));

    const std::vector<TPeerUsageRecord> all = {{old, 3, 41, 5}, {d1, 5, 600, 60}, {d2, 0, 7, 8}, {d3, 23, 1001, 2002}};
    struct Case
    {
        const char *what;
        double since;
        std::vector<TPeerUsageRecord> expected;
    };
    const Case cases[] = {
        {"a peer never seen asks from day 0", 0, all},
        {"from a day long before", old - 100.5, all},
        {"from an old day on", old, all},
        {"from the day after an old day", old + 1, {all[1], all[2], all[3]}},
        {"from a stored day on", d2, {all[2], all[3]}},
        {"a fraction of a day counts as its day", d3 + 0.75, {all[3]}},
        {"a day in the future", d3 + 30, {}},
        {"not a number", NAN, {}},
        {"before the epoch", -1, {}},
        {"out of range", 1e300, {}},
    };
    for (const Case &c : cases) {
        bool closed = false;
        const QByteArray answer = Ask(Double(c.since), &closed);
        EXPECT_TRUE(closed) << c.what;
        ASSERT_GE(answer.size(), 4) << c.what;
        uint32_t count;
        std::memcpy(&count, answer.constData(), 4);
        EXPECT_EQ(count, c.expected.size()) << c.what;
        EXPECT_EQ(answer.size(), 4 + qsizetype(count) * kPeerUsageRecordSize) << c.what;
        std::vector<TPeerUsageRecord> got = Decode(answer);
        std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return std::tie(a.Day, a.Hour) < std::tie(b.Day, b.Hour); });
        EXPECT_EQ(got, c.expected) << c.what;
    }

    // What has changed since is answered.
    AddUsage(*Db, 1, 2, old, 3, 1000, 0);
    AddUsage(*Db, 1, 1, old + 1, 0, 9, 9);
    bool changed = false;
    EXPECT_EQ(Ask(Double(0), &changed),
              Answer({{old, 3, 1041, 5}, {old + 1, 0, 9, 9}, all[1], all[2], all[3]}));

    // A request cut short gets no answer.
    bool closed = false;
    EXPECT_TRUE(Ask(Double(0).left(5), &closed).isEmpty());
    EXPECT_TRUE(closed);
}

TEST_F(PeerSyncLoopback, ServerLeavesOutHoursItCannotReadOrSum)
{
    AddUsage(*Db, 1, 1, kToday, 4, 10, 20);
    AddUsage(*Db, 1, 1, kToday, 6, INT64_MAX, 1);
    AddUsage(*Db, 2, 1, kToday, 6, 1, 1);
    {
        DBLocker lock(*Db);
        Db->ExecSQL(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                   "(1, 1, '2026-01-xx', 1, 1, 1), (1, 1, 'x', 1, 1, 1), (1, 1, '%1 12:00:00', 2, 7, 8)")
                        .arg(SQLiteDateText(DayTime(kToday - 1))));
    }
    std::vector<TPeerUsageRecord> got = Decode(TPeerServerConnection::BuildAnswer(*Db, 0, DayTime(kToday)));
    std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.Day < b.Day; });
    EXPECT_EQ(got, (std::vector<TPeerUsageRecord>{{kToday - 1, 2, 7, 8}, {kToday, 4, 10, 20}}));
}

TEST_F(PeerSyncLoopback, StoringWritesTheDatabaseDayTextAndReplacesHours)
{
    const double d1 = Day(2000, 1, 1), d2 = Day(2024, 2, 29), d3 = kToday + 1;
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("beta"), {{d1, 0, 1, 2}, {d2, 23, 3, 4}, {d3, 5, 5, 6}});
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("gamma"), {{d2, 23, 7, 8}});
    // Again with one hour changed and one added: no duplicates, the rest kept.
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("beta"), {{d2, 23, 30, 40}, {d2, 22, 9, 9}});
    EXPECT_EQ(Rows(*Db, kPeerRows),
              (QStringList{"beta|2000-01-01|0|1|2", "beta|2024-02-29|22|9|9", "beta|2024-02-29|23|30|40",
                           "beta|" + SQLiteDateText(DayTime(d3)) + "|5|5|6", "gamma|2024-02-29|23|7|8"}));
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"2"});

    // Many rows at once, the same hour twice among them: the later one counts.
    std::vector<TPeerUsageRecord> many;
    for (int i = 0; i < 250; ++i)
        many.push_back({kToday - 20 + i / 24, i % 24, i, 1});
    many.push_back({kToday - 20, 0, 999, 9});
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("delta"), many);
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*), SUM(DATA_IN), SUM(DATA_OUT) FROM PEER_USAGE "
                                       "WHERE PEER_ID = (SELECT ID FROM PEER WHERE NAME = 'delta')")),
              QStringList{"250|" + QString::number(249 * 250 / 2 + 999) + "|258"});
}

// Beyond its share of waiting connections an address has to ask at once,
// and beyond twice its share it is not heard: silent connections keep no
// more than their share for long, and a peer behind the same address (a NAT
// neighbour, the same host) that asks at once is answered all the same.
TEST_F(PeerSyncLoopback, ConnectionsBeyondTheirAddressesShareMustAskAtOnce)
{
    AddUsage(*Db, 1, 1, kToday, 7, 70, 7);
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
    env.MaxServersPerAddress = 2;
    env.RequestMs = 60000;
    env.WaitMs = 60000;
    env.ExchangeMs = 60000;
    env.QuickRequestMs = 3000;
    Start(env);
    // Two silent ones in the address's share and one beyond it.
    std::vector<std::unique_ptr<Fd>> silent;
    const auto connect = [&] {
        silent.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.10", "127.0.0.1", ListenPort)));
        return silent.back()->h >= 0;
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(connect());

    // A peer behind the same address that asks at once is answered.
    Fd good(ConnectFrom("127.0.0.10", "127.0.0.1", ListenPort));
    ASSERT_GE(good.h, 0);
    send(good.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
    bool answered = false;
    EXPECT_EQ(ReadAll(good.h, 2000ms, &answered), Answer({{kToday, 7, 70, 7}}));
    EXPECT_TRUE(answered);

    // One more beyond the share is heard; at twice the share, nothing more.
    ASSERT_TRUE(connect());
    ASSERT_TRUE(connect());
    bool closed = false;
    EXPECT_TRUE(ReadAll(silent[4]->h, 2000ms, &closed).isEmpty());
    EXPECT_TRUE(closed) << "twice the share is closed at once";
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(ClosedNow(silent[size_t(i)]->h)) << i;

    // The two beyond the share go after the short limit, well before the
    // long one; the share stays.
    for (int i = 2; i < 4; ++i) {
        closed = false;
        EXPECT_TRUE(ReadAll(silent[size_t(i)]->h, 10000ms, &closed).isEmpty()) << i;
        EXPECT_TRUE(closed) << i;
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(ClosedNow(silent[size_t(i)]->h)) << i;
}

// Connections from other computers that send nothing, or part of their
// request, never keep a peer that asks at once from being answered: one
// address keeps a few waiting at most, and when every place is taken the
// connection that has waited longest for its request gives its place up.
TEST_F(PeerSyncLoopback, HangingConnectionsDoNotKeepOtherPeersOut)
{
    AddUsage(*Db, 1, 1, kToday, 7, 70, 7);
    const QByteArray expected = Answer({{kToday, 7, 70, 7}});
    struct Case
    {
        const char *what;
        int addresses;           // hanging computers: 127.0.0.10, .11 ...
        int each;                // connections from each, one computer after the other
        int bytes;               // of the request, sent by each before it hangs
        int maxWaiting;          // places (0: as in the program)
        const char *goodFrom;    // the address of the peer that asks
        std::set<int> closed;    // hanging connections closed (by their order)
    };
    const Case cases[] = {
        {"four silent from one address", 1, 4, 0, 0, "127.0.0.200", {3}},
        {"twenty silent from twenty addresses", 20, 1, 0, 0, "127.0.0.200", {}},
        {"twenty dripping from twenty addresses", 20, 1, 3, 0, "127.0.0.200", {}},
        {"silent ones from more addresses than places", 12, 1, 0, 8, "127.0.0.200", {0, 1, 2, 3, 4}},
        {"three silent from the asking peer's own address", 1, 3, 0, 0, "127.0.0.10", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
        // Nobody here runs out of time: what is closed was closed for room,
        // and every wait below is far shorter than these limits.
        env.RequestMs = 60000;
        env.WaitMs = 60000;
        env.ExchangeMs = 60000;
        if (c.maxWaiting)
            env.MaxWaiting = c.maxWaiting;
        ASSERT_EQ(env.MaxServersPerAddress, 3);
        Start(env);
        std::vector<std::unique_ptr<Fd>> hanging;
        for (int a = 0; a < c.addresses; ++a) {
            const std::string from = "127.0.0." + std::to_string(10 + a);
            for (int i = 0; i < c.each; ++i) {
                hanging.push_back(std::make_unique<Fd>(ConnectFrom(from.c_str(), "127.0.0.1", ListenPort)));
                ASSERT_GE(hanging.back()->h, 0);
                send(hanging.back()->h, Double(0).constData(), size_t(c.bytes), MSG_NOSIGNAL);
            }
        }
        // Accepted after all of them.
        Fd good(ConnectFrom(c.goodFrom, "127.0.0.1", ListenPort));
        ASSERT_GE(good.h, 0);
        send(good.h, Double(0).constData(), 8, MSG_NOSIGNAL);
        bool answered = false;
        EXPECT_EQ(ReadAll(good.h, 5000ms, &answered), expected);
        EXPECT_TRUE(answered);
        for (int i = 0; i < int(hanging.size()); ++i) {
            if (c.closed.count(i)) {
                bool closed = false;
                EXPECT_TRUE(ReadAll(hanging[size_t(i)]->h, 5000ms, &closed).isEmpty()) << i;
                EXPECT_TRUE(closed) << i;
            } else {
                EXPECT_FALSE(ClosedNow(hanging[size_t(i)]->h)) << i;
            }
        }
        Sync->SetActive(false);
    }
}

// Floods from forty addresses, three connections each: silent, dripping,
// asking for ten years of hours and never reading, asking again as soon as
// they are answered, or coming back as soon as they are closed. A peer that
// asks meanwhile is answered every time, within a wait shorter than the
// time any flooding connection may hold its place.
TEST_F(PeerSyncLoopback, FloodsFromManyAddressesLeaveOtherPeersServed)
{
    AddHistory(*Db, 3650);
    struct Case
    {
        const char *what;
        Flood::TKind kind;
    };
    const Case cases[] = {
        {"silent", Flood::Silent},
        {"dripping", Flood::Drip},
        {"ten years asked and not read", Flood::Unread},
        {"ten years asked again and again", Flood::Reasked},
        {"silent and coming back", Flood::Reconnecting},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
        env.WaitMs = 10000;
        env.ExchangeMs = 60000;
        ASSERT_EQ(env.RequestMs, 5000);
        Start(env);
        {
            Flood flood(c.kind, 40, 3, ListenPort);
            ASSERT_TRUE(WaitFor([&] { return flood.Up(); }));
            std::this_thread::sleep_for(200ms);
            int served = 0;
            for (int i = 0; i < 5; ++i) {
                Fd good(ConnectFrom("127.0.0.200", "127.0.0.1", ListenPort));
                ASSERT_GE(good.h, 0);
                send(good.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
                bool closed = false;
                const auto asked = Clock::now();
                const QByteArray answer = ReadAll(good.h, 3000ms, &closed);
                const bool ok = closed && answer.size() == 4 + 24 * kPeerUsageRecordSize;
                served += ok;
                EXPECT_TRUE(ok) << "request " << i << " got " << answer.size() << " bytes, closed " << closed << " after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
                                << " ms";
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(served, 5);
        }
        Sync->SetActive(false);
    }
}

// Two hundred addresses of the LAN, four connections each: asking for the
// last day as often as their budgets allow, holding silent connections, or
// dripping their requests. A peer asking meanwhile is answered every time,
// within a wait shorter than the time any flooding connection may hold its
// place: no address keeps more than its share of the places.
TEST_F(PeerSyncLoopback, TwoHundredAddressesLeaveAGoodPeerServed)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    AddHistory(*Db, 400);
    const struct
    {
        const char *what;
        Flood::TKind kind;
    } cases[] = {
        {"asking within their budgets", Flood::Asking},
        {"silent", Flood::Silent},
        {"dripping", Flood::Drip},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
        env.WaitMs = 10000;
        env.ExchangeMs = 60000;
        ASSERT_EQ(env.RequestMs, 5000);
        Start(env);
        {
            Flood flood(c.kind, 200, 4, ListenPort);
            ASSERT_TRUE(WaitFor([&] { return flood.Up(); }));
            if (c.kind == Flood::Asking)
                ASSERT_TRUE(WaitFor([&] { return flood.Answers() >= 200; })) << "the flood is not being answered";
            int served = 0;
            for (int i = 0; i < 10; ++i) {
                Fd good(ConnectFrom("127.0.0.200", "127.0.0.1", ListenPort));
                ASSERT_GE(good.h, 0);
                send(good.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
                bool closed = false;
                const QByteArray answer = ReadAll(good.h, 3000ms, &closed);
                const bool ok = closed && answer.size() == 4 + 24 * kPeerUsageRecordSize;
                served += ok;
                EXPECT_TRUE(ok) << "request " << i << " got " << answer.size() << " bytes, closed " << closed;
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(served, 10);
        }
        Sync->SetActive(false);
    }
}

// An address has so many answers and so many bytes of them a minute; a
// request beyond them waits for the budget (and is closed unanswered when
// its time is up), while other addresses are answered as before.
TEST_F(PeerSyncLoopback, AnAddressHasSoManyAnswersAndBytesAMinute)
{
    AddHistory(*Db, 400);
    const int64_t yearAnswer = 4 + int64_t(400) * 24 * kPeerUsageRecordSize;
    struct Case
    {
        const char *what;
        int answers;          // a minute
        int64_t bytes;        // a minute
        double since;         // of every request
        int expectedAnswered; // of six asked at once from one address
    };
    const Case cases[] = {
        {"answers", 2, int64_t(64) << 20, kToday, 2},
        {"bytes: one answer runs into debt", 100, yearAnswer / 2, 0, 1},
        {"bytes: one and a half answers' worth", 100, 3 * yearAnswer / 2, 0, 2},
        {"within both", 6, int64_t(64) << 20, 0, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
        env.AnswersPerMinute = c.answers;
        env.BytesPerMinute = c.bytes;
        env.MaxServersPerAddress = 6;
        env.RequestMs = 1500;
        Start(env);
        std::vector<std::unique_ptr<Fd>> asking;
        for (int i = 0; i < 6; ++i) {
            asking.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.10", "127.0.0.1", ListenPort)));
            ASSERT_GE(asking.back()->h, 0);
            send(asking.back()->h, Double(c.since).constData(), 8, MSG_NOSIGNAL);
        }
        // Another address meanwhile.
        Fd other(ConnectFrom("127.0.0.11", "127.0.0.1", ListenPort));
        send(other.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
        bool closed = false;
        EXPECT_EQ(ReadAll(other.h, 1000ms, &closed).size(), 4 + 24 * kPeerUsageRecordSize);
        EXPECT_TRUE(closed);
        int answered = 0;
        for (auto &a : asking) {
            closed = false;
            answered += !ReadAll(a->h, 5000ms, &closed).isEmpty();
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(answered, c.expectedAnswered);
        Sync->SetActive(false);
    }
}

// An address that has used its answers of the minute gets them back as the
// minute goes on, in proportion to the time passed: after part of the
// minute, that part of its answers (not one a minute).
TEST_F(PeerSyncLoopback, UsedAnswersComeBackInProportionToTheTimePassed)
{
    AddUsage(*Db, 1, 1, kToday, 7, 70, 7);
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
    env.AnswersPerMinute = 4;
    env.MinuteMs = 4000; // an answer back every second
    env.MaxServersPerAddress = 4;
    env.RequestMs = 500; // a request beyond the budget is soon closed unanswered
    Start(env);
    // Asks Count at once from one address; how many were answered.
    const auto ask = [this](int count) {
        std::vector<std::unique_ptr<Fd>> asking;
        for (int i = 0; i < count; ++i) {
            asking.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.10", "127.0.0.1", ListenPort)));
            EXPECT_GE(asking.back()->h, 0);
            send(asking.back()->h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
        }
        int answered = 0;
        for (auto &a : asking) {
            bool closed = false;
            answered += !ReadAll(a->h, 5000ms, &closed).isEmpty();
            EXPECT_TRUE(closed);
        }
        return answered;
    };
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ask(1), 1) << i;
    const auto usedUp = Clock::now();
    std::this_thread::sleep_for(2100ms); // half the minute and a little more
    const auto asked = Clock::now();
    const int back = ask(4);
    const auto done = Clock::now();
    // At least what the wait gave back; at most what all the time since
    // the first answer gave back.
    EXPECT_GE(back, int((asked - usedUp) / 1000ms));
    EXPECT_LE(back, int((done - start) / 1000ms));
}

// An answer that its reader does not take gives its place up as a silent
// request does: to a request when every place is taken, and by itself when
// it has taken nothing for as long as a request may take.
TEST_F(PeerSyncLoopback, AnAnswerNotBeingReadGivesWay)
{
    // More than the socket buffers of loopback take in (some 3 MB).
    AddHistory(*Db, 9000);
    struct Case
    {
        const char *what;
        int requestMs;
        bool ask; // another peer asks
    };
    const Case cases[] = {
        {"to a peer that asks", 60000, true},
        {"after the time a request may take", 1500, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
        env.MaxServers = 1;
        env.RequestMs = c.requestMs;
        env.WaitMs = 60000;
        env.ExchangeMs = 60000;
        Start(env);
        Fd unread(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 4096;
        setsockopt(unread.h, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in sa = Addr("127.0.0.1", ListenPort);
        ASSERT_EQ(connect(unread.h, reinterpret_cast<const sockaddr *>(&sa), sizeof sa), 0);
        send(unread.h, Double(0).constData(), 8, MSG_NOSIGNAL);
        ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 1; }));
        if (c.ask) {
            std::this_thread::sleep_for(1200ms); // it has waited for its reader a while
            Fd good(ConnectFrom("127.0.0.200", "127.0.0.1", ListenPort));
            send(good.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
            bool closed = false;
            EXPECT_EQ(ReadAll(good.h, 5000ms, &closed).size(), 4 + 24 * kPeerUsageRecordSize);
            EXPECT_TRUE(closed);
        }
        // Well before the exchange's minute is up.
        EXPECT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }, 10000ms));
        Sync->SetActive(false);
    }
}

TEST_F(PeerSyncLoopback, SlowRequestsLoseTheirPlaceAfterFiveSeconds)
{
    // Long waits otherwise, as in the program: only the whole request has
    // to arrive within five seconds.
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
    env.WaitMs = 10000;
    env.ExchangeMs = 60000;
    env.MaxServers = 2;
    ASSERT_EQ(env.RequestMs, 5000);
    Start(env);
    // Two peers that send one byte of their request every 1.5 s would take
    // all places for 12 s; each is dropped after five, before its last byte.
    struct Trickle
    {
        int sent = 0;
        bool closed = false;
        QByteArray answer;
        Clock::duration lasted{};
    };
    Trickle trickles[2];
    std::vector<std::thread> threads;
    for (Trickle &t : trickles)
        threads.emplace_back([this, &t] {
            Fd c(ConnectTo("127.0.0.1", ListenPort));
            if (c.h < 0)
                return;
            const QByteArray request = Double(0);
            const auto start = Clock::now();
            for (; t.sent < request.size() && !t.closed; ++t.sent) {
                send(c.h, request.constData() + t.sent, 1, MSG_NOSIGNAL);
                t.answer += ReadAll(c.h, 1500ms, &t.closed);
            }
            if (!t.closed)
                t.answer += ReadAll(c.h, 3000ms, &t.closed);
            t.lasted = Clock::now() - start;
        });
    for (std::thread &t : threads)
        t.join();
    for (const Trickle &t : trickles) {
        EXPECT_TRUE(t.closed);
        EXPECT_LT(t.sent, 8) << "the whole request went through";
        EXPECT_TRUE(t.answer.isEmpty());
        EXPECT_GE(t.lasted, 4500ms);
    }
    // The places are free again for a peer that asks at once.
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }, 60000ms));
    bool closed = false;
    EXPECT_EQ(Ask(Double(0), &closed), Count(0));
}

TEST_F(PeerSyncLoopback, KeepsAtMost256PeersAndSaysSoOnceInTheProgramsLanguage)
{
    // Said in the language the user chose, as every notice is.
    const QString language = Lang().CurrentName();
    Lang().SetLanguage(QStringLiteral("German"));
    struct Restore
    {
        QString name;
        ~Restore() { Lang().SetLanguage(name); }
    } restore{language};

    // 255 peers stored; one more fits.
    {
        DBLocker lock(*Db);
        Db->ExecSQL(QStringLiteral("WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 255) "
                                   "INSERT INTO PEER (NAME) SELECT 'peer' || I FROM N"));
    }
    const TPeerUsageRecord r{kToday, 1, 10, 20};
    EXPECT_TRUE(TPeerClientConnection::StoreRecords(*Db, QStringLiteral("last"), {r}));
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"256"});

    // Beyond that, announced new peers are asked but not stored, and this is
    // said once; peers already stored go on as before.
    ScriptedPeer peer;
    peer.SetReply(Answer({{kToday, 2, 5, 6}}));
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), peer.Port);
    std::mutex mutex;
    QStringList notices;
    env.Notice = [&](const QString &text) {
        std::lock_guard lock(mutex);
        notices << text;
    };
    Start(env);
    const char *names[] = {"new1", "new2", "peer7", "last"};
    for (int i = 0; i < 4; ++i) {
        SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement(names[i], kToday));
        ASSERT_TRUE(WaitFor([&] { return peer.Connections() == i + 1; }, 60000ms)) << names[i];
        ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }, 60000ms)) << names[i];
    }
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"256"});
    EXPECT_EQ(Rows(*Db, kPeerRows),
              (QStringList{"last|" + SQLiteDateText(DayTime(kToday)) + "|1|10|20",
                           "last|" + SQLiteDateText(DayTime(kToday)) + "|2|5|6",
                           "peer7|" + SQLiteDateText(DayTime(kToday)) + "|2|5|6"}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0], QStringLiteral("Synchronisierte Nutzungsdaten werden für höchstens 256 Rechner gespeichert: "
                                         "Die Daten von new1 und jedes weiteren neuen Rechners werden nicht gespeichert"));
}

// The program's own notice: a line on stderr with the program's name, as
// every error has, and a timed message for whoever sits at the screen.
TEST(PeerSyncNotice, GoesToStderrAsEveryErrorAndToTheScreen)
{
    const QString text = QStringLiteral(
        "Synchronised usage data are kept for at most 256 computers: the data of new1 and of any other new computer are "
        "not stored");
    ::testing::internal::CaptureStderr();
    TPeerEnvironment::Default().Notice(text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Flowtally: " + text.toStdString() + "\n");
    TfmTimedMessage *shown = nullptr;
    EXPECT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<TfmTimedMessage *>(w); m && m->isVisible())
                shown = m;
        return shown != nullptr;
    }));
    if (shown) {
        EXPECT_EQ(shown->lbInfo->text(), text);
        shown->close();
    }
}

TEST_F(PeerSyncLoopback, AnnouncesOnEveryDirectedBroadcastAddress)
{
    Fd probe(BoundUdp("127.0.0.6", 0));
    const uint16_t port = PortOf(probe.h);
    const char *targets[] = {"127.1.2.255", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    std::vector<std::unique_ptr<Fd>> receivers;
    receivers.push_back(std::make_unique<Fd>(BoundUdp(targets[0], port)));
    receivers.push_back(std::make_unique<Fd>(probe.h));
    probe.h = -1;
    for (int i = 2; i < 5; ++i)
        receivers.push_back(std::make_unique<Fd>(BoundUdp(targets[i], port)));
    for (auto &r : receivers)
        ASSERT_GE(r->h, 0);

    AddUsage(*Db, 1, 1, kToday - 3, 4, 1, 1);
    AddUsage(*Db, 2, 2, kToday - 1, 4, 1, 1);
    TPeerEnvironment env = LoopbackEnv(*Db, QString(200, QChar(0xE9)), port);
    env.IfList = Adapters({
        {{Ip("127.1.2.3"), Ip("127.0.0.6")}, {Ip("255.255.255.0"), Ip("255.255.255.255")}}, // two addresses
        {{Ip("127.0.0.7")}, {0}},                                                        // no mask
        {{Ip("127.0.0.8"), Ip("127.0.0.9")}, {Ip("255.255.255.255")}},                   // one mask for two
    });
    Start(env);

    const bool expected[] = {true, true, false, true, false};
    for (int i = 0; i < 5; ++i) {
        // One datagram each (a datagram socket never sees an end).
        const QByteArray got = ReadDatagram(receivers[size_t(i)]->h, expected[i] ? 60000ms : 200ms);
        if (!expected[i]) {
            EXPECT_TRUE(got.isEmpty()) << targets[i];
            continue;
        }
        ASSERT_EQ(got.size(), 280) << targets[i];
        const auto id = Sync->Locator()->InstanceBytes();
        EXPECT_EQ(got.left(16), QByteArray(reinterpret_cast<const char *>(id.data()), 16));
        TPeerAnnouncement a;
        ASSERT_TRUE(DecodePeerAnnouncement(got.constData(), got.size(), a));
        EXPECT_EQ(a.LastUsageDay, kToday - 1);
        EXPECT_EQ(a.Name, QString(127, QChar(0xE9)).toUtf8());
    }
}

TEST_F(PeerSyncLoopback, AsksAnnouncingPeersAndIgnoresWhatDoesNotQualify)
{
    ScriptedPeer peer;
    peer.SetReply(Count(0));
    const double ahead = kToday - 2;
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("ahead"), {{ahead, 1, 1, 1}});
    Start(LoopbackEnv(*Db, QStringLiteral("alpha"), peer.Port));
    const auto own = Sync->Locator()->InstanceBytes();
    QByteArray ownBytes = Announcement("own", kToday);
    std::memcpy(ownBytes.data(), own.data(), 16);
    QByteArray badUtf8 = Announcement("xx", kToday);
    badUtf8[25] = char(0xFF);

    // None of these may lead to a connection; every name is new, so any
    // that slipped through would show as a connection of its own.
    const struct
    {
        const char *what;
        const char *from;
        QByteArray bytes;
    } ignored[] = {
        {"279 bytes", "127.0.0.1", Announcement("short", kToday).left(279)},
        {"281 bytes", "127.0.0.1", Announcement("long", kToday) + 'x'},
        {"from outside our subnets", "127.0.0.2", Announcement("outside", kToday)},
        {"our own announcement", "127.0.0.1", ownBytes},
        {"an empty name", "127.0.0.1", Announcement("", kToday)},
        {"a name that is not UTF-8", "127.0.0.1", badUtf8},
        {"a last day that is not a number", "127.0.0.1", Announcement("nan", NAN)},
        {"older than what we stored", "127.0.0.1", Announcement("ahead", ahead - 1)},
    };
    for (const auto &c : ignored)
        SendDatagram(c.from, "127.0.0.1", LocatorPort, c.bytes);
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("fresh", kToday));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    EXPECT_EQ(peer.LastSince(), 0) << "a peer never seen is asked for everything";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.Connections(), 1) << "an announcement that should be ignored led to a connection";

    // Equal days still ask, from the day last stored.
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("ahead", ahead));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 2; }));
    EXPECT_EQ(peer.LastSince(), ahead);

    // One connection per peer at a time: a second announcement while the
    // first hangs is skipped; another peer is still asked.
    peer.Hang = true;
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("slow", kToday));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 3; }));
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("slow", kToday));
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("other", kToday));
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Sync->Connections(), 2);
    peer.Hang = false;
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }));
    EXPECT_EQ(peer.Connections(), 4);
}

TEST_F(PeerSyncLoopback, BadAnswersStoreNothingAndTheLocatorCarriesOn)
{
    ScriptedPeer peer;
    Start(LoopbackEnv(*Db, QStringLiteral("alpha"), peer.Port));
    const double d = kToday - 1;
    const TPeerUsageRecord ok{d, 3, 100, 200};
    const struct
    {
        const char *what;
        QByteArray reply;
    } bad[] = {
        {"no records", Count(0)},
        {"a count of 4,000,000,000", Count(4000000000u) + Records({ok})},
        {"an answer cut short", Count(3) + Records({ok, ok})},
        {"hour 24", Answer({ok, {d, 24, 1, 1}})},
        {"hour -1", Answer({ok, {d, -1, 1, 1}})},
        {"a day that is not a number", Answer({ok, {NAN, 2, 1, 1}})},
        {"a fraction of a day", Answer({ok, {d + 0.5, 2, 1, 1}})},
        {"a day before 2000", Answer({ok, {Day(1999, 12, 31), 2, 1, 1}})},
        {"a day after tomorrow", Answer({ok, {kToday + 2, 2, 1, 1}})},
        {"negative bytes", Answer({ok, {d, 2, -1, 1}})},
        {"negative bytes out", Answer({ok, {d, 2, 1, -1}})},
        {"INT64_MAX bytes in", Answer({ok, {d, 2, INT64_MAX, 1}})},
        {"INT64_MAX bytes out", Answer({ok, {d, 2, 1, INT64_MAX}})},
        {"2^50 + 1 bytes", Answer({ok, {d, 2, (int64_t(1) << 50) + 1, 1}})},
    };
    int asked = 0;
    for (const auto &c : bad) {
        peer.SetReply(c.reply);
        SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
        ASSERT_TRUE(WaitFor([&] { return peer.Connections() == asked + 1; })) << c.what;
        ++asked;
        ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; })) << c.what;
        EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"0"}) << c.what;
        EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE")), QStringList{"0"}) << c.what;
    }

    // Still alive: a good answer is stored.
    std::vector<TPeerUsageRecord> good;
    for (int day = 0; day <= 10; ++day)
        for (int h = 0; h < 24; ++h)
            good.push_back({kToday - 10 + day, h, day * 100 + h, h});
    peer.SetReply(Answer(good));
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
    ASSERT_TRUE(WaitFor([&] { return Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE")) == QStringList{QString::number(good.size())}; }));
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT DATA_IN FROM PEER_USAGE WHERE DAY = '%1' AND HOUR = 7")
                            .arg(DayTime(kToday - 8).format(QStringLiteral("yyyy-mm-dd")))),
              QStringList{"207"});

    // Bad answers later leave the stored rows as they were. Asked from
    // today on, the peer may send today's and tomorrow's hours, no more.
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }));
    ++asked;
    const QStringList before = Rows(*Db, kPeerRows);
    std::vector<TPeerUsageRecord> twoDays;
    for (int h = 0; h < 48; ++h)
        twoDays.push_back({kToday + h / 24, h % 24, 1, 1});
    std::vector<TPeerUsageRecord> tooMany = twoDays;
    tooMany.push_back(twoDays.front());
    const QByteArray later[] = {Answer({{kToday, 0, 5, 5}, {kToday, 99, 5, 5}}), Answer(tooMany)};
    for (const QByteArray &reply : later) {
        peer.SetReply(reply);
        SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
        ++asked;
        ASSERT_TRUE(WaitFor([&] { return peer.Connections() == asked; }));
        EXPECT_EQ(peer.LastSince(), kToday);
        ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }));
        EXPECT_EQ(Rows(*Db, kPeerRows), before);
    }
    // The same number of records within the bound is taken.
    peer.SetReply(Answer(twoDays));
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
    EXPECT_TRUE(WaitFor([&] { return Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE")) == QStringList{QString::number(10 * 24 + 48)}; }));
}

TEST_F(PeerSyncLoopback, SwitchingOffEndsHangingTransfersAtOnce)
{
    ScriptedPeer peer;
    peer.Hang = true;
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), peer.Port);
    env.WaitMs = 10000;
    env.ExchangeMs = 60000;
    Start(env);
    // Our client waits for an answer that does not come ...
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    // ... and our server waits for a request that does not come.
    Fd silent(ConnectTo("127.0.0.1", ListenPort));
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 1; }));

    const auto oldId = Sync->Locator()->InstanceBytes();
    const auto start = Clock::now();
    Sync->SetActive(false);
    EXPECT_LT(Clock::now() - start, 5000ms) << "well below the connection's wait of 10 s";
    EXPECT_EQ(Sync->Connections(), 0);
    bool closed = false;
    ReadAll(silent.h, 60000ms, &closed);
    EXPECT_TRUE(closed);

    // On again, on fresh ports and a new instance id.
    Sync->SetActive(true);
    EXPECT_NE(Sync->Locator()->InstanceBytes(), oldId);
    peer.Hang = false;
}

// ---------------------------------------------------------------------------

TEST(PeerSyncNamespaces, TwoInstancesExchangeTheirHours)
{
    FLOWTALLY_REQUIRE_NETNS();
    using flowtally::testing::NetNamespace;
    QTemporaryDir dir;
    NetNamespace nsA, nsB;
    ASSERT_TRUE(nsA.Exec({"ip", "link", "add", "pa", "type", "veth", "peer", "name", "pb", "netns",
                          std::to_string(nsB.Tid())})
                && nsA.Exec({"ip", "addr", "add", "10.87.0.1/24", "dev", "pa"})
                && nsB.Exec({"ip", "addr", "add", "10.87.0.2/24", "dev", "pb"})
                && nsA.Exec({"ip", "link", "set", "pa", "up"}) && nsB.Exec({"ip", "link", "set", "pb", "up"}));
    // The adapter list keeps only links that are up: wait for the carrier.
    ASSERT_TRUE(WaitFor([&] {
        bool up = false;
        nsA.Run([&] {
            const auto list = CreateIfList();
            for (int i = 0; i < list->Count(); ++i)
                up = up || (list->Items(i)->Name == QLatin1String("pa") && !list->Items(i)->Addresses.empty());
        });
        return up;
    }));

    auto dbA = NewDb(dir, QStringLiteral("a.db3"));
    auto dbB = NewDb(dir, QStringLiteral("b.db3"));
    const double today = DayTime::today().datePart();
    AddUsage(*dbA, 1, 1, today - 1, 22, 500, 50);
    AddUsage(*dbA, 2, 2, today - 1, 22, 5, 5);
    AddUsage(*dbA, 1, 1, today, 0, 1, 2);
    AddUsage(*dbB, 1, 1, today - 2, 9, 7000, 700);
    AddUsage(*dbB, 1, 2, today, 3, 30, 3);
    AddUsage(*dbB, 2, 2, today, 3, 12, 1);

    auto envFor = [](TFlowtallyDB &db, const QString &name) {
        TPeerEnvironment env = TPeerEnvironment::Default();
        env.Db = [&db]() -> TFlowtallyDB & { return db; };
        env.ComputerName = [name] { return name; };
        env.TurnMs = 100;
        env.AnnounceTurns = 3;
        env.WaitMs = 2000;
        env.ExchangeMs = 5000;
        return env;
    };
    TPeerSync a(envFor(*dbA, QStringLiteral("alpha"))), b(envFor(*dbB, QStringLiteral("beta")));
    // Switched on inside the namespaces: their threads and sockets live there.
    nsA.Run([&] { a.SetActive(true); });
    nsB.Run([&] { b.SetActive(true); });

    auto asStored = [](TFlowtallyDB &from, const QString &name) {
        QStringList out;
        for (const QString &row : Rows(from, kSummedUsage))
            out << name + QLatin1Char('|') + row;
        return out;
    };
    const QStringList expectA = asStored(*dbB, QStringLiteral("beta"));
    const QStringList expectB = asStored(*dbA, QStringLiteral("alpha"));
    EXPECT_TRUE(WaitFor([&] { return Rows(*dbA, kPeerRows) == expectA && Rows(*dbB, kPeerRows) == expectB; }, 60000ms))
        << Rows(*dbA, kPeerRows).join(QLatin1Char(';')).toStdString() << " / "
        << Rows(*dbB, kPeerRows).join(QLatin1Char(';')).toStdString();

    // Later exchanges update changed hours of the last day and add new ones,
    // without duplicates.
    AddUsage(*dbB, 1, 2, today, 3, 90, 9);
    AddUsage(*dbB, 1, 1, today, 4, 1, 1);
    const QStringList expectA2 = asStored(*dbB, QStringLiteral("beta"));
    ASSERT_NE(expectA2, expectA);
    EXPECT_TRUE(WaitFor([&] { return Rows(*dbA, kPeerRows) == expectA2; }, 60000ms))
        << Rows(*dbA, kPeerRows).join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(Rows(*dbA, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"1"});

    a.SetActive(false);
    b.SetActive(false);
    EXPECT_EQ(a.Connections() + b.Connections(), 0);
}

} // namespace
