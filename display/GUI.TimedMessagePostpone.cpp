/*
 * Adds to the timed message a choice of when to remind about the quota again, and stores it when
 * the window closes. The constructor builds the controls, then FormCreate fills the list of
 * percentages from the stored threshold and preselects the kind of reminder used last. FormClose
 * turns the checked choice into settings and saves them before the base class calls the close
 * handler, which therefore finds them updated. This also happens when the countdown runs out, so
 * an untouched window stores its preselected choice.
 */
#include "display/GUI.TimedMessagePostpone.h"

#include "engine/Core.Quota.h"
#include "engine/Core.Settings.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QRadioButton>

namespace flowtally {

namespace {

// The quota's current period: day (also for the sliding window, which is
// counted from today), week, billing month.
bool DefaultQuotaPeriod(DayTime &From, DayTime &To)
{
    if (Quota().Kind > 3)
        return false;
    Quota().GetPeriod(From, To);
    return true;
}

} // namespace

// FormClose takes an empty QuotaPeriod as a quota without a period, but calls Now unchecked, so
// Now must always hold a function.
std::function<bool(DayTime &, DayTime &)> TfmTimedMessagePostpone::QuotaPeriod = DefaultQuotaPeriod;
std::function<DayTime()> TfmTimedMessagePostpone::Now = [] { return DayTime::now(); };

TfmTimedMessagePostpone::TfmTimedMessagePostpone(QWidget *Owner) : TfmTimedMessage(Owner)
{
    setObjectName(QStringLiteral("fmTimedMessagePostpone"));
    lbInfo->setFixedHeight(85);

    RemindMeGroupBox = new QGroupBox(this);
    RemindMeGroupBox->setObjectName(QStringLiteral("RemindMeGroupBox"));
    auto *Grid = new QGridLayout(RemindMeGroupBox);
    rbRemindTime = new QRadioButton(QStringLiteral("Remind me again in"), RemindMeGroupBox);
    rbRemindTime->setObjectName(QStringLiteral("rbRemindTime"));
    cmbRemindTime = new QComboBox(RemindMeGroupBox);
    cmbRemindTime->setObjectName(QStringLiteral("cmbRemindTime"));
    cmbRemindTime->addItems({QStringLiteral("One hour"), QStringLiteral("One day"), QStringLiteral("Three days"),
                             QStringLiteral("A week"), QStringLiteral("Never in this period")});
    cmbRemindTime->setCurrentIndex(0);
    rbRemindSize = new QRadioButton(QStringLiteral("Remind me again when I have used"), RemindMeGroupBox);
    rbRemindSize->setObjectName(QStringLiteral("rbRemindSize"));
    cmbRemindSize = new QComboBox(RemindMeGroupBox);
    cmbRemindSize->setObjectName(QStringLiteral("cmbRemindSize"));
    Grid->addWidget(rbRemindTime, 0, 0);
    Grid->addWidget(cmbRemindTime, 0, 1);
    Grid->addWidget(rbRemindSize, 1, 0);
    Grid->addWidget(cmbRemindSize, 1, 1);
    BottomArea()->layout()->addWidget(RemindMeGroupBox);

    // activated comes only from the user's choice, not from setCurrentIndex, so filling the lists
    // in FormCreate does not switch the radio buttons.
    connect(cmbRemindTime, qOverload<int>(&QComboBox::activated), rbRemindTime, [this] { rbRemindTime->setChecked(true); });
    connect(cmbRemindSize, qOverload<int>(&QComboBox::activated), rbRemindSize, [this] { rbRemindSize->setChecked(true); });

    resize(400, 354);
    FormCreate();
}

TfmTimedMessagePostpone *TfmTimedMessagePostpone::ShowTimedMessage(int Seconds, const QString &Text, TCloseEvent OnClose)
{
    return ShowOf<TfmTimedMessagePostpone>(Seconds, Text, std::move(OnClose));
}

void TfmTimedMessagePostpone::FormCreate()
{
    const int Threshold = Settings().QuotaNotifyThreshold;
    // Offers steps of 5 above the stored threshold, each inserted at the front so that the list
    // ascends: 80 gives 85, 90, 95 and 100 %. The number itself is kept as item data, which
    // FormClose reads back.
    if (Threshold < 100) {
        // A stored threshold below 0 offers the steps down to 5 %, not a
        // list without end.
        for (int V = 100; V > Threshold && V > 0; V -= 5)
            cmbRemindSize->insertItem(0, QStringLiteral("%1%").arg(V), V);
    } else {
        cmbRemindSize->addItem(QStringLiteral("100%"), 100);
    }
    cmbRemindSize->setCurrentIndex(0);
    if (Settings().QuotaReminderType == 1)
        rbRemindSize->setChecked(true);
    else
        rbRemindTime->setChecked(true);
}

void TfmTimedMessagePostpone::FormClose()
{
    TSettings &S = Settings();
    DayTime From;
    DayTime To;
    const bool HasPeriod = QuotaPeriod && QuotaPeriod(From, To);
    const double Current = Now().value();
    if (rbRemindTime->isChecked()) {
        // The cases follow the order of the entries added in the constructor, so both must change
        // together. Values count in days, hence 1.0 / 24 for an hour.
        switch (cmbRemindTime->currentIndex()) {
        case 0: S.QuotaNextNotify = DayTime(Current + 1.0 / 24); break;
        case 1: S.QuotaNextNotify = DayTime(Current + 1); break;
        case 2: S.QuotaNextNotify = DayTime(Current + 3); break;
        case 3: S.QuotaNextNotify = DayTime(Current + 7); break;
        // For "Never in this period" the time of day in To is dropped and 23:59:59.999 added: a
        // period ending on the 31st gives the last millisecond of that day.
        default:
            // A quota without a period end is reminded again in a week.
            S.QuotaNextNotify = HasPeriod ? DayTime(To.dateOnly().value() + DayTime::encodeTime(23, 59, 59, 999).value())
                                          : DayTime(Current + 7);
            break;
        }
        S.QuotaReminderType = 0;
    } else if (rbRemindSize->isChecked()) {
        // No delay is stored here, just the present moment. The chosen percentage becomes the new
        // threshold, so after picking 90 the next window offers 95 and 100.
        S.QuotaNextNotify = DayTime(Current);
        S.QuotaReminderType = 1;
        S.QuotaNotifyThreshold = cmbRemindSize->currentData().toInt();
    }
    S.Save();
    TfmTimedMessage::FormClose();
}

} // namespace flowtally
