// The driver's stream decoder against the virtual scanner's encoder: the
// chart as the device sees it and random samples, gray and colour, across
// several refills of the decoder's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Scan.h"
#include "VirtualScanner.h"
#include "support/VirtualFixture.h"

namespace {

struct Codes {
  std::vector<uint8_t> data;
  size_t at = 0;
  // What is left, the transfer padded with zeros as the device pads it.
  static bool Read(void* self, void* buffer, unsigned int& length) {
    Codes& s = *static_cast<Codes*>(self);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    const size_t n = std::min<size_t>(length, s.data.size() - s.at);
    std::copy(s.data.begin() + long(s.at), s.data.begin() + long(s.at + n), out);
    std::fill(out + n, out + length, 0);
    s.at += n;
    length = unsigned(n);
    return true;
  }
};

std::vector<uint8_t> Decode(const std::vector<uint8_t>& codes, int lines, int bytes, int bits) {
  Codes in{codes};
  std::vector<uint8_t> out(size_t(lines) * size_t(bytes));
  unpack::Open();
  for (int l = 0; l < lines; ++l)
    EXPECT_TRUE(unpack::Line(out.data() + size_t(l) * size_t(bytes), bytes, bits, Codes::Read, &in)) << "line " << l;
  unpack::Close();
  return out;
}

class DecoderDevice : public VirtualBusTest {};

TEST_F(DecoderDevice, DecodesTheDevicesCodesOfTheChartAndOfRandomSamples) {
  const auto scanner = Attach("default");
  // The chart at 300 dpi across the document, 8 bits a sample.
  const int pixels = 2400, lines = 12;
  std::vector<uint8_t> chartGray, chartColour;
  for (int l = 0; l < lines; ++l)
    for (int x = 0; x < pixels; ++x) {
      // Rows through the gray patches, then through the colour patches.
      const double y = 840 + (l < 6 ? 2500 + l * 100 : 4300 + (l - 6) * 100);
      const vscan::Rgb v = scanner->PageTruth(x * 4.0, y);
      chartGray.push_back(uint8_t(std::clamp(v.g * 255.0, 0.0, 255.0)));
      for (int c = 0; c < 3; ++c) chartColour.push_back(uint8_t(std::clamp(v[c] * 255.0, 0.0, 255.0)));
    }
  std::vector<uint8_t> levels = chartGray;
  std::sort(levels.begin(), levels.end());
  ASSERT_GT(std::unique(levels.begin(), levels.end()) - levels.begin(), 8) << "the rows cross the chart's patches";
  std::mt19937 rng(5);
  std::vector<uint8_t> randomGray(size_t(4) * 60000), randomColour(size_t(3) * 3 * 30000);
  for (auto& v : randomGray) v = uint8_t(rng());
  for (auto& v : randomColour) v = uint8_t(rng());

  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    int lines, bits;
  };
  for (const Case& c : {Case{"chart gray", chartGray, lines, 8}, Case{"chart colour", chartColour, lines, 24},
                        Case{"random gray", randomGray, 4, 8}, Case{"random colour", randomColour, 3, 24}}) {
    SCOPED_TRACE(c.name);
    const bool colour = c.bits == 24;
    const std::vector<uint8_t> codes = vscan::CompressStream(c.bytes, colour);
    const int bytes = int(c.bytes.size()) / c.lines;
    EXPECT_EQ(Decode(codes, c.lines, bytes, c.bits), c.bytes);
  }
}

}  // namespace
