#pragma once
// E-mail connection settings and the program-wide sender object. The sending
// itself (SMTP and the HTTP mail service) is built on these.
#include "engine/General.DayTime.h"

#include <QString>
#include <QStringList>

#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>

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

    // Takes host and port from a server text: "host", "host:port" (split at
    // the first ":") or "[IPv6 address]:port". Without a port the port stays
    // as it is; a port that is no number from 0 to 65535 becomes 0.
    void SetHost(const QString &text);
};

// An e-mail to send. Whoever creates it owns it; the sender works on its own
// copy, so the message may go away as soon as SendAsync returns.
struct TEmailMessage
{
    QString Body;
    QString Subject;
    QString FromName;        // empty: the sender's FromName
    QString Recipients;      // comma-separated addresses
    QStringList Attachments; // file names
};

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
    // one hour of the day ("Too many emails sent per hour (%d max)").
    bool Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error);
    // Returns at once; a worker thread sends copies of both through Send and
    // OnComplete (when set) gets the result on the GUI thread.
    void SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete);

private:
    std::mutex m_countLock; // CurrentHour and SentCount (several senders may run)
};

// The program's one sender, created on first use.
TEmailSender &EmailSender();
// Sends through EmailSender().
void SendAsync(const TEmailSettings &Settings, const TEmailMessage &Message, TEmailCompletion OnComplete);

} // namespace flowtally
