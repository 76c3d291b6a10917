// Peer sync over real sockets: the serving side against a raw client, the
// announcements, the asking side against scripted peers (good and bad), the
// switch-off while transfers hang, all on loopback; and two instances in two
// network namespaces joined by a veth pair exchanging their hours.
#include "tools/PeerSyncFixture.h"

using namespace flowtally::peer_sync_test;

namespace {

// ---------------------------------------------------------------------------

TEST(PeerSyncWire, RecordsKeepTheirByteLayout)
{
    // The id bytes run from 1 to 16, each different, so a shifted or swapped byte shows at once in
    // the hex comparison.
    TPeerAnnouncement a;
    for (int i = 0; i < 16; ++i)
        a.InstanceId[size_t(i)] = uint8_t(i + 1);
    a.LastUsageDay = 46091.0;
    a.Name = "büro";
    const QByteArray bytes = EncodePeerAnnouncement(a);
    // The size is fixed however long the name is: 16 bytes of id, 8 of day, 1 of name length and
    // 255 of name, together 280.
    ASSERT_EQ(bytes.size(), 280);
    EXPECT_EQ(bytes.left(16).toHex(), "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(bytes.mid(16, 8), Double(46091.0));
    // The length byte counts UTF-8 bytes, not characters: "büro" has four characters but five
    // bytes, as the ü takes two. The name therefore fills bytes 25 to 29, and the remaining 250 up
    // to byte 279 must be zero.
    EXPECT_EQ(uint8_t(bytes[24]), 5);
    EXPECT_EQ(bytes.mid(25, 5), QByteArray("b\xc3\xbcro"));
    EXPECT_EQ(bytes.mid(30), QByteArray(250, '\0'));

    char r[kPeerUsageRecordSize];
    // A record is 28 bytes without padding: 8 for the day, 4 for the hour, then 8 each for bytes
    // in and out. Numbers go least significant byte first, so hour 23 (0x17) reads 17000000 and
    // the ascending digits of the bytes in come out reversed.
    EncodePeerUsageRecord({46091.0, 23, 0x0102030405060708LL, 9}, r);
    EXPECT_EQ(QByteArray(r, 28).toHex(), Double(46091.0).toHex() + "17000000" + "0807060504030201" + "0900000000000000");

    // A name longer than 255 bytes is cut between characters.
    EXPECT_EQ(PeerNameBytes(QString(200, QChar(0xE9))).size(), 254);
    // Plain ASCII may fill all 255 bytes. The é above takes two bytes, so 127 of them make 254 and
    // a 128th would be split in half.
    EXPECT_EQ(PeerNameBytes(QString(300, QLatin1Char('a'))).size(), 255);
}

// Takes one valid announcement and spoils it in one respect at a time, so a wrong verdict points
// to a single check of the decoder.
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
    // Byte 24 is the name length and the name starts at byte 25. 0xC3 opens a two-byte character,
    // but 0x28 is no continuation byte, so the stated two bytes are not valid UTF-8.
    badUtf8[24] = 2;
    badUtf8[25] = char(0xC3);
    badUtf8[26] = char(0x28);
    zeroInName[24] = 3; // "pc" and a zero byte
    longName[24] = char(255);
    // The longest name ends exactly with the datagram: 25 + 255 = 280. The decoder has to accept
    // it without reading a byte past the end.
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
    // Only the verdict is compared here; each case decodes into a fresh announcement, so nothing
    // carries over from the case before.
    for (const Case &c : cases) {
        TPeerAnnouncement a;
        EXPECT_EQ(DecodePeerAnnouncement(c.bytes.constData(), c.bytes.size(), a), c.accepted) << c.what;
    }
}

// Each limit is tried from both sides, the last value allowed and the first one refused. A bound
// moved by one, or a < turned into <=, fails a named case.
TEST(PeerSyncWire, UsageRecordsAreCheckedAtEveryBound)
{
    const double first = Day(2000, 1, 1);
    // The limit is spelled out again rather than taken from the constant. The check after the loop
    // ties the two together, so changing kMaxPeerHourBytes fails here until the cases have been
    // looked at as well.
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
    // The time handed in is noon of kToday, yet kToday + 1 is valid and kToday + 2 is not: the
    // upper bound goes by the calendar day, not by 24 hours from now.
    for (const Case &c : cases)
        EXPECT_EQ(IsValidPeerUsageRecord(c.record, DayTime(kToday + 0.5)), c.valid) << c.what;
    EXPECT_EQ(kMaxPeerHourBytes, most);
}


// Sends raw requests to the running server. A request is the 8 bytes of a double, the first day
// wanted; the answer is a 4-byte count followed by that many 28-byte records, after which the
// server closes the connection.
TEST_F(PeerSyncLoopback, ServerAnswersHoursSummedOverAdaptersAndUsers)
{
    const double d1 = kToday - 2, d2 = kToday - 1, d3 = kToday;
    // Three rows share day d1 and hour 5 and must come back as one record: 100 + 200 + 300 = 600
    // in and 10 + 20 + 30 = 60 out.
    AddUsage(*Db, 1, 1, d1, 5, 100, 10);
    AddUsage(*Db, 2, 1, d1, 5, 200, 20);
    AddUsage(*Db, 1, 2, d1, 5, 300, 30);
    AddUsage(*Db, 1, 1, d2, 0, 7, 8);
    AddUsage(*Db, 1, 1, d3, 23, 1000, 2000);
    AddUsage(*Db, 2, 2, d3, 23, 1, 2);
    AddUsage(*Db, 1, 1, Day(1999, 12, 31), 1, 5, 5); // a day no client would take
    // Answers reaching back more than a month are cut from hours summed once.
    const double old = kToday - 400;
    // Both rows fall on the same old hour and are answered as 41 in and 5 out.
    AddUsage(*Db, 1, 1, old, 3, 40, 4);
    AddUsage(*Db, 2, 2, old, 3, 1, 1);
    Start(LoopbackEnv(*Db, QStringLiteral("alpha"), 1));

    // Kept in order of day, as the cases below pick their expected records by index. The row of
    // 1999 is absent on purpose: even a request from day 0 must not return it.
    const std::vector<TPeerUsageRecord> all = {{old, 3, 41, 5}, {d1, 5, 600, 60}, {d2, 0, 7, 8}, {d3, 23, 1001, 2002}};
    struct Case
    {
        const char *what;
        double since;
        std::vector<TPeerUsageRecord> expected;
    };
    // A day that makes no sense is still answered, with a count of zero, rather than by closing
    // without a word. A fraction is rounded down, so d3 + 0.75 still includes all of d3.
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
        // Has to stop the test when it fails: the memcpy below reads four bytes from the answer.
        ASSERT_GE(answer.size(), 4) << c.what;
        uint32_t count;
        std::memcpy(&count, answer.constData(), 4);
        EXPECT_EQ(count, c.expected.size()) << c.what;
        // Nothing may follow the last record. All four records, for example, make 4 + 4 * 28 = 116
        // bytes.
        EXPECT_EQ(answer.size(), 4 + qsizetype(count) * kPeerUsageRecordSize) << c.what;
        std::vector<TPeerUsageRecord> got = Decode(answer);
        // Sorted by day and hour, so that these cases do not depend on the order in which the
        // server sends its records.
        std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return std::tie(a.Day, a.Hour) < std::tie(b.Day, b.Hour); });
        EXPECT_EQ(got, c.expected) << c.what;
    }

    // What has changed since is answered.
    AddUsage(*Db, 1, 2, old, 3, 1000, 0);
    // A day that had no rows when the first answers were given. Together with the row above it
    // shows that sums kept from earlier requests are renewed both for a changed hour and for a new
    // day.
    AddUsage(*Db, 1, 1, old + 1, 0, 9, 9);
    bool changed = false;
    // Here the whole answer is compared, so the order counts too: ascending by day. The old hour
    // has grown from 41 to 1041 bytes in.
    EXPECT_EQ(Ask(Double(0), &changed),
              Answer({{old, 3, 1041, 5}, {old + 1, 0, 9, 9}, all[1], all[2], all[3]}));

    // A request cut short gets no answer.
    bool closed = false;
    // Five of the eight bytes: the server must neither answer from a partial day nor keep the
    // connection open.
    EXPECT_TRUE(Ask(Double(0).left(5), &closed).isEmpty());
    EXPECT_TRUE(closed);
}

// One bad hour or row must not spoil the whole answer: what cannot be read or summed is left out
// and the rest is still sent.
TEST_F(PeerSyncLoopback, ServerLeavesOutHoursItCannotReadOrSum)
{
    AddUsage(*Db, 1, 1, kToday, 4, 10, 20);
    // With the row below, the bytes in of hour 6 add up to INT64_MAX + 1, which no int64_t can
    // hold. The hour has to vanish from the answer instead of wrapping round to a negative number.
    AddUsage(*Db, 1, 1, kToday, 6, INT64_MAX, 1);
    AddUsage(*Db, 2, 1, kToday, 6, 1, 1);
    {
        // The lock lasts only for this block and is released before BuildAnswer reads the
        // database.
        DBLocker lock(*Db);
        // Written with plain SQL to get day texts of a chosen form into the table. The first two
        // are no dates and are skipped; the third carries a time of day after its date and still
        // counts as that day, hour 2.
        Db->ExecSQL(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                   "(1, 1, '2026-01-xx', 1, 1, 1), (1, 1, 'x', 1, 1, 1), (1, 1, '%1 12:00:00', 2, 7, 8)")
                        .arg(SQLiteDateText(DayTime(kToday - 1))));
    }
    // Calls the function that builds the answer directly, so no server is started and no socket is
    // involved.
    std::vector<TPeerUsageRecord> got = Decode(TPeerServerConnection::BuildAnswer(*Db, 0, DayTime(kToday)));
    std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.Day < b.Day; });
    EXPECT_EQ(got, (std::vector<TPeerUsageRecord>{{kToday - 1, 2, 7, 8}, {kToday, 4, 10, 20}}));
}

TEST_F(PeerSyncLoopback, StoringWritesTheDatabaseDayTextAndReplacesHours)
{
    // The first day a record may have, a leap day and tomorrow, the last day allowed.
    const double d1 = Day(2000, 1, 1), d2 = Day(2024, 2, 29), d3 = kToday + 1;
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("beta"), {{d1, 0, 1, 2}, {d2, 23, 3, 4}, {d3, 5, 5, 6}});
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("gamma"), {{d2, 23, 7, 8}});
    // Again with one hour changed and one added: no duplicates, the rest kept.
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("beta"), {{d2, 23, 30, 40}, {d2, 22, 9, 9}});
    // Rows belong to a peer, a day and an hour. Beta's hour 23 is replaced by 30 and 40, while
    // gamma's row for the same day and hour keeps its 7 and 8.
    EXPECT_EQ(Rows(*Db, kPeerRows),
              (QStringList{"beta|2000-01-01|0|1|2", "beta|2024-02-29|22|9|9", "beta|2024-02-29|23|30|40",
                           "beta|" + SQLiteDateText(DayTime(d3)) + "|5|5|6", "gamma|2024-02-29|23|7|8"}));
    // Three calls for two names: the second call for beta finds the peer already there and adds
    // none.
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"2"});

    // Many rows at once, the same hour twice among them: the later one counts.
    std::vector<TPeerUsageRecord> many;
    // Integer division spreads the hours over days: i = 0 to 23 fall on kToday - 20, and i = 249
    // on kToday - 10, hour 9. No hour occurs twice within the loop.
    for (int i = 0; i < 250; ++i)
        many.push_back({kToday - 20 + i / 24, i % 24, i, 1});
    // Repeats the hour of i = 0, which held 0 in and 1 out.
    many.push_back({kToday - 20, 0, 999, 9});
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("delta"), many);
    // 250 rows remain, not 251. The bytes in are 0 + 1 + ... + 249 = 31125, plus 999 in place of
    // the 0, and the bytes out are 249 + 9 = 258. Adding up the doubled hour would give 259
    // instead.
    EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*), SUM(DATA_IN), SUM(DATA_OUT) FROM PEER_USAGE "
                                       "WHERE PEER_ID = (SELECT ID FROM PEER WHERE NAME = 'delta')")),
              QStringList{"250|" + QString::number(249 * 250 / 2 + 999) + "|258"});
}

// Beyond its share of waiting connections an address has to ask at once,
// and beyond twice its share it is not heard: silent connections keep no
// more than their share for long, and a peer behind the same address (a NAT
// neighbour, the same host) that asks at once is answered all the same.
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
    // The message is a widget and needs this thread's event loop, which nothing else runs during
    // the test; each round of waiting therefore processes the pending events before it looks.
    EXPECT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<TfmTimedMessage *>(w); m && m->isVisible())
                shown = m;
        return shown != nullptr;
    }));
    // The expectation above does not end the test when no message appears, so the pointer may
    // still be null here.
    if (shown) {
        // On the screen the count keeps its word on its line.
        EXPECT_EQ(shown->lbInfo->text(), QString(text).replace(QStringLiteral("256 computers"), QStringLiteral("256\u00A0computers")));
        shown->close();
    }
}

// Every receiver sits on its own loopback address but on one common port, which shows exactly
// which addresses the announcement was sent to.
TEST_F(PeerSyncLoopback, AnnouncesOnEveryDirectedBroadcastAddress)
{
    // Port 0 lets the system choose a free port, and the other receivers are then bound to the
    // same number on their own addresses.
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

    // Two days with usage, the later one under another adapter and user: the announcement has to
    // name the latest day of them all, kToday - 1.
    AddUsage(*Db, 1, 1, kToday - 3, 4, 1, 1);
    AddUsage(*Db, 2, 2, kToday - 1, 4, 1, 1);
    TPeerEnvironment env = LoopbackEnv(*Db, QString(200, QChar(0xE9)), port);
    env.IfList = Adapters({
        {{Ip("127.1.2.3"), Ip("127.0.0.6")}, {Ip("255.255.255.0"), Ip("255.255.255.255")}}, // two addresses
        {{Ip("127.0.0.7")}, {0}},                                                        // no mask
        {{Ip("127.0.0.8"), Ip("127.0.0.9")}, {Ip("255.255.255.255")}},                   // one mask for two
    });
    Start(env);

    // In the order of the targets. Silence can only be shown by waiting a while, so those two are
    // given 200 ms, while an expected datagram may take up to a minute on a slow machine.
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
        // The name of 200 é is cut to 127 of them, 254 bytes, as one more would not fit into 255.
        EXPECT_EQ(a.Name, QString(127, QChar(0xE9)).toUtf8());
    }
}

// Counts the connections a scripted peer receives, in total, and those the sync object has open at
// the moment. The total rises by one for each announcement that is followed up, so the steps build
// on each other and their order matters.
TEST_F(PeerSyncLoopback, AsksAnnouncingPeersAndIgnoresWhatDoesNotQualify)
{
    ScriptedPeer peer;
    peer.SetReply(Count(0));
    const double ahead = kToday - 2;
    // Gives the peer "ahead" a last stored day of kToday - 2, against which its later
    // announcements are measured.
    TPeerClientConnection::StoreRecords(*Db, QStringLiteral("ahead"), {{ahead, 1, 1, 1}});
    Start(LoopbackEnv(*Db, QStringLiteral("alpha"), peer.Port));
    // The instance id is read from the running locator, so this has to come after Start. It goes
    // into the first 16 bytes of an otherwise good announcement, which leaves the id as the only
    // reason to ignore it.
    const auto own = Sync->Locator()->InstanceBytes();
    QByteArray ownBytes = Announcement("own", kToday);
    std::memcpy(ownBytes.data(), own.data(), 16);
    QByteArray badUtf8 = Announcement("xx", kToday);
    // Byte 25 is the first byte of the name, and 0xFF occurs nowhere in valid UTF-8.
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
    // Sent after all the bad ones: its connection shows that the locator is still listening, and
    // it must be the only one.
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("fresh", kToday));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    EXPECT_EQ(peer.LastSince(), 0) << "a peer never seen is asked for everything";
    // Leaves time for a late connection to show up; without the pause the count could be read
    // before a wrongly accepted announcement had led to anything.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.Connections(), 1) << "an announcement that should be ignored led to a connection";

    // Equal days still ask, from the day last stored.
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("ahead", ahead));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 2; }));
    // The stored last day itself is asked for again, since a day may have gained hours after it
    // was stored.
    EXPECT_EQ(peer.LastSince(), ahead);

    // One connection per peer at a time: a second announcement while the
    // first hangs is skipped; another peer is still asked.
    peer.Hang = true;
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("slow", kToday));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 3; }));
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("slow", kToday));
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("other", kToday));
    // Two are open, "slow" and "other". Had the repeated announcement been accepted, a third would
    // appear, and the pause below gives it the time to do so.
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Sync->Connections(), 2);
    peer.Hang = false;
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; }));
    // Fresh, ahead, slow and other make four; the second "slow" was dropped, not put off until the
    // first had ended.
    EXPECT_EQ(peer.Connections(), 4);
}

// An answer is stored as a whole or not at all. Most of the bad ones begin with a valid record,
// which would be left in the database if records were written before all of them had been checked.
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
    // Counts the connections expected so far, as the scripted peer never starts again from zero.
    int asked = 0;
    for (const auto &c : bad) {
        peer.SetReply(c.reply);
        SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
        ASSERT_TRUE(WaitFor([&] { return peer.Connections() == asked + 1; })) << c.what;
        ++asked;
        // Needed before the next round as well as before the check: while a connection to beta is
        // open, another announcement from beta is skipped and the next case would wait in vain.
        ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 0; })) << c.what;
        // Not even the name of the peer may be left behind by a refused answer.
        EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"0"}) << c.what;
        EXPECT_EQ(Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE")), QStringList{"0"}) << c.what;
    }

    // Still alive: a good answer is stored.
    std::vector<TPeerUsageRecord> good;
    // Eleven days of 24 hours, 264 records. The bytes in tell day and hour apart: kToday - 8 is
    // day 2, so its hour 7 holds 2 * 100 + 7 = 207.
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
    // Accounts for the connection that brought the good answer.
    ++asked;
    const QStringList before = Rows(*Db, kPeerRows);
    std::vector<TPeerUsageRecord> twoDays;
    for (int h = 0; h < 48; ++h)
        twoDays.push_back({kToday + h / 24, h % 24, 1, 1});
    std::vector<TPeerUsageRecord> tooMany = twoDays;
    // The 49th record is valid in itself and merely repeats the first, so nothing but the number
    // of records can be the reason to refuse this answer.
    tooMany.push_back(twoDays.front());
    // The first answer opens with a valid record for today's hour 0, where 1000 and 0 are stored.
    // Had it been written as 5 and 5, the comparison with the earlier rows would fail.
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
    // The ten days before today keep their 240 rows, today's 24 are replaced and tomorrow's 24 are
    // added: 288 in all.
    EXPECT_TRUE(WaitFor([&] { return Rows(*Db, QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE")) == QStringList{QString::number(10 * 24 + 48)}; }));
}

TEST_F(PeerSyncLoopback, SwitchingOffEndsHangingTransfersAtOnce)
{
    ScriptedPeer peer;
    peer.Hang = true;
    TPeerEnvironment env = LoopbackEnv(*Db, QStringLiteral("alpha"), peer.Port);
    // Both limits lie well above the 5 s allowed below, so a transfer that ends in time was ended
    // by the switch-off and not by its own timeout.
    env.WaitMs = 10000;
    env.ExchangeMs = 60000;
    Start(env);
    // Our client waits for an answer that does not come ...
    SendDatagram("127.0.0.1", "127.0.0.1", LocatorPort, Announcement("beta", kToday));
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    // ... and our server waits for a request that does not come.
    Fd silent(ConnectTo("127.0.0.1", ListenPort));
    ASSERT_TRUE(WaitFor([&] { return Sync->Connections() == 1; }));

    // Has to be read before switching off, as each activation brings a new id; a copy kept from
    // before does not match the locator afterwards.
    const auto oldId = Sync->Locator()->InstanceBytes();
    const auto start = Clock::now();
    Sync->SetActive(false);
    EXPECT_LT(Clock::now() - start, 5000ms) << "well below the connection's wait of 10 s";
    // Checked without waiting: when SetActive(false) returns, no connection may be left.
    EXPECT_EQ(Sync->Connections(), 0);
    bool closed = false;
    // Reads until the other end closes, which shows that the server let go of a client that never
    // sent anything.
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
    // One end of the pair is created in the first namespace and the other is placed straight into
    // the second, found by its thread id. Each address is then set from inside the namespace that
    // holds the interface.
    ASSERT_TRUE(nsA.Exec({"ip", "link", "add", "pa", "type", "veth", "peer", "name", "pb", "netns",
                          std::to_string(nsB.Tid())})
                && nsA.Exec({"ip", "addr", "add", "10.87.0.1/24", "dev", "pa"})
                && nsB.Exec({"ip", "addr", "add", "10.87.0.2/24", "dev", "pb"})
                && nsA.Exec({"ip", "link", "set", "pa", "up"}) && nsB.Exec({"ip", "link", "set", "pb", "up"}));
    // The adapter list keeps only links that are up: wait for the carrier.
    ASSERT_TRUE(WaitFor([&] {
        bool up = false;
        // Interfaces are listed for the namespace of the calling thread, so the list has to be
        // made inside Run. An interface without an address does not count yet, as there would be
        // nothing to announce from.
        nsA.Run([&] {
            const auto list = CreateIfList();
            for (int i = 0; i < list->Count(); ++i)
                up = up || (list->Items(i)->Name == QLatin1String("pa") && !list->Items(i)->Addresses.empty());
        });
        return up;
    }));

    auto dbA = NewDb(dir, QStringLiteral("a.db3"));
    auto dbB = NewDb(dir, QStringLiteral("b.db3"));
    // The real date, not the fixed day of the loopback tests, as envFor leaves the default
    // environment's idea of today untouched.
    const double today = DayTime::today().datePart();
    AddUsage(*dbA, 1, 1, today - 1, 22, 500, 50);
    AddUsage(*dbA, 2, 2, today - 1, 22, 5, 5);
    AddUsage(*dbA, 1, 1, today, 0, 1, 2);
    AddUsage(*dbB, 1, 1, today - 2, 9, 7000, 700);
    AddUsage(*dbB, 1, 2, today, 3, 30, 3);
    AddUsage(*dbB, 2, 2, today, 3, 12, 1);

    // The database is captured by reference and the name by value, so both databases must outlive
    // the sync objects; they do, being declared before them. The short turns let announcements and
    // answers follow each other quickly enough for the waits below.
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

    // Builds the rows the other side should end up with: the hours of this database summed over
    // adapters and users, each with the peer's name in front, in the form in which kPeerRows
    // returns them.
    auto asStored = [](TFlowtallyDB &from, const QString &name) {
        QStringList out;
        for (const QString &row : Rows(from, kSummedUsage))
            out << name + QLatin1Char('|') + row;
        return out;
    };
    const QStringList expectA = asStored(*dbB, QStringLiteral("beta"));
    const QStringList expectB = asStored(*dbA, QStringLiteral("alpha"));
    // Both directions have to be complete at the same moment. On a timeout the rows actually
    // stored on either side are printed.
    EXPECT_TRUE(WaitFor([&] { return Rows(*dbA, kPeerRows) == expectA && Rows(*dbB, kPeerRows) == expectB; }, 60000ms))
        << Rows(*dbA, kPeerRows).join(QLatin1Char(';')).toStdString() << " / "
        << Rows(*dbB, kPeerRows).join(QLatin1Char(';')).toStdString();

    // Later exchanges update changed hours of the last day and add new ones,
    // without duplicates.
    AddUsage(*dbB, 1, 2, today, 3, 90, 9);
    AddUsage(*dbB, 1, 1, today, 4, 1, 1);
    const QStringList expectA2 = asStored(*dbB, QStringLiteral("beta"));
    // Makes sure the new usage changes what is expected; otherwise the wait below would be met at
    // once by the rows of the first exchange.
    ASSERT_NE(expectA2, expectA);
    EXPECT_TRUE(WaitFor([&] { return Rows(*dbA, kPeerRows) == expectA2; }, 60000ms))
        << Rows(*dbA, kPeerRows).join(QLatin1Char(';')).toStdString();
    // Repeated exchanges go on using the one entry for beta.
    EXPECT_EQ(Rows(*dbA, QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringList{"1"});

    a.SetActive(false);
    b.SetActive(false);
    // Both sides are off by now, so neither may still hold a connection, whichever of them opened
    // it.
    EXPECT_EQ(a.Connections() + b.Connections(), 0);
}

} // namespace
