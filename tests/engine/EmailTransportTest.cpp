// The e-mail transports against real servers on 127.0.0.1: aiosmtpd (plain,
// STARTTLS, implicit TLS) and an HTTPS server, with a CA made for the test.
#include "Readiness.h"
#include "engine/General.Email.h"
#include "engine/General.Addresses.h"
#include "engine/General.Lang.h"

#include "engine/TestDaemon.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <atomic>
#include <string_view>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using namespace flowtally;
using flowtally::testing::TestDaemon;

namespace {

// Start() puts this path first in the server's command line, and SetUp() skips a test when no file
// exists here. It is a fixed path, whereas openssl is found through the search path.
const char *const kPython = "/usr/bin/python3";

// Runs one openssl command inside Dir, so callers can name keys and certificates by bare file
// name. A program that cannot be started makes waitForFinished() return false, so a missing
// openssl gives the same result as a failed or overlong command.
bool Openssl(const QStringList &Args, const QString &Dir)
{
    QProcess p;
    p.setWorkingDirectory(Dir);
    p.start(QStringLiteral("openssl"), Args);
    // The exit code means something only after a normal exit, so the exit status is tested before
    // it.
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A CA and a server certificate it signed, for the given subject names.
bool MakeCa(const QString &Dir, const QString &Name)
{
    // -x509 makes the certificate self-signed, and -nodes leaves the key without a passphrase,
    // since nobody is there to type one. The names <Name>-ca.key and <Name>-ca.pem must match
    // those MakeServerCert() builds from its Ca argument.
    return Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Name + "-ca.key", "-out",
                    Name + "-ca.pem", "-days", "2", "-subj", "/CN=Flowtally test CA " + Name, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                   Dir);
}

// Works in two steps: a new key with a signing request, then the CA's signature on that request,
// which is skipped when the first step fails. For the name "server" it leaves server.key and
// server.pem, the pair MailServer::Start() looks up by the same name. The CA's files must already
// be in Dir.
bool MakeServerCert(const QString &Dir, const QString &Ca, const QString &Name, const QString &AltNames)
{
    // The alternative names go through an extension file because "openssl x509 -req" does not copy
    // extensions from the request by default. They, not the CN, decide which address the
    // certificate is valid for.
    QFile ext(Dir + "/" + Name + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=" + AltNames.toLatin1() + "\n");
    // Closing flushes the text to disk before openssl, another process, reads it.
    ext.close();
    return Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", Name + ".key", "-out", Name + ".csr", "-subj",
                    "/CN=" + Name},
                   Dir) &&
           Openssl({"x509", "-req", "-in", Name + ".csr", "-CA", Ca + "-ca.pem", "-CAkey", Ca + "-ca.key",
                    "-CAcreateserial", "-out", Name + ".pem", "-days", "2", "-extfile", Name + ".ext"},
                   Dir);
}

// One server of fixtures/mail_servers.py; its received mail as JSON.
class MailServer
{
public:
    // Args come first on the command line, then the server's directory, its certificate and its
    // key, an order the script relies on. On true, Port is set; on false, Error holds the reason
    // for the caller to print.
    bool Start(const QStringList &Args, const QString &Certs, const QString &Cert)
    {
        std::vector<std::string> argv{kPython, FLOWTALLY_FIXTURES "/mail_servers.py"};
        for (const QString &a : Args)
            argv.push_back(a.toStdString());
        argv.push_back(m_dir.path().toStdString());
        argv.push_back((Certs + "/" + Cert + ".pem").toStdString());
        argv.push_back((Certs + "/" + Cert + ".key").toStdString());
        const QString name = "the local mail server (mail_servers.py " + Args.join(' ') + ")";
        if (!m_daemon.Start(argv, {}, m_dir.filePath("log"))) {
            Error = (name + " could not be started").toStdString();
            return false;
        }
        // Ready once it has written the port it listens on.
        QElapsedTimer t;
        t.start();
        // Leaving the loop once the daemon no longer runs reports a server that died at start
        // without waiting out the whole time.
        while (t.elapsed() < flowtally::test::kReadyMs && m_daemon.Running()) {
            QFile f(m_dir.filePath("port"));
            if (f.open(QIODevice::ReadOnly)) {
                Port = f.readAll().toInt();
                // toInt() gives 0 for text that is not a number, so this one test rejects
                // unreadable content as well.
                if (Port > 0)
                    return true;
                break;
            }
            QThread::msleep(50);
        }
        Error = flowtally::test::NotReady(name, Log());
        return false;
    }

    QString Log() const { return m_daemon.Log(); }

    // Messages are counted from 1 for each server. A missing file gives an empty object, and so
    // does text that is not valid JSON, so tests use isEmpty() both to wait for a message and to
    // show that none arrived.
    QJsonObject Received(int N) const
    {
        QFile f(m_dir.filePath(QString::number(N) + ".json"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // The raw bytes of a file the server left, for checks that parsing would blur. A missing file
    // reads as empty.
    QByteArray File(const QString &Name) const
    {
        QFile f(m_dir.filePath(Name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    int Port = 0;
    std::string Error; // why Start() failed

private:
    // Members are destroyed in reverse order, so the daemon object goes before the directory that
    // holds its files. Keep the directory declared first.
    QTemporaryDir m_dir;
    TestDaemon m_daemon;
};

// Shares one set of certificates among the tests, while each test starts its own servers, so
// message numbers begin at 1 in every test. Tests build settings with Smtp(), send Message() or a
// changed copy of it, and then compare what the server recorded with what was sent.
class EmailTransport : public ::testing::Test
{
protected:
    // Runs once for the suite, because making the RSA keys is slow. A failure is kept in s_ready
    // and reported by SetUp() in each test.
    static void SetUpTestSuite()
    {
        s_certs = new QTemporaryDir;
        const QString d = s_certs->path();
        // Each certificate isolates one outcome: "server" has the trusted CA and the right
        // address, "misnamed" has the trusted CA but another name, and "stranger" has the right
        // address but comes from the other CA.
        s_ready = MakeCa(d, "good") && MakeCa(d, "other") &&
                  MakeServerCert(d, "good", "server", "IP:127.0.0.1,DNS:localhost") &&
                  MakeServerCert(d, "good", "misnamed", "DNS:wrong.example") &&
                  MakeServerCert(d, "other", "stranger", "IP:127.0.0.1");
        // A null result means the variable was not set, which TearDownTestSuite() needs to choose
        // between unsetting it and restoring a value.
        s_oldCaFile = qgetenv("SSL_CERT_FILE");
        // OpenSSL takes its default trusted certificates from this file, so the "good" CA is
        // accepted and the "other" one is unknown.
        qputenv("SSL_CERT_FILE", (d + "/good-ca.pem").toUtf8());
        // libcurl obeys these variables, and a proxy would come between the sender and the server
        // on this machine.
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(name);
    }
    static void TearDownTestSuite()
    {
        if (s_oldCaFile.isNull())
            qunsetenv("SSL_CERT_FILE");
        else
            qputenv("SSL_CERT_FILE", s_oldCaFile);
        // Deleting the object also removes the directory with the keys and certificates.
        delete s_certs;
        s_certs = nullptr;
    }
    // A missing Python skips the test, but missing certificates fail it. A fatal failure here
    // keeps the test body from running.
    void SetUp() override
    {
        if (!QFile::exists(kPython))
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(s_ready) << "openssl could not make the test certificates";
    }

    // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. The
    // failure is recorded here, and the caller must still stop using the server when this returns
    // false.
    bool StartSmtp(MailServer &Server, const char *Mode, const char *Cert = "server")
    {
        const bool ok = Server.Start({"smtp", Mode}, s_certs->path(), Cert);
        EXPECT_TRUE(ok) << Server.Error;
        return ok;
    }

    // Security is 0 for a plain connection, 1 for STARTTLS and 2 for TLS from the first byte,
    // matching the server modes "plain", "starttls" and "tls". The login is left for the caller to
    // fill in.
    static TEmailSettings Smtp(int Port, quint8 Security)
    {
        TEmailSettings s;
        s.Host = QStringLiteral("127.0.0.1");
        s.Port = Port;
        s.Security = Security;
        return s;
    }

    // Each field carries an edge case: a subject too long for one encoded word, a body line
    // starting with a dot, which SMTP must escape because a lone dot ends the message, a sender
    // name outside ASCII, and a blank entry among the recipients.
    static TEmailMessage Message()
    {
        TEmailMessage m;
        m.Subject = QStringLiteral("Grüße from the test: 😀 a long subject that needs more than one encoded word");
        m.Body = QStringLiteral("Line one\r\n.Line with a dot\r\nÄrger");
        m.FromName = QStringLiteral("Flöwtally Tester");
        m.Recipients = QStringLiteral("one@example.org, ,two@example.org");
        return m;
    }

    static QTemporaryDir *s_certs;
    static bool s_ready;
    static QByteArray s_oldCaFile;
};

QTemporaryDir *EmailTransport::s_certs = nullptr;
bool EmailTransport::s_ready = false;
QByteArray EmailTransport::s_oldCaFile;

QByteArray Binary()
{
    QByteArray data;
    // As 7 is odd, each run of 256 steps yields every byte value once; i = 37 gives 259 % 256 = 3.
    // The 3000 bytes therefore include NUL, line breaks and values above 127, which damage in
    // transfer would show up in.
    for (int i = 0; i < 3000; ++i)
        data.append(char(i * 7 % 256));
    return data;
}

TEST_F(EmailTransport, SmtpDeliversOverEachSecurityKind)
{
    // The sender is the login when it is an address, else the first recipient.
    const struct {
        const char *mode;
        quint8 security;
        bool tls;
        const char *login;
        const char *from;
    } cases[] = {
        {"plain", 0, false, "", "one@example.org"},
        {"starttls", 1, true, "user", "one@example.org"},
        {"tls", 2, true, "user", "one@example.org"},
        {"starttls", 1, true, "user@example.org", "user@example.org"},
    };
    // Each case gets a fresh server, so its mail is number 1. A server that does not start costs
    // its own case and leaves the others to run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        MailServer server;
        if (!StartSmtp(server, c.mode))
            continue;
        TEmailSettings settings = Smtp(server.Port, c.security);
        if (*c.login) {
            settings.UserName = QString::fromLatin1(c.login);
            settings.Password = QStringLiteral("secret");
        }
        // Three attachments go in and two must arrive, so the CSV file, third here, is files[1]
        // below. Its name also tests a file name outside ASCII.
        TEmailMessage message = Message();
        message.Attachments << TEmailAttachment("data.bin", "application/octet-stream", Binary())
                            << TEmailAttachment("empty.txt", "text/plain", QByteArray())
                            << TEmailAttachment("Bericht März.csv", "text/csv", "a;b\r\n1;2\r\n");
        TSmtpEmailSender sender;
        QString error;
        ASSERT_TRUE(sender.Send(settings, message, error)) << error.toStdString() << server.Log().toStdString();
        const QJsonObject got = server.Received(1);
        EXPECT_EQ(got["tls"].toBool(), c.tls);
        EXPECT_EQ(got["login"].toString(), c.login);
        EXPECT_EQ(got["from"].toString(), c.from);
        // These are the envelope's recipients: the blank entry between the commas in Message()
        // must be gone.
        EXPECT_EQ(got["to"].toArray(), QJsonArray({"one@example.org", "two@example.org"}));
        EXPECT_EQ(got["subject"].toString(), message.Subject);
        EXPECT_EQ(got["header_from"].toString(), QString("Flöwtally Tester <%1>").arg(got["from"].toString()));
        EXPECT_EQ(got["body_type"].toString(), "text/plain");
        // The line starting with a dot must come back with exactly one dot.
        EXPECT_EQ(got["body"].toString(), message.Body);
        const QJsonArray files = got["attachments"].toArray();
        ASSERT_EQ(files.size(), 2) << "the empty attachment is left out";
        EXPECT_EQ(files[0]["name"].toString(), "data.bin");
        EXPECT_EQ(QByteArray::fromBase64(files[0]["data"].toString().toLatin1()), Binary());
        EXPECT_EQ(files[1]["name"].toString(), QStringLiteral("Bericht März.csv"));
        EXPECT_EQ(files[1]["type"].toString(), "text/csv");
        EXPECT_EQ(QByteArray::fromBase64(files[1]["data"].toString().toLatin1()), "a;b\r\n1;2\r\n");
    }
}

TEST_F(EmailTransport, SmtpSendsALoneHtmlAttachmentAsTheBody)
{
    MailServer server;
    if (!StartSmtp(server, "plain"))
        return;
    TEmailMessage message = Message();
    // The upper-case type shows that the match ignores case. The attachment takes the place of the
    // text in Message(), and must not be sent a second time as a file.
    message.Attachments << TEmailAttachment("report.htm", "TEXT/HTML", "<p>Hällo</p>");
    TSmtpEmailSender sender;
    QString error;
    ASSERT_TRUE(sender.Send(Smtp(server.Port, 0), message, error)) << error.toStdString();
    const QJsonObject got = server.Received(1);
    EXPECT_EQ(got["body_type"].toString(), "text/html");
    EXPECT_EQ(got["body"].toString(), QStringLiteral("<p>Hällo</p>"));
    EXPECT_TRUE(got["attachments"].toArray().isEmpty());
}

TEST_F(EmailTransport, NoHeaderCanBeInjected)
{
    MailServer server;
    if (!StartSmtp(server, "plain"))
        return;
    TEmailMessage message = Message();
    // Sent as it stands, this would add a Bcc header, end the headers at the empty line and begin
    // a body of its own. The checks below cover each part: the header names, the recipient count
    // and the body text.
    message.Subject = QStringLiteral("Hi\r\nBcc: victim@example.org\r\n\r\nforged body");
    message.FromName = QStringLiteral("Me\r\nX-Injected: yes");
    TSmtpEmailSender sender;
    QString error;
    ASSERT_TRUE(sender.Send(Smtp(server.Port, 0), message, error)) << error.toStdString();
    const QJsonObject got = server.Received(1);
    const QJsonArray headers = got["headers"].toArray();
    EXPECT_FALSE(headers.contains("Bcc"));
    EXPECT_FALSE(headers.contains("X-Injected"));
    EXPECT_EQ(got["to"].toArray().size(), 2);
    EXPECT_EQ(got["body"].toString(), Message().Body);

    // An address with a line break or a second address in it is refused.
    message.Recipients = QStringLiteral("a@example.org\r\nRCPT TO:<b@example.org>");
    // The refusal must name the address and come before any mail is delivered; message 1 is the
    // one sent above, so number 2 must not exist.
    EXPECT_FALSE(sender.Send(Smtp(server.Port, 0), message, error));
    EXPECT_TRUE(error.contains("a@example.org")) << error.toStdString();
    EXPECT_TRUE(server.Received(2).isEmpty());
}

TEST_F(EmailTransport, SmtpFailuresNameTheirReason)
{
    MailServer starttls, stranger, misnamed, plain;
    if (!StartSmtp(starttls, "starttls") || !StartSmtp(stranger, "tls", "stranger") ||
        !StartSmtp(misnamed, "tls", "misnamed") || !StartSmtp(plain, "plain"))
        return;
    // A port that accepts connections and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system choose a free one;
    // getsockname() then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), len), 0);
    // Listening is enough for the system to complete connections, even though accept() is not
    // called. The client thus connects and waits for a greeting that does not come.
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len);
    const int silentPort = ntohs(addr.sin_port);

    TEmailSettings badLogin = Smtp(starttls.Port, 1);
    badLogin.UserName = QStringLiteral("user");
    badLogin.Password = QStringLiteral("wrong-password-123");
    // Copies the settings and corrects the password, so the case using it gets past the login and
    // fails at the recipient instead.
    TEmailSettings login = badLogin;
    login.Password = QStringLiteral("secret");
    TEmailMessage refused = Message();
    refused.Recipients = QStringLiteral("nobody@example.org");
    // The secure modes on a server without TLS: nothing goes out in clear.
    TEmailSettings noStartTls = Smtp(plain.Port, 1);
    // A login is set so that there is something to leak: the server must record no mail, and the
    // password must not show up in the error.
    noStartTls.UserName = QStringLiteral("user");
    noStartTls.Password = QStringLiteral("wrong-password-123");
    TEmailSettings noTls = noStartTls;
    noTls.Security = 2;
    TEmailSettings badHost;
    // The space makes the host name invalid, so this case needs no server.
    badHost.SetHost(QStringLiteral("smtp example.org:25"));

    const struct {
        const char *what;
        TEmailSettings settings;
        TEmailMessage message;
        const char *reason;
    } cases[] = {
        {"other CA", Smtp(stranger.Port, 2), Message(), "is not trusted"},
        {"wrong name", Smtp(misnamed.Port, 2), Message(), "does not match its name"},
        {"refused login", badLogin, Message(), "refused the login"},
        {"refused recipient", login, refused, "refused a recipient (550 5.1.1 No such user here)"},
        {"time-out", Smtp(silentPort, 0), Message(), "did not answer in time"},
        {"no server", Smtp(1, 0), Message(), "127.0.0.1:1 refused the connection ("},
        {"no STARTTLS", noStartTls, Message(), "offers no secure connection (STARTTLS); nothing was sent"},
        {"no TLS", noTls, Message(), "No secure connection to 127.0.0.1"},
        {"bad server text", badHost, Message(), "The server address is not valid: smtp example.org"},
    };
    for (const auto &c : cases) {
        TSmtpEmailSender sender;
        // Only the time-out case waits briefly; every other one must fail for
        // its own reason however slow the machine is.
        sender.TimeoutMs = std::string_view(c.reason) == "did not answer in time" ? 1500 : flowtally::test::kReadyMs;
        QString error;
        EXPECT_FALSE(sender.Send(c.settings, c.message, error)) << c.what;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << c.what << ": " << error.toStdString();
        // The error text is meant for the user, so the password must not be in it, whatever the
        // failure.
        EXPECT_FALSE(error.contains("wrong-password")) << c.what;
    }
    // In the user's language, libcurl's words after it.
    for (const auto &[language, reason] : {std::pair{"German", "127.0.0.1:1 hat die Verbindung abgelehnt ("},
                                          std::pair{"French", "127.0.0.1:1 a refusé la demande de connexion ("}}) {
        // The language is global. It is set back straight after the send, before the check,
        // because the other tests expect English errors.
        Lang().SetLanguage(QString::fromUtf8(language));
        TSmtpEmailSender sender;
        QString error;
        EXPECT_FALSE(sender.Send(Smtp(1, 0), Message(), error));
        Lang().SetLanguage(QStringLiteral("English"));
        // The translated sentence comes first and libcurl's own words follow in brackets, hence
        // the tests on the start and on the closing bracket.
        EXPECT_TRUE(error.startsWith(QString::fromUtf8(reason)) && error.endsWith(QLatin1Char(')')))
            << language << ": " << error.toStdString();
    }
    ::close(silent);
    // Failing with the right words is not enough: these servers must not have received a message
    // either.
    EXPECT_TRUE(plain.Received(1).isEmpty());
    EXPECT_TRUE(stranger.Received(1).isEmpty());
    EXPECT_TRUE(misnamed.Received(1).isEmpty());
}

TEST_F(EmailTransport, HttpServicePostsTheJsonRequest)
{
    MailServer server;
    ASSERT_TRUE(server.Start({"https"}, s_certs->path(), "server")) << server.Error;
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(server.Port);

    THttpEmailSender sender;
    sender.Url = base + "/common/sendmail";
    sender.ServiceSender = QStringLiteral("no-reply@test.example");
    TEmailMessage message = Message();
    message.Attachments << TEmailAttachment("data.bin", "application/octet-stream", Binary())
                        << TEmailAttachment("empty.txt", "text/plain", QByteArray());
    QString error;
    ASSERT_TRUE(sender.Send(TEmailSettings(), message, error)) << error.toStdString() << server.Log().toStdString();
    EXPECT_EQ(server.File("1.type"), "application/json");
    const QByteArray body = server.File("1.json");
    const QJsonObject doc = QJsonDocument::fromJson(body).object();
    // The four members are from, personalizations, content and attachments.
    EXPECT_EQ(QJsonDocument::fromJson(body).object().keys().size(), 4);
    // Checked on the raw bytes because QJsonObject sorts its keys, so the parsed document cannot
    // show the order in which they were sent.
    EXPECT_TRUE(body.startsWith("{\"from\":{\"email\":\"no-reply@test.example\",\"name\":")) << "members in order";
    EXPECT_EQ(doc["from"].toObject()["name"].toString(), message.FromName);
    // Reading a missing member of a JSON value gives an undefined value, so a wrong structure
    // shows up as a failed comparison rather than a crash.
    const QJsonObject person = doc["personalizations"][0].toObject();
    EXPECT_EQ(person["to"].toArray(), QJsonArray({QJsonObject{{"email", "one@example.org"}},
                                                  QJsonObject{{"email", "two@example.org"}}}));
    EXPECT_EQ(person["subject"].toString(), message.Subject);
    EXPECT_EQ(doc["content"][0]["type"].toString(), "text/plain");
    EXPECT_EQ(doc["content"][0]["value"].toString(), message.Body);
    const QJsonArray files = doc["attachments"].toArray();
    // Must be fatal, since files[0] below needs an element to read. Of the two attachments, the
    // empty one is left out, as with SMTP.
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(QByteArray::fromBase64(files[0]["content"].toString().toLatin1()), Binary());
    EXPECT_EQ(files[0]["filename"].toString(), "data.bin");
    EXPECT_EQ(files[0]["disposition"].toString(), "attachment");

    // A lone HTML attachment is the content; no attachments member then.
    message.Attachments = {TEmailAttachment("r.htm", "text/html", "<b>x</b>")};
    ASSERT_TRUE(sender.Send(TEmailSettings(), message, error)) << error.toStdString();
    const QJsonObject second = QJsonDocument::fromJson(server.File("2.json")).object();
    EXPECT_EQ(second["content"][0]["type"].toString(), "text/html");
    EXPECT_EQ(second["content"][0]["value"].toString(), "<b>x</b>");
    EXPECT_FALSE(second.contains("attachments"));

    // The service's own answer must follow the status in the error. The last case uses plain http
    // on a port where a connection would be refused, yet the error has to be about the address.
    const struct {
        QString url;
        const char *error;
    } failures[] = {
        {base + "/status/500", "500 Internal Server Error: refused by test"},
        {base + "/status/404", "404 Not Found: refused by test"},
        {base + "/slow", "did not answer in time"},
        {"http://127.0.0.1:1/common/sendmail", "not valid"},
    };
    for (const auto &f : failures) {
        sender.Url = f.url;
        sender.TimeoutMs = std::string_view(f.error) == "did not answer in time" ? 1500 : flowtally::test::kReadyMs;
        EXPECT_FALSE(sender.Send(TEmailSettings(), message, error)) << f.url.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(f.error))) << f.url.toStdString() << ": " << error.toStdString();
    }
}

TEST_F(EmailTransport, HttpServiceRefusesAnUntrustedCertificate)
{
    MailServer server;
    ASSERT_TRUE(server.Start({"https"}, s_certs->path(), "stranger")) << server.Error;
    THttpEmailSender sender;
    sender.Url = QStringLiteral("https://127.0.0.1:%1/common/sendmail").arg(server.Port);
    sender.ServiceSender = QStringLiteral("no-reply@test.example");
    QString error;
    EXPECT_FALSE(sender.Send(TEmailSettings(), Message(), error));
    EXPECT_TRUE(error.contains("is not trusted")) << error.toStdString();
    // The certificate is checked before the request goes out, so the server has nothing on record.
    EXPECT_TRUE(server.File("1.json").isEmpty());
}

TEST_F(EmailTransport, TheProgramsSenderDeliversBySettingsKind)
{
    MailServer smtp, https;
    if (!StartSmtp(smtp, "plain"))
        return;
    ASSERT_TRUE(https.Start({"https"}, s_certs->path(), "server")) << https.Error;
    // The service address is static state that outlives the sender objects, so the end of the test
    // resets it.
    THttpEmailSender::SetServiceAddress(QStringLiteral("https://127.0.0.1:%1/common/sendmail").arg(https.Port),
                                        QStringLiteral("no-reply@test.example"));
    TEmailSender sender;
    sender.FromName = QStringLiteral("Flowtally");
    sender.Transport = DeliverEmail;
    TEmailMessage message = Message();
    // With no name in the message, the sender's own FromName has to be filled in; the header
    // checked below shows it.
    message.FromName.clear();
    QString error;
    EXPECT_TRUE(sender.Send(Smtp(smtp.Port, 0), message, error)) << error.toStdString();
    EXPECT_EQ(smtp.Received(1)["header_from"].toString(), "Flowtally <one@example.org>");
    // With Auto the mail service is used instead of the server.
    TEmailSettings automatic = Smtp(smtp.Port, 0);
    // Host and port still point at the running SMTP server, so its missing second message shows
    // that Auto takes precedence over them.
    automatic.Auto = true;
    EXPECT_TRUE(sender.Send(automatic, message, error)) << error.toStdString();
    EXPECT_TRUE(smtp.Received(2).isEmpty());
    EXPECT_EQ(QJsonDocument::fromJson(https.File("1.json")).object()["from"].toObject()["email"].toString(),
              "no-reply@test.example");
    // A build without the service: the send fails and says why.
    SetOutsideAddress(TOutsideAddress::MailService, QString());
    // The settings still name a working SMTP server, but an unavailable service must not make the
    // send fall back to it.
    EXPECT_FALSE(sender.Send(automatic, message, error));
    EXPECT_TRUE(error.contains("Automatic e-mail is not available")) << error.toStdString();
    EXPECT_TRUE(https.File("2.json").isEmpty());
    SetOutsideAddress(TOutsideAddress::MailService, std::nullopt);
    THttpEmailSender::SetServiceAddress(QString(), QString());
}

// A server that takes the message and then never answers again (neither the
// message nor the goodbye): a try ends when its time-out is up rather than
// minutes later, and the program's stop of a send under way ends it at once.
TEST_F(EmailTransport, AServerThatHangsAfterTheMessageHoldsNeitherATryNorTheStop)
{
    MailServer server;
    if (!StartSmtp(server, "hang"))
        return;
    {
        TSmtpEmailSender sender;
        sender.TimeoutMs = 1500;
        // Atomic because this thread polls it while the other one writes it. The variables sent
        // and error need no such care, as they are read only after join().
        std::atomic<bool> done{false};
        bool sent = true;
        QString error;
        std::thread attempt([&] {
            sent = sender.Send(Smtp(server.Port, 0), Message(), error);
            done = true;
        });
        // Must not be an ASSERT: returning before join() would destroy a running std::thread,
        // which ends the whole program.
        EXPECT_TRUE(flowtally::test::PollUntil([&] { return done.load(); }))
            << "the try outlasts its time-out by far";
        attempt.join();
        EXPECT_FALSE(sent);
        EXPECT_TRUE(error.contains("did not answer in time")) << error.toStdString();
        // Shows that the time-out struck after the message was handed over, not while connecting.
        EXPECT_FALSE(server.Received(1).isEmpty()) << "the message never reached the server";
    }
    {
        TEmailSender sender;
        sender.Transport = [](const TEmailSettings &settings, const TEmailMessage &message, QString &error) {
            TSmtpEmailSender smtp;
            // Ten minutes, 600000 ms, so that it is the stop and not the time-out that ends this
            // send.
            smtp.TimeoutMs = 10 * 60 * 1000;
            return smtp.Send(settings, message, error);
        };
        sender.SendAsync(Smtp(server.Port, 0), Message(), nullptr);
        // Stopping before this point would test another phase of the send. It is message 2 because
        // the server is still the one from the first block.
        ASSERT_TRUE(flowtally::test::PollUntil([&] { return !server.Received(2).isEmpty(); }))
            << "the message never reached the server";
        EXPECT_TRUE(sender.StopAsyncSends(flowtally::test::kReadyMs)) << "the send still waits on the server";
    }
}

// Needs neither a server nor certificates, so it stays outside the fixture and also runs without
// Python.
TEST(EmailMessage, BodyAttachmentAndRecipients)
{
    // An attachment becomes the body when it is the sole one, is not empty and has the type
    // text/plain or text/html in any letter case. With two HTML files neither is chosen.
    const struct {
        TEmailAttachmentList list;
        bool body;
    } cases[] = {
        {{TEmailAttachment("a.htm", "text/html", "x")}, true},
        {{TEmailAttachment("a.txt", "Text/Plain", "x")}, true},
        {{TEmailAttachment("a.txt", "text/plain", "")}, false},
        {{TEmailAttachment("a.csv", "text/csv", "x")}, false},
        {{TEmailAttachment("a.htm", "text/html", "x"), TEmailAttachment("b.htm", "text/html", "y")}, false},
        {{}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FindBodyAttachment(c.list) != nullptr, c.body) << c.list.size();

    // The pieces between the commas are " a@x ", an empty one, "b@y" with a tab and a line break
    // around it, and a blank; trimming and dropping the empty ones leaves two.
    EXPECT_EQ(SplitRecipients(" a@x ,,\tb@y\r\n, "), QStringList({"a@x", "b@y"}));

    QBuffer stream;
    stream.setData("0123456789");
    stream.open(QIODevice::ReadOnly);
    // Reading from the current position would yield "56789", so the full text proves that the
    // constructor goes back to the start.
    stream.seek(5);
    EXPECT_EQ(TEmailAttachment("f", "t", stream).Data, "0123456789") << "read from the start";

    // Forty letters of two UTF-8 bytes each make 80 bytes, or 108 characters in Base64. That
    // exceeds the 75 characters RFC 2047 allows for one encoded word, so the text must be split
    // over several lines.
    const QByteArray encoded = TSmtpEmailSender::EncodeHeaderText(QString(40, QChar(0x00E4)));
    for (const QByteArray &line : encoded.split('\n'))
        EXPECT_LE(line.trimmed().size(), 75);
    EXPECT_EQ(TSmtpEmailSender::EncodeHeaderText("plain ascii"), "plain ascii");
    // CR and LF each become one space, hence two spaces, and the text cannot start a new header
    // line.
    EXPECT_EQ(TSmtpEmailSender::EncodeHeaderText("a\r\nb"), "a  b");
}

} // namespace
