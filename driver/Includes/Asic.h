// The controller object: all five controller chips at once over the one shared
// shadow. Every field dispatcher (the field's name with a leading underscore)
// asks the release number at each call and forwards to the chip it selects;
// the derived queries read the shadow through the dispatchers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "GL646.h"
#include "GL841.h"
#include "GL843.h"
#include "GL843Ex.h"
#include "GL846.h"

namespace asic {

// The column of the dispatch patterns that holds a release number, found from
// the top down: 5 from 0x600, 4 0x500-0x5FF, 3 0x400-0x4FF, 2 0x300-0x3FF,
// 1 0x200-0x2FF, 0 below 0x200.
constexpr int Column(unsigned short bcd) {
  return bcd > 0x5FF ? 5 : bcd > 0x4FF ? 4 : bcd > 0x3FF ? 3 : bcd > 0x2FF ? 2 : bcd > 0x1FF ? 1 : 0;
}

}  // namespace asic

// The lamp state of the driver, kept across driver objects: TickCount() when
// the lamp was switched on (0 while it is off), and whether the
// transparency-adapter lamp is the selected lamp.
extern std::atomic<int> g_iLampStartTicks;
extern std::atomic<bool> g_fTALampEnable;

// Dispatch patterns: the chip that serves a field in each column. "none": the
// chip in use lacks the field (a setter returns true, a getter 0, nothing is
// stored, queued or sent); "off": the setter returns false, nothing happens.
// clang-format off
//                         <0x200  0x2xx  0x3xx  0x4xx  0x5xx    >=0x600
#define DRAVEX_PATTERN_S   GL646,  GL646, GL841, GL843, GL843Ex, GL846
#define DRAVEX_PATTERN_F2  none,   GL841, GL841, GL843, GL843Ex, GL846
#define DRAVEX_PATTERN_F4  none,   none,  none,  GL843, GL843Ex, GL846
#define DRAVEX_PATTERN_F5  none,   none,  none,  none,  GL843Ex, GL846
#define DRAVEX_PATTERN_X5  none,   none,  none,  none,  GL843Ex, none
#define DRAVEX_PATTERN_F6  none,   none,  none,  none,  none,    GL846
#define DRAVEX_PATTERN_G6  GL646,  GL646, none,  none,  none,    none
#define DRAVEX_PATTERN_L1  none,   none,  GL841, GL841, GL841,   GL841
#define DRAVEX_PATTERN_L3  none,   GL841, GL841, GL843, GL843,   GL843
#define DRAVEX_PATTERN_M2  none,   GL841, GL841, GL843, GL843Ex, GL843
#define DRAVEX_PATTERN_C   GL646,  none,  none,  GL843, GL843Ex, GL846
#define DRAVEX_PATTERN_P   GL646,  GL646, GL841, none,  none,    none
#define DRAVEX_PATTERN_T   none,   none,  none,  GL843, GL843Ex, off
// clang-format on

#define DRAVEX_VIA_GL646(call, missing, off) CGL646::call
#define DRAVEX_VIA_GL841(call, missing, off) CGL841::call
#define DRAVEX_VIA_GL843(call, missing, off) CGL843::call
#define DRAVEX_VIA_GL843Ex(call, missing, off) CGL843Ex::call
#define DRAVEX_VIA_GL846(call, missing, off) CGL846::call
#define DRAVEX_VIA_none(call, missing, off) missing
#define DRAVEX_VIA_off(call, missing, off) off

#define DRAVEX_ROUTE_COLUMNS(c0, c1, c2, c3, c4, c5, call, missing, off) \
  switch (asic::Column(Bcd())) {                                         \
    case 5:                                                              \
      return DRAVEX_VIA_##c5(call, missing, off);                        \
    case 4:                                                              \
      return DRAVEX_VIA_##c4(call, missing, off);                        \
    case 3:                                                              \
      return DRAVEX_VIA_##c3(call, missing, off);                        \
    case 2:                                                              \
      return DRAVEX_VIA_##c2(call, missing, off);                        \
    case 1:                                                              \
      return DRAVEX_VIA_##c1(call, missing, off);                        \
    default:                                                             \
      return DRAVEX_VIA_##c0(call, missing, off);                        \
  }
#define DRAVEX_ROUTE_EXPAND(...) DRAVEX_ROUTE_COLUMNS(__VA_ARGS__)
// The body of a dispatcher: call, qualified by the chip that the pattern
// names for the current release number.
#define DRAVEX_ROUTE(pattern, call, missing, off) DRAVEX_ROUTE_EXPAND(DRAVEX_PATTERN_##pattern, call, missing, off)

#define DRAVEX_ASIC_SETTER(name, pattern)                \
  bool _##name(int value, bool now) {                    \
    DRAVEX_ROUTE(pattern, name(value, now), true, false) \
  }
#define DRAVEX_ASIC_GETTER(name, pattern)     \
  int _##name(bool reread) {                  \
    DRAVEX_ROUTE(pattern, name(reread), 0, 0) \
  }

class CAsic : public virtual CGL846,
              public virtual CGL843Ex,
              public virtual CGL843,
              public virtual CGL841,
              public virtual CGL646 {
 public:
  CAsic();
  virtual ~CAsic();

  // ---- field dispatchers ----
#define DRAVEX_ASIC_FIELD(name, access, pattern) \
  DRAVEX_ACCESS_##access(DRAVEX_ASIC_SETTER, DRAVEX_ASIC_GETTER, name, pattern)
#include "AsicDispatch.def"
#undef DRAVEX_ASIC_FIELD

  // ---- controller-memory addresses of the chip in use ----
  // Zero-extended where the chip answers 16 bits.
  unsigned int _UserAddr(int n) {
    DRAVEX_ROUTE(S, UserAddr(n), 0u, 0u)
  }
  unsigned int _MotorAddr(int n) {
    DRAVEX_ROUTE(S, MotorAddr(n), 0u, 0u)
  }
  unsigned int _ImageAddr() {
    DRAVEX_ROUTE(S, ImageAddr(), 0u, 0u)
  }
  unsigned int _GammaAddr(int n) {
    DRAVEX_ROUTE(S, GammaAddr(n), 0u, 0u)
  }
  unsigned int _ShadingAddr(int n) {
    DRAVEX_ROUTE(S, ShadingAddr(n), 0u, 0u)
  }

  // ---- small members ----
  void Position(int units) {
    m_nPosition = units;
  }
  int Position() const {
    return m_nPosition;
  }
  // Entries of a motor table on the GL646 and the GL841.
  int MaxStep() const {
    return Bcd() > 0x2FF ? 512 : 256;
  }
  int MinTG();

  // ---- what the registers describe (shadow only, no device read) ----
  bool IsBW() {
    return _LINEART(false) == 1;
  }
  bool Is16Bits() {
    return _BITSET(false) == 1;
  }
  bool IsCis() {
    return _CISSET(false) == 1;
  }
  bool IsColor() {
    return _FILTER(false) == 0;
  }
  bool IsGray() {
    return !IsColor() && !IsBW();
  }
  int PixelBits();
  int LinePixels();
  int LineBytes();
  int AsicDpi() {
    return 600 << _DPIHW(false);
  }
  int SensorDpi();
  int MaxLineCount() const {
    return Bcd() > 0x2FF ? 0xFFFFF : 0x3FFFF;
  }
  bool IsLineRate();
  bool IsPixelRate() {
    return !IsLineRate();
  }

  // ---- board switches, power selects and clocks ----
  // Each switch is read from the scanner, changed and written back at once;
  // a board without the switch (register 0) is left alone and the operation
  // succeeds. A register that cannot be read is not written.
  bool CheckSystemLowPower();
  bool MotorBusPowerControl();
  bool AfeClockSel(bool on);
  bool CisPowerSel(bool on, int source, int side);
  bool MotorPowerSel(bool on, int source);
  bool AdfSideSel(int side);
  bool HomeSel(int source);
  bool SwitchHomeSensor(bool flatbed);
  bool LampLowPowerSel(bool on);
  bool MotorSel(int source);
  bool SetSystemClock();
  bool SetAHBClock();
  bool Slave_SetAHBClock();
  bool Slave_SetSystemClock();
  bool Slave_SPIinit() {
    return false;
  }
  int UsbRate();
  bool CheckBusy();

  // ---- lamp, sensors and waits ----
  bool LampOn(bool on, int lamp);
  bool IsLampOn();
  int LampTick();
  bool Lamp(bool on) {
    return _LAMPPWR(on ? 1 : 0, true);
  }
  bool Lamp();
  bool DocumentJam() {
    return _DOCJAM(true) != 0;
  }
  bool CoverSensor() {
    return _GPIO16(true) != 0;
  }
  // True when the feeder's sensor sees no paper.
  bool AdfSensor() {
    return _ADFSNR(true) != 0;
  }
  // True while no paper lies at the document sensor (the one sense every
  // caller uses).
  bool DocSensor();
  bool IsHome();
  // Waits bounded by a number of ticks (1/60 s). A wait for the motor (or
  // for home) never outlasts the carriage's cap (CarriageTicks), whatever
  // the ticks asked; one that reaches it ends quietly, logged.
  void WaitMotorStop(int ticks);
  void WaitScanStop(int ticks);
  void WaitHomeStop(int ticks);

  // ---- the bound of the waits for the carriage ----
  // Twice the carriage's whole travel (the bed, or farther when it stands
  // farther) at the slowest fast table built for it yet, and two seconds;
  // at most 10000 ticks.
  int CarriageTicks();
  void RecoverCarriage();
  // The scan call's stop check, looked at on the thread that set it: every
  // tick of a wait for the carriage and before each calibration pass. True
  // ends what looked (a stop was asked). Null: none.
  using StopCheck = bool (*)(void* context);
  void SetStopCheck(StopCheck check, void* context);
  bool StopAsked() const;

  // ---- the carriage's return after a scan ----
  // A scan's stop leaves the carriage's return under way; whatever next moves
  // the motor, scans or calibrates waits for home first, within the
  // carriage's cap. WaitCarriageHome is false when a stop ended the wait
  // (the return stays under way); a device gone or opened anew since has
  // no return to wait for.
  // homeAt: when the carriage will be home on the shared clock, 0 when not
  // known; the wait sleeps until then and confirms with the motor.
  void ReturnUnderWay(uint64_t homeAt = 0);
  // When a carriage `units` from home, its return begun at `since`, is home
  // at the fast table as last built and the timer base as it stands; 0 when
  // the motor's timing is not known.
  uint64_t ReturnArrival(long long units, uint64_t since);
  // Ends a wait for home so that it looks at the stop check again.
  void WakeCarriageWait();
  // The motor runs, read from the device.
  bool MotorRunning() {
    return (Bcd() < 0x200 ? _MOTMFLG(true) : _MOTORENB(true)) == 1;
  }
  bool ReturnPending() const {
    return m_bReturning.load();
  }
  bool WaitCarriageHome();
  // The close's end of a return under way: 3 s for home, then the motor's
  // supplies off wherever the carriage is.
  void EndReturnAtClose();
  // The carriage sent home without a wait (a run under way stops where it
  // is first): its return is left under way, as a scan's stop leaves it.
  // False when the device is gone.
  bool SendCarriageHome();
  // The move home SendCarriageHome sent, started when it has not been yet
  // (the next wait for the return starts it otherwise); true when one was
  // sent.
  bool StartSentHome();

  // ---- line timing and image-buffer sizing ----
  int Unit2Step(int units, bool fast);
  int Step2Unit(int steps, bool fast);
  int PixelClock();
  int MotorUnitTime();
  int PixelTime();
  int GetVref(bool fast);
  int GetSTEPNO(bool reread);
  int StepTime(int index, bool fast);
  int ImageDramSize();
  int GetMaxImageSize();
  bool SetMAXWD(bool now);
  bool SetBUFSEL(bool now);
  bool AdjustTG(int* percent, bool now);

  // ---- the device's user-data records ----
  // Record 1 holds the scan-area origins, record 0 the lamp's start tick and
  // selection; each ends in a marker. Record 1 travels through the host copy
  // m_UserData; record 0 is written from the lamp record below.
  bool ReadUserData(int n);
  bool WriteUserData(int n);
  bool CleanUserData(int n);
  bool ReadFromNVRAM(unsigned char* data, unsigned short address, unsigned short count);

  // ---- motor tables ----
  // A table holds step times in motor-timer periods; while it is built its
  // entries are speeds in motor steps per second. The chip's table (256 or 512
  // entries, from the GL843 on 256 << STEPTIM) is always filled whole: a slope
  // shorter than it goes on at its last speed, a longer one is cut to it.
  bool GetScanTable(unsigned short*& table, int& count) {
    return GetMotorTable(table, count, false);
  }
  bool GetFastTable(unsigned short*& table, int& count) {
    return GetMotorTable(table, count, true);
  }
  bool GetMotorTable(unsigned short*& table, int& count, bool fast);
  void GammaCurve(int start, int top, int shape, unsigned short* table, int count);
  void ConvertPPS(unsigned short* speeds, unsigned short* times, int count);
  bool SetSTEPNO(int ydpi, bool now);
  bool WriteMotorTable(int count, int slot, unsigned short* table);
  bool WriteScanTable();
  bool WriteFastTable();
  bool WriteStaticScanTable(int count, unsigned short value);
  bool WriteMotorPhaseTable(int kind);

  // ---- carriage and feeder moves ----
  // Each move borrows the timing fields, programs one fast feed, starts the
  // motor and puts the borrowed fields back into the shadow (queued).
  bool MoveCarriage(int units, bool clamp);
  // The same move without the wait for the last return first.
  bool MoveCarriageNow(int units, bool clamp);
  bool HomeCarriage();
  bool HomePosition();
  bool MoveAdf(int steps, bool);
  bool AdfLoadPaper(bool wait);
  bool AdfEjectPaper();
  bool AdfEjectAllPaper();

 protected:
  int m_nPosition;                    // carriage position, 1/UnitDpi inch from home
  unsigned short m_wScanTable[2048];  // host copy of the scanning-speed step times
  unsigned short m_wFastTable[2048];  // host copy of the fast-feed step times
  unsigned short m_wBufferBlocks;     // one image-buffer segment, 8 KiB blocks (GL846)
  int m_nShadingAddr[10];             // shading areas: 0-2 first side, 3-5 second side; 0 unset
  unsigned char m_UserData[34];       // host copy of the device's user-data records
  // The lamp record: the start tick (1/60 s, 0 while off) and the lamp selected
  // last (0 reflective, 1 transparency). The lamp control's own store, apart
  // from the origin record, so that neither disturbs the other; WriteUserData(0)
  // sends it as record 0: a caller that stamps the lamp's start writes
  // m_nLampStartTick before it.
  int m_nLampStartTick;
  int m_nLampSelect;
  // The carriage's return a scan's stop left under way, and the device's
  // opening it runs on.
  std::atomic<bool> m_bReturning{false};
  unsigned m_nReturnOpens = 0;
  bool m_bPowerDownAfterReturn = false;  // the motor supplies go off once it is home
  bool m_bParkAfterReturn = false;       // and the carriage goes to its lock position
  int m_nFeedTgtime = 0;  // the timer base TGTIME of the last feed
  std::atomic<long long> m_nSlowestTravelTicks{0};  // the carriage's whole travel at its slowest table yet
  std::atomic<bool> m_bHomeSent{false};  // a move home waits to be started
  std::atomic<uint64_t> m_nHomeAtMicros{0};  // the return's arrival (0: not known)
  // The wait for home's wake, counted under its lock.
  std::mutex m_homeWaitLock;
  std::condition_variable m_homeWake;
  unsigned m_nHomeWakes = 0;
  // The scan call's stop check and the thread it serves, under their lock.
  mutable std::mutex m_stopCheckLock;
  StopCheck m_pStopCheck = nullptr;
  void* m_pStopContext = nullptr;
  std::thread::id m_StopCheckThread;

 private:
  void WaitMotorStopFrom(uint32_t start, int ticks);
  // False when a stop ended the sleep.
  bool SleepUntilHome(uint64_t at);
  bool UpdateReg(int reg, unsigned clear, unsigned set);
  void Select(const int* selector, bool set, bool& ok);
  bool SetSwitch(const int* sw, bool on);
  int TgtimeLimit() const;
  long long StepsPerInch(bool fast);

  int TableEntries();
  int SlotEntries(int slot) const;
  int TgtimeMax() const;
  // The fields a move borrows; steptim -1 when it is not borrowed.
  struct Borrowed {
    int acdcdis, feedl, lperiod, tgtime, expr, expg, expb, steptim;
  };
  Borrowed Borrow(bool steptim);
  void GiveBack(const Borrowed& saved);
  void FastFeedSetup(bool backward);
  void FeederSteptim(int plusOne);
  void FeederSplit(long long steps, int cap, int fmovno);
  int TableGroups(const char* move);
  bool StartFeed(bool chained);
  void StopFeed();
};

// The GL846's motor phase tables: the first half for kind 1, the second for
// kind 2, 64 words each.
extern const unsigned short g_wMotorPhaseTable[128];

#undef DRAVEX_ASIC_GETTER
#undef DRAVEX_ASIC_SETTER
