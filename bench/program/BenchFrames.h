#pragma once

// What the whole-program benchmark's pieces agree on: the frame files, the
// marker that every served frame carries, and the record that the fake
// device shares with the driver.
//
// Marker: two rows of kMarkerBits square cells near the top left of the
// picture, white for 1 and black for 0; the first row holds the frame's
// number modulo the pool size (most significant bit first), the second its
// complement, so that a picture read while it is being replaced is refused.
// The cells are large enough to survive JPEG coding and scaling to a third.
// A magenta frame around the picture lets the reader find it on screen.
// The layout is given for a 1920 pixel wide frame and grows with wider
// ones, so that a 3840x2160 picture in a small window still shows it.

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace korvane::bench {

constexpr int kBorder = 32;
constexpr int kMarkerBits = 8;
constexpr int kCell = 112;
constexpr int kCellPitch = 128;
constexpr int kMarkerX = 64;
constexpr int kMarkerY = 64;

// The marker's layout in a frame of the given width.
struct MarkerLayout {
    int scale = 1;

    explicit constexpr MarkerLayout(int frameWidth)
        : scale(std::max(1, frameWidth / 1920))
    { }
    constexpr int border() const { return kBorder * scale; }
    constexpr int cell() const { return kCell * scale; }
    // Top left corner of a marker cell in frame coordinates (row 0 or 1).
    constexpr int cellX(int bit) const { return (kMarkerX + bit * kCellPitch) * scale; }
    constexpr int cellY(int row) const { return (kMarkerY + row * kCellPitch) * scale; }
};

constexpr bool cellIsSet(unsigned value, int row, int bit)
{
    const bool b = (value >> (kMarkerBits - 1 - bit)) & 1u;
    return row == 0 ? b : !b;
}

// Frame file: this header, then `count` times a uint32 byte count and the
// frame's bytes. Motion-JPEG files hold one coded frame per marker value;
// YUYV and NV12 files hold one frame without marker, which the device
// stamps.
struct FrameFileHeader {
    char magic[4]; // "KVFR"
    uint32_t fourcc;
    uint32_t width;
    uint32_t height;
    uint32_t count;
};

// Shared between the fake device (in the measured program) and the driver,
// in a file both map. Frame n was made dequeueable at available[n % kRing]
// (CLOCK_MONOTONIC, ns) unless it was dropped.
constexpr uint32_t kRing = 1 << 16;
struct SharedRecord {
    std::atomic<uint64_t> due; // frames the device's clock has produced
    std::atomic<uint64_t> dropped; // of these, frames with no buffer to go to
    std::atomic<uint32_t> pool; // marker values in use: frame n shows n % pool
    std::atomic<uint32_t> streaming;
    // The device's own copy of the frame file, resident in the measured
    // program but no part of it.
    std::atomic<uint64_t> storeBytes;
    std::atomic<int64_t> available[kRing];
};

} // namespace korvane::bench
