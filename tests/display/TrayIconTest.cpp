#include "X11Session.h"
#include "display/linux/TrayIcon.Linux.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

// The child run of the X11 scenario finds its display here.
constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_DISPLAY";

class TCountingTrayIcon : public TCustomTrayIcon
{
public:
    using TCustomTrayIcon::TCustomTrayIcon;
    int VisibleCalls = 0;
    int IconCalls = 0;

protected:
    void IconChanged() override { ++IconCalls; }
    void DoSetVisible(bool) override { ++VisibleCalls; }
};

QIcon RedSquare(QSize Size)
{
    QPixmap Picture(Size);
    Picture.fill(Qt::red);
    return QIcon(Picture);
}

} // namespace

TEST(TrayIcon, VisibilityChangesOnlyOnADifferentValueAndPicturesReachThePlatform)
{
    TCountingTrayIcon Tray(nullptr, QSize(20, 20));
    EXPECT_FALSE(Tray.Visible());
    EXPECT_EQ(Tray.GetIconSize(), QSize(20, 20));
    Tray.SetVisible(false);
    Tray.SetVisible(true);
    Tray.SetVisible(true);
    EXPECT_EQ(Tray.VisibleCalls, 1);
    Tray.SetIcon(RedSquare(Tray.GetIconSize()));
    EXPECT_EQ(Tray.IconCalls, 1);
    EXPECT_FALSE(Tray.SupportsClick());

    TCountingTrayIcon Default(nullptr);
    EXPECT_FALSE(Default.GetIconSize().isEmpty()); // the style's small icon size
}

namespace {
QStringList g_messages;
}

TEST(TrayIcon, WithoutATrayNothingFails)
{
    // The offscreen platform has no tray at all; nothing is said about it.
    g_messages.clear();
    const QtMessageHandler Previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &Text) { g_messages << Text; });
    TTrayIcon Tray(nullptr);
    EXPECT_TRUE(Tray.SupportsClick());
    Tray.SetCustomTooltip(true);
    Tray.SetVisible(true);
    Tray.SetIcon(RedSquare(Tray.GetIconSize()));
    EXPECT_TRUE(Tray.Visible());
    EXPECT_FALSE(Tray.SupportsHover());
    EXPECT_EQ(Tray.TrayWindow(), nullptr);
    Tray.SetVisible(false);
    Tray.SetVisible(true);
    qInstallMessageHandler(Previous);
    EXPECT_TRUE(g_messages.isEmpty()) << g_messages.join(QLatin1Char('\n')).toStdString();
}

// The X11 scenario runs in a child process of this binary, whose
// QApplication is made on the xcb platform of a private Xvfb display.
TEST(TrayIconX11, DocksReportsClickAndHoverAndComesBackAfterTheTrayRestarts)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb", "openbox", "tint2", "xdotool"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " for the X11 tray test";

    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();

    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(ChildDisplayVariable, QStringLiteral("TrayIconX11Child.DISABLED_Scenario"), &Output))
        << Output.toStdString();
}

// Runs only as the child of the test above (disabled otherwise).
TEST(TrayIconX11Child, DISABLED_Scenario)
{
    const int Display = X11Session::ChildDisplay(ChildDisplayVariable);
    if (Display < 0)
        GTEST_SKIP() << "runs only as the child process of TrayIconX11";

    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.Attach(Display, &Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    const pid_t Self = getpid();
    const auto Docked = [&] { return Session.EmbeddedWindowsOf(Self).size(); };
    const auto Xdotool = [](const QStringList &Args) {
        return QProcess::execute(QStringLiteral("xdotool"), Args) == 0;
    };

    int Clicks = 0, Opened = 0, Closed = 0;
    TTrayIcon Tray(nullptr);
    Tray.OnClick = [&](QObject *) { ++Clicks; };
    Tray.OnPopupOpen = [&](QObject *) { ++Opened; };
    Tray.OnPopupClose = [&](QObject *) { ++Closed; };
    Tray.SetCustomTooltip(true);
    Tray.SetIcon(RedSquare(Tray.GetIconSize()));
    Tray.SetVisible(true);

    // The icon docks in tint2's tray, once, as the window the component
    // watches. Qt may put a freshly shown icon up a second time right away,
    // so the check is repeated after a moment.
    const auto DockedOnce = [&] {
        const QList<quint32> Windows = Session.EmbeddedWindowsOf(Self);
        return Windows.size() == 1 && Tray.TrayWindow()
            && Tray.TrayWindow()->internalWinId() == Windows[0];
    };
    const auto Settled = [&] {
        X11Session::WaitFor([] { return false; }, 500);
        return X11Session::WaitFor(DockedOnce);
    };
    ASSERT_TRUE(X11Session::WaitFor(DockedOnce)) << Docked();
    ASSERT_TRUE(Settled()) << Docked();
    EXPECT_TRUE(Tray.SupportsHover());
    const QString Window = QString::number(Tray.TrayWindow()->internalWinId());

    // Resting on the icon opens the hover pop-up; a click is one OnClick;
    // leaving it closes the pop-up.
    ASSERT_TRUE(Xdotool({"mousemove", "--window", Window, "3", "3"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Opened == 1; }));
    ASSERT_TRUE(Xdotool({"click", "1"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Clicks == 1; }));
    ASSERT_TRUE(Xdotool({"mousemove", "600", "300"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Closed == 1; }));
    EXPECT_EQ(Clicks, 1);
    EXPECT_EQ(Opened, 1);

    // A button release whose press the icon did not see is no click.
    QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Tray.TrayWindow(), &Release);
    EXPECT_EQ(Clicks, 1);

    // tint2 ends: the icon is no longer embedded; it starts again: the icon is
    // back, exactly once, and still reports clicks.
    ASSERT_TRUE(Session.StopTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Docked() == 0; })) << Docked();
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor(DockedOnce)) << Docked();
    ASSERT_TRUE(Settled()) << Docked(); // no stray second icon
    ASSERT_TRUE(Xdotool({"mousemove", "--window",
                         QString::number(Tray.TrayWindow()->internalWinId()), "3", "3", "click",
                         "1"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Clicks == 2; }));

    // Shown while no tray runs: nothing fails, and the icon docks as soon as
    // a tray appears.
    ASSERT_TRUE(Session.StopTray(&Error)) << Error.toStdString();
    Tray.SetVisible(false);
    Tray.SetVisible(true);
    EXPECT_TRUE(Tray.Visible());
    EXPECT_EQ(Docked(), 0);
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor(DockedOnce)) << Docked();
    EXPECT_TRUE(Settled()) << Docked();
    EXPECT_TRUE(Tray.SupportsHover());
}
