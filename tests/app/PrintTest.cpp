// The application's own services: a page printed through Qt Print Support to
// a PDF file, its paper and the image's size and place read back by pdfinfo
// and pdftoppm; and a program waited for with the event loop running, ended
// at its time limit.
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Imaging/Files.h"
#include "Clock.h"
#include "Scanner.h"
#include "UiServices.h"
#include "app/AppTestEnv.h"
#include "app/RenderedPage.h"
#include "imaging/Programs.h"

namespace fs = std::filesystem;

namespace {

// A rectangle in points of the paper, top left origin.
struct Box {
  double x, y, w, h;
};

class UiServicesTest : public AppTest {
 protected:
  // A black page of that size in pixels at dpi.
  std::string Page(const std::string& name, uint32_t width, uint32_t height, uint32_t dpi) {
    const std::string path = env->Path(name);
    RxImage image = RX_Build(0, RX_TYPE_GRAY8, nullptr, width, width, height, dpi, dpi, 0, 0, 0, 0);
    EXPECT_TRUE(image);
    if (!image) return path;
    for (uint32_t y = 0; y < height; ++y) std::fill(image->row(y), image->row(y) + width, 0);
    EXPECT_EQ(RX_Save(path.c_str(), RX_FORMAT_BMP, {0, -1}, *image), RX_OK) << RX_LastError();
    return path;
  }

  // Pages of the PDF and the size of its first, by pdfinfo.
  static int Pages(const std::string& pdf, std::string* size = nullptr) {
    int status = -1;
    const std::string info = testprog::run({"pdfinfo", pdf}, &status);
    std::smatch m;
    if (size && std::regex_search(info, m, std::regex("Page size: +([0-9.]+ x [0-9.]+ pts)"))) *size = m[1];
    return status == 0 && std::regex_search(info, m, std::regex("Pages: +([0-9]+)")) ? std::stoi(m[1]) : -1;
  }

  // The dark pixels' bounding box on page 1 rendered at 72 dpi by pdftoppm:
  // the image's place in points.
  Box Ink(const std::string& pdf, int page = 1) {
    const RenderedPage r = RenderGray(pdf, 72, page, env->Path("render"));
    EXPECT_GT(r.width, 0);
    int x0 = r.width, y0 = r.height, x1 = -1, y1 = -1;
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        if (r.at(x, y) < 128) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    if (x1 < 0) return {0, 0, 0, 0};
    return {double(x0), double(y0), double(x1 - x0 + 1), double(y1 - y0 + 1)};
  }

  QtUiServices services;
};

TEST_F(UiServicesTest, APrintToPdfHasThePapersSizeAndTheImageFittedScaledAndPlaced) {
  struct Case {
    const char* what;
    uint32_t width, height, dpi;
    bool fit;
    double scale;
    bool centre;
    Box ink;
  } cases[] = {
      {"wide page fitted", 1224, 792, 72, true, 1, true, {0, 198, 612, 396}},
      {"tall page fitted", 306, 1584, 72, true, 1, true, {229.5, 0, 153, 792}},
      {"half size, centred", 1000, 800, 72, false, 0.5, true, {56, 196, 500, 400}},
      {"half size, at the top left", 1000, 800, 72, false, 0.5, false, {0, 0, 500, 400}},
      {"300 dpi at its size", 1275, 1650, 300, false, 1, false, {0, 0, 306, 396}},
  };
  int n = 0;
  for (const Case& k : cases) {
    PrintJob job;
    job.file = QString::fromStdString(Page("page" + std::to_string(n) + ".bmp", k.width, k.height, k.dpi));
    job.fitToPage = k.fit;
    job.scale = k.scale;
    job.centerOnPage = k.centre;
    job.outputFile = QString::fromStdString(env->Path("print" + std::to_string(n++) + ".pdf"));
    ASSERT_TRUE(services.print(job)) << k.what;
    std::string size;
    EXPECT_EQ(Pages(job.outputFile.toStdString(), &size), 1) << k.what;
    EXPECT_EQ(size, "612 x 792 pts") << k.what;
    const Box ink = Ink(job.outputFile.toStdString());
    EXPECT_NEAR(ink.x, k.ink.x, 1) << k.what;
    EXPECT_NEAR(ink.y, k.ink.y, 1) << k.what;
    EXPECT_NEAR(ink.w, k.ink.w, 1.5) << k.what;
    EXPECT_NEAR(ink.h, k.ink.h, 1.5) << k.what;
  }
}

TEST_F(UiServicesTest, AnImageLargerThanThePaperRunsOverPagesAcrossAndDown) {
  PrintJob job;
  job.file = QString::fromStdString(Page("big.bmp", 612, 792, 72));
  job.fitToPage = false;
  job.scale = 1.5;
  job.centerOnPage = true;
  job.outputFile = QString::fromStdString(env->Path("big.pdf"));
  ASSERT_TRUE(services.print(job));
  const std::string pdf = job.outputFile.toStdString();
  ASSERT_EQ(Pages(pdf), 4);
  // 918 x 1188 points: the first page full, the second the rest of the
  // width, the third the rest of the height.
  const Box first = Ink(pdf, 1), second = Ink(pdf, 2), third = Ink(pdf, 3);
  EXPECT_NEAR(first.w, 612, 1.5);
  EXPECT_NEAR(first.h, 792, 1.5);
  EXPECT_NEAR(second.x, 0, 1);
  EXPECT_NEAR(second.w, 306, 1.5);
  EXPECT_NEAR(third.h, 396, 1.5);
}

TEST_F(UiServicesTest, APrintWithoutAnImageOrAKnownPrinterFails) {
  PrintJob job;
  job.file = QString::fromStdString(env->Path("none.bmp"));
  job.outputFile = QString::fromStdString(env->Path("none.pdf"));
  EXPECT_FALSE(services.print(job));
  job.file = QString::fromStdString(Page("page.bmp", 10, 10, 72));
  job.outputFile.clear();
  job.printer = "No such printer";
  EXPECT_FALSE(services.print(job));
}

TEST_F(UiServicesTest, AProgramIsWaitedForWithTheEventLoopRunningAndEndedAtItsLimit) {
  const std::string pidFile = env->Path("pid");
  bool fired = false;
  QTimer::singleShot(20, [&] { fired = true; });
  const int status =
      services.runAndWait("sh", {"-c", QString::fromStdString("echo $$ > '" + pidFile + "'; exec sleep 30")}, 400);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(fired) << "the event loop did not run while the program ran";
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1) << "the program still runs";
  EXPECT_EQ(errno, ESRCH);

  QByteArray output;
  EXPECT_EQ(services.runAndWait("sh", {"-c", "echo eng; echo deu; exit 3"}, 10000, &output), 3);
  EXPECT_EQ(output, "eng\ndeu\n");
  EXPECT_EQ(services.runAndWait(QString::fromStdString(env->Path("no-such-program")), {}, 10000), -1);
}

// A stop request (Cancel, a signal, Quit) ends the program waited for at
// once. Once the application is asked to exit, every nested event loop
// returns at once: the wait still waits for the program's end, and does not
// spin meanwhile.
TEST_F(UiServicesTest, AStopRequestEndsTheProgramAndAnExitAskedForDoesNotSpin) {
  CScanner::ClearStopRequest();
  const std::string pidFile = env->Path("pid");
  QTimer::singleShot(100, [] { CScanner::RequestStop(); });
  EXPECT_EQ(services.runAndWait("sh", {"-c", QString::fromStdString("echo $$ > '" + pidFile + "'; exec sleep 30")},
                                60000),
            -1);
  CScanner::ClearStopRequest();
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1) << "the program still runs";
  
  QCoreApplication::exit(0);
  const uint64_t cpu = platform::ThreadCpuNanos();
  EXPECT_EQ(services.runAndWait("sh", {"-c", "sleep 0.5; exit 3"}, 10000), 3);
  // Half a second waited: a spin would spend about as much of the CPU.
  EXPECT_LT(platform::ThreadCpuNanos() - cpu, 150'000'000u);
}

// A program started and not waited for runs in a session of its own; its
// failure is told later with its last line on standard error, or with its
// status; a program that is not there is not started, with the reason; one
// that succeeds tells nothing.
TEST_F(UiServicesTest, AProgramStartedAndNotWaitedForIsWatchedForItsFailure) {
  struct Case {
    const char* script;
    const char* told;  // empty: nothing
  } const cases[] = {
      {"exit 0", ""},
      {"echo first >&2; echo '  the reason  ' >&2; exit 3", "the reason"},
      {"exit 4", "it ended with status 4"},
      {"kill -9 $$", "it was ended by signal 9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    std::vector<QString> told;
    QString why;
    ASSERT_TRUE(services.startDetached("sh", {"-c", k.script}, &why, [&](const QString& r) { told.push_back(r); }))
        << why.toStdString();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < (*k.told ? 10000 : 1000) && told.empty())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (*k.told)
      EXPECT_EQ(told, std::vector<QString>{k.told});
    else
      EXPECT_TRUE(told.empty());
  }
  QString why;
  EXPECT_FALSE(services.startDetached(QString::fromStdString(env->Path("no-such-program")), {}, &why));
  EXPECT_EQ(why, "No such file or directory");

  const std::string session = env->Path("session");
  ASSERT_TRUE(services.startDetached(
      "sh", {"-c", QString::fromStdString("awk '{print $6}' /proc/$$/stat > '" + session + ".part'; mv '" + session +
                                          ".part' '" + session + "'")}));
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 10000 && !fs::exists(session)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  pid_t sid = 0;
  std::ifstream(session) >> sid;
  EXPECT_GT(sid, 0);
  EXPECT_NE(sid, ::getsid(0));
}

// A program left running that writes much on its standard error: what it
// writes is passed on as it comes, the file that takes it keeps little of it
// on the disk, and its reason, when it fails, is its last line.
TEST_F(UiServicesTest, AProgramsStandardErrorIsTakenAsItComesAndItsFileStaysSmall) {
  const std::string pid = env->Path("pid"), written = env->Path("written"), go = env->Path("go");
  const std::string script = "echo $$ > '" + pid + ".part'; mv '" + pid + ".part' '" + pid +
                             "'; head -c 2000000 /dev/zero | tr '\\0' x >&2; echo >&2; touch '" + written +
                             "'; while [ ! -e '" + go + "' ]; do sleep 0.05; done; echo 'the last line' >&2; exit 5";
  std::vector<QString> told;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(services.startDetached("sh", {"-c", QString::fromStdString(script)}, nullptr,
                                     [&](const QString& r) { told.push_back(r); }));
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20000 && !fs::exists(written)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  pid_t writer = 0;
  std::ifstream(pid) >> writer;
  ASSERT_GT(writer, 0);
  // The file behind its standard error, while it runs.
  const std::string errors = "/proc/" + std::to_string(writer) + "/fd/2";
  struct stat st {};
  auto kept = [&] { return ::stat(errors.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : UINT64_MAX; };
  while (clock.elapsed() < 20000 && kept() > 256 * 1024) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_LE(kept(), 256u * 1024) << "bytes of the file on the disk";
  std::ofstream(go).put('\n');
  while (clock.elapsed() < 30000 && told.empty()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const std::string passed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, std::vector<QString>{"the last line"});
  EXPECT_EQ(std::count(passed.begin(), passed.end(), 'x'), 2000000) << "passed on";
  EXPECT_NE(passed.find("the last line"), std::string::npos);
}

// A program ended at a stop request or at its limit is ended with what it
// started: its process group.
TEST_F(UiServicesTest, EndingAProgramEndsWhatItStarted) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "a stop request" : "the limit");
    CScanner::ClearStopRequest();
    const std::string pids = env->Path(stop ? "stopped" : "timed");
    if (stop) QTimer::singleShot(300, [] { CScanner::RequestStop(); });
    const QString script = QString::fromStdString("sleep 60 & echo $$ $! > '" + pids + ".part'; mv '" + pids +
                                                  ".part' '" + pids + "'; wait");
    EXPECT_EQ(services.runAndWait("sh", {"-c", script}, stop ? 60000 : 600), -1);
    CScanner::ClearStopRequest();
    pid_t program = 0, child = 0;
    std::ifstream(pids) >> program >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(program, 0), -1) << "the program still runs";
    // The child is gone (it may linger a moment as a zombie of init's).
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string pid, name, state;
      gone = !(stat >> pid >> name >> state) || state == "Z";
      if (!gone) QThread::msleep(20);
    }
    EXPECT_TRUE(gone) << "what the program started still runs";
  }
}

}  // namespace
