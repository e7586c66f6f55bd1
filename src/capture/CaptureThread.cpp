#include "capture/CaptureThread.h"

#include "capture/SysCalls.h"
#include "capture/V4l2Records.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <utility>

using korvane::sys;
using korvane::xioctl;
using namespace korvane::v4l2;

namespace {

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The codes of the formats the driver lists, as text, each once.
QStringList offeredFormats(int fd)
{
    QStringList codes;
    for (uint32_t index = 0; index < kMaxListedFormats; ++index) {
        v4l2_fmtdesc desc {};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) == -1)
            break;
        const QString code = fourccText(desc.pixelformat);
        if (!code.isEmpty() && !codes.contains(code))
            codes << code;
    }
    return codes;
}

} // namespace

CaptureThread::CaptureThread(const QString& path, int fps, QObject* parent)
    : QThread(parent)
    , devicePath(path)
    , requestedFps(fps)
{ }

CaptureThread::~CaptureThread()
{
    stopAndWait();
    // A pool only runs here if processFrame() was driven without run(); its
    // workers emit from this object.
    mjpeg.stop();
}

void CaptureThread::stopAndWait()
{
    stopRequested.store(true);
    running.store(false);
    wait(QDeadlineTimer(QDeadlineTimer::Forever));
}

void CaptureThread::setFrameBacklogLimit(int limit)
{
    frameBudget.setLimit(limit);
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
            mjpeg.stop();
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd.get(), VIDIOC_STREAMOFF, &type);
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
    if (fd.get() >= FD_SETSIZE) {
        // select() cannot watch a descriptor this high; FD_SET would write
        // past the set.
        emit errorOccurred(QStringLiteral("select(): %1").arg(errorText(EBADF)));
        return;
    }
    // Kept from frame to frame, so that copying a frame out of the driver's
    // buffer does not map and fault in fresh memory each time.
    QByteArray frame;
    while (running.load()) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd.get(), &readSet);
        timeval timeout {1, 0};
        const int ready = sys().select(fd.get() + 1, &readSet, nullptr, nullptr, &timeout);
        if (ready == -1) {
            const int err = errno;
            if (err == EINTR)
                continue;
            emitStreamError(QStringLiteral("select(): %1").arg(errorText(err)));
            return;
        }
        if (ready == 0)
            continue;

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
        v4l2_buffer buf = mmapBuffer();
        if (xioctl(fd.get(), VIDIOC_DQBUF, &buf) == -1) {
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
            if (buf.index < buffers.size() && !frameBudget.full()) {
                const Buffer& mapped = buffers[buf.index];
                const size_t size = std::min<size_t>(buf.bytesused, mapped.length());
                frame.resize(qsizetype(size));
                if (size)
                    std::memcpy(frame.data(), mapped.data(), size);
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
    if (xioctl(fd.get(), VIDIOC_QBUF, &buf) == -1) {
        const int err = errno;
        emitStreamError(QStringLiteral("VIDIOC_QBUF: %1").arg(errorText(err)));
        return false;
    }
    return true;
}

// --- Device setup and release ------------------------------------------------

bool CaptureThread::openDevice()
{
    const QByteArray path = devicePath.toLocal8Bit();
    fd.reset(sys().open(path.constData(), O_RDWR | O_NONBLOCK));
    if (!fd.isValid()) {
        const int err = errno;
        emit errorOccurred(QStringLiteral("Kann %1 nicht öffnen: %2").arg(devicePath, errorText(err)));
        return false;
    }

    v4l2_capability cap {};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) == -1) {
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
    if (xioctl(fd.get(), VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop {};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = cropcap.defrect;
        xioctl(fd.get(), VIDIOC_S_CROP, &crop);
    }

    for (const uint32_t candidate : kCandidates) {
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = kRequestWidth;
        format.fmt.pix.height = kRequestHeight;
        format.fmt.pix.pixelformat = candidate;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd.get(), VIDIOC_S_FMT, &format) == -1) {
            const int err = errno;
            // EINVAL is a driver's way to refuse the format; anything else
            // (a busy or vanished device) says what is wrong with the device.
            if (err == EINVAL)
                continue;
            QString message = QStringLiteral("VIDIOC_S_FMT: %1").arg(errorText(err));
            if (err == EBUSY)
                message += QStringLiteral(" – das Gerät wird schon von einem anderen Programm benutzt");
            emit errorOccurred(message);
            return false;
        }
        // A driver that lacks the format puts one of its own in its place;
        // only what can be converted is streamed.
        if (!isConvertible(format.fmt.pix.pixelformat))
            continue;
        width = int(format.fmt.pix.width);
        height = int(format.fmt.pix.height);
        pixelFormat = format.fmt.pix.pixelformat;
        bytesPerLine = format.fmt.pix.bytesperline;
        imageSize = format.fmt.pix.sizeimage;
        qDebug().noquote() << "Format:" << width << "x" << height << fourccText(pixelFormat);
        return initMmap();
    }
    QString message = QStringLiteral("Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12)");
    const QStringList offered = offeredFormats(fd.get());
    if (!offered.isEmpty())
        message += QStringLiteral("; das Gerät liefert ") + offered.join(QStringLiteral(", "));
    emit errorOccurred(message);
    return false;
}

bool CaptureThread::initMmap()
{
    v4l2_requestbuffers request {};
    request.count = kRequestBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd.get(), VIDIOC_REQBUFS, &request) == -1) {
        emit errorOccurred(QStringLiteral("VIDIOC_REQBUFS fehlgeschlagen"));
        return false;
    }
    if (request.count < 2) {
        emit errorOccurred(QStringLiteral("Zu wenig Buffer-Speicher"));
        return false;
    }

    buffers.resize(request.count);
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buf = mmapBuffer(i);
        if (xioctl(fd.get(), VIDIOC_QUERYBUF, &buf) == -1) {
            emit errorOccurred(QStringLiteral("VIDIOC_QUERYBUF fehlgeschlagen"));
            return false;
        }
        buffers[i] = Buffer::map(fd.get(), buf.length, off_t(buf.m.offset));
        if (!buffers[i].isValid()) {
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
    if (xioctl(fd.get(), VIDIOC_G_PARM, &parm) == -1 || !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        actualFps = requestedFps;
    } else {
        parm.parm.capture.timeperframe.numerator = 1;
        parm.parm.capture.timeperframe.denominator = uint32_t(requestedFps);
        xioctl(fd.get(), VIDIOC_S_PARM, &parm);
        // What the driver states after the request; truncated, never rounded.
        if (xioctl(fd.get(), VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator != 0)
            actualFps = int(parm.parm.capture.timeperframe.denominator / parm.parm.capture.timeperframe.numerator);
    }

    reportedSize = QSize(width, height);
    emit captureInfo(width, height, actualFps, fourccText(pixelFormat));
    qDebug() << "Framerate:" << actualFps << "fps (gewünscht:" << requestedFps << ")";
    return true;
}

bool CaptureThread::startCapture()
{
    for (size_t i = 0; i < buffers.size(); ++i) {
        v4l2_buffer buf = mmapBuffer(uint32_t(i));
        if (xioctl(fd.get(), VIDIOC_QBUF, &buf) == -1) {
            emit errorOccurred(QStringLiteral("VIDIOC_QBUF (init) fehlgeschlagen"));
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_STREAMON, &type) == -1) {
        const int err = errno;
        QString message = QStringLiteral("VIDIOC_STREAMON: %1").arg(errorText(err));
        // What USB host controllers answer when the stream's isochronous
        // bandwidth cannot be reserved.
        if (err == ENOSPC)
            message += QStringLiteral(
                " – die USB-Bandbreite reicht nicht; einen anderen USB-Anschluss oder eine niedrigere Framerate "
                "versuchen");
        emit errorOccurred(message);
        return false;
    }
    return true;
}

void CaptureThread::closeDevice()
{
    // Unmapped before the descriptor is closed.
    buffers.clear();
    if (fd.isValid()) {
        fd.reset();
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
        if (mjpeg.submitInBands(data, size))
            return;
        if (mjpeg.pooled()) {
            mjpeg.submit(data, size);
            return;
        }
        const auto begun = std::chrono::steady_clock::now();
        image = decodeMJPEG(data, size);
        mjpeg.noteDecodeTime(
            std::chrono::steady_clock::now() - begun, std::chrono::duration<double>(1.0 / std::max(actualFps, 1)));
        break;
    }
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_NV12: {
        // A frame shorter than its layout is dropped, never read past its end.
        const bool nv12 = pixelFormat == V4L2_PIX_FMT_NV12;
        const size_t needed = nv12 ? rawLayout().nv12Bytes() : rawLayout().yuyvBytes();
        if (needed == 0 || size < needed)
            return;
        image = nv12 ? decodeNV12(data) : decodeYUYV(data);
        break;
    }
    default:
        return;
    }
    if (image.isNull())
        return;
    const QImage frame = frameBudget.track(std::move(image));
    if (frame.isNull())
        return;
    emitFrame(frame);
}

RawFrameLayout CaptureThread::rawLayout() const
{
    return {width, height, bytesPerLine, imageSize};
}

QImage CaptureThread::decodeYUYV(const void* data)
{
    return rawFrames.yuyv(rawLayout(), data);
}

QImage CaptureThread::decodeNV12(const void* data)
{
    return rawFrames.nv12(rawLayout(), data);
}

QImage CaptureThread::decodeMJPEG(const void* data, unsigned long size) const
{
    return mjpeg.decode(data, size);
}

// Called by the pool, one frame at a time, in capture order.
void CaptureThread::deliverDecoded(QImage image)
{
    if (!running.load() || frameBudget.full())
        return;
    const QImage frame = frameBudget.track(std::move(image));
    if (!frame.isNull())
        emitFrame(frame);
}

// A new size is stated before its first picture, by the thread that emits
// both, so that the GUI receives them in this order. One load of running
// decides for the statement and the frame alike: not running because a stop
// was asked for (stopRequested is set before running is cleared), the frame
// is dropped, as pooled ones are, rather than go out without its size.
// processFrame() driven without run() emits as it is.
void CaptureThread::emitFrame(const QImage& frame)
{
    const bool live = running.load();
    if (!live && stopRequested.load())
        return;
    if (live && reportedSize.isValid() && frame.size() != reportedSize) {
        reportedSize = frame.size();
        emit captureInfo(frame.width(), frame.height(), actualFps, fourccText(pixelFormat));
    }
    emit frameReady(frame);
}

// The error is the run's last signal: frames still in decoding are dropped
// before it.
void CaptureThread::emitStreamError(const QString& message)
{
    mjpeg.stop();
    emit errorOccurred(message);
}
