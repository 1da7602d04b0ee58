// The static capture of the scan engine: captures lines with the
// carriage standing still. Only the class and its place in the tower so far.
#pragma once

#include "Scan.h"

class CAddOn : public virtual CScan {
 public:
  CAddOn() = default;
  virtual ~CAddOn() = default;
};
