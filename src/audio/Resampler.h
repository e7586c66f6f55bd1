#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SpeexResamplerState_;

// Rate conversion of interleaved signed 16-bit frames by libspeexdsp's
// resampler, at a ratio that may change from block to block without a
// click: the filter's state and its fractional position carry over.
class Resampler
{
public:
    Resampler(unsigned channels, unsigned inRate, unsigned outRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // False when the library could not set itself up; nothing else works then.
    bool isValid() const { return state != nullptr; }

    // Output frames per input frame become outRate / inRate × (1 + correction)
    // from the next block on.
    void setCorrection(double correction);

    // Equal rates only: the frames so far went out unchanged, the last
    // historyFrames() of them are given here, oldest first; the next
    // process() continues right after the last one, neither repeating nor
    // skipping a frame.
    void continueAfter(const int16_t* history);
    size_t historyFrames() const;

    // Converts all `frames` input frames into `out`, which has room for
    // maxOutput(frames); returns the frames written.
    size_t process(const int16_t* in, size_t frames, int16_t* out);
    size_t maxOutput(size_t frames) const;

    // The ratio in force, input frames per output frame, as the library has it.
    double ratio() const;

private:
    void apply(uint32_t num, uint32_t den);

    struct Destroy {
        void operator()(SpeexResamplerState_* s) const noexcept;
    };
    std::unique_ptr<SpeexResamplerState_, Destroy> state;
    const unsigned channels;
    const unsigned inRate;
    const unsigned outRate;
    double wanted = 0;
    // -1: none yet, the next block takes the wanted ratio at once.
    double applied = -1;
    size_t sinceApplied = SIZE_MAX / 2;
    uint32_t num = 0;
    uint32_t den = 0;
    // Output frames still to drop: what the history gives again after continueAfter().
    size_t discard = 0;
    // The block right after continueAfter() runs at exactly 1:1.
    bool holdUnity = false;
    std::vector<int16_t> scratch;
};
