// The settings dialog: buttons, sub-dialogs, the preview and the control
// states.
#include "tools/GUI.Settings.h"

#include "engine/General.Addresses.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "tools/Core.AutoStart.h"
#include "tools/GUI.HiddenSettings.h"
#include "tools/GUI.NetSelection.h"
#include "display/GUI.PassPrompt.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

#include <limits>

namespace flowtally {

void TfmSettings::ConnectHandlers()
{
    // Wraps an action so that its errors end in RunGuarded. The action is copied into the wrapper,
    // which has to live on after this method returns.
    auto Guard = [](auto Action) { return [Action] { RunGuarded(Action); }; };
    connect(btApply, &QPushButton::clicked, this, Guard([this] { btApplyClick(); }));
    connect(btPassword, &QPushButton::clicked, this, Guard([] { TfmPassPrompt::SetPassword(); }));
    connect(btHelp, &QPushButton::clicked, this, Guard([] { OpenWithDesktop(InstalledReadme()); }));
    // Runs on checking and on unchecking. The action is set before the button, because the
    // button's state is read from it.
    connect(rbModeAdapter, &QRadioButton::toggled, this, [this] {
        lbMonIfs->setEnabled(rbModeAdapter->isChecked());
        acManageAdapters->setEnabled(rbModeAdapter->isChecked());
        btManageAdapters->setEnabled(acManageAdapters->isEnabled() && OnManageAdapters);
    });
    // Takes effect at the click, without waiting for OK or Apply. LoadControls therefore blocks
    // this signal while it sets the box.
    connect(cbAutoStart, &QCheckBox::toggled, this,
            [this](bool Checked) { RunGuarded([Checked] { AutoStart().SetEnabled(Checked); }); });
    for (QCheckBox *Box : {cbEnableNotifications, cbNotifyMessage, cbNotifyExecFile, cbNotifyEmail, cbNotifyShutdown})
        connect(Box, &QCheckBox::toggled, this, [this] { UpdateControlStates(); });
    connect(cbFixedScale, &QCheckBox::toggled, this, [this] {
        UpdateControlStates();
        UpdatePreview();
    });
    // Every graph and colour control refreshes the preview.
    auto Preview = [this] { RunGuarded([this] { UpdatePreview(); }); };
    // Choosing another radio button toggles two of them, the old one off and the new one on, so
    // one choice refreshes the preview twice.
    for (QRadioButton *B : rbGraphType)
        connect(B, &QRadioButton::toggled, this, Preview);
    for (QRadioButton *B : rbOrder)
        connect(B, &QRadioButton::toggled, this, Preview);
    for (QCheckBox *B : {cbLeftToRight, cbLogScale, cbMinuteTicks, cbEnableGradient, cbEnableBackImage})
        connect(B, &QCheckBox::toggled, this, Preview);
    for (QComboBox *C : {cmbDisplayFormat, cmbFixedRateUnit})
        connect(C, &QComboBox::currentIndexChanged, this, Preview);
    for (TColorButton *B : {cbColorBack, cbColorRecv, cbColorSend, cbColorText, cbColorGrad})
        connect(B, &TColorButton::ColorChanged, this, Preview);
    connect(leMaxRate, &QLineEdit::textChanged, this, Preview);
    connect(feBackImage, &TFileNameEdit::Changed, this, Preview);
    connect(tbLineSize, &QSlider::valueChanged, this, Preview);
    connect(cmbColorScheme, &QComboBox::currentIndexChanged, this, [this] { cmbColorSchemeChange(); });
    connect(btResetGraph, &QPushButton::clicked, this, Guard([this] { btResetGraphClick(); }));
    connect(btNotifyEmail, &QPushButton::clicked, this, Guard([this] { btNotifyEmailClick(); }));
    connect(acManageAdapters, &QAction::triggered, this, Guard([this] { acManageAdaptersExecute(); }));
    connect(acManageNetworks, &QAction::triggered, this, Guard([this] { acManageNetworksExecute(); }));
    connect(acHiddenSettings, &QAction::triggered, this, Guard([this] { acHiddenSettingsExecute(); }));
    connect(btManageAdapters, &QPushButton::clicked, acManageAdapters, &QAction::trigger);
    connect(btManageNetworks, &QPushButton::clicked, acManageNetworks, &QAction::trigger);
}

// Works out the enabled states afresh from the check boxes and the platform, so it can be called
// at any time. The order matters: whole groups are switched first, and the lines after them narrow
// single controls.
void TfmSettings::UpdateControlStates()
{
    const bool Fixed = cbFixedScale->isChecked();
    leMaxRate->setEnabled(Fixed);
    cmbFixedRateUnit->setEnabled(Fixed);

    const bool N = cbEnableNotifications->isChecked();
    // This also enables controls whose own check box is off; the four lines after the loop correct
    // that and must stay behind it.
    for (QGroupBox *Box : {gbNotifyCondition, gbNotifyActions}) {
        Box->setEnabled(N);
        for (QWidget *W : Box->findChildren<QWidget *>())
            W->setEnabled(N);
    }
    feNotifyExecFile->setEnabled(N && cbNotifyExecFile->isChecked());
    btNotifyEmail->setEnabled(N && cbNotifyEmail->isChecked() && bool(OnEmailSettings));
    cmbNotifyShutdown->setEnabled(N && cbNotifyShutdown->isChecked());
    // The message box and the email share this text, so either one keeps it editable.
    edNotifyMessage->setEnabled(N && (cbNotifyEmail->isChecked() || cbNotifyMessage->isChecked()));

    rbModeProcess->setEnabled(TProcessCollector::IsSupported());
    // An administrator cannot choose to run a file, whatever the boxes say. It has to follow the
    // lines above, which may just have enabled both controls.
    if (GetOSUtil().IsAdministrator()) {
        cbNotifyExecFile->setEnabled(false);
        feNotifyExecFile->setEnabled(false);
    }
    // The support test is a replaceable function; when none is set, dark mode counts as
    // unsupported. The tray click below is handled the same way.
    cbDarkMode->setEnabled(IsDarkModeSupported && IsDarkModeSupported());
    // The taskbar window's transparency needs nothing beyond a compositor.
    cbTransparent->setEnabled(true);
    const bool Click = TraySupportsClick && TraySupportsClick();
    lbTrayClick->setEnabled(Click);
    cmbTrayClick->setEnabled(Click);

    acManageAdapters->setEnabled(rbModeAdapter->isChecked());
    btManageAdapters->setEnabled(acManageAdapters->isEnabled() && bool(OnManageAdapters));
}

// Draws the graph from the controls as they stand, without touching the live settings:
// StoreGraphSettings writes into a scratch copy. Until LoadControls sets Loaded it does nothing,
// as the signals of half-filled controls would otherwise reach the preview.
void TfmSettings::UpdatePreview()
{
    if (!Loaded)
        return;
    TSettings Scratch(Settings());
    StoreGraphSettings(Scratch);
    // StoreGraphSettings has no controls for these hidden values, so they come from the live
    // settings.
    const THidden &Current = *Settings().Hidden;
    Scratch.Hidden->OriginAxis = Current.OriginAxis;
    Scratch.Hidden->SmoothGraph = Current.SmoothGraph;
    Scratch.Hidden->MeanSamples = Current.MeanSamples;
    // New demonstration data for another unit or scale, and for a preview
    // that has none yet.
    const bool NewData = Preview->DisplayUnit != Scratch.DisplayUnit ||
                         Preview->FixedScale != Scratch.GetFixedScale() || Preview->InHistory.Count == 0;
    // Must follow the comparison above, which needs the unit and scale the preview had before this
    // call.
    Preview->ApplySettings(Scratch);
    if (NewData)
        Preview->FillDemoData();
    Preview->update();
}

void TfmSettings::FillColorSchemes()
{
    // Clearing the list and adding its first item both change the current index. Unblocked, that
    // would run cmbColorSchemeChange and replace the chosen colours.
    const QSignalBlocker Block(cmbColorScheme);
    cmbColorScheme->clear();
    for (const QString &Name : ColorSchemeNames())
        cmbColorScheme->addItem(Name);
}

// Copies the scheme's colours into the colour buttons, where they can still be altered one by one.
// A name without a scheme leaves the buttons as they are.
void TfmSettings::cmbColorSchemeChange()
{
    const QString Name = cmbColorScheme->currentText();
    const auto It = ColorSchemes().constFind(Name);
    if (It == ColorSchemes().constEnd())
        return;
    const TColorScheme &Scheme = It.value();
    cbColorRecv->SetColor(TColor(Scheme.Recv));
    cbColorSend->SetColor(TColor(Scheme.Send));
    cbColorBack->SetColor(TColor(Scheme.Back));
    cbColorText->SetColor(TColor(Scheme.Text));
    // A scheme holds no gradient colour of its own; it is derived from the background.
    cbColorGrad->SetColor(SettingsEnvironment().AccentVariant(TColor(Scheme.Back)));
    RunGuarded([this] { UpdatePreview(); });
}

// Lists the enabled adapters except the akApplications entry. The rows decide more than the
// display: in adapter mode SaveSettings enables just the adapters found here.
void TfmSettings::FillAdapterList()
{
    lbMonIfs->clear();
    for (const auto &Item : Adapters()) {
        if (!Item->Enabled() || Item->Kind == akApplications)
            continue;
        auto *Row = new QListWidgetItem(Item->GetDisplayName(), lbMonIfs);
        // The row does not own the adapter. SaveSettings compares this pointer with the adapter's
        // address, so the list must be filled again when adapters are replaced.
        Row->setData(Qt::UserRole, QVariant::fromValue(static_cast<void *>(Item.get())));
    }
}

// Builds the caption from the bare text each time, so a changed address replaces the old one
// instead of being added behind it.
void TfmSettings::UpdateEmailCaption()
{
    QString Caption = Lang().Translate(QStringLiteral("Send email"));
    if (!Settings().SmtpAddr.isEmpty())
        Caption += QStringLiteral(" \u2192 ") + Settings().SmtpAddr;
    cbNotifyEmail->setText(Caption);
}

// The order is fixed: controls into the settings, settings saved, then OnApply, which thus finds
// the new values. An exception in one step skips the rest.
void TfmSettings::ApplyAll()
{
    SaveSettings();
    Settings().Save();
    if (OnApply)
        OnApply();
}

void TfmSettings::btOKClick()
{
    ApplyAll();
    close();
}

void TfmSettings::btApplyClick()
{
    ApplyAll();
}

void TfmSettings::DoOK(bool &CanClose)
{
    // OK stores, saves and applies; an error keeps the dialog open.
    CanClose = false;
    if (RunGuarded([this] { ApplyAll(); }))
        CanClose = true;
}

// Acts at once, not on OK. The graphs are closed before their stored places are cleared, and only
// those of enabled adapters are shown again.
void TfmSettings::btResetGraphClick()
{
    TAdapterListEx &List = Adapters();
    for (const auto &Item : List)
        Item->CloseGraph();
    {
        // The block ends the lock before the graphs are opened again.
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        Db.ExecSQL(QStringLiteral(
            "UPDATE ADAPTER SET GRAPH_TOP = NULL, GRAPH_LEFT = NULL, GRAPH_WIDTH = NULL, GRAPH_HEIGHT = NULL"));
    }
    for (const auto &Item : List)
        if (Item->Enabled())
            Item->ShowGraph();
}

void TfmSettings::btNotifyEmailClick()
{
    if (!OnEmailSettings)
        return;
    // The handler works on a copy, so a refused dialog leaves the address alone. An accepted one
    // changes the settings in memory; this method does not save them.
    QString Address = Settings().SmtpAddr;
    if (OnEmailSettings(this, Address)) {
        Settings().SmtpAddr = Address;
        UpdateEmailCaption();
    }
}

void TfmSettings::acManageNetworksExecute()
{
    TfmNetSelection Form(this);
    Form.SetNetSelectionIndex(Settings().NetSelection);
    if (Form.exec() == QDialog::Accepted) {
        // A negative index means that nothing is selected and keeps the former choice; the list of
        // selections is saved all the same.
        if (Form.NetSelectionIndex() >= 0)
            Settings().NetSelection = quint8(Form.NetSelectionIndex());
        NetSelections().Save();
    }
}

void TfmSettings::acManageAdaptersExecute()
{
    // The rows hold pointers to adapters, so a change there calls for a new list.
    if (OnManageAdapters && OnManageAdapters(this))
        FillAdapterList();
}

void TfmSettings::acHiddenSettingsExecute()
{
    {
        // The block destroys the editor before the preview is drawn. The preview is refreshed
        // however the editor was closed, since it reads hidden values from the live settings.
        TfmHiddenSettings Form(this);
        Form.exec();
    }
    UpdatePreview();
}

void TfmSettings::mouseDoubleClickEvent(QMouseEvent *Event)
{
    TfmBaseDialog::mouseDoubleClickEvent(Event);
    acHiddenSettings->trigger();
}

bool TfmSettings::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Event->type() == QEvent::MouseButtonDblClick &&
        (Watched == fmModalControls || Watched == fmModalControls->fpFlowPanel)) {
        // Taken here: the form itself would open the editor a second time.
        acHiddenSettings->trigger();
        return true;
    }
    return TfmBaseDialog::eventFilter(Watched, Event);
}

} // namespace flowtally
