#pragma once
// Work run on a thread of its own under restrictions the test process does
// not keep: without the capabilities that override file permissions (so
// read-only files and folders hold as for an ordinary user, also when the
// tests run as root), or in a mount namespace of its own with a small tmpfs
// (a disk that can be filled without touching the host's).
#include <QByteArray>
#include <QFile>
#include <QString>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace flowtally::test {

// False when the permission override could not be dropped.
inline bool RunWithoutFileOverride(const std::function<void()> &Work)
{
    bool Dropped = false;
    std::thread Worker([&] {
        __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct Data[2]{};
        if (syscall(SYS_capget, &Header, Data) != 0)
            return;
        for (const int Cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            Data[Cap / 32].effective &= ~(1u << (Cap % 32));
        if (syscall(SYS_capset, &Header, Data) != 0)
            return;
        Dropped = true;
        Work();
    });
    Worker.join();
    return Dropped;
}

// Mounts a tmpfs of Size ("1m") on the existing folder MountPoint, seen only
// by a thread in a mount namespace of its own, and runs Work there. Empty
// when it ran; otherwise why the disk could not be made (not root).
inline QString RunOnSmallDisk(const QString &MountPoint, const char *Size, const std::function<void()> &Work)
{
    QString Why;
    std::thread Worker([&] {
        const auto Failed = [&Why](const char *Step) {
            Why = QStringLiteral("%1: %2").arg(QLatin1String(Step), QString::fromLocal8Bit(strerror(errno)));
        };
        // The thread's own mount table; nothing mounted here reaches the host.
        if (::unshare(CLONE_NEWNS) != 0)
            return Failed("unshare the mount namespace");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return Failed("make the mounts private");
        const QByteArray Options = QByteArray("mode=0700,size=") + Size;
        const QByteArray Point = QFile::encodeName(MountPoint);
        if (::mount("tmpfs", Point.constData(), "tmpfs", MS_NOSUID | MS_NODEV, Options.constData()) != 0)
            return Failed("mount a tmpfs");
        Work();
        ::umount2(Point.constData(), MNT_DETACH);
    });
    Worker.join();
    return Why;
}

} // namespace flowtally::test
