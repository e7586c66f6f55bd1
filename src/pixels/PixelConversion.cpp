#include "pixels/PixelConversion.h"
#include "pixels/PixelConversionKernels.h"
#include "pixels/PixelConversionRows.h"

#include <initializer_list>

// The frame loops and the one dispatch; the kernels are in
// PixelConversionScalar.cpp and one file per instruction set.
//
// Rows. Drivers may pad rows (to 32, 64 or 128 bytes, common for NV12), so
// source rows are srcStride apart and NV12's chroma plane begins at
// srcStride * height, V4L2's rule for single-planar NV12. Nothing but the
// row's own bytes is read: the padding, and the last row's in particular,
// need not be there.
//
// Odd widths. The last pixel of an odd-width row has its luma and a U, but
// the V that would complete its pair lies beyond the row (YUYV: the row's
// last group is cut after Y, U; NV12: the chroma row ends after U). Reading
// it would take a byte of the padding or the next row, or of nothing on the
// last row. The pixel borrows instead the V of the pair before it, the
// nearest V on the same row (YUYV: the byte right before the cut group;
// NV12: the byte right before the cut pair); a row one pixel wide has none
// and takes the neutral 128. Every kernel and the references follow this
// rule, and none reads outside the frame or writes outside 3 * width bytes
// of a row.

using korvane::conversion::Kernel;
namespace rows = korvane::conversion::rows;

namespace {

using YuyvRow = int (*)(const uint8_t*, int, uint8_t*);
using Nv12Rows = int (*)(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*, uint8_t*);

int noYuyvBlocks(const uint8_t*, int, uint8_t*)
{
    return 0;
}

int noNv12Blocks(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*, uint8_t*)
{
    return 0;
}

struct KernelTable {
    YuyvRow yuyv;
    Nv12Rows nv12;
};

KernelTable kernelTable(Kernel kernel)
{
    if (!korvane::conversion::kernelSupported(kernel))
        kernel = Kernel::Scalar;
    switch (kernel) {
#ifdef KORVANE_X86
    case Kernel::Avx512:
        return {rows::yuyvAvx512, rows::nv12Avx512};
    case Kernel::Avx2:
        return {rows::yuyvAvx2, rows::nv12Avx2};
    case Kernel::Ssse3:
        return {rows::yuyvSsse3, rows::nv12Ssse3};
#endif
#ifdef KORVANE_ARM64
    case Kernel::Neon:
        return {rows::yuyvNeon, rows::nv12Neon};
#endif
    default:
        return {noYuyvBlocks, noNv12Blocks};
    }
}

} // namespace

namespace korvane::conversion {

bool kernelSupported(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Scalar:
        return true;
#ifdef KORVANE_X86
    case Kernel::Ssse3:
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3");
    case Kernel::Avx2:
        // libgcc also checks that the kernel saves the YMM state.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case Kernel::Avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
#endif
#ifdef KORVANE_ARM64
    case Kernel::Neon:
        return true;
#endif
    default:
        return false;
    }
}

Kernel bestKernel()
{
    static const Kernel best = [] {
        for (Kernel kernel : {Kernel::Neon, Kernel::Avx512, Kernel::Avx2, Kernel::Ssse3})
            if (kernelSupported(kernel))
                return kernel;
        return Kernel::Scalar;
    }();
    return best;
}

const char* kernelName(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Scalar:
        return "scalar";
    case Kernel::Ssse3:
        return "ssse3";
    case Kernel::Avx2:
        return "avx2";
    case Kernel::Avx512:
        return "avx512";
    case Kernel::Neon:
        return "neon";
    }
    return "?";
}

void yuyvToRgb888(
    Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (!validYuyv(src, srcStride, width, height, dst, dstStride))
        return;
    const YuyvRow blocks = kernelTable(kernel).yuyv;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = src + srcStride * y;
        uint8_t* d = dst + dstStride * y;
        rows::yuyvScalar(s, blocks(s, width, d), width, d);
    }
}

// Rows [first, end) of a valid frame; first is even.
void nv12Rows(Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height, int first, int end,
    uint8_t* dst, size_t dstStride)
{
    const Nv12Rows blocks = kernelTable(kernel).nv12;
    const uint8_t* chroma = src + srcStride * height;
    // Rows 2k and 2k + 1 share chroma row k, so both are done in one pass.
    for (int y = first; y < end; y += 2) {
        const uint8_t* luma0 = src + srcStride * y;
        const uint8_t* luma1 = y + 1 < end ? luma0 + srcStride : nullptr;
        const uint8_t* uv = chroma + srcStride * (y / 2);
        uint8_t* d0 = dst + dstStride * y;
        uint8_t* d1 = luma1 ? d0 + dstStride : nullptr;
        rows::nv12Scalar(luma0, luma1, uv, blocks(luma0, luma1, uv, width, d0, d1), width, d0, d1);
    }
}

void nv12ToRgb888(
    Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (validNv12(src, srcStride, width, height, dst, dstStride))
        nv12Rows(kernel, src, srcStride, width, height, 0, height, dst, dstStride);
}

} // namespace korvane::conversion

size_t PixelConversion::yuyvFrameSize(int width, int height)
{
    return yuyvFrameSize(width, height, 2 * static_cast<size_t>(width > 0 ? width : 0));
}

size_t PixelConversion::nv12FrameSize(int width, int height)
{
    return nv12FrameSize(width, height, static_cast<size_t>(width > 0 ? width : 0));
}

size_t PixelConversion::yuyvFrameSize(int width, int height, size_t srcStride)
{
    const size_t row = 2 * static_cast<size_t>(width);
    if (width <= 0 || height <= 0 || srcStride < row)
        return 0;
    return srcStride * (static_cast<size_t>(height) - 1) + row;
}

size_t PixelConversion::nv12FrameSize(int width, int height, size_t srcStride)
{
    const size_t w = static_cast<size_t>(width);
    if (width <= 0 || height <= 0 || srcStride < w)
        return 0;
    const size_t h = static_cast<size_t>(height);
    const size_t chromaRows = (h + 1) / 2;
    return srcStride * (h + chromaRows - 1) + w;
}

void PixelConversion::yuyvToRgb888(
    const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    korvane::conversion::yuyvToRgb888(korvane::conversion::bestKernel(), src, srcStride, width, height, dst, dstStride);
}

void PixelConversion::nv12ToRgb888(
    const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    korvane::conversion::nv12ToRgb888(korvane::conversion::bestKernel(), src, srcStride, width, height, dst, dstStride);
}

void PixelConversion::nv12RowsToRgb888(const uint8_t* src, size_t srcStride, int width, int height, int firstRow,
    int rowCount, uint8_t* dst, size_t dstStride)
{
    using namespace korvane::conversion;
    if (!validNv12(src, srcStride, width, height, dst, dstStride) || firstRow < 0 || firstRow % 2 != 0
        || rowCount <= 0 || rowCount > height - firstRow)
        return;
    nv12Rows(bestKernel(), src, srcStride, width, height, firstRow, firstRow + rowCount, dst, dstStride);
}

void PixelConversion::yuyvToRgb888Reference(
    const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (!korvane::conversion::validYuyv(src, srcStride, width, height, dst, dstStride))
        return;
    for (int y = 0; y < height; ++y)
        rows::yuyvReference(src + srcStride * y, width, dst + dstStride * y);
}

void PixelConversion::nv12ToRgb888Reference(
    const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (!korvane::conversion::validNv12(src, srcStride, width, height, dst, dstStride))
        return;
    const uint8_t* chroma = src + srcStride * height;
    for (int y = 0; y < height; ++y)
        rows::nv12Reference(src + srcStride * y, chroma + srcStride * (y / 2), width, dst + dstStride * y);
}
