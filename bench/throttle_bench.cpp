// Frames waiting for a slow GUI: memory and picture age with and without the
// capture thread's bound on frames in flight.
//
// A fake V4L2 device delivers YUYV frames at 60 per second (each carrying a
// serial number in its first pixels) to a CaptureThread whose frames reach a
// VideoWidget through a queued connection, as in the main window. The
// widget's paintEvent is slowed to about one paint per second, as a very
// large window on a slow machine would be. Optionally every received frame
// also costs the GUI thread some time (--frame-ms), as a slow pixmap upload
// would; above 1/60 s per frame the GUI can no longer drain its queue.
// Measured: resident memory (VmRSS), frames emitted but not yet received by
// the GUI thread, and the age of the frame on screen at each paint.
//
//   bench_throttle [--seconds 8]        all runs (640x480, 1920x1080; slow
//                                       paint, slow paint and 20 ms per
//                                       frame; unbounded, bounded), a table
//   bench_throttle --size 1920x1080 --mode unbounded [--seconds 15]
//                  [--paint-ms 1000] [--frame-ms 0]
//                                       one run, one result line
//
// A bounded run whose backlog ever exceeds the bound exits with status 1.

#include "FakeV4L2.h"
#include "ProcStats.h"
#include "capture/CaptureThread.h"
#include "display/VideoWidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using korvane::test::FakeV4L2;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 60;
constexpr int kSerialBytes = 3;
constexpr int kBlock = 8; // each byte of the serial is an 8x8 grey block
constexpr long kRssLimitKiB = 4L << 20; // a run that grows beyond 4 GiB is ended early

// A grey YUYV frame whose first blocks hold the serial number as luma; with
// U = V = 128 the converted pixels are exactly (Y, Y, Y).
QByteArray frameWithSerial(const QByteArray& base, int width, int serial)
{
    QByteArray f = base;
    char* d = f.data();
    for (int k = 0; k < kSerialBytes; ++k) {
        const char y = char((serial >> (8 * k)) & 0xff);
        for (int row = 0; row < kBlock; ++row)
            for (int x = k * kBlock; x < (k + 1) * kBlock; ++x)
                d[2 * (size_t(row) * width + x)] = y;
    }
    return f;
}

int serialOf(const QImage& img)
{
    int serial = 0;
    for (int k = 0; k < kSerialBytes; ++k)
        serial |= int(img.constScanLine(kBlock / 2)[3 * (k * kBlock + kBlock / 2)]) << (8 * k);
    return serial;
}

struct Shared {
    std::vector<std::atomic<int64_t>> madeAt = std::vector<std::atomic<int64_t>>(1 << 16); // by serial, ns
    std::atomic<int> emitted {0};
    std::atomic<int> received {0};
    std::atomic<int> lastReceivedSerial {-1};
    std::atomic<int> maxWaiting {0};
    std::atomic<long> maxRss {0};
    std::atomic<bool> capped {false};
};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class SlowVideoWidget : public VideoWidget
{
public:
    SlowVideoWidget(Shared& shared, int paintMs)
        : shared(shared)
        , paintMs(paintMs)
    { }
    std::vector<double> agesMs; // of the frame on screen, one per paint after warm-up
    bool measuring = false;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        VideoWidget::paintEvent(event);
        const int serial = shared.lastReceivedSerial.load();
        if (measuring && serial >= 0)
            agesMs.push_back(double(nowNs() - shared.madeAt[size_t(serial) % shared.madeAt.size()].load()) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(paintMs));
    }

private:
    Shared& shared;
    int paintMs;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

int runOne(int width, int height, bool bounded, int seconds, int paintMs, int frameMs)
{
    Shared shared;
    FakeV4L2 fake;
    const std::string path = "/fake/bench0";
    FakeV4L2::Device device;
    device.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    device.answerWidth = width;
    device.answerHeight = height;
    device.autoFps = kFps;
    QByteArray base;
    base.reserve(2 * width * height);
    for (int i = 0; i < width * height / 2; ++i)
        base.append(char(90)).append(char(128)).append(char(90)).append(char(128));
    device.autoFrame = frameWithSerial(base, width, 0);
    shared.madeAt[0].store(nowNs());
    fake.addDevice(path, device);

    SlowVideoWidget widget(shared, paintMs);
    widget.resize(1280, 720);
    widget.show();

    CaptureThread capture(QString::fromStdString(path), kFps);
    if (!bounded)
        capture.setFrameBacklogLimit(0);
    QObject::connect(
        &capture, &CaptureThread::frameReady, &capture,
        [&](const QImage&) {
            const int waiting = ++shared.emitted - shared.received.load();
            int seen = shared.maxWaiting.load();
            while (waiting > seen && !shared.maxWaiting.compare_exchange_weak(seen, waiting)) { }
        },
        Qt::DirectConnection);
    QObject::connect(&capture, &CaptureThread::frameReady, &widget, &VideoWidget::setFrame, Qt::QueuedConnection);
    QObject::connect(
        &capture, &CaptureThread::frameReady, &widget,
        [&](const QImage& img) {
            shared.lastReceivedSerial.store(serialOf(img));
            ++shared.received;
            if (frameMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(frameMs));
        },
        Qt::QueuedConnection);
    QObject::connect(&capture, &CaptureThread::errorOccurred,
        [](const QString& m) { std::fprintf(stderr, "capture error: %s\n", qPrintable(m)); });

    // The source: a new picture every 1/60 s; the fake delivers whatever is
    // current when a buffer is free, and drops frames when none is.
    std::atomic<bool> stop {false};
    std::thread source([&] {
        auto next = Clock::now();
        for (int serial = 1; !stop.load(); ++serial) {
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
            const QByteArray frame = frameWithSerial(base, width, serial);
            shared.madeAt[size_t(serial) % shared.madeAt.size()].store(nowNs());
            fake.configure(path, [&](FakeV4L2::Device& d) { d.autoFrame = frame; });
        }
    });
    const long rssBefore = korvane::test::ProcStats::residentKb();
    std::thread sampler([&] {
        while (!stop.load()) {
            const long rss = korvane::test::ProcStats::residentKb();
            long seen = shared.maxRss.load();
            while (rss > seen && !shared.maxRss.compare_exchange_weak(seen, rss)) { }
            if (rss > kRssLimitKiB && !shared.capped.exchange(true)) // unbounded growth: end the run early
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    capture.start();
    QTimer::singleShot(2000, [&] { widget.measuring = true; });
    QTimer::singleShot(seconds * 1000, [&] { QApplication::quit(); });
    QElapsedTimer elapsed;
    elapsed.start();
    QApplication::exec();
    const long rssEnd = korvane::test::ProcStats::residentKb();
    const double runSeconds = double(elapsed.elapsed()) / 1000;

    capture.stopAndWait();
    stop.store(true);
    source.join();
    sampler.join();

    std::printf("RESULT %dx%d %s frame_ms=%d rss_before_MB=%.0f rss_end_MB=%.0f rss_max_MB=%.0f max_waiting=%d "
                "age_median_ms=%.0f age_max_ms=%.0f paints=%zu emitted=%d seconds=%.1f%s\n",
        width, height, bounded ? "bounded" : "unbounded", frameMs, double(rssBefore) / 1024, double(rssEnd) / 1024,
        double(shared.maxRss.load()) / 1024, shared.maxWaiting.load(), percentile(widget.agesMs, 0.5),
        percentile(widget.agesMs, 1.0), widget.agesMs.size(), shared.emitted.load(), runSeconds,
        shared.capped.load() ? " capped_at_4GiB" : "");
    std::fflush(stdout);
    return bounded && shared.maxWaiting.load() > CaptureThread::kDefaultFrameBacklogLimit ? 1 : 0;
}

QString field(const QString& line, const QString& key)
{
    for (const QString& part : line.split(' '))
        if (part.startsWith(key + '='))
            return part.mid(key.size() + 1);
    return QStringLiteral("?");
}

int runAll(const QString& self, int seconds, int paintMs)
{
    QTextStream out(stdout);
    out << QStringLiteral("Frames at %1/s into a window painting about every %2 ms, %3 s per run\n")
               .arg(kFps)
               .arg(paintMs)
               .arg(seconds);
    const QString header = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
                               .arg("size", -10)
                               .arg("GUI/frame", -10)
                               .arg("mode", -10)
                               .arg("RSS start", 10)
                               .arg("RSS end", 10)
                               .arg("RSS max", 10)
                               .arg("max waiting", 12)
                               .arg("age median / max (ms)", 24);
    out << "\n" << header;
    out.flush();
    int status = 0;
    for (int frameMs : {0, 20})
        for (const char* size : {"640x480", "1920x1080"})
            for (const char* mode : {"unbounded", "bounded"}) {
                QProcess child;
                child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                child.start(self,
                    {"--size", size, "--mode", mode, "--seconds", QString::number(seconds), "--paint-ms",
                        QString::number(paintMs), "--frame-ms", QString::number(frameMs)});
                child.waitForFinished(-1);
                status |= child.exitCode();
                QString result;
                for (const QString& l : QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n'))
                    if (l.startsWith("RESULT "))
                        result = l;
                out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
                           .arg(size, -10)
                           .arg(QString::number(frameMs) + " ms", -10)
                           .arg(mode, -10)
                           .arg(field(result, "rss_before_MB") + " MB", 10)
                           .arg(field(result, "rss_end_MB") + " MB", 10)
                           .arg(field(result, "rss_max_MB") + " MB", 10)
                           .arg(field(result, "max_waiting"), 12)
                           .arg(field(result, "age_median_ms") + " / " + field(result, "age_max_ms"), 24);
                out.flush();
            }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    QString size, mode;
    int seconds = 8, paintMs = 1000, frameMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString key = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (key == "--size")
            size = value;
        else if (key == "--mode")
            mode = value;
        else if (key == "--seconds")
            seconds = std::max(3, value.toInt());
        else if (key == "--paint-ms")
            paintMs = std::max(0, value.toInt());
        else if (key == "--frame-ms")
            frameMs = std::max(0, value.toInt());
    }
    if (size.isEmpty()) {
        QCoreApplication app(argc, argv);
        return runAll(QCoreApplication::applicationFilePath(), seconds, paintMs);
    }
    const int width = size.section('x', 0, 0).toInt();
    const int height = size.section('x', 1, 1).toInt();
    if (width < 2 * kSerialBytes * kBlock || height < kBlock || width % 2
        || (mode != "bounded" && mode != "unbounded")) {
        std::fprintf(stderr,
            "usage: %s [--size WxH --mode bounded|unbounded] [--seconds N] [--paint-ms N] [--frame-ms N]\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return runOne(width, height, mode == "bounded", seconds, paintMs, frameMs);
}
