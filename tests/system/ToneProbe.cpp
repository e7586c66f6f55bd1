// audio-tone PLAY REC SECONDS: what a listener hears of the pass-through when
// the two ends may run from different clocks. Plays a steady 3 kHz tone on
// the left channel and a short smooth pulse on the right once a second into
// PLAY, records REC at the same time, and judges the recording:
//   - discontinuities of the tone after its first 2 s (ToneCheck.h: every
//     dropped, repeated or inserted frame, while smooth resampling is none);
//   - latency from the pulses: the instant a pulse left on the playing side
//     and the instant it arrived on the recording side, each read from its
//     own device's timestamps (snd_pcm_status: a system timestamp with the
//     stream position at that instant), never from frame counts at the
//     nominal rate;
//   - each device's clock against CLOCK_MONOTONIC, from the same timestamps,
//     and how unevenly each moved (Clock::spread);
//   - whether the sound arrived bit-exact: from each pulse on to the next,
//     every frame against the signal as sent (the tone's phase is 0 where a
//     pulse begins), and how far apart the pulses arrived (a second of the
//     signal apart where nothing was resampled: the difference is the frames
//     lost or added there).
// Prints one line of key=value pairs; exit status 0 when the probe's own
// streams ran without a break.

#include "AlsaLoop.h"
#include "ToneCheck.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

using korvane::test::checkTone;
using korvane::test::kPi;
using korvane::test::ToneReport;
using korvane::test::toneSample;

namespace {

constexpr unsigned kRate = 48000;
constexpr int kChannels = 2;
constexpr double kToneHz = 3000;
constexpr double kToneAmplitude = 10000;
constexpr long kPulseFrames = 96;
constexpr double kPulseAmplitude = 20000;

// (system time, stream position) pairs of one device: the position the
// device had reached at that instant.
struct Clock {
    std::vector<double> t;
    std::vector<double> pos;

    // Least-squares rate in frames per second.
    double rate() const
    {
        const size_t n = t.size();
        if (n < 2)
            return 0;
        double mt = 0, mp = 0;
        for (size_t i = 0; i < n; ++i) {
            mt += t[i];
            mp += pos[i];
        }
        mt /= double(n);
        mp /= double(n);
        double ctt = 0, ctp = 0;
        for (size_t i = 0; i < n; ++i) {
            ctt += (t[i] - mt) * (t[i] - mt);
            ctp += (t[i] - mt) * (pos[i] - mp);
        }
        return ctt > 0 ? ctp / ctt : 0;
    }

    // How unevenly the device moves: within each window of two seconds, how
    // far its position strays either side of a steady clock (a line through
    // that window's readings), in ms of the stream. A device whose transfers
    // stall and then catch up strays by the length of the stall; one that
    // moves once a jiffy by about a jiffy. The largest window, and every
    // window beyond `report` ms (start time, spread) in `wide`.
    double spread(double rate, double report, std::vector<std::pair<double, double>>& wide) const
    {
        double largest = 0;
        if (rate <= 0)
            return 0;
        for (size_t lo = 0; lo < t.size();) {
            size_t hi = lo;
            while (hi < t.size() && t[hi] - t[lo] < 2)
                ++hi;
            if (hi - lo >= 8) {
                double mt = 0, mp = 0;
                for (size_t i = lo; i < hi; ++i) {
                    mt += t[i];
                    mp += pos[i];
                }
                mt /= double(hi - lo);
                mp /= double(hi - lo);
                double ctt = 0, ctp = 0;
                for (size_t i = lo; i < hi; ++i) {
                    ctt += (t[i] - mt) * (t[i] - mt);
                    ctp += (t[i] - mt) * (pos[i] - mp);
                }
                // The window's own rate: a clock that is steadily off is no spread.
                const double r = ctt > 0 ? ctp / ctt : rate;
                double least = 0, most = 0;
                for (size_t i = lo; i < hi; ++i) {
                    const double off = (pos[i] - (mp + r * (t[i] - mt))) / rate * 1e3;
                    least = std::min(least, off);
                    most = std::max(most, off);
                }
                largest = std::max(largest, most - least);
                if (most - least > report)
                    wide.emplace_back(t[lo] - t.front(), most - least);
            }
            lo = hi;
        }
        return largest;
    }

    // The instant frame `frame` was at the device's end of the stream: from
    // a line fitted through the readings of the half second on either side,
    // so that a device whose position moves in steps (the loopback card's
    // moves once a jiffy) is read between its steps.
    double timeOf(double frame, double rate) const
    {
        const auto it = std::lower_bound(pos.begin(), pos.end(), frame);
        const size_t near = std::min(size_t(it - pos.begin()), pos.size() - 1);
        size_t lo = near, hi = near;
        while (lo > 0 && t[near] - t[lo - 1] < 0.5)
            --lo;
        while (hi + 1 < t.size() && t[hi + 1] - t[near] < 0.5)
            ++hi;
        // Position = p0 + rate * (time - t0) through the readings' mean.
        double mt = 0, mp = 0;
        for (size_t i = lo; i <= hi; ++i) {
            mt += t[i];
            mp += pos[i];
        }
        const double n = double(hi - lo + 1);
        mt /= n;
        mp /= n;
        return mt + (frame - mp) / rate;
    }
};

bool setTimestamps(snd_pcm_t* pcm)
{
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    return snd_pcm_sw_params_current(pcm, sw) >= 0
        && snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE) >= 0
        && snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC) >= 0
        && snd_pcm_sw_params(pcm, sw) >= 0;
}

// One reading: the device's time stamp and the position it had then.
bool read(snd_pcm_t* pcm, bool playback, long handed, Clock& clock)
{
    snd_pcm_status_t* st;
    snd_pcm_status_alloca(&st);
    if (snd_pcm_status(pcm, st) < 0 || snd_pcm_status_get_state(st) != SND_PCM_STATE_RUNNING)
        return false;
    snd_htimestamp_t ts;
    snd_pcm_status_get_htstamp(st, &ts);
    const double t = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    if (t <= 0 || (!clock.t.empty() && t <= clock.t.back()))
        return false;
    const double pos = playback ? double(handed) - double(snd_pcm_status_get_delay(st))
                                : double(handed) + double(snd_pcm_status_get_avail(st));
    if (!clock.pos.empty() && pos < clock.pos.back())
        return false;
    clock.t.push_back(t);
    clock.pos.push_back(pos);
    return true;
}

// The right channel, `into` frames after the start of a second of the signal.
int16_t pulseSample(long into)
{
    if (into < 0 || into >= kPulseFrames)
        return 0;
    return int16_t(std::lround(kPulseAmplitude * 0.5 * (1 - std::cos(2 * kPi * (double(into) + 0.5) / kPulseFrames))));
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

} // namespace

int audioTone(const char* playName, const char* recName, double seconds)
{
    const long lead = kRate / 2, frames = long(seconds * kRate), tail = kRate;
    const long total = lead + frames + tail;
    korvane::probe::LoopDevices devices;
    const int err = devices.open(playName, recName, setTimestamps);
    if (err < 0) {
        std::printf("audio-tone: %s\n", snd_strerror(err));
        return 2;
    }
    snd_pcm_t* play = devices.play;
    snd_pcm_t* rec = devices.rec;
    // Pulse m is centred on frame lead + m * kRate + kPulseFrames / 2.
    auto sample = [&](long k, int c) -> int16_t {
        if (k < lead || k >= lead + frames)
            return 0;
        if (c == 0)
            return toneSample(uint64_t(k - lead), kToneHz, kRate, kToneAmplitude);
        return pulseSample((k - lead) % kRate);
    };
    std::vector<int16_t> recorded;
    Clock playClock, recClock;
    korvane::probe::LoopCounts counts;
    korvane::probe::playAndRecord(devices, total, total + kRate / 2, recorded, counts, sample,
        [&] { read(play, true, counts.written, playClock); },
        [&](snd_pcm_sframes_t, const int16_t*, long) { read(rec, false, long(recorded.size() / kChannels), recClock); });
    const long xruns = counts.playXruns + counts.recXruns;

    const double playRate = playClock.rate();
    const double recRate = recClock.rate();
    std::vector<std::pair<double, double>> playWide, recWide;
    const double playSpread = playClock.spread(playRate, 8, playWide);
    const double recSpread = recClock.spread(recRate, 8, recWide);
    const size_t recFrames = recorded.size() / kChannels;
    const ToneReport tone = checkTone(recorded.data(), recFrames, kChannels, kRate, 2 * kRate);

    // Pulses on the right channel: the peak of each, refined to a fraction
    // of a frame, and the pulse sent last before it.
    std::vector<double> latencyMs, atSeconds;
    std::vector<size_t> pulseStarts;
    double firstPulseTime = -1;
    for (size_t i = 1; i + 1 < recFrames; ++i) {
        const double v = recorded[2 * i + 1];
        if (v < kPulseAmplitude / 2 || v < recorded[2 * (i - 1) + 1] || v < recorded[2 * (i + 1) + 1])
            continue;
        {
            // Where it begins: the first frame of its run of non-zero samples.
            size_t begin = i;
            while (begin > 0 && i - begin < size_t(kPulseFrames) && recorded[2 * (begin - 1) + 1] != 0)
                --begin;
            pulseStarts.push_back(begin);
        }
        const double a = recorded[2 * (i - 1) + 1], c = recorded[2 * (i + 1) + 1];
        const double denom = a - 2 * v + c;
        const double peak = double(i) + (denom < 0 ? 0.5 * (a - c) / denom : 0);
        const double arrived = recClock.timeOf(peak, recRate);
        // The pulse sent last before it arrived.
        double best = -1;
        for (long m = 0; m * long(kRate) < frames; ++m) {
            const double sent = playClock.timeOf(double(lead + m * long(kRate)) + kPulseFrames / 2.0, playRate);
            if (sent <= arrived)
                best = sent;
        }
        if (best >= 0) {
            if (firstPulseTime < 0)
                firstPulseTime = arrived;
            latencyMs.push_back((arrived - best) * 1e3);
            atSeconds.push_back(arrived - firstPulseTime);
        }
        i += kRate / 2;
    }
    // The delay where it started (the pulses of the first 2.5 s, when the
    // program takes its own measure), how far it went from there after the
    // first 2 s, and where it ended (the last five).
    std::vector<double> startWindow, lastWindow;
    for (size_t i = 0; i < latencyMs.size(); ++i) {
        if (atSeconds[i] < 2.5)
            startWindow.push_back(latencyMs[i]);
        if (i + 5 >= latencyMs.size())
            lastWindow.push_back(latencyMs[i]);
    }
    const double start = quantile(startWindow, 0.5);
    double farthest = 0;
    for (size_t i = 0; i < latencyMs.size(); ++i)
        if (atSeconds[i] >= 2)
            farthest = std::max(farthest, std::abs(latencyMs[i] - start));
    const double last = quantile(lastWindow, 0.5);
    // The delay's trend over the last 20 s (or the second half): what a
    // drift left uncorrected shows as, in ms per s times 1000 (ppm).
    double trend = 0;
    {
        const double from = atSeconds.empty() ? 0 : std::max(atSeconds.back() - 20, atSeconds.back() / 2);
        double mt = 0, ml = 0, n = 0;
        for (size_t i = 0; i < latencyMs.size(); ++i)
            if (atSeconds[i] >= from) {
                mt += atSeconds[i];
                ml += latencyMs[i];
                ++n;
            }
        double ctt = 0, ctl = 0;
        if (n > 2) {
            mt /= n;
            ml /= n;
            for (size_t i = 0; i < latencyMs.size(); ++i)
                if (atSeconds[i] >= from) {
                    ctt += (atSeconds[i] - mt) * (atSeconds[i] - mt);
                    ctl += (atSeconds[i] - mt) * (latencyMs[i] - ml);
                }
        }
        trend = ctt > 0 ? ctl / ctt * 1e3 : 0;
    }
    // Bit-exact from each pulse to the next, inside the judged part of the tone.
    const size_t judgedFrom = tone.first + 2 * kRate;
    long compared = 0, inexact = 0;
    std::vector<std::pair<double, long>> spacing; // (where, frames off one second)
    for (size_t p = 0; p < pulseStarts.size(); ++p) {
        const size_t from = pulseStarts[p];
        const size_t to = p + 1 < pulseStarts.size() ? pulseStarts[p + 1] : tone.last;
        if (p + 1 < pulseStarts.size() && from >= tone.first && to <= tone.last && to - from != size_t(kRate))
            spacing.emplace_back(double(from - tone.first) / kRate, long(to - from) - long(kRate));
        for (size_t j = std::max(from, judgedFrom); j < std::min(to, tone.last); ++j) {
            const long d = long(j - from);
            ++compared;
            if (recorded[2 * j] != toneSample(uint64_t(d), kToneHz, kRate, kToneAmplitude)
                || recorded[2 * j + 1] != pulseSample(d))
                ++inexact;
        }
    }
    std::printf("seconds=%.0f discontinuities=%zu first_discontinuity_s=%.2f max_residual=%.0f tone_hz=%.2f "
                "pulses=%zu latency_median_ms=%.1f latency_p95_ms=%.1f latency_max_ms=%.1f latency_min_ms=%.1f "
                "latency_start_ms=%.1f latency_last_ms=%.1f latency_farthest_ms=%.1f latency_trend_ppm=%.0f "
                "play_clock_ppm=%.0f rec_clock_ppm=%.0f play_clock_spread_ms=%.1f rec_clock_spread_ms=%.1f exact_compared=%ld inexact=%ld pulses_off=%zu probe_xruns=%ld\n",
        seconds, tone.discontinuities, tone.where.empty() ? -1.0 : double(tone.where.front() - tone.first) / kRate,
        tone.maxResidual, tone.meanHz, latencyMs.size(), quantile(latencyMs, 0.5), quantile(latencyMs, 0.95),
        quantile(latencyMs, 1.0), quantile(latencyMs, 0.0), start, last, farthest, trend, (playRate / kRate - 1) * 1e6,
        (recRate / kRate - 1) * 1e6, playSpread, recSpread, compared, inexact, spacing.size(), xruns);
    for (size_t i = 0; i < tone.where.size(); ++i) {
        // Silence near it tells a gap from a jump (the tone itself is silent
        // for single frames only).
        long run = 0, longest = 0;
        const size_t at = tone.where[i];
        for (size_t j = at > 2400 ? at - 2400 : 0; j < std::min(recFrames, at + 2400); ++j) {
            run = recorded[2 * j] == 0 && recorded[2 * j + 1] == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        std::printf("discontinuity at %.3f s (longest silence near it %ld frames)\n", double(at - tone.first) / kRate,
            longest);
    }
    for (const auto& [at, ms] : playWide)
        std::printf("playing device uneven at %.1f s: %.1f ms\n", at, ms);
    for (const auto& [at, ms] : recWide)
        std::printf("recording device uneven at %.1f s: %.1f ms\n", at, ms);
    for (const auto& [at, off] : spacing)
        std::printf("pulses at %.3f s: %+ld frames against one second\n", at, off);
    for (size_t i = 0; i < latencyMs.size(); ++i)
        std::printf("pulse at %.1f s: %.2f ms\n", atSeconds[i], latencyMs[i]);
    return xruns == 0 && !latencyMs.empty() ? 0 : 1;
}
