// Dark mode at start-up: switching the program dark (style, palette, the
// system colour table) plus the first paint of the settings dialog, against
// the same first paint in the light style.
#include "display/linux/Linux.DarkMode.h"
#include "tools/GUI.Settings.h"
#include "engine/Core.Database.h"

#include "BenchApp.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

namespace {

using bench::App;

void FirstPaintOfSettings()
{
    // The dialog reads the hour grid: a throwaway database, never the user's.
    static QTemporaryDir dir;
    static const bool once = [] {
        FreeDatabase();
        SetDatabaseFileName(dir.filePath(QStringLiteral("bench.db3")));
        return true;
    }();
    (void)once;
    TfmSettings settings;
    settings.setAttribute(Qt::WA_DeleteOnClose, false);
    benchmark::DoNotOptimize(settings.grab());
}

void BM_LightStartAndSettingsFirstPaint(benchmark::State &state)
{
    App();
    for (auto _ : state) {
        QStyle *style = QStyleFactory::create(QStringLiteral("Fusion"));
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
        FirstPaintOfSettings();
    }
}
GUARDED_BENCHMARK(BM_LightStartAndSettingsFirstPaint)->Unit(benchmark::kMillisecond);

void BM_DarkApplyAndSettingsFirstPaint(benchmark::State &state)
{
    App();
    for (auto _ : state) {
        TDarkMode dark(nullptr);
        dark.Apply();
        FirstPaintOfSettings();
    }
}
GUARDED_BENCHMARK(BM_DarkApplyAndSettingsFirstPaint)->Unit(benchmark::kMillisecond);

} // namespace
