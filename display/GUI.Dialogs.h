#pragma once
// The program's message boxes and file-name prompt, and the list comparison
// that puts empty texts first. No state is kept.
#include <QString>

#include <functional>

namespace flowtally {

// How the message boxes reach the user. Shown: as modal boxes. NoScreen (no
// screen to show a box on, e.g. the offscreen platform): no box is opened,
// an error goes to stderr only and a question is answered with No/Cancel.
// Stopping (the program ends): no box either, and an error is also kept for
// the next start's message, so a stop never waits on a box.
enum class TBoxMode { Shown, NoScreen, Stopping };
void SetMessageBoxMode(TBoxMode Mode);
TBoxMode MessageBoxMode();
// Whether Qt runs on a platform that shows nothing to anybody (offscreen,
// minimal): no box can be answered there, and windows are not stacked.
bool IsScreenlessPlatform();

// Modal message boxes captioned "Flowtally". Text is shown as plain text,
// exactly as given; callers translate it first. An error is also written to
// stderr as one line with the program's name. A box never belongs to a window
// that may free itself (a timed message, a pop-up): a window that closes
// under an open box takes nothing with it.
void ShowError(const QString &Text);
void ShowInfo(const QString &Text);
bool AskOkCancel(const QString &Text); // true only for OK
// The same, captioned Caption (a window's own question).
bool AskOkCancelCaptioned(const QString &Text, const QString &Caption);
bool AskYesNo(const QString &Text);    // true only for Yes

// Asks for a file to open (Save false: the file must exist) or to save
// (Save true: an existing file needs confirmation). Filter holds pairs of
// description and patterns separated by "|", patterns by ";". An empty Title
// or InitialDir leaves the default. On confirmation FileName receives the
// chosen path and the result is true; a cancel leaves FileName as it was.
// Saving, a name typed without an extension gets the one of the file type
// chosen in the dialog (DefaultExt for a type of all files); a name typed
// with one keeps it. FileType, when given, receives the index of the chosen
// type among Filter's pairs (0 for the first); the dialog starts on the type of
// FileName's ending, else on the one FileType holds on entry, else the first.
bool SelectFile(QString &FileName, const QString &Filter, const QString &DefaultExt,
                const QString &Title, const QString &InitialDir, bool Save, int *FileType = nullptr);

// The filter of SelectFile in the form the file dialog takes.
QString FileDialogFilter(const QString &Filter);
// The extension (without the dot) that a file type of Filter gives a name
// typed without one: its first pattern's, or DefaultExt's when its first
// pattern has none or stands for all files.
QString FileTypeExtension(const QString &Filter, int FileType, const QString &DefaultExt);
// The index of the first file type of Filter whose patterns (not those for
// all files) match FileName, case aside; -1 when none does.
int FileTypeOf(const QString &FileName, const QString &Filter);

// The application's error handler: the message in an error box, unless one
// of its boxes is open already (one at a time; the later message is dropped).
void ShowApplicationError(const QString &Text);

// Runs an event handler's work: what it raises is shown in an error box
// (a silent abort is not shown) instead of leaving the event handler.
// False when it raised.
bool RunGuarded(const std::function<void()> &Action);

// Opens a file, folder or address with the desktop's default handler. When
// nothing opens it (no such file, no program for it), an error names it, as
// a path for a file of this machine: at once and false when it could not be
// handed to the desktop, later when the desktop's opener fails.
bool OpenWithDesktop(const QString &Target);

// Logical comparison: numbers inside the texts by value, letters ignoring case.
int CompareLogical(const QString &S1, const QString &S2);
// The same, with an empty text before any other.
int CompareTextsLogical(const QString &S1, const QString &S2);

} // namespace flowtally
