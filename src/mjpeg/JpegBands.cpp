/*
 * Checks whether a JPEG frame can be cut at its restart markers into bands of MCU rows, and builds
 * a small JPEG of its own for each band. scan() reads the header and records where each restart
 * interval ends, plan() turns those offsets into bands, and buildStream() puts the header before
 * one band's data. The offsets belong to the scanned bytes, so buildStream() needs the same data.
 */
#include "mjpeg/JpegBands.h"

#include <algorithm>
#include <cstring>

namespace {

unsigned be16(const uint8_t* p)
{
    return unsigned(p[0]) << 8 | p[1];
}

} // namespace

// The segments before the scan, strictly: a marker right where the last
// segment ended, no fill bytes, no kind the bands cannot follow. The library
// is more forgiving; such frames are decoded whole.
bool JpegBands::parseHeader(const uint8_t* data, size_t size)
{
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8)
        return false;
    bool haveFrame = false;
    // A frame without this segment must not inherit the interval of the frame scanned before it.
    restartInterval = 0;
    size_t at = 2;
    for (;;) {
        if (at + 4 > size || data[at] != 0xff)
            return false;
        const uint8_t code = data[at + 1];
        const size_t length = be16(data + at + 2);
        if (length < 2 || at + 2 + length > size)
            return false;
        const uint8_t* body = data + at + 4;
        switch (code) {
        case 0xc0: // baseline
        case 0xc1: { // extended sequential, Huffman
            if (haveFrame || length < 8 || body[0] != 8)
                return false;
            // The marker, the length and the precision byte come before the height, which
            // buildStream() overwrites for each band.
            heightAt = at + 5;
            frameHeight = int(be16(body + 1));
            frameWidth = int(be16(body + 3));
            components = body[5];
            if (frameWidth == 0 || frameHeight == 0 || (components != 1 && components != 3)
                || length != 8 + 3 * size_t(components))
                return false;
            lumaH = body[7] >> 4;
            lumaV = body[7] & 15;
            if (components == 1 && (lumaH != 1 || lumaV != 1))
                return false;
            if (lumaH < 1 || lumaH > 2 || lumaV < 1 || lumaV > 2)
                return false;
            for (int c = 1; c < components; ++c)
                if (body[7 + 3 * c] != 0x11)
                    return false;
            haveFrame = true;
            break;
        }
        case 0xdd: // restart interval
            if (length != 4)
                return false;
            restartInterval = int(be16(body));
            break;
        case 0xda: { // the scan: all components, the whole spectrum, in one go
            const int inScan = length >= 3 ? body[0] : 0;
            if (!haveFrame || inScan != components || length != 6 + 2 * size_t(inScan))
                return false;
            const uint8_t* tail = body + 1 + 2 * inScan;
            if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0)
                return false;
            headerEnd = at + 2 + length;
            return true;
        }
        case 0xc4: // Huffman tables
        case 0xdb: // quantisation tables
        case 0xfe: // comment
            break;
        default:
            if (code < 0xe0 || code > 0xef) // application segments pass
                return false;
        }
        at += 2 + length;
    }
}

// Every interval ends with the next marker in turn, and no other marker
// comes before the end marker.
bool JpegBands::findMarkers(const uint8_t* data, size_t size)
{
    const int mcuWidth = 8 * lumaH;
    const int mcusPerRow = (frameWidth + mcuWidth - 1) / mcuWidth;
    mcuRowHeight = 8 * lumaV;
    mcuRows = (frameHeight + mcuRowHeight - 1) / mcuRowHeight;
    // Each interval must hold whole MCU rows, so that a band starts at the left edge. At 1920x1080
    // with 2x2 luma a row has 120 MCUs and there are 68 rows; an interval of 240 then covers 2
    // rows, and 34 are expected.
    if (restartInterval <= 0 || restartInterval % mcusPerRow != 0)
        return false;
    intervalRows = restartInterval / mcusPerRow;
    const size_t expected = size_t((mcuRows + intervalRows - 1) / intervalRows);
    if (expected < 2)
        return false;
    markers.clear();
    markers.reserve(expected);
    size_t at = headerEnd;
    for (;;) {
        const void* found = at < size ? std::memchr(data + at, 0xff, size - at) : nullptr;
        if (!found)
            return false;
        const size_t ff = size_t(static_cast<const uint8_t*>(found) - data);
        if (ff + 1 >= size)
            return false;
        const uint8_t code = data[ff + 1];
        at = ff + 2;
        if (code == 0x00) // a stuffed 0xff data byte
            continue;
        if (code == 0xd9) {
            markers.push_back(ff);
            return markers.size() == expected;
        }
        // Restart markers count modulo 8, so a missing or repeated one fails here. The last
        // interval has to end with 0xd9 instead.
        if (code != 0xd0 + (markers.size() & 7) || markers.size() + 1 >= expected)
            return false;
        markers.push_back(ff);
    }
}

bool JpegBands::scan(const uint8_t* data, size_t size)
{
    const bool ok = data && parseHeader(data, size) && findMarkers(data, size);
    // Offsets from an earlier or half-read frame must not survive; the size fields may still hold
    // the rejected frame's values.
    if (!ok)
        markers.clear();
    neighbours = ok && lumaV == 2;
    return ok;
}

std::vector<JpegBand> JpegBands::plan(int wanted) const
{
    std::vector<JpegBand> bands;
    const int count = intervals();
    if (count == 0)
        return bands;
    const int extra = neighbours ? 1 : 0;
    // Band edges on interval boundaries, in MCU rows. A band that decodes
    // the row below its own needs one there.
    std::vector<int> edges {0};
    wanted = std::clamp(wanted, 1, count);
    for (int i = 1; i < wanted; ++i) {
        const int edge = int(int64_t(i) * count / wanted) * intervalRows;
        // With overlap, the band starting here owns rows only from edge + 1, so one more MCU row
        // must follow.
        if (edge > edges.back() && edge + extra <= mcuRows - 1)
            edges.push_back(edge);
    }
    edges.push_back(mcuRows);
    const int n = int(edges.size()) - 1;
    bands.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const int from = edges[size_t(i)], to = edges[size_t(i) + 1];
        const bool last = i == n - 1;
        // With overlap, 68 MCU rows in 3 bands of one-row intervals get the edges 0, 22, 45 and
        // 68. The middle band decodes rows 22 to 46 but owns 23 to 45, which is pixel rows 368 up
        // to 736. The bands beside it own up to 368 and from 736, so each pixel row has one owner.
        const int lastRow = last ? mcuRows - 1 : to - 1 + 2 * extra;
        JpegBand b;
        b.top = from * mcuRowHeight;
        b.rows = std::min(frameHeight, (lastRow + 1) * mcuRowHeight) - b.top;
        b.ownedTop = i == 0 ? 0 : (from + extra) * mcuRowHeight;
        b.ownedBottom = last ? frameHeight : (to + extra) * mcuRowHeight;
        b.firstInterval = from / intervalRows;
        // Data is cut only at markers, so the last interval is taken whole even when lastRow lies
        // inside it.
        b.intervals = lastRow / intervalRows - b.firstInterval + 1;
        b.dataFrom = b.firstInterval == 0 ? headerEnd : markers[size_t(b.firstInterval) - 1] + 2;
        b.dataTo = markers[size_t(b.firstInterval + b.intervals) - 1];
        // False when an overlap row is decoded below the owned ones.
        b.toEnd = b.top + b.rows == b.ownedBottom;
        bands.push_back(b);
    }
    return bands;
}

void JpegBands::buildStream(const uint8_t* data, const JpegBand& band, std::vector<uint8_t>& out) const
{
    const size_t dataBytes = band.dataTo - band.dataFrom;
    out.resize(headerEnd + dataBytes + 2);
    uint8_t* p = out.data();
    std::memcpy(p, data, headerEnd);
    // The header must announce the band's own height; it fits two bytes because it is at most
    // frameHeight.
    p[heightAt] = uint8_t(band.rows >> 8);
    p[heightAt + 1] = uint8_t(band.rows);
    std::memcpy(p + headerEnd, data + band.dataFrom, dataBytes);
    // The library expects RST0 after the first interval of a scan.
    for (int j = 0; j + 1 < band.intervals; ++j) {
        const size_t marker = markers[size_t(band.firstInterval + j)];
        // In a band that starts at interval 22 the first marker is numbered 22 & 7 = 6 and becomes
        // 0. The marker at dataTo is not copied; 0xd9 takes its place.
        p[headerEnd + (marker - band.dataFrom) + 1] = uint8_t(0xd0 + (j & 7));
    }
    p[headerEnd + dataBytes] = 0xff;
    p[headerEnd + dataBytes + 1] = 0xd9;
}
