#pragma once

#include "FrameScaler.h"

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
    // The last frame as received (shared, not copied), and the same frame
    // scaled to the size it is drawn at, made at most once per frame and
    // size.
    QImage currentFrame;
    QImage picture;
    bool pictureStale = false;
    FrameScaler scaler;
};
