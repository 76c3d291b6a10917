// The least a Qt program that reads the adapters' counters once a second
// costs on this machine: an event loop, a one-second timer and the engine's
// adapter snapshot, nothing else. bench/side_by_side.sh runs it beside the
// program, so that the program's idle cost can be read against it.
#include "engine/NetUtil.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTimer timer;
    timer.setInterval(1000);
    QObject::connect(&timer, &QTimer::timeout, [] { flowtally::CreateIfList(); });
    timer.start();
    return app.exec();
}
