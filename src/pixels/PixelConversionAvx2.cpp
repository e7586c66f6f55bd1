// AVX2 kernel: 32 pixels per step, as two independent 16-pixel halves in the
// two 128-bit lanes (pshufb and packus work within lanes).

#include "pixels/PixelConversionRows.h"

#ifdef KORVANE_X86
#define KORVANE_TARGET __attribute__((target("avx2")))
#define KORVANE_VEC(op) _mm256_##op
#define KORVANE_SI(op) _mm256_##op##_si256
#define KORVANE_KERNEL(format) format##Avx2
#define KORVANE_OWN_YUYV_LOAD
#include "pixels/PixelConversionVector.h"

namespace korvane::conversion {
namespace {

// pshufb masks for the blend form of the interleave: shuffle[c] moves
// each byte of channel c to its position within its 16-byte output piece.
// Output byte j holds channel j % 3, so the positions that channel c takes
// in the three pieces are disjoint and cover all 16: one pshufb per channel
// serves all three pieces, and two blends per piece pick the channels.
struct SpreadMasks {
    int8_t shuffle[3][16];
};

constexpr SpreadMasks makeSpreadMasks()
{
    SpreadMasks m {};
    for (int j = 0; j < 48; ++j)
        m.shuffle[j % 3][j % 16] = static_cast<int8_t>(j / 3);
    return m;
}

constexpr SpreadMasks kSpread = makeSpreadMasks();

// Lane 0 of r, g, b holds pixels 0..15, lane 1 pixels 16..31. Fewer
// shuffles than the three-pshufb form: on most cores only one port shuffles.
KORVANE_TARGET inline void storeRgb(uint8_t* d, Vec r, Vec g, Vec b, StepOrder)
{
    const __m256i rs = _mm256_shuffle_epi8(r, laneBytes(kSpread.shuffle[0]));
    const __m256i gs = _mm256_shuffle_epi8(g, laneBytes(kSpread.shuffle[1]));
    const __m256i bs = _mm256_shuffle_epi8(b, laneBytes(kSpread.shuffle[2]));
    // Positions i % 3 == 1 and i % 3 == 2 of a piece.
    const __m256i second
        = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0));
    const __m256i third
        = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0));
    // Piece k starts with channel k: R G B, G B R, B R G.
    const __m256i out0 = _mm256_blendv_epi8(_mm256_blendv_epi8(rs, gs, second), bs, third);
    const __m256i out1 = _mm256_blendv_epi8(_mm256_blendv_epi8(gs, bs, second), rs, third);
    const __m256i out2 = _mm256_blendv_epi8(_mm256_blendv_epi8(bs, rs, second), gs, third);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(out0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm256_castsi256_si128(out1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm256_castsi256_si128(out2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm256_extracti128_si256(out0, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 64), _mm256_extracti128_si256(out1, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 80), _mm256_extracti128_si256(out2, 1));
}

KORVANE_TARGET inline Vec load2x128(const uint8_t* low, const uint8_t* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Pixels 0..7 | 16..23 and 8..15 | 24..31, so that packus leaves 0..15 in
// lane 0 and 16..31 in lane 1, as NV12's unpacking does.
KORVANE_TARGET inline void loadYuyv(const uint8_t* s, Vec& s0, Vec& s1)
{
    s0 = load2x128(s, s + 32);
    s1 = load2x128(s + 16, s + 48);
}

} // namespace
} // namespace korvane::conversion
#endif // KORVANE_X86
