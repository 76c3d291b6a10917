// The contents of the usage report's list tabs: which rows each frame shows,
// how they are named and what the chart under them says. Every refresher runs
// one batch on its frame and closes it also when a query fails, so the frame
// keeps the rows read so far with their total row.
#include "reporting/GUI.UsageReport.h"

#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.SQLiteDB.h"
#include "reporting/Core.PeerUsage.h"
#include "reporting/GUI.ComputerUsageFrame.h"
#include "reporting/GUI.GeneralUsageFrame.h"
#include "reporting/GUI.ProcessUsageFrame.h"

#include <QComboBox>
#include <QDateEdit>
#include <QVBoxLayout>

#include <cmath>

namespace flowtally {

namespace {

// Ends the frame's batch however the refresher is left.
class TBatch
{
public:
    // Clears the frame at once, so a refresher that queries before making its batch leaves the old
    // rows standing when that query throws, while one that queries afterwards has already emptied
    // the list.
    explicit TBatch(TfmUsageFrame *Frame) : m_frame(Frame) { m_frame->Clear(); }
    ~TBatch()
    {
        // The destructor may run while another exception unwinds the refresher. Letting a second
        // one out would end the program, so a failure in EndLoad is dropped here.
        try {
            m_frame->EndLoad();
        } catch (...) {
        }
    }
    // A copy would run EndLoad on the same frame a second time.
    TBatch(const TBatch &) = delete;
    TBatch &operator=(const TBatch &) = delete;

private:
    TfmUsageFrame *m_frame;
};

DayTime Day(double Value)
{
    // Cuts off the time of day: 45000.75 becomes 45000, the start of that day.
    return DayTime(std::floor(Value));
}

QString DayName(DayTime Day)
{
    return Formatter().FormatDay(Day, true);
}

bool IsCalendarMonth(DayTime From, DayTime To)
{
    // True when the range runs from the 1st to the last day of one and the same month. 1 to 28
    // February 2023 qualifies; 15 January to 14 February does not.
    const QDate F = From.date();
    const QDate T = To.date();
    return F.day() == 1 && T.year() == F.year() && T.month() == F.month() && T.day() == T.daysInMonth();
}

// A range of days: "mmm dd, yyyy - mmm dd, yyyy".
QString TwoDateName(DayTime From, DayTime To)
{
    const QString Pattern = QStringLiteral("mmm dd, yyyy");
    return From.format(Pattern) + QStringLiteral(" - ") + To.format(Pattern);
}

} // namespace

// Shortens a caption for the chart by its UTF-8 length. With 6 bytes, "Größe" gives "Größ": 1 + 1
// + 2 + 2 bytes fill the limit, and the last letter would need a seventh.
QString FirstBytes(const QString &Text, int Bytes)
{
    // Whole characters only: a character whose UTF-8 bytes would not all fit
    // is left out with everything after it.
    qsizetype End = 0;
    int Used = 0;
    while (End < Text.size()) {
        // A surrogate pair is one character in two QChars and has to be kept or dropped as a
        // whole. A lone surrogate falls through as a single unit and counts as three bytes.
        const bool Pair = Text[End].isHighSurrogate() && End + 1 < Text.size() && Text[End + 1].isLowSurrogate();
        const char32_t Code = Pair ? QChar::surrogateToUcs4(Text[End], Text[End + 1]) : Text[End].unicode();
        const int Size = Code < 0x80 ? 1 : Code < 0x800 ? 2 : Code < 0x10000 ? 3 : 4;
        if (Used + Size > Bytes)
            break;
        Used += Size;
        End += Pair ? 2 : 1;
    }
    return Text.left(End);
}

// Joins a frame to its tab and registers what the window may ask of it later. The filter callback
// goes back to GetFilter whenever it is called, so a row expanded later is queried under the
// choices then in force.
void TfmUsageReport::PlaceFrame(QWidget *Tab, TfmUsageFrame *Frame, const char *Name, const QString &Title,
                                std::function<void()> Refresh)
{
    Frame->setObjectName(QLatin1String(Name));
    FrameLayout(Tab)->addWidget(Frame);
    Frame->Initialize(Lang().Translate(Title),
                      [this](THourStatus &Hours, QString &User, QString &Adapter) { GetFilter(Hours, User, Adapter); });
    TTabHooks Hooks;
    Hooks.Refresh = std::move(Refresh);
    Hooks.ExportTree = Frame->stUsage;
    Hooks.ShowChart = [Frame](bool Visible) { Frame->ShowChart(Visible); };
    // Refreshing, exporting and switching the chart find the frame through this entry. The General
    // tab has none, and a lookup for it yields empty hooks and a null tree.
    TabHooks.insert(Tab, Hooks);
}

// Needs the tab pages to exist already, since each frame takes its page as parent.
void TfmUsageReport::CreateFrames()
{
    fmPerDay = new TfmGeneralUsageFrame(tsPerDay);
    fmPerWeek = new TfmGeneralUsageFrame(tsPerWeek);
    fmPerMonth = new TfmGeneralUsageFrame(tsPerMonth);
    fmPerYear = new TfmGeneralUsageFrame(tsPerYear);
    fmCustom = new TfmGeneralUsageFrame(tsCustom);
    fmProcess = new TfmProcessUsageFrame(tsProcess);
    fmComputer = new TfmComputerUsageFrame(tsComputer);

    PlaceFrame(tsPerDay, fmPerDay, "fmPerDay", QStringLiteral("Date"), [this] { RefreshPerDay(); });
    // The numbers 2, 3 and 4 are the period kinds handed to GetPeriod for week, month and year.
    // They equal the positions of those entries in the period boxes.
    PlaceFrame(tsPerWeek, fmPerWeek, "fmPerWeek", QStringLiteral("Week"), [this] { RefreshPeriods(fmPerWeek, 2); });
    PlaceFrame(tsPerMonth, fmPerMonth, "fmPerMonth", QStringLiteral("Month"),
               [this] { RefreshPeriods(fmPerMonth, 3); });
    PlaceFrame(tsPerYear, fmPerYear, "fmPerYear", QStringLiteral("Year"), [this] { RefreshPeriods(fmPerYear, 4); });
    PlaceFrame(tsCustom, fmCustom, "fmCustom", QStringLiteral("Custom"), [this] { RefreshCustom(); });
    PlaceFrame(tsProcess, fmProcess, "fmProcess", QStringLiteral("Application"), [this] { RefreshProcess(); });
    PlaceFrame(tsComputer, fmComputer, "fmComputer", QStringLiteral("Computer"), [this] { RefreshComputer(); });

    // The five date lists can send a range of days to the Applications tab, which ShowProcessInfo
    // then opens for that range.
    for (TfmGeneralUsageFrame *Frame : {fmPerDay, fmPerWeek, fmPerMonth, fmPerYear, fmCustom})
        Frame->OnProcessInfo = [this](DayTime DateFrom, DayTime DateTo) { ShowProcessInfo(DateFrom, DateTo); };
}

void TfmUsageReport::RefreshPerDay()
{
    THourStatus Hours;
    QString User, Adapter;
    GetFilter(Hours, User, Adapter);
    // One pass over the usage; each day's row is then summed from it.
    const TDailyUsage Days = Database().GetDailyUsage(Hours, User, Adapter);
    const TUsageTotals All = Days.Sum(DayTime(), DayTime::today()); // the days up to today
    TBatch Batch(fmPerDay);
    // A zero first day means that no usage was found. Returning still closes the batch, so the
    // empty list gets its EndLoad.
    if (All.DayLo.value() == 0)
        return;
    const double Last = std::floor(All.DayHi.value());
    // Steps through whole days with both ends included: a first day of 45000 and a last of 45002
    // give three passes.
    for (double D = std::floor(All.DayLo.value()); D <= Last; D += 1) {
        const TUsageTotals Totals = Days.Sum(Day(D), Day(D));
        fmPerDay->AddPeriodRow(DayName(Totals.DayLo), Totals.DayLo.format(QStringLiteral("dd mmm")), Totals);
    }
}

// Walks from the period around the first day with usage to the one around the last. GetPeriod sets
// the bounds around Ref, and the day after each period becomes the next Ref: for 1 to 31 March,
// Ref moves to 1 April. The loop ends at a period that starts after the last day.
void TfmUsageReport::RefreshPeriods(TfmGeneralUsageFrame *Frame, int Kind)
{
    THourStatus Hours;
    QString User, Adapter, Caption;
    GetFilter(Hours, User, Adapter);
    const TDailyUsage Days = Database().GetDailyUsage(Hours, User, Adapter);
    const TUsageTotals All = Days.Sum(DayTime(), DayTime::today()); // the days up to today
    TBatch Batch(Frame);
    const double Last = All.DayHi.value();
    DayTime Ref = All.DayLo;
    for (;;) {
        DayTime From, To;
        Settings().GetPeriod(Caption, static_cast<quint8>(Kind), From, To, Ref);
        if (From.value() > Last)
            break;
        const TUsageTotals Totals = Days.Sum(From, To);
        QString Name, Label;
        switch (Kind) {
        case 2:
            Name = TwoDateName(From, To);
            Label = From.format(QStringLiteral("dd mmm"));
            break;
        case 3:
            // The month of the settings need not be a calendar month. A whole March is named by
            // month and year, a range such as 15 March to 14 April by both its dates. The chart
            // label names the month of the first day in either case.
            Name = IsCalendarMonth(From, To) ? From.format(QStringLiteral("mmm yyyy")) : TwoDateName(From, To);
            Label = From.format(QStringLiteral("mmm yyyy"));
            break;
        default:
            // A year is named after its first day, so a period from April 2023 to March 2024
            // appears as 2023.
            Name = Label = QString::number(From.date().year());
            break;
        }
        Frame->AddPeriodRow(Name, Label, Totals);
        const DayTime Next = Day(To.value() + 1);
        if (Next <= Ref) // a period that does not move on would never end
            break;
        Ref = Next;
    }
}

// Runs one query per day of the chosen range, so after a failure the days already read stay in the
// list. A start date later than the end date gives no pass and an empty list.
void TfmUsageReport::RefreshCustom()
{
    THourStatus Hours;
    QString User, Adapter;
    GetFilter(Hours, User, Adapter);
    TBatch Batch(fmCustom);
    const double Last = DayTime::fromDate(deCustomDateHi->date()).value();
    for (double D = DayTime::fromDate(deCustomDateLo->date()).value(); D <= Last; D += 1) {
        TUsageTotals Totals;
        Database().GetUsage(Totals, Day(D), Day(D), Hours, User, Adapter);
        // Days without usage come back with a zero first day and get no row.
        if (Totals.DayLo.value() != 0)
            fmCustom->AddPeriodRow(DayName(Totals.DayLo), Totals.DayLo.format(QStringLiteral("dd mmm")), Totals);
    }
}

void TfmUsageReport::RefreshProcess()
{
    THourStatus Hours;
    QString User, Adapter;
    GetFilter(Hours, User, Adapter);
    TBatch Batch(fmProcess);
    const DayTime From = DayTime::fromDate(deProcessDateLo->date());
    const DayTime To = DayTime::fromDate(deProcessDateHi->date());
    const std::vector<TProcessUsageItem> Items = Database().GetProcessUsage(From, To, Hours, User, Adapter);
    for (const TProcessUsageItem &Item : Items) {
        // The query gives one sum per program, so each row is stamped with the whole chosen range
        // as its period.
        TUsageTotals Totals;
        Totals.PeriodFrom = From;
        Totals.PeriodTo = To;
        Totals.DataIn = Item.DataIn;
        Totals.DataOut = Item.DataOut;
        auto Data = std::make_unique<TProcessData>(Item.Description, Item.FileName, Item.FileBase, Item.Description,
                                                   Item.Excluded, true);
        fmProcess->AddRow(std::move(Data), FirstBytes(Item.Description, 6), Totals);
    }
}

void TfmUsageReport::RefreshComputer()
{
    DayTime From, To;
    const int Index = cmbComputerPeriod->currentIndex();
    // With nothing selected the index is -1, which would turn into 255 as a quint8. The check
    // keeps that away from GetPeriod, and both dates then stay at their defaults.
    if (Index >= 0 && Index <= 4) {
        QString Caption;
        Settings().GetPeriod(Caption, static_cast<quint8>(Index), From, To);
    }
    TBatch Batch(fmComputer);
    TUsageTotals Own;
    // No hour, user or adapter filter applies here, which matches UpdateToolbarState disabling the
    // Users and Display buttons on this tab.
    Database().GetUsage(Own, From, To, THourStatus::hsIgnoreHour, QString(), QString());
    const QString This = Lang().Translate(QStringLiteral("This Computer"));
    fmComputer->AddPeriodRow(This, This, Own);

    std::vector<TPeerUsageItem> Peers;
    {
        // The lock is held just for the read. The rows are built from the vector after it has been
        // released.
        DBLocker Lock(Database());
        Peers = GetPeerUsage(Database(), From, To);
    }
    for (const TPeerUsageItem &Peer : Peers) {
        TUsageTotals Totals;
        Totals.PeriodFrom = From;
        Totals.PeriodTo = To;
        Totals.DataIn = Peer.DataIn;
        Totals.DataOut = Peer.DataOut;
        // A name of several words wraps under its bar; one word gives its start.
        fmComputer->AddPeriodRow(Peer.Name, Peer.Name.contains(QLatin1Char(' ')) ? Peer.Name : FirstBytes(Peer.Name, 5),
                                 Totals);
    }
}

} // namespace flowtally
