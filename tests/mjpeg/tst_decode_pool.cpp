// The decoding pool on its own, with a decoder that the test holds at a gate
// per frame, so that frames finish in any order the test chooses: delivery
// in submission order, late frames dropped, the bound on frames in decoding,
// stop with frames queued, in decoding and in delivery, and no thread left.

#include "DecodePool.h"
#include "ProcStats.h"

#include <QImage>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
// Negative numbers do not decode.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> open;
    bool allOpen = false;
    std::vector<int> started;
    std::set<std::thread::id> decodingThreads;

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

// What was delivered, checked on arrival: never two at a time, never on the
// submitting thread.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> numbers;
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
    void slotFreeWhileDelivering();
    void stopWithFramesInFlight_data();
    void stopWithFramesInFlight();
    void stopWaitsForADeliveryAndNoneFollows();
    void underLoadOrderHolds();
    void workersForCores_data();
    void workersForCores();
    void usableCoresFollowTheAffinity();
    void destructorJoins();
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

// No more frames are queued or decoding than the bound; a refused frame is
// not kept, and room comes back as frames finish.
void DecodePoolTest::boundOfFramesInDecoding()
{
    for (const auto& [workers, bound] : {std::pair {2, 0}, std::pair {3, 1}, std::pair {1, 3}}) {
        Gates gates;
        Deliveries out;
        DecodePool pool(workers, gates.factory(), out.function(), bound);
        const int limit = bound > 0 ? bound : workers;
        QCOMPARE(pool.maxInFlight(), limit);
        for (int n = 1; n <= limit; ++n)
            QVERIFY(pool.submit(frameNo(n)));
        QVERIFY(!pool.submit(frameNo(100)));
        QVERIFY(!pool.submit(frameNo(101)));
        QCOMPARE(pool.inFlight(), limit);
        QCOMPARE(pool.stats().refused, uint64_t(2));
        QVERIFY(gates.waitStarted(size_t(std::min(limit, workers))));
        gates.openOne(1);
        QVERIFY(waitFinished(pool, 1));
        QCOMPARE(pool.inFlight(), limit - 1);
        QVERIFY(pool.submit(frameNo(limit + 1)));
        QVERIFY(!pool.submit(frameNo(102)));
        gates.openAll();
        QVERIFY(waitFinished(pool, uint64_t(limit + 1)));
        QCOMPARE(pool.inFlight(), 0);
        std::vector<int> got = out.all();
        QVERIFY(std::find(got.begin(), got.end(), 100) == got.end());
        QCOMPARE(pool.stats().submitted, uint64_t(limit + 1));
    }
}

// The capture thread answers a delivered picture with the next frame: with
// one worker that frame comes while the worker is still inside the delivery,
// and must find the slot free, or every other frame is lost.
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
    letGo();
    QVERIFY(waitFinished(pool, 2));
    QCOMPARE(pool.stats().refused, uint64_t(0));
}

void DecodePoolTest::stopWithFramesInFlight_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("bound");
    QTest::newRow("all in decoding") << 3 << 3;
    QTest::newRow("three queued behind two") << 2 << 5;
}

// stop() drops what is queued, waits for the decodes in hand and delivers
// none of them; afterwards no worker thread is left and nothing is taken.
void DecodePoolTest::stopWithFramesInFlight()
{
    QFETCH(int, workers);
    QFETCH(int, bound);

    const int before = ProcStats::threads();
    Gates gates;
    Deliveries out;
    DecodePool pool(workers, gates.factory(), out.function(), bound);
    QCOMPARE(decodeThreads(), workers);
    for (int n = 1; n <= bound; ++n)
        QVERIFY(pool.submit(frameNo(n)));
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
    QCOMPARE(s.abandoned, uint64_t(bound));
    QCOMPARE(s.delivered, uint64_t(0));
    QCOMPARE(int(gates.started.size()), workers); // the queued ones were never decoded
    QCOMPARE(pool.inFlight(), 0);
    QCOMPARE(pool.workerCount(), 0);
    QCOMPARE(decodeThreads(), 0);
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
// overlap, numbers only rise, every frame is accounted for.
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
    QVERIFY(waitFinished(pool, uint64_t(submitted)));
    const std::vector<int> got = out.all();
    QVERIFY(std::adjacent_find(got.begin(), got.end(), std::greater_equal<int>()) == got.end());
    const DecodePool::Stats s = pool.stats();
    QCOMPARE(s.submitted, uint64_t(submitted));
    QCOMPARE(s.submitted + s.refused, uint64_t(250));
    QCOMPARE(s.delivered + s.late, uint64_t(submitted));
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

QTEST_GUILESS_MAIN(DecodePoolTest)
#include "tst_decode_pool.moc"
