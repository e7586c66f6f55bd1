// korvane-sysprobe's tools for the USB grabber case:
//
//   grab DEV FOURCC W H COUNT SECONDS DIR
//       streams from a capture node as any V4L2 reader does (mmap, 4
//       buffers) and writes the first COUNT frames to DIR/NNN.bin; prints
//       the format the driver gave, the frames and their rate
//   mjpeg-equal JPEG PPM
//       decodes JPEG with the program's MjpegDecoder and compares it,
//       pixel for pixel, with PPM (another decoder's picture of it)

#include "mjpeg/MjpegDecoder.h"

#include <QFile>
#include <QImage>

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Two independent tools that share only the small helpers here and report through printf and a
// return code. usbGrab follows the V4L2 capture order: set the format, request, map and queue the
// buffers, start streaming, then take frames out and give the buffers back until the count or the
// deadline is reached. mjpegEqual loads two pictures and compares them byte by byte. Both return 0
// on success, 1 when the capture fell short or the pictures could not be matched, and 2 when setup
// or reading the input failed.
int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// Seconds on a clock that wall-time changes do not move, so only differences mean anything: 5 s
// and 250000000 ns give 5.25.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

int usbGrab(const char* dev, const char* fcc, int w, int h, int count, double seconds, const char* dir)
{
    // Non-blocking, so that VIDIOC_DQBUF returns EAGAIN instead of waiting past the deadline.
    const int fd = open(dev, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::printf("grab: cannot open %s: %s\n", dev, std::strerror(errno));
        return 2;
    }
    v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = uint32_t(w);
    fmt.fmt.pix.height = uint32_t(h);
    fmt.fmt.pix.pixelformat = v4l2_fourcc(fcc[0], fcc[1], fcc[2], fcc[3]);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may succeed with another size or format than asked and writes its choice back
    // into fmt. That does not count as a failure here.
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1) {
        std::printf("grab: VIDIOC_S_FMT: %s\n", std::strerror(errno));
        return 2;
    }
    // The fifth byte stays zero and ends the string after the four code characters.
    char got[5] = {};
    std::memcpy(got, &fmt.fmt.pix.pixelformat, 4);
    std::printf("format %s %ux%u sizeimage %u\n", got, fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.sizeimage);
    v4l2_requestbuffers rb {};
    rb.count = 4;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &rb) == -1) {
        std::printf("grab: VIDIOC_REQBUFS: %s\n", std::strerror(errno));
        return 2;
    }
    std::vector<std::pair<void*, size_t>> maps;
    // The driver may change rb.count, so the loop uses the returned value. Pushing in index order
    // makes maps[i] the memory of buffer i, which the capture loop relies on.
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer b {};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) == -1)
            return 2;
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED)
            return 2;
        maps.emplace_back(p, b.length);
        // Queued before STREAMON, so the driver has buffers to fill from the first frame on.
        if (xioctl(fd, VIDIOC_QBUF, &b) == -1)
            return 2;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) {
        std::printf("grab: VIDIOC_STREAMON: %s\n", std::strerror(errno));
        return 2;
    }
    const double start = now();
    double first = 0, last = 0;
    int frames = 0, errors = 0;
    while (frames < count && now() - start < seconds) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv {1, 0};
        // Waits at most a second, so the deadline is looked at again even when no frame comes. The
        // call can therefore overrun it by about that much.
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
            continue;
        v4l2_buffer b {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &b) == -1) {
            if (errno == EAGAIN)
                continue;
            std::printf("grab: VIDIOC_DQBUF: %s\n", std::strerror(errno));
            break;
        }
        // A flagged frame is still written and counted, so its number stays in step with arrival.
        if (b.flags & V4L2_BUF_FLAG_ERROR)
            ++errors;
        const double t = now();
        if (!frames)
            first = t;
        last = t;
        char name[64];
        std::snprintf(name, sizeof name, "/%03d.bin", frames);
        QFile f(QString::fromLocal8Bit(dir) + QString::fromLatin1(name));
        // bytesused is the frame's real length, which for compressed frames is usually below the
        // mapped length. The copy must come before the buffer is queued again, since the driver
        // may then overwrite it.
        if (f.open(QIODevice::WriteOnly))
            f.write(static_cast<const char*>(maps[b.index].first), b.bytesused);
        ++frames;
        xioctl(fd, VIDIOC_QBUF, &b);
    }
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    for (auto& m : maps)
        munmap(m.first, m.second);
    close(fd);
    // N frames span N - 1 intervals: 31 frames with 1.0 s between first and last give 30.0, not
    // 31. With fewer than two there is no interval, so 0 is printed.
    const double fps = frames > 1 ? (frames - 1) / (last - first) : 0;
    std::printf("frames=%d flagged_errors=%d fps=%.1f\n", frames, errors, fps);
    return frames == count ? 0 : 1;
}

int mjpegEqual(const char* jpegPath, const char* ppmPath)
{
    QFile f(QString::fromLocal8Bit(jpegPath));
    if (!f.open(QIODevice::ReadOnly)) {
        std::printf("cannot read %s\n", jpegPath);
        return 2;
    }
    const QByteArray data = f.readAll();
    MjpegDecoder decoder;
    const QImage mine = decoder.decode(data.constData(), size_t(data.size()));
    // Brought to three bytes per pixel to suit the loop below. The decoder's picture is not
    // converted, so the loop relies on it having that layout already.
    const QImage ref = QImage(QString::fromLocal8Bit(ppmPath)).convertToFormat(QImage::Format_RGB888);
    if (mine.isNull() || ref.isNull()) {
        std::printf("no picture: program's decoder %s, reference %s\n",
            mine.isNull() ? qPrintable(decoder.error()) : "ok", ref.isNull() ? "unreadable" : "ok");
        return 1;
    }
    // Equal sizes also keep the loop, which is bounded by ref alone, inside both pictures.
    if (mine.size() != ref.size()) {
        std::printf("sizes differ: %dx%d against %dx%d\n", mine.width(), mine.height(), ref.width(), ref.height());
        return 1;
    }
    long differ = 0;
    // Rows are fetched one by one because QImage pads each to a multiple of four bytes: 5 pixels
    // use 15 bytes of 16. The padding is not compared.
    for (int y = 0; y < ref.height(); ++y) {
        const uchar* a = mine.constScanLine(y);
        const uchar* b = ref.constScanLine(y);
        for (int x = 0; x < ref.width() * 3; ++x)
            if (a[x] != b[x]) {
                // x counts bytes, so byte 7 of a row belongs to pixel 2. Only the first difference
                // is printed in detail.
                if (!differ)
                    std::printf("first difference at %d,%d: %d against %d\n", x / 3, y, a[x], b[x]);
                ++differ;
            }
    }
    std::printf("%s: %dx%d, %ld bytes differ%s\n", jpegPath, ref.width(), ref.height(), differ,
        decoder.warning().isEmpty() ? "" : qPrintable(QStringLiteral(" (warning: %1)").arg(decoder.warning())));
    return differ ? 1 : 0;
}
