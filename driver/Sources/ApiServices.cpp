// Services outside a scan: calibration of a source for its stored shading,
// the list of sources that need one, the scan origin, carriage moves and the
// feeder's paper.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Api.h"
#include "Clock.h"
#include "ShadingRecord.h"

namespace {

constexpr int kMotorWaitTicks = 10000;
constexpr int kHomeWaitTicks = 30000;
constexpr int kSettleMs = 10;
// The work block of the calibration list: the count and room for 32 records.
constexpr size_t kInfoBlockBytes = 196;
constexpr size_t kInfoRecordBytes = sizeof(tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY);
// Carriage shakes of one call.
constexpr unsigned kMaxShakes = 1000;
constexpr double kPer300 = 300.0;
constexpr int kSecondPointOffset = 48;

int ApiSource(int settingsSource) {
  switch (settingsSource) {
    case 1: return SCANAPI_SOURCE_POSITIVE;
    case 2: return SCANAPI_SOURCE_NEGATIVE;
    case 4: return SCANAPI_SOURCE_ADF;
    case 8: return SCANAPI_SOURCE_SHEETFED;
    default: return SCANAPI_SOURCE_FLATBED;
  }
}

}  // namespace

int CScanApi::DoCalibration(tagSCANAPI_SOURCE source) {
  // A source the settings lack is not calibrated: its runs would leave the
  // motor and home sensor switched to a path the model does not have.
  const int sources = GetSupportSource();
  bool offered;
  switch (source) {
    case SCANAPI_SOURCE_FLATBED: offered = m_bReflection; break;
    case SCANAPI_SOURCE_POSITIVE: offered = (sources & 1) != 0; break;
    case SCANAPI_SOURCE_NEGATIVE: offered = (sources & 2) != 0; break;
    case SCANAPI_SOURCE_ADF: offered = (sources & 4) != 0; break;
    case SCANAPI_SOURCE_SHEETFED: offered = (sources & 8) != 0; break;
    default: offered = (sources & 3) == 3; break;  // both films
  }
  int result = SCANAPI_ERR_NOT_SUPPORTED;
  if (offered) {
    switch (source) {
      case SCANAPI_SOURCE_FLATBED: result = CisReflectionCalibration(); break;
      case SCANAPI_SOURCE_POSITIVE: result = CisPositiveCalibration(); break;
      case SCANAPI_SOURCE_NEGATIVE: result = CisNegativeCalibration(); break;
      case SCANAPI_SOURCE_ADF: result = CisAdfCalibration(); break;
      case SCANAPI_SOURCE_SHEETFED: result = CisSheetfedCalibration(); break;
      default: result = CisTpaCalibration(); break;
    }
  }
  // The motor and the home sensor back on the flatbed, however the feeder's
  // runs ended.
  if (offered && source == SCANAPI_SOURCE_ADF && m_bReflection) {
    HomeSel(0);
    MotorSel(0);
  }
  AfeClockSel(false);
  CisPowerSel(false, -1, 2);
  MotorPowerSel(false, -1);
  WriteRegStop();
  if (LedGreenID()[0] != 0) {
    LedOn(LedGreenID()[0], true, true);
    LedOn(LedGreenID()[1], true, true);
  }
  if (result != 0) return result;
  if (FlashRAM() != 0 && Bcd() <= 0x600) RecordScanningCountInfo(m_nSource);
  return SCANAPI_OK;
}

int CScanApi::CISCalibration(_SCANAPI_INPUT_SOURCE source) {
  if (source.Source == SCANAPI_SOURCE_FLATBED)
    CisReflectionCalibration();
  else if (source.Source == SCANAPI_SOURCE_POSITIVE || source.Source == SCANAPI_SOURCE_NEGATIVE)
    CisTpaCalibration();
  HomeCarriage();
  return SCANAPI_OK;
}

// Appends the record of one settings source unless it has no stored shading
// or, without all, its shading is stored already (a record file, or a flash
// region whose header fits).
void CScanApi::GetShadingInfo(unsigned char*& cursor, unsigned int& count, int source, int bits, bool all) {
  const bool feederSides = source == 4 && AdfCaps()[4] != 0;
  if (feederSides)
    ReadSettings(source, bits, static_cast<int>(AdfCap.Mode.XResolution[3]), 2);
  else
    ReadSettings(source, bits, -1, -1);
  const int dpi = ShadingFile()[0];
  if (dpi <= 0) return;
  if (!all) {
    if (GetShadingFileName(source, bits, dpi) && CreateOpenFile(m_szShadingFile, 3) != 0) return;
    if (FlashRAM() != 0 && SaveShadingToFlash() != 0) {
      unsigned address = 0, size = 0;
      GetShadingFlashAddrSize(&address, &size, source, bits, dpi, feederSides ? 2 : CRegistry::m_nSide, false, m_bFastGray);
      std::vector<unsigned char> bytes;
      shading::Record record;
      if (size != 0 && shading::ReadFlash(*this, address, size, unsigned(dpi), bytes, &record)) return;
    }
  }
  auto* block = static_cast<unsigned char*>(m_pCalibrationBlock);
  if (cursor + kInfoRecordBytes > block + kInfoBlockBytes) return;
  unsigned short flags = 0;
  if (NoticeCalibrateSheet()[0] > 0) flags |= 0x0004;
  if (NoticeCalibrateSheet()[1] > 0) flags |= 0x0001;
  if (CisTAReadyMask()[0] > 0) flags |= 0x0008;
  if (IRMask()[0] > 0) flags |= 0x0002;
  tagSCANAPI_SOURCE_CALIBRATE_CAPABILITY r{tagSCANAPI_SOURCE(ApiSource(source)), flags};
  std::memcpy(cursor, &r, kInfoRecordBytes);
  cursor += kInfoRecordBytes;
  ++count;
}

int CScanApi::GetCalibrationInfo(bool all, tagSCANAPI_CALIBRATE_INFO** out) {
  *out = nullptr;
  std::vector<unsigned char> scratch(kInfoBlockBytes, 0);
  m_pCalibrationBlock = scratch.data();
  unsigned char* cursor = scratch.data() + sizeof(unsigned int);
  unsigned int count = 0;
  for (int source : {0, 1, 2, 4}) GetShadingInfo(cursor, count, source, 24, all);
  m_pCalibrationBlock = nullptr;
  // Later capability reads and scans see the model's root settings again.
  ReadSettings(-1, -1, -1, -1);
  std::memcpy(scratch.data(), &count, sizeof count);
  const size_t bytes = count * kInfoRecordBytes + sizeof(unsigned int);
  void* block = std::malloc(bytes);
  if (!block) return SCANAPI_ERR_FAILED;
  std::memcpy(block, scratch.data(), bytes);
  *out = static_cast<tagSCANAPI_CALIBRATE_INFO*>(block);
  return SCANAPI_OK;
}

int CScanApi::ScannerOrigin(_SCANAPI_INPUT_SOURCE source, tagSCANAPI_UNIT unit, tagSCANAPI_XY* origin,
                            tagSCANAPI_XY* second, tagORIGIN_SET_METHOD method) {
  if (source.Source == SCANAPI_SOURCE_POSITIVE || source.Source == SCANAPI_SOURCE_NEGATIVE)
    return SCANAPI_ERR_NOT_SUPPORTED;
  if (method != ORIGIN_GET && method != ORIGIN_SET_STORE && method != ORIGIN_SET_NEXT) return SCANAPI_OK;
  if (unit < SCANAPI_UNIT_300 || unit > SCANAPI_UNIT_PIXEL || !origin) return SCANAPI_ERR_BAD_ARGUMENT;
  const bool feeder = source.Source == SCANAPI_SOURCE_ADF;
  const long long u = UnitDpi();
  const int sensor = SensorDpi();
  const bool cis = IsCis();
  const int s = _STEPSEL(false);
  // Settings that place no origin: positions in no unit, or a step select
  // the contact-free feeder origin divides by.
  if (u <= 0 || sensor <= 0 || (feeder && !cis && method == ORIGIN_GET && s == 0)) return SCANAPI_ERR_FAILED;
  const int* f = AdfFeeder();
  const long long modelX = feeder ? f[0] * 300LL / u : AreaOrigin()[0] * 300LL / u;
  const long long modelY = feeder ? (f[1] * 300LL / u) / 2 : (AreaFindOrigin()[5] * 300LL / u) / 2;
  const char* key = feeder ? "AdjustAdfOrigin" : "AdjustOrigin";

  if (method == ORIGIN_GET) {
    int adjust[2] = {0, 0};
    if (!ReadAddOnValue(key, adjust, 2)) adjust[0] = adjust[1] = 0;
    const double x = double(adjust[0] + modelX);
    const double y = feeder && !cis ? double(adjust[1] * 2LL / s) : double(adjust[1] + modelY);
    tagSCANAPI_XY a{x, y};
    tagSCANAPI_XY b{feeder ? 0.0 : x + kSecondPointOffset, y + kSecondPointOffset};
    auto convert = [&](tagSCANAPI_XY& p) {
      switch (unit) {
        case SCANAPI_UNIT_INCH: p.X /= kPer300, p.Y /= kPer300; break;
        case SCANAPI_UNIT_CM: p.X = p.X / kPer300 * 2.54, p.Y = p.Y / kPer300 * 2.54; break;
        case SCANAPI_UNIT_PIXEL: p.X = p.X * sensor / kPer300, p.Y = p.Y * sensor / kPer300; break;
        default: break;
      }
    };
    convert(a);
    convert(b);
    *origin = a;
    if (second) *second = b;
    return SCANAPI_OK;
  }

  // The given origin into 1/300 inch; a place off the glass's side of the
  // origin, or one no int holds, is refused.
  auto to300 = [&](double v, double& out) {
    if (!std::isfinite(v) || v < 0) return false;
    switch (unit) {
      case SCANAPI_UNIT_INCH: out = v * kPer300 + 0.5; break;
      case SCANAPI_UNIT_CM: out = v / 2.54 * kPer300 + 0.5; break;
      case SCANAPI_UNIT_PIXEL: out = v * kPer300 / sensor; break;
      default: out = v; break;
    }
    return std::isfinite(out) && out <= double(INT_MAX);
  };
  const tagSCANAPI_XY given = *origin;
  double x = 0, y = 0;
  if (!to300(given.X, x) || !to300(given.Y, y)) return SCANAPI_ERR_BAD_ARGUMENT;
  const double dx = x - double(modelX);
  const double dy = feeder && !cis ? y * s / 2 : y - double(modelY);
  if (!(dx > double(INT_MIN) - 1 && dx < double(INT_MAX) + 1 && dy > double(INT_MIN) - 1 && dy < double(INT_MAX) + 1))
    return SCANAPI_ERR_BAD_ARGUMENT;
  const int adjust[2] = {static_cast<int>(dx), static_cast<int>(dy)};
  if (method == ORIGIN_SET_STORE) {
    char text[32];
    std::snprintf(text, sizeof text, "%d,%d", adjust[0], adjust[1]);
    WriteAddOn(const_cast<char*>(key), text, static_cast<int>(sizeof text));
    WriteAddOnValues(key, adjust, 2);
  } else {
    int* pair = m_nOriginNext[feeder ? 0 : 1];
    pair[0] = adjust[0];
    pair[1] = adjust[1];
    m_bOriginNext = true;
  }
  return SCANAPI_OK;
}

int CScanApi::ModuleControl(tagSCANAPI_MODULE_CONTROL* control) {
  const int action = control->Action;
  const unsigned amount = control->Count;
  if (action < 0 || action > 4) return SCANAPI_ERR_BAD_ARGUMENT;
  const long long u = UnitDpi(), m = MotorDpi()[0];
  if ((action <= 2) && (u <= 0 || m <= 0)) return SCANAPI_ERR_FAILED;
  // An amount the caller meant as a negative number, or more than one move
  // holds; a move longer than the bed the settings give (its origin and its
  // longest page), which would run the carriage against its end stop for the
  // rest of it, long after the call.
  if (amount > unsigned(INT_MAX)) return SCANAPI_ERR_BAD_ARGUMENT;
  const long long units = action <= 1 ? u * amount / m : 0;
  const int* area = AreaPage();
  const int* page = PageSize();
  const long long origin = std::max(area[1], 0);
  const long long bed = origin + std::max({area[3], page[1], page[3], page[5], 0});
  if (units > INT_MAX || (bed > origin && units > bed)) return SCANAPI_ERR_BAD_ARGUMENT;
  if (const int r = AwaitCarriage(); r != SCANAPI_OK) return r;
  auto settle = [&] {
    platform::SleepMs(kSettleMs);
    WaitMotorStop(kMotorWaitTicks);
  };
  if (action == 0 || action == 1) {
    WaitMotorStop(kMotorWaitTicks);
    MoveCarriage(action == 0 ? int(units) : -int(units), false);
    settle();
  } else if (action == 2) {
    if (amount > kMaxShakes) return SCANAPI_ERR_BAD_ARGUMENT;
    const int d = static_cast<int>(u * 12 / m);
    WaitMotorStop(kMotorWaitTicks);
    if (!IsHome()) {
      HomeCarriage();
      settle();
    }
    for (unsigned i = 0; i < amount; ++i) {
      MoveCarriage(d, false);
      settle();
      MoveCarriage(-d, false);
      settle();
    }
    WaitHomeStop(kHomeWaitTicks);
  } else {
    WaitMotorStop(kMotorWaitTicks);
    HomeCarriage();
    settle();
    WaitHomeStop(kHomeWaitTicks);
  }
  return SCANAPI_OK;
}

int CScanApi::AdfControl(tagSCANAPI_ADF_ACTION action) {
  // Without a feeder there is no paper to feed: the feeds would run to their time limits.
  constexpr int kFeederSources = 4 | 8;
  const bool known = action == SCANAPI_ADF_LOAD || action == SCANAPI_ADF_EJECT || action == SCANAPI_ADF_EJECT_ALL;
  if ((GetSupportSource() & kFeederSources) == 0) return known ? SCANAPI_ERR_NOT_SUPPORTED : SCANAPI_ERR_BAD_ARGUMENT;
  if (const int r = AwaitCarriage(); r != SCANAPI_OK) return r;
  const bool flatbed = DeviceCap.pSource[SCANAPI_SOURCE_FLATBED] != nullptr;
  HomeSel(4);
  if (flatbed) MotorSel(4);
  m_bAdf = true;
  CheckSystemLowPower();
  MotorBusPowerControl();
  int result = SCANAPI_OK;
  switch (action) {
    case SCANAPI_ADF_LOAD:
      AdfLoadPaper(false);
      WaitMotorStop(kMotorWaitTicks);
      break;
    case SCANAPI_ADF_EJECT:
      AdfEjectPaper();
      WaitMotorStop(kMotorWaitTicks);
      break;
    case SCANAPI_ADF_EJECT_ALL:
      AdfEjectAllPaper();
      WaitMotorStop(kMotorWaitTicks);
      MoveAdf(EjectPaper(), false);
      WaitMotorStop(kMotorWaitTicks);
      break;
    default:
      result = SCANAPI_ERR_BAD_ARGUMENT;
      break;
  }
  if (flatbed) {
    HomeSel(0);
    MotorSel(0);
  }
  m_bAdf = false;
  return result;
}
