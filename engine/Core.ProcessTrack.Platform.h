#pragma once
// What the program's start and main window need of the platform's
// per-application tracking: where its notices go, and the "install" and
// "uninstall" switches. The Linux implementation is
// engine/linux/Core.ProcessTrack.Linux (the tracker helper).
#include <QString>

#include <functional>

namespace flowtally {

// Where the tracking collector sends its notices (that per-application
// tracking counts only part of the traffic, why, and what helps); the main
// window sets it. It may be called on any thread.
std::function<void(const QString &Text)> &TrackingNoticeHook();

// Installs (Install) or removes the tracker helper built beside this
// program, for the user who runs the switch. Message says what was done or
// why it could not be; the result is 0, else an errno value.
int RunTrackerInstall(bool Install, QString &Message);

} // namespace flowtally
