// The graph window's application list: 500 processes (some sharing an
// executable) rebuilt and painted as the main loop does once a second; and
// the icon of an executable not seen before, once the desktop entries were
// read.
#include "BenchApp.h"

#include "display/GUI.Graph.h"
#include "display/GUI.ProcessIcon.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

using namespace flowtally;

namespace {

// The first benchmark fills the shared process table with made-up processes, then changes their
// rates with the clock stopped and times a refresh and a paint of the list. The second writes
// thousands of small programs and desktop entries to a temporary folder and times one icon lookup
// per program. Both keep their setup out of the timed part, and the first empties the shared table
// when it is done.
constexpr int kProcesses = 500;

// Builds the processes only when the table is empty; later calls just overwrite the rates. The
// lock is held until the function returns.
void FillProcessTable(int Round)
{
    TProcessTrackLock Lock;
    TProcessDict &Table = Lock.Processes();
    if (Table.empty()) {
        for (int I = 0; I < kProcesses; ++I) {
            auto Process = std::make_unique<TProcessItem>();
            Process->ProcessId = uint32_t(1000 + I);
            // Every fifth executable runs twice.
            const int Program = I % 5 == 4 ? I - 1 : I;
            // Processes 3 and 4 both get program-3, 8 and 9 both get program-8, and so on, which
            // leaves 400 different executables among the 500 processes.
            Process->ImagePath = QStringLiteral("/usr/lib/bench/program-%1").arg(Program);
            Process->DisplayName = QStringLiteral("Program %1").arg(Program);
            for (int C = 0; C < 3; ++C) {
                auto Conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
                Conn->RateIn().Count = Conn->RateOut().Count = 1;
                // Eight ids are set aside per process and three are used, so no two connections
                // share one: process 2 has 16, 17 and 18.
                Process->Connections.emplace(uint64_t(I) * 8 + C, std::move(Conn));
            }
            Table.emplace(Process->ProcessId, std::move(Process));
        }
    }
    // New rates every second, so the order changes.
    for (auto &[Pid, Process] : Table)
        for (auto &[Id, Conn] : Process->Connections) {
            // The remainder keeps the rate below 200,000. For pid 1000 and id 0, round 0 gives
            // 119,000 and round 1 gives 23,729.
            Conn->RateIn().Slots[1] = int64_t((Pid * 7919 + Round * 104729 + Id) % 200000);
            // The id plays no part here, so the three connections of a process get equal upload
            // rates.
            Conn->RateOut().Slots[1] = int64_t((Pid * 15401 + Round * 1299709) % 50000);
        }
}

void BM_ProcessListRefreshAndPaint(benchmark::State &state)
{
    bench::App();
    FillProcessTable(0);
    TProcesses List(nullptr);
    List.SetOptions(gui::TBranchlyStringTree::loCopy | gui::TBranchlyStringTree::loMultiSelect |
                    gui::TBranchlyStringTree::loHeader);
    List.GetHeader().Columns().Add(227).SetText(QStringLiteral("Application"));
    List.GetHeader().Columns().Add(113).SetText(QStringLiteral("Download"));
    List.GetHeader().Columns().Add(113).SetText(QStringLiteral("Upload"));
    // The columns add up to 227 + 113 + 113 = 453 pixels, just under this width.
    List.resize(455, 300);
    // One canvas of the list's size serves all passes, so its allocation is not timed.
    QImage Canvas(List.size(), QImage::Format_ARGB32_Premultiplied);
    int Round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FillProcessTable(++Round);
        state.ResumeTiming();
        List.Refresh();
        List.render(&Canvas);
        benchmark::DoNotOptimize(Canvas.constBits());
    }
    state.counters["rows"] = double(List.GetRootNodeCount());
    // The table outlives this function. Emptying it lets the next run build its processes afresh
    // and leaves none behind for other benchmarks.
    TProcessTrackLock Lock;
    Lock.Processes().clear();
}
GUARDED_BENCHMARK(BM_ProcessListRefreshAndPaint)->Unit(benchmark::kMillisecond);

// A folder of desktop entries with one icon each; XDG_DATA_HOME points at it.
struct TIconFixture
{
    static constexpr int kPrograms = 4000;
    QTemporaryDir Dir;
    QStringList Programs;

    TIconFixture()
    {
        const QString Root = Dir.path();
        QDir().mkpath(Root + QStringLiteral("/applications"));
        QDir().mkpath(Root + QStringLiteral("/bin"));
        QImage Icon(48, 48, QImage::Format_ARGB32);
        Icon.fill(Qt::darkCyan);
        // All the entries name this one image file.
        const QString IconFile = Root + QStringLiteral("/icon.png");
        Icon.save(IconFile);
        for (int I = 0; I < kPrograms; ++I) {
            const QString Program = Root + QStringLiteral("/bin/program-%1").arg(I);
            QFile Exe(Program);
            Exe.open(QIODevice::WriteOnly);
            Exe.write("#!/bin/true\n");
            Exe.close();
            // The owner's execute permission makes the file count as a program.
            Exe.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
            QFile Entry(Root + QStringLiteral("/applications/program-%1.desktop").arg(I));
            Entry.open(QIODevice::WriteOnly);
            // The number is filled in first, then both paths in a single step, so a percent sign
            // inside a path is not taken for a marker. %U is not a QString marker and reaches the
            // file unchanged.
            Entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Program %1\nExec=%2 %U\nIcon=%3\n")
                            .arg(I)
                            .arg(Program, IconFile)
                            .toUtf8());
            Programs << Program;
        }
        qputenv("XDG_DATA_HOME", Root.toLocal8Bit());
        // This folder is never created, so the system's own desktop entries stay out of the
        // measurement.
        qputenv("XDG_DATA_DIRS", (Root + QStringLiteral("/none")).toLocal8Bit());
        // Comes last, when the files and both variables are in place, so that entries read earlier
        // are not used.
        DesktopEntries().Invalidate();
    }
};

void BM_ProcessIconNewExecutable(benchmark::State &state)
{
    bench::App();
    // Static because the library may call this function several times while it settles the
    // iteration count, and the 4,000 programs should be written only once.
    static TIconFixture Fixture;
    QObject Owner;
    auto *Icons = new TProcessIconCache(&Owner);
    Icons->GetImageIndex(Fixture.Programs[0]); // reads the desktop entries
    // Program 0 was looked up just above and is no longer new to the cache.
    int Next = 1;
    for (auto _ : state) {
        // After the last program a fresh cache takes over and counting restarts at 0, which keeps
        // the index in range and every timed lookup a first one for its cache.
        if (Next == Fixture.kPrograms) {
            state.PauseTiming();
            delete Icons;
            Icons = new TProcessIconCache(&Owner);
            Next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(Icons->GetImageIndex(Fixture.Programs[Next++]));
    }
}
GUARDED_BENCHMARK(BM_ProcessIconNewExecutable)->Unit(benchmark::kMicrosecond);

} // namespace
