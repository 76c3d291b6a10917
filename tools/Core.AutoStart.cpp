#include "tools/Core.AutoStart.h"

#include "Version.h"
#include "engine/General.Failure.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace flowtally {

namespace {

QString ConfigHome()
{
    // XDG base directory rules: an unset, empty or relative value
    // is ignored.
    const QString Env = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!Env.isEmpty() && QDir::isAbsolutePath(Env))
        return Env;
    return QDir::homePath() + QStringLiteral("/.config");
}

// Inside a double-quoted Exec argument these four are escaped by a
// backslash; the reserved characters force the quotes.
bool NeedsQuotes(const QString &Arg)
{
    static const QString Reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    for (QChar C : Arg)
        if (Reserved.contains(C))
            return true;
    return Arg.isEmpty();
}

} // namespace

QString TAutoStart::EntryFileName()
{
    return ConfigHome() + QStringLiteral("/autostart/flowtally.desktop");
}

QString TAutoStart::ExecLine(const QString &Program)
{
    for (QChar C : Program)
        if (C.unicode() < 0x20 || C.unicode() == 0x7F)
            throw EAutoStartError(QStringLiteral("The program path cannot be written to an autostart entry: %1")
                                      .arg(Program));
    QString Arg;
    if (NeedsQuotes(Program)) {
        Arg = QStringLiteral("\"");
        for (QChar C : Program) {
            if (C == u'"' || C == u'`' || C == u'$' || C == u'\\')
                Arg += u'\\';
            Arg += C;
        }
        Arg += u'"';
    } else {
        Arg = Program;
    }
    // The value is a string of the entry format as well: its backslashes are
    // doubled, and a percent sign is a field code unless doubled.
    Arg.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    Arg.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return Arg + QStringLiteral(" -auto");
}

QByteArray TAutoStart::EntryText(const QString &Program)
{
    QString Text;
    Text += QStringLiteral("[Desktop Entry]\n");
    Text += QStringLiteral("Type=Application\n");
    Text += QStringLiteral("Name=%1\n").arg(QLatin1String(kProductName));
    Text += QStringLiteral("Comment=Network traffic monitor\n");
    Text += QStringLiteral("Exec=%1\n").arg(ExecLine(Program));
    Text += QStringLiteral("Terminal=false\n");
    Text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return Text.toUtf8();
}

bool TAutoStart::GetEnabled() const
{
    QFile File(EntryFileName());
    if (!File.open(QIODevice::ReadOnly))
        return false;
    // A Hidden=true entry is one the user deleted through the desktop.
    bool InMain = false;
    while (!File.atEnd()) {
        const QByteArray Line = File.readLine(64 * 1024).trimmed();
        if (Line.startsWith('['))
            InMain = Line == "[Desktop Entry]";
        else if (InMain && Line.startsWith("Hidden")) {
            const int Eq = Line.indexOf('=');
            if (Eq > 0 && Line.left(Eq).trimmed() == "Hidden" && Line.mid(Eq + 1).trimmed() == "true")
                return false;
        }
    }
    return true;
}

void TAutoStart::SetEnabled(bool Value)
{
    if (Value != GetEnabled())
        Apply(Value);
}

void TAutoStart::Apply(bool Enable)
{
    const QString FileName = EntryFileName();
    if (!Enable) {
        QFile File(FileName);
        if (File.exists() && !File.remove())
            throw EAutoStartError(QStringLiteral("Cannot remove %1: %2").arg(FileName, File.errorString()));
        return;
    }
    const QString Program = ProgramPath ? ProgramPath() : QCoreApplication::applicationFilePath();
    if (Program.isEmpty() || !QDir::isAbsolutePath(Program))
        throw EAutoStartError(QStringLiteral("The program's path is not known"));
    const QByteArray Text = EntryText(Program);
    if (!QDir().mkpath(QFileInfo(FileName).absolutePath()))
        throw EAutoStartError(QStringLiteral("Cannot create the folder of %1").arg(FileName));
    // Written beside the entry and renamed into place (never through a
    // link planted at the entry's name).
    QSaveFile File(FileName);
    File.setDirectWriteFallback(false);
    if (!File.open(QIODevice::WriteOnly))
        throw EAutoStartError(FileFailureText(File, FileName, true));
    if (File.write(Text) != Text.size() || !File.commit())
        throw EAutoStartError(FileFailureText(File, FileName, false));
}

TAutoStart &AutoStart()
{
    static TAutoStart Instance;
    return Instance;
}

} // namespace flowtally
