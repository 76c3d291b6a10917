#include "tools/GUI.Settings.h"

#include "engine/Core.Settings.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace flowtally {

std::function<void()> TfmSettings::OnApply;
std::function<void(QWidget *Owner)> TfmSettings::OnManageAdapters;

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
    acManageAdapters = new QAction(QStringLiteral("Settings..."), this);
    acManageAdapters->setObjectName(QStringLiteral("acManageAdapters"));
    connect(acManageAdapters, &QAction::triggered, this, [this] {
        if (OnManageAdapters)
            OnManageAdapters(this);
    });
    auto *Manage = AddButton(acManageAdapters->text());
    Manage->setObjectName(QStringLiteral("btManageAdapters"));
    Manage->setVisible(bool(OnManageAdapters));
    connect(Manage, &QPushButton::clicked, acManageAdapters, &QAction::trigger);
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
