// DriftController alone, against a simulated pair of sound devices that run
// from clocks of their own, timed by a system clock of a third: positions
// that advance in steps (as a device's pointer does, or a sound server's
// quantum), a thread that wakes a little late for every block and is
// sometimes preempted in the middle of a position query, playback that
// starts with two blocks queued and runs dry when the queue is empty, and
// devices whose positions step (a server that holds more or less queued from
// one moment on). Deterministic: the jitter comes from a seeded generator.

#include "audio/DriftController.h"

#include <QPointF>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kNominal = 48000;
constexpr double kBlock = 1024;

struct Sample {
    double time; // system clock, seconds
    double delay; // true delay, seconds (the controller sees it in steps)
    double correction;
    bool engaged;
};

// A change of one device's position from a moment on: what a sound server
// does when it changes its quantum, or a repair that lost or added frames.
struct Step {
    double at; // seconds
    double ms; // the delay grows by this much
    bool capture; // on the capture side (its position leads), else playback (lags)
};

struct Setup {
    double captureHz = kNominal;
    double playbackHz = kNominal;
    double granule = 1; // frames the positions advance by at a time
    double jitterMs = 0; // the thread wakes up to this late
    double preemptShare = 0; // of the position queries, preempted for up to ...
    double preemptMs = 0; // ... this long
    QList<QPointF> stalls; // (seconds, ms) the thread does not wake
    QList<Step> steps;
    // From this time on the capture clock runs at changedHz (negative: never).
    double changeAt = -1;
    double changedHz = kNominal;
    unsigned seed = 7;
};

// Two devices at true rates captureHz and playbackHz whose positions advance
// in steps of `granule` frames; the thread reads a block once it is there
// (woken up to `jitterMs` late), hands its frames through the controller's
// correction and queues them for playback.
class ClockPair
{
public:
    explicit ClockPair(const Setup& s)
        : setup(s)
        , rng(s.seed)
    { }

    // Runs for `seconds` of wall time. At each stall's time the thread does
    // not wake for its length: the queue runs dry, and the blocks that piled
    // up meanwhile are then queued at once. Underruns happen by themselves
    // and are counted.
    std::vector<Sample> run(DriftController& c, double seconds)
    {
        std::vector<Sample> out;
        std::uniform_real_distribution<double> unit(0, 1);
        qsizetype nextStall = 0;
        while (true) {
            // Wake-up: once the next block is there, a little late.
            double t = timeOfCaptured(read + kBlock - offset(now, true)) + 1e-6 + unit(rng) * setup.jitterMs * 1e-3;
            t = std::max(t, now);
            if (nextStall < setup.stalls.size() && t >= setup.stalls[nextStall].x())
                t += setup.stalls[nextStall++].y() * 1e-3;
            if (t > seconds)
                break;
            now = t;
            read += kBlock;
            // An underrun found at this write.
            if (started && played(now) >= queuedTotal) {
                ++underruns;
                restartPlayback(c);
            }
            DriftController::Observation o;
            // Each side's query: mostly quick, now and then preempted.
            const double captureQuery = query(unit);
            const double captured = stepped(capturedAt(now + captureQuery)) + offset(now + captureQuery, true);
            o.captureTime = now + captureQuery / 2;
            o.captureSpread = captureQuery;
            const double pbStart = now + captureQuery;
            const double playbackQuery = query(unit);
            const double pbAt = pbStart + playbackQuery;
            const double queued = queuedTotal - playedReported(pbAt);
            o.playbackTime = pbStart + playbackQuery / 2;
            o.playbackSpread = playbackQuery;
            o.captured = captured / kNominal;
            o.played = (queuedTotal - queued) / kNominal;
            const double backlog = captured - read;
            o.delay = (backlog + kBlock) / kNominal + queued / kNominal;
            const double trueDelay
                = (capturedAt(now) + offset(now, true) - read + kBlock) / kNominal + (queuedTotal - trueplayed(now)) / kNominal;
            if (started)
                engagedAt = c.update(o) ? now : engagedAt;
            carry += kBlock * (1 + c.correction());
            const double whole = std::floor(carry);
            carry -= whole;
            queuedTotal += whole;
            if (!started && queuedTotal - playedBase >= 2 * kBlock) {
                started = true;
                startTime = now;
            }
            out.push_back({now, trueDelay, c.correction(), c.engaged()});
        }
        return out;
    }

    int underruns = 0;
    double engagedAt = -1;

private:
    double query(std::uniform_real_distribution<double>& unit)
    {
        const double quick = 5e-6 + unit(rng) * 20e-6;
        return unit(rng) < setup.preemptShare ? quick + unit(rng) * setup.preemptMs * 1e-3 : quick;
    }
    // Frames the capture clock has produced by time t.
    double capturedAt(double t) const
    {
        if (setup.changeAt < 0 || t < setup.changeAt)
            return setup.captureHz * t;
        return setup.captureHz * setup.changeAt + setup.changedHz * (t - setup.changeAt);
    }
    double timeOfCaptured(double frames) const
    {
        const double changedFrames = setup.captureHz * setup.changeAt;
        if (setup.changeAt < 0 || frames < changedFrames)
            return frames / setup.captureHz;
        return setup.changeAt + (frames - changedFrames) / setup.changedHz;
    }
    // The frames a step has moved one side's position by at time t.
    double offset(double t, bool capture) const
    {
        double frames = 0;
        for (const Step& s : setup.steps)
            if (s.capture == capture && t >= s.at)
                frames += s.ms * 1e-3 * kNominal;
        return frames;
    }
    double stepped(double frames) const { return std::floor(frames / setup.granule) * setup.granule; }
    // What the playback device has consumed, and what it says it has.
    double trueplayed(double t) const
    {
        if (!started)
            return playedBase;
        return std::clamp(playedBase + setup.playbackHz * (t - startTime) - offset(t, false), playedBase, queuedTotal);
    }
    double playedReported(double t) const
    {
        if (!started)
            return playedBase;
        return std::clamp(
            playedBase + stepped(setup.playbackHz * (t - startTime)) - offset(t, false), playedBase, queuedTotal);
    }
    double played(double t) const { return playedReported(t); }
    void restartPlayback(DriftController& c)
    {
        // A prepare drops what was queued; playback starts again with two blocks.
        playedBase = queuedTotal;
        started = false;
        c.restart();
    }

    const Setup setup;
    std::mt19937 rng;
    double now = 0;
    double read = 0;
    double queuedTotal = 0;
    double playedBase = 0;
    double carry = 0;
    bool started = false;
    double startTime = 0;
};

Setup clocks(double captureHz, double playbackHz, double granule, double jitterMs, unsigned seed = 7)
{
    Setup s;
    s.captureHz = captureHz;
    s.playbackHz = playbackHz;
    s.granule = granule;
    s.jitterMs = jitterMs;
    s.seed = seed;
    return s;
}

// The largest |delay - target| among samples from `from` seconds on.
double worstDistance(const std::vector<Sample>& s, double target, double from)
{
    double worst = 0;
    for (const Sample& x : s)
        if (x.time >= from)
            worst = std::max(worst, std::abs(x.delay - target));
    return worst;
}

double meanDelay(const std::vector<Sample>& s, double from, double to)
{
    double sum = 0;
    int n = 0;
    for (const Sample& x : s)
        if (x.time >= from && x.time < to) {
            sum += x.delay;
            ++n;
        }
    return n ? sum / n : 0;
}

} // namespace

Q_DECLARE_METATYPE(Step)

class DriftControllerTest : public QObject
{
    Q_OBJECT

private slots:
    void equalClocksNeverEngage_data();
    void equalClocksNeverEngage();
    void delayStepsAreNoDrift_data();
    void delayStepsAreNoDrift();
    void holdsTheDelay_data();
    void holdsTheDelay();
    void stepWhileEngagedMovesTheTarget();
    void wrongEstimateIsCorrected_data();
    void wrongEstimateIsCorrected();
    void correctionStaysBounded();
    void settlesAgainAfterAnUnderrun_data();
    void settlesAgainAfterAnUnderrun();
    void stalledPlaybackIsNoDrift();
};

// One clock on both sides (also one that is itself off its nominal rate),
// position steps up to a whole block or a sound server's 25 ms fragment, a
// thread that wakes up to 15 ms late, and one that is preempted in a tenth
// of its position queries for up to 10 ms: no drift found, nothing is
// steered, for ten minutes.
void DriftControllerTest::equalClocksNeverEngage_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("granule");
    QTest::addColumn<double>("jitterMs");
    QTest::addColumn<double>("preemptShare");
    QTest::newRow("nominal, exact positions") << kNominal << 1.0 << 0.0 << 0.0;
    QTest::newRow("nominal, 4 ms steps, 5 ms late") << kNominal << 192.0 << 5.0 << 0.0;
    QTest::newRow("nominal, one-block steps, 15 ms late") << kNominal << 1024.0 << 15.0 << 0.0;
    QTest::newRow("nominal, 25 ms steps, 10 ms late") << kNominal << 1200.0 << 10.0 << 0.0;
    QTest::newRow("nominal, 5 ms steps, loaded: 10 ms late, preempted") << kNominal << 256.0 << 10.0 << 0.1;
    QTest::newRow("both 1000 ppm fast") << kNominal * 1.001 << 192.0 << 5.0 << 0.0;
    QTest::newRow("both 1000 ppm slow, one-block steps") << kNominal * 0.999 << 1024.0 << 10.0 << 0.0;
}

void DriftControllerTest::equalClocksNeverEngage()
{
    QFETCH(double, hz);
    QFETCH(double, granule);
    QFETCH(double, jitterMs);
    QFETCH(double, preemptShare);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        DriftController c;
        Setup setup = clocks(hz, hz, granule, jitterMs, seed);
        setup.preemptShare = preemptShare;
        setup.preemptMs = 10;
        ClockPair pair(setup);
        const std::vector<Sample> s = pair.run(c, 600);
        QVERIFY2(!c.engaged(),
            qPrintable(QStringLiteral("seed %1: engaged after %2 s at %3 ppm")
                           .arg(seed)
                           .arg(pair.engagedAt)
                           .arg(c.drift() * 1e6)));
        QCOMPARE(c.correction(), 0.0);
        QCOMPARE(pair.underruns, 0);
    }
}

// One clock, and the delay steps once or twice by 10 or 20 ms (a sound
// server that changes its quantum, a repair that lost or added frames), with
// a little jitter: no drift is found, nothing is resampled, and the level
// the stream settles at is the one after the step.
void DriftControllerTest::delayStepsAreNoDrift_data()
{
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<double>("jitterMs");
    QTest::newRow("+20 ms at 3.2 s") << QList<Step> {{3.2, 20, false}} << 0.5;
    QTest::newRow("+10 ms at 3.2 s") << QList<Step> {{3.2, 10, false}} << 0.5;
    QTest::newRow("-10 ms at 3.2 s") << QList<Step> {{3.2, -10, false}} << 0.5;
    QTest::newRow("-20 ms at 3.2 s") << QList<Step> {{3.2, -20, false}} << 0.5;
    QTest::newRow("-20 ms at 30 s, back at 90 s") << QList<Step> {{30, -20, false}, {90, 20, false}} << 0.5;
    QTest::newRow("capture side +20 ms at 5 s") << QList<Step> {{5, 20, true}} << 0.5;
    QTest::newRow("+20 ms at 3.2 s, loaded") << QList<Step> {{3.2, 20, false}} << 10.0;
}

void DriftControllerTest::delayStepsAreNoDrift()
{
    QFETCH(QList<Step>, steps);
    QFETCH(double, jitterMs);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        DriftController c;
        Setup setup = clocks(kNominal, kNominal, 64, jitterMs, seed);
        setup.steps = steps;
        ClockPair pair(setup);
        const std::vector<Sample> s = pair.run(c, 180);
        QVERIFY2(!c.engaged(),
            qPrintable(QStringLiteral("seed %1: engaged after %2 s at %3 ppm")
                           .arg(seed)
                           .arg(pair.engagedAt)
                           .arg(c.drift() * 1e6)));
        QCOMPARE(c.correction(), 0.0);
        QCOMPARE(pair.underruns, 0);
        // The level it settled at follows the delay's own level after the last step.
        const double end = s.back().time;
        const double settled = meanDelay(s, end - 30, end);
        QVERIFY2(std::abs(c.level() - settled) < 0.0015,
            qPrintable(QStringLiteral("seed %1: level %2 ms, delay %3 ms").arg(seed).arg(c.level() * 1e3).arg(settled * 1e3)));
    }
}

// Clocks apart by +-100 and +-1000 ppm (capture against playback): the drift
// is found soon enough that the delay never leaves the target by more than a
// few milliseconds, its value is right, and the delay comes back to the
// target and stays there while the correction settles where the clocks'
// ratio puts it.
void DriftControllerTest::holdsTheDelay_data()
{
    QTest::addColumn<double>("ppm");
    QTest::addColumn<double>("granule");
    QTest::addColumn<double>("engageWithin"); // seconds
    QTest::addColumn<double>("worstMs"); // farthest from the target after the first 1.5 s
    QTest::addColumn<double>("driftTolerance"); // of the stated drift, as a share of the true one
    QTest::newRow("capture 100 ppm slow") << -100.0 << 192.0 << 30.0 << 2.5 << 0.15;
    QTest::newRow("capture 100 ppm fast") << 100.0 << 192.0 << 30.0 << 2.5 << 0.15;
    QTest::newRow("capture 1000 ppm slow") << -1000.0 << 192.0 << 5.0 << 3.5 << 0.35;
    QTest::newRow("capture 1000 ppm fast") << 1000.0 << 192.0 << 5.0 << 3.5 << 0.35;
    QTest::newRow("capture 3000 ppm fast") << 3000.0 << 192.0 << 3.0 << 6.0 << 0.35;
    QTest::newRow("capture 20 ppm slow, exact positions") << -20.0 << 1.0 << 120.0 << 2.5 << 0.25;
    // Positions that move 8 ms at a time show a drift as a staircase: the
    // figure stated is rough, but the drift is found and held without the
    // queue running dry.
    QTest::newRow("capture 100 ppm slow, 8 ms steps") << -100.0 << 384.0 << 60.0 << 8.0 << 1.0;
    QTest::newRow("capture 1000 ppm fast, 8 ms steps") << 1000.0 << 384.0 << 10.0 << 8.0 << 1.0;
}

void DriftControllerTest::holdsTheDelay()
{
    QFETCH(double, ppm);
    QFETCH(double, granule);
    QFETCH(double, engageWithin);
    QFETCH(double, worstMs);
    QFETCH(double, driftTolerance);
    const double rho = 1 + ppm * 1e-6;
    DriftController c;
    ClockPair pair(clocks(kNominal * rho, kNominal, granule, 5));
    const double seconds = std::max(180.0, engageWithin + 120);
    const std::vector<Sample> s = pair.run(c, seconds);

    double settledAt = 0;
    for (const Sample& x : s)
        if (std::abs(x.delay - c.target()) > 0.001)
            settledAt = x.time;
    qInfo("engaged after %.1f s at %.0f ppm; worst %.2f ms; within 1 ms from %.1f s on; target %.2f ms", pair.engagedAt,
        c.drift() * 1e6, worstDistance(s, c.target(), s.front().time + 1.5) * 1e3, settledAt, c.target() * 1e3);
    QVERIFY(c.engaged());
    QVERIFY2(pair.engagedAt <= engageWithin, qPrintable(QString::number(pair.engagedAt)));
    QCOMPARE(pair.underruns, 0);
    // The drift it states, from the few seconds it had: of the right sign and near the true one.
    QVERIFY2(std::abs(c.drift() * 1e6 - ppm) <= std::abs(ppm) * driftTolerance,
        qPrintable(QString::number(c.drift() * 1e6)));
    // The target is the delay the stream started with (what the true delay
    // averaged over its first second and a half after playback began) and a
    // step of room.
    const double start = s.front().time;
    const double reference = meanDelay(s, start + 0.5, start + 1.5) + DriftController::kHeadroomStep;
    QVERIFY2(std::abs(c.target() - reference) < (granule > 256 ? 0.003 : 0.001),
        qPrintable(QString::number((c.target() - reference) * 1e3)));
    // Never far below where it started nor above the target, before or after engaging.
    double worst = 0;
    for (const Sample& x : s)
        if (x.time >= start + 1.5)
            worst = std::max({worst, reference - DriftController::kHeadroomStep - x.delay, x.delay - c.target()});
    QVERIFY2(worst <= worstMs * 1e-3, qPrintable(QString::number(worst * 1e3)));
    // Settled: the last minute's mean within 0.5 ms of the target (give or
    // take half a step of the positions, which the controller cannot see
    // through once the clocks are locked), the correction within 5 % of
    // 1/rho - 1, the one ratio that holds the delay.
    const double end = s.back().time;
    QVERIFY2(std::abs(meanDelay(s, end - 60, end) - c.target()) < 0.0005 + granule / 2 / kNominal,
        qPrintable(QString::number((meanDelay(s, end - 60, end) - c.target()) * 1e3)));
    const double steady = 1 / rho - 1;
    double sum = 0;
    int n = 0;
    for (const Sample& x : s)
        if (x.time >= end - 60) {
            sum += x.correction;
            ++n;
        }
    QVERIFY2(std::abs(sum / n - steady) <= std::abs(steady) * (granule > 256 ? 0.15 : 0.05) + 2e-6,
        qPrintable(QStringLiteral("%1 ppm, expected %2").arg(sum / n * 1e6).arg(steady * 1e6)));
}

// A drift beyond what the correction may do (1 %): the correction stops at
// its bound and the integral does not wind up, so the delay comes back as
// soon as the drift is within reach again.
void DriftControllerTest::correctionStaysBounded()
{
    DriftController c;
    ClockPair pair(clocks(kNominal * 1.01, kNominal, 192, 5));
    const std::vector<Sample> s = pair.run(c, 120);
    QVERIFY(c.engaged());
    double largest = 0;
    for (const Sample& x : s)
        largest = std::max(largest, std::abs(x.correction));
    QVERIFY(largest <= DriftController::kMaxCorrection);
    QCOMPARE(largest, DriftController::kMaxCorrection);
}

// The thread stalls: the queue runs dry, and once the thread runs again the
// blocks that piled up leave the delay higher. The correction found before
// is kept, and the delay is taken back to a step of room above the level it
// was held at (it ran dry there once), without swinging past it, also when
// the stall came before the drift was found. A level far away (60 ms), or one
// that came back within seconds of the last way back, is a new situation and
// is held where it came back.
void DriftControllerTest::settlesAgainAfterAnUnderrun_data()
{
    QTest::addColumn<QList<QPointF>>("stalls"); // (seconds, ms)
    QTest::addColumn<int>("steps"); // of room above the first level; negative: the level it came back at
    QTest::addColumn<int>("underruns");
    // Engaged, the first level gets a step of room, the underrun another.
    QTest::newRow("35 ms stall") << QList<QPointF> {{60, 35}} << 2 << 1;
    // The underrun's step is the one it gets on engaging.
    QTest::newRow("35 ms stall before the drift is found") << QList<QPointF> {{2.5, 35}} << 1 << 1;
    QTest::newRow("80 ms stall") << QList<QPointF> {{60, 80}} << -1 << 1;
    QTest::newRow("two 35 ms stalls 10 s apart") << QList<QPointF> {{60, 35}, {70, 35}} << -1 << 2;
}

void DriftControllerTest::settlesAgainAfterAnUnderrun()
{
    QFETCH(QList<QPointF>, stalls);
    QFETCH(int, steps);
    QFETCH(int, underruns);
    constexpr double rho = 1 - 1000e-6;
    DriftController c;
    Setup setup = clocks(kNominal * rho, kNominal, 192, 5);
    setup.stalls = stalls;
    ClockPair pair(setup);
    const std::vector<Sample> s = pair.run(c, 150);
    QVERIFY(c.engaged());
    QCOMPARE(pair.underruns, underruns);
    const double start = s.front().time;
    const double stall = stalls.last().x() * rho;
    const double first = meanDelay(s, start + 0.5, start + 1.5);
    const double level = meanDelay(s, stall + 0.6, stall + 1.5);
    const double target = steps >= 0 ? first + steps * DriftController::kHeadroomStep : level;
    QVERIFY2(std::abs(c.target() - target) < 0.001, qPrintable(QString::number((c.target() - target) * 1e3)));
    QVERIFY2(level - first > 0.01, qPrintable(QString::number((level - first) * 1e3)));
    double lowest = 1, correctionLow = 1, correctionHigh = -1;
    for (const Sample& x : s) {
        if (x.time < stall + 0.6)
            continue;
        lowest = std::min(lowest, x.delay);
        correctionLow = std::min(correctionLow, x.correction);
        correctionHigh = std::max(correctionHigh, x.correction);
    }
    qInfo("first %.1f ms, back at %.1f ms, lowest after %.1f ms, correction %.0f .. %.0f ppm", first * 1e3, level * 1e3,
        lowest * 1e3, correctionLow * 1e6, correctionHigh * 1e6);
    // Back down within the bound of the correction, never more than 2 ms below the target.
    QVERIFY(correctionLow >= -DriftController::kMaxCorrection);
    QVERIFY2(lowest > target - 0.002, qPrintable(QString::number((lowest - target) * 1e3)));
    QVERIFY2(worstDistance(s, target, stall + 30) < 0.001,
        qPrintable(QString::number(worstDistance(s, target, stall + 30) * 1e3)));
    // And the correction settles where the clocks put it.
    const double steady = 1 / rho - 1;
    QVERIFY2(std::abs(s.back().correction - steady) < 100e-6, qPrintable(QString::number(s.back().correction * 1e6)));
    QVERIFY2(correctionHigh < steady + 200e-6, qPrintable(QString::number(correctionHigh * 1e6)));
}

// A playback device that stops consuming makes the delay grow by a second
// per second: no clock does that, nothing is steered.
void DriftControllerTest::stalledPlaybackIsNoDrift()
{
    DriftController c;
    double t = 0;
    for (int i = 0; i < 2000; ++i, t += kBlock / kNominal) {
        DriftController::Observation o;
        o.captureTime = o.playbackTime = t;
        o.captured = t;
        o.played = t > 2 ? 2 : t;
        o.delay = 0.04 + (t > 2 ? t - 2 : 0);
        c.update(o);
    }
    QVERIFY(!c.engaged());
    QCOMPARE(c.correction(), 0.0);
}

// Engaged at 1000 ppm, the delay steps by 20 ms (the server's quantum
// changed): the target moves with it, so the correction does not swing to
// undo the step, and the delay is held at the new level.
void DriftControllerTest::stepWhileEngagedMovesTheTarget()
{
    constexpr double rho = 1 + 1000e-6;
    DriftController c;
    Setup setup = clocks(kNominal * rho, kNominal, 192, 5);
    setup.steps = {{40, -20, false}};
    ClockPair pair(setup);
    const std::vector<Sample> s = pair.run(c, 120);
    QVERIFY(c.engaged());
    QVERIFY(pair.engagedAt < 40);
    QCOMPARE(pair.underruns, 0);
    const double before = meanDelay(s, 30, 40);
    const double after = meanDelay(s, 100, 120);
    qInfo("held at %.2f ms before the step, %.2f ms after; target %.2f ms", before * 1e3, after * 1e3, c.target() * 1e3);
    QVERIFY2(std::abs(after - (before - 0.02)) < 0.0015, qPrintable(QString::number((after - before) * 1e3)));
    // A moment's swing while the step is found, then back where the clocks'
    // ratio puts it; taking the step back instead would hold the correction
    // far off it for seconds.
    const double steady = 1 / rho - 1;
    double farthest = 0;
    for (const Sample& x : s)
        if (x.time > 42)
            farthest = std::max(farthest, std::abs(x.correction - steady));
    QVERIFY2(farthest < 250e-6, qPrintable(QString::number(farthest * 1e6)));
}

// The clocks' ratio moves by half a per cent right after the drift was found
// (as if the first estimate had been that far off): the controller gets back
// to the target within a minute and stays there, and the correction settles
// where the new ratio puts it.
void DriftControllerTest::wrongEstimateIsCorrected_data()
{
    QTest::addColumn<double>("firstPpm");
    QTest::addColumn<double>("thenPpm");
    QTest::newRow("found +1000 ppm, then -4000") << 1000.0 << -4000.0;
    QTest::newRow("found -1000 ppm, then +4000") << -1000.0 << 4000.0;
    QTest::newRow("found +1000 ppm, then +4500") << 1000.0 << 4500.0;
}

void DriftControllerTest::wrongEstimateIsCorrected()
{
    QFETCH(double, firstPpm);
    QFETCH(double, thenPpm);
    DriftController c;
    Setup setup = clocks(kNominal * (1 + firstPpm * 1e-6), kNominal, 192, 5);
    // Found within a few seconds at 1000 ppm; the ratio changes right after.
    setup.changeAt = 8;
    setup.changedHz = kNominal * (1 + thenPpm * 1e-6);
    ClockPair pair(setup);
    const std::vector<Sample> s = pair.run(c, 180);
    QVERIFY(c.engaged());
    QVERIFY2(pair.engagedAt > 0 && pair.engagedAt < setup.changeAt, qPrintable(QString::number(pair.engagedAt)));
    QCOMPARE(pair.underruns, 0);
    double lastFar = 0;
    for (const Sample& x : s)
        if (std::abs(x.delay - c.target()) > 0.001)
            lastFar = x.time;
    qInfo("engaged after %.1f s at %.0f ppm; within 1 ms of the target from %.1f s on", pair.engagedAt,
        c.drift() * 1e6, lastFar);
    QVERIFY2(lastFar < setup.changeAt + 60, qPrintable(QString::number(lastFar)));
    const double steady = 1 / (1 + thenPpm * 1e-6) - 1;
    QVERIFY2(std::abs(s.back().correction - steady) < 50e-6,
        qPrintable(QStringLiteral("%1 ppm, expected %2").arg(s.back().correction * 1e6).arg(steady * 1e6)));
}

QTEST_GUILESS_MAIN(DriftControllerTest)
#include "tst_driftcontroller.moc"
