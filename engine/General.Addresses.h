#pragma once
// The outside addresses the program uses. Each is a build setting; one that
// the build leaves empty turns off what needs it. Tests point them at local
// servers (or empty them) while they run.
#include <QString>

#include <optional>

namespace flowtally {

enum class TOutsideAddress {
    VersionFile,       // the text file holding the latest version
    ProductPage,       // where a found update is downloaded
    HomePage,          // the maker's home page (About window)
    MailService,       // the HTTPS mail service of "automatic" e-mail
    MailServiceSender, // that service's fixed sender address
    CountryDatabase,   // the country database; "{YYYY-MM}" stands for a month
};

// The address in use: the one set by SetOutsideAddress, else the build's.
QString OutsideAddress(TOutsideAddress Which);
// Replaces an address for the running program; nullopt gives back the
// build's. Any thread.
void SetOutsideAddress(TOutsideAddress Which, std::optional<QString> Value);

// The "automatic" e-mail service is configured (address and sender).
bool MailServiceAvailable();

// The credit DB-IP's licence (CC BY 4.0) asks for wherever its country
// database is used: "IP geolocation by DB-IP", linked to its site, as rich
// text for a label.
QString DbIpAttributionHtml();

// The README installed with the program: beside the executable, else in the
// installed shared folder (or the "share/flowtally" folder beside the
// executable's folder). Empty when there is none.
QString InstalledReadme();

} // namespace flowtally
