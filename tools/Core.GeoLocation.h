#pragma once
// Where the country database lives and how the program fetches it: the
// first "*.mmdb" file of the per-user data folder, else the first database
// with country data in the folders where Linux's GeoIP updaters put theirs;
// a download goes into the data folder.
// The country flag of an address comes from the flag cache below.
#include "display/Core.ImageList.h"
#include "engine/Core.Common.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

class QFile;

namespace flowtally {

class TMMDBReader;

// The folders searched for a country database, in order: the program's own
// (the per-user data folder; empty when there is none), then the system's.
QStringList CountryDatabaseFolders();
// The first "*.mmdb" file (by name) of the first folder, the program's own,
// when it has one; else the first "*.mmdb" file (by name) that holds country
// data in the first of the further folders that has such a file. Empty when
// there is none.
QString FindCountryDatabase(const QStringList &Folders = CountryDatabaseFolders());

// Downloads the country database on its own thread. The file arrives in a
// temporary file beside the target (a gzip stream is unpacked as it comes),
// is opened as a database as a check, and only then replaces the target; a
// failed or cancelled download leaves the old file as it was and no partial
// file behind.
class TGeoLocationFetcher : public TThread
{
public:
    // Url: HTTPS address of the database, where "{YYYY-MM}" stands for the
    // month of a monthly edition: this month's is fetched, last month's when
    // this month's is not there (404). Target: the file it replaces.
    TGeoLocationFetcher(const QString &Url, const QString &Target);
    ~TGeoLocationFetcher() override;

    // The build's address (DB-IP's free monthly country database).
    static QString DefaultUrl();
    // The file a download writes: "geolite2.mmdb" in the data folder.
    static QString DefaultTarget();
    // The addresses tried for Url in the month of Today, in order.
    static QStringList Candidates(const QString &Url, QDate Today);

    // The day that picks the month (UTC today unless a test sets it).
    std::function<QDate()> Today;
    // The address that was saved; empty until a download succeeded.
    QString SourceUrl;

    QString ErrorMessage;
    std::atomic<int64_t> BytesReceived{0};
    std::atomic<bool> Cancelled{false};
    bool Success = false;
    // The largest body accepted.
    int64_t MaxBytes = 256 * 1024 * 1024;
    // Bytes received so far; on this object's thread (the GUI thread), queued.
    std::function<void(int64_t Received)> OnProgress;
    // The unpacked database's largest size.
    int64_t MaxUnpackedBytes = 512 * 1024 * 1024;
    // Time-out of the connection's set-up, milliseconds, and how long the
    // download may move no data at all, seconds.
    long ConnectTimeoutMs = 15000;
    long StallSeconds = 30;

    const QString Url;
    const QString Target;

protected:
    void Execute() override;
    void TerminatedSet() override { Cancelled = true; }

private:
    void Progress();
    // One address into File; false (with no error) when the server has no
    // such file (404) and another address is left to try.
    bool Fetch(const QString &Address, QFile &File, bool LastCandidate);
};

// The end of the program: every download still running (a window that was
// closed leaves its download to end by itself) is cancelled and waited for.
void StopGeoLocationFetchers();

// The flag of an address's country, drawn once per country at the list's
// scale. The pictures come from the installed iso-flags-svg package; the
// few codes it lacks have pictures of our own among the resources.
class TGeoLocationCache : public TDynamicImageList
{
    Q_OBJECT
public:
    // Opens the country database FindCountryDatabase finds, if any.
    explicit TGeoLocationCache(QObject *Owner);
    // Opens DatabaseFile; none when it is empty. Raises EMMDBError when the
    // file cannot be opened or is not a usable database.
    TGeoLocationCache(QObject *Owner, const QString &DatabaseFile);
    ~TGeoLocationCache() override;

    // A database was found and opened.
    bool Available = false;
    // It is DB-IP's, whose licence asks for "IP geolocation by DB-IP".
    bool FromDbIp = false;
    // The database file in use; empty when none.
    QString DatabaseFile;

    // The flag index of an address text; -1 when the address has no country
    // (or no database, or a country without a flag). Raises EMMDBError for
    // a malformed address, undecodable data and a country code that is not a
    // text of at most kMaxCountryCode bytes.
    int GetImageIndex(const QString &Address) override;
    // Draws the flag of a lower-case country code; false when there is none.
    bool LoadImage(const QString &Code, QImage &Image) override;

    static constexpr size_t kMaxCountryCode = 8;
    // The codes that have a flag, in order.
    static const QStringList &FlagCodes();
    // The folder of the package's pictures.
    static QString FlagFolder();
    // Where the picture of a code is: a file, a resource path (":/flag_xx")
    // or empty when the code has none.
    static QString FlagSource(const QString &Code);

private:
    std::unique_ptr<TMMDBReader> Reader;
    // The flag index of each code as the database writes it.
    std::unordered_map<std::string, int> m_codeIndexes;
};

} // namespace flowtally
