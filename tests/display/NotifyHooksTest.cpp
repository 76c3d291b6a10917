// The notification's window actions on the real timed message windows.
#include "display/GUI.NotifyHooks.h"
#include "display/GUI.TimedMessage.h"
#include "display/GUI.TimedMessageShutdown.h"
#include "engine/Core.Notify.h"
#include "engine/Core.Settings.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Drives the notification handler's events and checks the real message windows they bring up. Each
// event reaches a window through the hooks installed in the test; the window is then found by
// scanning Qt's top-level widgets for a visible one of the wanted class. The settings and the GUI
// hooks are shared by the whole program, so the test resets both at its end.
template <class T>
T *OpenWindow()
{
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *M = qobject_cast<T *>(W); M && M->isVisible())
            return M;
    return nullptr;
}

void CloseAllMessages()
{
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *M = qobject_cast<TfmTimedMessage *>(W))
            M->close();
    // Deletions posted by a closing window wait for an event loop, which the test does not run, so
    // they are flushed by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(NotifyHooks, MessagesAndTheShutdownWarningUseTheTimedMessages)
{
    FreeSettings();
    QStringList Calls;
    TNotifySources Sources = DefaultNotifySources();
    // Stands in for the logind call: the request is recorded and reported as successful, and the
    // machine is not restarted.
    Sources.CallLogind = [&](const QString &Method) {
        Calls << Method;
        return true;
    };
    TNotifyHandler Handler(Sources);
    HookNotifyEvents(Handler);
    int Closed = 0;
    InstallNotifyGuiHooks([&] { ++Closed; });

    Settings().NotifyMessage = QStringLiteral("Look");
    Handler.OnShowMessage(&Handler);
    auto *Message = OpenWindow<TfmTimedMessage>();
    ASSERT_NE(Message, nullptr);
    EXPECT_EQ(Message->lbInfo->text(), Handler.MessageText());
    EXPECT_EQ(Message->lbCountDown->text(), QStringLiteral("60 s"));
    CloseAllMessages();
    Handler.OnEmailError(&Handler, QStringLiteral("refused"));
    ASSERT_NE(OpenWindow<TfmTimedMessage>(), nullptr);
    EXPECT_EQ(OpenWindow<TfmTimedMessage>()->lbInfo->text(), QStringLiteral("Email sending failed\r\n\r\nrefused"));
    CloseAllMessages();

    // Cancelled: nothing happens; closed otherwise: restart and the program ends.
    Settings().NotifyShutdown = 3;
    Handler.OnShutdown(&Handler);
    auto *Warning = OpenWindow<TfmTimedMessageShutdown>();
    ASSERT_NE(Warning, nullptr);
    Warning->btCancel->click();
    EXPECT_TRUE(Calls.isEmpty());
    CloseAllMessages();
    Handler.OnShutdown(&Handler);
    Warning = OpenWindow<TfmTimedMessageShutdown>();
    ASSERT_NE(Warning, nullptr);
    Warning->close();
    // Setting 3 asks for "Reboot". The single entry also shows that the cancelled warning added
    // nothing.
    EXPECT_EQ(Calls, QStringList({"Reboot"}));
    EXPECT_EQ(Closed, 1);

    CloseAllMessages();
    // The installed lambda refers to the local Closed, so it must be gone before the test returns.
    SetNotifyGuiHooks({});
    FreeSettings();
}
