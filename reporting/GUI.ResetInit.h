#pragma once
// Confirms the reset of the recorded usage of one user (or of all users) and
// asks for the amounts the usage should start from afterwards. It only asks:
// the caller deletes and records.
#include "display/GUI.BaseDialog.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

namespace flowtally {

class TfmResetInit : public TfmBaseDialog
{
    Q_OBJECT
public:
    // Target names what is reset (a user name or "All Users Combined").
    explicit TfmResetInit(const QString &Target, QWidget *Owner = nullptr);

    QLabel *lbWarning = nullptr;
    QGroupBox *gbResetTo;
    QLabel *lbBytesIn;
    QLineEdit *leBytesIn;
    QComboBox *cmbBytesUnitIn;
    QLabel *lbBytesOut;
    QLineEdit *leBytesOut;
    QComboBox *cmbBytesUnitOut;

    QString Target;

    // The starting amounts in bytes: the whole number typed times the unit;
    // 0 for anything else (fractions, negative numbers, other text).
    qint64 GetReceivedBytes() const;
    qint64 GetSentBytes() const;

    // The question with Target quoted ('Bob''s Laptop').
    static QString WarningText(const QString &Target);
    // Bytes of the unit item (0 KB, 1 MB, 2 GB) by the volume setting; 0 for
    // a volume setting other than binary or decimal.
    static qint64 UnitFactor(int Item);

protected:
    // A language switch: the question names Target, so it is made anew.
    void changeEvent(QEvent *Event) override;
};

} // namespace flowtally
