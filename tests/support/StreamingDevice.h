#pragma once

// A small YUYV camera that streams by itself at its own rate: the picture
// side of the tests that are about something else (the sound, bad names,
// windows that come and go). Grey frames unless given one.

#include "FakeV4L2.h"

#include <QByteArray>
#include <QSize>

#include <linux/videodev2.h>

namespace korvane::test {

inline FakeV4L2::Device streamingDevice(QSize size = {64, 48}, int fps = 30, const QByteArray& frame = {})
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    d.answerWidth = size.width();
    d.answerHeight = size.height();
    d.autoFps = fps;
    d.autoFrame = frame.isEmpty() ? QByteArray(size.width() * size.height() * 2, char(0x80)) : frame;
    return d;
}

} // namespace korvane::test
