// The driver's field tables against the device's own: on a scanner of each
// controller, every field of the chip is set through the chip class and
// decoded by the device, or held by the device and read through the chip
// class, each against the device's whole register. A field that the two
// tables place differently, or a field moved into free bits, narrowed or
// widened, shows here.
#include <gtest/gtest.h>

#include <map>
#include <set>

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

// The registers of a device field and each one's bits.
std::vector<std::pair<int, uint8_t>> DeviceBits(const vscan::FieldPlace& p) {
  std::vector<std::pair<int, uint8_t>> out;
  for (int i = 0; i < p.count; ++i) out.push_back({p.reg + i, p.count > 1 ? uint8_t(0xFF) : p.mask});
  return out;
}

// The chips' maps: every field of each, no more, as the device names them.
TEST_F(ChipEndToEnd, DeviceAndDriverNameTheSameFields) {
  const std::map<std::string, size_t> fields = {
      {"GL646", 79}, {"GL841", 127}, {"GL843", 163}, {"GL843Ex", 169}, {"GL846", 176}};
  for (const ChipTable& t : ControllerTables(chips)) {
    if (t.chip == "GL848") continue;
    SCOPED_TRACE(t.chip);
    const std::vector<vscan::FieldPlace>& places = vscan::ChipFields(t.kind);
    EXPECT_EQ(places.size(), fields.at(t.chip));
    std::set<std::string> device, driver;
    for (const vscan::FieldPlace& p : places) EXPECT_TRUE(device.insert(p.name).second) << p.name << " twice";
    for (const FieldRow& f : t.rows) driver.insert(f.name);
    EXPECT_EQ(device, driver);
  }
}

// The device's table names each bit of a register at most once.
TEST_F(ChipEndToEnd, DeviceTableNamesEachBitOnce) {
  for (vscan::Chip chip :
       {vscan::Chip::GL646, vscan::Chip::GL841, vscan::Chip::GL843, vscan::Chip::GL843Ex, vscan::Chip::GL846}) {
    std::map<int, unsigned> owned;
    for (const vscan::FieldPlace& p : vscan::ChipFields(chip)) {
      EXPECT_TRUE(p.count >= 1 && p.count <= 4) << p.name;
      EXPECT_NE(p.mask, 0) << p.name;
      for (auto [r, bits] : DeviceBits(p)) {
        EXPECT_EQ(owned[r] & bits, 0u) << p.name << " at register " << r;
        owned[r] |= bits;
      }
    }
  }
}

// Every setter, sent at once: all ones into a register file of zeros and all
// zeros into one of ones. What goes over the wire and what the device then
// holds are its registers whole, each with exactly the bits the device's
// table gives the field.
TEST_F(ChipEndToEnd, EverySetterWritesExactlyTheDeviceBitsOfItsField) {
  for (const ChipTable& t : ControllerTables(chips)) {
    if (t.chip == "GL848") continue;
    OpenFor(t);
    for (const FieldRow& f : t.rows) {
      if (!f.set) continue;
      SCOPED_TRACE(t.chip + "::" + f.name);
      const vscan::FieldPlace* p = vscan::FindChipField(t.kind, f.name);
      ASSERT_TRUE(p) << "a field the device does not name";
      for (bool ones : {true, false}) {
        SCOPED_TRACE(ones ? "all ones" : "all zeros");
        std::memset(chips.m_reg, ones ? 0x00 : 0xFF, MAXREGS);
        chips.ClearAllLink(false);
        std::vector<uint8_t> pairs;
        for (auto [r, bits] : DeviceBits(*p)) {
          const uint8_t expected = ones ? bits : uint8_t(~bits);
          scanner->SetRegister(uint8_t(r), uint8_t(~expected));
          scanner->ReleaseRegister(uint8_t(r));
          pairs.push_back(uint8_t(r));
          pairs.push_back(expected);
        }
        scanner->ClearLog();
        EXPECT_TRUE(f.set(ones ? -1 : 0, true));
        EXPECT_EQ(PairWrites(), std::vector<std::vector<uint8_t>>{pairs});
        for (size_t i = 0; i < pairs.size(); i += 2)
          EXPECT_EQ(scanner->Register(pairs[i]), pairs[i + 1]) << "register " << int(pairs[i]);
        EXPECT_EQ(scanner->Field(f.name), ones ? DeviceMask(*p) : 0u);
      }
    }
  }
}

// Every getter, rereading: the device holds the field's bits set and every
// other bit of its registers clear, then the reverse. The getter reads the
// field's registers and answers all ones, then zero.
TEST_F(ChipEndToEnd, EveryGetterReadsExactlyTheDeviceBitsOfItsField) {
  for (const ChipTable& t : ControllerTables(chips)) {
    if (t.chip == "GL848") continue;
    OpenFor(t);
    for (const FieldRow& f : t.rows) {
      if (!f.get) continue;
      SCOPED_TRACE(t.chip + "::" + f.name);
      const vscan::FieldPlace* p = vscan::FindChipField(t.kind, f.name);
      ASSERT_TRUE(p) << "a field the device does not name";
      std::vector<int> registers;
      for (auto [r, bits] : DeviceBits(*p)) registers.push_back(r);
      for (bool ones : {true, false}) {
        SCOPED_TRACE(ones ? "field ones, the rest zeros" : "field zeros, the rest ones");
        std::memset(chips.m_reg, ones ? 0x00 : 0xFF, MAXREGS);
        for (auto [r, bits] : DeviceBits(*p)) scanner->SetRegister(uint8_t(r), ones ? bits : uint8_t(~bits));
        scanner->ClearLog();
        EXPECT_EQ(uint32_t(f.get(true)), ones ? DeviceMask(*p) : 0u);
        EXPECT_EQ(RegistersRead(), registers);
      }
      for (int r : registers) scanner->ReleaseRegister(uint8_t(r));
    }
  }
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
