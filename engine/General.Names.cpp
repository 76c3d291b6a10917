#include "engine/General.Names.h"

namespace flowtally {

namespace {

bool IsDirectionCharacter(char16_t u)
{
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at Data (Left bytes at
// most), or 0 when the byte there starts none: a stray continuation byte,
// an overlong form, a surrogate, a code point past U+10FFFF, a sequence cut
// short.
size_t Utf8SequenceAt(const unsigned char *Data, size_t Left)
{
    const unsigned char b = Data[0];
    if (b < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0; // overlong
        else if (b == 0xED)
            high = 0x9F; // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90; // overlong
        else if (b == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (Left < length || Data[1] < low || Data[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (Data[i] < 0x80 || Data[i] > 0xBF)
            return 0;
    return length;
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

QString NameFromBytes(const char *Data, size_t Size)
{
    static const char kHex[] = "0123456789ABCDEF";
    const auto isHex = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    const auto *bytes = reinterpret_cast<const unsigned char *>(Data);
    QString text;
    size_t run = 0; // start of the valid bytes not yet taken
    size_t at = 0;
    while (at < Size) {
        const size_t length = Utf8SequenceAt(bytes + at, Size - at);
        // A backslash that would spell an escape itself is written as one
        // (\x5C), so that a name spelling "\xFF" stays apart from the name
        // holding that byte. Every other backslash stays as it is, as in
        // the names stored so far.
        const bool spellsEscape = bytes[at] == '\\' && Size - at >= 4 && bytes[at + 1] == 'x' && isHex(bytes[at + 2])
            && isHex(bytes[at + 3]);
        if (length && !spellsEscape) {
            at += length;
            continue;
        }
        text += QString::fromUtf8(Data + run, qsizetype(at - run));
        const char escape[] = {'\\', 'x', kHex[bytes[at] >> 4], kHex[bytes[at] & 15]};
        text += QLatin1String(escape, 4);
        run = ++at;
    }
    if (run == 0)
        return QString::fromUtf8(Data, qsizetype(Size));
    text += QString::fromUtf8(Data + run, qsizetype(Size - run));
    return text;
}

} // namespace flowtally
