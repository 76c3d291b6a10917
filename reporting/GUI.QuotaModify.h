#pragma once
// The quota set-up dialog: the period, flat or peak/off-peak counting, the
// counted direction, the unit and the one or two allowances. The caller
// fills it through the setters and reads it back through the getters on OK.
#include "display/GUI.BaseDialog.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace flowtally {

class TfmQuotaModify : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmQuotaModify(QWidget *Owner = nullptr);

    QLabel *lbQuotaKind;
    QComboBox *cmbQuotaKind = nullptr;
    QLabel *lbHours;
    QComboBox *cmbQuotaHours;
    QLabel *lbQuotaTraffic;
    QComboBox *cmbQuotaTraffic;
    QLabel *lbQuotaUnit;
    QComboBox *cmbAllowanceUnit;
    QLabel *lbOnPeakAllowance;
    QLineEdit *leOnPeakAllowance;
    QLabel *lbOffPeakAllowance;
    QLineEdit *leOffPeakAllowance;

    // Each selects the item of Value; a value outside the list changes nothing.
    void SetQuotaKind(int Value);
    void SetQuotaHours(bool Value);
    void SetQuotaTraffic(int Value);
    void SetQuotaUnit(int Value);
    void SetOnPeakAllowance(quint32 Value);
    void SetOffPeakAllowance(quint32 Value);

    int GetQuotaKind() const;
    bool GetQuotaHours() const;
    int GetQuotaTraffic() const;
    int GetQuotaUnit() const;
    // The number typed, 0 when the text is not an unsigned 32-bit integer.
    quint32 GetOnPeakAllowance() const;
    quint32 GetOffPeakAllowance() const;

protected:
    // A language switch: the sliding window's item is formatted here.
    void changeEvent(QEvent *Event) override;

private:
    void UpdateAllowanceFields();
    // The fourth item names the sliding window's length.
    void TranslateWindowItem();
};

} // namespace flowtally
