#include "audio/AlsaPcm.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace korvane::alsa {
namespace {

// Pause between two attempts to resume a suspended device.
constexpr int kResumeRetryMs = 10;

// The code for a stream whose descriptors report an error.
int stateError(snd_pcm_t* pcm)
{
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_XRUN:
        return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
        return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
        return -ENODEV;
    default:
        return -EIO;
    }
}

bool swParamsFailed(QString& error, int err)
{
    error = QStringLiteral("sw_params: %1").arg(errorText(err));
    return false;
}

} // namespace

int open(Pcm& pcm, const char* name, snd_pcm_stream_t stream)
{
    snd_pcm_t* handle = nullptr;
    const int err = snd_pcm_open(&handle, name, stream, 0);
    pcm.reset(err < 0 ? nullptr : handle);
    return err;
}

QString errorText(int err)
{
    return QString::fromUtf8(snd_strerror(err));
}

// Waits until the stream is ready for a transfer, for at most timeoutMs:
// 1 when ready, 0 when the time ran out, a negative code on error.
// snd_pcm_wait() starts its time-out afresh on every wake-up that brings no
// readiness, so a device whose descriptor keeps waking without data would
// hold it for ever.
int waitReady(snd_pcm_t* pcm, int timeoutMs, snd_pcm_uframes_t enough)
{
    constexpr int kMaxDescriptors = 8;
    pollfd fds[kMaxDescriptors];
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0 || count > kMaxDescriptors)
        return snd_pcm_wait(pcm, timeoutMs);
    const int filled = snd_pcm_poll_descriptors(pcm, fds, unsigned(count));
    if (filled < 0)
        return filled;
    QDeadlineTimer deadline(timeoutMs);
    snd_pcm_sframes_t before = enough > 0 ? snd_pcm_avail(pcm) : 0;
    for (;;) {
        const int left = int(deadline.remainingTime());
        if (left <= 0)
            return 0;
        const int ready = poll(fds, nfds_t(filled), left);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (ready == 0)
            return 0;
        unsigned short revents = 0;
        const int err = snd_pcm_poll_descriptors_revents(pcm, fds, unsigned(filled), &revents);
        if (err < 0)
            return err;
        if (revents & (POLLERR | POLLNVAL))
            return stateError(pcm);
        if (revents & (POLLIN | POLLOUT))
            return 1;
        // Readiness is judged against a whole period. A plug-in that wakes
        // its readers at another device's period ends, as dsnoop does at its
        // slave's, may bring a little less than that at a wake-up, and a
        // reader that waited for the next one would come a period late. A
        // device that wakes often and brings a little each time is waited
        // for as before.
        if (enough > 0) {
            const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
            if (avail >= 0 && before >= 0 && avail - before >= snd_pcm_sframes_t(enough))
                return 1;
            before = avail;
        }
    }
}

// One read of up to `frames` frames: only what the device holds, after a wait
// for data of at most kDeviceWaitMs; 0 when none came. A read of more than is
// there would block until it all came, and a device with shorter periods that
// stalls mid-block would then keep stop() from ever taking effect. Negative
// codes as snd_pcm_readi gives them.
snd_pcm_sframes_t readCapture(snd_pcm_t* pcm, int16_t* buffer, snd_pcm_uframes_t frames)
{
    // A prepared capture stream only starts with a read; waiting on it before
    // that would never see data. A suspended one would never wake a wait.
    const snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_SUSPENDED)
        return -ESTRPIPE;
    if (state == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(pcm);
        if (err < 0)
            return err;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < frames) {
        // Less than the device's wake-up level may be all that comes: after
        // the wait it is read all the same, and half a block or more that
        // one wake-up brings is read at once.
        const int ready = waitReady(pcm, kDeviceWaitMs, frames / 2);
        if (ready < 0)
            return ready;
        avail = snd_pcm_avail(pcm);
    }
    if (avail <= 0)
        return avail;
    return snd_pcm_readi(pcm, buffer, std::min(frames, static_cast<snd_pcm_uframes_t>(avail)));
}

// One write of up to `frames` frames: as many as there is room for, after a
// wait for room of at most kDeviceWaitMs; 0 when none came.
snd_pcm_sframes_t writePlayback(snd_pcm_t* pcm, const int16_t* buffer, snd_pcm_uframes_t frames)
{
    if (snd_pcm_state(pcm) == SND_PCM_STATE_SUSPENDED)
        return -ESTRPIPE;
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail == 0) {
        const int ready = waitReady(pcm, kDeviceWaitMs);
        if (ready <= 0)
            return ready;
        avail = snd_pcm_avail(pcm);
    }
    if (avail <= 0)
        return avail;
    return snd_pcm_writei(pcm, buffer, std::min(frames, static_cast<snd_pcm_uframes_t>(avail)));
}

// Playback starts only once two blocks are queued: started with one, it runs
// dry whenever the next block comes a little late, and every underrun puts it
// back into the same state. A buffer smaller than that starts when full.
bool setPlaybackSwParams(snd_pcm_t* pcm, snd_pcm_uframes_t block, QString& error)
{
    snd_pcm_uframes_t bufferSize = 0;
    snd_pcm_uframes_t periodSize = 0;
    int err = snd_pcm_get_params(pcm, &bufferSize, &periodSize);
    if (err < 0)
        return swParamsFailed(error, err);
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    err = snd_pcm_sw_params_current(pcm, params);
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm, params, std::min(2 * block, bufferSize));
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, params);
    if (err < 0)
        return swParamsFailed(error, err);
    return true;
}

// After a suspend: resume where the device left off, retrying while it is
// still waking up, or start afresh where it cannot resume. False when the
// device stays unusable, or when a stop came while waiting.
bool recoverFromSuspend(snd_pcm_t* pcm, const std::atomic<bool>& running)
{
    int err;
    while ((err = snd_pcm_resume(pcm)) == -EAGAIN) {
        if (!running)
            return false;
        QThread::msleep(kResumeRetryMs);
    }
    if (err < 0)
        err = snd_pcm_prepare(pcm);
    return err >= 0;
}

// Lets what is queued for playback play out while the device keeps playing it,
// then drains the rest; a device that made no progress for kDeviceWaitMs, or
// is still not done after a buffer's time and that pause again, gets it
// dropped instead: a drain on a device that stopped consuming never ends.
void finishPlayback(snd_pcm_t* pcm)
{
    snd_pcm_uframes_t bufferSize = 0;
    snd_pcm_uframes_t periodSize = 0;
    unsigned rate = 0;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_get_params(pcm, &bufferSize, &periodSize) < 0 || snd_pcm_hw_params_current(pcm, hw) < 0
        || snd_pcm_hw_params_get_rate(hw, &rate, nullptr) < 0 || rate == 0) {
        snd_pcm_drop(pcm);
        return;
    }
    // Queued frames below the start threshold have not started the device yet.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < bufferSize)
            snd_pcm_start(pcm);
    }
    QElapsedTimer total;
    QElapsedTimer sinceProgress;
    total.start();
    sinceProgress.start();
    const qint64 limitMs = qint64(bufferSize) * 1000 / rate + kDeviceWaitMs;
    snd_pcm_uframes_t lastQueued = bufferSize + 1;
    for (;;) {
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING)
            break;
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        if (avail < 0)
            break; // underrun: nothing left to play
        const snd_pcm_uframes_t queued = static_cast<snd_pcm_uframes_t>(avail) < bufferSize
            ? bufferSize - static_cast<snd_pcm_uframes_t>(avail)
            : 0;
        if (queued <= periodSize)
            break; // the last period: the drain below plays it out
        if (queued < lastQueued) {
            lastQueued = queued;
            sinceProgress.restart();
        }
        if (sinceProgress.elapsed() > kDeviceWaitMs || total.elapsed() > limitMs) {
            snd_pcm_drop(pcm);
            return;
        }
        QThread::msleep(5);
    }
    // Run dry meanwhile: everything queued has been played.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_XRUN) {
        snd_pcm_drop(pcm);
        return;
    }
    // The drain itself is bounded as well: started without blocking, given a
    // period's time and the pause, and cut short if the device stops in it.
    if (snd_pcm_nonblock(pcm, 1) < 0) {
        snd_pcm_drain(pcm);
        return;
    }
    const int drained = snd_pcm_drain(pcm);
    if (drained == -EAGAIN) {
        QDeadlineTimer deadline(qint64(periodSize) * 1000 / rate + kDeviceWaitMs);
        while (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING && !deadline.hasExpired()) {
            snd_pcm_avail(pcm); // brings the state up to date
            QThread::msleep(5);
        }
        if (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING)
            snd_pcm_drop(pcm);
    }
    snd_pcm_nonblock(pcm, 0);
}

} // namespace korvane::alsa
