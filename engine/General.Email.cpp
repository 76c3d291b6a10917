/*
 * Holds an e-mail's path from settings and recipients to delivery. A send passes the hourly count,
 * gets its sender name and goes to the installed Transport; DeliverEmail has the signature for
 * that and picks HTTP or SMTP. An asynchronous send makes the same trip on a thread of its own and
 * queues its result for the GUI thread's loop. The count has one lock; the thread list, the
 * running count and the stop flag share another. Once stopping has begun, no new thread starts.
 */
#include "engine/General.Email.h"

#include "engine/General.Lang.h"
#include "engine/General.Text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace flowtally {

namespace {

// A port text read as a decimal integer; 0 when it is none.
qint32 portFromText(const QString &Text)
{
    bool ok = false;
    // Base 10 is fixed, so "025" reads as 25 and not as octal. A number too large for int fails
    // the conversion and gives 0 as well.
    const int value = Text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

void TEmailSettings::SetHost(const QString &Text)
{
    // "[address]" and "[address]:port": the colons inside the brackets
    // belong to the address.
    const qsizetype close = Text.lastIndexOf(QLatin1Char(']'));
    if (Text.startsWith(QLatin1Char('[')) && close > 0 &&
        (close == Text.size() - 1 || Text.at(close + 1) == QLatin1Char(':'))) {
        // For "[::1]:2525" close is 4: the three characters from index 1 give "::1", and the port
        // text starts at index 6, past the bracket and the colon. For "[::1]" alone Port keeps its
        // earlier value.
        Host = Text.mid(1, close - 1);
        if (close < Text.size() - 1)
            Port = portFromText(Text.mid(close + 2));
        return;
    }
    const qsizetype colon = Text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        Host = Text;
        return;
    }
    // "mail:587" gives "mail" and 587; "mail:" gives "mail" and 0.
    Host = Text.left(colon);
    Port = portFromText(Text.mid(colon + 1));
}

TEmailAttachment::TEmailAttachment(const QString &FileName, const QString &ContentType, const QByteArray &Data)
    : Data(Data), FileName(FileName), ContentType(ContentType)
{
}

TEmailAttachment::TEmailAttachment(const QString &FileName, const QString &ContentType, QIODevice &Stream)
    : FileName(FileName), ContentType(ContentType)
{
    // Rewinds first, because the caller may have just written the stream and left its position at
    // the end. The stream stays the caller's; only its bytes are copied.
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
    // The whole text is compared, so a type with parameters, such as "text/html; charset=utf-8",
    // does not count as a body.
    if (a.ContentType.compare(QStringLiteral("text/plain"), Qt::CaseInsensitive) != 0 &&
        a.ContentType.compare(QStringLiteral("text/html"), Qt::CaseInsensitive) != 0)
        return nullptr;
    // Points into the caller's list, so it holds only while that list lives and is not changed.
    return &a;
}

QStringList SplitRecipients(const QString &Recipients)
{
    // "a, ,b" gives "a" and "b". Order and duplicates are kept; a text of commas and blanks gives
    // an empty list.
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
    // Each call makes its own transport, so sends running at the same time on several threads
    // share no transport object.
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
    if (MaxPerHour != 0) {
        const QDateTime now = (Clock ? Clock() : DayTime::now()).toDateTime();
        const int hour = now.time().hour();
        const qint64 day = now.date().toJulianDay();
        // Held until the end of the limit block and released before the delivery, so a slow
        // transport does not hold up other senders at the count.
        std::lock_guard<std::mutex> guard(m_countLock);
        // The count restarts in every new clock hour, also on a later day
        // at the same hour of the day (the count would otherwise hold mail
        // back for good).
        if (hour != CurrentHour || day != m_currentDay) {
            CurrentHour = hour;
            m_currentDay = day;
            SentCount = 0;
        }
        // Every attempt counts, refused and failed ones included.
        if (SentCount < std::numeric_limits<qint32>::max())
            ++SentCount;
        // With MaxPerHour 2 the third attempt raises SentCount to 3 and is refused. Compared as
        // unsigned, a negative MaxPerHour exceeds the highest possible SentCount and so refuses
        // nothing.
        if (quint32(SentCount) > quint32(MaxPerHour)) {
            Error = Lang().Translate(QStringLiteral("Too many emails sent per hour (%d max)"))
                        .replace(QStringLiteral("%d"), QString::number(MaxPerHour));
            return false;
        }
    }
    if (!Transport) {
        Error = Lang().Translate(QStringLiteral("No way of sending e-mail is set up"));
        return false;
    }
    // Works on a copy because the caller's message is const and must not receive the default name.
    TEmailMessage message = Message;
    if (message.FromName.isEmpty())
        message.FromName = FromName;
    bool sent = false;
    // A transport that throws a std::exception counts as a failed send: sent stays false and the
    // exception's text becomes the error. On a send thread it would otherwise leave run() and end
    // the program.
    try {
        sent = Transport(Settings, message, Error);
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
    }
    return sent;
}

TEmailSendThread::TEmailSendThread(TEmailSender &Sender, const TEmailSettings &Settings, const TEmailMessage &Message,
                                   TEmailCompletion OnComplete)
    : m_sender(Sender), Message(Message), EmailSettings(Settings), OnComplete(std::move(OnComplete))
{
    // Has to be set before start(), as a running thread's stack cannot change.
    setStackSize(4 * 1024 * 1024);
}

void TEmailSendThread::run()
{
    Error.clear();
    {
        const TTransferCancelScope scope(&Cancel);
        Success = m_sender.Send(EmailSettings, Message, Error);
    }
    // StopAsyncSends sets m_stopping under this same lock, so a stop cannot slip in between the
    // test and the queuing of the result.
    std::lock_guard<std::mutex> guard(m_sender.m_runningLock);
    // The result goes to the GUI thread's loop; once the program stops (or
    // when there is no loop to take it) it goes nowhere: what the callback
    // would touch may be gone.
    if (OnComplete && !m_sender.m_stopping) {
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [done = OnComplete, ok = Success, error = Error] { done(ok, error); }, Qt::QueuedConnection);
    }
    // Lowered after the result is queued: when WaitForAsyncSends returns true, the completions are
    // in the loop's queue but have not necessarily run.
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
    // Ended threads are taken off the list under the lock but joined and deleted outside it, so
    // the lock is not held during wait(). Threads that have not finished stay listed.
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
    // Ended threads are not deleted when they end, so each new send clears away the earlier ones
    // and keeps the list short.
    ReapEnded();
    auto *worker = new TEmailSendThread(*this, Settings, Message, std::move(OnComplete));
    {
        std::lock_guard<std::mutex> guard(m_runningLock);
        // The program is ending: nothing new goes out.
        if (m_stopping) {
            // The worker was never started, so it can be deleted without a wait. Its OnComplete is
            // not called.
            delete worker;
            return;
        }
        // Counted and listed under the lock that guards the stop test, before the thread starts: a
        // stop that comes later finds the worker, cancels it and waits for it.
        ++m_running;
        m_threads.push_back(worker);
    }
    worker->start();
}

bool TEmailSender::WaitForAsyncSends(int TimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_runningLock);
    // The condition is tested before waiting and after every wake-up, so with nothing running this
    // returns true at once, even with a timeout of 0.
    return m_runningDone.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return m_running == 0; });
}

bool TEmailSender::StopAsyncSends(int TimeoutMs)
{
    {
        std::lock_guard<std::mutex> guard(m_runningLock);
        // Nothing sets this back, so a stopped sender stays stopped.
        m_stopping = true;
        for (TEmailSendThread *thread : m_threads)
            thread->Cancel.Stop();
    }
    // Called after the block has released m_runningLock, which WaitForAsyncSends and ReapEnded
    // take themselves; the mutex is not recursive.
    const bool ended = WaitForAsyncSends(TimeoutMs);
    ReapEnded();
    return ended;
}

void LeaveWithoutCleanUp(int Result)
{
    // _Exit does not write out buffered stdio output, so all output streams are flushed first.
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
