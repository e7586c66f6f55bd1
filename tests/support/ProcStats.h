#pragma once

// What the process holds, read from /proc/self: resident memory, open
// descriptors, memory mappings and threads.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

namespace korvane::test {

struct ProcStats {
    static long residentKb()
    {
        QFile f(QStringLiteral("/proc/self/status"));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong();
        return -1;
    }

    static QStringList descriptors()
    {
        // Each entry with its target, so that a report names what was left open.
        QStringList out;
        const QDir dir(QStringLiteral("/proc/self/fd"));
        for (const QString& fd : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            out << fd + QStringLiteral(" -> ") + QFile::symLinkTarget(dir.filePath(fd));
        return out;
    }

    static QStringList mappings()
    {
        QFile f(QStringLiteral("/proc/self/maps"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    static int threads() { return int(threadNames().size()); }

    // "tid name" of every thread of the process.
    static QStringList threadNames()
    {
        QStringList out;
        const QDir dir(QStringLiteral("/proc/self/task"));
        for (const QString& tid : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(dir.filePath(tid + QStringLiteral("/comm")));
            out << tid + u' '
                    + (comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString());
        }
        return out;
    }
};

} // namespace korvane::test
