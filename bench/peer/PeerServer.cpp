// The serving side of peer sync on its own, for bench/peer_flood.py: a
// database in a fresh folder with DAYS days of hours (one adapter, one user),
// served on 127.0.0.1 with the program's limits; announces nowhere. Prints
// "port N" once it listens and runs until its standard input closes.
#include "engine/Core.Database.h"
#include "engine/NetUtil.h"
#include "tools/Core.PeerSync.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace flowtally;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int days = argc > 1 ? std::atoi(argv[1]) : 3650;
    QTemporaryDir dir;
    TFlowtallyDB db(dir.filePath(QStringLiteral("server.db3")));
    const double today = DayTime::today().datePart();
    {
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'E');"
                                  "INSERT INTO USER (ID, NAME) VALUES (1, 'ann')"));
        db.BeginTransaction();
        db.Prepare(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                  "VALUES (1, 1, ?, ?, ?, ?)"));
        for (int i = 0; i < days * 24; ++i) {
            db.BindDate(1, DayTime(today - days + 1 + i / 24));
            db.BindInt(2, i % 24);
            db.BindInt64(3, i * 1000LL);
            db.BindInt64(4, i);
            db.ExecPrepared();
        }
        db.CloseQuery();
        db.Commit();
    }
    TPeerEnvironment env = TPeerEnvironment::Default();
    env.Db = [&db]() -> TFlowtallyDB & { return db; };
    env.IfList = [] { return std::make_unique<TIfList>(); };
    env.ComputerName = [] { return QStringLiteral("bench"); };
    env.BindAddress = QStringLiteral("127.0.0.1");
    env.Port = 0;
    TPeerSync sync(env);
    sync.SetActive(true);
    std::printf("port %u\n", unsigned(sync.Listener()->Socket().LocalPort()));
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    sync.SetActive(false);
    return 0;
}
