// The streaming loop of the capture thread against the fake driver: failures
// inside the loop and the release that follows them, interrupted calls,
// stops at every point of a run, the order of the signals.

#include "CaptureHarness.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace capture_test;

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
    QTest::newRow("DQBUF fails") << "VIDIOC_DQBUF" << 2 << EIO << "VIDIOC_DQBUF: " + errorText(EIO) << 2;
    QTest::newRow("DQBUF fails with ENODEV")
        << "VIDIOC_DQBUF" << 0 << ENODEV << "VIDIOC_DQBUF: " + errorText(ENODEV) << 0;
    // Four QBUFs queue the buffers before streaming; the fifth requeues the
    // first frame, the sixth fails.
    QTest::newRow("QBUF fails: frame dropped") << "VIDIOC_QBUF" << 5 << EIO << "VIDIOC_QBUF: " + errorText(EIO) << 1;
}

// One message, then VIDIOC_STREAMOFF, every unmap, the close and the release
// line, in that order and nothing in between; a frame whose requeue failed
// is not converted.
void CaptureThreadTest::loopFailure()
{
    QFETCH(QString, call);
    QFETCH(int, after);
    QFETCH(int, err);
    QFETCH(QString, message);
    QFETCH(int, framesBefore);

    Session s;
    s.fake.addDevice(kPath, yuyvDevice(4, 2));
    s.fake.inject(call.toStdString(), err, after);
    CaptureThread t(path(), 30);
    Recorder rec(t, s.fake);
    t.start();
    if (framesBefore)
        QVERIFY(waitStreaming(s.fake));
    for (int i = 0; i < framesBefore; ++i) {
        s.fake.pushFrame(greyYuyv(4, 2, 50));
        QVERIFY(rec.waitFor(Event::Frame, i + 1));
        rec.dropImages();
    }
    s.fake.pushFrame(greyYuyv(4, 2, 60));
    QVERIFY(t.wait(5000)); // the failure ends the thread by itself

    QCOMPARE(rec.errors(), QStringList {message});
    QCOMPARE(rec.count(Event::Frame), framesBefore);
    QCOMPARE(rec.events().back().kind, Event::Error);

    const QStringList tail = namesFrom(s.fake, "signal:errorOccurred");
    const QStringList expected {"signal:errorOccurred", "VIDIOC_STREAMOFF", "munmap", "munmap", "munmap", "munmap",
        "close", "log:" + releaseLine()};
    QCOMPARE(tail, expected);
    // The failing call is the one right before the message.
    const QStringList names = s.fake.callNames();
    QCOMPARE(names[names.indexOf("signal:errorOccurred") - 1], call);
    checkReleased(s.fake, true);
    checkOneThread(s.fake, rec.events().back().thread);
}

void CaptureThreadTest::interruptedCallsGoOn_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("err");

    for (const char* name :
        {"VIDIOC_QUERYCAP", "VIDIOC_CROPCAP", "VIDIOC_S_CROP", "VIDIOC_S_FMT", "VIDIOC_REQBUFS", "VIDIOC_QUERYBUF",
            "VIDIOC_G_PARM", "VIDIOC_S_PARM", "VIDIOC_STREAMON", "VIDIOC_DQBUF", "VIDIOC_STREAMOFF", "select"})
        QTest::newRow(name) << name << 0 << 1 << EINTR;
    QTest::newRow("VIDIOC_QBUF before streaming") << "VIDIOC_QBUF" << 1 << 1 << EINTR;
    QTest::newRow("VIDIOC_QBUF requeue") << "VIDIOC_QBUF" << 4 << 1 << EINTR;
    QTest::newRow("VIDIOC_G_PARM read-back") << "VIDIOC_G_PARM" << 1 << 1 << EINTR;
    QTest::newRow("VIDIOC_DQBUF three times") << "VIDIOC_DQBUF" << 0 << 3 << EINTR;
    QTest::newRow("select three times") << "select" << 0 << 3 << EINTR;
    QTest::newRow("DQBUF EAGAIN after a ready select") << "VIDIOC_DQBUF" << 0 << 1 << EAGAIN;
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

    Session s;
    s.fake.addDevice(kPath, yuyvDevice(4, 2));
    s.fake.inject(call.toStdString(), err, after, times);
    CaptureThread t(path(), 30);
    Recorder rec(t, s.fake);
    t.start();
    QVERIFY(rec.waitFor(Event::Info, 1));
    QCOMPARE(rec.of(Event::Info)[0].fps, 30);
    QVERIFY(waitStreaming(s.fake));
    s.fake.pushFrame(greyYuyv(4, 2, 70));
    QVERIFY(rec.waitFor(Event::Frame, 1));
    QCOMPARE(rgbText(rec.of(Event::Frame)[0].image, 0, 0), QStringLiteral("(70, 70, 70)"));
    stopNow(t, s.fake);

    QVERIFY(rec.errors().isEmpty());
    // Count the injected failures up to the frame; stopping interrupts
    // select() on purpose.
    int failed = 0, succeeded = 0;
    for (const FakeV4L2::Call& c : s.fake.calls()) {
        if (c.what == "signal:frameReady" && call != "VIDIOC_STREAMOFF")
            break;
        if (c.what == call.toStdString()) {
            failed += c.result == -1 && c.error == err;
            succeeded += c.result >= 0;
        }
    }
    QCOMPARE(failed, times);
    QVERIFY(succeeded >= 1);
    // Exactly one successful STREAMOFF, also when it was interrupted once.
    QCOMPARE(countOk(s.fake, "VIDIOC_STREAMOFF"), 1);
    checkReleased(s.fake, true);
}

// No input signal: select() times out every second, nothing is reported,
// and a stop takes at most about one timeout.
void CaptureThreadTest::silentSourceStopsWithinASecond()
{
    Session s;
    s.fake.addDevice(kPath, yuyvDevice(4, 2));
    CaptureThread t(path(), 30);
    Recorder rec(t, s.fake);
    t.start();
    QVERIFY(waitStreaming(s.fake));
    QVERIFY(s.fake.waitFor(
        [&] {
            for (const FakeV4L2::Call& c : s.fake.calls())
                if (c.what == "select" && c.result == 0)
                    return true;
            return false;
        },
        3s));
    QElapsedTimer timer;
    timer.start();
    t.stopAndWait();
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rec.count(Event::Frame), 0);
    QVERIFY(rec.errors().isEmpty());
    QCOMPARE(s.fake.count("VIDIOC_DQBUF"), 0);
    checkReleased(s.fake, true);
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

    Session s;
    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.autoFps = 200;
    d.autoFrame = greyYuyv(4, 2, 80);
    s.fake.addDevice(kPath, d);
    CaptureThread t(path(), 30);
    Recorder rec(t, s.fake);
    std::atomic<bool> reached {false};
    holdUntilStopAsked(s.fake, t, call.toStdString(), nth, reached);
    t.start();
    QVERIFY(s.fake.waitFor([&] { return reached.load(); }, 5s));

    std::atomic<bool> done {false};
    std::thread stopper([&] {
        t.stopAndWait();
        done.store(true);
    });
    // Without the loop there is no select() timeout to wait out.
    const bool ended = s.fake.waitFor([&] { return done.load(); }, 900ms);
    if (!ended)
        stopNow(t, s.fake); // do not hang: end the run, then fail
    stopper.join();
    s.fake.setCallHook({});
    QVERIFY(ended);

    const QStringList names = s.fake.callNames();
    QVERIFY(!names.contains("select"));
    QVERIFY(!names.contains("VIDIOC_DQBUF"));
    QCOMPARE(rec.count(Event::Frame), 0);
    QVERIFY(rec.errors().isEmpty());
    QCOMPARE(rec.count(Event::Info), 1);
    QCOMPARE(namesFrom(s.fake, "VIDIOC_STREAMON").mid(0, 2), (QStringList {"VIDIOC_STREAMON", "VIDIOC_STREAMOFF"}));
    checkReleased(s.fake, true);
}

// A stop that arrives while a frame is being dequeued: the buffer is still
// given back, the frame is not converted.
void CaptureThreadTest::stopDuringDequeue()
{
    Session s;
    s.fake.addDevice(kPath, yuyvDevice(4, 2));
    CaptureThread t(path(), 30);
    Recorder rec(t, s.fake);
    std::atomic<bool> reached {false};
    holdUntilStopAsked(s.fake, t, "VIDIOC_QBUF", 4, reached); // the first requeue
    t.start();
    QVERIFY(waitStreaming(s.fake));
    s.fake.pushFrame(greyYuyv(4, 2, 90));
    QVERIFY(s.fake.waitFor([&] { return reached.load(); }, 5s));
    t.stopAndWait();
    s.fake.setCallHook({});

    QCOMPARE(rec.count(Event::Frame), 0);
    QVERIFY(rec.errors().isEmpty());
    const QStringList tail = namesFrom(s.fake, "VIDIOC_DQBUF");
    QCOMPARE(tail.mid(0, 3), (QStringList {"VIDIOC_DQBUF", "VIDIOC_QBUF", "VIDIOC_STREAMOFF"}));
    QCOMPARE(countOk(s.fake, "VIDIOC_QBUF"), 5);
    checkReleased(s.fake, true);
}

// captureInfo first, then the frames, the one message last; a run stopped
// by the GUI has no message. Everything on the capture thread, which also
// releases the device.
void CaptureThreadTest::signalOrderOfARun()
{
    for (bool failing : {false, true}) {
        Session s;
        s.fake.addDevice(kPath, yuyvDevice(4, 2));
        CaptureThread t(path(), 30);
        Recorder rec(t, s.fake);
        t.start();
        QVERIFY(waitStreaming(s.fake));
        for (int i = 0; i < 3; ++i) {
            s.fake.pushFrame(greyYuyv(4, 2, uint8_t(100 + i)));
            QVERIFY(rec.waitFor(Event::Frame, i + 1));
            rec.dropImages();
        }
        if (failing) {
            s.fake.disconnect(); // pulled cable: DQBUF fails with ENODEV
            QVERIFY(t.wait(5000));
        } else {
            stopNow(t, s.fake);
        }

        const std::vector<Event> events = rec.events();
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
        checkOneThread(s.fake, events[0].thread);
        checkReleased(s.fake, true);
    }
}

QTEST_GUILESS_MAIN(CaptureThreadTest)
#include "tst_capture_loop.moc"
