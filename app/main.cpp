// Lumafolio9100: the scanner button application.
#include <QApplication>

#include "Application.h"
#include "MacUtility.h"
#include "SingleInstance.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumafolio9100");
  QApplication::setApplicationVersion(QString::fromStdString(InfoValue("CFBundleVersion")));
  QApplication::setQuitOnLastWindowClosed(false);

  // A second start shows the first one's window and ends.
  SingleInstance instance;
  if (!instance.start()) return 0;

  Application lumafolio;
  QObject::connect(&instance, &SingleInstance::showRequested, &lumafolio.controller(), &Controller::trayActivated);
  const int status = lumafolio.start();
  if (status >= 0) return status;
  return QApplication::exec();
}
