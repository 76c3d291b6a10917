#include "engine/General.Http.h"

#include <cstdlib>
#include <mutex>

namespace flowtally {

void ApplyVerifiedTls(CURL *Curl)
{
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char *file = std::getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(Curl, CURLOPT_CAINFO, file);
    if (const char *dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        curl_easy_setopt(Curl, CURLOPT_CAPATH, dir);
}

CURL *NewVerifiedCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL *curl = curl_easy_init();
    if (curl)
        ApplyVerifiedTls(curl);
    return curl;
}

} // namespace flowtally
