// What the progress window shows, read from its widgets by their names.
#pragma once

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QThread>
#include <functional>
#include <string>

#include "app/AppTestEnv.h"

// Progress windows that exist, shown or not.
inline int ProgressWindows() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "mProgressWindow") ++n;
  return n;
}

// The progress window on the screen, or null.
inline QWidget* ShownProgress() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "mProgressWindow" && w->isVisible()) return w;
  return nullptr;
}

inline std::string Title(QWidget* w) { return w->findChild<QLabel*>("textShow")->text().toStdString(); }
inline std::string Percentage(QWidget* w) { return w->findChild<QLabel*>("textProgress")->text().toStdString(); }

// Columns of the bar view's middle row in the bar's colour.
inline int BarColumns(QWidget* w) {
  QWidget* view = w->findChild<QWidget*>("ProgressView");
  const QImage image = view->grab().toImage();
  int n = 0;
  for (int x = 0; x < image.width(); ++x)
    if (image.pixelColor(x, image.height() / 2) == QColor(51, 51, 255)) ++n;
  return n;
}

// Runs look on the main thread and waits for it: a scripted driver's entries
// run on the scan's thread.
inline void OnMainThread(const std::function<void()>& look) {
  if (QThread::currentThread() == qApp->thread())
    look();
  else
    QMetaObject::invokeMethod(qApp, look, Qt::BlockingQueuedConnection);
}
