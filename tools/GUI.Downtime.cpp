/*
 * Shows one day in a modal dialog: a chart of the average ping per hour, read from UPTIME, above a
 * list of the interruptions, read from DOWNTIME. The constructor builds the widgets and installs
 * the tree's callbacks before it loads any data, because the tree fetches its rows through those
 * callbacks. Items owns the downtime records and the tree nodes hold plain pointers to them, so
 * the tree has to be emptied before Items goes.
 */
#include "tools/GUI.Downtime.h"

#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "reporting/GUI.UsageChart.h"

#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// A bold caption over a line, dividing the window's parts.
QLabel *Divider(QWidget *Parent, const char *Name, const char *Caption)
{
    auto *label = new QLabel(QString::fromLatin1(Caption), Parent);
    label->setObjectName(QString::fromLatin1(Name));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setFrameShape(QFrame::NoFrame);
    label->setStyleSheet(QStringLiteral("QLabel { border-bottom: 1px solid palette(mid); padding-bottom: 2px; }"));
    return label;
}

// The locale's short time format without seconds (nor their fractions or a
// time zone): hours and minutes in every locale, also where Qt's short
// format has seconds (the C locale).
QString HourFormat(const QLocale &Locale)
{
    // Copies the format field by field and holds back each separator until the next field is known
    // to stay. "h:mm:ss AP" keeps h and :mm, drops ss with its colon, then adds " AP", giving
    // "h:mm AP". A separator left over at the end is not written.
    const QString format = Locale.timeFormat(QLocale::ShortFormat);
    QString out;
    QString separator; // what stands between the last kept field and the next
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format[i];
        // Letters inside quotes are literal text, so they must not be taken for fields. The quotes
        // are copied too, as the result is again a format string. Without a closing quote the rest
        // of the string is copied and the loop ends.
        if (c == QLatin1Char('\'')) {
            // Quoted text stays as it is ('' inside is a quote).
            qsizetype j = i + 1;
            while (j < format.size()) {
                if (format[j] == QLatin1Char('\'')) {
                    if (j + 1 < format.size() && format[j + 1] == QLatin1Char('\'')) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out += separator + format.mid(i, j - i + 1);
            separator.clear();
            i = j + 1;
            continue;
        }
        if (!c.isLetter()) {
            separator += c;
            ++i;
            continue;
        }
        // A run of the same letter is one field, such as HH or mm.
        qsizetype j = i;
        while (j < format.size() && format[j] == c)
            ++j;
        // Seconds, their fractions and the time zone go, each with the
        // separator before it.
        const bool dropped = c == QLatin1Char('s') || c == QLatin1Char('z') || c == QLatin1Char('t');
        // The first field kept gets no separator, so a format that begins with a dropped field
        // does not start with a stray one.
        if (!dropped)
            out += (out.isEmpty() ? QString() : separator) + format.mid(i, j - i);
        separator.clear();
        i = j;
    }
    return out.trimmed();
}

} // namespace

std::unique_ptr<TfmDowntime> TfmDowntime::CreateForDay(QWidget *Owner, DayTime Day)
{
    return std::unique_ptr<TfmDowntime>(new TfmDowntime(Owner, Day));
}

// Blocks until the dialog is closed. The unique_ptr then deletes the form at once instead of
// leaving it to its parent.
void TfmDowntime::ShowForDay(QWidget *Owner, DayTime Day)
{
    std::unique_ptr<TfmDowntime> form = CreateForDay(Owner, Day);
    form->exec();
}

// The parameter hides the member of the same name: the member holds the date without its time, and
// the callbacks below have to write this->Day to reach it.
TfmDowntime::TfmDowntime(QWidget *Owner, DayTime Day) : QDialog(Owner), Day(Day.dateOnly())
{
    setObjectName(QStringLiteral("fmDowntime"));
    setWindowTitle(QStringLiteral("Downtime"));
    const int dpi = logicalDpiX();
    const int border = ScaleToDpi(15, dpi);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(border, border, border, border);
    layout->setSpacing(0);
    resize(ScaleToDpi(650, dpi) + 2 * border, ScaleToDpi(480, dpi) + 2 * border);

    dbTitle = Divider(this, "dbTitle", "Average ping");
    layout->addWidget(dbTitle);
    layout->addSpacing(ScaleToDpi(10, dpi));
    CreateChart();
    layout->addWidget(Chart);
    layout->addSpacing(ScaleToDpi(10, dpi));
    dbBottom = Divider(this, "dbBottom", "Downtime");
    layout->addWidget(dbBottom);
    layout->addSpacing(ScaleToDpi(10, dpi));

    stDowntime = new gui::TBranchlyStringTree(this);
    stDowntime->setObjectName(QStringLiteral("stDowntime"));
    layout->addWidget(stDowntime, 1);
    stDowntime->SetOptions(gui::TBranchlyStringTree::loHeaderSort | gui::TBranchlyStringTree::loCopy |
                           gui::TBranchlyStringTree::loSave | gui::TBranchlyStringTree::loMultiSelect |
                           gui::TBranchlyStringTree::loHeader);
    TBTHeader &header = stDowntime->GetHeader();
    header.Columns().Add(ScaleToDpi(200, dpi)).SetText(QStringLiteral("Time"));
    header.Columns().Add(ScaleToDpi(120, dpi)).SetText(QStringLiteral("Duration"));
    // Ties a node to its record by position. The node gets a plain pointer, which stays valid
    // while Items grows because each record is allocated on its own.
    stDowntime->OnInitNode = [this](TBaseBranchlyTree *, PBranchlyNode, PBranchlyNode Node,
                                    TBranchlyNodeInitStates &) {
        if (Node->Index < Items.size())
            stDowntime->SetNodeObject(Node, Items[Node->Index].get());
    };
    stDowntime->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType Type,
                                   QString &Text) {
        const auto *item = stDowntime->NodeObject<TDowntimeItem>(Node);
        if (!item)
            return;
        // Display and copying use the locale's formats, while export writes plain values: a full
        // date and time, and the duration as a bare number. Other text types get an empty string.
        const bool shown = Type == ttNormal || Type == ttCopy;
        if (!shown && Type != ttExport) {
            Text.clear();
            return;
        }
        // The exported date comes from the form's day and only the time of day from the record.
        if (Column == 0)
            Text = shown ? QLocale().toString(item->Started.time(), QLocale::ShortFormat)
                         : DayTime(this->Day.datePart() + item->Started.timePart())
                               .format(QStringLiteral("yyyy-mm-dd hh:nn:ss"));
        else if (Column == 1)
            Text = shown ? Formatter().FormatDuration(item->Duration) : QString::number(item->Duration);
        else
            Text.clear();
    };

    LoadPing();
    LoadDowntime();
    // move() sets the top left corner, so the dialog's own centre is subtracted to put it over the
    // middle of the owner's window.
    if (Owner)
        move(Owner->window()->geometry().center() - rect().center());
}

TfmDowntime::~TfmDowntime()
{
    // The tree is a child widget, which the base class deletes after the members, Items included,
    // are gone. Clearing it here keeps its nodes from outliving the records they point to.
    stDowntime->Clear();
}

void TfmDowntime::CreateChart()
{
    Chart = new TUsageChart(this);
    Chart->setObjectName(QStringLiteral("Chart"));
    Chart->setFixedHeight(ScaleToDpi(480, logicalDpiX()) / 2);
    Chart->SetMode(TUsageChart::cmReceived);
    Chart->RawValues = true;
    Chart->OnGetValueLabel = [](TUsageChart *, uint64_t Value, QString &Text) {
        Text = QString::number(Value) + QLatin1Char(' ') + Lang().Translate(QStringLiteral("ms"));
    };
}

void TfmDowntime::LoadPing()
{
    TFlowtallyDB &db = Database();
    // Declared before the query scope, so on leaving the function the lock is released after the
    // query scope has ended.
    DBLocker lock(db);
    db.Prepare(QStringLiteral("SELECT * FROM UPTIME WHERE DAY = :DAY ORDER BY HOUR"));
    TQueryScope query(db);
    db.BindDateByName(QStringLiteral("DAY"), Day);
    // Each row adds one point in hour order; an hour without a row gets no point.
    while (db.Next()) {
        const qint64 total = db.GetInt64ByName(QStringLiteral("PING_TOTAL"));
        // Whole milliseconds, rounded down: a total of 250 over 4 pings gives 62.
        const qint64 count = db.GetInt64ByName(QStringLiteral("PING_COUNT"));
        // An hour without a counted ping has no average (nothing to divide by).
        const qint64 average = count > 0 ? total / count : 0;
        const int hour = db.GetIntByName(QStringLiteral("HOUR"));
        // Hours and minutes only, whatever the locale's short time holds.
        const QLocale locale;
        const QString caption = locale.toString(QTime(hour, 0), HourFormat(locale));
        // The lower limit of 0 matters because a negative average would turn into a huge number as
        // uint64_t.
        Chart->AddPoint(uint64_t(std::max<qint64>(0, int32_t(average))), 0, caption);
    }
    query.Close();
    Chart->update();
}

// Appends to Items without emptying it, so a second call on the same form would list the day's
// interruptions twice.
void TfmDowntime::LoadDowntime()
{
    {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        db.Prepare(QStringLiteral("SELECT * FROM DOWNTIME WHERE DAY = :DAY ORDER BY STARTED"));
        TQueryScope query(db);
        db.BindDateByName(QStringLiteral("DAY"), Day);
        while (db.Next()) {
            auto item = std::make_unique<TDowntimeItem>();
            item->Started = db.GetTimeByName(QStringLiteral("STARTED"));
            item->Duration = db.GetIntByName(QStringLiteral("DURATION"));
            Items.push_back(std::move(item));
        }
        query.Close();
    }
    // Set once Items is complete, since OnInitNode looks records up by node index. The block above
    // has ended by then, so the database lock is not held while the tree updates.
    stDowntime->SetRootNodeCount(uint32_t(Items.size()));
}

} // namespace flowtally
