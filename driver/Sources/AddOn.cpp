// The static capture: the controller programmed with a motor table that
// barely moves, lines read one per call, and the changes undone at the stop.
#include "AddOn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "DriverShared.h"

// Static capture runs through StartStaticScan, then ReadStaticLine once per line, then
// StopStaticScan. The start programs the registers and allocates a one-line buffer, but the scan
// bit is set by the first read, which also fixes how many lines will come. Two members carry the
// state: m_nStaticBufSize bounds each read, and a nonzero m_nStaticLines means a scan is under
// way. EndCapture clears both and serves the start as well as the stop. The destructor frees
// memory without touching the device, so a running capture has to be stopped first.
CAddOn::~CAddOn() {
  delete[] m_pStaticBuf;
  m_pStaticBuf = nullptr;
}

// Can be called at any time and repeatedly: the device is touched only while lines are
// outstanding, and deleting a null buffer does nothing. Afterwards ReadStaticLine refuses until
// the next successful start.
void CAddOn::EndCapture() {
  if (m_nStaticLines != 0) {
    m_nStaticLines = 0;
    EndReadTransaction(nullptr);
    _SCAN(0, true);
  }
  delete[] m_pStaticBuf;
  m_pStaticBuf = nullptr;
  m_nStaticBufSize = 0;
}

bool CAddOn::StartStaticScan() {
  WaitCarriageHome();  // the last scan's carriage return first
  // A start while a capture runs or a buffer is held ends that one first.
  EndCapture();

  const tagIMG& img = m_imgReq;
  const bool fastGray = m_bFastGray;
  const int side = m_nSide, source = m_nSource;
  // Side 6 without fast gray looks up its settings at half the resolution, so a 600 dpi request
  // reads those for 300.
  ReadSettings(source, img.bits, side == 6 && !fastGray ? img.xdpi / 2 : img.xdpi, side);

  // The panel's number, when there is a display.
  const unsigned count = g_Button_UpDown_Count.load();
  // Each number owns seven consecutive map entries, so 1 uses entries 7 to 13; the bound keeps a
  // large count from reading past the map.
  if (SevenSegmentID()[0] != 0 && count != 0 && count * 7 + 6 < sizeof SevenSegmentMap)
    for (int i = 0; i < 7; ++i) LedOn(SevenSegmentID()[i], SevenSegmentMap[count * 7 + i] != 0, false);

  if (BcdDevice() > 0) Bcd(static_cast<unsigned short>(BcdDevice()));
  int adj = 0;
  char key[] = "CCDAdjust";
  if (!ReadAddOn(key, &adj, 1)) adj = 0;

  if (img.bits <= 16) {
    if (TrueGray() > 0 && !IsCis())
      m_nGrayChannel = img.xdpi > 600 ? 2 : img.xdpi > 300 ? 1 : 2;
    else
      m_nGrayChannel = fastGray ? 0 : 2;
    _FILTER(m_nGrayChannel, false);
  }
  const int f = _FILTER(false);

  // The chain stops at the first failing step. Fields set with false are only queued here; the
  // WriteAllReg at the end of the set-up sends them.
  bool ok = SetSystemClock() && SetAHBClock() && WriteAllReg() && WriteAllAfe() && AfePreset() &&
            WriteStaticScanTable(4, static_cast<unsigned short>(_LPERIOD(false)));
  ok = ok && _STEPTIM(0, false) && _DVDSET(0, false) && _GMMENB(0, false) && _ACDCDIS(1, false) &&
       _AGOHOME(0, false) && _NOTHOME(0, false) && _MTRPWR(0, false) && _FASTFED(0, false) &&
       _SCANFED(0, false) && _FEEDL(1, false) && _LINESEL(0, false) && _STEPNO(1, false) && _FSHDEC(1, false) &&
       _FWDSTEP(1, false) && _BWDSTEP(1, false);
  if (ok) {
    // Pixel window, in sensor pixels; a divisor of 0 programs nothing.
    const int sensorDpi = SensorDpi(), speed = SensorSpeed(), unit = UnitDpi(), xdpi = img.xdpi;
    // The last test catches an integer quotient of 0, which would otherwise divide DPISET below.
    if (sensorDpi <= 0 || speed <= 0 || unit <= 0 || xdpi <= 0 || sensorDpi / speed <= 0) {
      ok = false;
    } else {
      const int64_t dummy = _TGW(false) + 2 * _TGSHLD(false) + DummyPixel();
      // Both terms are converted to sensor pixels: adj from UnitDpi units, xorg from image pixels.
      // With a 1200 dpi sensor, speed 1 and a 300 dpi image, xorg 100 adds 400, and 2000 pixels
      // make the window 8000 wide.
      const int64_t str = int64_t(sensorDpi) * adj / (int64_t(speed) * unit) +
                          int64_t(img.xorg) * sensorDpi / (int64_t(speed) * xdpi) + dummy;
      const int64_t end = int64_t(img.pixelsPerLine) * sensorDpi / (int64_t(speed) * xdpi) + str;
      const int64_t dpiset = int64_t(xdpi) * AsicDpi() / (sensorDpi / speed);
      // BITSET becomes 0 for 8 and 24 bits, and 1 for 16 and 48.
      ok = _DUMMY(int(dummy), false) && _STRPIXEL(int(str), false) && _ENDPIXEL(int(end), false) &&
           _DPISET(int(dpiset), false) && _BITSET((img.bits / 8 + 1) % 2, false);
    }
  }
  ok = ok && SDRAMPreSetting(m_imgReq, std::max(0, f - 1)) && SetMAXWD(false) && SetBUFSEL(false) && WriteAllReg();

  // Side wiring, whether or not the set-up succeeded.
  const bool twoSided = (source == 4 && (AdfCaps()[4] != 0 || AdfDuplex() != 0)) ||
                        (source == 8 && SheetfedDuplex() != 0);
  const bool newer = Bcd() >= 0x600;
  if (newer) {
    if (twoSided && fastGray) {
      _FILTER(0, true), _STAGGER(0, true), _SW2_EN(0, true), _GPIO23(0, true), _GPIO10(0, true);
      CisLampControl(ColorToDuplexGray()[1], true);
    } else if (twoSided && side != 6) {
      AdfSideSel(side);
      _SW2_EN(0, true);
    } else if (!twoSided && source == 4) {
      _GPIO6(0, true), _GPIO7(0, true), _GPO26(1, true), _SW2_EN(0, true);
      AdfSideSel(side);
    }
  } else if (twoSided && fastGray) {
    _STAGGER(0, true), _NEC8884(0, true), _SEL3INV(0, true);
    CisLampControl(ColorToDuplexGray()[1], true);
  } else if (twoSided && (side == 2 || side == 4)) {
    _NEC8884(0, true), _GPOE15(1, true), _GPIO15(side == 4 ? 1 : 0, true);
  }
  AfeClockSel(true);
  CisPowerSel(true, source, side);
  MotorPowerSel(true, source);
  if (newer && _CISSET(false) == 1 && _FILTER(false) == 0 && !fastGray) _CCDLMT(side == 6 ? 5 : 2, true);

  // A failed set-up leaves here without a buffer, so later reads return false.
  if (!ok) return false;
  if (img.bytesPerLine <= 0) return false;
  m_nStaticBufSize = unsigned(img.bytesPerLine);
  m_pStaticBuf = new unsigned char[m_nStaticBufSize]();
  char text[64];
  int parts[6];
  for (int c = 0; c < 3; ++c) {
    const double g = Gain(c, false);
    parts[2 * c] = int(g);
    parts[2 * c + 1] = int((g - int(g)) * 100);
  }
  std::snprintf(text, sizeof text, "%d.%d, %d.%d, %d.%d", parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
  char name[] = "Output - StaticLineGain";
  WriteAddOn(name, text, 24);
  return true;
}

bool CAddOn::ReadStaticLine(unsigned char* dest, int length, int lines) {
  // A line longer than the buffer, or a read without a start, reads nothing.
  if (!m_pStaticBuf || !dest || length <= 0 || unsigned(length) > m_nStaticBufSize) return false;
  const unsigned bpl = m_nStaticBufSize;
  const bool newer = Bcd() >= 0x600;
  const bool slave = newer && Slave() > 0;
  bool ok = true;
  if (m_nStaticLines == 0) {
    // A positive request is taken as it is, 0 means one line, and a negative one means as many
    // lines as 32 bits of byte count can hold.
    uint64_t count = lines > 0 ? uint64_t(lines) : lines == 0 ? 1 : 0xFFFFFFFFu / bpl;
    count = std::min<uint64_t>(count, uint64_t(MaxLineCount()));
    // Side 4 uses up two counts per call, one for each controller's read.
    if (slave && m_nSide != 2) count *= 2;
    // The read's length must fit its 32 bits.
    count = std::min<uint64_t>(count, 0xFFFFFFFFu / bpl);
    m_nStaticLines = int(count);
    // Colour from a contact or line-rate sensor arrives as three lines per image line, so 10 lines
    // program 30.
    _LINCNT(int((IsCis() || IsLineRate()) && IsColor() ? 3 * count : count), false);
    ok = _CLRLNCNT(1, false) && _CLRMCNT(1, false) && WriteAllReg();
    if (EnablePattern() != 0) {
      _GMMENB(0, true);
      WriteRegBit(0xFE, 0, 4, 8);
      WriteReg(static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0));
      _OPTEST(2, true);
      _DVDSET(0, true);
    }
    _SCAN(1, true);
    platform::SleepMs(20);
    _MOVE(1, true);
    if (ok) {
      // Both waits measure from this one tick, so the second limit is 1000 in total, not 1000
      // more.
      const uint32_t start = TickCount();
      while (ok && _BUFEMPTY(true) == 1) ok = TickCount() - start <= 500 && !DeviceGone();
      while (ok && _VALIDWORD(true) <= 7) ok = TickCount() - start <= 1000 && !DeviceGone();
    }
    if (ok) {
      const uint64_t first = slave ? uint64_t(bpl) * uint64_t(lines > 0 ? lines : 1) : uint64_t(bpl) * count;
      ok = StartReadTransaction(unsigned(std::min<uint64_t>(first, 0xFFFFFFFFu)), 0x10000000);
    }
  }
  if (ok) {
    unsigned n = unsigned(length);
    bool read = false;
    if (slave && m_nSide == 4) {
      read = ReadRawData(m_pStaticBuf, n);
      --m_nStaticLines;
      n = unsigned(length);
      // The second read overwrites the first in the buffer, so the caller gets the line from port
      // 0x30000000.
      read = read && StartReadTransaction(bpl * unsigned(lines > 0 ? lines : 1), 0x30000000) &&
             ReadRawData(m_pStaticBuf, n);
    } else if (!slave || m_nSide == 2) {
      read = ReadRawData(m_pStaticBuf, n);
    }
    // Both sides from two controllers is not a static capture this supports.
    if (read) {
      --m_nStaticLines;
      std::memcpy(dest, m_pStaticBuf, std::min(n, unsigned(length)));
    }
    ok = read;
  }
  // Taking the last line stops the scan but keeps the buffer, so another read starts a new run
  // without a new StartStaticScan.
  if (m_nStaticLines <= 0) {
    m_nStaticLines = 0;
    EndReadTransaction(nullptr);
    _SCAN(0, true);
  }
  return ok;
}

bool CAddOn::StopStaticScan() {
  EndCapture();
  if (m_bFastGray) {
    _CISSET(1, true);
    m_bFastGray = false;
  }
  // A register number of 0 or less means that no stop write is configured.
  if (RegStop()[0] > 0) WriteReg(static_cast<unsigned char>(RegStop()[0]), static_cast<unsigned char>(RegStop()[1]));
  return true;
}
