// Drawing one RGB888 frame (1920x1080 or 3840x2160) into a window-sized
// 32-bit device, as the video widget does once per painted frame, side by
// side in one process:
//   PainterSmoothPixmap   the toolkit's smooth drawPixmap of a pixmap made
//                         from the frame (how the widget drew first);
//   FrameScalerThenBlit   FrameScaler into a picture of its own, then a 1:1
//                         drawImage (the widget's path where it cannot
//                         write the device's pixels);
//   FrameScalerIntoDevice FrameScaler straight into the device's pixels;
//   WidgetNewFrame        the whole widget painted onto a raster device with
//                         a new frame each time (as into the backing store);
//   WidgetRepaint         the same without a new frame.
// Both real time and the CPU time of all threads, since the toolkit's smooth
// drawing and FrameScaler spread over threads.

#include "display/FrameScaler.h"
#include "display/VideoWidget.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

QImage makeFrame(QSize size)
{
    QImage img(size, QImage::Format_RGB888);
    QRandomGenerator rng(3);
    for (int y = 0; y < img.height(); ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < 3 * img.width(); ++x)
            line[x] = uchar((x / 7 + y / 5) * 3 + rng.bounded(16));
    }
    return img;
}

// Made before the first benchmark runs, so that none of them times it.
const QImage& frameOf(int height)
{
    static const QImage hd = makeFrame({1920, 1080});
    static const QImage uhd = makeFrame({3840, 2160});
    return height == 2160 ? uhd : hd;
}

const QImage& frame(const benchmark::State& state)
{
    return frameOf(int(state.range(0)));
}

QSize targetOf(const benchmark::State& state)
{
    return {int(state.range(1)), int(state.range(2))};
}

QImage deviceOf(const benchmark::State& state)
{
    QImage device(targetOf(state), QImage::Format_ARGB32_Premultiplied);
    device.fill(Qt::black);
    return device;
}

void BM_PainterSmoothPixmap(benchmark::State& state)
{
    const QSize target = targetOf(state);
    QImage device = deviceOf(state);
    for (auto _ : state) {
        const QPixmap pixmap = QPixmap::fromImage(frame(state));
        QPainter p(&device);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(QRectF(QPointF(), QSizeF(target)), pixmap, QRectF(pixmap.rect()));
        p.end();
        benchmark::DoNotOptimize(device.constBits());
    }
}

void BM_FrameScalerThenBlit(benchmark::State& state)
{
    const QSize target = targetOf(state);
    QImage device = deviceOf(state);
    FrameScaler scaler;
    QImage picture;
    for (auto _ : state) {
        scaler.scale(frame(state), target, picture);
        QPainter p(&device);
        p.drawImage(QPoint(), picture);
        p.end();
        benchmark::DoNotOptimize(device.constBits());
    }
}

void BM_FrameScalerIntoDevice(benchmark::State& state)
{
    QImage device = deviceOf(state);
    const FrameScaler::Target pixels {device.bits(), device.bytesPerLine(), device.size()};
    FrameScaler scaler;
    for (auto _ : state) {
        scaler.scaleInto(frame(state), pixels, device.rect(), device.rect());
        benchmark::DoNotOptimize(device.constBits());
    }
}

void widget(benchmark::State& state, bool newFrame)
{
    QImage device = deviceOf(state);
    VideoWidget w;
    w.resize(targetOf(state));
    w.setFrame(frame(state));
    w.render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    for (auto _ : state) {
        if (newFrame)
            w.setFrame(frame(state));
        w.render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
        benchmark::DoNotOptimize(device.constBits());
    }
}

void BM_WidgetNewFrame(benchmark::State& state)
{
    widget(state, true);
}

void BM_WidgetRepaint(benchmark::State& state)
{
    widget(state, false);
}

void common(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"src", "w", "h"})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

// The 1280x720 window's video area, 3x smaller, and the full screens.
void targets(benchmark::internal::Benchmark* b)
{
    for (int source : {1080, 2160})
        for (auto [w, h] : {std::pair {1200, 675}, {640, 360}, {1920, 1080}, {2560, 1440}, {3840, 2160}})
            b->Args({source, w, h});
    common(b);
}

// The widget at the window's video area and on 1080p and 4K screens.
void widgetTargets(benchmark::internal::Benchmark* b)
{
    for (int source : {1080, 2160})
        for (auto [w, h] : {std::pair {1200, 675}, {1920, 1080}, {3840, 2160}})
            b->Args({source, w, h});
    common(b);
}

} // namespace

BENCHMARK(BM_PainterSmoothPixmap)->Args({1080, 1200, 675})->Args({1080, 3840, 2160})->Apply(common);
BENCHMARK(BM_FrameScalerThenBlit)->Apply(targets);
BENCHMARK(BM_FrameScalerIntoDevice)->Apply(targets);
BENCHMARK(BM_WidgetNewFrame)->Apply(widgetTargets);
BENCHMARK(BM_WidgetRepaint)->Apply(widgetTargets);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    frameOf(1080);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
