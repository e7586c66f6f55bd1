#include "AudioThread.h"

#include "AlsaSandbox.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <mutex>

using korvane::test::AlsaSandbox;
using korvane::test::frameIndices;

namespace {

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

[[maybe_unused]] QStringList logged(QtMsgType type)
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

const QString kNullPlayback = QStringLiteral("pcm.default { type file slave.pcm { type null } file \"/dev/null\" }\n");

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

private:
    // Starts a thread on `device`; errors are collected as they are emitted.
    AudioThread* start(const QString& device);
    bool stopAndJoin(int timeoutMs = 5000);

    std::unique_ptr<AlsaSandbox> alsa;
    std::unique_ptr<AudioThread> thread;
    std::mutex errorLock;
    QStringList errors;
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
    errors.clear();
}

void AudioThreadTest::cleanup()
{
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
            std::lock_guard<std::mutex> g(errorLock);
            errors << m;
        },
        Qt::DirectConnection);
    thread->start();
    return thread.get();
}

bool AudioThreadTest::stopAndJoin(int timeoutMs)
{
    thread->stop();
    return thread->wait(QDeadlineTimer(timeoutMs));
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
    QVERIFY(errors.isEmpty());

    // Past the end of in.raw the file plug-in hands on its slave's silence.
    const QByteArray out = alsa->data(QStringLiteral("out.raw"));
    QCOMPARE(out.size(), total);
    QCOMPARE(out.left(in.size()), in);
    QCOMPARE(out.mid(in.size()), QByteArray(total - in.size(), '\0'));
}

QTEST_GUILESS_MAIN(AudioThreadTest)
#include "tst_audiothread.moc"
