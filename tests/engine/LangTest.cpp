/*
 * Checks the translator: how it parses a language resource, looks texts up, falls back to English
 * and matches languages with locales. Most tests build a translator of their own, so switching its
 * language leaves the program's shared one alone; the test of built messages needs the shared one
 * and restores its language at the end. Parsing is tried on small resources written to temporary
 * files. The lint test goes through the program's real resource and compares each section with the
 * English one.
 */
#include "engine/General.Email.h"
#include "engine/General.Lang.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

// A translator over a resource text written to a temporary file.
class TempResource
{
public:
    // The local QFile is flushed and closed when the constructor ends, so a translator opened on
    // path() afterwards finds the whole content.
    explicit TempResource(const QByteArray &content)
    {
        m_path = m_dir.filePath(QStringLiteral("LANGUAGES"));
        QFile file(m_path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
    }
    const QString &path() const { return m_path; }

private:
    // Deletes the folder when the object ends, so a TempResource has to live until the translator
    // has read it.
    QTemporaryDir m_dir;
    QString m_path;
};

// The order is that of the sections in the resource, not the alphabet, and ResourceLint compares
// it as such. A language added to the resource has to be added here at the same place.
const QStringList kSections = {
    "English", "Russian", "French", "German", "Chinese (Simplified)", "Chinese (Traditional)",
    "Polish", "Italian", "Portuguese", "Swedish", "Spanish", "Korean", "Finnish", "Czech",
    "Dutch", "Japanese", "Norwegian", "Danish", "Greek", "Ukrainian", "Turkish", "Romanian",
    "Hungarian", "Bulgarian", "Slovak", "Slovenian"};

// Returns the placeholders in the order they stand: "%.1f %s" gives "%.1f" and "%s". A doubled
// percent sign is taken as one item, so the s in "%%s" is not mistaken for a placeholder.
QStringList placeholders(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("%(?:%|[0-9.]*[sduf])"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();)
        found << it.next().captured();
    return found;
}

} // namespace

TEST(Lang, TranslateKeepsEllipsisAndPassesUnknownTexts)
{
    TLanguageEx lang;
    lang.SetLanguage("German");
    ASSERT_EQ(lang.CurrentName(), "German");
    // The expected text is read from the resource, so a reworded translation doesn't break the
    // test.
    const QString settings = lang.Current()->value("Settings");
    ASSERT_FALSE(settings.isEmpty());
    // Without this, a translation equal to its key would let the next check pass even if nothing
    // were translated.
    EXPECT_NE(settings, "Settings");

    // The three dots are set aside for the lookup and put back after it, so one entry serves both
    // forms. Dots alone, and texts without an entry, come back as they are.
    EXPECT_EQ(lang.Translate("Settings..."), settings + "...");
    EXPECT_EQ(lang.Translate("..."), "...");
    EXPECT_EQ(lang.Translate(""), "");
    EXPECT_EQ(lang.Translate("No such text here..."), "No such text here...");
    EXPECT_EQ(lang.Translate("No such text here"), "No such text here");
    EXPECT_FALSE(lang.IsEnglish());
}

TEST(Lang, TranslatesTextOfAnotherLanguageAfterSwitch)
{
    TLanguageEx lang;
    lang.SetLanguage("German");
    // Stands for a text already on screen when the user changes language: the translator is given
    // German, not the English key, and still has to find the entry.
    const QString german = lang.Translate("Yesterday");
    lang.SetLanguage("French");
    EXPECT_EQ(lang.Translate(german), lang.Language("French")->value("Yesterday"));
    EXPECT_EQ(lang.Translate(german + "..."), lang.Language("French")->value("Yesterday") + "...");
    lang.SetLanguage("English");
    // In English the result is the key itself, so this shows which entry the German text was
    // traced back to.
    EXPECT_EQ(lang.Translate(german), "Yesterday");
    EXPECT_TRUE(lang.IsEnglish());
}

TEST(Lang, SetLanguageFallsBackToEnglish)
{
    TLanguageEx lang;
    lang.SetLanguage("Russian");
    const auto *russian = lang.Current();
    lang.SetLanguage("Russian");
    // Compares addresses, not contents: choosing the current language again must leave the same
    // table in place.
    EXPECT_EQ(lang.Current(), russian);
    // An unknown name leads to English and does not keep Russian, the language set before.
    lang.SetLanguage("Klingon");
    EXPECT_EQ(lang.CurrentName(), "English");
    EXPECT_EQ(lang.Current(), lang.Language("English"));
}

TEST(Lang, TranslateDelimitedLeavesPatterns)
{
    TLanguageEx lang;
    lang.SetLanguage("French");
    // Only "Plain text" and "Received" are expected to change; the patterns and "CSV" must come
    // through as they are, or a file dialog would filter wrongly.
    const QString filter = "Plain text|*.txt|CSV|*.csv|Received|*.htm";
    const QString expected = lang.Translate("Plain text") + "|*.txt|CSV|*.csv|" + lang.Translate("Received") + "|*.htm";
    EXPECT_EQ(lang.TranslateDelimited(filter, '|'), expected);
    // Quoted items are unquoted; an item holding the delimiter is quoted again.
    EXPECT_EQ(lang.TranslateDelimited("\"a|b\"|c", '|'), "\"a|b\"|c");
    EXPECT_EQ(lang.TranslateDelimited("", '|'), "");
}

TEST(Lang, ParsesEntryAndSectionForms)
{
    // Mixes CR LF, LF and a lone CR as line ends, and the last line has none. The byte order mark
    // must not become part of the first line.
    TempResource res(QByteArray("\xEF\xBB\xBF"
                                "ignored = before any section\r\n"
                                "[English]\r\n"
                                "; a comment = not an entry\r\n"
                                "no equals sign here\r\n"
                                "\r\n"
                                "Tight=Tight\r\n"
                                "[Test]\n"
                                "Tight=Dicht\n"
                                "  Spaced  =  Mit Abstand \t\n"
                                "Math = a = b\n"
                                "[Trailing] \r"
                                "Key = Value"));
    TLanguageEx lang(res.path());
    // A section name is the line without its first and last character. "[Trailing] " ends in a
    // space, so the space is cut off and the bracket stays in the name.
    EXPECT_EQ(lang.Names(), QStringList({"English", "Test", "Trailing]"}));
    const auto *test = lang.Language("Test");
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->value("Tight"), "Dicht");
    EXPECT_EQ(test->value("Spaced"), "Mit Abstand");
    // The line is split at its first equals sign, so the text itself may contain more of them.
    EXPECT_EQ(test->value("Math"), "a = b");
    // Only "Tight" counts: the comment holds an equals sign but is skipped, as are the blank line
    // and the one without the sign.
    EXPECT_EQ(lang.Language("English")->size(), 1);
    EXPECT_EQ(lang.Language("Trailing]")->value("Key"), "Value");
    EXPECT_FALSE(lang.Language("English")->contains("ignored"));
}

TEST(Lang, DuplicatesAndMissingResourceFail)
{
    // A repeated section, a repeated key, and a key that repeats only once the spaces around it
    // are trimmed.
    const QByteArray cases[] = {
        "[English]\r\nA = A\r\n[English]\r\n",
        "[English]\r\nA = A\r\nA = B\r\n",
        "[English]\r\n A = A\r\nA= B\r\n",
    };
    for (const QByteArray &text : cases) {
        TempResource res(text);
        EXPECT_THROW(TLanguageEx lang(res.path()), ELanguageError) << text.constData();
    }
    EXPECT_THROW(TLanguageEx lang(":/NO_SUCH_RESOURCE"), ELanguageError);
}

TEST(Lang, LanguageNameForLocale)
{
    // Of the four Chinese locales only zh_TW gives Traditional. Both written forms of Norwegian,
    // nb and nn, lead to one section, and a language without a section, such as Hindi, leads to
    // English.
    const struct { const char *locale; const char *name; } cases[] = {
        {"zh_TW", "Chinese (Traditional)"}, {"zh_CN", "Chinese (Simplified)"},
        {"zh_HK", "Chinese (Simplified)"},  {"zh_SG", "Chinese (Simplified)"},
        {"pt_BR", "Portuguese"},            {"pt_PT", "Portuguese"},
        {"nb_NO", "Norwegian"},             {"nn_NO", "Norwegian"},
        {"de_AT", "German"},                {"sl_SI", "Slovenian"},
        {"uk_UA", "Ukrainian"},             {"hi_IN", "English"},
        {"en_GB", "English"},               {"C", "English"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TLanguage::LanguageNameForLocale(QLocale(c.locale)), c.name) << c.locale;
}

// The locale of a program language (whose month and day names dates take
// under the C locale) is that language's; a system locale of that very
// language and script only lends its regional names.
TEST(Lang, ALanguagesLocaleTakesOnlyTheRegionalNamesOfTheSystemLocale)
{
    // Keeps the default locale for the end. The loop uses EXPECT and not ASSERT, so a failed check
    // doesn't skip the reset.
    const QLocale before;
    const struct
    {
        const char *system, *language, *january, *december;
    } cases[] = {
        {"en_US", "German", "Januar", "Dezember"},
        {"en_GB", "German", "Januar", "Dezember"},
        {"de_AT", "German", "Jänner", "Dezember"}, // Austrian names for German
        {"de_AT", "French", "janvier", "décembre"},
        {"fr_CA", "German", "Januar", "Dezember"},
        {"sr_Latn_RS", "German", "Januar", "Dezember"}, // same script, other language
        {"ru_RU", "Ukrainian", "січень", "грудень"},      // same script, other language
        {"de_DE", "English", "January", "December"},
        {"C", "German", "Januar", "Dezember"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.system) + " / " + c.language);
        // The default locale plays the part of the system's, so it has to be set before
        // LocaleForLanguage is called.
        QLocale::setDefault(QLocale(QString::fromLatin1(c.system)));
        const QLocale names = TLanguage::LocaleForLanguage(QString::fromLatin1(c.language));
        // The standalone form is the one used without a day number; in Ukrainian the two differ,
        // as in "січень" and "січня".
        EXPECT_EQ(names.standaloneMonthName(1), QString::fromUtf8(c.january));
        EXPECT_EQ(names.standaloneMonthName(12), QString::fromUtf8(c.december));
    }
    QLocale::setDefault(before);
}

TEST(Lang, GetLanguagesSorted)
{
    TLanguageEx lang;
    // The old entry shows that the list is replaced and not added to; otherwise the size would be
    // 27.
    QStringList list{"stale"};
    lang.GetLanguages(list);
    ASSERT_EQ(list.size(), 26);
    EXPECT_EQ(list.first(), "Bulgarian");
    EXPECT_EQ(list.last(), "Ukrainian");
    EXPECT_LT(list.indexOf("Chinese (Simplified)"), list.indexOf("Chinese (Traditional)"));
    EXPECT_LT(list.indexOf("Slovak"), list.indexOf("Slovenian"));
}

TEST(Lang, GlobalInstanceStartsFromResource)
{
    TLanguageEx &lang = Lang();
    // Two calls must give the same object, or a language set in one place would not reach the
    // others.
    EXPECT_EQ(&lang, &Lang());
    EXPECT_EQ(lang.Names().size(), 26);
    EXPECT_FALSE(lang.CurrentName().isEmpty());
}

// Guards the resource: every section carries the English keys in the same
// order with the same placeholders, and every text translates back and forth
// without being mistaken for another key's text.
TEST(Lang, ResourceLint)
{
    QFile file(TLanguage::DefaultResourcePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    EXPECT_TRUE(raw.startsWith("\xEF\xBB\xBF"));
    // Each CR LF contains one LF, so equal counts mean that no line ends in a bare LF.
    EXPECT_EQ(raw.count("\n"), raw.count("\r\n")) << "lines end with CR LF";

    TLanguageEx lang;
    // An ASSERT, because the loops below use the tables of these sections without checking for
    // null.
    ASSERT_EQ(lang.Names(), kSections);
    const QStringList keys = lang.KeysOf("English");
    EXPECT_GE(keys.size(), 390);
    const auto *english = lang.Language("English");
    for (const QString &key : keys) {
        EXPECT_EQ(english->value(key), key);
        // Translate handles the dots itself, so entries are kept without them.
        EXPECT_FALSE(key.endsWith("...")) << key.toStdString();
    }
    for (const QString &name : kSections) {
        EXPECT_EQ(lang.KeysOf(name), keys) << name.toStdString();
        const auto *texts = lang.Language(name);
        for (const QString &key : keys) {
            const QString text = texts->value(key);
            EXPECT_FALSE(text.isEmpty()) << name.toStdString() << ": " << key.toStdString();
            // Order counts as well as kind: values are filled in by position, so swapped
            // placeholders would receive the wrong ones.
            EXPECT_EQ(placeholders(text), placeholders(key)) << name.toStdString() << ": " << text.toStdString();
        }
    }
    int failures = 0;
    for (const QString &current : kSections) {
        lang.SetLanguage(current);
        const auto *wanted = lang.Language(current);
        for (const QString &source : kSections) {
            const auto *from = lang.Language(source);
            for (const QString &key : keys) {
                // Looks each text up from every language into every other. If two keys shared a
                // text in one language but not in another, the text alone could not tell them
                // apart, and one of them would come out wrong.
                const QString got = lang.Translate(from->value(key));
                // The counter rises only on a mismatch and the first ten are printed. With 26 * 26
                // language pairs and at least 390 keys, one bad entry could otherwise flood the
                // output.
                if (got != wanted->value(key) && ++failures <= 10)
                    ADD_FAILURE() << source.toStdString() << " text of \"" << key.toStdString() << "\" in "
                                  << current.toStdString() << " gives " << got.toStdString();
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Messages the program builds around a value are told in the chosen language.
TEST(Lang, BuiltMessagesAreTranslated)
{
    // The shared translator is needed here, since the sender takes no translator as an argument.
    TLanguageEx &lang = Lang();
    const QString before = lang.CurrentName();
    // One fault per row: a space in the host name with a valid port, then a valid host with a port
    // above 65535.
    const struct
    {
        const char *language, *host;
        int port;
        const char *message;
    } cases[] = {
        {"German", "mail example", 25, "Die Serveradresse ist ungültig: mail example"},
        {"French", "mail.example", 70000, "Le port du serveur de messagerie doit être un nombre de 1 à 65535 : "
                                          "mail.example:70000"},
    };
    for (const auto &c : cases) {
        lang.SetLanguage(QString::fromUtf8(c.language));
        // Both are refused before anything goes out.
        TEmailSettings settings;
        settings.Host = QString::fromUtf8(c.host);
        settings.Port = c.port;
        TEmailMessage message;
        // A valid recipient, so that the refusal can only come from the server settings.
        message.Recipients = QStringLiteral("me@example.org");
        QString error;
        EXPECT_FALSE(TSmtpEmailSender().Send(settings, message, error));
        EXPECT_EQ(error, QString::fromUtf8(c.message)) << c.language;
    }
    lang.SetLanguage(before);
}
