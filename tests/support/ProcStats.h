#pragma once

// What the process holds, read from /proc/self: resident memory, open
// descriptors, memory mappings and threads.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <unistd.h>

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

    // CPU time (user and system) of the thread called `name`, in seconds;
    // -1 when there is none. With two of that name, the busier counts.
    static double threadCpuSeconds(const QString& name)
    {
        double best = -1;
        for (const QString& entry : threadNames()) {
            if (entry.section(u' ', 1) != name)
                continue;
            QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(entry.section(u' ', 0, 0)));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // The name in parentheses may hold blanks; the fields after it do not.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() < 13)
                continue;
            const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
            best = std::max(best, ticks / double(sysconf(_SC_CLK_TCK)));
        }
        return best;
    }
};

} // namespace korvane::test
