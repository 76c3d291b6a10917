// Every form of the program in another language: what a user sees of each
// (captions, tabs, menus, column headers, list items, hints) once the form is
// shown, and what follows a language switch made while a window is open.
#include "app/GUI.Adapters.h"
#include "app/GUI.MainView.h"
#include "app/GUI.RouterSelect.h"
#include "app/MainViewEnvironment.h"
#include "display/GUI.About.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/GUI.CommonTree.h"
#include "display/GUI.Graph.h"
#include "display/GUI.ProcessProperties.h"
#include "display/GUI.TimedMessagePostpone.h"
#include "display/GUI.TimedMessageShutdown.h"
#include "display/GUI.TrayClickPopup.h"
#include "display/GUI.Welcome.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.Settings.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/TempDatabase.h"
#include "reporting/GUI.GeneralUsageFrame.h"
#include "reporting/GUI.Quota.h"
#include "reporting/GUI.QuotaModify.h"
#include "reporting/GUI.UsageReport.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/GUI.AutoReports.Edit.h"
#include "tools/GUI.Downtime.h"
#include "tools/GUI.EmailSettings.h"
#include "tools/GUI.HiddenSettings.h"
#include "tools/GUI.NetSelection.h"
#include "tools/GUI.NetStat.h"
#include "display/GUI.PassPrompt.h"
#include "reporting/GUI.ResetInit.h"
#include "tools/GUI.SchedSpeedTest.h"
#include "tools/GUI.Settings.Snmp.h"
#include "tools/GUI.Settings.h"
#include "tools/GUI.SpeedTest.h"
#include "tools/GUI.Uptime.h"
#include "tree/BranchlyTree.Core.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

#include <functional>

using namespace flowtally;

namespace {

// Builds the program's forms by name, shows each one, gathers the texts a user can meet and checks
// them against the German dictionary. Data runs from the form factories through ShowAsWindow and
// RecordAndClose into a list of "form / where" and text pairs, which LeftInEnglish hands to a
// judge. That judge reads the user names from the database when it is made, so it has to come
// after the forms have run. The other tests keep windows open, switch languages through the main
// view's menu handler and compare fixed captions; TearDown goes back to English.
const char *const kNoTranslate = "NoTranslate";

// Texts a German user sees in English on purpose: names, units and words
// German takes as they are.
const QStringList kSameInGerman = {
    QStringLiteral("Flowtally"), QStringLiteral("Orvane"),
    QStringLiteral("name@example.com"), QStringLiteral("SNMP"), QStringLiteral("UPnP"), QStringLiteral("SNMPv1"),
    QStringLiteral("SNMPv2c"), QStringLiteral("SNMPv3"), QStringLiteral("eth0"), QStringLiteral("Wired"),
    QStringLiteral("HTML"), QStringLiteral("CSV"), QStringLiteral("TXT"), QStringLiteral("XML"), QStringLiteral("JSON"),
    QStringLiteral("MD5"), QStringLiteral("SHA1"), QStringLiteral("SHA256"), QStringLiteral("DES"),
    QStringLiteral("3DES"), QStringLiteral("AES"), QStringLiteral("AES-192"), QStringLiteral("AES-256"),
};

// Shown once the form is: not hidden itself nor below a hidden parent (the
// pages of a tab widget count as shown).
bool Shown(const QWidget *Widget, const QWidget *Form)
{
    // isHidden() is false for a child that merely sits below a hidden parent, so the whole chain
    // up to the form has to be walked. A stacked widget hides the pages that are not current;
    // those count as shown, or the texts of a tab not yet opened would be missed. The form itself
    // is not tested, since the walk ends there.
    for (const QWidget *W = Widget; W && W != Form; W = W->parentWidget())
        if (W->isHidden() && !qobject_cast<const QStackedWidget *>(W->parentWidget()))
            return false;
    return true;
}

// An object without the property gives an invalid variant, which reads as false, so texts are
// collected unless their object is marked.
bool Named(const QObject *Object)
{
    return Object->property(kNoTranslate).toBool();
}

// Every text a user can meet on the form, "where: text".
class TTextCollector
{
public:
    // First where the text was found, then the text just as the widget holds it, mnemonics and
    // dots included. Duplicates stay in, so one wrong word can be reported from several places.
    QList<QPair<QString, QString>> Texts;

    // The tray menu and its submenus.
    void Menus(const QWidget *Owner)
    {
        // findChildren goes down the whole object tree, so submenus owned below Owner come as
        // entries of their own and Menu need not recurse. The loop variable hides the method of
        // the same name, hence this->.
        for (QMenu *Menu : Owner->findChildren<QMenu *>())
            this->Menu(Menu);
    }
    void Form(QWidget *Form)
    {
        Add(Form, QStringLiteral("title"), Form->windowTitle());
        QList<QWidget *> Widgets = Form->findChildren<QWidget *>();
        // findChildren leaves out the object it is called on, yet the form can have a tip and
        // actions of its own.
        Widgets.prepend(Form);
        // Menus are left out here because a popup menu is hidden until opened and would fail
        // Shown; the loop below takes them without that test.
        for (QWidget *W : Widgets)
            if (Shown(W, Form) && !qobject_cast<QMenu *>(W))
                Widget(W);
        for (QMenu *Menu : Form->findChildren<QMenu *>())
            this->Menu(Menu);
    }

private:
    void Add(const QObject *Where, const QString &What, const QString &Text)
    {
        // Blank texts are dropped here, so callers can pass tips, titles and hints that may be
        // unset without checking them first.
        if (!Text.trimmed().isEmpty())
            Texts.append({Where->objectName() + QLatin1Char(' ') + What, Text});
    }
    void Actions(const QWidget *Owner)
    {
        // An action without a tip of its own returns its text as the tip, so one caption may come
        // in twice, as "action" and as "action tip".
        for (const QAction *A : Owner->actions())
            if (!A->isSeparator() && A->isVisible() && !Named(A)) {
                Add(A, QStringLiteral("action"), A->text());
                Add(A, QStringLiteral("action tip"), A->toolTip());
            }
    }
    void Menu(const QMenu *Menu)
    {
        // The mark may sit on the menu or on the action that opens it; either one leaves out the
        // title and the items. A submenu below is still visited by the callers' loops and needs
        // its own mark.
        if (Named(Menu) || Named(Menu->menuAction()))
            return;
        Add(Menu, QStringLiteral("menu"), Menu->title());
        Actions(Menu);
    }
    void Widget(QWidget *W)
    {
        // Skips this widget's own texts only. Form walks a flat list, so the children of a marked
        // widget are still visited and judged by their own marks.
        if (Named(W))
            return;
        Add(W, QStringLiteral("tip"), W->toolTip());
        // The first cast that fits decides which texts are read, and a widget of no listed kind
        // gives just its tip and its actions. A tab widget needs no branch, because its tab bar is
        // a child widget and is found by itself.
        if (auto *Label = qobject_cast<QLabel *>(W))
            Add(W, QStringLiteral("label"), Label->text());
        else if (auto *Button = qobject_cast<QAbstractButton *>(W))
            Add(W, QStringLiteral("button"), Button->text());
        else if (auto *Group = qobject_cast<QGroupBox *>(W))
            Add(W, QStringLiteral("group"), Group->title());
        else if (auto *Edit = qobject_cast<QLineEdit *>(W))
            Add(W, QStringLiteral("placeholder"), Edit->placeholderText());
        else if (auto *Combo = qobject_cast<QComboBox *>(W))
            for (int I = 0; I < Combo->count(); ++I)
                Add(W, QStringLiteral("item"), Combo->itemText(I));
        else if (auto *Tabs = qobject_cast<QTabBar *>(W))
            for (int I = 0; I < Tabs->count(); ++I) {
                // The bar still returns the text of a hidden tab, which a user never meets.
                if (!Tabs->isTabVisible(I))
                    continue;
                Add(W, QStringLiteral("tab"), Tabs->tabText(I));
                Add(W, QStringLiteral("tab tip"), Tabs->tabToolTip(I));
            }
        else if (auto *Header = qobject_cast<QHeaderView *>(W); Header && Header->model())
            for (int I = 0; I < Header->count(); ++I)
                Add(W, QStringLiteral("header"),
                    Header->model()->headerData(I, Header->orientation()).toString());
        else if (auto *Tree = dynamic_cast<TBaseBranchlyTree *>(W)) {
            // These trees keep their captions in column objects of their own, so the header branch
            // above does not reach them. Hidden columns are read as well, because no visibility is
            // asked for.
            const TBranchlyTreeColumns &Columns = Tree->GetHeader().Columns();
            for (int I = 0; I < Columns.Count(); ++I) {
                Add(W, QStringLiteral("column"), Columns[I]->GetText());
                Add(W, QStringLiteral("column hint"), Columns[I]->Hint);
            }
        }
        if (!qobject_cast<QMenu *>(W))
            Actions(W);
    }
};

// A text as a user reads it: no mnemonics, no dots or colon at the end.
QString Plain(QString Text)
{
    // The doubled ampersand is parked as a control character while single ones are removed, or a
    // real "&" would go with the mnemonics. "Save && &Close..." becomes "Save & Close..." here and
    // "Save & Close" once the dots are cut.
    Text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    Text.remove(QLatin1Char('&'));
    Text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    Text.remove(QChar(0x25BC)); // the pane titles' arrows
    Text.remove(QChar(0x25B2));
    Text = Text.trimmed();
    // Dots are tested before the colon and each is cut at most once, so "Name:..." ends as "Name"
    // while "Name...:" keeps its dots.
    if (Text.endsWith(QStringLiteral("...")))
        Text.chop(3);
    if (Text.endsWith(QLatin1Char(':')))
        Text.chop(1);
    // Trimmed again because cutting the colon can bare a space: "Nom :" becomes "Nom".
    return Text.trimmed();
}

// Judges the texts against the table: an English text of the table that has
// a German one is left English; a text the table does not hold at all, that
// no German text with placeholders produces and that is not a name is
// missing from the table.
class TGermanJudge
{
public:
    TGermanJudge()
    {
        const TLanguage::TDictionary *German = Lang().Language(QStringLiteral("German"));
        // Keyed by the English text with the German one as the value, which is what lets Verdict
        // recognise an English text.
        m_german = *German;
        for (const QString &Name : kSameInGerman + Lang().Names())
            m_names.insert(Name);
        // Dates name their months and days in German (not English).
        const QLocale Dates(QLocale::German, QLocale::Germany);
        // Long and short names are both entered because Verdict compares whole words, and a
        // shortened month is a different word from the full one.
        for (int Month = 1; Month <= 12; ++Month)
            for (const auto Format : {QLocale::ShortFormat, QLocale::LongFormat})
                m_names.insert(Dates.monthName(Month, Format));
        for (int Day = 1; Day <= 7; ++Day)
            for (const auto Format : {QLocale::ShortFormat, QLocale::LongFormat})
                m_names.insert(Dates.dayName(Day, Format));
        // The users the report's menu lists.
        for (const QString &User : test::TempDatabase::Rows(QStringLiteral("SELECT NAME FROM USER")))
            m_names.insert(User);
        // Each German value is entered as it stands for exact lookup; one with placeholders also
        // gives a pattern for the texts formatted from it.
        for (auto It = German->cbegin(); It != German->cend(); ++It) {
            m_values.insert(It.value());
            // A text with placeholders matches what it is formatted into.
            static const QRegularExpression Spec(QStringLiteral("%(\\.\\d+)?[sdufg]"));
            const QString &Value = It.value();
            QString Pattern;
            qsizetype At = 0;
            // Copies the fixed text between placeholders, escaped, and puts ".*" in place of each
            // placeholder. "%d%% belegt" gives ".*" followed by the escaped "% belegt", so "75%
            // belegt" matches. The doubled percent sign is undone in the fixed parts because
            // formatted text shows a single one.
            for (auto Match = Spec.globalMatch(Value); Match.hasNext();) {
                const QRegularExpressionMatch M = Match.next();
                Pattern += QRegularExpression::escape(Value.mid(At, M.capturedStart() - At).replace(QStringLiteral("%%"), QStringLiteral("%")));
                Pattern += QStringLiteral(".*");
                At = M.capturedEnd();
            }
            // A match ends at 2 or later, so 0 means the value has no placeholder; the exact
            // lookup already covers it.
            if (At == 0)
                continue;
            Pattern += QRegularExpression::escape(Value.mid(At).replace(QStringLiteral("%%"), QStringLiteral("%")));
            // Anchored at both ends, so a German fragment inside a longer text is not enough. The
            // dot also matches line breaks, as an inserted value may span lines.
            m_patterns << QRegularExpression(QStringLiteral("^") + Pattern + QStringLiteral("$"),
                                             QRegularExpression::DotMatchesEverythingOption);
        }
    }
    // Empty when the text is German (or needs none), else the reason.
    QString Verdict(const QString &Shown) const
    {
        // The checks go from exact to loose and the first that applies decides. Both the plain and
        // the shown form are looked up further on, because table values keep their dots and
        // mnemonics: a value "Passwort..." is found by the shown text, not by "Passwort".
        const QString Text = Plain(Shown);
        // Without two ASCII letters side by side there is nothing to translate: "24", "?" or "5 %"
        // pass here.
        if (!Text.contains(QRegularExpression(QStringLiteral("[A-Za-z]{2,}"))))
            return QString();
        // Comes before the English test so that a word which is also a German value, such as one
        // spelt alike in both languages, is not reported.
        if (m_values.contains(Text) || m_values.contains(Shown.trimmed()) || kSameInGerman.contains(Text))
            return QString();
        // Comes before the patterns, because a loose ".*" could also match an English text and
        // excuse it.
        if (m_german.contains(Text) && m_german.value(Text) != Text)
            return QStringLiteral("left English");
        for (const QRegularExpression &P : m_patterns)
            if (P.match(Text).hasMatch() || P.match(Shown).hasMatch())
                return QString();
        // Names (languages, user, products) and numbers around German words.
        bool German = true;
        // Each line has to pass by itself. Known names and words without a letter are taken out,
        // and what is left, joined again, must be a German value. In "6. Mai 2024" the numbers
        // have no letters and "Mai" is a month name, so nothing is left and the line passes; "SNMP
        // 161" passes the same way.
        for (const QString &Line : Text.split(QLatin1Char('\n'))) {
            QStringList Words;
            for (const QString &Word : Line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                if (!m_names.contains(Word) && Word.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
                    Words << Word;
            const QString Rest = Words.join(QLatin1Char(' '));
            // A name of several words is split above and none of its parts need be known, so the
            // whole line is also looked up among the names.
            if (!Rest.isEmpty() && !m_values.contains(Rest) && !m_names.contains(Line.trimmed()))
                German = false;
        }
        return German ? QString() : QStringLiteral("not in the table");
    }

private:
    // English text to German text, a copy of the language's dictionary.
    TLanguage::TDictionary m_german;
    // Words and whole lines that pass untranslated: product and language names, German months and
    // days, and the database's users.
    QSet<QString> m_names;
    // The German side of the dictionary, unchanged, for exact lookups.
    QSet<QString> m_values;
    // One anchored expression for each German value that has a placeholder.
    QList<QRegularExpression> m_patterns;
};

// The base class supplies View, the main view whose language menu these tests use.
class FormTranslationTest : public test::TranslatedViewTest
{
protected:
    void TearDown() override
    {
        // Switch works through View, so it has to run before the base class tears down.
        Switch(QStringLiteral("English"));
        TranslatedViewTest::TearDown();
    }
    // The language menu's click.
    void Switch(const QString &Name)
    {
        // Finds the item by its data, not by its caption, and calls the menu's own handler, so
        // that whatever the handler does for open windows is under test too. Events are then
        // processed so that anything the switch posted reaches the windows before a test reads
        // them.
        for (QAction *Item : View->LanguageGroup->actions())
            if (Item->data().toString() == Name) {
                View->LanguageItemClick(Item);
                QCoreApplication::processEvents();
                return;
            }
        // Not fatal: the test goes on in the language it had, so later expectations may fail as
        // well.
        ADD_FAILURE() << "no language " << Name.toStdString();
    }

    // Removed with the fixture; the Netstat form gets it as its only database folder.
    QTemporaryDir Empty;
};

// Every form of the program, made by its name; Owner owns the ones that
// need an owner.
std::vector<std::pair<const char *, std::function<QWidget *()>>> AllForms(QWidget &Owner, const QString &EmptyFolder)
{
    // An empty folder and a loopback download address keep the form from depending on a country
    // database of the machine or on an outside server.
    TNetStatSources NetStat;
    NetStat.DatabaseFolders = {EmptyFolder};
    NetStat.DownloadTarget = QDir(EmptyFolder).filePath(QStringLiteral("country.mmdb"));
    NetStat.DownloadUrl = QStringLiteral("https://127.0.0.1:9/none");
    // Nothing is built until a factory is called, and each call gives a new form that the caller
    // must delete. NetStat is captured by value because the factories outlive this function; Owner
    // is captured by reference and must outlive their use.
    return {
        {"About", [] { return new TfmAbout(); }},
        {"Adapters", [] { return new TfmAdapters(); }},
        {"AutoReportsEdit", [] { return new TfmAutoReportsEdit(); }},
        {"Downtime", [] { return TfmDowntime::CreateForDay(nullptr, DayTime::encodeDate(2024, 5, 6)).release(); }},
        {"EmailSettings", [] { return new TfmEmailSettings(); }},
        {"Graph", [] { return new TfmGraph(QStringLiteral("eth0")); }},
        {"HiddenSettings", [] { return new TfmHiddenSettings(); }},
        {"NetSelection", [] { return new TfmNetSelection(); }},
        {"NetStat", [NetStat] { return new TfmNetStat(nullptr, NetStat); }},
        {"PassPrompt", [] { return new TfmPassPrompt(); }},
        {"ProcessProperties", [&Owner] { return new TfmProcessProperties(&Owner); }},
        {"Quota", [] { return new TfmQuota(); }},
        {"QuotaModify", [] { return new TfmQuotaModify(); }},
        {"ResetInit", [] { return new TfmResetInit(QStringLiteral("tester")); }},
        {"RouterSelect", [] { return new TfmRouterSelect(); }},
        {"SchedSpeedTest", [] { return new TfmSchedSpeedTest(); }},
        {"Settings", [] { return new TfmSettings(); }},
        {"SnmpSettings", [] { return new TfmSnmpSettings(); }},
        {"SpeedTest", [] { return new TfmSpeedTest(); }},
        {"TimedMessagePostpone", [] { return new TfmTimedMessagePostpone(); }},
        {"TimedMessageShutdown", [] { return new TfmTimedMessageShutdown(); }},
        {"TrayClickPopup", [] { return new TfmTrayClickPopup(); }},
        {"Uptime", [] { return new TfmUptime(); }},
        {"UsageReport", [] { return new TfmUsageReport(); }},
        {"Welcome", [] { return new TfmWelcome(); }},
    };
}

using TSeenTexts = QList<QPair<QString, QString>>; // "form / where", text

// A form shown as a window of its own, its first events handled.
void ShowAsWindow(QWidget *Form)
{
    // A form with a parent would otherwise be shown inside it, and the owner in these tests is
    // never shown. The flag makes it a window while the parent stays its owner. It is set before
    // show() because changing it hides a widget.
    if (Form->parentWidget() && !Form->isWindow())
        Form->setWindowFlag(Qt::Window);
    Form->show();
    QCoreApplication::processEvents();
}

// The form's texts added to Seen; the form closed and gone.
void RecordAndClose(TSeenTexts &Seen, const char *Name, QWidget *Form)
{
    // The texts are taken before close(), while the form is still in the state a user sees.
    TTextCollector Texts;
    Texts.Form(Form);
    for (const auto &[Where, Text] : Texts.Texts)
        Seen.append({QLatin1String(Name) + QStringLiteral(" / ") + Where, Text});
    // Turned off so that close() leaves the form alive and the delete below frees it at once,
    // before the next form is made.
    Form->setAttribute(Qt::WA_DeleteOnClose, false);
    Form->close();
    delete Form;
}

// What the German judge finds left untranslated, a line each.
QStringList LeftInEnglish(const TSeenTexts &Seen)
{
    // Built anew on each call, because its constructor reads the user names then in the database.
    // Call this after the forms have run, or a user they added would be reported as untranslated.
    const TGermanJudge Judge;
    QStringList Left;
    // The three parts go into one arg() call, which fills them in a single pass; a "%1" inside a
    // shown text is therefore not taken for a place to fill.
    for (const auto &[Where, Text] : Seen)
        if (const QString Why = Judge.Verdict(Text); !Why.isEmpty())
            Left << QStringLiteral("%1: \"%2\" %3").arg(Where, Text, Why);
    return Left;
}

TEST_F(FormTranslationTest, EveryFormShowsNoEnglishInGerman)
{
    // Switched before any form exists, so this covers forms built in German; the switch with a
    // form already open has its own test.
    Switch(QStringLiteral("German"));
    QWidget Owner;
    TSeenTexts Seen;
    for (const auto &[Name, Create] : AllForms(Owner, Empty.path())) {
        // The pointer turns null if the form deletes itself while its first events are handled,
        // which the second assertion reports by name instead of touching freed memory.
        QPointer<QWidget> Form = Create();
        ASSERT_TRUE(Form) << Name;
        ShowAsWindow(Form);
        ASSERT_TRUE(Form) << Name << " closed itself";
        RecordAndClose(Seen, Name, Form);
    }
    // These menus belong to the main view and to none of the listed forms, so they are gathered
    // separately.
    TTextCollector Tray;
    Tray.Menus(View.get());
    for (const auto &[Where, Text] : Tray.Texts)
        Seen.append({QStringLiteral("tray menu / ") + Where, Text});
    // Judged once the forms have recorded what they record (the users).
    const QStringList Left = LeftInEnglish(Seen);
    // The failures come out together, one line each with form, place and text, so one run shows
    // the full list.
    EXPECT_TRUE(Left.isEmpty()) << Left.join(QLatin1Char('\n')).toStdString();
}

} // namespace

TEST_F(FormTranslationTest, OpenWindowsFollowALanguageSwitchAtOnce)
{
    // The 24 in the expected "Last 24 hours" captions comes from this setting.
    Settings().SlidingWindowHours = 24;
    QPointer<TfmUsageReport> Report = new TfmUsageReport();
    Report->show();
    // Qt's own box: its standard buttons come from Qt's translations.
    QMessageBox Box(QMessageBox::Question, QStringLiteral("Flowtally"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No);
    // show() and not exec(), which would wait for an answer before the switches below could run.
    Box.show();
    QCoreApplication::processEvents();
    // Run in this order on the same two windows, so each case starts from the language before it:
    // German to French, then French to English. The last one shows that the way back works too.
    const struct
    {
        const char *Language;
        QStringList Tabs; // General, Per Day
        const char *DateColumn;
        const char *Title;
        const char *LastHours;
        const char *Yes;
    } Cases[] = {
        {"German", {"Allgemeines", "Pro Tag"}, "Datum", "Nutzungsbericht für Alle Benutzer zusammen",
         "Letzte 24 Stunden", "&Ja"},
        {"French", {"Vue générale", "Par jour"}, "Date", "Rapport de consommation pour Tous les utilisateurs",
         "Dernières 24 heures", "&Oui"},
        {"English", {"General", "Per Day"}, "Date", "Usage Report for All Users Combined", "Last 24 hours", "&Yes"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Language);
        Switch(QString::fromUtf8(C.Language));
        ASSERT_TRUE(Report);
        // The tab is looked up by its page, so the check does not depend on the tab's position.
        EXPECT_EQ((QStringList{Report->pcMain->tabText(Report->pcMain->indexOf(Report->tsGeneral)),
                               Report->pcMain->tabText(Report->pcMain->indexOf(Report->tsPerDay))}),
                  C.Tabs);
        EXPECT_EQ(Report->fmPerDay->stUsage->GetHeader().Columns()[0]->GetText(), QString::fromUtf8(C.DateColumn));
        EXPECT_EQ(Report->windowTitle(), QString::fromUtf8(C.Title));
        EXPECT_EQ(Report->pmiLastHours->text(), QString::fromUtf8(C.LastHours));
        // The ampersand is part of the expected text, since the button keeps its mnemonic.
        EXPECT_EQ(Box.button(QMessageBox::Yes)->text(), QString::fromUtf8(C.Yes));
    }
    // Deleted before TearDown switches to English again.
    delete Report;
}

// A window open while the language changes shows the new language at once,
// the texts it made in code (its own buttons and lists) included.
TEST_F(FormTranslationTest, EveryOpenFormFollowsASwitchToGerman)
{
    QWidget Owner;
    TSeenTexts Seen;
    for (const auto &[Name, Create] : AllForms(Owner, Empty.path())) {
        // The round before ended in German. Without going back, the form would be built in German
        // and the switch below would prove nothing.
        Switch(QStringLiteral("English"));
        QPointer<QWidget> Form = Create();
        ASSERT_TRUE(Form) << Name;
        ShowAsWindow(Form);
        ASSERT_TRUE(Form) << Name << " closed itself";
        Switch(QStringLiteral("German"));
        // Asked again because the switch ran the form's own code and events while it was open.
        ASSERT_TRUE(Form) << Name << " closed itself";
        RecordAndClose(Seen, Name, Form);
    }
    const QStringList Left = LeftInEnglish(Seen);
    EXPECT_TRUE(Left.isEmpty()) << Left.join(QLatin1Char('\n')).toStdString();
}

// From one language to another, not only from English: the settings
// dialog's own buttons and the lists it fills in code, the choices kept.
TEST_F(FormTranslationTest, SettingsDialogFollowsFromGermanToFrench)
{
    Switch(QStringLiteral("German"));
    QPointer<TfmSettings> Form = new TfmSettings();
    Form->show();
    QCoreApplication::processEvents();
    Form->cmbDisplayFormat->setCurrentIndex(4);
    // The list starts at the 1st, so index 14 is the 15th, the day read back at the end.
    Form->cmbMonthStarts->setCurrentIndex(14);
    // Fatal, because without a German caption first the next switch would not be one from German
    // to French.
    ASSERT_EQ(Form->btApply->text(), QStringLiteral("Übernehmen"));
    Switch(QStringLiteral("French"));
    ASSERT_TRUE(Form);
    EXPECT_EQ(Form->btApply->text(), QStringLiteral("Appliquer"));
    EXPECT_EQ(Form->btPassword->text(), QStringLiteral("Mot de passe..."));
    EXPECT_EQ(Form->btHelp->text(), QStringLiteral("Aide"));
    EXPECT_EQ(Form->fmModalControls->btCancel->text(), QStringLiteral("Annuler"));
    // Items filled in by code are not renewed by renaming widgets. The first item shows that the
    // list was made again in French, and the index after it that the choice of 4 outlived the
    // refill.
    EXPECT_EQ(Form->cmbDisplayFormat->itemText(0), QStringLiteral("Automatique (octets)"));
    EXPECT_EQ(Form->cmbDisplayFormat->currentIndex(), 4);
    EXPECT_EQ(Form->cbNotifyEmail->text(), QStringLiteral("Envoyer un e-mail"));
    EXPECT_EQ(Form->cbTransparent->text(), QStringLiteral("Arrière-plan transparent dans la barre des tâches"));
    // English counts its days "15th"; French by number, the day kept.
    Switch(QStringLiteral("English"));
    ASSERT_TRUE(Form);
    // Checks the language and the choice together: the English ordinal is back and it is still the
    // day chosen under German.
    EXPECT_EQ(Form->cmbMonthStarts->currentText(), QStringLiteral("15th"));
    EXPECT_EQ(Form->btApply->text(), QStringLiteral("Apply"));
    delete Form;
}

// The tray menu's graph items: the applications' item is a word of the
// language, in every direction of a switch; every item shows the graph
// picture, "Not Configured" too.
TEST_F(FormTranslationTest, TrayGraphItemsFollowALanguageSwitchWithTheGraphPicture)
{
    Adapters().Load();
    // The graph items are those above the separator. They are read from the menu anew each time,
    // as pointers kept from before a rebuild could be stale.
    const auto GraphItems = [this] {
        QList<QAction *> Items;
        for (QAction *A : View->pmMain->actions()) {
            if (A == View->pmiGraphSeparator)
                break;
            Items << A;
        }
        return Items;
    };
    // With just the applications' adapter enabled the menu must hold exactly one graph item, which
    // the size check below relies on.
    for (const auto &Item : Adapters())
        Item->SetEnabled(Item->Kind == akApplications);
    // Start is the language the item is built in, Then the one switched to, and Shown the caption
    // expected after that. French and English share the word "Applications", so each pair has
    // German on one side; otherwise an item that never changed would pass.
    const struct
    {
        const char *Start;
        const char *Then;
        const char *Shown;
    } Cases[] = {
        {"German", "French", "Applications"},
        {"French", "German", "Anwendungen"},
        {"English", "German", "Anwendungen"},
        {"German", "English", "Applications"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.Start) + " then " + C.Then);
        Switch(QString::fromUtf8(C.Start));
        // Built under the first language and not rebuilt by the test after the second switch, so
        // the new caption has to come from the switch itself.
        View->BuildAdapterGraphMenu();
        Switch(QString::fromUtf8(C.Then));
        const QList<QAction *> Items = GraphItems();
        ASSERT_EQ(Items.size(), 1);
        EXPECT_EQ(Items[0]->text(), QString::fromUtf8(C.Shown));
        EXPECT_FALSE(Items[0]->icon().isNull());
    }
    // With no adapter enabled the menu falls back to its single "Not Configured" item, which must
    // follow the switch and keep its picture like the others.
    for (const auto &Item : Adapters())
        Item->SetEnabled(false);
    Switch(QStringLiteral("English"));
    View->BuildAdapterGraphMenu();
    Switch(QStringLiteral("German"));
    const QList<QAction *> Items = GraphItems();
    ASSERT_EQ(Items.size(), 1);
    EXPECT_EQ(Items[0]->text(), QStringLiteral("Nicht konfiguriert"));
    EXPECT_FALSE(Items[0]->icon().isNull());
}
