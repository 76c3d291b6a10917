// The taskbar pieces that need no desktop: the panel list, the place of the
// window on its panel, the pop-up beside the panel, and the window's own
// painting, edge and hover rules on the offscreen platform.
#include "display/GUI.Histogram.h"
#include "display/GUI.TrayClickPopup.h"
#include "display/linux/GUI.Linux.Taskbar.Form.h"
#include "display/GUI.Taskbar.Multimon.h"
#include "display/linux/GUI.Linux.Taskbar.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Settings.h"
#include "engine/OSUtil.h"
#include "display/GUI.Colors.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

TTaskbarLayoutItem Item(const QString &Device, bool Primary, uint32_t Handle)
{
    TTaskbarLayoutItem I;
    I.DeviceName = Device;
    I.IsPrimary = Primary;
    I.Handle = Handle;
    I.Rect = QRect(0, 0, 100, 30);
    return I;
}

struct TSettingsScope
{
    TSettingsScope() { FreeSettings(); }
    ~TSettingsScope() { FreeSettings(); }
};

} // namespace

TEST(MultimonTray, SortsByNameFindsExactlyAndFallsBackToThePrimaryPanel)
{
    TMultimonTray Tray;
    Tray.SetSource([] {
        return std::vector<TTaskbarLayoutItem>{Item("HDMI-2", false, 3), Item("DP-1", true, 1), Item("HDMI-10", false, 2)};
    });
    Tray.Refresh();
    TMultimonTrayReadLock Lock(Tray);
    ASSERT_EQ(Tray.Count(), 3);
    EXPECT_EQ(Tray.Items(0)->DeviceName, "DP-1");
    EXPECT_EQ(Tray.Items(1)->DeviceName, "HDMI-10"); // byte order, not natural order
    EXPECT_EQ(Tray.Items(2)->DeviceName, "HDMI-2");
    EXPECT_THROW(Tray.Items(3), ERangeError);
    EXPECT_EQ(Tray.Find("HDMI-2")->Handle, 3u);
    EXPECT_EQ(Tray.Find("hdmi-2")->Handle, 1u); // letter case counts: the primary one
    EXPECT_EQ(Tray.Find("")->Handle, 1u);
    EXPECT_EQ(Tray.Find("gone")->Handle, 1u);
}

TEST(MultimonTray, WithoutPanelsTheListIsEmptyAndNothingIsFound)
{
    TMultimonTray Tray; // offscreen: no X11 desktop to read
    EXPECT_EQ(Tray.Count(), 0);
    EXPECT_EQ(Tray.Find("any"), nullptr);
    Tray.SetSource([] { return std::vector<TTaskbarLayoutItem>{Item("DP-1", false, 1)}; });
    Tray.Refresh();
    EXPECT_EQ(Tray.Find("DP-2"), nullptr); // no primary panel to fall back on
    EXPECT_EQ(Tray.Find("DP-1")->Handle, 1u);
}

TEST(TaskbarElement, WindowSitsJustBeforeTheTrayOrAtThePanelsEnd)
{
    const QRect Bottom(0, 770, 1280, 30);
    const QRect Left(0, 0, 30, 800);
    struct TCase
    {
        QRect Panel, Tray;
        bool Vertical;
        int Size;
        QRect Area, Bounds;
    } Cases[] = {
        {Bottom, QRect(1100, 773, 24, 24), false, 180, QRect(920, 770, 180, 30), QRect(920, 772, 180, 26)},
        {Bottom, QRect(), false, 180, QRect(1100, 770, 180, 30), QRect(1100, 772, 180, 26)},
        {Bottom, QRect(100, 773, 24, 24), false, 180, QRect(0, 770, 100, 30), QRect(0, 772, 100, 26)},
        {Left, QRect(3, 600, 24, 24), true, 100, QRect(0, 500, 30, 100), QRect(2, 500, 26, 100)},
        {Left, QRect(), true, 100, QRect(0, 700, 30, 100), QRect(2, 700, 26, 100)},
    };
    for (const TCase &C : Cases) {
        const QRect Area = TTaskbarElement::AreaBeforeTray(C.Panel, C.Tray, C.Vertical, C.Size);
        EXPECT_EQ(Area, C.Area) << C.Size << " vertical " << C.Vertical;
        EXPECT_EQ(TTaskbarElement::FormBounds(Area, C.Vertical), C.Bounds);
    }
}

TEST(TaskbarElement, OffX11NoWindowIsMadeAndTheOwnerIsNeverTold)
{
    bool Told = false;
    TTaskbarElement Element([&](TTaskbarElement *) { Told = true; });
    QTest::qWait(50);
    EXPECT_FALSE(Element.WindowExists());
    EXPECT_FALSE(Element.IsUIAMode());
    EXPECT_FALSE(Element.CanAnchorLeft());
    EXPECT_FALSE(Element.CanAnchorRight());
    Element.ApplySettings();
    Element.Position();
    EXPECT_FALSE(Told);
}

TEST(TrayPopupPlace, BesideEachPanelEdgeWithinThePanelsLength)
{
    const QSize Size(200, 100);
    struct TCase
    {
        QRect Panel;
        TPanelEdge Edge;
        QPoint Cursor, At;
    } Cases[] = {
        {QRect(0, 770, 1280, 30), TPanelEdge::Bottom, QPoint(640, 780), QPoint(540, 670)},
        {QRect(0, 770, 1280, 30), TPanelEdge::Bottom, QPoint(1270, 780), QPoint(1080, 670)},
        {QRect(0, 770, 1280, 30), TPanelEdge::Bottom, QPoint(5, 780), QPoint(0, 670)},
        {QRect(0, 0, 1280, 30), TPanelEdge::Top, QPoint(640, 10), QPoint(540, 30)},
        {QRect(0, 0, 30, 800), TPanelEdge::Left, QPoint(10, 790), QPoint(30, 700)},
        {QRect(1250, 0, 30, 800), TPanelEdge::Right, QPoint(1260, 10), QPoint(1050, 0)},
        // A pop-up longer than the panel starts at the panel's start.
        {QRect(100, 770, 150, 30), TPanelEdge::Bottom, QPoint(200, 780), QPoint(100, 670)},
    };
    for (const TCase &C : Cases)
        EXPECT_EQ(TrayPopupPlace(Size, C.Cursor, &C.Panel, C.Edge), C.At) << C.Cursor.x() << "," << C.Cursor.y();
    EXPECT_EQ(TrayPopupPlace(Size, QPoint(7, 9), nullptr, TPanelEdge::Bottom), QPoint(7, 9));
}

TEST(TrayPopupPlace, EdgeOfAPanelFollowsItsShapeAndPlace)
{
    const QRect Screen(0, 0, 1280, 800);
    EXPECT_EQ(EdgeOfPanel(QRect(0, 770, 1280, 30), Screen), TPanelEdge::Bottom);
    EXPECT_EQ(EdgeOfPanel(QRect(0, 0, 1280, 30), Screen), TPanelEdge::Top);
    EXPECT_EQ(EdgeOfPanel(QRect(0, 0, 30, 800), Screen), TPanelEdge::Left);
    EXPECT_EQ(EdgeOfPanel(QRect(1250, 0, 30, 800), Screen), TPanelEdge::Right);
}

TEST(TaskbarWindow, GraphOnlyWhereItFitsAndNeverForTheNumericType)
{
    TSettingsScope Scope;
    TSettings &S = Settings();
    S.TaskShowRates = true;
    S.TaskShowGraph = true;
    S.TaskAnchor = 2;
    S.LineType = 0;
    TfmTaskbar Form(false, false, QColor());
    // Text block of about 100 pixels: no room for more than 80 beside it.
    Form.resize(150, 26);
    Form.Render();
    EXPECT_FALSE(Form.GraphFits);
    Form.resize(320, 26);
    Form.Render();
    EXPECT_TRUE(Form.GraphFits);
    EXPECT_GT(Form.Histogram->x(), 0);
    // Without rates the graph takes the whole window.
    S.TaskShowRates = false;
    Form.Render();
    EXPECT_EQ(Form.Histogram->geometry(), QRect(0, 0, 320, 26));
    // Vertical: the room below the texts must be over 60 pixels.
    S.TaskShowRates = true;
    TfmTaskbar Tall(true, false, QColor());
    Tall.resize(26, 100);
    Tall.Render();
    EXPECT_FALSE(Tall.GraphFits);
    Tall.resize(26, 200);
    Tall.Render();
    EXPECT_TRUE(Tall.GraphFits);
    // The numeric type draws no graph: the histogram keeps its old place.
    S.LineType = 2;
    Form.ApplySettings();
    Form.Histogram->setGeometry(0, 0, 1, 1);
    Form.Render();
    EXPECT_EQ(Form.Histogram->geometry(), QRect(0, 0, 1, 1));
    EXPECT_FALSE(Form.Histogram->ShowAxis);
}

// With the labels on, the scale's labels take their column at the graph's
// oldest edge and the trace keeps the rest; only a graph no wider than that
// column (a vertical panel) keeps the whole width for the trace.
TEST(TaskbarWindow, LabelsTakeTheirColumnWheneverTheyAreOn)
{
    TSettingsScope Scope;
    TSettings &S = Settings();
    S.TaskShowRates = true;
    S.TaskShowGraph = true;
    S.TaskShowLabels = true;
    S.TaskAnchor = 2;
    S.LineType = 0;
    S.DisplayUnit = 0;
    S.DisplayFormat = 0;
    S.Transparent = false;
    S.EnableGradient = false;
    S.BackColor = 0xFFFFFF;
    S.RecvColor = 0x0000FF; // red
    S.SendColor = 0x00FF00; // green
    TRateHistory Busy;
    for (auto &Sample : Busy.Samples)
        Sample = 100000; // bars of (nearly) the graph's full height
    Busy.Count = TRateHistory::kSize;
    const struct
    {
        bool Vertical;
        QSize Size;
    } Cases[] = {
        {false, {180, 26}}, // the panel's usual height
        {false, {320, 26}},
        {false, {480, 80}},
        {true, {26, 200}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Size.width() << "x" << C.Size.height());
        TfmTaskbar Form(C.Vertical, false, QColor());
        Form.resize(C.Size);
        Form.Render();
        ASSERT_TRUE(Form.GraphFits);
        Form.Histogram->SetHistories(Busy, TRateHistory());
        const QImage Image = Form.Render().convertToFormat(QImage::Format_ARGB32);
        const QRect Graph = Form.Histogram->geometry();
        const int Column = Form.Histogram->AxisWidth;
        const bool Labels = Form.Histogram->AxisShown();
        EXPECT_EQ(Labels, Graph.width() > Column) << "column " << Column;
        // The labels stand at the left (the oldest edge): no trace there.
        const int From = Graph.left() + (Labels ? Column : 0);
        int Red = 0, RedInColumn = 0;
        for (int Y = Graph.top(); Y <= Graph.bottom(); ++Y)
            for (int X = Graph.left(); X <= Graph.right(); ++X)
                if (Image.pixel(X, Y) == 0xFFFF0000)
                    ++(X < From - 2 ? RedInColumn : Red);
        EXPECT_EQ(RedInColumn, 0);
        EXPECT_GT(Red, (Graph.right() + 1 - From) * Graph.height() * 45 / 100)
            << Red << " of " << Graph.width() << "x" << Graph.height() << " labels " << Labels << " column " << Column;
    }
}

// A steady rate is the graph's peak: its trace stays inside the 26 pixels,
// as a line and as bars, with or without the scale's labels.
TEST(TaskbarWindow, ASteadyRateStaysInsideTheGraph)
{
    TSettingsScope Scope;
    TSettings &S = Settings();
    S.TaskShowRates = true;
    S.TaskShowGraph = true;
    S.TaskAnchor = 2;
    S.Transparent = false;
    S.EnableGradient = false;
    S.BackColor = 0x000000;
    S.RecvColor = 0x0000FF; // red
    S.SendColor = 0x00FF00; // green
    TRateHistory Steady;
    for (auto &Sample : Steady.Samples)
        Sample = 212500; // 1.7 Mbit each second
    Steady.Count = TRateHistory::kSize;
    for (quint8 LineType : {0, 1}) {
        for (bool Labels : {false, true}) {
            SCOPED_TRACE(testing::Message() << "line type " << int(LineType) << " labels " << Labels);
            S.LineType = LineType;
            S.TaskShowLabels = Labels;
            TfmTaskbar Form(false, false, QColor());
            Form.resize(320, 26);
            Form.Render();
            ASSERT_TRUE(Form.GraphFits);
            Form.Histogram->SetHistories(Steady, Steady);
            const QImage Image = Form.Render().convertToFormat(QImage::Format_ARGB32);
            const QRect Graph = Form.Histogram->geometry();
            // The trace crosses the graph on a row inside it.
            int Best = 0;
            for (int Y = Graph.top(); Y <= Graph.bottom(); ++Y) {
                int Inked = 0;
                for (int X = Graph.left(); X <= Graph.right(); ++X)
                    Inked += qGreen(Image.pixel(X, Y)) > 200 || qRed(Image.pixel(X, Y)) > 200;
                Best = std::max(Best, Inked);
            }
            const int Series = Graph.width() - (Form.Histogram->AxisShown() ? Form.Histogram->AxisWidth : 0);
            EXPECT_GT(Best, Series * 9 / 10);
        }
    }
}

TEST(TaskbarWindow, TheFreeEdgeLiesAwayFromTheAnchoredEnd)
{
    TSettingsScope Scope;
    TfmTaskbar Form(false, false, QColor());
    Form.resize(200, 26);
    Settings().TaskAnchor = 2;
    EXPECT_EQ(Form.HitTest(QPoint(3, 10)), TfmTaskbar::heLeft);
    EXPECT_EQ(Form.HitTest(QPoint(10, 10)), TfmTaskbar::heNone);
    EXPECT_EQ(Form.HitTest(QPoint(195, 10)), TfmTaskbar::heNone);
    Settings().TaskAnchor = 1;
    EXPECT_EQ(Form.HitTest(QPoint(195, 10)), TfmTaskbar::heRight);
    EXPECT_EQ(Form.HitTest(QPoint(190, 10)), TfmTaskbar::heNone);
    TfmTaskbar Tall(true, false, QColor());
    Tall.resize(26, 100);
    EXPECT_EQ(Tall.HitTest(QPoint(10, 9)), TfmTaskbar::heTop);
    EXPECT_EQ(Tall.HitTest(QPoint(10, 10)), TfmTaskbar::heNone);
}

TEST(TaskbarWindow, BackgroundIsTheSettingsThePanelsOrNone)
{
    TSettingsScope Scope;
    TSettings &S = Settings();
    S.TaskShowRates = false;
    S.TaskShowGraph = false;
    S.TaskAnchor = 0;
    S.BackColor = 0x0000FF; // red, as Windows colours are BGR
    S.EnableGradient = false;
    const QColor Panel(10, 20, 30);
    TfmTaskbar Plain(false, false, Panel);
    Plain.resize(100, 26);
    S.Transparent = false;
    EXPECT_EQ(Plain.Render().pixelColor(50, 13), ColorToQColor(S.BackColor));
    S.Transparent = true;
    EXPECT_EQ(Plain.Render().pixelColor(50, 13), Panel); // no compositor
    TfmTaskbar Clear(false, true, Panel);
    Clear.resize(100, 26);
    EXPECT_EQ(Clear.Render().pixelColor(50, 13).alpha(), 0);
    // The resize strip is highlighted while the pointer is on it.
    S.TaskAnchor = 2;
    S.Transparent = false;
    Plain.EdgeHot = true;
    EXPECT_EQ(Plain.Render().pixelColor(5, 13), ColorToQColor(BlendColors(S.RecvColor, S.SendColor, 50)));
    Plain.EdgeHot = false;
    EXPECT_EQ(Plain.Render().pixelColor(5, 13), ColorToQColor(S.BackColor));
}
