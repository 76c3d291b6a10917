/*
 * Draws a week as a grid of seven days by 24 hours, coloured by one of three statuses, and lets
 * the user repaint it with the mouse. LoadHours fills Statuses from the database, the mouse
 * handlers change it, and SaveHours writes it back once Modified is set. The status number, 0 to
 * 2, is also the index of the letters, captions, colours and legend swatches, so their orders
 * belong together. Painting and hit testing share CellRect, which depends on the LegendWidth
 * measured by paintEvent.
 */
#include "tools/GUI.HourDisplay.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Colors.h"
#include "engine/Core.Database.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace flowtally {

namespace {

// A row's day (0 = Monday).
QString DayName(int Day)
{
    static const char *const Names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return QLatin1String(Names[Day]);
}

// The letters stored in HOUR.STATUS, by status number; LoadHours holds the reverse mapping and
// must be changed along with this.
const char kStatusChars[3] = {'P', 'N', 'I'};

// Grid rows run Monday to Sunday; HOUR.WEEK_DAY counts from Sunday.
int RowToWeekDay(int Row) { return Row == 6 ? 0 : Row + 1; }
// The inverse of RowToWeekDay: Sunday is 0 in the table and row 6 in the grid, Monday is 1 and row
// 0.
int WeekDayToRow(int WeekDay) { return WeekDay == 0 ? 6 : WeekDay - 1; }

} // namespace

// Held in a variable, so the colour dialog can be replaced; DblClick also copes with an empty
// function.
std::function<bool(QWidget *Owner, TColor &Color)> THourDisplay::PickColor = PickColorDialog;

THourDisplay::THourDisplay(QWidget *Owner) : QWidget(Owner)
{
    setObjectName(QStringLiteral("HourDisplay"));
    // Without tracking, move events would arrive only while a button is held, and the hover text
    // would not follow the mouse.
    setMouseTracking(true);
    DayLabelWidth = Scale(40);
    Captions = {Lang().Translate(QStringLiteral("Peak")), Lang().Translate(QStringLiteral("Off-peak")),
                Lang().Translate(QStringLiteral("Unmetered"))};
    // A pattern that shows wherever the table lacks rows.
    int N = 0;
    // The count runs through 0, 1, 2, and as 24 is a multiple of 3, the rows all begin with 0 and
    // look alike.
    for (auto &Row : Statuses)
        for (quint8 &Cell : Row)
            Cell = quint8(N++ % 3);
}

int THourDisplay::Scale(int Value) const
{
    return ScaleToDpi(Value, logicalDpiX());
}

QSize THourDisplay::sizeHint() const
{
    return QSize(Scale(700), Scale(160));
}

void THourDisplay::SetColor(int Index, TColor Color)
{
    Colors.at(size_t(Index)) = Color;
    update();
}

void THourDisplay::LoadHours()
{
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    TQueryScope Query(Db);
    Db.Prepare(QStringLiteral("SELECT WEEK_DAY, HOUR_DAY, STATUS FROM HOUR"));
    while (Db.Next()) {
        const int WeekDay = Db.GetInt(0);
        const int Hour = Db.GetInt(1);
        // The schema seeds 0-6 and 0-23 only; anything else is skipped.
        if (WeekDay < 0 || WeekDay > 6 || Hour < 0 || Hour > 23)
            continue;
        const QString Status = Db.GetText(2);
        const QChar First = Status.isEmpty() ? QChar() : Status.at(0);
        // Only the first letter counts. An empty text or an unknown letter falls back to 0, peak.
        Statuses[WeekDayToRow(WeekDay)][Hour] = First == u'I' ? 2 : First == u'N' ? 1 : 0;
    }
    Query.Close();
    update();
}

void THourDisplay::SaveHours()
{
    if (!Modified)
        return;
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    Db.RunInTransaction([&] {
        TQueryScope Query(Db);
        // The last condition skips hours whose status is already right, so the loop can run over
        // all 168 cells and still write only the changed ones. The status is therefore bound
        // twice, as parameters 1 and 4.
        Db.Prepare(QStringLiteral("UPDATE HOUR SET STATUS = ? WHERE WEEK_DAY = ? AND HOUR_DAY = ? AND STATUS <> ?"));
        for (int Row = 0; Row < 7; ++Row) {
            for (int Hour = 0; Hour < 24; ++Hour) {
                const QString C(QChar::fromLatin1(kStatusChars[Statuses[Row][Hour] % 3]));
                Db.BindText(1, C);
                Db.BindInt(2, RowToWeekDay(Row));
                Db.BindInt(3, Hour);
                Db.BindText(4, C);
                Db.ExecPrepared();
            }
        }
        Query.Close();
    });
    // The next minute's save looks the statuses up again.
    Db.ResetHourCache();
}

QRect THourDisplay::CellRect(int Day, int Hour) const
{
    QRect R = rect();
    const int RLeft = R.left() + DayLabelWidth;
    // The cells end where the legend begins: an exclusive right edge (one
    // past the last pixel, unlike QRect::right()).
    const int RRight = R.left() + R.width() - LegendWidth;
    // One pixel is held back because neighbouring cells share their border line. With a width of
    // 621, a legend of 100 and a label column of 40, W is (521 - 40 - 1) / 24 = 20: hour 0 covers
    // pixels 40 to 60, hour 1 covers 60 to 80, and hour 23 ends at 520, just before the legend.
    const double W = double(RRight - RLeft - 1) / 24.0;
    const double H = double(R.height() - 1) / 7.0;
    const int Left = int(std::ceil(Hour * W)) + DayLabelWidth;
    const int Right = int(std::ceil(Left + W + 1));
    const int Top = int(std::ceil(Day * H));
    const int Bottom = int(std::ceil(Top + H + 1));
    // QRect from exclusive right/bottom edges.
    QRect Cell(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1));
    return Cell.intersected(rect());
}

// Finds the cell under a point by testing the rectangles that are drawn. Neighbours overlap by a
// pixel, so a shared column goes to the earlier hour and a shared line to the later day. Day and
// Hour are left alone when nothing is hit.
bool THourDisplay::CellAt(int X, int Y, int &Day, int &Hour) const
{
    QPoint P(X, Y);
    // The point (0, 0) stands for the current mouse position. It is no loss as a real position,
    // since the day labels cover that corner and no cell does.
    if (X == 0 && Y == 0)
        P = mapFromGlobal(QCursor::pos());
    bool Found = false;
    for (int D = 0; D < 7; ++D) {
        for (int H = 0; H < 24; ++H) {
            if (CellRect(D, H).contains(P)) {
                Day = D;
                Hour = H;
                Found = true;
                break; // the first hit of a row counts; a later row replaces it
            }
        }
    }
    return Found;
}

void THourDisplay::paintEvent(QPaintEvent *)
{
    QPainter Canvas(this);
    const QFontMetrics Metrics(font());
    int Widest = 0;
    for (const QString &Caption : Captions)
        Widest = std::max(Widest, Metrics.horizontalAdvance(Caption));
    // Has to be set before the first CellRect below, which leaves this much room on the right. The
    // added label width makes space for the swatch and the gaps beside the caption.
    LegendWidth = Widest + DayLabelWidth;
    const QDateTime Now = QDateTime::currentDateTime();
    // Qt counts Monday as 1, the grid as row 0. The clock is read at each paint, so the mark of
    // the current hour moves on only with a repaint.
    CurrentDay = Now.date().dayOfWeek() - 1;
    CurrentHour = Now.time().hour();

    const QColor TextColor = palette().color(QPalette::WindowText);
    Canvas.setPen(TextColor);
    for (int D = 0; D < 7; ++D) {
        const QRect Row = CellRect(D, 0);
        const QRect Label(5, Row.top(), DayLabelWidth - 10, Row.height());
        Canvas.drawText(Label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, DayName(D));
    }
    Canvas.setPen(Qt::black);
    for (int D = 0; D < 7; ++D) {
        for (int H = 0; H < 24; ++H) {
            const QRect Cell = CellRect(D, H);
            Canvas.setBrush(ColorToQColor(Colors[Statuses[D][H] % 3]));
            // With a pen, drawRect covers one pixel more than the rectangle's width and height;
            // the adjustment makes the outline end on the cell's last pixel.
            Canvas.drawRect(Cell.adjusted(0, 0, -1, -1));
            if (D == CurrentDay && H == CurrentHour)
                Canvas.fillRect(Cell.adjusted(5, 5, -5, -5), Qt::black);
        }
    }
    // The legend.
    const QRect L(width() - LegendWidth + Scale(10), 0, LegendWidth - Scale(10), height());
    for (int I = 0; I < 3; ++I) {
        const int Top = L.top() + Scale(I * 20);
        const int Bottom = L.top() + Scale(15 + I * 20);
        const QRect Swatch(L.left(), Top, Scale(20), Bottom - Top);
        Canvas.setPen(Qt::black);
        Canvas.setBrush(ColorToQColor(Colors[I]));
        Canvas.drawRect(Swatch.adjusted(0, 0, -1, -1));
        // Remembered for DblClick, which tests the swatches as they were last drawn.
        LegendRects[size_t(I)] = Swatch;
        Canvas.setPen(TextColor);
        const QRect Text(L.left() + Scale(25), Top, L.width() - Scale(25), Bottom - Top);
        Canvas.drawText(Text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, Captions[size_t(I)]);
    }
    // Begins below the three legend lines, which are 20 units apart before scaling, and takes the
    // rest of the column.
    const QRect HoverArea(L.left(), L.top() + Scale(60), L.width(), L.height() - Scale(60));
    Canvas.fillRect(HoverArea, palette().color(QPalette::Window));
    Canvas.setPen(TextColor);
    Canvas.drawText(HoverArea, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, HoverText);
}

QString THourDisplay::HoverLine(int Day, int Hour)
{
    // Both places of %2 are filled by the one hour, so Monday and 9 give "Mon 9:00 - 9:59".
    return QStringLiteral("%1 %2:00 - %2:59").arg(DayName(Day)).arg(Hour);
}

void THourDisplay::MouseDown(Qt::MouseButton Button, QPoint Pos)
{
    if (Button != Qt::LeftButton)
        return;
    int Day = 0, Hour = 0;
    if (!CellAt(Pos.x(), Pos.y(), Day, Hour))
        return;
    Painting = true;
    // The pressed cell moves on to the next status, with 2 wrapping round to 0. The result is
    // kept, so that dragging gives the other cells this same status instead of advancing each from
    // its own.
    PaintStatus = quint8((Statuses[Day][Hour] + 1) % 3);
    Modified = true;
    Statuses[Day][Hour] = PaintStatus;
    if (OnChange)
        OnChange(this);
    update();
}

void THourDisplay::mousePressEvent(QMouseEvent *Event)
{
    QWidget::mousePressEvent(Event);
    MouseDown(Event->button(), Event->position().toPoint());
}

void THourDisplay::mouseMoveEvent(QMouseEvent *Event)
{
    QWidget::mouseMoveEvent(Event);
    const QPoint Pos = Event->position().toPoint();
    int Day = 0, Hour = 0;
    // Moves within one cell are ignored, which saves a repaint for every pixel.
    if (!CellAt(Pos.x(), Pos.y(), Day, Hour) || (Day == HoverDay && Hour == HoverHour))
        return;
    // Comes before the hover text is built, so that the text names the new status. Modified needs
    // no setting here, as the press that began the painting has done so.
    if (Painting)
        Statuses[Day][Hour] = PaintStatus;
    HoverText = HoverLine(Day, Hour) + QLatin1Char('\n') + Captions[Statuses[Day][Hour] % 3];
    HoverDay = Day;
    HoverHour = Hour;
    update();
}

void THourDisplay::mouseReleaseEvent(QMouseEvent *Event)
{
    QWidget::mouseReleaseEvent(Event);
    Painting = false;
    update();
}

void THourDisplay::mouseDoubleClickEvent(QMouseEvent *Event)
{
    // The second press of a double click counts as a press, then the legend
    // is tested.
    MouseDown(Event->button(), Event->position().toPoint());
    RunGuarded([&] { DblClick(Event->position().toPoint()); });
}

void THourDisplay::DblClick(QPoint Pos)
{
    for (int I = 0; I < 3; ++I) {
        if (LegendRects[size_t(I)].contains(Pos)) {
            // A copy is handed to the dialog, so the colour in use changes only when the choice is
            // confirmed.
            TColor Color = Colors[size_t(I)];
            if (PickColor && PickColor(this, Color))
                Colors[size_t(I)] = Color;
            update();
            return;
        }
    }
}

} // namespace flowtally
