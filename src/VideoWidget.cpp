#include "VideoWidget.h"

#include <QPainter>
#include <QPalette>
#include <QRectF>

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
    // Converted once here rather than per paint: resizes and exposures reuse it.
    currentFrame = QPixmap::fromImage(image);
    // Frames that arrive faster than the screen repaints collapse into one paint.
    update();
}

void VideoWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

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
    // Black bands above and below or left and right; the picture covers the rest.
    const int right = x + scaled.width();
    const int bottom = y + scaled.height();
    painter.fillRect(0, 0, width(), y, Qt::black);
    painter.fillRect(0, bottom, width(), height() - bottom, Qt::black);
    painter.fillRect(0, y, x, scaled.height(), Qt::black);
    painter.fillRect(right, y, width() - right, scaled.height(), Qt::black);
    painter.drawPixmap(QRectF(x, y, scaled.width(), scaled.height()), currentFrame,
        QRectF(0, 0, currentFrame.width(), currentFrame.height()));
}
