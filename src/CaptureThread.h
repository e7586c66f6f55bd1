#pragma once

#include "LogThrottle.h"
#include "MjpegDecoder.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QThread>

#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class DecodePool;

namespace korvane {
struct FrameBudget;
}

// Owns one V4L2 capture node for the life of one video window: opens and
// negotiates it, streams through memory-mapped buffers and hands every frame
// to the GUI thread as an RGB888 image.
class CaptureThread : public QThread
{
    Q_OBJECT

public:
    CaptureThread(const QString& devicePath, int requestedFps, QObject* parent = nullptr);
    ~CaptureThread() override;

    // Asks the loop to end and returns once run() has returned.
    void stopAndWait();

    // At most this many emitted frames may be alive (queued for or held by
    // their receivers) at once; a frame dequeued while the limit is reached
    // is dropped unconverted, so a busy GUI never makes frames pile up.
    // 0 lifts the bound. Default 2. For tests and benchmarks; call before
    // start().
    void setFrameBacklogLimit(int limit);
    static constexpr int kDefaultFrameBacklogLimit = 2;

signals:
    void frameReady(QImage image);
    void errorOccurred(const QString& message);
    void captureInfo(int width, int height, int fps, const QString& format);

protected:
    void run() override;

private:
    friend class CaptureThreadTest;
    friend class CaptureThreadFuzz;

    struct Buffer {
        void* start = nullptr;
        size_t length = 0;
    };

    bool openDevice();
    bool initDevice();
    bool initMmap();
    bool setFramerate();
    bool startCapture();
    void closeDevice();

    void processFrame(const void* data, unsigned long size);
    QImage decodeYUYV(const void* data) const;
    QImage decodeNV12(const void* data) const;
    QImage decodeMJPEG(const void* data, unsigned long size) const;
    QImage decodeMJPEGWith(MjpegDecoder& decoder, const void* data, unsigned long size) const;
    void noteDecodeTime(std::chrono::steady_clock::duration took);
    void startDecodePool();
    void stopDecodePool();
    void deliverDecoded(QImage image);
    void emitStreamError(const QString& message);
    size_t sourceStride(size_t rowBytes, size_t (*frameSize)(int, int, size_t)) const;

    // What one look at the driver's filled buffers gave: a frame to convert,
    // none (all dropped, flagged or none there), a failure (reported), or a
    // stop asked for meanwhile.
    enum class Taken { Frame, Nothing, Failed, Stopped };

    void streamFrames();
    Taken takeNewest(QByteArray& frame);
    bool requeue(v4l2_buffer& buf);
    bool backlogFull() const;
    QImage trackFrame(QImage image) const;

    QString devicePath;
    int fd = -1;
    int width = 1920;
    int height = 1080;
    int actualFps = 30;
    int requestedFps;
    uint32_t pixelFormat = V4L2_PIX_FMT_MJPEG;
    // The driver's row distance and frame size as it answered the format;
    // 0 where it gave none. YUYV and NV12 rows are bytesPerLine apart.
    uint32_t bytesPerLine = 0;
    uint32_t imageSize = 0;
    std::vector<Buffer> buffers;
    std::atomic<bool> running {false};

    // Set by stopAndWait() and the destructor before they clear running, so
    // that a stop asked for during setup survives the raise of running.
    std::atomic<bool> stopRequested {false};
    // Counts the emitted frames still alive; shared with them, since they
    // may outlive this object.
    korvane::FrameBudget* frameBudget;
    int frameBacklogLimit = kDefaultFrameBacklogLimit;

    // Motion-JPEG: the capture thread's own decoder (scratch state, hence
    // mutable), the one log of the library's warnings and errors that every
    // decoder writes to, and the pool that takes over once decoding on this thread
    // proves slower than the frame interval. Declared last so that the
    // pool's workers are joined before anything they use goes.
    mutable MjpegDecoder mjpegDecoder;
    mutable LogThrottle mjpegWarnings {QStringLiteral("Motion-JPEG")};
    uint16_t slowDecodes = 0; // one bit per recent decode, set when it took longer than the frame interval
    std::unique_ptr<DecodePool> decodePool;
};
