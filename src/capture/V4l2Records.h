#pragma once

#include <QString>

#include <linux/videodev2.h>

#include <cstdint>

// The fixed parts of what the capture thread asks a V4L2 node.
namespace korvane::v4l2 {

// The pixel formats asked for, in order of preference.
inline constexpr uint32_t kCandidates[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12};

// Whether frames of this code can be turned into pictures. Drivers answer a
// request for a format they lack with one of their own, so the answer is
// checked against this, not against the request.
constexpr bool isConvertible(uint32_t code)
{
    return code == V4L2_PIX_FMT_MJPEG || code == V4L2_PIX_FMT_JPEG || code == V4L2_PIX_FMT_YUYV
        || code == V4L2_PIX_FMT_NV12;
}

// Enough for any driver's list of formats; a driver that never ends its list
// cannot hold the capture thread.
inline constexpr unsigned kMaxListedFormats = 64;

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
