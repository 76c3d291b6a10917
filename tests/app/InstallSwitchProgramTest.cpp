// The program's "install" switch failing, run as a user would run it: at a
// terminal its error is written there and the program ends, whatever display
// the environment names; a box is never left waiting where nobody sees it.
#include "Readiness.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
namespace install_switch {

// Runs the real program with "-install" as an ordinary user, once for each mix of terminal and
// display settings, and checks that it writes its error, ends within the time limit and returns 1.
// TTerminal holds a pseudo-terminal pair: the child gets the slave end as its standard error and
// the test reads the master end once the child has ended. A test run as root goes through setpriv
// to give up its rights first.
struct TTerminal
{
    // Stays at -1 if openpty fails; the destructor then closes nothing and the test stops at its
    // check.
    int Master = -1;
    int Slave = -1;
    TTerminal() { openpty(&Master, &Slave, nullptr, nullptr, nullptr); }
    ~TTerminal()
    {
        if (Master >= 0)
            close(Master);
        if (Slave >= 0)
            close(Slave);
    }
    QByteArray ReadAll() const
    {
        QByteArray text;
        // The test itself still holds the slave open, so a blocking read would wait for more once
        // the text is drained. Without blocking, it fails at that point and ends the loop.
        fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = read(Master, buffer, sizeof(buffer))) > 0;)
            text.append(buffer, int(n));
        return text;
    }
};

TEST(InstallSwitchProgram, AFailureAtATerminalIsWrittenThereAndEnds)
{
    // As root the switch would install; as nobody it fails at once, which is
    // the failure looked at here.
    const bool root = geteuid() == 0;
    if (root && !QFile::exists(QStringLiteral("/usr/bin/setpriv")))
        GTEST_SKIP() << "needs setpriv (util-linux) to run the program as an ordinary user";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The folder is made for its owner alone, but under root the program runs as user 65534 and
    // must be able to use it as its home.
    ASSERT_EQ(chmod(QFile::encodeName(home.path()).constData(), 0777), 0);

    const struct
    {
        const char *Name;
        bool AtTerminal;
        const char *Display;  // DISPLAY; empty: none
        const char *Platform; // QT_QPA_PLATFORM; empty: none
    } cases[] = {
        {"at a terminal, a platform that shows nothing", true, "", "offscreen"},
        {"at a terminal, a display that cannot be opened", true, "flowtally-no-display", ""},
        {"at a terminal, a display and a platform that shows nothing", true, "flowtally-no-display", "offscreen"},
        {"without a terminal, a display that cannot be opened", false, "flowtally-no-display", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TTerminal terminal;
        ASSERT_GE(terminal.Master, 0);
        // Starts empty, not as a copy of the test's own environment, so a display of the desktop
        // the test runs on cannot reach the program.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        if (*c.Display)
            env.insert(QStringLiteral("DISPLAY"), QLatin1String(c.Display));
        if (*c.Platform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(c.Platform));
        QProcess program;
        program.setProcessEnvironment(env);
        if (c.AtTerminal) {
            const int slave = terminal.Slave;
            // Runs in the child before the program starts and puts the terminal in place of the
            // error pipe.
            program.setChildProcessModifier([slave] { dup2(slave, STDERR_FILENO); });
        }
        QStringList arguments;
        if (root)
            arguments << QStringLiteral("--reuid=65534") << QStringLiteral("--regid=65534") << QStringLiteral("--clear-groups")
                      << QStringLiteral("--");
        // Under root the list reads setpriv options, "--", program, "-install". Otherwise the
        // program is started directly and mid(1) drops its path, leaving "-install".
        arguments << QStringLiteral(FLOWTALLY_PROGRAM) << QStringLiteral("-install");
        program.start(root ? QStringLiteral("/usr/bin/setpriv") : QStringLiteral(FLOWTALLY_PROGRAM),
                      root ? arguments : arguments.mid(1));
        const bool ended = program.waitForFinished(flowtally::test::kReadyMs);
        if (!ended) {
            // Ended by force and waited for, so the output can still be read and the next case
            // starts without it.
            program.kill();
            program.waitForFinished();
        }
        EXPECT_TRUE(ended) << "the program waits (on a box nobody sees)";
        const QByteArray written = c.AtTerminal ? terminal.ReadAll() : program.readAllStandardError();
        EXPECT_TRUE(written.contains("Installing the tracker needs root: run it with sudo")) << written.toStdString();
        // The exit code means something only after a normal exit, so a crash is told apart here.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << written.toStdString();
        EXPECT_EQ(program.exitCode(), 1) << written.toStdString();
    }
}

} // namespace install_switch
} // namespace
