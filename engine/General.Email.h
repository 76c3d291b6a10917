#pragma once
// E-mail connection settings and the program-wide sender object. The sending
// itself (SMTP and the HTTP mail service) is built on these.
#include <QString>

#include <QtGlobal>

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

class TEmailSender
{
public:
    QString FromName;      // sender name used when a message gives none
    qint32 CurrentHour = 0; // hour of the day of the last counted send
    qint32 SentCount = 0;  // sends counted in that hour
    qint32 MaxPerHour = 0; // 0: no limit
};

// The program's one sender, created on first use.
TEmailSender &EmailSender();

} // namespace flowtally
