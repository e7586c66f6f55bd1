#pragma once

#include "mjpeg/JpegBands.h"

#include <QByteArray>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pthread.h>

// A frame to be decoded in bands: what each band needs, and the one picture
// they all write into, each its own rows.
struct BandedFrame {
    QByteArray frame;
    JpegBands layout;
    std::vector<JpegBand> bands;
    QImage image;
    // The picture's pixels, taken once by make() so that no band touches the
    // image object itself.
    uchar* bits = nullptr;
    size_t stride = 0;

    // The frame in up to `bands` bands of a layout that has scanned it, with
    // its picture allocated; null when it has fewer than two bands or there
    // is no memory for the picture.
    static std::shared_ptr<BandedFrame> make(QByteArray frame, const JpegBands& layout, int bands);
};

// Decodes consecutive frames on a few worker threads when one thread cannot
// keep up with the frame rate, or one frame in bands on several threads at
// once, and hands the pictures on strictly in the order the frames were
// submitted. A picture that is finished after a newer one has already been
// handed on is dropped: it would step the picture back.
//
// Memory stays flat: at most maxInFlight frames are queued or in decoding,
// and one whole frame beyond that waits for the first worker to be free; a
// newer frame takes its place. A plain class, no event loop: the threads
// that finish frames call the delivery function themselves, one at a time.
class DecodePool
{
public:
    // Turns a frame into a picture; null when it does not decode. Each worker
    // has its own and calls it on its own thread only.
    using Decode = std::function<QImage(const QByteArray& frame)>;
    // Decodes one band of a frame into its rows of the frame's picture; false
    // when the band failed or warned, and then the frame is decoded whole.
    using DecodeBand = std::function<bool(const BandedFrame& frame, int band)>;
    struct Decoders {
        Decode whole;
        DecodeBand band;
    };
    // Receives the pictures, in submission order, never two at a time and
    // never after stop() has begun; on a worker thread, or on the thread of
    // submitBands() when that one finishes the frame's last band.
    using Deliver = std::function<void(QImage image)>;

    struct Stats {
        uint64_t submitted = 0; // taken by submit() or submitBands()
        uint64_t refused = 0; // not taken: no worker runs, stopped, or bands with every slot taken
        uint64_t superseded = 0; // waited for a worker and was replaced by a newer frame
        uint64_t delivered = 0; // handed to the delivery function
        uint64_t late = 0; // decoded after a newer frame was delivered, dropped
        uint64_t failed = 0; // did not decode
        uint64_t abandoned = 0; // still waiting, queued or decoding when stop() came
        uint64_t banded = 0; // of the submitted: taken in bands
        uint64_t wholeAfterBands = 0; // decoded whole because a band failed or warned
    };

    // Starts `workers` threads (at least 1), each with a decoder from
    // makeDecode, which is called here, on the constructing thread.
    // maxInFlight 0 means one frame per worker. A worker that cannot be
    // started leaves the pool with fewer; workerCount() says how many run.
    DecodePool(int workers, const std::function<Decode()>& makeDecode, Deliver deliver, int maxInFlight = 0);
    // The same with decoders that also decode bands.
    DecodePool(int workers, const std::function<Decoders()>& makeDecoders, Deliver deliver, int maxInFlight = 0);
    // Stops and joins the workers.
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Queues a frame for the next free worker. When maxInFlight frames are
    // queued or decoding, the frame waits instead and is queued the moment
    // one of them is decoded; a frame already waiting is dropped for it, as
    // superseded. False, and the frame is not kept, when no worker runs or
    // after stop().
    bool submit(QByteArray frame);

    // Queues the frame's bands for the workers, counted as one frame against
    // maxInFlight; false, and the frame is not kept, when that many are
    // queued or decoding: the bands are meant for every thread at once, and
    // a frame that waited for them would come after the next one was
    // already due. With `own`, the calling thread decodes the first band
    // itself, and then any of the frame's bands that no worker has taken yet,
    // before it returns. The thread that finishes the last band delivers the
    // picture, in order like any other; or, when a band failed, decodes the
    // frame whole first and delivers that.
    bool submitBands(std::shared_ptr<BandedFrame> frame, const Decoders* own = nullptr);

    // Drops the frames and bands still queued, lets the workers (and a thread
    // inside submitBands()) finish the one in hand without delivering it, and
    // joins them. Nothing is delivered once stop() has begun: a delivery in
    // progress is waited for. Idempotent.
    void stop();

    int workerCount() const { return int(threads.size()); }
    int maxInFlight() const { return limit; }
    // Frames queued or decoding; the one waiting is not among them.
    int inFlight() const;
    bool frameWaiting() const;
    Stats stats() const;

    // Workers for a machine with this many cores: one core is left to the
    // capture and GUI threads, and more than three bring little at 1080p60.
    static int workersFor(unsigned cores);
    // The cores this process may run on (its affinity mask), or 0 when that
    // cannot be told.
    static unsigned usableCores();

private:
    // The bands of one frame in flight; pending and failed are guarded by
    // the mutex.
    struct Banded {
        std::shared_ptr<BandedFrame> frame;
        uint64_t sequence = 0;
        int pending = 0;
        bool failed = false;
    };
    struct Job {
        uint64_t sequence = 0;
        QByteArray frame; // a whole frame, or
        std::shared_ptr<Banded> banded; // one band of one
        int band = 0;
    };
    struct Worker;

    static void* threadMain(void* worker);
    void work(const Decoders& decoders);
    void run(Job& job, const Decoders& decoders);
    void finishBand(Banded& banded, bool ok, const Decoders& decoders);
    void hand(uint64_t sequence, QImage image);
    void freeSlot();

    const Deliver deliver;
    int limit;

    mutable std::mutex mutex; // guards the queue, the counters and stopping
    std::condition_variable wake;
    std::deque<Job> queue;
    int busy = 0; // frames queued or in decoding
    std::optional<Job> waiting; // a whole frame that found every slot taken, newer than all in flight
    bool stopping = false;
    int helping = 0; // threads decoding a band inside submitBands()
    std::condition_variable helpersDone;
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
