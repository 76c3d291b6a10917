#pragma once
// Puts the timed message windows behind the window actions of the traffic
// notifications (the message, the e-mail error and the shutdown warning).
#include <functional>

namespace flowtally {

// Called once by the main window at start-up; CloseMainForm ends the program
// the way the Exit command does (after a power-off or restart was accepted).
void InstallNotifyGuiHooks(std::function<void()> CloseMainForm);

} // namespace flowtally
