// The ES8140 analog front end: its offset, gain and mode fields over the
// shared front-end shadow (ES8140Fields.def).
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CES8140 : public virtual CIOUSB {
 public:
  CES8140();
  virtual ~CES8140();

#define DRAVEX_WORD_BITS DRAVEX_WORD_MEMBERS
#include "ES8140Fields.def"
#undef DRAVEX_WORD_BITS

 protected:
  unsigned short* m_pAfeBuf;  // the shared front-end shadow, as the transfers take it
  unsigned short* m_pAfeMap;  // the same words, as the fields read and change them
};
