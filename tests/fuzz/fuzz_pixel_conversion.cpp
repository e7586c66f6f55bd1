// YUYV, NV12 and RGB32 rows of any size, odd widths and padded source rows
// included, through the fast converters: every output byte must equal the
// reference loops', no row may be written past its 3 * width bytes, and
// nothing may be read past the frame (the source is an exactly sized
// allocation that ends with the last row's own bytes).

#include "FuzzSupport.h"
#include "Rgb32Packing.h"
#include "pixels/PixelConversion.h"

#include <vector>

using korvane::fuzz::Input;

namespace {

constexpr uint8_t kCanary = 0xa5;

// An exactly sized heap copy of `size` bytes, filled by repeating the
// input, so that short inputs still make whole frames.
uint8_t* makeFrame(const QByteArray& bytes, size_t size)
{
    auto* p = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    for (size_t i = 0; i < size; ++i)
        p[i] = bytes.isEmpty() ? uint8_t(i * 37) : uint8_t(bytes[qsizetype(i % size_t(bytes.size()))]);
    return p;
}

void checkRows(const std::vector<uint8_t>& out, int width, int height, size_t stride)
{
    for (int y = 0; y < height; ++y)
        for (size_t x = size_t(width) * 3; x < stride; ++x)
            FUZZ_CHECK(out[size_t(y) * stride + x] == kCanary);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const int mode = in.take<uint8_t>() % 3;
    const int width = 1 + in.take<uint16_t>() % 700;
    const int height = 1 + in.take<uint8_t>() % 48;
    const size_t stride = size_t(width) * 3 + in.take<uint8_t>() % 19;
    const QByteArray bytes = in.rest();

    std::vector<uint8_t> fast(stride * size_t(height), kCanary);
    std::vector<uint8_t> ref(stride * size_t(height), kCanary);

    // Source rows padded by 0..6 bytes, taken from the input's length so that
    // the corpus keeps its meaning.
    const size_t srcPadding = size_t(bytes.size()) % 7;
    if (mode == 0) {
        FUZZ_CHECK(PixelConversion::yuyvFrameSize(width, height) == 2 * size_t(width) * size_t(height));
        const size_t srcStride = 2 * size_t(width) + srcPadding;
        const size_t need = PixelConversion::yuyvFrameSize(width, height, srcStride);
        FUZZ_CHECK(need == srcStride * size_t(height - 1) + 2 * size_t(width));
        uint8_t* src = makeFrame(bytes, need);
        PixelConversion::yuyvToRgb888(src, srcStride, width, height, fast.data(), stride);
        PixelConversion::yuyvToRgb888Reference(src, srcStride, width, height, ref.data(), stride);
        // The reference itself follows the formula (first pixel of a full group).
        if (width > 1) {
            const auto px = PixelConversion::convertPixel(src[0], src[1], src[3]);
            FUZZ_CHECK(ref[0] == px.r && ref[1] == px.g && ref[2] == px.b);
        }
        std::free(src);
    } else if (mode == 1) {
        FUZZ_CHECK(PixelConversion::nv12FrameSize(width, height)
            == size_t(width) * size_t(height) + size_t(width) * ((size_t(height) + 1) / 2));
        const size_t srcStride = size_t(width) + srcPadding;
        const size_t need = PixelConversion::nv12FrameSize(width, height, srcStride);
        FUZZ_CHECK(need == srcStride * (size_t(height) + (size_t(height) + 1) / 2 - 1) + size_t(width));
        uint8_t* src = makeFrame(bytes, need);
        PixelConversion::nv12ToRgb888(src, srcStride, width, height, fast.data(), stride);
        PixelConversion::nv12ToRgb888Reference(src, srcStride, width, height, ref.data(), stride);
        if (width > 1) {
            const uint8_t* uv = src + srcStride * size_t(height);
            const auto px = PixelConversion::convertPixel(src[0], uv[0], uv[1]);
            FUZZ_CHECK(ref[0] == px.r && ref[1] == px.g && ref[2] == px.b);
        }
        std::free(src);
    } else {
        const size_t srcStride = size_t(width) * 4 + 4 * (bytes.size() % 3);
        uint8_t* src = makeFrame(bytes, srcStride * size_t(height));
        korvane::test::rgb32ToRgb888(src, srcStride, width, height, fast.data(), stride);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const uint8_t* s = src + size_t(y) * srcStride + size_t(x) * 4; // B, G, R, A in memory
                uint8_t* d = ref.data() + size_t(y) * stride + size_t(x) * 3;
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        std::free(src);
    }
    checkRows(fast, width, height, stride);
    checkRows(ref, width, height, stride);
    FUZZ_CHECK(fast == ref);
    return 0;
}
