// A page printed through a real print server: a cupsd of the test's own (its
// configuration, socket, spool and logs in the test's folder; CUPS_SERVER
// names its socket) with a queue on a file: device, reached through Qt Print
// Support as the Copy target reaches its printer. It runs unprivileged too.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Imaging/Files.h"
#include "UiServices.h"
#include "app/AppTestEnv.h"
#include "app/RealWait.h"
#include "app/RenderedPage.h"
#include "imaging/Programs.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPdfPrinterPpd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

class CupsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (!testprog::available("cupsd") && !fs::exists("/usr/sbin/cupsd")) GTEST_SKIP() << "no cupsd (package cups)";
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
      execlp("cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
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
    AppTest::TearDown();
  }

  std::string folder, socket;
  pid_t server = -1;
  ScopedEnv env_;
};

TEST_F(CupsTest, APagePrintedOnAQueueOfTheServerLandsInTheQueuesFile) {
  const std::string job = folder + "/out/job.pdf";
  int status = -1;
  const std::string said = testprog::run(
      {"lpadmin", "-p", "Lumafolio_Test", "-v", "file:" + job, "-P", kPdfPrinterPpd, "-E"}, &status);
  ASSERT_EQ(status, 0) << said;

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

}  // namespace
