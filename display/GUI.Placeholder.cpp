/*
 * Builds a small top-level window with the given caption and one fixed line of text.
 */
#include "display/GUI.Placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

namespace flowtally {

TfmPlaceholder::TfmPlaceholder(const QString &ObjectName, const QString &Caption, QWidget *Owner)
    : QWidget(Owner, Qt::Window)
{
    setObjectName(ObjectName);
    // Closing destroys the window, so code that keeps a pointer to it needs one that notices, such
    // as QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Caption);
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(15, 15, 15, 15);
    lbInfo = new QLabel(QStringLiteral("This window is not available in this version."), this);
    lbInfo->setObjectName(QStringLiteral("lbInfo"));
    lbInfo->setTextFormat(Qt::PlainText);
    Layout->addWidget(lbInfo);
    resize(360, 120);
}

} // namespace flowtally
