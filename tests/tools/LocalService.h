#pragma once
// A local HTTPS stand-in of the program's outside services, with a throwaway
// CA made for it and handed to the program through SSL_CERT_FILE. It answers
// GET /meta from a file the test sets, serves the speed test's "/__down" and
// "/__up" and any file the test puts at a path (see
// fixtures/speedtest_server.py).
#include "Readiness.h"
#include "tools/Core.SpeedTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace flowtally::test {

inline bool Run(const QString &Program, const QStringList &Args)
{
    QProcess p;
    p.start(Program, Args);
    return p.waitForFinished(kReadyMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The stand-in service with its own CA; stopped with the object.
class LocalService
{
public:
    explicit LocalService(int Rate = 0, bool Short = false, int UpRate = -1)
    {
        const QString d = m_dir.path();
        m_ok = Run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out",
                               d + "/ca.pem", "-days", "1", "-subj", "/CN=Test CA"}) &&
               Run("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/srv.key", "-out",
                               d + "/srv.csr", "-subj", "/CN=127.0.0.1"}) &&
               WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n") &&
               Run("openssl", {"x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                               "-CAcreateserial", "-out", d + "/srv.pem", "-days", "1", "-extfile", d + "/ext.cnf"});
        SetMeta(200, R"({"clientIp":"192.0.2.7","asOrganization":"Example Net",)"
                     R"("colo":{"iata":"AMS","city":"Amsterdam","cca2":"NL"}})");
        if (!m_ok) {
            m_error = "openssl could not make the service's certificates";
            return;
        }
        QStringList args{QStringLiteral(FLOWTALLY_FIXTURES "/speedtest_server.py"), "--cert", d + "/srv.pem", "--key",
                         d + "/srv.key", "--meta", d + "/meta", "--rate", QString::number(Rate), "--log",
                         d + "/requests.log", "--up-rate", QString::number(UpRate), "--files", d + "/files"};
        if (Short)
            args << "--short";
        m_server.start("python3", args);
        // Ready once it prints its port.
        QElapsedTimer t;
        t.start();
        while (!m_server.canReadLine() && t.elapsed() < kReadyMs && m_server.state() != QProcess::NotRunning)
            m_server.waitForReadyRead(100);
        if (m_server.canReadLine())
            m_port = m_server.readLine().trimmed().toInt();
        m_ok = m_port > 0;
        if (!m_ok)
            m_error = NotReady(QStringLiteral("the local HTTPS service (speedtest_server.py)"),
                               QString::fromUtf8(m_server.readAllStandardError()));
        m_savedCert = qgetenv("SSL_CERT_FILE");
        qputenv("SSL_CERT_FILE", (d + "/ca.pem").toUtf8());
    }
    ~LocalService()
    {
        m_server.kill();
        m_server.waitForFinished(5000);
        SetSpeedTestService({});
        if (m_savedCert.isEmpty())
            qunsetenv("SSL_CERT_FILE");
        else
            qputenv("SSL_CERT_FILE", m_savedCert);
    }

    bool Ok() const { return m_ok; }
    // Why it is not Ok().
    const std::string &Error() const { return m_error; }
    QString Url() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    void SetMeta(int Status, const QByteArray &Body)
    {
        WriteFile(m_dir.path() + "/meta", QByteArray::number(Status) + "\n" + Body);
    }
    // Serves Data at Path ("/a/b.gz"); a null Data serves nothing there (404).
    void ServeFile(const QString &Path, const QByteArray &Data)
    {
        const QString name = m_dir.path() + "/files" + Path;
        if (Data.isNull()) {
            QFile::remove(name);
            return;
        }
        QDir().mkpath(QFileInfo(name).absolutePath());
        WriteFile(name, Data);
    }
    QStringList Requests() const
    {
        QFile f(m_dir.path() + "/requests.log");
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The speed-test service with a pinger that never gets an answer (no waits).
    TSpeedTestService Service() const
    {
        TSpeedTestService s;
        s.BaseUrl = Url();
        StrToIP(QStringLiteral("127.0.0.1"), s.PingTarget);
        s.Pinger = [](const TIPAddr &, uint32_t, uint32_t &) { return false; };
        // A small send buffer: the upload counts what the server reads, not
        // what the kernel takes in at once.
        s.SendBuffer = 32768;
        return s;
    }

private:
    static bool WriteFile(const QString &Name, const QByteArray &Data)
    {
        QFile f(Name);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(Data) == Data.size();
    }

    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_savedCert;
    int m_port = 0;
    bool m_ok = false;
    std::string m_error;
};

// Runs the event loop until Done holds; false after TimeoutMs.
inline bool WaitUntil(const std::function<bool()> &Done, int TimeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

} // namespace flowtally::test
