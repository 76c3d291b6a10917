#pragma once
// What the tests of the real tracker share: a cgroup of the test's own to
// count in, the traffic script, and a process of it started in the cgroup.
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace flowtally::real_tracker {

// The mount point of the cgroup v2 hierarchy, or empty.
inline QString Cgroup2Mount()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : mounts.readAll().split('\n'))
        if (line.contains(" - cgroup2 "))
            return QString::fromLocal8Bit(line.split(' ').value(4));
    return {};
}

// A cgroup made for the test (root only), removed with it.
class Cgroup
{
public:
    Cgroup()
    {
        if (geteuid() != 0) {
            m_error = QStringLiteral("needs root (CI runs as root)");
            return;
        }
        // Where the machine has no cgroup v2 hierarchy, one is mounted for
        // the test alone.
        QString root = Cgroup2Mount();
        if (root.isEmpty()) {
            m_mount = std::make_unique<QTemporaryDir>();
            if (mount("none", QFile::encodeName(m_mount->path()).constData(), "cgroup2", 0, nullptr) != 0) {
                m_error = QStringLiteral("cannot mount a cgroup v2 hierarchy: ") + QString::fromLocal8Bit(strerror(errno));
                m_mount.reset();
                return;
            }
            root = m_mount->path();
        }
        Path = root + QStringLiteral("/flowtally-test-%1").arg(getpid());
        if (mkdir(QFile::encodeName(Path).constData(), 0755) != 0 && errno != EEXIST)
            m_error = QStringLiteral("cannot make a cgroup: ") + QString::fromLocal8Bit(strerror(errno));
    }
    ~Cgroup()
    {
        if (!Path.isEmpty())
            rmdir(QFile::encodeName(Path).constData());
        if (m_mount)
            umount(QFile::encodeName(m_mount->path()).constData());
    }
    Cgroup(const Cgroup &) = delete;
    Cgroup &operator=(const Cgroup &) = delete;
    const QString &Error() const { return m_error; }
    QString Path;

private:
    QString m_error;
    std::unique_ptr<QTemporaryDir> m_mount;
};

inline QString Fixture(const char *Name)
{
    return QStringLiteral(FLOWTALLY_FIXTURES "/") + QLatin1String(Name);
}

// Runs the traffic script in the cgroup (the shell moves itself there first).
inline void StartInCgroup(QProcess &P, const QString &Cgroup, const QStringList &Arguments)
{
    P.setProcessChannelMode(QProcess::SeparateChannels);
    P.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"),
                                                    QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/python3 \"$@\""),
                                                    Cgroup, Fixture("tracker_traffic.py")}
                                           + Arguments);
}

} // namespace flowtally::real_tracker
