/*
 * Reduces a stream of warnings to a first line and periodic counts. note() picks the line under
 * the mutex and hands it to write() after releasing it. No timer runs: a due summary waits for the
 * next call, so calls with an empty warning matter too.
 */
#include "common/LogThrottle.h"

#include <QDebug>

#include <utility>

LogThrottle::LogThrottle(QString subject_, Writer writer_)
    : subject(std::move(subject_))
    , writer(std::move(writer_))
{ }

void LogThrottle::note(const QString& warning, Clock::time_point now)
{
    QString line;
    {
        std::lock_guard lock(mutex);
        if (!warning.isEmpty() && !active) {
            active = true;
            periodStart = now;
            count = 0;
            QDebug(&line) << qUtf8Printable(subject + QLatin1Char(':')) << warning;
        } else {
            if (!warning.isEmpty())
                ++count;
            // Warnings at 0, 3 and 12 s: the last call reports 2 in 12 s and restarts the period;
            // an empty call at 23 s then finds count 0 and ends it.
            if (active && now - periodStart >= kPeriod) {
                if (count > 0) {
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - periodStart).count();
                    QDebug(&line) << qUtf8Printable(subject + QLatin1Char(':')) << count << "weitere Warnungen in"
                                  << seconds << "s";
                    periodStart = now;
                    count = 0;
                } else {
                    active = false;
                }
            }
        }
    }
    // Written outside the lock: a message handler may take its own locks.
    if (!line.isEmpty())
        write(line.trimmed()); // QDebug leaves a blank after the last item
}

uint64_t LogThrottle::pending() const
{
    std::lock_guard lock(mutex);
    return count;
}

void LogThrottle::write(const QString& line)
{
    if (writer)
        writer(line);
    else
        qWarning().noquote() << line;
}
