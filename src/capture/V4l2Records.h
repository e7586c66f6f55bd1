#pragma once

#include <QString>

#include <linux/videodev2.h>

#include <cstdint>

// The fixed parts of what the capture thread asks a V4L2 node.
namespace korvane::v4l2 {

struct Candidate {
    uint32_t code;
    const char* name; // as the debug line names it
};

// The pixel formats asked for, in order of preference.
inline constexpr Candidate kCandidates[] = {
    {V4L2_PIX_FMT_MJPEG, "MJPEG"},
    {V4L2_PIX_FMT_YUYV, "YUYV"},
    {V4L2_PIX_FMT_NV12, "NV12"},
};

inline constexpr uint32_t kRequestWidth = 1920;
inline constexpr uint32_t kRequestHeight = 1080;
inline constexpr unsigned kRequestBuffers = 4;

// The four characters of a pixel format code, lowest byte first, up to the
// first zero byte, without surrounding blanks.
QString fourccText(uint32_t code);

// A cleared record for memory-mapped capture buffer `index`.
inline v4l2_buffer mmapBuffer(uint32_t index = 0)
{
    v4l2_buffer buf {};
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    return buf;
}

} // namespace korvane::v4l2
