#include "app/Core.Startup.h"

#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.Monitoring.h"
#include "engine/Core.MultiSync.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Notify.h"
#include "engine/Core.Quota.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "engine/Core.ProcessTrack.Platform.h"
#include "display/GUI.Desktop.h"
#include "display/GUI.Graph.h"
#include "reporting/Core.AutoReports.h"
#include "tools/Core.GeoLocation.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.Auto.h"

#include <QDir>

#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace flowtally {

bool HasSwitch(const QStringList &Arguments, const QString &Word)
{
    for (qsizetype I = Arguments.size() - 1; I >= 1; --I) {
        const QString &A = Arguments.at(I);
        if (A.size() == Word.size() + 1 && (A.at(0) == QLatin1Char('-') || A.at(0) == QLatin1Char('/')) &&
            QStringView(A).mid(1) == Word)
            return true;
    }
    return false;
}

TNetFilter::TNetFilter()
    : ShowResult([](const QString &Text) { std::printf("%s\n", qPrintable(Text)); }),
      Run([](bool Install, QString &Message) { return RunTrackerInstall(Install, Message); })
{
}

namespace {

bool RunSwitch(TNetFilter &Filter, bool Install)
{
    QString Message;
    const int R = Filter.Run(Install, Message);
    if (R != 0) {
        if (Filter.ShowError)
            Filter.ShowError(Lang()
                                 .Translate(Install ? QStringLiteral("Install driver error: %d")
                                                    : QStringLiteral("Uninstall driver error: %d"))
                                 .replace(QStringLiteral("%d"), QString::number(R))
                             + (Message.isEmpty() ? QString() : QStringLiteral("\n") + Message));
        return false;
    }
    if (Filter.ShowResult && !Message.isEmpty())
        Filter.ShowResult(Message);
    return true;
}

} // namespace

bool TNetFilter::Install()
{
    return RunSwitch(*this, true);
}

bool TNetFilter::Uninstall()
{
    return RunSwitch(*this, false);
}

namespace {

int HoldMarker(const QString &Name)
{
    try {
        const int Fd = OpenNamedMutex(NamedMutexPath(Name));
        if (::flock(Fd, LOCK_SH | LOCK_NB) != 0) {
            ::close(Fd);
            return -1;
        }
        return Fd;
    } catch (const Exception &) {
        return -1;
    }
}

} // namespace

TInstallMutex::TInstallMutex(const QString &AName) : Name(AName)
{
    LocalMutex = HoldMarker(Name);
    GlobalMutex = HoldMarker(QStringLiteral("Global\\") + Name);
}

TInstallMutex::~TInstallMutex()
{
    if (LocalMutex >= 0)
        ::close(LocalMutex);
    if (GlobalMutex >= 0)
        ::close(GlobalMutex);
}

namespace {
// IOPRIO_WHO_PROCESS names one thread by its id (0: the calling one).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIdleIoPriority = kIoprioClassIdle << kIoprioClassShift;

long IoPrioGet(pid_t Thread = 0)
{
    return ::syscall(SYS_ioprio_get, kIoprioWhoProcess, Thread);
}
long IoPrioSet(int Value, pid_t Thread = 0)
{
    return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, Thread, Value);
}

// The ids of the process's threads now.
std::vector<int> ThreadIds()
{
    std::vector<int> Ids;
    const QDir Tasks(QStringLiteral("/proc/self/task"));
    for (const QString &Name : Tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool Ok = false;
        const int Id = Name.toInt(&Ok);
        if (Ok && Id > 0)
            Ids.push_back(Id);
    }
    return Ids;
}
} // namespace

void TBackgroundMode::Begin()
{
    if (m_active)
        return;
    m_active = true;
    m_before = ThreadIds();
    m_policy = ::sched_getscheduler(0);
    sched_param Param{};
    ::sched_setscheduler(0, SCHED_BATCH, &Param);
    m_ioPriority = int(IoPrioGet());
    IoPrioSet(kIdleIoPriority);
}

void TBackgroundMode::End()
{
    if (!m_active)
        return;
    m_active = false;
    // The calling thread, and every thread started meanwhile (they took the
    // lowered priority from it), go back to the priority it had; a thread
    // that chose another priority of its own keeps it.
    const int Self = int(::syscall(SYS_gettid));
    std::vector<int> Threads{Self};
    for (const int Id : ThreadIds())
        if (Id != Self && std::find(m_before.begin(), m_before.end(), Id) == m_before.end())
            Threads.push_back(Id);
    for (const int Id : Threads) {
        sched_param Param{};
        if (m_policy >= 0 && m_policy != SCHED_BATCH && ::sched_getscheduler(Id) == SCHED_BATCH)
            ::sched_setscheduler(Id, m_policy, &Param);
        if (m_ioPriority >= 0 && m_ioPriority != kIdleIoPriority && IoPrioGet(Id) == kIdleIoPriority)
            IoPrioSet(m_ioPriority, Id);
    }
    m_before.clear();
}

namespace {
std::unique_ptr<TInstallMutex> g_installMutex;
} // namespace

void InitializeUnits()
{
    // Network utilities need no start-up; first the desktop the engine is
    // lent (the settings' defaults ask it for the screen), then the
    // translator, the settings defaults, the OS utilities, the process table
    // with the custom ranges, the install marker, the uptime switch, the
    // display's graph windows and the device threads.
    InstallDesktop();
    Lang();
    Settings();
    GetOSUtil();
    ProcessTrack();
    CustomRanges();
    g_installMutex = std::make_unique<TInstallMutex>();
    Uptime();
    InstallGraphWindows();
    // Routers and the Applications item read their counters on device threads.
    SetAdapterDeviceFactory(&CreateRemoteDevice);
    // E-mail leaves over SMTP or through the mail service.
    EmailSender().Transport = DeliverEmail;
}

void FinalizeUnits()
{
    StopGeoLocationFetchers();
    FreeAutoSpeedTest();
    FreePeerSync();
    FreeAutoReports();
    FreeUptime();
    FreeNotifyHandler();
    g_installMutex.reset();
    FreeAdapters();
    SetAdapterDeviceFactory(nullptr);
    FreeNetSelection();
    FreeDatabase();
    FreeQuota();
    FreeSettings();
    FreeLang();
}

} // namespace flowtally
