// A small driver for valgrind's memcheck: one full capture run per pixel
// format through the fake driver (setup, a few frames converted and
// delivered across threads, stop, release) plus one run that ends in a
// driver error; or one audio pass-through run and one that fails to open.
// Exits non-zero when a run did not do what it should, so that a run that
// silently did nothing cannot pass as clean.
//
// Usage: memcheck_run capture|audio

#include "AlsaSandbox.h"
#include "FakeV4L2.h"
#include "audio/AudioThread.h"
#include "capture/CaptureThread.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <cerrno>
#include <cstdio>

using korvane::test::AlsaSandbox;
using korvane::test::FakeV4L2;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

QByteArray frameFor(uint32_t format)
{
    if (format == V4L2_PIX_FMT_MJPEG) {
        QImage image(kWidth, kHeight, QImage::Format_RGB888);
        image.fill(Qt::darkCyan);
        QPainter(&image).drawEllipse(20, 20, 200, 150);
        QByteArray jpeg;
        QBuffer buf(&jpeg);
        buf.open(QIODevice::WriteOnly);
        image.save(&buf, "JPEG");
        return jpeg;
    }
    const qsizetype size = format == V4L2_PIX_FMT_YUYV ? 2 * kWidth * kHeight : kWidth * kHeight * 3 / 2;
    QByteArray f(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        f[i] = char((i * 7) & 0xff);
    return f;
}

// Waits in the event loop, so that queued frames and messages are delivered.
bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool captureRun(uint32_t format, bool fail)
{
    FakeV4L2 fake;
    FakeV4L2::Device dev;
    dev.formats = {{format, format}};
    dev.answerWidth = kWidth;
    dev.answerHeight = kHeight;
    // A steady source: frames dequeued while two are still on their way are
    // dropped, which at valgrind's pace happens often.
    dev.autoFps = 30;
    dev.autoFrame = frameFor(format);
    fake.addDevice("/dev/video-memcheck", dev);
    if (fail)
        fake.inject("VIDIOC_DQBUF", ENODEV, 2);

    int frames = 0;
    int infos = 0;
    QStringList errors;
    auto* t = new CaptureThread(QStringLiteral("/dev/video-memcheck"), 30);
    QObject receiver;
    QObject::connect(t, &CaptureThread::frameReady, &receiver, [&](const QImage& i) { frames += !i.isNull(); });
    QObject::connect(t, &CaptureThread::captureInfo, &receiver, [&](int, int, int, const QString&) { ++infos; });
    QObject::connect(t, &CaptureThread::errorOccurred, &receiver, [&](const QString& m) { errors << m; });
    t->start();
    const bool ok
        = fail ? waitFor([&] { return !errors.isEmpty(); }, 60000) : waitFor([&] { return frames >= 4; }, 60000);
    t->stopAndWait();
    delete t;
    QCoreApplication::processEvents();
    const bool released = fake.openDescriptors() == 0 && fake.liveMappings() == 0;
    std::printf("capture %.4s%s: %d frames, %d infos, %lld errors, released %d\n",
        reinterpret_cast<const char*>(&format), fail ? " (DQBUF fails)" : "", frames, infos, qlonglong(errors.size()),
        int(released));
    return ok && infos == 1 && released && (fail ? errors.size() == 1 : errors.isEmpty());
}

bool audioRun(AlsaSandbox& alsa, const QString& device, bool expectError)
{
    alsa.writeData(QStringLiteral("out.raw"), {});
    QStringList errors;
    auto* t = new AudioThread(device);
    QObject receiver;
    QObject::connect(t, &AudioThread::errorOccurred, &receiver, [&](const QString& m) { errors << m; });
    t->start();
    // Long enough for many periods to pass through (at 48 kHz a period of
    // 1024 frames is about 21 ms), even at valgrind's pace.
    if (expectError)
        waitFor([&] { return !errors.isEmpty(); }, 60000);
    else
        waitFor([&] { return alsa.data(QStringLiteral("out.raw")).size() >= 16 * 4096; }, 60000);
    t->stop();
    t->wait(QDeadlineTimer(QDeadlineTimer::Forever));
    delete t;
    QCoreApplication::processEvents();
    const qsizetype played = alsa.data(QStringLiteral("out.raw")).size();
    std::printf(
        "audio %s: %lld bytes played, %lld errors\n", qPrintable(device), qlonglong(played), qlonglong(errors.size()));
    return expectError ? (errors.size() == 1 && played == 0) : (errors.isEmpty() && played > 0);
}

// The capture device's server goes away for a while and comes back: the
// devices are closed and opened again, and sound goes on.
bool audioRestartRun(AlsaSandbox& alsa)
{
    alsa.writeData(QStringLiteral("out.raw"), {});
    QStringList errors;
    auto* t = new AudioThread(QStringLiteral("capgone"));
    QObject receiver;
    QObject::connect(t, &AudioThread::errorOccurred, &receiver, [&](const QString& m) { errors << m; });
    t->start();
    bool ok = waitFor([&] { return alsa.data(QStringLiteral("out.raw")).size() >= 16 * 4096; }, 60000);
    alsa.writeData(QStringLiteral("gone"), "1");
    // Given up after a second without a frame, then an attempt each second.
    QThread::msleep(2500);
    const qsizetype before = alsa.data(QStringLiteral("out.raw")).size();
    QFile::remove(alsa.path(QStringLiteral("gone")));
    ok = ok && waitFor([&] {
        const qsizetype now = alsa.data(QStringLiteral("out.raw")).size();
        return now != before && now >= 16 * 4096;
    }, 60000);
    t->stop();
    t->wait(QDeadlineTimer(QDeadlineTimer::Forever));
    delete t;
    QCoreApplication::processEvents();
    std::printf("audio restart: sound %s, %lld errors\n", ok ? "back" : "not back", qlonglong(errors.size()));
    return ok && errors.isEmpty();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    bool ok = true;
    if (mode == QLatin1String("capture")) {
        for (uint32_t f : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12})
            ok &= captureRun(f, false);
        ok &= captureRun(V4L2_PIX_FMT_YUYV, true);
    } else if (mode == QLatin1String("audio")) {
        AlsaSandbox alsa;
        ok = alsa.isValid()
            && alsa.install(QStringLiteral("pcm.cap { type korvanetest tag \"cap\" realtime true }\n"
                                           "pcm.capgone { type korvanetest realtime true gone \"@DIR@/gone\" }\n"
                                           "pcm.default { type file slave.pcm { type null } file "
                                           "\"@DIR@/out.raw\" format \"raw\" }\n"));
        ok = ok && audioRun(alsa, QStringLiteral("cap"), false);
        ok = ok && audioRun(alsa, QStringLiteral("nosuchdevice"), true);
        ok = ok && audioRestartRun(alsa);
    } else {
        std::fprintf(stderr, "usage: memcheck_run capture|audio\n");
        return 2;
    }
    std::printf("%s\n", ok ? "memcheck run complete" : "memcheck run FAILED");
    return ok ? 0 : 1;
}
