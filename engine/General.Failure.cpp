/*
 * Turns libcurl codes and errno values into one sentence a user can read. A number is first sorted
 * into a TFailureKind, the kind picks an English sentence, and that is translated and filled with
 * the server or file name; FailureText then adds the technical detail in brackets. CurlFailureText
 * and the two FileFailureText functions are the entry points that run this whole chain. No state
 * is kept between calls.
 */
#include "engine/General.Failure.h"

#include "engine/General.Lang.h"

#include <QFileDevice>
#include <QUrl>

#include <cerrno>
#include <cstring>

namespace flowtally {

// OsErrno matters only for a failed connection and Detail only for a failed certificate check; the
// other codes decide by themselves.
TFailureKind CurlFailureKind(CURLcode Code, long OsErrno, QStringView Detail)
{
    switch (Code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TFailureKind::Resolve;
    case CURLE_COULDNT_CONNECT:
        // The system's reason of the last attempt says more than libcurl's code.
        switch (OsErrno) {
        case ECONNREFUSED: return TFailureKind::Refused;
        case ETIMEDOUT: return TFailureKind::TimedOut;
        // Also taken when OsErrno is 0, that is, when no system reason is known.
        default: return TFailureKind::Connect;
        }
    case CURLE_OPERATION_TIMEDOUT:
        return TFailureKind::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
        // OpenSSL's reasons for a certificate of another server.
        if (Detail.contains(u"subject name", Qt::CaseInsensitive) || Detail.contains(u"host name", Qt::CaseInsensitive) ||
            Detail.contains(u"hostname", Qt::CaseInsensitive) || Detail.contains(u"IP address mismatch", Qt::CaseInsensitive))
            return TFailureKind::CertificateName;
        // A detail such as "self-signed certificate" has none of the name phrases and ends up
        // here.
        return TFailureKind::Certificate;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return TFailureKind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return TFailureKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return TFailureKind::Address;
    // Codes not listed still get a usable, general sentence.
    default:
        return TFailureKind::Transfer;
    }
}

TFailureKind FileFailureKind(int Errno, bool Creating)
{
    switch (Errno) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return TFailureKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return TFailureKind::Permission;
    case ENOENT:
    case ENOTDIR:
        return TFailureKind::MissingFolder;
    // Creating matters only for numbers without a kind of their own: EIO gives FileCreate or
    // FileWrite, while ENOSPC gives DiskFull either way. An Errno of 0 lands here too.
    default:
        return Creating ? TFailureKind::FileCreate : TFailureKind::FileWrite;
    }
}

QString FailureSentence(TFailureKind Kind, const QString &Subject)
{
    // Preset to the general sentence, so Text is set whatever value Kind holds.
    const char *Text = "The transfer with %s failed";
    switch (Kind) {
    case TFailureKind::Transfer: break;
    case TFailureKind::Resolve: Text = "The server name %s was not found"; break;
    case TFailureKind::Connect: Text = "Cannot connect to %s"; break;
    case TFailureKind::Refused: Text = "%s refused the connection"; break;
    case TFailureKind::TimedOut: Text = "%s did not answer in time"; break;
    case TFailureKind::Tls: Text = "No secure connection to %s could be made"; break;
    case TFailureKind::Certificate: Text = "The certificate of %s is not trusted"; break;
    case TFailureKind::CertificateName: Text = "The certificate of %s does not match its name"; break;
    case TFailureKind::Address: Text = "%s is not an address the program can use"; break;
    case TFailureKind::FileCreate: Text = "Cannot create the file %s"; break;
    case TFailureKind::FileWrite: Text = "Cannot write the file %s"; break;
    case TFailureKind::MissingFolder: Text = "The folder of the file %s does not exist"; break;
    case TFailureKind::DiskFull: Text = "There is no space left on the disk for the file %s"; break;
    case TFailureKind::Permission: Text = "No permission to write the file %s"; break;
    }
    // The sentence is looked up with its %s still in place and the name goes in afterwards, so one
    // translation serves every server or file. A changed wording above needs the same change in
    // the translations.
    return Lang().Translate(QString::fromLatin1(Text)).replace(QStringLiteral("%s"), Subject);
}

QString FailureText(TFailureKind Kind, const QString &Subject, const QString &Detail)
{
    const QString Sentence = FailureSentence(Kind, Subject);
    // Line breaks and runs of blanks shrink to single blanks, keeping the message on one line. A
    // detail of blanks alone counts as none and adds no empty brackets.
    const QString Shown = Detail.simplified();
    return Shown.isEmpty() ? Sentence : Sentence + QStringLiteral(" (") + Shown + QLatin1Char(')');
}

QString CurlFailureText(CURL *Curl, CURLcode Code, const char *ErrorBuffer, const QString &Server)
{
    // Stays 0 without a handle. A handle that is passed must not have been cleaned up yet, as the
    // system's number is read from it.
    long OsErrno = 0;
    if (Curl)
        curl_easy_getinfo(Curl, CURLINFO_OS_ERRNO, &OsErrno);
    // The error buffer describes this very transfer and is preferred; when it is null or empty,
    // libcurl's general text for Code takes its place.
    const QString Detail = ErrorBuffer && ErrorBuffer[0] ? QString::fromUtf8(ErrorBuffer).trimmed()
                                                         : QString::fromUtf8(curl_easy_strerror(Code));
    return FailureText(CurlFailureKind(Code, OsErrno, Detail), Server, Detail);
}

QString ServerOfUrl(const QString &Url)
{
    const QUrl Parsed(Url);
    QString Server = Parsed.host();
    // Without a host the whole URL is shown, less user name and password, which must not appear in
    // a message.
    if (Server.isEmpty())
        return Parsed.toString(QUrl::RemoveUserInfo);
    // QUrl gives an IPv6 host without brackets. They are put back so that the port stands apart:
    // host ::1 with port 8443 becomes "[::1]:8443". A URL that names no port has port() -1 and
    // gets none.
    if (Server.contains(QLatin1Char(':')))
        Server = QLatin1Char('[') + Server + QLatin1Char(']');
    return Parsed.port() >= 0 ? Server + QLatin1Char(':') + QString::number(Parsed.port()) : Server;
}

QString FileFailureText(int Errno, const QString &Path, bool Creating, const QString &Detail)
{
    // The system's text fills in only when the caller has no detail; an Errno of 0 means unknown
    // and adds nothing.
    return FailureText(FileFailureKind(Errno, Creating), Path,
                       Detail.isEmpty() && Errno != 0 ? QString::fromLocal8Bit(std::strerror(Errno)) : Detail);
}

QString FileFailureText(const QFileDevice &File, const QString &Path, bool Creating)
{
    // Qt keeps the system's text of the error, not its number: the numbers
    // that have a sentence of their own are found back by their text.
    const QString Detail = File.errorString();
    int Errno = 0;
    // Both spellings are compared because Qt's text for a number may differ from strerror's. The
    // first match wins.
    for (int Candidate : {ENOSPC, EDQUOT, EFBIG, EACCES, EPERM, EROFS, ENOENT, ENOTDIR})
        if (Detail == qt_error_string(Candidate) || Detail == QString::fromLocal8Bit(std::strerror(Candidate))) {
            Errno = Candidate;
            break;
        }
    // When no text matched, Qt's error category chooses a number that leads FileFailureKind to the
    // fitting sentence: EACCES to Permission and, for writing only, ENOSPC to DiskFull. A Detail
    // that is not empty is still shown as it is.
    if (Errno == 0 && File.error() == QFileDevice::PermissionsError)
        Errno = EACCES;
    if (Errno == 0 && File.error() == QFileDevice::ResourceError && !Creating)
        Errno = ENOSPC;
    return FileFailureText(Errno, Path, Creating, Detail);
}

} // namespace flowtally
