// The chip classes' field tables as rows: each row of a chip's .def file,
// its operations checked against the class and bound to one object.
#include "support/ChipTables.h"

// Turns field lists into data by including each .def file inside a function, where its rows expand
// to checks and push_back calls on the local table t. The access word of a row, Set, Get or
// SetGet, is pasted onto macro names to choose its setter, getter and check. The operations hold a
// reference to the caller's AllChips, so that object must outlive the returned tables. The call is
// qualified with the chip class because several bases may share a field name.
#define DRAVEX_TEST_SETTER_Set(C, name) [&c](int v, bool now) { return c.C::name(v, now); }
// A nullptr leaves the row's std::function empty, which is how a reader of the table sees that the
// operation is missing.
#define DRAVEX_TEST_SETTER_Get(C, name) nullptr
#define DRAVEX_TEST_SETTER_SetGet(C, name) DRAVEX_TEST_SETTER_Set(C, name)
#define DRAVEX_TEST_GETTER_Set(C, name) nullptr
#define DRAVEX_TEST_GETTER_Get(C, name) [&c](bool reread) { return c.C::name(reread); }
#define DRAVEX_TEST_GETTER_SetGet(C, name) DRAVEX_TEST_GETTER_Get(C, name)
// A field without a setter has no operation taking (value, now); one without a
// getter none taking (reread).
#define DRAVEX_TEST_ABSENT_Set(C, name) \
  static_assert(![]<class T>(T*) {      \
    return requires(T & x) {            \
      x.T::name(true);                  \
    };                                  \
  }((C*)nullptr));
// The requires expression sits in a generic lambda so that a call that does not compile yields
// false instead of stopping the build.
#define DRAVEX_TEST_ABSENT_Get(C, name) \
  static_assert(![]<class T>(T*) {      \
    return requires(T & x) {            \
      x.T::name(0, false);              \
    };                                  \
  }((C*)nullptr));
// Nothing to rule out here: both lambdas call the class, so a missing setter or getter already
// fails to compile.
#define DRAVEX_TEST_ABSENT_SetGet(C, name)
#define DRAVEX_TEST_ROW(name, r, count, h, l, access)                                                \
  DRAVEX_TEST_ABSENT_##access(DRAVEX_TEST_CLASS, name)                                               \
      t.rows.push_back({#name, r, count, h, l, DRAVEX_TEST_SETTER_##access(DRAVEX_TEST_CLASS, name), \
                        DRAVEX_TEST_GETTER_##access(DRAVEX_TEST_CLASS, name)});
#define DRAVEX_BITS(name, r, h, l, access) DRAVEX_TEST_ROW(name, r, 1, h, l, access)
// A row from register 0x10 to 0x12 must state width 24 and gets count 3. Its bit bounds stay 0,
// since FieldRow::Width uses count once it is above 1.
#define DRAVEX_BYTES(name, r, last, width, access)                     \
  static_assert((width) == 8 * ((last) - (r) + 1), "whole registers"); \
  DRAVEX_TEST_ROW(name, r, (last) - (r) + 1, 0, 0, access)
// Word rows are stored like byte rows, so the reader must choose between Decode and DecodeWord.
#define DRAVEX_WORD_BITS DRAVEX_BITS

std::vector<ChipTable> ControllerTables(AllChips& c) {
  std::vector<ChipTable> out;
  {
    // The row macro names t and c, so each table needs its own block with a t.
    ChipTable t{"GL646", vscan::Chip::GL646, 0x101, false, {}};
#define DRAVEX_TEST_CLASS CGL646
#include "GL646Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"GL841", vscan::Chip::GL841, 0x302, false, {}};
#define DRAVEX_TEST_CLASS CGL841
#include "GL841Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"GL843", vscan::Chip::GL843, 0x400, false, {}};
#define DRAVEX_TEST_CLASS CGL843
#include "GL843Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"GL843Ex", vscan::Chip::GL843Ex, 0x500, false, {}};
#define DRAVEX_TEST_CLASS CGL843Ex
#include "GL843ExFields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"GL846", vscan::Chip::GL846, 0x600, false, {}};
#define DRAVEX_TEST_CLASS CGL846
#include "GL846Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    // Shares kind and release number with GL846; only the chip name and the rows tell them apart.
    ChipTable t{"GL848", vscan::Chip::GL846, 0x600, false, {}};
#define DRAVEX_TEST_CLASS CGL848
#include "GL848Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  return out;
}

std::vector<ChipTable> FrontEndTables(AllChips& c) {
  std::vector<ChipTable> out;
  {
    // The front-end tables all name the same controller, so kind and bcd do not identify the front
    // end.
    ChipTable t{"WM8199", vscan::Chip::GL843, 0x400, true, {}};
#define DRAVEX_TEST_CLASS CWM8199
#include "WM8199Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"AD9826", vscan::Chip::GL843, 0x400, true, {}};
#define DRAVEX_TEST_CLASS CAD9826
#include "AD9826Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"ES8140", vscan::Chip::GL843, 0x400, true, {}};
#define DRAVEX_TEST_CLASS CES8140
#include "ES8140Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  {
    ChipTable t{"HT82V36", vscan::Chip::GL843, 0x400, true, {}};
#define DRAVEX_TEST_CLASS CHT82V36
#include "HT82V36Fields.def"
#undef DRAVEX_TEST_CLASS
    out.push_back(t);
  }
  return out;
}

#undef DRAVEX_WORD_BITS
#undef DRAVEX_BYTES
#undef DRAVEX_BITS
