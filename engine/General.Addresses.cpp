/*
 * Answers which outside address is in use, by looking for a runtime override before the built-in
 * value, and finds the installed README. The overrides are shared by all threads and are touched
 * only under g_lock.
 */
#include "engine/General.Addresses.h"

#include "Version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <array>
#include <mutex>

namespace flowtally {

namespace {

// Relies on CountryDatabase being the last enumerator; one added after it would index past the end
// of g_overrides.
constexpr size_t kAddressCount = size_t(TOutsideAddress::CountryDatabase) + 1;

std::mutex g_lock;
// An entry without a value means the build's address; an entry holding empty text still counts as
// set and so switches the address off.
std::array<std::optional<QString>, kAddressCount> g_overrides;

const char *BuiltAddress(TOutsideAddress Which)
{
    switch (Which) {
    case TOutsideAddress::VersionFile: return kVersionFileUrl;
    case TOutsideAddress::ProductPage: return kProductPageUrl;
    case TOutsideAddress::HomePage: return kHomePageUrl;
    case TOutsideAddress::MailService: return kMailServiceUrl;
    case TOutsideAddress::MailServiceSender: return kMailServiceSender;
    case TOutsideAddress::CountryDatabase: return kCountryDatabaseUrl;
    }
    return "";
}

} // namespace

QString OutsideAddress(TOutsideAddress Which)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The copy is made while the lock is held, as another thread may replace the entry right
        // after.
        if (const auto &value = g_overrides[size_t(Which)])
            return value->trimmed();
    }
    return QString::fromUtf8(BuiltAddress(Which)).trimmed();
}

void SetOutsideAddress(TOutsideAddress Which, std::optional<QString> Value)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_overrides[size_t(Which)] = std::move(Value);
}

bool MailServiceAvailable()
{
    return !OutsideAddress(TOutsideAddress::MailService).isEmpty() &&
           !OutsideAddress(TOutsideAddress::MailServiceSender).isEmpty();
}

QString DbIpAttributionHtml()
{
    return QStringLiteral("<a href=\"https://db-ip.com\">IP geolocation by DB-IP</a>");
}

QString InstalledReadme()
{
    const QString name = QStringLiteral("README.md");
    const QString programDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    QStringList candidates;
    // The order is the preference: the first readable file wins.
    if (!programDir.isEmpty())
        candidates << QDir(programDir).filePath(name)
                   << QDir(programDir).filePath(QStringLiteral("../share/flowtally/") + name);
    candidates << QDir(QString::fromUtf8(kInstallDataDir)).filePath(name);
    for (const QString &file : candidates) {
        const QFileInfo info(file);
        if (info.isFile() && info.isReadable())
            return info.canonicalFilePath();
    }
    return QString();
}

} // namespace flowtally
