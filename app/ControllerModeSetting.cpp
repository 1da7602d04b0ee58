// The mode settings panel: loading the mode values, the panel's controls,
// and the before and after previews.
//
// Not built yet but for showPreviewImage:SavePath:: each operation records
// its call and does nothing else.
#include <QImageReader>
#include <QLabel>
#include <QPixmap>

#include "CallLog.h"
#include "Controller.h"

void Controller::set_Button_Format_ModeSetting(int, bool) {
  calllog::Record("set_Button_Format_ModeSetting:isDefault:");
}

void Controller::read_ModeSetting() {
  calllog::Record("read_ModeSetting");
}

void Controller::setModeSetting(QObject*) {
  calllog::Record("setModeSetting:");
}

void Controller::setModeSettingClose(QObject*) {
  calllog::Record("setModeSettingClose:");
}

void Controller::setModeSettingDefault(QObject*) {
  calllog::Record("setModeSettingDefault:");
}

void Controller::setModeSettingColorResolution(QObject*) {
  calllog::Record("setModeSettingColorResolution:");
}

void Controller::setModeSettingGrayResolution(QObject*) {
  calllog::Record("setModeSettingGrayResolution:");
}

void Controller::setModeSettingTextResolution(QObject*) {
  calllog::Record("setModeSettingTextResolution:");
}

void Controller::setModeSettingColorDescreen(QObject*) {
  calllog::Record("setModeSettingColorDescreen:");
}

void Controller::setModeSettingGrayDescreen(QObject*) {
  calllog::Record("setModeSettingGrayDescreen:");
}

void Controller::setModeSettingColorGamma(QObject*) {
  calllog::Record("setModeSettingColorGamma:");
}

void Controller::setModeSettingColorSaturation(QObject*) {
  calllog::Record("setModeSettingColorSaturation:");
}

void Controller::setModeSettingColorBrightness(QObject*) {
  calllog::Record("setModeSettingColorBrightness:");
}

void Controller::setModeSettingColorConstrast(QObject*) {
  calllog::Record("setModeSettingColorConstrast:");
}

void Controller::setModeSettingGrayGamma(QObject*) {
  calllog::Record("setModeSettingGrayGamma:");
}

void Controller::setModeSettingGrayBrightness(QObject*) {
  calllog::Record("setModeSettingGrayBrightness:");
}

void Controller::setModeSettingGrayConstrast(QObject*) {
  calllog::Record("setModeSettingGrayConstrast:");
}

void Controller::setModeSettingTextBrightness(QObject*) {
  calllog::Record("setModeSettingTextBrightness:");
}

void Controller::setDefaultGamma(int) {
  calllog::Record("setDefaultGamma:");
}

void Controller::showPreviewImage(QWidget* view, const std::string& SavePath) {
  calllog::Record("showPreviewImage:SavePath:");
  if (!obj1 || !view) return;
  QImageReader reader(QString::fromStdString(SavePath));
  if (auto* preview = qobject_cast<ImageView*>(view)) {
    // The view draws the image at its own size: a page is read at that
    // size, so that a 600 dpi page is never decoded whole.
    const QSize bound = preview->size();
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > bound.width() || size.height() > bound.height()))
      reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatio));
    preview->setImage(reader.read());
  } else if (auto* label = qobject_cast<QLabel*>(view)) {
    // Shown at its pixel size, whatever resolution the file gives.
    label->setPixmap(QPixmap::fromImage(reader.read()));
  }
}

void Controller::setPreviewSize(RxImage*) {
  calllog::Record("setPreviewSize:");
}

void Controller::showScannerUtilityImage(QLabel*, const std::string&) {
  calllog::Record("showScannerUtilityImage:SavePath:");
}
