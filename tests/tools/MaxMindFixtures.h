#pragma once
// The country database fixtures: small MaxMind DB files that the test
// writer script makes in a temporary folder once per test program.
#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace flowtally::test {

inline const QString &MaxMindFixtureDir()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        QProcess writer;
        writer.start(QStringLiteral("python3"),
                     {QStringLiteral(FLOWTALLY_MMDB_WRITER), dir.path()});
        // Writing every fixture takes a second of CPU; on a machine busy
        // with the whole suite under load it has taken over a minute.
        return writer.waitForFinished(5 * 60000) && writer.exitCode() == 0;
    }();
    static const QString path = made ? dir.path() : QString();
    return path;
}

inline QString MaxMindFixture(const QString &Name)
{
    return MaxMindFixtureDir() + QLatin1Char('/') + Name + QStringLiteral(".mmdb");
}

} // namespace flowtally::test
