#include "audio/DriftController.h"

#include <algorithm>
#include <cmath>

namespace {

double bounded(double v)
{
    return std::clamp(v, -DriftController::kMaxCorrection, DriftController::kMaxCorrection);
}

// A drift counts when it stands this many standard errors clear of zero on
// each side's slope, added up.
constexpr double kSignificance = 5.0;
// A correlation of the residuals beyond this is taken as this.
constexpr double kMaxCorrelation = 0.98;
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

// A device's position moves in steps (its period, a server's quantum) and
// is read a little late at times, but it never runs ahead of its clock: the
// highest lead of a window, against a clock that runs at the device's
// nominal rate, is one point.
void DriftController::RateFit::closeWindow()
{
    Point p {windowTimeSum / double(window.size()), *std::max_element(window.begin(), window.end()), stretch};
    window.clear();

    if (breakPending) {
        breakPending = false;
        p.stretch = ++stretch;
    } else if (!points.empty() && points.back().stretch == stretch) {
        // A step moves the position from one point to the next; a rate that
        // changed moves it a little at each.
        double covered = 0;
        const Point& last = points.back();
        const double residual = p.y - (last.y + slopeOf(covered) * (p.t - last.t));
        if (std::abs(residual) > kMinStep) {
            step += residual;
            p.stretch = ++stretch;
        }
    }
    points.push_back(p);
    // Old points go; a stretch cut short keeps what is left of it.
    const double oldest = p.t - kHistorySeconds;
    const auto keep = std::find_if(points.begin(), points.end(), [oldest](const Point& q) { return q.t >= oldest; });
    points.erase(points.begin(), keep);
}

template <class F> void DriftController::RateFit::forEachStretch(F f) const
{
    for (size_t begin = 0; begin < points.size();) {
        size_t end = begin;
        double mt = 0, my = 0;
        while (end < points.size() && points[end].stretch == points[begin].stretch) {
            mt += points[end].t;
            my += points[end].y;
            ++end;
        }
        const size_t n = end - begin;
        if (n >= kMinStretchPoints)
            f(begin, end, mt / double(n), my / double(n));
        begin = end;
    }
}

// The slope shared by all stretches with a line, each about its own level
// (least squares with one intercept per stretch); 0 while there is none.
double DriftController::RateFit::slopeOf(double& covered) const
{
    double stt = 0, sty = 0;
    covered = 0;
    forEachStretch([&](size_t begin, size_t end, double mt, double my) {
        for (size_t i = begin; i < end; ++i) {
            stt += (points[i].t - mt) * (points[i].t - mt);
            sty += (points[i].t - mt) * (points[i].y - my);
        }
        covered += points[end - 1].t - points[begin].t;
    });
    return stt > 0 ? sty / stt : 0;
}

// The slope, and how far off it may be: its standard error from the
// residuals about each stretch's line, widened by their correlation from one
// point to the next. Positions that move by a quantum, read at a phase that
// wanders slowly, leave residuals that follow each other; taken as
// independent they would make the slope look far surer than it is.
DriftController::RateFit::Line DriftController::RateFit::line() const
{
    Line out;
    double covered = 0;
    out.slope = slopeOf(covered);
    out.covered = covered;
    double see = 0, sLag = 0, stt = 0;
    size_t used = 0, stretches = 0;
    forEachStretch([&](size_t begin, size_t end, double mt, double my) {
        double previous = 0;
        for (size_t i = begin; i < end; ++i) {
            const double dt = points[i].t - mt;
            const double e = points[i].y - my - out.slope * dt;
            see += e * e;
            if (i > begin)
                sLag += e * previous;
            previous = e;
            stt += dt * dt;
        }
        used += end - begin;
        ++stretches;
    });
    if (used < kMinPoints || stt <= 0 || used <= stretches + 1)
        return out;
    const double variance = std::max(see / double(used - stretches - 1), kMinScatter * kMinScatter);
    const double correlation = see > 0 ? std::clamp(sLag / see, 0.0, kMaxCorrelation) : 0.0;
    out.bound = kSignificance * std::sqrt(variance * (1 + correlation) / (1 - correlation) / stt);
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
        // Found a window or two late: the smoothed delay has partly followed.
        smoothed = delay;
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
        || std::abs(drift) <= c.bound + p.bound)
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
    // Near the target the point slows down, so that its motion, given as
    // it is below, ends smoothly.
    const double move
        = std::clamp((targetDelay - setPoint) * std::min(1.0, dt / kSlewEndSeconds), -kSlew * dt, kSlew * dt);
    setPoint += move;
    const double error = setPoint - smoothed;
    // The integral always moves, also while the proportional part holds the
    // output at its bound (a first estimate far off): only the integral
    // itself stops at the bound.
    integral = bounded(integral + kIntegral * error * dt);
    // The delay grows by the correction beyond the clocks' ratio: the point's
    // own motion is given as it is, so that neither the proportional part
    // lags behind it nor the integral winds up on that lag.
    output = bounded(integral + kProportional * error + (dt > 0 ? move / dt : 0));
}
