// Scan parameters over a table of requests on the product: the hardware
// image, and the registers read back from the virtual scanner (gray channel,
// sensor limit, memory layout, lamp); line art thresholds; the calibration
// request; the gray-channel choice; the contact sensor's lamp switching.
#include <gtest/gtest.h>

#include <string>

#include "Clock.h"
#include "EngineDevice.h"

namespace {

struct Request {
  std::string name;
  int source, bits, xdpi, ydpi, xorg, yorg, pixels, lines;
  int grayChannel;  // the caller's tagSCANAPI_CHANNEL for gray, -1 for colour
  // Expected hardware image.
  int hBits, hXdpi, hYdpi, hXorg, hYorg, hPixels, hBytes, hLines;
  // Expected device registers.
  int filter, ccdlmt, grayCode;
};

std::string Name(const testing::TestParamInfo<Request>& i) { return i.param.name; }

class ScanParamRequests : public EngineDeviceTest, public testing::WithParamInterface<Request> {};

// The product: contact sensor 1200 dpi, SensorSpeed 2 (base 600 dpi), levels
// 75-1200. Above 200 dpi the hardware scans at 600 / divisor; the memory
// layout of a contact sensor at 1200 dpi x 8.5 in: blocks 10, 16, 22.
INSTANTIATE_TEST_SUITE_P(
    Product, ScanParamRequests,
    testing::Values(
        // 300 = 600 / 2: kept.
        Request{"Colour300", 0, 24, 300, 300, 100, 50, 2550, 3000, -1,
                24, 300, 300, 100, 50, 2550, 7650, 3000, 0, 2, 0x05},
        // 150 dpi: the controller averages; 1275 pixels made even.
        Request{"Gray150Auto", 0, 8, 150, 150, 0, 0, 1275, 100, 0,
                8, 150, 150, 0, 0, 1276, 1276, 100, 2, 0, 0x23},
        // 250 dpi: 300 (divisor 2); pixels (1001 x 300 + 249) / 250 = 1202;
        // x origin 10 -> 12; the level is 300 dpi, so y 250 -> 300: lines
        // 500 -> 600, origin 25 -> 30. Red asked for.
        Request{"Gray16At250Red", 0, 16, 250, 250, 10, 25, 1001, 500, 1,
                16, 300, 300, 12, 30, 1202, 2404, 600, 1, 0, 0x01},
        // 700 dpi: no divisor fits under it, base 600; pixels 600; y 700 stays.
        Request{"Colour48At700", 0, 48, 700, 700, 0, 0, 700, 10, -1,
                48, 600, 700, 0, 0, 600, 3600, 10, 0, 2, 0x05},
        // Line art is scanned as 8-bit gray and thresholded on the host: at
        // 300 dpi (divisor 2) the pixels come from the request again, 1001,
        // made even.
        Request{"LineArt300", 0, 1, 300, 300, 0, 0, 1001, 10, 0,
                8, 300, 300, 0, 0, 1002, 1002, 10, 2, 0, 0x23}),
    Name);

TEST_P(ScanParamRequests, HardwareImageAndRegisters) {
  const Request& r = GetParam();
  Open("default");
  ReflectionCap.Mode.XResolution[3] = 1200;
  ReflectionCap.Mode.MaxWidth = 8.5;
  scan.m_nSource = r.source;
  scan.m_nSide = 2;
  tagIMG& R = scan.m_imgReq;
  R = tagIMG{r.bits, r.xdpi, r.ydpi, r.xorg, r.yorg, (r.pixels * r.bits + 7) / 8, r.pixels, r.lines, 1, 0, 128};
  if (r.grayChannel >= 0) scan.SetGrayOutputFilter(r.bits == 1 ? 0 : 1, r.grayChannel);
  const uint64_t start = platform::NowMicros();
  ASSERT_TRUE(scan.SetScanParam());
  EXPECT_GE(platform::NowMicros() - start, 80000u);  // the settle after a good set-up

  const tagIMG& H = scan.m_imgHw;
  EXPECT_EQ(H.bits, r.hBits);
  EXPECT_EQ(H.xdpi, r.hXdpi);
  EXPECT_EQ(H.ydpi, r.hYdpi);
  EXPECT_EQ(H.xorg, r.hXorg);
  EXPECT_EQ(H.yorg, r.hYorg);
  EXPECT_EQ(H.pixelsPerLine, r.hPixels);
  EXPECT_EQ(H.bytesPerLine, r.hBytes);
  EXPECT_EQ(H.lines, r.hLines);
  EXPECT_EQ(scan.m_nPadPixels, 0);

  EXPECT_EQ(DevField("FILTER"), r.filter);
  EXPECT_EQ(DevField("CCDLMT"), r.ccdlmt);
  EXPECT_EQ(scanner->Register(0xF8), r.grayCode);
  for (int reg = 0xD0; reg <= 0xD2; ++reg) EXPECT_EQ(scanner->Register(uint8_t(reg)), 10);
  EXPECT_EQ(scan.m_nShadingAddr[1], 0x10000000 + 16 * 0x2000);
  EXPECT_EQ(scan.m_nShadingAddr[2], 0x10000000 + 22 * 0x2000);
  EXPECT_EQ(Pair(0xE0), 112);
  EXPECT_TRUE(scanner->Lamp(0).on);
  EXPECT_EQ(DevField("DVDSET"), 1);  // shading correction on for the flatbed
  EXPECT_EQ(scan.m_nDuplexGap, 0);   // no feeder motor
}

// Line art thresholds by brightness, from the middle of BWHI and BWLOW:
// 128 keeps it; 0 gives 0; 255 raises it by (255 - 128) x 127 / 128 = 126;
// 64 halves it. The product thresholds on the host: it scans 8-bit gray
// and leaves its limits (136, 120) alone. The GL841 fixture's controller
// thresholds itself: its limits (160, 96) keep their distance about the
// threshold, held to 0-255, queued for the scan start.
TEST_F(EngineDeviceTest, LineArtBrightness) {
  struct Case {
    int brightness, threshold, hi, lo;
  } cases[] = {{128, 128, 160, 96}, {0, 0, 32, 0}, {255, 254, 255, 222}, {64, 64, 96, 32}};
  for (bool controller : {false, true}) {
    if (controller)
      Open("gl841", "engine-cis-linerate");
    else
      Open("default");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.brightness) + (controller ? " controller" : " host"));
      scan.m_nSource = 0;
      scan.m_nSide = 2;
      scan.m_imgReq = tagIMG{1, 300, 300, 0, 0, 2, 16, 10, 1, 0, c.brightness};
      ASSERT_TRUE(scan.SetScanParam());
      EXPECT_EQ(scan.m_nBwThreshold, c.threshold);
      EXPECT_EQ(scan.m_imgHw.bits, controller ? 1 : 8);
      EXPECT_EQ(int(scan._BWHI(false)), controller ? c.hi : 136);
      EXPECT_EQ(int(scan._BWLOW(false)), controller ? c.lo : 120);
      EXPECT_EQ(scan.IsLinked(0x2E, false), controller);
    }
  }
}

// A request without a resolution is refused before anything is sent.
TEST_F(EngineDeviceTest, RequestWithoutResolutionRefused) {
  Open("default");
  scan.m_imgReq = tagIMG{24, 0, 300, 0, 0, 30, 10, 10, 1, 0, 128};
  EXPECT_FALSE(scan.SetScanParam());
  scan.m_imgReq = tagIMG{24, 300, 0, 0, 0, 30, 10, 10, 1, 0, 128};
  EXPECT_FALSE(scan.SetScanParam());
  EXPECT_TRUE(scanner->Requests().empty());
}

}  // namespace
