// The collector over the tracker, the conversation with it, and the notice of
// what is not counted without it.
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include "engine/Core.Common.h"
#include "engine/General.Lang.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char **environ;

namespace flowtally {

using namespace tracker;

namespace {

// The channel's deadlines are real time, whatever clock the table runs on.
uint64_t MonotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

QString Tr(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

QString ErrnoText(int Error)
{
    return QString::fromLocal8Bit(std::strerror(Error));
}

// What a failure of the tracker at a stage means to the user.
QString FailureReason(uint32_t Stage, int Error)
{
    QString text;
    switch (Stage) {
    case StageCgroup:
        text = Tr("This system has no cgroup v2 hierarchy for the tracker to count in.");
        break;
    case StageLoad:
    case StageAttach:
        text = Tr("The kernel refused the tracker's counting programs (a kernel without BPF, or one that does not allow them).");
        break;
    case StagePrivileges:
        text = Tr("The tracker lacks its capabilities (it was copied or its file system does not keep them).");
        break;
    default:
        text = Tr("The tracker could not start.");
        break;
    }
    return text + QStringLiteral(" (") + ErrnoText(Error) + QLatin1Char(')');
}

} // namespace

// ---------------------------------------------------------------------------
// The notice

QString TrackingLimitsNotice(const QString &Reason)
{
    QString text = Tr("Per-application tracking counts only part of the traffic: UDP (video calls, QUIC, DNS), "
                      "other users' programs and connections shorter than a second are not counted.");
    if (!Reason.isEmpty())
        text += QLatin1Char('\n') + Reason;
    text += QLatin1Char('\n')
        + Tr("To count everything, run once: %s").replace(QStringLiteral("%s"),
                                                        QStringLiteral("sudo ") + QCoreApplication::applicationFilePath()
                                                            + QStringLiteral(" -install"));
    return text;
}

std::function<void(const QString &Text)> &TrackingNoticeHook()
{
    static std::function<void(const QString &Text)> hook;
    return hook;
}

void ReportTrackingLimits(const QString &Reason)
{
    static std::atomic<bool> told{false};
    if (told.exchange(true))
        return;
    const QString text = TrackingLimitsNotice(Reason);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !TrackingNoticeHook()) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return;
    }
    // The hook shows a window: on the GUI thread.
    QMetaObject::invokeMethod(app, [text] {
        if (TrackingNoticeHook())
            TrackingNoticeHook()(text);
    }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// The conversation

QString InstalledTrackerPath()
{
    return QStringLiteral("/usr/local/libexec/flowtally/flowtally-tracker");
}

TTrackerChannel::TTrackerChannel(int Fd, pid_t Child) : m_fd(Fd), m_child(Child)
{
    m_message.resize(kMaxMessage + 1);
}

TTrackerChannel::~TTrackerChannel()
{
    Close();
}

void TTrackerChannel::Close()
{
    if (m_fd >= 0) {
        // The tracker ends when its end of the pair closes.
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_child > 0) {
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_child, nullptr, WNOHANG) != 0) {
                m_child = -1;
                return;
            }
            usleep(10000);
        }
        kill(m_child, SIGKILL);
        waitpid(m_child, nullptr, 0);
        m_child = -1;
    }
}

std::unique_ptr<TTrackerChannel> TTrackerChannel::Start(const QString &Path, const QString &Cgroup, QString &Reason)
{
    const QByteArray path = QFile::encodeName(Path);
    if (access(path.constData(), F_OK) != 0) {
        Reason = Tr("The tracker is not installed.");
        return nullptr;
    }
    if (access(path.constData(), X_OK) != 0) {
        Reason = Tr("You may not run the tracker: your user is not in the group \"flowtally\" yet (log out and in again after the installation).");
        return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        Reason = FailureReason(0, errno);
        return nullptr;
    }
    // The tracker's end becomes its descriptor 3 (dup2 clears close-on-exec);
    // it must not be 3 already, where dup2 would change nothing.
    int theirs = pair[1];
    if (theirs == kChannelFd) {
        theirs = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        ::close(pair[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, kChannelFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Not the program's blocked signals: the tracker ends on SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    QByteArray cgroup = QFile::encodeName(Cgroup);
    std::vector<char *> argv{const_cast<char *>(path.constData())};
    static char cgroupSwitch[] = "--cgroup";
    if (!Cgroup.isEmpty()) {
        argv.push_back(cgroupSwitch);
        argv.push_back(cgroup.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(theirs);
    if (spawned != 0) {
        ::close(pair[0]);
        Reason = FailureReason(0, spawned);
        return nullptr;
    }
    return std::make_unique<TTrackerChannel>(pair[0], child);
}

bool TTrackerChannel::Receive(std::vector<char> &Message, int TimeoutMs, QString &Reason)
{
    if (m_fd < 0) {
        Reason = Tr("The tracker has ended.");
        return false;
    }
    pollfd fd{m_fd, POLLIN, 0};
    const uint64_t end = MonotonicMs() + uint64_t(TimeoutMs);
    for (;;) {
        const uint64_t now = MonotonicMs();
        const int n = poll(&fd, 1, now >= end ? 0 : int(end - now));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Reason = n == 0 ? Tr("The tracker did not answer.") : FailureReason(0, errno);
            Close();
            return false;
        }
        break;
    }
    Message.resize(kMaxMessage + 1);
    const ssize_t got = recv(m_fd, Message.data(), Message.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got <= 0 || size_t(got) > kMaxMessage || size_t(got) < sizeof(TAnswerHeader)) {
        Reason = got == 0 ? Tr("The tracker has ended.") : Tr("The tracker's answer is not one.");
        Close();
        return false;
    }
    Message.resize(size_t(got));
    TAnswerHeader header;
    std::memcpy(&header, Message.data(), sizeof(header));
    if (header.Magic != kAnswerMagic) {
        Reason = Tr("The tracker's answer is not one.");
        Close();
        return false;
    }
    return true;
}

bool TTrackerChannel::WaitReady(int TimeoutMs, QString &Reason)
{
    if (!Receive(m_message, TimeoutMs, Reason))
        return false;
    TAnswerHeader header;
    std::memcpy(&header, m_message.data(), sizeof(header));
    const size_t body = m_message.size() - sizeof(header);
    if (header.Kind == KindReady && header.Count == 1 && body == sizeof(TReady)) {
        TReady ready;
        std::memcpy(&ready, m_message.data() + sizeof(header), sizeof(ready));
        if (ready.Version == kVersion)
            return true;
    } else if (header.Kind == KindFailed && header.Count == 1 && body == sizeof(TFailed)) {
        TFailed failed;
        std::memcpy(&failed, m_message.data() + sizeof(header), sizeof(failed));
        Reason = FailureReason(failed.Stage, failed.Error);
        Close();
        return false;
    }
    Reason = Tr("The tracker's answer is not one.");
    Close();
    return false;
}

bool TTrackerChannel::Poll(TTrackerAnswer &Answer, QString &Reason)
{
    Answer.Processes.clear();
    Answer.Flows.clear();
    Answer.NotCounted = 0;
    if (m_fd < 0) {
        Reason = Tr("The tracker has ended.");
        return false;
    }
    const TRequest request{kRequestMagic, kVersion, OpPoll};
    if (send(m_fd, &request, sizeof(request), MSG_NOSIGNAL) != ssize_t(sizeof(request))) {
        Reason = Tr("The tracker has ended.");
        Close();
        return false;
    }
    auto malformed = [&] {
        Reason = Tr("The tracker's answer is not one.");
        Close();
        Answer.Processes.clear();
        Answer.Flows.clear();
        return false;
    };
    for (;;) {
        if (!Receive(m_message, kAnswerTimeoutMs, Reason))
            return false;
        TAnswerHeader header;
        std::memcpy(&header, m_message.data(), sizeof(header));
        const char *body = m_message.data() + sizeof(header);
        const size_t size = m_message.size() - sizeof(header);
        switch (header.Kind) {
        case KindFlows: {
            if (header.Count == 0 || size != size_t(header.Count) * sizeof(TFlowRecord)
                || Answer.Flows.size() + header.Count > kMaxFlows)
                return malformed();
            const size_t first = Answer.Flows.size();
            Answer.Flows.resize(first + header.Count);
            std::memcpy(Answer.Flows.data() + first, body, size);
            break;
        }
        case KindProcesses: {
            size_t offset = 0;
            for (uint16_t i = 0; i < header.Count; ++i) {
                if (size - offset < sizeof(TProcessRecord) || Answer.Processes.size() >= kMaxFlows)
                    return malformed();
                TProcessRecord record;
                std::memcpy(&record, body + offset, sizeof(record));
                offset += sizeof(record);
                const size_t padded = (size_t(record.PathLength) + 7) & ~size_t(7);
                if (record.PathLength > kMaxPath || size - offset < padded)
                    return malformed();
                TTrackerProcess process;
                process.Uid = record.Uid;
                process.Path = QString::fromUtf8(body + offset, record.PathLength);
                process.Comm = QString::fromUtf8(record.Comm, int(strnlen(record.Comm, sizeof(record.Comm))));
                offset += padded;
                Answer.Processes.emplace_back(record.Pid, std::move(process));
            }
            if (offset != size || header.Count == 0)
                return malformed();
            break;
        }
        case KindEnd: {
            if (header.Count != 1 || size != sizeof(TEnd))
                return malformed();
            TEnd end;
            std::memcpy(&end, body, sizeof(end));
            Answer.NotCounted = end.NotCounted;
            return true;
        }
        default:
            return malformed();
        }
    }
}

// ---------------------------------------------------------------------------
// The collector

TTrackerCollector::TTrackerCollector(std::unique_ptr<TTrackerChannel> Channel) : m_channel(std::move(Channel))
{
    m_owners = CreateNetFilterApi();
}

TTrackerCollector::~TTrackerCollector()
{
    m_fallback.reset();
    m_channel.reset();
    ProcessTrack().Clear();
    if (m_ownersOpen)
        m_owners->Free();
}

void TTrackerCollector::TakeOver(const QString &Reason)
{
    m_channel.reset();
    m_ready = false;
    ReportTrackingLimits(Reason);
    // Raises EDriverError when the socket table cannot be read either.
    m_fallback = std::make_unique<TPlatformProcessCollector>(CreateNetFilterApi());
}

int TTrackerCollector::OpeningsHandle()
{
    return m_fallback ? m_fallback->OpeningsHandle() : -1;
}

void TTrackerCollector::CatchUp()
{
    if (m_fallback)
        m_fallback->CatchUp();
}

void TTrackerCollector::Update()
{
    if (m_fallback) {
        m_fallback->Update();
        return;
    }
    QString reason;
    if (!m_ready) {
        if (!m_channel->WaitReady(kReadyTimeoutMs, reason)) {
            TakeOver(reason);
            m_fallback->Update();
            return;
        }
        m_ready = true;
        // The sockets open before the tracker started have no known
        // creator: their owners are looked up while they are still open.
        m_startOwners = FindOwners(nullptr);
    }
    if (!m_channel->Poll(m_answer, reason)) {
        // What was counted stays in the table; from now on the listing
        // collector counts what it can.
        TakeOver(reason);
        m_fallback->Update();
        return;
    }
    Take(m_answer);
}

QString TTrackerCollector::PathOf(uint32_t ProcessId)
{
    const auto it = m_processes.find(ProcessId);
    if (it == m_processes.end())
        return {};
    // A program the user may not see by its file is shown by its name.
    return it->second.Path.isEmpty() ? it->second.Comm : it->second.Path;
}

TConnectionInfo TTrackerCollector::ConnInfoOf(const TFlowRecord &Record) const
{
    TConnectionInfo info;
    info.Protocol = Record.Protocol;
    if (!(Record.Flags & FlowAddressed))
        return info;
    const uint8_t family = Record.Family == AF_INET6 ? AF_INET6 : AF_INET;
    info.Local = SocketAddress(family, Record.Local);
    info.LocalPort = Record.LocalPort;
    if (Record.Protocol == IPPROTO_TCP) {
        info.Remote = SocketAddress(family, Record.Remote);
        info.RemotePort = Record.RemotePort;
    } else {
        // A UDP socket has only its own end.
        info.Remote = TIPAddr();
        info.Remote.Family = info.Local.Family;
    }
    return info;
}

std::unordered_map<uint64_t, uint32_t> TTrackerCollector::FindOwners(const std::unordered_set<uint64_t> *Cookies)
{
    std::unordered_map<uint64_t, uint32_t> found;
    if (!m_ownersOpen)
        m_ownersOpen = m_owners->Init() == 0;
    if (!m_ownersOpen)
        return found;
    TSocketList sockets;
    if (!m_owners->GetSockets(sockets))
        return found;
    std::unordered_map<uint64_t, uint32_t> inodes; // cookie -> inode
    std::unordered_set<uint32_t> wantedInodes;
    for (const TSocketInfo &s : sockets) {
        if (s.Inode != 0 && (!Cookies || Cookies->count(s.Cookie))) {
            inodes.emplace(s.Cookie, s.Inode);
            wantedInodes.insert(s.Inode);
        }
    }
    if (wantedInodes.empty())
        return found;
    std::vector<uint32_t> likely;
    {
        TProcessTrackLock table;
        for (const auto &[pid, process] : table.Processes())
            likely.push_back(pid);
    }
    TSocketOwners owners;
    m_owners->FindOwners(wantedInodes, likely, owners);
    for (const auto &[cookie, inode] : inodes) {
        const auto owner = owners.find(inode);
        if (owner == owners.end())
            continue;
        const uint32_t pid = owner->second;
        if (!m_processes.count(pid)) {
            TTrackerProcess process;
            if (!m_owners->GetProcessImagePath(pid, process.Path))
                continue;
            m_processes.emplace(pid, std::move(process));
        }
        found.emplace(cookie, pid);
    }
    return found;
}

void TTrackerCollector::Feed(TProcessDict &Processes, const TFlowRecord &Record, TFlow &Flow)
{
    TConnectionItem *conn = nullptr;
    if (const auto process = Processes.find(Flow.ProcessId); process != Processes.end())
        if (const auto it = process->second->Connections.find(Record.Cookie); it != process->second->Connections.end())
            conn = it->second.get();
    if (!conn) {
        // New, or dropped by the purge while idle: what was counted already
        // is its base.
        const QString path = PathOf(Flow.ProcessId);
        if (path.isEmpty() && !Processes.count(Flow.ProcessId)) {
            Flow.State = TState::Ignored;
            return;
        }
        TrackConnection(Processes, Flow.ProcessId, path, Record.Cookie, Record.Protocol, ConnInfoOf(Record),
                        Flow.LastIn, Flow.LastOut);
        conn = Processes[Flow.ProcessId]->Connections[Record.Cookie].get();
    }
    if (conn->HasNewTraffic(Record.In, Record.Out))
        conn->UpdateTotals(Record.In, Record.Out);
    Flow.LastIn = Record.In;
    Flow.LastOut = Record.Out;
}

void TTrackerCollector::Take(const TTrackerAnswer &Answer)
{
    for (const auto &[pid, process] : Answer.Processes)
        m_processes[pid] = process;
    // The table's own clock, as the purge's idle test uses.
    const uint64_t now = CurrentTick();

    // New sockets are judged before the table is locked (the custom ranges
    // have a lock of their own); those without a known creator get their
    // owners from the socket table.
    std::vector<uint64_t> ownerless;
    for (const TFlowRecord &r : Answer.Flows) {
        if (m_flows.count(r.Cookie))
            continue;
        TFlow &flow = m_flows[r.Cookie];
        flow.Protocol = r.Protocol;
        flow.ChangedAt = now;
        if (r.Protocol != IPPROTO_TCP && r.Protocol != IPPROTO_UDP) {
            flow.State = TState::Ignored;
            continue;
        }
        const TConnectionInfo info = ConnInfoOf(r);
        if (r.Protocol == IPPROTO_TCP && !IsCountedConnection(info.Local, info.Remote)) {
            flow.State = TState::Ignored;
            continue;
        }
        flow.ProcessId = r.Pid;
        if (r.Pid == 0)
            ownerless.push_back(r.Cookie);
    }
    if (!ownerless.empty()) {
        // Open when the tracker started, then anything still open now.
        std::unordered_set<uint64_t> unknown;
        for (const uint64_t cookie : ownerless) {
            const auto early = m_startOwners.find(cookie);
            if (early != m_startOwners.end()) {
                m_flows[cookie].ProcessId = early->second;
                m_startOwners.erase(early);
            } else {
                unknown.insert(cookie);
            }
        }
        const auto owners = unknown.empty() ? std::unordered_map<uint64_t, uint32_t>() : FindOwners(&unknown);
        for (const uint64_t cookie : unknown) {
            TFlow &flow = m_flows[cookie];
            const auto owner = owners.find(cookie);
            if (owner == owners.end())
                flow.State = TState::Ignored; // gone, or a process the user cannot see
            else
                flow.ProcessId = owner->second;
        }
    }

    {
        TProcessTrackLock table;
        for (const TFlowRecord &r : Answer.Flows) {
            TFlow &flow = m_flows[r.Cookie];
            flow.ChangedAt = now;
            if (r.Flags & FlowClosed)
                flow.Closed = true;
            if (flow.State == TState::Ignored)
                continue;
            Feed(table.Processes(), r, flow);
        }
    }

    // Once a minute: closed sockets quiet long enough are forgotten, and
    // names of processes that have no connection left.
    if (now - m_lastForget < 60000)
        return;
    m_lastForget = now;
    for (auto it = m_flows.begin(); it != m_flows.end();)
        it = it->second.Closed && now - it->second.ChangedAt >= kForgetClosedMs ? m_flows.erase(it) : std::next(it);
    if (m_processes.size() > 4096) {
        std::unordered_set<uint32_t> used;
        for (const auto &[cookie, flow] : m_flows)
            used.insert(flow.ProcessId);
        for (auto it = m_processes.begin(); it != m_processes.end();)
            it = used.count(it->first) ? std::next(it) : m_processes.erase(it);
    }
}

// ---------------------------------------------------------------------------

std::unique_ptr<TProcessCollector> CreateProcessCollector()
{
    // The tests' own tracker and cgroup; otherwise the installed tracker, or
    // for root (who needs no installation) the one built beside the program.
    QString path = qEnvironmentVariable("FLOWTALLY_TRACKER");
    if (path.isEmpty()) {
        path = InstalledTrackerPath();
        if (geteuid() == 0 && !QFileInfo::exists(path))
            path = QCoreApplication::applicationDirPath() + QStringLiteral("/flowtally-tracker");
    }
    QString reason;
    if (auto channel = TTrackerChannel::Start(path, qEnvironmentVariable("FLOWTALLY_TRACKER_CGROUP"), reason))
        return std::make_unique<TTrackerCollector>(std::move(channel));
    ReportTrackingLimits(reason);
    return std::make_unique<TPlatformProcessCollector>(CreateNetFilterApi());
}

} // namespace flowtally
