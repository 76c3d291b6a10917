#pragma once
// What every HTTPS client of the program sets on a libcurl handle: the
// library initialised once, no signals, certificates and host names checked
// against the system store or the CA file and folder the environment names
// (SSL_CERT_FILE, SSL_CERT_DIR), as OpenSSL itself does.
#include <curl/curl.h>

namespace flowtally {

// A new easy handle with those settings; null when libcurl cannot make one.
CURL *NewVerifiedCurl();
// Sets them again on a handle (after curl_easy_reset).
void ApplyVerifiedTls(CURL *Curl);

} // namespace flowtally
