#pragma once
// The week schedule editor: 7 rows (Monday to Sunday) of 24 hour cells, each
// peak, off-peak or unmetered. Clicking a cell cycles its status, dragging
// paints that status over further cells; double-clicking a legend swatch
// changes its colour. Loaded from and saved to the HOUR table.
#include "engine/OSUtil.h"

#include <QWidget>

#include <array>
#include <functional>

namespace flowtally {

class THourDisplay : public QWidget
{
    Q_OBJECT
public:
    explicit THourDisplay(QWidget *Owner = nullptr);

    quint8 GetStatus(int Day, int Hour) const { return Statuses[Day][Hour]; }
    void SetStatus(int Day, int Hour, quint8 Status) { Statuses[Day][Hour] = Status; }
    void SetColor(int Index, TColor Color);

    // Reads HOUR under the database lock; raises the database's errors.
    void LoadHours();
    // Writes every cell back in one transaction when a cell was changed by
    // the mouse, then drops the database's cached hour status. On an error
    // the transaction is rolled back and the error raised.
    void SaveHours();

    // The cell containing a point (client coordinates); false when none.
    // (0, 0) stands for the mouse cursor's position.
    bool CellAt(int X, int Y, int &Day, int &Hour) const;
    QRect CellRect(int Day, int Hour) const;
    // The first line of the hover text: the day and the hour's span.
    static QString HoverLine(int Day, int Hour);

    std::array<std::array<quint8, 24>, 7> Statuses{};
    std::array<TColor, 3> Colors{};
    std::array<QString, 3> Captions;
    std::array<QRect, 3> LegendRects;
    int DayLabelWidth = 40;
    int LegendWidth = 0;
    int CurrentDay = 0;
    int CurrentHour = 0;
    int HoverDay = -1;
    int HoverHour = -1;
    QString HoverText;
    bool Painting = false;
    quint8 PaintStatus = 0;
    bool Modified = false;
    std::function<void(THourDisplay *)> OnChange;

    // Picks a colour for a legend swatch; the standard colour dialog unless
    // replaced (tests). False when cancelled.
    static std::function<bool(QWidget *Owner, TColor &Color)> PickColor;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;
    void mouseDoubleClickEvent(QMouseEvent *Event) override;

private:
    int Scale(int Value) const;
    void MouseDown(Qt::MouseButton Button, QPoint Pos);
    void DblClick(QPoint Pos);
};

} // namespace flowtally
