// Motion-JPEG inside the capture thread: both four-character codes decode,
// the library's warnings reach the log once and then as counts, and when
// decoding is slower than the frame interval the decoding pool takes over,
// with frames still in capture order, the bound of frames alive kept, no
// frame after the error or after the stop, and no worker left behind.
// Frames with restart markers on MCU rows go to the pool in bands at once,
// with the same guarantees.

#include "CaptureHarness.h"
#include "JpegCorpus.h"
#include "ProcStats.h"
#include "mjpeg/DecodePool.h"

#include <QImageReader>
#include <QRegularExpression>
#include <QtTest>

using namespace capture_test;
using korvane::test::ProcStats;

namespace {

// 1080p frames whose top-left block tells their number.
const QList<QByteArray>& numberedFrames()
{
    static const QList<QByteArray> frames = [] {
        QList<QByteArray> f {QByteArray()}; // no frame 0
        for (int n = 1; n <= 24; ++n)
            f << jpeg_corpus::grabberFrame(1920, 1080, 1, 10 * n);
        return f;
    }();
    return frames;
}

// The same with a restart marker after every MCU row.
const QList<QByteArray>& markedFrames()
{
    static const QList<QByteArray> frames = [] {
        QList<QByteArray> f {QByteArray()};
        for (int n = 1; n <= 12; ++n) {
            jpeg_corpus::Options o;
            o.width = 1920;
            o.height = 1080;
            o.mark = 10 * n;
            o.restartRows = 1;
            f << jpeg_corpus::encode(o);
        }
        return f;
    }();
    return frames;
}

int numberOf(const Event& e)
{
    const int r = e.firstPixel.mid(1).section(u',', 0, 0).toInt();
    return (r + 5) / 10;
}

QList<int> numbers(const Recorder& rec)
{
    QList<int> ns;
    for (const Event& e : rec.of(Event::Frame))
        ns << numberOf(e);
    return ns;
}

// Threads of the process, less the toolkit's pool, which converting the
// reference pictures starts. A joined thread may still be listed for a moment
// while the kernel finishes its exit, so counts after a stop are waited for.
int ownThreads()
{
    return int(
        ProcStats::threadNames().filter(QRegularExpression(QStringLiteral("^\\d+ (?!Thread \\(pooled\\))"))).size());
}

int decodeThreads()
{
    return int(ProcStats::threadNames().filter(QStringLiteral(" mjpeg-decode")).size());
}

QString poolLine()
{
    const QStringList lines = LogCapture::instance().starting(QStringLiteral("Motion-JPEG: Dekodieren auf"));
    return lines.isEmpty() ? QString() : lines.first();
}

// Entries of the call log after the first one named `from`.
int countAfter(const QStringList& names, const QString& from, const QString& what)
{
    const int at = names.indexOf(from);
    return at < 0 ? -1 : int(names.mid(at + 1).count(what));
}

// Holds the capture thread up right after it emitted the error, as a busy
// machine may do: a worker has time to finish its frame meanwhile.
void holdAfterError(CaptureThread& t, QObject& receiver)
{
    QObject::connect(
        &t, &CaptureThread::errorOccurred, &receiver, [] { std::this_thread::sleep_for(50ms); }, Qt::DirectConnection);
}

} // namespace

class CaptureThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bothCodesDecode_data();
    void bothCodesDecode();
    void warningsDoNotFloodTheLog();
    void poolTakesOverWhenDecodingIsSlow();
    void poolKeepsTheBoundOfFramesAlive();
    void noFrameAfterTheStop();
    void errorIsTheLastSignal();
    void fastDecodingStaysOnTheCaptureThread();
    void bandedFramesGoToThePoolAtOnce();
    void bandedFrameWithDamage();
    void bandsStopAndErrorLast();

private:
    static void setFormat(CaptureThread& t, uint32_t code)
    {
        t.pixelFormat = code;
        t.width = 1920;
        t.height = 1080;
    }
    static void process(CaptureThread& t, const QByteArray& frame)
    {
        t.processFrame(frame.constData(), static_cast<unsigned long>(frame.size()));
    }
    // Starts a thread that states `fps` and feeds it numbered frames one at a
    // time, each emitted before the next, until the pool has taken over.
    static bool warmUp(CaptureRun& r, int& next);
};

void CaptureThreadTest::initTestCase()
{
    LogCapture::instance().install();
    QVERIFY(QImageReader::supportedImageFormats().contains("jpeg")); // the reference
    numberedFrames();
}

void CaptureThreadTest::bothCodesDecode_data()
{
    QTest::addColumn<uint>("code");
    QTest::newRow("MJPG") << uint(V4L2_PIX_FMT_MJPEG);
    QTest::newRow("JPEG") << uint(V4L2_PIX_FMT_JPEG);
}

// Some grabbers name their Motion-JPEG stream JPEG: it is the same thing.
void CaptureThreadTest::bothCodesDecode()
{
    QFETCH(uint, code);
    CaptureRun r(std::nullopt);
    setFormat(r.thread, code);
    const QByteArray frame = jpeg_corpus::grabberFrame(97, 61);
    process(r.thread, frame);
    QCOMPARE(r.rec.count(Event::Frame), 1);
    const Event e = r.rec.of(Event::Frame)[0];
    QCOMPARE(e.emittedFormat, QImage::Format_RGB888);
    QCOMPARE(e.image, jpeg_corpus::reference(frame));
}

// A grabber that cuts every frame short and sends garbage in between: every
// cut frame is shown, and the log gets one line for the lot instead of one
// per frame.
void CaptureThreadTest::warningsDoNotFloodTheLog()
{
    CaptureRun r(std::nullopt);
    setFormat(r.thread, V4L2_PIX_FMT_MJPEG);
    const QByteArray whole = jpeg_corpus::grabberFrame(320, 240);
    const QByteArray cut = whole.left(whole.size() * 3 / 4);
    const QByteArray garbage = whole.mid(whole.size() / 2);
    for (int i = 0; i < 100; ++i) {
        process(r.thread, cut);
        process(r.thread, garbage);
    }
    QCOMPARE(r.rec.count(Event::Frame), 100);
    const QStringList lines = LogCapture::instance().all();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("Motion-JPEG: \"")), qPrintable(lines[0]));
}

bool CaptureThreadTest::warmUp(CaptureRun& r, int& next)
{
    if (!r.start())
        return false;
    // Any 1080p decode takes longer than the millisecond of a 1000 fps
    // interval: the pool comes after nine slow frames of sixteen.
    for (next = 1; next <= 12 && poolLine().isEmpty(); ++next) {
        if (!r.frame(numberedFrames()[next], next))
            return false;
    }
    return !poolLine().isEmpty();
}

// Once decoding proves slower than the frame interval, frames are decoded
// on worker threads and still leave one by one in capture order; stopping
// joins the workers before run() returns.
void CaptureThreadTest::poolTakesOverWhenDecodingIsSlow()
{
    const int threadsBefore = ownThreads();
    CaptureRun r(FakeV4L2::Device {}, 1000);
    int next = 0;
    QVERIFY(warmUp(r, next));
    QCOMPARE(r.rec.of(Event::Info)[0].fps, 1000);
    QCOMPARE(next, 10); // nine frames decoded here, then the pool
    const int workers = DecodePool::workersFor(DecodePool::usableCores());
    QCOMPARE(poolLine(), QStringLiteral("Motion-JPEG: Dekodieren auf %1 Threads").arg(workers));
    QCOMPARE(decodeThreads(), workers);

    for (int n = next; n <= 20; ++n)
        QVERIFY(r.frame(numberedFrames()[n], n));
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    // The first nine on the capture thread, the rest on the workers.
    const std::vector<Event> frames = r.rec.of(Event::Frame);
    const std::thread::id capture = frames[0].thread;
    for (size_t i = 0; i < frames.size(); ++i)
        QVERIFY2((frames[i].thread == capture) == (i < 9), qPrintable(QString::number(i)));
    const QImage want = jpeg_corpus::reference(numberedFrames()[20]);
    QCOMPARE(frames.back().image, want);

    r.stop();
    QTRY_COMPARE(decodeThreads(), 0);
    QTRY_VERIFY(ownThreads() <= threadsBefore);
    QVERIFY(r.rec.errors().isEmpty());
    checkReleased(r.fake, true);
    checkOneThread(r.fake, capture);
}

// A receiver that holds on to every frame: with the pool as without it, no
// more than the limit of emitted frames is ever alive.
void CaptureThreadTest::poolKeepsTheBoundOfFramesAlive()
{
    CaptureRun r(FakeV4L2::Device {}, 1000);
    std::atomic<bool> keeping {false};
    std::mutex keptMutex;
    QList<QImage> kept;
    QObject context;
    QObject::connect(
        &r.thread, &CaptureThread::frameReady, &context,
        [&](const QImage& image) {
            if (keeping.load()) {
                std::lock_guard lock(keptMutex);
                kept << image;
            }
        },
        Qt::DirectConnection);
    int next = 0;
    QVERIFY(warmUp(r, next));
    keeping.store(true);
    const int before = r.rec.count(Event::Frame);
    // Bursts of three frames, each dequeued before the one before it is
    // decoded: all pass the check at dequeue time and meet in the pool.
    // Growing sizes make them finish in order, so none is dropped as late.
    const QByteArray burstFrames[3] = {jpeg_corpus::grabberFrame(64, 48, 1, 10 * next),
        jpeg_corpus::grabberFrame(640, 480, 1, 10 * (next + 1)), numberedFrames()[next + 2]};
    for (int burst = 0; burst < 4; ++burst) {
        for (const QByteArray& frame : burstFrames)
            r.fake.pushFrame(frame);
        QVERIFY(r.fake.waitFor([&] { return r.fake.framesPending() == 0; }, 5s));
        std::this_thread::sleep_for(40ms);
    }
    QVERIFY(r.rec.waitFor(Event::Frame, before + CaptureThread::kDefaultFrameBacklogLimit));
    std::this_thread::sleep_for(100ms);
    QCOMPARE(r.rec.count(Event::Frame) - before, CaptureThread::kDefaultFrameBacklogLimit);
    {
        std::lock_guard lock(keptMutex);
        QCOMPARE(kept.size(), CaptureThread::kDefaultFrameBacklogLimit);
        kept.clear(); // the receiver lets go: frames flow again
    }
    // A burst frame still in decoding when the receiver let go may come
    // first (on a slow machine it does); the next one pushed comes after it.
    r.fake.pushFrame(numberedFrames()[20]);
    QTRY_VERIFY_WITH_TIMEOUT(numbers(r.rec).contains(20), 5000);
    QCOMPARE(numbers(r.rec).last(), 20);
    QVERIFY(r.rec.count(Event::Frame) - before <= CaptureThread::kDefaultFrameBacklogLimit + 2);
    r.stop();
}

// Frames still in decoding when the stop comes are dropped: nothing is
// emitted once streaming has been switched off.
void CaptureThreadTest::noFrameAfterTheStop()
{
    CaptureRun r(FakeV4L2::Device {}, 1000);
    int next = 0;
    QVERIFY(warmUp(r, next));
    for (int n = next; n < next + 6; ++n)
        r.fake.pushFrame(numberedFrames()[n]);
    QVERIFY(r.fake.waitFor([&] { return r.fake.framesPending() == 0; }, 5s));
    r.stop();
    const QStringList names = r.fake.callNames();
    QCOMPARE(countAfter(names, QStringLiteral("VIDIOC_STREAMOFF"), QStringLiteral("signal:frameReady")), 0);
    QTRY_COMPARE(decodeThreads(), 0);
    const QList<int> ns = numbers(r.rec);
    QVERIFY(std::adjacent_find(ns.begin(), ns.end(), std::greater_equal<int>()) == ns.end());
}

// The error ends the run as its last signal, even with frames in decoding
// when it comes.
void CaptureThreadTest::errorIsTheLastSignal()
{
    for (int round = 0; round < 3; ++round) {
        CaptureRun r(FakeV4L2::Device {}, 1000);
        QObject slowReceiver;
        holdAfterError(r.thread, slowReceiver);
        int next = 0;
        QVERIFY(warmUp(r, next));
        // A frame goes to a worker, and the cable is pulled while it
        // decodes: the loop's next dequeue fails.
        pullCableAfterNextDequeue(r.fake);
        r.fake.pushFrame(numberedFrames()[next]);
        QVERIFY(r.rec.waitFor(Event::Error, 1));
        QVERIFY(r.thread.wait(5000));
        r.fake.setCallHook({});
        const QStringList names = r.fake.callNames();
        QCOMPARE(names.count(QStringLiteral("signal:errorOccurred")), 1);
        QCOMPARE(countAfter(names, QStringLiteral("signal:errorOccurred"), QStringLiteral("signal:frameReady")), 0);
        QCOMPARE(r.rec.events().back().kind, Event::Error);
        QTRY_COMPARE(decodeThreads(), 0);
        checkReleased(r.fake, true);
    }
}

// Small frames decode well within the interval: no pool, no worker thread.
void CaptureThreadTest::fastDecodingStaysOnTheCaptureThread()
{
    CaptureRun r(FakeV4L2::Device {});
    QVERIFY(r.start());
    const QByteArray frame = jpeg_corpus::grabberFrame(64, 48);
    for (int n = 1; n <= 20; ++n) {
        QVERIFY(r.frame(frame, n));
    }
    QTRY_COMPARE(decodeThreads(), 0);
    QVERIFY(poolLine().isEmpty());
    r.stop();
}

// At a frame rate the capture thread alone keeps up with, frames with
// restart markers on MCU rows still go to the pool, from the first on: in
// bands, in capture order, each the toolkit's picture.
void CaptureThreadTest::bandedFramesGoToThePoolAtOnce()
{
    if (DecodePool::usableCores() < 2)
        QSKIP("one core: frames are decoded whole");
    const int threadsBefore = ownThreads();
    CaptureRun r(FakeV4L2::Device {});
    QVERIFY(r.start());
    for (int n = 1; n <= 8; ++n) {
        QVERIFY(r.frame(markedFrames()[n], n));
        if (n == 1)
            QCOMPARE(poolLine(),
                QStringLiteral("Motion-JPEG: Dekodieren auf %1 Threads")
                    .arg(DecodePool::workersFor(DecodePool::usableCores())));
    }
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2, 3, 4, 5, 6, 7, 8}));
    const std::vector<Event> frames = r.rec.of(Event::Frame);
    for (int n : {1, 8})
        QVERIFY(frames[size_t(n - 1)].image == jpeg_corpus::reference(markedFrames()[n]));
    r.stop();
    QTRY_COMPARE(decodeThreads(), 0);
    QTRY_VERIFY(ownThreads() <= threadsBefore);
    QVERIFY(r.rec.errors().isEmpty());
    QVERIFY(LogCapture::instance().starting(QStringLiteral("Motion-JPEG: \"")).isEmpty());
    checkReleased(r.fake, true);
}

// Damage that only a band finds: the frame shows as the whole decode makes
// it, and the library's warning reaches the log.
void CaptureThreadTest::bandedFrameWithDamage()
{
    if (DecodePool::usableCores() < 2)
        QSKIP("one core: frames are decoded whole");
    QByteArray damaged = markedFrames()[3];
    const qsizetype sos = jpeg_corpus::marker(damaged, 0xda);
    const qsizetype r5 = damaged.indexOf("\xff\xd5", sos), r6 = damaged.indexOf("\xff\xd6", sos);
    QVERIFY(sos > 0 && r5 > sos && r6 > r5);
    damaged = damaged.left(r5 + 2) + damaged.mid(r6); // an interval emptied, the markers in turn
    CaptureRun r(FakeV4L2::Device {});
    QVERIFY(r.start());
    for (const QByteArray& frame : {markedFrames()[1], damaged, markedFrames()[4]}) {
        r.fake.pushFrame(frame);
        QVERIFY(r.rec.waitFor(Event::Frame, r.rec.count(Event::Frame) + 1));
    }
    r.stop();
    QCOMPARE(numbers(r.rec), (QList<int> {1, 3, 4}));
    QVERIFY(r.rec.of(Event::Frame)[1].image == jpeg_corpus::reference(damaged));
    const QStringList warned = LogCapture::instance().starting(QStringLiteral("Motion-JPEG: \""));
    QCOMPARE(warned.size(), 1);
    QVERIFY2(warned[0].contains(QStringLiteral("premature end of data segment")), qPrintable(warned[0]));
}

// Bands in decoding when the stop or the error comes: nothing is emitted
// after either, the error is the last signal, and no worker is left.
void CaptureThreadTest::bandsStopAndErrorLast()
{
    for (const bool pullCable : {false, true, false, true}) {
        CaptureRun r(FakeV4L2::Device {});
        QObject slowReceiver;
        holdAfterError(r.thread, slowReceiver);
        QVERIFY(r.start());
        QVERIFY(r.frame(markedFrames()[1]));
        if (pullCable) {
            pullCableAfterNextDequeue(r.fake);
            r.fake.pushFrame(markedFrames()[2]);
            QVERIFY(r.rec.waitFor(Event::Error, 1));
            QVERIFY(r.thread.wait(5000));
            r.fake.setCallHook({});
            const QStringList names = r.fake.callNames();
            QCOMPARE(names.count(QStringLiteral("signal:errorOccurred")), 1);
            QCOMPARE(countAfter(names, QStringLiteral("signal:errorOccurred"), QStringLiteral("signal:frameReady")), 0);
            QCOMPARE(r.rec.events().back().kind, Event::Error);
        } else {
            for (int n = 2; n <= 7; ++n)
                r.fake.pushFrame(markedFrames()[n]);
            QVERIFY(r.fake.waitFor([&] { return r.fake.framesPending() == 0; }, 5s));
            r.stop();
            const QStringList names = r.fake.callNames();
            QCOMPARE(countAfter(names, QStringLiteral("VIDIOC_STREAMOFF"), QStringLiteral("signal:frameReady")), 0);
            const QList<int> ns = numbers(r.rec);
            QVERIFY(std::adjacent_find(ns.begin(), ns.end(), std::greater_equal<int>()) == ns.end());
        }
        QTRY_COMPARE(decodeThreads(), 0);
        checkReleased(r.fake, true);
    }
}

QTEST_GUILESS_MAIN(CaptureThreadTest)
#include "tst_capture_mjpeg.moc"
