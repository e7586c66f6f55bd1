// The decoding pool on its own, with a decoder that the test holds at a gate
// per frame and per band, so that frames and bands finish in any order the
// test chooses: delivery in submission order, late frames dropped, the bound
// on frames in decoding, the one frame that waits beyond it and the newer
// ones that replace it, stop with frames and bands waiting, queued, in
// decoding and in delivery, a band that fails, the calling thread's own
// band, and no thread left. Then real frames in bands on real threads.

#include "JpegCorpus.h"
#include "ProcStats.h"
#include "mjpeg/DecodePool.h"
#include "mjpeg/MjpegDecoder.h"

#include <QImage>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sched.h>

using korvane::test::ProcStats;
using namespace std::chrono_literals;

namespace {

QByteArray frameNo(int n)
{
    return QByteArray::number(n);
}

// Frames named by their number; a decode waits until its gate is open.
// Negative numbers do not decode. A band (frame, band) has a gate of its
// own, writes the frame's number into its row, and fails when listed in
// failing; a frame decoded whole after bands is marked 200 + its number.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> open;
    std::set<std::pair<int, int>> openBands;
    std::set<std::pair<int, int>> failing;
    bool allOpen = false;
    std::vector<int> started;
    std::vector<std::pair<int, int>> startedBands;
    std::map<std::pair<int, int>, std::thread::id> bandThreads;
    std::set<std::thread::id> decodingThreads;

    void openBand(int n, int band)
    {
        std::lock_guard lock(mutex);
        openBands.insert({n, band});
        changed.notify_all();
    }
    bool waitBandsStarted(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return startedBands.size() >= count; });
    }
    bool decodeBand(const BandedFrame& f, int band)
    {
        const int n = f.frame.toInt();
        std::unique_lock lock(mutex);
        startedBands.push_back({n, band});
        bandThreads[{n, band}] = std::this_thread::get_id();
        changed.notify_all();
        changed.wait(lock, [&] { return allOpen || openBands.count({n, band}); });
        f.bits[size_t(band) * f.stride] = uchar(n);
        return !failing.count({n, band});
    }
    std::function<DecodePool::Decoders()> bandFactory()
    {
        return [this] {
            return DecodePool::Decoders {[this](const QByteArray& f) { return decodeWhole(f); },
                [this](const BandedFrame& f, int band) { return decodeBand(f, band); }};
        };
    }
    DecodePool::Decoders own() { return bandFactory()(); }
    // Frames made by banded() that are decoded whole, after a band failed:
    // at once, marked, or null for a negative number. Others as decode().
    std::set<int> bandedFrames;
    QImage decodeWhole(const QByteArray& frame)
    {
        const int n = frame.toInt();
        bool afterBands;
        {
            std::lock_guard lock(mutex);
            afterBands = bandedFrames.count(n) != 0;
        }
        if (!afterBands)
            return decode(frame);
        if (n < 0)
            return {};
        QImage image(1, 1, QImage::Format_RGB888);
        image.scanLine(0)[0] = uchar(200 + n);
        return image;
    }
    // A frame of `bands` bands whose picture has a row per band.
    std::shared_ptr<BandedFrame> banded(int n, int bands)
    {
        {
            std::lock_guard lock(mutex);
            bandedFrames.insert(n);
        }
        auto f = std::make_shared<BandedFrame>();
        f->frame = frameNo(n);
        f->bands.resize(size_t(bands));
        f->image = QImage(1, bands, QImage::Format_RGB888);
        f->image.fill(0);
        f->bits = f->image.bits();
        f->stride = size_t(f->image.bytesPerLine());
        return f;
    }

    void openOne(int n)
    {
        std::lock_guard lock(mutex);
        open.insert(n);
        changed.notify_all();
    }
    void openAll()
    {
        std::lock_guard lock(mutex);
        allOpen = true;
        changed.notify_all();
    }
    bool waitStarted(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return started.size() >= count; });
    }
    QImage decode(const QByteArray& frame)
    {
        const int n = frame.toInt();
        std::unique_lock lock(mutex);
        started.push_back(n);
        decodingThreads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [&] { return allOpen || open.count(n); });
        lock.unlock();
        if (n < 0)
            return {};
        QImage image(1, 1, QImage::Format_RGB888);
        image.scanLine(0)[0] = uchar(n);
        return image;
    }
    std::function<DecodePool::Decode()> factory()
    {
        return [this] { return DecodePool::Decode([this](const QByteArray& f) { return decode(f); }); };
    }
};

// Declared after the pool, so that a check failing with decodes held at
// their gates ends the test instead of leaving the pool's stop waiting.
struct OpenAtExit {
    Gates& gates;
    ~OpenAtExit() { gates.openAll(); }
};

// What was delivered, checked on arrival: never two at a time, never on the
// submitting thread.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> numbers;
    std::vector<std::thread::id> threads;
    int torn = 0; // pictures whose rows were not all written by their own frame's bands
    std::atomic<int> inside {0};
    std::atomic<int> overlaps {0};
    std::thread::id submitter = std::this_thread::get_id();
    std::atomic<int> onSubmitter {0};

    DecodePool::Deliver function()
    {
        return [this](QImage image) {
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            if (std::this_thread::get_id() == submitter)
                ++onSubmitter;
            {
                std::lock_guard lock(mutex);
                numbers.push_back(image.constScanLine(0)[0]);
                for (int y = 1; y < image.height(); ++y)
                    if (image.constScanLine(y)[0] != image.constScanLine(0)[0])
                        ++torn;
                threads.push_back(std::this_thread::get_id());
                changed.notify_all();
            }
            inside.fetch_sub(1);
        };
    }
    std::vector<int> all()
    {
        std::lock_guard lock(mutex);
        return numbers;
    }
};

uint64_t finished(const DecodePool& pool)
{
    const DecodePool::Stats s = pool.stats();
    return s.delivered + s.late + s.failed;
}

bool waitFinished(const DecodePool& pool, uint64_t n)
{
    QElapsedTimer t;
    t.start();
    while (finished(pool) < n) {
        if (t.elapsed() > 5000)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A thread that pthread_join() has returned for can still be listed in
// /proc/self/task for a moment while the kernel finishes its exit: counts of
// all threads are waited for, and may only go down.
int decodeThreads()
{
    return int(ProcStats::threadNames().filter(QStringLiteral(" mjpeg-decode")).size());
}

} // namespace

class DecodePoolTest : public QObject
{
    Q_OBJECT

private slots:
    void finishingOrder_data();
    void finishingOrder();
    void boundOfFramesInDecoding();
    void newestFrameWaits();
    void waitingFrameTakesTheFirstFreeWorker();
    void slotFreeWhileDelivering();
    void stopWithFramesInFlight_data();
    void stopWithFramesInFlight();
    void stopWaitsForADeliveryAndNoneFollows();
    void underLoadOrderHolds();
    void workersForCores_data();
    void workersForCores();
    void usableCoresFollowTheAffinity();
    void destructorJoins();
    void bandedFramesKeepTheOrder();
    void callingThreadTakesBands();
    void oneBandFailing_data();
    void oneBandFailing();
    void stopWithBandsInFlight();
    void boundCountsABandedFrameOnce();
    void realFramesInBands();
};

void DecodePoolTest::finishingOrder_data()
{
    QTest::addColumn<QList<int>>("frames"); // submitted, in this order
    QTest::addColumn<QList<int>>("finish"); // the order their decodes end in
    QTest::addColumn<QList<int>>("delivered");
    QTest::addColumn<int>("late");

    QTest::newRow("in order") << QList<int> {1, 2, 3} << QList<int> {1, 2, 3} << QList<int> {1, 2, 3} << 0;
    QTest::newRow("second first") << QList<int> {1, 2, 3} << QList<int> {2, 1, 3} << QList<int> {2, 3} << 1;
    QTest::newRow("reversed") << QList<int> {1, 2, 3} << QList<int> {3, 2, 1} << QList<int> {3} << 2;
    QTest::newRow("last overtakes") << QList<int> {1, 2, 3} << QList<int> {1, 3, 2} << QList<int> {1, 3} << 1;
    // A frame that does not decode leaves no gap the next must wait for.
    QTest::newRow("first fails") << QList<int> {-1, 2, 3} << QList<int> {-1, 2, 3} << QList<int> {2, 3} << 0;
    QTest::newRow("failed one overtaken") << QList<int> {1, -2, 3} << QList<int> {3, -2, 1} << QList<int> {3} << 1;
}

// Pictures leave in submission order; one that finishes after a newer one
// was delivered is dropped, not delivered out of order.
void DecodePoolTest::finishingOrder()
{
    QFETCH(QList<int>, frames);
    QFETCH(QList<int>, finish);
    QFETCH(QList<int>, delivered);
    QFETCH(int, late);

    Gates gates;
    Deliveries out;
    DecodePool pool(3, gates.factory(), out.function());
    QCOMPARE(pool.workerCount(), 3);
    for (int n : frames)
        QVERIFY(pool.submit(frameNo(n)));
    QVERIFY(gates.waitStarted(3));
    uint64_t done = 0;
    for (int n : finish) {
        gates.openOne(n);
        QVERIFY(waitFinished(pool, ++done));
    }
    std::vector<int> got = out.all();
    QCOMPARE(QList<int>(got.begin(), got.end()), delivered);
    const DecodePool::Stats s = pool.stats();
    QCOMPARE(s.late, uint64_t(late));
    QCOMPARE(s.failed, uint64_t(std::count_if(frames.begin(), frames.end(), [](int n) { return n < 0; })));
    QCOMPARE(out.overlaps.load(), 0);
    QCOMPARE(out.onSubmitter.load(), 0);
    QCOMPARE(gates.decodingThreads.size(), size_t(3)); // each frame on its own worker
}

// No more frames are queued or decoding than the bound; beyond it one frame
// waits, the newest: those it replaced are not kept and never decoded.
// Room comes back as frames finish, the waiting frame taking it first.
void DecodePoolTest::boundOfFramesInDecoding()
{
    for (const auto& [workers, bound] : {std::pair {2, 0}, std::pair {3, 1}, std::pair {1, 3}}) {
        Gates gates;
        Deliveries out;
        DecodePool pool(workers, gates.factory(), out.function(), bound);
        const OpenAtExit opener {gates};
        const int limit = bound > 0 ? bound : workers;
        QCOMPARE(pool.maxInFlight(), limit);
        for (int n = 1; n <= limit; ++n)
            QVERIFY(pool.submit(frameNo(n)));
        QVERIFY(!pool.frameWaiting());
        // Held elsewhere too, so that whether the pool still holds them shows.
        const QByteArray replaced[] = {frameNo(100) + "  ", frameNo(101) + "  "};
        for (const QByteArray& frame : replaced)
            QVERIFY(pool.submit(frame));
        QVERIFY(pool.submit(frameNo(limit + 1)));
        QCOMPARE(pool.inFlight(), limit);
        QVERIFY(pool.frameWaiting());
        for (const QByteArray& frame : replaced)
            QVERIFY(frame.isDetached());
        DecodePool::Stats s = pool.stats();
        QCOMPARE(s.superseded, uint64_t(2));
        QCOMPARE(s.refused, uint64_t(0));
        QCOMPARE(s.submitted, uint64_t(limit + 3));

        QVERIFY(gates.waitStarted(size_t(std::min(limit, workers))));
        gates.openOne(1);
        QVERIFY(waitFinished(pool, 1));
        // The waiting frame took the slot: the bound holds, none waits.
        QCOMPARE(pool.inFlight(), limit);
        QVERIFY(!pool.frameWaiting());
        QVERIFY(pool.submit(frameNo(limit + 2)));
        QVERIFY(pool.frameWaiting());
        gates.openAll();
        QVERIFY(waitFinished(pool, uint64_t(limit + 2)));
        QCOMPARE(pool.inFlight(), 0);
        QVERIFY(!pool.frameWaiting());
        // Frames decoding side by side may finish out of order, and the
        // older one is then late; the newest is always shown.
        std::vector<int> got = out.all();
        QCOMPARE(got.back(), limit + 2);
        QVERIFY(std::adjacent_find(got.begin(), got.end(), std::greater_equal<int>()) == got.end());
        QCOMPARE(std::count(gates.started.begin(), gates.started.end(), 100), 0);
        QCOMPARE(std::count(gates.started.begin(), gates.started.end(), 101), 0);
        s = pool.stats();
        QCOMPARE(s.submitted, uint64_t(limit + 4));
        QCOMPARE(s.delivered + s.late, uint64_t(limit + 2));
        QCOMPARE(s.superseded, uint64_t(2));
    }
}

// One worker, busy: of the frames that come meanwhile the newest waits, and
// the worker starts on it as soon as it is done with the one in hand,
// without another frame having to come first.
void DecodePoolTest::newestFrameWaits()
{
    Gates gates;
    Deliveries out;
    DecodePool pool(1, gates.factory(), out.function());
    const OpenAtExit opener {gates};
    QVERIFY(pool.submit(frameNo(1)));
    QVERIFY(gates.waitStarted(1));
    for (int n = 2; n <= 5; ++n)
        QVERIFY(pool.submit(frameNo(n)));
    gates.openOne(1);
    QVERIFY(gates.waitStarted(2));
    QCOMPARE(gates.started, (std::vector<int> {1, 5}));
    QVERIFY(!pool.frameWaiting());
    gates.openOne(5);
    QVERIFY(waitFinished(pool, 2));
    QCOMPARE(out.all(), (std::vector<int> {1, 5}));
    const DecodePool::Stats s = pool.stats();
    QCOMPARE(s.submitted, uint64_t(5));
    QCOMPARE(s.superseded, uint64_t(3));
    QCOMPARE(s.refused, uint64_t(0));
    QCOMPARE(s.late, uint64_t(0));
    QCOMPARE(out.overlaps.load(), 0);
}

// Every worker busy: the waiting frame goes to the first that is done,
// while the others still decode, and the order holds: an older frame
// finished after it is late.
void DecodePoolTest::waitingFrameTakesTheFirstFreeWorker()
{
    Gates gates;
    Deliveries out;
    DecodePool pool(3, gates.factory(), out.function());
    const OpenAtExit opener {gates};
    for (int n = 1; n <= 5; ++n)
        QVERIFY(pool.submit(frameNo(n)));
    QVERIFY(gates.waitStarted(3));
    gates.openOne(2);
    QVERIFY(gates.waitStarted(4));
    QCOMPARE(gates.started.back(), 5);
    QCOMPARE(finished(pool), uint64_t(1));
    gates.openOne(5);
    QVERIFY(waitFinished(pool, 2));
    gates.openOne(1);
    gates.openOne(3);
    QVERIFY(waitFinished(pool, 4));
    QCOMPARE(out.all(), (std::vector<int> {2, 5}));
    const DecodePool::Stats s = pool.stats();
    QCOMPARE(s.late, uint64_t(2));
    QCOMPARE(s.superseded, uint64_t(1));
    QCOMPARE(s.delivered, uint64_t(2));
    QCOMPARE(std::count(gates.started.begin(), gates.started.end(), 4), 0);
    QCOMPARE(out.overlaps.load(), 0);
}

// The capture thread answers a delivered picture with the next frame: with
// one worker that frame comes while the worker is still inside the delivery,
// and must find the slot free, not wait behind a frame that is done.
void DecodePoolTest::slotFreeWhileDelivering()
{
    Gates gates;
    gates.openAll();
    std::mutex mutex;
    std::condition_variable changed;
    bool inDelivery = false;
    bool release = false;
    DecodePool pool(1, gates.factory(), [&](QImage) {
        std::unique_lock lock(mutex);
        inDelivery = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    const auto letGo = [&] {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    };
    // Also when a check fails: the pool's stop waits for the delivery.
    const auto guard = qScopeGuard(letGo);
    QVERIFY(pool.submit(frameNo(1)));
    {
        std::unique_lock lock(mutex);
        QVERIFY(changed.wait_for(lock, 5s, [&] { return inDelivery; }));
    }
    QCOMPARE(pool.inFlight(), 0);
    QVERIFY(pool.submit(frameNo(2)));
    QVERIFY(!pool.frameWaiting()); // queued, not waiting for a slot

    letGo();
    QVERIFY(waitFinished(pool, 2));
    QCOMPARE(pool.stats().refused, uint64_t(0));
}

void DecodePoolTest::stopWithFramesInFlight_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("beyond"); // frames submitted beyond the bound
    QTest::newRow("all in decoding") << 3 << 3 << 0;
    QTest::newRow("three queued behind two") << 2 << 5 << 0;
    QTest::newRow("one waiting behind one") << 1 << 0 << 1;
    QTest::newRow("one waiting, two replaced, behind three") << 3 << 0 << 3;
    QTest::newRow("one waiting behind three queued and two") << 2 << 5 << 2;
}

// stop() drops what waits and what is queued, waits for the decodes in hand
// and delivers none of them; afterwards no worker thread is left and
// nothing is taken.
void DecodePoolTest::stopWithFramesInFlight()
{
    QFETCH(int, workers);
    QFETCH(int, bound);
    QFETCH(int, beyond);

    const int before = ProcStats::threads();
    Gates gates;
    Deliveries out;
    DecodePool pool(workers, gates.factory(), out.function(), bound);
    const OpenAtExit opener {gates};
    QCOMPARE(decodeThreads(), workers);
    const int limit = pool.maxInFlight();
    for (int n = 1; n <= limit + beyond; ++n)
        QVERIFY(pool.submit(frameNo(n)));
    QCOMPARE(pool.frameWaiting(), beyond > 0);
    QVERIFY(gates.waitStarted(size_t(workers)));

    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        pool.stop();
        stopped.store(true);
    });
    std::this_thread::sleep_for(50ms);
    QVERIFY2(!stopped.load(), "stop() returned while workers were still decoding");
    gates.openAll();
    stopper.join();

    QVERIFY(out.all().empty());
    const DecodePool::Stats s = pool.stats();
    QCOMPARE(s.abandoned, uint64_t(limit + (beyond > 0 ? 1 : 0)));
    QCOMPARE(s.superseded, uint64_t(std::max(beyond - 1, 0)));
    QCOMPARE(s.delivered, uint64_t(0));
    QCOMPARE(int(gates.started.size()), workers); // the queued ones were never decoded
    QCOMPARE(pool.inFlight(), 0);
    QVERIFY(!pool.frameWaiting());
    QCOMPARE(pool.workerCount(), 0);
    QTRY_COMPARE(decodeThreads(), 0);
    QTRY_VERIFY(ProcStats::threads() <= before);
    QVERIFY(!pool.submit(frameNo(9)));
    pool.stop(); // again: nothing to do
}

// A delivery in progress when stop() begins is waited for; the picture
// finished meanwhile by another worker is not delivered after it.
void DecodePoolTest::stopWaitsForADeliveryAndNoneFollows()
{
    Gates gates;
    gates.openAll();
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false, release = false;
    std::vector<int> delivered;
    DecodePool pool(2, gates.factory(), [&](QImage image) {
        std::unique_lock lock(holdMutex);
        delivered.push_back(image.constScanLine(0)[0]);
        holding = true;
        holdChanged.notify_all();
        holdChanged.wait(lock, [&] { return release; });
    });
    QVERIFY(pool.submit(frameNo(1)));
    {
        std::unique_lock lock(holdMutex);
        QVERIFY(holdChanged.wait_for(lock, 5s, [&] { return holding; }));
    }
    QVERIFY(pool.submit(frameNo(2))); // decodes, then waits for the delivery of 1
    QVERIFY(gates.waitStarted(2));

    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        pool.stop();
        stopped.store(true);
    });
    std::this_thread::sleep_for(50ms);
    QVERIFY2(!stopped.load(), "stop() returned during a delivery");
    {
        std::lock_guard lock(holdMutex);
        release = true;
        holdChanged.notify_all();
    }
    stopper.join();
    std::lock_guard lock(holdMutex);
    QCOMPARE(delivered, std::vector<int> {1});
    QCOMPARE(pool.stats().abandoned, uint64_t(1));
}

// Many frames with uneven decoding times on three workers: deliveries never
// overlap, numbers only rise, every frame is accounted for, none refused.
void DecodePoolTest::underLoadOrderHolds()
{
    std::atomic<int> decodes {0};
    Deliveries out;
    DecodePool pool(
        3,
        [&] {
            auto rng = std::make_shared<QRandomGenerator>(quint32(decodes.fetch_add(1) + 11));
            return DecodePool::Decode([rng](const QByteArray& f) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng->bounded(1500)));
                QImage image(1, 1, QImage::Format_RGB888);
                image.scanLine(0)[0] = uchar(f.toInt());
                return image;
            });
        },
        out.function());
    int submitted = 0;
    for (int n = 1; n <= 250; ++n) {
        if (pool.submit(frameNo(n)))
            ++submitted;
        std::this_thread::sleep_for(200us);
    }
    const uint64_t superseded = pool.stats().superseded;
    QVERIFY(waitFinished(pool, uint64_t(submitted) - superseded));
    const std::vector<int> got = out.all();
    QVERIFY(std::adjacent_find(got.begin(), got.end(), std::greater_equal<int>()) == got.end());
    QCOMPARE(got.back(), 250); // the last frame waited if need be, and was shown
    const DecodePool::Stats s = pool.stats();
    QCOMPARE(s.submitted, uint64_t(submitted));
    QCOMPARE(s.submitted, uint64_t(250));
    QCOMPARE(s.refused, uint64_t(0));
    QCOMPARE(s.superseded, superseded);
    QCOMPARE(s.delivered + s.late + s.superseded, uint64_t(submitted));
    QCOMPARE(s.delivered, uint64_t(got.size()));
    QVERIFY(s.delivered > s.late);
    QCOMPARE(out.overlaps.load(), 0);
    QCOMPARE(out.onSubmitter.load(), 0);
}

void DecodePoolTest::workersForCores_data()
{
    QTest::addColumn<unsigned>("cores");
    QTest::addColumn<int>("workers");
    QTest::newRow("unknown (0)") << 0u << 1;
    QTest::newRow("1") << 1u << 1;
    QTest::newRow("2") << 2u << 1;
    QTest::newRow("3") << 3u << 2;
    QTest::newRow("4") << 4u << 3;
    QTest::newRow("64") << 64u << 3;
}

void DecodePoolTest::workersForCores()
{
    QFETCH(unsigned, cores);
    QFETCH(int, workers);
    QCOMPARE(DecodePool::workersFor(cores), workers);
}

// A process held to fewer cores than the machine has gets fewer workers.
void DecodePoolTest::usableCoresFollowTheAffinity()
{
    cpu_set_t all;
    QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
    QCOMPARE(DecodePool::usableCores(), unsigned(CPU_COUNT(&all)));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    int set = -1;
    unsigned cores = 0;
    std::thread held([&] {
        // The affinity of this thread alone, which the query reads for the
        // calling thread.
        set = sched_setaffinity(0, sizeof one, &one);
        cores = DecodePool::usableCores();
    });
    held.join();
    QCOMPARE(set, 0);
    QCOMPARE(cores, 1u);
    QCOMPARE(DecodePool::workersFor(cores), 1);
}

void DecodePoolTest::destructorJoins()
{
    const int before = ProcStats::threads();
    Gates gates;
    Deliveries out;
    {
        DecodePool pool(3, gates.factory(), out.function());
        QVERIFY(pool.submit(frameNo(1)));
        QVERIFY(gates.waitStarted(1));
        gates.openAll();
    }
    QTRY_VERIFY(ProcStats::threads() <= before);
}

// Bands of one frame are spread over the workers; the frame is delivered
// once its last band is done, in order with frames decoded whole: a banded
// frame finished after a newer whole one is late.
void DecodePoolTest::bandedFramesKeepTheOrder()
{
    Gates gates;
    Deliveries out;
    DecodePool pool(3, gates.bandFactory(), out.function());
    QVERIFY(pool.submitBands(gates.banded(1, 3)));
    QVERIFY(pool.submit(frameNo(2)));
    QVERIFY(pool.submitBands(gates.banded(3, 2)));
    QVERIFY(gates.waitBandsStarted(3));
    gates.openBand(1, 1);
    gates.openBand(1, 2);
    QVERIFY(gates.waitStarted(1)); // frame 2, on a worker freed by frame 1's bands
    QVERIFY(gates.waitBandsStarted(4)); // and the first band of frame 3
    QCOMPARE(finished(pool), uint64_t(0));
    gates.openOne(2);
    QVERIFY(waitFinished(pool, 1));
    gates.openBand(1, 0);
    QVERIFY(waitFinished(pool, 2));
    gates.openBand(3, 0);
    gates.openBand(3, 1);
    QVERIFY(waitFinished(pool, 3));
    const std::vector<int> got = out.all();
    QCOMPARE(QList<int>(got.begin(), got.end()), (QList<int> {2, 3}));
    const DecodePool::Stats st = pool.stats();
    QCOMPARE(st.late, uint64_t(1));
    QCOMPARE(st.banded, uint64_t(2));
    QCOMPARE(st.wholeAfterBands, uint64_t(0));
    QCOMPARE(out.torn, 0);
    QCOMPARE(out.overlaps.load(), 0);
    std::set<std::thread::id> frame1;
    for (int band = 0; band < 3; ++band)
        frame1.insert(gates.bandThreads[{1, band}]);
    QCOMPARE(frame1.size(), size_t(3)); // each band on its own worker
}

// With its own decoders the submitting thread decodes the first band, then
// those no worker has taken, and returns; whichever thread finishes the last
// band delivers.
void DecodePoolTest::callingThreadTakesBands()
{
    Gates gates;
    Deliveries out;
    DecodePool pool(1, gates.bandFactory(), out.function());
    const DecodePool::Decoders own = gates.own();

    std::atomic<bool> returned {false};
    std::thread::id caller;
    std::thread submitter([&] {
        caller = std::this_thread::get_id();
        QVERIFY(pool.submitBands(gates.banded(5, 3), &own));
        returned.store(true);
    });
    QVERIFY(gates.waitBandsStarted(2)); // band 0 here, band 1 on the worker
    gates.openBand(5, 0);
    QVERIFY(gates.waitBandsStarted(3)); // band 2: taken by the caller, the worker being busy
    gates.openBand(5, 2);
    submitter.join();
    QVERIFY(returned.load());
    QCOMPARE(finished(pool), uint64_t(0));
    gates.openBand(5, 1);
    QVERIFY(waitFinished(pool, 1));
    QCOMPARE(gates.bandThreads[std::pair(5, 0)], caller);
    QCOMPARE(gates.bandThreads[std::pair(5, 2)], caller);
    QVERIFY(gates.bandThreads[std::pair(5, 1)] != caller);
    QVERIFY(out.threads.back() != caller);

    // The caller's band last: the caller delivers.
    std::thread second([&] {
        caller = std::this_thread::get_id();
        QVERIFY(pool.submitBands(gates.banded(6, 2), &own));
    });
    QVERIFY(gates.waitBandsStarted(5));
    gates.openBand(6, 1);
    std::this_thread::sleep_for(20ms);
    QCOMPARE(finished(pool), uint64_t(1));
    gates.openBand(6, 0);
    second.join();
    QVERIFY(waitFinished(pool, 2));
    const std::vector<int> got = out.all();
    QCOMPARE(QList<int>(got.begin(), got.end()), (QList<int> {5, 6}));
    QCOMPARE(out.threads.back(), caller);
    QCOMPARE(out.torn, 0);
}

void DecodePoolTest::oneBandFailing_data()
{
    QTest::addColumn<int>("frame");
    QTest::addColumn<QList<int>>("failing"); // bands of three that fail
    QTest::addColumn<QList<int>>("delivered");
    QTest::newRow("middle band fails") << 7 << QList<int> {1} << QList<int> {207};
    QTest::newRow("every band fails") << 7 << QList<int> {0, 1, 2} << QList<int> {207};
    QTest::newRow("a band fails, and the whole decode too") << -7 << QList<int> {2} << QList<int> {};
    QTest::newRow("no band fails") << 7 << QList<int> {} << QList<int> {7};
}

// A band that fails makes the thread that finishes the frame decode it
// whole, once the other bands are done writing, and deliver that instead.
void DecodePoolTest::oneBandFailing()
{
    QFETCH(int, frame);
    QFETCH(QList<int>, failing);
    QFETCH(QList<int>, delivered);

    Gates gates;
    for (int band : failing)
        gates.failing.insert({frame, band});
    Deliveries out;
    DecodePool pool(3, gates.bandFactory(), out.function());
    QVERIFY(pool.submitBands(gates.banded(frame, 3)));
    QVERIFY(gates.waitBandsStarted(3));
    gates.openBand(frame, 0);
    gates.openBand(frame, 1);
    std::this_thread::sleep_for(20ms);
    QCOMPARE(finished(pool), uint64_t(0));
    QCOMPARE(pool.stats().wholeAfterBands, uint64_t(0)); // band 2 is still writing
    gates.openBand(frame, 2);
    QVERIFY(waitFinished(pool, 1));
    const std::vector<int> got = out.all();
    QCOMPARE(QList<int>(got.begin(), got.end()), delivered);
    const DecodePool::Stats st = pool.stats();
    QCOMPARE(st.wholeAfterBands, uint64_t(failing.isEmpty() ? 0 : 1));
    QCOMPARE(st.failed, uint64_t(delivered.isEmpty() ? 1 : 0));
    QCOMPARE(out.torn, 0);
    QCOMPARE(pool.inFlight(), 0);
}

// stop() drops the queued bands and frames, waits for the bands in hand,
// also the one a submitting thread decodes, and delivers nothing; each
// frame is counted once as abandoned.
void DecodePoolTest::stopWithBandsInFlight()
{
    const int before = ProcStats::threads();
    Gates gates;
    Deliveries out;
    DecodePool pool(2, gates.bandFactory(), out.function(), 3);
    const DecodePool::Decoders own = gates.own();
    QVERIFY(pool.submitBands(gates.banded(1, 4)));
    QVERIFY(gates.waitBandsStarted(2));
    QVERIFY(pool.submit(frameNo(2)));
    bool helped = false;
    std::thread helper([&] { helped = pool.submitBands(gates.banded(3, 2), &own); });
    QVERIFY(gates.waitBandsStarted(3));

    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        pool.stop();
        stopped.store(true);
    });
    std::this_thread::sleep_for(50ms);
    QVERIFY2(!stopped.load(), "stop() returned while bands were still decoding");
    gates.openBand(1, 0);
    gates.openBand(1, 1);
    std::this_thread::sleep_for(50ms);
    QVERIFY2(!stopped.load(), "stop() returned while the submitting thread was still decoding its band");
    gates.openAll();
    stopper.join();
    helper.join();

    QVERIFY(helped);
    QVERIFY(out.all().empty());
    const DecodePool::Stats st = pool.stats();
    QCOMPARE(st.abandoned, uint64_t(3));
    QCOMPARE(st.delivered, uint64_t(0));
    QCOMPARE(st.wholeAfterBands, uint64_t(0));
    QCOMPARE(gates.startedBands.size(), size_t(3)); // the queued ones never started
    QVERIFY(gates.started.empty());
    QCOMPARE(pool.inFlight(), 0);
    QTRY_COMPARE(decodeThreads(), 0);
    QCOMPARE(ProcStats::threads(), before);
    QVERIFY(!pool.submitBands(gates.banded(4, 2), &own));
}

// A frame in bands takes one slot, whatever its number of bands. Bands do
// not wait for a slot, a whole frame does, also behind a banded frame.
void DecodePoolTest::boundCountsABandedFrameOnce()
{
    Gates gates;
    Deliveries out;
    DecodePool pool(1, gates.bandFactory(), out.function());
    const OpenAtExit opener {gates};
    QCOMPARE(pool.maxInFlight(), 1);
    QVERIFY(pool.submitBands(gates.banded(1, 3)));
    QCOMPARE(pool.inFlight(), 1);
    QVERIFY(!pool.submitBands(gates.banded(2, 3)));
    QVERIFY(!pool.submitBands(nullptr));
    QVERIFY(!pool.frameWaiting());
    QVERIFY(pool.submit(frameNo(3)));
    QVERIFY(pool.frameWaiting());
    QVERIFY(!pool.submitBands(gates.banded(4, 3)));
    gates.openBand(1, 0);
    gates.openBand(1, 1);
    gates.openBand(1, 2);
    QVERIFY(gates.waitStarted(1)); // frame 3, once frame 1's last band was done
    QCOMPARE(pool.inFlight(), 1);
    gates.openOne(3);
    QVERIFY(waitFinished(pool, 2));
    QCOMPARE(pool.inFlight(), 0);
    QCOMPARE(out.all(), (std::vector<int> {1, 3}));
    QCOMPARE(std::count_if(gates.startedBands.begin(), gates.startedBands.end(),
                 [](const std::pair<int, int>& b) { return b.first != 1; }),
        0);
    QCOMPARE(pool.stats().refused, uint64_t(3));
}

// Real frames on real threads, the caller taking a band: the pictures are
// those of one decoder decoding each frame whole, also for a frame whose
// damage only a band finds.
void DecodePoolTest::realFramesInBands()
{
    using namespace jpeg_corpus;
    const auto withRestarts = [](int w, int h, int lumaV, unsigned seed) {
        Options o;
        o.width = w;
        o.height = h;
        o.lumaV = lumaV;
        o.restartRows = 1;
        o.seed = seed;
        return encode(o);
    };
    QList<QByteArray> frames = {withRestarts(641, 479, 2, 1), withRestarts(1920, 1080, 1, 2),
        withRestarts(320, 240, 2, 3), withRestarts(640, 480, 1, 4)};
    {
        // The third frame's fourth interval emptied: markers intact.
        QByteArray& f = frames[2];
        const qsizetype sos = marker(f, 0xda);
        const qsizetype r2 = f.indexOf("\xff\xd2", sos), r3 = f.indexOf("\xff\xd3", sos);
        QVERIFY(sos > 0 && r2 > sos && r3 > r2);
        f = f.left(r2 + 2) + f.mid(r3);
    }

    std::mutex mutex;
    std::vector<QImage> got;
    DecodePool pool(
        3,
        [] {
            auto decoder = std::make_shared<MjpegDecoder>();
            return DecodePool::Decoders {
                [decoder](const QByteArray& f) { return decoder->decode(f.constData(), size_t(f.size())); },
                [decoder](const BandedFrame& f, int band) {
                    return decoder->decodeBand(f.frame.constData(), f.layout, f.bands[size_t(band)], f.bits, f.stride);
                }};
        },
        [&](QImage image) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(image));
        });
    MjpegDecoder mine;
    const DecodePool::Decoders own {[&](const QByteArray& f) { return mine.decode(f.constData(), size_t(f.size())); },
        [&](const BandedFrame& f, int band) {
            return mine.decodeBand(f.frame.constData(), f.layout, f.bands[size_t(band)], f.bits, f.stride);
        }};
    MjpegDecoder whole;
    for (int round = 0; round < 3; ++round)
        for (const QByteArray& frame : frames) {
            JpegBands layout;
            QVERIFY(layout.scan(reinterpret_cast<const uint8_t*>(frame.constData()), size_t(frame.size())));
            auto banded = BandedFrame::make(frame, layout, 4);
            QVERIFY(banded);
            QVERIFY(pool.submitBands(std::move(banded), &own));
            QVERIFY(waitFinished(pool, pool.stats().submitted));
            std::lock_guard lock(mutex);
            QCOMPARE(got.size(), size_t(pool.stats().delivered));
            QVERIFY(got.back() == whole.decode(frame.constData(), size_t(frame.size())));
        }
    QCOMPARE(pool.stats().delivered, uint64_t(12));
    QCOMPARE(pool.stats().wholeAfterBands, uint64_t(3));
}

QTEST_GUILESS_MAIN(DecodePoolTest)
#include "tst_decode_pool.moc"
