/*
 * Shows the scheduled reports in a tree and lets the user add, edit, delete and try them. The rows
 * hold no texts of their own: a node carries a pointer to a TAutoReport from AutoReports(), and
 * cells are read through it when painted. Buttons trigger actions, and the actions run the Execute
 * methods inside RunGuarded. Adding or deleting a report must be followed by RefreshList, which
 * rebuilds the rows, refits the columns and resets the actions.
 */
#include "tools/GUI.Settings.Reports.h"

#include "display/GUI.Dialogs.h"
#include "engine/General.DayTime.h"
#include "engine/General.Exception.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "reporting/Core.AutoReports.h"
#include "tools/GUI.AutoReports.Edit.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

#include <algorithm>

namespace flowtally {

// exec() runs a nested event loop, so timers go on firing while the editor is open. A caller
// holding a report pointer must check it again afterwards.
std::function<bool(TfmAutoReportsEdit &)> TfrSettingsReports::ShowEditor = [](TfmAutoReportsEdit &Editor) {
    return Editor.exec() == QDialog::Accepted;
};

namespace {

QString Tr(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

} // namespace

// RefreshList comes last because it needs the tree's handlers and, through AutoReportSelected,
// three of the actions. The page is the Qt parent of the widgets and actions made here and deletes
// them.
TfrSettingsReports::TfrSettingsReports(QWidget *Parent) : QWidget(Parent)
{
    setObjectName(QStringLiteral("frSettingsReports"));
    auto *Layout = new QVBoxLayout(this);
    lbReportsTitle = new QLabel(QStringLiteral("Automatic data export to file, email, or web service"), this);
    lbReportsTitle->setObjectName(QStringLiteral("lbReportsTitle"));
    lbReportsTitle->setWordWrap(true);
    Layout->addWidget(lbReportsTitle);

    stAutoReports = new gui::TBranchlyStringTree(this);
    stAutoReports->setObjectName(QStringLiteral("stAutoReports"));
    Layout->addWidget(stAutoReports, 1);

    auto NewAction = [this](const char *Name, const char *Caption) {
        auto *Action = new QAction(QLatin1String(Caption), this);
        Action->setObjectName(QLatin1String(Name));
        return Action;
    };
    acAddReport = NewAction("acAddReport", "Add");
    acUpdateReport = NewAction("acUpdateReport", "Update");
    acDeleteReport = NewAction("acDeleteReport", "Delete");
    acTestReport = NewAction("acTestReport", "Test");

    auto *Buttons = new QHBoxLayout;
    // The button mirrors its action: AutoReportSelected switches only the actions, and the changed
    // signal passes the enabled state and the text on.
    auto NewButton = [this, Buttons](const char *Name, QAction *Action) {
        auto *Button = new QPushButton(Action->text(), this);
        Button->setObjectName(QLatin1String(Name));
        connect(Button, &QPushButton::clicked, Action, &QAction::trigger);
        connect(Action, &QAction::changed, Button, [Button, Action] {
            Button->setEnabled(Action->isEnabled());
            Button->setText(Action->text());
        });
        Buttons->addWidget(Button);
        return Button;
    };
    btAddReport = NewButton("btAddReport", acAddReport);
    btUpdateReport = NewButton("btUpdateReport", acUpdateReport);
    btDeleteReport = NewButton("btDeleteReport", acDeleteReport);
    btTestReport = NewButton("btTestReport", acTestReport);
    Buttons->addStretch(1);
    Layout->addLayout(Buttons);

    connect(acAddReport, &QAction::triggered, this, [this] { RunGuarded([this] { acAddReportExecute(); }); });
    connect(acUpdateReport, &QAction::triggered, this, [this] { RunGuarded([this] { acUpdateReportExecute(); }); });
    connect(acDeleteReport, &QAction::triggered, this, [this] { RunGuarded([this] { acDeleteReportExecute(); }); });
    connect(acTestReport, &QAction::triggered, this, [this] { RunGuarded([this] { acTestReportExecute(); }); });

    // The list: header with click-to-sort, copy items; five columns of 120
    // pixels, the target taking the rest.
    stAutoReports->SetOptions(gui::TBranchlyStringTree::loHeaderSort | gui::TBranchlyStringTree::loCopy |
                              gui::TBranchlyStringTree::loHeader);
    TBTHeader &Header = stAutoReports->GetHeader();
    const int Dpi = logicalDpiX();
    for (const char *Title : {"Type", "Target", "Frequency", "Format", "Due"}) {
        // The order of the titles gives the column numbers, so it must stay in step with the cases
        // in stAutoReportsGetText and the count in DesignedWidths.
        auto &Column = Header.Columns().Add(ScaleToDpi(120, Dpi));
        Column.SetText(QLatin1String(Title));
        // The list may be laid out narrow first; no column shrinks away then.
        Column.SetMinWidth(ScaleToDpi(60, Dpi));
    }
    Header.SetAutoSizeIndex(1);
    // Once shown (and translated), the columns show their headers and rows
    // whole, and again once the page's layout has settled.
    installEventFilter(this);
    stAutoReports->OnInitNode = [this](TBaseBranchlyTree *, PBranchlyNode, PBranchlyNode Node,
                                       TBranchlyNodeInitStates &) { stAutoReportsInitNode(Node); };
    stAutoReports->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType,
                                      QString &Text) { stAutoReportsGetText(Node, Column, Text); };
    // A cell cut short shows whole in its tooltip.
    stAutoReports->OnGetHint = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column,
                                      TBTTooltipLineBreakStyle &, QString &Hint) {
        stAutoReportsGetText(Node, Column, Hint);
    };
    stAutoReports->OnNodeDblClick = [this](TBaseBranchlyTree *, const THitInfo &) { stAutoReportsNodeDblClick(); };
    stAutoReports->OnChange = [this](TBaseBranchlyTree *, PBranchlyNode) { AutoReportSelected(); };

    // A scheduled run that ends changes the due date and what may be done.
    AutoReports().OnRunEnded = [this](TAutoReport *) {
        stAutoReports->viewport()->update();
        AutoReportSelected();
    };
    RefreshList();
}

// The handler captures this page, so it has to go first; a run ending later would otherwise call
// into a destroyed object.
TfrSettingsReports::~TfrSettingsReports()
{
    AutoReports().OnRunEnded = nullptr;
}

std::vector<int> TfrSettingsReports::DesignedWidths() const
{
    return std::vector<int>(5, ScaleToDpi(120, logicalDpiX()));
}

// The old nodes point at reports that may be gone, so they are dropped before new ones are
// counted. That also drops the selection, which leaves Update, Delete and Test disabled until a
// row is chosen. Before the tree is visible no fit is made here; eventFilter makes the first one.
void TfrSettingsReports::RefreshList()
{
    stAutoReports->Clear();
    stAutoReports->SetRootNodeCount(uint32_t(AutoReports().Count()));
    // New or changed orders keep their texts whole too.
    if (stAutoReports->isVisible())
        FitColumns();
    AutoReportSelected();
}

// The page filters its own events to catch its first Show; m_fitted keeps a later return to the
// tab from fitting again. The zero timer runs the second fit once pending events are handled, and
// not at all if the page is destroyed by then.
bool TfrSettingsReports::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Watched == this && Event->type() == QEvent::Show && !m_fitted) {
        m_fitted = true;
        FitColumns();
        QTimer::singleShot(0, this, [this] { FitColumns(); });
    }
    return QWidget::eventFilter(Watched, Event);
}

// Works out two widths for each column, Whole and Least, and then takes one of three ways: all fit
// whole, the columns beside Target share the shortage, or even Least does not fit and the dialog
// grows. Target's width is left to AdjustAutoSize.
void TfrSettingsReports::FitColumns()
{
    const int Dpi = logicalDpiX();
    constexpr size_t Target = 1;
    // A cell longer than this (a path or address of unusual length) shows
    // whole in its tooltip rather than widen the dialog beyond use.
    const int Longest = ScaleToDpi(640, Dpi);
    TBranchlyTreeColumns &Columns = stAutoReports->GetHeader().Columns();
    if (Columns.Count() <= TColumnIndex(Target))
        return;
    // Whole: as designed or wider; least: what header and rows need, the
    // room of the sort arrow only where the list is sorted by the column.
    const std::vector<int> Whole = gui::WholeWidths(stAutoReports, DesignedWidths(), Longest);
    TBTHeader &Header = stAutoReports->GetHeader();
    const auto HeaderLeast = [&](TColumnIndex C) {
        int Width = gui::HeaderWidth(stAutoReports, C);
        if (Header.Options().contains(hoShowSortGlyphs) && Header.Options().contains(hoHeaderClickAutoSort) &&
            Header.SortColumn() != C)
            Width -= Columns[C]->Spacing + 29;
        return std::max(Columns[C]->MinWidth, Width);
    };
    std::vector<int> Least(Whole.size(), 0);
    for (size_t C = 0; C < Least.size(); ++C) {
        const int Rows = stAutoReports->GetRootNodeCount() > 0 ? stAutoReports->GetMaxColumnWidth(TColumnIndex(C)) : 0;
        // Capping by Whole keeps Whole - Least from going negative below. An empty list counts its
        // rows as 0, so the header decides.
        Least[C] = std::min(Whole[C], std::max(HeaderLeast(TColumnIndex(C)), std::min(Rows, Longest)));
    }
    const int TargetLeast = Least[Target];
    const int Room = stAutoReports->viewport()->width();
    int WholeSum = 0, LeastSum = 0;
    for (size_t C = 0; C < Whole.size(); ++C)
        if (C != Target) {
            WholeSum += Whole[C];
            LeastSum += Least[C];
        }
    std::vector<int> Widths = Whole;
    // Example: Room 500, TargetLeast 150, the others whole at 120 each (480) and least at 60, 80,
    // 100 and 60 (300). Spare is 50 and Lack 180, so the first gets 60 + 60 * 50 / 180 = 76, the
    // others 91, 105 and 76. Division rounds down, so their sum of 348 stays within the 350 left
    // beside Target.
    if (WholeSum + TargetLeast > Room) {
        // The target keeps what it needs; the others give up what they
        // have beyond their needs, alike.
        const int Spare = std::max(0, Room - TargetLeast - LeastSum);
        const int Lack = WholeSum - LeastSum;
        for (size_t C = 0; C < Widths.size(); ++C)
            if (C != Target)
                Widths[C] = Least[C] + (Lack > 0 ? int(int64_t(Whole[C] - Least[C]) * Spare / Lack) : 0);
        if (LeastSum + TargetLeast > Room)
            GrowOnScreen(LeastSum + TargetLeast - Room);
    }
    for (size_t C = 0; C < Widths.size(); ++C)
        if (C != Target)
            Columns[TColumnIndex(C)]->SetWidth(Widths[C]);
    Columns.AdjustAutoSize(true);
}

// The screen limits the frame, not the client area, hence Chrome. Example: on a screen from 0 to
// 1920, a client of 784 in a frame of 800 at left 100, with Missing 200, becomes min(984, 1904) =
// 984 wide, and Left moves to 100 - 100 = 0.
void TfrSettingsReports::GrowOnScreen(int Missing)
{
    QWidget *Dialog = window();
    if (Missing <= 0 || Dialog->isMaximized() || Dialog->isFullScreen())
        return;
    const QScreen *Screen = Dialog->screen() ? Dialog->screen() : QGuiApplication::primaryScreen();
    if (!Screen)
        return;
    const QRect Available = Screen->availableGeometry();
    const QRect Frame = Dialog->frameGeometry();
    const int Chrome = Frame.width() - Dialog->width();
    const int Width = std::min(Dialog->width() + Missing, Available.width() - Chrome);
    if (Width <= Dialog->width())
        return;
    // Grown alike to both sides, then moved back onto the screen.
    int Left = Frame.left() - (Width - Dialog->width()) / 2;
    // The inner max keeps the upper bound from falling below the lower one, as std::clamp
    // requires. QRect::right() is left + width - 1, hence the + 1.
    Left = std::clamp(Left, Available.left(), std::max(Available.left(), Available.right() + 1 - Width - Chrome));
    Dialog->resize(Width, Dialog->height());
    Dialog->move(Left, Frame.top());
}

void TfrSettingsReports::stAutoReportsInitNode(PBranchlyNode Node)
{
    TAutoReports &List = AutoReports();
    if (int(Node->Index) < List.Count())
        stAutoReports->SetNodeObject(Node, List[int(Node->Index)]);
}

// Serves cells and tooltips alike. Contains is asked before any field is read, because a node can
// outlive its report until the next RefreshList; such a row shows empty cells.
void TfrSettingsReports::stAutoReportsGetText(PBranchlyNode Node, TColumnIndex Column, QString &Text)
{
    auto *Report = stAutoReports->NodeObject<TAutoReport>(Node);
    Text.clear();
    if (!Report || !AutoReports().Contains(Report))
        return;
    static const char *const Types[3] = {"Email", "File", "HTTP POST"};
    static const char *const Periods[3] = {"Daily", "Weekly", "Monthly"};
    static const char *const Formats[5] = {"HTML", "CSV", "TXT", "XML", "JSON"};
    switch (Column) {
    case 0:
        // The bound check keeps an unknown value from reading past the table and leaves the cell
        // empty. The tables must follow the order of the enumerators.
        if (Report->Output <= roHttpPost)
            Text = Tr(Types[Report->Output]);
        break;
    case 1:
        Text = Report->Target;
        break;
    case 2:
        if (Report->Period <= rpMonthly)
            Text = Tr(Periods[Report->Period]);
        break;
    case 3:
        if (Report->Format <= rfJSON)
            Text = QLatin1String(Formats[Report->Format]);
        break;
    case 4:
        Text = DateText(Report->GetDueDate().date());
        break;
    default:
        break;
    }
}

void TfrSettingsReports::stAutoReportsNodeDblClick()
{
    if (acUpdateReport->isEnabled())
        acUpdateReport->trigger();
}

// Null also when the node has no object or its report has left the list, so callers need to test
// only the pointer.
TAutoReport *TfrSettingsReports::SelectedReport()
{
    PBranchlyNode Node = stAutoReports->GetFirstSelected();
    if (!Node)
        return nullptr;
    auto *Report = stAutoReports->NodeObject<TAutoReport>(Node);
    return Report && AutoReports().Contains(Report) ? Report : nullptr;
}

void TfrSettingsReports::AutoReportSelected()
{
    TAutoReport *Report = SelectedReport();
    // A report whose scheduled run goes on is left alone until it ends.
    const bool Enabled = Report && !Report->Busy;
    for (QAction *Action : {acUpdateReport, acDeleteReport, acTestReport})
        Action->setEnabled(Enabled);
}

// The page is told when a run ends, not when one starts, so an action may still be enabled for a
// report that has become busy. Report must not be null.
bool TfrSettingsReports::CheckNotBusy(const TAutoReport *Report)
{
    if (!Report->Busy)
        return true;
    ShowError(Tr("This report is running. Try again when it has finished."));
    return false;
}

// The new report stays outside the list until the editor is accepted. On Cancel, EAbort leaves
// before Add and the unique_ptr frees the report; otherwise Add receives the ownership.
void TfrSettingsReports::acAddReportExecute()
{
    auto Report = std::make_unique<TAutoReport>();
    Report->Name = QUuid::createUuid();
    Report->Content = 0;
    TfmAutoReportsEdit Editor(window());
    Editor.SetReport(*Report);
    if (!ShowEditor(Editor))
        throw EAbort();
    Editor.GetReport(*Report);
    AutoReports().Add(std::move(Report));
    RefreshList();
}

// The live report is changed only after the editor is accepted and the second check has passed.
// The row reads from the same object, so a repaint is enough and the selection stays.
void TfrSettingsReports::acUpdateReportExecute()
{
    TAutoReport *Report = SelectedReport();
    if (!Report || !CheckNotBusy(Report))
        return;
    TfmAutoReportsEdit Editor(window());
    Editor.SetReport(*Report);
    if (!ShowEditor(Editor))
        return;
    // The list may have changed while the editor was open.
    if (!AutoReports().Contains(Report) || !CheckNotBusy(Report))
        return;
    // If saving fails, the report goes back to its old values, so the list does not show an order
    // that was not stored.
    TAutoReport Before = *Report;
    Editor.GetReport(*Report);
    try {
        AutoReports().Save();
    } catch (...) {
        *Report = Before;
        throw;
    }
    stAutoReports->viewport()->update();
}

void TfrSettingsReports::acDeleteReportExecute()
{
    TAutoReport *Report = SelectedReport();
    if (!Report || !CheckNotBusy(Report))
        return;
    // The rows still hold the deleted pointer, so they are rebuilt at once; when Delete returns
    // false they stay as they are.
    if (AutoReports().Delete(Report))
        RefreshList();
}

void TfrSettingsReports::acTestReportExecute()
{
    TAutoReport *Report = SelectedReport();
    if (!Report || !CheckNotBusy(Report))
        return;
    // On the GUI thread: the scheduler's check waits until the run is over.
    bool Success = false;
    {
        // The guard restores the cursor even when Run throws, and the block ends before the result
        // box opens, so the box has the normal cursor.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const auto Restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
        Success = Report->Run();
    }
    if (Success)
        ShowInfo(Tr("Report completed"));
    else
        ShowError(Tr("Error running report") + QStringLiteral("\r\n\r\n") + Report->LastError);
}

} // namespace flowtally
