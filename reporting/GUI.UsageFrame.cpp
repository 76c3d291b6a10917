/*
 * Shows usage as a sortable tree of rows with a total, above a bar chart of the same rows. A load
 * runs from Clear through AddRow or AddPeriodRow for each entry to EndLoad, which adds the total
 * and ends the tree update that Clear began. Opening a row goes through Expand, which asks
 * LoadDays or LoadHours for child rows; QueryRows builds such lists from the database, with the
 * conditions of BuildStatusFilter. Each tree node points to a TTreeUsageItem that the frame owns,
 * and the handlers set in the constructor read text, pictures, colours and bars from it.
 * Initialize makes the chart, so code that may run earlier tests Chart first.
 */
#include "reporting/GUI.UsageFrame.h"

#include "display/GUI.Colors.h"
#include "display/Core.ImageList.h"
#include "display/GUI.Dialogs.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/General.Names.h"
#include "reporting/GUI.UsageChart.h"

#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSplitter>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// The two row pictures: three bars for a row, a sum sign for the total.
// The row pictures drawn in Ink, the list's text colour, so that they keep
// their contrast in either scheme.
QIcon RowPicture(bool Total, const QColor &Ink)
{
    // Both pictures are laid out on a grid of 16 units and drawn once for each size. At 32 pixels
    // u is 2, so the first bar starts at 4, is 7 wide and reaches from 14 down to 28.
    QIcon icon;
    for (int size : {16, 24, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing, true);
        const double u = size / 16.0;
        if (Total) {
            p.setPen(QPen(Ink, 1.6 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF sigma[] = {{12 * u, 3 * u}, {4 * u, 3 * u}, {9 * u, 8 * u}, {4 * u, 13 * u}, {12 * u, 13 * u}};
            p.drawPolyline(sigma, 5);
        } else {
            const TSettings &s = Settings();
            const QColor colors[] = {ColorToQColor(s.RecvColor), ColorToQColor(s.SendColor), ColorToQColor(s.RecvColor)};
            const double heights[] = {7, 11, 5};
            for (int i = 0; i < 3; ++i) {
                const QRectF bar((2 + 4.5 * i) * u, (14 - heights[i]) * u, 3.5 * u, heights[i] * u);
                p.fillRect(bar, colors[i]);
            }
            p.setPen(QPen(Ink, u));
            p.drawLine(QPointF(1 * u, 14.5 * u), QPointF(15 * u, 14.5 * u));
        }
        // The painter has to let go of the pixmap before the icon takes its copy.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

// Makes the same two tests as BuildStatusFilter, so that a value is bound exactly when its
// placeholder is in the statement. A new condition has to be added in both places. Call it after
// Prepare.
void TfmUsageFrame::TStatusFilter::Bind(TSQLiteDB &Db) const
{
    if (!UserName.isEmpty())
        Db.BindTextByName(QStringLiteral("USER_NAME"), UserName);
    if (!AdapterName.isEmpty())
        Db.BindTextByName(QStringLiteral("ADAPTER_NAME"), AdapterName);
}

TfmUsageFrame::TfmUsageFrame(QWidget *Owner) : QWidget(Owner)
{
    const int dpi = logicalDpiX();
    resize(ScaleToDpi(619, dpi), ScaleToDpi(354, dpi));
    auto *layout = new QVBoxLayout(this);
    const int margin = ScaleToDpi(10, dpi);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);

    Splitter = new QSplitter(Qt::Vertical, this);
    Splitter->setObjectName(QStringLiteral("Splitter"));
    Splitter->setHandleWidth(ScaleToDpi(6, dpi));
    Splitter->setChildrenCollapsible(false);
    layout->addWidget(Splitter);

    stUsage = new gui::TBranchlyStringTree(Splitter);
    stUsage->setObjectName(QStringLiteral("stUsage"));
    Splitter->addWidget(stUsage);

    BottomPanel = new QWidget(Splitter);
    BottomPanel->setObjectName(QStringLiteral("BottomPanel"));
    BottomPanel->setMinimumSize(ScaleToDpi(125, dpi), ScaleToDpi(62, dpi));
    auto *panelLayout = new QVBoxLayout(BottomPanel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    Splitter->addWidget(BottomPanel);
    // Extra height goes to the tree; the chart panel keeps its size when the frame grows.
    Splitter->setStretchFactor(0, 1);
    Splitter->setStretchFactor(1, 0);
    // Of the 354 units of height, 20 go to the two margins, 6 to the handle and 144 to the chart,
    // which leaves 184 for the tree.
    Splitter->setSizes({ScaleToDpi(354 - 20 - 6 - 144, dpi), ScaleToDpi(144, dpi)});

    // MakeRowPictures deletes the list it replaces, so the pointer has to be null at the first
    // call.
    ImageList = nullptr;
    MakeRowPictures();

    pmUsage = new QMenu(this);
    pmUsage->setObjectName(QStringLiteral("pmUsage"));
    connect(pmUsage, &QMenu::aboutToShow, this, [this] { RunGuarded([this] { UpdateActions(); }); });
    stUsage->SetPopupMenu(pmUsage);

    TBTHeader &header = stUsage->GetHeader();
    // A placeholder: Initialize puts the real title here.
    header.Columns().Add(ScaleToDpi(295, dpi)).SetText(QStringLiteral("%TITLE%"));
    for (const char *title : {"Received", "Sent", "Total"})
        header.Columns().Add(ScaleToDpi(120, dpi)).SetText(QString::fromLatin1(title));
    for (int column = 1; column <= 3; ++column)
        header.Columns()[column]->SetAlignment(taRightJustify);
    header.SetAutoSizeIndex(0);

    // The tree holds a bare pointer to the item, so this handler is where an item dies. Clearing
    // the node's object afterwards keeps later handlers from reaching the deleted item.
    stUsage->OnFreeNode = [this](TBaseBranchlyTree *, PBranchlyNode Node) {
        delete GetItem(Node);
        stUsage->SetNodeObject(Node, nullptr);
    };
    stUsage->OnExpanding = [this](TBaseBranchlyTree *, PBranchlyNode Node, bool &Allowed) {
        // When loading the children fails, the row stays closed instead of opening empty.
        if (!RunGuarded([&] { Expand(Node, Allowed); }))
            Allowed = false;
    };
    // Collapsing drops the children, so every expansion reads afresh.
    stUsage->OnCollapsed = [this](TBaseBranchlyTree *, PBranchlyNode Node) {
        if (Node && Node->ChildCount > 0) {
            stUsage->DeleteChildren(Node, false);
            // Deleting the children must not cost the row its mark as expandable: Expand refuses a
            // row without it, and the row could not be opened again.
            stUsage->SetHasChildren(Node, true);
        }
    };
    stUsage->OnCompareNodes = [this](TBaseBranchlyTree *, PBranchlyNode Node1, PBranchlyNode Node2,
                                     TColumnIndex Column, int &Result) {
        Result = CompareRows(Node1, Node2, Column);
    };
    stUsage->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType TextType,
                                QString &Text) {
        const TTreeUsageItem *item = GetItem(Node);
        if (!item)
            return;
        const TUsageTotals &t = item->Totals;
        // Shown as the largest value rather than wrapped past it.
        const uint64_t both = SaturatingAdd(t.DataIn, t.DataOut);
        // Screen and clipboard get formatted volumes and the name as ShownName gives it. An export
        // gets the plain name and bare byte counts, which other programs can calculate with.
        if (TextType == ttNormal || TextType == ttCopy) {
            switch (Column) {
            case 0: Text = ShownName(item->ToString()); break;
            case 1: Text = Formatter().FormatVolume(t.DataIn); break;
            case 2: Text = Formatter().FormatVolume(t.DataOut); break;
            case 3: Text = Formatter().FormatVolume(both); break;
            default: Text.clear(); break;
            }
        } else if (TextType == ttExport) {
            switch (Column) {
            case 0: Text = item->ToString(); break;
            case 1: Text = QString::number(t.DataIn); break;
            case 2: Text = QString::number(t.DataOut); break;
            case 3: Text = QString::number(both); break;
            default: Text.clear(); break;
            }
        }
    };
    stUsage->OnPaintText = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node, TColumnIndex,
                                  TBSTTextType) {
        const TTreeUsageItem *item = GetItem(Node);
        if (!item)
            return;
        if (item->IsTotal) {
            QFont font = Canvas.font();
            font.setBold(true);
            Canvas.setFont(font);
        }
        TColor color = 0;
        // The colour is used only when GetRowFontColor returns true; otherwise the pen stays as
        // the tree set it.
        if (GetRowFontColor(*item, color))
            Canvas.setPen(ColorToQColor(color));
    };
    stUsage->OnGetImageIndex = [this](TBaseBranchlyTree *, PBranchlyNode Node, TBTImageKind Kind, TColumnIndex Column,
                                      bool &, int &ImageIndex) {
        if (Column != 0 || (Kind != ikNormal && Kind != ikSelected))
            return;
        const TTreeUsageItem *item = GetItem(Node);
        // The indexes follow the order in which MakeRowPictures adds the pictures: 0 for a row, 1
        // for the total.
        if (item)
            ImageIndex = item->IsTotal ? 1 : 0;
    };
    stUsage->OnBeforeCellPaint = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node,
                                        TColumnIndex Column, TBTCellPaintMode Mode, TBTRect, TBTRect &ContentRect) {
        if (Mode == cpmPaint)
            PaintCellBars(Canvas, Node, Column, ContentRect);
    };
    stUsage->OnNodeDblClick = [this](TBaseBranchlyTree *, const THitInfo &) {
        RunGuarded([this] { RowDblClick(); });
    };
}

// Builds a fresh picture list from the current palette, both at the start and after a scheme
// change.
void TfmUsageFrame::MakeRowPictures()
{
    auto *list = new TImageList(TDynamicImageList::SmallIconSize(), this);
    list->setObjectName(QStringLiteral("ImageList"));
    const QColor ink = palette().color(QPalette::Text);
    list->Add(RowPicture(false, ink));
    list->Add(RowPicture(true, ink));
    // The tree gets the new list before the old one is deleted, so it does not point to a dead
    // list in between.
    stUsage->SetImages(list);
    delete ImageList;
    ImageList = list;
}

void TfmUsageFrame::changeEvent(QEvent *Event)
{
    QWidget::changeEvent(Event);
    // A scheme change: the pictures take the new text colour.
    if (Event->type() == QEvent::PaletteChange && ImageList)
        MakeRowPictures();
}

TfmUsageFrame::~TfmUsageFrame()
{
    // The items go with their nodes while the frame's handlers still exist.
    stUsage->Clear();
}

// Completes the frame after construction; each call makes another chart, so call it once.
// OnGetFilterEvent is kept and asked again for every query, so a changed filter takes effect at
// the next load or expansion.
void TfmUsageFrame::Initialize(const QString &Title, TUsageFilterEvent OnGetFilterEvent)
{
    OnGetFilter = std::move(OnGetFilterEvent);
    Chart = new TUsageChart(BottomPanel);
    Chart->setObjectName(QStringLiteral("Chart"));
    Chart->OnGetValueLabel = [](TUsageChart *, uint64_t Value, QString &Text) {
        Text = Formatter().FormatVolume(Value);
    };
    BottomPanel->layout()->addWidget(Chart);
    uint8_t flags = gui::TBranchlyStringTree::loHeaderSort | gui::TBranchlyStringTree::loCopy |
                    gui::TBranchlyStringTree::loSave | gui::TBranchlyStringTree::loHeader;
    if (CanExpand())
        flags |= gui::TBranchlyStringTree::loTree;
    stUsage->SetOptions(flags);
    TBTHeader &header = stUsage->GetHeader();
    header.Columns()[0]->SetText(Title);
    // Only the positions on screen are exchanged. The column indexes stay, so 1 still means
    // received and 2 sent in every handler.
    if (Settings().DisplayOrder == 1) {
        header.Columns()[1]->SetPosition(2); // uploads first
        header.Columns()[2]->SetPosition(1);
    }
    // Once shown (and translated), the columns show their headers and rows whole.
    gui::FitColumnsWhenShown(this, stUsage, [this] {
        const int dpi = logicalDpiX();
        return std::vector<int>{ScaleToDpi(295, dpi), ScaleToDpi(120, dpi), ScaleToDpi(120, dpi), ScaleToDpi(120, dpi)};
    });
}

// Begins a load. The update started here stays open until EndLoad ends it, so each Clear needs an
// EndLoad after it or the two calls no longer balance. The sums start from 0 because AddRow adds
// to them.
void TfmUsageFrame::Clear()
{
    TotalIn = 0;
    TotalOut = 0;
    if (Chart)
        Chart->Clear();
    stUsage->BeginUpdate();
    stUsage->Clear();
}

void TfmUsageFrame::AddPeriodRow(const QString &Name, const QString &ChartLabel, const TUsageTotals &Totals)
{
    // AddRow drops empty rows too; testing here saves making the row data for a period without
    // traffic.
    if (Totals.DataIn > 0 || Totals.DataOut > 0)
        AddRow(std::make_unique<TTableData>(Name), ChartLabel, Totals);
}

// Adds one entry to tree, chart and running sums. A row without traffic is dropped, and one that
// IsCounted rejects is shown and plotted but left out of the total.
void TfmUsageFrame::AddRow(std::unique_ptr<TTableData> Data, const QString &ChartLabel, const TUsageTotals &Totals)
{
    if (Totals.DataIn == 0 && Totals.DataOut == 0)
        return;
    if (IsCounted(*Data)) {
        // Shown as the largest value rather than wrapped past it.
        TotalIn = SaturatingAdd(TotalIn, Totals.DataIn);
        TotalOut = SaturatingAdd(TotalOut, Totals.DataOut);
    }
    // The caption has to be made before Data is moved into the item below.
    const QString caption = ShownName(ChartLabel.isEmpty() ? Data->ToString() : ChartLabel);
    auto item = std::make_unique<TTreeUsageItem>(Totals, std::move(Data), false);
    PBranchlyNode node = stUsage->AddChild(nullptr, item.get());
    // Given up only after AddChild has returned: if it throws, the unique_ptr still frees the
    // item. From here on OnFreeNode deletes it.
    item.release();
    stUsage->SetHasChildren(node, CanExpand());
    if (Chart)
        Chart->AddPoint(Totals.DataIn, Totals.DataOut, caption);
}

// Adds the sums gathered by AddRow as a row of its own. It goes to the tree only: in the chart its
// bar would dwarf the others.
void TfmUsageFrame::AddTotalRow()
{
    TUsageTotals totals;
    totals.DataIn = TotalIn;
    totals.DataOut = TotalOut;
    const DayTime today = DayTime::today();
    // A day one year ahead lies after the days of usage recorded up to now, so the total does not
    // share a date with them.
    totals.DayLo = totals.DayHi = DayTime::fromDate(today.date().addYears(1));
    auto item = std::make_unique<TTreeUsageItem>(
        totals, std::make_unique<TTableData>(Lang().Translate(QStringLiteral("Total"))), true);
    stUsage->AddChild(nullptr, item.get());
    item.release();
}

// Ends the load begun by Clear. The total comes last because it needs the finished sums, and the
// chart is repainted here because AddPoint does not do it.
void TfmUsageFrame::EndLoad()
{
    AddTotalRow();
    stUsage->EndUpdate();
    if (Chart)
        Chart->update();
}

// Adds up the top-level rows again and writes the result into the existing total row, for when the
// answer of IsCounted has changed. Child rows are left out, since their traffic is already part of
// their parent's. Without a total row nothing happens.
void TfmUsageFrame::RecalcTotal()
{
    PBranchlyNode totalNode = nullptr;
    uint64_t in = 0;
    uint64_t out = 0;
    for (PBranchlyNode node = stUsage->GetFirst(); node; node = stUsage->GetNextSibling(node)) {
        const TTreeUsageItem *item = GetItem(node);
        if (!item)
            continue;
        if (item->IsTotal) {
            totalNode = node;
            continue;
        }
        if (IsCounted(*item->Data)) {
            in = SaturatingAdd(in, item->Totals.DataIn);
            out = SaturatingAdd(out, item->Totals.DataOut);
        }
    }
    if (!totalNode)
        return;
    TTreeUsageItem *total = GetItem(totalNode);
    total->Totals.DataIn = in;
    total->Totals.DataOut = out;
    stUsage->InvalidateNode(totalNode);
}

// Appends the conditions of the current filter to SQL and returns the filter, whose Bind must then
// supply the values. Each condition begins with AND, so SQL must already hold a WHERE clause and
// must not yet have reached GROUP BY. An empty name means no condition.
TfmUsageFrame::TStatusFilter TfmUsageFrame::BuildStatusFilter(QStringList &SQL) const
{
    TStatusFilter filter;
    if (OnGetFilter)
        OnGetFilter(filter.Hours, filter.UserName, filter.AdapterName);
    switch (filter.Hours) {
    case THourStatus::hsOnPeakHour: SQL << QStringLiteral("AND STATUS = 'P'"); break;
    case THourStatus::hsOffPeakHour: SQL << QStringLiteral("AND STATUS = 'N'"); break;
    case THourStatus::hsIgnoreHour: SQL << QStringLiteral("AND STATUS <> 'I'"); break;
    }
    if (!filter.UserName.isEmpty())
        SQL << QStringLiteral("AND USER_NAME = :USER_NAME");
    if (!filter.AdapterName.isEmpty())
        SQL << QStringLiteral("AND ADAPTER_NAME = :ADAPTER_NAME");
    return filter;
}

void TfmUsageFrame::ShowChart(bool Visible)
{
    // Only the panel is hidden; rows added meanwhile still reach the chart, so it is up to date
    // when shown again.
    BottomPanel->setVisible(Visible);
}

TfmUsageFrame::TTreeUsageItem *TfmUsageFrame::GetItem(PBranchlyNode Node) const
{
    // Null gives null, so callers can pass the result of a search in an empty tree without a test.
    return Node ? stUsage->NodeObject<TTreeUsageItem>(Node) : nullptr;
}

// Looks only at the two ends of the tree, which keeps it cheap for PaintCellBars, which calls it
// for single cells. A total anywhere else is not found and gives null.
PBranchlyNode TfmUsageFrame::FindTotalNode() const
{
    PBranchlyNode first = stUsage->GetFirst();
    if (const TTreeUsageItem *item = GetItem(first); item && item->IsTotal)
        return first;
    PBranchlyNode last = stUsage->GetLast(nullptr);
    if (const TTreeUsageItem *item = GetItem(last); item && item->IsTotal)
        return last;
    return nullptr;
}

// By default each row adds to the total.
bool TfmUsageFrame::IsCounted(const TTableData &) const
{
    return true;
}

// Compares by the numbers behind the cells, not their text. Rows without an item count as equal.
int TfmUsageFrame::CompareRows(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column)
{
    const TTreeUsageItem *a = GetItem(Node1);
    const TTreeUsageItem *b = GetItem(Node2);
    if (!a || !b)
        return 0;
    switch (Column) {
    case 0: return CompareFirstColumn(*a, *b);
    case 1: return gui::CompareOrder<uint64_t>(a->Totals.DataIn, b->Totals.DataIn);
    case 2: return gui::CompareOrder<uint64_t>(a->Totals.DataOut, b->Totals.DataOut);
    case 3:
        // The sum saturates just as in the displayed column, so the order agrees with what is
        // shown.
        return gui::CompareOrder<uint64_t>(SaturatingAdd(a->Totals.DataIn, a->Totals.DataOut),
                                           SaturatingAdd(b->Totals.DataIn, b->Totals.DataOut));
    default: return 0;
    }
}

// By default the first column has no order of its own: all rows count as equal.
int TfmUsageFrame::CompareFirstColumn(const TTreeUsageItem &, const TTreeUsageItem &) const
{
    return 0;
}

// False means no special colour; the colour argument is then left untouched.
bool TfmUsageFrame::GetRowFontColor(const TTreeUsageItem &, TColor &) const
{
    return false;
}

bool TfmUsageFrame::HasBars(const TTableData &) const
{
    return true;
}

// By default rows do not open. The answer decides the tree option in Initialize and the expandable
// mark in AddRow.
bool TfmUsageFrame::CanExpand() const
{
    return false;
}

// Compares by UTF-16 code, treating a to z as A to Z, so the order does not depend on the system
// language. Other letters are not folded: é and É differ. As folding goes upwards, an underscore
// (95) sorts after Z (90). When one text begins the other, the shorter comes first: Day before Day
// 2.
int TfmUsageFrame::CompareCaptions(const QString &A, const QString &B)
{
    const qsizetype n = std::min(A.size(), B.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t a = A[i].unicode();
        char16_t b = B[i].unicode();
        if (a >= u'a' && a <= u'z')
            a = char16_t(a - 32);
        if (b >= u'a' && b <= u'z')
            b = char16_t(b - 32);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return A.size() == B.size() ? 0 : A.size() < B.size() ? -1 : 1;
}

PBranchlyNode TfmUsageFrame::FirstSelectedRow() const
{
    return stUsage->GetFirstSelected();
}

// Reads the children of a row at the moment it opens. A period of several days is split into day
// rows, a single day into hour rows, so a month opens into days and a day into hours. The total
// row and rows without data refuse to open.
void TfmUsageFrame::Expand(PBranchlyNode Node, bool &Allowed)
{
    if (!Node || !stUsage->GetHasChildren(Node)) {
        Allowed = false;
        return;
    }
    TTreeUsageItem *item = GetItem(Node);
    if (!item || item->IsTotal || !item->Data) {
        Allowed = false;
        return;
    }
    if (Node->ChildCount > 0)
        return; // already read
    const TUsageTotals period = item->Totals;
    TItemList list;
    // Compared by day number, so times of day within the period do not matter.
    const bool oneDay = period.PeriodFrom.dayNumber() == period.PeriodTo.dayNumber();
    if (oneDay)
        LoadHours(period.PeriodFrom, period.PeriodTo, *item->Data, list);
    else
        LoadDays(period.PeriodFrom, period.PeriodTo, *item->Data, list);
    // Begun only after loading: an error in the query then cannot leave the tree in an open
    // update.
    stUsage->BeginUpdate();
    for (auto &child : list) {
        PBranchlyNode node = stUsage->AddChild(Node, child.get());
        child.release();
        // Day rows can be opened further; hour rows are the last level.
        stUsage->SetHasChildren(node, !oneDay);
    }
    stUsage->EndUpdate();
}

// Reads the summed traffic per day, or per hour of one day, and appends the rows to List, newest
// first. View and Where go into the statement as text; values belong in placeholders that BindMore
// fills. Where comes without a leading AND, and one that contains OR needs its own brackets
// because it is joined to other conditions. With Hours set, DateFrom alone selects the day, and
// DateTo serves only to mark the rows.
void TfmUsageFrame::QueryRows(bool Hours, const QString &View, const QString &Where, DayTime DateFrom,
                              DayTime DateTo, const std::function<void(TSQLiteDB &Db)> &BindMore,
                              const TDataFactory &MakeData, TItemList &List)
{
    const QString Key = Hours ? QStringLiteral("HOUR") : QStringLiteral("DAY");
    QStringList sql{
        QStringLiteral("SELECT %1,").arg(Key),
        QStringLiteral("SUM(DATA_IN) AS DATA_IN,"),
        QStringLiteral("SUM(DATA_OUT) AS DATA_OUT"),
        QStringLiteral("FROM ") + View,
        Hours ? QStringLiteral("WHERE DAY = :DAY") : QStringLiteral("WHERE DAY BETWEEN :DAY_LO AND :DAY_HI"),
    };
    if (!Where.isEmpty())
        sql << QStringLiteral("AND ") + Where;
    // Has to come between the WHERE clause and GROUP BY, as it appends further AND conditions.
    const TStatusFilter filter = BuildStatusFilter(sql);
    // One row per day or hour, whatever adapters, users and paths recorded it.
    sql << QStringLiteral("GROUP BY %1").arg(Key) << QStringLiteral("ORDER BY %1 DESC").arg(Key);
    TFlowtallyDB &db = Database();
    // Held until the method returns, so that preparing, binding and reading one statement are not
    // mixed with other users of the same lock.
    DBLocker lock(db);
    db.Prepare(sql.join(QStringLiteral("\r\n")));
    // Declared after the lock and therefore destroyed before it, also when an error leaves the
    // method early.
    TQueryScope query(db);
    if (Hours) {
        db.BindDateByName(QStringLiteral("DAY"), DateFrom);
    } else {
        db.BindDateByName(QStringLiteral("DAY_LO"), DateFrom);
        db.BindDateByName(QStringLiteral("DAY_HI"), DateTo);
    }
    if (BindMore)
        BindMore(db);
    // Supplies the values for the conditions that BuildStatusFilter added above.
    filter.Bind(db);
    if (Hours)
        ReadHourRows(db, DateFrom, DateTo, MakeData, List);
    else
        ReadDayRows(db, MakeData, List);
    query.Close();
}

namespace {

// Steps to the next row with traffic and sets Totals to its byte counts
// (the rest cleared); false after the last row.
bool NextCountedRow(TSQLiteDB &Db, TUsageTotals &Totals)
{
    while (Db.Next()) {
        // Starts afresh for each row, so that no day or period of the previous row is carried
        // over.
        Totals = TUsageTotals();
        Totals.DataIn = static_cast<uint64_t>(Db.GetInt64ByName(QStringLiteral("DATA_IN")));
        Totals.DataOut = static_cast<uint64_t>(Db.GetInt64ByName(QStringLiteral("DATA_OUT")));
        if (Totals.GetTotal() != 0)
            return true;
    }
    return false;
}

} // namespace

void TfmUsageFrame::ReadDayRows(TSQLiteDB &Db, const TDataFactory &MakeData, TItemList &List)
{
    TUsageTotals totals;
    while (NextCountedRow(Db, totals)) {
        const DayTime day = Db.GetDateByName(QStringLiteral("DAY"));
        // Equal period ends are what make Expand treat the row as a single day and load its hours.
        totals.DayLo = totals.DayHi = totals.PeriodFrom = totals.PeriodTo = day;
        List.push_back(std::make_unique<TTreeUsageItem>(totals, MakeData(Formatter().FormatDay(day, true)), false));
    }
}

void TfmUsageFrame::ReadHourRows(TSQLiteDB &Db, DayTime DateFrom, DayTime DateTo, const TDataFactory &MakeData,
                                 TItemList &List)
{
    TUsageTotals totals;
    while (NextCountedRow(Db, totals)) {
        const int hour = Db.GetIntByName(QStringLiteral("HOUR"));
        // Hour 14 gives a row from 14:00 to 14:59 on the day asked for. The period keeps the dates
        // as passed in, not the hour.
        totals.DayLo = DayTime(DateFrom.datePart() + DayTime::encodeTime(hour, 0, 0).value());
        totals.DayHi = DayTime(DateTo.datePart() + DayTime::encodeTime(hour, 59, 0).value());
        totals.PeriodFrom = DateFrom;
        totals.PeriodTo = DateTo;
        List.push_back(std::make_unique<TTreeUsageItem>(totals, MakeData(totals.GetTimeRangeText()), false));
    }
}

// Paints the bar behind a received or sent volume, measured against the same column of the total
// row. Child rows are measured against that total too, not against their parent. The total row
// gets no bar, and neither does any row while the tree has no total.
void TfmUsageFrame::PaintCellBars(QPainter &Canvas, PBranchlyNode Node, TColumnIndex Column, const TBTRect &CellRect)
{
    if (Column != 1 && Column != 2)
        return;
    const TTreeUsageItem *item = GetItem(Node);
    if (!item || item->IsTotal || !item->Data || !HasBars(*item->Data))
        return;
    const TTreeUsageItem *total = GetItem(FindTotalNode());
    if (!total)
        return;
    const TSettings &settings = Settings();
    if (Column == 1)
        gui::TBranchlyStringTree::PaintBarCell(Canvas, CellRect.toQRect(), item->Totals.DataIn, total->Totals.DataIn,
                                               settings.RecvColor);
    else
        gui::TBranchlyStringTree::PaintBarCell(Canvas, CellRect.toQRect(), item->Totals.DataOut,
                                               total->Totals.DataOut, settings.SendColor);
}

} // namespace flowtally
