/*
 * Converts colours of the settings to Qt colours and back, resolving system colours on the way
 * out.
 */
#include "display/GUI.Colors.h"

#include <QColorDialog>

namespace flowtally {

QColor ColorToQColor(TColor Color)
{
    const TColor C = ResolveColor(Color);
    return QColor(RedOf(C), GreenOf(C), BlueOf(C));
}

bool PickColorDialog(QWidget *Owner, TColor &Color)
{
    const QColor Chosen = QColorDialog::getColor(ColorToQColor(Color), Owner);
    // A cancelled dialog returns an invalid colour.
    if (!Chosen.isValid())
        return false;
    Color = RGBColor(Chosen.red(), Chosen.green(), Chosen.blue());
    return true;
}

} // namespace flowtally
