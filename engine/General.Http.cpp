#include "engine/General.Http.h"

#include "engine/General.Cancel.h"

#include <sys/socket.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace flowtally {

namespace {

void InitCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sockets libcurl opened, with the token of the thread that opened
// each: a cancelled transfer's are shut down before libcurl closes them.
std::mutex g_socketsLock;
std::map<curl_socket_t, const TTransferCancel *> g_sockets;

curl_socket_t OpenSocket(void *, curlsocktype, curl_sockaddr *Address)
{
    const curl_socket_t socket = ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        std::lock_guard lock(g_socketsLock);
        g_sockets[socket] = CurrentTransferCancel();
    }
    return socket;
}

int CloseSocket(void *, curl_socket_t Socket)
{
    {
        std::lock_guard lock(g_socketsLock);
        g_sockets.erase(Socket);
    }
    return ::close(Socket);
}

// Every socket opened under Token (every one after the program-wide stop).
void ShutDownSockets(const TTransferCancel *Token)
{
    const bool all = AllTransfersStopped();
    std::lock_guard lock(g_socketsLock);
    for (const auto &[socket, token] : g_sockets)
        if (all || token == Token)
            ::shutdown(socket, SHUT_RDWR);
}

} // namespace

void ApplyTransferDefaults(CURL *Curl)
{
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    // A lookup that hangs (a name server that never answers) would otherwise
    // keep the end of the transfer waiting until the system gives up on it.
    curl_easy_setopt(Curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(Curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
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
        if (done)
            break;
        if (TransferCancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            // Protocols that say goodbye (SMTP's QUIT) would wait for the
            // server's answer when the connection closes: there is no one to
            // talk to any more.
            ShutDownSockets(CurrentTransferCancel());
            break;
        }
        if (curl_multi_poll(Multi, extra, unsigned(cancelCount), waitMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(Multi, Easy);
    return result;
}

} // namespace flowtally
