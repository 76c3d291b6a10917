// Names from outside as they are shown: one line, read in the order they
// were written, and otherwise unchanged.
#include "engine/General.Names.h"

#include <gtest/gtest.h>

using namespace flowtally;

TEST(Names, ShownWithoutControlOrDirectionCharacters)
{
    const QString Bad = QString(QChar::ReplacementCharacter);
    const struct
    {
        const char *Name;
        QString Stored, Shown;
    } Cases[] = {
        {"plain", QStringLiteral("Firefox – Web Browser 😀"), QStringLiteral("Firefox – Web Browser 😀")},
        {"right-to-left override", QStringLiteral("evil\u202Etxt.exe"), QStringLiteral("eviltxt.exe")},
        {"isolates and marks", QStringLiteral("\u2067a\u2069\u200Fb\u200E\u061Cc"), QStringLiteral("abc")},
        {"embeddings", QStringLiteral("\u202Ax\u202By\u202C\u202Dz"), QStringLiteral("xyz")},
        {"line and paragraph separators", QStringLiteral("two\u2028lines\u2029"), "two" + Bad + "lines" + Bad},
        {"line breaks and tabs", QStringLiteral("a\nb\r\nc\td"), "a" + Bad + "b" + Bad + Bad + "c" + Bad + "d"},
        {"escape sequence", QStringLiteral("\x1b[31mred"), Bad + "[31mred"},
        {"DEL and C1 controls", QStringLiteral("a\u007Fb\u0085c\u009Bd"), "a" + Bad + "b" + Bad + "c" + Bad + "d"},
        {"zero character", QString(QChar(0)) + "x", Bad + "x"},
        {"joiners stay", QStringLiteral("👩\u200D💻 a\u00ADb"), QStringLiteral("👩\u200D💻 a\u00ADb")},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(ShownName(C.Stored), C.Shown);
        EXPECT_EQ(HasHiddenNameCharacters(C.Stored), C.Stored != C.Shown);
        EXPECT_FALSE(HasHiddenNameCharacters(ShownName(C.Stored)));
    }
}
