// The WM8199 analog front end: its offset, gain and mode fields over the
// shared front-end shadow (WM8199Fields.def).
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CWM8199 : public virtual CIOUSB {
 public:
  CWM8199();
  virtual ~CWM8199();

#define DRAVEX_WORD_BITS DRAVEX_WORD_MEMBERS
#include "WM8199Fields.def"
#undef DRAVEX_WORD_BITS

 protected:
  unsigned short* m_pAfeBuf;  // the shared front-end shadow, as the transfers take it
  unsigned short* m_pAfeMap;  // the same words, as the fields read and change them
};
