// A function table of the driver's shape that follows a script, for what the
// driver on the virtual scanner never does (a short read in mid-page, more
// lines than were asked for, a start that runs a given warm-up) and to see
// the records the client hands over. Line k of a page carries the byte
// k + 1 (mod 256) throughout, front and back alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScanApi.h"

namespace fakedriver {

struct Script {
  // Answers.
  int unitReady = SCANAPI_OK;
  int layoutResult = SCANAPI_OK;
  int startResult = SCANAPI_OK;
  bool hasFlatbed = true;
  unsigned gammaBits = 16;
  int extraLines = 0;      // added to the layout's lines
  int extraBytes = 0;      // added to the layout's bytes per line
  std::vector<unsigned long> warmUp;  // values of code 1 the start sends
  // Lines per read, in turn (the last repeats); empty: as many as the buffer holds.
  std::vector<unsigned> linesPerRead;
  unsigned overReport = 0;  // lines reported beyond those written
  int failReadAt = -1;      // 0-based read that answers readFailure
  int readFailure = SCANAPI_ERR_FAILED;
  std::function<void(int read)> onRead;  // run at each read, before it answers
  std::function<void(int step)> onWarmUp;  // run before each warm-up step
  std::function<void()> onStart;  // run as the start is called
  std::function<void()> onStop;   // run as the stop is called

  // What the client did, and on which threads (the stop may come from
  // another thread while a read runs).
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  tagSCANAPI_SCAN_PROPERTY property{};
  tagSCANAPI_STARTSCAN start{};
  std::vector<unsigned short> gamma;  // the first table of the start's map
  std::vector<int> warmUpAnswers;
  std::vector<unsigned> readBytes;
  unsigned delivered = 0;  // lines written so far
  tagSCANAPI_IMAGE_INFO layout{};
};

inline Script& S() {
  static Script s;
  return s;
}

namespace detail {

inline void Call(const char* name) {
  static std::mutex m;
  Script& s = S();
  const std::lock_guard<std::mutex> hold(m);
  s.calls.push_back(name);
  s.threads.push_back(std::this_thread::get_id());
}

inline tagSCANAPI_DEVICE_CAPABILITY& Capability() {
  static tagSCANAPI_DEVICE_CAPABILITY cap{};
  static SourceCapabilityRecord flatbed{};
  flatbed.GammaBits = S().gammaBits;
  cap.pSource[0] = S().hasFlatbed ? &flatbed : nullptr;
  return cap;
}

inline int TestUnitReady() {
  Call("TestUnitReady");
  return S().unitReady;
}
inline int GetDeviceCapability(tagSCANAPI_DEVICE_CAPABILITY** out) {
  Call("GetDeviceCapability");
  *out = &Capability();
  return SCANAPI_OK;
}
inline int GetImageLayout(tagSCANAPI_SCAN_PROPERTY* p, tagSCANAPI_IMAGE_INFO* l) {
  Script& s = S();
  Call("GetImageLayout");
  s.property = *p;
  const unsigned pixels = unsigned(p->Width * p->XResolution / 300 + 0.5);
  l->PixelsPerLine = pixels;
  l->BytesPerLine = unsigned(int(p->PixelType == SCANAPI_MODE_LINEART ? (pixels + 7) / 8
                                 : p->PixelType == SCANAPI_MODE_GRAY   ? pixels
                                                                       : 3 * pixels) +
                             s.extraBytes);
  l->Lines = unsigned(int(p->Height * p->YResolution / 300 + 0.5) + s.extraLines);
  s.layout = *l;
  return s.layoutResult;
}
inline int StartScan(tagSCANAPI_STARTSCAN* start) {
  Script& s = S();
  Call("StartScan");
  if (s.onStart) s.onStart();
  s.start = *start;
  if (start->pGammaMap) {
    const auto* map = static_cast<const unsigned short*>(start->pGammaMap);
    s.gamma.assign(map, map + (size_t(1) << s.gammaBits));
  }
  for (unsigned long v : s.warmUp) {
    if (s.onWarmUp) s.onWarmUp(int(s.warmUpAnswers.size()));
    const int answer = start->pfnCallback(SCANAPI_CALLBACK_WARMUP, v);
    s.warmUpAnswers.push_back(answer);
    if (answer == SCANAPI_CANCELLED) return SCANAPI_CANCELLED;
  }
  s.delivered = 0;
  return s.startResult;
}
// Fills up to the buffer's lines of each side; reports what the script says.
inline int Deliver(unsigned char* front, unsigned char* back, unsigned bytes, unsigned* lines) {
  Script& s = S();
  const int index = int(s.readBytes.size());
  s.readBytes.push_back(bytes);
  if (s.onRead) s.onRead(index);
  *lines = 0;
  if (index == s.failReadAt) return s.readFailure;
  const unsigned bpl = s.layout.BytesPerLine;
  unsigned n = bpl ? bytes / bpl : 0;
  if (!s.linesPerRead.empty()) n = std::min(n, s.linesPerRead[std::min(size_t(index), s.linesPerRead.size() - 1)]);
  for (unsigned k = 0; k < n; ++k) {
    std::memset(front + size_t(k) * bpl, int((s.delivered + k + 1) & 0xFF), bpl);
    if (back) std::memset(back + size_t(k) * bpl, int((s.delivered + k + 1) & 0xFF), bpl);
  }
  s.delivered += n;
  *lines = n + (n ? s.overReport : 0);
  return SCANAPI_OK;
}
inline int Read(unsigned char* buffer, unsigned bytes, unsigned* lines) {
  Call("Read");
  return Deliver(buffer, nullptr, bytes, lines);
}
inline int ReadDuplex(unsigned char* front, unsigned char* back, unsigned bytes, unsigned* lines) {
  Call("ReadDuplex");
  return Deliver(front, back, bytes, lines);
}
inline int StopScan() {
  Call("StopScan");
  if (S().onStop) S().onStop();
  return SCANAPI_OK;
}

}  // namespace detail

// A fresh script and the table that follows it.
inline SCANAPI_ENTRY* Table() {
  S() = Script{};
  static SCANAPI_ENTRY table[kScanApiSlots] = {};
  table[3] = reinterpret_cast<SCANAPI_ENTRY>(&detail::GetDeviceCapability);
  table[5] = reinterpret_cast<SCANAPI_ENTRY>(&detail::GetImageLayout);
  table[6] = reinterpret_cast<SCANAPI_ENTRY>(&detail::StartScan);
  table[7] = reinterpret_cast<SCANAPI_ENTRY>(&detail::Read);
  table[8] = reinterpret_cast<SCANAPI_ENTRY>(&detail::StopScan);
  table[10] = reinterpret_cast<SCANAPI_ENTRY>(&detail::TestUnitReady);
  table[33] = reinterpret_cast<SCANAPI_ENTRY>(&detail::ReadDuplex);
  return table;
}

}  // namespace fakedriver
