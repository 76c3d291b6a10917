// Failures of transfers and file writes read in the user's language: one
// sentence per kind, naming the server or file, with the technical detail
// after it.
#include "engine/General.Failure.h"
#include "engine/General.Http.h"
#include "engine/General.Lang.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace flowtally;

namespace {

// Switches the program's language for a scope.
class FailureLanguage
{
public:
    // The old name is stored in the initialiser list, which runs before the body switches the
    // language, so the destructor has the right name to go back to.
    explicit FailureLanguage(const char *Name) : m_before(Lang().CurrentName())
    {
        Lang().SetLanguage(QString::fromUtf8(Name));
    }
    // Objects in nested blocks end in reverse order, so an inner language gives way to that of the
    // block around it, also when a failed ASSERT leaves the test early.
    ~FailureLanguage() { Lang().SetLanguage(m_before); }

private:
    QString m_before;
};

// A loopback port that nothing listens on: bound, never listening.
class FailureClosedPort
{
public:
    // Binds to loopback and reads back the port the system picked. As listen is not called, a
    // connection to that port is refused. Port stays 0 when bind or getsockname fails, which the
    // test checks for.
    FailureClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, which asks the system for a free port, so the
        // test depends on no fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads the buffer size from this variable and writes the used size back, so
        // it can't be a constant.
        socklen_t n = sizeof a;
        // The port can only be asked for after a successful bind, hence the order around &&. It
        // arrives in network byte order and is turned round by ntohs.
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            Port = ntohs(a.sin_port);
    }
    // Holding the socket open until here keeps the port taken, so no other program gets it during
    // the transfer.
    ~FailureClosedPort() { ::close(m_fd); }
    // In host byte order, ready to be put into a URL; 0 means that no port was obtained.
    int Port = 0;

private:
    int m_fd = -1;
};

} // namespace

// Every kind of failure, from what libcurl or the system reports, in German
// and French: the sentence of its kind, then the detail in parentheses.
TEST(Failure, EveryKindReadsInTheUsersLanguageWithTheDetailAfterIt)
{
    struct Case
    {
        const char *Kind;
        // A function and not a finished string, because the same case is read once in each
        // language and must be built after the switch.
        std::function<QString()> Text;
        const char *German;
        const char *French;
    };
    // The inner lambda copies its values, so it outlives this call. Detail is copied as a bare
    // pointer, which works because the cases pass string literals.
    const auto Curl = [](CURLcode Code, long OsErrno, const char *Detail) {
        return [=] {
            const QString D = QString::fromUtf8(Detail);
            // The detail goes in twice, as a clue to the kind and as the text in parentheses. The
            // two certificate cases share code and errno and differ only in this detail.
            return FailureText(CurlFailureKind(Code, OsErrno, D), QStringLiteral("speed.example:443"), D);
        };
    };
    // Creating chooses between the two general sentences: EEXIST with true reads "erstellt", EIO
    // with false reads "geschrieben".
    const auto File = [](int Errno, bool Creating) {
        return [=] { return FileFailureText(Errno, QStringLiteral("/srv/r/a.csv"), Creating, QStringLiteral("E")); };
    };
    // CURLE_COULDNT_CONNECT comes three times and errno decides: ECONNREFUSED is a refusal,
    // ENETUNREACH gives the general sentence, and ETIMEDOUT reads like CURLE_OPERATION_TIMEDOUT.
    // Likewise ENOSPC and EDQUOT share one sentence, as do EACCES and EROFS.
    const Case Cases[] = {
        {"resolve", Curl(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: speed.example"),
         "Der Servername speed.example:443 wurde nicht gefunden (Could not resolve host: speed.example)",
         "Le nom de serveur speed.example:443 est introuvable (Could not resolve host: speed.example)"},
        {"refused", Curl(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect: Connection refused"),
         "speed.example:443 hat die Verbindung abgelehnt (Failed to connect: Connection refused)",
         "speed.example:443 a refusé la demande de connexion (Failed to connect: Connection refused)"},
        {"connect", Curl(CURLE_COULDNT_CONNECT, ENETUNREACH, "Network is unreachable"),
         "Keine Verbindung zu speed.example:443 möglich (Network is unreachable)",
         "Impossible de se connecter à speed.example:443 (Network is unreachable)"},
        {"connect time-out", Curl(CURLE_COULDNT_CONNECT, ETIMEDOUT, "Connection timed out"),
         "speed.example:443 hat nicht rechtzeitig geantwortet (Connection timed out)",
         "speed.example:443 n'a pas répondu à temps (Connection timed out)"},
        {"time-out", Curl(CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 15000 ms"),
         "speed.example:443 hat nicht rechtzeitig geantwortet (Operation timed out after 15000 ms)",
         "speed.example:443 n'a pas répondu à temps (Operation timed out after 15000 ms)"},
        {"TLS", Curl(CURLE_SSL_CONNECT_ERROR, 0, "wrong version number"),
         "Es konnte keine sichere Verbindung zu speed.example:443 hergestellt werden (wrong version number)",
         "Impossible d'établir une connexion sécurisée avec speed.example:443 (wrong version number)"},
        {"certificate", Curl(CURLE_PEER_FAILED_VERIFICATION, 0, "unable to get local issuer certificate"),
         "Das Zertifikat von speed.example:443 ist nicht vertrauenswürdig (unable to get local issuer certificate)",
         "Le certificat de speed.example:443 n'est pas approuvé (unable to get local issuer certificate)"},
        {"certificate name",
         Curl(CURLE_PEER_FAILED_VERIFICATION, 0, "no alternative certificate subject name matches target host name"),
         "Das Zertifikat von speed.example:443 passt nicht zu seinem Namen (no alternative certificate subject name "
         "matches target host name)",
         "Le certificat de speed.example:443 ne correspond pas à son nom (no alternative certificate subject name "
         "matches target host name)"},
        {"transfer", Curl(CURLE_RECV_ERROR, 0, "Connection reset by peer"),
         "Die Übertragung mit speed.example:443 ist fehlgeschlagen (Connection reset by peer)",
         "L'échange avec speed.example:443 a échoué (Connection reset by peer)"},
        {"address", Curl(CURLE_URL_MALFORMAT, 0, "URL rejected"),
         "speed.example:443 ist keine Adresse, die das Programm verwenden kann (URL rejected)",
         "speed.example:443 n'est pas une adresse utilisable par le programme (URL rejected)"},
        {"file create", File(EEXIST, true), "Die Datei /srv/r/a.csv kann nicht erstellt werden (E)",
         "Impossible de créer le fichier /srv/r/a.csv (E)"},
        {"file write", File(EIO, false), "Die Datei /srv/r/a.csv kann nicht geschrieben werden (E)",
         "Impossible d'écrire le fichier /srv/r/a.csv (E)"},
        {"missing folder", File(ENOENT, true), "Der Ordner der Datei /srv/r/a.csv existiert nicht (E)",
         "Le dossier du fichier /srv/r/a.csv n'existe pas (E)"},
        {"disk full", File(ENOSPC, false), "Auf dem Datenträger ist kein Platz mehr für die Datei /srv/r/a.csv (E)",
         "Il n'y a plus d'espace sur le disque pour le fichier /srv/r/a.csv (E)"},
        {"quota", File(EDQUOT, false), "Auf dem Datenträger ist kein Platz mehr für die Datei /srv/r/a.csv (E)",
         "Il n'y a plus d'espace sur le disque pour le fichier /srv/r/a.csv (E)"},
        {"permission", File(EACCES, true), "Keine Berechtigung, die Datei /srv/r/a.csv zu schreiben (E)",
         "Pas d'autorisation d'écrire le fichier /srv/r/a.csv (E)"},
        {"read-only", File(EROFS, false), "Keine Berechtigung, die Datei /srv/r/a.csv zu schreiben (E)",
         "Pas d'autorisation d'écrire le fichier /srv/r/a.csv (E)"},
    };
    for (const Case &C : Cases) {
        // The comparisons below sit on the same lines for all cases, so a failure needs the kind
        // to show which row it belongs to.
        SCOPED_TRACE(C.Kind);
        {
            FailureLanguage German("German");
            EXPECT_EQ(C.Text(), QString::fromUtf8(C.German));
        }
        {
            FailureLanguage French("French");
            EXPECT_EQ(C.Text(), QString::fromUtf8(C.French));
        }
    }
    // Without a detail the sentence stands alone.
    FailureLanguage German("German");
    // A null detail must leave out the parentheses too, not print them empty.
    EXPECT_EQ(FailureText(TFailureKind::Refused, QStringLiteral("h"), QString()),
              QStringLiteral("h hat die Verbindung abgelehnt"));
}

// The kinds come from what really happens: a transfer to a closed port, a
// file on a full device, a save into a missing folder.
TEST(Failure, RealFailuresFindTheirKind)
{
    FailureLanguage German("German");
    // Must live until the transfer is over, as it is what keeps the port reserved.
    FailureClosedPort Closed;
    ASSERT_NE(Closed.Port, 0);
    CURL *Curl = NewVerifiedCurl();
    ASSERT_NE(Curl, nullptr);
    // libcurl writes its message here during the transfer, so the buffer has to outlast the
    // handle's use. Starting with zeros, it reads as an empty string if nothing is written.
    char Error[CURL_ERROR_SIZE] = {};
    const QByteArray Url = QStringLiteral("https://127.0.0.1:%1/").arg(Closed.Port).toUtf8();
    curl_easy_setopt(Curl, CURLOPT_URL, Url.constData());
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, Error);
    // The connection is refused before any TLS handshake, so the https address needs no server
    // certificate.
    const CURLcode Code = PerformTransfer(Curl);
    const QString Server = ServerOfUrl(QString::fromUtf8(Url));
    // Scheme and final slash are gone but the port stays, which is the form the sentences name the
    // server in.
    EXPECT_EQ(Server, QStringLiteral("127.0.0.1:%1").arg(Closed.Port));
    // Takes the handle as well as the code, so it has to run before curl_easy_cleanup ends the
    // handle.
    const QString Text = CurlFailureText(Curl, Code, Error, Server);
    curl_easy_cleanup(Curl);
    // Only the start is compared, since the words after the parenthesis are libcurl's own.
    EXPECT_TRUE(Text.startsWith(QStringLiteral("127.0.0.1:%1 hat die Verbindung abgelehnt (").arg(Closed.Port)))
        << Text.toStdString();
    EXPECT_TRUE(Text.endsWith(QStringLiteral(")")) && Text.contains(QString::fromUtf8(Error).trimmed()))
        << Text.toStdString();

    // On Linux this device can be opened for writing but answers writes with ENOSPC. Where it
    // can't be opened, this part is skipped.
    QFile Full(QStringLiteral("/dev/full"));
    // Unbuffered makes the write reach the device at once; with a buffer it could be accepted
    // first and fail only on a later flush.
    if (Full.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        EXPECT_EQ(Full.write("report"), -1);
        // The sentence names the path passed in, not the device that was opened, so a caller can
        // name the file the user knows.
        EXPECT_TRUE(FileFailureText(Full, QStringLiteral("/srv/r.txt"), false)
                        .startsWith(QStringLiteral("Auf dem Datenträger ist kein Platz mehr für die Datei /srv/r.txt (")))
            << FileFailureText(Full, QStringLiteral("/srv/r.txt"), false).toStdString();
    }

    QTemporaryDir Dir;
    // The folder "gone" is not created, so the path lies in a folder that is missing.
    const QString Missing = Dir.filePath(QStringLiteral("gone/r.csv"));
    QSaveFile Save(Missing);
    // QSaveFile puts its temporary file beside the target, so the missing folder already shows on
    // open and not first on commit.
    EXPECT_FALSE(Save.open(QIODevice::WriteOnly));
    EXPECT_TRUE(FileFailureText(Save, Missing, true)
                    .startsWith(QStringLiteral("Der Ordner der Datei %1 existiert nicht (").arg(Missing)))
        << FileFailureText(Save, Missing, true).toStdString();
}
