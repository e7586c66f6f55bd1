#include "mjpeg/DecodePool.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include <sched.h>

std::shared_ptr<BandedFrame> BandedFrame::make(QByteArray frame, const JpegBands& layout, int bands)
{
    auto banded = std::make_shared<BandedFrame>();
    banded->bands = layout.plan(bands);
    if (banded->bands.size() < 2)
        return {};
    banded->image = QImage(layout.width(), layout.height(), QImage::Format_RGB888);
    if (banded->image.isNull())
        return {};
    banded->bits = banded->image.bits();
    banded->stride = size_t(banded->image.bytesPerLine());
    banded->frame = std::move(frame);
    banded->layout = layout;
    return banded;
}

struct DecodePool::Worker {
    DecodePool* pool;
    Decoders decoders;
};

DecodePool::DecodePool(int workers, const std::function<Decode()>& makeDecode, Deliver deliver_, int maxInFlight)
    : DecodePool(workers, std::function<Decoders()>([&makeDecode] {
        return Decoders {makeDecode(), {}};
    }),
        std::move(deliver_), maxInFlight)
{ }

DecodePool::DecodePool(int workers, const std::function<Decoders()>& makeDecoders, Deliver deliver_, int maxInFlight)
    : deliver(std::move(deliver_))
{
    workers = std::max(workers, 1);
    workersOwned.reserve(size_t(workers));
    threads.reserve(size_t(workers));
    for (int i = 0; i < workers; ++i) {
        auto worker = std::unique_ptr<Worker>(new (std::nothrow) Worker {this, makeDecoders()});
        if (!worker || !worker->decoders.whole)
            continue;
        pthread_t id;
        if (pthread_create(&id, nullptr, &DecodePool::threadMain, worker.get()) != 0)
            continue;
        // Named, so that per-thread CPU figures (top -H, the benchmarks) tell them apart.
        pthread_setname_np(id, "mjpeg-decode");
        threads.push_back(id);
        workersOwned.push_back(std::move(worker));
    }
    limit = maxInFlight > 0 ? maxInFlight : std::max(int(threads.size()), 1);
}

DecodePool::~DecodePool()
{
    stop();
}

void* DecodePool::threadMain(void* arg)
{
    auto* worker = static_cast<Worker*>(arg);
    worker->pool->work(worker->decoders);
    return nullptr;
}

bool DecodePool::submit(QByteArray frame)
{
    {
        std::lock_guard lock(mutex);
        if (stopping || threads.empty()) {
            ++counters.refused;
            return false;
        }
        ++counters.submitted;
        Job job {nextSequence++, std::move(frame), {}, 0};
        if (busy >= limit) {
            // Were it dropped, the first worker to be done would idle until
            // the next frame came, up to an interval later. An older frame
            // waiting is not worth decoding any more.
            if (waiting)
                ++counters.superseded;
            waiting = std::move(job);
            return true;
        }
        queue.push_back(std::move(job));
        ++busy;
    }
    wake.notify_one();
    return true;
}

bool DecodePool::submitBands(std::shared_ptr<BandedFrame> frame, const Decoders* own)
{
    const int count = frame ? int(frame->bands.size()) : 0;
    auto banded = std::make_shared<Banded>();
    {
        std::lock_guard lock(mutex);
        if (stopping || threads.empty() || busy >= limit || count == 0) {
            ++counters.refused;
            return false;
        }
        banded->frame = std::move(frame);
        banded->sequence = nextSequence++;
        banded->pending = count;
        for (int band = own ? 1 : 0; band < count; ++band)
            queue.push_back(Job {banded->sequence, {}, banded, band});
        ++busy;
        ++counters.submitted;
        ++counters.banded;
        if (own)
            ++helping;
    }
    wake.notify_all();
    if (!own)
        return true;

    // This thread's band, then those of the frame that no worker has taken.
    for (int band = 0;;) {
        const bool ok = own->band && own->band(*banded->frame, band);
        finishBand(*banded, ok, *own);
        std::lock_guard lock(mutex);
        const auto next
            = std::find_if(queue.rbegin(), queue.rend(), [&](const Job& job) { return job.banded == banded; });
        if (stopping || next == queue.rend()) {
            --helping;
            helpersDone.notify_all();
            return true;
        }
        band = next->band;
        queue.erase(std::next(next).base());
    }
}

void DecodePool::work(const Decoders& decoders)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        run(job, decoders);
    }
}

void DecodePool::run(Job& job, const Decoders& decoders)
{
    if (job.banded) {
        const bool ok = decoders.band && decoders.band(*job.banded->frame, job.band);
        finishBand(*job.banded, ok, decoders);
        return;
    }
    QImage image = decoders.whole(job.frame);
    job.frame = QByteArray();
    {
        // The slot is free once decoding is over, before the picture is
        // handed on: the frame waiting for it, or the one the capture thread
        // answers the delivery with, is decoded meanwhile by a worker that
        // is free. A thread holds at most this one picture, so memory stays
        // bounded.
        std::lock_guard lock(mutex);
        freeSlot();
    }
    hand(job.sequence, std::move(image));
}

// The thread that finishes a frame's last band finishes the frame. Until
// then the picture is only written, row by row, each band its own.
void DecodePool::finishBand(Banded& banded, bool ok, const Decoders& decoders)
{
    bool failed;
    {
        std::lock_guard lock(mutex);
        banded.failed = banded.failed || !ok;
        if (--banded.pending > 0)
            return;
        failed = banded.failed;
    }
    QImage image;
    if (!stopBegun.load()) {
        if (!failed) {
            image = std::move(banded.frame->image);
        } else {
            // A band that failed or warned leaves its rows unfinished, or not
            // as the whole decode would make them.
            image = decoders.whole(banded.frame->frame);
            std::lock_guard lock(mutex);
            ++counters.wholeAfterBands;
        }
    }
    banded.frame.reset();
    {
        std::lock_guard lock(mutex);
        freeSlot();
    }
    hand(banded.sequence, std::move(image));
}

// The slot of a frame that is decoded goes to the frame waiting, if any.
// Called with the mutex held.
void DecodePool::freeSlot()
{
    if (!waiting) {
        --busy;
        return;
    }
    queue.push_back(std::move(*waiting));
    waiting.reset();
    wake.notify_one();
}

void DecodePool::hand(uint64_t sequence, QImage image)
{
    uint64_t Stats::*outcome;
    {
        std::lock_guard hand(deliveryMutex);
        if (stopBegun.load()) {
            outcome = &Stats::abandoned;
        } else if (image.isNull()) {
            outcome = &Stats::failed;
        } else if (sequence < lastDelivered) {
            outcome = &Stats::late;
        } else {
            lastDelivered = sequence;
            deliver(std::move(image));
            outcome = &Stats::delivered;
        }
    }
    image = QImage();

    std::lock_guard lock(mutex);
    ++(counters.*outcome);
}

void DecodePool::stop()
{
    stopBegun.store(true);
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (const Job& job : queue) {
            // A frame counts once, when the last of its bands goes.
            if (job.banded) {
                job.banded->failed = true;
                if (--job.banded->pending > 0)
                    continue;
            }
            ++counters.abandoned;
            --busy;
        }
        queue.clear();
        if (waiting) {
            ++counters.abandoned;
            waiting.reset();
        }
    }
    wake.notify_all();
    {
        // Waits for a delivery in progress; none follows.
        std::lock_guard hand(deliveryMutex);
    }
    for (pthread_t id : threads)
        pthread_join(id, nullptr);
    threads.clear();
    std::unique_lock lock(mutex);
    helpersDone.wait(lock, [this] { return helping == 0; });
}

int DecodePool::inFlight() const
{
    std::lock_guard lock(mutex);
    return busy;
}

bool DecodePool::frameWaiting() const
{
    std::lock_guard lock(mutex);
    return waiting.has_value();
}

DecodePool::Stats DecodePool::stats() const
{
    std::lock_guard lock(mutex);
    return counters;
}

int DecodePool::workersFor(unsigned cores)
{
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
