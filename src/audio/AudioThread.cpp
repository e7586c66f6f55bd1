#include "audio/AudioThread.h"

#include "audio/AlsaPcm.h"
#include "audio/DriftCompensator.h"
#include "audio/StreamHealth.h"

#include <QDebug>
#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

using korvane::alsa::Pcm;
using korvane::alsa::Streams;

namespace {

constexpr snd_pcm_uframes_t kPeriodFrames = 1024;
constexpr unsigned kRequestRate = 48000;
constexpr unsigned kRequestChannels = 2;
// The most one read takes: a capture buffer larger than this is read in
// several.
constexpr snd_pcm_uframes_t kMaxReadFrames = 16384;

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

enum class Opened {
    Yes,
    // A device could not be opened: it may be there at a later try.
    NotYet,
    // A device refused the configuration: it will again.
    Refused,
};

// Opens and configures capture, then playback, as the set-up does. Unless
// both are ready, `message` is set to the set-up failure's text; what was
// opened stays open, so that the caller reports before it closes. The capture
// device's values go to the debug log where `logCapture` is set, which is
// then cleared.
Opened openStreams(Streams& s, const QString& captureDevice, bool& logCapture, QString& message)
{
    namespace alsa = korvane::alsa;
    unsigned rate = kRequestRate;
    unsigned channels = kRequestChannels;
    QString error;

    int err = alsa::open(s.capture, captureDevice.toLocal8Bit().constData(), SND_PCM_STREAM_CAPTURE);
    if (err < 0) {
        // One pass over both placeholders: a '%' in the device name stays as it is.
        message = QStringLiteral("Audio-Capture '%1' konnte nicht geöffnet werden: %2").arg(captureDevice, alsaText(err));
        return Opened::NotYet;
    }
    if (!setHwParams(s.capture.get(), rate, channels, kPeriodFrames, error)) {
        message = QStringLiteral("Audio-Capture HW-Params: ") + error;
        return Opened::Refused;
    }
    snd_pcm_prepare(s.capture.get());
    if (logCapture)
        qDebug() << "Audio Capture:" << rate << "Hz," << channels << "ch";
    logCapture = false;
    const unsigned captureChannels = channels;
    s.captureRate = rate;
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    if (snd_pcm_get_params(s.capture.get(), &bufferFrames, &periodFrames) < 0)
        bufferFrames = 4 * kPeriodFrames;
    s.captureBufferFrames = std::clamp<snd_pcm_uframes_t>(bufferFrames, kPeriodFrames, kMaxReadFrames);

    err = alsa::open(s.playback, "default", SND_PCM_STREAM_PLAYBACK);
    if (err < 0) {
        message = QStringLiteral("Audio-Playback konnte nicht geöffnet werden: %1").arg(alsaText(err));
        return Opened::NotYet;
    }
    bool ok = setHwParams(s.playback.get(), rate, channels, kPeriodFrames, error);
    // Frames go across with their layout, so both sides must agree on it; a
    // playback device that insists on another channel count would get
    // misaligned frames. Another rate is converted.
    if (ok && channels != captureChannels) {
        error = QStringLiteral("channels: Kanalzahl der Wiedergabe (%1) passt nicht zur Aufnahme (%2)")
                    .arg(QString::number(channels), QString::number(captureChannels));
        ok = false;
    }
    if (!ok || !alsa::setPlaybackSwParams(s.playback.get(), kPeriodFrames, error)) {
        message = QStringLiteral("Audio-Playback HW-Params: ") + error;
        return Opened::Refused;
    }
    snd_pcm_prepare(s.playback.get());
    if (snd_pcm_get_params(s.playback.get(), &bufferFrames, &periodFrames) < 0)
        bufferFrames = 4 * kPeriodFrames;
    s.playbackBufferFrames = bufferFrames;
    s.channels = channels;
    s.playbackRate = rate;
    return Opened::Yes;
}

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

qint64 AudioThread::silentForMs() const
{
    const qint64 last = lastBeat;
    return last == 0 ? 0 : std::max<qint64>(0, monotonicMs() - last);
}

void AudioThread::beat()
{
    lastBeat = monotonicMs();
}

void AudioThread::setSoundAvailable(bool available)
{
    if (int(available) == soundShown)
        return;
    soundShown = int(available);
    emit soundAvailable(available);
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
    beat();

    Streams streams;
    if (!openUntilReady(streams, true)) {
        streams.close();
        lastBeat = 0;
        return;
    }

    std::vector<int16_t> buffer(streams.captureBufferFrames * streams.channels, 0);
    StreamHealth captureHealth("Audio-Capture Fehler:");
    StreamHealth playbackHealth("Audio-Playback Fehler:");
    // Resamples where the playback device's rate or clock is not the capture
    // device's.
    std::optional<DriftCompensator> drift;
    drift.emplace(streams.captureRate, streams.playbackRate, streams.channels);

    while (running) {
        beat();
        if (captureHealth.broken() || playbackHealth.broken()) {
            if (!reopen(streams))
                break;
            // Both streams are new: whatever was known about the old ones
            // starts afresh from here, their rates and clocks included.
            buffer.assign(streams.captureBufferFrames * streams.channels, 0);
            captureHealth.reset();
            playbackHealth.reset();
            drift.emplace(streams.captureRate, streams.playbackRate, streams.channels);
            continue;
        }
        const snd_pcm_sframes_t n = readBlock(streams.capture.get(), buffer, streams.channels, captureHealth, *drift);
        if (n <= 0)
            continue;
        drift->take(streams.capture.get(), streams.playback.get(), buffer.data(), static_cast<size_t>(n));
        // A write that gives up drops the rest of its piece; a stream that
        // broke, or a stop, the rest of the block.
        for (DriftCompensator::Block piece = drift->next(); piece.frames > 0; piece = drift->next()) {
            if (!writeBlock(streams.playback.get(), piece.samples, static_cast<snd_pcm_sframes_t>(piece.frames),
                    streams.channels, streams.playbackBufferFrames, playbackHealth, *drift)
                && (playbackHealth.broken() || !running))
                break;
        }
    }

    // A stream in trouble gets what it holds dropped: a drain there may
    // never end.
    if (streams.playback && !playbackHealth.failing())
        korvane::alsa::finishPlayback(streams.playback.get());
    else if (streams.playback)
        snd_pcm_drop(streams.playback.get());
    streams.close();
    lastBeat = 0;
}

snd_pcm_sframes_t AudioThread::readBlock(
    snd_pcm_t* pcm, std::vector<int16_t>& buffer, unsigned channels, StreamHealth& health, DriftCompensator& drift)
{
    // A sound server's client (an I/O plug-in) hands out the server's
    // fragments and is read to its end (see readCapture); a ring buffer (a
    // card, dsnoop, plug) a period at a time: reading it further only makes
    // the next wake-up come a period later.
    const snd_pcm_uframes_t most
        = snd_pcm_type(pcm) == SND_PCM_TYPE_IOPLUG ? buffer.size() / std::max(1u, channels) : kPeriodFrames;
    const snd_pcm_sframes_t n = korvane::alsa::readCapture(pcm, buffer.data(), most, kPeriodFrames);
    if (n > 0) {
        health.moved();
        return n;
    }
    if (n == -EPIPE) {
        health.faulted(int(n), false);
        health.repaired(snd_pcm_prepare(pcm), running);
        drift.restart();
    } else if (n == -ESTRPIPE) {
        // One line for the event, not one per failed read.
        health.faulted(int(n), true);
        const bool resumed = korvane::alsa::recoverFromSuspend(pcm, running);
        health.repaired(resumed ? 0 : -ESTRPIPE, running);
        drift.restart();
    } else if (n < 0) {
        // A device that went away fails every read: said once, and opened
        // again once it has failed for StreamHealth::kReopenMs.
        health.failed(int(n));
        QThread::msleep(10);
    }
    return 0;
}

bool AudioThread::writeBlock(snd_pcm_t* pcm, const int16_t* samples, snd_pcm_sframes_t frames, unsigned channels,
    snd_pcm_uframes_t bufferFrames, StreamHealth& health, DriftCompensator& drift)
{
    snd_pcm_sframes_t written = 0;
    while (written < frames && running && !health.broken()) {
        beat();
        const snd_pcm_sframes_t w = korvane::alsa::writePlayback(
            pcm, samples + written * channels, static_cast<snd_pcm_uframes_t>(frames - written));
        if (w == -EPIPE) {
            // The frames not taken are written again after the prepare:
            // dropping them would lose sound on every underrun.
            health.faulted(int(w), false);
            const int prepared = snd_pcm_prepare(pcm);
            health.repaired(prepared, running);
            if (prepared < 0)
                return false;
            drift.restart();
            continue;
        }
        if (w == -ESTRPIPE) {
            health.faulted(int(w), true);
            drift.restart();
            const bool resumed = korvane::alsa::recoverFromSuspend(pcm, running);
            health.repaired(resumed ? 0 : -ESTRPIPE, running);
            if (!resumed)
                return false;
            continue;
        }
        if (w < 0) {
            health.failed(int(w));
            return false;
        }
        if (w > 0) {
            health.moved(w);
            drift.written(size_t(w));
        } else if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING && health.framesMoved() > int64_t(bufferFrames)) {
            // No room within kDeviceWaitMs, from a device that has played
            // (it took more than its buffer holds). One that has yet to play
            // is starting: a sound server's stream can take seconds to.
            health.idle();
        }
        written += w;
    }
    return written == frames;
}

bool AudioThread::openUntilReady(Streams& streams, bool first)
{
    // The capture device's values once per run.
    bool logCapture = first;
    bool reported = false;
    for (;;) {
        QString error;
        const Opened opened = openStreams(streams, captureDevice, logCapture, error);
        if (opened == Opened::Yes) {
            // A reopen is announced once its first attempt has told how it went.
            if (!first && !reported)
                qWarning() << "Audio-Geräte werden neu geöffnet";
            if (!first || reported)
                qWarning() << "Audio-Geräte wieder geöffnet";
            setSoundAvailable(true);
            return true;
        }
        // Set-up failures report first and then close, capture before
        // playback. A configuration refused on the first opening is refused
        // for good.
        if (first && (!reported || opened == Opened::Refused))
            emit errorOccurred(error);
        if (first && opened == Opened::Refused) {
            streams.close();
            return false;
        }
        streams.close();
        // The reason once, in the line that says so; the attempts go on
        // quietly. A device that vanished says two lines in all: the
        // failure, then this.
        if (!first && !reported)
            qWarning() << "Audio-Geräte werden neu geöffnet, noch nicht bereit:" << error;
        reported = true;
        setSoundAvailable(false);
        if (!pause(StreamHealth::kReopenMs))
            return false;
    }
}

bool AudioThread::reopen(Streams& streams)
{
    setSoundAvailable(false);
    if (streams.playback)
        snd_pcm_drop(streams.playback.get());
    streams.close();
    return openUntilReady(streams, false);
}

bool AudioThread::pause(int ms)
{
    QDeadlineTimer deadline(ms);
    while (running && !deadline.hasExpired()) {
        beat();
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 1, 20)));
    }
    return running;
}
