// The GL846 controller: setters and getters of its register fields (named as the
// fields, from GL846Fields.def) over the shared shadow, and where it keeps its
// tables in memory.
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CGL846 : public virtual CIOUSB {
 public:
  CGL846();
  virtual ~CGL846();

#define DRAVEX_BITS DRAVEX_BITS_MEMBERS
#define DRAVEX_BYTES DRAVEX_BYTES_MEMBERS
#include "GL846Fields.def"
#undef DRAVEX_BYTES
#undef DRAVEX_BITS

  // Controller-memory addresses, from the shadow only: bus addresses of the
  // bulk set-up for motor and gamma tables; ShadingAddr answers 0.
  unsigned int MotorAddr(int n);
  unsigned int UserAddr(int n);
  unsigned int ImageAddr();
  unsigned int GammaAddr(int n);
  unsigned int ShadingAddr(int n);

 protected:
  unsigned char* m_pRegBuf;  // the shared controller shadow, as the transfers take it
  unsigned char* m_pRegMap;  // the same bytes, as the fields read and change them
};
