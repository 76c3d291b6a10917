#pragma once
// The device threads of the adapter items whose counters do not come from a
// local interface: each polls its source once a second and leaves four 32-bit
// counters and a failure flag for the GUI thread. The Applications device
// sums the traffic of the tracked processes.
#include "engine/Core.Adapters.h"
#include "engine/Core.Common.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Snmp.h"
#include "engine/Core.UPnP.h"
#include "engine/General.Exception.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
    // Wakes the wait for the next poll (see WaitNextPoll).
    void Ticked() override;

protected:
    // While it waits, a connection that opens is taken in at once
    // (TProcessCollector::CatchUp): one shorter than the second would
    // otherwise end unseen. Openings in a burst are taken in at most every
    // CatchUpGapMs.
    //
    // Once the GUI thread reads the counters (Ticked), a poll follows its
    // read rather than a clock of its own: one wake-up of the program a
    // second instead of two at unrelated moments. A read that comes less
    // than FollowMinMs after the last poll's start is left for the next; the
    // poll waits no longer than FollowMaxMs for a read, and on its own clock
    // again when none came.
    bool WaitNextPoll(uint32_t Ms) override;
    void TerminatedSet() override;
    static constexpr uint32_t CatchUpGapMs = 100;
    static constexpr uint32_t FollowMinMs = 500;
    static constexpr uint32_t FollowMaxMs = 1500;

private:
    void CreateCollector();
    void ReadExcluded();

    TProcessDeviceHooks m_hooks;
    int m_stop = -1; // eventfd, readable once the thread is to end
    int m_tick = -1; // eventfd, readable after the GUI thread's read
    bool m_following = false; // the last poll followed a read
    QSet<QString> m_excluded;
    uint64_t m_excludedGeneration = 0; // none read yet
};

// A router configuration text that cannot be read.
class EMonitoringError : public EDeviceConfigError
{
public:
    using EDeviceConfigError::EDeviceConfigError;
};

// A device configuration kept as the compact JSON text that is the router
// item's name (ADAPTER.NAME).
class TBaseConfig
{
public:
    virtual ~TBaseConfig();
    virtual QString SaveToJSON() const = 0;
    // Raises EMonitoringError for a text that is no JSON object or holds a
    // member of the wrong type.
    virtual void LoadFromJSON(const QString &Text) = 0;
};

// An SNMP router: the agent's connection settings and the ifDescr of its
// Internet-facing interface. The text names the agent, the version, the
// community (v1/v2c) or the SNMPv3 user and its algorithms, never the SNMPv3
// passwords: those live in the secret store (SaveSnmpSecrets).
class TSNMPConfig : public TBaseConfig
{
public:
    TCommInfo CommInfo;
    QString WanIfName;

    QString SaveToJSON() const override;
    // A text of an older version may still carry "authpass" and "privpass":
    // they are read, and HasPasswordsInText tells the caller to move them.
    void LoadFromJSON(const QString &Text) override;
    bool HasPasswordsInText = false;
};

// A UPnP gateway: the UDN of the device holding its WAN interface service and
// its friendly name.
class TUPnPConfig : public TBaseConfig
{
public:
    QString UDN;
    QString Name;

    QString SaveToJSON() const override;
    void LoadFromJSON(const QString &Text) override;
};

// The SNMPv3 passwords of a router, filed under its configuration text: in
// the secret store, or where none serves in the private database (CONFIG).
// SaveSnmpSecrets returns true when they had to go to the database.
bool SaveSnmpSecrets(const TSNMPConfig &Config);
void LoadSnmpSecrets(TSNMPConfig &Config);
void RemoveSnmpSecrets(const QString &ConfigText);

// A router read over SNMP: the four counters of the row whose ifDescr is
// WanIfName. No reply, an error reply or no such row keeps the last values.
class TSNMPDevice : public TRemoteDevice
{
public:
    TSNMPDevice();
    ~TSNMPDevice() override;

    TSNMPConfig Config;

    void Poll() override;
    // Also fetches the SNMPv3 passwords (or files those of an older text).
    void LoadConfig(const QString &Text) override;
    void CheckConfig(const QString &Text) const override;
    QString SaveConfig() override;
    QString ToString() const override;
};

// A UPnP gateway: found by its UDN among the discovered gateways, else by its
// name (adopting the new UDN for the next poll); the counters come by SOAP.
class TUPnPDevice : public TRemoteDevice
{
public:
    // Discovery null: the program's (UPnP()).
    explicit TUPnPDevice(TUPnPDiscovery *Discovery = nullptr);
    ~TUPnPDevice() override;

    void Poll() override;
    void LoadConfig(const QString &Text) override;
    void CheckConfig(const QString &Text) const override;
    QString SaveConfig() override;
    QString ToString() const override;
    // A copy of the configuration, taken under the device's lock.
    TUPnPConfig GetConfig() const;

private:
    TUPnPDiscovery *m_discovery;
    mutable std::mutex m_configLock; // the poll may replace Config.UDN
    TUPnPConfig Config;
};

// The (not started) device of an adapter item of kind 1-3, or null when the
// kind has none. The start-up installs it with SetAdapterDeviceFactory.
std::unique_ptr<TAdapterDevice> CreateRemoteDevice(TAdapterKind Kind);

} // namespace flowtally
