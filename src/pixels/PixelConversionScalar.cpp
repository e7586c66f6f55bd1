#include "pixels/PixelConversion.h"
#include "pixels/PixelConversionRows.h"

// The formula, the scalar kernel (also the tail of every vector row) and the
// rows of the references.
//
// floor((1024 * Y + t) / 1024) == Y + floor(t / 1024), because 1024 * Y is a
// multiple of the divisor; so the kernel works out the three chroma terms
// once per pair (NV12: once per 2x2 block) and adds them to each luma, while
// the references apply the formula as written to every pixel.

namespace korvane::conversion {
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

inline PixelConversion::Rgb referencePixel(int y, int u, int v)
{
    u -= 128;
    v -= 128;
    const int one = 1 << kFractionBits;
    const int r = (one * y + kRv * v) >> kFractionBits;
    const int g = (one * y + kGu * u + kGv * v) >> kFractionBits;
    const int b = (one * y + kBu * u) >> kFractionBits;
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
    return {(kRv * v) >> kFractionBits, (kGu * u + kGv * v) >> kFractionBits, (kBu * u) >> kFractionBits};
}

inline void storePixel(uint8_t* d, int y, ChromaTerms c)
{
    d[0] = clampByte(y + c.r);
    d[1] = clampByte(y + c.g);
    d[2] = clampByte(y + c.b);
}

} // namespace

void rows::yuyvScalar(const uint8_t* row, int from, int width, uint8_t* dst)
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

void rows::nv12Scalar(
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

void rows::yuyvReference(const uint8_t* row, int width, uint8_t* dst)
{
    const uint8_t* s = row;
    uint8_t* d = dst;
    int x = 0;
    for (; x + 1 < width; x += 2, s += 4, d += 6) {
        storeReference(d, s[0], s[1], s[3]);
        storeReference(d + 3, s[2], s[1], s[3]);
    }
    if (x < width)
        storeReference(d, s[0], s[1], lastPixelV(s, width));
}

void rows::nv12Reference(const uint8_t* luma, const uint8_t* uv, int width, uint8_t* dst)
{
    for (int x = 0; x < width; ++x) {
        const int pair = x & ~1;
        const int v = pair + 1 < width ? uv[pair + 1] : lastPixelV(uv + pair, width);
        storeReference(dst + 3 * x, luma[x], uv[pair], v);
    }
}

} // namespace korvane::conversion

PixelConversion::Rgb PixelConversion::convertPixel(int y, int u, int v)
{
    return korvane::conversion::referencePixel(y, u, v);
}
