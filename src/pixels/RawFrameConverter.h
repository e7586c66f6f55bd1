#pragma once

#include "pixels/FramePool.h"
#include "pixels/RawFrameLayout.h"

#include <QImage>

#include <memory>

class BandWorkers;

// Turns uncompressed frames (YUYV, NV12) into RGB888 images: into buffers
// that are used again once the receivers have dropped every copy, and for
// large frames in bands of rows on threads of its own beside the caller. A
// plain class; the capture thread owns one and converts on its own thread.
class RawFrameConverter
{
public:
    // At most `threads` work on one frame, the caller included; 0: as many
    // as the process has CPUs, up to 4.
    explicit RawFrameConverter(int threads = 0);
    ~RawFrameConverter();
    RawFrameConverter(const RawFrameConverter&) = delete;
    RawFrameConverter& operator=(const RawFrameConverter&) = delete;

    // The frame as an image of layout.width × layout.height; null when there
    // is no memory for it. `data` holds at least layout.yuyvBytes() or
    // layout.nv12Bytes().
    QImage yuyv(const RawFrameLayout& layout, const void* data);
    QImage nv12(const RawFrameLayout& layout, const void* data);

    // Frames of this many pixels or more (4K) are converted in bands. A
    // 1080p frame takes one thread well under a millisecond; bands would
    // only add CPU there, not shorten the way to the screen.
    static constexpr qsizetype kBandPixels = 1 << 22;

private:
    QImage convert(const RawFrameLayout& layout, const void* data, bool nv12);

    // The frame being converted, one alive or on the way to the receiver,
    // and one more held by it: as many as the capture thread's bound of
    // frames alive allows at once.
    FramePool pool {3};
    const int threads;
    // Started with the first large frame, joined by their destructor.
    std::unique_ptr<BandWorkers> workers;
};
