// NEON (Advanced SIMD) step of the bilinear filter: eight target pixels at
// a time. Every arm64 processor has it, so it needs no check.

#include "display/BilinearFilterRows.h"

#ifdef KORVANE_FILTER_NEON
#include <arm_neon.h>

namespace {

// Pixels k and k + 1 (the two neighbours of a target pixel, 8 bytes) of
// four target pixels, split into the four first and the four second
// neighbours.
inline void neighbours(const uint32_t* src, const BilinearFilter::Tap* taps, uint8x16_t& first, uint8x16_t& second)
{
    auto pair = [&](int k) { return vld1_u8(reinterpret_cast<const uint8_t*>(src + taps[k].first)); };
    const uint32x4_t p01 = vreinterpretq_u32_u8(vcombine_u8(pair(0), pair(1)));
    const uint32x4_t p23 = vreinterpretq_u32_u8(vcombine_u8(pair(2), pair(3)));
    first = vreinterpretq_u8_u32(vuzp1q_u32(p01, p23));
    second = vreinterpretq_u8_u32(vuzp2q_u32(p01, p23));
}

// Four target pixels: per channel (a · (128 − w) + b · w + 64) >> 7, as the
// scalar code has it; the products and their sum fit 16 bits.
inline uint8x16_t blend(uint8x16_t a, uint8x16_t b, const uint64_t* weights)
{
    // The weights' bytes alternate 128 − w and w, four pairs per pixel.
    const uint8x16x2_t w = vld2q_u8(reinterpret_cast<const uint8_t*>(weights));
    uint16x8_t low = vmull_u8(vget_low_u8(a), vget_low_u8(w.val[0]));
    low = vmlal_u8(low, vget_low_u8(b), vget_low_u8(w.val[1]));
    uint16x8_t high = vmull_high_u8(a, w.val[0]);
    high = vmlal_high_u8(high, b, w.val[1]);
    return vrshrn_high_n_u16(vrshrn_n_u16(low, 7), high, 7);
}

} // namespace

int korvane::bilinear::rows::horizontalNeon(
    const uint32_t* src, uint32_t* dst, const BilinearFilter::Tap* taps, const uint64_t* weights, int width)
{
    int i = 0;
    for (; i + 8 <= width; i += 8) {
        uint8x16_t a0, b0, a1, b1;
        neighbours(src, taps + i, a0, b0);
        neighbours(src, taps + i + 4, a1, b1);
        vst1q_u8(reinterpret_cast<uint8_t*>(dst + i), blend(a0, b0, weights + i));
        vst1q_u8(reinterpret_cast<uint8_t*>(dst + i + 4), blend(a1, b1, weights + i + 4));
    }
    return i;
}
#endif // KORVANE_FILTER_NEON
