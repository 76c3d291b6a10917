/*
 * Shows stored speed test results in a sortable list and drives the process-wide test from a
 * toolbar. The constructor builds the window and adds listeners to the shared test; its events
 * then set the button and the connection box and reload the history, while a timer repaints the
 * gauge and refreshes the actions. Items owns the results read from the SPEEDTEST table and the
 * tree nodes hold plain pointers to them, so the tree has to be emptied before Items. Cell texts,
 * bars, sorting and stars take their speeds through SelectedDownload and SelectedUpload, which
 * follow the average/maximum switch.
 */
#include "tools/GUI.SpeedTest.h"

#include "display/GUI.Colors.h"
#include "display/GUI.PaintBox.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.SVGRenderer.h"
#include "display/Graphics.StateSwitch.h"
#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/General.Failure.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "tools/GUI.SchedSpeedTest.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace flowtally {

namespace {

// The list's columns: captions and widths at 96 dpi.
const struct
{
    const char *Title;
    // The position in this array is the column index that the tree handlers switch on, so
    // reordering entries means renumbering those cases and the position swap for the upload-first
    // order.
    int Width;
} kColumns[] = {{"Time", 150}, {"Ping", 80}, {"Download", 140}, {"Upload", 140}, {"Rating", 120}};

} // namespace

// ---------------------------------------------------------------------------
// TConnInfo

TConnInfo::TConnInfo(QWidget *Parent)
    : QWidget(Parent)
{
    setObjectName(QStringLiteral("ConnInfo"));
}

void TConnInfo::SetLine1(const QString &Value)
{
    m_line1 = Value;
    m_error = false;
    update();
}

// After SetError the first line still holds the error text, so a caller that ends an error has to
// set both lines; setting this one alone would show the old message as an ordinary address line.
void TConnInfo::SetLine2(const QString &Value)
{
    m_line2 = Value;
    m_error = false;
    update();
}

void TConnInfo::SetError(const QString &Text)
{
    m_line1 = Text;
    m_line2.clear();
    m_error = true;
    update();
}

// Draws the frame, then each non-empty line behind its picture. In the error state the second line
// is empty, so the loop paints one entry and may give it the whole box.
void TConnInfo::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect();
    // An error: a red frame over a faint red ground, red text, the error
    // picture; readable in the light and the dark scheme.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QColor errorColor = dark ? QColor(0xFF, 0x7B, 0x72) : QColor(0xC6, 0x28, 0x28);
    // The ground is the frame colour made nearly transparent, so the widget's own background shows
    // through; the dark scheme takes a slightly stronger tint (40 against 24 of 255).
    QColor errorGround = errorColor;
    errorGround.setAlpha(dark ? 40 : 24);
    p.setPen(m_error ? errorColor : palette().color(QPalette::Mid));
    p.setBrush(m_error ? QBrush(errorGround) : QBrush(Qt::NoBrush));
    // The half-pixel inset puts the centre of the one-pixel frame on pixel centres, so the
    // antialiased line stays sharp and is not cut off at the widget's edge.
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    const QRect inner = r.adjusted(0, 2, 0, -2);
    // The lower half takes the remainder, so an odd height loses no pixel row: 61 splits into 30
    // and 31.
    const QRect halves[2] = {QRect(inner.left(), inner.top(), inner.width(), inner.height() / 2),
                             QRect(inner.left(), inner.top() + inner.height() / 2, inner.width(),
                                   inner.height() - inner.height() / 2)};
    const int g = ScaleToDpi(5, logicalDpiX());
    const QString *lines[2] = {&m_line1, &m_line2};
    p.setPen(m_error ? errorColor : palette().color(QPalette::WindowText));
    const QIcon errorIcon = m_error ? style()->standardIcon(QStyle::SP_MessageBoxCritical) : QIcon();
    for (int i = 0; i < 2; ++i) {
        if (lines[i]->isEmpty())
            continue;
        int x = r.left() + g;
        const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
        // The picture is centred on its own half, or on the whole box for an error, to line up
        // with the text drawn beside it.
        const QRect icon(x, (m_error ? inner : halves[i]).center().y() - size / 2, size, size);
        if (m_error && i == 0)
            errorIcon.paint(&p, icon);
        else if (size_t(i) < Images.size())
            Images[size_t(i)].paint(&p, icon);
        // The text is moved on even when Images has no entry for the line, so both texts start at
        // the same x. With a gap of 5 and a 16 pixel icon that is 5 + 8 + 16 = 29 pixels from the
        // left, as 7.5 rounds to 8.
        x += int(std::lround(1.5 * g)) + size;
        if (m_error) {
            // An error message may be long: it takes the whole box, wrapped.
            p.drawText(QRect(x, inner.top(), r.right() - x - g, inner.height()),
                       Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, *lines[i]);
            continue;
        }
        p.drawText(QRect(x, halves[i].top(), r.right() - x, halves[i].height()), Qt::AlignLeft | Qt::AlignVCenter,
                   *lines[i]);
    }
}

// ---------------------------------------------------------------------------
// TfmSpeedTest

TfmSpeedTest::TfmSpeedTest(QWidget *Owner)
    : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("fmSpeedTest"));
    // Closing deletes the window, so a pointer to it must not be kept past that point without a
    // guard such as QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // Captions are English here; the main window translates a form when it is first shown.
    setWindowTitle(QStringLiteral("Speed Test"));
    const int dpi = logicalDpiX();
    auto *layout = new QVBoxLayout(this);
    const int border = ScaleToDpi(15, dpi);
    layout->setContentsMargins(border, border, border, border);

    QStyle *s = style();
    m_toolbarImages[0] = s->standardIcon(QStyle::SP_MediaStop);
    m_toolbarImages[1] = s->standardIcon(QStyle::SP_MediaPlay);
    m_toolbarImages[2] = s->standardIcon(QStyle::SP_DialogSaveButton);
    m_toolbarImages[3] = s->standardIcon(QStyle::SP_FileDialogDetailedView);
    m_toolbarImages[4] = s->standardIcon(QStyle::SP_BrowserReload);

    // Image is an index into m_toolbarImages, and -1 leaves the action without an icon. An empty
    // Hint sets no tooltip, and Qt then derives one from the caption.
    auto action = [this](const char *Name, const char *Caption, const char *Hint, int Image) {
        auto *a = new QAction(QString::fromLatin1(Caption), this);
        a->setObjectName(QString::fromLatin1(Name));
        if (*Hint)
            a->setToolTip(QString::fromLatin1(Hint));
        if (Image >= 0)
            a->setIcon(m_toolbarImages[Image]);
        return a;
    };
    acStart = action("acStart", "Start", "Start", 1);
    acSave = action("acSave", "Save", "Save to file", 2);
    acSchedule = action("acSchedule", "Schedule", "Run speed tests automatically", 3);
    acClear = action("acClear", "Clear Log", "", -1);
    acRefresh = action("acRefresh", "Refresh", "Refresh server and IP address", 4);
    connect(acStart, &QAction::triggered, this, [this] { RunGuarded([this] { acStartExecute(); }); });
    connect(acSchedule, &QAction::triggered, this, [this] { RunGuarded([this] { acScheduleExecute(); }); });
    connect(acClear, &QAction::triggered, this, [this] { RunGuarded([this] { acClearExecute(); }); });
    connect(acRefresh, &QAction::triggered, this, [this] { RunGuarded([this] { acRefreshExecute(); }); });

    ConnInfo = new TConnInfo(this);
    // The order has to match the lines in TConnInfo: the first icon stands before the address, the
    // second before the server.
    ConnInfo->Images = {s->standardIcon(QStyle::SP_ComputerIcon), s->standardIcon(QStyle::SP_DriveNetIcon)};
    ConnInfo->setFixedHeight(ScaleToDpi(4 * 16, dpi));
    layout->addWidget(ConnInfo);

    lblSpeedMeterInfo = new QLabel(QStringLiteral("This tool lets you measure the speed of your Internet connection."),
                                   this);
    lblSpeedMeterInfo->setObjectName(QStringLiteral("lblSpeedMeterInfo"));
    lblSpeedMeterInfo->setWordWrap(true);
    layout->addWidget(lblSpeedMeterInfo);

    ToolBar = new QToolBar(this);
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ToolBar->setIconSize(QSize(ScaleToDpi(24, dpi), ScaleToDpi(24, dpi)));
    auto button = [this](QAction *A, const char *Name) {
        ToolBar->addAction(A);
        // A toolbar makes a QToolButton for a plain QAction, which is why the cast is used
        // unchecked. A QWidgetAction could bring another widget type, and the pointer would then
        // be null.
        auto *b = qobject_cast<QToolButton *>(ToolBar->widgetForAction(A));
        b->setObjectName(QString::fromLatin1(Name));
        b->setMinimumSize(ScaleToDpi(50, logicalDpiX()), ScaleToDpi(50, logicalDpiX()));
        return b;
    };
    tbStart = button(acStart, "tbStart");
    tbSchedule = button(acSchedule, "tbSchedule");
    tbSave = button(acSave, "tbSave");
    tsRefresh = button(acRefresh, "tsRefresh");
    layout->addWidget(ToolBar);

    // The gauge is rendered at device resolution and drawn into the logical rectangle, so it stays
    // sharp on scaled screens. The lambda reads pbGauge when it paints, by which time the member
    // has been assigned.
    pbGauge = new TPaintBox(this, [this](QPainter &P) {
        const double scale = pbGauge->devicePixelRatioF();
        const QImage image = RenderGauge(pbGauge->size(), scale);
        P.drawImage(pbGauge->rect(), image);
    });
    pbGauge->setObjectName(QStringLiteral("pbGauge"));
    pbGauge->setFixedHeight(ScaleToDpi(40, dpi));
    layout->addWidget(pbGauge);

    pnSpeedType = new QWidget(this);
    pnSpeedType->setObjectName(QStringLiteral("pnSpeedType"));
    pnSpeedType->setFixedHeight(ScaleToDpi(35, dpi));
    auto *switchLayout = new QVBoxLayout(pnSpeedType);
    switchLayout->setContentsMargins(0, 0, 0, 0);
    SpeedTypeSwitch = new TStateSwitch(pnSpeedType);
    SpeedTypeSwitch->setObjectName(QStringLiteral("SpeedTypeSwitch"));
    // The order carries meaning: SelectedDownload and SelectedUpload take index 0 as averages and
    // index 1 as peaks. changeEvent sets the same two captions again in the same order.
    SpeedTypeSwitch->SetItems({Lang().Translate(QStringLiteral("Average Speed")),
                               Lang().Translate(QStringLiteral("Maximum Speed"))});
    SpeedTypeSwitch->SetItemIndex(1);
    // A repaint is enough to switch the figures, because the texts, bars and stars are produced by
    // callbacks that read the switch when a cell is drawn; the stored results already hold both
    // pairs.
    connect(SpeedTypeSwitch, &TStateSwitch::Click, this, [this] { stSpeedTest->viewport()->update(); });
    switchLayout->addWidget(SpeedTypeSwitch);
    layout->addWidget(pnSpeedType);

    stSpeedTest = new gui::TBranchlyStringTree(this);
    stSpeedTest->setObjectName(QStringLiteral("stSpeedTest"));
    pmRecords = new QMenu(this);
    pmRecords->setObjectName(QStringLiteral("pmRecords"));
    pmRecords->addAction(acClear);
    pmiClear = acClear;
    stSpeedTest->SetPopupMenu(pmRecords);
    layout->addWidget(stSpeedTest, 1);

    tmState = new QTimer(this);
    tmState->setObjectName(QStringLiteral("tmState"));
    tmState->setInterval(500);
    // Runs twice a second. The actions are polled here because they depend on the state of the
    // shared test, which can change without any call from this window; AnimationStep moves the
    // dots of the ping stage.
    connect(tmState, &QTimer::timeout, this, [this] {
        pbGauge->update();
        ++AnimationStep;
        UpdateActions();
    });

    // Titled with the window's caption.
    AskClear = [this](const QString &Question) { return AskOkCancelCaptioned(Question, windowTitle()); };
    AskRetry = [](const QString &Question) { return AskYesNo(Question); };

    // FormCreate, in the window's order.
    OpenedAt = DayTime::fromDateTime(QDateTime::currentDateTime());
    AddListeners();
    stSpeedTest->SetOptions(gui::TBranchlyStringTree::loHeaderSort | gui::TBranchlyStringTree::loCopy |
                            gui::TBranchlyStringTree::loMultiSelect | gui::TBranchlyStringTree::loHeader);
    TBTHeader &header = stSpeedTest->GetHeader();
    for (const auto &c : kColumns)
        header.Columns().Add(ScaleToDpi(c.Width, dpi)).SetText(QString::fromLatin1(c.Title));
    connect(acSave, &QAction::triggered, this, [this] { RunGuarded([this] { stSpeedTest->ExportToFile(); }); });

    // The same callback serves three uses: the normal cell text, the copied text and the exported
    // field. Exported values are plain numbers and fixed formats without units, so that other
    // programs can read them.
    stSpeedTest->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType Type,
                                    QString &Text) {
        const TSpeedTestItem *item = Item(Node);
        if (!item)
            return;
        const uint64_t down = SelectedDownload(*item), up = SelectedUpload(*item);
        const TSettings &settings = Settings();
        // Rates are stored in bytes per second. An export writes them unchanged for DisplayUnit 0
        // and times eight for 1, so 1250000 becomes 10000000; for other units the field stays
        // empty.
        auto rate = [&](uint64_t Value) {
            if (Type != ttExport)
                return Formatter().FormatRate(Value);
            if (settings.DisplayUnit == 0)
                return QString::number(Value);
            if (settings.DisplayUnit == 1)
                return QString::number(Value * 8);
            return QString();
        };
        switch (Column) {
        case 0:
            // A zero timestamp counts as unset and is exported as an empty field instead of the
            // date that zero would stand for.
            Text = Type == ttExport ? (item->Timestamp.value() == 0 ? QString()
                                                                 : item->Timestamp.format(QStringLiteral("yyyy-mm-dd hh:nn")))
                                    : Formatter().FormatDayTime(item->Timestamp, Type == ttNormal);
            break;
        case 1:
            // An export writes the stored number as it is, zero and negative ones included;
            // display and copy leave the cell blank unless the ping is positive.
            if (Type == ttExport)
                Text = QString::number(item->Ping);
            else
                Text = item->Ping > 0 ? QString::number(item->Ping) + QLatin1Char(' ') + Lang().Translate(QStringLiteral("ms"))
                                      : QString();
            break;
        case 2: Text = rate(down); break;
        case 3: Text = rate(up); break;
        case 4:
            // The rating is exported as a number and copied as a row of star characters. The
            // normal text stays empty because OnAfterCellPaint draws the stars, and a text would
            // lie beneath them.
            if (Type == ttExport)
                Text = QString::number(SpeedRating(item->Ping, down, up));
            else if (Type == ttCopy)
                Text = QString(SpeedRating(item->Ping, down, up), QChar(0x2605));
            else
                Text.clear();
            break;
        default: break;
        }
    };
    // Compares the stored values and not the formatted texts, so 900 sorts below 1000 whatever
    // unit each is shown in. The speed and rating columns follow the average/maximum switch.
    stSpeedTest->OnCompareNodes = [this](TBaseBranchlyTree *, PBranchlyNode A, PBranchlyNode B, TColumnIndex Column,
                                         int &Result) {
        const TSpeedTestItem *a = Item(A), *b = Item(B);
        if (!a || !b)
            return;
        switch (Column) {
        case 0: Result = gui::CompareOrder(a->Timestamp.value(), b->Timestamp.value()); break;
        case 1: Result = gui::CompareOrder(a->Ping, b->Ping); break;
        case 2: Result = gui::CompareOrder(SelectedDownload(*a), SelectedDownload(*b)); break;
        case 3: Result = gui::CompareOrder(SelectedUpload(*a), SelectedUpload(*b)); break;
        case 4:
            Result = gui::CompareOrder(SpeedRating(a->Ping, SelectedDownload(*a), SelectedUpload(*a)),
                         SpeedRating(b->Ping, SelectedDownload(*b), SelectedUpload(*b)));
            break;
        default: break;
        }
    };
    stSpeedTest->OnPaintText = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node, TColumnIndex,
                                      TBSTTextType) {
        const TSpeedTestItem *item = Item(Node);
        if (item && item->Timestamp.value() > OpenedAt.value()) {
            QFont font = Canvas.font();
            font.setBold(true);
            Canvas.setFont(font);
        }
    };
    // Each bar is measured against the largest value of the same kind and direction in the
    // history, so the divisor has to change with the switch: peaks against an average maximum
    // would overshoot the cell.
    stSpeedTest->OnBeforeCellPaint = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node,
                                            TColumnIndex Column, TBTCellPaintMode Mode, const TBTRect &CellRect,
                                            TBTRect &) {
        const TSpeedTestItem *item = Item(Node);
        if (!item || Mode != cpmPaint)
            return;
        const bool average = SpeedTypeSwitch->ItemIndex() == 0;
        if (Column == 2)
            gui::TBranchlyStringTree::PaintBarCell(Canvas, CellRect.toQRect(), SelectedDownload(*item),
                                                   average ? TopAvgIn : TopMaxIn, Settings().RecvColor);
        else if (Column == 3)
            gui::TBranchlyStringTree::PaintBarCell(Canvas, CellRect.toQRect(), SelectedUpload(*item),
                                                   average ? TopAvgOut : TopMaxOut, Settings().SendColor);
    };
    stSpeedTest->OnAfterCellPaint = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode Node,
                                           TColumnIndex Column, const TBTRect &CellRect) {
        const TSpeedTestItem *item = Item(Node);
        // A result without a positive ping gets no stars, in keeping with its blank ping cell.
        if (!item || Column != 4 || item->Ping <= 0)
            return;
        gui::TBranchlyStringTree::PaintStarsCell(
            Canvas, CellRect.toQRect(), SpeedRating(item->Ping, SelectedDownload(*item), SelectedUpload(*item)),
            logicalDpiX());
    };

    // This changes where the columns stand and not their indexes, so the handlers still receive 2
    // for download and 3 for upload whatever the order on screen.
    if (Settings().DisplayOrder == 1) {
        header.Columns()[3]->SetPosition(2); // upload before download
        header.Columns()[2]->SetPosition(3);
    }
    LoadHistory();
    UpdateState();
    // Wide enough for the columns, as far as the screen allows.
    resize(gui::WidthForColumns(stSpeedTest, DesignedWidths(), ScaleToDpi(750, dpi) + 2 * border, border),
           ScaleToDpi(650, dpi) + 2 * border);
    // Once laid out, the columns take the list's width as designed.
    gui::FitColumnsWhenShown(this, stSpeedTest, [this] { return DesignedWidths(); });
    // The minimum is capped at the size just set, so on a screen too narrow for 600 design pixels
    // it does not force the window wider again.
    setMinimumSize(size().boundedTo(QSize(ScaleToDpi(600, dpi), ScaleToDpi(450, dpi))));
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    UpdateActions();
    tmState->start();
}

// Scales the designed widths to the current dpi and makes the last column at least as wide as the
// stars need, since these are painted and not measured as text.
std::vector<int> TfmSpeedTest::DesignedWidths() const
{
    std::vector<int> widths;
    for (const auto &c : kColumns)
        widths.push_back(ScaleToDpi(c.Width, logicalDpiX()));
    widths.back() = std::max(widths.back(), gui::RatingColumnWidth(stSpeedTest));
    return widths;
}

// The tree is a child widget and is deleted by the base class after Items has been destroyed.
// Clearing it here drops the nodes while the results they point to still exist.
TfmSpeedTest::~TfmSpeedTest()
{
    RemoveListeners();
    stSpeedTest->Clear();
}

// Rebuilds the texts that are put together from translated parts at run time. The connection box
// is refilled from the state of the test, so an error or a running query is kept.
void TfmSpeedTest::changeEvent(QEvent *Event)
{
    QWidget::changeEvent(Event);
    if (Event->type() != QEvent::LanguageChange)
        return;
    SpeedTypeSwitch->SetItems({Lang().Translate(QStringLiteral("Average Speed")),
                               Lang().Translate(QStringLiteral("Maximum Speed"))});
    ShowServiceState();
}

// Qt deletes the closed window later, from the event loop. Removing the listeners at once keeps
// the test from reloading the history or asking about a retry in a window that is already closed.
void TfmSpeedTest::closeEvent(QCloseEvent *Event)
{
    // A running test goes on; its result is stored without the window.
    RemoveListeners();
    QWidget::closeEvent(Event);
}

TSpeedTestItem *TfmSpeedTest::Item(PBranchlyNode Node)
{
    return stSpeedTest->NodeObject<TSpeedTestItem>(Node);
}

// For example, a ping of 15 scores 5, a download of 7500000 bytes per second is 60 Mbit/s and
// scores 4, and an upload of 500000 is 4 Mbit/s and scores 2, so the result gets 2 stars.
int TfmSpeedTest::SpeedRating(int32_t Ping, uint64_t Download, uint64_t Upload)
{
    // Rounds to whole megabits before the limits apply, so 99.6 Mbit/s counts as 100 and reaches
    // the top download score. Exact halves go to the even neighbour in the default rounding mode:
    // 4.5 becomes 4.
    auto mbit = [](uint64_t Rate) { return int64_t(std::nearbyint(double(Rate) * 8.0 / 1000000.0)); };
    const int64_t down = mbit(Download), up = mbit(Upload);
    const int ping = Ping < 0 ? 1 : Ping <= 19 ? 5 : Ping <= 49 ? 4 : Ping <= 99 ? 3 : Ping <= 150 ? 2 : 1;
    const int d = down >= 100 ? 5 : down >= 50 ? 4 : down >= 20 ? 3 : down >= 5 ? 2 : 1;
    const int u = up >= 20 ? 5 : up >= 10 ? 4 : up >= 5 ? 3 : up >= 1 ? 2 : 1;
    return std::min({ping, d, u});
}

// Without a switch the peaks are used, the same choice the constructor makes for the switch. An
// index other than 0 or 1 yields 0.
uint64_t TfmSpeedTest::SelectedDownload(const TSpeedTestItem &Item) const
{
    const int index = SpeedTypeSwitch ? SpeedTypeSwitch->ItemIndex() : 1;
    return index == 0 ? Item.AvgIn : index == 1 ? Item.MaxIn : 0;
}

uint64_t TfmSpeedTest::SelectedUpload(const TSpeedTestItem &Item) const
{
    const int index = SpeedTypeSwitch ? SpeedTypeSwitch->ItemIndex() : 1;
    return index == 0 ? Item.AvgOut : index == 1 ? Item.MaxOut : 0;
}

// Replaces the whole list with the table's content, newest first. It runs on opening, after each
// finished test and after clearing, and the order of its first two statements matters: nodes go
// before the objects they point to.
void TfmSpeedTest::LoadHistory()
{
    stSpeedTest->Clear();
    Items.clear();
    // The maxima are rebuilt from zero, since a history that has been cleared would otherwise keep
    // scaling its bars by results that are gone.
    TopAvgIn = TopAvgOut = TopMaxIn = TopMaxOut = 0;
    {
        TFlowtallyDB &db = Database();
        // The lock covers just the reading; the inner block ends it before the tree is filled from
        // memory.
        DBLocker lock(db);
        db.Prepare(QStringLiteral("SELECT * FROM SPEEDTEST ORDER BY TIMESTAMP DESC"));
        TQueryScope query(db);
        while (db.Next()) {
            auto item = std::make_unique<TSpeedTestItem>();
            item->Timestamp = db.GetDateTimeByName(QStringLiteral("TIMESTAMP"));
            item->Ping = db.GetIntByName(QStringLiteral("PING"));
            item->AvgIn = uint64_t(db.GetInt64ByName(QStringLiteral("AVG_IN")));
            item->AvgOut = uint64_t(db.GetInt64ByName(QStringLiteral("AVG_OUT")));
            item->MaxIn = uint64_t(db.GetInt64ByName(QStringLiteral("MAX_IN")));
            item->MaxOut = uint64_t(db.GetInt64ByName(QStringLiteral("MAX_OUT")));
            item->IPAddress = db.GetTextByName(QStringLiteral("IP_ADDRESS"));
            item->Location = db.GetTextByName(QStringLiteral("LOCATION"));
            TopAvgIn = std::max(TopAvgIn, item->AvgIn);
            TopAvgOut = std::max(TopAvgOut, item->AvgOut);
            TopMaxIn = std::max(TopMaxIn, item->MaxIn);
            TopMaxOut = std::max(TopMaxOut, item->MaxOut);
            Items.push_back(std::move(item));
        }
        query.Close();
    }
    for (const auto &item : Items) {
        PBranchlyNode node = stSpeedTest->AddChild(nullptr);
        // The node gets the address of an object held by unique_ptr, which stays put even if the
        // vector moves its elements.
        stSpeedTest->SetNodeObject(node, item.get());
    }
    UpdateActions();
}

// Each listener is registered under this window's address, the key by which RemoveListeners finds
// it again. A call must be paired with a removal, or an event would reach a deleted window.
void TfmSpeedTest::AddListeners()
{
    TAutoSpeedTest &test = AutoSpeedTest();
    // The list and the button are brought up to date before the question is asked, as the answer
    // may take a while. A test that was neither saved nor cancelled counts as failed; a retry goes
    // through the action and so takes the same guarded path as a click.
    TAutoSpeedTest::AddListener(test.FinishedListeners, this, [this](TAutoSpeedTest *Sender) {
        LoadHistory();
        SetStartButton();
        if (!Sender->Saved && !Sender->Cancelled && AskRetry(Lang().Translate(QStringLiteral("The last speed test failed. Try again?"))))
            acStart->trigger();
    });
    TAutoSpeedTest::AddListener(test.StartedListeners, this, [this](TAutoSpeedTest *) {
        // Starting from zero makes the ping stage begin without dots.
        AnimationStep = 0;
        SetStopButton();
    });
    TAutoSpeedTest::AddListener(test.ErrorListeners, this, [this](TAutoSpeedTest *Sender) {
        ConnInfo->SetError(Sender->ErrorText);
    });
    TAutoSpeedTest::AddListener(test.ReadyListeners, this, [this](TAutoSpeedTest *) { ShowConnection(); });
}

// Works on an existing test, as there may be none by the time the window goes. Both closeEvent and
// the destructor come through here, so removing a listener that is already gone has to be
// harmless.
void TfmSpeedTest::RemoveListeners()
{
    if (TAutoSpeedTest *test = ExistingAutoSpeedTest()) {
        TAutoSpeedTest::RemoveListener(test->FinishedListeners, this);
        TAutoSpeedTest::RemoveListener(test->StartedListeners, this);
        TAutoSpeedTest::RemoveListener(test->ErrorListeners, this);
        TAutoSpeedTest::RemoveListener(test->ReadyListeners, this);
    }
}

void TfmSpeedTest::ShowConnection()
{
    const TAutoSpeedTest &test = AutoSpeedTest();
    QString line1 = Lang().Translate(QStringLiteral("Your IP address")) + QStringLiteral(": ") + test.ClientIP;
    if (!test.ISPName.isEmpty())
        line1 += QLatin1Char(' ') + test.ISPName;
    QString line2 = Lang().Translate(QStringLiteral("Nearest test server")) + QStringLiteral(": ") + test.Location();
    if (!test.ServerCountry.isEmpty())
        line2 += QLatin1Char(' ') + test.ServerCountry;
    // Both lines are set together, which also replaces an error text left in the first one.
    ConnInfo->SetLine1(line1);
    ConnInfo->SetLine2(line2);
}

// A finished query takes precedence over a failed one, and with neither the query is still
// running. The listeners report changes, while this method serves moments without an event:
// opening, refreshing and a language switch.
void TfmSpeedTest::ShowServiceState()
{
    const TAutoSpeedTest &test = AutoSpeedTest();
    if (test.Ready) {
        ShowConnection();
    } else if (test.QueryFailed) {
        ConnInfo->SetError(test.ErrorText);
    } else {
        // The query may take a while (up to its time-out) before it fails.
        ConnInfo->SetLine1(Lang().Translate(QStringLiteral("Looking for the nearest test server")) + QStringLiteral("..."));
        ConnInfo->SetLine2(ServerOfUrl(CurrentSpeedTestService().BaseUrl));
    }
}

void TfmSpeedTest::SetStartButton()
{
    pbGauge->update();
    acStart->setText(Lang().Translate(QStringLiteral("Start")));
    acStart->setToolTip(acStart->text());
    acStart->setIcon(m_toolbarImages[1]);
}

void TfmSpeedTest::SetStopButton()
{
    acStart->setText(Lang().Translate(QStringLiteral("Stop")));
    acStart->setToolTip(acStart->text());
    acStart->setIcon(m_toolbarImages[0]);
    pbGauge->update();
}

// The window may open while a test is running and has then missed its start event, so the stage
// decides about the Stop button. At stage 0 the button keeps the Start look it already has.
void TfmSpeedTest::UpdateState()
{
    TAutoSpeedTest &test = AutoSpeedTest();
    ShowServiceState();
    if (test.Stage != 0)
        SetStopButton();
}

// Refresh is blocked while a stage is running because acRefreshExecute replaces the test object.
// Clear follows Items, so it goes grey once the history is empty.
void TfmSpeedTest::UpdateActions()
{
    TAutoSpeedTest &test = AutoSpeedTest();
    acStart->setEnabled(test.Ready);
    acSchedule->setEnabled(true);
    acClear->setEnabled(!Items.empty());
    acRefresh->setEnabled(test.Stage == 0);
    acSave->setEnabled(stSpeedTest->ExportToFileUpdate());
}

// One action both starts and stops. The test's Busy flag decides which, not the caption, so a
// click does the right thing even if the button has not been updated yet.
void TfmSpeedTest::acStartExecute()
{
    TAutoSpeedTest &test = AutoSpeedTest();
    if (test.Busy)
        test.CancelTest();
    else
        test.StartTest();
}

// The settings are copied into the dialog and written back and saved after it is accepted;
// cancelling leaves them untouched.
void TfmSpeedTest::acScheduleExecute()
{
    TfmSchedSpeedTest dialog(this);
    TSettings &settings = Settings();
    dialog.cbEnableScheduledTest->setChecked(settings.EnableAutoSpeedTest);
    dialog.udInterval->setValue(settings.AutoSpeedTestMinutes);
    if (dialog.exec() != QDialog::Accepted)
        return;
    settings.EnableAutoSpeedTest = dialog.cbEnableScheduledTest->isChecked();
    settings.AutoSpeedTestMinutes = dialog.udInterval->value();
    settings.Save();
}

void TfmSpeedTest::acClearExecute()
{
    if (!AskClear(Lang().Translate(QStringLiteral("Clear all records?"))))
        return;
    {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("DELETE FROM SPEEDTEST"));
    }
    LoadHistory();
}

// The order matters: the listeners leave the old test before it is replaced, then join the new
// one. The box is refilled at once, so it shows the new query and not the old server.
void TfmSpeedTest::acRefreshExecute()
{
    RemoveListeners();
    RecreateAutoSpeedTest();
    AddListeners();
    UpdateState();
    UpdateActions();
}

// Works in device pixels throughout: the image has the scaled size and a pixel ratio of 1, so
// margins and font must be multiplied by Scale here. At stage 0 the result is just the empty
// frame.
QImage TfmSpeedTest::RenderGauge(QSize Size, double Scale) const
{
    QImage image(QSize(int(std::lround(Size.width() * Scale)), int(std::lround(Size.height() * Scale))),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(1.0);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = this->font();
    // A font has either a point size or a pixel size, and Qt returns -1 for the one not set, so
    // the one in use is scaled.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * Scale);
    else
        font.setPixelSize(int(std::lround(font.pixelSize() * Scale)));
    p.setFont(font);
    const TSettings &settings = Settings();
    const int m = int(std::lround(10 * Scale));
    p.setPen(ColorToQColor(settings.TextColor));
    p.setBrush(ColorToQColor(settings.BackColor));
    p.drawRoundedRect(QRectF(image.rect()).adjusted(0.5, 0.5, -0.5, -0.5), m, m);
    const QRect r = image.rect().adjusted(m, 0, -m, 0);
    // Painting looks up the test without asking for a new one; if there is none, the gauge is
    // drawn as idle.
    const TAutoSpeedTest *test = ExistingAutoSpeedTest();
    const int stage = test ? int(test->Stage) : 0;
    if (stage == 1) {
        p.setPen(ColorToQColor(settings.TextColor));
        // The dots run from none to three and start over, as AnimationStep modulo 4; with the 500
        // ms timer one round takes two seconds.
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("\u231B ") + Lang().Translate(QStringLiteral("Ping")) +
                       QString(AnimationStep % 4, QLatin1Char('.')));
    } else if (stage == 2 || stage == 3) {
        // Stage 2 is drawn as sending and stage 3 as receiving, in the colours that the upload and
        // download bars of the list use. A negative rate is shown as 0.
        const QColor color = ColorToQColor(stage == 2 ? settings.SendColor : settings.RecvColor);
        const QString text = QString(stage == 2 ? QChar(0x25B2) : QChar(0x25BC)) +
                             Formatter().FormatRate(quint64(std::max<int64_t>(0, test->CurrentRate)));
        p.setPen(color);
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text);
        const int textWidth = QFontMetrics(font).horizontalAdvance(text);
        // The bar's start is rounded up to a grid of two margins, so it does not shift whenever
        // the rate's text changes by a few pixels. With a margin of 10, a text 95 wide ends at
        // 105, and 105 / 20 rounds up to 6, giving 10 + 120 = 130.
        const int left = m + 2 * m * int(std::ceil(double(r.left() + textWidth) / (2 * m)));
        if (left < r.right()) {
            // The bar takes the middle fifth of the height: at 40 pixels, 16 are left free above
            // and below, and 8 remain.
            const int band = int(std::lround(r.height() / 2.5));
            // The free space stands for 30 seconds. With 470 pixels a second takes 16, so 12
            // seconds give 192; at 30 seconds the product of 480 is capped at 470, and a longer
            // stage keeps the bar full.
            const int unit = int(std::lround(double(r.right() - left) / 30));
            const int width = int(std::min<int64_t>(int64_t(unit) * int64_t(test->StageSeconds()), r.right() - left));
            if (width > 0) {
                p.setPen(Qt::NoPen);
                p.setBrush(color);
                p.drawRoundedRect(QRect(left, r.top() + band, width, r.height() - 2 * band), 5, 5);
            }
        }
    }
    return image;
}

} // namespace flowtally
