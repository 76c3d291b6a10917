#include "tools/General.OnlineUpdate.h"

#include "Version.h"
#include "display/GUI.Dialogs.h"
#include "engine/General.DayTime.h"

namespace flowtally {

TOnlineUpdate::TOnlineUpdate(const QString &VersionFileUrl, const QString &DownloadPageUrl)
    : Today([] { return DayTime::today().dayNumber(); }), m_versionFileUrl(VersionFileUrl),
      m_downloadPageUrl(DownloadPageUrl)
{
}

void TOnlineUpdate::CheckIfDue()
{
    if (AutoCheck && Today() - LastCheck > 7)
        Check(true);
}

void TOnlineUpdate::Check(bool Silent)
{
    // No version file is read yet, so LastCheck stays and OnChange is not fired.
    if (!Silent)
        ShowInfo(QStringLiteral("%1 %2").arg(QLatin1String(kProductName), QLatin1String(kVersionText)));
}

} // namespace flowtally
