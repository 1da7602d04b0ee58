// The chips' field tables as a whole: their sizes and access splits as the
// register maps count them, and their shape (no bit named twice, rows in
// register order from the highest bit down).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/ChipTables.h"

namespace {

struct Summary {
  const char* chip;
  int fields;
  int registers;  // single registers plus multi-byte fields
  int bytes;      // every register byte the fields cover
  int written;    // fields with a setter
  int read;       // fields with a getter
  int both;
  int setOnly;
  int getOnly;
  int operations;
};

Summary Count(const ChipTable& t) {
  Summary s{};
  std::set<int> single;
  int multi = 0, multiBytes = 0;
  for (const FieldRow& f : t.rows) {
    ++s.fields;
    bool set = bool(f.set), get = bool(f.get);
    s.written += set;
    s.read += get;
    s.both += set && get;
    s.setOnly += set && !get;
    s.getOnly += get && !set;
    s.operations += set + get;
    if (f.count == 1) {
      single.insert(f.reg);
    } else {
      ++multi;
      multiBytes += f.count;
    }
  }
  s.registers = int(single.size()) + multi;
  s.bytes = int(single.size()) + multiBytes;
  return s;
}

TEST(FieldTables, ControllerTablesHaveTheSizesOfTheRegisterMaps) {
  const Summary expected[] = {
      {"GL646", 79, 42, 61, 58, 57, 36, 22, 21, 115},    {"GL841", 127, 53, 70, 103, 68, 44, 59, 24, 171},
      {"GL843", 163, 64, 85, 135, 72, 44, 91, 28, 207},  {"GL843Ex", 169, 67, 88, 141, 72, 44, 97, 28, 213},
      {"GL846", 176, 73, 99, 146, 76, 46, 100, 30, 222}, {"GL848", 2, 2, 2, 0, 2, 0, 0, 2, 2},
  };
  AllChips c;
  std::vector<ChipTable> tables = ControllerTables(c);
  ASSERT_EQ(tables.size(), std::size(expected));
  for (size_t i = 0; i < tables.size(); ++i) {
    const Summary s = Count(tables[i]);
    const Summary& e = expected[i];
    SCOPED_TRACE(e.chip);
    EXPECT_EQ(tables[i].chip, e.chip);
    EXPECT_EQ(s.fields, e.fields);
    EXPECT_EQ(s.registers, e.registers);
    EXPECT_EQ(s.bytes, e.bytes);
    EXPECT_EQ(s.written, e.written);
    EXPECT_EQ(s.read, e.read);
    EXPECT_EQ(s.both, e.both);
    EXPECT_EQ(s.setOnly, e.setOnly);
    EXPECT_EQ(s.getOnly, e.getOnly);
    EXPECT_EQ(s.operations, e.operations);
  }
}

TEST(FieldTables, FrontEndTablesHaveTheirFields) {
  // name, fields, setters, getters
  const std::tuple<const char*, int, int, int> expected[] = {
      {"WM8199", 9, 8, 8}, {"AD9826", 7, 6, 7}, {"ES8140", 9, 8, 8}, {"HT82V36", 7, 6, 7}};
  AllChips c;
  std::vector<ChipTable> tables = FrontEndTables(c);
  ASSERT_EQ(tables.size(), std::size(expected));
  for (size_t i = 0; i < tables.size(); ++i) {
    const Summary s = Count(tables[i]);
    SCOPED_TRACE(tables[i].chip);
    EXPECT_EQ(tables[i].chip, std::get<0>(expected[i]));
    EXPECT_EQ(s.fields, std::get<1>(expected[i]));
    EXPECT_EQ(s.written, std::get<2>(expected[i]));
    EXPECT_EQ(s.read, std::get<3>(expected[i]));
  }
}

// Each bit of a register belongs to at most one field of a chip, each name
// to one field, and the rows run by register, from the highest bit down.
TEST(FieldTables, NoBitIsNamedTwiceAndRowsFollowTheRegisters) {
  AllChips c;
  std::vector<ChipTable> tables = ControllerTables(c);
  for (ChipTable& t : FrontEndTables(c)) tables.push_back(t);
  for (const ChipTable& t : tables) {
    SCOPED_TRACE(t.chip);
    std::map<int, unsigned> owned;  // register -> bits taken
    std::set<std::string> names;
    int lastReg = -1, lastLow = 16;
    for (const FieldRow& f : t.rows) {
      EXPECT_TRUE(names.insert(f.name).second) << f.name;
      EXPECT_LE(f.hi, t.frontEnd ? 15 : 7) << f.name;
      for (int i = 0; i < f.count; ++i) {
        const int r = f.reg + i;
        const unsigned bits = f.count == 1 ? f.Mask() : 0xFFu;
        EXPECT_EQ(owned[r] & bits, 0u) << f.name << " at register " << r;
        owned[r] |= bits;
      }
      EXPECT_TRUE(f.reg > lastReg || (f.reg == lastReg && f.hi < lastLow)) << f.name;
      lastLow = f.lo;
      lastReg = f.reg + f.count - 1;
    }
  }
}

TEST(FieldTables, EveryChipClassWorksOnTheOneShadow) {
  AllChips c;
  for (const void* p : c.ShadowPointers()) EXPECT_EQ(p, c.GetRegBuf());
  for (const void* p : c.AfePointers()) EXPECT_EQ(p, c.GetAfeBuf());
  // A field set through one chip class is what another reads at the same place.
  c.CGL841::DPISET(0x0258, false);
  EXPECT_EQ(c.CGL846::DPISET(false), 0x0258);
  EXPECT_EQ(c.CGL646::DPISET(false), 0x0258);
  c.CAD9826::aGainG(0x2A, false);
  EXPECT_EQ(c.CHT82V36::aGainG(false), 0x2A);
}

}  // namespace
