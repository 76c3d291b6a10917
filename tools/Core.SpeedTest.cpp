/*
 * Measures round trip, upload and download speed against an HTTP service on a worker thread.
 * Process reads the service's metadata, then waits on WakeEvent for StartTest and runs the three
 * stages in turn. The transfer stages move bodies of growing size through a TNullStream, which
 * makes or drops the bytes and samples their count about once a second; the rates come from those
 * samples. Stage results reach the object's own thread by a blocking call, the ready, error and
 * finished events by a queued one. StopWorker therefore has to keep delivering calls while it
 * waits for the worker.
 */
#include "tools/Core.SpeedTest.h"

#include "engine/General.Lang.h"

#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Cancel.h"
#include "engine/General.Failure.h"
#include "engine/General.Http.h"
#include "engine/NetUtil.h"
#include "display/GUI.Dialogs.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaObject>
#include <QPointer>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#ifndef FLOWTALLY_SPEEDTEST_URL
// Can be set at build time. Paths such as "/meta" are appended to it, so it has no slash at its
// end.
#define FLOWTALLY_SPEEDTEST_URL "https://speed.cloudflare.com"
#endif
#ifndef FLOWTALLY_SPEEDTEST_RESOLVER
#define FLOWTALLY_SPEEDTEST_RESOLVER "1.1.1.1"
#endif

namespace flowtally {

namespace {

// Bytes. TransferStage doubles the size before each pass, so the first pass moves 2 MiB; the
// largest is 500 MiB.
constexpr int64_t kFirstPassSize = 1048576;
constexpr int64_t kLastPassSize = 524288000;
constexpr uint64_t kLongPassMs = 10000;
// Upload bodies are handed to libcurl in pieces of about a hundredth of a
// second at the rate of the pass before, within these bounds: few calls at
// high rates, and at low rates pieces small enough for the once-a-second
// samples and for a cancel to be noticed soon.
constexpr long kMinUploadPiece = 64 * 1024;
constexpr long kMaxUploadPiece = 2 * 1024 * 1024;
// A download reads ahead: OpenSSL takes whatever the socket holds, up to this
// much, in one receive instead of two per TLS record.
constexpr int kReadAheadBuffer = 256 * 1024;
// ... but only while more than this of the body remains. libcurl reads on only
// while the socket shows data, so records read ahead must never be the last
// ones of a body: the bytes still to arrive wake it to take them.
constexpr int64_t kReadAheadGuard = 4 * kReadAheadBuffer;
// The metadata is a small JSON object; anything larger is not it.
constexpr size_t kMaxMetaBody = 64 * 1024;

// Guards g_service. A speed test copies the service when it is created, so a change reaches only
// those created later.
std::mutex g_serviceLock;
TSpeedTestService g_service;

// Everything an HTTP client needs in common: keep-alive on HTTP/1.1, the
// Referer, certificates checked against the system store or the one the
// environment names.
class THttpClient
{
public:
    explicit THttpClient(const TSpeedTestService &Service)
        : m_connectTimeoutMs(Service.ConnectTimeoutMs)
        , m_stallSeconds(Service.StallSeconds)
        , m_server(ServerOfUrl(Service.BaseUrl))
    {
        const QString &BaseUrl = Service.BaseUrl;
        // Checked before the header list is built: a throw from the constructor skips the
        // destructor, which would leave the list unfreed.
        m_curl = NewVerifiedCurl();
        if (!m_curl)
            throw Exception(Lang().Translate(QStringLiteral("Cannot create an HTTP client")));
        m_referer = "Referer: " + BaseUrl.toUtf8() + "/";
        m_headers = curl_slist_append(nullptr, m_referer.constData());
        // A name without a value removes libcurl's own "Expect: 100-continue", which could hold an
        // upload back until the server agrees.
        m_headers = curl_slist_append(m_headers, "Expect:");
    }
    ~THttpClient()
    {
        curl_slist_free_all(m_headers);
        // The handle goes here, ahead of m_multi, which is destroyed only after this body has run.
        curl_easy_cleanup(m_curl);
    }
    THttpClient(const THttpClient &) = delete;
    THttpClient &operator=(const THttpClient &) = delete;

    // Readies the one handle for the next request. The reset drops the options of the request
    // before, so the common ones, certificate checks included, are set again each time, and
    // callers add their own after this call.
    CURL *Prepare(const QString &Url)
    {
        curl_easy_reset(m_curl); // keeps the open connection
        m_url = Url.toUtf8();
        curl_easy_setopt(m_curl, CURLOPT_URL, m_url.constData());
        curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "https,http");
        // A redirect comes back as its 3xx status, which the metadata query and the downloads
        // treat as a failure.
        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
        // A transfer that moves nothing for a while (15 seconds) has failed.
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, m_stallSeconds);
        // libcurl keeps pointers to the header list and the error buffer, not copies, so both are
        // members that outlive the transfer.
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error);
        ApplyVerifiedTls(m_curl);
        m_error[0] = 0;
        return m_curl;
    }

    // Runs the prepared request; raises with libcurl's reason on failure,
    // ETransferCancelled when the test or the worker was stopped.
    long Perform()
    {
        const CURLcode code = PerformTransfer(m_curl, m_multi.get());
        if (code == CURLE_ABORTED_BY_CALLBACK && TransferCancelled())
            throw ETransferCancelled();
        if (code != CURLE_OK)
            throw Exception(CurlFailureText(m_curl, code, m_error, m_server));
        // An HTTP error status is no failure here; the caller judges it.
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // Whether the collector counts the connection of the transfer under way.
    bool CountedByCollector() const
    {
        // The addresses are known once the connection is up, so this is asked from within a
        // transfer. One that is missing or does not parse gives false, and the test then counts
        // its bytes itself.
        char *local = nullptr;
        char *remote = nullptr;
        TIPAddr localAddr, remoteAddr;
        return curl_easy_getinfo(m_curl, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local
            && curl_easy_getinfo(m_curl, CURLINFO_PRIMARY_IP, &remote) == CURLE_OK && remote
            && StrToIP(QString::fromLatin1(local), localAddr) && StrToIP(QString::fromLatin1(remote), remoteAddr)
            && CollectorCountsOwnConnection(localAddr, remoteAddr);
    }

private:
    long m_connectTimeoutMs;
    long m_stallSeconds;
    QString m_server;
    // Keeps the connection open from one request to the next.
    TCurlMulti m_multi;
    CURL *m_curl = nullptr;
    curl_slist *m_headers = nullptr;
    QByteArray m_referer;
    QByteArray m_url;
    char m_error[CURL_ERROR_SIZE] = {};
};

struct TCappedBody
{
    QByteArray Data;
    size_t Max = 0;
    bool Over = false;
};

// Collects a reply of up to Max bytes. Returning 0 for a block with data makes libcurl fail the
// transfer, and Over lets QueryServerMeta tell this from a network failure.
size_t WriteCapped(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<TCappedBody *>(user);
    const size_t n = size * count;
    if (size_t(body->Data.size()) + n > body->Max) {
        body->Over = true;
        return 0;
    }
    body->Data.append(data, qsizetype(n));
    return n;
}

// libcurl calls this for a new socket before it connects, so a reused connection keeps the size it
// got. Zero leaves the system's own size, and a failing setsockopt does not stop the test.
int SetSendBuffer(void *user, curl_socket_t socket, curlsocktype purpose)
{
    const int size = *static_cast<const int *>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && size > 0)
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

// Reports an upload's reply as taken; without a write function libcurl would print it to standard
// output.
size_t DropBody(char *, size_t size, size_t count, void *)
{
    return size * count;
}

CURLcode LargeReadBuffer(CURL *, void *context, void *)
{
    SSL_CTX_set_default_read_buffer_len(static_cast<SSL_CTX *>(context), kReadAheadBuffer);
    return CURLE_OK;
}

// A download's body going into the null stream, with reading ahead switched
// on while enough of the body remains to be received.
struct TDownloadSink
{
    TNullStream *Stream = nullptr;
    CURL *Curl = nullptr;
    bool ReadingAhead = false;

    // Without an OpenSSL session, as over plain HTTP, nothing changes: ReadingAhead keeps its
    // value and a later block tries again.
    void SetReadAhead(bool On)
    {
        if (On == ReadingAhead)
            return;
        curl_tlssessioninfo *tls = nullptr;
        if (curl_easy_getinfo(Curl, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
            tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
            return;
        SSL_set_read_ahead(static_cast<SSL *>(tls->internals), On ? 1 : 0);
        ReadingAhead = On;
    }
};

size_t WriteToNull(char *data, size_t size, size_t count, void *user)
{
    auto *sink = static_cast<TDownloadSink *>(user);
    const int64_t n = int64_t(size * count);
    const int64_t written = sink->Stream->Write(data, n);
    // With a 2 MiB body, reading ahead is on while 2097152 - position exceeds kReadAheadGuard
    // (1048576), that is for the first half. An unknown length stays at -1 and keeps it off.
    curl_off_t length = -1;
    curl_easy_getinfo(sink->Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Reading ahead ends before the tail of the body and when the transfer
    // stops, so that the connection goes back to plain reads.
    sink->SetReadAhead(written == n && length > 0 && length - sink->Stream->GetPosition() > kReadAheadGuard);
    return written == n ? size_t(n) : 0; // anything else stops the transfer
}

size_t ReadFromNull(char *buffer, size_t size, size_t count, void *user)
{
    auto *stream = static_cast<TNullStream *>(user);
    // The body is exactly Size bytes: ask for no more than what is left.
    const int64_t left = std::max<int64_t>(0, stream->Size - stream->Position);
    const int64_t want = std::min<int64_t>(int64_t(size * count), left);
    if (want == 0)
        return 0;
    const int64_t got = stream->Read(buffer, want);
    // To libcurl 0 means the end of the body, so a stream that refuses to go on has to answer with
    // the abort code instead.
    return got == 0 ? CURL_READFUNC_ABORT : size_t(got);
}

// A missing member and one that is not a string both give an empty text.
QString MemberText(const QJsonObject &Object, const char *Name)
{
    const QJsonValue value = Object.value(QLatin1String(Name));
    return value.isString() ? value.toString() : QString();
}

} // namespace

TSpeedTestService DefaultSpeedTestService()
{
    TSpeedTestService service;
    service.BaseUrl = QStringLiteral(FLOWTALLY_SPEEDTEST_URL);
    StrToIP(QStringLiteral(FLOWTALLY_SPEEDTEST_RESOLVER), service.PingTarget);
    return service;
}

void SetSpeedTestService(const TSpeedTestService &Service)
{
    std::lock_guard lock(g_serviceLock);
    g_service = Service;
}

TSpeedTestService CurrentSpeedTestService()
{
    std::lock_guard lock(g_serviceLock);
    // An empty BaseUrl means that no service was set. The result is copied while the lock is held.
    return g_service.BaseUrl.isEmpty() ? DefaultSpeedTestService() : g_service;
}

// ---------------------------------------------------------------------------
// TNullStream

int64_t TNullStream::Read(void *Buffer, int64_t Count)
{
    // With no handler set nothing passes. The 0 makes the libcurl callbacks stop the transfer.
    if (!OnCanContinue || !OnCanContinue())
        return 0;
    RecordTraffic(TDirection::Read, Count);
    std::memset(Buffer, 0, size_t(Count));
    Position += Count;
    return Count;
}

int64_t TNullStream::Write(const void *, int64_t Count)
{
    if (!OnCanContinue || !OnCanContinue())
        return 0;
    RecordTraffic(TDirection::Write, Count);
    Position += Count;
    // Grows with what was received, so after a download TransferStage can tell whether the whole
    // body came.
    if (Position > Size)
        Size = Position;
    return Count;
}

int64_t TNullStream::Seek(int64_t, int)
{
    throw EInvalidOperation(QStringLiteral("Seeking NULL stream"));
}

// Adds the block to Total, takes a sample once more than a second has passed since the last one,
// and may enter the bytes in the process list. Bytes between two samples are in the later one;
// those after the last sample enter no rate.
void TNullStream::RecordTraffic(TDirection Direction, int64_t Count)
{
    const uint64_t now = CurrentTick();
    Total += Count;
    if (Samples.empty()) {
        // This sample already holds the first block. The rates subtract it, so they cover only
        // what came after it.
        Samples.push_back({now, Total});
        LastSampleTick = now;
    } else if (now - LastSampleTick > 1000) {
        Samples.push_back({now, Total});
        if (OnProgress && Samples.size() >= 2) {
            const TIoSample &a = Samples[Samples.size() - 2];
            const TIoSample &b = Samples.back();
            // With 3300000 more bytes after 1100 ms the rate is 3300000 * 1000 / 1100 = 3000000
            // bytes per second.
            const int64_t d = int64_t(b.Tick - a.Tick);
            if (d > 0)
                OnProgress((b.Bytes - a.Bytes) * 1000 / d);
        }
        LastSampleTick = now;
    }
    if (Settings().TrackMode != 1)
        return;
    // Below zero means not asked yet. It is asked once per stream, at a block of data, when the
    // connection is up.
    if (m_counted < 0)
        m_counted = CountedByCollector && CountedByCollector() ? 1 : 0;
    // Traffic the collector already counts would otherwise show twice.
    if (m_counted)
        return;
    // The test's own traffic shows among the applications.
    TProcessTrackLock lock;
    // The lock is held to the end of the method, because the entries found below are used in
    // place.
    TProcessDict &processes = lock.Processes();
    const uint32_t pid = uint32_t(getpid());
    auto it = processes.find(pid);
    if (it == processes.end()) {
        auto item = std::make_unique<TProcessItem>();
        item->DisplayName = QStringLiteral("Flowtally");
        item->ImagePath = QCoreApplication::applicationFilePath();
        item->ProcessId = pid;
        it = processes.emplace(pid, std::move(item)).first;
    }
    TConnectionDict &connections = it->second->Connections;
    // Key 0 gathers the test's traffic in one entry with no real connection behind it; later
    // passes add to the same entry while it exists.
    auto conn = connections.find(0);
    if (conn == connections.end())
        conn = connections.emplace(0, std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{})).first;
    // Reading from the stream feeds an upload and writing to it takes a download, so the two go to
    // different arguments.
    if (Direction == TDirection::Read)
        conn->second->AddTraffic(0, uint64_t(Count));
    else
        conn->second->AddTraffic(uint64_t(Count), 0);
}

// Bytes per second between the first and the last sample. A pass of less than about a second
// leaves one sample and gives 0, which TransferStage takes as no result.
int64_t TNullStream::AverageRate(const TNullStream &Stream)
{
    if (Stream.Samples.size() < 2)
        return 0;
    const int64_t d = int64_t(Stream.Samples.back().Tick - Stream.Samples.front().Tick);
    if (d <= 0)
        return 0;
    return (Stream.Samples.back().Bytes - Stream.Samples.front().Bytes) * 1000 / d;
}

// The highest rate between two neighbouring samples; with just two samples it equals the average.
int64_t TNullStream::PeakRate(const TNullStream &Stream)
{
    int64_t peak = 0;
    for (size_t i = 1; i < Stream.Samples.size(); ++i) {
        const int64_t d = int64_t(Stream.Samples[i].Tick - Stream.Samples[i - 1].Tick);
        if (d > 0)
            peak = std::max(peak, (Stream.Samples[i].Bytes - Stream.Samples[i - 1].Bytes) * 1000 / d);
    }
    return peak;
}

// ---------------------------------------------------------------------------
// TSpeedTest

TSpeedTest::TSpeedTest()
    : TWaitableThread(true)
    , m_service(CurrentSpeedTestService())
{
}

TSpeedTest::~TSpeedTest()
{
    // A derived class whose handlers use its own members must stop the worker in its own
    // destructor, as those members are gone by now.
    StopWorker();
}

// To be called on the object's own thread, where the queued calls arrive. m_destroying is set
// first so that calls delivered during the wait skip their handlers. A second call finds the
// worker ended and returns at once.
void TSpeedTest::StopWorker()
{
    m_destroying = true;
    Terminate();
    // The worker may be waiting for a result event on this thread: deliver
    // (and skip) what it queued until it has ended.
    while (!wait(10))
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void TSpeedTest::StartTest()
{
    // A cancel of the test before counts no more; a stop of the worker does.
    Cancelled = false;
    TransferCancel().Reset();
    // Set before the event, so the woken worker finds the request. It is a flag, not a counter:
    // starts made while one is pending become one test.
    StartRequested = true;
    WakeEvent.SetEvent();
}

void TSpeedTest::CancelTest()
{
    Cancelled = true;
    // The transfer under way ends at once, even one that waits on a server.
    TransferCancel().Cancel();
}

uint64_t TSpeedTest::StageSeconds() const
{
    return (CurrentTick() - StageStart.load()) / 1000;
}

// Event names the member, not a copy of its handler, so the handler in place at delivery is the
// one called; an empty one is skipped.
void TSpeedTest::Queue(const TNotifyEvent TSpeedTest::*Event)
{
    // A queued call to a destroyed object is dropped by Qt.
    QMetaObject::invokeMethod(
        this,
        [this, Event] {
            // What a handler raises goes to the error box, not into Qt.
            if (!m_destroying && this->*Event)
                RunGuarded([this, Event] { (this->*Event)(this); });
        },
        Qt::QueuedConnection);
}

// Runs Call on the object's thread and holds the worker until it is done, which keeps the captured
// references valid. Used from the object's own thread it would deadlock. What Call throws is
// carried over and raised again in the worker.
void TSpeedTest::CallSynchronised(const std::function<void()> &Call)
{
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        this,
        [this, &Call, &failure] {
            if (m_destroying)
                return;
            try {
                Call();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
}

// The worker's body. A failed metadata query ends it, so this object can run no test afterwards
// and a new one is needed.
void TSpeedTest::Process()
{
    if (!QueryServerMeta()) {
        Queue(&TSpeedTest::OnError);
        return;
    }
    Queue(&TSpeedTest::OnReady);
    while (!Terminated()) {
        WakeEvent.WaitFor(TEvent::INFINITE);
        if (Terminated())
            break;
        // Takes and clears the request in one step; a wake-up without a request goes back to
        // waiting.
        if (!StartRequested.exchange(false))
            continue;
        try {
            // Stage is 1 to 3 during a test and back at 0 before OnFinished is queued. RunStage
            // absorbs a stage's own failure, so the next stage still runs.
            Stage = 1;
            RunStage(&TSpeedTest::PingStage, OnPing);
            Stage = 2;
            RunStage(&TSpeedTest::UploadStage, OnUpload);
            Stage = 3;
            RunStage(&TSpeedTest::DownloadStage, OnDownload);
        } catch (...) {
            // A result handler failed: the test still ends, then the worker.
            Stage = 0;
            Queue(&TSpeedTest::OnFinished);
            return;
        }
        Stage = 0;
        Queue(&TSpeedTest::OnFinished);
    }
}

// Fills the client and server fields on the worker before OnReady is queued, so ready handlers
// find them set.
bool TSpeedTest::QueryServerMeta()
{
    try {
        THttpClient client(m_service);
        CURL *curl = client.Prepare(m_service.BaseUrl + QStringLiteral("/meta"));
        TCappedBody body;
        body.Max = kMaxMetaBody;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCapped);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // Limits the whole request. The transfer stages have only the connect and stall limits, as
        // their length depends on the line.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_service.MetaTimeoutMs);
        long status = 0;
        try {
            status = client.Perform();
        } catch (const Exception &) {
            // For a refused block libcurl reports a mere write error, so the real reason takes its
            // place.
            if (body.Over)
                throw Exception(Lang().Translate(QStringLiteral("The speed test service sent more than %d KB of metadata"))
                                    .replace(QStringLiteral("%d"), QString::number(kMaxMetaBody / 1024)));
            throw;
        }
        // A refusal by the service says so, with its status.
        if (status != 200)
            throw Exception(Lang().Translate(QStringLiteral("HTTP status %d"))
                                .replace(QStringLiteral("%d"), QString::number(status)));
        if (!body.Data.isEmpty()) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(body.Data, &error);
            if (error.error != QJsonParseError::NoError)
                throw Exception(Lang().Translate(QStringLiteral("The speed test service sent no valid JSON: %s"))
                                    .replace(QStringLiteral("%s"), error.errorString()));
            if (!doc.isObject())
                throw Exception(Lang().Translate(QStringLiteral("The speed test service sent no JSON object")));
            const QJsonObject meta = doc.object();
            ClientIP = MemberText(meta, "clientIp");
            ISPName = MemberText(meta, "asOrganization");
            const QJsonValue colo = meta.value(QLatin1String("colo"));
            if (!colo.isObject())
                throw Exception(Lang().Translate(QStringLiteral("The speed test service named no data centre (\"colo\")")));
            ServerIATA = MemberText(colo.toObject(), "iata");
            ServerCity = MemberText(colo.toObject(), "city");
            ServerCountry = MemberText(colo.toObject(), "cca2");
        }
        // The client address and the data centre's code are required; provider, city and country
        // may be empty.
        return !ServerIATA.isEmpty() && !ClientIP.isEmpty();
    } catch (const Exception &e) {
        ErrorText = e.message();
    } catch (const std::exception &e) {
        ErrorText = QString::fromLocal8Bit(e.what());
    }
    return false;
}

// Runs one stage and waits until its handler has taken the two values. After a cancel the stage is
// skipped and the handler not called; a stage that fails or throws reports 0 and 0.
void TSpeedTest::RunStage(bool (TSpeedTest::*StageProc)(uint64_t &, uint64_t &), const TResultEvent &Event)
{
    CurrentRate = 0;
    StageStart = CurrentTick();
    if (Cancelled || Terminated() || !Event)
        return;
    uint64_t value1 = 0, value2 = 0;
    bool ok = false;
    try {
        ok = (this->*StageProc)(value1, value2);
    } catch (...) {
        ok = false;
    }
    if (!ok)
        value1 = value2 = 0;
    CallSynchronised([this, &Event, value1, value2] { Event(this, value1, value2); });
}

// Makes up to five attempts and succeeds with a single reply. Lost pings stay out of the average:
// replies of 20, 30 and 25 ms give 75 / 3 = 25, with 30 as the maximum.
bool TSpeedTest::PingStage(uint64_t &Average, uint64_t &Maximum)
{
    std::vector<uint32_t> replies;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (Cancelled || Terminated())
            break;
        uint32_t roundTrip = 0;
        const bool replied = m_service.Pinger ? m_service.Pinger(m_service.PingTarget, 1000, roundTrip)
                                              : PingRoundTrip(m_service.PingTarget, 1000, roundTrip);
        if (!replied)
            continue;
        replies.push_back(roundTrip);
        // Waits out the rest of the second, so that answered pings start about a second apart.
        if (roundTrip < 1000)
            WakeEvent.WaitFor(1000 - roundTrip);
    }
    if (replies.empty())
        return false;
    uint64_t sum = 0;
    for (uint32_t r : replies)
        sum += r;
    // At least 1, because an average of 0 stands for a failed stage.
    Average = std::max<uint64_t>(1, sum / replies.size());
    Maximum = std::max<uint64_t>(1, *std::max_element(replies.begin(), replies.end()));
    return true;
}

bool TSpeedTest::UploadStage(uint64_t &Average, uint64_t &Peak)
{
    return TransferStage(true, Average, Peak);
}

bool TSpeedTest::DownloadStage(uint64_t &Average, uint64_t &Peak)
{
    return TransferStage(false, Average, Peak);
}

// Repeats transfers of doubling size over one client, which keeps the connection open. The result
// is that of the last completed pass, not a mean of them all, and is false when that pass gave no
// rate above zero.
bool TSpeedTest::TransferStage(bool Upload, uint64_t &Average, uint64_t &Peak)
{
    bool success = false;
    Average = Peak = 0;
    try {
        THttpClient client(m_service);
        int64_t passSize = kFirstPassSize;
        int64_t lastRate = 0;
        for (;;) {
            const uint64_t t0 = CurrentTick();
            // A new stream for each pass keeps the samples of earlier passes out of its rates.
            TNullStream stream;
            // The sizes run 2, 4, 8 and so on to 256 MiB; the next doubling, 512 MiB, is cut to
            // 500 MiB.
            passSize = std::clamp<int64_t>(2 * passSize, kFirstPassSize, kLastPassSize);
            stream.OnProgress = [this](int64_t Rate) { CurrentRate = Rate; };
            stream.OnCanContinue = [this] { return !Cancelled && !Terminated(); };
            const QString id = QString::number(CurrentTick());
            stream.CountedByCollector = [&client] { return client.CountedByCollector(); };
            if (Upload) {
                CURL *curl = client.Prepare(m_service.BaseUrl + QStringLiteral("/__up?measId=") + id);
                stream.SetSize64(passSize);
                curl_easy_setopt(curl, CURLOPT_POST, 1L);
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(passSize));
                curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadFromNull);
                curl_easy_setopt(curl, CURLOPT_READDATA, &stream);
                // At 20000000 bytes per second a piece is 200000 bytes. At 1000000 it would be
                // 10000 and is raised to 65536, as it is in the first pass, where lastRate is 0.
                curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE,
                                 long(std::clamp<int64_t>(lastRate / 100, kMinUploadPiece, kMaxUploadPiece)));
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DropBody);
                curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, SetSendBuffer);
                curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &m_service.SendBuffer);
                client.Perform(); // any status: the reply is dropped
            } else {
                CURL *curl = client.Prepare(m_service.BaseUrl + QStringLiteral("/__down?measId=") + id +
                                            QStringLiteral("&bytes=") + QString::number(passSize));
                // libcurl gets only pointers to the sink and the stream, so both must live until
                // Perform returns.
                TDownloadSink sink{&stream, curl};
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToNull);
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
                curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, LargeReadBuffer);
                const long status = client.Perform();
                if (status != 200)
                    throw Exception(Lang().Translate(QStringLiteral("HTTP status %d"))
                                        .replace(QStringLiteral("%d"), QString::number(status)));
            }
            Average = uint64_t(std::max<int64_t>(0, TNullStream::AverageRate(stream)));
            Peak = uint64_t(std::max<int64_t>(0, TNullStream::PeakRate(stream)));
            lastRate = int64_t(Average);
            success = Average != 0 && Peak != 0;
            // Ends the stage after a cancel, a pass of 10 seconds or more, the largest size, or a
            // body of another length than asked for. The figures just taken stand.
            if (Cancelled || CurrentTick() - t0 >= kLongPassMs || passSize == kLastPassSize ||
                stream.GetSize() != passSize)
                break;
            // Pauses a second between passes; if WakeEvent is set meanwhile, the stage ends with
            // the figures it has.
            if (WakeEvent.WaitFor(1000) != wrTimeout)
                break;
        }
    } catch (...) {
        // The result of the last completed pass stands.
    }
    return success;
}

} // namespace flowtally
