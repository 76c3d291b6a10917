#pragma once
// Natural-order text comparison: runs of digits compare as numbers, the text
// between them by the user's locale. No state is kept.
#include <QByteArrayView>
#include <QList>
#include <QStringList>
#include <QVariant>

namespace flowtally {

// The program's own natural comparison of two UTF-8 texts (-1, 0 or 1).
// Spaces before a token are skipped but count into its length; equal numbers
// of different written length (7 and 007) put the longer one after the other
// (before it when Ascending is false). With ParseDecimals a number may carry
// one decimal separator and thousands separators between groups of three
// digits. An empty separator is never matched. TextCase chooses whether the
// locale comparison of the text between numbers heeds letter case.
int NaturalCompare(QByteArrayView S1, QByteArrayView S2, bool Ascending, bool ParseDecimals,
                   QByteArrayView DecimalSeparator, QByteArrayView ThousandSeparator,
                   Qt::CaseSensitivity TextCase = Qt::CaseSensitive);

// NaturalCompare with the separators of the current locale, ascending.
int CompareNaturalIntegers(const QString &S1, const QString &S2);
int CompareNaturalDecimals(const QString &S1, const QString &S2);

// Sorts List in natural order: Mode 0 reads whole numbers, Mode 1 decimal
// numbers; any other Mode leaves the order as it is. The sort is stable.
// Objects, when given, holds one value per text and moves with its text;
// a size that differs from List's raises std::invalid_argument.
void SortStringsNatural(QStringList &List, quint8 Mode, QList<QVariant> *Objects = nullptr);

} // namespace flowtally
