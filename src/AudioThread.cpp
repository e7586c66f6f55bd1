#include "AudioThread.h"

#include <QDebug>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// One read of up to `frames` frames. Waits for data at most kDeviceWaitMs and
// returns 0 when none came, so that the caller looks at its running flag
// again; negative codes as snd_pcm_readi gives them.
snd_pcm_sframes_t readCapture(snd_pcm_t* pcm, int16_t* buffer, snd_pcm_uframes_t frames)
{
    // A prepared capture stream only starts with a read; waiting on it before
    // that would never see data.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(pcm);
        if (err < 0)
            return err;
    }
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail < 0)
        return avail;
    if (static_cast<snd_pcm_uframes_t>(avail) < frames) {
        const int ready = snd_pcm_wait(pcm, kDeviceWaitMs);
        if (ready <= 0)
            return ready;
    }
    return snd_pcm_readi(pcm, buffer, frames);
}

// One write of up to `frames` frames: as many as there is room for, after a
// wait for room of at most kDeviceWaitMs; 0 when none came. `stalled` tells
// whether that wait ran out.
snd_pcm_sframes_t writePlayback(snd_pcm_t* pcm, const int16_t* buffer, snd_pcm_uframes_t frames, bool& stalled)
{
    stalled = false;
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail == 0) {
        const int ready = snd_pcm_wait(pcm, kDeviceWaitMs);
        if (ready <= 0) {
            stalled = ready == 0;
            return ready;
        }
        avail = snd_pcm_avail(pcm);
    }
    if (avail < 0)
        return avail;
    return snd_pcm_writei(pcm, buffer, std::min(frames, static_cast<snd_pcm_uframes_t>(avail)));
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
    snd_pcm_prepare(playback);

    std::vector<int16_t> buffer(kPeriodFrames * channels, 0);
    bool playbackStalled = false;

    while (running) {
        const snd_pcm_sframes_t n = readCapture(capture, buffer.data(), kPeriodFrames);
        if (n == -EPIPE) {
            snd_pcm_prepare(capture);
            continue;
        }
        if (n < 0) {
            qWarning() << "Audio-Capture Fehler:" << snd_strerror(static_cast<int>(n));
            QThread::msleep(10);
            continue;
        }
        snd_pcm_sframes_t written = 0;
        while (written < n && running) {
            const snd_pcm_sframes_t w = writePlayback(playback, buffer.data() + written * channels,
                static_cast<snd_pcm_uframes_t>(n - written), playbackStalled);
            if (w == -EPIPE) {
                snd_pcm_prepare(playback);
                break;
            }
            if (w < 0) {
                qWarning() << "Audio-Playback Fehler:" << snd_strerror(static_cast<int>(w));
                break;
            }
            written += w;
        }
    }

    // A device that has stopped taking frames would never finish a drain;
    // what it holds is dropped instead.
    if (playbackStalled)
        snd_pcm_drop(playback);
    else
        snd_pcm_drain(playback);
    snd_pcm_close(capture);
    snd_pcm_close(playback);
}
