#pragma once
// The program's database on a fresh file in a temporary folder for one test,
// with helpers that run SQL under the database lock.
#include "engine/Core.Database.h"

#include <QStringList>
#include <QTemporaryDir>

namespace flowtally::test {

class TempDatabase
{
public:
    TempDatabase()
    {
        FreeDatabase();
        SetDatabaseFileName(m_dir.filePath(QStringLiteral("usage.db3")));
        Database();
    }
    ~TempDatabase()
    {
        FreeDatabase();
        SetDatabaseFileName(QString());
    }

    static void Exec(const QString &sql)
    {
        DBLocker lock(Database());
        Database().ExecSQL(sql);
    }
    // Every row of a query, cells joined by "|" (NULL as "NULL").
    static QStringList Rows(const QString &sql)
    {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        db.QueryTable(sql);
        QStringList rows;
        for (int r = 1; r <= db.TableRows(); ++r) {
            QStringList cells;
            for (int c = 0; c < db.TableColumns(); ++c) {
                const QString cell = db.TableCell(r * db.TableColumns() + c);
                cells << (cell.isNull() ? QStringLiteral("NULL") : cell);
            }
            rows << cells.join(QLatin1Char('|'));
        }
        db.FreeTable();
        return rows;
    }
    static QString Value(const QString &sql)
    {
        const QStringList rows = Rows(sql);
        return rows.isEmpty() ? QString() : rows.first();
    }

private:
    QTemporaryDir m_dir;
};

} // namespace flowtally::test
