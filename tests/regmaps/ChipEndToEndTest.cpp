// The driver's field tables against the device's own: on a scanner of each
// controller, every field the device acts on is set through the chip class
// and decoded by the device, or held by the device and read through the chip
// class. A field that the two tables place differently shows here.
#include <gtest/gtest.h>

#include <map>

#include "ChipFields.h"
#include "ChipFixture.h"

namespace {

class ChipEndToEnd : public ChipTest {};

// A value for the i-th field that differs from field to field and sets bits
// across the whole width.
uint32_t Pattern(size_t i) {
  return uint32_t(0x9E3779B9u * (i + 1)) ^ 0x00A5A5A5u;
}

uint32_t DeviceMask(const vscan::FieldPlace& p) {
  if (p.count > 1) return p.count == 4 ? 0xFFFFFFFFu : (1u << (8 * p.count)) - 1u;
  uint32_t m = p.mask;
  while (m && !(m & 1)) m >>= 1;
  return m;
}

TEST_F(ChipEndToEnd, DriverAndDeviceAgreeOnEveryModelledField) {
  for (const ChipTable& t : ControllerTables(chips)) {
    if (t.chip == "GL848") continue;  // no device has one
    SCOPED_TRACE(t.chip);
    OpenFor(t);
    const std::vector<vscan::FieldPlace>& places = vscan::ChipFields(t.kind);
    EXPECT_GE(places.size(), 40u);
    for (size_t i = 0; i < places.size(); ++i) {
      const vscan::FieldPlace& p = places[i];
      SCOPED_TRACE(p.name);
      const FieldRow* f = t.Find(p.name);
      ASSERT_TRUE(f) << "the device models a field the chip class does not name";
      EXPECT_EQ(f->ValueMask(), DeviceMask(p));
      if (f->set) {
        const uint32_t v = Pattern(i) & f->ValueMask();
        EXPECT_TRUE(f->set(int(v), true));
        EXPECT_EQ(scanner->Field(p.name), v);
      }
      if (f->get) {
        for (int r = 0; r < p.count; ++r) scanner->SetRegister(uint8_t(p.reg + r), uint8_t(Pattern(i + 7) >> (8 * r)));
        const std::optional<uint32_t> held = scanner->Field(p.name);
        ASSERT_TRUE(held);
        EXPECT_EQ(uint32_t(f->get(true)), *held);
      }
    }
  }
}

// Queued fields reach the device with the batch write, each where the device
// looks for it.
TEST_F(ChipEndToEnd, QueuedFieldsArriveWithTheBatch) {
  for (const ChipTable& t : ControllerTables(chips)) {
    if (t.chip == "GL848") continue;
    SCOPED_TRACE(t.chip);
    OpenFor(t);
    std::memset(chips.m_reg, 0, MAXREGS);
    chips.ClearAllLink(false);
    std::map<std::string, uint32_t> expected;
    const std::vector<vscan::FieldPlace>& places = vscan::ChipFields(t.kind);
    for (size_t i = 0; i < places.size(); ++i) {
      const FieldRow* f = t.Find(places[i].name);
      if (!f || !f->set) continue;
      const uint32_t v = Pattern(i * 3) & f->ValueMask();
      EXPECT_TRUE(f->set(int(v), false));
      expected[places[i].name] = v;
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(chips.WriteAllReg());
    for (auto& [name, v] : expected) EXPECT_EQ(scanner->Field(name), v) << name;
  }
}

TEST_F(ChipEndToEnd, DeviceAnswersNoneForFieldsItsChipLacks) {
  OpenAt(vscan::Chip::GL646, 0x101);
  EXPECT_FALSE(scanner->Field("DRAMSEL"));
  EXPECT_FALSE(scanner->Field("NOSUCHFIELD"));
  OpenAt(vscan::Chip::GL846, 0x600);
  EXPECT_FALSE(scanner->Field("LAMPPWM"));
  EXPECT_TRUE(scanner->Field("DRAMSEL"));
}

}  // namespace
