#pragma once
// The editor of one scheduled report: how it is delivered and where, its
// format, how often it runs and which tables it holds. The target is checked
// for its kind before OK: e-mail addresses, an absolute file path, an http or
// https address.
#include "display/GUI.BaseDialog.h"
#include "reporting/Core.AutoReports.h"

#include <QList>

#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace flowtally {

class TfmAutoReportsEdit : public TfmBaseDialog
{
    Q_OBJECT
public:
    explicit TfmAutoReportsEdit(QWidget *Owner = nullptr);

    void SetReport(const TAutoReport &Report);
    void GetReport(TAutoReport &Report) const;
    void UpdateControls();

    // Handlers.
    void cmbReportTypeChange();
    void sbBrowseClick();
    void btEmailSettingsClick();

    // Why Target is no valid target of delivery kind Output (it holds a line
    // break); empty when it is.
    static QString CheckTarget(int Output, const QString &Target);
    // The format a file name's ending stands for (exact case), -1 for none.
    static int FormatOfFileName(const QString &FileName);

    // Opens the e-mail settings dialog with Address; on OK true with the
    // address it returns. Filled by the program; while empty the button
    // stays disabled.
    static std::function<bool(QWidget *Owner, QString &Address)> OpenEmailSettings;
    // Asks for the file to write (tests replace it).
    static std::function<bool(QString &FileName, const QString &Filter)> AskFileName;

    QLabel *lbReportType;
    QComboBox *cmbReportType;
    QLabel *lbReportTarget;
    QLineEdit *leReportTarget;
    QToolButton *sbBrowse;
    QLabel *lbReportFormat;
    QComboBox *cmbReportFormat;
    QLabel *lbReportFrequency;
    QComboBox *cmbReportFrequency;
    QGroupBox *cgContent;
    QList<QCheckBox *> ContentBoxes; // one per content bit, bit i at index i
    QPushButton *btEmailSettings;

protected:
    void FormCreate() override;
    void DoOK(bool &CanClose) override;
};

} // namespace flowtally
