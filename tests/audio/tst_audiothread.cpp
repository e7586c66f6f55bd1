// AudioThread against ALSA itself: private configurations built from ALSA's
// own plug-ins (file, null, multi, mulaw) and the test device of
// TestPcmPlugin.cpp, which records what the thread does to it.

#include "audio/AudioThread.h"

#include "AlsaSandbox.h"
#include "ProcStats.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <dlfcn.h>
#include <functional>
#include <memory>
#include <mutex>

using korvane::test::AlsaSandbox;
using korvane::test::ProcStats;

// ALSA's I/O plug-in layer, through which the test device runs, reports every
// resume as a success. Here the device's own answer is handed on, as the
// kernel hands on a sound card driver's: -EAGAIN while it is still waking up,
// -ENOSYS when it cannot resume at all.
extern "C" int snd_pcm_resume(snd_pcm_t* pcm)
{
    using Resume = int (*)(snd_pcm_t*);
    using Answer = int (*)(snd_pcm_t*);
    static const auto real = reinterpret_cast<Resume>(dlsym(RTLD_NEXT, "snd_pcm_resume"));
    const int err = real(pcm);
    void* device = dlopen(KORVANE_TEST_PCM_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!device)
        return err;
    const auto answer = reinterpret_cast<Answer>(dlsym(device, "korvanetest_resume_answer"));
    const int given = answer ? answer(pcm) : 1;
    dlclose(device);
    return err == 0 && given < 0 ? given : err;
}

namespace {

// The test device's count of calls that its "hang" option holds, and the
// release of them.
int hungCalls()
{
    void* device = dlopen(KORVANE_TEST_PCM_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!device)
        return 0;
    const auto hung = reinterpret_cast<int (*)()>(dlsym(device, "korvanetest_hung"));
    const int n = hung ? hung() : 0;
    dlclose(device);
    return n;
}

void releaseHungCalls()
{
    void* device = dlopen(KORVANE_TEST_PCM_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!device)
        return;
    if (const auto release = reinterpret_cast<void (*)()>(dlsym(device, "korvanetest_release")))
        release();
    dlclose(device);
}

// Log lines of all threads, recorded instead of printed.
struct MessageLog {
    std::mutex lock;
    QList<QPair<QtMsgType, QString>> lines;
    // Called on the thread that logs, so that a test can see what the devices
    // had done at the moment a line was written.
    std::function<void(const QString&)> onLine;
};
MessageLog messages;

void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    std::function<void(const QString&)> hook;
    {
        std::lock_guard<std::mutex> g(messages.lock);
        messages.lines.append({type, text});
        hook = messages.onLine;
    }
    if (hook)
        hook(text);
}

QStringList logged(QtMsgType type)
{
    std::lock_guard<std::mutex> g(messages.lock);
    QStringList out;
    for (const auto& [t, text] : messages.lines)
        if (t == type)
            out << text;
    return out;
}

constexpr int kInFrames = 10 * 1024 + 512;
constexpr int kClockFrames = 11 * 1024;
constexpr int kBlock = 1024;

// A capture device "cap" and the playback device "default", both the test
// device with the given options, logging to the sandbox's event log; the
// playback one keeps what it is given in out.raw.
QString devices(const QString& capture, const QString& playback)
{
    return QStringLiteral(
        "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" %1 }\n"
        "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" data \"@DIR@/out.raw\" %2 }\n")
        .arg(capture, playback);
}

// The test device's capture pattern for frames [from, to).
QByteArray pattern(uint64_t from, uint64_t to, int channels)
{
    QByteArray out;
    out.reserve(qsizetype((to - from) * channels * 2));
    for (uint64_t f = from; f < to; ++f) {
        for (int c = 0; c < channels; ++c) {
            const uint64_t v = c == 0 ? f : c == 1 ? f >> 16 : f + c;
            const uint16_t sample = uint16_t(v & 0xffff);
            out.append(char(sample & 0xff)).append(char(sample >> 8));
        }
    }
    return out;
}

qsizetype framesIn(const QByteArray& bytes, int channels)
{
    return bytes.size() / (2 * channels);
}

// The events without the stops that ALSA issues on its own whenever a
// device is closed or drained, and without the software parameters that it
// installs along with the hardware ones.
QStringList lifecycle(const QStringList& events)
{
    QStringList out;
    for (const QString& e : events)
        if (!e.endsWith(QLatin1String(" stop")) && !e.endsWith(QLatin1String(" sw_params")))
            out << e;
    return out;
}

// The value of `name=` in an event line.
long long field(const QString& line, const QString& name)
{
    return line.section(name + QLatin1Char('='), 1).section(QLatin1Char(' '), 0, 0).toLongLong();
}

// Number of events that begin with `name` ("cap close").
int countOf(const QStringList& events, const QString& name)
{
    return int(events.count(name));
}

} // namespace

class AudioThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passesSamplesUnchanged_data();
    void passesSamplesUnchanged();
    void settlesOnNearestValues_data();
    void settlesOnNearestValues();
    void setupFailure_data();
    void setupFailure();
    void streamingFault_data();
    void streamingFault();
    void removedCaptureDeviceIsLoggedOnce();
    void stopBeforeStart();
    void stopRightAfterStart();
    void stopEndsPromptly_data();
    void stopEndsPromptly();
    void drainsPlaybackThenClosesCaptureThenPlayback();
    void playbackStartsWithTwoBlocksQueued_data();
    void playbackStartsWithTwoBlocksQueued();
    void stopWhileCaptureStallsMidBlock_data();
    void stopWhileCaptureStallsMidBlock();
    void playbackThatStopsConsumingIsDropped_data();
    void playbackThatStopsConsumingIsDropped();
    void playbackThatTakesNothingIsReopened();
    void serverGoneAndBack_data();
    void serverGoneAndBack();
    void stopWhileReopening();
    void stopAfterAHungCallReturns_data();
    void stopAfterAHungCallReturns();

private:
    // Starts a thread on `device`. Errors are collected as they are emitted,
    // together with the device events that had happened by then.
    AudioThread* start(const QString& device);
    bool stopAndJoin(int timeoutMs = 5000);
    QStringList errorTexts();
    QList<bool> soundStates();

    std::unique_ptr<AlsaSandbox> alsa;
    std::unique_ptr<AudioThread> thread;
    std::mutex errorLock;
    QStringList errors;
    QStringList eventsAtError;
    QList<bool> sound;
};

void AudioThreadTest::initTestCase()
{
    qInstallMessageHandler(recordMessage);
}

void AudioThreadTest::init()
{
    alsa = std::make_unique<AlsaSandbox>();
    QVERIFY(alsa->isValid());
    std::lock_guard<std::mutex> g(messages.lock);
    messages.lines.clear();
    messages.onLine = nullptr;
    std::lock_guard<std::mutex> e(errorLock);
    errors.clear();
    eventsAtError.clear();
    sound.clear();
}

void AudioThreadTest::cleanup()
{
    releaseHungCalls();
    if (thread) {
        thread->stop();
        QVERIFY(thread->wait(QDeadlineTimer(10000)));
        thread.reset();
    }
    std::lock_guard<std::mutex> g(messages.lock);
    messages.onLine = nullptr;
}

AudioThread* AudioThreadTest::start(const QString& device)
{
    thread = std::make_unique<AudioThread>(device);
    connect(
        thread.get(), &AudioThread::errorOccurred, this,
        [this](const QString& m) {
            const QStringList now = alsa->events();
            std::lock_guard<std::mutex> g(errorLock);
            errors << m;
            eventsAtError = now;
        },
        Qt::DirectConnection);
    connect(
        thread.get(), &AudioThread::soundAvailable, this,
        [this](bool available) {
            std::lock_guard<std::mutex> g(errorLock);
            sound << available;
        },
        Qt::DirectConnection);
    thread->start();
    return thread.get();
}

QList<bool> AudioThreadTest::soundStates()
{
    std::lock_guard<std::mutex> g(errorLock);
    return sound;
}

bool AudioThreadTest::stopAndJoin(int timeoutMs)
{
    thread->stop();
    return thread->wait(QDeadlineTimer(timeoutMs));
}

QStringList AudioThreadTest::errorTexts()
{
    std::lock_guard<std::mutex> g(errorLock);
    return errors;
}

// The bytes of the capture device reach the playback device as they are, in
// order, with nothing added or lost, through ALSA's file and null plug-ins.
void AudioThreadTest::passesSamplesUnchanged_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("channels");

    // The file plug-in reads the samples from in.raw on the capture side and
    // writes what it is given to out.raw on the playback side. The slaves
    // only set the pace: the capture one falls silent after in.raw (rounded
    // up to whole reads), and the playback one tells the test how far the
    // thread has got, since the file plug-in writes out.raw in chunks.
    const QString common = QStringLiteral("pcm.clock { type korvanetest silent true limit %1 }\n"
                                          "pcm.default { type file file \"@DIR@/out.raw\" format \"raw\"\n"
                                          "  slave.pcm { type korvanetest data \"@DIR@/progress.raw\" } }\n")
                               .arg(kClockFrames);
    QTest::newRow("stereo") << QStringLiteral("pcm.cap { type file file \"/dev/null\" infile \"@DIR@/in.raw\" "
                                              "format \"raw\" slave.pcm clock }\n")
            + common << 2;
    QTest::newRow("one-channel device")
        << QStringLiteral(
               "pcm.cap { type file file \"/dev/null\" infile \"@DIR@/in.raw\" format \"raw\"\n"
               "  slave.pcm { type multi slaves.a { pcm clock channels 1 } bindings.0 { slave a channel 0 } } }\n")
            + common
        << 1;
}

void AudioThreadTest::passesSamplesUnchanged()
{
    QFETCH(QString, config);
    QFETCH(int, channels);
    QVERIFY(alsa->install(config));

    // Not a whole number of reads, and every sample different from its neighbours.
    QByteArray in(kInFrames * channels * 2, Qt::Uninitialized);
    QRandomGenerator rng(42);
    rng.fillRange(reinterpret_cast<quint32*>(in.data()), in.size() / 4);
    QVERIFY(alsa->writeData(QStringLiteral("in.raw"), in));

    start(QStringLiteral("cap"));
    const qsizetype total = qsizetype(kClockFrames) * channels * 2;
    QTRY_COMPARE_WITH_TIMEOUT(alsa->data(QStringLiteral("progress.raw")).size(), total, 5000);
    QVERIFY(stopAndJoin());
    QVERIFY(errorTexts().isEmpty());
    QCOMPARE(logged(QtDebugMsg), QStringList {QStringLiteral("Audio Capture: 48000 Hz, %1 ch").arg(channels)});

    // Past the end of in.raw the file plug-in hands on its slave's silence.
    const QByteArray out = alsa->data(QStringLiteral("out.raw"));
    QCOMPARE(out.size(), total);
    QCOMPARE(out.left(in.size()), in);
    QCOMPARE(out.mid(in.size()), QByteArray(total - in.size(), '\0'));
}

// The capture device settles on the values nearest to 48000 Hz and two
// channels; the debug line shows them and the playback device is asked for
// them. Buffer and period: four periods of 1024 frames where the device can.
void AudioThreadTest::settlesOnNearestValues_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("playback");
    QTest::addColumn<QString>("debugLine");
    QTest::addColumn<QString>("captureParams");
    QTest::addColumn<QString>("playbackParams");

    const QString full = QStringLiteral("rate=48000 channels=2 format=S16_LE period=1024 buffer=4096");
    QTest::newRow("as asked") << QString() << QString() << QStringLiteral("Audio Capture: 48000 Hz, 2 ch") << full
                              << full;
    QTest::newRow("only 44100 Hz") << QStringLiteral("rates [44100]") << QString()
                                   << QStringLiteral("Audio Capture: 44100 Hz, 2 ch")
                                   << QStringLiteral("rate=44100 channels=2 format=S16_LE period=1024 buffer=4096")
                                   << QStringLiteral("rate=44100 channels=2 format=S16_LE period=1024 buffer=4096");
    QTest::newRow("only one channel") << QStringLiteral("channels [1]") << QString()
                                      << QStringLiteral("Audio Capture: 48000 Hz, 1 ch")
                                      << QStringLiteral("rate=48000 channels=1 format=S16_LE period=1024 buffer=4096")
                                      << QStringLiteral("rate=48000 channels=1 format=S16_LE period=1024 buffer=4096");
    QTest::newRow("44100 Hz, one channel")
        << QStringLiteral("rates [44100] channels [1]") << QString() << QStringLiteral("Audio Capture: 44100 Hz, 1 ch")
        << QStringLiteral("rate=44100 channels=1 format=S16_LE period=1024 buffer=4096")
        << QStringLiteral("rate=44100 channels=1 format=S16_LE period=1024 buffer=4096");
    // Asked for first, the buffer keeps its four periods' worth and the
    // period grows into it.
    QTest::newRow("two periods only") << QStringLiteral("periods 2") << QString()
                                      << QStringLiteral("Audio Capture: 48000 Hz, 2 ch")
                                      << QStringLiteral("rate=48000 channels=2 format=S16_LE period=2048 buffer=4096")
                                      << full;
}

void AudioThreadTest::settlesOnNearestValues()
{
    QFETCH(QString, capture);
    QFETCH(QString, playback);
    QFETCH(QString, debugLine);
    QFETCH(QString, captureParams);
    QFETCH(QString, playbackParams);
    constexpr int frames = 4 * kBlock;
    QVERIFY(alsa->install(devices(capture + QStringLiteral(" limit %1").arg(frames), playback)));

    QStringList eventsAtDebugLine;
    {
        std::lock_guard<std::mutex> g(messages.lock);
        messages.onLine = [&](const QString& line) {
            if (line.startsWith(QLatin1String("Audio Capture:")))
                eventsAtDebugLine = alsa->events();
        };
    }
    start(QStringLiteral("cap"));
    const int channels = debugLine.endsWith(QLatin1String("1 ch")) ? 1 : 2;
    QTRY_COMPARE_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), channels), qsizetype(frames), 5000);
    QVERIFY(stopAndJoin());

    QCOMPARE(logged(QtDebugMsg), QStringList {debugLine});
    QVERIFY(logged(QtWarningMsg).isEmpty());
    QVERIFY(errorTexts().isEmpty());
    // Written after the capture negotiation, before the playback device is opened.
    QVERIFY(eventsAtDebugLine.contains(QLatin1String("cap prepare")));
    QVERIFY(!eventsAtDebugLine.contains(QLatin1String("pb open")));

    const QStringList lines = alsa->eventLines();
    QCOMPARE(lines.filter(QLatin1String("cap hw_params")), QStringList {"cap hw_params " + captureParams});
    QCOMPARE(lines.filter(QLatin1String("pb hw_params")), QStringList {"pb hw_params " + playbackParams});
    QCOMPARE(alsa->data(QStringLiteral("out.raw")), pattern(0, frames, channels));
}

// Each set-up failure gives its text once, with the devices still open that
// were open; then they are closed in order and the thread ends.
void AudioThreadTest::setupFailure_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("eventsAtSignal");
    QTest::addColumn<QStringList>("eventsAfter");
    QTest::addColumn<bool>("debugLine");

    const QString enoent = QString::fromUtf8(snd_strerror(-ENOENT));
    const QString ebusy = QString::fromUtf8(snd_strerror(-EBUSY));
    const QString einval = QString::fromUtf8(snd_strerror(-EINVAL));
    const QString eio = QString::fromUtf8(snd_strerror(-EIO));
    const QString plain = devices({}, {});
    // ALSA prepares a device when it installs the parameters, the thread then once more.
    const QStringList captureReady {"cap open", "cap hw_params", "cap prepare", "cap prepare"};
    const QStringList playbackReady = captureReady + QStringList {"pb open", "pb hw_params", "pb prepare"};
    const QString mulaw = QStringLiteral("{ type mulaw slave { pcm { type null } format S16_LE } }\n");

    QTest::newRow("unknown capture name")
        << plain << QStringLiteral("gibts-nicht")
        << QStringLiteral("Audio-Capture 'gibts-nicht' konnte nicht geöffnet werden: ") + enoent << QStringList()
        << QStringList() << false;
    QTest::newRow("placeholders in the name")
        << plain << QStringLiteral("kein%2gerät%1")
        << QStringLiteral("Audio-Capture 'kein%2gerät%1' konnte nicht geöffnet werden: ") + enoent << QStringList()
        << QStringList() << false;
    QTest::newRow("busy capture device") << devices(QStringLiteral("open_error -16"), {}) << QStringLiteral("cap")
                                         << QStringLiteral("Audio-Capture 'cap' konnte nicht geöffnet werden: ") + ebusy
                                         << QStringList {"cap open"} << QStringList() << false;
    QTest::newRow("capture without S16_LE (mulaw plug-in)")
        << QStringLiteral("pcm.cap ") + mulaw + devices({}, {}).section(QLatin1Char('\n'), 1) << QStringLiteral("cap")
        << QStringLiteral("Audio-Capture HW-Params: format: ") + einval << QStringList() << QStringList() << false;
    QTest::newRow("capture without S16_LE")
        << devices(QStringLiteral("formats [\"S32_LE\" \"U8\"]"), {}) << QStringLiteral("cap")
        << QStringLiteral("Audio-Capture HW-Params: format: ") + einval << QStringList {"cap open"}
        << QStringList {"cap close"} << false;
    QTest::newRow("capture without interleaved access")
        << devices(QStringLiteral("access \"RW_NONINTERLEAVED\""), {}) << QStringLiteral("cap")
        << QStringLiteral("Audio-Capture HW-Params: access: ") + einval << QStringList {"cap open"}
        << QStringList {"cap close"} << false;
    QTest::newRow("capture refuses the configuration")
        << devices(QStringLiteral("hw_params_error -5"), {}) << QStringLiteral("cap")
        << QStringLiteral("Audio-Capture HW-Params: hw_params: ") + eio << QStringList {"cap open", "cap hw_params"}
        << QStringList {"cap close"} << false;
    QTest::newRow("no playback device") << devices({}, {}).section(QLatin1Char('\n'), 0, 0) + QLatin1Char('\n')
                                        << QStringLiteral("cap")
                                        << QStringLiteral("Audio-Playback konnte nicht geöffnet werden: ") + enoent
                                        << captureReady << QStringList {"cap close"} << true;
    QTest::newRow("busy playback device")
        << devices({}, QStringLiteral("open_error -16")) << QStringLiteral("cap")
        << QStringLiteral("Audio-Playback konnte nicht geöffnet werden: ") + ebusy
        << captureReady + QStringList {"pb open"} << QStringList {"cap close"} << true;
    QTest::newRow("playback without S16_LE (mulaw plug-in)")
        << devices({}, {}).section(QLatin1Char('\n'), 0, 0) + QStringLiteral("\npcm.default ") + mulaw
        << QStringLiteral("cap") << QStringLiteral("Audio-Playback HW-Params: format: ") + einval << captureReady
        << QStringList {"cap close"} << true;
    QTest::newRow("playback without S16_LE")
        << devices({}, QStringLiteral("formats [\"S32_LE\"]")) << QStringLiteral("cap")
        << QStringLiteral("Audio-Playback HW-Params: format: ") + einval << captureReady + QStringList {"pb open"}
        << QStringList {"cap close", "pb close"} << true;
    // Without them playback would start with a single block queued.
    QTest::newRow("playback refuses the software parameters")
        << devices({}, QStringLiteral("sw_params_error -5")) << QStringLiteral("cap")
        << QStringLiteral("Audio-Playback HW-Params: sw_params: ") + eio
        << captureReady + QStringList {"pb open", "pb hw_params", "pb prepare"} << QStringList {"cap close", "pb close"}
        << true;
    QTest::newRow("playback refuses the configuration")
        << devices({}, QStringLiteral("hw_params_error -5")) << QStringLiteral("cap")
        << QStringLiteral("Audio-Playback HW-Params: hw_params: ") + eio
        << captureReady + QStringList {"pb open", "pb hw_params"} << QStringList {"cap close", "pb close"} << true;
    // The samples go across untouched, so a playback device that takes a
    // different number of channels would get every frame misaligned.
    QTest::newRow("playback with fewer channels")
        << devices({}, QStringLiteral("channels [1]")) << QStringLiteral("cap")
        << QStringLiteral(
               "Audio-Playback HW-Params: channels: Kanalzahl der Wiedergabe (1) passt nicht zur Aufnahme (2)")
        << playbackReady << QStringList {"cap close", "pb close"} << true;
    QTest::newRow("playback with more channels")
        << devices(QStringLiteral("channels [1]"), QStringLiteral("channels [2 4]")) << QStringLiteral("cap")
        << QStringLiteral(
               "Audio-Playback HW-Params: channels: Kanalzahl der Wiedergabe (2) passt nicht zur Aufnahme (1)")
        << playbackReady << QStringList {"cap close", "pb close"} << true;
}

void AudioThreadTest::setupFailure()
{
    QFETCH(QString, config);
    QFETCH(QString, device);
    QFETCH(QString, message);
    QFETCH(QStringList, eventsAtSignal);
    QFETCH(QStringList, eventsAfter);
    QFETCH(bool, debugLine);
    QVERIFY(alsa->install(config));

    start(device);
    // A device that cannot be opened may be there a moment later (a sound
    // server that restarts, a device still held by a thread let go): it is
    // reported once and tried again every second, quietly, until a stop.
    // A configuration refused is refused for good: the thread ends.
    const bool retried = message.contains(QStringLiteral("konnte nicht geöffnet werden"));
    if (retried) {
        QTRY_COMPARE_WITH_TIMEOUT(errorTexts().size(), 1, 5000);
        QElapsedTimer waiting;
        waiting.start();
        // Each attempt opens the capture device first, where ALSA knows it.
        if (eventsAtSignal.isEmpty())
            QTest::qWait(2200);
        else
            QTRY_VERIFY_WITH_TIMEOUT(countOf(alsa->events(), QStringLiteral("cap open")) >= 3, 5000);
        // Paced: three attempts take two pauses.
        QVERIFY2(waiting.elapsed() >= 2 * 900, qPrintable(QString::number(waiting.elapsed())));
        QVERIFY(thread->isRunning());
        QCOMPARE(lifecycle(eventsAtError), eventsAtSignal);
        QVERIFY(countOf(alsa->events(), QStringLiteral("cap open")) <= 4);
        QVERIFY(stopAndJoin(1000));
        QCOMPARE(errorTexts(), QStringList {message});
        QCOMPARE(logged(QtDebugMsg).size(), debugLine ? 1 : 0);
        QVERIFY(logged(QtWarningMsg).isEmpty());
        // Whatever opened was closed.
        const QStringList events = alsa->events();
        if (eventsAtSignal.contains(QLatin1String("cap hw_params")))
            QCOMPARE(countOf(events, "cap open"), countOf(events, "cap close"));
        if (eventsAtSignal.contains(QLatin1String("pb open")))
            QCOMPARE(countOf(events, "pb close"), 0);
        return;
    }
    QVERIFY(thread->wait(QDeadlineTimer(5000)));
    QCOMPARE(errorTexts(), QStringList {message});
    QCOMPARE(lifecycle(eventsAtError), eventsAtSignal);
    QCOMPARE(lifecycle(alsa->events()), eventsAtSignal + eventsAfter);
    QCOMPARE(logged(QtDebugMsg).size(), debugLine ? 1 : 0);
    QVERIFY(logged(QtWarningMsg).isEmpty());

    // Ended for good: stopping afterwards is immediate and quiet.
    QVERIFY(stopAndJoin(0));
    QCOMPARE(errorTexts().size(), 1);
}

// Trouble while streaming never ends the thread and never reaches the
// signal: overruns and underruns are repaired silently, other errors logged,
// and what is lost is at most the rest of the block at hand.
void AudioThreadTest::streamingFault_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("playback");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QStringList>("events");

    constexpr int total = 6 * kBlock;
    const QString limit = QStringLiteral(" limit %1").arg(total);
    const QByteArray all = pattern(0, total, 2);
    const QByteArray withoutThird = pattern(0, 2 * kBlock, 2) + pattern(3 * kBlock, total, 2);

    QTest::newRow("capture overrun") << QStringLiteral("xrun_at 2048") + limit << QString() << all << QStringList()
                                     << QStringList {"cap xrun", "cap prepare"};
    QTest::newRow("capture read error") << QStringLiteral("error_at 2048") + limit << QString() << all
                                        << QStringList {QStringLiteral("Audio-Capture Fehler: ")
                                               + QString::fromUtf8(snd_strerror(-EIO))}
                                        << QStringList {"cap error"};
    // The block that was being written when the device ran dry is written
    // again after the prepare, not dropped.
    QTest::newRow("playback underrun") << limit << QStringLiteral("xrun_at 2048") << all << QStringList()
                                       << QStringList {"pb xrun", "pb prepare"};
    QTest::newRow("playback write error")
        << limit << QStringLiteral("error_at 2048") << withoutThird
        << QStringList {QStringLiteral("Audio-Playback Fehler: ") + QString::fromUtf8(snd_strerror(-EIO))}
        << QStringList {"pb error"};
    // snd_pcm_writei returns 300 frames at a time; the rest of each block
    // follows from where the last write stopped.
    QTest::newRow("short writes") << limit << QStringLiteral("short_writes true") << all << QStringList()
                                  << QStringList();
    // Reads take what is there, half a block at a time.
    QTest::newRow("512-frame capture periods")
        << QStringLiteral("period_bytes 2048") + limit << QString() << all << QStringList() << QStringList();
    QTest::newRow("512-frame periods on both sides")
        << QStringLiteral("period_bytes 2048 realtime true") + limit << QStringLiteral("period_bytes 2048") << all
        << QStringList() << QStringList();
    // A system suspend: one warning for the event, the device is resumed
    // (or, where it cannot resume, prepared afresh) and nothing is lost.
    const QString suspended = QString::fromUtf8(snd_strerror(-ESTRPIPE));
    QTest::newRow("capture suspended") << QStringLiteral("suspend_at 2048") + limit << QString() << all
                                       << QStringList {QStringLiteral("Audio-Capture Fehler: ") + suspended}
                                       << QStringList {"cap suspend", "cap resume"};
    QTest::newRow("capture suspended, resume answers EAGAIN for a while")
        << QStringLiteral("suspend_at 2048 resume \"eagain 5\"") + limit << QString() << all
        << QStringList {QStringLiteral("Audio-Capture Fehler: ") + suspended}
        << QStringList {
               "cap suspend", "cap resume", "cap resume", "cap resume", "cap resume", "cap resume", "cap resume"};
    QTest::newRow("capture suspended, cannot resume")
        << QStringLiteral("suspend_at 2048 resume \"unsupported\"") + limit << QString() << all
        << QStringList {QStringLiteral("Audio-Capture Fehler: ") + suspended}
        << QStringList {"cap suspend", "cap resume", "cap prepare"};
    QTest::newRow("playback suspended") << limit << QStringLiteral("suspend_at 2048") << all
                                        << QStringList {QStringLiteral("Audio-Playback Fehler: ") + suspended}
                                        << QStringList {"pb suspend", "pb resume"};
    QTest::newRow("playback suspended, cannot resume")
        << limit << QStringLiteral("suspend_at 2048 resume \"unsupported\"") << all
        << QStringList {QStringLiteral("Audio-Playback Fehler: ") + suspended}
        << QStringList {"pb suspend", "pb resume", "pb prepare"};
}

void AudioThreadTest::streamingFault()
{
    QFETCH(QString, capture);
    QFETCH(QString, playback);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, warnings);
    QFETCH(QStringList, events);
    QVERIFY(alsa->install(devices(capture, playback)));

    start(QStringLiteral("cap"));
    QTRY_COMPARE_WITH_TIMEOUT(alsa->data(QStringLiteral("out.raw")).size(), expected.size(), 5000);
    QVERIFY(stopAndJoin());

    QCOMPARE(alsa->data(QStringLiteral("out.raw")), expected);
    QCOMPARE(logged(QtWarningMsg), warnings);
    QVERIFY(errorTexts().isEmpty());
    const QStringList seen = alsa->events();
    qsizetype from = 0;
    for (const QString& e : events) {
        from = seen.indexOf(e, from);
        QVERIFY2(from >= 0, qPrintable(e + QLatin1String(" missing or out of order in: ") + seen.join(", ")));
    }
    QCOMPARE(seen.last(), QStringLiteral("pb close"));
}

// Playback starts only with two blocks queued, so that a block that comes a
// little late does not find it run dry; the start threshold is what the
// device is asked for.
void AudioThreadTest::playbackStartsWithTwoBlocksQueued_data()
{
    QTest::addColumn<QString>("playback");
    QTest::addColumn<QString>("swParams");

    QTest::newRow("1024-frame periods") << QString() << QStringLiteral("start=2048 stop=4096");
    QTest::newRow("512-frame periods") << QStringLiteral("period_bytes 2048") << QStringLiteral("start=2048 stop=4096");
    // Two periods are the whole buffer: playback starts when it is full.
    QTest::newRow("two 1024-frame periods")
        << QStringLiteral("periods 2 period_bytes 4096") << QStringLiteral("start=2048 stop=2048");
}

void AudioThreadTest::playbackStartsWithTwoBlocksQueued()
{
    QFETCH(QString, playback);
    QFETCH(QString, swParams);
    QVERIFY(alsa->install(devices(QStringLiteral("realtime true"), QStringLiteral("realtime true ") + playback)));
    start(QStringLiteral("cap"));
    QTRY_VERIFY_WITH_TIMEOUT(alsa->events().contains(QLatin1String("pb start")), 5000);
    QVERIFY(stopAndJoin());
    QVERIFY(errorTexts().isEmpty());
    QVERIFY(logged(QtWarningMsg).isEmpty());

    const QStringList lines = alsa->eventLines();
    const QStringList sw = lines.filter(QRegularExpression(QStringLiteral("^pb sw_params")));
    QVERIFY(!sw.isEmpty());
    QVERIFY2(sw.last().contains(swParams), qPrintable(sw.last()));
    // Started by the write that brought the queue to two blocks: reads take
    // what the device holds, a little more than a period at a time.
    const QString startLine = lines.filter(QRegularExpression(QStringLiteral("^pb start"))).value(0);
    const long long startedAt = field(startLine, QStringLiteral("total"));
    QVERIFY2(startedAt >= 2048 && startedAt < 2048 + 256, qPrintable(startLine));
}

// A capture device with periods shorter than a block that stops delivering
// in mid-block: what it gave is passed on, and stop() still takes effect.
void AudioThreadTest::stopWhileCaptureStallsMidBlock_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<int>("frames");

    QTest::newRow("512-frame periods, stalled after 1536") << QStringLiteral("period_bytes 2048 limit 1536") << 1536;
    QTest::newRow("512-frame periods in real time, stalled after 1536")
        << QStringLiteral("period_bytes 2048 realtime true limit 1536") << 1536;
    QTest::newRow("256-frame periods, stalled after 2816") << QStringLiteral("period_bytes 1024 limit 2816") << 2816;
}

void AudioThreadTest::stopWhileCaptureStallsMidBlock()
{
    QFETCH(QString, capture);
    QFETCH(int, frames);
    QVERIFY(alsa->install(devices(capture, QStringLiteral("realtime true"))));
    start(QStringLiteral("cap"));
    QTRY_COMPARE_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2), qsizetype(frames), 5000);
    QTest::qWait(50);
    QElapsedTimer stopping;
    stopping.start();
    // A hang shows here; the bound is generous for loaded machines.
    QVERIFY(stopAndJoin(2000));
    qInfo("stop took %lld ms", static_cast<long long>(stopping.elapsed()));
    QCOMPARE(alsa->data(QStringLiteral("out.raw")), pattern(0, uint64_t(frames), 2));
    QVERIFY(errorTexts().isEmpty());
    QVERIFY(logged(QtWarningMsg).isEmpty());
    const QStringList events = lifecycle(alsa->events());
    QCOMPARE(events.mid(events.size() - 2), QStringList({"cap close", "pb close"}));
}

// A playback device that stops consuming while it still has room: the last
// write went well, but a drain would never end. What it holds is dropped.
void AudioThreadTest::playbackThatStopsConsumingIsDropped_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("played");

    QTest::newRow("two blocks queued") << 5 * kBlock << 3 * kBlock;
    // Only the drain's own wait is left to end this one.
    QTest::newRow("half a block queued") << 4 * kBlock << 3 * kBlock + 512;
}

void AudioThreadTest::playbackThatStopsConsumingIsDropped()
{
    QFETCH(int, frames);
    QFETCH(int, played);
    QVERIFY(alsa->install(devices(QStringLiteral("limit %1").arg(frames),
        QStringLiteral("realtime true verbose true stall_after %1").arg(played))));
    start(QStringLiteral("cap"));
    QTRY_COMPARE_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2), qsizetype(frames), 5000);
    // It has played what it will play, and it has room for more.
    QTest::qWait(150);
    QVERIFY(stopAndJoin(2000));
    QVERIFY(errorTexts().isEmpty());
    const QStringList events = lifecycle(alsa->events());
    QCOMPARE(events.mid(events.size() - 2), QStringList({"cap close", "pb close"}));
    const QStringList lines = alsa->eventLines();
    const QString stopLine = lines.filter(QRegularExpression(QStringLiteral("^pb stop"))).value(0);
    QCOMPARE(field(stopLine, QStringLiteral("played")), played);
    QCOMPARE(field(stopLine, QStringLiteral("appl")), frames);
}

// A playback device that stops taking frames without an error (a sound
// server's stream that stalls) counts as broken once it has taken nothing
// for a second while running: both devices are opened again and the sound
// comes back, where it used to stay away without a word.
void AudioThreadTest::playbackThatTakesNothingIsReopened()
{
    QVERIFY(alsa->install(devices(QStringLiteral("realtime true"), QStringLiteral("realtime true stall_after 8192"))));
    start(QStringLiteral("cap"));
    QTRY_VERIFY_WITH_TIMEOUT(logged(QtWarningMsg).contains(QStringLiteral("Audio-Geräte werden neu geöffnet")), 4000);
    // The second playback device takes frames again.
    QTRY_VERIFY_WITH_TIMEOUT(countOf(alsa->events(), QStringLiteral("pb start")) >= 2, 3000);
    QVERIFY(stopAndJoin(2000));
    QVERIFY(errorTexts().isEmpty());
    QCOMPARE(logged(QtWarningMsg).mid(0, 2),
        QStringList({QStringLiteral("Audio-Geräte werden neu geöffnet"), QStringLiteral("Audio-Geräte wieder geöffnet")}));
    QCOMPARE(soundStates().mid(0, 3), QList<bool>({true, false, true}));
}

// A capture device that went away (a USB grabber unplugged) fails every read
// and every open. It is said once; the devices are opened again at the
// reopen's own pace, once a second, with the reason once: never more than two
// lines in a second, where there used to be one per failed read, 10 ms
// apart. Once it is back, so is the sound, and the thread said meanwhile
// that the sound was away.
void AudioThreadTest::removedCaptureDeviceIsLoggedOnce()
{
    QVERIFY(alsa->install(
        devices(QStringLiteral("realtime true gone \"@DIR@/gone\" gone_code -19"), QStringLiteral("realtime true"))));
    QElapsedTimer clock;
    clock.start();
    auto times = std::make_shared<std::vector<qint64>>();
    auto timesLock = std::make_shared<std::mutex>();
    {
        std::lock_guard<std::mutex> g(messages.lock);
        messages.onLine = [times, timesLock, &clock](const QString&) {
            std::lock_guard<std::mutex> t(*timesLock);
            times->push_back(clock.elapsed());
        };
    }
    start(QStringLiteral("cap"));
    QTRY_VERIFY_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2) >= 4 * kBlock, 5000);
    QVERIFY(alsa->writeData(QStringLiteral("gone"), "1"));
    QTest::qWait(3500);
    const QStringList whileGone = logged(QtWarningMsg);
    const int attempts = countOf(alsa->events(), QStringLiteral("cap refused"));
    const qsizetype outGone = alsa->data(QStringLiteral("out.raw")).size();
    QVERIFY(QFile::remove(alsa->path(QStringLiteral("gone"))));
    QTRY_VERIFY_WITH_TIMEOUT(alsa->data(QStringLiteral("out.raw")).size() >= outGone + 4 * kBlock * 4, 3000);
    QVERIFY(stopAndJoin(2000));
    {
        std::lock_guard<std::mutex> g(messages.lock);
        messages.onLine = nullptr;
    }

    const QString nodev = QString::fromUtf8(snd_strerror(-ENODEV));
    QCOMPARE(whileGone,
        QStringList({QStringLiteral("Audio-Capture Fehler: ") + nodev,
            QStringLiteral("Audio-Geräte werden neu geöffnet, noch nicht bereit: \"Audio-Capture 'cap' konnte nicht "
                           "geöffnet werden: %1\"")
                .arg(nodev)}));
    QCOMPARE(logged(QtWarningMsg).mid(whileGone.size()), QStringList {QStringLiteral("Audio-Geräte wieder geöffnet")});
    std::vector<qint64> at;
    {
        std::lock_guard<std::mutex> t(*timesLock);
        at = *times;
    }
    for (size_t i = 0; i + 2 < at.size(); ++i)
        QVERIFY2(at[i + 2] - at[i] > 1000, qPrintable(QStringLiteral("lines at %1, %2 and %3 ms").arg(at[i]).arg(at[i + 1]).arg(at[i + 2])));
    // Opened again about once a second while it was gone.
    QVERIFY2(attempts >= 2 && attempts <= 4, qPrintable(QString::number(attempts)));
    QVERIFY(errorTexts().isEmpty());
    QCOMPARE(soundStates(), QList<bool>({true, false, true}));
    const QStringList events = lifecycle(alsa->events());
    QCOMPARE(events.mid(events.size() - 2), QStringList({"cap close", "pb close"}));
}

// stop() before the thread has begun: it ends without touching a device.
void AudioThreadTest::stopBeforeStart()
{
    QVERIFY(alsa->install(devices({}, {})));
    thread = std::make_unique<AudioThread>(QStringLiteral("cap"));
    thread->stop();
    thread->start();
    QVERIFY(thread->wait(QDeadlineTimer(5000)));
    QVERIFY(alsa->events().isEmpty());
    QVERIFY(logged(QtDebugMsg).isEmpty());
}

// stop() right after start() usually lands before run() has raised its
// flag. It must still end the run, and whatever was opened is closed.
void AudioThreadTest::stopRightAfterStart()
{
    QVERIFY(alsa->install(devices({}, {})));
    for (int i = 0; i < 50; ++i) {
        thread = std::make_unique<AudioThread>(QStringLiteral("cap"));
        thread->start();
        thread->stop();
        QVERIFY2(thread->wait(QDeadlineTimer(5000)), qPrintable(QString::number(i)));
        thread.reset();
    }
    const QStringList events = alsa->events();
    QCOMPARE(countOf(events, "cap open"), countOf(events, "cap close"));
    QCOMPARE(countOf(events, "pb open"), countOf(events, "pb close"));
    QVERIFY(errorTexts().isEmpty());
}

// However the capture side behaves, stop() ends the thread after the read at
// hand: the block being read is not written, the devices are closed.
void AudioThreadTest::stopEndsPromptly_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("playback");
    QTest::addColumn<int>("minFrames");
    QTest::addColumn<bool>("drains");

    // Real-time devices: one read takes a period, about 21 ms.
    QTest::newRow("during a read") << QStringLiteral("realtime true") << QString() << 3 * kBlock << true;
    QTest::newRow("silent capture device")
        << QStringLiteral("realtime true silent true") << QString() << 3 * kBlock << true;
    // Delivers nothing at all: a read would wait for ever.
    QTest::newRow("stalled capture device") << QStringLiteral("stalled true") << QString() << 0 << true;
    // Takes a buffer's worth and then nothing more: a write would wait for
    // ever, and so would a drain; what it holds is dropped.
    QTest::newRow("stalled playback device")
        << QStringLiteral("limit 100000") << QStringLiteral("stalled true") << 4 * kBlock << false;
}

void AudioThreadTest::stopEndsPromptly()
{
    QFETCH(QString, capture);
    QFETCH(QString, playback);
    QFETCH(int, minFrames);
    QFETCH(bool, drains);
    const bool delivers = minFrames > 0;

    // A stop that lands in the few microseconds between a write and the
    // next look at the flag leaves no block unwritten; a few tries make
    // sure that the common case, a stop during the wait for data, is seen.
    qsizetype delivered = 0;
    qsizetype written = 0;
    qsizetype lastRead = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        cleanup();
        init();
        QVERIFY(alsa->install(
            devices(capture + QStringLiteral(" verbose true"), playback + QStringLiteral(" verbose true"))));
        start(QStringLiteral("cap"));
        QTRY_VERIFY_WITH_TIMEOUT(alsa->events().contains(QLatin1String("cap start")), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2) >= minFrames, 5000);
        QTest::qWait(50);
        QVERIFY(stopAndJoin(3000));

        QVERIFY(errorTexts().isEmpty());
        QVERIFY(logged(QtWarningMsg).isEmpty());
        const QStringList events = lifecycle(alsa->events());
        QCOMPARE(events.mid(events.size() - 2), QStringList({"cap close", "pb close"}));
        QCOMPARE(events.contains(QLatin1String("pb drain")), drains);

        const QByteArray out = alsa->data(QStringLiteral("out.raw"));
        written = framesIn(out, 2);
        if (capture.contains(QLatin1String("silent")))
            QCOMPARE(out, QByteArray(out.size(), '\0'));
        else
            QCOMPARE(out, pattern(0, uint64_t(written), 2));
        // Frames the capture device handed over.
        const QStringList lines = alsa->eventLines();
        const QString closeLine = lines.filter(QLatin1String("cap close")).value(0);
        delivered = closeLine.section(QLatin1String("total="), 1).toLongLong();
        // The last read: what the capture device handed over since the last write.
        lastRead = 0;
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("pb xfer")))
                lastRead = 0;
            else if (line.startsWith(QLatin1String("cap xfer")))
                lastRead += field(line, QStringLiteral("n"));
        }
        if (!delivers || delivered != written)
            break;
    }
    // The block read while the stop came in is not written.
    QVERIFY(!delivers || lastRead > 0);
    QCOMPARE(delivered, delivers ? written + lastRead : 0);
}

// On a normal end the playback device plays out what is queued before the
// capture and then the playback device are closed; no signal.
void AudioThreadTest::drainsPlaybackThenClosesCaptureThenPlayback()
{
    // Capture has data at once; a real-time playback device sets the pace and
    // has a full buffer when the stop comes.
    QVERIFY(alsa->install(devices(QStringLiteral("limit 100000"), QStringLiteral("realtime true"))));
    start(QStringLiteral("cap"));
    QTRY_VERIFY_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2) >= 8 * kBlock, 5000);
    QVERIFY(stopAndJoin());
    QVERIFY(errorTexts().isEmpty());

    const QStringList events = lifecycle(alsa->events());
    const qsizetype drain = events.lastIndexOf(QLatin1String("pb drain"));
    QVERIFY2(drain >= 0, qPrintable(events.join(", ")));
    QCOMPARE(events.mid(drain), QStringList({"pb drain", "cap close", "pb close"}));
    // Everything written was played before the device stopped: the first
    // stop after the drain is the one the drain ended with.
    const QStringList lines = alsa->eventLines();
    const QStringList afterDrain = lines.mid(lines.lastIndexOf(QRegularExpression(QStringLiteral("^pb drain"))));
    const QString stopLine = afterDrain.filter(QRegularExpression(QStringLiteral("^pb stop"))).value(0);
    const QString played = stopLine.section(QLatin1String("played="), 1).section(QLatin1Char(' '), 0, 0);
    const QString appl = stopLine.section(QLatin1String("appl="), 1);
    QVERIFY2(played.toLongLong() > 0 && played == appl, qPrintable(stopLine));
}

// The server behind a device goes away and comes back, as a sound server
// that restarts: the device's stream stays broken whatever the repair
// answers, and new opens are refused while the server is gone. The repair
// is paced and logged once, the devices are opened again every second until
// it works, and the sound then comes back by itself, all without a signal.
void AudioThreadTest::serverGoneAndBack_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("playback");
    QTest::addColumn<QString>("brokenTag");
    QTest::addColumn<QString>("warning");

    const QString gone = QStringLiteral(" gone \"@DIR@/gone\"");
    const QString epipe = QString::fromUtf8(snd_strerror(-EPIPE));
    const QString eio = QString::fromUtf8(snd_strerror(-EIO));
    // As PipeWire's plug-in after a restart: the prepare answers 0.
    QTest::newRow("playback, prepare answers 0")
        << QStringLiteral("realtime true") << QStringLiteral("realtime true") + gone << QStringLiteral("pb")
        << QStringLiteral("Audio-Playback Fehler: ") + epipe;
    // As PulseAudio's: the prepare fails.
    QTest::newRow("playback, prepare fails")
        << QStringLiteral("realtime true") << QStringLiteral("realtime true gone_prepare -5") + gone
        << QStringLiteral("pb") << QStringLiteral("Audio-Playback Fehler: ") + eio;
    QTest::newRow("capture, prepare answers 0")
        << QStringLiteral("realtime true") + gone << QStringLiteral("realtime true") << QStringLiteral("cap")
        << QStringLiteral("Audio-Capture Fehler: ") + epipe;
    QTest::newRow("capture, prepare fails")
        << QStringLiteral("realtime true gone_prepare -5") + gone << QStringLiteral("realtime true")
        << QStringLiteral("cap") << QStringLiteral("Audio-Capture Fehler: ") + eio;
}

void AudioThreadTest::serverGoneAndBack()
{
    QFETCH(QString, capture);
    QFETCH(QString, playback);
    QFETCH(QString, brokenTag);
    QFETCH(QString, warning);
    QVERIFY(alsa->install(devices(capture, playback)));
    const QString refused = (brokenTag == QLatin1String("cap")
            ? QStringLiteral("Audio-Capture 'cap' konnte nicht geöffnet werden: ")
            : QStringLiteral("Audio-Playback konnte nicht geöffnet werden: "))
        + QString::fromUtf8(snd_strerror(-ECONNREFUSED));

    start(QStringLiteral("cap"));
    QTRY_VERIFY_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2) >= 4 * kBlock, 5000);
    QVERIFY(logged(QtWarningMsg).isEmpty());

    // Gone for 2.2 s: long enough for the broken stream to be given up and
    // for two attempts to open it again.
    const double cpuBefore = ProcStats::threadCpuSeconds(QStringLiteral("AudioThread"));
    QVERIFY(cpuBefore >= 0);
    QVERIFY(alsa->writeData(QStringLiteral("gone"), "1"));
    QElapsedTimer gone;
    gone.start();
    QTest::qWait(2200);
    const double cpuGone = ProcStats::threadCpuSeconds(QStringLiteral("AudioThread")) - cpuBefore;
    const qint64 goneMs = gone.elapsed();
    const QStringList linesGone = alsa->eventLines();
    const QStringList whileGone = alsa->events();
    const qsizetype outGone = alsa->data(QStringLiteral("out.raw")).size();
    QVERIFY(QFile::remove(alsa->path(QStringLiteral("gone"))));
    QElapsedTimer back;
    back.start();

    // Idle while it is gone (a spinning thread would use all of the time).
    QVERIFY2(cpuGone < 0.25 * goneMs / 1000.0, qPrintable(QString::number(cpuGone)));
    // Paced: a prepare of the broken device about every 100 ms until it is
    // given up after a second, not thousands.
    const int repairs
        = int(linesGone.filter(QRegularExpression(QStringLiteral("^%1 prepare broken=").arg(brokenTag))).size());
    QVERIFY2(repairs >= 1 && repairs <= 1000 / 100 + 3, qPrintable(QString::number(repairs)));
    // Opened again at once and then a second later: each attempt opens the
    // capture side first, and the side whose server is gone refuses.
    const int refusals = int(whileGone.count(brokenTag + QStringLiteral(" refused")));
    QVERIFY2(refusals >= 1 && refusals <= 2, qPrintable(whileGone.join(", ")));

    // Sound again: a second capture instance delivers and its frames reach
    // the second playback device.
    QTRY_VERIFY_WITH_TIMEOUT(alsa->data(QStringLiteral("out.raw")).size() >= outGone + 4 * kBlock * 4, 3000);
    qInfo("gone for %lld ms, audio thread CPU %.3f s meanwhile; sound back %lld ms after the server",
        static_cast<long long>(goneMs), cpuGone, static_cast<long long>(back.elapsed()));
    QVERIFY(stopAndJoin(2000));
    QVERIFY(errorTexts().isEmpty());

    // Once each: the failed repair, the reopening with the first refusal's
    // reason in one line, and the success.
    QCOMPARE(logged(QtWarningMsg),
        QStringList({warning, QStringLiteral("Audio-Geräte werden neu geöffnet, noch nicht bereit: \"%1\"").arg(refused),
            QStringLiteral("Audio-Geräte wieder geöffnet")}));
    QCOMPARE(logged(QtDebugMsg), QStringList {QStringLiteral("Audio Capture: 48000 Hz, 2 ch")});

    // Every device that opened was closed, capture before playback each time.
    const QStringList events = alsa->events();
    QCOMPARE(countOf(events, "cap open") - countOf(events, "cap refused"), countOf(events, "cap close"));
    QCOMPARE(countOf(events, "pb open") - countOf(events, "pb refused"), countOf(events, "pb close"));
    QCOMPARE(lifecycle(events).mid(lifecycle(events).size() - 2), QStringList({"cap close", "pb close"}));

    // What was played: the first capture instance's counter up to the break,
    // then the new instance's from its start, unchanged and in order.
    const QByteArray out = alsa->data(QStringLiteral("out.raw"));
    qsizetype split = 1;
    while (split < framesIn(out, 2) && out.mid(split * 4, 4) != pattern(0, 1, 2))
        ++split;
    QVERIFY2(split < framesIn(out, 2), "no second run of the counter");
    QCOMPARE(out.left(split * 4), pattern(0, uint64_t(split), 2));
    QCOMPARE(out.mid(split * 4), pattern(0, uint64_t(framesIn(out, 2) - split), 2));
}

// A stop while the devices are being opened again ends the thread at once.
void AudioThreadTest::stopWhileReopening()
{
    QVERIFY(alsa->install(
        devices(QStringLiteral("realtime true"), QStringLiteral("realtime true gone \"@DIR@/gone\""))));
    start(QStringLiteral("cap"));
    QTRY_VERIFY_WITH_TIMEOUT(framesIn(alsa->data(QStringLiteral("out.raw")), 2) >= 2 * kBlock, 5000);
    QVERIFY(alsa->writeData(QStringLiteral("gone"), "1"));
    QTRY_VERIFY_WITH_TIMEOUT(!logged(QtWarningMsg).filter(QStringLiteral("Audio-Geräte werden neu geöffnet")).isEmpty(), 5000);
    QTest::qWait(300);
    QElapsedTimer stopping;
    stopping.start();
    // A hang shows here; it takes a few ms.
    QVERIFY(stopAndJoin(1000));
    qInfo("stop took %lld ms", static_cast<long long>(stopping.elapsed()));
    const QStringList events = alsa->events();
    QCOMPARE(countOf(events, "cap open") - countOf(events, "cap refused"), countOf(events, "cap close"));
    QCOMPARE(countOf(events, "pb open") - countOf(events, "pb refused"), countOf(events, "pb close"));
    QVERIFY(errorTexts().isEmpty());
}

// A plug-in call that does not return holds the thread, whatever it is
// asked. Once the call comes back, a stop that came meanwhile ends the
// thread at once, with every device closed.
void AudioThreadTest::stopAfterAHungCallReturns_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<QString>("playback");

    // The capture device has data at once, so the thread waits for room.
    QTest::newRow("playback poll") << QString()
                                   << QStringLiteral("realtime true hang \"poll_revents\" hang_at 4096");
    QTest::newRow("playback write") << QStringLiteral("realtime true")
                                    << QStringLiteral("realtime true hang \"transfer\" hang_at 4096");
    QTest::newRow("capture read") << QStringLiteral("realtime true hang \"transfer\" hang_at 4096")
                                  << QStringLiteral("realtime true");
    QTest::newRow("repair of an underrun")
        << QStringLiteral("realtime true") << QStringLiteral("realtime true xrun_at 4096 hang \"prepare\" hang_at 4096");
}

void AudioThreadTest::stopAfterAHungCallReturns()
{
    QFETCH(QString, capture);
    QFETCH(QString, playback);
    QVERIFY(alsa->install(devices(capture, playback)));
    start(QStringLiteral("cap"));
    QTRY_COMPARE_WITH_TIMEOUT(hungCalls(), 1, 5000);
    thread->stop();
    QVERIFY(!thread->wait(QDeadlineTimer(300)));
    releaseHungCalls();
    QElapsedTimer ending;
    ending.start();
    QVERIFY(thread->wait(QDeadlineTimer(2000)));
    qInfo("ended %lld ms after the call returned", static_cast<long long>(ending.elapsed()));
    const QStringList events = lifecycle(alsa->events());
    QCOMPARE(events.mid(events.size() - 2), QStringList({"cap close", "pb close"}));
    QCOMPARE(countOf(events, "cap open"), 1);
    QCOMPARE(countOf(events, "pb open"), 1);
    QVERIFY(errorTexts().isEmpty());
}

QTEST_GUILESS_MAIN(AudioThreadTest)
#include "tst_audiothread.moc"
