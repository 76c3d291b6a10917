#pragma once
// Names that come from outside the program (process descriptions and file
// paths, the computer names of peers) are stored exactly as they came, but
// never shown or written to a report for reading as they are: a control
// character or a line separator would split a row in two, an escape
// sequence would drive the terminal a text report is printed on, and a
// character that changes the direction of text would make
// "evil<right-to-left override>txt.exe" read as "evilexe.txt".
#include <QString>
#include <QStringView>

#include <cstddef>

namespace flowtally {

// A control character (C0, DEL, C1), the line or paragraph separator, or a
// character that changes the direction of text (the embeddings, overrides
// and isolates, and the directional marks).
bool IsHiddenNameCharacter(QChar c);
// Whether Name holds any such character.
bool HasHiddenNameCharacters(QStringView Name);
// Name as it is shown: the direction characters left out (they have no
// picture of their own), every other hidden character shown as U+FFFD, so
// that the name stays on one line and reads in the order it was written.
// Name itself when it holds none.
QString ShownName(const QString &Name);

// A name the system gives as bytes (a file's path, a process's command name)
// as text: valid UTF-8 as it is; every byte that is not part of a valid
// UTF-8 sequence as "\xHH" (two upper-case hex digits). The bytes can be
// seen, and two names that differ only in them stay two names (a decoder
// that put U+FFFD in their place would make them one). A backslash that
// would spell such an escape ("\x" and two upper-case hex digits) is
// written as "\x5C", so no name reads as another; every other backslash
// stays.
QString NameFromBytes(const char *Data, size_t Size);

} // namespace flowtally
