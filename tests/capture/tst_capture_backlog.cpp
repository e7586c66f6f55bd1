// The bound on frames waiting for the GUI: while the limit of emitted frames
// is alive, newly dequeued frames are given back to the driver unconverted;
// once the receivers drop their frames, the newest frames flow again.

#include "CaptureHarness.h"

#include <QCoreApplication>
#include <QtTest>

using namespace capture_test;

namespace {

// Frames whose pixel (0, 0) tells them apart.
QByteArray numbered(int n)
{
    return greyYuyv(4, 2, uint8_t(10 * n));
}
int numberOf(const QImage& img)
{
    return img.constScanLine(0)[0] / 10;
}

QList<int> numbers(const Recorder& rec)
{
    QList<int> ns;
    for (const Event& e : rec.of(Event::Frame))
        ns << e.firstPixel.mid(1).section(',', 0, 0).toInt() / 10;
    return ns;
}

// Follows the loop through the fake's call hook: how many dequeues have
// begun, and how many of them the loop has finished with (it is back in
// select() after them).
struct LoopWatch {
    FakeV4L2& fake;
    std::atomic<int> dequeues {0};
    std::atomic<int> finished {0};
    explicit LoopWatch(FakeV4L2& f)
        : fake(f)
    {
        fake.setCallHook([this](const std::string& what) {
            if (what == "VIDIOC_DQBUF")
                ++dequeues;
            else if (what == "select")
                finished.store(dequeues.load());
        });
    }
    ~LoopWatch() { fake.setCallHook({}); }
};

// Feeds frames one at a time; each has been dequeued, given back and
// converted or dropped before the next.
void feed(FakeV4L2& fake, LoopWatch& watch, int from, int to)
{
    for (int n = from; n <= to; ++n) {
        const int before = watch.dequeues.load();
        fake.pushFrame(numbered(n));
        QVERIFY(fake.waitFor([&] { return watch.finished.load() > before; }, 5s));
    }
}

} // namespace

class CaptureThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { LogCapture::instance().install(); }

    void limitOfFramesAlive_data();
    void limitOfFramesAlive();
    void droppedFramesAreNotStale();
    void busyGuiThreadHoldsAtMostTwo();
    void framesOutliveTheThread();
    void newestFirstAtTheLimit();
};

void CaptureThreadTest::limitOfFramesAlive_data()
{
    QTest::addColumn<int>("limit"); // -1: the default
    QTest::addColumn<QList<int>>("emitted");
    QTest::newRow("default: two") << -1 << QList<int> {1, 2};
    QTest::newRow("one") << 1 << QList<int> {1};
    QTest::newRow("three") << 3 << QList<int> {1, 2, 3};
    QTest::newRow("unbounded") << 0 << QList<int> {1, 2, 3, 4, 5, 6};
}

// A receiver that keeps every frame: only the limit is emitted, the rest is
// dequeued and given back without a frame; nothing is reported.
void CaptureThreadTest::limitOfFramesAlive()
{
    QFETCH(int, limit);
    QFETCH(QList<int>, emitted);

    CaptureRun r(yuyvDevice(4, 2), 30, true);
    if (limit >= 0)
        r.thread.setFrameBacklogLimit(limit);
    LoopWatch watch(r.fake);
    QVERIFY(r.start());
    feed(r.fake, watch, 1, 6);
    QCOMPARE(numbers(r.rec), emitted);
    QCOMPARE(countOk(r.fake, "VIDIOC_QBUF"), 4 + 6); // every buffer went back
    QVERIFY(r.rec.errors().isEmpty());
    r.stop();
    checkReleased(r.fake, true);
}

// Once the receiver lets go, the next frames are the newest ones, not those
// dropped while it held on.
void CaptureThreadTest::droppedFramesAreNotStale()
{
    CaptureRun r(yuyvDevice(4, 2), 30, true);
    LoopWatch watch(r.fake);
    QVERIFY(r.start());
    feed(r.fake, watch, 1, 5);
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2}));
    r.rec.dropImages();
    feed(r.fake, watch, 6, 9);
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2, 6, 7}));
    r.rec.dropImages();
    feed(r.fake, watch, 10, 10);
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2, 6, 7, 10}));
    r.stop();
}

// The real arrangement: a queued connection into a GUI thread that is busy
// (here: not running its event loop). At most two frames wait in its queue;
// when it gets back to its events it sees those two, and frames flow again.
void CaptureThreadTest::busyGuiThreadHoldsAtMostTwo()
{
    CaptureRun r(yuyvDevice(4, 2));
    QObject receiver; // lives in this (the GUI) thread
    QList<int> received;
    QObject::connect(
        &r.thread, &CaptureThread::frameReady, &receiver, [&](const QImage& img) { received << numberOf(img); },
        Qt::QueuedConnection);
    LoopWatch watch(r.fake);
    QVERIFY(r.start());
    feed(r.fake, watch, 1, 8); // the event loop does not run meanwhile
    QVERIFY(received.isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(received, (QList<int> {1, 2}));

    feed(r.fake, watch, 9, 9);
    QTRY_COMPARE(received, (QList<int> {1, 2, 9}));
    r.stop();
}

// Frames may outlive the thread object that made them.
void CaptureThreadTest::framesOutliveTheThread()
{
    Session s;
    s.fake.addDevice(kPath, yuyvDevice(4, 2));
    QList<QImage> kept;
    {
        CaptureThread t(path(), 30);
        QObject context;
        QObject::connect(
            &t, &CaptureThread::frameReady, &context, [&](const QImage& img) { kept << img; }, Qt::DirectConnection);
        LoopWatch watch(s.fake);
        t.start();
        QVERIFY(waitStreaming(s.fake));
        feed(s.fake, watch, 3, 4);
        stopNow(t, s.fake);
    }
    QCOMPARE(kept.size(), 2);
    QCOMPARE(numberOf(kept[0]), 3);
    QCOMPARE(numberOf(kept[1]), 4);
    QImage detached = kept[1];
    kept.clear(); // frees the first; the second lives on in `detached`
    QCOMPARE(numberOf(detached), 4);
}

// Frames that fill while the receiver holds the limit are all given back
// unconverted; those that fill while the loop is away once the receiver has
// let go give only the newest.
void CaptureThreadTest::newestFirstAtTheLimit()
{
    CaptureRun r(yuyvDevice(4, 2), 30, true);
    std::atomic<bool> hold {false};
    std::atomic<int> entered {0};
    r.fake.setCallHook([&](const std::string& what) {
        if (what != "select")
            return;
        ++entered;
        while (hold.load())
            std::this_thread::sleep_for(1ms);
    });
    QVERIFY(r.start());
    // Holds the loop at its next select(), fills buffers, lets it go and
    // waits until it has taken them all and is back in select().
    auto fillWhileHeld = [&](std::initializer_list<int> ns) {
        const int dequeued = countOk(r.fake, "VIDIOC_DQBUF");
        const int before = entered.load();
        hold.store(true);
        QVERIFY(r.fake.waitFor(
            [&] {
                r.fake.interruptSelect(); // out of a select() already waiting
                return entered.load() > before;
            },
            5s));
        for (int n : ns)
            r.fake.pushFrame(numbered(n));
        const int held = entered.load();
        hold.store(false);
        QVERIFY(r.fake.waitFor(
            [&] { return countOk(r.fake, "VIDIOC_DQBUF") == dequeued + int(ns.size()) && entered.load() > held; }, 5s));
    };
    fillWhileHeld({1});
    fillWhileHeld({2});
    fillWhileHeld({3, 4, 5});
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2}));
    r.rec.dropImages();
    fillWhileHeld({6, 7, 8});
    QCOMPARE(numbers(r.rec), (QList<int> {1, 2, 8}));
    r.fake.setCallHook({});
    QCOMPARE(countOk(r.fake, "VIDIOC_QBUF"), 4 + 8);
    QVERIFY(r.rec.errors().isEmpty());
    r.stop();
    checkReleased(r.fake, true);
}

QTEST_GUILESS_MAIN(CaptureThreadTest)
#include "tst_capture_backlog.moc"
