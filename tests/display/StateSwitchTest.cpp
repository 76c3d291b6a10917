// The segmented switch: segment layout, selection by mouse and keyboard,
// the range check, and the bound action's checked state both ways.
#include "display/Graphics.StateSwitch.h"
#include "engine/General.Exception.h"

#include <QAction>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// A switch of the given width with Count items ("A", "B", ...), painted once
// so that its segments exist.
std::unique_ptr<TStateSwitch> MakeSwitch(int Width, int Count)
{
    auto sw = std::make_unique<TStateSwitch>();
    for (int i = 0; i < Count; ++i)
        sw->AddItem(QString(QChar('A' + i)));
    sw->resize(Width, 30);
    sw->grab();
    return sw;
}

QPoint CentreOf(const TStateSwitch &sw, int Segment)
{
    return sw.SegmentRects()[size_t(Segment)].center();
}

} // namespace

TEST(StateSwitch, SegmentsShareTheInnerWidthAndTheLastTakesTheRest)
{
    struct Case
    {
        int Width, Items;
        std::vector<int> Lefts, Widths;
    };
    const Case cases[] = {
        {201, 2, {3, 101}, {98, 98}},
        {201, 3, {3, 68, 133}, {65, 65, 66}},
        {201, 1, {3}, {196}},
        {201, 0, {}, {}},
        {6, 3, {}, {}}, // no room: no clickable segment
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Width << " px, " << c.Items << " items");
        auto sw = MakeSwitch(c.Width, c.Items);
        std::vector<int> lefts, widths;
        for (const QRect &r : sw->SegmentRects()) {
            lefts.push_back(r.left());
            widths.push_back(r.width());
            EXPECT_EQ(r.top(), 3);
            EXPECT_EQ(r.height(), 30 - 5);
        }
        EXPECT_EQ(lefts, c.Lefts);
        EXPECT_EQ(widths, c.Widths);
    }
}

TEST(StateSwitch, SelectingAnIndexOutsideTheItemsRaisesAndChangesNothing)
{
    auto sw = MakeSwitch(201, 1);
    for (int bad : {1, -1, 5}) {
        try {
            sw->SetItemIndex(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const ERangeError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid item index"));
        }
        EXPECT_EQ(sw->ItemIndex(), 0);
    }
    auto two = MakeSwitch(201, 2);
    QSignalSpy twoClicks(two.get(), &TStateSwitch::Click);
    two->SetItemIndex(1); // by code: no click event
    EXPECT_EQ(two->ItemIndex(), 1);
    EXPECT_EQ(twoClicks.count(), 0);
}

TEST(StateSwitch, ClickAndKeyboardSelectOtherSegmentsOnly)
{
    auto sw = MakeSwitch(201, 3);
    QSignalSpy clicks(sw.get(), &TStateSwitch::Click);
    // A click on the selected segment, outside every segment, or with the
    // right button changes nothing.
    QTest::mouseClick(sw.get(), Qt::LeftButton, {}, CentreOf(*sw, 0));
    QTest::mouseClick(sw.get(), Qt::LeftButton, {}, QPoint(1, 1));
    QTest::mouseClick(sw.get(), Qt::RightButton, {}, CentreOf(*sw, 2));
    EXPECT_EQ(sw->ItemIndex(), 0);
    EXPECT_EQ(clicks.count(), 0);

    QTest::mouseClick(sw.get(), Qt::LeftButton, {}, CentreOf(*sw, 2));
    EXPECT_EQ(sw->ItemIndex(), 2);
    EXPECT_EQ(clicks.count(), 1);

    // Space moves on and wraps; Left and Right stop at the ends.
    struct Step
    {
        Qt::Key Key;
        int Index, Clicks;
    };
    const Step steps[] = {{Qt::Key_Space, 0, 2}, {Qt::Key_Space, 1, 3}, {Qt::Key_Left, 0, 4},
                          {Qt::Key_Left, 0, 4},  {Qt::Key_Right, 1, 5}, {Qt::Key_Right, 2, 6},
                          {Qt::Key_Right, 2, 6}};
    for (const Step &s : steps) {
        QTest::keyClick(sw.get(), s.Key);
        EXPECT_EQ(sw->ItemIndex(), s.Index) << "key " << int(s.Key);
        EXPECT_EQ(clicks.count(), s.Clicks);
    }
}

TEST(StateSwitch, FollowsTheBoundActionBothWays)
{
    auto sw = MakeSwitch(201, 2);
    QAction action;
    action.setCheckable(true);
    action.setChecked(true);
    sw->SetAction(&action);
    EXPECT_EQ(sw->ItemIndex(), 1);
    action.setChecked(false);
    EXPECT_EQ(sw->ItemIndex(), 0);
    action.setChecked(true);
    EXPECT_EQ(sw->ItemIndex(), 1);

    // A click runs the action, which checks or unchecks it.
    QSignalSpy triggered(&action, &QAction::triggered);
    QTest::mouseClick(sw.get(), Qt::LeftButton, {}, CentreOf(*sw, 0));
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_FALSE(action.isChecked());
    EXPECT_EQ(sw->ItemIndex(), 0);
    QTest::keyClick(sw.get(), Qt::Key_Space);
    EXPECT_TRUE(action.isChecked());
    EXPECT_EQ(sw->ItemIndex(), 1);

    // A disabled action disables the switch, which then ignores clicks.
    action.setEnabled(false);
    EXPECT_FALSE(sw->isEnabled());
    QTest::mouseClick(sw.get(), Qt::LeftButton, {}, CentreOf(*sw, 0));
    EXPECT_EQ(sw->ItemIndex(), 1);
    EXPECT_EQ(triggered.count(), 2);
}

TEST(StateSwitch, PaintsTheSelectedSegmentInTheHighlightColours)
{
    auto sw = MakeSwitch(201, 2);
    QPalette p = sw->palette();
    p.setColor(QPalette::Highlight, QColor(10, 20, 200));
    p.setColor(QPalette::Window, QColor(240, 240, 240));
    sw->setPalette(p);
    sw->BorderColor = QColor(200, 0, 0);
    const QImage image = sw->grab().toImage();
    EXPECT_EQ(image.pixelColor(5, 5), QColor(10, 20, 200));    // segment 0, selected
    EXPECT_EQ(image.pixelColor(105, 5), QColor(240, 240, 240)); // segment 1
    EXPECT_EQ(image.pixelColor(0, 15), QColor(200, 0, 0));     // frame
    EXPECT_EQ(image.pixelColor(200, 15), QColor(200, 0, 0));

    sw->setEnabled(false);
    const QImage disabled = sw->grab().toImage();
    EXPECT_NE(disabled.pixelColor(5, 5), QColor(10, 20, 200));
}
