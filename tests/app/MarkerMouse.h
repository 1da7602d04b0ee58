// The mouse on the crop marker, as Qt delivers it to the view, at points of
// the view (y upward): presses, drags with the left button held, releases,
// double clicks and the pointer moving without a button.
#pragma once

#include <QCoreApplication>
#include <QMouseEvent>
#include <initializer_list>

#include "ImageView.h"

namespace marker {

// The widget position of a view point.
inline QPointF At(const ImageView& v, PointF p) { return QPointF(p.x, v.height() - p.y); }

inline void Send(ImageView& v, QEvent::Type type, PointF p, Qt::MouseButton button, Qt::MouseButtons buttons) {
  const QPointF local = At(v, p);
  QMouseEvent event(type, local, v.mapToGlobal(local), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(&v, &event);
}
inline void Press(ImageView& v, PointF p) { Send(v, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
inline void DragTo(ImageView& v, PointF p) { Send(v, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
inline void Release(ImageView& v, PointF p) {
  Send(v, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}
inline void Hover(ImageView& v, PointF p) { Send(v, QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }
// A press, drags through the points, and the release at the last one.
inline void Drag(ImageView& v, PointF from, std::initializer_list<PointF> through) {
  Press(v, from);
  PointF last = from;
  for (PointF p : through) {
    DragTo(v, p);
    last = p;
  }
  Release(v, last);
}
inline void Click(ImageView& v, PointF p) { Drag(v, p, {}); }
// As Qt delivers a double click: press, release, double click, release.
inline void DoubleClick(ImageView& v, PointF p) {
  Click(v, p);
  Send(v, QEvent::MouseButtonDblClick, p, Qt::LeftButton, Qt::LeftButton);
  Release(v, p);
}

}  // namespace marker

// Rectangles and points in failure messages.
inline void PrintTo(const RectF& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
inline void PrintTo(const PointF& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
