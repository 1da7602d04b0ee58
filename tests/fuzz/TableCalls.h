// The records a client hands the driver's two entries, drawn from a stream of
// bytes: the function table's scan requests, start records, reads of both
// kinds, status, panel, lamp, origin, carriage and feeder services and the
// one-line capture; the command block's commands with their data blocks, and
// its scan: parameters from an image definition, prepare, read lines, end.
// Numbers come as the bytes give them or as the extremes a record can hold.
// The fuzzer of both entries and the storm of seeded sequences draw from it.
// Runs on the step clock; the button task is kept off.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Api.h"
#include "Clock.h"
#include "ScanApi.h"
#include "ScanDrv.h"
#include "Veltran.h"
#include "VirtualScanner.h"

namespace tablecalls {

// The bytes read from the front; 0 once they are used up.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Empty() const { return p_ >= end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  // A count: small, typical, raw, or an extreme of 32 bits.
  uint32_t Count() {
    switch (Byte() % 8) {
      case 0: return 0;
      case 1: return Byte();
      case 2: return U16();
      case 3: return U32();
      case 4: return 0xFFFFFFFFu;
      case 5: return 0x80000000u;
      case 6: return 0x7FFFFFFFu;
      default: return 1;
    }
  }
  int Int() { return int(Count()); }
  // A resolution: one a model offers, or any count.
  uint32_t Dpi() {
    static const uint32_t kDpi[] = {50, 75, 100, 150, 200, 300, 400, 600, 1200, 2400, 4800, 9600};
    const uint8_t s = Byte();
    return s < 200 ? kDpi[s % 12] : Count();
  }
  // A length: small, raw, or one no length should be.
  double Real() {
    switch (Byte() % 10) {
      case 0: return 0;
      case 1: return Byte();
      case 2: return U16() / 16.0;
      case 3: {
        uint64_t bits = uint64_t(U32()) | uint64_t(U32()) << 32;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 4: return std::numeric_limits<double>::quiet_NaN();
      case 5: return std::numeric_limits<double>::infinity();
      case 6: return -double(Byte());
      case 7: return 1e300;
      default: return Byte() % 32;
    }
  }
  // A byte count for a buffer the fuzzer owns: bounded, so that an input stays cheap.
  size_t Size(size_t line) {
    switch (Byte() % 6) {
      case 0: return 0;
      case 1: return line > 0 ? line - 1 : 1;
      case 2: return line;
      case 3: return line * (1 + Byte() % 16);
      case 4: return Byte();
      default: return U16();
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

constexpr size_t kMaxBuffer = size_t(1) << 20;
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 20;  // a started image the fuzzer reads at most
// The scanner's image buffer: it makes lines ahead of the reads only this far.
constexpr uint64_t kDeviceBufferBytes = 512 * 1024;

inline SCANAPI_ENTRY* Table() { return SCANAPI_GetFunctionTable(); }
// The calls made through either entry, the generator's own look-ups included.
inline uint64_t g_calls = 0;

template <typename F>
F At(int slot) {
  ++g_calls;
  return reinterpret_cast<F>(Table()[slot]);
}

inline int Register() {
  tagSCANAPI_VERSION_INFO v = {{1, 0, 0, 3}};
  return At<SCANAPI_Register>(0)(&v);
}

inline std::shared_ptr<vscan::VirtualScanner> g_device;

// Lets the scan task run. The step clock gives it no time while the reader
// waits (a wait that would block runs out at once), so before a read of a
// running scan the input waits, in real time, until the lines the scanner
// has handed over have stopped growing for a while: a full ring, a paused
// scanner or the page's end; at most a bounded time, on a loaded machine too.
inline void Settle(std::chrono::microseconds stable = std::chrono::microseconds(300)) {
  using Clock = std::chrono::steady_clock;
  const bool scanning = (api && api->Scanning()) || (scanner && scanner->Scanning());
  if (!g_device || !scanning) return;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(20);
  uint64_t last = g_device->ScanLines().linesRead;
  Clock::time_point since = Clock::now();
  for (Clock::time_point now = since; now < end; now = Clock::now()) {
    std::this_thread::yield();
    const uint64_t lines = g_device->ScanLines().linesRead;
    if (lines != last) {
      last = lines;
      since = now;
    } else if (now - since > stable) {
      break;
    }
  }
}

// The start callback: answers from the input until it runs out; may end the
// registration once.
struct CallbackScript {
  uint8_t answers[8] = {};
  int calls = 0;
  bool unregister = false;
};
inline CallbackScript g_script;

inline int StartCallback(tagSCANAPI_CALLBACK_CODE, unsigned long) {
  const int k = g_script.calls++;
  if (g_script.unregister && k == 1) {
    g_script.unregister = false;
    At<SCANAPI_Unregister>(1)();
  }
  const uint8_t a = g_script.answers[k % 8];
  return a < 200 ? 0 : a == 200 ? 1 : a == 201 ? 9 : int(int8_t(a));
}

inline _EVENT_RETID EventCallback(_EVENT_ID, int, void*) { return _EVENT_RETID(2); }

inline tagSCANAPI_SCAN_PROPERTY Property(Input& in) {
  tagSCANAPI_SCAN_PROPERTY r{};
  const uint8_t source = in.Byte();
  r.Source = tagSCANAPI_SOURCE(source < 240 ? source % 5 : in.Int());
  r.ModeIndex = in.Byte() < 250 ? 0 : in.Count();
  const uint8_t type = in.Byte();
  r.PixelType = tagSCANAPI_MODE(type < 240 ? type % 3 : in.Int());
  static const unsigned short kDepth[] = {1, 8, 16, 8, 12, 0, 7, 17};
  r.BitDepth = in.Byte() < 224 ? kDepth[in.Byte() % 4] : kDepth[4 + in.Byte() % 4];
  r.XResolution = in.Dpi();
  r.YResolution = in.Byte() < 128 ? r.XResolution : in.Dpi();
  r.Left = in.Real();
  r.Top = in.Real();
  r.Width = in.Real();
  r.Height = in.Real();
  const uint8_t unit = in.Byte();
  r.Unit = tagSCANAPI_UNIT(unit < 240 ? unit % 4 : in.Int());
  const uint8_t align = in.Byte();
  r.Alignment = align < 128 ? 0 : align < 192 ? align % 32 : align;
  r.FullArea = in.Byte();
  return r;
}

// The image a request asks for, or none when the layout refuses it.
inline uint64_t ImageBytes(tagSCANAPI_SCAN_PROPERTY r) {
  tagSCANAPI_IMAGE_INFO layout{};
  if (At<SCANAPI_GetImageLayout>(5)(&r, &layout) != SCANAPI_OK) return 0;
  return uint64_t(layout.BytesPerLine) * layout.Lines;
}

// The caller's line of the scan under way, as the layout gives it.
inline size_t LineBytes() {
  if (!api) return 64;
  tagSCANAPI_IMAGE_INFO layout{};
  tagSCANAPI_SCAN_PROPERTY r = user_property.XResolution != 0 ? user_property : scan_property;
  if (At<SCANAPI_GetImageLayout>(5)(&r, &layout) != SCANAPI_OK || layout.BytesPerLine == 0) return 64;
  return layout.BytesPerLine;
}

// Three 16-bit curves for the gamma map records: inverted.
inline std::vector<unsigned char> g_gamma = [] {
  std::vector<unsigned char> g(3 * 65536 * 2);
  for (size_t i = 0; i < g.size() / 2; ++i) {
    const uint16_t v = uint16_t(65535 - i % 65536);
    std::memcpy(&g[2 * i], &v, 2);
  }
  return g;
}();

inline void Start(Input& in) {
  tagSCANAPI_SCAN_PROPERTY r = Property(in);
  tagSCANAPI_STARTSCAN s{};
  s.pScanProperty = in.Byte() < 250 ? &r : nullptr;
  s.Flags[0] = in.Byte();
  s.Flags[1] = in.Byte();
  s.Flags[2] = in.Byte();
  s.Reserved = in.Byte() < 240 ? 0 : in.Count();
  const uint8_t cb = in.Byte();
  s.pfnCallback = cb < 192 ? &StartCallback : nullptr;
  g_script = CallbackScript{};
  for (uint8_t& a : g_script.answers) a = in.Byte();
  g_script.unregister = cb >= 250;
  s.pGammaMap = in.Byte() < 64 ? g_gamma.data() : nullptr;
  s.ExtraLineSel = in.Byte() < 240 ? 0 : in.Int();
  s.GrayChannel = tagSCANAPI_CHANNEL(in.Byte() % 5);
  s.FrontFill = in.Byte();
  s.BackFill = in.Byte();
  // A start whose image the fuzzer would not read whole is left out; the
  // layout refuses the rest cheaply.
  if (ImageBytes(r) > kMaxImageBytes) return;
  At<SCANAPI_StartScan>(6)(&s);
}

inline void Read(Input& in, bool duplex) {
  const size_t line = LineBytes();
  const size_t n = std::min(in.Size(line), kMaxBuffer);
  std::vector<unsigned char> front(n), back(n);
  unsigned int lines = 0;
  unsigned char* f = in.Byte() < 250 ? front.data() : nullptr;
  unsigned int* l = in.Byte() < 250 ? &lines : nullptr;
  for (int k = 0, calls = 1 + in.Byte() % 4; k < calls; ++k) {
    Settle();
    if (duplex)
      At<SCANAPI_ReadDuplex>(33)(f, back.data(), unsigned(n), l);
    else
      At<SCANAPI_Read>(7)(f, unsigned(n), l);
  }
}

inline _SCANAPI_INPUT_SOURCE Source(Input& in) {
  const uint8_t s = in.Byte();
  return _SCANAPI_INPUT_SOURCE{tagSCANAPI_SOURCE(s < 240 ? s % 5 : in.Int()), 0};
}

inline void OneLine(Input& in) {
  tagSCANAPI_READ_ONE_IMAGE_LINE q{};
  q.Flags = in.Byte();
  const uint8_t s = in.Byte();
  q.Source = tagSCANAPI_SOURCE(s < 240 ? s % 5 : in.Int());
  q.PixelType = tagSCANAPI_MODE(in.Byte() % 4);
  q.Resolution = in.Dpi();
  for (int c = 0; c < 3; ++c) {
    q.Gain[c] = short(in.U16());
    q.Offset[c] = short(in.U16());
  }
  if (At<SCANAPI_ReadOneImageLine>(21)(&q) != SCANAPI_OK) return;
  int bytes = q.BytesPerLine;  // a packed field, read by value
  if (in.Byte() < 128) bytes = int(in.Size(size_t(std::max(bytes, 0))));
  if (bytes <= 0 || size_t(bytes) > kMaxBuffer) return;
  q.BytesPerLine = bytes;
  std::vector<unsigned char> line(static_cast<size_t>(bytes));
  q.pLine = line.data();
  At<SCANAPI_ReadOneImageLine>(21)(&q);
}

// Whether the calibrations may run: any command may be the calibration of the
// scan set last (command 26), and the table's calibration of a source; the
// calibration of every stored resolution (43) is left to the tests.
inline bool g_calibrate = false;

inline void Services(Input& in) {
  switch (in.Byte() % 12) {
    case 0: {
      tagSCANAPI_DEVICE_STATUS st{};
      st.Request = in.Byte();
      const _SCANAPI_INPUT_SOURCE source = Source(in);
      At<SCANAPI_GetDeviceStatus>(4)(source, in.Byte() < 250 ? &st : nullptr);
      break;
    }
    case 1: {
      const uint8_t index = in.Byte();
      At<SCANAPI_LedControl>(12)(index, tagSCANAPI_LED_STATUS(in.Byte() % 4));
      break;
    }
    case 2: {
      const _SCANAPI_INPUT_SOURCE source = Source(in);
      At<SCANAPI_LampControl>(14)(source, tagSCANAPI_LAMP_STATUS(in.Byte() % 3));
      break;
    }
    case 3: {
      tagSCANAPI_XY a{in.Real(), in.Real()}, b{};
      const uint8_t u = in.Byte();
      const tagSCANAPI_UNIT unit = tagSCANAPI_UNIT(u < 240 ? u % 5 : in.Int());
      const _SCANAPI_INPUT_SOURCE source = Source(in);
      tagSCANAPI_XY* second = in.Byte() < 128 ? &b : nullptr;
      At<SCANAPI_ScannerOrigin>(18)(source, unit, &a, second, tagORIGIN_SET_METHOD(in.Byte() % 4));
      break;
    }
    case 4: {
      tagSCANAPI_MODULE_CONTROL c{};
      c.Action = in.Byte() % 6;
      c.Count = in.Byte() < 200 ? in.Byte() : in.Count();
      At<SCANAPI_ModuleControl>(16)(&c);
      break;
    }
    case 5:
      At<SCANAPI_AdfControl>(13)(tagSCANAPI_ADF_ACTION(in.Byte() % 4));
      break;
    case 6: {
      unsigned int v = in.Count();
      const _SCANAPI_INPUT_SOURCE source = Source(in);
      At<SCANAPI_WarmUpTime>(19)(source, &v, in.Byte() & 1);
      v = in.Count();
      At<SCANAPI_LampOffTime>(20)(&v, in.Byte() & 1);
      break;
    }
    case 7: {
      unsigned char b = 0, n = 0;
      At<SCANAPI_GetButtonStatus>(9)(&b, &n);
      _SCANAPI_EXT_CAP ext{in.Byte()};
      At<SCANAPI_GetExtCapability>(27)(&ext);
      const _SCANAPI_INPUT_SOURCE source = Source(in);
      At<SCANAPI_GetNewExtCapability>(34)(&ext, source.Source);
      tagSCANAPI_DEVICE_CAPABILITY* cap = nullptr;
      At<SCANAPI_GetDeviceCapability>(3)(&cap);
      break;
    }
    case 8:
      At<SCANAPI_Reset>(22)();
      break;
    case 9: {
      tagSCANAPI_CALIBRATE_INFO* info = nullptr;
      if (At<SCANAPI_GetCalibrationInfo>(25)(in.Byte() & 1, &info) == SCANAPI_OK) std::free(info);
      // The calibration of a source, where the run may calibrate.
      if (g_calibrate) At<SCANAPI_DoCalibration>(24)(Source(in).Source);
      break;
    }
    case 10:
      At<SCANAPI_Lock>(2)(in.Byte() & 1);
      At<SCANAPI_TestUnitReady>(10)();
      break;
    default:
      At<SCANAPI_ScannerEventCallback>(30)(&EventCallback, nullptr, in.Byte() & 1);
      break;
  }
  // The button task is the engine's, on its own thread: not in a single-threaded run.
  if (api) api->CloseInterruptDetect();
}

// ---- the command block ----

inline short Command(unsigned short code, void* data, unsigned int param, unsigned int* result = nullptr) {
  _SCANDRV_CB cb{};
  cb.Code = code;
  cb.Param = param;
  cb.pData = data;
  ++g_calls;
  const short r = ScannerDriverEntry(&cb);
  if (result) *result = cb.Result;
  return r;
}

inline tagIMGDEF ImageDefinition(Input& in) {
  tagIMGDEF d{};
  d.Flags = in.Byte() < 128 ? in.Byte() : in.U32();
  d.X = in.Byte() < 192 ? in.Byte() : in.U16();
  d.Y = in.Byte() < 192 ? in.Byte() : in.U16();
  d.Width = in.Byte() < 192 ? in.Byte() : in.U16();
  d.Height = in.Byte() < 192 ? in.Byte() : in.U16();
  d.XResolution = static_cast<unsigned short>(in.Dpi());
  d.YResolution = static_cast<unsigned short>(in.Byte() < 128 ? d.XResolution : in.Dpi());
  const uint8_t type = in.Byte();
  d.Type = type < 240 ? type % 5 : in.U16();
  return d;
}

// A definition held within what the lens records offer (command 5): the
// resolutions up to their maximum, the window on the document. Beyond them
// the engine lays out line rings of gigabytes for one line.
inline void WithinLens(tagIMGDEF& d) {
  constexpr unsigned short kMaxDpi = 9600, kWidth = 2550;
  const unsigned short length = (d.Flags & kImgDefFeeder) != 0 ? 4200 : 3508;
  d.XResolution = std::min(d.XResolution, kMaxDpi);
  d.YResolution = std::min(d.YResolution, kMaxDpi);
  d.Width = std::min(d.Width, kWidth);
  d.X = std::min<unsigned short>(d.X, kWidth - d.Width);
  d.Height = std::min(d.Height, length);
  d.Y = std::min<unsigned short>(d.Y, length - d.Height);
}

// Prepare, a random image definition, read lines, end.
inline void CommandScan(Input& in) {
  Command(SCANDRV_OPEN, nullptr, 0);
  tagSCANDRV_SCAN_REQUEST request{};
  request.Def = ImageDefinition(in);
  WithinLens(request.Def);
  request.ThresholdAdjust = in.U16();
  request.Exposures = in.Byte();
  Command(SCANDRV_SCAN_PARAM, &request, sizeof request);
  Command(SCANDRV_PREPARE_SCAN, nullptr, 0);
  tagIMG image{};
  CVeltran* v = scanner;
  const int bytes = v ? v->GetImgDef(&request.Def, image) : 0;
  // An image the fuzzer would not read whole is not started.
  if (uint64_t(std::max(bytes, 0)) * uint64_t(std::max(image.lines, 0)) > kMaxImageBytes) {
    Command(SCANDRV_END_SCAN, nullptr, 0);
    return;
  }
  for (int k = 0, reads = 1 + in.Byte() % 3; k < reads; ++k) {
    const size_t n = std::min(in.Size(size_t(std::max(bytes, 1))), kMaxBuffer);
    std::vector<unsigned char> block(std::max<size_t>(n, 1));
    unsigned int delivered = 0;
    Settle();
    Command(SCANDRV_READ_LINES, block.data(), unsigned(n), &delivered);
  }
  Command(SCANDRV_END_SCAN, nullptr, 0);
}


inline void CommandAny(Input& in) {
  const unsigned short code = in.Byte() % 46;
  // Lines are read by the command-block scan, of definitions held within the
  // lens records.
  if ((code == SCANDRV_CALIBRATE && !g_calibrate) || code == SCANDRV_CALIBRATE_ALL || code == SCANDRV_READ_LINES)
    return;
  std::vector<unsigned char> data(std::max<size_t>(in.Size(64), 1));
  for (unsigned char& b : data) b = in.Byte();
  // The commands whose parameter states the data block's size get the true
  // size, or 0 with a block larger than any of their records; the others
  // any parameter.
  unsigned int param;
  switch (code) {
    case SCANDRV_CAPABILITY:
    case SCANDRV_LENS_INFO:
    case SCANDRV_MAP_INFO:
    case SCANDRV_IMAGE_GEOMETRY:
    case SCANDRV_SCAN_PARAM:
    case SCANDRV_READ_LINES:
    case SCANDRV_MODE_INFO:
    case SCANDRV_UTILITY:
      if (code != SCANDRV_READ_LINES && in.Byte() < 64) {
        data.resize(std::max<size_t>(data.size(), 128));
        param = 0;
      } else {
        param = unsigned(data.size());
      }
      if (code == SCANDRV_LENS_INFO || code == SCANDRV_MODE_INFO) param = uint32_t(in.U16()) << 16 | (param & 0xFFFF);
      break;
    default:
      param = in.Count();
      break;
  }
  if (code == SCANDRV_GAMMA_MAP) {
    Command(code, g_gamma.data(), param);
    return;
  }
  if (code == SCANDRV_UTILITY && data.size() >= sizeof(tagSCANDRV_UTILITY)) {
    // The static read's buffer is the block's pointer: one the fuzzer owns.
    unsigned short sub;
    std::memcpy(&sub, data.data(), sizeof sub);
    if (sub == SCANDRV_UT_STATIC_READ) {
      std::vector<unsigned char> line(size_t(1) + in.U16());
      const int length = int(in.Byte() < 128 ? line.size() : in.Size(line.size()) % (line.size() + 1));
      unsigned char* p = line.data();
      std::memcpy(data.data() + offsetof(tagSCANDRV_UTILITY, Value1), &length, sizeof length);
      std::memcpy(data.data() + offsetof(tagSCANDRV_UTILITY, Buffer), &p, sizeof p);
      Command(code, data.data(), unsigned(data.size()));
      return;
    }
  } else if (code == SCANDRV_UTILITY && data.size() >= 2) {
    const unsigned short sub = SCANDRV_UT_STATIC_READ;
    if (std::memcmp(data.data(), &sub, 2) == 0) return;  // no room for its pointer
  }
  unsigned int result = 0;
  Command(code, in.Byte() < 250 ? data.data() : nullptr, param, &result);
}

// The function table's records, or with registration's end and a new one.
inline void TableRecord(Input& in) {
  switch (in.Byte() % 8) {
    case 0: {
      tagSCANAPI_SCAN_PROPERTY r = Property(in);
      tagSCANAPI_IMAGE_INFO layout{};
      At<SCANAPI_GetImageLayout>(5)(in.Byte() < 250 ? &r : nullptr, &layout);
      break;
    }
    case 1: Start(in); break;
    case 2: Read(in, false); break;
    case 3: Read(in, true); break;
    case 4: At<SCANAPI_StopScan>(8)(); break;
    case 5: OneLine(in); break;
    case 6: Services(in); break;
    default:
      if (in.Byte() < 16) {
        At<SCANAPI_Unregister>(1)();
        Register();
      }
      break;
  }
  // The button task is the engine's, on its own thread: not in this run.
  if (api) api->CloseInterruptDetect();
}

// The command block's records: its scan, or any command.
inline void CommandRecord(Input& in) {
  if (in.Byte() % 2 == 0)
    CommandScan(in);
  else
    CommandAny(in);
  if (scanner) scanner->CloseInterruptDetect();
}

}  // namespace tablecalls
