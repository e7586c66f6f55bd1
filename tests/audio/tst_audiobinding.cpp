// The main window's audio thread against ALSA itself: none for an empty audio
// identifier, and on close the capture thread is stopped before it.

#include "app/MainWindow.h"
#include "audio/AudioThread.h"

#include "AlsaSandbox.h"
#include "FakeV4L2.h"
#include "StatusLine.h"
#include "StreamingDevice.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <thread>
#include <functional>
#include <memory>
#include <unistd.h>

using korvane::test::AlsaSandbox;
using korvane::test::FakeV4L2;
using korvane::test::shownStatus;
using korvane::test::streamingDevice;

namespace {

const QString kVideo = QStringLiteral("/dev/video-fake0");

// Both the capture device "cap" and the playback device "default" are
// clocked test devices writing to the sandbox's event log.
const QString kDevices = QStringLiteral(
    "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true }\n"
    "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" data \"@DIR@/out.raw\" realtime true }\n");

// The same, with the first playback device whose poll comes after 4096
// frames blocking there until released, as a plug-in waiting on a lock that
// its dead server thread holds.
const QString kHangingPlayback = QStringLiteral(
    "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" }\n"
    "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" realtime true\n"
    "  hang \"poll_revents\" hang_at 4096 }\n");

template<typename F>
F testDevice(const char* name)
{
    void* device = dlopen(KORVANE_TEST_PCM_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    F f = device ? reinterpret_cast<F>(dlsym(device, name)) : nullptr;
    if (device)
        dlclose(device);
    return f;
}

int hungCalls()
{
    const auto hung = testDevice<int (*)()>("korvanetest_hung");
    return hung ? hung() : 0;
}

void releaseHungCalls()
{
    if (const auto release = testDevice<void (*)()>("korvanetest_release"))
        release();
}

} // namespace

// Named as MainWindow's friend, for a look at its audio thread pointer.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void noAudioThreadForEmptyIdentifier();
    void audioThreadForIdentifier();
    void closeStopsCaptureThenAudioBeforeHiding();
    void closeWhileAPlugInCallHangs();
    void processEndsWhileAPlugInCallHangs();
    void aCallThatNeverReturnsIsLeftBehind();
    void statusLineSaysWhileTheSoundIsAway();

public:
    // The child's part of processEndsWhileAPlugInCallHangs: 0 when the window
    // closed in time with the call still hanging.
    int exitWithAHungCall();

private:
    // Puts a line into the ALSA event log, in order with the devices' own.
    void note(const std::string& line);

    std::unique_ptr<AlsaSandbox> alsa;
    std::unique_ptr<FakeV4L2> fake;
};

void MainWindowTest::init()
{
    alsa = std::make_unique<AlsaSandbox>();
    QVERIFY(alsa->isValid());
    QVERIFY(alsa->install(kDevices));
    fake = std::make_unique<FakeV4L2>();
    fake->addDevice(kVideo.toStdString(), streamingDevice());
}

void MainWindowTest::cleanup()
{
    releaseHungCalls();
    fake.reset();
}

void MainWindowTest::note(const std::string& line)
{
    const int fd = ::open(QFile::encodeName(alsa->logPath()).constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    const std::string text = line + '\n';
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void MainWindowTest::noAudioThreadForEmptyIdentifier()
{
    {
        MainWindow w(kVideo, QString(), 30);
        QVERIFY(!w.audioThread);
        QVERIFY(fake->waitFor([&] { return fake->framesDelivered() > 0; }, std::chrono::seconds(5)));
        QTest::qWait(100);
        QVERIFY(!w.audioThread);
        w.close();
    }
    // No sound device was ever opened, and nothing was said about it.
    QVERIFY(alsa->eventLines().isEmpty());
}

void MainWindowTest::audioThreadForIdentifier()
{
    MainWindow w(kVideo, QStringLiteral("cap"), 30);
    QVERIFY(w.audioThread);
    QVERIFY(!w.audioThread->parent());
    QTRY_VERIFY_WITH_TIMEOUT(alsa->events().contains(QLatin1String("pb start")), 5000);
    QVERIFY(w.audioThread->isRunning());
    w.close();
    QVERIFY(!w.audioThread);
}

// Closing the window ends the capture thread first, then the audio thread
// (drain, close capture, close playback), all before the window is hidden.
void MainWindowTest::closeStopsCaptureThenAudioBeforeHiding()
{
    fake->setCallHook([this](const std::string& what) {
        if (what == "close" || what == "VIDIOC_STREAMOFF")
            note("video " + what);
    });

    QStringList eventsAtHide;
    bool hidden = false;
    {
        MainWindow w(kVideo, QStringLiteral("cap"), 30);
        struct HideSpy : QObject {
            std::function<void()> onHide;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Hide && onHide)
                    onHide();
                return false;
            }
        } spy;
        spy.onHide = [&] {
            if (!hidden)
                eventsAtHide = alsa->events();
            hidden = true;
        };
        w.installEventFilter(&spy);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(fake->waitFor([&] { return fake->framesDelivered() > 2; }, std::chrono::seconds(5)));
        QTRY_VERIFY_WITH_TIMEOUT(alsa->data(QStringLiteral("out.raw")).size() >= 4 * 4096, 5000);

        QVERIFY(w.close());
        QVERIFY(hidden);
        QVERIFY(!w.audioThread);
        w.removeEventFilter(&spy);
    }
    fake->setCallHook({});

    const QStringList events = alsa->events();
    const qsizetype videoClosed = events.indexOf(QLatin1String("video close"));
    const qsizetype drain = events.indexOf(QLatin1String("pb drain"));
    QVERIFY2(videoClosed >= 0 && drain >= 0, qPrintable(events.join(", ")));
    // The audio thread began its end only after the capture device was closed.
    QVERIFY(events.indexOf(QLatin1String("video VIDIOC_STREAMOFF")) < videoClosed);
    QVERIFY2(videoClosed < drain, qPrintable(events.join(", ")));
    QVERIFY(events.indexOf(QLatin1String("cap close")) > drain);
    QVERIFY(events.indexOf(QLatin1String("pb close")) > events.indexOf(QLatin1String("cap close")));
    QCOMPARE(events.count(QLatin1String("cap close")), 1);
    QCOMPARE(events.count(QLatin1String("pb close")), 1);
    // All of it happened before the window went off the screen, and the
    // destructor found nothing left to stop.
    QVERIFY(eventsAtHide.contains(QLatin1String("pb close")));
    QCOMPARE(eventsAtHide.size(), events.size());
}

// A plug-in call that never returns holds the audio thread. Closing the
// window still ends within 2 s; the thread is let go, not deleted under its
// feet; the next window works; and once the call returns, the thread ends,
// closes its devices and its object goes.
void MainWindowTest::closeWhileAPlugInCallHangs()
{
    QVERIFY(alsa->install(kHangingPlayback));
    QPointer<AudioThread> stuck;
    {
        MainWindow w(kVideo, QStringLiteral("cap"), 30);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_COMPARE_WITH_TIMEOUT(hungCalls(), 1, 5000);
        stuck = w.audioThread.get();
        // A close that waits for the thread for ever would hang the test:
        // after 4 s the call is let go, and the time shows the fault.
        std::atomic<bool> closed {false};
        std::thread watchdog([&] {
            for (int i = 0; i < 400 && !closed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!closed)
                releaseHungCalls();
        });
        QElapsedTimer closing;
        closing.start();
        const bool accepted = w.close();
        const qint64 ms = closing.elapsed();
        closed = true;
        watchdog.join();
        QVERIFY(accepted);
        qInfo("closed in %lld ms", static_cast<long long>(ms));
        QVERIFY2(ms < 2000, qPrintable(QString::number(ms)));
        QVERIFY(!w.isVisible());
        QVERIFY(!w.audioThread);
        QVERIFY(!w.captureThread);
    }
    QVERIFY(stuck);
    QVERIFY(stuck->isRunning());
    QCOMPARE(alsa->events().count(QLatin1String("pb close")), 0);

    // A new cycle: its devices do not block, and it closes as usual.
    {
        MainWindow w(kVideo, QStringLiteral("cap"), 30);
        QTRY_COMPARE_WITH_TIMEOUT(alsa->events().count(QLatin1String("pb start")), 2, 5000);
        AudioThread* second = w.audioThread.get();
        QVERIFY(second != stuck.data());
        QPointer<AudioThread> gone = second;
        QElapsedTimer closing;
        closing.start();
        QVERIFY(w.close());
        QVERIFY(closing.elapsed() < 2000);
        QVERIFY(gone.isNull()); // joined and deleted
    }
    QCOMPARE(alsa->events().count(QLatin1String("pb close")), 1);
    QVERIFY(stuck && stuck->isRunning());

    // The call comes back: the thread sees its stop, closes both devices,
    // and its object is deleted from the event loop.
    releaseHungCalls();
    QTRY_VERIFY_WITH_TIMEOUT(stuck.isNull(), 5000);
    const QStringList events = alsa->events();
    QCOMPARE(events.count(QLatin1String("cap close")), 2);
    QCOMPARE(events.count(QLatin1String("pb close")), 2);
}

// The process ends normally while the call still hangs: exit status 0,
// without the toolkit's abort for a running thread object that is destroyed.
void MainWindowTest::processEndsWhileAPlugInCallHangs()
{
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    QSKIP("clang 14's ThreadSanitizer cannot follow a fork from inside Qt (CHECK failed in ForkAfter)");
#endif
#endif
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVANE_HUNG_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer running;
    running.start();
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(5000));
    const bool ended = child.waitForFinished(20000);
    if (!ended)
        child.kill();
    const QString output = QString::fromLocal8Bit(child.readAll());
    QVERIFY2(ended, qPrintable(output));
    qInfo("child ran %lld ms", static_cast<long long>(running.elapsed()));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, qPrintable(output));
    QVERIFY2(output.contains(QLatin1String("closed with the call hanging")), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("QThread: Destroyed")), qPrintable(output));
}

// A plug-in call that never returns (the pulse plug-in's thread waits with
// its lock held, for ever): the window does not wait for it. The stuck
// thread is let go and the same pass-through starts afresh, with the same
// device names, and the sound comes back through new devices, all within a
// few seconds and without an error on show.
void MainWindowTest::aCallThatNeverReturnsIsLeftBehind()
{
    QVERIFY(alsa->install(kHangingPlayback));
    QPointer<AudioThread> stuck;
    {
        MainWindow w(kVideo, QStringLiteral("cap"), 30);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_COMPARE_WITH_TIMEOUT(hungCalls(), 1, 5000);
        QElapsedTimer hung;
        hung.start();
        stuck = w.audioThread.get();
        // Sound again: a second playback device started by a new thread.
        QTRY_COMPARE_WITH_TIMEOUT(alsa->events().count(QLatin1String("pb start")), 2, 5000);
        const qint64 backMs = hung.elapsed();
        qInfo("sound back %lld ms after the call hung", static_cast<long long>(backMs));
        QVERIFY2(backMs < 3000, qPrintable(QString::number(backMs)));
        QVERIFY(w.audioThread && w.audioThread.get() != stuck.data());
        QVERIFY(stuck && stuck->isRunning());
        QCOMPARE(hungCalls(), 1);
        const QStringList events = alsa->events();
        QCOMPARE(events.count(QLatin1String("cap open")), 2);
        QCOMPARE(events.count(QLatin1String("pb open")), 2);
        // Once the new devices play, nothing is said about the sound.
        QTRY_VERIFY_WITH_TIMEOUT(!shownStatus(w.statusBar()).contains(QStringLiteral("Kein Ton")), 2000);
        QVERIFY(!shownStatus(w.statusBar()).contains(QStringLiteral("⚠")));
        QElapsedTimer closing;
        closing.start();
        QVERIFY(w.close());
        QVERIFY(closing.elapsed() < 2000);
    }
    // Only the new thread's devices were closed; the stuck one's are held
    // until its call comes back, and then closed too.
    QCOMPARE(alsa->events().count(QLatin1String("pb close")), 1);
    releaseHungCalls();
    QTRY_VERIFY_WITH_TIMEOUT(stuck.isNull(), 5000);
    QCOMPARE(alsa->events().count(QLatin1String("pb close")), 2);
    QCOMPARE(alsa->events().count(QLatin1String("cap close")), 2);
}

// While the sound is away (here the playback device cannot be opened, as a
// sound server that is restarting) the status line says so, also once the
// error it showed first has gone; once the device opens, the note goes.
void MainWindowTest::statusLineSaysWhileTheSoundIsAway()
{
    QVERIFY(alsa->install(QStringLiteral(
        "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true }\n"
        "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" realtime true gone \"@DIR@/gone\" }\n")));
    QVERIFY(alsa->writeData(QStringLiteral("gone"), "1"));
    MainWindow w(kVideo, QStringLiteral("cap"), 30);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The failure first, as any set-up error, and once its time is up, that
    // the sound is away. The picture's first status update replaces an
    // error as it does any, and may come after the failure on a loaded
    // machine: then the note is there at once.
    QTRY_VERIFY_WITH_TIMEOUT(shownStatus(w.statusBar()).contains(QStringLiteral("Audio-Playback konnte nicht geöffnet werden"))
            || shownStatus(w.statusBar()).contains(QStringLiteral("Kein Ton")),
        5000);
    if (w.errorTimeout.isActive()) {
        QVERIFY(shownStatus(w.statusBar()).contains(QStringLiteral("Audio-Playback konnte nicht geöffnet werden")));
        w.errorTimeout.setInterval(1);
        w.errorTimeout.start();
    }
    QTRY_VERIFY_WITH_TIMEOUT(shownStatus(w.statusBar()).contains(QStringLiteral("Kein Ton")), 2000);
    QVERIFY(shownStatus(w.statusBar()).contains(QStringLiteral("Audio: cap")));
    QTest::qWait(1200);
    QVERIFY(shownStatus(w.statusBar()).contains(QStringLiteral("Kein Ton")));
    QVERIFY(QFile::remove(alsa->path(QStringLiteral("gone"))));
    QTRY_VERIFY_WITH_TIMEOUT(alsa->events().contains(QLatin1String("pb start")), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!shownStatus(w.statusBar()).contains(QStringLiteral("Kein Ton")), 2000);
    QVERIFY(shownStatus(w.statusBar()).contains(QStringLiteral("Audio: cap")));
    QVERIFY(w.close());
}

// Run by processEndsWhileAPlugInCallHangs in a process of its own.
int MainWindowTest::exitWithAHungCall()
{
    init();
    if (!alsa->install(kHangingPlayback))
        return 1;
    MainWindow w(kVideo, QStringLiteral("cap"), 30);
    QDeadlineTimer deadline(5000);
    while (hungCalls() != 1 && !deadline.hasExpired())
        QTest::qWait(10);
    if (hungCalls() != 1)
        return 2;
    QElapsedTimer closing;
    closing.start();
    w.close();
    if (closing.elapsed() >= 2000 || w.audioThread)
        return 3;
    qInfo("closed with the call hanging");
    return 0;
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    MainWindowTest test;
    if (!qEnvironmentVariableIsEmpty("KORVANE_HUNG_CHILD"))
        return test.exitWithAHungCall();
    return QTest::qExec(&test, argc, argv);
}
#include "tst_audiobinding.moc"
