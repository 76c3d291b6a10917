#pragma once
// The settings' colours (0x00BBGGRR or a system colour, engine/OSUtil.h) in
// the windows: as Qt colours for drawing, and chosen with Qt's colour dialog.
#include "engine/OSUtil.h"

#include <QColor>

class QWidget;

namespace flowtally {

// A colour of the settings (0x00BBGGRR or a system colour) for drawing.
QColor ColorToQColor(TColor Color);

// Lets the user choose a colour, starting from Color; false when cancelled
// (Color unchanged).
bool PickColorDialog(QWidget *Owner, TColor &Color);

} // namespace flowtally
