/*
 * Splits one job between the calling thread and a fixed set of waiting threads. run() publishes
 * the job under the lock and raises generation, by which serve() tells a new job from a spurious
 * wake-up; pending then counts the threads' bands down to zero. Calls to run() must not overlap,
 * since they share one job slot.
 */
#include "common/BandWorkers.h"

#include <algorithm>
#include <pthread.h>

BandWorkers::BandWorkers(int count, const char* name)
{
    threads.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        threads.emplace_back([this, i, name] { serve(i + 1, name); });
}

BandWorkers::~BandWorkers()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        quit = true;
    }
    wake.notify_all();
    for (std::thread& t : threads)
        t.join();
}

void BandWorkers::run(int bands, const std::function<void(int)>& band)
{
    bands = std::min(bands, size() + 1);
    if (bands <= 1) {
        if (bands == 1)
            band(0);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        job = &band;
        jobBands = bands;
        pending = bands - 1;
        ++generation;
    }
    wake.notify_all();
    band(0);
    std::unique_lock<std::mutex> guard(lock);
    finished.wait(guard, [this] { return pending == 0; });
    job = nullptr;
}

void BandWorkers::serve(int index, const char* name)
{
    pthread_setname_np(pthread_self(), name);
    unsigned long seen = 0;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [&] { return quit || generation != seen; });
        if (quit)
            return;
        seen = generation;
        // With 3 threads and 2 bands, pending starts at 1 and only index 1 works; the others must
        // not count down.
        if (index >= jobBands)
            continue;
        const std::function<void(int)>* band = job;
        guard.unlock();
        (*band)(index);
        guard.lock();
        if (--pending == 0)
            finished.notify_one();
    }
}
