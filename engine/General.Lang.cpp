/*
 * Turns a text resource of "[Language]" sections with "key=text" lines into compact tables, one
 * per language, and translates captions from them. Loading splits the text into lines, parses
 * them, trims the tables and then picks the system's language; lookups afterwards read the tables
 * without a lock, through an atomic pointer to the current language. TLanguageEx adds a map from
 * texts back to keys, so a caption already shown in one language can be translated into another.
 * One shared instance is made on first use, and Qt's own translation file is switched along with
 * the language.
 */
#include "engine/General.Lang.h"

#include "engine/General.Text.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QPointer>
#include <QThread>
#include <QTranslator>

#include <algorithm>
#include <mutex>

namespace flowtally {

namespace {

// Three ASCII dots; the single ellipsis character U+2026 is not recognised.
const QString kEllipsis = QStringLiteral("...");
// The fallback of SetLanguage, so it has to match the section's name in the resource exactly.
const QString kEnglish = QStringLiteral("English");

// The seed is fixed at 0 so that the hashes stored by BuildReverseMap and those made in Translate
// agree. Cut to 32 bits, different texts can share a hash: a hit has to be confirmed by comparing
// the texts.
uint32_t textHash(QStringView text)
{
    return static_cast<uint32_t>(qHash(text, 0));
}

// Strict splitting: only the delimiter splits; an item that starts with a
// double quote runs to the closing quote, with "" standing for one quote.
QStringList splitDelimited(const QString &text, QChar delimiter)
{
    QStringList items;
    // An empty text has no items at all, not one empty item.
    if (text.isEmpty())
        return items;
    const QChar quote = QLatin1Char('"');
    qsizetype i = 0;
    const qsizetype n = text.size();
    // With a comma as delimiter, a,"b,c", gives three items: a, then b,c and an empty one for the
    // trailing delimiter.
    while (true) {
        QString item;
        if (i < n && text.at(i) == quote) {
            ++i;
            while (i < n) {
                if (text.at(i) == quote) {
                    // The look-ahead tells an escaped quote from the closing one: "a""b" reads as
                    // a"b. A quote that is never closed runs to the end of the text.
                    if (i + 1 < n && text.at(i + 1) == quote) {
                        item += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text.at(i++);
            }
            // Anything between the closing quote and the delimiter belongs to the item.
            while (i < n && text.at(i) != delimiter)
                item += text.at(i++);
        } else {
            while (i < n && text.at(i) != delimiter)
                item += text.at(i++);
        }
        items << item;
        if (i >= n)
            break;
        ++i; // the delimiter
        if (i == n) {
            items << QString();
            break;
        }
    }
    return items;
}

// Puts items back so that splitDelimited reads them the same way. Quotes appear just where an item
// needs them, so "a",b comes back as a,b; a translation that contains the delimiter gains quotes
// its source did not have.
QString joinDelimited(const QStringList &items, QChar delimiter)
{
    const QChar quote = QLatin1Char('"');
    QStringList parts;
    parts.reserve(items.size());
    for (const QString &item : items) {
        if (item.contains(delimiter) || item.contains(quote)) {
            QString quoted = item;
            // Inner quotes are doubled before the outer ones are added; the other order would
            // double the outer pair too.
            quoted.replace(quote, QStringLiteral("\"\""));
            parts << quote + quoted + quote;
        } else {
            parts << item;
        }
    }
    return parts.join(delimiter);
}

} // namespace

// ---------------------------------------------------------------------------
// TLanguage

TLanguage::TLanguage(const QString &resourcePath) : m_resourcePath(resourcePath)
{
    // A derived class's members do not exist yet at this point, so its own loading cannot run from
    // here; such a class takes the DeferLoad constructor instead.
    TLanguage::LoadFromResource();
}

// Leaves the tables empty. The derived constructor has to load them, as TLanguageEx does.
TLanguage::TLanguage(const QString &resourcePath, DeferLoad) : m_resourcePath(resourcePath) {}

TLanguage::~TLanguage() = default;

// Breaks at \n, \r\n and a lone \r. Empty lines within the text are kept, but a break at the very
// end adds none: "a\n\nb\n" gives "a", "" and "b".
QStringList TLanguage::SplitLines(const QString &text)
{
    QStringList lines;
    // A byte order mark left in front would hide the "[" of the first section from ParseLine.
    qsizetype start = text.startsWith(QChar(0xFEFF)) ? 1 : 0;
    const qsizetype n = text.size();
    qsizetype i = start;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lines << text.mid(start, i - start);
            // Steps over the \n of a \r\n pair, which would otherwise count as a second, empty
            // line.
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

// Meant to run once per object: nothing empties m_byName first, so loading the same sections again
// would throw on the first one as a duplicate.
void TLanguage::LoadFromResource()
{
    QFile file(m_resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        throw ELanguageError(QStringLiteral("Resource LANGUAGES not found: %1").arg(m_resourcePath));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    // The lines and the text are start-up's only; what is kept is compact.
    ParseLanguages(SplitLines(text));
    // Has to follow the parsing, since SetLanguage looks the name up among the parsed sections.
    SetLanguage(SystemLanguageName());
}

void TLanguage::ParseLanguages(const QStringList &lines)
{
    // The section being filled, carried from line to line; null until the first "[" line, and
    // lines before that are dropped.
    TLanguageEntry *filling = nullptr;
    for (const QString &line : lines)
        ParseLine(line, filling);
    Compact();
}

// Each key gets one number shared by all languages. If the first section has the keys File and
// Edit (0 and 1) and the second just Edit, the second ends up with KeyIds {1} and Slots {-1, 0}:
// key 0 has no text there, key 1 has text 0.
void TLanguage::ParseLine(QStringView line, TLanguageEntry *&filling)
{
    if (line.startsWith(QLatin1Char('['))) {
        auto entry = std::make_unique<TLanguageEntry>();
        // "[German]" has 8 characters, so 6 are taken from position 1. The lower bound keeps the
        // length of a lone "[" from going negative.
        entry->Name = line.mid(1, std::max<qsizetype>(0, line.size() - 2)).toString();
        entry->Locale = LocaleForLanguage(entry->Name);
        // Checked before the insert, which would silently replace the earlier section's pointer.
        if (m_byName.contains(entry->Name))
            throw ELanguageError(QStringLiteral("Duplicate language section: %1").arg(entry->Name));
        // The plain pointer stays valid after the move below: the unique_ptr changes hands, the
        // entry itself stays where it is.
        filling = entry.get();
        m_byName.insert(entry->Name, filling);
        m_languages.push_back(std::move(entry));
        return;
    }
    if (!filling || line.startsWith(QLatin1Char(';')))
        return;
    // The first "=" divides, so a text may contain more of them but a key cannot: "a=b=c" is key
    // "a" with text "b=c".
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0)
        return;
    const QString key = TrimBlanks(line.left(eq)).toString();
    auto id = m_keyIds.constFind(key);
    // Numbers are given in order of first appearance, which keeps m_keys[id] the key of that id.
    if (id == m_keyIds.constEnd()) {
        id = m_keyIds.insert(key, static_cast<uint32_t>(m_keys.size()));
        m_keys << key;
    }
    const uint32_t keyId = id.value();
    // Asked before Slots is grown below, so IndexOf has to cope with an id beyond its end.
    if (filling->IndexOf(keyId) >= 0)
        throw ELanguageError(QStringLiteral("Duplicate text in language section %1: %2").arg(filling->Name, key));
    // Ids this section has not used are filled with -1, meaning no text.
    if (filling->Slots.size() <= keyId)
        filling->Slots.resize(keyId + 1, -1);
    // Takes the size before the push below, which is the index the new text will have.
    filling->Slots[keyId] = static_cast<int32_t>(filling->KeyIds.size());
    filling->KeyIds.push_back(keyId);
    // All texts of a language sit end to end in one string, with their end positions beside it:
    // "Ja" and "Nein" give "JaNein" with the ends 2 and 6.
    filling->Blob += TrimBlanks(line.mid(eq + 1));
    filling->Ends.push_back(static_cast<uint32_t>(filling->Blob.size()));
}

void TLanguage::Compact()
{
    for (auto &entry : m_languages) {
        entry->Blob.squeeze();
        entry->Ends.shrink_to_fit();
        entry->KeyIds.shrink_to_fit();
        entry->Slots.shrink_to_fit();
    }
    m_keys.squeeze();
    m_keyIds.squeeze();
    // Dictionaries are built from the tables, so any made earlier are dropped; pointers that
    // Dictionary handed out before become invalid here.
    std::lock_guard guard(m_dictionaryLock);
    m_dictionaries.clear();
}

// A key the current language lacks, or any key while no language is set, comes back unchanged, so
// a caption without a translation still shows.
QString TLanguage::TranslateKey(const QString &key) const
{
    const TLanguageEntry *current = m_current.load(std::memory_order_acquire);
    if (current) {
        auto id = m_keyIds.constFind(key);
        if (id != m_keyIds.constEnd())
            if (const int index = current->IndexOf(id.value()); index >= 0)
                return current->Text(index).toString();
    }
    return key;
}

// "Open..." is looked up as "Open", so one entry serves the caption with and without dots.
QString TLanguage::Translate(const QString &text) const
{
    if (text.endsWith(kEllipsis))
        return TranslateKey(text.chopped(kEllipsis.size())) + kEllipsis;
    return TranslateKey(text);
}

// Items are translated one by one, and those without a translation pass through unchanged.
QString TLanguage::TranslateDelimited(const QString &text, QChar delimiter) const
{
    QStringList items = splitDelimited(text, delimiter);
    for (QString &item : items)
        item = Translate(item);
    return joinDelimited(items, delimiter);
}

// An unknown name falls back to English; without an English section either, the current language
// stays. A call from another thread than the application's, or before there is an application
// object, leaves Qt's own texts as they were.
void TLanguage::SetLanguage(const QString &name)
{
    const TLanguageEntry *current = m_current.load(std::memory_order_acquire);
    if (current && current->Name == name)
        return;
    TLanguageEntry *taken = m_byName.value(name);
    if (!taken)
        taken = m_byName.value(kEnglish);
    if (!taken)
        return;
    // The release pairs with the acquire loads of the readers: a thread that sees the new pointer
    // also sees the finished tables behind it.
    m_current.store(taken, std::memory_order_release);
    // Qt's own texts go along wherever the language is set on the GUI thread.
    if (QCoreApplication *app = QCoreApplication::instance(); app && QThread::currentThread() == app->thread())
        SwitchQtTranslations(taken->Name);
}

// Replaces the list and sorts it as a reader expects, by the locale's collation without regard to
// case; Names() alone gives the resource's order.
void TLanguage::GetLanguages(QStringList &list) const
{
    list = Names();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(list.begin(), list.end(),
              [&collator](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
}

// The names returned here have to match the resource's sections, the table in LocaleForLanguage
// and the one in QtTranslationCodes; a new language needs an entry in each.
QString TLanguage::LanguageNameForLocale(const QLocale &locale)
{
    switch (locale.language()) {
    case QLocale::Bulgarian: return QStringLiteral("Bulgarian");
    case QLocale::Chinese:
        // Only Taiwan takes the traditional script; Hong Kong and Macau
        // fall to the simplified one like every other region.
        return locale.territory() == QLocale::Taiwan ? QStringLiteral("Chinese (Traditional)")
                                                     : QStringLiteral("Chinese (Simplified)");
    case QLocale::Czech: return QStringLiteral("Czech");
    case QLocale::Danish: return QStringLiteral("Danish");
    case QLocale::German: return QStringLiteral("German");
    case QLocale::Greek: return QStringLiteral("Greek");
    case QLocale::Spanish: return QStringLiteral("Spanish");
    case QLocale::Finnish: return QStringLiteral("Finnish");
    case QLocale::French: return QStringLiteral("French");
    case QLocale::Hungarian: return QStringLiteral("Hungarian");
    case QLocale::Italian: return QStringLiteral("Italian");
    case QLocale::Japanese: return QStringLiteral("Japanese");
    case QLocale::Korean: return QStringLiteral("Korean");
    case QLocale::Dutch: return QStringLiteral("Dutch");
    case QLocale::NorwegianBokmal:
    case QLocale::NorwegianNynorsk: return QStringLiteral("Norwegian");
    case QLocale::Polish: return QStringLiteral("Polish");
    case QLocale::Portuguese: return QStringLiteral("Portuguese");
    case QLocale::Romanian: return QStringLiteral("Romanian");
    case QLocale::Russian: return QStringLiteral("Russian");
    case QLocale::Slovak: return QStringLiteral("Slovak");
    case QLocale::Swedish: return QStringLiteral("Swedish");
    case QLocale::Turkish: return QStringLiteral("Turkish");
    case QLocale::Ukrainian: return QStringLiteral("Ukrainian");
    case QLocale::Slovenian: return QStringLiteral("Slovenian");
    default: return kEnglish;
    }
}

QLocale TLanguage::LocaleForLanguage(const QString &name)
{
    struct TLocaleOf
    {
        const char *Name;
        QLocale::Language Language;
        QLocale::Script Script;
        QLocale::Territory Territory;
    };
    // The territory counts when the system's own locale does not fit: Portuguese then means
    // Brazil, English the United States.
    static const TLocaleOf locales[] = {
        {"English", QLocale::English, QLocale::LatinScript, QLocale::UnitedStates},
        {"Bulgarian", QLocale::Bulgarian, QLocale::CyrillicScript, QLocale::Bulgaria},
        {"Chinese (Simplified)", QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China},
        {"Chinese (Traditional)", QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan},
        {"Czech", QLocale::Czech, QLocale::LatinScript, QLocale::Czechia},
        {"Danish", QLocale::Danish, QLocale::LatinScript, QLocale::Denmark},
        {"Dutch", QLocale::Dutch, QLocale::LatinScript, QLocale::Netherlands},
        {"Finnish", QLocale::Finnish, QLocale::LatinScript, QLocale::Finland},
        {"French", QLocale::French, QLocale::LatinScript, QLocale::France},
        {"German", QLocale::German, QLocale::LatinScript, QLocale::Germany},
        {"Greek", QLocale::Greek, QLocale::GreekScript, QLocale::Greece},
        {"Hungarian", QLocale::Hungarian, QLocale::LatinScript, QLocale::Hungary},
        {"Italian", QLocale::Italian, QLocale::LatinScript, QLocale::Italy},
        {"Japanese", QLocale::Japanese, QLocale::JapaneseScript, QLocale::Japan},
        {"Korean", QLocale::Korean, QLocale::KoreanScript, QLocale::SouthKorea},
        {"Norwegian", QLocale::NorwegianBokmal, QLocale::LatinScript, QLocale::Norway},
        {"Polish", QLocale::Polish, QLocale::LatinScript, QLocale::Poland},
        {"Portuguese", QLocale::Portuguese, QLocale::LatinScript, QLocale::Brazil},
        {"Romanian", QLocale::Romanian, QLocale::LatinScript, QLocale::Romania},
        {"Russian", QLocale::Russian, QLocale::CyrillicScript, QLocale::Russia},
        {"Slovak", QLocale::Slovak, QLocale::LatinScript, QLocale::Slovakia},
        {"Slovenian", QLocale::Slovenian, QLocale::LatinScript, QLocale::Slovenia},
        {"Spanish", QLocale::Spanish, QLocale::LatinScript, QLocale::Spain},
        {"Swedish", QLocale::Swedish, QLocale::LatinScript, QLocale::Sweden},
        {"Turkish", QLocale::Turkish, QLocale::LatinScript, QLocale::Turkey},
        {"Ukrainian", QLocale::Ukrainian, QLocale::CyrillicScript, QLocale::Ukraine},
    };
    for (const TLocaleOf &entry : locales) {
        if (name != QLatin1String(entry.Name))
            continue;
        // A system in the same language and script keeps its regional names
        // (Austrian German, British English...).
        const QLocale system;
        // On an Austrian system "German" gives de_AT, on a French one de_DE from the table.
        // Comparing the script keeps the two Chinese apart: a zh_CN system asking for the
        // traditional one gets zh_TW.
        if (system.language() == entry.Language && system.script() == entry.Script)
            return system;
        return QLocale(entry.Language, entry.Script, entry.Territory);
    }
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

QString TLanguage::SystemLanguageName() const
{
    // The display language is asked first, as it can differ from the locale for formats: English
    // menus with German dates should give English. The format locale is used when the list is
    // empty.
    const QStringList ui = QLocale::system().uiLanguages();
    return LanguageNameForLocale(ui.isEmpty() ? QLocale::system() : QLocale(ui.first()));
}

bool TLanguage::IsEnglish() const
{
    // False while no language is set, as the name is then empty.
    return CurrentName() == kEnglish;
}

QString TLanguage::CurrentName() const
{
    const TLanguageEntry *current = m_current.load(std::memory_order_acquire);
    return current ? current->Name : QString();
}

QLocale TLanguage::CurrentLocale() const
{
    const TLanguageEntry *current = m_current.load(std::memory_order_acquire);
    return current ? current->Locale : QLocale();
}

// Builds a language's key-to-text table on first request and keeps it. The lock is held while
// building, so two threads never make the same one twice. The object keeps ownership; callers just
// borrow the pointer.
const TLanguage::TDictionary *TLanguage::Dictionary(const TLanguageEntry *entry) const
{
    // Covers both no current language and a name that Language() does not know.
    if (!entry)
        return nullptr;
    std::lock_guard guard(m_dictionaryLock);
    // The map holds pointers, so a dictionary handed out stays in place when others are added.
    std::unique_ptr<TDictionary> &made = m_dictionaries[entry];
    if (!made) {
        made = std::make_unique<TDictionary>();
        made->reserve(static_cast<qsizetype>(entry->KeyIds.size()));
        for (size_t i = 0; i < entry->KeyIds.size(); ++i)
            made->insert(m_keys.at(entry->KeyIds[i]), entry->Text(i).toString());
    }
    return made.get();
}

// The result belongs to the language current at the call and does not follow a later SetLanguage.
const TLanguage::TDictionary *TLanguage::Current() const
{
    return Dictionary(m_current.load(std::memory_order_acquire));
}

// Unlike SetLanguage, an unknown name gives null, not English.
const TLanguage::TDictionary *TLanguage::Language(const QString &name) const
{
    return Dictionary(m_byName.value(name));
}

// In the order of the section's lines; empty for an unknown language.
QStringList TLanguage::KeysOf(const QString &name) const
{
    QStringList keys;
    if (const TLanguageEntry *entry = m_byName.value(name)) {
        keys.reserve(static_cast<qsizetype>(entry->KeyIds.size()));
        for (const uint32_t id : entry->KeyIds)
            keys << m_keys.at(id);
    }
    return keys;
}

QStringList TLanguage::Names() const
{
    QStringList names;
    names.reserve(static_cast<qsizetype>(m_languages.size()));
    for (const auto &entry : m_languages)
        names << entry->Name;
    return names;
}

// ---------------------------------------------------------------------------
// TLanguageEx

TLanguageEx::TLanguageEx(const QString &resourcePath) : TLanguage(resourcePath, DeferLoad{})
{
    // The object is already a TLanguageEx here, so this runs its own loading, including the
    // reverse map.
    LoadFromResource();
}

TLanguageEx::~TLanguageEx() = default;

void TLanguageEx::LoadFromResource()
{
    // The base fills the entries that BuildReverseMap reads, so it has to come first.
    TLanguage::LoadFromResource();
    BuildReverseMap();
}

void TLanguageEx::BuildReverseMap()
{
    m_reverse.clear();
    const auto &entries = Entries();
    // Sections and texts are stored as 16-bit indexes. At the limit of 65535 the highest index is
    // 65534, which fits; larger counts would wrap in the casts below and point to wrong texts.
    if (entries.size() > 0xFFFF)
        throw ELanguageError(QStringLiteral("Too many language sections"));
    for (const auto &entry : entries)
        if (entry->KeyIds.size() > 0xFFFF)
            throw ELanguageError(QStringLiteral("Too many texts in language section %1").arg(entry->Name));
    for (size_t e = 0; e < entries.size(); ++e)
        for (size_t i = 0; i < entries[e]->KeyIds.size(); ++i)
            m_reverse.push_back({textHash(entries[e]->Text(i)), static_cast<uint16_t>(e), static_cast<uint16_t>(i)});
    // Sorted by hash for the binary search in Translate. The sort is stable, so equal hashes keep
    // the resource's order, on which the choice between equal texts there depends.
    std::stable_sort(m_reverse.begin(), m_reverse.end(),
                     [](const TReverse &a, const TReverse &b) { return a.Hash < b.Hash; });
    m_reverse.shrink_to_fit();
}

// Accepts a text in any loaded language. With "Open=Öffnen" in German, "Open=Ouvrir" in French and
// French current, "Öffnen..." loses its dots, leads back to the key "Open" and returns
// "Ouvrir...".
QString TLanguageEx::Translate(const QString &text) const
{
    const bool dots = text.endsWith(kEllipsis);
    QString key = dots ? text.chopped(kEllipsis.size()) : text;
    const uint32_t hash = textHash(key);
    auto range = std::equal_range(m_reverse.begin(), m_reverse.end(), TReverse{hash, 0, 0},
                                  [](const TReverse &a, const TReverse &b) { return a.Hash < b.Hash; });
    const auto &entries = Entries();
    // Walks backwards, so when several keys or languages share a text, the last one in the
    // resource decides the key.
    for (auto it = range.second; it != range.first;) {
        --it;
        const TLanguageEntry &entry = *entries[it->Entry];
        // Entries in the range share just the hash; the text itself has to match.
        if (entry.Text(it->Index) == key) {
            key = KeyText(entry.KeyIds[it->Index]);
            break;
        }
    }
    // Without a match key is still the caller's text, so a plain key is translated as well.
    QString result = TranslateKey(key);
    if (dots)
        result += kEllipsis;
    return result;
}

// ---------------------------------------------------------------------------

namespace {
// Guards making and deleting the instance; readers that find it made do not take it.
std::mutex langMutex;
std::atomic<TLanguageEx *> langInstance{nullptr};
} // namespace

// The pointer is tested again under the lock because another thread may have made the instance in
// between. If loading throws, nothing is stored and the next call tries again. The reference holds
// until FreeLang.
TLanguageEx &Lang()
{
    if (TLanguageEx *lang = langInstance.load(std::memory_order_acquire))
        return *lang;
    std::lock_guard guard(langMutex);
    if (!langInstance.load(std::memory_order_relaxed))
        langInstance.store(new TLanguageEx(), std::memory_order_release);
    return *langInstance.load(std::memory_order_relaxed);
}

// No reference from Lang() may be in use any more. A later Lang() loads a new instance, which
// starts in the system's language again.
void FreeLang()
{
    std::lock_guard guard(langMutex);
    delete langInstance.exchange(nullptr);
}

namespace {

// The user's locale for dates as the environment names it: LC_ALL, else
// LC_TIME, else LANG ("de_AT.UTF-8@euro" reads as de_AT); the C locale when
// none names one.
QLocale userTimeLocale()
{
    // The first variable that is not empty decides, even when it says C: LC_ALL=C with LANG=de_DE
    // gives the C locale.
    for (const char *variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        QByteArray name = qgetenv(variable);
        if (name.isEmpty())
            continue;
        // The cut at "@" matters for names without an encoding, such as "de_DE@euro". "C.UTF-8"
        // becomes plain "C", which the test below then catches.
        for (const char end : {'.', '@'})
            if (const qsizetype at = name.indexOf(end); at >= 0)
                name.truncate(at);
        if (name.isEmpty() || name == "C" || name == "POSIX")
            return QLocale::c();
        return QLocale(QString::fromLatin1(name));
    }
    return QLocale::c();
}

} // namespace

QLocale DateNamesLocale()
{
    const QLocale user = userTimeLocale();
    if (user.language() != QLocale::C)
        return user;
    // Reads the pointer instead of calling Lang(), so asking for date names never loads the
    // languages; without an instance the C locale remains.
    if (const TLanguageEx *lang = langInstance.load(std::memory_order_acquire))
        return lang->CurrentLocale();
    return user;
}

// ---------------------------------------------------------------------------
// Qt's own texts

QStringList QtTranslationCodes(const QString &languageName)
{
    static const QHash<QString, QStringList> codes{
        {QStringLiteral("Bulgarian"), {QStringLiteral("bg")}},
        {QStringLiteral("Chinese (Simplified)"), {QStringLiteral("zh_CN")}},
        {QStringLiteral("Chinese (Traditional)"), {QStringLiteral("zh_TW")}},
        {QStringLiteral("Czech"), {QStringLiteral("cs")}},
        {QStringLiteral("Danish"), {QStringLiteral("da")}},
        {QStringLiteral("Dutch"), {QStringLiteral("nl")}},
        {QStringLiteral("Finnish"), {QStringLiteral("fi")}},
        {QStringLiteral("French"), {QStringLiteral("fr")}},
        {QStringLiteral("German"), {QStringLiteral("de")}},
        {QStringLiteral("Greek"), {QStringLiteral("el")}},
        {QStringLiteral("Hungarian"), {QStringLiteral("hu")}},
        {QStringLiteral("Italian"), {QStringLiteral("it")}},
        {QStringLiteral("Japanese"), {QStringLiteral("ja")}},
        {QStringLiteral("Korean"), {QStringLiteral("ko")}},
        {QStringLiteral("Norwegian"), {QStringLiteral("nb"), QStringLiteral("no")}},
        {QStringLiteral("Polish"), {QStringLiteral("pl")}},
        // Qt ships the Brazilian variant only; closer than English.
        {QStringLiteral("Portuguese"), {QStringLiteral("pt"), QStringLiteral("pt_BR")}},
        {QStringLiteral("Romanian"), {QStringLiteral("ro")}},
        {QStringLiteral("Russian"), {QStringLiteral("ru")}},
        {QStringLiteral("Slovak"), {QStringLiteral("sk")}},
        {QStringLiteral("Slovenian"), {QStringLiteral("sl")}},
        {QStringLiteral("Spanish"), {QStringLiteral("es")}},
        {QStringLiteral("Swedish"), {QStringLiteral("sv")}},
        {QStringLiteral("Turkish"), {QStringLiteral("tr")}},
        {QStringLiteral("Ukrainian"), {QStringLiteral("uk")}},
    };
    // English and unknown names have no codes, which makes SwitchQtTranslations fall back to Qt's
    // built-in English texts.
    return codes.value(languageName);
}

// Returns the path of the translation file in use, or an empty string when Qt's built-in texts
// apply.
QString SwitchQtTranslations(const QString &languageName)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return QString();
    // The translator is a child of the application and dies with it; the QPointer then turns null
    // instead of dangling. It has no lock, so calls belong on the GUI thread, as SetLanguage makes
    // sure.
    static QPointer<QTranslator> installed;
    QString file;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Codes are tried in order and the first file present wins: Norwegian takes "nb" before "no".
    for (const QString &code : QtTranslationCodes(languageName)) {
        const QString candidate = QDir(folder).filePath(QStringLiteral("qtbase_%1.qm").arg(code));
        if (QFile::exists(candidate)) {
            file = candidate;
            break;
        }
    }
    // Stopping here when the file stays the same spares the windows a needless round of updates.
    if (installed && installed->filePath() == file)
        return file;
    // Installing and removing make Qt tell every window (LanguageChange).
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    if (file.isEmpty())
        return QString();
    auto *translator = new QTranslator(app);
    // The old translator is already gone by now, so a file that cannot be loaded leaves Qt's
    // built-in texts.
    if (!translator->load(file)) {
        delete translator;
        return QString();
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return file;
}

} // namespace flowtally
