#pragma once
// The lists of the program's windows: the tree control with the program's
// usual list settings in one call, a pop-up menu with "Copy Row", "Copy All"
// and "Save to File", clipboard copy and export of the visible rows through
// the report writers, the natural row order, one object per node and a
// proportional bar painted into a cell.
#include "engine/General.ReportWriter.h"
#include "engine/OSUtil.h"
#include "display/Reporting.File.h"
#include "tree/BranchlyTree.Core.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QIODevice;
class QMenu;

namespace flowtally {



// Further text types the windows' text handlers answer: the text as shown,
// for the clipboard and the human-readable exports; and raw values (plain
// integers, "yyyy-mm-dd", "hh:nn:ss") for the machine-readable ones.
inline constexpr TBSTTextType ttCopy = TBSTTextType(2);
inline constexpr TBSTTextType ttExport = TBSTTextType(3);

namespace gui {

class TBranchlyStringTree : public flowtally::TBranchlyStringTree
{
public:
    // The flags of SetOptions.
    enum : uint8_t {
        loHeaderSort = 1,   // header shown, a click on a column header sorts
        loCopy = 2,         // "Copy Row" and "Copy All"
        loSave = 4,         // "Save to File"
        loCheckBoxes = 8,
        loMultiSelect = 16, // several rows; a right click keeps a selection it lands in
        loHeader = 32,
        loTree = 64,        // root buttons, no tree lines
    };

    // Complete at once: header, options and root exist after construction.
    explicit TBranchlyStringTree(QWidget *Parent = nullptr, int PixelsPerInch = 0)
        : flowtally::TBranchlyStringTree(Parent, PixelsPerInch)
    {
        AfterConstruction();
    }

    // Applies the flags; call once, before any node is added (it clears the
    // list).
    void SetOptions(uint8_t Flags);
    uint8_t ListOptions() const { return m_listOptions; }

    // One object per node.
    void *GetNodeObject(PBranchlyNode Node);
    void SetNodeObject(PBranchlyNode Node, void *Object);
    template <typename T>
    T *NodeObject(PBranchlyNode Node) { return static_cast<T *>(GetNodeObject(Node)); }

    // The rows as tab-separated lines (the menu's two copy commands).
    QString CopyRowsText(bool SelectedOnly);
    void CopyRows(bool SelectedOnly);
    // "Save to File": asks for a file and writes the visible rows.
    void ExportToFile();
    bool ExportToFileUpdate();
    // Writes the visible rows into Writer (the export without the dialog).
    void ExportRows(TReportWriter &Writer, const QString &Caption);
    // Writes the visible rows to FileName, the writer chosen by its ending.
    void ExportToFileName(const QString &FileName);

    // A bar of Value / Max of the cell's width.
    static void PaintBarCell(QPainter &Canvas, const QRect &CellRect, uint64_t Value, uint64_t Max, TColor Color);
    // Stars rating stars in a row from the cell's left edge, at most five
    // to the cell's width; Dpi scales the margin.
    static void PaintStarsCell(QPainter &Canvas, const QRect &CellRect, int Stars, int Dpi);

    // The menu the list shows when the window gave it none (null until
    // first asked for).
    QMenu *DefaultPopup() const { return m_defaultPopup; }
    QAction *CopyRowAction() const { return m_copyRow; }
    QAction *CopyAllAction() const { return m_copyAll; }
    QAction *SaveAction() const { return m_save; }

    int DoCompare(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column) override;
    QMenu *DoGetPopupMenu(PBranchlyNode Node, TColumnIndex Column, QPoint Position) override;

protected:
    // A right click selects the row under the pointer alone, so that the
    // menu acts on it; on a row already selected it keeps the selection.
    void mousePressEvent(QMouseEvent *Event) override;

private:
    void BuildPopupMenu(QMenu *Menu);
    QString CellText(PBranchlyNode Node, TColumnIndex Column, TBSTTextType TextType);

    bool m_popupBuilt = false;
    QMenu *m_defaultPopup = nullptr;
    QAction *m_copyRow = nullptr;
    QAction *m_copyAll = nullptr;
    QAction *m_save = nullptr;
    uint8_t m_listOptions = 0;
};

// -1, 0 or 1 as A comes before, with or after B: the result the lists'
// compare events give.
template <typename T>
int CompareOrder(const T &A, const T &B)
{
    return A < B ? -1 : B < A ? 1 : 0;
}

// Gives the visible columns their designed widths in the list's width: as
// they are where they fit, the rest to the auto-size column; else all
// narrowed alike, so that they share the width. The spring columns follow
// the list's width from there.
void FitColumns(TBranchlyStringTree *Tree, const std::vector<int> &Designed);
// Fits the columns as FitColumns does once the window is first shown (its
// texts translated by then), and again once its layout has settled: each
// column at least as wide as its header and the rows then in the list need
// (WholeWidths), the window widened for them as far as the screen allows.
// Designed gives the designed widths then.
// Longest, when above 0, bounds what the rows may ask of a column (their
// texts then show whole in their tooltips).
void FitColumnsWhenShown(QWidget *Window, TBranchlyStringTree *Tree, std::function<std::vector<int>()> Designed,
                         int Longest = 0);
// The width a column's header needs to show its caption whole, with room
// for the sort arrow where a click on the header sorts.
int HeaderWidth(TBranchlyStringTree *Tree, TColumnIndex Column);
// Designed, each visible column widened to show its header and the texts of
// the rows now in the list whole (what the rows ask at most Longest, when
// that is above 0).
std::vector<int> WholeWidths(TBranchlyStringTree *Tree, const std::vector<int> &Designed, int Longest = 0);
// Widens Window so that Tree's viewport holds Columns, as far as the screen
// allows (never narrows it).
void WidenForColumns(QWidget *Window, TBranchlyStringTree *Tree, const std::vector<int> &Columns);
// The least width of a rating column: five stars of the row's height and a
// margin.
int RatingColumnWidth(TBranchlyStringTree *Tree);

// The window width that shows Columns (designed widths, the visible ones)
// whole beside a vertical scroll bar, within Border on each side; at least
// Designed, at most the screen's width.
int WidthForColumns(TBranchlyStringTree *Tree, const std::vector<int> &Columns, int Designed, int Border);

} // namespace gui
} // namespace flowtally
