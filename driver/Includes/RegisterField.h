// The three forms of a register field, shared by the chip classes, and the
// macros that turn a chip's field table (an X-macro .def file) into its inline
// setters and getters.
//
// A setter (int value, bool now) -> bool changes the shadow first, then sends
// the field's register(s) at once (now true; the transfer's result) or queues
// them on the dirty list (now false; true). A getter (bool reread) -> int reads
// the register(s) from the device first when asked, then returns the field
// from the shadow, right-aligned.
#pragma once

#include "CIOUSB.h"

namespace regfield {

// Form A: bits lo..hi of controller register R.
template <unsigned char R, int Hi, int Lo>
struct Bits {
  static_assert(0 <= Lo && Lo <= Hi && Hi <= 7, "bits of one byte");
  static_assert(R < MAXREGS, "a controller register");
  static constexpr unsigned char kMask = static_cast<unsigned char>(((1u << (Hi - Lo + 1)) - 1u) << Lo);

  static bool Set(CIOUSB& io, unsigned char* buf, unsigned char* map, int value, bool now) {
    map[R] = static_cast<unsigned char>((map[R] & ~kMask) | ((static_cast<unsigned>(value) << Lo) & kMask));
    if (now) return io.WriteRegs(R, &buf[R], 1, true);
    io.SetLink(R, false);
    return true;
  }
  static int Get(CIOUSB& io, unsigned char* buf, unsigned char* map, bool reread) {
    if (reread) io.ReadRegs(R, &buf[R], 1);
    return (map[R] & kMask) >> Lo;
  }
};

// Form B: registers R..Last as one big-endian number of Width bits.
template <unsigned char R, unsigned char Last, int Width>
struct Bytes {
  static constexpr int kCount = Last - R + 1;
  static_assert(kCount >= 2 && kCount <= 4, "two to four registers");
  static_assert(Width == 8 * kCount, "whole registers");
  static_assert(Last < MAXREGS, "controller registers");

  static bool Set(CIOUSB& io, unsigned char* buf, int value, bool now) {
    io.SetRegs(R, static_cast<unsigned>(value), kCount);
    if (now) return io.WriteRegs(R, &buf[R], kCount, true);
    io.SetLinks(R, kCount, false);
    return true;
  }
  static int Get(CIOUSB& io, unsigned char* buf, bool reread) {
    if (reread) io.ReadRegs(R, &buf[R], kCount);
    return static_cast<int>(io.GetRegs(R, kCount));
  }
};

// Form C: bits lo..hi of front-end register A.
template <unsigned char A, int Hi, int Lo>
struct WordBits {
  static_assert(0 <= Lo && Lo <= Hi && Hi <= 15, "bits of one word");
  static_assert(A < MAXAFEREGS, "a front-end register");
  static constexpr unsigned short kMask = static_cast<unsigned short>(((1u << (Hi - Lo + 1)) - 1u) << Lo);

  static bool Set(CIOUSB& io, unsigned short* map, int value, bool now) {
    map[A] = static_cast<unsigned short>((map[A] & ~kMask) | ((static_cast<unsigned>(value) << Lo) & kMask));
    if (now) return io.WriteAfe(A, map[A]);
    io.SetLink(A, true);
    return true;
  }
  // A failed read leaves the shadow word as it was: the read-back clears the
  // word it is given when it fails, which would lose the word's other fields
  // and any change still queued for it.
  static int Get(CIOUSB& io, unsigned short* buf, unsigned short* map, bool reread) {
    if (reread) {
      unsigned short word = 0;
      if (io.ReadAfe(A, &word)) buf[A] = word;
    }
    return (map[A] & kMask) >> Lo;
  }
};

}  // namespace regfield

// The operations a table row's access column asks for.
#define DRAVEX_ACCESS_Set(setter, getter, ...) setter(__VA_ARGS__)
#define DRAVEX_ACCESS_Get(setter, getter, ...) getter(__VA_ARGS__)
#define DRAVEX_ACCESS_SetGet(setter, getter, ...) setter(__VA_ARGS__) getter(__VA_ARGS__)

// Member expansions for a controller class with m_pRegBuf and m_pRegMap. A chip
// header defines DRAVEX_BITS as DRAVEX_BITS_MEMBERS and DRAVEX_BYTES as
// DRAVEX_BYTES_MEMBERS (DRAVEX_WORD_BITS as DRAVEX_WORD_MEMBERS for a front end)
// and includes its table inside the class body.
#define DRAVEX_BITS_SETTER(name, r, hi, lo)                                         \
  bool name(int value, bool now) {                                                  \
    return regfield::Bits<r, hi, lo>::Set(*this, m_pRegBuf, m_pRegMap, value, now); \
  }
#define DRAVEX_BITS_GETTER(name, r, hi, lo)                                     \
  int name(bool reread) {                                                       \
    return regfield::Bits<r, hi, lo>::Get(*this, m_pRegBuf, m_pRegMap, reread); \
  }
#define DRAVEX_BITS_MEMBERS(name, r, hi, lo, access) \
  DRAVEX_ACCESS_##access(DRAVEX_BITS_SETTER, DRAVEX_BITS_GETTER, name, r, hi, lo)

#define DRAVEX_BYTES_SETTER(name, r, last, width)                              \
  bool name(int value, bool now) {                                             \
    return regfield::Bytes<r, last, width>::Set(*this, m_pRegBuf, value, now); \
  }
#define DRAVEX_BYTES_GETTER(name, r, last, width)                          \
  int name(bool reread) {                                                  \
    return regfield::Bytes<r, last, width>::Get(*this, m_pRegBuf, reread); \
  }
#define DRAVEX_BYTES_MEMBERS(name, r, last, width, access) \
  DRAVEX_ACCESS_##access(DRAVEX_BYTES_SETTER, DRAVEX_BYTES_GETTER, name, r, last, width)

// Member expansions for a front-end class with m_pAfeBuf and m_pAfeMap.
#define DRAVEX_WORD_SETTER(name, a, hi, lo)                                  \
  bool name(int value, bool now) {                                           \
    return regfield::WordBits<a, hi, lo>::Set(*this, m_pAfeMap, value, now); \
  }
#define DRAVEX_WORD_GETTER(name, a, hi, lo)                                         \
  int name(bool reread) {                                                           \
    return regfield::WordBits<a, hi, lo>::Get(*this, m_pAfeBuf, m_pAfeMap, reread); \
  }
#define DRAVEX_WORD_MEMBERS(name, a, hi, lo, access) \
  DRAVEX_ACCESS_##access(DRAVEX_WORD_SETTER, DRAVEX_WORD_GETTER, name, a, hi, lo)
