/*
 * Reads traffic counters from sources other than a local network adapter: tracked programs, SNMP
 * routers and UPnP gateways. Process calls the virtual Poll about once a second, and Poll leaves
 * its totals in the octet counters; an exception from it zeroes them and sets the failure mark.
 * Router settings travel as JSON text, which also names the item. SNMPv3 passwords are left out of
 * that text and saved apart, under keys built from it. The program device replaces the plain wait
 * between polls with one that also answers ticks and newly opened connections.
 */
#include "engine/Core.Monitoring.h"

#include "engine/Core.Database.h"
#include "engine/Core.MultiSync.h"
#include "engine/Core.Settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cxxabi.h>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace flowtally {

TRemoteDevice::TRemoteDevice() : TWaitableThread(true)
{
}

// By the time this runs, a derived object's members and its Poll are gone, so the classes below
// stop the thread in their own destructors first. A new derived class has to do the same.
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

// True means that the time ran out and a poll is due; a signalled event gives false, which ends
// the loop in Process.
bool TRemoteDevice::WaitNextPoll(uint32_t Ms)
{
    return WakeEvent.WaitFor(Ms) == wrTimeout;
}

void TRemoteDevice::Process()
{
    while (!Terminated()) {
        // The time is taken before the poll, so rounds are a second apart from start to start: a
        // poll of 300 ms is followed by a wait of 700.
        const uint64_t start = CurrentTick();
        try {
            Poll();
            PollFailed = false;
        } catch (abi::__forced_unwind &) {
            // Cancelling a thread unwinds it with this exception under glibc, which aborts the
            // program if a handler swallows it.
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
    // Both descriptors wake the poll() in WaitNextPoll, m_stop to end the thread and m_tick to
    // follow Ticked. Without m_stop the wait falls back to the base class; a negative m_tick is
    // simply ignored by poll().
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_tick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A hook left empty gets the program's own function, so the code below calls both without a
    // test.
    if (!m_hooks.IsPrimary)
        m_hooks.IsPrimary = [] { return MultiSync()->IsPrimary.load(); };
    if (!m_hooks.CreateCollector)
        m_hooks.CreateCollector = [] { return CreateProcessCollector(); };
    // The table is shared by the whole program and must not start with entries left from an
    // earlier device.
    ProcessTrack().Clear();
    // A connection is judged once, when first seen: not before the custom
    // ranges are in force.
    if (m_hooks.IsPrimary() && !CustomRanges().Pending.load())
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
    // Closed only after the thread has ended, since its wait uses both descriptors.
    if (m_stop >= 0)
        close(m_stop);
    if (m_tick >= 0)
        close(m_tick);
}

// WaitNextPoll sleeps in poll(), which does not see the base class's event, so the stop is written
// to m_stop too. That value is never read back: the descriptor stays readable, and a wait begun
// later ends at once as well.
void TProcessDevice::TerminatedSet()
{
    TRemoteDevice::TerminatedSet();
    if (m_stop >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_stop, &one, sizeof(one));
    }
}

void TProcessDevice::Ticked()
{
    // Writes add up in the descriptor's counter, so several ticks before the next wait count as
    // one.
    if (m_tick >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_tick, &one, sizeof(one));
    }
}

// Returns true when the next poll is due and false at a stop. Without ticks a poll comes 1000 ms
// after the last one began; once ticks arrive, each poll is made right after one, between
// FollowMinMs and FollowMaxMs from the last start. Connection openings are handled meanwhile
// without ending the wait.
bool TProcessDevice::WaitNextPoll(uint32_t Ms)
{
    if (m_stop < 0)
        return TRemoteDevice::WaitNextPoll(Ms);
    const int openings = Collector ? Collector->OpeningsHandle() : -1;
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // Process passes 1000 less the time already spent, so this works back to the poll's start: 700
    // means that it began 300 ms ago. The min keeps the unsigned subtraction from wrapping.
    const auto pollStart = Clock::now() - milliseconds(1000 - std::min<uint32_t>(Ms, 1000));
    auto end = pollStart + milliseconds(m_following ? FollowMaxMs : 1000);
    auto quietUntil = Clock::now(); // no catching up before this
    for (;;) {
        if (Terminated())
            return false;
        const auto now = Clock::now();
        // After a full FollowMaxMs without a tick the flag falls, and the next wait is back to
        // 1000 ms.
        if (now >= end) {
            // No read came in time: the poll goes by its own clock.
            if (m_following && now >= pollStart + milliseconds(FollowMaxMs))
                m_following = false;
            return true;
        }
        // Openings are watched again once the gap after a catch-up is over.
        const bool resting = openings >= 0 && now < quietUntil;
        // While resting, the openings descriptor is left out of the poll() call; if still
        // readable, it would end each call at once and the loop would spin.
        const bool watch = openings >= 0 && !resting;
        // A rest that ends before the deadline has to wake the loop, or openings would go
        // unwatched until the poll.
        const auto until = resting ? std::min(end, quietUntil) : end;
        pollfd fds[3] = {{m_stop, POLLIN, 0}, {m_tick, POLLIN, 0}, {openings, POLLIN, 0}};
        // Rounded up, as a remainder of 0.4 ms cut to 0 would make the loop spin until the
        // deadline.
        const int timeout = int(std::chrono::ceil<milliseconds>(until - now).count());
        const int n = poll(fds, watch ? 3 : 2, timeout);
        // When poll() itself fails, the time left is spent waiting on the base class's event. An
        // interrupted or timed-out call goes round again and works out its time afresh.
        if (n < 0 && errno != EINTR)
            return TRemoteDevice::WaitNextPoll(
                uint32_t(std::max<int64_t>(0, std::chrono::ceil<milliseconds>(end - Clock::now()).count())));
        if (n <= 0)
            continue;
        // The stop is looked at before the other two, so no catch-up delays the end.
        if (fds[0].revents != 0)
            return false;
        if (fds[1].revents != 0) {
            uint64_t reads = 0;
            // Reading sets the counter back to zero; otherwise the next poll() would return at
            // once for the same tick.
            [[maybe_unused]] const ssize_t r = read(m_tick, &reads, sizeof(reads));
            m_following = true;
            if (Clock::now() >= pollStart + milliseconds(FollowMinMs))
                return true;
            // Too soon after the last poll: the next read is the one to follow.
            end = pollStart + milliseconds(FollowMaxMs);
        }
        if (watch && fds[2].revents != 0) {
            try {
                Collector->CatchUp();
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                // The next poll lists again.
            }
            // Counted from the end of the catch-up, failed or not, so a burst of openings cannot
            // keep the thread busy without a pause.
            quietUntil = Clock::now() + milliseconds(CatchUpGapMs);
        }
    }
}

void TProcessDevice::CreateCollector()
{
    // A failure leaves Collector null. Poll then raises EAbort at each round, and Process turns
    // that into the failure mark.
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
    // The tracked programs go along with the base class's counters.
    ProcessTrack().Clear();
}

void TProcessDevice::Poll()
{
    // Not being primary is no failure: the counters keep their values, and a pending collector
    // stays pending until a poll finds this program primary.
    if (!m_hooks.IsPrimary())
        return;
    if (CollectorPending) {
        if (CustomRanges().Pending.load())
            return;
        // Cleared before the attempt, so that a collector that could not be created is not tried
        // at each poll.
        CollectorPending = false;
        CreateCollector();
    }
    if (!Collector)
        throw EAbort();
    Collector->Update();

    {
        // Nothing tracked: no process to look up, no connection to shift.
        // Only the collector adds processes, on this thread, so the table
        // stays empty until the next poll.
        TProcessTrackLock table;
        if (table.Processes().empty()) {
            // The sums have 64 bits and the counters 32, so a counter wraps around: a sum of
            // 4,294,967,301 is shown as 5.
            InOctets = uint32_t(SumIn);
            OutOctets = uint32_t(SumOut);
            return;
        }
    }

    // Done before the table is locked, so the database is never waited for while the table is
    // held.
    if (m_excludedGeneration != ExcludedProgramsGeneration())
        ReadExcluded();
    {
        TProcessTrackLock table;
        for (auto &[pid, process] : table.Processes()) {
            // A program whose path is not known keeps the mark it had.
            if (!process->ImagePath.isEmpty())
                process->Excluded = m_excluded.contains(process->ImagePath);
            for (auto &[id, conn] : process->Connections) {
                int64_t in = 0;
                int64_t out = 0;
                // The shift runs for excluded programs too, and only the adding is skipped.
                // Excluding a program therefore takes nothing back from the sums, and including it
                // again counts from then on.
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
}

void TProcessDevice::ReadExcluded()
{
    // The generation is taken first: a change made while the table is read
    // is read again at the next poll.
    const uint64_t generation = ExcludedProgramsGeneration();
    QSet<QString> excluded;
    TFlowtallyDB &db = Database();
    DBLocker dbLock(db);
    db.Prepare(QStringLiteral("SELECT FILE_NAME FROM PROCESS WHERE EXCLUDED <> 0"));
    TQueryScope query(db);
    while (db.Next())
        excluded.insert(db.GetText(0));
    query.Close();
    // Replaced only after a complete read: an error on the way keeps the old set and the old
    // generation, so the next poll reads again.
    m_excluded = std::move(excluded);
    m_excludedGeneration = generation;
}

// ---------------------------------------------------------------------------
// Configuration texts

namespace {

using Json = nlohmann::ordered_json;

std::string Utf8(const QString &text)
{
    return text.toStdString();
}

QString Text(const Json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

Json ParseObject(const QString &text)
{
    // Broken text and valid JSON of another kind, such as "[1]", both end as EMonitoringError, so
    // callers need not know the JSON library's exceptions.
    Json json;
    try {
        json = Json::parse(text.toStdString());
    } catch (const Json::exception &) {
        throw EMonitoringError(QStringLiteral("The router configuration is not valid JSON"));
    }
    if (!json.is_object())
        throw EMonitoringError(QStringLiteral("The router configuration is not a JSON object"));
    return json;
}

EMonitoringError WrongType(const char *key)
{
    return EMonitoringError(QStringLiteral("The router configuration member \"%1\" has the wrong type")
                                .arg(QLatin1String(key)));
}

QString GetString(const Json &json, const char *key)
{
    // A missing member reads as an empty text, but one that is present with another type, null
    // included, is an error.
    const auto it = json.find(key);
    if (it == json.end())
        return QString();
    if (!it->is_string())
        throw WrongType(key);
    return Text(*it);
}

// An integer member within [low, high]; Default when it is missing.
int64_t GetInteger(const Json &json, const char *key, int64_t Default, int64_t low, int64_t high)
{
    const auto it = json.find(key);
    if (it == json.end())
        return Default;
    if (!it->is_number_integer())
        throw WrongType(key);
    // The library keeps integers without a minus sign as unsigned. Read as signed,
    // 18446744073709551615 would become -1 and pass the version's range, so such values are
    // compared unsigned. That branch skips the lower bound, so low must not be above zero.
    if (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t(high) : it->get<int64_t>() < low
                                                                              || it->get<int64_t>() > high)
        throw WrongType(key);
    return it->get<int64_t>();
}

QString Dump(const Json &json)
{
    // Bytes that are not valid UTF-8 become replacement characters instead of raising. The text
    // has no line breaks or padding.
    return QString::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

TBaseConfig::~TBaseConfig() = default;

QString TSNMPConfig::SaveToJSON() const
{
    Json json;
    // The order of the members matters: the JSON type keeps them as inserted, and the text is part
    // of the key for the passwords. Reordering or adding members would leave saved passwords
    // unfound.
    json["wanifname"] = Utf8(WanIfName);
    json["target"] = Utf8(CommInfo.Target);
    json["version"] = CommInfo.Version;
    if (CommInfo.Version == 1 || CommInfo.Version == 2) {
        json["community"] = Utf8(CommInfo.Community);
    } else if (CommInfo.Version == 3) {
        // The passwords stay out of the text: it is stored as the item's name.
        json["username"] = Utf8(CommInfo.UserName);
        json["authpriv"] = CommInfo.AuthPriv;
        json["authtype"] = CommInfo.AuthType;
        json["privtype"] = CommInfo.PrivType;
    }
    return Dump(json);
}

void TSNMPConfig::LoadFromJSON(const QString &Text)
{
    const Json json = ParseObject(Text);
    TCommInfo info; // fresh: no cached row, no session
    const QString wanIfName = GetString(json, "wanifname");
    info.Target = GetString(json, "target");
    // A text without a version counts as version 1.
    info.Version = int32_t(GetInteger(json, "version", 1, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max()));
    bool passwords = false;
    if (info.Version == 1 || info.Version == 2) {
        info.Community = GetString(json, "community");
    } else if (info.Version == 3) {
        info.UserName = GetString(json, "username");
        info.AuthPass = GetString(json, "authpass");
        info.PrivPass = GetString(json, "privpass");
        // Set by the members' presence, even when they are empty, as it tells LoadConfig that this
        // text is of the kind that carried passwords.
        passwords = json.contains("authpass") || json.contains("privpass");
        info.AuthPriv = uint8_t(GetInteger(json, "authpriv", 0, 0, 255));
        info.AuthType = uint8_t(GetInteger(json, "authtype", 0, 0, 255));
        info.PrivType = uint8_t(GetInteger(json, "privtype", 0, 0, 255));
    }
    // Assigned only after everything has been read, so a text that raises leaves the earlier
    // configuration whole.
    CommInfo = info;
    WanIfName = wanIfName;
    HasPasswordsInText = passwords;
}

QString TUPnPConfig::SaveToJSON() const
{
    Json json;
    json["udn"] = Utf8(UDN);
    json["name"] = Utf8(Name);
    return Dump(json);
}

void TUPnPConfig::LoadFromJSON(const QString &Text)
{
    const Json json = ParseObject(Text);
    // Held in a local until the name has been read too, so an error in either leaves both members
    // unchanged.
    const QString udn = GetString(json, "udn");
    Name = GetString(json, "name");
    UDN = udn;
}

// ---------------------------------------------------------------------------
// SNMPv3 passwords

namespace {

QString SecretKey(const QString &configText, const char *which)
{
    // Both texts go in with one arg call, so a "%1" or "%2" inside the configuration is not taken
    // for a placeholder. As the whole text is in the key, changing the target or the user makes a
    // new key.
    return QStringLiteral("SNMP %1 %2").arg(QLatin1String(which), configText);
}

void WriteConfigRow(const QString &key, const QString &value)
{
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    // An empty value deletes the row, so an absent row and an empty password read back alike.
    if (value.isEmpty())
        db.Prepare(QStringLiteral("DELETE FROM CONFIG WHERE PARAM_NAME = :NAME"));
    else
        // As a blob: the column's numeric affinity would turn "01234567" into 1234567.
        db.Prepare(QStringLiteral(
            "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (:NAME, CAST(:VALUE AS BLOB))"));
    TQueryScope query(db);
    db.BindTextByName(QStringLiteral("NAME"), key);
    // The DELETE statement has no :VALUE to bind.
    if (!value.isEmpty())
        db.BindTextByName(QStringLiteral("VALUE"), value);
    db.ExecPrepared();
    query.Close();
}

QString ReadConfigRow(const QString &key)
{
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    db.Prepare(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = :NAME"));
    TQueryScope query(db);
    db.BindTextByName(QStringLiteral("NAME"), key);
    QString value;
    if (db.Next())
        value = db.GetText(0);
    query.Close();
    return value;
}

// One password: in the secret store when it serves (no copy left in the
// database), else in CONFIG. True when it went to the database.
bool SaveSecret(const QString &key, const QString &value)
{
    TSecretStore &store = SecretStore();
    const bool stored = value.isEmpty() ? store.Remove(key) : store.Write(key, value);
    // Runs in both cases: once the store has taken the password this deletes any copy in CONFIG,
    // otherwise it writes one there.
    WriteConfigRow(key, stored ? QString() : value);
    return !stored && !value.isEmpty();
}

QString LoadSecret(const QString &key)
{
    bool found = false;
    QString value;
    // A store that fails and one that lacks the key are treated alike, and CONFIG is asked next.
    if (SecretStore().Read(key, value, found) && found)
        return value;
    return ReadConfigRow(key);
}

} // namespace

bool SaveSnmpSecrets(const TSNMPConfig &Config)
{
    if (Config.CommInfo.Version != 3)
        return false;
    const QString text = Config.SaveToJSON();
    // Each result gets its own variable, because calling both inside the || would skip the second
    // password when the first went to the database.
    const bool auth = SaveSecret(SecretKey(text, "AuthPass"), Config.CommInfo.AuthPass);
    const bool priv = SaveSecret(SecretKey(text, "PrivPass"), Config.CommInfo.PrivPass);
    return auth || priv;
}

void LoadSnmpSecrets(TSNMPConfig &Config)
{
    if (Config.CommInfo.Version != 3)
        return;
    // The text never contains passwords, so it is the same here, where they are still unset, as it
    // was when they were saved.
    const QString text = Config.SaveToJSON();
    Config.CommInfo.AuthPass = LoadSecret(SecretKey(text, "AuthPass"));
    Config.CommInfo.PrivPass = LoadSecret(SecretKey(text, "PrivPass"));
}

void RemoveSnmpSecrets(const QString &ConfigText)
{
    // Cleared in both places, as either may hold the password. ConfigText goes into the key
    // unparsed and so has to be exactly what SaveToJSON gave.
    for (const char *which : {"AuthPass", "PrivPass"}) {
        const QString key = SecretKey(ConfigText, which);
        SecretStore().Remove(key);
        WriteConfigRow(key, QString());
    }
}

// ---------------------------------------------------------------------------
// Router devices

TSNMPDevice::TSNMPDevice() = default;

TSNMPDevice::~TSNMPDevice()
{
    // Stopped here because Poll uses Config, which goes right after this body.
    Terminate();
    WaitFor();
}

void TSNMPDevice::Poll()
{
    uint32_t in = 0, out = 0, inPackets = 0, outPackets = 0;
    // No reply, an error reply or no such row: the counters keep their values.
    if (SnmpGetInterfaceCounters(Config.CommInfo, Config.WanIfName, in, out, inPackets, outPackets)) {
        InOctets = in;
        OutOctets = out;
        InPackets = inPackets;
        OutPackets = outPackets;
    }
}

void TSNMPDevice::LoadConfig(const QString &Text)
{
    Config.LoadFromJSON(Text);
    // A text of an older version held the passwords: they move to the
    // secret store, and the item's name becomes the text without them.
    if (Config.HasPasswordsInText)
        SaveSnmpSecrets(Config);
    else
        LoadSnmpSecrets(Config);
}

void TSNMPDevice::CheckConfig(const QString &Text) const
{
    // Parses into an object that is thrown away: a bad text raises just as loading it would, while
    // the device and the saved passwords stay untouched.
    TSNMPConfig config;
    config.LoadFromJSON(Text);
}

QString TSNMPDevice::SaveConfig()
{
    // Only the poll's working state changes while the thread runs.
    return Config.SaveToJSON();
}

QString TSNMPDevice::ToString() const
{
    return Config.CommInfo.Target + QLatin1Char(' ') + Config.WanIfName;
}

TUPnPDevice::TUPnPDevice(TUPnPDiscovery *Discovery) : m_discovery(Discovery)
{
}

TUPnPDevice::~TUPnPDevice()
{
    Terminate();
    WaitFor();
}

TUPnPConfig TUPnPDevice::GetConfig() const
{
    // Poll may change the UDN on its thread while another thread reads the configuration, so
    // callers get a copy made under the lock.
    std::lock_guard lock(m_configLock);
    return Config;
}

void TUPnPDevice::Poll()
{
    // Without a discovery of its own the device asks the program's, fetched anew at each poll.
    TUPnPDiscovery *discovery = m_discovery ? m_discovery : UPnP();
    // Working on a copy keeps the lock free during the search and the calls to the gateway.
    const TUPnPConfig config = GetConfig();
    TUPnPServiceItem item;
    QString newUDN;
    switch (discovery->FindService(config.UDN, config.Name, item, newUDN)) {
    case TUPnPDiscovery::frNotFound:
        return; // not discovered (yet)
    case TUPnPDiscovery::frFoundByName: {
        // The gateway changed its UDN: the next poll finds it by the new one.
        std::lock_guard lock(m_configLock);
        // Stored in Config, so that SaveConfig gives the new UDN as well. The counters keep their
        // values in this round.
        Config.UDN = newUDN;
        return;
    }
    case TUPnPDiscovery::frFound:
        break;
    }
    uint32_t in = 0, out = 0, inPackets = 0, outPackets = 0;
    UPnPReadCounters(item, in, out, inPackets, outPackets); // raises when a call fails
    // Reached only after a complete read, so the four counters come from the same poll.
    InOctets = in;
    OutOctets = out;
    InPackets = inPackets;
    OutPackets = outPackets;
}

void TUPnPDevice::LoadConfig(const QString &Text)
{
    // Parsed before the lock is taken, so a bad text raises with the old configuration still in
    // force.
    TUPnPConfig config;
    config.LoadFromJSON(Text);
    std::lock_guard lock(m_configLock);
    Config = config;
}

void TUPnPDevice::CheckConfig(const QString &Text) const
{
    TUPnPConfig config;
    config.LoadFromJSON(Text);
}

QString TUPnPDevice::SaveConfig()
{
    return GetConfig().SaveToJSON();
}

QString TUPnPDevice::ToString() const
{
    return GetConfig().Name;
}

std::unique_ptr<TAdapterDevice> CreateRemoteDevice(TAdapterKind Kind)
{
    // Other kinds give null, which the caller has to check for.
    switch (Kind) {
    case akSNMP:
        return std::make_unique<TSNMPDevice>();
    case akUPnP:
        return std::make_unique<TUPnPDevice>();
    case akApplications:
        return std::make_unique<TProcessDevice>();
    default:
        return nullptr;
    }
}

} // namespace flowtally
