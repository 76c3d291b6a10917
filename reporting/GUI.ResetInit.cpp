/*
 * Asks for confirmation before statistics are reset and takes the received and sent amounts to
 * start from. The amounts are typed as whole numbers with a unit, and the getters turn them into
 * bytes using the multiplier from the settings. Without an enabled adapter the inputs are
 * disabled, and both getters then return 0 whatever the fields contain. The dialog resets nothing
 * itself; it only supplies the numbers.
 */
#include "reporting/GUI.ResetInit.h"

#include "engine/Core.Adapters.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// Text that is not a whole number, or is negative, counts as 0. With a multiplier of 1024, "5" in
// MB gives 5 * 1048576 = 5242880.
qint64 BytesOf(const QLineEdit *Edit, const QComboBox *Unit)
{
    bool Ok = false;
    const qint32 Value = Edit->text().trimmed().toInt(&Ok);
    if (!Ok || Value < 0)
        return 0;
    // Widened before multiplying: the largest input is just under 2^31 and the largest factor
    // 2^30, so the product stays below 2^61 and fits.
    return qint64(Value) * TfmResetInit::UnitFactor(Unit->currentIndex());
}

} // namespace

TfmResetInit::TfmResetInit(const QString &Target, QWidget *Owner) : TfmBaseDialog(Owner), Target(Target)
{
    setObjectName(QStringLiteral("fmResetInit"));
    setWindowTitle(QStringLiteral("Flowtally"));
    auto *Layout = new QVBoxLayout(ClientArea());
    lbWarning = new QLabel(ClientArea());
    lbWarning->setObjectName(QStringLiteral("lbWarning"));
    lbWarning->setWordWrap(true);
    lbWarning->setTextFormat(Qt::PlainText);
    QFont Bold = lbWarning->font();
    Bold.setBold(true);
    lbWarning->setFont(Bold);
    lbWarning->setText(WarningText(Target));
    Layout->addWidget(lbWarning);

    gbResetTo = new QGroupBox(QStringLiteral("Reset usage data"), ClientArea());
    gbResetTo->setObjectName(QStringLiteral("gbResetTo"));
    auto *Grid = new QGridLayout(gbResetTo);
    // Fills the member pointers passed by reference. The order KB, MB, GB matters, because
    // UnitFactor computes from the item's position; MB is preselected.
    auto Row = [this, Grid](int R, QLabel *&Label, QLineEdit *&Edit, QComboBox *&Unit, const QString &Caption,
                            const char *LabelName, const char *EditName, const char *UnitName) {
        Label = new QLabel(Caption, gbResetTo);
        Label->setObjectName(QLatin1String(LabelName));
        Edit = new QLineEdit(QStringLiteral("0"), gbResetTo);
        Edit->setObjectName(QLatin1String(EditName));
        Label->setBuddy(Edit);
        Unit = new QComboBox(gbResetTo);
        Unit->setObjectName(QLatin1String(UnitName));
        Unit->addItems({QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")});
        Unit->setCurrentIndex(1);
        Grid->addWidget(Label, R, 0);
        Grid->addWidget(Edit, R, 1);
        Grid->addWidget(Unit, R, 2);
    };
    Row(0, lbBytesIn, leBytesIn, cmbBytesUnitIn, QStringLiteral("Received"), "lbBytesIn", "leBytesIn", "cmbBytesUnitIn");
    Row(1, lbBytesOut, leBytesOut, cmbBytesUnitOut, QStringLiteral("Sent"), "lbBytesOut", "leBytesOut",
        "cmbBytesUnitOut");
    Layout->addWidget(gbResetTo);
    Layout->addStretch(1);

    // Starting amounts go to an enabled adapter: without one there is
    // nothing to start from.
    const bool AnyEnabled = Adapters().GetEnabledCount() > 0;
    for (QWidget *W : {static_cast<QWidget *>(leBytesIn), static_cast<QWidget *>(cmbBytesUnitIn),
                       static_cast<QWidget *>(leBytesOut), static_cast<QWidget *>(cmbBytesUnitOut)})
        W->setEnabled(AnyEnabled);

    const int Dpi = logicalDpiX();
    resize(ScaleToDpi(550, Dpi), ScaleToDpi(300, Dpi));
}

void TfmResetInit::changeEvent(QEvent *Event)
{
    TfmBaseDialog::changeEvent(Event);
    // The warning is built again from the stored target, since the name is inserted into the
    // translated sentence and is not part of it.
    if (Event->type() == QEvent::LanguageChange && lbWarning)
        lbWarning->setText(WarningText(Target));
}

QString TfmResetInit::WarningText(const QString &Target)
{
    QString Quoted = Target;
    // Quotes inside the name are doubled before the outer pair is added, so only inner ones are
    // affected: Lab's LAN becomes 'Lab''s LAN'.
    Quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    QString Text = Lang().Translate(QStringLiteral("Are you sure you want to reset all statistics for %s?"));
    Text.replace(QStringLiteral("%s"), QLatin1Char('\'') + Quoted + QLatin1Char('\''));
    return Text;
}

qint64 TfmResetInit::UnitFactor(int Item)
{
    const quint8 Mult = Settings().Hidden->VolumeMult;
    // A multiplier setting above 1 or an item outside the list, such as -1 for no selection, gives
    // 0, which makes the whole amount 0.
    if (Mult > 1 || Item < 0 || Item > 2)
        return 0;
    const qint64 K = Mult == 0 ? 1024 : 1000;
    qint64 Factor = K;
    // Item 0 keeps one factor of K and each further item adds one: GB is item 2, so with 1024 the
    // result is 1024^3 = 1073741824.
    for (int I = 0; I < Item; ++I)
        Factor *= K;
    return Factor;
}

qint64 TfmResetInit::GetReceivedBytes() const
{
    // The enabled state set in the constructor is what decides here, so text in a disabled field
    // is never parsed.
    return leBytesIn->isEnabled() ? BytesOf(leBytesIn, cmbBytesUnitIn) : 0;
}

qint64 TfmResetInit::GetSentBytes() const
{
    return leBytesOut->isEnabled() ? BytesOf(leBytesOut, cmbBytesUnitOut) : 0;
}

} // namespace flowtally
