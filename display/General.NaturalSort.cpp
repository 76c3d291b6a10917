/*
 * Compares UTF-8 texts token by token, so that runs of digits rank by value and the text between
 * them by the default locale, and sorts string lists that way. NaturalCompare walks both texts in
 * step: two digit runs go through ReadNumber and CompareNumbers, anything else through TextChunk
 * and CollateChunks, and the first difference decides. The wrappers and SortStringsNatural take
 * their separators from the default locale and hand them on as UTF-8 bytes. Only the collators
 * outlive a call, one pair per thread.
 */
#include "display/General.NaturalSort.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace flowtally {

namespace {

// ASCII digits only. The bytes of a multi-byte UTF-8 character are all above '9', so cutting a
// text at digits never splits a character.
bool IsDigit(char C) { return C >= '0' && C <= '9'; }

int Sign(int Value) { return (Value > 0) - (Value < 0); }

// A number as written: its whole digits without leading zeros and its
// fraction digits without trailing zeros, so that two numbers compare exactly
// however many digits they have.
struct TNumber
{
    std::string Whole;
    std::string Fraction;
};

int CompareNumbers(const TNumber &A, const TNumber &B)
{
    // Without leading zeros the longer run of whole digits is the greater number: 123 beats 99 by
    // length alone, and nothing can overflow.
    if (A.Whole.size() != B.Whole.size())
        return A.Whole.size() < B.Whole.size() ? -1 : 1;
    if (int C = A.Whole.compare(B.Whole))
        return Sign(C);
    // Fractions compare from the left, not by length: "5" ranks above "45", as 0.5 is above 0.45.
    return Sign(A.Fraction.compare(B.Fraction));
}

bool StartsWithAt(QByteArrayView Text, qsizetype Pos, QByteArrayView What)
{
    // An empty separator would match at every position, and ReadNumber would take it for a decimal
    // point of no width.
    return !What.isEmpty() && Text.sliced(Pos).startsWith(What);
}

// Reads the number at Pos (which stands on a digit), moves Pos past it and
// adds the bytes it took to Length.
TNumber ReadNumber(QByteArrayView Text, qsizetype &Pos, qsizetype &Length, bool ParseDecimals,
                   QByteArrayView DecimalSeparator, QByteArrayView ThousandSeparator)
{
    TNumber Number;
    const qsizetype Start = Pos;
    bool InFraction = false;
    while (Pos < Text.size()) {
        const char C = Text[Pos];
        if (IsDigit(C)) {
            // Leading zeros are dropped here, so "007" gives "7" and "000" an empty Whole, which
            // ranks below any other whole part.
            if (InFraction)
                Number.Fraction += C;
            else if (C != '0' || !Number.Whole.empty())
                Number.Whole += C;
            ++Pos;
            continue;
        }
        if (!ParseDecimals)
            break;
        // A second decimal separator ends the number, because this branch is open only before the
        // fraction: "1.2.3" is read as 1.2.
        if (!InFraction && StartsWithAt(Text, Pos, DecimalSeparator)) {
            InFraction = true;
            Pos += DecimalSeparator.size();
            continue;
        }
        // A thousands separator counts only between a digit and three more digits: "1,234" is read
        // as 1234, while "1,23" stops after the 1.
        if (!InFraction && StartsWithAt(Text, Pos, ThousandSeparator) && Pos > 0
            && IsDigit(Text[Pos - 1])) {
            const qsizetype After = Pos + ThousandSeparator.size();
            if (After + 3 <= Text.size() && IsDigit(Text[After]) && IsDigit(Text[After + 1])
                && IsDigit(Text[After + 2])) {
                Pos = After;
                continue;
            }
        }
        break;
    }
    while (!Number.Fraction.empty() && Number.Fraction.back() == '0')
        Number.Fraction.pop_back();
    // The caller has already counted the skipped spaces into Length; zeros and separators are
    // added here as written, for the tie-break between equal numbers.
    Length += Pos - Start;
    return Number;
}

// The text up to, not including, the next digit or the end.
QByteArrayView TextChunk(QByteArrayView Text, qsizetype Pos)
{
    qsizetype End = Pos;
    while (End < Text.size() && !IsDigit(Text[End]))
        ++End;
    return Text.sliced(Pos, End - Pos);
}

// The locale comparison of two chunks; one collator per thread and case,
// made again when the default locale changes.
int CollateChunks(QByteArrayView A, QByteArrayView B, Qt::CaseSensitivity TextCase)
{
    // Building a collator is costly, so each is reused. Being thread_local, they need no lock.
    thread_local QCollator Collators[2];
    thread_local bool Ready[2] = {false, false};
    QCollator &Collator = Collators[TextCase == Qt::CaseSensitive ? 1 : 0];
    bool &IsReady = Ready[TextCase == Qt::CaseSensitive ? 1 : 0];
    const QLocale Locale;
    if (!IsReady || Collator.locale() != Locale) {
        Collator = QCollator(Locale);
        Collator.setCaseSensitivity(TextCase);
        IsReady = true;
    }
    return Sign(Collator.compare(QString::fromUtf8(A), QString::fromUtf8(B)));
}

QByteArray LocaleSeparator(const QString &Separator)
{
    // The comparison works on bytes, and a separator can take several of them: a no-break space
    // takes two in UTF-8.
    return Separator.toUtf8();
}

} // namespace

int NaturalCompare(QByteArrayView S1, QByteArrayView S2, bool Ascending, bool ParseDecimals,
                   QByteArrayView DecimalSeparator, QByteArrayView ThousandSeparator,
                   Qt::CaseSensitivity TextCase)
{
    int Result = 0;
    if (!S1.isEmpty() && !S2.isEmpty()) {
        qsizetype P1 = 0, P2 = 0;
        while (Result == 0 && P1 < S1.size() && P2 < S2.size()) {
            qsizetype Len1 = 0, Len2 = 0;
            while (P1 < S1.size() && S1[P1] == ' ') {
                ++P1;
                ++Len1;
            }
            while (P2 < S2.size() && S2[P2] == ' ') {
                ++P2;
                ++Len2;
            }
            // Both sides must stand on a digit to compare as numbers. If only one does, its text
            // chunk is empty and is collated against the other side's text.
            if (P1 < S1.size() && P2 < S2.size() && IsDigit(S1[P1]) && IsDigit(S2[P2])) {
                const TNumber N1 =
                    ReadNumber(S1, P1, Len1, ParseDecimals, DecimalSeparator, ThousandSeparator);
                const TNumber N2 =
                    ReadNumber(S2, P2, Len2, ParseDecimals, DecimalSeparator, ThousandSeparator);
                Result = CompareNumbers(N1, N2);
                // Equal values written differently are settled here, before the rest of the texts
                // is looked at: with Ascending, "7b" comes before "007a" because 1 byte is less
                // than 3. Ascending affects nothing but this tie.
                if (Result == 0 && Len1 != Len2)
                    Result = (Len1 > Len2) == Ascending ? 1 : -1;
                continue;
            }
            const QByteArrayView C1 = TextChunk(S1, P1);
            const QByteArrayView C2 = TextChunk(S2, P2);
            if (C1 != C2)
                Result = CollateChunks(C1, C2, TextCase);
            P1 += C1.size();
            P2 += C2.size();
        }
    }
    // Reached with no difference found, as when one text is used up first or is empty: "a1" comes
    // before "a1b".
    if (Result == 0 && S1.size() != S2.size())
        Result = S1.size() < S2.size() ? -1 : 1;
    return Result;
}

int CompareNaturalIntegers(const QString &S1, const QString &S2)
{
    const QLocale Locale;
    // The temporary byte arrays live until the call returns, which keeps the views on them valid.
    // With ParseDecimals false the separators have no effect.
    return NaturalCompare(S1.toUtf8(), S2.toUtf8(), true, false,
                          LocaleSeparator(Locale.decimalPoint()),
                          LocaleSeparator(Locale.groupSeparator()));
}

int CompareNaturalDecimals(const QString &S1, const QString &S2)
{
    const QLocale Locale;
    return NaturalCompare(S1.toUtf8(), S2.toUtf8(), true, true,
                          LocaleSeparator(Locale.decimalPoint()),
                          LocaleSeparator(Locale.groupSeparator()));
}

void SortStringsNatural(QStringList &List, quint8 Mode, QList<QVariant> *Objects)
{
    // Checked before Mode, so a size mismatch throws even for a Mode that would not sort.
    if (Objects && Objects->size() != List.size())
        throw std::invalid_argument("SortStringsNatural: one object per text is required");
    if (Mode > 1)
        return;

    // The texts are converted once, not at every comparison.
    QList<QByteArray> Texts;
    Texts.reserve(List.size());
    for (const QString &Text : std::as_const(List))
        Texts.append(Text.toUtf8());
    const QLocale Locale;
    const QByteArray Decimal = LocaleSeparator(Locale.decimalPoint());
    const QByteArray Thousand = LocaleSeparator(Locale.groupSeparator());

    // Indices are sorted instead of the texts, so one permutation serves both lists: "f10", "f9",
    // "f2" gives the order 2, 1, 0.
    std::vector<qsizetype> Order(List.size());
    std::iota(Order.begin(), Order.end(), 0);
    std::stable_sort(Order.begin(), Order.end(), [&](qsizetype A, qsizetype B) {
        return NaturalCompare(Texts[A], Texts[B], true, Mode == 1, Decimal, Thousand) < 0;
    });

    QStringList Sorted;
    Sorted.reserve(List.size());
    QList<QVariant> SortedObjects;
    for (qsizetype Index : Order) {
        Sorted.append(List[Index]);
        if (Objects)
            SortedObjects.append((*Objects)[Index]);
    }
    // Both lists are replaced only after the copies are complete, so an exception while sorting or
    // copying leaves their contents as they were.
    List = std::move(Sorted);
    if (Objects)
        *Objects = std::move(SortedObjects);
}

} // namespace flowtally
