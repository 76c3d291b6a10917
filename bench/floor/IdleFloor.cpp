// The least a Qt program that reads the adapters' counters once a second
// costs on this machine: an event loop, a one-second timer and the engine's
// adapter snapshot, nothing else. bench/side_by_side.sh runs it beside the
// program, so that the program's idle cost can be read against it.
//
// With "--resident MB" it first fills that many megabytes of memory of its
// own and keeps them resident, untouched from then on: the same floor at the
// size of a bigger program. On the virtual build machine a wake-up costs more
// the more memory a process has resident, whatever its timer does.
#include "engine/NetUtil.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Seen from outside, so that the filling is not left out as unused.
char *volatile g_held = nullptr;
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--resident")); at >= 0) {
        bool ok = false;
        const qlonglong megabytes = arguments.value(at + 1).toLongLong(&ok);
        if (!ok || megabytes < 0 || megabytes > 4096) {
            std::fprintf(stderr, "--resident takes a number of megabytes from 0 to 4096\n");
            return 2;
        }
        const size_t size = size_t(megabytes) << 20;
        auto *held = static_cast<char *>(std::malloc(size));
        if (!held) {
            std::fprintf(stderr, "cannot hold %lld MB\n", megabytes);
            return 2;
        }
        std::memset(held, 1, size);
        g_held = held;
        // What the bench waits for.
        std::fprintf(stderr, "holding %lld MB\n", megabytes);
    }
    QTimer timer;
    timer.setInterval(1000);
    QObject::connect(&timer, &QTimer::timeout, [] { flowtally::CreateIfList(); });
    timer.start();
    return app.exec();
}
