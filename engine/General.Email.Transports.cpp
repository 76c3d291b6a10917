// The two ways an e-mail leaves the program: SMTP and the HTTPS mail service,
// both through libcurl.
#include "engine/General.Email.h"
#include "engine/General.Cancel.h"
#include "engine/General.Failure.h"
#include "engine/General.Http.h"
#include "engine/General.Addresses.h"

#include "engine/General.Lang.h"

#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace flowtally {

namespace {

QString tr(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

// The sentence is translated while it still holds "%s", so the lookup does not depend on the
// argument. Arg is put in afterwards.
QString trArg(const char *Text, const QString &Arg)
{
    return tr(Text).replace(QStringLiteral("%s"), Arg);
}

// One easy handle with what both transports share: verified TLS with the CA
// store the environment names, time-outs, no signals.
class CurlHandle
{
public:
    // TimeoutMs limits the connection phase and also the transfer as a whole, so connecting adds
    // no time of its own. If no handle could be made, the object tests false, and callers have to
    // check that before any set().
    explicit CurlHandle(qint32 TimeoutMs)
    {
        m_curl = NewVerifiedCurl();
        if (!m_curl)
            return;
        // An empty buffer means that libcurl has left no text of its own; detail() then falls back
        // to the general text of the code.
        m_error[0] = 0;
        set(CURLOPT_ERRORBUFFER, m_error);
        set(CURLOPT_CONNECTTIMEOUT_MS, long(TimeoutMs));
        set(CURLOPT_TIMEOUT_MS, long(TimeoutMs));
    }
    ~CurlHandle()
    {
        if (m_curl)
            curl_easy_cleanup(m_curl);
    }
    // libcurl keeps the address of m_error, and the destructor frees m_curl. A copy would leave
    // the handle writing into another object's buffer and free it twice.
    CurlHandle(const CurlHandle &) = delete;
    CurlHandle &operator=(const CurlHandle &) = delete;

    explicit operator bool() const { return m_curl != nullptr; }
    CURL *get() const { return m_curl; }
    // curl_easy_setopt is variadic and converts nothing, so Value must have the exact type of the
    // option: long for plain numbers (hence 0L and 1L), curl_off_t for the _LARGE ones. Strings
    // are copied by libcurl in general, but lists, callback data and CURLOPT_POSTFIELDS are not
    // and must outlive the transfer.
    template <typename T> void set(CURLoption Option, T Value) { curl_easy_setopt(m_curl, Option, Value); }
    QString detail(CURLcode Code) const
    {
        return m_error[0] ? QString::fromUtf8(m_error).trimmed() : QString::fromUtf8(curl_easy_strerror(Code));
    }

private:
    CURL *m_curl = nullptr;
    char m_error[CURL_ERROR_SIZE];
};

// The reason of a failed transfer in the user's words, then what the server
// or the library said. Failures of any transfer (name, connection, secure
// connection, time) read as everywhere in the program; those of mail alone
// (a refused login or recipient, no STARTTLS) have sentences of their own.
QString describeFailure(CURL *Curl, CURLcode Code, const QString &Detail, const QString &ServerReply,
                        const QString &Server)
{
    // The server's own words take precedence over libcurl's.
    const QString shown = ServerReply.isEmpty() ? Detail : ServerReply;
    QString reason;
    switch (Code) {
    case CURLE_LOGIN_DENIED: reason = trArg("%s refused the login", Server); break;
    case CURLE_USE_SSL_FAILED:
        reason = trArg("%s offers no secure connection (STARTTLS); nothing was sent. Choose \"Regular\" only for "
                       "a server that is meant to be used without encryption",
                       Server);
        break;
    default:
        // The code alone does not single out a refused recipient, so libcurl's text is examined.
        if (Detail.startsWith(QStringLiteral("RCPT failed"))) {
            reason = trArg("%s refused a recipient", Server);
            break;
        }
        long osErrno = 0;
        // The system's error number is read from the handle, so the handle must still be alive
        // when a failure is described.
        curl_easy_getinfo(Curl, CURLINFO_OS_ERRNO, &osErrno);
        const TFailureKind kind = CurlFailureKind(Code, osErrno, Detail);
        // FailureText receives the detail itself and gives the whole sentence, so those kinds
        // return at once and skip the bracketed ending below.
        if (kind == TFailureKind::Transfer)
            reason = trArg("Sending through %s failed", Server);
        else
            return FailureText(kind, Server, shown);
    }
    // simplified() turns line breaks and runs of blanks into single blanks, which keeps the
    // message on one line.
    return reason + QStringLiteral(" (") + shown.simplified() + QLatin1Char(')');
}

bool printableAscii(QStringView Text)
{
    for (const QChar c : Text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

// Host names and addresses only: nothing that could change the URL.
bool validHost(const QString &Host)
{
    // A colon cannot be part of a host name, so it selects the IPv6 pattern below. Slash, "@", "?"
    // and blanks match neither pattern and so cannot shift the other parts of the URL. With
    // Unicode properties on, letters outside ASCII are accepted in names.
    static const QRegularExpression name(QStringLiteral("^[\\w.-]+$"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    return !Host.isEmpty() && (Host.contains(QLatin1Char(':')) ? ipv6.match(Host).hasMatch() : name.match(Host).hasMatch());
}

// The bare address of "Name <address>" or "address"; empty when it is not a
// single address that is safe to hand to the server.
QString mailboxAddress(const QString &Text)
{
    // This check comes before trimmed(), which would quietly remove a line break at either end and
    // let the text through.
    for (const QChar c : Text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return QString();
    QString address = Text.trimmed();
    const qsizetype open = address.lastIndexOf(QLatin1Char('<'));
    // For "Name <box>" the bracket is at 5 and the size is 10, so mid(6, 3) gives "box". Without a
    // closing bracket at the end the text stays whole and the check below refuses it because of
    // the "<".
    if (open >= 0 && address.endsWith(QLatin1Char('>')))
        address = address.mid(open + 1, address.size() - open - 2).trimmed();
    if (address.isEmpty())
        return QString();
    // The result is put between angle brackets for the mail commands and joined with commas in the
    // To line, so none of these characters may occur in it. An "@" is not required: a plain login
    // name passes, and Send looks for the "@" itself.
    for (const QChar c : address)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F || c == QLatin1Char('<') || c == QLatin1Char('>') ||
            c == QLatin1Char(',') || c == QLatin1Char('"'))
            return QString();
    return address;
}

QByteArray base64Lines(const QByteArray &Data)
{
    const QByteArray text = Data.toBase64();
    QByteArray out;
    // Room for the text and a line break after each 76 characters. 100 bytes become 136
    // characters: 136 + 1 * 2 + 2 = 140, and the loop writes 76 + 2 + 60 + 2 = 140. Empty data
    // gives no line at all.
    out.reserve(text.size() + text.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < text.size(); i += 76) {
        out.append(text.mid(i, 76));
        out.append("\r\n");
    }
    return out;
}

// A MIME type from a caller: type/subtype of token characters, else the
// neutral one.
QByteArray safeContentType(const QString &Type, const char *Fallback)
{
    // The pattern has no place for parameters, so "text/html; charset=utf-8" takes the fallback.
    // The callers add the parameters they need themselves.
    static const QRegularExpression mime(QStringLiteral("^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+$"));
    return mime.match(Type).hasMatch() ? Type.toLatin1().toLower() : QByteArray(Fallback);
}

// name="..." or, for a name that is not plain ASCII, its RFC 2231 form.
QByteArray fileParameter(const char *Key, const QString &FileName)
{
    QString name = FileName;
    for (QChar &c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('_');
    // A quote or backslash would need escaping inside quotes, so such a name takes the encoded
    // form even when it is plain ASCII: a"b.txt as filename becomes filename*=UTF-8''a%22b.txt.
    if (printableAscii(name) && !name.contains(QLatin1Char('"')) && !name.contains(QLatin1Char('\\')))
        return QByteArray(Key) + "=\"" + name.toLatin1() + '"';
    return QByteArray(Key) + "*=UTF-8''" + QUrl::toPercentEncoding(name);
}

QByteArray textPart(const QString &Text, const QByteArray &Type)
{
    // The empty line ends the headers, so a caller must have written all its other headers before
    // it appends this. Base64 also keeps long lines and non-ASCII characters of the text out of
    // the message.
    return "Content-Type: " + Type + "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64Lines(Text.toUtf8());
}

// Feeds the message to libcurl.
struct Upload
{
    // Borrowed: the bytes must stay alive and unchanged until the transfer has ended.
    const QByteArray *Data;
    qsizetype Pos = 0;
};

size_t readUpload(char *Buffer, size_t Size, size_t Count, void *User)
{
    auto *upload = static_cast<Upload *>(User);
    const size_t left = size_t(upload->Data->size() - upload->Pos);
    // With 100 bytes left and room for 64, the calls return 64, then 36, then 0, which libcurl
    // takes as the end of the data.
    const size_t n = std::min(left, Size * Count);
    std::memcpy(Buffer, upload->Data->constData() + upload->Pos, n);
    upload->Pos += qsizetype(n);
    return n;
}

// Keeps the server's last refusal (an SMTP reply of class 4 or 5) for the
// error text. Only what comes in is looked at: what goes out holds the login.
int keepServerReply(CURL *, curl_infotype Type, char *Data, size_t Size, void *User)
{
    // The data has no terminating zero, so Size is tested before the first character is read, and
    // the length is passed on below.
    if (Type != CURLINFO_HEADER_IN || Size == 0 || (Data[0] != '4' && Data[0] != '5'))
        return 0;
    const QString line = QString::fromUtf8(Data, qsizetype(Size)).trimmed();
    // A later refusal replaces an earlier one. The cut at 300 characters keeps a long reply from
    // swamping the error text.
    if (!line.isEmpty())
        *static_cast<QString *>(User) = line.left(300);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// SMTP

QByteArray TSmtpEmailSender::EncodeHeaderText(const QString &Text)
{
    // Line breaks and other control characters never reach a header.
    QString text = Text;
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    // A text that itself contains "=?" is encoded too, since a mail reader could take it for an
    // encoded word. The limit of 900 keeps the unfolded header under the 998 characters a mail
    // line may have.
    if (printableAscii(text) && !text.contains(QStringLiteral("=?")) && text.size() <= 900)
        return text.toLatin1();
    // Encoded words of at most 45 bytes of UTF-8 each (75 characters
    // encoded), never splitting a character, folded onto lines of their own.
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    qsizetype pos = 0;
    while (pos < utf8.size()) {
        // 45 bytes give 60 base64 characters, and the marks around them add 12, so a full word has
        // 72.
        qsizetype end = std::min<qsizetype>(pos + 45, utf8.size());
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to its first
        // byte. With a two-byte character at bytes 44 and 45, end goes from 45 to 44 and the first
        // word holds 44 bytes. A character has at most four bytes, so end stays beyond pos and the
        // loop advances.
        while (end < utf8.size() && end > pos && (uchar(utf8[end]) & 0xC0) == 0x80)
            --end;
        // The blank after the line break marks a continuation of the same header; without it the
        // next word would start a new header line. Readers drop this gap between two encoded
        // words.
        if (!out.isEmpty())
            out.append("\r\n ");
        out.append("=?UTF-8?B?" + utf8.mid(pos, end - pos).toBase64() + "?=");
        pos = end;
    }
    return out;
}

// Expects addresses that mailboxAddress has already reduced and checked, since they go into the
// headers unchanged. Boundary has to be new for each message, because it also forms the
// Message-ID.
QByteArray TSmtpEmailSender::BuildMessage(const TEmailMessage &Message, const QString &FromAddress,
                                          const QStringList &To, const QByteArray &Boundary)
{
    QByteArray head;
    // Mail dates need English day and month names, so the C locale writes them whatever the
    // system's language is.
    head += "Date: " + QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss "))
                           .toLatin1();
    // The offset in minutes. The sign is written separately and the digits come from the absolute
    // value, because dividing a negative number would put a minus into both halves: -210 gives
    // -0330.
    const int offset = QDateTime::currentDateTime().offsetFromUtc() / 60;
    head += QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60).toLatin1();
    head += "\r\n";

    QByteArray from;
    QString name = Message.FromName;
    for (QChar &c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    if (!name.trimmed().isEmpty()) {
        if (printableAscii(name)) {
            QString quoted = name;
            // Backslashes are doubled first. In the other order the ones just put before the
            // quotes would be doubled as well, and the quotes would end the name early.
            quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
            from = '"' + quoted.toLatin1() + "\" ";
        } else {
            from = EncodeHeaderText(name) + ' ';
        }
    }
    head += "From: " + from + '<' + FromAddress.toUtf8() + ">\r\n";
    head += "To: " + To.join(QStringLiteral(", ")).toUtf8() + "\r\n";
    head += "Subject: " + EncodeHeaderText(Message.Subject) + "\r\n";
    head += "Message-ID: <" + Boundary + "@flowtally>\r\n";
    head += "MIME-Version: 1.0\r\n";

    // A body attachment takes the place of Message.Body and makes the whole message a single part,
    // so the function returns before any other attachment is looked at.
    if (const TEmailAttachment *body = FindBodyAttachment(Message.Attachments))
        return head + textPart(QString::fromUtf8(body->Data), safeContentType(body->ContentType, "text/plain"));

    // Pointers into Message.Attachments, which stays unchanged during the call, so the file data
    // is not copied. Empty attachments are left out, and if none remains the message is a plain
    // text one.
    QList<const TEmailAttachment *> files;
    for (const TEmailAttachment &a : Message.Attachments)
        if (!a.Data.isEmpty())
            files << &a;
    if (files.isEmpty())
        return head + textPart(Message.Body, "text/plain");

    // The part bodies are base64, which has no hyphen, so the boundary cannot turn up inside one.
    QByteArray out = head + "Content-Type: multipart/mixed; boundary=\"" + Boundary + "\"\r\n\r\n";
    out += "--" + Boundary + "\r\n" + textPart(Message.Body, "text/plain");
    for (const TEmailAttachment *a : files) {
        out += "--" + Boundary + "\r\n";
        out += "Content-Type: " + safeContentType(a->ContentType, "application/octet-stream") + "; " +
               fileParameter("name", a->FileName) + "\r\n";
        out += "Content-Disposition: attachment; " + fileParameter("filename", a->FileName) + "\r\n";
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += base64Lines(a->Data);
    }
    // The two hyphens after the boundary tell the reader that no further part follows.
    out += "--" + Boundary + "--\r\n";
    return out;
}

// Settings and recipients are checked before libcurl is set up, so a wrong entry opens no
// connection. Each return of false sets Error, and standard exceptions end as an error text too.
bool TSmtpEmailSender::Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error)
{
    try {
        QString host = Settings.Host.trimmed();
        if (!validHost(host)) {
            Error = host.isEmpty() ? tr("No mail server is set") : trArg("The server address is not valid: %s", host);
            return false;
        }
        const char *scheme = "smtp";
        long useSsl = CURLUSESSL_NONE;
        int port = 25;
        switch (Settings.Security) {
        // Port 0 stands for the usual port of the chosen kind of connection: 25, 587 or 465.
        case 0: port = Settings.Port ? Settings.Port : 25; break;
        case 1:
            // A server (or whoever sits on the path) that offers no STARTTLS
            // gets nothing: neither the password nor the message.
            useSsl = CURLUSESSL_ALL;
            port = Settings.Port ? Settings.Port : 587;
            break;
        case 2:
            scheme = "smtps";
            port = Settings.Port ? Settings.Port : 465;
            break;
        default: break; // an unknown kind: plain on 25
        }
        // An IPv6 address needs brackets, or its colons would run into the port: ::1 with port 25
        // becomes [::1]:25.
        const QString server = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        const QString serverText = server + QLatin1Char(':') + QString::number(port);
        // Port 0 has been replaced by now for the known kinds, so what fails here is a negative or
        // too large number from the settings.
        if (port < 1 || port > 65535) {
            Error = trArg("The port of the mail server must be a number from 1 to 65535: %s", serverText);
            return false;
        }

        QStringList to;
        for (const QString &piece : SplitRecipients(Message.Recipients)) {
            const QString address = mailboxAddress(piece);
            // One bad address stops the whole e-mail, so that it does not reach just some of its
            // recipients.
            if (address.isEmpty()) {
                Error = trArg("Not a valid e-mail address: %s", piece);
                return false;
            }
            to << address;
        }
        if (to.isEmpty()) {
            Error = tr("The e-mail has no recipient");
            return false;
        }
        // The sender is the account when its login is an address; else the
        // first recipient (a login like "alice" is no sender a server takes).
        QString fromAddress = to.first();
        // A login that is no single address comes back empty, has no "@" and leaves the first
        // recipient as the sender.
        if (const QString account = mailboxAddress(Settings.UserName); account.contains(QLatin1Char('@')))
            fromAddress = account;

        // Two random 64-bit numbers in base 36 give digits and letters alone, which fit both a
        // boundary and a Message-ID.
        const QByteArray boundary =
            "flowtally-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36) +
            QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        const QByteArray message = BuildMessage(Message, fromAddress, to, boundary);

        CurlHandle curl(TimeoutMs);
        if (!curl) {
            Error = trArg("Sending through %s failed", serverText);
            return false;
        }
        const QByteArray urlText = QByteArray(scheme) + "://" + server.toUtf8() + ':' + QByteArray::number(port);
        curl.set(CURLOPT_URL, urlText.constData());
        // Limits the handle to the two mail schemes, whatever else libcurl was built to speak.
        curl.set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl.set(CURLOPT_USE_SSL, useSsl);
        const QByteArray user = Settings.UserName.toUtf8();
        const QByteArray password = Settings.Password.toUtf8();
        // Without a user name or without a password no login is set, and the server is used
        // anonymously.
        if (!user.isEmpty() && !password.isEmpty()) {
            curl.set(CURLOPT_USERNAME, user.constData());
            curl.set(CURLOPT_PASSWORD, password.constData());
        }
        const QByteArray mailFrom = '<' + fromAddress.toUtf8() + '>';
        curl.set(CURLOPT_MAIL_FROM, mailFrom.constData());
        curl_slist *rcpt = nullptr;
        QList<QByteArray> rcptTexts;
        for (const QString &address : to)
            rcptTexts << '<' + address.toUtf8() + '>';
        for (const QByteArray &r : rcptTexts)
            rcpt = curl_slist_append(rcpt, r.constData());
        curl.set(CURLOPT_MAIL_RCPT, rcpt);
        // The upload and the message it points to are locals declared before the transfer and
        // outlive it, as libcurl reads from them while it runs.
        Upload upload{&message};
        curl.set(CURLOPT_READFUNCTION, readUpload);
        curl.set(CURLOPT_READDATA, &upload);
        // This makes libcurl send a message through the read callback; for SMTP it would otherwise
        // issue a command without mail data.
        curl.set(CURLOPT_UPLOAD, 1L);
        curl.set(CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
        QString lastReply;
        curl.set(CURLOPT_DEBUGFUNCTION, keepServerReply);
        curl.set(CURLOPT_DEBUGDATA, &lastReply);
        // libcurl calls the debug function in verbose mode alone, so without this line lastReply
        // would stay empty. With the function set, nothing is printed.
        curl.set(CURLOPT_VERBOSE, 1L);

        const CURLcode result = PerformTransfer(curl.get());
        // libcurl uses the recipient list without copying it, so it is freed after the transfer
        // and before any of the returns below.
        curl_slist_free_all(rcpt);
        // The code alone does not say why a callback ended the transfer. It is reported as
        // cancelled when this thread's token or the program-wide stop is raised as well; otherwise
        // it goes on to the general failure below.
        if (result == CURLE_ABORTED_BY_CALLBACK && TransferCancelled()) {
            Error = ETransferCancelled().message();
            return false;
        }
        if (result != CURLE_OK) {
            // A refused command leaves its reply; other failures have none
            // worth showing beside the library's own text.
            const bool replyMatters = result == CURLE_LOGIN_DENIED || result == CURLE_SEND_ERROR ||
                                      result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_RECV_ERROR;
            Error = describeFailure(curl.get(), result, curl.detail(result), replyMatters ? lastReply : QString(), serverText);
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------
// HTTPS mail service

namespace {

struct Response
{
    QByteArray Body;
    QString StatusText;
};

// Bounds the memory a long answer can take. The error text shows at most 1000 characters of it.
constexpr qsizetype kMaxResponse = 64 * 1024;

size_t keepBody(char *Data, size_t Size, size_t Count, void *User)
{
    auto *response = static_cast<Response *>(User);
    const qsizetype n = qsizetype(Size * Count);
    // With 65000 bytes held and 2000 arriving, 536 are added and the body stays at 65536.
    if (response->Body.size() < kMaxResponse)
        response->Body.append(Data, std::min(n, kMaxResponse - response->Body.size()));
    // The full count is returned even when bytes were dropped, since libcurl treats a smaller
    // number as a write error and fails the transfer.
    return Size * Count;
}

size_t keepStatusLine(char *Data, size_t Size, size_t Count, void *User)
{
    auto *response = static_cast<Response *>(User);
    const QByteArray line = QByteArray(Data, qsizetype(Size * Count)).trimmed();
    // Each status line replaces the text of the one before, so after an interim answer the final
    // one remains.
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the words after the code.
        const QList<QByteArray> words = line.split(' ');
        // For "HTTP/1.1 404 Not Found" the offset is 8 + 3 + 2 = 13, which leaves "Not Found". A
        // status line without words, as in HTTP/2, gives an empty text.
        response->StatusText = words.size() > 2 ? QString::fromUtf8(line.mid(words[0].size() + words[1].size() + 2))
                                                : QString();
    }
    return Size * Count;
}

} // namespace

THttpEmailSender::THttpEmailSender()
    : Url(OutsideAddress(TOutsideAddress::MailService))
    , ServiceSender(OutsideAddress(TOutsideAddress::MailServiceSender))
{
}

void THttpEmailSender::SetServiceAddress(const QString &Url, const QString &Sender)
{
    // An empty argument is passed on as nullopt and not as an empty address.
    SetOutsideAddress(TOutsideAddress::MailService, Url.isEmpty() ? std::nullopt : std::optional<QString>(Url));
    SetOutsideAddress(TOutsideAddress::MailServiceSender,
                      Sender.isEmpty() ? std::nullopt : std::optional<QString>(Sender));
}

// Builds the JSON body of the request. The library quotes and escapes the strings, so texts go in
// as they are. As in the SMTP message, a body attachment replaces the text and keeps the other
// attachments out.
QByteArray THttpEmailSender::BuildRequest(const TEmailMessage &Message) const
{
    using json = nlohmann::ordered_json;
    json to = json::array();
    for (const QString &address : SplitRecipients(Message.Recipients))
        to.push_back(json{{"email", address.toStdString()}});
    json doc;
    doc["from"] = json{{"email", ServiceSender.toStdString()}, {"name", Message.FromName.toStdString()}};
    doc["personalizations"] = json::array({json{{"to", to}, {"subject", Message.Subject.toStdString()}}});
    if (const TEmailAttachment *body = FindBodyAttachment(Message.Attachments)) {
        doc["content"] = json::array({json{{"type", body->ContentType.toStdString()},
                                           {"value", QString::fromUtf8(body->Data).toStdString()}}});
    } else {
        doc["content"] = json::array({json{{"type", "text/plain"}, {"value", Message.Body.toStdString()}}});
        if (!Message.Attachments.isEmpty()) {
            json files = json::array();
            for (const TEmailAttachment &a : Message.Attachments) {
                // Empty attachments are left out, as BuildMessage does for SMTP.
                if (a.Data.isEmpty())
                    continue;
                files.push_back(json{{"content", a.Data.toBase64().toStdString()},
                                     {"filename", a.FileName.toStdString()},
                                     {"type", a.ContentType.toStdString()},
                                     {"disposition", "attachment"}});
            }
            doc["attachments"] = files;
        }
    }
    // Bytes that are not valid UTF-8 are replaced by the Unicode replacement character; with the
    // default handler dump() would throw and the e-mail would fail.
    return QByteArray::fromStdString(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Settings is not used here: the address and the sender come from the object. As with SMTP, each
// return of false sets Error.
bool THttpEmailSender::Send(const TEmailSettings &Settings, const TEmailMessage &Message, QString &Error)
{
    try {
        if (Url.isEmpty() || ServiceSender.isEmpty()) {
            Error = tr("Automatic e-mail is not available in this version; choose your own mail server in the "
                       "e-mail settings");
            return false;
        }
        const QUrl url(Url);
        const QString serverText = url.host();
        // Anything but https is refused before the request is built, so the message does not leave
        // unencrypted.
        if (url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
            Error = trArg("The server address is not valid: %s", Url);
            return false;
        }
        const QByteArray request = BuildRequest(Message);
        CurlHandle curl(TimeoutMs);
        if (!curl) {
            Error = trArg("Sending through %s failed", serverText);
            return false;
        }
        const QByteArray urlText = url.toEncoded();
        curl.set(CURLOPT_URL, urlText.constData());
        curl.set(CURLOPT_PROTOCOLS_STR, "https");
        // A redirect is not followed: its status lies outside the accepted range below and is
        // reported as a failure.
        curl.set(CURLOPT_FOLLOWLOCATION, 0L);
        curl.set(CURLOPT_POST, 1L);
        // libcurl does not copy these bytes, so request has to live until the transfer has ended.
        curl.set(CURLOPT_POSTFIELDS, request.constData());
        curl.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.size()));
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // A header with no value removes the one libcurl would add. For a large body it could
        // otherwise wait for a "100 Continue" before sending.
        headers = curl_slist_append(headers, "Expect:");
        curl.set(CURLOPT_HTTPHEADER, headers);
        Response response;
        curl.set(CURLOPT_WRITEFUNCTION, keepBody);
        curl.set(CURLOPT_WRITEDATA, &response);
        curl.set(CURLOPT_HEADERFUNCTION, keepStatusLine);
        curl.set(CURLOPT_HEADERDATA, &response);

        const CURLcode result = PerformTransfer(curl.get());
        curl_slist_free_all(headers);
        if (result == CURLE_ABORTED_BY_CALLBACK && TransferCancelled()) {
            Error = ETransferCancelled().message();
            return false;
        }
        if (result != CURLE_OK) {
            Error = describeFailure(curl.get(), result, curl.detail(result), QString(), serverText);
            return false;
        }
        // A completed transfer says nothing about acceptance, since libcurl reports CURLE_OK for
        // an HTTP error status too; the status decides.
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status <= 202)
            return true;
        // Both texts go in through one arg() call. In separate calls a "%3" inside the status text
        // would itself be replaced by the body.
        Error = QStringLiteral("%1 %2: %3")
                    .arg(status)
                    .arg(response.StatusText, QString::fromUtf8(response.Body).trimmed().left(1000));
        return false;
    } catch (const std::exception &e) {
        Error = QString::fromUtf8(e.what());
        return false;
    }
}

} // namespace flowtally
