#pragma once

// The vector kernels, written once for every register width. Only a
// kernel's own file includes this header, after defining
//   KORVANE_TARGET          the target attribute of its instruction set,
//   KORVANE_VEC(op)         the intrinsic op of its width (_mm_##op, ...),
//   KORVANE_SI(op)          the same for whole-register ops (_mm_##op##_si128),
//   KORVANE_KERNEL(format)  the names of its row functions (format##Ssse3),
//   KORVANE_NARROWER(format) optionally, a narrower kernel's row functions
//                           that take the rest of a row too short for a step,
//   KORVANE_OWN_YUYV_LOAD   optionally, where it loads YUYV steps itself,
// and it defines after the include what is declared below as its own. All
// but the row functions have internal linkage, so that each kernel's file
// gets a copy of its own, compiled for its instruction set.
//
// Exactness. The terms are computed in 16-bit lanes: with c = (U - 128) << s,
// s = 16 - kFractionBits (so c lies in -8192..8128),
//   mulhi(c, k) = floor(2^s * k * u / 65536) = floor(k * u / 2^kFractionBits)
// for the red and blue factors; the green sum is formed exactly in 32 bits by
// madd(c_u, kGu, c_v, kGv) = 2^s * S, whose upper 16 bits are
// floor(S / 2^kFractionBits). The terms lie in -227..225, so luma plus term
// fits a 16-bit lane and packus clamps it to 0..255 as the formula does. The
// exhaustive test checks all 2^24 inputs per kernel.

#include "pixels/PixelConversionRows.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace korvane::conversion {
namespace {

using Vec = decltype(KORVANE_SI(setzero)());
// A step converts the pixels of two registers of 16-bit lanes.
constexpr int kPixels = sizeof(Vec);

// How the channel bytes of a step stand after packus, which works within
// 128-bit lanes; only the AVX-512 kernel's store tells the formats apart.
enum class StepOrder { Yuyv, Nv12 };

// The kernel's own: the step's 3 * kPixels bytes R, G, B from the channels
// as packus left them.
KORVANE_TARGET inline void storeRgb(uint8_t* d, Vec r, Vec g, Vec b, StepOrder order);

constexpr int kChromaShift = 16 - kFractionBits;
static_assert(127 << kChromaShift <= INT16_MAX && -(128 << kChromaShift) >= INT16_MIN, "c fits a 16-bit lane");

// Two 16-bit factors in one 32-bit lane: low for the even word, high for the odd.
constexpr int wordPair(int low, int high)
{
    return static_cast<int>((static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xffff));
}

// Chroma lanes alternate u (even words) and v (odd words).
constexpr int kBlueRed = wordPair(kBu, kRv);
constexpr int kGreen = wordPair(kGu, kGv);

// pshufb masks that copy the even or the odd word of each 32-bit lane into
// both of its words: a pair's term into the lanes of its two pixels.
constexpr int8_t kEvenWords[16] = {0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13};
constexpr int8_t kOddWords[16] = {2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15};

// A register with the 16 bytes in every 128-bit lane (pshufb masks work
// within lanes). Constant bytes give a constant register.
KORVANE_TARGET inline Vec laneBytes(const int8_t* bytes)
{
    Vec v;
    for (size_t lane = 0; lane < sizeof v; lane += 16)
        std::memcpy(reinterpret_cast<char*>(&v) + lane, bytes, 16);
    return v;
}

struct Terms {
    Vec r, g, b;
};

KORVANE_TARGET inline Vec load(const uint8_t* p)
{
    return KORVANE_SI(loadu)(reinterpret_cast<const Vec*>(p));
}

// The YUYV bytes of a step in two registers, ordered as storeRgb expects
// them after packus: in memory order, or as the kernel's own loadYuyv has
// them where it defines KORVANE_OWN_YUYV_LOAD.
#ifdef KORVANE_OWN_YUYV_LOAD
KORVANE_TARGET inline void loadYuyv(const uint8_t* s, Vec& s0, Vec& s1);
#else
KORVANE_TARGET inline void loadYuyv(const uint8_t* s, Vec& s0, Vec& s1)
{
    s0 = load(s);
    s1 = load(s + sizeof(Vec));
}
#endif

// raw: chroma pairs U, V in 16-bit lanes.
KORVANE_TARGET inline Terms terms(Vec raw)
{
    const Vec c = KORVANE_VEC(sub_epi16)(
        KORVANE_VEC(slli_epi16)(raw, kChromaShift), KORVANE_VEC(set1_epi16)(static_cast<short>(128 << kChromaShift)));
    const Vec br = KORVANE_VEC(mulhi_epi16)(c, KORVANE_VEC(set1_epi32)(kBlueRed));
    const Vec g = KORVANE_VEC(madd_epi16)(c, KORVANE_VEC(set1_epi32)(kGreen));
    const Vec odd = laneBytes(kOddWords);
    return {KORVANE_VEC(shuffle_epi8)(br, odd), KORVANE_VEC(shuffle_epi8)(g, odd),
        KORVANE_VEC(shuffle_epi8)(br, laneBytes(kEvenWords))};
}

// luma0, luma1: the 16-bit luma of the step's two halves; t0, t1: their terms.
KORVANE_TARGET inline void convert(Vec luma0, Vec luma1, const Terms& t0, const Terms& t1, StepOrder order, uint8_t* d)
{
    const Vec r = KORVANE_VEC(packus_epi16)(KORVANE_VEC(add_epi16)(luma0, t0.r), KORVANE_VEC(add_epi16)(luma1, t1.r));
    const Vec g = KORVANE_VEC(packus_epi16)(KORVANE_VEC(add_epi16)(luma0, t0.g), KORVANE_VEC(add_epi16)(luma1, t1.g));
    const Vec b = KORVANE_VEC(packus_epi16)(KORVANE_VEC(add_epi16)(luma0, t0.b), KORVANE_VEC(add_epi16)(luma1, t1.b));
    storeRgb(d, r, g, b, order);
}

KORVANE_TARGET inline int yuyvBlocks(const uint8_t* s, int width, uint8_t* d)
{
    const Vec lumaMask = KORVANE_VEC(set1_epi16)(0x00ff);
    int x = 0;
    for (; x + kPixels <= width; x += kPixels, s += 2 * kPixels, d += 3 * kPixels) {
        Vec s0, s1;
        loadYuyv(s, s0, s1);
        convert(KORVANE_SI(and)(s0, lumaMask), KORVANE_SI(and)(s1, lumaMask), terms(KORVANE_VEC(srli_epi16)(s0, 8)),
            terms(KORVANE_VEC(srli_epi16)(s1, 8)), StepOrder::Yuyv, d);
    }
    return x;
}

// Rows 2k and 2k + 1 (luma1 may be null) with their chroma row k. unpacklo
// and unpackhi work within 128-bit lanes, on chroma and luma alike, so that
// each pixel meets the terms of its own pair.
KORVANE_TARGET inline int nv12Blocks(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1)
{
    const Vec zero = KORVANE_SI(setzero)();
    int x = 0;
    for (; x + kPixels <= width; x += kPixels) {
        const Vec c = load(uv + x);
        const Terms t0 = terms(KORVANE_VEC(unpacklo_epi8)(c, zero));
        const Terms t1 = terms(KORVANE_VEC(unpackhi_epi8)(c, zero));
        const Vec y0 = load(luma0 + x);
        convert(KORVANE_VEC(unpacklo_epi8)(y0, zero), KORVANE_VEC(unpackhi_epi8)(y0, zero), t0, t1, StepOrder::Nv12,
            dst0 + 3 * x);
        if (luma1) {
            const Vec y1 = load(luma1 + x);
            convert(KORVANE_VEC(unpacklo_epi8)(y1, zero), KORVANE_VEC(unpackhi_epi8)(y1, zero), t0, t1, StepOrder::Nv12,
                dst1 + 3 * x);
        }
    }
    return x;
}

} // namespace

KORVANE_TARGET int rows::KORVANE_KERNEL(yuyv)(const uint8_t* row, int width, uint8_t* dst)
{
    const int x = yuyvBlocks(row, width, dst);
#ifdef KORVANE_NARROWER
    return x + rows::KORVANE_NARROWER(yuyv)(row + 2 * x, width - x, dst + 3 * x);
#else
    return x;
#endif
}

KORVANE_TARGET int rows::KORVANE_KERNEL(nv12)(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1)
{
    const int x = nv12Blocks(luma0, luma1, uv, width, dst0, dst1);
#ifdef KORVANE_NARROWER
    return x
        + rows::KORVANE_NARROWER(nv12)(
            luma0 + x, luma1 ? luma1 + x : nullptr, uv + x, width - x, dst0 + 3 * x, luma1 ? dst1 + 3 * x : nullptr);
#else
    return x;
#endif
}

} // namespace korvane::conversion
