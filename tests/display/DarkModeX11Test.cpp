// On X11, dark mode marks every top-level window with the GTK dark-theme
// hint, so that window managers which follow it draw dark title bars: the
// windows that exist when it is switched on and those created later.
#include "Readiness.h"
#include "display/X11Session.h"
#include "display/linux/Linux.DarkMode.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_DARKMODE_DISPLAY";

// The window's _GTK_THEME_VARIANT text (empty when it has none).
QByteArray ThemeVariant(QWidget *Window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *c = x11->connection();
    const char *name = "_GTK_THEME_VARIANT";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(strlen(name)), name), nullptr);
    if (!atom)
        return {};
    const xcb_atom_t a = atom->atom;
    free(atom);
    if (a == XCB_ATOM_NONE)
        return {};
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, xcb_window_t(Window->winId()), a, XCB_ATOM_ANY, 0, 64), nullptr);
    if (!reply)
        return {};
    const QByteArray value(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

} // namespace

TEST(DarkModeX11, TopLevelWindowsGetTheDarkThemeHint)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " for the X11 test";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(ChildDisplayVariable, QStringLiteral("DarkModeX11Child.DISABLED_Scenario"), &Output))
        << Output.toStdString();
}

// Runs only as the child of the test above (disabled otherwise).
TEST(DarkModeX11Child, DISABLED_Scenario)
{
    if (X11Session::ChildDisplay(ChildDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of DarkModeX11";
    QWidget before;
    before.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&before, test::kReadyMs));
    EXPECT_EQ(ThemeVariant(&before), QByteArray());

    TDarkMode dark(nullptr);
    dark.Apply();
    EXPECT_EQ(ThemeVariant(&before), QByteArray("dark"));

    QWidget after;
    after.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&after, test::kReadyMs));
    EXPECT_EQ(ThemeVariant(&after), QByteArray("dark"));
}
