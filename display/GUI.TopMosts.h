#pragma once
// Modal windows above the windows that stay on top: while a modal window is
// open (a dialog, a message box, a file dialog), the program's windows that
// stay on top of all others (the graph windows) stand among the ordinary
// windows, so that the modal window opens above them and takes the input;
// they stay on top again once the last modal window has closed.

class QWidget;

namespace flowtally {

// Watches the application's windows from now on; later calls do nothing.
void NormalizeTopMostsWhileModal();

// Whether a window that stays on top stands among the ordinary windows now
// because a modal window is open.
bool IsTopMostNormalized(const QWidget *Window);

} // namespace flowtally
