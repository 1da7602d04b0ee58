// Output files and page collection: file names, saving, and the page output
// step after each scan.
//
// Not built yet: each operation records its call and does nothing else
// (the JPEG quality is the fallback, 80).
#include "CallLog.h"
#include "Controller.h"

void Controller::setSavePath(std::string&, const std::string&) {
  calllog::Record("setSavePath:fileformat:");
}

void Controller::setSaveFile(const tagRX_IMAGE_OBJECT*, const std::string&) {
  calllog::Record("setSaveFile:SavePath:");
}

unsigned short Controller::GetJpegCompressionQuality() {
  calllog::Record("GetJpegCompressionQuality");
  return 80;
}
