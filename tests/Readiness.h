#pragma once
// What every helper process of the tests (a local server, a daemon, an X
// server, the program itself) gets to become ready: on a loaded machine any
// of them may take long to start, so each is waited for by its readiness
// signal for at least a minute, and a helper that runs out says which one it
// was and what its log ended with.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <string>

namespace flowtally::test {

// The budget of a helper's start-up, and of any wait for something a test
// expects to happen (never a reason to fail on a busy machine).
inline constexpr int kReadyMs = 60000;

// Calls Done every IntervalMs (without running an event loop) until it holds
// or Ms have passed; whether it held.
inline bool PollUntil(const std::function<bool()> &Done, int Ms = kReadyMs, int IntervalMs = 20)
{
    QElapsedTimer Timer;
    Timer.start();
    while (!Done()) {
        if (Timer.elapsed() > Ms)
            return false;
        QThread::msleep(IntervalMs);
    }
    return true;
}

// The last Lines lines of a log.
inline QString LogTail(const QString &Log, int Lines = 20)
{
    QStringList All = Log.split(QLatin1Char('\n'));
    while (!All.isEmpty() && All.last().trimmed().isEmpty())
        All.removeLast();
    if (All.size() > Lines)
        All = All.mid(All.size() - Lines);
    return All.join(QLatin1Char('\n'));
}

// "<helper> was not ready within 60 s; its log ends with: ..."
inline std::string NotReady(const QString &Helper, const QString &Log)
{
    const QString Tail = LogTail(Log);
    return QStringLiteral("%1 was not ready within %2 s; its log ends with:\n%3")
        .arg(Helper)
        .arg(kReadyMs / 1000)
        .arg(Tail.isEmpty() ? QStringLiteral("(nothing)") : Tail)
        .toStdString();
}

// The launcher that runs a child test in a mount namespace of its own.
inline QStringList PrivateMountLauncher()
{
    return {QStringLiteral("/usr/bin/unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
            QStringLiteral("private")};
}

// Runs the disabled test Filter of this very test binary (a scenario that
// needs an environment of its own: an X server, GStreamer without plug-ins)
// in a child process with Env, for at most BudgetMs; whether it ran and
// passed, with what it printed in Output. Launcher, when given, starts the
// child (its program and the arguments before the test binary's path: a
// mount namespace of its own, say).
inline bool RunChildTest(const QProcessEnvironment &Env, const QString &Filter, int BudgetMs, QString *Output,
                         const QStringList &Launcher = {})
{
    QProcess Child;
    Child.setProcessEnvironment(Env);
    Child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList Arguments = Launcher.mid(1);
    if (!Launcher.isEmpty())
        Arguments << QCoreApplication::applicationFilePath();
    Arguments << QStringLiteral("--gtest_also_run_disabled_tests") << QStringLiteral("--gtest_filter=") + Filter;
    Child.start(Launcher.isEmpty() ? QCoreApplication::applicationFilePath() : Launcher.first(), Arguments);
    if (!Child.waitForStarted(kReadyMs)) {
        *Output = QStringLiteral("the child scenario did not start");
        return false;
    }
    const bool Ended = Child.waitForFinished(BudgetMs);
    if (!Ended) {
        Child.kill();
        Child.waitForFinished();
    }
    *Output = QString::fromLocal8Bit(Child.readAll());
    if (!Ended)
        Output->prepend(QStringLiteral("the child scenario did not end:\n"));
    return Ended && Child.exitStatus() == QProcess::NormalExit && Child.exitCode() == 0 &&
           Output->contains(QStringLiteral("[  PASSED  ] 1 test."));
}

} // namespace flowtally::test
