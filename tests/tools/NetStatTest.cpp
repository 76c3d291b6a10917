// Country flags by address and the connection list window: its rows over a
// table the test controls (filters, incremental refresh, rates, flags, the
// find box, the database download) and over the machine's own table.
#include "tools/GUI.NetStat.h"

#include "display/GUI.ProcessIcon.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"
#include "tools/Core.GeoLocation.h"
#include "tools/General.MaxMind.h"
#include "tools/LocalService.h"
#include "tools/MaxMindFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <utility>

#include "Version.h"

#include <map>

using namespace flowtally;

namespace {

// A text that can't be parsed is reported as a test failure, but the call still returns, so the
// test goes on with whatever the address holds.
TIPAddr Ip(const char *Text)
{
    TIPAddr a;
    EXPECT_TRUE(StrToIP(QString::fromLatin1(Text), a)) << Text;
    return a;
}

// A database of the test writer's with networks of the test's own.
QString WriteDatabase(const QTemporaryDir &Dir, const QString &Name, const QString &Networks)
{
    // Networks is Python source: it replaces %1 in the script and is evaluated there as the list
    // of networks. With "-c" the first argument after the script is sys.argv[1], the fixture
    // folder, and the second is the file to write. The tree is built for IP version 6 with records
    // of 28 bits, which also holds the IPv4 networks.
    const QString file = Dir.filePath(Name);
    const QString script = QStringLiteral(
        "import sys; sys.path.insert(0, sys.argv[1]); import mmdb_writer as w\n"
        "open(sys.argv[2], 'wb').write(w.build(%1, 6, 28))\n").arg(Networks);
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, QStringLiteral(FLOWTALLY_FIXTURES),
                                        file});
    // A script that fails is reported with its error output, and the path is returned all the
    // same, so the caller meets a missing or incomplete file.
    EXPECT_TRUE(p.waitForFinished(test::kReadyMs) && p.exitCode() == 0) << p.readAllStandardError().toStdString();
    return file;
}

// Besides three ordinary countries, one of them IPv6, the list holds the odd records a lookup has
// to survive: a code that has no flag, a country without a code, a record without a country and a
// record that is a bare text.
const char *const kNetworks = "[('1.2.3.0/24', w.country('AU', 'Australia')),"
                              " ('5.6.7.0/24', w.country('DE', 'Germany')),"
                              " ('9.9.9.0/24', w.country('ZZ', 'Nowhere')),"
                              " ('11.0.0.0/8', {'country': {'names': {'en': 'no code'}}}),"
                              " ('12.0.0.0/8', {'continent': {'code': 'EU'}}),"
                              " ('13.0.0.0/8', 'a text'),"
                              " ('2a00::/16', w.country('GB', 'United Kingdom'))]";

// True as soon as one pixel isn't fully transparent, so a picture that was allocated but never
// drawn on is found out.
bool HasInk(const QImage &Image)
{
    for (int y = 0; y < Image.height(); ++y)
        for (int x = 0; x < Image.width(); ++x)
            if (qAlpha(Image.pixel(x, y)) > 0)
                return true;
    return false;
}

// A connection table whose rows the test sets.
struct TRow
{
    // The texts are borrowed pointers. Literals are fine; text built at run time has to stay in
    // place for as long as a refresh may read the row.
    const char *Local;
    uint16_t LocalPort;
    const char *Remote;
    uint16_t RemotePort;
    uint8_t Protocol;
    uint8_t State;
    uint32_t Pid;
    const char *Name;
    const char *Path;
};

// Stands in for the machine's table. It keeps a pointer to the test's rows and reads them anew at
// each Update, so a test changes Rows and then refreshes the window.
class TFakeNetStat : public TNetStat
{
public:
    explicit TFakeNetStat(std::vector<TRow> *Rows) : m_rows(Rows) {}
    void Update() override
    {
        for (const TRow &r : *m_rows)
            Add(Ip(r.Local), Ip(r.Remote), r.LocalPort, r.RemotePort, r.Protocol, r.State, r.Pid,
                QString::fromLatin1(r.Name), QString::fromLatin1(r.Path));
    }

private:
    std::vector<TRow> *m_rows;
};

// Opens the window over the fake table and an empty temporary folder. The settings and the process
// tracker are global, so they are saved or cleared around each test to keep one test's state out
// of the next.
class NetStatTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_trackMode = Settings().TrackMode;
        m_displayOrder = Settings().DisplayOrder;
        ProcessTrack().Clear();
    }
    void TearDown() override
    {
        // The window goes first, while the settings it was opened with still hold. Deleting a null
        // Form does nothing, so a test that deletes the window itself has to set the pointer to
        // null or open another.
        delete Form;
        Settings().TrackMode = m_trackMode;
        Settings().DisplayOrder = m_displayOrder;
        ProcessTrack().Clear();
    }

    // Builds the window from the fixture's current members: DownloadUrl and the settings have to
    // be set before the call. Form is overwritten without a delete, so an earlier window must be
    // gone by then.
    TfmNetStat *Open(const QString &DatabaseFolder = QString(), const QStringList &SystemFolders = {})
    {
        TNetStatSources sources;
        sources.CreateTable = [this] { return std::make_unique<TFakeNetStat>(&Rows); };
        // The given folder, or the empty one, comes first and the system's folders after it.
        sources.DatabaseFolders = QStringList{DatabaseFolder.isEmpty() ? Empty.path() : DatabaseFolder} + SystemFolders;
        // Downloads land in the temporary folder, which disappears with the fixture.
        sources.DownloadTarget = Empty.filePath(QStringLiteral("geolite2.mmdb"));
        sources.DownloadUrl = DownloadUrl;
        Form = new TfmNetStat(nullptr, sources);
        // Keeps the object alive after close(), so a test can still look at it and TearDown
        // doesn't delete it a second time.
        Form->setAttribute(Qt::WA_DeleteOnClose, false);
        Form->show();
        return Form;
    }

    // The shown rows' texts of a column, in tree order, the hidden ones left out.
    QStringList Column(TColumnIndex Index)
    {
        QStringList texts;
        for (PBranchlyNode n = Form->stNetStat->GetFirst(); n; n = Form->stNetStat->GetNext(n))
            if (!n->Has(nsFiltered))
                texts << Form->stNetStat->Text(n, Index);
        return texts;
    }

    std::vector<TRow> Rows;
    QTemporaryDir Empty;
    QString DownloadUrl = QStringLiteral("https://127.0.0.1:9/none");
    // Owned by the fixture: the window has no parent that would delete it.
    TfmNetStat *Form = nullptr;

private:
    quint8 m_trackMode = 0;
    quint8 m_displayOrder = 0;
};

const TRow kSsh{"0.0.0.0", 22, "0.0.0.0", 0, kProtocolTCP, tsListening, 100, "sshd", "/usr/sbin/sshd"};
// The remote address lies in a network that the test databases assign to a country, so this row is
// the one that gets a flag.
const TRow kWeb{"192.168.1.5", 50000, "1.2.3.4", 443, kProtocolTCP, tsEstablished, 200, "firefox", "/usr/bin/firefox"};
const TRow kDns{"0.0.0.0", 5353, "0.0.0.0", 0, kProtocolUDP, 0, 300, "avahi-daemon", "/usr/sbin/avahi-daemon"};

} // namespace

TEST(GeoLocationCache, EveryFlagOfTheSetIsDrawn)
{
    QWidget owner;
    TGeoLocationCache cache(&owner, QString());
    // The count is fixed on purpose: a code lost from the set would otherwise just make the loop
    // below shorter, and the test would still pass.
    ASSERT_EQ(TGeoLocationCache::FlagCodes().size(), 235);
    ASSERT_TRUE(QFileInfo(TGeoLocationCache::FlagFolder()).isDir()) << "iso-flags-svg is not installed";
    for (const QString &code : TGeoLocationCache::FlagCodes()) {
        SCOPED_TRACE(code.toStdString());
        QImage image;
        ASSERT_TRUE(cache.LoadImage(code, image));
        // A flag is scaled to the cache's own size whatever the proportions of its source picture.
        EXPECT_EQ(image.size(), QSize(cache.Width(), cache.Height()));
        EXPECT_TRUE(HasInk(image));
    }
    // The package lacks these; our own pictures stand in.
    for (const char *code : {"ea", "xk", "xx"})
        EXPECT_EQ(TGeoLocationCache::FlagSource(QString::fromLatin1(code)), QStringLiteral(":/flag_") + code);
    EXPECT_EQ(TGeoLocationCache::FlagSource("de"), TGeoLocationCache::FlagFolder() + "/de.svg");
    // Codes outside the set have no flag, even where the package has one.
    for (const char *code : {"aq", "zz", "", "DE", "../de", "d"}) {
        QImage image;
        EXPECT_FALSE(cache.LoadImage(QString::fromLatin1(code), image)) << code;
    }
}

TEST(GeoLocationCache, FlagOfAnAddress)
{
    QTemporaryDir dir;
    const QString file = WriteDatabase(dir, "countries.mmdb", kNetworks);
    QWidget owner;
    TGeoLocationCache cache(&owner, file);
    EXPECT_TRUE(cache.Available);
    // Two addresses in different countries give two pictures; the index is what the list hands to
    // its image column.
    const int au = cache.GetImageIndex("1.2.3.4");
    const int de = cache.GetImageIndex("5.6.7.8");
    EXPECT_GE(au, 0);
    EXPECT_GE(de, 0);
    EXPECT_NE(au, de);
    EXPECT_EQ(cache.GetImageIndex("1.2.3.200"), au); // drawn once per country
    EXPECT_GE(cache.GetImageIndex("2a00:1450::1"), 0);
    // Three pictures after four lookups: AU, DE and GB. The second AU address reused the first
    // one's picture.
    EXPECT_EQ(cache.Count(), 3);
    const struct
    {
        const char *Address;
        const char *Why;
    } none[] = {{"9.9.9.9", "a code without a flag"},   {"11.1.1.1", "a country without a code"},
                {"12.1.1.1", "no country"},             {"13.1.1.1", "a record that is not a map"},
                {"8.8.8.8", "an address without a record"}};
    // Each of these is a normal answer of "no flag", -1, although the reasons differ; none may
    // throw, since the list meets such records in ordinary use.
    for (const auto &c : none)
        EXPECT_EQ(cache.GetImageIndex(c.Address), -1) << c.Why;
    // A text that isn't an address is an error of the caller and throws instead of giving -1.
    EXPECT_THROW(cache.GetImageIndex("not an address"), EMMDBError);

    // Without a file the cache still works as an object: it reports itself unavailable and answers
    // each address with -1.
    TGeoLocationCache without(&owner, QString());
    EXPECT_FALSE(without.Available);
    EXPECT_EQ(without.GetImageIndex("1.2.3.4"), -1);

    QFile bad(dir.filePath("bad.mmdb"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a database");
    bad.close();
    // The constructor itself throws on a damaged file, so whoever creates the cache has to be
    // ready for it.
    EXPECT_THROW({ TGeoLocationCache broken(&owner, bad.fileName()); }, EMMDBError);
}

TEST_F(NetStatTest, ListsListeningEstablishedAndUdpEndpointsWithTheirApplication)
{
    // Seven rows go in and four are shown. The connections in TIME_WAIT and CLOSE_WAIT are left
    // out, and so is the listener with process id 0 and no name. The last row has a process id but
    // no name and is shown as "Unknown" with the id in hexadecimal.
    Rows = {kSsh, kWeb, kDns,
            {"192.168.1.5", 50001, "1.2.3.4", 443, kProtocolTCP, tsTimeWait, 200, "firefox", "/usr/bin/firefox"},
            {"192.168.1.5", 50002, "1.2.3.4", 443, kProtocolTCP, tsCloseWait, 200, "firefox", "/usr/bin/firefox"},
            {"0.0.0.0", 631, "0.0.0.0", 0, kProtocolTCP, tsListening, 0, "", ""},
            {"0.0.0.0", 68, "0.0.0.0", 0, kProtocolUDP, 0, 0x1f, "", "/usr/sbin/dhclient"}};
    Open();
    // The columns are compared in the same row order, so index 2 is the browser's connection in
    // each of the lists below.
    EXPECT_EQ(Column(0), (QStringList{"Unknown (0x1f)", "avahi-daemon", "firefox", "sshd"}));
    EXPECT_EQ(Column(1), (QStringList{"UDP", "UDP", "TCP", "TCP"}));
    EXPECT_EQ(Column(2), (QStringList{"0.0.0.0:68", "0.0.0.0:5353", "192.168.1.5:50000", "0.0.0.0:22"}));
    EXPECT_EQ(Column(3)[2], "1.2.3.4:443");
    EXPECT_EQ(Column(4)[2], "ESTABLISHED");
    EXPECT_EQ(Column(4)[3], "LISTENING");
    EXPECT_TRUE(Form->lbEnableGeolocation->isVisibleTo(Form)); // no database, a writable folder
}

TEST_F(NetStatTest, RefreshKeepsStayingRowsAndTheirSelection)
{
    Rows = {kSsh, kWeb};
    Open();
    ASSERT_EQ(Form->NodeMap.size(), 2);
    // Items(1) is sshd although the test gave that row first: the table's order isn't the order of
    // Rows. The hash, cast to a signed 64-bit number, is the key under which NodeMap keeps the
    // tree node.
    const int64_t sshKey = int64_t(Form->NetStat->Items(1)->GetHashCode());
    const PBranchlyNode ssh = Form->NodeMap.value(sshKey);
    ASSERT_EQ(Form->Item(ssh)->ModuleName, "sshd");
    Form->stNetStat->SetSelected(ssh, true);
    // The two kDns rows are equal in each field, so they hash to the same key and end up in one
    // node. With sshd that makes two nodes for three rows.
    Rows = {kSsh, kDns, kDns}; // the web row goes, the two colliding rows share one
    Form->RefreshConnections();
    EXPECT_EQ(Form->NodeMap.size(), 2);
    // The same node pointer, not just an equal row: the refresh left the node in place, which is
    // what keeps the selection.
    EXPECT_EQ(Form->stNetStat->GetFirstSelected(), ssh);
    EXPECT_EQ(Column(0), (QStringList{"sshd", "avahi-daemon"})); // new rows go to the end
    // A changed field makes a new row.
    Rows = {kSsh};
    // The state is part of the hash. A connection that changes from listening to established
    // therefore loses its old node and gets a new one under another key, and whatever was tied to
    // the old node goes with it.
    Rows[0].State = tsEstablished;
    const int64_t oldKey = sshKey;
    Form->RefreshConnections();
    ASSERT_EQ(Form->NodeMap.size(), 1);
    EXPECT_NE(Form->NodeMap.begin().key(), oldKey);
    EXPECT_EQ(Column(4), QStringList{"ESTABLISHED"});
}

// With several rows selectable, a right click leaves the selection as it
// is: the menu acts on the rows the user selected.
TEST_F(NetStatTest, RightClickKeepsTheSelectionForTheMenu)
{
    Rows = {kSsh, kWeb, kDns};
    Open();
    gui::TBranchlyStringTree *tree = Form->stNetStat;
    // Takes the first and the third row, so the click lands on a row that isn't selected.
    const PBranchlyNode first = tree->GetFirst();
    const PBranchlyNode third = tree->GetNext(tree->GetNext(first));
    ASSERT_NE(third, nullptr);
    tree->SetSelected(first, true);
    // The row's rectangle, in the list's window (the header row included).
    const TBTRect text = tree->GetDisplayRect(third, 0, true);
    const QPoint at((text.Left + text.Right) / 2, (text.Top + text.Bottom) / 2);
    QTest::mouseClick(tree->viewport(), Qt::RightButton, Qt::NoModifier, at);
    // Still the first row, and no second one: the click neither moved the selection to the third
    // row nor added it.
    EXPECT_EQ(tree->GetFirstSelected(), first);
    EXPECT_EQ(tree->GetNextSelected(first), nullptr);
    // The click returns while the menu is still open, so its actions can be checked now; the menu
    // has to be closed by hand at the end.
    EXPECT_TRUE(Form->pmNetstat->isVisible());
    for (QAction *action : {Form->acProperties, Form->acOpenLocation, Form->acSearchWeb})
        EXPECT_TRUE(action->isEnabled()) << action->objectName().toStdString();
    Form->pmNetstat->close();
}

// A sort the user chose holds through refreshes (rates by their values, not
// their texts), and the selected row stays selected while rows above it
// come and go; the list keeps its scroll position.
TEST_F(NetStatTest, TheUsersSortAndTheSelectionStayAcrossRefreshes)
{
    // The rate column is shown just in this mode, and the sort below depends on it.
    Settings().TrackMode = 1;
    // Makes a row for the table and, in the tracker, a process with the same id holding one
    // connection with the same addresses, ports and protocol, which is how the window can find the
    // rate for the row. The lock is taken last, just around the change of the map, and ends with
    // the call.
    auto rated = [](uint16_t Port, uint32_t Pid, int64_t RateIn) {
        const TRow row{"192.168.1.5", Port, "1.2.3.4", 443, kProtocolTCP, tsEstablished, Pid, "firefox",
                       "/usr/bin/firefox"};
        TConnectionInfo info;
        info.Local = Ip(row.Local);
        info.Remote = Ip(row.Remote);
        info.LocalPort = row.LocalPort;
        info.RemotePort = row.RemotePort;
        info.Protocol = 6;
        auto connection = std::make_unique<TConnectionItem>(nullptr, info);
        // One slot counts, so the rate is exactly the number written here and isn't averaged with
        // others.
        connection->RateIn().Slots[1] = RateIn;
        connection->RateIn().Count = connection->RateOut().Count = 1;
        auto process = std::make_unique<TProcessItem>();
        process->ProcessId = Pid;
        process->Connections.emplace(1, std::move(connection));
        TProcessTrackLock lock;
        lock.Processes()[Pid] = std::move(process);
        return row;
    };
    // The values are chosen so that text order would be wrong: 2000000 has to come before 500000,
    // though "5" sorts after "2" and would lead in a descending order of texts.
    const TRow fast = rated(50001, 201, 2000000), middle = rated(50002, 202, 500000), slow = rated(50003, 203, 50000);
    std::vector<std::string> names;
    // The rows keep c_str() pointers into these strings. Without the reserve a growing vector
    // would move them, and short strings carry their characters along, leaving the earlier rows
    // with dangling pointers.
    names.reserve(40);
    std::vector<TRow> fillers;
    for (int i = 0; i < 40; ++i) {
        // The numbers run from 10 to 49, so all names have the same length and sort alike as text
        // and as number.
        names.push_back("service" + std::to_string(10 + i));
        fillers.push_back({"0.0.0.0", uint16_t(2000 + i), "0.0.0.0", 0, kProtocolTCP, tsListening, uint32_t(300 + i),
                           names.back().c_str(), "/usr/sbin/service"});
    }
    Rows = {fillers.begin(), fillers.end()};
    Rows.insert(Rows.end(), {slow, fast, middle});
    Open();
    gui::TBranchlyStringTree *tree = Form->stNetStat;
    // Column 6 is the incoming rate; descending puts the fastest connection at the top and the
    // forty listeners without a rate below.
    tree->GetHeader().SetSortColumn(6);
    tree->GetHeader().SetSortDirection(sdDescending);
    auto ports = [&](int Count) {
        QStringList shown = Column(2);
        return QStringList(shown.mid(0, Count));
    };
    EXPECT_EQ(ports(3), (QStringList{"192.168.1.5:50001", "192.168.1.5:50002", "192.168.1.5:50003"}));

    PBranchlyNode chosen = tree->GetFirst();
    // Thirty steps from the first row, well past the three rated ones: the chosen row is one of
    // the listeners, and the rows that change lie above it.
    for (int i = 0; i < 30; ++i)
        chosen = tree->GetNext(chosen);
    ASSERT_NE(chosen, nullptr);
    tree->SetSelected(chosen, true);
    // The list stays where it is scrolled: the refresh holds no row in place.
    tree->ScrollIntoView(chosen, true);
    const int offset = tree->GetOffsetY();
    // The offset is negative once the list is scrolled. At 0 the check after the refresh would
    // hold without proving anything.
    ASSERT_LT(offset, 0) << "the list scrolls";

    // Two rows above it go, a faster one comes.
    const TRow fastest = rated(50004, 204, 9000000);
    // The fast and the slow connection are gone and a faster one is new, so three rated rows
    // become two. The row chosen before moves up by one.
    Rows = {fillers.begin(), fillers.end()};
    Rows.insert(Rows.end(), {fastest, middle});
    Form->RefreshConnections();
    EXPECT_EQ(ports(2), (QStringList{"192.168.1.5:50004", "192.168.1.5:50002"}));
    EXPECT_EQ(tree->GetFirstSelected(), chosen);
    // The offset is compared and not the row's place on the screen: the selected row may shift by
    // a row's height while the scroll position stays.
    EXPECT_EQ(tree->GetOffsetY(), offset);
}

// At the default font the columns fit the window as it opens: no sideways
// scrolling, every column whole.
TEST_F(NetStatTest, ColumnsFitTheWindowAsItOpens)
{
    Rows = {kSsh, kWeb, kDns};
    // Both modes are tried because they show different columns: with 1 the two rate columns need
    // room as well.
    for (quint8 trackMode : {quint8(1), quint8(0)}) {
        Settings().TrackMode = trackMode;
        Open();
        // Runs the event loop for a moment so that the layout and the scroll bars have settled
        // before they are measured.
        QTest::qWait(50);
        gui::TBranchlyStringTree *tree = Form->stNetStat;
        EXPECT_FALSE(tree->horizontalScrollBar()->isVisible()) << int(trackMode);
        int right = 0;
        TBranchlyTreeColumns &columns = tree->GetHeader().Columns();
        // The columns' order on screen can differ from their index, so the largest right edge is
        // searched instead of taking the last column's.
        for (TColumnIndex c = 0; c < TColumnIndex(columns.Count()); ++c)
            if (columns[c]->Visible()) {
                int left = 0, end = 0;
                columns[c]->GetAbsoluteBounds(left, end);
                right = std::max(right, end);
            }
        EXPECT_LE(right, tree->viewport()->width()) << int(trackMode);
        delete Form;
        // Cleared so that the next Open and TearDown don't meet a deleted window.
        Form = nullptr;
    }
}

TEST_F(NetStatTest, RatesShowOnlyInApplicationTracking)
{
    Rows = {kWeb, kSsh};
    {
        // The inner block releases the lock before the window opens. Just the browser's process is
        // entered; sshd has no entry and so no rate.
        TProcessTrackLock lock;
        auto process = std::make_unique<TProcessItem>();
        process->ProcessId = kWeb.Pid;
        TConnectionInfo info;
        info.Local = Ip(kWeb.Local);
        info.Remote = Ip(kWeb.Remote);
        info.LocalPort = kWeb.LocalPort;
        info.RemotePort = kWeb.RemotePort;
        info.Protocol = 6;
        auto connection = std::make_unique<TConnectionItem>(nullptr, info);
        connection->RateIn().Slots[1] = 5000;
        connection->RateIn().Count = 1;
        connection->RateOut().Slots[1] = 1023; // below the minimum
        connection->RateOut().Count = 1;
        process->Connections.emplace(1, std::move(connection));
        lock.Processes().emplace(kWeb.Pid, std::move(process));
    }
    Settings().TrackMode = 1;
    // Display order 1 puts column 5, outgoing, before column 6, incoming; with 0, at the end of
    // the test, the two change places.
    Settings().DisplayOrder = 1;
    Open();
    TBTHeader &header = Form->stNetStat->GetHeader();
    EXPECT_TRUE(header.Columns()[5]->Visible());
    EXPECT_TRUE(header.Columns()[6]->Visible());
    EXPECT_LT(header.Columns()[5]->Position, header.Columns()[6]->Position);
    const QStringList down = Column(6), up = Column(5);
    ASSERT_EQ(down.size(), 2);
    EXPECT_TRUE(down[0].startsWith(QStringLiteral("\u25BC"))) << down[0].toStdString();
    // 1023 is under the limit for showing a rate, so the cell stays empty, just like the cell of a
    // row without any tracked connection.
    EXPECT_EQ(up[0], QString());
    EXPECT_EQ(down[1], QString());
    // The item holds the number itself, not the shortened text of the cell.
    EXPECT_EQ(Form->Item(Form->stNetStat->GetFirst())->Rates.RateIn, 5000u);

    // A new rate reaches the kept row at the next refresh.
    {
        TProcessTrackLock lock;
        // Changes the tracker alone; the table's row stays the same. The hash therefore stays too,
        // and the refresh has to update the existing node's rate instead of replacing the node.
        lock.Processes().at(kWeb.Pid)->Connections.at(1)->RateOut().Slots[1] = 2048;
    }
    const PBranchlyNode web = Form->stNetStat->GetFirst();
    Form->RefreshConnections();
    EXPECT_EQ(Form->stNetStat->GetFirst(), web);
    EXPECT_EQ(Form->Item(web)->Rates.RateOut, 2048u);
    EXPECT_TRUE(Column(5)[0].startsWith(QStringLiteral("\u25B2")));
    delete Form;
    Form = nullptr;

    // The setting is changed between two windows, so this part covers how a window opens in the
    // other mode, not a switch while it is open.
    Settings().TrackMode = 0;
    Settings().DisplayOrder = 0;
    Open();
    EXPECT_FALSE(Form->stNetStat->GetHeader().Columns()[5]->Visible());
    EXPECT_FALSE(Form->stNetStat->GetHeader().Columns()[6]->Visible());
    EXPECT_GT(Form->stNetStat->GetHeader().Columns()[5]->Position,
              Form->stNetStat->GetHeader().Columns()[6]->Position);
}

TEST_F(NetStatTest, FlagsOfPublicRemoteAddressesAreLookedUpOnce)
{
    QTemporaryDir dir;
    // The returned path isn't needed: the window is given the folder and finds the file in it by
    // itself.
    WriteDatabase(dir, "countries.mmdb", kNetworks);
    // Two connections to the same public address, one to a private address and one to a public
    // address whose code has no flag.
    Rows = {kWeb,
            {"192.168.1.5", 50003, "1.2.3.4", 80, kProtocolTCP, tsEstablished, 200, "firefox", "/usr/bin/firefox"},
            {"192.168.1.5", 50004, "192.168.1.1", 80, kProtocolTCP, tsEstablished, 200, "curl", "/usr/bin/curl"},
            {"192.168.1.5", 50005, "9.9.9.9", 80, kProtocolTCP, tsEstablished, 200, "curl", "/usr/bin/curl"}};
    Open(dir.path());
    EXPECT_TRUE(Form->GeoLocation->Available);
    EXPECT_FALSE(Form->lbEnableGeolocation->isVisibleTo(Form));
    // Asks the tree's image callback the way painting does. The results start as null and -1, so a
    // callback that leaves them alone can be told from one that answers.
    auto image = [this](PBranchlyNode Node, TColumnIndex Column) {
        bool ghosted = false;
        int index = -1;
        TCustomImageList *images = nullptr;
        Form->stNetStat->OnGetImageIndexEx(Form->stNetStat, Node, ikNormal, Column, ghosted, index, images);
        return std::make_pair(images, index);
    };
    std::map<QString, std::pair<TCustomImageList *, int>> flags;
    for (PBranchlyNode n = Form->stNetStat->GetFirst(); n; n = Form->stNetStat->GetNext(n)) {
        flags[Form->Item(n)->GetRemoteText()] = image(n, 3);
        EXPECT_EQ(image(n, 0).first, Form->ProcessIcons);
        EXPECT_EQ(image(n, 2).first, nullptr);
    }
    EXPECT_EQ(flags["1.2.3.4:443"].first, Form->GeoLocation);
    EXPECT_GE(flags["1.2.3.4:443"].second, 0);
    // Different ports, one address: both rows get the same picture of the same image list.
    EXPECT_EQ(flags["1.2.3.4:80"], flags["1.2.3.4:443"]);
    EXPECT_EQ(flags["9.9.9.9:80"].second, -1);
    EXPECT_EQ(flags["192.168.1.1:80"].first, nullptr); // private: not looked up
    // Painting, refreshing and the loop below each ask for the images again, which would raise the
    // count if the answers weren't kept.
    Form->stNetStat->repaint();
    Form->RefreshConnections();
    for (PBranchlyNode n = Form->stNetStat->GetFirst(); n; n = Form->stNetStat->GetNext(n))
        image(n, 3);
    EXPECT_EQ(Form->Lookups, 2); // once per public address
}

TEST_F(NetStatTest, FindBoxHidesRowsWithoutTheTextAlsoNewOnes)
{
    Rows = {kSsh, kWeb, kDns};
    Open();
    // Upper case finds "firefox", so the search ignores case.
    Form->edFind->setText(QStringLiteral("FIRE"));
    EXPECT_EQ(Column(0), QStringList{"firefox"});
    Form->edFind->setText(QStringLiteral(":22"));
    EXPECT_EQ(Column(0), QStringList{"sshd"});
    Rows.push_back({"0.0.0.0", 2222, "0.0.0.0", 0, kProtocolTCP, tsListening, 400, "dropbear", "/usr/sbin/dropbear"});
    Rows.push_back({"0.0.0.0", 80, "0.0.0.0", 0, kProtocolTCP, tsListening, 500, "nginx", "/usr/sbin/nginx"});
    // Rows that arrive during a search are filtered as they come in: port 2222 fits and is shown,
    // port 80 is hidden until the box is cleared.
    Form->RefreshConnections();
    EXPECT_EQ(Column(0), (QStringList{"sshd", "dropbear"}));
    Form->edFind->clear();
    // Three first rows and two added ones: the hidden rows were kept in the tree and just come
    // back.
    EXPECT_EQ(Column(0).size(), 5);
}

TEST_F(NetStatTest, DownloadOffersAndUsesTheDatabase)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    test::LocalService service;
    ASSERT_TRUE(service.Ok()) << service.Error();
    QFile fixture(test::MaxMindFixture("v6-28"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray database = fixture.readAll();
    // Has to be set before Open, which copies the address into the window's sources.
    DownloadUrl = service.Url() + "/meta";
    Rows = {kWeb};
    Open();
    ASSERT_TRUE(Form->lbEnableGeolocation->isVisibleTo(Form));
    // Clicks the label and keeps the event loop running until the window has let go of its
    // fetcher, which marks the end of the download in success and failure alike. The ASSERT leaves
    // just the lambda.
    auto click = [this] {
        QTest::mouseClick(Form->lbEnableGeolocation, Qt::LeftButton);
        QElapsedTimer t;
        t.start();
        while (Form->Fetcher && t.elapsed() < test::kReadyMs)
            QTest::qWait(10);
        ASSERT_EQ(Form->Fetcher, nullptr);
    };

    // After an HTTP error the label stays and shows the status code, so the user can click it
    // again.
    service.SetMeta(404, "gone");
    click();
    EXPECT_TRUE(Form->lbEnableGeolocation->isVisibleTo(Form));
    EXPECT_TRUE(Form->lbEnableGeolocation->text().contains("404")) << Form->lbEnableGeolocation->text().toStdString();
    EXPECT_FALSE(Form->GeoLocation->Available);

    service.SetMeta(200, database); // a click after a failure starts again
    click();
    EXPECT_FALSE(Form->lbEnableGeolocation->isVisibleTo(Form));
    EXPECT_TRUE(Form->GeoLocation->Available);
    // The file went to the download target, and the cache was reopened on it without a new window.
    EXPECT_EQ(Form->GeoLocation->DatabaseFile, Empty.filePath("geolite2.mmdb"));
    EXPECT_GE(Form->GeoLocation->GetImageIndex("1.2.3.4"), 0);
}

// A download that fails leaves its message, and only that, in the label,
// which stays plain text (port 9 on 127.0.0.1: nothing listens there;
// libcurl's words in the user's language).
TEST_F(NetStatTest, AFailedDownloadShowsItsMessageInTheLabel)
{
    Rows = {kWeb};
    for (const auto &[Language, Reason] : {std::pair{"German", "127.0.0.1:9 hat die Verbindung abgelehnt ("},
                                           std::pair{"French", "127.0.0.1:9 a refusé la demande de connexion ("}}) {
        SCOPED_TRACE(Language);
        // Set before the window opens, so both its own texts and the later error message appear in
        // this language.
        Lang().SetLanguage(QString::fromUtf8(Language));
        // Null in the first round; in the second it is the window of the previous language, which
        // Open would otherwise leave behind.
        delete Form;
        Open();
        ASSERT_TRUE(Form->lbEnableGeolocation->isVisibleTo(Form));
        QTest::mouseClick(Form->lbEnableGeolocation, Qt::LeftButton);
        QElapsedTimer T;
        T.start();
        while (Form->Fetcher && T.elapsed() < test::kReadyMs)
            QTest::qWait(10);
        // Set back before the next assertion, which could end the test and leave the other tests
        // with a foreign language.
        Lang().SetLanguage(QStringLiteral("English"));
        ASSERT_EQ(Form->Fetcher, nullptr);
        const QString Shown = Form->lbEnableGeolocation->text();
        // The message starts the text, so no heading or prefix of the window's own stands before
        // it.
        EXPECT_TRUE(Shown.startsWith(QString::fromUtf8(Reason))) << Shown.toStdString();
        EXPECT_TRUE(Shown.endsWith(QLatin1Char(')'))) << Shown.toStdString();
        EXPECT_FALSE(Form->lbEnableGeolocation->font().bold());
        EXPECT_FALSE(Form->lbEnableGeolocation->font().underline());
    }
}

// A damaged country database (the first 500 bytes of a good one) keeps
// neither the list nor the download that mends it away: the list opens
// without flags, says in the user's language that the file is damaged, and
// the download replaces that very file, whatever its name (the download's
// own or the name the system's updaters give it), leaving no second one.
TEST_F(NetStatTest, DamagedDatabaseOpensTheListWithoutFlagsAndOffersTheDownloadThatReplacesIt)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    test::LocalService service;
    ASSERT_TRUE(service.Ok()) << service.Error();
    QFile fixture(test::MaxMindFixture("v6-28"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray database = fixture.readAll();
    // With 500 bytes or fewer the cut below would leave the database whole, and the test would
    // open a good file.
    ASSERT_GT(database.size(), 500);
    service.SetMeta(200, database);
    DownloadUrl = service.Url() + "/meta";
    Rows = {kWeb};
    const QDir folder(Empty.path());
    for (const QString &name : {QStringLiteral("geolite2.mmdb"), QStringLiteral("GeoLite2-Country.mmdb")}) {
        SCOPED_TRACE(name.toStdString());
        // The window goes before its files are removed. Hidden files are removed too, because the
        // last check of each round expects exactly one file in the folder.
        delete Form;
        Form = nullptr;
        for (const QString &file : folder.entryList(QDir::Files | QDir::Hidden))
            QFile::remove(folder.filePath(file));
        const QString damaged = folder.filePath(name);
        {
            // The inner block closes the file, and so writes it out, before the window reads it.
            QFile file(damaged);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(database.left(500));
        }
        const QString before = Lang().CurrentName();
        Lang().SetLanguage(QStringLiteral("German"));
        TfmNetStat *form = nullptr;
        // An exception is caught and noted here so that the language is set back in any case; the
        // null pointer then ends the test after that.
        try {
            form = Open(Empty.path());
        } catch (const std::exception &e) {
            ADD_FAILURE() << "the list did not open: " << e.what();
        }
        Lang().SetLanguage(before);
        ASSERT_NE(form, nullptr);
        EXPECT_FALSE(form->GeoLocation->Available);
        // The lookup is quiet as well: with a damaged database a flag is just missing, -1, and
        // nothing is thrown while the list paints.
        EXPECT_EQ(form->FlagIndex(Ip("1.2.3.4")), -1);
        EXPECT_EQ(Column(3), QStringList{"1.2.3.4:443"}); // the list itself is there
        ASSERT_TRUE(form->lbEnableGeolocation->isVisibleTo(form));
        EXPECT_TRUE(
            form->lbEnableGeolocation->text().startsWith(QStringLiteral("Die IP-Adressdatenbank ist beschädigt")))
            << form->lbEnableGeolocation->text().toStdString();
        // The label gives the message, the tool tip the full path of the damaged file.
        EXPECT_TRUE(form->lbEnableGeolocation->toolTip().contains(damaged))
            << form->lbEnableGeolocation->toolTip().toStdString();

        QTest::mouseClick(form->lbEnableGeolocation, Qt::LeftButton);
        EXPECT_TRUE(test::WaitUntil([form] { return form->Fetcher == nullptr; }, test::kReadyMs));
        EXPECT_TRUE(form->GeoLocation->Available) << form->lbEnableGeolocation->text().toStdString();
        EXPECT_FALSE(form->lbEnableGeolocation->isVisibleTo(form));
        // In the second round this differs from the window's download target, geolite2.mmdb: the
        // damaged file's path takes its place.
        EXPECT_EQ(form->GeoLocation->DatabaseFile, damaged);
        QFile replaced(damaged);
        ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
        // Compared byte for byte, so a mix of the old 500 bytes and the new content would be
        // noticed.
        EXPECT_EQ(replaced.readAll(), database);
        EXPECT_GE(form->GeoLocation->GetImageIndex("1.2.3.4"), 0);
        // Hidden files are listed too, so a temporary file left by the download would be seen
        // here.
        EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden), QStringList{name});
        EXPECT_EQ(FindCountryDatabase({Empty.path()}), damaged); // the next start finds the mended file
    }
}

// A system folder that holds only a network database (no countries) gives
// no database: the list offers the download.
TEST_F(NetStatTest, ANetworkDatabaseOfTheSystemIsNoCountryDatabase)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    QTemporaryDir system;
    // The name resembles that of a country database, so the choice between the two can't rest on
    // the prefix alone.
    ASSERT_TRUE(QFile::copy(test::MaxMindFixture("asn"), system.filePath("GeoLite2-ASN.mmdb")));
    Rows = {kWeb};
    // The first folder searched is the fixture's empty one, so whatever is found comes from the
    // system folder.
    Open(QString(), {system.path()});
    EXPECT_FALSE(Form->GeoLocation->Available);
    EXPECT_TRUE(Form->lbEnableGeolocation->isVisibleTo(Form));
    // The ordinary offer and not the message about a damaged file: a database of another kind
    // counts as none.
    EXPECT_EQ(Form->lbEnableGeolocation->text(), QStringLiteral("Download IP address database and enable geolocation"));
    // With a country database beside it, that one is used.
    delete Form;
    // The other database stays in the folder, so the search has to pass over it and choose this
    // one.
    ASSERT_TRUE(QFile::copy(test::MaxMindFixture("v6-24"), system.filePath("GeoLite2-Country.mmdb")));
    Open(QString(), {system.path()});
    EXPECT_TRUE(Form->GeoLocation->Available);
    EXPECT_EQ(Form->GeoLocation->DatabaseFile, system.filePath("GeoLite2-Country.mmdb"));
    EXPECT_FALSE(Form->lbEnableGeolocation->isVisibleTo(Form));
    EXPECT_GE(Form->FlagIndex(Ip("1.2.3.4")), 0);
}

TEST_F(NetStatTest, DownloadFetchesTheMonthlyGzipOfTheBuildsAddressAndCreditsIt)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    test::LocalService service;
    ASSERT_TRUE(service.Ok());
    QFile fixture(test::MaxMindFixture("dbip-country"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray database = fixture.readAll();
    // The build's address with its host replaced by the local stand-in.
    const QString built = QString::fromUtf8(kCountryDatabaseUrl);
    ASSERT_TRUE(built.startsWith("https://") && built.contains("{YYYY-MM}")) << built.toStdString();
    const QString path = built.mid(built.indexOf('/', 8));
    // Redirects the address for the whole process, so it is taken back once the download is over.
    SetOutsideAddress(TOutsideAddress::CountryDatabase, service.Url() + path);
    // This month's file (and last month's, in case the month turns meanwhile).
    QProcess gzip;
    gzip.start("gzip", {"-c"});
    gzip.write(database);
    // gzip reads until the end of its input and would wait until the timeout without this.
    gzip.closeWriteChannel();
    ASSERT_TRUE(gzip.waitForFinished(60000));
    const QByteArray packed = gzip.readAllStandardOutput();
    // In UTC, so the month served doesn't depend on the machine's time zone. Going back a month
    // from a late day is harmless: from 31 March Qt gives the last day of February, still the
    // previous month.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    for (const QDate month : {today, today.addMonths(-1)})
        service.ServeFile(QString(path).replace("{YYYY-MM}", month.toString("yyyy-MM")), packed);

    DownloadUrl.clear(); // the list's own default
    Rows = {kWeb};
    Open();
    // The credit belongs to the database in use, so it is hidden as long as there is none.
    EXPECT_FALSE(Form->lbGeoAttribution->isVisibleTo(Form));
    ASSERT_TRUE(Form->lbEnableGeolocation->isVisibleTo(Form));
    QTest::mouseClick(Form->lbEnableGeolocation, Qt::LeftButton);
    EXPECT_TRUE(test::WaitUntil([this] { return Form->Fetcher == nullptr; }, 60000));
    // Taken back before the checks, so that a failing one can't leave the redirection to later
    // tests.
    SetOutsideAddress(TOutsideAddress::CountryDatabase, std::nullopt);
    EXPECT_TRUE(Form->GeoLocation->Available) << Form->lbEnableGeolocation->text().toStdString();
    EXPECT_EQ(Form->GeoLocation->DatabaseFile, Empty.filePath("geolite2.mmdb"));
    // The lookup works on the saved file, so the gzip was unpacked on the way and not stored as it
    // came.
    EXPECT_GE(Form->GeoLocation->GetImageIndex("1.2.3.4"), 0);
    // The origin is recognised from the database that was loaded, and the credit with its link
    // depends on it.
    EXPECT_TRUE(Form->GeoLocation->FromDbIp);
    EXPECT_TRUE(Form->lbGeoAttribution->isVisibleTo(Form));
    EXPECT_TRUE(Form->lbGeoAttribution->text().contains("https://db-ip.com"));
    EXPECT_TRUE(Form->lbGeoAttribution->text().contains("IP geolocation by DB-IP"));
}

TEST_F(NetStatTest, ClosingDuringADownloadCancelsIt)
{
    // At this speed the 5000000 bytes asked for below take about 25 seconds, so the download is
    // surely still running when the window closes after the first 50000.
    test::LocalService service(200000); // 200 kB a second
    ASSERT_TRUE(service.Ok()) << service.Error();
    DownloadUrl = service.Url() + "/__down?bytes=5000000";
    Open();
    QTest::mouseClick(Form->lbEnableGeolocation, Qt::LeftButton);
    // Becomes null by itself when the fetcher is deleted, so the test can watch an object it
    // doesn't own.
    QPointer<TGeoLocationFetcher> fetcher(Form->Fetcher);
    ASSERT_TRUE(fetcher);
    QElapsedTimer t;
    t.start();
    while (fetcher->BytesReceived < 50000 && t.elapsed() < test::kReadyMs)
        QTest::qWait(10);
    EXPECT_TRUE(Form->lbEnableGeolocation->text().startsWith("Download: ")) << Form->lbEnableGeolocation->text().toStdString();
    // The window object outlives this, because deletion on close was switched off; its members can
    // still be read.
    Form->close();
    // The window drops the fetcher at once, while the fetcher may need the event loop a little
    // longer to end and delete itself.
    EXPECT_EQ(Form->Fetcher, nullptr);
    t.restart();
    while (fetcher && t.elapsed() < test::kReadyMs)
        QTest::qWait(10);
    EXPECT_FALSE(fetcher); // it freed itself
    // Neither the target nor a partial file, hidden or not, is left in the folder.
    EXPECT_EQ(QDir(Empty.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The machine's own table: a listening TCP socket and a UDP socket of this
// process appear within two refreshes and leave when closed. (Connections
// over the loopback interface are never listed, so the sockets listen on
// the wildcard address; nothing is sent.)
TEST(NetStatWindow, OwnSocketsComeAndGo)
{
    QTemporaryDir empty;
    // CreateTable stays unset, which makes the window use the machine's own table instead of a
    // fake one.
    TNetStatSources sources;
    sources.DatabaseFolders = {empty.path()};
    sources.DownloadTarget = empty.filePath("geolite2.mmdb");
    TfmNetStat form(nullptr, sources);
    // The window lives on the stack here, so deleting itself on close would be an error.
    form.setAttribute(Qt::WA_DeleteOnClose, false);
    auto server = std::make_unique<QTcpServer>();
    // Port 0 lets the system choose a free port, so the test can't clash with a service on the
    // machine; the real number is read back below.
    ASSERT_TRUE(server->listen(QHostAddress::AnyIPv4, 0));
    auto udp = std::make_unique<QUdpSocket>();
    ASSERT_TRUE(udp->bind(QHostAddress::AnyIPv4, 0));
    const QString tcpText = QStringLiteral("0.0.0.0:%1").arg(server->serverPort());
    const QString udpText = QStringLiteral("0.0.0.0:%1").arg(udp->localPort());
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // Searches by the local endpoint's text and gives null when there is no such row. The item
    // belongs to the window and may be gone after a refresh, so the tests call this again each
    // time instead of keeping the pointer.
    auto find = [&form](const QString &Local) -> TfmNetStat::TNetStatItemEx * {
        for (PBranchlyNode n = form.stNetStat->GetFirst(); n; n = form.stNetStat->GetNext(n))
            if (form.Item(n)->GetLocalText() == Local)
                return form.Item(n);
        return nullptr;
    };
    // Stops as soon as both sockets are listed, after two refreshes at the latest.
    for (int i = 0; i < 2 && !(find(tcpText) && find(udpText)); ++i)
        form.RefreshConnections();
    ASSERT_TRUE(find(tcpText));
    ASSERT_TRUE(find(udpText));
    EXPECT_EQ(find(tcpText)->ProcessId, uint32_t(QCoreApplication::applicationPid()));
    // Goes from the item's hash through NodeMap to its node, the same key the refresh uses, and
    // expects the name of the test program itself in the first column.
    EXPECT_EQ(form.stNetStat->Text(form.NodeMap.value(int64_t(find(tcpText)->GetHashCode())), 0), self);
    EXPECT_EQ(find(tcpText)->GetStateText(), "LISTENING");
    EXPECT_EQ(find(udpText)->Protocol, kProtocolUDP);
    // Destroying the objects closes the sockets; a single refresh then has to remove both rows.
    server.reset();
    udp.reset();
    form.RefreshConnections();
    EXPECT_FALSE(find(tcpText));
    EXPECT_FALSE(find(udpText));
}
