/*
 * Shows a message window that counts down, closes itself and then calls a handler once. ShowOf
 * refuses a second open window of the class, otherwise builds one and calls Start, which sets the
 * text and the countdown and starts the timer before showing. The countdown and the user both end
 * in closeEvent, which marks the window closed, stops the timer and calls the virtual FormClose.
 * The window deletes itself after closing, so a pointer to it must not be kept beyond the handler.
 */
#include "display/GUI.TimedMessage.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "engine/General.Lang.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace flowtally {

TfmTimedMessage::TfmTimedMessage(QWidget *Owner)
    : QWidget(Owner, Qt::Window | Qt::WindowStaysOnTopHint | Qt::Dialog)
{
    setObjectName(QStringLiteral("fmTimedMessage"));
    setAttribute(Qt::WA_DeleteOnClose);
    m_caption = QStringLiteral("Flowtally %s");
    setWindowTitle(m_caption);

    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    Layout->setSpacing(10);

    lbInfo = new QLabel(this);
    lbInfo->setObjectName(QStringLiteral("lbInfo"));
    lbInfo->setTextFormat(Qt::PlainText);
    lbInfo->setAlignment(Qt::AlignCenter);
    lbInfo->setWordWrap(true);
    Layout->addWidget(lbInfo, 1);

    lbCountDown = new QLabel(QStringLiteral("..."), this);
    lbCountDown->setObjectName(QStringLiteral("lbCountDown"));
    lbCountDown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Layout->addWidget(lbCountDown);

    m_bottom = new QWidget(this);
    auto *BottomLayout = new QVBoxLayout(m_bottom);
    BottomLayout->setContentsMargins(0, 0, 0, 0);
    Layout->addWidget(m_bottom);

    tmCountdown = new QTimer(this);
    tmCountdown->setObjectName(QStringLiteral("tmCountdown"));
    tmCountdown->setInterval(1000);
    connect(tmCountdown, &QTimer::timeout, this, [this] { RunGuarded([this] { tmCountdownTimer(); }); });

    resize(400, 208);
}

TfmTimedMessage::~TfmTimedMessage() = default;

TfmTimedMessage *TfmTimedMessage::ShowTimedMessage(int Seconds, const QString &Text, TCloseEvent OnClose)
{
    return ShowOf<TfmTimedMessage>(Seconds, Text, std::move(OnClose));
}

bool TfmTimedMessage::IsOpen(const std::function<bool(QWidget *)> &OfClass)
{
    const QWidgetList Windows = QApplication::topLevelWidgets();
    for (QWidget *W : Windows) {
        // A closed window can still be listed until its deferred deletion runs; without the
        // m_closed test it would block the next message.
        auto *Message = qobject_cast<TfmTimedMessage *>(W);
        if (Message && !Message->m_closed && OfClass(W))
            return true;
    }
    return false;
}

void TfmTimedMessage::Start(int Seconds, const QString &Text, TCloseEvent Handler)
{
    // The extra second is taken off by showEvent at once: for 10 seconds this starts at 11, and
    // the label opens with 10.
    Countdown = Seconds + 1;
    SetMessageText(Text);
    OnClose = std::move(Handler);
    if (const QScreen *Screen = QGuiApplication::primaryScreen()) {
        QRect Frame = frameGeometry();
        Frame.moveCenter(Screen->availableGeometry().center());
        move(Frame.topLeft());
    }
    // A modal dialog takes the input of every window but its own, also of
    // one shown later: a message shown over it becomes a window of the
    // dialog, so that it answers (the shutdown warning's Cancel above all).
    if (QWidget *Modal = QApplication::activeModalWidget()) {
        // The native window normally appears only with show(); creating it now gives
        // windowHandle() something to return, so the transient parent is set before the window is
        // seen.
        create();
        if (QWindow *Dialog = Modal->window()->windowHandle())
            windowHandle()->setTransientParent(Dialog);
    }
    // Has to run before show(), because showEvent takes the first tick only when the timer is
    // active; otherwise the label would stay at "..." for a second.
    tmCountdown->start();
    show();
}

void TfmTimedMessage::SetMessageText(const QString &Text)
{
    lbInfo->setText(KeepUnitsTogether(Text));
}

void TfmTimedMessage::UpdateCaption()
{
    // The template is translated with its %s still in place, so a translation can put the word
    // where its grammar needs it.
    QString Caption = Lang().Translate(m_caption);
    Caption.replace(QStringLiteral("%s"), Lang().Translate(QStringLiteral("Notification")));
    setWindowTitle(Caption);
}

void TfmTimedMessage::changeEvent(QEvent *Event)
{
    QWidget::changeEvent(Event);
    if (Event->type() == QEvent::LanguageChange && !m_caption.isEmpty())
        UpdateCaption();
}

void TfmTimedMessage::showEvent(QShowEvent *Event)
{
    QWidget::showEvent(Event);
    RunGuarded([this] {
        UpdateCaption();
        if (tmCountdown->isActive())
            tmCountdownTimer();
    });
}

void TfmTimedMessage::tmCountdownTimer()
{
    if (m_closed)
        return;
    --Countdown;
    lbCountDown->setText(QStringLiteral("%1 %2").arg(Countdown).arg(Lang().Translate(QStringLiteral("s"))));
    if (Countdown <= 0)
        close();
}

void TfmTimedMessage::closeEvent(QCloseEvent *Event)
{
    QWidget::closeEvent(Event);
    if (m_closed)
        return;
    // Set before FormClose runs, so a handler that shows another message of this class is not
    // turned away by the window just closing, and a repeated close event does not call it again.
    m_closed = true;
    tmCountdown->stop();
    RunGuarded([this] { FormClose(); });
}

void TfmTimedMessage::FormClose()
{
    if (OnClose) {
        // Calls a copy, so the function stays alive even if the handler replaces or clears OnClose
        // while it runs.
        const TCloseEvent Handler = OnClose;
        Handler(this);
    }
}

} // namespace flowtally
