// The graph window on the offscreen platform: its actions and keys, its
// window flags from the settings, the sizing frame, and its place and state
// in the ADAPTER row.
#include "Readiness.h"
#include "display/GUI.Anibars.h"
#include "display/GUI.Graph.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.SVGRenderer.h"
#include "display/linux/Linux.DarkMode.h"
#include "engine/Core.Settings.h"
#include "tests/engine/TempDatabase.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace flowtally;

namespace {

// Gives each test a fresh database with the single ADAPTER row eth0 and a known set of settings.
// The windows load their state from that row and save it there, so the tests check what was saved
// by querying the row and what was loaded by opening another window.
class GraphWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Db = std::make_unique<test::TempDatabase>();
        // Drops the settings an earlier test left behind, before the assignments below.
        FreeSettings();
        // The row has to exist: a window whose adapter has none saves nothing.
        test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC) VALUES ('eth0', 0, 'Wired')"));
        Settings().GraphTitleBar = true;
        Settings().GraphToolbar = true;
        // In percent. The window counts to 255, so 80 becomes 80 * 255 / 100 = 204 in the opacity
        // test.
        Settings().GraphOpacity = 80;
        Settings().GraphLineStep = 1;
        Settings().BackColor = 0xFFFFFF;
        Settings().RecvColor = 0x800000;
        Settings().SendColor = 0x008000;
    }
    void TearDown() override
    {
        // Guarded pointers turn null when their window dies, so one that is freed together with an
        // earlier window is not deleted twice.
        QList<QPointer<TfmGraph>> Open;
        for (QWidget *W : QApplication::topLevelWidgets())
            if (auto *Form = qobject_cast<TfmGraph *>(W))
                Open << Form;
        qDeleteAll(Open);
        // The reverse of SetUp: the windows are gone first, then the settings, and the database
        // goes last.
        FreeSettings();
        Db.reset();
    }
    // A shown window of eth0; its first show loads place and state.
    TfmGraph *Open()
    {
        // The caller may delete the window; one that is left open is found by TearDown among the
        // top-level widgets.
        auto *Form = new TfmGraph(QStringLiteral("eth0"));
        Form->show();
        QCoreApplication::processEvents(); // the queued dock action
        return Form;
    }
    // Closes the window the way a user does, which saves its state, and checks that closing also
    // frees it. The pointer must not be used afterwards.
    void CloseAndFree(TfmGraph *Form)
    {
        QPointer<TfmGraph> Guard(Form);
        Form->close();
        // Closing only queues the deletion. No event loop runs here to carry it out, so the queued
        // deletes are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(Guard.isNull());
    }
    // Takes any SQL expression over the row, not just a column name, so several columns can be
    // joined with || and compared as one text.
    static QString Row(const char *Columns)
    {
        return test::TempDatabase::Value(QStringLiteral("SELECT %1 FROM ADAPTER WHERE NAME = 'eth0'")
                                             .arg(QLatin1String(Columns)));
    }
    std::unique_ptr<test::TempDatabase> Db;
};

} // namespace

// The first step takes the scale from 1.0 to 1.2. At that pace 22 steps reach 5.4 and 25 more lead
// down to 0.4, so 30 and 40 triggers run well past both bounds.
TEST_F(GraphWindowTest, FontZoomStopsAtItsBoundsResetsAndIsSaved)
{
    TfmGraph *Form = Open();
    for (int I = 0; I < 30; ++I)
        Form->acFontPlus->trigger();
    EXPECT_DOUBLE_EQ(Form->FontScale, 5.4);
    EXPECT_DOUBLE_EQ(Form->Histogram->FontScale, 5.4);
    // The saved text has to read back as exactly 5.4: EXPECT_EQ allows no rounding error, unlike
    // the checks above.
    EXPECT_EQ(Row("GRAPH_FONT").toDouble(), 5.4);
    for (int I = 0; I < 40; ++I)
        Form->acFontMinus->trigger();
    EXPECT_DOUBLE_EQ(Form->FontScale, 0.4);
    QTest::keyClick(Form, Qt::Key_Asterisk, Qt::KeypadModifier);
    EXPECT_DOUBLE_EQ(Form->FontScale, 1.0);
    EXPECT_EQ(Row("GRAPH_FONT").toDouble(), 1.0);
}

// The settings' font reaches the graph and the application list with every
// apply; the size 0 and the name "default" are the default font's, at once,
// not only in a window made afterwards.
TEST_F(GraphWindowTest, FontNameAndSizeFollowTheSettingsBackToTheDefault)
{
    // Has to be set before the window opens, since the application list exists only with tracking
    // on.
    Settings().TrackMode = 1;
    TfmGraph *Form = Open();
    ASSERT_NE(Form->Processes, nullptr);
    const QFont Default = QApplication::font(Form->Histogram);
    // If the default size were 31, the cases that set 31 would prove nothing.
    ASSERT_NE(Default.pointSize(), 31);
    // Picks a family that differs from the default. It need not be installed, because
    // QFont::family() returns the requested name and not the font found for it.
    const QString Other = Default.family() == QStringLiteral("DejaVu Serif") ? QStringLiteral("DejaVu Sans")
                                                                              : QStringLiteral("DejaVu Serif");
    // The cases run in order on one open window, so each "back" case has to undo what the case
    // before it set.
    const struct
    {
        const char *Name;
        QString FontName;
        int FontSize; // 0: the widget's default size
        bool OtherFamily;
    } Cases[] = {
        {"set", Other, 31, true},
        {"back to the defaults", QStringLiteral("default"), 0, false},
        {"size only", QStringLiteral("default"), 31, false},
        {"size back to 0", QStringLiteral("default"), 0, false},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Settings().FontName = C.FontName;
        Settings().FontSize = C.FontSize;
        Form->ApplySettings();
        // The defaults are looked up for each widget, since Qt can have a different default font
        // for each widget class. The list's header keeps a font of its own and is compared with
        // the list's default.
        const struct
        {
            QFont Shown;
            QFont Default;
        } Fonts[] = {{Form->Histogram->font(), QApplication::font(Form->Histogram)},
                     {Form->Processes->font(), QApplication::font(Form->Processes)},
                     {Form->Processes->GetHeader().Font(), QApplication::font(Form->Processes)}};
        for (const auto &F : Fonts) {
            EXPECT_EQ(F.Shown.family(), C.OtherFamily ? Other : F.Default.family());
            // A size of 0 expects the default size, any other value the size itself.
            EXPECT_DOUBLE_EQ(F.Shown.pointSizeF(), C.FontSize ? C.FontSize : F.Default.pointSizeF());
        }
    }
    delete Form;
}

TEST_F(GraphWindowTest, LockDisablesDockingAndFontAndTheSizingFrame)
{
    // A framed window has no sizing edges at all, so the effect of the lock on them shows only
    // without the title bar.
    Settings().GraphTitleBar = false;
    TfmGraph *Form = Open();
    // Makes the window large enough that the press at (150, 60) below lands in the middle, clear
    // of the sizing frame.
    Form->resize(300, 120);
    EXPECT_EQ(Form->SizingEdges(QPoint(2, 2)), Qt::TopEdge | Qt::LeftEdge);
    Form->acLockMode->trigger();
    // The lock is saved by the action itself, with no wait for the delayed save.
    EXPECT_EQ(Row("GRAPH_LOCKED"), QStringLiteral("1"));
    for (QAction *A : {Form->acDockAbove, Form->acDockBelow, Form->acDockFloat, Form->acFontPlus, Form->acFontMinus})
        EXPECT_FALSE(A->isEnabled()) << A->objectName().toStdString();
    EXPECT_EQ(Form->SizingEdges(QPoint(2, 2)), Qt::Edges());
    // Dragging the contents of a locked window does not start a move: the
    // press is left to the histogram.
    QTest::mousePress(Form->Histogram, Qt::LeftButton, {}, QPoint(150, 60));
    QTest::mouseRelease(Form->Histogram, Qt::LeftButton, {}, QPoint(150, 60));
    // The second trigger unlocks the window and brings the actions back.
    Form->acLockMode->trigger();
    EXPECT_TRUE(Form->acDockAbove->isEnabled());
    EXPECT_TRUE(Form->acFontPlus->isEnabled());
}

// The frame is 10 pixels wide on each side. In a window of 200 by 100, x = 9 is inside it and x =
// 10 is not; on the right 191 is inside and 190 is not. Where two sides meet, both edges are
// returned.
TEST_F(GraphWindowTest, SizingFrameOfABorderlessWindow)
{
    Settings().GraphTitleBar = false;
    TfmGraph *Form = Open();
    Form->resize(200, 100);
    struct Case
    {
        QPoint P;
        Qt::Edges Edges;
    };
    const Case Cases[] = {
        {{9, 9}, Qt::TopEdge | Qt::LeftEdge},      {{191, 9}, Qt::TopEdge | Qt::RightEdge},
        {{9, 91}, Qt::BottomEdge | Qt::LeftEdge},  {{191, 91}, Qt::BottomEdge | Qt::RightEdge},
        {{9, 50}, Qt::LeftEdge},                   {{191, 50}, Qt::RightEdge},
        {{100, 9}, Qt::TopEdge},                   {{100, 91}, Qt::BottomEdge},
        {{10, 10}, Qt::Edges()},                   {{190, 90}, Qt::Edges()},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(Form->SizingEdges(C.P), C.Edges) << C.P.x() << "," << C.P.y();
    // A framed window leaves sizing to its frame.
    Settings().GraphTitleBar = true;
    // The open window has to follow the setting; it is not made anew.
    Form->ApplySettings();
    EXPECT_EQ(Form->SizingEdges(QPoint(2, 2)), Qt::Edges());
}

// Opening a graph asks the platform for nothing it cannot do: on the
// offscreen platform Qt says nothing.
TEST_F(GraphWindowTest, OpeningSaysNothingWhereThePlatformCannotStackWindows)
{
    // Static because the handler is a plain function pointer, so its lambda can capture nothing.
    // Cleared first in case the test runs more than once in a process.
    static QStringList Messages;
    Messages.clear();
    const QtMessageHandler Previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &Text) { Messages << Text; });
    for (bool OnTop : {false, true}) {
        Settings().AlwaysOnTop = OnTop;
        TfmGraph *Form = Open();
        EXPECT_TRUE(Form->isVisible());
        // Closed while the handler is still installed, so a message from closing counts too.
        CloseAndFree(Form);
    }
    // The handler is global and has to be put back before the test ends. The lines above use no
    // ASSERT, whose early return would skip this.
    qInstallMessageHandler(Previous);
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join(QLatin1Char('\n')).toStdString();
}

TEST_F(GraphWindowTest, WindowFlagsCloseItemOpacityAndToolbarFollowTheSettings)
{
    struct Case
    {
        bool TitleBar, OnTop, ClickThrough, Opacity;
    };
    // The third case asks for click-through without opacity: input passes through the window only
    // when both are on.
    for (const Case &C : {Case{true, false, false, false}, Case{false, true, true, true}, Case{false, false, true, false}}) {
        Settings().GraphTitleBar = C.TitleBar;
        Settings().AlwaysOnTop = C.OnTop;
        Settings().ClickThrough = C.ClickThrough;
        Settings().EnableOpacity = C.Opacity;
        // A new window for each case, so the flags come from opening and not from a later change.
        TfmGraph *Form = Open();
        const Qt::WindowFlags F = Form->windowFlags();
        // No taskbar entry: a tool window where windows are stacked (a plain
        // one offscreen).
        EXPECT_EQ(Form->windowType(), QGuiApplication::platformName() == QLatin1String("offscreen") ? Qt::Window : Qt::Tool);
        EXPECT_EQ(F.testFlag(Qt::FramelessWindowHint), !C.TitleBar);
        EXPECT_EQ(F.testFlag(Qt::WindowStaysOnTopHint), C.OnTop);
        EXPECT_EQ(F.testFlag(Qt::WindowTransparentForInput), C.ClickThrough && C.Opacity);
        // Without a title bar there is no close button, so the menu has to offer the item.
        EXPECT_EQ(Form->acClose->isVisible(), !C.TitleBar);
        EXPECT_EQ(Form->acAlphaPlus->isEnabled(), C.Opacity);
        delete Form;
    }
    // Opacity steps from the setting's 80 % (204): up by 25 to 229, then
    // 254, then capped at 255; down stops at 25.
    Settings().EnableOpacity = true;
    TfmGraph *Form = Open();
    EXPECT_EQ(Form->OpacityValue(), 204);
    std::vector<int> Up;
    for (int I = 0; I < 3; ++I) {
        QTest::keyClick(Form, Qt::Key_Up);
        Up.push_back(Form->OpacityValue());
    }
    EXPECT_EQ(Up, (std::vector<int>{229, 254, 255}));
    // Far more presses than needed. In steps of 25 from 255, nine lead to 30 and a tenth would
    // give 5, so the 25 is a floor and not a value the steps happen to hit.
    for (int I = 0; I < 20; ++I)
        QTest::keyClick(Form, Qt::Key_Down);
    EXPECT_EQ(Form->OpacityValue(), 25);
    // Qt's opacity runs from 0 to 1. The tolerance is about two and a half of the 255 levels,
    // which leaves room for rounding.
    EXPECT_NEAR(Form->windowOpacity(), 25 / 255.0, 0.01);
    // The toolbar item turns the toolbar off and saves the setting.
    EXPECT_TRUE(Form->tbGraph->isVisible());
    Form->acToolbar->trigger();
    EXPECT_FALSE(Form->tbGraph->isVisible());
    // The toolbar is a setting shared by the graphs, not a column of the adapter's row.
    EXPECT_FALSE(Settings().GraphToolbar);
}

TEST_F(GraphWindowTest, PlaceIsCheckedAgainstTheDesktop)
{
    const QRect Primary = QGuiApplication::primaryScreen()->geometry();
    // A saved place is judged against all screens together, while the fallback is centred on the
    // primary one.
    const QRect Desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    // Half the width and a quarter of the height of the primary screen, with the rest split
    // evenly. A screen of 800 by 800 at the origin gives 400 by 200 at (200, 300).
    const QRect Centred((Primary.width() - Primary.width() / 2) / 2 + Primary.left(),
                        (Primary.height() - Primary.height() / 4) / 2 + Primary.top(), Primary.width() / 2,
                        Primary.height() / 4);
    struct Case
    {
        const char *Name;
        QString Values; // GRAPH_LEFT, GRAPH_TOP, GRAPH_WIDTH, GRAPH_HEIGHT
        QRect Expected;
    };
    // One past the last column, unlike QRect::right(), which is one less.
    const int R = Desktop.left() + Desktop.width();
    // A window may reach up to 50 pixels beyond the desktop. With a width of 300, the left edge R
    // + 50 - 300 puts the right edge at R + 50 and is kept; one pixel more falls back to the
    // centred place, as does a top of -51 or a width of 0.
    const Case Cases[] = {
        {"never saved", QStringLiteral("NULL, NULL, NULL, NULL"), Centred},
        {"inside", QStringLiteral("10, 20, 300, 100"), QRect(10, 20, 300, 100)},
        {"50 beyond", QStringLiteral("%1, 20, 300, 100").arg(R + 50 - 300), QRect(R + 50 - 300, 20, 300, 100)},
        {"51 beyond", QStringLiteral("%1, 20, 300, 100").arg(R + 51 - 300), Centred},
        {"above", QStringLiteral("10, -51, 300, 100"), Centred},
        {"no width", QStringLiteral("10, 20, 0, 100"), Centred},
    };
    for (const Case &C : Cases) {
        // The values go into the statement as text, so NULL can stand among the numbers.
        const QStringList V = C.Values.split(QStringLiteral(", "));
        test::TempDatabase::Exec(QStringLiteral("UPDATE ADAPTER SET GRAPH_LEFT = %1, GRAPH_TOP = %2, GRAPH_WIDTH = %3, "
                                                "GRAPH_HEIGHT = %4 WHERE NAME = 'eth0'")
                                     .arg(V[0], V[1], V[2], V[3]));
        TfmGraph *Form = Open();
        EXPECT_EQ(Form->geometry(), C.Expected) << C.Name;
        // The window also has to remember the place it opened at as its saved bounds, so that it
        // does not look moved.
        EXPECT_EQ(Form->SavedBounds, C.Expected) << C.Name;
        delete Form;
    }
}

// Each window opens at its own saved place, or centred when it has none,
// whatever other graph windows are open there; and what a window was only
// opened at is not written back while it stays open.
TEST_F(GraphWindowTest, EachWindowOpensAtItsSavedPlaceOrCentredWhateverIsOpen)
{
    test::TempDatabase::Exec(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC) VALUES ('wlan0', 0, 'Wireless'), "
                                            "('ppp0', 0, 'Modem')"));
    const QRect Primary = QGuiApplication::primaryScreen()->geometry();
    const QRect Centred((Primary.width() - Primary.width() / 2) / 2 + Primary.left(),
                        (Primary.height() - Primary.height() / 4) / 2 + Primary.top(), Primary.width() / 2,
                        Primary.height() / 4);
    // Does what Open() does, for an adapter of the caller's choice.
    const auto OpenOf = [](const char *Name) {
        auto *Form = new TfmGraph(QString::fromLatin1(Name));
        Form->show();
        QCoreApplication::processEvents();
        return Form;
    };
    const auto Bounds = [] {
        // Joins the places of all rows into one text. IFNULL is needed because a single NULL makes
        // a whole || expression NULL, and GROUP_CONCAT leaves NULLs out, so an unsaved row would
        // vanish from the result. Three unsaved rows read "-,-,-,- -,-,-,- -,-,-,-".
        return test::TempDatabase::Value(QStringLiteral(
            "SELECT GROUP_CONCAT(IFNULL(GRAPH_LEFT, '-') || ',' || IFNULL(GRAPH_TOP, '-') || ',' || "
            "IFNULL(GRAPH_WIDTH, '-') || ',' || IFNULL(GRAPH_HEIGHT, '-'), ' ') FROM ADAPTER"));
    };
    const struct
    {
        const char *Name;
        QString Values; // GRAPH_LEFT, GRAPH_TOP, GRAPH_WIDTH, GRAPH_HEIGHT of all three
        QRect Expected;
    } Cases[] = {
        {"never saved", QStringLiteral("NULL, NULL, NULL, NULL"), Centred},
        {"saved at one place", QStringLiteral("30, 40, 300, 100"), QRect(30, 40, 300, 100)},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QStringList V = C.Values.split(QStringLiteral(", "));
        // Without a WHERE the same place goes to all three rows, so the windows open exactly on
        // top of each other.
        test::TempDatabase::Exec(QStringLiteral("UPDATE ADAPTER SET GRAPH_LEFT = %1, GRAPH_TOP = %2, GRAPH_WIDTH = %3, "
                                                "GRAPH_HEIGHT = %4")
                                     .arg(V[0], V[1], V[2], V[3]));
        // Taken before a window opens, so any later write to the places shows as a difference.
        const QString Saved = Bounds();
        // The array owns the windows and frees them at the end of each case, also when the ASSERT
        // below returns early.
        const std::unique_ptr<TfmGraph> Forms[] = {std::unique_ptr<TfmGraph>(OpenOf("eth0")),
                                                   std::unique_ptr<TfmGraph>(OpenOf("wlan0")),
                                                   std::unique_ptr<TfmGraph>(OpenOf("ppp0"))};
        // Two rounds of every window's delayed save: the first may have
        // started before the window was placed.
        int Ticks[3] = {};
        for (int I = 0; I < 3; ++I) {
            const TfmGraph *Form = Forms[I].get();
            EXPECT_EQ(Form->geometry(), C.Expected) << Form->AdapterName.toStdString();
            EXPECT_EQ(Form->SavedBounds, C.Expected) << Form->AdapterName.toStdString();
            QObject::connect(Form->tmDelaySave, &QTimer::timeout, Form, [&Ticks, I] { ++Ticks[I]; });
        }
        // The slowest window counts: the wait ends when each timer has fired at least twice.
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::min({Ticks[0], Ticks[1], Ticks[2]}) >= 2; }, test::kReadyMs));
        // In the first case this means that the NULLs stay NULL and the centred place is not saved
        // in their stead.
        EXPECT_EQ(Bounds(), Saved);
    }
}

TEST_F(GraphWindowTest, PlaceZoomPinAndLockSurviveClosingAndReopening)
{
    TfmGraph *Form = Open();
    Form->setGeometry(40, 50, 320, 140);
    Form->acFontPlus->trigger();
    // Sets the pin, which is saved as GRAPH_PINNED and checked below.
    Form->acAutoOpen->trigger();
    Form->acLockMode->trigger();
    // Moves are saved within a second.
    const auto Bounds = [] { return Row("GRAPH_LEFT || ',' || GRAPH_TOP || ',' || GRAPH_WIDTH || ',' || GRAPH_HEIGHT"); };
    (void)QTest::qWaitFor([&] { return Bounds() == QStringLiteral("40,50,320,140"); }, test::kReadyMs);
    // Checks again what the wait looked for, so that a failure shows the text actually saved.
    EXPECT_EQ(Bounds(), QStringLiteral("40,50,320,140"));
    // Moved again and closed at once: closing has to save the new place itself, before the delayed
    // save gets its turn.
    Form->setGeometry(60, 70, 330, 150);
    CloseAndFree(Form);
    // Three columns in one text: pinned 1, locked 1 and dock 0, which is the floating state
    // checked after reopening.
    EXPECT_EQ(Row("GRAPH_PINNED || GRAPH_LOCKED || GRAPH_DOCK"), QStringLiteral("110"));

    Form = Open();
    EXPECT_EQ(Form->geometry(), QRect(60, 70, 330, 150));
    // One trigger of the larger font from 1.0.
    EXPECT_DOUBLE_EQ(Form->FontScale, 1.2);
    EXPECT_DOUBLE_EQ(Form->Histogram->FontScale, 1.2);
    EXPECT_TRUE(Form->acAutoOpen->isChecked());
    EXPECT_TRUE(Form->acLockMode->isChecked());
    EXPECT_TRUE(Form->acDockFloat->isChecked());
    delete Form;

    // A window without a row keeps the defaults and changes nothing.
    auto *Other = new TfmGraph(QStringLiteral("wlan9"));
    Other->show();
    Other->acAutoOpen->trigger();
    EXPECT_DOUBLE_EQ(Other->FontScale, 1.0);
    // Triggering the pin must not insert a row for the unknown adapter; eth0 remains the single
    // one.
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM ADAPTER")), QStringLiteral("1"));
    delete Other;
}

TEST_F(GraphWindowTest, RefreshFeedsTheHistogramAndTheBars)
{
    Settings().DisplayAnibars = true;
    TfmGraph *Form = Open();
    int64_t Rate = 100000;
    // Stands in for the source of the rates. It empties both histories and pushes one sample into
    // each, which then sits at index 0. The upload is a quarter of the download, 25000 against
    // 100000, so swapped directions would show.
    Form->OnGetHistories = [&Rate](TRateHistory &In, TRateHistory &Out) {
        In.Init();
        Out.Init();
        In.Push(Rate);
        Out.Push(Rate / 4);
    };
    // Called directly, so the test waits for no timer.
    Form->Refresh(nullptr);
    EXPECT_EQ(Form->Histogram->InHistory.Samples[0], 100000);
    EXPECT_EQ(Form->Histogram->OutHistory.Samples[0], 25000);
    ASSERT_NE(Form->BarPanel, nullptr);
    // Both bars use the graph's peak as their maximum, so bars and graph share one scale.
    EXPECT_EQ(Form->BarPanel->DownloadMax, Form->Histogram->GetPeak());
    EXPECT_EQ(Form->BarPanel->UploadMax, Form->Histogram->GetPeak());
    // The targets are set within Refresh, so they can be read at once.
    EXPECT_EQ(Form->BarPanel->DownloadMover->Target, 100000);
    EXPECT_EQ(Form->BarPanel->UploadMover->Target, 25000);
    EXPECT_EQ(Form->BarPanel->width(), 30);
    // Turning the bars off frees them.
    Settings().DisplayAnibars = false;
    // The window has to clear its pointer too, not just delete the panel.
    Form->ApplySettings();
    EXPECT_EQ(Form->BarPanel, nullptr);
    // Back and forward keys scroll the graph by a minute.
    Form->resize(400, 150);
    Form->Histogram->Picture();
    QTest::keyClick(Form, Qt::Key_Left);
    EXPECT_EQ(Form->Histogram->ScrollOffset, 60);
    // One step forward undoes one step back exactly.
    QTest::keyClick(Form, Qt::Key_Right);
    EXPECT_EQ(Form->Histogram->ScrollOffset, 0);
}

TEST_F(GraphWindowTest, ToolbarPicturesKeepTheirContrastInBothSchemes)
{
    TfmGraph *Form = Open();
    const QList<QAction *> Actions{Form->acAutoOpen,    Form->acFontPlus,  Form->acFontMinus,
                                   Form->acBackward,    Form->acForward,   Form->acModeGraph,
                                   Form->acModeProcess, Form->acLockMode};
    // The window gets each palette in turn; the pictures have to suit the background of the
    // palette just set.
    const struct
    {
        const char *Scheme;
        QPalette Palette;
    } Schemes[] = {{"light", QApplication::palette()}, {"dark", DarkQPalette()}};
    for (const auto &Scheme : Schemes) {
        Form->setPalette(Scheme.Palette);
        const QColor Background = Scheme.Palette.color(QPalette::Window);
        for (bool Toggled : {false, true}) {
            // setChecked changes the state without emitting triggered, so the picture switches
            // without the action being triggered.
            Form->acAutoOpen->setChecked(Toggled);
            Form->acLockMode->setChecked(Toggled);
            for (QAction *A : Actions) {
                SCOPED_TRACE(std::string(Scheme.Scheme) + " " + A->objectName().toStdString() +
                             (Toggled ? " on" : ""));
                // The conversion gives every picture the same pixel format. The loops below use
                // the picture's own size, since a pixmap can be larger than the 16 by 16 asked for
                // on a scaled display.
                const QImage Picture = A->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
                int Solid = 0, Faint = 0;
                for (int Y = 0; Y < Picture.height(); ++Y)
                    for (int X = 0; X < Picture.width(); ++X) {
                        const QRgb Pixel = Picture.pixel(X, Y);
                        // Partly transparent pixels, such as smoothed edges, blend with the
                        // background and would count as faint in any picture, so just the opaque
                        // ones are judged.
                        if (qAlpha(Pixel) < 255)
                            continue;
                        ++Solid;
                        Faint += ContrastRatio(QColor::fromRgb(Pixel), Background) < 2.9;
                    }
                // Keeps an empty picture from passing: with no solid pixels there would be no
                // faint ones either.
                EXPECT_GT(Solid, 8);
                EXPECT_EQ(Faint, 0) << "of " << Solid << " solid pixels";
            }
        }
    }
    // An empty palette drops the window's own colours, so it follows the application's again.
    Form->setPalette(QPalette());
}

TEST_F(GraphWindowTest, ApplicationModeSwitchesToTheListPage)
{
    // With tracking off the list is not even created, and the action that would switch to it is
    // hidden.
    Settings().TrackMode = 0;
    TfmGraph *Plain = Open();
    EXPECT_EQ(Plain->Processes, nullptr);
    EXPECT_FALSE(Plain->acModeProcess->isVisible());
    delete Plain;

    // A second window is opened for this setting, since the list is expected right after opening.
    Settings().TrackMode = 1;
    TfmGraph *Form = Open();
    ASSERT_NE(Form->Processes, nullptr);
    // The list exists from the start, but the graph is the page shown first.
    EXPECT_TRUE(Form->Histogram->isVisible());
    EXPECT_FALSE(Form->Processes->isVisible());
    QTest::keyClick(Form, Qt::Key_A);
    EXPECT_FALSE(Form->Histogram->isVisible());
    EXPECT_TRUE(Form->Processes->isVisible());
    // Clearing, scrolling and the properties are not offered on the list page; switching back to
    // the graph enables clearing again.
    EXPECT_FALSE(Form->acClear->isEnabled());
    EXPECT_FALSE(Form->acBackward->isEnabled());
    EXPECT_FALSE(Form->acProperties->isEnabled());
    QTest::keyClick(Form, Qt::Key_G);
    EXPECT_TRUE(Form->Histogram->isVisible());
    EXPECT_TRUE(Form->acClear->isEnabled());
}
