// A Motion-JPEG source that changes its picture size while it streams, as a
// grabber does when the HDMI source switches modes: each change of the
// decoded size is reported once, before the first frame of the new size
// (on the capture thread, and once the decoding pool has taken over), in
// the order the GUI thread receives them; the window's title and status
// line say the size that is shown.

#include "CaptureHarness.h"
#include "JpegCorpus.h"
#include "ProcStats.h"
#include "StatusLine.h"
#include "app/MainWindow.h"

#include <QApplication>
#include <QStatusBar>
#include <QtTest>

using namespace capture_test;
using korvane::test::ProcStats;

namespace {

QString sizeText(int w, int h)
{
    return QStringLiteral("%1x%2").arg(w).arg(h);
}

// "info WxH", "frame WxH" or "error" for each signal, in order.
QStringList described(const std::vector<Event>& events)
{
    QStringList out;
    for (const Event& e : events)
        out << (e.kind == Event::Info    ? QStringLiteral("info ") + sizeText(e.width, e.height)
                   : e.kind == Event::Frame ? QStringLiteral("frame ") + sizeText(e.width, e.height)
                                            : QStringLiteral("error"));
    return out;
}

// The same signals as they reach a receiver in the GUI thread through queued
// connections, as the window connects them.
class GuiLog : public QObject
{
public:
    explicit GuiLog(CaptureThread& t)
    {
        connect(
            &t, &CaptureThread::captureInfo, this,
            [this](int w, int h, int, const QString&) { seen << QStringLiteral("info ") + sizeText(w, h); },
            Qt::QueuedConnection);
        connect(
            &t, &CaptureThread::frameReady, this,
            [this](const QImage& image) {
                seen << QStringLiteral("frame ") + sizeText(image.width(), image.height());
                ++frames;
            },
            Qt::QueuedConnection);
        connect(
            &t, &CaptureThread::errorOccurred, this, [this](const QString&) { seen << QStringLiteral("error"); },
            Qt::QueuedConnection);
    }
    QStringList seen;
    int frames = 0;
};

// A Motion-JPEG node that answers the format request with w x h and has
// buffers large enough for any frame here.
FakeV4L2::Device mjpegDevice(int w, int h)
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_MJPEG}};
    d.answerWidth = w;
    d.answerHeight = h;
    d.bufferLength = size_t(4) << 20;
    return d;
}

int decodeThreads()
{
    return int(ProcStats::threadNames().filter(QStringLiteral(" mjpeg-decode")).size());
}

// Feeds one frame and lets the GUI thread run until it has received
// `frames` frames.
bool feed(FakeV4L2& fake, const GuiLog& gui, const QByteArray& frame, int frames)
{
    fake.pushFrame(frame);
    return QTest::qWaitFor([&] { return gui.frames >= frames; }, 10000);
}

// Feeds 1080p frames until the pool has taken over (at most 16); the frames
// fed so far in `fed`.
bool untilPooled(FakeV4L2& fake, const GuiLog& gui, int& fed)
{
    const QByteArray full = jpeg_corpus::grabberFrame(1920, 1080);
    while (decodeThreads() == 0 && fed < 16)
        if (!feed(fake, gui, full, ++fed))
            return false;
    return decodeThreads() > 0;
}

} // namespace

class CaptureResizeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { LogCapture::instance().install(); }
    void sizeFollowsThePicture_data();
    void sizeFollowsThePicture();
    void sizeFollowsThePictureFromThePool();
    void errorStaysTheLastSignal();
    void titleFollowsThePicture();
};

void CaptureResizeTest::sizeFollowsThePicture_data()
{
    QTest::addColumn<QSize>("negotiated");
    QTest::addColumn<QList<QSize>>("frames"); // an empty size: a frame that does not decode
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("equal sizes: the one report of the run")
        << QSize(160, 120) << QList<QSize> {{160, 120}, {160, 120}, {160, 120}}
        << QStringList {"info 160x120", "frame 160x120", "frame 160x120", "frame 160x120"};
    QTest::newRow("frames of another size than negotiated, then changes")
        << QSize(320, 240) << QList<QSize> {{160, 120}, {160, 120}, {96, 64}, {320, 240}, {320, 240}}
        << QStringList {"info 320x240", "info 160x120", "frame 160x120", "frame 160x120", "info 96x64",
               "frame 96x64", "info 320x240", "frame 320x240", "frame 320x240"};
    QTest::newRow("a frame that does not decode reports nothing")
        << QSize(160, 120) << QList<QSize> {{96, 64}, {}, {96, 64}, {}, {160, 120}}
        << QStringList {"info 160x120", "info 96x64", "frame 96x64", "frame 96x64", "info 160x120",
               "frame 160x120"};
}

// Small frames at 30 fps: decoded on the capture thread.
void CaptureResizeTest::sizeFollowsThePicture()
{
    QFETCH(QSize, negotiated);
    QFETCH(QList<QSize>, frames);
    QFETCH(QStringList, expected);

    CaptureRun r(mjpegDevice(negotiated.width(), negotiated.height()));
    GuiLog gui(r.thread);
    QVERIFY(r.start());
    int good = 0, taken = 0;
    for (const QSize& size : frames) {
        ++taken;
        if (size.isEmpty()) {
            r.fake.pushFrame(QByteArray(500, '\x5a'));
            QVERIFY(r.fake.waitFor([&] { return countOk(r.fake, "VIDIOC_DQBUF") == taken; }, 5s));
        } else {
            QVERIFY(feed(r.fake, gui, jpeg_corpus::grabberFrame(size.width(), size.height()), ++good));
        }
    }
    r.stop();
    QCoreApplication::sendPostedEvents();

    QCOMPARE(described(r.rec.events()), expected);
    QCOMPARE(gui.seen, expected);
    for (const Event& e : r.rec.of(Event::Info)) {
        QCOMPARE(e.fps, 30);
        QCOMPARE(e.text, QStringLiteral("MJPG"));
        QVERIFY(e.thread == r.rec.events().front().thread);
    }
    QTRY_COMPARE(decodeThreads(), 0);
}

// 1080p frames at a stated 1000 fps are too slow for the capture thread, so
// the pool takes over; then the size changes. Each report comes from the
// worker that delivers the frame of the new size, right before it.
void CaptureResizeTest::sizeFollowsThePictureFromThePool()
{
    CaptureRun r(mjpegDevice(1920, 1080), 1000);
    GuiLog gui(r.thread);
    QVERIFY(r.start());
    int fed = 0;
    QVERIFY(untilPooled(r.fake, gui, fed));
    const int warm = int(r.rec.events().size());

    for (const QSize& size : {QSize(1280, 720), QSize(1280, 720), QSize(640, 480), QSize(1920, 1080)})
        QVERIFY(feed(r.fake, gui, jpeg_corpus::grabberFrame(size.width(), size.height()), ++fed));
    r.stop();
    QCoreApplication::sendPostedEvents();

    const std::vector<Event> events = r.rec.events();
    QStringList warmUp {"info 1920x1080"};
    while (warmUp.size() < warm)
        warmUp << "frame 1920x1080";
    const QStringList changes {"info 1280x720", "frame 1280x720", "frame 1280x720", "info 640x480", "frame 640x480",
        "info 1920x1080", "frame 1920x1080"};
    QCOMPARE(described(events), warmUp + changes);
    QCOMPARE(gui.seen, warmUp + changes);
    const std::thread::id capture = events.front().thread;
    for (size_t i = size_t(warm); i < events.size(); ++i) {
        QVERIFY(events[i].thread != capture);
        if (events[i].kind == Event::Info) {
            QCOMPARE(events[i].fps, 1000);
            QCOMPARE(events[i].text, QStringLiteral("MJPG"));
            QVERIFY(i + 1 < events.size() && events[i + 1].thread == events[i].thread);
        }
    }
    // Nothing once streaming is off.
    const QStringList names = r.fake.callNames();
    QCOMPARE(names.mid(names.indexOf("VIDIOC_STREAMOFF")).filter(QStringLiteral("signal:")), QStringList {});
    QTRY_COMPARE(decodeThreads(), 0);
}

// The cable is pulled while a frame of a new size is in decoding: whether
// that frame still arrives or not, the error is the run's last signal and
// no report comes without its frame.
void CaptureResizeTest::errorStaysTheLastSignal()
{
    CaptureRun r(mjpegDevice(1920, 1080), 1000);
    GuiLog gui(r.thread);
    QVERIFY(r.start());
    int fed = 0;
    QVERIFY(untilPooled(r.fake, gui, fed));

    pullCableAfterNextDequeue(r.fake);
    r.fake.pushFrame(jpeg_corpus::grabberFrame(1280, 720));
    QVERIFY(QTest::qWaitFor([&] { return r.thread.isFinished(); }, 10000));
    r.fake.setCallHook({});
    QCoreApplication::sendPostedEvents();

    const QStringList events = described(r.rec.events());
    QCOMPARE(events.count("error"), 1);
    QCOMPARE(events.last(), QStringLiteral("error"));
    for (int i = 1; i < events.size(); ++i)
        if (events[i].startsWith("info "))
            QCOMPARE(events.value(i + 1), QStringLiteral("frame ") + events[i].mid(5));
    QCOMPARE(gui.seen, events);
}

// The window: when the first frame of a new size reaches the GUI thread, the
// title and the status line already name that size.
void CaptureResizeTest::titleFollowsThePicture()
{
    Session s;
    s.fake.addDevice(kPath, mjpegDevice(320, 240));
    MainWindow w(path(), QString(), 30);
    CaptureThread* thread = w.captureThread.get();
    QVERIFY(thread);
    QStringList seenWithFrames; // frame size: title, status line
    QObject context;
    QObject::connect(
        thread, &CaptureThread::frameReady, &context,
        [&](const QImage& image) {
            seenWithFrames << sizeText(image.width(), image.height()) + QStringLiteral(": ") + w.windowTitle()
                    + QStringLiteral(" | ") + korvane::test::shownStatus(w.statusBar());
        },
        Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(w.windowTitle(), QStringLiteral("Korvane  –  320×240 @ 30fps  MJPG"), 10000);
    QVERIFY(waitStreaming(s.fake));

    const QString devicePart = QStringLiteral("Video: /fake/video0   Audio: –   [F] Vollbild   [Esc] Einstellungen");
    int frames = 0;
    for (const QSize& size : {QSize(160, 120), QSize(160, 120), QSize(320, 240)}) {
        s.fake.pushFrame(jpeg_corpus::grabberFrame(size.width(), size.height()));
        ++frames;
        QVERIFY(QTest::qWaitFor([&] { return seenWithFrames.size() >= frames; }, 10000));
    }
    stopNow(*thread, s.fake);
    QCoreApplication::sendPostedEvents();

    QCOMPARE(seenWithFrames,
        (QStringList {
            "160x120: Korvane  –  160×120 @ 30fps  MJPG | 160×120 @ 30fps  MJPG   " + devicePart,
            "160x120: Korvane  –  160×120 @ 30fps  MJPG | 160×120 @ 30fps  MJPG   " + devicePart,
            "320x240: Korvane  –  320×240 @ 30fps  MJPG | 320×240 @ 30fps  MJPG   " + devicePart,
        }));
    QCOMPARE(w.windowTitle(), QStringLiteral("Korvane  –  320×240 @ 30fps  MJPG"));
}

QTEST_MAIN(CaptureResizeTest)
#include "tst_capture_resize.moc"
