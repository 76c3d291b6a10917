#pragma once
// Dialogs above the windows that stay on top: while a modal window (a
// dialog, a message box, a file dialog) or one of the program's OK/Cancel
// dialogs is open, the windows that stay on top of all others and give way
// (the graph windows; not the notifications) stand among the ordinary
// windows, so that the dialog opens above them and takes the input; they
// stay on top again once the last such window has closed.

class QWidget;

namespace flowtally {

// TopMost, while it stays on top, gives way to the dialogs from now on.
void GiveWayToDialogs(QWidget *TopMost);

// Whether a window that stays on top stands among the ordinary windows now
// because a dialog is open.
bool IsGivingWay(const QWidget *Window);

// How many windows give way to dialogs (those not freed yet).
int WindowsGivingWay();

} // namespace flowtally
