#pragma once

#include <cstdint>

// Keeps the sound pass-through's delay (frames captured and not yet played)
// where the stream settled when the capture and the playback device run from
// clocks that do not agree. Fed one measurement per block: the capture
// clock's time and the delay, both in seconds. While the delay shows no trend
// beyond its noise it steers nothing and the samples may pass unchanged; once
// a trend shows, the clocks' ratio is taken from it and a PI controller on
// the smoothed delay's distance from the target sets the resampling
// correction from then on.
//
// No ALSA, no clock of its own: deterministic for a given series.
class DriftController
{
public:
    // Output frames per input frame, relative to the nominal rates, stay
    // within 1 ± kMaxCorrection.
    static constexpr double kMaxCorrection = 0.005;
    // After a start or restart the delay is not looked at for this long
    // (capture seconds): playback only starts with two blocks queued.
    static constexpr double kSettleSeconds = 0.5;
    // Then it is averaged for this long; the average becomes the target.
    static constexpr double kReferenceSeconds = 1.0;
    // Once engaged, the delay is held kHeadroomStep above where the stream
    // first settled. After a restart it is taken back there: the queue ran
    // dry once, so to kHeadroomStep above the target it had (at most
    // kMaxHeadroom above the first level).
    // A level that came back more than kKeepTarget away, or within
    // kRetakeSeconds of the restart before (the way back did not hold), is
    // held as it came.
    static constexpr double kHeadroomStep = 0.004;
    static constexpr double kMaxHeadroom = 0.012;
    static constexpr double kKeepTarget = 0.04;
    static constexpr double kRetakeSeconds = 20;
    // Smoothing of the delay (time constant, seconds).
    static constexpr double kSmoothingSeconds = 1.0;
    // A trend counts once the smoothed delay has left the target by this
    // much (or by several times its own noise, if that is more) ...
    static constexpr double kMinDeviation = 0.0015;
    // ... over at least this long after the reference was taken.
    static constexpr double kMinWatchSeconds = 1.0;
    // A delay this far from the smoothed one is no clock drift (a device that
    // stalls, a stream that restarted unnoticed): measured afresh.
    static constexpr double kJump = 0.03;
    // Gains of the controller: proportional (per second) and integral (per
    // second squared), a little more than critically damped against the
    // smoothing's lag.
    static constexpr double kProportional = 0.25;
    static constexpr double kIntegral = kProportional * kProportional / 6;
    // The integral only moves while the smoothed delay is this close to the target.
    static constexpr double kIntegrateWithin = 0.004;

    // One measurement. Returns true for the one call at which the
    // compensation engages.
    bool update(double time, double delay);

    // The streams were re-prepared, resumed or reopened: the delay starts
    // over and is measured afresh; a correction already found is kept, and
    // so is the target once engaged (see kKeepTarget).
    void restart();

    bool engaged() const { return isEngaged; }
    // Output frames per input frame minus one; 0 until engaged.
    double correction() const { return output; }
    // The capture clock against the playback clock as measured when the
    // compensation engaged: capture rate / playback rate - 1.
    double drift() const { return measuredDrift; }
    // The delay held (once engaged), seconds; valid once a reference was taken.
    double target() const { return targetDelay; }
    double smoothedDelay() const { return smoothed; }

private:
    enum class Phase { Settling, Reference, Running };

    void startWatching(double time);
    void addToLine(double time, double delay);
    bool trendShows() const;
    void steer(double dt);

    Phase phase = Phase::Settling;
    bool started = false;
    double phaseStart = 0;
    double lastTime = 0;
    // Reference average.
    double referenceSum = 0;
    int64_t referenceCount = 0;

    bool hasTarget = false;
    double firstTarget = 0;
    double targetDelay = 0;
    // The level of the last reference: what a trend is seen against.
    double level = 0;
    double smoothed = 0;
    double lastRestart = -1e9;
    double restartBefore = -1e9;
    // Least-squares line through (time, delay) while watching for a trend:
    // running means and co-moments (Welford).
    int64_t count = 0;
    double meanT = 0;
    double meanD = 0;
    double cTT = 0;
    double cTD = 0;
    double cDD = 0;
    double watchStart = 0;

    bool isEngaged = false;
    double integral = 0;
    double output = 0;
    double measuredDrift = 0;
};
