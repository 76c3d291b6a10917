// The running program's tray icon under a real X11 tray (Xvfb, openbox,
// tint2): it docks once, its graph picture follows the rates, a click opens
// the click action's window, and after tint2 restarts it is back once. Its
// global hot key is let go while the settings dialog is open and grabbed
// again, with the combination chosen there, once OK closes it.
#include "display/X11Session.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/HotKey.h"
#include "display/linux/TrayIcon.Linux.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Settings.h"
#include "display/linux/GlobalHotKey.Linux.h"
#include "app/GUI.MainView.h"
#include "tools/GUI.Settings.h"
#include "reporting/GUI.UsageReport.h"
#include "tests/engine/TempDatabase.h"

#include <QApplication>
#include <QProcess>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_MAINVIEW_DISPLAY";

uint32_t g_in = 100000;

std::unique_ptr<TIfList> OneAdapter()
{
    auto List = std::make_unique<TIfList>();
    TIfItem *Item = List->FindOrAdd(QStringLiteral("eth0"));
    Item->InOctets = g_in;
    Item->OutOctets = g_in / 3;
    Item->Gateways.push_back(IPAddrFromOctets(10, 0, 0, 1));
    return List;
}

} // namespace

TEST(MainViewTrayX11, IconDocksFollowsTheRatesOpensTheClickActionAndComesBackOnce)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb", "openbox", "tint2", "xdotool"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " for the X11 tray test";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(ChildDisplayVariable, QStringLiteral("MainViewTrayX11Child.DISABLED_Scenario"), &Output))
        << Output.toStdString();
}

// Runs only as the child of the test above (disabled otherwise).
TEST(MainViewTrayX11Child, DISABLED_Scenario)
{
    const int Display = X11Session::ChildDisplay(ChildDisplayVariable);
    if (Display < 0)
        GTEST_SKIP() << "runs only as the child process of MainViewTrayX11";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.Attach(Display, &Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();

    test::TempDatabase Db;
    FreeAdapters();
    Adapters().SetSources({&OneAdapter, [] { return DayTime::now(); }, [] { return QStringLiteral("tester"); }});
    Adapters().Refresh();
    Adapters().Save();
    FreeAdapters();
    Adapters().SetSources({&OneAdapter, [] { return DayTime::now(); }, [] { return QStringLiteral("tester"); }});
    Settings().Load();
    Settings().GraphIconKind = 3;
    Settings().TrayClick = 5;
    Settings().GraphHotkey = scCtrl | scAlt | 'K';
    Settings().Save();

    auto View = std::make_unique<TfmMainView>();
    View->Hooks.IsPrimary = [] { return true; };
    View->Hooks.Quit = [] {};
    View->FormCreate();
    View->tmRead->stop(); // ticks are driven here
    const pid_t Self = getpid();
    const auto DockedOnce = [&] {
        const QList<quint32> Windows = Session.EmbeddedWindowsOf(Self);
        return Windows.size() == 1 && View->TrayIcon->TrayWindow() &&
               View->TrayIcon->TrayWindow()->internalWinId() == Windows[0];
    };
    const auto Settled = [&] {
        X11Session::WaitFor([] { return false; }, 500);
        return X11Session::WaitFor(DockedOnce);
    };
    ASSERT_TRUE(X11Session::WaitFor(DockedOnce));
    ASSERT_TRUE(Settled());

    // The graph picture follows the rates.
    View->tmReadTimer();
    const QImage Quiet = View->TrayIcon->Icon().pixmap(View->TrayIcon->GetIconSize()).toImage();
    for (int I = 0; I < 3; ++I) {
        g_in += 900000;
        View->tmReadTimer();
    }
    const QImage Busy = View->TrayIcon->Icon().pixmap(View->TrayIcon->GetIconSize()).toImage();
    EXPECT_NE(Quiet, Busy);

    // A click opens the click action: the usage report window.
    const QString Window = QString::number(View->TrayIcon->TrayWindow()->internalWinId());
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {"mousemove", "--window", Window, "3", "3", "click", "1"}), 0);
    const auto ReportOpen = [] {
        for (QWidget *W : QApplication::topLevelWidgets())
            if (qobject_cast<TfmUsageReport *>(W) && W->isVisible())
                return true;
        return false;
    };
    EXPECT_TRUE(X11Session::WaitFor(ReportOpen));

    // tint2 restarts: the icon is back exactly once. (The report window is
    // closed first: the window manager's frame makes it count as embedded.)
    for (QWidget *W : QApplication::topLevelWidgets())
        if (qobject_cast<TfmUsageReport *>(W))
            W->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(Session.StopTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Session.EmbeddedWindowsOf(Self).isEmpty(); }));
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor(DockedOnce));
    EXPECT_TRUE(Settled());

    // The hot key: let go while the settings dialog records combinations,
    // grabbed again with the new one once OK closed it.
    auto *Grabber = static_cast<TPlatformHotKeyGrabber *>(View->GraphHotKey.get());
    EXPECT_TRUE(Grabber->IsRegistered());
    View->acSettings->trigger();
    TfmSettings *Form = nullptr;
    for (QWidget *W : QApplication::topLevelWidgets())
        if (auto *F = qobject_cast<TfmSettings *>(W); F && F->isVisible())
            Form = F;
    ASSERT_TRUE(Form);
    EXPECT_FALSE(Grabber->IsRegistered()) << "let go while the dialog is open";
    Form->GraphHotKeyEdit->HotKey = scCtrl | scShift | 'G';
    Form->fmModalControls->btOK->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(View->GraphHotKey->ShortCut, scCtrl | scShift | 'G');
    EXPECT_TRUE(Grabber->IsRegistered()) << "grabbed again once the dialog is gone";

    View.reset();
    for (QWidget *W : QApplication::topLevelWidgets())
        W->close();
    FreeAdapters();
    FreeSettings();
}
