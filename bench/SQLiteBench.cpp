// Bulk USAGE inserts through the database wrapper against the bare SQLite C
// API doing the same: 100,000 rows in one transaction.
#include "engine/Core.Database.h"

#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

using namespace flowtally;

namespace {

// Times the same inserts twice, once through TFlowtallyDB and once through direct sqlite3 calls,
// so the difference is the wrapper's own cost. Both use the same SQL text and the same values, and
// look parameters up by name for each row. Every iteration starts on a new database in a new
// temporary folder, made while the timer is paused, with the adapter and user rows put in before
// the USAGE rows that name them.
constexpr int kRows = 100000;
const char *kInsert = "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                      "VALUES (:ADAPTER, :USER, :DAY, :HOUR, :IN, :OUT)";

// Adds the adapter and the user with ID 1, the IDs both insert loops bind. The lock is held to the
// end of this function, so a caller takes its own afterwards.
void prepareRows(TFlowtallyDB &db)
{
    DBLocker lock(db);
    db.ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'Ethernet');"
                              "INSERT INTO USER VALUES (1, 'alice');"));
}

void BM_WrapperInsert(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before db and so destroyed after it: the database is gone before its folder is
        // removed.
        QTemporaryDir dir;
        TFlowtallyDB db(dir.filePath(QStringLiteral("b.db3")));
        prepareRows(db);
        state.ResumeTiming();
        DBLocker lock(db);
        db.BeginTransaction();
        db.Prepare(QString::fromLatin1(kInsert));
        const DayTime first = DayTime::encodeDate(2020, 1, 1);
        for (int i = 0; i < kRows; ++i) {
            db.BindIntByName(QStringLiteral("ADAPTER"), 1);
            db.BindIntByName(QStringLiteral("USER"), 1);
            // Consecutive hours from 1 January 2020: i = 49 gives 49 / 24 = 2 days on, 3 January,
            // and hour 49 % 24 = 1.
            db.BindDateByName(QStringLiteral("DAY"), DayTime(first.value() + i / 24));
            db.BindIntByName(QStringLiteral("HOUR"), i % 24);
            db.BindInt64ByName(QStringLiteral("IN"), i * 1000LL);
            db.BindInt64ByName(QStringLiteral("OUT"), i * 10LL);
            db.ExecPrepared();
        }
        // The statement is closed before the commit, as the bare loop finalizes its own before
        // COMMIT.
        db.CloseQuery();
        db.Commit();
    }
    // Three iterations of 100,000 rows count as 300,000 items, from which the library reports rows
    // per second.
    state.SetItemsProcessed(state.iterations() * kRows);
}
GUARDED_BENCHMARK(BM_WrapperInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareCInsert(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        { TFlowtallyDB db(dir.filePath(QStringLiteral("b.db3"))); prepareRows(db); }
        // The wrapper above lived in its own braces and is already destroyed. It left the tables
        // and the two parent rows in the file that this handle opens.
        sqlite3 *h = nullptr;
        sqlite3_open(QFile::encodeName(dir.filePath(QStringLiteral("b.db3"))).constData(), &h);
        // Both settings belong to a connection and are not stored in the file, so this handle must
        // set them itself; otherwise it would run with SQLite's defaults.
        sqlite3_exec(h, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(h, kInsert, -1, &st, nullptr);
        const DayTime first = DayTime::encodeDate(2020, 1, 1);
        for (int i = 0; i < kRows; ++i) {
            // Here the name passed includes the colon, while the wrapper's bind calls take it
            // without.
            sqlite3_bind_int(st, sqlite3_bind_parameter_index(st, ":ADAPTER"), 1);
            sqlite3_bind_int(st, sqlite3_bind_parameter_index(st, ":USER"), 1);
            const QByteArray day = SQLiteDateText(DayTime(first.value() + i / 24)).toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so the binding does not depend
            // on day, which dies at the end of this turn.
            sqlite3_bind_text(st, sqlite3_bind_parameter_index(st, ":DAY"), day.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, sqlite3_bind_parameter_index(st, ":HOUR"), i % 24);
            sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":IN"), i * 1000LL);
            sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":OUT"), i * 10LL);
            sqlite3_step(st);
            // A stepped statement must be reset before new values can be bound; without this the
            // binds of the next row would fail.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        // Closing is left out of the time and must come before dir removes the folder.
        state.PauseTiming();
        sqlite3_close(h);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
GUARDED_BENCHMARK(BM_BareCInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
