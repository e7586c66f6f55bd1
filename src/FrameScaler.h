#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

// Scales a frame into an opaque RGB32 picture of a given size with a smooth
// filter: bilinear with pixel centres aligned, after halving with a 2×2 box
// average for as long as the picture still shrinks by 2× or more, so that
// fine detail is averaged rather than skipped. At the frame's own size the
// pixels are copied exactly.
//
// The result is meant to be drawn 1:1 into a raster paint device of the same
// format, which costs a plain copy per row.
class FrameScaler
{
public:
    FrameScaler();
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Writes `source` scaled to `target` into `picture`, which is reused when
    // it already has that size and format and is not shared; otherwise it is
    // replaced. A null source or an empty target gives a null picture.
    // Frames with an alpha channel are composed over black.
    void scale(const QImage& source, QSize target, QImage& picture);

    // One target position's two source neighbours and the weight of the
    // second: columns in 1/128 (second = first + 1 always), rows in 1/256.
    struct Tap {
        int first;
        int second;
        unsigned weight;
    };

private:
    void bilinear(const QImage& from, QImage& to);

    // Scratch images, kept between frames so that a stream of equal frames
    // allocates nothing.
    QImage staging;
    QImage halved[2];
    std::vector<Tap> columns, rows;
    std::vector<uint64_t> columnWeights; // per column: (128 − w, w) four times, as bytes
    // Threads that scale bands of a large picture beside the caller, started
    // with the first such picture and kept until the scaler goes.
    class Workers;
    std::unique_ptr<Workers> workers;
};
