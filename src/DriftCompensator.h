#pragma once

#include "DriftController.h"
#include "Resampler.h"

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Sits between the read and the write of the sound pass-through. Once per
// block it measures the pass-through's own delay (frames captured and not yet
// played: what the capture device holds, the block in hand and what the
// playback device has queued) on the capture device's clock, lets a
// DriftController find and steer the ratio of the two devices' clocks, and
// resamples the block where the rates or the clocks differ. While both run
// from one clock at one rate the block passes unchanged.
class DriftCompensator
{
public:
    struct Block {
        const int16_t* samples;
        size_t frames;
    };

    // maxFrames: the most one read delivers.
    DriftCompensator(unsigned captureRate, unsigned playbackRate, unsigned channels, size_t maxFrames);

    // The block of `frames` frames just read into `in`: what to write instead.
    Block process(snd_pcm_t* capture, snd_pcm_t* playback, const int16_t* in, size_t frames);

    // A stream was re-prepared, resumed or reopened: the delay it had is gone.
    void restart();

private:
    bool converting() const;
    bool measure(snd_pcm_t* capture, snd_pcm_t* playback, size_t inHand, double& time, double& delay) const;
    void remember(const int16_t* in, size_t frames);

    const unsigned captureRate;
    const unsigned playbackRate;
    const unsigned channels;
    DriftController drift;
    Resampler resampler;
    // Frames read so far, on the capture clock.
    uint64_t framesRead = 0;
    // The last frames passed on unchanged, oldest first, for a seamless
    // change to resampling.
    std::vector<int16_t> history;
    std::vector<int16_t> converted;
};
