// Opening the settings dialog (created, loaded and first painted) with the
// caches warm, on a temporary database. Target: under 150 ms.
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "tools/GUI.Settings.h"

#include "BenchApp.h"

#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

namespace {

void BM_SettingsDialogOpen(benchmark::State &state)
{
    bench::App();
    QTemporaryDir Dir;
    FreeDatabase();
    SetDatabaseFileName(Dir.filePath(QStringLiteral("bench.db3")));
    Settings().Load();
    qputenv("XDG_CONFIG_HOME", Dir.path().toUtf8());
    {
        TfmSettings Warm; // fonts, styles and resources loaded once
        benchmark::DoNotOptimize(Warm.grab());
    }
    for (auto _ : state) {
        TfmSettings Form;
        Form.setAttribute(Qt::WA_DeleteOnClose, false);
        benchmark::DoNotOptimize(Form.grab());
    }
    FreeSettings();
    FreeDatabase();
    SetDatabaseFileName(QString());
}
GUARDED_BENCHMARK(BM_SettingsDialogOpen)->Unit(benchmark::kMillisecond);

} // namespace
