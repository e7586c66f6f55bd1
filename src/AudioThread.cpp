#include "AudioThread.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <vector>

namespace {

constexpr snd_pcm_uframes_t kPeriodFrames = 1024;
constexpr unsigned kRequestRate = 48000;
constexpr unsigned kRequestChannels = 2;

// Longest wait for capture data or playback room before the running flag is
// looked at again: a device that stops delivering or consuming must not keep
// stop() from taking effect, since the owner waits for the thread without a
// time limit.
constexpr int kDeviceWaitMs = 100;

QString alsaText(int err)
{
    return QString::fromUtf8(snd_strerror(err));
}

bool failStep(QString& error, const char* step, int err)
{
    error = QStringLiteral("%1: %2").arg(QLatin1String(step), alsaText(err));
    return false;
}

// Interleaved S16_LE at the nearest channel count and rate, buffer about four
// periods. rate and channels come back as the device settled on them; error is
// written only on failure.
bool setHwParams(snd_pcm_t* pcm, unsigned& rate, unsigned& channels, snd_pcm_uframes_t period, QString& error)
{
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_hw_params_any(pcm, params);

    int err = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0)
        return failStep(error, "access", err);
    err = snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE);
    if (err < 0)
        return failStep(error, "format", err);
    err = snd_pcm_hw_params_set_channels_near(pcm, params, &channels);
    if (err < 0)
        return failStep(error, "channels", err);
    err = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr);
    if (err < 0)
        return failStep(error, "rate", err);

    // Buffer before period: the buffer of four periods is what sets the
    // latency, the period is then fitted into it.
    snd_pcm_uframes_t periodSize = period;
    snd_pcm_uframes_t bufferSize = 4 * period;
    snd_pcm_hw_params_set_buffer_size_near(pcm, params, &bufferSize);
    snd_pcm_hw_params_set_period_size_near(pcm, params, &periodSize, nullptr);

    err = snd_pcm_hw_params(pcm, params);
    if (err < 0)
        return failStep(error, "hw_params", err);
    return true;
}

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

// Waits until the stream is ready for a transfer, for at most timeoutMs:
// 1 when ready, 0 when the time ran out, a negative code on error.
// snd_pcm_wait() starts its time-out afresh on every wake-up that brings no
// readiness, so a device whose descriptor keeps waking without data would
// hold it for ever.
int waitReady(snd_pcm_t* pcm, int timeoutMs)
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
        // the wait it is read all the same.
        const int ready = waitReady(pcm, kDeviceWaitMs);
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
        return failStep(error, "sw_params", err);
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    err = snd_pcm_sw_params_current(pcm, params);
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm, params, std::min(2 * block, bufferSize));
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, params);
    if (err < 0)
        return failStep(error, "sw_params", err);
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

} // namespace

AudioThread::AudioThread(const QString& dev, QObject* parent)
    : QThread(parent)
    , captureDevice(dev)
{ }

AudioThread::~AudioThread()
{
    stop();
    wait();
}

void AudioThread::stop()
{
    // The request outlives a run() that has not yet raised the flag.
    stopRequested = true;
    running = false;
}

void AudioThread::run()
{
    // Raise first, then look for a stop that came in before: whichever order
    // the two threads' stores fall in, a request is never lost.
    running = true;
    if (stopRequested) {
        running = false;
        return;
    }

    snd_pcm_t* capture = nullptr;
    snd_pcm_t* playback = nullptr;
    unsigned rate = kRequestRate;
    unsigned channels = kRequestChannels;
    QString error;

    int err = snd_pcm_open(&capture, captureDevice.toLocal8Bit().constData(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        // One pass over both placeholders: a '%' in the device name stays as it is.
        emit errorOccurred(
            QStringLiteral("Audio-Capture '%1' konnte nicht geöffnet werden: %2").arg(captureDevice, alsaText(err)));
        return;
    }

    if (!setHwParams(capture, rate, channels, kPeriodFrames, error)) {
        emit errorOccurred(QStringLiteral("Audio-Capture HW-Params: ") + error);
        snd_pcm_close(capture);
        return;
    }
    snd_pcm_prepare(capture);
    qDebug() << "Audio Capture:" << rate << "Hz," << channels << "ch";
    const unsigned captureChannels = channels;

    err = snd_pcm_open(&playback, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        emit errorOccurred(QStringLiteral("Audio-Playback konnte nicht geöffnet werden: %1").arg(alsaText(err)));
        snd_pcm_close(capture);
        return;
    }

    bool ok = setHwParams(playback, rate, channels, kPeriodFrames, error);
    // Frames go across untouched, so both sides must agree on their layout;
    // a playback device that insists on another channel count would get
    // misaligned frames.
    if (ok && channels != captureChannels) {
        error = QStringLiteral("channels: Kanalzahl der Wiedergabe (%1) passt nicht zur Aufnahme (%2)")
                    .arg(QString::number(channels), QString::number(captureChannels));
        ok = false;
    }
    if (!ok) {
        emit errorOccurred(QStringLiteral("Audio-Playback HW-Params: ") + error);
        snd_pcm_close(capture);
        snd_pcm_close(playback);
        return;
    }
    if (!setPlaybackSwParams(playback, kPeriodFrames, error)) {
        emit errorOccurred(QStringLiteral("Audio-Playback HW-Params: ") + error);
        snd_pcm_close(capture);
        snd_pcm_close(playback);
        return;
    }
    snd_pcm_prepare(playback);

    std::vector<int16_t> buffer(kPeriodFrames * channels, 0);

    while (running) {
        const snd_pcm_sframes_t n = readCapture(capture, buffer.data(), kPeriodFrames);
        if (n == -EPIPE) {
            snd_pcm_prepare(capture);
            continue;
        }
        if (n == -ESTRPIPE) {
            // One line for the event, not one per failed read.
            qWarning() << "Audio-Capture Fehler:" << snd_strerror(static_cast<int>(n));
            if (!recoverFromSuspend(capture, running))
                QThread::msleep(10);
            continue;
        }
        if (n < 0) {
            qWarning() << "Audio-Capture Fehler:" << snd_strerror(static_cast<int>(n));
            QThread::msleep(10);
            continue;
        }
        snd_pcm_sframes_t written = 0;
        while (written < n && running) {
            const snd_pcm_sframes_t w = writePlayback(
                playback, buffer.data() + written * channels, static_cast<snd_pcm_uframes_t>(n - written));
            if (w == -EPIPE) {
                // The frames not taken are written again after the prepare:
                // dropping them would lose sound on every underrun.
                if (snd_pcm_prepare(playback) < 0)
                    break;
                continue;
            }
            if (w == -ESTRPIPE) {
                qWarning() << "Audio-Playback Fehler:" << snd_strerror(static_cast<int>(w));
                if (!recoverFromSuspend(playback, running))
                    break;
                continue;
            }
            if (w < 0) {
                qWarning() << "Audio-Playback Fehler:" << snd_strerror(static_cast<int>(w));
                break;
            }
            written += w;
        }
    }

    finishPlayback(playback);
    snd_pcm_close(capture);
    snd_pcm_close(playback);
}
