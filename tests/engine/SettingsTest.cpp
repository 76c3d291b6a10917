/*
 * Checks how TSettings reads and writes the CONFIG table, and what it works out from its fields:
 * periods, graph scales and e-mail settings. The fixture points the global Database() at a file in
 * a temporary directory and replaces the secret store and the environment functions by fixed ones.
 * Its tests put rows in with put or exec, call Load and look at the fields and ResetKeys, or call
 * Save and compare what dump returns. Database, language, store and environment are shared by the
 * whole program, so TearDown puts them back. The suites after the fixture's tests set the fields
 * of a TSettings by hand and never load it.
 */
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

// Keeps SQLite's typeof beside the value, because the tests must tell NULL from an empty text and
// the number 1 from the text '1', which look alike as strings.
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
        // Must come before the first use of Database(), which opens the file under this name.
        // Tests that want a fresh opening call FreeDatabase and simply use Database() again.
        SetDatabaseFileName(m_dir.filePath("settings.db3"));
        useStore(true);
        auto &env = SettingsEnvironment();
        env.IsDarkMode = [] { return false; };
        env.FirstDayOfWeek = [] { return 1; };
        // Flips the lowest bit of each colour byte, so an expected gradient colour can be written
        // as Back ^ 0x010101. The two scale functions below use different factors, so that a size
        // scaled in the wrong direction comes out with another number.
        env.AccentVariant = [](TColor c) { return c ^ 0x010101u; };
        env.ScaleX = [](int v) { return v * 2; };
        env.ScaleY = [](int v) { return v * 3; };
    }
    void TearDown() override
    {
        // The database goes first, while its file still exists: m_dir is a member and removes the
        // directory after TearDown. The language is set back as well, because Load changes the
        // global one.
        FreeDatabase();
        SetDatabaseFileName(QString());
        SetSecretStore(nullptr);
        ResetSettingsEnvironment();
        Lang().SetLanguage("English");
    }
    // The fake store gets a pointer to m_secrets, so the passwords outlive a change of store and a
    // test can look at them directly. The store has to be gone before that map is, which TearDown
    // sees to.
    void useStore(bool available) { SetSecretStore(std::make_unique<FakeSecretStore>(available, &m_secrets)); }

    void exec(const QString &sql)
    {
        DBLocker lock(Database());
        Database().ExecSQL(sql);
    }
    // Binds the value as text, whatever it looks like. Tests that need a number, a real or a blob
    // in the table write the literal through exec instead. An existing row of the same name is
    // replaced.
    void put(const QString &name, const QString &value)
    {
        DBLocker lock(Database());
        Database().Prepare("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (:N, :V)");
        Database().BindTextByName("N", name);
        Database().BindTextByName("V", value);
        Database().ExecPrepared();
        Database().CloseQuery();
    }
    // Returns the whole table by key name. It takes its own lock and closes its query, so it can
    // be called between any two steps of a test, and two results can be compared row by row.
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

// Has to match exactly the keys that Save writes, in any order, since the comparison sorts both
// lists. A new setting must be added here. The test of oversized texts also picks its text keys
// from this list through TextBound.
const QStringList kAllKeys = {
    "CurrLang", "DarkMode", "MenuBar", "UseDock", "TaskBar", "TaskMonitor", "Transparent", "TaskWidth",
    "TaskHeight", "TaskAnchor", "TaskShowRates", "TaskShowGraph", "TaskShowLabels", "IgnoreColor",
    "OnPeakColor", "OffPeakColor", "GraphHotkey", "UsageHotkey", "ClickThrough", "GraphOpacity",
    "GraphTitleBar", "EnableOpacity", "DisplayAnibars", "AlwaysOnTop", "GraphIconShow", "GraphIconKind",
    "DisplayOrder", "LineType", "LeftToRight", "LogScale", "MinuteTicks", "FixedScale", "FixedScaleUnit",
    "FixedScaleValue", "DisplayUnit", "FontName", "FontSize", "ColorScheme", "BackColor", "RecvColor",
    "SendColor", "TextColor", "EnableGradient", "GradientColor", "EnableBackImage", "BackImageFileName",
    "GraphLineStep", "TrackingNoticeCause", "WeekStartsOn", "MonthStartsOn", "ShowUsageChart", "GeneralLeftPane",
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
    // The gradient colour is no part of a scheme: its default is worked out from the scheme's Back
    // by AccentVariant.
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
    // Time passes between Load and this line, so the value can't be compared for equality. DayTime
    // counts in days, which makes the tolerance one hour.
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
    // Load alone adds nothing that this test checks; it is Save that must write a row for each
    // key, including those still at their defaults.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(rows.at("UseDock").type, "integer");
    EXPECT_EQ(rows.at("UseDock").value, "1");
    // An empty text is stored as NULL, not as ''. Reading NULL gives the key's default again,
    // which is why an emptied FontName returns as "default" in the round trip below.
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
    // The two dates differ in their time of day, because that decides the stored form: one with a
    // time takes 19 characters, one at midnight is written as the bare date of 10.
    s.CustomDateFrom = DayTime::fromDateTime(QDate(2024, 3, 6), QTime(13, 45, 10));
    s.CustomDateTo = DayTime::fromDate(QDate(2024, 3, 9));
    s.QuotaFields().OnPeakAllowance = 3000000000u;
    s.QuotaFields().Kind = 2;
    s.NotifyActions = 0x15;
    // The largest unsigned 32-bit number. Passed through a signed 32-bit integer it would be
    // stored or read as -1.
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
    // Hidden is reached through a pointer, so a copy must bring its values along as well as the
    // plain fields. The save that follows goes through the copy, to show that no key was lost.
    EXPECT_EQ(copy.Hidden->CustomRanges, t.Hidden->CustomRanges);
    copy.Save();
    const auto second = dump();
    // Equal sizes are asserted first, since at() throws for a name that the second dump lacks.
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
    // No colour rows exist yet, so the colours must come from the stored scheme and not from the
    // default one.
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
    // The object loaded German, but the program has since changed to French. Save writes the
    // language in effect, not the one read by Load.
    s.Save();
    EXPECT_EQ(dump().at("CurrLang").value, "French");

    put("ColorScheme", "Mauve");
    // After the last Save all colours of Ocean are stored. Taking out RecvColor alone shows that
    // each colour falls back by itself: Recv comes from Sunset, which replaced the unknown name,
    // while Back keeps the stored value.
    exec("DELETE FROM CONFIG WHERE PARAM_NAME IN ('RecvColor', 'DarkMode')");
    SettingsEnvironment().IsDarkMode = [] { return true; };
    s.Load();
    EXPECT_EQ(s.ColorScheme, "Sunset");
    EXPECT_EQ(s.RecvColor, ColorSchemes().value("Sunset").Recv);
    EXPECT_TRUE(s.DarkMode);
    EXPECT_EQ(s.BackColor, ocean.Back); // stored colours win over the scheme's
}

// Every stored value reads in the kind of its key, as the engine converts
// it: text in a number reads as its leading digits (0 without any), a real
// is cut, a number is kept to the bits of its type, a Boolean is "not 0", a
// date text of another length is day 0, and any text is taken as stored.
// Only a date text that is no date and a UserPass that is no stored hash
// read as their defaults (listed); nothing is checked against a range.
TEST_F(SettingsTest, StoredValuesReadInTheirKeysKind)
{
    const QString dir = m_dir.path();
    // Makes an SQL text literal. Entries written without it reach the table as numbers, so "3.9"
    // is a real and text("12abc") a string. The value must hold no single quote, as nothing is
    // escaped.
    auto text = [](const QString &v) { return "'" + v + "'"; };
    const struct
    {
        const char *key;
        QString sql;
        // Reads the one field under test from a loaded object, as a QVariant, so a single loop can
        // serve numbers, Booleans, dates and texts.
        std::function<QVariant(const TSettings &)> field;
        // For numbers, the low bits that fit the field. 4294967303 is 2^32 + 7 and reads as 7,
        // 70000 in 16 bits as 4464, 256 in one byte as 0 and -1 there as 255. A real loses its
        // fraction first, so 0.5 becomes 0 and the Boolean is false.
        QVariant read;
        // True where Load must give up the value and name the key in ResetKeys. "0000-00-00" has
        // the length of a date but is none, so it is reset to today, whereas "x" has another
        // length and quietly reads as day 0.
        bool reset;
    } cases[] = {
        // Numbers.
        {"TaskWidth", text("x"), [](const TSettings &s) { return QVariant(s.TaskWidth); }, 0, false},
        {"TaskWidth", text("12abc"), [](const TSettings &s) { return QVariant(s.TaskWidth); }, 12, false},
        {"TaskWidth", "3.9", [](const TSettings &s) { return QVariant(s.TaskWidth); }, 3, false},
        {"TaskWidth", "-1", [](const TSettings &s) { return QVariant(s.TaskWidth); }, -1, false},
        {"TaskWidth", "4294967303", [](const TSettings &s) { return QVariant(s.TaskWidth); }, 7, false},
        {"TaskWidth", text("12" + QString(500, 'x')), [](const TSettings &s) { return QVariant(s.TaskWidth); }, 12,
         false},
        {"GraphOpacity", "5", [](const TSettings &s) { return QVariant(s.GraphOpacity); }, 5, false},
        {"GraphLineStep", "0", [](const TSettings &s) { return QVariant(s.GraphLineStep); }, 0, false},
        {"WeekStartsOn", "9", [](const TSettings &s) { return QVariant(s.WeekStartsOn); }, 9, false},
        {"BackColor", "-1", [](const TSettings &s) { return QVariant(s.BackColor); }, 4294967295u, false},
        {"GraphHotkey", "70000", [](const TSettings &s) { return QVariant(int(s.GraphHotkey)); }, 70000 - 65536, false},
        {"TrackMode", "7", [](const TSettings &s) { return QVariant(int(s.TrackMode)); }, 7, false},
        {"TrayClick", "-1", [](const TSettings &s) { return QVariant(int(s.TrayClick)); }, 255, false},
        {"LineType", "256", [](const TSettings &s) { return QVariant(int(s.LineType)); }, 0, false},
        {"LineType", text("x"), [](const TSettings &s) { return QVariant(int(s.LineType)); }, 0, false},
        {"FixedScaleValue", "-1", [](const TSettings &s) { return QVariant(s.FixedScaleValue); }, 4294967295u, false},
        {"MeanSamples", "4294967301", [](const TSettings &s) { return QVariant(s.Hidden->MeanSamples); }, 5u, false},
        {"GraphDataPeriod", "0", [](const TSettings &s) { return QVariant(s.Hidden->GraphDataPeriod); }, 0, false},
        {"GraphDataPeriod", "99999", [](const TSettings &s) { return QVariant(s.Hidden->GraphDataPeriod); }, 99999, false},
        {"UpdateLastAutoCheck", "0", [](const TSettings &s) { return QVariant(s.UpdateLastAutoCheck); }, 0, false},
        // Booleans.
        {"UseDock", text("x"), [](const TSettings &s) { return QVariant(s.UseDock); }, false, false},
        {"UseDock", "-1", [](const TSettings &s) { return QVariant(s.UseDock); }, true, false},
        {"UseDock", "0.5", [](const TSettings &s) { return QVariant(s.UseDock); }, false, false},
        // Dates.
        {"CustomDateFrom", text("x"), [](const TSettings &s) { return QVariant(s.CustomDateFrom.value()); }, 0.0, false},
        {"CustomDateFrom", "45000", [](const TSettings &s) { return QVariant(s.CustomDateFrom.value()); }, 0.0, false},
        {"CustomDateFrom", text("0000-00-00"),
         [](const TSettings &s) { return QVariant(s.CustomDateFrom.value()); }, DayTime::today().value(), true},
        {"QuotaNextNotify", text("2026-01-02 03:04:05"),
         [](const TSettings &s) { return QVariant(s.QuotaNextNotify.format("yyyy-mm-dd hh:nn:ss")); },
         "2026-01-02 03:04:05", false},
        // Texts.
        {"GraphDataFile", text("x"), [](const TSettings &s) { return QVariant(s.Hidden->GraphDataFile); }, "x", false},
        {"GraphDataFile", text(dir), [](const TSettings &s) { return QVariant(s.Hidden->GraphDataFile); }, dir, false},
        {"BackImageFileName", text("none.png"), [](const TSettings &s) { return QVariant(s.BackImageFileName); },
         "none.png", false},
        {"NotifyExecFile", text("no-such-program-here"), [](const TSettings &s) { return QVariant(s.NotifyExecFile); },
         "no-such-program-here", false},
        {"SmtpHost", text("mail example"), [](const TSettings &s) { return QVariant(s.SmtpHost); }, "mail example", false},
        {"CustomRanges", text("10.0.0.0/8, nonsense"),
         [](const TSettings &s) { return QVariant(s.Hidden->CustomRanges); }, "10.0.0.0/8, nonsense", false},
        {"FontName", "12", [](const TSettings &s) { return QVariant(s.FontName); }, "12", false},
        {"UserPass", text("x"), [](const TSettings &s) { return QVariant(s.UserPass); }, QString(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.sql.toStdString());
        // With this key as the sole row, all others are at their defaults and ResetKeys can name
        // no key but the one under test.
        exec("DELETE FROM CONFIG");
        exec(QStringLiteral("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('%1', %2)").arg(c.key, c.sql));
        TSettings s;
        ASSERT_NO_THROW(s.Load());
        const QVariant read = c.field(s);
        // Dates arrive as a number of days with a fraction and are compared with a tolerance. The
        // rest is compared as text, where 4294967295 and -1 stay different.
        if (read.typeId() == QMetaType::Double)
            EXPECT_NEAR(read.toDouble(), c.read.toDouble(), 1e-9);
        else
            EXPECT_EQ(read.toString().toStdString(), c.read.toString().toStdString());
        EXPECT_EQ(s.ResetKeys.join(' ').toStdString(), c.reset ? c.key : "");
    }

    // Text in an integer key reads as the engine reads it (the column's
    // affinity keeps some as numbers, which read the engine's way too).
    const QStringList texts = {"  12abc", "1e3", "99999999999999999999", "-99999999999999999999", "12.9", "+7",
                               "\t5", "- 5", "0x1A", "\u0663", "0000000000000000000000000012", "-2147483649"};
    for (const QString &t : texts) {
        SCOPED_TRACE(t.toStdString());
        exec("DELETE FROM CONFIG");
        put("TaskWidth", t);
        // SQLite itself supplies the expected number, so the test follows the engine's rules
        // instead of repeating them. The field keeps the low 32 bits of it: -2147483649 reads as
        // 2147483647. The Arabic-Indic digit U+0663 is no digit to SQLite and gives 0.
        qint64 engine = 0;
        {
            DBLocker lock(Database());
            Database().QueryTable("SELECT CAST(PARAM_VALUE AS INTEGER) FROM CONFIG");
            engine = Database().TableCell(1).toLongLong();
            Database().FreeTable();
        }
        TSettings s;
        s.Load();
        EXPECT_EQ(s.TaskWidth, qint32(engine));
    }
    // A language that is none: the program speaks English and saves that.
    exec("DELETE FROM CONFIG");
    put("CurrLang", "Klingon");
    TSettings s;
    s.Load();
    EXPECT_EQ(Lang().CurrentName(), "English");
    // The name counts as a readable text, so it is not reported as reset even though no such
    // language exists. It disappears at the next Save, which writes the language in effect.
    EXPECT_TRUE(s.ResetKeys.isEmpty());
    s.Save();
    EXPECT_EQ(dump().at("CurrLang").value, "English");
}

// Every text key keeps what its use can need and no more: a longer stored
// text is reset, named like any unusable value and not written back; one at
// the bound is kept.
TEST_F(SettingsTest, TextsLongerThanTheirUseCanNeedAreResetAndNamed)
{
    const QStringList texts = {"CurrLang",      "TaskMonitor", "FontName",  "ColorScheme",    "BackImageFileName",
                               "UserPass",      "NotifyExecFile", "NotifyMessage", "SmtpHost", "SmtpAddr",
                               "SmtpUser",      "SmtpPass",    "GraphDataFile", "CustomRanges",
                               "TrackingNoticeCause"};
    for (const QString &key : texts) {
        // A bound above 0 marks a text key, and 0 means that the key holds no text, as TaskWidth
        // shows below. The other tests rely on this to pick out the text keys.
        EXPECT_GT(TSettings::TextBound(key), 0) << key.toStdString();
        EXPECT_LE(TSettings::TextBound(key), 8192) << key.toStdString();
    }
    EXPECT_EQ(TSettings::TextBound("TaskWidth"), 0);

    // A megabyte in each free text.
    const QStringList freeTexts = {"TaskMonitor", "FontName", "NotifyMessage", "SmtpHost",   "SmtpAddr",
                                   "SmtpUser",    "SmtpPass", "TrackingNoticeCause"};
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
        // Both lists are sorted and joined, so that a failure prints the key names and the order
        // in which Load met them does not matter.
        EXPECT_EQ(reset.join(' ').toStdString(), expected.join(' ').toStdString());
        EXPECT_TRUE(s.TaskMonitor.isEmpty());
        EXPECT_EQ(s.FontName, "default");
        EXPECT_TRUE(s.NotifyMessage.isEmpty());
        EXPECT_TRUE(s.SmtpHost.isEmpty());
        EXPECT_TRUE(s.SmtpAddr.isEmpty());
        EXPECT_TRUE(s.SmtpUser.isEmpty());
        EXPECT_TRUE(s.SmtpPass.isEmpty());
        // The oversized password must not slip into the secret store when Load moves a stored one
        // there.
        EXPECT_TRUE(m_secrets["SmtpPass"].isEmpty());
        s.Save();
    }
    DBLocker lock(Database());
    // After the Save no value may be longer than 299 characters, which shows that none of the
    // megabyte texts was written back.
    Database().QueryTable("SELECT MAX(length(PARAM_VALUE)) FROM CONFIG");
    EXPECT_LT(Database().TableCell(1).toInt(), 300);
    Database().FreeTable();

    // At the bound and one character over.
    for (const QString &key : freeTexts) {
        // The lock taken above is still held to the end of the test. exec, put and Load run inside
        // it, which works because the same thread may lock again and the depth is counted.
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
    // Agrees with the list of names in the test before. A new text key changes this number and has
    // to be added there too.
    ASSERT_EQ(texts.size(), 15);
    const QString dbFile = m_dir.filePath("settings.db3");
    // 2 MiB for each value. The insert below asks for kBytes / 2 zero bytes, because hex writes
    // two digits for each byte, and replace then turns every '0' into 'x', so no value starts with
    // a digit.
    constexpr int kBytes = 2 << 20;
    for (const char *storage : {"text", "blob"}) {
        SCOPED_TRACE(storage);
        exec("DELETE FROM CONFIG");
        // Numbers stored as long texts too.
        for (const QString &key : texts + QStringList{"TaskWidth", "CustomDateFrom"})
            exec(QStringLiteral("INSERT INTO CONFIG VALUES ('%1', CAST(replace(hex(zeroblob(%2)), '0', 'x') AS %3))")
                     .arg(key)
                     .arg(kBytes / 2)
                     .arg(QLatin1String(storage)));
        // Seventeen values of 2 MiB make about 34 MiB, so more than 32 MiB shows that the big
        // texts really reached the file.
        ASSERT_GT(QFileInfo(dbFile).size(), 16LL * kBytes);
        // The opening checks the whole file without reading any of them
        // whole (its check reads a text in a numeric column in full).
        FreeDatabase();
        sqlite3_int64 current = 0, largest = 0;
        // The last argument 1 sets the recorded maximum back, so the second call tells the largest
        // single request for memory made by the opening in between. A limit of 512 KiB, a quarter
        // of one value, means that none was held whole.
        sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 1);
        ASSERT_TRUE(Database().FallbackReason().isEmpty()) << Database().FallbackReason().toStdString();
        sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 0);
        EXPECT_LT(largest, kBytes / 4);
        TSettings s;
        // The peak is measured against the memory already in use when Load starts. Less than 1 MiB
        // on top, half of one value, shows that Load does not fetch the long texts to find out
        // that they are too long.
        const sqlite3_int64 before = sqlite3_memory_used();
        sqlite3_memory_highwater(1);
        s.Load();
        EXPECT_LT(sqlite3_memory_highwater(0) - before, kBytes / 2);
        QStringList reset = s.ResetKeys;
        reset.sort();
        // A number in a text of megabytes was taken out at the opening; in a
        // blob it reads by its first characters.
        const bool text = QByteArray(storage) == "text";
        QStringList expected = texts + QStringList{"CustomDateFrom"};
        if (text)
            expected << "TaskWidth";
        expected.sort();
        EXPECT_EQ(reset.join(' ').toStdString(), expected.join(' ').toStdString());
        // 360 is the default, given because the row was removed when the file was opened. The blob
        // is still there and begins with "x", which holds no leading digits and so reads as 0.
        EXPECT_EQ(s.TaskWidth, text ? 360 : 0);
        s.Save();
        // Deleting rows leaves free pages inside an SQLite file and does not shrink it. A drop
        // from over 32 MiB to below 1 MiB therefore needs the file to be compacted.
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
            // U+20AC takes three bytes in UTF-8, so a text at the bound takes three times as many
            // bytes as characters. A limit applied to bytes would reset it wrongly; the one with
            // an extra character must still be reset.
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
    // The long text is already out of the table before Save, and its pages are on the free list.
    // With pages of 4096 bytes, its 2097152 characters take about 512 of them.
    ASSERT_GT(pragma("freelist_count"), 400);
    s.Save();
    EXPECT_EQ(pragma("freelist_count"), 0);
    EXPECT_LT(QFileInfo(dbFile).size(), 1 << 20);

    // Free pages made since, as any deleted rows leave.
    exec("CREATE TABLE SPARE (X)");
    // A row of 3000 random bytes fills most of a 4096-byte page, so 100 rows take about 100 pages.
    // Dropping the table puts them on the free list, where an ordinary Save must leave them.
    exec("INSERT INTO SPARE WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 100) "
         "SELECT randomblob(3000) FROM N");
    exec("DROP TABLE SPARE");
    const qint64 freePages = pragma("freelist_count");
    const qint64 size = QFileInfo(dbFile).size();
    ASSERT_GE(freePages, 90);
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        s.Save();
        // Saving may take a few free pages for its own rows, hence the margin of 10. A compaction
        // would bring the number to 0 and change the file size, which is compared exactly.
        EXPECT_GT(pragma("freelist_count"), freePages - 10);
        EXPECT_EQ(QFileInfo(dbFile).size(), size);
    }
}

// A stored first day of the week is read as it is; the week is taken by
// the period rule whatever the number: from the Monday of the day's week
// moved by WeekStartsOn - 1 days, or a week earlier when the day comes
// before that.
TEST_F(SettingsTest, TheWeekFollowsTheStoredFirstDayWhateverItIs)
{
    // The default would be 7 here, so the loaded numbers other than 7 can have come from the
    // stored rows alone.
    SettingsEnvironment().FirstDayOfWeek = [] { return 7; };
    const struct
    {
        const char *sql;
        int loaded;
        // The Monday of that week is 4 March. For 4 the start moves three days to 7 March, which
        // is after the 6th, so it goes back a week to 29 February. For 0 it moves one day back to
        // 3 March, and for 8 seven days on to the 11th, then back to the 4th.
        QDate from; // for Wednesday 6 March 2024
    } cases[] = {
        {"1", 1, QDate(2024, 3, 4)},  {"3", 3, QDate(2024, 3, 6)},  {"4", 4, QDate(2024, 2, 29)},
        {"7", 7, QDate(2024, 3, 3)},  {"0", 0, QDate(2024, 3, 3)},  {"8", 8, QDate(2024, 3, 4)},
        {"-1", -1, QDate(2024, 3, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        exec("DELETE FROM CONFIG");
        exec(QStringLiteral("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('WeekStartsOn', %1)").arg(c.sql));
        TSettings s;
        s.Load();
        EXPECT_EQ(s.WeekStartsOn, c.loaded);
        EXPECT_TRUE(s.ResetKeys.isEmpty());
        QString caption;
        DayTime from, to;
        // Kind 2 is the week. The reference date is passed in so that the result does not depend
        // on the day the test runs.
        s.GetPeriod(caption, 2, from, to, DayTime::fromDate(QDate(2024, 3, 6)));
        EXPECT_EQ(from.date(), c.from);
        EXPECT_EQ(from.date().daysTo(to.date()), 6);
    }
}

TEST_F(SettingsTest, FailedSaveLeavesConfigUnchanged)
{
    TSettings s;
    s.Load();
    s.Save();
    const auto before = dump();
    // Makes the write of one key fail in the middle of a Save. Rows written before it must be
    // undone with it, which the unchanged GraphOpacity and SmtpHost show.
    exec("CREATE TRIGGER NO_SMTP BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = 'SmtpConn' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    s.GraphOpacity = 99;
    s.SmtpHost = "mail.example";
    EXPECT_THROW(s.Save(), ESQLiteException);
    // The exception passed through Save, and each lock taken on the way has to be released again,
    // or dump and later users would work at a wrong depth.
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
    // The stored text must also be recognised as a hash, since Load resets any UserPass for which
    // this does not hold.
    EXPECT_TRUE(TSettings::IsPasswordHash(stored));

    TSettings t;
    t.Load();
    EXPECT_TRUE(t.CheckUserPass("s3cret"));
    // The text is compared as typed: a trailing space makes it another password. The check runs on
    // a second object, so it works from the stored hash alone.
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
    // The change of store leaves "mail-pass" in m_secrets. Reading "other" afterwards shows that
    // the database copy is used, and not the older entry of the store.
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
    // Load also writes here: it puts the password into the store and sets the row in CONFIG to
    // NULL. Code that calls it must expect the database to change.
    u.Load();
    EXPECT_FALSE(u.SmtpPassInDatabase);
    EXPECT_EQ(u.SmtpPass, "other");
    EXPECT_EQ(m_secrets["SmtpPass"], "other");
    EXPECT_EQ(dump().at("SmtpPass").type, "null");

    u.SmtpPass.clear();
    u.Save();
    // An emptied password removes the entry instead of storing an empty one. count is used because
    // operator[] would itself add the missing key.
    EXPECT_EQ(m_secrets.count("SmtpPass"), 0u);
}

TEST(SettingsPeriod, GetPeriodBounds)
{
    const struct {
        // Kind 0 is the reference day, 2 the week and 3 the month. A month start past the end of a
        // month means its last day: with 31, the period around 30 March 2024 starts on 29
        // February.
        int week, month, kind;
        // Both ends belong to the period, and "to" is the day before the next start. With 31 and
        // 31 January 2024 the next start is 29 February, so the period ends on the 28th.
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
    // Started at 5 so that a value left alone would show. The unknown kind 9 below has to set both
    // to 0 while it leaves the caption as it was.
    DayTime from(5), to(5);
    s.GetPeriod(caption, 4, from, to, DayTime::fromDate(QDate(2024, 7, 4)));
    EXPECT_EQ(caption, "2024");
    EXPECT_EQ(from.toDateTime(), QDateTime(QDate(2024, 1, 1), QTime(0, 0)));
    // The end of the year is its last millisecond, so a comparison by "not later than to" takes in
    // the whole of 31 December.
    EXPECT_EQ(to.toDateTime(), QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)));

    caption = "unchanged";
    s.GetPeriod(caption, 9, from, to, DayTime::fromDate(QDate(2024, 7, 4)));
    EXPECT_EQ(caption, "unchanged");
    EXPECT_EQ(from.value(), 0.0);
    EXPECT_EQ(to.value(), 0.0);

    // Kind 1 is yesterday by the clock: the reference date of 2000 has no effect on it. Kind 0
    // without a reference date takes today.
    s.GetPeriod(caption, 1, from, to, DayTime::fromDate(QDate(2000, 1, 1)));
    EXPECT_EQ(from.date(), QDate::currentDate().addDays(-1));
    s.GetPeriod(caption, 0, from, to);
    EXPECT_EQ(from.date(), QDate::currentDate());

    // The captions use month names of the default locale, so it is set to English for the exact
    // texts below and put back at the end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    s.WeekStartsOn = 1;
    s.GetPeriod(caption, 2, from, to, DayTime::fromDate(QDate(2024, 3, 6)));
    EXPECT_EQ(caption, "March, 04 2024 - March, 10 2024");
    s.MonthStartsOn = 15;
    s.GetPeriod(caption, 3, from, to, DayTime::fromDate(QDate(2024, 3, 10)));
    // A month period is named after the month in which it starts. The one around 10 March 2024
    // starts on 15 February.
    EXPECT_EQ(caption, "February 2024");
    QLocale::setDefault(QLocale::system());
}

TEST(SettingsScale, FixedScales)
{
    const struct {
        bool fixed;
        // Units 0 and 1 count bytes in steps of 1024, units 2 and 3 bits in steps of 1000. Display
        // 1 asks for the scale in bits and 0 in bytes, so 100 of unit 0 is 102400 bytes or 819200
        // bits.
        int unit, display;
        quint32 value;
        // The byte value does not follow the display unit, and it is worked out even while
        // FixedScale is off, when the scale itself is 0. The case with 4000000000 needs 64-bit
        // arithmetic: times 1000000 it is 4000000000000000 bits. An unknown unit gives 0 for both.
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
        // A value that no case contains, so 99 afterwards means that SetHost left the port alone,
        // while 0 means that it read a tail with no number in it.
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
    // Leftovers that GetEmailSettings must replace, as a caller may pass the same object more than
    // once.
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
    // The object still held port 465 and the new host text has no colon, for which SetHost keeps
    // the port. The 0 shows that GetEmailSettings clears it first, so no port of an earlier host
    // remains.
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
    // The order is compared too, not just the set of names.
    EXPECT_EQ(ColorSchemeNames(),
              QStringList({"Citrus", "Springtime", "Retro", "Frost", "Cranberry", "Ocean", "Sunset"}));
    const TColorScheme &retro = ColorSchemes().value("Retro");
    EXPECT_EQ(retro.Recv, 0x907801);
    EXPECT_EQ(retro.Send, RGBColor(233, 93, 34));
    EXPECT_EQ(retro.Back, RGBColor(231, 229, 215));
    EXPECT_EQ(retro.Text, RGBColor(64, 64, 65));
    // Names are looked up with their exact case, so a stored "citrus" is not the scheme "Citrus".
    EXPECT_FALSE(ColorSchemes().contains("citrus"));
}

