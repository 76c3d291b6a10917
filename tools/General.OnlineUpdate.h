#pragma once
// The version check: compares the program's version with a short text file
// on the maker's web server and, when they differ, offers the product page in
// a small "Update Found" window. It carries its own translations of the few
// texts it shows.
#include "engine/Core.Common.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

// The program's own version could not be read.
class ECannotReadLocal : public Exception
{
public:
    ECannotReadLocal() : Exception(QString()) {}
};

// The version file was empty or did not hold a version.
class ECannotReadRemote : public Exception
{
public:
    ECannotReadRemote() : Exception(QString()) {}
};

// One check on its own thread.
class TOnlineThread : public TThread
{
public:
    TOnlineThread(const QString &Url, bool Silent);

    const bool Silent;
    const QString URL;
    QString LocalVersion;
    QString RemoteVersion;
    // 0 same version, 1 another version, 2 own version unreadable, 3 version
    // file empty or not a version, 4 any other failure.
    int ResultCode = 4;

protected:
    void Execute() override;
};

class TOnlineUpdate
{
public:
    TOnlineUpdate(const QString &VersionURL, const QString &DownloadURL);
    // Waits for the checks still running; their results are dropped.
    ~TOnlineUpdate();

    QString Language = QStringLiteral("English");
    bool AutoCheck = false;
    int LastCheck = 0; // day number of the last finished check
    QString VersionURL;
    QString DownloadURL;
    std::function<void(TOnlineUpdate *Sender)> OnChange;
    // Today's day number (tests fix it).
    std::function<int()> Today;
    // Shows the "Update Found" window (tests put a recorder here).
    std::function<void(const QString &LocalVersion, const QString &RemoteVersion)> ShowUpdate;

    // A silent check when AutoCheck is on, there is a version file and more
    // than seven days passed.
    void CheckIfDue();
    // Starts a check on its own thread; its result is shown on this thread.
    void Check(bool Silent);
    // The text in the table of Language; the text itself when not there.
    QString Translate(const QString &Text) const;
    // Checks still running.
    int Running() const { return int(m_threads.size()); }

    void ShowUpdateDialog(const QString &LocalVersion, const QString &RemoteVersion);

private:
    void ShowResult(TOnlineThread *Thread);

    QHash<QString, QHash<QString, QString>> m_translations;
    std::unique_ptr<QObject> m_context;
    std::vector<std::unique_ptr<TOnlineThread>> m_threads;
};

} // namespace flowtally
