/*
 * Decodes frames in parallel while keeping their pictures in submission order. Frames go from
 * submit() through one queue to the workers, which then pass one at a time through deliveryMutex,
 * where the sequence number decides between delivery and dropping. The queue, busy and the
 * counters are shared under mutex, which is free during decoding and delivery, so the delivery
 * function may call submit(). It must not call stop(), which would wait for the delivery lock its
 * own worker holds.
 */
#include "DecodePool.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include <sched.h>

struct DecodePool::Worker {
    DecodePool* pool;
    Decode decode;
};

DecodePool::DecodePool(int workers, const std::function<Decode()>& makeDecode, Deliver deliver_, int maxInFlight)
    : deliver(std::move(deliver_))
{
    workers = std::max(workers, 1);
    workersOwned.reserve(size_t(workers));
    threads.reserve(size_t(workers));
    for (int i = 0; i < workers; ++i) {
        auto worker = std::unique_ptr<Worker>(new (std::nothrow) Worker {this, makeDecode()});
        if (!worker || !worker->decode)
            continue;
        pthread_t id;
        if (pthread_create(&id, nullptr, &DecodePool::threadMain, worker.get()) != 0)
            continue;
        // Named, so that per-thread CPU figures (top -H, the benchmarks) tell them apart.
        pthread_setname_np(id, "mjpeg-decode");
        threads.push_back(id);
        // The running thread holds a raw pointer to this Worker; moving the unique_ptr leaves the
        // Worker itself at the same address.
        workersOwned.push_back(std::move(worker));
    }
    // Counts the threads that did start: with maxInFlight 0 and two running, the limit is 2.
    limit = maxInFlight > 0 ? maxInFlight : std::max(int(threads.size()), 1);
}

DecodePool::~DecodePool()
{
    stop();
}

void* DecodePool::threadMain(void* arg)
{
    auto* worker = static_cast<Worker*>(arg);
    worker->pool->work(worker->decode);
    return nullptr;
}

bool DecodePool::submit(QByteArray frame)
{
    {
        std::lock_guard lock(mutex);
        if (stopping || threads.empty() || busy >= limit) {
            ++counters.refused;
            return false;
        }
        queue.push_back(Job {nextSequence++, std::move(frame)});
        ++busy;
        ++counters.submitted;
    }
    wake.notify_one();
    return true;
}

void DecodePool::work(const Decode& decode)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // Tested before the queue is touched, since stop() empties it and front() needs an
            // element.
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
        }

        QImage image = decode(job.frame);
        job.frame = QByteArray();
        {
            // The slot is free once decoding is over, before the picture is
            // handed on: the capture thread answers a delivery with the next
            // frame at once, which must not find every slot taken. A worker
            // holds at most this one picture, so memory stays bounded.
            std::lock_guard lock(mutex);
            --busy;
        }

        uint64_t Stats::*outcome;
        {
            std::lock_guard hand(deliveryMutex);
            if (stopBegun.load()) {
                outcome = &Stats::abandoned;
            } else if (image.isNull()) {
                outcome = &Stats::failed;
            } else if (job.sequence < lastDelivered) {
                // If frame 2 was delivered while frame 1 was still decoding, lastDelivered is 2
                // and frame 1 ends here.
                outcome = &Stats::late;
            } else {
                lastDelivered = job.sequence;
                deliver(std::move(image));
                outcome = &Stats::delivered;
            }
        }
        image = QImage();

        std::lock_guard lock(mutex);
        ++(counters.*outcome);
    }
}

void DecodePool::stop()
{
    stopBegun.store(true);
    {
        std::lock_guard lock(mutex);
        stopping = true;
        counters.abandoned += queue.size();
        // Takes off the queued frames only; a worker lowers busy for the one it is decoding. With
        // busy 3 and two queued, 1 remains until that decode ends.
        busy -= int(queue.size());
        queue.clear();
    }
    wake.notify_all();
    {
        // Waits for a delivery in progress; none follows.
        std::lock_guard hand(deliveryMutex);
    }
    for (pthread_t id : threads)
        pthread_join(id, nullptr);
    // Leaves a second stop() nothing to join, which matters because the destructor calls it again.
    threads.clear();
}

int DecodePool::inFlight() const
{
    std::lock_guard lock(mutex);
    return busy;
}

DecodePool::Stats DecodePool::stats() const
{
    std::lock_guard lock(mutex);
    return counters;
}

int DecodePool::workersFor(unsigned cores)
{
    // Four cores give 3 workers; one core, or the 0 of an unknown count, gives 1.
    return std::clamp(int(cores) - 1, 1, 3);
}

unsigned DecodePool::usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}
