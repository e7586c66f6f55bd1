#pragma once

#include <QImage>
#include <QSize>

#include <atomic>
#include <memory>
#include <vector>

// RGB888 images for converted frames whose memory is used again once every
// copy handed out is gone, so that a stream of large frames does not map,
// fault in and zero fresh memory for each one. An image stays out for as
// long as any copy of it lives, on any thread, also beyond the pool's own
// life. Only one thread at a time takes images.
class FramePool
{
public:
    // Keeps at most `count` buffers; beyond that images are fresh ones.
    explicit FramePool(int count);
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // An image of `size` that nobody else holds, with undefined pixels, for
    // the caller to fill before it hands out copies; null when there is no
    // memory for it.
    QImage take(QSize size);

private:
    struct Slot {
        QImage storage;
        std::atomic<bool> out {false};
    };
    // Keeps its slot alive until the last copy of the image is gone.
    struct Lease {
        std::shared_ptr<Slot> slot;
    };
    static void giveBack(void* lease);

    std::vector<std::shared_ptr<Slot>> buffers;
    const int limit;
};
