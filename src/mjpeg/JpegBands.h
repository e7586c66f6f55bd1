#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One band of a frame: a run of whole restart intervals that is decoded on
// its own, as a frame of its own, and writes its rows of the picture.
struct JpegBand {
    // The band's entropy-coded bytes in the frame, up to the marker that
    // ends its last interval.
    size_t dataFrom = 0;
    size_t dataTo = 0;
    int firstInterval = 0;
    int intervals = 0;
    int top = 0; // the picture row the band's own frame starts at
    int rows = 0; // the height its own frame header states
    int ownedTop = 0; // the rows it writes: [ownedTop, ownedBottom)
    int ownedBottom = 0;
    // Its own frame is read to the end marker, so that what follows its last
    // interval is checked as in the whole frame; otherwise the band ends
    // inside the interval that only gives its last rows their neighbours.
    bool toEnd = false;
};

// Finds out whether a Motion-JPEG frame can be decoded in bands of rows that
// give, row for row, the pixels of the whole frame, and where those bands
// lie. That is so only for plain frames: baseline Huffman coding, 8 bits,
// one interleaved scan, grey or three components with the first sampled 1x1,
// 2x1, 1x2 or 2x2 and the others 1x1, and restart intervals of whole MCU
// rows, every one of them ended by its marker, RST0..RST7 in turn, the last
// by the end marker. Anything else is decoded whole.
//
// A band's own frame is the frame's header with the height changed, its
// intervals with their markers renumbered from RST0, and an end marker.
// Where chroma is sampled vertically, the library's upsampling reads the
// chroma rows above and below each row: a band then also decodes the MCU row
// above and the one below the rows it writes.
class JpegBands
{
public:
    // False when the frame has to be decoded whole.
    bool scan(const uint8_t* data, size_t size);

    // Up to `wanted` bands of about equal height that cover the picture,
    // from the frame scan() accepted last. Fewer when the frame has fewer
    // intervals; one band means there is nothing to share.
    std::vector<JpegBand> plan(int wanted) const;

    // The band's own frame, made from the frame scan() accepted.
    void buildStream(const uint8_t* data, const JpegBand& band, std::vector<uint8_t>& out) const;

    int width() const { return frameWidth; }
    int height() const { return frameHeight; }
    int intervals() const { return int(markers.size()); }

private:
    bool parseHeader(const uint8_t* data, size_t size);
    bool findMarkers(const uint8_t* data, size_t size);

    size_t headerEnd = 0; // where the entropy-coded data begins
    size_t heightAt = 0; // the frame header's height field
    int frameWidth = 0;
    int frameHeight = 0;
    int mcuRowHeight = 8;
    int mcuRows = 0;
    int intervalRows = 0; // MCU rows per restart interval
    int restartInterval = 0; // in MCUs
    int components = 0;
    int lumaH = 1, lumaV = 1;
    bool neighbours = false; // a band decodes an MCU row more above and below those it writes
    // Where the marker that ends each interval lies (RSTn, the last one EOI).
    std::vector<size_t> markers;
};
