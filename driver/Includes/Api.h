// The driver object behind the function table: the scan engine, the static
// capture and the notices in one tower, with the driver-wide device lock and
// the panel outputs.
#pragma once

#include "AddOn.h"
#include "Notify.h"
#include "Scan.h"
#include "ScanApi.h"

class CScanApi : public virtual CScan, public virtual CAddOn, public virtual CNotify {
 public:
  explicit CScanApi(void* instance = nullptr);
  // Ends the button task if it still runs: it works on this object.
  ~CScanApi() override;

  // The device lock shared by the table entries and the button task. Take:
  // waits at most ms / 100 ticks of 1/60 s for the holder to release it and
  // is false when it did not get it. Release: frees it, or hands it to the
  // longest waiting taker; true. Waiters are served in the order they came.
  static bool Lock(bool take, int ms);

  // Panel output line 1-27 on or off; off first stops its blinking. The
  // enable is written at once, the level at once when now, else queued.
  // Other lines: nothing, true.
  bool LedOn(int line, bool on, bool now);
  // Hardware blinking of a line that has it; true for the others.
  bool LedFlash(int line, bool on);
  // Shows glyph 1-17 of SevenSegmentMap on the SevenSegmentID lines and
  // flushes the registers; false without a display, for glyph 0 and for a
  // glyph outside the table.
  bool SetSevenSegment(int glyph);

  // Read by the scan engine's line delivery.
  bool m_bResizeY;  // vertical resampling is on
  int m_nSide;      // side index 0 or 1 of resampled two-sided reads (non-zero: front)

 protected:
  void* m_hInstance;
};
