#pragma once
// Why a transfer or a file write failed, told in the user's language: one
// translated sentence per kind of failure, naming the server or the file,
// followed by the technical detail (libcurl's or the system's own text) in
// parentheses. Every part of the program that reports such a failure builds
// its message here.
#include <QString>
#include <QStringView>

#include <curl/curl.h>

class QFileDevice;

namespace flowtally {

enum class TFailureKind {
    Transfer,        // the exchange with the server broke off or failed
    Resolve,         // the server's name was not found
    Connect,         // no connection to the server
    Refused,         // the server refused the connection
    TimedOut,        // the server did not answer in time
    Tls,             // no secure connection could be made
    Certificate,     // the server's certificate is not trusted
    CertificateName, // the certificate names another server
    Address,         // the address is not one the program can use
    FileCreate,      // a file could not be created
    FileWrite,       // a file could not be written
    MissingFolder,   // the file's folder does not exist
    DiskFull,        // no space left for the file
    Permission,      // no permission to write the file
};

// The kind of a libcurl failure: its result code, the system's error number
// of the last connection attempt (CURLINFO_OS_ERRNO; 0 when none) and
// libcurl's text (which tells a certificate for another name apart).
TFailureKind CurlFailureKind(CURLcode Code, long OsErrno, QStringView Detail);
// The kind of a failed file operation by its errno; Creating tells a failed
// creation from a failed write where the number does not say more.
TFailureKind FileFailureKind(int Errno, bool Creating);

// The sentence of Kind in the current language, naming Subject (a server
// as "host" or "host:port", or a file's path).
QString FailureSentence(TFailureKind Kind, const QString &Subject);
// The sentence, then " (Detail)" when there is a detail.
QString FailureText(TFailureKind Kind, const QString &Subject, const QString &Detail);

// The message of a failed libcurl transfer on Curl: libcurl's error buffer
// (ErrorBuffer, may be null or empty) or else the result's own text as the
// detail. Server names the other side.
QString CurlFailureText(CURL *Curl, CURLcode Code, const char *ErrorBuffer, const QString &Server);
// The server part of a URL as the sentences name it: "host" or "host:port",
// without user name or password.
QString ServerOfUrl(const QString &Url);

// The message of a file operation on Path that failed with Errno; the
// system's text for it is the detail (Detail, when given, replaces it).
QString FileFailureText(int Errno, const QString &Path, bool Creating, const QString &Detail = QString());
// The same for a QFile or QSaveFile whose open, write or commit failed: the
// error number is found from the device's error text, the text is the detail.
QString FileFailureText(const QFileDevice &File, const QString &Path, bool Creating);

} // namespace flowtally
