// The static capture of the scan engine: the controller programmed for the
// requested image with the carriage standing still, and raw sensor lines
// taken one per call.
#pragma once

#include "Scan.h"

class CAddOn : public virtual CScan {
 public:
  CAddOn() = default;
  // Releases a line buffer that is still held.
  virtual ~CAddOn();
  CAddOn(const CAddOn&) = delete;
  CAddOn& operator=(const CAddOn&) = delete;

  // Programs the controller and allocates the line buffer (one requested
  // line); a capture or buffer of an earlier start is ended and released.
  bool StartStaticScan();
  // Copies one line of length bytes (at most one requested line) to dest;
  // the first call of a capture starts the controller for `lines` lines
  // (0: one; below 0: as many as the controller counts).
  bool ReadStaticLine(unsigned char* dest, int length, int lines);
  // Ends a running capture, releases the buffer and undoes the capture's
  // changes; true.
  bool StopStaticScan();

 protected:
  int m_nStaticLines = 0;                 // lines still to read; 0: no capture running
  unsigned char* m_pStaticBuf = nullptr;  // one requested line
  unsigned int m_nStaticBufSize = 0;      // bytes of m_pStaticBuf

 private:
  // Ends a running capture (its transaction, SCAN 0 at once) and releases
  // the line buffer.
  void EndCapture();
};
