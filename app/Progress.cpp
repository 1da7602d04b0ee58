// The progress window: a title, a percentage, the standard bar and a bar of
// our own, redrawn inside each update, since the event loop does not turn
// while the driver scans.
#include "Progress.h"

#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "Utf8.h"

namespace {

// The title's limit in bytes, the terminating zero of the original buffer aside.
constexpr size_t kTitleBytes = 1023;
constexpr QSize kBarSize(320, 14);

// The last percentage shown; ProgressView draws it.
int iProgress = 0;

// The bar: width x iProgress / 100 of the view, filled from its left edge.
class ProgressView : public QWidget {
 public:
  explicit ProgressView(QWidget* parent) : QWidget(parent) {
    setObjectName("ProgressView");
    setFixedSize(kBarSize);
    ProgressRect = QRectF(QPointF(0, 0), QSizeF(kBarSize));
    iProgress = 0;
  }
  QRectF ProgressRect;  // the view's bounds when it was made

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const float width = float(ProgressRect.width()) * float(iProgress) / 100.0f;
    painter.fillRect(QRectF(ProgressRect.x(), ProgressRect.y(), width, ProgressRect.height()),
                     QColor::fromRgbF(0.2f, 0.2f, 1.0f, 1.0f));
  }
};

class Progress {
 public:
  bool doProgressPanel(std::string_view title) {
    szTitle = std::string(CutUtf8(title, kTitleBytes));
    LoadWindow();
    awakeFromNib();
    mProgressWindow->show();
    mProgressWindow->raise();
    mProgressWindow->activateWindow();
    mProgressWindow->repaint();
    return true;
  }
  void awakeFromNib() {
    textShow->setText(QString::fromStdString(szTitle));
    textProgress->setText("0%");
    progressIndicator->setRange(0, 100);
    progressIndicator->setValue(0);
  }
  bool doProgressUpdate(int percent) {
    iProgress = percent;
    progressIndicator->setRange(0, 100);
    progressIndicator->setValue(percent);
    textProgress->setText(QString::asprintf("%d%%", percent));
    mProgressWindow->repaint();
    return true;
  }
  void doProgressCancel() { cancel(nullptr); }
  // Closes the window; the scan goes on.
  void cancel(QObject*) { mProgressWindow->close(); }

 private:
  // A fresh window, as loading the interface anew gives.
  void LoadWindow() {
    mProgressWindow = std::make_unique<QDialog>();
    mProgressWindow->setObjectName("mProgressWindow");
    mProgressWindow->setWindowTitle("Progress");
    auto* layout = new QVBoxLayout(mProgressWindow.get());
    textShow = new QLabel(mProgressWindow.get());
    textShow->setObjectName("textShow");
    textShow->setWordWrap(true);
    auto* bar = new ProgressView(mProgressWindow.get());
    progressIndicator = new QProgressBar(mProgressWindow.get());
    progressIndicator->setObjectName("progressIndicator");
    progressIndicator->setTextVisible(false);
    textProgress = new QLabel(mProgressWindow.get());
    textProgress->setObjectName("textProgress");
    buttonCancel = new QPushButton(QObject::tr("Cancel"), mProgressWindow.get());
    buttonCancel->setObjectName("buttonCancel");
    QObject::connect(buttonCancel, &QPushButton::clicked, [this] { cancel(buttonCancel); });
    layout->addWidget(textShow);
    layout->addWidget(bar);
    layout->addWidget(progressIndicator);
    layout->addWidget(textProgress);
    layout->addWidget(buttonCancel, 0, Qt::AlignRight);
    mProgressWindow->setFixedSize(mProgressWindow->sizeHint());
  }

  std::string szTitle;
  std::unique_ptr<QDialog> mProgressWindow;
  QLabel* textShow = nullptr;
  QLabel* textProgress = nullptr;
  QProgressBar* progressIndicator = nullptr;
  QPushButton* buttonCancel = nullptr;
};

// The one Progress object, or none.
Progress* gProgress = nullptr;

}  // namespace

int ProgressStart(std::string_view title) {
  if (!gProgress) gProgress = new Progress;
  gProgress->doProgressPanel(title);
  return 1;
}

int ProgressUpdate(int percent) {
  if (gProgress) gProgress->doProgressUpdate(percent);
  return 1;
}

int ProgressEnd() {
  if (gProgress) gProgress->doProgressCancel();
  delete gProgress;
  gProgress = nullptr;
  return 1;
}
