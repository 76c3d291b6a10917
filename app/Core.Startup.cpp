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
#include "display/GUI.Graph.h"
#include "reporting/Core.AutoReports.h"
#include "tools/Core.GeoLocation.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.Auto.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

int ProbeSockDiag()
{
    const int Fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (Fd < 0)
        return errno;
    struct
    {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } Message{};
    Message.Header.nlmsg_len = sizeof(Message);
    Message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    Message.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    Message.Request.sdiag_family = AF_INET;
    Message.Request.sdiag_protocol = IPPROTO_TCP;
    Message.Request.idiag_states = 1u << 10; // listening sockets only: a short answer
    sockaddr_nl Kernel{};
    Kernel.nl_family = AF_NETLINK;
    int Result = 0;
    if (::sendto(Fd, &Message, sizeof(Message), 0, reinterpret_cast<sockaddr *>(&Kernel), sizeof(Kernel)) < 0) {
        Result = errno;
    } else {
        alignas(nlmsghdr) char Buffer[8192];
        const ssize_t N = ::recv(Fd, Buffer, sizeof(Buffer), 0);
        if (N < 0) {
            Result = errno;
        } else if (N >= ssize_t(sizeof(nlmsghdr))) {
            const auto *Reply = reinterpret_cast<const nlmsghdr *>(Buffer);
            if (Reply->nlmsg_type == NLMSG_ERROR && N >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))))
                Result = -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(Reply))->error;
        }
    }
    ::close(Fd);
    return Result;
}

TNetFilter::TNetFilter() : Probe(&ProbeSockDiag) {}

bool TNetFilter::Install()
{
    const int R = Probe();
    if (R != 0 && ShowError)
        ShowError(Lang().Translate(QStringLiteral("Install driver error: %d")).replace(QStringLiteral("%d"), QString::number(R)));
    return R == 0;
}

bool TNetFilter::Uninstall()
{
    const int R = Probe();
    if (R != 0 && ShowError)
        ShowError(Lang().Translate(QStringLiteral("Uninstall driver error: %d")).replace(QStringLiteral("%d"), QString::number(R)));
    return R == 0;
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
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

long IoPrioGet()
{
    return ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
}
long IoPrioSet(int Value)
{
    return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, Value);
}
} // namespace

void TBackgroundMode::Begin()
{
    if (m_active)
        return;
    m_active = true;
    m_policy = ::sched_getscheduler(0);
    sched_param Param{};
    ::sched_setscheduler(0, SCHED_BATCH, &Param);
    m_ioPriority = int(IoPrioGet());
    IoPrioSet(kIoprioClassIdle << kIoprioClassShift);
}

void TBackgroundMode::End()
{
    if (!m_active)
        return;
    m_active = false;
    sched_param Param{};
    if (m_policy >= 0)
        ::sched_setscheduler(0, m_policy, &Param);
    if (m_ioPriority >= 0)
        IoPrioSet(m_ioPriority);
}

namespace {
std::unique_ptr<TInstallMutex> g_installMutex;
} // namespace

void InitializeUnits()
{
    // Network utilities need no start-up; then the translator, the settings
    // defaults, the OS utilities, the process table with the custom ranges,
    // the install marker, the uptime switch, the display's graph windows and
    // the device threads.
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
