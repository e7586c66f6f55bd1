#include "VideoWidget.h"

VideoWidget::VideoWidget(QWidget* parent)
    : QWidget(parent)
{ }
VideoWidget::~VideoWidget() = default;
void VideoWidget::setFrame(const QImage&) { }
void VideoWidget::paintEvent(QPaintEvent*) { }
