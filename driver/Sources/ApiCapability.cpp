// The capability records patched from the model's settings, the layout of a
// scan request and the requested image of a scan.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Api.h"

namespace {

// The defaults, as the records are at load.
const SourceCapabilityRecord kDefaults[kScanApiSources] = {ReflectionCap, PositiveCap, NegativeCap, AdfCap,
                                                            SheetfedCap};
const tagSCANAPI_DEVICE_CAPABILITY kDeviceDefaults = DeviceCap;

SourceCapabilityRecord* const kRecords[kScanApiSources] = {&ReflectionCap, &PositiveCap, &NegativeCap, &AdfCap,
                                                           &SheetfedCap};

void SetDpi(SourceCapabilityRecord& r, int which, unsigned int dpi) {
  r.Mode.XResolution[which] = dpi;
  r.Mode.YResolution[which] = dpi;
}

constexpr int kMin = 0, kMax = 2, kPhysical = 3;
constexpr unsigned char kFlagPreview = 0x01, kFlagInfrared = 0x20, kFlagFeederOption = 0x40;
constexpr int kMaxButtons = 8;

// A value of the request converted to pixels at dpi; false when it is not a number or out of range.
bool ToPixels(double v, int unit, unsigned int dpi, double& out) {
  switch (unit) {
    case SCANAPI_UNIT_300: out = v * dpi / 300.0; break;
    case SCANAPI_UNIT_INCH: out = v * dpi; break;
    case SCANAPI_UNIT_CM: out = v / 2.54 * dpi; break;
    case SCANAPI_UNIT_PIXEL: out = v; break;
    default: return false;
  }
  return std::isfinite(out) && out > -0.5 && out + 0.5 < 4294967296.0;
}

}  // namespace

bool CScanApi::GetDeviceCapability() {
  // From the defaults each time; only the counter flags stay as the counter reader set them.
  for (int s = 0; s < kScanApiSources; ++s) {
    const unsigned char counters = kRecords[s]->CounterFlags;
    *kRecords[s] = kDefaults[s];
    kRecords[s]->CounterFlags = counters;
  }
  DeviceCap = kDeviceDefaults;
  SourceCapabilityRecord& flat = ReflectionCap;
  SourceCapabilityRecord& adf = AdfCap;
  SourceCapabilityRecord* const firstKind[] = {&ReflectionCap, &PositiveCap, &NegativeCap, &SheetfedCap};

  // The sources the model offers.
  if (m_bReflection) DeviceCap.pSource[SCANAPI_SOURCE_FLATBED] = &ReflectionCap;
  const int sources = GetSupportSource();
  if (sources & 1) DeviceCap.pSource[SCANAPI_SOURCE_POSITIVE] = &PositiveCap;
  if (sources & 2) DeviceCap.pSource[SCANAPI_SOURCE_NEGATIVE] = &NegativeCap;
  if (sources & 4) DeviceCap.pSource[SCANAPI_SOURCE_ADF] = &AdfCap;
  if (sources & 8) DeviceCap.pSource[SCANAPI_SOURCE_SHEETFED] = &SheetfedCap;
  // Infrared on both film sources.
  if (IRMask()[0] > 0) {
    PositiveCap.Flags |= kFlagInfrared;
    NegativeCap.Flags |= kFlagInfrared;
  }
  // True gray: the automatic gray channel on the flatbed and the feeder.
  if (TrueGray() > 0) {
    for (SourceCapabilityRecord* r : {&flat, &adf}) {
      r->GrayChannel = SCANAPI_CHANNEL_AUTO;
      r->GrayOption = 2;
    }
  }
  // The sensor's resolution as the physical one of every source but the feeder.
  const int sensor = SensorDpi();
  if (sensor > 0)
    for (SourceCapabilityRecord* r : firstKind) SetDpi(*r, kPhysical, static_cast<unsigned int>(sensor));
  // Add-On largest and physical resolutions: the first value for the flatbed,
  // films and sheet feeder, the second for the feeder.
  int two[2] = {0, 0};
  if (ReadAddOnValue("PseudoDpi", two, 2)) {
    for (SourceCapabilityRecord* r : firstKind) SetDpi(*r, kMax, static_cast<unsigned int>(two[0]));
    SetDpi(adf, kMax, static_cast<unsigned int>(two[1]));
  }
  two[0] = two[1] = 0;
  if (ReadAddOnValue("PhysicalDpi", two, 2)) {
    for (SourceCapabilityRecord* r : firstKind) SetDpi(*r, kPhysical, static_cast<unsigned int>(two[0]));
    SetDpi(adf, kPhysical, static_cast<unsigned int>(two[1]));
  }
  // Add-On minimum resolutions in source order.
  int five[kScanApiSources] = {};
  if (ReadAddOnValue("MinDpi", five, kScanApiSources))
    for (int s = 0; s < kScanApiSources; ++s)
      if (five[s] != 0) SetDpi(*kRecords[s], kMin, static_cast<unsigned int>(five[s]));
  // Page sizes of the flatbed and both films, from positional units to inches.
  const int unitDpi = UnitDpi();
  if (unitDpi > 0) {
    const int* page = PageSize();
    for (int s = 0; s < 3; ++s) {
      if (page[2 * s] > 0) kRecords[s]->Mode.MaxWidth = page[2 * s] / double(unitDpi);
      if (page[2 * s + 1] > 0) kRecords[s]->Mode.MaxHeight = page[2 * s + 1] / double(unitDpi);
    }
    // Feeder paper length, likewise.
    if (AdfMaxPaperLength() > 0) adf.Mode.MaxPaperLength = AdfMaxPaperLength() / double(unitDpi);
  }
  // Add-On paper lengths, 1/10000 inch.
  int lengths[kScanApiSources] = {};
  if (ReadAddOnValue("MaxPaperLength", lengths, kScanApiSources))
    for (int s = 0; s < kScanApiSources; ++s)
      if (lengths[s] > 0) kRecords[s]->Mode.MaxPaperLength = lengths[s] / 10000.0;
  // The feeder option flag, and the preview flag of the feeders cleared where the model says so.
  if (AdfCaps()[11] != 0) adf.Flags |= kFlagFeederOption;
  if (AdfCaps()[12] != 0) adf.Flags &= static_cast<unsigned char>(~kFlagPreview);
  if (SheetfedNoPreview() != 0) SheetfedCap.Flags &= static_cast<unsigned char>(~kFlagPreview);
  // Versions: the release number; there is no host bundle here.
  if (DeviceCap.FirmwareVersion[0] == 0 && Bcd() != 0) {
    DeviceCap.FirmwareVersion[0] = static_cast<unsigned short>(Bcd() >> 8);
    DeviceCap.FirmwareVersion[1] = static_cast<unsigned short>(Bcd() & 0xFF);
  }
  // Ids, sensor, latching buttons.
  DeviceCap.VendorId = m_wVendorId;
  DeviceCap.ProductId = m_wProductId;
  DeviceCap.ContactSensor = IsCis() ? 1 : 0;
  int latching = 0;
  const int n = Buttons()[0] < 0 ? 0 : (Buttons()[0] > kMaxButtons ? kMaxButtons : Buttons()[0]);
  for (int i = 0; i < n; ++i)
    if (ButtonIDMask()[i] & 0x10) ++latching;
  DeviceCap.LatchingButtons = static_cast<unsigned char>(latching);
  // X-ray: gray only.
  if (XRay() != 0)
    for (SourceCapabilityRecord* r : kRecords) r->PixelTypes &= static_cast<unsigned char>(~0x05);
  return true;
}

int GetImageLayout(tagSCANAPI_SCAN_PROPERTY* request, tagSCANAPI_IMAGE_INFO* layout) {
  if (!request || !layout) return SCANAPI_ERR_BAD_ARGUMENT;
  tagSCANAPI_SCAN_PROPERTY r;
  std::memcpy(&r, request, sizeof r);
  const int unit = r.Unit;
  const int type = r.PixelType;
  const unsigned depth = r.BitDepth;
  if (depth == 0 || (depth > 1 && depth < 8) || depth > 16) return SCANAPI_ERR_BAD_ARGUMENT;
  if (type < SCANAPI_MODE_LINEART || type > SCANAPI_MODE_COLOR) return SCANAPI_ERR_BAD_ARGUMENT;
  if (r.Alignment >= 32) return SCANAPI_ERR_BAD_ARGUMENT;
  double left, top, width, height;
  if (!ToPixels(r.Left, unit, r.XResolution, left) || !ToPixels(r.Top, unit, r.YResolution, top) ||
      !ToPixels(r.Width, unit, r.XResolution, width) || !ToPixels(r.Height, unit, r.YResolution, height))
    return SCANAPI_ERR_BAD_ARGUMENT;
  const uint64_t pixels = static_cast<uint64_t>(width + 0.5);
  uint64_t bytes = 0;
  switch (type) {
    case SCANAPI_MODE_LINEART: bytes = (pixels + 7) / 8; break;
    case SCANAPI_MODE_GRAY: bytes = depth > 8 ? 2 * pixels : pixels; break;
    default: bytes = depth > 8 ? 6 * pixels : 3 * pixels; break;
  }
  if (r.Alignment != 0) {
    const uint64_t a = uint64_t(1) << r.Alignment;
    bytes = (bytes + a - 1) / a * a;
    // The driver keeps a line's bytes in an int.
    if (bytes > uint64_t(INT32_MAX)) return SCANAPI_ERR_BAD_ARGUMENT;
  }
  if (bytes > UINT32_MAX) return SCANAPI_ERR_BAD_ARGUMENT;
  request->FullArea = 0;
  tagSCANAPI_IMAGE_INFO out;
  out.PixelsPerLine = static_cast<unsigned int>(pixels);
  out.BytesPerLine = static_cast<unsigned int>(bytes);
  out.Lines = static_cast<unsigned int>(height + 0.5);
  out.XOffset = static_cast<unsigned int>(left + 0.5);
  out.YOffset = static_cast<unsigned int>(top + 0.5);
  std::memcpy(layout, &out, sizeof out);
  return SCANAPI_OK;
}

void CScanApi::GetImgInfo(tagIMG& image) {
  const tagSCANAPI_SCAN_PROPERTY& r = m_ScanProperty;
  const unsigned depth = r.BitDepth;
  switch (r.PixelType) {
    case SCANAPI_MODE_LINEART: image.bits = 1; break;
    case SCANAPI_MODE_GRAY: image.bits = depth == 8 ? 8 : 16; break;
    case SCANAPI_MODE_COLOR: image.bits = depth == 8 ? 24 : 48; break;
    default: image.bits = 24; break;
  }
  image.xdpi = static_cast<int32_t>(r.XResolution);
  image.ydpi = static_cast<int32_t>(r.YResolution);
  image.xorg = static_cast<int32_t>(m_ImageInfo.XOffset);
  image.yorg = static_cast<int32_t>(m_ImageInfo.YOffset);
  image.bytesPerLine = static_cast<int32_t>(m_ImageInfo.BytesPerLine);
  image.pixelsPerLine = static_cast<int32_t>(m_ImageInfo.PixelsPerLine);
  image.lines = static_cast<int32_t>(m_ImageInfo.Lines);
  image.alignment = r.Alignment < 31 ? int32_t(1) << r.Alignment : 1;
  int style = 0;
  if (start_scan.Flags[1] & 0x04) style |= 1;
  if (start_scan.Flags[0] & 0x01) style |= 2;
  if (start_scan.Flags[0] & 0x04) style |= 4;
  if (start_scan.Flags[0] & 0x08) style |= 8;
  if (SettingsSource(r.Source) == 2) style |= 16;
  image.style = style;
}

void CScanApi::GetDuplexImgInfo(tagIMG& image) {
  image.lines *= 2;
  if (!m_bFastGray) {
    image.xdpi *= 2;
    image.ydpi *= 2;
  }
}

// The settings source code of a table source: 0 flatbed, 1 positive, 2 negative, 4 feeder, 8 sheet feeder.
int CScanApi::SettingsSource(int source) const {
  switch (source) {
    case SCANAPI_SOURCE_POSITIVE: return 1;
    case SCANAPI_SOURCE_NEGATIVE: return 2;
    case SCANAPI_SOURCE_ADF: return 4;
    case SCANAPI_SOURCE_SHEETFED: return 8;
    default: return 0;
  }
}

int CScanApi::GetNewExtCapability(_SCANAPI_EXT_CAP* cap, tagSCANAPI_SOURCE source) {
  unsigned bits = cap->Bits;
  auto put = [&](unsigned mask, int shift, int value) { bits = (bits & ~mask) | ((unsigned(value) << shift) & mask); };
  if (source == SCANAPI_SOURCE_SHEETFED) {
    put(kExtCapDuplex, 0, SheetfedDuplex());
    put(kExtCapOutputStyle, 1, SheetfedDuplexOutputStyle());
    put(kExtCapOutputCap, 2, SheetfedDuplexOutputCap());
    put(kExtCapMultiPage, 4, SheetfedMultiPage());
  } else if (source == SCANAPI_SOURCE_ADF) {
    const int* caps = AdfCaps();
    put(kExtCapDuplex, 0, AdfDuplex() != 0 ? AdfDuplex() : caps[4]);
    if (bits & kExtCapDuplex) {
      if (caps[7] != 0) put(kExtCapOutputStyle, 1, caps[7]);
      if (AdfDuplexOutputStyle() != 0) put(kExtCapOutputStyle, 1, AdfDuplexOutputStyle());
      if (caps[8] != 0) put(kExtCapOutputCap, 2, caps[8]);
      if (AdfDuplexOutputCap() != 0) put(kExtCapOutputCap, 2, AdfDuplexOutputCap());
    }
    if (caps[9] != 0) put(kExtCapMultiPage, 4, caps[9]);
    if (AdfMultiPage() != 0) put(kExtCapMultiPage, 4, AdfMultiPage());
  } else {
    return SCANAPI_NO_EXT_CAP;
  }
  cap->Bits = static_cast<unsigned char>(bits);
  return SCANAPI_OK;
}
