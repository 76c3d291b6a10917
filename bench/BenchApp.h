#pragma once
// The application object that widget benchmarks need, on the offscreen
// platform unless the environment chose another; made once.
#include <QApplication>

namespace flowtally::bench {

inline QApplication &App()
{
    static int argc = 1;
    static char name[] = "bench";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

} // namespace flowtally::bench
