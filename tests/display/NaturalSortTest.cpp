#include "display/GUI.Dialogs.h"
#include "display/General.NaturalSort.h"
#include "engine/General.Lang.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace flowtally;

namespace {

// Pins the default locale for the duration of a test.
class LocaleGuard
{
public:
    explicit LocaleGuard(const QLocale &Locale) : m_saved(QLocale()) { QLocale::setDefault(Locale); }
    ~LocaleGuard() { QLocale::setDefault(m_saved); }

private:
    QLocale m_saved;
};

struct CompareCase
{
    const char *S1;
    const char *S2;
    bool ParseDecimals;
    int Expected;
};

class NaturalCompareTable : public ::testing::TestWithParam<CompareCase>
{
};

void PrintTo(const CompareCase &C, std::ostream *Out)
{
    *Out << '"' << C.S1 << "\" vs \"" << C.S2 << '"' << (C.ParseDecimals ? " with decimals" : "");
}

// "file2_vs_file10", "1_5_vs_1_25_decimals": a case can be run by name.
std::string CaseName(const ::testing::TestParamInfo<CompareCase> &Info)
{
    const auto Part = [](const char *Text) {
        std::string Out = *Text ? Text : "empty";
        for (char &C : Out)
            if (!std::isalnum(static_cast<unsigned char>(C)))
                C = '_';
        return Out;
    };
    return Part(Info.param.S1) + "_vs_" + Part(Info.param.S2) + (Info.param.ParseDecimals ? "_decimals" : "");
}

} // namespace

TEST_P(NaturalCompareTable, OrdersLikeAPerson)
{
    const LocaleGuard Guard(QLocale(QLocale::English, QLocale::UnitedStates));
    const CompareCase &C = GetParam();
    EXPECT_EQ(NaturalCompare(C.S1, C.S2, true, C.ParseDecimals, ".", ","), C.Expected)
        << C.S1 << " vs " << C.S2;
    // The comparison is antisymmetric.
    EXPECT_EQ(NaturalCompare(C.S2, C.S1, true, C.ParseDecimals, ".", ","), -C.Expected)
        << C.S2 << " vs " << C.S1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NaturalCompareTable,
    ::testing::Values(
        CompareCase{"file2", "file10", false, -1},
        CompareCase{"1,234", "999", true, 1},     // thousands separator read in decimals mode
        CompareCase{"1,234", "999", false, -1},   // 1 against 999 in integer mode
        CompareCase{"1.5", "1.25", false, -1},    // 1 = 1, then 5 against 25
        CompareCase{"1.5", "1.25", true, 1},      // 1.5 against 1.25
        CompareCase{"x7", "x007", false, -1},     // equal values, the longer token after
        CompareCase{"7", " 7", false, -1},        // a leading space counts into the token
        CompareCase{"0.1", "0.10", true, -1},     // equal values, written longer
        CompareCase{"a 5", "a10", false, 1},      // chunks "a " and "a": the shorter first
        CompareCase{"", "a", false, -1},
        CompareCase{"", "", false, 0},
        CompareCase{"a1", "a1b", false, -1},      // the walk ends, the length decides
        CompareCase{"1abc", "abc", false, -1},    // a digit before a letter
        CompareCase{"apple", "Banana", false, -1}, // letters by the locale, not by code
        CompareCase{"img 12", "img 12", false, 0},
        CompareCase{"12,345", "12,34", true, 1},   // "12,34": the comma ends the number
        CompareCase{"1.5,000", "1.5", true, 1},    // no thousands separator after the point
        // Digit runs longer than a double holds exactly still compare by value.
        CompareCase{"id12345678901234567890", "id12345678901234567891", false, -1},
        CompareCase{"9.000000000000000001", "9.000000000000000002", true, -1}),
    CaseName);

TEST(NaturalCompare, DescendingReversesOnlyTheLengthTieBreak)
{
    EXPECT_EQ(NaturalCompare("x7", "x007", false, false, ".", ","), 1);
    EXPECT_EQ(NaturalCompare("x2", "x10", false, false, ".", ","), -1);
}

TEST(NaturalCompare, MultiByteThousandsSeparator)
{
    // A narrow no-break space, as some locales group digits.
    const QByteArray Thin = QString(QChar(0x202F)).toUtf8();
    const QByteArray Big = "1" + Thin + "234";
    EXPECT_EQ(NaturalCompare(Big, "999", true, true, ",", Thin), 1);
    EXPECT_EQ(NaturalCompare(Big, "1234", true, true, ",", Thin), 1); // same value, longer
}

TEST(NaturalCompare, EntryPointsUseTheLocaleSeparators)
{
    const LocaleGuard Guard(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(CompareNaturalDecimals("1,5", "1,25"), 1);
    EXPECT_EQ(CompareNaturalIntegers("1,5", "1,25"), -1);
    EXPECT_EQ(CompareNaturalDecimals("1.234", "999"), 1);
}

TEST(SortStringsNatural, SortsStablyAndCarriesObjects)
{
    QStringList List{"x10", "x7", "x2", "x7", "x007"};
    QList<QVariant> Objects{10, 71, 2, 72, 7};
    SortStringsNatural(List, 0, &Objects);
    EXPECT_EQ(List, (QStringList{"x2", "x7", "x7", "x007", "x10"}));
    EXPECT_EQ(Objects, (QList<QVariant>{2, 71, 72, 7, 10}));
}

TEST(SortStringsNatural, ModesAndBadInput)
{
    const LocaleGuard Guard(QLocale(QLocale::English, QLocale::UnitedStates));
    const QStringList Original{"v1.5", "v1.25", "v1.3"};

    QStringList Decimals = Original;
    SortStringsNatural(Decimals, 1);
    EXPECT_EQ(Decimals, (QStringList{"v1.25", "v1.3", "v1.5"}));

    QStringList Integers = Original;
    SortStringsNatural(Integers, 0);
    EXPECT_EQ(Integers, (QStringList{"v1.3", "v1.5", "v1.25"}));

    QStringList Untouched = Original;
    SortStringsNatural(Untouched, 2);
    EXPECT_EQ(Untouched, Original);

    QStringList Empty;
    SortStringsNatural(Empty, 0);
    EXPECT_TRUE(Empty.isEmpty());

    QStringList List = Original;
    QList<QVariant> TooFew{1};
    EXPECT_THROW(SortStringsNatural(List, 0, &TooFew), std::invalid_argument);
    EXPECT_EQ(List, Original);
}

// The order of letters is the locale's, taken again whenever the locale
// changes within a run (German puts "ö" with "o", Swedish after "z"), in both
// the case-sensitive and the case-blind comparison; the program's language,
// which changes only its texts, leaves it as the locale has it.
TEST(SortStringsNatural, LettersFollowTheLocaleAsItChangesNotTheLanguage)
{
    const QLocale German(QLocale::German, QLocale::Germany), Swedish(QLocale::Swedish, QLocale::Sweden);
    const QStringList InGerman{"ol 3", "öl 9", "öl 10", "zon 2"}, InSwedish{"ol 3", "zon 2", "öl 9", "öl 10"};
    const struct
    {
        const QLocale &Locale;
        const char *Language;
        const QStringList &Order;
    } Steps[] = {
        {German, "English", InGerman}, {Swedish, "English", InSwedish},
        {German, "Swedish", InGerman}, {Swedish, "German", InSwedish},
    };
    const QString Before = Lang().CurrentName();
    for (const auto &S : Steps) {
        SCOPED_TRACE(S.Locale.name().toStdString() + " in " + S.Language);
        const LocaleGuard Guard(S.Locale);
        Lang().SetLanguage(QString::fromLatin1(S.Language));
        QStringList List{"zon 2", "öl 10", "ol 3", "öl 9"};
        SortStringsNatural(List, 0);
        EXPECT_EQ(List, S.Order);
        EXPECT_EQ(CompareTextsLogical(QStringLiteral("Öl"), QStringLiteral("zon")), &S.Order == &InGerman ? -1 : 1);
    }
    Lang().SetLanguage(Before);
}

TEST(CompareTextsLogical, EmptyFirstNumbersByValueCaseIgnored)
{
    EXPECT_EQ(CompareTextsLogical("", "0"), -1);
    EXPECT_EQ(CompareTextsLogical("0", ""), 1);
    EXPECT_EQ(CompareTextsLogical("", ""), 0);
    EXPECT_EQ(CompareTextsLogical("Item 9", "Item 10"), -1);
    EXPECT_EQ(CompareTextsLogical("item 10", "ITEM 9"), 1);
    EXPECT_EQ(CompareTextsLogical("Eth0", "eth0"), 0);
    EXPECT_EQ(CompareTextsLogical("ABC", "abd"), -1);
}
