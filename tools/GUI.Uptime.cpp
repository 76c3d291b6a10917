/*
 * Lists the recorded days of connection monitoring with downtime, pings and a star rating, below a
 * box showing the live state. RefreshDays builds the rows from the UPTIME and DOWNTIME tables on
 * opening, on a notification from the monitor and after clearing. Items owns the rows, and tree
 * nodes pick up their pointers by index when they are initialised, so the node count and Items
 * have to change together. A one-second timer repaints the status box, which reads the monitor
 * directly, and the exports read the tables and not the list.
 */
#include "tools/GUI.Uptime.h"

#include "display/GUI.Colors.h"
#include "display/GUI.PaintBox.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.SVGRenderer.h"
#include "tools/GUI.Downtime.h"
#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "display/Reporting.File.h"

#include <QAction>
#include <QCheckBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace flowtally {

// A replaceable hook for opening a day's details. If it is empty, UpdateActions disables the
// Details action and OpenDetails does nothing.
std::function<void(QWidget *Owner, DayTime Day)> TfmUptime::OpenDowntimeWindow = &TfmDowntime::ShowForDay;

namespace {

// Translated on each call and not kept, so a change of language shows the next time a cell or the
// status is drawn.
QString Ms() { return Lang().Translate(QStringLiteral("ms")); }

// The order gives the column indexes used in the handlers below; the widths are design values that
// are scaled to the screen's dpi.
const struct
{
    const char *Title;
    int Width;
} kColumns[] = {{"Date", 200}, {"Downtime", 120}, {"Best ping", 120}, {"Average ping", 120}, {"Rating", 120}};

} // namespace

TfmUptime::TfmUptime(QWidget *Owner)
    : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("fmUptime"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Captions are English here; the main window translates a form when it is first shown.
    setWindowTitle(QStringLiteral("Connection Monitor"));
    const int dpi = logicalDpiX();
    const int border = ScaleToDpi(15, dpi);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(border, border, border, border);
    layout->setSpacing(0);

    auto action = [this](const char *Name, const char *Caption) {
        auto *a = new QAction(QString::fromLatin1(Caption), this);
        a->setObjectName(QString::fromLatin1(Name));
        return a;
    };
    acDetails = action("acDetails", "Details");
    acClearLog = action("acClearLog", "Clear Log");
    acExportPingData = action("acExportPingData", "Export Ping Data");
    acExportDowntimeData = action("acExportDowntimeData", "Export Downtime Data");
    // The focused node is looked up when the action fires and may be null, which OpenDetails
    // accepts.
    connect(acDetails, &QAction::triggered, this,
            [this] { RunGuarded([this] { OpenDetails(stUptime->GetFocusedNode()); }); });
    connect(acClearLog, &QAction::triggered, this, [this] { RunGuarded([this] { acClearLogExecute(); }); });
    connect(acExportPingData, &QAction::triggered, this,
            [this] { RunGuarded([this] { ExportWithPrompt(TExportKind::PingData); }); });
    connect(acExportDowntimeData, &QAction::triggered, this,
            [this] { RunGuarded([this] { ExportWithPrompt(TExportKind::DowntimeData); }); });

    pnTop = new QWidget(this);
    pnTop->setObjectName(QStringLiteral("pnTop"));
    auto *topLayout = new QHBoxLayout(pnTop);
    topLayout->setContentsMargins(0, 0, 0, 0);
    cbEnableUptime = new QCheckBox(QStringLiteral("Internet connection monitoring"), pnTop);
    cbEnableUptime->setObjectName(QStringLiteral("cbEnableUptime"));
    topLayout->addWidget(cbEnableUptime);
    topLayout->addStretch(1);
    layout->addWidget(pnTop);
    layout->addSpacing(ScaleToDpi(10, dpi));

    // The status is rendered at device resolution and drawn into the logical rectangle, so text
    // and picture stay sharp on scaled screens.
    pbStatus = new TPaintBox(this, [this](QPainter &P) {
        const double scale = pbStatus->devicePixelRatioF();
        P.drawImage(pbStatus->rect(), RenderStatus(pbStatus->size(), scale));
    });
    pbStatus->setObjectName(QStringLiteral("pbStatus"));
    pbStatus->setFixedHeight(ScaleToDpi(66, dpi));
    layout->addWidget(pbStatus);
    layout->addSpacing(ScaleToDpi(15, dpi));

    stUptime = new gui::TBranchlyStringTree(this);
    stUptime->setObjectName(QStringLiteral("stUptime"));
    layout->addWidget(stUptime, 1);

    pmUptime = new QMenu(this);
    pmUptime->setObjectName(QStringLiteral("pmUptime"));
    // The menu item members are the actions themselves, so enabling or disabling an action changes
    // its menu entry as well.
    pmiDetails = acDetails;
    pmiClearLog = acClearLog;
    pmUptime->addAction(acDetails);
    pmUptime->addAction(acClearLog);
    pmiSeparatorExport = pmUptime->addSeparator();
    pmiSeparatorExport->setObjectName(QStringLiteral("pmiSeparatorExport"));
    pmUptime->addAction(acExportPingData);
    pmUptime->addAction(acExportDowntimeData);
    pmiExportPingData = acExportPingData;
    mmiExportDowntimeData = acExportDowntimeData;
    connect(pmUptime, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    stUptime->SetPopupMenu(pmUptime);

    tmTimer = new QTimer(this);
    tmTimer->setObjectName(QStringLiteral("tmTimer"));
    tmTimer->setInterval(1000);
    // The repaint each second keeps the running duration in the box counting; the actions are
    // refreshed too, since the focused row can change in between.
    connect(tmTimer, &QTimer::timeout, this, [this] {
        pbStatus->update();
        UpdateActions();
    });

    AskClear = [](const QString &Question) { return AskOkCancel(Question); };
    AskExportFile = [](QString &FileName) { return SelectReportFile(FileName); };

    // FormCreate, in the window's order.
    Uptime().Listeners.Add(this, [this](TUptimeMonitor *) { RunGuarded([this] { RefreshDays(); }); });
    stUptime->SetOptions(gui::TBranchlyStringTree::loHeaderSort | gui::TBranchlyStringTree::loCopy |
                         gui::TBranchlyStringTree::loSave | gui::TBranchlyStringTree::loMultiSelect |
                         gui::TBranchlyStringTree::loHeader);
    TBTHeader &header = stUptime->GetHeader();
    for (const auto &c : kColumns)
        header.Columns().Add(ScaleToDpi(c.Width, dpi)).SetText(QString::fromLatin1(c.Title));

    // Nodes are bound to their rows here, by index. RefreshDays depends on this: after it has
    // replaced Items it sets the node count, and the new nodes find their rows through this
    // handler.
    stUptime->OnInitNode = [this](TBaseBranchlyTree *, PBranchlyNode, PBranchlyNode Node, TBranchlyNodeInitStates &) {
        if (Node->Index < Items.size())
            stUptime->SetNodeObject(Node, Items[Node->Index].get());
    };
    stUptime->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType Type,
                                 QString &Text) {
        const TUptimeItem *item = Item(Node);
        Text.clear();
        if (!item)
            return;
        const bool exported = Type == ttExport;
        switch (Column) {
        case 0:
            Text = exported ? (item->Day.value() == 0 ? QString() : item->Day.format(QStringLiteral("yyyy-mm-dd")))
                            : Formatter().FormatDay(item->Day, Type == ttNormal);
            break;
        // A day without downtime is left blank on screen and in a copy, but exported as 0, so the
        // field is not mistaken for missing data.
        case 1:
            if (exported)
                Text = QString::number(item->Downtime);
            else if (item->Downtime > 0)
                Text = Formatter().FormatDuration(item->Downtime);
            break;
        case 2:
            Text = exported ? QString::number(item->BestPing)
                            : QString::number(item->BestPing) + QLatin1Char(' ') + Ms();
            break;
        case 3:
            // Without an average the cell stays empty in the export too, which keeps "no value"
            // apart from an average of 0.
            if (item->HasMean)
                Text = exported ? QString::number(item->MeanPing)
                                : QString::number(item->MeanPing) + QLatin1Char(' ') + Ms();
            break;
        case 4:
            if (!item->HasMean)
                break;
            if (exported)
                Text = QString::number(GetRating(item->MeanPing, item->Downtime));
            else if (Type == ttCopy)
                Text = QString(GetRating(item->MeanPing, item->Downtime), QChar(0x2605));
            break;
        default: break;
        }
    };
    stUptime->OnCompareNodes = [this](TBaseBranchlyTree *, PBranchlyNode A, PBranchlyNode B, TColumnIndex Column,
                                      int &Result) {
        const TUptimeItem *a = Item(A), *b = Item(B);
        if (!a || !b)
            return;
        // A day without an average ranks as 0, below the lowest real rating of 1, so such days
        // stay together when sorted.
        auto rating = [](const TUptimeItem *I) { return I->HasMean ? GetRating(I->MeanPing, I->Downtime) : 0; };
        switch (Column) {
        case 0: Result = gui::CompareOrder(a->Day.dayNumber(), b->Day.dayNumber()); break;
        case 1: Result = gui::CompareOrder(a->Downtime, b->Downtime); break;
        case 2: Result = gui::CompareOrder(a->BestPing, b->BestPing); break;
        case 3: Result = gui::CompareOrder(a->HasMean ? a->MeanPing : -1, b->HasMean ? b->MeanPing : -1); break;
        case 4: Result = gui::CompareOrder(rating(a), rating(b)); break;
        default: break;
        }
    };
    stUptime->OnAfterCellPaint = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node,
                                        TColumnIndex Column, const TBTRect &CellRect) {
        const TUptimeItem *item = Item(Node);
        if (!item || Column != 4 || !item->HasMean)
            return;
        gui::TBranchlyStringTree::PaintStarsCell(Canvas, CellRect.toQRect(), GetRating(item->MeanPing, item->Downtime),
                                                 logicalDpiX());
    };
    // A double click on empty space carries no node and is ignored.
    stUptime->OnNodeDblClick = [this](TBaseBranchlyTree *, const THitInfo &Hit) {
        if (Hit.HitNode)
            RunGuarded([this, node = Hit.HitNode] { OpenDetails(node); });
    };

    // The box is set from the monitor's actual state. The handler hangs on clicked, which Qt does
    // not emit for setChecked, so filling the box does not write the settings.
    cbEnableUptime->setChecked(Uptime().Active());
    connect(cbEnableUptime, &QCheckBox::clicked, this, [this] { RunGuarded([this] { cbEnableUptimeClick(); }); });
    // Comes after the handlers are in place, since the nodes it creates get their rows from
    // OnInitNode.
    RefreshDays();

    // Wide enough for the columns, as far as the screen allows.
    resize(gui::WidthForColumns(stUptime, DesignedWidths(), ScaleToDpi(750, dpi) + 2 * border, border),
           ScaleToDpi(500, dpi) + 2 * border);
    // Once laid out, the columns take the list's width as designed.
    gui::FitColumnsWhenShown(this, stUptime, [this] { return DesignedWidths(); });
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    UpdateActions();
    tmTimer->start();
}

// The last column is widened if the painted stars need more room than its designed width.
std::vector<int> TfmUptime::DesignedWidths() const
{
    std::vector<int> widths;
    for (const auto &c : kColumns)
        widths.push_back(ScaleToDpi(c.Width, logicalDpiX()));
    widths.back() = std::max(widths.back(), gui::RatingColumnWidth(stUptime));
    return widths;
}

// The listener goes first so that no refresh can reach a window being torn down. The tree is then
// cleared while Items still exists, because the child widget itself is deleted after the members.
TfmUptime::~TfmUptime()
{
    Uptime().Listeners.Remove(this);
    stUptime->Clear();
}

// Accepts null, so callers can pass the focused node unchecked, and yields null for it.
TUptimeItem *TfmUptime::Item(PBranchlyNode Node)
{
    return Node ? stUptime->NodeObject<TUptimeItem>(Node) : nullptr;
}

// The lower of two scores counts. The downtime is in seconds, with limits at half a minute, 2, 5
// and 10 minutes: an average ping of 42 scores 4 and a downtime of 130 scores 3, so the day gets 3
// stars. Negative input scores 1.
int TfmUptime::GetRating(int32_t MeanPing, int32_t Downtime)
{
    const int ping = MeanPing < 0     ? 1
                     : MeanPing <= 19  ? 5
                     : MeanPing <= 49  ? 4
                     : MeanPing <= 99  ? 3
                     : MeanPing <= 150 ? 2
                                       : 1;
    const int down = Downtime < 0     ? 1
                     : Downtime <= 29  ? 5
                     : Downtime <= 119 ? 4
                     : Downtime <= 299 ? 3
                     : Downtime <= 599 ? 2
                                       : 1;
    return std::min(ping, down);
}

// The rows come from UPTIME, newest day first, with the day's downtime summed up from DOWNTIME; a
// day that exists in DOWNTIME alone does not appear.
void TfmUptime::RefreshDays()
{
    // The days are read into a separate list, so the rows on screen stay intact if the query fails
    // halfway.
    std::vector<std::unique_ptr<TUptimeItem>> days;
    {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        // An hour without cycles divides by zero, which SQLite answers with
        // NULL; AVG skips it, and a day of such hours has no average at all.
        db.Prepare(QStringLiteral(
            "SELECT DAY, MIN(BEST_PING) AS BEST_PING, AVG(PING_TOTAL / PING_COUNT) AS MEAN_PING, "
            "(SELECT SUM(DURATION) FROM DOWNTIME D WHERE D.DAY = U.DAY) AS DOWNTIME "
            "FROM UPTIME U GROUP BY DAY ORDER BY DAY DESC"));
        TQueryScope query(db);
        while (db.Next()) {
            auto item = std::make_unique<TUptimeItem>();
            item->Day = db.GetDateByName(QStringLiteral("DAY"));
            item->BestPing = db.GetIntByName(QStringLiteral("BEST_PING"));
            item->HasMean = !db.IsNullByName(QStringLiteral("MEAN_PING"));
            // The fraction is cut off and not rounded, so an average of 49.9 becomes 49 and still
            // earns 4 stars.
            item->MeanPing = item->HasMean ? int32_t(std::trunc(db.GetDoubleByName(QStringLiteral("MEAN_PING")))) : 0;
            // The sum over no rows is NULL in SQL; here that means a day without an outage.
            item->Downtime = db.IsNullByName(QStringLiteral("DOWNTIME")) ? 0 : db.GetIntByName(QStringLiteral("DOWNTIME"));
            days.push_back(std::move(item));
        }
        query.Close();
    }
    // With an unchanged number of days the values are copied into the existing objects. The nodes
    // and their pointers stay valid, so a repaint is enough and the tree is not rebuilt at each
    // notification.
    if (days.size() == Items.size()) {
        for (size_t i = 0; i < days.size(); ++i)
            *Items[i] = *days[i];
        stUptime->Invalidate();
    } else {
        // The order is essential: dropping the nodes first removes their pointers to the old rows,
        // then Items is replaced, and then the new count lets nodes bind to the new rows.
        stUptime->SetRootNodeCount(0);
        Items = std::move(days);
        stUptime->SetRootNodeCount(uint32_t(Items.size()));
    }
    UpdateActions();
}

void TfmUptime::UpdateActions()
{
    const bool haveRecords = stUptime->GetRootNodeCount() > 0;
    acClearLog->setEnabled(haveRecords);
    acExportPingData->setEnabled(haveRecords);
    acExportDowntimeData->setEnabled(haveRecords);
    acDetails->setEnabled(stUptime->GetFocusedNode() != nullptr && bool(OpenDowntimeWindow));
}

void TfmUptime::OpenDetails(PBranchlyNode Node)
{
    const TUptimeItem *item = Item(Node);
    if (!item || !OpenDowntimeWindow)
        return;
    OpenDowntimeWindow(this, item->Day);
}

// Applies the choice to the running monitor as well as to the saved settings, then repaints the
// box at once instead of waiting for the next timer tick.
void TfmUptime::cbEnableUptimeClick()
{
    TSettings &settings = Settings();
    settings.EnableUptime = cbEnableUptime->isChecked();
    Uptime().SetActive(settings.EnableUptime);
    settings.Save();
    pbStatus->update();
}

void TfmUptime::acClearLogExecute()
{
    if (!AskClear(Lang().Translate(QStringLiteral("Clear the connection uptime log?"))))
        return;
    {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("DELETE FROM UPTIME"));
        db.ExecSQL(QStringLiteral("DELETE FROM DOWNTIME"));
    }
    RefreshDays();
}

void TfmUptime::ExportWithPrompt(TExportKind Kind)
{
    QString fileName;
    // The question fills in the name through the reference; on a refusal nothing is written.
    if (!AskExportFile(fileName))
        return;
    ExportStatusData(Kind, fileName);
}

// Exports the stored records in order of time, one per table row and not summed up by day. The
// content is written by a callback that SaveReportFile receives together with the file name.
void TfmUptime::ExportStatusData(TExportKind Kind, const QString &FileName)
{
    const QString caption = windowTitle();
    const auto Write = [&](TReportWriter &Writer) {
        Writer.BeginTable(QStringLiteral("export"), caption);
        {
            TFlowtallyDB &db = Database();
            // The lock is held while the rows are written, since the exporter steps through the
            // open query as it goes.
            DBLocker lock(db);
            if (Kind == TExportKind::PingData) {
                db.Prepare(QStringLiteral("SELECT * FROM UPTIME ORDER BY DAY, HOUR"));
                TQueryScope query(db);
                TUptimeDataExport(db).Export(Writer);
                query.Close();
            } else {
                db.Prepare(QStringLiteral("SELECT * FROM DOWNTIME ORDER BY DAY, STARTED"));
                TQueryScope query(db);
                TDowntimeDataExport(db).Export(Writer);
                query.Close();
            }
        }
        Writer.EndTable();
    };
    SaveReportFile(FileName, caption, Write);
}

// An empty Upper tells RenderStatus to draw no text at all. Online, the lines read like "Online:
// Ping 23ms" and "Uptime: " with the duration.
void TfmUptime::StatusTexts(QString &Upper, QString &Lower) const
{
    Upper.clear();
    Lower.clear();
    const TLanguageEx &lang = Lang();
    // Off, the box shows only its frame.
    if (!Uptime().Active())
        return;
    const TUptimeMonitor *monitor = Uptime().Monitor();
    if (!monitor)
        return;
    // The state is read once, so the two lines agree with each other even if the monitor changes
    // it in the meantime.
    const uint8_t state = monitor->State.load();
    // Until the first ping pass has answered, the box shows no text.
    if (state != usUp && state != usDown)
        return;
    if (state == usUp)
        Upper = QStringLiteral("%1: %2 %3%4")
                    .arg(lang.Translate(QStringLiteral("Online")), lang.Translate(QStringLiteral("Ping")))
                    .arg(uint32_t(monitor->LastBest.load()))
                    .arg(Ms());
    else
        Upper = lang.Translate(QStringLiteral("Offline"));
    const QDateTime changed = monitor->StateChanged.load().toDateTime();
    // A clock set back could put the last change in the future, which counts as 0 seconds. The
    // upper cap keeps the value within the 32 bits that it is narrowed to.
    const qint64 seconds = std::max<qint64>(0, changed.secsTo(QDateTime::currentDateTime()));
    Lower = QStringLiteral("%1: %2").arg(lang.Translate(state == usUp ? QStringLiteral("Uptime") : QStringLiteral("Downtime")),
                                         Formatter().FormatDuration(int32_t(std::min<qint64>(seconds, INT32_MAX))));
}

// Before the first answer the picture is already "ONLINE" while StatusTexts still returns nothing,
// so the box then shows a picture without text. Grey is set to false in all cases.
void TfmUptime::StatusPicture(QString &Name, bool &Grey) const
{
    // Off, no picture; on, "online" until the monitor finds the connection
    // down.
    const TUptimeMonitor *monitor = Uptime().Active() ? Uptime().Monitor() : nullptr;
    Grey = false;
    if (!monitor) {
        Name.clear();
        return;
    }
    Name = monitor->State.load() == usDown ? QStringLiteral("OFFLINE") : QStringLiteral("ONLINE");
}

// Works in device pixels, so the margin and the font are scaled here. The frame is drawn first and
// stands alone while monitoring is off.
QImage TfmUptime::RenderStatus(QSize Size, double Scale) const
{
    const QSize pixels(int(std::lround(Size.width() * Scale)), int(std::lround(Size.height() * Scale)));
    // At least one pixel each way, because QPainter cannot paint on an empty image.
    QImage image(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = this->font();
    // Qt returns -1 for the point size of a font set in pixels, so the size that is in use gets
    // scaled.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * Scale);
    else
        font.setPixelSize(int(std::lround(font.pixelSize() * Scale)));
    p.setFont(font);
    const int m = int(std::lround(10 * Scale));
    const TSettings &settings = Settings();
    const QColor text = ColorToQColor(settings.TextColor);
    p.setPen(QPen(text, 1));
    p.setBrush(ColorToQColor(settings.BackColor));
    p.drawRoundedRect(QRectF(image.rect()).adjusted(0.5, 0.5, -0.5, -0.5), m, m);

    QString picture;
    bool grey = false;
    StatusPicture(picture, grey);
    if (picture.isEmpty())
        return image;
    // The picture's box is as wide as the image is high, less its margins in height: at 66 pixels
    // and a margin of 10 it measures 66 by 46, and the text begins at 10 + 66 = 76.
    const int side = std::min(image.width(), image.height());
    SVGRenderer().DrawSvgResource(p, picture, QRect(m, m, side, side - 2 * m), 1.0, grey, THorzAlign::Left,
                                  TVertAlign::Center);
    // The text starts right of the picture's box.
    QRect r = image.rect().adjusted(m, m, -m, -m);
    r.setLeft(r.left() + side);
    QString upper, lower;
    StatusTexts(upper, lower);
    if (upper.isEmpty())
        return image;
    p.setPen(text);
    if (lower.isEmpty()) {
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, upper);
        return image;
    }
    // The lower half takes the remainder, so an odd height leaves no gap between the lines.
    const QRect top(r.left(), r.top(), r.width(), r.height() / 2);
    const QRect bottom(r.left(), r.top() + r.height() / 2, r.width(), r.height() - r.height() / 2);
    p.drawText(top, Qt::AlignLeft | Qt::AlignVCenter, upper);
    p.drawText(bottom, Qt::AlignLeft | Qt::AlignVCenter, lower);
    return image;
}

} // namespace flowtally
