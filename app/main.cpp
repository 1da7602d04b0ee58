// Lumafolio9100: the scanner button application.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <vector>

#include "Application.h"
#include "MacUtility.h"
#include "SingleInstance.h"

namespace {

// What the program reads from its environment, for --help.
constexpr const char* kEnvironmentHelp = R"(
Environment:
  DRAVEX_USB_BACKENDS               libusb, virtual or both (default), comma-separated
  DRAVEX_VIRTUAL_SCANNER            the virtual scanner exists only while this is set: its model
                                    (empty or default: the product's own); it comes after any real
                                    scanner. To scan on it with no display:
                                    DRAVEX_VIRTUAL_SCANNER=default QT_QPA_PLATFORM=offscreen lumafolio9100
  DRAVEX_VIRTUAL_SCANNER_MODULE     the virtual scanner's module (a shared library) to load first
  DRAVEX_VIRTUAL_PAGE               PNG pages on the virtual glass, separated by ':'
  DRAVEX_VIRTUAL_FILM               negative or positive (default): the film of the first page in
                                    the virtual transparency adapter
  DRAVEX_VIRTUAL_PRESS              the virtual scanner's own presses, comma-separated: BUTTON@N
                                    after N scans, BUTTON@N+Ts T seconds into the scan after the
                                    N-th; BUTTON is delete, color, gray or text (gray@1,text@2)
  DRAVEX_VIRTUAL_COLOR_PRESS_AFTER  N: the virtual colour button is pressed after N scans
  DRAVEX_VIRTUAL_STATE              a file that keeps the virtual scanner's data between runs
  (The virtual scanner's faults, each while the file named exists:)
  DRAVEX_VIRTUAL_HANG               it answers nothing on any endpoint (each transfer waits out its
                                    time-out), as a hung scanner; the program gives it up and says
                                    that it does not answer
  DRAVEX_VIRTUAL_SILENT             its bulk pipes move no more data: the image data stops
  DRAVEX_VIRTUAL_UNPLUG             it is off the bus (plugged in again once the file is gone)
  DRAVEX_VIRTUAL_HOLD               its carriage is held where it is: the motor runs without it
  DRAVEX_RESOURCES                  a folder that replaces the driver's resources
  LUMAFOLIO_RESOURCES               a folder that replaces the application's resources
  DRAVEX_CLOCK_MODE                 step: virtual time that advances only by sleeps (tests)
  DRAVEX_CLOCK_RATE                 N: the clock runs N times faster (virtual scanner only)
  HOME                              the home folder (else the user database's)
  XDG_CONFIG_HOME, XDG_DATA_HOME    the preferences and the application's files
  XDG_RUNTIME_DIR                   the socket of the running instance
  PATH                              where the OCR program, xdg-open and xdg-email are found
  QT_LOGGING_RULES                  lumafolio.calls.debug=true logs every action as it is called
  QT_QPA_PLATFORM, DISPLAY          the display, as Qt reads them (offscreen: no display)
)";

// Answers --help and --version, and refuses unknown options, before anything
// of the GUI or the single instance exists: the exit status, or -1 to start.
int ParseArguments(int argc, char** argv) {
  // The usage line names the program, not the path it was started by.
  std::vector<char*> args(argv, argv + argc);
  // Writable, and declared before core: args holds char pointers, and QCoreApplication goes on
  // using count and args while it lives, so all three must outlast it.
  char name[] = "lumafolio9100";
  // With an argc of 0 there would be no args[0] to replace.
  if (args.empty()) args.push_back(name);
  // Only the copy changes; main passes the real argv to QApplication.
  args[0] = name;
  int count = static_cast<int>(args.size());
  // Needs no display, so --help works without one. It is destroyed on return, before main makes
  // its QApplication, since only one application object may exist at a time.
  QCoreApplication core(count, args.data());
  QCoreApplication::setApplicationName("Lumafolio9100");
  QCoreApplication::setApplicationVersion(QString::fromStdString(InfoValue("CFBundleVersion")));
  QCommandLineParser parser;
  parser.setApplicationDescription("Scans books and documents from the buttons of the scanner.");
  // Reads -platform as the option platform, not as a run of one-letter options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  // The options Qt's GUI application takes for itself pass through.
  for (const char* qtOption : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                           "qwindowicon", "qwindowtitle", "display", "geometry", "title", "name", "style",
                           "stylesheet", "session"}) {
    // The value name makes the option take an argument: in "-platform offscreen" the second word
    // belongs to the first. The value is not used here; QApplication takes it from argv.
    QCommandLineOption option(QString::fromLatin1(qtOption), QString(), "value");
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* qtOption : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    // No value name, so the word after such a flag is not swallowed.
    QCommandLineOption option(QString::fromLatin1(qtOption));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  // parse() only reports, where process() would print and exit by itself; that leaves room for the
  // environment text and the exit statuses here. Unknown options and missing values fail,
  // positional arguments do not.
  if (!parser.parse(QCoreApplication::arguments())) {
    std::fprintf(stderr, "lumafolio9100: %s\nTry 'lumafolio9100 --help'.\n", qPrintable(parser.errorText()));
    return 2;
  }
  // addHelpOption() also adds help-all but returns only help, so help-all is asked for by name.
  // Tested first, help wins when version is given too.
  if (parser.isSet(help) || parser.isSet("help-all")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    std::fputs(kEnvironmentHelp, stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                qPrintable(QCoreApplication::applicationVersion()));
    return 0;
  }
  // Negative, so main can tell "go on" from a 0 that means done.
  return -1;
}

}  // namespace

// The order matters: arguments, QApplication, single instance, application. The locals are
// destroyed in reverse, so the Application and the instance go while the QApplication still
// exists.
int main(int argc, char** argv) {
  if (const int status = ParseArguments(argc, argv); status >= 0) return status;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumafolio9100");
  QApplication::setApplicationVersion(QString::fromStdString(InfoValue("CFBundleVersion")));
  // The desktop entry's id: the window's application id on Wayland (on X11
  // the entry names the window's class, the application name).
  QGuiApplication::setDesktopFileName(QStringLiteral(LUMAFOLIO_APP_ID));
  // Otherwise closing the last window would end exec() and with it the program.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second start shows the first one's window and ends.
  SingleInstance instance;
  // Comes before the Application is built, so a second process ends without building one.
  if (!instance.start()) return 0;

  Application lumafolio;
  // Connected before start(), so a request emitted during it already reaches the controller.
  QObject::connect(&instance, &SingleInstance::showRequested, &lumafolio.controller(), &Controller::trayActivated);
  const int status = lumafolio.start();
  // As with ParseArguments, 0 or more is an exit status and ends the program before the event
  // loop; a negative value means go on.
  if (status >= 0) return status;
  return QApplication::exec();
}
