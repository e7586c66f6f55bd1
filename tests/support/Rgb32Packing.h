#pragma once

// Packs 32-bit 0xffRRGGBB pixels (QImage::Format_RGB32 rows) into R, G, B
// bytes, as QImage::convertToFormat(Format_RGB888) does: what the benchmark
// sets against the toolkit's JPEG reader, and what the fuzzer and the
// conversion test hold to that reading. One row function per instruction set
// of PixelConversionKernels.h (AVX-512 runs the AVX2 one). Header-only, so
// that the benchmarks need no test library.

#include "pixels/PixelConversionKernels.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace korvane::test {
namespace rgb32 {

// All three bytes of a pixel are read before any is written, so that the
// packing also works in place.
inline void rowScalar(const uint8_t* src, int from, int width, uint8_t* dst)
{
    for (int x = from; x < width; ++x) {
        const uint8_t b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
        dst[3 * x] = r;
        dst[3 * x + 1] = g;
        dst[3 * x + 2] = b;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// pshufb masks that turn four 16-byte registers of B, G, R, X pixels into
// 48 bytes R, G, B: output piece k takes bytes from source registers k
// (masks[k][0]) and k + 1 (masks[k][1]).
struct PackMasks {
    int8_t bytes[3][2][16];
};

constexpr PackMasks makePackMasks()
{
    PackMasks m {};
    for (int piece = 0; piece < 3; ++piece)
        for (int i = 0; i < 16; ++i) {
            const int j = 16 * piece + i;
            const int source = 4 * (j / 3) + 2 - j % 3;
            for (int which = 0; which < 2; ++which)
                m.bytes[piece][which][i] = static_cast<int8_t>(source / 16 == piece + which ? source % 16 : -128);
        }
    return m;
}

inline constexpr PackMasks kPack = makePackMasks();

// Both return where they stopped; rowScalar finishes the row.
__attribute__((target("ssse3"))) inline int rowSsse3(const uint8_t* s, int width, uint8_t* d)
{
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 64, d += 48) {
        __m128i in[4];
        for (int i = 0; i < 4; ++i)
            in[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
        for (int piece = 0; piece < 3; ++piece) {
            const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.bytes[piece][0]));
            const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.bytes[piece][1]));
            const __m128i out = _mm_or_si128(_mm_shuffle_epi8(in[piece], m0), _mm_shuffle_epi8(in[piece + 1], m1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * piece), out);
        }
    }
    return x;
}

__attribute__((target("avx2"))) inline int rowAvx2(const uint8_t* s, int width, uint8_t* d)
{
    // Per lane: four pixels to 12 bytes R, G, B at the lane's bottom; then
    // the two 12-byte runs are joined into 24 contiguous bytes.
    const __m256i pick = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, //
        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int x = 0;
    // Each step stores 32 bytes of which 24 are its own, so it stops while
    // the 8 extra bytes still lie within the row; the next step or the
    // scalar tail overwrites them. In place, the store ends at 3x + 32,
    // never beyond 4x + 32 where the next load begins.
    for (; x + 11 <= width; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * static_cast<size_t>(x)));
        const __m256i out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(p, pick), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 3 * static_cast<size_t>(x)), out);
    }
    return x;
}
#endif

#if defined(__aarch64__)
// vld4 splits 16 pixels into B, G, R, X; vst3 writes R, G, B. In place the
// store ends at 3x + 48, never beyond 4x + 64 where the next load begins.
inline int rowNeon(const uint8_t* s, int width, uint8_t* d)
{
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 64, d += 48) {
        const uint8x16x4_t in = vld4q_u8(s);
        uint8x16x3_t out;
        out.val[0] = in.val[2];
        out.val[1] = in.val[1];
        out.val[2] = in.val[0];
        vst3q_u8(d, out);
    }
    return x;
}
#endif

} // namespace rgb32

// Rows srcStride and dstStride apart; nothing is done for an empty size or
// strides below 4 * width and 3 * width. Works in place (dst == src,
// dstStride == srcStride): every byte is read before the packed rows, which
// trail the source, reach it. An unsupported kernel falls back to Scalar.
inline void rgb32ToRgb888(conversion::Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height,
    uint8_t* dst, size_t dstStride)
{
    if (!src || !dst || width <= 0 || height <= 0 || dstStride < 3 * static_cast<size_t>(width)
        || srcStride < 4 * static_cast<size_t>(width))
        return;
    if (!conversion::kernelSupported(kernel))
        kernel = conversion::Kernel::Scalar;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = src + srcStride * y;
        uint8_t* d = dst + dstStride * y;
        int from = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (kernel == conversion::Kernel::Ssse3)
            from = rgb32::rowSsse3(s, width, d);
        else if (kernel == conversion::Kernel::Avx2 || kernel == conversion::Kernel::Avx512)
            from = rgb32::rowAvx2(s, width, d);
#endif
#if defined(__aarch64__)
        if (kernel == conversion::Kernel::Neon)
            from = rgb32::rowNeon(s, width, d);
#endif
        rgb32::rowScalar(s, from, width, d);
    }
}

// With the fastest kernel, as PixelConversion picks it.
inline void rgb32ToRgb888(const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    rgb32ToRgb888(conversion::bestKernel(), src, srcStride, width, height, dst, dstStride);
}

} // namespace korvane::test
