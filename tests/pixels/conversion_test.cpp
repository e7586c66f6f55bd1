#include "GuardedBuffer.h"
#include "Rgb32Packing.h"
#include "pixels/PixelConversion.h"
#include "pixels/PixelConversionKernels.h"

#include <QImage>
#include <QRandomGenerator>
#include <QTest>

#include <cstring>
#include <vector>

using korvane::conversion::Kernel;
using korvane::test::GuardedBuffer;

namespace {

// Which implementation a test row runs: the scalar references or one kernel.
enum class Path { Reference, Scalar, Ssse3, Avx2, Avx512, Neon };

Kernel kernelOf(Path path)
{
    switch (path) {
    case Path::Ssse3:
        return Kernel::Ssse3;
    case Path::Avx2:
        return Kernel::Avx2;
    case Path::Avx512:
        return Kernel::Avx512;
    case Path::Neon:
        return Kernel::Neon;
    default:
        return Kernel::Scalar;
    }
}

// Adds one row per path; a kernel this processor cannot run is skipped in
// the test itself so that the skip shows in the output.
void addPathRows(bool withReference)
{
    QTest::addColumn<Path>("path");
    if (withReference)
        QTest::newRow("reference") << Path::Reference;
    QTest::newRow("scalar") << Path::Scalar;
    QTest::newRow("ssse3") << Path::Ssse3;
    QTest::newRow("avx2") << Path::Avx2;
    QTest::newRow("avx512") << Path::Avx512;
    QTest::newRow("neon") << Path::Neon;
}

const char* pathName(Path path)
{
    return path == Path::Reference ? "reference" : korvane::conversion::kernelName(kernelOf(path));
}

bool pathSupported(Path path)
{
    return path == Path::Reference || korvane::conversion::kernelSupported(kernelOf(path));
}

#define FETCH_PATH()                                                                                                   \
    QFETCH(Path, path);                                                                                                \
    if (!pathSupported(path))                                                                                          \
        QSKIP("this processor cannot run the kernel");

void convertYuyv(Path path, const uint8_t* src, size_t srcStride, int w, int h, uint8_t* dst, size_t stride)
{
    if (path == Path::Reference)
        PixelConversion::yuyvToRgb888Reference(src, srcStride, w, h, dst, stride);
    else
        korvane::conversion::yuyvToRgb888(kernelOf(path), src, srcStride, w, h, dst, stride);
}

void convertNv12(Path path, const uint8_t* src, size_t srcStride, int w, int h, uint8_t* dst, size_t stride)
{
    if (path == Path::Reference)
        PixelConversion::nv12ToRgb888Reference(src, srcStride, w, h, dst, stride);
    else
        korvane::conversion::nv12ToRgb888(kernelOf(path), src, srcStride, w, h, dst, stride);
}

void fillRandom(uint8_t* p, size_t n, quint32 seed)
{
    QRandomGenerator rng(seed);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(rng.bounded(256));
}

QString rgbText(const uint8_t* p)
{
    return QStringLiteral("(%1, %2, %3)").arg(p[0]).arg(p[1]).arg(p[2]);
}

// Checks every pixel of an RGB888 picture against convertPixel of the
// luma and chroma that expectedYuv names for it; reports the first mismatch.
template<typename Source>
bool matchesFormula(const uint8_t* rgb, int w, int h, size_t stride, Source expectedYuv, QString* failure)
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int Y, U, V;
            expectedYuv(x, y, Y, U, V);
            const PixelConversion::Rgb e = PixelConversion::convertPixel(Y, U, V);
            const uint8_t* p = rgb + stride * y + 3 * x;
            if (p[0] != e.r || p[1] != e.g || p[2] != e.b) {
                const uint8_t want[3] = {e.r, e.g, e.b};
                *failure = QStringLiteral("pixel (%1, %2) of %3x%4 from Y %5 U %6 V %7: got %8, want %9")
                               .arg(x)
                               .arg(y)
                               .arg(w)
                               .arg(h)
                               .arg(Y)
                               .arg(U)
                               .arg(V)
                               .arg(rgbText(p), rgbText(want));
                return false;
            }
        }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Path)

class ConversionTest : public QObject
{
    Q_OBJECT

private slots:
    void goldenValues_data();
    void goldenValues();
    void frameSizes();
    void exhaustiveYuyv_data() { addPathRows(false); }
    void exhaustiveYuyv();
    void exhaustiveNv12_data() { addPathRows(false); }
    void exhaustiveNv12();
    void chromaSharing_data() { addPathRows(true); }
    void chromaSharing();
    void oddSizesAndStrides_data() { addPathRows(true); }
    void oddSizesAndStrides();
    void oddWidthTakesTheVBefore_data();
    void oddWidthTakesTheVBefore();
    void paddedRows_data();
    void paddedRows();
    void emptyOrInvalidFramesWriteNothing();
    void rgb32MatchesQt_data() { addPathRows(false); }
    void rgb32MatchesQt();
    void rgb32StaysInBounds_data() { addPathRows(false); }
    void rgb32StaysInBounds();
    void rgb32InPlace_data() { addPathRows(false); }
    void rgb32InPlace();
};

void ConversionTest::goldenValues_data()
{
    QTest::addColumn<int>("Y");
    QTest::addColumn<int>("U");
    QTest::addColumn<int>("V");
    QTest::addColumn<int>("R");
    QTest::addColumn<int>("G");
    QTest::addColumn<int>("B");
    QTest::newRow("white") << 255 << 128 << 128 << 255 << 255 << 255;
    QTest::newRow("black") << 0 << 128 << 128 << 0 << 0 << 0;
    QTest::newRow("mid grey") << 128 << 128 << 128 << 128 << 128 << 128;
    QTest::newRow("no range expansion") << 16 << 128 << 128 << 16 << 16 << 16;
    QTest::newRow("rounded down") << 100 << 128 << 127 << 98 << 100 << 100;
    QTest::newRow("red") << 81 << 90 << 240 << 238 << 14 << 13;
    QTest::newRow("clamped high") << 255 << 255 << 255 << 255 << 120 << 255;
    QTest::newRow("clamped low") << 0 << 0 << 0 << 0 << 135 << 0;
}

// The formula itself, and every path on a 64x2 frame of that one colour:
// wide enough for the vector blocks, which must give the same bytes.
void ConversionTest::goldenValues()
{
    QFETCH(int, Y);
    QFETCH(int, U);
    QFETCH(int, V);
    QFETCH(int, R);
    QFETCH(int, G);
    QFETCH(int, B);

    const PixelConversion::Rgb p = PixelConversion::convertPixel(Y, U, V);
    QCOMPARE(int(p.r), R);
    QCOMPARE(int(p.g), G);
    QCOMPARE(int(p.b), B);

    const int w = 64, h = 2;
    std::vector<uint8_t> yuyv(PixelConversion::yuyvFrameSize(w, h));
    for (size_t i = 0; i < yuyv.size(); i += 4) {
        yuyv[i] = yuyv[i + 2] = static_cast<uint8_t>(Y);
        yuyv[i + 1] = static_cast<uint8_t>(U);
        yuyv[i + 3] = static_cast<uint8_t>(V);
    }
    std::vector<uint8_t> nv12(PixelConversion::nv12FrameSize(w, h), static_cast<uint8_t>(Y));
    for (size_t i = size_t(w) * h; i < nv12.size(); i += 2) {
        nv12[i] = static_cast<uint8_t>(U);
        nv12[i + 1] = static_cast<uint8_t>(V);
    }
    for (Path path : {Path::Reference, Path::Scalar, Path::Ssse3, Path::Avx2, Path::Avx512, Path::Neon}) {
        if (!pathSupported(path))
            continue;
        for (bool isNv12 : {false, true}) {
            std::vector<uint8_t> rgb(3 * w * h, 0xaa);
            if (isNv12)
                convertNv12(path, nv12.data(), w, w, h, rgb.data(), 3 * w);
            else
                convertYuyv(path, yuyv.data(), 2 * w, w, h, rgb.data(), 3 * w);
            for (size_t i = 0; i < rgb.size(); i += 3) {
                const bool same = rgb[i] == R && rgb[i + 1] == G && rgb[i + 2] == B;
                if (!same)
                    QFAIL(qPrintable(QStringLiteral("%1 path %2, pixel %3: %4")
                                         .arg(isNv12 ? "NV12" : "YUYV")
                                         .arg(pathName(path))
                                         .arg(i / 3)
                                         .arg(rgbText(&rgb[i]))));
            }
        }
    }
}

void ConversionTest::frameSizes()
{
    QCOMPARE(PixelConversion::yuyvFrameSize(1920, 1080), size_t(4147200));
    QCOMPARE(PixelConversion::nv12FrameSize(1920, 1080), size_t(3110400));
    QCOMPARE(PixelConversion::yuyvFrameSize(3, 1), size_t(6));
    QCOMPARE(PixelConversion::nv12FrameSize(3, 3), size_t(9 + 6)); // a last odd row has a chroma row of its own
    QCOMPARE(PixelConversion::nv12FrameSize(1, 1), size_t(2));
    QCOMPARE(PixelConversion::yuyvFrameSize(0, 10), size_t(0));
    QCOMPARE(PixelConversion::nv12FrameSize(10, -1), size_t(0));
    // No int overflow on the way.
    QCOMPARE(PixelConversion::yuyvFrameSize(65536, 65536), size_t(1) << 33);
    // Padded rows: up to the last row's own bytes; NV12 chroma at
    // stride * height, one chroma row per two picture rows.
    QCOMPARE(PixelConversion::yuyvFrameSize(6, 2, 16), size_t(16 + 12));
    QCOMPARE(PixelConversion::yuyvFrameSize(1920, 1080, 3840), size_t(4147200));
    QCOMPARE(PixelConversion::yuyvFrameSize(1920, 1080, 4096), size_t(4096 * 1079 + 3840));
    QCOMPARE(PixelConversion::nv12FrameSize(4, 4, 8), size_t(8 * 4 + 8 + 4));
    QCOMPARE(PixelConversion::nv12FrameSize(3, 3, 4), size_t(4 * 3 + 4 + 3));
    QCOMPARE(PixelConversion::nv12FrameSize(1920, 1080, 2048), size_t(2048 * 1080 + 2048 * 539 + 1920));
    QCOMPARE(PixelConversion::nv12FrameSize(1920, 1080, 1920), size_t(3110400));
    // A stride below the row's own bytes describes no frame.
    QCOMPARE(PixelConversion::yuyvFrameSize(6, 2, 11), size_t(0));
    QCOMPARE(PixelConversion::nv12FrameSize(6, 2, 5), size_t(0));
}

// Every (Y, U, V) appears once as a pixel. Pair g of the frame (128 pairs a
// row) carries luma 2P and 2P + 1 with P = (a + b + c) mod 128, U = a + b,
// V = c + 3a (mod 256), where a = g mod 128, b = g / 128 mod 256,
// c = g / 32768: a bijection, so all 2^24 triples occur, and the chroma
// changes from pair to pair so that each vector lane sees every value.
void ConversionTest::exhaustiveYuyv()
{
    FETCH_PATH();
    const int w = 256, h = 65536;
    std::vector<uint8_t> src(PixelConversion::yuyvFrameSize(w, h));
    for (uint32_t g = 0; g < (1u << 23); ++g) {
        const uint32_t a = g & 127, b = (g >> 7) & 255, c = g >> 15;
        const uint32_t P = (a + b + c) & 127;
        uint8_t* s = &src[4 * size_t(g)];
        s[0] = static_cast<uint8_t>(2 * P);
        s[1] = static_cast<uint8_t>((a + b) & 255);
        s[2] = static_cast<uint8_t>(2 * P + 1);
        s[3] = static_cast<uint8_t>((c + 3 * a) & 255);
    }
    std::vector<uint8_t> rgb(3 * size_t(w) * h);
    convertYuyv(path, src.data(), 2 * size_t(w), w, h, rgb.data(), 3 * size_t(w));

    std::vector<bool> seen(1u << 24);
    size_t distinct = 0;
    QString failure;
    const bool ok = matchesFormula(
        rgb.data(), w, h, 3 * size_t(w),
        [&](int x, int y, int& Y, int& U, int& V) {
            const uint8_t* group = &src[2 * size_t(w) * y + 4 * (x / 2)];
            Y = group[2 * (x & 1)];
            U = group[1];
            V = group[3];
            const uint32_t key = (uint32_t(Y) << 16) | (uint32_t(U) << 8) | uint32_t(V);
            distinct += !seen[key];
            seen[key] = true;
        },
        &failure);
    QVERIFY2(ok, qPrintable(failure));
    QCOMPARE(distinct, size_t(1) << 24);
}

// As above for NV12: chroma block g (64 a row) carries U = a + b,
// V = c + 3a and the four luma 4Q .. 4Q + 3 with Q = (a + b + c) mod 64,
// where a = g mod 64, b = g / 64 mod 256, c = g / 16384.
void ConversionTest::exhaustiveNv12()
{
    FETCH_PATH();
    const int w = 128, h = 131072;
    std::vector<uint8_t> src(PixelConversion::nv12FrameSize(w, h));
    uint8_t* chroma = src.data() + size_t(w) * h;
    for (uint32_t g = 0; g < (1u << 22); ++g) {
        const uint32_t a = g & 63, b = (g >> 6) & 255, c = g >> 14;
        const uint32_t Q = (a + b + c) & 63;
        const size_t row = 2 * (g / 64), column = 2 * a;
        uint8_t* top = &src[row * w + column];
        top[0] = static_cast<uint8_t>(4 * Q);
        top[1] = static_cast<uint8_t>(4 * Q + 1);
        top[w] = static_cast<uint8_t>(4 * Q + 2);
        top[w + 1] = static_cast<uint8_t>(4 * Q + 3);
        chroma[2 * size_t(g)] = static_cast<uint8_t>((a + b) & 255);
        chroma[2 * size_t(g) + 1] = static_cast<uint8_t>((c + 3 * a) & 255);
    }
    std::vector<uint8_t> rgb(3 * size_t(w) * h);
    convertNv12(path, src.data(), size_t(w), w, h, rgb.data(), 3 * size_t(w));

    std::vector<bool> seen(1u << 24);
    size_t distinct = 0;
    QString failure;
    const bool ok = matchesFormula(
        rgb.data(), w, h, 3 * size_t(w),
        [&](int x, int y, int& Y, int& U, int& V) {
            Y = src[size_t(w) * y + x];
            const uint8_t* pair = chroma + size_t(w) * (y / 2) + (x & ~1);
            U = pair[0];
            V = pair[1];
            const uint32_t key = (uint32_t(Y) << 16) | (uint32_t(U) << 8) | uint32_t(V);
            distinct += !seen[key];
            seen[key] = true;
        },
        &failure);
    QVERIFY2(ok, qPrintable(failure));
    QCOMPARE(distinct, size_t(1) << 24);
}

// Random frames checked against the layouts as the formats define them:
// YUYV pixels 2j and 2j + 1 of a row share the U, V of group j; NV12 rows
// 2k, 2k + 1 and columns 2j, 2j + 1 share the pair at chroma row k,
// position 2j. 102 pixels: vector blocks of 16 and 32 plus a scalar tail.
// Rows tight and padded (by an odd count too, so that nothing is aligned);
// the padding holds random bytes that must not show.
void ConversionTest::chromaSharing()
{
    FETCH_PATH();
    const int w = 102, h = 6;
    QString failure;
    quint32 seed = 1;
    for (size_t padding : {size_t(0), size_t(3), size_t(26), size_t(128)}) {
        const QString what = QStringLiteral("padding %1: ").arg(padding);
        const size_t yuyvStride = 2 * size_t(w) + padding;
        std::vector<uint8_t> yuyv(yuyvStride * h);
        fillRandom(yuyv.data(), yuyv.size(), ++seed);
        std::vector<uint8_t> rgb(3 * w * h);
        convertYuyv(path, yuyv.data(), yuyvStride, w, h, rgb.data(), 3 * w);
        const bool yuyvOk = matchesFormula(
            rgb.data(), w, h, 3 * w,
            [&](int x, int y, int& Y, int& U, int& V) {
                const uint8_t* group = &yuyv[yuyvStride * y + 4 * (x / 2)];
                Y = group[x % 2 == 0 ? 0 : 2];
                U = group[1];
                V = group[3];
            },
            &failure);
        QVERIFY2(yuyvOk, qPrintable("YUYV " + what + failure));

        const size_t nv12Stride = size_t(w) + padding;
        std::vector<uint8_t> nv12(nv12Stride * (h + h / 2));
        fillRandom(nv12.data(), nv12.size(), ++seed);
        convertNv12(path, nv12.data(), nv12Stride, w, h, rgb.data(), 3 * w);
        const bool nv12Ok = matchesFormula(
            rgb.data(), w, h, 3 * w,
            [&](int x, int y, int& Y, int& U, int& V) {
                Y = nv12[nv12Stride * y + x];
                const uint8_t* pair = &nv12[nv12Stride * h + nv12Stride * (y / 2) + 2 * (x / 2)];
                U = pair[0];
                V = pair[1];
            },
            &failure);
        QVERIFY2(nv12Ok, qPrintable("NV12 " + what + failure));
    }
}

// Odd widths and heights, down to 1x1, source rows tight and padded, and
// destination row strides beyond 3 * width. The source ends at an
// inaccessible page right after the last row's own bytes (its padding is not
// there), and so does the destination (its last row holds exactly 3 * width
// bytes), so any access beyond either faults; the padding between
// destination rows must come back untouched. The last pixel of an odd-width
// row has no V in its own pair and takes the V of the pair before it, the
// byte right before its own Y (YUYV) or U (NV12); 128 when there is none.
void ConversionTest::oddSizesAndStrides()
{
    FETCH_PATH();
    const uint8_t fill = 0x5c;
    quint32 seed = 100;
    for (int w : {1, 2, 3, 4, 5, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 97, 131})
        for (int h : {1, 2, 3, 5})
            for (size_t padding : {size_t(0), size_t(7)})
                for (size_t srcPadding : {size_t(0), size_t(1), size_t(32)})
                    for (bool isNv12 : {false, true}) {
                        const QString what = QStringLiteral("%1 %2x%3 padding %4, source padding %5")
                                                 .arg(isNv12 ? "NV12" : "YUYV")
                                                 .arg(w)
                                                 .arg(h)
                                                 .arg(padding)
                                                 .arg(srcPadding);
                        const size_t srcStride = (isNv12 ? size_t(w) : 2 * size_t(w)) + srcPadding;
                        const size_t lastRow = isNv12 ? size_t(w) : 2 * size_t(w);
                        const size_t rows = isNv12 ? size_t(h) + (size_t(h) + 1) / 2 : size_t(h);
                        GuardedBuffer src(srcStride * (rows - 1) + lastRow);
                        fillRandom(src.data(), src.size(), ++seed);
                        const size_t stride = 3 * size_t(w) + padding;
                        GuardedBuffer dst(stride * (h - 1) + 3 * size_t(w));
                        std::memset(dst.data(), fill, dst.size());
                        if (isNv12)
                            convertNv12(path, src.data(), srcStride, w, h, dst.data(), stride);
                        else
                            convertYuyv(path, src.data(), srcStride, w, h, dst.data(), stride);

                        const uint8_t* s = src.data();
                        QString failure;
                        const bool ok = matchesFormula(
                            dst.data(), w, h, stride,
                            [&](int x, int y, int& Y, int& U, int& V) {
                                const int pair = x & ~1;
                                const bool complete = pair + 1 < w;
                                if (isNv12) {
                                    Y = s[srcStride * y + x];
                                    const uint8_t* uvRow = s + srcStride * h + srcStride * (y / 2);
                                    U = uvRow[pair];
                                    V = complete ? uvRow[pair + 1] : (pair >= 2 ? uvRow[pair - 1] : 128);
                                } else {
                                    const uint8_t* row = s + srcStride * y;
                                    Y = row[2 * x];
                                    U = row[2 * pair + 1];
                                    V = complete ? row[2 * pair + 3] : (pair >= 2 ? row[2 * pair - 1] : 128);
                                }
                            },
                            &failure);
                        QVERIFY2(ok, qPrintable(what + ": " + failure));
                        for (int y = 0; y + 1 < h; ++y)
                            for (size_t i = 3 * size_t(w); i < stride; ++i)
                                QVERIFY2(dst.data()[stride * y + i] == fill,
                                    qPrintable(what + QStringLiteral(": padding of row %1 written").arg(y)));
                    }
}

void ConversionTest::oddWidthTakesTheVBefore_data()
{
    addPathRows(true);
}

// Fixed bytes, every Y, U and V distinct, against values worked out by hand
// from the formula: the last pixel of an odd-width YUYV row takes the V of
// the group before it (210, not its own Y 90); a row one pixel wide takes
// 128. NV12 gets the same from the pair before.
void ConversionTest::oddWidthTakesTheVBefore()
{
    FETCH_PATH();
    const uint8_t yuyv[] = {50, 100, 60, 200, 70, 110, 80, 210, 90, 120};
    uint8_t rgb[15];
    convertYuyv(path, yuyv, sizeof yuyv, 5, 1, rgb, sizeof rgb);
    const uint8_t want[15] = {150, 8, 0, 160, 18, 10, 184, 17, 38, 194, 27, 48, 204, 34, 75};
    for (int x = 0; x < 5; ++x)
        QVERIFY2(std::memcmp(rgb + 3 * x, want + 3 * x, 3) == 0,
            qPrintable(
                QStringLiteral("YUYV pixel %1: %2, want %3").arg(x).arg(rgbText(rgb + 3 * x), rgbText(want + 3 * x))));

    // Luma 50 60 70 80 90, then the chroma row 100 200 110 210 120.
    const uint8_t nv12[] = {50, 60, 70, 80, 90, 100, 200, 110, 210, 120};
    convertNv12(path, nv12, 5, 5, 1, rgb, sizeof rgb);
    for (int x = 0; x < 5; ++x)
        QVERIFY2(std::memcmp(rgb + 3 * x, want + 3 * x, 3) == 0,
            qPrintable(
                QStringLiteral("NV12 pixel %1: %2, want %3").arg(x).arg(rgbText(rgb + 3 * x), rgbText(want + 3 * x))));

    const uint8_t narrow[] = {99, 180};
    convertYuyv(path, narrow, 2, 1, 1, rgb, 3);
    QCOMPARE(rgbText(rgb), QStringLiteral("(99, 81, 191)"));
    convertNv12(path, narrow, 1, 1, 1, rgb, 3);
    QCOMPARE(rgbText(rgb), QStringLiteral("(99, 81, 191)"));
}

void ConversionTest::paddedRows_data()
{
    addPathRows(true);
}

// A 1920-wide frame with rows padded to the next 128 bytes, as PCIe and SoC
// capture hardware sends NV12: every kernel gives the bytes of the same
// picture packed tightly, and the padding (filled with bytes that would
// colour the picture) never shows.
void ConversionTest::paddedRows()
{
    FETCH_PATH();
    const int w = 1918, h = 6; // not a multiple of any block: the scalar tail runs too
    for (bool isNv12 : {false, true}) {
        const size_t row = isNv12 ? size_t(w) : 2 * size_t(w);
        const size_t padded = (row + 127) / 128 * 128;
        const size_t rows = isNv12 ? size_t(h) + size_t(h) / 2 : size_t(h);
        std::vector<uint8_t> tight(row * rows), wide(padded * rows, 0xff);
        fillRandom(tight.data(), tight.size(), isNv12 ? 21 : 22);
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(&wide[padded * r], &tight[row * r], row);
        std::vector<uint8_t> fromTight(3 * size_t(w) * h), fromWide(3 * size_t(w) * h, 0);
        if (isNv12) {
            PixelConversion::nv12ToRgb888Reference(tight.data(), row, w, h, fromTight.data(), 3 * size_t(w));
            convertNv12(path, wide.data(), padded, w, h, fromWide.data(), 3 * size_t(w));
        } else {
            PixelConversion::yuyvToRgb888Reference(tight.data(), row, w, h, fromTight.data(), 3 * size_t(w));
            convertYuyv(path, wide.data(), padded, w, h, fromWide.data(), 3 * size_t(w));
        }
        QVERIFY2(fromWide == fromTight, isNv12 ? "NV12" : "YUYV");
    }
}

void ConversionTest::emptyOrInvalidFramesWriteNothing()
{
    std::vector<uint8_t> src(64, 77);
    std::vector<uint8_t> dst(64, 0xee);
    const std::vector<uint8_t> untouched = dst;
    PixelConversion::yuyvToRgb888(src.data(), 8, 0, 4, dst.data(), 12);
    PixelConversion::nv12ToRgb888(src.data(), 4, 4, 0, dst.data(), 12);
    PixelConversion::yuyvToRgb888(src.data(), 8, -2, 2, dst.data(), 12);
    PixelConversion::nv12ToRgb888(nullptr, 4, 4, 2, dst.data(), 12);
    PixelConversion::yuyvToRgb888(src.data(), 8, 4, 2, nullptr, 12);
    PixelConversion::yuyvToRgb888(src.data(), 8, 4, 2, dst.data(), 11); // stride below 3 * width
    PixelConversion::nv12ToRgb888Reference(src.data(), 4, 4, 2, dst.data(), 11);
    PixelConversion::yuyvToRgb888Reference(src.data(), 8, 0, 2, dst.data(), 12);
    // Source strides below the row's own bytes.
    PixelConversion::yuyvToRgb888(src.data(), 7, 4, 2, dst.data(), 12);
    PixelConversion::yuyvToRgb888Reference(src.data(), 0, 4, 2, dst.data(), 12);
    PixelConversion::nv12ToRgb888(src.data(), 3, 4, 2, dst.data(), 12);
    PixelConversion::nv12ToRgb888Reference(src.data(), 3, 4, 2, dst.data(), 12);
    korvane::test::rgb32ToRgb888(src.data(), 15, 4, 2, dst.data(), 12); // source stride below 4 * width
    QVERIFY(dst == untouched);
}

// Random Format_RGB32 images, alpha byte included, against Qt's own
// conversion, into QImage rows (padded to 4 bytes for odd widths).
void ConversionTest::rgb32MatchesQt()
{
    FETCH_PATH();
    const QList<QSize> sizes {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {15, 2}, {16, 4}, {17, 5}, {31, 3}, {33, 7}, {64, 2},
        {101, 9}, {640, 4}, {1921, 3}};
    quint32 seed = 7;
    for (const QSize& size : sizes) {
        QImage image(size, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            fillRandom(image.scanLine(y), 4 * size_t(image.width()), ++seed);
        const QImage expected = image.convertToFormat(QImage::Format_RGB888);
        QImage actual(size, QImage::Format_RGB888);
        actual.fill(Qt::magenta);
        korvane::test::rgb32ToRgb888(kernelOf(path), image.constBits(), image.bytesPerLine(), image.width(),
            image.height(), actual.bits(), actual.bytesPerLine());
        for (int y = 0; y < image.height(); ++y)
            QVERIFY2(std::memcmp(actual.constScanLine(y), expected.constScanLine(y), 3 * size_t(image.width())) == 0,
                qPrintable(QStringLiteral("%1x%2 row %3").arg(size.width()).arg(size.height()).arg(y)));
        QCOMPARE(actual, expected);
    }
}

// Tightly packed rows ending at an inaccessible page on both sides.
void ConversionTest::rgb32StaysInBounds()
{
    FETCH_PATH();
    for (int w : {1, 7, 10, 11, 12, 19, 35, 66})
        for (int h : {1, 3}) {
            GuardedBuffer src(4 * size_t(w) * h);
            fillRandom(src.data(), src.size(), uint32_t(w * 10 + h));
            GuardedBuffer dst(3 * size_t(w) * h);
            korvane::test::rgb32ToRgb888(kernelOf(path), src.data(), 4 * w, w, h, dst.data(), 3 * w);
            for (size_t i = 0; i < size_t(w) * h; ++i) {
                const uint8_t* s = src.data() + 4 * i;
                const uint8_t* d = dst.data() + 3 * i;
                QVERIFY2(d[0] == s[2] && d[1] == s[1] && d[2] == s[0],
                    qPrintable(QStringLiteral("%1x%2 pixel %3").arg(w).arg(h).arg(i)));
            }
        }
}

// Packing a decoded picture within its own buffer, rows keeping their stride.
void ConversionTest::rgb32InPlace()
{
    FETCH_PATH();
    quint32 seed = 50;
    for (const QSize& size : {QSize(1, 1), QSize(2, 3), QSize(11, 2), QSize(16, 3), QSize(45, 4), QSize(1920, 3)}) {
        QImage image(size, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            fillRandom(image.scanLine(y), 4 * size_t(image.width()), ++seed);
        const QImage expected = image.convertToFormat(QImage::Format_RGB888);
        uint8_t* bits = image.bits();
        const size_t stride = image.bytesPerLine();
        korvane::test::rgb32ToRgb888(kernelOf(path), bits, stride, image.width(), image.height(), bits, stride);
        for (int y = 0; y < image.height(); ++y)
            QVERIFY2(std::memcmp(bits + stride * y, expected.constScanLine(y), 3 * size_t(image.width())) == 0,
                qPrintable(QStringLiteral("%1x%2 row %3").arg(size.width()).arg(size.height()).arg(y)));
    }
}

QTEST_GUILESS_MAIN(ConversionTest)
#include "conversion_test.moc"
