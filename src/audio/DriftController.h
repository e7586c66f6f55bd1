#pragma once

#include <cstdint>
#include <vector>

// Finds whether the capture and the playback device run from clocks that do
// not agree, and once they do, keeps the sound pass-through's delay (frames
// captured and not yet played) where the stream settled.
//
// The drift is found from the two devices' rates alone, never from the level
// of the delay: each side's position (frames transferred, as the device counts
// them) is timed against one system clock, and a line is fitted through each
// side's positions. A step in a position or in the delay (a repair, a reopen,
// a sound server that changes its quantum, a thread that runs late under
// load) changes neither rate: each stretch between two steps gets a level of
// its own, and only the slopes are shared. The compensation engages only when
// the two rates differ by more than the positions' own scatter allows (its
// standard error widened by the residuals' correlation: a quantum-sized
// sawtooth read at a slowly wandering phase is no independent noise), and by
// at least kMinDisplacement in all. Position queries during which the thread
// was preempted are not used. Until then nothing is steered and the samples may
// pass unchanged. Once engaged, a PI controller on the smoothed delay's
// distance from the target sets the resampling correction, starting from the
// ratio measured.
//
// No ALSA, no clock of its own: deterministic for a given series.
class DriftController
{
public:
    // One look at both devices, once per block.
    struct Observation {
        // Seconds on the common system clock, midway between the two clock
        // reads around each side's position query, and the time between
        // those two reads: a query that took long (the thread was preempted
        // in it) says little about when the position held.
        double captureTime = 0;
        double captureSpread = 0;
        // Frames the capture device has delivered so far, in seconds of its
        // nominal rate; any origin, kept until the next restart().
        double captured = 0;
        double playbackTime = 0;
        double playbackSpread = 0;
        // Frames the playback device has played so far, in seconds of its
        // nominal rate.
        double played = 0;
        // The pass-through's delay, seconds.
        double delay = 0;
    };

    // Output frames per input frame, relative to the nominal rates, stay
    // within 1 ± kMaxCorrection.
    static constexpr double kMaxCorrection = 0.005;
    // After a start or restart the delay is not looked at for this long
    // (seconds): playback only starts with two blocks queued.
    static constexpr double kSettleSeconds = 0.5;
    // Then it is averaged for this long; the average becomes the level that
    // a target is taken from.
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
    // Positions are taken together over windows this long; each window's
    // highest is one point of a side's line.
    static constexpr double kWindowSeconds = 0.25;
    // A position query whose clock reads lie further apart is not used.
    static constexpr double kMaxSpread = 0.001;
    // A window that leaves its stretch's line by this much starts a new
    // stretch: a step, not a rate.
    static constexpr double kMinStep = 0.003;
    // The scatter of a side's points about their line is never taken as less
    // than this (seconds).
    static constexpr double kMinScatter = 0.0001;
    // Both sides must have been watched this long (seconds of stretches
    // with a line) before a drift can be found ...
    static constexpr double kMinWatchSeconds = 1.5;
    // ... and the drift must have moved the delay by this much over them.
    static constexpr double kMinDisplacement = 0.001;
    // A drift beyond this is no clock (a device that stopped, a stream that
    // restarted unnoticed).
    static constexpr double kMaxDrift = 0.05;
    // How far back the lines reach.
    static constexpr double kHistorySeconds = 120;
    // A delay this far from the smoothed one is no clock drift (a device that
    // stalls, a stream that restarted unnoticed): measured afresh.
    static constexpr double kJump = 0.03;
    // Gains of the controller: proportional (per second) and integral (per
    // second squared), a little more than critically damped against the
    // smoothing's lag.
    static constexpr double kProportional = 0.25;
    static constexpr double kIntegral = kProportional * kProportional / 5;
    // The point the controller steers to moves towards the target at most
    // this fast (seconds per second): a level far from the target (after an
    // underrun, or on engaging) is taken back without the integral carrying
    // the way back past it, and the integral never stops following the
    // clocks' ratio.
    static constexpr double kSlew = 0.001;
    // ... and within kSlew × kSlewEndSeconds of it, as that distance over
    // kSlewEndSeconds.
    static constexpr double kSlewEndSeconds = 4;

    // One measurement. Returns true for the one call at which the
    // compensation engages.
    bool update(const Observation& o);

    // The streams were re-prepared, resumed or reopened: the delay starts
    // over and is measured afresh, and both positions start a new stretch;
    // the rates measured so far are kept, and so are a correction already
    // found and, once engaged, the target (see kKeepTarget).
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
    // The level the delay settled at, after the steps seen since.
    double level() const { return delayLevel; }

private:
    enum class Phase { Settling, Reference, Running };

    // One side's positions against the system clock, as points of window
    // highs in stretches between steps.
    class RateFit
    {
    public:
        struct Line {
            bool valid = false;
            // Seconds of position per second beyond one.
            double slope = 0;
            // How far off the slope may be, from the points' scatter.
            double bound = 0;
            // Seconds covered by stretches with a line.
            double covered = 0;
        };

        // True when the position closed a window.
        bool add(double time, double position);
        // The next point starts a new stretch.
        void breakStretch() { breakPending = true; }
        // The step found since the last call (seconds of position), or 0.
        double takeStep();
        Line line() const;

    private:
        struct Point {
            double t;
            double y;
            int stretch;
        };
        void closeWindow();
        double slopeOf(double& covered) const;
        // Calls f(begin, end, meanT, meanY) for each stretch long enough
        // for a line of its own.
        template <class F> void forEachStretch(F f) const;

        std::vector<Point> points;
        std::vector<double> window;
        double windowStart = 0;
        double windowTimeSum = 0;
        bool hasOrigin = false;
        double originTime = 0;
        double originPosition = 0;
        int stretch = 0;
        bool breakPending = true;
        double step = 0;
    };

    bool driftFound();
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
    double delayLevel = 0;
    double smoothed = 0;
    double lastRestart = -1e9;
    double restartBefore = -1e9;
    RateFit captureFit;
    RateFit playbackFit;

    bool isEngaged = false;
    double integral = 0;
    double output = 0;
    double measuredDrift = 0;
    // Where the controller steers to: on its way to the target.
    double setPoint = 0;
};
