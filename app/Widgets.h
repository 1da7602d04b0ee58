// Small controls the windows are built from: a matrix of radio cells with
// tags, a slider of float values, and a stepper. Each has one signal that the
// user's change sends and a programmatic setter that sends nothing, as the
// controls' actions are sent only by the user.
#pragma once

#include <QButtonGroup>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>
#include <QString>
#include <QWidget>

// Radio cells in a row or a column, each with a tag.
class Matrix : public QWidget {
  Q_OBJECT

 public:
  explicit Matrix(Qt::Orientation orientation, QWidget* parent = nullptr);
  void addCell(const QString& title, int tag);
  // The tag of the selected cell; -1 when none is.
  int selectedTag() const;
  // Selects the cell of that tag; none when no cell has it.
  void selectCellWithTag(int tag);
  QAbstractButton* cellWithTag(int tag) const { return group_.button(tag); }

 signals:
  void activated();

 private:
  QButtonGroup group_;
};

// A horizontal slider over float values: an integer slider of steps.
class FloatSlider : public QSlider {
  Q_OBJECT

 public:
  explicit FloatSlider(QWidget* parent = nullptr);
  // Values from minimum to maximum in steps of step.
  void setFloatRange(double minimum, double maximum, double step);
  double floatValue() const { return minimum_ + value() * step_; }
  void setFloatValue(double v);

 signals:
  void userChanged();

 private:
  double minimum_ = 0;
  double step_ = 1;
  bool setting_ = false;
};

// A stepper: up and down arrows over an integer; the text is not edited.
class Stepper : public QSpinBox {
  Q_OBJECT

 public:
  explicit Stepper(QWidget* parent = nullptr);
  void setIntValue(int v);
  void stepBy(int steps) override;

 signals:
  void stepped();
};

// A status line that never widens its window: each line of the text is
// elided in the middle to the width it is given, and the whole text is its
// tooltip. text() stays the whole text.
class StatusLine : public QLabel {
  Q_OBJECT

 public:
  explicit StatusLine(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The text as the line shows it at its present width.
  QString shownText() const;
  // Held, the line goes on showing the text it had; a change shows once
  // it is let go.
  void hold(bool held);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void syncToolTip();
  bool held_ = false;
  QString heldText_;
};

class QComboBox;
// Selects item index of the list, or none when the list has no such item.
void SelectItem(QComboBox* list, int index);
