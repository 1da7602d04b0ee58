// The bridge's clocks and bulk delay, its interrupt status and the push
// buttons read through it.
#include "CIOUSB.h"
#include "CIOUSBShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

using namespace iokit;
using namespace ciousb;

namespace {
struct ClockCode {
  int mhz;
  unsigned char fourth;  // 0x600 and up (system and AHB clock); 0: not allowed
  unsigned char older;   // 0x300 to 0x5FF
};
constexpr ClockCode kClockCodes[] = {
    {12, 0x00, 0x84}, {24, 0x0A, 0x94}, {30, 0x0B, 0xA4}, {40, 0x0C, 0xD4}, {48, 0x0D, 0xB4}, {60, 0x0E, 0xC4},
};

unsigned char ClockCodeFor(int mhz, bool fourth) {
  for (const ClockCode& c : kClockCodes)
    if (c.mhz == mhz) return fourth ? c.fourth : c.older;
  return 0;
}
}  // namespace

bool CIOUSB::SysClock(int mhz) {
  m_nSysClock = mhz;
  if (Bcd() < 0x300) return true;
  unsigned char code = ClockCodeFor(mhz, Bcd() >= 0x600);
  if (code == 0) return false;
  return WriteUsbReg(16, code);
}

bool CIOUSB::AhbClock(int mhz, bool) {
  if (Bcd() < 0x600) return true;
  unsigned char code = ClockCodeFor(mhz, true);
  if (code == 0) return false;
  return WriteUsbReg(19, code);
}

bool CIOUSB::SetBulkDelay(int delay) {
  unsigned char byte = static_cast<unsigned char>(delay);
  if (delay == -1) {
    int d = EppMode()[1];
    byte = static_cast<unsigned char>(d != 0 ? d : 2);
  }
  return ControlWrite(REQ_USB_REG, 1, &byte, 15);
}

bool CIOUSB::HasInterruptStatus() const { return Bcd() > 0x3FF || Bcd() == 0x306 || Bcd() == 0x302; }

// One poll of the interrupt status byte. A failed read reports no event: the
// byte of an earlier read is not reported again.
bool CIOUSB::Interrupt(unsigned char& code, int ms) {
  code = 0;
  if (!HasInterruptStatus()) return false;
  unsigned char status = 0;
  if (ControlRead(REQ_STATUS, 1, &status, 0x21)) m_byInterrupt = status;
  else status = 0;
  if (status != 0)
    code = status;
  else if (ms > 0)
    platform::SleepMs(unsigned(ms));
  return code != 0;
}

bool CIOUSB::Interrupt() {
  if (!HasInterruptStatus()) return false;
  unsigned char status = 0;
  return ControlRead(REQ_STATUS, 1, &status, 0x21);
}

unsigned char CIOUSB::GetPushButtonID(unsigned char value) {
  if (Buttons()[0] < 0) return 0;
  switch (value & 0x3B) {
    case 0x19:
    case 0x39: return 2;
    case 0x1A:
    case 0x3A: return 1;
    default: return 0;
  }
}

bool CIOUSB::ReadButtonID(unsigned char& id, int tries) {
  id = 0;
  if (Bcd() < 0x600) return false;
  const unsigned char idle = static_cast<unsigned char>(ButtonIORead()[1]);
  unsigned char zero = 0;
  if (!ControlWrite(0x89, 1, &zero, 0)) return false;
  unsigned char b = 0;
  for (int count = 0;;) {
    unsigned char level = 0;
    bool ok = ControlRead(REQ_BUS_READ, 1, &level, 0);
    platform::usleep(1000);
    // A failed read is no button: the state of the last good read stays.
    if (!ok) return false;
    b = level & idle;
    if (b == idle) break;
    if (++count > tries) break;
  }
  const int* buttons = Buttons();
  const int* masks = ButtonIDMask();
  const int* ids = ButtonID();
  for (int i = 0; i < buttons[0] && i < 8; ++i) {  // the settings hold 8 buttons
    if (masks[i] != 0x20) continue;
    int x = b ^ idle;
    if (x > ids[i]) {
      x &= ids[i];
      b = static_cast<unsigned char>(b | x);
      m_bButtonHeld = 1;
      m_byButtonSaved = m_byButtonState;
    }
  }
  if (b != m_byButtonState || ButtonContinue() == 1) {
    m_byButtonState = b;
    if (m_bButtonHeld) {
      m_byButtonState = m_byButtonSaved;
      m_bButtonHeld = 0;
      m_byButtonSaved = 0;
    }
    id = GetPushButtonID(b);
  }
  return id != 0;
}
