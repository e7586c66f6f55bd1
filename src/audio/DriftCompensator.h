#pragma once

#include "audio/DriftController.h"
#include "audio/Resampler.h"

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Sits between the read and the write of the sound pass-through. Once per
// block it times both devices' positions against the system clock and
// measures the pass-through's own delay (frames captured and not yet played:
// what the capture device holds, the block in hand and what the playback
// device has queued), lets a DriftController find and steer the ratio of the
// two devices' clocks, and
// resamples the block where the rates or the clocks differ. While both run
// from one clock at one rate the block passes unchanged.
//
// A resampled block goes out in pieces: converting a whole block can take a
// good part of a block's time on a slow machine, and the playback queue runs
// lower by all of that when nothing reaches it before the end.
class DriftCompensator
{
public:
    struct Block {
        const int16_t* samples;
        size_t frames;
    };

    // Input frames per resampled piece.
    static constexpr size_t kPieceFrames = 256;
    // Frames per piece passed on unchanged: a write that fails loses no more
    // than the rest of its piece, however much one read brought.
    static constexpr size_t kPassFrames = 1024;

    DriftCompensator(unsigned captureRate, unsigned playbackRate, unsigned channels);

    // The block of `frames` frames just read into `in`, which stays valid
    // until next() has handed out the last piece of it.
    void take(snd_pcm_t* capture, snd_pcm_t* playback, const int16_t* in, size_t frames);
    // What to write next in its place; no frames once the block is out. The
    // block comes unchanged up to kPassFrames frames at a time, resampled up
    // to kPieceFrames input frames at a time.
    Block next();

    // A stream was re-prepared, resumed or reopened: the delay it had is gone.
    void restart();
    // The playback device took `frames` of what next() handed out.
    void written(size_t frames);

private:
    bool converting() const;
    bool measure(snd_pcm_t* capture, snd_pcm_t* playback, size_t inHand, DriftController::Observation& seen) const;
    void remember(const int16_t* in, size_t frames);

    const unsigned captureRate;
    const unsigned playbackRate;
    const unsigned channels;
    DriftController drift;
    Resampler resampler;
    // Frames read so far, on the capture clock.
    uint64_t framesRead = 0;
    // Frames the playback device took so far, on the playback clock.
    uint64_t framesWritten = 0;
    // The last frames passed on unchanged, oldest first, for a seamless
    // change to resampling.
    std::vector<int16_t> history;
    std::vector<int16_t> converted;
    // What of the block taken is still to go out.
    const int16_t* pending = nullptr;
    size_t pendingFrames = 0;
};
