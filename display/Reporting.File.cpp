/*
 * Writes a report to a file in the format that the name's ending selects. SelectReportFile obtains
 * the path; SaveReportFile opens it and hands the caller's Write callback a writer made by
 * NewReportWriterFor. The writer works on a QSaveFile, so the target changes only at the commit.
 */
#include "display/Reporting.File.h"

#include "display/GUI.Dialogs.h"
#include "engine/General.Exception.h"
#include "engine/General.Failure.h"
#include "engine/General.Lang.h"
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.HTML.h"
#include "engine/Reporting.JSON.h"
#include "engine/Reporting.TXT.h"
#include "engine/Reporting.XML.h"

#include <QFileInfo>
#include <QSaveFile>

namespace flowtally {

std::unique_ptr<TReportWriter> NewReportWriterFor(const QString &FileName, QIODevice *Device, const QString &Title)
{
    // "Report.CSV" gets the CSV writer; a name without a known ending falls through to plain text.
    const QString Lower = FileName.toLower();
    // ".html" too: a page a browser opens never holds names unescaped.
    if (Lower.endsWith(QStringLiteral(".htm")) || Lower.endsWith(QStringLiteral(".html")))
        return std::make_unique<THTMLReportWriter>(Device, Title);
    if (Lower.endsWith(QStringLiteral(".csv")))
        return std::make_unique<TCSVReportWriter>(Device);
    if (Lower.endsWith(QStringLiteral(".xml")))
        return std::make_unique<TXMLReportWriter>(Device);
    if (Lower.endsWith(QStringLiteral(".json")))
        return std::make_unique<TJSONReportWriter>(Device);
    return std::make_unique<TTextReportWriter>(Device);
}

QString ReportFileFilter()
{
    return QStringLiteral("Plain text|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json");
}

bool SelectReportFile(QString &FileName)
{
    const QString Filter = Lang().TranslateDelimited(ReportFileFilter(), QLatin1Char('|'));
    return SelectFile(FileName, Filter, QStringLiteral(".txt"), QString(), QString(), true);
}

void SaveReportFile(const QString &FileName, const QString &Title, const std::function<void(TReportWriter &)> &Write)
{
    const QFileInfo Info(FileName);
    if (Info.exists() && (!Info.isFile() || Info.isSymLink()))
        throw Exception(FailureText(TFailureKind::FileCreate, FileName, QStringLiteral("not a regular file")));
    // If Write throws, File is destroyed without a commit and QSaveFile discards the new content.
    QSaveFile File(FileName);
    if (!File.open(QIODevice::WriteOnly))
        throw Exception(FileFailureText(File, FileName, true));
    std::unique_ptr<TReportWriter> Writer = NewReportWriterFor(FileName, &File, Title);
    Write(*Writer);
    // This has to come before the commit, as later output would miss the file.
    Writer.reset(); // flushes what it holds
    // commit() also fails when an earlier write to the device failed.
    if (!File.commit())
        throw Exception(FileFailureText(File, FileName, false));
}

} // namespace flowtally
