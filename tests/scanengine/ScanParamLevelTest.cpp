// The TrueGray settings level: a gray request at or under 600 dpi on a CCD,
// with a gray channel in the start record, reads the colour level of its
// resolution and is still delivered as gray of its own depth. The engine-ccd
// fixture's levels set register 0x04 (mask 0x8C) to 0x00 for colour and 0x08
// for gray, so the shadow shows which level was read.
#include <gtest/gtest.h>

#include <string>

#include "EngineDevice.h"

namespace {

struct TrueGrayCase {
  const char* name;
  int trueGray, channel, bits, xdpi;
  int level;  // register 0x04 & 0x8C after the set-up
};

class TrueGrayLevel : public EngineDeviceTest {};

TEST_F(TrueGrayLevel, ColourLevelForGrayRequests) {
  const TrueGrayCase cases[] = {
      {"16-bit gray at 300", 1, 2, 16, 300, 0x00}, {"8-bit gray at 600", 1, 1, 8, 600, 0x00},
      {"above 600 dpi", 1, 2, 8, 1200, 0x08},      {"no channel in the start record", 1, 0, 16, 300, 0x08},
      {"without TrueGray", 0, 2, 8, 300, 0x08},    {"colour stays colour", 1, 2, 24, 300, 0x00},
  };
  for (const TrueGrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open("gl843", "engine-ccd");
    ASSERT_EQ(int(scan._CISSET(false)), 0);
    scan.Setting(CRegistry::kProp_TrueGray, {c.trueGray});
    start_scan.GrayChannel = static_cast<tagSCANAPI_CHANNEL>(c.channel);
    scan.m_nSource = 0;
    scan.m_nSide = 2;
    scan.m_imgReq = tagIMG{c.bits, c.xdpi, c.xdpi, 0, 0, (600 * c.bits + 7) / 8, 600, 10, 1, 0, 128};
    ASSERT_TRUE(scan.SetScanParam());
    EXPECT_EQ(scan.m_reg[0x04] & 0x8C, c.level);
    EXPECT_EQ(scan.m_imgReq.bits, c.bits);
    EXPECT_EQ(scan.m_imgHw.bits, c.bits);
  }
}

}  // namespace
