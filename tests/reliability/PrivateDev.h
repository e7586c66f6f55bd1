#pragma once

// A private /dev for the calling process: a mount namespace of its own with
// a fresh tmpfs on /dev that holds the usual character devices plus the
// nodes a test names. The device dialog lists the real /dev, so this is how
// a test puts odd node names in front of it without touching the machine's
// /dev or any other test running at the same time. Needs root (CAP_SYS_ADMIN);
// without it enter() returns false and the caller skips.
//
// Call it from the main thread before the application object exists: only
// threads started afterwards share the new namespace.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace korvane::test {

class PrivateDev
{
public:
    // names: raw file names (bytes) of the extra nodes, created as character
    // devices like /dev/null; the fake driver answers for them.
    static bool enter(const QList<QByteArray>& names, QString* why = nullptr)
    {
        auto failed = [why](const char* what) {
            if (why)
                *why = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        };
        if (unshare(CLONE_NEWNS) != 0)
            return failed("unshare(CLONE_NEWNS)");
        // Keep every mount made from here on out of the parent namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failed("mount --make-rprivate /");
        if (mount("korvane-test-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            return failed("mount tmpfs /dev");
        const struct {
            const char* name;
            unsigned major, minor;
        } standard[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}};
        for (const auto& d : standard)
            if (mknod((QByteArray("/dev/") + d.name).constData(), S_IFCHR | 0666, makedev(d.major, d.minor)) != 0)
                return failed("mknod");
        mkdir("/dev/shm", 01777);
        for (const QByteArray& name : names)
            if (mknod(("/dev/" + name).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                return failed("mknod");
        return true;
    }

    // After enter(): a tmpfs on `dir` holding `files` (relative path ->
    // content), then made read-only, so that writing fails with EROFS even
    // for root.
    static bool readOnlyTree(const QByteArray& dir, const QList<QPair<QByteArray, QByteArray>>& files)
    {
        if (mount("korvane-test-ro", dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return false;
        for (const auto& [name, content] : files) {
            const QByteArray path = dir + '/' + name;
            const qsizetype slash = path.lastIndexOf('/');
            mkdir(path.left(slash).constData(), 0755);
            FILE* f = std::fopen(path.constData(), "wb");
            if (!f)
                return false;
            std::fwrite(content.constData(), 1, size_t(content.size()), f);
            std::fclose(f);
        }
        return mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
};

} // namespace korvane::test
