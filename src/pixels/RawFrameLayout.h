#pragma once

#include <cstddef>
#include <cstdint>

// Where the rows of an uncompressed frame (YUYV or NV12) lie in a driver's
// buffer. A stated row distance is used only where it can be trusted;
// otherwise rows are taken as tight.
struct RawFrameLayout {
    int width = 0, height = 0; // as negotiated
    // As the driver stated them with the format; 0 where it stated none.
    uint32_t bytesPerLine = 0, imageSize = 0;

    size_t yuyvStride() const;
    size_t nv12Stride() const;
    // The bytes a frame must have for its last row to be whole; 0 for an
    // empty size.
    size_t yuyvBytes() const;
    size_t nv12Bytes() const;

    // Rows [first, first + count) of the frame into the RGB888 rows at
    // `dst` (the frame's first row), `dstStride` apart. The source holds at
    // least yuyvBytes() / nv12Bytes(). Bands of one frame may be converted
    // at the same time; NV12 bands begin on even rows.
    void yuyvRows(const void* data, int first, int count, uint8_t* dst, size_t dstStride) const;
    void nv12Rows(const void* data, int first, int count, uint8_t* dst, size_t dstStride) const;

private:
    size_t stride(size_t rowBytes, size_t (*frameSize)(int, int, size_t)) const;
};
