// The streaming loop of the capture thread against the fake driver: failures
// inside the loop and the release that follows them, interrupted calls,
// stops at every point of a run, the order of the signals.

#include "CaptureHarness.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <sys/resource.h>
#include <sys/select.h>

using namespace capture_test;

namespace {

// A frame of its own grey level, and that level read back; -1 for a pixel
// that is not grey (a broken frame shown).
QByteArray numbered(int n)
{
    return greyYuyv(4, 2, uint8_t(10 * n));
}

QList<int> numbers(const Recorder& rec)
{
    QList<int> ns;
    for (const Event& e : rec.of(Event::Frame)) {
        const QStringList rgb = e.firstPixel.mid(1).chopped(1).split(QStringLiteral(", "));
        const bool grey = rgb.size() == 3 && rgb[0] == rgb[1] && rgb[1] == rgb[2];
        ns << (grey ? rgb[0].toInt() / 10 : -1);
    }
    return ns;
}

// What a torn transfer leaves in a buffer: bytes of no picture, full size,
// so that showing it cannot go unseen.
QByteArray garbage(int w, int h)
{
    QByteArray b(2 * w * h, '\0');
    for (int i = 0; i < b.size(); ++i)
        b[i] = char(i % 2 ? 255 - 9 * i : 31 * i + 7);
    return b;
}

// Holds the capture thread at the start of select() while closed, so that a
// test can let several buffers fill before the loop looks.
struct SelectGate {
    FakeV4L2& fake;
    std::atomic<bool> closed {true};
    std::atomic<int> waiting {0};
    explicit SelectGate(FakeV4L2& f)
        : fake(f)
    {
        fake.setCallHook([this](const std::string& what) {
            if (what != "select")
                return;
            ++waiting;
            while (closed.load())
                std::this_thread::sleep_for(1ms);
            --waiting;
        });
    }
    ~SelectGate() { fake.setCallHook({}); }
    bool waitHeld() const
    {
        return fake.waitFor([&] { return waiting.load() > 0; }, 5s);
    }
};

struct Push {
    int number; // 0: garbage
    bool broken; // flagged V4L2_BUF_FLAG_ERROR
};

} // namespace

Q_DECLARE_METATYPE(QList<Push>)

class CaptureThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { LogCapture::instance().install(); }

    void loopFailure_data();
    void loopFailure();
    void interruptedCallsGoOn_data();
    void interruptedCallsGoOn();
    void silentSourceStopsWithinASecond();
    void stopDuringSetup_data();
    void stopDuringSetup();
    void stopDuringDequeue();
    void signalOrderOfARun();
    void newestFrameFirst_data();
    void newestFrameFirst();
    void stopWhileTakingNewerFrames();
    void descriptorBeyondSelect_data();
    void descriptorBeyondSelect();

private:
    // Blocks the capture thread in the n-th call named `what` until a stop
    // has been asked for.
    static void holdUntilStopAsked(
        FakeV4L2& fake, CaptureThread& t, const std::string& what, int nth, std::atomic<bool>& reached)
    {
        auto seen = std::make_shared<std::atomic<int>>(0);
        fake.setCallHook([&t, &reached, what, nth, seen](const std::string& call) {
            if (call != what || seen->fetch_add(1) != nth)
                return;
            reached.store(true);
            while (!t.stopRequested.load())
                std::this_thread::sleep_for(1ms);
        });
    }
};

void CaptureThreadTest::loopFailure_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("after"); // calls of that kind, counted from the start, that succeed first
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("framesBefore"); // frames converted before the failure

    QTest::newRow("select fails") << "select" << 0 << EBADF << "select(): " + errorText(EBADF) << 0;
    // Every frame takes two dequeues: the one that takes it and the one that
    // finds no newer frame (EAGAIN).
    QTest::newRow("DQBUF fails") << "VIDIOC_DQBUF" << 4 << EIO << "VIDIOC_DQBUF: " + errorText(EIO) << 2;
    QTest::newRow("DQBUF fails looking for a newer frame: frame dropped")
        << "VIDIOC_DQBUF" << 1 << EIO << "VIDIOC_DQBUF: " + errorText(EIO) << 0;
    QTest::newRow("DQBUF fails with ENODEV")
        << "VIDIOC_DQBUF" << 0 << ENODEV << "VIDIOC_DQBUF: " + errorText(ENODEV) << 0;
    // Four QBUFs queue the buffers before streaming; the fifth requeues the
    // first frame, the sixth fails.
    QTest::newRow("QBUF fails: frame dropped") << "VIDIOC_QBUF" << 5 << EIO << "VIDIOC_QBUF: " + errorText(EIO) << 1;
}

// One message, then VIDIOC_STREAMOFF, every unmap and the close, in that
// order and nothing in between; a frame whose requeue failed is not
// converted.
void CaptureThreadTest::loopFailure()
{
    QFETCH(QString, call);
    QFETCH(int, after);
    QFETCH(int, err);
    QFETCH(QString, message);
    QFETCH(int, framesBefore);

    CaptureRun r(yuyvDevice(4, 2));
    r.fake.inject(call.toStdString(), err, after);
    r.thread.start();
    if (framesBefore)
        QVERIFY(waitStreaming(r.fake));
    for (int i = 0; i < framesBefore; ++i) {
        QVERIFY(r.frame(greyYuyv(4, 2, 50), i + 1));
        r.rec.dropImages();
    }
    r.fake.pushFrame(greyYuyv(4, 2, 60));
    QVERIFY(r.thread.wait(5000)); // the failure ends the thread by itself

    QCOMPARE(r.rec.errors(), QStringList {message});
    QCOMPARE(r.rec.count(Event::Frame), framesBefore);
    QCOMPARE(r.rec.events().back().kind, Event::Error);

    const QStringList tail = namesFrom(r.fake, "signal:errorOccurred").filter(QRegularExpression("^(?!log:)"));
    const QStringList expected {
        "signal:errorOccurred", "VIDIOC_STREAMOFF", "munmap", "munmap", "munmap", "munmap", "close"};
    QCOMPARE(tail, expected);
    // The failing call is the one right before the message.
    const QStringList names = r.fake.callNames();
    QCOMPARE(names[names.indexOf("signal:errorOccurred") - 1], call);
    checkReleased(r.fake, true);
    checkOneThread(r.fake, r.rec.events().back().thread);
}

void CaptureThreadTest::interruptedCallsGoOn_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("natural"); // failures of that kind the run has anyway

    for (const char* name :
        {"VIDIOC_QUERYCAP", "VIDIOC_CROPCAP", "VIDIOC_S_CROP", "VIDIOC_S_FMT", "VIDIOC_REQBUFS", "VIDIOC_QUERYBUF",
            "VIDIOC_G_PARM", "VIDIOC_S_PARM", "VIDIOC_STREAMON", "VIDIOC_DQBUF", "VIDIOC_STREAMOFF", "select"})
        QTest::newRow(name) << name << 0 << 1 << EINTR << 0;
    QTest::newRow("VIDIOC_QBUF before streaming") << "VIDIOC_QBUF" << 1 << 1 << EINTR << 0;
    QTest::newRow("VIDIOC_QBUF requeue") << "VIDIOC_QBUF" << 4 << 1 << EINTR << 0;
    QTest::newRow("VIDIOC_G_PARM read-back") << "VIDIOC_G_PARM" << 1 << 1 << EINTR << 0;
    QTest::newRow("VIDIOC_DQBUF three times") << "VIDIOC_DQBUF" << 0 << 3 << EINTR << 0;
    QTest::newRow("VIDIOC_DQBUF looking for a newer frame") << "VIDIOC_DQBUF" << 1 << 2 << EINTR << 0;
    QTest::newRow("select three times") << "select" << 0 << 3 << EINTR << 0;
    // The frame's own turn ends with an EAGAIN: no newer frame.
    QTest::newRow("DQBUF EAGAIN after a ready select") << "VIDIOC_DQBUF" << 0 << 1 << EAGAIN << 1;
}

// An interrupted call is repeated (an ioctl) or the loop looks again
// (select); EAGAIN from DQBUF is a spurious wake-up. None of them ends the
// run, produces a message or loses the frame.
void CaptureThreadTest::interruptedCallsGoOn()
{
    QFETCH(QString, call);
    QFETCH(int, after);
    QFETCH(int, times);
    QFETCH(int, err);
    QFETCH(int, natural);

    CaptureRun r(yuyvDevice(4, 2));
    r.fake.inject(call.toStdString(), err, after, times);
    r.thread.start();
    QVERIFY(r.rec.waitFor(Event::Info, 1));
    QCOMPARE(r.rec.of(Event::Info)[0].fps, 30);
    QVERIFY(waitStreaming(r.fake));
    QVERIFY(r.frame(greyYuyv(4, 2, 70)));
    QCOMPARE(rgbText(r.rec.of(Event::Frame)[0].image, 0, 0), QStringLiteral("(70, 70, 70)"));
    r.stop();

    QVERIFY(r.rec.errors().isEmpty());
    // Count the injected failures up to the frame; stopping interrupts
    // select() on purpose.
    int failed = 0, succeeded = 0;
    for (const FakeV4L2::Call& c : r.fake.calls()) {
        if (c.what == "signal:frameReady" && call != "VIDIOC_STREAMOFF")
            break;
        if (c.what == call.toStdString()) {
            failed += c.result == -1 && c.error == err;
            succeeded += c.result >= 0;
        }
    }
    QCOMPARE(failed, times + natural);
    QVERIFY(succeeded >= 1);
    // Exactly one successful STREAMOFF, also when it was interrupted once.
    QCOMPARE(countOk(r.fake, "VIDIOC_STREAMOFF"), 1);
    checkReleased(r.fake, true);
}

// No input signal: select() times out every second, nothing is reported,
// and a stop takes at most about one timeout.
void CaptureThreadTest::silentSourceStopsWithinASecond()
{
    CaptureRun r(yuyvDevice(4, 2));
    QVERIFY(r.start());
    QVERIFY(r.fake.waitFor(
        [&] {
            for (const FakeV4L2::Call& c : r.fake.calls())
                if (c.what == "select" && c.result == 0)
                    return true;
            return false;
        },
        3s));
    QElapsedTimer timer;
    timer.start();
    r.thread.stopAndWait();
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(r.rec.count(Event::Frame), 0);
    QVERIFY(r.rec.errors().isEmpty());
    QCOMPARE(r.fake.count("VIDIOC_DQBUF"), 0);
    checkReleased(r.fake, true);
}

void CaptureThreadTest::stopDuringSetup_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("nth");
    QTest::newRow("open") << "open" << 0;
    QTest::newRow("VIDIOC_QUERYCAP") << "VIDIOC_QUERYCAP" << 0;
    QTest::newRow("VIDIOC_S_FMT") << "VIDIOC_S_FMT" << 0;
    QTest::newRow("VIDIOC_REQBUFS") << "VIDIOC_REQBUFS" << 0;
    QTest::newRow("mmap of the last buffer") << "mmap" << 3;
    QTest::newRow("VIDIOC_G_PARM") << "VIDIOC_G_PARM" << 0;
    QTest::newRow("VIDIOC_QBUF before streaming") << "VIDIOC_QBUF" << 2;
    QTest::newRow("VIDIOC_STREAMON") << "VIDIOC_STREAMON" << 0;
}

// A stop asked for while the thread is still setting up is not lost: setup
// completes, streaming never begins (no select, no frame although the
// source delivers), and the thread ends at once.
void CaptureThreadTest::stopDuringSetup()
{
    QFETCH(QString, call);
    QFETCH(int, nth);

    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.autoFps = 200;
    d.autoFrame = greyYuyv(4, 2, 80);
    CaptureRun r(d);
    std::atomic<bool> reached {false};
    holdUntilStopAsked(r.fake, r.thread, call.toStdString(), nth, reached);
    r.thread.start();
    QVERIFY(r.fake.waitFor([&] { return reached.load(); }, 5s));

    std::atomic<bool> done {false};
    std::thread stopper([&] {
        r.thread.stopAndWait();
        done.store(true);
    });
    // Without the loop there is no select() timeout to wait out.
    const bool ended = r.fake.waitFor([&] { return done.load(); }, 900ms);
    if (!ended)
        r.stop(); // do not hang: end the run, then fail
    stopper.join();
    r.fake.setCallHook({});
    QVERIFY(ended);

    const QStringList names = r.fake.callNames();
    QVERIFY(!names.contains("select"));
    QVERIFY(!names.contains("VIDIOC_DQBUF"));
    QCOMPARE(r.rec.count(Event::Frame), 0);
    QVERIFY(r.rec.errors().isEmpty());
    QCOMPARE(r.rec.count(Event::Info), 1);
    QCOMPARE(namesFrom(r.fake, "VIDIOC_STREAMON").mid(0, 2), (QStringList {"VIDIOC_STREAMON", "VIDIOC_STREAMOFF"}));
    checkReleased(r.fake, true);
}

// A stop that arrives while a frame is being dequeued: the buffer is still
// given back, the frame is not converted.
void CaptureThreadTest::stopDuringDequeue()
{
    CaptureRun r(yuyvDevice(4, 2));
    std::atomic<bool> reached {false};
    holdUntilStopAsked(r.fake, r.thread, "VIDIOC_QBUF", 4, reached); // the first requeue
    QVERIFY(r.start());
    r.fake.pushFrame(greyYuyv(4, 2, 90));
    QVERIFY(r.fake.waitFor([&] { return reached.load(); }, 5s));
    r.thread.stopAndWait();
    r.fake.setCallHook({});

    QCOMPARE(r.rec.count(Event::Frame), 0);
    QVERIFY(r.rec.errors().isEmpty());
    const QStringList tail = namesFrom(r.fake, "VIDIOC_DQBUF");
    QCOMPARE(tail.mid(0, 3), (QStringList {"VIDIOC_DQBUF", "VIDIOC_QBUF", "VIDIOC_STREAMOFF"}));
    QCOMPARE(countOk(r.fake, "VIDIOC_QBUF"), 5);
    checkReleased(r.fake, true);
}

// captureInfo first, then the frames, the one message last; a run stopped
// by the GUI has no message. Everything on the capture thread, which also
// releases the device.
void CaptureThreadTest::signalOrderOfARun()
{
    for (bool failing : {false, true}) {
        CaptureRun r(yuyvDevice(4, 2));
        QVERIFY(r.start());
        for (int i = 0; i < 3; ++i) {
            QVERIFY(r.frame(greyYuyv(4, 2, uint8_t(100 + i)), i + 1));
            r.rec.dropImages();
        }
        if (failing) {
            r.fake.disconnect(); // pulled cable: DQBUF fails with ENODEV
            QVERIFY(r.thread.wait(5000));
        } else {
            r.stop();
        }

        const std::vector<Event> events = r.rec.events();
        QCOMPARE(int(events.size()), failing ? 5 : 4);
        QCOMPARE(events[0].kind, Event::Info);
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(events[size_t(i)].kind, Event::Frame);
            QCOMPARE(events[size_t(i)].lastPixel, QStringLiteral("(%1, %1, %1)").arg(100 + i - 1));
        }
        if (failing)
            QCOMPARE(events[4].text, "VIDIOC_DQBUF: " + errorText(ENODEV));
        for (const Event& e : events)
            QVERIFY(e.thread == events[0].thread);
        checkOneThread(r.fake, events[0].thread);
        checkReleased(r.fake, true);
    }
}

void CaptureThreadTest::newestFrameFirst_data()
{
    QTest::addColumn<QList<Push>>("filled"); // frames filled while the loop is held, in order
    QTest::addColumn<QList<int>>("emitted"); // the frames shown; frame 9 comes alone afterwards

    QTest::newRow("one: shown") << QList<Push> {{1, false}} << QList<int> {1, 9};
    QTest::newRow("three: only the newest") << QList<Push> {{1, false}, {2, false}, {3, false}} << QList<int> {3, 9};
    QTest::newRow("more than the buffers: only the newest")
        << QList<Push> {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, false}} << QList<int> {6, 9};
    QTest::newRow("newest broken: the one before it")
        << QList<Push> {{1, false}, {2, false}, {0, true}} << QList<int> {2, 9};
    QTest::newRow("broken between: the newest") << QList<Push> {{1, false}, {0, true}, {3, false}} << QList<int> {3, 9};
    QTest::newRow("broken alone: nothing") << QList<Push> {{0, true}} << QList<int> {9};
    QTest::newRow("all broken: nothing") << QList<Push> {{0, true}, {0, true}, {0, true}, {0, true}} << QList<int> {9};
}

// Buffers that filled while the loop was away are all taken at once: the
// newest good one is converted, the older ones and those the driver flagged
// as broken go back unconverted, every one of them. No message.
void CaptureThreadTest::newestFrameFirst()
{
    QFETCH(QList<Push>, filled);
    QFETCH(QList<int>, emitted);

    CaptureRun r(yuyvDevice(4, 2));
    SelectGate gate(r.fake);
    r.thread.start();
    QVERIFY(gate.waitHeld());
    QVERIFY(r.fake.streaming());
    for (const Push& p : filled)
        r.fake.pushFrame(p.number ? numbered(p.number) : garbage(4, 2), p.broken ? V4L2_BUF_FLAG_ERROR : 0);
    gate.closed.store(false);
    QVERIFY(r.fake.waitFor(
        [&] { return r.fake.framesPending() == 0 && countOk(r.fake, "VIDIOC_DQBUF") == int(filled.size()); }, 5s));
    r.fake.pushFrame(numbered(9));
    QVERIFY(r.rec.waitFor(Event::Frame, int(emitted.size())));
    QVERIFY(r.fake.waitFor([&] { return countOk(r.fake, "VIDIOC_QBUF") == 4 + int(filled.size()) + 1; }, 5s));
    r.stop();

    QCOMPARE(numbers(r.rec), emitted);
    QVERIFY(r.rec.errors().isEmpty());
    // Each buffer went back exactly once, and before the next was taken: the
    // driver was never short of more than one.
    int held = 0, most = 0;
    for (const FakeV4L2::Call& c : r.fake.calls()) {
        if (c.what == "VIDIOC_DQBUF" && c.result == 0)
            most = std::max(most, ++held);
        else if (c.what == "VIDIOC_QBUF" && c.result == 0 && held > 0)
            --held;
    }
    QCOMPARE(held, 0);
    QCOMPARE(most, 1);
    checkReleased(r.fake, true);
}

// A stop that arrives while newer frames are being taken: the buffer in hand
// still goes back, nothing is converted, the run ends without a further
// dequeue.
void CaptureThreadTest::stopWhileTakingNewerFrames()
{
    CaptureRun r(yuyvDevice(4, 2));
    std::atomic<bool> reached {false};
    auto queued = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> gateClosed {true};
    r.fake.setCallHook([&, queued](const std::string& call) {
        if (call == "select")
            while (gateClosed.load())
                std::this_thread::sleep_for(1ms);
        // The sixth: the second of two filled buffers, taken right after the
        // first.
        if (call == "VIDIOC_QBUF" && queued->fetch_add(1) == 5) {
            reached.store(true);
            while (!r.thread.stopRequested.load())
                std::this_thread::sleep_for(1ms);
        }
    });
    r.thread.start();
    QVERIFY(r.fake.waitFor([&] { return r.fake.count("VIDIOC_STREAMON") == 1; }, 5s));
    r.fake.pushFrame(numbered(1));
    r.fake.pushFrame(numbered(2));
    gateClosed.store(false);
    QVERIFY(r.fake.waitFor([&] { return reached.load(); }, 5s));
    r.thread.stopAndWait();
    r.fake.setCallHook({});

    QCOMPARE(r.rec.count(Event::Frame), 0);
    QVERIFY(r.rec.errors().isEmpty());
    const QStringList tail = namesFrom(r.fake, "VIDIOC_DQBUF");
    QCOMPARE(tail.mid(0, 5),
        (QStringList {"VIDIOC_DQBUF", "VIDIOC_QBUF", "VIDIOC_DQBUF", "VIDIOC_QBUF", "VIDIOC_STREAMOFF"}));
    QCOMPARE(countOk(r.fake, "VIDIOC_QBUF"), 4 + 2);
    checkReleased(r.fake, true);
}

void CaptureThreadTest::descriptorBeyondSelect_data()
{
    QTest::addColumn<bool>("stopDuringSetup");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("stopped during setup: quiet") << true << QStringList {};
    QTest::newRow("streaming: select() cannot watch it")
        << false << QStringList {QStringLiteral("select(): ") + errorText(EBADF)};
}

// A descriptor at or above FD_SETSIZE cannot be watched by select(). A run
// that was stopped while it was still setting up ends without a message all
// the same; one that is to stream reports it once and releases the device.
void CaptureThreadTest::descriptorBeyondSelect()
{
    QFETCH(bool, stopDuringSetup);
    QFETCH(QStringList, errors);

    rlimit files {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= rlim_t(FD_SETSIZE) + 16)
        QSKIP("the descriptor limit does not reach beyond FD_SETSIZE");
    const rlimit before = files;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(FD_SETSIZE) * 2);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
    auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &before); });

    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.descriptorFloor = FD_SETSIZE;
    CaptureRun r(d);
    std::atomic<bool> reached {false};
    if (stopDuringSetup)
        holdUntilStopAsked(r.fake, r.thread, "VIDIOC_STREAMON", 0, reached);
    r.thread.start();
    if (stopDuringSetup) {
        QVERIFY(r.fake.waitFor([&] { return reached.load(); }, 5s));
        r.thread.stopAndWait();
        r.fake.setCallHook({});
    } else {
        QVERIFY(r.thread.wait(5000));
    }

    QVERIFY(r.fake.calls().front().result >= FD_SETSIZE); // the open
    QCOMPARE(r.rec.errors(), errors);
    QVERIFY(!r.fake.callNames().contains("select"));
    QCOMPARE(countOk(r.fake, "VIDIOC_STREAMOFF"), 1);
    checkReleased(r.fake, true);
}

QTEST_GUILESS_MAIN(CaptureThreadTest)
#include "tst_capture_loop.moc"
