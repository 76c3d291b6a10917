#include "tools/Core.GeoLocation.h"

#include "Version.h"
#include "engine/General.Http.h"
#include "engine/OSUtil.h"
#include "tools/General.MaxMind.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryFile>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef FLOWTALLY_COUNTRY_DATABASE_URL
#define FLOWTALLY_COUNTRY_DATABASE_URL "https://www.flowtally.example/download/support/geolite2.mmdb"
#endif

namespace flowtally {

namespace {

struct TDownload
{
    TGeoLocationFetcher *Fetcher;
    QFile *File;
    bool TooLarge = false;
    std::function<void()> Progress;
};

size_t WriteChunk(char *data, size_t size, size_t count, void *user)
{
    auto *d = static_cast<TDownload *>(user);
    const size_t n = size * count;
    if (d->Fetcher->Cancelled)
        return 0; // nothing more is taken once cancelled
    if (d->Fetcher->BytesReceived + int64_t(n) > d->Fetcher->MaxBytes) {
        d->TooLarge = true;
        return 0;
    }
    if (d->File->write(data, qint64(n)) != qint64(n))
        return 0;
    d->Fetcher->BytesReceived += int64_t(n);
    d->Progress();
    return n;
}

} // namespace

QStringList CountryDatabaseFolders()
{
    QStringList folders;
    const QString data = GetOSUtil().GetAppDataPath(QString::fromLatin1(kCompanyName), QString::fromLatin1(kProductName));
    if (!data.isEmpty())
        folders << data;
    folders << QStringLiteral("/var/lib/GeoIP") << QStringLiteral("/usr/share/GeoIP");
    return folders;
}

QString FindCountryDatabase(const QStringList &Folders)
{
    for (const QString &folder : Folders) {
        const QDir dir(folder);
        const QStringList files = dir.entryList({QStringLiteral("*.mmdb")}, QDir::Files | QDir::Readable, QDir::Name);
        if (!files.isEmpty())
            return dir.filePath(files.first());
    }
    return QString();
}

TGeoLocationFetcher::TGeoLocationFetcher(const QString &Url, const QString &Target)
    : TThread(true, 0x400000)
    , Url(Url)
    , Target(Target)
{
}

TGeoLocationFetcher::~TGeoLocationFetcher()
{
    Terminate();
    WaitFor();
}

QString TGeoLocationFetcher::DefaultUrl()
{
    return QStringLiteral(FLOWTALLY_COUNTRY_DATABASE_URL);
}

QString TGeoLocationFetcher::DefaultTarget()
{
    const QString data = GetOSUtil().GetAppDataPath(QString::fromLatin1(kCompanyName), QString::fromLatin1(kProductName));
    return data.isEmpty() ? QString() : QDir(data).filePath(QStringLiteral("geolite2.mmdb"));
}

void TGeoLocationFetcher::Progress()
{
    // Not waited for; a call still queued when this object goes is dropped.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (OnProgress)
                OnProgress(BytesReceived.load());
        },
        Qt::QueuedConnection);
}

void TGeoLocationFetcher::Execute()
{
    try {
        if (Target.isEmpty())
            throw Exception(QStringLiteral("There is no folder to save the country database in"));
        const QFileInfo target(Target);
        // The body goes to a temporary file beside the target, so the final
        // rename replaces the old file in one step.
        QTemporaryFile file(target.absolutePath() + QStringLiteral("/.geolite2-XXXXXX.part"));
        if (!file.open())
            throw Exception(QStringLiteral("Cannot create a file in %1: %2").arg(target.absolutePath(), file.errorString()));
        CURL *curl = NewVerifiedCurl();
        if (!curl)
            throw Exception(QStringLiteral("Cannot create an HTTP client"));
        char error[CURL_ERROR_SIZE] = {};
        TDownload download{this, &file, false, [this] { Progress(); }};
        const QByteArray url = Url.toUtf8();
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteChunk);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (Cancelled)
            return; // the temporary file goes with `file`
        if (download.TooLarge)
            throw Exception(QStringLiteral("The country database is larger than %1 MB").arg(MaxBytes / (1024 * 1024)));
        if (code != CURLE_OK)
            throw Exception(error[0] ? QString::fromUtf8(error) : QString::fromUtf8(curl_easy_strerror(code)));
        if (BytesReceived == 0)
            throw Exception(QStringLiteral("The country database download was empty"));
        if (!file.flush())
            throw Exception(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
        // Only a file that opens as a database replaces the old one.
        try {
            TMMDBReader::Open(file.fileName());
        } catch (const EMMDBError &e) {
            throw Exception(QStringLiteral("The downloaded file is not a country database: %1").arg(e.message()));
        }
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                            QFileDevice::ReadOther);
        if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(Target).constData()) != 0)
            throw Exception(QStringLiteral("Cannot save %1: %2").arg(Target, QString::fromLocal8Bit(strerror(errno))));
        file.setAutoRemove(false);
        Success = true;
    } catch (const Exception &e) {
        ErrorMessage = e.message();
    } catch (const std::exception &e) {
        ErrorMessage = QString::fromLocal8Bit(e.what());
    }
}

} // namespace flowtally
