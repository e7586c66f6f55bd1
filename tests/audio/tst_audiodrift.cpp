// AudioThread between two test devices that keep time by clocks of their
// own (TestPcmPlugin.cpp, "realtime" with "clock_ppm"): a playback device
// whose clock runs 0.1 % fast or slow against the capture device's, both on
// one clock, and a playback device at another rate. The delay is measured by
// the test from the devices' own event logs (DelayLog.h).

#include "audio/AudioThread.h"

#include "AlsaSandbox.h"
#include "DelayLog.h"
#include "ToneCheck.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

using korvane::test::AlsaSandbox;
using korvane::test::checkTone;
using korvane::test::DelayPoint;
using korvane::test::ToneReport;

namespace {

std::mutex logLock;
QStringList debugLines;

void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // The test's own figures.
    if (type == QtInfoMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return;
    }
    std::lock_guard<std::mutex> g(logLock);
    if (type == QtDebugMsg)
        debugLines << text;
    else
        debugLines << QStringLiteral("[%1] ").arg(int(type)) + text;
}

QStringList logged()
{
    std::lock_guard<std::mutex> g(logLock);
    return debugLines;
}

QString devices(const QString& capture, const QString& playback)
{
    return QStringLiteral(
        "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true verbose true %1 }\n"
        "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" data \"@DIR@/out.raw\" realtime true "
        "verbose true %2 }\n")
        .arg(capture, playback);
}

std::vector<DelayPoint> delays(const QStringList& lines, double captureRate, double capturePpm, double playbackRate)
{
    return korvane::test::passThroughDelays(lines, captureRate, capturePpm, playbackRate);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> between(const std::vector<DelayPoint>& d, double from, double to)
{
    std::vector<double> out;
    for (const DelayPoint& p : d)
        if (p.t >= from && p.t < to)
            out.push_back(p.ms);
    return out;
}

ToneReport judgeOutput(const QByteArray& raw, double rate)
{
    const auto* s = reinterpret_cast<const int16_t*>(raw.constData());
    // Not judged: the first two seconds.
    return checkTone(s, size_t(raw.size()) / 4, 2, rate, size_t(2 * rate));
}

const QRegularExpression kEngaged(
    QStringLiteral("^Audio-Takt: Aufnahme weicht um (-?\\d+) ppm von der Wiedergabe ab, Ausgleich aktiv$"));

} // namespace

class AudioDriftTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(recordMessage); }
    void init();
    void cleanup();

    void holdsTheDelay_data();
    void holdsTheDelay();
    void oneClockStaysBitExact_data();
    void oneClockStaysBitExact();
    void convertsToThePlaybackRate_data();
    void convertsToThePlaybackRate();
    void ridesOutCaptureStalls_data();
    void ridesOutCaptureStalls();

private:
    void run(double seconds);

    std::unique_ptr<AlsaSandbox> alsa;
    std::unique_ptr<AudioThread> thread;
};

void AudioDriftTest::init()
{
    alsa = std::make_unique<AlsaSandbox>();
    QVERIFY(alsa->isValid());
    std::lock_guard<std::mutex> g(logLock);
    debugLines.clear();
}

void AudioDriftTest::cleanup()
{
    if (thread) {
        thread->stop();
        QVERIFY(thread->wait(QDeadlineTimer(10000)));
        thread.reset();
    }
}

void AudioDriftTest::run(double seconds)
{
    thread = std::make_unique<AudioThread>(QStringLiteral("cap"));
    bool failed = false;
    connect(
        thread.get(), &AudioThread::errorOccurred, this, [&failed](const QString&) { failed = true; },
        Qt::DirectConnection);
    thread->start();
    QTest::qWait(int(seconds * 1000));
    thread->stop();
    QVERIFY(thread->wait(QDeadlineTimer(5000)));
    thread.reset();
    QVERIFY(!failed);
}

// The playback clock 0.1 % off: the delay leaves the level the stream
// started at by no more than a few milliseconds and is held 4 ms above it (on its
// own it would move 1 ms every second, and the queue would run dry after
// about 20 s or fill up); after an underrun in the middle it settles there again.
// The sound written stays free of discontinuities.
void AudioDriftTest::holdsTheDelay_data()
{
    QTest::addColumn<double>("playbackPpm");
    QTest::addColumn<double>("underrunAt"); // seconds of playback, negative: none
    QTest::addColumn<double>("seconds");
    QTest::newRow("playback 0.1 % fast") << 1000.0 << -1.0 << 12.0;
    QTest::newRow("playback 0.1 % slow") << -1000.0 << -1.0 << 12.0;
    QTest::newRow("playback 0.1 % fast, underrun after 6 s") << 1000.0 << 6.0 << 14.0;
}

void AudioDriftTest::holdsTheDelay()
{
    QFETCH(double, playbackPpm);
    QFETCH(double, underrunAt);
    QFETCH(double, seconds);
    QString playback = QStringLiteral("clock_ppm %1").arg(playbackPpm);
    if (underrunAt >= 0)
        playback += QStringLiteral(" xrun_at %1").arg(qint64(underrunAt * 48000));
    QVERIFY(alsa->install(devices(QStringLiteral("tone 3000"), playback)));
    run(seconds);

    const QStringList lines = alsa->eventLines();
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^pb underrun"))).size(), 0);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^(cap|pb) overrun"))).size(), 0);
    const std::vector<DelayPoint> d = delays(lines, 48000, 0, 48000);
    QVERIFY(!d.empty());
    const double end = d.back().t;
    QVERIFY(end > seconds - 2);
    // The level the stream started at, and the one after the underrun. Once
    // the drift is found the delay is held 4 ms above where it started, for
    // room; it neither falls far below the start nor rises far above that.
    const double start = median(between(d, 0.5, 1.5));
    const double restart = underrunAt >= 0 ? median(between(d, underrunAt + 0.5, underrunAt + 1.5)) : start;
    const double held = start + 4;
    double worst = 0;
    for (const DelayPoint& p : d) {
        if (p.t < 2 || (underrunAt >= 0 && p.t >= underrunAt - 0.1 && p.t < underrunAt + 2))
            continue;
        worst = std::max({worst, start - p.ms, p.ms - held});
    }
    const double last = median(between(d, end - 3, end + 1));
    qInfo("delay at the start %.2f ms, after the underrun %.2f ms, farthest outside %.2f ms, last 3 s %.2f ms", start,
        restart, worst, last);
    QVERIFY2(start > 20 && start < 60, qPrintable(QString::number(start)));
    QVERIFY2(worst <= 5, qPrintable(QString::number(worst)));
    QVERIFY2(std::abs(last - held) <= 1.5, qPrintable(QString::number(last - held)));
    // The underrun's own level is again a start with two blocks queued.
    QVERIFY2(std::abs(restart - start) <= 3, qPrintable(QString::number(restart - start)));

    const ToneReport tone = judgeOutput(alsa->data(QStringLiteral("out.raw")), 48000);
    QVERIFY(tone.last > tone.first + size_t(48000 * (seconds - 4)));
    QVERIFY2(tone.discontinuities == 0,
        qPrintable(QStringLiteral("%1, first at frame %2")
                       .arg(tone.discontinuities)
                       .arg(tone.where.empty() ? 0 : tone.where.front())));

    // One line, with the drift of the capture clock against the playback clock.
    const QStringList engaged = logged().filter(kEngaged);
    QCOMPARE(engaged.size(), 1);
    const double expectedPpm = (1 / (1 + playbackPpm * 1e-6) - 1) * 1e6;
    const double statedPpm = kEngaged.match(engaged.first()).captured(1).toDouble();
    QVERIFY2(std::abs(statedPpm - expectedPpm) <= std::abs(expectedPpm) * 0.35,
        qPrintable(QStringLiteral("%1 ppm, expected %2").arg(statedPpm).arg(expectedPpm)));
}

// One clock on both sides, also one that is itself 0.1 % off its nominal
// rate: the counter arrives exactly as captured, and nothing engages.
void AudioDriftTest::oneClockStaysBitExact_data()
{
    QTest::addColumn<double>("ppm");
    QTest::newRow("both nominal") << 0.0;
    QTest::newRow("both 0.1 % fast") << 1000.0;
    QTest::newRow("both 0.1 % slow") << -1000.0;
}

void AudioDriftTest::oneClockStaysBitExact()
{
    QFETCH(double, ppm);
    const QString clock = QStringLiteral("clock_ppm %1").arg(ppm);
    QVERIFY(alsa->install(devices(clock, clock)));
    run(6);
    QCOMPARE(logged(), QStringList {QStringLiteral("Audio Capture: 48000 Hz, 2 ch")});
    const QByteArray out = alsa->data(QStringLiteral("out.raw"));
    const auto* s = reinterpret_cast<const uint16_t*>(out.constData());
    const qsizetype frames = out.size() / 4;
    QVERIFY2(frames > 5 * 48000, qPrintable(QString::number(frames)));
    for (qsizetype i = 0; i < frames; ++i) {
        const uint32_t n = uint32_t(s[2 * i]) | uint32_t(s[2 * i + 1]) << 16;
        if (n != uint32_t(i))
            QFAIL(qPrintable(QStringLiteral("frame %1 carries %2").arg(i).arg(n)));
    }
}

// A playback device that offers only another rate than the capture device
// settled on: the sound is converted to it, so the tone keeps its pitch and
// the queue does not run dry (passed on unchanged it played 9 % off pitch and
// ran dry, or filled, all the time).
void AudioDriftTest::convertsToThePlaybackRate_data()
{
    QTest::addColumn<int>("captureRate");
    QTest::addColumn<int>("playbackRate");
    QTest::newRow("44100 Hz grabber, 48000 Hz card") << 44100 << 48000;
    QTest::newRow("48000 Hz grabber, 44100 Hz card") << 48000 << 44100;
}

void AudioDriftTest::convertsToThePlaybackRate()
{
    QFETCH(int, captureRate);
    QFETCH(int, playbackRate);
    QVERIFY(alsa->install(devices(
        QStringLiteral("tone 3000 rates [%1]").arg(captureRate), QStringLiteral("rates [%1]").arg(playbackRate))));
    run(4);
    const QStringList lines = alsa->eventLines();
    QCOMPARE(lines.filter(QLatin1String("cap hw_params")).value(0).section(QLatin1Char(' '), 2, 3),
        QStringLiteral("rate=%1 channels=2").arg(captureRate));
    // Asked for the capture rate, the device settled on its own.
    QCOMPARE(lines.filter(QLatin1String("pb hw_params")).value(0).section(QLatin1Char(' '), 2, 3),
        QStringLiteral("rate=%1 channels=2").arg(playbackRate));
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^pb underrun"))).size(), 0);
    const std::vector<DelayPoint> d = delays(lines, captureRate, 0, playbackRate);
    const double start = median(between(d, 0.5, 1.5));
    const double last = median(between(d, d.back().t - 1, d.back().t + 1));
    QVERIFY2(std::abs(last - start) <= 1.5, qPrintable(QStringLiteral("%1 -> %2 ms").arg(start).arg(last)));

    const ToneReport tone = judgeOutput(alsa->data(QStringLiteral("out.raw")), playbackRate);
    QVERIFY(tone.last > tone.first + size_t(playbackRate * 2));
    QCOMPARE(tone.discontinuities, size_t(0));
    QVERIFY2(std::abs(tone.meanHz - 3000) < 0.3, qPrintable(QString::number(tone.meanHz, 'f', 3)));
    QCOMPARE(logged(),
        QStringList({QStringLiteral("Audio Capture: %1 Hz, 2 ch").arg(captureRate),
            QStringLiteral("Audio Playback: %1 Hz, umgerechnet von %2 Hz").arg(playbackRate).arg(captureRate)}));
}

// A capture device whose position stands still for a while now and then and
// catches up at once, as a card on an emulated USB bus does (in the VM the
// bus moved up to 10 ms unevenly while the machine was otherwise idle, and a
// loopback card moves once a jiffy): with one clock on both sides the counter
// still arrives exactly as captured, without an underrun, since the playback
// queue never runs lower than a block between two reads.
void AudioDriftTest::ridesOutCaptureStalls_data()
{
    QTest::addColumn<int>("stallMs");
    QTest::newRow("4 ms, as a loopback card's jiffy") << 4;
    QTest::newRow("10 ms, as an emulated USB bus") << 10;
}

void AudioDriftTest::ridesOutCaptureStalls()
{
    QFETCH(int, stallMs);
    // Out of step with the blocks, so that stalls fall on every part of one.
    QVERIFY(alsa->install(devices(QStringLiteral("stall_every 730 stall_ms %1").arg(stallMs), QString())));
    run(6);
    const QStringList lines = alsa->eventLines();
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^(cap|pb) (underrun|overrun)"))), QStringList());
    QCOMPARE(logged(), QStringList {QStringLiteral("Audio Capture: 48000 Hz, 2 ch")});
    const QByteArray out = alsa->data(QStringLiteral("out.raw"));
    const auto* s = reinterpret_cast<const uint16_t*>(out.constData());
    const qsizetype frames = out.size() / 4;
    QVERIFY2(frames > 5 * 48000, qPrintable(QString::number(frames)));
    for (qsizetype i = 0; i < frames; ++i) {
        const uint32_t n = uint32_t(s[2 * i]) | uint32_t(s[2 * i + 1]) << 16;
        if (n != uint32_t(i))
            QFAIL(qPrintable(QStringLiteral("frame %1 carries %2").arg(i).arg(n)));
    }
}

QTEST_GUILESS_MAIN(AudioDriftTest)
#include "tst_audiodrift.moc"
