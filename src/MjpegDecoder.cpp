#include "MjpegDecoder.h"

#include <turbojpeg.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace {

// Progressive frames with more scans than this are refused: a few hundred
// bytes could otherwise keep a decoder busy for seconds.
constexpr int kFlags = TJFLAG_LIMITSCANS;

// Bytes of an RGB888 QImage of this size (rows padded to 4 bytes), or 0 when
// it is above the limit.
size_t rgb888Bytes(int width, int height)
{
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    if (size_t(height) > MjpegDecoder::kMaxImageBytes / stride)
        return 0;
    return stride * size_t(height);
}

// A failed call that only warned (the picture is complete) is no failure.
bool succeeded(tjhandle handle, int result)
{
    return result == 0 || tjGetErrorCode(handle) == TJERR_WARNING;
}

} // namespace

MjpegDecoder::MjpegDecoder()
    : handle(tjInitDecompress())
{ }

MjpegDecoder::~MjpegDecoder()
{
    if (handle)
        tjDestroy(handle);
}

MjpegDecoder::MjpegDecoder(MjpegDecoder&& other) noexcept
    : handle(std::exchange(other.handle, nullptr))
    , lastWarning(std::move(other.lastWarning))
{ }

MjpegDecoder& MjpegDecoder::operator=(MjpegDecoder&& other) noexcept
{
    if (this != &other) {
        if (handle)
            tjDestroy(handle);
        handle = std::exchange(other.handle, nullptr);
        lastWarning = std::move(other.lastWarning);
    }
    return *this;
}

QImage MjpegDecoder::decode(const void* data, size_t size)
{
    lastWarning.clear();
    if (!handle || !data || size == 0 || size > ULONG_MAX)
        return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto length = static_cast<unsigned long>(size);

    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!succeeded(handle, tjDecompressHeader3(handle, bytes, length, &width, &height, &subsampling, &colourspace)))
        return {};
    if (width <= 0 || height <= 0 || rgb888Bytes(width, height) == 0)
        return {};
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK)
        return decodeCmyk(bytes, length, width, height);

    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const int result = tjDecompress2(
        handle, bytes, length, image.bits(), width, int(image.bytesPerLine()), height, TJPF_RGB, kFlags);
    if (!succeeded(handle, result))
        return {};
    if (result != 0)
        lastWarning = QString::fromLocal8Bit(tjGetErrorStr2(handle));
    return image;
}

// Four-component frames come out of the library as CMYK only. They are
// turned into RGB as the toolkit's reader does, taking the values as
// inverted (Adobe) CMYK: each colour is scaled by K. No grabber sends them;
// they are handled so that no frame the toolkit could show is lost.
QImage MjpegDecoder::decodeCmyk(const unsigned char* data, unsigned long size, int width, int height)
{
    const size_t cmykStride = size_t(width) * 4;
    if (size_t(height) > MjpegDecoder::kMaxImageBytes / cmykStride)
        return {};
    std::unique_ptr<unsigned char[]> cmyk(new (std::nothrow) unsigned char[cmykStride * size_t(height)]);
    QImage image(width, height, QImage::Format_RGB888);
    if (!cmyk || image.isNull())
        return {};
    const int result = tjDecompress2(handle, data, size, cmyk.get(), width, int(cmykStride), height, TJPF_CMYK, kFlags);
    if (!succeeded(handle, result))
        return {};
    if (result != 0)
        lastWarning = QString::fromLocal8Bit(tjGetErrorStr2(handle));
    for (int y = 0; y < height; ++y) {
        const unsigned char* in = cmyk.get() + cmykStride * size_t(y);
        uchar* out = image.scanLine(y);
        for (int x = 0; x < width; ++x, in += 4, out += 3) {
            const int k = in[3];
            out[0] = uchar(k * in[0] / 255);
            out[1] = uchar(k * in[1] / 255);
            out[2] = uchar(k * in[2] / 255);
        }
    }
    return image;
}
