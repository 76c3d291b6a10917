#pragma once
// The scheduled reports as the main window drives them. Running and
// delivering a report is not written yet: the list knows its stored orders
// and the minute's check starts nothing.
#include <QString>
#include <QStringList>

namespace flowtally {

class TAutoReports
{
public:
    // The names (GUIDs) of the stored orders, from AUTOREPORT.
    QStringList Names;

    // Reads the AUTOREPORT rows. Raises the database's error.
    void Load();
    // Starts the due reports; returns at once.
    void CheckDue();
};

// The program's scheduled reports, created on first use.
TAutoReports &AutoReports();
void FreeAutoReports();

} // namespace flowtally
