/*
 * Tracks how long a sound stream goes without moving frames, to tell a passing fault from a
 * lasting one. Faults, failures and idle rounds share one timer, which moved() clears and broken()
 * holds against kReopenMs; at most one warning is logged until frames move again.
 */
#include "audio/StreamHealth.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>

#include <alsa/asoundlib.h>

#include <algorithm>

namespace {

// Longest sleep before the running flag is looked at again.
constexpr int kSliceMs = 20;

} // namespace

StreamHealth::StreamHealth(const char* warningPrefix)
    : prefix(warningPrefix)
{ }

void StreamHealth::moved(int64_t frames)
{
    movedFrames += frames;
    repairPending = false;
    warned = false;
    failingSince.invalidate();
}

void StreamHealth::faulted(int err, bool announce)
{
    lastError = err;
    startFailing();
    // Unannounced, the error is still kept for repaired() to report.
    if (announce && !warned) {
        qWarning() << prefix << snd_strerror(err);
        warned = true;
    }
}

void StreamHealth::repaired(int result, const std::atomic<bool>& running)
{
    // A second repair with no moved() in between counts as not taken, even if its result is good.
    const bool took = result >= 0 && !repairPending;
    repairPending = true;
    if (took)
        return;
    if (!warned) {
        qWarning() << prefix << snd_strerror(result < 0 ? result : lastError);
        warned = true;
    }
    // Repeated at once, a repair that does not take would spin.
    QDeadlineTimer pause(kRepairPauseMs);
    // Short slices let a cleared running flag end the pause within about 20 ms.
    while (running && !pause.hasExpired())
        QThread::msleep(std::min<qint64>(kSliceMs, std::max<qint64>(1, pause.remainingTime())));
}

void StreamHealth::failed(int err)
{
    lastError = err;
    startFailing();
    if (!warned) {
        qWarning() << prefix << snd_strerror(err);
        warned = true;
    }
}

void StreamHealth::idle()
{
    startFailing();
}

bool StreamHealth::failing() const
{
    return failingSince.isValid();
}

bool StreamHealth::broken() const
{
    return failingSince.isValid() && failingSince.elapsed() >= kReopenMs;
}

void StreamHealth::reset()
{
    moved();
    lastError = 0;
    movedFrames = 0;
}

void StreamHealth::startFailing()
{
    // A running timer is left alone, so repeated errors count from the first.
    if (!failingSince.isValid())
        failingSince.start();
}
