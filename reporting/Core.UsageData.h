#pragma once
// The recorded usage as a whole: a backup copy of the database, a restore
// from such a copy and the reset of one user's (or every user's) usage with
// optional starting amounts. Used by the usage report window's commands;
// each raises ESQLiteException and leaves the live data as it was on error.
#include <QString>

namespace flowtally {

// An online copy of the open database (monitoring may go on meanwhile) into
// FileName, vacuumed; written to a temporary file and renamed into place. An
// existing FileName that is not a regular file (a link, a folder, a pipe) or
// that is the live database file itself is refused.
void BackupUsageData(const QString &FileName);

// Refuses (with a clear message, changing nothing) a file that is a link or
// not a regular file, not an SQLite database, damaged, of an unknown schema
// version or without the program's tables. Then brings a temporary copy up to
// date, checks every table, view and column there, and only then copies it
// into the open connection in one transaction (the file of the live database
// is not replaced on disk); on any failure the live database is unchanged.
void RestoreUsageData(const QString &FileName);
// The check alone; throws as above.
void CheckUsageBackup(const QString &FileName);

// Stores the pending usage, starts every adapter's counters again and
// deletes the usage of UserName (empty: of every user). Starting amounts
// that are not both 0 become the pending counters of the first enabled
// adapter and are written in the same transaction as the delete.
void ResetUsageData(const QString &UserName, quint64 ReceivedBytes, quint64 SentBytes);

} // namespace flowtally
