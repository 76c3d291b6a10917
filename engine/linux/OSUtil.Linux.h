#pragma once
// The OS utilities on a Linux desktop: XDG folders, the desktop portal and
// GNOME settings for the dark look, the desktop's URL handlers for opening.
#include "engine/OSUtil.h"

#include <QStringList>
#include <functional>
#include <optional>

class QDBusConnection;
class QLocale;

namespace flowtally {

class TPlatformOSUtil : public TOSUtil
{
public:
    TPlatformOSUtil();

    bool IsDarkMode() const override;
    bool IsAdministrator() const override;
    QString GetUserName() const override;
    QString GetComputerName() const override;
    QString GetAppDataFolder() const override;
    QString GetCommonAppDataFolder() const override;
    QPoint GetSmallIconSize() const override;
    int GetFirstDayOfWeek() const override;
    bool GetDiskSpace(const QString &path, quint64 &free, quint64 &total) const override;
    bool IsFolderWritable(const QString &folder) const override;
    QString ExpandEnvironment(const QString &text) const override;
    bool GetFileInfo(const QString &fileName, DayTime &created, DayTime &modified,
                     qint64 &size) const override;
    // Starts xdg-open on its own and watches how it ends: a non-zero exit
    // status (no program for it, the file's type unknown, the program
    // failed to start) calls Failed. Without xdg-open, Qt's own opener is
    // asked, which only tells whether it started something.
    bool ShellOpen(const QString &target, std::function<void()> failed = {}) const override;
    // The openers started that have not ended yet.
    static int OpenersRunning();
    bool RestartSelf() const override;

    // Starts Program with Arguments, detached and without a shell. Replaceable
    // so that tests see what a restart would start.
    using TLauncher = std::function<bool(const QString &program, const QStringList &arguments)>;
    TLauncher Launcher;
    bool RestartWith(const QString &program, const QStringList &arguments) const;

    // Longest expansion ExpandEnvironment gives back (the system's path limit).
    static constexpr int kMaxExpandedLength = 4096;

    // The sources of IsDarkMode, in the order asked: the portal's
    // org.freedesktop.appearance color-scheme (1 dark, 2 light, 0 or no
    // answer: ask the next), GNOME's color-scheme ("prefer-dark",
    // "prefer-light", else ask the next), then a theme name marked dark.
    static std::optional<uint> ReadPortalColorScheme(const QDBusConnection &bus);
    static bool DecideDarkMode(std::optional<uint> portalScheme, const QString &gnomeColorScheme,
                               const QString &themeName);
    static int FirstDayOfWeekOf(const QLocale &locale);
};

} // namespace flowtally
