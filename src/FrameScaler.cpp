#include "FrameScaler.h"

#include <QPainter>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

using Tap = FrameScaler::Tap;

// Scaling to this many target pixels or more is split over threads.
constexpr qsizetype kParallelPixels = 1 << 20;
constexpr int kMaxBands = 4;

// `image` as an RGB32 image of `size`, reusing its buffer where possible.
bool prepare(QImage& image, QSize size)
{
    if (image.size() != size || image.format() != QImage::Format_RGB32 || !image.isDetached())
        image = QImage(size, QImage::Format_RGB32);
    return !image.isNull();
}

// RGB888 and RGB32 frames are read as they are; anything else becomes RGB32
// first. A frame with alpha is drawn over black, as the widget showed it
// before it painted pixmaps over its black background.
QImage asRgb32(const QImage& source)
{
    if (!source.hasAlphaChannel())
        return source.convertToFormat(QImage::Format_RGB32);
    QImage opaque(source.size(), QImage::Format_RGB32);
    if (opaque.isNull())
        return opaque;
    opaque.fill(Qt::black);
    QPainter painter(&opaque);
    painter.drawImage(0, 0, source);
    return opaque;
}

bool rawToArgb(const QImage& rgb888, QImage& out)
{
    return libyuv::RAWToARGB(rgb888.constBits(), int(rgb888.bytesPerLine()), out.bits(), int(out.bytesPerLine()),
               rgb888.width(), rgb888.height())
        == 0;
}

bool argbScale(const QImage& from, QSize fromSize, QImage& to, libyuv::FilterMode filter)
{
    return libyuv::ARGBScale(from.constBits(), int(from.bytesPerLine()), fromSize.width(), fromSize.height(), to.bits(),
               int(to.bytesPerLine()), to.width(), to.height(), filter)
        == 0;
}

// Pixel centres aligned: target position d samples the source at
// (d + 0.5) · from / to − 0.5, clamped to the outermost pixels.
double samplePoint(int d, int from, int to)
{
    return std::clamp((d + 0.5) * double(from) / double(to) - 0.5, 0.0, double(from - 1));
}

// Rows: blended between two row pointers, weight in 1/256.
void makeRowTaps(int from, int to, std::vector<Tap>& taps)
{
    taps.resize(size_t(to));
    for (int d = 0; d < to; ++d) {
        const double at = samplePoint(d, from, to);
        int first = std::min(int(at), from - 1);
        auto weight = unsigned(std::lround((at - first) * 256.0));
        if (weight >= 256) {
            first = std::min(first + 1, from - 1);
            weight = 0;
        }
        taps[size_t(d)] = {first, std::min(first + 1, from - 1), weight};
    }
}

// Columns: the two neighbours are read as one 8-byte load, so the second is
// always first + 1 inside the row (the last pixel is the second of the last
// pair, at full weight); weight in 1/128, which keeps flat colours exact.
void makeColumnTaps(int from, int to, std::vector<Tap>& taps, std::vector<uint64_t>& weights)
{
    taps.resize(size_t(to));
    weights.resize(size_t(to));
    for (int d = 0; d < to; ++d) {
        const double at = samplePoint(d, from, to);
        int first = std::min(int(at), from - 1);
        auto weight = unsigned(std::lround((at - first) * 128.0));
        if (weight >= 128) {
            first = std::min(first + 1, from - 1);
            weight = 0;
        }
        if (from >= 2 && first >= from - 1) {
            first = from - 2;
            weight = 128;
        }
        if (from < 2)
            first = weight = 0;
        taps[size_t(d)] = {first, std::min(first + 1, from - 1), weight};
        const uint64_t pair = uint64_t(128 - weight) | uint64_t(weight) << 8;
        weights[size_t(d)] = pair * 0x0001000100010001ull;
    }
}

// One source row to target width, scalar. Two channels per multiply: red
// and blue in one word, green and alpha in another, each sum below 2^16.
void horizontalScalar(const uint32_t* src, uint32_t* dst, const Tap* taps, int begin, int width)
{
    for (int i = begin; i < width; ++i) {
        const uint32_t a = src[taps[i].first];
        const uint32_t b = src[taps[i].second];
        const uint32_t f = taps[i].weight;
        const uint32_t g = 128 - f;
        const uint32_t rb = (((a & 0xff00ffu) * g + (b & 0xff00ffu) * f + 0x400040u) >> 7) & 0xff00ffu;
        const uint32_t ga = ((((a >> 8) & 0xff00ffu) * g + ((b >> 8) & 0xff00ffu) * f + 0x400040u) >> 7) & 0xff00ffu;
        dst[i] = rb | ga << 8;
    }
}

// The same, four target pixels at a time: each pixel's two neighbours come
// in one 8-byte load, their bytes are paired channel by channel and
// multiplied with the weights by pmaddubsw. That instruction takes one
// unsigned and one signed operand, so the pixels are made signed by
// subtracting 128, which the sum gets back as 128 · 128. Same results as the
// scalar code.
__attribute__((target("ssse3"))) void horizontalSsse3(
    const uint32_t* src, uint32_t* dst, const Tap* taps, const uint64_t* weights, int width)
{
    const __m128i bias = _mm_set1_epi8(char(0x80));
    const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m128i offset = _mm_set1_epi16(128 * 128 + 64);
    int i = 0;
    for (; i + 4 <= width; i += 4) {
        auto pair = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + taps[i + k].first)); };
        __m128i v01 = _mm_unpacklo_epi64(pair(0), pair(1));
        __m128i v23 = _mm_unpacklo_epi64(pair(2), pair(3));
        v01 = _mm_shuffle_epi8(_mm_xor_si128(v01, bias), pairs);
        v23 = _mm_shuffle_epi8(_mm_xor_si128(v23, bias), pairs);
        const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i));
        const __m128i w23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i + 2));
        const __m128i s01 = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w01, v01), offset), 7);
        const __m128i s23 = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w23, v23), offset), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(s01, s23));
    }
    horizontalScalar(src, dst, taps, i, width);
}

bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

void horizontal(const uint32_t* src, uint32_t* dst, const Tap* taps, const uint64_t* weights, int width, int from)
{
    if (from < 2)
        std::fill_n(dst, width, src[0]);
    else if (haveSsse3())
        horizontalSsse3(src, dst, taps, weights, width);
    else
        horizontalScalar(src, dst, taps, 0, width);
}

struct Plan {
    const QImage* from;
    QImage* to;
    const Tap* columns;
    const uint64_t* weights;
    const Tap* rows;
};

void blendRows(const void* top, const void* bottom, void* out, int width, unsigned weight)
{
    libyuv::ARGBInterpolate(static_cast<const uint8_t*>(top), 0, static_cast<const uint8_t*>(bottom), 0,
        static_cast<uint8_t*>(out), 0, width, 1, int(weight));
}

// Target rows [begin, end). Where the picture grows taller, each source row
// that they read is scaled horizontally once and target rows blend two of
// those; where it shrinks, two source rows are blended first and the blend
// is scaled horizontally, which touches fewer pixels.
void bilinearRows(const Plan& plan, int begin, int end)
{
    const QImage& from = *plan.from;
    QImage& to = *plan.to;
    const int width = to.width();
    const int fromWidth = from.width();
    auto source = [&](int y) { return reinterpret_cast<const uint32_t*>(from.constScanLine(y)); };
    auto target = [&](int y) { return reinterpret_cast<uint32_t*>(to.scanLine(y)); };

    if (to.height() < from.height()) {
        std::vector<uint32_t> blend(static_cast<size_t>(fromWidth));
        for (int y = begin; y < end; ++y) {
            const Tap& tap = plan.rows[y];
            const uint32_t* row = source(tap.first);
            if (tap.weight != 0 && tap.first != tap.second) {
                blendRows(row, source(tap.second), blend.data(), fromWidth, tap.weight);
                row = blend.data();
            }
            horizontal(row, target(y), plan.columns, plan.weights, width, fromWidth);
        }
        return;
    }

    std::vector<uint32_t> line[2] = {std::vector<uint32_t>(size_t(width)), std::vector<uint32_t>(size_t(width))};
    int held[2] = {-1, -1};
    auto scaledRow = [&](int y) -> const uint32_t* {
        for (int k = 0; k < 2; ++k)
            if (held[k] == y)
                return line[k].data();
        // Replace the row that the next target rows no longer need.
        const int k = held[0] < held[1] ? 0 : 1;
        horizontal(source(y), line[k].data(), plan.columns, plan.weights, width, fromWidth);
        held[k] = y;
        return line[k].data();
    };
    for (int y = begin; y < end; ++y) {
        const Tap& tap = plan.rows[y];
        const uint32_t* top = scaledRow(tap.first);
        if (tap.weight == 0 || tap.first == tap.second) {
            std::copy_n(top, width, target(y));
            continue;
        }
        blendRows(top, scaledRow(tap.second), target(y), width, tap.weight);
    }
}

} // namespace

// Bilinear for a target at most 2× smaller in each direction. Written here
// rather than taken from libyuv, whose bilinear filter aligns the corner
// pixels instead of the pixel centres when it enlarges, which shifts the
// picture by up to half a source pixel, and loses precision when it shrinks
// (white comes out as 253).
// Runs band 0 of a job on the caller and bands 1.. on threads of its own,
// and returns when all are done. Plain standard threads and locks, so that
// every hand-over is visible to the thread sanitizer.
class FrameScaler::Workers
{
public:
    explicit Workers(int count)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, i] { serve(i + 1); });
    }

    ~Workers()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            quit = true;
        }
        wake.notify_all();
        for (std::thread& t : threads)
            t.join();
    }

    int size() const { return int(threads.size()); }

    void run(int bands, const std::function<void(int)>& band)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            job = &band;
            jobBands = bands;
            pending = bands - 1;
            ++generation;
        }
        wake.notify_all();
        band(0);
        std::unique_lock<std::mutex> guard(lock);
        finished.wait(guard, [this] { return pending == 0; });
        job = nullptr;
    }

private:
    void serve(int index)
    {
        pthread_setname_np(pthread_self(), "FrameScaler");
        uint64_t seen = 0;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return quit || generation != seen; });
            if (quit)
                return;
            seen = generation;
            if (index >= jobBands)
                continue;
            const std::function<void(int)>* band = job;
            guard.unlock();
            (*band)(index);
            guard.lock();
            if (--pending == 0)
                finished.notify_one();
        }
    }

    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable wake, finished;
    const std::function<void(int)>* job = nullptr;
    int jobBands = 0;
    int pending = 0;
    uint64_t generation = 0;
    bool quit = false;
};

FrameScaler::FrameScaler() = default;
FrameScaler::~FrameScaler() = default;

void FrameScaler::bilinear(const QImage& from, QImage& to)
{
    makeColumnTaps(from.width(), to.width(), columns, columnWeights);
    makeRowTaps(from.height(), to.height(), rows);
    const Plan plan {&from, &to, columns.data(), columnWeights.data(), rows.data()};
    const int height = to.height();
    int bands = 1;
    if (qsizetype(to.width()) * height >= kParallelPixels)
        bands = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxBands);
    if (bands == 1) {
        bilinearRows(plan, 0, height);
        return;
    }
    if (!workers)
        workers = std::make_unique<Workers>(bands - 1);
    bands = std::min(bands, workers->size() + 1);
    workers->run(bands,
        [&plan, height, bands](int band) { bilinearRows(plan, height * band / bands, height * (band + 1) / bands); });
}

void FrameScaler::scale(const QImage& source, QSize target, QImage& picture)
{
    if (source.isNull() || target.isEmpty()) {
        picture = QImage();
        return;
    }
    const bool packed = source.format() == QImage::Format_RGB888;

    // The same size: an exact copy, converted straight into the picture.
    // The scratch images of scaled sizes are not needed then (full screen at
    // the frame's own size), so their memory goes back.
    if (source.size() == target) {
        staging = QImage();
        halved[0] = halved[1] = QImage();
        if (packed) {
            if (!prepare(picture, target) || !rawToArgb(source, picture))
                picture = QImage();
        } else {
            picture = asRgb32(source);
        }
        return;
    }

    QImage current;
    if (packed) {
        if (!prepare(staging, source.size()) || !rawToArgb(source, staging)) {
            picture = QImage();
            return;
        }
        current = staging;
    } else {
        current = asRgb32(source);
        if (current.isNull()) {
            picture = QImage();
            return;
        }
    }

    // Bilinear filtering reads only the 2×2 source pixels nearest to each
    // target pixel; shrinking by 2× or more that way would skip detail and
    // alias. Halve exactly first (an odd last row or column is left out,
    // under a quarter of a target pixel) until less than 2× is left.
    QSize size = current.size();
    int next = 0;
    while (size.width() >= 2 * target.width() && size.height() >= 2 * target.height()) {
        const QSize half(size.width() / 2, size.height() / 2);
        // Halving onto the target size writes the picture itself.
        QImage& out = half == target ? picture : halved[next];
        if (!prepare(out, half) || !argbScale(current, half * 2, out, libyuv::kFilterBox)) {
            picture = QImage();
            return;
        }
        if (half == target)
            return;
        current = out;
        size = half;
        next ^= 1;
    }
    if (!prepare(picture, target)) {
        picture = QImage();
        return;
    }
    bilinear(current, picture);
}
