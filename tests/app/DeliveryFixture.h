// The application started on a target of the test's choosing, with its pages
// going to a folder of the test's own, and the helpers of the delivery tests:
// collected pages written by the test, the calls of the stand-in programs,
// and the output files read back by independent programs.
#pragma once

#include <sys/stat.h>

#include <QComboBox>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Imaging/Files.h"
#include "Settings.h"
#include "app/AppFixture.h"
#include "app/RealWait.h"
#include "imaging/Programs.h"

// The stand-ins' calls: each the program's name, then its arguments.
using Calls = std::vector<std::vector<std::string>>;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeliveryTest : public ControllerTest {
 protected:
  Controller& c() { return app->c(); }
  RecordingServices& services() { return app->services(); }

  // The application started, then on target with its user entry: the form
  // shown, pages to the folder out/ as Scan0001... .
  void Start(int target) {
    ASSERT_EQ(StartApp(), -1);
    UseTarget(target);
  }
  void UseTarget(int target) {
    EditSettings(c(), [&](cf::Dictionary& root) { settings::SetInt(&root, "ScanUtility", target); });
    c().set_Button_Format(false);
    c().read_Button_Format();
    out = env->Path("out");
    std::filesystem::create_directories(out);
    c().sFolder = out;
    c().sFileName = "Scan";
    c().iPad = 4;
  }
  // The current target's user entry (its "ADF") in the tree.
  cf::Dictionary* Entry(cf::Dictionary& root) { return c().getChildPrefsScannerType(0, &root); }

  // A gray page of that size in pixels at dpi, all of one level.
  static void WritePage(const std::string& path, uint32_t width, uint32_t height, uint32_t dpi = 72,
                        uint8_t level = 0) {
    RxImage image = RX_Build(0, RX_TYPE_GRAY8, nullptr, width, width, height, dpi, dpi, 0, 0, 0, 0);
    ASSERT_TRUE(image) << RX_LastError();
    for (uint32_t y = 0; y < height; ++y) std::fill(image->row(y), image->row(y) + width, level);
    ASSERT_EQ(RX_Save(path.c_str(), RX_FORMAT_BMP, {0, -1}, *image), RX_OK) << RX_LastError();
  }
  // The collected page i.
  static std::string Collected(int i) { return GetTempSavePath() + "/T" + std::to_string(i) + ".bmp"; }
  // count pages collected as the output step collects them: page i is
  // 100 + 10 i pixels wide, so that their order shows in the documents.
  void Collect(int count) {
    for (int i = 0; i < count; ++i) WritePage(Collected(i), 100 + 10 * uint32_t(i), 20);
    c().setTransferEnabled(false);
    c().bIsTransfer = true;
    c().iTempFileIndex = count;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // The names in a folder, sorted.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The stand-ins' calls once there are count of them (programs started and
  // not waited for write theirs a little later).
  Calls CallsOnceThere(size_t count) {
    WaitReally([&] { return StandInCalls().size() >= count; }, 10);
    return StandInCalls();
  }

  // The widths of the pages of a PDF by pdfimages, or of a TIFF by tiffinfo,
  // in page order.
  static std::vector<int> PdfImageWidths(const std::string& pdf) {
    int status = -1;
    const std::string list = testprog::run({"pdfimages", "-list", pdf}, &status);
    std::vector<int> widths;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      int page = 0, number = 0, width = 0;
      std::string type;
      if (fields >> page >> number >> type >> width) widths.push_back(width);
    }
    return widths;
  }
  static std::vector<int> TiffWidths(const std::string& tiff) {
    int status = -1;
    const std::string info = testprog::run({"tiffinfo", tiff}, &status);
    std::vector<int> widths;
    const std::regex width("Image Width: ([0-9]+)");
    for (auto m = std::sregex_iterator(info.begin(), info.end(), width); m != std::sregex_iterator(); ++m)
      widths.push_back(std::stoi((*m)[1]));
    return widths;
  }
  static int PdfPages(const std::string& pdf) {
    int status = -1;
    const std::string info = testprog::run({"pdfinfo", pdf}, &status);
    std::smatch m;
    return status == 0 && std::regex_search(info, m, std::regex("Pages: +([0-9]+)")) ? std::stoi(m[1]) : -1;
  }

  std::string out;
};
