// Helpers of the window builders: a widget made with its outlet name, and an
// action connected to a controller slot with the control as its sender.
#pragma once

#include <QHBoxLayout>
#include <QObject>
#include <QString>
#include <QWidget>
#include <initializer_list>

#include "Controller.h"

namespace ui {

// A widget of type T named name (its objectName), in parent.
template <class T, class... Args>
T* Make(QWidget* parent, const QString& name, Args&&... args) {
  T* w = new T(std::forward<Args>(args)..., parent);
  w->setObjectName(name);
  return w;
}

// Sends the action to the controller, the control as its sender, whenever
// the control emits signal.
template <class W, class Signal>
void Action(W* control, Signal signal, Controller& c, void (Controller::*action)(QObject*)) {
  QObject::connect(control, signal, &c, [&c, control, action] { (c.*action)(control); });
}

// The widgets side by side, in a widget of their own (a row of a form).
inline QWidget* Row(QWidget* parent, std::initializer_list<QWidget*> widgets) {
  auto* row = new QWidget(parent);
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : widgets) box->addWidget(w);
  return row;
}

}  // namespace ui
