#pragma once
// Small helpers the forms use while building their controls in code.
#include <QFont>
#include <QLatin1String>
#include <QString>
#include <initializer_list>

class QComboBox;
class QLabel;
class QWidget;

namespace flowtally {

// Gives Object its component name and hands it back.
template <class T>
T *Named(T *Object, const char *Name)
{
    Object->setObjectName(QLatin1String(Name));
    return Object;
}

// Text for a label that wraps: the blank between a number and the word or
// per cent sign after it (its unit: "500 MB", "3 days") becomes a no-break
// space, so that a line never ends between them.
QString KeepUnitsTogether(const QString &Text);

// A named drop-down list of Items with the first one selected.
QComboBox *NewList(QWidget *Parent, const char *Name, std::initializer_list<const char *> Items);

// Selects Index when the list has it; anything else leaves the list as it is.
void SelectIfValid(QComboBox *Combo, int Index);

// The country database's credit, as its licence asks (in the licence's
// words, never translated), named lbGeoAttribution; its link opens in the
// browser.
QLabel *NewGeoAttribution(QWidget *Parent);

// Font with the settings' font name and size in points: the name "default"
// (or none) and the size 0 are those of Widget's default font, so that a
// name or size set back to the default takes effect at once.
QFont WithSettingsFont(QFont Font, const QWidget *Widget, const QString &Name, int PointSize);

} // namespace flowtally
