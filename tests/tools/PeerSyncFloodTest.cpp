// Peer sync under load on loopback: what one address may cost in places,
// answers and bytes, and floods from many addresses that must leave a good
// peer served.
#include "tools/PeerSyncFixture.h"

using namespace flowtally::peer_sync_test;

namespace {

// The clock of what an address may cost and of how long its requests may
// take, standing still until the test moves it: what the listener decides
// by that clock does not hang on how fast a busy machine runs it.
class ManualClock
{
public:
    std::function<Clock::time_point()> Now() const
    {
        return [ms = m_ms, base = m_base] { return base + std::chrono::milliseconds(ms->load()); };
    }
    void Advance(std::chrono::milliseconds By) { *m_ms += By.count(); }

private:
    std::shared_ptr<std::atomic<int64_t>> m_ms = std::make_shared<std::atomic<int64_t>>(0);
    Clock::time_point m_base = Clock::now();
};

// Asks for the hours since Since from Count connections of Address at once.
std::vector<std::unique_ptr<Fd>> AskFrom(const char *Address, uint16_t Port, int Count, double Since)
{
    std::vector<std::unique_ptr<Fd>> asking;
    for (int i = 0; i < Count; ++i) {
        asking.push_back(std::make_unique<Fd>(ConnectFrom(Address, "127.0.0.1", Port)));
        EXPECT_GE(asking.back()->h, 0);
        send(asking.back()->h, Double(Since).constData(), 8, MSG_NOSIGNAL);
    }
    return asking;
}

// Reads the answers that come while the clock stands still, until Expected
// connections have ended (or a minute passed); then, when some are still
// open, moves Time past their request's time (RequestMs), after which
// the listener closes them. How many were answered; each one ended.
int AnsweredWithinTheirTime(std::vector<std::unique_ptr<Fd>> &Asking, int Expected, ManualClock &Time,
                            int RequestMs)
{
    std::vector<int> ended(Asking.size(), -1); // 1 answered, 0 closed unanswered
    const auto finish = [&](size_t i) {
        bool closed = false;
        ended[i] = ReadAll(Asking[i]->h, 60000ms, &closed).isEmpty() ? 0 : 1;
        EXPECT_TRUE(closed) << i;
    };
    const auto endedNow = [&] {
        for (size_t i = 0; i < Asking.size(); ++i) {
            pollfd p{Asking[i]->h, POLLIN, 0};
            if (ended[i] < 0 && poll(&p, 1, 0) == 1)
                finish(i);
        }
        return int(std::count_if(ended.begin(), ended.end(), [](int e) { return e >= 0; }));
    };
    WaitFor([&] { return endedNow() >= Expected; });
    if (std::count(ended.begin(), ended.end(), -1) > 0) {
        Time.Advance(std::chrono::milliseconds(RequestMs + 1));
        for (size_t i = 0; i < Asking.size(); ++i)
            if (ended[i] < 0)
                finish(i);
    }
    return int(std::count(ended.begin(), ended.end(), 1));
}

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
// asks meanwhile is answered every time, while the clock of the requests'
// time stands still: no flooding connection gives its place up for time.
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
        ASSERT_EQ(env.RequestMs, 10000);
        ManualClock clock;
        env.Now = clock.Now();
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
                const QByteArray answer = ReadAll(good.h, 60000ms, &closed);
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
// while the clock of the requests' time stands still (no flooding
// connection gives its place up for time): no address keeps more than its
// share of the places.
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
        ASSERT_EQ(env.RequestMs, 10000);
        ManualClock clock;
        env.Now = clock.Now();
        Start(env);
        {
            Flood flood(c.kind, 200, 4, ListenPort);
            ASSERT_TRUE(WaitFor([&] { return flood.Up(); }));
            if (c.kind == Flood::Asking) {
                ASSERT_TRUE(WaitFor([&] { return flood.Answers() >= 200; })) << "the flood is not being answered";
            }
            int served = 0;
            for (int i = 0; i < 10; ++i) {
                Fd good(ConnectFrom("127.0.0.200", "127.0.0.1", ListenPort));
                ASSERT_GE(good.h, 0);
                send(good.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
                bool closed = false;
                const QByteArray answer = ReadAll(good.h, 60000ms, &closed);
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
// its time is up), while other addresses are answered as before. The
// minute's clock stands still until the requests' time is up.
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
        ManualClock clock;
        env.Now = clock.Now();
        Start(env);
        auto asking = AskFrom("127.0.0.10", ListenPort, 6, c.since);
        // Another address meanwhile, while those beyond the budget wait.
        Fd other(ConnectFrom("127.0.0.11", "127.0.0.1", ListenPort));
        send(other.h, Double(kToday).constData(), 8, MSG_NOSIGNAL);
        bool closed = false;
        EXPECT_EQ(ReadAll(other.h, 60000ms, &closed).size(), 4 + 24 * kPeerUsageRecordSize);
        EXPECT_TRUE(closed);
        EXPECT_EQ(AnsweredWithinTheirTime(asking, c.expectedAnswered, clock, env.RequestMs), c.expectedAnswered);
        Sync->SetActive(false);
    }
}

// An address that has used its answers of the minute gets them back as the
// minute goes on, in proportion to the time passed: after part of the
// minute, that part of its answers (not one a minute); after the whole
// minute, all of them.
TEST_F(PeerSyncLoopback, UsedAnswersComeBackInProportionToTheTimePassed)
{
    AddUsage(*Db, 1, 1, kToday, 7, 70, 7);
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
    env.AnswersPerMinute = 4;
    env.MinuteMs = 4000; // an answer back every second
    env.MaxServersPerAddress = 4;
    env.RequestMs = 500; // a request beyond the budget is soon closed unanswered
    ManualClock clock;
    env.Now = clock.Now();
    Start(env);
    // Asks Count at once from one address; how many were answered.
    const auto ask = [&](int count, int expected) {
        auto asking = AskFrom("127.0.0.10", ListenPort, count, kToday);
        return AnsweredWithinTheirTime(asking, expected, clock, env.RequestMs);
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ask(1, 1), 1) << i;
    clock.Advance(2100ms); // half the minute and a little more
    EXPECT_EQ(ask(4, 2), 2);
    clock.Advance(4000ms);
    EXPECT_EQ(ask(4, 4), 4);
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

TEST_F(PeerSyncLoopback, SlowRequestsLoseTheirPlaceAfterTenSeconds)
{
    // Long waits otherwise, as in the program: only the whole request has
    // to arrive within ten seconds.
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), 1);
    env.WaitMs = 10000;
    env.ExchangeMs = 60000;
    env.MaxServers = 2;
    ASSERT_EQ(env.RequestMs, 10000);
    Start(env);
    // Two peers that send one byte of their request every 1.5 s would take
    // all places for 12 s; each is dropped after ten, before its last byte.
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
        EXPECT_GE(t.lasted, 9500ms);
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


} // namespace
