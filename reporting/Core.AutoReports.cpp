#include "reporting/Core.AutoReports.h"

#include "engine/Core.Database.h"
#include "reporting/Reporting.CSV.h"

#include <memory>

namespace flowtally {

namespace {
std::unique_ptr<TAutoReports> g_autoReports;
} // namespace

void TAutoReports::Load()
{
    QStringList Loaded;
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    TQueryScope Scope(Db);
    Db.Prepare(QStringLiteral("SELECT NAME FROM AUTOREPORT"));
    while (Db.Next())
        Loaded << Db.GetText(0);
    Names = Loaded;
}

void TAutoReports::CheckDue()
{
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
