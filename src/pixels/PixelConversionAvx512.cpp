// AVX-512 (BW and VBMI) kernel: 64 pixels per step. packus works within
// 128-bit lanes, so the channel bytes come out in a lane-wise order; the two
// full-width byte permutes (VBMI) that build each 64-byte output absorb it.
// Rows are finished by the AVX2 blocks and then the scalar tail.

#include "pixels/PixelConversionRows.h"

#ifdef KORVANE_X86
#define KORVANE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#define KORVANE_VEC(op) _mm512_##op
#define KORVANE_SI(op) _mm512_##op##_si512
#define KORVANE_KERNEL(format) format##Avx512
#define KORVANE_NARROWER(format) format##Avx2
#include "pixels/PixelConversionVector.h"

namespace korvane::conversion {
namespace {

// Where pixel p (0..63) of a step sits in the packed channel vectors.
constexpr int yuyvByteOfPixel(int p)
{
    // Source vectors hold pixels 0..31 and 32..63; packus puts lane L of
    // the first, then lane L of the second, into lane L.
    return 16 * ((p % 32) / 8) + (p >= 32 ? 8 : 0) + p % 8;
}

constexpr int nv12ByteOfPixel(int p)
{
    return p; // unpacklo/unpackhi per lane, then packus, restore the order
}

// Output vector m, byte i is channel (m + i) % 3 of pixel (64m + i) / 3.
// first[m] picks R (from the first table) and G (from the second); then
// blue[m], under the mask of the B positions, fills in B.
struct Permute {
    int8_t first[3][64];
    int8_t blue[3][64];
};

constexpr Permute makePermute(int (*byteOfPixel)(int))
{
    Permute m {};
    for (int out = 0; out < 3; ++out)
        for (int i = 0; i < 64; ++i) {
            const int j = 64 * out + i;
            const int k = byteOfPixel(j / 3);
            m.first[out][i] = static_cast<int8_t>(j % 3 == 1 ? 64 + k : k);
            m.blue[out][i] = static_cast<int8_t>(k);
        }
    return m;
}

constexpr Permute kYuyvPermute = makePermute(yuyvByteOfPixel);
constexpr Permute kNv12Permute = makePermute(nv12ByteOfPixel);

constexpr uint64_t bluePositions(int out)
{
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if ((out + i) % 3 == 2)
            mask |= uint64_t(1) << i;
    return mask;
}

constexpr uint64_t kBluePositions[3] = {bluePositions(0), bluePositions(1), bluePositions(2)};

KORVANE_TARGET inline void storeRgb(uint8_t* d, Vec r, Vec g, Vec b, StepOrder order)
{
    const Permute& permute = order == StepOrder::Yuyv ? kYuyvPermute : kNv12Permute;
    for (int out = 0; out < 3; ++out) {
        const __m512i rg = _mm512_permutex2var_epi8(r, _mm512_loadu_si512(permute.first[out]), g);
        const __m512i rgb = _mm512_mask_permutexvar_epi8(
            rg, static_cast<__mmask64>(kBluePositions[out]), _mm512_loadu_si512(permute.blue[out]), b);
        _mm512_storeu_si512(d + 64 * out, rgb);
    }
}

} // namespace
} // namespace korvane::conversion
#endif // KORVANE_X86
