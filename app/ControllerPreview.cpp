// The preview scan and the crop marker's use: rendering the preview, the
// selection after a scan, the whole-page selection.
//
// Not built yet: each operation records its call and does nothing else.
#include "CallLog.h"
#include "Controller.h"

void Controller::setPreview(QObject*) {
  calllog::Record("setPreview:");
}

void Controller::setPreviewMode(QObject*) {
  calllog::Record("setPreviewMode:");
}

void Controller::showPreviewImageRect(QObject*) {
  calllog::Record("showPreviewImageRect:");
}

void Controller::setHelp(QObject*) {
  calllog::Record("setHelp:");
}
