#include "CaptureThread.h"

#include "DecodePool.h"
#include "PixelConversion.h"
#include "SysCalls.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDebug>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/select.h>

using korvane::sys;
using korvane::xioctl;

namespace korvane {

// One reference for the capture thread object and one for every emitted
// frame that is still alive. Frames are freed by whoever drops the last copy,
// usually the GUI thread after it turned the frame into a pixmap, and may
// outlive the thread object, hence the shared, self-deleting count.
struct FrameBudget {
    std::atomic<int> refs {1};

    int framesAlive() const { return refs.load() - 1; }
    void acquire() { refs.fetch_add(1); }
    void release()
    {
        if (refs.fetch_sub(1) == 1)
            delete this;
    }
};

} // namespace korvane

namespace {

struct Candidate {
    uint32_t code;
    const char* name;
};

constexpr Candidate kCandidates[] = {
    {V4L2_PIX_FMT_MJPEG, "MJPEG"},
    {V4L2_PIX_FMT_YUYV, "YUYV"},
    {V4L2_PIX_FMT_NV12, "NV12"},
};

constexpr uint32_t kRequestWidth = 1920;
constexpr uint32_t kRequestHeight = 1080;
constexpr unsigned kRequestBuffers = 4;

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The four characters of a pixel format code, lowest byte first, up to the
// first zero byte.
QString fourccText(uint32_t code)
{
    char chars[4];
    int n = 0;
    while (n < 4 && ((code >> (8 * n)) & 0xff) != 0) {
        chars[n] = char((code >> (8 * n)) & 0xff);
        ++n;
    }
    return QString::fromLatin1(chars, n).trimmed();
}

// An emitted frame: the converted image plus the budget it counts against.
// The image handed out wraps the pixels of `pixels` without copying them.
struct TrackedFrame {
    QImage pixels;
    korvane::FrameBudget* budget;
};

void releaseTrackedFrame(void* info)
{
    auto* frame = static_cast<TrackedFrame*>(info);
    korvane::FrameBudget* budget = frame->budget;
    delete frame;
    budget->release();
}

} // namespace

CaptureThread::CaptureThread(const QString& path, int fps, QObject* parent)
    : QThread(parent)
    , devicePath(path)
    , requestedFps(fps)
    , frameBudget(new korvane::FrameBudget)
{ }

CaptureThread::~CaptureThread()
{
    stopRequested.store(true);
    running.store(false);
    wait(QDeadlineTimer(QDeadlineTimer::Forever));
    // Only there if processFrame() was driven without run(); its workers
    // use the budget.
    decodePool.reset();
    frameBudget->release();
}

void CaptureThread::stopAndWait()
{
    stopRequested.store(true);
    running.store(false);
    wait(QDeadlineTimer(QDeadlineTimer::Forever));
}

void CaptureThread::setFrameBacklogLimit(int limit)
{
    frameBacklogLimit = limit < 0 ? 0 : limit;
}

void CaptureThread::run()
{
    if (openDevice() && initDevice()) {
        setFramerate();
        if (startCapture()) {
            running.store(true);
            // A stop asked for during setup cleared running before it was
            // raised. The stopper sets stopRequested before it clears
            // running, and all four accesses are sequentially consistent: if
            // this load misses the request, the request's clear of running
            // comes after the raise above and the loop sees it.
            if (stopRequested.load())
                running.store(false);
            streamFrames();
            stopDecodePool();
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd, VIDIOC_STREAMOFF, &type);
        }
    }
    closeDevice();
}

void CaptureThread::streamFrames()
{
    // A stop asked for during setup ends the run quietly, also on a
    // descriptor that select() could not watch.
    if (!running.load())
        return;
    if (fd >= FD_SETSIZE) {
        // select() cannot watch a descriptor this high; FD_SET would write
        // past the set.
        emit errorOccurred(QStringLiteral("select(): %1").arg(errorText(EBADF)));
        return;
    }
    while (running.load()) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd, &readSet);
        timeval timeout {1, 0};
        const int ready = sys().select(fd + 1, &readSet, nullptr, nullptr, &timeout);
        if (ready == -1) {
            const int err = errno;
            if (err == EINTR)
                continue;
            emitStreamError(QStringLiteral("select(): %1").arg(errorText(err)));
            return;
        }
        if (ready == 0)
            continue;

        QByteArray frame;
        const Taken got = takeNewest(frame);
        if (got == Taken::Failed || got == Taken::Stopped)
            return;
        if (got == Taken::Frame)
            processFrame(frame.constData(), static_cast<unsigned long>(frame.size()));
    }
}

// Takes every buffer the driver has filled by now, each copied and given back
// at once, so that the driver is never short of more than one buffer; only
// the copy of the newest is kept for conversion, so a frame never waits
// behind older ones. A buffer the driver flagged as broken (torn or
// incomplete) counts as never having come: it goes back uncopied and leaves
// the newest good copy in place.
CaptureThread::Taken CaptureThread::takeNewest(QByteArray& frame)
{
    bool copied = false;
    // A driver cannot have more buffers filled than it owns; the bound only
    // keeps a source that fills faster than they can be taken from holding
    // the loop here.
    const size_t limit = 2 * buffers.size() + 1;
    for (size_t turn = 0; turn < limit; ++turn) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
            const int err = errno;
            if (err == EAGAIN)
                break;
            emitStreamError(QStringLiteral("VIDIOC_DQBUF: %1").arg(errorText(err)));
            return Taken::Failed;
        }
        if (!(buf.flags & V4L2_BUF_FLAG_ERROR)) {
            // While the GUI still holds the limit of frames, this one is
            // dropped before it costs a copy and a conversion. A driver's
            // index or byte count beyond its own buffers is never trusted
            // with a read.
            copied = false;
            if (buf.index < buffers.size() && !backlogFull()) {
                const Buffer& mapped = buffers[buf.index];
                const size_t size = std::min<size_t>(buf.bytesused, mapped.length);
                frame.resize(qsizetype(size));
                if (size)
                    std::memcpy(frame.data(), mapped.start, size);
                copied = true;
            }
        }
        if (!requeue(buf))
            return Taken::Failed;
        if (!running.load())
            return Taken::Stopped;
    }
    return copied ? Taken::Frame : Taken::Nothing;
}

bool CaptureThread::requeue(v4l2_buffer& buf)
{
    if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
        const int err = errno;
        emitStreamError(QStringLiteral("VIDIOC_QBUF: %1").arg(errorText(err)));
        return false;
    }
    return true;
}

bool CaptureThread::backlogFull() const
{
    return frameBacklogLimit > 0 && frameBudget->framesAlive() >= frameBacklogLimit;
}

// Only one thread at a time adds to the count (this one, or the decoding
// pool's delivery, which runs one at a time), so a frame admitted by
// backlogFull() can never push it past the limit.
QImage CaptureThread::trackFrame(QImage image) const
{
    auto* frame = new (std::nothrow) TrackedFrame {std::move(image), frameBudget};
    if (!frame)
        return {};
    frameBudget->acquire();
    const QImage& px = frame->pixels;
    QImage tracked(px.constBits(), px.width(), px.height(), px.bytesPerLine(), px.format(), releaseTrackedFrame, frame);
    if (tracked.isNull())
        releaseTrackedFrame(frame);
    return tracked;
}

// --- Device setup and release ------------------------------------------------

bool CaptureThread::openDevice()
{
    const QByteArray path = devicePath.toLocal8Bit();
    fd = sys().open(path.constData(), O_RDWR | O_NONBLOCK);
    if (fd == -1) {
        const int err = errno;
        emit errorOccurred(QStringLiteral("Kann %1 nicht öffnen: %2").arg(devicePath, errorText(err)));
        return false;
    }

    v4l2_capability cap {};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
        emit errorOccurred(QStringLiteral("VIDIOC_QUERYCAP fehlgeschlagen"));
        return false;
    }
    // capabilities describes the whole device, of which this node may be the
    // metadata or output part; device_caps, where the driver fills it in,
    // says what this node can do.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) {
        emit errorOccurred(devicePath + QStringLiteral(" ist kein Video-Capture-Gerät"));
        return false;
    }
    if (!(caps & V4L2_CAP_STREAMING)) {
        emit errorOccurred(devicePath + QStringLiteral(" unterstützt kein Streaming"));
        return false;
    }
    return true;
}

bool CaptureThread::initDevice()
{
    v4l2_cropcap cropcap {};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop {};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        xioctl(fd, VIDIOC_S_CROP, &crop);
    }

    for (const Candidate& candidate : kCandidates) {
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = kRequestWidth;
        format.fmt.pix.height = kRequestHeight;
        format.fmt.pix.pixelformat = candidate.code;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd, VIDIOC_S_FMT, &format) == -1)
            continue;
        // The driver's answer decides, also when it substituted the format.
        width = int(format.fmt.pix.width);
        height = int(format.fmt.pix.height);
        pixelFormat = format.fmt.pix.pixelformat;
        bytesPerLine = format.fmt.pix.bytesperline;
        imageSize = format.fmt.pix.sizeimage;
        qDebug() << "Format:" << width << "x" << height << candidate.name;
        return initMmap();
    }
    emit errorOccurred(QStringLiteral("Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12)"));
    return false;
}

bool CaptureThread::initMmap()
{
    v4l2_requestbuffers request {};
    request.count = kRequestBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &request) == -1) {
        emit errorOccurred(QStringLiteral("VIDIOC_REQBUFS fehlgeschlagen"));
        return false;
    }
    if (request.count < 2) {
        emit errorOccurred(QStringLiteral("Zu wenig Buffer-Speicher"));
        return false;
    }

    buffers.resize(request.count);
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buf {};
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) {
            emit errorOccurred(QStringLiteral("VIDIOC_QUERYBUF fehlgeschlagen"));
            return false;
        }
        buffers[i].length = buf.length;
        buffers[i].start = sys().mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(buf.m.offset));
        if (buffers[i].start == MAP_FAILED) {
            const int err = errno;
            emit errorOccurred(QStringLiteral("mmap: %1").arg(errorText(err)));
            return false;
        }
    }
    return true;
}

bool CaptureThread::setFramerate()
{
    v4l2_streamparm parm {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_PARM, &parm) == -1 || !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        actualFps = requestedFps;
    } else {
        parm.parm.capture.timeperframe.numerator = 1;
        parm.parm.capture.timeperframe.denominator = uint32_t(requestedFps);
        xioctl(fd, VIDIOC_S_PARM, &parm);
        // What the driver states after the request; truncated, never rounded.
        if (xioctl(fd, VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator != 0)
            actualFps = int(parm.parm.capture.timeperframe.denominator / parm.parm.capture.timeperframe.numerator);
    }

    emit captureInfo(width, height, actualFps, fourccText(pixelFormat));
    qDebug() << "Framerate:" << actualFps << "fps (gewünscht:" << requestedFps << ")";
    return true;
}

bool CaptureThread::startCapture()
{
    for (size_t i = 0; i < buffers.size(); ++i) {
        v4l2_buffer buf {};
        buf.index = uint32_t(i);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
            emit errorOccurred(QStringLiteral("VIDIOC_QBUF (init) fehlgeschlagen"));
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) {
        const int err = errno;
        emit errorOccurred(QStringLiteral("VIDIOC_STREAMON: %1").arg(errorText(err)));
        return false;
    }
    return true;
}

void CaptureThread::closeDevice()
{
    for (const Buffer& buf : buffers)
        if (buf.start && buf.start != MAP_FAILED)
            sys().munmap(buf.start, buf.length);
    buffers.clear();
    if (fd != -1) {
        sys().close(fd);
        fd = -1;
        qDebug() << "V4L2 freigegeben:" << devicePath;
    }
}

// --- Frame conversion --------------------------------------------------------

void CaptureThread::processFrame(const void* data, unsigned long size)
{
    QImage image;
    switch (pixelFormat) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: {
        if (decodePool) {
            // A frame refused because every worker is busy is dropped: the
            // next one is newer.
            decodePool->submit(QByteArray(static_cast<const char*>(data), qsizetype(size)));
            return;
        }
        const auto begun = std::chrono::steady_clock::now();
        image = decodeMJPEG(data, size);
        noteDecodeTime(std::chrono::steady_clock::now() - begun);
        break;
    }
    case V4L2_PIX_FMT_YUYV: {
        // A frame shorter than its layout is dropped, never read past its end.
        const size_t stride = sourceStride(2 * size_t(width > 0 ? width : 0), PixelConversion::yuyvFrameSize);
        const size_t needed = PixelConversion::yuyvFrameSize(width, height, stride);
        if (needed == 0 || size < needed)
            return;
        image = decodeYUYV(data);
        break;
    }
    case V4L2_PIX_FMT_NV12: {
        const size_t stride = sourceStride(size_t(width > 0 ? width : 0), PixelConversion::nv12FrameSize);
        const size_t needed = PixelConversion::nv12FrameSize(width, height, stride);
        if (needed == 0 || size < needed)
            return;
        image = decodeNV12(data);
        break;
    }
    default:
        return;
    }
    if (image.isNull())
        return;
    const QImage frame = trackFrame(std::move(image));
    if (frame.isNull())
        return;
    emit frameReady(frame);
}

// The distance of the frame's rows as the driver stated it. A figure below
// the row's own bytes (0: not stated), or one whose frame would not fit the
// image size the driver stated with it, is not to be trusted: rows are then
// taken as tight.
size_t CaptureThread::sourceStride(size_t rowBytes, size_t (*frameSize)(int, int, size_t)) const
{
    const size_t stated = bytesPerLine;
    if (stated <= rowBytes)
        return rowBytes;
    if (imageSize != 0 && frameSize(width, height, stated) > imageSize)
        return rowBytes;
    return stated;
}

QImage CaptureThread::decodeYUYV(const void* data) const
{
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        return image;
    const size_t stride = sourceStride(2 * size_t(width), PixelConversion::yuyvFrameSize);
    PixelConversion::yuyvToRgb888(
        static_cast<const uint8_t*>(data), stride, width, height, image.bits(), size_t(image.bytesPerLine()));
    return image;
}

QImage CaptureThread::decodeNV12(const void* data) const
{
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        return image;
    const size_t stride = sourceStride(size_t(width), PixelConversion::nv12FrameSize);
    PixelConversion::nv12ToRgb888(
        static_cast<const uint8_t*>(data), stride, width, height, image.bits(), size_t(image.bytesPerLine()));
    return image;
}

QImage CaptureThread::decodeMJPEG(const void* data, unsigned long size) const
{
    return decodeMJPEGWith(mjpegDecoder, data, size);
}

QImage CaptureThread::decodeMJPEGWith(MjpegDecoder& decoder, const void* data, unsigned long size) const
{
    QImage image = decoder.decode(data, size);
    // Frames that do not decode are dropped without a signal, but not
    // without a trace: their errors are logged like the warnings.
    mjpegWarnings.note(image.isNull() ? decoder.error() : decoder.warning());
    return image;
}

// Starts the pool once more than half of the last 16 frames took longer to
// decode than the frame interval: a single slow frame (the first, with its
// page faults) is no reason, a steady deficit is.
void CaptureThread::noteDecodeTime(std::chrono::steady_clock::duration took)
{
    const auto interval = std::chrono::duration<double>(1.0 / std::max(actualFps, 1));
    slowDecodes = uint16_t((slowDecodes << 1) | (took > interval ? 1 : 0));
    if (std::popcount(slowDecodes) > 8) {
        slowDecodes = 0; // should no worker start, the next try waits for a new deficit
        startDecodePool();
    }
}

void CaptureThread::startDecodePool()
{
    const int workers = DecodePool::workersFor(DecodePool::usableCores());
    auto pool = std::make_unique<DecodePool>(
        workers,
        [this] {
            auto decoder = std::make_shared<MjpegDecoder>();
            return DecodePool::Decode([this, decoder](const QByteArray& frame) {
                return decodeMJPEGWith(*decoder, frame.constData(), static_cast<unsigned long>(frame.size()));
            });
        },
        [this](QImage image) { deliverDecoded(std::move(image)); });
    if (pool->workerCount() == 0)
        return; // no thread could be started: this thread goes on decoding
    qDebug() << "Motion-JPEG: Dekodieren auf" << pool->workerCount() << "Threads";
    decodePool = std::move(pool);
}

// Joins the workers; a frame they still hold is not emitted.
void CaptureThread::stopDecodePool()
{
    if (decodePool)
        decodePool->stop();
}

// Called by the pool, one frame at a time, in capture order.
void CaptureThread::deliverDecoded(QImage image)
{
    if (!running.load() || backlogFull())
        return;
    const QImage frame = trackFrame(std::move(image));
    if (!frame.isNull())
        emit frameReady(frame);
}

// The error is the run's last signal: frames still in decoding are dropped
// before it.
void CaptureThread::emitStreamError(const QString& message)
{
    stopDecodePool();
    emit errorOccurred(message);
}
