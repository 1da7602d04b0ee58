// The smallest records that once took the table's reads past their buffers
// or an int past its range: each answers a code and leaves the caller's
// buffers as large as they are; the scanner scans afterwards.
#include "conformance/ScanClient.h"

namespace {

using namespace scanclient;

class ExtremeRecords : public ScaledClientTest {
 protected:
  void SetUp() override {
    ScaledClientTest::SetUp();
    t.t = api.t;
    Open("default", "api-scan");
  }
  // A start without a callback, with the start record's three flag bytes.
  int Start(tagSCANAPI_SCAN_PROPERTY& r, unsigned char f0, unsigned char f1, unsigned char f2) {
    start = StartRecord(&r);
    start.pfnCallback = nullptr;
    start.Flags[0] = f0;
    start.Flags[1] = f1;
    start.Flags[2] = f2;
    return t.Start(&start);
  }
  ScanApiTable t;
  tagSCANAPI_STARTSCAN start{};
};

// A one-line 16-bit gray window read bottom-up through the two-sided entry:
// one line left, so no pair; the line's row lies inside the front buffer and
// counts, the back's row is background.
TEST_F(ExtremeRecords, ReadDuplexOfOneBottomUpLine) {
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 16, 300, 450, 150, 6, 1);
  ASSERT_EQ(Start(r, 0x04, 0x40, 0x00), 0);
  std::vector<uint8_t> front(12), back(12);
  unsigned lines = 99;
  EXPECT_EQ(t.ReadDuplex(front.data(), back.data(), 12, &lines), 0);
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(t.ReadDuplex(front.data(), back.data(), 12, &lines), 0);
  EXPECT_EQ(lines, 0u) << "the page has no lines left";
  EXPECT_EQ(t.Stop(), 0);
  ExpectAnInchScans(t);
}

// A one-sided page of seven lines read through the two-sided entry, two rows
// a buffer: the lines alternate between the buffers and every one of them
// counts; the back's row beside the last line is background, and the call
// after the page answers no line.
TEST_F(ExtremeRecords, ReadDuplexOfAnOddOneSidedPageCountsEveryLine) {
  for (const bool bottomUp : {false, true}) {
    SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
    tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 450, 150, 60, 7);
    ASSERT_EQ(Start(r, bottomUp ? 0x04 : 0x00, 0x40, 0x00), 0);
    std::vector<uint8_t> front(120, 0xA5), back(120, 0xA5);
    unsigned lines = 99, rows = 0;
    std::vector<unsigned> answers;
    for (int call = 0; call < 4; ++call) {
      std::fill(front.begin(), front.end(), 0xA5);
      std::fill(back.begin(), back.end(), 0xA5);
      ASSERT_EQ(t.ReadDuplex(front.data(), back.data(), 120, &lines), 0);
      answers.push_back(lines);
      rows += lines;
      if (rows == 4) break;
    }
    EXPECT_EQ(answers, (std::vector<unsigned>{2, 2}));
    // The last call's rows: front two lines, back one line and the background.
    const size_t last = bottomUp ? 0 : 60;
    for (size_t k = 0; k < 120; k += 60) {
      EXPECT_TRUE(std::any_of(front.begin() + long(k), front.begin() + long(k) + 60, [](uint8_t v) { return v != 0xA5; }));
    }
    const uint8_t fill = back[last];
    EXPECT_NE(fill, 0xA5);
    EXPECT_TRUE(std::all_of(back.begin() + long(last), back.begin() + long(last) + 60, [&](uint8_t v) { return v == fill; }));
    EXPECT_EQ(t.ReadDuplex(front.data(), back.data(), 120, &lines), 0);
    EXPECT_EQ(lines, 0u) << "the page has no lines left";
    EXPECT_EQ(t.Stop(), 0);
  }
  ExpectAnInchScans(t);
}

// Six pixels of 8-bit gray padded to 32 bytes: a line longer than the two
// hardware lines the read keeps; the padding reads 0, the pixels the page.
TEST_F(ExtremeRecords, ReadOfALinePaddedBeyondTwoHardwareLines) {
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 300, 450, 150, 6, 2);
  r.Alignment = 5;
  tagSCANAPI_IMAGE_INFO layout{};
  ASSERT_EQ(t.Layout(&r, &layout), 0);
  ASSERT_EQ(+(layout.BytesPerLine), 32u);
  ASSERT_EQ(Start(r, 0, 0x40, 0), 0);
  std::vector<uint8_t> buffer(64, 0xA5);
  unsigned lines = 0;
  EXPECT_EQ(t.Read(buffer.data(), 64, &lines), 0);
  ASSERT_EQ(lines, 2u);
  for (unsigned y = 0; y < 2; ++y) {
    const uint8_t* line = buffer.data() + 32 * y;
    EXPECT_TRUE(std::any_of(line, line + 6, [](uint8_t v) { return v != 0xA5 && v != 0; })) << y;
    EXPECT_TRUE(std::all_of(line + 6, line + 32, [](uint8_t v) { return v == 0; })) << y;
  }
  EXPECT_EQ(t.Stop(), 0);
  ExpectAnInchScans(t);
}

// The one-line capture's size query at a resolution whose line no int
// holds: refused, the record's sizes untouched.
TEST_F(ExtremeRecords, OneLineQueryAtTheLargestResolution) {
  tagSCANAPI_READ_ONE_IMAGE_LINE q{};
  q.Source = SCANAPI_SOURCE_FLATBED;
  q.PixelType = SCANAPI_MODE_COLOR;
  q.PixelsPerLine = 77;
  q.BytesPerLine = 88;
  for (unsigned dpi : {0xFFFFFFFFu, 0x80000000u, 100000000u}) {
    SCOPED_TRACE(dpi);
    q.Resolution = dpi;
    EXPECT_EQ(t.ReadOne(&q), SCANAPI_ERR_BAD_ARGUMENT);
    EXPECT_EQ(+(q.PixelsPerLine), 77);
    EXPECT_EQ(+(q.BytesPerLine), 88);
  }
  q.Resolution = 300;
  EXPECT_EQ(t.ReadOne(&q), 0);
  EXPECT_EQ(+(q.PixelsPerLine), 2550);
  ExpectAnInchScans(t);
}

// An alignment of 31 rounds every line to 2^31 bytes, which the driver's
// int does not hold: the start refuses it before anything is prepared.
TEST_F(ExtremeRecords, AnAlignmentOf31IsRefused) {
  tagSCANAPI_SCAN_PROPERTY r = Request(0, 1, 8, 100, 450, 150, 300, 300);
  r.Alignment = 31;
  scanner->ClearLog();
  EXPECT_EQ(Start(r, 0, 0x40, 0), SCANAPI_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(scanner->Requests().empty());
  std::vector<uint8_t> buffer(100);
  unsigned lines = 0;
  EXPECT_EQ(t.Read(buffer.data(), 100, &lines), SCANAPI_ERR_NOT_REGISTERED);
  ExpectAnInchScans(t);
}

}  // namespace
