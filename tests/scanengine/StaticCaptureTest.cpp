// The static capture against the virtual scanner: lines taken with the
// carriage standing still, their count, the end of a capture, and reads and
// starts that must not overrun or leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "AddOn.h"
#include "ScanApi.h"
#include "ScanFixture.h"
#include "support/SettingsFixture.h"
#include "support/VirtualFixture.h"

namespace {

class TestAddOn : public CAddOn {
 public:
  using CAddOn::m_nStaticLines;
  using CAddOn::m_pStaticBuf;
  using CScan::m_nGrayChannel;
};

class StaticCaptureTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    resources_.emplace("");
    scanner = Attach(vscan::Model("default"));
    ASSERT_NO_FATAL_FAILURE(OpenFirstDevice(addOn));
    ASSERT_TRUE(addOn.ReadSettings(0, 8, 300, 2));
    addOn.m_nSource = 0;
    addOn.m_nSide = 2;
    // The white strip, under the carriage at rest.
    scanner->PlaceCarriage(int64_t(300) * 128 * scanner->Config().motorFullStepsPerInch / 1200);
    Request(8, 300, 160);
  }
  void Request(int bits, int dpi, int pixels) {
    tagIMG& r = addOn.m_imgReq;
    r = tagIMG{};
    r.bits = bits;
    r.xdpi = r.ydpi = dpi;
    r.xorg = 40;
    r.pixelsPerLine = pixels;
    r.bytesPerLine = pixels * bits / 8;
    r.lines = 1;
    r.alignment = 1;
  }
  int Bpl() const { return addOn.m_imgReq.bytesPerLine; }

  std::optional<settings_test::FixtureResources> resources_;
  std::shared_ptr<vscan::VirtualScanner> scanner;
  TestAddOn addOn;
};

TEST_F(StaticCaptureTest, LinesWithTheCarriageStandingStill) {
  const int64_t carriage = scanner->Carriage().microsteps;
  ASSERT_TRUE(addOn.StartStaticScan());
  ASSERT_TRUE(addOn._LAMPPWR(1, true));  // the caller's lamp, warm
  platform::AdvanceMicros(uint64_t(scanner->Config().lampWarmUpMs) * 1000);
  EXPECT_EQ(addOn.m_nGrayChannel, 2);  // green on a contact sensor
  const uint32_t t0 = TickCount();
  std::vector<std::vector<uint8_t>> lines;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> line(Bpl(), 0);
    ASSERT_TRUE(addOn.ReadStaticLine(line.data(), Bpl(), 3)) << i;
    lines.push_back(line);
    EXPECT_EQ(addOn.m_nStaticLines, 2 - i);
  }
  const vscan::ScanGeometry g = scanner->Scan();
  EXPECT_TRUE(g.started);
  EXPECT_FALSE(g.motor);
  EXPECT_EQ(g.yDpi, 0);
  EXPECT_EQ(g.pixels, 160);
  EXPECT_EQ(g.depth, 8);
  EXPECT_FALSE(g.colour);
  EXPECT_EQ(g.grayChannel, 1);
  EXPECT_EQ(g.lineCount, 3u);
  EXPECT_EQ(scanner->ScanLines().linesRead, 3u);
  EXPECT_EQ(scanner->Carriage().microsteps, carriage);
  // The lines of one place agree within the converter's noise, and they are
  // the white strip seen by photosites of differing response.
  for (int i = 1; i < 3; ++i)
    for (int k = 0; k < Bpl(); ++k) EXPECT_NEAR(lines[i][k], lines[0][k], 3) << i << " " << k;
  const auto [lo, hi] = std::minmax_element(lines[0].begin(), lines[0].end());
  EXPECT_GT(*lo, 60);
  EXPECT_GT(*hi - *lo, 3);
  // The last line stopped the controller; the lines took their line periods.
  EXPECT_EQ(*scanner->Field("SCAN"), 0u);
  EXPECT_GT(TickCount() - t0, 0u);
  EXPECT_TRUE(addOn.StopStaticScan());
  EXPECT_EQ(addOn.m_pStaticBuf, nullptr);
}

TEST_F(StaticCaptureTest, LineCounts) {
  struct Case {
    int lines;
    uint32_t programmed;  // LINCNT
  } cases[] = {
      {0, 1},
      {2, 2},
      {-1, uint32_t(std::min(0xFFFFFFFFu / 160u, 0xFFFFFu))},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(addOn.StartStaticScan()) << c.lines;
    std::vector<uint8_t> line(Bpl());
    ASSERT_TRUE(addOn.ReadStaticLine(line.data(), Bpl(), c.lines)) << c.lines;
    EXPECT_EQ(scanner->Scan().lineCount, c.programmed) << c.lines;
    EXPECT_EQ(uint32_t(addOn.m_nStaticLines), c.programmed - 1) << c.lines;
    EXPECT_EQ(*scanner->Field("SCAN"), c.programmed == 1 ? 0u : 1u) << c.lines;
    EXPECT_TRUE(addOn.StopStaticScan());
    EXPECT_EQ(addOn.m_nStaticLines, 0);
    EXPECT_EQ(*scanner->Field("SCAN"), 0u) << c.lines;
  }
}

// A read longer than the line buffer reads nothing; a read without a start
// neither.
TEST_F(StaticCaptureTest, ALongerReadDoesNotOverrunTheLine) {
  std::vector<uint8_t> dest(2 * Bpl(), 0xEE);
  EXPECT_FALSE(addOn.ReadStaticLine(dest.data(), Bpl(), 1));  // not started
  ASSERT_TRUE(addOn.StartStaticScan());
  EXPECT_FALSE(addOn.ReadStaticLine(dest.data(), Bpl() + 1, 1));
  EXPECT_FALSE(addOn.ReadStaticLine(dest.data(), 0, 1));
  EXPECT_FALSE(addOn.ReadStaticLine(nullptr, Bpl(), 1));
  EXPECT_EQ(dest, std::vector<uint8_t>(2 * Bpl(), 0xEE));
  EXPECT_FALSE(scanner->Scan().started);
  EXPECT_EQ(addOn.m_nStaticLines, 0);
  // A shorter read copies what it asked for and nothing past it.
  ASSERT_TRUE(addOn.ReadStaticLine(dest.data(), Bpl() / 2, 1));
  EXPECT_EQ(std::count(dest.begin() + Bpl() / 2, dest.end(), 0xEE), long(Bpl() + Bpl() / 2));
  addOn.StopStaticScan();
}

// A second start ends the running capture and replaces the buffer; the next
// capture runs as a first one does.
TEST_F(StaticCaptureTest, ARepeatedStartEndsTheFirstCapture) {
  ASSERT_TRUE(addOn.StartStaticScan());
  std::vector<uint8_t> line(Bpl());
  ASSERT_TRUE(addOn.ReadStaticLine(line.data(), Bpl(), 4));
  EXPECT_EQ(addOn.m_nStaticLines, 3);
  Request(8, 300, 80);
  ASSERT_TRUE(addOn.StartStaticScan());
  EXPECT_EQ(addOn.m_nStaticLines, 0);
  EXPECT_EQ(*scanner->Field("SCAN"), 0u);
  EXPECT_FALSE(addOn.ReadStaticLine(line.data(), 81, 2));  // the new buffer's size holds
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(addOn.ReadStaticLine(line.data(), 80, 2)) << i;
  EXPECT_EQ(scanner->Scan().pixels, 80);
  EXPECT_EQ(*scanner->Field("SCAN"), 0u);
  // Destroyed with its buffer held: the destructor releases it.
  ASSERT_TRUE(addOn.StartStaticScan());
}

}  // namespace
