// The program itself, started offscreen in a private network namespace whose
// veth link carries a download from a second namespace: damaged settings and
// a garbage file of the previous version never keep it from recording, a
// stop while its database cannot be written ends it without a box, and a
// stop while its speed test waits on the network ends it at once.
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/FakeSecretStore.h"
#include "engine/NetNamespace.h"
#include "engine/SilentServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

using namespace flowtally;
using flowtally::testing::NetNamespace;

namespace {

// Polls Condition every 100 ms (events delivered) until it holds or the
// budget ends.
bool WaitUntil(const std::function<bool()> &Condition, int BudgetMs)
{
    QDeadlineTimer Deadline(BudgetMs);
    while (!Condition()) {
        if (Deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(100);
    }
    return true;
}

// The first column of the first row, read from the running program's
// database; empty when it cannot be read (yet).
QString Query(const QString &File, const char *Sql)
{
    sqlite3 *Db = nullptr;
    QString Result;
    if (sqlite3_open_v2(QFile::encodeName(File).constData(), &Db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(Db, 10000);
        sqlite3_stmt *Statement = nullptr;
        if (sqlite3_prepare_v2(Db, Sql, -1, &Statement, nullptr) == SQLITE_OK && sqlite3_step(Statement) == SQLITE_ROW) {
            const auto *Text = sqlite3_column_text(Statement, 0);
            Result = Text ? QString::fromUtf8(reinterpret_cast<const char *>(Text)) : QStringLiteral("NULL");
        }
        sqlite3_finalize(Statement);
    }
    sqlite3_close(Db);
    return Result;
}

bool RunTool(const QString &Program, const QStringList &Args)
{
    QProcess P;
    P.start(Program, Args);
    return P.waitForFinished(60000) && P.exitStatus() == QProcess::NormalExit && P.exitCode() == 0;
}

// Two namespaces joined by a veth pair: "wan0" (10.61.N.1, default route to
// the far end) where the program runs, "far0" (10.61.N.2) that serves.
struct TLink
{
    NetNamespace Near;
    NetNamespace Far;
    QByteArray FarAddress;

    explicit TLink(int N) : FarAddress(QStringLiteral("10.61.%1.2").arg(N).toLatin1()) {}

    bool Make(int N)
    {
        const std::string Net = "10.61." + std::to_string(N) + ".";
        if (!(Near.Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "far0", "netns",
                         std::to_string(Far.Tid())}) &&
              Near.Exec({"ip", "addr", "add", Net + "1/24", "dev", "wan0"}) &&
              Far.Exec({"ip", "addr", "add", Net + "2/24", "dev", "far0"}) &&
              Near.Exec({"ip", "link", "set", "wan0", "up"}) && Far.Exec({"ip", "link", "set", "far0", "up"})))
            return false;
        // The first run enables the adapters that have a gateway.
        return WaitUntil([&] { return Near.Exec({"ip", "route", "replace", "default", "via", Net + "2"}); }, 60000);
    }
};

// A download over the link: the far end sends 64 KB every 100 ms, the near
// end reads and drops it, until the object ends.
class TDownload
{
public:
    explicit TDownload(TLink &Link)
    {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        inet_pton(AF_INET, Link.FarAddress.constData(), &Address.sin_addr);
        int Listener = -1;
        Link.Far.Run([&] {
            Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            socklen_t Size = sizeof(Address);
            if (::bind(Listener, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 ||
                ::listen(Listener, 1) != 0 ||
                ::getsockname(Listener, reinterpret_cast<sockaddr *>(&Address), &Size) != 0) {
                ::close(Listener);
                Listener = -1;
            }
        });
        int Client = -1;
        Link.Near.Run([&] { Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        if (Listener < 0 || Client < 0) {
            ::close(Client);
            return;
        }
        m_server = std::thread([this, Listener] {
            int Peer = -1;
            const QByteArray Chunk(64 * 1024, 'd');
            while (!m_stop) {
                pollfd P{Peer < 0 ? Listener : Peer, short(Peer < 0 ? POLLIN : POLLOUT), 0};
                if (::poll(&P, 1, 100) <= 0)
                    continue;
                if (Peer < 0) {
                    Peer = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                    continue;
                }
                if (::send(Peer, Chunk.constData(), size_t(Chunk.size()), MSG_NOSIGNAL) < 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(Peer);
            ::close(Listener);
        });
        m_client = std::thread([this, Client, Address] {
            if (::connect(Client, reinterpret_cast<const sockaddr *>(&Address), sizeof(Address)) == 0) {
                char Buffer[65536];
                while (!m_stop) {
                    pollfd P{Client, POLLIN, 0};
                    if (::poll(&P, 1, 100) <= 0)
                        continue;
                    const ssize_t N = ::recv(Client, Buffer, sizeof(Buffer), 0);
                    if (N <= 0)
                        break;
                    m_received += uint64_t(N);
                }
            }
            ::close(Client);
        });
    }
    ~TDownload()
    {
        m_stop = true;
        if (m_server.joinable())
            m_server.join();
        if (m_client.joinable())
            m_client.join();
    }
    uint64_t Received() const { return m_received; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_received{0};
    std::thread m_server;
    std::thread m_client;
};

// A home of its own for one run of the program: data, configuration, state
// and runtime folders, and an empty working folder.
struct THome
{
    QTemporaryDir Dir;
    QString Path(const QString &Rel) const { return Dir.filePath(Rel); }
    QString DataFolder() const { return Path(QStringLiteral("data/Orvane/Flowtally")); }
    QString DatabaseFile() const { return DataFolder() + QStringLiteral("/Flowtally.db3"); }
    QString KeptMessages() const { return Path(QStringLiteral("state/Orvane/Flowtally/startup-messages.txt")); }

    THome()
    {
        for (const char *Folder : {"data/Orvane/Flowtally", "config", "state", "run", "work"})
            QDir().mkpath(Path(QLatin1String(Folder)));
        QFile::setPermissions(Path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The program in Link's near namespace with a private /run/lock (so that
    // each copy is the primary one and records), as the unprivileged user
    // "nobody" when asked, with the name servers of ResolvConf when given.
    void Start(QProcess &Program, const NetNamespace &Near, bool AsNobody, const QString &ResolvConf = QString(),
               const std::map<QString, QString> &Extra = {}) const
    {
        QProcessEnvironment Env;
        Env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        Env.insert(QStringLiteral("HOME"), Dir.path());
        Env.insert(QStringLiteral("XDG_DATA_HOME"), Path(QStringLiteral("data")));
        Env.insert(QStringLiteral("XDG_CONFIG_HOME"), Path(QStringLiteral("config")));
        Env.insert(QStringLiteral("XDG_STATE_HOME"), Path(QStringLiteral("state")));
        Env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path(QStringLiteral("run")));
        Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!ResolvConf.isEmpty())
            Env.insert(QStringLiteral("RESOLV"), ResolvConf);
        for (const auto &[Name, Value] : Extra)
            Env.insert(Name, Value);
        Program.setProcessEnvironment(Env);
        Program.setWorkingDirectory(Path(QStringLiteral("work")));
        QStringList Args = {QStringLiteral("--net=/proc/%1/ns/net").arg(Near.Tid()),
                            QStringLiteral("--"),
                            QStringLiteral("unshare"),
                            QStringLiteral("--mount"),
                            QStringLiteral("--propagation"),
                            QStringLiteral("private"),
                            QStringLiteral("--"),
                            QStringLiteral("sh"),
                            QStringLiteral("-c"),
                            QStringLiteral("mount -t tmpfs -o mode=1777 tmpfs /run/lock && "
                                           "{ [ -z \"$RESOLV\" ] || mount --bind \"$RESOLV\" /etc/resolv.conf; } && "
                                           "exec \"$@\""),
                            QStringLiteral("sh")};
        if (AsNobody)
            Args << QStringLiteral("setpriv") << QStringLiteral("--reuid=65534") << QStringLiteral("--regid=65534")
                 << QStringLiteral("--clear-groups") << QStringLiteral("--");
        Args << QStringLiteral(FLOWTALLY_PROGRAM);
        Program.start(QStringLiteral("nsenter"), Args);
    }
};

QString Unavailable()
{
    QString Why = NetNamespace::Unavailable();
    if (Why.isEmpty() && !QFileInfo(QStringLiteral("/run/lock")).isDir())
        Why = QStringLiteral("no /run/lock to mount a private one over");
    return Why;
}

// Stops the program with SIGTERM; true when it ended within the budget.
bool Stop(QProcess &Program)
{
    if (Program.state() == QProcess::NotRunning)
        return true;
    Program.terminate();
    if (Program.waitForFinished(90000))
        return true;
    Program.kill();
    Program.waitForFinished(10000);
    return false;
}

// The libraries that only some features use (transfers, e-mail, SNMP,
// password hashing, sounds) are opened at their first use: a program that
// has started and counts has none of them loaded.
TEST(StartupProgram, LibrariesOfFeaturesNotUsedAreNotLoaded)
{
    const QString Why = Unavailable();
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a private network namespace and mount namespace: " << Why.toStdString();
    TLink Link(9);
    ASSERT_TRUE(Link.Make(9));
    THome Home;
    QProcess Program;
    Home.Start(Program, Link.Near, false);
    ASSERT_TRUE(Program.waitForStarted(60000));
    // Started in full: the adapter it counts is stored.
    const auto Counting = [&] {
        return Program.state() != QProcess::Running
            || Query(Home.DatabaseFile(), "SELECT COUNT(*) FROM ADAPTER WHERE KIND = 0").toInt() > 0;
    };
    ASSERT_TRUE(WaitUntil(Counting, test::kReadyMs));
    ASSERT_EQ(Program.state(), QProcess::Running) << Program.readAllStandardError().toStdString();
    // The launchers exec one another: the process is the program by now.
    const QString Proc = QStringLiteral("/proc/%1/").arg(Program.processId());
    ASSERT_TRUE(QFileInfo(Proc + QStringLiteral("exe")).symLinkTarget().endsWith(QStringLiteral("/flowtally")));
    QFile Maps(Proc + QStringLiteral("maps"));
    ASSERT_TRUE(Maps.open(QIODevice::ReadOnly));
    const QString Mapped = QString::fromLocal8Bit(Maps.readAll());
    ASSERT_TRUE(Mapped.contains(QStringLiteral("libQt6Core.so")));
    for (const char *Library : {"libcurl.so", "libssl.so", "libcrypto.so", "libnetsnmp.so", "libQt6Multimedia.so",
                                "libpulse.so", "libgnutls.so", "flowtally-sound.so"})
        EXPECT_FALSE(Mapped.contains(QLatin1Char('/') + QLatin1String(Library))) << Library << " is loaded";
    EXPECT_TRUE(Stop(Program));
}

// Every CONFIG value replaced from outside (but the network selection and
// the custom ranges, whose own rules stop the counting), and a first run
// beside a garbage file of the previous version: the program starts, tells
// once what it could not use (the old file it could not take over), records
// the download within its first minutes and ends normally. Every value is read as stored: the graph data file, a relative
// path, is written in the working folder, and nothing else lands there.
TEST(StartupProgram, DamagedSettingsAndOldDataNeverStopTheRecording)
{
    const QString Why = Unavailable();
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a private network namespace and mount namespace: " << Why.toStdString();
    const struct
    {
        const char *Name;
        const char *Value; // every CONFIG value; null: no database yet
        const char *Told;  // on stderr exactly once; null: no error at all
        const char *Log;   // the graph data file in the working folder
    } Cases[] = {
        {"every value x", "'x'", nullptr, "x"},
        {"every value -1", "-1", nullptr, "-1"},
        {"every value a date of zeros", "'0000-00-00 00:00:00'", nullptr, "0000-00-00 00:00:00"},
        {"a garbage file of the previous version", nullptr, "could not be taken over: ", nullptr},
    };
    constexpr int N = int(std::size(Cases));
    std::unique_ptr<TLink> Links[N];
    std::unique_ptr<THome> Homes[N];
    std::unique_ptr<QProcess> Programs[N];
    std::unique_ptr<TDownload> Downloads[N];
    QElapsedTimer Started[N];
    for (int I = 0; I < N; ++I) {
        SCOPED_TRACE(Cases[I].Name);
        Links[I] = std::make_unique<TLink>(I + 1);
        ASSERT_TRUE(Links[I]->Make(I + 1));
        Homes[I] = std::make_unique<THome>();
        const THome &Home = *Homes[I];
        if (Cases[I].Value) {
            // A database whose every key was stored, then damaged.
            std::map<QString, QString> Secrets;
            SetSecretStore(std::make_unique<test::FakeSecretStore>(true, &Secrets));
            SetDatabaseFileName(Home.DatabaseFile());
            {
                TSettings Stored;
                Stored.Load();
                Stored.Save();
                DBLocker Lock(Database());
                // Any value but 0 in NetSelection chooses counting by network,
                // which records only the networks chosen (none here), and
                // custom ranges that do not parse stop monitoring in that run.
                Database().ExecSQL(QStringLiteral("UPDATE CONFIG SET PARAM_VALUE = ") + QLatin1String(Cases[I].Value) +
                                   QStringLiteral(" WHERE PARAM_NAME NOT IN ('NetSelection', 'CustomRanges')"));
            }
            FreeDatabase();
            SetDatabaseFileName(QString());
            SetSecretStore(nullptr);
        } else {
            QFile Old(Home.DataFolder() + QStringLiteral("/Flowtally.DB"));
            ASSERT_TRUE(Old.open(QIODevice::WriteOnly));
            Old.write(QByteArray(8192, 'g'));
        }
        Programs[I] = std::make_unique<QProcess>();
        Home.Start(*Programs[I], Links[I]->Near, false);
        ASSERT_TRUE(Programs[I]->waitForStarted(60000));
        Started[I].start();
        Downloads[I] = std::make_unique<TDownload>(*Links[I]);
    }

    const char *Recorded = "SELECT COALESCE(SUM(DATA_IN), 0) FROM USAGE";
    auto AllRecorded = [&] {
        for (int I = 0; I < N; ++I)
            if (Programs[I]->state() == QProcess::Running && Query(Homes[I]->DatabaseFile(), Recorded).toLongLong() <= 0)
                return false;
        return true;
    };
    WaitUntil(AllRecorded, 240000);
    // Alive after 70 s.
    WaitUntil([&] { return Started[N - 1].elapsed() > 70000; }, 120000);

    for (int I = 0; I < N; ++I) {
        SCOPED_TRACE(Cases[I].Name);
        QProcess &Program = *Programs[I];
        const bool Alive = Program.state() == QProcess::Running;
        EXPECT_TRUE(Alive) << "ended with " << Program.exitCode();
        EXPECT_GT(Downloads[I]->Received(), 0u);
        EXPECT_GT(Query(Homes[I]->DatabaseFile(), Recorded).toLongLong(), 0);
        Downloads[I].reset();
        EXPECT_TRUE(Stop(Program));
        EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(Program.exitCode(), 0);
        const QString Said = QString::fromLocal8Bit(Program.readAllStandardError());
        if (Cases[I].Told)
            EXPECT_EQ(Said.count(QLatin1String(Cases[I].Told)), 1) << Said.toStdString();
        else
            EXPECT_FALSE(Said.contains(QLatin1String("Erroneus string"))) << Said.toStdString();
        const QDir Work(Homes[I]->Path(QStringLiteral("work")));
        EXPECT_EQ(Work.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  Cases[I].Log ? QStringList{QString::fromLatin1(Cases[I].Log)} : QStringList());
        if (Cases[I].Log) {
            EXPECT_GT(QFileInfo(Work.filePath(QString::fromLatin1(Cases[I].Log))).size(), 0);
        }
        // The values stay as they were stored.
        std::map<QString, QString> Secrets;
        SetSecretStore(std::make_unique<test::FakeSecretStore>(true, &Secrets));
        SetDatabaseFileName(Homes[I]->DatabaseFile());
        TSettings Next;
        Next.Load();
        if (Cases[I].Log) {
            EXPECT_EQ(Next.Hidden->GraphDataFile, QString::fromLatin1(Cases[I].Log));
        }
        FreeDatabase();
        SetDatabaseFileName(QString());
        SetSecretStore(nullptr);
    }
}

// A stop (SIGTERM) while the database cannot be written: the final save
// fails, its error, with how much usage it could not keep, goes to stderr
// and to the next start's message, and the program ends rather than wait on
// a box nobody can see.
TEST(StartupProgram, StopWhileTheDatabaseIsReadOnlyEndsAndTellsTheNextStart)
{
    const QString Why = Unavailable();
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a private network namespace and mount namespace: " << Why.toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "needs setpriv to run the program as a user that read-only files hold back";
    TLink Link(40);
    ASSERT_TRUE(Link.Make(40));
    THome Home;
    // A line kept by an earlier run: the start-up message that shows it says
    // that monitoring has begun.
    const QString Earlier = QStringLiteral("an earlier run could not save");
    QDir().mkpath(QFileInfo(Home.KeptMessages()).path());
    QFile Seed(Home.KeptMessages());
    ASSERT_TRUE(Seed.open(QIODevice::WriteOnly));
    Seed.write(Earlier.toUtf8() + '\n');
    Seed.close();
    ASSERT_TRUE(RunTool(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), Home.Dir.path()}));

    QProcess Program;
    Home.Start(Program, Link.Near, true);
    ASSERT_TRUE(Program.waitForStarted(60000));
    QString Started;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Started += QString::fromLocal8Bit(Program.readAllStandardError());
            return Started.contains(QStringLiteral("Flowtally: ") + Earlier);
        },
        120000))
        << Started.toStdString();
    EXPECT_FALSE(QFile::exists(Home.KeptMessages()));
    ASSERT_GT(Query(Home.DatabaseFile(), "SELECT COUNT(*) FROM ADAPTER").toInt(), 0);
    // Something to save: counted traffic, and a later time seen on the
    // adapter (a save that would change nothing writes nothing).
    TDownload Download(Link);
    QElapsedTimer Counting;
    Counting.start();
    ASSERT_TRUE(WaitUntil([&] { return Download.Received() > 0 && Counting.elapsed() > 2500; }, 120000));
    QFile::setPermissions(Home.DatabaseFile(), QFile::ReadOwner);
    QFile::setPermissions(Home.DataFolder(), QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(Program.state(), QProcess::Running) << Program.exitCode();
    EXPECT_TRUE(Stop(Program)) << "still running after SIGTERM";
    EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(Program.exitCode() == 0 || Program.exitCode() == 1) << Program.exitCode();
    const QString Said = Started + QString::fromLocal8Bit(Program.readAllStandardError());
    QFile Kept(Home.KeptMessages());
    ASSERT_TRUE(Kept.open(QIODevice::ReadOnly)) << "exit " << Program.exitCode() << ": " << Said.toStdString();
    const QString KeptLine = QString::fromUtf8(Kept.readAll()).section(QLatin1Char('\n'), 0, 0);
    Kept.close();
    ASSERT_FALSE(KeptLine.isEmpty());
    EXPECT_TRUE(Said.contains(QStringLiteral("Flowtally: ") + KeptLine)) << Said.toStdString();
    // It says how much was measured and not saved, not the engine's error
    // alone.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^The usage measured since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                  "\\(.+ received, .+ sent\\) could not be saved: "))
                    .match(KeptLine)
                    .hasMatch())
        << KeptLine.toStdString();

    // The next start tells it in its one message, once.
    QFile::setPermissions(Home.DataFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(Home.DatabaseFile(), QFile::ReadOwner | QFile::WriteOwner);
    QProcess Next;
    Home.Start(Next, Link.Near, true);
    ASSERT_TRUE(Next.waitForStarted(60000));
    QString NextSaid;
    EXPECT_TRUE(WaitUntil(
        [&] {
            NextSaid += QString::fromLocal8Bit(Next.readAllStandardError());
            return NextSaid.contains(KeptLine);
        },
        120000))
        << NextSaid.toStdString();
    EXPECT_FALSE(QFile::exists(Home.KeptMessages()));
    EXPECT_TRUE(Stop(Next));
    EXPECT_EQ(Next.exitCode(), 0);
}

// A stop (SIGTERM) while the automatic speed test cannot even look up its
// service: the name server takes every question and answers none, so the
// system's lookup would wait for minutes (and libcurl's own time-out would
// still wait for it). The program ends at once all the same, and what it
// counted since its last save is saved.
TEST(StartupProgram, StopWhileTheSpeedTestWaitsOnTheNetworkEndsAtOnceAndSaves)
{
    const QString Why = Unavailable();
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a private network namespace and mount namespace: " << Why.toStdString();
    TLink Link(41);
    ASSERT_TRUE(Link.Make(41));
    std::unique_ptr<flowtally::test::SilentServer> NameServer;
    Link.Far.Run([&] {
        NameServer = std::make_unique<flowtally::test::SilentServer>(false, ntohl(inet_addr(Link.FarAddress.constData())), 53);
    });
    ASSERT_EQ(NameServer->Port(), 53);
    THome Home;
    const QString ResolvConf = Home.Path(QStringLiteral("resolv.conf"));
    {
        QFile File(ResolvConf);
        ASSERT_TRUE(File.open(QIODevice::WriteOnly));
        File.write("nameserver " + Link.FarAddress + "\noptions timeout:30 attempts:5\n");
    }
    {
        // The automatic speed test on: it starts in the program's first second.
        std::map<QString, QString> Secrets;
        SetSecretStore(std::make_unique<test::FakeSecretStore>(true, &Secrets));
        SetDatabaseFileName(Home.DatabaseFile());
        {
            TSettings Stored;
            Stored.Load();
            Stored.EnableAutoSpeedTest = true;
            Stored.AutoSpeedTestMinutes = 60;
            Stored.Save();
        }
        FreeDatabase();
        SetDatabaseFileName(QString());
        SetSecretStore(nullptr);
    }

    QProcess Program;
    Home.Start(Program, Link.Near, false, ResolvConf);
    ASSERT_TRUE(Program.waitForStarted(60000));
    ASSERT_TRUE(NameServer->WaitArrived()) << "the speed test never asked for its service's address: "
                                           << Program.readAllStandardError().toStdString();
    // Something to save: the download counted for a few seconds.
    TDownload Download(Link);
    QElapsedTimer Counting;
    Counting.start();
    ASSERT_TRUE(WaitUntil([&] { return Download.Received() > 0 && Counting.elapsed() > 2500; }, 120000));
    const char *Recorded = "SELECT COALESCE(SUM(DATA_IN), 0) FROM USAGE";
    const qlonglong Before = Query(Home.DatabaseFile(), Recorded).toLongLong();
    ASSERT_EQ(Program.state(), QProcess::Running) << Program.exitCode();

    QElapsedTimer Stopping;
    Stopping.start();
    Program.terminate();
    const bool Ended = Program.waitForFinished(flowtally::test::kReadyMs);
    // For the log; the budget above is the test's only measure.
    std::printf("the program ended %lld ms after SIGTERM\n", Stopping.elapsed());
    if (!Ended) {
        Program.kill();
        Program.waitForFinished(10000);
    }
    ASSERT_TRUE(Ended) << "still waiting on the network a minute after SIGTERM";
    EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Program.exitCode(), 0) << Program.readAllStandardError().toStdString();
    EXPECT_GT(Query(Home.DatabaseFile(), Recorded).toLongLong(), Before) << "the final save did not happen";
    Link.Far.Run([&] { NameServer.reset(); });
}

// Whether Signal is pending for the process (not yet handled, nor fatal yet).
bool SignalPending(qint64 Pid, int Signal)
{
    QFile Status(QStringLiteral("/proc/%1/status").arg(Pid));
    if (!Status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &Line : Status.readAll().split('\n'))
        if (Line.startsWith("ShdPnd:") || Line.startsWith("SigPnd:"))
            if (Line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (Signal - 1)))
                return true;
    return false;
}

// SIGTERM in the first moments of a start, while the program still waits
// for its display to answer (before its application object exists): it is
// noted, the start goes on without that display, and the program ends by
// its own clean exit, not by the signal's default action.
TEST(StartupProgram, SigtermWhileStartingEndsByTheProgramsOwnExit)
{
    const QString Why = Unavailable();
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a private network namespace and mount namespace: " << Why.toStdString();
    NetNamespace Near;
    // A display in the program's namespace that takes the connection and
    // never answers.
    int Listener = -1;
    int Display = -1;
    Near.Run([&] {
        for (int N = 100; N < 200 && Listener < 0; ++N) {
            Listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un Address{};
            Address.sun_family = AF_UNIX;
            const QByteArray Name = "/tmp/.X11-unix/X" + QByteArray::number(N);
            std::memcpy(Address.sun_path + 1, Name.constData(), size_t(Name.size()));
            const socklen_t Size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(Name.size()));
            if (::bind(Listener, reinterpret_cast<sockaddr *>(&Address), Size) == 0 && ::listen(Listener, 1) == 0) {
                Display = N;
            } else {
                ::close(Listener);
                Listener = -1;
            }
        }
    });
    ASSERT_GE(Listener, 0) << "no free display number";
    THome Home;
    QProcess Program;
    Home.Start(Program, Near, false, QString(),
               {{QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(Display)},
                {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb;offscreen")},
                {QStringLiteral("FLOWTALLY_TRACKER"), QStringLiteral("/nonexistent/flowtally-tracker")}});
    ASSERT_TRUE(Program.waitForStarted(60000));
    pollfd P{Listener, POLLIN, 0};
    ASSERT_EQ(::poll(&P, 1, flowtally::test::kReadyMs), 1) << "the program never asked for its display";
    const int Connection = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(Connection, 0);
    ASSERT_EQ(Program.state(), QProcess::Running);
    ASSERT_EQ(::kill(pid_t(Program.processId()), SIGTERM), 0);
    // The signal is handled (or has ended the program) before the display
    // goes away.
    EXPECT_TRUE(WaitUntil(
        [&] { return Program.state() != QProcess::Running || !SignalPending(Program.processId(), SIGTERM); },
        flowtally::test::kReadyMs));
    ::close(Connection);
    ::close(Listener);
    // Ended by the signal's default action, it may be gone already.
    const bool Ended =
        Program.state() == QProcess::NotRunning || Program.waitForFinished(flowtally::test::kReadyMs);
    if (!Ended) {
        Program.kill();
        Program.waitForFinished(10000);
    }
    ASSERT_TRUE(Ended) << "still running a minute after SIGTERM";
    EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Program.exitCode(), 0) << Program.readAllStandardError().toStdString();
}

} // namespace

