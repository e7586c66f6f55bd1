#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-point BT.601 (full range, JFIF) conversion of YUYV and NV12 frames
// to packed 24-bit R,G,B rows. A plain class with no QObject so that the
// capture thread, the tests, the fuzzers and the benchmarks share one code
// path. The fast paths are bit-exact with convertPixel() for every input.
class PixelConversion
{
public:
    struct Rgb {
        uint8_t r, g, b;
    };

    // The reference formula for one pixel.
    static Rgb convertPixel(int y, int u, int v);

    // Bytes a frame needs whose rows are srcStride apart: everything up to
    // the end of the last row's own bytes (its padding is not needed). NV12's
    // chroma plane begins at srcStride * height. 0 for an empty size or a
    // stride below the row's own bytes (2 * width for YUYV, width for NV12).
    static size_t yuyvFrameSize(int width, int height, size_t srcStride);
    static size_t nv12FrameSize(int width, int height, size_t srcStride);
    // The same for tightly packed rows.
    static size_t yuyvFrameSize(int width, int height);
    static size_t nv12FrameSize(int width, int height);

    // Converts a whole frame. Source rows are srcStride bytes apart (NV12:
    // luma and chroma rows alike); dst points at the first row, whose
    // successors are dstStride apart (at least 3 * width). The source must
    // hold at least yuyvFrameSize / nv12FrameSize bytes for that stride. For
    // an odd width the last pixel of a row has no V of its own within the
    // row; it takes the V of the pair before it (128 when the row is one
    // pixel wide), so nothing beyond the row is read. Nothing is done for an
    // empty size or a stride too small for its row.
    static void yuyvToRgb888(
        const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride);
    static void nv12ToRgb888(
        const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride);
    // Rows [firstRow, firstRow + rowCount) of such a frame only, written
    // where nv12ToRgb888 writes them (dst is the frame's first row). Bands
    // of one frame, which may be converted at the same time, begin on even
    // rows. Nothing is done for rows beyond the frame.
    static void nv12RowsToRgb888(const uint8_t* src, size_t srcStride, int width, int height, int firstRow,
        int rowCount, uint8_t* dst, size_t dstStride);

    // Straightforward scalar loops of the formulas, kept as the reference for
    // the tests and the benchmarks.
    static void yuyvToRgb888Reference(
        const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride);
    static void nv12ToRgb888Reference(
        const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride);
};
