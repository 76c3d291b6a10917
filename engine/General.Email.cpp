#include "engine/General.Email.h"

#include "engine/General.Lang.h"

#include <QCoreApplication>
#include <QThread>

namespace flowtally {

namespace {

qint32 portFromText(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok && port >= 0 && port <= 65535 ? port : 0;
}

} // namespace

void TEmailSettings::SetHost(const QString &text)
{
    // "[addr]" or "[addr]:port": the colons of an IPv6 address are not a port.
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close > 0) {
            const QString rest = text.mid(close + 1);
            if (rest.isEmpty() || rest.startsWith(QLatin1Char(':'))) {
                Host = text.mid(1, close - 1);
                if (!rest.isEmpty())
                    Port = portFromText(rest.mid(1));
                return;
            }
        }
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        Host = text;
        return;
    }
    Host = text.left(colon);
    Port = portFromText(text.mid(colon + 1));
}

bool TEmailSender::Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error)
{
    Error.clear();
    const int hour = (Clock ? Clock() : DayTime::now()).time().hour();
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        if (hour != CurrentHour) {
            CurrentHour = hour;
            SentCount = 0;
        }
        if (MaxPerHour > 0 && SentCount >= MaxPerHour) {
            Error = Lang().Translate(QStringLiteral("Too many emails sent per hour (%d max)"))
                        .replace(QStringLiteral("%d"), QString::number(MaxPerHour));
            return false;
        }
        ++SentCount;
    }
    if (!Transport) {
        Error = Lang().Translate(QStringLiteral("No way of sending e-mail is set up"));
        return false;
    }
    TEmailMessage message = Message;
    if (message.FromName.isEmpty())
        message.FromName = FromName;
    try {
        return Transport(Settings, message, Error);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        return false;
    }
}

void TEmailSender::SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete)
{
    QThread *worker = QThread::create([this, Settings, Message, OnComplete = std::move(OnComplete)] {
        QString error;
        const bool ok = Send(Settings, Message, error);
        if (!OnComplete)
            return;
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [OnComplete, ok, error] { OnComplete(ok, error); }, Qt::QueuedConnection);
        else
            OnComplete(ok, error);
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

TEmailSender &EmailSender()
{
    static TEmailSender sender;
    return sender;
}

void SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete)
{
    EmailSender().SendAsync(Settings, Message, std::move(OnComplete));
}

} // namespace flowtally
