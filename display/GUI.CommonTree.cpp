/*
 * Adds to the base tree what the program's lists share: option flags, an object pointer per node,
 * copying and exporting of rows, cell painting and column fitting. SetOptions comes first, since
 * it sizes the node data and records the flags that the popup menu is built from. Default sorting,
 * copying and export read cells through CellText and differ in the text type they ask for. The
 * free functions measure columns, widen the window and then share out the width that is really
 * there.
 */
#include "display/GUI.CommonTree.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.SVGRenderer.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/General.Text.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <cmath>

namespace flowtally::gui {

void TBranchlyStringTree::SetOptions(uint8_t Flags)
{
    // Stored before anything else, because BuildPopupMenu below reads it. Apart from the tree
    // flag, leaving a flag out of a later call does not undo the options it set.
    m_listOptions = Flags;
    TCustomBranchlyTreeOptions &options = GetTreeOptions();
    if (Flags & loCheckBoxes)
        options.SetMiscOptions(options.MiscOptions() + TBTMiscOptions{toCheckSupport});
    if (Flags & loTree)
        options.SetPaintOptions(options.PaintOptions() + TBTPaintOptions{toShowRoot} - TBTPaintOptions{toShowTreeLines});
    else
        options.SetPaintOptions(options.PaintOptions() - TBTPaintOptions{toShowRoot} + TBTPaintOptions{toShowTreeLines});
    TBTHeader &header = GetHeader();
    if (Flags & loHeaderSort)
        header.SetOptions(header.Options() + TBTHeaderOptions{hoVisible, hoHeaderClickAutoSort});
    if (Flags & loHeader)
        header.SetOptions(header.Options() + TBTHeaderOptions{hoVisible});
    if (Flags & loMultiSelect)
        options.SetSelectionOptions(options.SelectionOptions() + TBTSelectionOptions{toMultiSelect} -
                                    TBTSelectionOptions{toRightClickSelect});
    // A menu the window assigned gets the copy and save items now; without one, DoGetPopupMenu
    // makes a menu on first use.
    if (QMenu *menu = GetPopupMenu())
        BuildPopupMenu(menu);
    header.SetOptions(header.Options() + TBTHeaderOptions{hoAutoResize, hoDblClickResize});
    // One pointer per node, which GetNodeObject and SetNodeObject read and write; the size has to
    // be set before an object is stored.
    SetNodeDataSize(int(sizeof(void *)));
}

void TBranchlyStringTree::mousePressEvent(QMouseEvent *Event)
{
    TCustomBranchlyTreeOptions &options = GetTreeOptions();
    const TBTSelectionOptions selection = options.SelectionOptions();
    bool keep = false;
    // A right press without Shift or Ctrl on a row already selected is treated apart, so that a
    // menu opened over several selected rows still applies to them all.
    if (Event->button() == Qt::RightButton && selection.contains(toRightClickSelect) &&
        !(Event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier))) {
        THitInfo hit;
        const QPoint at = Event->position().toPoint();
        GetHitTestInfoAt(at.x(), at.y(), true, hit);
        keep = hit.HitNode && hit.HitNode->Has(nsSelected);
    }
    if (!keep) {
        flowtally::TBranchlyStringTree::mousePressEvent(Event);
        return;
    }
    // The press then leaves the selection alone; the menu still comes with
    // the release.
    options.SetSelectionOptions(selection - TBTSelectionOptions{toRightClickSelect});
    // Puts the selection options back on every way out, an exception included; the copy was taken
    // before the flag was removed.
    struct Restore
    {
        TCustomBranchlyTreeOptions &Options;
        TBTSelectionOptions Selection;
        ~Restore() { Options.SetSelectionOptions(Selection); }
    } restore{options, selection};
    flowtally::TBranchlyStringTree::mousePressEvent(Event);
}

void *TBranchlyStringTree::GetNodeObject(PBranchlyNode Node)
{
    void **data = GetNodeData<void *>(Node);
    return data ? *data : nullptr;
}

void TBranchlyStringTree::SetNodeObject(PBranchlyNode Node, void *Object)
{
    if (void **data = GetNodeData<void *>(Node))
        *data = Object;
}

QString TBranchlyStringTree::CellText(PBranchlyNode Node, TColumnIndex Column, TBSTTextType TextType)
{
    QString text;
    DoGetText(Node, Column, TextType, text);
    return text;
}

int TBranchlyStringTree::DoCompare(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column)
{
    // A handler set by the window decides the order; without one the cell texts are compared, so a
    // list can sort without code of its own.
    if (OnCompareNodes)
        return flowtally::TBranchlyStringTree::DoCompare(Node1, Node2, Column);
    return CompareTextsLogical(CellText(Node1, Column, ttNormal), CellText(Node2, Column, ttNormal));
}

QMenu *TBranchlyStringTree::DoGetPopupMenu(PBranchlyNode Node, TColumnIndex Column, QPoint Position)
{
    QMenu *menu = flowtally::TBranchlyStringTree::DoGetPopupMenu(Node, Column, Position);
    if (menu || !(m_listOptions & (loCopy | loSave)))
        return menu;
    if (!m_defaultPopup) {
        m_defaultPopup = new QMenu(this);
        m_defaultPopup->setObjectName(QStringLiteral("DefaultPopup"));
        BuildPopupMenu(m_defaultPopup);
    }
    return m_defaultPopup;
}

void TBranchlyStringTree::BuildPopupMenu(QMenu *Menu)
{
    // Built once per tree, so a second SetOptions does not add the items again. A call without
    // either flag counts too, so the flags have to be set before the first call.
    if (m_popupBuilt)
        return;
    m_popupBuilt = true;
    if (!(m_listOptions & (loCopy | loSave)))
        return;
    // A separator after the window's own items, when one of them shows.
    for (QAction *item : Menu->actions()) {
        if (item->isSeparator())
            continue;
        if (item->isVisible()) {
            Menu->addSeparator();
            break;
        }
    }
    auto add = [this, Menu](const char *Name, const char *Caption, std::function<void()> Execute,
                            std::function<bool()> Enabled) {
        // The tree owns the action, even in a menu of the window, so the lambdas that hold the
        // tree go when it goes. The two functions are copied into the connections, as they outlive
        // this call.
        auto *action = new QAction(Lang().Translate(QString::fromLatin1(Caption)), this);
        action->setObjectName(QString::fromLatin1(Name));
        connect(action, &QAction::triggered, this, [Execute] { RunGuarded(Execute); });
        // Enabled state follows the list each time the menu opens.
        connect(Menu, &QMenu::aboutToShow, action, [action, Enabled] { action->setEnabled(Enabled()); });
        Menu->addAction(action);
        return action;
    };
    if (m_listOptions & loCopy) {
        m_copyRow = add("acCopyRow", "Copy Row", [this] { CopyRows(true); }, [this] { return GetSelectionCount() > 0; });
        m_copyAll = add("acCopyAll", "Copy All", [this] { CopyRows(false); }, [this] { return GetRootNodeCount() != 0; });
    }
    if (m_listOptions & loSave)
        m_save = add("acSaveToFile", "Save to File", [this] { ExportToFile(); }, [this] { return ExportToFileUpdate(); });
}

QString TBranchlyStringTree::CopyRowsText(bool SelectedOnly)
{
    // A tree without header columns still gets one pass, with NoColumn. Hidden columns are copied
    // as well, unlike in ExportRows.
    const int columns = std::max(1, GetHeader().Columns().Count());
    QStringList lines;
    PBranchlyNode node = SelectedOnly ? GetFirstSelected(true) : GetFirstVisible();
    while (node) {
        // One blank per level shows the nesting. A level 1 row with the cells "eth0", "12" and an
        // empty one ends as a blank, "eth0", a tab and "12".
        QString line(int(GetNodeLevel(node)), QLatin1Char(' '));
        for (TColumnIndex column = 0; column < columns; ++column)
            line += CellText(node, GetHeader().Columns().Count() > 0 ? column : NoColumn, ttCopy) + QLatin1Char('\t');
        // Trailing blanks and tabs (the last tab, empty cells) go.
        qsizetype end = line.size();
        while (end > 0 && line[end - 1].unicode() <= 0x20)
            --end;
        line.truncate(end);
        lines << line;
        node = SelectedOnly ? GetNextSelected(node, true) : GetNextVisible(node);
    }
    const QString text = lines.join(QStringLiteral("\r\n"));
    return TrimBlanks(QStringView(text)).toString();
}

void TBranchlyStringTree::CopyRows(bool SelectedOnly)
{
    QApplication::clipboard()->setText(CopyRowsText(SelectedOnly));
}

bool TBranchlyStringTree::ExportToFileUpdate()
{
    return GetRootNodeCount() != 0;
}

void TBranchlyStringTree::ExportToFile()
{
    QString fileName;
    if (!SelectReportFile(fileName))
        return;
    // The name's ending chooses the writer (the type chosen in the dialog
    // gave a name typed without one its ending).
    ExportToFileName(fileName);
}

void TBranchlyStringTree::ExportRows(TReportWriter &Writer, const QString &Caption)
{
    Writer.BeginTable(QStringLiteral("export"), Caption);
    // Titles and cells both follow this list, so they stay in step and hidden columns are left
    // out.
    const std::vector<TColumnIndex> columns = GetHeader().Columns().GetVisibleColumns();
    QStringList titles;
    for (TColumnIndex column : columns)
        titles << GetHeader().Columns()[column]->GetText();
    Writer.WriteHeader(titles);
    const TBSTTextType type = Writer.IsHumanReadable() ? ttCopy : ttExport;
    // A cell that reads in full as an unsigned integer is a number, in every
    // column; one that would not read back the same ("007", "+42") stays
    // text, so a name is never changed.
    for (PBranchlyNode node = GetFirstVisible(); node; node = GetNextVisible(node)) {
        Writer.BeginRow();
        for (TColumnIndex column : columns) {
            const QString text = CellText(node, column, type);
            bool number = false;
            // Texts such as "1.5" or "1,234" and values beyond 64 bits do not read as an integer
            // here and stay text.
            const qulonglong value = text.toULongLong(&number, 10);
            if (number && text == QString::number(value))
                Writer.WriteUIntCell(value);
            else
                Writer.WriteCell(text);
        }
        Writer.EndRow();
    }
    Writer.EndTable();
}

void TBranchlyStringTree::PaintBarCell(QPainter &Canvas, const QRect &CellRect, uint64_t Value, uint64_t Max,
                                       TColor Color)
{
    QRect r = CellRect.adjusted(1, 1, -1, -1);
    if (Value == 0 || Max == 0)
        return;
    // With an inner width of 100, a Value of 25 out of 100 gives a bar of 25 pixels, and 1 out of
    // 1000 rounds to none. Value must not exceed Max, as the width is not capped at the cell.
    const int width = int(std::nearbyint(double(Value) / double(Max) * r.width()));
    if (width <= 0)
        return;
    r.setWidth(width);
    // The scheme the lists are drawn in now, not the stored setting (dark
    // mode is switched at a start).
    const bool dark = QApplication::palette().color(QPalette::Base).lightness() < 128;
    const TColor pen = dark ? DarkenColor(Color, 60) : LightenColor(Color, 60);
    const TColor brush = dark ? DarkenColor(Color, 75) : LightenColor(Color, 75);
    Canvas.save();
    Canvas.setRenderHint(QPainter::Antialiasing, true);
    Canvas.setPen(QColor(RedOf(pen), GreenOf(pen), BlueOf(pen)));
    Canvas.setBrush(QColor(RedOf(brush), GreenOf(brush), BlueOf(brush)));
    Canvas.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    Canvas.restore();
}

void TBranchlyStringTree::PaintStarsCell(QPainter &Canvas, const QRect &CellRect, int Stars, int Dpi)
{
    const int m = ScaleToDpi(3, Dpi);
    const QRect r = CellRect.adjusted(m, m, -m, -m);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    // The width is divided for five stars whatever the rating, so stars line up in rows of equal
    // size. In a wide cell the height limits the step: an inner 94 by 14 with m = 3 gives min(18,
    // 17) = 17. Stars is expected to be five at most.
    const int step = std::min(r.width() / 5, r.height() + m);
    for (int k = 0; k < Stars; ++k)
        SVGRenderer().DrawSvgResource(Canvas, QStringLiteral("STAR"), QRect(r.left() + k * step, r.top(), step, r.height()),
                                      Canvas.device()->devicePixelRatioF(), false, THorzAlign::Center,
                                      TVertAlign::Center);
}

void FitColumns(TBranchlyStringTree *Tree, const std::vector<int> &Designed)
{
    TBTHeader &header = Tree->GetHeader();
    TBranchlyTreeColumns &columns = header.Columns();
    const int room = Tree->viewport()->width();
    const TColumnIndex count = TColumnIndex(std::min<size_t>(size_t(columns.Count()), Designed.size()));
    const TColumnIndex autoSize = columns.AutoSizeColumn();
    const TColumnIndex filler =
        autoSize >= 0 && autoSize < count && columns[autoSize]->Visible() ? autoSize : TColumnIndex(NoColumn);
    int others = 0;
    for (TColumnIndex c = 0; c < count; ++c)
        if (columns[c]->Visible() && c != filler)
            others += Designed[size_t(c)];
    if (room <= 0 || others + (filler >= 0 ? Designed[size_t(filler)] : 0) <= 0)
        return;
    // The auto-size column gives way first, down to its header; the others
    // share what is left alike only when that is not enough.
    const int fillerLeast =
        filler >= 0 ? std::min(Designed[size_t(filler)], std::max(columns[filler]->MinWidth, HeaderWidth(Tree, filler)))
                    : 0;
    const int share = room - fillerLeast;
    int used = 0;
    for (TColumnIndex c = 0; c < count; ++c) {
        if (!columns[c]->Visible() || c == filler)
            continue;
        // Take designed widths of 200 (the filler, at least 60), 80 and 70. A room of 300 keeps 80
        // and 70 and leaves 150 for the filler; a room of 180 leaves a share of 120, so they
        // become 64 and 56 and the filler 60. The product is taken in 64 bits against overflow,
        // and pixels lost to rounding down go to the filler.
        const int width = others <= share ? Designed[size_t(c)] : int(int64_t(Designed[size_t(c)]) * std::max(0, share) / others);
        columns[c]->SetWidth(width);
        used += width;
    }
    if (filler >= 0)
        columns[filler]->SetWidth(std::max(columns[filler]->MinWidth, room - used));
    header.LastHeaderWidth = room;
}

namespace {

// Runs once, at the first show of the object it watches, then goes.
class TFirstShow : public QObject
{
public:
    TFirstShow(QObject *Watched, std::function<void()> Action) : QObject(Watched), m_action(std::move(Action))
    {
        Watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Event->type() == QEvent::Show) {
            // Removed before the action, so that a show event brought about by the action does not
            // run it again. deleteLater is needed because this object's own handler is still
            // running.
            Watched->removeEventFilter(this);
            m_action();
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> m_action;
};

} // namespace

void FitColumnsWhenShown(QWidget *Window, TBranchlyStringTree *Tree, std::function<std::vector<int>()> Designed,
                         int Longest)
{
    QPointer<QWidget> window(Window);
    const auto fit = [window, Tree, Designed, Longest] {
        if (!window)
            return;
        // The widths needed come first, then the window grows by what is missing, and only then
        // are the columns fitted to the viewport it ended up with. Designed is asked again on each
        // run.
        const std::vector<int> widths = WholeWidths(Tree, Designed(), Longest);
        WidenForColumns(window, Tree, widths);
        FitColumns(Tree, widths);
    };
    new TFirstShow(Window, [Tree, fit] {
        fit();
        // The viewport may get its final width only after this event, so the fit runs once more
        // when the queued events are done. Tree is the timer's context, which cancels the call if
        // the tree is gone by then.
        QTimer::singleShot(0, Tree, fit);
    });
}

int HeaderWidth(TBranchlyStringTree *Tree, TColumnIndex Column)
{
    TBTHeader &header = Tree->GetHeader();
    TBranchlyTreeColumn *column = header.Columns().Items(Column);
    if (!column)
        return 0;
    const QFontMetrics metrics(header.ParentFont() ? Tree->font() : header.Font());
    int width = 2 * column->Margin + metrics.horizontalAdvance(column->GetText()) + 2;
    // Room for the sort arrow is needed wherever one can appear: on any column when a click sorts,
    // otherwise only on the current sort column.
    if (header.Options().contains(hoShowSortGlyphs) &&
        (header.Options().contains(hoHeaderClickAutoSort) || header.SortColumn() == Column))
        width += column->Spacing + 29;
    // The style's frame of a header section.
    return width + 2 * Tree->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, Tree);
}

std::vector<int> WholeWidths(TBranchlyStringTree *Tree, const std::vector<int> &Designed, int Longest)
{
    std::vector<int> widths = Designed;
    TBranchlyTreeColumns &columns = Tree->GetHeader().Columns();
    for (size_t c = 0; c < widths.size() && c < size_t(columns.Count()); ++c) {
        if (!columns[TColumnIndex(c)]->Visible())
            continue;
        int content = Tree->GetRootNodeCount() > 0 ? Tree->GetMaxColumnWidth(TColumnIndex(c)) : 0;
        // Longest limits the content alone: designed 80, header 95, content 400 and Longest 250
        // give 250, while a designed 300 stays 300. At 0 or below there is no limit.
        if (Longest > 0)
            content = std::min(content, Longest);
        widths[c] = std::max({widths[c], HeaderWidth(Tree, TColumnIndex(c)), content});
    }
    return widths;
}

void WidenForColumns(QWidget *Window, TBranchlyStringTree *Tree, const std::vector<int> &Columns)
{
    TBranchlyTreeColumns &columns = Tree->GetHeader().Columns();
    int total = 0;
    for (size_t c = 0; c < Columns.size() && c < size_t(columns.Count()); ++c)
        if (columns[TColumnIndex(c)]->Visible())
            total += Columns[c];
    // A total of 450 in a viewport of 380 lacks 70, so a window of 420 is to become 490.
    const int missing = total - Tree->viewport()->width();
    QWidget *window = Window->window();
    if (missing <= 0 || window->isMaximized() || window->isFullScreen())
        return;
    int width = window->width() + missing;
    if (const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width());
    // The screen limit may lie below the present width; the window is not made narrower for it.
    if (width > window->width())
        window->resize(width, window->height());
}

int RatingColumnWidth(TBranchlyStringTree *Tree)
{
    // Five squares of the row height, one for each star in PaintStarsCell, plus 8: a row of 18
    // gives 98.
    return 5 * int(Tree->GetDefaultNodeHeight()) + 8;
}

int WidthForColumns(TBranchlyStringTree *Tree, const std::vector<int> &Columns, int Designed, int Border)
{
    TBranchlyTreeColumns &columns = Tree->GetHeader().Columns();
    int total = 0;
    for (size_t c = 0; c < Columns.size() && c < size_t(columns.Count()); ++c)
        if (columns[TColumnIndex(c)]->Visible())
            total += Columns[c];
    // The scroll bar is counted even if none shows, so that it takes no width from the columns
    // when it comes. Columns of 400, a Border of 10, a frame of 1 and a scroll bar of 16 give 440.
    const int chrome = 2 * Border + 2 * Tree->frameWidth() +
                       Tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, Tree) + 2;
    int width = std::max(Designed, total + chrome);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width());
    return width;
}


} // namespace flowtally::gui
