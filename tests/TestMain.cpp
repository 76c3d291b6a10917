// Test entry point: a QApplication on the offscreen platform (unless the
// environment chose another), so widget tests and plain tests share one main.
#include "TestPrint.h"

#include <QApplication>
#include <gtest/gtest.h>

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

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Per-application tracking in the tests (and in the program they start)
    // never attaches the tracker to the machine: the tests that run it give
    // it a cgroup of their own.
    if (qEnvironmentVariableIsEmpty("FLOWTALLY_TRACKER"))
        qputenv("FLOWTALLY_TRACKER", "/nonexistent/flowtally-tracker");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
