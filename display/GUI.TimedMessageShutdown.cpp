/*
 * Adds a button to the timed message that marks it as cancelled and closes it. The countdown
 * leaves Cancelled untouched, so the close handler can tell the two endings apart.
 */
#include "display/GUI.TimedMessageShutdown.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>

namespace flowtally {

TfmTimedMessageShutdown::TfmTimedMessageShutdown(QWidget *Owner) : TfmTimedMessage(Owner)
{
    setObjectName(QStringLiteral("fmTimedMessageShutdown"));
    lbInfo->setFixedHeight(117);
    btCancel = new QPushButton(QStringLiteral("Cancel Shutdown"), this);
    btCancel->setObjectName(QStringLiteral("btCancel"));
    BottomArea()->layout()->addWidget(btCancel);
    connect(btCancel, &QPushButton::clicked, this, &TfmTimedMessageShutdown::btCancelClick);
}

TfmTimedMessageShutdown *TfmTimedMessageShutdown::ShowTimedMessage(int Seconds, const QString &Text, TCloseEvent OnClose)
{
    return ShowOf<TfmTimedMessageShutdown>(Seconds, Text, std::move(OnClose));
}

void TfmTimedMessageShutdown::btCancelClick()
{
    // Must come before close(), which runs the close handler before it returns.
    Cancelled = true;
    close();
}

} // namespace flowtally
