#include "display/GUI.About.h"

#include "Version.h"

#include <QMessageBox>

namespace flowtally {

void TfmAbout::ShowAbout()
{
    QMessageBox Box;
    Box.setObjectName(QStringLiteral("fmAbout"));
    Box.setWindowTitle(QStringLiteral("About Flowtally"));
    Box.setTextFormat(Qt::PlainText);
    Box.setText(QStringLiteral("%1 %2\n%3").arg(QLatin1String(kProductName), QLatin1String(kVersionText),
                                                 QLatin1String(kCompanyName)));
    Box.exec();
}

} // namespace flowtally
