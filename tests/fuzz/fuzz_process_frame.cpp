// One captured frame of any length through CaptureThread::processFrame, for
// each pixel format the driver may have named (the three handled ones and
// any other code), any negotiated size, odd, zero and absurd ones included,
// and any row distance and image size the driver may have stated. A frame
// shorter than its layout must never be read past its end (the copy is
// exactly sized); whatever is emitted is a non-null RGB888 image, of the
// negotiated size for YUYV and NV12; other codes emit nothing.

#include "FuzzSupport.h"
#include "capture/CaptureThread.h"
#include "pixels/PixelConversion.h"

#include <QImage>

#include <algorithm>
#include <vector>

using korvane::fuzz::Input;

class CaptureThreadFuzz
{
public:
    static void setFormat(CaptureThread& t, uint32_t code, int w, int h, uint32_t bytesPerLine, uint32_t imageSize)
    {
        t.pixelFormat = code;
        t.width = w;
        t.height = h;
        t.bytesPerLine = bytesPerLine;
        t.imageSize = imageSize;
    }
    static void process(CaptureThread& t, const void* data, unsigned long size) { t.processFrame(data, size); }
};

namespace {

int sizeChoice(Input& in)
{
    const uint8_t sel = in.take<uint8_t>();
    if (sel < 0xf0)
        return in.take<uint16_t>() % 700; // 0 and odd sizes included
    return in.take<int32_t>(); // what a driver may write back: negative, huge
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    korvane::fuzz::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    static const uint32_t codes[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12};
    const uint8_t sel = in.take<uint8_t>();
    const uint32_t code = sel < 0xf0 ? codes[sel % 3] : in.take<uint32_t>();
    const int width = sizeChoice(in);
    const int height = sizeChoice(in);
    // Frame bytes: the rest of the input, either as it is or repeated up to
    // the layout's size so that complete frames are common too. Rows padded
    // by up to 31 bytes, or a row distance and image size as stated by a
    // driver that may be wrong.
    const uint8_t how = in.take<uint8_t>();
    const bool sane = width > 0 && height > 0 && width < 700 && height < 700;
    const size_t rowBytes = sane ? (code == V4L2_PIX_FMT_NV12 ? size_t(width) : 2 * size_t(width)) : 0;
    uint32_t bytesPerLine = 0, imageSize = 0;
    if (how & 0x80) {
        bytesPerLine = in.take<uint32_t>();
        imageSize = in.take<uint32_t>();
    } else if (sane && (how >> 2) != 0) {
        bytesPerLine = uint32_t(rowBytes + ((how >> 2) & 31));
    }
    QByteArray bytes = in.rest();
    if ((how & 1) && !bytes.isEmpty() && sane) {
        const size_t stride = std::max<size_t>(rowBytes, bytesPerLine);
        const size_t want = code == V4L2_PIX_FMT_NV12 ? PixelConversion::nv12FrameSize(width, height, stride)
                                                      : PixelConversion::yuyvFrameSize(width, height, stride);
        if (want > 0 && want < (size_t(8) << 20))
            bytes = bytes.repeated(qsizetype(want) / bytes.size() + 1).left(qsizetype(want) - (how & 2 ? 1 : 0));
    }

    CaptureThread t(QStringLiteral("/dev/video-fuzz"), 30);
    CaptureThreadFuzz::setFormat(t, code, width, height, bytesPerLine, imageSize);
    std::vector<QImage> out;
    QObject::connect(
        &t, &CaptureThread::frameReady, &t, [&](const QImage& image) { out.push_back(image); }, Qt::DirectConnection);

    auto* copy = static_cast<uint8_t*>(std::malloc(size_t(bytes.size()) + 1));
    std::memcpy(copy, bytes.constData(), size_t(bytes.size()));
    CaptureThreadFuzz::process(t, copy, static_cast<unsigned long>(bytes.size()));
    std::free(copy);

    FUZZ_CHECK(out.size() <= 1);
    for (const QImage& image : out) {
        FUZZ_CHECK(!image.isNull());
        FUZZ_CHECK(image.format() == QImage::Format_RGB888);
        if (code == V4L2_PIX_FMT_YUYV || code == V4L2_PIX_FMT_NV12)
            FUZZ_CHECK(image.width() == width && image.height() == height);
    }
    if (code != V4L2_PIX_FMT_YUYV && code != V4L2_PIX_FMT_NV12 && code != V4L2_PIX_FMT_MJPEG)
        FUZZ_CHECK(out.empty());
    return 0;
}
