#include "engine/General.Email.h"

#include "engine/General.Lang.h"

#include <QCoreApplication>
#include <QDateTime>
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

TEmailAttachment::TEmailAttachment(const QString &FileName, const QString &ContentType, const QByteArray &Data)
    : Data(Data), FileName(FileName), ContentType(ContentType)
{
}

TEmailAttachment::TEmailAttachment(const QString &FileName, const QString &ContentType, QIODevice &Stream)
    : FileName(FileName), ContentType(ContentType)
{
    Stream.seek(0);
    Data = Stream.readAll();
}

const TEmailAttachment *FindBodyAttachment(const TEmailAttachmentList &Attachments)
{
    if (Attachments.size() != 1)
        return nullptr;
    const TEmailAttachment &a = Attachments.first();
    if (a.Data.isEmpty())
        return nullptr;
    if (a.ContentType.compare(QStringLiteral("text/plain"), Qt::CaseInsensitive) != 0 &&
        a.ContentType.compare(QStringLiteral("text/html"), Qt::CaseInsensitive) != 0)
        return nullptr;
    return &a;
}

QStringList SplitRecipients(const QString &Recipients)
{
    QStringList result;
    for (const QString &piece : Recipients.split(QLatin1Char(','))) {
        qsizetype from = 0;
        qsizetype to = piece.size();
        while (from < to && piece[from].unicode() <= 0x20)
            ++from;
        while (to > from && piece[to - 1].unicode() <= 0x20)
            --to;
        if (to > from)
            result << piece.mid(from, to - from);
    }
    return result;
}

bool DeliverEmail(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error)
{
    std::unique_ptr<TCustomEmailSender> transport;
    if (Settings.Auto)
        transport = std::make_unique<THttpEmailSender>();
    else
        transport = std::make_unique<TSmtpEmailSender>();
    Error.clear();
    return transport->Send(Settings, Message, Error);
}

bool TEmailSender::Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error)
{
    Error.clear();
    const QDateTime now = (Clock ? Clock() : DayTime::now()).toDateTime();
    const int hour = now.time().hour();
    const qint64 day = now.date().toJulianDay();
    {
        std::lock_guard<std::mutex> guard(m_countLock);
        // The count restarts in every new clock hour, also on a later day
        // at the same hour of the day.
        if (hour != CurrentHour || day != m_currentDay) {
            CurrentHour = hour;
            m_currentDay = day;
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

TEmailSendThread::TEmailSendThread(TEmailSender &Sender, const TEmailSettings &Settings, const TEmailMessage &Message,
                                   TEmailCompletion OnComplete)
    : m_sender(Sender), Message(Message), EmailSettings(Settings), OnComplete(std::move(OnComplete))
{
    setStackSize(4 * 1024 * 1024);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void TEmailSendThread::run()
{
    Error.clear();
    Success = m_sender.Send(EmailSettings, Message, Error);
    if (!OnComplete)
        return;
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [done = OnComplete, ok = Success, error = Error] { done(ok, error); }, Qt::QueuedConnection);
    else
        OnComplete(Success, Error);
}

void TEmailSender::SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete)
{
    auto *worker = new TEmailSendThread(*this, Settings, Message, std::move(OnComplete));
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
