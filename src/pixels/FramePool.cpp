#include "pixels/FramePool.h"

#include <new>

FramePool::FramePool(int count)
    : limit(count)
{ }

// Runs on the thread that drops the last copy. The release pairs with the
// acquire in take(), so that the receiver's last reads of the pixels come
// before the writes of the frame that uses them next.
void FramePool::giveBack(void* lease)
{
    auto* held = static_cast<Lease*>(lease);
    held->slot->out.store(false, std::memory_order_release);
    delete held;
}

QImage FramePool::take(QSize size)
{
    // Buffers of another size are of no further use; those still out go
    // with their last copy.
    std::erase_if(buffers, [size](const std::shared_ptr<Slot>& s) { return s->storage.size() != size; });
    std::shared_ptr<Slot> slot;
    for (const std::shared_ptr<Slot>& s : buffers)
        if (!s->out.load(std::memory_order_acquire)) {
            slot = s;
            break;
        }
    if (!slot && int(buffers.size()) < limit) {
        auto fresh = std::make_shared<Slot>();
        fresh->storage = QImage(size, QImage::Format_RGB888);
        if (!fresh->storage.isNull()) {
            buffers.push_back(fresh);
            slot = std::move(fresh);
        }
    }
    if (!slot)
        return QImage(size, QImage::Format_RGB888);

    auto* lease = new (std::nothrow) Lease {slot};
    if (!lease)
        return {};
    slot->out.store(true, std::memory_order_relaxed);
    QImage& storage = slot->storage;
    QImage image(
        storage.bits(), storage.width(), storage.height(), storage.bytesPerLine(), storage.format(), giveBack, lease);
    if (image.isNull()) {
        giveBack(lease);
        return {};
    }
    return image;
}
