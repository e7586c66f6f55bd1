#pragma once

#include <QImage>
#include <QString>
#include <QThread>

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

signals:
    void frameReady(QImage image);
    void errorOccurred(const QString& message);
    void captureInfo(int width, int height, int fps, const QString& format);

protected:
    void run() override;

private:
    friend class CaptureThreadTest;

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

    QString devicePath;
    int fd = -1;
    int width = 1920;
    int height = 1080;
    int actualFps = 30;
    int requestedFps;
    uint32_t pixelFormat = V4L2_PIX_FMT_MJPEG;
    std::vector<Buffer> buffers;
    std::atomic<bool> running {false};
};
