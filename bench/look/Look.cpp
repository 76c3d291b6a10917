// Pictures of every window of the program, to look at: each window is
// filled from a sample database of this program's own (in a temporary
// folder), shown in the chosen language and scheme, and saved as a PNG.
// Not a test: nothing is judged. Run by `make look`; see README.
//
//   flowtally-look [--language NAME] [--scheme light|dark] [--out FOLDER]
//                  [--only NAME,...] [--list]
#include "app/GUI.Adapters.h"
#include "app/GUI.MainView.h"
#include "app/GUI.RouterSelect.h"
#include "app/GUI.TrackingNotice.h"
#include "app/MainViewEnvironment.h"
#include "display/DarkTestForm.h"
#include "display/GUI.About.h"
#include "display/GUI.Graph.h"
#include "display/GUI.TimedMessage.h"
#include "display/GUI.TimedMessagePostpone.h"
#include "display/GUI.TimedMessageShutdown.h"
#include "display/GUI.TrayClickPopup.h"
#include "display/GUI.Welcome.h"
#include "display/linux/Linux.DarkMode.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Quota.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/FakeSecretStore.h"
#include "engine/General.Lang.h"
#include "engine/NetUtil.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "reporting/GUI.Quota.h"
#include "reporting/GUI.QuotaModify.h"
#include "reporting/Core.AutoReports.h"
#include "reporting/GUI.UsageReport.h"
#include "tools/Core.PeerSync.h"
#include "tools/GUI.AutoReports.Edit.h"
#include "tools/GUI.Downtime.h"
#include "tools/GUI.EmailSettings.h"
#include "tools/GUI.HiddenSettings.h"
#include "tools/GUI.NetSelection.h"
#include "tools/GUI.NetStat.h"
#include "display/GUI.PassPrompt.h"
#include "reporting/GUI.ResetInit.h"
#include "tools/GUI.SchedSpeedTest.h"
#include "tools/GUI.Settings.Snmp.h"
#include "tools/GUI.Settings.Reports.h"
#include "tools/GUI.Settings.h"
#include "tools/GUI.SpeedTest.h"
#include "tools/GUI.Uptime.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QComboBox>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <vector>

using namespace flowtally;

namespace {

// Draws the program's windows into PNG files from made-up data. main first points the home and the
// XDG folders at a temporary directory, then fills the database and the shared engine objects such
// as Settings(), Quota() and Uptime(), and only then opens windows, which take their contents from
// there. Each window goes through a TLook, which makes it, lets it paint, grabs it and deletes it;
// a callback can take further pictures of its tabs, lists or menus while it is open. Some pictures
// need the shared state changed for a moment, so the order of the calls in main matters.
QTextStream &Out()
{
    static QTextStream Stream(stdout);
    return Stream;
}

// Lets the window lay itself out, load and paint.
void Settle(int Ms = 300)
{
    // processEvents returns as soon as nothing is pending, so the loop is what waits out the full
    // time and gives timers and late repaints their turn. The body runs at least once, even for 0
    // ms.
    QElapsedTimer T;
    T.start();
    do
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    while (T.elapsed() < Ms);
}

// Decides which pictures are asked for, takes them, and counts those written and those that
// failed. Save, SaveScreen, Menu and ComboList return at once for a name that is not wanted, so
// callers need not ask first unless the preparation is costly or changes shared state.
class TLook
{
public:
    TLook(const QString &Folder, const QStringList &Only, bool ListOnly)
        : m_folder(Folder), m_only(Only), m_listOnly(ListOnly)
    {
    }

    // A part of --only matches a whole name or the beginning of one up to a hyphen: "settings"
    // takes settings, settings-3 and settings-scheme-list, while "time" does not take
    // timed-notice. An empty list wants each picture, and --list wants none.
    bool Wanted(const QString &Name) const
    {
        if (m_listOnly)
            return false;
        if (m_only.isEmpty())
            return true;
        for (const QString &Part : m_only)
            if (Name == Part || Name.startsWith(Part + QLatin1Char('-')))
                return true;
        return false;
    }
    // Whether the window Name is opened: for its own picture or one of
    // those taken of it (Name-something).
    bool WantedWindow(const QString &Name) const
    {
        if (Wanted(Name))
            return true;
        // The comparison the other way round: for --only settings-3 the picture "settings" is not
        // wanted, but "settings-3" begins with "settings-", so the window still has to be opened.
        // Its own picture is then skipped by Save.
        for (const QString &Part : m_only)
            if (!m_listOnly && Part.startsWith(Name + QLatin1Char('-')))
                return true;
        return false;
    }
    // Saves what Widget shows as Name.png.
    void Save(const QString &Name, QWidget *Widget)
    {
        if (!Wanted(Name))
            return;
        const QString File = QDir(m_folder).filePath(Name + QStringLiteral(".png"));
        const QPixmap Picture = Widget->grab();
        // A widget of no size gives a null pixmap. It is reported, but counts neither as saved nor
        // as failed.
        if (Picture.isNull()) {
            Out() << Name << " shows nothing (no size)" << Qt::endl;
            return;
        }
        // The file format follows from the .png at the end of the name.
        if (Picture.save(File)) {
            Out() << File << Qt::endl;
            ++m_saved;
        } else {
            Out() << "could not write " << File << Qt::endl;
            ++m_failed;
        }
    }
    // Saves what the screen shows as Name.png, as a window manager stacks
    // the windows: ordinary ones, then modal dialogs, then those that stay on
    // top of all.
    void SaveScreen(const QString &Name)
    {
        if (!Wanted(Name))
            return;
        QList<QWidget *> Shown;
        for (QWidget *W : QApplication::topLevelWidgets())
            if (W->isVisible() && !qobject_cast<QMenu *>(W))
                Shown << W;
        // The on-top hint is tested first, so a modal dialog that also stays on top lands in layer
        // 2.
        const auto Layer = [](QWidget *W) {
            return (W->windowFlags() & Qt::WindowStaysOnTopHint) ? 2 : W->isModal() ? 1 : 0;
        };
        // Painting goes from first to last, so higher layers must come last. The stable sort
        // leaves windows of the same layer in the order Qt lists them.
        std::stable_sort(Shown.begin(), Shown.end(), [&](QWidget *A, QWidget *B) { return Layer(A) < Layer(B); });
        QRect Area;
        // The smallest rectangle around the windows: 400x300 at (0,0) and 400x300 at (100,50) give
        // 500x350. Each window is then drawn at its place relative to that rectangle's corner,
        // which need not be (0,0).
        for (QWidget *W : Shown)
            Area |= W->geometry();
        QPixmap Picture(Area.size());
        Picture.fill(QColor(0x40, 0x40, 0x48));
        {
            // The painter lives in a block of its own, so that it has finished with the pixmap
            // before the pixmap is saved.
            QPainter Painter(&Picture);
            for (QWidget *W : Shown)
                Painter.drawPixmap(W->geometry().topLeft() - Area.topLeft(), W->grab());
        }
        const QString File = QDir(m_folder).filePath(Name + QStringLiteral(".png"));
        // With no window visible the rectangle stays empty, and the picture counts as failed.
        if (!Area.isEmpty() && Picture.save(File)) {
            Out() << File << Qt::endl;
            ++m_saved;
        } else {
            Out() << "could not write " << File << Qt::endl;
            ++m_failed;
        }
    }
    // Shows a window made by Create, saves it, runs More on it, closes it.
    void Window(const QString &Name, const std::function<QWidget *()> &Create,
                const std::function<void(QWidget *)> &More = {})
    {
        // Noted before the test below, so that --list knows the names of windows it never opens.
        m_names << Name;
        if (!WantedWindow(Name))
            return;
        // The QPointer turns null if the window deletes itself while events run, in Settle or in
        // More. It is tested again after both.
        QPointer<QWidget> W = Create();
        // A child widget would be drawn inside its parent; the flag makes it a window of its own.
        // It is set before show() because changing the flags hides a widget.
        if (W->parentWidget() && !W->isWindow())
            W->setWindowFlag(Qt::Window);
        // Keeps the deletion here: close() lets the window run its close handling, and the delete
        // after it frees the window at a known point.
        W->setAttribute(Qt::WA_DeleteOnClose, false);
        W->show();
        Settle();
        if (!W) {
            Out() << Name << " closed itself" << Qt::endl;
            ++m_failed;
            return;
        }
        Save(Name, W);
        if (More)
            More(W);
        if (W) {
            W->close();
            delete W.data();
        }
        // The application's event loop is never started in this program, so objects handed to
        // deleteLater are cleared out here, before the next window is made.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A pop-up menu as it opens.
    void Menu(const QString &Name, QMenu *Menu, bool Hot = true)
    {
        if (!Wanted(Name))
            return;
        // popup() returns at once, where exec() would block until the menu is closed.
        Menu->popup(QPoint(40, 40));
        if (Hot)
            for (QAction *A : Menu->actions())
                if (A->isVisible() && A->isEnabled() && !A->isSeparator()) {
                    // Highlights the first entry that can be chosen, so that the picture also
                    // shows the colours of a selected entry.
                    Menu->setActiveAction(A);
                    break;
                }
        Settle(150);
        Save(Name, Menu);
        Menu->hide();
    }
    // A combo box's open list, with the combo box above it.
    void ComboList(const QString &Name, QComboBox *Combo)
    {
        if (!Wanted(Name))
            return;
        Combo->showPopup();
        Settle(150);
        // The open list lies in a top-level window of its own, which view()->window() finds;
        // grabbing the combo box would not show it.
        Save(Name, Combo->view()->window());
        Combo->hidePopup();
    }

    int Saved() const { return m_saved; }
    int Failed() const { return m_failed; }
    const QStringList &Names() const { return m_names; }

private:
    QString m_folder;
    QStringList m_only;
    bool m_listOnly;
    // Names in the order of the calls to Window. Pictures taken directly through Save, Menu or
    // ComboList are not in it.
    QStringList m_names;
    int m_saved = 0;
    // Anything above 0 makes the program exit with 1.
    int m_failed = 0;
};

// A connection table of sample rows.
class TSampleNetStat : public TNetStat
{
public:
    void Update() override
    {
        struct Row
        {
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
        static const Row Rows[] = {
            {"192.168.1.5", 50010, "5.6.7.8", 443, kProtocolTCP, tsEstablished, 200, "firefox", "/usr/bin/firefox"},
            {"192.168.1.5", 50011, "1.2.3.4", 443, kProtocolTCP, tsEstablished, 210, "curl", "/usr/bin/curl"},
            {"192.168.1.5", 50012, "9.9.9.9", 22, kProtocolTCP, tsEstablished, 220, "ssh", "/usr/bin/ssh"},
            {"2a00::5", 50013, "2a00::1", 443, kProtocolTCP, tsEstablished, 200, "firefox", "/usr/bin/firefox"},
            {"0.0.0.0", 631, "0.0.0.0", 0, kProtocolTCP, tsListening, 300, "cupsd", "/usr/sbin/cupsd"},
            {"0.0.0.0", 5353, "0.0.0.0", 0, kProtocolUDP, 0, 310, "avahi-daemon", "/usr/sbin/avahi-daemon"},
        };
        for (const Row &R : Rows) {
            TIPAddr Local, Remote;
            StrToIP(QString::fromLatin1(R.Local), Local);
            StrToIP(QString::fromLatin1(R.Remote), Remote);
            Add(Local, Remote, R.LocalPort, R.RemotePort, R.Protocol, R.State, R.Pid, QString::fromLatin1(R.Name),
                QString::fromLatin1(R.Path));
        }
    }
};

// A country database of sample networks, written by the tests' writer
// (empty when python3 cannot write it: the list then shows no flags).
QString WriteCountryDatabase(const QString &Folder)
{
    const QString File = QDir(Folder).filePath(QStringLiteral("countries.mmdb"));
    const QString Script = QStringLiteral(
        "import sys; sys.path.insert(0, sys.argv[1]); import mmdb_writer as w\n"
        "open(sys.argv[2], 'wb').write(w.build([('1.2.3.0/24', w.country('AU', 'Australia')),"
        " ('5.6.7.0/24', w.country('DE', 'Germany')), ('9.9.9.0/24', w.country('CH', 'Switzerland')),"
        " ('2a00::/16', w.country('GB', 'United Kingdom'))], 6, 28))\n");
    QProcess P;
    // With -c, Python puts "-c" itself at sys.argv[0], so the fixtures folder, where mmdb_writer
    // is imported from, is argv[1] and the file to write is argv[2].
    P.start(QStringLiteral("python3"), {QStringLiteral("-c"), Script, QStringLiteral(FLOWTALLY_FIXTURES), File});
    // The file name is returned only after a normal end within 60 seconds and exit code 0. If
    // python3 cannot be started, waitForFinished is false and the result is empty.
    return P.waitForFinished(60000) && P.exitCode() == 0 ? File : QString();
}

// The sample records: two adapters, two users, a month of hours, speed
// tests, uptime and downtime.
void FillDatabase()
{
    // The days are counted back from today, so the samples fall into the current periods whenever
    // the program is run.
    const QDate Today = QDate::currentDate();
    QStringList Sql = {
        QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1), "
                       "(2, 'wlan0', 0, 'Wireless', 0)"),
        QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'bob')"),
        QStringLiteral("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC) VALUES (1, '/usr/bin/firefox', 'firefox'), "
                       "(2, '/usr/bin/ssh', 'ssh'), (3, '/usr/bin/curl', 'curl')"),
    };
    // Forty days of four hours each make 160 usage rows, all on adapter 1. The odd hours, 9 and
    // 13, belong to user 2 and the even ones to user 1.
    for (int Back = 0; Back < 40; ++Back) {
        const QString Day = Today.addDays(-Back).toString(Qt::ISODate);
        for (int Hour : {2, 9, 13, 20}) {
            // A factor from 1 to 11 that varies without chance, so the charts have the same shape
            // on each run. Today at hour 2 it is 1 + 2 % 11 = 3, which gives 540,000,000 bytes in
            // and 63,000,000 out.
            const qint64 Scale = 1 + (Back * 7 + Hour) % 11;
            Sql << QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                                  "(1, %1, '%2', %3, %4, %5)")
                       .arg(Hour % 2 ? 2 : 1)
                       .arg(Day)
                       .arg(Hour)
                       .arg(Scale * 180000000)
                       .arg(Scale * 21000000);
        }
        Sql << QStringLiteral("INSERT INTO UPTIME VALUES ('%1', 10, %2, 900, 60)").arg(Day).arg(8 + Back % 9);
    }
    const QString Yesterday = Today.addDays(-1).toString(Qt::ISODate);
    // One arg() call replaces each %1 in the text, so both rows get the same day. The report row
    // further down relies on this too, and its %yyyy%, %mm% and %dd% stay as they are because
    // arg() replaces only numbered markers.
    Sql << QStringLiteral("INSERT INTO DOWNTIME VALUES ('%1', '01:10:00', 25), ('%1', '14:02:00', 310)").arg(Yesterday);
    for (int Back : {1, 3, 8})
        Sql << QStringLiteral("INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT, IP_ADDRESS, "
                              "LOCATION, ISP_NAME) VALUES ('%1 10:00:00', %2, 11000000, 2300000, 12500000, 2500000, "
                              "'192.0.2.10', 'Berlin', 'Example ISP')")
                   .arg(Today.addDays(-Back).toString(Qt::ISODate))
                   .arg(8 + Back);
    // Scheduled reports of each kind, the POST one failing.
    Sql << QStringLiteral("INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN, CONTENT) VALUES "
                          "('{0B7C1D2E-3F40-4152-8364-75869708A9B1}', 1, 0, 1, "
                          "'/home/alice/Reports/auto-%yyyy%-%mm%-%dd%.csv', '%1', 1), "
                          "('{0B7C1D2E-3F40-4152-8364-75869708A9B2}', 0, 1, 0, 'alice@example.org', '%1', 1), "
                          "('{0B7C1D2E-3F40-4152-8364-75869708A9B3}', 2, 2, 4, "
                          "'https://127.0.0.1:9/flowtally/report', '%1', 1)")
               .arg(Today.addDays(-1).toString(Qt::ISODate));
    // Held for the whole batch. The statements run in the order of the list, so adapters, users
    // and programs are there before the rows that refer to them.
    DBLocker Lock(Database());
    for (const QString &Statement : Sql)
        Database().ExecSQL(Statement);
}

// Processes with rates, for the graph window's application list.
void AddProcesses()
{
    // Each sample process gets a single connection that carries both of its rates. The rates are
    // written straight into the connection, so no tracker has to run for them.
    struct Proc
    {
        uint32_t Pid;
        const char *Path;
        const char *Name;
        int64_t In, Out;
    };
    for (const Proc &P : {Proc{1, "/usr/bin/firefox", "Firefox", 2400000, 180000},
                          Proc{2, "/usr/bin/ssh", "ssh", 1200, 800},
                          Proc{3, "/usr/lib/apt/methods/http", "http", 650000, 9000}}) {
        auto Process = std::make_unique<TProcessItem>();
        Process->ProcessId = P.Pid;
        Process->ImagePath = QString::fromUtf8(P.Path);
        Process->DisplayName = QString::fromUtf8(P.Name);
        auto Conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
        Conn->RateIn().Slots[1] = P.In;
        Conn->RateOut().Slots[1] = P.Out;
        Conn->RateIn().Count = Conn->RateOut().Count = 1;
        Process->Connections.emplace(P.Pid, std::move(Conn));
        // The item is complete before the lock is taken, so the lock covers just the insertion.
        // The list owns the item from then on, under the same number as its ProcessId.
        TProcessTrackLock Lock;
        Lock.Processes()[P.Pid] = std::move(Process);
    }
}

// Every tab page of a tab widget, one picture each.
// The Reports page's Test of an order whose delivery fails: the error box,
// and what lies on the screen while it is open, with the minute's check of
// the scheduled reports (as the main window runs it) coming meanwhile; the
// scheduler shows no failure of its own.
void LookAtAFailedReportTest(TLook &Look, TfmSettings *Form)
{
    Form->pcMain->setCurrentWidget(Form->tsReports);
    // An order whose delivery is meant to fail: it posts to port 1 of the loopback address.
    auto Order = std::make_unique<TAutoReport>();
    Order->Name = QUuid::createUuid();
    Order->Output = roHttpPost;
    Order->Format = rfTXT;
    Order->Content = rcUsage;
    Order->Target = QStringLiteral("http://127.0.0.1:1/");
    // The list takes ownership. The plain pointer serves to find the report's row and to delete
    // the report at the end.
    TAutoReport *Report = AutoReports().Add(std::move(Order));
    TfrSettingsReports *Page = Form->frReports;
    // The report gets its row only with the refresh, so this comes before the search through the
    // rows.
    Page->RefreshList();
    for (PBranchlyNode Node = Page->stAutoReports->GetFirstChild(nullptr); Node;
         Node = Page->stAutoReports->GetNextSibling(Node))
        if (Page->stAutoReports->NodeObject<TAutoReport>(Node) == Report) {
            // Selects the new report's row, so that the test action below works on this report and
            // not on one of the samples.
            Page->stAutoReports->SetSelected(Node, true);
            Page->AutoReportSelected();
        }
    Settle();
    QTimer Watch;
    // The error box runs an event loop of its own inside trigger() below, so code after that call
    // cannot reach the box while it is open. This timer fires within that loop, looks for the box
    // every 50 ms, takes the picture and closes the box.
    QObject::connect(&Watch, &QTimer::timeout, [&Look, &Watch] {
        auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!Box)
            return;
        // Stopped first, because the waiting below runs events, and another tick would enter this
        // handler a second time while the box is still open.
        Watch.stop();
        AutoReports().CheckDue();
        AutoReports().WaitIdle(30000);
        Settle(600);
        Look.SaveScreen(QStringLiteral("settings-report-test"));
        // Closing the box ends its event loop and lets trigger() return.
        Box->accept();
    });
    Watch.start(50);
    Page->acTestReport->trigger();
    // If no box came up, the timer is still running at this point.
    Watch.stop();
    // The same check once more with the box gone, so that the second picture can be compared with
    // the first.
    AutoReports().CheckDue();
    AutoReports().WaitIdle(30000);
    Settle(600);
    Look.SaveScreen(QStringLiteral("settings-report-test-after"));
    // Events have run since the report was added, so the pointer is looked up in the list before
    // it is used. Deleting the report leaves the list with the samples alone.
    if (AutoReports().Contains(Report))
        AutoReports().Delete(Report);
}

void EachTab(TLook &Look, const QString &Name, QWidget *Window, QTabWidget *Tabs)
{
    // Starts at 1 because Window has already saved the first page under the plain name: three tabs
    // give NAME, NAME-1 and NAME-2. The first page is brought back at the end, so callers go on
    // from a known state.
    for (int I = 1; I < Tabs->count(); ++I) {
        Tabs->setCurrentIndex(I);
        Settle(400);
        Look.Save(QStringLiteral("%1-%2").arg(Name).arg(I), Window);
    }
    Tabs->setCurrentIndex(0);
}

} // namespace

// Returns 2 for a wrong scheme or language or a folder that cannot be made, 1 when there is no
// temporary folder or a picture could not be taken or written, and otherwise 0, also after --list.
int main(int argc, char **argv)
{
    // Nothing of the user's is read or written: a home of its own, no
    // session bus (no secret service, no portal), and a screen only when
    // one is asked for.
    QTemporaryDir Home;
    // Home is the first local of main and so is destroyed last: the folder is removed after the
    // windows and the application object are gone.
    if (!Home.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // The environment is set before the QApplication exists, because Qt reads the platform and its
    // folders from there. Each variable gets a subfolder named after itself.
    for (const char *Name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(Name, Home.filePath(QString::fromLatin1(Name)).toLocal8Bit());
    qputenv("HOME", Home.path().toLocal8Bit());
    // The runtime folder has to belong to its owner alone; Qt complains about one with wider
    // permissions.
    QDir(Home.path()).mkdir(QStringLiteral("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", Home.filePath(QStringLiteral("run")).toLocal8Bit());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A platform chosen by the caller is kept, so the windows can also be watched on a real
    // screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("flowtally-look"));

    QCommandLineParser Parser;
    Parser.setApplicationDescription(QStringLiteral("Saves a picture of every window of Flowtally."));
    Parser.addHelpOption();
    const QCommandLineOption LanguageOption({QStringLiteral("l"), QStringLiteral("language")},
                                            QStringLiteral("The language of the windows (a section of the language "
                                                           "table, e.g. German)."),
                                            QStringLiteral("name"), QStringLiteral("English"));
    const QCommandLineOption SchemeOption({QStringLiteral("s"), QStringLiteral("scheme")},
                                          QStringLiteral("light or dark."), QStringLiteral("scheme"),
                                          QStringLiteral("light"));
    const QCommandLineOption OutOption({QStringLiteral("o"), QStringLiteral("out")},
                                       QStringLiteral("The folder the pictures go to."), QStringLiteral("folder"),
                                       QStringLiteral("look"));
    const QCommandLineOption OnlyOption(QStringLiteral("only"),
                                        QStringLiteral("Only these pictures (names or name prefixes, comma-separated)."),
                                        QStringLiteral("names"));
    const QCommandLineOption ListOption(QStringLiteral("list"), QStringLiteral("Lists the languages and windows."));
    Parser.addOptions({LanguageOption, SchemeOption, OutOption, OnlyOption, ListOption});
    Parser.process(App);

    // The scheme is taken in any case, so "Dark" works. The language below has to match a name of
    // the table exactly.
    const QString Scheme = Parser.value(SchemeOption).toLower();
    if (Scheme != QLatin1String("light") && Scheme != QLatin1String("dark")) {
        std::fprintf(stderr, "--scheme is light or dark\n");
        return 2;
    }
    const bool Dark = Scheme == QLatin1String("dark");
    const QString Language = Parser.value(LanguageOption);
    if (!Lang().Names().contains(Language)) {
        std::fprintf(stderr, "no language \"%s\"; there are: %s\n", qPrintable(Language),
                     qPrintable(Lang().Names().join(QStringLiteral(", "))));
        return 2;
    }
    const QString Folder = Parser.value(OutOption);
    // --list writes no pictures, so it makes no folder either.
    if (!Parser.isSet(ListOption) && !QDir().mkpath(Folder)) {
        std::fprintf(stderr, "cannot make the folder %s\n", qPrintable(Folder));
        return 2;
    }

    // The sample database and the settings a user of this scheme has.
    SetDatabaseFileName(Home.filePath(QStringLiteral("Flowtally.db3")));
    // The rows go in before the Load calls below, so that what those read from the database is
    // already there.
    FillDatabase();
    std::map<QString, QString> Secrets;
    SetSecretStore(std::make_unique<test::FakeSecretStore>(true, &Secrets));
    test::KeepServicesOnLoopback();
    Uptime().Hooks.Resolvers = {};
    Uptime().Hooks.IsPrimary = [] { return false; };
    Adapters().SetSources({[] { return std::make_unique<TIfList>(); }, {}, {}});
    NetSelections().Load();
    Adapters().Load();
    TSettings &S = Settings();
    S.Load();
    AutoReports().Load();
    // Set after Load, so that loaded values do not replace them.
    S.DarkMode = Dark;
    S.SetColorScheme(TSettings::DefaultSchemeName(Dark));
    S.GeneralLeftPane = 0;
    S.GeneralRightPane = 5;
    S.ShowUsageChart = true;
    S.EnableUptime = true;
    S.SmtpHost = QStringLiteral("smtp.example.org:587");
    S.SmtpUser = QStringLiteral("me");
    // A reference to the shared quota, not a copy: the quota windows read these values, and the
    // quota-zero picture changes two of them for a while.
    TQuota &Q = Quota();
    Q.Kind = 2;
    Q.Hours = 1;
    Q.Unit = 1;
    Q.OnPeakAllowance = 40;
    Q.OffPeakAllowance = 60;
    AddProcesses();
    // The uptime monitor up for an hour (it pings nothing: no resolvers).
    Uptime().SetActive(true);
    // There is a monitor to ask for only once the uptime is active, and the pointer is tested all
    // the same. The state is set by hand, as changed 3725 seconds ago, which is 1 hour, 2 minutes
    // and 5 seconds.
    if (TUptimeMonitor *Monitor = Uptime().Monitor()) {
        Monitor->LastBest = 18;
        Monitor->StateChanged = DayTime::fromDateTime(QDateTime::currentDateTime().addSecs(-3725));
        Monitor->State = usUp;
    }

    TDarkMode DarkMode(nullptr);
    if (Dark)
        DarkMode.Apply();
    // The hook keeps a reference to DarkMode, a local of main that outlives each window opened
    // below.
    TfmSettings::IsDarkModeSupported = [&DarkMode] { return DarkMode.IsDarkModeSupported(); };
    TfmSettings::OnEmailSettings = [](QWidget *, QString &) { return false; };

    // The main window translates every window as it is first shown.
    Lang().SetLanguage(Language);
    // The scheduled reports; the POST one fails as it would (nothing
    // listens on its port), in the chosen language.
    AutoReports().Load();
    // Index 2 is the third report FillDatabase inserts, the POST one. The count is tested because
    // the index would otherwise reach past a shorter list.
    if (AutoReports().Count() > 2)
        AutoReports()[2]->Run();
    TfmMainView View;
    View.BuildLanguageMenu();
    View.ApplyLanguage();
    // Installed on the application object, so View sees the events of each window before the
    // window does. It has to be in place before the first window is shown.
    qApp->installEventFilter(&View);

    // Without --only the value is empty, and splitting it would give one empty name, which matches
    // no picture. Skipping empty parts leaves an empty list, which stands for all of them.
    TLook Look(Folder, Parser.value(OnlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts), Parser.isSet(ListOption));
    const DayTime Yesterday = DayTime::fromDate(QDate::currentDate().addDays(-1));
    TNetStatSources NetStat;
    // Starting Python is spared when nothing will be drawn.
    const QString Countries = Parser.isSet(ListOption) ? QString() : WriteCountryDatabase(Home.path());
    // The window gets the sample table in place of this computer's connections, finds the country
    // file in the temporary folder, and has a loopback address as its download source.
    NetStat.CreateTable = [] { return std::make_unique<TSampleNetStat>(); };
    NetStat.DatabaseFolders = {Home.path()};
    NetStat.DownloadTarget = Home.filePath(QStringLiteral("geolite2.mmdb"));
    NetStat.DownloadUrl = QStringLiteral("https://127.0.0.1:9/none");
    QWidget Owner;

    // The form is a local object here, which Window could not delete, so it is shown and saved by
    // hand. Its name is therefore missing from Names() and is written out in the --list text.
    if (Look.WantedWindow(QStringLiteral("controls"))) {
        test::DarkTestForm Controls;
        for (const char *Item : {"One", "Two", "Three"})
            Controls.Combo->addItem(QString::fromLatin1(Item));
        Controls.Form.show();
        Settle();
        Look.Save(QStringLiteral("controls"), &Controls.Form);
        Look.ComboList(QStringLiteral("controls-combo-list"), Controls.Combo);
    }
    Look.Window(QStringLiteral("about"), [] {
        auto *A = new TfmAbout;
        A->FillStats();
        return A;
    });
    Look.Window(QStringLiteral("adapters"), [] { return new TfmAdapters; });
    Look.Window(QStringLiteral("autoreports-edit"), [] { return new TfmAutoReportsEdit; },
                [&Look](QWidget *W) {
                    // Looked up by object name; if the window has no such box, this picture is
                    // left out.
                    if (auto *Type = W->findChild<QComboBox *>(QStringLiteral("cmbReportType")))
                        Look.ComboList(QStringLiteral("autoreports-edit-list"), Type);
                });
    // release() gives up ownership, because Window deletes what it is given.
    Look.Window(QStringLiteral("downtime"), [Yesterday] { return TfmDowntime::CreateForDay(nullptr, Yesterday).release(); });
    Look.Window(QStringLiteral("email-settings"), [] {
        auto *E = new TfmEmailSettings;
        E->LoadValues(QStringLiteral("me@example.org"));
        return E;
    });
    Look.Window(QStringLiteral("graph"), [] { return new TfmGraph(QStringLiteral("eth0")); }, [&Look](QWidget *W) {
        // The cast holds because the function before it makes a TfmGraph. The same goes for the
        // casts in the settings and usage report callbacks.
        auto *G = static_cast<TfmGraph *>(W);
        // Switches to the view by application, and Refresh draws the processes from AddProcesses
        // before the second picture is taken.
        G->acModeProcess->trigger();
        G->Refresh();
        Settle();
        Look.Save(QStringLiteral("graph-applications"), G);
    });
    Look.Window(QStringLiteral("hidden-settings"), [] { return new TfmHiddenSettings; });
    Look.Window(QStringLiteral("net-selection"), [] { return new TfmNetSelection; });
    Look.Window(QStringLiteral("netstat"), [NetStat] { return new TfmNetStat(nullptr, NetStat); }, [](QWidget *) {
        Settle(1500);
    });
    // Said only when the picture is taken, since the file name is also empty under --list.
    if (Countries.isEmpty() && Look.Wanted(QStringLiteral("netstat")))
        Out() << "python3 could not write the sample country database: no flags" << Qt::endl;
    Look.Window(QStringLiteral("password"), [] { return new TfmPassPrompt; });
    Look.Window(QStringLiteral("quota"), [] { return new TfmQuota; });
    Look.Window(QStringLiteral("quota-modify"), [] { return new TfmQuotaModify; });
    // A quota just made: no allowance yet.
    if (Look.WantedWindow(QStringLiteral("quota-zero"))) {
        TQuota &Q = Quota();
        // The quota is shared, so the two changed fields are remembered and put back once the
        // window is gone. Later windows then see the sample values again.
        const quint8 Hours = Q.Hours;
        const quint32 OnPeak = Q.OnPeakAllowance;
        Q.Hours = 0;
        Q.OnPeakAllowance = 0;
        Look.Window(QStringLiteral("quota-zero"), [] { return new TfmQuota; });
        Q.Hours = Hours;
        Q.OnPeakAllowance = OnPeak;
    } else {
        // Only notes the name for --list. The function returning null is never called, because
        // Window asks the same WantedWindow, which has just said no. The two similar branches
        // below work the same way.
        Look.Window(QStringLiteral("quota-zero"), [] { return nullptr; });
    }
    Look.Window(QStringLiteral("reset-init"), [] { return new TfmResetInit(QStringLiteral("alice")); });
    Look.Window(QStringLiteral("router-select"), [] { return new TfmRouterSelect; });
    Look.Window(QStringLiteral("sched-speedtest"), [] { return new TfmSchedSpeedTest; });
    Look.Window(QStringLiteral("settings"), [] { return new TfmSettings; }, [&Look](QWidget *W) {
        auto *Form = static_cast<TfmSettings *>(W);
        EachTab(Look, QStringLiteral("settings"), Form, Form->pcMain);
        if (auto *Schemes = Form->findChild<QComboBox *>(QStringLiteral("cmbColorScheme"))) {
            // EachTab ended on the first page, so the page at index 3 is brought to the front
            // before the list is opened.
            Form->pcMain->setCurrentIndex(3);
            Settle();
            Look.ComboList(QStringLiteral("settings-scheme-list"), Schemes);
        }
        // Asked beforehand because the test adds a report and can wait for a long time.
        // "settings-report-test" also covers the "-after" picture, whose name begins with it and a
        // hyphen.
        if (Look.Wanted(QStringLiteral("settings-report-test")) && Form->frReports)
            LookAtAFailedReportTest(Look, Form);
    });
    Look.Window(QStringLiteral("snmp-settings"), [] { return new TfmSnmpSettings; });
    Look.Window(QStringLiteral("speedtest"), [] { return new TfmSpeedTest; });
    // While the service is asked: a server that takes the connection and
    // never answers.
    if (Look.WantedWindow(QStringLiteral("speedtest-searching"))) {
        // The address keeps port 0, so the system picks a free port, and getsockname tells which.
        // There is no accept(): the system completes connections for a listening socket by itself,
        // so the client is connected and goes on waiting for an answer.
        const int Silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        // Each step needs the one before it. If one fails, this picture is left out and the rest
        // of the run goes on.
        if (Silent >= 0 && ::bind(Silent, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0 &&
            ::listen(Silent, 4) == 0 && ::getsockname(Silent, reinterpret_cast<sockaddr *>(&Address), &Length) == 0) {
            const TSpeedTestService Before = CurrentSpeedTestService();
            TSpeedTestService Waiting = Before;
            // The port comes back in network byte order and has to be converted for the address
            // text.
            Waiting.BaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(ntohs(Address.sin_port));
            SetSpeedTestService(Waiting);
            FreeAutoSpeedTest();
            Look.Window(QStringLiteral("speedtest-searching"), [] { return new TfmSpeedTest; });
            FreeAutoSpeedTest();
            // The service is shared state. The former one is put back after Window has deleted the
            // form, so the waiting address does not reach later windows.
            SetSpeedTestService(Before);
        }
        // Closed last, so that the connection stays open while the picture is taken. The
        // descriptor is negative if no socket could be made.
        if (Silent >= 0)
            ::close(Silent);
    } else {
        Look.Window(QStringLiteral("speedtest-searching"), [] { return nullptr; });
    }
    // The longest notice a timed message shows: peer sync's limit of computers.
    Look.Window(QStringLiteral("timed-notice"), [] {
        auto *Form = new TfmTimedMessage;
        Form->SetMessageText(PeerLimitNotice(QStringLiteral("OFFICE-PC-07")));
        return Form;
    });
    Look.Window(QStringLiteral("timed-postpone"), [] { return new TfmTimedMessagePostpone; });
    Look.Window(QStringLiteral("timed-shutdown"), [] { return new TfmTimedMessageShutdown; });
    Look.Window(QStringLiteral("tracking-notice"), [] {
        auto *Form = new TfmTrackingNotice;
        Form->SetNotice(TrackingLimitsNotice(
            Lang().Translate(QStringLiteral("You may not run the tracker: your user is not in the group \"flowtally\".")),
            TTrackerHelp::AddToGroup));
        return Form;
    });
    Look.Window(QStringLiteral("tracking-notice-install"), [] {
        auto *Form = new TfmTrackingNotice;
        Form->SetNotice(TrackingLimitsNotice(Lang().Translate(QStringLiteral("The tracker is not installed.")),
                                             TTrackerHelp::Install));
        return Form;
    });
    Look.Window(QStringLiteral("tray-popup"), [] { return new TfmTrayClickPopup; });
    Look.Window(QStringLiteral("uptime"), [] { return new TfmUptime; });
    if (Look.WantedWindow(QStringLiteral("uptime-off"))) {
        // The monitor is not switched on again afterwards, so pictures that need it running, such
        // as "uptime", belong before this one.
        Uptime().SetActive(false);
        Look.Window(QStringLiteral("uptime-off"), [] { return new TfmUptime; });
    } else {
        Look.Window(QStringLiteral("uptime-off"), [] { return nullptr; });
    }
    Look.Window(QStringLiteral("usage-report"), [] { return new TfmUsageReport; }, [&Look](QWidget *W) {
        auto *Report = static_cast<TfmUsageReport *>(W);
        EachTab(Look, QStringLiteral("usage-report"), Report, Report->pcMain);
        // The context menu of the first list.
        for (QMenu *Menu : Report->findChildren<QMenu *>())
            if (!Menu->actions().isEmpty()) {
                // Takes the first menu that has entries and stops there, so there is a single
                // picture however many menus the window has.
                Look.Menu(QStringLiteral("usage-report-menu"), Menu);
                break;
            }
    });
    Look.Window(QStringLiteral("welcome"), [] { return new TfmWelcome; });
    if (Look.Wanted(QStringLiteral("tray-menu"))) {
        // The tray menu belongs to the main window, which is never shown itself. Its graph entries
        // are built here, just before it opens.
        View.BuildAdapterGraphMenu();
        Look.Menu(QStringLiteral("tray-menu"), View.pmMain);
    }
    qApp->removeEventFilter(&View);

    if (Parser.isSet(ListOption)) {
        Out() << "languages: " << Lang().Names().join(QStringLiteral(", ")) << Qt::endl;
        // Names() holds what went through Window. The names around it are written by hand, so a
        // new picture taken from a callback has to be added here as well.
        Out() << "windows: controls, controls-combo-list, " << Look.Names().join(QStringLiteral(", "))
              << ", graph-applications, settings-N, settings-scheme-list, usage-report-N, usage-report-menu, "
                 "autoreports-edit-list, tray-menu"
              << Qt::endl;
        return 0;
    }
    Out() << Look.Saved() << " pictures in " << QDir(Folder).absolutePath() << Qt::endl;
    return Look.Failed() ? 1 : 0;
}
