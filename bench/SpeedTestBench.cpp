// The speed test engine's own CPU cost while it moves 100 MB/s over loopback
// against the local stand-in service, beside curl moving the same bytes over
// the same service (target: at most 1.2 times curl's CPU). One full run:
// upload and download (no ping: that stage runs only for a handler of its
// own), each paced by the server at 100 MB/s; the counters give this process's CPU time over the run's wall
// time, the same CPU time over the time the bytes moved take at 100 MB/s
// (the one-second pauses between passes left out), the rates reached, curl's
// CPU for one download and one upload of the same sizes (the upload read
// from a file written out beforehand), each way's CPU of both, and the ratio
// of the two. The label says whether the target is met.
#include "BenchApp.h"

#include "tools/Core.SpeedTest.h"
#include "tools/LocalService.h"

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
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

double ChildrenCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes the run moved each way, from the requests the service logged: a
// download names its size, the uploads follow the same doubling sizes.
struct TMoved
{
    double Down = 0;
    double Up = 0;
};

TMoved BytesMoved(const QStringList &Requests)
{
    static const QRegularExpression Size(QStringLiteral("^GET /__down\\?.*&bytes=(\\d+) "));
    TMoved Moved;
    int64_t UploadSize = 1048576;
    for (const QString &Line : Requests) {
        if (const QRegularExpressionMatch M = Size.match(Line); M.hasMatch())
            Moved.Down += M.captured(1).toDouble();
        else if (Line.startsWith(QStringLiteral("POST /__up"))) {
            UploadSize = std::min<int64_t>(2 * UploadSize, 524288000);
            Moved.Up += double(UploadSize);
        }
    }
    return Moved;
}

// curl's CPU seconds for one download and one upload of the given sizes over
// the same service (each way in Down and Up); negative when a transfer failed.
double CurlCpuSeconds(const QString &Url, const TMoved &Moved, QString &Error, TMoved &Cpu)
{
    // The body is written out in full before curl runs: its pages are in the
    // page cache, as those of a file a user uploads are, and curl's read of
    // them is a copy, as the program's filling of its pieces is. A sparse
    // file would make the kernel clear a fresh page for every 4 KB read, a
    // second or more of system time per GB booked to curl.
    QTemporaryDir Dir;
    QFile Body(Dir.filePath(QStringLiteral("body")));
    if (!Dir.isValid() || !Body.open(QIODevice::WriteOnly)) {
        Error = QStringLiteral("cannot make the upload body");
        return -1;
    }
    QByteArray Block(1 << 20, Qt::Uninitialized);
    for (qsizetype I = 0; I < Block.size(); ++I)
        Block[I] = char(I * 131 + (I >> 9));
    for (qint64 Left = qint64(Moved.Up); Left > 0;) {
        const qint64 Piece = std::min<qint64>(Left, Block.size());
        if (Body.write(Block.constData(), Piece) != Piece) {
            Error = QStringLiteral("cannot write the upload body: ") + Body.errorString();
            return -1;
        }
        Left -= Piece;
    }
    Body.close();
    const QString CA = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    const auto Curl = [&](const QStringList &Args) {
        QProcess P;
        P.start(QStringLiteral("curl"), QStringList{"-sS", "-f", "-o", "/dev/null", "--cacert", CA} + Args);
        const bool Ok = P.waitForFinished(600000) && P.exitStatus() == QProcess::NormalExit && P.exitCode() == 0;
        if (!Ok)
            Error = QStringLiteral("curl failed: ") + QString::fromLocal8Bit(P.readAllStandardError()).trimmed();
        return Ok;
    };
    const double Cpu0 = ChildrenCpuSeconds();
    if (Moved.Down > 0 && !Curl({Url + QStringLiteral("/__down?bytes=%1").arg(qint64(Moved.Down))}))
        return -1;
    const double Cpu1 = ChildrenCpuSeconds();
    if (Moved.Up > 0 && !Curl({"-X", "POST", "-H", "Expect:", "-T", Body.fileName(), Url + QStringLiteral("/__up")}))
        return -1;
    Cpu.Down = Cpu1 - Cpu0;
    Cpu.Up = ChildrenCpuSeconds() - Cpu1;
    return ChildrenCpuSeconds() - Cpu0;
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
        // The process's CPU when each way ends: what each cost (the ping
        // stage runs only for a handler of its own, and there is none).
        double UploadEnd = 0, DownloadEnd = 0;
        Test.OnDownload = [&](TSpeedTest *, uint64_t Average, uint64_t) {
            Down = Average;
            DownloadEnd = ProcessCpuSeconds();
        };
        Test.OnUpload = [&](TSpeedTest *, uint64_t Average, uint64_t) {
            Up = Average;
            UploadEnd = ProcessCpuSeconds();
        };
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
        const TMoved Moved = BytesMoved(Service.Requests());
        if (const double Moving = (Moved.Down + Moved.Up) / Rate; Moving > 0)
            state.counters["cpu_percent_while_moving"] = 100.0 * Cpu / Moving;
        state.counters["download_MBps"] = double(Down) / 1e6;
        state.counters["upload_MBps"] = double(Up) / 1e6;

        // curl, the same bytes over the same paced service.
        QString Error;
        TMoved CurlWays;
        const double CurlCpu = CurlCpuSeconds(Service.Url(), Moved, Error, CurlWays);
        if (CurlCpu < 0) {
            state.SkipWithError(Error.toStdString().c_str());
            return;
        }
        state.counters["curl_cpu_s"] = CurlCpu;
        state.counters["program_cpu_s"] = Cpu;
        // Each way on its own: which of them moves the ratio.
        if (UploadEnd > Cpu0 && DownloadEnd > UploadEnd) {
            state.counters["program_up_cpu_s"] = UploadEnd - Cpu0;
            state.counters["program_down_cpu_s"] = DownloadEnd - UploadEnd;
        }
        state.counters["curl_up_cpu_s"] = CurlWays.Up;
        state.counters["curl_down_cpu_s"] = CurlWays.Down;
        if (CurlCpu > 0) {
            const double Ratio = Cpu / CurlCpu;
            state.counters["ratio_to_curl"] = Ratio;
            state.SetLabel(Ratio <= 1.2 ? "within 1.2 times curl" : "above 1.2 times curl");
        }
    }
}
GUARDED_BENCHMARK(BM_SpeedTestCpuAt100MBps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
