// The compressed image stream: the encoder's codes decode to the bytes, and
// a scan with COMPENB set delivers the coded form of the plain scan.
#include "ScanFixture.h"

namespace {

TEST(CompressedStream, RoundTripsEveryDifference) {
  struct Case {
    const char* name;
    bool colour;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> ramp, steps, all;
  for (int i = 0; i < 600; ++i) ramp.push_back(uint8_t(i * 7));
  for (int i = 0; i < 600; ++i) steps.push_back(uint8_t((i / 3) % 2 ? 250 : 3));
  for (int a = 0; a < 256; ++a) all.push_back(uint8_t(a)), all.push_back(0);  // every difference both ways
  for (const Case& c : {Case{"gray ramp", false, ramp}, Case{"colour steps", true, steps},
                        Case{"every difference", false, all}, Case{"repeats", true, std::vector<uint8_t>(99, 0)}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> codes = vscan::CompressStream(c.bytes, c.colour);
    EXPECT_EQ(vscan::DecompressStream(codes, c.bytes.size(), c.colour), c.bytes);
  }
  // Codes by size: a repeat is 2 bits, a difference of 1 is 3, of -128 is 13.
  EXPECT_EQ(vscan::CompressStream({0, 0, 0, 0}, false).size(), 1u);
  EXPECT_EQ(vscan::CompressStream({0, 0, 0, 0}, false)[0], 0x00);
  EXPECT_EQ(vscan::CompressStream({1}, false)[0], 0b01100000);
  EXPECT_EQ(vscan::CompressStream({128}, false), (std::vector<uint8_t>{0b11110011, 0b11111000}));
  EXPECT_EQ(vscan::CompressStream({255}, false)[0], 0b01000000) << "-1: 01 then 0";
}

class CompressedScan : public ScanTest {};

TEST_F(CompressedScan, DeliversTheCodedPlainScan) {
  Setup s;
  s.depth = 8;
  s.lines = 6;
  auto scan = [&](bool compressed) {
    Open("default");
    PlaceAt(560);  // the left origin mark's edge and the strip
    s.x = 50;
    s.compressed = compressed;
    Program(s);
    Warm();
    Start();
    std::vector<uint8_t> img;
    EXPECT_TRUE(ReadImage(&img, size_t(s.lines) * scanner->Scan().lineBytes));
    EXPECT_EQ(scanner->Scan().compressed, compressed);
    return img;
  };
  const std::vector<uint8_t> plain = scan(false);
  const std::vector<uint8_t> coded = scan(true);
  EXPECT_EQ(vscan::DecompressStream(coded, plain.size(), false), plain);
  EXPECT_EQ(coded, [&] {
    std::vector<uint8_t> c = vscan::CompressStream(plain, false);
    c.resize(plain.size(), 0);  // zeros after the codes fill the transfer
    return c;
  }());
}

}  // namespace
