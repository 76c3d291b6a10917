#pragma once
// The device threads of the adapter items whose counters do not come from a
// local interface: each polls its source once a second and leaves four 32-bit
// counters and a failure flag for the GUI thread. The Applications device
// sums the traffic of the tracked processes.
#include "engine/Core.Adapters.h"
#include "engine/Core.Common.h"
#include "engine/Core.ProcessTrack.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace flowtally {

// Base of the device threads: created suspended, polls once a second from the
// start of one poll to the start of the next. A poll that raises zeroes the
// octet counters and sets PollFailed; the next good poll clears it.
class TRemoteDevice : public TWaitableThread, public TAdapterDevice
{
public:
    TRemoteDevice();
    ~TRemoteDevice() override;

    // Both bases have a Start: the device's is the thread's.
    void Start() override { TThread::Start(); }

    // One reading of the source; raises on failure.
    virtual void Poll() = 0;
    void LoadConfig(const QString &Text) override = 0;
    QString SaveConfig() override = 0;
    void Reset() override;
    // What the adapters dialog shows for a router; empty for other devices.
    virtual QString ToString() const;

protected:
    void Process() override;
    // Waits Ms milliseconds on the wake event; false when the wait ended for
    // any other reason than its time-out, which ends the poll loop.
    virtual bool WaitNextPoll(uint32_t Ms);
};

// Where the Applications device learns whether this copy of the program is
// the one that counts, and gets its collector.
struct TProcessDeviceHooks
{
    std::function<bool()> IsPrimary;                                   // default: MultiSync()->IsPrimary
    std::function<std::unique_ptr<TProcessCollector>()> CreateCollector; // default: CreateProcessCollector
};

// The Applications pseudo-adapter's device: each poll runs the collector,
// refreshes every process's Excluded flag from the PROCESS table, closes the
// running second of every connection and adds the bytes of the processes that
// are not excluded.
class TProcessDevice : public TRemoteDevice
{
public:
    explicit TProcessDevice(TProcessDeviceHooks Hooks = {});
    ~TProcessDevice() override;

    uint64_t SumIn = 0;  // bytes of non-excluded processes since creation
    uint64_t SumOut = 0;
    QString ConfigText;
    bool CollectorPending = false;
    std::unique_ptr<TProcessCollector> Collector;

    void Poll() override;
    void LoadConfig(const QString &Text) override { ConfigText = Text; }
    QString SaveConfig() override { return ConfigText; }
    // Octets to 0 and the process table emptied.
    void Reset() override;

private:
    void CreateCollector();

    TProcessDeviceHooks m_hooks;
};

// The (not started) device of an adapter item of kind 1-3, or null when the
// kind has none. The start-up installs it with SetAdapterDeviceFactory.
std::unique_ptr<TAdapterDevice> CreateRemoteDevice(TAdapterKind Kind);

} // namespace flowtally
