// The tray pop-up under a real desktop (Xvfb, openbox, tint2): a pop-up has
// no button in the panel's task list, from the moment it is mapped and
// once the window manager manages it.
#include "X11Session.h"
#include "display/GUI.TrayClickPopup.h"
#include "engine/Core.Settings.h"
#include "tests/engine/TempDatabase.h"

#include <QApplication>
#include <QPointer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace flowtally;
using flowtally::test::X11Session;

namespace tray_popup_x11_test {

constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_TRAY_POPUP_DISPLAY";

xcb_connection_t *XConnection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t XAtom(const char *Name)
{
    xcb_connection_t *C = XConnection();
    xcb_intern_atom_reply_t *Reply =
        xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(strlen(Name)), Name), nullptr);
    const xcb_atom_t Atom = Reply ? Reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(Reply);
    return Atom;
}

// The 32-bit values of a property of Window; empty when it is not set.
std::vector<uint32_t> XProperty(xcb_window_t Window, const char *Name)
{
    xcb_connection_t *C = XConnection();
    std::vector<uint32_t> Values;
    xcb_get_property_reply_t *Reply = xcb_get_property_reply(
        C, xcb_get_property(C, 0, Window, XAtom(Name), XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    if (Reply && Reply->format == 32) {
        const auto *Data = static_cast<const uint32_t *>(xcb_get_property_value(Reply));
        Values.assign(Data, Data + xcb_get_property_value_length(Reply) / 4);
    }
    free(Reply);
    return Values;
}

bool Holds(const std::vector<uint32_t> &Values, const char *AtomName)
{
    return std::find(Values.begin(), Values.end(), XAtom(AtomName)) != Values.end();
}

xcb_window_t Root()
{
    return xcb_setup_roots_iterator(xcb_get_setup(XConnection())).data->root;
}

} // namespace tray_popup_x11_test

namespace tp = tray_popup_x11_test;

TEST(TrayPopupX11, HasNoTaskbarButton)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb", "openbox", "tint2"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " for the X11 tray pop-up test";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(
        Session.RunChildScenario(tp::ChildDisplayVariable, QStringLiteral("TrayPopupX11Child.DISABLED_Scenario"), &Output))
        << Output.toStdString();
}

// Runs only as the child of the test above (disabled otherwise).
TEST(TrayPopupX11Child, DISABLED_Scenario)
{
    if (X11Session::ChildDisplay(tp::ChildDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of TrayPopupX11";
    test::TempDatabase Db;
    FreeSettings();
    QPointer<TfmTrayClickPopup> Popup = new TfmTrayClickPopup();
    Popup->Info->Title = QStringLiteral("Current transfer rate");
    Popup->Info->OnGetLine = [](TPopupInfo *, int, TLineInfo &Line) { Line.Text = QStringLiteral("1 KB/s"); };
    Popup->Info->AddLines(2);
    Popup->show();
    const auto Id = xcb_window_t(Popup->winId());
    // Asked for before the window manager saw the window: the panel
    // never shows a button for it, not even for a moment.
    EXPECT_TRUE(tp::Holds(tp::XProperty(Id, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));
    // Managed: the window manager keeps the state.
    ASSERT_TRUE(X11Session::WaitFor([&] {
        const std::vector<uint32_t> Clients = tp::XProperty(tp::Root(), "_NET_CLIENT_LIST");
        return std::find(Clients.begin(), Clients.end(), Id) != Clients.end();
    })) << "the window manager manages the pop-up";
    X11Session::WaitFor([] { return false; }, 300);
    EXPECT_TRUE(tp::Holds(tp::XProperty(Id, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));
    Popup->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Popup.isNull());
    FreeSettings();
}
