// The settings dialog: every control to its key and back.
#include "tools/GUI.Settings.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Graph.h"
#include "display/HotKey.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "tools/Core.AutoStart.h"
#include "tools/GUI.HourDisplay.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <limits>

namespace flowtally {

namespace {

// Item of the combo box for each value of VolumeUnit, TrayClick and
// NotifyHours.
const int kVolumeUnitItems[] = {0, 2, 3, 4, 5, 1};
// The position is the stored value, the entry its item: values 5 to 9 stand at items 6 to 10, and
// value 10 at item 5. No item may occur twice, or StoreMapped could not find the way back.
const int kTrayClickItems[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 5};
// Value 0 is item 1, value 1 is item 2 and value 2 is item 0.
const int kNotifyHoursItems[] = {1, 2, 0};

// Loading: a value outside the items leaves the selection as it was.
void SelectItem(QComboBox *Combo, int Item)
{
    // Tested against the items really present, so the -1 that ItemOfValue returns for an unknown
    // value ends here too.
    if (Item >= 0 && Item < Combo->count())
        Combo->setCurrentIndex(Item);
}

// Storing: no selection leaves the key unchanged.
template <class T>
void StoreItem(const QComboBox *Combo, T &Key)
{
    if (Combo->currentIndex() >= 0)
        Key = T(Combo->currentIndex());
}

// The reverse of ItemOfValue: searches the table for the selected item and stores its position.
// With kTrayClickItems, item 5 is found at position 10, so the key becomes 10. Without a
// selection, or with an item missing from the table, the key keeps its value.
template <class T>
void StoreMapped(const QComboBox *Combo, const int *Items, int Count, T &Key)
{
    const int Item = Combo->currentIndex();
    for (int Value = 0; Value < Count; ++Value)
        if (Items[Value] == Item && Item >= 0) {
            Key = T(Value);
            return;
        }
}

int CheckedIndex(QRadioButton *const *Buttons, int Count)
{
    for (int I = 0; I < Count; ++I)
        if (Buttons[I]->isChecked())
            return I;
    // No button is checked; StoreGraphSettings then leaves the key alone.
    return -1;
}

// An index outside the buttons changes nothing, so an unknown stored value leaves the present
// choice.
void CheckIndex(QRadioButton *const *Buttons, int Count, int Index)
{
    if (Index >= 0 && Index < Count)
        Buttons[Index]->setChecked(true);
}

// The NotifyActions bits of the action check boxes.
enum : quint8 { naMessage = 1, naExecFile = 2, naShutdown = 4, naGraph = 8, naEmail = 16, naPlaySound = 32 };

} // namespace

// Turns a stored value into its combo box item. A value beyond the table gives -1, which
// SelectItem ignores: with six volume units, 6 selects nothing new.
int TfmSettings::ItemOfValue(const int *Items, int Count, int Value)
{
    return Value >= 0 && Value < Count ? Items[Value] : -1;
}

// Fills the dialog from the settings. The preview waits for Loaded, set once the graph controls
// are filled; the enabled states come after the notification boxes, because they depend on them.
void TfmSettings::LoadControls()
{
    TSettings &S = Settings();
    // Main.
    cbAutoCheck->setChecked(S.EnableUpdateAutoCheck);
    cbDarkMode->setChecked(S.DarkMode);
    SelectItem(cmbVolumeUnit, ItemOfValue(kVolumeUnitItems, 6, S.VolumeUnit));
    if (S.DisplayUnit <= 1 && S.DisplayFormat <= 3)
        SelectItem(cmbDisplayFormat, S.DisplayUnit * 4 + S.DisplayFormat);
    // The count must match the table's length, since a pointer does not carry it; the same goes
    // for the other mapped boxes.
    SelectItem(cmbTrayClick, ItemOfValue(kTrayClickItems, 11, S.TrayClick));
    SelectItem(cmbTrayHover, S.TrayHover);
    GraphHotKeyEdit->HotKey = S.GraphHotkey;
    UsageHotKeyEdit->HotKey = S.UsageHotkey;
    // HotKey is assigned as a plain field, so the edits are told to repaint here.
    GraphHotKeyEdit->update();
    UsageHotKeyEdit->update();
    // Mode.
    if (S.TrackMode == 0)
        rbModeAdapter->setChecked(true);
    else if (S.TrackMode == 1)
        rbModeProcess->setChecked(true);
    // Set directly as well, because the toggled signal stays silent when the radio button already
    // had the right state.
    lbMonIfs->setEnabled(rbModeAdapter->isChecked());
    // Graph.
    cbAlwaysOnTop->setChecked(S.AlwaysOnTop);
    cbGraphTitleBar->setChecked(S.GraphTitleBar);
    cbEnableOpacity->setChecked(S.EnableOpacity);
    seGraphOpacity->setValue(S.GraphOpacity);
    cbDisplayAnibars->setChecked(S.DisplayAnibars);
    CheckIndex(rbOrder, 2, S.DisplayOrder);
    CheckIndex(rbGraphType, 4, S.LineType);
    SelectItem(cmbGraphIconKind, S.GraphIconKind);
    cbLeftToRight->setChecked(S.LeftToRight);
    cbLogScale->setChecked(S.LogScale);
    cbMinuteTicks->setChecked(S.MinuteTicks);
    cbFixedScale->setChecked(S.FixedScale);
    leMaxRate->setText(QString::number(S.FixedScaleValue));
    SelectItem(cmbFixedRateUnit, S.FixedScaleUnit);
    const int Font = cmbFontName->findText(S.FontName, Qt::MatchExactly);
    // A stored font that is not in the list shows as the first item.
    cmbFontName->setCurrentIndex(Font >= 0 ? Font : 0);
    seFontSize->setValue(S.FontSize);
    // Hour colours, week and month, peer sync.
    HourDisplay->SetColor(0, S.OnPeakColor);
    HourDisplay->SetColor(1, S.OffPeakColor);
    HourDisplay->SetColor(2, S.IgnoreColor);
    // The key counts from 1 and the box from 0, so 1 selects item 0. A stored 0 gives -1 and
    // leaves the selection; SaveSettings adds the 1 again.
    SelectItem(cmbWeekStarts, S.WeekStartsOn - 1);
    SelectItem(cmbMonthStarts, S.MonthStartsOn - 1);
    cbEnablePeerSync->setChecked(S.EnablePeerSync);
    // Colour scheme and colours: item 0 first, then the first whose name
    // matches ignoring the case of A-Z.
    {
        // Selecting the scheme must not run cmbColorSchemeChange: the colours have keys of their
        // own, loaded below, and may differ from the scheme's.
        const QSignalBlocker Block(cmbColorScheme);
        if (cmbColorScheme->count() > 0)
            cmbColorScheme->setCurrentIndex(0);
        for (int I = 0; I < cmbColorScheme->count(); ++I) {
            if (cmbColorScheme->itemText(I).compare(S.ColorScheme, Qt::CaseInsensitive) == 0) {
                cmbColorScheme->setCurrentIndex(I);
                break;
            }
        }
    }
    cbColorBack->SetColor(S.BackColor);
    cbColorRecv->SetColor(S.RecvColor);
    cbColorSend->SetColor(S.SendColor);
    cbColorText->SetColor(S.TextColor);
    cbTransparent->setChecked(S.Transparent);
    cbEnableGradient->setChecked(S.EnableGradient);
    cbColorGrad->SetColor(S.GradientColor);
    cbEnableBackImage->setChecked(S.EnableBackImage);
    feBackImage->SetFileName(S.BackImageFileName);
    tbLineSize->setValue(S.GraphLineStep);
    // 7.
    Loaded = true;
    // The first drawing of the loaded values; earlier calls returned at once while Loaded was
    // false.
    UpdatePreview();
    // 8.
    LoadNotifications();
    // 9.
    UpdateControlStates();
    // 10.
    {
        // The state comes from AutoStart() itself, not from the settings. Without the blocker,
        // showing it would call SetEnabled and write it back.
        const QSignalBlocker Block(cbAutoStart);
        cbAutoStart->setChecked(AutoStart().Enabled());
    }
    cbTransparent->setText(Lang().Translate(QStringLiteral("Transparent background in the taskbar")));
    const bool HotKeys = THotKeyGrabber::IsSupported();
    // Where hot keys cannot be grabbed, the labels are greyed along with the edits. The casts give
    // the list a single element type.
    for (QWidget *W : {static_cast<QWidget *>(GraphHotKeyEdit), static_cast<QWidget *>(UsageHotKeyEdit),
                       static_cast<QWidget *>(lbGraphHotKey), static_cast<QWidget *>(lbUsageHotKey)})
        W->setEnabled(HotKeys);
}

// Shows the stored notification settings. Boxes that depend on others are not handled here;
// LoadControls calls UpdateControlStates right afterwards.
void TfmSettings::LoadNotifications()
{
    const TSettings &S = Settings();
    cbEnableNotifications->setChecked(S.NotificationEnabled);
    SelectItem(cmbNotifyCondition, S.NotifyCondition);
    SelectItem(cmbNotifyComparison, S.NotifyComparison);
    // Limited before the conversion to int: a stored 3000000000 would otherwise become negative
    // and end at the spin box's minimum instead of its maximum.
    seNotifyValue->setValue(int(std::min<quint32>(S.NotifySizeValue, quint32(seNotifyValue->maximum()))));
    SelectItem(cmbNotifyUnit, S.NotifySizeUnit);
    seNotifyTimeValue->setValue(int(std::min<quint32>(S.NotifyTimeValue, quint32(seNotifyTimeValue->maximum()))));
    SelectItem(cmbNotifyTimeUnit, S.NotifyTimeUnit);
    SelectItem(cmbNotifyTraffic, ItemOfValue(kNotifyHoursItems, 3, S.NotifyHours));
    // Each action is one bit: 17 is 16 + 1 and ticks the email and message boxes.
    cbNotifyMessage->setChecked(S.NotifyActions & naMessage);
    edNotifyMessage->setText(S.NotifyMessage);
    cbNotifyPlaySound->setChecked(S.NotifyActions & naPlaySound);
    cbNotifyExecFile->setChecked(S.NotifyActions & naExecFile);
    feNotifyExecFile->SetFileName(S.NotifyExecFile);
    cbNotifyEmail->setChecked(S.NotifyActions & naEmail);
    cbNotifyGraph->setChecked(S.NotifyActions & naGraph);
    cbNotifyShutdown->setChecked(S.NotifyActions & naShutdown);
    SelectItem(cmbNotifyShutdown, S.NotifyShutdown);
}

// Serves both UpdatePreview, with a scratch copy, and SaveSettings, with the live settings. It
// must therefore write to Target alone, or merely looking at the preview would change the program.
// Where a box has no selection, most keys keep the value Target already had.
void TfmSettings::StoreGraphSettings(TSettings &Target)
{
    if (cmbDisplayFormat->currentIndex() >= 0) {
        // Undoes the sum in LoadControls, which places four formats after each unit: item 6 is
        // unit 1 (6 / 4) and format 2 (6 % 4).
        Target.DisplayUnit = quint8(cmbDisplayFormat->currentIndex() / 4);
        Target.DisplayFormat = quint8(cmbDisplayFormat->currentIndex() % 4);
    }
    if (const int Order = CheckedIndex(rbOrder, 2); Order >= 0)
        Target.DisplayOrder = quint8(Order);
    if (const int Type = CheckedIndex(rbGraphType, 4); Type >= 0)
        Target.LineType = quint8(Type);
    Target.LeftToRight = cbLeftToRight->isChecked();
    Target.LogScale = cbLogScale->isChecked();
    Target.MinuteTicks = cbMinuteTicks->isChecked();
    Target.FixedScale = cbFixedScale->isChecked();
    bool Ok = false;
    const qulonglong Max = leMaxRate->text().trimmed().toULongLong(&Ok);
    // An empty text, one that is no number, or a value above 4294967295 is stored as 0 instead of
    // being cut to 32 bits.
    Target.FixedScaleValue = Ok && Max <= std::numeric_limits<quint32>::max() ? quint32(Max) : 0;
    StoreItem(cmbFixedRateUnit, Target.FixedScaleUnit);
    Target.FontName = cmbFontName->currentIndex() >= 0 ? cmbFontName->currentText() : QStringLiteral("default");
    Target.FontSize = seFontSize->value();
    if (cmbColorScheme->currentIndex() >= 0)
        Target.ColorScheme = cmbColorScheme->currentText();
    Target.BackColor = cbColorBack->Color();
    Target.RecvColor = cbColorRecv->Color();
    Target.SendColor = cbColorSend->Color();
    Target.TextColor = cbColorText->Color();
    Target.EnableGradient = cbEnableGradient->isChecked();
    Target.GradientColor = cbColorGrad->Color();
    Target.Transparent = cbTransparent->isChecked();
    Target.EnableBackImage = cbEnableBackImage->isChecked();
    Target.BackImageFileName = feBackImage->FileName();
    // Keeps the key within 1 to 10 whatever range the slider has.
    Target.GraphLineStep = std::clamp(tbLineSize->value(), 1, 10);
}

// Moves every control into the live settings in memory; ApplyAll saves them afterwards. The hour
// grid comes first because it can fail, and the open graphs come last because they need the
// finished values.
void TfmSettings::SaveSettings()
{
    TSettings &S = Settings();
    // 1: a failed save of the grid stops here, before any key changes.
    HourDisplay->SaveHours();
    // 2: the windows take the new scheme at the next start, not now.
    const bool DarkSwitched = cbDarkMode->isChecked() != S.DarkMode;
    // The restart message appears only when the box differs from the key, so applying twice shows
    // it once.
    if (DarkSwitched) {
        ShowInfo(Lang().Translate(QStringLiteral("Please restart the app for changes to take effect")));
        S.DarkMode = cbDarkMode->isChecked();
    }
    // 3: Main.
    S.EnableUpdateAutoCheck = cbAutoCheck->isChecked();
    StoreMapped(cmbVolumeUnit, kVolumeUnitItems, 6, S.VolumeUnit);
    StoreMapped(cmbTrayClick, kTrayClickItems, 11, S.TrayClick);
    StoreItem(cmbTrayHover, S.TrayHover);
    // 4: mode and adapters.
    if (rbModeAdapter->isChecked() || rbModeProcess->isChecked()) {
        // Reached only with one of the two modes checked; otherwise the mode and the adapters stay
        // as they were.
        S.TrackMode = rbModeAdapter->isChecked() ? 0 : 1;
        TAdapterListEx &List = Adapters();
        for (const auto &Owned : List) {
            TAdapterItemEx *Item = Owned.get();
            bool Listed = false;
            // Compares addresses only and stops at the first match, so the adapter behind a row is
            // not read.
            for (int I = 0; I < lbMonIfs->count() && !Listed; ++I)
                Listed = lbMonIfs->item(I)->data(Qt::UserRole).value<void *>() == Item;
            // Adapter mode enables exactly the listed adapters. FillAdapterList never lists
            // akApplications, so that entry goes off; process mode does the opposite and leaves
            // only that entry on.
            Item->SetEnabled(S.TrackMode == 0 ? Listed : Item->Kind == akApplications);
        }
        List.Save();
    }
    // 5.
    S.OnPeakColor = HourDisplay->Colors[0];
    // The positions match the SetColor calls in LoadControls: 0 on-peak, 1 off-peak, 2 ignored.
    S.OffPeakColor = HourDisplay->Colors[1];
    S.IgnoreColor = HourDisplay->Colors[2];
    if (cmbWeekStarts->currentIndex() >= 0)
        S.WeekStartsOn = cmbWeekStarts->currentIndex() + 1;
    if (cmbMonthStarts->currentIndex() >= 0)
        S.MonthStartsOn = cmbMonthStarts->currentIndex() + 1;
    S.EnablePeerSync = cbEnablePeerSync->isChecked();
    // 6.
    StoreGraphSettings(S);
    // 7: hot keys, the rest of the Graph page, notifications.
    S.GraphHotkey = GraphHotKeyEdit->HotKey;
    S.UsageHotkey = UsageHotKeyEdit->HotKey;
    S.AlwaysOnTop = cbAlwaysOnTop->isChecked();
    S.GraphTitleBar = cbGraphTitleBar->isChecked();
    S.EnableOpacity = cbEnableOpacity->isChecked();
    S.GraphOpacity = seGraphOpacity->value();
    S.DisplayAnibars = cbDisplayAnibars->isChecked();
    StoreItem(cmbGraphIconKind, S.GraphIconKind);
    S.NotificationEnabled = cbEnableNotifications->isChecked();
    StoreItem(cmbNotifyCondition, S.NotifyCondition);
    StoreItem(cmbNotifyComparison, S.NotifyComparison);
    S.NotifySizeValue = quint32(seNotifyValue->value());
    StoreItem(cmbNotifyUnit, S.NotifySizeUnit);
    S.NotifyTimeValue = quint32(seNotifyTimeValue->value());
    StoreItem(cmbNotifyTimeUnit, S.NotifyTimeUnit);
    StoreMapped(cmbNotifyTraffic, kNotifyHoursItems, 3, S.NotifyHours);
    // Built up from zero, so clearing a box clears its bit: message and shutdown give 1 + 4 = 5. A
    // bit without a box does not survive a save.
    quint8 Actions = 0;
    if (cbNotifyMessage->isChecked())
        Actions |= naMessage;
    if (cbNotifyPlaySound->isChecked())
        Actions |= naPlaySound;
    if (cbNotifyExecFile->isChecked())
        Actions |= naExecFile;
    if (cbNotifyEmail->isChecked())
        Actions |= naEmail;
    if (cbNotifyGraph->isChecked())
        Actions |= naGraph;
    if (cbNotifyShutdown->isChecked())
        Actions |= naShutdown;
    S.NotifyActions = Actions;
    S.NotifyMessage = edNotifyMessage->text();
    S.NotifyExecFile = feNotifyExecFile->FileName();
    StoreItem(cmbNotifyShutdown, S.NotifyShutdown);
    // 8: the open graph windows.
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *Graph = qobject_cast<TfmGraph *>(W))
            Graph->ApplySettings();
}

} // namespace flowtally
