#pragma once
// Every user option of the program in one object, loaded from and saved to
// the CONFIG table (one row per option, keyed by its name), plus the named
// colour schemes of the graphs and the period, scale and e-mail computations
// that many windows share.
#include "engine/General.DayTime.h"
#include "engine/General.Email.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <memory>

#include "engine/OSUtil.h"

namespace flowtally {


class TColorScheme
{
public:
    TColorScheme() : TColorScheme(0, 0, 0, 0) {}
    TColorScheme(qint32 recv, qint32 send, qint32 back, qint32 text)
        : Send(send), Text(text), Back(back), Recv(recv) {}
    qint32 Send;
    qint32 Text;
    qint32 Back;
    qint32 Recv;
};

// The seven named schemes, by exact name.
const QHash<QString, TColorScheme> &ColorSchemes();
// Their names in table order.
const QStringList &ColorSchemeNames();

class THidden
{
public:
    bool ThousandSeparator = false;
    qint32 NumberOfDecimals = 0;
    quint8 VolumeMult = 0;
    quint32 MeanSamples = 0;
    bool SmoothGraph = false;
    bool OriginAxis = false;
    QString GraphDataFile;
    qint32 GraphDataPeriod = 0;
    QString CustomRanges;
};

// The stored fields of the quota (keys QuotaKind ... QuotaOffPeakAllowance).
struct TQuotaFields
{
    quint8 Kind = 0;
    quint8 Hours = 0;
    quint8 Traffic = 0;
    quint8 Unit = 0;
    quint32 OnPeakAllowance = 0;
    quint32 OffPeakAllowance = 0;
};

// Where SmtpPass is kept outside CONFIG (the desktop's secret service).
class TSecretStore
{
public:
    virtual ~TSecretStore() = default;
    // Each returns false when the store cannot serve (no service running,
    // access refused); Read sets found to false for a missing entry.
    virtual bool Read(const QString &key, QString &value, bool &found) = 0;
    virtual bool Write(const QString &key, const QString &value) = 0;
    virtual bool Remove(const QString &key) = 0;
};

// The secret store used by Load and Save (the Secret Service through
// QtKeychain unless replaced; tests put in a fake).
TSecretStore &SecretStore();
void SetSecretStore(std::unique_ptr<TSecretStore> store);

// The machine-dependent defaults (dark mode, first day of the week, the
// accent colour of a background, scaling to the screen). Replaceable so that
// tests see fixed values.
struct TSettingsEnvironment
{
    std::function<bool()> IsDarkMode;
    std::function<int()> FirstDayOfWeek;        // 1 Monday ... 7 Sunday
    std::function<TColor(TColor)> AccentVariant; // gradient colour of a background
    std::function<int(int)> ScaleX;             // 96-dpi pixels to screen pixels
    std::function<int(int)> ScaleY;
};
TSettingsEnvironment &SettingsEnvironment();
// Puts the default environment back.
void ResetSettingsEnvironment();

class TSettings
{
public:
    TSettings();
    ~TSettings();
    TSettings(const TSettings &other);
    TSettings &operator=(const TSettings &other);

    // Display and graph.
    QString CurrLang;
    bool DarkMode = false;
    bool MenuBar = false;
    bool UseDock = false;
    bool TaskBar = false;
    QString TaskMonitor;
    bool Transparent = false;
    qint32 TaskWidth = 0;
    qint32 TaskHeight = 0;
    quint8 TaskAnchor = 0;
    bool TaskShowRates = false;
    bool TaskShowGraph = false;
    bool TaskShowLabels = false;
    TColor IgnoreColor = 0;
    TColor OnPeakColor = 0;
    TColor OffPeakColor = 0;
    quint16 GraphHotkey = 0;
    quint16 UsageHotkey = 0;
    bool ClickThrough = false;
    qint32 GraphOpacity = 0;
    bool GraphTitleBar = false;
    bool EnableOpacity = false;
    bool DisplayAnibars = false;
    bool AlwaysOnTop = false;
    bool GraphIconShow = false;
    quint8 GraphIconKind = 0;
    quint8 DisplayOrder = 0;
    quint8 LineType = 0;
    bool LeftToRight = false;
    bool LogScale = false;
    bool MinuteTicks = false;
    bool FixedScale = false;
    quint8 FixedScaleUnit = 0;
    quint32 FixedScaleValue = 0;
    quint8 DisplayUnit = 0;
    QString FontName;
    qint32 FontSize = 0;
    QString ColorScheme;
    TColor BackColor = 0;
    TColor RecvColor = 0;
    TColor SendColor = 0;
    TColor TextColor = 0;
    bool EnableGradient = false;
    TColor GradientColor = 0;
    bool EnableBackImage = false;
    QString BackImageFileName;
    qint32 GraphLineStep = 0;
    // The cause of the last notice about per-application tracking that was
    // shown (a key made from its reason); a notice of the same cause is not
    // shown again.
    QString TrackingNoticeCause;

    // Periods, modes and services.
    qint32 WeekStartsOn = 0;
    qint32 MonthStartsOn = 0;
    bool ShowUsageChart = false;
    quint8 GeneralLeftPane = 0;
    quint8 GeneralRightPane = 0;
    qint32 SlidingWindowHours = 0;
    DayTime CustomDateFrom;
    DayTime CustomDateTo;
    quint8 TrackMode = 0;
    quint8 TrayClick = 0;
    quint8 TrayHover = 0;
    bool GraphToolbar = false;
    bool EnableUptime = false;
    bool EnablePeerSync = false;
    quint8 NetSelection = 0;
    quint8 DisplayFormat = 0;
    quint8 VolumeUnit = 0;
    // The application password as a salted hash (see SetUserPass and
    // CheckUserPass); empty for none.
    QString UserPass;
    bool EnableAutoSpeedTest = false;
    qint32 AutoSpeedTestMinutes = 0;
    bool EnableUpdateAutoCheck = false;
    qint32 UpdateLastAutoCheck = 0;
    bool QuotaNotifyEnabled = false;
    qint32 QuotaNotifyThreshold = 0;
    quint8 QuotaReminderType = 0;
    DayTime QuotaNextNotify;

    // Notifications and e-mail.
    bool NotificationEnabled = false;
    quint8 NotifyCondition = 0;
    quint8 NotifyComparison = 0;
    quint8 NotifySizeUnit = 0;
    quint32 NotifySizeValue = 0;
    quint8 NotifyTimeUnit = 0;
    quint32 NotifyTimeValue = 0;
    quint8 NotifyHours = 0;
    quint8 NotifyActions = 0;
    QString NotifyExecFile;
    QString NotifyMessage;
    quint8 NotifyShutdown = 0;
    QString SmtpHost;
    QString SmtpAddr;
    QString SmtpUser;
    QString SmtpPass;
    bool SmtpAuto = false;
    quint8 SmtpConn = 0;

    std::unique_ptr<THidden> Hidden;

    // True when SmtpPass could not go to the secret service and is kept in
    // the program's private database instead (the e-mail dialog says so).
    bool SmtpPassInDatabase = false;

    // The quota's stored fields; the quota object reads and writes them
    // through here (it may point them at its own record).
    TQuotaFields &QuotaFields() { return *m_quota; }
    void SetQuotaFields(TQuotaFields *fields) { m_quota = fields ? fields : &m_ownQuota; }

    // The keys whose stored value the last Load could not use: a date text
    // that is no date, a UserPass that is no stored hash, a text longer than
    // its use can need (TextBound). They hold their defaults, and the next
    // Save writes those back.
    QStringList ResetKeys;
    // The last Load found "automatic" e-mail (SmtpAuto) stored in a build
    // without the mail service and turned it to the user's own server; the
    // next Save stores that.
    bool SmtpAutoTurnedOff = false;

    // Reads every key in the kind of its field; missing keys take their
    // defaults, the few unusable values too (listed in ResetKeys). Raises ESQLiteException; the keys before a
    // failing one keep their new values.
    void Load();
    // Writes every key in one transaction; on an error nothing is changed.
    void Save();
    // Writes the named keys only (what the program itself remembers between
    // runs, not the user's options, which may still be in an open dialog):
    // TrackingNoticeCause.
    void SaveKeys(std::initializer_list<const char *> Names);

    // The default colour scheme of the dark ("Sunset") or light ("Citrus")
    // windows.
    static QString DefaultSchemeName(bool dark);
    // Chooses a named scheme: its name, four colours and gradient colour.
    void SetColorScheme(const QString &name);

    // Sets the application password (empty for none); stores only its hash.
    void SetUserPass(const QString &plain);
    // Whether a typed password matches UserPass (constant-time compare).
    bool CheckUserPass(const QString &typed) const;
    static QString HashPassword(const QString &plain);
    static bool IsPasswordHash(const QString &value);
    // The most characters the text key Key keeps (0 for a key that is no
    // text); a longer stored value is reset and listed in ResetKeys. Edits
    // of these keys take no more.
    static int TextBound(const QString &key);

    // Bounds and caption of a period: kind 0 the day (RefDate, or today when
    // RefDate is 0), 1 yesterday, 2 week, 3 billing month, 4 year.
    void GetPeriod(QString &caption, quint8 kind, DayTime &dateFrom, DayTime &dateTo,
                   DayTime refDate = DayTime()) const;
    quint64 GetFixedScale() const;
    quint64 GetFixedScaleBytes() const;
    void GetEmailSettings(TEmailSettings &settings) const;

    // Oversized texts the last Load reset, in bytes, from which on the next
    // Save gives the file's free pages back to the system.
    static constexpr qint64 kCompactAfterBytes = 1024 * 1024;

private:
    void ReadSecrets(class TSQLiteDBEx &db);
    qint64 m_oversizedBytes = 0; // bytes of the oversized texts the last Load reset
    TQuotaFields m_ownQuota;
    TQuotaFields *m_quota = &m_ownQuota;
};

// The program's settings, created empty on first use (Load fills them).
TSettings &Settings();
// Frees them (program end; tests).
void FreeSettings();

} // namespace flowtally
