#pragma once
// The warning before a scheduled system shutdown; the user can cancel it.
#include "display/GUI.TimedMessage.h"

class QPushButton;

namespace flowtally {

class TfmTimedMessageShutdown : public TfmTimedMessage
{
    Q_OBJECT
public:
    explicit TfmTimedMessageShutdown(QWidget *Owner = nullptr);

    static TfmTimedMessageShutdown *ShowTimedMessage(int Seconds, const QString &Text, TCloseEvent OnClose = {});

    // The user chose "Cancel Shutdown"; closing the window otherwise leaves it false.
    bool Cancelled = false;

    QPushButton *btCancel;

    void btCancelClick();
};

} // namespace flowtally
