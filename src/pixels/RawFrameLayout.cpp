/*
 * Settles how far apart the source rows lie and passes row ranges on to PixelConversion. Sizes and
 * conversions take the stride from the same functions, so both assume the same row distance.
 */
#include "pixels/RawFrameLayout.h"

#include "pixels/PixelConversion.h"

// A stated distance below the row's own bytes (0: not stated), or one whose
// frame would not fit the image size stated with it, is a driver's mistake.
size_t RawFrameLayout::stride(size_t rowBytes, size_t (*frameSize)(int, int, size_t)) const
{
    const size_t stated = bytesPerLine;
    if (stated <= rowBytes)
        return rowBytes;
    // 640x480 YUYV has 1280-byte rows; a stated 1344 with an imageSize of 614400 (1280 * 480) does
    // not fit, so 1280 is used.
    if (imageSize != 0 && frameSize(width, height, stated) > imageSize)
        return rowBytes;
    return stated;
}

size_t RawFrameLayout::yuyvStride() const
{
    return stride(2 * size_t(width > 0 ? width : 0), PixelConversion::yuyvFrameSize);
}

size_t RawFrameLayout::nv12Stride() const
{
    return stride(size_t(width > 0 ? width : 0), PixelConversion::nv12FrameSize);
}

size_t RawFrameLayout::yuyvBytes() const
{
    return PixelConversion::yuyvFrameSize(width, height, yuyvStride());
}

size_t RawFrameLayout::nv12Bytes() const
{
    return PixelConversion::nv12FrameSize(width, height, nv12Stride());
}

void RawFrameLayout::yuyvRows(const void* data, int first, int count, uint8_t* dst, size_t dstStride) const
{
    // Subtracting avoids the int overflow that first + count could hit.
    if (first < 0 || count <= 0 || count > height - first)
        return;
    const size_t stride = yuyvStride();
    PixelConversion::yuyvToRgb888(static_cast<const uint8_t*>(data) + stride * size_t(first), stride, width, count,
        dst + dstStride * size_t(first), dstStride);
}

void RawFrameLayout::nv12Rows(const void* data, int first, int count, uint8_t* dst, size_t dstStride) const
{
    // The data pointer goes in unmoved, along with height, because the chroma rows lie behind the
    // whole luma plane.
    PixelConversion::nv12RowsToRgb888(
        static_cast<const uint8_t*>(data), nv12Stride(), width, height, first, count, dst, dstStride);
}
