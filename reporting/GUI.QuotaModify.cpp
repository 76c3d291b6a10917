/*
 * Lets the user edit the terms of a quota through four lists and two number fields, without
 * touching the quota itself. The caller sets the values, runs the dialog and reads the getters
 * after acceptance. List positions double as the stored codes, so the order of the items is part
 * of the data format. The hours list decides whether the off-peak field is visible and how the
 * other allowance is labelled. The length of the sliding window comes from the settings and is put
 * into its item again after a language change.
 */
#include "reporting/GUI.QuotaModify.h"

#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

namespace flowtally {

namespace {

// An unknown code leaves the current item selected, which is the first one in a new dialog.
void SelectItem(QComboBox *Box, int Value)
{
    if (Value >= 0 && Value < Box->count())
        Box->setCurrentIndex(Value);
}

// Spaces around the number are accepted, so " 50 " gives 50. Empty text, "1.5", "-3" and
// 4294967296, which is one too large, all give 0.
quint32 AllowanceOf(const QLineEdit *Edit)
{
    bool Ok = false;
    const uint Value = Edit->text().trimmed().toUInt(&Ok);
    return Ok ? Value : 0;
}

} // namespace

TfmQuotaModify::TfmQuotaModify(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmQuotaModify"));
    setWindowTitle(QStringLiteral("Set up Quota"));
    auto *Layout = new QFormLayout(ClientArea());
    // The label and box parameters are references to the member pointers, so each call creates the
    // widgets and stores them in the dialog's fields.
    auto Combo = [this, Layout](QLabel *&Label, QComboBox *&Box, const char *LabelName, const char *BoxName,
                                const QString &Caption, const QStringList &Items) {
        Label = new QLabel(Caption, ClientArea());
        Label->setObjectName(QLatin1String(LabelName));
        Box = new QComboBox(ClientArea());
        Box->setObjectName(QLatin1String(BoxName));
        Box->addItems(Items);
        Box->setCurrentIndex(0);
        Label->setBuddy(Box);
        Layout->addRow(Label, Box);
    };
    // The position of an item is the value GetQuotaKind returns; inserting or reordering items
    // would change the meaning of stored quotas. The same holds for the three lists below.
    Combo(lbQuotaKind, cmbQuotaKind, "lbQuotaKind", "cmbQuotaKind", QStringLiteral("Quota type"),
          {QStringLiteral("Per Day"), QStringLiteral("Per Week"), QStringLiteral("Per Month"),
           QStringLiteral("Last %d hours")});
    Combo(lbHours, cmbQuotaHours, "lbHours", "cmbQuotaHours", QStringLiteral("Hours"),
          {QStringLiteral("Flat rate"), QStringLiteral("On/Off-peak")});
    Combo(lbQuotaTraffic, cmbQuotaTraffic, "lbQuotaTraffic", "cmbQuotaTraffic", QStringLiteral("Traffic"),
          {QStringLiteral("Total"), QStringLiteral("Downloads only"), QStringLiteral("Uploads only")});
    Combo(lbQuotaUnit, cmbAllowanceUnit, "lbQuotaUnit", "cmbAllowanceUnit", QStringLiteral("Volume unit"),
          {QStringLiteral("MB"), QStringLiteral("GB"), QStringLiteral("TB")});
    auto Edit = [this, Layout](QLabel *&Label, QLineEdit *&Box, const char *LabelName, const char *EditName,
                               const QString &Caption) {
        Label = new QLabel(Caption, ClientArea());
        Label->setObjectName(QLatin1String(LabelName));
        Box = new QLineEdit(ClientArea());
        Box->setObjectName(QLatin1String(EditName));
        Label->setBuddy(Box);
        Layout->addRow(Label, Box);
    };
    Edit(lbOnPeakAllowance, leOnPeakAllowance, "lbOnPeakAllowance", "leOnPeakAllowance",
         QStringLiteral("Peak allowance"));
    Edit(lbOffPeakAllowance, leOffPeakAllowance, "lbOffPeakAllowance", "leOffPeakAllowance",
         QStringLiteral("Off-peak allowance"));
    // Connected only after both allowance fields exist, because the handler uses them; filling the
    // lists earlier changes their index too.
    connect(cmbQuotaHours, &QComboBox::currentIndexChanged, this, [this] { UpdateAllowanceFields(); });

    // The sliding window's length is a setting: the fourth item says it.
    TranslateWindowItem();
    // The index change to the first item happened before the connection, so the initial state has
    // to be applied by hand.
    UpdateAllowanceFields();
    const int Dpi = logicalDpiX();
    resize(ScaleToDpi(520, Dpi), ScaleToDpi(360, Dpi));
}

// Index 3 is the sliding window's place in the list built by the constructor. Changing the text in
// place keeps the user's selection.
void TfmQuotaModify::TranslateWindowItem()
{
    cmbQuotaKind->setItemText(3, Lang().Translate(QStringLiteral("Last %d hours"))
                                     .replace(QStringLiteral("%d"), QString::number(Settings().SlidingWindowHours)));
}

void TfmQuotaModify::changeEvent(QEvent *Event)
{
    // The base class handles the event first, so the text with the number of hours is the one that
    // remains. The pointer starts as null, which covers an event that comes before the list is
    // created.
    TfmBaseDialog::changeEvent(Event);
    if (Event->type() == QEvent::LanguageChange && cmbQuotaKind)
        TranslateWindowItem();
}

// Hiding the off-peak field does not clear it: its getter still returns the number, and switching
// back to on/off-peak shows it again.
void TfmQuotaModify::UpdateAllowanceFields()
{
    const bool Peak = cmbQuotaHours->currentIndex() == 1;
    leOffPeakAllowance->setVisible(Peak);
    lbOffPeakAllowance->setVisible(Peak);
    lbOnPeakAllowance->setText(Lang().Translate(Peak ? QStringLiteral("Peak allowance") : QStringLiteral("Allowance")));
}

void TfmQuotaModify::SetQuotaKind(int Value) { SelectItem(cmbQuotaKind, Value); }

void TfmQuotaModify::SetQuotaHours(bool Value)
{
    SelectItem(cmbQuotaHours, Value ? 1 : 0);
    // Needed even though the list is connected: Qt signals only a changed index, and selecting the
    // item that is already current signals nothing.
    UpdateAllowanceFields();
}

void TfmQuotaModify::SetQuotaTraffic(int Value) { SelectItem(cmbQuotaTraffic, Value); }
void TfmQuotaModify::SetQuotaUnit(int Value) { SelectItem(cmbAllowanceUnit, Value); }
void TfmQuotaModify::SetOnPeakAllowance(quint32 Value) { leOnPeakAllowance->setText(QString::number(Value)); }
void TfmQuotaModify::SetOffPeakAllowance(quint32 Value) { leOffPeakAllowance->setText(QString::number(Value)); }

int TfmQuotaModify::GetQuotaKind() const
{
    const int I = cmbQuotaKind->currentIndex();
    // An index of -1, meaning no selection, falls back to 0, the daily quota.
    return I >= 1 && I <= 3 ? I : 0;
}

bool TfmQuotaModify::GetQuotaHours() const { return cmbQuotaHours->currentIndex() == 1; }

int TfmQuotaModify::GetQuotaTraffic() const
{
    const int I = cmbQuotaTraffic->currentIndex();
    return I >= 1 && I <= 2 ? I : 0;
}

int TfmQuotaModify::GetQuotaUnit() const
{
    const int I = cmbAllowanceUnit->currentIndex();
    return I >= 1 && I <= 2 ? I : 0;
}

quint32 TfmQuotaModify::GetOnPeakAllowance() const { return AllowanceOf(leOnPeakAllowance); }
quint32 TfmQuotaModify::GetOffPeakAllowance() const { return AllowanceOf(leOffPeakAllowance); }

} // namespace flowtally
