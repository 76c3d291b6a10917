#pragma once
// Where the country database lives and how the program fetches it: the
// first "*.mmdb" file of the per-user data folder, else of the folders where
// Linux's GeoIP updaters put theirs; a download goes into the data folder.
#include "engine/Core.Common.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>

namespace flowtally {

// The folders searched for a country database, in order.
QStringList CountryDatabaseFolders();
// The first "*.mmdb" file (by name) of the first folder that has one;
// empty when there is none.
QString FindCountryDatabase(const QStringList &Folders = CountryDatabaseFolders());

// Downloads the country database on its own thread. The file arrives in a
// temporary file beside the target, is opened as a database as a check, and
// only then replaces the target; a failed or cancelled download leaves the
// old file as it was and no partial file behind.
class TGeoLocationFetcher : public TThread
{
public:
    // Url: HTTPS address of the database; Target: the file it replaces.
    TGeoLocationFetcher(const QString &Url, const QString &Target);
    ~TGeoLocationFetcher() override;

    static QString DefaultUrl();
    // The file a download writes: "geolite2.mmdb" in the data folder.
    static QString DefaultTarget();

    QString ErrorMessage;
    std::atomic<int64_t> BytesReceived{0};
    std::atomic<bool> Cancelled{false};
    bool Success = false;
    // The largest body accepted.
    int64_t MaxBytes = 256 * 1024 * 1024;
    // Bytes received so far; on this object's thread (the GUI thread), queued.
    std::function<void(int64_t Received)> OnProgress;

    const QString Url;
    const QString Target;

protected:
    void Execute() override;
    void TerminatedSet() override { Cancelled = true; }

private:
    void Progress();
};

} // namespace flowtally
