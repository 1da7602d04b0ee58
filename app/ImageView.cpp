#include "ImageView.h"

#include <QPainter>

#include "CallLog.h"

ImageView::ImageView(QWidget* parent) : QWidget(parent) { setFixedSize(kWidth, kHeight); }

ImageView* ImageView::cropMarkerForView(ImageView* view) {
  calllog::Record("cropMarkerForView:");
  return view ? view->initWithView(view) : nullptr;
}

ImageView* ImageView::initWithView(ImageView*) {
  selectedRect_ = RectF{};
  return this;
}

void ImageView::setColor(const QColor& color) {
  calllog::Record("setColor:");
  strokeColor_ = color;
}

void ImageView::setEnable(bool enable) {
  calllog::Record("setEnable:");
  bEnableMouse_ = enable;
}

void ImageView::setImage(const QImage& image) {
  image_ = image;
  update();
}

void ImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  if (!image_.isNull()) p.drawImage(rect(), image_);
}
