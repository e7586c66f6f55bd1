#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_X86 1
#endif
#if defined(__aarch64__)
#define KORVANE_ARM64 1
#endif

// What the files of the conversion share: the coefficients, the frame
// checks, and one row function per format and instruction set, from which
// the frame loops of PixelConversion.cpp pick.
namespace korvane::conversion {

// Full-range BT.601 (JFIF) with 10 fraction bits; with u = U - 128 and
// v = V - 128, each channel is floor((1024 * Y + terms) / 1024), clamped:
//   R: kRv * v, G: kGu * u + kGv * v, B: kBu * u.
inline constexpr int kFractionBits = 10;
inline constexpr int kRv = 1436; // 1.402
inline constexpr int kGu = -352; // -0.344136
inline constexpr int kGv = -731; // -0.714136
inline constexpr int kBu = 1815; // 1.772

inline bool validFrame(const uint8_t* src, int width, int height, const uint8_t* dst, size_t dstStride)
{
    return src && dst && width > 0 && height > 0 && dstStride >= 3 * static_cast<size_t>(width);
}

inline bool validYuyv(const uint8_t* src, size_t srcStride, int width, int height, const uint8_t* dst, size_t dstStride)
{
    return validFrame(src, width, height, dst, dstStride) && srcStride >= 2 * static_cast<size_t>(width);
}

inline bool validNv12(const uint8_t* src, size_t srcStride, int width, int height, const uint8_t* dst, size_t dstStride)
{
    return validFrame(src, width, height, dst, dstStride) && srcStride >= static_cast<size_t>(width);
}

namespace rows {

// Pixels from..width-1 of one YUYV row; from is even. The scalar kernel, and
// the tail of every row in the vector kernels.
void yuyvScalar(const uint8_t* row, int from, int width, uint8_t* dst);

// The same for the one or two NV12 rows (luma1 may be null) that share the
// chroma row uv.
void nv12Scalar(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int from, int width, uint8_t* dst0, uint8_t* dst1);

// The references: the formula applied to every pixel of a whole row.
void yuyvReference(const uint8_t* row, int width, uint8_t* dst);
void nv12Reference(const uint8_t* luma, const uint8_t* uv, int width, uint8_t* dst);

#ifdef KORVANE_X86
// The vector kernels convert a prefix of the row in whole blocks and return
// where they stopped; the scalar row function finishes the row. Each is
// compiled for its instruction set (a target attribute, not a flag of its
// file) and may run only where kernelSupported() says so.
int yuyvSsse3(const uint8_t* row, int width, uint8_t* dst);
int nv12Ssse3(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1);
int yuyvAvx2(const uint8_t* row, int width, uint8_t* dst);
int nv12Avx2(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1);
int yuyvAvx512(const uint8_t* row, int width, uint8_t* dst);
int nv12Avx512(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1);
#endif

#ifdef KORVANE_ARM64
// NEON (Advanced SIMD), part of every arm64 processor: no check needed.
int yuyvNeon(const uint8_t* row, int width, uint8_t* dst);
int nv12Neon(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1);
#endif

} // namespace rows
} // namespace korvane::conversion
