// The settings dialog on the offscreen platform: every key of its pages in
// and out unchanged, one control changing exactly its key, the control
// states, the preview and the buttons that act at once.
#include "tools/GUI.Settings.h"
#include "tools/GUI.Settings.Reports.h"

#include "display/GUI.Histogram.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/HotKey.h"
#include "display/ModalHelper.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "tests/engine/FakeSecretStore.h"
#include "tests/engine/TempDatabase.h"
#include "tools/GUI.HiddenSettings.h"
#include "tools/GUI.HourDisplay.h"
#include "display/GUI.PassPrompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::WhenModal;

namespace {

// Runs the settings dialog on replaced surroundings: a temporary database and configuration
// directory, a fake secret store and hooks that count or answer for other windows. A test sets
// fields of the global Settings(), builds a TfmSettings, which loads them into its controls, and
// works those controls. It then saves through SaveSettings, Apply or OK and checks the settings
// object or the CONFIG table. Fields must be set before the form is built, since loading happens
// during construction. Settings, adapters, secret store and hooks are global, so SetUp and
// TearDown must undo each other.
class SettingsDialogTest : public ::testing::Test
{
protected:
    // The order matters: the directory and the secret store are in place before the old settings
    // are dropped and Load reads from this test's own database.
    void SetUp() override
    {
        m_config = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", ConfigDir.path().toUtf8());
        // The store writes into the Secrets map through a pointer, so TearDown has to take it out
        // before the fixture's members are destroyed.
        SetSecretStore(std::make_unique<test::FakeSecretStore>(true, &Secrets));
        // Settings and adapters are global and may still hold what an earlier test put there; both
        // are dropped so that Load starts from the fresh database.
        FreeSettings();
        FreeAdapters();
        Settings().Load();
        // The hook is static and captures this fixture, so it must not outlive the test. Tests
        // read Applied to learn how often the dialog applied its settings.
        TfmSettings::OnApply = [this] { ++Applied; };
        m_emailSettings = TfmSettings::OnEmailSettings;
    }
    // Clears the hooks first, then frees the globals while the database and the secret store still
    // exist.
    void TearDown() override
    {
        TfmSettings::OnApply = nullptr;
        TfmSettings::OnEmailSettings = m_emailSettings;
        FreeAdapters();
        FreeSettings();
        SetSecretStore(nullptr);
        qputenv("XDG_CONFIG_HOME", m_config);
    }

    // The stored keys after a save, as "name=value", by name.
    static QMap<QString, QString> Stored()
    {
        // The settings object is written out first, so a caller sees the current state of
        // Settings() and not that of some earlier save.
        Settings().Save();
        QMap<QString, QString> Keys;
        // A row arrives as its columns joined by a bar. The name is the part before the first bar
        // and the value is the whole rest, so "NotifyMessage|a|b" gives the value "a|b".
        for (const QString &Row :
             test::TempDatabase::Rows(QStringLiteral("SELECT PARAM_NAME, PARAM_VALUE FROM CONFIG")))
            Keys.insert(Row.section(QLatin1Char('|'), 0, 0), Row.section(QLatin1Char('|'), 1));
        return Keys;
    }
    // Names the keys of B whose value differs from that in A. The map is walked in key order, so
    // the names come out sorted. A key missing from A counts as an empty text, and a key found in
    // A alone is not reported.
    static QStringList Changed(const QMap<QString, QString> &A, const QMap<QString, QString> &B)
    {
        QStringList Names;
        for (auto It = B.begin(); It != B.end(); ++It)
            if (A.value(It.key()) != It.value())
                Names << It.key();
        return Names;
    }

    // Constructed before SetUp and destroyed after TearDown, so the database is there for the
    // whole life of the settings.
    test::TempDatabase Db;
    QTemporaryDir ConfigDir;
    // Counts the calls of TfmSettings::OnApply during one test.
    int Applied = 0;
    std::map<QString, QString> Secrets;

private:
    QByteArray m_config;
    std::function<bool(QWidget *, QString &)> m_emailSettings;
};

// A value other than its default for every key of the dialog's pages.
void SetNonDefaults(TSettings &S)
{
    S.EnableUpdateAutoCheck = true;
    S.VolumeUnit = 5;
    S.DisplayUnit = 0;
    S.DisplayFormat = 3;
    S.TrayClick = 10;
    S.TrayHover = 6;
    S.GraphHotkey = scCtrl | 'G';
    S.UsageHotkey = scCtrl | scShift | 'U';
    S.TrackMode = 1;
    S.OnPeakColor = RGBColor(1, 2, 3);
    S.OffPeakColor = RGBColor(4, 5, 6);
    S.IgnoreColor = RGBColor(7, 8, 9);
    S.WeekStartsOn = 7;
    S.MonthStartsOn = 23;
    S.EnablePeerSync = true;
    S.AlwaysOnTop = false;
    S.GraphTitleBar = false;
    S.EnableOpacity = true;
    S.GraphOpacity = 70;
    S.DisplayAnibars = true;
    S.DisplayOrder = 0;
    S.LineType = 3;
    S.GraphIconKind = 4;
    S.LeftToRight = true;
    S.LogScale = true;
    S.MinuteTicks = true;
    S.FixedScale = true;
    // Above 2147483647, the largest signed 32-bit number, so a signed conversion anywhere on the
    // way through the text field would show up as a change.
    S.FixedScaleValue = 4000000000u;
    S.FixedScaleUnit = 1;
    // The dialog replaces a font it does not know by "default", so the name has to come from the
    // families really installed. With none installed the default stays.
    const QStringList Fonts = QFontDatabase::families();
    if (!Fonts.isEmpty())
        S.FontName = Fonts.last();
    S.FontSize = 14;
    S.ColorScheme = ColorSchemeNames().last();
    S.BackColor = RGBColor(10, 20, 30);
    S.RecvColor = RGBColor(40, 50, 60);
    S.SendColor = RGBColor(70, 80, 90);
    S.TextColor = RGBColor(100, 110, 120);
    S.EnableGradient = false;
    S.GradientColor = RGBColor(130, 140, 150);
    S.Transparent = false;
    S.EnableBackImage = true;
    S.BackImageFileName = QStringLiteral("/tmp/back.png");
    S.GraphLineStep = 7;
    S.NotificationEnabled = true;
    S.NotifyCondition = 3;
    S.NotifyComparison = 1;
    S.NotifySizeValue = 75;
    S.NotifySizeUnit = 2;
    S.NotifyTimeValue = 45;
    S.NotifyTimeUnit = 2;
    S.NotifyHours = 1;
    // The six bits together give 63, so losing any one of the action check boxes on the way
    // changes the stored number.
    S.NotifyActions = 1 | 2 | 4 | 8 | 16 | 32;
    S.NotifyMessage = QStringLiteral("Over the limit");
    S.NotifyExecFile = QStringLiteral("/usr/bin/true");
    S.NotifyShutdown = 3;
}

} // namespace

// Loads non-default values into the controls and applies them untouched. A control that is not
// loaded, not saved, or mapped differently in the two directions leaves its key in the list of
// changes.
TEST_F(SettingsDialogTest, EveryKeyLoadsAndSavesBackUnchanged)
{
    SetNonDefaults(Settings());
    // Taken before the form exists, so a change made by merely building the dialog is caught as
    // well.
    const QMap<QString, QString> Before = Stored();
    QPointer<TfmSettings> Form = new TfmSettings;
    // A few of the mappings through a table.
    EXPECT_EQ(Form->cmbVolumeUnit->currentText(), QStringLiteral("Terabyte"));
    EXPECT_EQ(Form->cmbDisplayFormat->currentText(), QStringLiteral("GB/s"));
    EXPECT_EQ(Form->cmbTrayClick->currentText(), QStringLiteral("Applications"));
    EXPECT_EQ(Form->cmbWeekStarts->currentText(), QStringLiteral("Sunday"));
    EXPECT_EQ(Form->cmbMonthStarts->currentText(), QStringLiteral("23rd"));
    EXPECT_EQ(Form->cmbNotifyTraffic->currentText(), QStringLiteral("Off-peak"));
    EXPECT_TRUE(Form->rbModeProcess->isChecked());
    EXPECT_TRUE(Form->rbGraphType[3]->isChecked());
    EXPECT_EQ(Form->GraphHotKeyEdit->HotKey, scCtrl | 'G');
    // Index 2 of the hour display's colours is IgnoreColor, set to (7, 8, 9) above; index 0
    // belongs to OnPeakColor, as the "peak colour" case of the next test shows.
    EXPECT_EQ(Form->HourDisplay->Colors[2], RGBColor(7, 8, 9));
    Form->btApply->click();
    EXPECT_EQ(Applied, 1);
    EXPECT_EQ(Changed(Before, Stored()), QStringList());
    EXPECT_TRUE(Form) << "Apply leaves the dialog open";
    delete Form;
}

// Each case opens a new form, moves one control and saves. Comparing the whole table before and
// after shows both that the key was written and that no neighbour was touched.
TEST_F(SettingsDialogTest, ChangingOneControlChangesExactlyItsKey)
{
    // These two starting values make the later cases real changes: Sunday stores 7 over the 1, and
    // the text "abc" stores 0 over the 500. Without a difference Changed would report nothing.
    Settings().WeekStartsOn = 1;
    Settings().FixedScaleValue = 500;
    const struct
    {
        const char *Name;
        std::function<void(TfmSettings &)> Change;
        // The format combo writes two keys at once: its item says both whether bytes or bits are
        // shown and which unit is used. For that case Value is checked against DisplayFormat, the
        // first one.
        QStringList Keys;
        QString Value; // of the first key
    } Cases[] = {
        {"usage report click", [](TfmSettings &F) { F.cmbTrayClick->setCurrentIndex(6); }, {"TrayClick"}, "5"},
        {"byte volume", [](TfmSettings &F) { F.cmbVolumeUnit->setCurrentIndex(5); }, {"VolumeUnit"}, "4"},
        {"automatic bytes", [](TfmSettings &F) { F.cmbDisplayFormat->setCurrentIndex(0); },
         {"DisplayFormat", "DisplayUnit"}, "0"},
        {"peak traffic", [](TfmSettings &F) { F.cmbNotifyTraffic->setCurrentIndex(1); }, {"NotifyHours"}, "0"},
        {"sunday", [](TfmSettings &F) { F.cmbWeekStarts->setCurrentIndex(6); }, {"WeekStartsOn"}, "7"},
        {"max rate abc", [](TfmSettings &F) { F.leMaxRate->setText(QStringLiteral("abc")); }, {"FixedScaleValue"}, "0"},
        {"opacity", [](TfmSettings &F) { F.seGraphOpacity->setValue(30); }, {"GraphOpacity"}, "30"},
        {"line step", [](TfmSettings &F) { F.tbLineSize->setValue(4); }, {"GraphLineStep"}, "4"},
        {"shutdown", [](TfmSettings &F) { F.cbNotifyShutdown->setChecked(true); }, {"NotifyActions"}, "4"},
        {"peer sync", [](TfmSettings &F) { F.cbEnablePeerSync->setChecked(true); }, {"EnablePeerSync"}, "1"},
        {"polyline to columns", [](TfmSettings &F) { F.rbGraphType[3]->setChecked(true); }, {"LineType"}, "3"},
        {"hot key", [](TfmSettings &F) { F.UsageHotKeyEdit->HotKey = scCtrl | 'K'; }, {"UsageHotkey"},
         QString::number(scCtrl | 'K')},
        {"peak colour", [](TfmSettings &F) { F.HourDisplay->SetColor(0, RGBColor(0, 0, 255)); }, {"OnPeakColor"},
         QString::number(RGBColor(0, 0, 255))},
        {"font size", [](TfmSettings &F) { F.seFontSize->setValue(37); }, {"FontSize"}, "37"},
    };
    // The cases share one settings object and build on each other, so a new case must pick a value
    // that differs from what the earlier ones left behind.
    for (const auto &C : Cases) {
        const QMap<QString, QString> Before = Stored();
        TfmSettings Form;
        C.Change(Form);
        Form.SaveSettings();
        const QMap<QString, QString> After = Stored();
        // Sorted because Changed returns its names in key order; C.Keys itself keeps its order, as
        // its first entry is the one Value belongs to.
        QStringList Expected = C.Keys;
        Expected.sort();
        EXPECT_EQ(Changed(Before, After), Expected) << C.Name;
        EXPECT_EQ(After.value(C.Keys.first()), C.Value) << C.Name;
        Form.setAttribute(Qt::WA_DeleteOnClose, false);
    }
}

// The font size field is a spin edit from 0 to 100 that shows the stored
// value (0, the default, included) and stores what it shows.
TEST_F(SettingsDialogTest, FontSizeIsASpinEditFromZeroToHundred)
{
    const struct
    {
        // Stored goes into the settings, Shown is what the field makes of it, Entered is set in
        // the field and Saved is what comes back. For {250, 100, -1, 0} the field shows 250 as
        // 100, then takes -1 as 0.
        int Stored, Shown, Entered, Saved;
    } Cases[] = {
        {0, 0, 0, 0},
        {0, 0, 12, 12},
        {14, 14, 0, 0},
        {100, 100, 101, 100},
        {250, 100, -1, 0},
    };
    for (const auto &C : Cases) {
        Settings().FontSize = C.Stored;
        TfmSettings Form;
        // The form lives on the stack, so Qt must not delete it when it closes; the tests below
        // that do the same have the same reason.
        Form.setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_EQ(Form.seFontSize->minimum(), 0);
        EXPECT_EQ(Form.seFontSize->maximum(), 100);
        EXPECT_EQ(Form.seFontSize->value(), C.Shown) << C.Stored;
        // The text is checked besides the value because a spin box can show a special text at its
        // minimum; here 0 has to read "0".
        EXPECT_EQ(Form.seFontSize->text(), QString::number(C.Shown)) << C.Stored;
        Form.seFontSize->setValue(C.Entered);
        Form.SaveSettings();
        EXPECT_EQ(Settings().FontSize, C.Saved) << C.Stored << " " << C.Entered;
    }
}

// Follows bad input along two paths: the spin boxes refuse or correct it in the control, while
// "Max rate" is a plain text field whose content is judged when it is saved.
TEST_F(SettingsDialogTest, ValuesOutOfRangeAreRefusedOrCorrected)
{
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    // The Reports page holds the scheduled reports' list.
    ASSERT_NE(Form.frReports, nullptr);
    EXPECT_EQ(Form.frReports->parentWidget(), Form.tsReports);
    EXPECT_NE(Form.frReports->stAutoReports, nullptr);
    Form.show();
    // A digit that would leave the range is refused as it is typed...
    auto *FontEdit = Form.seFontSize->findChild<QLineEdit *>();
    // With the old text selected the first digit replaces it. The field then holds "5" and "50",
    // and the last 0 is refused because 500 is above 100.
    FontEdit->selectAll();
    QTest::keyClicks(FontEdit, QStringLiteral("500"));
    // Makes the spin box take its text as its value now, without waiting for the focus to leave
    // the field.
    Form.seFontSize->interpretText();
    EXPECT_EQ(Form.seFontSize->value(), 50);
    // ...and a value below the range is brought into it.
    Form.seGraphOpacity->findChild<QLineEdit *>()->setText(QStringLiteral("5"));
    Form.seGraphOpacity->interpretText();
    EXPECT_EQ(Form.seGraphOpacity->value(), 10);
    // "Size" takes 0 to 100.
    EXPECT_EQ(Form.seNotifyValue->minimum(), 0);
    EXPECT_EQ(Form.seNotifyValue->maximum(), 100);
    // "Max rate" keeps what was typed; a text that is no integer of the key
    // stores 0.
    Form.leMaxRate->setText(QStringLiteral("99999999999"));
    // Setting the text from code does not send this signal, so it is sent by hand to run whatever
    // the dialog does when the user leaves the field.
    emit Form.leMaxRate->editingFinished();
    EXPECT_EQ(Form.leMaxRate->text(), QStringLiteral("99999999999"));
    Form.SaveSettings();
    EXPECT_EQ(Settings().FontSize, 50);
    EXPECT_EQ(Settings().GraphOpacity, 10);
    // 99999999999 does not fit into 32 unsigned bits, so it is stored as 0 and not cut to the
    // largest value.
    EXPECT_EQ(Settings().FixedScaleValue, 0u);
    // The largest unsigned 32-bit number, one step inside the limit, is kept exactly.
    Form.leMaxRate->setText(QStringLiteral("4294967295"));
    Form.SaveSettings();
    EXPECT_EQ(Settings().FixedScaleValue, 4294967295u);
}

// The text edits take as much as the settings keep, and no more: what the
// user enters is never reset at the next start for its length, nor cut
// shorter than it may be.
TEST_F(SettingsDialogTest, TextEditsTakeAsMuchAsTheSettingsKeep)
{
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    const struct
    {
        QLineEdit *Edit;
        const char *Key;
    } Cases[] = {
        {Form.edNotifyMessage, "NotifyMessage"},
        {Form.feNotifyExecFile->Edit, "NotifyExecFile"},
        {Form.feBackImage->Edit, "BackImageFileName"},
    };
    // The edit cuts the 20000 characters at its own limit. Its length must then equal TextBound of
    // the key, so a limit that is too low fails just as one that is too high.
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Key);
        C.Edit->setText(QString(20000, QLatin1Char('m')));
        EXPECT_EQ(C.Edit->text().size(), TSettings::TextBound(QLatin1String(C.Key)));
    }
    Form.SaveSettings();
    Settings().Save();
    // A second settings object reads the table back as the next program start would. It must
    // accept the longest message without listing the key among those it reset.
    TSettings Loaded;
    Loaded.Load();
    EXPECT_FALSE(Loaded.ResetKeys.contains(QStringLiteral("NotifyMessage")));
    EXPECT_EQ(Loaded.NotifyMessage, Form.edNotifyMessage->text());
}

// Settings that match no item leave the combo boxes on their first item, and saving then replaces
// the unknown value by that of the item shown.
TEST_F(SettingsDialogTest, ListsAndLoadingEdgeCases)
{
    Settings().FontName = QStringLiteral("No Such Font 12345");
    Settings().ColorScheme = QStringLiteral("no such scheme");
    Settings().TrayHover = 99; // outside the items: the selection stays
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_EQ(Form.cmbFontName->currentText(), QStringLiteral("default"));
    EXPECT_EQ(Form.cmbColorScheme->currentIndex(), 0);
    EXPECT_EQ(Form.cmbTrayHover->currentIndex(), 0);
    const QStringList Formats = {"Automatic (bytes)", "KB/s", "MB/s", "GB/s", "Automatic (bits)", "Kbit/s", "Mbit/s",
                                 "Gbit/s"};
    for (int I = 0; I < 8; ++I)
        EXPECT_EQ(Form.cmbDisplayFormat->itemText(I), Formats[I]);
    // Covers the endings that are easy to get wrong: 11, 12 and 13 take "th", although 1, 2 and 3
    // as well as 21, 22, 23 and 31 follow their last digit.
    const QStringList Days = {"1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", "22nd", "23rd", "31st"};
    for (const QString &D : Days)
        EXPECT_GE(Form.cmbMonthStarts->findText(D), 0) << D.toStdString();
    EXPECT_EQ(Form.cmbGraphIconKind->count(), 6);
    // No control was touched, yet the three odd values are gone: the missing font became
    // "default", the unknown scheme the first in the list, and TrayHover went from 99 to 0.
    Form.SaveSettings();
    EXPECT_EQ(Settings().FontName, QStringLiteral("default"));
    EXPECT_EQ(Settings().ColorScheme, ColorSchemeNames().first());
    EXPECT_EQ(Settings().TrayHover, 0);
}

// The lists the dialog fills in code have every item, in the program's
// language, from the moment the dialog first opens.
TEST_F(SettingsDialogTest, ListsFilledInCodeAreWholeAndTranslatedAtTheFirstOpening)
{
    // Reads the items as the user would see them, so count, order and wording are compared in one
    // step.
    const auto Items = [](QComboBox *Combo) {
        QStringList Texts;
        for (int I = 0; I < Combo->count(); ++I)
            Texts << Combo->itemText(I);
        return Texts;
    };
    const struct
    {
        const char *Language;
        QStringList Formats, Kinds;
    } Cases[] = {
        {"English",
         {"Automatic (bytes)", "KB/s", "MB/s", "GB/s", "Automatic (bits)", "Kbit/s", "Mbit/s", "Gbit/s"},
         {"Colourful icon", "Dark icon", "Light icon", "Histogram", "Thick bars", "Thin bars"}},
        {"German",
         {"Automatisch (Bytes)", "KB/s", "MB/s", "GB/s", "Automatisch (Bits)", "Kbit/s", "Mbit/s", "Gbit/s"},
         {"Farbiges Symbol", "Dunkles Symbol", "Helles Symbol", "Histogramm", "Dicke Balken", "Dünne Balken"}},
        {"French",
         {"Automatique (octets)", "Ko/s", "Mo/s", "Go/s", "Automatique (bits)", "Kbit/s", "Mbit/s", "Gbit/s"},
         {"Icône colorée", "Icône sombre", "Icône claire", "Histogramme", "Barres épaisses", "Barres fines"}},
        {"Swedish",
         {"Automatiskt (byte)", "kB/s", "MB/s", "GB/s", "Automatiskt (bitar)", "kbit/s", "Mbit/s", "Gbit/s"},
         {"Färgglad ikon", "Mörk ikon", "Ljus ikon", "Histogram", "Tjocka staplar", "Tunna staplar"}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Language);
        // The language is set before the form is built, because the lists are filled from code and
        // have to come out translated without any later switch.
        Lang().SetLanguage(QString::fromUtf8(C.Language));
        TfmSettings Form;
        Form.setAttribute(Qt::WA_DeleteOnClose, false);
        Form.show();
        EXPECT_EQ(Items(Form.cmbDisplayFormat), C.Formats);
        EXPECT_EQ(Items(Form.cmbGraphIconKind), C.Kinds);
        for (int I = 0; I < Form.cmbGraphIconKind->count(); ++I)
            EXPECT_FALSE(Form.cmbGraphIconKind->itemIcon(I).isNull()) << I;
    }
    // The language is global; tests that follow compare English captions.
    Lang().SetLanguage(QStringLiteral("English"));
}

TEST_F(SettingsDialogTest, ControlStatesFollowTheirSwitches)
{
    // Answers in place of the email settings window, so no modal window can stop the test.
    TfmSettings::OnEmailSettings = [](QWidget *, QString &) { return false; };
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    // The email box is ticked while notifications are off, which shows that the main switch wins:
    // the button needs both switches on.
    Form.cbEnableNotifications->setChecked(false);
    Form.cbNotifyEmail->setChecked(true);
    EXPECT_FALSE(Form.btNotifyEmail->isEnabled());
    EXPECT_FALSE(Form.edNotifyMessage->isEnabled());
    Form.cbEnableNotifications->setChecked(true);
    EXPECT_TRUE(Form.btNotifyEmail->isEnabled());
    EXPECT_TRUE(Form.edNotifyMessage->isEnabled());
    // Notifications are on here, but the shutdown list also waits for its own check box.
    EXPECT_FALSE(Form.cmbNotifyShutdown->isEnabled());
    Form.cbNotifyShutdown->setChecked(true);
    EXPECT_TRUE(Form.cmbNotifyShutdown->isEnabled());

    Form.cbFixedScale->setChecked(false);
    EXPECT_FALSE(Form.leMaxRate->isEnabled());
    Form.cbFixedScale->setChecked(true);
    EXPECT_TRUE(Form.leMaxRate->isEnabled());

    // The list of adapters and the action that manages them belong to adapter mode, so process
    // mode turns both off.
    Form.rbModeProcess->setChecked(true);
    EXPECT_FALSE(Form.lbMonIfs->isEnabled());
    EXPECT_FALSE(Form.acManageAdapters->isEnabled());
    Form.rbModeAdapter->setChecked(true);
    EXPECT_TRUE(Form.lbMonIfs->isEnabled());
}

TEST_F(SettingsDialogTest, TheEmailButtonStoresTheAddressItReturns)
{
    // The address goes in and out through the reference: the hook receives the stored one, empty
    // here, and true tells the dialog to keep what was written into it.
    TfmSettings::OnEmailSettings = [](QWidget *, QString &Address) {
        EXPECT_EQ(Address, QString());
        Address = QStringLiteral("me@example.org");
        return true;
    };
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    Form.cbEnableNotifications->setChecked(true);
    Form.cbNotifyEmail->setChecked(true);
    Form.btNotifyEmail->click();
    // Stored as soon as the button returns, with no Apply or OK in between.
    EXPECT_EQ(Settings().SmtpAddr, QStringLiteral("me@example.org"));
    EXPECT_EQ(Form.cbNotifyEmail->text(), QStringLiteral("Send email \u2192 me@example.org"));
}

TEST_F(SettingsDialogTest, DarkModeRestartNoticeShowsOnceAndTheChangeIsStored)
{
    const bool Dark = Settings().DarkMode;
    const TColor Back = Settings().BackColor;
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    Form.cbDarkMode->setChecked(!Dark);
    QString Notice;
    // Must be set up before the click, because the click does not return until the message box has
    // been closed.
    WhenModal<QMessageBox>([&Notice](QMessageBox *Box) {
        Notice = Box->text();
        Box->accept();
    });
    Form.btApply->click();
    EXPECT_EQ(Notice, QStringLiteral("Please restart the app for changes to take effect"));
    EXPECT_EQ(Settings().DarkMode, !Dark);
    // The graph colours change only when the user changes them: not now,
    // and not at the next start.
    EXPECT_EQ(Settings().BackColor, Back);
    // A fresh object loaded from the table plays the next start, where a colour change put off
    // until then would appear.
    TSettings Next;
    Next.Load();
    EXPECT_EQ(Next.BackColor, Back);
    // No key whose name starts with "Pending" may be left, so nothing waits in the table for the
    // next start.
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME LIKE 'Pending%'")),
              QStringLiteral("0"));
    Form.btApply->click(); // no box this time (WhenModal would fail the test on a second)
    EXPECT_EQ(Applied, 2);
}

// The button row from left to right: Help, Password..., Apply, OK, Cancel;
// none of the added buttons narrower or lower than OK.
TEST_F(SettingsDialogTest, TheButtonRowIsHelpPasswordApplyOKCancel)
{
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    Form.btHelp->setVisible(true); // shown where the manual is installed
    Form.show();
    // Positions and sizes are those of the layout only once the window has really been shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    const std::vector<QPushButton *> Row = {Form.btHelp, Form.btPassword, Form.btApply, Form.fmModalControls->btOK,
                                            Form.fmModalControls->btCancel};
    QStringList Captions;
    for (QPushButton *B : Row)
        Captions << B->text();
    EXPECT_EQ(Captions, (QStringList{"Help", "Password...", "Apply", "OK", "Cancel"}));
    for (size_t I = 1; I < Row.size(); ++I) {
        // OK and Cancel sit in a frame of their own, so each button's corner is converted to the
        // form's coordinates before two of them are compared.
        const QRect Left(Row[I - 1]->mapTo(&Form, QPoint(0, 0)), Row[I - 1]->size());
        const QRect Right(Row[I]->mapTo(&Form, QPoint(0, 0)), Row[I]->size());
        // QRect::right is the last column inside the rectangle: a button at 10 with a width of 80
        // ends at 89, and its neighbour may start at 90.
        EXPECT_LE(Left.right(), Right.left()) << Captions[int(I) - 1].toStdString();
        EXPECT_EQ(Left.top(), Right.top()) << Captions[int(I) - 1].toStdString();
    }
    for (QPushButton *B : {Form.btHelp, Form.btPassword, Form.btApply}) {
        EXPECT_GE(B->width(), Form.fmModalControls->btOK->width()) << B->text().toStdString();
        EXPECT_GE(B->height(), Form.fmModalControls->btOK->height()) << B->text().toStdString();
    }
}

TEST_F(SettingsDialogTest, DoubleClicksAndCtrlOOpenTheHiddenSettings)
{
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    Form.show();
    int Opened = 0;
    // Each call prepares for one opening, so it is repeated before each action. Closing the window
    // inside the handler lets the blocked click or trigger return.
    auto Expect = [&Opened] {
        WhenModal<TfmHiddenSettings>([&Opened](TfmHiddenSettings *H) {
            ++Opened;
            H->close();
        });
    };
    Expect();
    QTest::mouseDClick(Form.fmModalControls, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    Expect();
    QTest::mouseDClick(&Form, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    Expect();
    Form.acHiddenSettings->trigger();
    EXPECT_EQ(Opened, 3);
    EXPECT_EQ(Form.acHiddenSettings->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
}

TEST_F(SettingsDialogTest, ThePreviewFollowsTheColourAndLineControlsAlone)
{
    // Gradient and image would cover the plain background, and the pixel counts below depend on
    // one flat colour.
    Settings().EnableGradient = false;
    Settings().EnableBackImage = false;
    Settings().BackColor = RGBColor(255, 255, 255);
    const TColor LiveBack = Settings().BackColor;
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    // The preview needs its page in front and a laid-out size before its picture can be taken.
    Form.resize(850, 640);
    Form.pcMain->setCurrentWidget(Form.tsGraphColours);
    Form.show();
    QCoreApplication::processEvents();
    // Counts the pixels of exactly one colour in the drawn preview. The format without alpha makes
    // the comparison depend on red, green and blue alone.
    auto Count = [&Form](QColor Colour) {
        const QImage Image = Form.Preview->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int N = 0;
        for (int Y = 0; Y < Image.height(); ++Y)
            for (int X = 0; X < Image.width(); ++X)
                N += Image.pixelColor(X, Y) == Colour;
        return N;
    };
    const QColor Orange(250, 120, 10);
    EXPECT_EQ(Count(Orange), 0);
    auto Saved = TColorButton::PickColor;
    // Takes the place of the colour picker and chooses orange at once. The hook is static, so the
    // saved one goes back right after the click.
    TColorButton::PickColor = [](QWidget *, TColor &C) {
        C = RGBColor(250, 120, 10);
        return true;
    };
    Form.cbColorBack->click();
    TColorButton::PickColor = Saved;
    // A quarter is enough, since the graph is drawn over part of the background. A preview of 400
    // by 200 would need more than 20000 orange pixels.
    EXPECT_GT(Count(Orange), Form.Preview->width() * Form.Preview->height() / 4) << "the background is orange";
    EXPECT_EQ(Settings().BackColor, LiveBack) << "the settings are untouched until OK or Apply";

    const QImage Before = Form.Preview->grab().toImage();
    // Picks a type other than the one now checked; checking the same button again would change
    // nothing and leave the picture as it was.
    Form.rbGraphType[Form.rbGraphType[0]->isChecked() ? 1 : 0]->setChecked(true);
    EXPECT_NE(Form.Preview->grab().toImage(), Before) << "another line type draws another picture";
}

TEST_F(SettingsDialogTest, OkSavesHoursAndKeysThenClosesAndFreesTheForm)
{
    // With each hour at 'P', an 'N' found later can come only from this form.
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    QPointer<TfmSettings> Form = new TfmSettings;
    Form->show();
    // The display counts days from 0 and the table from 1, while the hour is the same in both: day
    // 0, hour 9 becomes WEEK_DAY 1, HOUR_DAY 9, and status 1 is stored as 'N'.
    Form->HourDisplay->SetStatus(0, 9, 1);
    // Set by hand, so the test does not rely on SetStatus marking the hours as changed.
    Form->HourDisplay->Modified = true;
    Form->cbEnablePeerSync->setChecked(true);
    Form->fmModalControls->btOK->click();
    // A form that deletes itself on closing does so through a posted event. Until that event is
    // delivered the QPointer would still point to it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(Form);
    EXPECT_EQ(Applied, 1);
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = 1 AND HOUR_DAY = 9")),
              QStringLiteral("N"));
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'EnablePeerSync'")),
              QStringLiteral("1"));
}

TEST_F(SettingsDialogTest, StartAutomaticallyActsAtOnce)
{
    TfmSettings Form;
    Form.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_FALSE(Form.cbAutoStart->isChecked());
    // The entry lands below the temporary XDG_CONFIG_HOME from SetUp, so the user's own autostart
    // folder is left alone.
    const QString Entry = ConfigDir.path() + QStringLiteral("/autostart/flowtally.desktop");
    Form.cbAutoStart->setChecked(true);
    EXPECT_TRUE(QFile::exists(Entry));
    // The check box wrote the file when it was ticked, outside the usual save, so leaving the
    // dialog by Cancel has nothing to take back.
    Form.reject();
    EXPECT_TRUE(QFile::exists(Entry)) << "Cancel does not undo it";
    Form.cbAutoStart->setChecked(false);
    EXPECT_FALSE(QFile::exists(Entry));
}
