#pragma once
// The window that tells what per-application tracking cannot count and what
// helps: the reason as a text, the command that enables the rest on a line
// of its own (whole and selectable), and what follows it (a new login, or a
// second command such as newgrp, again on a line of its own). It is an ordinary window: it never stays above the program's
// dialogs, waits while a modal dialog is open, and closes with Escape, the
// Close button or the window manager's close.
// A notice of one cause is shown once; the settings remember the cause last
// shown, so a new start says nothing new until the cause changes.
#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace flowtally {

class TfmTrackingNotice : public QDialog
{
    Q_OBJECT
public:
    explicit TfmTrackingNotice(QWidget *Owner = nullptr);

    // Fills the window from the notice's text: its lines up to the first
    // command, that command, the lines up to the second command and that
    // command (a command is a line that starts with "sudo " or "newgrp ").
    void SetNotice(const QString &Text);

    // Shows the notice of Text unless one of the same cause was shown before
    // (in this run or an earlier one). While a modal dialog is open the
    // notice waits and comes once none is. GUI thread only.
    static void ShowOnce(const QString &Text);
    // The window on screen, null when none is.
    static TfmTrackingNotice *Current();
    // Whether a notice waits for a modal dialog to close.
    static bool Waiting();
    // The key of a notice's cause: made of its reason, not of the command
    // (whose path depends on where the program runs) nor of the language it
    // is shown in.
    static QString CauseOf(const QString &Text);
    // Whether a line of a notice is a command to copy.
    static bool IsCommand(const QString &Line);

    QLabel *lbNotice;
    QLineEdit *edCommand;
    QLabel *lbGroup;
    QLineEdit *edGroupCommand;
    QDialogButtonBox *bbButtons;

protected:
    void changeEvent(QEvent *Event) override;

private:
    void UpdateCaption();
};

} // namespace flowtally
