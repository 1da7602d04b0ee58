/*
 * Shows an image scaled to fit and lets the user draw, move and resize a selection rectangle on
 * it. Mouse events are turned into points with y counted upwards from the bottom edge, and a press
 * chooses the tracking mode: 1 selects, 2 moves, 3 resizes. Drags and the release then update
 * selectedRect_ by that mode, and painting dims the page around it. The limits come from a
 * process-wide rectangle that initWithView sets, so set-up has to come before any selecting. While
 * enabled, a timer swaps the dash colours to make the outline blink.
 */
#include "ImageView.h"

#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "CallLog.h"

namespace {

// The category starts at info level, so the debug messages in the mouse handlers stay silent until
// logging rules turn them on.
Q_LOGGING_CATEGORY(lcMarker, "lumafolio.marker", QtInfoMsg)

// The marker's limits, for the whole process: set by each set-up.
RectF gOriginalRect;

float MaxX(const RectF& r) { return r.x + r.width; }
float MaxY(const RectF& r) { return r.y + r.height; }

// The corner that stays where it is while the handle is dragged.
PointF FixedCorner(int handle, const RectF& r) {
  // With y upwards, handles 1, 2 and 3 lie on the top edge, 4 and 5 at the left and right, and 6,
  // 7 and 8 at the bottom. Handle 1, top left, is thus held by the bottom right corner. An edge
  // handle uses one end of the opposite edge.
  switch (handle) {
    case 1:
    case 4:
      return {MaxX(r), r.y};
    case 2:
    case 3:
    case 5:
      return {r.x, r.y};
    case 6:
      return {MaxX(r), MaxY(r)};
    case 7:
    case 8:
      return {r.x, MaxY(r)};
    default:
      return {r.x, r.y};
  }
}

}  // namespace

// The left and bottom edges belong to the rectangle, the right and top ones do not. An empty
// rectangle holds no point, so a press with nothing selected starts a new selection.
bool PointInRect(PointF p, const RectF& r) {
  return p.x >= r.x && p.x < MaxX(r) && p.y >= r.y && p.y < MaxY(r);
}

// Makes a rectangle from two opposite corners in any order, kept within x 0 to W - 1 and y 1 to H
// and at least MinRectSize on a side.
RectF rectFromPoints(PointF a, PointF b) {
  const float W = gOriginalRect.width;
  const float H = gOriginalRect.height;
  const auto limit = [&](PointF& p) {
    if (p.x < 0) p.x = 0;
    if (p.x > W - 1) p.x = W - 1;
    if (p.y < 1) p.y = 1;
    if (p.y > H) p.y = H;
  };
  limit(a);
  limit(b);
  const float side = MinRectSize;
  // Too narrow: b is pushed away from a, and at a border a gives way instead. With W 100 and a
  // side of 10, say, a.x 95 and b.x 97 first give b.x 105, then b.x 99 and a.x 89.
  if (std::fabs(b.x - a.x) < side) {
    b.x = b.x >= a.x ? a.x + side : a.x - side;
    if (b.x < 0) {
      b.x = 0;
      a.x = side;
    }
    if (b.x > W - 1) {
      b.x = W - 1;
      a.x = W - 1 - side;
    }
  }
  if (std::fabs(b.y - a.y) < side) {
    // Equal heights grow towards smaller y, so a plain click yields a smallest square to the right
    // of and below the point on screen.
    b.y = b.y > a.y ? a.y + side : a.y - side;
    if (b.y < 1) {
      b.y = 1;
      a.y = 1 + side;
    }
    if (b.y > H) {
      b.y = H;
      a.y = H - side;
    }
  }
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(a.x - b.x), std::fabs(a.y - b.y)};
}

ImageView::ImageView(QWidget* parent) : QLabel(parent) { setFixedSize(kWidth, kHeight); }

ImageView::~ImageView() = default;

// The marker has no Qt parent; the returned pointer is its sole owner.
std::unique_ptr<ImageView> ImageView::cropMarkerForView(ImageView* view) {
  calllog::Record("cropMarkerForView:");
  auto marker = std::make_unique<ImageView>();
  marker->initWithView(view);
  return marker;
}

ImageView* ImageView::initWithView(ImageView* view) {
  target = view;
  strokeColor_ = Qt::blue;
  fillColor_ = strokeColor_;
  fillColor_.setAlphaF(0.5f);
  selectedRect_ = RectF{};
  handle_ = ImageNoHandle;
  handleMouseMove_ = ImageNoHandle;
  // Without a view the limits of the previous set-up stay in force. Mouse tracking lets the view
  // receive moves with no button pressed.
  if (view) {
    gOriginalRect = view->bounds();
    view->setMouseTracking(true);
  }
  return this;
}

RectF ImageView::OriginalRect() { return gOriginalRect; }

RectF ImageView::bounds() const { return {0, 0, float(width()), float(height())}; }

void ImageView::setEnable(bool enable) {
  calllog::Record("setEnable:");
  bEnableMouse = enable;
  // The old timer goes first, so enabling twice does not leave two timers blinking against each
  // other.
  stopTimer();
  if (!enable) return;
  mTimer = new QTimer(this);
  mTimer->setInterval(kBlinkMs);
  connect(mTimer, &QTimer::timeout, this, [this] { DoTimer(mTimer); });
  mTimer->start();
}

void ImageView::stopTimer() {
  if (!mTimer) return;
  mTimer->stop();
  delete mTimer;
  mTimer = nullptr;
}

void ImageView::setColor(const QColor& color) {
  calllog::Record("setColor:");
  setStrokeColor(color);
  QColor fill = color;
  fill.setAlphaF(0.5f);
  setFillColor(fill);
}

void ImageView::startSelectingAtPoint(PointF p) {
  trackingMode_ = 1;
  // The press point is the anchor for the whole selection; later points are paired with it, and
  // the drag may cross it in either direction.
  lastLocation_ = p;
}

void ImageView::continueSelectingAtPoint(PointF p) { selectedRect_ = rectFromPoints(lastLocation_, p); }

void ImageView::stopSelectingAtPoint(PointF p) {
  continueSelectingAtPoint(p);
  trackingMode_ = 0;
}

void ImageView::startMovingAtPoint(PointF p) {
  trackingMode_ = 2;
  lastLocation_ = p;
}

// Moves by the step since the previous point, unlike selecting, which measures from a fixed
// anchor. From 50 to 57 shifts the rectangle by 7.
void ImageView::continueMovingAtPoint(PointF p) {
  const float W = gOriginalRect.width;
  const float H = gOriginalRect.height;
  // The pointer is limited before the step is taken, so distance travelled outside the page does
  // not add up.
  p.x = std::clamp(p.x, 0.0f, W - 1);
  p.y = std::clamp(p.y, 1.0f, H - 1);
  RectF& r = selectedRect_;
  r.x += p.x - lastLocation_.x;
  r.y += p.y - lastLocation_.y;
  // The size stays as it is while the position is pushed back inside the limits.
  if (r.x < 0) r.x = 0;
  if (r.y < 1) r.y = 1;
  if (r.x + r.width > W - 1) r.x = W - 1 - r.width;
  if (r.y + r.height > H) r.y = H - r.height;
  lastLocation_ = p;
}

void ImageView::stopMovingAtPoint(PointF p) {
  continueMovingAtPoint(p);
  trackingMode_ = 0;
}

// Needs handle_ from handleUnderPoint. The press point is ignored, as lastLocation_ now holds the
// corner that stays put.
void ImageView::startResizingAtPoint(PointF) {
  trackingMode_ = 3;
  lastLocation_ = FixedCorner(handle_, selectedRect_);
}

void ImageView::continueResizingAtPoint(PointF p) {
  // An edge handle changes one dimension, so the other coordinate is pinned to the present size.
  // With the fixed corner at (10, 20), width 100 and handle 2, the point (57, 90) becomes (110,
  // 90) and the height 70.
  if (handle_ == 2 || handle_ == 7) p.x = lastLocation_.x + selectedRect_.width;
  if (handle_ == 4 || handle_ == 5) p.y = lastLocation_.y + selectedRect_.height;
  selectedRect_ = rectFromPoints(lastLocation_, p);
}

void ImageView::stopResizingAtPoint(PointF p) {
  continueResizingAtPoint(p);
  trackingMode_ = 0;
}

bool ImageView::isHandleAtPoint(PointF handlePoint, PointF p) const {
  return PointInRect(p, {handlePoint.x - ImageHandleHalfWidth, handlePoint.y - ImageHandleHalfWidth,
                         ImageHandleWidth, ImageHandleWidth});
}

// A strip centred on the edge at param, shortened by half a handle at both ends to leave the
// corners to their own squares. upDown picks a horizontal edge.
bool ImageView::isHandleAtLine(const RectF& rect, float param, PointF p, bool upDown) const {
  if (upDown)
    return PointInRect(p, {rect.x + ImageHandleHalfWidth, param - ImageHandleHalfWidth,
                           rect.width - ImageHandleWidth, ImageHandleWidth});
  return PointInRect(p, {param - ImageHandleHalfWidth, rect.y + ImageHandleHalfWidth, ImageHandleWidth,
                         rect.height - ImageHandleWidth});
}

// Stores the result in handle_ as well, where resizing reads it. The mouse handlers call it for
// points inside the selection, so just the inner part of a handle responds.
int ImageView::handleUnderPoint(PointF p) {
  const RectF& r = selectedRect_;
  handle_ = ImageNoHandle;
  if (isHandleAtPoint({r.x, MaxY(r)}, p))
    handle_ = 1;
  else if (isHandleAtPoint({MaxX(r), MaxY(r)}, p))
    handle_ = 3;
  else if (isHandleAtPoint({r.x, r.y}, p))
    handle_ = 6;
  else if (isHandleAtPoint({MaxX(r), r.y}, p))
    handle_ = 8;
  else if (isHandleAtLine(r, MaxY(r), p, true))
    handle_ = 2;
  else if (isHandleAtLine(r, r.y, p, true))
    handle_ = 7;
  else if (isHandleAtLine(r, r.x, p, false))
    handle_ = 4;
  else if (isHandleAtLine(r, MaxX(r), p, false))
    handle_ = 5;
  return handle_;
}

Qt::CursorShape ImageView::CursorForHandle(int handle) {
  switch (handle) {
    case 1:
    case 3:
    case 6:
    case 8:
      return Qt::CrossCursor;
    case 2:
    case 7:
      return Qt::SizeVerCursor;
    case 4:
    case 5:
      return Qt::SizeHorCursor;
    default:
      return Qt::OpenHandCursor;
  }
}

void ImageView::DoTimer(QTimer*) {
  // The flag decides which of the two dash patterns is drawn black and which white.
  bColor = !bColor;
  update();
}

void ImageView::setPath1(const QPainterPath& path) {
  if (path != path1_) path1_ = path;
}

void ImageView::setPath2(const QPainterPath& path) {
  if (path != path2_) path2_ = path;
}

void ImageView::mouseDown(PointF p, int clickCount) {
  qCDebug(lcMarker, "mouseDown");
  if (!bEnableMouse || !markerShown_) return;
  // Qt delivers a normal press before the double click, so pressSelected_ and lastLocation_ still
  // describe that first press.
  if (clickCount > 1) {
    // On the dimmed area outside the selection: the whole page, as the
    // menu's item selects it.
    if (pressSelected_) {
      selectedRect_ = bounds();
      // With mode 0 the release that follows a double click repaints but leaves the new rectangle
      // alone.
      trackingMode_ = 0;
      update();
    } else if (PointInRect(lastLocation_, selectedRect_)) {
      selectedRect_ = {0, 1, gOriginalRect.width - 1, gOriginalRect.height - 1};
      trackingMode_ = 0;
      update();
    }
    return;
  }
  lastLocation_ = p;
  // True for a press outside the selection. It is kept because the first click may already have
  // replaced the rectangle by the time a double click arrives.
  pressSelected_ = !PointInRect(p, selectedRect_);
  if (!pressSelected_) {
    if (handleUnderPoint(p) != ImageNoHandle)
      startResizingAtPoint(p);
    else
      startMovingAtPoint(p);
  } else {
    startSelectingAtPoint(p);
  }
}

void ImageView::mouseDragged(PointF p) {
  if (!bEnableMouse || !markerShown_) return;
  switch (trackingMode_) {
    case 1:
      continueSelectingAtPoint(p);
      break;
    case 2:
      continueMovingAtPoint(p);
      break;
    case 3:
      continueResizingAtPoint(p);
      break;
    default:
      break;
  }
  update();
}

void ImageView::mouseUp(PointF p) {
  qCDebug(lcMarker, "mouseUp");
  if (!bEnableMouse || !markerShown_) return;
  switch (trackingMode_) {
    case 1:
      stopSelectingAtPoint(p);
      break;
    case 2:
      stopMovingAtPoint(p);
      break;
    case 3:
      stopResizingAtPoint(p);
      break;
    default:
      break;
  }
  update();
}

void ImageView::mouseMoved(PointF p) {
  qCDebug(lcMarker, "mouseMoved");
  mouseMovedPoint_ = p;
  if (PointInRect(p, selectedRect_)) {
    handleMouseMove_ = handleUnderPoint(p);
    setCursor(CursorForHandle(handleMouseMove_));
  } else {
    setCursor(Qt::ArrowCursor);
  }
}

// Widget y runs downwards; at a height of 400, y 30 becomes 370.
PointF ImageView::ViewPoint(const QPointF& position) const {
  return {float(position.x()), float(height() - position.y())};
}

// The reverse for rectangles: the top edge becomes the origin, so at height 400 a rectangle with y
// 100 and height 50 starts at 250.
QRectF ImageView::WidgetRect(const RectF& r) const {
  return QRectF(r.x, height() - r.y - r.height, r.width, r.height);
}

void ImageView::setImage(const QImage& image) {
  if (image.isNull())
    clear();
  else
    setPixmap(QPixmap::fromImage(image));
}

QImage ImageView::image() const { return pixmap().toImage(); }

bool ImageView::hasImage() const { return !pixmap().isNull(); }

void ImageView::paintEvent(QPaintEvent*) {
  {
    // The image whole, in its own proportions, as large as the view allows
    // and centred in it.
    QPainter background(this);
    background.fillRect(rect(), palette().base());
    const QPixmap shown = pixmap();
    if (!shown.isNull()) {
      // A 2000 x 1000 image in a 400 x 400 view is drawn at 400 x 200. The local target below
      // hides the member of that name.
      const QSize size = shown.size().scaled(this->size(), Qt::KeepAspectRatio);
      QRect target(QPoint(0, 0), size);
      target.moveCenter(rect().center());
      background.setRenderHint(QPainter::SmoothPixmapTransform);
      background.drawPixmap(target, shown);
    }
  }
  const RectF& sel = selectedRect_;
  if (!markerShown_ || sel.width <= 0 || sel.height <= 0) return;

  // The background painter has ended with its block, as Qt allows one active painter on a widget
  // at a time.
  QPainter p(this);
  const RectF& o = gOriginalRect;
  QPainterPath dim;
  // Odd-even filling leaves out the area covered by both rectangles, so the selection stays clear
  // while its surroundings are dimmed.
  dim.setFillRule(Qt::OddEvenFill);
  dim.addRect(WidgetRect({o.x + 1, o.y + 1, o.width - 2, o.height - 2}));
  dim.addRect(WidgetRect(sel));
  p.fillPath(dim, fillColor_);

  dashCount = 2;
  dashArray[0] = 5;
  dashArray[1] = 5;
  QPainterPath outline;
  outline.addRect(WidgetRect(sel));
  setPath1(outline);
  setPath2(outline);
  const auto stroke = [&](const QPainterPath& path, qreal phase, const QColor& colour) {
    QPen pen(colour);
    // Dash lengths are counted in pen widths, so a width of 1 makes them pixels.
    pen.setWidthF(1);
    pen.setCapStyle(Qt::SquareCap);
    pen.setDashPattern({dashArray[0], dashArray[1]});
    pen.setDashOffset(phase);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  };
  // The second pattern is shifted by one dash length, 5, and falls into the gaps of the first. The
  // outline therefore stays visible on dark and light pages.
  if (bColor) {
    stroke(path1_, 0, Qt::black);
    stroke(path2_, dashArray[0], Qt::white);
  } else {
    stroke(path2_, dashArray[0], Qt::black);
    stroke(path1_, 0, Qt::white);
  }
}

void ImageView::mousePressEvent(QMouseEvent* event) {
  // The right button does nothing; no press is passed on.
  if (event->button() == Qt::LeftButton) mouseDown(ViewPoint(event->position()), 1);
  event->accept();
}

void ImageView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) mouseDown(ViewPoint(event->position()), 2);
  event->accept();
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
  const PointF p = ViewPoint(event->position());
  // A move event reports no single button, so the held ones are tested. With another button alone
  // held, neither dragging nor hovering takes place.
  if (event->buttons() & Qt::LeftButton)
    mouseDragged(p);
  else if (event->buttons() == Qt::NoButton)
    mouseMoved(p);
  event->accept();
}

void ImageView::mouseReleaseEvent(QMouseEvent* event) {
  // Other buttons must not end a drag that the left one began.
  if (event->button() == Qt::LeftButton) mouseUp(ViewPoint(event->position()));
  event->accept();
}

void ImageView::enterEvent(QEnterEvent* event) { event->accept(); }

void ImageView::leaveEvent(QEvent* event) { event->accept(); }
