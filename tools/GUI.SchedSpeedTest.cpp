/*
 * Builds the form that offers timed speed tests: a heading, a check box and an interval in
 * minutes. The constructor makes the controls and ties the interval's edit to edIntervalChange,
 * which turns the OK button on or off at each change of the text. That tie comes after the start
 * value is set, so the check first runs on a later change.
 */
#include "tools/GUI.SchedSpeedTest.h"

#include "display/GUI.ModalButtonsFrame.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

namespace flowtally {

TfmSchedSpeedTest::TfmSchedSpeedTest(QWidget *Parent)
    : TfmBaseDialog(Parent)
{
    setObjectName(QStringLiteral("fmSchedSpeedTest"));
    setWindowTitle(QStringLiteral("Scheduled Speed Tests"));
    auto *layout = new QVBoxLayout(ClientArea());
    lbHeading = new QLabel(QStringLiteral(
                               "Here you can schedule speed tests to run automatically. Please note this will use a "
                               "share of your usage allowance."),
                           ClientArea());
    lbHeading->setObjectName(QStringLiteral("lbHeading"));
    lbHeading->setWordWrap(true);
    layout->addWidget(lbHeading);
    gbSettings = new QGroupBox(QStringLiteral("Settings"), ClientArea());
    gbSettings->setObjectName(QStringLiteral("gbSettings"));
    auto *row = new QHBoxLayout(gbSettings);
    cbEnableScheduledTest = new QCheckBox(QStringLiteral("Run a speed test every (minutes)"), gbSettings);
    cbEnableScheduledTest->setObjectName(QStringLiteral("cbEnableScheduledTest"));
    udInterval = new QSpinBox(gbSettings);
    udInterval->setObjectName(QStringLiteral("udInterval"));
    udInterval->setRange(5, 1440);
    udInterval->setSingleStep(5);
    udInterval->setValue(5);
    // The spin box creates this edit itself and its accessor is protected, so the edit is looked
    // up as a child.
    edInterval = udInterval->findChild<QLineEdit *>();
    edInterval->setObjectName(QStringLiteral("edInterval"));
    // Digits only; an empty or out-of-range text disables OK instead of
    // being corrected behind the user's back.
    udInterval->setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    // Limits the length and the characters, not the value: 2000 can be typed although the maximum
    // is 1440, and edIntervalChange then turns OK off.
    edInterval->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), edInterval));
    connect(edInterval, &QLineEdit::textChanged, this, [this] { edIntervalChange(); });
    row->addWidget(cbEnableScheduledTest);
    row->addWidget(udInterval);
    row->addStretch(1);
    layout->addWidget(gbSettings);
    layout->addStretch(1);
    const int dpi = logicalDpiX();
    resize(ScaleToDpi(560, dpi), ScaleToDpi(230, dpi));
}

void TfmSchedSpeedTest::edIntervalChange()
{
    // An empty text fails the conversion and leaves ok false, so it disables the button just as 4
    // or 1441 do.
    bool ok = false;
    const int value = edInterval->text().toInt(&ok);
    fmModalControls->btOK->setEnabled(ok && value >= udInterval->minimum() && value <= udInterval->maximum());
}

} // namespace flowtally
