#pragma once
// The settings dialog: six pages of options loaded from the settings object
// when it opens and stored back, saved and applied on OK or Apply, with a
// live preview of the graph. Sub-dialogs (start at logon, password, e-mail,
// networks, adapters, hidden settings, "Reset Position") act at once,
// whatever button closes the dialog afterwards.
#include "display/GUI.BaseDialog.h"
#include "engine/OSUtil.h"

#include <QPushButton>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;

namespace flowtally {

class THistogram;
class THotKey;
class THourDisplay;
class TfrSettingsReports;
class TSettings;

// A button showing a colour; a click picks another one.
class TColorButton : public QPushButton
{
    Q_OBJECT
public:
    explicit TColorButton(const QString &Caption, QWidget *Owner = nullptr);
    TColor Color() const { return m_color; }
    void SetColor(TColor Value);
    // Picks a colour; the standard colour dialog unless replaced (tests).
    static std::function<bool(QWidget *Owner, TColor &Color)> PickColor;

signals:
    void ColorChanged();

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    TColor m_color = 0;
};

// A file name with a browse button.
class TFileNameEdit : public QWidget
{
    Q_OBJECT
public:
    TFileNameEdit(const QString &Filter, bool MustExist, QWidget *Owner = nullptr);
    QString FileName() const;
    void SetFileName(const QString &Value);
    QString Filter;
    bool MustExist;
    QLineEdit *Edit;
    QPushButton *Browse;

signals:
    void Changed();
};

class TfmSettings : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmSettings(QWidget *Owner = nullptr);
    ~TfmSettings() override;

    // Pages.
    QTabWidget *pcMain;
    QWidget *tsMain, *tsAdvanced, *tsGraph, *tsGraphColours, *tsNotifications, *tsReports;
    // Where the scheduled reports' page content goes.
    QVBoxLayout *ReportsLayout;
    TfrSettingsReports *frReports = nullptr; // the scheduled reports

    // Main page.
    QCheckBox *cbAutoStart, *cbAutoCheck, *cbDarkMode;
    QLabel *lbVolumeUnit, *lbDisplayFormat, *lbTrayClick, *lbTrayHover, *lbGraphHotKey, *lbUsageHotKey;
    QComboBox *cmbVolumeUnit, *cmbDisplayFormat, *cmbTrayClick, *cmbTrayHover;
    THotKey *GraphHotKeyEdit, *UsageHotKeyEdit;
    QGroupBox *gbMode;
    QRadioButton *rbModeAdapter, *rbModeProcess;
    QListWidget *lbMonIfs;
    QPushButton *btManageAdapters, *btManageNetworks;

    // Advanced page.
    QGroupBox *gbSchedule, *gbWeekMonth, *gbSync;
    THourDisplay *HourDisplay;
    QComboBox *cmbWeekStarts, *cmbMonthStarts;
    QCheckBox *cbEnablePeerSync;

    // Graph page.
    QCheckBox *cbAlwaysOnTop, *cbGraphTitleBar, *cbEnableOpacity, *cbDisplayAnibars, *cbLeftToRight, *cbLogScale,
        *cbMinuteTicks, *cbFixedScale;
    QPushButton *btResetGraph;
    QSpinBox *seGraphOpacity, *seFontSize;
    QGroupBox *rgDisplayOrder, *rgGraphType;
    QRadioButton *rbOrder[2];
    QRadioButton *rbGraphType[4];
    QComboBox *cmbGraphIconKind, *cmbFixedRateUnit, *cmbFontName;
    QLineEdit *leMaxRate;

    // Graph Colours page.
    QComboBox *cmbColorScheme;
    TColorButton *cbColorBack, *cbColorRecv, *cbColorSend, *cbColorText, *cbColorGrad;
    QCheckBox *cbEnableGradient, *cbTransparent, *cbEnableBackImage;
    QWidget *pnSampleGraph;
    THistogram *Preview;
    TFileNameEdit *feBackImage;
    QSlider *tbLineSize;

    // Notifications page.
    QCheckBox *cbEnableNotifications;
    QGroupBox *gbNotifyCondition, *gbNotifyActions;
    QComboBox *cmbNotifyCondition, *cmbNotifyComparison, *cmbNotifyUnit, *cmbNotifyTimeUnit, *cmbNotifyTraffic,
        *cmbNotifyShutdown;
    QSpinBox *seNotifyValue, *seNotifyTimeValue;
    QCheckBox *cbNotifyMessage, *cbNotifyPlaySound, *cbNotifyExecFile, *cbNotifyEmail, *cbNotifyGraph,
        *cbNotifyShutdown;
    QLineEdit *edNotifyMessage;
    TFileNameEdit *feNotifyExecFile;
    QPushButton *btNotifyEmail;

    // Buttons added to the row.
    QPushButton *btApply = nullptr, *btPassword = nullptr, *btHelp = nullptr;

    QAction *acManageAdapters, *acManageNetworks, *acHiddenSettings;

    bool Loaded = false;

    // Controls -> the program's settings (does not save or apply).
    void SaveSettings();
    // The graph and colour controls and the speed unit -> Target.
    void StoreGraphSettings(TSettings &Target);
    void UpdatePreview();
    void UpdateControlStates();
    void FillAdapterList();
    void UpdateEmailCaption();
    void FillColorSchemes();
    void FillMonthDays();

    void btOKClick();
    void btApplyClick();
    void btResetGraphClick();
    void btNotifyEmailClick();
    void acManageNetworksExecute();
    void acManageAdaptersExecute();
    void acHiddenSettingsExecute();
    void cmbColorSchemeChange();

    // The item of a combo box for a key value through a table (value ->
    // item); -1 when the value is outside it.
    static int ItemOfValue(const int *Items, int Count, int Value);

    // Called after OK or Apply, once the settings are saved (the main
    // window's ApplySettings).
    static std::function<void()> OnApply;
    // Opens the adapter manager modally, owned by the given form; true on OK.
    static std::function<bool(QWidget *Owner)> OnManageAdapters;
    // Opens the e-mail settings modally with Address as the recipient; true
    // on OK, with the address chosen. The button is disabled without it.
    static std::function<bool(QWidget *Owner, QString &Address)> OnEmailSettings;
    // Fills the "Reports" page; nothing on it without.
    static std::function<void(TfmSettings *Form, QVBoxLayout *Page)> OnCreateReportsPage;
    // What the running program offers (the main window answers).
    static std::function<bool()> IsDarkModeSupported;
    static std::function<bool()> TraySupportsClick;

protected:
    void DoOK(bool &CanClose) override;
    void FormCreate() override;
    void mouseDoubleClickEvent(QMouseEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    // A language switch: the texts made in code follow (the main window's
    // walk translates the others).
    void changeEvent(QEvent *Event) override;

private:
    static constexpr int kDisplayFormatCount = 8;
    static constexpr int kTrayKindCount = 6;
    // The texts the dialog makes in code, in the current language.
    void TranslateOwnTexts();
    void CreatePages();
    void CreateMainPage();
    void CreateAdvancedPage();
    void CreateGraphPage();
    void CreateColoursPage();
    void CreateNotificationsPage();
    void LoadControls();
    void LoadNotifications();
    void ConnectHandlers();
    void ApplyAll();
};

} // namespace flowtally
