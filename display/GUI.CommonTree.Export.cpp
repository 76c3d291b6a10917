// "Save to File": the writer follows the file name's ending, and the rows go
// to a temporary file that replaces the chosen one only when complete.
#include "display/GUI.CommonTree.h"

#include "display/Reporting.File.h"

#include <QWidget>

namespace flowtally::gui {

void TBranchlyStringTree::ExportToFileName(const QString &FileName)
{
    const QWidget *form = window();
    const QString caption = form && form != this ? form->windowTitle() : QString();
    SaveReportFile(FileName, caption, [&](TReportWriter &Writer) { ExportRows(Writer, caption); });
}

} // namespace flowtally::gui
