// Writes a database with years of history for the start-up bench
// (bench/startup_time.sh): the program's own schema, three network adapters
// and the Applications item, each with a usage row for every hour of every
// day up to yesterday, and ten programs' rows within each hour of the
// Applications item. Five years give 175,296 usage and 438,240 application
// rows.
//
//   flowtally-make-history FILE [years, default 5] [adapter names...]
//
// The adapters are named after the machine's own when given, so that the
// start meets them as it would on the user's machine.
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

using namespace flowtally;

namespace {

// Generates a database file filled with made-up usage. The schema comes from a short-lived
// TFlowtallyDB; after that the file is opened again through the SQLite C interface and filled in a
// single transaction. Adapters, the user and the programs go in first, under fixed IDs, because
// the usage rows refer to them by those numbers. A failed insert in the loops returns before
// COMMIT, so none of the rows are kept.
constexpr int kPrograms = 40;
constexpr int kProgramsAnHour = 10;

bool run(sqlite3 *db, const char *sql)
{
    // SQLite allocates the message, so it goes back through sqlite3_free. It can stay null, hence
    // the "?".
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
    sqlite3_free(error);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: %s FILE [years] [adapter names...]\n", argv[0]);
        return 2;
    }
    const QString file = arguments[1];
    // A word that is not a number becomes 0 and is refused by the range check, so adapter names
    // can be given only after a number of years.
    const int years = arguments.size() > 2 ? arguments[2].toInt() : 5;
    if (years < 1 || years > 50) {
        std::fprintf(stderr, "years: 1 to 50\n");
        return 2;
    }
    // Brought to exactly three names: "eth0" alone becomes eth0, bench1, bench2, and a fourth name
    // is cut off.
    QStringList names = arguments.mid(3);
    for (int i = names.size(); i < 3; ++i)
        names << QStringLiteral("bench%1").arg(i);
    names = names.mid(0, 3);
    // The fixed IDs below start from 1, so they need empty tables.
    QFile::remove(file);
    {
        // The schema as the program makes it.
        TFlowtallyDB schema(file);
        // A reason given here ends the run before a row is written. The enclosing block destroys
        // the schema object before the file is opened a second time.
        if (!schema.FallbackReason().isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(schema.FallbackReason()));
            return 1;
        }
    }
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new database without tables.
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 1;
    if (!run(db, "PRAGMA foreign_keys = ON; BEGIN"))
        return 1;
    sqlite3_stmt *adapter = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (?, ?, ?, ?, ?)", -1, &adapter,
                       nullptr);
    for (int i = 0; i < 4; ++i) {
        // The fourth row gets ID 4, which the usage loop tests for.
        const bool apps = i == 3;
        const QByteArray name = apps ? QString::fromUtf16(kApplicationsAdapterName).toUtf8() : names[i].toUtf8();
        sqlite3_bind_int(adapter, 1, i + 1);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text(adapter, 2, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(adapter, 3, apps ? 3 : 0);
        sqlite3_bind_text(adapter, 4, apps ? "Applications" : name.constData(), -1, SQLITE_TRANSIENT);
        // The Applications item keeps its history but does not count, so the
        // start needs no tracker.
        sqlite3_bind_int(adapter, 5, apps ? 0 : 1);
        if (sqlite3_step(adapter) != SQLITE_DONE)
            return 1;
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(adapter);
    }
    sqlite3_finalize(adapter);
    run(db, "INSERT INTO USER (ID, NAME) VALUES (1, 'bench')");
    sqlite3_stmt *process = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FILE_BASE) VALUES (?, ?, ?, ?)", -1,
                       &process, nullptr);
    for (int p = 1; p <= kPrograms; ++p) {
        const QByteArray base = QStringLiteral("program%1").arg(p).toUtf8();
        const QByteArray path = "/usr/bin/" + base;
        sqlite3_bind_int(process, 1, p);
        sqlite3_bind_text(process, 2, path.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(process, 3, base.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(process, 4, base.constData(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(process) != SQLITE_DONE)
            return 1;
        sqlite3_reset(process);
    }
    sqlite3_finalize(process);

    sqlite3_stmt *usage = nullptr;
    sqlite3_stmt *perProgram = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                       "VALUES (?, ?, 1, ?, ?, ?, ?)",
                       -1, &usage, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES (?, ?, ?, ?)",
                       -1, &perProgram, nullptr);
    const QDate last = QDate::currentDate().addDays(-1);
    // Both ends are included. With one year and 2024-03-05 as the last day, the first is
    // 2023-03-06, which makes 366 days because of the leap day.
    const QDate first = last.addYears(-years).addDays(1);
    // A fixed seed repeats the same sequence of amounts on each run with the same C library; the
    // dates still follow the calendar.
    std::srand(1);
    qint64 id = 0;
    qint64 usageRows = 0;
    qint64 programRows = 0;
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        const QByteArray text = day.toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
        for (int hour = 0; hour < 24; ++hour) {
            for (int a = 1; a <= 4; ++a) {
                const qint64 in = qint64(std::rand() % 400000000);
                // An eighth of the received amount plus less than 1,000,000: 80,000,000 in gives
                // from 10,000,000 to 10,999,999 out.
                const qint64 out = in / 8 + std::rand() % 1000000;
                sqlite3_bind_int64(usage, 1, ++id);
                sqlite3_bind_int(usage, 2, a);
                sqlite3_bind_text(usage, 3, text.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(usage, 4, hour);
                sqlite3_bind_int64(usage, 5, in);
                sqlite3_bind_int64(usage, 6, out);
                if (sqlite3_step(usage) != SQLITE_DONE) {
                    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
                    return 1;
                }
                sqlite3_reset(usage);
                ++usageRows;
                // Only the Applications item has rows per program. They refer to the usage row
                // just inserted, which therefore has to come first.
                if (a != 4)
                    continue;
                const int from = std::rand() % kPrograms;
                for (int p = 0; p < kProgramsAnHour; ++p) {
                    sqlite3_bind_int64(perProgram, 1, id);
                    // Steps of 3 wrap around the 40 programs: from 38 the IDs are 39, 2, 5 and so
                    // on. Ten steps cover 27 places, less than 40, so no program comes twice in an
                    // hour.
                    sqlite3_bind_int(perProgram, 2, 1 + (from + p * 3) % kPrograms);
                    // Whole-number division can leave the programs' sum up to 9 bytes below the
                    // hour's figure: 105 bytes give ten times 10.
                    sqlite3_bind_int64(perProgram, 3, in / kProgramsAnHour);
                    sqlite3_bind_int64(perProgram, 4, out / kProgramsAnHour);
                    if (sqlite3_step(perProgram) != SQLITE_DONE) {
                        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
                        return 1;
                    }
                    sqlite3_reset(perProgram);
                    ++programRows;
                }
            }
        }
    }
    sqlite3_finalize(usage);
    sqlite3_finalize(perProgram);
    if (!run(db, "COMMIT"))
        return 1;
    sqlite3_close(db);
    std::printf("%lld usage rows, %lld application rows, %s to %s\n", usageRows, programRows,
                qPrintable(first.toString(Qt::ISODate)), qPrintable(last.toString(Qt::ISODate)));
    return 0;
}
