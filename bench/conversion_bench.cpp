// Frame conversion at 1920x1080, side by side in one process: the kernels,
// the scalar references, memcpy of the same source bytes (the bandwidth
// floor) and libyuv; and Motion-JPEG decoding: the toolkit's reader with
// its RGB888 conversion or rgb32ToRgb888 against MjpegDecoder, one decoder
// against the decoding pool with 1 to 3 workers, and, for 1080p and 2160p
// frames with restart markers, the whole decode against the frame in bands
// on 1, 2 and 4 threads.

#include "JpegWriter.h"
#include "Rgb32Packing.h"
#include "mjpeg/DecodePool.h"
#include "mjpeg/JpegBands.h"
#include "mjpeg/MjpegDecoder.h"
#include "pixels/PixelConversion.h"
#include "pixels/PixelConversionKernels.h"

#include <QCoreApplication>
#include <QImage>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#ifdef KORVANE_HAVE_LIBYUV
#include <libyuv.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using korvane::conversion::Kernel;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The fixed seed makes the same bytes in each run. Only whole 32-bit words are filled: with n =
// 10, the last two bytes would stay zero.
std::vector<uint8_t> randomBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    QRandomGenerator rng(42);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), n / 4);
    return bytes;
}

// Made at the first call and kept. Benchmarks fetch their frame before the timed loop, so making
// it is never part of a measurement.
const std::vector<uint8_t>& yuyvFrame()
{
    static const std::vector<uint8_t> frame = randomBytes(PixelConversion::yuyvFrameSize(kWidth, kHeight));
    return frame;
}

const std::vector<uint8_t>& nv12Frame()
{
    static const std::vector<uint8_t> frame = randomBytes(PixelConversion::nv12FrameSize(kWidth, kHeight));
    return frame;
}

// Rows padded to 4096 (YUYV) and 2048 (NV12) bytes, as capture hardware
// that aligns its rows sends them.
constexpr size_t kYuyvPaddedStride = 4096;
constexpr size_t kNv12PaddedStride = 2048;

// The stride goes into the frame's size, so this buffer is larger than the tightly packed one and
// its rows start 4096 bytes apart instead of 3840.
const std::vector<uint8_t>& yuyvPaddedFrame()
{
    static const std::vector<uint8_t> frame
        = randomBytes(PixelConversion::yuyvFrameSize(kWidth, kHeight, kYuyvPaddedStride));
    return frame;
}

const std::vector<uint8_t>& nv12PaddedFrame()
{
    static const std::vector<uint8_t> frame
        = randomBytes(PixelConversion::nv12FrameSize(kWidth, kHeight, kNv12PaddedStride));
    return frame;
}

// The destination is a QImage, as in the capture thread.
QImage& rgbImage()
{
    // Shared by the raw-format benchmarks, which overwrite it in turn; its contents mean nothing
    // between them.
    static QImage image(kWidth, kHeight, QImage::Format_RGB888);
    return image;
}

// Call it after the timed loop, when the iteration count is final. Throughput counts source bytes,
// not the RGB bytes written; frames/s does not depend on either.
void finish(benchmark::State& state, size_t sourceBytes)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sourceBytes));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

using FrameFunction = void (*)(const uint8_t*, size_t, int, int, uint8_t*, size_t);

// The image's pointer is taken once, before timing, because bits() checks for sharing on each
// call. Row padding held in `src` counts towards the bytes per second, so compare padded and
// unpadded runs by frames/s.
void runFrame(benchmark::State& state, const std::vector<uint8_t>& src, size_t srcStride, FrameFunction convert)
{
    QImage& image = rgbImage();
    uint8_t* dst = image.bits();
    const size_t stride = image.bytesPerLine();
    for (auto _ : state) {
        convert(src.data(), srcStride, kWidth, kHeight, dst, stride);
        // Makes the compiler treat the written pixels as seen, so it cannot drop or merge the
        // repeated conversions.
        benchmark::ClobberMemory();
    }
    finish(state, src.size());
}

// Runs one named kernel, whichever the dispatcher would pick. It takes tightly packed frames only:
// the strides below are fixed at one byte per pixel for NV12 and two for YUYV.
void runKernel(benchmark::State& state, const std::vector<uint8_t>& src, bool nv12, Kernel kernel)
{
    // Must come before the first call, since a kernel's instructions would fault on a processor
    // without them. The benchmark is then listed with this message in place of a time.
    if (!korvane::conversion::kernelSupported(kernel)) {
        state.SkipWithError("kernel not supported by this processor");
        return;
    }
    QImage& image = rgbImage();
    uint8_t* dst = image.bits();
    const size_t stride = image.bytesPerLine();
    for (auto _ : state) {
        if (nv12)
            korvane::conversion::nv12ToRgb888(kernel, src.data(), kWidth, kWidth, kHeight, dst, stride);
        else
            korvane::conversion::yuyvToRgb888(kernel, src.data(), 2 * kWidth, kWidth, kHeight, dst, stride);
        benchmark::ClobberMemory();
    }
    finish(state, src.size());
}

void runMemcpy(benchmark::State& state, const std::vector<uint8_t>& src)
{
    // Filling the vector with zeros touches its pages here, so page faults are not timed as
    // copying.
    std::vector<uint8_t> copy(src.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    finish(state, src.size());
}

// Calls the general entry point, which is not told a kernel, so its time can be set beside the
// kernel rows from registerKernels().
void BM_Yuyv_Fast(benchmark::State& state)
{
    runFrame(state, yuyvFrame(), 2 * kWidth, PixelConversion::yuyvToRgb888);
}

void BM_Yuyv_Reference(benchmark::State& state)
{
    runFrame(state, yuyvFrame(), 2 * kWidth, PixelConversion::yuyvToRgb888Reference);
}

void BM_Yuyv_Padded(benchmark::State& state)
{
    runFrame(state, yuyvPaddedFrame(), kYuyvPaddedStride, PixelConversion::yuyvToRgb888);
}

void BM_Yuyv_Memcpy(benchmark::State& state)
{
    runMemcpy(state, yuyvFrame());
}

void BM_Nv12_Fast(benchmark::State& state)
{
    runFrame(state, nv12Frame(), kWidth, PixelConversion::nv12ToRgb888);
}

void BM_Nv12_Reference(benchmark::State& state)
{
    runFrame(state, nv12Frame(), kWidth, PixelConversion::nv12ToRgb888Reference);
}

void BM_Nv12_Padded(benchmark::State& state)
{
    runFrame(state, nv12PaddedFrame(), kNv12PaddedStride, PixelConversion::nv12ToRgb888);
}

void BM_Nv12_Memcpy(benchmark::State& state)
{
    runMemcpy(state, nv12Frame());
}

#ifdef KORVANE_HAVE_LIBYUV
// libyuv has no YUY2-to-RAW function: YUY2ToARGB then ARGBToRAW, in strips
// of 16 rows so that the ARGB intermediate stays in cache.
void BM_Yuyv_Libyuv(benchmark::State& state)
{
    const std::vector<uint8_t>& src = yuyvFrame();
    QImage& image = rgbImage();
    constexpr int strip = 16;
    // Room for one strip: 1920 * 4 * 16 = 122880 bytes, where a whole ARGB frame would take about
    // 8.3 MB.
    std::vector<uint8_t> argb(size_t(kWidth) * 4 * strip);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; y += strip) {
            // 1080 is 67 strips of 16 rows and 8 rows more, so the last strip is shorter.
            const int rows = std::min(strip, kHeight - y);
            libyuv::YUY2ToARGB(src.data() + size_t(y) * 2 * kWidth, 2 * kWidth, argb.data(), 4 * kWidth, kWidth, rows);
            // In libyuv's naming RAW has the bytes in the order R, G, B, which is that of
            // Format_RGB888.
            libyuv::ARGBToRAW(argb.data(), 4 * kWidth, image.scanLine(y), int(image.bytesPerLine()), kWidth, rows);
        }
        benchmark::ClobberMemory();
    }
    finish(state, src.size());
}

void BM_Nv12_Libyuv(benchmark::State& state)
{
    const std::vector<uint8_t>& src = nv12Frame();
    QImage& image = rgbImage();
    for (auto _ : state) {
        // The interleaved chroma plane follows the 1920 * 1080 luma bytes directly and has the
        // same stride.
        libyuv::NV12ToRAW(src.data(), kWidth, src.data() + size_t(kWidth) * kHeight, kWidth, image.bits(),
            int(image.bytesPerLine()), kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    finish(state, src.size());
}
#endif

// ---- Motion-JPEG ----

// A picture with what makes camera pictures hard to compress: smooth
// shading, edges, texture at several scales and sensor grain.
std::vector<uint8_t> naturalPicture(int width = kWidth, int height = kHeight)
{
    // The generator's seed is fixed, so a given size always yields the same picture, and the JPEG
    // sizes and times can be compared between runs.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    QRandomGenerator rng(7);
    constexpr int cell = 24;
    // Two more than the whole cells, because texture() also reads the right and lower neighbour.
    // At 1920 wide there are 82 columns; x = 1919 lies in cell 79 and reads column 80.
    const int gw = width / cell + 2, gh = height / cell + 2;
    std::vector<float> lattice(size_t(gw) * gh);
    for (float& v : lattice)
        v = float(rng.generateDouble());
    // Blends the four lattice values around a pixel by its place in the cell. At x = 36, fx is
    // 1.5, so columns 1 and 2 count half each.
    auto texture = [&](int x, int y) {
        const float fx = float(x) / cell, fy = float(y) / cell;
        const int ix = int(fx), iy = int(fy);
        const float tx = fx - ix, ty = fy - iy;
        const float a = lattice[iy * gw + ix], b = lattice[iy * gw + ix + 1];
        const float c = lattice[(iy + 1) * gw + ix], d = lattice[(iy + 1) * gw + ix + 1];
        return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float sky = float(y) / float(height);
            float r = 70 + 120 * sky + 40 * std::sin(x * 0.004f + y * 0.002f);
            float g = 90 + 80 * sky + 30 * std::cos(x * 0.003f - y * 0.005f);
            float b = 160 - 90 * sky + 25 * std::sin((x + y) * 0.006f);
            // The disc's centre scales with the picture and its radius does not: it is at (1200,
            // 600) in 1080p and (2400, 1200) in 2160p, with 260 pixels in both.
            const float dx = float(x - width * 5 / 8), dy = float(y - height * 5 / 9);
            if (dx * dx + dy * dy < 260.0f * 260.0f) { // a lit disc with a sharp rim
                r = 0.5f * r + 110;
                g = 0.6f * g + 60;
                b = 0.4f * b + 20;
            }
            if ((x / 160 + y / 120) % 5 == 0) { // blocks of fine texture
                // Four times the coordinates shrink the texture's cells from 24 to 6 pixels; the
                // remainder keeps the lookup inside the lattice. The result shifts a pixel by up
                // to 30 either way.
                const float t = 60 * (texture(x * 4 % width, y * 4 % height) - 0.5f);
                r += t;
                g += t;
                b += t;
            }
            const float shade = 50 * (texture(x, y) - 0.5f);
            // From -7 to 7, drawn once per pixel and added to all three channels, so the grain is
            // one of brightness rather than colour.
            const float grain = float(rng.bounded(15)) - 7; // grabbers send 300-400 KB frames
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            // The sums can leave 0 to 255, and converting a float outside the range of uint8_t is
            // undefined, so the clamp has to come before the cast.
            p[0] = uint8_t(std::clamp(r + shade + grain, 0.0f, 255.0f));
            p[1] = uint8_t(std::clamp(g + shade + grain, 0.0f, 255.0f));
            p[2] = uint8_t(std::clamp(b + shade + grain, 0.0f, 255.0f));
        }
    return rgb;
}

// Encodes with 4:2:2 chroma subsampling (2x1), which USB grabbers send and
// Qt's own writer does not produce.
QByteArray encodeJpeg422(const std::vector<uint8_t>& rgb)
{
    // The subsampling is not named here but left to the writer's default settings, which is why
    // main checks the result with lumaSampling().
    return jpeg_writer::encode(rgb.data(), size_t(kWidth) * 3, kWidth, kHeight, 3, JCS_RGB);
}

// Luma sampling factors from the baseline frame header: 0x21 is 4:2:2.
int lumaSampling(const QByteArray& jpeg)
{
    // Counted from the marker: 2 bytes of marker, 2 of length, 1 of precision, 4 of height and
    // width, 1 for the number of components and 1 for the first one's id, so its sampling byte is
    // at offset 11. The answer is -1 if there is no such header or it is cut short.
    const int sof = int(jpeg.indexOf("\xff\xc0"));
    return sof < 0 || sof + 11 >= jpeg.size() ? -1 : uint8_t(jpeg[sof + 11]);
}

// Empty until main assigns it, before any benchmark runs; after that it is only read.
QByteArray& mjpegFrame()
{
    static QByteArray jpeg;
    return jpeg;
}

// Allocates a new image per call, which is part of what its benchmarks time. `decoded` must have 4
// bytes per pixel; main checks that the reader delivers RGB32.
QImage packToRgb888(const QImage& decoded)
{
    QImage rgb(decoded.size(), QImage::Format_RGB888);
    korvane::test::rgb32ToRgb888(
        decoded.constBits(), decoded.bytesPerLine(), decoded.width(), decoded.height(), rgb.bits(), rgb.bytesPerLine());
    return rgb;
}

// Packs within the decoded buffer: no second allocation, and the rows are
// still in cache from decoding. The RGB888 image keeps the RGB32 one (and
// its 4-byte-per-pixel stride) alive.
QImage packInPlace(QImage decoded)
{
    // Gives a private buffer: if the caller still holds the same picture, bits() copies it first,
    // so the caller's pixels are not overwritten.
    uint8_t* bits = decoded.bits();
    const int width = decoded.width(), height = decoded.height();
    const qsizetype stride = decoded.bytesPerLine();
    // Source and destination are the same rows. Pixel 10 is read from byte 40 and goes to byte 30,
    // so the output stays behind the input still to be read.
    korvane::test::rgb32ToRgb888(bits, stride, width, height, bits, stride);
    // Moving the image leaves its pixels where they are, so `bits` stays valid. The heap copy owns
    // them from here on and is deleted when the last image sharing the returned one is gone.
    auto* owner = new QImage(std::move(decoded));
    return QImage(
        bits, width, height, stride, QImage::Format_RGB888, [](void* p) { delete static_cast<QImage*>(p); }, owner);
}

// As in the other MJPEG benchmarks, the bytes per second refer to the compressed frame, not to the
// pixels.
void BM_Mjpeg_QtConvert(benchmark::State& state)
{
    const QByteArray& jpeg = mjpegFrame();
    for (auto _ : state) {
        QImage image = QImage::fromData(jpeg, "JPEG").convertToFormat(QImage::Format_RGB888);
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, size_t(jpeg.size()));
}

void BM_Mjpeg_Rgb32ToRgb888(benchmark::State& state)
{
    const QByteArray& jpeg = mjpegFrame();
    for (auto _ : state) {
        QImage image = packToRgb888(QImage::fromData(jpeg, "JPEG"));
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, size_t(jpeg.size()));
}

void BM_Mjpeg_Rgb32ToRgb888InPlace(benchmark::State& state)
{
    const QByteArray& jpeg = mjpegFrame();
    for (auto _ : state) {
        QImage image = packInPlace(QImage::fromData(jpeg, "JPEG"));
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, size_t(jpeg.size()));
}

// Straight into the RGB888 image.
void BM_Mjpeg_Decoder(benchmark::State& state)
{
    const QByteArray& jpeg = mjpegFrame();
    // Built once before the timed loop and used for all frames, so its construction is not in the
    // time per frame.
    MjpegDecoder decoder;
    for (auto _ : state) {
        QImage image = decoder.decode(jpeg.constData(), size_t(jpeg.size()));
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, size_t(jpeg.size()));
}

// Throughput of the pool: frames are submitted as soon as a worker is free
// (the capture thread drops the ones it cannot take); time per iteration is
// wall-clock time per frame, CPU that of the whole process. "late" counts
// pictures dropped because a newer one had been delivered first.
void BM_Mjpeg_Pool(benchmark::State& state)
{
    const QByteArray& jpeg = mjpegFrame();
    // Declared before the pool, and therefore destroyed after it, because the pool's delivery
    // callback refers to it.
    std::atomic<uint64_t> delivered {0};
    DecodePool pool(
        int(state.range(0)),
        [] {
            // Each call of this factory makes a decoder of its own. The shared pointer lets the
            // returned function be copied and keeps the decoder alive as long as any copy exists.
            auto decoder = std::make_shared<MjpegDecoder>();
            return DecodePool::Decode(
                [decoder](const QByteArray& f) { return decoder->decode(f.constData(), size_t(f.size())); });
        },
        [&](QImage image) {
            benchmark::DoNotOptimize(image.constBits());
            delivered.fetch_add(1);
        });
    // A refused frame is offered again every 100 microseconds until it is taken, so each iteration
    // stands for exactly one accepted frame.
    for (auto _ : state)
        while (!pool.submit(jpeg))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Lets the last frames finish before the statistics are read. This wait is after the timed
    // loop and does not count.
    while (pool.inFlight() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    const DecodePool::Stats stats = pool.stats();
    finish(state, size_t(jpeg.size()));
    state.counters["late"] = double(stats.late);
    state.counters["workers"] = pool.workerCount();
}

// ---- Motion-JPEG in bands ----

// 4:2:2 q85 frames with a restart marker after every MCU row, as hardware
// encoders send them, at 1080p and 2160p; and the 2160p picture without.
struct MarkedFrame {
    // `markers` steers two things: registerBands() adds the banded runs only where it is set, and
    // main expects the decoder to use four bands only there.
    std::string name;
    QByteArray jpeg;
    bool markers;
};

std::vector<MarkedFrame>& markedFrames()
{
    static std::vector<MarkedFrame> frames;
    return frames;
}

QByteArray encodeMarked(const std::vector<uint8_t>& rgb, int width, int height, bool markers)
{
    jpeg_writer::Settings s;
    // One restart interval per MCU row. At 4:2:2 an MCU is 8 rows high, so a 1080p frame has 135
    // of them. A decoder can start afresh after a marker, which is what makes separate bands
    // possible.
    s.restartRows = markers ? 1 : 0;
    return jpeg_writer::encode(rgb.data(), size_t(width) * 3, width, height, 3, JCS_RGB, s);
}

// The baseline for the banded runs of the same frame: one decoder, one thread, no division.
void runWhole(benchmark::State& state, const QByteArray& jpeg)
{
    MjpegDecoder decoder;
    for (auto _ : state) {
        QImage image = decoder.decode(jpeg.constData(), size_t(jpeg.size()));
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, size_t(jpeg.size()));
}

// Four bands one after the other on one thread: what banding costs.
void runBandsOneThread(benchmark::State& state, const QByteArray& jpeg)
{
    MjpegDecoder decoder;
    for (auto _ : state) {
        QImage image = decoder.decodeInBands(jpeg.constData(), size_t(jpeg.size()), 4);
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, size_t(jpeg.size()));
    // The number of bands the decoder really used for the last frame, which need not be the four
    // asked for.
    state.counters["bands"] = decoder.bandsUsed();
}

// Bundles a decoder's two ways of working, a whole frame or one band of it. Both functions hold
// only a reference, so the decoder must outlive them.
DecodePool::Decoders decodersOf(MjpegDecoder& decoder)
{
    return {[&decoder](const QByteArray& f) { return decoder.decode(f.constData(), size_t(f.size())); },
        [&decoder](const BandedFrame& f, int band) {
            // The target address and stride come from the frame, so all its bands are written into
            // one picture.
            return decoder.decodeBand(f.frame.constData(), f.layout, f.bands[size_t(band)], f.bits, f.stride);
        }};
}

// One frame at a time as the capture thread hands it on: scanned, in one
// band per thread, this thread taking one, until its picture is delivered.
// Time per iteration is the wall-clock time of one frame, CPU that of the
// whole process.
void runBandsPool(benchmark::State& state, const QByteArray& jpeg, int threads)
{
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t delivered = 0;
    std::vector<std::unique_ptr<MjpegDecoder>> decoders;
    // One decoder per thread: number 0 for this thread and the others for the pool's workers, so
    // that no two threads share one.
    for (int i = 0; i < threads; ++i)
        decoders.push_back(std::make_unique<MjpegDecoder>());
    // Starts at 1 because decoder 0 is taken. With 4 threads the three workers get 1, 2 and 3;
    // this counts on the pool asking once per worker. Atomic, so that the requests may come from
    // different threads.
    std::atomic<int> made {1};
    // Declared after the mutex, the counter and the decoders, so it is destroyed before them,
    // while its callbacks can still use them.
    DecodePool pool(threads - 1,
        std::function<DecodePool::Decoders()>([&] { return decodersOf(*decoders[size_t(made++)]); }),
        [&](QImage image) {
            benchmark::DoNotOptimize(image.constBits());
            std::lock_guard lock(mutex);
            ++delivered;
            changed.notify_all();
        });
    const DecodePool::Decoders own = decodersOf(*decoders[0]);
    uint64_t submitted = 0;
    for (auto _ : state) {
        // The scan for the bands is inside the timed loop, since it has to be done for each frame.
        JpegBands layout;
        // Leaves the loop on failure: for a frame that was never accepted no picture would come,
        // and the wait below would not end.
        if (!layout.scan(reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()))
            || !pool.submitBands(BandedFrame::make(jpeg, layout, threads), &own)) {
            state.SkipWithError("not decoded in bands");
            break;
        }
        ++submitted;
        std::unique_lock lock(mutex);
        // Comparing the counters covers a delivery that came before the wait began as well as a
        // spurious wake-up.
        changed.wait(lock, [&] { return delivered == submitted; });
    }
    finish(state, size_t(jpeg.size()));
    state.counters["whole"] = double(pool.stats().wholeAfterBands);
}

void registerBands()
{
    // Needs markedFrames() filled, and has to run before the benchmarks are started.
    for (const MarkedFrame& f : markedFrames()) {
        const auto add = [&](const std::string& what, auto run) {
            benchmark::RegisterBenchmark(("MjpegBands/" + f.name + "/" + what).c_str(), run)
                ->Unit(benchmark::kMicrosecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
        };
        // Captured by value in the functions below, which run long after this loop. The copies
        // share the bytes, so the frame is not duplicated.
        const QByteArray jpeg = f.jpeg;
        add("whole", [jpeg](benchmark::State& state) { runWhole(state, jpeg); });
        if (!f.markers)
            continue;
        add("bands:4/threads:1", [jpeg](benchmark::State& state) { runBandsOneThread(state, jpeg); });
        for (int threads : {2, 4})
            add("threads:" + std::to_string(threads),
                [jpeg, threads](benchmark::State& state) { runBandsPool(state, jpeg, threads); });
    }
}

// The packing step alone, on the decoded picture.
void BM_Pack_QtConvert(benchmark::State& state)
{
    // Decoded once, outside the timing. As this image stays in use, the conversion has to write to
    // a new one.
    const QImage decoded = QImage::fromData(mjpegFrame(), "JPEG");
    for (auto _ : state) {
        QImage image = decoded.convertToFormat(QImage::Format_RGB888);
        benchmark::DoNotOptimize(image.constBits());
    }
    // The bytes are those of the RGB32 picture, 1920 * 1080 * 4 = 8294400, so the rates cannot be
    // set beside those of the MJPEG benchmarks; the times can.
    finish(state, decoded.sizeInBytes());
}

void BM_Pack_Rgb32ToRgb888(benchmark::State& state)
{
    const QImage decoded = QImage::fromData(mjpegFrame(), "JPEG");
    for (auto _ : state) {
        QImage image = packToRgb888(decoded);
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, decoded.sizeInBytes());
}

// In place needs a private decoded picture each time: the copy is timed
// alone too, to be subtracted.
void BM_Pack_CopyOnly(benchmark::State& state)
{
    const QImage decoded = QImage::fromData(mjpegFrame(), "JPEG");
    for (auto _ : state) {
        QImage image = decoded.copy();
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, decoded.sizeInBytes());
}

void BM_Pack_CopyThenQtConvertInPlace(benchmark::State& state)
{
    const QImage decoded = QImage::fromData(mjpegFrame(), "JPEG");
    for (auto _ : state) {
        QImage image = decoded.copy().convertToFormat(QImage::Format_RGB888); // rvalue: Qt converts in place
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, decoded.sizeInBytes());
}

void BM_Pack_CopyThenRgb32ToRgb888InPlace(benchmark::State& state)
{
    const QImage decoded = QImage::fromData(mjpegFrame(), "JPEG");
    for (auto _ : state) {
        // The copy is a temporary that nobody else holds, so packInPlace() works on it directly
        // and makes no second one.
        QImage image = packInPlace(decoded.copy());
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state, decoded.sizeInBytes());
}

void registerKernels(const char* format, const std::vector<uint8_t>& (*frame)(), bool nv12)
{
    // Names kernels of different processor families on any machine; the ones that do not fit are
    // skipped in runKernel().
    for (Kernel kernel : {Kernel::Neon, Kernel::Avx512, Kernel::Avx2, Kernel::Ssse3, Kernel::Scalar}) {
        const std::string name = std::string(format) + "/kernel:" + korvane::conversion::kernelName(kernel);
        // Captures by value, because the function runs after this loop and its variables are gone.
        // The frame is passed as a function and fetched only when the benchmark runs.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
            runKernel(state, frame(), nv12, kernel);
        })->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

// These lines only register, before main begins. Nothing runs until RunSpecifiedBenchmarks(), so
// main can still prepare the frames they use.
BENCHMARK(BM_Yuyv_Fast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Yuyv_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Yuyv_Padded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Yuyv_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_Fast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_Padded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_Memcpy)->Unit(benchmark::kMicrosecond);
#ifdef KORVANE_HAVE_LIBYUV
BENCHMARK(BM_Yuyv_Libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_Libyuv)->Unit(benchmark::kMicrosecond);
#endif
// Qt converts large images on its thread pool: CPU is that of the whole
// process, time is wall-clock.
BENCHMARK(BM_Mjpeg_QtConvert)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Mjpeg_Rgb32ToRgb888)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Mjpeg_Rgb32ToRgb888InPlace)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Mjpeg_Decoder)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
// The arguments are the numbers of workers, read back as state.range(0).
BENCHMARK(BM_Mjpeg_Pool)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Pack_QtConvert)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Pack_Rgb32ToRgb888)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Pack_CopyOnly)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Pack_CopyThenQtConvertInPlace)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Pack_CopyThenRgb32ToRgb888InPlace)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // plug-in lookup for the JPEG reader

    mjpegFrame() = encodeJpeg422(naturalPicture());
    if (lumaSampling(mjpegFrame()) != 0x21) {
        std::fprintf(stderr, "test picture is not 4:2:2\n");
        return 1;
    }
    // Packing assumes 4 bytes per pixel in RGB32 order, so any other format, or a missing reader,
    // ends the program here.
    const QImage decoded = QImage::fromData(mjpegFrame(), "JPEG");
    if (decoded.isNull() || decoded.format() != QImage::Format_RGB32) {
        std::fprintf(stderr, "JPEG reader missing or not decoding to RGB32 (format %d)\n", int(decoded.format()));
        return 1;
    }
    // The toolkit's conversion is the yardstick. Both packing routes and MjpegDecoder must match
    // it pixel for pixel, so that the timings compare ways to the same picture.
    const QImage qtRgb = decoded.convertToFormat(QImage::Format_RGB888);
    if (packToRgb888(decoded) != qtRgb || packInPlace(decoded.copy()) != qtRgb) {
        std::fprintf(stderr, "rgb32ToRgb888 differs from QImage::convertToFormat\n");
        return 1;
    }
    if (MjpegDecoder().decode(mjpegFrame().constData(), size_t(mjpegFrame().size())) != qtRgb) {
        std::fprintf(stderr, "MjpegDecoder differs from the toolkit's reader\n");
        return 1;
    }
    std::printf("MJPEG test picture: %dx%d 4:2:2, %lld bytes; dispatched kernel: %s\n", decoded.width(),
        decoded.height(), static_cast<long long>(mjpegFrame().size()),
        korvane::conversion::kernelName(korvane::conversion::bestKernel()));

    // Make the frames and fault in the destination before any timing.
    yuyvFrame();
    nv12Frame();
    rgbImage().fill(0);

    registerKernels("YUYV", yuyvFrame, false);
    registerKernels("NV12", nv12Frame, true);

    {
        // The scope frees both raw pictures, about 6 and 25 MB, once they are encoded.
        const std::vector<uint8_t> hd = naturalPicture(1920, 1080);
        const std::vector<uint8_t> uhd = naturalPicture(3840, 2160);
        markedFrames() = {{"1080p", encodeMarked(hd, 1920, 1080, true), true},
            {"2160p", encodeMarked(uhd, 3840, 2160, true), true},
            {"2160p-no-markers", encodeMarked(uhd, 3840, 2160, false), false}};
    }
    for (const MarkedFrame& f : markedFrames()) {
        MjpegDecoder decoder;
        const QImage whole = decoder.decode(f.jpeg.constData(), size_t(f.jpeg.size()));
        const QImage banded = decoder.decodeInBands(f.jpeg.constData(), size_t(f.jpeg.size()), 4);
        // The bands must give the same picture as the whole decode, with four bands used exactly
        // when the frame has markers; otherwise the banded times would describe something else.
        if (whole.isNull() || banded != whole || (decoder.bandsUsed() == 4) != f.markers) {
            std::fprintf(stderr, "%s: bands differ from the whole decode or were not used\n", f.name.c_str());
            return 1;
        }
        std::printf("MJPEG %s: %lld bytes\n", f.name.c_str(), static_cast<long long>(f.jpeg.size()));
    }
    registerBands();

    // Takes the benchmark library's own options out of argv; whatever is left after that is
    // reported as an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
