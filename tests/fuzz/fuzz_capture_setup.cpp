// A whole capture run against a fake driver whose every answer comes from
// the fuzz input: capabilities and card name, the formats and sizes put in
// place of the requested ones, the buffer count and length granted, the frame
// intervals stated, failing calls, and even bogus DQBUF records (an index
// past the buffers, a used-byte count past the buffer). Each run streams a
// frame or two and is stopped. Whatever the driver says, the run must report
// at most one error, state the capture information before any frame and
// again only before a Motion-JPEG picture of another size, emit only RGB888
// frames of the size last stated, stream only a format it converts (and
// otherwise say what the driver offers), and leave no descriptor or mapping
// behind.

#include "FakeV4L2.h"
#include "FuzzSupport.h"
#include "capture/CaptureThread.h"

#include <QCoreApplication>
#include <QImage>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using korvane::fuzz::Input;
using korvane::test::FakeV4L2;

namespace {

const char* const kPath = "/dev/video-fuzz";

// Bogus answers to VIDIOC_DQBUF, laid over the fake's own.
struct DqbufLie {
    int mode = 0; // 0 none, 1 index, 2 bytesused
    uint32_t value = 0;
    int every = 1; // applies to every n-th successful dequeue
};
DqbufLie g_lie;
std::atomic<int> g_dequeues {0};
korvane::SysCalls g_fakeTable;
korvane::SysCalls g_table;

int lyingIoctl(int fd, unsigned long request, void* arg)
{
    const int r = g_fakeTable.ioctl(fd, request, arg);
    if (r == 0 && request == VIDIOC_DQBUF && g_lie.mode && g_dequeues.fetch_add(1) % g_lie.every == 0) {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (g_lie.mode == 1)
            b->index = g_lie.value;
        else
            b->bytesused = g_lie.value;
    }
    return r;
}

uint32_t formatChoice(Input& in, uint32_t requested)
{
    static const uint32_t known[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12};
    const uint8_t sel = in.take<uint8_t>();
    switch (sel % 4) {
    case 0:
        return 0; // refused
    case 1:
        return requested;
    case 2:
        return known[(sel / 4) % 3];
    default:
        return in.take<uint32_t>(); // any code, zero bytes and blanks included
    }
}

int sizeChoice(Input& in)
{
    const uint8_t sel = in.take<uint8_t>();
    switch (sel % 4) {
    case 0:
        return 0; // keeps the requested 1920 x 1080
    case 1:
    case 2:
        return in.take<uint16_t>() % 257; // small sizes, 0 and odd ones included
    default:
        return in.take<int32_t>(); // whatever the driver writes back
    }
}

// The format text the program must report: the code's bytes up to the first
// zero, as Latin-1, trimmed.
QString formatText(uint32_t code)
{
    char c[4];
    std::memcpy(c, &code, 4);
    int n = 0;
    while (n < 4 && c[n])
        ++n;
    return QString::fromLatin1(c, n).trimmed();
}

struct Record {
    std::mutex m;
    int errors = 0;
    QString error;
    int infos = 0;
    int framesBeforeInfo = 0;
    int frames = 0;
    int badFrames = 0;
    // The run's first report.
    QString format;
    int width = 0, height = 0, fps = 0;
    QList<QSize> sizes;
    // Later reports: not the same size as the one before, another rate or
    // format than the first, or not followed by a frame of their size.
    int badReports = 0;
    int framesOfAnotherSize = 0; // not of the size last reported
    QSize reported;
    bool reportWaits = false; // a later report's frame has not come yet
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    korvane::fuzz::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t flags = in.take<uint8_t>();
    FakeV4L2::Device dev;
    uint32_t caps = in.take<uint32_t>();
    if (!(flags & 0x01))
        caps |= V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    dev.capabilities = caps;
    dev.card = in.takeBytes(40);
    dev.cropcap = flags & 0x02;
    dev.timePerFrame = flags & 0x04;
    dev.formats.clear();
    for (uint32_t f : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12})
        if (uint32_t answer = formatChoice(in, f))
            dev.formats[f] = answer;
    dev.answerWidth = sizeChoice(in);
    dev.answerHeight = sizeChoice(in);
    dev.buffersGranted = in.take<uint8_t>() % 12;
    if (flags & 0x08)
        dev.bufferLength = 1 + in.take<uint16_t>();
    // A driver may well state a picture of 1 x 33 million pixels and fill
    // buffers to match; converting such frames is honest work, but seconds
    // of it per input would starve the search. Buffers of absurd sizes are
    // kept to 1 MiB, so such frames arrive short and take the drop path.
    const auto side = [](int v, int dflt) { return v == 0 ? int64_t(dflt) : std::abs(int64_t(v)); };
    if (!dev.bufferLength && 2 * side(dev.answerWidth, 1920) * side(dev.answerHeight, 1080) > (int64_t(16) << 20))
        dev.bufferLength = size_t(1) << 20;
    dev.interval = {in.take<uint32_t>(), in.take<uint32_t>()};
    if (flags & 0x10) {
        const v4l2_fract stated = {in.take<uint32_t>(), in.take<uint32_t>()};
        dev.onSetInterval = [stated](v4l2_fract) { return stated; };
    }
    static const int rates[] = {10, 15, 20, 24, 25, 30, 50, 60};
    const uint8_t fpsSel = in.take<uint8_t>();
    const int fps = fpsSel < 200 ? rates[fpsSel % 8] : in.take<int32_t>();

    g_lie = {};
    g_dequeues = 0;
    if (flags & 0x20) {
        g_lie.mode = 1 + in.take<uint8_t>() % 2;
        g_lie.value = in.take<uint32_t>();
        g_lie.every = 1 + in.take<uint8_t>() % 3;
    }

    FakeV4L2 fake;
    fake.addDevice(kPath, dev);
    if (flags & 0x40) {
        static const char* const calls[] = {"open", "select", "mmap", "VIDIOC_QUERYCAP", "VIDIOC_CROPCAP",
            "VIDIOC_S_CROP", "VIDIOC_S_FMT", "VIDIOC_REQBUFS", "VIDIOC_QUERYBUF", "VIDIOC_G_PARM", "VIDIOC_S_PARM",
            "VIDIOC_QBUF", "VIDIOC_STREAMON", "VIDIOC_DQBUF", "VIDIOC_STREAMOFF"};
        static const int errors[] = {EINTR, EAGAIN, EINVAL, ENODEV, EIO, ENOMEM, EBUSY, EPIPE};
        const int n = 1 + in.take<uint8_t>() % 3;
        for (int i = 0; i < n; ++i) {
            const uint8_t c = in.take<uint8_t>();
            const uint8_t e = in.take<uint8_t>();
            fake.inject(calls[c % std::size(calls)], errors[e % std::size(errors)], e / 16, 1 + c / 64);
        }
    }
    // Frames, each either as it comes or repeated to the size the format's
    // layout needs at the stated size, so that whole frames occur too.
    std::vector<QByteArray> frames;
    const int frameCount = 1 + in.take<uint8_t>() % 3;
    for (int i = 0; i < frameCount; ++i) {
        const uint8_t how = in.take<uint8_t>();
        QByteArray f = in.takeBytes(200);
        const int w = dev.answerWidth > 0 && dev.answerWidth <= 1920 ? dev.answerWidth : 1920;
        const int h = dev.answerHeight > 0 && dev.answerHeight <= 1080 ? dev.answerHeight : 1080;
        if ((how & 1) && !f.isEmpty()) {
            const qsizetype want = qsizetype(how & 2 ? 2 * w * h : w * h + w * ((h + 1) / 2));
            f = f.repeated(want / f.size() + 1).left(want);
        }
        frames.push_back(f);
    }

    g_fakeTable = korvane::sys();
    g_table = g_fakeTable;
    g_table.ioctl = lyingIoctl;
    korvane::setSysCalls(&g_table);

    Record rec;
    {
        CaptureThread t(QString::fromLatin1(kPath), fps);
        QObject::connect(
            &t, &CaptureThread::errorOccurred, &t,
            [&](const QString& msg) {
                std::lock_guard lock(rec.m);
                ++rec.errors;
                rec.error = msg;
                FUZZ_CHECK(!msg.isEmpty());
            },
            Qt::DirectConnection);
        QObject::connect(
            &t, &CaptureThread::captureInfo, &t,
            [&](int w, int h, int fps, const QString& format) {
                std::lock_guard lock(rec.m);
                if (++rec.infos == 1) {
                    rec.width = w;
                    rec.height = h;
                    rec.fps = fps;
                    rec.format = format;
                } else if (QSize(w, h) == rec.reported || fps != rec.fps || format != rec.format || rec.reportWaits) {
                    ++rec.badReports;
                } else {
                    rec.reportWaits = true;
                }
                rec.reported = QSize(w, h);
            },
            Qt::DirectConnection);
        QObject::connect(
            &t, &CaptureThread::frameReady, &t,
            [&](const QImage& image) {
                std::lock_guard lock(rec.m);
                if (!rec.infos)
                    ++rec.framesBeforeInfo;
                ++rec.frames;
                if (image.isNull() || image.format() != QImage::Format_RGB888)
                    ++rec.badFrames;
                rec.sizes << image.size();
                rec.framesOfAnotherSize += image.size() != rec.reported;
                rec.reportWaits = false;
            },
            Qt::DirectConnection);

        for (const QByteArray& f : frames)
            fake.pushFrame(f);
        t.start();
        fake.waitFor(
            [&] {
                std::lock_guard lock(rec.m);
                return t.isFinished() || rec.errors > 0
                    || (fake.framesPending() == 0 && fake.count("VIDIOC_DQBUF") >= frameCount);
            },
            std::chrono::milliseconds(300));
        // Stop as the window does; frames keep coming so that a loop waiting
        // in select() sees the request at once.
        std::thread stopper([&] { t.stopAndWait(); });
        while (!t.isFinished()) {
            fake.pushFrame(QByteArray(8, '\0'));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopper.join();
    }

    FUZZ_CHECK(fake.openDescriptors() == 0);
    FUZZ_CHECK(fake.liveMappings() == 0);
    FUZZ_CHECK(rec.errors <= 1);
    FUZZ_CHECK(rec.badReports == 0 && !rec.reportWaits);
    FUZZ_CHECK(rec.framesOfAnotherSize == 0);
    FUZZ_CHECK(rec.framesBeforeInfo == 0);
    FUZZ_CHECK(rec.badFrames == 0);
    // The first candidate whose answer can be converted is the one kept.
    uint32_t kept = 0;
    for (uint32_t f : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12})
        if (!kept && dev.formats.count(f)) {
            const uint32_t answer = dev.formats[f];
            if (answer == V4L2_PIX_FMT_MJPEG || answer == V4L2_PIX_FMT_JPEG || answer == V4L2_PIX_FMT_YUYV
                || answer == V4L2_PIX_FMT_NV12)
                kept = answer;
        }
    if (rec.infos) {
        FUZZ_CHECK(rec.format == QLatin1String("MJPG") || rec.format == QLatin1String("JPEG")
            || rec.format == QLatin1String("YUYV") || rec.format == QLatin1String("NV12"));
        // Without failing calls the driver's answers decide everything.
        if (!(flags & 0x40)) {
            FUZZ_CHECK(kept != 0);
            FUZZ_CHECK(rec.format == formatText(kept));
            FUZZ_CHECK(rec.width == (dev.answerWidth ? dev.answerWidth : 1920));
            FUZZ_CHECK(rec.height == (dev.answerHeight ? dev.answerHeight : 1080));
            if (kept == V4L2_PIX_FMT_YUYV || kept == V4L2_PIX_FMT_NV12) {
                FUZZ_CHECK(rec.infos == 1);
                for (const QSize& s : rec.sizes)
                    FUZZ_CHECK(s == QSize(rec.width, rec.height));
            }
        }
    } else {
        FUZZ_CHECK(rec.frames == 0);
        if (!(flags & 0x40) && !kept && (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
            // Nothing fits: one error that names what the driver lists (the
            // fake lists every code it answers with), each once.
            QStringList offered;
            for (const auto& [asked, answer] : dev.formats) {
                const QString text = formatText(answer);
                if (!text.isEmpty() && !offered.contains(text))
                    offered << text;
            }
            QString expected = QStringLiteral("Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12)");
            if (!offered.isEmpty())
                expected += QStringLiteral("; das Gerät liefert ") + offered.join(QStringLiteral(", "));
            FUZZ_CHECK(rec.errors == 1);
            FUZZ_CHECK(rec.error == expected);
        }
    }
    return 0;
}
