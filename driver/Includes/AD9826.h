// The AD9826 analog front end: its offset, gain and mode fields over the
// shared front-end shadow (AD9826Fields.def).
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CAD9826 : public virtual CIOUSB {
 public:
  CAD9826();
  virtual ~CAD9826();

#define DRAVEX_WORD_BITS DRAVEX_WORD_MEMBERS
#include "AD9826Fields.def"
#undef DRAVEX_WORD_BITS

 protected:
  unsigned short* m_pAfeBuf;  // the shared front-end shadow, as the transfers take it
  unsigned short* m_pAfeMap;  // the same words, as the fields read and change them
};
