// Flowtally entry point.
#include "engine/Core.Database.h"

#include <QCoreApplication>
#include <cstdio>

// Prints the database's file, its schema version and, if there is one, the reason for not
// recording. A std::exception on the way goes to stderr and ends with status 1.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Flowtally"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    try {
        auto &db = flowtally::Database();
        db.Lock();
        const int version = db.GetUserVersion();
        db.Unlock();
        std::printf("Database: %s\nSchema version: %d\n", qPrintable(db.FileName()), version);
        if (!db.FallbackReason().isEmpty())
            std::printf("Not recording: %s\n", qPrintable(db.FallbackReason()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "flowtally: %s\n", e.what());
        return 1;
    }
    // Not recording is only reported; the status is still 0.
    return 0;
}
