#include "audio/Resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The library's default quality: pass band to about 21 kHz at 48 kHz, under
// half a per cent of a core for 48 kHz stereo.
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DEFAULT;

// Ratios are fractions over one of a few large primes below 2^16. Below 2^16:
// on every change the library rescales its fractional position by the new
// denominator and refuses (and then misbehaves) once that product leaves 32
// bits. Large and prime: the library reduces the fraction, and a small
// denominator would round the fractional position away, a jump of up to one
// frame. Several of them: the ratios on offer lie a few ppm apart, 15 ppm on
// either side of 1:1 itself (which the controller only passes through).
constexpr uint32_t kDenominators[] = {65521, 65519, 65497, 65479, 65449, 65447, 65437, 65423};

struct Fraction {
    uint32_t num;
    uint32_t den;
};

// The fraction over one of kDenominators nearest to x > 0 that does not reduce.
Fraction nearestFraction(double x)
{
    Fraction best {1, 1};
    double bestError = -1;
    for (const uint32_t den : kDenominators) {
        const double exact = x * den;
        uint64_t num = uint64_t(std::llround(exact));
        if (num % den == 0)
            num = exact > double(num) ? num + 1 : num - 1;
        const double error = std::abs(double(num) / den - x);
        if (bestError < 0 || error < bestError) {
            best = {uint32_t(num), den};
            bestError = error;
        }
    }
    return best;
}

} // namespace

void Resampler::Destroy::operator()(SpeexResamplerState_* s) const noexcept
{
    speex_resampler_destroy(s);
}

Resampler::Resampler(unsigned channels, unsigned inRate, unsigned outRate)
    : channels(channels)
    , inRate(inRate)
    , outRate(outRate)
{
    int err = 0;
    state.reset(speex_resampler_init(channels, inRate, outRate, kQuality, &err));
    if (!state)
        return;
    // The first output frame is the first input frame, not the filter's delay in zeros.
    speex_resampler_skip_zeros(state.get());
    scratch.resize(maxOutput(historyFrames()) * channels);
    const Fraction f = nearestFraction(double(inRate) / double(outRate));
    apply(f.num, f.den);
    applied = 0;
}

Resampler::~Resampler() = default;

void Resampler::setCorrection(double correction)
{
    wanted = correction;
}

void Resampler::apply(uint32_t n, uint32_t d)
{
    if (n == num && d == den)
        return;
    if (speex_resampler_set_rate_frac(state.get(), n, d, inRate, outRate) == RESAMPLER_ERR_SUCCESS) {
        num = n;
        den = d;
    }
}

size_t Resampler::historyFrames() const
{
    return state ? 2 * size_t(speex_resampler_get_input_latency(state.get())) : 0;
}

void Resampler::continueAfter(const int16_t* history)
{
    if (!state)
        return;
    const size_t frames = historyFrames();
    // Run the history through from an empty filter at exactly 1:1, where an
    // output frame is the input frame of the same index; everything it
    // yields, now and from the next block, up to its length has been heard.
    speex_resampler_reset_mem(state.get());
    apply(1, 1);
    speex_resampler_skip_zeros(state.get());
    spx_uint32_t inLen = spx_uint32_t(frames);
    spx_uint32_t outLen = spx_uint32_t(maxOutput(frames));
    speex_resampler_process_interleaved_int(state.get(), history, &inLen, scratch.data(), &outLen);
    discard = frames > outLen ? frames - outLen : 0;
    holdUnity = true;
    applied = -1;
}

size_t Resampler::process(const int16_t* in, size_t frames, int16_t* out)
{
    if (!state)
        return 0;
    // A new ratio makes the library compute its filter table afresh: not
    // more than four times a second, which a controller with time constants
    // of seconds does not notice.
    sinceApplied += frames;
    if (!holdUnity && wanted != applied && (applied < -0.5 || sinceApplied >= inRate / 4)) {
        sinceApplied = 0;
        const double ratio = double(inRate) / double(outRate) / (1 + wanted);
        const Fraction f = nearestFraction(ratio);
        apply(f.num, f.den);
        applied = wanted;
    }
    holdUnity = false;
    size_t written = 0;
    size_t done = 0;
    const size_t room = maxOutput(frames);
    while (done < frames && written < room) {
        spx_uint32_t inLen = spx_uint32_t(frames - done);
        spx_uint32_t outLen = spx_uint32_t(room - written);
        if (speex_resampler_process_interleaved_int(
                state.get(), in + done * channels, &inLen, out + written * channels, &outLen)
            != RESAMPLER_ERR_SUCCESS)
            break;
        if (inLen == 0 && outLen == 0)
            break;
        done += inLen;
        written += outLen;
    }
    if (discard > 0) {
        const size_t drop = std::min(discard, written);
        std::memmove(out, out + drop * channels, (written - drop) * channels * sizeof(int16_t));
        written -= drop;
        discard -= drop;
    }
    return written;
}

size_t Resampler::maxOutput(size_t frames) const
{
    // The bound on the correction, and a little for the fractional position.
    return size_t(std::ceil(double(frames) * outRate / inRate * 1.01)) + 16;
}

double Resampler::ratio() const
{
    return den ? double(num) / double(den) : 0;
}
