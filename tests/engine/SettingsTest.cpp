#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"
#include "engine/FakeSecretStore.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <map>

using namespace flowtally;
using flowtally::test::FakeSecretStore;

namespace {

struct Row
{
    QString type;
    QString value;
};

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        SetDatabaseFileName(m_dir.filePath("settings.db3"));
        useStore(true);
        auto &env = SettingsEnvironment();
        env.IsDarkMode = [] { return false; };
        env.FirstDayOfWeek = [] { return 1; };
        env.AccentVariant = [](TColor c) { return c ^ 0x010101u; };
        env.ScaleX = [](int v) { return v * 2; };
        env.ScaleY = [](int v) { return v * 3; };
    }
    void TearDown() override
    {
        FreeDatabase();
        SetDatabaseFileName(QString());
        SetSecretStore(nullptr);
        ResetSettingsEnvironment();
        Lang().SetLanguage("English");
    }
    void useStore(bool available) { SetSecretStore(std::make_unique<FakeSecretStore>(available, &m_secrets)); }

    void exec(const QString &sql)
    {
        DBLocker lock(Database());
        Database().ExecSQL(sql);
    }
    void put(const QString &name, const QString &value)
    {
        DBLocker lock(Database());
        Database().Prepare("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (:N, :V)");
        Database().BindTextByName("N", name);
        Database().BindTextByName("V", value);
        Database().ExecPrepared();
        Database().CloseQuery();
    }
    std::map<QString, Row> dump()
    {
        std::map<QString, Row> rows;
        DBLocker lock(Database());
        Database().Prepare("SELECT PARAM_NAME AS N, typeof(PARAM_VALUE) AS T, PARAM_VALUE AS V FROM CONFIG");
        while (Database().Next())
            rows[Database().GetTextByName("N")] = {Database().GetTextByName("T"), Database().GetTextByName("V")};
        Database().CloseQuery();
        return rows;
    }

    QTemporaryDir m_dir;
    std::map<QString, QString> m_secrets;
};

const QStringList kAllKeys = {
    "CurrLang", "DarkMode", "MenuBar", "UseDock", "TaskBar", "TaskMonitor", "Transparent", "TaskWidth",
    "TaskHeight", "TaskAnchor", "TaskShowRates", "TaskShowGraph", "TaskShowLabels", "IgnoreColor",
    "OnPeakColor", "OffPeakColor", "GraphHotkey", "UsageHotkey", "ClickThrough", "GraphOpacity",
    "GraphTitleBar", "EnableOpacity", "DisplayAnibars", "AlwaysOnTop", "GraphIconShow", "GraphIconKind",
    "DisplayOrder", "LineType", "LeftToRight", "LogScale", "MinuteTicks", "FixedScale", "FixedScaleUnit",
    "FixedScaleValue", "DisplayUnit", "FontName", "FontSize", "ColorScheme", "BackColor", "RecvColor",
    "SendColor", "TextColor", "EnableGradient", "GradientColor", "EnableBackImage", "BackImageFileName",
    "GraphLineStep", "PendingColorScheme", "ExportTypes", "TrackingNoticeCause", "WeekStartsOn", "MonthStartsOn", "ShowUsageChart", "GeneralLeftPane",
    "GeneralRightPane", "SlidingWindowHours", "CustomDateFrom", "CustomDateTo", "TrackMode", "TrayClick",
    "TrayHover", "GraphToolbar", "EnableUptime", "EnablePeerSync", "NetSelection", "DisplayFormat",
    "VolumeUnit", "UserPass", "EnableAutoSpeedTest", "AutoSpeedTestMinutes", "EnableUpdateAutoCheck",
    "UpdateLastAutoCheck", "QuotaKind", "QuotaHours", "QuotaTraffic", "QuotaUnit", "QuotaOnPeakAllowance",
    "QuotaOffPeakAllowance", "QuotaNotifyEnabled", "QuotaNotifyThreshold", "QuotaReminderType",
    "QuotaNextNotify", "NotificationEnabled", "NotifyCondition", "NotifyComparison", "NotifySizeUnit",
    "NotifySizeValue", "NotifyTimeUnit", "NotifyTimeValue", "NotifyHours", "NotifyActions",
    "NotifyExecFile", "NotifyMessage", "NotifyShutdown", "SmtpHost", "SmtpAddr", "SmtpUser", "SmtpPass",
    "SmtpAuto", "SmtpConn", "ThousandSeparator", "NumberOfDecimals", "VolumeMult", "MeanSamples",
    "SmoothGraph", "OriginAxis", "GraphDataFile", "GraphDataPeriod", "CustomRanges"};

} // namespace

TEST_F(SettingsTest, EmptyConfigLoadsDefaultsAndSaveWritesEveryKey)
{
    TSettings s;
    EXPECT_FALSE(s.UseDock); // a new object is empty until Load
    s.Load();
    const TColorScheme &citrus = ColorSchemes().value("Citrus");
    EXPECT_EQ(s.CurrLang, "English");
    EXPECT_FALSE(s.DarkMode);
    EXPECT_TRUE(s.UseDock);
    EXPECT_EQ(s.TaskWidth, 360);
    EXPECT_EQ(s.TaskHeight, 300);
    EXPECT_EQ(s.TaskAnchor, 2);
    EXPECT_EQ(s.IgnoreColor, RGBColor(180, 180, 220));
    EXPECT_EQ(s.GraphOpacity, 50);
    EXPECT_EQ(s.FixedScaleUnit, 3);
    EXPECT_EQ(s.DisplayUnit, 1);
    EXPECT_EQ(s.FontName, "default");
    EXPECT_EQ(s.ColorScheme, "Citrus");
    EXPECT_EQ(s.BackColor, citrus.Back);
    EXPECT_EQ(s.RecvColor, citrus.Recv);
    EXPECT_EQ(s.SendColor, citrus.Send);
    EXPECT_EQ(s.TextColor, citrus.Text);
    EXPECT_EQ(s.GradientColor, citrus.Back ^ 0x010101);
    EXPECT_EQ(s.WeekStartsOn, 1);
    EXPECT_EQ(s.GeneralRightPane, 5);
    EXPECT_EQ(s.SlidingWindowHours, 24);
    EXPECT_EQ(s.CustomDateFrom, DayTime::today());
    EXPECT_EQ(s.DisplayFormat, 2);
    EXPECT_EQ(s.AutoSpeedTestMinutes, 60);
    EXPECT_EQ(s.UpdateLastAutoCheck, DayTime::today().dayNumber());
    EXPECT_EQ(s.QuotaNotifyThreshold, 75);
    EXPECT_EQ(s.QuotaReminderType, 1);
    EXPECT_NEAR(s.QuotaNextNotify.value(), DayTime::now().value(), 1.0 / 24);
    EXPECT_EQ(s.NotifyHours, 2);
    // "Automatic" e-mail by default only where the build has the service.
    EXPECT_EQ(s.SmtpAuto, MailServiceAvailable());
    EXPECT_FALSE(s.SmtpAutoTurnedOff);
    EXPECT_TRUE(s.Hidden->ThousandSeparator);
    EXPECT_EQ(s.Hidden->MeanSamples, 5u);
    EXPECT_TRUE(s.Hidden->SmoothGraph);
    EXPECT_EQ(s.Hidden->GraphDataPeriod, 1);
    EXPECT_TRUE(s.UserPass.isEmpty());

    s.Save();
    const auto rows = dump();
    QStringList names;
    for (const auto &[name, row] : rows)
        names << name;
    QStringList expected = kAllKeys;
    expected.sort();
    names.sort();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(rows.at("UseDock").type, "integer");
    EXPECT_EQ(rows.at("UseDock").value, "1");
    EXPECT_EQ(rows.at("TaskMonitor").type, "null");
}

TEST_F(SettingsTest, SaveLoadRoundTripsEveryKind)
{
    TSettings s;
    s.Load();
    s.DarkMode = true;
    s.TaskMonitor = "0123";              // digits stay text
    s.TaskWidth = 250;
    s.GraphHotkey = 0xC047;
    s.FixedScaleValue = 4000000000u;     // above 2^31 - 1
    s.FontName = "";                     // stored as NULL, reads the default
    s.ColorScheme = "Ocean";
    s.BackColor = RGBColor(1, 2, 3);
    s.CustomDateFrom = DayTime::fromDateTime(QDate(2024, 3, 6), QTime(13, 45, 10));
    s.CustomDateTo = DayTime::fromDate(QDate(2024, 3, 9));
    s.QuotaFields().OnPeakAllowance = 3000000000u;
    s.QuotaFields().Kind = 2;
    s.NotifyActions = 0x15;
    s.Hidden->MeanSamples = 4294967295u;
    s.Hidden->CustomRanges = "10.0.0.0-10.255.255.255";
    s.Hidden->ThousandSeparator = false;
    s.Save();
    const auto first = dump();
    EXPECT_EQ(first.at("FixedScaleValue").value, "4000000000");
    EXPECT_EQ(first.at("FixedScaleValue").type, "integer");
    EXPECT_EQ(first.at("CustomDateFrom").value, "2024-03-06 13:45:10");
    EXPECT_EQ(first.at("CustomDateTo").value, "2024-03-09");
    EXPECT_EQ(first.at("FontName").type, "null");

    TSettings t;
    t.Load();
    EXPECT_TRUE(t.DarkMode);
    EXPECT_EQ(t.TaskMonitor, "0123");
    EXPECT_EQ(t.TaskWidth, 250);
    EXPECT_EQ(t.GraphHotkey, 0xC047);
    EXPECT_EQ(t.FixedScaleValue, 4000000000u);
    EXPECT_EQ(t.FontName, "default");
    EXPECT_EQ(t.ColorScheme, "Ocean");
    EXPECT_EQ(t.BackColor, RGBColor(1, 2, 3));
    EXPECT_EQ(t.CustomDateFrom.format("yyyy-mm-dd hh:nn:ss"), "2024-03-06 13:45:10");
    EXPECT_EQ(t.CustomDateTo, DayTime::fromDate(QDate(2024, 3, 9)));
    EXPECT_EQ(t.QuotaFields().OnPeakAllowance, 3000000000u);
    EXPECT_EQ(t.QuotaFields().Kind, 2);
    EXPECT_EQ(t.NotifyActions, 0x15);
    EXPECT_EQ(t.Hidden->MeanSamples, 4294967295u);
    EXPECT_EQ(t.Hidden->CustomRanges, "10.0.0.0-10.255.255.255");
    EXPECT_FALSE(t.Hidden->ThousandSeparator);

    // A copy carries every key, and saving what was loaded changes nothing.
    TSettings copy(t);
    EXPECT_EQ(copy.Hidden->CustomRanges, t.Hidden->CustomRanges);
    copy.Save();
    const auto second = dump();
    ASSERT_EQ(first.size(), second.size());
    for (const auto &[name, row] : first) {
        if (name == "FontName")
            continue; // emptied, it came back as its default
        EXPECT_EQ(second.at(name).value, row.value) << name.toStdString();
        EXPECT_EQ(second.at(name).type, row.type) << name.toStdString();
    }
}

TEST_F(SettingsTest, SchemeAndLanguageFollowStoredValues)
{
    put("ColorScheme", "Ocean");
    put("CurrLang", "German");
    TSettings s;
    s.Load();
    const TColorScheme &ocean = ColorSchemes().value("Ocean");
    EXPECT_EQ(s.BackColor, ocean.Back);
    EXPECT_EQ(s.TextColor, ocean.Text);
    EXPECT_EQ(s.GradientColor, ocean.Back ^ 0x010101);
    EXPECT_EQ(Lang().CurrentName(), "German");

    Lang().SetLanguage("French");
    s.Save();
    EXPECT_EQ(dump().at("CurrLang").value, "French");

    put("ColorScheme", "Mauve");
    exec("DELETE FROM CONFIG WHERE PARAM_NAME IN ('RecvColor', 'DarkMode')");
    SettingsEnvironment().IsDarkMode = [] { return true; };
    s.Load();
    EXPECT_EQ(s.ColorScheme, "Sunset");
    EXPECT_EQ(s.RecvColor, ColorSchemes().value("Sunset").Recv);
    EXPECT_TRUE(s.DarkMode);
    EXPECT_EQ(s.BackColor, ocean.Back); // stored colours win over the scheme's
}

// A damaged CONFIG (every value replaced from outside) loads: what cannot be
// read in its key's kind reads as the default, is listed once, and the next
// save writes the default back; free texts keep what they hold.
TEST_F(SettingsTest, UnreadableValuesReadAsDefaultsAreListedAndSavedBack)
{
    // Texts with no rule; paths, the password hash and the ranges have one.
    const QStringList freeTexts = {"TaskMonitor", "FontName", "NotifyMessage", "SmtpHost",   "SmtpAddr",
                                   "SmtpUser",    "SmtpPass", "ExportTypes",   "TrackingNoticeCause"};
    const QStringList allTexts = freeTexts + QStringList{"BackImageFileName", "UserPass", "NotifyExecFile",
                                                         "GraphDataFile", "CustomRanges"};
    auto allBut = [](QStringList keep) {
        QStringList keys;
        for (const QString &key : kAllKeys)
            if (!keep.contains(key))
                keys << key;
        return keys;
    };
    const struct
    {
        const char *name;
        QString sql;              // the value every row gets
        QStringList reset;        // exactly these are listed (empty: see mustReset)
        QStringList mustReset;
        QStringList mustKeep;
    } cases[] = {
        {"the text x", "'x'", allBut(freeTexts), {}, {}},
        // Longer than any text setting can need.
        {"a text of 5,000 characters", QStringLiteral("'%1'").arg(QString(5000, 'x')), kAllKeys, {}, {}},
        // Empty texts read as their defaults without a word (an emptied text is stored so).
        {"an empty blob", "X''", allBut(allTexts + QStringList{"CurrLang", "ColorScheme", "PendingColorScheme"}), {}, {}},
        {"-1", "-1", {},
         {"CurrLang", "ColorScheme", "TaskAnchor", "GraphHotkey", "FixedScaleValue", "NotifyActions", "CustomDateFrom",
          "QuotaNextNotify", "GraphOpacity", "WeekStartsOn", "MonthStartsOn", "GraphLineStep", "MeanSamples",
          "TaskWidth", "IgnoreColor", "UpdateLastAutoCheck", "UserPass", "GraphDataFile", "CustomRanges"},
         {"DarkMode", "FontName"}},
    };
    {
        TSettings s;
        s.Load();
        EXPECT_TRUE(s.ResetKeys.isEmpty());
        s.Save();
    }
    const auto defaults = dump();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE CONFIG SET PARAM_VALUE = " + c.sql);
        TSettings s;
        ASSERT_NO_THROW(s.Load());
        if (!c.reset.isEmpty()) {
            EXPECT_EQ(s.ResetKeys.join(' ').toStdString(), c.reset.join(' ').toStdString());
        }
        for (const QString &key : c.mustReset)
            EXPECT_TRUE(s.ResetKeys.contains(key)) << key.toStdString();
        for (const QString &key : c.mustKeep)
            EXPECT_FALSE(s.ResetKeys.contains(key)) << key.toStdString();
        EXPECT_EQ(Lang().CurrentName(), "English");
        EXPECT_EQ(s.ColorScheme, "Citrus");
        QString caption;
        DayTime from, to;
        s.GetPeriod(caption, 3, from, to, DayTime::fromDate(QDate(2024, 3, 10)));
        EXPECT_EQ(from, DayTime::fromDate(QDate(2024, 3, 1)));

        s.Save();
        const auto saved = dump();
        for (const QString &key : s.ResetKeys) {
            if (key == "QuotaNextNotify") // "now" moves on between the two loads
                EXPECT_EQ(saved.at(key).value.size(), 19);
            else
                EXPECT_EQ(saved.at(key).value, defaults.at(key).value) << key.toStdString();
        }
        if (!c.reset.isEmpty() && !c.reset.contains("FontName") && c.sql != "X''") {
            EXPECT_EQ(saved.at("FontName").value, c.sql.mid(1, c.sql.size() - 2));
        }
        TSettings again;
        again.Load();
        EXPECT_TRUE(again.ResetKeys.isEmpty()) << again.ResetKeys.join(' ').toStdString();
    }
}

// Values that read in their kind but cannot be right take their defaults
// and are named; their usable neighbours stay as stored.
TEST_F(SettingsTest, UnusableValuesAreResetAndUsableOnesKept)
{
    const QString dir = m_dir.path();
    QFile image(dir + "/image.png");
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.close();
    auto text = [](const QString &v) { return "'" + v + "'"; };
    const struct
    {
        const char *key;
        QString sql;
        bool reset;
    } cases[] = {
        {"GraphDataFile", text("x"), true}, // would be written in whatever folder the program starts in
        {"GraphDataFile", text(dir), true}, // a folder
        {"GraphDataFile", text(dir + "/missing/log.csv"), true},
        {"GraphDataFile", text(dir + "/log.csv"), false},
        {"BackImageFileName", text("image.png"), true},
        {"BackImageFileName", text(dir + "/none.png"), true},
        {"BackImageFileName", text(dir + "/image.png"), false},
        {"NotifyExecFile", text("sound.wav"), true},
        {"NotifyExecFile", text(dir + "/nothing -q"), true},
        {"NotifyExecFile", text("no-such-program-here"), true},
        {"NotifyExecFile", text("sh -c true"), false},
        {"NotifyExecFile", text("/bin/sh -c true"), false},
        {"UserPass", text("x"), true},
        {"UserPass", text(TSettings::HashPassword("p")), false},
        {"SmtpHost", text("mail example"), true},
        {"SmtpHost", text("mail.example:99999"), true},
        {"SmtpHost", text("mail.example:587"), false},
        {"SmtpHost", text("[::1]:25"), false},
        {"CustomRanges", text("10.0.0.0/8, nonsense"), true},
        {"CustomRanges", text("10.0.0.0/8, 192.168.0.1-192.168.0.9"), false},
        {"TaskWidth", "-1", true},
        {"TaskWidth", "0", true},
        {"TaskWidth", "200", false},
        {"BackColor", "-1", true},
        {"BackColor", "16777216", true},
        {"BackColor", "16777215", false},
        {"GraphOpacity", "5", true},
        {"GraphOpacity", "10", false},
        {"GraphLineStep", "11", true},
        {"TaskAnchor", "0", true},
        {"TrayClick", "11", true},
        {"TrayClick", "10", false},
        {"TrayHover", "7", true},
        {"GraphIconKind", "6", true},
        {"LineType", "4", true},
        {"VolumeUnit", "6", true},
        {"QuotaKind", "4", true},
        {"SmtpConn", "3", true},
        {"NotifyShutdown", "4", true},
        {"GraphDataPeriod", "3601", true},
        {"GraphDataPeriod", "3600", false},
        {"UpdateLastAutoCheck", "0", true},
        {"UpdateLastAutoCheck", "45000", false},
        {"CustomDateFrom", text("0000-00-00"), true},
        {"QuotaNextNotify", text("0000-00-00 00:00:00"), true},
        {"QuotaNextNotify", text("2026-01-02 03:04:05"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.sql.toStdString());
        exec("DELETE FROM CONFIG");
        exec(QStringLiteral("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('%1', %2)").arg(c.key, c.sql));
        TSettings s;
        s.Load();
        EXPECT_EQ(s.ResetKeys.join(' ').toStdString(), c.reset ? c.key : "");
    }
}

// Every text key keeps what its use can need and no more: a longer stored
// text is reset, named like any unusable value and not written back; one at
// the bound is kept.
TEST_F(SettingsTest, TextsLongerThanTheirUseCanNeedAreResetAndNamed)
{
    const QStringList texts = {"CurrLang",      "TaskMonitor", "FontName",  "ColorScheme",    "BackImageFileName",
                               "UserPass",      "NotifyExecFile", "NotifyMessage", "SmtpHost", "SmtpAddr",
                               "SmtpUser",      "SmtpPass",    "GraphDataFile", "CustomRanges",
                               "ExportTypes",   "TrackingNoticeCause"};
    for (const QString &key : texts) {
        EXPECT_GT(TSettings::TextBound(key), 0) << key.toStdString();
        EXPECT_LE(TSettings::TextBound(key), 8192) << key.toStdString();
    }
    EXPECT_EQ(TSettings::TextBound("TaskWidth"), 0);

    // A megabyte in each free text.
    const QStringList freeTexts = {"TaskMonitor", "FontName", "NotifyMessage", "SmtpHost",   "SmtpAddr",
                                   "SmtpUser",    "SmtpPass", "ExportTypes",   "TrackingNoticeCause"};
    const QString megabyte(1 << 20, QLatin1Char('a'));
    for (const QString &key : freeTexts)
        put(key, megabyte);
    {
        TSettings s;
        s.Load();
        QStringList reset = s.ResetKeys;
        reset.sort();
        QStringList expected = freeTexts;
        expected.sort();
        EXPECT_EQ(reset.join(' ').toStdString(), expected.join(' ').toStdString());
        EXPECT_TRUE(s.TaskMonitor.isEmpty());
        EXPECT_EQ(s.FontName, "default");
        EXPECT_TRUE(s.NotifyMessage.isEmpty());
        EXPECT_TRUE(s.SmtpHost.isEmpty());
        EXPECT_TRUE(s.SmtpAddr.isEmpty());
        EXPECT_TRUE(s.SmtpUser.isEmpty());
        EXPECT_TRUE(s.SmtpPass.isEmpty());
        EXPECT_TRUE(m_secrets["SmtpPass"].isEmpty());
        s.Save();
    }
    DBLocker lock(Database());
    Database().QueryTable("SELECT MAX(length(PARAM_VALUE)) FROM CONFIG");
    EXPECT_LT(Database().TableCell(1).toInt(), 300);
    Database().FreeTable();

    // At the bound and one character over.
    for (const QString &key : freeTexts) {
        SCOPED_TRACE(key.toStdString());
        const int bound = TSettings::TextBound(key);
        exec("DELETE FROM CONFIG");
        put(key, QString(bound, QLatin1Char('b')));
        TSettings s;
        s.Load();
        EXPECT_TRUE(s.ResetKeys.isEmpty()) << s.ResetKeys.join(' ').toStdString();
        put(key, QString(bound + 1, QLatin1Char('b')));
        s.Load();
        EXPECT_EQ(s.ResetKeys.join(' '), key);
    }
}

// Megabytes put into the text keys from outside, as text or as blob: each
// is reset and named without being read (SQLite never holds one whole), and
// the next Save gives the space they took back. A text at its bound in
// characters of three bytes each is still read.
TEST_F(SettingsTest, OversizedTextsAreNotReadAndTheirSpaceGoesBack)
{
    QStringList texts;
    for (const QString &key : kAllKeys)
        if (TSettings::TextBound(key) > 0)
            texts << key;
    ASSERT_EQ(texts.size(), 17);
    const QString dbFile = m_dir.filePath("settings.db3");
    constexpr int kBytes = 2 << 20;
    for (const char *storage : {"text", "blob"}) {
        SCOPED_TRACE(storage);
        exec("DELETE FROM CONFIG");
        // Numbers stored as long texts are not read either.
        for (const QString &key : texts + QStringList{"TaskWidth", "CustomDateFrom"})
            exec(QStringLiteral("INSERT INTO CONFIG VALUES ('%1', CAST(replace(hex(zeroblob(%2)), '0', 'x') AS %3))")
                     .arg(key)
                     .arg(kBytes / 2)
                     .arg(QLatin1String(storage)));
        ASSERT_GT(QFileInfo(dbFile).size(), 16LL * kBytes);
        // The opening checks the whole file without reading any of them
        // whole (its check reads a text in a numeric column in full).
        FreeDatabase();
        sqlite3_int64 current = 0, largest = 0;
        sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 1);
        ASSERT_TRUE(Database().FallbackReason().isEmpty()) << Database().FallbackReason().toStdString();
        sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 0);
        EXPECT_LT(largest, kBytes / 4);
        TSettings s;
        const sqlite3_int64 before = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        s.Load();
        EXPECT_LT(sqlite3_memory_highwater(0) - before, kBytes / 2);
        QStringList reset = s.ResetKeys;
        reset.sort();
        QStringList expected = texts + QStringList{"TaskWidth", "CustomDateFrom"};
        expected.sort();
        EXPECT_EQ(reset.join(' ').toStdString(), expected.join(' ').toStdString());
        s.Save();
        EXPECT_LT(QFileInfo(dbFile).size(), 1 << 20);
        TSettings again;
        again.Load();
        EXPECT_TRUE(again.ResetKeys.isEmpty()) << again.ResetKeys.join(' ').toStdString();
    }

    // Characters of three bytes (UTF-8), at the bound and one over.
    for (const QString &key : {QStringLiteral("FontName"), QStringLiteral("NotifyMessage")}) {
        SCOPED_TRACE(key.toStdString());
        const int bound = TSettings::TextBound(key);
        for (const bool over : {false, true}) {
            exec("DELETE FROM CONFIG");
            put(key, QString(bound + (over ? 1 : 0), QChar(0x20AC)));
            TSettings s;
            s.Load();
            EXPECT_EQ(s.ResetKeys.join(' '), over ? key : QString());
        }
    }
}

// The space of oversized texts goes back once: after the save that
// compacted the file, later saves leave its pages where they are (free
// pages stay free, the file keeps its size) instead of rewriting the whole
// file every time.
TEST_F(SettingsTest, OnlyTheFirstSaveAfterOversizedTextsCompactsTheFile)
{
    const QString dbFile = m_dir.filePath("settings.db3");
    const auto pragma = [](const char *name) {
        DBLocker lock(Database());
        Database().QueryTable(QStringLiteral("PRAGMA %1").arg(QLatin1String(name)));
        const qint64 value = Database().TableCell(1).toLongLong();
        Database().FreeTable();
        return value;
    };
    exec("INSERT INTO CONFIG VALUES ('FontName', replace(hex(zeroblob(1048576)), '0', 'x'))");
    FreeDatabase();
    ASSERT_TRUE(Database().FallbackReason().isEmpty()) << Database().FallbackReason().toStdString();
    TSettings s;
    s.Load();
    ASSERT_EQ(s.ResetKeys.join(' '), "FontName");
    ASSERT_GT(pragma("freelist_count"), 400);
    s.Save();
    EXPECT_EQ(pragma("freelist_count"), 0);
    EXPECT_LT(QFileInfo(dbFile).size(), 1 << 20);

    // Free pages made since, as any deleted rows leave.
    exec("CREATE TABLE SPARE (X)");
    exec("INSERT INTO SPARE WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 100) "
         "SELECT randomblob(3000) FROM N");
    exec("DROP TABLE SPARE");
    const qint64 freePages = pragma("freelist_count");
    const qint64 size = QFileInfo(dbFile).size();
    ASSERT_GE(freePages, 90);
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        s.Save();
        EXPECT_GT(pragma("freelist_count"), freePages - 10);
        EXPECT_EQ(QFileInfo(dbFile).size(), size);
    }
}

// A stored first day of the week is a weekday from 1 (Monday) to 7 (Sunday);
// anything else loads as the system's first day and is named.
TEST_F(SettingsTest, WeekStartsOnLoadsAsAWeekdayFromOneToSeven)
{
    SettingsEnvironment().FirstDayOfWeek = [] { return 7; };
    const struct
    {
        const char *sql;
        int loaded;
        bool reset;
    } cases[] = {
        {"0", 7, true}, {"8", 7, true}, {"-1", 7, true}, {"1", 1, false}, {"3", 3, false}, {"7", 7, false},
    };
    const QDate wednesday(2024, 3, 6);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        exec("DELETE FROM CONFIG");
        exec(QStringLiteral("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('WeekStartsOn', %1)").arg(c.sql));
        TSettings s;
        s.Load();
        EXPECT_EQ(s.WeekStartsOn, c.loaded);
        EXPECT_EQ(s.ResetKeys.contains("WeekStartsOn"), c.reset);
        // The week is seven days from that weekday, around the day asked for.
        QString caption;
        DayTime from, to;
        s.GetPeriod(caption, 2, from, to, DayTime::fromDate(wednesday));
        EXPECT_EQ(from.date().dayOfWeek(), c.loaded);
        EXPECT_EQ(from.date().daysTo(to.date()), 6);
        EXPECT_LE(from.date(), wednesday);
        EXPECT_GE(to.date(), wednesday);
    }
}

TEST_F(SettingsTest, FailedSaveLeavesConfigUnchanged)
{
    TSettings s;
    s.Load();
    s.Save();
    const auto before = dump();
    exec("CREATE TRIGGER NO_SMTP BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = 'SmtpConn' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    s.GraphOpacity = 99;
    s.SmtpHost = "mail.example";
    EXPECT_THROW(s.Save(), ESQLiteException);
    EXPECT_EQ(Database().LockDepth(), 0);
    const auto after = dump();
    EXPECT_EQ(after.at("GraphOpacity").value, before.at("GraphOpacity").value);
    EXPECT_EQ(after.at("SmtpHost").type, "null");
}

TEST_F(SettingsTest, UserPassIsStoredHashedAndAnythingElseMeansNoPassword)
{
    TSettings s;
    s.Load();
    s.SetUserPass("s3cret");
    s.Save();
    const QString stored = dump().at("UserPass").value;
    EXPECT_FALSE(stored.contains("s3cret"));
    EXPECT_TRUE(TSettings::IsPasswordHash(stored));

    TSettings t;
    t.Load();
    EXPECT_TRUE(t.CheckUserPass("s3cret"));
    EXPECT_FALSE(t.CheckUserPass("s3cret "));
    EXPECT_FALSE(t.CheckUserPass(""));

    // A value that is no stored hash would be a password the user never set.
    put("UserPass", "plain-old");
    t.Load();
    EXPECT_TRUE(t.UserPass.isEmpty());
    EXPECT_TRUE(t.ResetKeys.contains("UserPass"));
    EXPECT_TRUE(t.CheckUserPass("anything"));

    t.SetUserPass("");
    EXPECT_TRUE(t.CheckUserPass("anything")); // no password set
}

TEST_F(SettingsTest, SmtpPassGoesToSecretStoreOrStaysInDatabase)
{
    TSettings s;
    s.Load();
    s.SmtpPass = "mail-pass";
    s.Save();
    EXPECT_EQ(dump().at("SmtpPass").type, "null");
    EXPECT_EQ(m_secrets["SmtpPass"], "mail-pass");
    EXPECT_FALSE(s.SmtpPassInDatabase);
    EXPECT_EQ(s.SmtpPass, "mail-pass");
    TSettings t;
    t.Load();
    EXPECT_EQ(t.SmtpPass, "mail-pass");

    // No secret service: the password stays in the private database, flagged.
    useStore(false);
    t.SmtpPass = "other";
    t.Save();
    EXPECT_TRUE(t.SmtpPassInDatabase);
    EXPECT_EQ(dump().at("SmtpPass").value, "other");
    TSettings u;
    u.Load();
    EXPECT_EQ(u.SmtpPass, "other");
    EXPECT_TRUE(u.SmtpPassInDatabase);

    // Once a service serves again, loading moves the password out of CONFIG.
    useStore(true);
    u.Load();
    EXPECT_FALSE(u.SmtpPassInDatabase);
    EXPECT_EQ(u.SmtpPass, "other");
    EXPECT_EQ(m_secrets["SmtpPass"], "other");
    EXPECT_EQ(dump().at("SmtpPass").type, "null");

    u.SmtpPass.clear();
    u.Save();
    EXPECT_EQ(m_secrets.count("SmtpPass"), 0u);
}

TEST(SettingsPeriod, GetPeriodBounds)
{
    const struct {
        int week, month, kind;
        QDate ref, from, to;
    } cases[] = {
        {7, 1, 2, {2024, 3, 6}, {2024, 3, 3}, {2024, 3, 9}},
        {7, 1, 2, {2024, 3, 10}, {2024, 3, 10}, {2024, 3, 16}},
        {1, 1, 2, {2024, 3, 10}, {2024, 3, 4}, {2024, 3, 10}},
        {3, 1, 2, {2024, 3, 4}, {2024, 2, 28}, {2024, 3, 5}},
        {1, 15, 3, {2024, 3, 10}, {2024, 2, 15}, {2024, 3, 14}},
        {1, 15, 3, {2024, 3, 20}, {2024, 3, 15}, {2024, 4, 14}},
        {1, 31, 3, {2024, 2, 29}, {2024, 2, 29}, {2024, 3, 30}},
        {1, 31, 3, {2024, 3, 30}, {2024, 2, 29}, {2024, 3, 30}},
        {1, 31, 3, {2024, 1, 31}, {2024, 1, 31}, {2024, 2, 28}},
        {1, 1, 3, {2024, 2, 17}, {2024, 2, 1}, {2024, 2, 29}},
        {1, 1, 0, {2024, 2, 17}, {2024, 2, 17}, {2024, 2, 17}},
    };
    TSettings s;
    for (const auto &c : cases) {
        s.WeekStartsOn = c.week;
        s.MonthStartsOn = c.month;
        QString caption;
        DayTime from, to;
        s.GetPeriod(caption, static_cast<quint8>(c.kind), from, to, DayTime::fromDate(c.ref));
        EXPECT_EQ(from.date(), c.from) << c.ref.toString().toStdString() << " kind " << c.kind;
        EXPECT_EQ(to.date(), c.to) << c.ref.toString().toStdString() << " kind " << c.kind;
        EXPECT_FALSE(caption.isEmpty());
    }

    QString caption = "unchanged";
    DayTime from(5), to(5);
    s.GetPeriod(caption, 4, from, to, DayTime::fromDate(QDate(2024, 7, 4)));
    EXPECT_EQ(caption, "2024");
    EXPECT_EQ(from.toDateTime(), QDateTime(QDate(2024, 1, 1), QTime(0, 0)));
    EXPECT_EQ(to.toDateTime(), QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)));

    caption = "unchanged";
    s.GetPeriod(caption, 9, from, to, DayTime::fromDate(QDate(2024, 7, 4)));
    EXPECT_EQ(caption, "unchanged");
    EXPECT_EQ(from.value(), 0.0);
    EXPECT_EQ(to.value(), 0.0);

    s.GetPeriod(caption, 1, from, to, DayTime::fromDate(QDate(2000, 1, 1)));
    EXPECT_EQ(from.date(), QDate::currentDate().addDays(-1));
    s.GetPeriod(caption, 0, from, to);
    EXPECT_EQ(from.date(), QDate::currentDate());

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    s.WeekStartsOn = 1;
    s.GetPeriod(caption, 2, from, to, DayTime::fromDate(QDate(2024, 3, 6)));
    EXPECT_EQ(caption, "March, 04 2024 - March, 10 2024");
    s.MonthStartsOn = 15;
    s.GetPeriod(caption, 3, from, to, DayTime::fromDate(QDate(2024, 3, 10)));
    EXPECT_EQ(caption, "February 2024");
    QLocale::setDefault(QLocale::system());
}

TEST(SettingsScale, FixedScales)
{
    const struct {
        bool fixed;
        int unit, display;
        quint32 value;
        quint64 scale, bytes;
    } cases[] = {
        {true, 3, 0, 100, 12500000, 12500000},
        {true, 0, 1, 100, 819200, 102400},
        {true, 0, 0, 100, 102400, 102400},
        {true, 1, 1, 2, 16777216, 2097152},
        {true, 2, 1, 3, 3000, 375},
        {true, 2, 0, 3, 375, 375},
        {true, 3, 1, 4000000000u, 4000000000000000ull, 500000000000000ull},
        {false, 3, 1, 100, 0, 12500000},
        {true, 7, 1, 100, 0, 0},
    };
    TSettings s;
    for (const auto &c : cases) {
        s.FixedScale = c.fixed;
        s.FixedScaleUnit = static_cast<quint8>(c.unit);
        s.DisplayUnit = static_cast<quint8>(c.display);
        s.FixedScaleValue = c.value;
        EXPECT_EQ(s.GetFixedScale(), c.scale) << c.unit << "/" << c.display;
        EXPECT_EQ(s.GetFixedScaleBytes(), c.bytes) << c.unit << "/" << c.display;
    }
}

TEST(SettingsEmail, SetHostAndEmailSettings)
{
    // The text splits at its last colon; a tail that is no number gives
    // port 0, and no colon leaves the port as it was. Bracketed IPv6
    // addresses keep their own colons.
    const struct {
        const char *text;
        const char *host;
        int port;
    } cases[] = {
        {"smtp.example.org", "smtp.example.org", 99},
        {"smtp.example.org:587", "smtp.example.org", 587},
        {"smtp.example.org:2525", "smtp.example.org", 2525},
        {"smtp.example.org:abc", "smtp.example.org", 0},
        {"smtp.example.org:", "smtp.example.org", 0},
        {"host:25:26", "host:25", 26},
        {"2001:db8::1:25", "2001:db8::1", 25},
        {"192.0.2.1:25", "192.0.2.1", 25},
        {"[::1]:2525", "::1", 2525},
        {"[fe80::1]", "fe80::1", 99},
        {"[2001:db8::1]:x", "2001:db8::1", 0},
        {"", "", 99},
    };
    for (const auto &c : cases) {
        TEmailSettings e;
        e.Port = 99;
        e.SetHost(c.text);
        EXPECT_EQ(e.Host, c.host) << c.text;
        EXPECT_EQ(e.Port, c.port) << c.text;
    }

    TSettings s;
    s.SmtpAuto = false;
    s.SmtpHost = "mail.example:465";
    s.SmtpConn = 2;
    s.SmtpUser = "me";
    s.SmtpPass = "pw";
    s.SmtpAddr = "to@example.org";
    TEmailSettings e;
    e.Port = 1;
    e.Host = "stale";
    s.GetEmailSettings(e);
    EXPECT_FALSE(e.Auto);
    EXPECT_EQ(e.Host, "mail.example");
    EXPECT_EQ(e.Port, 465);
    EXPECT_EQ(e.Security, 2);
    EXPECT_EQ(e.UserName, "me");
    EXPECT_EQ(e.Password, "pw");
    s.SmtpHost = "plain";
    s.GetEmailSettings(e);
    EXPECT_EQ(e.Port, 0);
    s.SmtpHost = "mail.example:abc";
    s.GetEmailSettings(e);
    EXPECT_EQ(e.Host, "mail.example");
    EXPECT_EQ(e.Port, 0);

    EXPECT_EQ(EmailSender().MaxPerHour, 12);
    EXPECT_EQ(EmailSender().FromName, "Flowtally");
}

TEST(SettingsSchemes, SevenNamedSchemes)
{
    EXPECT_EQ(ColorSchemeNames(),
              QStringList({"Citrus", "Springtime", "Retro", "Frost", "Cranberry", "Ocean", "Sunset"}));
    const TColorScheme &retro = ColorSchemes().value("Retro");
    EXPECT_EQ(retro.Recv, 0x907801);
    EXPECT_EQ(retro.Send, RGBColor(233, 93, 34));
    EXPECT_EQ(retro.Back, RGBColor(231, 229, 215));
    EXPECT_EQ(retro.Text, RGBColor(64, 64, 65));
    EXPECT_FALSE(ColorSchemes().contains("citrus"));
}

// Dark mode is taken at the next start; graph colours still at the default
// scheme of the mode left turn with it at that start, and only then. Each
// case: the colours before, what happens before the restart, the colours
// after it.
TEST_F(SettingsTest, DefaultGraphColoursTurnWithDarkModeAtTheNextStart)
{
    struct Case
    {
        const char *Name;
        bool DarkBefore;
        const char *SchemeBefore; // nullptr: the scheme's colours with another background
        std::function<void(TSettings &)> BeforeRestart;
        const char *SchemeAfter;  // nullptr: the colours as they were
    };
    auto Switch = [](TSettings &S) {
        S.DarkMode = !S.DarkMode;
        S.NoteDarkModeSwitch();
    };
    const std::vector<Case> Cases = {
        {"light default to dark", false, "Citrus", Switch, "Sunset"},
        {"dark default to light", true, "Sunset", Switch, "Citrus"},
        {"own colours stay", false, nullptr, Switch, nullptr},
        {"another scheme stays", false, "Ocean", Switch, "Ocean"},
        {"switched back before the start", false, "Citrus",
         [Switch](TSettings &S) {
             Switch(S);
             Switch(S);
         },
         "Citrus"},
        {"colours chosen before the start", false, "Citrus",
         [Switch](TSettings &S) {
             Switch(S);
             S.SetColorScheme("Retro");
         },
         "Retro"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        exec("DELETE FROM CONFIG");
        TColor Own = 0;
        {
            TSettings S;
            S.Load();
            S.DarkMode = C.DarkBefore;
            S.SetColorScheme(C.SchemeBefore ? C.SchemeBefore : "Citrus");
            if (!C.SchemeBefore)
                S.BackColor = RGBColor(10, 20, 30);
            Own = S.BackColor;
            S.Save();
            const TColor Back = S.BackColor, Text = S.TextColor;
            C.BeforeRestart(S);
            if (QString(C.Name) != "colours chosen before the start") {
                // Nothing changes while the program runs.
                EXPECT_EQ(S.BackColor, Back) << "before the restart";
                EXPECT_EQ(S.TextColor, Text) << "before the restart";
            }
            S.Save();
        }
        TSettings S;
        S.Load();
        S.TakePendingColorScheme();
        if (C.SchemeAfter) {
            EXPECT_TRUE(S.HasSchemeColors(C.SchemeAfter));
            EXPECT_EQ(S.ColorScheme, C.SchemeAfter);
        } else {
            EXPECT_EQ(S.BackColor, Own);
        }
        EXPECT_TRUE(S.PendingColorScheme.isEmpty());
        // Taken once: the next start changes nothing.
        S.Save();
        TSettings Again;
        Again.Load();
        EXPECT_FALSE(Again.TakePendingColorScheme());
    }
}
