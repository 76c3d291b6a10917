#include "tools/GUI.Settings.h"

#include "engine/Core.Settings.h"

#include <QLabel>
#include <QVBoxLayout>

namespace flowtally {

std::function<void()> TfmSettings::OnApply;

TfmSettings::TfmSettings(QWidget *Owner) : TfmBaseDialog(Owner)
{
    setObjectName(QStringLiteral("fmSettings"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Settings"));
    auto *Layout = new QVBoxLayout(ClientArea());
    lbInfo = new QLabel(QStringLiteral("This window is not available in this version."), ClientArea());
    lbInfo->setObjectName(QStringLiteral("lbInfo"));
    lbInfo->setTextFormat(Qt::PlainText);
    Layout->addWidget(lbInfo);
    FormCreate();
}

void TfmSettings::DoOK(bool &CanClose)
{
    TfmBaseDialog::DoOK(CanClose);
    if (!CanClose)
        return;
    Settings().Save();
    if (OnApply)
        OnApply();
}

} // namespace flowtally
