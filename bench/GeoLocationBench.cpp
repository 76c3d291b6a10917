// Country lookup on a database of GeoLite2 Country's size, and one refresh
// of the connection list with 5,000 connections and their flags.
#include "engine/Core.Settings.h"
#include "tools/Core.GeoLocation.h"
#include "tools/GUI.NetStat.h"
#include "tools/General.MaxMind.h"

#include "BenchApp.h"

#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using namespace flowtally;

namespace {

using bench::App;

// A MaxMind DB writer for the benchmarks: an IPv6 tree (IPv4 under ::/96)
// with random networks, 24-bit records, country records like GeoLite2's.
class TDatabaseBuilder
{
public:
    // A fixed seed gives the same tree on each run, so timings can be compared.
    explicit TDatabaseBuilder(uint32_t Seed) : m_random(Seed) {}

    // Writes the country records into m_data, grows the tree whose leaves point at them, then puts
    // out tree, separator, data and metadata in that order. The offsets in m_records stay from one
    // call to the next, so a new builder is used for each file.
    QByteArray Build(uint32_t V4Nodes, uint32_t V6Nodes)
    {
        static const char *const codes[] = {"de", "us", "gb", "fr", "jp", "cn", "br", "in", "ru", "au",
                                            "ca", "it", "es", "nl", "se", "pl", "kr", "mx", "za", "xk"};
        for (const char *code : codes) {
            std::string upper = code;
            for (char &c : upper)
                c = char(std::toupper(uchar(c)));
            // Noted before the record is written: its offset in the data section, which the leaves
            // refer to.
            m_records.push_back(uint32_t(m_data.size()));
            // A map header states its number of pairs and nothing marks the end, so the number
            // must match the keys that follow: here continent and country.
            Map(2);
            Str("continent");
            Map(2);
            Str("code");
            Str("EU");
            Str("names");
            Map(1);
            Str("en");
            Str("Europe");
            Str("country");
            Map(3);
            Str("geoname_id");
            Uint(6, 2921044);
            Str("iso_code");
            Str(upper);
            Str("names");
            Map(1);
            Str("en");
            Str("Somewhere " + upper);
        }
        // Node 0 to 95: the zero bits of ::/96; IPv6 networks hang to the right.
        m_nodes.resize(96);
        for (uint32_t i = 0; i < 95; ++i)
            m_nodes[i] = {i + 1, kEmpty};
        // The first 96 bits are used up by the chain, so the IPv4 tree starts at depth 96 and has
        // 32 levels. Since C++17 the right side of an assignment is evaluated first, so
        // m_nodes[95] is looked up after Subtree() has made the vector grow.
        m_nodes[95].first = Subtree(96, 128, V4Nodes);
        m_nodes[95].second = kEmpty;
        // Replaces the empty right side the loop gave node 0; addresses whose first bit is 1 go
        // this way.
        m_nodes[0].second = Subtree(1, 128, V6Nodes);
        // Taken after both subtrees are complete, because empty and data records are expressed
        // relative to the final number of nodes.
        const uint32_t count = uint32_t(m_nodes.size());
        // Turns a record of the builder into one of the file. With 1000 nodes, node 5 stays 5,
        // empty becomes 1000, and data at offset 100 becomes 1116, the 16 being the separator. The
        // test for empty has to come first, as kEmpty has the kData bit set too.
        auto record = [count](uint32_t R) {
            if (R == kEmpty)
                return count;
            if (R & kData)
                return count + 16 + (R & ~kData);
            return R;
        };
        QByteArray file;
        file.reserve(int(count * 6 + 16 + m_data.size() + 400));
        // Three bytes for each record, the highest first. About a million nodes plus the data
        // offsets fit well below the 24-bit limit of 16,777,216.
        for (const auto &[left, right] : m_nodes)
            for (uint32_t r : {record(left), record(right)})
                file.append(char(r >> 16)).append(char(r >> 8)).append(char(r));
        file.append(QByteArray(16, '\0'));
        file.append(m_data.data(), qsizetype(m_data.size()));
        // The country data is already in the file, so the same buffer and writing methods now
        // serve for the metadata.
        m_data.clear();
        // The marker by which a reader finds the metadata near the end of the file.
        file.append("\xAB\xCD\xEFMaxMind.com");
        // Nine pairs follow, from binary_format_major_version to record_size; adding a key means
        // raising this number.
        Map(9);
        Str("binary_format_major_version");
        Uint(5, 2);
        Str("binary_format_minor_version");
        Uint(5, 0);
        Str("build_epoch");
        Extended(9, 4);
        Raw({0x65, 0x50, 0x00, 0x00});
        Str("database_type");
        Str("GeoLite2-Country");
        Str("description");
        Map(1);
        Str("en");
        Str("benchmark");
        Str("ip_version");
        Uint(5, 6);
        Str("languages");
        Extended(11, 1);
        Str("en");
        Str("node_count");
        // Must be the same count that record() used, or a reader would take the records for
        // something else.
        Uint(6, count);
        Str("record_size");
        Uint(5, 24);
        file.append(m_data.data(), qsizetype(m_data.size()));
        return file;
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    static constexpr uint32_t kData = 0x80000000;

    // A random subtree of Budget nodes below Depth; returns its record.
    uint32_t Subtree(int Depth, int MaxDepth, uint32_t Budget)
    {
        // A branch ends when its budget is spent or the address has no bits left. About one leaf
        // in sixteen is empty, so lookups also meet addresses without a country.
        if (Budget == 0 || Depth >= MaxDepth)
            return m_random() % 16 == 0 ? kEmpty : kData | m_records[m_random() % m_records.size()];
        const uint32_t index = uint32_t(m_nodes.size());
        m_nodes.emplace_back(kEmpty, kEmpty);
        // The node itself costs one and the rest is split at random: of a budget of 10, with 4 to
        // the left, 5 go to the right. The budget is at least 1 here, so the subtraction cannot
        // wrap.
        const uint32_t left = std::uniform_int_distribution<uint32_t>(0, Budget - 1)(m_random);
        const uint32_t l = Subtree(Depth + 1, MaxDepth, left);
        const uint32_t r = Subtree(Depth + 1, MaxDepth, Budget - 1 - left);
        // Stored by index after both calls, because their emplace_back() may move the vector and
        // would leave a reference dangling.
        m_nodes[index] = {l, r};
        return index;
    }

    void Control(int Type, size_t Size)
    {
        // The type sits in the top three bits and the size in the lower five: a string of 7 bytes
        // gives 2 x 32 + 7 = 71. Sizes from 29 on are coded differently in this format, so names
        // must stay shorter; the longest here has 27.
        m_data.push_back(char((Type << 5) | int(Size)));
    }
    void Map(size_t Count) { Control(7, Count); }
    void Str(const std::string &S)
    {
        Control(2, S.size());
        m_data.insert(m_data.end(), S.begin(), S.end());
    }
    void Uint(int Type, uint32_t V)
    {
        // Only the bytes needed, the highest first: 300 becomes 01 2C, and 0 becomes no bytes at
        // all with size 0.
        std::vector<char> bytes;
        for (uint32_t v = V; v; v >>= 8)
            bytes.insert(bytes.begin(), char(v));
        Control(Type, bytes.size());
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
    }
    void Extended(int Type, size_t Size)
    {
        // Types above 7 do not fit in three bits. The first byte leaves them zero and holds the
        // size, the second holds the type less 7: 9 is written as 2, 11 as 4.
        m_data.push_back(char(Size));
        m_data.push_back(char(Type - 7));
    }
    void Raw(std::initializer_list<uint8_t> Bytes)
    {
        for (uint8_t b : Bytes)
            m_data.push_back(char(b));
    }

    std::mt19937 m_random;
    std::vector<std::pair<uint32_t, uint32_t>> m_nodes;
    std::vector<uint32_t> m_records;
    std::vector<char> m_data;
};

// About the size of GeoLite2 Country: a million nodes, 6 MB of tree.
const QString &DatabaseFile()
{
    // Static, so the folder and the file in it last until the program ends and the costly build is
    // done once for all benchmarks here.
    static QTemporaryDir dir;
    static const QString file = [] {
        const QString name = dir.filePath(QStringLiteral("geolite2.mmdb"));
        QFile f(name);
        if (f.open(QIODevice::WriteOnly))
            f.write(TDatabaseBuilder(7).Build(600000, 400000));
        return name;
    }();
    return file;
}

QStringList RandomAddresses(int Count, uint32_t Seed)
{
    std::mt19937 random(Seed);
    QStringList addresses;
    for (int i = 0; i < Count; ++i) {
        // One random number gives the four parts: 0x0A000001 becomes 10.0.0.1.
        const uint32_t a = random();
        addresses << QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 255).arg((a >> 8) & 255).arg(a & 255);
    }
    return addresses;
}

// The country code of an address, as the flag cache asks for it.
void BM_CountryLookup(benchmark::State &State)
{
    // Opening the file and preparing the address texts stay outside the loop, so only lookups are
    // timed.
    const auto reader = TMMDBReader::Open(DatabaseFile());
    const QStringList addresses = RandomAddresses(100000, 1);
    int i = 0, found = 0;
    for (auto _ : State) {
        std::string value;
        found += reader->LookupText(addresses[i++ % addresses.size()], {"country", "iso_code"},
                                    TGeoLocationCache::kMaxCountryCode, value);
        benchmark::DoNotOptimize(value);
    }
    // i equals the number of lookups done, so this is the share that found a code; the maximum
    // guards against dividing by zero.
    State.counters["found"] = double(found) / double(std::max(1, i));
    State.counters["nodes"] = double(reader->NodeCount());
}
GUARDED_BENCHMARK(BM_CountryLookup)->Unit(benchmark::kNanosecond);

// The whole record of an address.
void BM_RecordLookup(benchmark::State &State)
{
    const auto reader = TMMDBReader::Open(DatabaseFile());
    // The same seed as in BM_CountryLookup gives the same addresses, so the two times can be
    // compared.
    const QStringList addresses = RandomAddresses(100000, 1);
    int i = 0, found = 0;
    for (auto _ : State) {
        TMMDBReader::TValue value;
        found += reader->LookupAddress(addresses[i++ % addresses.size()], value);
        benchmark::DoNotOptimize(value);
    }
    State.counters["found"] = double(found) / double(std::max(1, i));
}
GUARDED_BENCHMARK(BM_RecordLookup)->Unit(benchmark::kNanosecond);

// The same through the flag cache: lookup, code and the flag's index.
void BM_FlagOfAddress(benchmark::State &State)
{
    // Qt requires the application object before a widget is made.
    App();
    QWidget owner;
    TGeoLocationCache cache(&owner, DatabaseFile());
    const QStringList addresses = RandomAddresses(100000, 2);
    int i = 0;
    for (auto _ : State)
        benchmark::DoNotOptimize(cache.GetImageIndex(addresses[i++ % addresses.size()]));
}
GUARDED_BENCHMARK(BM_FlagOfAddress)->Unit(benchmark::kNanosecond);

// A table of 5,000 connections to public addresses; every refresh 5 % of
// them are replaced by new ones.
class TBenchNetStat : public TNetStat
{
public:
    // Replays Rows into the table, so the content of a refresh is decided by the benchmark and not
    // by the machine's connections.
    void Update() override
    {
        for (const TNetStatItem &r : Rows)
            Add(r.Local, r.Remote, r.LocalPort, r.RemotePort, r.Protocol, r.State, r.ProcessId, r.ModuleName,
                r.ModulePath);
    }
    std::vector<TNetStatItem> Rows;
};

TNetStatItem RandomRow(std::mt19937 &Random)
{
    TNetStatItem r;
    r.Local = IPAddrFromOctets(192, 168, 1, 5);
    const uint32_t a = Random();
    // The first part is kept within 1 to 200: 255 becomes 56.
    r.Remote = IPAddrFromOctets(uint8_t(1 + (a >> 24) % 200), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a));
    r.LocalPort = uint16_t(1024 + Random() % 60000);
    r.RemotePort = 443;
    r.Protocol = kProtocolTCP;
    r.State = tsEstablished;
    // Fifty process ids, 100 to 149, shared by the rows; name and path follow from the id, so
    // equal ids agree in both.
    r.ProcessId = 100 + Random() % 50;
    r.ModuleName = QStringLiteral("app%1").arg(r.ProcessId);
    r.ModulePath = QStringLiteral("/usr/bin/app%1").arg(r.ProcessId);
    return r;
}

void BM_NetStatRefresh5000(benchmark::State &State)
{
    App();
    const QFileInfo database(DatabaseFile());
    Settings().TrackMode = 1;
    std::mt19937 random(3);
    TBenchNetStat *table = nullptr;
    TNetStatSources sources;
    // The form receives ownership of the table, and the plain pointer kept here lets the benchmark
    // change Rows later.
    sources.CreateTable = [&table] {
        auto t = std::make_unique<TBenchNetStat>();
        table = t.get();
        return t;
    };
    sources.DatabaseFolders = {database.absolutePath()};
    sources.DownloadTarget = database.absolutePath() + QStringLiteral("/unused.mmdb");
    TfmNetStat form(nullptr, sources);
    // The form lives on the stack, so it must not delete itself when closed.
    form.setAttribute(Qt::WA_DeleteOnClose, false);
    for (int i = 0; i < 5000; ++i)
        table->Rows.push_back(RandomRow(random));
    auto flags = [&form] {
        // Asks for the flag of each row in the tree, so that the timing includes the country
        // lookups.
        for (PBranchlyNode n = form.stNetStat->GetFirst(); n; n = form.stNetStat->GetNext(n))
            benchmark::DoNotOptimize(form.FlagIndex(form.Item(n)->Remote));
    };
    // An untimed first round fills the empty list, so the loop measures refreshes of a list that
    // already has its rows.
    form.RefreshConnections();
    flags();
    size_t next = 0;
    for (auto _ : State) {
        State.PauseTiming();
        // 250 of 5,000 rows are replaced. next carries on between iterations, so after 20 of them
        // every row has been replaced once.
        for (int i = 0; i < 250; ++i)
            table->Rows[next++ % table->Rows.size()] = RandomRow(random);
        State.ResumeTiming();
        form.RefreshConnections();
        flags();
    }
    State.counters["rows"] = double(form.NodeMap.size());
}
GUARDED_BENCHMARK(BM_NetStatRefresh5000)->Unit(benchmark::kMillisecond);

} // namespace
