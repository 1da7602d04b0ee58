// The settings store of the current model.
#pragma once

#include "Register.h"

class CRegistry : public virtual CRegister {
 public:
  CRegistry();
  virtual ~CRegistry();
};
