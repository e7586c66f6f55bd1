#pragma once

#include <QByteArray>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>

// Decodes consecutive frames on a few worker threads when one thread cannot
// keep up with the frame rate, and hands the pictures on strictly in the
// order the frames were submitted. A picture that is finished after a newer
// one has already been handed on is dropped: it would step the picture back.
//
// Memory stays flat: at most maxInFlight frames are queued or in decoding;
// submit() refuses a frame beyond that, and the caller drops it. A plain
// class, no event loop: the workers call the delivery function themselves,
// one at a time.
class DecodePool
{
public:
    // Turns a frame into a picture; null when it does not decode. Each worker
    // has its own and calls it on its own thread only.
    using Decode = std::function<QImage(const QByteArray& frame)>;
    // Receives the pictures, in submission order, on a worker thread, never
    // two at a time and never after stop() has begun.
    using Deliver = std::function<void(QImage image)>;

    struct Stats {
        uint64_t submitted = 0; // taken by submit()
        uint64_t refused = 0; // refused by submit(): too many in flight, or stopped
        uint64_t delivered = 0; // handed to the delivery function
        uint64_t late = 0; // decoded after a newer frame was delivered, dropped
        uint64_t failed = 0; // did not decode
        uint64_t abandoned = 0; // still queued or decoding when stop() came
    };

    // Starts `workers` threads (at least 1), each with a decoder from
    // makeDecode, which is called here, on the constructing thread.
    // maxInFlight 0 means one frame per worker. A worker that cannot be
    // started leaves the pool with fewer; workerCount() says how many run.
    DecodePool(int workers, const std::function<Decode()>& makeDecode, Deliver deliver, int maxInFlight = 0);
    // Stops and joins the workers.
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Queues a frame for the next free worker. False, and the frame is not
    // kept, when maxInFlight frames are queued or decoding, when no worker
    // runs, or after stop().
    bool submit(QByteArray frame);

    // Drops the frames still queued, lets the workers finish the frame in
    // hand without delivering it, and joins them. Nothing is delivered once
    // stop() has begun: a delivery in progress is waited for. Idempotent.
    void stop();

    int workerCount() const { return int(threads.size()); }
    int maxInFlight() const { return limit; }
    int inFlight() const;
    Stats stats() const;

    // Workers for a machine with this many cores: one core is left to the
    // capture and GUI threads, and more than three bring little at 1080p60.
    static int workersFor(unsigned cores);
    // The cores this process may run on (its affinity mask), or 0 when that
    // cannot be told.
    static unsigned usableCores();

private:
    struct Job {
        uint64_t sequence;
        QByteArray frame;
    };
    struct Worker;

    static void* threadMain(void* worker);
    void work(const Decode& decode);

    const Deliver deliver;
    int limit;

    mutable std::mutex mutex; // guards the queue, the counters and stopping
    std::condition_variable wake;
    std::deque<Job> queue;
    int busy = 0; // frames queued or in decoding
    bool stopping = false;
    uint64_t nextSequence = 1;
    Stats counters;

    // Held while a picture is handed on, so that the order check and the
    // delivery are one step and stop() can wait for a delivery in progress.
    std::mutex deliveryMutex;
    uint64_t lastDelivered = 0;
    // Set first thing in stop(), so that a worker waiting for the delivery
    // lock behind a delivery in progress does not deliver after it.
    std::atomic<bool> stopBegun {false};

    std::vector<std::unique_ptr<Worker>> workersOwned;
    std::vector<pthread_t> threads; // the running workers, joined by stop()
};
