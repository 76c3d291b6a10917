/*
 * Fetches a short version text over HTTPS on a worker thread, compares it with the version built
 * into the program and tells the user the outcome. Check starts a TOnlineThread, whose Execute
 * reduces every outcome to a ResultCode. The thread's finished signal is queued to the thread
 * where m_context lives, and there ShowResult takes the worker out of m_threads, waits for it and
 * shows a message or the update dialog. The texts come from a table built at construction and
 * keyed by language and English text.
 */
#include "tools/General.OnlineUpdate.h"

#include "Version.h"
#include "display/GUI.Dialogs.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/General.DayTime.h"
#include "engine/General.Http.h"
#include "engine/General.Math.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace flowtally {

namespace {

// A version file holds one short line; anything longer is not one.
constexpr size_t kMaxVersionBody = 256;

// The texts this unit shows, in the order of each language's row.
const char *const kTexts[] = {
    "Update Found",
    "New version of %s is available!",
    "Your version",
    "New version",
    "Download Now",
    "No new version is available at this time. You are using the latest version.",
    "Unable to read remote version information",
    "Unable to read local version information",
};

// One language and its translations, matched to kTexts by position alone. Adding or moving a text
// means changing kTexts and every row alike, or messages get each other's translations.
struct TLanguageRow
{
    const char *Language;
    // A row with fewer than eight texts still compiles and leaves null pointers at the end, which
    // Translate would then return as empty texts.
    const char *Texts[8];
};

// The names are keys, compared exactly with the Language setting, so they are not to be translated
// or respelled. English has no row, as the constructor makes it from kTexts. The second text of a
// row must keep its %s, which the update dialog replaces with the program's name.
const TLanguageRow kTable[] = {
    {"Russian",
     {"Найдено обновление", "Доступна новая версия %s!", "Ваша версия", "Новая версия", "Скачать сейчас",
      "Новых версий сейчас нет. Вы используете последнюю версию.",
      "Не удалось прочитать сведения о версии на сервере", "Не удалось прочитать сведения о локальной версии"}},
    {"Chinese (Simplified)",
     {"发现更新", "%s 有新版本可用！", "您的版本", "新版本", "立即下载", "目前没有新版本。您正在使用最新版本。",
      "无法读取远程版本信息", "无法读取本地版本信息"}},
    {"Chinese (Traditional)",
     {"發現更新", "%s 有新版本可用！", "您的版本", "新版本", "立即下載", "目前沒有新版本。您正在使用最新版本。",
      "無法讀取遠端版本資訊", "無法讀取本機版本資訊"}},
    {"German",
     {"Update gefunden", "Eine neue Version von %s ist verfügbar!", "Ihre Version", "Neue Version",
      "Jetzt herunterladen",
      "Aktuell ist keine neuere Version verfügbar. Sie benutzen die aktuellste Version.",
      "Entfernte Versionsinformationen konnten nicht gelesen werden",
      "Lokale Versionsinformationen konnten nicht gelesen werden"}},
    {"Czech",
     {"Nalezena aktualizace", "Je k dispozici nová verze %s!", "Vaše verze", "Nová verze", "Stáhnout nyní",
      "Momentálně není k dispozici žádná nová verze. Používáte nejnovější verzi.",
      "Nelze načíst informace o vzdálené verzi", "Nelze načíst informace o místní verzi"}},
    {"Japanese",
     {"更新が見つかりました", "%s の新しいバージョンがあります！", "お使いのバージョン", "新しいバージョン",
      "今すぐダウンロード", "現在、新しいバージョンはありません。最新バージョンをお使いです。",
      "リモートのバージョン情報を読み取れません", "ローカルのバージョン情報を読み取れません"}},
    {"French",
     {"Mise à jour trouvée", "Une nouvelle version de %s est disponible !", "Votre version", "Nouvelle version",
      "Télécharger maintenant",
      "Aucune nouvelle version n'est disponible pour le moment. Vous utilisez la dernière version.",
      "Impossible de lire les informations de version distantes",
      "Impossible de lire les informations de version locales"}},
    {"Norwegian",
     {"Oppdatering funnet", "En ny versjon av %s er tilgjengelig!", "Din versjon", "Ny versjon", "Last ned nå",
      "Ingen ny versjon er tilgjengelig nå. Du bruker den nyeste versjonen.",
      "Kan ikke lese versjonsinformasjon fra serveren", "Kan ikke lese lokal versjonsinformasjon"}},
    {"Italian",
     {"Aggiornamento trovato", "È disponibile una nuova versione di %s!", "La tua versione", "Nuova versione",
      "Scarica ora",
      "Al momento non è disponibile alcuna nuova versione. Stai usando la versione più recente.",
      "Impossibile leggere le informazioni sulla versione remota",
      "Impossibile leggere le informazioni sulla versione locale"}},
    {"Spanish",
     {"Actualización encontrada", "¡Hay una nueva versión de %s disponible!", "Su versión", "Nueva versión",
      "Descargar ahora", "No hay ninguna versión nueva disponible en este momento. Está usando la última versión.",
      "No se puede leer la información de la versión remota",
      "No se puede leer la información de la versión local"}},
    {"Polish",
     {"Znaleziono aktualizację", "Dostępna jest nowa wersja %s!", "Twoja wersja", "Nowa wersja", "Pobierz teraz",
      "Obecnie nie ma nowej wersji. Używasz najnowszej wersji.",
      "Nie można odczytać informacji o wersji zdalnej", "Nie można odczytać informacji o wersji lokalnej"}},
    {"Dutch",
     {"Update gevonden", "Er is een nieuwe versie van %s beschikbaar!", "Uw versie", "Nieuwe versie",
      "Nu downloaden", "Er is op dit moment geen nieuwe versie beschikbaar. U gebruikt de nieuwste versie.",
      "Kan de versie-informatie op de server niet lezen", "Kan de lokale versie-informatie niet lezen"}},
    {"Swedish",
     {"Uppdatering hittad", "En ny version av %s finns tillgänglig!", "Din version", "Ny version",
      "Ladda ned nu", "Det finns ingen ny version just nu. Du använder den senaste versionen.",
      "Det gick inte att läsa versionsinformationen från servern",
      "Det gick inte att läsa den lokala versionsinformationen"}},
    {"Portuguese",
     {"Atualização encontrada", "Uma nova versão de %s está disponível!", "A sua versão", "Nova versão",
      "Transferir agora", "De momento não há nenhuma versão nova. Está a usar a versão mais recente.",
      "Não foi possível ler as informações da versão remota",
      "Não foi possível ler as informações da versão local"}},
    {"Danish",
     {"Opdatering fundet", "En ny version af %s er tilgængelig!", "Din version", "Ny version", "Hent nu",
      "Der er ingen ny version i øjeblikket. Du bruger den nyeste version.",
      "Kan ikke læse versionsoplysninger fra serveren", "Kan ikke læse lokale versionsoplysninger"}},
    {"Korean",
     {"업데이트 발견", "%s의 새 버전이 있습니다!", "사용 중인 버전", "새 버전", "지금 다운로드",
      "현재 새 버전이 없습니다. 최신 버전을 사용하고 있습니다.", "원격 버전 정보를 읽을 수 없습니다",
      "로컬 버전 정보를 읽을 수 없습니다"}},
    {"Finnish",
     {"Päivitys löytyi", "Uusi %s-versio on saatavilla!", "Sinun versiosi", "Uusi versio", "Lataa nyt",
      "Uutta versiota ei ole tällä hetkellä saatavilla. Käytät uusinta versiota.",
      "Palvelimen versiotietoja ei voi lukea", "Paikallisia versiotietoja ei voi lukea"}},
    {"Greek",
     {"Βρέθηκε ενημέρωση", "Μια νέα έκδοση του %s είναι διαθέσιμη!", "Η έκδοσή σας", "Νέα έκδοση",
      "Λήψη τώρα", "Δεν υπάρχει νέα έκδοση αυτή τη στιγμή. Χρησιμοποιείτε την πιο πρόσφατη έκδοση.",
      "Δεν είναι δυνατή η ανάγνωση των πληροφοριών απομακρυσμένης έκδοσης",
      "Δεν είναι δυνατή η ανάγνωση των πληροφοριών τοπικής έκδοσης"}},
    {"Ukrainian",
     {"Знайдено оновлення", "Доступна нова версія %s!", "Ваша версія", "Нова версія", "Завантажити зараз",
      "Нових версій зараз немає. Ви використовуєте останню версію.",
      "Не вдалося прочитати відомості про версію на сервері",
      "Не вдалося прочитати відомості про локальну версію"}},
    {"Turkish",
     {"Güncelleme bulundu", "%s için yeni bir sürüm var!", "Sürümünüz", "Yeni sürüm", "Şimdi indir",
      "Şu anda yeni bir sürüm yok. En son sürümü kullanıyorsunuz.",
      "Sunucudaki sürüm bilgileri okunamadı", "Yerel sürüm bilgileri okunamadı"}},
    {"Romanian",
     {"Actualizare găsită", "Este disponibilă o versiune nouă de %s!", "Versiunea dvs.", "Versiune nouă",
      "Descărcați acum", "Momentan nu există o versiune nouă. Folosiți cea mai recentă versiune.",
      "Informațiile despre versiunea de pe server nu pot fi citite",
      "Informațiile despre versiunea locală nu pot fi citite"}},
    {"Hungarian",
     {"Frissítés érhető el", "Elérhető a(z) %s új verziója!", "Az Ön verziója", "Új verzió", "Letöltés most",
      "Jelenleg nincs újabb verzió. A legfrissebb verziót használja.",
      "A kiszolgáló verzióadatai nem olvashatók", "A helyi verzióadatok nem olvashatók"}},
    {"Bulgarian",
     {"Намерена е актуализация", "Налична е нова версия на %s!", "Вашата версия", "Нова версия",
      "Изтегляне сега", "В момента няма нова версия. Използвате най-новата версия.",
      "Информацията за версията на сървъра не може да бъде прочетена",
      "Информацията за локалната версия не може да бъде прочетена"}},
    {"Slovak",
     {"Našla sa aktualizácia", "K dispozícii je nová verzia %s!", "Vaša verzia", "Nová verzia", "Stiahnuť teraz",
      "Momentálne nie je k dispozícii žiadna nová verzia. Používate najnovšiu verziu.",
      "Nemožno načítať informácie o verzii na serveri", "Nemožno načítať informácie o miestnej verzii"}},
    {"Slovenian",
     {"Najdena posodobitev", "Na voljo je nova različica programa %s!", "Vaša različica", "Nova različica",
      "Prenesi zdaj", "Trenutno ni nove različice. Uporabljate najnovejšo različico.",
      "Podatkov o različici na strežniku ni mogoče prebrati", "Podatkov o lokalni različici ni mogoče prebrati"}},
};

// curl calls this for each piece of the body as it arrives. Returning a count other than the one
// offered makes curl stop with CURLE_WRITE_ERROR, which Execute turns into "cannot read remote".
// After 200 bytes, a piece of 56 still fits the limit of 256, while one of 57 ends the transfer
// and none of it is kept.
size_t AppendCapped(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<QByteArray *>(user);
    const size_t n = size * count;
    if (size_t(body->size()) + n > kMaxVersionBody)
        return 0; // too long for a version: the transfer fails
    body->append(data, qsizetype(n));
    return n;
}

// Two version texts are the same when they are equal but for the case of
// ASCII letters.
bool SameVersion(const QString &A, const QString &B)
{
    // This tests equality only, not which version is newer: "1.0B" equals "1.0b", but "1.0" and
    // "1.00" differ. The length test also keeps the index valid for both texts in the loop.
    if (A.size() != B.size())
        return false;
    for (qsizetype I = 0; I < A.size(); ++I) {
        char16_t X = A[I].unicode(), Y = B[I].unicode();
        // Adding 32 turns an ASCII capital into its small letter, 65 to 97 for A. Other characters
        // are compared unchanged, so the result does not depend on the locale.
        if (X >= u'A' && X <= u'Z')
            X = char16_t(X + 32);
        if (Y >= u'A' && Y <= u'Z')
            Y = char16_t(Y + 32);
        if (X != Y)
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// TOnlineThread

TOnlineThread::TOnlineThread(const QString &Url, bool Silent)
    : TThread(true, 0x400000)
    , Silent(Silent)
    , URL(Url)
{
}

// Runs on the worker thread and touches no windows. Its results are left in LocalVersion,
// RemoteVersion and ResultCode, which ShowResult reads after the thread has ended.
void TOnlineThread::Execute()
{
    // No exception leaves this block; each becomes a code: 0 for the same version, 1 for a
    // different one, 2 for no local version, 3 for no usable remote version and 4 for any other
    // failure.
    try {
        LocalVersion = QString::fromLatin1(kVersionText);
        // Tested before anything is created, so a program without a version text makes no request.
        if (LocalVersion.isEmpty())
            throw ECannotReadLocal();
        CURL *curl = NewVerifiedCurl();
        if (!curl)
            throw Exception(QStringLiteral("Cannot create an HTTP client"));
        // The tick count makes the address differ from one check to the next, so a cache that goes
        // by the address does not answer with an old version. The local version is percent-encoded
        // because it stands in a query.
        const QByteArray address = QStringLiteral("%1?ver=%2&random=%3")
                                       .arg(URL, QString::fromUtf8(QUrl::toPercentEncoding(LocalVersion)))
                                       .arg(uint32_t(CurrentTick()))
                                       .toUtf8();
        QByteArray body;
        curl_easy_setopt(curl, CURLOPT_URL, address.constData());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        // A redirect is not followed. It comes back as a completed transfer with a status in the
        // 300s, which the status test below turns into a failure.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // At most 30 seconds for the whole transfer, of which connecting may take 15.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L); // a status of 400 or more fails
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCapped);
        // AppendCapped receives this pointer as its user argument, so body has to live until the
        // transfer is over.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // Terminate ends it at once.
        const CURLcode code = PerformTransfer(curl);
        long status = 0;
        // The status belongs to the handle and must be read before the cleanup frees it.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        // Has to come before the general test: a write error is also not CURLE_OK, and would
        // otherwise end as code 4, which shows nothing even in a check the user asked for.
        if (code == CURLE_WRITE_ERROR)
            throw ECannotReadRemote(); // longer than any version text
        // FAILONERROR covers only 400 and above, so other statuses outside 200 to 299 are refused
        // here. The message is not shown anywhere: the last handler below keeps just the code.
        if (code != CURLE_OK || status < 200 || status > 299)
            throw Exception(QString::fromUtf8(curl_easy_strerror(code)));
        // The version as written; a text file's line end after it does not
        // make another version.
        RemoteVersion = QString::fromUtf8(body);
        // Removes any number of line ends, so "1.2\r\n" becomes "1.2". Spaces are left and would
        // count as a difference.
        while (RemoteVersion.endsWith(QLatin1Char('\n')) || RemoteVersion.endsWith(QLatin1Char('\r')))
            RemoteVersion.chop(1);
        // An empty body, or one of line ends only, is not a version; without this test it would be
        // announced as a new one.
        if (RemoteVersion.isEmpty())
            throw ECannotReadRemote();
        ResultCode = SameVersion(RemoteVersion, LocalVersion) ? 0 : 1;
    } catch (const ECannotReadLocal &) {
        ResultCode = 2;
    } catch (const ECannotReadRemote &) {
        ResultCode = 3;
    } catch (...) {
        ResultCode = 4;
    }
}

// ---------------------------------------------------------------------------
// TOnlineUpdate

TOnlineUpdate::TOnlineUpdate(const QString &VersionURL, const QString &DownloadURL)
    : VersionURL(VersionURL)
    , DownloadURL(DownloadURL)
    , Today([] { return DayTime::today().dayNumber(); })
{
    // English maps each text to itself, so it is a known language like the others and needs no
    // special case in Translate.
    QHash<QString, QString> english;
    for (const char *text : kTexts)
        english.insert(QString::fromUtf8(text), QString::fromUtf8(text));
    m_translations.insert(QStringLiteral("English"), english);
    for (const TLanguageRow &row : kTable) {
        QHash<QString, QString> texts;
        // Pairs the English text at a position with the row's text at the same position. The
        // English text becomes the key that callers pass to Translate.
        for (size_t i = 0; i < std::size(kTexts); ++i)
            texts.insert(QString::fromUtf8(kTexts[i]), QString::fromUtf8(row.Texts[i]));
        m_translations.insert(QString::fromUtf8(row.Language), texts);
    }
    // The receiver of the queued finished signals. Being an object of its own, it can be destroyed
    // ahead of the rest to cut those connections.
    m_context = std::make_unique<QObject>();
    // The default way to announce an update, called through this member and so replaceable. It
    // captures this, which ties it to the object at its present address.
    ShowUpdate = [this](const QString &Local, const QString &Remote) { ShowUpdateDialog(Local, Remote); };
}

TOnlineUpdate::~TOnlineUpdate()
{
    // Goes first, so that no ShowResult can still be delivered while the threads are being
    // stopped.
    m_context.reset();
    for (auto &thread : m_threads) {
        // Each thread is told to stop and then waited for, since a QThread must not be destroyed
        // while it runs. Terminate also interrupts a transfer, so the wait need not last until the
        // timeout.
        thread->Terminate();
        thread->WaitFor();
    }
}

// Falls back to the English text itself, both for an unknown language and for a text that has no
// entry. A mistyped key thus shows up untranslated rather than empty.
QString TOnlineUpdate::Translate(const QString &Text) const
{
    const auto language = m_translations.constFind(Language);
    if (language == m_translations.constEnd())
        return Text;
    return language->value(Text, Text);
}

// A check is due when more than 7 days lie between the two day numbers: with the last one on day
// 100, day 107 is too early and day 108 is due. The absolute value makes a check due as well when
// the clock was set back and LastCheck lies more than a week ahead.
void TOnlineUpdate::CheckIfDue()
{
    // A build without a version file has nothing to check against.
    if (AutoCheck && !VersionURL.isEmpty() && std::abs(Today() - LastCheck) > 7)
        Check(true);
}

void TOnlineUpdate::Check(bool Silent)
{
    auto thread = std::make_unique<TOnlineThread>(VersionURL, Silent);
    // Taken before the pointer is moved into the list. ShowResult uses it to find the entry again,
    // so it owns nothing.
    TOnlineThread *raw = thread.get();
    // The result is shown on this thread once the check's thread has ended.
    // (A result still queued when this object goes is dropped with m_context.)
    QObject::connect(raw, &QThread::finished, m_context.get(), [this, raw] { ShowResult(raw); },
                     Qt::QueuedConnection);
    // The thread is connected and in the list before it starts. Otherwise a quick one could finish
    // with nobody listening, or be missing from the list when its result arrives.
    m_threads.push_back(std::move(thread));
    raw->Start();
}

void TOnlineUpdate::ShowResult(TOnlineThread *Thread)
{
    // Takes the thread out of the list before anything is shown. It is then destroyed at the end
    // of this call, after the messages that read its fields.
    std::unique_ptr<TOnlineThread> owned;
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it)
        if (it->get() == Thread) {
            owned = std::move(*it);
            // Erasing invalidates the iterator, so the loop must be left at once.
            m_threads.erase(it);
            break;
        }
    if (!owned)
        return;
    // QThread emits finished shortly before the thread has really ended. Waiting here makes its
    // results complete and its destruction allowed.
    owned->WaitFor();
    RunGuarded([this, &owned] {
        // Recorded for every outcome, failures included, so the next automatic check waits a week
        // even if the server could not be reached.
        LastCheck = Today();
        if (AutoCheck && OnChange)
            OnChange(this);
        switch (owned->ResultCode) {
        case 0:
            // Silent suppresses the messages for codes 0, 2 and 3, as in the automatic check. A
            // new version, code 1, is announced either way.
            if (!owned->Silent)
                ShowInfo(Translate(QStringLiteral(
                    "No new version is available at this time. You are using the latest version.")));
            break;
        case 1:
            ShowUpdate(owned->LocalVersion, owned->RemoteVersion);
            break;
        case 2:
            if (!owned->Silent)
                ShowError(Translate(QStringLiteral("Unable to read local version information")));
            break;
        case 3:
            if (!owned->Silent)
                ShowError(Translate(QStringLiteral("Unable to read remote version information")));
            break;
        default:
            // The server could not be reached or failed: nothing is shown.
            break;
        }
    });
}

void TOnlineUpdate::ShowUpdateDialog(const QString &LocalVersion, const QString &RemoteVersion)
{
    // The dialog lives on the stack and owns the widgets and layouts made with new below, so they
    // all go when this function returns.
    QDialog form;
    form.setObjectName(QStringLiteral("fmUpdateFound"));
    form.setWindowTitle(Translate(QStringLiteral("Update Found")));
    const int dpi = form.logicalDpiX();
    // One scaled unit serves for the margins and, times four, for the button's height, so the
    // proportions hold at any screen density.
    const int m = ScaleToDpi(10, dpi);
    form.setFixedSize(ScaleToDpi(300, dpi), ScaleToDpi(220, dpi));

    auto *outer = new QVBoxLayout(&form);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *panel = new QWidget(&form);
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(m, m, m, 0);
    auto *image = new QLabel(panel);
    const QIcon icon = QApplication::windowIcon();
    const QSize iconSize(ScaleToDpi(32, dpi), ScaleToDpi(32, dpi));
    image->setPixmap(icon.pixmap(iconSize));
    image->setAlignment(Qt::AlignTop);
    image->setContentsMargins(m, m, m, m);
    row->addWidget(image);
    // The text is translated with its %s still in place, because that form is the key; the
    // program's name goes in afterwards.
    auto *heading = new QLabel(Translate(QStringLiteral("New version of %s is available!"))
                                   .replace(QStringLiteral("%s"), QApplication::applicationDisplayName()),
                               panel);
    heading->setObjectName(QStringLiteral("lbHeading"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);
    heading->setContentsMargins(m, m, m, m);
    // The stretch of 1 gives the heading the width left beside the icon, where its text can wrap.
    // The panel gets the spare height in the same way.
    row->addWidget(heading, 1);
    outer->addWidget(panel, 1);

    auto *newVersion = new QLabel(Translate(QStringLiteral("New version")) + QStringLiteral(": ") + RemoteVersion, &form);
    newVersion->setObjectName(QStringLiteral("lbNewVersion"));
    newVersion->setContentsMargins(m, m, m, 0);
    outer->addWidget(newVersion);
    auto *yourVersion = new QLabel(Translate(QStringLiteral("Your version")) + QStringLiteral(": ") + LocalVersion, &form);
    yourVersion->setObjectName(QStringLiteral("lbYourVersion"));
    yourVersion->setContentsMargins(m, m, m, 0);
    outer->addWidget(yourVersion);
    auto *download = new QPushButton(Translate(QStringLiteral("Download Now")), &form);
    download->setObjectName(QStringLiteral("btDownload"));
    download->setMinimumHeight(4 * m);
    // Made without a parent; addLayout below hands it over to the outer layout.
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(m, m, m, m);
    buttonRow->addWidget(download);
    outer->addLayout(buttonRow);
    // The handler keeps its own copy of the address and so needs nothing from this object when the
    // button is clicked.
    const QString url = DownloadURL;
    QObject::connect(download, &QPushButton::clicked, &form, [&form, url] {
        OpenWithDesktop(url);
        form.accept();
    });
    // There may be no screen, in which case the position is left to the system. In an area of 1920
    // by 1040 at the origin, a 300 by 220 dialog moves to (959 - 149, 519 - 109) = (810, 410).
    if (QScreen *screen = QGuiApplication::primaryScreen())
        form.move(screen->availableGeometry().center() - form.rect().center());
    // Blocks until the button or the user closes the dialog, while its own event loop keeps other
    // events running. ShowResult continues only after that.
    form.exec();
}

} // namespace flowtally
