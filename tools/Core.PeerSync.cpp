#include "tools/Core.PeerSync.h"

#include "engine/Core.Database.h"
#include "engine/Core.StartupMessage.h"
#include "engine/General.Lang.h"
#include "engine/General.Names.h"
#include "engine/NetUtil.h"
#include "engine/OSUtil.h"
#include "display/GUI.TimedMessage.h"

#include <QApplication>
#include <QStringDecoder>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace flowtally {

namespace {

constexpr int kStackSize = 4 * 1024 * 1024;
// How often a datagram from an unknown subnet may make the locator read the
// adapters again.
constexpr auto kSubnetRefresh = std::chrono::seconds(5);
// Answers reaching back no further than this many days are made on their own.
constexpr double kOwnAnswerDays = 31;

template <class T>
void PutLE(char *out, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big)
        std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(out, bytes, sizeof(T));
}

template <class T>
T GetLE(const char *in)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, in, sizeof(T));
    if constexpr (std::endian::native == std::endian::big)
        std::reverse(bytes, bytes + sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

double FirstValidDay()
{
    static const double day = DayTime::encodeDate(2000, 1, 1).value();
    return day;
}

// The GUID's binary form: the first three fields little-endian, then the
// eight bytes as they stand.
std::array<uint8_t, 16> GuidBytes(const QUuid &id)
{
    std::array<uint8_t, 16> out{};
    PutLE(reinterpret_cast<char *>(out.data()), id.data1);
    PutLE(reinterpret_cast<char *>(out.data()) + 4, id.data2);
    PutLE(reinterpret_cast<char *>(out.data()) + 6, id.data3);
    std::memcpy(out.data() + 8, id.data4, 8);
    return out;
}

template <class T>
void StopThread(std::unique_ptr<T> &thread)
{
    if (!thread)
        return;
    thread->Terminate();
    thread->wait();
    thread->RunEnded();
    thread.reset();
}

} // namespace

// ---------------------------------------------------------------------------
// Wire records

QByteArray PeerNameBytes(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    if (bytes.size() <= kPeerNameSize)
        return bytes;
    qsizetype cut = kPeerNameSize;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (uint8_t(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(cut);
    return bytes;
}

bool IsSafePeerName(const QString &name)
{
    return !HasHiddenNameCharacters(name);
}

QByteArray EncodePeerAnnouncement(const TPeerAnnouncement &value)
{
    QByteArray out(kPeerAnnouncementSize, '\0');
    char *p = out.data();
    std::memcpy(p, value.InstanceId.data(), 16);
    PutLE(p + 16, value.LastUsageDay);
    const qsizetype length = std::min<qsizetype>(value.Name.size(), kPeerNameSize);
    p[24] = char(uint8_t(length));
    std::memcpy(p + 25, value.Name.constData(), size_t(length));
    return out;
}

bool DecodePeerAnnouncement(const char *data, int64_t size, TPeerAnnouncement &value)
{
    if (size != kPeerAnnouncementSize)
        return false;
    const int length = uint8_t(data[24]);
    const QByteArray name(data + 25, length);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(name);
    if (decoder.hasError() || !IsSafePeerName(text))
        return false;
    std::memcpy(value.InstanceId.data(), data, 16);
    value.LastUsageDay = GetLE<double>(data + 16);
    value.Name = name;
    return true;
}

void EncodePeerUsageRecord(const TPeerUsageRecord &value, char *out)
{
    PutLE(out, value.Day);
    PutLE(out + 8, value.Hour);
    PutLE(out + 12, value.DataIn);
    PutLE(out + 20, value.DataOut);
}

TPeerUsageRecord DecodePeerUsageRecord(const char *in)
{
    TPeerUsageRecord value;
    value.Day = GetLE<double>(in);
    value.Hour = GetLE<int32_t>(in + 8);
    value.DataIn = GetLE<int64_t>(in + 12);
    value.DataOut = GetLE<int64_t>(in + 20);
    return value;
}

bool IsValidPeerUsageRecord(const TPeerUsageRecord &value, DayTime today)
{
    // Written so that NaN fails every comparison.
    return value.Day >= FirstValidDay() && value.Day <= today.datePart() + 1 && std::floor(value.Day) == value.Day
           && value.Hour >= 0 && value.Hour <= 23 && value.DataIn >= 0 && value.DataIn <= kMaxPeerHourBytes
           && value.DataOut >= 0 && value.DataOut <= kMaxPeerHourBytes;
}

uint32_t PeerRecordBound(double since, double lastDay, DayTime today)
{
    const double lo = std::floor(std::max(since, FirstValidDay()));
    const double hi = std::floor(std::min(lastDay, today.datePart() + 1));
    const double days = hi >= lo ? hi - lo + 1 : 0; // NaN falls to 0
    return uint32_t(24 * days + 24);
}

TPeerEnvironment TPeerEnvironment::Default()
{
    TPeerEnvironment env;
    env.Db = []() -> TFlowtallyDB & { return Database(); };
    env.ComputerName = [] { return GetOSUtil().GetComputerName(); };
    env.IfList = [] { return CreateIfList(); };
    env.Today = [] { return DayTime::today(); };
    env.Notice = [](const QString &Text) {
        WriteErrorLine(Text);
        if (qobject_cast<QApplication *>(QCoreApplication::instance()))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [Text] { TfmTimedMessage::ShowTimedMessage(10, Text); },
                Qt::QueuedConnection);
    };
    return env;
}

// ---------------------------------------------------------------------------
// Shared state of the threads

TPeerContext::TPeerContext(TPeerEnvironment env) : Env(std::move(env)) {}

TPeerContext::~TPeerContext()
{
    StopAll();
}

bool TPeerContext::ClaimClient(const QString &name)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping || m_clients.count(name) || int(m_clients.size()) >= Env.MaxClients)
        return false;
    m_clients.insert(name);
    return true;
}

void TPeerContext::ReleaseClient(const QString &name)
{
    std::lock_guard lock(m_mutex);
    m_clients.erase(name);
}

TPeerContext::TBudget &TPeerContext::BudgetLocked(uint32_t address, TBlockSocket::TClock::time_point now)
{
    const double minute = std::max(Env.MinuteMs, 1);
    const double answers = std::max(Env.AnswersPerMinute, 1);
    const double bytes = double(std::max<int64_t>(Env.BytesPerMinute, 1));
    const auto [it, added] = m_budgets.try_emplace(address);
    TBudget &b = it->second;
    if (added) {
        b = {answers, bytes, now};
        return b;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(now - b.At).count() / minute;
    b.Answers = std::min(answers, b.Answers + elapsed * answers);
    b.Bytes = std::min(bytes, b.Bytes + elapsed * bytes);
    b.At = now;
    return b;
}

TPeerContext::TAdmission TPeerContext::Admit(TPeerServerConnection &connection, uint32_t address,
                                             TBlockSocket::TClock::time_point &Retry)
{
    using namespace std::chrono;
    const auto now = Now();
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return TAdmission::Stopping;
    TBudget &budget = BudgetLocked(address, now);
    if (budget.Preparing > 0) {
        Retry = now + milliseconds(20); // what its last answer costs is not known yet
        return TAdmission::NoPlace;
    }
    if (budget.Answers < 1 || budget.Bytes <= 0) {
        // Back when both have grown enough.
        const double minute = std::max(Env.MinuteMs, 1);
        const double answers = std::max(1.0 - budget.Answers, 0.0) / std::max(Env.AnswersPerMinute, 1);
        const double bytes =
            (std::max(-budget.Bytes, 0.0) + 1) / double(std::max<int64_t>(Env.BytesPerMinute, 1));
        Retry = now + duration_cast<TBlockSocket::TClock::duration>(
                          duration<double, std::milli>(std::max(answers, bytes) * minute) + milliseconds(1));
        return TAdmission::NoBudget;
    }
    // A reader that has taken nothing for a second gives its place up to a
    // request, as a silent request does: the one that has waited longest.
    const int64_t unread = (TBlockSocket::TClock::now() - milliseconds(1000)).time_since_epoch().count();
    const auto giveWay = [&](auto which) {
        auto found = m_servers.end();
        int64_t oldest = unread;
        for (auto it = m_servers.begin(); it != m_servers.end(); ++it) {
            const int64_t since = it->Connection->StalledSince();
            if (since != 0 && since <= oldest && which(*it)) {
                oldest = since;
                found = it;
            }
        }
        if (found == m_servers.end())
            return false;
        found->Connection->Terminate();
        m_servers.erase(found);
        return true;
    };
    const auto fromAddress =
        std::count_if(m_servers.begin(), m_servers.end(), [address](const TServing &s) { return s.Address == address; });
    if (fromAddress >= std::max(Env.MaxServersPerAddress, 1)
        && !giveWay([address](const TServing &s) { return s.Address == address; }))
        return TAdmission::NoPlace;
    if (int(m_servers.size()) >= std::max(Env.MaxServers, 1) && !giveWay([](const TServing &) { return true; }))
        return TAdmission::Full;
    budget.Answers -= 1;
    ++budget.Preparing;
    m_servers.push_back({&connection, address});
    return TAdmission::Answer;
}

void TPeerContext::Charge(TPeerServerConnection &connection, int64_t bytes)
{
    std::lock_guard lock(m_mutex);
    TBudget &budget = BudgetLocked(connection.Address, Now());
    budget.Bytes -= double(bytes);
    if (!connection.m_charged) {
        connection.m_charged = true;
        --budget.Preparing;
    }
}

void TPeerContext::ForgetSpentBudgets()
{
    const auto now = Now();
    std::lock_guard lock(m_mutex);
    const double answers = std::max(Env.AnswersPerMinute, 1);
    const double bytes = double(std::max<int64_t>(Env.BytesPerMinute, 1));
    for (auto it = m_budgets.begin(); it != m_budgets.end();) {
        const TBudget &b = BudgetLocked(it->first, now);
        it = b.Answers >= answers && b.Bytes >= bytes && b.Preparing == 0 ? m_budgets.erase(it) : std::next(it);
    }
}

void TPeerContext::ReleaseServer(TPeerServerConnection &connection)
{
    std::lock_guard lock(m_mutex);
    if (!connection.m_charged) {
        // Ended before its answer was made.
        connection.m_charged = true;
        if (const auto it = m_budgets.find(connection.Address); it != m_budgets.end())
            --it->second.Preparing;
    }
    std::erase_if(m_servers, [&connection](const TServing &s) { return s.Connection == &connection; });
}

int TPeerContext::ServingFrom(uint32_t address)
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_servers.begin(), m_servers.end(),
                             [address](const TServing &s) { return s.Address == address; }));
}

double TPeerContext::BudgetLeft(uint32_t address)
{
    std::lock_guard lock(m_mutex);
    if (!m_budgets.count(address))
        return 1;
    const TBudget &b = BudgetLocked(address, Now());
    return std::min(b.Answers / std::max(Env.AnswersPerMinute, 1),
                    b.Bytes / double(std::max<int64_t>(Env.BytesPerMinute, 1)));
}

std::shared_ptr<const QByteArray> TPeerContext::Hours(DayTime today)
{
    std::lock_guard hoursLock(m_hoursMutex);
    TFlowtallyDB &db = Env.Db();
    // Read before the hours, so a change made meanwhile makes them anew next time.
    int64_t changes = 0, version = 0;
    {
        DBLocker lock(db);
        db.Prepare(QStringLiteral("SELECT total_changes(), (SELECT data_version FROM pragma_data_version())"));
        TQueryScope query(db);
        if (db.Next()) {
            changes = db.GetInt64(0);
            version = db.GetInt64(1);
        }
        query.Close();
    }
    if (!m_hours.Records || m_hours.Changes != changes || m_hours.DataVersion != version
        || m_hours.Today != today.datePart()) {
        m_hours.Records.reset(); // not two at once
        QByteArray answer = TPeerServerConnection::BuildAnswer(db, 0, today);
        answer.remove(0, 4);
        // Days come in order from the day index; a day text SQLite reads
        // unlike its order would spoil the search for the first day asked.
        const qsizetype n = answer.size() / kPeerUsageRecordSize;
        const auto dayAt = [&answer](qsizetype i) { return GetLE<double>(answer.constData() + i * kPeerUsageRecordSize); };
        bool sorted = true;
        for (qsizetype i = 1; i < n && sorted; ++i)
            sorted = dayAt(i - 1) <= dayAt(i);
        if (!sorted) {
            std::vector<TPeerUsageRecord> records;
            for (qsizetype i = 0; i < n; ++i)
                records.push_back(DecodePeerUsageRecord(answer.constData() + i * kPeerUsageRecordSize));
            std::stable_sort(records.begin(), records.end(), [](const auto &x, const auto &y) { return x.Day < y.Day; });
            for (qsizetype i = 0; i < n; ++i)
                EncodePeerUsageRecord(records[size_t(i)], answer.data() + i * kPeerUsageRecordSize);
        }
        answer.squeeze();
        m_hours.Records = std::make_shared<const QByteArray>(std::move(answer));
        m_hours.Changes = changes;
        m_hours.DataVersion = version;
        m_hours.Today = today.datePart();
    }
    m_hours.Used = TBlockSocket::TClock::now();
    return m_hours.Records;
}

void TPeerContext::DropHoursUnusedFor(std::chrono::milliseconds age)
{
    std::unique_lock hoursLock(m_hoursMutex, std::try_to_lock);
    if (hoursLock.owns_lock() && m_hours.Records && TBlockSocket::TClock::now() - m_hours.Used > age)
        m_hours = THours{};
}

void TPeerContext::ReapLocked(std::vector<std::unique_ptr<TPeerThread>> &done)
{
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if ((*it)->isFinished() && (*it)->RunEnded()) {
            done.push_back(std::move(*it));
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

void TPeerContext::Launch(std::unique_ptr<TPeerThread> thread)
{
    std::vector<std::unique_ptr<TPeerThread>> done;
    std::lock_guard lock(m_mutex);
    ReapLocked(done);
    if (m_stopping) {
        // Freed unstarted, and so no longer served.
        std::erase_if(m_servers, [&thread](const TServing &s) {
            return static_cast<TPeerThread *>(s.Connection) == thread.get();
        });
        return;
    }
    thread->Start();
    m_threads.push_back(std::move(thread));
}

void TPeerContext::StopAll()
{
    std::vector<std::unique_ptr<TPeerThread>> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
        for (const auto &t : threads)
            t->Terminate();
    }
    for (const auto &t : threads) {
        t->wait();
        t->RunEnded();
    }
}

void TPeerContext::NoticeOnce(const QString &Text)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_noticed)
            return;
        m_noticed = true;
    }
    if (Env.Notice)
        Env.Notice(Text);
}

int TPeerContext::Running()
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto &t : m_threads)
        n += t->isFinished() ? 0 : 1;
    return n;
}

// ---------------------------------------------------------------------------
// Threads

TPeerThread::TPeerThread(TPeerContext &context, TBlockSocket::TKind kind)
    : Context(context), m_socket(std::make_unique<TBlockSocket>(kind))
{
    setStackSize(kStackSize);
}

TPeerThread::~TPeerThread()
{
    // Owners stop and wait before freeing; this only guards the socket.
    Terminate();
    wait();
}

void TPeerThread::Start()
{
    Setup();
    start();
}

void TPeerThread::Terminate()
{
    m_terminated.store(true);
    m_socket->Abort();
}

void TPeerThread::run()
{
    try {
        Run();
    } catch (...) {
        // A failed exchange or turn ends the thread quietly.
    }
    // The peer sees the end of the exchange now, not when the thread is freed.
    m_socket->Close();
    try {
        Finish();
    } catch (...) {
    }
    m_ended.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Locator: announcements out, announcements in

void TPeerLocator::Setup()
{
    InstanceId = QUuid::createUuid();
    m_idBytes = GuidBytes(InstanceId);
    Socket().Bind(Context.Env.BindAddress, Context.Env.Port);
    Socket().EnableBroadcast();
}

std::array<uint8_t, 16> TPeerLocator::InstanceBytes() const
{
    return m_idBytes;
}

void TPeerLocator::Run()
{
    const TPeerEnvironment &env = Context.Env;
    const int every = std::max(env.AnnounceTurns, 1);
    char buffer[kPeerAnnouncementSize + 1];
    while (!Terminated()) {
        if (Turn % uint32_t(every) == 0)
            Announce();
        // A turn lasts its full length however many datagrams arrive, so
        // neither silence nor a flood changes how often we announce.
        const auto end = TBlockSocket::TClock::now() + std::chrono::milliseconds(env.TurnMs);
        while (!Terminated()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - TBlockSocket::TClock::now()).count();
            if (left <= 0)
                break;
            uint32_t source = 0;
            uint16_t port = 0;
            const int64_t n = Socket().ReceiveFrom(buffer, sizeof buffer, int(left), source, port);
            if (n < 0)
                break;
            Handle(buffer, n, source);
        }
        ++Turn;
    }
}

void TPeerLocator::Handle(const char *data, int64_t size, uint32_t source)
{
    TPeerAnnouncement record;
    if (!DecodePeerAnnouncement(data, size, record))
        return;
    if (record.InstanceId == m_idBytes || record.Name.isEmpty())
        return;
    if (!InOurSubnets(source)) {
        if (TBlockSocket::TClock::now() - m_subnetsRead < kSubnetRefresh)
            return;
        if (const std::unique_ptr<TIfList> list = Context.Env.IfList())
            RefreshSubnets(*list);
        if (!InOurSubnets(source))
            return;
    }
    const QString name = QString::fromUtf8(record.Name);
    double local;
    try {
        local = GetLastPeerDay(name);
    } catch (...) {
        return; // the database is busy or broken: the next announcement tries again
    }
    if (std::isnan(local) || std::isnan(record.LastUsageDay) || local > record.LastUsageDay)
        return;
    if (!Context.ClaimClient(name))
        return;
    auto connection = std::make_unique<TPeerClientConnection>(Context);
    connection->PeerAddress = IPv4ToStr(source);
    connection->PeerPort = Context.Env.PeerPort;
    connection->Since = local;
    connection->Announcement = record;
    connection->Claimed = true;
    Context.Launch(std::move(connection));
}

void TPeerLocator::RefreshSubnets(const TIfList &list)
{
    m_subnets.clear();
    for (int a = 0; a < list.Count(); ++a) {
        const TIfItem *item = list.Items(a);
        const size_t n = std::min(item->Addresses.size(), item->Masks.size());
        for (size_t i = 0; i < n; ++i)
            if (item->Addresses[i] != 0 && item->Masks[i] != 0)
                m_subnets.emplace_back(item->Addresses[i], item->Masks[i]);
    }
    m_subnetsRead = TBlockSocket::TClock::now();
}

bool TPeerLocator::InOurSubnets(uint32_t source) const
{
    for (const auto &[address, mask] : m_subnets)
        if ((source & mask) == (address & mask))
            return true;
    return false;
}

void TPeerLocator::Announce()
{
    const TPeerEnvironment &env = Context.Env;
    TPeerAnnouncement record;
    record.InstanceId = m_idBytes;
    try {
        record.LastUsageDay = GetLastUsageDay();
    } catch (...) {
        return; // a wrong day would mislead the peers: skip this announcement
    }
    record.Name = PeerNameBytes(env.ComputerName());
    const QByteArray datagram = EncodePeerAnnouncement(record);
    const std::unique_ptr<TIfList> list = env.IfList();
    if (!list)
        return;
    for (int a = 0; a < list->Count(); ++a) {
        const TIfItem *item = list->Items(a);
        const size_t n = std::min(item->Addresses.size(), item->Masks.size());
        for (size_t i = 0; i < n; ++i) {
            const uint32_t address = item->Addresses[i];
            const uint32_t mask = item->Masks[i];
            if (address == 0 || mask == 0)
                continue;
            // Sent, not connected: a connected datagram socket would hear
            // nothing but the address it is connected to.
            Socket().SendTo(address | ~mask, env.PeerPort, datagram.constData(), datagram.size());
        }
    }
    RefreshSubnets(*list);
}

double TPeerLocator::GetLastUsageDay()
{
    TFlowtallyDB &db = Context.Env.Db();
    DBLocker lock(db);
    db.Prepare(QStringLiteral("SELECT MAX(DAY) FROM USAGE"));
    TQueryScope query(db);
    double day = 0;
    if (db.Next() && !db.IsNull(0))
        day = db.GetDate(0).value();
    query.Close();
    return day;
}

double TPeerLocator::GetLastPeerDay(const QString &name)
{
    TFlowtallyDB &db = Context.Env.Db();
    DBLocker lock(db);
    db.Prepare(QStringLiteral("SELECT MAX(DAY) FROM PEER_USAGE JOIN PEER ON PEER_ID = ID WHERE NAME = :NAME"));
    TQueryScope query(db);
    db.BindTextByName(QStringLiteral("NAME"), name);
    double day = 0;
    if (db.Next() && !db.IsNull(0))
        day = db.GetDate(0).value();
    query.Close();
    return day;
}

// ---------------------------------------------------------------------------
// Listener and the serving side

void TPeerListener::Setup()
{
    m_listening = Socket().Bind(Context.Env.BindAddress, Context.Env.Port) && Socket().Listen();
}

TPeerListener::~TPeerListener()
{
    // Stopped first (the base waits too late for the handles kept here).
    Terminate();
    wait();
    RunEnded();
    for (const TWaiting &w : m_waiting)
        ::close(w.Handle);
}

void TPeerListener::Run()
{
    using namespace std::chrono;
    using TClock = TBlockSocket::TClock;
    const int turn = std::max(Context.Env.TurnMs, 1);
    auto forget = Context.Now();
    std::vector<pollfd> reading;
    std::vector<size_t> readingIndex;
    while (!Terminated()) {
        if (!m_listening) {
            // The port was taken: nothing to hear, wait to be switched off.
            Socket().Sleep(turn);
            continue;
        }
        auto now = Context.Now();
        if (now - forget >= seconds(60)) {
            Context.ForgetSpentBudgets();
            Context.DropHoursUnusedFor(minutes(2));
            forget = now;
        }
        // Requests that have come whole go to be answered; whatever waits
        // longer than it may goes.
        auto next = AdmitWhole();
        now = Context.Now();
        for (size_t i = m_waiting.size(); i-- > 0;)
            if (m_waiting[i].Deadline <= now)
                Drop(i);
        reading.clear();
        readingIndex.clear();
        next = std::min(next, now + milliseconds(turn));
        for (size_t i = 0; i < m_waiting.size(); ++i) {
            next = std::min(next, m_waiting[i].Deadline);
            if (m_waiting[i].Received < int(sizeof m_waiting[i].Request)) {
                reading.push_back({m_waiting[i].Handle, POLLIN, 0});
                readingIndex.push_back(i);
            }
        }
        // The pause after running out of handles is real time, whatever
        // the clock of the deadlines says.
        const auto real = TClock::now();
        const bool accepting = real >= m_acceptFrom;
        int64_t untilNext = duration_cast<milliseconds>(next - now).count() + 1;
        if (!accepting)
            untilNext = std::min<int64_t>(untilNext, duration_cast<milliseconds>(m_acceptFrom - real).count() + 1);
        const int wait = int(std::clamp<int64_t>(untilNext, 0, turn));
        bool ready = false;
        if (!Socket().WaitReadableWith(reading, wait, ready, accepting))
            continue; // aborted: the loop ends
        // Read first: accepting may close some of them.
        for (size_t k = reading.size(); k-- > 0;)
            if (reading[k].revents)
                Read(m_waiting[readingIndex[k]]);
        for (size_t i = m_waiting.size(); i-- > 0;)
            if (m_waiting[i].Handle < 0)
                Drop(i);
        if (ready)
            AcceptAll();
    }
}

void TPeerListener::AcceptAll()
{
    // As many as wait, but a bounded number a turn; while there is no room,
    // a few a pause.
    constexpr int kWithoutRoom = 32;
    constexpr auto kPause = std::chrono::milliseconds(50);
    int withoutRoom = 0;
    for (int n = 0; n < 64 && !Terminated(); ++n) {
        uint32_t address = 0;
        const int handle = Socket().Accept(address);
        if (handle < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                m_acceptFrom = TBlockSocket::TClock::now() + kPause; // out of handles: do not spin
            return;
        }
        if (!Take(handle, address) && ++withoutRoom >= kWithoutRoom) {
            m_acceptFrom = TBlockSocket::TClock::now() + kPause;
            return;
        }
    }
}

bool TPeerListener::Take(int handle, uint32_t address)
{
    const TPeerEnvironment &env = Context.Env;
    const int share = std::max(env.MaxServersPerAddress, 1);
    const auto found = m_held.find(address);
    const int fromAddress = found != m_held.end() ? found->second : 0;
    if (fromAddress >= 2 * share) {
        ::close(handle); // that address has twice its share waiting already
        return false;
    }
    bool room = true;
    if (int(m_waiting.size()) >= std::max(env.MaxWaiting, 1)) {
        room = false;
        // No address keeps the others out, however many connections it
        // holds, silent, slow or asking: the place goes to the newcomer when
        // its address holds fewer than the address holding most. Of those,
        // the one that has waited longest for its request goes, else the
        // request that came last (the others are nearer to their answer).
        int most = 0;
        for (const auto &[a, n] : m_held)
            most = std::max(most, n);
        if (most <= fromAddress) {
            ::close(handle);
            return false;
        }
        size_t victim = m_waiting.size();
        for (size_t i = 0; i < m_waiting.size() && victim == m_waiting.size(); ++i)
            if (m_held[m_waiting[i].Address] == most && m_waiting[i].Received < int(sizeof m_waiting[i].Request))
                victim = i;
        for (size_t i = m_waiting.size(); i-- > 0 && victim == m_waiting.size();)
            if (m_held[m_waiting[i].Address] == most)
                victim = i;
        Drop(victim);
    }
    // Beyond its address's share a connection has to ask at once: a peer
    // behind the same address as silent ones is answered, and they keep no
    // more than their share for long.
    const int requestMs = fromAddress >= share ? std::min(env.RequestMs, env.QuickRequestMs) : env.RequestMs;
    TWaiting w;
    w.Handle = handle;
    w.Address = address;
    w.Deadline = Context.Now() + std::chrono::milliseconds(std::max(requestMs, 0));
    m_waiting.push_back(w);
    ++m_held[address];
    Read(m_waiting.back()); // a request that came with the connection is answered at once
    return room;
}

void TPeerListener::Read(TWaiting &w)
{
    while (w.Handle >= 0 && w.Received < int(sizeof w.Request)) {
        const ssize_t n = ::recv(w.Handle, w.Request + w.Received, sizeof w.Request - size_t(w.Received), MSG_DONTWAIT);
        if (n > 0) {
            w.Received += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(w.Handle); // gone before its request came whole
            w.Handle = -1;
        }
        return;
    }
    if (w.Received == int(sizeof w.Request))
        w.Retry = {};
}

TBlockSocket::TClock::time_point TPeerListener::AdmitWhole()
{
    using TClock = TBlockSocket::TClock;
    auto next = TClock::time_point::max();
    const auto now = Context.Now();
    std::vector<size_t> due;
    for (size_t i = 0; i < m_waiting.size(); ++i) {
        const TWaiting &w = m_waiting[i];
        if (w.Handle < 0 || w.Received < int(sizeof w.Request))
            continue;
        if (w.Retry > now)
            next = std::min(next, w.Retry);
        else
            due.push_back(i);
    }
    if (due.empty())
        return next;
    // The addresses with fewest answers running, and of them those that have
    // cost least lately, come first: a flood from many addresses does not
    // queue a peer that asks little behind it.
    std::map<uint32_t, std::pair<int, double>> rank;
    for (const size_t i : due)
        if (!rank.count(m_waiting[i].Address))
            rank[m_waiting[i].Address] = {-Context.ServingFrom(m_waiting[i].Address),
                                          Context.BudgetLeft(m_waiting[i].Address)};
    std::stable_sort(due.begin(), due.end(), [&](size_t a, size_t b) {
        return rank[m_waiting[a].Address] > rank[m_waiting[b].Address];
    });
    std::vector<size_t> answered;
    for (const size_t i : due) {
        TWaiting &w = m_waiting[i];
        auto connection = std::make_unique<TPeerServerConnection>(Context);
        connection->Since = GetLE<double>(w.Request);
        connection->Address = w.Address;
        TClock::time_point retry{};
        const TPeerContext::TAdmission admission = Context.Admit(*connection, w.Address, retry);
        if (admission == TPeerContext::TAdmission::Stopping)
            break;
        if (admission == TPeerContext::TAdmission::Full) {
            // Nothing more this time; the first in line gets the next place,
            // however many came meanwhile.
            next = std::min(next, now + std::chrono::milliseconds(20));
            break;
        }
        if (admission == TPeerContext::TAdmission::Answer) {
            // What the kernel keeps of an answer its reader does not take
            // stays small; a LAN needs far less to run at full speed.
            connection->Socket().Adopt(w.Handle);
            connection->Socket().SetSendBuffer(256 * 1024);
            w.Handle = -1;
            answered.push_back(i);
            Context.Launch(std::move(connection));
            continue;
        }
        // Without a place, look again soon: one comes free when an answer
        // ends. A request waiting for its budget is not in line meanwhile.
        if (admission == TPeerContext::TAdmission::NoBudget)
            w.Retry = retry;
        next = std::min(next, admission == TPeerContext::TAdmission::NoBudget ? retry
                                                                             : now + std::chrono::milliseconds(20));
    }
    std::sort(answered.rbegin(), answered.rend());
    for (const size_t i : answered) {
        Forget(m_waiting[i].Address);
        m_waiting.erase(m_waiting.begin() + std::ptrdiff_t(i));
    }
    return next;
}

void TPeerListener::Drop(size_t index)
{
    if (m_waiting[index].Handle >= 0)
        ::close(m_waiting[index].Handle);
    Forget(m_waiting[index].Address);
    m_waiting.erase(m_waiting.begin() + std::ptrdiff_t(index));
}

void TPeerListener::Forget(uint32_t address)
{
    const auto it = m_held.find(address);
    if (it != m_held.end() && --it->second <= 0)
        m_held.erase(it);
}

QByteArray TPeerServerConnection::BuildAnswer(TFlowtallyDB &db, double since, DayTime today)
{
    // Written in place into one buffer that grows by doubling: five years of
    // hours are some 1.2 MB, and this runs while the database is locked.
    QByteArray answer(4 + 64 * kPeerUsageRecordSize, Qt::Uninitialized);
    qsizetype used = 4;
    uint32_t count = 0;
    // One day's hours summed over adapters and users.
    struct THours
    {
        double Day = std::nan("");
        int64_t In[24]{};
        int64_t Out[24]{};
        bool Seen[24]{};
        bool Overflow[24]{};
    } day;
    auto flush = [&] {
        for (int h = 0; h < 24; ++h) {
            if (!day.Seen[h] || day.Overflow[h])
                continue;
            const TPeerUsageRecord r{day.Day, h, day.In[h], day.Out[h]};
            // Rows our own clients would refuse (a clock once set wrong)
            // would spoil the whole answer for them.
            if (!IsValidPeerUsageRecord(r, today))
                continue;
            if (used + kPeerUsageRecordSize > answer.size())
                answer.resize(answer.size() * 2);
            EncodePeerUsageRecord(r, answer.data() + used);
            used += kPeerUsageRecordSize;
            ++count;
        }
    };
    // Nothing to answer for a day that is not a number, before the epoch or
    // past tomorrow.
    if (std::isfinite(since) && since >= 0 && since <= today.datePart() + 1) {
        DBLocker lock(db);
        // The rows come in day order from the day index and are summed here,
        // which spares SQLite sorting them. SQLite turns the stored day text
        // into our day number itself, so no row costs a string; a text it
        // cannot read comes back NULL (read as 0) and is left out like any
        // other day a client would refuse, rather than failing the answer.
        db.Prepare(QStringLiteral("SELECT julianday(DAY) - 2415018.5, HOUR, DATA_IN, DATA_OUT FROM USAGE "
                                  "WHERE DAY >= ? ORDER BY DAY"));
        TQueryScope query(db);
        db.BindDate(1, DayTime(since));
        while (db.Next()) {
            const double d = std::floor(db.GetDouble(0)); // a time of day stored with it does not count
            const int h = db.GetInt(1);
            if (h < 0 || h > 23)
                continue;
            if (!(d == day.Day)) {
                flush();
                day = THours{};
                day.Day = d;
            }
            day.Seen[h] = true;
            if (__builtin_add_overflow(day.In[h], db.GetInt64(2), &day.In[h])
                || __builtin_add_overflow(day.Out[h], db.GetInt64(3), &day.Out[h]))
                day.Overflow[h] = true;
        }
        flush();
        query.Close();
    }
    answer.truncate(used);
    PutLE(answer.data(), count);
    return answer;
}

void TPeerServerConnection::Run()
{
    const TPeerEnvironment &env = Context.Env;
    const auto deadline = TBlockSocket::TClock::now() + std::chrono::milliseconds(env.ExchangeMs);
    const DayTime today = env.Today();
    // A request for the last month is answered on its own, as peers ask
    // every minute; one that reaches back further is cut from the summed
    // hours every such answer shares, so neither the work nor the memory
    // grows with the number of them. Nothing is held while sending.
    const double day = today.datePart();
    if (!(std::isfinite(Since) && Since >= 0 && Since < day - kOwnAnswerDays)) {
        const QByteArray answer = BuildAnswer(env.Db(), Since, today);
        Context.Charge(*this, answer.size());
        Stream(answer.constData(), answer.size(), deadline);
        return;
    }
    const std::shared_ptr<const QByteArray> hours = Context.Hours(today);
    const char *records = hours->constData();
    const qsizetype n = hours->size() / kPeerUsageRecordSize;
    const double first = std::floor(Since);
    qsizetype lo = 0, hi = n; // the first record of a day asked for
    while (lo < hi) {
        const qsizetype mid = lo + (hi - lo) / 2;
        if (GetLE<double>(records + mid * kPeerUsageRecordSize) < first)
            lo = mid + 1;
        else
            hi = mid;
    }
    char head[4];
    PutLE(head, uint32_t(n - lo));
    const int64_t size = int64_t(n - lo) * kPeerUsageRecordSize;
    Context.Charge(*this, int64_t(sizeof head) + size);
    if (Stream(head, sizeof head, deadline))
        Stream(records + lo * kPeerUsageRecordSize, size, deadline);
}

bool TPeerServerConnection::Stream(const char *data, int64_t size, TBlockSocket::TClock::time_point deadline)
{
    using namespace std::chrono;
    const TPeerEnvironment &env = Context.Env;
    // A reader that takes nothing for as long as a request may take is
    // treated as a silent request: it goes.
    const int unread = std::max(std::min(env.WaitMs, env.RequestMs), 0);
    int64_t done = 0;
    while (done < size && !Terminated()) {
        const int64_t n = Socket().SendSome(data + done, std::min<int64_t>(size - done, 256 * 1024));
        if (n < 0)
            break;
        if (n > 0) {
            done += n;
            m_stalledSince.store(0);
            continue;
        }
        const auto now = TBlockSocket::TClock::now();
        if (m_stalledSince.load() == 0)
            m_stalledSince.store(now.time_since_epoch().count());
        const int64_t left = duration_cast<milliseconds>(deadline - now).count();
        if (left <= 0 || !Socket().WaitWritable(int(std::min<int64_t>(left, unread))))
            break;
    }
    m_stalledSince.store(0);
    return done == size;
}

// ---------------------------------------------------------------------------
// The asking side

QString PeerLimitNotice(const QString &Computer)
{
    return Lang()
        .Translate(QStringLiteral("Synchronised usage data are kept for at most %d computers: "
                                  "the data of %s and of any other new computer are not stored"))
        .replace(QStringLiteral("%d"), QString::number(kMaxPeers))
        .replace(QStringLiteral("%s"), Computer);
}

void TPeerClientConnection::Run()
{
    const TPeerEnvironment &env = Context.Env;
    if (!Socket().Connect(PeerAddress, PeerPort, env.WaitMs))
        return;
    const auto deadline = TBlockSocket::TClock::now() + std::chrono::milliseconds(env.ExchangeMs);
    char request[8];
    PutLE(request, Since);
    if (Socket().Send(request, sizeof request, env.WaitMs, deadline) != int64_t(sizeof request))
        return;
    char head[4];
    if (Socket().ReceiveExact(head, sizeof head, env.WaitMs, deadline) != int64_t(sizeof head))
        return;
    const uint32_t count = GetLE<uint32_t>(head);
    const DayTime today = env.Today();
    // Checked before anything is reserved.
    if (count == 0 || count > PeerRecordBound(Since, Announcement.LastUsageDay, today))
        return;
    const int64_t size = int64_t(count) * kPeerUsageRecordSize;
    QByteArray body(qsizetype(size), Qt::Uninitialized);
    if (Socket().ReceiveExact(body.data(), size, env.WaitMs, deadline) != size)
        return;
    std::vector<TPeerUsageRecord> records;
    records.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        records.push_back(DecodePeerUsageRecord(body.constData() + int64_t(i) * kPeerUsageRecordSize));
        if (!IsValidPeerUsageRecord(records.back(), today))
            return; // one bad record spoils the answer
    }
    if (!StoreRecords(env.Db(), QString::fromUtf8(Announcement.Name), records))
        Context.NoticeOnce(PeerLimitNotice(QString::fromUtf8(Announcement.Name)));
}

void TPeerClientConnection::Finish()
{
    if (Claimed)
        Context.ReleaseClient(QString::fromUtf8(Announcement.Name));
}

bool TPeerClientConnection::StoreRecords(TFlowtallyDB &db, const QString &name,
                                         const std::vector<TPeerUsageRecord> &records)
{
    DBLocker lock(db);
    bool stored = false;
    db.RunInTransaction([&] {
        // A new peer only while there is room; the ones stored stay.
        db.Prepare(QStringLiteral("INSERT INTO PEER (NAME) SELECT :NAME WHERE NOT EXISTS "
                                  "(SELECT 1 FROM PEER WHERE NAME = :NAME) AND (SELECT COUNT(*) FROM PEER) < :MAX"));
        {
            TQueryScope query(db);
            db.BindTextByName(QStringLiteral("NAME"), name);
            db.BindIntByName(QStringLiteral("MAX"), kMaxPeers);
            db.ExecPrepared();
            query.Close();
        }
        qint64 peerId = 0;
        db.Prepare(QStringLiteral("SELECT ID FROM PEER WHERE NAME = :NAME"));
        {
            TQueryScope query(db);
            db.BindTextByName(QStringLiteral("NAME"), name);
            if (!db.Next()) {
                query.Close();
                return; // no room for it
            }
            peerId = db.GetInt64(0);
            query.Close();
        }
        stored = true;
        // Many rows to a statement, bound by position, and the day written by
        // SQLite as the same "yyyy-mm-dd" text as everywhere else: a row then
        // costs neither a string nor a statement step of its own. Rows go in
        // in order, so a later copy of a day and hour replaces an earlier one.
        const auto insertRows = [&](size_t first, size_t rows) {
            QString sql =
                QStringLiteral("INSERT OR REPLACE INTO PEER_USAGE (PEER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES ");
            for (size_t i = 0; i < rows; ++i)
                sql += i ? QStringLiteral(", (?1, date(? + 2415018.5), ?, ?, ?)")
                         : QStringLiteral("(?1, date(? + 2415018.5), ?, ?, ?)");
            db.Prepare(sql);
            TQueryScope query(db);
            db.BindInt64(1, peerId);
            for (size_t at = first; at + rows <= records.size(); at += rows) {
                for (size_t i = 0; i < rows; ++i) {
                    const TPeerUsageRecord &r = records[at + i];
                    const int p = 2 + 4 * int(i);
                    db.BindDouble(p, r.Day);
                    db.BindInt(p + 1, r.Hour);
                    db.BindInt64(p + 2, r.DataIn);
                    db.BindInt64(p + 3, r.DataOut);
                }
                db.ExecPrepared();
            }
            query.Close();
        };
        constexpr size_t kBatch = 100; // 401 parameters, well inside SQLite's limit
        const size_t whole = records.size() / kBatch * kBatch;
        if (whole)
            insertRows(0, kBatch);
        if (records.size() > whole)
            insertRows(whole, records.size() - whole);
    });
    return stored;
}

// ---------------------------------------------------------------------------
// The switch

TPeerSync::~TPeerSync()
{
    if (m_active)
        SetActive(false);
}

void TPeerSync::SetActive(bool Value)
{
    if (Value == m_active)
        return;
    m_active = Value;
    if (Value) {
        m_context = std::make_unique<TPeerContext>(m_env);
        m_locator = std::make_unique<TPeerLocator>(*m_context);
        m_locator->Start();
        m_listener = std::make_unique<TPeerListener>(*m_context);
        m_listener->Start();
    } else {
        StopThread(m_locator);
        StopThread(m_listener);
        m_context.reset(); // ends the connections and waits for them
    }
}

namespace {
std::unique_ptr<TPeerSync> g_peerSync;
} // namespace

TPeerSync &PeerSync()
{
    if (!g_peerSync)
        g_peerSync = std::make_unique<TPeerSync>();
    return *g_peerSync;
}

void FreePeerSync()
{
    g_peerSync.reset();
}

} // namespace flowtally
