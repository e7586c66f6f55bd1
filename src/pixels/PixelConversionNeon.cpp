// NEON (Advanced SIMD) kernel of the arm64 build: 32 pixels, 16 chroma
// pairs, per step. The structure loads split a step into the luma of its
// even pixels, the luma of its odd pixels, U and V (YUYV: vld4; NV12: vld2
// of luma and of chroma), so that each pair's terms meet its two pixels lane
// by lane; zip puts the pixels back in order and vst3 interleaves R, G, B.
//
// Exactness. The terms are computed in 16-bit lanes from c = (U - 128) << 5
// (so c lies in -4096..4064):
//   vqdmulh(c, k) = floor(2 * c * k / 65536) = floor(k * u / 2^kFractionBits)
// for the red and blue factors (no saturation: c is never -32768); the green
// sum is formed exactly in 32 bits, kGu * c_u + kGv * c_v = 32 * S, and
// narrowed by an arithmetic shift of 15, floor(S / 2^kFractionBits). The
// terms lie in -227..225, so luma plus term fits a 16-bit lane and vqmovun
// clamps it to 0..255 as the formula does. The exhaustive test checks all
// 2^24 inputs.

#include "pixels/PixelConversionRows.h"

#ifdef KORVANE_ARM64
#include <arm_neon.h>

namespace korvane::conversion {
namespace {

constexpr int kPixels = 32;
constexpr int kChromaShift = 15 - kFractionBits;
static_assert(-(128 << kChromaShift) > INT16_MIN, "vqdmulh never saturates");

// One term of 16 pairs, in two halves of 8 lanes each.
struct Term {
    int16x8_t low, high;
};

// The three terms of 16 pairs. Written out rather than looped over arrays,
// which the compiler keeps in memory.
struct Terms {
    Term r, g, b;
};

// (x - 128) << kChromaShift for 8 lanes.
inline int16x8_t chroma(uint16x8_t shifted)
{
    return vreinterpretq_s16_u16(vsubq_u16(shifted, vdupq_n_u16(128 << kChromaShift)));
}

inline int16x8_t green(int16x8_t cu, int16x8_t cv)
{
    const int32x4_t low = vmlal_n_s16(vmull_n_s16(vget_low_s16(cu), kGu), vget_low_s16(cv), kGv);
    const int32x4_t high = vmlal_high_n_s16(vmull_high_n_s16(cu, kGu), cv, kGv);
    return vshrn_high_n_s32(vshrn_n_s32(low, 15), high, 15);
}

inline Terms terms(uint8x16_t u, uint8x16_t v)
{
    const int16x8_t cu0 = chroma(vshll_n_u8(vget_low_u8(u), kChromaShift));
    const int16x8_t cu1 = chroma(vshll_high_n_u8(u, kChromaShift));
    const int16x8_t cv0 = chroma(vshll_n_u8(vget_low_u8(v), kChromaShift));
    const int16x8_t cv1 = chroma(vshll_high_n_u8(v, kChromaShift));
    return {{vqdmulhq_n_s16(cv0, kRv), vqdmulhq_n_s16(cv1, kRv)}, {green(cu0, cv0), green(cu1, cv1)},
        {vqdmulhq_n_s16(cu0, kBu), vqdmulhq_n_s16(cu1, kBu)}};
}

// One channel of 16 pixels: luma plus the term of its pair, clamped. The
// sum is made in wrapping 16-bit lanes, which hold it exactly.
inline uint8x16_t channel(uint8x16_t luma, Term term)
{
    const uint16x8_t low = vaddw_u8(vreinterpretq_u16_s16(term.low), vget_low_u8(luma));
    const uint16x8_t high = vaddw_high_u8(vreinterpretq_u16_s16(term.high), luma);
    return vqmovun_high_s16(vqmovun_s16(vreinterpretq_s16_u16(low)), vreinterpretq_s16_u16(high));
}

// 32 pixels: even holds the luma of pixels 0, 2, .., 30, odd that of 1, 3, .., 31.
inline void store(uint8_t* d, uint8x16_t even, uint8x16_t odd, const Terms& t)
{
    const uint8x16_t re = channel(even, t.r), ro = channel(odd, t.r);
    const uint8x16_t ge = channel(even, t.g), go = channel(odd, t.g);
    const uint8x16_t be = channel(even, t.b), bo = channel(odd, t.b);
    vst3q_u8(d, uint8x16x3_t {{vzip1q_u8(re, ro), vzip1q_u8(ge, go), vzip1q_u8(be, bo)}});
    vst3q_u8(d + 48, uint8x16x3_t {{vzip2q_u8(re, ro), vzip2q_u8(ge, go), vzip2q_u8(be, bo)}});
}

} // namespace

int rows::yuyvNeon(const uint8_t* row, int width, uint8_t* dst)
{
    int x = 0;
    for (; x + kPixels <= width; x += kPixels) {
        const uint8x16x4_t s = vld4q_u8(row + 2 * x); // Y0, U, Y1, V of 16 pairs
        store(dst + 3 * x, s.val[0], s.val[2], terms(s.val[1], s.val[3]));
    }
    return x;
}

int rows::nv12Neon(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1)
{
    int x = 0;
    for (; x + kPixels <= width; x += kPixels) {
        const uint8x16x2_t c = vld2q_u8(uv + x);
        const Terms t = terms(c.val[0], c.val[1]);
        const uint8x16x2_t y0 = vld2q_u8(luma0 + x);
        store(dst0 + 3 * x, y0.val[0], y0.val[1], t);
        if (luma1) {
            const uint8x16x2_t y1 = vld2q_u8(luma1 + x);
            store(dst1 + 3 * x, y1.val[0], y1.val[1], t);
        }
    }
    return x;
}

} // namespace korvane::conversion
#endif // KORVANE_ARM64
