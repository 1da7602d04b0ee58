// The GL841 controller: setters and getters of its register fields (named as the
// fields, from GL841Fields.def) over the shared shadow, and where it keeps its
// tables in memory.
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CGL841 : public virtual CIOUSB {
 public:
  CGL841();
  virtual ~CGL841();

#define DRAVEX_BITS DRAVEX_BITS_MEMBERS
#define DRAVEX_BYTES DRAVEX_BYTES_MEMBERS
#include "GL841Fields.def"
#undef DRAVEX_BYTES
#undef DRAVEX_BITS

  // Controller-memory addresses in 32-byte units, from the shadow only.
  unsigned short MotorAddr(int n);
  unsigned int UserAddr(int n);
  unsigned int ImageAddr();
  unsigned int GammaAddr(int n);
  unsigned short ShadingAddr(int n);

 protected:
  unsigned char* m_pRegBuf;  // the shared controller shadow, as the transfers take it
  unsigned char* m_pRegMap;  // the same bytes, as the fields read and change them
  // By DPIHW: starts of shading areas 0-2, motor tables, user-data records,
  // gamma tables, and the image buffer for register 0x05 bits 5-4 of 0 and 1.
  static const unsigned short m_memap[4][8];
};
