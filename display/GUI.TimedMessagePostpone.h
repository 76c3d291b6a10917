#pragma once
// The quota reminder: a timed message that lets the user choose when to be
// reminded again, by time or by the share of the quota used.
#include "display/GUI.TimedMessage.h"
#include "engine/General.DayTime.h"

class QComboBox;
class QGroupBox;
class QRadioButton;

namespace flowtally {

class TfmTimedMessagePostpone : public TfmTimedMessage
{
    Q_OBJECT
public:
    explicit TfmTimedMessagePostpone(QWidget *Owner = nullptr);

    static TfmTimedMessagePostpone *ShowTimedMessage(int Seconds, const QString &Text, TCloseEvent OnClose = {});

    // The current quota period (first and last day); false when the quota
    // has none. The default asks the program's quota; tests replace it.
    static std::function<bool(DayTime &From, DayTime &To)> QuotaPeriod;
    // The present moment (tests fix it).
    static std::function<DayTime()> Now;

    QGroupBox *RemindMeGroupBox;
    QRadioButton *rbRemindTime;
    QComboBox *cmbRemindTime;
    QRadioButton *rbRemindSize;
    QComboBox *cmbRemindSize;

protected:
    void FormCreate();
    void FormClose() override;
};

} // namespace flowtally
