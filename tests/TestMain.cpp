// Test entry point: a home of the process's own, then a QApplication on the
// offscreen platform (unless the environment chose another), so widget tests
// and plain tests share one main.
#include "Readiness.h"
#include "TestHome.h"
#include "TestPrint.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

void PrintTo(const QString &Value, std::ostream *Out)
{
    *Out << ::testing::PrintToString(Value.toStdString());
}

void PrintTo(const QStringList &Value, std::ostream *Out)
{
    *Out << '{';
    for (qsizetype I = 0; I < Value.size(); ++I) {
        *Out << (I ? ", " : " ");
        PrintTo(Value[I], Out);
    }
    *Out << (Value.isEmpty() ? "}" : " }");
}

namespace {

// A modal window that stays open for longer than any test waits for one is
// one that nobody answers: the test fails, naming it, and the window is
// closed, so that the run goes on instead of hanging until ctest's limit.
void WatchForUnansweredWindows(QApplication &App)
{
    constexpr int kUnansweredMs = flowtally::test::kReadyMs + 30000;
    auto *Timer = new QTimer(&App);
    auto Since = std::make_shared<QElapsedTimer>();
    auto Seen = std::make_shared<QPointer<QWidget>>();
    QObject::connect(Timer, &QTimer::timeout, &App, [Since, Seen] {
        QWidget *Modal = QApplication::activeModalWidget();
        if (Modal != Seen->data()) {
            *Seen = Modal;
            Since->start();
            return;
        }
        if (!Modal || Since->elapsed() < kUnansweredMs)
            return;
        const auto *Box = qobject_cast<QMessageBox *>(Modal);
        ADD_FAILURE() << "a modal window nobody answers: " << Modal->metaObject()->className() << " \""
                      << Modal->windowTitle().toStdString() << "\""
                      << (Box ? " saying \"" + Box->text().toStdString() + "\"" : std::string());
        Seen->clear();
        if (auto *Dialog = qobject_cast<QDialog *>(Modal))
            Dialog->reject();
        else
            Modal->close();
    });
    Timer->start(1000);
}

} // namespace

int main(int argc, char **argv)
{
    // Before Qt reads the environment; removed after the application is gone.
    const flowtally::test::TestHome Home(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Per-application tracking in the tests (and in the program they start)
    // never attaches the tracker to the machine: the tests that run it give
    // it a cgroup of their own.
    if (qEnvironmentVariableIsEmpty("FLOWTALLY_TRACKER"))
        qputenv("FLOWTALLY_TRACKER", "/nonexistent/flowtally-tracker");
    int Result = 0;
    {
        QApplication app(argc, argv);
        WatchForUnansweredWindows(app);
        ::testing::InitGoogleTest(&argc, argv);
        Result = RUN_ALL_TESTS();
    }
    return Result;
}
