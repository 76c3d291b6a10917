/*
 * Builds and adjusts small controls in code: named lists, label text that wraps well, the credit
 * label and fonts from the settings. The functions hold no state of the forms; the new widgets
 * belong to the parent passed in.
 */
#include "display/GUI.FormBuild.h"

#include "display/GUI.Dialogs.h"
#include "engine/General.Addresses.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>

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

QString KeepUnitsTogether(const QString &Text)
{
    // A number standing on its own ("500", "1.5", "12,345", "0/0"), not the
    // digits that end a name ("new1").
    static const QRegularExpression Blank(
        QStringLiteral("(?<![\\p{L}\\p{N}_])(\\d+(?:[.,/]\\d+)*) (?=[\\p{L}%])"));
    // \1 puts the number back and U+00A0 takes the place of the blank. "500 MB" is changed; "new1
    // MB" is not, as the digit follows a letter. The letter or % is only looked at, so it stays as
    // it is.
    return QString(Text).replace(Blank, QStringLiteral("\\1") + QChar(0x00A0));
}

QLabel *NewGeoAttribution(QWidget *Parent)
{
    auto *Label = Named(new QLabel(DbIpAttributionHtml(), Parent), "lbGeoAttribution");
    Label->setProperty("NoTranslate", true);
    Label->setTextFormat(Qt::RichText);
    Label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(Label, &QLabel::linkActivated, Label,
                     [](const QString &Link) { RunGuarded([Link] { OpenWithDesktop(Link); }); });
    return Label;
}

QFont WithSettingsFont(QFont Font, const QWidget *Widget, const QString &Name, int PointSize)
{
    const QFont Default = QApplication::font(Widget);
    Font.setFamily(Name.isEmpty() || Name == QLatin1String("default") ? Default.family() : Name);
    // A size of 0 or less takes the default's. A default font set in pixels reports a point size
    // of -1, so its pixel size is copied instead.
    if (PointSize > 0)
        Font.setPointSize(PointSize);
    else if (Default.pointSizeF() > 0)
        Font.setPointSizeF(Default.pointSizeF());
    else
        Font.setPixelSize(Default.pixelSize());
    return Font;
}

} // namespace flowtally
