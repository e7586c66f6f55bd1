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

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

using korvane::test::AlsaSandbox;
using korvane::test::FakeV4L2;
using korvane::test::streamingDevice;
using korvane::test::ProcStats;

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
    if (type == QtDebugMsg)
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

// Records the server's null sink and notes when the test device's counter
// is heard: 10 ms of frames that count up by one, which silence and any
// other signal never do.
class Listener
{
public:
    Listener(const QString& program, const QStringList& args, const QProcessEnvironment& env)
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

private:
    void take(const QByteArray& bytes)
    {
        pending += bytes;
        const qsizetype frames = pending.size() / 4;
        for (qsizetype i = 0; i < frames; ++i) {
            const auto* p = reinterpret_cast<const uchar*>(pending.constData() + i * 4);
            const uint32_t value = uint32_t(p[0] | p[1] << 8) | uint32_t(p[2] | p[3] << 8) << 16;
            run = value == last + 1 ? run + 1 : 0;
            last = value;
            if (run >= kRate / 100 && heardMs < 0)
                heardMs = timer.elapsed();
        }
        pending.remove(0, frames * 4);
    }

    QProcess process;
    QElapsedTimer timer;
    QByteArray pending;
    uint32_t last = 0;
    int run = 0;
    qint64 heardMs = -1;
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

    // ALSA "default" through the server, by the plug-in package's own files.
    QString alsaConfig() const
    {
        const QString confs = root + QStringLiteral("/usr/share/alsa/");
        QString body = QStringLiteral("pcm.cap { type korvanetest tag cap realtime true }\n");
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
            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--dl-search-path=" + root + "/usr/lib/" + modules + "/modules", "-L",
                "module-native-protocol-unix auth-anonymous=1 socket=" + dir + "/native", "-L",
                "module-null-sink sink_name=korvane rate=48000"});
        return until([&] { return tool(bin + QStringLiteral("pactl"), {"info"}); });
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

    std::unique_ptr<Listener> listen() const
    {
        const QString bin = root + QStringLiteral("/usr/bin/");
        if (kind == QLatin1String("pipewire"))
            return std::make_unique<Listener>(bin + QStringLiteral("pw-record"),
                QStringList {"--target", "korvane-sink", "-P", "{ stream.capture.sink = true }", "--rate", "48000",
                    "--channels", "2", "--format", "s16", "-"},
                environment());
        return std::make_unique<Listener>(bin + QStringLiteral("parec"),
            QStringList {"-d", "korvane.monitor", "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                "--latency-msec=20"},
            environment());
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

private:
    // Opens a window with sound into `w` once it is heard on the sink.
    void openHeard(std::unique_ptr<MainWindow>& w);
    // Closes the window; the time it took.
    static qint64 closeTimed(std::unique_ptr<MainWindow>& w);

    std::unique_ptr<AlsaSandbox> alsa;
    std::unique_ptr<FakeV4L2> fake;
    std::unique_ptr<Server> server;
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
    server.reset();
    fake.reset();
}

void SoundServerTest::openHeard(std::unique_ptr<MainWindow>& w)
{
    auto listener = server->listen();
    auto opened = std::make_unique<MainWindow>(kVideo, QStringLiteral("cap"), 30);
    opened->show();
    QTRY_VERIFY_WITH_TIMEOUT(listener->heardAfterMs() >= 0, 5000);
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
    QTest::newRow("PipeWire with WirePlumber") << QStringLiteral("pipewire");
    QTest::newRow("PulseAudio") << QStringLiteral("pulseaudio");
}

// Restarted in the middle of the stream, the server gets the sound back within
// 3 s of being up again, the audio thread idles meanwhile, and the window
// closes in under 2 s whenever it is closed: while streaming, just as the
// server went, while it is gone, and after the sound came back.
void SoundServerTest::survivesRestart()
{
    QFETCH(QString, kind);
    server = std::make_unique<Server>(
        kind, qEnvironmentVariable("KORVANE_SOUND_ROOT"), qEnvironmentVariable("KORVANE_SOUND_RUN"));
    const QProcessEnvironment env = server->environment();
    for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "SPA_PLUGIN_DIR",
             "PIPEWIRE_MODULE_DIR", "PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH"})
        qputenv(name, env.value(QLatin1String(name)).toLocal8Bit());
    QVERIFY(alsa->install(server->alsaConfig()));
    QVERIFY2(server->start(), "the server did not start");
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
    // A spinning thread would use the whole time.
    QVERIFY2(cpuGone < 0.2 * goneMs / 1000.0, qPrintable(QString::number(cpuGone)));
    for (auto it = closeMs.cbegin(); it != closeMs.cend(); ++it)
        QVERIFY2(it.value() < 2000, qPrintable(it.key() + QLatin1String(": ") + QString::number(it.value())));
    // The window was never told: a restart is no set-up error.
    const QStringList lines = logged();
    QVERIFY2(lines.filter(QStringLiteral("[Error]")).isEmpty(), qPrintable(lines.join(u'\n')));
    QVERIFY2(lines.filter(QStringLiteral("zurückgelassen")).isEmpty(), qPrintable(lines.join(u'\n')));
}

QTEST_MAIN(SoundServerTest)
#include "tst_soundserver.moc"
