#pragma once

#include "display/FrameScaler.h"

#include <QImage>
#include <QWidget>

// Paints the latest frame scaled to fit with its aspect ratio kept, centred
// on black; "Kein Signal" until the first frame arrives.
class VideoWidget : public QWidget
{
    Q_OBJECT

public:
    explicit VideoWidget(QWidget* parent = nullptr);
    ~VideoWidget() override;

public slots:
    void setFrame(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Device;
    static bool findDevice(QPainter& painter, Device& device);
    void paintDirect(const Device& device, QRect frameRect);
    bool drawPicture(const FrameScaler::Target& target, QRect area, const QRegion& parts);
    void paintThroughPainter(QPainter& painter, QRect frameRect);

    // The last frame as received (shared, not copied) and its number.
    QImage currentFrame;
    quint64 frameNumber = 0;
    // The frame and size last written straight into the paint device. A
    // second paint of the same keeps a scaled copy in `picture` and draws
    // from that, so that repaints without a new frame cost a plain copy.
    quint64 paintedNumber = 0;
    QSize paintedSize;
    // The frame at the size it is drawn, made at most once per frame and size.
    QImage picture;
    quint64 pictureNumber = 0;
    FrameScaler scaler;
};
