#pragma once
// "Scheduled Speed Tests": whether and how often the program runs a speed
// test by itself.
#include "display/GUI.BaseDialog.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace flowtally {

class TfmSchedSpeedTest : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmSchedSpeedTest(QWidget *Parent = nullptr);

    QLabel *lbHeading;
    QGroupBox *gbSettings;
    QCheckBox *cbEnableScheduledTest;
    // The interval in minutes: the edit with its up-down buttons.
    QSpinBox *udInterval;
    QLineEdit *edInterval;

private:
    void edIntervalChange();
};

} // namespace flowtally
