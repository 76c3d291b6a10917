/*
 * Edits one TAutoReport in a dialog: SetReport copies the record into the widgets and GetReport
 * copies them back. Combo box positions serve directly as the enum values and the check boxes as
 * the bits of Content, so the order in which both are built is part of the data format.
 * UpdateControls derives the captions, hints and enabled buttons from the chosen type and format.
 * DoOK keeps the dialog open until there is a target without line breaks and at least one kind of
 * content. The e-mail settings and the file prompt are reached through replaceable static
 * functions.
 */
#include "tools/GUI.AutoReports.Edit.h"
#include "tools/GUI.EmailSettings.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/OSUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace flowtally {

std::function<bool(QWidget *, QString &)> TfmAutoReportsEdit::OpenEmailSettings = [](QWidget *, QString &Address) {
    return TfmEmailSettings::Execute(Address);
};
std::function<bool(QString &, const QString &)> TfmAutoReportsEdit::AskFileName = [](QString &FileName,
                                                                                    const QString &Filter) {
    return SelectFile(FileName, Filter, QStringLiteral(".txt"), QString(), QString(), true);
};

namespace {

QString Tr(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

QString TrArg(const char *Text, const QString &Arg)
{
    return Tr(Text).replace(QStringLiteral("%s"), Arg);
}

const char *const kContentCaptions[5] = {"Usage Data", "Application Data", "Speed Test Data", "Uptime Data",
                                         "Downtime Data"};

} // namespace

TfmAutoReportsEdit::TfmAutoReportsEdit(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmAutoReportsEdit"));
    setWindowTitle(QStringLiteral("Add/Edit"));
    const int Dpi = logicalDpiX();
    resize(ScaleToDpi(600, Dpi), ScaleToDpi(450, Dpi));

    auto *Layout = new QVBoxLayout(ClientArea());
    Layout->setContentsMargins(0, 0, 0, 0);
    auto *Form = new QFormLayout;
    Layout->addLayout(Form);

    lbReportType = Named(new QLabel(QStringLiteral("Type"), ClientArea()), "lbReportType");
    // GetReport casts the index to TAutoReportOutput and UpdateControls compares it with roFile
    // and roEmail, so the items must stay in the order of that enum.
    cmbReportType = NewList(ClientArea(), "cmbReportType", {"Email", "File", "HTTP POST"});
    lbReportType->setBuddy(cmbReportType);
    Form->addRow(lbReportType, cmbReportType);

    lbReportTarget = Named(new QLabel(QStringLiteral("Email"), ClientArea()), "lbReportTarget");
    leReportTarget = Named(new QLineEdit(ClientArea()), "leReportTarget");
    lbReportTarget->setBuddy(leReportTarget);
    sbBrowse = Named(new QToolButton(ClientArea()), "sbBrowse");
    sbBrowse->setText(QStringLiteral("..."));
    auto *TargetRow = new QHBoxLayout;
    TargetRow->addWidget(leReportTarget, 1);
    TargetRow->addWidget(sbBrowse);
    Form->addRow(lbReportTarget, TargetRow);

    lbReportFormat = Named(new QLabel(QStringLiteral("Format"), ClientArea()), "lbReportFormat");
    // The order is shared with TAutoReportFormat and with the Endings table in FormatOfFileName;
    // all three have to change together.
    cmbReportFormat = NewList(ClientArea(), "cmbReportFormat", {"HTML", "CSV", "TXT", "XML", "JSON"});
    lbReportFormat->setBuddy(cmbReportFormat);
    Form->addRow(lbReportFormat, cmbReportFormat);

    lbReportFrequency = Named(new QLabel(QStringLiteral("Frequency"), ClientArea()), "lbReportFrequency");
    cmbReportFrequency = NewList(ClientArea(), "cmbReportFrequency", {"Daily", "Weekly", "Monthly"});
    lbReportFrequency->setBuddy(cmbReportFrequency);
    Form->addRow(lbReportFrequency, cmbReportFrequency);

    cgContent = Named(new QGroupBox(QStringLiteral("Content"), ClientArea()), "cgContent");
    auto *Grid = new QGridLayout(cgContent);
    const char *const BoxNames[5] = {"cbContentUsage", "cbContentApps", "cbContentSpeed", "cbContentUptime",
                                     "cbContentDowntime"};
    // Boxes 0 to 2 fill the first column and 3 and 4 the second: for I = 4, row 4 % 3 = 1 and
    // column 4 / 3 = 1.
    for (int I = 0; I < 5; ++I) {
        auto *Box = Named(new QCheckBox(QLatin1String(kContentCaptions[I]), cgContent), BoxNames[I]);
        // Two columns, filled top to bottom.
        Grid->addWidget(Box, I % 3, I / 3);
        ContentBoxes << Box;
    }
    Layout->addWidget(cgContent);
    Layout->addStretch(1);

    // Connected after the lists are filled, so that filling them cannot run UpdateControls while
    // btEmailSettings does not exist yet.
    connect(cmbReportType, &QComboBox::currentIndexChanged, this, [this] { cmbReportTypeChange(); });
    connect(cmbReportFormat, &QComboBox::currentIndexChanged, this, [this] { UpdateControls(); });
    connect(sbBrowse, &QToolButton::clicked, this, [this] { RunGuarded([this] { sbBrowseClick(); }); });

    // FormCreate must come first because it creates btEmailSettings, which UpdateControls
    // dereferences. Called from the constructor, it resolves to this class's version and not to an
    // override further down.
    FormCreate();
    UpdateControls();
}

void TfmAutoReportsEdit::FormCreate()
{
    TfmBaseDialog::FormCreate();
    btEmailSettings = AddButton(QStringLiteral("Email Settings"));
    btEmailSettings->setObjectName(QStringLiteral("btEmailSettings"));
    connect(btEmailSettings, &QPushButton::clicked, this, [this] { RunGuarded([this] { btEmailSettingsClick(); }); });
}

void TfmAutoReportsEdit::SetReport(const TAutoReport &Report)
{
    SelectIfValid(cmbReportType, Report.Output);
    leReportTarget->setText(Report.Target);
    SelectIfValid(cmbReportFrequency, Report.Period);
    SelectIfValid(cmbReportFormat, Report.Format);
    for (int I = 0; I < ContentBoxes.size(); ++I)
        ContentBoxes[I]->setChecked((Report.Content >> I) & 1);
    UpdateControls();
}

// Fills in just the fields edited here and leaves the rest of Report alone. A list without a
// selection (index -1) also leaves its field as the caller passed it, so no invalid enum value is
// produced.
void TfmAutoReportsEdit::GetReport(TAutoReport &Report) const
{
    if (cmbReportType->currentIndex() >= 0)
        Report.Output = TAutoReportOutput(cmbReportType->currentIndex());
    Report.Target = leReportTarget->text();
    if (cmbReportFrequency->currentIndex() >= 0)
        Report.Period = TAutoReportPeriod(cmbReportFrequency->currentIndex());
    if (cmbReportFormat->currentIndex() >= 0)
        Report.Format = TAutoReportFormat(cmbReportFormat->currentIndex());
    // Rebuilt from zero rather than merged, so that an unticked box clears its bit. Boxes 0 and 4
    // ticked give 1 + 16 = 17.
    TAutoReportContents Content = 0;
    for (int I = 0; I < ContentBoxes.size(); ++I)
        if (ContentBoxes[I]->isChecked())
            Content |= TAutoReportContents(1u << I);
    Report.Content = Content;
}

void TfmAutoReportsEdit::UpdateControls()
{
    // T is -1 when nothing is selected. Both buttons are then disabled, while the label and the
    // placeholder fall back to those of the first type, e-mail.
    const int T = cmbReportType->currentIndex();
    sbBrowse->setEnabled(T == roFile);
    btEmailSettings->setEnabled(T == roEmail && bool(OpenEmailSettings));
    lbReportTarget->setText(cmbReportType->itemText(std::max(T, 0)));
    switch (T) {
    case roFile:
        // The suggested extension follows the chosen format (CSV gives .csv), which is why a
        // format change also runs UpdateControls. A placeholder is not part of text(), so a field
        // showing just the hint still counts as empty.
        leReportTarget->setPlaceholderText(QDir::toNativeSeparators(QDir::homePath()) +
                                           QStringLiteral("/Flowtally-%yyyy%-%mm%-%dd%.") +
                                           cmbReportFormat->currentText().toLower());
        break;
    case roHttpPost:
        leReportTarget->setPlaceholderText(QStringLiteral("https://example.com/api/usage"));
        break;
    default:
        leReportTarget->setPlaceholderText(QStringLiteral("name@example.com"));
        break;
    }
}

void TfmAutoReportsEdit::cmbReportTypeChange()
{
    UpdateControls();
}

// Returns the index of the matching ending, which is at the same time the index in
// cmbReportFormat: "usage.csv" gives 1, "usage.CSV" gives -1.
int TfmAutoReportsEdit::FormatOfFileName(const QString &FileName)
{
    static const char *const Endings[5] = {".htm", ".csv", ".txt", ".xml", ".json"};
    for (int I = 0; I < 5; ++I)
        if (FileName.endsWith(QLatin1String(Endings[I]), Qt::CaseSensitive))
            return I;
    return -1;
}

void TfmAutoReportsEdit::sbBrowseClick()
{
    QString FileName;
    const QString Filter = Lang().TranslateDelimited(
        QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json"), QLatin1Char('|'));
    // Cancelling leaves both the target and the format as they were.
    if (!AskFileName || !AskFileName(FileName, Filter))
        return;
    leReportTarget->setText(FileName);
    SelectIfValid(cmbReportFormat, FormatOfFileName(FileName));
}

void TfmAutoReportsEdit::btEmailSettingsClick()
{
    if (!OpenEmailSettings)
        return;
    // The settings dialog works on a copy, so the field changes only when it returns true.
    QString Address = leReportTarget->text();
    if (OpenEmailSettings(this, Address))
        leReportTarget->setText(Address);
}

// The returned text is already translated, and DoOK shows it unchanged; an empty string means the
// target is accepted.
QString TfmAutoReportsEdit::CheckTarget(int, const QString &Target)
{
    // A line break would start a header of its own in the mail or the
    // request; any other target is taken as it is and its delivery tells.
    if (Target.contains(QLatin1Char('\r')) || Target.contains(QLatin1Char('\n')))
        return Tr("Line breaks are not allowed here");
    return QString();
}

void TfmAutoReportsEdit::DoOK(bool &CanClose)
{
    // The base class decides first, and its refusal stands. Each later check clears CanClose and
    // returns at once, so the user sees one problem at a time.
    TfmBaseDialog::DoOK(CanClose);
    if (!CanClose)
        return;
    if (!RequireFields({leReportTarget})) {
        CanClose = false;
        return;
    }
    bool Any = false;
    for (QCheckBox *Box : ContentBoxes)
        Any = Any || Box->isChecked();
    if (!Any) {
        ShowInfo(TrArg("%s is required", cgContent->title()));
        CanClose = false;
        return;
    }
    // Runs last, when the target is known to be filled in. The focus goes back to the field so
    // that it can be corrected right away.
    const QString Problem = CheckTarget(cmbReportType->currentIndex(), leReportTarget->text());
    if (!Problem.isEmpty()) {
        ShowError(Problem);
        leReportTarget->setFocus();
        CanClose = false;
    }
}

} // namespace flowtally
