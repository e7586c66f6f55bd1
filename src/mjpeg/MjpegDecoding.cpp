#include "mjpeg/MjpegDecoding.h"

#include "mjpeg/DecodePool.h"

#include <QByteArray>
#include <QDebug>

#include <bit>
#include <utility>

MjpegDecoding::MjpegDecoding(Deliver deliver_)
    : deliver(std::move(deliver_))
{ }

MjpegDecoding::~MjpegDecoding() = default;

QImage MjpegDecoding::decode(const void* data, size_t size)
{
    return decodeWith(decoder, data, size);
}

QImage MjpegDecoding::decodeWith(MjpegDecoder& with, const void* data, size_t size)
{
    QImage image = with.decode(data, size);
    // Frames that do not decode are dropped without a signal, but not
    // without a trace: their errors are logged like the warnings.
    warnings.note(image.isNull() ? with.error() : with.warning());
    return image;
}

// A single slow frame (the first, with its page faults) is no reason for the
// pool, a steady deficit is.
void MjpegDecoding::noteDecodeTime(std::chrono::steady_clock::duration took, std::chrono::duration<double> interval)
{
    slowDecodes = uint16_t((slowDecodes << 1) | (took > interval ? 1 : 0));
    if (std::popcount(slowDecodes) > 8) {
        slowDecodes = 0; // should no worker start, the next try waits for a new deficit
        startPool();
    }
}

// A band's warnings are not logged: the frame is then decoded whole, and
// that decode's are.
DecodePool::Decoders MjpegDecoding::decodersOf(MjpegDecoder& with)
{
    return {
        [this, &with](const QByteArray& frame) { return decodeWith(with, frame.constData(), size_t(frame.size())); },
        [&with](const BandedFrame& f, int band) {
            return with.decodeBand(f.frame.constData(), f.layout, f.bands[size_t(band)], f.bits, f.stride);
        }};
}

void MjpegDecoding::startPool()
{
    const int workers = DecodePool::workersFor(DecodePool::usableCores());
    auto started = std::make_unique<DecodePool>(workers, std::function<DecodePool::Decoders()>([this] {
        // Owned by the worker's functions, which live as long as it.
        auto decoder = std::make_shared<MjpegDecoder>();
        DecodePool::Decoders d = decodersOf(*decoder);
        return DecodePool::Decoders {
            [decoder, whole = std::move(d.whole)](const QByteArray& frame) { return whole(frame); },
            [decoder, band = std::move(d.band)](const BandedFrame& f, int i) { return band(f, i); }};
    }),
        deliver);
    if (started->workerCount() == 0)
        return; // no thread could be started: the capture thread goes on decoding
    qDebug() << "Motion-JPEG: Dekodieren auf" << started->workerCount() << "Threads";
    pool = std::move(started);
}

void MjpegDecoding::submit(const void* data, size_t size)
{
    if (pool)
        pool->submit(QByteArray(static_cast<const char*>(data), qsizetype(size)));
}

bool MjpegDecoding::submitInBands(const void* data, size_t size)
{
    if (cores < 0)
        cores = int(DecodePool::usableCores());
    if (cores < 2)
        return false;
    JpegBands layout;
    if (!layout.scan(static_cast<const uint8_t*>(data), size)
        || int64_t(layout.width()) * layout.height() < kMinBandedPixels
        || size_t(layout.height()) > MjpegDecoder::kMaxImageBytes / (size_t(layout.width()) * 3 + 3))
        return false;
    if (!pool)
        startPool();
    if (!pool)
        return false;
    auto frame = BandedFrame::make(
        QByteArray(static_cast<const char*>(data), qsizetype(size)), layout, pool->workerCount() + 1);
    if (!frame)
        return false;
    // Refused, it is dropped like any frame the pool has no room for.
    pool->submitBands(std::move(frame), &own);
    return true;
}

void MjpegDecoding::stop()
{
    if (pool)
        pool->stop();
}
