// The orders' store and the once-a-minute scheduler with its run threads.
#include "reporting/Core.AutoReports.h"

#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "engine/Reporting.CSV.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>

namespace flowtally {

const char *const ReportMimeTypes[5] = {"text/html", "text/csv", "text/plain", "application/xml", "application/json"};
const char *const ReportExtensions[5] = {".htm", ".csv", ".txt", ".xml", ".json"};

namespace {

std::unique_ptr<TAutoReports> g_autoReports;

// The settings' period kind of an order's period: the day, the week from the
// first day of the week, the month from the billing day.
quint8 PeriodKind(TAutoReportPeriod Period)
{
    switch (Period) {
    case rpWeekly:
        return 2;
    case rpMonthly:
        return 3;
    case rpDaily:
    default:
        return 0;
    }
}

QDateTime SystemClock()
{
    return QDateTime::currentDateTime();
}

} // namespace

// ---------------------------------------------------------------------------
// One order

QString TAutoReport::NameText() const
{
    return Name.toString(QUuid::WithBraces).toUpper();
}

void TAutoReport::GetCurrentPeriod(DayTime Now, DayTime &DateFrom, DayTime &DateTo) const
{
    QString Caption;
    Settings().GetPeriod(Caption, PeriodKind(Period), DateFrom, DateTo, Now.dateOnly());
    DateFrom = DateFrom.dateOnly();
    DateTo = DateTo.dateOnly();
}

void TAutoReport::GetReportRangeBefore(DayTime PeriodStart, DayTime &DateFrom, DayTime &DateTo) const
{
    GetCurrentPeriod(DayTime(PeriodStart.datePart() - 1), DateFrom, DateTo);
}

void TAutoReport::GetReportRange(DayTime &DateFrom, DayTime &DateTo) const
{
    const auto &Clock = AutoReports().Clock;
    DayTime From, To;
    GetCurrentPeriod(DayTime::fromDateTime(Clock ? Clock() : SystemClock()), From, To);
    GetReportRangeBefore(From, DateFrom, DateTo);
}

DayTime TAutoReport::GetDueDate() const
{
    // The day after the current period: the day its report goes out.
    const auto &Clock = AutoReports().Clock;
    const DayTime Today = DayTime::fromDateTime(Clock ? Clock() : SystemClock()).dateOnly();
    DayTime From, To;
    GetCurrentPeriod(Today, From, To);
    return DayTime(To.datePart() + 1);
}

QDateTime TAutoReport::RetryTime() const
{
    if (Busy || Failures <= 0 || !NextTry.isValid())
        return QDateTime();
    const auto &Clock = AutoReports().Clock;
    const QDateTime Now = Clock ? Clock() : SystemClock();
    DayTime From, To;
    GetCurrentPeriod(DayTime::fromDateTime(Now), From, To);
    return RetryWaits(Now) && !Delivered(From) ? NextTry : QDateTime();
}

bool TAutoReport::RetryWaits(const QDateTime &Now) const
{
    // A clock set back before the last try does not hold the order up. The
    // check comes once a minute and may come a little early: a try is due
    // at the check nearest its minute.
    return Failures > 0 && NextTry.isValid() && Now < NextTry.addSecs(-kRetrySlackSeconds) && Now >= LastTry;
}

void TAutoReport::ResetFailures()
{
    Failures = 0;
    LastTry = QDateTime();
    NextTry = QDateTime();
    TestedError.clear();
}

int TAutoReport::RetryDelayMinutes(int Failures)
{
    return Failures <= 1 ? 1 : Failures >= 7 ? 60 : 1 << (Failures - 1);
}

bool TAutoReport::Delivered(DayTime PeriodStart) const
{
    // LastRun is the day after the last day delivered. One after today was
    // stored before the clock went back: the days up to it are delivered
    // all the same, and none of them is due again until the clock has
    // passed it.
    const int Last = LastRun.datePart();
    return Last > 0 && Last >= PeriodStart.datePart();
}

void TAutoReport::GetDueRange(DayTime PeriodStart, DayTime &DateFrom, DayTime &DateTo) const
{
    GetReportRangeBefore(PeriodStart, DateFrom, DateTo);
    // Every day after the last one delivered, up to the end of the last
    // whole period: days off or a change of period leave no day out and
    // deliver none twice.
    const int Last = LastRun.datePart();
    if (Last > 0 && Last < PeriodStart.datePart())
        DateFrom = DayTime(Last);
}

bool TAutoReport::StartIfDue()
{
    TAutoReports &List = AutoReports();
    const QDateTime Now = List.Clock ? List.Clock() : SystemClock();
    DayTime From, To;
    GetCurrentPeriod(DayTime::fromDateTime(Now), From, To);
    if (Busy || Testing || Delivered(From) || RetryWaits(Now))
        return false;
    List.StartThread(this, From, Now);
    return true;
}

TAutoReportRunContext TAutoReport::NewRunContext() const
{
    TAutoReportRunContext Context;
    GetReportRange(Context.DateFrom, Context.DateTo);
    Settings().GetEmailSettings(Context.Email);
    Context.ComputerName = GetOSUtil().GetComputerName();
    const auto &Clock = AutoReports().Clock;
    Context.Clock = Clock ? Clock : std::function<QDateTime()>(SystemClock);
    return Context;
}

bool TAutoReport::Run()
{
    TAutoReportRunContext Context;
    try {
        Context = NewRunContext();
    } catch (const Exception &E) {
        LastError = E.message();
        return false;
    } catch (const std::exception &E) {
        LastError = QString::fromLocal8Bit(E.what());
        return false;
    }
    return Run(Context);
}

// ---------------------------------------------------------------------------
// The run thread

TAutoReportThread::TAutoReportThread(TAutoReport *Report, DayTime PeriodStart, QDateTime Started,
                                     TAutoReportRunContext Context)
    : PeriodStart(PeriodStart), Started(std::move(Started)), Report(Report), Copy(*Report), m_context(std::move(Context))
{
    setStackSize(4 * 1024 * 1024);
}

void TAutoReportThread::run()
{
    const TTransferCancelScope scope(&Cancel);
    Success = Copy.Run(m_context);
    LastError = Copy.LastError;
}

// ---------------------------------------------------------------------------
// The list

TAutoReports::TAutoReports() : Clock(SystemClock) {}

TAutoReports::~TAutoReports()
{
    // The runs work on copies; they only have to end before their threads
    // go. What they wait for on the network ends first, all at once.
    for (TAutoReportThread *Thread : m_threads)
        Thread->Cancel.Stop();
    for (TAutoReportThread *Thread : m_threads) {
        Thread->wait();
        delete Thread;
    }
    m_threads.clear();
}

bool TAutoReports::Contains(const TAutoReport *Report) const
{
    return std::any_of(Items.begin(), Items.end(), [Report](const auto &Item) { return Item.get() == Report; });
}

TAutoReport *TAutoReports::Find(const QUuid &Name) const
{
    for (const auto &Item : Items)
        if (Item->Name == Name)
            return Item.get();
    return nullptr;
}

bool TAutoReports::AnyBusy() const
{
    return !m_threads.isEmpty();
}

void TAutoReports::Load()
{
    if (AnyBusy())
        throw EAutoReportException(QStringLiteral("Scheduled reports are running"));
    std::vector<std::unique_ptr<TAutoReport>> Loaded;
    TFlowtallyDB &Db = Database();
    {
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("SELECT * FROM AUTOREPORT ORDER BY PERIOD"));
        while (Db.Next()) {
            auto Item = std::make_unique<TAutoReport>();
            Item->Name = QUuid::fromString(Db.GetTextByName(QStringLiteral("NAME")).trimmed());
            // A row whose name is no GUID cannot be told apart from others:
            // it stays in the table untouched and is not offered.
            if (Item->Name.isNull())
                continue;
            Item->Output = TAutoReportOutput(quint8(Db.GetIntByName(QStringLiteral("OUTPUT"))));
            Item->Period = TAutoReportPeriod(quint8(Db.GetIntByName(QStringLiteral("PERIOD"))));
            Item->Format = TAutoReportFormat(quint8(Db.GetIntByName(QStringLiteral("FORMAT"))));
            Item->Content = TAutoReportContents(quint8(Db.GetIntByName(QStringLiteral("CONTENT"))));
            Item->Target = Db.GetTextByName(QStringLiteral("TARGET"));
            if (!Db.IsNullByName(QStringLiteral("LAST_RUN"))) {
                try {
                    Item->LastRun = Db.GetDateByName(QStringLiteral("LAST_RUN")).dateOnly();
                } catch (const EConvertError &) {
                    // An unreadable date counts as never delivered: the
                    // order runs again rather than never.
                    Item->LastRun = DayTime();
                }
            }
            Loaded.push_back(std::move(Item));
        }
        Scope.Close();
    }
    Items = std::move(Loaded);
}

void TAutoReports::Save()
{
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    Db.RunInTransaction([&] {
        // Names stored in another case are the same orders.
        Db.ExecSQL(QStringLiteral("UPDATE OR REPLACE AUTOREPORT SET NAME = upper(NAME) WHERE NAME LIKE '{%}' AND NAME <> upper(NAME)"));
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("INSERT OR REPLACE INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT , TARGET, LAST_RUN, "
                                  "CONTENT) VALUES (:NAME, :OUTPUT, :PERIOD, :FORMAT, :TARGET, :LAST_RUN, :CONTENT)"));
        for (const auto &Item : Items) {
            Db.BindTextByName(QStringLiteral("NAME"), Item->NameText());
            Db.BindIntByName(QStringLiteral("OUTPUT"), Item->Output);
            Db.BindIntByName(QStringLiteral("PERIOD"), Item->Period);
            Db.BindIntByName(QStringLiteral("FORMAT"), Item->Format);
            Db.BindIntByName(QStringLiteral("CONTENT"), Item->Content);
            Db.BindTextByName(QStringLiteral("TARGET"), Item->Target);
            Db.BindDateByName(QStringLiteral("LAST_RUN"), Item->LastRun.dateOnly());
            Db.ExecPrepared();
        }
        Scope.Close();
    });
}

TAutoReport *TAutoReports::Add(std::unique_ptr<TAutoReport> Report)
{
    TAutoReport *Item = Report.get();
    Items.push_back(std::move(Report));
    try {
        Save();
    } catch (...) {
        Items.pop_back();
        throw;
    }
    return Item;
}

bool TAutoReports::Delete(TAutoReport *Report)
{
    if (!Contains(Report))
        return false;
    if (Report->Busy)
        throw EAutoReportException(Lang().Translate(QStringLiteral("This report is running. Try again when it has finished.")));
    TFlowtallyDB &Db = Database();
    bool Deleted = false;
    {
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("DELETE FROM AUTOREPORT WHERE upper(NAME) = :NAME"));
        Db.BindTextByName(QStringLiteral("NAME"), Report->NameText());
        Db.ExecPrepared();
        Deleted = Db.ChangedRows() > 0;
        Scope.Close();
    }
    // A row that is gone already leaves the list as it is.
    if (Deleted)
        Items.erase(std::find_if(Items.begin(), Items.end(), [Report](const auto &Item) { return Item.get() == Report; }));
    return Deleted;
}

void TAutoReports::CheckDue()
{
    // StartIfDue may not change the list, but a copy of the pointers keeps
    // the walk safe whatever a start does.
    std::vector<TAutoReport *> Orders;
    for (const auto &Item : Items)
        Orders.push_back(Item.get());
    for (TAutoReport *Item : Orders)
        Item->StartIfDue();
}

void TAutoReports::StartThread(TAutoReport *Report, DayTime PeriodStart, const QDateTime &Now)
{
    // The context is taken here, on the GUI thread: the days that are due
    // (up to the day before PeriodStart) and the settings as they are now.
    TAutoReportRunContext Context;
    Report->GetDueRange(PeriodStart, Context.DateFrom, Context.DateTo);
    Settings().GetEmailSettings(Context.Email);
    Context.ComputerName = GetOSUtil().GetComputerName();
    Context.Clock = Clock ? Clock : std::function<QDateTime()>(SystemClock);
    auto *Thread = new TAutoReportThread(Report, PeriodStart, Now, std::move(Context));
    QObject::connect(Thread, &QThread::finished, &m_context, [this, Thread] { ThreadEnded(Thread); },
                     Qt::QueuedConnection);
    Report->Busy = true;
    m_threads << Thread;
    Thread->start();
}

void TAutoReports::ThreadEnded(TAutoReportThread *Thread)
{
    if (!m_threads.removeOne(Thread))
        return;
    Thread->wait();
    std::unique_ptr<TAutoReportThread> Owned(Thread);
    TAutoReport *Report = Thread->Report;
    if (!Contains(Report) || Report->Name != Thread->Copy.Name)
        return;
    Report->Busy = false;
    Report->LastError = Thread->LastError;
    if (Thread->Success) {
        Report->ResetFailures();
        Report->LastRun = Thread->PeriodStart;
        try {
            Save();
        } catch (const Exception &E) {
            // Delivered, but not recorded: it will be delivered again.
            Report->LastError = E.message();
        }
    } else {
        // Tried again 1, 2, 4 ... minutes, at most an hour, after this try
        // began (however long it took to fail).
        ++Report->Failures;
        Report->LastTry = Thread->Started;
        Report->NextTry = Report->LastTry.addSecs(60LL * TAutoReport::RetryDelayMinutes(Report->Failures));
    }
    if (OnRunEnded)
        OnRunEnded(Report);
    // The user who has just read this error in a test's box is not told it
    // again.
    if (!Thread->Success && Report->Failures == 1 && OnFirstFailure && Contains(Report)
        && Report->LastError != Report->TestedError)
        OnFirstFailure(Report);
}

bool TAutoReports::WaitIdle(int TimeoutMs)
{
    QElapsedTimer Timer;
    Timer.start();
    while (AnyBusy()) {
        if (Timer.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TAutoReports &AutoReports()
{
    if (!g_autoReports) {
        g_autoReports = std::make_unique<TAutoReports>();
        // From here on every CSV document is UTF-8 with a byte order mark.
        CSVEncoding = 1;
    }
    return *g_autoReports;
}

void FreeAutoReports()
{
    g_autoReports.reset();
}

} // namespace flowtally
