// A page printed through a real print server: a cupsd of the test's own (its
// configuration, socket, spool and logs in the test's folder; CUPS_SERVER
// names its socket) with a queue on a file: device, reached through Qt Print
// Support as the Copy target reaches its printer. It runs unprivileged too.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Imaging/Files.h"
#include "Settings.h"
#include "UiServices.h"
#include "app/AppFixture.h"
#include "app/RealWait.h"
#include "app/RenderedPage.h"
#include "imaging/Programs.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPdfPrinterPpd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// The print server's programs live in /usr/sbin, which is not on an
// ordinary user's PATH: called there by their full path, else by name.
std::string CupsProgram(const std::string& name) {
  const std::string sbin = "/usr/sbin/" + name;
  return fs::exists(sbin) ? sbin : name;
}

// A print server of the test's own, for a fixture of the application tests.
template <class Base>
class PrintServerTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    auto& env = this->env;
    const std::string cupsd = CupsProgram("cupsd");
    if (cupsd[0] != '/' && !testprog::available(cupsd)) GTEST_SKIP() << "no cupsd (package cups)";
    if (!fs::exists(kPdfPrinterPpd)) GTEST_SKIP() << "no " << kPdfPrinterPpd << " (package cups-filters)";
    // The server's filters run as its own user when it runs as root: they
    // must reach the folder.
    ::chmod(env->Root().c_str(), 0755);
    folder = env->Path("cups");
    for (const char* d : {"", "/spool", "/cache", "/state", "/log", "/out"}) fs::create_directories(folder + d);
    socket = folder + "/cups.sock";
    std::ofstream(folder + "/cupsd.conf") << "Listen " << socket << "\n"
                                          << "LogLevel info\nBrowsing Off\nDefaultAuthType None\n"
                                          << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                          << "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                                          << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                          << "</Policy>\n";
    std::ofstream(folder + "/cups-files.conf") << "FileDevice Yes\n"
                                               << "ServerRoot " << folder << "\n"
                                               << "RequestRoot " << folder << "/spool\n"
                                               << "TempDir " << folder << "/spool\n"
                                               << "CacheDir " << folder << "/cache\n"
                                               << "StateDir " << folder << "/state\n"
                                               << "AccessLog " << folder << "/log/access_log\n"
                                               << "ErrorLog " << folder << "/log/error_log\n"
                                               << "PageLog " << folder << "/log/page_log\n";
    const std::string conf = folder + "/cupsd.conf", files = folder + "/cups-files.conf";
    server = fork();
    if (server == 0) {
      execlp(cupsd.c_str(), "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(server, 0);
    WaitReally([&] { return fs::exists(socket); }, 20);
    ASSERT_TRUE(fs::exists(socket)) << "cupsd did not start; see " << folder << "/log/error_log";
    env_.Set("CUPS_SERVER", socket);
  }
  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    Base::TearDown();
  }

  // A queue of the server on a file: device.
  static void AddQueue(const std::string& name, const std::string& file) {
    int status = -1;
    const std::string said =
        testprog::run({CupsProgram("lpadmin"), "-p", name, "-v", "file:" + file, "-P", kPdfPrinterPpd, "-E"}, &status);
    ASSERT_EQ(status, 0) << said;
  }

  std::string folder, socket;
  pid_t server = -1;
  ScopedEnv env_;
};

class CupsTest : public PrintServerTest<AppTest> {};

TEST_F(CupsTest, APagePrintedOnAQueueOfTheServerLandsInTheQueuesFile) {
  const std::string job = folder + "/out/job.pdf";
  int status = -1;
  AddQueue("Lumafolio_Test", job);

  QtUiServices services;
  ASSERT_TRUE(services.printerNames().contains("Lumafolio_Test")) << services.printerNames().join(", ").toStdString();
  const std::string page = env->Path("page.bmp");
  RxImage image = RX_Build(0, RX_TYPE_GRAY8, nullptr, 300, 300, 300, 150, 150, 0, 0, 0, 0);
  for (uint32_t y = 0; y < 300; ++y) std::fill(image->row(y), image->row(y) + 300, y < 150 ? 0 : 255);
  ASSERT_EQ(RX_Save(page.c_str(), RX_FORMAT_BMP, {0, -1}, *image), RX_OK) << RX_LastError();
  PrintJob print;
  print.printer = "Lumafolio_Test";
  print.file = QString::fromStdString(page);
  ASSERT_TRUE(services.print(print));

  // The job is done once the queue's file reads as a PDF.
  std::string info;
  WaitReally(
      [&] {
        if (!fs::exists(job)) return false;
        info = testprog::run({"pdfinfo", job}, &status);
        return status == 0;
      },
      60);
  ASSERT_EQ(status, 0) << "no job file; see " << folder << "/log/error_log";
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +1\n"))) << info;
  // The page's black half is on it.
  const RenderedPage r = RenderGray(job, 20, 1, env->Path("job"));
  ASSERT_GT(r.width, 0);
  const auto dark = std::count_if(r.pixels.begin(), r.pixels.end(), [](unsigned char v) { return v < 128; });
  EXPECT_GT(dark, 0) << "the printed page is blank";
}

// The Copy form's printer is stored by its name and found again after the
// server's default printer, which the list puts first, changed.
class CupsPrinterNameTest : public PrintServerTest<AppPartsTest> {};

TEST_F(CupsPrinterNameTest, TheChosenPrinterIsFoundByItsNameAfterTheDefaultChanged) {
  AddQueue("Alpha", folder + "/out/alpha.pdf");
  AddQueue("Beta", folder + "/out/beta.pdf");
  int status = -1;
  testprog::run({CupsProgram("lpadmin"), "-d", "Alpha"}, &status);
  ASSERT_EQ(status, 0);
  Controller& k = c();
  ASSERT_TRUE(k.GetResourcePath());
  auto show = [&] {
    // The application's printer list is the server's, as the desktop's
    // services give it.
    app->services().printers = QtUiServices().printerNames();
    EditSettings([](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", kTargetCopy); });
    k.set_Button_Format(false);
    k.read_Button_Format();
  };
  show();
  ASSERT_EQ(k.Copy_PrinterList->itemText(0), "Alpha");
  k.Copy_PrinterList->setCurrentIndex(k.Copy_PrinterList->findText("Beta"));
  emit k.Copy_PrinterList->activated(k.Copy_PrinterList->currentIndex());
  k.save_Button_Format();
  const FlatPlist stored = ReadPlistIndependently(SettingsFile());
  EXPECT_EQ(stored.at("Copy/0/ADF/PrinterName"), (PlistValue{"string", "Beta"}));

  testprog::run({CupsProgram("lpadmin"), "-d", "Beta"}, &status);
  ASSERT_EQ(status, 0);
  show();
  ASSERT_EQ(k.Copy_PrinterList->itemText(0), "Beta");  // the new default first
  EXPECT_EQ(k.Copy_PrinterList->currentText(), "Beta");
  EXPECT_EQ(k.iPrinterList, 0);
}

}  // namespace
