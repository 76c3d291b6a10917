#pragma once
// The translator: every text is written in English in the code and looked up
// at run time by its English wording in the LANGUAGES resource (one section
// per language, "English text = translation" per line).
#include "engine/General.Exception.h"

#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace flowtally {

// A missing or malformed LANGUAGES resource.
class ELanguageError : public Exception
{
public:
    using Exception::Exception;
};

class TLanguage
{
public:
    using TDictionary = QHash<QString, QString>;

    // Loads the given resource (a Qt resource path or a file name).
    explicit TLanguage(const QString &resourcePath = DefaultResourcePath());
    virtual ~TLanguage();

    TLanguage(const TLanguage &) = delete;
    TLanguage &operator=(const TLanguage &) = delete;

    static QString DefaultResourcePath() { return QStringLiteral(":/LANGUAGES"); }

    // The current language's text for an English text; a trailing "..." is
    // kept apart and put back; unknown texts pass through unchanged.
    virtual QString Translate(const QString &text) const;
    // Reads the resource, fills the dictionaries and selects the system language.
    virtual void LoadFromResource();

    // Translates every item of a delimited list ("Plain text|*.txt|...").
    QString TranslateDelimited(const QString &text, QChar delimiter) const;
    // Makes a language current; an unknown name selects "English".
    void SetLanguage(const QString &name);
    // All section names, sorted case-insensitively in the locale's order.
    void GetLanguages(QStringList &list) const;
    QString SystemLanguageName() const;
    // The section name for a UI locale (Chinese by region, Norwegian in all
    // its forms, English for anything without a section).
    static QString LanguageNameForLocale(const QLocale &locale);
    // The locale whose month and day names are a section's language: the
    // system's own where it speaks that language (its regional names), else
    // the language's main one.
    static QLocale LocaleForLanguage(const QString &name);
    bool IsEnglish() const;
    // The current section's locale (LocaleForLanguage); any thread.
    QLocale CurrentLocale() const;

    // Safe to read on any thread; SetLanguage runs on the GUI thread.
    QString CurrentName() const;
    const TDictionary *Current() const;
    // The dictionary of a section, nullptr when there is none. Made on the
    // first request and kept: for checks, not for translating.
    const TDictionary *Language(const QString &name) const;
    // Section names in resource order.
    QStringList Names() const;
    // The keys of a section in resource order (empty when there is none).
    QStringList KeysOf(const QString &name) const;

    // Turns the resource lines into the dictionaries (adds to what is there).
    void ParseLanguages(const QStringList &lines);
    // Splits a resource text into lines (CR LF, LF or CR), dropping a leading
    // byte-order mark.
    static QStringList SplitLines(const QString &text);

protected:
    // A section keeps its texts in one string, one after another, so that the
    // two dozen languages of the resource cost little more than their
    // characters; keys are shared by every section.
    struct TLanguageEntry
    {
        QString Name;
        QLocale Locale;               // where dates take their names
        QString Blob;                 // the texts in resource order
        std::vector<uint32_t> Ends;   // where each text ends in Blob
        std::vector<uint32_t> KeyIds; // the key of each text
        std::vector<int32_t> Slots;   // key id -> index of its text, -1 when the section lacks it

        int IndexOf(uint32_t keyId) const
        {
            return keyId < Slots.size() ? Slots[keyId] : -1;
        }
        QStringView Text(size_t index) const
        {
            const uint32_t begin = index == 0 ? 0 : Ends[index - 1];
            return QStringView(Blob).mid(begin, Ends[index] - begin);
        }
    };
    struct DeferLoad {};
    TLanguage(const QString &resourcePath, DeferLoad);

    QString TranslateKey(const QString &key) const;
    const std::vector<std::unique_ptr<TLanguageEntry>> &Entries() const { return m_languages; }
    const QString &KeyText(uint32_t keyId) const { return m_keys.at(keyId); }

private:
    // One resource line; Filling is the section being read.
    void ParseLine(QStringView line, TLanguageEntry *&filling);
    // Gives the sections their final size once the resource is read.
    void Compact();
    const TDictionary *Dictionary(const TLanguageEntry *entry) const;

    QString m_resourcePath;
    std::vector<std::unique_ptr<TLanguageEntry>> m_languages; // resource order
    QHash<QString, TLanguageEntry *> m_byName;
    QStringList m_keys;               // every key of every section, by id
    QHash<QString, uint32_t> m_keyIds;
    std::atomic<const TLanguageEntry *> m_current{nullptr};
    // Whole dictionaries, made on request only (checks and tools).
    mutable std::mutex m_dictionaryLock;
    mutable std::unordered_map<const TLanguageEntry *, std::unique_ptr<TDictionary>> m_dictionaries;
};

class TLanguageEx : public TLanguage
{
public:
    explicit TLanguageEx(const QString &resourcePath = DefaultResourcePath());
    ~TLanguageEx() override;

    // Also accepts a text already translated into any language of the
    // resource and returns the current language's text for it.
    QString Translate(const QString &text) const override;
    void LoadFromResource() override;
    void BuildReverseMap();

private:
    // Every text of every section by its hash, in resource order within one
    // hash, so that where one text belongs to several keys the last one read
    // wins whatever the hashing.
    struct TReverse
    {
        uint32_t Hash;
        uint16_t Entry;
        uint16_t Index;
    };
    std::vector<TReverse> m_reverse;
};

// The program-wide translator, created on first use from the LANGUAGES
// resource. Raises ELanguageError when the resource is missing or malformed.
TLanguageEx &Lang();
// Frees it (program end; tests).
void FreeLang();
// The locale whose month and day names dates are written with: the user's
// (LC_ALL, else LC_TIME, else LANG); where that is the C locale, which has
// no names of its own, the program's language (the locale of the current
// section). Only for names: numbers keep the system's format.
QLocale DateNamesLocale();

// Qt's own texts (standard buttons, Qt's dialogs, the edit fields' context
// menus) follow the program's language through Qt's translation files
// (qtbase_<code>.qm in Qt's translations folder, from Debian's
// qt6-translations-l10n). The file names to try for a language of the table,
// best first; none for English.
QStringList QtTranslationCodes(const QString &languageName);
// Puts Qt's translation for the language in place of the one installed
// before (English and languages Qt has no file for: none, Qt's English).
// Qt then posts QEvent::LanguageChange to the windows. Returns the file in
// use, empty when none; needs the application object. GUI thread only.
QString SwitchQtTranslations(const QString &languageName);

} // namespace flowtally
