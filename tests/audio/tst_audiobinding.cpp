// The main window's audio thread against ALSA itself: none for an empty audio
// identifier, and on close the capture thread is stopped before it.

#include "AudioThread.h"
#include "MainWindow.h"

#include "AlsaSandbox.h"
#include "FakeV4L2.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTest>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

using korvane::test::AlsaSandbox;
using korvane::test::FakeV4L2;

namespace {

const QString kVideo = QStringLiteral("/dev/video-fake0");

// Both the capture device "cap" and the playback device "default" are
// clocked test devices writing to the sandbox's event log.
const QString kDevices = QStringLiteral(
    "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true }\n"
    "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" data \"@DIR@/out.raw\" realtime true }\n");

FakeV4L2::Device streamingDevice()
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    d.answerWidth = 64;
    d.answerHeight = 48;
    d.autoFps = 30;
    d.autoFrame = QByteArray(64 * 48 * 2, char(0x80));
    return d;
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

QTEST_MAIN(MainWindowTest)
#include "tst_audiobinding.moc"
