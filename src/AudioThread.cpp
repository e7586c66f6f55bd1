#include "AudioThread.h"

#include "AlsaPcm.h"
#include "DriftCompensator.h"

#include <QDebug>

#include <cerrno>
#include <cstdint>
#include <vector>

using korvane::alsa::Pcm;

namespace {

constexpr snd_pcm_uframes_t kPeriodFrames = 1024;
constexpr unsigned kRequestRate = 48000;
constexpr unsigned kRequestChannels = 2;

QString alsaText(int err)
{
    return korvane::alsa::errorText(err);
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

    namespace alsa = korvane::alsa;
    Pcm capture;
    Pcm playback;
    unsigned rate = kRequestRate;
    unsigned channels = kRequestChannels;
    QString error;
    // Set-up failures report first and then close, capture before playback.
    const auto fail = [&](const QString& message) {
        emit errorOccurred(message);
        capture.reset();
        playback.reset();
    };

    int err = alsa::open(capture, captureDevice.toLocal8Bit().constData(), SND_PCM_STREAM_CAPTURE);
    if (err < 0) {
        // One pass over both placeholders: a '%' in the device name stays as it is.
        fail(QStringLiteral("Audio-Capture '%1' konnte nicht geöffnet werden: %2").arg(captureDevice, alsaText(err)));
        return;
    }

    if (!setHwParams(capture.get(), rate, channels, kPeriodFrames, error)) {
        fail(QStringLiteral("Audio-Capture HW-Params: ") + error);
        return;
    }
    snd_pcm_prepare(capture.get());
    qDebug() << "Audio Capture:" << rate << "Hz," << channels << "ch";
    const unsigned captureChannels = channels;
    const unsigned captureRate = rate;

    err = alsa::open(playback, "default", SND_PCM_STREAM_PLAYBACK);
    if (err < 0) {
        fail(QStringLiteral("Audio-Playback konnte nicht geöffnet werden: %1").arg(alsaText(err)));
        return;
    }

    bool ok = setHwParams(playback.get(), rate, channels, kPeriodFrames, error);
    // Frames go across with their layout, so both sides must agree on it; a
    // playback device that insists on another channel count would get
    // misaligned frames. Another rate is converted.
    if (ok && channels != captureChannels) {
        error = QStringLiteral("channels: Kanalzahl der Wiedergabe (%1) passt nicht zur Aufnahme (%2)")
                    .arg(QString::number(channels), QString::number(captureChannels));
        ok = false;
    }
    if (!ok || !alsa::setPlaybackSwParams(playback.get(), kPeriodFrames, error)) {
        fail(QStringLiteral("Audio-Playback HW-Params: ") + error);
        return;
    }
    snd_pcm_prepare(playback.get());

    std::vector<int16_t> buffer(kPeriodFrames * channels, 0);
    // Resamples where the playback device's rate or clock is not the capture device's.
    DriftCompensator drift(captureRate, rate, channels, kPeriodFrames);

    while (running) {
        const snd_pcm_sframes_t n = alsa::readCapture(capture.get(), buffer.data(), kPeriodFrames);
        if (n == -EPIPE) {
            snd_pcm_prepare(capture.get());
            drift.restart();
            continue;
        }
        if (n == -ESTRPIPE) {
            // One line for the event, not one per failed read.
            qWarning() << "Audio-Capture Fehler:" << snd_strerror(static_cast<int>(n));
            if (!alsa::recoverFromSuspend(capture.get(), running))
                QThread::msleep(10);
            drift.restart();
            continue;
        }
        if (n < 0) {
            qWarning() << "Audio-Capture Fehler:" << snd_strerror(static_cast<int>(n));
            QThread::msleep(10);
            continue;
        }
        const DriftCompensator::Block block
            = drift.process(capture.get(), playback.get(), buffer.data(), static_cast<size_t>(n));
        const auto frames = static_cast<snd_pcm_sframes_t>(block.frames);
        snd_pcm_sframes_t written = 0;
        while (written < frames && running) {
            const snd_pcm_sframes_t w = alsa::writePlayback(
                playback.get(), block.samples + written * channels, static_cast<snd_pcm_uframes_t>(frames - written));
            if (w == -EPIPE) {
                // The frames not taken are written again after the prepare:
                // dropping them would lose sound on every underrun.
                if (snd_pcm_prepare(playback.get()) < 0)
                    break;
                drift.restart();
                continue;
            }
            if (w == -ESTRPIPE) {
                qWarning() << "Audio-Playback Fehler:" << snd_strerror(static_cast<int>(w));
                drift.restart();
                if (!alsa::recoverFromSuspend(playback.get(), running))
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

    alsa::finishPlayback(playback.get());
    capture.reset();
    playback.reset();
}
