#pragma once

#include <QString>

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <memory>

// The ALSA side of the sound pass-through: the owner of a PCM handle and the
// transfers that never block for longer than kDeviceWaitMs, so that a stop
// request is seen however a device or plug-in behaves.
namespace korvane::alsa {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const noexcept { snd_pcm_close(pcm); }
};
// An open PCM; closed when the owner goes or is reset.
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// The two sides of a pass-through, and the channel count both agreed on.
struct Streams {
    Pcm capture;
    Pcm playback;
    unsigned channels = 0;
    unsigned captureRate = 0;
    unsigned playbackRate = 0;

    // Capture first, then playback.
    void close()
    {
        capture.reset();
        playback.reset();
    }
};

// Longest wait for capture data or playback room before the caller looks at
// its running flag again: a device that stops delivering or consuming must
// not keep a stop from taking effect.
constexpr int kDeviceWaitMs = 100;

// Opens `name` in blocking mode; 0 or ALSA's negative code.
int open(Pcm& pcm, const char* name, snd_pcm_stream_t stream);

// ALSA's text for a negative code.
QString errorText(int err);

// Waits until the stream is ready for a transfer, for at most timeoutMs:
// 1 when ready, 0 when the time ran out, a negative code on error. Where
// `enough` is set, a wake-up that brought at least that many frames (or that
// much room) since the one before counts as ready too, below the stream's
// own wake-up level.
int waitReady(snd_pcm_t* pcm, int timeoutMs, snd_pcm_uframes_t enough = 0);

// One read of up to `frames` frames: only what the device holds, after a wait
// for data of at most kDeviceWaitMs; 0 when none came. Negative codes as
// snd_pcm_readi gives them.
snd_pcm_sframes_t readCapture(snd_pcm_t* pcm, int16_t* buffer, snd_pcm_uframes_t frames);

// One write of up to `frames` frames: as many as there is room for, after a
// wait for room of at most kDeviceWaitMs; 0 when none came.
snd_pcm_sframes_t writePlayback(snd_pcm_t* pcm, const int16_t* buffer, snd_pcm_uframes_t frames);

// Playback starts only once two blocks of `block` frames are queued (or the
// whole buffer, where that is smaller). False with `error` set ("sw_params:
// ...") when the device refuses.
bool setPlaybackSwParams(snd_pcm_t* pcm, snd_pcm_uframes_t block, QString& error);

// After a suspend: resume where the device left off, retrying while it is
// still waking up, or start afresh where it cannot resume. False when the
// device stays unusable, or when `running` was lowered while waiting.
bool recoverFromSuspend(snd_pcm_t* pcm, const std::atomic<bool>& running);

// Lets what is queued for playback play out while the device keeps playing
// it; drops it where the device stopped making progress. Bounded in time.
void finishPlayback(snd_pcm_t* pcm);

} // namespace korvane::alsa
