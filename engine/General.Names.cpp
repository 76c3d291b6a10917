#include "engine/General.Names.h"

namespace flowtally {

namespace {

bool IsDirectionCharacter(char16_t u)
{
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

} // namespace

bool IsHiddenNameCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029 || IsDirectionCharacter(u);
}

bool HasHiddenNameCharacters(QStringView Name)
{
    for (const QChar c : Name)
        if (IsHiddenNameCharacter(c))
            return true;
    return false;
}

QString ShownName(const QString &Name)
{
    if (!HasHiddenNameCharacters(Name))
        return Name;
    QString Shown;
    Shown.reserve(Name.size());
    for (const QChar c : Name) {
        if (!IsHiddenNameCharacter(c))
            Shown.append(c);
        else if (!IsDirectionCharacter(c.unicode()))
            Shown.append(QChar::ReplacementCharacter);
    }
    return Shown;
}

} // namespace flowtally
