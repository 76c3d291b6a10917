#pragma once
// E-mail: the message with its attachments, the two transports (SMTP and the
// HTTPS mail service), the program-wide sender with its hourly limit and the
// asynchronous send.
#include "engine/General.Cancel.h"
#include "engine/General.DayTime.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace flowtally {

// Connection settings handed by value to the e-mail senders.
struct TEmailSettings
{
    bool Auto = false;    // send through the HTTP mail service instead of the server
    QString Host;         // mail server host (an IPv6 address without brackets)
    qint32 Port = 0;      // 0: the default port of the connection kind
    quint8 Security = 0;  // 0 none, 1 STARTTLS, 2 implicit TLS
    QString UserName;
    QString Password;

    // Takes host and port from a server text. Without a colon Host := the
    // text and Port stays as it is; otherwise the text splits at its last
    // colon: Host := what comes before it, Port := what follows read as a
    // decimal integer, 0 when it is none (the connection's default port).
    // An IPv6 address goes in brackets, "[address]" or "[address]:port", as
    // its own colons are no port; Host is then the address alone. Nothing is
    // refused here: a host that cannot be reached fails the send.
    void SetHost(const QString &Text);
};

// One attachment, held in memory.
struct TEmailAttachment
{
    QByteArray Data;     // the whole content
    QString FileName;
    QString ContentType; // a MIME type

    TEmailAttachment() = default;
    TEmailAttachment(const QString &FileName, const QString &ContentType, const QByteArray &Data);
    // Reads Stream from its start to its end.
    TEmailAttachment(const QString &FileName, const QString &ContentType, QIODevice &Stream);
};

using TEmailAttachmentList = QList<TEmailAttachment>;

// An e-mail to send. Whoever creates it owns it; the senders work on their
// own copy, so the message may go away as soon as SendAsync returns.
struct TEmailMessage
{
    QString Body;        // plain text
    QString Subject;
    QString FromName;    // empty: the sender's FromName
    QString Recipients;  // comma-separated addresses
    TEmailAttachmentList Attachments;
};

// The attachment that is the message's body: the only attachment, not
// empty, of type text/plain or text/html (any case). Null when there is none.
const TEmailAttachment *FindBodyAttachment(const TEmailAttachmentList &Attachments);

// The addresses of a recipients text: split at commas, trimmed of blanks and
// control characters, empty pieces dropped.
QStringList SplitRecipients(const QString &Recipients);

// One way of delivering a message; created for one send.
class TCustomEmailSender
{
public:
    virtual ~TCustomEmailSender() = default;
    // False with Error set on any failure; raises nothing.
    virtual bool Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error) = 0;

    qint32 TimeoutMs = 60000; // for connecting and for the whole exchange
};

// Over SMTP: plain (port 25), STARTTLS (587, refused when the server does
// not offer it) or implicit TLS (465); an explicit port wins. Logs in when
// both user name and password are set. Certificates and host names are
// verified. The sender is the login when it is an address, else the first
// recipient.
class TSmtpEmailSender : public TCustomEmailSender
{
public:
    bool Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error) override;

    // The message as sent: headers (encoded, no line breaks from the
    // caller's texts) and the MIME body. Date and Message-ID are the
    // caller's so the text can be checked.
    static QByteArray BuildMessage(const TEmailMessage &Message, const QString &FromAddress,
                                   const QStringList &To, const QByteArray &Boundary);
    // A header value as an RFC 2047 encoded word when it needs one.
    static QByteArray EncodeHeaderText(const QString &Text);
};

// As a JSON request to the mail service over HTTPS.
class THttpEmailSender : public TCustomEmailSender
{
public:
    THttpEmailSender();
    bool Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error) override;

    // The request document.
    QByteArray BuildRequest(const TEmailMessage &Message) const;

    QString Url;           // the service's address (an https URL)
    QString ServiceSender; // the service's fixed sender address

    // The address and sender new senders start with; empty texts give back
    // the build's (see OutsideAddress). Tests point them at a local server.
    // Without both a send fails with a message that says so.
    static void SetServiceAddress(const QString &Url, const QString &Sender);
};

// Delivers through THttpEmailSender when Settings.Auto is set, else through
// TSmtpEmailSender. The running program installs it as the sender's transport.
bool DeliverEmail(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error);

// Called on the GUI thread with the outcome of an asynchronous send.
using TEmailCompletion = std::function<void(bool Success, const QString &Error)>;

// What actually delivers a message (SMTP or the HTTP mail service); false
// with Error set on failure. Runs on the sending thread.
using TEmailTransport =
    std::function<bool(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error)>;

class TEmailSender
{
public:
    QString FromName;       // sender name used when a message gives none
    qint32 CurrentHour = 0; // hour of the day of the last counted send
    qint32 SentCount = 0;   // sends counted in that hour
    qint32 MaxPerHour = 0;  // 0: no limit

    // The delivery; without one every send fails with a clear error.
    TEmailTransport Transport;
    // Local time for the hourly count (default: the clock).
    std::function<DayTime()> Clock;

    // Sends on the calling thread. Refuses a send beyond MaxPerHour within
    // one clock hour ("Too many emails sent per hour (%d max)"); every
    // attempt counts, refused and failed ones included.
    bool Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error);
    // Returns at once; a TEmailSendThread sends copies of both through Send
    // and OnComplete (when set) gets the result on the GUI thread's loop.
    // After StopAsyncSends nothing is sent.
    void SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete);
    // Waits up to TimeoutMs until no asynchronous send runs; false when one
    // still does.
    bool WaitForAsyncSends(int TimeoutMs);
    // The end of the program: every asynchronous send's network wait ends
    // now and no completion is delivered any more; then waits up to
    // TimeoutMs for the sends to end. False when one still runs (a delivery
    // that heeds no stop): it keeps using the sender and what its delivery
    // uses, so the program must leave without freeing them
    // (LeaveWithoutCleanUp).
    bool StopAsyncSends(int TimeoutMs);

    TEmailSender() = default;
    ~TEmailSender();
    TEmailSender(const TEmailSender &) = delete;
    TEmailSender &operator=(const TEmailSender &) = delete;

private:
    friend class TEmailSendThread;
    // Deletes the send threads that have ended.
    void ReapEnded();

    std::mutex m_runningLock;
    std::condition_variable m_runningDone;
    int m_running = 0; // asynchronous sends under way
    bool m_stopping = false;
    std::vector<class TEmailSendThread *> m_threads; // owned; deleted once ended

    std::mutex m_countLock; // CurrentHour and SentCount (several senders may run)
    qint64 m_currentDay = -1; // day of CurrentHour, so a later day starts anew
};

// One asynchronous send, owned by its sender.
class TEmailSendThread : public QThread
{
public:
    TEmailSendThread(TEmailSender &Sender, const TEmailSettings &Settings, const TEmailMessage &Message,
                     TEmailCompletion OnComplete);

    bool Success = false;
    QString Error;
    // Stopping it ends the delivery's network waits at once.
    TTransferCancel Cancel;

protected:
    void run() override;

private:
    TEmailSender &m_sender;
    TEmailMessage Message;
    TEmailSettings EmailSettings;
    TEmailCompletion OnComplete;
};

// The program's one sender, created on first use.
TEmailSender &EmailSender();
// Sends through EmailSender().
void SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete);

// Leaves the program at once with Result, standard streams flushed, without
// the units' clean-up and the static destructors: the end of a program in
// which a thread that heeds no stop still runs and uses what they free.
[[noreturn]] void LeaveWithoutCleanUp(int Result);

} // namespace flowtally
