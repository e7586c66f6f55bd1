#include "VideoWidget.h"

#include <QPainter>
#include <QPalette>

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
    pictureStale = true;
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
    const int x = (width() - scaled.width()) / 2;
    const int y = (height() - scaled.height()) / 2;
    // Exposures and repaints without a new frame reuse the scaled picture.
    if (pictureStale || picture.size() != scaled) {
        scaler.scale(currentFrame, scaled, picture);
        pictureStale = false;
    }

    // Black bands above and below or left and right; the picture covers the rest.
    const int right = x + scaled.width();
    const int bottom = y + scaled.height();
    painter.fillRect(0, 0, width(), y, Qt::black);
    painter.fillRect(0, bottom, width(), height() - bottom, Qt::black);
    painter.fillRect(0, y, x, scaled.height(), Qt::black);
    painter.fillRect(right, y, width() - right, scaled.height(), Qt::black);
    if (picture.isNull())
        painter.fillRect(x, y, scaled.width(), scaled.height(), Qt::black);
    else
        painter.drawImage(QPoint(x, y), picture);
}
