// The preview view: shows the preview page and, over it, the crop marker
// whose selection becomes the scan area. Coordinates are points of the view
// with y growing upward.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

// A rectangle of four floats: origin (x, y) at the bottom left, y upward.
struct RectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const RectF&) const = default;
};

class ImageView : public QWidget {
  Q_OBJECT

 public:
  // The view's fixed size, in the page's proportions (2550 x 3510).
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 468;

  explicit ImageView(QWidget* parent = nullptr);

  // Sets the marker up on view (the view is its own marker) and returns it.
  static ImageView* cropMarkerForView(ImageView* view);
  ImageView* initWithView(ImageView* view);

  void setColor(const QColor& color);
  void setEnable(bool enable);

  RectF selectedRect() const { return selectedRect_; }
  void setSelectedRect(const RectF& rect) { selectedRect_ = rect; }

  // The image shown; a null image shows nothing.
  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  bool hasImage() const { return !image_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RectF selectedRect_;
  QImage image_;
  QColor strokeColor_ = Qt::blue;
  bool bEnableMouse_ = false;
};
