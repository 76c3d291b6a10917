/*
 * Shows a short-lived window of text beside a taskbar panel and keeps its figures fresh. Info
 * should have its title, lines and OnGetLine before the window is shown, because showEvent fills
 * the lines, sizes the window and then places it. Tick refills the lines on its first ten calls
 * and closes the window on the next. TPopupInfo measures and draws the text and handles the click,
 * while TfmTrayClickPopup looks after position and life span. Line texts do not count towards the
 * size, so a refresh needs only a repaint.
 */
#include "display/GUI.TrayClickPopup.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.Colors.h"
#include "display/GUI.WindowManager.h"
#include "engine/Core.Settings.h"
#include "engine/General.Math.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace flowtally {

TPopupInfo::TPopupInfo(QWidget *Owner, const QString &FontName, int FontHeight)
    : QWidget(Owner), FontName(FontName), FontHeight(FontHeight)
{
    setObjectName(QStringLiteral("Info"));
}

void TPopupInfo::AddLines(int Count)
{
    for (int I = 0; I < Count; ++I)
        Lines.emplace_back();
    // The height in sizeHint grows with the number of lines, so the layout has to ask for it
    // again.
    updateGeometry();
}

void TPopupInfo::UpdateLines()
{
    // Without OnGetLine nothing happens at all: OnBeforeUpdate is not called either and the lines
    // keep their contents.
    if (!OnGetLine)
        return;
    if (OnBeforeUpdate)
        OnBeforeUpdate(this);
    for (int I = 0; I < int(Lines.size()); ++I) {
        TLineInfo &Line = Lines[size_t(I)];
        // Reset before the callback, so that whatever it leaves unset comes out empty, in the
        // default colour and without a separator, instead of keeping the last refresh's value.
        Line.Text.clear();
        Line.Flags = 0;
        Line.Color = clNone;
        OnGetLine(this, I, Line);
    }
    update();
}

QFont TPopupInfo::LineFont(bool Bold) const
{
    QFont F = font();
    if (!FontName.isEmpty())
        F.setFamily(FontName);
    // The sign is dropped, so -12 and 12 both give 12 pixels; 0 keeps the size of the widget's own
    // font.
    if (FontHeight != 0)
        F.setPixelSize(std::abs(FontHeight));
    F.setBold(Bold);
    return F;
}

QSize TPopupInfo::sizeHint() const
{
    if (Lines.empty())
        return QWidget::sizeHint();
    const QFontMetrics Bold(LineFont(true));
    const QFontMetrics Normal(LineFont(false));
    const int Dpi = logicalDpiX();
    int W = Bold.horizontalAdvance(Title) + ScaleToDpi(20, Dpi);
    int H = Bold.height();
    for (size_t I = 0; I < Lines.size(); ++I) {
        // Only the width of one letter is counted for a line, not its text, so changing figures
        // never resize the pop-up; a creator with long lines has to rely on the title or the
        // minimum width for room.
        W = std::max(W, Normal.horizontalAdvance(QStringLiteral("W")));
        H += Normal.height();
    }
    // Room for the 10 pixel margins that paintEvent leaves on each side; the two have to change
    // together.
    W += 20;
    H += 20;
    return {std::max(W, ScaleToDpi(200, Dpi)), H};
}

void TPopupInfo::paintEvent(QPaintEvent *)
{
    const TSettings &S = Settings();
    QPainter P(this);
    const QRect Client = rect();
    const QColor Text = ColorToQColor(S.TextColor);
    if (S.EnableGradient) {
        QLinearGradient G(0, 0, 0, Client.height());
        G.setColorAt(0, ColorToQColor(S.GradientColor));
        G.setColorAt(1, ColorToQColor(S.BackColor));
        P.fillRect(Client, G);
    } else {
        P.fillRect(Client, ColorToQColor(S.BackColor));
    }
    P.setPen(Text);
    // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle's size, so
    // it is shrunk by 1 to keep the frame inside the widget.
    P.drawRect(Client.adjusted(0, 0, -1, -1));
    QRect Content = Client.adjusted(10, 10, -10, -10);
    P.setFont(LineFont(true));
    P.drawText(Content, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Title);
    Content.setTop(Content.top() + P.fontMetrics().height());
    P.setFont(LineFont(false));
    for (size_t I = 0; I < Lines.size(); ++I) {
        const TLineInfo &Line = Lines[I];
        P.setPen(Line.Color == clNone ? Text : ColorToQColor(Line.Color));
        P.drawText(Content, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Line.Text);
        Content.setTop(Content.top() + P.fontMetrics().height());
        if (Line.Flags != 0 && I + 1 < Lines.size()) {
            P.setPen(Text);
            P.drawLine(Content.left(), Content.top(), Content.right(), Content.top());
        }
    }
}

void TPopupInfo::mouseReleaseEvent(QMouseEvent *)
{
    // The click arrives at this child widget, but the whole pop-up has to close.
    if (QWidget *Form = window())
        Form->close();
}

TfmTrayClickPopup::TfmTrayClickPopup(QWidget *Owner)
    : QWidget(Owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("fmTrayClickPopup"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Points to pixels, with a minus sign that LineFont drops again: 9 points at 96 dpi give -9 *
    // 96 / 72 = -12.
    const int FontHeight = RoundEven(-double(Settings().FontSize) * logicalDpiY() / 72.0);
    Info = new TPopupInfo(this, Settings().FontName, FontHeight);
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->addWidget(Info);
    Layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfmTrayClickPopup::Tick(QObject *)
{
    ++TickCount;
    if (TickCount > 10)
        close();
    else
        Info->UpdateLines();
}

QPoint TrayPopupPlace(const QSize &Size, const QPoint &Cursor, const QRect *Panel, TPanelEdge Edge)
{
    if (!Panel)
        return Cursor;
    const QRect &R = *Panel;
    const int W = Size.width();
    const int H = Size.height();
    // Right and bottom as the first pixel beyond the panel.
    const int Right = R.left() + R.width();
    const int Bottom = R.top() + R.height();
    // Centred on the pointer, then pulled back inside the panel. For a panel 1920 wide starting at
    // 0, a pop-up 200 wide and the pointer at 1900, 1800 is cut to 1920 - 200 = 1720. The outer
    // max comes last, so the start wins if the pop-up is too long.
    const int AlongX = std::max(std::min(Cursor.x() - W / 2, Right - W), R.left());
    const int AlongY = std::max(std::min(Cursor.y() - H / 2, Bottom - H), R.top());
    switch (Edge) {
    case TPanelEdge::Top: return {AlongX, Bottom};
    case TPanelEdge::Bottom: return {AlongX, R.top() - H};
    case TPanelEdge::Left: return {Right, AlongY};
    case TPanelEdge::Right: return {R.left() - W, AlongY};
    }
    return Cursor;
}

TfmTrayClickPopup *TfmTrayClickPopup::FindOpen()
{
    for (const QPointer<TfmTrayClickPopup> &Popup : Instances())
        if (Popup->isVisible())
            return Popup;
    return nullptr;
}

void TfmTrayClickPopup::showEvent(QShowEvent *Event)
{
    QWidget::showEvent(Event);
    RunGuarded([this] { Info->UpdateLines(); });
    adjustSize();
    const QPoint Cursor = QCursor::pos();
    QRect Panel;
    TPanelEdge Edge = TPanelEdge::Bottom;
    // Refreshed before the read lock is taken; the item found is used only under the lock, and its
    // rectangle is copied out for the steps below.
    MultimonTray().Refresh();
    {
        TMultimonTrayReadLock Lock(MultimonTray());
        if (const TTaskbarLayoutItem *Item = MultimonTray().Find(Settings().TaskMonitor)) {
            Panel = Item->Rect;
            if (const QScreen *Screen = QGuiApplication::screenAt(Panel.center()))
                Edge = EdgeOfPanel(Panel, Screen->geometry());
        }
    }
    // Panel stays empty when no item is found, and then the pop-up opens at the pointer.
    QPoint At = TrayPopupPlace(size(), Cursor, Panel.isEmpty() ? nullptr : &Panel, Edge);
    // Kept on its screen.
    const QScreen *Screen = QGuiApplication::screenAt(Panel.isEmpty() ? Cursor : Panel.center());
    if (Screen) {
        const QRect Area = Panel.isEmpty() ? Screen->availableGeometry() : Screen->geometry();
        At.setX(std::max(Area.left(), std::min(At.x(), Area.left() + Area.width() - width())));
        At.setY(std::max(Area.top(), std::min(At.y(), Area.top() + Area.height() - height())));
    }
    move(At);
    // A pop-up has no taskbar button: asked for before the window is mapped
    // and again once it is, as Qt writes a window's states when it maps it.
    WmSetSkipTaskbar(this, true);
    // With this as the context, the call is dropped if the pop-up is destroyed first; the
    // visibility check covers one that was merely closed.
    QTimer::singleShot(0, this, [this] {
        if (isVisible())
            WmSetSkipTaskbar(this, true);
    });
}

} // namespace flowtally
