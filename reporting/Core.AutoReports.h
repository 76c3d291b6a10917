#pragma once
// Scheduled reports: standing orders to deliver the usage figures of the day,
// week or month just ended by e-mail, to a file or by HTTP POST, in one of
// the five report formats. The orders live in AUTOREPORT; the main loop asks
// the list once a minute which of them are due, and each due order runs on a
// thread of its own.
#include "engine/General.Cancel.h"
#include "engine/General.DayTime.h"
#include "engine/General.Email.h"
#include "engine/General.Exception.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

class TReportWriter;

enum TAutoReportOutput : quint8 { roEmail = 0, roFile = 1, roHttpPost = 2 };
enum TAutoReportPeriod : quint8 { rpDaily = 0, rpWeekly = 1, rpMonthly = 2 };
enum TAutoReportFormat : quint8 { rfHTM = 0, rfCSV = 1, rfTXT = 2, rfXML = 3, rfJSON = 4 };
// The tables a report holds, as bits of one byte.
enum TAutoReportContent : quint8 { rcUsage = 1, rcApps = 2, rcSpeed = 4, rcUptime = 8, rcDowntime = 16 };
using TAutoReportContents = quint8;
inline constexpr TAutoReportContents kAllReportContents = rcUsage | rcApps | rcSpeed | rcUptime | rcDowntime;

// Indexed by TAutoReportFormat.
extern const char *const ReportMimeTypes[5];
extern const char *const ReportExtensions[5];
// The date patterns a file target may hold between percent signs, in the
// order they are replaced.
extern const char *const DatePlaceholders[17];

// A delivery of a run failed.
class EAutoReportException : public Exception
{
public:
    using Exception::Exception;
};

// What a run takes from the program besides its order. Taken on the thread
// that starts the run (the GUI thread), so the run's own thread reads no
// settings that the GUI may be changing meanwhile.
struct TAutoReportRunContext
{
    DayTime DateFrom;              // the period reported
    DayTime DateTo;
    TEmailSettings Email;          // the program's e-mail settings
    QString ComputerName;          // for the e-mail subject
    QString Title = QStringLiteral("Flowtally"); // page title of HTML reports
    std::function<QDateTime()> Clock; // local time for the file name's dates
    long HttpTimeoutSeconds = 60;
};

class TAutoReport
{
public:
    QUuid Name;
    TAutoReportOutput Output = roEmail;
    TAutoReportPeriod Period = rpDaily;
    TAutoReportFormat Format = rfHTM;
    TAutoReportContents Content = rcUsage | rcApps;
    // A run thread works on the order (never stored). While set, the order
    // must be neither changed nor removed.
    bool Busy = false;
    // The first day of the period that was current when the last delivery
    // succeeded (the day after the period it reported); 0 = never. A period
    // is due while its first day differs from this.
    DayTime LastRun;
    // The recipients (comma-separated), the file path template or the URL.
    QString Target;
    // Why the last run failed; empty after a successful one (never stored).
    QString LastError;

    // The GUID as stored: upper case in braces.
    QString NameText() const;

    // Builds and delivers the report of the previous period on the calling
    // thread (the test button). Changes neither Busy nor LastRun. False with
    // LastError set on failure; never raises.
    bool Run();
    bool Run(const TAutoReportRunContext &Context);
    // A run context for now: the previous period, the program's settings.
    TAutoReportRunContext NewRunContext() const;

    // The first and last day of the period the order is in at Now.
    void GetCurrentPeriod(DayTime Now, DayTime &DateFrom, DayTime &DateTo) const;
    // The bounds of the period before the current one.
    void GetReportRange(DayTime &DateFrom, DayTime &DateTo) const;
    // The same for the period before the one that starts on PeriodStart.
    void GetReportRangeBefore(DayTime PeriodStart, DayTime &DateFrom, DayTime &DateTo) const;
    // The day after the last day of the current period (for a daily order
    // tomorrow, for a weekly one the first day of next week, for a monthly
    // one the next billing day).
    DayTime GetDueDate() const;
    // Starts a run thread for the period before the current one when no run
    // is going on and the whole day of LastRun differs from the current
    // period's first day (GUI thread). A failed run is thus tried again at
    // every check, until it succeeds. True when one was started.
    bool StartIfDue();

    // The table producers: one table each, read under the database lock.
    static void WriteUsageTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer);
    static void WriteAppsTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer);
    static void WriteSpeedTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer);
    static void WriteUptimeTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer);
    static void WriteDowntimeTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer);
    // The whole document of the order's format and content.
    QByteArray BuildReport(DayTime DateFrom, DayTime DateTo, const QString &Title) const;

    // The deliveries; each raises EAutoReportException (or the file or
    // database error) on failure.
    void SendEmail(const QByteArray &Data, const TAutoReportRunContext &Context) const;
    void SaveToFile(const QByteArray &Data, const TAutoReportRunContext &Context) const;
    void PostHttp(const QByteArray &Data, const TAutoReportRunContext &Context) const;

    // Every %pattern% of DatePlaceholders (any case) replaced by the local
    // time of Clock in that pattern's form; other texts are kept.
    static QString ExpandDatePlaceholders(const QString &Target, const std::function<QDateTime()> &Clock);
};

// One scheduled run. It works on a copy of the order, so nothing it reads can
// change under it; the list hears of its end on the GUI thread.
class TAutoReportThread : public QThread
{
public:
    TAutoReportThread(TAutoReport *Report, DayTime PeriodStart, TAutoReportRunContext Context);

    // First day of the period that was current when the run started (the
    // run reports the period before it); LastRun on success.
    const DayTime PeriodStart;
    bool Success = false;
    TAutoReport *const Report; // the order in the list (not owned)
    TAutoReport Copy;          // what the run works on
    QString LastError;
    // Stopping it ends the run's network waits (e-mail, POST) at once.
    TTransferCancel Cancel;

protected:
    void run() override;

private:
    TAutoReportRunContext m_context;
};

class TAutoReports
{
public:
    TAutoReports();
    // Waits for the runs still going on.
    ~TAutoReports();
    TAutoReports(const TAutoReports &) = delete;
    TAutoReports &operator=(const TAutoReports &) = delete;

    // The orders, ordered by period after Load.
    std::vector<std::unique_ptr<TAutoReport>> Items;

    // The local time the schedule goes by (the main window hands in its own).
    std::function<QDateTime()> Clock;

    // Replaces the list with the stored orders. Raises the database's error.
    // Refused (EAutoReportException) while a run is going on.
    void Load();
    // Writes every order to AUTOREPORT (never deletes). Raises the
    // database's error, and then nothing has changed.
    void Save();
    // Starts the due runs; returns at once (GUI thread).
    void CheckDue();

    int Count() const { return int(Items.size()); }
    TAutoReport *operator[](int Index) const { return Items[size_t(Index)].get(); }
    bool Contains(const TAutoReport *Report) const;
    TAutoReport *Find(const QUuid &Name) const;
    // Takes a new order into the list and stores it.
    TAutoReport *Add(std::unique_ptr<TAutoReport> Report);
    // Removes an order's row from AUTOREPORT and, when a row went, the order
    // from the list (true then). Refused (EAutoReportException) while it runs.
    bool Delete(TAutoReport *Report);
    // Whether any run thread is going on.
    bool AnyBusy() const;
    // Waits (processing the GUI thread's events) until no run is going on or
    // the time is up; false on time-out.
    bool WaitIdle(int TimeoutMs);

    // Called with the order after a scheduled run ended and the list took
    // its result (the Reports page refreshes by it).
    std::function<void(TAutoReport *Report)> OnRunEnded;

private:
    friend class TAutoReport;
    void StartThread(TAutoReport *Report, DayTime PeriodStart);
    void ThreadEnded(TAutoReportThread *Thread);

    QObject m_context; // queued calls from the run threads land here
    QList<TAutoReportThread *> m_threads;
};

// The program's scheduled reports, created on first use. The first call also
// makes every CSV output of the program UTF-8 with a byte order mark.
TAutoReports &AutoReports();
void FreeAutoReports();

} // namespace flowtally
