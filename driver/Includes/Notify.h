// The notice mix-in of the driver objects. Only the class so far.
#pragma once

class CNotify {
 public:
  CNotify() = default;
  virtual ~CNotify() = default;
};
