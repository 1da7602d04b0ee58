// The GL848 controller, which no release number selects: the getters of its two
// register fields (GL848Fields.def) over the shared shadow, and where it keeps
// its tables in memory.
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CGL848 : public virtual CIOUSB {
 public:
  CGL848();
  virtual ~CGL848();

#define DRAVEX_BITS DRAVEX_BITS_MEMBERS
#define DRAVEX_BYTES DRAVEX_BYTES_MEMBERS
#include "GL848Fields.def"
#undef DRAVEX_BYTES
#undef DRAVEX_BITS

  // Controller-memory addresses as on the GL846; motor tables count from 1.
  unsigned int MotorAddr(int n);
  unsigned int UserAddr(int n);
  unsigned int ImageAddr();
  unsigned int GammaAddr(int n);

 protected:
  unsigned char* m_pRegBuf;  // the shared controller shadow, as the transfers take it
  unsigned char* m_pRegMap;  // the same bytes, as the fields read and change them
};
