#include "display/linux/Linux.DarkMode.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace flowtally {

TDarkMode::TDarkMode(QObject *Owner) : QObject(Owner)
{
    setObjectName(QStringLiteral("DarkMode"));
    // Any Qt style can take a palette; Fusion follows it everywhere.
    m_supported = QStyleFactory::keys().contains(QStringLiteral("Fusion"), Qt::CaseInsensitive);
}

void TDarkMode::Apply()
{
    if (m_applied || !m_supported)
        return;
    m_applied = true;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette P;
    const QColor Window(45, 45, 45);
    const QColor Base(30, 30, 30);
    const QColor Text(230, 230, 230);
    P.setColor(QPalette::Window, Window);
    P.setColor(QPalette::WindowText, Text);
    P.setColor(QPalette::Base, Base);
    P.setColor(QPalette::AlternateBase, Window);
    P.setColor(QPalette::ToolTipBase, Window);
    P.setColor(QPalette::ToolTipText, Text);
    P.setColor(QPalette::Text, Text);
    P.setColor(QPalette::Button, Window);
    P.setColor(QPalette::ButtonText, Text);
    P.setColor(QPalette::Highlight, QColor(0, 120, 215));
    P.setColor(QPalette::HighlightedText, Qt::white);
    P.setColor(QPalette::Disabled, QPalette::Text, QColor(128, 128, 128));
    P.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(128, 128, 128));
    P.setColor(QPalette::Disabled, QPalette::WindowText, QColor(128, 128, 128));
    QApplication::setPalette(P);
}

} // namespace flowtally
