#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that work on bands of one job beside the caller: run() does band 0
// itself, hands bands 1.. to the threads and returns when all are done. The
// threads wait between jobs and are joined by the destructor, their only
// owner. Plain standard threads and locks, so that every hand-over is
// visible to the thread sanitizer.
class BandWorkers
{
public:
    // `count` threads, each named `name` (at most 15 characters).
    BandWorkers(int count, const char* name);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // The threads that started; bands beyond size() + 1 are not run.
    int size() const { return int(threads.size()); }

    // Calls band(0) .. band(bands - 1), each once, at most size() + 1 of
    // them at the same time, and returns after the last has returned.
    void run(int bands, const std::function<void(int)>& band);

private:
    void serve(int index, const char* name);

    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable wake, finished;
    const std::function<void(int)>* job = nullptr;
    int jobBands = 0;
    int pending = 0;
    unsigned long generation = 0;
    bool quit = false;
};
