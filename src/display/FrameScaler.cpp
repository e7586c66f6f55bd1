#include "display/FrameScaler.h"

#include "common/BandWorkers.h"

#include <QPainter>
#include <QThread>

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace {

// A part of this many target pixels or more is split over threads.
constexpr qsizetype kParallelPixels = 1 << 19;
constexpr int kMaxBands = 4;

// `image` as an RGB32 image of `size`, reusing its buffer where possible.
bool prepare(QImage& image, QSize size)
{
    if (image.size() != size || image.format() != QImage::Format_RGB32 || !image.isDetached())
        image = QImage(size, QImage::Format_RGB32);
    return !image.isNull();
}

// RGB888 and RGB32 frames are read as they are; anything else becomes RGB32
// first. A frame with alpha is composed over black: the picture is opaque.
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

FrameScaler::Target targetOf(QImage& image)
{
    return {image.bits(), image.bytesPerLine(), image.size()};
}

uchar* pixel(const FrameScaler::Target& target, int x, int y)
{
    return target.bits + y * target.bytesPerLine + 4 * qsizetype(x);
}

// Row y of `from` (RGB888 or RGB32) halved: the means of the 2×2 blocks of
// its rows 2y and 2y + 1, `width` of them, into `out`. RGB888 rows are
// converted two at a time into `scratch`, not through an RGB32 copy of the
// whole frame.
void halveRow(const QImage& from, int y, int width, uchar* out, std::vector<uint32_t>& scratch)
{
    const uchar* rows = from.constScanLine(2 * y);
    qsizetype stride = from.bytesPerLine();
    if (from.format() == QImage::Format_RGB888) {
        scratch.resize(4 * size_t(width));
        auto* converted = reinterpret_cast<uint8_t*>(scratch.data());
        libyuv::RAWToARGB(rows, int(stride), converted, 8 * width, 2 * width, 2);
        rows = converted;
        stride = 8 * qsizetype(width);
    }
    libyuv::ARGBScale(rows, int(stride), 2 * width, 2, out, 4 * width, width, 1, libyuv::kFilterBox);
}

} // namespace

FrameScaler::FrameScaler() = default;
FrameScaler::~FrameScaler() = default;

// Each part of `parts` whole, or in bands of rows on the workers where it
// is large; returns when all are done.
void FrameScaler::inBands(const QRegion& parts, const std::function<void(QRect)>& work)
{
    for (const QRect& part : parts) {
        int bands = 1;
        if (qsizetype(part.width()) * part.height() >= kParallelPixels) {
            const int cores = std::clamp(QThread::idealThreadCount(), 1, kMaxBands);
            if (cores > 1 && !workers)
                workers = std::make_unique<BandWorkers>(cores - 1, "FrameScaler");
            if (workers)
                bands = std::min({cores, workers->size() + 1, part.height()});
        }
        if (bands == 1) {
            work(part);
            continue;
        }
        const int top = part.top(), height = part.height();
        workers->run(bands, [&](int band) {
            const int begin = height * band / bands, end = height * (band + 1) / bands;
            work(QRect(part.left(), top + begin, part.width(), end - begin));
        });
    }
}

void FrameScaler::bilinear(const QImage& from, const Target& target, QRect area, const QRegion& parts)
{
    BilinearFilter::makeColumnTaps(from.width(), area.width(), columns, columnWeights);
    BilinearFilter::makeRowTaps(from.height(), area.height(), rows);
    const BilinearFilter::Plan plan {&from, target.bits, target.bytesPerLine, area.topLeft(), columns.data(),
        columnWeights.data(), rows.data(), area.width(), area.height()};
    inBands(parts, [&](QRect part) { BilinearFilter::run(plan, part.translated(-area.topLeft())); });
}

void FrameScaler::scale(const QImage& source, QSize target, QImage& picture)
{
    if (source.isNull() || target.isEmpty()) {
        picture = QImage();
        return;
    }
    // At the frame's own size a frame that is not packed RGB is the picture
    // as it comes out of the conversion, without a further copy.
    if (source.size() == target && source.format() != QImage::Format_RGB888) {
        halved[0] = halved[1] = QImage();
        picture = asRgb32(source);
        return;
    }
    if (!prepare(picture, target) || !scaleInto(source, targetOf(picture), picture.rect(), picture.rect()))
        picture = QImage();
}

void FrameScaler::copyInto(const QImage& picture, const Target& target, QRect area, const QRegion& only)
{
    if (picture.size() != area.size() || picture.depth() != 32 || !target.bits)
        return;
    inBands(only & area & QRect(QPoint(), target.size), [&](QRect part) {
        const QPoint in = part.topLeft() - area.topLeft();
        for (int y = 0; y < part.height(); ++y)
            std::memcpy(pixel(target, part.left(), part.top() + y), picture.constScanLine(in.y() + y) + 4 * in.x(),
                4 * size_t(part.width()));
    });
}

bool FrameScaler::scaleInto(const QImage& source, const Target& target, QRect area, const QRegion& only)
{
    if (source.isNull() || area.isEmpty() || !target.bits)
        return false;
    const QRegion parts = only & area & QRect(QPoint(), target.size);
    const bool packed = source.format() == QImage::Format_RGB888;

    // The same size: an exact copy, converted straight into the target. The
    // scratch images of scaled sizes are not needed then (full screen at the
    // frame's own size), so their memory goes back.
    if (source.size() == area.size()) {
        halved[0] = halved[1] = QImage();
        const QImage rgb = packed ? source : asRgb32(source);
        if (rgb.isNull())
            return false;
        if (packed) {
            inBands(parts, [&](QRect part) {
                const QPoint in = part.topLeft() - area.topLeft();
                libyuv::RAWToARGB(rgb.constScanLine(in.y()) + 3 * in.x(), int(rgb.bytesPerLine()),
                    pixel(target, part.left(), part.top()), int(target.bytesPerLine), part.width(), part.height());
            });
        } else {
            copyInto(rgb, target, area, parts);
        }
        return true;
    }

    QImage current = packed ? source : asRgb32(source);
    if (current.isNull())
        return false;

    // Bilinear filtering reads only the 2×2 source pixels nearest to each
    // target pixel; shrinking by 2× or more that way would skip detail and
    // alias. Halve exactly first (an odd last row or column is left out,
    // under a quarter of a target pixel) until less than 2× is left. Each
    // halved row comes from two source rows alone, so any band of rows can
    // be made on its own. libyuv rounds the last few pixels of a row
    // differently from the rest, so a part narrower than the picture is cut
    // from whole halved rows.
    auto halveInto = [](const QImage& from, const Target& to, QRect whole, QRect part) {
        const bool wide = part.left() == whole.left() && part.width() == whole.width();
        std::vector<uint32_t> scratch, row(wide ? 0 : size_t(whole.width()));
        for (int y = part.top(); y <= part.bottom(); ++y) {
            uchar* out = wide ? pixel(to, whole.left(), y) : reinterpret_cast<uchar*>(row.data());
            halveRow(from, y - whole.top(), whole.width(), out, scratch);
            if (!wide)
                std::memcpy(
                    pixel(to, part.left(), y), row.data() + (part.left() - whole.left()), 4 * size_t(part.width()));
        }
    };
    QSize size = current.size();
    int next = 0;
    while (size.width() >= 2 * area.width() && size.height() >= 2 * area.height()) {
        const QSize half(size.width() / 2, size.height() / 2);
        if (half == area.size()) {
            // Halving onto the target size writes the target itself.
            inBands(parts, [&](QRect part) { halveInto(current, target, area, part); });
            return true;
        }
        QImage& out = halved[next];
        if (!prepare(out, half))
            return false;
        const Target into = targetOf(out);
        inBands(out.rect(), [&](QRect part) { halveInto(current, into, out.rect(), part); });
        current = out;
        size = half;
        next ^= 1;
    }
    bilinear(current, target, area, parts);
    return true;
}
