#include "capture/FrameBudget.h"

#include <new>
#include <utility>

namespace {

// An emitted frame: the converted image plus a share of the count it is
// counted in. The image handed out wraps the pixels of `pixels` without
// copying them, and its cleanup ends the frame.
template<typename Count>
struct TrackedFrame {
    QImage pixels;
    std::shared_ptr<Count> count;

    static void release(void* info)
    {
        auto* frame = static_cast<TrackedFrame*>(info);
        frame->count->alive.fetch_sub(1);
        delete frame;
    }
};

} // namespace

FrameBudget::FrameBudget(int limit)
    : count(std::make_shared<Count>())
    , limit_(limit < 0 ? 0 : limit)
{ }

QImage FrameBudget::track(QImage image) const
{
    using Frame = TrackedFrame<Count>;
    auto* frame = new (std::nothrow) Frame {std::move(image), count};
    if (!frame)
        return {};
    count->alive.fetch_add(1);
    const QImage& px = frame->pixels;
    QImage tracked(px.constBits(), px.width(), px.height(), px.bytesPerLine(), px.format(), &Frame::release, frame);
    if (tracked.isNull())
        Frame::release(frame);
    return tracked;
}
