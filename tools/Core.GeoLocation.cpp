#include "tools/Core.GeoLocation.h"

#include "Version.h"
#include "display/GUI.SVGRenderer.h"
#include "engine/General.Http.h"
#include "engine/OSUtil.h"
#include "tools/General.MaxMind.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryFile>

#include <curl/curl.h>

#include <cmath>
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

// ---------------------------------------------------------------------------
// TGeoLocationCache

TGeoLocationCache::TGeoLocationCache(QObject *Owner)
    : TGeoLocationCache(Owner, FindCountryDatabase())
{
}

TGeoLocationCache::TGeoLocationCache(QObject *Owner, const QString &DatabaseFile)
    : TDynamicImageList(Owner)
{
    if (DatabaseFile.isEmpty())
        return;
    Reader = TMMDBReader::Open(DatabaseFile);
    this->DatabaseFile = DatabaseFile;
    Available = true;
}

TGeoLocationCache::~TGeoLocationCache() = default;

const QStringList &TGeoLocationCache::FlagCodes()
{
    static const QStringList codes = QStringLiteral(
        "ad ae af ag ai al am ao ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo br bs bt bw by bz "
        "ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ea ec ee eg eh er es et fi "
        "fj fk fm fo fr ga gb gd ge gg gh gi gl gm gn gq gr gt gu gw gy hk hn hr ht hu id ie il im in io iq ir "
        "is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mg mh "
        "mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk "
        "pl pn pr ps pt pw py qa ro rs ru rw sa sb sc sd se sg si sk sl sm sn so sr ss st sv sx sy sz tc td tg "
        "th tj tk tl tm tn to tr tt tv tw tz ua ug us uy uz va vc ve vg vi vn vu ws xk xx ye za zm zw")
        .split(QLatin1Char(' '));
    return codes;
}

QString TGeoLocationCache::FlagFolder()
{
    return QStringLiteral("/usr/share/iso-flags-svg/country-4x3");
}

QString TGeoLocationCache::FlagSource(const QString &Code)
{
    // Only the codes of the flag set; the code also becomes part of a path.
    if (!FlagCodes().contains(Code))
        return QString();
    const QString file = FlagFolder() + QLatin1Char('/') + Code + QStringLiteral(".svg");
    if (QFileInfo(file).isFile())
        return file;
    const QString resource = SvgResourcePath(QStringLiteral("flag_") + Code);
    if (QFile::exists(resource))
        return resource;
    return QString();
}

int TGeoLocationCache::GetImageIndex(const QString &Address)
{
    if (!Reader)
        return GetDefaultIndex();
    // A country code is a short text: anything else there is refused
    // without reading it.
    std::string text;
    if (!Reader->LookupText(Address, {"country", "iso_code"}, kMaxCountryCode, text))
        return GetDefaultIndex();
    if (const auto found = m_codeIndexes.find(text); found != m_codeIndexes.end())
        return found->second;
    const int index = TDynamicImageList::GetImageIndex(QString::fromStdString(text).toLower());
    m_codeIndexes.emplace(text, index);
    return index;
}

bool TGeoLocationCache::LoadImage(const QString &Code, QImage &Image)
{
    const double scale = GetScaleFactor();
    const QSize size(int(std::lround(Width() * scale)), int(std::lround(Height() * scale)));
    const QString source = FlagSource(Code);
    if (source.isEmpty())
        return false;
    try {
        Image = source.startsWith(QLatin1Char(':'))
                    ? SVGRenderer().Render(source.mid(2), size, false, THorzAlign::Center, TVertAlign::Center)
                    : SVGRenderer().RenderFile(source, size, false, THorzAlign::Center, TVertAlign::Center);
    } catch (const ESVGResourceError &) {
        return false; // an unreadable picture shows no flag
    }
    return !Image.isNull();
}

} // namespace flowtally
