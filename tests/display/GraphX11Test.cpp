// The graph window under a real window manager (Xvfb and openbox): docked
// at the top it reserves its strip so that maximised windows keep clear of
// it, undocking gives the strip back; a locked window ignores a drag by its
// contents; place, zoom and dock survive closing and reopening; a dock
// lands in its place also when the window manager answers late. Without a
// window manager that answers, docking never holds the GUI thread.
#include "X11Session.h"
#include "display/GUI.BaseDialog.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.Graph.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.WindowManager.h"
#include "engine/Core.Settings.h"
#include "tests/engine/TempDatabase.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

using namespace flowtally;
using flowtally::test::X11Session;

namespace {

constexpr char ChildDisplayVariable[] = "FLOWTALLY_TEST_X11_GRAPH_DISPLAY";

xcb_connection_t *Connection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// The 32-bit values of a window property; empty when it is not set.
std::vector<uint32_t> Property(QWidget *Window, const char *Name)
{
    xcb_connection_t *C = Connection();
    xcb_intern_atom_reply_t *Atom = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(strlen(Name)), Name), nullptr);
    std::vector<uint32_t> Values;
    if (!Atom)
        return Values;
    xcb_get_property_reply_t *Reply = xcb_get_property_reply(
        C, xcb_get_property(C, 0, xcb_window_t(Window->winId()), Atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr);
    free(Atom);
    if (Reply && Reply->format == 32) {
        const auto *Data = static_cast<const uint32_t *>(xcb_get_property_value(Reply));
        Values.assign(Data, Data + xcb_get_property_value_length(Reply) / 4);
    }
    free(Reply);
    return Values;
}

xcb_atom_t AtomOf(const char *Name)
{
    xcb_connection_t *C = Connection();
    xcb_intern_atom_reply_t *Reply = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(strlen(Name)), Name), nullptr);
    const xcb_atom_t Atom = Reply ? Reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(Reply);
    return Atom;
}

// The window manager lists the window as one without a taskbar button.
bool SkipsTaskbar(QWidget *Window)
{
    const std::vector<uint32_t> States = Property(Window, "_NET_WM_STATE");
    return std::find(States.begin(), States.end(), AtomOf("_NET_WM_STATE_SKIP_TASKBAR")) != States.end();
}

bool Settle(int Ms = 300)
{
    return !X11Session::WaitFor([] { return false; }, Ms);
}

// Drags with the real pointer from a point of the window by (DX, DY).
void Drag(QWidget *Window, QPoint From, int DX, int DY)
{
    const QPoint G = Window->mapToGlobal(From);
    const auto X = [](const QStringList &Args) { QProcess::execute(QStringLiteral("xdotool"), Args); };
    X({"mousemove", QString::number(G.x()), QString::number(G.y())});
    X({"mousedown", "1"});
    for (int I = 1; I <= 5; ++I) {
        Settle(60);
        X({"mousemove", QString::number(G.x() + DX * I / 5), QString::number(G.y() + DY * I / 5)});
    }
    Settle(100);
    X({"mouseup", "1"});
    Settle(400);
}

// Opens the graph window of eth0 and waits until Qt has it on the screen.
TfmGraph *OpenGraph()
{
    auto *Form = new TfmGraph(QStringLiteral("eth0"));
    Form->show();
    EXPECT_TRUE(X11Session::WaitFor([Form] { return Form->windowHandle() && Form->windowHandle()->isExposed(); }))
        << "the graph window is shown";
    Settle();
    return Form;
}

// The window is mapped on the X server, not only shown in Qt's eyes.
bool Viewable(QWidget *Window)
{
    xcb_connection_t *C = Connection();
    xcb_get_window_attributes_reply_t *Reply =
        xcb_get_window_attributes_reply(C, xcb_get_window_attributes(C, xcb_window_t(Window->winId())), nullptr);
    const bool Result = Reply && Reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(Reply);
    return Result;
}

// Whether Widget paints when asked to: Qt paints only a window it
// believes exposed.
bool Paints(QWidget *Widget)
{
    struct Counter : QObject
    {
        int Count = 0;
        bool eventFilter(QObject *, QEvent *Event) override
        {
            if (Event->type() == QEvent::Paint)
                ++Count;
            return false;
        }
    } C;
    Widget->installEventFilter(&C);
    Widget->update();
    const bool Painted = X11Session::WaitFor([&] { return C.Count > 0; });
    Widget->removeEventFilter(&C);
    return Painted;
}

// Runs the child scenario Filter under openbox on a display of its own.
void RunUnderOpenbox(const QStringList &Programs, const char *DisplayVariable, const QString &Filter)
{
    const QString Missing = X11Session::MissingPrograms(Programs);
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString() << " for " << Filter.toStdString();
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    ASSERT_TRUE(Session.StartWindowManager(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(DisplayVariable, Filter, &Output)) << Output.toStdString();
}

} // namespace

TEST(GraphX11, DockStrutLockAndPlaceUnderAWindowManager)
{
    RunUnderOpenbox({"Xvfb", "openbox", "xdotool"}, ChildDisplayVariable,
                    QStringLiteral("GraphX11Child.DISABLED_Scenario"));
}

// Runs only as the child of the test above (disabled otherwise).
TEST(GraphX11Child, DISABLED_Scenario)
{
    if (X11Session::ChildDisplay(ChildDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of GraphX11";
    test::TempDatabase Db;
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC) VALUES ('eth0', 0, 'Wired')"));
    FreeSettings();
    Settings().GraphTitleBar = true;
    Settings().GraphToolbar = true;
    Settings().GraphLineStep = 1;
    const QRect Screen = QGuiApplication::primaryScreen()->geometry();

    QPointer<TfmGraph> Form = OpenGraph();
    // A tool window, framed or not, has no taskbar button, also after its
    // native window was made anew.
    EXPECT_TRUE(X11Session::WaitFor([&] { return SkipsTaskbar(Form); }));
    Settings().GraphTitleBar = false;
    Form->ApplySettings();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->isVisible() && SkipsTaskbar(Form); }));
    Settings().GraphTitleBar = true;
    Form->ApplySettings();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->isVisible() && SkipsTaskbar(Form); }));
    Form->setGeometry(200, 200, 420, 120);
    Settle(1300); // the floating place is saved within a second

    // Docked at the top: the strip is reserved across the monitor.
    Form->acDockAbove->trigger();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Property(Form, "_NET_WM_STRUT_PARTIAL").size() == 12; }));
    const std::vector<uint32_t> Strut = Property(Form, "_NET_WM_STRUT_PARTIAL");
    EXPECT_EQ(Strut[2], 120u);
    EXPECT_EQ(Strut[8], 0u);
    EXPECT_EQ(Strut[9], uint32_t(Screen.width() - 1));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->geometry() == QRect(0, 0, Screen.width(), 120); }))
        << Form->geometry().x() << "," << Form->geometry().y() << " " << Form->width();
    EXPECT_EQ(Form->DockMode, 1);

    QWidget Other;
    Other.setWindowTitle(QStringLiteral("other"));
    Other.showMaximized();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Other.isVisible() && Other.frameGeometry().top() >= 120; }))
        << "maximised window at " << Other.frameGeometry().top();

    // Undocked: the strip is free again and the floating place comes back.
    Form->acDockFloat->trigger();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Property(Form, "_NET_WM_STRUT_PARTIAL").empty(); }));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Other.frameGeometry().top() < 120; }))
        << "maximised window at " << Other.frameGeometry().top();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->geometry() == QRect(200, 200, 420, 120); }))
        << Form->geometry().x() << "," << Form->geometry().y();
    Other.hide();
    Settle();

    // A drag by the contents moves an unlocked window and not a locked one.
    Form->activateWindow();
    Form->raise();
    Settle();
    const QPoint Before = Form->pos();
    Drag(Form->Histogram, QPoint(200, 40), 60, 50);
    const bool Moved = X11Session::WaitFor([&] { return Form->pos() != Before; });
    EXPECT_TRUE(Moved) << "an unlocked window follows the drag";
    Form->acLockMode->trigger();
    Settle();
    const QPoint Locked = Form->pos();
    Drag(Form->Histogram, QPoint(200, 40), -60, -50);
    EXPECT_EQ(Form->pos(), Locked);
    Form->acLockMode->trigger();

    // Place, zoom and dock survive closing and reopening.
    Form->setGeometry(100, 150, 400, 130);
    Settle(1300);
    Form->acFontPlus->trigger();
    Form->acDockBelow->trigger();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Property(Form, "_NET_WM_STRUT_PARTIAL").size() == 12; }));
    EXPECT_EQ(Property(Form, "_NET_WM_STRUT_PARTIAL")[3], 130u);
    Form->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(Form.isNull());

    // Reopened, the window is docked again right after it was first mapped:
    // it must end up on the screen and drawn. Whether the window manager
    // sees the second map before it has let go of the first is a matter of
    // timing, so the window is reopened a few times.
    for (int Round = 1; Round <= 3; ++Round) {
        SCOPED_TRACE(Round);
        Form = OpenGraph();
        EXPECT_TRUE(X11Session::WaitFor([&] { return Form->DockMode == 2; }));
        EXPECT_TRUE(X11Session::WaitFor([&] { return Viewable(Form); })) << "the reopened dock is mapped";
        EXPECT_TRUE(Paints(Form->Histogram)) << "the reopened dock is drawn";
        if (Round < 3) {
            Form->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    EXPECT_TRUE(X11Session::WaitFor([&] { return SkipsTaskbar(Form); }));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Property(Form, "_NET_WM_STRUT_PARTIAL").size() == 12; }));
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->geometry() == QRect(0, Screen.height() - 130, Screen.width(), 130); }))
        << Form->geometry().x() << "," << Form->geometry().y() << " " << Form->width() << "x" << Form->height();
    EXPECT_DOUBLE_EQ(Form->FontScale, 1.2);
    Form->acDockFloat->trigger();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->geometry() == QRect(100, 150, 400, 130); }))
        << Form->geometry().x() << "," << Form->geometry().y();
    Form->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A place outside today's screens comes back centred.
    test::TempDatabase::Exec(QStringLiteral("UPDATE ADAPTER SET GRAPH_LEFT = 5000 WHERE NAME = 'eth0'"));
    Form = OpenGraph();
    const QRect Centred((Screen.width() - Screen.width() / 2) / 2, (Screen.height() - Screen.height() / 4) / 2,
                        Screen.width() / 2, Screen.height() / 4);
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->geometry() == Centred; }))
        << Form->geometry().x() << "," << Form->geometry().y();
    delete Form;
    FreeSettings();
}

namespace {

constexpr char LateDisplayVariable[] = "FLOWTALLY_TEST_X11_LATE_DISPLAY";

} // namespace

TEST(GraphX11, DocksInPlaceWhenTheWindowManagerAnswersLate)
{
    RunUnderOpenbox({"Xvfb", "openbox"}, LateDisplayVariable, QStringLiteral("GraphX11Child.DISABLED_LateAnswers"));
}

// The window manager is stopped while the graph window is docked, floated
// and reopened docked, and goes on only once the remap has given up on its
// answer and shown the window again. Its late answer still leaves the
// window managed in its place, the strip kept clear while it is docked.
TEST(GraphX11Child, DISABLED_LateAnswers)
{
    if (X11Session::ChildDisplay(LateDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of GraphX11";
    const QRect Screen = QGuiApplication::primaryScreen()->geometry();
    const QRect Floating(200, 200, 420, 120);
    test::TempDatabase Db;
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC, GRAPH_LEFT, GRAPH_TOP, GRAPH_WIDTH, "
                                            "GRAPH_HEIGHT) VALUES ('eth0', 0, 'Wired', 200, 200, 420, 120)"));
    FreeSettings();
    Settings().GraphTitleBar = true;
    QWidget Other;
    Other.setWindowTitle(QStringLiteral("other"));
    Other.showMaximized();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Viewable(&Other) && Other.frameGeometry().top() == 0; }));
    QPointer<TfmGraph> Form = OpenGraph();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Viewable(Form) && Form->geometry() == Floating; }));

    for (QAction *Dock : {Form->acDockAbove, Form->acDockFloat}) {
        SCOPED_TRACE(Dock->objectName().toStdString());
        const bool Docked = Dock == Form->acDockAbove;
        ASSERT_TRUE(X11Session::HoldWindowManager(true));
        Dock->trigger();
        EXPECT_TRUE(X11Session::WaitFor([&] { return !WmRemapping(Form); })) << "given up on";
        ASSERT_TRUE(X11Session::HoldWindowManager(false));
        EXPECT_TRUE(X11Session::WaitFor([&] {
            return Viewable(Form) && Form->geometry() == (Docked ? QRect(0, 0, Screen.width(), 120) : Floating) &&
                   Property(Form, "_NET_WM_STRUT_PARTIAL").size() == (Docked ? 12u : 0u) &&
                   (Other.frameGeometry().top() >= 120) == Docked;
        })) << Form->geometry().x() << "," << Form->geometry().y() << " " << Form->width() << "x" << Form->height()
            << ", the other window's top at " << Other.frameGeometry().top();
    }

    // Reopened, the window docks before the window manager has mapped it.
    Form->acDockBelow->trigger();
    ASSERT_TRUE(X11Session::WaitFor(
        [&] { return !WmRemapping(Form) && Viewable(Form) && Property(Form, "_NET_WM_STRUT_PARTIAL").size() == 12; }));
    Form->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(X11Session::HoldWindowManager(true));
    Form = new TfmGraph(QStringLiteral("eth0"));
    Form->show();
    EXPECT_TRUE(X11Session::WaitFor([&] { return Form->DockMode == 2 && !WmRemapping(Form); })) << "given up on";
    ASSERT_TRUE(X11Session::HoldWindowManager(false));
    const QRect Below(0, Screen.height() - 120, Screen.width(), 120);
    EXPECT_TRUE(X11Session::WaitFor([&] {
        return Viewable(Form) && Form->geometry() == Below && Property(Form, "_NET_WM_STRUT_PARTIAL").size() == 12 &&
               Other.frameGeometry().bottom() < Below.top();
    })) << Form->geometry().x() << "," << Form->geometry().y() << " " << Form->width() << "x" << Form->height()
        << ", the other window's bottom at " << Other.frameGeometry().bottom();
    delete Form;
    FreeSettings();
}

namespace {

constexpr char ModalDisplayVariable[] = "FLOWTALLY_TEST_X11_MODAL_DISPLAY";

// The window manager's stacking order of its clients, bottom first.
std::vector<uint32_t> ClientStacking()
{
    xcb_connection_t *C = Connection();
    const xcb_setup_t *Setup = xcb_get_setup(C);
    const xcb_window_t Root = xcb_setup_roots_iterator(Setup).data->root;
    std::vector<uint32_t> Values;
    xcb_get_property_reply_t *Reply = xcb_get_property_reply(
        C, xcb_get_property(C, 0, Root, AtomOf("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
    if (Reply && Reply->format == 32) {
        const auto *Data = static_cast<const uint32_t *>(xcb_get_property_value(Reply));
        Values.assign(Data, Data + xcb_get_property_value_length(Reply) / 4);
    }
    free(Reply);
    return Values;
}

// Whether the window manager stacks Upper above Lower.
bool StackedAbove(QWidget *Upper, QWidget *Lower)
{
    const std::vector<uint32_t> Order = ClientStacking();
    const auto U = std::find(Order.begin(), Order.end(), uint32_t(Upper->winId()));
    const auto L = std::find(Order.begin(), Order.end(), uint32_t(Lower->winId()));
    return U != Order.end() && L != Order.end() && U > L;
}

bool KeptAbove(QWidget *Window)
{
    const std::vector<uint32_t> States = Property(Window, "_NET_WM_STATE");
    return std::find(States.begin(), States.end(), AtomOf("_NET_WM_STATE_ABOVE")) != States.end();
}

} // namespace

TEST(GraphX11, ModalWindowsOpenAboveAGraphThatStaysOnTop)
{
    RunUnderOpenbox({"Xvfb", "openbox"}, ModalDisplayVariable, QStringLiteral("GraphX11Child.DISABLED_ModalAbove"));
}

// A graph window that stays on top and covers the middle of the screen,
// where dialogs open: a modal dialog, a message box, a file dialog and an
// OK/Cancel dialog shown modeless each open above it and have the input;
// once they are closed, the graph stays on top again.
TEST(GraphX11Child, DISABLED_ModalAbove)
{
    if (X11Session::ChildDisplay(ModalDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of GraphX11";
    test::TempDatabase Db;
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC) VALUES ('eth0', 0, 'Wired')"));
    FreeSettings();
    Settings().GraphTitleBar = true;
    Settings().AlwaysOnTop = true;
    const QRect Screen = QGuiApplication::primaryScreen()->geometry();
    test::TempDatabase::Exec(QStringLiteral("UPDATE ADAPTER SET GRAPH_LEFT = %1, GRAPH_TOP = %2, GRAPH_WIDTH = %3, "
                                            "GRAPH_HEIGHT = %4")
                                 .arg(Screen.width() / 8)
                                 .arg(Screen.height() / 8)
                                 .arg(Screen.width() * 3 / 4)
                                 .arg(Screen.height() * 3 / 4));
    // The main window that the dialogs belong to, as the program's are.
    QWidget Main;
    Main.setWindowTitle(QStringLiteral("main"));
    Main.setGeometry(Screen.width() / 4, Screen.height() / 4, Screen.width() / 2, Screen.height() / 2);
    Main.show();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Main.windowHandle()->isExposed(); }));
    QPointer<TfmGraph> Form = OpenGraph();
    ASSERT_TRUE(X11Session::WaitFor([&] { return KeptAbove(Form) && StackedAbove(Form, &Main); }));
    Main.activateWindow();
    Settle();

    struct Seen
    {
        bool Above = false, Active = false;
    };
    // Opens a modal window by Open and, once the window manager shows it,
    // notes whether it stands above the graph and has the input; then
    // closes it.
    const auto Check = [&](const char *Name, const std::function<void()> &Open) {
        SCOPED_TRACE(Name);
        Seen S;
        auto *Timer = new QTimer(qApp);
        int Polls = 0;
        QObject::connect(Timer, &QTimer::timeout, Timer, [&, Timer] {
            auto *Modal = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!Modal)
                return;
            ++Polls;
            S.Above = StackedAbove(Modal, Form);
            S.Active = QGuiApplication::focusWindow() == Modal->windowHandle();
            // Settled, or a minute of polling every 20 ms.
            if ((S.Above && S.Active) || Polls > 3000) {
                Timer->stop();
                Timer->deleteLater();
                Modal->reject();
            }
        });
        Timer->start(20);
        Open();
        EXPECT_TRUE(S.Above) << "the modal window stands above the graph";
        EXPECT_TRUE(S.Active) << "the modal window has the input";
        EXPECT_TRUE(X11Session::WaitFor([&] { return KeptAbove(Form) && StackedAbove(Form, &Main); }))
            << "the graph stays on top again";
    };
    Check("dialog", [&] {
        QDialog Dialog(&Main);
        Dialog.setWindowTitle(QStringLiteral("dialog"));
        Dialog.resize(300, 200);
        Dialog.exec();
    });
    Check("message box", [] { ShowInfo(QStringLiteral("Information")); });
    Check("file dialog", [] {
        QString Name;
        SelectFile(Name, QStringLiteral("Plain text|*.txt"), QStringLiteral(".txt"), QString(), QString(), true);
    });
    // A dialog with OK and Cancel shown modeless, as the settings dialog is.
    {
        TfmBaseDialog Dialog;
        Dialog.setWindowTitle(QStringLiteral("settings"));
        Dialog.resize(400, 300);
        Dialog.show();
        EXPECT_TRUE(X11Session::WaitFor([&] {
            return StackedAbove(&Dialog, Form) && QGuiApplication::focusWindow() == Dialog.windowHandle();
        })) << "the dialog stands above the graph and has the input";
        Dialog.reject();
        EXPECT_TRUE(X11Session::WaitFor([&] { return KeptAbove(Form) && StackedAbove(Form, &Main); }))
            << "the graph stays on top again";
    }
    delete Form;
    FreeSettings();
}

namespace {

constexpr char NoWmDisplayVariable[] = "FLOWTALLY_TEST_X11_NOWM_DISPLAY";

// Runs Action from the event loop, then the loop until Done holds (a minute
// at most). Waited tells whether Done still did not hold when Action
// returned, Held the longest time the GUI thread stayed away from its event
// loop (as a timer due every 5 ms sees it).
bool RunAndWait(const std::function<void()> &Action, const std::function<bool()> &Done, bool *Waited, qint64 *Held)
{
    QEventLoop Loop;
    QElapsedTimer Since;
    QTimer Beat;
    Beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&Beat, &QTimer::timeout, &Loop, [&] {
        *Held = std::max(*Held, Since.restart() - 5);
        if (Done())
            Loop.quit();
    });
    QTimer::singleShot(0, &Loop, [&] {
        Since.start();
        Beat.start(5);
        Action();
        *Waited = !Done();
    });
    QTimer::singleShot(test::kReadyMs, &Loop, &QEventLoop::quit);
    Loop.exec();
    return Done();
}

// Unmaps the window behind Qt's back, as a window manager that minimises
// without the iconic state leaves it: the map that a remap waits for first
// never comes.
void UnmapAsMinimised(QWidget *Window)
{
    xcb_unmap_window(Connection(), xcb_window_t(Window->winId()));
    xcb_flush(Connection());
    EXPECT_TRUE(X11Session::WaitFor([Window] { return !Viewable(Window); }));
}

// Marks the window Normal (WM_STATE), as a window manager that has quit
// leaves its windows: the withdrawal that a remap waits for next never
// comes.
void LeaveNormalState(QWidget *Window)
{
    const xcb_atom_t WmState = AtomOf("WM_STATE");
    const uint32_t State[2] = {1, XCB_WINDOW_NONE};
    xcb_change_property(Connection(), XCB_PROP_MODE_REPLACE, xcb_window_t(Window->winId()), WmState, WmState, 32, 2,
                        State);
    xcb_flush(Connection());
}

// Reports a place of the window as a window manager does when it moves a
// window (a synthetic ConfigureNotify in root coordinates).
void ReportPlace(QWidget *Window, const QRect &Place)
{
    xcb_configure_notify_event_t Event = {};
    Event.response_type = XCB_CONFIGURE_NOTIFY;
    Event.event = Event.window = xcb_window_t(Window->winId());
    Event.x = int16_t(Place.x());
    Event.y = int16_t(Place.y());
    Event.width = uint16_t(Place.width());
    Event.height = uint16_t(Place.height());
    char Buffer[32] = {};
    memcpy(Buffer, &Event, sizeof Event);
    xcb_send_event(Connection(), 0, Event.window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, Buffer);
    xcb_flush(Connection());
}

} // namespace

// No window manager at all, one that unmaps a window without marking it
// iconic, or one that has quit: the answer a remap waits for never comes.
// Docking and a change of the frame wait for it while the event loop runs,
// never on the GUI thread, and what was asked for meanwhile is kept.
TEST(GraphX11, DockingWithoutAWindowManagerNeverHoldsTheGuiThread)
{
    const QString Missing = X11Session::MissingPrograms({"Xvfb"});
    if (!Missing.isEmpty())
        GTEST_SKIP() << "needs " << Missing.toStdString();
    X11Session Session;
    QString Error;
    ASSERT_TRUE(Session.StartServer(&Error)) << Error.toStdString();
    QString Output;
    EXPECT_TRUE(Session.RunChildScenario(NoWmDisplayVariable, QStringLiteral("GraphX11Child.DISABLED_NoWindowManager"),
                                         &Output))
        << Output.toStdString();
}

TEST(GraphX11Child, DISABLED_NoWindowManager)
{
    if (X11Session::ChildDisplay(NoWmDisplayVariable) < 0)
        GTEST_SKIP() << "runs only as the child process of GraphX11";
    const QRect Screen = QGuiApplication::primaryScreen()->geometry();
    const QRect Floating(200, 200, 420, 120);
    test::TempDatabase Db;
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC, GRAPH_LEFT, GRAPH_TOP, GRAPH_WIDTH, "
                                            "GRAPH_HEIGHT) VALUES ('eth0', 0, 'Wired', 200, 200, 420, 120)"));
    FreeSettings();
    Settings().GraphTitleBar = true;
    QPointer<TfmGraph> Form = OpenGraph();
    ASSERT_TRUE(X11Session::WaitFor([&] { return Viewable(Form) && Form->geometry() == Floating; }));
    // The longest time the GUI thread was away from its event loop, for the
    // record (a loaded machine holds it at times too).
    qint64 Held = 0;

    // Docked along each edge and floating again, each time in a state that
    // never gets the window manager's answer: the action returns at once,
    // and the window is in the place asked for once the answer was given
    // up on.
    const struct
    {
        const char *Name;
        void (*Leave)(QWidget *);
    } Cases[] = {{"unmapped as minimised", &UnmapAsMinimised}, {"a window manager's state left", &LeaveNormalState}};
    for (const auto &Case : Cases) {
        for (QAction *Dock : {Form->acDockAbove, Form->acDockFloat, Form->acDockBelow, Form->acDockFloat}) {
            SCOPED_TRACE(std::string(Case.Name) + ", " + Dock->objectName().toStdString());
            Case.Leave(Form);
            const QRect Place = Dock == Form->acDockAbove   ? QRect(0, 0, Screen.width(), 120)
                                : Dock == Form->acDockBelow ? QRect(0, Screen.height() - 120, Screen.width(), 120)
                                                            : Floating;
            const size_t Strut = Dock == Form->acDockFloat ? 0 : 12;
            bool Waited = false;
            EXPECT_TRUE(RunAndWait([&] { Dock->trigger(); },
                                   [&] {
                                       return Viewable(Form) && Form->geometry() == Place &&
                                              Property(Form, "_NET_WM_STRUT_PARTIAL").size() == Strut;
                                   },
                                   &Waited, &Held))
                << Form->geometry().x() << "," << Form->geometry().y() << " " << Form->width() << "x"
                << Form->height();
            EXPECT_TRUE(Waited) << "the answer was waited for on the GUI thread";
        }
    }

    // While the window waits to be hidden, the frame is taken away and the
    // window moved, and then the window manager reports another place (as
    // it answers an older request, or as Qt reads it while the window
    // manager frames the window): once shown again the window has no frame
    // and is where it was moved to. Then the frame is asked for and taken
    // back before the window is hidden: it stays without one.
    UnmapAsMinimised(Form);
    const QRect Reported(0, 0, 420, 120);
    const QRect Moved(300, 250, 400, 110);
    Settings().GraphTitleBar = false;
    bool Waited = false;
    EXPECT_TRUE(RunAndWait(
        [&] {
            Form->ApplySettings();
            Form->setGeometry(Moved);
            ReportPlace(Form, Reported);
        },
        [&] { return Viewable(Form) && Form->geometry() == Moved; }, &Waited, &Held))
        << Form->geometry().x() << "," << Form->geometry().y() << " " << Form->width() << "x" << Form->height();
    EXPECT_TRUE(Form->windowFlags() & Qt::FramelessWindowHint);
    UnmapAsMinimised(Form);
    EXPECT_TRUE(RunAndWait(
        [&] {
            Settings().GraphTitleBar = true;
            Form->ApplySettings();
            Settings().GraphTitleBar = false;
            Form->ApplySettings();
        },
        [&] { return Viewable(Form); }, &Waited, &Held));
    EXPECT_TRUE(Form->windowFlags() & Qt::FramelessWindowHint);
    RecordProperty("LongestHoldMs", int(Held));
    delete Form;
    FreeSettings();
}
