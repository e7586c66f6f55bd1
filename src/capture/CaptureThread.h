#pragma once

#include "capture/FrameBudget.h"
#include "capture/MappedBuffer.h"
#include "capture/UniqueFd.h"
#include "mjpeg/MjpegDecoding.h"
#include "pixels/RawFrameConverter.h"
#include "pixels/RawFrameLayout.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QThread>

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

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

    // A driver buffer mapped into this process.
    using Buffer = korvane::MappedBuffer;

    bool openDevice();
    bool initDevice();
    bool initMmap();
    bool setFramerate();
    bool startCapture();
    void closeDevice();

    void processFrame(const void* data, unsigned long size);
    QImage decodeYUYV(const void* data);
    QImage decodeNV12(const void* data);
    QImage decodeMJPEG(const void* data, unsigned long size) const;
    void deliverDecoded(QImage image);
    void emitFrame(const QImage& frame);
    void emitStreamError(const QString& message);
    RawFrameLayout rawLayout() const;

    // What one look at the driver's filled buffers gave: a frame to convert,
    // none (all dropped, flagged or none there), a failure (reported), or a
    // stop asked for meanwhile.
    enum class Taken { Frame, Nothing, Failed, Stopped };

    void streamFrames();
    Taken takeNewest(QByteArray& frame);
    bool requeue(v4l2_buffer& buf);

    QString devicePath;
    // Declared before the buffers, so that whatever way the object goes, the
    // mappings are gone before the descriptor is closed.
    korvane::UniqueFd fd;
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

    // The picture size captureInfo last stated; invalid until the run's
    // first report. Motion-JPEG frames carry their own size, which changes
    // when the source switches modes. Used by whichever thread emits frames.
    QSize reportedSize;

    // Set by stopAndWait() and the destructor before they clear running, so
    // that a stop asked for during setup survives the raise of running.
    std::atomic<bool> stopRequested {false};
    FrameBudget frameBudget {kDefaultFrameBacklogLimit};
    RawFrameConverter rawFrames;

    // Declared last, so that the decoding pool's workers are joined before
    // anything they use goes. Scratch state, hence mutable.
    mutable MjpegDecoding mjpeg {[this](QImage image) { deliverDecoded(std::move(image)); }};
};
