#pragma once
// The one message that tells the user at start what went wrong before
// monitoring began: settings reset to their defaults, old data that could not
// be taken over, a database that is not written to. Any unit adds its line;
// the main window shows them together, once, when monitoring starts.
// What a stopping program could not show is kept in a file in the user's
// state folder and opens the next start's message.
#include <QString>
#include <QStringList>

namespace flowtally {

// Adds a line to this start's message; a line already there is not repeated.
void AddStartupMessage(const QString &Line);
// The lines gathered so far.
QStringList StartupMessageLines();
// The lines for showing: they are forgotten, and so are the lines the
// previous run kept for this start.
QStringList TakeStartupMessage();

// Keeps a line for the next start's message; false when it could not be
// written down.
bool KeepForNextStart(const QString &Line);
// Adds the lines the previous run kept to this start's message.
void LoadKeptStartupMessages();
// Where the kept lines are: $XDG_STATE_HOME (else ~/.local/state), then the
// company and product folders.
QString KeptStartupMessagesFile();

// Writes one line to stderr with the program's name before it (the text's
// lines joined by ": ", or by a space after a line that ends in a full stop
// or a colon).
void WriteErrorLine(const QString &Text);

} // namespace flowtally
