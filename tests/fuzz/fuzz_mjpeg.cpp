// Motion-JPEG frames, whole, damaged and cut short, through
// CaptureThread::decodeMJPEG and processFrame, one after the other on the
// same decoder, so that anything one decode leaves for the next shows; and
// in bands, which must give the whole decode's picture or none when it gives
// none. Seeded with JPEGs of several subsamplings and sizes, some with
// restart markers after every MCU row or every second, made at test time. An
// image that comes back is a non-null RGB888 image; nothing is read past the
// frame.

#include "FuzzSupport.h"
#include "capture/CaptureThread.h"
#include "mjpeg/MjpegDecoder.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <vector>

class CaptureThreadFuzz
{
public:
    static QImage decode(const CaptureThread& t, const void* data, unsigned long size)
    {
        return t.decodeMJPEG(data, size);
    }
    static void process(CaptureThread& t, const void* data, unsigned long size) { t.processFrame(data, size); }
};

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    korvane::fuzz::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Mutations soon make headers that state pictures of many megapixels;
    // decoding those (in libjpeg, uninstrumented) would take most of the time
    // without reaching new code. Only pictures of up to 64 Ki pixels are
    // decoded.
    {
        QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        const QSize stated = QImageReader(&buffer, "JPEG").size();
        if (qint64(stated.width()) * stated.height() > (qint64(1) << 16))
            return 0;
    }
    CaptureThread t(QStringLiteral("/dev/video-fuzz"), 30);
    const QImage image = CaptureThreadFuzz::decode(t, data, size);
    if (!image.isNull()) {
        FUZZ_CHECK(image.format() == QImage::Format_RGB888);
        FUZZ_CHECK(image.width() > 0 && image.height() > 0);
    }

    std::vector<QImage> out;
    QObject::connect(
        &t, &CaptureThread::frameReady, &t, [&](const QImage& i) { out.push_back(i); }, Qt::DirectConnection);
    CaptureThreadFuzz::process(t, data, static_cast<unsigned long>(size));
    FUZZ_CHECK(out.size() == (image.isNull() ? 0u : 1u));
    for (const QImage& i : out)
        FUZZ_CHECK(i.format() == QImage::Format_RGB888 && i.size() == image.size());

    static MjpegDecoder banded;
    for (int bands : {2, 3}) {
        const QImage inBands = banded.decodeInBands(data, size, bands);
        FUZZ_CHECK(inBands.isNull() == image.isNull());
        FUZZ_CHECK(inBands == image);
    }
    return 0;
}
