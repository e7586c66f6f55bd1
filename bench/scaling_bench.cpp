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
// drawing and FrameScaler spread over threads. Then the parts on their own,
// against libyuv doing the same work (its SIMD path and, masked, its C path):
//   FilterRows            the bilinear filter's horizontal step, per
//                         instruction set (BilinearFilter::Kernel);
//   Bilinear, Halving     FrameScaler on an RGB32 frame to 1200x675 and to
//                         960x540, and libyuv's ARGBScale to the same sizes
//                         (bilinear; box, which the halving is).

#include "display/BilinearFilter.h"
#include "display/FrameScaler.h"
#include "display/VideoWidget.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <libyuv/cpu_id.h>
#include <libyuv/scale_argb.h>

#include <string>
#include <vector>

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

const QImage& rgb32Frame()
{
    static const QImage frame = frameOf(1080).convertToFormat(QImage::Format_RGB32);
    return frame;
}

// The rows of a 1080p frame that the window's 675 rows sample, each filtered
// from 1920 to 1200 pixels.
void filterRows(benchmark::State& state, BilinearFilter::Kernel kernel)
{
    if (!BilinearFilter::kernelSupported(kernel)) {
        state.SkipWithError("kernel not supported by this processor");
        return;
    }
    const QImage& frame = rgb32Frame();
    std::vector<BilinearFilter::Tap> taps;
    std::vector<uint64_t> weights;
    BilinearFilter::makeColumnTaps(frame.width(), 1200, taps, weights);
    std::vector<uint32_t> row(1200);
    for (auto _ : state) {
        for (int y = 0; y < 675; ++y) {
            const auto* src = reinterpret_cast<const uint32_t*>(frame.constScanLine(y * 1080 / 675));
            BilinearFilter::scaleRow(kernel, src, row.data(), taps.data(), weights.data(), 1200);
        }
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
}

// FrameScaler on the RGB32 frame, which it reads as it is.
void BM_FrameScalerRgb32(benchmark::State& state)
{
    QImage device = deviceOf(state);
    const FrameScaler::Target pixels {device.bits(), device.bytesPerLine(), device.size()};
    FrameScaler scaler;
    for (auto _ : state) {
        scaler.scaleInto(rgb32Frame(), pixels, device.rect(), device.rect());
        benchmark::DoNotOptimize(device.constBits());
    }
}

// The same work by libyuv; range(3) 1 runs its C path (CPU flags masked).
void BM_LibyuvARGBScale(benchmark::State& state)
{
    QImage device = deviceOf(state);
    const QImage& frame = rgb32Frame();
    const auto filter = device.width() * 2 == frame.width() ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    libyuv::MaskCpuFlags(state.range(3) ? 1 : -1);
    for (auto _ : state) {
        libyuv::ARGBScale(frame.constBits(), int(frame.bytesPerLine()), frame.width(), frame.height(), device.bits(),
            int(device.bytesPerLine()), device.width(), device.height(), filter);
        benchmark::DoNotOptimize(device.constBits());
    }
    libyuv::MaskCpuFlags(0);
}

} // namespace

BENCHMARK(BM_PainterSmoothPixmap)->Args({1080, 1200, 675})->Args({1080, 3840, 2160})->Apply(common);
BENCHMARK(BM_FrameScalerThenBlit)->Apply(targets);
BENCHMARK(BM_FrameScalerIntoDevice)->Apply(targets);
BENCHMARK(BM_WidgetNewFrame)->Apply(widgetTargets);
BENCHMARK(BM_WidgetRepaint)->Apply(widgetTargets);
// Bilinear (1200x675) and the halving (960x540) alone.
BENCHMARK(BM_FrameScalerRgb32)->Args({1080, 1200, 675})->Args({1080, 960, 540})->Apply(common);
BENCHMARK(BM_LibyuvARGBScale)
    ->ArgNames({"src", "w", "h", "c"})
    ->Args({1080, 1200, 675, 0})
    ->Args({1080, 1200, 675, 1})
    ->Args({1080, 960, 540, 0})
    ->Args({1080, 960, 540, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    frameOf(1080);
    rgb32Frame();
    for (BilinearFilter::Kernel kernel :
        {BilinearFilter::Kernel::Neon, BilinearFilter::Kernel::Ssse3, BilinearFilter::Kernel::Scalar}) {
        const std::string name = std::string("FilterRows/1920to1200x675/kernel:") + BilinearFilter::kernelName(kernel);
        benchmark::RegisterBenchmark(name.c_str(), [kernel](benchmark::State& state) {
            filterRows(state, kernel);
        })->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
