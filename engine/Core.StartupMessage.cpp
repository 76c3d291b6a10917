#include "engine/Core.StartupMessage.h"

#include "Version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <mutex>

namespace flowtally {

namespace {

std::mutex g_mutex;
QStringList g_lines;
bool g_keptLoaded = false;

// The text on one line. Its lines are joined so that each still reads as
// what it was: after a line that ends a sentence or announces what follows
// (".", "!", "?", ":", ";") a space, else ": " (a heading such as "Email
// sending failed" and the reason under it). Tabs become spaces.
QString OneLine(const QString &Text)
{
    QStringList Parts;
    for (QString Part : Text.split(QRegularExpression(QStringLiteral("[\\r\\n]+")), Qt::SkipEmptyParts)) {
        Part.replace(QLatin1Char('\t'), QLatin1Char(' '));
        Part = Part.simplified();
        if (!Part.isEmpty())
            Parts << Part;
    }
    QString Line;
    for (const QString &Part : Parts) {
        if (!Line.isEmpty())
            Line += QStringView(u".!?:;\u3002\uff01\uff1f\uff1a\uff1b").contains(Line.back()) ? QStringLiteral(" ")
                                                                                         : QStringLiteral(": ");
        Line += Part;
    }
    return Line;
}

} // namespace

void AddStartupMessage(const QString &Line)
{
    const QString Text = Line.trimmed();
    if (Text.isEmpty())
        return;
    std::lock_guard Guard(g_mutex);
    if (!g_lines.contains(Text))
        g_lines << Text;
}

QStringList StartupMessageLines()
{
    std::lock_guard Guard(g_mutex);
    return g_lines;
}

QStringList TakeStartupMessage()
{
    std::lock_guard Guard(g_mutex);
    if (g_keptLoaded) {
        QFile::remove(KeptStartupMessagesFile());
        g_keptLoaded = false;
    }
    QStringList Lines;
    Lines.swap(g_lines);
    return Lines;
}

QString KeptStartupMessagesFile()
{
    QString Base = qEnvironmentVariable("XDG_STATE_HOME");
    if (Base.isEmpty() || QDir::isRelativePath(Base))
        Base = QDir::homePath() + QStringLiteral("/.local/state");
    return Base + QLatin1Char('/') + QLatin1String(kCompanyName) + QLatin1Char('/') + QLatin1String(kProductName) +
           QStringLiteral("/startup-messages.txt");
}

bool KeepForNextStart(const QString &Line)
{
    const QString Text = OneLine(Line);
    if (Text.isEmpty())
        return true;
    const QString Name = KeptStartupMessagesFile();
    if (!QDir().mkpath(QFileInfo(Name).path()))
        return false;
    QFile File(Name);
    if (!File.open(QIODevice::Append | QIODevice::Text))
        return false;
    File.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return File.write((Text + QLatin1Char('\n')).toUtf8()) > 0 && File.flush();
}

void LoadKeptStartupMessages()
{
    QFile File(KeptStartupMessagesFile());
    if (!File.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    // A few short lines; anything longer is not ours to show.
    const QStringList Lines = QString::fromUtf8(File.read(64 * 1024)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &Line : Lines)
        AddStartupMessage(Line.left(1000));
    std::lock_guard Guard(g_mutex);
    g_keptLoaded = true;
}

void WriteErrorLine(const QString &Text)
{
    const QByteArray Line = OneLine(Text).toLocal8Bit();
    std::fprintf(stderr, "%s: %s\n", kProductName, Line.constData());
    std::fflush(stderr);
}

} // namespace flowtally
