#include "engine/Core.Adapters.h"

#include "engine/Core.ProcessTrack.h"
#include "engine/General.Lang.h"
#include "engine/General.Names.h"
#include "TempDatabase.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// ---------------------------------------------------------------------------
// Fakes: interface snapshots, devices, the clock and the tick.

struct FakeAdapter
{
    QString name;
    QString caption;
    bool gateway = false;
    uint32_t inOctets = 0;
    uint32_t outOctets = 0;
    uint32_t inPackets = 0;
    uint32_t outPackets = 0;
    // The full received counter, where the fake system gives full counters
    // (0: only the 32-bit ones); inOctets is then its low half.
    uint64_t inFull = 0;
};

// The adapters a test's "system" shows; the list reads a snapshot of them.
std::vector<FakeAdapter> g_adapters;

std::unique_ptr<TIfList> FakeSnapshot()
{
    auto list = std::make_unique<TIfList>();
    for (const FakeAdapter &a : g_adapters) {
        TIfItem *item = list->FindOrAdd(a.name);
        item->Caption = a.caption;
        item->InOctets = a.inOctets;
        item->OutOctets = a.outOctets;
        item->InUcastPkts = a.inPackets;
        item->OutUcastPkts = a.outPackets;
        if (a.inFull) {
            item->InOctets = uint32_t(a.inFull);
            item->InOctets64 = a.inFull;
            item->OutOctets64 = a.outOctets;
        }
        if (a.gateway)
            item->Gateways.push_back(IPAddrFromOctets(192, 168, 1, 1));
    }
    return list;
}

class FakeDevice : public TAdapterDevice
{
public:
    static inline std::vector<FakeDevice *> created;
    static inline int freed = 0;

    FakeDevice() { created.push_back(this); }
    ~FakeDevice() override
    {
        ++freed;
        std::erase(created, this);
    }
    void LoadConfig(const QString &Text) override { Config = Text; }
    QString SaveConfig() override
    {
        ++saveCalls;
        return Config;
    }
    void Reset() override
    {
        ++resets;
        TAdapterDevice::Reset();
    }
    void Start() override { started = true; }

    QString Config;
    bool started = false;
    int resets = 0;
    int saveCalls = 0;
};

std::unique_ptr<TAdapterDevice> MakeFakeDevice(TAdapterKind)
{
    return std::make_unique<FakeDevice>();
}

QDateTime g_clock;
uint64_t g_tick = 1000;
uint64_t FakeTick()
{
    return g_tick;
}

QDateTime At(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

void AdvanceSeconds(int seconds)
{
    g_clock = g_clock.addSecs(seconds);
}

class AdaptersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_adapters.clear();
        g_clock = At(2024, 5, 6, 13, 58, 30);
        g_tick = 1000;
        SetTickSource(&FakeTick);
        SetAdapterDeviceFactory(&MakeFakeDevice);
        Lang().SetLanguage(QStringLiteral("English"));
        list = std::make_unique<TAdapterListEx>();
        list->SetSources({&FakeSnapshot, [] { return DayTime::fromDateTime(g_clock); }, [] { return userName; }});
        userName = QStringLiteral("alice");
    }
    void TearDown() override
    {
        list.reset();
        ProcessTrack().Clear();
        SetAdapterDeviceFactory(nullptr);
        SetGraphFactory(nullptr);
        SetTickSource(nullptr);
        FakeDevice::freed = 0;
    }

    // One second: the counters of every fake adapter grow, then the list reads them.
    void Tick()
    {
        AdvanceSeconds(1);
        list->Refresh();
    }

    TAdapterItemEx *Find(const QString &name) const
    {
        for (const auto &item : *list)
            if (item->Name == name)
                return item.get();
        return nullptr;
    }

    // USAGE rows as "adapter|user|day|hour|in|out", in a fixed order.
    static QStringList UsageRows()
    {
        return TempDatabase::Rows(QStringLiteral(
            "SELECT A.NAME, US.NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT FROM USAGE U JOIN ADAPTER A ON A.ID = "
            "U.ADAPTER_ID JOIN USER US ON US.ID = U.USER_ID ORDER BY A.NAME, US.NAME, U.DAY, U.HOUR"));
    }

    static inline QString userName;
    TempDatabase db;
    std::unique_ptr<TAdapterListEx> list;
};

// ---------------------------------------------------------------------------
// The counter rule.

TEST(CounterRule, Delta)
{
    const struct
    {
        uint32_t last, now, delta;
    } cases[] = {
        {100, 250, 150},
        {0xFFFFFFF0u, 0x00000010u, 0x20},       // wrap
        {0xFFFFFFFFu, 0, 1},                    // wrap onto zero
        {0x70000000u, 0x10000000u, 0},          // a reset, not a wrap
        {0x80000000u, 0x7FFFFFFFu, 0},          // new value not below 0x7FFFFFFF
        {0x80000000u, 0x7FFFFFFEu, 0x7FFFFFFEu + 0x80000000u}, // just a wrap
        {500, 500, 0},
        // Around the middle: only a fall from above 0x7FFFFFFF is a wrap.
        {0x7FFFFFFFu, 0x10, 0},                 // a fall from exactly the middle
        {0x7FFFFFFFu, 0x7FFFFFFEu, 0},
        {0x80000000u, 0x10, 0x80000010u},       // from just above: a wrap
        {0x7FFFFFFEu, 0x7FFFFFFFu, 1},
        {0x7FFFFFFFu, 0x80000000u, 1},
        // Around the top.
        {0xFFFFFFFEu, 0xFFFFFFFFu, 1},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {0xFFFFFFFFu, 0x7FFFFFFEu, 0x7FFFFFFFu},
        {0xFFFFFFFFu, 0x7FFFFFFFu, 0},          // new value not below the middle
        {0xFFFFFFFEu, 0, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CounterDelta(c.last, c.now), c.delta) << std::hex << c.last << " -> " << c.now;
}

TEST(CounterRule, UpdateCountersReadingByReading)
{
    // Each row is one second's reading of the received direction. The sent
    // direction mirrors it with the octets halved and, unless a row gives its
    // own, the same packet counter and half the sample.
    const struct
    {
        uint32_t octets, packets;
        int64_t sample;
        const char *why;
        int64_t outPackets = -1, outSample = -1;
    } seconds[] = {
        {1000, 10, 0, "first reading"},
        {1500, 11, 500, "normal growth"},
        {1600, 9, 0, "packet counter fell"},
        {1700, 9, 100, "counts again from the stored value"},
        {1800, 10, 100, "only the sent packet counter fell", 8, 0},
        {2000, 11, 200, "each side goes on from its own stored values", 9, 100},
        {0, 9, 0, "zero reading"},
        {400, 10, 0, "previous value was zero"},
    };
    TAdapterItem item;
    uint64_t expected = 0;
    uint64_t expectedOut = 0;
    for (const auto &s : seconds) {
        const uint32_t outPackets = s.outPackets < 0 ? s.packets : uint32_t(s.outPackets);
        const int64_t outSample = s.outSample < 0 ? s.sample / 2 : s.outSample;
        item.UpdateCounters(s.octets, s.octets / 2, s.packets, outPackets);
        SCOPED_TRACE(s.why);
        EXPECT_EQ(item.InHistory.Samples[0], s.sample);
        EXPECT_EQ(item.OutHistory.Samples[0], outSample);
        expected += static_cast<uint64_t>(s.sample);
        expectedOut += static_cast<uint64_t>(outSample);
        EXPECT_EQ(item.PendingIn, expected);
        EXPECT_EQ(item.TotalIn, expected);
        EXPECT_EQ(item.PendingOut, expectedOut);
        EXPECT_EQ(item.TotalOut, expectedOut);
        EXPECT_EQ(item.LastInOctets, s.octets);
        EXPECT_EQ(item.LastInPackets, s.packets);
        EXPECT_EQ(item.LastOutOctets, s.octets / 2);
        EXPECT_EQ(item.LastOutPackets, outPackets);
    }
    EXPECT_EQ(item.InHistory.Count, 8);
    EXPECT_EQ(item.OutHistory.Count, 8);

    item.Reset();
    EXPECT_EQ(item.PendingIn, 0u);
    EXPECT_EQ(item.TotalOut, 0u);
    EXPECT_EQ(item.LastInOctets, 0u);
    EXPECT_EQ(item.InHistory.Count, 0);
    item.UpdateCounters(5000, 5000, 1, 1); // first reading after a reset
    EXPECT_EQ(item.PendingIn, 0u);
}

// ---------------------------------------------------------------------------
// Items with a device.

TEST_F(AdaptersTest, EnablingARouterStartsADeviceConfiguredFromItsName)
{
    TAdapterItemEx &router = *list->Add(std::make_unique<TAdapterItemEx>());
    router.Kind = akUPnP;
    router.Name = QStringLiteral("{\"udn\":\"uuid:1\",\"name\":\"gw\"}");
    router.SetEnabled(true);
    ASSERT_EQ(FakeDevice::created.size(), 1u);
    FakeDevice *first = FakeDevice::created.front();
    EXPECT_TRUE(first->started);
    EXPECT_EQ(first->Config, router.Name);

    router.SetEnabled(false);
    EXPECT_EQ(router.Device, nullptr);
    EXPECT_EQ(FakeDevice::freed, 1);
    router.SetEnabled(true);
    ASSERT_EQ(FakeDevice::created.size(), 1u);
    EXPECT_EQ(FakeDevice::created.front()->Config, router.Name);

    auto *device = static_cast<FakeDevice *>(router.Device.get());
    device->InOctets = 9000;
    router.Reset();
    EXPECT_EQ(device->resets, 1);
    EXPECT_EQ(device->InOctets.load(), 0u);

    // A local adapter never gets one.
    TAdapterItemEx local;
    local.SetEnabled(true);
    EXPECT_EQ(local.Device, nullptr);
    EXPECT_FALSE(local.IsDeviceFailing());
}

TEST_F(AdaptersTest, DeviceFailureSetsDeviceErrorForThatSecondOnly)
{
    TAdapterItemEx &router = *list->Add(std::make_unique<TAdapterItemEx>());
    router.Kind = akSNMP;
    router.Name = QStringLiteral("snmp-router");
    router.SetEnabled(true);
    auto *device = static_cast<FakeDevice *>(router.Device.get());

    device->InOctets = 1000;
    device->InPackets = 1;
    Tick();
    device->InOctets = 1600;
    Tick();
    EXPECT_FALSE(list->DeviceError);
    EXPECT_EQ(router.PendingIn, 600u);
    EXPECT_EQ(list->InHistory.Samples[0], 600);

    device->PollFailed = true;
    device->InOctets = 0; // a failing device reports zero
    Tick();
    EXPECT_TRUE(list->DeviceError);
    EXPECT_EQ(list->InHistory.Samples[0], 0);
    device->PollFailed = false;
    device->InOctets = 2000;
    Tick();
    EXPECT_FALSE(list->DeviceError);
    EXPECT_EQ(router.PendingIn, 600u); // the second after a zero reading counts nothing
}

TEST_F(AdaptersTest, DeviceNameChangeRenamesTheRowOnceAndAFailureIsReportedOnce)
{
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES ('old', 2, 'Gateway', 1), ('taken', 2, 'Other', 0)"));
    TempDatabase::Exec(QStringLiteral("CREATE TABLE RENAMES (N INTEGER)"));
    TempDatabase::Exec(QStringLiteral(
        "CREATE TRIGGER COUNT_RENAMES AFTER UPDATE OF NAME ON ADAPTER BEGIN INSERT INTO RENAMES VALUES (1); END"));
    list->Load();
    TAdapterItemEx *router = Find(QStringLiteral("old"));
    ASSERT_NE(router, nullptr);
    auto *device = static_cast<FakeDevice *>(router->Device.get());
    g_adapters.push_back({QStringLiteral("eth0"), QStringLiteral("Wired"), true, 1000, 1000, 1, 1});

    Tick(); // equal text: no SQL
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM RENAMES")), QStringLiteral("0"));

    device->Config = QStringLiteral("new");
    Tick();
    Tick();
    EXPECT_EQ(router->Name, QStringLiteral("new"));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM RENAMES")), QStringLiteral("1"));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT NAME FROM ADAPTER WHERE DESC = 'Gateway'")), QStringLiteral("new"));

    // The gateway now claims a name another row holds: the error comes once,
    // the other adapters are still read and the sums rebuilt.
    device->Config = QStringLiteral("taken");
    g_adapters[0].inOctets += 700;
    g_adapters[0].inPackets += 1;
    EXPECT_THROW(Tick(), ESQLiteException);
    EXPECT_EQ(router->Name, QStringLiteral("new"));
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingIn, 700u);
    EXPECT_EQ(list->InHistory.Samples[0], 700);
    EXPECT_EQ(Database().LockDepth(), 0);
    EXPECT_NO_THROW(Tick());
    EXPECT_EQ(router->Name, QStringLiteral("new"));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM RENAMES")), QStringLiteral("1"));
}

TEST_F(AdaptersTest, ApplicationsDisplayNameFollowsTheLanguage)
{
    list->Load();
    ASSERT_EQ(list->Count(), 1);
    TAdapterItemEx &apps = *list->Items(0);
    EXPECT_EQ(apps.Kind, akApplications);
    EXPECT_FALSE(apps.Enabled());
    EXPECT_EQ(apps.Name, QStringLiteral("{03601C0F-0C5E-4B17-8CCF-C6064A780364}"));
    EXPECT_EQ(apps.GetDisplayName(), QStringLiteral("Applications"));
    Lang().SetLanguage(QStringLiteral("German"));
    EXPECT_EQ(apps.GetDisplayName(), QStringLiteral("Anwendungen"));
    TAdapterItem local;
    local.Description = QStringLiteral("Applications");
    EXPECT_EQ(local.GetDisplayName(), QStringLiteral("Applications"));
    Lang().SetLanguage(QStringLiteral("English"));
}

QWidget *MakeGraph(TAdapterItemEx &)
{
    return new QWidget;
}

TEST_F(AdaptersTest, GraphWindowOpensOnceAndClosingTellsTheList)
{
    int changes = 0;
    list->OnGraphChange = [&](TAdapterItemEx &) { ++changes; };
    auto created = std::make_unique<TAdapterItemEx>();
    created->Description = QStringLiteral("Wired");
    TAdapterItemEx &item = *list->Add(std::move(created));

    item.ShowGraph(); // no display installed: nothing opens
    EXPECT_FALSE(item.HasGraph());

    SetGraphFactory(&MakeGraph);
    item.ShowGraph();
    ASSERT_TRUE(item.HasGraph());
    QWidget *window = qobject_cast<QWidget *>(item.Graph);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Wired"));
    item.ShowGraph();
    EXPECT_EQ(item.Graph, window);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(list->AnyGraphShown());

    delete window; // the window went by itself
    EXPECT_FALSE(item.HasGraph());
    EXPECT_EQ(changes, 2);

    item.ShowGraph();
    item.SetEnabled(false); // disabling closes it, changed or not
    EXPECT_FALSE(item.HasGraph());
    EXPECT_EQ(changes, 4);
    item.ShowGraph();
    list.reset(); // freeing the item frees its window quietly
    EXPECT_EQ(changes, 5);
}

// ---------------------------------------------------------------------------
// Load, refresh and the minute's save.

TEST_F(AdaptersTest, FirstStartAddsAdaptersEnabledByGatewayAndSavesTheEnabledOnes)
{
    list->Load();
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 100, 100, 1, 1},
                  {QStringLiteral("wlan0"), QString(), false, 100, 100, 1, 1}};
    Tick();
    ASSERT_EQ(list->Count(), 3);
    EXPECT_TRUE(Find(QStringLiteral("eth0"))->Enabled());
    EXPECT_EQ(Find(QStringLiteral("eth0"))->Description, QStringLiteral("Wired"));
    EXPECT_FALSE(Find(QStringLiteral("wlan0"))->Enabled());
    EXPECT_EQ(Find(QStringLiteral("wlan0"))->Description, QStringLiteral("wlan0"));
    EXPECT_EQ(list->GetEnabledCount(), 1);

    list->Save();
    EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT NAME, DESC, KIND, ACTIVE, LAST_SEEN FROM ADAPTER")),
              QStringList{QStringLiteral("eth0|Wired|0|1|2024-05-06 13:58:31")});
    EXPECT_TRUE(UsageRows().isEmpty()); // no traffic, no row

    // A later start loads what was saved, then the Applications item.
    list->Load();
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->Items(0)->Name, QStringLiteral("eth0"));
    EXPECT_TRUE(list->Items(0)->Enabled());
    EXPECT_EQ(list->Items(1)->Kind, akApplications);
}

TEST_F(AdaptersTest, SavesAddUpPerHourAndPerUser)
{
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 100, 100, 1, 1}};
    Tick();
    g_adapters[0].inOctets += 10;
    g_adapters[0].outOctets += 4;
    Tick();
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingIn, 10u);
    list->Save(); // 13:58:32
    EXPECT_EQ(UsageRows(), QStringList{QStringLiteral("eth0|alice|2024-05-06|13|10|4")});
    g_adapters[0].inOctets += 5;
    g_adapters[0].outOctets += 7;
    Tick();
    list->Save();
    EXPECT_EQ(UsageRows(), QStringList{QStringLiteral("eth0|alice|2024-05-06|13|15|11")});

    // Bytes counted from 13:59:05 and saved at 14:00:05 go to hour 14.
    g_clock = At(2024, 5, 6, 13, 59, 5);
    g_adapters[0].inOctets += 40;
    Tick();
    g_clock = At(2024, 5, 6, 14, 0, 5);
    list->Save();
    // A second user on the same computer gets its own rows.
    userName = QStringLiteral("bob");
    g_adapters[0].outOctets += 3;
    Tick();
    list->Save();
    EXPECT_EQ(UsageRows(), (QStringList{QStringLiteral("eth0|alice|2024-05-06|13|15|11"),
                                        QStringLiteral("eth0|alice|2024-05-06|14|40|0"),
                                        QStringLiteral("eth0|bob|2024-05-06|14|0|3")}));
    TUsageTotals pending;
    list->GetPendingTotals(pending);
    EXPECT_EQ(pending.GetTotal(), 0u);
    TUsageTotals session;
    list->GetSessionTotals(session);
    EXPECT_EQ(session.DataIn, 55u);
    EXPECT_EQ(session.DataOut, 14u);
}

// What the adapters moved from the start of counting (a start that waits for
// the database) to their first reading is booked by that reading: by the
// full counters beyond the 32-bit range, by the 32-bit rule where there are
// none. Only once; and nothing after a pause forgot it.
TEST_F(AdaptersTest, WhatMovedSinceTheCountingStartIsBookedByTheFirstReading)
{
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 0, 100, 1, 1, 0xFFFFFF00ull},
                  {QStringLiteral("eth1"), QStringLiteral("Other"), true, 1000, 50, 1, 1}};
    list->MarkCountingStart();
    g_adapters[0].inFull += 5000000256ull;
    g_adapters[0].outOctets += 7;
    g_adapters[1].inOctets += 300;
    Tick();
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingIn, 5000000256ull);
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingOut, 7u);
    EXPECT_EQ(Find(QStringLiteral("eth1"))->PendingIn, 300u);
    g_adapters[0].inFull += 10;
    Tick();
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingIn, 5000000266ull);
    list->Save();
    EXPECT_EQ(UsageRows(), (QStringList{QStringLiteral("eth0|alice|2024-05-06|13|5000000266|7"),
                                        QStringLiteral("eth1|alice|2024-05-06|13|300|0")}));

    list->MarkCountingStart();
    list->ForgetCountingStart();
    list->ResetCounters();
    g_adapters[1].inOctets += 40;
    Tick();
    EXPECT_EQ(Find(QStringLiteral("eth1"))->PendingIn, 0u);
}

TEST_F(AdaptersTest, AnEmptyUserNameIsRecordedByNumber)
{
    userName = QString();
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 100, 100, 1, 1}};
    Tick();
    g_adapters[0].inOctets += 10;
    Tick();
    list->Save();
    EXPECT_EQ(UsageRows(), QStringList{QStringLiteral("eth0|%1|2024-05-06|13|10|0").arg(geteuid())});
}

// Without an injected clock, usage is booked under the local wall-clock
// date and hour (the tests run in Europe/Berlin, never at UTC's hour).
TEST_F(AdaptersTest, WithoutAnInjectedClockUsageIsBookedUnderTheLocalHour)
{
    list->SetSources({&FakeSnapshot, {}, [] { return userName; }});
    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_NE(before.offsetFromUtc(), 0) << "the tests run with TZ=Europe/Berlin";
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 100, 100, 1, 1}};
    Tick();
    g_adapters[0].inOctets += 10;
    Tick();
    list->Save();
    const QDateTime after = QDateTime::currentDateTime();
    const auto row = [](const QDateTime &at) {
        return QStringLiteral("eth0|alice|%1|%2|10|0").arg(at.date().toString(Qt::ISODate)).arg(at.time().hour());
    };
    const QStringList rows = UsageRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows.first() == row(before) || rows.first() == row(after))
        << rows.first().toStdString() << " at " << before.toString(Qt::ISODate).toStdString();
}

// Three simulated minutes of two adapters (one without a gateway, one whose
// counter wraps) and a third that appears in the second minute, saved every
// 60 seconds across the full hour.
TEST_F(AdaptersTest, ThreeMinutesOfTrafficEndExactlyInUsage)
{
    list->Load();
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 0xFFFF0000u, 0x10, 7, 7},
                  {QStringLiteral("wlan0"), QStringLiteral("Radio"), false, 5, 5, 1, 1}};
    std::map<int, std::pair<uint64_t, uint64_t>> eth0ByHour; // hour -> bytes in, out
    uint64_t eth1In14 = 0;
    for (int second = 1; second <= 180; ++second) {
        AdvanceSeconds(1);
        const int hour = second <= 60 ? 13 : 14; // the hour of the save that records this second
        if (second > 1) {
            // What the adapters transfer in this second.
            g_adapters[0].inOctets += 1000 + second;
            g_adapters[0].outOctets += 100;
            g_adapters[0].inPackets += 1;
            g_adapters[0].outPackets += 1;
            g_adapters[1].inOctets += 33;
            eth0ByHour[hour].first += 1000 + second;
            eth0ByHour[hour].second += 100;
        }
        if (second == 100)
            g_adapters.push_back({QStringLiteral("eth1"), QStringLiteral("Dock"), true, 50000, 1, 3, 3});
        else if (second > 100) {
            g_adapters[2].inOctets += 500;
            eth1In14 += 500;
        }
        list->Refresh();
        if (second % 60 == 0)
            list->Save(); // 13:59:30, 14:00:30, 14:01:30
    }
    ASSERT_EQ(eth0ByHour.size(), 2u);
    EXPECT_EQ(UsageRows(), (QStringList{
                               QStringLiteral("eth0|alice|2024-05-06|13|%1|%2").arg(eth0ByHour[13].first).arg(eth0ByHour[13].second),
                               QStringLiteral("eth0|alice|2024-05-06|14|%1|%2").arg(eth0ByHour[14].first).arg(eth0ByHour[14].second),
                               QStringLiteral("eth1|alice|2024-05-06|14|%1|0").arg(eth1In14),
                           }));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT GROUP_CONCAT(NAME) FROM (SELECT NAME FROM ADAPTER ORDER BY ID)")),
              QStringLiteral("eth0,eth1"));
    TUsageTotals session;
    list->GetSessionTotals(session);
    EXPECT_EQ(session.DataIn, eth0ByHour[13].first + eth0ByHour[14].first + eth1In14);
    EXPECT_EQ(Find(QStringLiteral("wlan0"))->TotalIn, 179u * 33u); // counted, not recorded
    EXPECT_EQ(list->InHistory.Count, 180);
    EXPECT_EQ(list->InHistory.Samples[0], 1000 + 180 + 500);
}

// ---------------------------------------------------------------------------
// Applications.

class ApplicationsTest : public AdaptersTest
{
protected:
    void SetUp() override
    {
        AdaptersTest::SetUp();
        list->Load();
        apps = list->Items(0);
        apps->SetEnabled(true);
    }

    // Adds bytes to a process's connection (creating both when missing).
    static void AddTraffic(uint32_t pid, const QString &path, const QString &desc, uint64_t in, uint64_t out,
                           uint64_t connection = 1)
    {
        TProcessTrackLock lock;
        auto &slot = lock.Processes()[pid];
        if (!slot) {
            slot = std::make_unique<TProcessItem>();
            slot->ProcessId = pid;
            slot->ImagePath = path;
            slot->DisplayName = desc;
        }
        auto &conn = slot->Connections[connection];
        if (!conn) {
            conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
            conn->UpdateTotals(0, 0);
        }
        conn->UpdateTotals(conn->LastIn + in, conn->LastOut + out);
    }

    static size_t ProcessCount()
    {
        TProcessTrackLock lock;
        return lock.Processes().size();
    }

    static QStringList ProcessUsageRows()
    {
        return TempDatabase::Rows(QStringLiteral(
            "SELECT P.FILE_NAME, P.FILE_BASE, P.FILE_DESC, U.HOUR, PU.DATA_IN, PU.DATA_OUT FROM PROCESS_USAGE PU "
            "JOIN PROCESS P ON P.ID = PU.PROCESS_ID JOIN USAGE U ON U.ID = PU.USAGE_ID ORDER BY U.HOUR, P.FILE_NAME"));
    }
    static QString AppsRow(int hour)
    {
        return TempDatabase::Value(QStringLiteral(
            "SELECT DATA_IN || '/' || DATA_OUT FROM USAGE U JOIN ADAPTER A ON A.ID = U.ADAPTER_ID WHERE A.KIND = 3 "
            "AND U.HOUR = %1").arg(hour));
    }

    TAdapterItemEx *apps = nullptr;
};

TEST_F(ApplicationsTest, EveryMinuteRecordsTheApplicationsAndTheirSum)
{
    AddTraffic(10, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), 1000, 200);
    AddTraffic(11, QStringLiteral("/usr/bin/ssh"), QString(), 300, 30);
    AddTraffic(12, QString(), QStringLiteral("no path"), 5, 5);
    list->Save();
    EXPECT_EQ(ProcessUsageRows(), (QStringList{QStringLiteral("/usr/bin/curl|curl|curl|13|1000|200"),
                                               QStringLiteral("/usr/bin/ssh|ssh|ssh|13|300|30")}));
    EXPECT_EQ(AppsRow(13), QStringLiteral("1300/230"));

    // Excluding an application later in the hour takes it out of the sum.
    TempDatabase::Exec(QStringLiteral("UPDATE PROCESS SET EXCLUDED = 1 WHERE FILE_BASE = 'ssh'"));
    AddTraffic(10, {}, {}, 50, 0);
    AddTraffic(11, {}, {}, 7, 0);
    list->Save();
    EXPECT_EQ(AppsRow(13), QStringLiteral("1050/200"));
    EXPECT_EQ(ProcessUsageRows().at(1), QStringLiteral("/usr/bin/ssh|ssh|ssh|13|307|30"));

    // A minute without change makes the connections idle: still written this
    // time (with zeros), then purged, so the next hour has no rows for them.
    g_tick += 60000;
    AddTraffic(10, {}, {}, 1, 1, /*connection*/ 2);
    list->Save();
    EXPECT_EQ(ProcessCount(), 1u);
    AdvanceSeconds(3600);
    AddTraffic(10, {}, {}, 4, 4, 2);
    list->Save();
    EXPECT_EQ(ProcessUsageRows().filter(QStringLiteral("|14|")), QStringList{QStringLiteral("/usr/bin/curl|curl|curl|14|4|4")});
}

// Two programs whose file names are not UTF-8 and differ only in those
// bytes: each keeps a row of its own under its name as shown, and both are
// in the hour's sum.
TEST_F(ApplicationsTest, ProgramsNamedInBytesThatAreNotUtf8KeepRowsOfTheirOwn)
{
    const auto name = [](const QByteArray &Bytes) { return NameFromBytes(Bytes.constData(), size_t(Bytes.size())); };
    AddTraffic(20, name("/tmp/dl-\xff\xfe-x"), QString(), 9000000, 500);
    AddTraffic(21, name("/tmp/dl-\xfe\xff-x"), QString(), 3000000, 300);
    list->Save();
    EXPECT_EQ(ProcessUsageRows(),
              (QStringList{QStringLiteral("/tmp/dl-\\xFE\\xFF-x|dl-\\xFE\\xFF-x|dl-\\xFE\\xFF-x|13|3000000|300"),
                           QStringLiteral("/tmp/dl-\\xFF\\xFE-x|dl-\\xFF\\xFE-x|dl-\\xFF\\xFE-x|13|9000000|500")}));
    EXPECT_EQ(AppsRow(13), QStringLiteral("12000000/800"));
}

TEST_F(ApplicationsTest, DisabledApplicationsWriteNothingAndPurgeNothing)
{
    apps->SetEnabled(false);
    AddTraffic(10, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), 1000, 200);
    g_tick += 120000;
    list->Save();
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM PROCESS")), QStringLiteral("0"));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM PROCESS_USAGE")), QStringLiteral("0"));
    EXPECT_EQ(ProcessCount(), 1u);
}

// A commit that fails keeps every pending byte; the next save stores them all.
TEST_F(ApplicationsTest, AFailedCommitKeepsThePendingBytes)
{
    g_adapters = {{QStringLiteral("eth0"), QStringLiteral("Wired"), true, 100, 100, 1, 1}};
    Tick();
    g_adapters[0].inOctets += 10;
    Tick();
    AddTraffic(10, QStringLiteral("/usr/bin/curl"), QStringLiteral("curl"), 1000, 200);
    g_tick += 60000; // idle: a purge would drop it

    // A deferred foreign key breaks the transaction at COMMIT, after every
    // statement of the save went through.
    TempDatabase::Exec(QStringLiteral("CREATE TABLE FAILNEXT (X INTEGER)"));
    TempDatabase::Exec(QStringLiteral(
        "CREATE TABLE POISON (ID INTEGER REFERENCES ADAPTER(ID) DEFERRABLE INITIALLY DEFERRED)"));
    TempDatabase::Exec(QStringLiteral("CREATE TRIGGER POISON_USAGE AFTER INSERT ON USAGE WHEN EXISTS "
                                      "(SELECT 1 FROM FAILNEXT) BEGIN INSERT INTO POISON VALUES (-1); END"));
    TempDatabase::Exec(QStringLiteral("INSERT INTO FAILNEXT VALUES (1)"));
    EXPECT_THROW(list->Save(), ESQLiteException);
    EXPECT_FALSE(Database().InTransaction());
    EXPECT_EQ(Database().LockDepth(), 0);
    EXPECT_TRUE(UsageRows().isEmpty());
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingIn, 10u);
    EXPECT_EQ(ProcessCount(), 1u);

    TempDatabase::Exec(QStringLiteral("DELETE FROM FAILNEXT"));
    list->Save();
    EXPECT_EQ(UsageRows(), (QStringList{QStringLiteral("eth0|alice|2024-05-06|13|10|0"),
                                        QStringLiteral("{03601C0F-0C5E-4B17-8CCF-C6064A780364}|alice|2024-05-06|13|1000|200")}));
    EXPECT_EQ(Find(QStringLiteral("eth0"))->PendingIn, 0u);
    EXPECT_EQ(ProcessCount(), 0u);
}

} // namespace
