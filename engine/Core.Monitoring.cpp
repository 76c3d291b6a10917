#include "engine/Core.Monitoring.h"

#include "engine/Core.Database.h"
#include "engine/Core.MultiSync.h"

#include <cxxabi.h>

namespace flowtally {

TRemoteDevice::TRemoteDevice() : TWaitableThread(true)
{
}

TRemoteDevice::~TRemoteDevice()
{
    Terminate();
    WaitFor();
}

void TRemoteDevice::Reset()
{
    TAdapterDevice::Reset();
}

QString TRemoteDevice::ToString() const
{
    return QString();
}

bool TRemoteDevice::WaitNextPoll(uint32_t Ms)
{
    return WakeEvent.WaitFor(Ms) == wrTimeout;
}

void TRemoteDevice::Process()
{
    while (!Terminated()) {
        const uint64_t start = CurrentTick();
        try {
            Poll();
            PollFailed = false;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // Nothing is shown: the item's failure mark tells the user.
            InOctets = 0;
            OutOctets = 0;
            PollFailed = true;
        }
        const uint64_t elapsed = CurrentTick() - start;
        // A slow poll is followed at once by the next one.
        if (elapsed < 1000 && !WaitNextPoll(uint32_t(1000 - elapsed)))
            break;
    }
}

// ---------------------------------------------------------------------------

TProcessDevice::TProcessDevice(TProcessDeviceHooks Hooks) : m_hooks(std::move(Hooks))
{
    if (!m_hooks.IsPrimary)
        m_hooks.IsPrimary = [] { return MultiSync()->IsPrimary.load(); };
    if (!m_hooks.CreateCollector)
        m_hooks.CreateCollector = [] { return CreateProcessCollector(); };
    ProcessTrack().Clear();
    if (m_hooks.IsPrimary())
        CreateCollector();
    else
        CollectorPending = true;
}

TProcessDevice::~TProcessDevice()
{
    // The thread ends before the collector it polls goes.
    Terminate();
    WaitFor();
    Collector.reset();
    ProcessTrack().Clear();
}

void TProcessDevice::CreateCollector()
{
    try {
        Collector = m_hooks.CreateCollector();
    } catch (...) {
        // Not tried again: the device reports failure from now on.
        Collector.reset();
    }
}

void TProcessDevice::Reset()
{
    TRemoteDevice::Reset();
    ProcessTrack().Clear();
}

void TProcessDevice::Poll()
{
    if (!m_hooks.IsPrimary())
        return;
    if (CollectorPending) {
        CollectorPending = false;
        CreateCollector();
    }
    if (!Collector)
        throw EAbort();
    Collector->Update();

    // Database first, then the process table, as every holder of both.
    TFlowtallyDB &db = Database();
    DBLocker dbLock(db);
    db.Prepare(QStringLiteral("SELECT EXCLUDED FROM PROCESS WHERE FILE_NAME = :FILE_NAME"));
    TQueryScope query(db);
    {
        TProcessTrackLock table;
        for (auto &[pid, process] : table.Processes()) {
            if (!process->ImagePath.isEmpty()) {
                db.BindTextByName(QStringLiteral("FILE_NAME"), process->ImagePath);
                process->Excluded = db.Next() && db.GetBool(0);
                db.ResetStatement();
            }
            for (auto &[id, conn] : process->Connections) {
                int64_t in = 0;
                int64_t out = 0;
                conn->ShiftRates(in, out);
                if (!process->Excluded) {
                    SumIn += uint64_t(in);
                    SumOut += uint64_t(out);
                }
            }
        }
        InOctets = uint32_t(SumIn);
        OutOctets = uint32_t(SumOut);
    }
    query.Close();
}

std::unique_ptr<TAdapterDevice> CreateRemoteDevice(TAdapterKind Kind)
{
    switch (Kind) {
    case akApplications:
        return std::make_unique<TProcessDevice>();
    default:
        return nullptr;
    }
}

} // namespace flowtally
