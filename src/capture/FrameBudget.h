#pragma once

#include <QImage>

#include <atomic>
#include <memory>

// Bounds how many emitted frames may be alive at once (queued for or held by
// their receivers), so that a busy GUI never makes frames pile up: the
// capture side asks full() before it spends a copy and a conversion on a
// frame, and hands out only images made by track(). The count lives as long
// as the last tracked frame, which may outlive the budget's owner.
class FrameBudget
{
public:
    // limit 0 lifts the bound.
    explicit FrameBudget(int limit);

    void setLimit(int limit) { limit_ = limit < 0 ? 0 : limit; }
    int limit() const { return limit_; }

    int framesAlive() const { return count->alive.load(); }
    bool full() const { return limit_ > 0 && framesAlive() >= limit_; }

    // The same pixels as an image that counts against the budget until its
    // last copy is gone; null when there was no memory for the bookkeeping.
    // Only one thread at a time may track frames (the capture thread, or the
    // decoding pool's delivery, which runs one at a time), so a frame
    // admitted by full() can never push the count past the limit.
    QImage track(QImage image) const;

private:
    struct Count {
        std::atomic<int> alive {0};
    };
    std::shared_ptr<Count> count;
    int limit_;
};
