// The program itself, started on a database it cannot start from: after the
// error box it must end (with a failure status) rather than linger with no
// tray icon, recording nothing and out of the user's reach.
#include "display/X11Session.h"
#include "engine/Core.Database.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

// Writes the program's database under DataHome with one broken statement.
void PrepareDatabase(const QString &DataHome, const QString &Sql)
{
    FreeDatabase();
    SetDatabaseFileName(DataHome + QStringLiteral("/Orvane/Flowtally/Flowtally.db3"));
    {
        DBLocker Lock(Database());
        Database().ExecSQL(Sql);
    }
    FreeDatabase();
    SetDatabaseFileName(QString());
}

// Runs xdotool on the session's display; its first output line.
QString Xdotool(const X11Session &Session, const QStringList &Args)
{
    QProcess Tool;
    Tool.setProcessEnvironment(Session.Environment());
    Tool.start(QStringLiteral("xdotool"), Args);
    Tool.waitForFinished(test::kReadyMs);
    return QString::fromLatin1(Tool.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
}

TEST(StartupFailureX11, ProgramEndsWithAFailureAfterTheErrorBox)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb", "openbox", "xdotool"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " to answer the program's error box";
    const struct
    {
        const char *Name;
        const char *Sql;
    } Cases[] = {
        // (A router row that cannot be read no longer stops the start: it
        // is turned off and named in the start-up message.)
        // Loading the adapters meets a table it cannot read.
        {"database error", "DROP TABLE ADAPTER; CREATE TABLE ADAPTER (X INTEGER)"},
    };
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        QTemporaryDir Home;
        ASSERT_TRUE(Home.isValid());
        QDir().mkpath(Home.filePath(QStringLiteral("run")));
        QFile::setPermissions(Home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        PrepareDatabase(Home.filePath(QStringLiteral("data")), QString::fromUtf8(C.Sql));

        QProcessEnvironment Env = Session.Environment();
        Env.insert(QStringLiteral("XDG_DATA_HOME"), Home.filePath(QStringLiteral("data")));
        Env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home.filePath(QStringLiteral("config")));
        Env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Home.filePath(QStringLiteral("run")));
        Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess Program;
        Program.setProcessEnvironment(Env);
        Program.setProcessChannelMode(QProcess::MergedChannels);
        Program.start(QStringLiteral(FLOWTALLY_PROGRAM), {});
        ASSERT_TRUE(Program.waitForStarted(test::kReadyMs)) << "the program did not start";

        QString Box;
        ASSERT_TRUE(X11Session::WaitFor([&] { return !(Box = Xdotool(Session, {"search", "--onlyvisible", "--name", "^Flowtally$"})).isEmpty(); }))
            << "no error box; the program said: " << Program.readAll().toStdString();
        Xdotool(Session, {"windowactivate", "--sync", Box, "key", "Return"});

        const bool Ended = Program.waitForFinished(test::kReadyMs);
        if (!Ended) {
            Program.kill();
            Program.waitForFinished(5000);
        }
        EXPECT_TRUE(Ended) << "still running after its error box";
        EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(Program.exitCode(), 0);
    }
}

} // namespace
