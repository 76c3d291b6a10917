// The scheduled-report editor and the Reports page on a temporary database:
// the editor's checks of each kind of target, and the page's Add, Update,
// Delete and Test going to AUTOREPORT at once, with a running report refused.
#include "tools/GUI.AutoReports.Edit.h"
#include "tools/GUI.Settings.Reports.h"

#include "Readiness.h"

#include "display/GUI.Dialogs.h"
#include "engine/Core.Settings.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "reporting/Core.AutoReports.h"
#include "reporting/LocalSmtp.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// Answers every message box and keeps its text.
class BoxRecorder
{
public:
    BoxRecorder()
    {
        m_timer = new QTimer(qApp);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] {
            if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                Texts << Box->text();
                Box->accept();
            }
        });
        m_timer->start(10);
    }
    ~BoxRecorder() { delete m_timer; }
    QStringList Texts;

private:
    QTimer *m_timer;
};

class AutoReportsEditTest : public ::testing::Test
{
protected:
    // A usage report posted to a port where nothing listens: every run fails.
    static TAutoReport *AddRefusedPostOrder()
    {
        auto Order = std::make_unique<TAutoReport>();
        Order->Name = QUuid::createUuid();
        Order->Output = roHttpPost;
        Order->Format = rfTXT;
        Order->Content = rcUsage;
        Order->Target = QStringLiteral("http://127.0.0.1:1/");
        return AutoReports().Add(std::move(Order));
    }
    void SetUp() override
    {
        Db = std::make_unique<TempDatabase>();
        FreeAutoReports();
        FreeSettings();
        Lang().SetLanguage(QStringLiteral("English"));
        AutoReports().Clock = [] { return QDateTime(QDate(2024, 3, 5), QTime(10, 0)); };
        EmailSender().MaxPerHour = 0;
        EmailSender().Transport = DeliverEmail;
    }
    void TearDown() override
    {
        TfrSettingsReports::ShowEditor = [](TfmAutoReportsEdit &Editor) { return Editor.exec() == QDialog::Accepted; };
        FreeAutoReports();
        FreeSettings();
        Db.reset();
        EmailSender().MaxPerHour = 12;
        EmailSender().Transport = nullptr;
    }
    // Presses OK of the editor; true when it closed.
    static bool PressOK(TfmAutoReportsEdit &Editor)
    {
        Editor.show();
        auto *OK = Editor.findChild<QPushButton *>(QStringLiteral("btOK"));
        if (!OK) {
            for (QPushButton *B : Editor.findChildren<QPushButton *>())
                if (B->text() == QStringLiteral("OK"))
                    OK = B;
        }
        EXPECT_NE(OK, nullptr);
        if (OK)
            OK->click();
        QCoreApplication::processEvents();
        return Editor.result() == QDialog::Accepted && !Editor.isVisible();
    }

    std::unique_ptr<TempDatabase> Db;
};

} // namespace

// A target is taken as it is; only a line break is refused.
TEST_F(AutoReportsEditTest, TargetsAreRefusedOnlyForALineBreak)
{
    const struct
    {
        int output;
        const char *target;
        bool good;
    } cases[] = {
        {roEmail, "alice@example.org", true},
        {roEmail, "alice", true},
        {roEmail, "good@example.org, bad", true},
        {roEmail, "a@example.org\r\nBcc: x@example.org", false},
        {roFile, "usage.csv", true},
        {roFile, "/tmp/usage\n.csv", false},
        {roHttpPost, "example.org/api", true},
        {roHttpPost, "https://example.org/\rX-Header: 1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TfmAutoReportsEdit::CheckTarget(c.output, QString::fromLatin1(c.target)).isEmpty(), c.good)
            << c.output << " " << c.target;
}

TEST_F(AutoReportsEditTest, EditorMapsTheReportAndKeepsOKUntilTheFieldsAreFilled)
{
    BoxRecorder Boxes;
    TfmAutoReportsEdit Editor;
    TAutoReport New;
    New.Content = 0;
    Editor.SetReport(New);
    EXPECT_EQ(Editor.cmbReportType->currentText(), QStringLiteral("Email"));
    EXPECT_EQ(Editor.cmbReportFormat->currentText(), QStringLiteral("HTML"));
    EXPECT_EQ(Editor.cmbReportFrequency->currentText(), QStringLiteral("Daily"));
    for (QCheckBox *Box : Editor.ContentBoxes)
        EXPECT_FALSE(Box->isChecked());
    EXPECT_FALSE(Editor.sbBrowse->isEnabled());

    // An empty target, then no content: the dialog stays; a line break is
    // refused too. Any other target is taken.
    EXPECT_FALSE(PressOK(Editor));
    Editor.leReportTarget->setText(QStringLiteral("me@example.org"));
    EXPECT_FALSE(PressOK(Editor));
    Editor.ContentBoxes[1]->setChecked(true);
    Editor.ContentBoxes[4]->setChecked(true);
    Editor.leReportTarget->setText(QStringLiteral("me@example.org\nBcc: x@example.org"));
    EXPECT_FALSE(PressOK(Editor));
    ASSERT_EQ(Boxes.Texts.size(), 3);
    EXPECT_EQ(Boxes.Texts[0], QStringLiteral("Email is required"));
    EXPECT_EQ(Boxes.Texts[1], QStringLiteral("Content is required"));
    EXPECT_EQ(Boxes.Texts[2], QStringLiteral("Line breaks are not allowed here"));
    Editor.leReportTarget->setText(QStringLiteral("me"));
    EXPECT_TRUE(PressOK(Editor));
    Editor.leReportTarget->setText(QStringLiteral("me@example.org"));
    EXPECT_TRUE(PressOK(Editor));

    // HTTP POST: no file chooser, no e-mail settings, the target relabelled.
    Editor.cmbReportType->setCurrentIndex(roHttpPost);
    EXPECT_FALSE(Editor.sbBrowse->isEnabled());
    EXPECT_FALSE(Editor.btEmailSettings->isEnabled());
    EXPECT_EQ(Editor.lbReportTarget->text(), QStringLiteral("HTTP POST"));
    Editor.cmbReportFrequency->setCurrentIndex(rpMonthly);
    TAutoReport Out;
    Editor.GetReport(Out);
    EXPECT_EQ(Out.Output, roHttpPost);
    EXPECT_EQ(Out.Period, rpMonthly);
    EXPECT_EQ(Out.Format, rfHTM);
    EXPECT_EQ(Out.Content, rcApps | rcDowntime);
    EXPECT_EQ(Out.Target, QStringLiteral("me@example.org"));

    // The file chooser sets the target, and the format by the exact ending.
    Editor.cmbReportType->setCurrentIndex(roFile);
    EXPECT_TRUE(Editor.sbBrowse->isEnabled());
    QString Next;
    TfmAutoReportsEdit::AskFileName = [&Next](QString &FileName, const QString &) {
        FileName = Next;
        return true;
    };
    for (const auto &[Name, Format] : std::initializer_list<std::pair<const char *, const char *>>{
             {"/tmp/a.csv", "CSV"}, {"/tmp/b.html", "CSV"}, {"/tmp/c.CSV", "CSV"}, {"/tmp/d.json", "JSON"}}) {
        Next = QString::fromLatin1(Name);
        Editor.sbBrowse->click();
        EXPECT_EQ(Editor.leReportTarget->text(), Next);
        EXPECT_EQ(Editor.cmbReportFormat->currentText(), QLatin1String(Format)) << Name;
    }
    TfmAutoReportsEdit::AskFileName = [](QString &FileName, const QString &Filter) {
        return SelectFile(FileName, Filter, QStringLiteral(".txt"), QString(), QString(), true);
    };
    // The e-mail settings hand back the address.
    EXPECT_FALSE(Editor.btEmailSettings->isEnabled()); // not for File
    const auto Default = TfmAutoReportsEdit::OpenEmailSettings;
    ASSERT_TRUE(bool(Default)) << "the program's e-mail settings dialog";
    TfmAutoReportsEdit::OpenEmailSettings = [](QWidget *, QString &Address) {
        Address = QStringLiteral("set@example.org");
        return true;
    };
    Editor.cmbReportType->setCurrentIndex(roEmail);
    ASSERT_TRUE(Editor.btEmailSettings->isEnabled());
    Editor.btEmailSettings->click();
    EXPECT_EQ(Editor.leReportTarget->text(), QStringLiteral("set@example.org"));
    TfmAutoReportsEdit::OpenEmailSettings = Default;
    EXPECT_TRUE(Boxes.Texts.size() == 3);
}

TEST_F(AutoReportsEditTest, PageStoresEveryChangeAtOnceAndLeavesARunningReportAlone)
{
    BoxRecorder Boxes;
    test::LocalSmtp Smtp;
    TfrSettingsReports Page;
    EXPECT_FALSE(Page.acUpdateReport->isEnabled());
    EXPECT_FALSE(Page.acDeleteReport->isEnabled());
    EXPECT_FALSE(Page.acTestReport->isEnabled());
    EXPECT_TRUE(Page.acAddReport->isEnabled());

    // A cancelled Add changes nothing.
    TfrSettingsReports::ShowEditor = [](TfmAutoReportsEdit &) { return false; };
    Page.acAddReport->trigger();
    EXPECT_EQ(AutoReports().Count(), 0);
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM AUTOREPORT")), QStringLiteral("0"));

    // Add: the editor's values are stored at once.
    const QString Target = QStringLiteral("me@example.org");
    TfrSettingsReports::ShowEditor = [&Target](TfmAutoReportsEdit &Editor) {
        Editor.leReportTarget->setText(Target);
        Editor.cmbReportFormat->setCurrentIndex(rfTXT);
        Editor.ContentBoxes[0]->setChecked(true);
        return true;
    };
    Page.acAddReport->trigger();
    ASSERT_EQ(AutoReports().Count(), 1);
    EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT OUTPUT, PERIOD, FORMAT, TARGET, CONTENT FROM AUTOREPORT")),
              QStringList({"0|0|2|me@example.org|1"}));
    EXPECT_EQ(Page.stAutoReports->GetRootNodeCount(), 1u);

    // Select it: the row's texts and the actions.
    PBranchlyNode Node = Page.stAutoReports->GetFirstChild(nullptr);
    ASSERT_NE(Node, nullptr);
    Page.stAutoReports->SetSelected(Node, true);
    Page.AutoReportSelected();
    EXPECT_TRUE(Page.acUpdateReport->isEnabled());
    QString Text;
    Page.stAutoReportsGetText(Node, 0, Text);
    EXPECT_EQ(Text, QStringLiteral("Email"));
    Page.stAutoReportsGetText(Node, 3, Text);
    EXPECT_EQ(Text, QStringLiteral("TXT"));
    Page.stAutoReportsGetText(Node, 4, Text);
    // Due: the day after the current period.
    EXPECT_EQ(Text, QLocale().toString(QDate(2024, 3, 6), QLocale::ShortFormat));

    // The test button delivers now and says so.
    ASSERT_TRUE(Smtp.Ok()) << Smtp.Missing() << Smtp.Error();
    Settings().SmtpHost = QStringLiteral("127.0.0.1:%1").arg(Smtp.Port());
    Settings().SmtpAuto = false;
    Page.acTestReport->trigger();
    EXPECT_FALSE(Smtp.WaitFor(1).isEmpty());
    ASSERT_FALSE(Boxes.Texts.isEmpty());
    EXPECT_EQ(Boxes.Texts.takeLast(), QStringLiteral("Report completed"));
    EXPECT_EQ(AutoReports()[0]->LastRun.value(), 0.0); // a test run is no delivery

    // Update (by a double click) stores the change; a failing POST is shown
    // with the delivery's error.
    TfrSettingsReports::ShowEditor = [](TfmAutoReportsEdit &Editor) {
        Editor.cmbReportType->setCurrentIndex(roHttpPost);
        Editor.leReportTarget->setText(QStringLiteral("http://127.0.0.1:1/"));
        return true;
    };
    Page.stAutoReportsNodeDblClick();
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT OUTPUT || '|' || TARGET FROM AUTOREPORT")),
              QStringLiteral("2|http://127.0.0.1:1/"));
    Page.acTestReport->trigger();
    ASSERT_FALSE(Boxes.Texts.isEmpty());
    EXPECT_TRUE(Boxes.Texts.last().startsWith(QStringLiteral("Error running report\r\n\r\nHTTP POST http://127.0.0.1:1/: 127.0.0.1:1 refused the connection (")))
        << Boxes.Texts.last().toStdString();

    // While its scheduled run goes on, the report is neither changed nor
    // deleted.
    AutoReports()[0]->Busy = true;
    Page.AutoReportSelected();
    EXPECT_FALSE(Page.acDeleteReport->isEnabled());
    EXPECT_FALSE(Page.acUpdateReport->isEnabled());
    const int Before = Boxes.Texts.size();
    Page.acDeleteReportExecute();
    EXPECT_EQ(Boxes.Texts.size(), Before + 1);
    EXPECT_EQ(Boxes.Texts.last(), QStringLiteral("This report is running. Try again when it has finished."));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM AUTOREPORT")), QStringLiteral("1"));
    AutoReports()[0]->Busy = false;
    Page.AutoReportSelected();

    // Delete removes the row at once.
    Page.acDeleteReport->trigger();
    EXPECT_EQ(AutoReports().Count(), 0);
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM AUTOREPORT")), QStringLiteral("0"));
    EXPECT_EQ(Page.stAutoReports->GetRootNodeCount(), 0u);
    EXPECT_FALSE(Page.acDeleteReport->isEnabled());
}

// Five columns, the target taking the rest; a failing order keeps its due
// date.
TEST_F(AutoReportsEditTest, PageListsFiveColumnsAndAFailingOrderKeepsItsDueDate)
{
    TfrSettingsReports Page;
    TBranchlyTreeColumns &Columns = Page.stAutoReports->GetHeader().Columns();
    ASSERT_EQ(Columns.Count(), 5);
    QStringList Titles;
    for (int C = 0; C < Columns.Count(); ++C)
        Titles << Columns[TColumnIndex(C)]->GetText();
    EXPECT_EQ(Titles, (QStringList{"Type", "Target", "Frequency", "Format", "Due"}));
    EXPECT_EQ(Page.stAutoReports->GetHeader().AutoSizeIndex(), 1);

    TAutoReport *Report = AddRefusedPostOrder();
    Page.RefreshList();
    PBranchlyNode Node = Page.stAutoReports->GetFirstChild(nullptr);
    ASSERT_NE(Node, nullptr);
    auto Cell = [&](TColumnIndex Column) {
        QString Text;
        Page.stAutoReportsGetText(Node, Column, Text);
        return Text;
    };
    const QString Tomorrow = QLocale().toString(QDate(2024, 3, 6), QLocale::ShortFormat);
    EXPECT_EQ(Cell(4), Tomorrow);

    AutoReports().CheckDue();
    ASSERT_TRUE(AutoReports().WaitIdle(60000));
    EXPECT_EQ(Report->LastRun.value(), 0.0);
    EXPECT_TRUE(Report->LastError.startsWith(QStringLiteral("HTTP POST http://127.0.0.1:1/: 127.0.0.1:1 refused the connection (")))
        << Report->LastError.toStdString();
    EXPECT_EQ(Cell(4), Tomorrow);
    EXPECT_EQ(Cell(5), QString());

}

// The Due column is the day after the current period, whatever was
// delivered or failed; the check starts an order whose LastRun is not the
// current period's first day.
TEST_F(AutoReportsEditTest, DueColumnShowsTheDayAfterTheCurrentPeriod)
{
    const struct
    {
        TAutoReportPeriod period;
        const char *lastRun; // empty: never delivered
        const char *due;
        bool runsNow;        // the check starts it
    } Cases[] = {
        {rpDaily, "", "2024-03-06", true},
        {rpDaily, "2024-03-05", "2024-03-06", false},
        {rpDaily, "2024-03-02", "2024-03-06", true},
        {rpDaily, "2024-03-07", "2024-03-06", true}, // after today
        {rpWeekly, "2024-02-26", "2024-03-11", true},
        {rpWeekly, "2024-03-04", "2024-03-11", false},
        {rpMonthly, "2024-03-01", "2024-04-01", false},
        {rpMonthly, "2024-02-01", "2024-04-01", true},
    };
    Settings().WeekStartsOn = 1;
    Settings().MonthStartsOn = 1;
    TfrSettingsReports Page;
    auto Order = std::make_unique<TAutoReport>();
    Order->Name = QUuid::createUuid();
    Order->Output = roFile;
    Order->Format = rfTXT;
    Order->Target = QStringLiteral("/nonexistent/report.txt");
    TAutoReport *Report = AutoReports().Add(std::move(Order));
    Page.RefreshList();
    PBranchlyNode Node = Page.stAutoReports->GetFirstChild(nullptr);
    ASSERT_NE(Node, nullptr);
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.lastRun) + " period " + std::to_string(int(C.period)));
        Report->Period = C.period;
        Report->LastRun = *C.lastRun ? DayTime::fromDate(QDate::fromString(QLatin1String(C.lastRun), Qt::ISODate))
                                     : DayTime();
        QString Text;
        Page.stAutoReportsGetText(Node, 4, Text);
        EXPECT_EQ(Text, QLocale().toString(QDate::fromString(QLatin1String(C.due), Qt::ISODate), QLocale::ShortFormat));
        EXPECT_EQ(Report->StartIfDue(), C.runsNow);
        ASSERT_TRUE(AutoReports().WaitIdle(60000));
    }
}

// A failing Test shows its box with the delivery's error and changes no
// LastRun; the scheduler shows nothing of a failure: its runs are tried
// again at every check, the reason kept with the order.
TEST_F(AutoReportsEditTest, AFailedTestShowsItsErrorAndAFailedScheduledRunNothing)
{
    BoxRecorder Boxes;
    TfrSettingsReports Page;
    TAutoReport *Report = AddRefusedPostOrder();
    Page.RefreshList();
    PBranchlyNode Node = Page.stAutoReports->GetFirstChild(nullptr);
    ASSERT_NE(Node, nullptr);
    Page.stAutoReports->SetSelected(Node, true);
    Page.AutoReportSelected();

    Page.acTestReport->trigger();
    ASSERT_EQ(Boxes.Texts.size(), 1);
    EXPECT_TRUE(Boxes.Texts[0].startsWith(QStringLiteral("Error running report\r\n\r\nHTTP POST http://127.0.0.1:1/: ")))
        << Boxes.Texts[0].toStdString();
    EXPECT_EQ(Boxes.Texts[0], QStringLiteral("Error running report\r\n\r\n") + Report->LastError);
    EXPECT_EQ(Report->LastRun.value(), 0.0);

    // The scheduled runs fail as the test did: no box, the order tried again
    // at each check, its reason kept.
    for (int Check = 0; Check < 2; ++Check) {
        SCOPED_TRACE(Check);
        AutoReports().CheckDue();
        EXPECT_TRUE(Report->Busy);
        ASSERT_TRUE(AutoReports().WaitIdle(test::kReadyMs));
        EXPECT_FALSE(Report->Busy);
        EXPECT_TRUE(Report->LastError.startsWith(QStringLiteral("HTTP POST http://127.0.0.1:1/: ")))
            << Report->LastError.toStdString();
        EXPECT_EQ(Report->LastRun.value(), 0.0);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(Boxes.Texts.size(), 1);
    EXPECT_TRUE(Page.acTestReport->isEnabled());
}
