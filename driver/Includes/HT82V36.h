// The HT82V36 analog front end: its offset, gain and mode fields over the
// shared front-end shadow (HT82V36Fields.def).
#pragma once

#include "CIOUSB.h"
#include "RegisterField.h"

class CHT82V36 : public virtual CIOUSB {
 public:
  CHT82V36();
  virtual ~CHT82V36();

#define DRAVEX_WORD_BITS DRAVEX_WORD_MEMBERS
#include "HT82V36Fields.def"
#undef DRAVEX_WORD_BITS

 protected:
  unsigned short* m_pAfeBuf;  // the shared front-end shadow, as the transfers take it
  unsigned short* m_pAfeMap;  // the same words, as the fields read and change them
};
