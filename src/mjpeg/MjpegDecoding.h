#pragma once

#include "common/LogThrottle.h"
#include "mjpeg/DecodePool.h"
#include "mjpeg/MjpegDecoder.h"

#include <QImage>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The Motion-JPEG frames of one capture run: decoded on the capture thread
// while that keeps up with the frame interval, and on a DecodePool once it
// steadily does not. Frames that can be decoded in bands go to the pool at
// once, the capture thread taking a band itself, so that a frame takes a
// fraction of one core's time. Every decoder writes the library's warnings
// and errors to one throttled log. A plain class; the capture thread owns
// one.
class MjpegDecoding
{
public:
    // Receives the pool's pictures, in capture order, on a worker thread,
    // one at a time.
    using Deliver = std::function<void(QImage image)>;

    explicit MjpegDecoding(Deliver deliver);
    // Joins the pool's workers, if any.
    ~MjpegDecoding();
    MjpegDecoding(const MjpegDecoding&) = delete;
    MjpegDecoding& operator=(const MjpegDecoding&) = delete;

    // Decodes on the calling thread: the picture, or null when the frame
    // does not decode.
    QImage decode(const void* data, size_t size);

    // Records how long a decode on the capture thread took; starts the pool
    // once more than half of the last 16 took longer than `interval`.
    void noteDecodeTime(std::chrono::steady_clock::duration took, std::chrono::duration<double> interval);

    // True once the pool has taken over: frames then go to submit().
    bool pooled() const { return pool != nullptr; }
    // Hands a frame to the pool; when every worker is busy it waits for the
    // first to be done, in place of an older one waiting.
    void submit(const void* data, size_t size);

    // Takes the frame when it can be decoded in bands: on the pool, started
    // for it if need be, with one band decoded here, before this returns;
    // its picture comes through the delivery function like the pool's other
    // pictures. False when the frame is to be decoded whole: no restart
    // markers on MCU rows, a picture too small to share, one core.
    bool submitInBands(const void* data, size_t size);
    // Pictures below this many pixels decode in about a millisecond: not
    // worth sharing.
    static constexpr int kMinBandedPixels = 1 << 17;

    // Joins the workers; a frame they still hold is not delivered.
    // Idempotent.
    void stop();

private:
    QImage decodeWith(MjpegDecoder& decoder, const void* data, size_t size);
    DecodePool::Decoders decodersOf(MjpegDecoder& decoder);
    void startPool();

    const Deliver deliver;
    MjpegDecoder decoder; // the capture thread's own
    LogThrottle warnings {QStringLiteral("Motion-JPEG")};
    uint16_t slowDecodes = 0; // one bit per recent decode, set when it took longer than the frame interval
    int cores = -1; // the process's, asked once
    DecodePool::Decoders own = decodersOf(decoder); // the capture thread's, for its bands
    // Declared last, so that the workers are joined before anything they use goes.
    std::unique_ptr<DecodePool> pool;
};
