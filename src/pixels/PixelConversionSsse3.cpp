// SSSE3 kernel: 16 pixels per step.

#include "pixels/PixelConversionRows.h"

#ifdef KORVANE_X86
#define KORVANE_TARGET __attribute__((target("ssse3")))
#define KORVANE_VEC(op) _mm_##op
#define KORVANE_SI(op) _mm_##op##_si128
#define KORVANE_KERNEL(format) format##Ssse3
#include "pixels/PixelConversionVector.h"

namespace korvane::conversion {
namespace {

// pshufb masks that gather 16 R, 16 G and 16 B bytes into 48 bytes
// R, G, B, R, G, B, ...: masks[piece][channel] picks the bytes of one
// channel for output bytes 16 * piece .. 16 * piece + 15.
struct InterleaveMasks {
    int8_t bytes[3][3][16];
};

constexpr InterleaveMasks makeInterleaveMasks()
{
    InterleaveMasks m {};
    for (int piece = 0; piece < 3; ++piece)
        for (int channel = 0; channel < 3; ++channel)
            for (int i = 0; i < 16; ++i) {
                const int j = 16 * piece + i;
                m.bytes[piece][channel][i] = static_cast<int8_t>(j % 3 == channel ? j / 3 : -128);
            }
    return m;
}

constexpr InterleaveMasks kInterleave = makeInterleaveMasks();

KORVANE_TARGET inline void storeRgb(uint8_t* d, Vec r, Vec g, Vec b, StepOrder)
{
    for (int piece = 0; piece < 3; ++piece) {
        const auto* m = kInterleave.bytes[piece];
        const __m128i mr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m[0]));
        const __m128i mg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m[1]));
        const __m128i mb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m[2]));
        const __m128i out
            = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)), _mm_shuffle_epi8(b, mb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * piece), out);
    }
}

} // namespace
} // namespace korvane::conversion
#endif // KORVANE_X86
