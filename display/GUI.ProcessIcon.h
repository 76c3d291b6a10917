#pragma once
// The small icon of each executable, by its path. Linux keeps application
// icons in desktop entries: the entry whose Exec (or TryExec) starts the
// executable names its icon. Image 0 is the service picture, which every
// process without a readable file or an entry gets.
#include "display/Core.ImageList.h"

#include <QHash>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;

namespace flowtally {

// The desktop entries of the XDG application folders, indexed by the
// executable they start. Read once, and again after a folder changed.
class TDesktopEntries
{
public:
    struct TEntry
    {
        QString Icon;    // a theme name or a path
        QString Name;
        QString Comment;
        QString File;    // the .desktop file
    };

    // The entry of an executable's absolute path; null when none.
    const TEntry *Find(const QString &Executable);
    // Forget what was read (a folder changed).
    void Invalidate() { m_loaded = false; }
    // The folders searched, most important first.
    static QStringList Folders();

private:
    void Load();
    QHash<QString, TEntry> m_byExecutable;
    QFileSystemWatcher *m_watcher = nullptr;
    bool m_loaded = false;
};

// The program's index of desktop entries.
TDesktopEntries &DesktopEntries();

class TProcessIconCache : public TDynamicImageList
{
    Q_OBJECT
public:
    explicit TProcessIconCache(QObject *Owner);

    int GetDefaultIndex() override { return 0; }
    bool LoadImage(const QString &FileName, QImage &Image) override;
};

} // namespace flowtally
