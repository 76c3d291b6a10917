#pragma once
// A plain SMTP server (python3-aiosmtpd, the e-mail tests' fixture) on
// 127.0.0.1 for one test; every message it accepts is kept as JSON (subject,
// body, attachments). Stopped with the object.
#include "Readiness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace flowtally::test {

class LocalSmtp
{
public:
    LocalSmtp()
    {
        // Every test folder's fixtures sit beside the engine's.
        // (cleaned first: not every test folder has a fixtures folder.)
        const QString Script = QDir::cleanPath(QStringLiteral(FLOWTALLY_FIXTURES "/../../engine/fixtures/mail_servers.py"));
        if (!QFile::exists(QStringLiteral("/usr/bin/python3"))) {
            m_missing = "python3 is not installed";
            return;
        }
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(QStringLiteral("/usr/bin/python3"),
                       {Script, QStringLiteral("smtp"), QStringLiteral("plain"), m_dir.path(), QStringLiteral("-"),
                        QStringLiteral("-")});
        // Ready once it has written the port it listens on.
        QElapsedTimer Timer;
        Timer.start();
        while (Timer.elapsed() < kReadyMs && m_server.state() != QProcess::NotRunning) {
            QFile Port(m_dir.filePath(QStringLiteral("port")));
            if (Port.open(QIODevice::ReadOnly)) {
                m_port = Port.readAll().toInt();
                break;
            }
            m_server.waitForFinished(50);
        }
        if (m_port > 0)
            return;
        m_log = QString::fromUtf8(m_server.readAll());
        if (m_log.contains(QStringLiteral("No module named 'aiosmtpd'")))
            m_missing = "python3-aiosmtpd is not installed";
        else
            m_error = NotReady(QStringLiteral("the local SMTP server (mail_servers.py)"), m_log);
    }
    ~LocalSmtp()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(5000)) {
                m_server.kill();
                m_server.waitForFinished(5000);
            }
        }
    }

    bool Ok() const { return m_port > 0; }
    // Why the machine cannot run the server (a reason to skip); empty when it can.
    const std::string &Missing() const { return m_missing; }
    // Why it did not start although it could have (a failure).
    const std::string &Error() const { return m_error; }
    int Port() const { return m_port; }
    QString Log() { return m_log += QString::fromUtf8(m_server.readAll()); }

    // The N-th message received (1 = first); empty when there is none yet.
    QJsonObject Received(int N) const
    {
        QFile F(m_dir.filePath(QString::number(N) + QStringLiteral(".json")));
        if (!F.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(F.readAll()).object();
    }
    // Waits up to TimeoutMs for the N-th message.
    QJsonObject WaitFor(int N, int TimeoutMs = kReadyMs) const
    {
        QElapsedTimer Timer;
        Timer.start();
        QJsonObject Message;
        while ((Message = Received(N)).isEmpty() && Timer.elapsed() < TimeoutMs)
            QThread::msleep(20);
        return Message;
    }
    int Count() const
    {
        return int(QDir(m_dir.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size());
    }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    int m_port = 0;
    std::string m_missing, m_error;
    QString m_log;
};

} // namespace flowtally::test
