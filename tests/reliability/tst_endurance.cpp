// Endurance: 1080p Motion-JPEG at 60 frames per second from the fake driver
// into a real main window for minutes (KORVANE_ENDURANCE_SECONDS, default
// 180). The process's resident memory must stay flat, no frame may wait long
// between leaving the capture thread and reaching the video widget, and the
// window must stop within a second at the end.

#include "FakeV4L2.h"
#include "ProcStats.h"
#include "app/MainWindow.h"
#include "capture/CaptureThread.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

using korvane::test::FakeV4L2;
using korvane::test::ProcStats;

namespace {

const char* const kDevice = "/dev/video-endurance";

// A 1920 x 1080 JPEG with gradients and edges, like a desktop picture.
QByteArray makeFrame()
{
    QImage image(1920, 1080, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient g(0, 0, 1920, 1080);
    g.setColorAt(0, Qt::darkBlue);
    g.setColorAt(0.5, Qt::yellow);
    g.setColorAt(1, Qt::darkRed);
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    for (int x = 0; x < 1920; x += 64)
        p.drawLine(x, 0, 1920 - x, 1080);
    p.setFont(QFont(QStringLiteral("Sans"), 48));
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Korvane Dauerlauf"));
    p.end();
    QByteArray jpeg;
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    image.save(&buf, "JPEG", 85);
    return jpeg;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

class EnduranceTest : public QObject
{
    Q_OBJECT

private slots:
    void streamsForMinutesWithFlatMemory();
};

void EnduranceTest::streamsForMinutesWithFlatMemory()
{
    const int seconds = qEnvironmentVariableIsSet("KORVANE_ENDURANCE_SECONDS")
        ? qEnvironmentVariableIntValue("KORVANE_ENDURANCE_SECONDS")
        : 180;
    const int warmUp = std::clamp(seconds / 10, 3, 15);

    FakeV4L2 fake;
    FakeV4L2::Device dev;
    dev.formats = {{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_MJPEG}};
    dev.interval = {1, 60};
    dev.autoFps = 60;
    dev.autoFrame = makeFrame();
    QVERIFY(!dev.autoFrame.isEmpty());
    fake.addDevice(kDevice, dev);

    auto window = std::make_unique<MainWindow>(QString::fromLatin1(kDevice), QString(), 60);
    window->show();
    auto* capture = window->captureThread.get();
    QVERIFY(capture);

    // How long each frame waits: stamped when the capture thread emits it,
    // read when the GUI thread has handed it to the widget. The window's own
    // queued connection was made first, so its delivery comes first.
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::deque<Clock::time_point> emitted;
    std::vector<double> waitsMs;
    waitsMs.reserve(size_t(seconds) * 64);
    QObject probe;
    int maxQueued = 0;
    connect(
        capture, &CaptureThread::frameReady, capture,
        [&](const QImage&) {
            {
                std::lock_guard lock(m);
                emitted.push_back(Clock::now());
                maxQueued = std::max(maxQueued, int(emitted.size()));
            }
            QMetaObject::invokeMethod(
                &probe,
                [&] {
                    std::lock_guard lock(m);
                    waitsMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - emitted.front()).count());
                    emitted.pop_front();
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);

    // Resident memory once a second.
    std::vector<double> rssMb;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, [&] { rssMb.push_back(ProcStats::residentKb() / 1024.0); });
    sampler.start(1000);

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds) * 1000)
        QTest::qWait(200);
    sampler.stop();

    QElapsedTimer stopClock;
    stopClock.start();
    window->close();
    const qint64 stopMs = stopClock.elapsed();
    window.reset();
    QTest::qWait(50); // frames still queued to the probe

    // Figures first, so that a failing run still shows them.
    std::vector<double> sorted = waitsMs;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
    const double worst = sorted.empty() ? 0 : sorted.back();
    const int delivered = fake.framesDelivered();
    const double shownFps = double(waitsMs.size()) / seconds;
    const std::vector<double> steady(rssMb.begin() + std::min<size_t>(size_t(warmUp), rssMb.size()), rssMb.end());
    const size_t third = steady.size() / 3;
    const auto n = std::ptrdiff_t(third);
    const double early = median(std::vector<double>(steady.begin(), steady.begin() + n));
    const double late = median(std::vector<double>(steady.end() - n, steady.end()));
    const double peak = steady.empty() ? 0 : *std::max_element(steady.begin(), steady.end());
    qInfo().noquote() << QStringLiteral(
        "endurance: %1 s, driver delivered %2 frames, %3 shown (%4 fps); wait ms p50 %5 p99 %6 max %7; "
        "at most %8 frames between capture and widget; VmRSS MB after warm-up: early %9, late %10, peak %11; "
        "stop %12 ms")
                             .arg(seconds)
                             .arg(delivered)
                             .arg(waitsMs.size())
                             .arg(shownFps, 0, 'f', 1)
                             .arg(p50, 0, 'f', 1)
                             .arg(p99, 0, 'f', 1)
                             .arg(worst, 0, 'f', 1)
                             .arg(maxQueued)
                             .arg(early, 0, 'f', 1)
                             .arg(late, 0, 'f', 1)
                             .arg(peak, 0, 'f', 1)
                             .arg(stopMs);

    QStringList series;
    for (size_t i = 0; i < rssMb.size(); i += 10)
        series << QString::number(rssMb[i], 'f', 1);
    qInfo().noquote() << "VmRSS MB every 10 s:" << series.join(u' ');

    QVERIFY2(third >= 1, "run too short to judge memory");
    // Frames do flow, at a real rate, on a loaded two-core machine too.
    QVERIFY2(shownFps >= 10, "frames stopped reaching the window");
    // The capture thread holds back while two frames are alive, so a frame
    // never waits behind a pile of older ones.
    QVERIFY2(maxQueued <= 3, "frames piled up between the capture thread and the window");
    QVERIFY2(worst < 250, "a frame waited too long for the window");
    // Flat: a leak of even one frame per second would add about 8 MB a second.
    QVERIFY2(late - early < 24, "resident memory grew while streaming");
    QVERIFY2(peak - early < 64, "resident memory peaked far above its steady level");
    QVERIFY2(stopMs < 1000, "stopping took longer than a second");
    QCOMPARE(fake.openDescriptors(), 0);
    QCOMPARE(fake.liveMappings(), 0);
}

QTEST_MAIN(EnduranceTest)
#include "tst_endurance.moc"
