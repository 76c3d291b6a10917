// The speed test engine's own CPU cost while it moves 100 MB/s over loopback
// against the local stand-in service (target: under 5 % of one core, so the
// speed measured is the network's). One full run: ping (no answer), upload
// and download, each paced by the server at 100 MB/s; the counters give
// this process's CPU time over the run's wall time, the same CPU time over
// the time the bytes moved take at 100 MB/s (the one-second pauses between
// passes left out), and the rates reached.
#include "BenchApp.h"

#include "tools/Core.SpeedTest.h"
#include "tools/LocalService.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

#include <sys/resource.h>

using namespace flowtally;

namespace {

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes the run moved, from the requests the service logged: a download
// names its size, the uploads follow the same doubling sizes.
double BytesMoved(const QStringList &Requests)
{
    static const QRegularExpression Size(QStringLiteral("^GET /__down\\?.*&bytes=(\\d+) "));
    double Bytes = 0;
    int64_t UploadSize = 1048576;
    for (const QString &Line : Requests) {
        if (const QRegularExpressionMatch M = Size.match(Line); M.hasMatch())
            Bytes += M.captured(1).toDouble();
        else if (Line.startsWith(QStringLiteral("POST /__up"))) {
            UploadSize = std::min<int64_t>(2 * UploadSize, 524288000);
            Bytes += double(UploadSize);
        }
    }
    return Bytes;
}

void BM_SpeedTestCpuAt100MBps(benchmark::State &state)
{
    bench::App();
    constexpr int Rate = 100 * 1000 * 1000;
    test::LocalService Service(Rate);
    if (!Service.Ok()) {
        state.SkipWithError(Service.Error().c_str());
        return;
    }
    // The upload's socket keeps the kernel's send buffer, as the program's
    // own service does (the tests' small one only makes short passes exact).
    TSpeedTestService Measured = Service.Service();
    Measured.SendBuffer = 0;
    SetSpeedTestService(Measured);
    for (auto _ : state) {
        TSpeedTest Test;
        bool Ready = false;
        bool Failed = false;
        int Finished = 0;
        uint64_t Down = 0, Up = 0;
        Test.OnReady = [&](TSpeedTest *) { Ready = true; };
        Test.OnError = [&](TSpeedTest *) { Failed = true; };
        Test.OnDownload = [&](TSpeedTest *, uint64_t Average, uint64_t) { Down = Average; };
        Test.OnUpload = [&](TSpeedTest *, uint64_t Average, uint64_t) { Up = Average; };
        Test.OnFinished = [&](TSpeedTest *) { ++Finished; };
        const auto Wait = [](const std::function<bool()> &Done, int Ms) {
            QElapsedTimer T;
            T.start();
            // Events are handled every 20 ms; the loop itself costs next to
            // nothing, so what is measured is the speed test's work.
            while (!Done() && T.elapsed() < Ms) {
                QCoreApplication::processEvents();
                QThread::msleep(20);
            }
            return Done();
        };
        Test.Start();
        if (!Wait([&] { return Ready || Failed; }, test::kReadyMs) || Failed) {
            state.SkipWithError("the metadata query failed");
            return;
        }
        QElapsedTimer Wall;
        Wall.start();
        const double Cpu0 = ProcessCpuSeconds();
        Test.StartTest();
        if (!Wait([&] { return Finished > 0; }, 120000)) {
            Test.CancelTest();
            state.SkipWithError("the speed test did not finish within two minutes");
            return;
        }
        const double Cpu = ProcessCpuSeconds() - Cpu0;
        const double Seconds = Wall.nsecsElapsed() / 1e9;
        state.SetIterationTime(Seconds);
        state.counters["cpu_percent_of_core"] = 100.0 * Cpu / Seconds;
        if (const double Moving = BytesMoved(Service.Requests()) / Rate; Moving > 0)
            state.counters["cpu_percent_while_moving"] = 100.0 * Cpu / Moving;
        state.counters["download_MBps"] = double(Down) / 1e6;
        state.counters["upload_MBps"] = double(Up) / 1e6;
    }
}
BENCHMARK(BM_SpeedTestCpuAt100MBps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
