#pragma once
// The "Reports" page of the settings dialog: the scheduled reports with
// their due dates and states, and Add, Update, Delete and Test. Every change goes to
// AUTOREPORT at once, whatever button later closes the dialog. A report whose
// scheduled run is going on is neither changed, deleted nor tried until the
// run has ended.
#include "display/GUI.CommonTree.h"

#include <QWidget>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QPushButton;

namespace flowtally {

class TAutoReport;
class TfmAutoReportsEdit;

class TfrSettingsReports : public QWidget
{
    Q_OBJECT
public:
    explicit TfrSettingsReports(QWidget *Parent = nullptr);
    ~TfrSettingsReports() override;

    QLabel *lbReportsTitle;
    gui::TBranchlyStringTree *stAutoReports;
    QAction *acAddReport;
    QAction *acUpdateReport;
    QAction *acDeleteReport;
    QAction *acTestReport;
    QPushButton *btAddReport;
    QPushButton *btUpdateReport;
    QPushButton *btDeleteReport;
    QPushButton *btTestReport;

    // Handlers.
    void stAutoReportsInitNode(PBranchlyNode Node);
    void stAutoReportsGetText(PBranchlyNode Node, TColumnIndex Column, QString &Text);
    void stAutoReportsNodeDblClick();
    void AutoReportSelected();
    void acAddReportExecute();
    void acUpdateReportExecute();
    void acDeleteReportExecute();
    void acTestReportExecute();

    // The "State" column: "Running", "Failed: <reason> (last try <time>)"
    // or empty.
    static QString StateText(const TAutoReport &Report);
    // The report of the first selected row; null when none is selected.
    TAutoReport *SelectedReport();
    // The rows anew from the list of reports.
    void RefreshList();

    // Shows the editor modally; true on OK (tests answer it).
    static std::function<bool(TfmAutoReportsEdit &Editor)> ShowEditor;

private:
    // The columns' widths as designed, before their texts are measured.
    std::vector<int> DesignedWidths() const;
    // Refuses (with a message) when the report's run is going on.
    static bool CheckNotBusy(const TAutoReport *Report);
};

} // namespace flowtally
