#pragma once
// Saving a report to a file the user chose: the writer follows the file's
// ending (".htm" HTML, ".csv" CSV, ".xml" XML, ".json" JSON, anything else
// text), and the file is replaced only once the report is complete; a target
// that is a link or not a regular file is refused.
#include "engine/General.ReportWriter.h"

#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace flowtally {

// The writer for FileName's ending (any case) over Device; Title heads an
// HTML page. ".html" gets the HTML writer as ".htm" does: in the text
// writer's output the names from outside (processes, peers) would stand
// unescaped in a file that a browser renders as a page.
std::unique_ptr<TReportWriter> NewReportWriterFor(const QString &FileName, QIODevice *Device, const QString &Title);

// The file types of a report file for the file dialog (untranslated).
QString ReportFileFilter();
// Asks where to save a report: the save dialog with the report file types,
// starting on the first. On confirmation FileName receives the path (a name
// typed without an extension gets the chosen type's); its ending then
// chooses the writer, whatever type was chosen.
bool SelectReportFile(QString &FileName);

// Writes FileName through the writer of its ending. Raises Exception when
// the file cannot be made or written; the old file is then left as it was.
void SaveReportFile(const QString &FileName, const QString &Title, const std::function<void(TReportWriter &)> &Write);

} // namespace flowtally
