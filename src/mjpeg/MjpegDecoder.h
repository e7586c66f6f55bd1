#pragma once

#include <QImage>
#include <QString>

#include <cstddef>
#include <memory>

class JpegBands;
struct JpegBand;

// Decodes one Motion-JPEG frame with libjpeg-turbo straight into a
// QImage::Format_RGB888 image, row stride and all, with no intermediate
// picture. The pixels are those of the toolkit's JPEG reader followed by a
// conversion to RGB888: the same library with the same IDCT, upsampling
// and colour conversion, and the same line between warnings (the picture
// is kept) and errors (it is not). A plain class so that the capture
// thread, the decoding pool, the tests, the fuzzer and the benchmarks share
// one path. One object is used by one thread at a time; every thread that
// decodes needs its own.
class MjpegDecoder
{
public:
    MjpegDecoder();
    ~MjpegDecoder();
    MjpegDecoder(MjpegDecoder&& other) noexcept;
    MjpegDecoder& operator=(MjpegDecoder&& other) noexcept;
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;

    // False when the library could not set up a decompressor (or after a
    // move); decode() then fails.
    bool isValid() const { return state != nullptr; }

    // The decoded picture in the size the JPEG states, or a null image when
    // the frame does not decode (an error in the data, empty, a kind the
    // library cannot turn into RGB, or a picture above kMaxImageBytes).
    // Damage that the library works around (data cut short, bytes lost
    // before a marker) still gives a picture; warning() then says what.
    QImage decode(const void* data, size_t size);

    // Decodes one band of a frame that `layout` has scanned into its rows of
    // a picture of the frame's size (RGB888 rows `stride` bytes apart from
    // `bits`), and nothing else. True when the band decoded with neither an
    // error nor a warning: then its rows are those of decode(). Otherwise
    // they are undefined and the frame is to be decoded whole, which gives
    // the picture and the warning the library makes of the damage. Bands of
    // one frame may be decoded at once by different decoders.
    bool decodeBand(const void* data, const JpegBands& layout, const JpegBand& band, uchar* bits, size_t stride);

    // The frame in up to `bands` bands, one after the other on this decoder,
    // or whole where it cannot be banded or a band fails: the path of the
    // decoding pool on one thread, for checks and measurements.
    QImage decodeInBands(const void* data, size_t size, int bands);
    // How many bands made the last decodeInBands() picture; 0 when it was
    // decoded whole.
    int bandsUsed() const { return lastBands; }

    // The library's first warning of the last decode(), empty when there
    // was none.
    const QString& warning() const { return lastWarning; }
    // Why the last decode() gave no picture: the library's error, or what
    // was refused before it was asked. Empty when it gave one.
    const QString& error() const { return lastError; }

    // Pictures whose RGB888 pixels would take more than this are refused
    // before anything is allocated, as the toolkit's reader refuses images
    // above its allocation limit.
    static constexpr size_t kMaxImageBytes = size_t(256) << 20;
    // Progressive frames with more scans than this are refused: a few
    // hundred bytes could otherwise keep a decoder busy for seconds.
    static constexpr int kMaxScans = 500;

    struct State; // the library's decompressor; opaque

private:
    std::unique_ptr<State> state;
    QString lastWarning;
    QString lastError;
    int lastBands = 0;
};
