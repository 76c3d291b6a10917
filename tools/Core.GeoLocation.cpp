#include "tools/Core.GeoLocation.h"

#include "Version.h"
#include "display/GUI.SVGRenderer.h"
#include "engine/General.Addresses.h"
#include "engine/General.Cancel.h"
#include "engine/General.Failure.h"
#include "engine/General.Http.h"
#include "engine/OSUtil.h"
#include "tools/General.MaxMind.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryFile>

#include <curl/curl.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace flowtally {

namespace {

constexpr const char *kMonthPlaceholder = "{YYYY-MM}";

// The body of one address on its way into the file: a gzip stream (by its
// first two bytes) is unpacked as it arrives, anything else is written as it
// is.
struct TDownload
{
    TGeoLocationFetcher *Fetcher = nullptr;
    QFile *File = nullptr;
    std::function<void()> Progress;
    bool TooLarge = false;
    bool Failed = false;    // the file could not be written or the stream is damaged
    QString Problem;
    QString WriteFailure;   // why the file could not be written, in the user's words
    int64_t Written = 0;    // bytes in the file
    QByteArray Head;        // the first bytes, until the kind is known
    bool Decided = false;
    bool Gzip = false;
    bool StreamEnded = false;
    z_stream Stream{};
    bool StreamOpen = false;

    ~TDownload()
    {
        if (StreamOpen)
            inflateEnd(&Stream);
    }

    bool Write(const char *Data, qint64 Size)
    {
        if (Written + Size > Fetcher->MaxUnpackedBytes) {
            TooLarge = true;
            return false;
        }
        if (File->write(Data, Size) != Size) {
            Failed = true;
            Problem = File->errorString();
            WriteFailure = FileFailureText(*File, Fetcher->Target, false);
            return false;
        }
        Written += Size;
        return true;
    }

    bool Inflate(const char *Data, size_t Size)
    {
        Stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Data));
        Stream.avail_in = uInt(Size);
        char out[65536];
        // Until the input is used up and the output no longer fills the
        // buffer (a full buffer may leave output pending).
        do {
            if (StreamEnded) {
                if (Stream.avail_in == 0)
                    break;
                // A further gzip member follows (as `cat a.gz b.gz` makes).
                if (inflateReset(&Stream) != Z_OK)
                    return Damaged();
                StreamEnded = false;
            }
            Stream.next_out = reinterpret_cast<Bytef *>(out);
            Stream.avail_out = sizeof out;
            const int result = inflate(&Stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                return Damaged();
            if (!Write(out, qint64(sizeof out - Stream.avail_out)))
                return false;
            if (result == Z_STREAM_END)
                StreamEnded = true;
            else if (result == Z_BUF_ERROR && Stream.avail_in > 0 && Stream.avail_out > 0)
                return Damaged();
        } while (Stream.avail_in > 0 || Stream.avail_out == 0);
        return true;
    }

    bool Damaged()
    {
        Failed = true;
        Problem = Stream.msg ? QString::fromUtf8(Stream.msg) : QStringLiteral("damaged gzip data");
        return false;
    }

    bool Take(const char *Data, size_t Size)
    {
        if (!Decided) {
            Head.append(Data, qsizetype(Size));
            if (Head.size() < 2)
                return true;
            Decided = true;
            Gzip = uchar(Head[0]) == 0x1f && uchar(Head[1]) == 0x8b;
            if (Gzip) {
                if (inflateInit2(&Stream, 15 + 16) != Z_OK)
                    return Damaged();
                StreamOpen = true;
            }
            const QByteArray first = std::exchange(Head, QByteArray());
            return Gzip ? Inflate(first.constData(), size_t(first.size())) : Write(first.constData(), first.size());
        }
        return Gzip ? Inflate(Data, Size) : Write(Data, qint64(Size));
    }

    // After the transfer: what is still held back, and whether a gzip
    // stream came to its end.
    bool Finish()
    {
        if (!Decided && !Head.isEmpty() && !Write(Head.constData(), Head.size()))
            return false;
        if (Gzip && !StreamEnded) {
            Failed = true;
            Problem = QStringLiteral("the gzip data ends early");
            return false;
        }
        return true;
    }
};

// A database whose records give a country code ("country" → "iso_code")
// for one of a few well-known public addresses at least: an address
// database of another kind (networks, cities without countries) is none.
bool IsCountryDatabase(const TMMDBReader &Reader)
{
    for (const char *address : {"1.2.3.4", "8.8.8.8", "1.1.1.1", "81.2.69.130", "2001:4860:4860::8888"}) {
        TMMDBReader::TValue code;
        try {
            if (Reader.LookupPath(QLatin1String(address), {"country", "iso_code"}, code) && code.is_string() &&
                !code.get_ref<const std::string &>().empty())
                return true;
        } catch (const EMMDBError &) {
            // An IPv6 sample in an IPv4 database: the other samples tell.
        }
    }
    return false;
}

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
    d->Fetcher->BytesReceived += int64_t(n);
    if (!d->Take(data, n))
        return 0;
    d->Progress();
    return n;
}

} // namespace

QStringList CountryDatabaseFolders()
{
    // The data folder's place is kept even when there is none (an empty
    // name), so that the folders after it are always the system's.
    const QString data = GetOSUtil().GetAppDataPath(QString::fromLatin1(kCompanyName), QString::fromLatin1(kProductName));
    return {data, QStringLiteral("/var/lib/GeoIP"), QStringLiteral("/usr/share/GeoIP")};
}

QString FindCountryDatabase(const QStringList &Folders)
{
    for (qsizetype i = 0; i < Folders.size(); ++i) {
        if (Folders[i].isEmpty())
            continue;
        const QDir dir(Folders[i]);
        const QStringList files = dir.entryList({QStringLiteral("*.mmdb")}, QDir::Files | QDir::Readable, QDir::Name);
        if (i == 0) {
            if (!files.isEmpty())
                return dir.filePath(files.first());
            continue;
        }
        // The system's folders hold the databases of every kind that other
        // programs use (networks, cities, countries): the first that names
        // countries is taken; one that cannot be read is passed over.
        for (const QString &file : files) {
            try {
                if (IsCountryDatabase(*TMMDBReader::Open(dir.filePath(file))))
                    return dir.filePath(file);
            } catch (const std::exception &) {
            }
        }
    }
    return QString();
}

namespace {

std::mutex g_fetchersLock;
std::set<TGeoLocationFetcher *> g_fetchers;

} // namespace

TGeoLocationFetcher::TGeoLocationFetcher(const QString &Url, const QString &Target)
    : TThread(true, 0x400000)
    , Url(Url)
    , Target(Target)
{
    std::lock_guard lock(g_fetchersLock);
    g_fetchers.insert(this);
}

TGeoLocationFetcher::~TGeoLocationFetcher()
{
    Terminate();
    WaitFor();
    std::lock_guard lock(g_fetchersLock);
    g_fetchers.erase(this);
}

void StopGeoLocationFetchers()
{
    std::lock_guard lock(g_fetchersLock);
    for (TGeoLocationFetcher *fetcher : g_fetchers)
        fetcher->Terminate();
    for (TGeoLocationFetcher *fetcher : g_fetchers)
        fetcher->WaitFor();
}

QString TGeoLocationFetcher::DefaultUrl()
{
    return OutsideAddress(TOutsideAddress::CountryDatabase);
}

QStringList TGeoLocationFetcher::Candidates(const QString &Url, QDate Today)
{
    const QString placeholder = QLatin1String(kMonthPlaceholder);
    if (!Url.contains(placeholder))
        return {Url};
    QStringList result;
    for (const QDate month : {Today, Today.addMonths(-1)})
        result << QString(Url).replace(placeholder, month.toString(QStringLiteral("yyyy-MM")));
    return result;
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

bool TGeoLocationFetcher::Fetch(const QString &Address, QFile &File, bool LastCandidate)
{
    File.resize(0);
    File.seek(0);
    BytesReceived = 0;
    CURL *curl = NewVerifiedCurl();
    if (!curl)
        throw Exception(QStringLiteral("Cannot create an HTTP client"));
    char error[CURL_ERROR_SIZE] = {};
    TDownload download;
    download.Fetcher = this;
    download.File = &File;
    download.Progress = [this] { Progress(); };
    const QByteArray url = Address.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, StallSeconds);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    // Terminate (a closed window, the end of the program) ends it at once.
    const CURLcode code = PerformTransfer(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const QString failure = code != CURLE_OK ? CurlFailureText(curl, code, error, ServerOfUrl(Address)) : QString();
    curl_easy_cleanup(curl);
    if (Cancelled || TransferCancelled())
        return true; // the caller leaves
    if (download.TooLarge)
        throw Exception(QStringLiteral("The country database is larger than %1 MB")
                            .arg(std::min(MaxBytes, MaxUnpackedBytes) / (1024 * 1024)));
    if (code == CURLE_HTTP_RETURNED_ERROR && status == 404 && !LastCandidate)
        return false;
    if (!download.WriteFailure.isEmpty())
        throw Exception(download.WriteFailure);
    if (download.Failed)
        throw Exception(QStringLiteral("The country database download is damaged: %1").arg(download.Problem));
    if (code != CURLE_OK)
        throw Exception(failure);
    if (BytesReceived == 0)
        throw Exception(QStringLiteral("The country database download was empty"));
    if (!download.Finish())
        throw Exception(download.Problem.isEmpty()
                            ? QStringLiteral("The country database download is damaged")
                            : QStringLiteral("The country database download is damaged: %1").arg(download.Problem));
    return true;
}

void TGeoLocationFetcher::Execute()
{
    try {
        if (Target.isEmpty())
            throw Exception(QStringLiteral("There is no folder to save the country database in"));
        if (Url.isEmpty())
            throw Exception(QStringLiteral("No address is set for the country database"));
        const QFileInfo target(Target);
        // The body goes to a temporary file beside the target, so the final
        // rename replaces the old file in one step.
        QTemporaryFile file(target.absolutePath() + QStringLiteral("/.geolite2-XXXXXX.part"));
        if (!file.open())
            throw Exception(FileFailureText(file, Target, true));
        const QStringList candidates = Candidates(Url, Today ? Today() : QDateTime::currentDateTimeUtc().date());
        QString source;
        for (qsizetype i = 0; i < candidates.size() && source.isEmpty(); ++i) {
            if (Fetch(candidates[i], file, i + 1 == candidates.size()))
                source = candidates[i];
            if (Cancelled || TransferCancelled())
                return; // the temporary file goes with `file`
        }
        if (!file.flush())
            throw Exception(FileFailureText(file, Target, false));
        // Only a file that opens as a country database replaces the old one.
        try {
            if (!IsCountryDatabase(*TMMDBReader::Open(file.fileName())))
                throw EMMDBError(QStringLiteral("it names no country for any of the sample addresses"));
        } catch (const EMMDBError &e) {
            throw Exception(QStringLiteral("The downloaded file is not a country database: %1").arg(e.message()));
        }
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                            QFileDevice::ReadOther);
        if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(Target).constData()) != 0)
            throw Exception(FileFailureText(errno, Target, true));
        file.setAutoRemove(false);
        SourceUrl = source;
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
    // DB-IP names its databases "DBIP-...".
    const TMMDBReader::TValue &meta = Reader->Metadata();
    if (meta.is_object()) {
        const auto type = meta.find("database_type");
        FromDbIp = type != meta.end() && type->is_string() &&
                   QString::fromStdString(type->get<std::string>()).startsWith(QStringLiteral("DBIP"), Qt::CaseInsensitive);
    }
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
