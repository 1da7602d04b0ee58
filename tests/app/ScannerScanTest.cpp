// The driver client against the driver on the virtual scanner: capability,
// the front-panel button, the lamp-off time; one page scanned into an image
// object in line art, gray and colour at 100 and 300 dpi and compared with
// the PNG page on the glass.
#include "app/ScanFixture.h"

namespace {

// The product offers the flatbed, one-sided; absent sources keep what the
// caller set.
TEST_F(VirtualScannerClient, TheProductOffersTheFlatbedOnly) {
  Open();
  bool present[5] = {false, false, true, false, false}, bothSides[5] = {false, false, false, false, true};
  client.GetCapability(present, bothSides);
  EXPECT_TRUE(present[0]);
  EXPECT_FALSE(present[1]);
  EXPECT_TRUE(present[2]) << "left as set";
  EXPECT_FALSE(present[3]);
  EXPECT_FALSE(present[4]);
  EXPECT_FALSE(bothSides[0]);
  EXPECT_TRUE(bothSides[4]) << "left as set";
  EXPECT_TRUE(client.GetDimension(0, 0, 0, 0, SCANAPI_SOURCE_FLATBED));
  EXPECT_FALSE(client.GetDimension(0, 0, 0, 0, SCANAPI_SOURCE_ADF));
  EXPECT_TRUE(client.IsConnected());
}

// A model with a two-sided feeder: both sources, the feeder two-sided.
TEST_F(VirtualScannerClient, AFeederModelOffersItsTwoSidedFeeder) {
  env->UseFixture(std::string(DRAVEX_TEST_FIXTURES) + "/api-feeder");
  Open("gl846");
  bool present[5] = {}, bothSides[5] = {};
  client.GetCapability(present, bothSides);
  EXPECT_TRUE(present[SCANAPI_SOURCE_FLATBED]);
  EXPECT_TRUE(present[SCANAPI_SOURCE_ADF]);
  EXPECT_FALSE(bothSides[SCANAPI_SOURCE_FLATBED]);
  EXPECT_TRUE(bothSides[SCANAPI_SOURCE_ADF]);
}

// With the event callback on, a press of the colour button is handed out
// once as button 2.
TEST_F(VirtualScannerClient, AFrontPanelButtonIsHandedOutOnce) {
  Open();
  EXPECT_EQ(client.checkButton(), 0);
  client.EventCallback(true);
  scanner->PressButton(1);
  scanner->ReleaseButton(1);
  int button = 0;
  const uint64_t end = platform::NowMicros() + 5'000'000;
  while ((button = client.checkButton()) == 0 && platform::NowMicros() < end) platform::SleepMs(20);
  EXPECT_EQ(button, 2);
  EXPECT_EQ(client.checkButton(), 0);
  client.EventCallback(false);
}

// The lamp-off time reaches the driver, which keeps at most 15 minutes.
TEST_F(VirtualScannerClient, TheLampOffTimeIsStored) {
  Open();
  unsigned long minutes = 7;
  EXPECT_TRUE(client.LampOffTime(&minutes));
  auto get = reinterpret_cast<SCANAPI_LampOffTime>(SCANAPI_GetFunctionTable()[20]);
  unsigned int stored = 0;
  ASSERT_EQ(get(&stored, false), SCANAPI_OK);
  EXPECT_EQ(stored, 7u);
  minutes = 40;
  EXPECT_TRUE(client.LampOffTime(&minutes));
  ASSERT_EQ(get(&stored, false), SCANAPI_OK);
  EXPECT_EQ(stored, 15u);
}

struct PageCase {
  const char* name;
  uint32_t mode, dpi;
};

class ClientPages : public VirtualScannerClient, public ::testing::WithParamInterface<PageCase> {};

// The page as the glass holds it: edges within a pixel, paper white within
// 2 % of full scale, gray patches (and the black block) within 6 levels of
// the page, the red patch in the red sample of a blue-green-red pixel.
TEST_P(ClientPages, TheScannedImageIsThePage) {
  const PageCase& c = GetParam();
  const pngpage::Page page = SmallPage();
  env->LayPage(page);
  Open();
  const _tagMYSCANINFO r = Request(c.mode, c.dpi);
  RxImage image = ImageFor(r);
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(client.DoScanRastorix(r, image.get(), nullptr)) << client.ScanResult();
  EXPECT_EQ(ProgressWindows(), 0);
  const double s = c.dpi / 300.0;
  ASSERT_EQ(image->height(), uint32_t(std::lround(450 * s)));

  // Sample (0 to 255) of pixel x, y in the given channel (colour: 0 blue, 1 green, 2 red).
  auto at = [&](int x, int y, int channel) -> int {
    const uint8_t* row = image->row(uint32_t(y));
    if (c.mode == 0) return RX_LineArtBit(row, uint32_t(x)) ? 255 : 0;
    return c.mode == 1 ? row[x] : row[3 * x + channel];
  };
  // Mean over a page rectangle, inset by a sixth of its smaller side.
  auto mean = [&](const pngpage::Rect& p, int channel) {
    const int inset = std::min(p.x1 - p.x0, p.y1 - p.y0) / 6;
    double sum = 0;
    int n = 0;
    for (int y = int((p.y0 + inset) * s); y < int((p.y1 - inset) * s); ++y)
      for (int x = int((p.x0 + inset) * s); x < int((p.x1 - inset) * s); ++x, ++n) sum += at(x, y, channel);
    return sum / n;
  };
  const int green = 1;

  // Edges across the block's row and along its column.
  std::vector<int> across, along;
  for (uint32_t x = 0; x < image->width(); ++x) across.push_back(at(int(x), int(kEdgeRow * s), green));
  for (uint32_t y = 0; y < image->height(); ++y) along.push_back(at(int(kEdgeColumn * s), int(y), green));
  const std::vector<int> gotX = pngpage::Edges(across), gotY = pngpage::Edges(along);
  const pngpage::Rect& b = page.blocks[0];
  ASSERT_EQ(gotX.size(), 2u) << "across";
  ASSERT_EQ(gotY.size(), 2u) << "along";
  EXPECT_NEAR(gotX[0], b.x0 * s, 1.0);
  EXPECT_NEAR(gotX[1], b.x1 * s, 1.0);
  EXPECT_NEAR(gotY[0], b.y0 * s, 1.0);
  EXPECT_NEAR(gotY[1], b.y1 * s, 1.0);

  const int channels = c.mode == 2 ? 3 : 1;
  for (int ch = 0; ch < channels; ++ch) {
    SCOPED_TRACE(c.mode == 2 ? std::string("channel ") + "bgr"[ch] : std::string("gray"));
    const int channel = c.mode == 2 ? ch : 0;
    const double white = mean(kWhiteField, channel);
    if (c.mode == 0) {
      EXPECT_GE(white, 0.98 * 255) << "share of white pixels in the white field";
      EXPECT_LE(mean(b, channel), 0.02 * 255) << "share of white pixels in the block";
      continue;
    }
    EXPECT_NEAR(white, 255.0, 0.02 * 255) << "paper white";
    EXPECT_NEAR(mean(b, channel), 0.0, 6.0) << "the black block";
    for (const pngpage::Page::Patch& p : page.patches)
      EXPECT_NEAR(mean(p.r, channel), p.level, 6.0) << "patch " << int(p.level);
  }
  if (c.mode == 2) {
    const pngpage::Rect& red = page.colours[0].r;
    EXPECT_GT(mean(red, 2), 150.0) << "red sample of the red patch";
    EXPECT_LT(mean(red, 1), 60.0) << "green sample of the red patch";
    EXPECT_LT(mean(red, 0), 60.0) << "blue sample of the red patch";
  }
}

const PageCase kPages[] = {
    {"LineArt100", 0, 100}, {"LineArt300", 0, 300}, {"Gray100", 1, 100},
    {"Gray300", 1, 300},    {"Colour100", 2, 100},  {"Colour300", 2, 300},
};
INSTANTIATE_TEST_SUITE_P(Table, ClientPages, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
