#pragma once

#include <QImage>
#include <QString>

#include <cstddef>

// Decodes one Motion-JPEG frame with libjpeg-turbo straight into a
// QImage::Format_RGB888 image, row stride and all, with no intermediate
// picture. The pixels are those of the toolkit's JPEG reader followed by a
// conversion to RGB888: same library, same IDCT and upsampling. A plain
// class so that the capture thread, the decoding pool, the tests, the fuzzer
// and the benchmarks share one path. One object is used by one thread at a
// time; every thread that decodes needs its own.
class MjpegDecoder
{
public:
    MjpegDecoder();
    ~MjpegDecoder();
    MjpegDecoder(MjpegDecoder&& other) noexcept;
    MjpegDecoder& operator=(MjpegDecoder&& other) noexcept;
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;

    // False when the library could not give a handle; decode() then fails.
    bool isValid() const { return handle != nullptr; }

    // The decoded picture in the size the JPEG states, or a null image when
    // the frame does not decode (damaged beyond repair, empty, a kind the
    // library cannot turn into RGB, or a picture above maxImageBytes).
    // Damage that the library can work around (data cut short, bytes lost
    // before a marker) still gives a picture; warning() then says what.
    QImage decode(const void* data, size_t size);

    // The library's warning for the last decode(), empty when there was none.
    const QString& warning() const { return lastWarning; }

    // Pictures whose RGB888 pixels would take more than this are refused
    // before anything is allocated, like the toolkit's reader refuses images
    // above its allocation limit.
    static constexpr size_t kMaxImageBytes = size_t(256) << 20;

private:
    QImage decodeCmyk(const unsigned char* data, unsigned long size, int width, int height);

    void* handle = nullptr; // tjhandle
    QString lastWarning;
};
