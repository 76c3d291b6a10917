/*
 * Finds the icon of an executable through the desktop entries and draws it at the size of the
 * image list. LoadImage asks the shared DesktopEntries index, whose Find reads the folders on
 * first use and again after Invalidate. Load parses each entry, takes the program from its TryExec
 * and Exec lines and files the entry under that program's canonical path. A folder change only
 * clears the loaded flag, so the cost of reading falls on the next lookup.
 */
#include "display/GUI.ProcessIcon.h"

#include "display/GUI.SVGRenderer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QPainter>
#include <QStandardPaths>

#include <cmath>

namespace flowtally {

namespace {

// Programs that run a script named after them: the script's entry says
// nothing about the interpreter's other processes.
bool IsInterpreter(const QString &Program)
{
    static const QStringList names = {"sh", "bash", "dash", "zsh", "env", "java", "gjs", "wine", "mono", "flatpak",
                                      "snap"};
    static const QStringList prefixes = {"python", "perl", "ruby", "node", "php", "lua", "pypy"};
    const QString base = QFileInfo(Program).fileName();
    if (names.contains(base))
        return true;
    // Matched by prefix so that versioned names count as well: "python3.11" starts with "python".
    for (const QString &prefix : prefixes)
        if (base.startsWith(prefix))
            return true;
    return false;
}

// The first word of an Exec line, with the desktop entry quoting undone.
QString FirstWord(const QString &Exec)
{
    // Spaces split words only outside quotes, and a backslash escapes only inside them. For
    // "/opt/My App/run" --new, written with those quotes, the inner space is kept, the closing
    // quote ends quoting, and the next space ends the loop with /opt/My App/run. Leading spaces
    // are skipped because the word is still empty.
    QString word;
    bool quoted = false;
    for (qsizetype i = 0; i < Exec.size(); ++i) {
        const QChar c = Exec[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < Exec.size())
                word += Exec[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                word += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c.isSpace()) {
            if (!word.isEmpty())
                break;
        } else {
            word += c;
        }
    }
    return word;
}

// The absolute path of a program named in an entry, through PATH when it
// has no folder; empty when it is not found.
QString ResolveProgram(const QString &Program)
{
    if (Program.isEmpty())
        return QString();
    // A relative path with a folder, such as bin/run, has no known base and gives an empty result.
    // canonicalFilePath also returns an empty string for a file that does not exist, so a
    // non-empty result names a file that was there.
    if (Program.contains(QLatin1Char('/')))
        return QDir::isAbsolutePath(Program) ? QFileInfo(Program).canonicalFilePath() : QString();
    const QString found = QStandardPaths::findExecutable(Program);
    return found.isEmpty() ? QString() : QFileInfo(found).canonicalFilePath();
}

// The keys of an entry file's [Desktop Entry] group (localised keys left
// out); a file larger than any real entry is skipped.
QHash<QString, QString> ReadDesktopEntry(const QString &FileName)
{
    QHash<QString, QString> keys;
    QFile file(FileName);
    if (file.size() > 256 * 1024 || !file.open(QIODevice::ReadOnly))
        return keys;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines outside the group, lines without "=" (eq is -1) and lines with an empty key
        // (eq is 0).
        if (!inGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first value of a repeated key stays. Only the first "=" divides the line, so
        // "Exec=app --mode=1" gives the value "app --mode=1".
        if (!key.contains(QLatin1Char('[')) && !keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed());
    }
    return keys;
}

} // namespace

QStringList TDesktopEntries::Folders()
{
    QStringList folders;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    folders << home + QStringLiteral("/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir + QStringLiteral("/applications");
    return folders;
}

void TDesktopEntries::Load()
{
    // Clearing destroys the entries that earlier Find calls returned pointers to.
    m_byExecutable.clear();
    m_loaded = true;
    const QStringList folders = Folders();
    // The watcher is made once and kept across reloads, so the signal is connected a single time;
    // only its folder list is rebuilt below.
    if (!m_watcher) {
        m_watcher = new QFileSystemWatcher();
        QObject::connect(m_watcher, &QFileSystemWatcher::directoryChanged, [this] { Invalidate(); });
    }
    // removePaths warns when it is given an empty list, which is the case on the first load.
    if (!m_watcher->directories().isEmpty())
        m_watcher->removePaths(m_watcher->directories());
    for (const QString &folder : folders) {
        if (!QFileInfo(folder).isDir())
            continue;
        m_watcher->addPath(folder);
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QHash<QString, QString> entry = ReadDesktopEntry(file);
            // Links and folders are also kept in .desktop files, hence the check of Type.
            // Hidden=true marks an entry as deleted.
            if (entry.value(QStringLiteral("Type")) != QLatin1String("Application") ||
                entry.value(QStringLiteral("Hidden")) == QLatin1String("true"))
                continue;
            TEntry e;
            e.Icon = entry.value(QStringLiteral("Icon"));
            e.Name = entry.value(QStringLiteral("Name"));
            e.Comment = entry.value(QStringLiteral("Comment"));
            e.File = file;
            // An entry without an icon is left out before it can take the path, so a later entry
            // for the same program can still supply one.
            if (e.Icon.isEmpty())
                continue;
            // Both keys are tried on their own: when they lead to different files, the entry is
            // filed under each path. An interpreter in one key does not rule out the other.
            for (const QString &key : {QStringLiteral("TryExec"), QStringLiteral("Exec")}) {
                const QString program = FirstWord(entry.value(key));
                if (program.isEmpty() || IsInterpreter(program))
                    continue;
                const QString path = ResolveProgram(program);
                // The first folder's entry wins, as the desktop shows it.
                if (!path.isEmpty() && !m_byExecutable.contains(path))
                    m_byExecutable.insert(path, e);
            }
        }
    }
}

// The result points into the hash and holds only until the next Load, which a later Find may
// start; use it at once or copy the entry.
const TDesktopEntries::TEntry *TDesktopEntries::Find(const QString &Executable)
{
    if (!m_loaded)
        Load();
    auto it = m_byExecutable.constFind(Executable);
    if (it == m_byExecutable.constEnd()) {
        // The keys are canonical paths, so a path through a symbolic link misses at first and is
        // found once resolved. The first try spares the file system access when the path is
        // already canonical.
        const QString canonical = QFileInfo(Executable).canonicalFilePath();
        if (canonical.isEmpty())
            return nullptr;
        it = m_byExecutable.constFind(canonical);
        if (it == m_byExecutable.constEnd())
            return nullptr;
    }
    return &*it;
}

TDesktopEntries &DesktopEntries()
{
    static TDesktopEntries entries;
    return entries;
}

TProcessIconCache::TProcessIconCache(QObject *Owner)
    : TDynamicImageList(Owner)
{
    // Image 0: the service picture, stretched over the whole image.
    const double scale = GetScaleFactor();
    // Size in device pixels: a width of 16 at a scale of 1.5 gives 24.
    const QSize size(int(std::lround(Width() * scale)), int(std::lround(Height() * scale)));
    QImage service = SVGRenderer().Render(QStringLiteral("SERVICE"), size, false, THorzAlign::Center, TVertAlign::Center);
    QPixmap pixmap = QPixmap::fromImage(service);
    // Tells Qt that the pixels are already scaled, so the picture still measures Width by Height
    // in logical units.
    pixmap.setDevicePixelRatio(scale);
    // Has to be the first image added, since GetDefaultIndex returns 0.
    Add(QIcon(pixmap));
}

bool TProcessIconCache::LoadImage(const QString &FileName, QImage &Image)
{
    if (FileName.isEmpty() || !QFileInfo(FileName).isFile())
        return false;
    const TDesktopEntries::TEntry *entry = DesktopEntries().Find(FileName);
    if (!entry)
        return false;
    // An absolute Icon value is loaded as a file; other values are looked up by name in the icon
    // theme.
    const QIcon icon = QDir::isAbsolutePath(entry->Icon) ? QIcon(entry->Icon) : QIcon::fromTheme(entry->Icon);
    if (icon.isNull())
        return false;
    const double scale = GetScaleFactor();
    const QSize size(int(std::lround(Width() * scale)), int(std::lround(Height() * scale)));
    const QPixmap pixmap = icon.pixmap(size);
    if (pixmap.isNull())
        return false;
    // QIcon may return a pixmap smaller than the size asked for. Drawing it into the whole
    // rectangle stretches it, so each loaded image has the same size, on a transparent ground.
    Image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    Image.fill(Qt::transparent);
    QPainter painter(&Image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(QPoint(0, 0), size), pixmap);
    return true;
}

} // namespace flowtally
