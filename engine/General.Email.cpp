#include "engine/General.Email.h"

#include "engine/General.Lang.h"
#include "engine/General.Text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace flowtally {

namespace {

// A port: decimal digits only, 1 to 65535.
bool portFromText(const QString &Text, qint32 &Port)
{
    if (Text.isEmpty() || Text.size() > 5)
        return false;
    for (const QChar c : Text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const int value = Text.toInt();
    if (value < 1 || value > 65535)
        return false;
    Port = value;
    return true;
}

// A host name or IPv4 address: letters, digits, "-", "_" and dots.
bool validHostName(const QString &Text)
{
    if (Text.isEmpty() || Text.size() > 253)
        return false;
    for (const QChar c : Text)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_')))
            return false;
    return true;
}

} // namespace

bool TEmailSettings::ParseHost(const QString &Text, QString &Host, qint32 &Port, QString &Error)
{
    const QString text = Text.trimmed();
    Error.clear();
    QString host;
    QString port;
    bool hasPort = false;
    bool ok = true;
    if (text.startsWith(QLatin1Char('['))) {
        // "[addr]" or "[addr]:port": the colons of an IPv6 address are not a port.
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        const QString rest = close > 0 ? text.mid(close + 1) : QString();
        host = close > 0 ? text.mid(1, close - 1) : QString();
        const QHostAddress address(host);
        ok = close > 0 && !address.isNull() && address.protocol() == QAbstractSocket::IPv6Protocol &&
             !host.contains(QLatin1Char('%')) && (rest.isEmpty() || rest.startsWith(QLatin1Char(':')));
        hasPort = ok && !rest.isEmpty();
        port = hasPort ? rest.mid(1) : QString();
    } else if (text.count(QLatin1Char(':')) <= 1) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        host = colon < 0 ? text : text.left(colon);
        hasPort = colon >= 0;
        port = hasPort ? text.mid(colon + 1) : QString();
        ok = text.isEmpty() || validHostName(host);
    } else {
        ok = false; // a bare IPv6 address: its last group could be a port
    }
    qint32 value = Port;
    if (ok && hasPort && !portFromText(port, value)) {
        Error = Lang().Translate(QStringLiteral("The port of the mail server must be a number from 1 to 65535: %s"))
                    .replace(QStringLiteral("%s"), text);
        return false;
    }
    if (!ok) {
        Error = Lang().Translate(QStringLiteral("Not a valid mail server: %s. Write it as host, host:port, "
                                                "[IPv6 address] or [IPv6 address]:port"))
                    .replace(QStringLiteral("%s"), text);
        return false;
    }
    Host = host;
    Port = value;
    return true;
}

bool TEmailSettings::SetHost(const QString &text)
{
    if (ParseHost(text, Host, Port, HostError))
        return true;
    Host.clear();
    Port = 0;
    return false;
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
        const QStringView trimmed = TrimBlanks(QStringView(piece));
        if (!trimmed.isEmpty())
            result << trimmed.toString();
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
        std::lock_guard<std::mutex> guard(m_countLock);
        if (CurrentHour == hour && m_currentDay == day && SentCount > 0)
            --SentCount;
        Error = Lang().Translate(QStringLiteral("No way of sending e-mail is set up"));
        return false;
    }
    TEmailMessage message = Message;
    if (message.FromName.isEmpty())
        message.FromName = FromName;
    bool sent = false;
    try {
        sent = Transport(Settings, message, Error);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
    }
    if (!sent) {
        // Only mail that went out counts: a refused login or send does not
        // use up the hour's allowance of other mail.
        std::lock_guard<std::mutex> guard(m_countLock);
        if (CurrentHour == hour && m_currentDay == day && SentCount > 0)
            --SentCount;
    }
    return sent;
}

TEmailSendThread::TEmailSendThread(TEmailSender &Sender, const TEmailSettings &Settings, const TEmailMessage &Message,
                                   TEmailCompletion OnComplete)
    : m_sender(Sender), Message(Message), EmailSettings(Settings), OnComplete(std::move(OnComplete))
{
    setStackSize(4 * 1024 * 1024);
}

void TEmailSendThread::run()
{
    Error.clear();
    {
        const TTransferCancelScope scope(&Cancel);
        Success = m_sender.Send(EmailSettings, Message, Error);
    }
    std::lock_guard<std::mutex> guard(m_sender.m_runningLock);
    // The result goes to the GUI thread's loop; once the program stops (or
    // when there is no loop to take it) it goes nowhere: what the callback
    // would touch may be gone.
    if (OnComplete && !m_sender.m_stopping) {
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [done = OnComplete, ok = Success, error = Error] { done(ok, error); }, Qt::QueuedConnection);
    }
    --m_sender.m_running;
    m_sender.m_runningDone.notify_all();
}

TEmailSender::~TEmailSender()
{
    // Sends still under way after the program's stop have kept the program
    // from ending this way (LeaveWithoutCleanUp); here every one has ended
    // or ends at once.
    if (StopAsyncSends(60000))
        return;
    std::fprintf(stderr, "E-mail sends still running at exit\n");
}

void TEmailSender::ReapEnded()
{
    std::vector<TEmailSendThread *> ended;
    {
        std::lock_guard<std::mutex> guard(m_runningLock);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if ((*it)->isFinished()) {
                ended.push_back(*it);
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TEmailSendThread *thread : ended) {
        thread->wait();
        delete thread;
    }
}

void TEmailSender::SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete)
{
    ReapEnded();
    auto *worker = new TEmailSendThread(*this, Settings, Message, std::move(OnComplete));
    {
        std::lock_guard<std::mutex> guard(m_runningLock);
        // The program is ending: nothing new goes out.
        if (m_stopping) {
            delete worker;
            return;
        }
        ++m_running;
        m_threads.push_back(worker);
    }
    worker->start();
}

bool TEmailSender::WaitForAsyncSends(int TimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_runningLock);
    return m_runningDone.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return m_running == 0; });
}

bool TEmailSender::StopAsyncSends(int TimeoutMs)
{
    {
        std::lock_guard<std::mutex> guard(m_runningLock);
        m_stopping = true;
        for (TEmailSendThread *thread : m_threads)
            thread->Cancel.Stop();
    }
    const bool ended = WaitForAsyncSends(TimeoutMs);
    ReapEnded();
    return ended;
}

void LeaveWithoutCleanUp(int Result)
{
    std::fflush(nullptr);
    std::_Exit(Result);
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
