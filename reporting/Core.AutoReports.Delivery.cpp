// How a scheduled report leaves the program: by e-mail, into a file or as
// the body of an HTTP POST.
#include "reporting/Core.AutoReports.h"

#include "engine/General.Cancel.h"
#include "engine/General.Failure.h"
#include "engine/General.Http.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flowtally {

const char *const DatePlaceholders[17] = {"y", "yy", "yyyy", "m", "mm", "mmm", "mmmm", "d", "dd",
                                          "ddd", "dddd", "h", "hh", "n", "nn", "s", "ss"};

QString TAutoReport::ExpandDatePlaceholders(const QString &Target, const std::function<QDateTime()> &Clock)
{
    if (!Target.contains(QLatin1Char('%')))
        return Target;
    QString Result = Target;
    for (const char *Pattern : DatePlaceholders) {
        const QString Mask = QString::fromLatin1(Pattern);
        const QString Key = QLatin1Char('%') + Mask + QLatin1Char('%');
        if (!Result.contains(Key, Qt::CaseInsensitive))
            continue;
        const QDateTime Now = Clock ? Clock() : QDateTime::currentDateTime();
        Result.replace(Key, formatDateTimeMask(Mask, Now), Qt::CaseInsensitive);
    }
    return Result;
}

// ---------------------------------------------------------------------------
// E-mail

void TAutoReport::SendEmail(const QByteArray &Data, const TAutoReportRunContext &Context) const
{
    const char *Kind = Period == rpWeekly ? "Weekly report" : Period == rpMonthly ? "Monthly report" : "Daily report";
    TEmailMessage Message;
    Message.Subject = QStringLiteral("[%1] %2 %3")
                          .arg(Context.ComputerName, QStringLiteral("Flowtally"),
                               Lang().Translate(QString::fromLatin1(Kind)));
    Message.Body = Message.Subject;
    const int F = Format <= rfJSON ? Format : rfTXT;
    Message.Attachments << TEmailAttachment(QStringLiteral("Flowtally") + QLatin1String(ReportExtensions[F]),
                                            QLatin1String(ReportMimeTypes[F]), Data);
    Message.Recipients = Target;
    QString Error;
    if (!EmailSender().Send(Context.Email, Message, Error))
        throw EAutoReportException(Error);
}

// ---------------------------------------------------------------------------
// File

namespace {

[[noreturn]] void FileError(const QString &Path, int Error, bool Creating)
{
    throw EAutoReportException(FileFailureText(Error, QDir::toNativeSeparators(Path), Creating));
}

bool WriteAll(int Fd, const QByteArray &Data)
{
    const char *P = Data.constData();
    qsizetype Left = Data.size();
    while (Left > 0) {
        const ssize_t N = ::write(Fd, P, size_t(Left));
        if (N < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        P += N;
        Left -= N;
    }
    return true;
}

} // namespace

void TAutoReport::SaveToFile(const QByteArray &Data, const TAutoReportRunContext &Context) const
{
    const QString Path = GetOSUtil().ExpandEnvironment(ExpandDatePlaceholders(Target, Context.Clock));
    if (Path.isEmpty())
        FileError(Path, ENOENT, true);
    const QByteArray Native = QFile::encodeName(Path);
    // Only a regular file is replaced: never a link, a device or a pipe.
    struct stat Old {};
    const bool Exists = ::lstat(Native.constData(), &Old) == 0;
    if (Exists && !S_ISREG(Old.st_mode))
        throw EAutoReportException(FailureText(TFailureKind::FileCreate, QDir::toNativeSeparators(Path),
                                               QStringLiteral("not a regular file")));
    // The report is written beside the target under a name of its own and
    // renamed into place, so no half-written report is ever seen there.
    const QFileInfo Info(Path);
    int Fd = -1;
    QByteArray Temp;
    for (int Try = 0; Try < 16 && Fd < 0; ++Try) {
        Temp = QFile::encodeName(Info.absolutePath() + QStringLiteral("/.") + Info.fileName() + QLatin1Char('.')
                                 + QString::number(QRandomGenerator::global()->generate(), 36)
                                 + QStringLiteral(".tmp"));
        Fd = ::open(Temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (Fd < 0 && errno != EEXIST)
            FileError(Path, errno, true);
    }
    if (Fd < 0)
        FileError(Path, EEXIST, true);
    int Error = 0;
    bool Creating = false;
    if (Exists)
        ::fchmod(Fd, Old.st_mode & 07777);
    if (!WriteAll(Fd, Data))
        Error = errno;
    if (::close(Fd) != 0 && Error == 0)
        Error = errno;
    if (Error == 0 && ::rename(Temp.constData(), Native.constData()) != 0) {
        Error = errno;
        Creating = true;
    }
    if (Error != 0) {
        ::unlink(Temp.constData());
        FileError(Path, Error, Creating);
    }
}

// ---------------------------------------------------------------------------
// HTTP POST

namespace {

size_t DiscardBody(char *, size_t Size, size_t Count, void *)
{
    return Size * Count;
}

// Keeps the reason phrase of the last status line.
size_t ReadStatusLine(char *Data, size_t Size, size_t Count, void *User)
{
    const size_t N = Size * Count;
    const QByteArray Line = QByteArray(Data, qsizetype(N)).trimmed();
    if (Line.startsWith("HTTP/")) {
        const QList<QByteArray> Parts = Line.split(' ');
        *static_cast<QString *>(User) =
            Parts.size() > 2 ? QString::fromLatin1(Line.mid(Parts[0].size() + Parts[1].size() + 2)) : QString();
    }
    return N;
}

} // namespace

void TAutoReport::PostHttp(const QByteArray &Data, const TAutoReportRunContext &Context) const
{
    // A password in the address is not repeated in messages.
    const QString Shown = QUrl(Target).toString(QUrl::RemovePassword);
    CURL *Curl = NewVerifiedCurl();
    if (!Curl)
        throw EAutoReportException(QStringLiteral("HTTP POST %1: %2 %3").arg(Shown, QStringLiteral("-1"), QStringLiteral("Out of memory")));
    const int F = Format <= rfJSON ? Format : rfTXT;
    const QByteArray ContentType =
        QByteArray("Content-Type: ") + ReportMimeTypes[F] + "; charset=utf-8";
    curl_slist *Headers = nullptr;
    Headers = curl_slist_append(Headers, ContentType.constData());
    Headers = curl_slist_append(Headers, "Connection: close");
    Headers = curl_slist_append(Headers, "Expect:");
    const QByteArray Url = Target.toUtf8();
    QString StatusText;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(Curl, CURLOPT_URL, Url.constData());
    curl_easy_setopt(Curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(Curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(Curl, CURLOPT_POST, 1L);
    curl_easy_setopt(Curl, CURLOPT_POSTFIELDS, Data.constData());
    curl_easy_setopt(Curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Data.size()));
    curl_easy_setopt(Curl, CURLOPT_HTTPHEADER, Headers);
    curl_easy_setopt(Curl, CURLOPT_USERAGENT, "Flowtally");
    curl_easy_setopt(Curl, CURLOPT_CONNECTTIMEOUT, std::min(Context.HttpTimeoutSeconds, 30L));
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT, Context.HttpTimeoutSeconds);
    curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(Curl, CURLOPT_HEADERFUNCTION, ReadStatusLine);
    curl_easy_setopt(Curl, CURLOPT_HEADERDATA, &StatusText);
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, ErrorBuffer);
    // The end of the program ends it at once.
    const CURLcode Code = PerformTransfer(Curl);
    long Status = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &Status);
    const QString Failure = Code != CURLE_OK ? CurlFailureText(Curl, Code, ErrorBuffer, ServerOfUrl(Target)) : QString();
    curl_easy_cleanup(Curl);
    curl_slist_free_all(Headers);
    if (Code == CURLE_ABORTED_BY_CALLBACK && TransferCancelled())
        throw EAutoReportException(QStringLiteral("HTTP POST %1: %2").arg(Shown, ETransferCancelled().message()));
    if (Code != CURLE_OK)
        throw EAutoReportException(QStringLiteral("HTTP POST %1: %2").arg(Shown, Failure));
    if (Status < 200 || Status > 204)
        throw EAutoReportException(QStringLiteral("HTTP POST %1: %2 %3").arg(Shown, QString::number(Status), StatusText));
}

} // namespace flowtally
