/*
 * Installs or uninstalls the tracker for this program's own target, as the flag says; success and
 * message come from the called function.
 */
#include "engine/Core.ProcessTrack.Platform.h"

#include "engine/linux/Core.ProcessTrack.Linux.h"

namespace flowtally {

int RunTrackerInstall(bool Install, QString &Message)
{
    const TTrackerInstall Target = TTrackerInstall::ForThisProgram();
    return Install ? InstallTracker(Target, Message) : UninstallTracker(Target, Message);
}

} // namespace flowtally
