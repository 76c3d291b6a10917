// The tracking notice under a real window manager (Xvfb and openbox): it
// waits while a modal dialog is open, a dialog opened after it stands above
// it (the notice is no window that stays on top), and Alt+F4 closes it.
#include "Readiness.h"
#include "app/GUI.TrackingNotice.h"
#include "display/X11Session.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_TRACKING_NOTICE_DISPLAY";

xcb_connection_t *Connection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// The window manager's stacking order of its clients, bottom first.
std::vector<uint32_t> ClientStacking()
{
    xcb_connection_t *C = Connection();
    const char *Name = "_NET_CLIENT_LIST_STACKING";
    xcb_intern_atom_reply_t *Atom = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(strlen(Name)), Name), nullptr);
    std::vector<uint32_t> Values;
    if (!Atom)
        return Values;
    const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
    xcb_get_property_reply_t *Reply =
        xcb_get_property_reply(C, xcb_get_property(C, 0, Root, Atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    free(Atom);
    if (Reply && Reply->format == 32) {
        const auto *Data = static_cast<const uint32_t *>(xcb_get_property_value(Reply));
        Values.assign(Data, Data + xcb_get_property_value_length(Reply) / 4);
    }
    free(Reply);
    return Values;
}

bool StackedAbove(QWidget *Upper, QWidget *Lower)
{
    const std::vector<uint32_t> Order = ClientStacking();
    const auto U = std::find(Order.begin(), Order.end(), uint32_t(Upper->winId()));
    const auto L = std::find(Order.begin(), Order.end(), uint32_t(Lower->winId()));
    return U != Order.end() && L != Order.end() && U > L;
}

bool Exposed(QWidget *Window)
{
    return Window && Window->windowHandle() && Window->windowHandle()->isExposed();
}

} // namespace

TEST(TrackingNoticeX11, WaitsForDialogsStaysBelowThemAndClosesWithAltF4)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb", "openbox", "xdotool"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " for the X11 test";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(ChildDisplayVariable, QStringLiteral("TrackingNoticeX11Child.DISABLED_Scenario"),
                                         &Output))
        << Output.toStdString();
}

// Runs only as the child of the test above (disabled otherwise).
TEST(TrackingNoticeX11Child, DISABLED_Scenario)
{
    if (X11Session::ChildDisplay(ChildDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of TrackingNoticeX11";
    test::TempDatabase Db;
    FreeSettings();
    Settings().Load();
    Lang().SetLanguage(QStringLiteral("English"));

    // A modal dialog is open (the e-mail settings, say): the notice waits.
    QDialog First;
    First.setWindowModality(Qt::ApplicationModal);
    First.show();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Exposed(&First); }));
    TfmTrackingNotice::ShowOnce(TrackingLimitsNotice(QStringLiteral("The tracker is not installed.")));
    EXPECT_EQ(TfmTrackingNotice::Current(), nullptr);
    First.close();
    ASSERT_TRUE(X11Session::WaitFor([] { return Exposed(TfmTrackingNotice::Current()); })) << "shown once it closed";
    TfmTrackingNotice *Notice = TfmTrackingNotice::Current();

    // A dialog opened later stands above the notice and keeps its buttons
    // in view.
    QDialog Second;
    Second.setWindowModality(Qt::ApplicationModal);
    Second.resize(Notice->size());
    Second.move(Notice->pos());
    Second.show();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Exposed(&Second) && StackedAbove(&Second, Notice); }))
        << "the dialog stands above the notice";
    Second.close();

    // Alt+F4 closes it like any window.
    Notice->activateWindow();
    ASSERT_TRUE(X11Session::WaitFor([&] { return QGuiApplication::focusWindow() == Notice->windowHandle(); }));
    EXPECT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")}), 0);
    EXPECT_TRUE(X11Session::WaitFor([] { return TfmTrackingNotice::Current() == nullptr; })) << "Alt+F4 closes it";
    FreeSettings();
}
