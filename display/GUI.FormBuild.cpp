#include "display/GUI.FormBuild.h"

#include <QComboBox>

namespace flowtally {

QComboBox *NewList(QWidget *Parent, const char *Name, std::initializer_list<const char *> Items)
{
    auto *Combo = Named(new QComboBox(Parent), Name);
    for (const char *Item : Items)
        Combo->addItem(QLatin1String(Item));
    Combo->setCurrentIndex(0);
    return Combo;
}

void SelectIfValid(QComboBox *Combo, int Index)
{
    if (Index >= 0 && Index < Combo->count())
        Combo->setCurrentIndex(Index);
}

} // namespace flowtally
