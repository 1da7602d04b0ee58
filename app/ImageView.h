// The preview view: shows the preview page and, over it, the crop marker
// whose selection becomes the scan area. The marker dims everything outside
// the selection and outlines it with a black-and-white dashed line that
// blinks; the selection is drawn by dragging, moved by dragging its inside,
// resized by one of eight handles and reset to the whole view by a double
// click.
//
// Coordinates are points of the view with y growing upward: the view point
// of the widget position (x, y) is (x, H - y), H the view's height.
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPainterPath>
#include <QPointF>
#include <memory>

class QTimer;

// A rectangle of four floats: origin (x, y) at the bottom left, y upward.
struct RectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const RectF&) const = default;
};

// A point of two floats.
struct PointF {
  float x = 0;
  float y = 0;
  bool operator==(const PointF&) const = default;
};

// The smallest width and height a drawn or resized selection may have.
inline constexpr int MinRectSize = 15;
// No handle; the handles are numbered 1 to 8 by position: 1 top-left,
// 2 top edge, 3 top-right, 4 left edge, 5 right edge, 6 bottom-left,
// 7 bottom edge, 8 bottom-right (top is the larger y).
inline constexpr int ImageNoHandle = 0;
// Side and half side of a corner's hit square; depth and half depth of an
// edge's hit band.
inline constexpr float ImageHandleWidth = 8.0f;
inline constexpr float ImageHandleHalfWidth = 4.0f;

// p lies in r, the left and bottom edges included, the right and top ones
// not.
bool PointInRect(PointF p, const RectF& r);

// The selection between an anchor a and a point b, both first held within
// the marker's limits (x 0 to W - 1, y 1 to H, W and H those of the marker's
// original rectangle), at least MinRectSize wide and high.
RectF rectFromPoints(PointF a, PointF b);

class ImageView : public QLabel {
  Q_OBJECT

 public:
  // The view's fixed size, in the page's proportions (2550 x 3510).
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 468;
  // The blink period of the outline.
  static constexpr int kBlinkMs = 300;

  explicit ImageView(QWidget* parent = nullptr);
  ~ImageView() override;

  // A new marker set up on view. What lasts of it is what the set-up does
  // to the process and the view: the marker's original rectangle becomes
  // the view's bounds and the view follows the pointer. The caller may
  // drop the result.
  static std::unique_ptr<ImageView> cropMarkerForView(ImageView* view);
  ImageView* initWithView(ImageView* view);

  // The rectangle that bounds the mouse operations: the bounds of the view
  // last set up, for the whole process; fixed until the next set-up.
  static RectF OriginalRect();

  // The view's bounds: (0, 0, width, height).
  RectF bounds() const;

  // Presses, drags and releases act only while enabled; enabling (re)starts
  // the blink timer, disabling stops it.
  void setEnable(bool enable);
  bool isMouseEnabled() const { return bEnableMouse; }
  // A picture that is not the glass (a page as processed) shows no marker
  // and takes no selection; the stored selection stays.
  void setMarkerShown(bool shown) {
    markerShown_ = shown;
    update();
  }
  bool markerShown() const { return markerShown_; }
  // The marker colour; the fill outside the selection is that colour at
  // half opacity.
  void setColor(const QColor& color);
  void setFillColor(const QColor& color) { fillColor_ = color; }
  void setStrokeColor(const QColor& color) { strokeColor_ = color; }
  QColor fillColor() const { return fillColor_; }
  QColor strokeColor() const { return strokeColor_; }

  RectF selectedRect() const { return selectedRect_; }
  // Stored as given: no limits, no redisplay.
  void setSelectedRect(const RectF& rect) { selectedRect_ = rect; }

  // The three drag kinds, in view points.
  void startSelectingAtPoint(PointF p);
  void continueSelectingAtPoint(PointF p);
  void stopSelectingAtPoint(PointF p);
  void startMovingAtPoint(PointF p);
  void continueMovingAtPoint(PointF p);
  void stopMovingAtPoint(PointF p);
  void startResizingAtPoint(PointF p);
  void continueResizingAtPoint(PointF p);
  void stopResizingAtPoint(PointF p);

  // The handle of the selection under p (0 for none), also kept as handle().
  int handleUnderPoint(PointF p);
  // p lies in the hit square of the corner at handlePoint.
  bool isHandleAtPoint(PointF handlePoint, PointF p) const;
  // p lies in the hit band of the edge of rect at param: a horizontal edge
  // (at y = param) when upDown, else a vertical one (at x = param).
  bool isHandleAtLine(const RectF& rect, float param, PointF p, bool upDown) const;

  // The blink: the outline's two colours swap places.
  void DoTimer(QTimer* timer);
  QTimer* blinkTimer() const { return mTimer; }
  bool blinkPhase() const { return bColor; }

  // The two dashed outlines of the last drawing, in widget coordinates.
  void setPath1(const QPainterPath& path);
  void setPath2(const QPainterPath& path);
  const QPainterPath& path1() const { return path1_; }
  const QPainterPath& path2() const { return path2_; }

  // The mouse, in view points: a press (clickCount 2 for the second press of
  // a double click), a drag, a release, and the pointer moving without a
  // button.
  void mouseDown(PointF p, int clickCount);
  void mouseDragged(PointF p);
  void mouseUp(PointF p);
  void mouseMoved(PointF p);

  // 0 no drag, 1 selecting, 2 moving, 3 resizing.
  int trackingMode() const { return trackingMode_; }
  int handle() const { return handle_; }
  int handleMouseMove() const { return handleMouseMove_; }
  PointF lastLocation() const { return lastLocation_; }
  PointF mouseMovedPoint() const { return mouseMovedPoint_; }
  // The pointer shape over p's handle inside the selection.
  static Qt::CursorShape CursorForHandle(int handle);

  // The view point of a widget position, and the widget rectangle of a
  // rectangle in view points.
  PointF ViewPoint(const QPointF& position) const;
  QRectF WidgetRect(const RectF& r) const;

  // The image shown, scaled to the whole view; a null image shows nothing.
  void setImage(const QImage& image);
  QImage image() const;
  bool hasImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void stopTimer();

  ImageView* target = nullptr;  // the view set up on; kept only
  RectF selectedRect_;
  PointF lastLocation_;
  PointF mouseMovedPoint_;
  QColor fillColor_;
  QColor strokeColor_;
  int trackingMode_ = 0;
  // The last single press lay outside the selection (it started selecting).
  bool pressSelected_ = false;
  int handle_ = ImageNoHandle;
  int handleMouseMove_ = ImageNoHandle;
  bool bEnableMouse = false;
  bool markerShown_ = true;
  float dashCount = 0;
  float dashArray[3] = {};
  QTimer* mTimer = nullptr;
  bool bColor = false;
  QPainterPath path1_;
  QPainterPath path2_;
};
