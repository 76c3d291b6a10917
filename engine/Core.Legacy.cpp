/*
 * Copies the usage rows of an old SQLite file into the current database. Import locks the current
 * database, looks for the old file in the same folder, and copies the users and then the usage
 * inside one transaction. Bad data raises ELegacyData, which leaves that transaction and ends the
 * import as a whole. The old file is open only while Import runs.
 */
#include "engine/Core.Legacy.h"

#include "engine/Core.Database.h"
#include "engine/General.Lang.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>

namespace flowtally {

TLegacyData::TImport::TImport(const QString &FileName) : TSQLiteDB(FileName)
{
    // Called from this constructor, the call reaches the class's own empty override, so no table
    // is created in the old file.
    InitSchema();
}

TLegacyData::TLegacyData() = default;
TLegacyData::~TLegacyData() = default;

QString TLegacyData::FindLegacyFile(const QString &Folder)
{
    // QDir takes an empty name for the working directory, which must not be searched.
    if (Folder.isEmpty())
        return QString();
    const QString wanted = QString::fromLatin1(kLegacyFileName);
    QString found;
    const QFileInfoList entries = QDir(Folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() == wanted)
            return entry.filePath();
        // Only the first match in another case is kept, and the loop goes on, as the exact
        // spelling may still follow.
        if (found.isEmpty() && entry.fileName().compare(wanted, Qt::CaseInsensitive) == 0)
            found = entry.filePath();
    }
    return found;
}

bool TLegacyData::Import()
{
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    // The old file sat in the folder that holds the current database.
    const QString current = TFlowtallyDB::DefaultFileName();
    const QString file = current.isEmpty() ? QString() : FindLegacyFile(QFileInfo(current).path());
    if (file.isEmpty())
        return false;

    // Set up before the file is opened, so the old database is closed on every way out, exceptions
    // included.
    const auto freeOld = qScopeGuard([this] { FImport.reset(); });
    FImport = std::make_unique<TImport>(file);
    // Nothing of a failed import stays behind.
    db.RunInTransaction([&] {
        // The users come first: the usage insert finds each user's ID by name.
        ImportUsers(db);
        ImportUsage(db);
    });
    return true;
}

void TLegacyData::ImportUsers(TSQLiteDB &Target)
{
    // The names are collected first, so the query on the old file is closed before the target is
    // written.
    QStringList users;
    {
        TQueryScope query(*FImport);
        FImport->Prepare(QStringLiteral("SELECT DISTINCT USER_NAME FROM USAGE"));
        while (FImport->Next()) {
            const QString name = FImport->GetText(0);
            // USER.NAME may not be empty, and the usage needs its user.
            if (name.isEmpty())
                throw ELegacyData(Lang().Translate(QStringLiteral("The old usage data holds rows without a user name")));
            users << name;
        }
        query.Close();
    }
    // An old file without usage ends here without an error, and Import still returns true.
    if (users.isEmpty())
        return;
    TQueryScope query(Target);
    // OR IGNORE passes over a row that would break a constraint instead of failing the import.
    Target.Prepare(QStringLiteral("INSERT OR IGNORE INTO USER (NAME) VALUES (:NAME)"));
    for (const QString &name : users) {
        Target.BindTextByName(QStringLiteral("NAME"), name);
        Target.ExecPrepared();
    }
    query.Close();
}

void TLegacyData::ImportUsage(TSQLiteDB &Target)
{
    bool haveAdapter = false;
    {
        // Looked up once, but missed only when a row turns up: an empty old table needs no
        // adapter.
        TQueryScope query(Target);
        Target.Prepare(QStringLiteral("SELECT ID FROM ADAPTER WHERE ACTIVE = 1 LIMIT 1"));
        haveAdapter = Target.Next();
        query.Close();
    }

    TQueryScope insert(Target);
    TQueryScope select(*FImport);
    // OR REPLACE lets an old row take the place of one that clashes with it on a unique key; the
    // amounts are not added up.
    Target.Prepare(QStringLiteral(
        "INSERT OR REPLACE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
        "VALUES ((SELECT ID FROM ADAPTER WHERE ACTIVE = 1 LIMIT 1), (SELECT ID FROM USER WHERE NAME = ?), ?, ?, ?, ?)"));
    FImport->Prepare(QStringLiteral("SELECT * FROM USAGE"));
    while (FImport->Next()) {
        // The old usage has to land on an adapter.
        if (!haveAdapter)
            throw ELegacyData(Lang().Translate(QStringLiteral("There is no active adapter to take the old usage data")));
        // SELECT * promises no column order, so the values are fetched by name.
        const qint32 dayNumber = FImport->GetIntByName(QStringLiteral("DAY"));
        const qint32 hour = FImport->GetIntByName(QStringLiteral("HOUR"));
        const qint64 dataIn = FImport->GetInt64ByName(QStringLiteral("DATA_IN"));
        const qint64 dataOut = FImport->GetInt64ByName(QStringLiteral("DATA_OUT"));
        const DayTime day(dayNumber);
        const QDate date = day.date();
        // One bad row, such as one with hour 24 or a negative amount, stops the whole import
        // rather than being skipped.
        if (!date.isValid() || date.year() < 1 || date.year() > 9999 || hour < 0 || hour > 23 || dataIn < 0 || dataOut < 0) {
            QString text = Lang().Translate(QStringLiteral("The old usage data holds an invalid row (day %d, hour %d)"));
            // Each number takes the first "%d" still left, day before hour; a translation without
            // one is left as it is.
            for (const qint32 number : {dayNumber, hour})
                if (const qsizetype at = text.indexOf(QStringLiteral("%d")); at >= 0)
                    text.replace(at, 2, QString::number(number));
            throw ELegacyData(text);
        }
        // The adapter's subquery has no placeholder, so the user name is parameter 1.
        Target.BindText(1, FImport->GetTextByName(QStringLiteral("USER_NAME")));
        Target.BindDate(2, day);
        Target.BindInt(3, hour);
        Target.BindInt64(4, dataIn);
        Target.BindInt64(5, dataOut);
        Target.ExecPrepared();
    }
    select.Close();
    insert.Close();
}

} // namespace flowtally
