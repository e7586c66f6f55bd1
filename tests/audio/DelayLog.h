#pragma once

// The sound pass-through's delay as the test device's event log (verbose)
// shows it: at every playback transfer, the frames the capture clock has
// produced and the thread not yet read (on the capture clock, from its
// start time and rate), what the thread has read and not yet handed on (the
// last read, less what went out since: a block may go out in pieces) and
// what the playback device has queued (on the playback clock). Independent
// of what the thread itself measures.

#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace korvane::test {

struct DelayPoint {
    double t; // seconds since the playback device first started
    double ms;
};

inline long long logField(const QString& line, const char* name)
{
    const QString key = QLatin1Char(' ') + QLatin1String(name) + QLatin1Char('=');
    const qsizetype at = line.indexOf(key);
    return at < 0 ? -1 : line.mid(at + key.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
}

// Lines of a capture device tagged "cap" and a playback device tagged "pb";
// the capture clock runs capturePpm off its nominal rate.
inline std::vector<DelayPoint> passThroughDelays(
    const QStringList& lines, double captureRate, double capturePpm, double playbackRate)
{
    std::vector<DelayPoint> out;
    long long capStart = -1, pbFirstStart = -1, capRead = 0;
    // The last read (its transfers, where it wrapped round the buffer) and
    // the playback frames handed on since it.
    long long block = 0, given = 0;
    bool handedSince = true;
    for (const QString& line : lines) {
        const QString what = line.section(QLatin1Char(' '), 1, 1);
        const bool cap = line.startsWith(QLatin1String("cap "));
        if (what == QLatin1String("start") && cap)
            capStart = logField(line, "t");
        else if (what == QLatin1String("start") && pbFirstStart < 0)
            pbFirstStart = logField(line, "t");
        else if (what == QLatin1String("xfer") && cap) {
            if (handedSince)
                block = given = 0;
            handedSince = false;
            block += logField(line, "n");
            capRead = logField(line, "total") + logField(line, "n");
        } else if (what == QLatin1String("xfer")) {
            const long long t = logField(line, "t");
            const long long n = logField(line, "n");
            const double inHand
                = std::max(double(n) / playbackRate, double(block) / captureRate - double(given) / playbackRate);
            given += n;
            handedSince = true;
            if (capStart < 0 || pbFirstStart < 0)
                continue;
            const double produced = double(t - capStart) * 1e-9 * captureRate * (1 + capturePpm * 1e-6);
            const double ms = ((produced - double(capRead)) / captureRate + inHand
                                  + double(logField(line, "queued")) / playbackRate)
                * 1e3;
            out.push_back({double(t - pbFirstStart) * 1e-9, ms});
        }
    }
    return out;
}

} // namespace korvane::test
