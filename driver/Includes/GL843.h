// The GL843 controller: setters and getters of its register fields (named as the
// fields, from GL843Fields.def) over the shared shadow, and where it keeps its
// tables in memory.
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CGL843 : public virtual CIOUSB {
 public:
  CGL843();
  virtual ~CGL843();

#define DRAVEX_BITS DRAVEX_BITS_MEMBERS
#define DRAVEX_BYTES DRAVEX_BYTES_MEMBERS
#include "GL843Fields.def"
#undef DRAVEX_BYTES
#undef DRAVEX_BITS

  // Controller-memory addresses in 32-byte units, from the shadow only. Motor
  // tables live in SRAM: MotorAddr, GammaAddr and ShadingAddr answer 0.
  unsigned short MotorAddr(int n);
  unsigned int UserAddr(int n);
  unsigned int ImageAddr();
  unsigned int GammaAddr(int n);
  unsigned short ShadingAddr(int n);

 protected:
  unsigned char* m_pRegBuf;  // the shared controller shadow, as the transfers take it
  unsigned char* m_pRegMap;  // the same bytes, as the fields read and change them
};
