// Drawing one 1920x1080 RGB888 frame into a window-sized RGB32 device, as
// the video widget does once per painted frame, side by side in one
// process: the toolkit's smooth drawPixmap of a pixmap made from the frame
// (how the widget drew before) against FrameScaler plus a 1:1 drawImage.
// Both real time and the CPU time of all threads, since the toolkit's smooth
// drawing spreads over its thread pool.

#include "FrameScaler.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

const QImage& frame()
{
    static const QImage image = [] {
        QImage img(1920, 1080, QImage::Format_RGB888);
        QRandomGenerator rng(3);
        for (int y = 0; y < img.height(); ++y) {
            uchar* line = img.scanLine(y);
            for (int x = 0; x < 3 * img.width(); ++x)
                line[x] = uchar((x / 7 + y / 5) * 3 + rng.bounded(16));
        }
        return img;
    }();
    return image;
}

QSize targetOf(const benchmark::State& state)
{
    return {int(state.range(0)), int(state.range(1))};
}

void BM_PainterSmoothPixmap(benchmark::State& state)
{
    const QSize target = targetOf(state);
    QImage device(target, QImage::Format_RGB32);
    for (auto _ : state) {
        const QPixmap pixmap = QPixmap::fromImage(frame());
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
    QImage device(target, QImage::Format_RGB32);
    FrameScaler scaler;
    QImage picture;
    for (auto _ : state) {
        scaler.scale(frame(), target, picture);
        QPainter p(&device);
        p.drawImage(QPoint(), picture);
        p.end();
        benchmark::DoNotOptimize(device.constBits());
    }
}

void targets(benchmark::internal::Benchmark* b)
{
    // The 1280x720 window's video area, 3x smaller, and the full screens.
    for (auto [w, h] : {std::pair {1200, 675}, {640, 360}, {1920, 1080}, {2560, 1440}, {3840, 2160}})
        b->Args({w, h});
    b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

} // namespace

BENCHMARK(BM_PainterSmoothPixmap)->Apply(targets);
BENCHMARK(BM_FrameScalerThenBlit)->Apply(targets);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
