#include "MjpegDecoding.h"

#include "DecodePool.h"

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

void MjpegDecoding::startPool()
{
    const int workers = DecodePool::workersFor(DecodePool::usableCores());
    auto started = std::make_unique<DecodePool>(
        workers,
        [this] {
            auto own = std::make_shared<MjpegDecoder>();
            return DecodePool::Decode([this, own](const QByteArray& frame) {
                return decodeWith(*own, frame.constData(), size_t(frame.size()));
            });
        },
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

void MjpegDecoding::stop()
{
    if (pool)
        pool->stop();
}
