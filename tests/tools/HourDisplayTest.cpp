// The week schedule grid: clicks and drags set statuses, the HOUR table is
// read and written in one transaction, and the engine's cached hour status
// is dropped by a save.
#include "tools/GUI.HourDisplay.h"

#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "tests/engine/TempDatabase.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// Puts a shown schedule grid on top of a temporary database. Tests prepare the HOUR table with
// SQL, call LoadHours, change cells by mouse events or SetStatus, and after SaveHours compare the
// table with the grid. Cell and legend positions come from the grid itself, so it has to be sized
// and painted before events are aimed at it.
class HourDisplayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Grid.resize(700, 160);
        Grid.show();
        QCoreApplication::processEvents();
        Grid.repaint(); // lays out the legend
    }

    // Pos is in the grid's own coordinates. Button is the one that caused the event and Buttons
    // those still held after it, so a move passes no Button and a release no Buttons. sendEvent
    // returns after the grid has handled the event, so its state can be checked at once.
    void Send(QEvent::Type Type, QPoint Pos, Qt::MouseButton Button, Qt::MouseButtons Buttons)
    {
        QMouseEvent Event(Type, QPointF(Pos), Grid.mapToGlobal(QPointF(Pos)), Button, Buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&Grid, &Event);
    }
    QPoint Centre(int Day, int Hour) const { return Grid.CellRect(Day, Hour).center(); }

    // Every HOUR row as "weekday|hour|status", in key order.
    static QStringList HourRows()
    {
        return test::TempDatabase::Rows(
            QStringLiteral("SELECT WEEK_DAY, HOUR_DAY, STATUS FROM HOUR ORDER BY WEEK_DAY, HOUR_DAY"));
    }

    // Declared before the grid, so the database exists first and is destroyed last.
    test::TempDatabase Db;
    THourDisplay Grid;
};

} // namespace

// The rows are named "Mon" to "Sun" in every language, in a 40-pixel
// column; the cells start at the top, with no row above them.
TEST_F(HourDisplayTest, DayNamesAreFixedAndTheCellsStartAtTheTop)
{
    // The language is shared by the whole program and is put back below. The checks in between are
    // EXPECTs, which do not leave the test, so a failure still reaches that line.
    const QString Saved = Lang().CurrentName();
    const char *const Names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (const QString &Language : {QStringLiteral("English"), QStringLiteral("German")}) {
        Lang().SetLanguage(Language);
        for (int Day = 0; Day < 7; ++Day)
            EXPECT_EQ(THourDisplay::HoverLine(Day, 9), QStringLiteral("%1 9:00 - 9:59").arg(QLatin1String(Names[Day])))
                << Language.toStdString();
    }
    Lang().SetLanguage(Saved);
    EXPECT_EQ(Grid.DayLabelWidth, ScaleToDpi(40, Grid.logicalDpiX()));
    // At a height of 160 a full grid ends at pixel 159, as QRect::bottom() is inclusive, and the
    // last check accepts 158. Seven rows of a flat 22 pixels would end at 153 and fail it.
    EXPECT_EQ(Grid.CellRect(0, 0).top(), 0);
    EXPECT_EQ(Grid.CellRect(0, 0).left(), Grid.DayLabelWidth);
    // Seven rows fill the height.
    EXPECT_GE(Grid.CellRect(6, 0).bottom(), Grid.height() - 2);
}

TEST_F(HourDisplayTest, DragAcrossMondayNineToSeventeenSetsThoseCellsAndSavesTheGrid)
{
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 0 AND HOUR_DAY = 23"));
    Grid.LoadHours();
    EXPECT_EQ(Grid.GetStatus(2, 4), 0);
    EXPECT_EQ(Grid.GetStatus(6, 23), 2) << "WEEK_DAY 0 is the grid's Sunday row";
    // Loading fills the cells but must not count as a change.
    EXPECT_FALSE(Grid.Modified);

    // Monday 10 is made unmetered first: the drag paints off-peak over it.
    Grid.SetStatus(0, 10, 2);
    // The press turns hour 9 from 0 to 1, and the moves paint that same 1 onward. If each cell
    // were cycled by itself, hour 10 would go from 2 to 0 instead.
    Send(QEvent::MouseButtonPress, Centre(0, 9), Qt::LeftButton, Qt::LeftButton);
    // The first move stays on the pressed cell, which must keep its 1 and not advance again.
    for (int Hour = 9; Hour <= 17; ++Hour)
        Send(QEvent::MouseMove, Centre(0, Hour), Qt::NoButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, Centre(0, 17), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(Grid.Painting);
    for (int Hour = 0; Hour < 24; ++Hour)
        EXPECT_EQ(Grid.GetStatus(0, Hour), Hour >= 9 && Hour <= 17 ? 1 : 0) << "hour " << Hour;
    EXPECT_EQ(Grid.HoverText, QStringLiteral("Mon 17:00 - 17:59\nOff-peak"));

    Grid.SaveHours();
    const QStringList Rows = HourRows();
    // Seven days of 24 hours.
    ASSERT_EQ(Rows.size(), 168);
    // Indexed by the grid's status: 0 is stored as P, 1 as N and 2 as I.
    const char Chars[3] = {'P', 'N', 'I'};
    for (const QString &Row : Rows) {
        const QStringList Cells = Row.split(QLatin1Char('|'));
        const int WeekDay = Cells[0].toInt(), Hour = Cells[1].toInt();
        // The table counts days from Sunday as 0, the grid from Monday as 0. The row "0|23|I" is
        // therefore compared with grid row 6, and WEEK_DAY 1 with row 0.
        const int GridRow = WeekDay == 0 ? 6 : WeekDay - 1;
        EXPECT_EQ(Cells[2], QString(QLatin1Char(Chars[Grid.GetStatus(GridRow, Hour)]))) << Row.toStdString();
    }
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = 1 AND HOUR_DAY = 12")),
              QStringLiteral("N"));
}

TEST_F(HourDisplayTest, ClicksCycleOnlyWithTheLeftButtonAndAnUntouchedGridWritesNothing)
{
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    Grid.LoadHours();
    Send(QEvent::MouseButtonPress, Centre(3, 5), Qt::RightButton, Qt::RightButton);
    Send(QEvent::MouseButtonRelease, Centre(3, 5), Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(Grid.GetStatus(3, 5), 0);
    EXPECT_FALSE(Grid.Modified);
    // Nothing modified: a row changed behind the grid's back stays.
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 2 AND HOUR_DAY = 2"));
    Grid.SaveHours();
    EXPECT_EQ(test::TempDatabase::Value(QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = 2 AND HOUR_DAY = 2")),
              QStringLiteral("I"));

    for (int I = 0; I < 3; ++I) {
        Send(QEvent::MouseButtonPress, Centre(3, 5), Qt::LeftButton, Qt::LeftButton);
        Send(QEvent::MouseButtonRelease, Centre(3, 5), Qt::LeftButton, Qt::NoButton);
    }
    EXPECT_EQ(Grid.GetStatus(3, 5), 0) << "three clicks come back to the first status";
    // The flag tells that cells were touched, not that they differ: it stays set although the
    // status is back where it began.
    EXPECT_TRUE(Grid.Modified);
}

TEST_F(HourDisplayTest, ASaveDropsTheCachedHourStatus)
{
    test::TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'P'"));
    Grid.LoadHours();
    // This first call also fills the cache; without it the last check would pass even if a save
    // dropped nothing.
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsOnPeakHour);
    const QDateTime Now = QDateTime::currentDateTime();
    // Qt counts Monday as 1 and Sunday as 7, so one less is the grid's row.
    const int Day = Now.date().dayOfWeek() - 1;
    // The whole day is set, so the result holds even if the hour changes while the test runs.
    for (int Hour = 0; Hour < 24; ++Hour)
        Grid.SetStatus(Day, Hour, 2);
    // SaveHours writes nothing unless this flag is set.
    Grid.Modified = true;
    Grid.SaveHours();
    EXPECT_EQ(Database().GetCurrentHourStatus(), THourStatus::hsIgnoreHour)
        << "the next minute's save looks the new status up";
}

TEST_F(HourDisplayTest, DoubleClickOnASwatchPicksItsColour)
{
    // The picker is a static hook shared by all grids. The replacement opens no dialog and refers
    // to the local Asked, so the saved one must be back before this test returns.
    auto Saved = THourDisplay::PickColor;
    int Asked = 0;
    THourDisplay::PickColor = [&](QWidget *, TColor &Color) {
        ++Asked;
        Color = RGBColor(1, 2, 3);
        return true;
    };
    Grid.SetColor(1, RGBColor(9, 9, 9));
    Grid.repaint();
    // The legend's rectangles are laid out by painting, so they are read after the repaint.
    const QPoint Swatch = Grid.LegendRects[1].center();
    // A double click reaches a widget as press, release and then the double-click event. The
    // picker must be asked once for the whole sequence, not also by the first press.
    Send(QEvent::MouseButtonPress, Swatch, Qt::LeftButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, Swatch, Qt::LeftButton, Qt::NoButton);
    Send(QEvent::MouseButtonDblClick, Swatch, Qt::LeftButton, Qt::LeftButton);
    THourDisplay::PickColor = Saved;
    EXPECT_EQ(Asked, 1);
    EXPECT_EQ(Grid.Colors[1], RGBColor(1, 2, 3));
    EXPECT_FALSE(Grid.Modified) << "the legend is no cell";
}
