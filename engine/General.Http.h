#pragma once
// What every HTTPS client of the program sets on a libcurl handle: the
// library initialised once, no signals, certificates and host names checked
// against the system store or the CA file and folder the environment names
// (SSL_CERT_FILE, SSL_CERT_DIR), as OpenSSL itself does. Transfers run
// through PerformTransfer, which ends them at once when the calling thread's
// network waits are cancelled (General.Cancel.h).
#include <curl/curl.h>

namespace flowtally {

// A new easy handle with those settings; null when libcurl cannot make one.
CURL *NewVerifiedCurl();
// Sets them again on a handle (after curl_easy_reset).
void ApplyVerifiedTls(CURL *Curl);
// What every handle of the program sets, verified or not: no signals, and a
// name lookup still running is left behind rather than waited for when the
// transfer ends.
void ApplyTransferDefaults(CURL *Curl);

// A multi handle that keeps the connections of the transfers run through it
// for the next ones (a client that asks one server again and again).
class TCurlMulti
{
public:
    TCurlMulti();
    ~TCurlMulti();
    TCurlMulti(const TCurlMulti &) = delete;
    TCurlMulti &operator=(const TCurlMulti &) = delete;

    CURLM *get() const { return m_multi; }

private:
    CURLM *m_multi;
};

// Runs the transfer Easy is set up for, as curl_easy_perform does, through
// Multi (null: a multi handle for this transfer alone). A cancel of the
// calling thread's network waits, or the program-wide stop, ends it at once
// with CURLE_ABORTED_BY_CALLBACK; so does one raised before it starts.
CURLcode PerformTransfer(CURL *Easy, CURLM *Multi = nullptr);

} // namespace flowtally
