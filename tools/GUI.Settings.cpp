/*
 * Builds the settings dialog: a tab widget with six pages, two small widgets used on them, and the
 * lists whose texts depend on the language. The constructor calls CreatePages, which makes the
 * controls, and then FormCreate, which fills, connects and loads them, so FormCreate can count on
 * the pages being there. Some combos are created empty; FormCreate adds their entries, and
 * TranslateOwnTexts writes the texts then and again on a language change. Static std::function
 * hooks join the dialog to the rest of the program, and the Reports page comes in through one of
 * them.
 */
#include "tools/GUI.Settings.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/GUI.SVGRenderer.h"
#include "display/GUI.Colors.h"
#include "display/HotKey.h"
#include "engine/Core.Settings.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "tools/GUI.EmailSettings.h"
#include "tools/GUI.HourDisplay.h"
#include "tools/GUI.Settings.Reports.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace flowtally {

// A hook without a default starts out empty, and calling an empty std::function throws
// std::bad_function_call. Test it before the call, as FormCreate does with OnCreateReportsPage.
std::function<void()> TfmSettings::OnApply;
std::function<bool(QWidget *Owner)> TfmSettings::OnManageAdapters;
std::function<bool(QWidget *Owner, QString &Address)> TfmSettings::OnEmailSettings = [](QWidget *, QString &Address) {
    return TfmEmailSettings::Execute(Address);
};
// Called at the end of FormCreate. The frame is owned by tsReports through Qt's parent link, so
// frReports only refers to it. A replacement can put something else on the page.
std::function<void(TfmSettings *Form, QVBoxLayout *Page)> TfmSettings::OnCreateReportsPage =
    [](TfmSettings *Form, QVBoxLayout *Page) {
        Form->frReports = new TfrSettingsReports(Form->tsReports);
        Form->frReports->setObjectName(QStringLiteral("frReports"));
        Page->addWidget(Form->frReports);
    };
std::function<bool()> TfmSettings::IsDarkModeSupported;
std::function<bool()> TfmSettings::TraySupportsClick;

// ---------------------------------------------------------------------------
// Colour button and file name edit

std::function<bool(QWidget *Owner, TColor &Color)> TColorButton::PickColor = PickColorDialog;

// The picker works on the copy C, so a cancelled dialog leaves m_color alone. ColorChanged is
// emitted only when a different colour was accepted. With an empty PickColor a click does nothing.
TColorButton::TColorButton(const QString &Caption, QWidget *Owner) : QPushButton(Caption, Owner)
{
    setMinimumSize(120, 28);
    // The left padding of 34 keeps the caption clear of the swatch, which paintEvent draws from x
    // = 7 to 27.
    setStyleSheet(QStringLiteral("text-align: left; padding-left: 34px; padding-right: 8px"));
    connect(this, &QPushButton::clicked, this, [this] {
        TColor C = m_color;
        if (PickColor && PickColor(window(), C) && C != m_color) {
            SetColor(C);
            emit ColorChanged();
        }
    });
}

// Emits no signal, so code can set the colour without it being taken for a choice of the user.
void TColorButton::SetColor(TColor Value)
{
    m_color = Value;
    update();
}

// The base class paints the button first, then the swatch goes on top. At a height of 28 the
// swatch is 18 high; for buttons lower than 18 it stays at 8. An outline pen of 1 pixel reaches
// one pixel beyond the rectangle on the right and below, hence the adjustment by -1.
void TColorButton::paintEvent(QPaintEvent *Event)
{
    QPushButton::paintEvent(Event);
    QPainter P(this);
    const QRect Swatch(7, 5, 20, std::max(height() - 10, 8));
    P.setPen(palette().color(QPalette::WindowText));
    P.setBrush(ColorToQColor(m_color));
    P.drawRect(Swatch.adjusted(0, 0, -1, -1));
}

// Changed is tied to textChanged, so it fires for typing, for a file picked through Browse and for
// SetFileName alike. Filter is read at the time of the click, which lets TranslateOwnTexts replace
// it on an existing control. The current name is handed to SelectFile, and the field changes only
// when that returns true.
TFileNameEdit::TFileNameEdit(const QString &AFilter, bool AMustExist, QWidget *Owner)
    : QWidget(Owner), Filter(AFilter), MustExist(AMustExist)
{
    auto *Layout = new QHBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Edit = new QLineEdit(this);
    Browse = new QPushButton(QStringLiteral("..."), this);
    Browse->setFixedWidth(32);
    Layout->addWidget(Edit, 1);
    Layout->addWidget(Browse);
    connect(Edit, &QLineEdit::textChanged, this, &TFileNameEdit::Changed);
    connect(Browse, &QPushButton::clicked, this, [this] {
        QString Name = Edit->text();
        if (SelectFile(Name, Filter, QString(), QString(), QString(), false))
            Edit->setText(Name);
    });
}

QString TFileNameEdit::FileName() const
{
    return Edit->text();
}

void TFileNameEdit::SetFileName(const QString &Value)
{
    Edit->setText(Value);
}

// ---------------------------------------------------------------------------
// The form

TfmSettings::TfmSettings(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmSettings"));
    // Closing deletes the form, so it has to be made with new, and a pointer to it must not be
    // used after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Settings"));
    resize(ScaleToDpi(850, logicalDpiX()), ScaleToDpi(640, logicalDpiY()));
    CreatePages();
    FormCreate();
}

TfmSettings::~TfmSettings() = default;

// The Reports page gets only a layout here; its contents come from the OnCreateReportsPage hook.
// The actions must exist before CreateMainPage, which takes the captions of two buttons from them.
void TfmSettings::CreatePages()
{
    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    pcMain = Named(new QTabWidget(ClientArea()), "pcMain");
    Layout->addWidget(pcMain);
    // Field is a reference to the member pointer, so one call makes the page and stores it. The
    // tabs stand in the order of the calls.
    auto Page = [this](QWidget *&Field, const char *Name, const char *Caption) {
        Field = Named(new QWidget(pcMain), Name);
        pcMain->addTab(Field, QLatin1String(Caption));
    };
    Page(tsMain, "tsMain", "Main");
    Page(tsAdvanced, "tsAdvanced", "Advanced");
    Page(tsGraph, "tsGraph", "Graph");
    Page(tsGraphColours, "tsGraphColours", "Graph Colours");
    Page(tsNotifications, "tsNotifications", "Notifications");
    Page(tsReports, "tsReports", "Reports");
    ReportsLayout = new QVBoxLayout(tsReports);

    acManageAdapters = Named(new QAction(QStringLiteral("Settings..."), this), "acManageAdapters");
    acManageNetworks = Named(new QAction(QStringLiteral("Networks"), this), "acManageNetworks");
    acHiddenSettings = Named(new QAction(QStringLiteral("Hidden Settings"), this), "acHiddenSettings");
    acHiddenSettings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    acHiddenSettings->setShortcutContext(Qt::WindowShortcut);
    // A shortcut works only once its action belongs to a widget. No button made here stands for
    // this action, so it is added to the form itself.
    addAction(acHiddenSettings);

    CreateMainPage();
    CreateAdvancedPage();
    CreateGraphPage();
    CreateColoursPage();
    CreateNotificationsPage();
}

namespace {

// Without Items the combo starts empty, for lists filled at run time such as the fonts, the colour
// schemes and the days of the month. The texts are read as UTF-8, since some contain arrows.
QComboBox *NewCombo(QWidget *Parent, const char *Name, std::initializer_list<const char *> Items = {})
{
    auto *Combo = Named(new QComboBox(Parent), Name);
    for (const char *Item : Items)
        Combo->addItem(QString::fromUtf8(Item));
    return Combo;
}

QCheckBox *NewCheck(QWidget *Parent, const char *Name, const char *Caption)
{
    return Named(new QCheckBox(QString::fromUtf8(Caption), Parent), Name);
}

QSpinBox *NewSpin(QWidget *Parent, const char *Name, int Lo, int Hi, int Step = 1)
{
    auto *Spin = Named(new QSpinBox(Parent), Name);
    Spin->setRange(Lo, Hi);
    Spin->setSingleStep(Step);
    // A value typed out of range is put back into it when the field is left.
    Spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    // Without keyboard tracking, valueChanged comes when the entry is finished and not for each
    // digit: typing 50 reports 50, not 5 and then 50.
    Spin->setKeyboardTracking(false);
    return Spin;
}

} // namespace

// Rows 0 to 2 hold the check boxes, row 3 the nested Units grid and row 4 the mode box, which
// alone has a stretch and so takes the spare height.
void TfmSettings::CreateMainPage()
{
    auto *Grid = new QGridLayout(tsMain);
    cbAutoStart = NewCheck(tsMain, "cbAutoStart", "Start automatically");
    cbAutoCheck = NewCheck(tsMain, "cbAutoCheck", "Check for updates automatically");
    cbDarkMode = NewCheck(tsMain, "cbDarkMode", "Dark mode");
    Grid->addWidget(cbAutoStart, 0, 0);
    Grid->addWidget(cbAutoCheck, 1, 0);
    // Without a version file there is nothing to check.
    cbAutoCheck->setVisible(!OutsideAddress(TOutsideAddress::VersionFile).isEmpty());
    Grid->addWidget(cbDarkMode, 2, 0);

    auto LabelOf = [this](const char *Name, const char *Caption, QWidget *Buddy) {
        auto *L = Named(new QLabel(QString::fromUtf8(Caption), tsMain), Name);
        L->setBuddy(Buddy);
        return L;
    };
    cmbVolumeUnit = NewCombo(tsMain, "cmbVolumeUnit",
                             {"Automatic", "Terabyte", "Gigabyte", "Megabyte", "Kilobyte", "Byte"});
    // Left empty: FormCreate adds kDisplayFormatCount blank entries and TranslateOwnTexts names
    // them, because their texts are put together from translated parts.
    cmbDisplayFormat = NewCombo(tsMain, "cmbDisplayFormat");
    cmbTrayClick = NewCombo(tsMain, "cmbTrayClick",
                            {"Current transfer rate", "Current session", "Today's usage", "This week's usage",
                             "This month's usage", "Applications", "Usage Report", "Usage graph", "Quota", "Netstat",
                             "Connection Monitor"});
    cmbTrayHover = NewCombo(tsMain, "cmbTrayHover",
                            {"Nothing", "Current transfer rate", "Current session", "Today's usage",
                             "This week's usage", "This month's usage", "Applications"});
    GraphHotKeyEdit = Named(new THotKey(tsMain), "GraphHotKeyEdit");
    UsageHotKeyEdit = Named(new THotKey(tsMain), "UsageHotKeyEdit");
    lbVolumeUnit = LabelOf("lbVolumeUnit", "Volume unit", cmbVolumeUnit);
    lbDisplayFormat = LabelOf("lbDisplayFormat", "Speed", cmbDisplayFormat);
    lbTrayClick = LabelOf("lbTrayClick", "On tray icon click, display", cmbTrayClick);
    lbTrayHover = LabelOf("lbTrayHover", "On tray icon hover, display", cmbTrayHover);
    lbGraphHotKey = LabelOf("lbGraphHotKey", "Graph hotkey", GraphHotKeyEdit);
    lbUsageHotKey = LabelOf("lbUsageHotKey", "Usage hotkey", UsageHotKeyEdit);

    // Two columns: the units and their hot keys beneath, the tray choices.
    auto *Units = new QGridLayout;
    Units->addWidget(lbVolumeUnit, 0, 0);
    Units->addWidget(cmbVolumeUnit, 1, 0);
    Units->addWidget(lbGraphHotKey, 2, 0);
    Units->addWidget(GraphHotKeyEdit, 3, 0);
    Units->addWidget(lbDisplayFormat, 0, 1);
    Units->addWidget(cmbDisplayFormat, 1, 1);
    Units->addWidget(lbUsageHotKey, 2, 1);
    Units->addWidget(UsageHotKeyEdit, 3, 1);
    Units->addWidget(lbTrayClick, 4, 0);
    Units->addWidget(cmbTrayClick, 5, 0);
    Units->addWidget(lbTrayHover, 4, 1);
    Units->addWidget(cmbTrayHover, 5, 1);
    Grid->addLayout(Units, 3, 0);
    setTabOrder(GraphHotKeyEdit, UsageHotKeyEdit);

    gbMode = Named(new QGroupBox(QStringLiteral("Mode"), tsMain), "gbMode");
    auto *Mode = new QGridLayout(gbMode);
    rbModeAdapter = Named(new QRadioButton(QStringLiteral("Monitor a network adapter on this computer or a remote router."),
                                           gbMode),
                          "rbModeAdapter");
    rbModeProcess = Named(new QRadioButton(
                              QStringLiteral("Monitor application Internet usage while excluding local network traffic."),
                              gbMode),
                          "rbModeProcess");
    // The ids 0 and 1 let the chosen mode be read and set as a number. The group is no widget and
    // shows nothing; gbMode only owns it.
    auto *ModeGroup = new QButtonGroup(gbMode);
    ModeGroup->addButton(rbModeAdapter, 0);
    ModeGroup->addButton(rbModeProcess, 1);
    lbMonIfs = Named(new QListWidget(gbMode), "lbMonIfs");
    btManageAdapters = Named(new QPushButton(acManageAdapters->text(), gbMode), "btManageAdapters");
    btManageNetworks = Named(new QPushButton(acManageNetworks->text(), gbMode), "btManageNetworks");
    auto *Buttons = new QVBoxLayout;
    Buttons->addWidget(btManageAdapters);
    Buttons->addWidget(btManageNetworks);
    Buttons->addStretch(1);
    Mode->addWidget(rbModeAdapter, 0, 0, 1, 2);
    Mode->addWidget(lbMonIfs, 1, 0);
    Mode->addLayout(Buttons, 1, 1);
    Mode->addWidget(rbModeProcess, 2, 0, 1, 2);
    Grid->addWidget(gbMode, 4, 0);
    Grid->setRowStretch(4, 1);
}

// The hour grid is made here, but its hours are loaded in FormCreate. The month combo stays empty
// until TranslateOwnTexts calls FillMonthDays, as the day texts depend on the language. The two
// labels have no members: the group box owns them, and they can be found by object name.
void TfmSettings::CreateAdvancedPage()
{
    auto *Layout = new QVBoxLayout(tsAdvanced);
    gbSchedule = Named(new QGroupBox(QStringLiteral("Peak/Off-peak schedule (24-hour)"), tsAdvanced), "gbSchedule");
    auto *ScheduleLayout = new QVBoxLayout(gbSchedule);
    HourDisplay = new THourDisplay(gbSchedule);
    ScheduleLayout->addWidget(HourDisplay);
    Layout->addWidget(gbSchedule, 1);

    gbWeekMonth = Named(new QGroupBox(QStringLiteral("Start of week and month"), tsAdvanced), "gbWeekMonth");
    auto *Week = new QGridLayout(gbWeekMonth);
    cmbWeekStarts = NewCombo(gbWeekMonth, "cmbWeekStarts",
                             {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"});
    cmbMonthStarts = NewCombo(gbWeekMonth, "cmbMonthStarts");
    auto *lbWeek = Named(new QLabel(QStringLiteral("Week starts on"), gbWeekMonth), "lbWeekStarts");
    auto *lbMonth = Named(new QLabel(QStringLiteral("Month starts on"), gbWeekMonth), "lbMonthStarts");
    lbWeek->setBuddy(cmbWeekStarts);
    lbMonth->setBuddy(cmbMonthStarts);
    Week->addWidget(lbWeek, 0, 0);
    Week->addWidget(cmbWeekStarts, 1, 0);
    Week->addWidget(lbMonth, 0, 1);
    Week->addWidget(cmbMonthStarts, 1, 1);
    Week->setColumnStretch(2, 1);
    Layout->addWidget(gbWeekMonth);

    gbSync = Named(new QGroupBox(QStringLiteral("Synchronisation"), tsAdvanced), "gbSync");
    auto *Sync = new QVBoxLayout(gbSync);
    cbEnablePeerSync = NewCheck(gbSync, "cbEnablePeerSync",
                                "Synchronise usage data with other Flowtally instances on the network");
    Sync->addWidget(cbEnablePeerSync);
    Layout->addWidget(gbSync);
}

// Short controls sit in nested rows that end in a stretch, which holds them to the left instead of
// spreading them over both grid columns.
void TfmSettings::CreateGraphPage()
{
    auto *Grid = new QGridLayout(tsGraph);
    cbAlwaysOnTop = NewCheck(tsGraph, "cbAlwaysOnTop", "Always on top");
    btResetGraph = Named(new QPushButton(QStringLiteral("Reset Position"), tsGraph), "btResetGraph");
    cbGraphTitleBar = NewCheck(tsGraph, "cbGraphTitleBar", "Display window title bar");
    cbEnableOpacity = NewCheck(tsGraph, "cbEnableOpacity", "Window opacity, %");
    // With 10 as the lowest value, a fully transparent window cannot be chosen here. The arrows
    // move by 10, but a value between, such as 55, can be typed.
    seGraphOpacity = NewSpin(tsGraph, "seGraphOpacity", 10, 100, 10);
    cbDisplayAnibars = NewCheck(tsGraph, "cbDisplayAnibars", "Display animated usage bars on the graph");
    auto *Top = new QHBoxLayout;
    Top->addWidget(cbAlwaysOnTop);
    Top->addWidget(btResetGraph);
    Top->addStretch(1);
    Grid->addLayout(Top, 0, 0, 1, 2);
    Grid->addWidget(cbGraphTitleBar, 1, 0, 1, 2);
    auto *Opacity = new QHBoxLayout;
    Opacity->addWidget(cbEnableOpacity);
    Opacity->addWidget(seGraphOpacity);
    Opacity->addStretch(1);
    Grid->addLayout(Opacity, 2, 0, 1, 2);
    Grid->addWidget(cbDisplayAnibars, 3, 0, 1, 2);

    rgDisplayOrder = Named(new QGroupBox(QStringLiteral("Display order"), tsGraph), "rgDisplayOrder");
    auto *Order = new QVBoxLayout(rgDisplayOrder);
    auto *OrderGroup = new QButtonGroup(rgDisplayOrder);
    // The arrows lie outside Latin-1, so these texts go through fromUtf8, while the plain graph
    // type names below can use QLatin1String.
    const char *Orders[2] = {"\u25BC : \u25B2", "\u25B2 : \u25BC"};
    for (int I = 0; I < 2; ++I) {
        rbOrder[I] = new QRadioButton(QString::fromUtf8(Orders[I]), rgDisplayOrder);
        rbOrder[I]->setObjectName(QStringLiteral("rbOrder%1").arg(I));
        OrderGroup->addButton(rbOrder[I], I);
        Order->addWidget(rbOrder[I]);
    }
    rgGraphType = Named(new QGroupBox(QStringLiteral("Graph type"), tsGraph), "rgGraphType");
    auto *Type = new QGridLayout(rgGraphType);
    auto *TypeGroup = new QButtonGroup(rgGraphType);
    const char *Types[4] = {"Histogram", "Polyline", "Numeric", "Columns"};
    for (int I = 0; I < 4; ++I) {
        rbGraphType[I] = new QRadioButton(QLatin1String(Types[I]), rgGraphType);
        rbGraphType[I]->setObjectName(QStringLiteral("rbGraphType%1").arg(I));
        TypeGroup->addButton(rbGraphType[I], I);
        // Fills column by column: 0 goes to row 0 and 1 to row 1 of the first column, 2 and 3 to
        // the same rows of the second. Histogram thus stands above Polyline, and Numeric above
        // Columns.
        Type->addWidget(rbGraphType[I], I % 2, I / 2);
    }
    Grid->addWidget(rgDisplayOrder, 4, 0);
    Grid->addWidget(rgGraphType, 4, 1);

    auto *lbIcon = Named(new QLabel(QStringLiteral("Tray icon"), tsGraph), "lbGraphIconKind");
    // Entries come in FormCreate, with pictures from TrayKindIcon; the icon size set below is the
    // 16 by 16 in which they are drawn.
    cmbGraphIconKind = NewCombo(tsGraph, "cmbGraphIconKind");
    cmbGraphIconKind->setIconSize(QSize(16, 16));
    lbIcon->setBuddy(cmbGraphIconKind);
    auto *Icon = new QHBoxLayout;
    Icon->addWidget(lbIcon);
    Icon->addWidget(cmbGraphIconKind);
    Icon->addStretch(1);
    Grid->addLayout(Icon, 5, 0, 1, 2);

    cbLeftToRight = NewCheck(tsGraph, "cbLeftToRight", "Left to right");
    cbLogScale = NewCheck(tsGraph, "cbLogScale", "Logarithmic scale");
    cbMinuteTicks = NewCheck(tsGraph, "cbMinuteTicks", "Minute tick marks");
    cbFixedScale = NewCheck(tsGraph, "cbFixedScale", "Fixed Y-axis scale");
    Grid->addWidget(cbLeftToRight, 6, 0);
    Grid->addWidget(cbLogScale, 7, 0);
    Grid->addWidget(cbMinuteTicks, 8, 0);
    Grid->addWidget(cbFixedScale, 9, 0);
    auto *Fixed = new QHBoxLayout;
    auto *lbMaxRate = Named(new QLabel(QStringLiteral("Max rate"), tsGraph), "lbMaxRate");
    leMaxRate = Named(new QLineEdit(tsGraph), "leMaxRate");
    lbMaxRate->setBuddy(leMaxRate);
    cmbFixedRateUnit = NewCombo(tsGraph, "cmbFixedRateUnit", {"KB", "MB", "kbit", "Mbit"});
    cmbFixedRateUnit->setCurrentIndex(0);
    Fixed->addWidget(lbMaxRate);
    Fixed->addWidget(leMaxRate);
    Fixed->addWidget(cmbFixedRateUnit);
    Fixed->addStretch(1);
    Grid->addLayout(Fixed, 10, 0, 1, 2);

    auto *Font = new QHBoxLayout;
    auto *lbFont = Named(new QLabel(QStringLiteral("Font"), tsGraph), "lbFontName");
    cmbFontName = NewCombo(tsGraph, "cmbFontName");
    lbFont->setBuddy(cmbFontName);
    seFontSize = NewSpin(tsGraph, "seFontSize", 0, 100);
    Font->addWidget(lbFont);
    Font->addWidget(cmbFontName, 1);
    Font->addWidget(seFontSize);
    Grid->addLayout(Font, 11, 0, 1, 2);
    // Row 12 holds nothing; its stretch takes the spare height and keeps the rows above together.
    Grid->setRowStretch(12, 1);
}

// The colours and extras stand on the left, the panel for the preview on the right. The panel must
// get its layout here, because FormCreate adds the THistogram through pnSampleGraph->layout(),
// which would otherwise be null.
void TfmSettings::CreateColoursPage()
{
    auto *Layout = new QHBoxLayout(tsGraphColours);
    auto *Left = new QVBoxLayout;
    auto *gbColours = Named(new QGroupBox(QStringLiteral("Colours"), tsGraphColours), "gbColours");
    auto *Colours = new QGridLayout(gbColours);
    auto *lbScheme = Named(new QLabel(QStringLiteral("Colour scheme"), gbColours), "lbColorScheme");
    cmbColorScheme = NewCombo(gbColours, "cmbColorScheme");
    lbScheme->setBuddy(cmbColorScheme);
    cbColorBack = Named(new TColorButton(QStringLiteral("Background"), gbColours), "cbColorBack");
    cbColorRecv = Named(new TColorButton(QStringLiteral("Data in"), gbColours), "cbColorRecv");
    cbColorSend = Named(new TColorButton(QStringLiteral("Data out"), gbColours), "cbColorSend");
    cbColorText = Named(new TColorButton(QStringLiteral("Text"), gbColours), "cbColorText");
    cbEnableGradient = NewCheck(gbColours, "cbEnableGradient", "Gradient background");
    // Has no caption, since the gradient check box beside it says what it is for.
    cbColorGrad = Named(new TColorButton(QString(), gbColours), "cbColorGrad");
    Colours->addWidget(lbScheme, 0, 0);
    Colours->addWidget(cmbColorScheme, 1, 0, 1, 2);
    Colours->addWidget(cbColorBack, 2, 0);
    Colours->addWidget(cbColorText, 2, 1);
    Colours->addWidget(cbColorRecv, 3, 0);
    Colours->addWidget(cbColorSend, 3, 1);
    Colours->addWidget(cbEnableGradient, 4, 0);
    Colours->addWidget(cbColorGrad, 4, 1);
    Left->addWidget(gbColours);

    auto *gbExtras = Named(new QGroupBox(QStringLiteral("Extras"), tsGraphColours), "gbExtras");
    auto *Extras = new QVBoxLayout(gbExtras);
    cbTransparent = NewCheck(gbExtras, "cbTransparent", "Transparent background in the taskbar");
    cbEnableBackImage = NewCheck(gbExtras, "cbEnableBackImage", "Background image");
    // The filter is empty for now; TranslateOwnTexts sets it, as it contains a translated word.
    feBackImage = Named(new TFileNameEdit(QString(), true, gbExtras), "feBackImage");
    // The limit is looked up by the name of the setting, so the field cannot take a longer text
    // than the bound given there. The string must therefore be the setting's own name; the message
    // and program fields on the notifications page work alike.
    feBackImage->Edit->setMaxLength(TSettings::TextBound(QStringLiteral("BackImageFileName")));
    auto *lbLine = Named(new QLabel(QStringLiteral("Line spacing and thickness"), gbExtras), "lbLineSize");
    tbLineSize = Named(new QSlider(Qt::Horizontal, gbExtras), "tbLineSize");
    tbLineSize->setRange(1, 10);
    tbLineSize->setPageStep(1);
    tbLineSize->setTickPosition(QSlider::TicksBelow);
    lbLine->setBuddy(tbLineSize);
    Extras->addWidget(cbTransparent);
    Extras->addWidget(cbEnableBackImage);
    Extras->addWidget(feBackImage);
    Extras->addWidget(lbLine);
    Extras->addWidget(tbLineSize);
    Left->addWidget(gbExtras);
    Left->addStretch(1);
    Layout->addLayout(Left, 1);

    auto *Right = new QVBoxLayout;
    auto *lbSample = Named(new QLabel(QStringLiteral("Sample graph"), tsGraphColours), "lbSampleGraph");
    pnSampleGraph = Named(new QWidget(tsGraphColours), "pnSampleGraph");
    auto *SampleLayout = new QVBoxLayout(pnSampleGraph);
    SampleLayout->setContentsMargins(0, 0, 0, 0);
    Right->addWidget(lbSample);
    Right->addWidget(pnSampleGraph, 1);
    Layout->addLayout(Right, 1);
}

// One box says when to notify, the other what to do then. Size and time period each consist of a
// number and a unit in a separate combo, so neither number means anything without its unit.
void TfmSettings::CreateNotificationsPage()
{
    auto *Layout = new QVBoxLayout(tsNotifications);
    cbEnableNotifications = NewCheck(tsNotifications, "cbEnableNotifications", "Enable notifications");
    Layout->addWidget(cbEnableNotifications);

    gbNotifyCondition =
        Named(new QGroupBox(QStringLiteral("Notification condition"), tsNotifications), "gbNotifyCondition");
    auto *Cond = new QGridLayout(gbNotifyCondition);
    cmbNotifyCondition = NewCombo(gbNotifyCondition, "cmbNotifyCondition",
                                  {"\u25B2 Uploaded", "\u25BC Downloaded", "\u25BC Downloaded or \u25B2 Uploaded",
                                   "\u25BC Downloaded and \u25B2 Uploaded"});
    cmbNotifyComparison = NewCombo(gbNotifyCondition, "cmbNotifyComparison", {"More than", "Less than"});
    // This spin box and the one for the time are made with a limit of 100, so a larger amount
    // needs a larger unit: 2 min rather than 120 s.
    seNotifyValue = NewSpin(gbNotifyCondition, "seNotifyValue", 0, 100);
    cmbNotifyUnit = NewCombo(gbNotifyCondition, "cmbNotifyUnit", {"KB", "MB", "GB"});
    seNotifyTimeValue = NewSpin(gbNotifyCondition, "seNotifyTimeValue", 0, 100);
    cmbNotifyTimeUnit = NewCombo(gbNotifyCondition, "cmbNotifyTimeUnit", {"s", "min", "h"});
    cmbNotifyTraffic = NewCombo(gbNotifyCondition, "cmbNotifyTraffic", {"All traffic", "Peak", "Off-peak"});
    auto *lbSize = Named(new QLabel(QStringLiteral("Size"), gbNotifyCondition), "lbNotifyValue");
    auto *lbTime = Named(new QLabel(QStringLiteral("Time period"), gbNotifyCondition), "lbNotifyTimeValue");
    auto *lbTraffic = Named(new QLabel(QStringLiteral("Traffic"), gbNotifyCondition), "lbNotifyTraffic");
    lbSize->setBuddy(seNotifyValue);
    lbTime->setBuddy(seNotifyTimeValue);
    lbTraffic->setBuddy(cmbNotifyTraffic);
    Cond->addWidget(cmbNotifyCondition, 0, 0, 1, 2);
    Cond->addWidget(cmbNotifyComparison, 0, 2);
    Cond->addWidget(lbSize, 1, 0);
    Cond->addWidget(seNotifyValue, 1, 1);
    Cond->addWidget(cmbNotifyUnit, 1, 2);
    Cond->addWidget(lbTime, 2, 0);
    Cond->addWidget(seNotifyTimeValue, 2, 1);
    Cond->addWidget(cmbNotifyTimeUnit, 2, 2);
    Cond->addWidget(lbTraffic, 3, 0);
    Cond->addWidget(cmbNotifyTraffic, 3, 1, 1, 2);
    Cond->setColumnStretch(3, 1);
    Layout->addWidget(gbNotifyCondition);

    gbNotifyActions = Named(new QGroupBox(QStringLiteral("Actions"), tsNotifications), "gbNotifyActions");
    auto *Act = new QGridLayout(gbNotifyActions);
    cbNotifyMessage = NewCheck(gbNotifyActions, "cbNotifyMessage", "Display a message");
    edNotifyMessage = Named(new QLineEdit(gbNotifyActions), "edNotifyMessage");
    edNotifyMessage->setPlaceholderText(QStringLiteral("Message text (optional)"));
    edNotifyMessage->setMaxLength(TSettings::TextBound(QStringLiteral("NotifyMessage")));
    cbNotifyPlaySound = NewCheck(gbNotifyActions, "cbNotifyPlaySound", "Play sound");
    cbNotifyExecFile = NewCheck(gbNotifyActions, "cbNotifyExecFile", "Run");
    feNotifyExecFile = Named(new TFileNameEdit(QString(), true, gbNotifyActions), "feNotifyExecFile");
    feNotifyExecFile->Edit->setMaxLength(TSettings::TextBound(QStringLiteral("NotifyExecFile")));
    cbNotifyEmail = NewCheck(gbNotifyActions, "cbNotifyEmail", "Send email");
    btNotifyEmail = Named(new QPushButton(QStringLiteral("Email Settings"), gbNotifyActions), "btNotifyEmail");
    cbNotifyGraph = NewCheck(gbNotifyActions, "cbNotifyGraph", "Show the graph");
    cbNotifyShutdown = NewCheck(gbNotifyActions, "cbNotifyShutdown", "Shut down the computer");
    cmbNotifyShutdown = NewCombo(gbNotifyActions, "cmbNotifyShutdown", {"Power off", "Hibernate", "Sleep", "Restart"});
    Act->addWidget(cbNotifyMessage, 0, 0);
    Act->addWidget(edNotifyMessage, 1, 0, 1, 2);
    Act->addWidget(cbNotifyPlaySound, 2, 0);
    Act->addWidget(cbNotifyExecFile, 3, 0);
    Act->addWidget(feNotifyExecFile, 3, 1);
    Act->addWidget(cbNotifyEmail, 4, 0);
    Act->addWidget(btNotifyEmail, 4, 1, Qt::AlignLeft);
    Act->addWidget(cbNotifyGraph, 5, 0);
    Act->addWidget(cbNotifyShutdown, 6, 0);
    Act->addWidget(cmbNotifyShutdown, 6, 1, Qt::AlignLeft);
    Act->setColumnStretch(1, 1);
    Layout->addWidget(gbNotifyActions);
    Layout->addStretch(1);
}

// ---------------------------------------------------------------------------
// Lists made at run time

namespace {

// The six tray icon kinds in small: the program's icon in colour, dark and
// light, then a histogram and thick and thin bars.
QIcon TrayKindIcon(int Kind)
{
    QImage Image(16, 16, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before anything is drawn on it.
    Image.fill(Qt::transparent);
    QPainter P(&Image);
    P.setRenderHint(QPainter::Antialiasing);
    const QColor In(40, 110, 220), Out(220, 70, 50);
    switch (Kind) {
    case 0:
    case 1:
    case 2: {
        // Kind is 0, 1 or 2 in this branch, so the index stays within the table. The order matches
        // the first three texts in TranslateOwnTexts.
        static const char *const Pictures[] = {"MAIN_ICON", "MAIN_ICON_MONO_DARK", "MAIN_ICON_MONO_LIGHT"};
        SVGRenderer().DrawSvgResource(P, QLatin1String(Pictures[Kind]), QRect(0, 0, 16, 16), 1.0, false,
                                      THorzAlign::Center, TVertAlign::Center);
        break;
    }
    case 3: {
        // Eight bars of 2 pixels fill the width of 16. y counts from the top, so the bar of height
        // 14 starts at 16 - 14 = 2. The second rectangle covers its lower half, 7 high from y = 9.
        // Odd heights round down: 5 gives 2.
        const int H[8] = {3, 6, 5, 9, 12, 8, 10, 14};
        for (int X = 0; X < 8; ++X) {
            P.fillRect(QRect(X * 2, 16 - H[X], 2, H[X]), In);
            P.fillRect(QRect(X * 2, 16 - H[X] / 2, 2, H[X] / 2), Out);
        }
        break;
    }
    default: {
        // Kind 4 gives bars 6 wide at x = 1 and x = 9; any other kind that gets here gives bars 3
        // wide at x = 4 and x = 9. The gap is 2 pixels either way. Both bars stand on the bottom
        // edge, as 3 + 13 and 8 + 8 are 16.
        const int W = Kind == 4 ? 6 : 3;
        P.fillRect(QRect(8 - W - 1, 3, W, 13), In);
        P.fillRect(QRect(9, 8, W, 8), Out);
        break;
    }
    }
    return QIcon(QPixmap::fromImage(Image));
}

} // namespace

// The index of an entry is its day minus 1. The English ending follows the last digit unless the
// tens digit is 1: 11, 12 and 13 get th, while 21 gets st, 22 nd, 23 rd and 31 st. Other languages
// show the bare number. clear() loses the current choice, so the caller has to restore it.
void TfmSettings::FillMonthDays()
{
    cmbMonthStarts->clear();
    const bool English = Lang().IsEnglish();
    for (int Day = 1; Day <= 31; ++Day) {
        QString Text = QString::number(Day);
        if (English) {
            const int Tens = Day % 100 / 10;
            const int Ones = Day % 10;
            if (Tens != 1 && Ones == 1)
                Text += QStringLiteral("st");
            else if (Tens != 1 && Ones == 2)
                Text += QStringLiteral("nd");
            else if (Tens != 1 && Ones == 3)
                Text += QStringLiteral("rd");
            else
                Text += QStringLiteral("th");
        }
        cmbMonthStarts->addItem(Text);
    }
}

// Replaces texts in place, so the combo entries and the three added buttons must exist before the
// first call. setItemText leaves the current choice alone, which lets this run again while the
// dialog is in use.
void TfmSettings::TranslateOwnTexts()
{
    const TLanguage &L = Lang();
    auto T = [&L](const char *Text) { return L.Translate(QLatin1String(Text)); };
    btHelp->setText(T("Help"));
    btPassword->setText(T("Password..."));
    btApply->setText(T("Apply"));
    const QString PerSecond = QStringLiteral("/") + T("s");
    // One text for each of the kDisplayFormatCount entries, in the order of the combo's indexes.
    // The parts are translated singly and then joined, which in English gives Automatic (bytes),
    // KB/s or Mbit/s.
    const QString Formats[kDisplayFormatCount] = {
        T("Automatic") + QStringLiteral(" (") + T("bytes") + QStringLiteral(")"),
        T("KB") + PerSecond,
        T("MB") + PerSecond,
        T("GB") + PerSecond,
        T("Automatic") + QStringLiteral(" (") + T("bits") + QStringLiteral(")"),
        T("Kbit") + PerSecond,
        T("Mbit") + PerSecond,
        T("Gbit") + PerSecond};
    for (int I = 0; I < kDisplayFormatCount; ++I)
        cmbDisplayFormat->setItemText(I, Formats[I]);
    // The order is that of the Kind numbers in TrayKindIcon, so the text and the picture of an
    // entry belong together.
    const char *Kinds[kTrayKindCount] = {"Colourful icon", "Dark icon", "Light icon",
                                         "Histogram",      "Thick bars", "Thin bars"};
    for (int I = 0; I < kTrayKindCount; ++I)
        cmbGraphIconKind->setItemText(I, T(Kinds[I]));
    {
        // English numbers its days "1st", "2nd" ...; the day stays chosen.
        const QSignalBlocker Block(cmbMonthStarts);
        // Day is an index, read before the refill: 14 stands for the 15th before and after. The
        // blocker keeps the combo's changes during the refill from reaching handlers as if the
        // user had chosen a day. On the first call the combo is empty, so Day is -1 and there is
        // nothing to restore.
        const int Day = cmbMonthStarts->currentIndex();
        FillMonthDays();
        if (Day >= 0)
            cmbMonthStarts->setCurrentIndex(Day);
    }
    // Only the word before the bar is translated; the patterns after it must stay as they are.
    feBackImage->Filter = T("Images") + QStringLiteral("|*.bmp;*.png;*.jpg;*.jpeg");
    UpdateEmailCaption();
    cbTransparent->setText(T("Transparent background in the taskbar"));
}

// A language change can arrive before FormCreate has made the buttons that TranslateOwnTexts
// writes to. btApply serves as the sign that they exist, and until then the event goes to the base
// class alone.
void TfmSettings::changeEvent(QEvent *Event)
{
    TfmBaseDialog::changeEvent(Event);
    if (Event->type() == QEvent::LanguageChange && btApply)
        RunGuarded([this] { TranslateOwnTexts(); });
}

// The order of the steps matters. The blank entries and the added buttons come before
// TranslateOwnTexts, which writes into them, and the lists are filled before LoadControls runs.
// The object names and the NoTranslate marks are set in here as well, so a new control with texts
// of its own needs its mark in the list below.
void TfmSettings::FormCreate()
{
    // 1: the fonts.
    cmbFontName->addItems(QFontDatabase::families());
    // Inserted at index 0 after the families are in, so it heads the list whatever fonts are
    // installed.
    cmbFontName->insertItem(0, QStringLiteral("default"));
    // 2: a double click on the button row opens the hidden settings.
    fmModalControls->installEventFilter(this);
    // An event filter sees only the events sent to the object it is installed on, so the row and
    // its flow panel each need it.
    fmModalControls->fpFlowPanel->installEventFilter(this);
    // 3: the grid, the preview; the hot-key edits sit in the page's layout.
    HourDisplay->LoadHours();
    // The preview is the only item in a layout without margins, so it fills the panel and follows
    // its size.
    Preview = Named(new THistogram(pnSampleGraph), "Preview");
    Preview->ShowBorder = true;
    pnSampleGraph->layout()->addWidget(Preview);
    // 4: the added buttons, each further left (Help, Password..., Apply, OK,
    // Cancel).
    btApply = Named(AddButton(QStringLiteral("Apply")), "btApply");
    btPassword = Named(AddButton(QStringLiteral("Password...")), "btPassword");
    btHelp = Named(AddButton(QStringLiteral("Help")), "btHelp");
    // Help is the README installed with the program.
    btHelp->setVisible(!InstalledReadme().isEmpty());
    // 5: lists (their texts follow the language in TranslateOwnTexts).
    for (int I = 0; I < kDisplayFormatCount; ++I)
        cmbDisplayFormat->addItem(QString());
    // The pictures are drawn once, here; a language change writes only the texts again.
    for (int I = 0; I < kTrayKindCount; ++I)
        cmbGraphIconKind->addItem(TrayKindIcon(I), QString());
    TranslateOwnTexts();
    FillColorSchemes();
    FillAdapterList();
    ConnectHandlers();
    // Texts made here follow the language through TranslateOwnTexts, and
    // the font and scheme names are stored as shown: the main window's
    // translation leaves them. Unit symbols stay as they are
    // (cmbFixedRateUnit).
    for (QObject *Done : std::initializer_list<QObject *>{cmbFontName, cmbColorScheme, cmbDisplayFormat, cmbFixedRateUnit,
                                                          cmbGraphIconKind, cmbMonthStarts, cbNotifyEmail,
                                                          cbTransparent, btApply, btPassword, btHelp})
        Done->setProperty("NoTranslate", true);
    // 6-10.
    LoadControls();
    // Comes last, when the other pages have been filled. With an empty hook the Reports tab keeps
    // its bare layout.
    if (OnCreateReportsPage)
        OnCreateReportsPage(this, ReportsLayout);
}

} // namespace flowtally
