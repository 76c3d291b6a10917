// Names from outside as they are shown: one line, read in the order they
// were written, and otherwise unchanged.
#include "engine/General.Names.h"

#include <QSet>
#include <QStringList>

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

// Every character that changes the direction of text is left out of a name
// wherever it stands, alone or in a run; the characters next to them in
// Unicode stay as they are.
TEST(Names, EveryDirectionCharacterIsLeftOut)
{
    const struct
    {
        const char *Name;
        char16_t Code;
    } Direction[] = {
        {"left-to-right mark", 0x200E},
        {"right-to-left mark", 0x200F},
        {"Arabic letter mark", 0x061C},
        {"left-to-right embedding", 0x202A},
        {"right-to-left embedding", 0x202B},
        {"pop directional formatting", 0x202C},
        {"left-to-right override", 0x202D},
        {"right-to-left override", 0x202E},
        {"left-to-right isolate", 0x2066},
        {"right-to-left isolate", 0x2067},
        {"first strong isolate", 0x2068},
        {"pop directional isolate", 0x2069},
    };
    QString All;
    for (const auto &C : Direction) {
        SCOPED_TRACE(C.Name);
        const QChar Ch(C.Code);
        EXPECT_TRUE(IsHiddenNameCharacter(Ch));
        const QStringList Stored = {Ch + QStringLiteral("ab"), QStringLiteral("a") + Ch + QStringLiteral("b"),
                                    QStringLiteral("ab") + Ch, QString(3, Ch) + QStringLiteral("ab")};
        for (const QString &Name : Stored) {
            EXPECT_TRUE(HasHiddenNameCharacters(Name));
            EXPECT_EQ(ShownName(Name), QStringLiteral("ab"));
        }
        All += QStringLiteral("x") + Ch;
    }
    EXPECT_EQ(ShownName(All), QString(qsizetype(std::size(Direction)), QLatin1Char('x')));

    // Neighbours of the ranges: a hyphen, the narrow no-break space, the
    // Arabic semicolon and other marks that do not change direction.
    for (const char16_t Code : {u'\u061B', u'\u061D', u'\u2010', u'\u202F', u'\u2064', u'\u206A'}) {
        SCOPED_TRACE(int(Code));
        const QString Stored = QStringLiteral("a") + QChar(Code) + QStringLiteral("b");
        EXPECT_FALSE(HasHiddenNameCharacters(Stored));
        EXPECT_EQ(ShownName(Stored), Stored);
    }
}

// A file name in bytes: valid UTF-8 unchanged, each byte of an invalid
// sequence shown as \xHH, a backslash that would spell such an escape shown
// as one, and no two names made one.
TEST(Names, BytesThatAreNotUtf8AreShownAsEscapes)
{
    const struct
    {
        const char *Name;
        QByteArray Bytes;
        QString Text;
    } Cases[] = {
        {"plain", "/usr/bin/curl", QStringLiteral("/usr/bin/curl")},
        {"valid multi-byte", "/opt/caf\xc3\xa9/\xe2\x82\xac \xf0\x9f\x98\x80", QStringLiteral("/opt/café/€ 😀")},
        {"the two bytes of the report", "/tmp/dl-\xff\xfe-x", QStringLiteral("/tmp/dl-\\xFF\\xFE-x")},
        {"the same bytes swapped", "/tmp/dl-\xfe\xff-x", QStringLiteral("/tmp/dl-\\xFE\\xFF-x")},
        {"Latin-1", "caf\xe9", QStringLiteral("caf\\xE9")},
        {"another Latin-1 letter", "caf\xe8", QStringLiteral("caf\\xE8")},
        {"stray continuation byte", "\x80\xc3\xa9", QStringLiteral("\\x80é")},
        {"overlong slash", "a\xc0\xaf" "b", QStringLiteral("a\\xC0\\xAFb")},
        {"overlong three bytes", "\xe0\x80\xaf", QStringLiteral("\\xE0\\x80\\xAF")},
        {"surrogate", "\xed\xa0\x80", QStringLiteral("\\xED\\xA0\\x80")},
        {"past U+10FFFF", "\xf4\x90\x80\x80", QStringLiteral("\\xF4\\x90\\x80\\x80")},
        {"largest code point", "\xf4\x8f\xbf\xbf", QString::fromUcs4(U"\U0010FFFF")},
        {"cut short at the end", "a\xe2\x82", QStringLiteral("a\\xE2\\x82")},
        {"lead byte before ASCII", "\xe2(x", QStringLiteral("\\xE2(x")},
        {"lead byte before a valid letter", "\xc3\xc3\xa9", QStringLiteral("\\xC3é")},
        // A name that spells an escape is not the name holding that byte.
        {"a name spelling an escape", "lit\\xFF", QStringLiteral("lit\\x5CxFF")},
        {"the byte that name spells", "lit\xff", QStringLiteral("lit\\xFF")},
        {"a name spelling the backslash's escape", "lit\\x5C", QStringLiteral("lit\\x5Cx5C")},
        {"the backslash itself", "lit\\", QStringLiteral("lit\\")},
        {"backslashes that spell no escape", "C:\\Tools\\x.exe \\xff \\x4", QStringLiteral("C:\\Tools\\x.exe \\xff \\x4")},
    };
    QSet<QString> Seen;
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QString Text = NameFromBytes(C.Bytes.constData(), size_t(C.Bytes.size()));
        EXPECT_EQ(Text, C.Text);
        EXPECT_FALSE(Text.contains(QChar::ReplacementCharacter));
        EXPECT_FALSE(HasHiddenNameCharacters(Text));
        EXPECT_FALSE(Seen.contains(Text)) << "two names made one";
        Seen.insert(Text);
    }
}
