// The collector over the tracker, the conversation with it, and the notice of
// what is not counted without it.
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include "engine/Core.Common.h"
#include "engine/Core.Formatter.h"
#include "engine/General.Cancel.h"
#include "engine/General.Names.h"
#include "engine/General.Lang.h"
#include "tracker/Tracker.Flows.h"
#include "tracker/Tracker.ProcessInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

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
QString FailureReason(uint32_t Stage, int Error, uint32_t Detail = 0)
{
    if (Stage == StageBusy)
        return Tr("Another Flowtally of yours counts per application already (process %d): one tracker runs per user.")
            .replace(QStringLiteral("%d"), QString::number(Detail));
    QString text;
    switch (Stage) {
    case StageCgroup:
        text = Tr("This system has no cgroup v2 hierarchy for the tracker to count in.");
        break;
    case StageLoad:
        text = Tr("The kernel refused the tracker's counting programs (a kernel without BPF, or one that does not allow them).");
        break;
    case StageAttach:
        if (Error == E2BIG)
            return Tr("The kernel's limit of 64 counting programs on the machine's cgroup is reached: other programs that count or filter traffic hold every place.");
        text = Tr("The kernel refused the tracker's counting programs (a kernel without BPF, or one that does not allow them).");
        break;
    case StagePrivileges:
        text = Tr("The tracker lacks its capabilities (it was copied or its file system does not keep them).");
        break;
    case StageNamespace:
        return Tr("The tracker cannot count from inside a container's own process namespace: the kernel's process ids are not the ones it sees.");
    default:
        text = Tr("The tracker could not start.");
        break;
    }
    return text + QStringLiteral(" (") + ErrnoText(Error) + QLatin1Char(')');
}

} // namespace

// ---------------------------------------------------------------------------
// The notice

namespace {

// The group whose members may run the tracker.
QString TrackerGroup()
{
    return TTrackerInstall().Group;
}

// The login of the user this program runs for.
QString LoginName()
{
    if (const struct passwd *user = getpwuid(getuid()))
        return QString::fromLocal8Bit(user->pw_name);
    return qEnvironmentVariable("USER");
}

bool GroupMembershipPending()
{
    const QByteArray name = TrackerGroup().toLocal8Bit();
    const struct group *found = getgrnam(name.constData());
    if (!found)
        return false;
    const gid_t gid = found->gr_gid;
    if (getegid() == gid)
        return false;
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = getgroups(count, groups.data());
        if (got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got)
            return false;
    }
    // getgrnam's result is overwritten by getpwuid's lookups on some
    // systems: the member names are read after the user.
    const struct passwd *user = getpwuid(getuid());
    if (!user)
        return false;
    const QByteArray login(user->pw_name);
    const gid_t primary = user->pw_gid;
    found = getgrnam(name.constData());
    if (!found)
        return false;
    if (primary == found->gr_gid)
        return true;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (login == *member)
            return true;
    return false;
}

// A command on a line of its own after the sentence that leads to it.
QString CommandLine(const QString &Lead, const QString &Command)
{
    return QLatin1Char('\n') + Lead + QLatin1Char('\n') + Command;
}

// What follows a new membership: this program, started before it, goes on
// without it and counts everything only from a start that has it.
QString NewStart()
{
    return CommandLine(Tr("Then quit Flowtally and start it again after a new login, or from a terminal after running:"),
                       QStringLiteral("newgrp ") + TrackerGroup());
}

} // namespace

std::function<bool()> &TrackerMembershipPending()
{
    static std::function<bool()> pending = GroupMembershipPending;
    return pending;
}

QString TrackingLimitsNotice(const QString &Reason, TTrackerHelp Help)
{
    QString text = Tr("Per-application tracking counts only part of the traffic: UDP (video calls, QUIC, DNS), "
                      "other users' programs and connections shorter than a second are not counted.");
    if (!Reason.isEmpty())
        text += QLatin1Char('\n') + Reason;
    const QString install = QStringLiteral("sudo ") + QCoreApplication::applicationFilePath() + QStringLiteral(" -install");
    switch (Help) {
    case TTrackerHelp::Install:
        // The command on a line of its own, whole (every language ends the
        // sentence with it).
        text += QLatin1Char('\n')
            + Tr("To count everything, run once: %s")
                  .replace(QStringLiteral("%s"), QStringLiteral("\n") + install)
                  .replace(QRegularExpression(QStringLiteral("[ \\t]+\n")), QStringLiteral("\n"));
        // The installation adds the user who ran it to the group.
        text += NewStart();
        break;
    case TTrackerHelp::NewLogin:
        text += CommandLine(Tr("A new group membership takes effect at the next login. To use it now, start the "
                               "program from a terminal after running:"),
                            QStringLiteral("newgrp ") + TrackerGroup());
        break;
    case TTrackerHelp::AddToGroup:
        text += CommandLine(Tr("An administrator adds your user to it with:"),
                            QStringLiteral("sudo usermod -a -G ") + TrackerGroup() + QLatin1Char(' ') + LoginName());
        text += NewStart();
        break;
    case TTrackerHelp::Reinstall:
        text += CommandLine(Tr("To install the tracker again, run:"), install);
        break;
    case TTrackerHelp::None:
        break;
    }
    return text;
}

std::function<void(const QString &Text)> &TrackingNoticeHook()
{
    static std::function<void(const QString &Text)> hook;
    return hook;
}

namespace {

// Each text once per run.
void Tell(const QString &Text)
{
    static std::mutex lock;
    static QSet<QString> told;
    {
        std::lock_guard guard(lock);
        if (told.contains(Text))
            return;
        told.insert(Text);
    }
    // Also on the standard error, for a log (a session's journal) to keep.
    std::fprintf(stderr, "%s\n", qPrintable(Text));
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !TrackingNoticeHook())
        return;
    // The hook shows a window: on the GUI thread.
    QMetaObject::invokeMethod(app, [Text] {
        if (TrackingNoticeHook())
            TrackingNoticeHook()(Text);
    }, Qt::QueuedConnection);
}

} // namespace

void ReportTrackingLimits(const QString &Reason, TTrackerHelp Help)
{
    Tell(TrackingLimitsNotice(Reason, Help));
}

QString NotCountedNotice(uint64_t Bytes, uint64_t Sockets, const QString &User)
{
    QString text = Tr("Per-application tracking could not count everything: the kernel's tables were full.");
    if (!User.isEmpty())
        text += QLatin1Char(' ') + Tr("User %s:").replace(QStringLiteral("%s"), User);
    if (Bytes)
        text += QLatin1Char(' ')
            + Tr("%s of traffic was not booked to any application.").replace(QStringLiteral("%s"), Formatter().FormatVolume(Bytes));
    if (Sockets)
        text += QLatin1Char(' ')
            + Tr("%d connections were not counted.").replace(QStringLiteral("%d"), QString::number(Sockets));
    return text;
}

// A user's login name, or the number where the system has none.
static QString UserNameOf(uint32_t Uid)
{
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid_t(Uid), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(Uid);
}

void ReportNotCounted(uint64_t Bytes, uint64_t Sockets, const QString &User)
{
    Tell(NotCountedNotice(Bytes, Sockets, User));
}

void TLossTeller::Take(const std::vector<TLoss> &Losses, uint64_t NowMs)
{
    for (const TLoss &loss : Losses) {
        TUser &user = m_users[loss.Uid];
        user.Bytes += loss.Bytes;
        user.Sockets += loss.Sockets;
    }
    for (auto it = m_users.begin(); it != m_users.end();) {
        TUser &user = it->second;
        const bool quiet = !user.Told || NowMs - user.ToldAt >= kQuietMs;
        if (quiet && (user.Bytes || user.Sockets)) {
            m_tell(it->first, user.Bytes, user.Sockets);
            user = TUser{0, 0, NowMs, true};
        } else if (quiet) {
            it = m_users.erase(it);
            continue;
        }
        ++it;
    }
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
    if (m_child <= 0)
        return;
    // Waited for (so that a tracker started next finds its place free), but
    // not for long: one that does not end at once is killed, which the
    // kernel cleans up after as after the tracker's own end.
    const int handle = int(syscall(SYS_pidfd_open, m_child, 0));
    if (handle >= 0) {
        pollfd fd{handle, POLLIN, 0};
        while (poll(&fd, 1, kEndWaitMs) < 0 && errno == EINTR) {
        }
        ::close(handle);
        if (waitpid(m_child, nullptr, WNOHANG) == m_child) {
            m_child = -1;
            return;
        }
    } else {
        // A kernel without process handles: looked at every 10 ms.
        for (int i = 0; i < kEndWaitMs / 10; ++i) {
            if (waitpid(m_child, nullptr, WNOHANG) != 0) {
                m_child = -1;
                return;
            }
            usleep(10000);
        }
    }
    kill(m_child, SIGKILL);
    waitpid(m_child, nullptr, 0);
    m_child = -1;
}

std::unique_ptr<TTrackerChannel> TTrackerChannel::Start(const QString &Path, const QString &Cgroup, QString &Reason,
                                                        TTrackerHelp *Help)
{
    const QByteArray path = QFile::encodeName(Path);
    TTrackerHelp ignored;
    TTrackerHelp &help = Help ? *Help : ignored;
    help = TTrackerHelp::None;
    if (access(path.constData(), F_OK) != 0) {
        Reason = Tr("The tracker is not installed.");
        help = TTrackerHelp::Install;
        return nullptr;
    }
    if (access(path.constData(), X_OK) != 0) {
        if (TrackerMembershipPending()()) {
            Reason = Tr("You may not run the tracker: your user is not in the group \"flowtally\" yet (log out and in again after the installation).");
            help = TTrackerHelp::NewLogin;
        } else {
            Reason = Tr("You may not run the tracker: your user is not in the group \"flowtally\".");
            help = TTrackerHelp::AddToGroup;
        }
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
    // The wait also ends when the calling thread is stopped or the program
    // ends: neither waits on a tracker that does not answer.
    int cancel[2];
    const int cancels = TransferCancelDescriptors(cancel);
    pollfd fds[3] = {{m_fd, POLLIN, 0}, {cancels > 0 ? cancel[0] : -1, POLLIN, 0}, {cancels > 1 ? cancel[1] : -1, POLLIN, 0}};
    const uint64_t end = MonotonicMs() + uint64_t(TimeoutMs);
    for (;;) {
        if (TransferCancelled()) {
            Reason = Tr("The tracker was stopped.");
            m_stopped = true;
            Close();
            return false;
        }
        const uint64_t now = MonotonicMs();
        const int n = poll(fds, nfds_t(1 + cancels), now >= end ? 0 : int(end - now));
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && fds[0].revents == 0)
            continue; // stopped: said above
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
        Reason = FailureReason(failed.Stage, failed.Error, failed.Detail);
        m_failedStage = failed.Stage;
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
    Answer.SocketsLost = 0;
    Answer.Losses.clear();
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
        Answer.Losses.clear();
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
                // Names are bytes: those that are not UTF-8 are shown as
                // escapes, so the name is neither lost nor another's.
                process.Path = NameFromBytes(body + offset, record.PathLength);
                process.RawComm.assign(record.Comm, strnlen(record.Comm, sizeof(record.Comm)));
                process.Comm = NameFromBytes(process.RawComm.data(), process.RawComm.size());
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
            Answer.SocketsLost = end.SocketsLost;
            Answer.EventsLost = end.EventsLost;
            return true;
        }
        case KindLosses: {
            if (header.Count == 0 || size != size_t(header.Count) * sizeof(TLoss)
                || Answer.Losses.size() + header.Count > size_t(FT_MAX_LOSERS) + 1)
                return malformed();
            const size_t first = Answer.Losses.size();
            Answer.Losses.resize(first + header.Count);
            std::memcpy(Answer.Losses.data() + first, body, size);
            break;
        }
        default:
            return malformed();
        }
    }
}

// ---------------------------------------------------------------------------
// The collector

TTrackerCollector::TTrackerCollector(std::unique_ptr<TTrackerChannel> Channel, TStarter Start)
    : m_channel(std::move(Channel)), m_start(std::move(Start)),
      m_losses([](uint32_t Uid, uint64_t Bytes, uint64_t Sockets) { ReportNotCounted(Bytes, Sockets, UserNameOf(Uid)); })
{
    m_owners = CreateNetFilterApi();
    // Sockets whose owner is nowhere to be found (made before the tracker
    // started, in another network namespace or by a process /proc hides)
    // are booked to one row of their own, so that the applications' total
    // keeps their traffic.
    m_processes.emplace(Identity(0, ""), TTrackerProcess{0, QString(), Tr("Unknown"), std::string()});
}

TTrackerCollector::~TTrackerCollector()
{
    m_retiring.reset();
    m_fallback.reset();
    m_channel.reset();
    ProcessTrack().Clear();
    if (m_ownersOpen)
        m_owners->Free();
}

void TTrackerCollector::TakeOver(const QString &Reason)
{
    const uint32_t stage = m_channel ? m_channel->FailedStage() : 0;
    m_channel.reset();
    m_ready = false;
    // A new listing takes over every connection: those booked up to their
    // own counters (as the retiring listing books its own) from there, the
    // others from its first reading.
    m_retiring.reset();
    if (stage == StagePrivileges) {
        // Starting it again would not help.
        m_restarts = kMaxRestarts;
        ReportTrackingLimits(Reason, TTrackerHelp::Reinstall);
    } else if (stage == StageBusy && m_start) {
        // Not a failure: the other one counts until its program ends, and
        // this one asks again now and then to take over from it.
        m_restartAt = CurrentTick() + kBusyRetryMs;
        ReportTrackingLimits(Reason + QLatin1Char(' ')
                                 + Tr("Flowtally tries again every 5 minutes, and counts in full once the other has ended."),
                             TTrackerHelp::None);
    } else if (m_start && m_restarts < kMaxRestarts) {
        const uint64_t pause = std::min<uint64_t>(kFirstRestartMs << std::min(m_restarts, 10), 300000);
        m_restartAt = CurrentTick() + pause;
        ReportTrackingLimits(Reason + QLatin1Char(' ') + Tr("Flowtally starts it again."), TTrackerHelp::None);
    } else if (m_start) {
        ReportTrackingLimits(Reason + QLatin1Char(' ')
                                 + Tr("It ended %d times in a row and is not started again until Flowtally restarts.")
                                       .replace(QStringLiteral("%d"), QString::number(m_restarts)),
                             TTrackerHelp::None);
    } else {
        ReportTrackingLimits(Reason, TTrackerHelp::None);
    }
    // Raises EDriverError when the socket table cannot be read either.
    // The table stays the tracker collector's: what was counted and not yet
    // stored outlives the listing collector when the tracker counts again.
    if (!m_fallback) {
        m_fallback = std::make_unique<TPlatformProcessCollector>(CreateNetFilterApi(),
                                                                 TPlatformProcessCollector::TTable::Borrowed);
        // The tracker counted every connection made since its start from its
        // establishment: one it told nothing of yet is taken from its start,
        // one it told of from its first bytes from what it told (what it
        // counted since is not lost with it), the others from now.
        if (m_openAtStartKnown) {
            std::vector<TPlatformProcessCollector::TKnownConnection> known;
            known.reserve(m_openAtStart.size() + m_told.size());
            for (const uint64_t cookie : m_openAtStart)
                if (!m_told.count(cookie))
                    known.push_back({cookie, 0, 0, false});
            for (const auto &[cookie, told] : m_told) {
                const bool before = std::binary_search(m_openAtStart.begin(), m_openAtStart.end(), cookie);
                known.push_back({cookie, told.In, told.Out, told.FromStart && !before});
            }
            std::sort(known.begin(), known.end(),
                      [](const auto &A, const auto &B) { return A.Cookie < B.Cookie; });
            m_fallback->TakeNewFromStart(std::move(known));
        }
    }
    std::vector<uint64_t>().swap(m_openAtStart);
    std::unordered_map<uint64_t, TTold>().swap(m_told);
    m_openAtStartKnown = false;
}

void TTrackerCollector::NoteOpenAtStart()
{
    std::vector<uint64_t>().swap(m_openAtStart);
    std::unordered_map<uint64_t, TTold>().swap(m_told);
    m_openAtStartKnown = false;
    if (!m_ownersOpen)
        m_ownersOpen = m_owners->Init() == 0;
    TSocketList sockets;
    if (!m_ownersOpen || !m_owners->GetSockets(sockets))
        return;
    for (const TSocketInfo &s : sockets) {
        if (s.Protocol != IPPROTO_TCP)
            continue;
        if (m_openAtStart.size() >= kMaxOpenAtStart) {
            std::vector<uint64_t>().swap(m_openAtStart);
            return;
        }
        m_openAtStart.push_back(s.Cookie);
    }
    std::sort(m_openAtStart.begin(), m_openAtStart.end());
    m_openAtStartKnown = true;
}

bool TTrackerCollector::TryRestart()
{
    if (!m_start || m_restarts >= kMaxRestarts || CurrentTick() < m_restartAt)
        return false;
    QString reason;
    auto channel = m_start(reason);
    if (!channel) {
        ++m_restarts;
        TakeOver(reason);
        return false;
    }
    m_channel = std::move(channel);
    if (!m_channel->WaitReady(kReadyTimeoutMs, reason)) {
        if (m_channel->Stopped()) {
            m_channel.reset(); // the listing collector counts on until the end
            return false;
        }
        // Refused while another of the user's trackers counts: no failure.
        if (m_channel->FailedStage() != StageBusy)
            ++m_restarts;
        TakeOver(reason);
        return false;
    }
    // A failure in a row until this run has lasted.
    ++m_restarts;
    m_countingSince = CurrentTick();
    NoteOpenAtStart();
    // Counting again: what the listing collector booked stays in the table.
    // The connections it counts were open before the tracker started, which
    // counts them only from its first sight of them: the listing counts them
    // on, without a gap, until they close, and takes no new one. Those
    // opened while the tracker started (the listing did not poll while it
    // waited) are taken first, from their start: the tracker saw them first
    // midway, or not at all when they ended before it looked.
    m_fallback->Update();
    m_fallback->Retire();
    m_retiring = m_fallback->TracksAny() ? std::move(m_fallback) : nullptr;
    m_fallback.reset();
    m_ready = true;
    m_ownerless.clear();
    GiveBack();
    return true;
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
    // A thread that is being stopped, or a program that ends, polls nothing
    // more: its stop waits on no tracker and no walk of the socket table.
    if (TransferCancelled())
        return;
    if (m_fallback && !TryRestart()) {
        if (!TransferCancelled())
            m_fallback->Update();
        return;
    }
    QString reason;
    if (!m_ready) {
        if (!m_channel->WaitReady(kReadyTimeoutMs, reason)) {
            if (m_channel->Stopped())
                return; // not a failure of the tracker: nothing to take over
            TakeOver(reason);
            m_fallback->Update();
            return;
        }
        m_ready = true;
        m_countingSince = CurrentTick();
        NoteOpenAtStart();
        // The sockets open before the tracker started have no known
        // creator: their owners are looked up while they are still open.
        m_ownerless = FindOwners(nullptr);
        if (m_ownerless.size() > kMaxOwnerless)
            m_ownerless.clear(); // looked up one by one as they speak
        GiveBack(); // the listing of every socket
    }
    if (!m_channel->Poll(m_answer, reason)) {
        if (m_channel->Stopped())
            return;
        // What was counted stays in the table; until the tracker counts
        // again, the listing collector counts what it can.
        TakeOver(reason);
        m_fallback->Update();
        return;
    }
    if (m_retiring) {
        m_retiring->Update();
        if (!m_retiring->TracksAny()) {
            m_retiring.reset();
            GiveBack();
        }
    }
    // A tracker that has answered for a while is a working one again: its
    // next end starts a new run of failures. One that ends soon after each
    // start is a failure each time, however many polls it answered.
    if (m_restarts > 0 && CurrentTick() - m_countingSince >= kLastingRunMs)
        m_restarts = 0;
    Take(m_answer);
    // A burst (a flood of sockets) leaves the answer's buffers large: they
    // keep room for somewhat more records than this answer's, not for the
    // most an answer ever had.
    const size_t records = m_answer.Flows.size();
    if (m_answer.Flows.capacity() > records + records / 2 + kKeptRecords) {
        std::vector<TFlowRecord>().swap(m_answer.Flows);
        std::vector<uint8_t>().swap(m_counted);
    }
}

void TTrackerCollector::GiveBack()
{
    malloc_trim(0);
    m_rowsPeak = m_rows;
}

std::string TTrackerCollector::Identity(uint32_t ProcessId, const char *Comm)
{
    return tracker::KeyOf(ProcessId, Comm);
}

QString TTrackerCollector::PathOf(const std::string &Identity)
{
    const auto it = m_processes.find(Identity);
    if (it == m_processes.end())
        return {};
    // A program the user may not see by its file, or that ended before its
    // file could be read, is shown by its name.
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
    info.Remote = SocketAddress(family, Record.Remote);
    info.RemotePort = Record.RemotePort;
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
        const std::string id = Identity(pid, "");
        if (!m_processes.count(id)) {
            // Named as the tracker names it: the user's own program by its
            // file, another user's as /proc shows it.
            TTrackerProcess process;
            std::string path;
            const TProgramSeen seen = ReadProgram(pid, path, process.RawComm);
            if (seen == TProgramSeen::Gone || seen == TProgramSeen::Hidden)
                continue;
            process.Path = NameFromBytes(path.data(), path.size());
            process.Comm = NameFromBytes(process.RawComm.data(), process.RawComm.size());
            m_processes.emplace(id, std::move(process));
        }
        found.emplace(cookie, pid);
    }
    return found;
}

uint32_t TTrackerCollector::KeyOf(TProcessDict &Processes, uint32_t ProcessId, const std::string &Identity)
{
    // A socket found in the socket table: whatever the process runs now.
    if (Identity.size() == sizeof(uint32_t))
        return ProcessId;
    // Known, and its item is still this identity's (a key noted for a
    // closing mark that made no item may be another's by now).
    if (const auto it = m_keys.find(Identity); it != m_keys.end() && Processes.count(it->second)) {
        const auto holder = m_holders.find(it->second);
        if (holder != m_holders.end() && holder->second == Identity)
            return it->second;
    }
    const auto item = Processes.find(ProcessId);
    if (item != Processes.end()) {
        const auto holder = m_holders.find(ProcessId);
        if (holder != m_holders.end() && holder->second != Identity) {
            // The item is the program the process ran before.
            uint32_t key;
            do
                key = 0x80000000u | (m_retired++ & 0x7FFFFFFFu);
            while (Processes.count(key));
            auto moved = std::move(item->second);
            Processes.erase(item);
            moved->ProcessId = key;
            Processes.emplace(key, std::move(moved));
            m_keys[holder->second] = key;
            m_holders[key] = holder->second;
        }
    }
    m_keys[Identity] = ProcessId;
    m_holders[ProcessId] = Identity;
    return ProcessId;
}

void TTrackerCollector::Book(TProcessDict &Processes, uint32_t Key, const std::string &Identity,
                             const TFlowRecord &Record)
{
    const bool closed = (Record.Flags & (FlowClosed | FlowSpilled)) != 0;
    auto process = Processes.find(Key);
    if ((Record.Flags & FlowSpilled) && Record.Protocol == IPPROTO_TCP) {
        // Bytes of the owner's connections that are not in their own
        // records: theirs no longer add up to their counts.
        if (Record.Pid == 0)
            m_spilledUnknown = true; // the owner is known by its sockets only
        else if (process != Processes.end())
            ForgetOwnCounts(*process->second);
    }
    bool made = false;
    if (process == Processes.end()) {
        if (Record.In == 0 && Record.Out == 0)
            return; // a closing mark of a socket the table no longer has
        QString path = PathOf(Identity);
        // A process whose name the program no longer has (it went with the
        // rows of processes that came and went, while the tracker had sent
        // it already): shown by the command name the kernel gave it.
        if (path.isEmpty() && Record.Pid != 0 && Record.Comm[0] != 0)
            path = NameFromBytes(Record.Comm, strnlen(Record.Comm, sizeof(Record.Comm)));
        if (path.isEmpty())
            return; // not found in the socket table either
        const bool single = !closed && m_rows < kMaxSocketRows;
        TrackConnection(Processes, Key, path, single ? Record.Cookie : kClosedSockets, Record.Protocol,
                        single ? ConnInfoOf(Record) : TConnectionInfo(), 0, 0);
        ++m_rows;
        made = single;
        process = Processes.find(Key);
    }
    TConnectionDict &connections = process->second->Connections;
    // No socket has the cookie 0 or the process's own row's.
    const bool named = Record.Cookie != 0 && Record.Cookie != kClosedSockets;
    auto socket = named ? connections.find(Record.Cookie) : connections.end();
    // Beyond the bound, an open socket's bytes go to its process's row of
    // the sockets not shown one by one (those it released among them).
    const bool ownRow = socket != connections.end() || m_rows < kMaxSocketRows;
    if (!closed && ownRow) {
        if (socket == connections.end()) {
            TConnectionInfo info = ConnInfoOf(Record);
            if (Record.Protocol == IPPROTO_UDP) {
                // A UDP socket is shown by its own end.
                info.Remote = TIPAddr();
                info.Remote.Family = info.Local.Family;
                info.RemotePort = 0;
            }
            socket = connections
                         .emplace(Record.Cookie,
                                  std::make_unique<TConnectionItem>(std::make_unique<TNetFilterData>(true), info))
                         .first;
            ++m_rows;
            made = true;
        }
        TConnectionItem &conn = *socket->second;
        // A TCP connection booked from its first bytes on is booked up to
        // its own counters, which a listing that stands in for the tracker
        // counts on from. One that the table forgot while it was quiet, or
        // whose bytes went to its process's row, is not.
        auto *data = dynamic_cast<TNetFilterData *>(conn.FlowData.get());
        if (data && Record.Protocol == IPPROTO_TCP && (Record.Flags & FlowFirst)) {
            data->OwnCounts = true; // a socket that connects again counts anew
            conn.LastIn = conn.LastOut = 0;
        } else if (data && made) {
            data->OwnCounts = false;
        }
        if (data && data->OwnCounts) {
            conn.LastIn += Record.In;
            conn.LastOut += Record.Out;
        }
        conn.AddTraffic(Record.In, Record.Out);
        return;
    }
    // Released: what the socket had goes to the process's closed sockets,
    // and the socket is forgotten.
    auto &gone = connections[kClosedSockets];
    if (!gone) {
        gone = std::make_unique<TConnectionItem>(std::make_unique<TNetFilterData>(false), TConnectionInfo());
        ++m_rows;
        socket = named ? connections.find(Record.Cookie) : connections.end(); // the insertion may have moved it
    }
    if (socket != connections.end() && closed) {
        // Its running second goes along, so that the rates keep its bytes.
        int64_t in = 0, out = 0;
        socket->second->ShiftRates(in, out);
        gone->RateIn().Add(in);
        gone->RateOut().Add(out);
        gone->IntervalIn += socket->second->IntervalIn;
        gone->IntervalOut += socket->second->IntervalOut;
        connections.erase(socket);
        --m_rows;
    }
    if (Record.In || Record.Out)
        gone->AddTraffic(Record.In, Record.Out);
}

void TTrackerCollector::ForgetOwnCounts(TProcessItem &Process)
{
    for (auto &[id, conn] : Process.Connections)
        if (auto *data = dynamic_cast<TNetFilterData *>(conn->FlowData.get()))
            data->OwnCounts = false;
}

void TTrackerCollector::Take(const TTrackerAnswer &Answer)
{
    constexpr uint8_t kListed = 2; // a record of a connection the listing counts
    // The custom ranges have a lock of their own: every record is judged
    // before the table is locked. A TCP connection counts by its ends; a UDP
    // socket's datagrams all count, whatever their addresses.
    std::vector<uint8_t> &counted = m_counted;
    counted.assign(Answer.Flows.size(), 0);
    std::unordered_set<uint64_t> unknown;
    std::unordered_set<uint32_t> spilled; // owners whose TCP bytes spilled (0: one known by its sockets only)
    for (size_t i = 0; i < Answer.Flows.size(); ++i) {
        const TFlowRecord &r = Answer.Flows[i];
        if (r.Protocol != IPPROTO_TCP && r.Protocol != IPPROTO_UDP)
            continue;
        // Counted by the listing still, to its close.
        if (m_retiring && r.Protocol == IPPROTO_TCP && r.Cookie != 0 && m_retiring->Tracks(r.Cookie)) {
            counted[i] = kListed;
            continue;
        }
        if (m_openAtStartKnown && r.Protocol == IPPROTO_TCP && r.Cookie != 0) {
            // What a listing that takes over must not count again.
            auto told = m_told.find(r.Cookie);
            if (r.Flags & FlowClosed) {
                if (told != m_told.end())
                    m_told.erase(told);
            } else if (told != m_told.end() || m_told.size() < kMaxOpenAtStart) {
                if (told == m_told.end())
                    told = m_told.emplace(r.Cookie, TTold{0, 0, r.Pid, false}).first;
                if (r.Flags & FlowFirst)
                    told->second = TTold{0, 0, r.Pid, true}; // a socket that connects again counts anew
                told->second.In += r.In;
                told->second.Out += r.Out;
            } else {
                std::vector<uint64_t>().swap(m_openAtStart);
                std::unordered_map<uint64_t, TTold>().swap(m_told);
                m_openAtStartKnown = false;
            }
        } else if ((r.Flags & FlowSpilled) && r.Protocol == IPPROTO_TCP) {
            spilled.insert(r.Pid);
        }
        const TConnectionInfo info = ConnInfoOf(r);
        counted[i] = r.Protocol == IPPROTO_UDP || !(r.Flags & FlowAddressed) || IsCountedConnection(info.Local, info.Remote)
                         ? 1
                         : 0;
        if (r.Pid == 0 && r.Cookie != 0 && (counted[i] || (r.Flags & FlowClosed)) && !m_ownerless.count(r.Cookie))
            unknown.insert(r.Cookie);
    }
    if (!spilled.empty()) {
        // Bytes of the owners' connections outside their own records: what
        // was told of each no longer adds up to what it moved.
        const bool all = spilled.count(0) != 0;
        for (auto &[cookie, told] : m_told)
            if (all || spilled.count(told.Pid))
                told.FromStart = false;
    }
    if (!unknown.empty()) {
        // Made before the tracker started: the owner from the socket table,
        // once per socket.
        if (m_ownerless.size() + unknown.size() > kMaxOwnerless)
            m_ownerless.clear();
        const auto owners = FindOwners(&unknown);
        for (const uint64_t cookie : unknown) {
            const auto owner = owners.find(cookie);
            m_ownerless[cookie] = owner == owners.end() ? 0 : owner->second; // 0: gone, or not the user's to see
        }
    }

    for (const auto &[pid, process] : Answer.Processes)
        m_processes[Identity(pid, process.RawComm.c_str())] = process;

    const std::string ownerUnknown = Identity(0, "");
    // A released socket's mark comes in the same answer as what it moved
    // last (for UDP, per remote end, in no set order): what it moved is
    // booked first, so that the mark folds the socket's item away instead
    // of leaving one made after it.
    TProcessTrackLock table;
    m_spilledUnknown = false;
    // The rows as the purge left them: counted anew at every answer.
    m_rows = 0;
    for (const auto &[key, process] : table.Processes())
        m_rows += process->Connections.size();
    for (const bool closing : {false, true}) {
        for (size_t i = 0; i < Answer.Flows.size(); ++i) {
            const TFlowRecord &r = Answer.Flows[i];
            if (((r.Flags & (FlowClosed | FlowSpilled)) != 0) != closing || counted[i] == kListed)
                continue;
            uint32_t pid = r.Pid;
            std::string id = ownerUnknown;
            if (pid != 0) {
                id = Identity(pid, r.Comm);
            } else if (r.Cookie != 0) {
                const auto owner = m_ownerless.find(r.Cookie);
                pid = owner == m_ownerless.end() ? 0 : owner->second;
                if (pid != 0)
                    id = Identity(pid, "");
            }
            TFlowRecord record = r;
            if (!counted[i]) {
                // Not counted, but a socket the table shows may be closing.
                if (!(r.Flags & FlowClosed))
                    continue;
                record.In = record.Out = 0;
            }
            Book(table.Processes(), KeyOf(table.Processes(), pid, id), id, record);
        }
    }
    if (m_spilledUnknown)
        for (auto &[key, process] : table.Processes())
            ForgetOwnCounts(*process);
    table.Release();
    // Many rows gone since the most there were (the purge's or the sockets
    // released): the memory they held goes back to the system, rather than
    // staying with the program for a burst that may never come again.
    m_rowsPeak = std::max(m_rowsPeak, m_rows);
    if (m_rowsPeak >= kTrimRows && m_rows < m_rowsPeak / 2)
        GiveBack();

    if (m_processes.size() > kMaxNames || m_keys.size() > kMaxNames) {
        // Names of processes that have no item left.
        TProcessTrackLock again;
        for (auto it = m_keys.begin(); it != m_keys.end();)
            it = again.Processes().count(it->second) ? std::next(it) : m_keys.erase(it);
        for (auto it = m_holders.begin(); it != m_holders.end();)
            it = again.Processes().count(it->first) ? std::next(it) : m_holders.erase(it);
        // A name found in the socket table is its process's number alone:
        // kept while the process has an item, and the unknown row's always.
        const auto kept = [&](const std::string &Id) {
            if (m_keys.count(Id))
                return true;
            uint32_t pid = 0;
            if (Id.size() != sizeof(pid))
                return false;
            std::memcpy(&pid, Id.data(), sizeof(pid));
            return pid == 0 || again.Processes().count(pid) != 0;
        };
        for (auto it = m_processes.begin(); it != m_processes.end();)
            it = kept(it->first) ? std::next(it) : m_processes.erase(it);
    }
    m_losses.Take(Answer.Losses, MonotonicMs());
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
    const QString cgroup = qEnvironmentVariable("FLOWTALLY_TRACKER_CGROUP");
    QString reason;
    TTrackerHelp help = TTrackerHelp::None;
    if (auto channel = TTrackerChannel::Start(path, cgroup, reason, &help)) {
        auto restart = [path, cgroup](QString &Reason) { return TTrackerChannel::Start(path, cgroup, Reason); };
        return std::make_unique<TTrackerCollector>(std::move(channel), restart);
    }
    ReportTrackingLimits(reason, help);
    return std::make_unique<TPlatformProcessCollector>(CreateNetFilterApi());
}

} // namespace flowtally
