// Peer sync over loopback with five years of hours (43,800 records): serving
// them to a raw client, a whole exchange by the asking side, and storing them.
// Targets: serving under 100 ms, storing on the client under 300 ms.
#include "engine/Core.Database.h"
#include "engine/NetUtil.h"
#include "tools/Core.PeerSync.h"

#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace flowtally;

namespace {

// A Fixture, built once and shared, holds a filled server database, a client database and a
// TPeerSync that answers on a loopback port. The first benchmark downloads the records over a bare
// socket, the second runs a TPeerClientConnection that stores them in the client database, and the
// third calls StoreRecords with no network at all. The last two empty the client's peer tables
// before each pass, with the clock stopped.
constexpr int kDays = 1825;
constexpr int kRecords = kDays * 24;

// Members are destroyed in reverse order, which matters here: Sync goes before the databases it
// uses, and both databases go before Dir deletes their folder.
struct Fixture
{
    QTemporaryDir Dir;
    std::unique_ptr<TFlowtallyDB> Server;
    std::unique_ptr<TFlowtallyDB> Client;
    std::unique_ptr<TPeerSync> Sync;
    uint16_t Port = 0;
    double Today = DayTime::today().datePart();

    Fixture()
    {
        Server = std::make_unique<TFlowtallyDB>(Dir.filePath(QStringLiteral("server.db3")));
        Client = std::make_unique<TFlowtallyDB>(Dir.filePath(QStringLiteral("client.db3")));
        {
            DBLocker lock(*Server);
            Server->ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'E');"
                                           "INSERT INTO USER (ID, NAME) VALUES (1, 'ann')"));
            // One transaction around all the inserts means one commit instead of 43,800.
            Server->BeginTransaction();
            Server->Prepare(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                           "VALUES (1, 1, :DAY, :HOUR, :IN, :OUT)"));
            for (int i = 0; i < kRecords; ++i) {
                // The days end with today: i = 0 is hour 0 of Today - 1824, and i = 43,799 is hour
                // 23 of Today, since 43,799 / 24 = 1824.
                Server->BindDateByName(QStringLiteral("DAY"), DayTime(Today - kDays + 1 + i / 24));
                Server->BindIntByName(QStringLiteral("HOUR"), i % 24);
                Server->BindInt64ByName(QStringLiteral("IN"), i * 1000LL);
                Server->BindInt64ByName(QStringLiteral("OUT"), i);
                Server->ExecPrepared();
            }
            Server->CloseQuery();
            Server->Commit();
        }
        Sync = std::make_unique<TPeerSync>(Env(*Server));
        Sync->SetActive(true);
        // Env asks for port 0, which lets the system choose, so the real number can be read only
        // after SetActive has started the listener.
        Port = Sync->Listener()->Socket().LocalPort();
    }

    // The environment refers to db and does not own it, so db must outlive every object that was
    // given the result.
    static TPeerEnvironment Env(TFlowtallyDB &db)
    {
        TPeerEnvironment env = TPeerEnvironment::Default();
        env.Db = [&db]() -> TFlowtallyDB & { return db; };
        env.IfList = [] { return std::make_unique<TIfList>(); }; // announce nowhere
        env.ComputerName = [] { return QStringLiteral("bench"); };
        env.BindAddress = QStringLiteral("127.0.0.1");
        env.Port = 0;
        // Serving speed is measured here, not what one address may cost:
        // every iteration asks from the same address.
        env.AnswersPerMinute = 1 << 30;
        // The shift is done in 64 bits, as 1 << 50 would not fit an int.
        env.BytesPerMinute = int64_t(1) << 50;
        return env;
    }
};

// Built on first use, before the caller's timed loop starts, so filling the server database is
// paid for once and never measured.
Fixture &Shared()
{
    static Fixture f;
    return f;
}

void BM_PeerServeFiveYears(benchmark::State &state)
{
    Fixture &f = Shared();
    for (auto _ : state) {
        const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(f.Port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(h, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        const double since = 0;
        // The whole request is the eight bytes of one double; with 0 the answer is expected to
        // hold every record. MSG_NOSIGNAL turns a connection closed by the other side into an
        // error return instead of a signal that ends the process.
        send(h, &since, sizeof since, MSG_NOSIGNAL);
        // Four bytes precede the records. The one spare byte at the end lets an answer that is too
        // long show up as a wrong size, and keeps recv waiting for the server to close instead of
        // being called with no room left.
        std::vector<char> buffer(4 + size_t(kRecords) * kPeerUsageRecordSize + 1);
        size_t got = 0;
        for (ssize_t n; (n = recv(h, buffer.data() + got, buffer.size() - got, 0)) > 0;)
            got += size_t(n);
        close(h);
        if (got != 4 + size_t(kRecords) * kPeerUsageRecordSize)
            state.SkipWithError("short answer");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
GUARDED_BENCHMARK(BM_PeerServeFiveYears)->Unit(benchmark::kMillisecond);

void BM_PeerExchangeFiveYears(benchmark::State &state)
{
    Fixture &f = Shared();
    TPeerContext context(Fixture::Env(*f.Client));
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Every pass must store into empty tables, or later ones would meet the rows of
            // earlier ones. The block gives the lock back before the timed part begins.
            DBLocker lock(*f.Client);
            f.Client->ExecSQL(QStringLiteral("DELETE FROM PEER_USAGE; DELETE FROM PEER"));
        }
        TPeerClientConnection connection(context);
        connection.PeerAddress = QStringLiteral("127.0.0.1");
        connection.PeerPort = f.Port;
        connection.Since = 0;
        connection.Announcement.LastUsageDay = f.Today;
        connection.Announcement.Name = "server";
        state.ResumeTiming();
        connection.Run(); // on this thread
    }
    DBLocker lock(*f.Client);
    // Only the last pass can be checked, because each pass deletes what the one before it stored.
    f.Client->QueryTable(QStringLiteral("SELECT COUNT(*) FROM PEER_USAGE"));
    if (f.Client->TableCell(1).toInt() != kRecords)
        state.SkipWithError("not all records stored");
    f.Client->FreeTable();
    state.SetItemsProcessed(state.iterations() * kRecords);
}
GUARDED_BENCHMARK(BM_PeerExchangeFiveYears)->Unit(benchmark::kMillisecond);

void BM_PeerStoreFiveYears(benchmark::State &state)
{
    Fixture &f = Shared();
    std::vector<TPeerUsageRecord> records;
    // The same days, hours and amounts as the server's rows, prepared before the loop. Record 25,
    // for example, is hour 1 of Today - 1823 with 25,000 in and 25 out.
    for (int i = 0; i < kRecords; ++i)
        records.push_back({f.Today - kDays + 1 + i / 24, i % 24, i * 1000LL, i});
    for (auto _ : state) {
        state.PauseTiming();
        {
            DBLocker lock(*f.Client);
            f.Client->ExecSQL(QStringLiteral("DELETE FROM PEER_USAGE; DELETE FROM PEER"));
        }
        state.ResumeTiming();
        TPeerClientConnection::StoreRecords(*f.Client, QStringLiteral("server"), records);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
GUARDED_BENCHMARK(BM_PeerStoreFiveYears)->Unit(benchmark::kMillisecond);

} // namespace
