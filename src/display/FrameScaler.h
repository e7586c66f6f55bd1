#pragma once

#include "display/BilinearFilter.h"

#include <QImage>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BandWorkers;

// Scales a frame to a given size with a smooth filter: bilinear with pixel
// centres aligned, after halving with a 2×2 box average for as long as the
// picture still shrinks by 2× or more, so that fine detail is averaged
// rather than skipped. At the frame's own size the pixels are copied
// exactly. Large pictures are made in bands on threads of the scaler's own.
//
// The picture goes either into an RGB32 image of its own or straight into
// someone else's 32-bit pixels, such as the window's backing store, so that
// each of its pixels is written once.
class FrameScaler
{
public:
    FrameScaler();
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Pixels of 32 bits, 0xAARRGGBB (RGB32, ARGB32 or its premultiplied
    // form), `bytesPerLine` apart, `size` of them in all.
    struct Target {
        uchar* bits = nullptr;
        qsizetype bytesPerLine = 0;
        QSize size;
    };

    // Writes `source` scaled to `target` into `picture`, which is reused when
    // it already has that size and format and is not shared; otherwise it is
    // replaced. A null source or an empty target gives a null picture.
    // Frames with an alpha channel are composed over black.
    void scale(const QImage& source, QSize target, QImage& picture);

    // Writes `source` scaled to `area.size()` and placed at `area` into the
    // pixels of `target` that lie in `only`; every other pixel stays as it
    // was. The pixels written are opaque. False, with nothing written, for a
    // null source, an empty area or when memory runs short.
    bool scaleInto(const QImage& source, const Target& target, QRect area, const QRegion& only);

    // Copies `picture` (32 bits per pixel, of area.size()) 1:1 into the
    // pixels of `target` that lie in `area` and in `only`, in bands where
    // they are many.
    void copyInto(const QImage& picture, const Target& target, QRect area, const QRegion& only);

private:
    void bilinear(const QImage& from, const Target& target, QRect area, const QRegion& parts);
    void inBands(const QRegion& parts, const std::function<void(QRect)>& work);

    // The halvings' pictures, kept between frames so that a stream of equal
    // frames allocates nothing.
    QImage halved[2];
    std::vector<BilinearFilter::Tap> columns, rows;
    std::vector<uint64_t> columnWeights; // per column: (128 − w, w) four times, as bytes
    // Started with the first picture large enough for bands, kept until the
    // scaler goes.
    std::unique_ptr<BandWorkers> workers;
};
