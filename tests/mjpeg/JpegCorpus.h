#pragma once

// Motion-JPEG test frames, made here with libjpeg itself so that every
// sampling, coding and colour space that a frame can use is at hand without
// binaries in the tree: a detailed picture with grain, as grabbers send, in
// any size; and damaged copies of such frames. Also what decoded frames are
// judged against: the toolkit's own reader.

#include <QByteArray>
#include <QImage>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "JpegWriter.h"

namespace jpeg_corpus {

struct Options {
    int width = 64;
    int height = 48;
    int quality = 85;
    // Luma sampling factors; chroma is 1x1. 1x1 is 4:4:4, 2x1 4:2:2, 2x2 4:2:0.
    int lumaH = 2, lumaV = 1;
    // Sampling of the first chroma component, for unusual layouts.
    int chromaH = 1, chromaV = 1;
    J_COLOR_SPACE inSpace = JCS_RGB; // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    J_COLOR_SPACE jpegSpace = JCS_UNKNOWN; // JCS_UNKNOWN: the library's default for inSpace
    bool progressive = false;
    bool arithmetic = false;
    bool optimize = false;
    int restartInterval = 0; // in MCUs
    int restartRows = 0; // in MCU rows
    unsigned seed = 1;
    // When 0..255: a flat 32 x 32 block of this level in the top-left
    // corner, so that a decoded frame tells which one it was.
    int mark = -1;
};

// A picture with smooth shading, hard edges and grain, in `components`
// bytes per pixel.
inline std::vector<uint8_t> picture(int w, int h, int components, unsigned seed)
{
    std::vector<uint8_t> px(size_t(w) * size_t(h) * size_t(components));
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * size_t(components)];
            for (int c = 0; c < components; ++c) {
                double v = 128 + 90 * std::sin(x * (0.05 + 0.03 * c) + y * 0.021 * (c + 1));
                if (((x / 9) + (y / 7)) % 4 == c % 4)
                    v = c * 60 + 20; // hard-edged blocks
                v += int(rng.bounded(17)) - 8; // grain
                p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    return px;
}

inline QByteArray encode(const Options& o)
{
    const int components = o.inSpace == JCS_GRAYSCALE ? 1 : o.inSpace == JCS_CMYK ? 4 : 3;
    // The last picture is kept: the 1080p ones take a while to draw.
    static std::vector<uint8_t> last;
    static int lastKey[4] = {};
    const int key[4] = {o.width, o.height, components, int(o.seed)};
    if (!std::equal(key, key + 4, lastKey)) {
        last = picture(o.width, o.height, components, o.seed);
        std::copy(key, key + 4, lastKey);
    }
    std::vector<uint8_t> px = last;
    if (o.mark >= 0)
        for (int y = 0; y < std::min(32, o.height); ++y)
            for (int x = 0; x < std::min(32, o.width); ++x)
                for (int c = 0; c < components; ++c)
                    px[(size_t(y) * size_t(o.width) + size_t(x)) * size_t(components) + size_t(c)] = uint8_t(o.mark);
    jpeg_writer::Settings s;
    s.quality = o.quality;
    s.lumaH = o.lumaH;
    s.lumaV = o.lumaV;
    s.chromaH = o.chromaH;
    s.chromaV = o.chromaV;
    s.jpegSpace = o.jpegSpace;
    s.progressive = o.progressive;
    s.arithmetic = o.arithmetic;
    s.optimize = o.optimize;
    s.restartInterval = o.restartInterval;
    s.restartRows = o.restartRows;
    return jpeg_writer::encode(px.data(), size_t(o.width) * size_t(components), o.width, o.height, components,
        o.inSpace, s);
}

// A grabber's frame: 4:2:2 at quality 85.
inline QByteArray grabberFrame(int w, int h, unsigned seed = 1, int mark = -1)
{
    Options o;
    o.width = w;
    o.height = h;
    o.seed = seed;
    o.mark = mark;
    return encode(o);
}

// The frame with `count` bytes set to 0xff from `at` on: entropy-coded data
// that now holds marker prefixes.
inline QByteArray flipped(QByteArray jpeg, qsizetype at, int count = 1)
{
    for (int i = 0; i < count && at + i < jpeg.size(); ++i)
        jpeg[at + i] = char(0xff);
    return jpeg;
}

// Position of the first marker `code` (0xc0 for SOF0, 0xda for SOS), or -1.
inline qsizetype marker(const QByteArray& jpeg, uint8_t code)
{
    for (qsizetype i = 0; i + 1 < jpeg.size(); ++i)
        if (uint8_t(jpeg[i]) == 0xff && uint8_t(jpeg[i + 1]) == code)
            return i;
    return -1;
}

// The frame with the size in its baseline frame header replaced.
inline QByteArray withStatedSize(QByteArray jpeg, int w, int h)
{
    const qsizetype sof = marker(jpeg, 0xc0);
    if (sof < 0 || sof + 9 > jpeg.size())
        return {};
    jpeg[sof + 5] = char(h >> 8);
    jpeg[sof + 6] = char(h);
    jpeg[sof + 7] = char(w >> 8);
    jpeg[sof + 8] = char(w);
    return jpeg;
}

// The frame without the header segments of marker `code` (0xdb: the
// quantisation tables, 0xc4: the Huffman tables), as abbreviated streams
// send it. Segments are followed from the start marker to the first scan.
inline QByteArray withoutSegments(const QByteArray& jpeg, uint8_t code)
{
    QByteArray out = jpeg.left(2);
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xff && uint8_t(jpeg[at + 1]) != 0xda) {
        const qsizetype length = 2 + (uint8_t(jpeg[at + 2]) << 8 | uint8_t(jpeg[at + 3]));
        if (uint8_t(jpeg[at + 1]) != code)
            out += jpeg.mid(at, length);
        at += length;
    }
    return out + jpeg.mid(at);
}

// The frame with an Exif segment after the start marker that states the
// given orientation (6: turned by 90 degrees).
inline QByteArray withExifOrientation(const QByteArray& jpeg, int orientation)
{
    const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, // little-endian header, first IFD at 8
        1, 0, // one entry
        0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0, // Orientation, SHORT, 1 value
        0, 0, 0, 0}; // no next IFD
    QByteArray body = QByteArray("Exif\0\0", 6) + QByteArray(reinterpret_cast<const char*>(tiff), sizeof tiff);
    const int length = int(body.size()) + 2;
    QByteArray segment("\xff\xe1", 2);
    segment.append(char(length >> 8)).append(char(length & 0xff)).append(body);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The toolkit's reader followed by its conversion to RGB888: the reference
// every decode is held to. Null where the reader refuses the frame.
inline QImage reference(const QByteArray& jpeg)
{
    QImage image = QImage::fromData(jpeg, "JPEG");
    return image.isNull() ? image : image.convertToFormat(QImage::Format_RGB888);
}

// The first differing pixel, for a readable failure; empty when equal.
inline QString firstDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return QStringLiteral("size %1x%2 vs %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QStringLiteral("pixel (%1, %2): %3 vs %4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16)
                    .arg(b.pixel(x, y), 8, 16);
    return {};
}

} // namespace jpeg_corpus
