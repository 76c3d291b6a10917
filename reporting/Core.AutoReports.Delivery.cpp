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
#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

namespace {

// One report file's write, shared by the run and the thread that does it:
// a file system that hangs (a network or FUSE mount whose server does not
// answer) holds that thread, never the run, which a stop ends at once. The
// thread touches nothing but this (no translation, no Qt globals), so it
// may outlive the program's units.
struct TFileWrite
{
    QByteArray Native;              // the target
    std::vector<QByteArray> Temps;  // free names beside it, tried in turn
    QByteArray Data;
    int DoneFd = -1; // eventfd, readable once the write has ended
    std::atomic<bool> Done{false};
    // The run gave up waiting: the write, should it ever end, leaves no
    // file behind.
    std::atomic<bool> Abandoned{false};
    // The outcome: an error number (0: written), whether it came while
    // creating the file, and a target that is not a regular file.
    int Error = 0;
    bool Creating = false;
    bool NotRegular = false;
    ~TFileWrite()
    {
        if (DoneFd >= 0)
            ::close(DoneFd);
    }
};

// The write itself: the report beside the target under a name of its own,
// renamed into place, so no half-written report is ever seen there.
void WriteReportFile(TFileWrite &W)
{
    // Only a regular file is replaced: never a link, a device or a pipe.
    struct stat Old {};
    const bool Exists = ::lstat(W.Native.constData(), &Old) == 0;
    if (Exists && !S_ISREG(Old.st_mode)) {
        W.NotRegular = true;
        return;
    }
    int Fd = -1;
    const QByteArray *Temp = nullptr;
    for (const QByteArray &Name : W.Temps) {
        Temp = &Name;
        Fd = ::open(Name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (Fd >= 0 || errno != EEXIST)
            break;
    }
    if (Fd < 0) {
        W.Error = errno;
        W.Creating = true;
        return;
    }
    int Error = 0;
    if (Exists)
        ::fchmod(Fd, Old.st_mode & 07777);
    if (!WriteAll(Fd, W.Data))
        Error = errno;
    if (::close(Fd) != 0 && Error == 0)
        Error = errno;
    if (Error == 0 && W.Abandoned)
        Error = ECANCELED;
    if (Error == 0 && ::rename(Temp->constData(), W.Native.constData()) != 0) {
        Error = errno;
        W.Creating = true;
    }
    if (Error != 0)
        ::unlink(Temp->constData());
    W.Error = Error;
}

} // namespace

void TAutoReport::SaveToFile(const QByteArray &Data, const TAutoReportRunContext &Context) const
{
    const QString Path = GetOSUtil().ExpandEnvironment(ExpandDatePlaceholders(Target, Context.Clock));
    if (Path.isEmpty())
        FileError(Path, ENOENT, true);
    auto W = std::make_shared<TFileWrite>();
    W->Native = QFile::encodeName(Path);
    const QFileInfo Info(Path);
    for (int Try = 0; Try < 16; ++Try)
        W->Temps.push_back(QFile::encodeName(Info.absolutePath() + QStringLiteral("/.") + Info.fileName()
                                             + QLatin1Char('.')
                                             + QString::number(QRandomGenerator::global()->generate(), 36)
                                             + QStringLiteral(".tmp")));
    W->Data = Data;
    W->DoneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (W->DoneFd < 0)
        FileError(Path, errno, true);
    std::thread([W] {
        WriteReportFile(*W);
        W->Done.store(true, std::memory_order_release);
        const uint64_t One = 1;
        [[maybe_unused]] const ssize_t N = ::write(W->DoneFd, &One, sizeof One);
    }).detach();
    // Waits for the write or for the run's stop, whichever comes first.
    pollfd Fds[3] = {{W->DoneFd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    int Stops[2] = {-1, -1};
    const int Count = TransferCancelDescriptors(Stops);
    for (int I = 0; I < Count; ++I)
        Fds[1 + I].fd = Stops[I];
    while (!W->Done.load(std::memory_order_acquire)) {
        if (TransferCancelled()) {
            W->Abandoned = true;
            throw EAutoReportException(QDir::toNativeSeparators(Path) + QStringLiteral(": ")
                                       + ETransferCancelled().message());
        }
        if (::poll(Fds, nfds_t(1 + Count), Count ? -1 : 100) < 0 && errno != EINTR)
            FileError(Path, errno, true);
    }
    if (W->NotRegular)
        throw EAutoReportException(FailureText(TFailureKind::FileCreate, QDir::toNativeSeparators(Path),
                                               QStringLiteral("not a regular file")));
    if (W->Error != 0)
        FileError(Path, W->Error, W->Creating);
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
