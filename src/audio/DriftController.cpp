#include "audio/DriftController.h"

#include <algorithm>
#include <cmath>

namespace {

double bounded(double v)
{
    return std::clamp(v, -DriftController::kMaxCorrection, DriftController::kMaxCorrection);
}

// A slope counts as a trend when it stands this many standard errors clear of zero.
constexpr double kSlopeSignificance = 4.0;
// ... and the smoothed delay this many of its own standard deviations clear of the target.
constexpr double kDeviationSignificance = 6.0;
constexpr int64_t kMinSamples = 16;

} // namespace

bool DriftController::update(double time, double delay)
{
    if (!started || time < lastTime) {
        started = true;
        phase = Phase::Settling;
        phaseStart = time;
        lastTime = time;
    }
    const double dt = time - lastTime;
    lastTime = time;
    switch (phase) {
    case Phase::Settling:
        if (time - phaseStart >= kSettleSeconds) {
            phase = Phase::Reference;
            phaseStart = time;
            referenceSum = 0;
            referenceCount = 0;
            startWatching(time);
        }
        return false;
    case Phase::Reference:
        referenceSum += delay;
        ++referenceCount;
        addToLine(time, delay);
        if (time - phaseStart >= kReferenceSeconds) {
            level = referenceSum / double(referenceCount);
            smoothed = level;
            // After an underrun the delay is taken back towards where the
            // stream first settled, with a little more room each time; a level
            // far from it is a new situation (another device), and so is one
            // that came back right after the last way back: held as it came.
            if (!hasTarget) {
                targetDelay = firstTarget = level;
            } else if (std::abs(level - targetDelay) > kKeepTarget || lastRestart - restartBefore < kRetakeSeconds) {
                targetDelay = level;
            } else if (level > targetDelay) {
                const double raised
                    = std::min(targetDelay + kHeadroomStep, std::max(targetDelay, firstTarget + kMaxHeadroom));
                targetDelay = std::min(level, raised);
            }
            hasTarget = true;
            phase = Phase::Running;
        }
        return false;
    case Phase::Running:
        break;
    }

    if (std::abs(delay - smoothed) > kJump) {
        restart();
        return false;
    }
    smoothed += (1 - std::exp(-dt / kSmoothingSeconds)) * (delay - smoothed);
    if (isEngaged) {
        steer(dt);
        return false;
    }

    addToLine(time, delay);
    if (!trendShows())
        return false;

    // The delay grows by (1 + correction) - playback/capture rate per
    // capture second: the slope found, with no correction yet.
    const double slope = cTD / cTT;
    measuredDrift = slope / (1 - slope);
    integral = bounded(-slope);
    // Resampling takes time between the read and the write, and as the two
    // clocks' periods slide past each other the queue's low point moves:
    // the level held gets a step of room.
    targetDelay = std::max(targetDelay, std::min(level, firstTarget) + kHeadroomStep);
    isEngaged = true;
    steer(0);
    return true;
}

void DriftController::restart()
{
    started = false;
    phase = Phase::Settling;
    output = integral;
    restartBefore = lastRestart;
    lastRestart = lastTime;
}

void DriftController::startWatching(double time)
{
    watchStart = time;
    count = 0;
    meanT = meanD = cTT = cTD = cDD = 0;
}

// Welford's update of the line's means and co-moments.
void DriftController::addToLine(double time, double delay)
{
    const double t = time - watchStart;
    ++count;
    const double dT = t - meanT;
    meanT += dT / double(count);
    const double dD = delay - meanD;
    meanD += dD / double(count);
    cTT += dT * (t - meanT);
    cTD += dT * (delay - meanD);
    cDD += dD * (delay - meanD);
}

bool DriftController::trendShows() const
{
    const double watched = lastTime - watchStart;
    if (count < kMinSamples || watched < kReferenceSeconds + kMinWatchSeconds || cTT <= 0)
        return false;
    const double slope = cTD / cTT;
    const double residual = std::max(0.0, cDD - cTD * cTD / cTT) / double(count - 2);
    const double slopeError = std::sqrt(residual / cTT);
    // The smoothing's share of the noise, at the mean spacing of the samples.
    const double alpha = 1 - std::exp(-(watched / double(count)) / kSmoothingSeconds);
    const double smoothedNoise = std::sqrt(residual * alpha / (2 - alpha));
    const double deviation = smoothed - level;
    return std::abs(deviation) > std::max(kMinDeviation, kDeviationSignificance * smoothedNoise)
        && std::abs(slope) > kSlopeSignificance * slopeError && (slope > 0) == (deviation > 0);
}

void DriftController::steer(double dt)
{
    const double error = targetDelay - smoothed;
    const double unbounded = integral + kProportional * error;
    // The integral tracks the clocks' ratio near the target; a large error
    // (the level after an underrun) is taken back by the proportional part
    // alone, so that the integral does not carry the way back past the
    // target. Nor does it wind up against the bound.
    if (std::abs(error) < kIntegrateWithin && (std::abs(unbounded) < kMaxCorrection || (unbounded > 0) != (error > 0)))
        integral = bounded(integral + kIntegral * error * dt);
    output = bounded(integral + kProportional * error);
}
