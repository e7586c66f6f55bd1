// Resampler (libspeexdsp) on its own, judged by what a listener hears of a
// steady tone (ToneCheck): the measure itself first, against faults made by
// hand, then the ratio, the rate conversion and the change from unchanged
// samples to resampled ones.

#include "ToneCheck.h"
#include "audio/Resampler.h"

#include <QTest>

#include <cmath>
#include <vector>

using korvane::test::checkTone;
using korvane::test::ToneReport;
using korvane::test::toneSample;

namespace {

constexpr double kHz = 3000;
constexpr double kAmplitude = 10000;

// Stereo tone of `frames` frames from frame `from` at `rate`.
std::vector<int16_t> tone(size_t frames, double rate, uint64_t from = 0)
{
    std::vector<int16_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = toneSample(from + i, kHz, rate, kAmplitude);
    return out;
}

ToneReport judge(const std::vector<int16_t>& stereo, double rate)
{
    return checkTone(stereo.data(), stereo.size() / 2, 2, rate, 0);
}

// Runs `in` through r block by block; correctionAt gives the correction for
// each block.
template<typename F>
std::vector<int16_t> resample(Resampler& r, const std::vector<int16_t>& in, F correctionAt, size_t block = 1024)
{
    std::vector<int16_t> out;
    std::vector<int16_t> buf(r.maxOutput(block) * 2);
    for (size_t at = 0; at < in.size() / 2; at += block) {
        const size_t n = std::min(block, in.size() / 2 - at);
        r.setCorrection(correctionAt(at));
        const size_t got = r.process(in.data() + 2 * at, n, buf.data());
        out.insert(out.end(), buf.begin(), buf.begin() + qsizetype(2 * got));
    }
    return out;
}

} // namespace

class ResamplerTest : public QObject
{
    Q_OBJECT

private slots:
    void toneCheckSeesEveryFault_data();
    void toneCheckSeesEveryFault();
    void followsTheRatio_data();
    void followsTheRatio();
    void ratioChangingEveryBlockIsNoFault();
    void convertsTheRate_data();
    void convertsTheRate();
    void continuesSeamlesslyAfterUnchangedFrames();
};

// One dropped frame, one repeated frame, one millisecond of silence, one
// sample off by 2 % of the amplitude: each is one discontinuity, wherever it
// falls in the tone's phase; the clean tone has none.
void ResamplerTest::toneCheckSeesEveryFault_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("expected");
    QTest::newRow("clean") << 0 << 0;
    QTest::newRow("one frame dropped") << 1 << 1;
    QTest::newRow("one frame repeated") << 2 << 1;
    QTest::newRow("1 ms of silence") << 3 << 1;
    QTest::newRow("one sample off by 2 %") << 4 << 1;
}

void ResamplerTest::toneCheckSeesEveryFault()
{
    QFETCH(int, fault);
    QFETCH(int, expected);
    // Every phase of the tone within its period of 16 frames.
    for (size_t at = 24000; at < 24016; ++at) {
        std::vector<int16_t> s = tone(48000, 48000);
        if (fault == 1)
            s.erase(s.begin() + qsizetype(2 * at), s.begin() + qsizetype(2 * at + 2));
        if (fault == 2)
            s.insert(s.begin() + qsizetype(2 * at), s.begin() + qsizetype(2 * at - 2), s.begin() + qsizetype(2 * at));
        if (fault == 3)
            std::fill(s.begin() + qsizetype(2 * at), s.begin() + qsizetype(2 * at + 96), int16_t(0));
        if (fault == 4)
            s[2 * at] = int16_t(s[2 * at] + 200);
        const ToneReport rep = judge(s, 48000);
        QVERIFY2(rep.discontinuities == size_t(expected),
            qPrintable(QStringLiteral("at %1: %2 (largest clean residual %3)")
                           .arg(at)
                           .arg(rep.discontinuities)
                           .arg(rep.maxResidual)));
        if (expected)
            QVERIFY(rep.where.front() >= at - 2 && rep.where.front() <= at + 2);
        // Rounding noise only: far below what a fault makes.
        if (fault == 0)
            QVERIFY2(rep.maxResidual < 0.002 * kAmplitude, qPrintable(QString::number(rep.maxResidual)));
    }
}

// Output frames per input frame are 1 + correction; the tone's pitch falls
// by the same factor, and the sound stays clean.
void ResamplerTest::followsTheRatio_data()
{
    QTest::addColumn<double>("correction");
    for (double c : {-0.005, -0.001, -0.0001, 0.0001, 0.001, 0.005})
        QTest::newRow(qPrintable(QStringLiteral("%1 ppm").arg(c * 1e6))) << c;
}

void ResamplerTest::followsTheRatio()
{
    QFETCH(double, correction);
    Resampler r(2, 48000, 48000);
    QVERIFY(r.isValid());
    const size_t frames = 10 * 48000;
    const std::vector<int16_t> out = resample(r, tone(frames, 48000), [&](size_t) { return correction; });
    const double expected = double(frames) * (1 + correction);
    // The ratios on offer lie a few ppm apart away from 1:1, and the
    // filter holds back half its length.
    constexpr double kStep = 8e-6;
    QVERIFY2(std::abs(double(out.size() / 2) - expected) <= double(r.historyFrames()) / 2 + kStep * double(frames),
        qPrintable(QStringLiteral("%1 frames, expected %2").arg(out.size() / 2).arg(expected)));
    QVERIFY2(std::abs(r.ratio() * (1 + correction) - 1) < kStep, qPrintable(QString::number(r.ratio(), 'g', 12)));
    const ToneReport rep = judge(out, 48000);
    QCOMPARE(rep.discontinuities, size_t(0));
    QVERIFY2(std::abs(rep.meanHz - kHz / (1 + correction)) < kHz * kStep,
        qPrintable(QStringLiteral("%1 Hz").arg(rep.meanHz, 0, 'f', 4)));
    QVERIFY(std::abs(rep.amplitude - kAmplitude) < kAmplitude * 0.01);
}

// A correction that changes with every block, across its whole range and
// through 1:1, as a controller's does: no click anywhere.
void ResamplerTest::ratioChangingEveryBlockIsNoFault()
{
    Resampler r(2, 48000, 48000);
    const size_t frames = 20 * 48000;
    const std::vector<int16_t> out = resample(r, tone(frames, 48000),
        [&](size_t at) { return 0.005 * std::sin(2 * korvane::test::kPi * double(at) / double(frames) * 3); });
    const ToneReport rep = judge(out, 48000);
    QVERIFY2(rep.discontinuities == 0,
        qPrintable(QStringLiteral("%1, first at %2")
                       .arg(rep.discontinuities)
                       .arg((rep.where.empty() ? 0 : rep.where.front()))));
    QVERIFY2(rep.maxResidual < 0.005 * kAmplitude, qPrintable(QString::number(rep.maxResidual)));
}

// A grabber at 44100 Hz, a card at 48000 Hz, and the other way round: as
// many frames as the rates say, and the tone keeps its pitch in hertz.
void ResamplerTest::convertsTheRate_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::newRow("44100 -> 48000") << 44100 << 48000;
    QTest::newRow("48000 -> 44100") << 48000 << 44100;
    QTest::newRow("32000 -> 48000") << 32000 << 48000;
}

void ResamplerTest::convertsTheRate()
{
    QFETCH(int, in);
    QFETCH(int, out);
    Resampler r(2, unsigned(in), unsigned(out));
    QVERIFY(r.isValid());
    const size_t frames = 5 * size_t(in);
    const std::vector<int16_t> res = resample(r, tone(frames, in), [](size_t) { return 0.0; });
    const double expected = double(frames) * out / in;
    QVERIFY2(std::abs(double(res.size() / 2) - expected) <= 64,
        qPrintable(QStringLiteral("%1 frames, expected %2").arg(res.size() / 2).arg(expected)));
    const ToneReport rep = judge(res, out);
    QCOMPARE(rep.discontinuities, size_t(0));
    QVERIFY2(std::abs(rep.meanHz - kHz) < kHz * 8e-6, qPrintable(QStringLiteral("%1 Hz").arg(rep.meanHz, 0, 'f', 4)));
}

// A second of frames passed on unchanged, then resampling from there on: the
// first frame resampled is the one after the last passed on, so the sound
// goes on with no frame repeated or skipped.
void ResamplerTest::continuesSeamlesslyAfterUnchangedFrames()
{
    Resampler r(2, 48000, 48000);
    const size_t passed = 48000 + 517;
    const std::vector<int16_t> in = tone(4 * 48000, 48000);
    std::vector<int16_t> out(in.begin(), in.begin() + qsizetype(2 * passed));
    r.continueAfter(in.data() + 2 * (passed - r.historyFrames()));
    const std::vector<int16_t> rest(in.begin() + qsizetype(2 * passed), in.end());
    const std::vector<int16_t> tail = resample(r, rest, [](size_t at) { return at ? 0.002 : 0.0; });
    out.insert(out.end(), tail.begin(), tail.end());

    const ToneReport rep = judge(out, 48000);
    QVERIFY2(
        rep.discontinuities == 0, qPrintable(QStringLiteral("at %1").arg((rep.where.empty() ? 0 : rep.where.front()))));
    // The first block runs at 1:1: its frames are the input's next frames,
    // up to the filter's passband (a frame early or late would differ by a
    // third of the amplitude).
    int worst = 0;
    for (size_t k = 0; k < 512; ++k)
        worst = std::max(worst, std::abs(out[2 * (passed + k)] - in[2 * (passed + k)]));
    QVERIFY2(worst < 0.01 * kAmplitude, qPrintable(QString::number(worst)));
}

QTEST_GUILESS_MAIN(ResamplerTest)
#include "tst_resampler.moc"
