/*
 * Fills the notification hooks with lambdas that open the timed message windows, and hands them,
 * with the caller's CloseMainForm, to SetNotifyGuiHooks.
 */
#include "display/GUI.NotifyHooks.h"

#include "display/GUI.TimedMessage.h"
#include "display/GUI.TimedMessageShutdown.h"
#include "engine/Core.Notify.h"

namespace flowtally {

void InstallNotifyGuiHooks(std::function<void()> CloseMainForm)
{
    TNotifyGuiHooks Hooks;
    Hooks.ShowTimedMessage = [](int Seconds, const QString &Text) {
        TfmTimedMessage::ShowTimedMessage(Seconds, Text);
    };
    Hooks.ShowShutdownWarning = [](int Seconds, const QString &Text, std::function<void(bool)> OnClose) {
        TfmTimedMessageShutdown::ShowTimedMessage(Seconds, Text, [OnClose](TfmTimedMessage *Sender) {
            // OnClose gets true for a cancelled warning. A sender of another class casts to null
            // and counts as cancelled too.
            const auto *Warning = qobject_cast<TfmTimedMessageShutdown *>(Sender);
            if (OnClose)
                OnClose(!Warning || Warning->Cancelled);
        });
    };
    Hooks.CloseMainForm = std::move(CloseMainForm);
    SetNotifyGuiHooks(std::move(Hooks));
}

} // namespace flowtally
