/*
 * Shows the open TCP and UDP connections with their process, addresses, state, rates and country
 * flag, and refreshes them every second. RefreshConnections matches the rows just read to the
 * tree's nodes by hash and adds, updates or deletes only what differs. Each node owns a copy of
 * its row, from which the tree's callbacks draw texts, icons and flags and sort the list. Flags
 * come from a geolocation cache; when there is no usable database, a label offers a download that
 * runs in its own thread and ends by swapping the cache. That thread can outlast the window, so
 * DetachFetcher has to cut its ties before the window goes.
 */
#include "tools/GUI.NetStat.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "display/GUI.ProcessIcon.h"
#include "display/GUI.ProcessLookup.h"
#include "display/GUI.ProcessProperties.h"
#include "display/GUI.Colors.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/General.Names.h"
#include "engine/OSUtil.h"
#include "tools/Core.GeoLocation.h"
#include "tools/General.MaxMind.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace flowtally {

namespace {

// The values index both kColumns and the header's columns, so the order here and in kColumns must
// stay the same.
enum : TColumnIndex {
    colApplication,
    colProtocol,
    colLocal,
    colRemote,
    colState,
    colUpload,
    colDownload,
};

// The TCP states listed: LISTENING and ESTABLISHED.
constexpr uint16_t kListedStates = (1u << tsListening) | (1u << tsEstablished);
// Rates below this show an empty cell.
constexpr uint64_t kMinimumRate = 1024;

// The columns' captions and widths at 96 dpi.
const struct
{
    const char *Caption;
    int Width;
} kColumns[] = {{"Application", 220}, {"Protocol", 100}, {"Local Address", 150}, {"Remote Address", 150},
                {"State", 120},       {"Upload", 100},   {"Download", 100}};

} // namespace

TfmNetStat::TfmNetStat(QWidget *Owner, TNetStatSources Sources)
    : QWidget(Owner, Qt::Window)
    , m_sources(std::move(Sources))
{
    setObjectName(QStringLiteral("fmNetStat"));
    // Closing the window deletes it, so it has to be created with new and must not be used after
    // it was closed.
    setAttribute(Qt::WA_DeleteOnClose);
    // Captions are English here; the main window translates a form when it is first shown.
    setWindowTitle(QStringLiteral("Netstat"));
    // Each source left empty gets the program's own default, so a caller can replace one of them
    // and keep the others.
    if (!m_sources.CreateTable)
        m_sources.CreateTable = [] { return CreateNetStat(); };
    if (m_sources.DatabaseFolders.isEmpty())
        m_sources.DatabaseFolders = CountryDatabaseFolders();
    if (m_sources.DownloadUrl.isEmpty())
        m_sources.DownloadUrl = TGeoLocationFetcher::DefaultUrl();
    if (m_sources.DownloadTarget.isEmpty())
        m_sources.DownloadTarget = TGeoLocationFetcher::DefaultTarget();

    const int dpi = logicalDpiX();
    const int border = ScaleToDpi(15, dpi);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(border, border, border, border);
    layout->setSpacing(0);

    edFind = new QLineEdit(this);
    edFind->setObjectName(QStringLiteral("edFind"));
    edFind->setPlaceholderText(QStringLiteral("Find..."));
    edFind->setClearButtonEnabled(true);
    layout->addWidget(edFind);
    layout->addSpacing(ScaleToDpi(10, dpi));

    stNetStat = new gui::TBranchlyStringTree(this);
    stNetStat->setObjectName(QStringLiteral("stNetStat"));
    layout->addWidget(stNetStat, 1);

    lbEnableGeolocation = new QLabel(QStringLiteral("Download IP address database and enable geolocation"), this);
    lbEnableGeolocation->setObjectName(QStringLiteral("lbEnableGeolocation"));
    lbEnableGeolocation->setTextFormat(Qt::PlainText);
    lbEnableGeolocation->setWordWrap(true); // a long error message wraps
    QFont font = lbEnableGeolocation->font();
    font.setBold(true);
    font.setUnderline(true);
    lbEnableGeolocation->setFont(font);
    lbEnableGeolocation->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so eventFilter watches for the mouse release instead.
    lbEnableGeolocation->installEventFilter(this);
    layout->addSpacing(ScaleToDpi(5, dpi));
    layout->addWidget(lbEnableGeolocation);
    lbGeoAttribution = NewGeoAttribution(this);
    layout->addWidget(lbGeoAttribution);

    tmUpdate = new QTimer(this);
    tmUpdate->setObjectName(QStringLiteral("tmUpdate"));
    tmUpdate->setInterval(1000);
    connect(tmUpdate, &QTimer::timeout, this, [this] { RunGuarded([this] { RefreshConnections(); }); });

    acOpenLocation = new QAction(QStringLiteral("Open File Location"), this);
    acOpenLocation->setObjectName(QStringLiteral("acOpenLocation"));
    acSearchWeb = new QAction(QStringLiteral("Search the Web"), this);
    acSearchWeb->setObjectName(QStringLiteral("acSearchWeb"));
    acProperties = new QAction(QStringLiteral("Properties"), this);
    acProperties->setObjectName(QStringLiteral("acProperties"));
    connect(acOpenLocation, &QAction::triggered, this, [this] { RunGuarded([this] { acOpenLocationExecute(); }); });
    connect(acSearchWeb, &QAction::triggered, this, [this] { RunGuarded([this] { acSearchWebExecute(); }); });
    connect(acProperties, &QAction::triggered, this, [this] { RunGuarded([this] { acPropertiesExecute(); }); });

    pmNetstat = new QMenu(this);
    pmNetstat->setObjectName(QStringLiteral("pmNetstat"));
    pmNetstat->addAction(acProperties);
    pmNetstat->addAction(acOpenLocation);
    pmNetstat->addAction(acSearchWeb);
    // The selection is examined just before the menu opens, which spares keeping the actions up to
    // date on every change of selection.
    connect(pmNetstat, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    stNetStat->SetPopupMenu(pmNetstat);

    connect(edFind, &QLineEdit::textChanged, this, [this] { RunGuarded([this] { edFindChange(); }); });

    // FormCreate.
    NetStat = m_sources.CreateTable();
    NetStat->OnlyWithModule = true;
    NetStat->SortMode = 1;
    NetStat->StateFilter = kListedStates;
    ProcessIcons = new TProcessIconCache(this);
    // A database that cannot be read (a damaged file) keeps neither the list
    // nor the download that replaces it away: the list shows no flags.
    const QString database = FindCountryDatabase(m_sources.DatabaseFolders);
    // GeoLocation gets an object on either path, because painting and the label's visibility use
    // it without a null check. A non-empty m_damagedDatabase is what tells the rest of the
    // constructor that the file could not be read.
    try {
        GeoLocation = new TGeoLocationCache(this, database);
    } catch (const Exception &e) {
        GeoLocation = new TGeoLocationCache(this, QString());
        m_damagedDatabase = database;
        m_damagedReason = e.message();
    }

    stNetStat->SetImages(ProcessIcons);
    stNetStat->SetOptions(gui::TBranchlyStringTree::loHeaderSort | gui::TBranchlyStringTree::loCopy |
                          gui::TBranchlyStringTree::loSave | gui::TBranchlyStringTree::loMultiSelect |
                          gui::TBranchlyStringTree::loHeader);
    TBTHeader &header = stNetStat->GetHeader();
    for (const auto &c : kColumns)
        header.Columns().Add(ScaleToDpi(c.Width, dpi)).SetText(QString::fromLatin1(c.Caption));
    header.SetAutoSizeIndex(colApplication);
    if (Settings().TrackMode != 1) {
        // Only application tracking measures the rates of single connections.
        for (TColumnIndex column : {colUpload, colDownload}) {
            TBTColumnOptions options = header.Columns()[column]->Options;
            options.exclude(coVisible);
            header.Columns()[column]->SetOptions(options);
        }
    }
    // Download (column 6) goes to position 5 and Upload (column 5) to position 6. Only the
    // positions change; the column numbers stay, so the callbacks that compare against colUpload
    // and colDownload work in either order.
    if (Settings().DisplayOrder == 0) {
        header.Columns()[colDownload]->SetPosition(colUpload);
        header.Columns()[colUpload]->SetPosition(colDownload);
    }
    {
        TBTHeaderOptions options = header.Options();
        options.include(hoAutoSpring);
        header.SetOptions(options);
        for (TColumnIndex column : {colApplication, colLocal, colRemote}) {
            TBTColumnOptions columnOptions = header.Columns()[column]->Options;
            columnOptions.include(coAutoSpring);
            header.Columns()[column]->SetOptions(columnOptions);
        }
        // A fit to contents measures only the rows in view.
        for (TColumnIndex column : {colProtocol, colState}) {
            TBTColumnOptions columnOptions = header.Columns()[column]->Options;
            columnOptions.include(coBranchlyResize);
            header.Columns()[column]->SetOptions(columnOptions);
        }
    }

    stNetStat->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode Node, TColumnIndex Column, TBSTTextType,
                                  QString &Text) {
        if (const TNetStatItemEx *row = Item(Node))
            Text = CellText(*row, Column);
    };
    // Rates sort by their values (their texts carry units); the other
    // columns by their texts. Equal rows keep their order, so a sort stays
    // calm from one refresh to the next.
    stNetStat->OnCompareNodes = [this](TBaseBranchlyTree *, PBranchlyNode A, PBranchlyNode B, TColumnIndex Column,
                                       int &Result) {
        const TNetStatItemEx *a = Item(A);
        const TNetStatItemEx *b = Item(B);
        // Result is left untouched when a node has no row.
        if (!a || !b)
            return;
        if (Column == colUpload)
            Result = gui::CompareOrder(a->Rates.RateOut, b->Rates.RateOut);
        else if (Column == colDownload)
            Result = gui::CompareOrder(a->Rates.RateIn, b->Rates.RateIn);
        else
            Result = CompareTextsLogical(CellText(*a, Column), CellText(*b, Column));
    };
    stNetStat->OnPaintText = [this](TBaseBranchlyTree *, QPainter &Canvas, PBranchlyNode, TColumnIndex Column,
                                    TBSTTextType) {
        if (Column == colUpload)
            Canvas.setPen(ColorToQColor(Settings().SendColor));
        else if (Column == colDownload)
            Canvas.setPen(ColorToQColor(Settings().RecvColor));
    };
    stNetStat->OnGetImageIndexEx = [this](TBaseBranchlyTree *, PBranchlyNode Node, TBTImageKind Kind,
                                          TColumnIndex Column, bool &, int &ImageIndex, TCustomImageList *&Images) {
        // Other image kinds, such as overlays, are left without an image.
        if (Kind != ikNormal && Kind != ikSelected)
            return;
        const TNetStatItemEx *row = Item(Node);
        if (!row)
            return;
        if (Column == colApplication) {
            Images = ProcessIcons;
            ImageIndex = ProcessIcons->GetImageIndex(row->ModulePath);
        } else if (Column == colRemote && IsPublicAddress(row->Remote)) {
            Images = GeoLocation;
            ImageIndex = FlagIndex(row->Remote);
        }
    };
    // The one place where rows are freed, whether a single node is deleted or the whole tree is
    // cleared. The pointer is reset so that Item() gives null for this node instead of a freed
    // row.
    stNetStat->OnFreeNode = [this](TBaseBranchlyTree *, PBranchlyNode Node) {
        delete Item(Node);
        stNetStat->SetNodeObject(Node, nullptr);
    };

    const QString downloadFolder = QFileInfo(m_sources.DownloadTarget).absolutePath();
    const bool canDownload = !m_sources.DownloadTarget.isEmpty() && GetOSUtil().IsFolderWritable(downloadFolder);
    if (!m_damagedDatabase.isEmpty())
        ShowDamagedDatabase(canDownload);
    // Shown when there is no usable database and either a download is possible or damage has to be
    // reported. With no database and a folder that cannot be written, the label stays hidden.
    lbEnableGeolocation->setVisible(!GeoLocation->Available && (canDownload || !m_damagedDatabase.isEmpty()));
    UpdateGeoAttribution();

    // Wide enough for the columns, as far as the screen allows.
    resize(gui::WidthForColumns(stNetStat, DesignedWidths(), ScaleToDpi(956, dpi), border), ScaleToDpi(576, dpi));
    // Once laid out, the columns take the list's width as designed.
    gui::FitColumnsWhenShown(this, stNetStat, [this] { return DesignedWidths(); });
    // Centring uses the window's own size, so it has to follow the resize above.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Giving the window the focus puts the cursor into the search box.
    setFocusProxy(edFind);
    edFind->setFocus();

    // The first fill does not wait for the timer, which would leave the list empty for a second.
    // It needs the columns and all tree callbacks in place, so it comes at the end.
    RefreshConnections();
    tmUpdate->start();
}

// Reads the dpi at each call, so a fit made when the window is shown uses the value valid then.
std::vector<int> TfmNetStat::DesignedWidths() const
{
    std::vector<int> widths;
    for (const auto &c : kColumns)
        widths.push_back(ScaleToDpi(c.Width, logicalDpiX()));
    return widths;
}

// The list is emptied here and not left to QWidget's destructor: that one deletes the child
// widgets only after this class's members are gone, and OnFreeNode works through this object.
TfmNetStat::~TfmNetStat()
{
    DetachFetcher();
    // The rows go with the list, which frees them through OnFreeNode.
    stNetStat->Clear();
    NodeMap.clear();
}

// A null node gives a null row, so callers can pass the result of GetFirstSelected directly and
// test only what comes back.
TfmNetStat::TNetStatItemEx *TfmNetStat::Item(PBranchlyNode Node)
{
    return Node ? stNetStat->NodeObject<TNetStatItemEx>(Node) : nullptr;
}

// Used for display and also for sorting, except in the rate columns. A row without a module name
// shows its process id in hexadecimal, so process 4660 reads "Unknown (0x1234)"; process 0 reads
// "System".
QString TfmNetStat::CellText(const TNetStatItemEx &Row, TColumnIndex Column)
{
    switch (Column) {
    case colApplication:
        if (!Row.ModuleName.isEmpty())
            return ShownName(Row.ModuleName);
        if (Row.ProcessId != 0)
            return QStringLiteral("%1 (0x%2)")
                .arg(Lang().Translate(QStringLiteral("Unknown")), QString::number(Row.ProcessId, 16));
        return Lang().Translate(QStringLiteral("System"));
    case colProtocol: return Row.Protocol == kProtocolUDP ? QStringLiteral("UDP") : QStringLiteral("TCP");
    case colLocal: return Row.GetLocalText();
    case colRemote: return Row.GetRemoteText();
    case colState: return Row.GetStateText();
    case colUpload:
        return Formatter().FormatRate(GetRates(&Row).RateOut, QStringLiteral("\u25B2"), kMinimumRate);
    case colDownload:
        return Formatter().FormatRate(GetRates(&Row).RateIn, QStringLiteral("\u25BC"), kMinimumRate);
    default: return QString();
    }
}

void TfmNetStat::RefreshConnections()
{
    // The cache is keyed by row address, so it must be emptied before rows are freed and created
    // below: a new row may get the address of a deleted one and would then show its rates.
    RateCache.clear();
    stNetStat->BeginUpdate();
    // Ends the update on every way out, also when an exception leaves the function; otherwise the
    // tree would stay locked. Being destroyed at the end of the function, it also lets the whole
    // refresh finish with a single sort.
    struct TEndUpdate
    {
        gui::TBranchlyStringTree *Tree;
        ~TEndUpdate() { Tree->EndUpdate(); } // sorts by the user's column
    } endUpdate{stNetStat};

    NetStat->Refresh();
    const size_t count = size_t(NetStat->Count());
    // Each row's key and rates, made once; the rates under one lock.
    std::vector<int64_t> rowKeys(count);
    std::vector<TRatePair> rowRates(count);
    QSet<int64_t> keys;
    keys.reserve(qsizetype(count));
    {
        // The lock lasts for this block only, so the changes to the tree below do not hold up the
        // process tracking.
        TProcessTrackLock lock;
        for (size_t i = 0; i < count; ++i) {
            const TNetStatItem *row = NetStat->Items(int(i));
            // The hash ties a row just read to the node made for the same connection in an earlier
            // refresh.
            rowKeys[i] = int64_t(row->GetHashCode());
            keys.insert(rowKeys[i]);
            rowRates[i] = RatesOf(lock.Processes(), *row);
        }
    }

    // The rows that went; the rows after each are numbered again once at
    // the end, not after every deletion.
    bool deleted = false;
    // Only a kept entry advances the iterator here; erase already returns the one after the
    // deleted entry, so none is skipped.
    for (auto it = NodeMap.begin(); it != NodeMap.end();) {
        if (keys.contains(it.key())) {
            ++it;
            continue;
        }
        stNetStat->DeleteNode(it.value(), false); // frees the row through OnFreeNode
        it = NodeMap.erase(it);
        deleted = true;
    }
    // After nodes 0 to 3 lose node 1, their indexes read 0, 2, 3 and are set to 0, 1, 2. This is
    // done before new nodes are added behind them.
    if (deleted) {
        uint32_t index = 0;
        for (PBranchlyNode node = stNetStat->GetFirstChild(nullptr); node; node = node->NextSibling)
            node->Index = index++;
    }

    for (size_t i = 0; i < count; ++i) {
        const TNetStatItem *row = NetStat->Items(int(i));
        const int64_t key = rowKeys[i];
        // For a row already listed, only the rates are carried over, and it is repainted only when
        // they changed. A second row with the same hash finds the node the first one has just
        // inserted, so no second node appears.
        if (const auto found = NodeMap.constFind(key); found != NodeMap.constEnd()) {
            TNetStatItemEx *shown = Item(*found);
            if (shown && !(rowRates[i] == shown->Rates)) {
                shown->Rates = rowRates[i];
                stNetStat->InvalidateNode(*found);
            }
            continue;
        }
        // The node gets a copy of its own, since the next Refresh reads the table's rows anew.
        auto *copy = new TNetStatItemEx;
        row->AssignTo(*copy);
        copy->Rates = rowRates[i];
        PBranchlyNode node = stNetStat->AddChild(nullptr);
        stNetStat->SetNodeObject(node, copy);
        NodeMap.insert(key, node);
    }

    // New nodes have not been through the filter yet, so it is applied again. With an empty search
    // box there is nothing to hide.
    if (!edFind->text().isEmpty())
        stNetStat->FilterNodes(edFind->text());
}

// Remembers the rates per row until the next refresh, so repeated painting takes the process lock
// once for each row and not with every call. Row must stay alive until RefreshConnections empties
// the cache.
TfmNetStat::TRatePair TfmNetStat::GetRates(const TNetStatItem *Row)
{
    if (const auto found = RateCache.find(Row); found != RateCache.end())
        return found->second;
    TRatePair rates;
    {
        TProcessTrackLock lock;
        rates = RatesOf(lock.Processes(), *Row);
    }
    RateCache.emplace(Row, rates);
    return rates;
}

// The caller must hold the process lock, as the process and its connections are read directly. A
// row whose process is unknown, or that matches no tracked connection, gets a default TRatePair.
TfmNetStat::TRatePair TfmNetStat::RatesOf(const TProcessDict &Processes, const TNetStatItem &Row)
{
    TRatePair rates;
    const auto process = Processes.find(Row.ProcessId);
    if (process == Processes.end())
        return rates;
    // The tracked connections carry IP protocol numbers, 17 for UDP and 6 for TCP, so the row's
    // own constant is translated first.
    const uint8_t protocol = Row.Protocol == kProtocolUDP ? 17 : 6;
    for (const auto &[id, connection] : process->second->Connections) {
        const TConnectionInfo &info = connection->ConnInfo;
        // Both ends have to match, since one process can hold many connections to the same remote
        // port. The cheap number tests come first and the address comparisons last. The first
        // match ends the search.
        if (info.Protocol == protocol && info.LocalPort == Row.LocalPort && info.RemotePort == Row.RemotePort &&
            SameIPAddr(info.Local, Row.Local) && SameIPAddr(info.Remote, Row.Remote)) {
            // A negative rate is raised to 0 before the conversion; -1 would otherwise turn into
            // 18446744073709551615.
            rates.RateIn = uint64_t(std::max<int64_t>(0, connection->GetRateIn()));
            rates.RateOut = uint64_t(std::max<int64_t>(0, connection->GetRateOut()));
            break;
        }
    }
    return rates;
}

int TfmNetStat::FlagIndex(const TIPAddr &Address)
{
    const bool v4 = Address.Family == kFamilyIPv4;
    // Only the address bytes are hashed, 4 for IPv4 and 16 for IPv6, so ten connections to one
    // server cost a single database lookup.
    const uint64_t hash = v4 ? XXH64(&Address.IPv4, 4, 0) : XXH64(Address.IPv6.Bytes, 16, 0);
    if (const auto found = FlagCache.find(hash); found != FlagCache.end())
        return found->second;
    int index = -1;
    // Counts the questions put to the database, not the answers taken from FlagCache.
    ++Lookups;
    try {
        index = GeoLocation->GetImageIndex(IPToStr(Address));
    } catch (const EMMDBError &) {
        // An address the database cannot answer (an IPv6 address in an
        // IPv4 database, a damaged record) shows no flag; remembered like
        // any other answer, so it is not asked again with every paint.
    }
    FlagCache.emplace(hash, index);
    return index;
}

void TfmNetStat::edFindChange()
{
    stNetStat->FilterNodes(edFind->text());
}

void TfmNetStat::UpdateActions()
{
    const bool selected = stNetStat->GetFirstSelected() != nullptr;
    for (QAction *action : {acOpenLocation, acSearchWeb, acProperties})
        action->setEnabled(selected);
}

void TfmNetStat::acOpenLocationExecute()
{
    // The list allows several selected rows, but this and the other two actions use the first one.
    if (const TNetStatItemEx *row = Item(stNetStat->GetFirstSelected()))
        ProcessLookup().OpenFileLocation(row->ModulePath);
}

void TfmNetStat::acSearchWebExecute()
{
    if (const TNetStatItemEx *row = Item(stNetStat->GetFirstSelected()))
        ProcessLookup().SearchWeb(row->ModuleName);
}

void TfmNetStat::acPropertiesExecute()
{
    const TNetStatItemEx *row = Item(stNetStat->GetFirstSelected());
    if (!row)
        return;
    // The form receives finished texts and not the row, so it can stay open after a refresh has
    // freed the row.
    auto *form = new TfmProcessProperties(this);
    form->AddProperty(Lang().Translate(QStringLiteral("Process ID")), QString::number(row->ProcessId));
    form->AddProperty(Lang().Translate(QStringLiteral("Application")), row->ModulePath);
    // Linux executables carry no description; the desktop entry's name is
    // the nearest thing.
    if (!row->ModulePath.isEmpty()) {
        if (const TDesktopEntries::TEntry *entry = DesktopEntries().Find(row->ModulePath);
            entry && !entry->Name.isEmpty())
            form->AddProperty(Lang().Translate(QStringLiteral("Description")), entry->Name);
    }
    form->show();
}

bool TfmNetStat::eventFilter(QObject *Watched, QEvent *Event)
{
    // The filter can be asked about other objects and events, so everything but a left button
    // release on the label goes on to the base class.
    if (Watched == lbEnableGeolocation && Event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(Event)->button() == Qt::LeftButton) {
        RunGuarded([this] { lbEnableGeolocationClick(); });
        return true;
    }
    return QWidget::eventFilter(Watched, Event);
}

void TfmNetStat::ShowDamagedDatabase(bool CanDownload)
{
    // A damaged file in the download's folder is the one the download
    // replaces; elsewhere (a system folder) the download goes into the data
    // folder, which is searched first.
    const QFileInfo damaged(m_damagedDatabase);
    // Example: with a damaged a.db and a target named b.db in the same folder, the download is
    // saved over a.db, so the damaged file does not stay beside the new one.
    if (damaged.absolutePath() == QFileInfo(m_sources.DownloadTarget).absolutePath())
        m_sources.DownloadTarget = damaged.absoluteFilePath();
    const QString said = Lang().Translate(QStringLiteral("The IP address database is damaged"));
    lbEnableGeolocation->setToolTip(
        QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(m_damagedDatabase), m_damagedReason));
    if (CanDownload) {
        lbEnableGeolocation->setText(QStringLiteral("%1 – %2").arg(
            said, Lang().Translate(QStringLiteral("Download IP address database and enable geolocation"))));
        return;
    }
    // Nothing to offer: a note, no link.
    lbEnableGeolocation->setText(said);
    QFont font = lbEnableGeolocation->font();
    font.setUnderline(false);
    lbEnableGeolocation->setFont(font);
    lbEnableGeolocation->setCursor(Qt::ArrowCursor);
    // An empty target makes lbEnableGeolocationClick return at once, so the label no longer reacts
    // to clicks.
    m_sources.DownloadTarget.clear();
}

void TfmNetStat::lbEnableGeolocationClick()
{
    if (Fetcher || m_sources.DownloadTarget.isEmpty())
        return; // one download at a time; none without a place for it
    // The label stops looking like a link, as it serves as the progress display from here on.
    QFont font = lbEnableGeolocation->font();
    font.setBold(false);
    font.setUnderline(false);
    lbEnableGeolocation->setFont(font);
    lbEnableGeolocation->setCursor(Qt::ArrowCursor);
    lbEnableGeolocation->setText(QStringLiteral("..."));

    // Created without a parent, because the window may be destroyed while the transfer still runs.
    // The connection to deleteLater frees it when the thread finishes.
    auto *fetcher = new TGeoLocationFetcher(m_sources.DownloadUrl, m_sources.DownloadTarget);
    Fetcher = fetcher;
    fetcher->OnProgress = [this](int64_t Received) { FetcherProgress(Received); };
    // Connected before deleteLater, so FetcherDone can still read the fetcher's result.
    connect(fetcher, &QThread::finished, this, [this, fetcher] { FetcherDone(fetcher); });
    connect(fetcher, &QThread::finished, fetcher, &QObject::deleteLater);
    fetcher->Start();
}

void TfmNetStat::FetcherProgress(int64_t Received)
{
    // Shows the amount received so far, without a percentage; a negative count is shown as 0.
    lbEnableGeolocation->setText(QStringLiteral("%1: %2").arg(
        Lang().Translate(QStringLiteral("Download")), Formatter().FormatVolume(quint64(std::max<int64_t>(0, Received)))));
}

void TfmNetStat::FetcherDone(TGeoLocationFetcher *Sender)
{
    // Only the current fetcher may change the label and the cache; a finish from any other is
    // ignored.
    if (Sender != Fetcher)
        return;
    // Cleared before the result is examined, because a click does nothing while Fetcher is set.
    Fetcher = nullptr;
    // A failure is told in the label, which a click starts again.
    if (!Sender->Success) {
        lbEnableGeolocation->setText(Sender->ErrorMessage);
        return;
    }
    // The new cache takes the place of the old one only once it opened the
    // saved file; flags already looked up stay as they are.
    TGeoLocationCache *cache = nullptr;
    try {
        cache = new TGeoLocationCache(this, Sender->Target);
    } catch (const Exception &e) {
        lbEnableGeolocation->setText(e.message());
        return;
    }
    // GeoLocation points at the new cache before the old one is deleted. The tree needs no notice,
    // as OnGetImageIndexEx hands it the current cache each time it asks for a flag.
    TGeoLocationCache *old = GeoLocation;
    GeoLocation = cache;
    delete old;
    lbEnableGeolocation->hide();
    UpdateGeoAttribution();
    stNetStat->viewport()->update();
}

// Depends on which cache is in use, so it has to be called again after every change of
// GeoLocation.
void TfmNetStat::UpdateGeoAttribution()
{
    lbGeoAttribution->setVisible(GeoLocation->Available && GeoLocation->FromDbIp);
}

// Runs on closing and again in the destructor; the second call finds Fetcher null and returns. The
// disconnect removes only the connections to this window, so the one to deleteLater stays and
// still frees the fetcher.
void TfmNetStat::DetachFetcher()
{
    if (!Fetcher)
        return;
    Fetcher->OnProgress = nullptr;
    disconnect(Fetcher, nullptr, this, nullptr);
    Fetcher->Terminate(); // cancels the transfer; the fetcher frees itself
    Fetcher = nullptr;
}

void TfmNetStat::closeEvent(QCloseEvent *Event)
{
    DetachFetcher();
    // Deletion on close is deferred to the event loop, so the timer is stopped here to keep a
    // refresh from running in between.
    tmUpdate->stop();
    QWidget::closeEvent(Event);
}

} // namespace flowtally
