/*
 * Tells a user's change from a programmatic one in a different way for each control: the matrix
 * relays its group's click signal, the slider raises a flag around its setters, and the stepper
 * reports from stepBy and blocks signals when set. The status line keeps its whole text in the
 * label and shortens it only while painting, where shownText() picks the held or the current text.
 */
#include "Widgets.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QRadioButton>
#include <QSignalBlocker>
#include <cmath>

Matrix::Matrix(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
  auto* box = new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
  box->setContentsMargins(0, 0, 0, 0);
  group_.setExclusive(true);
  connect(&group_, &QButtonGroup::idClicked, this, [this](int) { emit activated(); });
}

void Matrix::addCell(const QString& title, int tag) {
  auto* cell = new QRadioButton(title, this);
  // Built from the matrix's own name at this moment, so the matrix must be named before its cells
  // are added.
  cell->setObjectName(objectName() + "_" + QString::number(tag));
  group_.addButton(cell, tag);
  layout()->addWidget(cell);
}

int Matrix::selectedTag() const { return group_.checkedId(); }

void Matrix::selectCellWithTag(int tag) {
  // setChecked() sends no idClicked, so activated() stays silent; an unknown tag leaves the
  // selection as it is.
  if (QAbstractButton* b = group_.button(tag)) b->setChecked(true);
}

FloatSlider::FloatSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  connect(this, &QSlider::valueChanged, this, [this](int) {
    if (!setting_) emit userChanged();
  });
}

void FloatSlider::setFloatRange(double minimum, double maximum, double step) {
  minimum_ = minimum;
  step_ = step > 0 ? step : 1;
  setting_ = true;
  // A narrower range can pull the value in and send valueChanged, hence the flag. From 0.5 to 2.5
  // in steps of 0.1 gives positions 0 to 20.
  setRange(0, int(std::lround((maximum - minimum) / step_)));
  setting_ = false;
}

void FloatSlider::setFloatValue(double v) {
  setting_ = true;
  // Rounds to the nearest step: minimum 0.5, step 0.1 and v 1.23 give position 7, read back as
  // 1.2.
  setValue(int(std::lround((v - minimum_) / step_)));
  setting_ = false;
}

Stepper::Stepper(QWidget* parent) : QSpinBox(parent) {
  lineEdit()->setReadOnly(true);
  setFixedWidth(44);
}

void Stepper::setIntValue(int v) {
  const QSignalBlocker quiet(this);
  setValue(v);
}

void Stepper::stepBy(int steps) {
  QSpinBox::stepBy(steps);
  emit stepped();
}

void SelectItem(QComboBox* list, int index) {
  if (list) list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

namespace {
// Characters of width a status line asks for; it takes what room it gets.
constexpr int kStatusHintChars = 20;
}  // namespace

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QSize StatusLine::sizeHint() const {
  return QSize(fontMetrics().averageCharWidth() * kStatusHintChars, QLabel::sizeHint().height());
}

QSize StatusLine::minimumSizeHint() const {
  return QSize(fontMetrics().averageCharWidth() * 3, QLabel::minimumSizeHint().height());
}

void StatusLine::hold(bool held) {
  // A second hold(true) must not replace the held text with a newer one.
  if (held == held_) return;
  held_ = held;
  heldText_ = held ? text() : QString();
  if (!held) update();
}

QString StatusLine::shownText() const {
  const int width = contentsRect().width();
  QStringList lines = (held_ ? heldText_ : text()).split(QLatin1Char('\n'));
  for (QString& line : lines) line = fontMetrics().elidedText(line, Qt::ElideMiddle, width);
  return lines.join(QLatin1Char('\n'));
}

void StatusLine::syncToolTip() {
  if (toolTip() != text()) setToolTip(text());
}

bool StatusLine::event(QEvent* event) {
  // The text may have changed since the last paint, so the tooltip is matched before it shows.
  if (event->type() == QEvent::ToolTip) syncToolTip();
  return QLabel::event(event);
}

void StatusLine::paintEvent(QPaintEvent*) {
  syncToolTip();
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), int(QStyle::visualAlignment(layoutDirection(), alignment())),
                        palette(), isEnabled(), shownText(), foregroundRole());
}
