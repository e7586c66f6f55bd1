/*
 * Converts a raw frame into an RGB888 image taken from the pool. Both public calls end in
 * convert(), where the format only decides which row function runs. Small frames are done by the
 * caller alone; large ones are split into bands that write separate rows of the same image.
 */
#include "pixels/RawFrameConverter.h"

#include "common/BandWorkers.h"

#include <QThread>

#include <algorithm>

namespace {

constexpr int kMaxThreads = 4;

} // namespace

// The cap holds for a stated count too: 8 becomes 4.
RawFrameConverter::RawFrameConverter(int threads)
    : threads(std::clamp(threads > 0 ? threads : QThread::idealThreadCount(), 1, kMaxThreads))
{ }

RawFrameConverter::~RawFrameConverter() = default;

QImage RawFrameConverter::yuyv(const RawFrameLayout& layout, const void* data)
{
    return convert(layout, data, false);
}

QImage RawFrameConverter::nv12(const RawFrameLayout& layout, const void* data)
{
    return convert(layout, data, true);
}

QImage RawFrameConverter::convert(const RawFrameLayout& layout, const void* data, bool nv12)
{
    QImage image = pool.take(QSize(layout.width, layout.height));
    if (image.isNull())
        return image;
    uint8_t* dst = image.bits();
    const size_t dstStride = size_t(image.bytesPerLine());
    auto rows = [&](int first, int count) {
        if (nv12)
            layout.nv12Rows(data, first, count, dst, dstStride);
        else
            layout.yuyvRows(data, first, count, dst, dstStride);
    };
    const int height = layout.height;
    int bands = 1;
    if (threads > 1 && qsizetype(layout.width) * height >= kBandPixels) {
        if (!workers)
            workers = std::make_unique<BandWorkers>(threads - 1, "raw-convert");
        // height / 2 leaves every band at least two rows, so rounding to even rows empties none.
        bands = std::min({threads, workers->size() + 1, height / 2});
    }
    if (bands <= 1) {
        rows(0, height);
        return image;
    }
    // Bands meet on even rows, where NV12's pairs of rows sharing a chroma
    // row begin.
    workers->run(bands, [&](int band) {
        // 2162 rows in 4 bands begin at 0, 540, 1080 and 1620; the last runs to 2162.
        const int first = (height * band / bands) & ~1;
        const int end = band + 1 == bands ? height : (height * (band + 1) / bands) & ~1;
        rows(first, end - first);
    });
    return image;
}
