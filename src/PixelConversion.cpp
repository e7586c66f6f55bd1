#include "PixelConversion.h"
#include "PixelConversionKernels.h"

#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_X86 1
#include <immintrin.h>
#endif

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
//
// Fast paths. floor((1024 * Y + t) / 1024) == Y + floor(t / 1024) because
// 1024 * Y is a multiple of the divisor, so the three chroma terms are worked
// out once per pair (NV12: once per 2x2 block) and added to each luma. The
// vector kernels compute the terms in 16-bit lanes without losing exactness:
// with c = (U - 128) * 64 (fits: -8192..8128),
//   mulhi(c, 1436) = floor(64 * 1436 * u / 65536) = floor(1436 * u / 1024)
// and likewise for 1815; the green sum is formed exactly in 32 bits by
// madd(c_u, -352, c_v, -731) = 64 * S, whose upper 16 bits are
// floor(64 * S / 65536) = floor(S / 1024). The terms lie in -227..225, so
// luma plus term fits a 16-bit lane and packus clamps it to 0..255, as the
// reference does. The exhaustive test checks all 2^24 inputs per kernel.

using korvane::conversion::Kernel;

namespace {

uint8_t clampByte(int value)
{
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// cut: the first byte of the last, incomplete pair of an odd-width row (YUYV:
// its Y; NV12: its U). The byte before it is the V of the pair before.
int lastPixelV(const uint8_t* cut, int width)
{
    return width >= 3 ? cut[-1] : 128;
}

// The formula as written, inlined into the reference loops.
inline PixelConversion::Rgb referencePixel(int y, int u, int v)
{
    u -= 128;
    v -= 128;
    const int r = (1024 * y + 1436 * v) >> 10;
    const int g = (1024 * y - 352 * u - 731 * v) >> 10;
    const int b = (1024 * y + 1815 * u) >> 10;
    return {clampByte(r), clampByte(g), clampByte(b)};
}

inline void storeReference(uint8_t* d, int y, int u, int v)
{
    const PixelConversion::Rgb p = referencePixel(y, u, v);
    d[0] = p.r;
    d[1] = p.g;
    d[2] = p.b;
}

struct ChromaTerms {
    int r, g, b;
};

inline ChromaTerms chromaTerms(int U, int V)
{
    const int u = U - 128;
    const int v = V - 128;
    return {(1436 * v) >> 10, (-352 * u - 731 * v) >> 10, (1815 * u) >> 10};
}

inline void storePixel(uint8_t* d, int y, ChromaTerms c)
{
    d[0] = clampByte(y + c.r);
    d[1] = clampByte(y + c.g);
    d[2] = clampByte(y + c.b);
}

// ---- Scalar kernel: also the tail of every row in the vector kernels ----

// Converts pixels from..width-1 of one YUYV row; from is even.
void yuyvRowScalar(const uint8_t* row, int from, int width, uint8_t* dst)
{
    const uint8_t* s = row + 2 * static_cast<size_t>(from);
    uint8_t* d = dst + 3 * static_cast<size_t>(from);
    int x = from;
    for (; x + 1 < width; x += 2, s += 4, d += 6) {
        const ChromaTerms c = chromaTerms(s[1], s[3]);
        storePixel(d, s[0], c);
        storePixel(d + 3, s[2], c);
    }
    if (x < width)
        storePixel(d, s[0], chromaTerms(s[1], lastPixelV(s, width)));
}

// Converts pixels from..width-1 of the one or two NV12 rows (luma1 may be
// null) that share the chroma row uv; from is even.
void nv12RowsScalar(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int from, int width, uint8_t* dst0, uint8_t* dst1)
{
    int x = from;
    for (; x + 1 < width; x += 2) {
        const ChromaTerms c = chromaTerms(uv[x], uv[x + 1]);
        storePixel(dst0 + 3 * x, luma0[x], c);
        storePixel(dst0 + 3 * x + 3, luma0[x + 1], c);
        if (luma1) {
            storePixel(dst1 + 3 * x, luma1[x], c);
            storePixel(dst1 + 3 * x + 3, luma1[x + 1], c);
        }
    }
    if (x < width) {
        const ChromaTerms c = chromaTerms(uv[x], lastPixelV(uv + x, width));
        storePixel(dst0 + 3 * x, luma0[x], c);
        if (luma1)
            storePixel(dst1 + 3 * x, luma1[x], c);
    }
}

// ---- Vector kernels ----
// Each row function converts a prefix of the row in whole blocks and
// returns where it stopped; the scalar row function finishes the row.

#ifdef KORVANE_X86
#define KORVANE_SSSE3 __attribute__((target("ssse3")))
#define KORVANE_AVX2 __attribute__((target("avx2")))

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

// -- SSSE3: 16 pixels per step --

struct Terms128 {
    __m128i r, g, b;
};

// chroma: four pairs u, v in 16-bit lanes, each (value - 128) * 64. Returns
// the terms of each pair duplicated into the lanes of its two pixels.
KORVANE_SSSE3 inline Terms128 terms128(__m128i chroma)
{
    const __m128i kBR = _mm_setr_epi16(1815, 1436, 1815, 1436, 1815, 1436, 1815, 1436);
    const __m128i kG = _mm_setr_epi16(-352, -731, -352, -731, -352, -731, -352, -731);
    const __m128i lowWord = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m128i highWord = _mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    const __m128i br = _mm_mulhi_epi16(chroma, kBR);
    const __m128i g = _mm_madd_epi16(chroma, kG);
    return {_mm_shuffle_epi8(br, highWord), _mm_shuffle_epi8(g, highWord), _mm_shuffle_epi8(br, lowWord)};
}

KORVANE_SSSE3 inline __m128i centredChroma128(__m128i raw)
{
    return _mm_sub_epi16(_mm_slli_epi16(raw, 6), _mm_set1_epi16(128 << 6));
}

KORVANE_SSSE3 inline void storeRgb48(uint8_t* d, __m128i r, __m128i g, __m128i b)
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

// luma0, luma1: 16-bit luma of pixels 0..7 and 8..15; t0, t1 their terms.
KORVANE_SSSE3 inline void convert16(__m128i luma0, __m128i luma1, const Terms128& t0, const Terms128& t1, uint8_t* d)
{
    const __m128i r = _mm_packus_epi16(_mm_add_epi16(luma0, t0.r), _mm_add_epi16(luma1, t1.r));
    const __m128i g = _mm_packus_epi16(_mm_add_epi16(luma0, t0.g), _mm_add_epi16(luma1, t1.g));
    const __m128i b = _mm_packus_epi16(_mm_add_epi16(luma0, t0.b), _mm_add_epi16(luma1, t1.b));
    storeRgb48(d, r, g, b);
}

KORVANE_SSSE3 int yuyvRowSsse3(const uint8_t* s, int width, uint8_t* d)
{
    const __m128i lumaMask = _mm_set1_epi16(0x00ff);
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 32, d += 48) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const Terms128 t0 = terms128(centredChroma128(_mm_srli_epi16(s0, 8)));
        const Terms128 t1 = terms128(centredChroma128(_mm_srli_epi16(s1, 8)));
        convert16(_mm_and_si128(s0, lumaMask), _mm_and_si128(s1, lumaMask), t0, t1, d);
    }
    return x;
}

KORVANE_SSSE3 int nv12RowsSsse3(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1)
{
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
        const Terms128 t0 = terms128(centredChroma128(_mm_unpacklo_epi8(c, zero)));
        const Terms128 t1 = terms128(centredChroma128(_mm_unpackhi_epi8(c, zero)));
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma0 + x));
        convert16(_mm_unpacklo_epi8(y0, zero), _mm_unpackhi_epi8(y0, zero), t0, t1, dst0 + 3 * x);
        if (luma1) {
            const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma1 + x));
            convert16(_mm_unpacklo_epi8(y1, zero), _mm_unpackhi_epi8(y1, zero), t0, t1, dst1 + 3 * x);
        }
    }
    return x;
}

// -- AVX2: 32 pixels per step, as two independent 16-pixel halves in the
// two 128-bit lanes (pshufb and packus work within lanes) --

struct Terms256 {
    __m256i r, g, b;
};

KORVANE_AVX2 inline Terms256 terms256(__m256i chroma)
{
    const __m256i kBR = _mm256_set1_epi32((1436 << 16) | 1815);
    const __m256i kG = _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(-731) << 16) | (-352 & 0xffff)));
    const __m256i lowWord = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, //
        0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i highWord = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, //
        2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    const __m256i br = _mm256_mulhi_epi16(chroma, kBR);
    const __m256i g = _mm256_madd_epi16(chroma, kG);
    return {_mm256_shuffle_epi8(br, highWord), _mm256_shuffle_epi8(g, highWord), _mm256_shuffle_epi8(br, lowWord)};
}

KORVANE_AVX2 inline __m256i centredChroma256(__m256i raw)
{
    return _mm256_sub_epi16(_mm256_slli_epi16(raw, 6), _mm256_set1_epi16(128 << 6));
}

KORVANE_AVX2 inline __m256i loadMask256(const int8_t* m)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
}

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
KORVANE_AVX2 inline void storeRgb96(uint8_t* d, __m256i r, __m256i g, __m256i b)
{
    const __m256i rs = _mm256_shuffle_epi8(r, loadMask256(kSpread.shuffle[0]));
    const __m256i gs = _mm256_shuffle_epi8(g, loadMask256(kSpread.shuffle[1]));
    const __m256i bs = _mm256_shuffle_epi8(b, loadMask256(kSpread.shuffle[2]));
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

KORVANE_AVX2 inline void convert32(__m256i luma0, __m256i luma1, const Terms256& t0, const Terms256& t1, uint8_t* d)
{
    const __m256i r = _mm256_packus_epi16(_mm256_add_epi16(luma0, t0.r), _mm256_add_epi16(luma1, t1.r));
    const __m256i g = _mm256_packus_epi16(_mm256_add_epi16(luma0, t0.g), _mm256_add_epi16(luma1, t1.g));
    const __m256i b = _mm256_packus_epi16(_mm256_add_epi16(luma0, t0.b), _mm256_add_epi16(luma1, t1.b));
    storeRgb96(d, r, g, b);
}

KORVANE_AVX2 inline __m256i load2x128(const uint8_t* low, const uint8_t* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

KORVANE_AVX2 int yuyvRowAvx2(const uint8_t* s, int width, uint8_t* d)
{
    const __m256i lumaMask = _mm256_set1_epi16(0x00ff);
    int x = 0;
    for (; x + 32 <= width; x += 32, s += 64, d += 96) {
        // Pixels 0..7 | 16..23 and 8..15 | 24..31, so that packus leaves
        // 0..15 in lane 0 and 16..31 in lane 1.
        const __m256i s0 = load2x128(s, s + 32);
        const __m256i s1 = load2x128(s + 16, s + 48);
        const Terms256 t0 = terms256(centredChroma256(_mm256_srli_epi16(s0, 8)));
        const Terms256 t1 = terms256(centredChroma256(_mm256_srli_epi16(s1, 8)));
        convert32(_mm256_and_si256(s0, lumaMask), _mm256_and_si256(s1, lumaMask), t0, t1, d);
    }
    return x;
}

KORVANE_AVX2 int nv12RowsAvx2(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1)
{
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        // unpacklo/hi work per lane: pairs for pixels 0..7 | 16..23 and
        // 8..15 | 24..31, matching the luma unpacked the same way.
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + x));
        const Terms256 t0 = terms256(centredChroma256(_mm256_unpacklo_epi8(c, zero)));
        const Terms256 t1 = terms256(centredChroma256(_mm256_unpackhi_epi8(c, zero)));
        const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma0 + x));
        convert32(_mm256_unpacklo_epi8(y0, zero), _mm256_unpackhi_epi8(y0, zero), t0, t1, dst0 + 3 * x);
        if (luma1) {
            const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma1 + x));
            convert32(_mm256_unpacklo_epi8(y1, zero), _mm256_unpackhi_epi8(y1, zero), t0, t1, dst1 + 3 * x);
        }
    }
    return x;
}

// -- AVX-512 (BW and VBMI): 64 pixels per step. packus works within 128-bit
// lanes, so the channel bytes come out in a lane-wise order; the two
// full-width byte permutes (VBMI) that build each 64-byte output absorb it.
// Rows are finished by the AVX2 blocks and then the scalar tail. --

#define KORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Where pixel p (0..63) of a step sits in the packed channel vectors.
constexpr int yuyvByteOfPixel512(int p)
{
    // Source vectors hold pixels 0..31 and 32..63; packus puts lane L of
    // the first, then lane L of the second, into lane L.
    return 16 * ((p % 32) / 8) + (p >= 32 ? 8 : 0) + p % 8;
}

constexpr int nv12ByteOfPixel512(int p)
{
    return p; // unpacklo/unpackhi per lane, then packus, restore the order
}

// Output vector m, byte i is channel (m + i) % 3 of pixel (64m + i) / 3.
// first[m] picks R (from the first table) and G (from the second); then
// blue[m], under the mask of the B positions, fills in B.
struct Permute512 {
    int8_t first[3][64];
    int8_t blue[3][64];
};

constexpr Permute512 makePermute512(int (*byteOfPixel)(int))
{
    Permute512 m {};
    for (int out = 0; out < 3; ++out)
        for (int i = 0; i < 64; ++i) {
            const int j = 64 * out + i;
            const int k = byteOfPixel(j / 3);
            m.first[out][i] = static_cast<int8_t>(j % 3 == 1 ? 64 + k : k);
            m.blue[out][i] = static_cast<int8_t>(k);
        }
    return m;
}

constexpr Permute512 kYuyvPermute512 = makePermute512(yuyvByteOfPixel512);
constexpr Permute512 kNv12Permute512 = makePermute512(nv12ByteOfPixel512);

constexpr uint64_t bluePositions512(int out)
{
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if ((out + i) % 3 == 2)
            mask |= uint64_t(1) << i;
    return mask;
}

constexpr uint64_t kBluePositions512[3] = {bluePositions512(0), bluePositions512(1), bluePositions512(2)};

struct Terms512 {
    __m512i r, g, b;
};

KORVANE_AVX512 inline Terms512 terms512(__m512i raw)
{
    const __m512i chroma = _mm512_sub_epi16(_mm512_slli_epi16(raw, 6), _mm512_set1_epi16(128 << 6));
    const __m512i kBR = _mm512_set1_epi32((1436 << 16) | 1815);
    const __m512i kG = _mm512_set1_epi32(static_cast<int>((static_cast<uint32_t>(-731) << 16) | (-352 & 0xffff)));
    // The word-duplicating pshufb masks of terms128, in every lane.
    const __m512i lowWord = _mm512_set4_epi32(0x0d0c0d0c, 0x09080908, 0x05040504, 0x01000100);
    const __m512i highWord = _mm512_set4_epi32(0x0f0e0f0e, 0x0b0a0b0a, 0x07060706, 0x03020302);
    const __m512i br = _mm512_mulhi_epi16(chroma, kBR);
    const __m512i g = _mm512_madd_epi16(chroma, kG);
    return {_mm512_shuffle_epi8(br, highWord), _mm512_shuffle_epi8(g, highWord), _mm512_shuffle_epi8(br, lowWord)};
}

KORVANE_AVX512 inline void convert64(
    __m512i luma0, __m512i luma1, const Terms512& t0, const Terms512& t1, const Permute512& permute, uint8_t* d)
{
    const __m512i r = _mm512_packus_epi16(_mm512_add_epi16(luma0, t0.r), _mm512_add_epi16(luma1, t1.r));
    const __m512i g = _mm512_packus_epi16(_mm512_add_epi16(luma0, t0.g), _mm512_add_epi16(luma1, t1.g));
    const __m512i b = _mm512_packus_epi16(_mm512_add_epi16(luma0, t0.b), _mm512_add_epi16(luma1, t1.b));
    for (int out = 0; out < 3; ++out) {
        const __m512i rg = _mm512_permutex2var_epi8(r, _mm512_loadu_si512(permute.first[out]), g);
        const __m512i rgb = _mm512_mask_permutexvar_epi8(
            rg, static_cast<__mmask64>(kBluePositions512[out]), _mm512_loadu_si512(permute.blue[out]), b);
        _mm512_storeu_si512(d + 64 * out, rgb);
    }
}

KORVANE_AVX512 int yuyvRowAvx512(const uint8_t* s, int width, uint8_t* d)
{
    const __m512i lumaMask = _mm512_set1_epi16(0x00ff);
    int x = 0;
    for (; x + 64 <= width; x += 64, s += 128, d += 192) {
        const __m512i s0 = _mm512_loadu_si512(s);
        const __m512i s1 = _mm512_loadu_si512(s + 64);
        convert64(_mm512_and_si512(s0, lumaMask), _mm512_and_si512(s1, lumaMask), terms512(_mm512_srli_epi16(s0, 8)),
            terms512(_mm512_srli_epi16(s1, 8)), kYuyvPermute512, d);
    }
    return x + yuyvRowAvx2(s, width - x, d);
}

KORVANE_AVX512 int nv12RowsAvx512(
    const uint8_t* luma0, const uint8_t* luma1, const uint8_t* uv, int width, uint8_t* dst0, uint8_t* dst1)
{
    const __m512i zero = _mm512_setzero_si512();
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        const __m512i c = _mm512_loadu_si512(uv + x);
        const Terms512 t0 = terms512(_mm512_unpacklo_epi8(c, zero));
        const Terms512 t1 = terms512(_mm512_unpackhi_epi8(c, zero));
        const __m512i y0 = _mm512_loadu_si512(luma0 + x);
        convert64(
            _mm512_unpacklo_epi8(y0, zero), _mm512_unpackhi_epi8(y0, zero), t0, t1, kNv12Permute512, dst0 + 3 * x);
        if (luma1) {
            const __m512i y1 = _mm512_loadu_si512(luma1 + x);
            convert64(
                _mm512_unpacklo_epi8(y1, zero), _mm512_unpackhi_epi8(y1, zero), t0, t1, kNv12Permute512, dst1 + 3 * x);
        }
    }
    return x
        + nv12RowsAvx2(
            luma0 + x, luma1 ? luma1 + x : nullptr, uv + x, width - x, dst0 + 3 * x, luma1 ? dst1 + 3 * x : nullptr);
}
#endif // KORVANE_X86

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
        return {yuyvRowAvx512, nv12RowsAvx512};
    case Kernel::Avx2:
        return {yuyvRowAvx2, nv12RowsAvx2};
    case Kernel::Ssse3:
        return {yuyvRowSsse3, nv12RowsSsse3};
#endif
    default:
        return {noYuyvBlocks, noNv12Blocks};
    }
}

bool validFrame(const uint8_t* src, int width, int height, const uint8_t* dst, size_t dstStride)
{
    return src && dst && width > 0 && height > 0 && dstStride >= 3 * static_cast<size_t>(width);
}

bool validYuyv(const uint8_t* src, size_t srcStride, int width, int height, const uint8_t* dst, size_t dstStride)
{
    return validFrame(src, width, height, dst, dstStride) && srcStride >= 2 * static_cast<size_t>(width);
}

bool validNv12(const uint8_t* src, size_t srcStride, int width, int height, const uint8_t* dst, size_t dstStride)
{
    return validFrame(src, width, height, dst, dstStride) && srcStride >= static_cast<size_t>(width);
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
    default:
        return false;
    }
}

Kernel bestKernel()
{
    static const Kernel best = [] {
        for (Kernel kernel : {Kernel::Avx512, Kernel::Avx2, Kernel::Ssse3})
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
        yuyvRowScalar(s, blocks(s, width, d), width, d);
    }
}

void nv12ToRgb888(
    Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (!validNv12(src, srcStride, width, height, dst, dstStride))
        return;
    const Nv12Rows blocks = kernelTable(kernel).nv12;
    const uint8_t* chroma = src + srcStride * height;
    // Rows 2k and 2k + 1 share chroma row k, so both are done in one pass.
    for (int y = 0; y < height; y += 2) {
        const uint8_t* luma0 = src + srcStride * y;
        const uint8_t* luma1 = y + 1 < height ? luma0 + srcStride : nullptr;
        const uint8_t* uv = chroma + srcStride * (y / 2);
        uint8_t* d0 = dst + dstStride * y;
        uint8_t* d1 = luma1 ? d0 + dstStride : nullptr;
        nv12RowsScalar(luma0, luma1, uv, blocks(luma0, luma1, uv, width, d0, d1), width, d0, d1);
    }
}

} // namespace korvane::conversion

PixelConversion::Rgb PixelConversion::convertPixel(int y, int u, int v)
{
    return referencePixel(y, u, v);
}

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

void PixelConversion::yuyvToRgb888Reference(
    const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (!validYuyv(src, srcStride, width, height, dst, dstStride))
        return;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = src + srcStride * y;
        uint8_t* d = dst + dstStride * y;
        int x = 0;
        for (; x + 1 < width; x += 2, s += 4, d += 6) {
            storeReference(d, s[0], s[1], s[3]);
            storeReference(d + 3, s[2], s[1], s[3]);
        }
        if (x < width)
            storeReference(d, s[0], s[1], lastPixelV(s, width));
    }
}

void PixelConversion::nv12ToRgb888Reference(
    const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride)
{
    if (!validNv12(src, srcStride, width, height, dst, dstStride))
        return;
    for (int y = 0; y < height; ++y) {
        const uint8_t* luma = src + srcStride * y;
        const uint8_t* uv = src + srcStride * height + srcStride * (y / 2);
        uint8_t* d = dst + dstStride * y;
        for (int x = 0; x < width; ++x) {
            const int pair = x & ~1;
            const int v = pair + 1 < width ? uv[pair + 1] : lastPixelV(uv + pair, width);
            storeReference(d + 3 * x, luma[x], uv[pair], v);
        }
    }
}
