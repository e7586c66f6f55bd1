#include "Resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The library's quality for desktop sound: stop band far below the 16-bit
// noise floor, well under one per cent of a core for 48 kHz stereo.
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;

// Ratios are fractions whose denominator stays below 2^16: the library
// rescales its fractional position by the new denominator on every change and
// refuses (and then misbehaves) once that product leaves 32 bits.
constexpr uint32_t kMaxDenominator = 65535;

struct Fraction {
    uint32_t num;
    uint32_t den;
};

// The fraction nearest to x > 0 whose denominator is at most maxDen
// (continued fraction with the last term cut to fit).
Fraction nearestFraction(double x, uint32_t maxDen)
{
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    for (int i = 0; i < 64; ++i) {
        const double whole = std::floor(rest);
        const uint64_t a = uint64_t(whole);
        const uint64_t p2 = a * p1 + p0, q2 = a * q1 + q0;
        if (q2 > maxDen) {
            const uint64_t k = (maxDen - q0) / q1;
            const uint64_t ps = p0 + k * p1, qs = q0 + k * q1;
            if (std::abs(double(ps) / double(qs) - x) < std::abs(double(p1) / double(q1) - x))
                return {uint32_t(ps), uint32_t(qs)};
            return {uint32_t(p1), uint32_t(q1)};
        }
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        if (rest - whole < 1e-12)
            break;
        rest = 1 / (rest - whole);
    }
    return {uint32_t(p1), uint32_t(q1)};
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
    const Fraction f = nearestFraction(double(inRate) / double(outRate), kMaxDenominator);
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
    if (!holdUnity && wanted != applied) {
        const double ratio = double(inRate) / double(outRate) / (1 + wanted);
        const Fraction f = nearestFraction(ratio, kMaxDenominator);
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
