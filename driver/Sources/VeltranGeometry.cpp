// The command-block entry's records and geometry: the capability, lens and
// mode records, the image definition as image records, the scan parameters,
// and the lines of a scan in the requested format.
#include <algorithm>
#include <cstring>

#include "Veltran.h"

// The records the entry hands out; command 4 keeps its flag changes in sCaps.
tagSCANDRV_CAPS sCaps = {{0, 3, 4, 4, 8, 0}, 0x00001C94, 0x0000FFC0, 0x00010000, 2550, 3508, 0x0201, 0};

const tagLENSINF rLensInf = {
    {50, 100, 9600, 1200}, {50, 100, 9600, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 3508, 3508}, {0, 0}};
const tagLENSINF tLensInf = {
    {100, 600, 9600, 1200}, {100, 600, 9600, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 3508, 3508}, {0, 0}};
const tagLENSINF nLensInf = {
    {100, 600, 9600, 1200}, {100, 600, 9600, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 3508, 3508}, {0, 0}};
const tagLENSINF aLensInf = {
    {50, 100, 9600, 1200}, {50, 100, 9600, 1200}, {12, 2550, 2550, 2550}, {12, 3300, 4200, 4200}, {0, 0}};

const tagMODEINF rModeInf = {{0, 3, 4, 4}, {50, 100, 9600, 1200}, {50, 100, 9600, 1200}};
const tagMODEINF tModeInf = {{2, 3, 4, 4}, {100, 100, 9600, 1200}, {100, 100, 9600, 1200}};
const tagMODEINF nModeInf = {{2, 3, 4, 4}, {100, 100, 9600, 1200}, {100, 100, 9600, 1200}};
const tagMODEINF aModeInf = {{0, 2, 2, 2}, {50, 100, 9600, 1200}, {50, 100, 9600, 1200}};

const tagMAPINF MapInfo = {{0xFFFF, 3, 2, 0x4000, 4}};

namespace {

constexpr int kSourcePositive = 1;
constexpr int kSourceNegative = 2;
constexpr int kSourceAdf = 4;
constexpr int kStyleBottomUp = 4;
constexpr int kBottomUpRetries = 1;  // further tries of a line that failed

constexpr unsigned int kCapsFeeder = 0x0001;
constexpr unsigned int kCapsPositive = 0x0020;
constexpr unsigned int kCapsNegative = 0x0040;
constexpr unsigned int kCapsMultiExposure = 0x2000;

const tagLENSINF* const kLens[4] = {&rLensInf, &tLensInf, &nLensInf, &aLensInf};
const tagMODEINF* const kMode[4] = {&rModeInf, &tModeInf, &nModeInf, &aModeInf};

int BitsOfType(unsigned short type) {
  switch (type) {
    case IMGDEF_LINEART:
      return 1;
    case IMGDEF_GRAY16:
      return 16;
    case IMGDEF_GRAY8:
      return 8;
    case IMGDEF_COLOR24:
      return 24;
    case IMGDEF_COLOR48:
      return 48;
    default:
      return 0;
  }
}

// A length in 1/300 inch at dpi, in pixels.
int Pixels(unsigned short v, unsigned short dpi) {
  return int(static_cast<long long>(v) * dpi / 300);
}

int DefLineBytes(int pixels, int bits, int alignment) {
  const long long bytes = (static_cast<long long>(pixels) * bits + 7) / 8;
  return int((bytes + alignment - 1) / alignment * alignment);
}

}  // namespace

// ---- image definitions ----

int CVeltran::GetImgDef(tagIMGDEF* def, tagIMG& image) {
  tagIMGDEF d;
  std::memcpy(&d, def, sizeof d);
  image.bits = BitsOfType(d.Type);
  image.xdpi = d.XResolution;
  image.ydpi = d.YResolution;
  image.xorg = Pixels(d.X, d.XResolution);
  image.yorg = Pixels(d.Y, d.YResolution);
  image.pixelsPerLine = Pixels(d.Width, d.XResolution);
  image.lines = Pixels(d.Height, d.YResolution);
  int style = 0;
  if (d.Flags & kImgDefStyle2) style |= 2;
  if (d.Flags & kImgDefBottomUp) style |= 4;
  if (d.Flags & kImgDefStyle8) style |= 8;
  if (d.Flags & kImgDefInverse) style |= 0x10;
  image.style = style;
  image.alignment = (d.Flags & kImgDefAlign4) ? 4 : (d.Flags & kImgDefAlign2) ? 2 : 1;
  image.brightness = 128;
  image.bytesPerLine = DefLineBytes(image.pixelsPerLine, image.bits, image.alignment);
  return image.bytesPerLine;
}

int CVeltran::GetSisImgDef(tagIMGDEF* def, tagIMG& image) {
  GetImgDef(def, image);
  const int bound = LineBound();
  if (bound > 0) {
    image.pixelsPerLine = (image.pixelsPerLine + bound - 1) / bound * bound;
    image.bytesPerLine = DefLineBytes(image.pixelsPerLine, image.bits, image.alignment);
  }
  return image.bytesPerLine;
}

// ---- records ----

short CVeltran::Capability(void* data) {
  sCaps.Flags &= ~(kCapsFeeder | kCapsPositive | kCapsNegative | kCapsMultiExposure);
  const int sources = GetSupportSource();
  if (sources & 4) sCaps.Flags |= kCapsFeeder;
  if (sources & 1) sCaps.Flags |= kCapsPositive;
  if (sources & 2) sCaps.Flags |= kCapsNegative;
  if (MultiExposure() != 0) sCaps.Flags |= kCapsMultiExposure;
  std::memcpy(data, &sCaps, kScanDrvCapsBytes);
  return SCANDRV_OK;
}

short CVeltran::LensInfo(int source, void* data) {
  if (source < 0 || source > 3) return SCANDRV_ERR_SOURCE;
  tagLENSINF lens = *kLens[source];
  char pseudoKey[] = "PseudoDpi";
  int pseudo = 9600;
  if (!ReadAddOn(pseudoKey, &pseudo, 1)) pseudo = 9600;
  if (source < 3) {
    int minDpi[3] = {100, 600, 600};
    char minKey[] = "MinDpi";
    ReadAddOn(minKey, minDpi, 3);
    lens.XResolution[0] = lens.YResolution[0] = static_cast<unsigned short>(minDpi[source]);
    const int* page = PageSize();
    const int unit = UnitDpi();
    // A unit of 0 leaves the record's sizes.
    if (unit > 0) {
      if (page[2 * source] > 0)
        for (int i = 1; i < 4; ++i) lens.Width[i] = static_cast<unsigned short>(page[2 * source] * 300 / unit);
      if (page[2 * source + 1] > 0)
        for (int i = 1; i < 4; ++i) lens.Length[i] = static_cast<unsigned short>(page[2 * source + 1] * 300 / unit);
    }
  }
  lens.XResolution[2] = lens.YResolution[2] = static_cast<unsigned short>(pseudo);
  lens.XResolution[3] = static_cast<unsigned short>(SensorDpi());
  lens.YResolution[3] = static_cast<unsigned short>(MotorResolution());
  std::memcpy(data, &lens, sizeof lens);
  return SCANDRV_OK;
}

short CVeltran::ModeInfo(int source, void* data) {
  if (source < 0 || source > 3) return SCANDRV_ERR_SOURCE;
  tagMODEINF mode = *kMode[source];
  char pseudoKey[] = "PseudoDpi";
  int pseudo = 9600;
  if (!ReadAddOn(pseudoKey, &pseudo, 1)) pseudo = 9600;
  mode.XResolution[2] = mode.YResolution[2] = static_cast<unsigned short>(pseudo);
  mode.XResolution[3] = static_cast<unsigned short>(SensorDpi());
  const int motor = MotorDpi()[0];
  mode.YResolution[3] = static_cast<unsigned short>(motor < mode.XResolution[3] ? motor * 2 : motor);
  std::memcpy(data, &mode, sizeof mode);
  return SCANDRV_OK;
}

// ---- scan parameters ----

short CVeltran::ScanParameters(tagSCANDRV_SCAN_REQUEST* request) {
  tagIMGDEF def;
  std::memcpy(&def, &request->Def, sizeof def);
  if (ForceAdf() == 1) def.Flags |= kImgDefFeeder;
  const int source = (def.Flags & kImgDefPositive)   ? kSourcePositive
                     : (def.Flags & kImgDefNegative) ? kSourceNegative
                     : (def.Flags & kImgDefFeeder)   ? kSourceAdf
                                                     : 0;
  // A film or feeder source the settings do not offer is refused, and the
  // scan set before stands: its scan would light a lamp or drive a paper
  // path the scanner lacks, and leave them so for the next client.
  if (source != 0 && (GetSupportSource() & source) == 0) return SCANDRV_ERR_SOURCE;
  m_nSource = source;
  m_nScanSource = m_nSource;  // the engine's copy of the source
  m_bIR = (def.Flags & kImgDefInfrared) != 0;
  GetImgDef(&def, m_imgUser);
  GetSisImgDef(&def, m_imgReq);
  unsigned short adjust;
  std::memcpy(&adjust, &request->ThresholdAdjust, sizeof adjust);
  m_imgReq.brightness = 128 - adjust;
  m_byExposureMultiplier = MultiExposure() != 0 ? request->Exposures : 0;
  m_nSensorDpi = SensorDpi();
  m_nMotorDpi = MotorResolution();
  const int* page = PageSize();
  const int unit = UnitDpi();
  float width = rLensInf.Width[2] / 300.0f, length = rLensInf.Length[2] / 300.0f;
  if (page[0] > 0 && unit > 0) width = float(page[0]) / float(unit);
  if (page[1] > 0 && unit > 0) length = float(page[1]) / float(unit);
  m_dMaxWidth = width;
  m_dMaxLength = length;
  return SCANDRV_OK;
}

// ---- lines ----

bool CVeltran::StartPrepared() {
  m_bStartPending = false;
  m_bStarted = false;
  if (!IsOriginFound()) {
    LampOn(true, 0);
    FindOrigin();
  }
  const bool calibrated = Calibration();
  m_bAdf = m_nSource == kSourceAdf;
  bool started = false;
  // A hardware image without a resolution (a settings level that gives
  // none) is not started: the motor set-up divides by it.
  const bool hardware = m_imgHw.xdpi > 0 && m_imgHw.ydpi > 0;
  if (calibrated && hardware) started = StartScan1() && StartScan2(0);
  m_nLinesLeft = m_imgHw.lines > 0 ? unsigned(m_imgHw.lines) : 0u;
  // The buffer holds one hardware line; with a depth change a second part
  // before it holds the line to convert, at least as long as the requested pixels.
  FreeLineBuffer();
  const int hwBytes = std::max(m_imgHw.bytesPerLine, 0);
  const int pixelBytes = m_imgHw.bits > 0 ? (m_imgHw.bits + 7) / 8 : 1;
  const int hwLine = std::max(hwBytes, m_imgReq.pixelsPerLine * pixelBytes);
  const int lead = std::max(hwLine, m_imgReq.pixelsPerLine);
  m_nLineLead = unsigned(m_imgHw.bits != m_imgReq.bits ? lead : 0);
  m_nLineBufSize = m_nLineLead + unsigned(hwLine);
  m_pLineBuf = new unsigned char[std::max(m_nLineBufSize, 1u)]();
  if (HorizontalMirror() != 0) OpenMirrorBuf();
  m_bStarted = started;
  return started;
}

short CVeltran::ReadLines(_SCANDRV_CB* block) {
  block->Result = 0;
  if (m_bStartPending) StartPrepared();
  // No scan runs (no prepare, or its start failed), or the user image has no
  // bytes: nothing to read.
  const int userBytes = m_imgUser.bytesPerLine;
  if (!m_bStarted || userBytes <= 0) return SCANDRV_ERR_FAILED;
  unsigned int n = block->Param / unsigned(userBytes);
  n = std::min(n, m_nLinesLeft);
  m_nLinesLeft -= n;
  unsigned char* data = static_cast<unsigned char*>(block->pData);
  unsigned int delivered = 0;
  bool ok = true;
  if ((m_imgReq.style & kStyleBottomUp) == 0) {
    for (; delivered < n; ++delivered)
      if (!GetUserLine(data + size_t(delivered) * unsigned(userBytes))) {
        ok = false;
        break;
      }
  } else {
    for (; delivered < n; ++delivered) {
      unsigned char* line = data + size_t(n - 1 - delivered) * unsigned(userBytes);
      bool got = GetUserLine(line);
      for (int t = 0; !got && t < kBottomUpRetries; ++t) got = GetUserLine(line);
      if (!got) {
        ok = false;
        break;
      }
    }
  }
  block->Result = delivered;
  return ok ? SCANDRV_OK : SCANDRV_ERR_FAILED;
}

bool CVeltran::GetUserLine(unsigned char* line) {
  const tagIMG& R = m_imgReq;
  const tagIMG& H = m_imgHw;
  const tagIMG& U = m_imgUser;
  if (!m_pLineBuf) return false;
  unsigned char* buf = m_pLineBuf;
  const bool lineArt = R.bits == 1 && H.bits == 8;
  const bool sameX = R.xdpi == H.xdpi;
  if (!lineArt && sameX && R.bytesPerLine == U.bytesPerLine) return GetLine(line);
  // Line art at another x dpi: the resampled line takes the buffer's start,
  // the hardware line lies behind it.
  unsigned char* src = lineArt && !sameX ? buf + m_nLineLead : buf;
  if (!GetLine(src)) return false;
  const int pixels = std::min(R.pixelsPerLine, sameX ? H.pixelsPerLine : int(m_nLineLead));
  FinishLine(src, line, buf, pixels, U.bytesPerLine, 0);
  return true;
}
