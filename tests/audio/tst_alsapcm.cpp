// The transfers of the sound pass-through against a device whose wake-ups do
// not fall on the reader's period ends, as dsnoop's fall on its slave's: what
// a wake-up brings is read at that wake-up, not one period later.

#include "AlsaSandbox.h"
#include "audio/AlsaPcm.h"

#include <QtTest>

#include <vector>

using korvane::test::AlsaSandbox;

class AlsaPcmTest : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatAWakeUpBrings_data();
    void readsWhatAWakeUpBrings();
};

void AlsaPcmTest::readsWhatAWakeUpBrings_data()
{
    QTest::addColumn<int>("step"); // frames a wake-up brings
    QTest::newRow("600 frames, a little more than half a block") << 600;
    QTest::newRow("1000 frames, a little less than a block") << 1000;
}

// Each wake-up brings less than the block asked for (1024 frames, the
// period). Reading it then keeps the capture side's backlog below one step;
// waiting for a whole block takes it up to a step more and delivers the
// block a wake-up late.
void AlsaPcmTest::readsWhatAWakeUpBrings()
{
    QFETCH(int, step);
    AlsaSandbox alsa;
    QVERIFY(alsa.isValid());
    QVERIFY(alsa.install(
        QStringLiteral("pcm.cap { type korvanetest tag \"cap\" realtime true step %1 }\n").arg(step)));

    korvane::alsa::Pcm pcm;
    QCOMPARE(korvane::alsa::open(pcm, "cap", SND_PCM_STREAM_CAPTURE), 0);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm.get(), hw);
    QCOMPARE(snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    QCOMPARE(snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE), 0);
    QCOMPARE(snd_pcm_hw_params_set_channels(pcm.get(), hw, 2), 0);
    QCOMPARE(snd_pcm_hw_params_set_rate(pcm.get(), hw, 48000, 0), 0);
    snd_pcm_uframes_t period = 1024, buffer = 4096;
    QCOMPARE(snd_pcm_hw_params_set_buffer_size_near(pcm.get(), hw, &buffer), 0);
    QCOMPARE(snd_pcm_hw_params_set_period_size_near(pcm.get(), hw, &period, nullptr), 0);
    QCOMPARE(snd_pcm_hw_params(pcm.get(), hw), 0);
    QCOMPARE(period, snd_pcm_uframes_t(1024));
    QCOMPARE(snd_pcm_prepare(pcm.get()), 0);

    std::vector<int16_t> block(1024 * 2);
    int reads = 0, oneStep = 0;
    long long total = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 600) {
        const snd_pcm_sframes_t n = korvane::alsa::readCapture(pcm.get(), block.data(), 1024);
        QVERIFY2(n >= 0, snd_strerror(int(n)));
        if (n == 0)
            continue;
        ++reads;
        total += n;
        // A read at the wake-up takes what that one wake-up brought.
        oneStep += n == step;
    }
    QVERIFY(reads >= 10);
    // Most reads, not all: the test thread itself may be late now and then
    // on a loaded machine, and then takes two steps at once.
    QVERIFY2(oneStep * 10 >= reads * 8, qPrintable(QStringLiteral("%1 of %2 reads took one step").arg(oneStep).arg(reads)));
    QVERIFY(total > 0);
}

QTEST_GUILESS_MAIN(AlsaPcmTest)
#include "tst_alsapcm.moc"
