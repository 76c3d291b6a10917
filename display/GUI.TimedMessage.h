#pragma once
// A small always-on-top message with a countdown that closes itself when the
// countdown ends. One window of a class at a time: a message shown while a
// window of its class (or of a class derived from it) is open is dropped.
// A message that comes while a modal dialog is open shows at once and
// answers the user all the same.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;

namespace flowtally {

class TfmTimedMessage : public QWidget
{
    Q_OBJECT
public:
    // Called once the window has closed (by the countdown or by the user).
    using TCloseEvent = std::function<void(TfmTimedMessage *Sender)>;

    explicit TfmTimedMessage(QWidget *Owner = nullptr);
    ~TfmTimedMessage() override;

    // Shows a plain message for Seconds; null when one is open already.
    static TfmTimedMessage *ShowTimedMessage(int Seconds, const QString &Text, TCloseEvent OnClose = {});

    void SetMessageText(const QString &Text);

    // Seconds left plus one before the first tick.
    int Countdown = 0;
    TCloseEvent OnClose;

    QLabel *lbInfo;
    QLabel *lbCountDown;
    QTimer *tmCountdown;

    // One second of the countdown; closes the window at 0.
    void tmCountdownTimer();

protected:
    // Creates and shows a window of class T unless one of T (or derived from
    // it) is open.
    template <class T>
    static T *ShowOf(int Seconds, const QString &Text, TCloseEvent OnClose)
    {
        if (IsOpen([](QWidget *W) { return dynamic_cast<T *>(W) != nullptr; }))
            return nullptr;
        auto *Form = new T();
        Form->Start(Seconds, Text, std::move(OnClose));
        return Form;
    }
    static bool IsOpen(const std::function<bool(QWidget *)> &OfClass);
    void Start(int Seconds, const QString &Text, TCloseEvent OnClose);

    void showEvent(QShowEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;
    // A language switch: the caption is formatted here.
    void changeEvent(QEvent *Event) override;
    virtual void FormClose();

    // Where subclasses put their controls below the countdown.
    QWidget *BottomArea() const { return m_bottom; }

private:
    void UpdateCaption();
    QString m_caption;
    QWidget *m_bottom;
    bool m_closed = false;
};

} // namespace flowtally
