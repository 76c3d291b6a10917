// The five report writers: 1,000,000 rows of 6 columns into a sink that
// drops the bytes. Reports the output rate and the resident memory before
// and after, which stays flat while the document grows.
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.HTML.h"
#include "engine/Reporting.JSON.h"
#include "engine/Reporting.TXT.h"
#include "engine/Reporting.XML.h"

#include <QFile>
#include <QIODevice>

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

using namespace flowtally;

namespace {

// Measures how fast the report writers emit a table and how far the process's resident memory
// moves while they do it. Each BM_ function gives WriteRows a factory for one writer. For each
// iteration WriteRows makes a fresh sink and a fresh writer and calls the writer in a fixed order:
// BeginTable, WriteHeader, the rows with their cells, EndTable. The sink counts the bytes and
// keeps none of them, so what memory grows is not the finished document.
class NullDevice : public QIODevice
{
public:
    NullDevice() { open(QIODevice::WriteOnly); }
    qint64 Written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 Size) override
    {
        Written += Size;
        return Size;
    }
};

// The line reads like "VmRSS:   51200 kB": mid(6) drops the label, trimmed() the padding, and the
// first word, 51200, divided by 1024 gives 50.0. A file that cannot be opened, or one without that
// line, gives 0.
double ResidentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

using Maker = std::function<std::unique_ptr<TReportWriter>(QIODevice *)>;

void WriteRows(benchmark::State &State, const Maker &Make)
{
    const int rows = int(State.range(0));
    const QStringList titles{"User", "Date", "Time", "Received", "Sent", "Total"};
    const QString user = QStringLiteral("alice"), date = QStringLiteral("2024-03-05");
    qint64 bytes = 0;
    // Overwritten by each iteration, while bytes adds up, so the counters show the last iteration.
    double before = 0, after = 0;
    for (auto _ : State) {
        NullDevice sink;
        // Read before the writer exists, so that the writer's own buffers count as growth.
        before = ResidentMiB();
        {
            std::unique_ptr<TReportWriter> w = Make(&sink);
            w->BeginTable(QStringLiteral("usage"), QStringLiteral("Usage Data"));
            w->WriteHeader(titles);
            for (int i = 0; i < rows; ++i) {
                w->BeginRow();
                w->WriteCell(user);
                w->WriteCell(date);
                w->WriteCell(QStringLiteral("12:34:56"));
                w->WriteUIntCell(1234567u + unsigned(i));
                w->WriteUIntCell(7654321u + unsigned(i));
                // The last column stays the sum of the two before it: 1234567 + 7654321 = 8888888,
                // and each row adds 1 to both parts and so 2 to the total.
                w->WriteUIntCell(8888888u + 2u * unsigned(i));
                w->EndRow();
            }
            w->EndTable();
            // Read while the writer is still alive, so memory it holds on to shows up.
            after = ResidentMiB();
        }
        // Added after the writer is destroyed, so bytes it sends from its destructor are counted
        // too.
        bytes += sink.Written;
    }
    State.SetBytesProcessed(bytes);
    State.counters["rss_before_MiB"] = before;
    State.counters["rss_growth_MiB"] = after - before;
}

} // namespace

static void BM_WriterCSV(benchmark::State &State)
{
    WriteRows(State, [](QIODevice *s) { return std::make_unique<TCSVReportWriter>(s); });
}
static void BM_WriterText(benchmark::State &State)
{
    WriteRows(State, [](QIODevice *s) { return std::make_unique<TTextReportWriter>(s); });
}
static void BM_WriterHTML(benchmark::State &State)
{
    WriteRows(State, [](QIODevice *s) { return std::make_unique<THTMLReportWriter>(s, QStringLiteral("Usage")); });
}
static void BM_WriterXML(benchmark::State &State)
{
    WriteRows(State, [](QIODevice *s) { return std::make_unique<TXMLReportWriter>(s); });
}
static void BM_WriterJSON(benchmark::State &State)
{
    WriteRows(State, [](QIODevice *s) { return std::make_unique<TJSONReportWriter>(s); });
}
GUARDED_BENCHMARK(BM_WriterCSV)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
GUARDED_BENCHMARK(BM_WriterText)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
GUARDED_BENCHMARK(BM_WriterHTML)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
GUARDED_BENCHMARK(BM_WriterXML)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
GUARDED_BENCHMARK(BM_WriterJSON)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
