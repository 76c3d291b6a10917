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

class QWidget;

namespace flowtally {

// The writer for FileName's ending over Device; Title heads an HTML page.
std::unique_ptr<TReportWriter> NewReportWriterFor(const QString &FileName, QIODevice *Device, const QString &Title);

// The kinds of report file, in the order of the file types offered by
// SelectReportFile.
enum class TReportFileType { Text, CSV, HTML, XML, JSON };
std::unique_ptr<TReportWriter> NewReportWriter(TReportFileType Type, QIODevice *Device, const QString &Title);

// The file types of a report file for the file dialog (untranslated).
QString ReportFileFilter();
// The kind a file gets that the user named FileName with the file type
// Chosen selected: the kind its ending belongs to (one of the dialog's
// extensions, case aside), else the chosen one.
TReportFileType ReportFileTypeFor(const QString &FileName, TReportFileType Chosen);
// Asks where to save a report: the file dialog with the report file types.
// On confirmation FileName receives the path (a name typed without an
// extension gets the chosen type's) and Type the kind to write. List names
// what is saved (a list, an export): the dialog starts on the type last
// chosen for it, in this run or an earlier one (kept in the settings), so
// the file saved last shows among the files; an empty List starts on the
// first type.
bool SelectReportFile(QString &FileName, TReportFileType &Type, const QString &List = QString());
// The name by which SelectReportFile remembers the type of a widget's saves:
// the object names from its window down to it.
QString SaveListName(const QWidget *Widget);

// Writes FileName through Write. Raises Exception when the file cannot be
// made or written; the old file is then left as it was.
void SaveReportFile(const QString &FileName, const QString &Title, const std::function<void(TReportWriter &)> &Write);
// The same with the writer of Type, whatever the file's ending.
void SaveReportFile(const QString &FileName, TReportFileType Type, const QString &Title,
                    const std::function<void(TReportWriter &)> &Write);

} // namespace flowtally
