// SSSE3 step of the bilinear filter: four target pixels at a time.

#include "display/BilinearFilterRows.h"

#ifdef KORVANE_FILTER_X86
#include <immintrin.h>

// Each pixel's two neighbours come in one 8-byte load, their bytes are
// paired channel by channel and multiplied with the weights by pmaddubsw.
// That instruction takes one unsigned and one signed operand, so the pixels
// are made signed by subtracting 128, which the sum gets back as 128 · 128.
// Same results as the scalar code.
__attribute__((target("ssse3"))) int korvane::bilinear::rows::horizontalSsse3(
    const uint32_t* src, uint32_t* dst, const BilinearFilter::Tap* taps, const uint64_t* weights, int width)
{
    const __m128i bias = _mm_set1_epi8(char(0x80));
    const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m128i offset = _mm_set1_epi16(128 * 128 + 64);
    int i = 0;
    for (; i + 4 <= width; i += 4) {
        auto pair = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + taps[i + k].first)); };
        __m128i v01 = _mm_unpacklo_epi64(pair(0), pair(1));
        __m128i v23 = _mm_unpacklo_epi64(pair(2), pair(3));
        v01 = _mm_shuffle_epi8(_mm_xor_si128(v01, bias), pairs);
        v23 = _mm_shuffle_epi8(_mm_xor_si128(v23, bias), pairs);
        const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i));
        const __m128i w23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i + 2));
        const __m128i s01 = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w01, v01), offset), 7);
        const __m128i s23 = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w23, v23), offset), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(s01, s23));
    }
    return i;
}
#endif // KORVANE_FILTER_X86
