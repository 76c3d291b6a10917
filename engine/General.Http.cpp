#include "engine/General.Http.h"

#include "engine/General.Cancel.h"

#include <sys/socket.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace flowtally {

namespace {

void InitCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sockets libcurl opens are watched (General.Cancel.h) under the token
// of the thread that opens them and the handle they are opened for: a cancel
// or the program-wide stop shuts them down, which ends any wait on them,
// libcurl's own included.
curl_socket_t OpenSocket(void *Owner, curlsocktype, curl_sockaddr *Address)
{
    const curl_socket_t socket = ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
    if (socket != CURL_SOCKET_BAD && !WatchTransferSocket(socket, Owner)) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

int CloseSocket(void *, curl_socket_t Socket)
{
    return CloseTransferSocket(Socket);
}

} // namespace

void ApplyTransferDefaults(CURL *Curl)
{
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    // A lookup that hangs (a name server that never answers) would otherwise
    // keep the end of the transfer waiting until the system gives up on it.
    curl_easy_setopt(Curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(Curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(Curl, CURLOPT_OPENSOCKETDATA, Curl);
    curl_easy_setopt(Curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
}

void ApplyVerifiedTls(CURL *Curl)
{
    ApplyTransferDefaults(Curl);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char *file = std::getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(Curl, CURLOPT_CAINFO, file);
    if (const char *dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        curl_easy_setopt(Curl, CURLOPT_CAPATH, dir);
}

CURL *NewVerifiedCurl()
{
    InitCurl();
    CURL *curl = curl_easy_init();
    if (curl)
        ApplyVerifiedTls(curl);
    return curl;
}

TCurlMulti::TCurlMulti()
{
    InitCurl();
    m_multi = curl_multi_init();
}

TCurlMulti::~TCurlMulti()
{
    if (m_multi)
        curl_multi_cleanup(m_multi);
}

CURLcode PerformTransfer(CURL *Easy, CURLM *Multi)
{
    if (TransferCancelled())
        return CURLE_ABORTED_BY_CALLBACK;
    std::optional<TCurlMulti> own;
    if (!Multi)
        Multi = own.emplace().get();
    if (!Multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(Multi, Easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    int cancel[2];
    const int cancelCount = TransferCancelDescriptors(cancel);
    curl_waitfd extra[2] = {};
    for (int i = 0; i < cancelCount; ++i) {
        extra[i].fd = cancel[i];
        extra[i].events = CURL_WAIT_POLLIN;
    }
    // Without both descriptors a flag may change unseen: look again soon.
    const int waitMs = cancelCount < (CurrentTransferCancel() ? 2 : 1) ? 50 : 1000;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(Multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(Multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == Easy) {
                result = message->data.result;
                done = true;
            }
        if (done) {
            // A cancel that shut the sockets down under libcurl's own wait
            // ends the transfer with a failure to read or send: it was the
            // cancel.
            if (result != CURLE_OK && TransferCancelled())
                result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (TransferCancelled()) {
            // The cancel has shut the transfer's sockets down: a protocol
            // that says goodbye (SMTP's QUIT) does not wait for an answer.
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(Multi, extra, unsigned(cancelCount), waitMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    if (own) {
        // The connection of a transfer of its own ends with it. A protocol
        // that says goodbye when it closes (SMTP's and FTP's QUIT) still
        // sends it, but waits for no answer: a server that has stopped
        // answering would otherwise keep the transfer minutes beyond its
        // time-out.
        ShutDownTransferSockets(Easy, SHUT_RD);
    }
    curl_multi_remove_handle(Multi, Easy);
    return result;
}

} // namespace flowtally
