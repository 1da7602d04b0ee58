// The origin searches on the product's model against the virtual scanner:
// the marks moved about the calibration strip, taken away, and windows too
// small for the places the searches read. The search scans run their task
// on the scaled clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "ModelFile.h"

namespace {

constexpr int kUnit = 600;  // the product's UnitDpi
constexpr int32_t kValid = 0x7878;

// The front end at a fixed gain that puts the strip well above the search's
// threshold, so that the search scans need no measured calibration.
const std::vector<uint8_t> kFixedFrontEnd = {0x01, 0x03, 0x02, 0x04, 0x03, 0x22, 0x20, 0x80, 0x21,
                                             0x80, 0x22, 0x80, 0x28, 0xB0, 0x29, 0xB0, 0x2A, 0xB0};

struct Record {
  int32_t flatX, flatY, adfX, adfY, flatValid, adfValid;
};

class OriginTest : public ProductDeviceTest {
 protected:
  // The product's model with these settings; the search scans calibrate
  // nothing and read the strip at the fixed front-end gain.
  // calibrated: the search scans measure offset, gain and shading as the
  // product does.
  void Open(std::map<std::string, std::string> strings, bool calibrated = false) {
    if (!calibrated) strings.emplace("SkipAutoAfe", "1,1,1");
    strings.emplace("AreaPage", "0,120,5100,7020,1");
    config.lampWarmUpMs = 0;
    if (calibrated)
      ProductDeviceTest::Open(strings);
    else
      ProductDeviceTest::Open(strings, {{"@", kFixedFrontEnd}});
    // The caller's request, which the search puts back.
    scan.m_nSource = 0;
    scan.m_imgReq = tagIMG{24, 200, 200, 10, 20, 600, 200, 100, 1, 0, 128};
    request_ = scan.m_imgReq;
    start_scan.Flags[1] = kStartMirror;
    std::memset(g_Prev_Setting, 0xA5, sizeof g_Prev_Setting);
  }
  Record Stored() const {
    const std::vector<uint8_t> r = scanner->UserRecord(1);
    auto at = [&](int i) {
      return int32_t(uint32_t(r[size_t(4 * i)]) | uint32_t(r[size_t(4 * i + 1)]) << 8 |
                     uint32_t(r[size_t(4 * i + 2)]) << 16 | uint32_t(r[size_t(4 * i + 3)]) << 24);
    };
    return {at(0), at(1), at(2), at(3), at(4), at(5)};
  }
  // What every search puts back, found or not.
  void ExpectRestored() {
    EXPECT_EQ(std::memcmp(&scan.m_imgReq, &request_, sizeof request_), 0);
    EXPECT_EQ(scan.m_nSource, 0);
    EXPECT_FALSE(scan.CalibrationStatus());
    EXPECT_EQ(start_scan.Flags[1] & kStartMirror, kStartMirror);
    EXPECT_FALSE(scan.IsScanThreadActive());
  }
  bool PrevSettingCleared() const {
    for (unsigned char b : g_Prev_Setting)
      if (b != 0) return false;
    return true;
  }

  tagIMG request_{};
};

// The flatbed window: from y 100 (1/600 in) past the page start, one inch
// wide and a third of an inch long, so that it holds the marks' corner
// wherever the table puts it; [4] and [5] make the found origin the glass
// position of the corner less the document's place left of it.
const char* kFlatArea = "0,100,600,200,-120,220,%d";

struct MarkCase {
  const char* name;
  double markX, markY;  // the corner on the glass, 1/1200 in
  int dpi;              // the search's resolution
  bool calibrated = false;
};

class MarkSearch : public OriginTest, public ::testing::WithParamInterface<MarkCase> {};

// The corner found where the marks lie: y within one search line of the
// bar's top edge, x within one search pixel of the left mark's right edge
// (the last dark column), the record valid and the layout taking it.
TEST_P(MarkSearch, FindsTheCorner) {
  const MarkCase& c = GetParam();
  char area[64];
  std::snprintf(area, sizeof area, kFlatArea, c.dpi);
  // Column k right of every mark of the table, inside the window.
  const int k = 250 * c.dpi / 300;
  Open({{"AreaOrigin", "-1,-1," + std::to_string(k)}, {"AreaFindOrigin", area}}, c.calibrated);
  scanner->SetOriginMarks(c.markX, c.markY);
  ASSERT_FALSE(scan.IsOriginFound());

  ASSERT_TRUE(scan.FindOrigin());
  const Record r = Stored();
  EXPECT_EQ(r.flatValid, kValid);
  const double pixel = double(kUnit) / c.dpi;  // one search pixel, 1/600 in
  EXPECT_NEAR(r.flatY, c.markY * kUnit / 1200, pixel);
  const double wantX = std::max(0.0, -120 + c.markX * kUnit / 1200 - pixel);
  EXPECT_NEAR(r.flatX, wantX, pixel);
  std::printf("[origin] %s: corner (%.0f, %.0f)/1200 -> record (%d, %d)/600\n", c.name, c.markX, c.markY, r.flatX,
              r.flatY);
  ExpectRestored();
  EXPECT_TRUE(PrevSettingCleared());
  EXPECT_TRUE(scan.IsOriginFound());
  ASSERT_TRUE(scan.GetLayout());
  EXPECT_EQ(scan.m_Origin[0], r.flatX);
  EXPECT_EQ(scan.m_Origin[1], r.flatY);
}

INSTANTIATE_TEST_SUITE_P(Marks, MarkSearch,
                         ::testing::Values(MarkCase{"AsBuilt", 240, 600, 300}, MarkCase{"Right", 480, 640, 300},
                                           MarkCase{"FarRightHigh", 840, 520, 300}, MarkCase{"Low", 360, 700, 300},
                                           MarkCase{"Coarse", 600, 580, 150},
                                           MarkCase{"Calibrated", 480, 640, 300, true}),
                         [](const ::testing::TestParamInfo<MarkCase>& i) { return std::string(i.param.name); });

// No mark in the window: nothing is stored, the origin stays unknown and the
// next scan searches again.
TEST_F(OriginTest, NoMarkStoresNothing) {
  char area[64];
  std::snprintf(area, sizeof area, kFlatArea, 300);
  Open({{"AreaOrigin", "-1,-1,250"}, {"AreaFindOrigin", area}});
  scanner->RemoveOriginMarks();
  EXPECT_FALSE(scan.FindOrigin());
  EXPECT_NE(Stored().flatValid, kValid);
  EXPECT_FALSE(scan.IsOriginFound());
  ExpectRestored();
}

// Only x is searched (y fixed): the horizontal search runs in row 0, which
// must show the left mark; with no mark there nothing is stored.
TEST_F(OriginTest, FixedYSearchesRowZero) {
  // The window starts inside the left mark, above the bar.
  Open({{"AreaOrigin", "-1,250,0"}, {"AreaFindOrigin", "0,180,600,40,-120,0,300"}});
  scanner->SetOriginMarks(480, 720);
  ASSERT_TRUE(scan.FindOrigin());
  Record r = Stored();
  EXPECT_EQ(r.flatValid, kValid);
  EXPECT_EQ(r.flatY, 250);
  EXPECT_NEAR(r.flatX, -120 + 240 - 2, 2);

  Open({{"AreaOrigin", "-1,250,0"}, {"AreaFindOrigin", "0,180,600,40,-120,0,300"}});
  scanner->RemoveOriginMarks();
  EXPECT_FALSE(scan.FindOrigin());
  EXPECT_NE(Stored().flatValid, kValid);
}

struct SmallCase {
  const char* name;
  const char* origin;  // AreaOrigin
  const char* area;    // AreaFindOrigin
};

class SmallWindow : public OriginTest, public ::testing::WithParamInterface<SmallCase> {};

// A window too small for the column or rows the search reads: refused
// before any scan, the record and the request as they were.
TEST_P(SmallWindow, RefusedWithoutAScan) {
  const SmallCase& c = GetParam();
  Open({{"AreaOrigin", c.origin}, {"AreaFindOrigin", c.area}});
  scanner->ClearLog();
  EXPECT_FALSE(scan.FindOrigin());
  EXPECT_FALSE(scanner->Scan().started);
  EXPECT_NE(Stored().flatValid, kValid);
  EXPECT_EQ(std::memcmp(&scan.m_imgReq, &request_, sizeof request_), 0);
  EXPECT_EQ(scan.m_nSource, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SmallWindow,
    ::testing::Values(SmallCase{"ColumnPastWidth", "-1,-1,250", "0,100,400,200,0,0,300"},       // W 200 <= k
                      SmallCase{"DefaultColumnPastWidth", "-1,-1,0", "0,100,200,200,0,0,300"},  // W 100, k 100
                      SmallCase{"NarrowerThanMargin", "-1,300,0", "0,100,12,200,0,0,300"},      // W 6 < 8
                      SmallCase{"NoRows", "-1,-1,10", "0,100,600,1,0,0,300"},                   // H 0
                      SmallCase{"NegativeColumn", "-1,-1,-5", "0,100,600,200,0,0,300"}),
    [](const ::testing::TestParamInfo<SmallCase>& i) { return std::string(i.param.name); });

// The feeder search: the first change of brightness down column W - 8 gives
// the feeder y from the window's carriage distance; x stays as set (-1).
TEST_F(OriginTest, FeederSearch) {
  Open({{"AdfOrigin", "-1,-1"}, {"AdfAreaFindOrigin", "0,100,600,200,0,220,300,1000"}});
  scanner->SetOriginMarks(240, 640);
  ASSERT_TRUE(scan.AdfFindOrigin());
  const Record r = Stored();
  EXPECT_EQ(r.adfValid, kValid);
  EXPECT_EQ(r.adfX, -1);
  EXPECT_NEAR(r.adfY, 1000 - 640 * kUnit / 1200, 2);
  EXPECT_NE(r.flatValid, kValid) << "the flatbed fields are kept as read";
  ExpectRestored();
  EXPECT_FALSE(PrevSettingCleared()) << "only the flatbed search clears the previous settings";
  scan.m_nSource = 4;
  EXPECT_TRUE(scan.IsOriginFound());
  ASSERT_TRUE(scan.GetLayout());
  EXPECT_EQ(scan.m_AdfOrigin[0], -1);
  EXPECT_EQ(scan.m_AdfOrigin[1], r.adfY);
}

TEST_F(OriginTest, FeederSearchWithoutChangeStoresNothing) {
  Open({{"AdfOrigin", "-1,-1"}, {"AdfAreaFindOrigin", "0,100,600,200,0,220,300,1000"}});
  scanner->RemoveOriginMarks();
  EXPECT_FALSE(scan.AdfFindOrigin());
  EXPECT_NE(Stored().adfValid, kValid);
  ExpectRestored();
}

TEST_F(OriginTest, FeederWindowShorterThanTheVote) {
  Open({{"AdfOrigin", "-1,-1"}, {"AdfAreaFindOrigin", "0,100,600,18,0,220,300,1000"}});  // 9 rows
  EXPECT_FALSE(scan.AdfFindOrigin());
  EXPECT_FALSE(scanner->Scan().started);
  EXPECT_NE(Stored().adfValid, kValid);
}

}  // namespace
