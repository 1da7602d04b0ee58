// The chip classes' field tables as rows a test can iterate: each row of a
// chip's .def file with its register, bits and access, and its setter and
// getter bound to one object that holds every chip class over one shadow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AD9826.h"
#include "ES8140.h"
#include "GL646.h"
#include "GL841.h"
#include "GL843.h"
#include "GL843Ex.h"
#include "GL846.h"
#include "GL848.h"
#include "HT82V36.h"
#include "VirtualScanner.h"
#include "WM8199.h"

// Every chip class in one object, as the controller and front-end objects
// hold them: one shadow, one pair of dirty lists, one connection.
class AllChips : public CGL846,
                 public CGL843Ex,
                 public CGL843,
                 public CGL841,
                 public CGL646,
                 public CGL848,
                 public CWM8199,
                 public CAD9826,
                 public CES8140,
                 public CHT82V36 {
 public:
  using CRegister::m_afe;
  using CRegister::m_reg;
  static const unsigned short (&Memap646())[4][8] { return CGL646::m_memap; }
  static const unsigned short (&Memap841())[4][8] { return CGL841::m_memap; }
  // The shadow pointers of every chip class.
  std::vector<const void*> ShadowPointers() const {
    return {CGL646::m_pRegBuf, CGL646::m_pRegMap, CGL841::m_pRegBuf,   CGL841::m_pRegMap,
            CGL843::m_pRegBuf, CGL843::m_pRegMap, CGL843Ex::m_pRegBuf, CGL843Ex::m_pRegMap,
            CGL846::m_pRegBuf, CGL846::m_pRegMap, CGL848::m_pRegBuf,   CGL848::m_pRegMap};
  }
  std::vector<const void*> AfePointers() const {
    return {CWM8199::m_pAfeBuf, CWM8199::m_pAfeMap, CAD9826::m_pAfeBuf,  CAD9826::m_pAfeMap,
            CES8140::m_pAfeBuf, CES8140::m_pAfeMap, CHT82V36::m_pAfeBuf, CHT82V36::m_pAfeMap};
  }
};

struct FieldRow {
  std::string name;
  int reg = 0;    // (first) register; the front-end register for a front-end field
  int count = 1;  // registers: 1, or 2 to 4 whole registers, big-endian
  int hi = 0;     // bits within the register or word (count 1)
  int lo = 0;
  std::function<bool(int, bool)> set;  // empty: no setter
  std::function<int(bool)> get;        // empty: no getter

  int Width() const { return count > 1 ? 8 * count : hi - lo + 1; }
  // Mask of the field within its register or word (count 1).
  unsigned Mask() const { return ((1u << (hi - lo + 1)) - 1u) << lo; }
  // The field's value as the given registers (or word) hold it.
  uint32_t Decode(const uint8_t* regs) const {
    if (count == 1) return (regs[reg] & Mask()) >> lo;
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = v << 8 | regs[reg + i];
    return v;
  }
  uint32_t DecodeWord(const uint16_t* words) const { return (words[reg] & Mask()) >> lo; }
  uint32_t ValueMask() const { return Width() >= 32 ? 0xFFFFFFFFu : (1u << Width()) - 1u; }
};

struct ChipTable {
  std::string chip;
  vscan::Chip kind = vscan::Chip::GL846;  // controllers: the virtual scanner's chip
  uint16_t bcd = 0;                       // a release number that selects it
  bool frontEnd = false;
  std::vector<FieldRow> rows;

  const FieldRow* Find(const std::string& name) const {
    for (const FieldRow& r : rows)
      if (r.name == name) return &r;
    return nullptr;
  }
};

// The tables of the controllers, in release-number order, then GL848, and
// of the front ends, their operations bound to c. Built in ChipTables.cpp
// alone: the tables are large to compile.
std::vector<ChipTable> ControllerTables(AllChips& c);
std::vector<ChipTable> FrontEndTables(AllChips& c);
