#include "engine/General.Email.h"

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

TEmailSender &EmailSender()
{
    static TEmailSender sender;
    return sender;
}

} // namespace flowtally
