#include "FrameScaler.h"

#include <QPainter>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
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
void makeTaps(int from, int to, std::vector<Tap>& taps)
{
    taps.resize(size_t(to));
    const double step = double(from) / double(to);
    for (int d = 0; d < to; ++d) {
        const double at = std::clamp((d + 0.5) * step - 0.5, 0.0, double(from - 1));
        const int first = std::min(int(at), from - 1);
        const auto weight = unsigned(std::lround((at - first) * 256.0));
        taps[size_t(d)] = weight >= 256 ? Tap {std::min(first + 1, from - 1), std::min(first + 1, from - 1), 0}
                                        : Tap {first, std::min(first + 1, from - 1), weight};
    }
}

// One source row to target width. Two channels per multiply: red and blue
// in one word, green and alpha in another, each sum below 2^16.
void horizontal(const uint32_t* src, uint32_t* dst, const Tap* taps, int width)
{
    for (int i = 0; i < width; ++i) {
        const uint32_t a = src[taps[i].first];
        const uint32_t b = src[taps[i].second];
        const uint32_t f = taps[i].weight;
        const uint32_t g = 256 - f;
        const uint32_t rb = (((a & 0xff00ffu) * g + (b & 0xff00ffu) * f + 0x800080u) >> 8) & 0xff00ffu;
        const uint32_t ga = (((a >> 8) & 0xff00ffu) * g + ((b >> 8) & 0xff00ffu) * f + 0x800080u) & 0xff00ff00u;
        dst[i] = rb | ga;
    }
}

// Target rows [begin, end): each source row that they read is scaled
// horizontally once, then each target row blends the two it lies between.
void bilinearRows(const QImage& from, QImage& to, const Tap* columns, const Tap* rows, int begin, int end)
{
    const int width = to.width();
    std::vector<uint32_t> line[2] = {std::vector<uint32_t>(size_t(width)), std::vector<uint32_t>(size_t(width))};
    int held[2] = {-1, -1};
    auto scaledRow = [&](int y) -> const uint32_t* {
        for (int k = 0; k < 2; ++k)
            if (held[k] == y)
                return line[k].data();
        // Replace the row that the next target rows no longer need.
        const int k = held[0] < held[1] ? 0 : 1;
        horizontal(reinterpret_cast<const uint32_t*>(from.constScanLine(y)), line[k].data(), columns, width);
        held[k] = y;
        return line[k].data();
    };
    for (int y = begin; y < end; ++y) {
        const Tap& tap = rows[y];
        const uint32_t* top = scaledRow(tap.first);
        auto* out = reinterpret_cast<uint8_t*>(to.scanLine(y));
        if (tap.weight == 0 || tap.first == tap.second) {
            std::copy_n(top, width, reinterpret_cast<uint32_t*>(out));
            continue;
        }
        const uint32_t* bottom = scaledRow(tap.second);
        libyuv::ARGBInterpolate(reinterpret_cast<const uint8_t*>(top), 0, reinterpret_cast<const uint8_t*>(bottom), 0,
            out, 0, width, 1, int(tap.weight));
    }
}

} // namespace

// Bilinear for a target at most 2× smaller in each direction. Written here
// rather than taken from libyuv, whose bilinear filter aligns the corner
// pixels instead of the pixel centres when it enlarges, which shifts the
// picture by up to half a source pixel, and loses precision when it shrinks
// (white comes out as 253).
void FrameScaler::bilinear(const QImage& from, QImage& to)
{
    makeTaps(from.width(), to.width(), columns);
    makeTaps(from.height(), to.height(), rows);
    const int height = to.height();
    int bands = 1;
    if (qsizetype(to.width()) * height >= kParallelPixels)
        bands = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxBands);
    std::vector<std::thread> helpers;
    for (int band = 1; band < bands; ++band)
        helpers.emplace_back(bilinearRows, std::cref(from), std::ref(to), columns.data(), rows.data(),
            height * band / bands, height * (band + 1) / bands);
    bilinearRows(from, to, columns.data(), rows.data(), 0, height / bands);
    for (std::thread& helper : helpers)
        helper.join();
}

void FrameScaler::scale(const QImage& source, QSize target, QImage& picture)
{
    if (source.isNull() || target.isEmpty()) {
        picture = QImage();
        return;
    }
    const bool packed = source.format() == QImage::Format_RGB888;

    // The same size: an exact copy, converted straight into the picture.
    if (source.size() == target) {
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
