// The device lock and the panel outputs of the scan engine, which both driver
// objects inherit: the table entries, the button task and the engine's own
// set-ups share them.
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "DriverShared.h"
#include "Scan.h"

namespace {

// Who holds or waits for the device lock: a thread, or the scan that a start
// began, which its stop ends on whichever thread it runs. The button task's
// thread takes it for one round.
struct LockOwner {
  std::thread::id thread;  // none for the scan
  bool scan = false;
  bool round = false;
  bool operator==(const LockOwner& o) const { return scan == o.scan && thread == o.thread; }
};

// The device lock: held or free, and the takers waiting for it in arrival
// order. A release with waiters hands the lock to the first of them, so a
// holder that takes it again at once queues behind them.
struct DeviceLock {
  struct Waiter {
    bool granted = false;
    LockOwner owner;
  };
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  LockOwner holder;
  std::list<Waiter*> waiting;
};

// Never destroyed, so that a task still running at exit finds it.
DeviceLock& Api_g_lock() {
  static auto* l = new DeviceLock;
  return *l;
}

constexpr uint64_t kTickMicros = 1000000 / 60;

using Setter = bool (CAsic::*)(int, bool);

// A panel line's enable, level and blink fields; no blink field: null.
struct LedLine {
  Setter enable, level, blink;
};

#define DRAVEX_LED(n, level, blink) {&CAsic::_GPOE##n, &CAsic::_##level, blink}
#define DRAVEX_LED_IO(n) DRAVEX_LED(n, GPIO##n, nullptr)
#define DRAVEX_LED_BLINK(n) DRAVEX_LED(n, GPIO##n, &CAsic::_GPOLED##n)
const LedLine kLedLines[28] = {
    {nullptr, nullptr, nullptr},
    DRAVEX_LED_IO(1),
    DRAVEX_LED_IO(2),
    DRAVEX_LED_IO(3),
    DRAVEX_LED_IO(4),
    DRAVEX_LED_IO(5),
    DRAVEX_LED_IO(6),
    DRAVEX_LED_IO(7),
    DRAVEX_LED_BLINK(8),
    DRAVEX_LED_BLINK(9),
    DRAVEX_LED_BLINK(10),
    DRAVEX_LED_IO(11),
    DRAVEX_LED_IO(12),
    DRAVEX_LED_BLINK(13),
    DRAVEX_LED_BLINK(14),
    DRAVEX_LED_BLINK(15),
    DRAVEX_LED_BLINK(16),
    DRAVEX_LED_BLINK(17),
    DRAVEX_LED_BLINK(18),
    DRAVEX_LED_IO(19),
    DRAVEX_LED_IO(20),
    DRAVEX_LED_BLINK(21),
    DRAVEX_LED_BLINK(22),
    DRAVEX_LED_BLINK(23),
    DRAVEX_LED_BLINK(24),
    DRAVEX_LED(25, GPO25, &CAsic::_GPOLED25),
    DRAVEX_LED(26, GPO26, nullptr),
    DRAVEX_LED(27, GPO27, nullptr),
};
#undef DRAVEX_LED_BLINK
#undef DRAVEX_LED_IO
#undef DRAVEX_LED

// Takes or releases the device lock for self.
bool TakeLock(bool take, int ms, const LockOwner& self) {
  DeviceLock& l = Api_g_lock();
  std::unique_lock<std::mutex> lk(l.m);
  if (!take) {
    if (!l.held) return true;
    if (!(l.holder == self)) return false;  // not ours: frees nothing
    if (l.waiting.empty()) {
      l.held = false;
      l.holder = LockOwner{};
    } else {
      l.waiting.front()->granted = true;
      l.holder = l.waiting.front()->owner;
      l.waiting.pop_front();
      l.cv.notify_all();
    }
    return true;
  }
  if (!l.held && l.waiting.empty()) {
    l.held = true;
    l.holder = self;
    return true;
  }
  DeviceLock::Waiter me;
  me.owner = self;
  l.waiting.push_back(&me);
  // The bound runs while a caller or a scan holds the lock. A round of the
  // button task is waited out, unless the take does not wait at all: a call
  // right after a stop must not fail because the task is finishing the
  // carriage's return. The round ends by its own bounded waits; a round that
  // outlasts the longest of them is held by the take's own bound again.
  uint64_t left = uint64_t(ms > 0 ? ms / 100 : 0) * kTickMicros;
  uint64_t roundLeft = left > 0 ? uint64_t(CScan::kRoundWaitTicks) * kTickMicros : 0;
  const auto waitsOutRound = [&] { return l.holder.round && roundLeft > 0; };
  while (!me.granted) {
    const bool round = waitsOutRound();
    uint64_t& budget = round ? roundLeft : left;
    if (budget == 0) break;
    const auto over = [&] { return me.granted || waitsOutRound() != round; };
    const uint64_t began = platform::NowMicros();
    const bool ended =
        round ? platform::WaitForOther(l.cv, lk, budget, over) : platform::WaitFor(l.cv, lk, budget, over);
    const uint64_t spent = platform::NowMicros() - began;
    budget = ended && budget > spent ? budget - spent : 0;
  }
  if (!me.granted) l.waiting.remove(&me);
  return me.granted;
}

constexpr int kSegments = 7;

// A line of the display set on its own: what the display shows is no longer
// known.
void ForgetDisplayOf(CScan& scan, std::atomic<int>& shown, int line) {
  const int* lines = scan.SevenSegmentID();
  if (lines[0] == 0) return;
  for (int i = 0; i < kSegments; ++i)
    if (lines[i] == line) shown = -1;
}

}  // namespace

bool CScan::Lock(bool take, int ms) { return TakeLock(take, ms, LockOwner{std::this_thread::get_id(), false}); }

bool CScan::RoundLock(bool take, int ms) {
  return TakeLock(take, ms, LockOwner{std::this_thread::get_id(), false, true});
}

bool CScan::ScanLock(bool take, int ms) { return TakeLock(take, ms, LockOwner{std::thread::id(), true}); }

bool CScan::HoldsLock() {
  DeviceLock& l = Api_g_lock();
  std::lock_guard<std::mutex> lk(l.m);
  return l.held && (l.holder.scan || l.holder == LockOwner{std::this_thread::get_id(), false});
}

bool CScan::LedOn(int line, bool on, bool now) {
  if (line < 1 || line > 27) return true;
  ForgetDisplayOf(*this, m_nShownGlyph, line);
  if (!on) LedFlash(line, false);
  const LedLine& l = kLedLines[line];
  if (!(this->*l.enable)(1, true)) return false;
  return (this->*l.level)(on ? 1 : 0, now);
}

bool CScan::LedFlash(int line, bool on) {
  if (on) _LEDCNT(Bcd() >= 0x400 ? 5 : 0, true);
  if (line < 1 || line > 27 || !kLedLines[line].blink) return true;
  ForgetDisplayOf(*this, m_nShownGlyph, line);
  const LedLine& l = kLedLines[line];
  if (!(this->*l.enable)(1, true)) return false;
  return (this->*l.blink)(on ? 1 : 0, true);
}

bool CScan::SetSevenSegment(int glyph) {
  const int* lines = SevenSegmentID();
  if (lines[0] == 0 || glyph == 0) return false;
  if (glyph < 0 || glyph >= kSevenSegmentGlyphs) return false;
  bool ok = false, all = true;
  for (int i = 0; i < kSegments; ++i) {
    ok = LedOn(lines[i], SevenSegmentMap[glyph * kSegments + i] != 0, false);
    all = all && ok;
  }
  all = WriteAllReg() && all;
  m_nShownGlyph = all ? glyph : -1;
  return ok;
}

bool CScan::ShowSevenSegment(int glyph) {
  if (glyph != 0 && glyph == m_nShownGlyph.load()) return true;
  return SetSevenSegment(glyph);
}
