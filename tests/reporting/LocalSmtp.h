#pragma once
// A plain SMTP server (python3-aiosmtpd, the e-mail tests' fixture) on
// 127.0.0.1 for one test; every message it accepts is kept as JSON (subject,
// body, attachments). Stopped with the object.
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
        const QString Script =
            QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../engine/fixtures/mail_servers.py");
        if (!QFile::exists(QStringLiteral("/usr/bin/python3")) || !QFile::exists(Script))
            return;
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(QStringLiteral("/usr/bin/python3"),
                       {Script, QStringLiteral("smtp"), QStringLiteral("plain"), m_dir.path(), QStringLiteral("-"),
                        QStringLiteral("-")});
        QElapsedTimer Timer;
        Timer.start();
        while (Timer.elapsed() < 20000 && m_server.state() != QProcess::NotRunning) {
            QFile Port(m_dir.filePath(QStringLiteral("port")));
            if (Port.open(QIODevice::ReadOnly)) {
                m_port = Port.readAll().toInt();
                break;
            }
            m_server.waitForFinished(50);
        }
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
    int Port() const { return m_port; }
    QString Log() { return QString::fromUtf8(m_server.readAll()); }

    // The N-th message received (1 = first); empty when there is none yet.
    QJsonObject Received(int N) const
    {
        QFile F(m_dir.filePath(QString::number(N) + QStringLiteral(".json")));
        if (!F.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(F.readAll()).object();
    }
    // Waits up to TimeoutMs for the N-th message.
    QJsonObject WaitFor(int N, int TimeoutMs = 20000) const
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
};

} // namespace flowtally::test
