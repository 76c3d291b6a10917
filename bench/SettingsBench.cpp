// Formatting a rate and a volume (aim: under 2 microseconds each) and loading
// and saving all settings (aim: under 5 ms each).
#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"

#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

namespace {

// Keeps the benchmark off the desktop's secret service.
class NoSecretStore : public TSecretStore
{
public:
    // Reports a lookup that worked but found nothing, which differs from a store that failed. The
    // text argument is left untouched.
    bool Read(const QString &, QString &, bool &found) override
    {
        found = false;
        return true;
    }
    // Accepts the value and drops it, so a later Read still finds nothing.
    bool Write(const QString &, const QString &) override { return true; }
    bool Remove(const QString &) override { return true; }
};

void BM_FormatRate(benchmark::State &state)
{
    // These are the program-wide settings, so the values stay set for benchmarks that run later in
    // the same process.
    Settings().DisplayUnit = 1;
    Settings().DisplayFormat = 0;
    quint64 v = 123456;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Formatter().FormatRate(v));
        // A new number each turn (123456, 124433, ...) keeps the call from formatting one constant
        // value.
        v += 977;
    }
}
GUARDED_BENCHMARK(BM_FormatRate);

void BM_FormatVolume(benchmark::State &state)
{
    Settings().VolumeUnit = 0;
    Settings().Hidden->ThousandSeparator = true;
    quint64 v = 987654321;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Formatter().FormatVolume(v));
        v += 104729;
    }
}
GUARDED_BENCHMARK(BM_FormatVolume);

// Shared body of the load and save benchmarks; save picks the timed call. The database is pointed
// at the temporary file and the secret store replaced before any settings are loaded.
void settingsRun(benchmark::State &state, bool save)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    SetDatabaseFileName(dir.filePath(QStringLiteral("settings.db3")));
    if (!Database().FallbackReason().isEmpty()) {
        // An in-memory stand-in would time nothing of the real file.
        state.SkipWithError(Database().FallbackReason().toStdString().c_str());
        // The secret store has not been replaced yet at this point, so the database is all there
        // is to undo.
        FreeDatabase();
        return;
    }
    SetSecretStore(std::make_unique<NoSecretStore>());
    TSettings s;
    // One untimed round first, so the timed calls work on a file that has already been saved to.
    s.Load();
    s.Save();
    for (auto _ : state) {
        if (save)
            s.Save();
        else
            s.Load();
    }
    // Runs while dir still exists, so the database is released before its file is deleted.
    FreeDatabase();
    SetSecretStore(nullptr);
}

void BM_SettingsLoad(benchmark::State &state)
{
    settingsRun(state, false);
}
GUARDED_BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMillisecond);

void BM_SettingsSave(benchmark::State &state)
{
    settingsRun(state, true);
}
GUARDED_BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMillisecond);

} // namespace
