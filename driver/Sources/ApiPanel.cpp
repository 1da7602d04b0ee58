// The front panel and the lamp: LEDs by index, the lamp switch, the lamp-off
// timer, warm-up times and the latched button; the Add-On values the driver
// was given.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Api.h"
#include "Clock.h"

namespace {

constexpr int kLockMs = 1000;
constexpr int kLedCount = 8;
constexpr int kMaxButtons = 8;
constexpr int kDefaultWarmUpS = 30;
constexpr int kDefaultLampOffReported = 15;
// With no stored value the two defaults part: LampOffTime reports 15 while SetLampOffTime programs
// 5.
constexpr int kDefaultLampOffProgrammed = 5;
constexpr int kMaxLampOffStored = 15;
constexpr int kTicksPerSecond = 60;
// Seconds whose milliseconds and ticks still fit an int.
constexpr unsigned int kMaxWarmUpS = INT_MAX / 1000;
// The longest warm-up a caller may set: every later start waits it out.
constexpr unsigned int kMaxSetWarmUpS = 300;

// Values handed to the driver since it was loaded, by upper-case name.
struct AddOnOverlay {
  // Held for every access to values; the accessors below take it themselves, so a caller must not
  // hold it already.
  std::mutex m;
  std::map<std::string, std::vector<int>> values;
};
AddOnOverlay& Overlay() {
  // Allocated once and not deleted, so the overlay stays usable while other static objects are
  // being destroyed at exit.
  static auto* o = new AddOnOverlay;
  return *o;
}
std::string Upper(const char* name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return key;
}

// Remaining warm-up from a start tick, in the start tick's units; w when the
// lamp has no start tick or the counter wrapped.
int64_t Remaining(uint32_t start, int64_t w, int64_t elapsed) {
  // With w = 30000, an elapsed time of 10000 leaves 20000, and 40000 leaves 0 rather than a
  // negative rest.
  if (start == 0 || elapsed < 0) return w;
  return elapsed < w ? w - elapsed : 0;
}

}  // namespace

// A value written since loading wins over the one from ReadAddOn. If the stored list is shorter
// than count, the entries past its end are left untouched and the answer is still true, so callers
// fill values with defaults first.
bool CScanApi::ReadAddOnValue(const char* name, int* values, int count) {
  {
    AddOnOverlay& o = Overlay();
    std::lock_guard<std::mutex> g(o.m);
    auto it = o.values.find(Upper(name));
    if (it != o.values.end()) {
      for (int i = 0; i < count && i < int(it->second.size()); ++i) values[i] = it->second[size_t(i)];
      return true;
    }
  }
  return ReadAddOn(const_cast<char*>(name), values, count);
}

void CScanApi::WriteAddOnValue(const char* name, int value) { WriteAddOnValues(name, &value, 1); }

// Replaces the whole list under the name, whatever its case. A count of zero or less stores an
// empty list, which ReadAddOnValue still reports as found.
void CScanApi::WriteAddOnValues(const char* name, const int* values, int count) {
  AddOnOverlay& o = Overlay();
  std::lock_guard<std::mutex> g(o.m);
  o.values[Upper(name)] = std::vector<int>(values, values + (count > 0 ? count : 0));
}

void CScanApi::ForgetAddOnValues() {
  AddOnOverlay& o = Overlay();
  std::lock_guard<std::mutex> g(o.m);
  o.values.clear();
}

int CScanApi::LedControl(unsigned char index, tagSCANAPI_LED_STATUS status) {
  if (!Lock(true, kLockMs)) return SCANAPI_ERR_LOCK;
  auto apply = [&](int line) {
    switch (status) {
      case SCANAPI_LED_FLASH: LedFlash(line, true); break;
      case SCANAPI_LED_ON: LedOn(line, true, true); break;
      case SCANAPI_LED_OFF: LedOn(line, false, true); break;
      default: break;
    }
  };
  const int* lines = LedID();
  // Index 1 to 8 addresses one LED and 255 all eight; another index changes nothing and still
  // answers SCANAPI_OK.
  if (index >= 1 && index <= kLedCount)
    apply(lines[index - 1]);
  else if (index == 255)
    for (int i = 0; i < kLedCount; ++i) apply(lines[i]);
  Lock(false, kLockMs);
  return SCANAPI_OK;
}

int CScanApi::LampControl(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_LAMP_STATUS status) {
  if (_CISSET(false) != 0) return SCANAPI_ERR_NOT_SUPPORTED;
  if (!Lock(true, kLockMs)) return SCANAPI_ERR_LOCK;
  const bool film = source.Source == SCANAPI_SOURCE_POSITIVE || source.Source == SCANAPI_SOURCE_NEGATIVE;
  const int lamp = film && FilmOnly() != 1 ? 1 : 0;
  // True only when the wanted lamp is both selected and burning. Switching off a lamp that is not
  // the selected one therefore leaves the other alone, while switching it on goes through LampOn.
  const bool lit = _XPASEL(true) == lamp && IsLampOn();
  if (status == SCANAPI_LAMP_ON) {
    if (!lit) LampOn(true, lamp);
  } else if (lit) {
    LampOn(false, lamp);
  }
  Lock(false, kLockMs);
  return SCANAPI_OK;
}

int CScanApi::LampOffTime(unsigned int* minutes, bool set) {
  if (set) {
    // Checked before the cast, which could otherwise turn a huge value into a negative one.
    if (*minutes > unsigned(INT_MAX)) return SCANAPI_ERR_BAD_ARGUMENT;
    int m = static_cast<int>(*minutes);
    if (m > kMaxLampOffStored) m = kMaxLampOffStored;
    WriteAddOnValue("LampOffTime", m);
    return SetLampOffTime() ? SCANAPI_OK : SCANAPI_ERR_FAILED;
  }
  int v[1] = {kDefaultLampOffReported};
  if (!ReadAddOnValue("LampOffTime", v, 1)) v[0] = kDefaultLampOffReported;
  *minutes = static_cast<unsigned int>(v[0]);
  return SCANAPI_OK;
}

bool CScanApi::SetLampOffTime() {
  int v[1] = {kDefaultLampOffProgrammed};
  if (!ReadAddOnValue("LampOffTime", v, 1)) v[0] = kDefaultLampOffProgrammed;
  int minutes = v[0];
  // The timer is cleared and disabled before its new values go in, and enabled only as the last
  // step. Zero or negative minutes end here with the timer left off, which counts as success.
  _LAMPTIM(0, false);
  _LAMPDOG(0, true);
  if (minutes <= 0) return true;
  // The count stays within 15 by coarser steps: 15 minutes gives multiplier 0 and count 15, 20
  // gives 1 and 10, 45 gives 2 and 11, and anything above 60 is treated as 60, giving 2 and 15.
  int multiplier = 0, count = minutes;
  if (minutes > 30) {
    if (minutes > 60) minutes = 60;
    multiplier = 2;
    count = (minutes + 2) / 4;
  } else if (minutes > 15) {
    multiplier = 1;
    count = (minutes + 1) / 2;
  }
  _MTLLAMP(multiplier, true);
  _LAMPTIM(count, false);
  return _LAMPDOG(1, true);
}

bool CScanApi::CloseLampOffTime() { return _LAMPDOG(0, true); }

// Setting takes seconds, but reading returns the remaining time in milliseconds.
int CScanApi::WarmUpTime(_SCANAPI_INPUT_SOURCE source, unsigned int* value, bool set) {
  if (set) {
    if (*value > kMaxSetWarmUpS) return SCANAPI_ERR_BAD_ARGUMENT;
    WriteAddOnValue("WarmUpTime", static_cast<int>(*value));
    return SCANAPI_OK;
  }
  const bool film = source.Source == SCANAPI_SOURCE_POSITIVE || source.Source == SCANAPI_SOURCE_NEGATIVE;
  const int selected = _XPASEL(false);
  uint32_t start = static_cast<uint32_t>(LampTick());
  // When the selected lamp does not serve this source, its start tick says nothing about the
  // wanted lamp; zero makes Remaining answer the full warm-up.
  if (film ? !(selected != 0 || FilmOnly() != 0) : selected != 0) start = 0;
  int w[1] = {kDefaultWarmUpS};
  if (!ReadAddOnValue("WarmUpTime", w, 1) || w[0] < 0 || unsigned(w[0]) > kMaxWarmUpS) w[0] = kDefaultWarmUpS;
  const int64_t total = int64_t(w[0]) * 1000;
  // The unsigned difference read as signed survives a counter wrap and turns negative for a start
  // tick in the future. 600 ticks are 10000 ms, so a 30 s warm-up has 20000 ms left.
  const int64_t elapsed = int64_t(static_cast<int32_t>(TickCount() - start)) * 1000 / kTicksPerSecond;
  *value = static_cast<unsigned int>(Remaining(start, total, elapsed));
  return SCANAPI_OK;
}

// Answers in ticks, not milliseconds: 30 s is 1800. It also copies the lamp's start tick into
// m_nLampTick.
unsigned int CScanApi::GetWarmupTick() {
  const uint32_t start = static_cast<uint32_t>(LampTick());
  m_nLampTick = static_cast<int>(start);
  int w[1] = {kDefaultWarmUpS};
  if (!ReadAddOnValue("WarmUpTime", w, 1) || w[0] < 0 || unsigned(w[0]) > kMaxWarmUpS) w[0] = kDefaultWarmUpS;
  int fast[1] = {0};
  // The fast time replaces the normal one only during pre-warm-up and only when it is in range;
  // otherwise the normal time stands.
  if (g_PreWarmUp.load() && ReadAddOnValue("FastWarmUpTime", fast, 1) && fast[0] >= 0 &&
      unsigned(fast[0]) <= kMaxWarmUpS)
    w[0] = fast[0];
  const int64_t total = int64_t(w[0]) * kTicksPerSecond;
  const int64_t elapsed = static_cast<int32_t>(TickCount() - start);
  return static_cast<unsigned int>(Remaining(start, total, elapsed));
}

// The answer is true in every case, so it does not tell whether a button was found. The outputs
// are written only for a latched button, and the caller must preset them. During a scan or without
// the lock the latch is kept for a later call.
bool CScanApi::GetButtonStatus(unsigned char* button, unsigned char* count) {
  if (Scanning()) return true;
  if (!Lock(true, kLockMs)) return true;
  const int pending = g_ButtonID.load();
  if (pending != 0) {
    const int* buttons = Buttons();
    if (buttons[1] != 0) {
      // The mask picks the button bits: a mask of 0x0F and a latch of 0x12 give 2, and if the
      // third ID is 2 the button is 3. The latch is cleared even when no ID matches, and count is
      // not written on this path.
      const int m = (buttons[1] & pending) & 0xFF;
      g_ButtonID = 0;
      const int n = buttons[0] < 0 ? 0 : (buttons[0] > kMaxButtons ? kMaxButtons : buttons[0]);
      const int* ids = ButtonID();
      for (int i = 0; i < n; ++i)
        if (ids[i] == m) *button = static_cast<unsigned char>(i + 1);
    } else {
      // Without a mask the low byte of the latch is itself the answer, and the up/down count goes
      // with it.
      g_pbButtonID = static_cast<unsigned char>(pending & 0xFF);
      *button = static_cast<unsigned char>(pending & 0xFF);
      *count = g_Button_UpDown_Count.load();
      g_ButtonID = 0;
    }
  }
  Lock(false, kLockMs);
  return true;
}

// Takes one pending interrupt report from the device and drops it. True is also returned when a
// scan or a busy lock kept it from doing so.
bool CScanApi::CleanButtonStatus() {
  if (Scanning()) return true;
  if (!Lock(true, kLockMs)) return true;
  if (Buttons()[0] > 0) {
    unsigned char discard = 0;
    Interrupt(discard, 10);
  }
  Lock(false, kLockMs);
  return true;
}
