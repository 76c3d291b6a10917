#pragma once
// The desktop the engine is lent at start-up (engine/Core.Desktop.h): the
// bell and the style of Qt's widgets, the primary screen, Qt's opener of
// addresses, and one media player for the program's sounds.
namespace flowtally {

// Lends the engine this program's desktop (GUI thread, once a QApplication
// exists and before the engine's units start); again is harmless.
void InstallDesktop();

} // namespace flowtally
