/*
 * Recognises an audio file by the extension of its name and splits a command line into words. Both
 * functions work on the text alone and open nothing.
 */
#include "engine/General.CommandLine.h"

#include <QFileInfo>

namespace flowtally {

bool IsAudioFileName(const QString &FileName)
{
    static const char *const kExtensions[] = {"mp3", "wav", "flac", "m4a", "aac", "wma",
                                              "ogg", "aiff", "ape", "alac", "dts", "midi"};
    QString ext = QFileInfo(FileName).suffix();
    if (ext.isEmpty())
        return false;
    // ASCII capitals alone are lowered, so the result is the same in any locale: "MP3" becomes
    // "mp3".
    for (QChar &c : ext) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    for (const char *known : kExtensions) {
        if (ext == QLatin1String(known))
            return true;
    }
    return false;
}

QStringList SplitCommandLine(const QString &Text)
{
    QStringList words;
    QString word;
    bool inWord = false; // also true for a word made of quotes only ("")
    bool quoted = false;
    for (const QChar c : Text) {
        // A quote is dropped without ending the word: a"b c"d gives the single word ab cd. A quote
        // left open runs to the end of the text.
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

} // namespace flowtally
