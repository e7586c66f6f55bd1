#include "audio/DriftController.h"

#include <algorithm>
#include <cmath>

namespace {

double bounded(double v)
{
    return std::clamp(v, -DriftController::kMaxCorrection, DriftController::kMaxCorrection);
}

// The slope bound of both sides is taken this many times over: the scatter
// seen so far is itself only an estimate of the scatter to come.
constexpr double kSafety = 1.5;
// Points per stretch before it has a line of its own.
constexpr size_t kMinStretchPoints = 2;
// Points of both sides before a drift is looked for.
constexpr size_t kMinPoints = 8;

} // namespace

bool DriftController::RateFit::add(double time, double position)
{
    if (!hasOrigin) {
        hasOrigin = true;
        originTime = time;
        originPosition = position;
    }
    // The position's lead over the system clock: a line whose slope is the
    // device's rate against it, less one.
    const double t = time - originTime;
    const double y = (position - originPosition) - t;
    if (window.empty()) {
        windowStart = t;
        windowTimeSum = 0;
    }
    window.push_back(y);
    windowTimeSum += t;
    if (t - windowStart < kWindowSeconds)
        return false;
    closeWindow();
    return true;
}

double DriftController::RateFit::takeStep()
{
    const double s = step;
    step = 0;
    return s;
}

// The median of a window is one point: a quantum-sized sawtooth and the odd
// late query move it little.
void DriftController::RateFit::closeWindow()
{
    const size_t mid = window.size() / 2;
    std::nth_element(window.begin(), window.begin() + std::ptrdiff_t(mid), window.end());
    Point p {windowTimeSum / double(window.size()), window[mid], stretch};
    window.clear();

    if (breakPending) {
        breakPending = false;
        p.stretch = ++stretch;
    } else {
        // Where the stretch's line puts this point: its own level, the slope
        // of all stretches (none yet: level).
        double covered = 0;
        const double slope = slopeOf(covered);
        double level = 0;
        size_t n = 0;
        for (auto it = points.rbegin(); it != points.rend() && it->stretch == stretch; ++it, ++n)
            level += it->y - slope * it->t;
        if (n > 0) {
            const double residual = p.y - (level / double(n) + slope * p.t);
            if (std::abs(residual) > kMinStep) {
                step += residual;
                p.stretch = ++stretch;
            }
        }
    }
    points.push_back(p);
    // Old points go; a stretch cut short keeps what is left of it.
    const double oldest = p.t - kHistorySeconds;
    const auto keep = std::find_if(points.begin(), points.end(), [oldest](const Point& q) { return q.t >= oldest; });
    points.erase(points.begin(), keep);
}

// The slope shared by all stretches with a line, each about its own level
// (least squares with one intercept per stretch); 0 while there is none.
double DriftController::RateFit::slopeOf(double& covered) const
{
    double stt = 0, sty = 0;
    covered = 0;
    for (size_t begin = 0; begin < points.size();) {
        size_t end = begin;
        double mt = 0, my = 0;
        while (end < points.size() && points[end].stretch == points[begin].stretch) {
            mt += points[end].t;
            my += points[end].y;
            ++end;
        }
        const size_t n = end - begin;
        if (n >= kMinStretchPoints) {
            mt /= double(n);
            my /= double(n);
            for (size_t i = begin; i < end; ++i) {
                stt += (points[i].t - mt) * (points[i].t - mt);
                sty += (points[i].t - mt) * (points[i].y - my);
            }
            covered += points[end - 1].t - points[begin].t;
        }
        begin = end;
    }
    return stt > 0 ? sty / stt : 0;
}

// The slope, and the most that points scattered as these are could have
// moved it: with every error within ±e of its stretch's line, a slope fitted
// as above is off by at most e Σ|t - t̄| / Σ(t - t̄)², whatever the errors'
// order or correlation.
DriftController::RateFit::Line DriftController::RateFit::line() const
{
    Line out;
    double covered = 0;
    out.slope = slopeOf(covered);
    out.covered = covered;
    double lowest = 0, highest = 0, sumAbs = 0, stt = 0;
    size_t used = 0;
    bool any = false;
    for (size_t begin = 0; begin < points.size();) {
        size_t end = begin;
        double mt = 0, my = 0;
        while (end < points.size() && points[end].stretch == points[begin].stretch) {
            mt += points[end].t;
            my += points[end].y;
            ++end;
        }
        const size_t n = end - begin;
        if (n >= kMinStretchPoints) {
            mt /= double(n);
            my /= double(n);
            for (size_t i = begin; i < end; ++i) {
                const double dt = points[i].t - mt;
                const double e = points[i].y - my - out.slope * dt;
                lowest = any ? std::min(lowest, e) : e;
                highest = any ? std::max(highest, e) : e;
                any = true;
                sumAbs += std::abs(dt);
                stt += dt * dt;
            }
            used += n;
        }
        begin = end;
    }
    if (used < kMinPoints || stt <= 0)
        return out;
    const double scatter = std::max(kMinScatter, highest - lowest);
    out.bound = scatter / 2 * sumAbs / stt;
    out.valid = true;
    return out;
}

bool DriftController::update(const Observation& o)
{
    const double time = o.captureTime;
    if (!started || time < lastTime) {
        started = true;
        phase = Phase::Settling;
        phaseStart = time;
        lastTime = time;
    }
    const double dt = time - lastTime;
    lastTime = time;
    const double delay = o.delay;
    if (phase == Phase::Settling) {
        if (time - phaseStart < kSettleSeconds)
            return false;
        phase = Phase::Reference;
        phaseStart = time;
        referenceSum = 0;
        referenceCount = 0;
    }

    bool closed = false;
    if (o.captureSpread <= kMaxSpread)
        closed |= captureFit.add(o.captureTime, o.captured);
    if (o.playbackSpread <= kMaxSpread)
        closed |= playbackFit.add(o.playbackTime, o.played);
    // A step ahead in what was captured leaves more to be played; one ahead
    // in what was played, less.
    const double step = captureFit.takeStep() - playbackFit.takeStep();

    if (phase == Phase::Reference) {
        referenceSum += delay;
        ++referenceCount;
        if (time - phaseStart < kReferenceSeconds)
            return false;
        delayLevel = referenceSum / double(referenceCount);
        smoothed = delayLevel;
        // After an underrun the delay is taken back towards where the
        // stream first settled, with a little more room each time; a level
        // far from it is a new situation (another device), and so is one
        // that came back right after the last way back: held as it came.
        if (!hasTarget) {
            targetDelay = firstTarget = delayLevel;
        } else if (std::abs(delayLevel - targetDelay) > kKeepTarget || lastRestart - restartBefore < kRetakeSeconds) {
            targetDelay = delayLevel;
        } else if (delayLevel > targetDelay) {
            const double raised
                = std::min(targetDelay + kHeadroomStep, std::max(targetDelay, firstTarget + kMaxHeadroom));
            targetDelay = std::min(delayLevel, raised);
        }
        hasTarget = true;
        setPoint = smoothed;
        phase = Phase::Running;
        return false;
    }

    // A step moves the level the stream settles at, and with it the target:
    // it is no drift, and nothing is resampled to undo it.
    if (step != 0) {
        delayLevel += step;
        if (isEngaged) {
            targetDelay += step;
            setPoint += step;
        }
        smoothed += step;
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
    if (!closed || !driftFound())
        return false;

    // Output frames per input frame that hold the delay: playback rate /
    // capture rate.
    integral = bounded(1 / (1 + measuredDrift) - 1);
    // Resampling takes time between the read and the write, and as the two
    // clocks' periods slide past each other the queue's low point moves:
    // the level held gets a step of room.
    targetDelay = std::max(targetDelay, std::min(delayLevel, firstTarget) + kHeadroomStep);
    setPoint = smoothed;
    isEngaged = true;
    steer(0);
    return true;
}

bool DriftController::driftFound()
{
    const RateFit::Line c = captureFit.line();
    const RateFit::Line p = playbackFit.line();
    if (!c.valid || !p.valid || c.covered < kMinWatchSeconds || p.covered < kMinWatchSeconds)
        return false;
    const double drift = (1 + c.slope) / (1 + p.slope) - 1;
    const double watched = std::min(c.covered, p.covered);
    if (std::abs(drift) > kMaxDrift || std::abs(drift) * watched < kMinDisplacement
        || std::abs(drift) <= kSafety * (c.bound + p.bound))
        return false;
    measuredDrift = drift;
    return true;
}

void DriftController::restart()
{
    started = false;
    phase = Phase::Settling;
    output = integral;
    restartBefore = lastRestart;
    lastRestart = lastTime;
    captureFit.breakStretch();
    playbackFit.breakStretch();
}

void DriftController::steer(double dt)
{
    setPoint += std::clamp(targetDelay - setPoint, -kSlew * dt, kSlew * dt);
    const double error = setPoint - smoothed;
    const double unbounded = integral + kProportional * error;
    // No wind-up against the bound; otherwise the integral always moves.
    if (std::abs(unbounded) < kMaxCorrection || (unbounded > 0) != (error > 0))
        integral = bounded(integral + kIntegral * error * dt);
    output = bounded(integral + kProportional * error);
}
