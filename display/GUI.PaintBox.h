#pragma once
// A plain area whose painting its window does (status boxes, legends).
#include <QWidget>

#include <functional>

class QPainter;

namespace flowtally {

class TPaintBox : public QWidget
{
    Q_OBJECT
public:
    TPaintBox(QWidget *Parent, std::function<void(QPainter &)> Paint);

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    std::function<void(QPainter &)> m_paint;
};

} // namespace flowtally
