#pragma once

// A small YUYV camera that streams grey frames by itself at 30 fps: the
// picture side of the window tests that are about its sound.

#include "FakeV4L2.h"

#include <linux/videodev2.h>

namespace korvane::test {

inline FakeV4L2::Device streamingDevice()
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    d.answerWidth = 64;
    d.answerHeight = 48;
    d.autoFps = 30;
    d.autoFrame = QByteArray(64 * 48 * 2, char(0x80));
    return d;
}

} // namespace korvane::test
