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

// The writer for FileName's ending over Device; Title heads an HTML page.
std::unique_ptr<TReportWriter> NewReportWriterFor(const QString &FileName, QIODevice *Device, const QString &Title);

// Writes FileName through Write. Raises Exception when the file cannot be
// made or written; the old file is then left as it was.
void SaveReportFile(const QString &FileName, const QString &Title, const std::function<void(TReportWriter &)> &Write);

} // namespace flowtally
