// Carriage and feeder moves: the fast feed with its borrowed registers, the
// carriage's relative and home moves, and the feeder's load and eject.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "Asic.h"
#include "AsicShared.h"
#include "Clock.h"
#include "ConsoleDebugging.h"

using asic::Byte;
using asic::ClampInt;

namespace {

constexpr int kFeedlMax = 0xFFFFFF;  // FEEDL is three registers
constexpr int kMoveWaitTicks = 10000;

// A distance as FMOVNO groups of pair steps (half up, half down) and FEEDL
// steps between, FEEDL at least least; a distance shorter than one pair is
// one group and one step.
struct Split {
  int fmovno, feedl;
};

Split SplitSteps(long long steps, int pair, int cap, int least, int fmovno = 0, int limit = INT_MAX) {
  if (steps < pair) return {1, 1};
  long long f = steps / pair;
  if (f >= 256) f = cap;
  if (fmovno > 0) f = fmovno;
  f = std::min<long long>(f, limit);
  const long long rest = std::clamp<long long>(steps - pair * f, least, kFeedlMax);
  return {static_cast<int>(f), static_cast<int>(rest)};
}

// Ticks since start, as the unsigned difference of the tick count.
uint32_t Since(uint32_t start) {
  return TickCount() - start;
}

}  // namespace

CAsic::Borrowed CAsic::Borrow(bool steptim) {
  return {_ACDCDIS(false), _FEEDL(false), _LPERIOD(false), _TGTIME(false),
          _EXPR(false),    _EXPG(false),  _EXPB(false),    steptim ? _STEPTIM(false) : -1};
}

void CAsic::GiveBack(const Borrowed& saved) {
  _MTRREV(0, false);
  _ACDCDIS(saved.acdcdis, false);
  _FEEDL(saved.feedl, false);
  _LPERIOD(saved.lperiod, false);
  _TGTIME(saved.tgtime, false);
  _EXPR(saved.expr, false);
  _EXPG(saved.expg, false);
  _EXPB(saved.expb, false);
  if (saved.steptim >= 0) _STEPTIM(saved.steptim, false);
}

void CAsic::FastFeedSetup(bool backward) {
  _ACDCDIS(0, false);
  _NOTHOME(0, false);
  _AGOHOME(0, false);
  _MTRPWR(1, false);
  _FASTFED(1, false);
  _MTRREV(backward ? 1 : 0, false);
}

// STEPTIM for a feeder move: PaperForwardControl's third value less one when
// it is set, else 0.
void CAsic::FeederSteptim(int plusOne) {
  if (plusOne > 0)
    _STEPTIM(plusOne - 1, false);
  else if (_STEPTIM(false) > 0)
    _STEPTIM(0, false);
}

// The groups of 2^STEPTIM steps a run may accelerate through: the fast table
// written holds TableEntries() steps. With STEPTIM 4 to 7 (GL846) that is
// less than FMOVNO holds; the rest of the distance goes at the top speed.
int CAsic::TableGroups(const char* move) {
  const int steptim = _STEPTIM(false);
  const int groups = TableEntries() >> steptim;
  if (steptim > 3)
    LogPrint("%s: STEPTIM %d asks for more motor table than is written; at most %d groups accelerate\n", move,
                steptim, groups);
  return std::max(groups, 1);
}

void CAsic::FeederSplit(long long steps, int cap, int fmovno) {
  const int groups = TableGroups("FeederSplit");
  const Split s = SplitSteps(steps, 2 << _STEPTIM(false), cap, 1, fmovno, groups);
  _FMOVNO(s.fmovno, false);
  _FEEDL(s.feedl, false);
}

// The batch, the fast table and the motor start; chained: each only after
// the one before went through. What building the table queued (a longer
// timer period) is sent before the start as well.
bool CAsic::StartFeed(bool chained) {
  bool ok = WriteAllReg();
  if (ok || !chained) ok = WriteFastTable() && ok;
  if (ok || !chained) ok = WriteAllReg() && ok;
  m_nFeedTgtime = _TGTIME(false);
  if (ok || !chained) ok = _MOVE(1, true) && ok;
  return ok;
}

void CAsic::StopFeed() {
  _MTRPWR(0, true);
  _FEEDL(1, true);
  WaitMotorStop(kMoveWaitTicks);
  _MTRPWR(1, true);
}

int CAsic::CarriageTicks() {
  constexpr long long kMarginTicks = 120;
  constexpr long long kMostTicks = 10000;
  constexpr int kUnknownTicks = 1800;  // a motor whose timing is not known: 30 s
  constexpr long long kBedInches = 14;  // settings that give no bed
  const int unitDpi = UnitDpi();
  // The motor of the most steps an inch: the carriage's, or the feeder's.
  const long long perInch = static_cast<long long>(std::max(MotorDpi()[0], MotorDpi()[1]))
                            << std::max(_FSTPSEL(false), _STEPSEL(false));
  const long long countNs = MotorUnitTime();
  if (unitDpi <= 0 || perInch <= 0 || countNs <= 0) return kUnknownTicks;
  // The bed and the origin before it; a feeder's longest paper with its
  // feed-out, when the model feeds paper.
  const int* area = AreaPage();
  const int* page = PageSize();
  long long units = static_cast<long long>(std::max(area[1], 0)) + std::max({area[3], page[1], page[3], page[5], 0});
  if (units <= 0) units = kBedInches * unitDpi;
  if (MotorDpi()[1] > 0 || AdfMaxPaperLength() > 0)
    units = std::max<long long>(units, std::max<long long>(AdfMaxPaperLength(), kBedInches * unitDpi) +
                                           std::max(EjectPaper(), 0) * static_cast<long long>(unitDpi) / perInch);
  units = std::max<long long>(units, std::llabs(static_cast<long long>(m_nPosition)));
  const long long steps = units * perInch / unitDpi;
  // The fast table as last built (built here when it never was): its
  // acceleration, then its top speed, and as long again to slow down.
  if (m_wFastTable[0] == 0) {
    unsigned short* table = nullptr;
    int count = 0;
    if (!GetFastTable(table, count)) return kUnknownTicks;
  }
  const long long a = std::clamp<long long>(steps / 2, 1, TableEntries());
  long long counts = 0;
  for (long long k = 0; k < a; ++k) counts += m_wFastTable[k] != 0 ? m_wFastTable[k] : 65536;
  const long long cruise = m_wFastTable[a - 1] != 0 ? m_wFastTable[a - 1] : 65536;
  counts = 2 * counts + steps * cruise;
  // The timer base of the last feed, or the shadow's when longer (a scan's).
  const int tgtime = std::clamp(std::max(_TGTIME(false), m_nFeedTgtime), 0, 7);
  const long long micros = (counts * countNs / 1000) << tgtime;
  // The slowest table built for the carriage so far, twice over.
  const long long travel = micros * 60 / 1000000;
  long long slowest = m_nSlowestTravelTicks.load();
  while (travel > slowest && !m_nSlowestTravelTicks.compare_exchange_weak(slowest, travel)) {
  }
  slowest = std::max(slowest, travel);
  return ClampInt(std::min(2 * slowest + kMarginTicks, kMostTicks));
}

// The return runs the fast table from its start, at its last entry past it,
// and ends at the home sensor: no slope down.
uint64_t CAsic::ReturnArrival(long long units, uint64_t since) {
  const long long perInch = StepsPerInch(true);
  const int unitDpi = UnitDpi();
  const int mhz = SysClock();
  const int mcntset = Bcd() > 0x2FF ? _MCNTSET(false) : 0;
  const long long clocks = mcntset != 0 ? mcntset + 1 : PixelClock();
  if (unitDpi <= 0 || perInch <= 0 || mhz <= 0 || clocks <= 0) return 0;
  if (units <= 0) return since;
  if (m_wFastTable[0] == 0) {
    unsigned short* table = nullptr;
    int count = 0;
    if (!GetFastTable(table, count)) return 0;
  }
  const long long steps = (units * perInch + unitDpi - 1) / unitDpi;
  const long long a = std::clamp<long long>(steps, 1, TableEntries());
  long long counts = 0;
  for (long long k = 0; k < a; ++k) counts += m_wFastTable[k] != 0 ? m_wFastTable[k] : 65536;
  counts += (steps - a) * (m_wFastTable[a - 1] != 0 ? m_wFastTable[a - 1] : 65536);
  const int tgtime = std::clamp(_TGTIME(false), 0, 7);
  return since + static_cast<uint64_t>((counts * clocks << tgtime) / mhz);
}

bool CAsic::MoveCarriage(int units, bool clamp) {
  WaitCarriageHome();  // the last scan's carriage return first
  return MoveCarriageNow(units, clamp);
}

bool CAsic::MoveCarriageNow(int units, bool clamp) {
  long long position = static_cast<long long>(m_nPosition) + units;
  if (position < 0) {
    if (clamp) units = ClampInt(units - position);
    position = 0;
  }
  m_nPosition = ClampInt(position);
  const int unitDpi = UnitDpi();
  const long long perInch = static_cast<long long>(MotorDpi()[0]) << _FSTPSEL(false);
  long long steps = unitDpi > 0 ? units * perInch / unitDpi : 0;
  if (steps == 0) return false;

  const Borrowed saved = Borrow(false);
  FastFeedSetup(steps < 0);
  steps = steps < 0 ? -steps : steps;
  Split s;
  if (Bcd() > 0x3FF) {
    s = SplitSteps(steps, 2 << _STEPTIM(false), 255, 1, 0, TableGroups("MoveCarriage"));
  } else if (Bcd() > 0x2FF) {
    s = SplitSteps(steps, 4, MaxStep() / 2 - 1, 0);
  } else {
    _LPERIOD(100, false);
    s = SplitSteps(steps, 2, MaxStep() - 1, 0);
  }
  _FMOVNO(s.fmovno, false);
  _FEEDL(s.feedl, false);
  // The carriage's motor turns only with its supply on.
  bool powered = true;
  Select(MotorPowerFBSel(), true, powered);
  const bool ok = powered && StartFeed(true);
  GiveBack(saved);
  return ok;
}

// True only when the carriage is at home already; otherwise it goes home
// (a forward move first on a model with a feeder motor) and the caller tests
// the home sensor.
bool CAsic::HomeCarriage() {
  WaitCarriageHome();  // the last scan's carriage return first
  const int* step = HomeCarriageStep();
  const int forward = step[0] != 0 ? step[0] : 3;
  const int backward = step[1] != 0 ? step[1] : -13;
  if (IsHome()) return true;
  if (_MOTMFLG(true) == 0 && !IsHome() && _MOTMFLG(true) == 0) {
    if (MotorDpi()[1] > 0 && forward != 0 && MoveCarriage(UnitDpi() * forward, false)) WaitMotorStop(kMoveWaitTicks);
    if (MoveCarriage(UnitDpi() * backward, false)) WaitMotorStop(kMoveWaitTicks);
  }
  return false;
}

// Two relative moves to the lock position (1/100 inch) with the lock curve.
bool CAsic::HomePosition() {
  WaitCarriageHome();  // the last scan's carriage return first
  const int* lock = LockPosition();
  if (lock[0] == 0) return false;
  const int position = lock[1];
  const int extra = lock[2];
  WaitMotorStop(kMoveWaitTicks);
  m_bLock = true;
  platform::SleepMs(200);
  MoveCarriage(ClampInt(static_cast<long long>(position) * UnitDpi() / 100), false);
  WaitMotorStop(kMoveWaitTicks);
  MoveCarriage(ClampInt(static_cast<long long>(position + extra) * UnitDpi() / 100), false);
  WaitMotorStop(kMoveWaitTicks);
  platform::SleepMs(100);
  m_bLock = false;
  return true;
}

bool CAsic::MoveAdf(int steps, bool) {
  WaitCarriageHome();  // the last scan's carriage return first
  const int* control = PaperForwardControl();
  const Borrowed saved = Borrow(true);
  FeederSteptim(control[2]);
  FastFeedSetup(steps < 0);
  if (control[0] != 0) WriteReg(0x80, Byte(control[0]));
  FeederSplit(std::llabs(static_cast<long long>(steps)), 128, control[1]);
  StartFeed(false);
  GiveBack(saved);
  return true;
}

// Feeds until the sheet reaches the feeder's sensor. The result stays true
// when no paper arrives in time: callers read the sensor; the log says so.
bool CAsic::AdfLoadPaper(bool wait) {
  WaitCarriageHome();  // the last scan's carriage return first
  long long d = static_cast<long long>(UnitDpi()) * (AdfStepSel() + 1);
  if (AdfCaps()[10] != 0) d = AdfCaps()[10];
  if (AdfScanFastMove() != 0) d = AdfScanFastMove();
  if (Bcd() >= 0x600) d = Unit2Step(ClampInt(UnitDpi() * d / 100), true);
  if (!wait) d /= 2;

  const Borrowed saved = Borrow(true);
  FeederSteptim(0);
  FastFeedSetup(false);
  FeederSplit(std::max<long long>(d, 0), 128, 0);
  StartFeed(false);
  const uint32_t started = TickCount();
  const uint32_t limit = wait ? 10000 : 1000;
  bool arrived = false;
  while (!(arrived = !AdfSensor()) && Since(started) <= limit && !DeviceGone()) {
  }
  StopFeed();
  GiveBack(saved);
  if (!arrived) LogPrint("AdfLoadPaper: no paper at the feeder sensor after %u ticks\n", limit);
  return true;
}

// True when the feeder sensor is free, at once or before the time limit.
bool CAsic::AdfEjectPaper() {
  WaitCarriageHome();  // the last scan's carriage return first
  const uint32_t began = TickCount();
  if (AdfSensor()) return true;
  const int* control = PaperForwardControl();
  const Borrowed saved = Borrow(true);
  FeederSteptim(control[2]);
  FastFeedSetup(false);
  const unsigned char kept = static_cast<unsigned char>(GetRegs(0x80, 1));
  if (control[0] != 0) WriteReg(0x80, Byte(control[0]));
  FeederSplit(100000, 128, 0);
  StartFeed(false);
  const uint32_t limit = EjectPaperDelayTime() > 0 ? static_cast<uint32_t>(EjectPaperDelayTime()) : 15000;
  bool clear = false;
  while (!(clear = AdfSensor()) && Since(began) <= limit && !DeviceGone()) {
    // Below 0x400 there is no sensor to ask: the clock must go on all the same.
    if (Bcd() < 0x400) platform::usleep(1000);
  }
  StopFeed();
  GiveBack(saved);
  if (control[0] != 0) WriteReg(0x80, kept);
  if (!clear) LogPrint("AdfEjectPaper: paper still at the feeder sensor after %u ticks\n", limit);
  return clear;
}

// Feeds until the document and feeder sensors are both free. The result
// stays true after a time-out; the log says so.
bool CAsic::AdfEjectAllPaper() {
  WaitCarriageHome();  // the last scan's carriage return first
  const Borrowed saved = Borrow(true);
  FeederSteptim(0);
  FastFeedSetup(false);
  FeederSplit(300000, 255, 0);
  StartFeed(false);
  const uint32_t started = TickCount();
  const uint32_t limit = 30000;
  bool clear = false;
  while (!clear && Since(started) <= limit && !DeviceGone()) {
    platform::usleep(1000);
    if (DocSensor()) {
      platform::usleep(1000);
      clear = AdfSensor();
    }
  }
  StopFeed();
  GiveBack(saved);
  if (!clear) LogPrint("AdfEjectAllPaper: paper still in the feeder after %u ticks\n", limit);
  return true;
}
