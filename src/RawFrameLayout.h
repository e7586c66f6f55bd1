#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>

// Where the rows of an uncompressed frame (YUYV or NV12) lie in a driver's
// buffer: the negotiated size plus the row distance and frame size that the
// driver stated with the format, 0 where it stated none. A stated row
// distance is used only where it can be trusted; otherwise rows are taken as
// tight.
struct RawFrameLayout {
    int width = 0;
    int height = 0;
    uint32_t bytesPerLine = 0;
    uint32_t imageSize = 0;

    size_t yuyvStride() const;
    size_t nv12Stride() const;
    // The bytes a frame must have for its last row to be whole; 0 for an
    // empty size.
    size_t yuyvBytes() const;
    size_t nv12Bytes() const;

    // The frame as an RGB888 image of width × height; null when there is
    // no memory for it. The source holds at least yuyvBytes() / nv12Bytes().
    QImage yuyvToImage(const void* data) const;
    QImage nv12ToImage(const void* data) const;

private:
    size_t stride(size_t rowBytes, size_t (*frameSize)(int, int, size_t)) const;
};
