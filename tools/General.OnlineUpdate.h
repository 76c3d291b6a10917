#pragma once
// The version checker as the main window drives it. The check against the
// maker's version file is not written yet: an automatic check does nothing,
// a check the user asks for says which version runs.
#include <QString>

#include <functional>

namespace flowtally {

class TOnlineUpdate
{
public:
    TOnlineUpdate(const QString &VersionFileUrl, const QString &DownloadPageUrl);

    bool AutoCheck = false;
    int LastCheck = 0;   // day number of the last check
    QString Language;    // interface language of its own texts
    std::function<void(TOnlineUpdate *Sender)> OnChange;
    // Today's day number (tests fix it).
    std::function<int()> Today;

    const QString &VersionFileUrl() const { return m_versionFileUrl; }
    const QString &DownloadPageUrl() const { return m_downloadPageUrl; }

    // A silent check when AutoCheck is on and more than 7 days have passed.
    void CheckIfDue();
    // A check; Silent false shows its outcome.
    void Check(bool Silent);

private:
    QString m_versionFileUrl;
    QString m_downloadPageUrl;
};

} // namespace flowtally
