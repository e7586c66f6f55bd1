#pragma once

// What a listener hears of a steady tone that went through the sound path:
// every dropped, repeated or inserted frame is a discontinuity, while smooth
// resampling (a pitch that drifts slowly with the ratio) is none.
//
// A sampled sine of any amplitude and phase obeys
//     x[n] = 2 cos(w) x[n-1] - x[n-2],
// so its residual r[n] = x[n] - 2 cos(w) x[n-1] + x[n-2] is only rounding
// noise, with cos(w) fitted by least squares over short windows so that a
// slowly varying pitch is followed. A frame dropped or repeated anywhere
// makes the residual at least A (1 - cos w) for a tone of amplitude A (at
// 3 kHz and 48 kHz about 7.6 % of A); silence in between makes it the
// signal itself.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::test {

inline constexpr double kPi = 3.14159265358979323846;

// One sample of the test tone (frame index n at the given rate).
inline int16_t toneSample(uint64_t n, double hz, double rate, double amplitude)
{
    return int16_t(std::lround(amplitude * std::sin(2 * kPi * hz * double(n % uint64_t(rate * 1000)) / rate)));
}

struct ToneReport {
    size_t first = 0; // first and last sample of the tone (its envelope present)
    size_t last = 0;
    size_t discontinuities = 0; // separate events beyond the threshold, from `skip` on
    std::vector<size_t> where; // their first samples (at most 20)
    double maxResidual = 0; // largest |r| from `skip` on, outside events
    double meanHz = 0; // the tone's pitch at the given rate, averaged
    double amplitude = 0;
};

// samples: one channel, `stride` apart. Events closer than `merge` samples
// count once. `skip` samples after the tone's start are not judged (the
// pass-through's own start). threshold: the residual that counts as a
// discontinuity, as a share of the amplitude.
inline ToneReport checkTone(const int16_t* samples, size_t count, size_t stride, double rate, size_t skip,
    double threshold = 0.01, size_t window = 1024, size_t merge = 4800)
{
    ToneReport rep;
    auto x = [&](size_t i) { return double(samples[i * stride]); };
    // The envelope: the tone is taken to be there where a window's RMS is at
    // least half the largest window RMS.
    std::vector<double> rms;
    for (size_t w = 0; w + window <= count; w += window) {
        double s = 0;
        for (size_t i = w; i < w + window; ++i)
            s += x(i) * x(i);
        rms.push_back(std::sqrt(s / double(window)));
    }
    if (rms.empty())
        return rep;
    const double peak = *std::max_element(rms.begin(), rms.end());
    if (peak <= 0)
        return rep;
    size_t firstW = 0, lastW = rms.size() - 1;
    while (firstW < rms.size() && rms[firstW] < peak / 2)
        ++firstW;
    while (lastW > firstW && rms[lastW] < peak / 2)
        --lastW;
    // Whole windows inside the tone, not the ramps at its ends.
    const size_t begin = (firstW + 1) * window;
    const size_t end = lastW * window;
    if (end <= begin + 2 * window)
        return rep;
    rep.first = begin;
    rep.last = end;
    rep.amplitude = peak * std::sqrt(2.0);
    const double limit = threshold * rep.amplitude;
    size_t lastEvent = 0;
    bool anyEvent = false;
    double hzSum = 0;
    size_t hzCount = 0;
    for (size_t w = begin; w + window <= end; w += window) {
        // cos(w) by least squares over this window.
        double num = 0, den = 0;
        for (size_t i = std::max<size_t>(w, 2); i < w + window; ++i) {
            num += (x(i) + x(i - 2)) * x(i - 1);
            den += 2 * x(i - 1) * x(i - 1);
        }
        const double c = den > 0 ? num / den : 1;
        if (c > -1 && c < 1) {
            hzSum += std::acos(c) * rate / (2 * kPi);
            ++hzCount;
        }
        for (size_t i = std::max<size_t>(w, 2); i < w + window; ++i) {
            const double r = std::abs(x(i) - 2 * c * x(i - 1) + x(i - 2));
            if (i < begin + skip)
                continue;
            if (r > limit) {
                if (!anyEvent || i - lastEvent > merge) {
                    ++rep.discontinuities;
                    if (rep.where.size() < 20)
                        rep.where.push_back(i);
                }
                anyEvent = true;
                lastEvent = i;
            } else if (!anyEvent || i - lastEvent > merge) {
                rep.maxResidual = std::max(rep.maxResidual, r);
            }
        }
    }
    rep.meanHz = hzCount ? hzSum / double(hzCount) : 0;
    return rep;
}

} // namespace korvane::test
