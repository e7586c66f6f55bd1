#include "display/BilinearFilter.h"
#include "display/BilinearFilterRows.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>

namespace {

using Tap = BilinearFilter::Tap;

double samplePoint(int d, int from, int to)
{
    return std::clamp((d + 0.5) * double(from) / double(to) - 0.5, 0.0, double(from - 1));
}

void horizontal(const uint32_t* src, uint32_t* dst, const Tap* taps, const uint64_t* weights, int width, int from)
{
    if (from < 2)
        std::fill_n(dst, width, src[0]);
    else
        BilinearFilter::scaleRow(BilinearFilter::bestKernel(), src, dst, taps, weights, width);
}

void blendRows(const void* top, const void* bottom, void* out, int width, unsigned weight)
{
    libyuv::ARGBInterpolate(static_cast<const uint8_t*>(top), 0, static_cast<const uint8_t*>(bottom), 0,
        static_cast<uint8_t*>(out), 0, width, 1, int(weight));
}

// The source's rows as RGB32: read in place, or converted from RGB888 into
// the older of two row buffers, so that the row returned last stays valid.
class SourceRows
{
public:
    explicit SourceRows(const QImage& from)
        : from(from)
        , packed(from.format() == QImage::Format_RGB888)
    { }

    const uint32_t* operator()(int y)
    {
        if (!packed)
            return reinterpret_cast<const uint32_t*>(from.constScanLine(y));
        for (int k = 0; k < 2; ++k)
            if (held[k] == y) {
                last = k;
                return rows[k].data();
            }
        const int k = 1 - last;
        rows[k].resize(size_t(from.width()));
        libyuv::RAWToARGB(from.constScanLine(y), 0, reinterpret_cast<uint8_t*>(rows[k].data()), 0, from.width(), 1);
        held[k] = y;
        last = k;
        return rows[k].data();
    }

private:
    const QImage& from;
    const bool packed;
    std::vector<uint32_t> rows[2];
    int held[2] = {-1, -1};
    int last = 1;
};

} // namespace

namespace rows = korvane::bilinear::rows;

// One source row to target width, scalar. Two channels per multiply: red
// and blue in one word, green and alpha in another, each sum below 2^16.
void rows::horizontalScalar(const uint32_t* src, uint32_t* dst, const Tap* taps, int begin, int width)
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

bool BilinearFilter::kernelSupported(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Scalar:
        return true;
#ifdef KORVANE_FILTER_X86
    case Kernel::Ssse3:
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3");
#endif
#ifdef KORVANE_FILTER_NEON
    case Kernel::Neon:
        return true; // Advanced SIMD is part of every arm64 processor
#endif
    default:
        return false;
    }
}

BilinearFilter::Kernel BilinearFilter::bestKernel()
{
    static const Kernel best = [] {
        for (Kernel kernel : {Kernel::Neon, Kernel::Ssse3})
            if (kernelSupported(kernel))
                return kernel;
        return Kernel::Scalar;
    }();
    return best;
}

const char* BilinearFilter::kernelName(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Scalar:
        return "scalar";
    case Kernel::Ssse3:
        return "ssse3";
    case Kernel::Neon:
        return "neon";
    }
    return "?";
}

void BilinearFilter::scaleRow(
    Kernel kernel, const uint32_t* src, uint32_t* dst, const Tap* taps, const uint64_t* weights, int width)
{
    if (!kernelSupported(kernel))
        kernel = Kernel::Scalar;
    int done = 0;
    switch (kernel) {
#ifdef KORVANE_FILTER_X86
    case Kernel::Ssse3:
        done = rows::horizontalSsse3(src, dst, taps, weights, width);
        break;
#endif
#ifdef KORVANE_FILTER_NEON
    case Kernel::Neon:
        done = rows::horizontalNeon(src, dst, taps, weights, width);
        break;
#endif
    default:
        break;
    }
    rows::horizontalScalar(src, dst, taps, done, width);
}

// Rows: blended between two row pointers, weight in 1/256.
void BilinearFilter::makeRowTaps(int from, int to, std::vector<Tap>& taps)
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
void BilinearFilter::makeColumnTaps(int from, int to, std::vector<Tap>& taps, std::vector<uint64_t>& weights)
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

// Where the picture grows taller, each source row that the part reads is
// scaled horizontally once and target rows blend two of those; where it
// shrinks, two source rows are blended first and the blend is scaled
// horizontally, which touches fewer pixels.
void BilinearFilter::run(const Plan& plan, QRect part)
{
    part &= QRect(0, 0, plan.width, plan.height);
    if (part.isEmpty())
        return;
    const QImage& from = *plan.from;
    const int fromWidth = from.width();
    const int width = part.width();
    const Tap* columns = plan.columns + part.left();
    const uint64_t* weights = plan.weights + part.left();
    SourceRows source(from);
    auto target = [&](int y) {
        return reinterpret_cast<uint32_t*>(plan.bits + (plan.origin.y() + y) * plan.stride) + plan.origin.x()
            + part.left();
    };

    if (plan.height < from.height()) {
        std::vector<uint32_t> blend(static_cast<size_t>(fromWidth));
        for (int y = part.top(); y <= part.bottom(); ++y) {
            const Tap& tap = plan.rows[y];
            const uint32_t* row = source(tap.first);
            if (tap.weight != 0 && tap.first != tap.second) {
                blendRows(row, source(tap.second), blend.data(), fromWidth, tap.weight);
                row = blend.data();
            }
            horizontal(row, target(y), columns, weights, width, fromWidth);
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
        horizontal(source(y), line[k].data(), columns, weights, width, fromWidth);
        held[k] = y;
        return line[k].data();
    };
    for (int y = part.top(); y <= part.bottom(); ++y) {
        const Tap& tap = plan.rows[y];
        const uint32_t* top = scaledRow(tap.first);
        if (tap.weight == 0 || tap.first == tap.second) {
            std::copy_n(top, width, target(y));
            continue;
        }
        blendRows(top, scaledRow(tap.second), target(y), width, tap.weight);
    }
}
