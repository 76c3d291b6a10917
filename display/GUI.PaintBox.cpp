/*
 * Runs the function given by the owning window on each paint event; an empty function paints
 * nothing.
 */
#include "display/GUI.PaintBox.h"

#include <QPainter>

namespace flowtally {

TPaintBox::TPaintBox(QWidget *Parent, std::function<void(QPainter &)> Paint)
    : QWidget(Parent), m_paint(std::move(Paint))
{
}

void TPaintBox::paintEvent(QPaintEvent *)
{
    QPainter Painter(this);
    if (m_paint)
        m_paint(Painter);
}

} // namespace flowtally
