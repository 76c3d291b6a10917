// The usage report window: tabs, filters, the General panes, the toolbar's
// state and its backup, restore and reset commands.
#include "reporting/GUI.UsageReport.h"

#include "display/ModalHelper.h"
#include "engine/Core.Formatter.h"
#include "engine/General.DayTime.h"
#include "engine/General.Lang.h"
#include "reporting/UsageFixture.h"
#include "display/GUI.PassPrompt.h"
#include "reporting/GUI.ResetInit.h"

#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QToolButton>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// Two adapters and two users, each user recorded on one adapter alone, so a user filter and an
// adapter filter each pick out a total of their own: 1,100,000 for alice on eth0, 2,200,000 for
// bob on wlan0.
class UsageReportWindowTest : public test::UsageFixture
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first, since the adapters and records are added on top of
        // it.
        UsageFixture::SetUp();
        Eth0 = AddAdapter(QStringLiteral("eth0"));
        Wlan0 = AddAdapter(QStringLiteral("wlan0"));
        AddAdapter(QStringLiteral("down0"), akLocal, false);
        // This month's usage (the panes follow the real date).
        const DayTime Now = DayTime::now();
        // Received plus sent gives 1,100,000 here and 2,200,000 in the next record; unfiltered
        // they add up to the 3,300,000 the pane test expects. Both records share one Now, so they
        // cannot fall into different periods.
        Record(Eth0, QStringLiteral("alice"), Now, 1000000, 100000);
        Record(Wlan0, QStringLiteral("bob"), Now, 2000000, 200000);
        User = QStringLiteral("alice");
    }

    // Finds the first action of the menu itself whose text matches exactly; submenus are not
    // searched. A missing entry gives nullptr, which the menu test uses as its proof that "down0"
    // is not listed. Calls that trigger the result directly need the entry to exist.
    QAction *MenuItem(QMenu *Menu, const QString &Text)
    {
        for (QAction *A : Menu->actions())
            if (A->text() == Text)
                return A;
        return nullptr;
    }

    // Kept so that a test can change the adapter's counters after the window has been built.
    TAdapterItemEx *Eth0 = nullptr;
    TAdapterItemEx *Wlan0 = nullptr;
};

TEST_F(UsageReportWindowTest, TabsMenusAndCaption)
{
    // Both switches are set before the window is built, because the test looks at the tabs right
    // after construction.
    Settings().TrackMode = 0;
    Settings().EnablePeerSync = false;
    auto W = std::make_unique<TfmUsageReport>();
    // QTabWidget counts hidden tabs too, so eight holds although two of them are not visible here.
    EXPECT_EQ(W->pcMain->count(), 8);
    EXPECT_EQ(W->pcMain->currentWidget(), W->tsGeneral);
    EXPECT_FALSE(W->pcMain->isTabVisible(W->pcMain->indexOf(W->tsProcess)));
    EXPECT_FALSE(W->pcMain->isTabVisible(W->pcMain->indexOf(W->tsComputer)));
    // The hidden tabs are in the list as well: their layout must exist whether or not the tab is
    // shown.
    for (QWidget *Tab : {W->tsPerDay, W->tsPerWeek, W->tsPerMonth, W->tsPerYear, W->tsCustom, W->tsProcess, W->tsComputer})
        EXPECT_NE(W->FrameLayout(Tab), nullptr) << Tab->objectName().toStdString();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("Usage Report for All Users Combined"));

    // Users from the database, enabled adapters without the disabled one.
    EXPECT_NE(MenuItem(W->pmUsers, QStringLiteral("alice")), nullptr);
    EXPECT_NE(MenuItem(W->pmUsers, QStringLiteral("bob")), nullptr);
    EXPECT_NE(MenuItem(W->pmDisplay, QStringLiteral("eth0")), nullptr);
    EXPECT_EQ(MenuItem(W->pmDisplay, QStringLiteral("down0")), nullptr);

    // The two menus combine: the user replaces "All Users Combined", then the adapter is added in
    // brackets, and the user stays selected.
    MenuItem(W->pmUsers, QStringLiteral("bob"))->trigger();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("Usage Report for bob"));
    MenuItem(W->pmDisplay, QStringLiteral("wlan0"))->trigger();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("Usage Report for bob [wlan0]"));
    THourStatus Hours;
    QString UserName, AdapterName;
    // GetFilter hands back its results through the three arguments. No hour action has been
    // triggered yet, hence hsIgnoreHour.
    W->GetFilter(Hours, UserName, AdapterName);
    EXPECT_EQ(UserName, QStringLiteral("bob"));
    EXPECT_EQ(AdapterName, QStringLiteral("wlan0"));
    EXPECT_EQ(Hours, THourStatus::hsIgnoreHour);
    // The hour actions exclude one another, so choosing on-peak must also take the check mark off
    // acAllHours.
    W->acOnPeak->trigger();
    W->GetFilter(Hours, UserName, AdapterName);
    EXPECT_EQ(Hours, THourStatus::hsOnPeakHour);
    EXPECT_FALSE(W->acAllHours->isChecked());
    W->acOffPeak->trigger();
    W->GetFilter(Hours, UserName, AdapterName);
    EXPECT_EQ(Hours, THourStatus::hsOffPeakHour);
    // User and adapter are cleared separately. The off-peak choice is still in force here, yet the
    // caption is back to its first form, as it names no hours.
    W->pmiAllUsers->trigger();
    W->pmiAllAdapters->trigger();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("Usage Report for All Users Combined"));

    // The new settings are checked on a second window built after the change; the first one is not
    // expected to follow.
    Settings().TrackMode = 1;
    Settings().EnablePeerSync = true;
    auto W2 = std::make_unique<TfmUsageReport>();
    EXPECT_TRUE(W2->pcMain->isTabVisible(W2->pcMain->indexOf(W2->tsProcess)));
    EXPECT_TRUE(W2->pcMain->isTabVisible(W2->pcMain->indexOf(W2->tsComputer)));
}

TEST_F(UsageReportWindowTest, GeneralPanesFollowKindsAndFilters)
{
    // The panes keep their kind as a number in the settings, one setting each, and these must
    // stand before the window is built.
    Settings().GeneralLeftPane = 2;  // this month
    Settings().GeneralRightPane = 5; // since the first record
    auto W = std::make_unique<TfmUsageReport>();
    const TFormatter &F = Formatter();
    EXPECT_EQ(W->lbLeftPane->text(), QStringLiteral("This Month ▼"));
    EXPECT_EQ(W->lbRightPane->text(), QStringLiteral("Since ▼"));
    // The expected texts come from the same formatter as the labels, so what is tested is the sum,
    // 1,000,000 + 2,000,000 received, and not the choice of unit.
    EXPECT_EQ(W->lbLeftRecvValue->text(), F.FormatVolume(3000000, QStringLiteral("▼")));
    EXPECT_EQ(W->lbLeftSentValue->text(), F.FormatVolume(300000, QStringLiteral("▲")));
    EXPECT_EQ(W->lbLeftTotalValue->text(), F.FormatVolume(3300000));
    // Both records are from now, so "since the first record" covers the same usage as "this month"
    // and gives the same total.
    EXPECT_EQ(W->lbRightTotalValue->text(), F.FormatVolume(3300000));
    EXPECT_FALSE(W->lbRightPaneSub->text().isEmpty()); // the first day

    MenuItem(W->pmUsers, QStringLiteral("alice"))->trigger();
    EXPECT_EQ(W->lbLeftTotalValue->text(), F.FormatVolume(1100000));
    // The user filter is lifted before the adapter is chosen. With alice still selected, wlan0
    // would match no record, since it carries bob's usage alone.
    W->pmiAllUsers->trigger();
    MenuItem(W->pmDisplay, QStringLiteral("wlan0"))->trigger();
    EXPECT_EQ(W->lbLeftTotalValue->text(), F.FormatVolume(2200000));

    // The right title opens the kind menu; "Last %d hours" then holds.
    QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // The event is delivered before sendEvent returns, so the menu already carries the right
    // pane's check mark on the next line.
    QCoreApplication::sendEvent(W->lbRightPane, &Release);
    EXPECT_TRUE(W->pmiSince->isChecked());
    // Triggering an action from code does not close the popup as a click would, so the menu is
    // closed by hand. Both panes share this menu, and the title clicked last decides which pane
    // the choice goes to.
    W->pmiLastHours->trigger();
    W->pmPaneType->close();
    // The choice is stored at once, in the settings object and as text in the CONFIG table,
    // without the window being closed.
    EXPECT_EQ(Settings().GeneralRightPane, 4);
    EXPECT_EQ(W->lbRightPane->text(), QStringLiteral("Last 24 hours ▼"));
    // The line under the title held the first day for "Since"; it must be emptied when the kind
    // changes.
    EXPECT_EQ(W->lbRightPaneSub->text(), QString());
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'GeneralRightPane'")),
              QStringLiteral("4"));
    // The session pane: the counters since the reset, whatever the filter.
    Eth0->TotalIn = 777;
    Eth0->TotalOut = 23;
    // The wlan0 filter is still active, yet the pane has to show eth0's 777 + 23 = 800. The same
    // release event serves for the left title.
    QCoreApplication::sendEvent(W->lbLeftPane, &Release);
    W->pmiSession->trigger();
    W->pmPaneType->close();
    EXPECT_EQ(W->lbLeftTotalValue->text(), F.FormatVolume(800));
}

TEST_F(UsageReportWindowTest, ToolbarStateByTab)
{
    // Peer sync makes the computer tab visible, and the test needs to switch to it.
    Settings().EnablePeerSync = true;
    auto W = std::make_unique<TfmUsageReport>();
    EXPECT_FALSE(W->acExport->isEnabled()); // not on General
    EXPECT_FALSE(W->acShowChart->isEnabled());
    EXPECT_TRUE(W->acBackup->isEnabled());
    W->pcMain->setCurrentWidget(W->tsComputer);
    // On this tab neither the user and adapter menus nor the reset apply, while the chart switch
    // becomes available. The per-day tab below must turn the menus and the reset on again.
    EXPECT_FALSE(W->tbUsers->isEnabled());
    EXPECT_FALSE(W->tbDisplay->isEnabled());
    EXPECT_FALSE(W->acReset->isEnabled());
    EXPECT_TRUE(W->acShowChart->isEnabled());
    W->pcMain->setCurrentWidget(W->tsPerDay);
    EXPECT_TRUE(W->tbUsers->isEnabled());
    EXPECT_TRUE(W->acReset->isEnabled());
    // A joined tab is refreshed on activation and on every filter change.
    int Refreshes = 0;
    // The hook is set before the tab is made current, so that the activation itself is counted.
    // The exact counts 1 and 2 also show that one change causes one refresh and not several.
    W->TabHooks[W->tsPerWeek].Refresh = [&] { ++Refreshes; };
    W->pcMain->setCurrentWidget(W->tsPerWeek);
    EXPECT_EQ(Refreshes, 1);
    W->acOnPeak->trigger();
    EXPECT_EQ(Refreshes, 2);
}

// The tool bar's buttons show their pictures (24 x 24) over their
// captions; the window opens 800 x 600, centred on the screen.
TEST_F(UsageReportWindowTest, ToolbarPicturesAndPlace)
{
    auto W = std::make_unique<TfmUsageReport>();
    for (QToolButton *B : {W->tbDisplay, W->tbUsers, W->tbReset, W->tbBackup, W->tbRestore, W->tbExport}) {
        SCOPED_TRACE(B->objectName().toStdString());
        EXPECT_EQ(B->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        EXPECT_EQ(B->iconSize(), QSize(24, 24));
        // An icon without a picture yields a null pixmap, so this catches a picture that failed to
        // load.
        EXPECT_FALSE(B->icon().pixmap(24, 24).isNull());
        EXPECT_FALSE(B->text().isEmpty());
    }
    // Six different pictures.
    std::vector<QImage> Pictures;
    // All pictures are brought to one pixel format, since images of different formats could
    // compare unequal although they look the same.
    for (QToolButton *B : {W->tbDisplay, W->tbUsers, W->tbReset, W->tbBackup, W->tbRestore, W->tbExport})
        Pictures.push_back(B->icon().pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32));
    // J stays below I, so each pair is compared once, 15 pairs for six pictures, and no picture
    // with itself.
    for (size_t I = 0; I < Pictures.size(); ++I)
        for (size_t J = 0; J < I; ++J)
            EXPECT_NE(Pictures[I], Pictures[J]) << I << " " << J;
    QScreen *Screen = QGuiApplication::primaryScreen();
    ASSERT_NE(Screen, nullptr);
    // The centre is that of the available area, without task bars and the like. Whole-pixel
    // centres are subject to rounding, hence the tolerance of 2 over both axes together.
    EXPECT_LE((W->geometry().center() - Screen->availableGeometry().center()).manhattanLength(), 2);
}

TEST_F(UsageReportWindowTest, ApplicationsPeriodSelector)
{
    // Application tracking makes the process tab visible, which ShowProcessInfo has to bring to
    // the front below.
    Settings().TrackMode = 1;
    auto W = std::make_unique<TfmUsageReport>();
    // A preset period fills both date fields and locks them; a single day has the same date at
    // both ends.
    W->cmbProcessPeriod->setCurrentIndex(1); // yesterday
    const QDate Yesterday = QDate::currentDate().addDays(-1);
    EXPECT_EQ(W->deProcessDateLo->date(), Yesterday);
    EXPECT_EQ(W->deProcessDateHi->date(), Yesterday);
    EXPECT_FALSE(W->deProcessDateLo->isEnabled());
    // Switching to custom unlocks the fields but leaves yesterday in them as the starting point
    // for editing.
    W->cmbProcessPeriod->setCurrentIndex(5); // custom keeps the dates
    EXPECT_TRUE(W->deProcessDateLo->isEnabled());
    EXPECT_EQ(W->deProcessDateHi->date(), Yesterday);
    // A period handed over from a list.
    W->ShowProcessInfo(DayTime::fromDate(QDate(2026, 3, 2)), DayTime::fromDate(QDate(2026, 3, 8)));
    // The handed-over period has to land on the custom entry, the one that keeps the dates it is
    // given, with both ends exactly as passed and open to editing.
    EXPECT_EQ(W->pcMain->currentWidget(), W->tsProcess);
    EXPECT_EQ(W->cmbProcessPeriod->currentIndex(), 5);
    EXPECT_EQ(W->deProcessDateLo->date(), QDate(2026, 3, 2));
    EXPECT_EQ(W->deProcessDateHi->date(), QDate(2026, 3, 8));
    EXPECT_TRUE(W->deProcessDateHi->isEnabled());
}

TEST_F(UsageReportWindowTest, ClosingStoresChartSwitchAndCustomRange)
{
    Settings().ShowUsageChart = false;
    // Held by a plain pointer, because closing the window makes it delete itself; a unique_ptr
    // would delete it a second time.
    auto *W = new TfmUsageReport();
    W->show();
    W->acShowChart->setChecked(true);
    W->deCustomDateLo->setDate(QDate(2026, 2, 1));
    W->deCustomDateHi->setDate(QDate(2026, 2, 28));
    // QPointer turns null when the object dies, so the deletion can be checked after W itself no
    // longer points to a live window.
    QPointer<TfmUsageReport> Guard(W);
    W->close();
    // No event loop runs in the test body, so the deferred deletion must be delivered explicitly
    // by its event type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Guard.isNull());
    EXPECT_TRUE(Settings().ShowUsageChart);
    EXPECT_EQ(Settings().CustomDateFrom.date(), QDate(2026, 2, 1));
    EXPECT_EQ(Settings().CustomDateTo.date(), QDate(2026, 2, 28));
}

// Under the C locale the dates are written in the program language's form,
// the Custom tab's date fields too: every date of the window takes one form.
TEST_F(UsageReportWindowTest, DateFieldsTakeTheFormOfTheWindowsOtherDates)
{
    // Whether a variable was set is kept apart from its value, as qgetenv gives an empty array
    // both for an unset variable and for an empty one.
    QByteArray Old[3];
    bool Had[3] = {};
    const char *Names[] = {"LC_ALL", "LC_TIME", "LANG"};
    for (int I = 0; I < 3; ++I) {
        Had[I] = qEnvironmentVariableIsSet(Names[I]);
        Old[I] = qgetenv(Names[I]);
        // LC_ALL and LC_TIME take precedence over LANG for dates, so all three are cleared before
        // LANG is set.
        qunsetenv(Names[I]);
    }
    qputenv("LANG", "C.UTF-8");
    // A default-constructed QLocale is the current default locale, so this has to be taken before
    // setDefault replaces it.
    const QLocale System;
    QLocale::setDefault(QLocale::c());
    const QString Language = Lang().CurrentName();
    Lang().SetLanguage(QStringLiteral("Chinese (Simplified)"));
    // Puts everything back on leaving the test by any path. The window is declared later and
    // therefore destroyed first, while the changed locale and language are still in force.
    const auto Restore = qScopeGuard([&] {
        Lang().SetLanguage(Language);
        QLocale::setDefault(System);
        for (int I = 0; I < 3; ++I) {
            if (Had[I])
                qputenv(Names[I], Old[I]);
            else
                qunsetenv(Names[I]);
        }
    });
    auto W = std::make_unique<TfmUsageReport>();
    // A day of 17 cannot be read as a month, so the order of the parts is certain in the text.
    W->deCustomDateLo->setDate(QDate(2026, 12, 17));
    // Field and DateText are held to the same literal, which ties the widget's display format to
    // the text used elsewhere.
    EXPECT_EQ(DateText(QDate(2026, 12, 17)), QStringLiteral("2026/12/17"));
    EXPECT_EQ(W->deCustomDateLo->text(), QStringLiteral("2026/12/17"));
}

TEST_F(UsageReportWindowTest, ResetBehindThePassword)
{
    auto W = std::make_unique<TfmUsageReport>();
    // The password is set after the window was built, so the command has to look for it when it is
    // triggered.
    Settings().SetUserPass(QStringLiteral("secret"));
    // Cancel, then a wrong password: nothing happens (the wrong one gets the
    // prompt's own error box, the command none).
    test::WhenModal<TfmPassPrompt>([](TfmPassPrompt *P) { P->reject(); });
    // The trigger returns after the modal dialog has ended, which is why its handler is registered
    // beforehand.
    W->acReset->trigger();
    EXPECT_EQ(UsageRows(), 2);
    // "Secret" differs from the password in case alone, so the comparison must be case-sensitive.
    // The handler for the error box is registered before accept(), which is the call that opens
    // the box.
    test::WhenModal<TfmPassPrompt>([](TfmPassPrompt *P) {
        P->lePassword->setText(QStringLiteral("Secret"));
        test::WhenModal<QMessageBox>([](QMessageBox *B) { B->accept(); });
        P->accept();
    });
    W->acReset->trigger();
    EXPECT_EQ(UsageRows(), 2);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The right one, then the dialog for the selected user: only bob's go.
    MenuItem(W->pmUsers, QStringLiteral("bob"))->trigger();
    // The handlers are nested in the order of the dialogs: the reset dialog follows an accepted
    // prompt, so its handler is set inside the prompt's.
    test::WhenModal<TfmPassPrompt>([](TfmPassPrompt *P) {
        P->lePassword->setText(QStringLiteral("secret"));
        test::WhenModal<TfmResetInit>([](TfmResetInit *D) {
            EXPECT_EQ(D->Target, QStringLiteral("bob"));
            D->reject();
        });
        P->accept();
    });
    W->acReset->trigger();
    // Leaving the second dialog by Cancel must delete nothing even though the password was right.
    EXPECT_EQ(UsageRows(), 2);
    test::WhenModal<TfmPassPrompt>([](TfmPassPrompt *P) {
        P->lePassword->setText(QStringLiteral("secret"));
        test::WhenModal<TfmResetInit>([](TfmResetInit *D) { D->accept(); });
        P->accept();
    });
    W->acReset->trigger();
    EXPECT_EQ(UsageRows(QStringLiteral("WHERE S.NAME = 'bob'")), 0);
    EXPECT_EQ(UsageRows(QStringLiteral("WHERE S.NAME = 'alice'")), 1);
}

TEST_F(UsageReportWindowTest, BackupAndRestoreCommands)
{
    QTemporaryDir Dir;
    const QString File = Dir.filePath(QStringLiteral("copy.DB3"));
    auto W = std::make_unique<TfmUsageReport>();
    int Asked = 0;
    // Stands in for the file dialog: it fills in the name and returns true, as if the user had
    // confirmed. Both commands go through it, which Asked counts.
    W->SelectBackupFile = [&](QString &Name, bool) {
        ++Asked;
        Name = File;
        return true;
    };
    W->acBackup->trigger();
    // The test stops here if there is no copy, before it deletes what the copy is to bring back.
    ASSERT_TRUE(QFileInfo::exists(File));
    // Deleting the users makes the restore visible, as the count of two below has to hold again
    // afterwards.
    TempDatabase::Exec(QStringLiteral("DELETE FROM USER"));
    // Restore ends with the restart note.
    bool Noted = false;
    // Noted starts as false, so the check fails as well if no message box appears.
    test::WhenModal<QMessageBox>([&](QMessageBox *B) {
        Noted = B->text() == QStringLiteral("Please restart the app for changes to take effect");
        B->accept();
    });
    W->acRestore->trigger();
    EXPECT_TRUE(Noted);
    EXPECT_EQ(UsageRows(), 2);
    EXPECT_EQ(Asked, 2);
    // A cancelled file dialog does nothing.
    W->SelectBackupFile = [](QString &, bool) { return false; };
    W->acRestore->trigger();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
