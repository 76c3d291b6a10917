#pragma once
// The speed test engine: a worker that asks the speed-test service who the
// client is and which data centre serves it, and then, each time it is told
// to start, runs a ping stage, an upload stage and a download stage. The
// bytes that cross the network are produced and swallowed by a counting null
// stream that samples them once a second for the average and peak rates.
#include "engine/Core.Common.h"
#include "engine/NetUtil.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace flowtally {

// Where the speed test goes: the service's HTTPS origin and the resolver the
// ping stage echoes. Build-time defaults; tests put their own servers here.
struct TSpeedTestService
{
    QString BaseUrl;
    TIPAddr PingTarget;
    // Time-out of a whole metadata request, milliseconds.
    long MetaTimeoutMs = 15000;
    // Time-out of a connection's set-up, milliseconds, and how long any
    // request may move no data at all, seconds.
    long ConnectTimeoutMs = 15000;
    long StallSeconds = 15;
    // Send buffer of the upload's socket in bytes; 0 leaves the kernel's.
    int SendBuffer = 0;
    // One ICMP echo; empty: the engine's pinger.
    std::function<bool(const TIPAddr &Target, uint32_t TimeoutMs, uint32_t &RoundTripMs)> Pinger;
};
TSpeedTestService DefaultSpeedTestService();
// The service that tests created from now on use; an empty base URL brings
// back the defaults.
void SetSpeedTestService(const TSpeedTestService &Service);
TSpeedTestService CurrentSpeedTestService();

// A stream that produces zeros and drops what is written, counting both and
// sampling the count at most once a second.
class TNullStream
{
public:
    struct TIoSample
    {
        uint64_t Tick = 0;
        int64_t Bytes = 0;
    };

    uint64_t LastSampleTick = 0;
    int64_t Size = 0;
    int64_t Total = 0;
    std::vector<TIoSample> Samples;
    int64_t Position = 0;
    std::function<bool()> OnCanContinue;
    std::function<void(int64_t Rate)> OnProgress;
    // Whether the Applications device's collector counts the transfer's
    // connection itself (asked once, at the first byte): then its bytes are
    // not booked to this program by hand as well.
    std::function<bool()> CountedByCollector;

    // Count zero bytes into Buffer; 0 when the stream may not go on.
    int64_t Read(void *Buffer, int64_t Count);
    // Drops Count bytes; 0 when the stream may not go on.
    int64_t Write(const void *Buffer, int64_t Count);
    // Raises EInvalidOperation "Seeking NULL stream".
    int64_t Seek(int64_t Offset, int Origin);

    int64_t GetSize() const { return Size; }
    void SetSize64(int64_t Value) { Size = Value; }
    int64_t GetPosition() const { return Position; }
    void SetPosition(int64_t Value) { Position = Value; }

    // Bytes per second over all samples, and the best of consecutive samples.
    static int64_t AverageRate(const TNullStream &Stream);
    static int64_t PeakRate(const TNullStream &Stream);

private:
    enum class TDirection { Read, Write };
    void RecordTraffic(TDirection Direction, int64_t Count);
    int8_t m_counted = -1; // CountedByCollector's answer; -1 not asked yet
};

// Seeking the null stream.
class EInvalidOperation : public Exception
{
public:
    using Exception::Exception;
};

class TSpeedTest : public TWaitableThread
{
public:
    using TNotifyEvent = std::function<void(TSpeedTest *Sender)>;
    using TResultEvent = std::function<void(TSpeedTest *Sender, uint64_t Value1, uint64_t Value2)>;

    // Created suspended: the owner starts it, and it then reads the service's
    // metadata at once.
    TSpeedTest();
    ~TSpeedTest() override;

    virtual void StartTest();
    virtual void CancelTest();

    QString ServerIATA;
    QString ServerCity;
    QString ServerCountry;
    QString ClientIP;
    QString ISPName;
    std::atomic<bool> StartRequested{false};
    std::atomic<bool> Cancelled{false};
    std::atomic<uint64_t> StageStart{0};
    std::atomic<int64_t> CurrentRate{0};
    QString ErrorText;
    std::atomic<uint8_t> Stage{0}; // 0 idle, 1 ping, 2 upload, 3 download

    // Set before the worker starts; called on the GUI thread.
    TNotifyEvent OnReady;
    TResultEvent OnPing;
    TResultEvent OnUpload;
    TResultEvent OnDownload;
    TNotifyEvent OnFinished;
    TNotifyEvent OnError;

    // Whole seconds since the current stage began.
    uint64_t StageSeconds() const;
    // The server's city, else its airport code.
    QString Location() const { return ServerCity.isEmpty() ? ServerIATA : ServerCity; }

protected:
    void Process() override;
    // Ends the worker and waits for it, delivering what it still hands to
    // this thread meanwhile. A subclass calls it first in its destructor.
    void StopWorker();

private:
    bool QueryServerMeta();
    void RunStage(bool (TSpeedTest::*StageProc)(uint64_t &, uint64_t &), const TResultEvent &Event);
    bool PingStage(uint64_t &Average, uint64_t &Maximum);
    bool UploadStage(uint64_t &Average, uint64_t &Peak);
    bool DownloadStage(uint64_t &Average, uint64_t &Peak);
    bool TransferStage(bool Upload, uint64_t &Average, uint64_t &Peak);
    // Runs Call on the GUI thread; the worker waits for it. What it raises is
    // raised again here.
    void CallSynchronised(const std::function<void()> &Call);
    void Queue(const TNotifyEvent TSpeedTest::*Event);

    TSpeedTestService m_service;
    std::atomic<bool> m_destroying{false};
};

} // namespace flowtally
