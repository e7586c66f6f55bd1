// The window's sound through real sound servers behind ALSA "default", each
// started privately by the test (tests/audio/with-sound-servers.sh provides
// the unpacked packages and a session bus) and restarted in the middle of
// the stream, as desktops restart them. The capture side is the test device,
// whose counter signal is listened for on the server's null sink.

#include "app/MainWindow.h"

#include "AlsaSandbox.h"
#include "FakeV4L2.h"
#include "ProcStats.h"
#include "StreamingDevice.h"
#include "ToneCheck.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sched.h>
#include <functional>
#include <memory>
#include <mutex>

using korvane::test::AlsaSandbox;
using korvane::test::FakeV4L2;
using korvane::test::streamingDevice;
using korvane::test::ProcStats;
using korvane::test::ToneReport;
using korvane::test::checkTone;

namespace {

const QString kVideo = QStringLiteral("/dev/video-fake0");
constexpr int kRate = 48000;

std::mutex logLock;
QStringList logLines;
qint64 reopenedAt = -1; // on testClock(), when the audio thread last had its devices back

const QElapsedTimer& testClock()
{
    static const QElapsedTimer c = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return c;
}

void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // Of the debug lines only the one that says the sound is resampled.
    if (type == QtDebugMsg && !text.startsWith(QStringLiteral("Audio-Takt")))
        return;
    // The figures are the point of a run: they are shown.
    if (type == QtInfoMsg)
        fprintf(stderr, "%s\n", qPrintable(text));
    std::lock_guard<std::mutex> g(logLock);
    logLines << text;
    if (text == QStringLiteral("Audio-Geräte wieder geöffnet"))
        reopenedAt = testClock().elapsed();
}

QStringList logged()
{
    std::lock_guard<std::mutex> g(logLock);
    return logLines;
}

qint64 monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Records the server's null sink and notes when a frame counter is heard:
// 10 ms of frames that count up by one, which silence and any other signal
// never do. The counter is either 32 bits over channels 0 and 1 (the test
// device's own signal) or 16 bits on channel 1 beside a tone on channel 0.
// Everything heard is kept, with the time each piece arrived.
class Listener
{
public:
    Listener(const QString& program, const QStringList& args, const QProcessEnvironment& env, int counterBits = 32)
        : bits(counterBits)
    {
        timer.start();
        process.setProcessEnvironment(env);
        QObject::connect(
            &process, &QProcess::readyReadStandardOutput, [this] { take(process.readAllStandardOutput()); });
        process.start(program, args);
    }
    ~Listener()
    {
        process.kill();
        process.waitForFinished(3000);
    }

    // Milliseconds from the listener's start until the counter was heard; -1 before.
    qint64 heardAfterMs() const { return heardMs; }
    // The frame at which it was heard (the end of the first 10 ms run); -1 before.
    qsizetype heardFrame() const { return heardAt; }
    qsizetype frames() const { return qsizetype(values.size()); }

    // Frames from `from` on whose counter is not the one before plus one:
    // dropped, repeated or changed frames.
    qsizetype breaksFrom(qsizetype from) const
    {
        qsizetype n = 0;
        for (qsizetype i = std::max<qsizetype>(from, 1); i < frames(); ++i)
            n += values[size_t(i)] != ((values[size_t(i) - 1] + 1) & mask());
        return n;
    }

    // Frames from `from` on that belong to no run of the counter: changed
    // on the way (as by resampling), not merely dropped or repeated.
    qsizetype changedFrom(qsizetype from) const
    {
        qsizetype n = 0;
        for (qsizetype i = std::max<qsizetype>(from, 1); i + 1 < frames(); ++i)
            n += values[size_t(i)] != ((values[size_t(i) - 1] + 1) & mask())
                && values[size_t(i) + 1] != ((values[size_t(i)] + 1) & mask());
        return n;
    }

    // The first frame from `from` on that changedFrom() counts; frames() when none.
    qsizetype firstChangeFrom(qsizetype from) const
    {
        for (qsizetype i = std::max<qsizetype>(from, 1); i + 1 < frames(); ++i)
            if (values[size_t(i)] != ((values[size_t(i) - 1] + 1) & mask())
                && values[size_t(i) + 1] != ((values[size_t(i)] + 1) & mask()))
                return i;
        return frames();
    }

    void dumpBreaks(qsizetype from) const
    {
        for (qsizetype i = std::max<qsizetype>(from, 1); i < frames(); ++i)
            if (values[size_t(i)] != ((values[size_t(i) - 1] + 1) & mask()))
                qInfo("break at %lld: %u -> %u", static_cast<long long>(i - from), values[size_t(i) - 1], values[size_t(i)]);
    }

    // How the latency from capture to the recorder moves, ppm: a line
    // through each quarter second's lowest over frames [from, to). Steady
    // clocks keep it flat; two clocks apart make it a slope.
    double latencyTrendPpm(qint64 startNs, qsizetype from, qsizetype to) const
    {
        std::vector<std::pair<double, double>> points;
        double low = 1e300, window = -1;
        for (const auto& [ns, end] : arrivals) {
            if (end <= from || end > to)
                continue;
            const double t = double(ns - startNs) * 1e-9;
            const double made = t * kRate;
            const double v = double(values[size_t(end) - 1]);
            const double index = v + 65536 * std::floor((made - v) / 65536);
            const double latency = (made - index) / kRate;
            if (std::floor(t / 0.25) != window) {
                if (window >= 0)
                    points.emplace_back(window * 0.25, low);
                window = std::floor(t / 0.25);
                low = latency;
            }
            low = std::min(low, latency);
        }
        double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
        for (const auto& [t, y] : points) {
            n += 1;
            st += t;
            sy += y;
            stt += t * t;
            sty += t * y;
        }
        return n < 10 ? 0 : (n * sty - st * sy) / (n * stt - st * st) * 1e6;
    }

    // Channel 0 from `from` on.
    std::vector<int16_t> firstChannel(qsizetype from) const
    {
        return std::vector<int16_t>(tone.begin() + std::min<qsizetype>(from, frames()), tone.end());
    }

    // How long after it was captured each frame was heard (the 16-bit counter
    // of a capture device that started at `startNs` on the monotonic clock):
    // the median over the pieces received from `from` on, milliseconds.
    double medianLatencyMs(qint64 startNs, qsizetype from) const
    {
        std::vector<double> ms;
        for (const auto& [ns, end] : arrivals) {
            if (end <= from || end == 0)
                continue;
            // Frames the device had made by then; the counter heard is the
            // last of those frames whose low bits match.
            const double made = double(ns - startNs) * 1e-9 * kRate;
            const double low = double(values[size_t(end) - 1]);
            const double index = low + 65536 * std::floor((made - low) / 65536);
            ms.push_back((made - index) / kRate * 1e3);
        }
        if (ms.empty())
            return -1;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }

private:
    uint32_t mask() const { return bits == 32 ? 0xffffffffu : 0xffffu; }

    void take(const QByteArray& bytes)
    {
        pending += bytes;
        const qsizetype n = pending.size() / 4;
        for (qsizetype i = 0; i < n; ++i) {
            const auto* p = reinterpret_cast<const uchar*>(pending.constData() + i * 4);
            const uint32_t low = uint32_t(p[0] | p[1] << 8);
            const uint32_t high = uint32_t(p[2] | p[3] << 8);
            const uint32_t value = bits == 32 ? (low | high << 16) : high;
            run = value == ((last + 1) & mask()) ? run + 1 : 0;
            last = value;
            values.push_back(value);
            tone.push_back(int16_t(low));
            if (run >= kRate / 100 && heardMs < 0) {
                heardMs = timer.elapsed();
                heardAt = frames();
            }
        }
        pending.remove(0, n * 4);
        arrivals.emplace_back(monotonicNs(), frames());
    }

    const int bits;
    QProcess process;
    QElapsedTimer timer;
    QByteArray pending;
    uint32_t last = 0;
    int run = 0;
    qint64 heardMs = -1;
    qsizetype heardAt = -1;
    std::vector<uint32_t> values;
    std::vector<int16_t> tone;
    std::vector<std::pair<qint64, qsizetype>> arrivals;
};

// One private sound server with its ALSA configuration.
class Server
{
public:
    Server(const QString& kind, const QString& root, const QString& run)
        : kind(kind)
        , root(root)
        , dir(run + QLatin1Char('/') + kind)
    {
        QDir().mkpath(dir + QStringLiteral("/conf/pipewire.conf.d"));
        QDir().mkpath(dir + QStringLiteral("/home"));
        libDir
            = QDir(root + QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu")}, QDir::Dirs).value(0);
        libDir = root + QStringLiteral("/usr/lib/") + libDir;
        if (kind == QLatin1String("pipewire")) {
            // The package's own configuration, and a null sink added to it.
            const QDir share(root + QStringLiteral("/usr/share/pipewire"));
            for (const QString& f : share.entryList({QStringLiteral("*.conf")}, QDir::Files))
                QFile::link(share.filePath(f), dir + QStringLiteral("/conf/") + f);
            QFile sink(dir + QStringLiteral("/conf/pipewire.conf.d/korvane-sink.conf"));
            if (sink.open(QIODevice::WriteOnly))
                sink.write("context.objects = [\n"
                           "  { factory = adapter args = { factory.name = support.null-audio-sink\n"
                           "    node.name = korvane-sink media.class = Audio/Sink\n"
                           "    audio.position = [ FL FR ] audio.rate = 48000 } }\n"
                           "]\n");
        } else {
            QFile client(dir + QStringLiteral("/client.conf"));
            if (client.open(QIODevice::WriteOnly))
                client.write("autospawn = no\n");
        }
    }
    ~Server() { stop(); }

    // What both the servers and this process need to find each other.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), dir);
        env.insert(QStringLiteral("PIPEWIRE_CONFIG_DIR"), dir + QStringLiteral("/conf"));
        env.insert(QStringLiteral("SPA_PLUGIN_DIR"), libDir + QStringLiteral("/spa-0.2"));
        env.insert(QStringLiteral("PIPEWIRE_MODULE_DIR"), libDir + QStringLiteral("/pipewire-0.3"));
        env.insert(QStringLiteral("WIREPLUMBER_MODULE_DIR"), libDir + QStringLiteral("/wireplumber-0.4"));
        env.insert(QStringLiteral("WIREPLUMBER_CONFIG_DIR"), root + QStringLiteral("/usr/share/wireplumber"));
        env.insert(QStringLiteral("WIREPLUMBER_DATA_DIR"), root + QStringLiteral("/usr/share/wireplumber"));
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir);
        env.insert(QStringLiteral("PULSE_STATE_PATH"), dir + QStringLiteral("/state"));
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir + QStringLiteral("/native"));
        env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), dir + QStringLiteral("/client.conf"));
        return env;
    }

    // ALSA "default" through the server, by the plug-in package's own files,
    // and the test device "cap" with `capture` for its options. On PulseAudio
    // "pulsecap" captures what is played into the sink "feed" (see feed()).
    QString alsaConfig(const QString& capture = QStringLiteral("realtime true")) const
    {
        const QString confs = root + QStringLiteral("/usr/share/alsa/");
        QString body = QStringLiteral("pcm.cap { type korvanetest tag cap %1 }\n"
                                      "pcm.pulsecap { type pulse device \"feed.monitor\" }\n")
                           .arg(capture);
        if (kind == QLatin1String("pipewire"))
            return body
                + QStringLiteral("pcm_type.pipewire { lib \"%1/alsa-lib/libasound_module_pcm_pipewire.so\" }\n"
                                 "<%2alsa.conf.d/50-pipewire.conf>\n<%2alsa.conf.d/99-pipewire-default.conf>\n")
                      .arg(libDir, confs);
        return body
            + QStringLiteral("pcm_type.pulse { lib \"%1/alsa-lib/libasound_module_pcm_pulse.so\" }\n"
                             "<%2alsa.conf.d/50-pulseaudio.conf>\n<%2pulse-alsa.conf>\n")
                  .arg(libDir, confs);
    }

    // Starts the server and waits until it takes clients; true when it does.
    bool start()
    {
        const QString bin = root + QStringLiteral("/usr/bin/");
        if (kind == QLatin1String("pipewire")) {
            launch(bin + QStringLiteral("pipewire"), {});
            if (!until([&] { return QFile::exists(dir + QStringLiteral("/pipewire-0")); }))
                return false;
            launch(bin + QStringLiteral("wireplumber"), {});
            // Ready once the session manager has made the null sink the default.
            return until([&] { return tool(bin + QStringLiteral("wpctl"), {"inspect", "@DEFAULT_AUDIO_SINK@"}); });
        }
        // No configuration script: the socket, anyone may connect, and the sink.
        const QString modules = QDir(root + QStringLiteral("/usr/lib")).entryList({"pulse-*"}, QDir::Dirs).value(0);
        launch(bin + QStringLiteral("pulseaudio"),
            // Shared memory as on a desktop, through POSIX shared memory:
            // PulseAudio 16's memfd transport can fail an assertion and end
            // the server when clients come and go.
            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=no",
                "--enable-memfd=no",
                "--dl-search-path=" + root + "/usr/lib/" + modules + "/modules", "-L",
                "module-native-protocol-unix auth-anonymous=1 socket=" + dir + "/native", "-L",
                "module-null-sink sink_name=korvane rate=48000", "-L",
                "module-null-sink sink_name=feed rate=48000"});
        if (!until([&] { return tool(bin + QStringLiteral("pactl"), {"info"}); }))
            return false;
        // A client of the server's own plays the capture side's sound into "feed".
        if (!feedFile.isEmpty())
            launch(bin + QStringLiteral("pacat"),
                {"-d", "feed", "--format=s16le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=200",
                    feedFile});
        return true;
    }

    // PulseAudio: `file` (raw S16_LE stereo at 48000 Hz) is played into the
    // sink "feed" from each start on, so that "pulsecap" captures it.
    void feed(const QString& file) { feedFile = file; }

    // A setting of PipeWire's, as a client that wants a short quantum sets it.
    bool setting(const QString& key, const QString& value) const
    {
        return tool(root + QStringLiteral("/usr/bin/pw-metadata"), {"-n", "settings", "0", key, value});
    }

    // Ends the server as a restart does (SIGTERM), the session manager first.
    void stop()
    {
        for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000)) {
                (*it)->kill();
                (*it)->waitForFinished(3000);
            }
        }
        processes.clear();
    }

    std::unique_ptr<Listener> listen(int counterBits = 32) const
    {
        const QString bin = root + QStringLiteral("/usr/bin/");
        if (kind == QLatin1String("pipewire"))
            return std::make_unique<Listener>(bin + QStringLiteral("pw-record"),
                QStringList {"--target", "korvane-sink", "-P", "{ stream.capture.sink = true }", "--rate", "48000",
                    "--channels", "2", "--format", "s16", "-"},
                environment(), counterBits);
        return std::make_unique<Listener>(bin + QStringLiteral("parec"),
            QStringList {"-d", "korvane.monitor", "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                "--latency-msec=20"},
            environment(), counterBits);
    }

private:
    void launch(const QString& program, const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = environment();
        // The servers keep their state there, not in the user's home.
        env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
        p->setProcessEnvironment(env);
        p->setStandardOutputFile(dir + QStringLiteral("/server.log"), QIODevice::Append);
        p->setStandardErrorFile(dir + QStringLiteral("/server.log"), QIODevice::Append);
        p->start(program, args);
        p->waitForStarted(5000);
        processes.push_back(std::move(p));
    }

    bool tool(const QString& program, const QStringList& args) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, args);
        return p.waitForFinished(3000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    static bool until(const std::function<bool()>& ready)
    {
        QDeadlineTimer deadline(10000);
        while (!ready()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    QString kind;
    QString root;
    QString dir;
    QString libDir;
    QString feedFile;
    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace

class SoundServerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void survivesRestart_data();
    void survivesRestart();
    void oneClockStaysUntouched_data();
    void oneClockStaysUntouched();

private:
    // Starts the server of `kind` with the test device's `capture` options.
    void startServer(const QString& kind, const QString& capture = QStringLiteral("realtime true"));
    // Opens a window with sound into `w` once it is heard on the sink.
    void openHeard(std::unique_ptr<MainWindow>& w);
    // Closes the window; the time it took.
    static qint64 closeTimed(std::unique_ptr<MainWindow>& w);

    std::unique_ptr<AlsaSandbox> alsa;
    std::unique_ptr<FakeV4L2> fake;
    std::unique_ptr<Server> server;
    QString captureName = QStringLiteral("cap");
    QTemporaryDir scratch;
    // Busy loops of the loaded runs.
    std::vector<std::unique_ptr<QProcess>> load;
};

void SoundServerTest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("KORVANE_SOUND_ROOT"))
        QFAIL("run through tests/audio/with-sound-servers.sh");
    qInstallMessageHandler(recordMessage);
}

void SoundServerTest::init()
{
    alsa = std::make_unique<AlsaSandbox>();
    QVERIFY(alsa->isValid());
    fake = std::make_unique<FakeV4L2>();
    fake->addDevice(kVideo.toStdString(), streamingDevice());
    std::lock_guard<std::mutex> g(logLock);
    logLines.clear();
    reopenedAt = -1;
}

void SoundServerTest::cleanup()
{
    for (auto& p : load) {
        p->kill();
        p->waitForFinished(3000);
    }
    load.clear();
    server.reset();
    fake.reset();
    captureName = QStringLiteral("cap");
}

void SoundServerTest::startServer(const QString& kind, const QString& capture)
{
    server = std::make_unique<Server>(
        kind, qEnvironmentVariable("KORVANE_SOUND_ROOT"), qEnvironmentVariable("KORVANE_SOUND_RUN"));
    const QProcessEnvironment env = server->environment();
    for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "SPA_PLUGIN_DIR",
             "PIPEWIRE_MODULE_DIR", "PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH"})
        qputenv(name, env.value(QLatin1String(name)).toLocal8Bit());
    QVERIFY(alsa->install(server->alsaConfig(capture)));
    QVERIFY2(server->start(), "the server did not start");
}

void SoundServerTest::openHeard(std::unique_ptr<MainWindow>& w)
{
    auto listener = server->listen();
    auto opened = std::make_unique<MainWindow>(kVideo, captureName, 30);
    opened->show();
    QTRY_VERIFY2_WITH_TIMEOUT(listener->heardAfterMs() >= 0, qPrintable(logged().join(u'\n')), 5000);
    w = std::move(opened);
}

qint64 SoundServerTest::closeTimed(std::unique_ptr<MainWindow>& w)
{
    QElapsedTimer closing;
    closing.start();
    w->close();
    w.reset();
    return closing.elapsed();
}

void SoundServerTest::survivesRestart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("capture");
    QTest::newRow("PipeWire with WirePlumber") << QStringLiteral("pipewire") << QStringLiteral("cap");
    QTest::newRow("PulseAudio") << QStringLiteral("pulseaudio") << QStringLiteral("cap");
    // Capture through the server as well, with its shared memory (on by
    // default): the plug-in's capture stream used to take the audio thread
    // down with it for good (a lock that the plug-in's own thread never gives
    // back while it waits for a fragment the reader still held).
    QTest::newRow("PulseAudio, capture through it too") << QStringLiteral("pulseaudio") << QStringLiteral("pulsecap");
}

// Restarted in the middle of the stream, the server gets the sound back within
// 3 s of being up again, bit-exact, the audio thread idles meanwhile, and the
// window closes in under 2 s whenever it is closed: while streaming, just as
// the server went, while it is gone, and after the sound came back.
void SoundServerTest::survivesRestart()
{
    QFETCH(QString, kind);
    QFETCH(QString, capture);
    captureName = capture;
    if (capture == QLatin1String("pulsecap")) {
        // The counter the test device would make, played into the server.
        QVERIFY(scratch.isValid());
        QFile feed(scratch.filePath(QStringLiteral("feed.raw")));
        QVERIFY(feed.open(QIODevice::WriteOnly));
        QByteArray frames(60 * kRate * 4, Qt::Uninitialized);
        auto* p = reinterpret_cast<uint16_t*>(frames.data());
        for (uint32_t i = 0; i < uint32_t(60 * kRate); ++i) {
            p[2 * i] = uint16_t(i & 0xffff);
            p[2 * i + 1] = uint16_t(i >> 16);
        }
        feed.write(frames);
        feed.close();
        server = std::make_unique<Server>(
            kind, qEnvironmentVariable("KORVANE_SOUND_ROOT"), qEnvironmentVariable("KORVANE_SOUND_RUN"));
        server->feed(feed.fileName());
        const QProcessEnvironment env = server->environment();
        for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH"})
            qputenv(name, env.value(QLatin1String(name)).toLocal8Bit());
        QVERIFY(alsa->install(server->alsaConfig()));
        QVERIFY2(server->start(), "the server did not start");
    } else {
        startServer(kind);
    }
    if (QTest::currentTestFailed())
        return;
    QMap<QString, qint64> closeMs;

    std::unique_ptr<MainWindow> w;
    openHeard(w);
    QVERIFY(w);
    closeMs[QStringLiteral("streaming")] = closeTimed(w);

    openHeard(w);
    QVERIFY(w);
    server->stop();
    closeMs[QStringLiteral("as the server went")] = closeTimed(w);

    // The restart: gone for 1.5 s, then back.
    QVERIFY(server->start());
    openHeard(w);
    QVERIFY(w);
    const double cpuBefore = ProcStats::threadCpuSeconds(QStringLiteral("AudioThread"));
    QVERIFY(cpuBefore >= 0);
    server->stop();
    QElapsedTimer gone;
    gone.start();
    QTest::qWait(1500);
    const double cpuGone = ProcStats::threadCpuSeconds(QStringLiteral("AudioThread")) - cpuBefore;
    const qint64 goneMs = gone.elapsed();
    QElapsedTimer starting;
    starting.start();
    QVERIFY(server->start());
    const qint64 startMs = starting.elapsed();
    const qint64 upAt = testClock().elapsed();
    auto listener = server->listen();
    QDeadlineTimer hearing(5000);
    while (listener->heardAfterMs() < 0 && !hearing.hasExpired())
        QTest::qWait(10);
    const qint64 backMs = listener->heardAfterMs();
    // Bit-exact again: a second of the counter after it was heard.
    QTest::qWait(1000);
    const qsizetype breaksBack = listener->heardFrame() < 0 ? -1 : listener->breaksFrom(listener->heardFrame());
    const qsizetype framesBack = listener->heardFrame() < 0 ? 0 : listener->frames() - listener->heardFrame();
    qint64 reopenedMs;
    {
        std::lock_guard<std::mutex> g(logLock);
        reopenedMs = reopenedAt - upAt;
    }
    qInfo("%s: audio thread CPU %.3f s in %lld ms while gone; server up in %lld ms, devices open again %lld ms "
          "and sound heard %lld ms later",
        qPrintable(kind), cpuGone, static_cast<long long>(goneMs), static_cast<long long>(startMs),
        static_cast<long long>(reopenedMs), static_cast<long long>(backMs));
    closeMs[QStringLiteral("after the sound came back")] = closeTimed(w);

    openHeard(w);
    QVERIFY(w);
    server->stop();
    QTest::qWait(1200);
    closeMs[QStringLiteral("while the server is gone")] = closeTimed(w);
    for (auto it = closeMs.cbegin(); it != closeMs.cend(); ++it)
        qInfo("%s: closed %s in %lld ms", qPrintable(kind), qPrintable(it.key()), static_cast<long long>(it.value()));

    QVERIFY2(backMs >= 0 && backMs < 3000, qPrintable(QString::number(backMs)));
    QVERIFY2(breaksBack == 0 && framesBack > kRate / 2,
        qPrintable(QStringLiteral("%1 breaks in %2 frames").arg(breaksBack).arg(framesBack)));
    // A spinning thread would use the whole time.
    QVERIFY2(cpuGone < 0.2 * goneMs / 1000.0, qPrintable(QString::number(cpuGone)));
    for (auto it = closeMs.cbegin(); it != closeMs.cend(); ++it)
        QVERIFY2(it.value() < 2000, qPrintable(it.key() + QLatin1String(": ") + QString::number(it.value())));
    // The window was never told: a restart is no set-up error.
    const QStringList lines = logged();
    QVERIFY2(lines.filter(QStringLiteral("[Error]")).isEmpty(), qPrintable(lines.join(u'\n')));
    // Through the server's capture stream a call can still hang when the
    // server goes at the wrong moment (the plug-in's thread waiting for a
    // fragment that a read ended inside of): then the window lets the thread
    // go, and the times above show that it does so in time. Otherwise no
    // call hangs.
    const qsizetype leftBehind = lines.filter(QStringLiteral("zurückgelassen")).size()
        + lines.filter(QStringLiteral("neu gestartet")).size();
    qInfo("%s: %lld audio threads left behind", qPrintable(kind), static_cast<long long>(leftBehind));
    if (capture != QLatin1String("pulsecap"))
        QVERIFY2(leftBehind == 0, qPrintable(lines.join(u'\n')));
}

// One clock on both sides (the test device and the server's null sink both
// run by the system clock; PulseAudio's only nearly, see below), idle, across a change of PipeWire's quantum
// (1024 to 256 frames and back, as when a low-latency client comes and goes)
// and with a busy loop on each of the CPUs the program runs on: the drift
// compensation never engages, the samples arrive bit-exact (a 16-bit counter
// beside a 3 kHz tone, which no resampling leaves intact) and the tone has no
// discontinuity. KORVANE_SOUND_SECONDS sets how long each runs (default 8;
// the longer runs are made by hand).
void SoundServerTest::oneClockStaysUntouched_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("event");
    QTest::newRow("PipeWire, idle") << QStringLiteral("pipewire") << QStringLiteral("idle");
    QTest::newRow("PipeWire, quantum 1024 -> 256 -> back") << QStringLiteral("pipewire") << QStringLiteral("quantum");
    QTest::newRow("PipeWire, loaded") << QStringLiteral("pipewire") << QStringLiteral("load");
    QTest::newRow("PulseAudio, idle") << QStringLiteral("pulseaudio") << QStringLiteral("idle");
    QTest::newRow("PulseAudio, loaded") << QStringLiteral("pulseaudio") << QStringLiteral("load");
}

void SoundServerTest::oneClockStaysUntouched()
{
    QFETCH(QString, kind);
    QFETCH(QString, event);
    const int seconds = std::max(4, qEnvironmentVariableIntValue("KORVANE_SOUND_SECONDS") ? qEnvironmentVariableIntValue("KORVANE_SOUND_SECONDS") : 8);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    QVERIFY(sched_getaffinity(0, sizeof saved, &saved) == 0);
    if (event == QLatin1String("load")) {
        // The servers, the program and a busy loop each on the same two CPUs.
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &two);
                ++taken;
            }
        QVERIFY(sched_setaffinity(0, sizeof two, &two) == 0);
        for (int i = 0; i < taken; ++i) {
            auto busy = std::make_unique<QProcess>();
            busy->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
            QVERIFY(busy->waitForStarted(3000));
            load.push_back(std::move(busy));
        }
    }
    const auto restoreAffinity = qScopeGuard([&saved] { sched_setaffinity(0, sizeof saved, &saved); });
    startServer(kind, QStringLiteral("realtime true tone 3000 tone_counter true log \"@DIR@/events.log\""));
    if (QTest::currentTestFailed())
        return;

    auto listener = server->listen(16);
    auto w = std::make_unique<MainWindow>(kVideo, captureName, 30);
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(listener->heardAfterMs() >= 0, 5000);
    const qsizetype heard = listener->heardFrame();
    if (event == QLatin1String("quantum")) {
        QTest::qWait(seconds * 1000 / 3);
        QVERIFY(server->setting(QStringLiteral("clock.force-quantum"), QStringLiteral("256")));
        QTest::qWait(seconds * 1000 / 3);
        QVERIFY(server->setting(QStringLiteral("clock.force-quantum"), QStringLiteral("0")));
        QTest::qWait(seconds * 1000 / 3);
    } else {
        QTest::qWait(seconds * 1000);
    }
    closeTimed(w);
    const qsizetype frames = listener->frames() - heard;
    const qsizetype breaks = listener->breaksFrom(heard);
    const qsizetype changed = listener->changedFrom(heard);
    const std::vector<int16_t> tone = listener->firstChannel(heard);
    const ToneReport report = checkTone(tone.data(), tone.size(), 1, kRate, 0);
    // The capture device's last start, and the frames it had delivered by
    // then: its counter goes on from there at its clock's pace.
    qint64 startNs = -1;
    qint64 startFrames = 0;
    for (const QString& line : alsa->eventLines())
        if (line.startsWith(QLatin1String("cap start"))) {
            startNs = line.section(QLatin1String(" t="), 1).section(QLatin1Char(' '), 0, 0).toLongLong();
            startFrames = line.section(QLatin1String(" total="), 1).section(QLatin1Char(' '), 0, 0).toLongLong();
        }
    startNs -= startFrames * 1000000000 / kRate;
    if (qEnvironmentVariableIsSet("KORVANE_SOUND_DEBUG")) {
        qInfo("%s", qPrintable(alsa->eventLines().join(u'\n')));
        listener->dumpBreaks(heard);
    }
    const double latency = listener->medianLatencyMs(startNs, heard + kRate);
    const QStringList lines = logged();
    const QStringList engaged = lines.filter(QStringLiteral("Audio-Takt"));
    // Independent of the program's own measure: whether the ends run from
    // one clock shows as a flat latency while nothing is compensated, up to
    // the first sample changed.
    const qsizetype untouchedEnd = listener->firstChangeFrom(heard);
    const double rigTrend = listener->latencyTrendPpm(startNs, heard + kRate, untouchedEnd);
    qInfo("%s, %s: latency trend %+.1f ppm over the %.1f s before any sample changed", qPrintable(kind),
        qPrintable(event), rigTrend, double(untouchedEnd - heard - kRate) / kRate);
    qInfo("%s, %s: %.1f s heard, %lld frames changed, %lld breaks of the counter, %zu tone discontinuities, median "
          "%.1f ms from capture to the recorder, %lld lines of drift",
        qPrintable(kind), qPrintable(event), double(frames) / kRate, static_cast<long long>(changed),
        static_cast<long long>(breaks), report.discontinuities, latency, static_cast<long long>(engaged.size()));
    QVERIFY2(frames > (seconds - 1) * kRate, qPrintable(QString::number(frames)));
    QCOMPARE(report.discontinuities, size_t(0));
    if (kind == QLatin1String("pulseaudio") && engaged.size() == 1) {
        // PulseAudio's null sink is not quite the system clock: it moves its
        // time on by each rendered chunk's length in whole microseconds,
        // rounded down, and so runs fast by tens of ppm, as the latency shows
        // falling. Over a long run that is found, rightly; it must be the
        // drift the latency showed before anything was changed, in sign and
        // in size.
        const double stated = engaged.first().section(QLatin1String("um "), 1).section(QLatin1Char(' '), 0, 0).toDouble();
        QVERIFY2(untouchedEnd - heard >= 6 * kRate, qPrintable(engaged.first()));
        QVERIFY2(std::abs(rigTrend) >= 40 && (rigTrend < 0) == (stated < 0),
            qPrintable(QStringLiteral("%1 with the latency's own trend at %2 ppm").arg(engaged.first()).arg(rigTrend)));
    } else {
        QVERIFY2(engaged.isEmpty(), qPrintable(engaged.join(u'\n')));
        QCOMPARE(changed, qsizetype(0));
        // PipeWire drops what its graph held beyond the new quantum once,
        // when the quantum shrinks; nothing else may break the counter.
        QVERIFY2(breaks <= (event == QLatin1String("quantum") ? 1 : 0), qPrintable(QString::number(breaks)));
    }
    QVERIFY2(lines.filter(QStringLiteral("[Error]")).isEmpty(), qPrintable(lines.join(u'\n')));
}

QTEST_MAIN(SoundServerTest)
#include "tst_soundserver.moc"
