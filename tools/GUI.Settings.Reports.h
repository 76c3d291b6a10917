#pragma once
// The "Reports" page of the settings dialog: the scheduled reports with
// their due dates, and Add, Update, Delete and Test. Every change goes to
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

    // The report of the first selected row; null when none is selected.
    TAutoReport *SelectedReport();
    // The rows anew from the list of reports.
    void RefreshList();

    // Shows the editor modally; true on OK (tests answer it).
    static std::function<bool(TfmAutoReportsEdit &Editor)> ShowEditor;

    // The columns' widths for the list's width now: each column at its
    // designed width or wider as its header and rows need ("Target" whole),
    // the others narrowed towards what they need where the list is narrower,
    // "Target" taking the rest (a long one whole in its tooltip). Grows
    // the dialog, kept on its screen, only where even that does not fit.
    void FitColumns();

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    // Widens the dialog by Missing pixels as far as its screen allows, kept
    // on that screen.
    void GrowOnScreen(int Missing);
    bool m_fitted = false;
    // The columns' widths as designed, before their texts are measured.
    std::vector<int> DesignedWidths() const;
    // Refuses (with a message) when the report's run is going on.
    static bool CheckNotBusy(const TAutoReport *Report);
};

} // namespace flowtally
