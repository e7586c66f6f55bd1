#include "display/VideoWidget.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <cstring>

// The raster image that a paint goes to, where its pixels can be written
// directly (usually the window's backing store), and where the widget lies
// on it.
struct VideoWidget::Device {
    FrameScaler::Target pixels;
    QPointF origin; // of the widget, in device pixels
    qreal scale = 1; // device pixels per widget pixel
    QRegion writable; // the device pixels that this paint may write

    // Edges rounded as the raster engine rounds the paint's own region.
    QRect map(QRect r) const
    {
        auto at = [this](qreal base, int v) { return qRound(base + v * scale); };
        return QRect(QPoint(at(origin.x(), r.left()), at(origin.y(), r.top())),
            QPoint(at(origin.x(), r.right() + 1) - 1, at(origin.y(), r.bottom() + 1) - 1));
    }
};

namespace {

constexpr uint32_t kBlack = 0xff000000u;

uchar* pixel(const FrameScaler::Target& target, int x, int y)
{
    return target.bits + y * target.bytesPerLine + 4 * qsizetype(x);
}

void fill(const FrameScaler::Target& target, const QRegion& region, uint32_t colour)
{
    for (const QRect& r : region)
        for (int y = r.top(); y <= r.bottom(); ++y)
            std::fill_n(reinterpret_cast<uint32_t*>(pixel(target, r.left(), y)), r.width(), colour);
}

} // namespace

VideoWidget::VideoWidget(QWidget* parent)
    : QWidget(parent)
{
    setMinimumSize(640, 360);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::black, Qt::SolidPattern));
    setPalette(pal);
    // paintEvent covers every pixel itself, bands and picture once each: no
    // background fill under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

VideoWidget::~VideoWidget() = default;

void VideoWidget::setFrame(const QImage& image)
{
    if (image.isNull())
        return;
    // Scaled at the next paint, so frames that arrive faster than the screen
    // repaints cost nothing but this reference and collapse into one paint.
    currentFrame = image;
    ++frameNumber;
    update();
}

void VideoWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);

    if (currentFrame.isNull()) {
        painter.fillRect(rect(), Qt::black);
        painter.setPen(QColor(Qt::darkGray));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Kein Signal"));
        return;
    }

    const QSize scaled = currentFrame.size().scaled(size(), Qt::KeepAspectRatio);
    // Truncating division puts an odd leftover pixel on the right or at the bottom.
    const QRect frameRect(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
    Device device;
    if (findDevice(painter, device))
        paintDirect(device, frameRect);
    else
        paintThroughPainter(painter, frameRect);
}

// The painter's pixels, where they are 32-bit 0xAARRGGBB in an image that it
// reaches through the raster engine with nothing but an offset and a scale,
// and no clip beyond the paint's own region. Anything else (another engine
// or format, a rotation, a clip set by someone who renders this widget)
// goes through the painter.
bool VideoWidget::findDevice(QPainter& painter, Device& device)
{
    QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || painter.hasClipping())
        return false;
    QPaintDevice* paintDevice = engine->paintDevice();
    if (!paintDevice || paintDevice->devType() != QInternal::Image)
        return false;
    auto* image = static_cast<QImage*>(paintDevice);
    const QImage::Format format = image->format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32
        && format != QImage::Format_ARGB32_Premultiplied)
        return false;
    // The engine writes into the image's own buffer; so must this.
    if (!image->isDetached())
        return false;
    const QTransform t = painter.deviceTransform();
    if (t.type() > QTransform::TxScale || t.m11() != t.m22() || t.m11() <= 0)
        return false;
    const QRegion clip = engine->systemClip();
    if (clip.isEmpty())
        return false;
    device.pixels = {image->bits(), image->bytesPerLine(), image->size()};
    device.origin = QPointF(t.dx(), t.dy());
    device.scale = t.m11();
    device.writable = clip & image->rect();
    return true;
}

// Every writable pixel once: the picture at the device's own resolution
// where it lies, black around it.
void VideoWidget::paintDirect(const Device& device, QRect frameRect)
{
    const QRect area = device.map(frameRect);
    const QRegion inPicture = device.writable & area;
    QRegion black = device.writable - area;
    if (!inPicture.isEmpty() && !drawPicture(device.pixels, area, inPicture))
        black += inPicture;
    fill(device.pixels, black, kBlack);
}

bool VideoWidget::drawPicture(const FrameScaler::Target& target, QRect area, const QRegion& parts)
{
    // A new frame, or a new size, is scaled straight into the device; so is
    // a frame at its own size, where scaling is a copy.
    const bool again = paintedNumber == frameNumber && paintedSize == area.size();
    if (!again || area.size() == currentFrame.size()) {
        paintedNumber = frameNumber;
        paintedSize = area.size();
        if (pictureNumber != frameNumber)
            picture = QImage();
        return scaler.scaleInto(currentFrame, target, area, parts);
    }
    if (pictureNumber != frameNumber || picture.size() != area.size()) {
        scaler.scale(currentFrame, area.size(), picture);
        pictureNumber = frameNumber;
    }
    if (picture.isNull())
        return false;
    scaler.copyInto(picture, target, area, parts);
    return true;
}

// As the toolkit draws: the picture scaled to the widget's own size and
// drawn 1:1, black bands around it.
void VideoWidget::paintThroughPainter(QPainter& painter, QRect frameRect)
{
    if (pictureNumber != frameNumber || picture.size() != frameRect.size()) {
        scaler.scale(currentFrame, frameRect.size(), picture);
        pictureNumber = frameNumber;
    }
    const int right = frameRect.right() + 1;
    const int bottom = frameRect.bottom() + 1;
    const int y = frameRect.top();
    painter.fillRect(0, 0, width(), y, Qt::black);
    painter.fillRect(0, bottom, width(), height() - bottom, Qt::black);
    painter.fillRect(0, y, frameRect.left(), frameRect.height(), Qt::black);
    painter.fillRect(right, y, width() - right, frameRect.height(), Qt::black);
    if (picture.isNull())
        painter.fillRect(frameRect, Qt::black);
    else
        painter.drawImage(frameRect.topLeft(), picture);
}
