/*
 * Tests the stored list of known gateways and the monitor that finds out which gateways are in
 * use. The dictionary tests run on a real database in a temporary folder, while the date and the
 * current gateways come from fixture fields that a test simply changes. The monitor tests replace
 * the system with FakeNetwork: its Snapshot supplies adapters and FakePing answers for gateways
 * from its Neighbours map. Some of them call Check directly on the test's thread; the others start
 * the monitor's own thread, and its reports then arrive through the GUI thread's event loop.
 */
#include "Readiness.h"
#include "engine/Core.Database.h"
#include "engine/Core.NetSelection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

using namespace flowtally;

namespace {

TIPAddr Addr(const char *text)
{
    TIPAddr a;
    EXPECT_TRUE(StrToIP(QString::fromLatin1(text), a)) << text;
    return a;
}

THWAddr Mac(const char *text)
{
    return StrToHWAddr(QString::fromLatin1(text));
}

// Gives each row as address, switch, date and name joined by bars, for example
// 001A2B3C4D5E|0|2024-03-05|NULL. A missing name reads NULL, so it differs from an empty one, and
// the sorting by address makes the result independent of the order of insertion.
QStringList Rows(TSQLiteDBEx &db)
{
    DBLocker lock(db);
    QStringList rows;
    db.Prepare(QStringLiteral("SELECT HWADDR, ENABLED, LAST_SEEN, IFNULL(NAME, 'NULL') FROM GATEWAY ORDER BY HWADDR"));
    while (db.Next())
        rows << QStringLiteral("%1|%2|%3|%4").arg(db.GetText(0), db.GetText(1), db.GetText(2), db.GetText(3));
    db.CloseQuery();
    return rows;
}

void Exec(TSQLiteDBEx &db, const QString &sql)
{
    DBLocker lock(db);
    db.ExecSQL(sql);
}

class NetSelectionDictTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        db = std::make_unique<TFlowtallyDB>(dir.filePath(QStringLiteral("test.db3")));
        ASSERT_TRUE(db->FallbackReason().isEmpty()) << db->FallbackReason().toStdString();
        dict.DB = db.get();
        // Both functions read the fixture's fields at each call, so a test moves to another day or
        // network by assigning to today or gateways.
        dict.Today = [this] { return today; };
        dict.CurrentGateways = [this] { return gateways; };
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // dictionary goes before the database it points to, and the database before the folder that
    // holds its file.
    QTemporaryDir dir;
    std::unique_ptr<TFlowtallyDB> db;
    TNetSelectionDict dict;
    DayTime today = DayTime::encodeDate(2024, 3, 5);
    QList<THWAddr> gateways;
};

} // namespace

TEST_F(NetSelectionDictTest, NewGatewayIsRecordedDisabledAndKnownOnesOncePerDay)
{
    EXPECT_FALSE(dict.IsCurrentNetworkEnabled()) << "no gateway yet";
    EXPECT_TRUE(Rows(*db).isEmpty());

    const THWAddr home = Mac("00-1a-2b-3c-4d-5e");
    gateways = {home, home}; // two adapters behind the same gateway
    EXPECT_FALSE(dict.IsCurrentNetworkEnabled());
    // Two equal gateways give one row. The address is stored as twelve upper-case digits without
    // separators, whatever spelling it was read from.
    EXPECT_EQ(Rows(*db), QStringList({"001A2B3C4D5E|0|2024-03-05|NULL"}));
    ASSERT_EQ(dict.Count(), 1);

    // These changes are made in memory only; Save brings them to the table.
    dict.Find(home)->Enabled = true;
    dict.Find(home)->Name = QStringLiteral("Home");
    dict.Save();
    EXPECT_TRUE(dict.IsCurrentNetworkEnabled());

    // Same day: nothing is written (a change made behind the dictionary's back stays).
    Exec(*db, QStringLiteral("UPDATE GATEWAY SET NAME = 'outside'"));
    EXPECT_TRUE(dict.IsCurrentNetworkEnabled());
    EXPECT_EQ(Rows(*db), QStringList({"001A2B3C4D5E|1|2024-03-05|outside"}));
    // Next day: the row is written once with the new date.
    today = DayTime(today.value() + 1.75);
    EXPECT_TRUE(dict.IsCurrentNetworkEnabled());
    // The whole row is written from memory, so the name set from outside is replaced by Home along
    // with the new date.
    EXPECT_EQ(Rows(*db), QStringList({"001A2B3C4D5E|1|2024-03-06|Home"}));
    // Midnight of 2024-03-05 plus 1.75 days is 18:00 on 2024-03-06; the dictionary is expected to
    // keep the bare date without the time of day.
    EXPECT_DOUBLE_EQ(dict.Find(home)->LastSeen.value(), DayTime::encodeDate(2024, 3, 6).value());

    // An unknown gateway listed before the enabled one is recorded, and the
    // enabled one still counts; one listed after it is not looked at.
    const THWAddr cafe = Mac("02:00:00:00:ca:fe"), later = Mac("02:00:00:00:00:99");
    gateways = {cafe, home, later};
    EXPECT_TRUE(dict.IsCurrentNetworkEnabled());
    // The search ends at the enabled home gateway, so the one ending in 99 behind it gets no row.
    EXPECT_EQ(Rows(*db), QStringList({"001A2B3C4D5E|1|2024-03-06|Home", "02000000CAFE|0|2024-03-06|NULL"}));
    // The café's gateway is known by now, but its switch is still off, and being known is not
    // enough.
    gateways = {cafe};
    EXPECT_FALSE(dict.IsCurrentNetworkEnabled());
}

TEST_F(NetSelectionDictTest, LoadReadsRowsAndToleratesDamagedOnes)
{
    Exec(*db, QStringLiteral(
                  "INSERT INTO GATEWAY (HWADDR, ENABLED, LAST_SEEN, NAME) VALUES "
                  "('001A2B3C4D5E', 1, '2024-03-01', 'Office'),"
                  "('02-00-00-00-CA-FE', 0, '2024-03-04', NULL),"
                  "('00-1a-2b', 1, '2024-03-03', 'short'),"     // not 12 digits: all-zero MAC
                  "('bogus', 0, '2024-03-02', 'older short')," // the same address again: dropped
                  "('0A0B0C0D0E0F', 1, 'yesterday', 'Cafe')"));
    dict.Load();
    // Five rows give four entries, because the two unreadable addresses both become the all-zero
    // one. Of these the row of 2024-03-03 wins over that of 2024-03-02.
    ASSERT_EQ(dict.Count(), 4);
    const TNetSelectionItem *office = dict.Find(Mac("001A2B3C4D5E"));
    ASSERT_NE(office, nullptr);
    EXPECT_TRUE(office->Enabled);
    EXPECT_EQ(office->Name, "Office");
    EXPECT_DOUBLE_EQ(office->LastSeen.value(), DayTime::encodeDate(2024, 3, 1).value());
    const TNetSelectionItem *cafe = dict.Find(Mac("02-00-00-00-CA-FE"));
    ASSERT_NE(cafe, nullptr);
    EXPECT_FALSE(cafe->Enabled);
    // A NULL name is read as an empty string.
    EXPECT_EQ(cafe->Name, "");
    const TNetSelectionItem *zero = dict.Find(NullHWAddr);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->Name, "short") << "the most recently seen of the two damaged rows";
    const TNetSelectionItem *damagedDate = dict.Find(Mac("0A0B0C0D0E0F"));
    ASSERT_NE(damagedDate, nullptr);
    // A date that cannot be read costs the row neither its name nor its switch.
    EXPECT_EQ(damagedDate->Name, "Cafe");
    EXPECT_TRUE(damagedDate->Enabled);

    // Seen today, the damaged row gets a proper date and keeps its switch and name.
    gateways = {Mac("0A0B0C0D0E0F")};
    EXPECT_TRUE(dict.IsCurrentNetworkEnabled());
    EXPECT_TRUE(Rows(*db).contains("0A0B0C0D0E0F|1|2024-03-05|Cafe"));

    // Load replaces what was there.
    Exec(*db, QStringLiteral("DELETE FROM GATEWAY"));
    dict.Load();
    EXPECT_EQ(dict.Count(), 0);
}

TEST_F(NetSelectionDictTest, FailedSaveRaisesAndLeavesTheTableUnchanged)
{
    gateways = {Mac("001A2B3C4D5E")};
    EXPECT_FALSE(dict.IsCurrentNetworkEnabled());
    // The trigger refuses just the second gateway's row, so the save fails while there is also a
    // change to the first row waiting.
    Exec(*db, QStringLiteral("CREATE TRIGGER no_cafe BEFORE INSERT ON GATEWAY WHEN NEW.HWADDR = '02000000CAFE' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    dict.Find(Mac("001A2B3C4D5E"))->Enabled = true;
    gateways = {Mac("02000000CAFE")};
    EXPECT_THROW(dict.IsCurrentNetworkEnabled(), ESQLiteException);
    // The first gateway is enabled in memory but still 0 in the table: a partly done save must
    // leave no trace.
    EXPECT_EQ(Rows(*db), QStringList({"001A2B3C4D5E|0|2024-03-05|NULL"})) << "rolled back as a whole";
    // The exception must also release the lock and end the transaction, or the next user of the
    // database would find it occupied.
    EXPECT_EQ(db->LockDepth(), 0);
    EXPECT_FALSE(db->InTransaction());
}

namespace {

// The interface list the monitor sees: one entry per adapter.
struct FakeAdapter
{
    QString Name;
    std::vector<const char *> Addresses;
    std::vector<const char *> Gateways;
};

class FakeIfItem : public TIfItem
{
public:
    QString GetNetworkName() const override { return QString(); }
};

class FakeIfList : public TIfList
{
protected:
    std::unique_ptr<TIfItem> CreateItem() const override { return std::make_unique<FakeIfItem>(); }
};

// The lock is for the monitor's thread, which calls Snapshot and ResolveHWAddr while a test runs.
// Tests set up the adapters and neighbours before they start that thread, or call Check on their
// own thread.
struct FakeNetwork
{
    std::mutex Lock;
    std::vector<FakeAdapter> Adapters;
    std::map<QString, THWAddr> Neighbours; // answering gateways
    int Resolves = 0;
    int ListFailures = 0; // the next snapshots that raise

    std::unique_ptr<TIfList> Snapshot()
    {
        std::lock_guard lock(Lock);
        if (ListFailures > 0) {
            --ListFailures;
            throw std::runtime_error("snapshot failed");
        }
        auto list = std::make_unique<FakeIfList>();
        for (const FakeAdapter &a : Adapters) {
            TIfItem *item = list->FindOrAdd(a.Name);
            for (const char *text : a.Addresses) {
                const TIPAddr addr = Addr(text);
                if (addr.Family == kFamilyIPv4) {
                    item->Addresses.push_back(addr.IPv4);
                    // The mask is in network byte order: on a little-endian machine this value
                    // lies in memory as FF FF FF 00, which is 255.255.255.0.
                    item->Masks.push_back(0x00FFFFFF);
                } else {
                    item->IPv6Addresses.push_back(addr.IPv6);
                }
            }
            for (const char *text : a.Gateways)
                item->Gateways.push_back(Addr(text));
        }
        return list;
    }
};

class FakePing : public TPing
{
public:
    explicit FakePing(FakeNetwork &net) : m_net(net) {}
    bool Ping(const TIPAddr &, uint32_t, uint32_t &, uint32_t &) override { return false; }
    bool ResolveHWAddr(const TIPAddr &addr, THWAddr &hwAddr) override
    {
        std::lock_guard lock(m_net.Lock);
        // Failed lookups count as well, so a test can see that a silent gateway was asked again.
        ++m_net.Resolves;
        hwAddr = NullHWAddr;
        const auto it = m_net.Neighbours.find(IPToStr(addr));
        // A gateway missing from Neighbours plays the silent one: false and an all-zero address.
        if (it == m_net.Neighbours.end())
            return false;
        hwAddr = it->second;
        return true;
    }

private:
    FakeNetwork &m_net;
};

// Both functions hold a reference to the network, so it has to outlive the monitor; the tests
// declare it first for that reason.
std::unique_ptr<TNetConfigMonitor> MakeMonitor(FakeNetwork &net, int periodMs = 1000)
{
    return std::make_unique<TNetConfigMonitor>([&net] { return net.Snapshot(); },
                                               [&net] { return std::make_unique<FakePing>(net); }, periodMs);
}

// Runs the event loop between looks at the condition, since a report queued for the GUI thread
// would not be delivered while this thread merely slept.
bool WaitFor(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(flowtally::test::kReadyMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

TEST(NetConfigMonitor, ChecksumCoversAddressesMasksAndGateways)
{
    FakeNetwork net;
    EXPECT_EQ(AddressChecksum(*net.Snapshot()), 0u) << "no addresses: the start value";
    net.Adapters = {{"a", {"10.0.0.2", "fd00::2"}, {"10.0.0.1", "fd00::1"}}, {"b", {"192.168.1.5"}, {}}};
    const auto list = net.Snapshot();
    // The expected bytes, adapter by adapter: each IPv4 address followed by its mask, then the
    // IPv6 addresses, then the gateways. That is 44 bytes for the first adapter and 8 for the
    // second; the names are not part of it. The lengths are given because the data contains zero
    // bytes.
    QByteArray bytes;
    bytes.append("\x0a\x00\x00\x02", 4).append("\xff\xff\xff\x00", 4);
    bytes.append("\xfd\x00\0\0\0\0\0\0\0\0\0\0\0\0\0\x02", 16);
    bytes.append("\x0a\x00\x00\x01", 4).append("\xfd\x00\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
    bytes.append("\xc0\xa8\x01\x05", 4).append("\xff\xff\xff\x00", 4);
    EXPECT_EQ(AddressChecksum(*list), Crc32(0, bytes.constData(), size_t(bytes.size())));
}

TEST(NetConfigMonitor, ResolvesGatewaysWhenAddressingChangesAndRetriesSilentOnes)
{
    FakeNetwork net;
    auto monitor = MakeMonitor(net);
    int changes = 0;
    monitor->OnChange = [&](TNetConfigMonitor *sender) {
        EXPECT_EQ(sender, monitor.get());
        ++changes;
    };

    monitor->Check();
    EXPECT_EQ(changes, 0) << "no addresses at all: nothing to report";
    EXPECT_TRUE(monitor->GetGateways().isEmpty());

    const THWAddr gw = Mac("02-00-00-00-00-01");
    net.Neighbours["10.0.0.1"] = gw;
    net.Adapters = {{"eth0", {"10.0.0.2"}, {"10.0.0.1", "10.0.0.9"}}, {"eth1", {"10.1.0.2"}, {"10.0.0.1"}}};
    monitor->Check();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(monitor->GetGateways(), QList<THWAddr>({gw, gw})) << "the silent 10.0.0.9 is left out";
    // Two lookups for eth0 and one for eth1: a gateway shared by two adapters is asked for once
    // per adapter.
    EXPECT_EQ(net.Resolves, 3);

    // 10.0.0.9 did not answer: it is asked again at every check, without
    // another report while nothing changes.
    monitor->Check();
    // One silent gateway makes the next check ask for the whole list, so three lookups become six.
    EXPECT_EQ(net.Resolves, 6);
    EXPECT_EQ(changes, 1);
    const THWAddr second = Mac("02-00-00-00-00-09");
    net.Neighbours["10.0.0.9"] = second;
    monitor->Check();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(monitor->GetGateways(), QList<THWAddr>({gw, second, gw}));

    // Everything answered and the addressing is unchanged: no resolving,
    // even if a MAC changed behind the same address.
    net.Neighbours["10.0.0.1"] = Mac("02-00-00-00-00-77");
    const int resolves = net.Resolves;
    monitor->Check();
    monitor->Check();
    EXPECT_EQ(net.Resolves, resolves);
    EXPECT_EQ(monitor->GetGateways(), QList<THWAddr>({gw, second, gw}));

    // A changed address resolves again.
    net.Adapters[1].Addresses = {"10.1.0.3"};
    monitor->Check();
    EXPECT_EQ(changes, 3);
    // The new MAC is noticed only now, because the changed address of eth1 caused a fresh round of
    // lookups.
    EXPECT_EQ(monitor->GetGateways().first(), Mac("02-00-00-00-00-77"));
}

TEST(NetConfigMonitor, ThreadSurvivesFailedChecksAndReportsOnTheGuiThread)
{
    FakeNetwork net;
    net.ListFailures = 2;
    net.Adapters = {{"eth0", {"10.0.0.2"}, {"10.0.0.1"}}};
    net.Neighbours["10.0.0.1"] = Mac("02-00-00-00-00-01");
    auto monitor = MakeMonitor(net, 5);
    std::atomic<int> changes{0};
    monitor->OnChange = [&](TNetConfigMonitor *) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        ++changes;
    };
    monitor->Start();
    // The first two checks raise, so a report can only come from a third one: the thread must go
    // on after an exception.
    EXPECT_TRUE(WaitFor([&] { return changes.load() == 1; }));
    EXPECT_EQ(monitor->GetGateways(), QList<THWAddr>({Mac("02-00-00-00-00-01")}));
    EXPECT_TRUE(monitor->isRunning());
    EXPECT_EQ(net.ListFailures, 0);
}

TEST(NetConfigMonitor, StoppingWhileAReportWaitsForTheGuiThreadDoesNotHang)
{
    FakeNetwork net;
    net.Adapters = {{"eth0", {"10.0.0.2"}, {"10.0.0.1"}}};
    net.Neighbours["10.0.0.1"] = Mac("02-00-00-00-00-01");
    // Declared outside the block because the callback writes to it and must find it alive even
    // after the monitor is gone.
    bool called = false;
    {
        auto monitor = MakeMonitor(net, 1);
        monitor->OnChange = [&](TNetConfigMonitor *) { called = true; };
        monitor->Start();
        // The GUI thread does not run its event loop: the report stays queued.
        while (monitor->LastChecksum.load() == 0 && monitor->GetGateways().isEmpty())
            QThread::msleep(1);
    } // destroyed here: must return
    // Delivers whatever is still queued, now that the monitor no longer exists.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called) << "a report queued for a freed monitor is dropped";
}
