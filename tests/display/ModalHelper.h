#pragma once
// Answers a modal window that the code under test is about to open: polls for
// the active modal widget of type T and hands it to Action once. A window that
// never shows up within a minute is a test failure and, if another modal
// window is open then, it is rejected so that the test does not hang.
#include "Readiness.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace flowtally::test {

template <typename T>
void WhenModal(std::function<void(T *)> Action, int TimeoutMs = kReadyMs)
{
    auto *Timer = new QTimer(qApp);
    auto Elapsed = std::make_shared<int>(0);
    QObject::connect(Timer, &QTimer::timeout, Timer, [Timer, Elapsed, Action, TimeoutMs] {
        *Elapsed += 10;
        if (auto *Window = dynamic_cast<T *>(QApplication::activeModalWidget())) {
            Timer->stop();
            Action(Window);
            Timer->deleteLater();
            return;
        }
        if (*Elapsed >= TimeoutMs) {
            Timer->stop();
            Timer->deleteLater();
            ADD_FAILURE() << "expected modal window did not open";
            if (auto *Dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                Dialog->reject();
        }
    });
    Timer->start(10);
}

// Does in a file dialog what a user does: picks the file type at Type (by
// the arrow keys on the type list), types Name into the name field and
// presses Enter.
inline void ChooseInFileDialog(QFileDialog *Dialog, int Type, const QString &Name)
{
    auto *Types = Dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    auto *Edit = Dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(Types && Edit) << "the file dialog is Qt's own";
    Types->setFocus();
    while (Types->currentIndex() > Type)
        QTest::keyClick(Types, Qt::Key_Up);
    while (Types->currentIndex() < Type)
        QTest::keyClick(Types, Qt::Key_Down);
    Edit->setFocus();
    Edit->clear();
    QTest::keyClicks(Edit, Name);
    QTest::keyClick(Edit, Qt::Key_Return);
}

// Accepts a file dialog with Path, a whole path, as a user does who types it
// into the name field and presses OK. The field takes the text whether or not
// it has the focus: selectFile leaves a field that has it as it was, and the
// dialog would then take the name the field held before.
inline void AcceptInFileDialog(QFileDialog *Dialog, const QString &Path)
{
    auto *Edit = Dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(Edit) << "the file dialog is Qt's own";
    Edit->setFocus();
    Edit->setText(Path);
    static_cast<QDialog *>(Dialog)->accept(); // QFileDialog's own accept is protected
}

} // namespace flowtally::test
