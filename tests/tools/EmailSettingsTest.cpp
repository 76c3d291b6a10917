// The e-mail settings dialog: enabled states, the checks before OK, what OK
// and Cancel store (the password only in the secret store where one
// serves), and the test message through aiosmtpd with STARTTLS and a CA made
// for the test.
#include "tools/GUI.EmailSettings.h"

#include "Readiness.h"
#include "display/GUI.ModalButtonsFrame.h"
#include "display/ModalHelper.h"
#include "engine/Core.Settings.h"
#include "engine/FakeSecretStore.h"
#include "engine/General.Addresses.h"
#include "engine/General.Email.h"
#include "engine/TempDatabase.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QDir>

#include <gtest/gtest.h>

#include <map>

using namespace flowtally;
using flowtally::test::FakeSecretStore;

namespace {

// Runs one openssl command with Dir as its working directory, so the bare file names in the
// arguments land there. The result is false when the program does not start, runs past the time
// limit, crashes or exits with a code other than 0.
bool Openssl(const QStringList &Args, const QString &Dir)
{
    QProcess P;
    P.setWorkingDirectory(Dir);
    P.start(QStringLiteral("openssl"), Args);
    // The exit status and code mean something only once the process has finished, so the wait has
    // to come first in the chain.
    return P.waitForFinished(test::kReadyMs) && P.exitStatus() == QProcess::NormalExit && P.exitCode() == 0;
}

// aiosmtpd with STARTTLS on 127.0.0.1 (the engine tests' mail server script)
// and a throwaway CA given to the program through SSL_CERT_FILE. It takes
// the login "user"/"secret".
class StartTlsServer
{
public:
    // Does the whole setup and reports the outcome through members instead of throwing: Missing
    // for a tool the machine lacks, Error for a real failure, Port and Ok() for a running server.
    // A caller looks at Missing before Ok(), because the return for an absent python3 leaves m_ok
    // as the write of ext.cnf set it.
    StartTlsServer()
    {
        const QString D = m_dir.path();
        QFile Ext(D + "/ext.cnf");
        // The client connects to an IP address, and certificate checks match that against an IP
        // entry in subjectAltName, not against the common name. The last openssl call reads this
        // file through -extfile.
        m_ok = Ext.open(QIODevice::WriteOnly) && Ext.write("subjectAltName=IP:127.0.0.1\n") > 0;
        Ext.close();
        if (!QFile::exists("/usr/bin/python3")) {
            Missing = "python3 is not installed";
            return;
        }
        // Each step uses files of the one before: first the CA's key and certificate, then the
        // server's key and signing request, then srv.pem signed by that CA. The && chain stops at
        // the first step that fails.
        m_ok = m_ok &&
               Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
                        "1", "-subj", "/CN=Flowtally test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign"},
                       D) &&
               Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
                        "/CN=127.0.0.1"},
                       D) &&
               Openssl({"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                        "-out", "srv.pem", "-days", "1", "-extfile", "ext.cnf"},
                       D);
        if (!m_ok) {
            Error = "openssl could not make the server's certificates";
            return;
        }
        QDir().mkpath(D + "/mail");
        // With the error stream merged in, a Python traceback ends up in the log that is searched
        // below for the absent module.
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start("/usr/bin/python3", {QStringLiteral(FLOWTALLY_FIXTURES "/../../engine/fixtures/mail_servers.py"),
                                            "smtp", "starttls", D + "/mail", D + "/srv.pem", D + "/srv.key"});
        QElapsedTimer T;
        T.start();
        // From here m_ok stands for a server that has given its port, no longer for the
        // certificates.
        m_ok = false;
        // Polls for the port file in the mail folder. The loop also ends when the process has
        // exited, so a script that dies at once does not cost the full time limit.
        while (T.elapsed() < test::kReadyMs && m_server.state() != QProcess::NotRunning) {
            QFile F(D + "/mail/port");
            if (F.open(QIODevice::ReadOnly)) {
                Port = F.readAll().toInt();
                m_ok = Port > 0;
                break;
            }
            // Serves as the pause between two looks. Unlike a plain sleep it returns as soon as
            // the process ends, and it lets QProcess update state() without an event loop.
            m_server.waitForFinished(50);
        }
        if (!m_ok) {
            const QString Log = QString::fromUtf8(m_server.readAll());
            // An absent Python module is a reason to skip the test; anything else that kept the
            // server from starting is a failure, with the log attached.
            if (Log.contains("No module named 'aiosmtpd'"))
                Missing = "python3-aiosmtpd is not installed";
            else
                Error = test::NotReady("the local SMTP server with STARTTLS (mail_servers.py)", Log);
        }
        // qgetenv gives a null array for an unset variable and an empty one for a variable set to
        // nothing. The destructor uses that difference to choose between unsetting and restoring.
        m_savedCert = qgetenv("SSL_CERT_FILE");
        qputenv("SSL_CERT_FILE", (D + "/ca.pem").toUtf8());
    }
    ~StartTlsServer()
    {
        // Waiting after the kill makes sure the process is gone before m_dir, which holds its
        // files, is removed.
        m_server.kill();
        m_server.waitForFinished(5000);
        if (m_savedCert.isNull())
            qunsetenv("SSL_CERT_FILE");
        else
            qputenv("SSL_CERT_FILE", m_savedCert);
    }
    bool Ok() const { return m_ok; }
    // Reads what the server stored for message N; the test asks for 1 after its first send. A file
    // that cannot be opened gives an empty object, so the expectations on its fields fail instead
    // of the test crashing.
    QJsonObject Received(int N) const
    {
        QFile F(m_dir.path() + "/mail/" + QString::number(N) + ".json");
        return F.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(F.readAll()).object() : QJsonObject();
    }
    int Port = 0;
    std::string Missing, Error; // a reason to skip; a failure

private:
    // Declared before m_server, and so destroyed after it.
    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_savedCert;
    bool m_ok = false;
};

// Gives each test a temporary database, a fake secret store and a known state of the shared e-mail
// sender. Tests check what was stored by looking at CONFIG and at the Secrets map directly, not
// only through the settings object.
class EmailSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FreeSettings();
        // The store writes into the fixture's own map, where tests can look. The flag says whether
        // a secret service serves: true here, false in the test that goes without one.
        SetSecretStore(std::make_unique<FakeSecretStore>(true, &Secrets));
        EmailSender().Transport = DeliverEmail;
        // A limit of 0 does not hold sends back: the STARTTLS test sends twice under it.
        EmailSender().MaxPerHour = 0;
        // A build with the mail service (the tests without one empty it).
        THttpEmailSender::SetServiceAddress("https://127.0.0.1:9/send", "no-reply@example.org");
    }
    // The sender, the service address and the secret store outlive the fixture, so they are reset
    // here. A Transport left in place could refer to a local variable of a finished test, and the
    // fake store points to Secrets, which dies with the fixture.
    void TearDown() override
    {
        THttpEmailSender::SetServiceAddress(QString(), QString());
        SetOutsideAddress(TOutsideAddress::MailService, std::nullopt);
        EmailSender().Transport = nullptr;
        EmailSender().Clock = nullptr;
        EmailSender().MaxPerHour = 0;
        SetSecretStore(nullptr);
        FreeSettings();
    }

    // Clicks OK (or the button given); returns the text of the message box
    // that comes up, empty when none does.
    static QString Click(QPushButton *Button)
    {
        QString Text;
        bool Shown = false;
        auto *Timer = new QTimer;
        // A message box runs its own event loop inside Button->click(), so click() returns only
        // after the box is closed. The timer therefore has to run before the click. It repeats
        // because the box may come up late, for instance after a send, and ticks that find no box
        // do nothing.
        QObject::connect(Timer, &QTimer::timeout, [&] {
            if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                Shown = true;
                Text = Box->text();
                Box->accept();
            }
        });
        Timer->start(10);
        Button->click();
        // The callback refers to Text and Shown by reference, so the timer must be gone before
        // they are.
        delete Timer;
        return Shown ? Text : QString();
    }

    // Reads the database itself, past the settings object, so a value that was only changed in
    // memory does not pass for a stored one.
    static QString ConfigValue(const char *Name)
    {
        return test::TempDatabase::Value(QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '%1'").arg(Name));
    }

    test::TempDatabase Db;
    std::map<QString, QString> Secrets;
};

} // namespace

TEST_F(EmailSettingsTest, EnabledStates)
{
    TfmEmailSettings F;
    F.LoadValues(QString());
    const struct { bool Auto; const char *Host, *Addr; bool Test; } Cases[] = {
        {true, "", "me@example.org", true},   // the mail service needs no server
        {true, "", "me", false},              // no "@": no test
        {false, "", "me@example.org", false},
        {false, "smtp.example.org", "me@example.org", true},
        {false, "smtp.example.org", "", false},
    };
    // One form goes through the cases in turn, so the states must follow changes in both
    // directions: the test button is expected on, off, off, on, off.
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.Host) + " " + C.Addr);
        F.cbSmtpAuto->setChecked(C.Auto);
        F.leSmtpHost->setText(C.Host);
        F.leSmtpAddr->setText(C.Addr);
        EXPECT_EQ(F.acTest->isEnabled(), C.Test);
        EXPECT_EQ(F.btTest->isEnabled(), C.Test);
        // The casts give the list a single element type, which the braces need for widgets of
        // different classes.
        for (QWidget *W : {(QWidget *)F.leSmtpHost, (QWidget *)F.leSmtpUser, (QWidget *)F.leSmtpPass,
                           (QWidget *)F.cmbSmtpConn, (QWidget *)F.lbConnType})
            EXPECT_EQ(W->isEnabled(), !C.Auto) << W->objectName().toStdString();
        EXPECT_TRUE(F.leSmtpAddr->isEnabled());
    }
}

// The edits take as much as the settings keep, and no more: what the user
// enters is stored and loads back as entered, never reset for its length.
TEST_F(EmailSettingsTest, EditsTakeAsMuchAsTheSettingsKeep)
{
    QString Address = "me@example.org";
    QString User;
    // Set up before Execute, which does not return until the dialog is closed; the callback fills
    // in and closes the dialog meanwhile.
    test::WhenModal<TfmEmailSettings>([&User](TfmEmailSettings *F) {
        const struct
        {
            QLineEdit *Edit;
            const char *Key;
        } Cases[] = {{F->leSmtpHost, "SmtpHost"}, {F->leSmtpAddr, "SmtpAddr"}, {F->leSmtpUser, "SmtpUser"},
                     {F->leSmtpPass, "SmtpPass"}};
        for (const auto &C : Cases) {
            SCOPED_TRACE(C.Key);
            // QLineEdit cuts text set from code to its maximum length, so what is left of the
            // 20000 characters shows the bound of the edit.
            C.Edit->setText(QString(20000, QLatin1Char('u')));
            EXPECT_EQ(C.Edit->text().size(), TSettings::TextBound(QLatin1String(C.Key)));
        }
        // The server and the address get ordinary values again, while the user name and the
        // password go to OK at full length.
        F->leSmtpHost->setText("smtp.example.org");
        F->leSmtpAddr->setText("me@example.org");
        User = F->leSmtpUser->text();
        F->fmModalControls->btOK->click();
    });
    ASSERT_TRUE(TfmEmailSettings::Execute(Address));
    // A fresh object loads from storage, so the comparison does not just see values still held in
    // the shared settings.
    TSettings Loaded;
    Loaded.Load();
    for (const char *Key : {"SmtpHost", "SmtpAddr", "SmtpUser", "SmtpPass"})
        EXPECT_FALSE(Loaded.ResetKeys.contains(QLatin1String(Key))) << Key;
    EXPECT_EQ(Loaded.SmtpUser, User);
}

// OK refuses only an empty required field, and a line break (it would start
// another header); the server and the address are taken as written.
TEST_F(EmailSettingsTest, ChecksBeforeOK)
{
    // An empty Message means that OK accepts the entries. The automatic rows leave the server
    // empty, which is refused only when the own server is chosen.
    const struct { bool Auto; QString Host, Addr; const char *Message; } Cases[] = {
        {true, "", "me@example.org", ""},
        {false, "", "me@example.org", "SMTP server is required"},
        {false, "smtp.example.org", "", "Email address is required"},
        {true, "", "", "Email address is required"},
        {false, "smtp.example.org", "me@example.org, you@example.net", ""},
        // OK takes the address as it is, "@" or not.
        {false, "smtp.example.org", "me", ""},
        {true, "", "me", ""},
        {false, "smtp.example.org", "Me <me@example.org>", ""},
        {false, "smtp.example.org", "me@example.org, you@", ""},
        {false, "[2001:db8::5]:2525", "me@example.org", ""},
        {false, "2001:db8::5", "me@example.org", ""},
        {false, "smtp.example.org:abc", "me@example.org", ""},
        {false, "mail server", "me@example.org", ""},
        {false, "smtp.example.org\r\nRSET", "me@example.org", "SMTP server must not contain a line break"},
        {false, "smtp.example.org", "me@example.org\nBcc: x@example.net", "Email address must not contain a line break"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE((C.Host + " " + C.Addr).toStdString());
        // A new form for each case, as the Accepted result of one case would otherwise still stand
        // in the next.
        TfmEmailSettings F;
        F.LoadValues(QString());
        F.show();
        F.cbSmtpAuto->setChecked(C.Auto);
        F.leSmtpHost->setText(C.Host);
        F.leSmtpAddr->setText(C.Addr);
        const QString Shown = Click(F.fmModalControls->btOK);
        EXPECT_TRUE(*C.Message ? Shown.startsWith(QString::fromUtf8(C.Message)) : Shown.isEmpty()) << Shown.toStdString();
        // The first character of an empty Message is the terminating zero, so !*C.Message is true
        // just for the cases that OK should accept.
        EXPECT_EQ(F.result() == QDialog::Accepted, !*C.Message);
    }
}

// A test is a message like any other: it counts toward the sender's hourly
// limit, a failed one too, and once that is used up the test says so.
TEST_F(EmailSettingsTest, TestCountsTowardTheHourlyLimit)
{
    int Delivered = 0;
    // Replaces the delivery: the first call fails as a server would, later ones succeed.
    EmailSender().Transport = [&Delivered](const TEmailSettings &, const TEmailMessage &, QString &Error) {
        if (++Delivered == 1) {
            Error = QStringLiteral("refused the login");
            return false;
        }
        return true;
    };
    // Traced through the clicks: the failed send uses one of the two, the successful one the
    // second, and the third is refused before it gets to Transport, which is why Delivered stays
    // at 2.
    EmailSender().MaxPerHour = 2;
    // An hour of its own, so no send of another test counts in it.
    EmailSender().Clock = [] { return DayTime::fromDateTime(QDate(2031, 3, 4), QTime(10, 30)); };
    TfmEmailSettings F;
    F.LoadValues(QStringLiteral("me@example.org"));
    F.show();
    F.cbSmtpAuto->setChecked(false);
    F.leSmtpHost->setText(QStringLiteral("smtp.example.org"));
    // A disabled button ignores click(), and the checks below would then only show an empty text.
    ASSERT_TRUE(F.btTest->isEnabled());
    EXPECT_EQ(Click(F.btTest), "Email sending failed\r\n\r\nrefused the login");
    EXPECT_EQ(Click(F.btTest), "Email sent successfully");
    EXPECT_EQ(Click(F.btTest), "Email sending failed\r\n\r\nToo many emails sent per hour (2 max)");
    EXPECT_EQ(Delivered, 2);
}

TEST_F(EmailSettingsTest, OKStoresTheKeysAndCancelNothing)
{
    Settings().SmtpHost = "old.example.org";
    Settings().Save();
    QString Address = "first@example.org";
    test::WhenModal<TfmEmailSettings>([](TfmEmailSettings *F) {
        EXPECT_EQ(F->leSmtpAddr->text(), "first@example.org");
        EXPECT_EQ(F->leSmtpHost->text(), "old.example.org");
        EXPECT_FALSE(F->lbPassNote->isVisibleTo(F)) << "a secret service serves";
        F->leSmtpHost->setText("changed.example.org");
        F->fmModalControls->btCancel->click();
    });
    // Cancel must leave three things alone: the return value says so, the settings keep the old
    // server, and Address keeps what the caller passed in.
    EXPECT_FALSE(TfmEmailSettings::Execute(Address));
    EXPECT_EQ(Settings().SmtpHost, "old.example.org");
    EXPECT_EQ(Address, "first@example.org");

    test::WhenModal<TfmEmailSettings>([](TfmEmailSettings *F) {
        F->leSmtpHost->setText("smtp.example.org:2525");
        F->leSmtpAddr->setText("second@example.org");
        F->leSmtpUser->setText("user");
        F->leSmtpPass->setText("s3cret");
        F->cmbSmtpConn->setCurrentIndex(2);
        F->fmModalControls->btOK->click();
    });
    ASSERT_TRUE(TfmEmailSettings::Execute(Address));
    EXPECT_EQ(Address, "second@example.org");
    EXPECT_EQ(ConfigValue("SmtpHost"), "smtp.example.org:2525");
    EXPECT_EQ(ConfigValue("SmtpUser"), "user");
    EXPECT_EQ(ConfigValue("SmtpConn"), "2");
    // Either form counts as no password in the table.
    const QString InConfig = ConfigValue("SmtpPass");
    EXPECT_TRUE(InConfig.isEmpty() || InConfig == "NULL") << "the password stays out of CONFIG";
    EXPECT_EQ(Secrets["SmtpPass"], "s3cret");

    // The stored password is not shown; leaving the edit empty keeps it.
    test::WhenModal<TfmEmailSettings>([](TfmEmailSettings *F) {
        EXPECT_EQ(F->leSmtpPass->text(), "");
        EXPECT_FALSE(F->leSmtpPass->placeholderText().isEmpty());
        F->fmModalControls->btOK->click();
    });
    // This OK comes with the password edit untouched, so an empty edit must not overwrite the
    // stored secret.
    ASSERT_TRUE(TfmEmailSettings::Execute(Address));
    EXPECT_EQ(Secrets["SmtpPass"], "s3cret");
}

TEST_F(EmailSettingsTest, WithoutTheMailServiceOnlyTheOwnServerIsOffered)
{
    THttpEmailSender::SetServiceAddress(QString(), QString());
    SetOutsideAddress(TOutsideAddress::MailService, QString());
    // A stored "automatic" turns into the own server, once.
    Settings().SmtpAuto = true;
    Settings().SmtpHost = "smtp.example.org";
    // The first Load finds the stored choice, switches it off and raises SmtpAutoTurnedOff. Saving
    // then writes "0", so the second Load has nothing to switch and the flag stays down.
    Settings().Save();
    Settings().Load();
    EXPECT_FALSE(Settings().SmtpAuto);
    EXPECT_TRUE(Settings().SmtpAutoTurnedOff);
    Settings().Save();
    Settings().Load();
    EXPECT_FALSE(Settings().SmtpAutoTurnedOff);
    EXPECT_EQ(ConfigValue("SmtpAuto"), "0");

    TfmEmailSettings F;
    F.LoadValues("me@example.org");
    // isVisible() is false for a child of a hidden window, so without show() the next check would
    // pass whatever the form did.
    F.show();
    EXPECT_FALSE(F.cbSmtpAuto->isVisible());
    EXPECT_FALSE(F.cbSmtpAuto->isChecked());
    EXPECT_TRUE(F.leSmtpHost->isEnabled());
    TEmailSettings Connection;
    F.GetEmailSettings(Connection);
    EXPECT_FALSE(Connection.Auto);

    // With the service, the choice is offered again.
    THttpEmailSender::SetServiceAddress("https://127.0.0.1:9/send", "no-reply@example.org");
    TfmEmailSettings G;
    G.show();
    EXPECT_TRUE(G.cbSmtpAuto->isVisible());
}

TEST_F(EmailSettingsTest, WithoutASecretServiceThePasswordStaysInTheDatabaseAndTheDialogSaysSo)
{
    // Uses the same map as the store from SetUp, so the final check on Secrets covers this store
    // too.
    SetSecretStore(std::make_unique<FakeSecretStore>(false, &Secrets));
    QString Address = "me@example.org";
    test::WhenModal<TfmEmailSettings>([](TfmEmailSettings *F) {
        // isVisibleTo asks about the label relative to the form, whether or not the form itself is
        // on screen.
        EXPECT_TRUE(F->lbPassNote->isVisibleTo(F));
        EXPECT_TRUE(F->lbPassNote->text().contains("private database"));
        F->leSmtpHost->setText("smtp.example.org");
        F->leSmtpUser->setText("user");
        F->leSmtpPass->setText("s3cret");
        F->fmModalControls->btOK->click();
    });
    ASSERT_TRUE(TfmEmailSettings::Execute(Address));
    EXPECT_EQ(ConfigValue("SmtpPass"), "s3cret");
    EXPECT_TRUE(Secrets.empty());
}

TEST_F(EmailSettingsTest, TestMessageOverStartTls)
{
    StartTlsServer Server;
    if (!Server.Missing.empty())
        GTEST_SKIP() << Server.Missing;
    ASSERT_TRUE(Server.Ok()) << Server.Error;
    // Differs from the server entered in the form, so a message that arrives shows that the form's
    // values were used, and the last check shows that they were not kept.
    Settings().SmtpHost = "unchanged.example.org";
    Settings().SmtpPass = "secret"; // stored earlier
    TfmEmailSettings F;
    // A recipient with a display name is taken as written.
    F.LoadValues("One <one@example.org>, two@example.org");
    F.show();
    F.leSmtpHost->setText(QStringLiteral("127.0.0.1:%1").arg(Server.Port));
    F.cmbSmtpConn->setCurrentIndex(1);
    F.leSmtpUser->setText("user");
    // The edit left empty: the stored password logs in.
    EXPECT_EQ(Click(F.btTest), "Email sent successfully");
    const QJsonObject Got = Server.Received(1);
    EXPECT_TRUE(Got["tls"].toBool());
    EXPECT_EQ(Got["login"].toString(), "user");
    // The display name is gone from the recipients, and one entry with a comma has become two
    // addresses.
    EXPECT_EQ(Got["to"].toVariant().toStringList(), QStringList({"one@example.org", "two@example.org"}));
    EXPECT_EQ(Got["subject"].toString(), "Test message from Flowtally");
    EXPECT_EQ(Got["body"].toString().trimmed(), "Test message from Flowtally");
    // A wrong password: the server's refusal is in the message.
    F.leSmtpPass->setText("wrong");
    // A typed password takes precedence over the stored one, which would have logged in. The
    // refusal is shown to the user, but the password must not be part of it.
    const QString Failed = Click(F.btTest);
    EXPECT_TRUE(Failed.startsWith("Email sending failed\r\n\r\n")) << Failed.toStdString();
    EXPECT_TRUE(Failed.contains("refused the login")) << Failed.toStdString();
    EXPECT_FALSE(Failed.contains("wrong"));
    // Testing stores nothing.
    EXPECT_EQ(Settings().SmtpHost, "unchanged.example.org");
}
