#include "audio/DriftCompensator.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

double monotonicSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

DriftCompensator::DriftCompensator(unsigned captureRate, unsigned playbackRate, unsigned channels)
    : captureRate(captureRate)
    , playbackRate(playbackRate)
    , channels(channels)
    , resampler(channels, captureRate, playbackRate)
    , history(resampler.historyFrames() * channels)
    , converted(resampler.maxOutput(kPieceFrames) * channels)
{
    if (captureRate != playbackRate && resampler.isValid())
        qDebug() << "Audio Playback:" << playbackRate << "Hz, umgerechnet von" << captureRate << "Hz";
}

bool DriftCompensator::converting() const
{
    return resampler.isValid() && (captureRate != playbackRate || drift.engaged());
}

void DriftCompensator::take(snd_pcm_t* capture, snd_pcm_t* playback, const int16_t* in, size_t frames)
{
    framesRead += frames;
    DriftController::Observation seen;
    if (resampler.isValid() && measure(capture, playback, frames, seen) && drift.update(seen)) {
        qDebug() << "Audio-Takt: Aufnahme weicht um" << qRound(drift.drift() * 1e6)
                 << "ppm von der Wiedergabe ab, Ausgleich aktiv";
        if (captureRate == playbackRate)
            resampler.continueAfter(history.data());
    }
    pending = in;
    pendingFrames = frames;
    if (!converting())
        remember(in, frames);
    else
        resampler.setCorrection(drift.correction());
}

DriftCompensator::Block DriftCompensator::next()
{
    if (pendingFrames == 0)
        return {nullptr, 0};
    if (!converting()) {
        const size_t frames = std::min(pendingFrames, kPassFrames);
        const Block piece {pending, frames};
        pending += frames * channels;
        pendingFrames -= frames;
        return piece;
    }
    // A piece that yields nothing (the start after unchanged frames drops
    // what was heard already) is no end of the block.
    size_t out = 0;
    while (out == 0 && pendingFrames > 0) {
        const size_t frames = std::min(pendingFrames, kPieceFrames);
        out = resampler.process(pending, frames, converted.data());
        pending += frames * channels;
        pendingFrames -= frames;
    }
    return {converted.data(), out};
}

void DriftCompensator::restart()
{
    drift.restart();
}

void DriftCompensator::written(size_t frames)
{
    framesWritten += frames;
}

// Each side's position, timed against the system clock, and the delay:
// captured and not yet played, in seconds, the capture side's backlog and
// the block in hand on the capture clock, the playback side's queue on its
// own. The two devices are asked one after the other; the time between the
// two questions is added back, so that a thread preempted in between does
// not see the delay shrink.
bool DriftCompensator::measure(
    snd_pcm_t* capture, snd_pcm_t* playback, size_t inHand, DriftController::Observation& seen) const
{
    // Not yet started, the playback queue does not drain: no delay to hold yet.
    if (snd_pcm_state(playback) != SND_PCM_STATE_RUNNING)
        return false;
    const double before = monotonicSeconds();
    const snd_pcm_sframes_t backlog = snd_pcm_avail(capture);
    const double between = monotonicSeconds();
    snd_pcm_sframes_t queued = 0;
    if (backlog < 0 || snd_pcm_delay(playback, &queued) < 0 || queued < 0)
        return false;
    const double after = monotonicSeconds();
    seen.captureTime = (before + between) / 2;
    seen.captureSpread = between - before;
    seen.captured = double(framesRead + uint64_t(backlog)) / captureRate;
    seen.playbackTime = (between + after) / 2;
    seen.playbackSpread = after - between;
    seen.played = (double(framesWritten) - double(queued)) / playbackRate;
    seen.delay = double(uint64_t(backlog) + inHand) / captureRate + double(queued) / playbackRate
        + ((between + after) - (before + between)) / 2;
    return true;
}

void DriftCompensator::remember(const int16_t* in, size_t frames)
{
    const size_t size = history.size() / std::max(1u, channels);
    if (size == 0)
        return;
    if (frames >= size) {
        std::memcpy(history.data(), in + (frames - size) * channels, size * channels * sizeof(int16_t));
    } else {
        std::memmove(history.data(), history.data() + frames * channels, (size - frames) * channels * sizeof(int16_t));
        std::memcpy(history.data() + (size - frames) * channels, in, frames * channels * sizeof(int16_t));
    }
}
