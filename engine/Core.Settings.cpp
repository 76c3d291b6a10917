#include "engine/Core.Settings.h"

#include "engine/General.Addresses.h"

#include "engine/Core.Desktop.h"
#include "engine/Core.RateHistory.h"
#include "engine/General.Math.h"
#include "engine/OSUtil.h"

#include "engine/Core.Database.h"
#include "engine/General.Lang.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocale>
#include <QVariant>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qt6keychain/keychain.h>

#include <cmath>
#include <mutex>

namespace flowtally {

// ---------------------------------------------------------------------------
// Colour schemes

namespace {

struct SchemeTable
{
    QHash<QString, TColorScheme> schemes;
    QStringList names;
    SchemeTable()
    {
        auto add = [this](const char *name, qint32 recv, qint32 send, qint32 back, qint32 text) {
            schemes.insert(QString::fromLatin1(name), TColorScheme(recv, send, back, text));
            names << QString::fromLatin1(name);
        };
        add("Citrus", RGBColor(255, 165, 0), RGBColor(154, 205, 50), RGBColor(128, 128, 128), RGBColor(255, 255, 255));
        add("Springtime", RGBColor(166, 206, 57), RGBColor(26, 176, 229), RGBColor(254, 255, 248), RGBColor(139, 140, 136));
        add("Retro", RGBColor(1, 120, 144), RGBColor(233, 93, 34), RGBColor(231, 229, 215), RGBColor(64, 64, 65));
        add("Frost", RGBColor(0, 171, 222), RGBColor(129, 16, 106), RGBColor(255, 255, 255), RGBColor(170, 170, 170));
        add("Cranberry", RGBColor(102, 102, 51), RGBColor(194, 0, 65), RGBColor(255, 255, 255), RGBColor(187, 187, 119));
        add("Ocean", RGBColor(25, 190, 196), RGBColor(203, 212, 123), RGBColor(63, 64, 108), RGBColor(204, 187, 170));
        add("Sunset", RGBColor(255, 111, 0), RGBColor(255, 246, 0), RGBColor(0, 0, 0), RGBColor(170, 170, 170));
    }
};

const SchemeTable &schemeTable()
{
    static const SchemeTable table;
    return table;
}

} // namespace

const QHash<QString, TColorScheme> &ColorSchemes()
{
    return schemeTable().schemes;
}

const QStringList &ColorSchemeNames()
{
    return schemeTable().names;
}

// ---------------------------------------------------------------------------
// Machine-dependent defaults

namespace {

// Stand-ins for the OS utilities' answers (dark theme, first day of week,
// accent colour); SettingsEnvironment() is where those are plugged in.
int defaultScale(int value, bool horizontal)
{
    const TDesktop *desktop = Desktop();
    const QPoint dpi = desktop ? desktop->ScreenDpi() : QPoint();
    if (dpi.x() <= 0 || dpi.y() <= 0)
        return value;
    return ScaleToDpi(value, horizontal ? dpi.x() : dpi.y());
}

TSettingsEnvironment makeDefaultEnvironment()
{
    TSettingsEnvironment env;
    env.IsDarkMode = [] { return GetOSUtil().IsDarkMode(); };
    env.FirstDayOfWeek = [] { return GetOSUtil().GetFirstDayOfWeek(); };
    env.AccentVariant = [](TColor color) { return AccentVariant(color); };
    env.ScaleX = [](int v) { return defaultScale(v, true); };
    env.ScaleY = [](int v) { return defaultScale(v, false); };
    return env;
}

TSettingsEnvironment &environment()
{
    static TSettingsEnvironment env = makeDefaultEnvironment();
    return env;
}

} // namespace

TSettingsEnvironment &SettingsEnvironment()
{
    return environment();
}

void ResetSettingsEnvironment()
{
    environment() = makeDefaultEnvironment();
}

// ---------------------------------------------------------------------------
// Secret store

namespace {

const QString kKeychainService = QStringLiteral("Flowtally");

// The Secret Service through QtKeychain; each call waits for its job.
class TKeychainSecretStore : public TSecretStore
{
public:
    bool Read(const QString &key, QString &value, bool &found) override
    {
        QKeychain::ReadPasswordJob job(kKeychainService);
        job.setAutoDelete(false);
        job.setKey(key);
        run(job);
        found = job.error() == QKeychain::NoError;
        if (found)
            value = job.textData();
        return found || job.error() == QKeychain::EntryNotFound;
    }

    bool Write(const QString &key, const QString &value) override
    {
        QKeychain::WritePasswordJob job(kKeychainService);
        job.setAutoDelete(false);
        job.setKey(key);
        job.setTextData(value);
        run(job);
        return job.error() == QKeychain::NoError;
    }

    bool Remove(const QString &key) override
    {
        QKeychain::DeletePasswordJob job(kKeychainService);
        job.setAutoDelete(false);
        job.setKey(key);
        run(job);
        return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
    }

private:
    static void run(QKeychain::Job &job)
    {
        QEventLoop loop;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
};

std::mutex secretMutex;
std::unique_ptr<TSecretStore> &secretStore()
{
    static std::unique_ptr<TSecretStore> store;
    return store;
}

} // namespace

TSecretStore &SecretStore()
{
    std::lock_guard guard(secretMutex);
    auto &store = secretStore();
    if (!store)
        store = std::make_unique<TKeychainSecretStore>();
    return *store;
}

void SetSecretStore(std::unique_ptr<TSecretStore> store)
{
    std::lock_guard guard(secretMutex);
    secretStore() = std::move(store);
}

// ---------------------------------------------------------------------------
// Passwords

namespace {

const QString kHashPrefix = QStringLiteral("$pbkdf2-sha256$");
constexpr int kHashIterations = 600000;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

QByteArray pbkdf2(const QString &plain, const QByteArray &salt, int iterations)
{
    const QByteArray pass = plain.toUtf8();
    QByteArray out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(pass.constData(), static_cast<int>(pass.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), kHashBytes, reinterpret_cast<unsigned char *>(out.data())) != 1)
        throw Exception(QStringLiteral("Password hashing failed"));
    return out;
}

bool constantTimeEqual(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

struct ParsedHash
{
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
};

bool parseHash(const QString &value, ParsedHash &parsed)
{
    if (!value.startsWith(kHashPrefix))
        return false;
    const QStringList parts = value.mid(kHashPrefix.size()).split(QLatin1Char('$'));
    if (parts.size() != 3)
        return false;
    bool ok = false;
    parsed.iterations = parts[0].toInt(&ok);
    if (!ok || parsed.iterations < 1 || parsed.iterations > 10000000)
        return false;
    const auto salt = QByteArray::fromBase64Encoding(parts[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto hash = QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!salt || !hash || salt.decoded.isEmpty() || hash.decoded.size() != kHashBytes)
        return false;
    parsed.salt = salt.decoded;
    parsed.hash = hash.decoded;
    return true;
}

} // namespace

QString TSettings::HashPassword(const QString &plain)
{
    QByteArray salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), kSaltBytes) != 1)
        throw Exception(QStringLiteral("No random data for the password salt"));
    return kHashPrefix + QString::number(kHashIterations) + QLatin1Char('$') + QString::fromLatin1(salt.toBase64())
           + QLatin1Char('$') + QString::fromLatin1(pbkdf2(plain, salt, kHashIterations).toBase64());
}

bool TSettings::IsPasswordHash(const QString &value)
{
    ParsedHash parsed;
    return parseHash(value, parsed);
}

void TSettings::SetUserPass(const QString &plain)
{
    UserPass = plain.isEmpty() ? QString() : HashPassword(plain);
}

bool TSettings::CheckUserPass(const QString &typed) const
{
    if (UserPass.isEmpty())
        return true;
    ParsedHash parsed;
    if (!parseHash(UserPass, parsed))
        return false; // Load resets anything but a hash; should one be set, it matches nothing
    return constantTimeEqual(pbkdf2(typed, parsed.salt, parsed.iterations), parsed.hash);
}

// ---------------------------------------------------------------------------
// The key table

namespace {

// How a key is typed in memory and read from CONFIG.
enum class Kind {
    Bool,
    Byte,     // read through 64 bits, kept to 8
    Word,     // read through 32 bits, kept to 16
    Int,
    Card,     // read through 32 bits, written as 64
    Str,
    Date,
    Set,      // a byte of flags, read through 32 bits
    DayNumber // a 32-bit integer read through 64 bits
};

struct KeyDef
{
    const char *name;
    Kind kind;
    void *(*field)(TSettings &);
    QVariant (*fallback)(const TSettings &);
};

const TColorScheme &currentScheme(const TSettings &s)
{
    const auto &schemes = ColorSchemes();
    auto it = schemes.constFind(s.ColorScheme);
    return it != schemes.constEnd() ? it.value() : schemes.constFind(QStringLiteral("Citrus")).value();
}


#define FT_KEY(name, kind, expr)                                                    \
    KeyDef                                                                          \
    {                                                                               \
        #name, Kind::kind, [](TSettings &s) -> void * { return &s.name; },          \
            [](const TSettings &s) -> QVariant { (void)s; return QVariant(expr); }  \
    }
#define FT_HIDDEN(name, kind, expr)                                                 \
    KeyDef                                                                          \
    {                                                                               \
        #name, Kind::kind, [](TSettings &s) -> void * { return &s.Hidden->name; },  \
            [](const TSettings &) -> QVariant { return QVariant(expr); }            \
    }
#define FT_QUOTA(name, field, kind)                                                 \
    KeyDef                                                                          \
    {                                                                               \
        #name, Kind::kind, [](TSettings &s) -> void * { return &s.QuotaFields().field; }, \
            [](const TSettings &) -> QVariant { return QVariant(0); }              \
    }

// In the order in which Load reads them.
const std::vector<KeyDef> &keyTable()
{
    static const std::vector<KeyDef> table = {
        // Display and graph.
        FT_KEY(CurrLang, Str, QStringLiteral("English")),
        FT_KEY(DarkMode, Bool, environment().IsDarkMode()),
        FT_KEY(MenuBar, Bool, false),
        FT_KEY(UseDock, Bool, true),
        FT_KEY(TaskBar, Bool, true),
        FT_KEY(TaskMonitor, Str, QString()),
        FT_KEY(Transparent, Bool, true),
        FT_KEY(TaskWidth, Int, environment().ScaleX(180)),
        FT_KEY(TaskHeight, Int, environment().ScaleY(100)),
        FT_KEY(TaskAnchor, Byte, 2),
        FT_KEY(TaskShowRates, Bool, true),
        FT_KEY(TaskShowGraph, Bool, true),
        FT_KEY(TaskShowLabels, Bool, false),
        FT_KEY(IgnoreColor, Int, RGBColor(180, 180, 220)),
        FT_KEY(OnPeakColor, Int, RGBColor(250, 220, 110)),
        FT_KEY(OffPeakColor, Int, RGBColor(150, 220, 100)),
        FT_KEY(GraphHotkey, Word, 0),
        FT_KEY(UsageHotkey, Word, 0),
        FT_KEY(ClickThrough, Bool, false),
        FT_KEY(GraphOpacity, Int, 50),
        FT_KEY(GraphTitleBar, Bool, true),
        FT_KEY(EnableOpacity, Bool, false),
        FT_KEY(DisplayAnibars, Bool, false),
        FT_KEY(AlwaysOnTop, Bool, true),
        FT_KEY(GraphIconShow, Bool, false),
        FT_KEY(GraphIconKind, Byte, 0),
        FT_KEY(DisplayOrder, Byte, 1),
        FT_KEY(LineType, Byte, 1),
        FT_KEY(LeftToRight, Bool, false),
        FT_KEY(LogScale, Bool, false),
        FT_KEY(MinuteTicks, Bool, false),
        FT_KEY(FixedScale, Bool, false),
        FT_KEY(FixedScaleUnit, Byte, 3),
        FT_KEY(FixedScaleValue, Card, 0),
        FT_KEY(DisplayUnit, Byte, 1),
        FT_KEY(FontName, Str, QStringLiteral("default")),
        FT_KEY(FontSize, Int, 0),
        FT_KEY(ColorScheme, Str, TSettings::DefaultSchemeName(environment().IsDarkMode())),
        FT_KEY(BackColor, Int, currentScheme(s).Back),
        FT_KEY(RecvColor, Int, currentScheme(s).Recv),
        FT_KEY(SendColor, Int, currentScheme(s).Send),
        FT_KEY(TextColor, Int, currentScheme(s).Text),
        FT_KEY(EnableGradient, Bool, true),
        FT_KEY(GradientColor, Int, environment().AccentVariant(s.BackColor)),
        FT_KEY(EnableBackImage, Bool, false),
        FT_KEY(BackImageFileName, Str, QString()),
        FT_KEY(GraphLineStep, Int, 1),
        FT_KEY(TrackingNoticeCause, Str, QString()),
        // Periods, modes and services.
        FT_KEY(WeekStartsOn, Int, environment().FirstDayOfWeek()),
        FT_KEY(MonthStartsOn, Int, 1),
        FT_KEY(ShowUsageChart, Bool, false),
        FT_KEY(GeneralLeftPane, Byte, 0),
        FT_KEY(GeneralRightPane, Byte, 5),
        FT_KEY(SlidingWindowHours, Int, 24),
        FT_KEY(CustomDateFrom, Date, DayTime::today().value()),
        FT_KEY(CustomDateTo, Date, DayTime::today().value()),
        FT_KEY(TrackMode, Byte, 0),
        FT_KEY(TrayClick, Byte, 0),
        FT_KEY(TrayHover, Byte, 0),
        FT_KEY(GraphToolbar, Bool, true),
        FT_KEY(EnableUptime, Bool, false),
        FT_KEY(EnablePeerSync, Bool, false),
        FT_KEY(NetSelection, Byte, 0),
        FT_KEY(DisplayFormat, Byte, 2),
        FT_KEY(VolumeUnit, Byte, 0),
        FT_KEY(UserPass, Str, QString()),
        FT_KEY(EnableAutoSpeedTest, Bool, false),
        FT_KEY(AutoSpeedTestMinutes, Int, 60),
        FT_KEY(EnableUpdateAutoCheck, Bool, false),
        FT_KEY(UpdateLastAutoCheck, DayNumber, DayTime::today().dayNumber()),
        FT_QUOTA(QuotaKind, Kind, Byte),
        FT_QUOTA(QuotaHours, Hours, Byte),
        FT_QUOTA(QuotaTraffic, Traffic, Byte),
        FT_QUOTA(QuotaUnit, Unit, Byte),
        FT_QUOTA(QuotaOnPeakAllowance, OnPeakAllowance, Card),
        FT_QUOTA(QuotaOffPeakAllowance, OffPeakAllowance, Card),
        FT_KEY(QuotaNotifyEnabled, Bool, false),
        FT_KEY(QuotaNotifyThreshold, Int, 75),
        FT_KEY(QuotaReminderType, Byte, 1),
        FT_KEY(QuotaNextNotify, Date, DayTime::now().value()),
        // Notifications and e-mail.
        FT_KEY(NotificationEnabled, Bool, false),
        FT_KEY(NotifyCondition, Byte, 0),
        FT_KEY(NotifyComparison, Byte, 0),
        FT_KEY(NotifySizeUnit, Byte, 0),
        FT_KEY(NotifySizeValue, Card, 0),
        FT_KEY(NotifyTimeUnit, Byte, 0),
        FT_KEY(NotifyTimeValue, Card, 0),
        FT_KEY(NotifyHours, Byte, 2),
        FT_KEY(NotifyActions, Set, 0),
        FT_KEY(NotifyExecFile, Str, QString()),
        FT_KEY(NotifyMessage, Str, QString()),
        FT_KEY(NotifyShutdown, Byte, 0),
        FT_KEY(SmtpHost, Str, QString()),
        FT_KEY(SmtpAddr, Str, QString()),
        FT_KEY(SmtpUser, Str, QString()),
        FT_KEY(SmtpPass, Str, QString()),
        FT_KEY(SmtpAuto, Bool, MailServiceAvailable()),
        FT_KEY(SmtpConn, Byte, 0),
        // Hidden settings.
        FT_HIDDEN(ThousandSeparator, Bool, true),
        FT_HIDDEN(NumberOfDecimals, Int, 0),
        FT_HIDDEN(VolumeMult, Byte, 0),
        FT_HIDDEN(MeanSamples, Card, 5),
        FT_HIDDEN(SmoothGraph, Bool, true),
        FT_HIDDEN(OriginAxis, Bool, true),
        FT_HIDDEN(GraphDataFile, Str, QString()),
        FT_HIDDEN(GraphDataPeriod, Int, 1),
        FT_HIDDEN(CustomRanges, Str, QString()),
    };
    return table;
}

#undef FT_KEY
#undef FT_HIDDEN
#undef FT_QUOTA

const QString kSmtpPassKey = QStringLiteral("SmtpPass");
const QString kUserPassKey = QStringLiteral("UserPass");

void storeValue(const KeyDef &key, TSettings &s, const QVariant &v)
{
    void *field = key.field(s);
    switch (key.kind) {
    case Kind::Bool: *static_cast<bool *>(field) = v.toBool(); break;
    case Kind::Byte:
    case Kind::Set: *static_cast<quint8 *>(field) = static_cast<quint8>(v.toLongLong()); break;
    case Kind::Word: *static_cast<quint16 *>(field) = static_cast<quint16>(v.toLongLong()); break;
    case Kind::Int:
    case Kind::DayNumber: *static_cast<qint32 *>(field) = static_cast<qint32>(v.toLongLong()); break;
    case Kind::Card: *static_cast<quint32 *>(field) = static_cast<quint32>(v.toLongLong()); break;
    case Kind::Str: *static_cast<QString *>(field) = v.toString(); break;
    case Kind::Date: *static_cast<DayTime *>(field) = DayTime(v.toDouble()); break;
    }
}

// The longest text a key keeps, in characters: what its use can need, with
// room to spare. A longer stored text is no value of the key.
const QHash<QByteArray, int> &textBounds()
{
    static const QHash<QByteArray, int> bounds = {
        {"CurrLang", 64},            // a language's name
        {"ColorScheme", 64},         // a scheme's name
        {"TrackingNoticeCause", 64}, // a hash as hexadecimal digits
        {"TaskMonitor", 256},        // a monitor's device name
        {"FontName", 256},           // a font family's name
        {"UserPass", 256},           // a stored password hash
        {"BackImageFileName", 4096}, // a full path
        {"GraphDataFile", 4096},
        {"NotifyExecFile", 4096},    // a program or sound and its arguments
        {"NotifyMessage", 1024},     // one line of a message
        {"SmtpHost", 300},           // a host name (at most 253) or address, and a port
        {"SmtpAddr", 2048},          // a list of recipients
        {"SmtpUser", 256},
        {"SmtpPass", 1024},
        {"CustomRanges", 8192},      // about a hundred ranges
    };
    return bounds;
}

// Whether a text read in its kind can be used as it stands: a password
// must be a stored hash (anything else would be taken as a password the
// user never set). Other keys take any text.
bool isUsableText(const char *name, const QString &value)
{
    return value.isEmpty() || qstrcmp(name, "UserPass") != 0 || TSettings::IsPasswordHash(value);
}

// The most bytes a stored text of a key can take and still be a value of
// it: a text key's bound in characters, each of which takes at most three
// bytes (UTF-8) or two (UTF-16); a number or a date in its text form is far
// shorter than the room other keys get.
qint64 storedByteBound(const KeyDef &key)
{
    return key.kind == Kind::Str ? 3LL * TSettings::TextBound(QString::fromLatin1(key.name)) : 64;
}

// The engine's reading of a text as an integer (sqlite3_column_int64):
// blanks, a sign and the decimal digits that follow; 0 without digits, the
// largest or smallest integer when the digits pass it.
qint64 engineTextInteger(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto blank = [](QChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < n && blank(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    quint64 magnitude = 0;
    bool over = false;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const quint64 digit = text[i].unicode() - u'0';
        if (magnitude > (UINT64_MAX - digit) / 10)
            over = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (negative)
        return over || magnitude > quint64(INT64_MAX) + 1 ? INT64_MIN : qint64(0 - magnitude);
    return over || magnitude > quint64(INT64_MAX) ? INT64_MAX : qint64(magnitude);
}

// A stored number as the engine reads it into a 64-bit integer: an integer
// as it is, a real cut toward zero (the largest or smallest integer past
// them), a text or blob by its leading digits (engineTextInteger).
qint64 engineInteger(TSQLiteDBEx &db, const QString &type, const QString &text)
{
    static const QString column = QStringLiteral("PARAM_VALUE");
    if (type == QLatin1String("integer"))
        return db.GetInt64ByName(column);
    if (type == QLatin1String("real")) {
        const double v = db.GetDoubleByName(column);
        if (v <= -9223372036854775808.0)
            return INT64_MIN;
        if (v >= 9223372036854775807.0)
            return INT64_MAX;
        return static_cast<qint64>(v);
    }
    return engineTextInteger(text);
}

// The reading of one key: PARAM_VALUE is there only for numbers; texts and
// blobs are read through their row, as far as their key's bound allows.
const QString kSelectSql = QStringLiteral(
    "SELECT CASE WHEN TYPEOF(PARAM_VALUE) IN ('text', 'blob') THEN NULL ELSE PARAM_VALUE END AS PARAM_VALUE, "
    "TYPEOF(PARAM_VALUE) AS VALUE_TYPE, ROWID AS ROW_ID FROM CONFIG WHERE PARAM_NAME = :NAME");

// The value of one key from the prepared SELECT, read in the kind of the
// key: a Boolean as the stored integer <> 0; a number as the engine reads it
// (text reads as its leading digits, 0 without any), kept to the bits of
// the key's type; a date by its text form; a text as stored. Missing keys
// and NULL read as the default. Only these read as the default too, with
// readable false: a date text that is no date, a UserPass that is no stored
// hash, and a text longer than its key can need (TextBound), which is not
// read at all (Oversized gets its bytes).
QVariant readValue(TSQLiteDBEx &db, const KeyDef &key, const TSettings &s, bool &readable,
                   qint64 &oversized)
{
    db.BindTextByName(QStringLiteral("NAME"), QString::fromLatin1(key.name));
    readable = true;
    oversized = 0;
    QVariant result;
    const QString type = db.Next() ? db.GetTextByName(QStringLiteral("VALUE_TYPE")) : QString();
    QString text;
    bool textRead = true;
    if (type == QLatin1String("text") || type == QLatin1String("blob")) {
        // An oversized text is not read: reading a value of megabytes put
        // there from outside would cost that much memory for nothing. A
        // number needs only its first characters.
        qint64 size = 0;
        const bool number = key.kind != Kind::Str && key.kind != Kind::Date;
        textRead = db.ReadBoundedText(QStringLiteral("CONFIG"), QStringLiteral("PARAM_VALUE"),
                                      db.GetInt64ByName(QStringLiteral("ROW_ID")), storedByteBound(key), text, size,
                                      number);
        if (!textRead && !number)
            oversized = size;
        textRead = textRead || number;
    } else if (!type.isEmpty() && type != QLatin1String("null")) {
        text = db.GetTextByName(QStringLiteral("PARAM_VALUE"));
    }
    if (type.isEmpty() || type == QLatin1String("null")) {
        result = key.fallback(s);
    } else if (!textRead) {
        // Longer than any value of the key: reset.
    } else if (key.kind == Kind::Str) {
        // An empty text (or blob) stands for an empty string, which reads as
        // the default as NULL does.
        if (text.isEmpty())
            result = key.fallback(s);
        else if (text.size() <= TSettings::TextBound(QString::fromLatin1(key.name)) && isUsableText(key.name, text))
            result = text;
    } else if (key.kind == Kind::Date) {
        // A text of another length reads as day 0; one of a date's length
        // that is no date is no value (it would stop the start).
        try {
            result = SQLiteParseDateTime(text).value();
        } catch (const EConvertError &) {
        }
    } else {
        const qint64 v = engineInteger(db, type, text);
        result = key.kind == Kind::Bool ? QVariant(v != 0) : QVariant(v);
    }
    if (!result.isValid()) {
        readable = false;
        result = key.fallback(s);
    }
    db.ResetStatement();
    return result;
}

void writeValue(TSQLiteDBEx &db, const KeyDef &key, TSettings &s)
{
    db.BindTextByName(QStringLiteral("NAME"), QString::fromLatin1(key.name));
    void *field = key.field(s);
    const QString value = QStringLiteral("VALUE");
    bool asBlob = false;
    switch (key.kind) {
    case Kind::Bool: db.BindIntByName(value, *static_cast<bool *>(field) ? 1 : 0); break;
    case Kind::Byte:
    case Kind::Set: db.BindIntByName(value, *static_cast<quint8 *>(field)); break;
    case Kind::Word: db.BindIntByName(value, *static_cast<quint16 *>(field)); break;
    case Kind::Int:
    case Kind::DayNumber: db.BindIntByName(value, *static_cast<qint32 *>(field)); break;
    case Kind::Card: db.BindInt64ByName(value, *static_cast<quint32 *>(field)); break;
    case Kind::Str:
        // Kept as bytes so the column's numeric affinity leaves "0123" alone.
        db.BindTextByName(value, *static_cast<QString *>(field));
        asBlob = true;
        break;
    case Kind::Date: {
        const DayTime d = *static_cast<DayTime *>(field);
        if (std::fabs(d.timePart()) < 1e-12)
            db.BindDateByName(value, d);
        else
            db.BindDateTimeByName(value, d);
        break;
    }
    }
    db.BindIntByName(QStringLiteral("ASBLOB"), asBlob ? 1 : 0);
    db.ExecPrepared();
}

// Closing a statement whose last step failed reports that failure again; on
// an error path the first error is the one that counts.
void closeQuietly(TSQLiteDBEx &db) noexcept
{
    try {
        db.CloseQuery();
    } catch (...) {
    }
}

void rollbackQuietly(TSQLiteDBEx &db) noexcept
{
    closeQuietly(db);
    try {
        db.Rollback();
    } catch (...) {
    }
}

const QString kInsertSql = QStringLiteral(
    "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) "
    "VALUES (:NAME, CASE WHEN :ASBLOB THEN CAST(:VALUE AS BLOB) ELSE :VALUE END)");

// Rewrites the database without its free pages (the caller holds the lock
// and no statement is open). The copy is built in a temporary file, not in
// memory where the connection keeps its other temporary data, and written
// back under the journal: a failure (no room on the disk, a reader
// elsewhere) leaves the file as it was, only not smaller.
void compactQuietly(TSQLiteDBEx &db) noexcept
{
    QString tempStore;
    try {
        db.QueryTable(QStringLiteral("PRAGMA temp_store"));
        tempStore = db.TableCell(1);
        db.FreeTable();
        db.ExecSQL(QStringLiteral("PRAGMA temp_store = FILE"));
        db.ExecSQL(QStringLiteral("VACUUM"));
    } catch (...) {
    }
    try {
        if (!tempStore.isEmpty())
            db.ExecSQL(QStringLiteral("PRAGMA temp_store = %1").arg(tempStore.toInt()));
    } catch (...) {
    }
}

const KeyDef &keyNamed(const char *name)
{
    for (const KeyDef &key : keyTable())
        if (qstrcmp(key.name, name) == 0)
            return key;
    Q_UNREACHABLE();
}

// Writes a few keys in one transaction (the caller holds the lock).
void writeKeys(TSQLiteDBEx &db, TSettings &s, std::initializer_list<const char *> names)
{
    db.BeginTransaction();
    try {
        db.Prepare(kInsertSql);
        for (const char *name : names)
            writeValue(db, keyNamed(name), s);
        db.CloseQuery();
        db.Commit();
    } catch (...) {
        rollbackQuietly(db);
        throw;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TSettings

TSettings::TSettings() : Hidden(std::make_unique<THidden>()) {}

TSettings::~TSettings() = default;

int TSettings::TextBound(const QString &key)
{
    return textBounds().value(key.toLatin1(), 0);
}

TSettings::TSettings(const TSettings &other) : Hidden(std::make_unique<THidden>())
{
    *this = other;
}

TSettings &TSettings::operator=(const TSettings &other)
{
    if (this == &other)
        return *this;
    // Field by field through the key table, so no key is forgotten.
    TSettings &src = const_cast<TSettings &>(other);
    m_ownQuota = other.m_ownQuota;
    m_quota = other.m_quota == &other.m_ownQuota ? &m_ownQuota : other.m_quota;
    for (const KeyDef &key : keyTable()) {
        void *from = key.field(src);
        void *to = key.field(*this);
        switch (key.kind) {
        case Kind::Bool: *static_cast<bool *>(to) = *static_cast<bool *>(from); break;
        case Kind::Byte:
        case Kind::Set: *static_cast<quint8 *>(to) = *static_cast<quint8 *>(from); break;
        case Kind::Word: *static_cast<quint16 *>(to) = *static_cast<quint16 *>(from); break;
        case Kind::Int:
        case Kind::DayNumber: *static_cast<qint32 *>(to) = *static_cast<qint32 *>(from); break;
        case Kind::Card: *static_cast<quint32 *>(to) = *static_cast<quint32 *>(from); break;
        case Kind::Str: *static_cast<QString *>(to) = *static_cast<QString *>(from); break;
        case Kind::Date: *static_cast<DayTime *>(to) = *static_cast<DayTime *>(from); break;
        }
    }
    SmtpPassInDatabase = other.SmtpPassInDatabase;
    return *this;
}

void TSettings::Load()
{
    TFlowtallyDB &db = Database();
    {
    DBLocker lock(db);
    try {
        db.Prepare(kSelectSql);
        ResetKeys.clear();
        m_oversizedBytes = 0;
        // What the opening took out unread is gone: it reads as unset, and
        // is named like any other oversized text.
        QHash<QString, qint64> removed;
        for (const TRemovedText &text : db.TakeRemovedTexts())
            removed.insert(text.Name, text.Bytes);
        for (const KeyDef &key : keyTable()) {
            bool readable = true;
            qint64 oversized = 0;
            storeValue(key, *this, readValue(db, key, *this, readable, oversized));
            if (const auto it = removed.constFind(QString::fromLatin1(key.name)); it != removed.constEnd()) {
                readable = false;
                oversized += it.value();
            }
            m_oversizedBytes += oversized;
            if (key.field(*this) == &CurrLang) {
                // A name that is no language leaves the program in English
                // (SetLanguage), which the next Save stores.
                Lang().SetLanguage(CurrLang);
            } else if (key.field(*this) == &ColorScheme && !ColorSchemes().contains(ColorScheme)) {
                // A name that is no scheme: the default scheme and its colours.
                ColorScheme = DefaultSchemeName(environment().IsDarkMode());
            }
            if (!readable)
                ResetKeys << QString::fromLatin1(key.name);
        }
        db.CloseQuery();
        // "Automatic" e-mail needs the mail service; a build without one
        // sends through the user's own server.
        SmtpAutoTurnedOff = SmtpAuto && !MailServiceAvailable();
        if (SmtpAutoTurnedOff)
            SmtpAuto = false;
    } catch (...) {
        closeQuietly(db);
        throw;
    }
    }
    ReadSecrets(db);
}

// An SmtpPass found in CONFIG moves to the secret store when one serves; the
// stored form is rewritten at once so CONFIG keeps no readable password. (A
// UserPass that is no stored hash was reset by the reading: taking it as a
// password would give the user one they never set.)
void TSettings::ReadSecrets(TSQLiteDBEx &db)
{
    TSecretStore &store = SecretStore();
    if (!SmtpPass.isEmpty()) {
        SmtpPassInDatabase = !store.Write(kSmtpPassKey, SmtpPass);
        if (!SmtpPassInDatabase) {
            const QString pass = SmtpPass;
            SmtpPass.clear();
            try {
                DBLocker lock(db);
                writeKeys(db, *this, {"SmtpPass"});
            } catch (...) {
                SmtpPass = pass;
                throw;
            }
            SmtpPass = pass;
        }
        return;
    }
    bool found = false;
    QString pass;
    SmtpPassInDatabase = false;
    if (store.Read(kSmtpPassKey, pass, found) && found)
        SmtpPass = pass;
}

void TSettings::SaveKeys(std::initializer_list<const char *> Names)
{
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    writeKeys(db, *this, Names);
}

void TSettings::Save()
{
    CurrLang = Lang().CurrentName();
    // SmtpPass goes to the secret store; only where none serves does it stay
    // in the (private) database.
    const QString smtpPass = SmtpPass;
    TSecretStore &store = SecretStore();
    bool inDatabase = false;
    if (smtpPass.isEmpty())
        store.Remove(kSmtpPassKey);
    else
        inDatabase = !store.Write(kSmtpPassKey, smtpPass);

    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    db.BeginTransaction();
    try {
        db.Prepare(kInsertSql);
        for (const KeyDef &key : keyTable()) {
            if (key.field(*this) == &SmtpPass && !inDatabase) {
                SmtpPass.clear();
                writeValue(db, key, *this);
                SmtpPass = smtpPass;
            } else {
                writeValue(db, key, *this);
            }
        }
        db.CloseQuery();
        db.Commit();
    } catch (...) {
        SmtpPass = smtpPass;
        rollbackQuietly(db);
        throw;
    }
    SmtpPassInDatabase = inDatabase;
    // The oversized texts the last Load reset are gone from the file now;
    // the pages they took go back to the system.
    if (m_oversizedBytes >= kCompactAfterBytes) {
        m_oversizedBytes = 0;
        compactQuietly(db);
    }
}

QString TSettings::DefaultSchemeName(bool dark)
{
    return dark ? QStringLiteral("Sunset") : QStringLiteral("Citrus");
}

void TSettings::SetColorScheme(const QString &name)
{
    const auto it = ColorSchemes().constFind(name);
    if (it == ColorSchemes().constEnd())
        return;
    ColorScheme = name;
    BackColor = TColor(it->Back);
    RecvColor = TColor(it->Recv);
    SendColor = TColor(it->Send);
    TextColor = TColor(it->Text);
    GradientColor = environment().AccentVariant(BackColor);
}

void TSettings::GetPeriod(QString &caption, quint8 kind, DayTime &dateFrom, DayTime &dateTo, DayTime refDate) const
{
    dateFrom = DayTime();
    dateTo = DayTime();
    const DayTime r = std::fabs(refDate.value()) < 1e-12 ? DayTime::today() : refDate;
    switch (kind) {
    case 0:
        dateFrom = dateTo = r;
        caption = DateText(r.date());
        break;
    case 1:
        dateFrom = dateTo = DayTime(DayTime::today().value() - 1);
        caption = DateText(dateFrom.date());
        break;
    case 2: {
        const QDate day = r.date();
        // Whatever number is stored, the dates stay in 64 bits.
        const qint64 w = WeekStartsOn;
        const qint64 d = day.dayOfWeek();
        const QDate monday = day.addDays(1 - d);
        const QDate from = d >= w ? monday.addDays(w - 1) : monday.addDays(-7 + (w - 1));
        dateFrom = DayTime::fromDate(from);
        dateTo = DayTime::fromDate(from.addDays(6));
        caption = dateFrom.format(QStringLiteral("mmmm, dd yyyy")) + QStringLiteral(" - ")
                  + dateTo.format(QStringLiteral("mmmm, dd yyyy"));
        break;
    }
    case 3: {
        const int s = MonthStartsOn;
        auto start = [s](const QDate &x) { return QDate(x.year(), x.month(), std::min(s, x.daysInMonth())); };
        const QDate day = r.date();
        QDate from;
        QDate to;
        if (day.day() < std::min(s, day.daysInMonth())) {
            from = start(day.addMonths(-1));
            to = start(day).addDays(-1);
        } else {
            from = start(day);
            to = start(day.addMonths(1)).addDays(-1);
        }
        dateFrom = DayTime::fromDate(from);
        dateTo = DayTime::fromDate(to);
        caption = dateFrom.format(QStringLiteral("mmmm yyyy"));
        break;
    }
    case 4: {
        const int year = r.date().year();
        dateFrom = DayTime::fromDate(QDate(year, 1, 1));
        dateTo = DayTime::fromDateTime(QDate(year, 12, 31), QTime(23, 59, 59, 999));
        caption = dateFrom.format(QStringLiteral("yyyy"));
        break;
    }
    default:
        break;
    }
}

quint64 TSettings::GetFixedScale() const
{
    if (!FixedScale)
        return 0;
    const quint64 value = FixedScaleValue;
    switch (FixedScaleUnit) {
    case 0: return DisplayUnit == 1 ? value * 1024 * 8 : value * 1024;
    case 1: return DisplayUnit == 1 ? value * 1048576 * 8 : value * 1048576;
    case 2: return DisplayUnit == 0 ? value * 1000 / 8 : value * 1000;
    case 3: return DisplayUnit == 0 ? value * 1000000 / 8 : value * 1000000;
    default: return 0;
    }
}

quint64 TSettings::GetFixedScaleBytes() const
{
    const quint64 value = FixedScaleValue;
    switch (FixedScaleUnit) {
    case 0: return value * 1024;
    case 1: return value * 1048576;
    case 2: return value * 1000 / 8;
    case 3: return value * 1000000 / 8;
    default: return 0;
    }
}

void TSettings::GetEmailSettings(TEmailSettings &settings) const
{
    settings = TEmailSettings();
    settings.Auto = SmtpAuto;
    settings.SetHost(SmtpHost);
    settings.Security = SmtpConn;
    settings.UserName = SmtpUser;
    settings.Password = SmtpPass;
}

// ---------------------------------------------------------------------------

namespace {

std::unique_ptr<TSettings> &settingsInstance()
{
    static std::unique_ptr<TSettings> instance;
    return instance;
}

// Unit start: the e-mail sender's limits, set once before anything is sent.
[[maybe_unused]] const bool emailDefaultsSet = [] {
    EmailSender().MaxPerHour = 12;
    EmailSender().FromName = QStringLiteral("Flowtally");
    return true;
}();

} // namespace

TSettings &Settings()
{
    auto &instance = settingsInstance();
    if (!instance) {
        instance = std::make_unique<TSettings>();
        // The rate histories average over the hidden MeanSamples.
        SetMeanSamplesSource([]() -> uint32_t {
            const auto &settings = settingsInstance();
            return settings && settings->Hidden ? settings->Hidden->MeanSamples : 5u;
        });
    }
    return *instance;
}

void FreeSettings()
{
    SetMeanSamplesSource(nullptr);
    settingsInstance().reset();
}

} // namespace flowtally
