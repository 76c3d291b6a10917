// The rate window on tint2's panel under Xvfb and openbox: found on the
// panel with its tray, placed just before the tray icons on a bottom and on
// a left panel, kept above the panel when the panel is raised, following the panel when it moves, back once after tint2
// restarts, resized by its free edge
// (the size is stored), a click acting as the tray click, resting the
// pointer opening the hover pop-up and leaving closing it, and the tray
// pop-up opening beside the panel.
#include "X11Session.h"
#include "display/GUI.TrayClickPopup.h"
#include "display/linux/GUI.Linux.Taskbar.Form.h"
#include "display/GUI.Taskbar.Multimon.h"
#include "display/linux/GUI.Linux.Taskbar.h"
#include "display/linux/TrayIcon.Linux.h"
#include "engine/Core.Settings.h"
#include "tests/engine/TempDatabase.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_TASKBAR_DISPLAY";

bool Xdotool(const QStringList &Args)
{
    return QProcess::execute(QStringLiteral("xdotool"), Args) == 0;
}

void Settle(int Ms)
{
    X11Session::WaitFor([] { return false; }, Ms);
}

QString Num(int V)
{
    return QString::number(V);
}

// The packaged tint2 configuration with the panel moved to the left edge.
QString LeftPanelConfig(const QTemporaryDir &Dir)
{
    QFile In(QStringLiteral("/etc/xdg/tint2/tint2rc"));
    if (!In.open(QIODevice::ReadOnly))
        return {};
    QStringList Lines = QString::fromUtf8(In.readAll()).split(QLatin1Char('\n'));
    for (QString &Line : Lines)
        if (Line.startsWith(QLatin1String("panel_position")))
            Line = QStringLiteral("panel_position = center left vertical");
    const QString Path = Dir.filePath(QStringLiteral("left.tint2rc"));
    QFile Out(Path);
    if (!Out.open(QIODevice::WriteOnly))
        return {};
    Out.write(Lines.join(QLatin1Char('\n')).toUtf8());
    return Path;
}

QRect PanelRect()
{
    MultimonTray().Refresh();
    TMultimonTrayReadLock Lock(MultimonTray());
    const TTaskbarLayoutItem *Item = MultimonTray().Find(QString());
    return Item ? Item->Rect : QRect();
}

} // namespace

TEST(TaskbarX11, WindowOnTint2sPanelBeforeTheTrayFollowsThePanel)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb", "openbox", "tint2", "xdotool"});
    if (!Missing.isEmpty() || !QFile::exists(QStringLiteral("/etc/xdg/tint2/tint2rc")))
        GTEST_SKIP() << "needs " << Missing.toStdString() << " and tint2's configuration for the X11 taskbar test";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(ChildDisplayVariable, QStringLiteral("TaskbarX11Child.DISABLED_Scenario"), &Output))
        << Output.toStdString();
}

// Runs only as the child of the test above (disabled otherwise).
TEST(TaskbarX11Child, DISABLED_Scenario)
{
    const int Display = X11Session::ChildDisplay(ChildDisplayVariable);
    if (Display < 0)
        GTEST_SKIP() << "runs only as the child process of TaskbarX11";
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.Attach(Display, &Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    QTemporaryDir Dir;
    test::TempDatabase Db;
    FreeSettings();
    TSettings &S = Settings();
    S.Load(); // the defaults: colours, fonts, units
    S.TaskWidth = 180;
    S.TaskHeight = 100;
    S.TaskAnchor = 2;
    S.TaskShowRates = true;
    S.TaskShowGraph = true;
    S.Transparent = false;
    S.TrayHover = 1;

    // A tray icon of our own, so that tint2's tray has something to show.
    TTrayIcon Tray(nullptr);
    QPixmap Red(Tray.GetIconSize());
    Red.fill(Qt::red);
    Tray.SetIcon(QIcon(Red));
    Tray.SetVisible(true);
    ASSERT_TRUE(X11Session::WaitFor([&] { return Session.EmbeddedWindowsOf(getpid()).size() == 1 && Tray.TrayWindow(); }));
    const auto TrayIconRect = [&] {
        QWidget *W = Tray.TrayWindow();
        return W ? QRect(W->mapToGlobal(QPoint(0, 0)), W->size()) : QRect();
    };

    int Clicks = 0, Opened = 0, Closed = 0;
    TaskbarHost() = {[&] { ++Clicks; }, [&] { ++Opened; }, [&] { ++Closed; }, nullptr};
    int Told = 0;
    TTaskbarElement Element([&](TTaskbarElement *) { ++Told; });
    const auto Placed = [&](int Size) {
        if (!Element.Form || !Element.Form->isVisible())
            return false;
        const QRect G = Element.Form->geometry();
        const QRect P = PanelRect();
        const QRect T = TrayIconRect();
        if (!P.contains(G))
            return false;
        if (Element.Vertical)
            return G.bottom() + 1 == T.top() && G.height() == Size && G.left() == P.left() + 2;
        return G.right() + 1 == T.left() && G.width() == Size && G.top() == P.top() + 2;
    };
    const auto Where = [&] {
        const QRect G = Element.Form ? Element.Form->geometry() : QRect();
        const QRect T = TrayIconRect();
        const QRect P = PanelRect();
        return QStringLiteral("window %1,%2 %3x%4 tray %5,%6 %7x%8 panel %9,%10 %11x%12")
            .arg(G.x()).arg(G.y()).arg(G.width()).arg(G.height()).arg(T.x()).arg(T.y()).arg(T.width())
            .arg(T.height()).arg(P.x()).arg(P.y()).arg(P.width()).arg(P.height()).toStdString();
    };

    // The panel list holds tint2's panel at the bottom of the one monitor.
    ASSERT_TRUE(X11Session::WaitFor([&] { return Placed(180); })) << Where();
    {
        TMultimonTrayReadLock Lock(MultimonTray());
        ASSERT_EQ(MultimonTray().Count(), 1);
        const TTaskbarLayoutItem *Item = MultimonTray().Items(0);
        EXPECT_TRUE(Item->IsPrimary);
        EXPECT_EQ(Item->DeviceName, QGuiApplication::primaryScreen()->name());
        EXPECT_EQ(Item->Rect.bottom(), 799);
        EXPECT_EQ(Item->Rect.width(), 1280);
    }
    EXPECT_EQ(Told, 1);
    EXPECT_EQ(Element.FormsCreated, 1);

    // The panel raised by a client or by a click on its empty middle: the
    // window is back above it promptly, in the X server's stacking and in
    // the window manager's list.
    {
        uint32_t Panel = 0;
        {
            TMultimonTrayReadLock Lock(MultimonTray());
            Panel = MultimonTray().Items(0)->Handle;
        }
        const auto Rates = quint32(Element.Form->winId());
        const auto OnTop = [&] {
            const QList<quint32> Stacking = Session.ClientStacking();
            return Session.StackedAbove(Rates, Panel) && Stacking.indexOf(Rates) > Stacking.indexOf(Panel) &&
                   Stacking.indexOf(Panel) >= 0;
        };
        ASSERT_TRUE(X11Session::WaitFor(OnTop, 60000));
        const QPoint Empty = PanelRect().center();
        const struct
        {
            const char *Name;
            QStringList Command;
        } Raises[] = {
            {"raised by a client", {"windowraise", Num(int(Panel))}},
            {"clicked on its empty middle", {"mousemove", Num(Empty.x()), Num(Empty.y()), "click", "1"}},
            {"clicked again", {"click", "1"}},
        };
        for (const auto &R : Raises) {
            QElapsedTimer Clock;
            Clock.start();
            ASSERT_TRUE(Xdotool(R.Command)) << R.Name;
            // Generous for a loaded machine; left alone the panel would
            // cover the window for many seconds.
            EXPECT_TRUE(X11Session::WaitFor(OnTop, 3000)) << R.Name << " " << Clock.elapsed() << " ms";
            Settle(300);
            EXPECT_TRUE(OnTop()) << R.Name << ": stays above";
        }
        EXPECT_EQ(Clicks, 0) << "a click on the panel is no click on the window";
    }

    if (qEnvironmentVariableIsSet("FLOWTALLY_TASKBAR_SHOT")) {
        Settle(500);
        QProcess::execute(QStringLiteral("import"), {"-window", "root", qEnvironmentVariable("FLOWTALLY_TASKBAR_SHOT")});
    }

    // The pop-up opens above the bottom panel, within the screen.
    {
        auto *Popup = new TfmTrayClickPopup();
        Popup->Info->Title = QStringLiteral("Current transfer rate");
        Popup->Info->OnGetLine = [](TPopupInfo *, int, TLineInfo &Line) { Line.Text = QStringLiteral("1 KB/s"); };
        Popup->Info->AddLines(2);
        Popup->show();
        EXPECT_TRUE(X11Session::WaitFor([&] { return Popup->geometry().bottom() + 1 == PanelRect().top(); }))
            << Popup->geometry().y() << " " << Popup->height();
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(Popup->geometry()));
        delete Popup;
    }

    // Resting the pointer opens the hover pop-up, leaving closes it; a click
    // is the tray click.
    const QPoint Middle = Element.Form->geometry().center();
    ASSERT_TRUE(Xdotool({"mousemove", Num(Middle.x()), Num(Middle.y())}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Opened == 1; }));
    ASSERT_TRUE(Xdotool({"mousemove", "600", "300"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Closed == 1; }));
    ASSERT_TRUE(Xdotool({"mousemove", Num(Middle.x() + 20), Num(Middle.y()), "click", "1"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Clicks == 1; }));
    Settle(700);
    EXPECT_EQ(Opened, 1) << "no hover pop-up after a click until the pointer leaves";

    // Dragging the free (left) edge by 40 pixels widens the window towards
    // the panel's start and stores the width.
    const QRect Before = Element.Form->geometry();
    const int EdgeX = Before.left() + 3, EdgeY = Before.center().y();
    ASSERT_TRUE(Xdotool({"mousemove", Num(EdgeX), Num(EdgeY)}));
    Settle(300);
    EXPECT_TRUE(Element.Form->EdgeHot);
    ASSERT_TRUE(Xdotool({"mousedown", "1"}));
    for (int I = 1; I <= 4; ++I) {
        Settle(80);
        ASSERT_TRUE(Xdotool({"mousemove", Num(EdgeX - 10 * I), Num(EdgeY)}));
    }
    Settle(200);
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Settings().TaskWidth == 220; })) << Settings().TaskWidth;
    EXPECT_TRUE(X11Session::WaitFor([&] { return Placed(220); })) << Where();
    EXPECT_EQ(test::TempDatabase::Rows(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'TaskWidth'")),
              QStringList{QStringLiteral("220")});
    EXPECT_EQ(Clicks, 1) << "a drag is no click";
    ASSERT_TRUE(Xdotool({"mousemove", "600", "300"}));

    // tint2 ends: the window goes; it starts again: the window comes back
    // once, in its place.
    ASSERT_TRUE(Session.StopTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor([&] { return !Element.WindowExists(); }));
    ASSERT_TRUE(Session.StartTray(&Error)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Placed(220); })) << Where();
    Settle(1500);
    EXPECT_TRUE(Placed(220)) << Where();
    EXPECT_EQ(Element.FormsCreated, 2);
    EXPECT_EQ(Told, 1);

    // The panel moved to the top edge: the window follows it without being
    // made anew, and the pop-up opens below the panel.
    uint32_t Panel = 0;
    {
        TMultimonTrayReadLock Lock(MultimonTray());
        ASSERT_EQ(MultimonTray().Count(), 1);
        Panel = MultimonTray().Items(0)->Handle;
    }
    ASSERT_TRUE(Xdotool({"windowmove", Num(int(Panel)), "0", "0"}));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Element.Form && Element.Form->geometry().top() == 2; })) << Where();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Placed(220); })) << Where();
    EXPECT_EQ(Element.FormsCreated, 2);
    {
        auto *Popup = new TfmTrayClickPopup();
        Popup->Info->Title = QStringLiteral("Current transfer rate");
        Popup->Info->AddLines(2);
        Popup->show();
        EXPECT_TRUE(X11Session::WaitFor([&] { return Popup->geometry().top() == 30; })) << Popup->geometry().y();
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(Popup->geometry()));
        delete Popup;
    }

    // tint2 again with its panel at the left edge: the window turns
    // vertical, TaskHeight long, just above the tray icons.
    const QString Left = LeftPanelConfig(Dir);
    ASSERT_FALSE(Left.isEmpty());
    ASSERT_TRUE(Session.StopTray(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartTray(&Error, Left)) << Error.toStdString();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Element.Vertical && Placed(100); })) << Where();
    EXPECT_EQ(PanelRect().left(), 0);
    EXPECT_EQ(PanelRect().height(), 800);
    EXPECT_TRUE(Element.Form && Element.Form->Vertical);

    // The pop-up opens right of the left panel, within the screen.
    {
        auto *Popup = new TfmTrayClickPopup();
        Popup->Info->Title = QStringLiteral("Current transfer rate");
        Popup->Info->AddLines(2);
        Popup->show();
        EXPECT_TRUE(X11Session::WaitFor([&] { return Popup->geometry().left() == PanelRect().right() + 1; }))
            << Popup->geometry().x();
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(Popup->geometry()));
        delete Popup;
    }
    TaskbarHost() = {};
    FreeSettings();
}
