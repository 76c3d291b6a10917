// "Save to File": the writer follows the file name's ending, and the rows go
// to a temporary file that replaces the chosen one only when complete.
#include "display/GUI.CommonTree.h"

#include "reporting/Reporting.CSV.h"
#include "reporting/Reporting.HTML.h"
#include "reporting/Reporting.JSON.h"
#include "reporting/Reporting.TXT.h"
#include "reporting/Reporting.XML.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QWidget>

namespace flowtally::gui {

void TBranchlyStringTree::ExportToFileName(const QString &FileName)
{
    const QFileInfo info(FileName);
    if (info.exists() && (!info.isFile() || info.isSymLink()))
        throw Exception(QStringLiteral("Cannot write %1: not a regular file").arg(FileName));
    const QWidget *form = window();
    const QString caption = form && form != this ? form->windowTitle() : QString();
    QSaveFile file(FileName);
    if (!file.open(QIODevice::WriteOnly))
        throw Exception(QStringLiteral("Cannot create %1: %2").arg(FileName, file.errorString()));
    const QString lower = FileName.toLower();
    std::unique_ptr<TReportWriter> writer;
    if (lower.endsWith(QStringLiteral(".htm")))
        writer = std::make_unique<THTMLReportWriter>(&file, caption);
    else if (lower.endsWith(QStringLiteral(".csv")))
        writer = std::make_unique<TCSVReportWriter>(&file);
    else if (lower.endsWith(QStringLiteral(".xml")))
        writer = std::make_unique<TXMLReportWriter>(&file);
    else if (lower.endsWith(QStringLiteral(".json")))
        writer = std::make_unique<TJSONReportWriter>(&file);
    else
        writer = std::make_unique<TTextReportWriter>(&file);
    ExportRows(*writer, caption);
    writer.reset(); // flushes what it holds
    if (!file.commit())
        throw Exception(QStringLiteral("Cannot write %1: %2").arg(FileName, file.errorString()));
}

} // namespace flowtally::gui
