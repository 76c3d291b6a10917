/*
 * Turns a callback that fills a TReportWriter into a finished file on disk: the target is checked,
 * a writer picked by name streams into a QSaveFile, and the commit puts the result in place.
 */
#include "reporting/Reporting.File.h"

#include "engine/General.Exception.h"
#include "reporting/Reporting.CSV.h"
#include "reporting/Reporting.HTML.h"
#include "reporting/Reporting.JSON.h"
#include "reporting/Reporting.TXT.h"
#include "reporting/Reporting.XML.h"

#include <QFileInfo>
#include <QSaveFile>

namespace flowtally {

std::unique_ptr<TReportWriter> NewReportWriterFor(const QString &FileName, QIODevice *Device, const QString &Title)
{
    // Lowercasing lets "Usage.CSV" match ".csv" below.
    const QString Lower = FileName.toLower();
    if (Lower.endsWith(QStringLiteral(".htm")))
        return std::make_unique<THTMLReportWriter>(Device, Title);
    if (Lower.endsWith(QStringLiteral(".csv")))
        return std::make_unique<TCSVReportWriter>(Device);
    if (Lower.endsWith(QStringLiteral(".xml")))
        return std::make_unique<TXMLReportWriter>(Device);
    if (Lower.endsWith(QStringLiteral(".json")))
        return std::make_unique<TJSONReportWriter>(Device);
    return std::make_unique<TTextReportWriter>(Device);
}

void SaveReportFile(const QString &FileName, const QString &Title, const std::function<void(TReportWriter &)> &Write)
{
    const QFileInfo Info(FileName);
    // isFile() follows a link to its target, so a link to a regular file passes it and needs the
    // isSymLink() test.
    if (Info.exists() && (!Info.isFile() || Info.isSymLink()))
        throw Exception(QStringLiteral("Cannot write %1: not a regular file").arg(FileName));
    QSaveFile File(FileName);
    if (!File.open(QIODevice::WriteOnly))
        throw Exception(QStringLiteral("Cannot create %1: %2").arg(FileName, File.errorString()));
    // Declared after File so that, if Write throws, the writer is destroyed while its device still
    // exists; File then goes uncommitted and drops its temporary data.
    std::unique_ptr<TReportWriter> Writer = NewReportWriterFor(FileName, &File, Title);
    Write(*Writer);
    Writer.reset(); // flushes what it holds
    // commit() closes the device, so the writer must be gone by now. It also fails if an earlier
    // write did, which makes this the one check for write errors here.
    if (!File.commit())
        throw Exception(QStringLiteral("Cannot write %1: %2").arg(FileName, File.errorString()));
}

} // namespace flowtally
