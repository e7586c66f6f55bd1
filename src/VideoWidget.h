#pragma once

#include <QImage>
#include <QPixmap>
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
    QPixmap currentFrame;
};
